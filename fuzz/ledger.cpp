// The append-only ledgers others can edit: the chained-record ledger (the
// Delta tool's and the database tier's) and the event ledger (the folder
// watcher's). The input is split at its first "\x00" into the ledger file as
// found and the text of the record to append. Properties: an append never
// changes a byte that was there before; a chain that was intact stays intact
// after an append; the new text starts a line of its own.
#include <fcntl.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/record_chain.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "fuzz/support.hpp"

namespace {

using qv5::Json;

// Every line holding more than white space, as the ledgers' readers split
// them ("\n", "\r" and "\r\n" end a line).
template <typename F>
bool each_filled_line(std::string_view text, F f) {
  size_t from = 0;
  while (from <= text.size()) {
    const size_t end = text.find_first_of("\n\r", from);
    const std::string_view line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    if (!qv5::strip_utf8(line).empty() && !f(line)) return false;
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return true;
}

// Whether every filled line is a record whose chain follows the line before
// (the line's white space around its JSON stripped first when `strip`: the
// append reads its last line so; the readers parse the line as it stands).
bool record_chain_intact(std::string_view text, bool strip = true) {
  if (!qv5::utf8_valid(text)) return false;
  std::string previous;
  try {
    return each_filled_line(text, [&](std::string_view line) {
      Json rec = qv5::json_loads(strip ? qv5::strip_utf8(line) : line);
      if (!rec.is_object()) return false;
      const Json* chain = qv5::json_member(rec, "chain");
      if (chain == nullptr || !chain->is_string()) return false;
      const std::string value = chain->get<std::string>();
      rec.erase("chain");
      if (qv5::record_chain(previous, rec) != value) return false;
      previous = value;
      return true;
    });
  } catch (const std::exception&) {
    return false;
  }
}

// The same for an event ledger: "prev" names the chain before, "chain" is
// the digest of the event's fields.
bool event_chain_intact(std::string_view text) {
  if (!qv5::utf8_valid(text)) return false;
  std::string previous = qv5::CHAIN_GENESIS;
  try {
    return each_filled_line(text, [&](std::string_view line) {
      const Json e = qv5::json_loads(qv5::strip_utf8(line));
      if (!e.is_object()) return false;
      for (const char* k : {"op", "detail", "prev", "chain", "at"}) {
        const Json* v = qv5::json_member(e, k);
        if (v == nullptr || !v->is_string()) return false;
      }
      if (e["prev"].get<std::string>() != previous) return false;
      const std::string chain = e["chain"].get<std::string>();
      if (chain != qv5::event_chain_hex(previous, e["op"].get<std::string>(), e["detail"].get<std::string>(),
                                        e["at"].get<std::string>()))
        return false;
      previous = chain;
      return true;
    });
  } catch (const std::exception&) {
    return false;
  }
}

void check_append(const std::string& path, const std::string& before, bool intact_before,
                  bool (*intact)(std::string_view)) {
  const std::string after = qv5::read_file(path);
  if (after.compare(0, before.size(), before) != 0 || after.size() < before.size()) std::abort();
  if (after.size() == before.size()) return;  // refused: nothing written
  // The appended text begins a line: the byte before it ends one.
  if (!before.empty() && before.back() != '\n' && before.back() != '\r' && after[before.size()] != '\n') std::abort();
  if (intact_before && !intact(after)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (qv5::fuzz::init(), true);
  static_cast<void>(ready);
  const std::string_view in = qv5::fuzz::input(data, size);
  const size_t cut = in.find('\0');
  const std::string before(in.substr(0, cut));
  const std::string extra(cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1));

  // Readers of the last line: an error, never a crash.
  try {
    qv5::last_chain(before);
  } catch (const std::exception&) {
  }

  const std::string path = qv5::fuzz::work_dir() + "/ledger.jsonl";
  // The chained-record ledger.
  qv5::write_file(path, before);
  {
    // Read line by line, it holds exactly when it holds read whole, and a
    // byte that is not UTF-8 is named as the whole text's decode names it.
    const qv5::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    bool held = true;
    try {
      qv5::read_chained_ledger(
          fd.get(), path, [](const qv5::ChainedLine&) {},
          [](size_t, qv5::ChainFault, const std::exception_ptr&) { throw qv5::InvalidFile("broken"); });
    } catch (const qv5::UnicodeDecodeError& e) {
      held = false;
      try {
        qv5::utf8_decode_strict(before);
        std::abort();
      } catch (const qv5::UnicodeDecodeError& whole) {
        if (std::string(e.what()) != whole.what()) std::abort();
      }
    } catch (const qv5::InvalidFile&) {
      held = false;
    }
    if (held != record_chain_intact(before, false)) std::abort();
  }
  const bool records_intact = record_chain_intact(before);
  try {
    Json rec = Json::object();
    rec["path"] = extra;
    rec["n"] = static_cast<int64_t>(size);
    qv5::ChainLedger(path).append({rec});
  } catch (const std::exception&) {
  }
  check_append(path, before, records_intact, [](std::string_view text) { return record_chain_intact(text); });

  // The event ledger, continued from its last line as written.
  qv5::write_file(path, before);
  const bool events_intact = event_chain_intact(before);
  try {
    qv5::append_after_last_line(path, qv5::LastLine::AsWritten, [&](std::optional<std::string_view> last) {
      std::string prev = qv5::CHAIN_GENESIS;
      if (last) {
        const Json e = qv5::json_loads(*last);
        if (!e.is_object() || qv5::json_member(e, "chain") == nullptr || !e["chain"].is_string())
          throw qv5::TypeError("last line has no chain");
        prev = e["chain"].get<std::string>();
      }
      const std::string op = qv5::utf8_valid(extra) ? extra : "tier";
      return qv5::json_dumps(qv5::chained_event(prev, op, "detail", "2026-01-02T03:04:05Z")) + "\n";
    });
  } catch (const std::exception&) {
  }
  check_append(path, before, events_intact, event_chain_intact);
  return 0;
}
