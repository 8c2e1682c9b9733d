// One table of file shapes whose cells a CSV reader types with care, each
// queried through every road a user has: `qv5 sql`, `qv5 query`, `qv5_sql`,
// `qv5_table scan`, the DuckDB bridge (`qv5_duckdb`) and the Python package.
// Every road answers what DuckDB's read_csv answers on the same file: a
// whole number with a blank beside it, or in quotes, is that whole number
// (19 digits are not rounded to a double, and no zone map or segment bound
// rules its rows out); a byte-order mark opening the file is no part of the
// first column's name nor of a header-less file's first cell; lines ended
// by a lone CR (old Mac text) are rows, a quoted CR or LF part of its cell,
// wherever the file's first line end lies. The containers the shapes make, by
// every encode a user can ask for, give the file back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "engine/qv5.hpp"
#include "interop/duckdb/duckdb_bridge.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

namespace duck = duckdb_bridge;

const std::string kBin = QV5_BIN_DIR;

struct Shape {
  const char* name;
  std::string text;
  const char* col;  // every road asks for `col` BETWEEN lo AND hi
  const char* lo;
  const char* hi;
  bool quoted = false;  // the SQL roads write the bounds as text ('9'), the others as given
  // What read_csv is told of the file: that it has no header (and to name
  // the columns as every road does: c0, c1, ...), or its line end where its
  // sniffer, like the first-line-end rule, cannot tell.
  const char* csv_options = "";
  // Only the roads that can write a bound as text answer it: on a column
  // read_csv holds as text, a number bound is another question.
  bool text_roads_only = false;
};

// 19-digit ids around 2^53, which a double cannot tell apart.
std::string ids(const char* before, const char* after, bool middle) {
  std::string text = middle ? "id,big,tag\n" : "id,big\n";
  const char* values[] = {"9007199254740993", "9007199254740992", "9007199254740994", "17"};
  for (int i = 0; i < 4; ++i) {
    // The padded or quoted cell is the first record's, the others plain.
    const std::string cell = i == 0 ? std::string(before) + values[i] + after : values[i];
    text += std::to_string(i + 1) + "," + cell + (middle ? ",t" + std::to_string(i % 2) : "") + "\n";
  }
  return text;
}

// 200 rows of 19-digit ids around 2^53 with lines ended by a lone CR, a
// final one or none; `quoted` puts a CR and an LF inside quoted cells.
std::string cr_lines(bool final_cr, bool quoted) {
  std::string text = "id,big,name";
  for (int i = 1; i <= 200; ++i) {
    std::string name = "n" + std::to_string(i % 7);
    if (quoted && i == 3) name = "\"two\rlines\"";
    if (quoted && i == 4) name = "\"line\nfeed, comma\"";
    text += "\r" + std::to_string(i) + "," + std::to_string(9007199254740900LL + i) + "," + name;
  }
  return final_cr ? text + "\r" : text;
}

// 200 ids of 20 digits, most of them starting with 1; `pad` before each,
// `after` behind it.
std::string twenty_digits(const char* pad = "", const char* after = "") {
  std::string text = "id,x\n";
  for (int i = 1; i <= 200; ++i)
    text += std::to_string(i) + "," + pad + std::to_string(10000000000LL + i * 397) + std::to_string(100000000LL + i * 7) +
            after + "\n";
  return text;
}

// Lines ended by a lone CR whose first line runs past 64 KiB.
std::string cr_long_first_line() {
  std::string text = "1," + std::string(70000, 'x');
  for (int i = 2; i <= 300; ++i) text += "\r" + std::to_string(i) + ",v" + std::to_string(i % 5);
  return text + "\r";
}

constexpr const char* kNoHeader = ", header = false, names = ['c0', 'c1']";
// The names every road gives a headerless table, the header left to the sniffer.
constexpr const char* kNames = ", names = ['c0', 'c1']";
constexpr const char* kNames3 = ", names = ['c0', 'c1', 'c2']";
constexpr const char* kNames4 = ", names = ['c0', 'c1', 'c2', 'c3']";
constexpr const char* kCrNoHeader = ", header = false, names = ['c0', 'c1'], new_line = '\\r'";

const Shape kShapes[] = {
    {"trailing_space_last_column", ids("", " ", false), "big", "9007199254740993", "9007199254740993"},
    {"leading_space_last_column", ids(" ", "", false), "big", "9007199254740993", "9007199254740993"},
    {"trailing_space_middle_column", ids("", " ", true), "big", "9007199254740993", "9007199254740993"},
    {"leading_space_middle_column", ids(" ", "", true), "big", "9007199254740993", "9007199254740993"},
    {"tab_and_spaces_around", ids("\t ", "  ", true), "big", "9007199254740993", "9007199254740994"},
    {"quoted_whole_number", ids("\"", "\"", true), "big", "9007199254740993", "9007199254740993"},
    {"padded_range_past_2_53", ids(" ", "", false), "big", "9007199254740993", "9007199254740999"},
    // The padded cell holds the column's largest value, which the zone maps
    // and the segment bounds hold as the double 2^53.
    {"padded_largest_value", "id,big\n1,9007199254740993 \n2,9007199254740992\n3,17\n", "big",
     "9007199254740993", "9007199254740993"},
    // Whole numbers past 64 bits compare as numbers, a bound written as
    // text too: '9' lies below every one of them.
    {"twenty_digit_ids", twenty_digits(), "x", "9", "99999999999999999999999", true},
    {"byte_order_mark", "\xEF\xBB\xBFid,v\n1,a\n2,b\n3,a\n", "id", "2", "3"},
    {"cr_line_ends_all_rows", cr_lines(true, false), "id", "1", "1000"},
    {"cr_line_ends_19_digits", cr_lines(true, false), "big", "9007199254740993", "9007199254740993"},
    {"cr_line_ends_no_final_cr", cr_lines(false, false), "big", "9007199254740993", "9007199254741100"},
    {"cr_line_ends_quoted_cr_and_lf", cr_lines(true, true), "big", "9007199254740901", "9007199254740905"},
    // Lines ended by a lone CR are rows wherever the file's first line end
    // lies: inside quotes, or past the first 64 KiB.
    {"cr_quoted_lf_in_first_record", "1,\"a\nb\"\r2,plain\r3,\"x,y\"\r", "c0", "1", "3", false, kCrNoHeader},
    {"cr_quoted_lf_in_header", "id,\"v\nw\"\r1,\"a\nb\"\r2,plain\r3,\"x,y\"\r", "id", "2", "3", false, ", new_line = '\\r'"},
    {"cr_first_line_past_64_kib", cr_long_first_line(), "c0", "2", "300", false, kNoHeader},
    // A stray quote that never closes, in the first record, leaves the
    // lone CRs the records' ends.
    {"cr_stray_quote_in_header", "id,\"v\r1,2\r3,4\r5,6\r", "id", "1", "5", false, ", new_line = '\\r'"},
    // A byte-order mark is no part of a header-less file's first cell.
    {"byte_order_mark_no_header", "\xEF\xBB\xBF" "1,a\n2,b\n3,a\n", "c0", "1", "1", false, kNoHeader},
    {"byte_order_mark_no_header_cr", "\xEF\xBB\xBF" "1,\"a\nb\"\r2,b\r3,a\r", "c0", "1", "2", false, kCrNoHeader},
    {"twenty_digit_ids_padded", twenty_digits(" "), "x", "9", "99999999999999999999999"},
    // The same numbers stored as text (a blank beside each, or quotes) are
    // still numbers to a CSV reader: a bound written as text compares as one.
    {"twenty_digit_ids_padded_text_bound", twenty_digits(" "), "x", "9", "99999999999999999999999", true},
    {"twenty_digit_ids_quoted_text_bound", twenty_digits("\"", "\""), "x", "9", "99999999999999999999999", true},
    {"twenty_digit_ids_quoted_padded_text_bound", twenty_digits("\" ", "\""), "x", "9", "99999999999999999999999", true},
    // A narrower range, both ends inside the column's values.
    // A blank after each: a double takes none, so read_csv holds the column
    // as text, and so does every road given a bound written as text.
    {"twenty_digit_ids_blank_after", twenty_digits("", " "), "x", "9", "99999999999999999999999", true, "", true},
    {"twenty_digit_ids_padded_text_range", twenty_digits(" "), "x", "10000020000000000000", "10000040000000000000", true},
    // Beside decimals and exponents, and past what HUGEINT holds, the whole
    // numbers are doubles to read_csv: the column is one of numbers still.
    {"past_64_bits_beside_decimals", twenty_digits(" ") + "201,1.5\n202,1e5\n203,-0\n", "x", "9",
     "99999999999999999999999", true},
    {"forty_digit_ids", twenty_digits("", "00000000000000000000") + "201,7\n", "x", "9", "99999999999999999999999", true},
    // Dates among nulls, in quotes, padded and written short, in lines
    // ended by CR LF; timestamps in the last column of such lines (their
    // bounds hold the ":" that a command line's range form separates by).
    {"dates_among_nulls_crlf", "id,d,n\r\n1,2024-01-05,1\r\n2,,2\r\n3,\"\",3\r\n4,\"2024-2-1\",4\r\n5, 2024-03-01 ,5\r\n"
                               "6,2024-12-31,6\r\n",
     "d", "2024-1-10", "2024-3-1", true},
    {"timestamps_last_crlf", "id,ts\r\n1,2024-01-05 10:00:00\r\n2,2024-1-6 11:00\r\n3,\r\n4,2024-01-06T09:00:00.5\r\n",
     "ts", "2024-01-05 12:00", "2024-01-06 10:00", true, "", true},
    // The header rule types dates and times as read_csv does, on the rows
    // below the first: a first line whose cells fit those types is a row
    // (read_csv is told only the names every road gives a headerless
    // table; its sniffer decides the header), one whose cell of a column
    // of dates is a word is the header, beside numbers too.
    {"dates_beside_words_no_header", "2024-01-01,a\n2024-01-02,b\n2024-01-03,c\n", "c0", "2024-01-01", "2024-01-02",
     true, kNames},
    {"dates_alone_no_header", "2024-01-01,2024-02-01\n2024-01-02,2024-02-02\n2024-01-03,2024-02-03\n", "c1",
     "2024-02-01", "2024-02-02", true, kNames},
    {"timestamps_beside_words_no_header", "2024-01-01 10:00:00,a\n2024-01-02 11:00:00,b\n2024-01-03 12:00:00,c\n", "c0",
     "2024-01-01", "2024-01-03", true, kNames},
    {"date_above_timestamps_no_header", "2024-01-01,a\n2024-01-02 10:00:00,b\n2024-01-03 11:00:00,c\n", "c0",
     "2024-01-01", "2024-01-02", true, kNames},
    {"dates_and_numbers_no_header", "2024-01-01,1\n2024-01-02,2\n2024-01-03,3\n", "c0", "2024-01-01", "2024-01-02",
     true, kNames},
    {"header_of_words_over_dates", "d,w\n2024-01-01,a\n2024-01-02,b\n2024-01-03,c\n", "d", "2024-01-01",
     "2024-01-02", true},
    {"word_over_dates_beside_numbers", "x,1\n2024-01-01,2\n2024-01-02,3\n2024-01-03,4\n", "x", "2024-01-01",
     "2024-01-02", true},
    // Year-first dates written with dots are dates to read_csv (by a format
    // it detects), which a bound written with dashes meets as a date.
    {"dotted_dates", "id,d\n1,2024.01.05\n2,2024.02.05\n3,2024.03.01\n4,2024.1.20\n5,2024.12.31\n", "d",
     "2024-02-01", "2024-12-31", true},
    {"dotted_dates_no_header", "2024.01.05,a\n2024.02.05,b\n2024.03.01,c\n", "c0", "2024-01-01", "2024-02-05", true,
     kNames},
    // Every type read_csv's sniffer gives a column counts alike: times of
    // day, booleans, numbers beside empty cells (nulls), whole numbers with
    // a blank beside them. A first line that fits them is a row; a word
    // above them, or a decimal with a blank after it, is the header.
    {"times_beside_words_no_header", "10:00:00,a\n11:00:00,b\n12:00:00,c\n", "c1", "a", "b", true, kNames},
    {"booleans_beside_words_no_header", "true,a\nfalse,b\ntrue,c\n", "c1", "a", "b", true, kNames},
    {"word_over_booleans_beside_numbers", "flag,1\ntrue,2\nfalse,3\ntrue,4\n", "flag", "false", "true", true},
    {"word_over_times_beside_numbers", "tm,1,w\n10:00:00,2,a\n11:00:00,3,b\n12:00:00,4,c\n", "w", "a", "b", true},
    {"numbers_among_nulls_no_header", "5,a\n,b\n10,c\n9,d\n", "c1", "a", "c", true, kNames},
    {"padded_number_no_header", " 1,a\n2,b\n3,c\n", "c1", "a", "b", true, kNames},
    {"decimal_blank_after_over_decimals", "1.5 ,a\n2.5,b\n3.5,c\n", "a", "b", "c", true},
    // A first date written otherwise than the column's dates: the header
    // where the column's dates are read by a format (dots, slashes) or the
    // first is dotted; a row where it is slashed above dashes, which the
    // standard reading takes.
    {"dotted_date_over_dashed_dates", "2024.01.01,a\n2024-01-02,b\n2024-01-03,c\n", "a", "b", "c", true},
    {"dashed_date_over_dotted_dates", "2024-01-01,a\n2024.01.02,b\n2024.01.03,c\n", "a", "b", "c", true},
    {"dashed_date_over_slashed_dates", "2024-01-01,a\n2024/01/02,b\n2024/01/03,c\n", "a", "b", "c", true},
    {"slashed_date_over_dashed_dates_no_header", "2024/01/01,a\n2024-01-02,b\n2024-01-03,c\n", "c1", "a", "b",
     true, kNames},
    {"dashed_timestamp_over_slashed_timestamps",
     "2024-01-01 10:00:00,a\n2024/01/02 10:00:00,b\n2024/01/03 11:00:00,c\n", "a", "b", "c", true},
    // Digits a CSV reader keeps as text (a leading zero, as a log's dates
    // written 081109 or zip codes; a "+") are text below the first row as
    // in it: beside a column of numbers, or of times, the first line is a
    // row; over them a line of names is the header. A "-" before a leading
    // zero keeps a number.
    {"leading_zero_dates_no_header", "0,081109,203615,INFO\n1,081109,203616,WARN\n2,081110,004106,INFO\n", "c3",
     "INFO", "INFO", true, kNames4},
    {"leading_zero_dates_header", "LineId,Date,Time,Level\n0,081109,203615,INFO\n1,081109,203616,WARN\n"
                                  "2,081110,004106,INFO\n",
     "Level", "INFO", "INFO", true},
    {"leading_zero_dates_beside_times_no_header", "081109,08:11:09,INFO\n081109,08:11:10,WARN\n081110,09:00:00,INFO\n",
     "c2", "INFO", "INFO", true, kNames3},
    {"zip_codes_no_header", "1,01234,a\n2,02345,b\n3,10001,c\n", "c2", "a", "b", true, kNames3},
    {"zip_codes_header", "id,zip\n1,01234\n2,02345\n3,10001\n", "zip", "01234", "02345", true},
    {"plus_signed_digits_no_header", "1,+5\n2,+6\n3,-7\n", "c0", "1", "2", true, kNames},
    {"minus_signed_leading_zero_no_header", "1,-05\n2,-06\n3,7\n", "c0", "1", "2", true, kNames},
    // A whole number past 64 bits fits no BIGINT column, nor a number with a
    // blank after it a DOUBLE one: such a first line is the header.
    {"past_64_bits_over_integers", "10000000000000000000001,x\n5,b\n6,c\n", "x", "b", "b", true},
    {"whole_number_blank_after_over_decimals", "5 ,x\n1.5,b\n2.5,c\n", "x", "b", "c", true},
    // A whole number past 64 bits is a double to a reader, as one below it
    // makes the column: such a first line is a row, by either sign, beside
    // numbers or words, and over a column that mixes them with small ones.
    // Over small integers alone it still fits no column: the header.
    {"past_64_bits_over_past_64_bits_no_header",
     "18446744073709551616,1\n18446744073709551617,2\n18446744073709551618,3\n", "c1", "1", "2", true, kNames},
    {"past_64_bits_beside_words_no_header",
     "18446744073709551616,a\n18446744073709551617,b\n18446744073709551618,c\n", "c1", "a", "b", true, kNames},
    {"negative_past_64_bits_no_header",
     "-9223372036854775809,a\n-9223372036854775810,b\n-9223372036854775811,c\n", "c1", "a", "b", true, kNames},
    {"past_64_bits_over_mixed_sizes_no_header", "18446744073709551616,a\n18446744073709551617,b\n5,c\n", "c1", "a",
     "b", true, kNames},
    {"just_past_64_bits_over_integers", "18446744073709551616,x\n5,b\n6,c\n", "x", "b", "b", true},
    // Whole numbers in hex or binary, and a "-" before a leading zero, are
    // the whole numbers read_csv reads (0x10 is 16, -05 is -5), under a bound
    // written as a number or as text. A reader types a column value by
    // value: hex after a decimal makes the column text, an infinity after a
    // number is a double, though as the first value it makes the column
    // text; "nan" is a double, and NaN lies in no finite range.
    {"hex_binary_and_signed_zeros", "id,n\n1,5\n2,0x10\n3,-05\n4,7\n5,0b101\n6,0X1F\n7,0x1_0\n", "n", "5", "100"},
    {"hex_binary_and_signed_zeros_text_bound", "id,n\n1,5\n2,0x10\n3,-05\n4,7\n5,0b101\n6,0X1F\n7,0x1_0\n", "n", "5",
     "100", true},
    {"signed_zeros_below_the_bound", "id,n\n1,5\n2,-05\n3,-0007\n4,7\n", "n", "-6", "-1", true},
    {"hex_beside_decimals", "id,x\n1,1.5\n2,0x10\n3,3\n", "x", "2", "200", true, "", true},
    {"infinity_after_decimals", "id,x\n1,1.5\n2,inf\n3,3\n", "x", "2", "200", true},
    {"infinity_first", "id,x\n1,inf\n2,1.5\n3,3\n", "x", "2", "200", true, "", true},
    {"nan_beside_decimals", "id,x\n1,1.5\n2,nan\n3,100.5\n4,3\n", "x", "2", "200", true},
    {"negative_leading_zero_decimals", "id,x\n1,-05.5\n2,100.5\n3,3\n", "x", "2", "200", true},
    // A headerless file whose first row is such a number over whole numbers:
    // that row is a row, and no zone map of its row group (which holds the
    // canonical numbers below it) rules it out.
    {"hex_first_row_no_header", "0x10,a\n5,b\n7,c\n", "c0", "10", "20", false, kNames},
    {"signed_zero_first_row_no_header", "-05,a\n5,b\n7,c\n", "c0", "-10", "0", false, kNames},
    {"binary_first_row_no_header", "0b11,a\n5,b\n7,c\n", "c0", "1", "4", true, kNames},
    // Times of day compare as times: 8:00:00 lies before 09:45:00. The range
    // forms cannot carry a bound with a colon.
    {"times_of_day", "id,t\n1,09:30:00\n2,10:15:00\n3,8:00:00\n", "t", "07:00:00", "09:45:00", true, "", true},
    {"times_of_day_short", "id,t\n1,09:30\n2,10:15:00.5\n3,8:00\n4,\n", "t", "8:30", "10:15:00.5", true, "", true},
    // A time of day gives its minutes in two digits, ending the cell, unless
    // seconds follow ("9:05", "10:5:0", an hour of three digits): "9:5" or
    // "10:05 " keeps the column text, compared as text, and over times of
    // day is the header.
    {"times_of_day_one_digit_minutes_and_seconds", "id,t\n0,10:5:0\n1,09:45:0\n2,9:05\n3,009:45\n", "t",
     "09:00:00", "10:00:00", true, "", true},
    {"one_digit_minutes_keep_text", "id,t\n0,9:5\n1,09:45:00\n2,10:00:00\n", "t", "23:00:00", "9:9", true, "", true},
    {"minutes_blank_after_keep_text", "id,t\n0,10:05 \n1,09:45:00\n2,23:00:00\n", "t", "09:50:00", "9", true, "",
     true},
    {"one_digit_minutes_over_times", "9:5,a\n09:45:00,b\n10:00:00,c\n", "a", "b", "c", true},
    // Past 64 bits below, the column is doubles, which take no hex, binary
    // or number with a blank after it: such a first line is the header.
    {"hex_over_past_64_bits", "0x10,a\n100000000000000000000,b\n100000000000000000001,c\n", "a", "b", "c", true},
    {"binary_over_past_64_bits", "0b101,a\n100000000000000000000,b\n100000000000000000001,c\n", "a", "b", "c", true},
    {"hex_underscore_over_past_64_bits", "0x1_0,a\n100000000000000000000,b\n100000000000000000001,c\n", "a", "b",
     "c", true},
    {"padded_hex_over_past_64_bits", " 0x10,a\n100000000000000000000,b\n100000000000000000001,c\n", "a", "b", "c",
     true},
    {"blank_after_over_past_64_bits", "5 ,a\n100000000000000000000,b\n100000000000000000001,c\n", "a", "b", "c",
     true},
};

// The file as read_csv reads it, told of a missing header.
std::string read_csv_of(const Shape& s, const std::string& src) {
  return "read_csv('" + src + "'" + s.csv_options + ")";
}

std::string sql_where(const Shape& s) {
  const std::string q = s.quoted ? "'" : "";
  return std::string(s.col) + " BETWEEN " + q + s.lo + q + " AND " + q + s.hi + q;
}

// A road's answer: the number of rows, or what it said instead.
struct Answer {
  int64_t rows = -1;
  std::string said;
};

Answer program_rows(const test::ProgramResult& r, const std::string& marker) {
  if (r.status != 0) return {-1, "status " + std::to_string(r.status) + ": " + r.err + r.out};
  return {test::count_after(r.out + "\n" + r.err, marker), r.out + r.err};
}

TEST(TypingRoads, EveryRoadTypesCellsAsDuckDBsReadCsv) {
  test::TempDir dir("qv5-typing-roads-");
  duck::Database db;
  std::map<std::string, std::string> containers, tables;
  std::map<std::string, std::map<std::string, std::string>> by_road;  // road -> shape -> container
  std::map<std::string, std::string> refused_extract;
  std::map<std::string, int64_t> truth;
  Json cases = Json::array();
  for (const Shape& s : kShapes) {
    const std::string src = dir.write(std::string(s.name) + ".csv", s.text);
    const std::string where = sql_where(s);
    const ValueList r = duck::query_rows(db.connection(), "SELECT count(*) FROM " + read_csv_of(s, src) + " WHERE " + where);
    truth[s.name] = r.at(0).as<ValueTuple>().items.at(0).as<int64_t>();
    const std::string qv5 = dir.path(std::string(s.name) + ".qv5");
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress("qcolumnar", src, qv5, o);
    containers[s.name] = qv5;
    // The sniffer's choice, the bounded-memory encode and an extract of the
    // rows the bound matches, each a container of its own.
    const std::string chosen = dir.path(std::string(s.name) + ".auto.qv5");
    const test::ProgramResult by_auto =
        test::run_program(kBin + "/qv5", {"compress", "auto", src, chosen, "--optimize", "query", "--keep-queryable"});
    ASSERT_EQ(by_auto.status, 0) << by_auto.err << by_auto.out;
    ASSERT_NE(by_auto.out.find("selected codec: qcolumnar"), std::string::npos) << by_auto.out;
    by_road["auto"][s.name] = chosen;
    const std::string streamed = dir.path(std::string(s.name) + ".stream.qv5");
    const test::ProgramResult by_stream =
        test::run_program(kBin + "/qv5", {"compress", "qcolumnar", src, streamed, "--stream"});
    ASSERT_EQ(by_stream.status, 0) << by_stream.err << by_stream.out;
    by_road["stream"][s.name] = streamed;
    const std::string extract = dir.path(std::string(s.name) + ".extract.qv5");
    const test::ProgramResult by_extract = test::run_program(
        kBin + "/qv5", {"query", qv5, "--where=" + std::string(s.col) + ":" + s.lo + ":" + s.hi, "--extract", extract});
    // A refused extract is that road's answer.
    if (by_extract.status != 0) refused_extract[s.name] = by_extract.err + by_extract.out;
    by_road["extract"][s.name] = extract;
    // Every container but the extract holds the file itself.
    for (const std::string& c : {qv5, chosen, streamed}) {
      const std::string back = c + ".out";
      const test::ProgramResult r = test::run_program(kBin + "/qv5", {"decompress", c, back});
      ASSERT_EQ(r.status, 0) << r.err << r.out;
      EXPECT_TRUE(read_file(back) == s.text) << s.name << ": " << c << " does not give the file back";
    }
    const std::string table = dir.path(std::string(s.name) + ".table");
    const test::ProgramResult made = test::run_program(kBin + "/qv5_table", {table, "append", src});
    ASSERT_EQ(made.status, 0) << made.err << made.out;
    tables[s.name] = table;
    cases.push_back(Json{{"path", qv5}, {"col", s.col}, {"lo", s.lo}, {"hi", s.hi}, {"quoted", s.quoted}});
  }

  // The Python package answers every shape in one run.
  std::vector<Answer> python;
#ifdef QV5_PYTHON
  {
    const std::string script = dir.write("typing.py", R"(import json, sys
sys.path.insert(0, sys.argv[1])
import qv5_arrow
out = []
for c in json.load(open(sys.argv[2])):
    try:
        lo, hi = (c["lo"], c["hi"]) if c["quoted"] else (int(c["lo"]), int(c["hi"]))
        out.append(qv5_arrow.to_arrow(c["path"], where={c["col"]: (lo, hi)}).num_rows)
    except Exception as e:
        out.append(type(e).__name__ + ": " + str(e))
print(json.dumps(out))
)");
    const test::ProgramResult r =
        test::run_program(QV5_PYTHON, {"-B", script, QV5_PYTHON_DIR, dir.write("cases.json", json_dumps(cases))});
    ASSERT_EQ(r.status, 0) << r.err;
    // The answers are the last line: the package may warn before it.
    const size_t from = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
    for (const Json& v : json_loads(from == std::string::npos ? r.out : r.out.substr(from + 1)))
      python.push_back(v.is_number() ? Answer{v.get<int64_t>(), ""} : Answer{-1, v.get<std::string>()});
  }
#endif

  struct Road {
    const char* name;
    std::function<Answer(const Shape&, size_t)> answer;
    bool number_bounds = false;  // the road gives a bound written as a number as a number
  };
  const auto where = sql_where;
  const auto range = [](const Shape& s) { return std::string(s.col) + ":" + s.lo + ":" + s.hi; };
  const std::vector<Road> roads = {
      {"qv5 sql",
       [&](const Shape& s, size_t) {
         return program_rows(test::run_program(kBin + "/qv5", {"sql", containers[s.name], "--", "SELECT * WHERE " + where(s)}),
                             "# matched ");
       }},
      {"qv5 query",
       [&](const Shape& s, size_t) {
         return program_rows(
             test::run_program(kBin + "/qv5", {"query", containers[s.name], "--where=" + range(s), "--limit", "0"}),
             "# matched ");
       },
       true},
      {"qv5_sql",
       [&](const Shape& s, size_t) {
         return program_rows(test::run_program(kBin + "/qv5_sql", {containers[s.name], "SELECT * WHERE " + where(s)}),
                             "# matched ");
       }},
      {"qv5_table scan",
       [&](const Shape& s, size_t) {
         const test::ProgramResult r = test::run_program(kBin + "/qv5_table", {tables[s.name], "scan", range(s)});
         if (r.status != 0) return Answer{-1, "status " + std::to_string(r.status) + ": " + r.err + r.out};
         return Answer{std::atoll(r.out.c_str()), r.out};
       },
       true},
      {"DuckDB bridge (qv5_duckdb)",
       [&](const Shape& s, size_t) {
         return program_rows(
             test::run_program(kBin + "/qv5_duckdb", {containers[s.name], "SELECT 'n=' || count(*) FROM t WHERE " + where(s)}),
             "n=");
       }},
      {"qv5 compress auto, then qv5 sql",
       [&](const Shape& s, size_t) {
         return program_rows(test::run_program(kBin + "/qv5", {"sql", by_road["auto"][s.name], "--", "SELECT * WHERE " + where(s)}),
                             "# matched ");
       }},
      {"qv5 compress --stream, then qv5 sql",
       [&](const Shape& s, size_t) {
         return program_rows(test::run_program(kBin + "/qv5", {"sql", by_road["stream"][s.name], "--", "SELECT * WHERE " + where(s)}),
                             "# matched ");
       }},
      {"qv5 query --extract, then all its rows",
       [&](const Shape& s, size_t) {
         if (refused_extract.count(s.name)) return Answer{-1, "the extract was refused: " + refused_extract[s.name]};
         return program_rows(test::run_program(kBin + "/qv5", {"sql", by_road["extract"][s.name], "--", "SELECT *"}),
                             "# matched ");
       },
       true},
      {"Python package (qv5_arrow)",
       [&](const Shape&, size_t i) { return i < python.size() ? python[i] : Answer{-2, "not run"}; }},
  };

  for (size_t i = 0; i < std::size(kShapes); ++i) {
    const Shape& s = kShapes[i];
    for (const Road& road : roads) {
      if (s.text_roads_only && road.number_bounds) continue;
      // The bridge holds times of day as the text the file says (a typed
      // read changes no value; TheBridgeHoldsWhatReadCsvHolds).
      if (std::string(s.name).starts_with("times_of_day") && std::string(road.name).starts_with("DuckDB bridge"))
        continue;
      const Answer got = road.answer(s, i);
      if (got.rows == -2) continue;  // without the project's Python (a sanitizer build)
      EXPECT_EQ(got.rows, truth[s.name]) << road.name << " on " << s.name << " (" << where(s) << ")\n" << got.said;
    }
  }
}

// A table of two segments is one table: `qv5_table scan` answers a bound
// written as text as read_csv answers it over both files, which it types
// once (dates beside words, whole numbers beside a word: VARCHAR), or
// refuses it with a sentence naming two segments that type the column
// otherwise, never answering each segment by its own type.
TEST(TypingRoads, ATableTypesAColumnOnceOverItsSegments) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    const char* range;  // COL:LO:HI, its ends written as text
    const char* where;  // the same for read_csv
    bool differ = true;  // the segments type the column otherwise, each on its own
  };
  const Case cases[] = {
      {"dates_then_words", "d\n2024-01-05\n2024-02-05\n2024-03-01\n", "d\n2024-1-7\n2024-2-1\nword\n", "d:2024-1-5:",
       "d >= '2024-1-5'"},
      {"integers_then_a_word", "n\n1\n20\n3\n", "n\n5\nabc\n17\n", "n:0x10:", "n >= '0x10'"},
      {"timestamps_then_dates", "t\n2024-01-05 10:00:00\n2024-02-05 11:00:00\n", "t\n2024-01-07\n2024-02-01\n",
       "t:2024-01-06:", "t >= '2024-01-06'"},
      // One type over both: answered as read_csv answers.
      {"dates_then_dates", "d\n2024-01-05\n2024-02-05\n2024-03-01\n", "d\n2024-1-7\n2024-2-1\n2024-12-31\n",
       "d:2024-1-6:", "d >= '2024-1-6'", false},
      {"words_then_words", "w\nalpha\nbeta\n", "w\ngamma\n2024-01-01\n", "w:b:", "w >= 'b'", false},
      {"integers_then_integers", "n\n1\n20\n3\n", "n\n5\n17\n", "n:0x10:", "n >= '0x10'", false},
  };
  test::TempDir dir("qv5-typing-segments-");
  duck::Database db;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string a = dir.write(std::string(k.name) + ".a.csv", k.first);
    const std::string b = dir.write(std::string(k.name) + ".b.csv", k.second);
    const int64_t truth = duck::query_rows(db.connection(), "SELECT count(*) FROM read_csv(['" + a + "', '" + b +
                                                                "']) WHERE " + k.where)
                              .at(0)
                              .as<ValueTuple>()
                              .items.at(0)
                              .as<int64_t>();
    const std::string table = dir.path(std::string(k.name) + ".table");
    for (const std::string& csv : {a, b}) {
      const test::ProgramResult made = test::run_program(kBin + "/qv5_table", {table, "append", csv});
      ASSERT_EQ(made.status, 0) << made.err << made.out;
    }
    const test::ProgramResult r = test::run_program(kBin + "/qv5_table", {table, "scan", k.range});
    if (r.status == 2) {
      EXPECT_NE(r.err.find("seg_000000.qv5"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("seg_000001.qv5"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(k.differ) << "refused where both segments type the column alike: " << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(std::atoll(r.out.c_str()), truth) << r.out;
  }
}

// The typed bridge gives each column DuckDB's type and each value DuckDB's
// reading of it: a padded or quoted whole number is a BIGINT, and the
// names carry no byte-order mark. Whole numbers past 64 bits are HUGEINT.
TEST(TypingRoads, TheBridgeHoldsWhatReadCsvHolds) {
  test::TempDir dir("qv5-typing-bridge-");
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const std::string src = dir.write(std::string(s.name) + ".csv", s.text);
    const std::string qv5 = dir.path(std::string(s.name) + ".qv5");
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress("qcolumnar", src, qv5, o);
    duck::Database db;
    duck::attach_qv5(db.connection(), "t", qv5);
    const std::string csv = read_csv_of(s, src);
    const auto described = [&](const std::string& rel) {
      std::vector<std::string> out;
      for (const Value& row : duck::query_rows(db.connection(), "DESCRIBE SELECT * FROM " + rel)) {
        const auto& items = row.as<ValueTuple>().items;
        out.push_back(items.at(0).as<std::string>() + " " + items.at(1).as<std::string>());
      }
      return out;
    };
    if (std::string(s.name).starts_with("twenty_digit_ids") && !std::string(s.name).ends_with("_blank_after")) {
      // read_csv reads whole numbers past 64 bits as doubles, which would
      // round them; the bridge holds them exactly, as every road compares
      // them, so its values still read back as the file says.
      EXPECT_EQ(described("t"), (std::vector<std::string>{"id BIGINT", "x HUGEINT"}));
      EXPECT_TRUE(duck::query_rows(db.connection(), "SELECT trim(x) FROM read_csv('" + src +
                                                        "', all_varchar = true) EXCEPT ALL SELECT x::VARCHAR FROM t")
                      .empty());
      continue;
    }
    // The same of a first column past 64 bits in a headerless file: its
    // first line is a row to the bridge as to read_csv.
    static const std::set<std::string> kPast64First = {
        "past_64_bits_over_past_64_bits_no_header", "past_64_bits_beside_words_no_header",
        "negative_past_64_bits_no_header", "past_64_bits_over_mixed_sizes_no_header"};
    if (kPast64First.count(s.name)) {
      std::vector<std::string> want = described(csv);
      EXPECT_EQ(want.at(0), "c0 DOUBLE");
      want.at(0) = "c0 HUGEINT";
      EXPECT_EQ(described("t"), want);
      EXPECT_TRUE(duck::query_rows(db.connection(), "SELECT COLUMNS(*) FROM read_csv('" + src +
                                                        "', all_varchar = true" + kNames +
                                                        ") EXCEPT ALL SELECT COLUMNS(*)::VARCHAR FROM t")
                      .empty());
      continue;
    }
    // A first line the column's doubles do not take ("0x10") is the header to
    // the bridge as to read_csv, over whole numbers past 64 bits the bridge
    // holds exactly.
    static const std::set<std::string> kPast64Below = {
        "hex_over_past_64_bits", "binary_over_past_64_bits", "hex_underscore_over_past_64_bits",
        "padded_hex_over_past_64_bits", "blank_after_over_past_64_bits"};
    if (kPast64Below.count(s.name)) {
      std::vector<std::string> want = described(csv);
      ASSERT_TRUE(want.at(0).ends_with(" DOUBLE")) << want.at(0);
      want.at(0).replace(want.at(0).size() - 6, 6, "HUGEINT");
      // The bridge keeps the name as written, which read_csv trims.
      std::vector<std::string> got = described("t");
      const size_t type_at = got.at(0).rfind(' ');
      const size_t name_from = got.at(0).find_first_not_of(' ');
      const size_t name_to = got.at(0).find_last_not_of(' ', type_at);
      got.at(0) = got.at(0).substr(name_from, name_to + 1 - name_from) + got.at(0).substr(type_at);
      EXPECT_EQ(got, want);
      EXPECT_TRUE(duck::query_rows(db.connection(), "SELECT COLUMNS(*) FROM read_csv('" + src +
                                                        "', all_varchar = true, header = true"
                                                        ") EXCEPT ALL SELECT COLUMNS(*)::VARCHAR FROM t")
                      .empty());
      continue;
    }
    // The bridge holds times of day, booleans and dates read by a detected
    // format as the text the file says (a typed read changes no value), and
    // a header's names as written (read_csv trims "1.5 "): those shapes
    // are here for the header rule the roads above check.
    // A "-" before a leading zero ("-05") makes a BIGINT to read_csv, whose
    // value would not read back as the file says: every road holds it as
    // text, and the shape is here for the header rule too.
    static const std::set<std::string> kTextInBridge = {
        "times_beside_words_no_header", "booleans_beside_words_no_header", "word_over_booleans_beside_numbers",
        "word_over_times_beside_numbers", "decimal_blank_after_over_decimals",
        "dashed_timestamp_over_slashed_timestamps", "leading_zero_dates_beside_times_no_header",
        "minus_signed_leading_zero_no_header", "whole_number_blank_after_over_decimals", "times_of_day",
        "times_of_day_short", "times_of_day_one_digit_minutes_and_seconds", "one_digit_minutes_over_times"};
    if (kTextInBridge.count(s.name)) continue;
    EXPECT_EQ(described("t"), described(csv));
    EXPECT_TRUE(duck::query_rows(db.connection(), "SELECT COLUMNS(*)::VARCHAR FROM " + csv +
                                                      " EXCEPT ALL SELECT COLUMNS(*)::VARCHAR FROM t")
                    .empty());
  }
}

// A container an earlier build wrote of a table of lone CR line ends (one
// line of four cells, as it read such files) carries no line-end flag: it
// still gives its file back and answers as it did.
TEST(TypingRoads, EarlierContainersOfCrLinesAnswerAsBefore) {
  const std::string hex =
      "515635020705046d6574610048fd377a585a000004e6d6b4460200210100000000372797d601000d0100012c04808001"
      "010100000000000000d31d8bf58e3716c60001260e081be0041fb6f37d010000000004595a09726f775f6d6f64657300"
      "3cfd377a585a000004e6d6b4460200210100000000372797d601000001000000003660c067cded83ac00011901a52c81"
      "cc1fb6f37d010000000004595a08766572626174696d0020fd377a585a000004e6d6b446000000001cdf44211fb6f37d"
      "010000000004595a05696e646578003cfd377a585a000004e6d6b4460200210100000000372797d60100031011111000"
      "f5d0c7683e84a75b00011c046f2c9cc11fb6f37d010000000004595a06626c6f636b7302420128b52ffd240211000069"
      "6426df60150128b52ffd2403190000760d3193e6492a0128b52ffd2403190000610d32480f9b310128b52ffd24021100"
      "00620dc98316a46080658ba13275e55155a117a0d4120c661aa30f1eeb6ec51d772c3e1ee0fa06a1533601";
  Bytes container;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) container.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  test::TempDir dir("qv5-typing-earlier-");
  const std::string qv5 = dir.write("earlier.qv5", container);
  const test::ProgramResult back = test::run_program(kBin + "/qv5", {"decompress", qv5, dir.path("back.csv")});
  ASSERT_EQ(back.status, 0) << back.err << back.out;
  EXPECT_EQ(read_file(dir.path("back.csv")), "id,v\r1,a\r2,b\r");
  const test::ProgramResult all = test::run_program(kBin + "/qv5", {"sql", qv5, "--", "SELECT *"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out + all.err, "# matched 0 | groups 1/1 | read 379/379 B (1x less I/O)\n");
}

}  // namespace
}  // namespace qv5
