// Dialects, DSNs, placeholders and the text forms of values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <cerrno>
#include <filesystem>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/db_cold_tier/fixtures.hpp"

namespace qv5::db_cold_tier {
namespace {

// Checks how the tool turns text into database terms and back: identifier quoting, DSN splitting,
// placeholder numbering, CSV and JSON forms of values, and --where options. The tests are mostly
// tables of an input with its exact result or refusal, walked by a loop that names the failing
// row. They share no state; the stub connection lends a driver name and a placeholder style to the
// dialect choice and throws if asked for a cursor. Real SQLite files are opened in one test,
// inside its own temporary folder.
class FakeConnection : public Connection {
 public:
  FakeConnection(std::string driver, std::optional<std::string> style)
      : driver_(std::move(driver)), style_(std::move(style)) {}
  std::unique_ptr<Cursor> cursor() override { throw RuntimeError("no statements here"); }
  void commit() override {}
  void rollback() override {}
  void close() override {}
  std::string driver_name() const override { return driver_; }
  std::optional<std::string> paramstyle() const override { return style_; }

 private:
  std::string driver_;
  std::optional<std::string> style_;
};

// A name is refused if it holds the dialect's own quote character or a NUL byte; the other
// dialect's quote is plain text. So a"b fails under double quotes but passes under backticks. A
// dot does not split the name: app.events comes out as one quoted identifier, and an empty name as
// an empty pair of quotes.
TEST(Dialect, IdentQuotesOrRefuses) {
  const Dialect dq("qmark");
  const Dialect bt("qmark", "`");
  const struct {
    const Dialect& dialect;
    // A std::string, not a char pointer, because one row holds a NUL inside the name; its length
    // of 3 is given explicitly, or the name would end at "a".
    std::string name;
    const char* quoted;  // nullptr: refused with `message`
    const char* message;
  } cases[] = {
      {dq, "events", "\"events\"", nullptr},
      {bt, "events", "`events`", nullptr},
      {dq, "app.events", "\"app.events\"", nullptr},
      {dq, "", "\"\"", nullptr},
      {dq, "a`b", "\"a`b\"", nullptr},
      {bt, "a\"b", "`a\"b`", nullptr},
      {dq, "a\"b", nullptr, "invalid identifier: 'a\"b'"},
      {bt, "a`b", nullptr, "invalid identifier: 'a`b'"},
      {dq, std::string("a\0b", 3), nullptr, "invalid identifier: 'a\\x00b'"},
      {dq, "it's\"", nullptr, "invalid identifier: 'it\\'s\"'"},
      {bt, "it's`", nullptr, "invalid identifier: \"it's`\""},
  };
  for (const auto& c : cases) {
    if (c.quoted) {
      EXPECT_EQ(c.dialect.ident(c.name), c.quoted) << c.name;
      continue;
    }
    try {
      c.dialect.ident(c.name);
      // Reached only when ident returned without throwing, so an accepted bad name fails here
      // instead of passing unnoticed.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const ValueError& e) {
      // The message shows the name escaped: the NUL as \x00, and the surrounding quotes chosen by
      // content. A name with an apostrophe alone is put in double quotes; one with both kinds
      // stays in single quotes with the apostrophe escaped.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The quote follows the driver name, matched with case: mysql, mysql_fallback and mysql_external
// get a backtick, while MySQL gets the double quote. The placeholder follows the style alone:
// format and pyformat give %s, while qmark, numeric and no style at all give a question mark.
TEST(Dialect, ForConnection) {
  const struct {
    const char* driver;
    std::optional<std::string> style;
    const char* ph;
    const char* q;
  } cases[] = {
      {"mysql", std::nullopt, "?", "`"},
      {"mysql_fallback", "pyformat", "%s", "`"},
      {"mysql_external", "format", "%s", "`"},
      {"sqlite3", "qmark", "?", "\""},
      {"postgresql", "pyformat", "%s", "\""},
      {"MySQL", "format", "%s", "\""},
      {"postgresql", "numeric", "?", "\""},
  };
  for (const auto& c : cases) {
    // The connection is a temporary that is gone after this statement, so the dialect must carry
    // its own placeholder and quote for the two checks below.
    const Dialect d = dialect_for(FakeConnection(c.driver, c.style));
    EXPECT_EQ(d.ph(), c.ph) << c.driver;
    EXPECT_EQ(d.q(), c.q) << c.driver;
  }
}

// Escapes are decoded after the DSN is split, so p%40ss%3Aw becomes the password p@ss:w without
// its @ or : ending a part. IPv6 brackets are dropped from the host, and extra slashes before the
// database name are skipped.
TEST(Dsn, MysqlSplit) {
  using O = std::optional<std::string>;
  const struct {
    const char* dsn;
    // Absent and empty differ: "u@h" has no password (nullopt), while "u%20x:@h" has an empty one
    // because the colon is there. A DSN with nothing between the slashes has no host.
    O host;
    // A port left out and a port of 0 both come out as 3306.
    unsigned port;
    O user, password;
    const char* database;
  } cases[] = {
      {"mysql://u:p@db.example/sales", "db.example", 3306, "u", "p", "sales"},
      {"mysql://u:p@h:0/sales", "h", 3306, "u", "p", "sales"},
      {"mysql://u:p@h:3307/sales", "h", 3307, "u", "p", "sales"},
      {"mysql://u@h//sales", "h", 3306, "u", std::nullopt, "sales"},
      {"mysql://u@h", "h", 3306, "u", std::nullopt, ""},
      {"mysql://u@h/sales?ssl-mode=required&ssl-ca=%2Fetc%2Fca.pem", "h", 3306, "u", std::nullopt, "sales"},
      {"mysql://h/sales", "h", 3306, std::nullopt, std::nullopt, "sales"},
      {"mysql://u:p%40ss%3Aw@h/sales", "h", 3306, "u", "p@ss:w", "sales"},
      {"mysql://u%20x:@h/s", "h", 3306, "u x", "", "s"},
      {"mysql://u@[::1]:3307/sales", "::1", 3307, "u", std::nullopt, "sales"},
      {"mysql://[::1]/sales", "::1", 3306, std::nullopt, std::nullopt, "sales"},
      {"mysql:///sales", std::nullopt, 3306, std::nullopt, std::nullopt, "sales"},
  };
  for (const auto& c : cases) {
    const MysqlParams p = split_mysql_dsn(c.dsn);
    EXPECT_EQ(p.host, c.host) << c.dsn;
    EXPECT_EQ(p.port, c.port) << c.dsn;
    EXPECT_EQ(p.user, c.user) << c.dsn;
    EXPECT_EQ(p.password, c.password) << c.dsn;
    EXPECT_EQ(p.database, c.database) << c.dsn;
  }
  // A port that is not a number, one above 65535, and text after the closing bracket must each
  // raise ValueError.
  for (const char* dsn : {"mysql://u:secret@h:abc/db", "mysql://u:secret@h:99999/db", "mysql://u:secret@[::1]x/db"}) {
    try {
      split_mysql_dsn(dsn);
      ADD_FAILURE() << dsn;
    } catch (const ValueError& e) {
      // The message may describe the bad DSN but must not repeat its password, since errors tend
      // to end up in logs and terminals.
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

// Every parameter of a MySQL DSN is honoured or refused by name; the TLS it
// asks for is what the connection must have.
TEST(Dsn, MysqlParameters) {
  // With no ssl-mode, the files given decide: a CA means verified, a client certificate and key
  // mean required. The mode's name is taken in either case, DISABLED yields the same value as
  // giving no parameter, and a trailing & adds nothing.
  const struct {
    const char* query;
    MysqlTls tls;
  } taken[] = {
      {"", MysqlTls::as_configured},
      {"?ssl-mode=DISABLED", MysqlTls::as_configured},
      {"?ssl-mode=preferred", MysqlTls::preferred},
      {"?ssl-mode=REQUIRED", MysqlTls::required},
      {"?ssl-mode=VERIFY_CA", MysqlTls::verified},
      {"?ssl-mode=VERIFY_IDENTITY&ssl-ca=/ca.pem", MysqlTls::verified},
      {"?ssl-ca=%2Fca.pem", MysqlTls::verified},
      {"?ssl-cert=/c.pem&ssl-key=/k.pem", MysqlTls::required},
      {"?ssl-mode=REQUIRED&", MysqlTls::required},
  };
  for (const auto& c : taken) {
    const MysqlParams p = split_mysql_dsn(std::string("mysql://u:secret@h/db") + c.query);
    EXPECT_EQ(mysql_tls(p), c.tls) << c.query;
    EXPECT_EQ(p.database, "db") << c.query;
  }
  EXPECT_EQ(split_mysql_dsn("mysql://h/db?ssl-ca=%2Fca.pem").ssl_ca, std::optional<std::string>("/ca.pem"));

  const struct {
    const char* query;
    // Compared as a prefix, so a row may give just the start of a long message.
    const char* refusal;
  } refused[] = {
      {"?ssl=1", "the DSN's parameter 'ssl' is not one a mysql:// DSN takes here (it takes ssl-mode, ssl-ca, "
                 "ssl-capath, ssl-cert and ssl-key); nothing done"},
      {"?sslmode=require", "the DSN's parameter 'sslmode' is not one"},
      {"?ssl-mode=REQUIRED&ssl-mode=DISABLED", "the DSN gives its parameter 'ssl-mode' twice; nothing done"},
      {"?ssl-mode", "the DSN's parameter 'ssl-mode' has no value; nothing done"},
      {"?ssl-ca=", "the DSN's parameter 'ssl-ca' has no value; nothing done"},
      {"?ssl-mode=on", "the DSN's ssl-mode 'on' is none of DISABLED, PREFERRED, REQUIRED, VERIFY_CA and "
                       "VERIFY_IDENTITY; nothing done"},
      {"?ssl-mode=DISABLED&ssl-ca=/ca.pem", "the DSN's ssl-mode DISABLED turns off the TLS its other ssl- "
                                             "parameters set up; nothing done"},
      {"#secret", "a mysql:// DSN takes no '#' part"},
      {"?ssl-mode=REQUIRED#x", "a mysql:// DSN takes no '#' part"},
  };
  // A password holding an unescaped "?" or "#" is never shown in part.
  for (const char* dsn : {"mysql://u:sec?ret@h/db", "mysql://u:sec#ret@h/db", "mysql://u:s?e&c=r&et@h/db"}) {
    try {
      split_mysql_dsn(dsn);
      ADD_FAILURE() << dsn << ": taken";
    } catch (const RequestRefused& e) {
      // Matched whole, so no piece of the DSN can slip into the message. If the ? were taken as
      // the start of the parameters, "sec?ret@h/db" would yield an unknown parameter "ret@h/db",
      // and the refusal that quotes unknown names would print half the password.
      EXPECT_EQ(std::string(e.what()), "the user or password of a mysql:// DSN holds a '?' or '#', which must be "
                                       "written %3F and %23; nothing done");
    }
  }
  for (const auto& c : refused) {
    try {
      split_mysql_dsn(std::string("mysql://u:secret@h/db") + c.query);
      ADD_FAILURE() << c.query << ": taken";
    } catch (const RequestRefused& e) {
      // rfind with position 0 can match only at the start of the string, which makes this a
      // starts-with test.
      EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(Dsn, SqliteFileNames) {
  const struct {
    const char* dsn;
    const char* path;
  } cases[] = {
      {"sqlite:///var/db/a.db", "/var/db/a.db"},
      {"sqlite://a.db", "a.db"},
      {"a.db", "a.db"},
      {"SQLITE://a.db", "SQLITE://a.db"},
      {"x/sqlite://a.db", "x/a.db"},
      {"sqlite://sqlite://a.db", "sqlite://a.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlite_path_of(c.dsn), c.path) << c.dsn;

  // A DSN in capitals or with an unknown scheme is a file name too. The
  // file must be there: a DSN naming none is refused, and nothing is made
  // (a mistyped name would otherwise become an empty database).
  qv5::test::TempDir dir;
  for (const std::string name : {"new.db", "POSTGRES:x.db"}) {
    try {
      connect("sqlite://" + dir.path(name));
      ADD_FAILURE() << name << ": opened";
    } catch (const OSError& e) {
      EXPECT_EQ(e.err(), ENOENT) << e.what();
      // The error carries the bare file path, without the scheme.
      EXPECT_EQ(e.path(), dir.path(name));
    }
    // Must run before the next line creates the file; it shows that the refused connect left
    // nothing behind.
    EXPECT_FALSE(path_exists(dir.path(name))) << name;
    open_sqlite(dir.path(name))->close();  // the library's own wrapper still makes one
    // The same DSN that was refused above now opens, so the missing file was the only obstacle,
    // even for the name that looks like another scheme.
    auto conn = connect("sqlite://" + dir.path(name));
    EXPECT_EQ(conn->driver_name(), "sqlite3");
    conn->close();
  }
  // A folder does exist, so a check for existence alone would let it through; it needs its own
  // error, EISDIR rather than ENOENT.
  std::filesystem::create_directories(dir.path("folder.db"));
  try {
    connect(dir.path("folder.db"));
    ADD_FAILURE() << "a folder opened";
  } catch (const OSError& e) {
    EXPECT_EQ(e.err(), EISDIR) << e.what();
  }
}

// Numbers run from $1, left to right, and count only the %s outside double quotes. In "a""%s" the
// doubled quote is an escaped quote inside the identifier, so the %s after it is still part of the
// name and the later one becomes $1.
TEST(Placeholders, NumberedOutsideQuotedIdentifiers) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT * FROM \"t\" WHERE \"ts\" > %s AND \"ts\" < %s ORDER BY \"ts\"",
       "SELECT * FROM \"t\" WHERE \"ts\" > $1 AND \"ts\" < $2 ORDER BY \"ts\""},
      {"DELETE FROM \"a%sb\" WHERE \"x?y\" < %s", "DELETE FROM \"a%sb\" WHERE \"x?y\" < $1"},
      {"SELECT \"a\"\"%s\" FROM t WHERE x = %s", "SELECT \"a\"\"%s\" FROM t WHERE x = $1"},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_placeholders(c.in), c.out) << c.in;
}

// The current form tells null from empty text: null is an empty field, empty text is a pair of
// quotes. The legacy form writes both as an empty field, except that a row of a single null
// becomes a pair of quotes instead of a blank line.
TEST(Export, CsvFieldsAndTextForms) {
  const DbValue null;
  const struct {
    const char* name;
    std::vector<DbValue> row;
    const char* line;
    // Rows that leave this out get nullptr, and the loop then expects the same line from both
    // forms.
    const char* legacy = nullptr;  // the line in the older form, where it differs
  } cases[] = {
      {"null and integer", {null, db_int(-5)}, ",-5\n"},
      {"one empty text", {db_text("")}, "\"\"\n"},
      {"one null", {null}, "\n", "\"\"\n"},
      {"empty text and null", {db_text(""), null}, "\"\",\n", ",\n"},
      {"null and empty text", {null, db_text("")}, ",\"\"\n", ",\n"},
      {"comma", {db_text("a,b")}, "\"a,b\"\n"},
      {"quote", {db_text("say \"hi\"")}, "\"say \"\"hi\"\"\"\n"},
      {"CR", {db_text("a\rb")}, "\"a\rb\"\n"},
      {"LF", {db_text("a\nb")}, "\"a\nb\"\n"},
      {"non-ASCII", {db_text("\xc3\xa9t\xc3\xa9")}, "\xc3\xa9t\xc3\xa9\n"},
      {"doubles", {db_real(0.1), db_real(1e16), db_real(3.0), db_real(1e-5)}, "0.1,1e+16,3.0,1e-05\n"},
      {"big integer", {DbValue(std::in_place_type<BigInt>, BigInt::from_u128(u128(1) << 70))},
       "1180591620717411303424\n"},
      {"bytes", {DbBytes{std::string("\x01\xff", 2)}}, "\\x01ff\n"},
      {"bools", {DbValue(std::in_place_type<bool>, true), DbValue(std::in_place_type<bool>, false)}, "true,false\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv_line(c.row), c.line) << c.name;
    EXPECT_EQ(csv_line(c.row, NullForm::legacy), c.legacy ? c.legacy : c.line) << c.name;
  }
}

TEST(Export, JsonFormsGoBackAsParameters) {
  // The helper's result is tagged with the value's type, so these checks catch a number that comes
  // back as text, which comparing the bare digits would miss.
  const auto param_text_of_json = [](const char* text) { return test::param_text(from_json(json_loads(text))); };
  EXPECT_EQ(json_dumps(json_form(db_int(7))), "7");
  EXPECT_EQ(json_dumps(json_form(db_real(1.5))), "1.5");
  EXPECT_EQ(json_dumps(json_form(db_text("2024-01-01 10:00:00"))), "\"2024-01-01 10:00:00\"");
  // The backslash is escaped twice, once for C++ and once for JSON: the decoded JSON string is
  // \x01, the same form the CSV uses for bytes.
  EXPECT_EQ(json_dumps(json_form(DbBytes{"\x01"})), "\"\\\\x01\"");
  // An integer is a JSON number up to the largest unsigned 64-bit value and a string beyond it:
  // 2^70 is quoted, while UINT64_MAX on the next check is not.
  EXPECT_EQ(json_dumps(json_form(DbValue(std::in_place_type<BigInt>, BigInt::from_u128(u128(1) << 70)))),
            "\"1180591620717411303424\"");
  EXPECT_EQ(json_dumps(json_form(DbValue(std::in_place_type<BigInt>, BigInt::from_u128(UINT64_MAX)))),
            "18446744073709551615");
  // A double JSON has no number for keeps a form any JSON reader takes, and
  // comes back as that double; -0.0 keeps its sign as a number.
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [value, form] : std::vector<std::pair<double, std::string>>{
           {-inf, "{\"double\": \"-Infinity\"}"}, {inf, "{\"double\": \"Infinity\"}"},
           {std::nan(""), "{\"double\": \"NaN\"}"}, {-0.0, "-0.0"},
           {-1.7976931348623157e308, "-1.7976931348623157e+308"}, {5e-324, "5e-324"}}) {
    SCOPED_TRACE(form);
    const std::string text = json_dumps(json_form(db_real(value)));
    EXPECT_EQ(text, form);
    const DbValue back = from_json(json_loads(text));
    // Fatal, because std::get below would throw on any other type.
    ASSERT_TRUE(std::holds_alternative<double>(back));
    const double d = std::get<double>(back);
    // NaN equals nothing, itself included, so it is tested by kind. And -0.0 == 0.0 holds, so the
    // sign bit is compared as well, or a lost minus would go unseen.
    EXPECT_TRUE(std::isnan(value) ? std::isnan(d) : d == value && std::signbit(d) == std::signbit(value));
  }
  // Only the exact words stand for a double. Any other object stays text holding its own JSON, so
  // ordinary data of a similar shape is not turned into a number.
  EXPECT_EQ(param_text_of_json("{\"double\": \"Infinity!\"}"), "text:{\"double\": \"Infinity!\"}");
  EXPECT_EQ(param_text_of_json("18446744073709551615"), "bigint:18446744073709551615");
  EXPECT_EQ(param_text_of_json("7"), "int:7");
  EXPECT_EQ(param_text_of_json("1.5"), "double:1.5");
  EXPECT_EQ(param_text_of_json("\"x\""), "text:x");
}

// The value and bounds read as every command line reads them: a number form
// is that number, any other text a literal each archive reads as its own
// column's type (query_test.cpp), an empty end is open.
TEST(Where, OptionTexts) {
  // A default-constructed value marks an open end, which is different from an empty string.
  const PredValue open;
  const auto text = [](const char* t) { return PredValue(std::string(t)); };
  const auto whole = [](int64_t v) { return PredValue(BigInt(v)); };
  // The first = ends the column name and the first .. splits the range, so "msg=a=b" asks for
  // "a=b" and "1..2..3" runs from 1 to the text "2..3". Blanks, a plus sign or underscores keep a
  // bound as text. "a=" asks for the empty string, not for an open range.
  const struct {
    const char* text;
    const char* column;
    Predicate pred;
  } cases[] = {
      {"a=1..5", "a", Predicate::between(whole(1), whole(5))},
      {"a=..", "a", Predicate::between(open, open)},
      {"a=5..", "a", Predicate::between(whole(5), open)},
      {"a=..-5", "a", Predicate::between(open, whole(-5))},
      {"a= -3 ..+1_0", "a", Predicate::between(text(" -3 "), text("+1_0"))},
      {"a=1.5..2024-01-01", "a", Predicate::between(PredValue(1.5), text("2024-01-01"))},
      {"a=x..100000", "a", Predicate::between(text("x"), whole(100000))},
      {"a=1..2..3", "a", Predicate::between(whole(1), text("2..3"))},
      {"a=", "a", Predicate::equals(std::string())},
      {"a=7", "a", Predicate::equals(whole(7))},
      {"msg=a=b", "msg", Predicate::equals(std::string("a=b"))},
  };
  for (const auto& c : cases) {
    const WhereMap w = parse_where_options({c.text});
    // Fatal, because the checks below dereference begin(), which is invalid on an empty map.
    ASSERT_EQ(w.size(), 1u) << c.text;
    EXPECT_EQ(w.begin()->first, c.column) << c.text;
    EXPECT_EQ(w.begin()->second.kind, c.pred.kind) << c.text;
    EXPECT_EQ(w.begin()->second.lo, c.pred.lo) << c.text;
    EXPECT_EQ(w.begin()->second.hi, c.pred.hi) << c.text;
  }
  // Without "=" or a column name the text asks nothing a query can answer.
  const struct {
    const char* text;
    const char* refusal;
  } refused[] = {
      {"pid", "--where 'pid' has no '=': give col=VALUE or col=LO..HI"},
      {"pid..3", "--where 'pid..3' has no '=': give col=VALUE or col=LO..HI"},
      {"=v", "--where '=v' names no column: give col=VALUE or col=LO..HI"},
  };
  for (const auto& c : refused) {
    try {
      parse_where_options({c.text});
      ADD_FAILURE() << c.text << ": no refusal";
    } catch (const RequestRefused& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
  // Texts on one column hold together: a lower and an upper bound given
  // apart make one range, whichever comes first; a second condition of one
  // kind is refused, as `qv5 sql` refuses it, never dropped.
  const struct {
    std::vector<std::string> texts;
    // "a=.." sets neither bound, so a later "a=7" can still join it. An = clashes with a bound in
    // either order, and repeating a condition is refused even when both texts are identical.
    std::optional<Predicate> pred;  // of a; nullopt: refused
  } together[] = {
      {{"a=1..", "b=2", "a=..5"}, Predicate::between(whole(1), whole(5))},
      {{"a=..5", "a=1.."}, Predicate::between(whole(1), whole(5))},
      {{"a=..", "a=7"}, Predicate::equals(whole(7))},
      {{"a=5", "a=6"}, std::nullopt},
      {{"a=5", "a=5"}, std::nullopt},
      {{"a=1..5", "a=2.."}, std::nullopt},
      {{"a=..5", "a=..3"}, std::nullopt},
      {{"a=1..", "a=7"}, std::nullopt},
      {{"a=7", "a=..9"}, std::nullopt},
  };
  for (const auto& c : together) {
    std::string shown;
    for (const std::string& t : c.texts) shown += t + " ";
    try {
      const WhereMap w = parse_where_options(c.texts);
      // Fails when a row meant to be refused was taken. It must stop the test, as c.pred is
      // dereferenced below.
      ASSERT_TRUE(c.pred) << shown << ": taken";
      const Predicate* a = w.find("a");
      ASSERT_NE(a, nullptr) << shown;
      EXPECT_EQ(a->kind, c.pred->kind) << shown;
      EXPECT_EQ(a->lo, c.pred->lo) << shown;
      EXPECT_EQ(a->hi, c.pred->hi) << shown;
    } catch (const RequestRefused& e) {
      EXPECT_FALSE(c.pred) << shown << e.what();
      // The message names the text that caused the clash, taken here to be the row's last, so a
      // new refused row must put its offending text at the end and use column a.
      EXPECT_EQ(std::string(e.what()), "--where '" + c.texts.back() +
                                           "': a second condition of this kind on 'a' (give a column one = or at "
                                           "most one lower and one upper bound)");
    }
  }
}

}  // namespace
}  // namespace qv5::db_cold_tier
