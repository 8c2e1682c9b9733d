// qv5 page: one self-contained search page from a table, a queryable
// container, a bundle of documents or a document, through the page builder
// library, which is loaded only when this command runs.
#include "apps/page/page.hpp"
#include "cli/cli.hpp"
#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "engine/qv5.hpp"
#include "readers/query_command.hpp"

namespace qv5::cli {

namespace {

page::BuildFn load_page_builder() {
  std::string why;
  void* sym = load_library_symbol("qv5_page", QV5_PAGE_BUILD_SYMBOL, why);
  if (!sym) throw ModuleUnavailable("the page builder qv5_page is not available (" + why + ")");
  return reinterpret_cast<decltype(&qv5_page_build_fn)>(sym)();
}

[[noreturn]] void refuse(const std::string& message) {
  err_line("error: " + message);
  throw ExitRequest{3};
}

}  // namespace

void cmd_page(const argparse::Namespace& ns) {
  const page::BuildFn build = load_page_builder();
  const std::string input = ns.str("input");
  std::string output = ns.opt_str("output").value_or("");
  if (output.empty()) output = input.substr(0, extension_start(input)) + ".vendrel.html";
  // The output is opened first (a FIFO's reader then gets its end whatever
  // is refused next), then a folder, a missing file or a FIFO as input is
  // said as what it is.
  check_distinct_output(output, {input});
  check_regular_input(input);

  page::PageResult r;
  try {
    r = build(input, output, ns.opt_str("title"), ns.opt_str("subtitle"));
  } catch (const NotQueryable&) {
    // A container the page does not show, or a file under a container's
    // name that is none, is said by its kind; a damaged container in the
    // readers' sentence, as the builder refuses it (status 2).
    refuse(detail::not_queryable_message(input, detail::Road::page, detail::Naming::as_given));
  } catch (const RuntimeError& e) {
    refuse(e.what());
  }
  out_line("vendrel-database HTML written: " + output + " (" + group_digits(static_cast<int64_t>(r.html_bytes)) +
           " B self-contained; " + (r.cols.empty() ? std::string("?") : std::to_string(r.cols.size())) +
           " named cols)");
}

}  // namespace qv5::cli
