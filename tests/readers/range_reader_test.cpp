// The disk range reader: the header walk, block reads, resolve and coltype,
// close, the scan statistics, and damaged files.
#include <gtest/gtest.h>

#include "core/decode_budget.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/process.hpp"

namespace qv5 {
namespace {

using test::RawStream;

struct BytesSource {
  Bytes data;
  size_t pos = 0;
  int get() { return pos < data.size() ? static_cast<unsigned char>(data[pos++]) : -1; }
};

TEST(ReadUvarint, Table) {
  struct Case {
    Bytes in;
    uint64_t value;
    size_t used;
  } cases[] = {
      {Bytes("\x00", 1), 0, 1},
      {"\x7f", 127, 1},
      {"\xa0\xc2\x1e", 500000, 3},
      {Bytes("\x80\x80\x00", 3), 0, 3},                                 // redundant groups
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", UINT64_MAX, 10},     // 64 bits exactly
      {Bytes("\x81\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 11), 1, 11},
      {"\x05rest", 5, 1},                                               // stops after the varint
  };
  for (const auto& c : cases) {
    BytesSource s{c.in};
    EXPECT_EQ(detail::read_uvarint(s), c.value);
    EXPECT_EQ(s.pos, c.used);
  }
  BytesSource cut{"\x80\x80"};
  EXPECT_THROW(detail::read_uvarint(cut), EOFError);
  BytesSource empty{""};
  EXPECT_THROW(detail::read_uvarint(empty), EOFError);
  // Wider than 64 bits: refused, never wrapped.
  BytesSource wide{"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"};
  EXPECT_THROW(detail::read_uvarint(wide), ValueError);
  BytesSource wider{"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"};
  EXPECT_THROW(detail::read_uvarint(wider), ValueError);
}

class Range : public test::TableSuite {};

TEST_F(Range, OpensWithoutReadingBlocks) {
  RangeReader r(table_);
  QV5Reader mem(table_);
  EXPECT_EQ(r.kind(), "qcolumnar");
  EXPECT_FALSE(r.fields());
  EXPECT_FALSE(r.streams().contains("blocks"));
  for (const auto& [name, data] : r.streams()) EXPECT_EQ(data, mem.streams().at(name)) << name;
  EXPECT_EQ(r.blocks_len(), mem.streams().at("blocks").size());
  EXPECT_EQ(r.file_size(), read_file(table_).size());
  EXPECT_EQ(r.header_bytes() + int64_t(r.blocks_len()), int64_t(r.file_size()));
  // blocks is the last stream: the trailer follows the payload.
  EXPECT_EQ(*r.blocks_off() + r.blocks_len(), r.file_size() - INTEG_LEN);
  EXPECT_EQ(r.read_block(0, r.blocks_len()), mem.streams().at("blocks"));
  EXPECT_EQ(r.column_names(), (std::vector<Bytes>{"id", "name", "ts"}));
}

TEST_F(Range, StreamsInAnyOrder) {
  // blocks first, then the bloom filters and the rest.
  // Bloom filters need many distinct texts per row group.
  std::string csv = "id,name\n";
  for (int i = 0; i < 80; ++i) csv += std::to_string(i) + ",u" + std::to_string(i) + "\n";
  auto s = test::stored_streams(test::make_container(*dir_, "bloom.qv5", csv, 40, ",", true));
  std::vector<RawStream> order;
  for (const auto& x : s)
    if (x.name == "blocks") order.push_back(x);
  for (const auto& x : s)
    if (x.name != "blocks") order.push_back(x);
  ASSERT_EQ(order[1].name, "meta");
  std::string p = dir_->write("reordered.qv5", test::raw_container(order, 7, test::fake_trailer()));
  RangeReader r(p);
  ASSERT_TRUE(r.streams().contains("bloom"));
  RefPredicates eq{{std::string("name"), Predicate::equals(std::string("u45"))}};
  auto hit = r.scan(eq);
  EXPECT_EQ(hit.rows, (std::vector<Row>{{"45", "u45"}}));
  EXPECT_EQ(hit.stats.at("groups_skipped"), Value(1));
  // count, name length, "blocks", backend, length
  EXPECT_EQ(*r.blocks_off(), 5u + 1 + 1 + 6 + 1 + encode_varint(r.blocks_len()).size());
  EXPECT_EQ(r.header_bytes() + int64_t(r.blocks_len()), int64_t(r.file_size()));
}

TEST_F(Range, ReadBlockBounds) {
  RangeReader r(table_);
  const int64_t L = int64_t(r.blocks_len());
  EXPECT_EQ(r.read_block(L, 0), "");
  struct Bad {
    int64_t off, clen;
    std::string msg;
  } bad[] = {
      {L - 1, 2, "[" + std::to_string(L - 1) + "," + std::to_string(L + 1) + ")"},
      {-1, 1, "[-1,0)"},
      {0, -1, "[0,-1)"},
  };
  for (const auto& b : bad) {
    try {
      r.read_block(b.off, b.clen);
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "block range " + b.msg + " outside blocks region (len " +
                                           std::to_string(L) + ")");
    }
  }
}

TEST_F(Range, ResolveAndColtype) {
  RangeReader t(table_);
  EXPECT_EQ(t.resolve(std::string("3")), 3);
  EXPECT_EQ(t.resolve(std::string("-1")), -1);
  EXPECT_EQ(t.coltype(std::string("-1")), T_INT);
  EXPECT_EQ(t.coltype(std::string("name")), T_TEXT);
  EXPECT_THROW(t.coltype(int64_t(3)), IndexError);
  EXPECT_THROW(t.coltype(int64_t(-4)), IndexError);

  RangeReader r(test::make_container(*dir_, "c.qv5", "2020,name,c0\nx,x,y\n", 10));
  struct Case {
    std::string ref;
    int64_t want;
  // A header's name matches whatever the case of its letters ("C0" is the
  // column headed c0, as DuckDB binds it); a position's name is tried after.
  } cases[] = {{"2020", 2020}, {"name", 1}, {"c0", 2}, {"C0", 2}, {"c2", 2}, {"C1", 1}, {"NAME", 1}};
  for (const auto& c : cases) EXPECT_EQ(r.resolve(c.ref), c.want) << c.ref;
  for (const char* bad : {"c3", "c", "c-1", "price"}) {
    try {
      r.resolve(std::string(bad));
      ADD_FAILURE() << bad;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), std::string("unknown column/field '") + bad + "'");
    }
  }
}

TEST_F(Range, CloseKeepsMemoryStateOnly) {
  RangeReader r(table_);
  r.close();
  r.close();
  EXPECT_TRUE(r.closed());
  EXPECT_EQ(r.coltype(int64_t(0)), T_INT);
  EXPECT_THROW(r.column_names(), OSError);
  EXPECT_THROW(r.scan(), OSError);
  // A scan that prunes everything and names columns by index needs no file.
  RefPredicates none{{int64_t(0), Predicate::between(BigInt(5000), BigInt(6000))}};
  EXPECT_EQ(r.scan(none).rows.size(), 0u);
}

// A headerless table's first row of "0x10" above canonical whole numbers
// is a row no zone map holds: a range scan finds it, its cell read once
// for the pruning and the header alike.
TEST_F(Range, AFirstRowOutsideTheZoneMapIsARow) {
  RangeReader r(test::make_container(*dir_, "hexfirst.qv5", "0x10,a\n5,b\n7,c\n9,d\n", 2));
  const QueryResult hit = r.scan({{int64_t(0), Predicate::between(BigInt(10), BigInt(20))}});
  ASSERT_EQ(hit.rows.size(), 1u);
  EXPECT_EQ(hit.rows[0], (Row{"0x10", "a"}));
  EXPECT_EQ(r.scan({{int64_t(0), Predicate::between(BigInt(20), BigInt(30))}}).rows.size(), 0u);
}

TEST_F(Range, ScanStatisticsInvariants) {
  RangeReader r(table_);
  const int64_t total = int64_t(r.blocks_len());
  const int64_t size = int64_t(r.file_size());
  auto num = [](const Stats& s, const char* k) { return s.at(k).as<int64_t>(); };
  auto check = [&](const Stats& s) {
    EXPECT_EQ(s.keys(), (std::vector<std::string>{
                            "groups_scanned", "total_groups", "groups_skipped", "blocks_read",
                            "bytes_read", "total_block_bytes", "matched", "lines",
                            "lines_not_searched", "file_size",
                            "file_bytes_read", "block_bytes_read"}));
    EXPECT_EQ(num(s, "total_block_bytes"), total);
    EXPECT_EQ(num(s, "file_size"), size);
    // Every byte the reader has read, none twice: this small file came
    // whole with the read of its stream headers.
    EXPECT_EQ(num(s, "file_bytes_read"), int64_t(r.bytes_read()));
    EXPECT_EQ(num(s, "file_bytes_read"), size);
    EXPECT_EQ(num(s, "block_bytes_read"), num(s, "bytes_read"));
  };

  auto full = r.scan();
  check(full.stats);
  EXPECT_EQ(num(full.stats, "block_bytes_read"), total);
  EXPECT_EQ(num(full.stats, "file_bytes_read"), size);

  auto pruned = r.scan({{int64_t(2), Predicate::between(BigInt(9000), std::monostate{})}});
  check(pruned.stats);
  EXPECT_EQ(num(pruned.stats, "block_bytes_read"), 0);
  EXPECT_EQ(num(pruned.stats, "matched"), 0);

  // A name, an index and a numeric text for the same column agree.
  auto pred = Predicate::between(BigInt(1250), std::monostate{});
  auto by_name = r.scan({{std::string("ts"), pred}});
  auto by_index = r.scan({{int64_t(2), pred}});
  auto by_text = r.scan({{std::string("2"), pred}});
  check(by_name.stats);
  EXPECT_EQ(by_name.rows, by_index.rows);
  EXPECT_EQ(by_name.rows, by_text.rows);
  EXPECT_EQ(by_name.stats, by_index.stats);  // the names came with the opening read
  EXPECT_EQ(by_name.rows.size(), 5u);

  // Two keys for one column are refused: either would drop the other's
  // condition without a word.
  try {
    r.scan({{std::string("ts"), Predicate::between(BigInt(0), BigInt(1))}, {int64_t(2), pred}});
    ADD_FAILURE() << "a column named twice was scanned";
  } catch (const RequestRefused& e) {
    EXPECT_STREQ(e.what(), "'ts' and '2' name the same column; give its conditions under one name");
  }
  // select resolves names too.
  auto named = r.scan({{int64_t(2), pred}}, std::vector<ColumnRef>{std::string("name"), int64_t(0)});
  ASSERT_EQ(named.rows.size(), 5u);
  EXPECT_EQ(named.rows.front(), (Row{"n4", "25"}));
  // An empty select is an empty projection, not "all columns".
  auto empty_proj = r.scan({{int64_t(2), pred}}, std::vector<ColumnRef>{});
  EXPECT_EQ(empty_proj.rows, std::vector<Row>(5));

  EXPECT_THROW(r.scan({}, std::vector<ColumnRef>{int64_t(-1)}), IndexError);
  EXPECT_THROW(r.scan({{std::string("-1"), pred}}), IndexError);
  EXPECT_THROW(r.scan({{std::string("price"), pred}}), KeyError);
}

TEST_F(Range, OpeningFailures) {
  Bytes good = read_file(table_);
  auto name_of = [&](const std::string& p) { return "'" + p + "'"; };
  struct NotQ {
    const char* file;
    Bytes data;
    const char* tail;
  } notq[] = {
      {"framed", test::compressed_by_qv5("json", test::some_ndjson(), {"--stream"}), " is not an QV-5 file"},
      {"empty", "", " is not an QV-5 file"},
      {"three", "QV5", " is not an QV-5 file"},
      {"raw", Bytes(MAGIC) + Bytes("\xff\x03\x00", 3), " is not a queryable (qcolumnar/qjson) file"},
      {"bundle", test::small_bundle(), " is not a queryable (qcolumnar/qjson) file"},
  };
  // Their damaged forms (a framed file whose frames are no frames, a raw
  // payload without its length's bytes): damaged, not of their kind.
  for (const Bytes& data : {Bytes(MAGIC_STREAM) + good.substr(4), Bytes(MAGIC) + "\xff\x00"}) {
    const std::string p = dir_->write("damaged", data);
    try {
      RangeReader r(p);
      ADD_FAILURE() << "opened";
    } catch (const std::exception& e) {
      EXPECT_TRUE(damaged_container(e)) << e.what();
    }
  }
  for (const auto& c : notq) {
    std::string p = dir_->write(c.file, c.data);
    try {
      RangeReader r(p);
      ADD_FAILURE() << c.file;
    } catch (const NotQueryable& e) {
      EXPECT_EQ(std::string(e.what()), name_of(p) + c.tail);
    }
  }
  EXPECT_THROW(RangeReader(dir_->write("magic", Bytes(MAGIC))), IndexError);
  EXPECT_THROW(RangeReader(dir_->path("missing")), OSError);
  EXPECT_THROW(RangeReader(dir_->dir()), OSError);

  auto s = test::stored_streams(table_);
  std::vector<RawStream> bad_name = s;
  bad_name.push_back({"\xc0\x80", B_STORED, "x"});  // overlong: not UTF-8
  EXPECT_THROW(RangeReader(dir_->write("badname", test::raw_container(bad_name))), UnicodeDecodeError);
  // blocks declared longer than the file, then another stream: the walk runs
  // out of file.
  Bytes pastend(MAGIC);
  pastend += '\x07';
  put_varint(pastend, 3);
  put_varint(pastend, 4);
  pastend += "meta";
  pastend += char(B_STORED);
  put_varint(pastend, s[0].payload.size());
  pastend += s[0].payload;
  put_varint(pastend, 6);
  pastend += "blocks";
  pastend += char(B_STORED);
  put_varint(pastend, 100000);
  pastend += "abc";
  EXPECT_THROW(RangeReader(dir_->write("pastend", pastend)), EOFError);
  // A declared length far beyond the file is never reserved up front.
  Bytes huge(MAGIC);
  huge += "\x07\x01\x04meta\x02\xff\xff\xff\xff\xff\xff\xff\x3f";
  EXPECT_THROW(RangeReader(dir_->write("huge", huge)), Error);
}

// Truncated, flipped and extended copies of a container either open and
// answer or fail with a library error; never a crash or a hang.
TEST_F(Range, MutatedFilesFailCleanly) {
  const Bytes good = read_file(table_);
  const std::vector<Bytes> variants = test::mutated_copies(good, 11, 7, Bytes(100, '\xff'));
  size_t n = 0;
  for (const Bytes& v : variants) {
    std::string p = dir_->write("mut", v);
    ++n;
    try {
      RangeReader r(p);
      r.scan();
      r.column_names();
    } catch (const Error&) {
    }
    try {
      QV5Reader m(p);
      m.scan();
      m.column_names();
    } catch (const Error&) {
    }
  }
  EXPECT_EQ(n, variants.size());
}


// The blocks a query decodes count against the reader's decode limit, in
// memory and from disk, as a decompress of the same file would: a block that
// inflates past it is refused, not held.
TEST(QueryDecodeLimit, BlocksCountAgainstTheReadersLimit) {
  test::TempDir dir;
  std::string csv = "id,note\n";
  for (int i = 0; i < 20000; ++i) csv += std::to_string(i) + ",the same long note for every row of this table\n";
  const std::string path = test::make_container(dir, "wide.qv5", csv, 20000);
  PredicateMap where;
  where.set(1, Predicate::equals(Bytes("nothing")));
  ReaderOptions low;
  low.decode_limit = uint64_t(256) << 10;  // the note column alone decodes to about 1 MB
  EXPECT_THROW(QV5Reader(path, low).scan(where), DecodeLimitExceeded);
  const RefPredicates refs{{int64_t(1), Predicate::equals(Bytes("nothing"))}};
  EXPECT_THROW(RangeReader(path, low).scan(refs), DecodeLimitExceeded);
  ReaderOptions enough;
  enough.decode_limit = uint64_t(16) << 20;
  EXPECT_EQ(QV5Reader(path, enough).scan(where).rows.size(), 0u);
  EXPECT_EQ(RangeReader(path, enough).scan(refs).rows.size(), 0u);
  // The SQL programs read the limit from QV5_DECODE_LIMIT_MB, as `qv5 query` does.
  const std::string qv5 = std::string(QV5_BIN_DIR) + "/qv5";
  const std::string refusal = "output exceeds the decode limit of 1 MB; raise QV5_DECODE_LIMIT_MB to allow it";
  const std::vector<std::vector<std::string>> commands = {
      {qv5, "sql", path, "SELECT id WHERE note = 'nothing'"},
      {std::string(QV5_BIN_DIR) + "/qv5_sql", path, "SELECT id WHERE note = 'nothing'"},
      {qv5, "query", path, "--eq", "note:nothing"},
  };
  for (const auto& cmd : commands) {
    const auto r = test::run_program(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), "",
                                     {"QV5_DECODE_LIMIT_MB=1"});
    EXPECT_EQ(r.status, 2) << cmd[1] << r.err;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << cmd[1] << r.err;
    EXPECT_EQ(test::run_program(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), "",
                                {"QV5_DECODE_LIMIT_MB=16"}).status,
              0)
        << cmd[1];
  }
}

}  // namespace
}  // namespace qv5
