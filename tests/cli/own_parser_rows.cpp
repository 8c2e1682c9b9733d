// The option table's rows (tests/cli/option_table.hpp) for the programs
// that once read their command lines by position and now read them through
// the shared parser: the readers, the table folder, the Parquet adapter, the
// optimizer, the video codec, the media file, the page builder and the tool
// server. Where a program fixes its own refusal (a usage text on standard
// output, a file's own sentence), the row holds that.
#include "tests/cli/option_table.hpp"

namespace qv5::test::option_table {
namespace {

using C = Case;

// An address nothing listens on: a request that went out would fail, never
// reach anyone.
const std::string URL = "http://127.0.0.1:9/q.qv5";

// Both BadValue rows of qv5_sql that fail at position 0 ("SELEC id" and the empty statement)
// append this text to their expected error, so a change to the grammar sentence is made once here.
// It has to stay above kOwnParsers: objects at namespace scope in one source file are initialized
// in the order they are defined, and the table's initializer reads this string, as it reads URL.
// Moved below, it would be read before it was constructed.
const std::string SQL_SUBSET =
    "the subset is SELECT * | col[, col...] [WHERE cond [AND cond]...] with cond: col = v | col >= v | col <= v | "
    "col > v | col < v | col BETWEEN v AND v, where v is a number or a quoted string";

// A row gives the program, a subcommand or "", the case, the words passed and the expected error
// text. For qv5 the subcommand is also the first of the words, so both must change together. Only
// the qv5_page row with a third path sets the two trailing fields, with an empty error text,
// because its usage goes to standard output. Some texts depend on exact input: {"0": [0, 3] is 12
// characters long, so its missing brace is reported at column 13, and frame 99 is refused against
// a file of 3 frames. Changing such an input means recomputing its message.
const AddRows kOwnParsers({
    // A WHERE clause given apart from its statement is refused, never dropped.
    {"qv5_sql", "", C::UnknownOption, {"q.qv5", "SELECT id", "--limit", "3"}, "qv5_sql: error: unrecognized arguments: --limit 3"},
    {"qv5_sql", "", C::ExtraArgument, {"q.qv5", "SELECT id", "WHERE id < 3"}, "qv5_sql: error: unrecognized arguments: WHERE id < 3"},
    {"qv5_sql", "", C::BadValue, {"q.qv5", "SELEC id"}, "error: query must start with SELECT at position 0; " + SQL_SUBSET},
    {"qv5_sql", "", C::BadValue, {"q.qv5", ""}, "error: query must start with SELECT at position 0; " + SQL_SUBSET},
    // One column by its name and its index: refused, not answered by one.
    {"qv5_sql", "", C::BadValue, {"q.qv5", "SELECT id WHERE id >= 5 AND 0 <= 10"},
     "error: 'id' and '0' name the same column; give its conditions under one name"},
    {"qv5_sql", "", C::MissingPath, {"nosuch.qv5", "SELECT *"}, "error: nosuch.qv5: no such file"},
    {"qv5_sql", "", C::MissingPath, {"src", "SELECT *"}, "error: src: is a folder"},

    {"qv5_table", "", C::UnknownOption, {"tb", "scan", "--row-group", "5"}, "qv5_table: error: unrecognized arguments: --row-group"},
    {"qv5_table", "", C::ExtraArgument, {"tb", "append", "a.csv", "t.csv"}, "qv5_table: error: unrecognized arguments: t.csv"},
    {"qv5_table", "", C::ExtraArgument, {"tb", "stats", "extra"}, "qv5_table: error: unrecognized arguments: extra"},
    {"qv5_table", "", C::BadValue, {"tb", "scan", "c0:0"},
     "qv5_table: error: argument col:lo:hi: scan takes col:lo:hi (a column and two bounds), got 'c0:0'"},
    {"qv5_table", "", C::BadValue, {"tb", "scan", "d:2024-01-31 10:00:"},
     "error: 'd:2024-01-31 10:00:' holds a ':' in a bound, which COL:LO:HI cannot carry (it splits at every ':'); "
     "write a time of day in qv5 sql, as WHERE d >= '2024-01-31 10:00'"},
    {"qv5_table", "", C::BadValue, {"tb", "scan", "d::2024-01-31 10:00"},
     "error: 'd::2024-01-31 10:00' holds a ':' in a bound, which COL:LO:HI cannot carry (it splits at every ':'); "
     "write a time of day in qv5 sql, as WHERE d <= '2024-01-31 10:00'"},
    {"qv5_table", "", C::BadValue, {"tb", "scan", "c0:0:1", "c0:3:3"},
     "qv5_table: error: a second condition of this kind on 'c0' (give a column one range col:lo:hi)"},
    {"qv5_table", "", C::BadValue, {"tb", "scan", "c0:0:1", "0:3:3"},
     "error: 'c0' and '0' name the same column; give its conditions under one name"},
    {"qv5_table", "", C::BadValue, {"tb", "nope"},
     "qv5_table: error: argument cmd: invalid choice: 'nope' (choose from 'append', 'scan', 'stats')"},
    {"qv5_table", "", C::MissingPath, {"tb", "append", "nosuch.csv"}, "error: nosuch.csv: no such file"},
    {"qv5_table", "", C::MissingPath, {"nosuch", "scan"}, "error: nosuch: no such table (the folder does not exist)"},

    {"qv5reader", "", C::UnknownOption, {"q.qv5", "--names"}, "qv5reader: error: unrecognized arguments: --names"},
    {"qv5reader", "", C::ExtraArgument, {"q.qv5", "extra"}, "qv5reader: error: unrecognized arguments: extra"},
    {"qv5reader", "", C::MissingPath, {"nosuch.qv5"}, "error: nosuch.qv5: no such file"},
    {"qv5reader", "", C::MissingPath, {"src"}, "error: src: is a folder"},

    {"qv5_duckdb", "", C::UnknownOption, {"q.qv5", "--sql", "SELECT 1"}, "qv5_duckdb: error: unrecognized arguments: --sql"},
    {"qv5_duckdb", "", C::ExtraArgument, {"q.qv5", "SELECT count(*) FROM t", "SELECT 1"},
     "qv5_duckdb: error: unrecognized arguments: SELECT 1"},
    // An empty statement is no statement: never the default count, never
    // an empty answer.
    {"qv5_duckdb", "", C::BadValue, {"q.qv5", ""}, "qv5_duckdb: error: argument SQL: an empty statement asks nothing"},
    {"qv5_duckdb", "", C::BadValue, {"q.qv5", " \n"}, "qv5_duckdb: error: argument SQL: an empty statement asks nothing"},
    {"qv5_duckdb", "", C::MissingPath, {"nosuch.qv5"}, "error: nosuch.qv5: no such file"},

    // Refused before any request: URL's port answers nobody.
    {"qv5remote", "", C::UnknownOption, {URL, "--header", "X: y"}, "qv5remote: error: unrecognized arguments: --header"},
    {"qv5remote", "", C::ExtraArgument, {URL, "{}", "{\"0\": [0, 3]}"}, "qv5remote: error: unrecognized arguments: {\"0\": [0, 3]}"},
    {"qv5remote", "", C::BadValue, {"q.qv5"},
     "error: 'q.qv5' is not a URL: qv5remote reads http:// and https:// addresses (qv5reader reads a local file)"},
    // Predicates that are no JSON are said before the address is asked.
    {"qv5remote", "", C::BadValue, {URL, "{\"0\": [0, 3]"},
     "error: PREDICATES_JSON is not valid JSON at line 1, column 13: syntax error while parsing object - unexpected end of input; expected '}'"},

    {"lakehouse_adapter", "", C::UnknownOption, {"to", "t.csv", "o.qv5", "--clusterby", "val"},
     "lakehouse_adapter to: error: unrecognized arguments: --clusterby val"},
    {"lakehouse_adapter", "", C::UnknownOption, {"from", "q.qv5", "o.csv", "--cluster-by", "id"},
     "lakehouse_adapter from: error: unrecognized arguments: --cluster-by id"},
    {"lakehouse_adapter", "", C::ExtraArgument, {"to", "t.csv", "o.qv5", "extra"}, "lakehouse_adapter to: error: unrecognized arguments: extra"},
    {"lakehouse_adapter", "", C::EqualsForm, {"to", "t.csv", "o.qv5", "--cluster-by=id", "--cluster-by=name"},
     "lakehouse_adapter to: error: argument --cluster-by: given more than once (id, then name); it takes one value"},
    {"lakehouse_adapter", "", C::Repeated, {"to", "t.csv", "o.qv5", "--cluster-by", "id", "--cluster-by", "name"},
     "lakehouse_adapter to: error: argument --cluster-by: given more than once (id, then name); it takes one value"},
    {"lakehouse_adapter", "", C::BadValue, {"to", "t.csv", "o.qv5", "--cluster-by"},
     "lakehouse_adapter to: error: argument --cluster-by: expected one argument"},
    {"lakehouse_adapter", "", C::BadValue, {"to", "t.csv", "o.qv5", "--cluster-by", "id,,name"},
     "lakehouse_adapter to: error: argument --cluster-by: an empty column name in 'id,,name'"},
    {"lakehouse_adapter", "", C::MissingPath, {"to", "nosuch.parquet", "o.qv5"}, "error: nosuch.parquet: no such file"},
    {"lakehouse_adapter", "", C::MissingPath, {"to", "t.csv", "src"}, "error: src: is a folder"},
    {"lakehouse_adapter", "", C::MissingPath, {"to", "t.csv", "nowhere/o.qv5"}, "error: nowhere: no such folder"},
    {"lakehouse_adapter", "", C::MissingPath, {"from", "q.qv5", ""}, "error: an empty path names no file"},

    // The optimizer, as its own program and as qv5's subcommand.
    {"qv5-optimize", "", C::UnknownOption, {"compress", "col.txt", "x.qv5o", "--bond", "0.25"},
     "qv5-optimize compress: error: unrecognized arguments: --bond 0.25"},
    {"qv5-optimize", "", C::ExtraArgument, {"compress", "col.txt", "x.qv5o", "extra"},
     "qv5-optimize compress: error: unrecognized arguments: extra"},
    {"qv5-optimize", "", C::EqualsForm, {"compress", "col.txt", "x.qv5o", "--bound=0"},
     "qv5-optimize compress: error: argument --bound: must be above 0, got 0"},
    {"qv5-optimize", "", C::Repeated, {"compress", "col.txt", "x.qv5o", "--bound=0.25", "--bound", "0.5"},
     "qv5-optimize compress: error: argument --bound: given more than once (0.25, then 0.5); it takes one value"},
    {"qv5-optimize", "", C::BadValue, {"compress", "col.txt", "x.qv5o", "--bound", "-0.5"},
     "qv5-optimize compress: error: argument --bound: must be above 0, got -0.5"},
    {"qv5-optimize", "", C::MissingPath, {"compress", "col.txt", "src"}, "error: src: is a folder"},
    {"qv5-optimize", "", C::MissingPath, {"compress", "col.txt", ""}, "error: an empty path names no file"},
    {"qv5", "optimize", C::UnknownOption, {"optimize", "compress", "col.txt", "x.qv5o", "--bond", "0.25"},
     "qv5 optimize compress: error: unrecognized arguments: --bond 0.25"},
    {"qv5", "optimize", C::ExtraArgument, {"optimize", "verify", "o.qv5o", "extra"},
     "qv5 optimize verify: error: unrecognized arguments: extra"},
    {"qv5", "optimize", C::ExtraArgument, {"optimize", "decompress", "o.qv5o", "x.txt", "--bound", "1"},
     "qv5 optimize decompress: error: unrecognized arguments: --bound 1"},
    {"qv5", "optimize", C::EqualsForm, {"optimize", "compress", "col.txt", "x.qv5o", "--bound=nan"},
     "qv5 optimize compress: error: argument --bound: must be above 0, got nan"},
    {"qv5", "optimize", C::Repeated, {"optimize", "compress", "col.txt", "x.qv5o", "--bound", "0.25", "--bound", "0.5"},
     "qv5 optimize compress: error: argument --bound: given more than once (0.25, then 0.5); it takes one value"},
    {"qv5", "optimize", C::BadValue, {"optimize", "compress", "col.txt", "x.qv5o", "--bound", "1e400"},
     "qv5 optimize compress: error: argument --bound: must be a finite number, got 1e400"},
    {"qv5", "optimize", C::BadValue, {"optimize", "compress", "col.txt", "x.qv5o", "--bound", "abc"},
     "qv5 optimize compress: error: argument --bound: invalid float value: 'abc'"},
    {"qv5", "optimize", C::MissingPath, {"optimize", "compress", "nosuch.txt", "x.qv5o"}, "error: nosuch.txt: no such file"},
    {"qv5", "optimize", C::MissingPath, {"optimize", "compress", "col.txt", "nowhere/x.qv5o"}, "error: nowhere: no such folder"},

    // The video codec: its one option is a flag.
    {"qv5-video", "", C::UnknownOption, {"decompress", "v.qv5v", "x.npy", "--narow"},
     "qv5-video decompress: error: unrecognized arguments: --narow"},
    {"qv5-video", "", C::ExtraArgument, {"compress", "clip.y4m", "x.qv5v", "extra"},
     "qv5-video compress: error: unrecognized arguments: extra"},
    {"qv5-video", "", C::BadValue, {"decompress", "v.qv5v", "x.npy", "--narrow=1"},
     "qv5-video decompress: error: argument --narrow: ignored explicit argument '1'"},
    {"qv5-video", "", C::MissingPath, {"verify", "nosuch.qv5v"}, "error: nosuch.qv5v: no such file"},
    {"qv5", "video", C::UnknownOption, {"video", "compress", "clip.y4m", "x.qv5v", "--narrow"},
     "qv5 video compress: error: unrecognized arguments: --narrow"},
    {"qv5", "video", C::ExtraArgument, {"video", "verify", "v.qv5v", "extra"}, "qv5 video verify: error: unrecognized arguments: extra"},
    // A folder is refused, never written as "src.npy" beside it.
    {"qv5", "video", C::MissingPath, {"video", "decompress", "v.qv5v", "src"}, "error: src: is a folder"},
    {"qv5", "video", C::MissingPath, {"video", "decompress", "v.qv5v", "src/"}, "error: src/: is a folder"},
    {"qv5", "video", C::MissingPath, {"video", "compress", "clip.y4m", "afile/x.qv5v"}, "error: afile: not a folder"},
    {"qv5", "video", C::MissingPath, {"video", "decompress", "v.qv5v", ""}, "error: an empty path names no file"},

    // Frame numbers are frame numbers: never counted from the end.
    {"qv5", "media", C::UnknownOption, {"media", "verify", "m.bin", "--fast"}, "qv5 media verify: error: unrecognized arguments: --fast"},
    {"qv5", "media", C::ExtraArgument, {"media", "info", "m.bin", "extra"}, "qv5 media info: error: unrecognized arguments: extra"},
    {"qv5", "media", C::ExtraArgument, {"media", "query", "m.bin", "cuts", "9"}, "qv5 media query: error: unrecognized arguments: 9"},
    {"qv5", "media", C::BadValue, {"media", "get", "m.bin", "-1", "x.png"}, "qv5 media get: error: argument I: must not be negative, got -1"},
    {"qv5", "media", C::BadValue, {"media", "get", "m.bin", "x"}, "qv5 media get: error: argument I: invalid int value: 'x'"},
    {"qv5", "media", C::BadValue, {"media", "clip", "m.bin", "x.bin", "0,-2"},
     "qv5 media clip: error: argument I,J,...: must not be negative, got -2"},
    // A frame the file does not hold is refused by redact as by clip.
    {"qv5", "media", C::BadValue, {"media", "redact", "m.bin", "x.bin", "1,99"}, "error: no frame 99: the file has 3 frames"},
    {"qv5", "media", C::BadValue, {"media", "clip", "m.bin", "x.bin", "1,99"}, "error: no frame 99: the file has 3 frames"},
    {"qv5", "media", C::BadValue, {"media", "build", "clip.y4m", "x.bin", "0"},
     "qv5 media build: error: argument EVERY: must be at least 1, got 0"},
    {"qv5", "media", C::BadValue, {"media", "query", "m.bin", "motion", "nan"},
     "qv5 media query: error: argument Z: must be a finite number, got nan"},
    {"qv5", "media", C::MissingPath, {"media", "get", "nosuch.bin", "0"}, "error: nosuch.bin: no such file"},
    {"qv5", "media", C::MissingPath, {"media", "redact", "m.bin", "src", "1"}, "error: src: is a folder"},
    {"qv5", "media", C::MissingPath, {"media", "get", "m.bin", "0", ""}, "error: an empty path names no file"},
    {"qv5", "media", C::MissingPath, {"media", "clip", "m.bin", "", "0"}, "error: an empty path names no file"},

    // The page builder: a wrong count of words is answered by its usage on
    // standard output.
    {"qv5_page", "", C::UnknownOption, {"t.csv", "x.html", "--titel", "T"}, "qv5_page: error: unrecognized arguments: --titel"},
    {"qv5_page", "", C::ExtraArgument, {"t.csv", "x.html", "y.html"}, "", 2, true},
    {"qv5_page", "", C::EqualsForm, {"t.csv", "x.html", "--title=A", "--title=B"},
     "qv5_page: error: argument --title: given more than once (A, then B); it takes one value"},
    {"qv5_page", "", C::Repeated, {"t.csv", "x.html", "--subtitle", "A", "--subtitle", "B"},
     "qv5_page: error: argument --subtitle: given more than once (A, then B); it takes one value"},
    {"qv5_page", "", C::BadValue, {"t.csv", "x.html", "--title"}, "qv5_page: error: argument --title: expected one argument"},
    {"qv5_page", "", C::MissingPath, {"nosuch.csv", "x.html"}, "error: nosuch.csv: no such file"},
    {"qv5_page", "", C::MissingPath, {"t.csv", "src"}, "error: src: is a folder"},
    {"qv5_page", "", C::MissingPath, {"t.csv", "afile/x.html"}, "error: afile: not a folder"},
    {"qv5_page", "", C::MissingPath, {"t.csv", ""}, "error: an empty path names no file"},

    // The tool server takes no words: it speaks on its standard streams.
    {"mcp_server/qv5_mcp", "", C::UnknownOption, {"--port", "8000"}, "qv5_mcp: error: unrecognized arguments: --port 8000"},
    {"mcp_server/qv5_mcp", "", C::ExtraArgument, {"extra"}, "qv5_mcp: error: unrecognized arguments: extra"},
});

}  // namespace
}  // namespace qv5::test::option_table
