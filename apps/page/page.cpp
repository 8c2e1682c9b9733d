// The page builder: classify the input, make (or take) the archive, fill the
// page template's slots and write the page.
#include "apps/page/page.hpp"


#include <initializer_list>
#include <optional>
#include <utility>

#include "apps/page/inputs.hpp"
#include "apps/page/page_template.hpp"
#include "apps/page/table.hpp"
#include "core/base64.hpp"
#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "engine/qv5.hpp"

namespace qv5::page {

namespace {

// The publisher's web host, shown and linked in the page's footer. A reserved
// name: no real host is behind it.
constexpr const char* SITE = "qv5.example";

// The directory that holds this library; the decoder files lie under it.
std::string library_dir() {
  std::string dir = library_dir_of(reinterpret_cast<const void*>(&library_dir));
  if (dir.empty()) throw RuntimeError("cannot locate the page builder's own directory");
  return dir;
}

// A file name without its extension, "_" and "-" turned into blanks and
// white space trimmed at both ends.
std::string title_stem(const std::string& file_name) {
  std::string stem = file_name.substr(0, extension_start(file_name));
  for (char& c : stem)
    if (c == '_' || c == '-') c = ' ';
  return std::string(strip_utf8(stem));
}

// The JSON string of a text that may hold bytes that are not UTF-8 (a path or
// an argument): each such byte is written as the lone surrogate \udcXX, the
// way such text reaches a script as a string.
std::string json_string(std::string_view text) {
  if (utf8_valid(text)) return json_dumps(Json(std::string(text)));
  std::string out = "\"";
  size_t pos = 0, run = 0;
  auto flush_run = [&](size_t end) {
    if (end > run) {
      const std::string quoted = json_dumps(Json(std::string(text.substr(run, end - run))));
      out.append(quoted, 1, quoted.size() - 2);
    }
  };
  while (pos < text.size()) {
    char32_t cp;
    size_t len;
    if (utf8_next(text, pos, cp, len)) {
      pos += len;
      continue;
    }
    flush_run(pos);
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(text[pos]);
    out += "\\udc";
    out += kHex[b >> 4];
    out += kHex[b & 15];
    run = ++pos;
  }
  flush_run(pos);
  out += '"';
  return out;
}

// Slot values stand inside a <script> element and go through the later slot
// replacements, so besides the JSON escapes the four characters that could
// end the element or spell a slot text are written as \u escapes, which mean
// the same characters to the script.
std::string script_safe(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '_': out += "\\u005f"; break;
      default: out += c;
    }
  }
  return out;
}

std::string slot_text(std::string_view text) { return script_safe(json_string(text)); }

std::string slot_list(const std::vector<std::string>& items) {
  std::string json = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) json += ", ";
    json += json_string(items[i]);
  }
  json += "]";
  return script_safe(std::move(json));
}

using Slot = std::pair<std::string_view, std::string_view>;

// `text` with every occurrence of each slot replaced by its value, in one
// pass: a value is never searched for slots, and the page is put together
// once rather than copied whole for every slot.
std::string fill_slots(std::string_view text, std::initializer_list<Slot> slots) {
  size_t total = text.size();
  for (const Slot& slot : slots) total += slot.second.size();
  std::string out;
  out.reserve(total);
  size_t from = 0;
  for (;;) {
    size_t at = std::string_view::npos;
    const Slot* hit = nullptr;
    for (const Slot& slot : slots) {
      const size_t p = text.find(slot.first, from);
      if (p < at) at = p, hit = &slot;
    }
    if (!hit) break;
    out.append(text, from, at - from);
    out.append(hit->second);
    from = at + hit->first.size();
  }
  out.append(text, from);
  return out;
}

// The file without its first line (ended by LF, CR LF or a lone CR), read as
// UTF-8 with every ill-formed sequence replaced, in a new temporary file.
TempFile headerless_copy(const std::string& src, const std::string& suffix) {
  const Bytes text = read_file(src);
  size_t start = text.find_first_of("\r\n");
  if (start == Bytes::npos)
    start = text.size();
  else
    start += text.compare(start, 2, "\r\n") == 0 ? 2 : 1;
  TempFile copy(suffix, "tmp");
  copy.write(utf8_sanitize(BytesView(text).substr(start)));
  copy.close();
  return copy;
}

// The verified zstd-profile container of `input`, through a temporary file
// that is gone when this returns.
Bytes compress_to_blob(const std::string& domain, const std::string& input, const std::string& delimiter) {
  TempFile archive(".qv5", "tmp");
  archive.close();
  CompressOptions o;
  o.delimiter = delimiter;
  o.quiet = true;
  o.keep_queryable = true;
  o.backend = B_ZSTD;
  o.block_backend = "zstd";
  compress(domain, input, archive.path(), o);
  return read_file(archive.path());
}

}  // namespace

PageResult build(const std::string& src_in, const std::string& out_html, const std::optional<std::string>& title_in,
                 const std::optional<std::string>& subtitle_in) {
  check_distinct_output(out_html, {src_in});
  std::string src = src_in;
  std::optional<std::string> title = title_in, subtitle = subtitle_in;
  const std::string doc_name = detail::last_component(src);
  const std::string ext = detail::document_extension(src);
  std::optional<detail::Unlink> tmp_doc;
  std::optional<std::vector<std::string>> forced_cols;

  const bool bundle = src.ends_with(".qv5") && qv5_codec_id(src) == detail::BUNDLE_CODEC_ID;
  if (bundle || ext == ".pdf" || ext == ".docx") {
    auto [table, cols] = bundle ? detail::extract_bundle_documents(src) : detail::extract_document(src);
    tmp_doc.emplace(table);
    forced_cols = std::move(cols);
    if (!title) {
      title = title_stem(doc_name);
      if (title->empty()) title = bundle ? "Documents" : "Document";
    }
    if (!subtitle)
      subtitle = bundle ? "Full-text search across the documents in " + doc_name + "."
                        : "Full-text search of " + doc_name + " \xE2\x80\x94 every page, in one offline file.";
    src = table;
  }

  PageResult result;
  Bytes blob;
  if (src.ends_with(".qv5")) {
    blob = read_file(src);
    result.name = detail::last_component(src);
  } else if (forced_cols) {
    result.cols = *forced_cols;
    const TempFile headerless = headerless_copy(src, ".tsv");
    blob = compress_to_blob("qcolumnar", headerless.path(), "\t");
    result.name = doc_name + ".qv5";
  } else {
    Selection sel = auto_select(src, "query");
    std::string d = sel.delimiter && !sel.delimiter->empty() ? *sel.delimiter : ",";
    std::optional<TempFile> headerless;
    std::string comp_path = src;
    const std::optional<std::vector<std::string>> header = detail::sniff_header(src, d);
    if (header && !header->empty()) {
      result.cols = *header;
      headerless.emplace(headerless_copy(src, ".csv"));
      comp_path = headerless->path();
      sel = auto_select(comp_path, "query");
      if (sel.delimiter && !sel.delimiter->empty()) d = *sel.delimiter;
    }
    blob = compress_to_blob(sel.domain, comp_path, d);
    result.name = doc_name + ".qv5";
  }
  tmp_doc.reset();

  if (!title) {
    title = title_stem(result.name.substr(0, result.name.size() - 4));
    if (title->empty()) title = "Vendrel Database";
  }

  const std::string wasm_dir = library_dir() + "/demo/wasm/";
  const Bytes glue = read_file(wasm_dir + "qv5_block.js");
  const Bytes wasm = read_file(wasm_dir + "qv5_block.wasm");

  const std::string html = fill_slots(detail::TEMPLATE, {
      {"__NAME__", slot_text(result.name)},
      {"__TITLE__", slot_text(*title)},
      {"__SUBTITLE__", slot_text(subtitle.value_or(""))},
      {"__COLS__", slot_list(result.cols)},
      {"__SITE__", slot_text(SITE)},
      {"__DATA_B64__", base64_encode(blob)},
      {"__WASM_B64__", base64_encode(wasm)},
      {"/*__GLUE__*/", glue},
  });
  atomic_write(out_html, html);

  result.archive_bytes = blob.size();
  result.html_bytes = file_size(out_html).value_or(html.size());
  return result;
}

}  // namespace qv5::page

extern "C" qv5::page::BuildFn qv5_page_build_fn() { return &qv5::page::build; }
