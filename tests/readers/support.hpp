// Fixtures for the reader tests: a generated table compressed as a queryable
// container and hand-made stream sets. Scratch directories and the program
// runner come from tests/support.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test {

// Where the payload of stream `name` lies in a container file (its stream
// set at 5): its offset and length; nullopt when no stream has that name.
inline std::optional<std::pair<size_t, size_t>> stream_payload(const Bytes& file, const std::string& name) {
  auto count = decode_varint(file, 5);
  size_t pos = count.pos;
  for (u128 i = 0; i < count.value; ++i) {
    const auto nl = decode_varint(file, pos);
    const std::string here = file.substr(nl.pos, static_cast<size_t>(nl.value));
    const auto clen = decode_varint(file, nl.pos + static_cast<size_t>(nl.value) + 1);
    if (here == name) return std::pair{clen.pos, static_cast<size_t>(clen.value)};
    pos = clen.pos + static_cast<size_t>(clen.value);
  }
  return std::nullopt;
}

// id,name,ts then `rows` rows: id = i, name = "n<i%7>", ts = 1000 + 10 * i.
inline std::string table_csv(int rows) {
  std::string s = "id,name,ts\n";
  for (int i = 0; i < rows; ++i)
    s += std::to_string(i) + ",n" + std::to_string(i % 7) + "," + std::to_string(1000 + 10 * i) + "\n";
  return s;
}

// Compresses `csv` as a queryable container kept queryable.
inline std::string make_container(const TempDir& dir, const std::string& name,
                                  const std::string& csv, int64_t row_group = 10,
                                  const std::string& delimiter = ",", bool bloom = false) {
  std::string src = dir.write(name + ".src", csv);
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = row_group;
  o.delimiter = delimiter;
  o.bloom = bloom;
  compress("qcolumnar", src, dir.path(name), o);
  return dir.path(name);
}

// A suite whose tests share one scratch directory holding "t.qv5", the
// 30-row table compressed as a queryable container, made once per suite.
class TableSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    table_ = make_container(*dir_, "t.qv5", table_csv(30));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline TempDir* dir_ = nullptr;
  static inline std::string table_;
};

// A container file made of MAGIC, `codec_id` and a stream set written field by
// field: each stream is (name, backend byte, payload) exactly as given.
struct RawStream {
  std::string name;
  int backend;
  Bytes payload;
};
inline Bytes raw_container(const std::vector<RawStream>& streams, int codec_id = 7,
                           BytesView tail = {}) {
  Bytes out(MAGIC);
  out.push_back(static_cast<char>(codec_id));
  put_varint(out, streams.size());
  for (const auto& s : streams) {
    put_varint(out, s.name.size());
    out += s.name;
    out.push_back(static_cast<char>(s.backend));
    put_varint(out, s.payload.size());
    out += s.payload;
  }
  out += tail;
  return out;
}

// Bytes shaped as an integrity trailer (a digest, then INTEG_MAGIC) for a
// container built by hand: readers check that one closes it, not the digest.
inline Bytes fake_trailer() { return Bytes(32, 't') + Bytes(INTEG_MAGIC); }

// What `qv5 compress DOMAIN` (with `extra` options) writes of `input`: a
// whole container of a kind no query reads, which decompress gives back.
inline Bytes compressed_by_qv5(const std::string& domain, const Bytes& input,
                               const std::vector<std::string>& extra = {}) {
  TempDir dir;
  const std::string in = dir.write("in", input), out = dir.path("out.qv5");
  std::vector<std::string> args = {"compress", domain, in, out};
  args.insert(args.end(), extra.begin(), extra.end());
  const ProgramResult r = run_program(std::string(QV5_BIN_DIR) + "/qv5", args);
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(out);
}
// What `qv5 bundle` writes of one small file: a whole bundle, which
// decompress gives back.
inline Bytes small_bundle() {
  TempDir dir;
  const std::string in = dir.write("a.txt", "some text\n"), out = dir.path("b.qv5");
  const ProgramResult r = run_program(std::string(QV5_BIN_DIR) + "/qv5", {"bundle", out, in});
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(out);
}
// Lines of NDJSON, which `qv5 compress json IN OUT --stream` writes as a
// framed json file.
inline Bytes some_ndjson() {
  Bytes out;
  for (int i = 0; i < 300; ++i) out += R"({"ts": )" + std::to_string(1700000000 + i) + R"(, "u": "u)" + std::to_string(i % 7) + "\"}\n";
  return out;
}
// A table the columnar codec takes.
inline Bytes some_csv() {
  Bytes out = "id,name,val\n";
  for (int i = 0; i < 300; ++i) out += std::to_string(i) + ",n" + std::to_string(i % 9) + "," + std::to_string(i * 7) + "\n";
  return out;
}

// The streams of a container as stored (blocks as is, the others raw), for
// rebuilding it in another order with raw_container.
inline std::vector<RawStream> stored_streams(const std::string& path) {
  Bytes blob = read_file(path);
  StreamMap m = unpack(blob, 5);
  std::vector<RawStream> out;
  for (const auto& [name, data] : m) out.push_back({name, B_STORED, data});
  return out;
}

// A queryable container with no row group: the meta stream says nlines 0,
// ",", `ncols` text columns, row group 10, nothing structured.
inline Bytes no_row_group_container(int ncols) {
  Bytes m;
  put_varint(m, 0);
  m.push_back(0);
  put_varint(m, 1);
  m += ",";
  put_varint(m, ncols);
  put_varint(m, 10);
  put_varint(m, 0);
  put_varint(m, 0);
  for (int i = 0; i < ncols; ++i) m.push_back(0);
  return raw_container({{"meta", B_STORED, m},
                        {"row_modes", B_STORED, ""},
                        {"verbatim", B_STORED, ""},
                        {"index", B_STORED, ""},
                        {"blocks", B_STORED, ""}});
}

}  // namespace qv5::test
