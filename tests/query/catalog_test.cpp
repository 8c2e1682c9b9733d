// The zone-map catalog: listing, entries, the column and number conversions,
// pruning and scans over a directory of partition files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/numfmt.hpp"
#include "query/catalog.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/errors.hpp"

namespace qv5 {
namespace {

using test::error_of;

// The nearest doubles are 9007199254740992 and 9007199254740994, so a bound or filter that passed
// through a double would land on a neighbour and change the results expected below.
const BigInt kBig = BigInt(int64_t(9007199254740993));  // 2^53 + 1, no double holds it

// id,name,ts,price; `ts` runs from `ts0` in steps of `step`, `price` from
// `p0` + 0.5.
std::string partition(int64_t ts0, int64_t step, int p0) {
  std::string s = "id,name,ts,price\n";
  for (int i = 0; i < 10; ++i)
    s += std::to_string(i) + ",n" + std::to_string(i) + "," + std::to_string(ts0 + step * i) + "," +
         std::to_string(p0 + i) + ".5\n";
  return s;
}

// One directory is built for the whole suite and shared by its tests, which only read it. The
// expected lists, row totals and masks depend on exactly these files, so a test that adds or
// removes files needs a directory of its own, as the CatalogFiles tests have.
class Catalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    const test::TempDir& d = *dir_;
    // p1 is written before p0, so the p0, p1, p2 order expected of a listing can't come from the
    // order of creation.
    test::make_container(d, "p1.qv5", partition(2000, 10, 10), 4);
    test::make_container(d, "p0.qv5", partition(1000, 10, 0), 4);
    test::make_container(d, "p2.qv5", partition(*kBig.to_int64(), 1, 20), 4);
    // A directory listing and "*.qv5" both leave this file out; only a pattern that itself starts
    // with a dot reaches it.
    test::make_container(d, ".hidden.qv5", partition(0, 1, 0), 4);
    d.write("junk.qv5", "not a container at all\n");
    d.write("notes.txt", "x");
    // An ordinary (not queryable) container.
    const std::string src = d.write("plain.src", partition(5000, 1, 0));
    CompressOptions o;
    // keep_queryable is left unset here, and the listing tests expect plain.qv5 to be absent even
    // though it is a real container with the right extension.
    o.quiet = true;
    compress("columnar", src, d.path("plain.qv5"), o);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string p(const std::string& name) { return dir_->path(name); }
  static inline test::TempDir* dir_ = nullptr;
};

std::vector<std::string> paths_of(const QV5Catalog& c) {
  std::vector<std::string> out;
  for (const CatalogEntry& e : c.entries) out.push_back(e.path);
  return out;
}

TEST_F(Catalog, ListingAndEntries) {
  const std::vector<std::string> parts = {p("p0.qv5"), p("p1.qv5"), p("p2.qv5")};
  EXPECT_EQ(paths_of(QV5Catalog(dir_->dir())), parts);
  EXPECT_EQ(paths_of(QV5Catalog(dir_->dir() + "/")), parts);
  EXPECT_EQ(paths_of(QV5Catalog(dir_->dir() + "/*.qv5")), parts);
  // The bracket set matches one character, 0 or 2, so p1 drops out.
  EXPECT_EQ(paths_of(QV5Catalog(dir_->dir() + "/p[02].qv5")),
            (std::vector<std::string>{p("p0.qv5"), p("p2.qv5")}));
  EXPECT_EQ(paths_of(QV5Catalog(dir_->dir() + "/.h*.qv5")), std::vector<std::string>{p(".hidden.qv5")});
  // A list keeps its order and its repeats.
  const std::vector<std::string> list = {p("p2.qv5"), p("junk.qv5"), p("p0.qv5"), p("p2.qv5")};
  // junk.qv5 exists but is no container, so it is dropped silently even when listed by name. The
  // second p2.qv5 stays as an entry of its own.
  EXPECT_EQ(paths_of(QV5Catalog(list)), (std::vector<std::string>{p("p2.qv5"), p("p0.qv5"), p("p2.qv5")}));
  // Nothing to list is no error; a missing listed file is.
  EXPECT_TRUE(QV5Catalog(dir_->dir() + "/nomatch*").entries.empty());
  EXPECT_TRUE(QV5Catalog(p("missing.qv5")).entries.empty());
  EXPECT_TRUE(QV5Catalog(p("no-such-dir")).entries.empty());
  EXPECT_EQ(error_of([&] { QV5Catalog(std::vector<std::string>{p("missing.qv5")}); }).rfind("FileNotFoundError", 0), 0u);

  QV5Catalog cat(dir_->dir());
  const CatalogEntry& e = cat.entries[0];
  EXPECT_EQ(e.kind, "qcolumnar");
  EXPECT_EQ(e.ncols, 4u);
  EXPECT_EQ(e.names, (std::vector<Bytes>{"id", "name", "ts", "price"}));
  EXPECT_EQ(e.coltypes, (std::vector<int>{T_INT, T_TEXT, T_INT, T_DEC}));
  // Ten data rows plus the header line, which is counted here although it takes no part in the
  // bounds below.
  EXPECT_EQ(e.rows, 11u);
  EXPECT_EQ(e.size, std::filesystem::file_size(p("p0.qv5")));
  ASSERT_EQ(e.bounds.size(), 3u);  // the text column has none
  // Bounds are keyed by column position: 2 is ts and 3 is price. The maximum is 1000 + 10 * 9 =
  // 1090.
  EXPECT_EQ(std::get<BigInt>(e.bounds.at(2).min), BigInt(1000));
  EXPECT_EQ(std::get<BigInt>(e.bounds.at(2).max), BigInt(1090));
  // Integer columns hold their bounds as BigInt and this decimal column as double, so std::get
  // with the other type would throw.
  EXPECT_EQ(std::get<double>(e.bounds.at(3).min), 0.5);
  EXPECT_EQ(std::get<double>(e.bounds.at(3).max), 9.5);
  EXPECT_EQ(std::get<BigInt>(cat.entries[2].bounds.at(2).min), kBig);

  // total_rows sums the entries with their header lines: 3 * 11 = 33, where a scan returns 30
  // rows.
  Stats s = cat.schema();
  EXPECT_EQ(stats_repr(s), "{'files': 3, 'kind': 'qcolumnar', 'columns': 4, "
                           "'names': ['id', 'name', 'ts', 'price'], 'total_rows': 33}");
  EXPECT_EQ(QV5Catalog(std::vector<std::string>{}).schema().size(), 0u);
}

TEST_F(Catalog, IdxAndNum) {
  // Filled by hand with no file behind it; "a" is held twice to exercise the naming of duplicates.
  CatalogEntry e;
  e.ncols = 3;
  e.names = {"a", "b", "a"};
  // A plain number is passed through without a range check: "7" and "-1" come back as they are
  // although there are three columns. The c-number form is checked, so "c2" gives 2 and "c3" gives
  // none. An exact name held twice resolves to its first position, so "a" is 0.
  const std::vector<std::pair<ColumnRef, std::string>> idx_cases = {
      {int64_t(7), "7"}, {std::string("2"), "2"}, {std::string("-1"), "-1"}, {std::string("a"), "0"},
      {std::string("b"), "1"}, {std::string("zz"), "none"}, {std::string("2.5"), "none"},
      {std::string("c2"), "2"}, {std::string("C0"), "0"}, {std::string("c3"), "none"},
      // A name in any case; the second of a name held twice is a_1, as
      // DuckDB's read_csv names it.
      {std::string("B"), "1"}, {std::string("A_1"), "2"}, {std::string("a_2"), "none"},
      {std::string("c"), "none"}, {std::string("c1x"), "none"},
      {std::string("--3"), "ValueError: invalid literal for int() with base 10: '--3'"},
  };
  // error_of gives "no error" when nothing was thrown, so each case compares either the resolved
  // index or the exception text with one expected string.
  for (const auto& [col, want] : idx_cases) {
    std::string got;
    std::string err = error_of([&] {
      std::optional<int64_t> i = QV5Catalog::idx(e, col);
      got = i ? std::to_string(*i) : "none";
    });
    EXPECT_EQ(err == "no error" ? got : err, want) << detail::ref_text(col);
  }
  // A name before the column-number form, as the readers resolve it.
  e.names = {"x", "c0", "y"};
  // "c0" is the name of the column at position 1 here, so the answer is 1 and not 0.
  EXPECT_EQ(QV5Catalog::idx(e, std::string("c0")), 1);

  // The prefix shows which alternative of the variant was chosen, so an integer that came back as
  // a double fails the test even if its value is equal.
  auto num_text = [](const PredValue& v) -> std::string {
    std::optional<CatalogNumber> n = detail::num(v);
    if (!n) return "none";
    if (const auto* i = std::get_if<BigInt>(&*n)) return "int " + i->str();
    if (const auto* x = std::get_if<ExactDecimal>(&*n)) return "exact " + x->text();
    return "float " + float_repr(std::get<double>(*n));
  };
  // A matching pair of quotes and outer spaces are removed, while a lone quote makes the text no
  // number. Whole numbers stay integers of full precision. A decimal becomes a float only where a
  // double holds it exactly: -2.5e1 does, but 0.1 and 9007199254740992.5 do not and stay exact.
  const std::vector<std::pair<PredValue, std::string>> num_cases = {
      {std::string("\"12\""), "int 12"}, {std::string(" 5 "), "int 5"},
      {std::string("1_000"), "int 1000"}, {std::string("inf"), "float inf"},
      {std::string("-2.5e1"), "float -25.0"}, {std::string("\"12"), "none"},
      {std::string("abc"), "none"}, {std::monostate{}, "none"}, {BigInt(7), "int 7"},
      {2.5, "float 2.5"}, {std::string("9007199254740993"), "int 9007199254740993"},
      {std::string("9007199254740992.5"), "exact 9007199254740992.5"}, {std::string("\"0.1\""), "exact 0.1"},
  };
  for (const auto& [v, want] : num_cases) EXPECT_EQ(num_text(v), want);
}

TEST_F(Catalog, Pruning) {
  QV5Catalog cat(dir_->dir());
  auto eq = [](PredValue v) { return Predicate::equals(std::move(v)); };
  auto range = [](PredValue lo, PredValue hi) { return Predicate::between(std::move(lo), std::move(hi)); };
  const std::string ts = "ts";
  struct Case {
    RefPredicates where;
    std::string mask;  // one digit per file p0, p1, p2: 1 = may match
  };
  // The ts ranges behind the masks are 1000 to 1090 for p0, 2000 to 2090 for p1 and 2^53 + 1 to
  // 2^53 + 10 for p2. A column given as the integer 9, past the last column, keeps every file,
  // while an unknown name or "c9" rules every file out. Several conditions must all be able to
  // hold: ts 1000 fits p0, but id 99 fits no file.
  const std::vector<Case> cases = {
      {{}, "111"},
      {{{ts, range(BigInt(1090), BigInt(2000))}}, "110"},  // equal to a maximum and a minimum
      {{{ts, range(BigInt(1091), BigInt(1999))}}, "000"},
      {{{ts, range(std::monostate{}, BigInt(500))}}, "111"},  // open ends never prune
      {{{ts, range(BigInt(5000), std::monostate{})}}, "111"},
      {{{ts, range(std::string("1000"), std::string(" 1005"))}}, "100"},
      {{{ts, eq(BigInt(1000))}}, "100"},
      {{{ts, eq(BigInt(1))}}, "000"},
      // Beyond 2^53: compared exactly, never through a rounded double.
      {{{ts, eq(kBig)}}, "001"},
      {{{ts, eq(std::string("9007199254740993"))}}, "001"},
      {{{ts, eq(kBig - BigInt(1))}}, "000"},
      {{{ts, eq(9007199254740992.0)}}, "000"},
      {{{ts, eq(9007199254740994.0)}}, "001"},
      {{{ts, range(9007199254740992.0, 9007199254740992.0)}}, "000"},
      // A decimal no double holds keeps its side of every integer; a strict
      // bound rules out the file bound it equals.
      {{{ts, range(BigInt(0), std::string("9007199254740993.0"))}}, "111"},
      {{{ts, range(BigInt(0), *ExactDecimal::parse("9007199254740992.5"))}}, "110"},
      {{{ts, range(*ExactDecimal::parse("9007199254740992.5"), kBig + BigInt(9))}}, "001"},
      {{{ts, [&] {
          // kBig + 9 is the largest ts in p2, so an inclusive range would keep that file; the
          // exclusive lower end leaves nothing in it to match.
          Predicate p = range(kBig + BigInt(9), kBig + BigInt(20));
          p.lo_excl = true;
          return p;
        }()}}, "000"},
      {{{std::string("price"), [&] {
          // 9.5 is p0's largest price and 10.5 is p1's smallest. Excluding the upper end drops p1,
          // while the inclusive form of the same range gives "110" below.
          Predicate p = range(9.5, 10.5);
          p.hi_excl = true;
          return p;
        }()}}, "100"},
      {{{std::string("price"), eq(BigInt(11))}}, "010"},  // integer against decimal bounds
      {{{std::string("price"), range(9.5, 10.5)}}, "110"},
      {{{std::string("name"), eq(BigInt(5))}}, "111"},  // a text column never prunes
      {{{std::string("c2"), eq(BigInt(1000))}}, "100"},
      {{{std::string("C2"), eq(BigInt(2000))}}, "010"},
      {{{std::string("2"), eq(BigInt(1000))}}, "100"},
      {{{int64_t(2), eq(BigInt(1000))}}, "100"},
      {{{int64_t(9), eq(BigInt(1))}}, "111"},
      {{{std::string("nosuch"), eq(BigInt(1))}}, "000"},
      {{{std::string("c9"), eq(BigInt(1))}}, "000"},
      {{{ts, eq(BigInt(1000))}, {std::string("id"), eq(BigInt(99))}}, "000"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    std::string mask;
    // The digits follow the order of the entries, which the listing test pins to p0, p1, p2.
    for (const CatalogEntry& e : cat.entries) mask += QV5Catalog::file_can_match(e, cases[k].where) ? "1" : "0";
    EXPECT_EQ(mask, cases[k].mask) << "case " << k;
  }
  EXPECT_EQ(error_of([&] { QV5Catalog::file_can_match(cat.entries[0], {{std::string("--3"), eq(BigInt(1))}}); })
                .rfind("ValueError", 0),
            0u);
  // A bound that converts to no value of its column is refused, as the
  // file's own scan refuses it, never passed over with the file.
  for (const Predicate& p : {range(std::string("abc"), BigInt(500)), eq(std::string("abc")), eq(std::string("nan"))})
    EXPECT_EQ(error_of([&] { QV5Catalog::file_can_match(cat.entries[0], {{ts, p}}); }).rfind("RequestRefused", 0), 0u);
}

TEST_F(Catalog, Scan) {
  QV5Catalog cat(dir_->dir());
  int64_t total = 0;
  for (const CatalogEntry& e : cat.entries) total += static_cast<int64_t>(e.size);

  QueryResult all = cat.scan();
  // The headers name the columns and are no rows.
  EXPECT_EQ(all.rows.size(), 30u);
  // Rows come out file by file in entry order, so index 10 is the first one after p0's ten.
  EXPECT_EQ(all.rows[10], (Row{"0", "n0", "2000", "10.5"}));  // p1's first row, after p0's rows

  // Both ends are inclusive, so the range takes p0's last row and p1's first. The projection mixes
  // a name with a position, and both forms must resolve against each file.
  QueryResult r = cat.scan({{std::string("c2"), Predicate::between(BigInt(1090), BigInt(2000))}},
                           std::vector<ColumnRef>{std::string("id"), int64_t(2)});
  EXPECT_EQ(r.rows, (std::vector<Row>{{"9", "1090"}, {"0", "2000"}}));
  // Only the start is compared, since the next field, file_bytes_read, depends on how the
  // containers are laid out.
  EXPECT_EQ(stats_repr(r.stats).rfind("{'files_total': 3, 'files_scanned': 2, 'files_skipped': 1, ", 0), 0u);
  // total_size covers the skipped file too.
  EXPECT_EQ(r.stats.at("total_size"), Value(total));
  EXPECT_EQ(r.stats.at("matched"), Value(int64_t(2)));

  r = cat.scan({{std::string("ts"), Predicate::equals(kBig)}});
  EXPECT_EQ(r.rows, (std::vector<Row>{{"0", "n0", "9007199254740993", "20.5"}}));

  r = cat.scan({{std::string("ts"), Predicate::equals(BigInt(1))}});
  EXPECT_TRUE(r.rows.empty());
  // No file can hold ts 1, so nothing is read, yet lines still reports all 33 because skipped
  // files are counted as well.
  EXPECT_EQ(stats_repr(r.stats), "{'files_total': 3, 'files_scanned': 0, 'files_skipped': 3, "
                                 "'file_bytes_read': 0, 'total_size': " + std::to_string(total) +
                                     ", 'matched': 0, 'lines': 33, 'lines_not_searched': 0}");

  // An empty catalog still reports every key, each with zero, so callers can read the statistics
  // without testing for absence.
  EXPECT_EQ(stats_repr(QV5Catalog(std::vector<std::string>{}).scan().stats),
            "{'files_total': 0, 'files_scanned': 0, 'files_skipped': 0, 'file_bytes_read': 0, "
            "'total_size': 0, 'matched': 0, 'lines': 0, 'lines_not_searched': 0}");
}

TEST(CatalogFiles, CountsTheLinesNoScanSearches) {
  // b.qv5 keeps one line verbatim (a fourth cell); its zone maps know only
  // its structured rows, so its verbatim line counts even when the bounds
  // skip the file.
  test::TempDir d;
  test::make_container(d, "a.qv5", partition(1000, 10, 0), 4);
  // Four lines with the header. The line with ts 5010 is the one kept verbatim.
  test::make_container(d, "b.qv5", "id,name,ts,price\n1,x,5000,1.5\n2,y,5010,2.5,extra\n3,z,5020,3.5\n", 4);
  QV5Catalog cat(d.dir());
  // The empty filter scans both files; ts = 1000 lies outside b.qv5's bounds and skips it. The
  // line counts must be the same either way.
  for (const auto& where : {RefPredicates{}, RefPredicates{{std::string("ts"), Predicate::equals(BigInt(1000))}}}) {
    QueryResult r = cat.scan(where);
    EXPECT_EQ(r.stats.at("lines"), Value(int64_t(11 + 4)));
    EXPECT_EQ(r.stats.at("lines_not_searched"), Value(int64_t(1)));
    EXPECT_EQ(detail::not_searched_note(r.stats), "1 of 15 lines not searched (stored verbatim)");
  }
  // Confirms that the second filter above really skipped a file; otherwise the loop would not have
  // covered the skipped case.
  EXPECT_EQ(cat.scan({{std::string("ts"), Predicate::equals(BigInt(1000))}}).stats.at("files_skipped"),
            Value(int64_t(1)));
}

TEST(CatalogFiles, SharedJsonKeysAreAmbiguous) {
  test::TempDir d;
  const std::string src = d.write("j.src", "{\"user\":{\"id\":1},\"item\":{\"id\":10}}\n"
                                           "{\"user\":{\"id\":2},\"item\":{\"id\":20}}\n");
  CompressOptions o;
  o.quiet = true;
  // Needed for the catalog to take the container as an entry, which the test reads at index 0.
  o.keep_queryable = true;
  compress("qjson", src, d.path("j.qv5"), o);
  QV5Catalog cat(std::vector<std::string>{d.path("j.qv5")});
  EXPECT_EQ(QV5Catalog::idx(cat.entries.at(0), std::string("item.id")), 1);
  // The filter column need not be in the projection: item.id 20 is in the second record, whose
  // user.id is 2.
  EXPECT_EQ(cat.scan({{std::string("item.id"), Predicate::equals(BigInt(20))}}, std::vector<ColumnRef>{std::string("user.id")}).rows,
            (std::vector<Row>{{"2"}}));
  // A bare "id" fits the last part of both names, so the scan refuses it and names the candidates
  // instead of choosing the first.
  EXPECT_EQ(error_of([&] { cat.scan({{std::string("id"), Predicate::equals(BigInt(20))}}); }),
            "KeyError: \"ambiguous column 'id': use user.id or item.id, or an index\"");
}

TEST(CatalogFiles, RemovedFileFailsOnlyWhenScanned) {
  test::TempDir d;
  test::make_container(d, "a.qv5", partition(1000, 10, 0), 4);
  test::make_container(d, "b.qv5", partition(2000, 10, 10), 4);
  QV5Catalog cat(d.dir());
  // The removal has to follow the construction of the catalog, which would otherwise list only
  // a.qv5 and never meet the missing file.
  std::filesystem::remove(d.path("b.qv5"));
  // b.qv5 holds ts 2000 to 2090, so its bounds, kept in the catalog, rule it out without the file
  // being opened.
  QueryResult r = cat.scan({{std::string("ts"), Predicate::equals(BigInt(1000))}});
  EXPECT_EQ(r.rows.size(), 1u);
  // Here the bounds call for b.qv5, and its absence must surface as an error, not as an empty
  // result that looks like no match.
  EXPECT_EQ(error_of([&] { cat.scan({{std::string("ts"), Predicate::equals(BigInt(2000))}}); })
                .rfind("FileNotFoundError", 0),
            0u);
}

}  // namespace
}  // namespace qv5
