// qv5_page SRC OUT.html [--title T] [--subtitle S]: one self-contained search
// page from a table, a qcolumnar container, a document or a bundle of
// documents. Usage errors end with status 2, the verification gate's refusal
// with 2, any other error with its kind and message on standard error and 1.
#include <iostream>
#include <string>
#include <vector>

#include "apps/page/page.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"

namespace {

const char* const kUsage =
    "usage: qv5_page SRC OUT.html [--title T] [--subtitle S]\n"
    "       qv5_page EXISTING.qv5 OUT.html\n"
    "\n"
    "Builds one self-contained HTML page that carries the data (compressed,\n"
    "byte-for-byte recoverable) and an in-browser query engine.\n"
    "  SRC            a delimited table or other data file, a PDF or Word document,\n"
    "                 or a bundle (.qv5) of such documents\n"
    "  EXISTING.qv5   an existing qcolumnar container: its integrity is checked first, and\n"
    "                 one written with xz is re-encoded with zstd for the page\n";

// Takes the option's first occurrence and the argument after it out of
// `args`. False when the option is the last argument.
bool take_option(std::vector<std::string>& args, const std::string& option, std::optional<std::string>& value) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 == args.size()) return false;
    value = args[i + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    return true;
  }
  return true;
}

int run(std::vector<std::string> args) {
  std::optional<std::string> title, subtitle;
  if (!take_option(args, "--title", title) || !take_option(args, "--subtitle", subtitle) || args.size() != 2) {
    std::cout << kUsage;
    return 2;
  }
  const qv5::page::PageResult r = qv5::page::build(args[0], args[1], title, subtitle);
  qv5::out_line(args[1] + ": " + qv5::group_digits(static_cast<int64_t>(r.html_bytes)) + " B self-contained (archive " +
                qv5::group_digits(static_cast<int64_t>(r.archive_bytes)) + " B + decoder); " +
                (r.cols.empty() ? std::string("?") : std::to_string(r.cols.size())) +
                " named cols; open it in any browser");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qv5::run_main([&] { return qv5::answered_help(argc, argv, kUsage) ? 0 : run({argv + 1, argv + argc}); });
}
