// The search page builder: one input file (a delimited table or other data
// file, an existing qcolumnar container, a PDF or Word document, or a
// bundle of documents) becomes one self-contained HTML page that carries the
// archive, the in-browser block decoder and the search interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv5::page {

struct PageResult {
  uint64_t archive_bytes = 0;     // size of the archive embedded in the page
  uint64_t html_bytes = 0;        // size of the written page file
  std::string name;               // the archive's file name shown in the page
  std::vector<std::string> cols;  // column names shown in the page: c0, c1, ... without a header; empty when no table
};

// Writes the page to `out_html` (created or replaced atomically) and prints
// nothing of its own. An existing container is embedded only once it has
// decoded to the bytes its integrity trailer names (RuntimeError otherwise,
// and for containers other than qcolumnar); one written with xz is embedded
// re-encoded with zstd, the only back-end the page's decoder reads. Errors of the steps it calls pass through unchanged,
// among them the verification gate's ExitRequest (after the temporary files
// are removed). Only a page that opens on its rows is written: an input the
// page would open on no table (one the engine keeps as a log, JSON or raw
// container, NDJSON among them) is a NotQueryable in the sentence `qv5 page`
// gives such a container.
PageResult build(const std::string& src, const std::string& out_html,
                 const std::optional<std::string>& title = std::nullopt,
                 const std::optional<std::string>& subtitle = std::nullopt);

using BuildFn = PageResult (*)(const std::string&, const std::string&, const std::optional<std::string>&,
                               const std::optional<std::string>&);

}  // namespace qv5::page

// Programs that load libqv5_page.so on demand look this up with dlsym and
// call the function it returns; it is `qv5::page::build`.
#define QV5_PAGE_BUILD_SYMBOL "qv5_page_build_fn"
extern "C" qv5::page::BuildFn qv5_page_build_fn();
