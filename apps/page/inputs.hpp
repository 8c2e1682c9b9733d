// What the search page builder reads from its sources before it compresses
// them: the column labels of a delimited table, and the text of PDF and Word
// documents (alone or gathered from a bundle) as tab-separated tables.
//
// Document table (a temporary ".tsv" file, mode 0600, owned by the caller):
// UTF-8 without a byte-order mark, every line ended by one LF. Line 1 holds
// the two column names joined by a TAB ("page" or "paragraph", then "text");
// every further line is one page or paragraph: its number (1, 2, ...), TAB,
// its text with every whitespace run collapsed to one blank. There is always
// at least one row.
//
// Combined table (bundles): the same form with the three columns "file",
// "page" and "text"; "file" is the entry name's last component.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv5::detail {

// The labels of the first line of a delimited file, split at every `delim`
// (or, with `quote_aware`, as the quote-aware split of the table's container
// cuts it, each quoted label unquoted), trimmed, when there are at least two,
// none is blank or a number, and a second line exists. Absent otherwise, also
// when the file cannot be opened or read, or is not a regular file. An empty
// `delim` is a ValueError.
std::optional<std::vector<std::string>> sniff_header(const std::string& path, std::string_view delim,
                                                     bool quote_aware = false);

// Whether the UTF-8 text reads in full as a floating-point number: optional
// blanks, a sign, digits of any script with single underscores between
// them, a point, an exponent, or inf, infinity, nan in any case.
bool is_number(std::string_view s);

struct DocumentLimits {
  // Ceiling on the uncompressed "word/document.xml" of a Word document,
  // checked against the declared size (which the inflate is then held to)
  // and on the text its nested paragraphs gather. The zip and XML libraries
  // read the document in a confined child whose memory is twice that
  // declared size (and the file's) plus 64 MiB.
  uint64_t max_document_xml = uint64_t{256} << 20;
  // Ceiling on the members of a Word document's zip directory.
  uint64_t max_zip_members = 10000;
  // Ceiling on one document taken out of a bundle to read its text (its
  // declared size and its decoded size): only one such file is on disk at a
  // time.
  uint64_t max_bundle_document = uint64_t{256} << 20;
};

// Runs `read`, which reads the container (or bundle) at `path` for the
// page: an error that says its bytes do not hold (as guard_not_decodable
// judges it) leaves as DamagedContainer in the readers' one sentence,
// "PATH: not a valid QV-5 file (...): no page is built from it", as every
// road that reads a container says damage.
void page_reads_container(const std::string& path, const std::function<void()>& read);

// A document table path and its two column names.
using DocumentTable = std::pair<std::string, std::vector<std::string>>;

// Whether a document table begins with its line of column names
// (TableHead::names, the form above) or with its first row (none: the form
// the page compresses, its names carried beside it).
enum class TableHead { names, none };

// The text of a PDF (one row per page with text, numbered by page position)
// or a Word document (one row per non-blank paragraph, numbered 1, 2, ...)
// as a document table. The kind follows the lower-cased extension alone.
// Errors: RuntimeError for an unsupported extension, a document without any
// text, or a PDF that needs a password; ValueError for a file that is not a
// readable PDF, zip or XML, or whose document part exceeds the ceiling;
// OSError for file failures. Nothing is left behind on failure.
DocumentTable extract_document(const std::string& src, const DocumentLimits& limits = {},
                               TableHead head = TableHead::names);

// The documents of a bundle (entries named *.pdf / *.docx, any case) as one
// combined table, in manifest order; documents without text or that cannot
// be read are skipped. Only the documents are decoded, one at a time, into
// a private "qv5bundle_" directory under names of its own, each removed once
// read; a document declared or decoded beyond max_bundle_document is a
// QV5Error, as is one that fails its manifest SHA-256. A bundle without any
// row is a RuntimeError; the bundle library's errors pass through.
DocumentTable extract_bundle_documents(const std::string& bundle_path, const DocumentLimits& limits = {},
                                       TableHead head = TableHead::names);

}  // namespace qv5::detail
