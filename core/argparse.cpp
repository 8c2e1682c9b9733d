/*
 * Parses a command line into a Namespace of typed values and prints usage, help and error text.
 * parse_args starts parse_into on the root parser, which stores defaults, walks the words once and
 * hands the rest of the line to a subcommand's parser, with the namespace, the unknown words and
 * the pending path checks shared between them. File system checks wait until the whole line has
 * parsed. Bad input, help and version all leave by throwing ExitRequest, with status 2 for errors
 * and 0 for the other two. Output goes to the streams of the root parser, whichever subcommand is
 * speaking.
 */
#include "core/argparse.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/value.hpp"

namespace qv5::argparse {

namespace {

// Help layout: 80 columns less 2, help texts start at column 24 at most.
constexpr size_t kWidth = 78;
constexpr size_t kMaxHelpPosition = 24;

// Display width of UTF-8 text: one column per code point.
size_t text_width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string choices_metavar(const std::vector<std::string>& choices) {
  return "{" + join(choices, ",") + "}";
}

// "-5", "-1.5", "-.5": negative numbers read as values, not options.
bool is_negative_number(const std::string& w) {
  // A lone "-" is no number. Neither are "-5." (no digit after the point) and "-1e5" (stops at the
  // "e"), so those two can still read as options.
  if (w.size() < 2 || w[0] != '-') return false;
  size_t i = 1;
  size_t digits_before = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits_before;
  if (i == w.size()) return digits_before > 0;
  if (w[i] != '.') return false;
  ++i;
  size_t digits_after = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits_after;
  return i == w.size() && digits_after > 0;
}

// The help text as shown: "%%" stands for one percent sign.
std::string expand_help(const std::string& h) {
  std::string out;
  for (size_t i = 0; i < h.size(); ++i) {
    // Steps over the first sign of a pair and lets the push below copy the second, so "50%%" shows
    // as "50%". A single "%" is copied as it stands.
    if (h[i] == '%' && i + 1 < h.size() && h[i + 1] == '%') ++i;
    out.push_back(h[i]);
  }
  return out;
}

// Splits on runs of blanks and fills lines of at most `width` columns.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      // clear() after the move matters: a moved-from string has unspecified content, and the next
      // word is built in the same variable.
      if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::vector<std::string> lines;
  std::string line;
  for (auto& w : words) {
    // The 1 is the joining blank. A word wider than the limit is not split but gets a line of its
    // own, and a text without words returns no lines, which format_help relies on to detect
    // missing help.
    if (!line.empty() && text_width(line) + 1 + text_width(w) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line.push_back(' ');
    line += w;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string default_metavar(const std::string& dest, bool positional,
                            const std::vector<std::string>& choices, const std::string& metavar) {
  // An explicit metavar wins, then the choices in braces, then the dest: as it is for a
  // positional, in capitals for an option ("preset" becomes "PRESET").
  if (!metavar.empty()) return metavar;
  if (!choices.empty()) return choices_metavar(choices);
  if (positional) return dest;
  std::string up = dest;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

}  // namespace

// ---------------------------------------------------------------- Namespace

bool Namespace::is_none(const std::string& dest) const {
  // A dest that was never stored and one stored without a value look the same here. The opt_
  // readers build on this, while the plain readers throw for both.
  auto it = values_.find(dest);
  return it == values_.end() || std::holds_alternative<std::monostate>(it->second);
}

const ArgValue* Namespace::find(const std::string& dest) const {
  auto it = values_.find(dest);
  return it == values_.end() ? nullptr : &it->second;
}

namespace {
template <class T>
const T& get_as(const Namespace& ns, const std::string& dest) {
  // A missing dest is a KeyError. A dest that is present but holds None or another kind is a
  // TypeError, so a reader must match the type that convert stored.
  const ArgValue* v = ns.find(dest);
  if (!v) throw KeyError(dest);
  if (const T* p = std::get_if<T>(v)) return *p;
  throw TypeError("argument '" + dest + "' holds no value of the requested kind");
}
}  // namespace

const std::string& Namespace::str(const std::string& dest) const {
  return get_as<std::string>(*this, dest);
}
int64_t Namespace::integer(const std::string& dest) const { return get_as<int64_t>(*this, dest); }
const std::vector<std::string>& Namespace::list(const std::string& dest) const {
  return get_as<std::vector<std::string>>(*this, dest);
}

std::optional<std::string> Namespace::opt_str(const std::string& dest) const {
  if (is_none(dest)) return std::nullopt;
  return str(dest);
}
std::optional<std::string> Namespace::opt_str_or_env(const std::string& dest, const char* var) const {
  // Any stored string beats the environment, including a default and an empty string. A variable
  // that is set but empty likewise yields "" and not nullopt.
  if (std::optional<std::string> v = opt_str(dest)) return v;
  const char* e = std::getenv(var);
  return e ? std::optional<std::string>(e) : std::nullopt;
}
std::optional<int64_t> Namespace::opt_int(const std::string& dest) const {
  if (is_none(dest)) return std::nullopt;
  return integer(dest);
}
std::optional<double> Namespace::opt_decimal(const std::string& dest) const {
  if (is_none(dest)) return std::nullopt;
  // convert keeps decimals as the typed word, so the number is parsed again here. A default for
  // such an option must therefore be stored as text as well; a number in another form fails in
  // str().
  const std::string& text = str(dest);
  if (auto d = parse_py_float(text)) return d;
  throw TypeError("not a decimal number: " + text);
}
std::optional<std::vector<std::string>> Namespace::opt_list(const std::string& dest) const {
  if (is_none(dest)) return std::nullopt;
  return list(dest);
}
// Unlike the typed readers this does not throw: an absent dest or a value of another kind reads as
// false.
bool Namespace::flag(const std::string& dest) const {
  const ArgValue* v = find(dest);
  if (!v) return false;
  if (const bool* b = std::get_if<bool>(v)) return *b;
  return false;
}
std::string Namespace::str_or(const std::string& dest, const std::string& fallback) const {
  const ArgValue* v = find(dest);
  if (!v) return fallback;
  // None and values of another kind also end in the fallback, not just a missing dest.
  if (const std::string* s = std::get_if<std::string>(v)) return *s;
  return fallback;
}

// ----------------------------------------------------------------- Argument

std::string Argument::display_name() const {
  // Names the argument in error messages: all its flags, as in "-p/--preset", or for a positional
  // its metavar, dest or choices, whichever is set first.
  if (!flags_.empty()) return join(flags_, "/");
  if (!metavar_.empty()) return metavar_;
  if (!dest_.empty()) return dest_;
  return choices_metavar(choices_);
}

// --------------------------------------------------------------- Subparsers

ArgumentParser& Subparsers::add_parser(const std::string& name, const std::string& help) {
  // The parent's prog is copied into the new name now, giving for example "tool encode" in the
  // subcommand's usage line.
  auto p = std::make_unique<ArgumentParser>(parent_->prog() + " " + name);
  // This link is what root() climbs to find the output streams.
  p->parent_ = parent_;
  // names_, helps_ and parsers_ share one index, which lookup and help output depend on, so they
  // must grow together. Parsers sit behind unique_ptr, which keeps the returned reference valid
  // when the vector reallocates.
  names_.push_back(name);
  helps_.push_back(help);
  parsers_.push_back(std::move(p));
  return *parsers_.back();
}

// ----------------------------------------------------------- ArgumentParser

ArgumentParser::ArgumentParser(std::string prog, std::string description, bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)) {
  if (add_help) {
    auto a = std::make_unique<Argument>();
    a->flags_ = {"-h", "--help"};
    a->dest_ = "help";
    a->action_ = Action::Help;
    a->help_ = "show this help message and exit";
    args_.push_back(std::move(a));
  }
}

Argument& ArgumentParser::add_argument(const std::string& name) {
  auto a = std::make_unique<Argument>();
  if (!name.empty() && name[0] == '-') {
    a->flags_ = {name};
    // Drops all leading dashes and turns the inner ones into underscores: "--dry-run" is stored
    // under "dry_run". A name made of dashes alone gives an empty dest.
    std::string d = name.substr(name.find_first_not_of('-') == std::string::npos
                                    ? name.size()
                                    : name.find_first_not_of('-'));
    std::replace(d.begin(), d.end(), '-', '_');
    a->dest_ = d;
  } else {
    a->dest_ = name;
  }
  // The vector holds pointers, so a reference returned earlier stays valid as more arguments are
  // added.
  args_.push_back(std::move(a));
  return *args_.back();
}

Argument& ArgumentParser::add_argument(const std::string& short_name, const std::string& long_name) {
  // The long name goes first so that the dest comes from it; the flag list is then replaced with
  // both. The short name leads the list, and usage_body shows just that first flag.
  Argument& a = add_argument(long_name);
  a.flags_ = {short_name, long_name};
  return a;
}

Argument& ArgumentParser::add_version(const std::string& text, const std::string& name) {
  Argument& a = add_argument(name);
  a.action_ = Action::Version;
  a.version_ = text;
  a.help_ = "show program's version number and exit";
  return a;
}

Subparsers& ArgumentParser::add_subparsers(const std::string& dest, bool required) {
  // A second call replaces the first set and destroys its parsers, along with any references
  // add_parser gave out for them.
  subparsers_ = std::make_unique<Subparsers>();
  subparsers_->parent_ = this;
  subparsers_->dest_ = dest;
  subparsers_->required_ = required;
  return *subparsers_;
}

void ArgumentParser::set_streams(std::ostream& out, std::ostream& err) {
  // The streams are kept by address, so they must outlive the parser. Set them on the root parser:
  // out() and err() consult no other.
  out_ = &out;
  err_ = &err;
}

const ArgumentParser& ArgumentParser::root() const {
  const ArgumentParser* p = this;
  while (p->parent_) p = p->parent_;
  return *p;
}

std::ostream& ArgumentParser::out() const {
  const ArgumentParser& r = root();
  return r.out_ ? *r.out_ : std::cout;
}

std::ostream& ArgumentParser::err() const {
  const ArgumentParser& r = root();
  return r.err_ ? *r.err_ : std::cerr;
}

void ArgumentParser::error(const std::string& message) const {
  std::ostream& e = err();
  e << format_usage() << prog_ << ": error: " << message << "\n";
  e.flush();
  // Callers count on not getting control back. convert, for one, dereferences its parse result
  // right after the check that calls this.
  throw ExitRequest{2};
}

const ArgumentParser& ArgumentParser::subcommand(const std::string& name) const {
  if (subparsers_)
    for (size_t i = 0; i < subparsers_->names_.size(); ++i)
      if (subparsers_->names_[i] == name) return *subparsers_->parsers_[i];
  // An unknown name, or a parser without subcommands, yields this parser itself and no error.
  return *this;
}

// ------------------------------------------------------------------ parsing

bool ArgumentParser::looks_like_option(const std::string& word) const {
  // A lone "-" is a plain word, so it can serve as a value or a positional.
  if (word.size() < 2 || word[0] != '-') return false;
  // Tested before the flags, so "-5" reads as a value even if a flag of that spelling were
  // declared.
  if (is_negative_number(word)) return false;
  std::string ev;
  bool amb = false;
  // An ambiguous prefix counts as an option too; otherwise parse_into would take it for a value
  // and could not report the clash.
  if (match_option(word, &ev, &amb) || amb) return true;
  // A dash-word with a blank in it was meant as a value.
  return word.find(' ') == std::string::npos;
}

// Finds the option that `word` names: exactly, as "--name=value", as a unique
// prefix of a long option, or as a short option with its value attached
// ("-p5"). Sets *ambiguous when a prefix matches several long options.
const Argument* ArgumentParser::match_option(const std::string& word, std::string* explicit_value,
                                             bool* ambiguous) const {
  // Both results are reset first, so a null return with *ambiguous unset plainly means an unknown
  // option.
  explicit_value->clear();
  *ambiguous = false;
  auto exact = [&](const std::string& name) -> const Argument* {
    for (auto& a : args_)
      for (auto& f : a->flags_)
        if (f == name) return a.get();
    return nullptr;
  };
  // The whole word is tried before it is split at "=", which lets a flag that itself contains "="
  // match.
  if (const Argument* a = exact(word)) return a;
  std::string name = word;
  size_t eq = word.find('=');
  bool has_eq = eq != std::string::npos;
  if (has_eq) {
    name = word.substr(0, eq);
    if (const Argument* a = exact(name)) {
      *explicit_value = word.substr(eq + 1);
      return a;
    }
  }
  if (word.size() > 2 && word[0] == '-' && word[1] == '-') {
    const Argument* found = nullptr;
    int count = 0;
    // Counts arguments, not flags: two long spellings of one argument come up back to back and add
    // 1 together. With "--verbose" and "--version" declared, "--ver" gives 2 and is ambiguous,
    // while "--verb" gives 1 and is accepted.
    for (auto& a : args_)
      for (auto& f : a->flags_)
        if (f.size() > 2 && f.compare(0, name.size(), name) == 0) {
          if (found != a.get()) ++count;
          found = a.get();
        }
    if (count == 1) {
      // name was already cut at the "=", so "--pre=5" finds "--preset" and passes "5".
      if (has_eq) *explicit_value = word.substr(eq + 1);
      return found;
    }
    if (count > 1) *ambiguous = true;
    return nullptr;
  }
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
    // "-p5": a short option that takes a value, with the value attached.
    const Argument* a = exact(word.substr(0, 2));
    // Only options that take a value qualify, so joined switches such as "-vq" are not taken apart
    // and end up as unknown. An "=" inside the attached text is kept: "-ok=v" gives "-o" the value
    // "k=v", provided "-ok" is no flag.
    if (a && (a->action_ == Action::Store || a->action_ == Action::Append)) {
      *explicit_value = word.substr(2);
      return a;
    }
  }
  return nullptr;
}

// Ends in error() and so does not return, which means convert reports the first broken bound and
// stops there.
void ArgumentParser::refuse_outside(const Argument& a, const std::string& rule, const std::string& shown) const {
  error("argument " + a.display_name() + ": " + rule + ", got " + shown);
}

namespace {
std::string least_rule(int64_t least, const std::string& unit) {
  // A minimum of 1 with unit "second" reads "must be at least 1 second", a minimum of 2 ends in
  // "seconds". Zero has its own wording only when no unit is set.
  if (least == 0 && unit.empty()) return "must not be negative";
  std::string rule = "must be at least " + std::to_string(least);
  if (!unit.empty()) rule += " " + unit + (least == 1 ? "" : "s");
  return rule;
}
}  // namespace

ArgValue ArgumentParser::convert(const Argument& a, const std::string& word) const {
  // Only integers change form. Decimals and plain text are stored as the typed word, so the reader
  // used later must be one that expects a string.
  ArgValue v;
  if (a.type_ == Type::Int) {
    auto n = parse_py_int64(word);
    if (!n) error("argument " + a.display_name() + ": invalid int value: " + py_repr_str(word));
    const std::string shown = std::to_string(*n);
    // The least and most bounds are inclusive, the above bound is exclusive: with above 0, the
    // value 0 is refused and 1 passes.
    if (a.least_ && *n < *a.least_) refuse_outside(a, least_rule(*a.least_, a.unit_), shown);
    if (a.above_ && *n <= *a.above_) refuse_outside(a, "must be above " + std::to_string(*a.above_), shown);
    if (a.most_ && *n > *a.most_) refuse_outside(a, "must be at most " + std::to_string(*a.most_), shown);
    v = *n;
  } else if (a.type_ == Type::Decimal) {
    const std::optional<double> x = parse_py_float(word);
    if (!x) error("argument " + a.display_name() + ": invalid float value: " + py_repr_str(word));
    // nan compares false with everything, so it is refused too.
    if (a.least_ && !(*x >= static_cast<double>(*a.least_))) refuse_outside(a, least_rule(*a.least_, a.unit_), word);
    if (a.above_ && !(*x > static_cast<double>(*a.above_)))
      refuse_outside(a, "must be above " + std::to_string(*a.above_), word);
    if (a.most_ && !(*x <= static_cast<double>(*a.most_)))
      refuse_outside(a, "must be at most " + std::to_string(*a.most_), word);
    // Every decimal option is a quantity (seconds, terabytes, a price): an
    // infinity or NaN, as a word or past what a double holds (1e400), is none.
    if (!std::isfinite(*x)) refuse_outside(a, "must be a finite number", word);
    v = word;
  } else {
    v = word;
  }
  // Choices are compared with the typed word even for integers, so "+5" does not match a choice
  // written "5".
  if (!a.choices_.empty() &&
      std::find(a.choices_.begin(), a.choices_.end(), word) == a.choices_.end()) {
    std::vector<std::string> quoted;
    for (auto& c : a.choices_) quoted.push_back(py_repr_str(c));
    error("argument " + a.display_name() + ": invalid choice: " + py_repr_str(word) +
          " (choose from " + join(quoted, ", ") + ")");
  }
  return v;
}

void ArgumentParser::parse_into(const std::vector<std::string>& args, size_t start, Namespace& ns,
                                std::vector<std::string>& extras, std::vector<PathCheck>& paths) const {
  // Positionals are filled in the order they were declared, with pi below as the position in this
  // list.
  std::vector<const Argument*> positionals;
  for (auto& a : args_) {
    if (a->action_ == Action::Help || a->action_ == Action::Version) continue;
    if (a->is_positional()) positionals.push_back(a.get());
    // Defaults go in before any word is read, so each later store overwrites one. A subcommand
    // writes to the same namespace, and its default replaces what the parent stored under an equal
    // dest.
    ArgValue d = a->default_;
    // An optional list positional without a default starts as an empty list, so Namespace::list
    // works even when no word was given.
    if (a->is_positional() && std::holds_alternative<std::monostate>(d) &&
        (a->nargs_ == Nargs::Remainder || a->nargs_ == Nargs::ZeroOrMore))
      d = std::vector<std::string>{};
    ns.set(a->dest_, std::move(d));
  }
  // Records which arguments the user actually typed. The check for missing ones uses this and not
  // the namespace, where defaults would look like given values.
  std::vector<const Argument*> seen;
  // The words each single-valued option took, for the refusal of a second use.
  std::vector<std::pair<const Argument*, std::string>> given;
  // Compares the argument and not its spelling, so "-p 1 --preset 2" is refused as well. Append
  // options and switches do not pass through here and may repeat.
  auto take_once = [&](const Argument& a, const std::string& words) {
    for (const auto& [prior, before] : given)
      if (prior == &a)
        error("argument " + a.display_name() + ": given more than once (" + before + ", then " + words +
              "); it takes one value");
    given.emplace_back(&a, words);
  };
  auto check_later = [&](const Argument& a, const std::string& value) {
    // Keeps the parser beside the argument, so that a late failure prints the usage of the
    // subcommand that took the path.
    if (a.path_ != PathKind::None) paths.push_back({this, &a, value});
  };
  std::vector<std::string> list_values;  // of the list positional being filled
  size_t pi = 0;
  bool after_dd = false;
  bool chose_subcommand = false;

  auto finish_list = [&]() {
    // With no words collected the default stays in place.
    if (pi < positionals.size() && !list_values.empty()) ns.set(positionals[pi]->dest_, list_values);
  };

  for (size_t i = start; i < args.size(); ++i) {
    const std::string& word = args[i];
    const Argument* pos = pi < positionals.size() ? positionals[pi] : nullptr;
    // Options before the first plain word are still parsed: "-v run -v" sets the switch once and
    // leaves {"run", "-v"} as the remainder. When "--" is what starts the remainder, it stays in
    // the list as its first word.
    if (pos && pos->nargs_ == Nargs::Remainder && list_values.empty() &&
        (after_dd || word == "--" || !looks_like_option(word))) {
      // From the first plain word on, everything belongs to the remainder.
      std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      ns.set(pos->dest_, std::move(rest));
      seen.push_back(pos);
      ++pi;
      break;
    }
    // Only the first "--" is swallowed; a second one is a plain word. The switch is local to this
    // call, so a subcommand named after "--" reads options again.
    if (!after_dd && word == "--") {
      after_dd = true;
      continue;
    }
    if (!after_dd && looks_like_option(word)) {
      std::string value;
      bool ambiguous = false;
      const Argument* a = match_option(word, &value, &ambiguous);
      // The "=" test covers an explicit but empty value: "--name=" passes "" and does not take the
      // next word.
      bool has_explicit = !value.empty() || word.find('=') != std::string::npos;
      if (ambiguous) {
        std::string name = word.substr(0, word.find('='));
        std::vector<std::string> matches;
        for (auto& x : args_)
          for (auto& f : x->flags_)
            if (f.size() > 2 && f.compare(0, name.size(), name) == 0) matches.push_back(f);
        error("ambiguous option: " + name + " could match " + join(matches, ", "));
      }
      if (!a) {
        // Unknown options are gathered so parse_args can report them together. A value meant for
        // one is not skipped; it is handled next as an ordinary word.
        extras.push_back(word);
        continue;
      }
      // An exact flag name containing "=" never has an explicit value.
      if (a->flags_.end() != std::find(a->flags_.begin(), a->flags_.end(), word)) has_explicit = false;
      switch (a->action_) {
        // Leaves in the middle of the walk, so help works without the required arguments. A
        // mistake earlier on the line is still reported first.
        case Action::Help:
          out() << format_help();
          out().flush();
          throw ExitRequest{0};
        case Action::Version:
          out() << a->version_ << "\n";
          out().flush();
          throw ExitRequest{0};
        case Action::StoreTrue:
          // A switch takes no value, so "--verbose=1" is an error and is not read as true.
          if (has_explicit)
            error("argument " + a->display_name() + ": ignored explicit argument " +
                  py_repr_str(value));
          ns.set(a->dest_, true);
          break;
        case Action::Store:
        case Action::Append: {
          if (a->action_ == Action::Store &&
              (a->nargs_ == Nargs::ZeroOrMore || a->nargs_ == Nargs::OneOrMore)) {
            // A list option takes every following word up to the next option.
            std::vector<std::string> items;
            if (has_explicit) items.push_back(value);
            // The list also swallows words meant for positionals: "--files a b out" takes all
            // three. Writing "--files a b -- out" stops it after b and leaves out to a positional.
            while (i + 1 < args.size() && args[i + 1] != "--" && !looks_like_option(args[i + 1]))
              items.push_back(args[++i]);
            if (items.empty() && a->nargs_ == Nargs::OneOrMore)
              error("argument " + a->display_name() + ": expected at least one argument");
            std::string words;
            for (const auto& w : items) {
              // Called for its checks alone. The list keeps the words as typed, whatever the
              // argument's type.
              convert(*a, w);
              check_later(*a, w);
              words += (words.empty() ? "" : " ") + w;
            }
            // An empty list still counts as a use, so a later repeat is refused with "nothing"
            // shown as the earlier value.
            take_once(*a, words.empty() ? "nothing" : words);
            ns.set(a->dest_, std::move(items));
            break;
          }
          if (!has_explicit) {
            // A value that itself looks like an option has to be attached, as in "--name=-x".
            // Negative numbers and a lone "-" can stand as separate words.
            if (i + 1 >= args.size() || args[i + 1] == "--" || looks_like_option(args[i + 1]))
              error("argument " + a->display_name() + ": expected one argument");
            value = args[++i];
          }
          ArgValue v = convert(*a, value);
          check_later(*a, value);
          if (a->action_ == Action::Append) {
            // Starts from the stored list, so new items follow a default list and do not replace
            // it. If the dest holds no list yet, a fresh one is begun.
            const ArgValue* cur = ns.find(a->dest_);
            std::vector<std::string> items;
            if (cur)
              if (auto* l = std::get_if<std::vector<std::string>>(cur)) items = *l;
            // Stores the typed word; the converted v served only to validate it.
            items.push_back(value);
            ns.set(a->dest_, std::move(items));
          } else {
            take_once(*a, value);
            ns.set(a->dest_, std::move(v));
          }
          break;
        }
      }
      seen.push_back(a);
      continue;
    }
    // A plain word.
    if (pos) {
      // pi is not advanced, so a list positional takes every later plain word in this call, and
      // list_values holds the words of a single argument. They are stored at the end by
      // finish_list.
      if (pos->nargs_ == Nargs::OneOrMore || pos->nargs_ == Nargs::ZeroOrMore) {
        convert(*pos, word);
        check_later(*pos, word);
        list_values.push_back(word);
        seen.push_back(pos);
        continue;
      }
      ns.set(pos->dest_, convert(*pos, word));
      check_later(*pos, word);
      seen.push_back(pos);
      ++pi;
      continue;
    }
    // Reached only when no positional is waiting, so a parser's own positionals come before the
    // subcommand name.
    if (subparsers_ && !chose_subcommand) {
      const Subparsers& sp = *subparsers_;
      auto it = std::find(sp.names_.begin(), sp.names_.end(), word);
      if (it == sp.names_.end()) {
        std::vector<std::string> quoted;
        for (auto& c : sp.names_) quoted.push_back(py_repr_str(c));
        error("argument " + (sp.metavar_.empty() ? sp.dest_ : sp.metavar_) +
              ": invalid choice: " + py_repr_str(word) + " (choose from " + join(quoted, ", ") +
              ")");
      }
      // Stored before the subcommand runs, so that its parser already finds the choice in the
      // namespace.
      ns.set(sp.dest_, word);
      chose_subcommand = true;
      const ArgumentParser& sub = *sp.parsers_[static_cast<size_t>(it - sp.names_.begin())];
      // The subcommand consumes the rest of the line, which is why the loop ends here. Control
      // then returns to the checks below, so a required argument missing in the subcommand is
      // reported before one missing in its parent.
      sub.parse_into(args, i + 1, ns, extras, paths);
      break;
    }
    extras.push_back(word);
  }
  finish_list();

  std::vector<std::string> missing;
  for (auto& a : args_) {
    // A default does not excuse a required argument; it has to be typed.
    if (std::find(seen.begin(), seen.end(), a.get()) != seen.end()) continue;
    // Among positionals, only the One and OneOrMore forms need a word; the others may stay empty.
    bool req = a->is_positional() ? (a->nargs_ == Nargs::One || a->nargs_ == Nargs::OneOrMore)
                                  : a->required_;
    if (req) missing.push_back(a->display_name());
  }
  if (subparsers_ && subparsers_->required_ && !chose_subcommand)
    missing.push_back(subparsers_->metavar_.empty() ? subparsers_->dest_ : subparsers_->metavar_);
  // Gives the dest an entry even when no subcommand was chosen, so a lookup finds it.
  if (subparsers_ && !chose_subcommand && !subparsers_->required_) ns.set(subparsers_->dest_, {});
  if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) {
  Namespace ns;
  std::vector<std::string> extras;
  std::vector<PathCheck> paths;
  parse_into(args, 0, ns, extras, paths);
  // Checked after parse_into returns, so a missing required argument is reported in preference to
  // an unknown word.
  if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
  // Only a command line that parsed whole asks the file system. An output
  // that is one of the inputs is refused before any output is opened: a
  // FIFO given as both would otherwise wait for ever on itself.
  // Every other word of the command line counts, as an input need not be
  // typed as one (a container read by a subcommand of its own).
  for (const PathCheck& c : paths) {
    // Empty values are left to check_path, which decides whether "" is allowed for that argument.
    if (c.arg->path_ != PathKind::OutputFile || c.value.empty()) continue;
    std::vector<std::string> others;
    bool skipped = false;
    for (const std::string& word : args) {
      // For a word that starts with a dash, the part after the first "=" counts: "--out=x"
      // contributes "x". A plain word containing "=" is compared whole.
      const size_t eq = word.starts_with("-") ? word.find('=') : std::string::npos;
      const std::string value = eq == std::string::npos ? word : word.substr(eq + 1);
      // One match is the output itself and is left out. With "a.txt --out=a.txt" the first match
      // is skipped and the second stays in others, so the clash is still seen whichever came
      // first.
      if (value == c.value && !skipped) {
        skipped = true;
        continue;
      }
      others.push_back(value);
    }
    refuse_output_among_inputs(c.value, others);
  }
  // Runs through the parser stored with each check, after all outputs have been compared with the
  // other words.
  for (const PathCheck& c : paths) c.parser->check_path(*c.arg, c.value);
  return ns;
}

void ArgumentParser::check_path(const Argument& a, const std::string& value) const {
  const bool input = a.path_ == PathKind::InputFile || a.path_ == PathKind::InputFolder;
  if (value.empty()) {
    // An output that may be left out takes "" as the program's "not
    // given"; one the run needs has no such reading (an archive folder ""
    // would be wherever the program happens to run).
    const bool may_be_absent = a.is_positional()
                                   ? a.nargs_ == Nargs::Optional || a.nargs_ == Nargs::ZeroOrMore
                                   : !a.required_;
    // An empty input is refused even when the argument is optional.
    if (!input && may_be_absent) return;
    error("argument " + a.display_name() + ": an empty path names no " +
          (a.path_ == PathKind::InputFile || a.path_ == PathKind::OutputFile ? "file" : "folder"));
  }
  try {
    switch (a.path_) {
      case PathKind::InputFile: check_input_file(value); break;
      case PathKind::InputFolder: check_readable_folder(value); break;
      case PathKind::OutputFile: check_output_file(value); break;
      case PathKind::OutputFolder: check_output_folder(value); break;
      case PathKind::None: break;
    }
  } catch (const OSError& e) {
    // File system failures become ordinary usage errors with exit status 2. Exceptions other than
    // OSError pass through.
    error("argument " + a.display_name() + ": " + error_sentence(e));
  }
}

Namespace ArgumentParser::parse_args(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program name, which the parser takes from prog_ instead.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_args(args);
}

// ------------------------------------------------------------------ display

// " MV", or the list forms " [MV ...]" and " MV [MV ...]"; nothing for a flag.
std::string ArgumentParser::option_args(const Argument& a, const std::string& mv) {
  if (a.action_ != Action::Store && a.action_ != Action::Append) return "";
  if (a.action_ == Action::Store && a.nargs_ == Nargs::ZeroOrMore) return " [" + mv + " ...]";
  if (a.action_ == Action::Store && a.nargs_ == Nargs::OneOrMore) return " " + mv + " [" + mv + " ...]";
  return " " + mv;
}

std::string ArgumentParser::usage_body() const {
  std::vector<std::string> opt_parts, pos_parts;
  for (auto& a : args_) {
    // A hidden argument is left out of the usage and the help but still parses.
    if (a->hidden_) continue;
    std::string mv = default_metavar(a->dest_, a->is_positional(), a->choices_, a->metavar_);
    if (a->is_positional()) {
      switch (a->nargs_) {
        case Nargs::One: pos_parts.push_back(mv); break;
        case Nargs::Optional: pos_parts.push_back("[" + mv + "]"); break;
        case Nargs::OneOrMore: pos_parts.push_back(mv + " [" + mv + " ...]"); break;
        case Nargs::ZeroOrMore: pos_parts.push_back("[" + mv + " ...]"); break;
        case Nargs::Remainder: pos_parts.push_back("..."); break;
      }
      continue;
    }
    std::string part = a->flags_[0] + option_args(*a, mv);
    opt_parts.push_back(a->required_ ? part : "[" + part + "]");
  }
  // Placed after the positionals because that is the order in which parse_into accepts them.
  if (subparsers_) pos_parts.push_back(choices_metavar(subparsers_->names_) + " ...");

  std::vector<std::string> all = opt_parts;
  all.insert(all.end(), pos_parts.begin(), pos_parts.end());
  std::string flat = prog_;
  if (!all.empty()) flat += " " + join(all, " ");
  const std::string prefix = "usage: ";
  if (prefix.size() + text_width(flat) <= kWidth) return flat;

  // Wrap: options after the program name, positionals on lines of their own,
  // both indented under the first word after the program name.
  auto get_lines = [](const std::vector<std::string>& parts, const std::string& indent,
                      size_t first_len) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Holds the column reached so far, starting one low because each part adds its width plus one
    // blank. For the name "tool", 6 + 4 + 1 = 11, the length of "usage: tool".
    size_t line_len = first_len;
    for (auto& p : parts) {
      // A part too wide for any line is not split; it goes alone on its own line.
      if (!line.empty() && line_len + 1 + text_width(p) > kWidth) {
        lines.push_back(indent + join(line, " "));
        line.clear();
        line_len = indent.size() - 1;
      }
      line.push_back(p);
      line_len += text_width(p) + 1;
    }
    if (!line.empty()) lines.push_back(indent + join(line, " "));
    return lines;
  };
  std::string indent(prefix.size() + text_width(prog_) + 1, ' ');
  // A name that ends past column 58 (78 * 3 / 4) would leave little room beside it, so later lines
  // are indented by the 7 columns of "usage: " alone.
  if (prefix.size() + text_width(prog_) > kWidth * 3 / 4) indent.assign(prefix.size(), ' ');
  std::vector<std::string> lines;
  std::vector<std::string> first = {prog_};
  first.insert(first.end(), opt_parts.begin(), opt_parts.end());
  // Without options the positionals follow the program name directly and do not start a new line.
  if (opt_parts.empty()) first.insert(first.end(), pos_parts.begin(), pos_parts.end());
  lines = get_lines(first, indent, prefix.size() - 1);
  // format_usage puts "usage: " in front of the first line, so the indent that get_lines added
  // there is cut off again.
  if (!lines.empty()) lines[0] = lines[0].substr(indent.size());
  if (!opt_parts.empty()) {
    auto more = get_lines(pos_parts, indent, indent.size() - 1);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  return join(lines, "\n");
}

std::string ArgumentParser::format_usage() const { return "usage: " + usage_body() + "\n"; }

std::string ArgumentParser::format_help() const {
  struct Item {
    std::string invocation;
    std::string help;
    size_t indent;
  };
  std::vector<Item> positional_items, option_items;
  for (auto& a : args_) {
    if (a->hidden_) continue;
    std::string mv = default_metavar(a->dest_, a->is_positional(), a->choices_, a->metavar_);
    if (a->is_positional()) {
      positional_items.push_back({mv, expand_help(a->help_), 2});
      continue;
    }
    std::vector<std::string> forms;
    // The value is repeated after each spelling, as in "-p PRESET, --preset PRESET".
    for (auto& f : a->flags_)
      forms.push_back(f + option_args(*a, mv));
    option_items.push_back({join(forms, ", "), expand_help(a->help_), 2});
  }
  if (subparsers_) {
    // The braces list every subcommand. Those with a help text then get a line of their own,
    // indented 2 deeper; those without appear in the braces only.
    positional_items.push_back({choices_metavar(subparsers_->names_), "", 2});
    for (size_t i = 0; i < subparsers_->names_.size(); ++i)
      if (!subparsers_->helps_[i].empty())
        positional_items.push_back({subparsers_->names_[i], expand_help(subparsers_->helps_[i]), 4});
  }
  size_t max_len = 0;
  for (auto* items : {&positional_items, &option_items})
    for (auto& it : *items) max_len = std::max(max_len, text_width(it.invocation) + it.indent);
  // Help starts 2 columns past the widest entry, indent included, but not beyond column 24, so one
  // long option cannot push all texts to the right.
  size_t help_pos = std::min(max_len + 2, kMaxHelpPosition);
  size_t help_width = std::max<size_t>(kWidth > help_pos ? kWidth - help_pos : 0, 11);

  auto section = [&](const std::string& title, const std::vector<Item>& items) {
    std::string s = title + ":\n";
    for (auto& it : items) {
      std::string lead(it.indent, ' ');
      // The room for an entry if two blanks are to remain before the help. At help column 24 and
      // indent 2 that is 20: an entry of 20 columns shares the line with its help, one of 21 has
      // the help start on the next line.
      size_t action_width = help_pos > it.indent + 2 ? help_pos - it.indent - 2 : 0;
      std::vector<std::string> lines = wrap(it.help, help_width);
      // An entry without help text is printed alone, which also keeps lines[0] below from reading
      // an empty vector.
      if (lines.empty()) {
        s += lead + it.invocation + "\n";
        continue;
      }
      size_t w = text_width(it.invocation);
      if (w <= action_width) {
        s += lead + it.invocation + std::string(action_width - w + 2, ' ') + lines[0] + "\n";
        // The first help line is already printed beside the entry, so it is removed before the
        // loop below prints the rest underneath.
        lines.erase(lines.begin());
      } else {
        s += lead + it.invocation + "\n";
      }
      for (auto& l : lines) s += std::string(help_pos, ' ') + l + "\n";
    }
    return s;
  };

  std::string out = format_usage();
  if (!description_.empty()) {
    out += "\n";
    for (auto& l : wrap(description_, kWidth)) out += l + "\n";
  }
  if (!positional_items.empty()) out += "\n" + section("positional arguments", positional_items);
  if (!option_items.empty()) out += "\n" + section("options", option_items);
  return out;
}

}  // namespace qv5::argparse
