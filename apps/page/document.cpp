// Document text extraction: the text layer of a PDF (poppler) or a Word
// document (word/document.xml read with libzip, parsed with libxml2) as a
// document table.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <zip.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

#include "apps/page/inputs.hpp"
#include "apps/page/table.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5::detail {

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

constexpr const char* WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* DOCUMENT_XML = "word/document.xml";

// Lower-cases code point by code point (simple case mapping).
std::string lower_text(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len;
    if (!utf8_next(s, i, cp, len)) {
      out.push_back(s[i++]);
      continue;
    }
    utf8_append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += len;
  }
  return out;
}

// A file that can be handed to the PDF or zip reader: it exists and is a
// regular file (a FIFO or a device could block or never end).
void check_regular(const std::string& src) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) throw_os_error(src);
  if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, src);
  if (!S_ISREG(st.st_mode)) throw ValueError(py_repr_str(src) + " is not a regular file");
}

// ---------------------------------------------------------------- PDF

// Poppler reports damaged objects through a process-wide hook that prints by
// default; the reader's own result says whether the document is usable.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

Rows pdf_rows(const std::string& src) {
  silence_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(src));
  if (!doc) throw ValueError(py_repr_str(src) + " is not a readable PDF");
  if (doc->is_locked())
    throw RuntimeError(py_repr_str(src) + " is encrypted and needs a password; it cannot be searched");
  Rows rows;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    std::string text = collapse_space_utf8(utf8_sanitize(std::string_view(utf8.data(), utf8.size())));
    if (!text.empty()) rows.emplace_back(std::to_string(i + 1), std::move(text));
  }
  return rows;
}

// ---------------------------------------------------------------- Word

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The member word/document.xml, never more than `max` bytes: the declared
// size is checked first and the inflated length again while reading, so a
// member that lies about its size cannot exhaust memory either.
std::string read_document_xml(const std::string& src, uint64_t max) {
  const std::string what = py_repr_str(src);
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(src.c_str(), ZIP_RDONLY, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ValueError(what + " is not a readable Word document: " + msg);
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za.get(), DOCUMENT_XML, 0, &st) != 0)
    throw ValueError(what + " is not a Word document: there is no item named 'word/document.xml' in the archive");
  const std::string too_big = what + ": word/document.xml is larger than " + std::to_string(max) + " bytes";
  if ((st.valid & ZIP_STAT_SIZE) && st.size > max) throw ValueError(too_big);
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), st.index, 0));
  if (!zf) throw ValueError(what + ": cannot read word/document.xml: " + zip_strerror(za.get()));
  std::string data;
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(zf.get(), chunk, sizeof chunk);
    if (n < 0) throw ValueError(what + ": cannot read word/document.xml: " + zip_file_strerror(zf.get()));
    if (n == 0) break;
    if (data.size() + static_cast<uint64_t>(n) > max) throw ValueError(too_big);
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

bool is_word(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         xmlStrcmp(n->ns->href, reinterpret_cast<const xmlChar*>(WORD_NS)) == 0 &&
         xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(local)) == 0;
}

// Every element named `local` at or below `n`, each before its descendants.
void collect(const xmlNode* n, const char* local, std::vector<const xmlNode*>& out) {
  if (is_word(n, local)) out.push_back(n);
  for (const xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) collect(c, local, out);
}

// An element's character content before its first child element. Entity
// references stay unexpanded (the parser substitutes none), so they add
// nothing; comments and processing instructions are skipped.
void append_leading_text(const xmlNode* n, std::string& out) {
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) break;
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out.append(reinterpret_cast<const char*>(c->content));
  }
}

Rows docx_rows(const std::string& src, const DocumentLimits& limits) {
  const std::string xml = read_document_xml(src, limits.max_document_xml);
  if (xml.size() > static_cast<size_t>(INT_MAX))
    throw ValueError(py_repr_str(src) + ": word/document.xml is too large to parse");
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  struct Ctxt {
    xmlParserCtxtPtr p = xmlNewParserCtxt();
    xmlDocPtr doc = nullptr;
    ~Ctxt() {
      if (doc) xmlFreeDoc(doc);
      if (p) xmlFreeParserCtxt(p);
    }
  } c;
  if (!c.p) throw std::bad_alloc();
  // No network, no DTD loading, no entity substitution, the default limits
  // on depth and sizes: outside content is never read and entity expansion
  // cannot grow without bound.
  c.doc = xmlCtxtReadMemory(c.p, xml.data(), static_cast<int>(xml.size()), "document.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!c.doc || !c.p->wellFormed) {
    std::string msg = c.p->lastError.message ? c.p->lastError.message : "parse error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw ValueError(py_repr_str(src) + ": word/document.xml is not well-formed XML: " + msg + ": line " +
                     std::to_string(c.p->lastError.line));
  }
  std::vector<const xmlNode*> paragraphs;
  if (const xmlNode* root = xmlDocGetRootElement(c.doc)) collect(root, "p", paragraphs);
  Rows rows;
  std::vector<const xmlNode*> runs;
  for (const xmlNode* p : paragraphs) {
    runs.clear();
    collect(p, "t", runs);
    std::string joined;
    for (const xmlNode* t : runs) append_leading_text(t, joined);
    std::string text = collapse_space_utf8(joined);
    if (!text.empty()) rows.emplace_back(std::to_string(rows.size() + 1), std::move(text));
  }
  return rows;
}

}  // namespace

std::string document_extension(const std::string& path) {
  return lower_text(path.substr(extension_start(path)));
}

DocumentText document_text(const std::string& src, const DocumentLimits& limits) {
  const std::string ext = document_extension(src);
  const bool pdf = ext == ".pdf";
  if (!pdf && ext != ".docx") throw RuntimeError("unsupported document type: " + ext);
  check_regular(src);
  return {{pdf ? "page" : "paragraph", "text"}, pdf ? pdf_rows(src) : docx_rows(src, limits)};
}

DocumentTable extract_document(const std::string& src, const DocumentLimits& limits) {
  DocumentText doc = document_text(src, limits);
  if (doc.rows.empty())
    throw RuntimeError("no searchable text in " + last_component(src) +
                       " \xE2\x80\x94 it looks scanned/image-only. OCR is out of scope; the file still "
                       "compresses byte-for-byte, it just isn't searchable.");
  TsvWriter out(doc.cols);
  for (const auto& [number, text] : doc.rows) out.row({number, text});
  return {out.finish(), std::move(doc.cols)};
}

}  // namespace qv5::detail
