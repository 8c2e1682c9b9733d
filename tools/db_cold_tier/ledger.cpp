#include "tools/db_cold_tier/ledger.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/record_chain.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"

namespace qv5::db_cold_tier {

std::string ledger_path(const std::string& out_dir) { return path_join(out_dir, LEDGER); }

std::vector<std::string_view> ledger_lines(std::string_view text) {
  if (!utf8_valid(text)) utf8_decode_strict(text);  // throws the decode error
  return split_any_line_ends(text);
}

bool read_ledger(const std::string& out_dir, const std::function<void(size_t number, Json* record)>& each) {
  const std::string path = ledger_path(out_dir);
  if (!path_exists(path)) return false;
  const UniqueFd fd(open_ledger(path));
  read_chained_ledger(
      fd.get(), path, [&](const ChainedLine& line) { each(line.number, line.record); },
      [&](size_t number, ChainFault fault, const std::exception_ptr& cause) {
        std::string why;
        switch (fault) {
          case ChainFault::NotJson:
            try {
              std::rethrow_exception(cause);
            } catch (const std::exception& e) {
              why = std::string("it is not JSON: ") + e.what();
            }
            break;
          case ChainFault::NotObject: why = "it is not a JSON object"; break;
          case ChainFault::NoChain: why = "it has no chain value"; break;
          case ChainFault::WrongChain:
            why = number == 1 ? "its chain is not the one its record gives"
                              : "its chain is not the one its record and the line before give";
            break;
        }
        throw InvalidFile(path + " does not hold at line " + std::to_string(number) + ": " + why +
                          " (a line was changed, cut or removed); nothing read from it");
      });
  return true;
}

std::optional<Json> last_watermark(const std::string& out_dir, const std::string& table,
                                   const std::string& watermark) {
  std::optional<Json> cursor;
  read_ledger(out_dir, [&](size_t, Json* rec) {
    if (!rec) return;
    const auto is = [&](const char* key, const std::string& want) {
      const Json* v = json_member(*rec, key);
      return v && v->is_string() && v->get<std::string>() == want;
    };
    if (!is("table", table) || !is("watermark", watermark) || !is("action", "archived")) return;
    const Json* high = json_member(*rec, "wm_high");
    if (!high) throw KeyError("wm_high");
    if (high->is_null()) cursor.reset();
    else cursor = *high;
  });
  return cursor;
}

std::vector<Json> ledger_records(const std::string& out_dir) {
  std::vector<Json> records;
  read_ledger(out_dir, [&](size_t, Json* rec) {
    if (rec) records.push_back(std::move(*rec));
  });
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
  read_ledger(out_dir, [&](size_t, Json* rec) {
    if (!rec) return;
    const Json* t = json_member(*rec, "table");
    const Json* name = json_member(*rec, "qv5");
    const Json* action = json_member(*rec, "action");
    if (!t || !t->is_string() || t->get<std::string>() != table) return;
    if (!name || !name->is_string() || !action || !action->is_string()) return;
    const std::string& a = action->get<std::string>();
    if ((a == "archived" || a == "recovered") && is_archive_name(name->get<std::string>(), table))
      names.insert(name->get<std::string>());
  });
  // std::set keeps byte order, which for UTF-8 is code-point order.
  return {names.begin(), names.end()};
}

void refuse_unanswerable_containers(const std::string& out_dir, const std::optional<std::string>& table) {
  // "__", twelve hex digits and ".qv5" end every container name a run
  // writes, whatever its table's name.
  constexpr size_t TAIL = 2 + 12 + 4;
  const auto container_name = [&](const std::string& name) {
    if (table) return is_archive_name(name, *table);
    return name.size() > TAIL && is_archive_name(name, name.substr(0, name.size() - TAIL));
  };
  // A run holds the folder's lock from before its first line to after its
  // last: while one does, its container may stand with its "archiving" line
  // alone for a moment, and that is a run at work. Held shared here, no run
  // starts or ends while the ledger and the folder are compared.
  const UniqueFd folder(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    // A folder that is not there or not a folder: the road's own check
    // names it.
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw_os_error(out_dir);
  }
  bool run_at_work = false;
  if (::flock(folder.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) throw_os_error(out_dir);
    run_at_work = true;
  }
  std::vector<std::string> standing;
  {
    const int listed = ::dup(folder.get());
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!dir) {
      if (listed >= 0) ::close(listed);
      throw_os_error(out_dir);
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (!container_name(name)) continue;
      struct stat st;
      if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        standing.push_back(name);
    }
    ::closedir(dir);
  }
  if (standing.empty()) return;
  // The last action the ledger records for each container that stands.
  std::sort(standing.begin(), standing.end());
  std::map<std::string, std::string> last;
  read_ledger(out_dir, [&](size_t, Json* rec) {
    const Json* q = rec ? json_member(*rec, "qv5") : nullptr;
    if (!q || !q->is_string() || !std::binary_search(standing.begin(), standing.end(), q->get_ref<const std::string&>()))
      return;
    const Json* action = json_member(*rec, "action");
    last[q->get<std::string>()] = action && action->is_string() ? action->get<std::string>() : "";
  });
  std::vector<std::string> unnamed, unfinished;
  for (const std::string& name : standing) {
    const auto it = last.find(name);
    if (it == last.end()) unnamed.push_back(name);
    else if (it->second == "archiving" && !run_at_work) unfinished.push_back(name);
  }
  std::sort(unnamed.begin(), unnamed.end());
  std::sort(unfinished.begin(), unfinished.end());
  const auto listed = [](const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
  };
  const std::string tail = "; nothing answered, as its rows would be missing (db_cold_tier archive settles it)";
  const std::string ledger = ledger_path(out_dir);
  if (!unnamed.empty())
    throw InvalidFile((path_exists(ledger) ? ledger + " does not hold: no line names " + listed(unnamed) + " in " + out_dir
                                           : out_dir + " has no ledger (" + LEDGER + "), yet " + listed(unnamed) +
                                                 " stand in it") +
                      ", though a run names its container in the ledger before it places it (lines were lost from "
                      "the ledger, or an earlier version left it)" + tail);
  if (!unfinished.empty())
    throw InvalidFile(ledger + " ends the run of " + listed(unfinished) + " at its \"archiving\" line, and no run is "
                      "at work in " + out_dir + ": its run ended between its DELETE and its \"archived\" line, or "
                      "the ledger lost its last lines, so its DELETE may have left its rows only there" + tail);
}

namespace {

// The ledgers runs of this process hold, by path.
std::mutex held_lock;
std::map<std::string, LedgerHold>& held_ledgers() {
  static std::map<std::string, LedgerHold> held;
  return held;
}

LedgerHold* hold_of(const std::string& path) {
  const std::lock_guard<std::mutex> guard(held_lock);
  const auto it = held_ledgers().find(path);
  return it == held_ledgers().end() ? nullptr : &it->second;
}

}  // namespace

HeldLedger::HeldLedger(const std::string& out_dir) : path_(ledger_path(out_dir)) {
  LedgerHold* hold;
  {
    const std::lock_guard<std::mutex> guard(held_lock);
    const auto [it, fresh] = held_ledgers().try_emplace(path_);
    first_ = fresh;
    hold = &it->second;
  }
  try {
    ChainLedger(path_).previous_chain(hold);
  } catch (...) {
    if (first_) {
      const std::lock_guard<std::mutex> guard(held_lock);
      held_ledgers().erase(path_);
    }
    throw;
  }
}

HeldLedger::~HeldLedger() {
  if (!first_) return;
  const std::lock_guard<std::mutex> guard(held_lock);
  held_ledgers().erase(path_);
}

void append_ledger(const std::string& out_dir, const Json& rec, mode_t described) {
  // A record that would not read back as itself (a value JSON has no form
  // for) is refused before its line is written: every reader of the ledger
  // would stop at it from then on.
  const std::string text = json_dumps(rec);
  std::string back;
  try {
    back = json_dumps(json_loads(text));
  } catch (const JSONDecodeError& e) {
    throw ValueError("a ledger line of " + ledger_path(out_dir) + " would not read back (" + e.what() +
                     "); nothing written");
  }
  if (back != text)
    throw ValueError("a ledger line of " + ledger_path(out_dir) + " would read back as other values; nothing written");
  // The ledger is the folder's owner's, not this process's: a run as root
  // in another user's folder leaves them a ledger their own next run
  // appends to (0600 when new), no wider than the rows it speaks of.
  LedgerHold* hold = hold_of(ledger_path(out_dir));
  // Named before the ledger is given its owner or made afresh.
  if (hold) hold->check_at(ledger_path(out_dir));
  static_cast<void>(give_record_owner(ledger_path(out_dir), described));
  ChainLedger(ledger_path(out_dir)).append({rec}, hold);
}

void check_last_record(const std::string& out_dir, const Json& rec) {
  std::optional<Json> last;
  read_ledger(out_dir, [&](size_t, Json* r) {
    if (r) last = std::move(*r);
  });
  Json stored = last ? *last : Json(nullptr);
  if (stored.is_object()) stored.erase("chain");
  if (!last || json_dumps(stored) != json_dumps(rec))
    throw InvalidFile(ledger_path(out_dir) + " does not end with the line just written; it does not read back as "
                      "written");
}

}  // namespace qv5::db_cold_tier
