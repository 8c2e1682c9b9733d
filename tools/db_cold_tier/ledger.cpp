#include "tools/db_cold_tier/ledger.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include <sys/stat.h>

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

std::vector<LedgerLine> ledger_file_lines(const std::string& out_dir) {
  const std::string path = ledger_path(out_dir);
  std::vector<LedgerLine> lines;
  if (!path_exists(path)) return lines;
  const Bytes text = read_file(path);
  std::string previous;
  size_t number = 0;
  for (std::string_view line : ledger_lines(text)) {
    ++number;
    if (strip_utf8(line).empty()) {
      lines.push_back({number, std::nullopt});
      continue;
    }
    const auto broken = [&](const std::string& why) {
      return InvalidFile(path + " does not hold at line " + std::to_string(number) + ": " + why +
                         " (a line was changed, cut or removed); nothing read from it");
    };
    Json rec;
    try {
      rec = json_loads(line);
    } catch (const ValueError& e) {
      throw broken(std::string("it is not JSON: ") + e.what());
    }
    if (!rec.is_object()) throw broken("it is not a JSON object");
    const Json* chain = json_member(rec, "chain");
    if (!chain || !chain->is_string()) throw broken("it has no chain value");
    const std::string stored = chain->get<std::string>();
    Json body = rec;
    body.erase("chain");
    if (record_chain(previous, body) != stored)
      throw broken(number == 1 ? "its chain is not the one its record gives"
                         : "its chain is not the one its record and the line before give");
    previous = stored;
    lines.push_back({number, std::move(rec)});
  }
  return lines;
}

std::optional<Json> last_watermark(const std::string& out_dir, const std::string& table,
                                   const std::string& watermark) {
  std::optional<Json> cursor;
  for (const Json& rec : ledger_records(out_dir)) {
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

std::vector<Json> ledger_records(const std::string& out_dir) {
  std::vector<Json> records;
  for (LedgerLine& line : ledger_file_lines(out_dir))
    if (line.record) records.push_back(std::move(*line.record));
  return records;
}

bool is_archive_name(const std::string& name, const std::string& table) {
  constexpr size_t STAMP_DIGITS = 12;
  const std::string prefix = table + "__", suffix = ".qv5";
  if (name.size() != prefix.size() + STAMP_DIGITS + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + STAMP_DIGITS; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string> archived_names(const std::string& out_dir, const std::string& table) {
  std::set<std::string> names;
  for (const Json& rec : ledger_records(out_dir)) {
    const Json* t = json_member(rec, "table");
    const Json* name = json_member(rec, "qv5");
    const Json* action = json_member(rec, "action");
    if (!t || !t->is_string() || t->get<std::string>() != table) continue;
    if (!name || !name->is_string() || !action || !action->is_string()) continue;
    const std::string& a = action->get<std::string>();
    if ((a == "archived" || a == "recovered") && is_archive_name(name->get<std::string>(), table))
      names.insert(name->get<std::string>());
  }
  // std::set keeps byte order, which for UTF-8 is code-point order.
  return {names.begin(), names.end()};
}

void append_ledger(const std::string& out_dir, const Json& rec) {
  ChainLedger(ledger_path(out_dir)).append({rec});
}

}  // namespace qv5::db_cold_tier
