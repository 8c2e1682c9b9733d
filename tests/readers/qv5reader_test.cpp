// The in-memory reader: opening, schema, names, resolve, scan and the
// zone-map statistics.
#include <gtest/gtest.h>

#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/address_cap.hpp"
#include "tests/support/process.hpp"

namespace qv5 {
namespace {

using test::RawStream;

class Reader : public test::TableSuite {};

TEST_F(Reader, SchemaOfATable) {
  QV5Reader r(table_);
  EXPECT_EQ(r.kind(), "qcolumnar");
  std::string blocks = std::to_string(r.streams().at("blocks").size());
  EXPECT_EQ(py_repr(Value(r.schema())),
            "{'kind': 'qcolumnar', 'rows': 30, 'structured': 30, 'verbatim': 0, 'columns': 3, 'coltypes': "
            "['int', 'text', 'int'], 'row_groups': 4, 'row_group': 10, 'compressed_block_bytes': " +
                blocks + ", 'delimiter': ',', 'names': ['id', 'name', 'ts']}");
  EXPECT_FALSE(r.fields());
  EXPECT_EQ(r.column_names(), (std::vector<Bytes>{"id", "name", "ts"}));

  std::string tsv = test::make_container(*dir_, "t.tsv.qv5", "a\tb\n1\t2\n", 10, "\t");
  EXPECT_EQ(QV5Reader(tsv).schema().find("delimiter")->as<std::string>(), "\t");

  // Records are counted, the header never; names are values, as a CSV
  // reader gives them; a table without a header has none.
  struct Case {
    const char* csv;
    const char* counts;  // rows, structured, verbatim
    const char* names;
  } const cases[] = {
      {"a,b\n1,2\n3,4\n", "2 2 0", "['a', 'b']"},
      {"\"x,y\",b\n1,2\n", "1 1 0", "['x,y', 'b']"},
      {"k,v\r\n1,a\r\n2,b\r\n", "2 2 0", "['k', 'v']"},
      {"1,2\n3,4\n", "2 2 0", "['c0', 'c1']"},
      {"a,b\n1,2\n3,4,5\n", "2 1 1", "['a', 'b']"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const ValueDict sc = QV5Reader(test::make_container(*dir_, "c" + std::to_string(n++) + ".qv5", c.csv)).schema();
    const std::string counts = py_str(*sc.find("rows")) + " " + py_str(*sc.find("structured")) + " " +
                               py_str(*sc.find("verbatim"));
    EXPECT_EQ(counts, c.counts) << c.csv;
    EXPECT_EQ(py_repr(*sc.find("names")), c.names) << c.csv;
  }
}

// The blocks stream's length is checked against the blocks its index
// places: a length changed by one byte, or cut, is a damaged file on the
// in-memory and the ranged reader alike, never a figure reported as read.
TEST_F(Reader, ABlocksLengthItsIndexDoesNotFillIsRefused) {
  std::vector<RawStream> streams;
  Bytes blocks;
  for (RawStream& st : test::stored_streams(table_)) {
    if (st.name == "blocks")
      blocks = st.payload;
    else
      streams.push_back(st);
  }
  ASSERT_GT(blocks.size(), 60u);
  const Bytes trailer = Bytes(32, 't') + Bytes(INTEG_MAGIC);
  // Last, so that the bytes its length leaves out or takes in are those of
  // the trailer, as when only the length's varint changed.
  auto with_blocks = [&](size_t len) {
    std::vector<RawStream> all = streams;
    const Bytes tail = blocks + trailer;
    all.push_back({"blocks", B_STORED, tail.substr(0, len)});
    return test::raw_container(all, 7, BytesView(tail).substr(len));
  };
  const std::string sound = dir_->write("sound.qv5", with_blocks(blocks.size()));
  EXPECT_EQ(py_repr(*QV5Reader(sound).schema().find("compressed_block_bytes")), std::to_string(blocks.size()));
  const struct {
    const char* name;
    size_t len;
  } cases[] = {{"one byte longer", blocks.size() + 1}, {"one byte shorter", blocks.size() - 1}, {"cut", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_->write("len.qv5", with_blocks(c.len));
    EXPECT_THROW(QV5Reader{path}, QV5Error);
    EXPECT_THROW(RangeReader{path}, QV5Error);
    const test::ProgramResult r = test::run_program(QV5_BIN_DIR "/qv5reader", {path}, dir_->dir());
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: not a valid QV-5 file (it is damaged, cut short or another kind of file)\n");
  }
}

TEST_F(Reader, ResolveTable) {
  QV5Reader r(table_);
  struct Case {
    ColumnRef ref;
    int64_t want;
  } cases[] = {{int64_t(3), 3}, {std::string("3"), 3}, {std::string("-1"), -1},
               {std::string("007"), 7}, {std::string("name"), 1}, {std::string("ts"), 2},
               {int64_t(-4), -4}};
  for (const auto& c : cases) EXPECT_EQ(r.resolve(c.ref), c.want) << detail::ref_text(c.ref);

  EXPECT_THROW(r.resolve(std::string("--5")), ValueError);
  try {
    r.resolve(std::string("price"));
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "unknown column/field 'price'; available: ['id', 'name', 'ts']");
  }
}

TEST_F(Reader, DigitsArePositionsAndNamesMatchExactly) {
  // No header row: the first row is a record and gives no names.
  QV5Reader r(test::make_container(*dir_, "noheader.qv5", "1,2020,x\n2,2021,y\n", 10));
  EXPECT_FALSE(r.column_names());
  EXPECT_EQ(r.scan().rows.size(), 2u);
  EXPECT_EQ(r.resolve(std::string("2020")), 2020);
  EXPECT_THROW(r.resolve(std::string("x")), KeyError);
  // Its columns are c0, c1, ... as every path names them; a header's own
  // name comes first.
  EXPECT_EQ(r.resolve(std::string("c2")), 2);
  EXPECT_EQ(r.resolve(std::string("C0")), 0);
  for (const char* none : {"c3", "c", "c1x", "c-1", "c99999999999999999999999"})
    EXPECT_THROW(r.resolve(std::string(none)), KeyError) << none;
  QV5Reader named(test::make_container(*dir_, "named_c.qv5", "x,c0\nu,v\n", 10));
  EXPECT_EQ(named.resolve(std::string("c0")), 1);
  EXPECT_EQ(named.resolve(std::string("c1")), 1);

  QV5Reader dup(test::make_container(*dir_, "dup.qv5", "a,a,b\n1,2,3\n", 10));
  EXPECT_EQ(dup.resolve(std::string("a")), 0);

  // UTF-8 names match what the user typed, byte for byte.
  QV5Reader utf(test::make_container(*dir_, "utf.qv5", "caf\xC3\xA9,b\n1,2\n", 10));
  EXPECT_EQ(utf.resolve(std::string("caf\xC3\xA9")), 0);
}

TEST_F(Reader, NoRowGroupsMeansNoNames) {
  std::string p = dir_->write("empty.qv5", test::no_row_group_container(2));
  QV5Reader r(p);
  EXPECT_FALSE(r.column_names());
  try {
    r.resolve(std::string("id"));
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "unknown column/field 'id'; available: use integer indices");
  }
  EXPECT_EQ(r.resolve(std::string("1")), 1);
  auto res = r.scan();
  EXPECT_TRUE(res.rows.empty());
  EXPECT_FALSE(r.column_bounds(0));
  EXPECT_FALSE(r.is_monotonic(0));
}

TEST_F(Reader, FilesThatAreNotQueryable) {
  Bytes container = read_file(table_);
  Bytes raw = read_file(table_);
  raw[4] = char(255);
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", ""},
      {"three", "QV5"},
      {"framed", test::compressed_by_qv5("json", test::some_ndjson(), {"--stream"})},
      {"text", "id,name\n1,x\n"},
      {"raw-fallback", Bytes(MAGIC) + Bytes("\xff\x03\x02", 3) + "ab"},
      {"bundle", test::small_bundle()},
      {"columnar", test::compressed_by_qv5("columnar", test::some_csv())},
  };
  // The same heads on containers whose layout decompress refuses: damaged,
  // not of their kind.
  const Case damaged[] = {
      {"magic-only", Bytes(MAGIC)},
      {"framed-streams", Bytes(MAGIC_STREAM) + container.substr(4)},
      {"framed-bare", Bytes(MAGIC_STREAM) + Bytes("\x07\x00", 2)},
      {"raw-id", raw},
      {"raw-cut", Bytes(MAGIC) + Bytes("\xff\x03\x05", 3) + "ab"},
      {"columnar-appended", test::compressed_by_qv5("columnar", test::some_csv()) + "x"},
      {"columnar-streams", test::raw_container({}, 4)},
      {"version", Bytes("QV5\x82", 4) + Bytes("\x04\x00", 2)},
  };
  for (const auto& c : damaged) {
    const std::string p = dir_->write(c.name, c.data);
    try {
      QV5Reader r(p);
      ADD_FAILURE() << c.name << " opened";
    } catch (const std::exception& e) {
      EXPECT_TRUE(damaged_container(e)) << c.name << ": " << e.what();
    }
  }
  for (const auto& c : cases) {
    std::string p = dir_->write(c.name, c.data);
    try {
      QV5Reader r(p);
      ADD_FAILURE() << c.name << " opened";
    } catch (const NotQueryable& e) {
      EXPECT_EQ(std::string(e.what()),
                detail::not_queryable_message(p))
          << c.name;
    }
  }
  EXPECT_THROW(QV5Reader(dir_->path("missing.qv5")), OSError);
  // A queryable NDJSON container without its directory streams.
  std::string qjson = dir_->write("q.json.qv5", test::raw_container({}, 8));
  EXPECT_THROW(QV5Reader{qjson}, QV5Error);
}

TEST_F(Reader, LargeFileOfAnotherKindIsRefusedUnread) {
  if (!test::kAddressCapWorks) GTEST_SKIP() << "no address-space cap under the sanitizers";
  // 1 GiB of text (sparse on disk), opened where 512 MiB of address space
  // is all there is: only its first bytes may be read.
  const std::string p = dir_->write("big.csv", "id,name\n");
  ASSERT_EQ(::truncate(p.c_str(), off_t(1) << 30), 0);
  const int status = test::run_with_address_cap(uint64_t(512) << 20, [&] {
    try {
      QV5Reader r(p);
    } catch (const NotQueryable&) {
      return 0;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Reader, TrailerIsNeitherNeededNorChecked) {
  Bytes blob = read_file(table_);
  Bytes cut = blob.substr(0, blob.size() - INTEG_LEN);
  Bytes wrong = blob;
  wrong[wrong.size() - INTEG_LEN] ^= 1;
  for (const Bytes& b : {cut, wrong}) {
    QV5Reader r(dir_->write("trailer.qv5", b));
    EXPECT_EQ(r.scan().rows.size(), 30u);
  }
}

TEST_F(Reader, MissingStreams) {
  auto streams = test::stored_streams(table_);
  auto without = [&](const std::string& name) {
    std::vector<RawStream> out;
    for (const auto& s : streams)
      if (s.name != name) out.push_back(s);
    return dir_->write("without-" + name, test::raw_container(out));
  };
  // Any stream the codec needs, missing, is refused on opening; so is a
  // stream it does not know (a damaged name).
  for (const char* name : {"meta", "index", "blocks", "row_modes", "verbatim"}) {
    try {
      QV5Reader r(without(name));
      ADD_FAILURE() << name;
    } catch (const QV5Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "damaged container: its qcolumnar stream set lacks the '" + std::string(name) + "' stream");
    }
  }
  std::vector<RawStream> renamed = streams;
  renamed[0].name = "mexa";
  try {
    QV5Reader r(dir_->write("renamed", test::raw_container(renamed)));
    ADD_FAILURE() << "renamed";
  } catch (const QV5Error& e) {
    EXPECT_EQ(std::string(e.what()), "damaged container: its qcolumnar stream set holds an unknown stream 'mexa'");
  }
}

TEST_F(Reader, ScanAndItsStatistics) {
  QV5Reader r(table_);
  auto all = r.scan();
  EXPECT_EQ(all.rows.size(), 30u);
  EXPECT_EQ(all.stats.keys(), (std::vector<std::string>{"groups_scanned", "total_groups",
                                                        "groups_skipped", "blocks_read",
                                                        "bytes_read", "total_block_bytes",
                                                        "matched", "lines", "lines_not_searched"}));
  EXPECT_EQ(all.stats.at("total_block_bytes"), Value(r.streams().at("blocks").size()));

  PredicateMap where;
  where.set(2, Predicate::between(BigInt(1100), BigInt(1200)));
  auto some = r.scan(where, std::vector<int64_t>{0, 1});
  ASSERT_EQ(some.rows.size(), 11u);
  EXPECT_EQ(some.rows.front(), (Row{"10", "n3"}));
  EXPECT_EQ(some.stats.at("groups_skipped"), Value(2));

  // Indices outside the table never reach the codec.
  PredicateMap negative;
  negative.set(-1, Predicate::between(BigInt(1), BigInt(2)));
  EXPECT_THROW(r.scan(negative), IndexError);
  EXPECT_THROW(r.scan({}, std::vector<int64_t>{3}), IndexError);
}

// One integer column "a", one row group per `rg` rows; the header cell is no
// integer, so a group that holds only it has the zone map 0..0.
struct ZoneCase {
  const char* values;  // the rows after the header, one per line
  int rg;
  std::optional<std::pair<int, int>> bounds;
  bool monotonic;
};

TEST_F(Reader, ZoneMapStatistics) {
  const ZoneCase cases[] = {
      {"7\n42\n", 3, std::pair{7, 42}, true},               // one group
      {"1\n5\n5\n9\n", 3, std::pair{1, 9}, true},          // (1,5) (5,9): touching is fine
      {"1\n5\n4\n9\n", 3, std::pair{1, 9}, false},         // (1,5) (4,9)
      {"1\n5\n6\n9\n7\n2\n3\n", 3, std::pair{1, 9}, false},  // (1,5) (6,9) (2,3)
      {"3\n10\n1\n4\n", 3, std::pair{1, 10}, false},       // (3,10) (1,4)
      {"3\n5\n", 1, std::pair{0, 5}, true},                // (0,0) (3,3) (5,5)
      {"-5\n-3\n", 1, std::pair{-5, 0}, false},            // (0,0) pulls the max up
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "zone" + std::to_string(n++) + ".qv5";
    QV5Reader r(test::make_container(*dir_, name, std::string("a\n") + c.values, c.rg));
    ASSERT_EQ(r.meta().coltypes, std::vector<int>{T_INT}) << c.values;
    auto b = r.column_bounds(0);
    ASSERT_EQ(b.has_value(), c.bounds.has_value()) << c.values;
    EXPECT_EQ(int(b->first), c.bounds->first) << c.values;
    EXPECT_EQ(int(b->second), c.bounds->second) << c.values;
    EXPECT_EQ(r.is_monotonic(0), c.monotonic) << c.values;
    EXPECT_THROW(r.column_bounds(1), IndexError);
    EXPECT_THROW(r.is_monotonic(-1), IndexError);
  }
}

TEST_F(Reader, TimeRangeAndNonIntegerColumns) {
  QV5Reader r(table_);
  EXPECT_FALSE(r.column_bounds(1));  // text
  EXPECT_FALSE(r.is_monotonic(1));
  EXPECT_EQ(r.column_bounds(2), (std::pair<i128, i128>{1000, 1290}));
  auto tr = r.time_range(2, BigInt(1250), std::monostate{});
  EXPECT_EQ(tr.rows.size(), 5u);
  EXPECT_EQ(tr.stats.keys().back(), "monotonic");
  EXPECT_EQ(tr.stats.at("monotonic"), Value(true));
  EXPECT_EQ(tr.rows.front().size(), 3u);

  QV5Reader dec(test::make_container(*dir_, "dec.qv5", "p\n1.5\n2.25\n0.5\n", 2));
  ASSERT_EQ(dec.meta().coltypes, std::vector<int>{T_DEC});
  EXPECT_FALSE(dec.column_bounds(0));
  EXPECT_FALSE(dec.is_monotonic(0));
  auto d = dec.time_range(0, 1.0, 2.0, std::vector<int64_t>{0});
  EXPECT_EQ(d.rows, (std::vector<Row>{{"1.5"}}));
  EXPECT_EQ(d.stats.at("monotonic"), Value(false));
}

TEST_F(Reader, Program) {
  const std::string exe = QV5_BIN_DIR "/qv5reader";
  auto ok = test::run_program(exe, {table_}, dir_->dir());
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "schema: " + py_repr(Value(QV5Reader(table_).schema())) + "\n");
  EXPECT_EQ(ok.err, "");

  // Refusals: "error: ...", status 2 for a usage error, 3 for a file that
  // is no queryable container.
  auto none = test::run_program(exe, {}, dir_->dir());
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "usage: qv5reader PATH\nqv5reader: error: the following arguments are required: PATH\n");
  auto more = test::run_program(exe, {table_, "ignored"}, dir_->dir());
  EXPECT_EQ(more.status, 2);
  EXPECT_EQ(more.out, "");
  EXPECT_EQ(more.err, "usage: qv5reader PATH\nqv5reader: error: unrecognized arguments: ignored\n");

  dir_->write("plain.txt", "hello\n");
  auto plain = test::run_program(exe, {"plain.txt"}, dir_->dir());
  EXPECT_EQ(plain.status, 3);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "error: " + detail::not_queryable_message(dir_->path("plain.txt")) + "\n");

  auto missing = test::run_program(exe, {"missing.qv5"}, dir_->dir());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find(": no such file\n"), std::string::npos) << missing.err;
}

// A container damaged in its blocks is an invalid file: every program that
// reads it ends with status 2 and one "error: ..." line, never with the
// status of a failure of its own; a flip that no read notices is answered.
TEST_F(Reader, DamagedBlocksAreAnInvalidFile) {
  const std::string path = test::make_container(*dir_, "damaged.qv5", test::table_csv(2000), 500);
  const Bytes good = read_file(path);
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {QV5_BIN_DIR "/qv5reader", {}},
      {QV5_BIN_DIR "/qv5_sql", {"SELECT * WHERE ts >= 5000"}},
      {QV5_BIN_DIR "/qv5", {"SELECT * WHERE ts >= 5000"}},
  };
  int refused = 0;
  // Flips through the second half of the file, where the blocks lie.
  for (size_t at = good.size() / 2; at + 40 < good.size(); at += good.size() / 40) {
    Bytes bad = good;
    bad[at] = char(bad[at] ^ 0x55);
    const std::string damaged = dir_->write("d.qv5", bad);
    for (const auto& [exe, rest] : programs) {
      std::vector<std::string> args = {damaged};
      if (exe.ends_with("/qv5")) args.insert(args.begin(), "sql");
      args.insert(args.end(), rest.begin(), rest.end());
      const test::ProgramResult r = test::run_program(exe, args, dir_->dir());
      EXPECT_TRUE(r.status == 0 || r.status == 2) << exe << " at " << at << ": " << r.status << " " << r.err;
      if (r.status != 2) continue;
      ++refused;
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << exe << " at " << at << ": " << r.err;
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
// A value typed on a command line is a number only when written as one.
TEST(TypedBound, NumbersAsWrittenElseText) {
  const struct {
    const char* text;
    PredValue want;
  } cases[] = {
      {"81109", BigInt(81109)}, {"081109", BigInt(81109)}, {"-0", BigInt(0)}, {"-12.50", -12.5},
      {"10309629145308264645", *BigInt::from_decimal("10309629145308264645")},
      // A decimal no double holds stays exact.
      {"12345678901234566.5", *ExactDecimal::parse("12345678901234566.5")},
      {"0.10", *ExactDecimal::parse("0.1")},
      {"1.", std::string("1.")}, {".5", std::string(".5")}, {"+1", std::string("+1")},
      {"1e5", std::string("1e5")}, {" 7", std::string(" 7")}, {"1_0", std::string("1_0")},
      {"-", std::string("-")}, {"E1", std::string("E1")}, {"", std::string("")},
  };
  for (const auto& c : cases) EXPECT_TRUE(detail::typed_bound(c.text) == c.want) << c.text;
}

}  // namespace qv5
