// The cut-off reader on its own: each kind of column against texts at the
// edges of what its type holds, and the parameter each becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/db_cold_tier/fixtures.hpp"
#include "tools/db_cold_tier/cutoff.hpp"

namespace qv5::db_cold_tier {
namespace {

// Sets just the three members given; the rest keep their defaults, so a column that needs a digit
// limit, single precision or whole numbers as integers has that set by the test afterwards.
ColumnType kind(CutoffKind k, const char* shown, bool zone = false) {
  ColumnType t;
  t.kind = k;
  t.shown = shown;
  t.zone = zone;
  return t;
}

TEST(Cutoff, EachTypeTakesItsOwnValues) {
  ColumnType numeric = kind(CutoffKind::decimal, "numeric(6,2)");
  // Six digits less two of scale leave four before the point, so 9999.99 is taken and 10000 is
  // refused. The scale itself refuses nothing: 2.2500001 is taken with its digits intact.
  numeric.int_digits = 4;
  ColumnType single = kind(CutoffKind::real, "real");
  // Narrows the range to that of a 4-byte float, whose largest value is about 3.4028e38: 3.4e38 is
  // taken and 3.5e38 refused, though the parameter is still a double.
  single.single = true;
  ColumnType numbers = kind(CutoffKind::real, "timestamp, holding numbers");
  // Makes the parameter's kind follow the value: 1700004500 goes as an int, 1700004500.5 as a
  // double.
  numbers.whole_as_integer = true;
  // The unsigned column reaches 2^64 - 1, which a signed 64-bit integer cannot hold, so its top
  // value is expected as the "bigint" kind.
  const ColumnType bigint = integer_type("bigint", 64), ubig = integer_type("bigint(20) unsigned", 64, true),
                   small = integer_type("smallint", 16), dbl = kind(CutoffKind::real, "double precision"),
                   date = kind(CutoffKind::date, "date"), time = kind(CutoffKind::time, "time"),
                   stamp = kind(CutoffKind::timestamp, "timestamp"),
                   stamptz = kind(CutoffKind::timestamp, "timestamp with time zone", true),
                   text = kind(CutoffKind::text, "text");
  // The rows come in pairs on either side of a limit. For double precision, 1e-400 is refused
  // because it would underflow to zero, while 0e-400 really is zero and is taken; for dates, 1900
  // is no leap year and 2000 is.
  const struct {
    // A reference to one of the named columns above, which must outlive the table.
    const ColumnType& type;
    std::string before;
    const char* param;  // as test::param_text gives it; nullptr: refused
  } cases[] = {
      {bigint, "1700000000", "int:1700000000"},
      {bigint, "-9223372036854775808", "int:-9223372036854775808"},
      {bigint, "9223372036854775808", nullptr},
      {bigint, "1e3", "int:1000"},
      {bigint, "1.0", "int:1"},
      {bigint, "1.5", nullptr},
      {bigint, "0x10", "int:16"},
      {bigint, "-0", "int:0"},
      {ubig, "18446744073709551615", "bigint:18446744073709551615"},
      {ubig, "18446744073709551616", nullptr},
      {ubig, "-1", nullptr},
      {small, "32767", "int:32767"},
      {small, "-32769", nullptr},
      {dbl, "1e308", "double:1e+308"},
      {dbl, "1e309", nullptr},
      {dbl, "1e-400", nullptr},
      {dbl, "0e-400", "double:0.0"},
      {dbl, "-inf", nullptr},
      {dbl, "NaN", nullptr},
      {single, "3.4e38", "double:3.4e+38"},
      {single, "3.5e38", nullptr},
      {single, "1e-50", nullptr},
      {numbers, "1700004500", "int:1700004500"},
      {numbers, "1700004500.5", "double:1700004500.5"},
      {numeric, "9999.99", "typed:9999.99"},
      {numeric, "2.2500001", "typed:2.2500001"},
      {numeric, "0.1", "typed:0.1"},
      {numeric, "-9999.5", "typed:-9999.5"},
      {numeric, "10000", nullptr},
      {numeric, "nan", nullptr},
      {date, "2024-02-29", "typed:2024-02-29"},
      {date, "2023-02-29", nullptr},
      {date, "1900-02-29", nullptr},
      {date, "2000-02-29", "typed:2000-02-29"},
      {date, "0000-01-01", nullptr},
      {date, "2024-1-5", nullptr},
      {date, "2024-01-05 00:00", nullptr},
      {date, "20240105", nullptr},
      {time, "09:30", "typed:09:30:00"},
      {time, "23:59:59.999999", "typed:23:59:59.999999"},
      {time, "23:59:59.9999999", nullptr},
      {time, "24:00", nullptr},
      {time, "09:30+02", nullptr},
      {stamp, "2024-01-05", "typed:2024-01-05"},
      {stamp, "2024-01-05T10:00", "typed:2024-01-05 10:00:00"},
      {stamp, "2024-01-05 10:00:00.5", "typed:2024-01-05 10:00:00.5"},
      {stamp, "2024-01-05 10:00:00Z", nullptr},
      {stamp, "2024-01-05  10:00", nullptr},
      {stamp, "now", nullptr},
      {stamp, "infinity", nullptr},
      {stamptz, "2024-01-05 10:00:00+05:30", "typed:2024-01-05 10:00:00+05:30"},
      {stamptz, "2024-01-05T10:00Z", "typed:2024-01-05 10:00:00+00:00"},
      {stamptz, "2024-01-05 10:00-03", "typed:2024-01-05 10:00:00-03:00"},
      {stamptz, "2024-01-05+0100", "typed:2024-01-05 00:00:00+01:00"},
      {stamptz, "2024-01-05 10:00+16", nullptr},
      {stamptz, "2024-01-05 10:00", "typed:2024-01-05 10:00:00"},
      {text, "", "text:"},
      {text, "2024-01-05", "text:2024-01-05"},
      {text, " 3 ", "text: 3 "},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so this is what tells which one failed.
    SCOPED_TRACE(c.type.shown + " < '" + c.before + "'");
    try {
      const DbValue v = read_cutoff(db_text(c.before), "ev.ts", c.type);
      // Must be an ASSERT: the next line would otherwise compare a string with a null pointer. It
      // also ends the whole test, so later rows do not run.
      ASSERT_NE(c.param, nullptr) << "taken as " << test::param_text(v);
      EXPECT_EQ(test::param_text(v), c.param);
    } catch (const RequestRefused& e) {
      EXPECT_EQ(c.param, nullptr) << e.what();
      // Compares the whole sentence, so a change of wording must be made here and in
      // check_cutoff_table, which expects it after "error: ".
      EXPECT_EQ(std::string(e.what()),
                "--before " + py_repr_str(c.before) + " is not a value of ev.ts (" + c.type.shown + "); nothing done");
    }
  }
  // A value the library is handed as a number reads by its text, and a
  // NULL is no value of any column.
  EXPECT_EQ(test::param_text(read_cutoff(db_real(5.0), "ev.ts", bigint)), "int:5");
  EXPECT_EQ(test::param_text(read_cutoff(db_int(7), "ev.ts", text)), "text:7");
  EXPECT_THROW(read_cutoff(db_real(std::nan("")), "ev.ts", dbl), RequestRefused);
  // The text column takes even an empty string, so this refusal shows that NULL is kept apart from
  // "".
  EXPECT_THROW(read_cutoff(DbValue(), "ev.ts", text), RequestRefused);
}

}  // namespace
}  // namespace qv5::db_cold_tier
