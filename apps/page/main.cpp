// qv5_page SRC OUT.html [--title T] [--subtitle S]: one self-contained search
// page from a table, a qcolumnar container, a document or a bundle of
// documents. Usage errors end with status 2, the verification gate's refusal
// with 2, any other error with its kind and message on standard error and 1.
#include <iostream>
#include <string>
#include <vector>

#include "apps/page/page.hpp"
#include "core/argparse.hpp"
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

// The two paths by position and the two options anywhere; an option it
// does not know or a value it cannot take is a usage error before anything
// is read. A count of paths other than two prints the usage.
int run(const std::vector<std::string>& args) {
  qv5::argparse::ArgumentParser parser("qv5_page", "", false);
  parser.add_argument("paths").metavar("SRC OUT.html").nargs(qv5::argparse::Nargs::ZeroOrMore);
  parser.add_argument("--title").metavar("T");
  parser.add_argument("--subtitle").metavar("S");
  const qv5::argparse::Namespace ns = parser.parse_args(args);
  const std::vector<std::string>& paths = ns.list("paths");
  if (paths.size() != 2) {
    std::cout << kUsage;
    return 2;
  }
  const std::optional<std::string> title = ns.opt_str("title"), subtitle = ns.opt_str("subtitle");
  const qv5::page::PageResult r = qv5::page::build(paths[0], paths[1], title, subtitle);
  qv5::out_line(paths[1] + ": " + qv5::group_digits(static_cast<int64_t>(r.html_bytes)) + " B self-contained (archive " +
                qv5::group_digits(static_cast<int64_t>(r.archive_bytes)) + " B + decoder); " +
                (r.cols.empty() ? std::string("?") : std::to_string(r.cols.size())) +
                " named cols; open it in any browser");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qv5::run_main([&] { return qv5::answered_help(argc, argv, kUsage) ? 0 : run({argv + 1, argv + argc}); });
}
