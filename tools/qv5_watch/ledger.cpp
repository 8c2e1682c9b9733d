// The watch ledger: appends under an exclusive lock, and the verification of
// the whole chain.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/record_chain.hpp"
#include "core/unique_fd.hpp"
#include "tools/qv5_watch/watch.hpp"

namespace qv5::watch {

namespace {

const std::string& text_member(const Json& rec, const char* key) {
  if (!rec.is_object()) throw TypeError("ledger line is not a JSON object");
  const Json* v = json_member(rec, key);
  if (v == nullptr) throw KeyError(key);
  if (!v->is_string()) throw TypeError(std::string("ledger member '") + key + "' is not text");
  return v->get_ref<const std::string&>();
}

// Runs `read` on one ledger line; an error names the ledger and the line
// ("PATH, line 3: ..."), keeping its kind, so a damaged ledger can be found
// and mended.
template <class Read>
auto at_line(const std::string& lpath, const std::string& line, Read read) {
  const std::string where = lpath + ", " + line + ": ";
  try {
    return read();
  } catch (const JSONDecodeError& e) {
    throw JSONDecodeError(where + e.what());
  } catch (const UnicodeDecodeError&) {
    throw;
  } catch (const TypeError& e) {
    throw TypeError(where + e.what());
  } catch (const KeyError& e) {
    throw ValueError(where + "no member " + e.what());
  }
}

}  // namespace

namespace detail {

void log_event(const std::string& lpath, const std::string& op, const std::string& detail,
               const std::string& at, mode_t described, LedgerHold* hold) {
  // A ledger replaced, removed or changed since the run last read or wrote
  // it is named before its owner is given or a new one is made.
  if (hold) hold->check_at(lpath);
  // The ledger is the folder owner's, and no one reads in it the digests of
  // files they could not read: a run by root in another user's folder
  // leaves a ledger that user's next run appends to.
  static_cast<void>(give_record_owner(lpath, described));
  // A name that is not UTF-8 is stored, and hashed, in the one text form a
  // JSON line can hold, so verification recomputes the digest taken here.
  const std::string op_text = name_text(op);
  const std::string detail_text = name_text(detail);
  // A blank last line is refused like any other line that does not parse.
  append_after_last_line(lpath, LastLine::AsWritten, [&](std::optional<std::string_view> last) {
    const std::string prev =
        last ? at_line(lpath, "last line", [&] { return text_member(json_loads(*last), "chain"); }) : CHAIN_GENESIS;
    return json_dumps(chained_event(prev, op_text, detail_text, at)) + "\n";
  }, hold);
}

bool ledger_there(const std::string& lpath) {
  struct stat st;
  return ::lstat(lpath.c_str(), &st) == 0;
}

void check_ledger(const std::string& lpath, LedgerHold* hold) {
  append_after_last_line(lpath, LastLine::AsWritten, [&](std::optional<std::string_view> last) {
    if (last) at_line(lpath, "last line", [&] { return text_member(json_loads(*last), "chain"); });
    return std::string();
  }, hold);
}

}  // namespace detail

std::string kept_original_of(const std::string& name) {
  const size_t kept = name.rfind(".kept");
  if (kept == std::string::npos || kept == 0) return "";
  const std::string tail = name.substr(kept + 5);
  const bool numbered = tail.size() > 1 && tail[0] == '-' && tail.find_first_not_of("0123456789", 1) == std::string::npos;
  return tail.empty() || numbered ? name.substr(0, kept) : "";
}

void Watcher::note_event(std::map<std::string, Recorded>& recorded, const std::string& op, const std::string& detail) {
  if (op == "tier") {
    Json record = json_loads(detail);
    const std::string file = text_member(record, "file");
    recorded[file] = Recorded{std::move(record), op};
  } else if (op == "container-checked") {
    // The container of the file's last "tier" event, decoded again to its
    // digest, as it stood then: what later scans take as vouched for.
    const Json checked = json_loads(detail);
    const auto it = recorded.find(text_member(checked, "file"));
    if (it != recorded.end()) it->second.tier["container"] = text_member(checked, "container");
  } else if (op == "delete-original" || op == "delete-refused" || op == "container-removed") {
    // "FILE:SUFFIX": the suffix holds no ":", a file's name may.
    const size_t colon = detail.rfind(':');
    const std::string file = colon == std::string::npos ? detail : detail.substr(0, colon);
    auto it = recorded.find(file);
    // An original put back under "NAME.kept" (or ".kept-N") beside the
    // container of NAME and removed there is that container's: its
    // "delete-original" names it by the digest the container holds.
    if (it == recorded.end() && op == "delete-original") {
      if (const std::string of = kept_original_of(file); !of.empty()) {
        it = recorded.find(of);
        if (it != recorded.end() && it->second.tier.value("sha256", "") != detail.substr(colon + 1)) it = recorded.end();
      }
    }
    if (it != recorded.end()) it->second.last = op;
  }
}

std::map<std::string, Watcher::Recorded> Watcher::read_recorded() const {
  std::map<std::string, Recorded> out;
  const UniqueFd fd(open_held_ledger(lpath, hold));
  if (fd.get() < 0) return out;
  // Every line is read: a line that cannot be would hide what it says of a
  // file (that its original went), and a container is never replaced on a
  // guess.
  for_each_ledger_line(fd.get(), lpath, [&](size_t number, std::string_view line) {
    at_line(lpath, "line " + std::to_string(number), [&] {
      const Json rec = json_loads(line);
      note_event(out, text_member(rec, "op"), text_member(rec, "detail"));
    });
    return true;
  }, /*utf8=*/false);
  return out;
}

bool Watcher::verify_ledger() const {
  std::string expected = CHAIN_GENESIS;
  if (!detail::ledger_there(lpath)) return true;
  // Read a line at a time: a long ledger costs one line of memory. The
  // JSON parser judges each line's bytes, naming the line it refuses.
  const UniqueFd fd(open_ledger(lpath));
  bool linked = true;
  for_each_ledger_line(fd.get(), lpath, [&](size_t number, std::string_view line) {
    linked = at_line(lpath, "line " + std::to_string(number), [&] {
      const Json rec = json_loads(line);
      if (text_member(rec, "prev") != expected) return false;
      const std::string& chain = text_member(rec, "chain");
      if (chain !=
          event_chain_hex(expected, text_member(rec, "op"), text_member(rec, "detail"), text_member(rec, "at")))
        return false;
      expected = chain;
      return true;
    });
    return linked;
  }, /*utf8=*/false);
  return linked;
}

}  // namespace qv5::watch
