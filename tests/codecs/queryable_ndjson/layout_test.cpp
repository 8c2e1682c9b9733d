// The container layout, the directory parsers and the batch encode's rules.
#include <gtest/gtest.h>

#include "core/value.hpp"
#include "qjson_test_util.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

using test::error_of;
using test::hx;

TEST(QjsonLayout, WorkedExample) {
  EncodeResult r = test::encode_text("{\"id\":1,\"ok\":true}\n{\"id\":25,\"ok\":false}\noops\n");
  std::vector<std::string> names;
  for (const auto& kv : r.streams) names.push_back(kv.first);
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "template", "paths", "row_modes", "verbatim",
                                             "index", "blocks"}));
  EXPECT_EQ(r.streams.at("meta"), hx("03 01 02 80 80 01 02 01 01 00"));
  EXPECT_EQ(r.streams.at("template"),
            hx("03 06 7b 22 69 64 22 3a 06 2c 22 6f 6b 22 3a 01 7d"));
  EXPECT_EQ(r.streams.at("paths"), hx("02 02 69 64 02 6f 6b"));
  EXPECT_EQ(r.streams.at("row_modes"), hx("01 01 00"));
  EXPECT_EQ(r.streams.at("verbatim"), "oops");
  const Bytes b0 = detail::block_compress("1\n25", 6), b1 = detail::block_compress("true\nfalse", 6);
  EXPECT_EQ(r.streams.at("index"), test::vi(b0.size()) + hx("02 32") + test::vi(b1.size()));
  EXPECT_EQ(r.streams.at("blocks"), b0 + b1);
  EXPECT_EQ(stats_repr(r.stats),
            "{'rows': 3, 'structured': 2, 'verbatim': 1, 'columns': 2, 'row_groups': 1, "
            "'row_group': 16384, 'fields': ['id', 'ok']}");
}

TEST(QjsonLayout, InputsWithoutColumns) {
  struct Case {
    Bytes input;
    Bytes meta, tmpl, row_modes, verbatim;
  };
  const std::vector<Case> cases = {
      {"", hx("01 00 00 80 80 01 00 00"), hx("01 00"), hx("00"), ""},
      {"\n", hx("01 01 00 80 80 01 00 00"), hx("01 00"), hx("00"), ""},
      // The modal template holds no value: every line verbatim.
      {"abc\nabc\nxy\n", hx("03 01 00 80 80 01 00 00"), hx("01 03 61 62 63"), hx("00 00 00"),
       "abc\nabc\nxy"},
  };
  for (const auto& c : cases) {
    EncodeResult r = test::encode_text(c.input);
    EXPECT_EQ(r.streams.at("meta"), c.meta);
    EXPECT_EQ(r.streams.at("template"), c.tmpl);
    EXPECT_EQ(r.streams.at("paths"), hx("00"));
    EXPECT_EQ(r.streams.at("row_modes"), c.row_modes);
    EXPECT_EQ(r.streams.at("verbatim"), c.verbatim);
    EXPECT_EQ(r.streams.at("index"), "");
    EXPECT_EQ(r.streams.at("blocks"), "");
    EXPECT_EQ(r.original, c.input);
  }
  EXPECT_EQ(stats_repr(test::encode_text("").stats),
            "{'rows': 1, 'structured': 0, 'verbatim': 1, 'columns': 0, 'row_groups': 0, "
            "'row_group': 16384, 'fields': []}");
}

TEST(QjsonEncode, LinesLimitsAndTemplates) {
  struct Case {
    std::string name;
    Bytes input;
    std::optional<int64_t> max_lines;
    Bytes row_modes;
    Bytes original;
  };
  const Bytes three = "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n";
  const std::vector<Case> cases = {
      {"limit 0", three, 0, "", "\n"},
      {"limit 0 no final lf", "{\"a\":1}\n{\"a\":2}", 0, "", ""},
      {"limit 2", three, 2, hx("01 01"), "{\"a\":1}\n{\"a\":2}\n"},
      {"limit 2 no final lf", "{\"a\":1}\n{\"a\":2}\n{\"a\":3}", 2, hx("01 01"), "{\"a\":1}\n{\"a\":2}"},
      {"limit -1", three, -1, hx("01 01"), "{\"a\":1}\n{\"a\":2}\n"},
      {"limit -5", three, -5, "", "\n"},
      {"limit 9", three, 9, hx("01 01 01"), three},
      // Equal counts: the template seen first wins, wherever the others stand.
      {"tie", "[1]\n{\"a\":1}\n{\"a\":2}\n[2]\n", std::nullopt, hx("01 00 00 01"), ""},
      {"every line different", "{\"a\":1}\n{\"b\":1}\n{\"c\":1}\n", std::nullopt, hx("01 00 00"), ""},
      {"crlf", "{\"a\":1}\r\n{\"a\":2}\r\n", std::nullopt, hx("01 01"), ""},
  };
  for (const auto& c : cases) {
    EncodeResult r = test::encode_text(c.input, std::nullopt, c.max_lines);
    EXPECT_EQ(r.streams.at("row_modes"), c.row_modes) << c.name;
    EXPECT_EQ(r.original, c.original.empty() && !c.max_lines ? c.input : c.original) << c.name;
    EXPECT_EQ(QueryableJSON().decode(r.streams), r.original) << c.name;
  }
  // With no line left the template is one empty segment.
  EXPECT_EQ(test::encode_text(three, std::nullopt, 0).streams.at("meta"), hx("00 01 00 80 80 01 00 00"));
}

TEST(QjsonEncode, RowGroupsAndTypes) {
  auto lines = [](int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out += "{\"v\":" + std::to_string(i) + "}\n";
    return out;
  };
  for (auto [n, groups] : {std::pair{4, 2}, {5, 3}, {1, 1}}) {
    EncodeResult r = test::encode_text(lines(n), 2);
    const QcolMeta m = QueryableJSON::parse_meta(r.streams.at("meta"));
    EXPECT_EQ(m.nrg, uint64_t(groups)) << n;
    EXPECT_EQ(m.rg, 2u);
    EXPECT_EQ(QueryableJSON::parse_index(r.streams.at("index"), m, QueryableJSON()).size(), size_t(groups));
  }
  // Zero selects the instance's size; a negative size fails.
  EXPECT_EQ(QueryableJSON::parse_meta(test::encode_text(lines(3), 0).streams.at("meta")).rg, 16384u);
  const TempFile f = test::ndjson_file(lines(3));
  EXPECT_EQ(error_of([&] { QueryableJSON(-1).encode(f.path()); }),
            "ValueError: qjson: row_group must be positive");
  EXPECT_EQ(error_of([&] { QueryableJSON().encode(f.path(), std::nullopt, -2); }),
            "ValueError: qjson: row_group must be positive");

  struct TypeCase {
    Bytes input;
    std::vector<int> types;
  };
  const std::vector<TypeCase> types = {
      // The first cell of a column is not judged: a label over integers.
      {"{\"n\":\"x\",\"d\":1.5}\n{\"n\":2,\"d\":2}\n{\"n\":3,\"d\":\"2.5\"}\n", {T_INT, T_DEC}},
      // A lone row is judged by its only cell.
      {"{\"n\":\"x\",\"d\":1.5}\n", {T_TEXT, T_DEC}},
      // Integers the zone maps cannot hold exactly keep the column out of T_INT.
      {"{\"n\":1}\n{\"n\":590295810358705651712}\n", {T_TEXT}},
      {"{\"n\":1}\n{\"n\":-590295810358705651712}\n", {T_INT}},
  };
  for (const auto& t : types)
    EXPECT_EQ(QueryableJSON::parse_meta(test::encode_text(t.input).streams.at("meta")).coltypes,
              t.types)
        << t.input;
}

// A byte-order mark opening the file is kept apart by a flags byte, so the
// first record is a row like the others; a file without one is laid out as
// before, byte for byte, without the byte.
TEST(QjsonLayout, ByteOrderMarkIsNoPartOfTheFirstLine) {
  struct Case {
    const char* name;
    Bytes text;
    uint64_t structured, verbatim;
    bool bom;
  } cases[] = {
      {"records", "\xEF\xBB\xBF{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n", 3, 0, true},
      {"no mark", "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n", 3, 0, false},
      {"mark inside", "{\"a\":1}\n\xEF\xBB\xBF{\"a\":2}\n{\"a\":3}\n", 2, 1, false},
      {"mark alone", "\xEF\xBB\xBF", 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodeResult r = test::encode_text(c.text);
    EXPECT_EQ(r.stats.at("structured").as<int64_t>(), static_cast<int64_t>(c.structured));
    EXPECT_EQ(r.stats.at("verbatim").as<int64_t>(), static_cast<int64_t>(c.verbatim));
    const QcolMeta m = QueryableJSON::parse_meta(r.streams.at("meta"));
    EXPECT_EQ(m.flags, c.bom ? QCOL_BOM : 0);
    EXPECT_EQ(QueryableJSON().decode(r.streams), c.text);
  }
  // The same records with and without the mark: the meta differs by the
  // flags byte alone, every other stream is the same.
  const EncodeResult with = test::encode_text(cases[0].text), without = test::encode_text(cases[1].text);
  EXPECT_EQ(with.streams.at("meta"), without.streams.at("meta") + Bytes(1, static_cast<char>(QCOL_BOM)));
  for (const char* s : {"template", "paths", "row_modes", "verbatim", "index", "blocks"})
    EXPECT_EQ(with.streams.at(s), without.streams.at(s)) << s;
}

TEST(QjsonParsers, Meta) {
  QcolMeta m = QueryableJSON::parse_meta(hx("05 01 03 80 80 01 04 01 01 00 02 ff ff"));
  EXPECT_EQ(m.nlines, 5u);
  EXPECT_EQ(m.trailing, 1);
  EXPECT_EQ(m.ncols, 3u);
  EXPECT_EQ(m.rg, 16384u);
  EXPECT_EQ(m.n_struct, 4u);
  EXPECT_EQ(m.nrg, 1u);
  EXPECT_EQ(m.coltypes, (std::vector<int>{1, 0, 2}));
  // The byte after the types holds the flags; QCOL_BOM is the one it knows.
  EXPECT_EQ(m.flags, QCOL_BOM);
  EXPECT_EQ(QueryableJSON::parse_meta(hx("05 01 03 80 80 01 04 01 01 00 02")).flags, 0);
  EXPECT_EQ(QueryableJSON::parse_meta(hx("05 01 00 80 80 01 00 00 04")).flags, QCOL_BOM);
  EXPECT_EQ(QueryableJSON::parse_meta(hx("05 07 00 01 00 00")).trailing, 7);
  // A type table cut short is no error here; the index walk meets it.
  QcolMeta shortm = QueryableJSON::parse_meta(hx("05 01 03 01 04 01 01 00"));
  EXPECT_EQ(shortm.coltypes, (std::vector<int>{1, 0}));
  EXPECT_EQ(error_of([&] { QueryableJSON::parse_index(hx("01 02 04 01 01"), shortm, QueryableJSON()); }),
            "IndexError: list index out of range");
  shortm.nrg = 0;
  EXPECT_TRUE(QueryableJSON::parse_index("", shortm, QueryableJSON()).empty());
  EXPECT_EQ(error_of([] { QueryableJSON::parse_meta(hx("05")); }), "IndexError: index out of range");
  EXPECT_EQ(error_of([] { QueryableJSON::parse_meta(""); }), "ValueError: truncated varint");
  EXPECT_EQ(error_of([] { QueryableJSON::parse_meta(hx("05 01 03 01")); }),
            "ValueError: truncated varint");
  // A column count past what a table can hold is refused, not allocated.
  EXPECT_EQ(error_of([] { QueryableJSON::parse_meta(hx("05 01 ff ff ff ff ff ff ff ff ff 7f 01 00 00")); }),
            "ValueError: qjson meta: count out of range");
}

TEST(QjsonParsers, TemplateAndPaths) {
  EXPECT_TRUE(QueryableJSON::parse_template(hx("00")).empty());
  EXPECT_EQ(error_of([] { QueryableJSON::parse_template(""); }), "ValueError: truncated varint");
  EXPECT_EQ(QueryableJSON::parse_template(hx("01 05 61 62")), (std::vector<Bytes>{"ab"}));
  EXPECT_EQ(error_of([] { QueryableJSON::parse_template(hx("02 05 61 62")); }),
            "ValueError: truncated varint");
  // A count far beyond the bytes present ends with the bytes.
  EXPECT_EQ(error_of([] { QueryableJSON::parse_template(hx("ff ff ff ff 0f 01 61")); }),
            "ValueError: truncated varint");
  EXPECT_TRUE(QueryableJSON::parse_paths("").empty());
  EXPECT_EQ(QueryableJSON::parse_paths(hx("02 01 61 00")), (std::vector<Bytes>{"a", ""}));
  EXPECT_TRUE(QueryableJSON().field_names(StreamMap{}).empty());
}

TEST(QjsonParsers, Index) {
  QcolMeta m;
  m.ncols = 3;
  m.nrg = 2;
  m.coltypes = {0, 0, 0};
  auto recs = QueryableJSON::parse_index(hx("05 07 03 02 09 04"), m, QueryableJSON());
  std::vector<uint64_t> offs;
  for (const auto& r : recs) offs.push_back(r.off);
  EXPECT_EQ(offs, (std::vector<uint64_t>{0, 5, 12, 15, 17, 26}));
  for (const auto& r : recs) EXPECT_EQ(r.zone, ZoneKind::none);

  m.ncols = 1;
  m.nrg = 1;
  m.coltypes = {T_DEC};
  Bytes dec = hx("04") + Bytes(16, '\0');
  EXPECT_EQ(QueryableJSON::parse_index(dec, m, QueryableJSON()).at(0).zone, ZoneKind::decimal);
  EXPECT_EQ(error_of([&] { QueryableJSON::parse_index(dec.substr(0, 16), m, QueryableJSON()); }),
            "ValueError: qjson index: decimal zone map truncated");
  m.coltypes = {T_INT};
  EXPECT_EQ(error_of([&] { QueryableJSON::parse_index(hx("04 02"), m, QueryableJSON()); }), "ValueError: truncated varint");
  m.coltypes = {7};
  EXPECT_EQ(QueryableJSON::parse_index(hx("04"), m, QueryableJSON()).at(0).zone, ZoneKind::none);
  // No columns: nothing to walk, whatever the group count says.
  m.ncols = 0;
  m.nrg = UINT64_MAX;
  EXPECT_TRUE(QueryableJSON::parse_index("", m, QueryableJSON()).empty());
  // A grid larger than the index fails at the end of the bytes.
  m.ncols = 1000000;
  m.nrg = 1000000;
  m.coltypes.assign(2, 0);
  EXPECT_EQ(error_of([&] { QueryableJSON::parse_index(hx("01 01"), m, QueryableJSON()); }), "ValueError: truncated varint");
}

// Each index entry takes a byte and its record far more: the records are
// held to the reading codec's table limit (what the container's streams may
// inflate to) and its decode limit before any is made. A grid larger than
// its index is held to the records the index can give: its walk still ends
// at the end of the bytes.
TEST(QjsonParsers, IndexRecordsHeldToTheCodecsLimits) {
  const uint64_t mib = uint64_t(1) << 20;
  const uint64_t n = mib / sizeof(BlockRecord) + 1;  // records just past 1 MiB
  const uint64_t exact = n * sizeof(BlockRecord);
  struct Case {
    const char* what;
    uint64_t nrg, table_limit, decode_limit;
    std::string want;
  };
  const Case cases[] = {
      {"past the table limit", n, mib, UINT64_MAX,
       "QV5Error: streams inflate past 1 MB, more than 2000 bytes of container allow; set QV5_DECODE_LIMIT_MB "
       "above 4096 to decode it"},
      {"past the decode limit", n, UINT64_MAX, mib,
       "QV5Error: output exceeds the decode limit of 1 MB; raise QV5_DECODE_LIMIT_MB to allow it"},
      {"past a table limit that is the decode limit", n, mib, mib,
       "QV5Error: output exceeds the decode limit of 1 MB; raise QV5_DECODE_LIMIT_MB to allow it"},
      {"at both limits", n, exact, exact, "no error"},
      {"a grid past its index, at both limits", uint64_t(1) << 40, exact, exact, "ValueError: truncated varint"},
  };
  for (const Case& c : cases) {
    QcolMeta m;
    m.ncols = 1;
    m.nrg = c.nrg;
    m.coltypes = {T_TEXT};
    QueryableJSON limits;
    limits.table_limit = c.table_limit;
    limits.decode_limit = c.decode_limit;
    limits.container_bytes = 2000;
    const Bytes index(n, '\0');  // n entries of empty blocks
    const std::string got = error_of([&] {
      if (QueryableJSON::parse_index(index, m, limits).size() != n) throw Error("short grid");
    });
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace qv5
