#include "tools/db_cold_tier/ledger.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/record_chain.hpp"
#include "core/unicode.hpp"

namespace qv5::db_cold_tier {

std::string ledger_path(const std::string& out_dir) { return path_join(out_dir, LEDGER); }

std::vector<std::string_view> ledger_lines(std::string_view text) {
  if (!utf8_valid(text)) utf8_decode_strict(text);  // throws the decode error
  return split_any_line_ends(text);
}

std::optional<Json> last_watermark(const std::string& out_dir, const std::string& table,
                                   const std::string& watermark) {
  const std::string path = ledger_path(out_dir);
  if (!path_exists(path)) return std::nullopt;
  const Bytes text = read_file(path);
  std::optional<Json> cursor;
  for (std::string_view line : ledger_lines(text)) {
    if (strip_utf8(line).empty()) continue;
    const Json rec = json_loads(line);
    if (!rec.is_object()) throw TypeError("ledger line is not a JSON object");
    const auto is = [&](const char* key, const std::string& want) {
      const Json* v = json_member(rec, key);
      return v && v->is_string() && v->get<std::string>() == want;
    };
    if (!is("table", table) || !is("watermark", watermark) || !is("action", "archived")) continue;
    const Json* high = json_member(rec, "wm_high");
    if (!high) throw KeyError("wm_high");
    if (high->is_null()) cursor.reset();
    else cursor = *high;
  }
  return cursor;
}

void append_ledger(const std::string& out_dir, const Json& rec) {
  ChainLedger(ledger_path(out_dir)).append({rec});
}

}  // namespace qv5::db_cold_tier
