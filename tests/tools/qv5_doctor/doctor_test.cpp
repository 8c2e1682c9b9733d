// The savings scan as a library: candidates, samples, one measurement with a
// scripted engine and with the real one, the console transcript and the
// report page.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/program.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tools/qv5_doctor/doctor.hpp"

namespace qv5::doctor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The comma expression runs setenv during static initialization, before main starts a test, so
// code that reads the variable inside a test finds it set. The last argument 0 keeps a value
// already present in the environment, which lets a caller run the tests with another worker count.
const bool kOneWorker = (::setenv("QV5_ENCODE_WORKERS", "1", 0), true);

// Collects the keys in iteration order, so a test can pin the order of a record's fields as well
// as their values. The lists expected below are not alphabetical: file, size, sample, out.
std::vector<std::string> keys_of(const Json& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

// Builds one tree that holds each kind of entry, then compares the whole list that comes back, so
// a file wrongly kept, wrongly dropped or out of place fails alike. DATA.GZ and dump.Tar.Xz show
// that case does not matter. Only the last suffix counts, so table.gz.csv stays, and .gz stays
// because a leading dot starts a name, not a suffix.
TEST(DoctorCandidates, SuffixesKindsOrderAndLimit) {
  TempDir t;
  for (const char* name : {"DATA.GZ", "dump.Tar.Xz", "scan.PDF", "x.qv5", "font.woff2", "table.gz.csv", "notes.",
                           ".gz", "b.txt", "A.txt"})
    t.write(name, "data\n");
  // An empty file is no candidate, although its suffix would be accepted.
  t.write("empty.csv", "");
  // A link to a regular file is listed under its own name, next to its target b.txt; a link to
  // nothing is dropped.
  fs::create_symlink(t.path("b.txt"), t.path("link.txt"));
  fs::create_symlink(t.path("gone"), t.path("dangling.txt"));
  // Opening a FIFO for reading blocks until a writer appears, so the walk has to drop it by kind.
  // The .txt name makes sure that the suffix is not what excludes it.
  ASSERT_EQ(::mkfifo(t.path("pipe.txt").c_str(), 0600), 0);
  fs::create_directories(t.path("sub/deeper"));
  t.write("sub/deeper/z.csv", "z\n");
  t.write("sub/y.csv", "y\n");
  // A linked directory is not entered. Otherwise y.csv and z.csv would turn up a second time under
  // aaa-linkdir.
  fs::create_directory_symlink(t.path("sub"), t.path("aaa-linkdir"));

  const std::string d = t.dir();
  // The expected order: the files of a directory come before those of its subdirectories, and
  // names sort by byte value, so A.txt precedes b.txt. The limit cases below cut this list from
  // its end.
  const std::vector<std::string> all = {d + "/.gz",          d + "/A.txt",       d + "/b.txt",
                                        d + "/link.txt",     d + "/notes.",      d + "/table.gz.csv",
                                        d + "/sub/y.csv",    d + "/sub/deeper/z.csv"};
  struct Case {
    // A root with a trailing slash must not yield doubled slashes. A root that is a file, or that
    // does not exist, gives an empty list and no error.
    std::string root;
    int64_t max_files;
    std::vector<std::string> want;
    bool more = false;  // the limit left candidates out
  } cases[] = {
      {d, 200, all},
      {d + "/", 200, {d + "/.gz", d + "/A.txt", d + "/b.txt", d + "/link.txt", d + "/notes.", d + "/table.gz.csv",
                      d + "/sub/y.csv", d + "/sub/deeper/z.csv"}},
      {d, 8, all},
      {d, 7, std::vector<std::string>(all.begin(), all.end() - 1), true},
      {d, 1, {d + "/.gz"}, true},
      {d, 0, {d + "/.gz"}, true},  // at least one
      {d, -1, {d + "/.gz"}, true},
      {d + "/b.txt", 200, {}},
      {d + "/missing", 200, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + std::to_string(c.max_files));
    // Starts as the opposite of the expected answer, so a call that leaves the flag untouched
    // fails. A limit of 8 equals the number of candidates and leaves nothing out; 7 drops only
    // z.csv and sets the flag.
    bool more = !c.more;
    EXPECT_EQ(detail::candidates(c.root, c.max_files, nullptr, &more), c.want);
    EXPECT_EQ(more, c.more);
  }
  // Pins the number of skipped suffixes: whoever adds or removes one has to change this line too.
  EXPECT_EQ(SKIP_EXT.size(), 15u);
}

// A sample shorter than its file should end on a whole line where it can. With limit 7,
// "ab\ncd\nef" is first cut to "ab\ncd\ne" and then back to the 6 bytes through the last line
// feed. A line feed at the first byte does not count, since cutting there would leave one byte of
// "\nabc".
TEST(DoctorSample, CutsAtTheLastLineFeedOnlyWhenShorter) {
  TempDir t;
  struct Case {
    std::string data;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},             // exactly the limit, no line feed
      {"ab\ncd", 5, "ab\ncd"},       // whole file: no cut
      {"abcdef", 3, "abc"},          // longer, no line feed
      {"\nabcdef", 4, "\nabc"},      // the only line feed is the first byte
      {"ab\ncd\nef", 7, "ab\ncd\n"}, // ends after the last line feed
      {"ab\ncd", 100, "ab\ncd"},
      {"ab\ncd", 0, ""},
      {"ab\ncd", -1, ""},            // never the whole file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + c.data);
    const std::string p = t.write("f", c.data);
    const detail::Sample s = detail::sample(p, c.limit);
    EXPECT_EQ(s.data, c.want);
    // The size is that of the whole file, however short the sample: "ab\ncd" with limit 0 gives
    // empty data and size 5. The scan needs it to extrapolate.
    EXPECT_EQ(s.size, c.data.size());
  }
  // error_of gives the error as text that starts with its type; rfind with position 0 matches only
  // at the start.
  EXPECT_EQ(test::error_of([&] { detail::sample(t.path("missing"), 8); }).rfind("FileNotFoundError: ", 0), 0u);
}

// A scripted engine that behaves by what the sample starts with.
struct Scripted {
  std::vector<std::string> seen;  // "codec delimiter" per compress
  // The compress function captures this, so the Scripted object must outlive the EngineOps made
  // from it, and every copy of them.
  EngineOps ops() {
    EngineOps o;
    o.auto_select = [](const std::string& path, const std::string& optimize) -> Selection {
      // Rejects any policy but "size", so a change in what the caller asks of the selection shows
      // up as a failure.
      if (optimize != "size") throw AssertionError("policy " + optimize);
      // Makes the selection fail for a RAW sample. The caller is expected to go on with the codec
      // "log" and not to report an error.
      if (read_head(path, 3) == "RAW") throw OSError(EIO, path);
      return {"columnar", std::nullopt};
    };
    o.compress = [this](const std::string& codec, const std::string& in, const std::string& out,
                        const CompressOptions& opts) -> uint64_t {
      // Recorded before any of the throws below, so failed attempts are counted as well. With a
      // comma as delimiter the entry reads "columnar , quiet".
      seen.push_back(codec + " " + opts.delimiter + (opts.quiet ? " quiet" : ""));
      const Bytes data = read_file(in);
      if (data.starts_with("BAD")) throw QV5Error("bad sample");
      // Plays the verification gate: it prints its refusal and leaves by ExitRequest, not by a
      // QV5Error. The caller must turn that into the record "did not verify (gate refused)" and
      // carry on with the next file.
      if (data.starts_with("REFUSE")) {
        out_line("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
        throw ExitRequest{2};
      }
      const bool raw = data.starts_with("RAW");
      // The explicit length 4 fixes the part before the fifth byte. That byte is 0xff for the
      // sample whose record must say raw_fallback, and 0x01 otherwise.
      std::string c = std::string("QV5\x02", 4) + (raw ? '\xff' : '\x01');
      // The output size sets the ratio: a RAW sample doubles, 10 bytes to 20, ratio 0.5; others
      // shrink to a quarter, 400 to 100, ratio 4.0. Below 20 bytes the quarter is shorter than the
      // five header bytes and resize cuts into them, as with the 8-byte files of later scans.
      c.resize(raw ? data.size() * 2 : data.size() / 4, 'z');
      write_file(out, c);
      return c.size();
    };
    return o;
  }
};

// Runs measure once per scripted behaviour and checks the record, the order of its keys, the calls
// made to the engine and what is left on disk. A failed measurement carries only file, size and
// error, so readers of a record must test for "error" before they use the ratio.
TEST(DoctorMeasure, RecordsAndTemporaryFiles) {
  TempDir t;
  test::PrivateTmpdir tmp;
  struct Case {
    std::string data;
    Json want;
    std::string seen;
  } cases[] = {
      {"REFUSE this", Json::parse(R"J({"file": "F", "size": 11, "error": "did not verify (gate refused)"})J"),
       "columnar , quiet"},
      {"BAD sample", Json::parse(R"J({"file": "F", "size": 10, "error": "QV5Error"})J"), "columnar , quiet"},
      // A failed selection measures the sample as a log.
      {"RAW bytes!", Json::parse(R"J({"file": "F", "size": 10, "sample": 10, "out": 20, "ratio": 0.5,
                                     "codec": "log", "raw_fallback": true})J"),
       "log , quiet"},
      {std::string(400, 'a'), Json::parse(R"J({"file": "F", "size": 400, "sample": 400, "out": 100, "ratio": 4.0,
                                              "codec": "columnar", "raw_fallback": false})J"),
       "columnar , quiet"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string p = t.write("f.csv", c.data);
    // Replaces the placeholder "F" by the real path. Assigning to an existing key keeps its
    // position, so the comparison of key order still holds.
    c.want["file"] = p;
    Scripted s;
    Json r;
    // The capture also keeps the refusal line, printed by the scripted engine, out of the test's
    // own output.
    test::capture_stdout([&] { r = measure(p, 8, s.ops()); });
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(keys_of(r), keys_of(c.want));
    // Exactly one compress call per file: neither a refusal nor an error leads to a second try
    // with another codec.
    EXPECT_EQ(s.seen, std::vector<std::string>{c.seen});
    // Nothing may stay in the temporary directory, including after the two cases in which compress
    // throws.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  }
}

TEST(DoctorMeasure, RealEngine) {
  TempDir t;
  test::PrivateTmpdir tmp;
  // The fixed seed gives the same noise on every run. Random bytes hold no structure to exploit,
  // so the real engine has to fall back to raw storage.
  std::mt19937 rng(7);
  std::string noise(20000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  const std::string p = t.write("noise.bin", noise);
  Json r;
  test::capture_stdout([&] { r = measure(p); });
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"file", "size", "sample", "out", "ratio", "codec", "raw_fallback"}));
  EXPECT_EQ(r["raw_fallback"], true) << r.dump();
  EXPECT_NE(r["codec"], "");  // the selected codec, not the fallback
  // The file is smaller than the default sample limit, so all 20,000 bytes are measured.
  EXPECT_EQ(r["sample"], 20000);
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// A clock that never moves: every elapsed time is 0s.
ScanOptions scripted_scan(Scripted& s) {
  ScanOptions o;
  o.ops = s.ops();
  o.clock = [] { return 5.0; };
  return o;
}

TEST(DoctorScan, Transcripts) {
  const std::string header =
      "file                                                     size     codec sample ratio  note\n";
  {
    // A directory without candidates still prints the header and both total lines, with zeros, and
    // there is no division by the empty total to trip over.
    TempDir t;
    Scripted s;
    EXPECT_EQ(test::capture_stdout([&] { scan(t.dir(), scripted_scan(s)); }),
              header +
                  "\nscanned 0 file(s), 0.000 GB in 0s (sample=8 MB/file -- ratios measured against the uncompressed size, totals extrapolated)\n"
                  "projected after QV-5: 0.000 GB  -> ~$0/yr storage at $0.023/GB-mo (assumption), compared with keeping the files uncompressed\n");
  }
  TempDir t;
  // The names sort in the order of the rows expected below. The sizes are 1000, 2,000,000, 400,
  // 100 and 50 bytes.
  t.write("bad.csv", "BAD" + std::string(997, 'x'));
  t.write("big.csv", std::string(2'000'000, 'a'));
  const std::string long_name = std::string(56, 'n') + ".csv";
  t.write(long_name, std::string(400, 'l'));
  t.write("raw.log", "RAW" + std::string(97, 'r'));
  t.write("refused.csv", "REFUSE" + std::string(44, 'f'));
  Scripted s;
  ScanOptions o = scripted_scan(s);
  // One megabyte here is 1,048,576 bytes, so only big.csv is sampled in part. Its ratio of 4 is
  // then applied to the full size: 2,000,000 / 4 = 500,000.
  o.sample_mb = 1;
  // A huge rate makes the saving visible: at $0.023 these 1.5 MB would round to $0.
  o.rate_storage = 100000;
  // The page goes into the scanned directory itself, yet the scan counts five files, because the
  // page is written after the walk.
  o.report = t.path("report.html");
  std::vector<Json> rows;
  const std::string out = test::capture_stdout([&] { rows = scan(t.dir(), o); });
  // total 2,001,550; after 1000 + 500,000 + 100 + 200 + 50 = 501,350;
  // saved 1,500,200 bytes -> 1,500,200 / 1e9 * 100000 * 12 = 1800.24.
  EXPECT_EQ(out,
            "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n" + header +
                "bad.csv                                                 1,000         -            -  QV5Error\n"
                "big.csv                                             2,000,000  columnar        4.00x  measured\n"
                "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn        400  columnar        4.00x  measured\n"
                "raw.log                                                   100       log        0.50x  ties xz -- no "
                "structural win\n"
                "refused.csv                                                50         -            -  did not verify "
                "(gate refused)\n"
                "\nscanned 5 file(s), 0.002 GB in 0s (sample=1 MB/file -- ratios measured against the uncompressed size, totals extrapolated)\n"
                "projected after QV-5: 0.001 GB  -> ~$1,800/yr storage at $100000.0/GB-mo (assumption), compared with keeping the files uncompressed\n"
                "report written: " + t.path("report.html") + "\n");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1]["sample"], 1048576);
  // The page shows the long name whole.
  EXPECT_NE(read_file(t.path("report.html")).find("<tr><td>" + long_name + "</td><td>400</td>"), std::string::npos);

  // Edges of the totals, one table row each: every record an error, a
  // sample that grew, a rate of one dollar, no page for an empty path.
  struct Edge {
    std::string name, data;
    double rate;
    std::string projection;
  } edges[] = {
      {"all errors", "BAD" + std::string(5000, 'x'), 0.023,
       "projected after QV-5: 0.000 GB  -> ~$0/yr storage at $0.023/GB-mo (assumption), compared with keeping the files uncompressed\n"},
      {"grew", "RAW" + std::string(5000, 'x'), 1, "projected after QV-5: 0.000 GB  -> ~$0/yr storage at $1.0/GB-mo (assumption), compared with keeping the files uncompressed\n"},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    TempDir d;
    d.write("f.csv", e.data);
    Scripted es;
    ScanOptions eo = scripted_scan(es);
    eo.rate_storage = e.rate;
    // An empty path means no page, just like no path; the check of the directory's entries below
    // confirms that no file appeared.
    eo.report = "";
    const std::string text = test::capture_stdout([&] { scan(d.dir(), eo); });
    // Takes the text from the last "projected" to the end, so the comparison also fails if
    // anything follows that line. In the "grew" case 5,003 bytes become 10,006, and the saving
    // must print as $0, without a minus sign.
    EXPECT_EQ(text.substr(text.rfind("projected")), e.projection);
    EXPECT_EQ(text.find("report written"), std::string::npos);
    EXPECT_EQ(d.entries(), std::vector<std::string>{"f.csv"});
  }
}

// A scan cut by --max-files says so after its totals and on the page,
// naming the limit; one that took every file says nothing of it.
TEST(DoctorScan, SaysWhenTheFileLimitCutIt) {
  // The pages go to a directory of their own, so the page of the first case is not in the tree
  // that the second case scans.
  TempDir t, pages;
  for (const char* name : {"a.csv", "b.csv", "c.csv"}) t.write(name, "x,y\n1,2\n");
  const struct {
    int64_t max_files;
    const char* note;  // "" for none
  } cases[] = {
      {2, "not scanned: the files after the first 2 (the --max-files, 2)"},
      {3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_files);
    Scripted s;
    ScanOptions o = scripted_scan(s);
    o.max_files = c.max_files;
    o.report = pages.path("page" + std::to_string(c.max_files) + ".html");
    const std::string out = test::capture_stdout([&] { scan(t.dir(), o); });
    const std::string page = read_file(*o.report);
    if (*c.note) {
      // Matching the end of the totals together with the note pins its place, directly after them.
      EXPECT_NE(out.find("compared with keeping the files uncompressed\n" + std::string(c.note) + "\n"),
                std::string::npos)
          << out;
      EXPECT_NE(page.find("</table><p>Not scanned: the files after the first 2 (the --max-files, 2)</p>"),
                std::string::npos);
    } else {
      EXPECT_EQ(out.find("not scanned"), std::string::npos) << out;
      EXPECT_EQ(page.find("Not scanned"), std::string::npos);
    }
  }
}

// A directory that cannot be read is left out, and the scan says so on the
// console and on the page.
TEST(DoctorScan, NamesTheDirectoriesItCouldNotRead) {
  TempDir t;
  fs::create_directories(t.path("tree/locked"));
  t.write("tree/a.csv", std::string(400, 'a'));
  // Has to be written before the mode drops to 0, after which an ordinary user could create
  // nothing in the directory.
  t.write("tree/locked/b.csv", std::string(400, 'b'));
  ::chmod(t.path("tree/locked").c_str(), 0);
  // Mode 0 does not stop root, so the scan runs without privileges; otherwise the directory would
  // be readable in a test run as root. The mode is restored afterwards, so that the directory can
  // be cleaned up.
  const std::string out = test::output_as_unprivileged([&] {
    Scripted s;
    ScanOptions o = scripted_scan(s);
    o.report = t.path("r.html");
    scan(t.path("tree"), o);
  });
  ::chmod(t.path("tree/locked").c_str(), 0755);
  const std::string denied = t.path("tree/locked") + ": permission denied";
  // The file in the locked directory is not counted, not even as an error: it was never seen.
  EXPECT_NE(out.find("\nscanned 1 file(s), "), std::string::npos) << out;
  // The note stands between the totals and the line that names the report.
  EXPECT_NE(out.find("(assumption), compared with keeping the files uncompressed\nnot scanned (cannot read the directory): " + denied + "\nreport written: "),
            std::string::npos)
      << out;
  EXPECT_NE(read_file(t.path("r.html"))
                .find("</table><p>Not scanned (cannot read the directory): " + t.path("tree/locked") +
                      ": permission denied</p>\n</body></html>"),
            std::string::npos);
}

// A file the scan cannot read, among others: its row gives the reason and
// counts it at the size it shows, and the scan measures the others and
// ends as usual.
TEST(DoctorScan, GoesPastAFileItCannotRead) {
  const struct Case {
    const char* name;
    // Receives the engine functions as well, so that a case can change the tree in the middle of a
    // scan and not only before it.
    std::function<void(TempDir&, Scripted&, EngineOps&)> spoil;  // of b.csv
    // The size and reason expected in the row. Without read permission the size can still be
    // looked up, hence 8; a file that is gone shows 0.
    std::string size, note;
  } cases[] = {
      {"a file it may not read",
       [](TempDir& t, Scripted&, EngineOps&) { ::chmod(t.path("tree/b.csv").c_str(), 0); }, "8",
       "not read (permission denied)"},
      {"a file gone since the walk",
       [](TempDir& t, Scripted&, EngineOps& ops) {
         // Removed while the first file is measured.
         ops.compress = [t = t.path("tree/b.csv"), real = ops.compress](const std::string& d, const std::string& in,
                                                                         const std::string& out,
                                                                         const CompressOptions& o) {
           ::unlink(t.c_str());
           // real was copied before the assignment replaced compress, so this calls the scripted
           // function and not the wrapper itself. The unlink repeats on later calls, where it
           // fails without effect.
           return real(d, in, out, o);
         };
       },
       "0", "not read (no such file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directories(t.path("tree"));
    for (const char* n : {"a.csv", "b.csv", "c.csv"}) t.write(std::string("tree/") + n, "x,y\n1,2\n");
    Scripted s;
    ScanOptions o = scripted_scan(s);
    // Must follow the construction of the options, because it may wrap o.ops.compress.
    c.spoil(t, s, o.ops);
    std::vector<Json> rows;
    const std::string out = test::output_as_unprivileged([&] {
      try {
        rows = scan(t.path("tree"), o);
        // Printed, so that the checks can read the number of rows from the returned text. An
        // exception that ends the scan is printed too, and then shows in the failure message.
        std::printf("rows %zu\n", rows.size());
      } catch (const std::exception& e) {
        std::printf("the scan ended: %s\n", error_sentence(e).c_str());
      }
    });
    ::chmod(t.path("tree/b.csv").c_str(), 0644);
    // Rebuilds the row from its column widths: the name padded to 50, a space, then the size
    // right-aligned in 10.
    EXPECT_NE(out.find("\nb.csv" + std::string(45, ' ') + " " + std::string(10 - c.size.size(), ' ') + c.size +
                       "         -            -  " + c.note + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\na.csv "), std::string::npos) << out;
    EXPECT_NE(out.find("\nc.csv "), std::string::npos) << out;
    // The unreadable file still counts as scanned and still has a record, so both numbers stay 3.
    EXPECT_NE(out.find("\nscanned 3 file(s), "), std::string::npos) << out;
    EXPECT_NE(out.find("\nrows 3\n"), std::string::npos) << out;
  }
}

// Compares a complete page byte for byte, so any change to its wording, style or markup must be
// made here as well. The totals are passed in and printed as given, not summed from the rows:
// 12345.6 appears as $12,346. An error row shows a dash for codec and ratio.
TEST(DoctorPage, GoldenLinesRootsAndEscaping) {
  TempDir t;
  fs::create_directories(t.path("estate/logs"));
  const std::string root = t.path("estate");
  std::vector<Json> rows = {
      Json::parse(R"J({"file": "", "size": 1048576, "error": "did not verify (gate refused)"})J"),
      Json::parse(R"J({"file": "", "size": 1234, "sample": 1000, "out": 700, "ratio": 1.4285714285714286,
                      "codec": "log", "raw_fallback": true})J"),
      Json::parse(R"J({"file": "", "size": 500, "sample": 800, "out": 100, "ratio": 8.0, "codec": "a&b",
                      "raw_fallback": false})J"),
  };
  // The names hold each character that needs escaping in HTML, and appear relative to the root, as
  // in logs/x<y>.log.
  rows[0]["file"] = root + "/logs/x<y>.log";
  rows[1]["file"] = root + "/r&d \"q\" 'n'.csv";
  // A lone 0xff byte is not valid UTF-8, and the page declares that encoding, so the byte is shown
  // as the four characters \xff. This row's sample of 800 exceeds its size of 500, and the page
  // speaks of the first 500 bytes.
  rows[2]["file"] = root + "/\xff.csv";
  const std::string page_path = t.path("page.html");
  detail::write_html(page_path, root, rows, 1049810, 1000000.5, 12345.6, 0.023, 8);
  EXPECT_EQ(read_file(page_path),
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QV-5 savings scan</title>\n"
            "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}\n"
            "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid #d4dde5;padding:.3rem "
            ".5rem;text-align:left}\n"
            ".tot{background:#f2f7fb;border:1px solid #d4dde5;border-radius:8px;padding:1rem;margin:1rem "
            "0}</style></head><body>\n"
            "<h1>QV-5 savings scan \u2014 estate</h1>\n"
            "<p>Every ratio below was <b>measured</b> against the uncompressed size: the first 8 MB of each file "
            "was compressed\n"
            "through QV-5's verified pipeline (byte-exact gate). File-level totals are\n"
            "<b>extrapolated</b> from the measured sample ratio. Files where QV-5 only ties xz are shown, not "
            "hidden.</p>\n"
            "<div class=\"tot\"><b>0.001 GB scanned</b> \u2192 projected <b>0.001 GB</b> after QV-5\n"
            "\u2192 <b>~$12,346/yr</b> storage saved at $0.023/GB-month (<i>rate is an assumption \u2014 your bill "
            "may differ</i>), compared with keeping the files uncompressed</div>\n"
            "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>"
            "<tr><td>logs/x&lt;y&gt;.log</td><td>1,048,576</td><td>-</td><td>-</td><td>did not verify (gate "
            "refused)</td></tr>"
            "<tr><td>r&amp;d &quot;q&quot; &#x27;n&#x27;.csv</td><td>1,234</td><td>log</td><td>1.43x</td><td>ties xz "
            "\u2014 no structural win</td></tr>"
            "<tr><td>\\xff.csv</td><td>500</td><td>a&amp;b</td><td>8.00x</td><td>measured on first 500 "
            "bytes</td></tr></table>\n"
            "</body></html>");

  // The heading names the scanned directory: none for the file-system root.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string cwd_name = fs::path(cwd).filename().string();
  // The name is taken from the resolved path: "." becomes the working directory's name, a trailing
  // slash is ignored and "logs/.." leads back to estate.
  const std::pair<std::string, std::string> roots[] = {
      {"/", "<h1>QV-5 savings scan \u2014 </h1>"},
      {".", "<h1>QV-5 savings scan \u2014 " + cwd_name + "</h1>"},
      {root + "/", "<h1>QV-5 savings scan \u2014 estate</h1>"},
      {root + "/logs/..", "<h1>QV-5 savings scan \u2014 estate</h1>"},
  };
  for (const auto& [r, heading] : roots) {
    SCOPED_TRACE(r);
    // With no rows the table keeps just its header line, and a rate of 1 prints as 1.0.
    detail::write_html(page_path, r, {}, 0, 0, 0, 1, 8);
    const std::string page = read_file(page_path);
    EXPECT_NE(page.find("\n" + heading + "\n"), std::string::npos) << page;
    EXPECT_NE(page.find("<th>provenance</th></tr></table>\n"), std::string::npos);
    EXPECT_NE(page.find("storage saved at $1.0/GB-month"), std::string::npos);
  }
  // A page that cannot be written leaves nothing, and never replaces a
  // file it lists.
  EXPECT_EQ(test::error_of([&] { detail::write_html(t.path("no/dir/p.html"), root, rows, 0, 0, 0, 1, 8); })
                .rfind("FileNotFoundError: ", 0),
            0u);
  const std::string listed = t.write("listed.csv", "keep");
  // Makes the output path one of the listed files. The write must be refused before the file is
  // opened for writing, or its content would already be lost.
  rows[0]["file"] = listed;
  EXPECT_EQ(test::error_of([&] { detail::write_html(listed, root, rows, 0, 0, 0, 1, 8); }).rfind("SameFileError: ", 0),
            0u);
  EXPECT_EQ(read_file(listed), "keep");
}

}  // namespace
}  // namespace qv5::doctor
