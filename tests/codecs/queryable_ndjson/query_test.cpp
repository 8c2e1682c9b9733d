// The pruning query: predicate kinds, statistics, block fetches, and the
// answers of a brute-force filter written independently of the codec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "qjson_test_util.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows rows_of(const QueryResult& r) {
  Rows out;
  for (const auto& row : r.rows) out.emplace_back(row.begin(), row.end());
  return out;
}

std::string stat(const QueryResult& r, const char* key) { return py_repr(r.stats.at(key)); }

// Six structured rows in three groups of two, plus a verbatim line. Column
// i is an integer column under a text label, d a decimal column with a NaN,
// t a text column of numbers, quoted numbers and a literal.
const Bytes kTable =
    "{\"i\":\"x\",\"d\":1.5,\"t\":\"abc\"}\n"
    "{\"i\":3,\"d\":2.5,\"t\":5}\n"
    "not json\n"
    "{\"i\":10,\"d\":\"nan\",\"t\":\"5\"}\n"
    "{\"i\":20,\"d\":-1,\"t\":12}\n"
    "{\"i\":25,\"d\":4e1,\"t\":\"12\"}\n"
    "{\"i\":40,\"d\":3,\"t\":true}\n";

TEST(QjsonQuery, PredicateTable) {
  const EncodeResult enc = test::encode_text(kTable, 2);
  ASSERT_EQ(QueryableJSON::parse_meta(enc.streams.at("meta")).coltypes,
            (std::vector<int>{T_INT, T_DEC, T_TEXT}));
  using P = Predicate;
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, Predicate>> where;
    std::optional<std::vector<int64_t>> select;
    Rows want;
    std::string scanned, blocks_read;
  };
  const std::vector<Case> cases = {
      {"int range", {{0, P::between(BigInt(10), BigInt(20))}}, std::vector<int64_t>{0},
       {{"10"}, {"20"}}, "1", "1"},
      {"bound touching a zone map", {{0, P::between(BigInt(3), BigInt(3))}}, std::vector<int64_t>{0},
       {{"3"}}, "1", "1"},
      // A number bound compares numerically with every value that is a
      // number, a string's decoded value too, for ranges as for "=".
      {"range on text", {{2, P::between(BigInt(10), BigInt(20))}}, std::vector<int64_t>{2},
       {{"12"}, {"\"12\""}}, "3", "3"},
      {"number eq on text", {{2, P::equals(BigInt(12))}}, std::vector<int64_t>{0},
       {{"20"}, {"25"}}, "3", "6"},
      {"eq text raw or unquoted", {{2, P::equals(std::string("5"))}}, std::vector<int64_t>{0},
       {{"3"}, {"10"}}, "3", "6"},
      // A JSON string is its decoded value: its quotes are no part of it.
      {"eq text in quotes is another text", {{2, P::equals(std::string("\"12\""))}}, std::vector<int64_t>{0},
       {}, "3", "6"},
      {"eq string value and number", {{2, P::equals(std::string("12"))}}, std::vector<int64_t>{0},
       {{"20"}, {"25"}}, "3", "6"},
      // A text range compares a string's value as text ("5" > "12").
      {"text range on strings", {{2, P::between(std::string("2"), std::string("9"))}}, std::vector<int64_t>{0},
       {{"3"}, {"10"}}, "3", "6"},
      {"eq int", {{0, P::equals(std::string("25"))}}, std::nullopt,
       {{"25", "4e1", "\"12\""}}, "1", "3"},
      // A NaN cell is in no range, whether or not its group is pruned.
      {"float range", {{1, P::between(BigInt(2), BigInt(3))}}, std::vector<int64_t>{1},
       {{"2.5"}, {"3"}}, "3", "3"},
      {"duplicate projection", {}, std::vector<int64_t>{2, 0, 2},
       {{"\"abc\"", "\"x\"", "\"abc\""}, {"5", "3", "5"}, {"\"5\"", "10", "\"5\""},
        {"12", "20", "12"}, {"\"12\"", "25", "\"12\""}, {"true", "40", "true"}},
       "3", "6"},
      {"empty projection", {}, std::vector<int64_t>{}, {}, "3", "0"},
      {"empty projection with predicate", {{0, P::between(BigInt(10), BigInt(20))}},
       std::vector<int64_t>{}, {{}, {}}, "1", "1"},
      {"open bound", {{0, P::between({}, BigInt(3))}}, std::vector<int64_t>{0}, {{"3"}}, "1", "1"},
  };
  for (const auto& c : cases) {
    PredicateMap where;
    for (const auto& [col, p] : c.where) where.set(col, p);
    QueryResult r = QueryableJSON().query(enc.streams, where, c.select);
    EXPECT_EQ(rows_of(r), c.want) << c.name;
    EXPECT_EQ(stat(r, "groups_scanned"), c.scanned) << c.name;
    EXPECT_EQ(stat(r, "blocks_read"), c.blocks_read) << c.name;
    EXPECT_EQ(stat(r, "total_groups"), "3");
    EXPECT_EQ(stat(r, "matched"), std::to_string(c.want.size())) << c.name;
  }
  // Columns outside the table are refused before any block is read.
  PredicateMap bad;
  bad.set(-1, Predicate::equals(BigInt(1)));
  EXPECT_EQ(test::error_of([&] { QueryableJSON().query(enc.streams, bad); }),
            "IndexError: qjson: column index -1 out of range");
  EXPECT_EQ(test::error_of([&] { QueryableJSON().query(enc.streams, {}, std::vector<int64_t>{3}); }),
            "IndexError: qjson: column index 3 out of range");
}

// A byte-order mark opening the file hides no record: the first one is a
// row like the others, and every line is searched.
TEST(QjsonQuery, TheFirstRecordAfterAByteOrderMarkIsARow) {
  const EncodeResult enc = test::encode_text("\xEF\xBB\xBF{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n{\"a\":3,\"b\":\"x\"}\n");
  PredicateMap where;
  where.set(1, Predicate::equals(Bytes("x")));
  const QueryResult r = QueryableJSON().query(enc.streams, where, std::vector<int64_t>{0});
  EXPECT_EQ(rows_of(r), (Rows{{"1"}, {"3"}}));
  EXPECT_EQ(stat(r, "lines_not_searched"), "0");
}

TEST(QjsonQuery, BlocksComeThroughTheReaderInOrder) {
  const EncodeResult enc = test::encode_text(kTable, 2);
  const QcolMeta m = QueryableJSON::parse_meta(enc.streams.at("meta"));
  const auto recs = QueryableJSON::parse_index(enc.streams.at("index"), m, QueryableJSON());
  StreamMap small = enc.streams;
  small.erase("blocks");
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  ReadBlock spy = [&](uint64_t off, uint64_t clen) {
    calls.emplace_back(off, clen);
    return enc.streams.at("blocks").substr(off, clen);
  };
  PredicateMap where;
  where.set(2, Predicate::between(BigInt(0), BigInt(100)));  // a text column: prunes nothing
  where.set(0, Predicate::between(BigInt(10), BigInt(40)));  // skips group 0
  QueryResult r = QueryableJSON().query(small, where, std::vector<int64_t>{2}, spy);
  std::vector<std::pair<uint64_t, uint64_t>> want;
  uint64_t bytes = 0;
  for (uint64_t g : {1, 2})
    for (uint64_t c : {0, 2}) {
      want.emplace_back(recs[g * 3 + c].off, recs[g * 3 + c].clen);
      bytes += recs[g * 3 + c].clen;
    }
  EXPECT_EQ(calls, want);
  EXPECT_EQ(rows_of(r), (Rows{{"\"5\""}, {"12"}, {"\"12\""}}));
  EXPECT_EQ(stat(r, "groups_skipped"), "1");
  EXPECT_EQ(stat(r, "bytes_read"), std::to_string(bytes));
  EXPECT_EQ(stat(r, "total_block_bytes"), "0");
  // Without blocks and without a reader every block is empty.
  EXPECT_EQ(test::error_of([&] { QueryableJSON().query(small); }),
            "ValueError: empty qcolumnar block");
}

// ---- an independent filter over the decoded lines

struct Pred {
  size_t col;
  enum { int_range, float_range, text_eq } kind;
  long long lo = 0, hi = 0;
  std::string s;
};

std::string strip_quotes(const std::string& v) {
  return v.size() >= 2 && v.front() == '"' && v.back() == '"' ? v.substr(1, v.size() - 2) : v;
}

// Integers as a range test reads them: a canonical integer on integer
// columns; elsewhere optional blanks and sign, digits with single "_".
std::optional<long long> read_int(const std::string& v, bool int_col) {
  std::string t = v;
  if (!int_col) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
  } else if (t.size() > 1 && (t[0] == '0' || (t[0] == '-' && t[1] == '0'))) {
    return std::nullopt;
  }
  std::string digits;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '-' && i == 0) continue;
    if (t[i] == '_' && !int_col && i > 0 && i + 1 < t.size() && isdigit(t[i - 1]) && isdigit(t[i + 1]))
      continue;
    if (!isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    digits.push_back(t[i]);
  }
  if (digits.empty() || digits.size() > 17) return std::nullopt;
  long long x = std::stoll(digits);
  return t[0] == '-' ? -x : x;
}

bool accepts(const Pred& p, const std::string& cell, int type) {
  switch (p.kind) {
    case Pred::int_range: {
      auto x = read_int(cell, type == T_INT);
      return x && *x >= p.lo && *x <= p.hi;
    }
    case Pred::float_range: {
      std::string t = strip_quotes(cell);
      char* end = nullptr;
      double x = std::strtod(t.c_str(), &end);
      if (t.empty() || end != t.c_str() + t.size() || std::isnan(x)) return false;
      return x >= p.lo && x <= p.hi;
    }
    case Pred::text_eq: return cell == p.s || strip_quotes(cell) == p.s;
  }
  return false;
}

TEST(QjsonQuery, MatchesABruteForceFilter) {
  const Bytes log = test::event_log(400, 11);
  const EncodeResult enc = test::encode_text(log, 16);
  const QcolMeta m = QueryableJSON::parse_meta(enc.streams.at("meta"));
  // ts, id, name, amount, tags, ok
  ASSERT_EQ(QueryableJSON().field_names(enc.streams),
            (std::vector<Bytes>{"ts", "id", "name", "amount", "tags", "ok"}));
  ASSERT_EQ(m.coltypes, (std::vector<int>{T_INT, T_INT, T_TEXT, T_DEC, T_TEXT, T_TEXT}));

  // The structured lines, cut by the splitter, in line order.
  std::vector<std::vector<std::string>> table;
  const Bytes decoded = QueryableJSON().decode(enc.streams);
  ASSERT_EQ(decoded, log);
  const std::vector<Bytes> tmpl = QueryableJSON::parse_template(enc.streams.at("template"));
  size_t start = 0;
  for (size_t i = 0; i < enc.streams.at("row_modes").size(); ++i) {
    size_t nl = decoded.find('\n', start);
    std::string line = decoded.substr(start, nl - start);
    start = nl + 1;
    if (enc.streams.at("row_modes")[i] != 1) continue;
    SplitLine sl = split_line(line);
    table.emplace_back(sl.cells.begin(), sl.cells.end());
  }

  std::mt19937 rng(5);
  auto rnd = [&](long long n) { return static_cast<long long>(rng() % static_cast<unsigned long>(n)); };
  for (int iter = 0; iter < 60; ++iter) {
    std::vector<Pred> preds;
    const int npred = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < npred; ++k) {
      Pred p;
      switch (rng() % 4) {
        case 0: p = {0, Pred::int_range, 1000 + rnd(400), 0, ""}; p.hi = p.lo + rnd(40); break;
        case 1: p = {1, Pred::int_range, rnd(50), 0, ""}; p.hi = p.lo + rnd(5); break;
        case 2: p = {3, Pred::float_range, rnd(16), 0, ""}; p.hi = p.lo + rnd(3); break;
        default: p = {5, Pred::text_eq, 0, 0, rnd(2) ? "true" : "false"};
      }
      preds.push_back(p);
    }
    PredicateMap where;
    for (const Pred& p : preds) {
      if (p.kind == Pred::text_eq)
        where.set(static_cast<int64_t>(p.col), Predicate::equals(p.s));
      else
        where.set(static_cast<int64_t>(p.col),
                  Predicate::between(BigInt(static_cast<int64_t>(p.lo)), BigInt(static_cast<int64_t>(p.hi))));
    }
    // The map keeps one predicate per column, the later one.
    std::vector<Pred> effective;
    for (const auto& [col, _] : where)
      for (auto it = preds.rbegin(); it != preds.rend(); ++it)
        if (it->col == static_cast<size_t>(col)) {
          effective.push_back(*it);
          break;
        }
    Rows want;
    for (const auto& row : table) {
      bool ok = true;
      for (const Pred& p : effective) ok = ok && accepts(p, row[p.col], m.coltypes[p.col]);
      if (ok) want.push_back({row[0], row[1]});
    }
    QueryResult r = QueryableJSON().query(enc.streams, where, std::vector<int64_t>{0, 1});
    ASSERT_EQ(rows_of(r), want) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace qv5
