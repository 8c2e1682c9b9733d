// Every road that reads a table over every way a table is damaged: a
// segment swapped for another table's, the manifest's list edited (an entry
// twice, one dropped, none), its recorded counts edited (rows, bytes), the
// manifest deleted, a folder that never held a table, a segment cut inside
// its trailer. Each road refuses each damage (a table command with status 2
// and one sentence, attest with its failed verdict) and changes nothing;
// each answers the sound table. A program of the build that links the table
// library, a command word of qv5_table or a reading method of the table
// added without a row here fails the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/attest/attest.hpp"
#include "archive/table/table.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "engine/qv5.hpp"
#include "tests/archive/table/table_files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::TempDir;

const std::string BIN = QV5_BIN_DIR;
const std::string TABLE = BIN + "/qv5_table";
const std::string ATTEST = BIN + "/qv5_attest";
const std::string LIVE = BIN + "/qv5_live";

// `rows` records "i,i*3" from `first` on, no header line.
std::string batch(int first, int rows) {
  std::string csv;
  for (int i = first; i < first + rows; ++i) csv += std::to_string(i) + "," + std::to_string(i * 3) + "\n";
  return csv;
}

using test::load_manifest;
using test::save_manifest;
using test::snapshot;

// ------------------------------------------------------------------ damages

struct Damage {
  const char* name;
  // Damages the copy of the sound table in `dir`; `other` is another
  // table's segment.
  std::function<void(const std::string& dir, const std::string& other)> apply;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> list = {
      {"sound", [](const std::string&, const std::string&) {}},
      {"segment swapped for another table's",
       [](const std::string& dir, const std::string& other) { write_file(dir + "/seg_000001.qv5", read_file(other)); }},
      {"manifest entry duplicated",
       [](const std::string& dir, const std::string&) {
         Json m = load_manifest(dir);
         m["segments"].push_back(m["segments"][1]);
         save_manifest(dir, m);
       }},
      {"manifest entry dropped",
       [](const std::string& dir, const std::string&) {
         Json m = load_manifest(dir);
         m["segments"].erase(1);
         save_manifest(dir, m);
       }},
      {"manifest list emptied",
       [](const std::string& dir, const std::string&) {
         Json m = load_manifest(dir);
         m["segments"] = Json::array();
         save_manifest(dir, m);
       }},
      {"recorded rows changed",
       [](const std::string& dir, const std::string&) {
         Json m = load_manifest(dir);
         m["segments"][1]["rows"] = m["segments"][1]["rows"].get<int64_t>() + 100;
         save_manifest(dir, m);
       }},
      {"recorded bytes changed",
       [](const std::string& dir, const std::string&) {
         Json m = load_manifest(dir);
         m["segments"][1]["bytes"] = m["segments"][1]["bytes"].get<int64_t>() + 100;
         save_manifest(dir, m);
       }},
      {"recorded id changed",
       [](const std::string& dir, const std::string&) {
         Json m = load_manifest(dir);
         m["segments"][1]["id"] = 7;
         save_manifest(dir, m);
       }},
      {"manifest deleted", [](const std::string& dir, const std::string&) { fs::remove(dir + "/" + MANIFEST); }},
      {"a folder that holds no table",
       [](const std::string& dir, const std::string&) {
         fs::remove_all(dir);
         fs::create_directory(dir);
       }},
      {"segment cut inside its trailer",
       [](const std::string& dir, const std::string&) {
         const std::string seg = dir + "/seg_000001.qv5";
         const std::string bytes = read_file(seg);
         write_file(seg, bytes.substr(0, bytes.size() - 8));
       }},
  };
  return list;
}

// -------------------------------------------------------------------- roads

struct Outcome {
  bool refused = false;  // as the road refuses: see Road::run
  bool answered = false; // a plain answer: status 0, no error
  std::string said;      // for the failure message
};

struct Road {
  std::string name;
  std::string program;      // the built program it runs; empty for the library
  std::string command_word;  // the qv5_table word it takes, if any
  std::string method;       // the AppendableTable method it calls, if any
  // Runs the road on the table in `dir`; `scratch` is a folder outside it.
  std::function<Outcome(const std::string& dir, const std::string& scratch)> run;
  // Whether a folder that holds no table is what it takes (it makes one).
  bool makes_table = false;
};

// A table command: refused is status 2, nothing on standard output, one
// "error: " line on standard error.
Outcome table_command(const ProgramResult& r) {
  Outcome o;
  o.said = "status " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err;
  const size_t lf = r.err.find('\n');
  o.refused = r.status == 2 && r.out.empty() && r.err.starts_with("error: ") && lf == r.err.size() - 1;
  o.answered = r.status == 0;
  return o;
}

// qv5_attest: its verdict says a damaged table failed (status 1); what is no
// table at all is refused as a table command is.
Outcome attest_command(const ProgramResult& r) {
  Outcome o = table_command(r);
  o.refused = o.refused || (r.status == 1 && r.out.find("\nverdict: VERIFICATION FAILED\n") != std::string::npos);
  o.answered = r.status == 0 && r.out.find("\nverdict: ALL CHECKS VERIFIED\n") != std::string::npos;
  return o;
}

// A library road: refused is an error of the system's kinds.
Outcome library(const std::function<void()>& body) {
  Outcome o;
  const QuietReports quiet;
  try {
    body();
    o.answered = true;
  } catch (const Error& e) {
    o.refused = true;
    o.said = std::string(e.kind()) + ": " + e.what();
  }
  return o;
}

int64_t last_event(const AppendableTable& t) {
  const auto it = t.manifest.find("events");
  return it == t.manifest.end() ? -1 : static_cast<int64_t>(it->size()) - 1;
}

const std::vector<Road>& roads() {
  static const std::vector<Road> list = {
      {"qv5_table scan", "qv5_table", "scan", "",
       [](const std::string& dir, const std::string&) { return table_command(test::run_program(TABLE, {dir, "scan"})); }},
      {"qv5_table scan col:lo:hi", "qv5_table", "scan", "",
       [](const std::string& dir, const std::string&) {
         return table_command(test::run_program(TABLE, {dir, "scan", "c0:0:5"}));
       }},
      {"qv5_table stats", "qv5_table", "stats", "",
       [](const std::string& dir, const std::string&) {
         return table_command(test::run_program(TABLE, {dir, "stats"}));
       }},
      {"qv5_table append", "qv5_table", "append", "",
       [](const std::string& dir, const std::string& scratch) {
         return table_command(test::run_program(TABLE, {dir, "append", scratch + "/more.csv"}));
       },
       true},
      {"qv5_live", "qv5_live", "", "",
       [](const std::string& dir, const std::string& scratch) {
         const int in = ::open((scratch + "/more.csv").c_str(), O_RDONLY | O_CLOEXEC);
         ProgramResult r = test::start_program(LIVE, {dir, "--batch-lines", "1000"}, "", {}, in).wait();
         ::close(in);
         // Its status lines come before the batch is sealed; a refusal
         // prints no summary.
         Outcome o = table_command(r);
         o.refused = r.status == 2 && r.out.find("stream ended") == std::string::npos && r.err.starts_with("error: ");
         return o;
       },
       true},
      {"qv5_attest", "qv5_attest", "", "",
       [](const std::string& dir, const std::string&) { return attest_command(test::run_program(ATTEST, {dir})); }},
      {"qv5_attest --deep", "qv5_attest", "", "",
       [](const std::string& dir, const std::string&) {
         return attest_command(test::run_program(ATTEST, {dir, "--deep"}));
       }},
      {"scan", "", "", "scan",
       [](const std::string& dir, const std::string&) { return library([&] { AppendableTable(dir).scan(); }); }},
      {"range scan", "", "", "scan",
       [](const std::string& dir, const std::string&) {
         return library([&] {
           AppendableTable(dir).scan({{ColumnRef(std::string("c0")), Predicate::between(BigInt(0), BigInt(5))}});
         });
       }},
      {"stats", "", "", "stats",
       [](const std::string& dir, const std::string&) { return library([&] { AppendableTable(dir).stats(); }); }},
      {"time travel", "", "", "scan_as_of",
       [](const std::string& dir, const std::string&) {
         return library([&] {
           AppendableTable t(dir);
           t.scan_as_of(last_event(t));
         });
       }},
      {"segments as of", "", "", "segments_as_of",
       [](const std::string& dir, const std::string&) {
         return library([&] {
           AppendableTable t(dir);
           t.segments_as_of(last_event(t));
         });
       }},
      {"extract", "", "", "extract",
       [](const std::string& dir, const std::string& scratch) {
         Outcome o = library([&] { AppendableTable(dir).extract(scratch + "/out.qv5"); });
         if (o.refused && path_exists(scratch + "/out.qv5")) o.refused = false, o.said += " (and wrote its output)";
         return o;
       }},
      {"extract as of", "", "", "extract",
       [](const std::string& dir, const std::string& scratch) {
         Outcome o = library([&] {
           AppendableTable t(dir);
           t.extract(scratch + "/past.qv5", {}, std::nullopt, last_event(t));
         });
         if (o.refused && path_exists(scratch + "/past.qv5")) o.refused = false, o.said += " (and wrote its output)";
         return o;
       }},
      {"compact", "", "", "compact",
       [](const std::string& dir, const std::string&) { return library([&] { AppendableTable(dir).compact(); }); }},
      {"append_csv", "", "", "append_csv",
       [](const std::string& dir, const std::string& scratch) {
         return library([&] { AppendableTable(dir).append_csv(scratch + "/more.csv"); });
       },
       true},
      {"attest", "", "", "",
       [](const std::string& dir, const std::string&) {
         Outcome o = library([&] {
           if (!qv5::attest(dir).verdict) throw RuntimeError("verdict: failed");
         });
         return o;
       }},
      {"attest deep", "", "", "",
       [](const std::string& dir, const std::string&) {
         return library([&] {
           if (!qv5::attest(dir, true).verdict) throw RuntimeError("verdict: failed");
         });
       }},
  };
  return list;
}

// The programs of the build that link the table library, directly or
// through a library that does.
std::set<std::string> programs_reading_tables() {
  const std::string lib = std::string(QV5_LIB_DIR);
  std::vector<std::string> needles{"libqv5_table.so"};
  for (const auto& e : fs::directory_iterator(lib)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".so") && name != "libqv5_table.so" &&
        read_file(e.path().string()).find("libqv5_table.so") != std::string::npos)
      needles.push_back(name);
  }
  std::set<std::string> out;
  for (const std::string& p : test::built_program_paths(BIN)) {
    const std::string bytes = read_file(p);
    for (const std::string& n : needles)
      if (bytes.find(n) != std::string::npos) out.insert(fs::path(p).filename().string());
  }
  return out;
}

// The command words qv5_table's help names (each word after "<dir> ") and
// those `cmd ==` compares with in its main.
std::set<std::string> table_command_words() {
  std::set<std::string> out;
  const auto words_after = [&](const std::string& text, const std::string& marker, const char* ends) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const size_t from = at + marker.size();
      out.insert(text.substr(from, text.find_first_of(ends, from) - from));
    }
  };
  words_after(test::run_program(TABLE, {"--help"}).out, "<dir> ", " \n");
  words_after(read_file(std::string(QV5_SOURCE_DIR) + "/archive/table/main.cpp"), "cmd == \"", "\"");
  return out;
}

// The public methods of AppendableTable, by name, from its header.
std::set<std::string> table_methods() {
  const std::string src = read_file(std::string(QV5_SOURCE_DIR) + "/archive/table/table.hpp");
  const size_t begin = src.find("class AppendableTable {");
  const size_t end = src.find(" private:", begin);
  std::set<std::string> out;
  size_t line_start = begin;
  while (line_start < end) {
    size_t line_end = src.find('\n', line_start);
    const std::string line = src.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (line.find("//") != std::string::npos || line.find('(') == std::string::npos) continue;
    // "  Type name(" : the word before the first "(".
    const size_t paren = line.find('(');
    size_t b = paren;
    while (b > 0 && (std::isalnum(static_cast<unsigned char>(line[b - 1])) || line[b - 1] == '_')) --b;
    const std::string name = line.substr(b, paren - b);
    if (!name.empty() && name != "AppendableTable") out.insert(name);
  }
  return out;
}

// Methods of the table that are no road of their own: writers under an
// append or compaction, the chain and digest checks the open itself runs,
// and the list of paths the roads above use.
const std::set<std::string> kNotRoads = {"_load", "_save", "_next_id", "_chain", "verify_chain",
                                         "verify_immutable", "segment_paths", "check", "open_verified"};

TEST(TableDamage, EveryRoadHasARow) {
  std::set<std::string> programs, words, methods;
  for (const Road& r : roads()) {
    if (!r.program.empty()) programs.insert(r.program);
    if (!r.command_word.empty()) words.insert(r.command_word);
    if (!r.method.empty()) methods.insert(r.method);
  }
  EXPECT_EQ(programs_reading_tables(), programs) << "a program that reads tables needs rows in roads()";
  EXPECT_EQ(table_command_words(), words) << "a qv5_table command needs a row in roads()";
  std::set<std::string> reading = table_methods();
  for (const std::string& n : kNotRoads) reading.erase(n);
  EXPECT_EQ(reading, methods) << "a reading method of AppendableTable needs a row in roads()";
}

TEST(TableDamage, EveryRoadRefusesEveryDamage) {
  TempDir d;
  // The sound table: three batches, 2,000 rows; another table's segment.
  const std::string sound = d.path("sound");
  {
    AppendableTable t(sound);
    int first = 0;
    for (int rows : {500, 700, 800}) {
      t.append_csv(d.write("b.csv", batch(first, rows)));
      first += rows;
    }
    AppendableTable other(d.path("other"));
    other.append_csv(d.write("o.csv", batch(90000, 100)));
  }
  const std::string other = d.path("other/seg_000000.qv5");
  const std::string scratch = d.path("scratch");
  fs::create_directory(scratch);
  write_file(scratch + "/more.csv", batch(5000, 10));

  for (const Damage& damage : damages()) {
    for (const Road& road : roads()) {
      SCOPED_TRACE(std::string(damage.name) + " / " + road.name);
      const std::string dir = d.path("t");
      fs::remove_all(dir);
      fs::copy(sound, dir, fs::copy_options::recursive);
      damage.apply(dir, other);
      for (const char* out : {"out.qv5", "past.qv5"}) fs::remove(scratch + "/" + out);
      const auto before = snapshot(dir);

      const Outcome o = road.run(dir, scratch);
      const bool sound_answer = std::string(damage.name) == "sound" ||
                                (road.makes_table && std::string(damage.name) == "a folder that holds no table");
      if (sound_answer) {
        EXPECT_TRUE(o.answered) << o.said;
        continue;
      }
      EXPECT_TRUE(o.refused) << o.said;
      EXPECT_EQ(snapshot(dir), before) << "a refused road changed the table";
    }
  }
}

// What a user reads: one sentence naming what failed, the same on every
// table command.
TEST(TableDamage, SentencesNameWhatFailed) {
  TempDir d;
  const std::string dir = d.path("t");
  {
    AppendableTable t(dir);
    t.append_csv(d.write("a.csv", batch(0, 5)));
    t.append_csv(d.write("b.csv", batch(5, 7)));
  }
  const std::string m = dir + "/" + MANIFEST;
  const std::string seg = dir + "/seg_000001.qv5";
  const Json sound = load_manifest(dir);
  const struct Case {
    const char* what;
    std::function<void()> apply;
    std::string sentence;
  } cases[] = {
      {"duplicated entry",
       [&] {
         Json j = sound;
         j["segments"].push_back(j["segments"][0]);
         save_manifest(dir, j);
       },
       m + " lists seg_000000.qv5 twice"},
      {"dropped entry",
       [&] {
         Json j = sound;
         j["segments"].erase(0);
         save_manifest(dir, j);
       },
       m + " leaves out seg_000000.qv5, which the table's history holds"},
      {"rows",
       [&] {
         Json j = sound;
         j["segments"][1]["rows"] = 70;
         save_manifest(dir, j);
       },
       seg + " holds 7 rows where the table's manifest records 70"},
      {"bytes",
       [&] {
         Json j = sound;
         j["segments"][1]["bytes"] = 1;
         save_manifest(dir, j);
       },
       seg + " is " + std::to_string(read_file(seg).size()) + " bytes where the table's manifest records 1"},
      {"chain",
       [&] {
         Json j = sound;
         j["events"][0]["at"] = "2000-01-01T00:00:00Z";
         save_manifest(dir, j);
       },
       "the event chain of " + m + " does not recompute (its history was changed)"},
      {"manifest deleted", [&] { fs::remove(m); }, "not a table: " + dir + " (the folder has no _manifest.json)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.apply();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {dir, "scan"}, {dir, "scan", "c0:1:2"}, {dir, "stats"}}) {
      const ProgramResult r = test::run_program(TABLE, args);
      EXPECT_EQ(r.status, 2) << args.back();
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: " + c.sentence + "\n");
    }
    save_manifest(dir, sound);
  }
  // A segment file whose bytes changed but still read.
  write_file(seg, read_file(d.path("t/seg_000000.qv5")));
  Json j = sound;
  j["segments"][1]["bytes"] = j["segments"][0]["bytes"];
  j["segments"][1]["rows"] = j["segments"][0]["rows"];
  save_manifest(dir, j);
  // Every command, append and stats too, opens the table through the one
  // check that hashes the segments.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {dir, "scan"}, {dir, "stats"}, {dir, "append", d.write("c.csv", batch(20, 2))}}) {
    const ProgramResult r = test::run_program(TABLE, args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.err, "error: " + seg +
                         " does not match the sha256 the table's manifest and history record (it was changed or "
                         "replaced)\n");
  }

  // A FIFO at a segment's name is no segment, and is never waited on.
  fs::remove(seg);
  ASSERT_EQ(::mkfifo(seg.c_str(), 0600), 0);
  for (const char* word : {"scan", "stats"}) {
    const ProgramResult f = test::run_program(TABLE, {dir, word});
    EXPECT_EQ(f.status, 2) << word;
    EXPECT_EQ(f.err, "error: " + seg + " is not a regular file (the table's manifest lists it as a segment)\n");
  }
}

// A table just made holds no rows and is a table: it scans as 0 rows, on
// every road, and attests.
TEST(TableDamage, NewTableIsATableWithNoRows) {
  TempDir d;
  const std::string dir = d.path("new");
  AppendableTable made(dir);
  ProgramResult r = test::run_program(TABLE, {dir, "stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{'segments': 0, 'rows': 0, 'bytes': 0}\n");
  r = test::run_program(TABLE, {dir, "scan"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 8), "0 rows; ");
  r = test::run_program(ATTEST, {dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // So does one that qv5_live made from no input.
  const std::string live = d.path("live");
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  r = test::start_program(LIVE, {live}, "", {}, in).wait();
  ::close(in);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::run_program(TABLE, {live, "scan"}).out.substr(0, 8), "0 rows; ");
  // A folder made by hand becomes a table with its first append.
  fs::create_directory(d.path("hand"));
  EXPECT_EQ(test::run_program(TABLE, {d.path("hand"), "scan"}).status, 2);
  r = test::run_program(TABLE, {d.path("hand"), "append", d.write("a.csv", batch(0, 3))});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::run_program(TABLE, {d.path("hand"), "scan"}).out.substr(0, 8), "3 rows; ");
}

}  // namespace
}  // namespace qv5
