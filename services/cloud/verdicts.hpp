// What decodes of the store's containers found, kept per file identity so
// that an object is decoded once, not once per process or once per listing.
//
// Three layers, each bounded:
//   - in memory, the `kept` most recently used verdicts;
//   - the verdicts found since the journal was last written (at most a few
//     thousand: more, and the journal is written);
//   - the journal, a file in the store's private folder read by binary
//     search, never whole into memory.
// A verdict is used only for the very file it was found of: its key and its
// whole identity (device, inode, size, modification and change times to the
// nanosecond) must match, so a replaced or edited container is decoded
// again. Journal lines each carry a checksum; a line that fails it, a file
// that does not begin with the journal's own first line or whose keys are
// out of order is not used, and the next write rebuilds it from what holds.
//
// Journal text: the line JOURNAL_HEAD, then one line per key in byte order:
// the JSON array [key, dev, ino, size, mtime s, mtime ns, ctime s, ctime ns,
// orig_bytes, sha256, fault or null], a tab, and the first 16 hex digits of
// the SHA-256 of that JSON text.
//
// Also kept: the objects found refused (a decode failed, or the sidecar
// records another digest), each with the identity it was found on and
// whether the log has named it yet, so that a service names each refused
// object once per file identity and counts only what it lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/unique_fd.hpp"
#include "services/s3_common/refusals.hpp"

namespace qv5::cloud {

inline constexpr const char* JOURNAL_HEAD = "qv5 store verdicts 1";

// What a decode of one container found.
struct Verdict {
  s3::FileIdentity id;
  uint64_t orig_bytes = 0;
  std::string sha256;                // hex
  std::optional<std::string> fault;  // why it cannot be read back, in the store's words
};

class VerdictTable {
 public:
  // `journal`: the journal's path; `run_dir`: a folder on its file system
  // private to this process, where the next journal is written before it
  // is renamed into place; `current`: the identity of the container of a
  // key now (nullopt when there is none), asked when the journal is
  // written at the end so that verdicts of files gone are dropped; `kept`:
  // the verdicts held in memory.
  VerdictTable(std::string journal, std::string run_dir,
               std::function<std::optional<s3::FileIdentity>(const std::string&)> current, size_t kept);
  // Writes what the journal lacks (the store writes it first, with `final`).
  ~VerdictTable();
  VerdictTable(const VerdictTable&) = delete;
  VerdictTable& operator=(const VerdictTable&) = delete;

  // The verdict on the file `id` of `key`, from memory or the journal.
  std::optional<Verdict> find(const std::string& key, const s3::FileIdentity& id);
  // Keeps `v` as the verdict on its file under `key`.
  void keep(const std::string& key, const Verdict& v);
  // Frees what memory holds under `key` (the journal's line stays until it
  // is written again; its identity keeps it from any other file).
  void forget(const std::string& key);
  // Writes the journal: its lines that still hold, merged with the
  // verdicts found since; the `final` write of a run also drops the lines
  // of containers no longer there. When it cannot (a full scratch), the
  // journal is as it was, the verdicts stay in memory, and the log says
  // that the journal is not kept and why: one line on standard error, once
  // until a write succeeds again.
  void write_journal(bool final = false);

  // True the first time it is asked of `key` on the file `id`: the object
  // is refused there, and the caller names it in the log. Marks it refused.
  bool first_refusal(const std::string& key, const s3::FileIdentity& id);
  // Whether `key` is known refused on the file `id`.
  bool refused(const std::string& key, const s3::FileIdentity& id) const;
  // `key` is no longer refused (its account came through).
  void cleared(const std::string& key);

  // How many verdicts memory holds (the recent ones and the unwritten).
  size_t in_memory() const;

 private:
  struct Recent {
    std::string key;
    Verdict v;
  };
  struct Refusal {
    s3::FileIdentity id;
    bool told = false;
    uint64_t order = 0;
  };
  void remember(const std::string& key, const Verdict& v);  // lock_ held
  void note_refused(const std::string& key, const s3::FileIdentity& id, bool told);  // lock_ held
  std::optional<Verdict> from_journal(const std::string& key, const s3::FileIdentity& id) const;
  void open_journal();                   // journal_mutex_ held
  void write_journal_held(bool final);  // journal_mutex_ held; throws
  void try_write_held(bool final);      // journal_mutex_ held; tells a failure

  std::string journal_;
  std::string run_dir_;
  std::function<std::optional<s3::FileIdentity>(const std::string&)> current_;
  size_t kept_;

  mutable std::mutex lock_;
  std::list<Recent> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Recent>::iterator> index_;
  std::map<std::string, Verdict> unwritten_;
  std::map<std::string, Refusal> refusals_;
  std::map<uint64_t, std::string> refusal_order_;
  uint64_t next_order_ = 0;
  // The journal as last read or written: its descriptor (shared with the
  // lookups running while it is replaced) and how many lines hold.
  std::shared_ptr<const UniqueFd> journal_fd_;
  off_t journal_size_ = 0;
  size_t journal_lines_ = 0;
  bool journal_damaged_ = false;  // lines were passed over: rewrite it
  int64_t last_write_ = 0;        // steady seconds
  int64_t write_failed_at_ = INT64_MIN / 2;
  bool failure_told_ = false;  // the log said the journal is not kept

  std::mutex journal_mutex_;  // one writer at a time
};

}  // namespace qv5::cloud
