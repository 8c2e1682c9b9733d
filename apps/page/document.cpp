// Document text extraction: the text layer of a PDF (poppler) or a Word
// document (word/document.xml read with libzip, parsed with libxml2) as a
// document table.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <zip.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "apps/page/inputs.hpp"
#include "apps/page/table.hpp"
#include "core/confined.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5::detail {

namespace {

// Rows are sent in pieces of at most this many bytes.
constexpr size_t kRowPiece = size_t(64) << 10;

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

// The bytes of a file, mapped read-only for one scan.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_os_error(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw_os_error(path);
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) throw_os_error(path);
    data_ = static_cast<const char*>(p);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {data_ ? data_ : "", size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// White space as the library's readers take it, the widest of them: its
// lexer's set, and the C library's (vertical tab too) that its rebuild of a
// damaged table reads object headers with.
bool pdf_space(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}
bool pdf_delimiter(char c) { return c != '\0' && std::strchr("()<>[]{}/%", c) != nullptr; }

// A scan of the tokens that size a PDF's table of objects.
class ObjectCountScan {
 public:
  explicit ObjectCountScan(std::string_view s) : s_(s) {}

  // The largest object count the file declares: a trailer's or a
  // cross-reference stream's /Size, a table subsection's first number plus
  // its count, an /Index range's end, an "N G obj" header's N + 1.
  uint64_t declared() {
    for (size_t at = find("/Size", 0); at != npos; at = find("/Size", at + 1)) {
      size_t i = at + 5;
      if (i < s_.size() && !pdf_space(s_[i]) && !pdf_delimiter(s_[i])) continue;  // another name
      if (auto v = number(i)) note(*v);
    }
    for (size_t at = find("/Index", 0); at != npos; at = find("/Index", at + 1)) {
      size_t i = skip_space(at + 6);
      if (i >= s_.size() || s_[i] != '[') continue;
      ++i;
      for (;;) {
        const auto first = number(i);
        const auto count = first ? number(i) : std::nullopt;
        if (!count) break;
        note(sum(*first, *count));
      }
    }
    // Classic tables. The library goes to a table by its offset, so "xref"
    // counts wherever it starts, even inside another word; within
    // "startxref" only when the offset that follows points at it.
    for (size_t at = find("xref", 0); at != npos; at = find("xref", at + 1)) {
      const size_t i = at + 4;
      if (i < s_.size() && !pdf_space(s_[i]) && !pdf_delimiter(s_[i])) continue;  // a longer word
      if (at >= 5 && s_.substr(at - 5, 5) == "start") {
        size_t j = i;
        if (number(j) != std::optional<uint64_t>(at)) continue;
      }
      table_as_read(i);
      table_by_pairs(i);
    }
    // Object headers, which a rebuild of a damaged table goes by: it
    // takes "obj" whatever follows it ("objx", "objects").
    for (size_t at = find("obj", 0); at != npos; at = find("obj", at + 1)) {
      size_t i = at;
      if (!back_space(i) || !back_digits(i) || !back_space(i)) continue;
      const size_t num_end = i;
      if (!back_digits(i)) continue;
      size_t j = i;
      if (auto n = number(j); n && j == num_end) note(sum(*n, 1));
    }
    return most_;
  }

 private:
  static constexpr size_t npos = std::string_view::npos;
  static constexpr uint64_t kMax = uint64_t(1) << 62;

  size_t find(std::string_view what, size_t from) const { return s_.find(what, from); }
  // White space and comments, which the library's lexer skips alike.
  size_t skip_space(size_t i) const {
    while (i < s_.size()) {
      if (pdf_space(s_[i])) {
        ++i;
      } else if (s_[i] == '%') {
        while (i < s_.size() && s_[i] != '\n' && s_[i] != '\r') ++i;
      } else {
        break;
      }
    }
    return i;
  }
  // A table entry's kind, "n" or "f", as a whole token; `i` moves past it.
  bool keyword(size_t& i) const {
    const size_t k = skip_space(i);
    if (k >= s_.size() || (s_[k] != 'n' && s_[k] != 'f')) return false;
    if (k + 1 < s_.size() && !pdf_space(s_[k + 1]) && !pdf_delimiter(s_[k + 1])) return false;
    i = k + 1;
    return true;
  }
  // An unsigned integer after white space, saturated; `i` moves past it.
  std::optional<uint64_t> number(size_t& i) const {
    size_t k = skip_space(i);
    if (k < s_.size() && s_[k] == '+') ++k;
    const size_t start = k;
    uint64_t v = 0;
    while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
      v = std::min(kMax, v * 10 + static_cast<uint64_t>(s_[k] - '0'));
      ++k;
    }
    if (k == start) return std::nullopt;
    i = k;
    return v;
  }
  // Steps back over at least one white-space byte (or digit) before `i`.
  bool back_space(size_t& i) const {
    const size_t was = i;
    while (i > 0 && pdf_space(s_[i - 1])) --i;
    return i < was;
  }
  bool back_digits(size_t& i) const {
    const size_t was = i;
    while (i > 0 && s_[i - 1] >= '0' && s_[i - 1] <= '9') --i;
    return i < was;
  }
  // A table as the library reads it: tokens run across line ends, a
  // subsection is a pair of numbers (first object, count) followed by
  // exactly `count` entries of offset, generation and kind, and whatever
  // pair comes next heads another subsection, wherever its line breaks
  // fall. The library sizes its table from a pair before it reads the
  // entries, so every pair counts; a malformed entry ends the table, as it
  // ends the library's reading. Each step consumes a token, so the scan
  // ends at or before the next "xref".
  void table_as_read(size_t i) {
    for (;;) {
      const auto first = number(i);
      const auto count = first ? number(i) : std::nullopt;
      if (!count) return;
      note(sum(*first, *count));
      for (uint64_t e = 0; e < *count; ++e)
        if (!number(i) || !number(i) || !keyword(i)) return;
    }
  }
  // A table as a lenient reader resynchronising on a damaged one might:
  // any pair of numbers that no kind follows heads a subsection.
  void table_by_pairs(size_t i) {
    for (;;) {
      const auto a = number(i);
      const auto b = a ? number(i) : std::nullopt;
      if (!b) return;
      size_t k = i;
      if (keyword(k)) {
        i = k;  // an entry: offset, generation, kind
        continue;
      }
      note(sum(*a, *b));  // a subsection: first object, count
    }
  }
  static uint64_t sum(uint64_t a, uint64_t b) { return std::min(kMax, a + b); }
  void note(uint64_t v) { most_ = std::max(most_, v); }

  std::string_view s_;
  uint64_t most_ = 0;
};

// Poppler reserves an entry for every object number a file declares before
// it reads any of them (about 64 bytes each): ten million declared by a file
// of a kilobyte take 640 MiB at once. Every object takes at least a byte of
// the file, so a count above the file's size cannot be met and is refused
// before poppler sees the file.
void check_declared_objects(const std::string& src) {
  const MappedFile file(src);
  const uint64_t size = file.bytes().size();
  const uint64_t declared = ObjectCountScan(file.bytes()).declared();
  if (declared > size)
    throw ValueError(py_repr_str(src) + " is not a readable PDF: it declares " + std::to_string(declared) +
                     " objects, more than its " + std::to_string(size) + " bytes can hold");
}

// What a confined reader sends for each row: its number and its text's
// length (8 bytes each, host order), then the text.
std::string row_head(uint64_t number, uint64_t length) {
  std::string head(16, '\0');
  std::memcpy(head.data(), &number, 8);
  std::memcpy(head.data() + 8, &length, 8);
  return head;
}

// The text of every page, in the order of the pages: a row for each page
// with text. Runs in a confined child and sends its rows.
void pdf_rows_here(const std::string& src, ConfinedOutput& out) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(src));
  if (!doc) throw ValueError(py_repr_str(src) + " is not a readable PDF");
  if (doc->is_locked())
    throw RuntimeError(py_repr_str(src) + " is encrypted and needs a password; it cannot be searched");
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    std::string text = collapse_space_utf8(utf8_sanitize(std::string_view(utf8.data(), utf8.size())));
    if (text.empty()) continue;
    out.send(row_head(static_cast<uint64_t>(i) + 1, text.size()));
    out.send(text);
  }
}

// The rows as a confined reader sends them, each handed to `row` as soon
// as it is whole.
class RowReader {
 public:
  // A row's text is gathered whole; its length, as the child states it,
  // sizes it up front (the child's own rows cannot pass `most`), so a long
  // row is not copied as it grows.
  RowReader(const RowSink& row, uint64_t most) : row_(row), most_(most) {}
  void take(std::string_view bytes) {
    while (!bytes.empty()) {
      if (head_.size() < 16) {
        const size_t k = std::min(bytes.size(), 16 - head_.size());
        head_.append(bytes.substr(0, k));
        bytes.remove_prefix(k);
        if (head_.size() < 16) return;
        std::memcpy(&number_, head_.data(), 8);
        std::memcpy(&left_, head_.data() + 8, 8);
        text_.clear();
        text_.reserve(static_cast<size_t>(std::min(left_, most_)));
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(bytes.size(), left_));
      text_.append(bytes.substr(0, k));
      bytes.remove_prefix(k);
      left_ -= k;
      if (left_ == 0) {
        head_.clear();
        row_(std::to_string(number_), text_);
        text_ = std::string();
      }
    }
  }
  bool whole() const { return head_.empty(); }

 private:
  const RowSink& row_;
  uint64_t most_;
  std::string head_;
  std::string text_;
  uint64_t number_ = 0, left_ = 0;
};

// The PDF library reads the file in a confined child within twice the
// file's size plus 64 MiB of memory and 30 CPU-seconds (plus one per MiB):
// a file it would take past that is not a readable PDF here. The check of
// declared objects stays in front, so the usual such file costs no child.
void pdf_rows(const std::string& src, const RowSink& row) {
  check_declared_objects(src);
  silence_poppler();
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) throw_os_error(src);
  const ConfinedAllowance allowance =
      ConfinedAllowance::for_decode(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_size));
  RowReader reader(row, allowance.memory);
  try {
    run_confined(
        py_repr_str(src), allowance, [&](ConfinedOutput& out) { pdf_rows_here(src, out); },
        [&](std::string_view piece) { reader.take(piece); });
  } catch (const AllowanceExceeded&) {
    throw ValueError(py_repr_str(src) + " is not a readable PDF: it cannot be read within " +
                     std::to_string(allowance.memory >> 20) + " MB of memory and " +
                     std::to_string(allowance.cpu_seconds) + " CPU-seconds");
  }
  if (!reader.whole()) throw ValueError(py_repr_str(src) + " is not a readable PDF");
}

// ---------------------------------------------------------------- Word

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The element stack of a Word body as the SAX parser walks it, and the text
// of the paragraphs that are open: a paragraph's text is the leading text
// (before any child element) of every w:t at or below it, so a paragraph
// nested in another (a text box) adds to both. The text is kept once, since
// no paragraph was open, and each paragraph is the stretch of it between
// its start and end tags (an inner one lies inside its outer one). Rows
// follow the paragraphs' start tags and are handed to `row` (their raw
// text) once no paragraph is open. The text the rows gather is held to
// `max_text` bytes (nesting repeats it): past that the parser is stopped
// and too_much() says why, since nothing may be thrown through it.
class WordText {
 public:
  // `declared`: the size of the XML, which its text (kept once) does not
  // pass in the usual encodings; the room for it is taken at once, so that
  // growing it never holds two copies.
  WordText(xmlParserCtxtPtr ctxt, uint64_t max_text, uint64_t declared, std::function<void(std::string_view)> row)
      : ctxt_(ctxt), max_text_(max_text), row_(std::move(row)) {
    text_.reserve(static_cast<size_t>(std::min(declared, max_text)));
  }

  void start(const xmlChar* local, const xmlChar* uri) {
    if (!open_.empty() && open_.back() == Open::text) open_.back() = Open::other;  // leading text ends
    const bool word = uri && xmlStrcmp(uri, reinterpret_cast<const xmlChar*>(WORD_NS)) == 0;
    Open kind = Open::other;
    if (word && xmlStrcmp(local, reinterpret_cast<const xmlChar*>("p")) == 0) {
      kind = Open::para;
      paras_.push_back(pending_.size());
      pending_.push_back({text_.size(), text_.size()});
    } else if (word && xmlStrcmp(local, reinterpret_cast<const xmlChar*>("t")) == 0) {
      kind = Open::text;
    }
    open_.push_back(kind);
  }

  void end() {
    if (open_.empty()) return;
    const bool para = open_.back() == Open::para;
    open_.pop_back();
    if (!para) return;
    // Every paragraph started after this one is inside it and closed
    // already: a blank one at the end can never give a row, so millions
    // of empty paragraphs inside an open one cost nothing.
    const size_t slot = paras_.back();
    paras_.pop_back();
    pending_[slot].second = text_.size();
    if (slot + 1 == pending_.size() && lstrip_utf8(stretch(slot)).empty()) pending_.pop_back();
    if (paras_.empty()) flush();
  }

  void text(const xmlChar* s, int len) {
    if (open_.empty() || open_.back() != Open::text || paras_.empty() || too_much_) return;
    gathered_ += static_cast<uint64_t>(len) * paras_.size();
    if (gathered_ > max_text_) {
      too_much_ = true;
      xmlStopParser(ctxt_);
      return;
    }
    text_.append(reinterpret_cast<const char*>(s), static_cast<size_t>(len));
  }

  bool too_much() const { return too_much_; }

  // Whether a callback comes from the document itself: the parser also
  // walks an internal entity's replacement text once, with the same
  // callbacks on a context of its own, and entities stay unexpanded.
  bool ours(void* ctx) const { return ctx == ctxt_; }

 private:
  enum class Open : unsigned char { other, para, text };
  std::string_view stretch(size_t slot) const {
    return std::string_view(text_).substr(pending_[slot].first, pending_[slot].second - pending_[slot].first);
  }
  void flush() {
    for (size_t slot = 0; slot < pending_.size(); ++slot) row_(stretch(slot));
    pending_.clear();
    text_.clear();
  }

  xmlParserCtxtPtr ctxt_;
  uint64_t max_text_;
  std::function<void(std::string_view)> row_;
  uint64_t gathered_ = 0;
  bool too_much_ = false;
  std::vector<Open> open_;
  std::vector<size_t> paras_;                       // slots of the open paragraphs
  std::vector<std::pair<size_t, size_t>> pending_;  // paragraphs since none was open: their stretch of text_
  std::string text_;                                // the text since no paragraph was open
};

WordText* word_text(void* ctx) {
  return static_cast<WordText*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void on_start(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar* uri, int, const xmlChar**, int, int,
              const xmlChar**) {
  if (WordText* w = word_text(ctx); w && w->ours(ctx)) w->start(local, uri);
}
void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  if (WordText* w = word_text(ctx); w && w->ours(ctx)) w->end();
}
void on_text(void* ctx, const xmlChar* s, int len) {
  if (WordText* w = word_text(ctx); w && w->ours(ctx)) w->text(s, len);
}
void on_reference(void*, const xmlChar*) {}  // entity references add nothing

// A Word document's zip and its word/document.xml, opened and checked
// (member count, the declared size against the ceiling); in a confined
// child only, as libzip reads the file's directory here.
struct OpenedDocx {
  std::unique_ptr<zip_t, ZipCloser> zip;
  zip_stat_t member;
  // The uncompressed size the zip declares for the member (the ceiling
  // where it declares none).
  uint64_t declared = 0;
};

OpenedDocx open_docx(const std::string& src, const DocumentLimits& limits) {
  const std::string what = py_repr_str(src);
  OpenedDocx d;
  int err = 0;
  d.zip.reset(zip_open(src.c_str(), ZIP_RDONLY, &err));
  if (!d.zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ValueError(what + " is not a readable Word document: " + msg);
  }
  const zip_int64_t members = zip_get_num_entries(d.zip.get(), 0);
  if (members < 0 || static_cast<uint64_t>(members) > limits.max_zip_members)
    throw ValueError(what + " holds more than " + std::to_string(limits.max_zip_members) + " zip members");
  zip_stat_init(&d.member);
  if (zip_stat(d.zip.get(), DOCUMENT_XML, 0, &d.member) != 0)
    throw ValueError(what + " is not a Word document: there is no item named 'word/document.xml' in the archive");
  const uint64_t max = limits.max_document_xml;
  if ((d.member.valid & ZIP_STAT_SIZE) && d.member.size > max)
    throw ValueError(what + ": word/document.xml is larger than " + std::to_string(max) + " bytes");
  d.declared = (d.member.valid & ZIP_STAT_SIZE) ? d.member.size : max;
  return d;
}

// The paragraphs of word/document.xml, read straight from the zip member
// into a SAX parser and sent as rows: memory holds one chunk, the open
// elements and the text of the open paragraphs once, never the document
// or its tree. The inflate is held to `declared` bytes, what the zip
// declared when the allowance was set, so a member that inflates past its
// declared size is stopped there.
void docx_rows_here(const std::string& src, const DocumentLimits& limits, uint64_t declared, ConfinedOutput& out) {
  const std::string what = py_repr_str(src);
  const OpenedDocx d = open_docx(src, limits);
  const uint64_t max = limits.max_document_xml;
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(d.zip.get(), d.member.index, 0));
  if (!zf) throw ValueError(what + ": cannot read word/document.xml: " + zip_strerror(d.zip.get()));

  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  xmlSAXVersion(&sax, 2);  // the default DTD and entity handling, unexpanded
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  sax.ignorableWhitespace = on_text;
  sax.cdataBlock = on_text;
  sax.reference = on_reference;
  sax.startElement = nullptr;
  sax.endElement = nullptr;
  sax.comment = nullptr;
  sax.processingInstruction = nullptr;
  struct Ctxt {
    xmlParserCtxtPtr p = nullptr;
    ~Ctxt() {
      if (!p) return;
      if (p->myDoc) xmlFreeDoc(p->myDoc);
      xmlFreeParserCtxt(p);
    }
  } c;
  c.p = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, "document.xml");
  if (!c.p) out.out_of_allowance();
  // No network, no DTD loading, no entity substitution, the default limits
  // on depth and sizes: outside content is never read and entity expansion
  // cannot grow without bound.
  xmlCtxtUseOptions(c.p, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Each row goes out as it closes, its collapsed text counted first and
  // then sent in pieces: never a second copy of a long paragraph. Short
  // rows share a piece, so that a row costs no write of its own.
  uint64_t rows = 0;
  std::string piece;
  const auto put = [&](std::string_view bytes) {
    piece.append(bytes);
    if (piece.size() >= kRowPiece) {
      out.send(piece);
      piece.clear();
    }
  };
  WordText words(c.p, max, declared, [&](std::string_view raw) {
    uint64_t length = 0;
    collapse_space_utf8(raw, [&](std::string_view p) { length += p.size(); });
    if (length == 0) return;
    put(row_head(++rows, length));
    collapse_space_utf8(raw, put);
  });
  c.p->_private = &words;

  uint64_t total = 0;
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(zf.get(), chunk, sizeof chunk);
    if (n < 0) throw ValueError(what + ": cannot read word/document.xml: " + zip_file_strerror(zf.get()));
    total += static_cast<uint64_t>(n);
    if (total > declared)
      throw ValueError(what + ": word/document.xml inflates past the " + std::to_string(declared) +
                       " bytes its zip declares");
    if (xmlParseChunk(c.p, chunk, static_cast<int>(n), n == 0) != 0 || !c.p->wellFormed || n == 0) break;
  }
  if (words.too_much())
    throw ValueError(what + ": word/document.xml gives more than " + std::to_string(max) + " bytes of text");
  if (!c.p->wellFormed) {
    std::string msg = c.p->lastError.message ? c.p->lastError.message : "parse error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw ValueError(what + ": word/document.xml is not well-formed XML: " + msg + ": line " +
                     std::to_string(c.p->lastError.line));
  }
  out.send(piece);
}

// The zip and XML libraries read a Word document in confined children: one
// reads the zip's directory within what the file's size allows and hands
// back the size it declares for word/document.xml; the other reads that
// member within twice that size and the file's plus 64 MiB, 30 CPU-seconds
// plus one per MiB of the file. A document either would take past that is
// not a readable Word document here.
void docx_rows(const std::string& src, const DocumentLimits& limits, const RowSink& row) {
  const std::string what = py_repr_str(src);
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) throw_os_error(src);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const auto refused = [&](const ConfinedAllowance& a) {
    return ValueError(what + " is not a readable Word document: it cannot be read within " +
                      std::to_string(a.memory >> 20) + " MB of memory and " + std::to_string(a.cpu_seconds) +
                      " CPU-seconds");
  };
  const ConfinedAllowance directory = ConfinedAllowance::for_decode(size, size);
  std::string declared_bytes;
  try {
    run_confined(
        what, directory,
        [&](ConfinedOutput& out) {
          const uint64_t declared = open_docx(src, limits).declared;
          out.send(std::string_view(reinterpret_cast<const char*>(&declared), sizeof declared));
        },
        [&](std::string_view piece) { declared_bytes.append(piece); });
  } catch (const AllowanceExceeded&) {
    throw refused(directory);
  }
  uint64_t declared = 0;
  if (declared_bytes.size() != sizeof declared) throw ValueError(what + " is not a readable Word document");
  std::memcpy(&declared, declared_bytes.data(), sizeof declared);
  const ConfinedAllowance allowance = ConfinedAllowance::for_decode(size, std::min(declared, limits.max_document_xml) + size);
  RowReader reader(row, limits.max_document_xml);
  try {
    run_confined(
        what, allowance, [&](ConfinedOutput& out) { docx_rows_here(src, limits, declared, out); },
        [&](std::string_view piece) { reader.take(piece); });
  } catch (const AllowanceExceeded&) {
    throw refused(allowance);
  }
  if (!reader.whole()) throw ValueError(what + " is not a readable Word document");
}

}  // namespace

std::string document_extension(const std::string& path) {
  return lower_text(path.substr(extension_start(path)));
}

namespace {

// The column names of a document's table; RuntimeError for a kind that is
// neither PDF nor Word.
std::vector<std::string> document_columns(const std::string& src) {
  const std::string ext = document_extension(src);
  if (ext == ".pdf") return {"page", "text"};
  if (ext == ".docx") return {"paragraph", "text"};
  throw RuntimeError("unsupported document type: " + ext);
}

}  // namespace

std::vector<std::string> document_rows(const std::string& src, const DocumentLimits& limits, const RowSink& row) {
  std::vector<std::string> cols = document_columns(src);
  check_regular(src);
  if (cols[0] == "page")
    pdf_rows(src, row);
  else
    docx_rows(src, limits, row);
  return cols;
}

DocumentTable extract_document(const std::string& src, const DocumentLimits& limits, TableHead head) {
  std::vector<std::string> cols = document_columns(src);
  // The rows go to disk as they are read: the table is never held whole.
  TsvWriter out(cols, head);
  uint64_t rows = 0;
  document_rows(src, limits, [&](std::string_view number, std::string_view text) {
    out.row({number, text});
    ++rows;
  });
  if (rows == 0)
    throw RuntimeError("no searchable text in " + last_component(src) +
                       " \xE2\x80\x94 it looks scanned/image-only. OCR is out of scope; the file still "
                       "compresses byte-for-byte, it just isn't searchable.");
  return {out.finish(), std::move(cols)};
}

}  // namespace qv5::detail
