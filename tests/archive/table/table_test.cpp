// AppendableTable: manifest text, ids, row counts, the event chain, appends
// through the built qv5 program, time travel, scans, extraction and
// compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/table/table.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/program.hpp"
#include "engine/qv5.hpp"
#include "readers/qv5reader.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using test::TempDir;

std::string slurp(const std::string& p) { return read_file(p); }

TEST(TableManifest, GoldenTextKeepsUnknownMembersAndIgnoresStaleTmp) {
  TempDir d;
  const std::string dir = d.path("t/sub");
  AppendableTable t(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // A table made here is one from the start: an empty folder is none.
  EXPECT_EQ(Json::parse(slurp(t.mpath)), t.manifest);
  EXPECT_EQ(t.manifest.size(), 3u);
  t.manifest["created"] = "2024-05-01T09:30:00Z";
  t.manifest["extra"] = Json::parse(R"({"z": 1, "a": [], "o": {}})");
  EXPECT_EQ(t._next_id(), 0);
  EXPECT_EQ(t._next_id(), 1);
  Json ev = Json::object();
  ev["op"] = "append";
  ev["detail"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  t.manifest["events"].push_back(ev);
  t._save();
  const std::string golden =
      "{\n"
      "  \"created\": \"2024-05-01T09:30:00Z\",\n"
      "  \"segments\": [],\n"
      "  \"events\": [\n"
      "    {\n"
      "      \"op\": \"append\",\n"
      "      \"detail\": \"caf\\u00e9 \\ud83d\\ude00\"\n"
      "    }\n"
      "  ],\n"
      "  \"extra\": {\n"
      "    \"z\": 1,\n"
      "    \"a\": [],\n"
      "    \"o\": {}\n"
      "  },\n"
      "  \"next_id\": 2\n"
      "}";
  EXPECT_EQ(slurp(t.mpath), golden);
  EXPECT_FALSE(path_exists(t.mpath + ".tmp"));

  write_file(t.mpath + ".tmp", "garbage");
  AppendableTable again(dir);
  EXPECT_EQ(again.manifest["extra"]["z"], 1);
  again._save();
  EXPECT_EQ(slurp(t.mpath), golden);
  EXPECT_FALSE(path_exists(t.mpath + ".tmp"));
}

TEST(TableManifest, CorruptManifestFailsAndChangesNothing) {
  TempDir d;
  write_file(d.path("_manifest.json"), "{not json");
  EXPECT_THROW(AppendableTable t(d.dir()), ValueError);
  EXPECT_EQ(slurp(d.path("_manifest.json")), "{not json");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.dir()), {}), 1);
}

TEST(TableManifest, CountsThatOverflowTheirSumAreRefused) {
  struct Case {
    const char* rows;
    const char* bytes;
  } cases[] = {
      {"9223372036854775807, 1", "1, 1"},
      {"1, 1", "9223372036854775807, 9223372036854775807"},
      {"-9223372036854775808, -1", "1, 1"},
      {"18446744073709551615, 0", "1, 1"},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string rows(c.rows), bytes(c.bytes);
    const auto first = [](const std::string& s) { return s.substr(0, s.find(',')); };
    const auto second = [](const std::string& s) { return s.substr(s.find(',') + 2); };
    write_file(d.path("_manifest.json"),
               R"({"segments": [{"id": 0, "file": "seg_000000.qv5", "rows": )" + first(rows) + R"(, "bytes": )" +
                   first(bytes) + R"(}, {"id": 1, "file": "seg_000001.qv5", "rows": )" + second(rows) +
                   R"(, "bytes": )" + second(bytes) + R"(}], "events": [], "next_id": 2})");
    // Never summed: counts no segment holds are refused before.
    AppendableTable t(d.dir());
    EXPECT_THROW(t.stats(), Error) << c.rows << " / " << c.bytes;
  }
}

TEST(TableManifest, SecondWriterIsRefusedInsteadOfDroppingRecords) {
  TempDir d;
  AppendableTable a(d.dir()), b(d.dir());
  a._next_id();
  a._save();
  const std::string saved = slurp(a.mpath);
  b._next_id();
  EXPECT_THROW(b._save(), RuntimeError);
  EXPECT_EQ(slurp(a.mpath), saved);
  a._next_id();
  a._save();  // the object that saved last may go on
}

TEST(TableIds, NextIdCases) {
  struct Case {
    const char* manifest;
    int64_t id;
  } cases[] = {
      {R"({"segments": [], "events": []})", 0},
      {R"({"segments": [{"id": 2}], "events": [], "next_id": 7})", 7},
      {R"({"segments": [{"id": 3}, {"id": 5}],
           "events": [{"detail": "seg_000009.qv5:ab"}, {"detail": "seg_000004.qv5"}]})", 10},
      {R"({"segments": [], "events": [{"detail": "other:1"}, {"detail": "seg_00a1.qv5:x"}]})", 0},
      {R"({"segments": [{"id": 1}]})", 2},
  };
  for (const Case& c : cases) {
    TempDir d;
    AppendableTable t(d.dir());
    t.manifest = Json::parse(c.manifest);
    EXPECT_EQ(t._next_id(), c.id) << c.manifest;
    EXPECT_EQ(t.manifest["next_id"], c.id + 1);
    EXPECT_EQ(t.manifest.items().begin() == t.manifest.items().end(), false);
  }
  TempDir d;
  AppendableTable t(d.dir());
  t.manifest = Json::parse(R"({"segments": [{"file": "x"}]})");
  EXPECT_THROW(t._next_id(), KeyError);
  EXPECT_EQ(segment_file_name(999999), "seg_999999.qv5");
  EXPECT_EQ(segment_file_name(1000000), "seg_1000000.qv5");
}

TEST(TableRows, CountRows) {
  struct Case {
    const char* data;
    int64_t rows;
  } cases[] = {{"a\nb\nc\n", 3}, {"a\nb\nc", 3}, {"a\r\nb", 2}, {"", 0}, {"\n\n", 2}, {"a\rb", 1}};
  TempDir d;
  for (const Case& c : cases) EXPECT_EQ(_count_rows(d.write("f.csv", c.data)), c.rows) << c.data;
  EXPECT_THROW(_count_rows(d.path("missing.csv")), OSError);
}

TEST(TableChain, TamperingIsDetected) {
  TempDir d;
  AppendableTable base(d.dir());
  EXPECT_TRUE(base.verify_chain());
  for (const char* detail : {"seg_000000.qv5:aa", "seg_000001.qv5:bb", "seg_000002.qv5:cc"})
    base._chain("append", detail);
  const Json events = base.manifest["events"];
  EXPECT_EQ(events[0]["prev"], "genesis");
  EXPECT_EQ(events[1]["prev"], events[0]["chain"]);
  EXPECT_EQ(events[0]["chain"], sha256_hex("genesis|append|seg_000000.qv5:aa|" +
                                           events[0]["at"].get<std::string>()));
  EXPECT_TRUE(base.verify_chain());

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    bool ok;
  } cases[] = {
      {"op", [](Json& e) { e[1]["op"] = "compact"; }, false},
      {"detail", [](Json& e) { e[0]["detail"] = "seg_000000.qv5:ab"; }, false},
      {"at", [](Json& e) { e[2]["at"] = "1999-01-01T00:00:00Z"; }, false},
      {"prev", [](Json& e) { e[1]["prev"] = "genesis"; }, false},
      {"upper-case chain",
       [](Json& e) {
         std::string c = e[2]["chain"];
         for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         e[2]["chain"] = c;
       },
       false},
      {"swap", [](Json& e) { std::swap(e[0], e[1]); }, false},
      {"delete middle", [](Json& e) { e.erase(1); }, false},
      {"delete tail", [](Json& e) { e.erase(2); }, true},
  };
  for (const Case& c : cases) {
    AppendableTable t(d.dir());
    t.manifest["events"] = events;
    c.edit(t.manifest["events"]);
    EXPECT_EQ(t.verify_chain(), c.ok) << c.what;
  }
  AppendableTable t(d.dir());
  t.manifest["events"] = events;
  t.manifest["events"][0].erase("at");
  EXPECT_THROW(t.verify_chain(), KeyError);
}

// ---------------------------------------------------------------- appends

TEST(TableAppend, RealChildIdsRowGroupsAndFailures) {
  TempDir d;
  const std::string dir = d.path("t");
  AppendableTable t(dir, 2);
  Json r0 = t.append_csv(d.write("a.csv", "1,a\n2,b\n3,c\n4,d\n5,e"));
  EXPECT_EQ(r0["id"], 0);
  EXPECT_EQ(r0["file"], "seg_000000.qv5");
  EXPECT_EQ(r0["rows"], 5);
  const std::string seg0 = dir + "/seg_000000.qv5";
  EXPECT_EQ(r0["sha256"], sha256_hex(slurp(seg0)));
  EXPECT_EQ(r0["bytes"], static_cast<int64_t>(slurp(seg0).size()));
  // --row-group 2 reached the child: five rows in three row groups.
  EXPECT_EQ(QV5Reader(seg0).schema().find("row_groups")->as<int64_t>(), 3);
  Json r1 = t.append_csv(d.write("-b.csv", "6,f\n"));  // never read as an option
  EXPECT_EQ(r1["file"], "seg_000001.qv5");
  EXPECT_TRUE(t.verify_chain());
  EXPECT_EQ(t.manifest["events"][0]["detail"], "seg_000000.qv5:" + r0["sha256"].get<std::string>());

  const std::string before = slurp(t.mpath);
  try {
    t.append_csv(d.path("missing.csv"));
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(error_sentence(e), d.path("missing.csv") + ": no such file");
  }
  EXPECT_EQ(slurp(t.mpath), before);
  EXPECT_EQ(t.manifest["segments"].size(), 2u);
  EXPECT_FALSE(path_exists(dir + "/seg_000002.qv5"));
  // The failed id is skipped by the same object.
  EXPECT_EQ(t.append_csv(d.path("-b.csv"))["id"], 3);

  // A stale, unrecorded file of the next id never passes for a new batch.
  AppendableTable fresh(dir);
  write_file(dir + "/seg_000004.qv5", slurp(seg0));
  EXPECT_THROW(fresh.append_csv(d.path("missing.csv")), OSError);
  EXPECT_FALSE(path_exists(dir + "/seg_000004.qv5"));
  EXPECT_EQ(slurp(t.mpath), slurp(fresh.mpath));
  EXPECT_EQ(AppendableTable(dir).manifest["segments"].size(), 3u);
}

// ------------------------------------------- time travel, scans, compaction

// Three appends (ids 0, 1, 2) and a compaction of the first two (id 3).
struct Fixture {
  TempDir d;
  std::string dir = d.path("t");
  AppendableTable t{dir};
  Fixture() {
    t.append_csv(d.write("0.csv", "1,10\n2,20\n"));
    t.append_csv(d.write("1.csv", "3,30\n4,40"));
    t.append_csv(d.write("2.csv", "5,50\n"));
    t.compact(2);
  }
  std::string seg(int id) const { return dir + "/" + segment_file_name(id); }
};

std::vector<std::string> cells(const QueryResult& r) {
  std::vector<std::string> out;
  for (const Row& row : r.rows) out.push_back(row[0]);
  return out;
}

std::vector<std::string> keys(const Stats& s) {
  std::vector<std::string> out;
  for (const auto& kv : s) out.push_back(kv.first);
  return out;
}

TEST(TableTimeTravel, SegmentsAsOfAndScans) {
  Fixture f;
  AppendableTable& t = f.t;
  EXPECT_EQ(t.manifest["segments"][0]["compacted_from"], Json::parse("[0, 1]"));
  const std::string detail = t.manifest["events"][3]["detail"];
  EXPECT_EQ(detail, "seg_000003.qv5:" + t.manifest["segments"][0]["sha256"].get<std::string>() +
                        ":from=[0, 1]");
  EXPECT_TRUE(t.segments_as_of(-1).empty());
  EXPECT_EQ(t.segments_as_of(3), (std::vector<std::string>{f.seg(2), f.seg(3)}));
  EXPECT_EQ(t.segment_paths(), (std::vector<std::string>{f.seg(3), f.seg(2)}));
  try {
    t.segments_as_of(1);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_STREQ(e.kind(), "FileNotFoundError");
    EXPECT_STREQ(e.what(),
                 "time travel to event 1 needs reclaimed segment(s): ['seg_000000.qv5', 'seg_000001.qv5']");
  }
  for (int64_t bad : {-2, 4}) {
    try {
      t.segments_as_of(bad);
      FAIL();
    } catch (const IndexError& e) {
      EXPECT_STREQ(e.what(), "event_idx out of range (have 4 events)");
    }
  }

  QueryResult live = t.scan();
  EXPECT_EQ(cells(live), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(keys(live.stats), (std::vector<std::string>{"file_bytes_read", "total_size", "matched",
                                                         "lines", "lines_not_searched",
                                                         "segments_total", "segments_skipped",
                                                         "segments_scanned"}));
  QueryResult past = t.scan_as_of(3);
  EXPECT_EQ(cells(past), (std::vector<std::string>{"5", "1", "2", "3", "4"}));
  EXPECT_EQ(keys(past.stats),
            (std::vector<std::string>{"files_total", "files_scanned", "files_skipped",
                                      "file_bytes_read", "total_size", "matched", "lines",
                                      "lines_not_searched", "as_of_event"}));
  RefPredicates where{{ColumnRef(std::string("c0")), Predicate::between(BigInt(5), BigInt(9))}};
  QueryResult sel = t.scan(where);
  EXPECT_EQ(cells(sel), std::vector<std::string>{"5"});
  EXPECT_EQ(sel.stats.at("segments_skipped").as<int64_t>(), 1);
  EXPECT_EQ(stats_repr(t.stats()), "{'segments': 2, 'rows': 5, 'bytes': " +
                                       std::to_string(slurp(f.seg(2)).size() + slurp(f.seg(3)).size()) + "}");

  // A flipped byte: time travel and the live scan refuse alike.
  std::string data = slurp(f.seg(2));
  data[data.size() / 2] ^= 0x01;
  write_file(f.seg(2), data);
  for (const std::function<void()>& road : std::vector<std::function<void()>>{
           [&] { t.segments_as_of(3); }, [&] { t.scan(); }}) {
    try {
      road();
      ADD_FAILURE() << "not refused";
    } catch (const InvalidFile& e) {
      EXPECT_EQ(std::string(e.what()),
                f.seg(2) + ": not a valid QV-5 file (it is damaged, cut short or another kind of file)");
    }
  }
  EXPECT_FALSE(t.verify_immutable());

  // A tampered chain fails every time travel, whatever the index.
  AppendableTable edited(f.dir);
  edited.manifest["events"][0]["detail"] = "seg_000000.qv5:00";
  EXPECT_THROW(edited.segments_as_of(99), RuntimeError);
}

TEST(TableTimeTravel, TamperedFileNamesAreRefused) {
  Fixture f;
  write_file(f.d.path("victim"), "keep me");
  AppendableTable t(f.dir);
  t.manifest["segments"][0]["file"] = "../victim";
  EXPECT_THROW(t.segment_paths(), ValueError);
  EXPECT_THROW(t.verify_immutable(), ValueError);
  EXPECT_THROW(t.compact(), ValueError);
  EXPECT_EQ(slurp(f.d.path("victim")), "keep me");
}

TEST(TableCompact, LineFeedsEmptySegmentsAndChecks) {
  TempDir d;
  AppendableTable t(d.path("t"));
  const std::string made = slurp(t.mpath);
  EXPECT_EQ(t.compact(), std::nullopt);
  for (int64_t upto : {1, 0, -3}) EXPECT_EQ(t.compact(upto), std::nullopt);
  EXPECT_EQ(slurp(t.mpath), made);
  t.append_csv(d.write("a.csv", "1,a"));
  t.append_csv(d.write("e.csv", ""));
  t.append_csv(d.write("b.csv", "2,b\n3,c"));
  t.append_csv(d.write("c.csv", "4,d\n"));
  EXPECT_TRUE(t.verify_immutable());
  auto rec = t.compact(3);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["rows"], 3);
  EXPECT_EQ((*rec)["compacted_from"], Json::parse("[0, 1, 2]"));
  EXPECT_EQ(t.manifest["segments"][0], *rec);
  EXPECT_EQ(t.manifest["segments"].size(), 2u);
  const std::string out = d.path("out.csv");
  decompress(t.segment_paths()[0], out);
  EXPECT_EQ(slurp(out), "1,a\n2,b\n3,c");
  EXPECT_FALSE(path_exists(d.path("t/seg_000000.qv5")));
  EXPECT_TRUE(t.verify_immutable());
  EXPECT_TRUE(t.verify_chain());
  EXPECT_EQ(AppendableTable(d.path("t")).manifest, t.manifest);
  EXPECT_EQ(t.scan_as_of(4).rows.size(), 4u);

  // Recorded rows that the data does not hold: neither an append nor a
  // compaction goes on from them.
  AppendableTable wrong(d.path("t"));
  wrong.manifest["segments"][1]["rows"] = 3;
  const std::string before = slurp(wrong.mpath);
  const Json next_id = wrong.manifest["next_id"];
  const std::string sentence = d.path("t/seg_000003.qv5") + " holds 1 rows where the table's manifest records 3";
  for (const std::function<void()>& road : std::vector<std::function<void()>>{
           [&] { wrong.append_csv(d.write("f.csv", "5\n6\n7\n8\n9\n10\n11\n12\n")); },
           [&] { wrong.compact(); }}) {
    try {
      road();
      ADD_FAILURE() << "not refused";
    } catch (const InvalidFile& e) {
      EXPECT_EQ(std::string(e.what()), sentence);
    }
  }
  EXPECT_EQ(slurp(wrong.mpath), before);
  EXPECT_EQ(wrong.manifest["next_id"], next_id);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path("t")), {}), 3);
}

// Records count as the scans count them, before and after a compaction: a
// later batch's header line like the first's is left out of the joined
// segment; one where a line would change sides (another header becoming a
// row) is refused, table unchanged. Manifests that recorded line counts
// still compact.
TEST(TableCompact, RowsAreTheRecordsTheScansCount) {
  TempDir d;
  const struct Case {
    const char* what;
    std::vector<std::string> batches;
    std::vector<int64_t> recorded;  // empty: as the append recorded them
    std::optional<int64_t> merged;  // nullopt: refused
    std::string joined;             // what the merged segment holds
  } cases[] = {
      {"quoted line breaks", {"1,\"a\nb\"\n", "2,\"c\r\nd\"\n3,e\n"}, {}, 3,
       "1,\"a\nb\"\n2,\"c\r\nd\"\n3,e\n"},
      {"the same header in each batch", {"id,name\n1,a\n", "id,name\n2,b\n", "id,name\n"}, {}, 2,
       "id,name\n1,a\n2,b\n"},
      {"another header in a later batch", {"id,name\n1,a\n", "id,other\n2,b\n"}, {}, std::nullopt, ""},
      {"line counts of an older manifest", {"1,\"a\nb\"\n", "2,c\n"}, {2, 1}, 2, "1,\"a\nb\"\n2,c\n"},
      // Lines ended by a lone CR: the header is the first of them.
      {"lone CR line ends", {"id,name\r1,a\r", "id,name\r2,b\r3,\"c\rd\""}, {}, 3,
       "id,name\r1,a\r2,b\r3,\"c\rd\""},
      {"lone CR line ends, no final CR", {"id,name\r1,a", "id,name\r2,b\r"}, {}, 2, "id,name\r1,a\r2,b\r"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppendableTable t(d.path("t" + std::to_string(n++)));
    for (size_t i = 0; i < c.batches.size(); ++i) {
      t.append_csv(d.write("b.csv", c.batches[i]));
      if (!c.recorded.empty()) t.manifest["segments"][i]["rows"] = c.recorded[i];
    }
    const int64_t scanned = static_cast<int64_t>(t.scan().rows.size());
    if (c.recorded.empty()) {
      EXPECT_EQ(t.stats().at("rows").as<int64_t>(), scanned);
    } else {
      t._save();
    }
    const std::string before = slurp(t.mpath);
    const Json next_id = t.manifest["next_id"];
    if (!c.merged) {
      try {
        t.compact();
        ADD_FAILURE() << "compacted";
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "compaction row-count mismatch (3 != 2); table unchanged");
      }
      EXPECT_EQ(slurp(t.mpath), before);
      EXPECT_EQ(t.manifest["next_id"], next_id);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir), {}), 3);
      EXPECT_EQ(static_cast<int64_t>(t.scan().rows.size()), scanned);
      continue;
    }
    const std::optional<Json> rec = t.compact();
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["rows"], *c.merged);
    EXPECT_EQ(static_cast<int64_t>(t.scan().rows.size()), *c.merged);
    EXPECT_EQ(t.stats().at("rows").as<int64_t>(), *c.merged);
    decompress(t.segment_paths()[0], d.path("joined.csv"));
    EXPECT_EQ(slurp(d.path("joined.csv")), c.joined);
  }
}

// What the table answers: every probe scan's rows, or its refusal, with the
// matches and the lines it does not search. The probes name columns by
// position, by generated name and by the names the cases' headers use, with
// a number range, a text range, number texts (which compare as the column's
// values read) and an open bound.
std::vector<std::string> answers(const AppendableTable& t) {
  const auto answer = [&](const RefPredicates& where) {
    try {
      const QueryResult r = t.scan(where);
      std::string out = "matched " + py_repr(*r.stats.find("matched")) + ", not searched " +
                        py_repr(*r.stats.find("lines_not_searched")) + ":";
      for (const Row& row : r.rows) {
        out += "\n";
        for (const Bytes& cell : row) out += "[" + cell + "]";
      }
      return out;
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  };
  std::vector<std::string> out{answer({})};
  const ColumnRef refs[] = {int64_t(0),         int64_t(1),         std::string("c0"),
                            std::string("c1"),  std::string("c2"),  std::string("id"),
                            std::string("Pid"), std::string("name")};
  const Predicate preds[] = {Predicate::between(BigInt(0), BigInt(200)),
                             Predicate::between(std::string("0"), std::string("10")),
                             Predicate::between(std::string("a"), std::string("n")),
                             Predicate::between(std::monostate(), std::string("5")),
                             Predicate::equals(std::string("5")),
                             Predicate::equals(BigInt::from_decimal("9007199254740992").value())};
  for (const ColumnRef& ref : refs)
    for (const Predicate& p : preds)
      out.push_back(detail::ref_text(ref) + ": " + answer({{ref, p}}));
  return out;
}

// The first probe whose answer differs, shortened; empty when all agree.
std::string first_change(const std::vector<std::string>& before,
                         const std::vector<std::string>& after) {
  if (before.size() != after.size()) return "another number of probes";
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i])
      return before[i].substr(0, 160) + "\n  now: " + after[i].substr(0, 160);
  return "";
}

// Compaction joins batches that the scans read one by one, each with its own
// header (or none), column count, types and the kind its values read as. The
// merged segment answers every probe as the segments it replaces did, or
// compaction refuses and the table stays as it was: manifest, chain, ids and
// files.
TEST(TableCompact, KeepsEveryAnswerOrRefuses) {
  TempDir d;
  // The report: a header-less batch, then one with a header line, 400 rows
  // each, so that the merged segment holds the 800 rows the manifest counts.
  std::string plain, headed = "Pid,Score,Name\n";
  for (int i = 0; i < 400; ++i) {
    plain += std::to_string(i) + "," + std::to_string(i * 7 % 1000) + ",n" + std::to_string(i) +
             "\n";
    headed += std::to_string(i * 37 % 1000) + "," + std::to_string(i * 11 % 1000) + ",m" +
              std::to_string(i) + "\n";
  }
  // Rows without a quote beyond what the engine samples to choose a
  // quote-aware split.
  std::string wide;
  for (int i = 0; wide.size() < 70000; ++i)
    wide += std::to_string(i) + ",word" + std::to_string(i) + "\n";
  const struct Case {
    const char* what;
    std::vector<std::string> batches;
    const char* refusal;  // nullptr: compacts
  } cases[] = {
      {"header-less, then headed", {plain, headed},
       "compaction would change what seg_000000.qv5 answers (its column names); table unchanged"},
      {"headed, then header-less", {"id,name\n1,a\n", "2,b\n3,c\n"},
       "compaction would change what seg_000001.qv5 answers (its column names); table unchanged"},
      {"another delimiter", {"1;a\n2;b\n", "3,c\n4,d\n"},
       "compaction would change what seg_000001.qv5 answers (its column count); table unchanged"},
      {"another column count", {"1,a\n2,b\n", "3,c,x\n4,d,y\n"},
       "compaction would change what seg_000001.qv5 answers (its column count); table unchanged"},
      {"quoted cells past the first 64 KiB", {wide, "5,\"x,y\"\n6,\"p,q\"\n"},
       "compaction would change what the table answers (its lines that no scan searches); "
       "table unchanged"},
      {"integers, then decimals", {"9007199254740993,a\n2,b\n", "3,c\n4.5,d\n"},
       "compaction would change what seg_000000.qv5 answers (its column types); table unchanged"},
      // read_csv types a column holding 081109 as text: the second batch,
      // and the merged one, are text alone, their first line the header.
      {"numbers, then a leading zero", {"5,a\n6,b\n", "7,c\n081109,d\n"},
       "compaction would change what seg_000000.qv5 answers (its column names); table unchanged"},
      {"number texts, then words", {"1,5\n2,\n", "3,abc\n4,xyz\n"},
       "compaction would change what seg_000000.qv5 answers (the type of column 1's values); "
       "table unchanged"},
      // Past 70 bits a column of whole numbers is stored as text; a bound
      // written as a number compares with it as numbers, as read_csv types
      // it, until words join it.
      {"whole numbers past 70 bits, then words", {"1,10000000000000000000001\n2,20000000000000000000002\n", "3,abc\n4,xyz\n"},
       "compaction would change what seg_000000.qv5 answers (the type of column 1's values); "
       "table unchanged"},
      {"words, then whole numbers past 70 bits", {"1,abc\n2,xyz\n", "3,10000000000000000000001\n4,20000000000000000000002\n"},
       "compaction would change what seg_000001.qv5 answers (the type of column 1's values); "
       "table unchanged"},
      {"whole numbers past 70 bits, then beside a small one", {"1,10000000000000000000001\n", "2,7\n3,30000000000000000000003\n"}, nullptr},
      // A lone batch whose first line holds words over a number column is
      // read with that line as its header, as read_csv reads it: merged
      // below a row of words it would become a row.
      {"words, then words beside numbers past 70 bits", {"1,abc\n", "2,xyz\n3,10000000000000000000001\n"},
       "compaction row-count mismatch (3 != 2); table unchanged"},
      {"an empty column, then numbers", {"1,\n2,\n", "3,5\n4,6\n"},
       "compaction would change what seg_000001.qv5 answers (its column types); table unchanged"},
      {"numbers, then an empty column", {"1,5\n2,6\n", "3,\n4,\n"},
       "compaction would change what seg_000000.qv5 answers (its column types); table unchanged"},
      {"an empty column, then numbers past 70 bits", {"1,\n2,\n", "3,10000000000000000000001\n"},
       "compaction would change what seg_000000.qv5 answers (the type of column 1's values); "
       "table unchanged"},
      // A whole number past 64 bits fits no BIGINT column, which read_csv
      // types the first batch's second column: its first line is its
      // header, which in the merged batch (a column of doubles) is a row.
      {"CR LF lines of whole numbers past 70 bits, then LF lines",
       {"1,10000000000000000000001\r\n2,7\r\n", "3,20000000000000000000002\n"},
       "compaction row-count mismatch (3 != 2); table unchanged"},
      {"quoted whole numbers past 70 bits, then bare ones",
       {"1,\"10000000000000000000001\"\n2,\"7\"\n", "3,20000000000000000000002\n"},
       "compaction row-count mismatch (3 != 2); table unchanged"},
      {"whole numbers past 70 bits, then with a blank after",
       {"1,10000000000000000000001\n", "2,20000000000000000000002 \n"},
       "compaction would change what seg_000000.qv5 answers (its column types); table unchanged"},
      {"columns in another order", {"id,name\n1,a\n", "name,id\nb,2\n"},
       "compaction row-count mismatch (3 != 2); table unchanged"},
      {"the same header in each batch", {"id,name\n1,a\n", "id,name\n2,b\n", "id,name\n"}, nullptr},
      {"quoted line breaks", {"1,\"a\nb\"\n", "2,\"c\r\nd\"\n3,e\n"}, nullptr},
      {"a quote left open", {"1,\"a\n", "2,b\n3,c\n"}, nullptr},
      {"no final line feed", {"1,a\n2,b", "3,c\n"}, nullptr},
      {"CR LF lines, then LF lines", {"1,a\r\n2,b\r\n", "3,c\n"}, nullptr},
      {"an empty batch between", {"1\n2\n", "", "3\n"}, nullptr},
      {"three header-less batches", {plain, plain, plain}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppendableTable t(d.path("t" + std::to_string(n++)));
    for (const std::string& batch : c.batches) t.append_csv(d.write("b.csv", batch));
    const std::vector<std::string> before = answers(t);
    const std::string manifest = slurp(t.mpath);
    const std::vector<std::string> files = TempDir::entries_of(t.dir);
    try {
      t.compact();
      EXPECT_EQ(c.refusal, nullptr) << "compacted";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), c.refusal);
      EXPECT_EQ(slurp(t.mpath), manifest);
      EXPECT_EQ(TempDir::entries_of(t.dir), files);
      EXPECT_EQ(AppendableTable(t.dir).manifest, t.manifest);
    }
    const std::string change = first_change(before, answers(AppendableTable(t.dir)));
    EXPECT_TRUE(change.empty()) << change;
    EXPECT_TRUE(t.verify_immutable());
    EXPECT_TRUE(t.verify_chain());
  }
}

TEST(TableCompact, SwappedSegmentIsRefused) {
  Fixture f;
  AppendableTable t(f.dir);
  t.append_csv(f.d.write("3.csv", "6,60\n"));
  // A valid container, but not the one the manifest recorded.
  write_file(f.seg(2), slurp(f.seg(4)));
  const std::string before = slurp(t.mpath);
  try {
    t.compact();
    FAIL();
  } catch (const InvalidFile& e) {
    EXPECT_EQ(std::string(e.what()), f.seg(2) + " does not match the sha256 the table's manifest and history "
                                                "record (it was changed or replaced)");
  }
  EXPECT_EQ(slurp(t.mpath), before);
  EXPECT_TRUE(path_exists(f.seg(3)));
}

TEST(TableExtract, HoldsTheMatchingRowsOnly) {
  TempDir d;
  AppendableTable empty(d.path("e"));
  Stats r = empty.extract(d.path("none.qv5"));
  EXPECT_EQ(stats_repr(r), "{'out': '" + d.path("none.qv5") + "', 'rows': 0, 'matched': 0}");

  // Batches have no header line: the first line of the first segment is a
  // row like any other and must not come back as one that did not match.
  AppendableTable t(d.path("t"));
  t.append_csv(d.write("a.csv", "1,10,5\n2,20,6\n"));
  t.append_csv(d.write("b.csv", "3,30,7\n"));
  const std::string out = d.path("x.qv5"), back = d.path("x.csv");
  struct Case {
    RefPredicates where;
    std::optional<std::vector<ColumnRef>> select;
    std::optional<int64_t> as_of;
    std::string rows;
  } cases[] = {
      {{{ColumnRef(std::string("c0")), Predicate::between(BigInt(2), BigInt(3))}}, std::nullopt, std::nullopt,
       "2,20,6\n3,30,7\n"},
      {{{ColumnRef(std::string("c0")), Predicate::between(BigInt(2), BigInt(3))}}, split_select(" c0 , c2"),
       std::nullopt, "2,6\n3,7\n"},
      {{}, std::nullopt, std::nullopt, "1,10,5\n2,20,6\n3,30,7\n"},
      {{}, std::nullopt, 0, "1,10,5\n2,20,6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    r = t.extract(out, c.where, c.select, c.as_of);
    const int64_t n = static_cast<int64_t>(std::count(c.rows.begin(), c.rows.end(), '\n'));
    EXPECT_EQ(r.at("rows").as<int64_t>(), n);
    EXPECT_EQ(r.at("matched").as<int64_t>(), n);
    decompress(out, back);
    EXPECT_EQ(slurp(back), c.rows);
  }
  EXPECT_THROW(t.extract(out, {}, std::nullopt, 5), IndexError);
  // Never over a file of the table itself.
  const Bytes seg = slurp(t.segment_paths()[0]);
  EXPECT_THROW(t.extract(t.segment_paths()[0]), SameFileError);
  EXPECT_THROW(t.extract(t.mpath), SameFileError);
  EXPECT_EQ(slurp(t.segment_paths()[0]), seg);
  EXPECT_TRUE(t.verify_immutable());
}

TEST(TableAppend, StaleTempsOfDeadWritersGo) {
  TempDir d;
  const std::string dir = d.path("t");
  AppendableTable t(dir);
  t.append_csv(d.write("a.csv", "1,a\n"));
  // What a killed append or compress leaves; other names stay.
  for (const char* name : {".qv5-AbC123.tmp", ".qv5-zz.tmp"}) write_file(dir + "/" + name, "partial");
  write_file(dir + "/notes.tmp", "mine");
  std::filesystem::create_directory(dir + "/.qv5-dir.tmp");
  t.append_csv(d.write("b.csv", "2,b\n"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".qv5-dir.tmp", "_manifest.json", "notes.tmp", "seg_000000.qv5",
                                            "seg_000001.qv5"}));
  write_file(dir + "/.qv5-k.tmp", "partial");
  ASSERT_TRUE(t.compact());
  EXPECT_FALSE(path_exists(dir + "/.qv5-k.tmp"));
}

TEST(TableAppend, WriterTakesOverWhatAnotherSaved) {
  TempDir d;
  const std::string dir = d.path("t");
  AppendableTable a(dir), b(dir);
  a.append_csv(d.write("a.csv", "1,a\n"));
  // b loaded before a saved: its append adds to a's record instead of
  // being refused or dropping it.
  Json rec = b.append_csv(d.write("b.csv", "2,b\n"));
  EXPECT_EQ(rec["id"], 1);
  AppendableTable now(dir);
  EXPECT_EQ(now.manifest["segments"].size(), 2u);
  EXPECT_TRUE(now.verify_immutable());
  EXPECT_TRUE(now.verify_chain());
  EXPECT_EQ(a.compact()->at("compacted_from"), Json::parse("[0, 1]"));
}

}  // namespace
}  // namespace qv5
