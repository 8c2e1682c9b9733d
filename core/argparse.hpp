// A small argparse-style command-line parser shared by `qv5` and every tool and
// service program.
//
// It keeps the behaviour users and calling programs rely on:
//   - usage errors print "usage: ..." and "<prog>: error: <message>" on the
//     error stream and end with status 2;
//   - -h/--help print the usage and help of their level, --version its text, on
//     the output stream, status 0;
//   - options may stand before, between or after positionals; "--opt=value"
//     is read as "--opt value"; unique prefixes of long options are accepted;
//   - an option that takes a value takes it once: a second use is a usage
//     error, never a silent choice between the two (a flag may repeat, and
//     an append option collects every use);
//   - a path option is checked against the file system after the parse and
//     before the program does anything (see input_file and the others), so a
//     run never does its work and then fails on a path it was given;
//   - a word starting with "-" is an option unless it is "-" alone or a
//     negative number ("-5", "-.5", "-1.5"), so `--delim -x` is a missing
//     value while `--delim=-x` works;
//   - a remainder positional takes every word from the first plain word on,
//     verbatim (options, "-h" and "--" included); before it only -h/--help are
//     read, any other dash-word is a usage error.
//
// Libraries never exit: ending the program is requested by throwing
// ExitRequest{status} after the text has been written, and `main` turns it
// into the process status.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"

namespace qv5::argparse {

// A parsed value: none, a flag, an integer, a text or a list of texts.
using ArgValue = std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>>;

enum class Action { Store, StoreTrue, Append, Help, Version };
enum class Nargs { One, Optional, OneOrMore, ZeroOrMore, Remainder };
// Decimal keeps the text of a number that parses as a finite float.
enum class Type { Text, Int, Decimal };
enum class PathKind { None, InputFile, InputFolder, OutputFile, OutputFolder };

class ArgumentParser;

// One option or positional; configured through the chained setters.
class Argument {
 public:
  Argument& dest(std::string d) { dest_ = std::move(d); return *this; }
  Argument& help(std::string h) { help_ = std::move(h); return *this; }
  Argument& metavar(std::string m) { metavar_ = std::move(m); return *this; }
  Argument& choices(std::vector<std::string> c) { choices_ = std::move(c); return *this; }
  Argument& default_value(ArgValue v) { default_ = std::move(v); return *this; }
  Argument& integer() { type_ = Type::Int; return *this; }
  Argument& decimal() { type_ = Type::Decimal; return *this; }
  // The least value a number option takes: a smaller one (or a decimal that
  // is no number) is a usage error, "must be at least N" ("must not be
  // negative" for 0), said at the parse like any other bad value.
  Argument& at_least(int64_t least) { least_ = least; return *this; }
  // The greatest, in the same way ("must be at most N").
  Argument& at_most(int64_t most) { most_ = most; return *this; }
  // A bound the value must pass ("must be above N"): for a decimal that only
  // has a meaning above it, such as a duration or an error bound of 0.
  Argument& above(int64_t bound) { above_ = bound; return *this; }
  // The rule of a count, a duration or a port is one rule everywhere: these
  // say it once.
  Argument& count() { return integer().at_least(1); }
  Argument& port() { return integer().at_least(0).at_most(65535); }
  // Seconds between the rounds of a loop: a whole number of at least one,
  // so a loop always pauses (each round may cost requests or a tree walk).
  Argument& interval() {
    unit_ = "second";
    return integer().at_least(1);
  }
  // What a path option names, checked once the whole command line has
  // parsed (core/files.hpp has the checks): a file to read (an empty path
  // is refused), a folder to read, or an output file or folder to write (an
  // empty path stays the program's "not given" where the output may be
  // left out, and is refused where the run needs it).
  Argument& input_file() { path_ = PathKind::InputFile; return *this; }
  Argument& input_folder() { path_ = PathKind::InputFolder; return *this; }
  Argument& output_file() { path_ = PathKind::OutputFile; return *this; }
  Argument& output_folder() { path_ = PathKind::OutputFolder; return *this; }
  Argument& flag() { action_ = Action::StoreTrue; default_ = false; return *this; }
  Argument& append() { action_ = Action::Append; return *this; }
  Argument& nargs(Nargs n) { nargs_ = n; return *this; }
  Argument& required(bool r = true) { required_ = r; return *this; }
  // Parsed as usual but left out of the usage and the help.
  Argument& hidden() { hidden_ = true; return *this; }

  bool is_positional() const { return flags_.empty(); }
  const std::string& get_dest() const { return dest_; }
  // The name in messages: "--preset", "-o/--output", the metavar, the
  // destination, or "{a,b}".
  std::string display_name() const;

 private:
  friend class ArgumentParser;
  std::vector<std::string> flags_;  // empty for a positional
  std::string dest_;
  std::string help_;
  std::string metavar_;
  std::vector<std::string> choices_;
  ArgValue default_;
  Action action_ = Action::Store;
  Nargs nargs_ = Nargs::One;
  Type type_ = Type::Text;
  bool required_ = false;
  bool hidden_ = false;
  std::optional<int64_t> least_;
  std::optional<int64_t> most_;
  std::optional<int64_t> above_;
  std::string unit_;  // of a number, in messages ("1 second")
  PathKind path_ = PathKind::None;
  std::string version_;
};

// The parse result: one value per destination of the parsers that took part.
// A destination that no parser declared is absent (has() is false), which is
// not the same as a declared one holding no value.
class Namespace {
 public:
  bool has(const std::string& dest) const { return values_.count(dest) != 0; }
  // True when absent or holding no value.
  bool is_none(const std::string& dest) const;
  const ArgValue* find(const std::string& dest) const;
  void set(const std::string& dest, ArgValue v) { values_[dest] = std::move(v); }

  // Typed readers. The plain forms throw KeyError when the destination is
  // absent and TypeError when it holds no value or another kind.
  const std::string& str(const std::string& dest) const;
  int64_t integer(const std::string& dest) const;
  const std::vector<std::string>& list(const std::string& dest) const;
  // No value (or absent) gives nullopt.
  std::optional<std::string> opt_str(const std::string& dest) const;
  // opt_str, else the environment variable `var` when it is set: secrets
  // belong in the environment, since options show in the process list.
  std::optional<std::string> opt_str_or_env(const std::string& dest, const char* var) const;
  std::optional<int64_t> opt_int(const std::string& dest) const;
  // The number of a decimal option (its text parsed as a float).
  std::optional<double> opt_decimal(const std::string& dest) const;
  std::optional<std::vector<std::string>> opt_list(const std::string& dest) const;
  // A flag; false when absent or no value.
  bool flag(const std::string& dest) const;
  // The text, or `fallback` when absent or no value.
  std::string str_or(const std::string& dest, const std::string& fallback) const;

 private:
  std::map<std::string, ArgValue> values_;
};

class Subparsers {
 public:
  // Adds a subcommand; its program name is the parent's followed by `name`.
  ArgumentParser& add_parser(const std::string& name, const std::string& help = "");

 private:
  friend class ArgumentParser;
  ArgumentParser* parent_ = nullptr;
  std::string dest_;
  std::string metavar_;
  bool required_ = true;
  std::vector<std::string> names_;
  std::vector<std::string> helps_;
  std::vector<std::unique_ptr<ArgumentParser>> parsers_;
};

class ArgumentParser {
 public:
  explicit ArgumentParser(std::string prog, std::string description = "", bool add_help = true);
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // add_argument("--preset") / add_argument("-o", "--output") / add_argument("input").
  // The destination is the long name without dashes ("-" becomes "_"), or
  // the positional's name.
  Argument& add_argument(const std::string& name);
  Argument& add_argument(const std::string& short_name, const std::string& long_name);
  // A --version style option that prints `text` and ends with status 0.
  Argument& add_version(const std::string& text, const std::string& name = "--version");
  // One set of subcommands per parser, placed after its positionals.
  Subparsers& add_subparsers(const std::string& dest, bool required = true);

  // Parses the words after the program name. Help, version and usage errors
  // write their text and throw ExitRequest.
  Namespace parse_args(const std::vector<std::string>& args);
  Namespace parse_args(int argc, const char* const* argv);

  // Where help/version (out) and usage errors (err) go; default std::cout and
  // std::cerr. Subparsers use their parent's streams.
  void set_streams(std::ostream& out, std::ostream& err);

  std::string format_usage() const;  // "usage: ...\n"
  std::string format_help() const;
  const std::string& prog() const { return prog_; }

  // Prints the usage and "<prog>: error: <message>" and ends with status 2.
  [[noreturn]] void error(const std::string& message) const;

  // The parser of subcommand `name` (this parser where it has none by that
  // name), so a rule checked after parsing speaks as that subcommand.
  const ArgumentParser& subcommand(const std::string& name) const;

 private:
  // A path given on the command line, checked once the parse is done.
  struct PathCheck {
    const ArgumentParser* parser;
    const Argument* arg;
    std::string value;
  };
  void parse_into(const std::vector<std::string>& args, size_t start, Namespace& ns,
                  std::vector<std::string>& extras, std::vector<PathCheck>& paths) const;
  void check_path(const Argument& a, const std::string& value) const;
  const Argument* match_option(const std::string& word, std::string* explicit_value,
                               bool* ambiguous_error) const;
  bool looks_like_option(const std::string& word) const;
  ArgValue convert(const Argument& a, const std::string& word) const;
  [[noreturn]] void refuse_outside(const Argument& a, const std::string& rule, const std::string& shown) const;
  std::string usage_body() const;
  // What follows an option's flag in the usage and the help.
  static std::string option_args(const Argument& a, const std::string& mv);
  std::ostream& out() const;
  std::ostream& err() const;
  const ArgumentParser& root() const;

  std::string prog_;
  std::string description_;
  std::vector<std::unique_ptr<Argument>> args_;
  std::unique_ptr<Subparsers> subparsers_;
  const ArgumentParser* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;

  friend class Subparsers;
};

}  // namespace qv5::argparse
