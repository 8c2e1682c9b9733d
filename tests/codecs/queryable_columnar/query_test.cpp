// Predicate normalisation and the pruning query.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/value.hpp"
#include "qcol_test_util.hpp"

namespace qv5 {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string describe_kind(const Matcher& m);
// The matcher's form, and for a dual one also its text form.
std::string describe(const Matcher& m) {
  if (!m.dual) return describe_kind(m);
  Matcher text = m;
  text.resolve_dual(true);
  return describe_kind(m) + " | " + describe_kind(text);
}

std::string describe_kind(const Matcher& m) {
  auto bound = [](const IntBound& b) {
    return b.inf < 0 ? std::string("-inf") : b.inf > 0 ? std::string("inf") : b.v.str();
  };
  switch (m.kind) {
    case Matcher::Kind::range: return std::string("range ") + bound(m.lo) + " " + bound(m.hi);
    case Matcher::Kind::frange: return "frange " + py_repr(Value(m.flo)) + " " + py_repr(Value(m.fhi));
    case Matcher::Kind::eq_text: return "eq_text " + m.s;
    case Matcher::Kind::trange:
      return "trange " + m.tlo.value_or("-") + (m.tlo_excl ? "!" : "") + " " + m.thi.value_or("-") +
             (m.thi_excl ? "!" : "");
    case Matcher::Kind::nothing: return "nothing";
  }
  return "";
}

std::string norm_one(int type, const Predicate& p) {
  PredicateMap pm;
  pm.set(0, p);
  try {
    auto n = QueryableColumnar::norm_predicates(pm, {type});
    return describe(n.front().second);
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
}

TEST(QcolPredicates, Normalisation) {
  using P = Predicate;
  struct Case {
    int type;
    Predicate p;
    std::string want;
  };
  const std::vector<Case> cases = {
      {T_INT, P::between({}, {}), "range -inf inf"},
      {T_DEC, P::between({}, {}), "frange -inf inf"},
      // Without a bound, a column of text keeps every value.
      {T_TEXT, P::between({}, {}), "trange - -"},
      {T_INT, P::equals(BigInt(42)), "range 42 42"},
      {T_INT, P::equals(std::string("42")), "range 42 42"},
      {T_INT, P::equals(std::string(" +4_2 ")), "range 42 42"},
      {T_INT, P::equals(4.0), "range 4 4"},
      // A fractional bound never admits a value beyond it; a fractional
      // equality on integers matches nothing.
      {T_INT, P::equals(4.5), "range 5 4"},
      {T_INT, P::between(4.5, -2.5), "range 5 -3"},
      {T_TEXT, P::between(-2.5, 1e20), "range -2 100000000000000000000"},
      // A text on a number column converts as SQL casts it to the column's
      // type, or is refused: no cell of the column could meet it.
      {T_INT, P::equals(std::string("4.5")), "range 5 4"},
      {T_INT, P::equals(std::string("x")), "RequestRefused: the bound 'x' is not a number, and column 0 holds whole numbers"},
      {T_INT, P::equals(std::string("0x10")), "range 16 16"},
      {T_INT, P::equals(std::string(" 0b11")), "range 3 3"},
      {T_INT, P::equals(std::string("1e3")), "range 1000 1000"},
      {T_INT, P::equals(std::string("-0")), "range 0 0"},
      {T_INT, P::equals(std::string("nan")), "RequestRefused: the bound 'nan' is not a number, and column 0 holds whole numbers"},
      {T_INT, P::equals(std::string("-Infinity")), "RequestRefused: the bound '-Infinity' is not a number, and column 0 holds whole numbers"},
      {T_INT, P::equals(std::string("")), "RequestRefused: the bound '' is not a number, and column 0 holds whole numbers"},
      {T_INT, P::equals(std::string("+1_0e1")), "range 100 100"},
      {T_INT, P::equals(std::string("1e")), "RequestRefused: the bound '1e' is not a number, and column 0 holds whole numbers"},
      {T_INT, P::equals(std::string("1__0")), "RequestRefused: the bound '1__0' is not a number, and column 0 holds whole numbers"},
      {T_INT, P::between(std::string(""), BigInt(100000)), "RequestRefused: the bound '' is not a number, and column 0 holds whole numbers"},
      {T_DEC, P::equals(std::string("0x10")), "RequestRefused: the bound '0x10' is not a number, and column 0 holds decimal numbers"},
      {T_DEC, P::equals(std::string("")), "RequestRefused: the bound '' is not a number, and column 0 holds decimal numbers"},
      {T_DEC, P::equals(std::string("nan")), "nothing"},
      {T_DEC, P::between(std::string("0x10"), BigInt(100000)), "RequestRefused: the bound '0x10' is not a number, and column 0 holds decimal numbers"},
      {T_INT, P::between(std::string("1.5"), std::string("9")), "range 2 9"},
      // A number bound on a text column is a number, for "=" as for ranges:
      // no bloom lookup of its text, which a cell such as "007" would miss.
      {T_TEXT, P::equals(BigInt(7)), "range 7 7"},
      {T_TEXT, P::equals(2.0), "range 2 2"},
      {T_TEXT, P::equals(1e16), "range 10000000000000000 10000000000000000"},
      {9, P::equals(std::string("\"q\"")), "eq_text \"q\""},
      {T_DEC, P::equals(std::string("1.5")), "frange 1.5 1.5 | eq_text 1.5"},
      {T_DEC, P::between(BigInt(1), {}), "frange 1.0 inf"},
      // Nothing lies at or above NaN; NaN above leaves its side open.
      {T_DEC, P::between(NAN, BigInt(3)), "nothing"},
      {T_DEC, P::between(std::string("nan"), std::string("-NaN")), "nothing"},
      {T_DEC, P::between(2.0, NAN), "frange 2.0 inf"},
      {T_DEC, P::equals(std::string(" -inf ")), "frange -inf -inf | eq_text  -inf "},
      {T_TEXT, P::between(std::string("a"), std::string("b")), "trange a b"},
      {T_INT, P::between(std::string("E1"), {}), "RequestRefused: the bound 'E1' is not a number, and column 0 holds whole numbers"},
      {T_TEXT, [] {
         P p = P::between(std::string("a"), std::string("b"));
         p.lo_excl = p.hi_excl = true;
         return p;
       }(), "trange a! b!"},
      {T_DEC, P::equals(std::string("abc")), "RequestRefused: the bound 'abc' is not a number, and column 0 holds decimal numbers"},
      // A text beside a number on a text column would turn the number into
      // text: refused.
      {T_TEXT, P::between(std::string("a"), BigInt(100000)),
       "RequestRefused: the bounds 'a' and 100000 mix a text and a number, and column 0 holds text; give both as "
       "text or both as numbers"},
      // A text that reads as a number keeps its text form where the column
      // may be text (a decimal column of leading zeros, a text column),
      // strictness included; on integers it is a number.
      {T_TEXT, P::between(std::string("10"), {}), "range 10 inf | trange 10 -"},
      {T_TEXT, P::between(std::string("07"), std::string("2")), "range 7 2 | trange 07 2"},
      {T_TEXT, P::equals(std::string("10")), "range 10 10 | eq_text 10"},
      {T_DEC, P::between(std::string("081109"), std::string("081110")), "frange 81109.0 81110.0 | trange 081109 081110"},
      {T_TEXT, [] {
         P p = P::between(std::string("2"), std::string("9"));
         p.lo_excl = p.hi_excl = true;
         return p;
       }(), "range 3 8 | trange 2! 9!"},
      {T_INT, [] {
         P p = P::between(std::string("2"), std::string("9.5"));
         p.lo_excl = p.hi_excl = true;
         return p;
       }(), "range 3 9"},
      {T_DEC, [] {
         P p = P::between(std::string("2"), {});
         p.lo_excl = true;
         return p;
       }(), "frange 2.0000000000000004 inf | trange 2! -"},
      // A decimal no double holds keeps its side of every integer, as a
      // number or as text; a strict number bound is settled here too.
      {T_INT, [] {
         P p = P::between(*ExactDecimal::parse("12345678901234566.5"), *ExactDecimal::parse("12459003062399361673.0"));
         p.lo_excl = p.hi_excl = true;
         return p;
       }(), "range 12345678901234567 12459003062399361672"},
      {T_INT, P::between(std::string("12459003062399361672.5"), std::string("12459003062399361673.5")),
       "range 12459003062399361673 12459003062399361673"},
      {T_INT, P::equals(*ExactDecimal::parse("12345678901234566.5")), "range 12345678901234567 12345678901234566"},
      {T_INT, [] {
         P p = P::between(BigInt(5), 9.0);
         p.lo_excl = p.hi_excl = true;
         return p;
       }(), "range 6 8"},
      {T_DEC, [] {
         P p = P::between(*ExactDecimal::parse("0.1"), {});
         p.lo_excl = true;
         return p;
       }(), "frange 0.10000000000000002 inf"},
      // Number bounds stay numbers; a text that is no number stays text.
      {T_TEXT, P::between(BigInt(10), {}), "range 10 inf"},
      {T_TEXT, P::between(std::string("10"), std::string("x")), "trange 10 x"},
      // Bounds no cell can meet answer no rows; a whole-number column takes
      // no NaN and no infinity, as a number as little as as a text.
      {T_INT, P::equals(NAN), "RequestRefused: the bound nan is not a finite number, and column 0 holds whole numbers"},
      {T_INT, P::between(HUGE_VAL, {}),
       "RequestRefused: the bound inf is not a finite number, and column 0 holds whole numbers"},
      {T_INT, P::between(BigInt(1), -HUGE_VAL),
       "RequestRefused: the bound -inf is not a finite number, and column 0 holds whole numbers"},
      {T_DEC, P::between(HUGE_VAL, {}), "frange inf inf"},
      {T_DEC, P::equals(*BigInt::from_decimal(std::string(400, '9'))), "frange inf inf"},
      {T_INT, P::equals({}), "nothing"},
      {T_DEC, P::equals({}), "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm_one(c.type, c.p), c.want);

  // Order is kept; indices outside the table, negative ones included, fail.
  PredicateMap pm;
  pm.set(2, Predicate::equals(BigInt(1)));
  pm.set(0, Predicate::between(BigInt(1), BigInt(2)));
  auto n = QueryableColumnar::norm_predicates(pm, {T_INT, T_TEXT, T_DEC});
  EXPECT_EQ(n.keys(), (std::vector<int64_t>{2, 0}));
  EXPECT_TRUE(QueryableColumnar::norm_predicates({}, {T_INT}).empty());
  for (int64_t bad : {3, -1}) {
    PredicateMap b;
    b.set(bad, Predicate::between({}, {}));
    EXPECT_THROW(QueryableColumnar::norm_predicates(b, {T_INT, T_TEXT, T_DEC}), IndexError) << bad;
  }
}

// id (INT), name (TEXT), price (DEC), row groups of 2:
//   g0 header,1  g1 2,3  g2 4,5 (price nan first)  g3 6
const Bytes kTable =
    "id,name,price\n1,alice,1.5\n2,bob,2.5\n3,carol,3.5\nshort line\n4,dave,nan\n5,\"eve\",5.5\n"
    "6,frank,-1\n";

struct QueryRun {
  Rows rows;
  std::string stats;
};

QueryRun run(const StreamMap& s, const PredicateMap& p = {},
        const std::optional<std::vector<int64_t>>& proj = std::nullopt, const ReadBlock& rb = nullptr) {
  QueryableColumnar q;
  QueryResult r = q.query(s, p, proj, rb);
  QueryRun out;
  for (auto& row : r.rows) out.rows.emplace_back(row.begin(), row.end());
  for (auto& [k, v] : r.stats) out.stats += k + "=" + py_repr(v) + " ";
  return out;
}

// The defaults of `lines` and `not_searched` are kTable's: 8 lines, of which
// the short one is kept verbatim and never searched.
std::string stats_line(int scanned, int total, int blocks, uint64_t bytes, uint64_t total_bytes,
                       int matched, int lines = 8, int not_searched = 1) {
  return "groups_scanned=" + std::to_string(scanned) + " total_groups=" + std::to_string(total) +
         " groups_skipped=" + std::to_string(total - scanned) + " blocks_read=" + std::to_string(blocks) +
         " bytes_read=" + std::to_string(bytes) + " total_block_bytes=" + std::to_string(total_bytes) +
         " matched=" + std::to_string(matched) + " lines=" + std::to_string(lines) +
         " lines_not_searched=" + std::to_string(not_searched) + " ";
}

PredicateMap preds(std::initializer_list<std::pair<int64_t, Predicate>> l) {
  PredicateMap p;
  for (auto& [k, v] : l) p.set(k, v);
  return p;
}

TEST(QcolQuery, PruningStatsAndRows) {
  auto enc = test::encode_text(kTable, 2);
  const StreamMap& s = enc.streams;
  const QcolMeta m = QueryableColumnar::parse_meta(s.at("meta"));
  ASSERT_EQ(m.coltypes, (std::vector<int>{T_INT, T_TEXT, T_DEC}));
  const auto recs = QueryableColumnar::parse_index(s.at("index"), m, QueryableColumnar());
  auto group_bytes = [&](std::vector<int> groups, std::vector<int> cols) {
    uint64_t b = 0;
    for (int g : groups)
      for (int c : cols) b += recs[static_cast<size_t>(g * 3 + c)].clen;
    return b;
  };
  const uint64_t total = s.at("blocks").size();
  using P = Predicate;

  QueryRun r = run(s, preds({{0, P::between(BigInt(2), BigInt(3))}}));
  EXPECT_EQ(r.rows, (Rows{{"2", "bob", "2.5"}, {"3", "carol", "3.5"}}));
  EXPECT_EQ(r.stats, stats_line(1, 4, 3, group_bytes({1}, {0, 1, 2}), total, 2));

  // Zones that only touch a bound keep their group.
  r = run(s, preds({{0, P::between(BigInt(3), BigInt(4))}}), std::vector<int64_t>{0});
  EXPECT_EQ(r.rows, (Rows{{"3"}, {"4"}}));
  EXPECT_EQ(r.stats, stats_line(2, 4, 2, group_bytes({1, 2}, {0}), total, 2));

  // Fractional bounds on integers.
  r = run(s, preds({{0, P::between(1.5, 3.5)}}), std::vector<int64_t>{0});
  EXPECT_EQ(r.rows, (Rows{{"2"}, {"3"}}));
  EXPECT_TRUE(run(s, preds({{0, P::equals(2.5)}})).rows.empty());

  // A NaN cell is in no range, pruned or not: g2's zone is NaN and is read.
  // A NaN zone bounds none of its block's values, so whether the column
  // holds doubles (which decides how a whole number past 2^53 compares) is
  // read from the column itself, in every group (with the first row's
  // cells, which the header rule asks for).
  r = run(s, preds({{2, P::between(BigInt(5), BigInt(6))}}), std::vector<int64_t>{0, 2});
  EXPECT_EQ(r.rows, (Rows{{"5", "5.5"}}));
  EXPECT_EQ(r.stats, stats_line(1, 4, 6, group_bytes({2}, {0}) + group_bytes({0}, {0}) + group_bytes({0, 1, 2, 3}, {2}),
                                total, 1));
  r = run(s, preds({{2, P::between({}, {})}}), std::vector<int64_t>{0});
  EXPECT_EQ(r.rows, (Rows{{"1"}, {"2"}, {"3"}, {"5"}, {"6"}}));
  // Nothing lies at or above a NaN lower bound (NaN cells never match); a
  // NaN upper bound leaves that side open.
  EXPECT_TRUE(run(s, preds({{2, P::between(NAN, BigInt(3))}}), std::vector<int64_t>{0}).rows.empty());
  EXPECT_EQ(run(s, preds({{2, P::between(std::string("3"), std::string("nan"))}}), std::vector<int64_t>{0}).rows,
            (Rows{{"3"}, {"5"}}));

  // Everything pruned: nothing is read.
  r = run(s, preds({{0, P::between(BigInt(100), {})}}));
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.stats, stats_line(0, 4, 0, 0, total, 0));

  // Empty projection: no records without predicates, empty ones with.
  r = run(s, {}, std::vector<int64_t>{});
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.stats, stats_line(4, 4, 0, 0, total, 0));
  r = run(s, preds({{0, P::between(BigInt(5), {})}}), std::vector<int64_t>{});
  EXPECT_EQ(r.rows, (Rows{{}, {}}));

  // Repeated projection index, predicate outside the projection. Group 0
  // also reads its first integer cell: whether the first row is the header.
  r = run(s, preds({{1, P::equals(std::string("bob"))}}), std::vector<int64_t>{2, 2});
  EXPECT_EQ(r.rows, (Rows{{"2.5", "2.5"}}));
  EXPECT_EQ(r.stats, stats_line(4, 4, 9, group_bytes({0, 1, 2, 3}, {1, 2}) + group_bytes({0}, {0}), total, 1));

  // All rows; the header is none of them, and verbatim lines never appear.
  r = run(s);
  EXPECT_EQ(r.rows.size(), 6u);
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"1", "alice", "1.5"}));
  EXPECT_TRUE(run(s, preds({{1, P::equals(std::string("name"))}})).rows.empty());

  // Text equality compares a quoted cell's value, not its quotes.
  EXPECT_EQ(run(s, preds({{1, P::equals(std::string("eve"))}}), std::vector<int64_t>{1}).rows,
            (Rows{{"\"eve\""}}));
  EXPECT_TRUE(run(s, preds({{1, P::equals(std::string("\"eve\""))}}), std::vector<int64_t>{0}).rows.empty());
}

TEST(QcolQuery, CellSemantics) {
  using P = Predicate;
  // An integer column whose first cell is "007": that row is the header, so
  // the answer does not depend on pruning.
  auto e = test::encode_text("007,x\n1,a\n2,b\n", 1);
  EXPECT_TRUE(run(e.streams, preds({{0, P::equals(BigInt(7))}})).rows.empty());
  auto e2 = test::encode_text("007,x\n1,a\n2,b\n");
  EXPECT_TRUE(run(e2.streams, preds({{0, P::equals(BigInt(7))}})).rows.empty());

  // A range on a text column reads cells leniently, by their values.
  auto t = test::encode_text("v\n 7\n+7\n007\n7_0\nseven\n\"7\"\n");
  EXPECT_EQ(run(t.streams, preds({{0, P::between(BigInt(7), BigInt(7))}})).rows,
            (Rows{{" 7"}, {"+7"}, {"007"}, {"\"7\""}}));
  // Text bounds compare values as text; decimals on a text column as numbers.
  EXPECT_EQ(run(t.streams, preds({{0, P::between(std::string("7_"), std::string("z"))}})).rows,
            (Rows{{"7_0"}, {"seven"}}));
  auto nulls = test::encode_text("s\n10.5\n\n12.0\n11.5\n9\n");
  EXPECT_EQ(run(nulls.streams, preds({{0, P::between(BigInt(10), BigInt(14))}})).rows,
            (Rows{{"10.5"}, {"12.0"}, {"11.5"}}));
  // A range open at both ends keeps every value of a text column, whatever
  // it looks like, and leaves out the empty field alone (a null), as on a
  // column of numbers; a quoted empty text is a value.
  auto mixed = test::encode_text("id,v\n1,x\n2,\n3,\"\"\n4,9\n5,ab c\n");
  EXPECT_EQ(run(mixed.streams, preds({{1, P::between({}, {})}}), std::vector<int64_t>{0}).rows,
            (Rows{{"1"}, {"3"}, {"4"}, {"5"}}));
  EXPECT_EQ(run(nulls.streams, preds({{0, P::between({}, {})}})).rows.size(), 4u);
  // Decimal equality compares doubles.
  auto d = test::encode_text("p\n1.50\n2\n");
  EXPECT_EQ(run(d.streams, preds({{0, P::equals(1.5)}})).rows, (Rows{{"1.50"}}));
  // Quote cells: "" is the empty value; " is itself; doubled quotes undone.
  auto q = test::encode_text("k,n\n\"\",1\n\",2\n\"a\"\"b\",3\n");
  EXPECT_EQ(run(q.streams, preds({{0, P::equals(std::string(""))}}), std::vector<int64_t>{1}).rows,
            (Rows{{"1"}}));
  EXPECT_TRUE(run(q.streams, preds({{0, P::equals(std::string("\"\""))}}), std::vector<int64_t>{1}).rows.empty());
  EXPECT_EQ(run(q.streams, preds({{0, P::equals(std::string("a\"b"))}}), std::vector<int64_t>{1}).rows,
            (Rows{{"3"}}));
  EXPECT_EQ(run(q.streams, preds({{0, P::equals(std::string("\""))}}), std::vector<int64_t>{1}).rows,
            (Rows{{"2"}}));

  // No structured rows at all.
  auto none = test::encode_text("a,b\n", std::nullopt, false, false, ",", 0);
  EXPECT_EQ(run(none.streams).stats, stats_line(0, 0, 0, 0, 0, 0, 0, 0));
  // Lines of another shape are counted, not searched.
  auto odd = test::encode_text("a,b\n1,2\n3,4,5\n\n6,7\n");
  EXPECT_EQ(run(odd.streams).rows, (Rows{{"1", "2"}, {"6", "7"}}));
  EXPECT_NE(run(odd.streams).stats.find(" lines=5 lines_not_searched=2 "), std::string::npos);
}

// A text bound that reads as a number compares with the column's type as a
// CSV reader types it: text on a text column, a number on a column of
// numbers and empty cells, text on a stored decimal column of leading
// zeros; every row group is read so the answer never depends on pruning.
TEST(QcolQuery, TextBoundsFollowTheColumnType) {
  using P = Predicate;
  auto strict = [](P p) {
    p.lo_excl = p.hi_excl = true;
    return p;
  };
  struct Case {
    const char* table;
    Predicate p;
    Rows want;
  };
  const std::vector<Case> cases = {
      {"id,t\n1,10.30 a\n2,07.26 b\n3,abc\n", P::between(std::string("10"), {}), {{"1", "10.30 a"}, {"3", "abc"}}},
      {"id,t\n1,10.30 a\n2,07.26 b\n3,abc\n", P::between(std::string("07"), std::string("2")),
       {{"1", "10.30 a"}, {"2", "07.26 b"}}},
      {"id,t\n1,7\n2,10\n3,9x\n", P::equals(std::string("7.0")), {}},
      {"id,t\n1,7\n2,10\n3,9x\n", strict(P::between(std::string("1"), std::string("9"))), {{"1", "7"}, {"2", "10"}}},
      // Numbers and empty cells: numbers.
      {"id,t\n1,1\n2,\n3,9.5\n4,12\n", P::between(std::string("9"), std::string("20")),
       {{"3", "9.5"}, {"4", "12"}}},
      {"id,t\n1,1\n2,\n3,9.5\n4,12\n", P::equals(std::string("12.0")), {{"4", "12"}}},
      {"id,t\n1,1\n2,\n3,9.5\n4,12\n", strict(P::between(std::string("1"), std::string("12"))), {{"3", "9.5"}}},
      // Leading zeros: text, though stored as decimals.
      {"id,d\n1,081109\n2,081110\n3,90000\n", P::between(std::string("081110"), {}),
       {{"2", "081110"}, {"3", "90000"}}},
      {"id,d\n1,081109\n2,081110\n3,90000\n", P::equals(std::string("81109")), {}},
      {"id,d\n1,1.5\n2,2.25\n3,10\n", P::between(std::string("2"), {}), {{"2", "2.25"}, {"3", "10"}}},
  };
  for (const Case& c : cases)
    for (std::optional<int64_t> rg : {std::optional<int64_t>(), std::optional<int64_t>(1)}) {
      auto e = test::encode_text(c.table, rg);
      EXPECT_EQ(run(e.streams, preds({{1, c.p}})).rows, c.want) << c.table << " rg " << rg.value_or(0);
      // Another predicate that prunes groups does not change the judgement.
      auto withid = run(e.streams, preds({{0, P::between(BigInt(3), {})}, {1, c.p}})).rows;
      Rows want3;
      for (const auto& r : c.want)
        if (r[0] == "3" || r[0] == "4") want3.push_back(r);
      EXPECT_EQ(withid, want3) << c.table;
    }
}

// A file's line ends never change what its columns hold: the same table
// with LF and with CR LF line ends has the same types and zone maps, in the
// in-memory and the streaming encode, and answers every question alike (a
// whole-number column last, whose 19-digit values no double tells apart,
// takes '0x10' and refuses 'nan' either way). The bytes still round-trip.
TEST(QcolQuery, LineEndsNeverChangeAType) {
  using P = Predicate;
  const char* const tables[] = {
      "id,big\n1,1000000000000000001\n2,1000000000000000000\n3,9007199254740993\n4,16\n",
      "id,f\n1,1.5\n2,2.25\n3,nan\n",
      "big,id\n1000000000000000001,1\n1000000000000000000,2\n",
      "id,t\n1,x\n2,\n3,9\n",
  };
  const std::vector<Predicate> asks = {
      P::equals(std::string("1000000000000000001")),
      P::between(std::string("1000000000000000001"), std::string("1000000000000000001")),
      P::between(BigInt::from_decimal("1000000000000000001").value(), {}),
      P::between(std::string("0x10"), std::string("0x10")),
      P::between(std::string("nan"), {}),
      P::equals(std::string("2.25")),
      P::between(std::string("9"), {}),
  };
  for (const char* lf : tables) {
    std::string crlf;
    for (const char* c = lf; *c; ++c) crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
    for (std::optional<int64_t> rg : {std::optional<int64_t>(), std::optional<int64_t>(2)}) {
      SCOPED_TRACE(std::string(lf) + " rg " + std::to_string(rg.value_or(0)));
      std::vector<StreamMap> encodes;
      for (const std::string& text : {std::string(lf), crlf}) {
        encodes.push_back(test::encode_text(text, rg).streams);
        const TempFile f = test::csv_file(text);
        encodes.push_back(QueryableColumnar(",").encode_streaming(f.path(), rg.value_or(16384)).streams);
        QueryableColumnar q;
        EXPECT_EQ(q.decode(encodes.back()), text);
      }
      const QcolMeta want = QueryableColumnar::parse_meta(encodes[0].at("meta"));
      const auto zones = [&](const StreamMap& s) {
        std::string out;
        const QcolMeta m = QueryableColumnar::parse_meta(s.at("meta"));
        for (const BlockRecord& r : QueryableColumnar::parse_index(s.at("index"), m, QueryableColumnar()))
          out += r.zone == ZoneKind::integer   ? BigInt::from_i128(r.imin).str() + ".." + BigInt::from_i128(r.imax).str() + " "
                 : r.zone == ZoneKind::decimal ? py_repr(Value(r.dmin)) + ".." + py_repr(Value(r.dmax)) + " "
                                               : std::string("- ");
        return out;
      };
      for (const StreamMap& s : encodes) {
        EXPECT_EQ(QueryableColumnar::parse_meta(s.at("meta")).coltypes, want.coltypes);
        EXPECT_EQ(zones(s), zones(encodes[0]));
      }
      const int64_t col = want.ncols - 1;
      for (const Predicate& p : asks) {
        const auto answer = [&](const StreamMap& s) {
          try {
            std::string rows;
            for (const auto& row : run(s, preds({{col, p}})).rows) rows += row.at(0) + " ";
            return rows;
          } catch (const RequestRefused& e) {
            return std::string("refused: ") + e.what();
          }
        };
        for (const StreamMap& s : encodes) EXPECT_EQ(answer(s), answer(encodes[0])) << norm_one(want.coltypes.back(), p);
      }
    }
  }
  // What the whole-number column answers, either way.
  const auto e = test::encode_text("id,big\r\n1,1000000000000000001\r\n2,1000000000000000000\r\n");
  EXPECT_EQ(run(e.streams, preds({{1, P::equals(std::string("1000000000000000001"))}})).rows, (Rows{{"1", "1000000000000000001"}}));
  EXPECT_EQ(run(e.streams, preds({{1, P::between(std::string("0x10"), {})}})).rows.size(), 2u);
  EXPECT_THROW(run(e.streams, preds({{1, P::between(std::string("nan"), {})}})), RequestRefused);
}

TEST(QcolQuery, BloomPruning) {
  // 99 distinct names and a header in groups of 50, half of them quoted.
  Bytes data = "name,n\n";
  for (int i = 0; i < 99; ++i)
    data += (i % 2 ? "\"key" + std::to_string(i) + "\"" : "key" + std::to_string(i)) + "," +
            std::to_string(i) + "\n";
  for (bool bloom : {false, true}) {
    auto enc = test::encode_text(data, 50, false, bloom);
    ASSERT_EQ(enc.streams.contains("bloom"), bloom);
    for (int i : {10, 71}) {
      QueryRun r = run(enc.streams, preds({{0, Predicate::equals("key" + std::to_string(i))}}),
                  std::vector<int64_t>{1});
      EXPECT_EQ(r.rows, (Rows{{std::to_string(i)}}));
      // With filters the other group is skipped without reading a block
      // (the header label sits in group 0 with rows 0..48).
      const int other_skipped = bloom ? 1 : 0;
      EXPECT_NE(r.stats.find("groups_skipped=" + std::to_string(other_skipped) + " "), std::string::npos)
          << r.stats;
    }
    EXPECT_TRUE(run(enc.streams, preds({{0, Predicate::equals(std::string("nope"))}})).rows.empty());
  }
}

// A table's streams without its blocks, which come through a block reader
// that records each read.
struct RecordedReads {
  explicit RecordedReads(const StreamMap& streams)
      : recs(QueryableColumnar::parse_index(streams.at("index"), QueryableColumnar::parse_meta(streams.at("meta")),
                                            QueryableColumnar())),
        small(streams),
        blocks(small.at("blocks")) {
    small.erase("blocks");
  }
  ReadBlock reader() {
    return [this](uint64_t off, uint64_t len) {
      reads.emplace_back(off, len);
      return blocks.substr(off, len);
    };
  }
  // The bytes read of block `b`.
  uint64_t read_of(size_t b) const {
    uint64_t n = 0;
    for (const auto& [off, len] : reads)
      if (off >= recs[b].off && off < recs[b].off + recs[b].clen) n += len;
    return n;
  }

  std::vector<BlockRecord> recs;
  StreamMap small;
  Bytes blocks;
  std::vector<std::pair<uint64_t, uint64_t>> reads;
};

// A lookup on a text column whose bloom filters rule out every row group
// reads of that column only the front of row group 0's block, which shows
// it holds words, not dates; a column of dates is read whole, each block
// once, and compares as dates. Both block codecs decode from the front;
// blocks are read through a block reader, or held in memory.
TEST(QcolQuery, ABloomPrunedLookupReadsTheFrontOfAWordColumn) {
  Bytes data = "msg,d\n";
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2999; ++i)  // with the header, two row groups of 1500
    data += "Receiving block blk_" + std::to_string(rng()) + " src: /10.250." + std::to_string(rng() % 256) +
            ",2024-" + std::to_string(1 + i % 12) + "-" + std::to_string(1 + i % 28) + "\n";
  for (const char* backend : {"xz", "zstd"}) {
    SCOPED_TRACE(backend);
    const auto enc = test::encode_text(data, 1500, false, true, ",", std::nullopt, backend);
    RecordedReads rec(enc.streams);
    ASSERT_EQ(rec.recs.size(), 4u);
    const PredicateMap word = preds({{0, Predicate::equals(std::string("nope"))}});
    const QueryRun by_reader = run(rec.small, word, std::vector<int64_t>{0}, rec.reader());
    EXPECT_TRUE(by_reader.rows.empty());
    EXPECT_GT(rec.read_of(0), 0u);
    EXPECT_LT(rec.read_of(0), rec.recs[0].clen / 4);
    EXPECT_EQ(rec.read_of(2), 0u);
    EXPECT_NE(by_reader.stats.find("bytes_read=" + std::to_string(rec.read_of(0)) + " "), std::string::npos)
        << by_reader.stats;
    EXPECT_TRUE(run(enc.streams, word, std::vector<int64_t>{0}).rows.empty());

    rec.reads.clear();
    const PredicateMap date = preds({{1, Predicate::equals(std::string("2024-1-1"))}});
    const QueryRun dates = run(rec.small, date, std::vector<int64_t>{1}, rec.reader());
    EXPECT_EQ(dates.rows.size(), 36u);  // i = 0 (mod 84)
    EXPECT_EQ(rec.read_of(1), rec.recs[1].clen);
    EXPECT_EQ(rec.read_of(3), rec.recs[3].clen);
    EXPECT_EQ(run(enc.streams, date, std::vector<int64_t>{1}).rows, dates.rows);
  }

  // A large block of timestamps: its front shows no word, so the block is
  // read whole after a short head, not in ever larger pieces to its end
  // (each a request on a remote road, and the whole decoded twice): a
  // few pieces at its front (zstd reads a block header, then its block).
  Bytes stamps = "ts\n";
  for (int i = 0; i < 40000; ++i)
    stamps += "2024-" + std::to_string(1 + rng() % 12) + "-" + std::to_string(1 + rng() % 28) + " " +
              std::to_string(rng() % 24) + ":" + std::to_string(10 + rng() % 50) + ":" +
              std::to_string(10 + rng() % 50) + "\n";
  for (const char* backend : {"xz", "zstd"}) {
    SCOPED_TRACE(backend);
    const auto enc = test::encode_text(stamps, 65536, false, true, ",", std::nullopt, backend);
    RecordedReads rec(enc.streams);
    ASSERT_EQ(rec.recs.size(), 1u);
    ASSERT_GT(rec.recs[0].clen, uint64_t(100) << 10);
    const PredicateMap after = preds({{0, Predicate::between(std::string("2024-06-01T00:00"), PredValue{})}});
    const QueryRun got = run(rec.small, after, std::nullopt, rec.reader());
    EXPECT_EQ(got.rows, run(enc.streams, after).rows);
    EXPECT_GT(got.rows.size(), 15000u);
    EXPECT_EQ(rec.read_of(0), rec.recs[0].clen);
    EXPECT_LE(rec.reads.size(), 4u);
  }
}

TEST(QcolQuery, ReadBlockCallbackAndBadIndices) {
  auto enc = test::encode_text(kTable, 2);
  StreamMap small = enc.streams;
  const Bytes blocks = small.at("blocks");
  small.erase("blocks");
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  ReadBlock rb = [&](uint64_t off, uint64_t len) {
    calls.emplace_back(off, len);
    return blocks.substr(off, len);
  };
  QueryRun viacb = run(small, preds({{0, Predicate::between(BigInt(2), {})}}), std::vector<int64_t>{2, 0}, rb);
  QueryRun direct = run(enc.streams, preds({{0, Predicate::between(BigInt(2), {})}}), std::vector<int64_t>{2, 0});
  EXPECT_EQ(viacb.rows, direct.rows);
  // The front of group 0's block of column 0, for its first row (a row
  // written "0x10" its zone map would not hold; here the header), then
  // groups 1..3, columns 0 and 2.
  ASSERT_EQ(calls.size(), 7u);
  uint64_t sum = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) {
      EXPECT_GT(calls[i].first, calls[i - 1].first);
    }
    sum += calls[i].second;
  }
  EXPECT_EQ(viacb.stats, stats_line(3, 4, 7, sum, 0, 5));

  // Bad column indices fail before any block is fetched.
  calls.clear();
  QueryableColumnar q;
  EXPECT_THROW(q.query(small, preds({{-1, Predicate::between({}, {})}}), std::nullopt, rb), IndexError);
  EXPECT_THROW(q.query(small, preds({{3, Predicate::between({}, {})}}), std::nullopt, rb), IndexError);
  EXPECT_THROW(q.query(small, {}, std::vector<int64_t>{0, 3}, rb), IndexError);
  EXPECT_THROW(q.query(small, {}, std::vector<int64_t>{-1}, rb), IndexError);
  EXPECT_TRUE(calls.empty());

  StreamMap no_meta = enc.streams;
  no_meta.erase("meta");
  EXPECT_THROW(q.query(no_meta), KeyError);
  // A blocks stream cut short shows up as a damaged or empty block.
  StreamMap cut = enc.streams;
  cut.at("blocks").resize(3);
  EXPECT_THROW(q.query(cut, {}, std::vector<int64_t>{2}), ValueError);
}

// A headerless table whose first row holds a whole number written otherwise
// than in canonical digits ("0x10", "-05", " 12", quoted) above canonical
// ones: a CSV reader reads that row as a row, and row group 0's zone map,
// which holds the canonical numbers alone, does not rule it out, whether the
// caller gives the first row's cells or the codec reads them from the front
// of the block. A header of words is read so too and stays no row.
TEST(QcolQuery, AFirstRowOutsideTheZoneMapIsARow) {
  struct Case {
    const char* text;
    int64_t lo, hi;
    size_t rows;
  } cases[] = {
      {"0x10,a\n5,b\n7,c\n9,d\n", 10, 20, 1},  {"0b1100,a\n5,b\n7,c\n9,d\n", 10, 20, 1},
      {"-05,a\n5,b\n7,c\n9,d\n", -10, 0, 1},   {" 12,a\n5,b\n7,c\n9,d\n", 10, 20, 1},
      {"\"12\",a\n5,b\n7,c\n9,d\n", 10, 20, 1}, {"n,w\n5,b\n7,c\n9,d\n", 10, 20, 0},
      {"0x10,a\n5,b\n7,c\n9,d\n", 20, 30, 0},
  };
  for (const Case& c : cases) {
    for (int64_t rg : {2, 100}) {
      SCOPED_TRACE(std::string(c.text) + " in row groups of " + std::to_string(rg));
      const auto enc = test::encode_text(c.text, rg);
      ASSERT_EQ(QueryableColumnar::parse_meta(enc.streams.at("meta")).coltypes[0], T_INT);
      const PredicateMap where = preds({{0, Predicate::between(BigInt(c.lo), BigInt(c.hi))}});
      EXPECT_EQ(run(enc.streams, where).rows.size(), c.rows);
      // Through a block callback, the front of the first block read once.
      StreamMap small = enc.streams;
      const Bytes blocks = small.at("blocks");
      small.erase("blocks");
      const QueryRun via = run(small, where, std::nullopt, [&](uint64_t off, uint64_t len) { return blocks.substr(off, len); });
      EXPECT_EQ(via.rows.size(), c.rows);
      // The caller's cells, with no block read for them.
      const std::vector<Bytes> first = {Bytes(c.text, std::strchr(c.text, ',') - c.text), "a"};
      size_t calls = 0;
      const QueryResult given = QueryableColumnar().query(
          small, where, std::nullopt,
          [&](uint64_t off, uint64_t len) {
            ++calls;
            return blocks.substr(off, len);
          },
          std::nullopt, std::nullopt, [&](size_t col) { return first.at(col); });
      EXPECT_EQ(given.rows.size(), c.rows);
      // Every group ruled out reads no block.
      if (c.rows == 0) {
        EXPECT_EQ(calls, 0u);
      }
    }
  }
}

TEST(QcolQuery, PoolAndSerialAgree) {
  auto body = [] {
    auto enc = test::encode_text(test::many_rows(200), 16, false, false, ",", std::nullopt, "zstd");
    QueryableColumnar q;
    PredicateMap p;
    p.set(0, Predicate::between(BigInt(-10), BigInt(20)));
    QueryResult r = q.query(enc.streams, p);
    std::string out;
    for (auto& row : r.rows)
      for (auto& c : row) out += c + "|";
    for (auto& [k, v] : r.stats) out += k + "=" + py_repr(v) + " ";
    return out;
  };
  const std::string serial = test::run_in_child({{"QV5_DECODE_WORKERS", "1"}}, body);
  const std::string pooled = test::run_in_child({{"QV5_DECODE_WORKERS", "8"}}, body);
  EXPECT_EQ(serial.rfind("ERROR", 0), std::string::npos) << serial;
  EXPECT_EQ(serial, pooled);
}

// An independent filter for the brute-force test: the cell rules written out
// from their description, sharing no code with the codec.
namespace oracle {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view t) {
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

// An integer column's cell has a value only in canonical form.
std::optional<long long> canonical_int(std::string_view c) {
  if (c == "0" || c == "-0") return 0;
  std::string_view d = c.substr(!c.empty() && c[0] == '-' ? 1 : 0);
  if (d.empty() || d[0] == '0' || d.size() > 17) return std::nullopt;
  for (char ch : d)
    if (ch < '0' || ch > '9') return std::nullopt;
  return std::stoll(std::string(c));
}

// int(): blanks around, a sign, digits with single underscores between them.
std::optional<long long> lenient_int(std::string_view c) {
  c = trim(c);
  bool neg = false;
  if (!c.empty() && (c[0] == '+' || c[0] == '-')) neg = c[0] == '-', c.remove_prefix(1);
  if (c.empty() || c.front() == '_' || c.back() == '_' || c.size() > 17) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] == '_' && c[i + 1] != '_') continue;
    if (c[i] < '0' || c[i] > '9') return std::nullopt;
    digits.push_back(c[i]);
  }
  long long v = std::stoll(digits);
  return neg ? -v : v;
}

// float() of the cell without one pair of surrounding quotes.
std::optional<double> as_float(std::string_view c) {
  if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
  std::string t(trim(c));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

double as_double(const PredValue& v) {
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto b = std::get_if<BigInt>(&v)) return b->to_double();
  return *as_float(std::get<std::string>(v));
}

bool accepts(const Predicate& p, int type, std::string_view cell) {
  const bool open_lo = std::holds_alternative<std::monostate>(p.lo);
  const bool open_hi = std::holds_alternative<std::monostate>(p.hi);
  if (type == T_DEC) {
    auto x = as_float(cell);
    if (!x || std::isnan(*x)) return false;
    if (p.kind == Predicate::Kind::eq) return *x == as_double(p.lo);
    double lo = open_lo ? NAN : as_double(p.lo), hi = open_hi ? NAN : as_double(p.hi);
    if (!open_lo && std::isnan(lo)) return false;  // nothing lies at or above NaN
    return !(*x < lo) && !(*x > hi);               // a NaN upper bound excludes nothing
  }
  if (p.kind == Predicate::Kind::eq && type != T_INT) {
    // The value a CSV reader gives (these cells hold no doubled quotes).
    const std::string& s = std::get<std::string>(p.lo);
    const bool quoted = cell.size() >= 2 && cell.front() == '"' && cell.back() == '"';
    return (quoted ? cell.substr(1, cell.size() - 2) : cell) == s;
  }
  auto x = type == T_INT ? canonical_int(cell) : lenient_int(cell);
  if (!x) return false;
  const double xd = static_cast<double>(*x);
  if (p.kind == Predicate::Kind::eq) return xd == as_double(p.lo);
  return (open_lo || xd >= as_double(p.lo)) && (open_hi || xd <= as_double(p.hi));
}

}  // namespace oracle

// The query must return exactly what filtering every structured row of the
// input returns, whatever the pruning did.
TEST(QcolQuery, MatchesBruteForceFilter) {
  std::mt19937 rng(2024);
  auto pick = [&](std::vector<std::string> v) { return v[rng() % v.size()]; };
  for (int iter = 0; iter < 40; ++iter) {
    const int nrows = 5 + static_cast<int>(rng() % 80);
    Bytes data = "a,b,c,d\n";
    for (int i = 0; i < nrows; ++i) {
      std::vector<std::string> cells;
      cells.push_back(std::to_string(static_cast<int>(rng() % 200) - 100));
      if (rng() % 9) {
        cells.push_back(std::to_string(static_cast<int>(rng() % 1000) - 500));
        cells.back().append(".").append(std::to_string(rng() % 100));
      } else {
        cells.push_back(pick({"nan", "-inf", "\"2.5\"", "1e3"}));
      }
      cells.push_back(pick({"x", "y", "\"x\"", std::string("z").append(std::to_string(rng() % 50)), "", " 7", "007"}));
      cells.push_back(pick({"1", "-3", "abc", "12", "+4", " 2_0 "}));
      for (size_t c = 0; c < cells.size(); ++c) data.append(c ? "," : "").append(cells[c]);
      data.push_back('\n');
      if (rng() % 17 == 0) data += "verbatim line\n";
    }
    const int64_t rg = 1 + static_cast<int64_t>(rng() % 12);
    auto enc = test::encode_text(data, rg, false, rng() % 2 == 0, ",", std::nullopt, "zstd");
    const std::vector<int> types = QueryableColumnar::parse_meta(enc.streams.at("meta")).coltypes;
    ASSERT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{T_INT, T_DEC, T_TEXT}));

    PredicateMap p;
    if (rng() % 2) {
      int lo = static_cast<int>(rng() % 200) - 100;
      p.set(0, Predicate::between(BigInt(lo), rng() % 3 ? PredValue(BigInt(lo + static_cast<int>(rng() % 60)))
                                                       : PredValue()));
    }
    if (rng() % 2) {
      PredValue lo = static_cast<double>(rng() % 600) - 300.5, hi = 400.25;
      if (rng() % 4 == 0) lo = NAN;
      if (rng() % 4 == 0) hi = std::string("nan");
      p.set(1, Predicate::between(lo, hi));
    }
    if (rng() % 2) p.set(2, Predicate::equals(pick({"x", "y", "z3", "\"x\"", "", "7"})));
    if (rng() % 3 == 0) p.set(3, Predicate::between(BigInt(-3), BigInt(20)));
    if (rng() % 4 == 0) p.set(0, Predicate::equals(static_cast<double>(rng() % 40) - 20.5 + (rng() % 2) * 0.5));

    QueryRun got = run(enc.streams, p);

    Rows want;
    size_t start = data.find('\n') + 1;  // the header line is no row
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      std::string line = data.substr(start, nl - start);
      start = nl + 1;
      std::vector<std::string> cells;
      for (size_t a = 0;;) {
        size_t comma = line.find(',', a);
        cells.push_back(line.substr(a, comma - a));
        if (comma == std::string::npos) break;
        a = comma + 1;
      }
      if (cells.size() != 4) continue;
      bool ok = true;
      for (const auto& [col, pred] : p) ok = ok && oracle::accepts(pred, types[size_t(col)], cells[size_t(col)]);
      if (ok) want.push_back(cells);
    }
    ASSERT_EQ(got.rows, want) << "iteration " << iter << " rg " << rg;
  }
}

}  // namespace
}  // namespace qv5
