/*
 * Drives the argument parser through whole command lines and checks what a caller gets back: the
 * exit status, the text on the two streams and the values in the Namespace. A shared fixture
 * declares one parser with five subcommands and turns a requested exit into a plain return value,
 * so that status, streams and values can be compared side by side. Tests about a single kind of
 * option build a small parser of their own instead. Path options are tried against real files,
 * folders, links and modes, because they are checked on the file system after the words have
 * parsed.
 */
#include "core/argparse.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace qv5::argparse {
namespace {

// A program shaped like the real command lines: common options, choices,
// integers, append options, optional and list positionals, a remainder.
struct Program {
  // Declared ahead of the parser, so they are built before it and destroyed after it; the parser
  // writes its help and errors into them for the tests to read.
  std::ostringstream out, err;
  ArgumentParser p{"prog", "test program"};

  Program() {
    p.set_streams(out, err);
    p.add_version("prog 1.0");
    // The name given here is the key under which the chosen subcommand is stored, and also what
    // errors call it, as in "argument cmd: invalid choice". Choices are listed in the order of the
    // add_parser calls below, so moving one changes the expected messages and the usage line.
    Subparsers& sub = p.add_subparsers("cmd");
    ArgumentParser& c = sub.add_parser("compress");
    c.add_argument("domain").choices({"ssh", "columnar", "auto"}).help("codec, or 'auto'");
    c.add_argument("input");
    c.add_argument("output");
    c.add_argument("--preset").integer().default_value(int64_t(9));
    c.add_argument("--max-lines").integer();
    // A lower bound of 0 is reported as "must not be negative", one of 1, as on --rows, as "must
    // be at least 1". Integer messages print the parsed number rather than the word: --rows -05 is
    // reported as -5.
    c.add_argument("--level").integer().at_least(0).at_most(9);
    c.add_argument("--rows").integer().at_least(1);
    // at_least(0) lets 0 through, while above(0) on --timeout refuses it. The bound is judged
    // before finiteness: nan and -inf fail the bound and get its message, inf passes it and is
    // then refused as not finite.
    c.add_argument("--secs").decimal().at_least(0);
    c.add_argument("--timeout").decimal().above(0);
    // Has no bound, so nan and both infinities reach the finite check here and get its message.
    c.add_argument("--ratio").decimal();
    c.add_argument("--workers").count();
    c.add_argument("--port").port();
    // Takes whole seconds from 1 up: 0.5 fails as an invalid int before its size matters, and 0
    // fails the lower bound.
    c.add_argument("--every").interval();
    c.add_argument("-o", "--out");
    // The list may be empty, so a second, bare --names counts as a repeat and is reported as "x,
    // then nothing".
    c.add_argument("--names").nargs(Nargs::ZeroOrMore);
    c.add_argument("--delim").default_value(std::string(",")).help("field delimiter");
    c.add_argument("--quoted").flag();
    // The prefix cases rest on this name and --block-backend: --b fits both and is ambiguous,
    // while --back fits this one alone. Another option of compress starting with --back would
    // break the test that uses the short form.
    c.add_argument("--backend").choices({"xz", "zstd"}).default_value(std::string("xz"));
    c.add_argument("--block-backend").choices({"auto", "zstd"}).default_value(std::string("auto"))
        .help("costs a few %% of ratio");
    // The second argument is the line shown beside the subcommand in the top-level help.
    ArgumentParser& q = sub.add_parser("query", "predicate pushdown");
    q.add_argument("input");
    // Repeats are gathered in order here instead of being refused as they are for options that
    // take one value.
    q.add_argument("--where").append().metavar("COL:LO:HI");
    q.add_argument("--limit").integer().default_value(int64_t(50));
    ArgumentParser& a = sub.add_parser("arrow");
    a.add_argument("input");
    a.add_argument("output").nargs(Nargs::Optional);
    ArgumentParser& b = sub.add_parser("bundle");
    b.add_argument("output");
    b.add_argument("inputs").nargs(Nargs::OneOrMore);
    ArgumentParser& au = sub.add_parser("audit");
    // Takes the words after the subcommand as they stand, once a first one has been accepted; an
    // unknown option in first place, as in "audit --json", is still refused.
    au.add_argument("rest").nargs(Nargs::Remainder);
  }

  // Parses; returns the exit status a usage error/help/version requested, or -1.
  int run(const std::vector<std::string>& args, Namespace* ns = nullptr) {
    try {
      // Parsed into a local first, so when ExitRequest is thrown the caller's Namespace keeps what
      // it held before.
      Namespace r = p.parse_args(args);
      if (ns) *ns = r;
      return -1;
    } catch (const ExitRequest& e) {
      // The parser throws instead of ending the process, which is what lets one test go through
      // many failing command lines.
      return e.status;
    }
  }
};

// Each row pairs a command line with the full error line it must give. The prefix matters: errors
// found by a subcommand start with "prog compress:", but leftover words are reported by the top
// parser as plain "prog:".
TEST(Argparse, UsageErrorsEndWithStatusTwoOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the "error:" line
  } cases[] = {
      {{}, "prog: error: the following arguments are required: cmd"},
      {{"nope"}, "prog: error: argument cmd: invalid choice: 'nope' (choose from 'compress', "
                 "'query', 'arrow', 'bundle', 'audit')"},
      // Common options exist only after the subcommand; "3" is read as one.
      {{"--preset", "3", "compress", "ssh", "a", "b"},
       "prog: error: argument cmd: invalid choice: '3' (choose from 'compress', 'query', 'arrow', "
       "'bundle', 'audit')"},
      {{"compress", "ssh", "a", "b", "--preset", "99999999999999999999"},
       "prog compress: error: argument --preset: invalid int value: '99999999999999999999'"},
      {{"compress", "ssh", "a"}, "prog compress: error: the following arguments are required: output"},
      {{"compress"}, "prog compress: error: the following arguments are required: domain, input, output"},
      {{"compress", "lz", "a", "b"},
       "prog compress: error: argument domain: invalid choice: 'lz' (choose from 'ssh', 'columnar', 'auto')"},
      {{"compress", "ssh", "a", "b", "--preset", "1.5"},
       "prog compress: error: argument --preset: invalid int value: '1.5'"},
      {{"compress", "ssh", "a", "b", "--preset", "x"},
       "prog compress: error: argument --preset: invalid int value: 'x'"},
      {{"compress", "ssh", "a", "b", "--preset"}, "prog compress: error: argument --preset: expected one argument"},
      {{"compress", "ssh", "a", "b", "--delim", "-x"}, "prog compress: error: argument --delim: expected one argument"},
      {{"compress", "ssh", "a", "b", "--backend", "lz"},
       "prog compress: error: argument --backend: invalid choice: 'lz' (choose from 'xz', 'zstd')"},
      {{"compress", "ssh", "a", "b", "--quoted=1"},
       "prog compress: error: argument --quoted: ignored explicit argument '1'"},
      {{"compress", "ssh", "a", "b", "--b", "xz"},
       "prog compress: error: ambiguous option: --b could match --backend, --block-backend"},
      {{"compress", "ssh", "a", "b", "c"}, "prog: error: unrecognized arguments: c"},
      {{"compress", "ssh", "a", "b", "--nope"}, "prog: error: unrecognized arguments: --nope"},
      {{"query", "in", "--where", "-1:0:5"}, "prog query: error: argument --where: expected one argument"},
      {{"bundle", "out"}, "prog bundle: error: the following arguments are required: inputs"},
      {{"audit", "--json"}, "prog: error: unrecognized arguments: --json"},
      // A number outside what an option takes, in the same form.
      {{"compress", "ssh", "a", "b", "--level", "10"}, "prog compress: error: argument --level: must be at most 9, got 10"},
      {{"compress", "ssh", "a", "b", "--level=-1"}, "prog compress: error: argument --level: must not be negative, got -1"},
      {{"compress", "ssh", "a", "b", "--rows", "0"}, "prog compress: error: argument --rows: must be at least 1, got 0"},
      {{"compress", "ssh", "a", "b", "--rows", "-05"},
       "prog compress: error: argument --rows: must be at least 1, got -5"},
      {{"compress", "ssh", "a", "b", "--secs", "-0.5"}, "prog compress: error: argument --secs: must not be negative, got -0.5"},
      {{"compress", "ssh", "a", "b", "--secs", "nan"}, "prog compress: error: argument --secs: must not be negative, got nan"},
      {{"compress", "ssh", "a", "b", "--timeout", "0"}, "prog compress: error: argument --timeout: must be above 0, got 0"},
      {{"compress", "ssh", "a", "b", "--timeout", "-1"}, "prog compress: error: argument --timeout: must be above 0, got -1"},
      {{"compress", "ssh", "a", "b", "--timeout", "nan"}, "prog compress: error: argument --timeout: must be above 0, got nan"},
      // A decimal is a finite number: inf as a word or past a double.
      {{"compress", "ssh", "a", "b", "--secs", "inf"}, "prog compress: error: argument --secs: must be a finite number, got inf"},
      {{"compress", "ssh", "a", "b", "--secs=-inf"}, "prog compress: error: argument --secs: must not be negative, got -inf"},
      {{"compress", "ssh", "a", "b", "--timeout", "1e400"},
       "prog compress: error: argument --timeout: must be a finite number, got 1e400"},
      {{"compress", "ssh", "a", "b", "--ratio", "Infinity"},
       "prog compress: error: argument --ratio: must be a finite number, got Infinity"},
      {{"compress", "ssh", "a", "b", "--ratio=-inf"}, "prog compress: error: argument --ratio: must be a finite number, got -inf"},
      {{"compress", "ssh", "a", "b", "--ratio", "nan"}, "prog compress: error: argument --ratio: must be a finite number, got nan"},
      {{"compress", "ssh", "a", "b", "--workers", "0"}, "prog compress: error: argument --workers: must be at least 1, got 0"},
      {{"compress", "ssh", "a", "b", "--port", "-5"}, "prog compress: error: argument --port: must not be negative, got -5"},
      {{"compress", "ssh", "a", "b", "--port", "65536"}, "prog compress: error: argument --port: must be at most 65535, got 65536"},
      {{"compress", "ssh", "a", "b", "--every", "0"}, "prog compress: error: argument --every: must be at least 1 second, got 0"},
      {{"compress", "ssh", "a", "b", "--every=-5"}, "prog compress: error: argument --every: must be at least 1 second, got -5"},
      {{"compress", "ssh", "a", "b", "--every", "0.5"}, "prog compress: error: argument --every: invalid int value: '0.5'"},
      // A value given twice is refused, the same value too, whatever the
      // spelling (both forms, a prefix, the short name).
      {{"compress", "ssh", "a", "b", "--preset", "3", "--preset", "9"},
       "prog compress: error: argument --preset: given more than once (3, then 9); it takes one value"},
      {{"compress", "--preset=9", "ssh", "a", "b", "--pre", "9"},
       "prog compress: error: argument --preset: given more than once (9, then 9); it takes one value"},
      {{"compress", "ssh", "a", "b", "--backend", "xz", "--backend=zstd"},
       "prog compress: error: argument --backend: given more than once (xz, then zstd); it takes one value"},
      {{"compress", "ssh", "a", "b", "-o", "x", "--out", "y"},
       "prog compress: error: argument -o/--out: given more than once (x, then y); it takes one value"},
      {{"compress", "ssh", "a", "b", "--names", "x", "--names"},
       "prog compress: error: argument --names: given more than once (x, then nothing); it takes one value"},
      // A repeated value that is wrong is named for what is wrong with it.
      {{"compress", "ssh", "a", "b", "--preset", "3", "--preset", "x"},
       "prog compress: error: argument --preset: invalid int value: 'x'"},
  };
  for (auto& c : cases) {
    // A new fixture for each row, since the streams gather text and an earlier row's message would
    // otherwise satisfy or spoil the checks.
    Program prog;
    EXPECT_EQ(prog.run(c.args), 2) << c.message;
    std::string err = prog.err.str();
    // rfind with position 0 can match only at the very start, so this asks that the usage comes
    // first on the stream.
    EXPECT_EQ(err.rfind("usage: ", 0), 0u) << err;
    // The newlines on both sides pin the message to a whole line; a longer message that merely
    // contains the expected words does not pass.
    EXPECT_NE(err.find("\n" + c.message + "\n"), std::string::npos) << err;
    EXPECT_EQ(prog.out.str(), "");
  }
}

TEST(Argparse, HelpAndVersionGoToStdoutWithStatusZero) {
  {
    Program prog;
    EXPECT_EQ(prog.run({"--version"}), 0);
    EXPECT_EQ(prog.out.str(), "prog 1.0\n");
    EXPECT_EQ(prog.err.str(), "");
  }
  {
    Program prog;
    EXPECT_EQ(prog.run({"-h"}), 0);
    std::string h = prog.out.str();
    // The usage line names the subcommands in the order they were declared and stands at the very
    // start of the help.
    EXPECT_EQ(h.rfind("usage: prog [-h] [--version] {compress,query,arrow,bundle,audit} ...\n", 0), 0u) << h;
    EXPECT_NE(h.find("\ntest program\n"), std::string::npos);
    // Help texts start in the same column for subcommands and options: 4 spaces, 5 letters and 15
    // spaces here, 2, 9 and 13 for --version below, 24 in both.
    EXPECT_NE(h.find("    query               predicate pushdown\n"), std::string::npos) << h;
    EXPECT_NE(h.find("  --version             show program's version number and exit\n"),
              std::string::npos) << h;
  }
  // Help works although positionals are missing, and "%%" shows as "%".
  for (auto args : {std::vector<std::string>{"compress", "--help"},
                    std::vector<std::string>{"compress", "ssh", "-h"},
                    std::vector<std::string>{"audit", "-h"}}) {
    Program prog;
    EXPECT_EQ(prog.run(args), 0);
    EXPECT_EQ(prog.err.str(), "");
    // The first word is the subcommand, so this checks that the help printed is the subcommand's
    // own and not the top-level one.
    EXPECT_EQ(prog.out.str().rfind("usage: prog " + args[0], 0), 0u) << prog.out.str();
  }
  Program prog;
  // The status is not looked at here, as the loop above has already checked that help on compress
  // ends with 0.
  prog.run({"compress", "-h"});
  std::string h = prog.out.str();
  EXPECT_NE(h.find("costs a few % of ratio"), std::string::npos) << h;
  EXPECT_EQ(h.find("%%"), std::string::npos);
  // A long usage wraps under the subcommand with the positionals on their own line.
  EXPECT_NE(h.find("\n                     {ssh,columnar,auto} input output\n"), std::string::npos) << h;
}

TEST(Argparse, ParsedValues) {
  // One parser serves every parse in this test, so the test also shows that nothing carries over:
  // --preset is given in the first two runs without counting as a repeat, and values set by the
  // first are absent from the second.
  Program prog;
  Namespace ns;
  // Options stand before, between and after the positionals, which are still filled in order.
  // --quoted is given twice and accepted, as a flag has no value that could conflict. The number
  // words use an underscore and a leading space, both of which are taken.
  ASSERT_EQ(prog.run({"compress", "--quoted", "ssh", "--delim=-x", "in", "--quoted", "out", "--preset=1_0",
                      "--max-lines", " 7"},
                     &ns),
            -1)
      << prog.err.str();
  EXPECT_EQ(ns.str("cmd"), "compress");
  EXPECT_EQ(ns.str("domain"), "ssh");
  EXPECT_EQ(ns.str("input"), "in");
  EXPECT_EQ(ns.str("output"), "out");
  EXPECT_EQ(ns.integer("preset"), 10);  // int() rules
  // The option is spelled --max-lines but read as max_lines, the hyphen inside the name becoming
  // an underscore. It has no default, hence the optional reader.
  EXPECT_EQ(ns.opt_int("max_lines"), 7);
  // A value that looks like an option has to be joined with "="; the same -x as a separate word is
  // refused with "expected one argument".
  EXPECT_EQ(ns.str("delim"), "-x");
  EXPECT_TRUE(ns.flag("quoted"));
  EXPECT_EQ(ns.str("backend"), "xz");
  EXPECT_FALSE(ns.has("where"));  // not declared by compress
  // is_none is true for a key that was never declared as well, so has() is the one that tells an
  // undeclared name from an option without a value.
  EXPECT_TRUE(ns.is_none("where"));

  // Two words starting with a hyphen are taken as values here: a lone "-", and -3, which reads as
  // a negative number.
  ASSERT_EQ(prog.run({"compress", "auto", "a", "b", "--delim", "-", "--preset", "-3", "--back", "zstd"}, &ns), -1);
  EXPECT_EQ(ns.str("delim"), "-");
  EXPECT_EQ(ns.integer("preset"), -3);
  EXPECT_EQ(ns.str("backend"), "zstd");  // unique prefix
  EXPECT_FALSE(ns.opt_int("max_lines").has_value());
  EXPECT_FALSE(ns.flag("quoted"));

  ASSERT_EQ(prog.run({"query", "in", "--where", "0:1:5", "--where=2:a:z"}, &ns), -1);
  EXPECT_EQ(ns.list("where"), (std::vector<std::string>{"0:1:5", "2:a:z"}));
  EXPECT_EQ(ns.integer("limit"), 50);
  ASSERT_EQ(prog.run({"query", "in"}, &ns), -1);
  // Declared by query but not given: the key is there with no value, unlike the compress run
  // above, where it was missing altogether.
  EXPECT_TRUE(ns.has("where"));
  EXPECT_FALSE(ns.opt_list("where").has_value());  // no value, not an empty list

  ASSERT_EQ(prog.run({"arrow", "in"}, &ns), -1);
  EXPECT_FALSE(ns.opt_str("output").has_value());
  ASSERT_EQ(prog.run({"arrow", "in", "out"}, &ns), -1);
  EXPECT_EQ(ns.opt_str("output"), "out");
  // The first word goes to output and the rest to inputs; -5 reads as a number and so stays in the
  // list.
  ASSERT_EQ(prog.run({"bundle", "o", "a", "-5", "b"}, &ns), -1);
  EXPECT_EQ(ns.list("inputs"), (std::vector<std::string>{"a", "-5", "b"}));
  // After "--" the words are positionals even when they look like options, and the "--" itself is
  // dropped: -in lands in input, not in output.
  ASSERT_EQ(prog.run({"compress", "ssh", "--", "-in", "-out"}, &ns), -1);
  EXPECT_EQ(ns.str("input"), "-in");
}

// Hiding touches the usage and help texts alone; the option still parses and converts its value.
// The visible --seen shows that the rest of the help is still printed.
TEST(Argparse, HiddenOptionIsParsedButNeverShown) {
  std::ostringstream out, err;
  ArgumentParser p("tool");
  p.set_streams(out, err);
  p.add_argument("--seen");
  p.add_argument("--when").decimal().hidden();
  EXPECT_EQ(p.parse_args(std::vector<std::string>{"--when", "1.5"}).opt_decimal("when"), 1.5);
  EXPECT_EQ(p.format_usage().find("when"), std::string::npos);
  EXPECT_EQ(p.format_help().find("when"), std::string::npos);
  EXPECT_NE(p.format_help().find("--seen"), std::string::npos);
}

// The list runs until the next option or "--". In "in --columns a,b -5 c --to x" it takes a,b, -5
// and c, then --to ends it. In the last row "--" ends it after b; without that, the list would
// take "in" as well and leave the positional empty.
TEST(Argparse, ListOptionTakesWordsUpToTheNextOption) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> columns;  // nullopt: not given
    std::string input;
  } cases[] = {
      {{"in"}, std::nullopt, "in"},
      {{"in", "--columns"}, std::vector<std::string>{}, "in"},
      {{"in", "--columns", "a,b", "-5", "c", "--to", "x"}, std::vector<std::string>{"a,b", "-5", "c"}, "in"},
      {{"--columns=a", "b", "--", "in"}, std::vector<std::string>{"a", "b"}, "in"},
  };
  for (auto& c : cases) {
    std::ostringstream out, err;
    ArgumentParser p("prog");
    p.set_streams(out, err);
    p.add_argument("input");
    p.add_argument("--to");
    p.add_argument("--columns").nargs(Nargs::ZeroOrMore);
    // Called without a catch: a row that fails to parse throws ExitRequest and fails the test
    // outright.
    Namespace ns = p.parse_args(c.args);
    // Both sides are optionals, so an option that was not given and one given with no words
    // compare as different.
    EXPECT_EQ(ns.opt_list("columns"), c.columns);
    EXPECT_EQ(ns.str("input"), c.input);
    EXPECT_EQ(p.format_usage(), "usage: prog [-h] [--to TO] [--columns [COLUMNS ...]] input\n");
  }
}

// Once the remainder has begun, words such as -h and --json are plain data and no longer act as
// options. A leading "--" is kept here, though an ordinary positional loses it, and -5 may come
// first because it reads as a number.
TEST(Argparse, RemainderTakesEverythingVerbatim) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  } cases[] = {
      {{"audit"}, {}},
      {{"audit", "a.csv", "--json", "-h"}, {"a.csv", "--json", "-h"}},
      {{"audit", "--", "x"}, {"--", "x"}},
      {{"audit", "compress", "a", "b", "--bound", "1"}, {"compress", "a", "b", "--bound", "1"}},
      {{"audit", "-5", "--x"}, {"-5", "--x"}},
  };
  for (auto& c : cases) {
    Program prog;
    Namespace ns;
    ASSERT_EQ(prog.run(c.args, &ns), -1) << prog.err.str();
    EXPECT_EQ(ns.list("rest"), c.rest);
  }
}

// Each kind of path against the worlds it may meet, checked once the
// command line has parsed whole: the refusal names the option and what is
// wrong, as a sentence.
TEST(Argparse, PathOptionsAreCheckedBeforeTheProgramRuns) {
  test::TempDir t;
  t.write("file", "x");
  ::mkdir(t.path("dir").c_str(), 0755);
  ::mkdir(t.path("locked").c_str(), 0700);
  // Must be written before the chmod below takes away write permission on the folder, or an
  // unprivileged run could not create it.
  t.write("locked/f", "x");
  ::chmod(t.path("locked").c_str(), 0500);
  ::symlink("locked/f", t.path("tolocked").c_str());
  ::symlink("nowhere/f", t.path("dangling").c_str());
  t.write("secret", "x");
  ::chmod(t.path("secret").c_str(), 0);
  ::mkfifo(t.path("fifo").c_str(), 0600);
  // The rows build their paths by joining onto this, which lets the expected messages spell out
  // the same full path.
  const std::string d = t.dir() + "/";
  struct Case {
    std::string option, value;
    std::string error;  // "" when taken
  } const cases[] = {
      {"--in", d + "file", ""},
      {"--in", d + "fifo", ""},  // read to its end by a road that takes one; never opened here
      {"--in", d + "missing", d + "missing: no such file"},
      {"--in", d + "dir", d + "dir: is a folder"},
      {"--in", d + "file/x", d + "file/x: not a folder (or a part of the path is not one)"},
      {"--in", "", "an empty path names no file"},
      {"--in", d + "secret", d + "secret: permission denied"},
      {"--from", d + "dir", ""},
      {"--from", d + "missing", d + "missing: no such file"},
      {"--from", d + "file", d + "file: not a folder"},
      {"--from", "", "an empty path names no folder"},
      {"--out", d + "new", ""},
      {"--out", d + "file", ""},
      {"--out", "/dev/null", ""},
      {"--out", "", ""},  // the program's "not given"
      {"--out", d + "dir", d + "dir: is a folder"},
      {"--out", d + "missing/new", d + "missing: no such folder"},
      {"--out", d + "file/new", d + "file: not a folder"},
      {"--out", d + "locked/new", d + "locked: permission denied"},
      // A link is followed to where the file is replaced or made.
      {"--out", d + "tolocked", d + "locked: permission denied"},
      {"--out", d + "dangling", d + "nowhere: no such folder"},
      {"--out", "/proc/self/fd/1", ""},  // written through
      {"--into", d + "dir", ""},
      {"--into", d + "missing/deeper", ""},  // made with its parents
      {"--into", d + "file", d + "file: not a folder"},
      {"--into", d + "file/sub/deeper", d + "file: not a folder"},
      {"--into", d + "locked", d + "locked: permission denied"},
      {"--into", d + "locked/sub", d + "locked: permission denied"},
      // "-" is standard output or input, which is no folder: refused as
      // /dev/stdout is, never a folder of that name made in the working one.
      {"--into", "/dev/stdout", "/dev/stdout: not a folder"},
      {"--into", "-", "-: not a folder"},
      {"--from", "-", "-: not a folder"},
  };
  // Without root's powers, so that a mode says what this process may do.
  test::expect_as_unprivileged([&] {
    for (const Case& c : cases) {
      // Names the row in any failure, as the checks below are shared by all of them.
      SCOPED_TRACE(c.option + " " + c.value);
      std::ostringstream out, err;
      ArgumentParser p("prog");
      p.set_streams(out, err);
      p.add_argument("--in").input_file();
      p.add_argument("--from").input_folder();
      p.add_argument("--out").output_file();
      p.add_argument("--into").output_folder();
      // Plays no part in the first parse; the second one gives it a bad value.
      p.add_argument("--n").integer();
      // Stays -1 unless the parser asks to exit, the same convention as in the fixture's run.
      int status = -1;
      try {
        // Joined with "=" so that the empty value and "-" reach the option as its value.
        p.parse_args(std::vector<std::string>{c.option + "=" + c.value});
      } catch (const ExitRequest& e) {
        status = e.status;
      }
      if (c.error.empty()) {
        EXPECT_EQ(status, -1) << err.str();
      } else {
        EXPECT_EQ(status, 2);
        EXPECT_NE(err.str().find("\nprog: error: argument " + c.option + ": " + c.error + "\n"), std::string::npos)
            << err.str();
      }
      // A command line that does not parse is refused for that, before any
      // path is looked at.
      std::ostringstream out2, err2;
      // Fresh streams for the second parse, so that its message is not looked for in text left by
      // the first.
      p.set_streams(out2, err2);
      // The same path again, now with an integer that does not parse. Rows with a bad path must
      // complain about --n too, which shows that the words are converted before the file system is
      // consulted.
      EXPECT_THROW(p.parse_args(std::vector<std::string>{c.option + "=" + c.value, "--n", "x"}), ExitRequest);
      EXPECT_NE(err2.str().find("argument --n: invalid int value: 'x'"), std::string::npos) << err2.str();
    }
  });
}

// The readers tell three cases apart: an absent key throws KeyError, a value of another type
// throws TypeError, and so does a key present without a value.
TEST(Argparse, NamespaceReadersReportMisuse) {
  Namespace ns;
  ns.set("a", std::string("x"));
  // A default-made ArgValue is the "no value" state, which is different from the key being absent.
  ns.set("n", ArgValue{});
  EXPECT_THROW(ns.str("missing"), KeyError);
  EXPECT_THROW(ns.integer("a"), TypeError);
  EXPECT_THROW(ns.str("n"), TypeError);
  // The fallback stands in for an absent key, where str() would throw; a stored string wins over
  // it, as the next line checks.
  EXPECT_EQ(ns.str_or("missing", ","), ",");
  EXPECT_EQ(ns.str_or("a", ","), "x");
}

}  // namespace
}  // namespace qv5::argparse
