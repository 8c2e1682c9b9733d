// A file read whole is vouched for only as it stood: on every road that reads
// a file whole, another process changes the input while the program is held
// part way through its read (after it opened the file and read its first
// part), in each way files change under readers: rewritten in place, appended
// to, cut short after the read passed the cut, another file renamed over the
// name. The program writes nothing, ends with a failure status and says the
// input changed; the input stands as the other process left it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include "core/files.hpp"
#include "tests/services/delta/fixtures.hpp"
#include "tests/support/process.hpp"
#include "tests/support/read_gate.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

const std::string kBin = QV5_BIN_DIR;

// Where the gate holds the read: past the first piece every reader takes,
// and past half the input, so that a cut to half lands after the read passed
// it. Every input is larger.
constexpr uint64_t kAt = 256 * 1024;

// Text inputs of about 400 KB; the other version keeps every length and
// shape and moves every digit by one.
Bytes grow(const std::function<std::string(int)>& line, const std::string& head = "", const std::string& tail = "") {
  Bytes s = head;
  for (int i = 0; s.size() < 400 * 1024; ++i) s += line(i);
  return s + tail;
}

Bytes other_digits(BytesView was) {
  Bytes s(was);
  for (char& c : s)
    if (c >= '0' && c <= '9') c = static_cast<char>('0' + (c - '0' + 1) % 10);
  return s;
}

std::string n(int i) { return std::to_string(i); }

Bytes app_log() {
  return grow([](int i) {
    return "Dec 14 10:" + n(10 + i % 50) + ":" + n(10 + i / 50 % 50) + " web01 app[" + n(300 + i % 9) +
           "]: served /item/" + n(i * 7919 % 100003) + " in " + n(i * 31 % 997) + " ms\n";
  });
}

Bytes sshd_log() {
  return grow([](int i) {
    return "Dec 14 10:" + n(10 + i % 50) + ":" + n(10 + i / 50 % 50) + " host sshd[" + n(1000 + i % 97) +
           "]: Accepted password for user" + n(i % 13) + " from 10.0." + n(i % 200) + "." + n(i % 250) +
           " port " + n(40000 + i % 999) + " ssh2\n";
  });
}

Bytes quoted_csv() {
  return grow([](int i) { return n(i) + ",\"item " + n(i % 97) + ", size " + n(i % 7) + "\"," + n(i * 13 % 1000) + "." + n(i % 100) + "\n"; },
              "id,name,price\n");
}

Bytes events_ndjson() {
  return grow([](int i) {
    return "{\"ts\": " + n(1700000000 + i) + ", \"user\": \"u" + n(i % 101) + "\", \"event\": \"click\", \"ms\": " +
           n(i * 17 % 500) + "}\n";
  });
}

Bytes osm_xml() {
  return grow(
      [](int i) {
        return " <node id=\"" + n(1000 + i) + "\" lat=\"51." + n(100000 + i * 37 % 899999) + "\" lon=\"-0." +
               n(100000 + i * 53 % 899999) + "\" version=\"" + n(1 + i % 5) + "\"/>\n";
      },
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\" generator=\"test\">\n", "</osm>\n");
}

Bytes vcf() {
  return grow(
      [](int i) {
        std::string row = "1\t" + n(10000 + i * 11) + "\trs" + n(i) + "\tA\tG\t50\tPASS\t.\tGT";
        for (int s = 0; s < 8; ++s) row += (i + s) % 3 == 0 ? "\t0/1" : "\t0/0";
        return row + "\n";
      },
      "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS0\tS1\tS2\tS3\tS4\tS5\tS6\tS7\n");
}

Bytes numbers_csv() {
  return grow([](int i) { return n(i * 37 % 1000) + "\n"; });
}

// Frames of 64 x 48 (4:2:0) whose pixels move with the frame.
Bytes y4m() {
  Bytes s = "YUV4MPEG2 W64 H48 F25:1 C420jpeg\n";
  for (int f = 0; s.size() < 400 * 1024; ++f) {
    s += "FRAME\n";
    for (int p = 0; p < 64 * 48 + 2 * 32 * 24; ++p) s.push_back(static_cast<char>((p + f * 3) % 200 + 20));
  }
  return s;
}

Bytes other_pixels(BytesView was) {
  Bytes s(was);
  const size_t header = s.find('\n') + 1;
  for (size_t i = header; i < s.size(); ++i)
    if (s.compare(i, 6, "FRAME\n") == 0)
      i += 5;
    else
      s[i] = static_cast<char>(s[i] + 1);
  return s;
}

Bytes parquet() {
  const test::TempDir d;
  auto out = arrow::io::FileOutputStream::Open(d.path("p.parquet")).ValueOrDie();
  EXPECT_TRUE(parquet::arrow::WriteTable(*test::numbers(0, 30000), arrow::default_memory_pool(), out).ok());
  EXPECT_TRUE(out->Close().ok());
  return read_file(d.path("p.parquet"));
}

// Other bytes of the same length, where the values lie.
Bytes other_middle(BytesView was) {
  Bytes s(was);
  for (size_t i = s.size() / 4; i < s.size() / 2; ++i) s[i] = static_cast<char>(~s[i]);
  return s;
}

// A queryable container of about 600 KB (a table of values that compress
// little), such as a page is built from.
Bytes table_container() {
  const test::TempDir d;
  Bytes csv = "id,key,price\n";
  uint64_t x = 88172645463325252u;
  for (int i = 0; csv.size() < 1200 * 1024; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    csv += n(i) + "," + std::to_string(x % 1000000000000u) + "," + n(static_cast<int>(x % 99991)) + "\n";
  }
  write_file(d.path("t.csv"), csv);
  const test::ProgramResult r =
      test::run_program(kBin + "/qv5", {"compress", "qcolumnar", "t.csv", "t.qv5", "--keep-queryable"}, d.dir());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return read_file(d.path("t.qv5"));
}

// Other bytes of the same length past where the gate holds the read, which
// the read then meets.
Bytes other_tail(BytesView was) {
  Bytes s(was);
  for (size_t i = s.size() * 3 / 4; i < s.size(); ++i) s[i] = static_cast<char>(~s[i]);
  return s;
}

// A program that reads `input` (a file the test makes, under the run's
// folder) whole, its arguments and what it must not leave behind.
struct Road {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string input;
  std::function<Bytes()> make;
  std::function<Bytes(BytesView)> other;
  std::vector<std::string> outputs;
  std::function<void(const test::TempDir&)> prepare = nullptr;
};

std::vector<Road> roads() {
  const std::string qv5 = kBin + "/qv5";
  std::vector<Road> out;
  const struct {
    const char* codec;
    const char* input;
    Bytes (*make)();
  } codecs[] = {
      {"auto", "in.log", app_log},     {"log", "in.log", app_log},          {"ssh", "in.log", sshd_log},
      {"columnar", "in.csv", quoted_csv}, {"qcolumnar", "in.csv", quoted_csv}, {"json", "in.ndjson", events_ndjson},
      {"qjson", "in.ndjson", events_ndjson}, {"osm", "in.osm", osm_xml},   {"vcf", "in.vcf", vcf},
  };
  for (const auto& c : codecs)
    out.push_back({std::string("qv5 compress ") + c.codec, qv5, {"compress", c.codec, c.input, "out.qv5"}, c.input,
                   c.make, other_digits, {"out.qv5"}});
  out.push_back({"qv5 compress log --stream", qv5, {"compress", "log", "--stream", "in.log", "out.qv5"}, "in.log",
                 app_log, other_digits, {"out.qv5"}});
  out.push_back({"qv5 compress qcolumnar --stream", qv5, {"compress", "qcolumnar", "--stream", "in.csv", "out.qv5"},
                 "in.csv", quoted_csv, other_digits, {"out.qv5"}});
  const auto folder = [](const std::string& name) {
    return [name](const test::TempDir& d) { std::filesystem::create_directories(d.path(name)); };
  };
  out.push_back({"qv5_watch --once", kBin + "/qv5_watch", {"w", "--once", "--older-than", "0"}, "w/in.log", app_log,
                 other_digits, {"w/in.log.qv5"}, folder("w")});
  out.push_back({"qv5_migrate", kBin + "/qv5_migrate", {"src", "dst"}, "src/in.log", app_log, other_digits,
                 {"dst/in.log.qv5"}, folder("src")});
  out.push_back({"qv5_bundle create", kBin + "/qv5_bundle", {"create", "out.qv5b", "in.log"}, "in.log", app_log,
                 other_digits, {"out.qv5b"}});
  out.push_back({"qv5 page", qv5, {"page", "in.csv", "out.html"}, "in.csv", quoted_csv, other_digits, {"out.html"}});
  out.push_back({"qv5 page from a container", qv5, {"page", "in.qv5", "out.html"}, "in.qv5", table_container,
                 other_tail, {"out.html"}});
  out.push_back({"qv5_table append", kBin + "/qv5_table", {"tb", "append", "in.csv"}, "in.csv", quoted_csv,
                 other_digits, {"tb/seg_000000.qv5"}, folder("tb")});
  out.push_back({"qv5 media build", qv5, {"media", "build", "in.y4m", "out.bin"}, "in.y4m", y4m, other_pixels,
                 {"out.bin"}});
  out.push_back({"qv5 video compress", qv5, {"video", "compress", "in.y4m", "out.qv5v"}, "in.y4m", y4m, other_pixels,
                 {"out.qv5v"}});
  out.push_back({"qv5 optimize compress", qv5, {"optimize", "compress", "in.csv", "out.qv5o"}, "in.csv", numbers_csv,
                 other_digits, {"out.qv5o"}});
  out.push_back({"lakehouse_adapter to", kBin + "/lakehouse_adapter", {"to", "in.parquet", "out.qv5"}, "in.parquet",
                 parquet, other_middle, {"out.qv5", "out.qv5.schema.json"}});
  out.push_back({"parquet_cold_gateway tier", kBin + "/parquet_cold_gateway", {"tier", "g"}, "g/in.parquet", parquet,
                 other_middle, {"g/in.parquet.qv5", "g/in.parquet.qv5.schema.json"}, folder("g")});
  out.push_back({"delta_qv5 tier", kBin + "/delta_qv5", {"tier", "t"}, "t/in.parquet", parquet, other_middle,
                 {"t/in.parquet.qv5", "t/in.parquet.qv5.schema.json"}, [](const test::TempDir& d) {
                   std::filesystem::create_directories(d.path("t/_delta_log"));
                   write_file(d.path("t/_delta_log/00000000000000000000.json"), test::add("in.parquet"));
                 }});
  return out;
}

TEST(InputChangeRoads, AFileChangedWhileItIsReadIsNeverVouchedFor) {
  std::vector<Road> all = roads();
  for (const Road& road : all) {
    const Bytes was = road.make();
    const Bytes other = road.other(was);
    ASSERT_EQ(other.size(), was.size()) << road.name;
    ASSERT_GT(was.size(), kAt) << road.name;
    for (const test::Change change : test::all_changes()) {
      SCOPED_TRACE(road.name + ", " + test::change_name(change));
      const test::TempDir d("qv5-changed-");
      if (road.prepare) road.prepare(d);
      const std::string in = d.path(road.input);
      write_file(in, was);
      // Old enough for the watcher, which tiers only files that settled.
      const struct timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, in.c_str(), old, 0), 0);
      std::filesystem::create_directories(d.path("gate"));
      test::ReadGate gate(d.path("gate"), in, kAt);
      ASSERT_TRUE(gate.ready());
      test::RunningProgram p = test::start_program(road.program, road.args, d.dir(), gate.env());
      if (!gate.wait_held(p.pid())) {
        const test::ProgramResult r = p.wait();
        FAIL() << "the run never read past byte " << kAt << ":\n" << r.out << r.err;
      }
      ASSERT_TRUE(test::change_file(in, change, was, other));
      const Bytes after = read_file(in);
      gate.release();
      const test::ProgramResult r = p.wait();
      const std::string said = r.out + r.err;
      EXPECT_NE(r.status, 0) << said;
      EXPECT_NE(said.find("changed while it was"), std::string::npos) << said;
      EXPECT_EQ(said.find("LOSSLESS (byte-for-byte): True"), std::string::npos) << said;
      for (const std::string& output : road.outputs) EXPECT_FALSE(path_exists(d.path(output))) << output;
      // The input is as the other process left it.
      ASSERT_TRUE(path_exists(in));
      EXPECT_EQ(read_file(in), after);
    }
  }
}

// A FIFO where a file is read whole: refused unopened, as every road
// refuses it, never waited on for a writer that does not come.
TEST(InputChangeRoads, AFifoIsRefusedWhereAFileIsRead) {
  const std::string qv5 = kBin + "/qv5";
  const std::vector<std::vector<std::string>> runs = {
      {"media", "build", "in.y4m", "out.bin"},
      {"video", "compress", "in.y4m", "out.qv5v"},
      {"optimize", "compress", "in.y4m", "out.qv5o"},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0]);
    const test::TempDir d("qv5-fifo-");
    ASSERT_EQ(::mkfifo(d.path("in.y4m").c_str(), 0600), 0);
    // Bounded: a run that waits for a writer is killed and fails the row.
    std::vector<std::string> bounded = {"-s", "KILL", "60", qv5};
    bounded.insert(bounded.end(), args.begin(), args.end());
    const test::ProgramResult r = test::run_program("/usr/bin/timeout", bounded, d.dir());
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("in.y4m: not a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(d.entries(), std::vector<std::string>{"in.y4m"});
  }
}

}  // namespace
}  // namespace qv5
