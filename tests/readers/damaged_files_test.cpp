// The damaged-file table: small queryable containers whose blocks are zstd
// frames (table segments and live batches of a few dozen rows, where zstd
// wins over xz), each read with one bit flipped inside a block through every
// reader path. Every frame carries its content checksum, so a flip is never
// answered with other cells: the programs end with status 2 and one
// "error: ..." line and print no rows, the object store answers its error
// form (a 500 for /sql, a body cut short for a GET). A path that never
// decodes the damaged block (qv5reader prints the schema) may answer, but
// only what it answers for the sound file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/npy.hpp"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "codecs/queryable_columnar/queryable_columnar.hpp"
#include "engine/qv5.hpp"
#include "readers/qv5reader.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using qv5::testing::HttpServer;

const std::string BIN = QV5_BIN_DIR;

// HDFS-like log records as a CSV: 50 rows, the size of a table segment.
std::string hdfs_csv(int rows = 50) {
  std::string s = "Date,Time,Pid,Level,Component,Content\n";
  for (int i = 0; i < rows; ++i)
    s += "0811" + std::to_string(10 + i / 30) + "," + std::to_string(203615 + i * 7) + "," +
         std::to_string(140 + i % 9) + "," + (i % 5 ? "INFO" : "WARN") +
         ",dfs.DataNode$PacketResponder,Received block blk_" + std::to_string(-1608999687919862906 + i * 7919LL) +
         " of size " + std::to_string(67108864 - i * 113) + " from /10.250." + std::to_string(i % 20) + "." +
         std::to_string(i % 250) + "\n";
  return s;
}

// Login events as NDJSON: 60 records.
std::string event_ndjson() {
  static const char* const kEvents[] = {"login", "logout", "view"};
  std::string s;
  for (int i = 0; i < 60; ++i) {
    const std::string mm = (i < 10 ? "0" : "") + std::to_string(i);
    s += "{\"ts\": \"2024-05-01T10:" + mm + ":00Z\", \"uid\": " + std::to_string(1000 + i * 37) +
         ", \"event\": \"" + kEvents[i % 3] + "\", \"path\": \"/api/v1/items/" + std::to_string(i * 13) + "\"}\n";
  }
  return s;
}

// [start, end) of every zstd block frame in `file`: a block is its codec
// byte (1) and one frame, and blocks lie back to back, the last one ending
// where the stream set does.
std::vector<std::pair<size_t, size_t>> zstd_frames(const Bytes& file) {
  static const std::string kBlock("\x01\x28\xB5\x2F\xFD", 5);
  std::vector<size_t> starts;
  for (size_t at = file.find(kBlock); at != Bytes::npos; at = file.find(kBlock, at + 1)) starts.push_back(at + 1);
  std::vector<std::pair<size_t, size_t>> frames;
  const size_t set_end = file.size() - INTEG_LEN;
  for (size_t i = 0; i < starts.size(); ++i)
    frames.emplace_back(starts[i], i + 1 < starts.size() ? starts[i + 1] - 1 : set_end);
  return frames;
}

// One-bit flips spread over every frame, past its magic and header
// descriptor: through the block headers, the compressed data and the
// checksum itself.
std::vector<size_t> flips_of(const Bytes& file) {
  std::vector<size_t> out;
  for (const auto& [start, end] : zstd_frames(file)) {
    const size_t first = start + 5, span = end - first;
    for (size_t k = 0; k < 6; ++k) out.push_back(first + k * (span - 1) / 5);
  }
  return out;
}

Bytes flipped(const Bytes& good, size_t at, int bit) {
  Bytes bad = good;
  bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
  return bad;
}
Bytes flipped(const Bytes& good, size_t at) { return flipped(good, at, static_cast<int>(at % 8)); }

// The offset of every byte of every stream name in the stream set of a
// container (magic, codec byte, then the streams).
std::vector<size_t> name_bytes(const Bytes& file) {
  std::vector<size_t> out;
  auto count = decode_varint(file, 5);
  size_t pos = count.pos;
  for (u128 i = 0; i < count.value; ++i) {
    const auto nl = decode_varint(file, pos);
    for (size_t k = 0; k < static_cast<size_t>(nl.value); ++k) out.push_back(nl.pos + k);
    const auto clen = decode_varint(file, nl.pos + static_cast<size_t>(nl.value) + 1);
    pos = clen.pos + static_cast<size_t>(clen.value);
  }
  return out;
}

struct Answer {
  int status = 0;
  std::string out, err;
};

// One reader path over the file at `path` (also served at `url`).
struct Path {
  const char* name;
  std::function<Answer(const std::string& path, const std::string& url, const test::TempDir& dir)> run;
  bool reads_every_block = true;
};

Answer program(const std::string& exe, const std::vector<std::string>& args, const test::TempDir& dir) {
  const test::ProgramResult r = test::run_program(BIN + "/" + exe, args, dir.dir());
  return {r.status, r.out, r.err};
}

const std::vector<Path>& paths() {
  static const std::vector<Path> kPaths = {
      {"qv5 sql", [](const std::string& p, const std::string&, const test::TempDir& d) {
         return program("qv5", {"sql", p, "SELECT *"}, d);
       }},
      {"qv5 query", [](const std::string& p, const std::string&, const test::TempDir& d) {
         return program("qv5", {"query", p, "--limit", "1000"}, d);
       }},
      {"qv5_sql", [](const std::string& p, const std::string&, const test::TempDir& d) {
         return program("qv5_sql", {p, "SELECT *"}, d);
       }},
      {"qv5remote", [](const std::string&, const std::string& url, const test::TempDir& d) {
         return program("qv5remote", {url}, d);
       }},
      {"qv5_arrow", [](const std::string& p, const std::string&, const test::TempDir& d) {
         const std::string out = d.path("out.arrow");
         std::remove(out.c_str());
         Answer a = program("qv5_arrow", {p, "--to", "ipc", "--out", out}, d);
         // The answer is the file it writes; a refusal writes none.
         if (path_exists(out)) a.out += sha256_hex(read_file(out));
         return a;
       }},
      {"qv5_duckdb", [](const std::string& p, const std::string&, const test::TempDir& d) {
         return program("qv5_duckdb", {p, "SELECT * FROM t"}, d);
       }},
      {"qv5reader", [](const std::string& p, const std::string&, const test::TempDir& d) {
         return program("qv5reader", {p}, d);
       }, false},
  };
  return kPaths;
}

// A refusal as every program words it; `what` names the run.
void expect_refused(const Answer& a, const std::string& what) {
  EXPECT_EQ(a.status, 2) << what << "\n" << a.err;
  EXPECT_EQ(a.err.rfind("error: ", 0), 0u) << what << "\n" << a.err;
  EXPECT_EQ(std::count(a.err.begin(), a.err.end(), '\n'), 1) << what << "\n" << a.err;
  EXPECT_EQ(a.out, "") << what;
}

class DamagedFiles : public ::testing::Test {
 protected:
  // Checks every path on `good` and on each flip of it.
  void check_shape(const std::string& shape, const Bytes& good) {
    ASSERT_FALSE(zstd_frames(good).empty()) << shape << ": no zstd blocks";
    Bytes served;
    HttpServer server([&](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, served); });
    const std::string url = server.url("/f.qv5");
    served = good;
    const std::string sound = dir_.write("sound.qv5", good);
    std::vector<Answer> want;
    for (const Path& p : paths()) {
      want.push_back(p.run(sound, url, dir_));
      ASSERT_EQ(want.back().status, 0) << shape << " " << p.name << ": " << want.back().err;
    }
    size_t refused = 0;
    for (size_t at : flips_of(good)) {
      served = flipped(good, at);
      const std::string bad = dir_.write("bad.qv5", served);
      for (size_t i = 0; i < paths().size(); ++i) {
        const Path& p = paths()[i];
        const std::string what = shape + ", " + p.name + ", bit flipped at byte " + std::to_string(at);
        const Answer a = p.run(bad, url, dir_);
        // A flip the decoder never reads (a reserved bit it ignores) may be
        // answered, with the sound file's answer; a path that never decodes
        // the block always answers so.
        if (a.status == 0 && (a.out == want[i].out || !p.reads_every_block)) {
          EXPECT_EQ(a.out, want[i].out) << what;
          continue;
        }
        expect_refused(a, what);
        ++refused;
      }
    }
    EXPECT_GT(refused, 0u) << shape;
  }

  // Every path on each one-bit change of a stream name: a stream set that
  // lacks a stream its codec needs, or names one it does not know, is
  // refused, never answered as a file without that stream.
  void check_stream_names(const std::string& shape, const Bytes& good) {
    Bytes served;
    HttpServer server([&](const qv5::testing::HttpRequest& r) { return qv5::testing::serve_bytes(r, served); });
    const std::string url = server.url("/f.qv5");
    const std::vector<size_t> names = name_bytes(good);
    ASSERT_GE(names.size(), 30u) << shape;
    for (size_t at : names) {
      served = flipped(good, at);
      const std::string bad = dir_.write("bad.qv5", served);
      for (const Path& p : paths())
        expect_refused(p.run(bad, url, dir_), shape + ", " + p.name + ", stream name bit flipped at byte " +
                                                  std::to_string(at));
    }
  }

  test::TempDir dir_{"qv5-damaged-"};
};

// A qv5_table segment: the paths above on the segment file, and the
// table's own scan over its directory.
TEST_F(DamagedFiles, TableSegmentOfFiftyRows) {
  const std::string table = dir_.path("table");
  const Answer appended = program("qv5_table", {table, "append", dir_.write("h.csv", hdfs_csv())}, dir_);
  ASSERT_EQ(appended.status, 0) << appended.err;
  const std::string segment = table + "/seg_000000.qv5";
  const Bytes good = read_file(segment);
  check_shape("table segment", good);
  check_stream_names("table segment", good);

  const Answer sound = program("qv5_table", {table, "scan", "Pid:140:148"}, dir_);
  ASSERT_EQ(sound.status, 0) << sound.err;
  for (size_t at : flips_of(good)) {
    write_file(segment, flipped(good, at));
    const Answer a = program("qv5_table", {table, "scan", "Pid:140:148"}, dir_);
    if (a.status == 0 && a.out == sound.out) continue;  // a bit the decoder never reads
    expect_refused(a, "qv5_table scan, bit flipped at byte " + std::to_string(at));
  }
}

// qv5reader names the columns from the header row, the first cell of each
// block of row group 0: a change among a block's first bytes (where an xz
// block decodes a garbled name long before its check) gives a refusal or
// the sound file's names, never other ones.
TEST_F(DamagedFiles, HeaderNamesComeFromCheckedBlocks) {
  const std::string path = dir_.path("h.qv5");
  CompressOptions o;
  o.quiet = true;
  compress("qcolumnar", dir_.write("h.csv", hdfs_csv(400)), path, o);
  const Bytes good = read_file(path);
  const Answer names = program("qv5reader", {path}, dir_);
  ASSERT_EQ(names.status, 0) << names.err;
  ASSERT_NE(names.out.find("'names': ['Date', 'Time', 'Pid', 'Level', 'Component', 'Content']"), std::string::npos)
      << names.out;
  const auto blocks_payload = test::stream_payload(good, "blocks");
  ASSERT_TRUE(blocks_payload);
  const size_t blocks = blocks_payload->first;
  const QV5Reader reader(path);
  ASSERT_EQ(reader.meta().nrg, 1u);
  size_t xz = 0;
  for (size_t c = 0; c < reader.meta().ncols; ++c) {
    const BlockRecord& e = reader.entries().at(c);
    xz += good[blocks + e.off] == char(B_BLK_XZ);
    for (size_t at = blocks + e.off; at < blocks + e.off + std::min<uint64_t>(e.clen, 64); ++at) {
      const Answer a = program("qv5reader", {dir_.write("bad.qv5", flipped(good, at))}, dir_);
      const std::string what = "qv5reader, bit flipped at byte " + std::to_string(at);
      if (a.status == 0) {
        EXPECT_EQ(a.out, names.out) << what;
        continue;
      }
      expect_refused(a, what);
    }
  }
  EXPECT_GT(xz, 0u) << "no xz block";
}

TEST_F(DamagedFiles, QueryableNdjsonOfSixtyRecords) {
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  const std::string path = dir_.path("e.qv5");
  compress("qjson", dir_.write("e.ndjson", event_ndjson()), path, o);
  check_shape("qjson", read_file(path));
  check_stream_names("qjson", read_file(path));
}

// A video container of int64 extremes, whose samples share their low 32
// bits: one bit flipped anywhere is refused by verify and decompress, which
// writes nothing.
TEST_F(DamagedFiles, VideoOfInt64Extremes) {
  const int64_t extremes[] = {INT64_MIN, INT64_MAX, 0, -1};
  Bytes data;
  for (size_t i = 0; i < 128; ++i) {
    const uint64_t v = static_cast<uint64_t>(extremes[(i * 3 + i / 5) % 4]);
    for (int b = 0; b < 8; ++b) data.push_back(static_cast<char>(v >> (8 * b)));
  }
  dir_.write("x.npy", make_npy("<i8", {2, 8, 8}, data));
  const Answer c = program("qv5", {"video", "compress", "x.npy", "x.qv5v"}, dir_);
  ASSERT_EQ(c.status, 0) << c.err;
  const Bytes good = read_file(dir_.path("x.qv5v"));
  const Answer sound = program("qv5", {"video", "decompress", "x.qv5v", "o.npy"}, dir_);
  ASSERT_EQ(sound.status, 0) << sound.err;
  ASSERT_EQ(read_file(dir_.path("o.npy")), make_npy("<i8", {2, 8, 8}, data));
  std::remove(dir_.path("o.npy").c_str());
  for (size_t at = 0; at < good.size(); ++at)
    for (int bit = 0; bit < 8; ++bit) {
      // Every bit of the back-end ids, sample type and modes; one bit a
      // byte elsewhere (every bit of every byte is the container test's).
      if ((at < 17 || at >= 24) && bit != static_cast<int>(at % 8)) continue;
      dir_.write("bad.qv5v", flipped(good, at, bit));
      const std::string what = "video, bit " + std::to_string(bit) + " flipped at byte " + std::to_string(at);
      expect_refused(program("qv5", {"video", "verify", "bad.qv5v"}, dir_), what + ", verify");
      expect_refused(program("qv5", {"video", "decompress", "bad.qv5v", "o.npy"}, dir_), what + ", decompress");
      EXPECT_FALSE(path_exists(dir_.path("o.npy"))) << what;
    }
}

// The object store's copy of an uploaded CSV, damaged under its root: /sql
// answers its error (500, no details) and a GET is refused with a server
// error before any body, so no client takes changed cells for the object.
TEST_F(DamagedFiles, TheStoresCopyOfAnUpload) {
  const std::string root = dir_.path("store");
  test::ServiceProgram cloud(BIN + "/qv5_cloud", {"serve", root, "--port", "0"},
                             {"QV5_CLOUD_TOKEN", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY", "QV5_CLOUD_MAX_ROWS"});
  const std::string banner = cloud.line();
  const size_t at_port = banner.find(" at http://127.0.0.1:");
  ASSERT_NE(at_port, std::string::npos) << banner;
  const std::string base = "http://127.0.0.1:" + std::to_string(std::atoi(banner.c_str() + at_port + 21));
  const std::string csv = hdfs_csv();
  // The reply's body, then its status on a line of its own.
  const auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", "-o", "-", "-w", "\n%{http_code}"});
    return test::run_program("/usr/bin/curl", args);
  };
  ASSERT_EQ(curl({"-T", dir_.write("h.csv", csv), base + "/qv5/h.csv"}).status, 0);
  const std::string body = dir_.write("sql.json", "{\"sql\": \"SELECT * FROM h.csv WHERE Pid >= 140\"}");
  const auto sql = [&] { return curl({"-X", "POST", "--data-binary", "@" + body, base + "/sql"}); };
  const test::ProgramResult sound = sql();
  ASSERT_EQ(sound.out.substr(sound.out.rfind('\n') + 1), "200") << sound.out;
  ASSERT_EQ(curl({base + "/qv5/h.csv"}).out, csv + "\n200");

  const std::string stored = root + "/h.csv.qv5";
  const Bytes good = read_file(stored);
  for (size_t at : flips_of(good)) {
    SCOPED_TRACE("the store's copy, bit flipped at byte " + std::to_string(at));
    write_file(stored, flipped(good, at));
    EXPECT_EQ(sql().out, "{\"error\": \"internal error\"}\n500");
    const test::ProgramResult get = curl({base + "/qv5/h.csv"});
    // Refused before any status: a server error, never a 200 that ends short.
    EXPECT_EQ(get.out.substr(get.out.rfind('\n') + 1, 1), "5") << get.out;
  }
  ASSERT_FALSE(flips_of(good).empty());
}

}  // namespace
}  // namespace qv5
