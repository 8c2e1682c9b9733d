// The `qv5_watch` command line: verify the ledger, run two scans, or scan at
// an interval until stopped. Errors are not caught here: the program's frame
// reports them.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/argparse.hpp"
#include "core/files.hpp"
#include "core/glob.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/tree_lock.hpp"
#include "core/value.hpp"
#include "tools/qv5_watch/watch.hpp"

namespace qv5::watch {

double parse_age(std::string_view s) {
  double unit = 1;
  std::string_view number = s;
  if (!s.empty()) {
    switch (s.back()) {
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 604800; break;
      default: break;
    }
    if (unit != 1) number.remove_suffix(1);
  }
  // The words inf and nan are no ages: a NaN threshold would pass every age
  // test and tier files still being written. Nor is a number past what a
  // double holds (1e400, 1e308w), which is the infinity the word names.
  bool word = false;
  for (char c : number) word = word || (std::isalpha(static_cast<unsigned char>(c)) && c != 'e' && c != 'E');
  const std::optional<double> v = word ? std::nullopt : parse_py_float(number);
  if (!v || !std::isfinite(*v * unit)) throw ValueError("could not convert string to float: " + py_repr_str(number));
  return *v * unit;
}

int watch_main(const std::vector<std::string>& args) {
  argparse::ArgumentParser parser("qv5_watch");
  parser.add_argument("dir");
  parser.add_argument("--older-than").default_value(std::string("7d")).help("age threshold: 30m, 12h, 7d, 2w");
  parser.add_argument("--interval").interval().default_value(int64_t{60});
  parser.add_argument("--include").help("comma-separated glob patterns (default: all)");
  parser.add_argument("--delete-original").flag();
  parser.add_argument("--dry-run").flag();
  parser.add_argument("--once").flag().help("single scan, then exit");
  parser.add_argument("--verify-ledger").flag();
  const argparse::Namespace ns = parser.parse_args(args);
  double older_than = 0;
  try {
    older_than = parse_age(ns.str("older_than"));
  } catch (const ValueError&) {
    parser.error("argument --older-than: invalid age value: " + py_repr_str(ns.str("older_than")) +
                 " (seconds, or a number with m, h, d or w after it: 30m, 12h, 7d, 2w)");
  }
  // An age below 0 would take files still being written.
  if (older_than < 0) parser.error("argument --older-than: must not be negative, got " + ns.str("older_than"));

  // A pattern that matches nothing, or reads as no filter, is refused with
  // the other argument errors, before the folder is looked at.
  const std::optional<std::string> include = ns.opt_str("include");
  if (include) {
    try {
      include_patterns(*include);
    } catch (const ValueError& e) {
      parser.error(std::string("argument --include: ") + e.what());
    }
  }
  Watcher w(ns.str("dir"), older_than, include, ns.flag("delete_original"), ns.flag("dry_run"));
  if (ns.flag("verify_ledger")) {
    // A ledger that cannot be read through (a line that does not parse, a
    // file that cannot be opened) is not shown intact: the error names it,
    // with the status of a broken chain.
    bool ok = false;
    try {
      ok = w.verify_ledger();
    } catch (const std::exception& e) {
      err_line("error: " + error_sentence(e));
      throw ExitRequest{1};
    }
    out_line(std::string("ledger: ") + (ok ? "VERIFIED (chain intact)" : "TAMPERED (chain broken)"));
    return ok ? 0 : 1;
  }
  // Scanning a folder that is not there would tier nothing and end as done.
  check_folder_input(ns.str("dir"));
  // One run per tree, whatever tool it is: a second watcher, or a tool that
  // tiers the same files, ends at once naming this one, and this one ends
  // so when another holds the tree (or a tree above or inside it). Held for
  // as long as the watcher runs, scans and pauses alike. A dry run changes
  // nothing and holds nothing.
  std::optional<TreeLock> lock;
  if (!ns.flag("dry_run")) lock.emplace(ns.str("dir"));
  if (ns.flag("once")) {
    // The first scan records sizes; the second tiers what kept its size.
    // Files that failed were named with their reasons as they were met;
    // the run ends naming them.
    // A folder neither scan could read held files the run never saw: it is
    // no success either.
    // What stands beside a container is looked at by the second alone, and
    // a folder it cannot read is named by the second: each finding is said
    // once.
    w.say_unread = false;
    w.scan_once(/*look_again=*/false);
    std::vector<std::string> failed = w.failures;
    std::vector<std::string> unread = w.unread;
    w.say_unread = true;
    w.scan_once();
    // A file the first scan could not settle (a changed file it found not
    // yet settled) and the second one did is no failure of the run.
    std::erase_if(failed, [&](const std::string& f) {
      return std::find(w.done.begin(), w.done.end(), f) != w.done.end();
    });
    for (const std::string& f : w.failures)
      if (std::find(failed.begin(), failed.end(), f) == failed.end()) failed.push_back(f);
    for (const std::string& u : w.unread)
      if (std::find(unread.begin(), unread.end(), u) == unread.end()) unread.push_back(u);
    refuse_unfinished("file", failed, unread);
    return 0;
  }
  w.run(ns.integer("interval"));
  return 0;
}

}  // namespace qv5::watch
