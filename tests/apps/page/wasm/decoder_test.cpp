// The page's block decoder, built natively: the cells, types, row counts and
// zone maps it reads from zstd-profile containers equal QV5Reader's; the
// containers it cannot read open as 0; damaged containers only ever give 0
// or negative codes (run under asan, an out-of-bounds read fails the run);
// and the sealed open the page uses refuses any bytes but the sealed ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "apps/page/wasm/qv5_block.h"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "readers/qv5reader.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using test::TempDir;

// A header (whose cells the column types exempt), integer, decimal and text
// columns, latin-1 bytes, empty text cells, quotes, verbatim lines (a short
// line and an empty one) and 10 structured rows: groups of 4, 4 and 2.
const Bytes kTable =
    "id,price,name\n"
    "1,2.5,alpha\n"
    "-7,0.25,caf\xE9\n"
    "one field only\n"
    "0,-3,\n"
    "42,1e3,\"a \"\"quoted\"\" cell\"\n"
    "\n"
    "-0,7.75,\n"
    "9000000000,-0.5,last of group 2\n"
    "5,1.0,\xFF\xFE raw\n"
    "6,2.0,six\n"
    "-12,3.5,seven\n";

// An integer column whose second group (of 3 rows) holds a value outside
// int64.
const Bytes kBig =
    "n,t\n1,a\n-9223372036854775808,b\n9223372036854775807,c\n9223372036854775808,d\n";

std::string compress_table(const TempDir& dir, const std::string& name, BytesView csv, int64_t rg,
                           int backend = B_ZSTD) {
  std::string in = dir.write(name + ".csv", csv), out = dir.path(name + ".qv5");
  CompressOptions o;
  o.backend = backend;
  o.block_backend = "zstd";
  o.row_group = rg;
  o.keep_queryable = true;
  o.quiet = true;
  compress("qcolumnar", in, out, o);
  return out;
}

// Stores `bytes` under `path` in the decoder's file map and opens it.
int open_bytes(BytesView bytes, const char* path = "/in.qv5") {
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
  std::memcpy(p, bytes.data(), bytes.size());
  EXPECT_EQ(qv5fs_put(path, p, static_cast<uint32_t>(bytes.size())), 0);
  return qv5q_open(path);
}

// A container of these streams, every one stored as is, so that a change to
// a byte reaches the decoder's parsers directly.
Bytes stored_container(const StreamMap& streams) {
  Bytes out(MAGIC);
  out.push_back(7);
  out += pack(streams, 9, B_STORED).blob;
  return out;
}

// One text column of one group the way the page asks for it: the size
// first, then the bytes. nullopt when a call fails.
std::optional<std::vector<Bytes>> decode_text(int h, int g, int c) {
  int n = qv5q_rows_in_group(h, g);
  if (n <= 0) return std::vector<Bytes>{};
  std::vector<uint32_t> offs(static_cast<size_t>(n) + 1);
  uint32_t need = 0;
  int r = qv5q_decode_text(h, g, c, offs.data(), n + 1, nullptr, 0, &need);
  std::vector<uint8_t> buf;
  if (r == QV5Q_EROOM) {
    if (need > (1u << 26)) return std::nullopt;
    buf.resize(need ? need : 1);
    r = qv5q_decode_text(h, g, c, offs.data(), n + 1, buf.data(), static_cast<int>(need), &need);
  }
  if (r < 0) return std::nullopt;
  EXPECT_LE(r, n);
  std::vector<Bytes> cells;
  for (int i = 0; i < r; ++i) {
    EXPECT_LE(offs[i], offs[i + 1]);
    EXPECT_LE(offs[i + 1], buf.size());
    cells.emplace_back(reinterpret_cast<const char*>(buf.data()) + offs[i], offs[i + 1] - offs[i]);
  }
  return cells;
}

std::vector<Row> decode_rows(int h) {
  std::vector<Row> rows;
  const int ncols = qv5q_ncols(h);
  for (int g = 0; g < qv5q_nrowgroups(h); ++g) {
    std::vector<std::vector<Bytes>> cols;
    for (int c = 0; c < ncols; ++c) {
      auto cells = decode_text(h, g, c);
      EXPECT_TRUE(cells) << "group " << g << " column " << c;
      cols.push_back(cells.value_or(std::vector<Bytes>{}));
    }
    for (int r = 0; r < qv5q_rows_in_group(h, g); ++r) {
      Row row;
      for (int c = 0; c < ncols; ++c) row.push_back(cols[c].at(r));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The integer the page should see for a cell of an integer column.
int64_t int_of(BytesView cell) {
  if (!detail::is_canonical_int(cell)) return INT64_MIN;
  return std::stoll(std::string(cell));
}

TEST(PageDecoder, ReadsWhatQV5ReaderReads) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes csv;
    int64_t rg;
  };
  const Case cases[] = {
      {"table", kTable, 4},
      {"one_group", kTable, 1000},
      {"verbatim_only", "a\n", 4},  // one column, one row
      {"zero_rows", "", 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = compress_table(dir, k.name, k.csv, k.rg);
    if (k.csv == kTable) {
      const int h = open_bytes(read_file(path));
      EXPECT_EQ(qv5q_verbatim_lines(h), 2.0);  // the short line and the empty one
      EXPECT_EQ(qv5q_total_lines(h), 12.0);
      EXPECT_EQ(qv5q_close(h), 0);
    }
    QV5Reader reader(path);
    const QcolMeta& m = reader.meta();
    int h = open_bytes(read_file(path));
    ASSERT_GT(h, 0);
    EXPECT_EQ(qv5q_ncols(h), static_cast<int>(m.ncols));
    EXPECT_EQ(qv5q_nrowgroups(h), static_cast<int>(m.nrg));
    EXPECT_EQ(qv5q_total_rows(h), static_cast<double>(m.n_struct));
    // The page tells how many lines no search reaches, from the same counts.
    EXPECT_EQ(qv5q_total_lines(h), static_cast<double>(m.nlines));
    EXPECT_EQ(qv5q_verbatim_lines(h), static_cast<double>(detail::verbatim_lines(m)));
    for (uint64_t c = 0; c < m.ncols; ++c) EXPECT_EQ(qv5q_coltype(h, static_cast<int>(c)), m.coltypes[c]);
    // The decoder gives every stored row; the reader leaves out a header,
    // which the page shows as the labels instead.
    const std::vector<Row> rows = decode_rows(h);
    const size_t skip = reader.column_names() && !rows.empty() ? 1 : 0;
    EXPECT_EQ(std::vector<Row>(rows.begin() + static_cast<std::ptrdiff_t>(skip), rows.end()), reader.scan().rows);

    // Integer columns: the values and the zone maps.
    size_t first = 0;
    for (uint64_t g = 0; g < m.nrg; ++g) {
      const int n = qv5q_rows_in_group(h, static_cast<int>(g));
      for (uint64_t c = 0; c < m.ncols; ++c) {
        std::vector<int64_t> vals(static_cast<size_t>(n));
        const int r = qv5q_decode_int(h, static_cast<int>(g), static_cast<int>(c), vals.data(), n);
        int64_t lo = 0, hi = 0;
        const int z = qv5q_zonemap_int(h, static_cast<int>(g), static_cast<int>(c), &lo, &hi);
        if (m.coltypes[c] != T_INT) {
          EXPECT_LT(r, 0);
          EXPECT_EQ(z, 0);
          continue;
        }
        ASSERT_EQ(r, n);
        for (int i = 0; i < n; ++i) EXPECT_EQ(vals[i], int_of(rows[first + i][c]));
        const BlockRecord& e = reader.entries()[g * m.ncols + c];
        ASSERT_EQ(z, 1);
        EXPECT_EQ(i128(lo), e.imin);
        EXPECT_EQ(i128(hi), e.imax);
      }
      first += static_cast<size_t>(n);
    }
    EXPECT_EQ(qv5q_close(h), 0);
  }
}

TEST(PageDecoder, IntegersOutsideInt64) {
  TempDir dir;
  std::string path = compress_table(dir, "big", kBig, 3);
  QV5Reader reader(path);
  ASSERT_EQ(reader.meta().coltypes[0], T_INT);
  int h = open_bytes(read_file(path));
  ASSERT_GT(h, 0);
  int64_t vals[3], lo = 0, hi = 0;
  // Group 0: the header cell (no integer), 1 and -2^63.
  ASSERT_EQ(qv5q_decode_int(h, 0, 0, vals, 3), 3);
  EXPECT_EQ(vals[0], INT64_MIN);
  EXPECT_EQ(vals[1], 1);
  EXPECT_EQ(vals[2], INT64_MIN);
  ASSERT_EQ(qv5q_zonemap_int(h, 0, 0, &lo, &hi), 1);
  EXPECT_EQ(lo, INT64_MIN);
  EXPECT_EQ(hi, 1);
  // Group 1: 2^63 - 1 and 2^63.
  EXPECT_EQ(qv5q_decode_int(h, 1, 0, vals, 3), QV5Q_ERANGE);
  // A zone map the int64 range cannot hold counts as none.
  EXPECT_EQ(qv5q_zonemap_int(h, 1, 0, &lo, &hi), 0);
  // Text still reads every cell.
  auto cells = decode_text(h, 1, 0);
  ASSERT_TRUE(cells);
  EXPECT_EQ(*cells, (std::vector<Bytes>{"9223372036854775807", "9223372036854775808"}));
  qv5q_close(h);
}

TEST(PageDecoder, RefusesWhatItCannotRead) {
  TempDir dir;
  const std::string zstd_path = compress_table(dir, "z", kTable, 4);
  const Bytes good = read_file(zstd_path);
  QV5Reader reader(zstd_path);
  StreamMap xz_block = reader.streams();
  Bytes blocks = xz_block.at("blocks");
  blocks[reader.entries()[5].off] = static_cast<char>(B_BLK_XZ);
  xz_block.set("blocks", blocks);
  Bytes qjson = good;
  qjson[4] = 8;

  const std::pair<const char*, Bytes> refused[] = {
      {"xz stream set", read_file(compress_table(dir, "x", kTable, 4, B_XZ))},
      {"an xz block", stored_container(xz_block)},
      {"another codec", qjson},
      {"three bytes", "QV5"},
      {"no magic", "QV4\x02\x07" + good.substr(5)},
      {"cut short", good.substr(0, good.size() / 2)},
  };
  for (const auto& [what, bytes] : refused) EXPECT_EQ(open_bytes(bytes), 0) << what;
  EXPECT_EQ(qv5q_open("/missing.qv5"), 0);
  const int stored = open_bytes(stored_container(reader.streams()));
  EXPECT_GT(stored, 0) << "stored streams read";
  qv5q_close(stored);

  // Bad handles and indices are codes, never reads.
  int h = open_bytes(good, "/good.qv5");
  ASSERT_GT(h, 0);
  uint32_t offs[8], need = 0;
  int64_t v[8], lo, hi;
  EXPECT_LT(qv5q_ncols(0), 0);
  EXPECT_LT(qv5q_ncols(h + 1000), 0);
  EXPECT_LT(qv5q_coltype(h, 3), 0);
  EXPECT_LT(qv5q_rows_in_group(h, 3), 0);
  EXPECT_LT(qv5q_rows_in_group(h, -1), 0);
  EXPECT_EQ(qv5q_decode_text(h, 0, 2, offs, 4, nullptr, 0, &need), QV5Q_EARG) << "4 rows need 5 offsets";
  EXPECT_EQ(qv5q_decode_int(h, 0, 0, v, 3), QV5Q_EARG);
  EXPECT_EQ(qv5q_zonemap_int(h, 3, 0, &lo, &hi), 0);

  // A file replaced under an open handle stays readable through the handle.
  EXPECT_EQ(open_bytes("not a container", "/good.qv5"), 0);
  EXPECT_EQ(qv5q_decode_text(h, 2, 2, offs, 8, nullptr, 0, &need), QV5Q_EROOM);
  EXPECT_EQ(need, 8u);  // "six" and "seven"
  EXPECT_EQ(qv5q_close(h), 0);
  EXPECT_LT(qv5q_close(h), 0);
}

// Every entry point over a damaged container returns a code; reads stay in
// bounds (checked by the asan build).
void exercise(int h) {
  const int ncols = qv5q_ncols(h), nrg = qv5q_nrowgroups(h);
  ASSERT_GE(ncols, 0);
  ASSERT_GE(nrg, 0);
  (void)qv5q_total_rows(h);
  for (int c = -1; c <= std::min(ncols, 8); ++c) {
    int t = qv5q_coltype(h, c);
    EXPECT_TRUE(t == QV5Q_EARG || (t >= 0 && t <= 2));
  }
  for (int g = -1; g <= std::min(nrg, 8); ++g) {
    const int n = qv5q_rows_in_group(h, g);
    for (int c = -1; c <= std::min(ncols, 8); ++c) {
      (void)decode_text(h, g, c);
      if (n > 0 && n < (1 << 20)) {
        std::vector<int64_t> v(static_cast<size_t>(n));
        int r = qv5q_decode_int(h, g, c, v.data(), n);
        EXPECT_TRUE(r < 0 || r == n);
      }
      int64_t lo, hi;
      int z = qv5q_zonemap_int(h, g, c, &lo, &hi);
      EXPECT_TRUE(z == 0 || z == 1);
    }
  }
}

TEST(PageDecoder, DamagedContainersGiveCodes) {
  TempDir dir;
  const std::string path = compress_table(dir, "m", kTable, 4);
  QV5Reader reader(path);
  const Bytes bases[] = {read_file(path), stored_container(reader.streams())};
  std::mt19937 rng(20250934);
  for (const Bytes& base : bases) {
    int opened = 0;
    for (int round = 0; round < 4000; ++round) {
      Bytes b = base;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !b.empty(); ++e) {
        const size_t at = rng() % b.size();
        switch (rng() % 5) {
          case 0: b[at] = static_cast<char>(rng()); break;
          case 1: b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8))); break;
          case 2: b.resize(at); break;
          case 3: b.insert(at, 1, static_cast<char>(rng())); break;
          default: b[at] = static_cast<char>(0xFF); break;  // a long varint
        }
      }
      int h = open_bytes(b);
      if (h == 0) continue;
      ++opened;
      exercise(h);
      qv5q_close(h);
    }
    // Most edits land in the blocks, which open and fail only when read.
    EXPECT_GT(opened, 500) << opened;
  }
}

// Stores `bytes` in the decoder's file map, as the page stores its archive
// and its script.
void put(const char* path, BytesView bytes) {
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
  std::memcpy(p, bytes.data(), bytes.size());
  EXPECT_EQ(qv5fs_put(path, p, static_cast<uint32_t>(bytes.size())), 0);
}

const Bytes kScript = "\"use strict\";\nconst COLS = [\"id\", \"price\", \"name\"];\n";

// What a page's seal is the SHA-256 of: its script's length (eight bytes,
// least significant first), its script and its archive.
std::string seal_of(BytesView script, BytesView archive) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(static_cast<uint64_t>(script.size()) >> (8 * i)));
  return sha256_hex(b + Bytes(script) + Bytes(archive));
}

// Opens `bytes` with `script` under `seal`, as the page does.
int open_sealed(BytesView bytes, const std::string& seal, BytesView script = kScript) {
  put("/in.qv5", bytes);
  put("/page.js", script);
  return qv5q_open_sealed("/in.qv5", "/page.js", seal.c_str());
}

TEST(PageDecoder, SealedOpenRefusesEveryChangedByte) {
  TempDir dir;
  const Bytes sound = read_file(compress_table(dir, "s", kTable, 4));
  const std::string seal = seal_of(kScript, sound);
  const int h = open_sealed(sound, seal);
  ASSERT_GT(h, 0);
  EXPECT_EQ(qv5q_ncols(h), 3);
  qv5q_close(h);
  // Every byte changed three ways (the trailer and the zone maps too, which
  // no decode of the cells would notice), a byte appended, cuts.
  int refused = 0, cases = 0;
  for (size_t i = 0; i < sound.size(); ++i)
    for (int x : {0x01, 0x80, 0xFF}) {
      Bytes b = sound;
      b[i] = static_cast<char>(b[i] ^ x);
      const int r = open_sealed(b, seal);
      ++cases;
      refused += r == QV5Q_EDAMAGED;
      EXPECT_EQ(r, QV5Q_EDAMAGED) << "byte " << i << " ^" << x;
      if (r > 0) qv5q_close(r);
    }
  for (const Bytes& b : {sound + '\0', sound.substr(0, sound.size() - 1), sound.substr(0, sound.size() / 2), Bytes()})
    EXPECT_EQ(open_sealed(b, seal), QV5Q_EDAMAGED) << b.size();
  // The script is sealed as the archive is: a byte of it changed, one moved
  // from its end to the archive's start, or another script.
  for (size_t i = 0; i < kScript.size(); ++i) {
    Bytes script = kScript;
    script[i] = static_cast<char>(script[i] ^ (1 << (i % 8)));
    EXPECT_EQ(open_sealed(sound, seal, script), QV5Q_EDAMAGED) << "script byte " << i;
  }
  EXPECT_EQ(open_sealed(kScript.back() + sound, seal, kScript.substr(0, kScript.size() - 1)), QV5Q_EDAMAGED);
  EXPECT_EQ(open_sealed(sound, seal, ""), QV5Q_EDAMAGED);
  EXPECT_EQ(refused, cases);
}

TEST(PageDecoder, SealedOpenReadsTheSealAsADigestOnly) {
  TempDir dir;
  const Bytes sound = read_file(compress_table(dir, "s", kTable, 4));
  const std::string seal = seal_of(kScript, sound);
  std::string upper = seal;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = seal;
  other[63] = other[63] == '0' ? '1' : '0';
  const struct {
    std::string seal;
    bool opens;
  } cases[] = {
      {seal, true},           {upper, true},          {other, false},           {seal.substr(0, 63), false},
      {seal + "0", false},    {seal + " ", false},    {"", false},              {std::string(64, 'g'), false},
      {" " + seal.substr(1), false},
  };
  for (const auto& c : cases) {
    const int h = open_sealed(sound, c.seal);
    EXPECT_EQ(h > 0, c.opens) << c.seal;
    EXPECT_TRUE(h > 0 || h == QV5Q_EDAMAGED) << c.seal << ": " << h;
    if (h > 0) qv5q_close(h);
  }
  EXPECT_EQ(qv5q_open_sealed("/missing.qv5", "/page.js", seal.c_str()), QV5Q_EDAMAGED);
  EXPECT_EQ(qv5q_open_sealed("/in.qv5", "/missing.js", seal.c_str()), QV5Q_EDAMAGED);
  EXPECT_EQ(qv5q_open_sealed("/in.qv5", nullptr, seal.c_str()), QV5Q_EDAMAGED);
  EXPECT_EQ(qv5q_open_sealed("/in.qv5", "/page.js", nullptr), QV5Q_EDAMAGED);
}

// The decoder's own SHA-256 against the engine's at the lengths where its
// padding takes one block or two, fed in two parts whose border falls
// anywhere in a block; bytes that are sealed but no queryable container open
// as 0, not as damaged.
TEST(PageDecoder, SealedOpenDigestMatchesTheEngines) {
  std::mt19937 rng(94);
  auto random_bytes = [&](size_t n) {
    Bytes b(n, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  };
  for (size_t n : {0, 1, 47, 48, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, 65537})
    for (size_t script_len : {0, 1, 55, 56, 64, 100}) {
      const Bytes b = random_bytes(n), script = random_bytes(script_len);
      EXPECT_EQ(open_sealed(b, seal_of(script, b), script), 0) << n << " " << script_len;
      EXPECT_EQ(open_sealed(b, seal_of(script, b + "x"), script), QV5Q_EDAMAGED) << n << " " << script_len;
    }
}

}  // namespace
}  // namespace qv5
