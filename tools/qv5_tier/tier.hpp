// The bucket agent: finds cold objects of an S3 bucket and replaces each by
// a verified archive `<key>.qv5` beside it, recording every tiered object in
// a hash-chained ledger object at the bucket root. One run works on a prefix
// at a time, under a lock object at LOCK_DIR it makes conditionally.
//
// One object (tier_object): HEAD <key>.qv5 (present and recorded for this
// version of the object: skip); download to a private working folder and
// check it is the object the store lists (size, MD5 of a single-part ETag,
// the store's full-object checksums); compress through the engine's gate;
// decode the archive again and compare SHA-256 digests; upload and read the
// archive back (its bytes must be the ones uploaded); with deletion on, HEAD
// the original (its ETag, Last-Modified and size must be the downloaded
// ones), write the record to the ledger, and only then delete
// the original: the version downloaded (its VersionId on a versioned
// bucket), under If-Match on the ETag downloaded, so a version written after
// the check is not the one removed.
//
// Ledger object LEDGER_KEY: one JSON record per line with a "chain" member
// (core/record_chain.hpp). Each scan reads it whole, chains its new lines
// after the old ones and writes it back with If-Match on the ETag read
// (If-None-Match: * when there was none), so a writer in between is never
// overwritten: its answer 412 makes the agent read and chain again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "engine/engine_ops.hpp"
#include "services/s3_common/s3_client.hpp"

namespace qv5::tier {

inline constexpr std::string_view LEDGER_KEY = ".qv5_tier_ledger.jsonl";
// Endings of objects that are compressed already and never tiered.
inline constexpr std::array<std::string_view, 9> ALREADY = {".qv5", ".gz", ".bz2", ".xz", ".zst",
                                                            ".zip", ".7z",  ".br",  ".lz4"};
// The largest ledger object the agent reads back.
inline constexpr uint64_t LEDGER_CAP = 256ull << 20;
// Further tries of a ledger write that met another writer.
inline constexpr int LEDGER_RETRIES = 3;
// Where the locks of the prefixes being worked on stand: one object per
// prefix, `LOCK_DIR` + "prefix-" + the prefix in hexadecimal, written with
// If-None-Match: * so that only one run makes it.
inline constexpr std::string_view LOCK_DIR = ".qv5_tier_locks/";
// A lock its holder has not renewed for this many seconds (by the time it
// wrote in it) is a run that is gone, wherever it ran; the holder renews it
// every LOCK_RENEW seconds and before each step that removes something.
inline constexpr int64_t LOCK_LEASE = 3600;
inline constexpr int64_t LOCK_RENEW = 300;

using Log = std::function<void(const std::string&)>;

// The client of --endpoint, --region (else AWS_REGION, AWS_DEFAULT_REGION,
// "us-east-1") and the keys: --access-key / --secret-key, else
// QV5_TIER_ACCESS_KEY / QV5_TIER_SECRET_KEY, each resolved alone and used
// only as a pair; otherwise the standard sources; otherwise unsigned.
s3::S3Client make_client(const argparse::Namespace& args);

// The object summaries of a bucket under a prefix, one page at a time: the
// first request is made when the first entry is asked for, the next page
// only once every entry of the current one has been taken.
class ObjectIter {
 public:
  // `store` names the store in messages ("" for none).
  ObjectIter(s3::S3Api& s3, std::string bucket, std::string prefix = "", std::string store = "");
  // The next summary, or nullopt after the last one. A page marked truncated
  // without a continuation token, or with one the listing gave before, is a
  // ValueError naming the store (asking again would start the listing over,
  // or go round for ever).
  std::optional<s3::ObjectSummary> next();

 private:
  s3::S3Api& s3_;
  std::string bucket_, prefix_, store_, token_;
  std::set<std::string> tokens_;  // every continuation token given so far
  std::vector<s3::ObjectSummary> page_;
  size_t at_ = 0;
  bool started_ = false;
  bool last_page_ = false;
};

// Whether a key may be tiered by its name: never the ledger object, a lock
// under LOCK_DIR or a key with an ALREADY ending; else any key when `includes` is empty, or when the
// name after the last "/" matches one of the patterns (glob_match).
bool should_tier(std::string_view key, const std::vector<std::string>& includes);

// A threshold text in whole seconds: trimmed, lower-cased, an optional unit
// s/m/h/d/w after a float, truncated toward zero. ValueError for text that
// is no number and for NaN; OverflowError for infinity or beyond int64.
int64_t dur(std::string_view text);

// Seconds since the epoch of a LastModified text: ISO 8601
// "YYYY-MM-DDTHH:MM:SS[.fff]Z", else a number text; else ValueError.
double epoch(std::string_view text);

// What the ledger holds for each key: its last "tiered" record; when a
// later "original_kept" record says the deletion it asked for was refused
// or not tried, without "original_deleted" and with "original_kept": true
// (a member no ledger line holds; an "original_kept" line with
// "archive_held": false, whose run kept no archive, changes nothing);
// without "marker_first" once a later
// "original_removed" record says the version behind its delete marker went
// too. A line that does not parse is a JSONDecodeError. `found`, when
// given, says whether the ledger object is there at all.
using Recorded = std::map<std::string, Json>;
Recorded read_recorded(s3::S3Api& s3, const std::string& bucket, bool* found = nullptr);

struct TierOptions {
  bool delete_original = false;
  bool dry_run = false;
  Log log;
  const EngineOps* engine = &default_engine_ops();
  // The ledger's records, asked for only when an archive is met (none: the
  // ledger holds nothing).
  std::function<const Recorded&()> recorded;
  // Where the object's plaintext copy and derived files are made, in a
  // folder of their own; empty: the system temporary directory.
  std::string work_dir;
  // Where the ledger lines that only close a finished removal wait for the
  // scan's one write at its end; none: each is written at once.
  std::vector<Json>* closing = nullptr;
  // Asked before each step that removes or replaces something in the store:
  // throws when the run no longer holds its prefix (none: nothing to ask).
  std::function<void()> still_held;
  // The store as messages name it (ScanOptions::store).
  std::string store;
  // The archives this scan uploaded whose records are not yet in the ledger,
  // by key and the ETag their PUT gave: the scan removes them again (under
  // If-Match on that ETag) when its ledger write fails, as they are its own.
  std::vector<std::pair<std::string, std::string>>* unrecorded = nullptr;
};

// Tiers one object; nullopt when it is skipped (its archive is the one the
// ledger records for the object as it is now, or it is gone since the
// listing). A refusal of the engine's gate is logged, leaves the bucket
// untouched and gives {"key", "action": "gate_refused"}; a GET the store
// refuses for this object (an HTTP 4xx: an archive storage class, no read
// permission) is named on a line ("  !! not tiered: KEY (REASON)") and gives
// {"key", "action": "failed", "reason"}. An object at the archive's name is
// the agent's own only when the ledger's record of the key names it at its
// size and upload ETag; anything else there is never removed or replaced,
// and the object beside it gives {"key", "action": "failed", "reason"}
// (with no ledger at all, `recorded` throws and the scan stops). The
// agent's own archive counts as the object's when the record's source ETag
// and size match; one of an older version, its original kept, is removed
// (If-Match on its ETag) and the object tiered again. The new archive goes
// up with If-None-Match: *, and is named in `unrecorded` until its record
// is written. A matching record that promised the deletion of
// an original still present has it deleted now ({"key", "qv5_key",
// "action": "original_deleted", "orig_bytes", "compressed_bytes"}). With
// deletion on, so has one whose deletion was refused before, while the
// object is still the version recorded (its ETag, and its VersionId where
// one is recorded), after a "tiered" record that promises it again; a
// version written since is named as kept and gives {"key", "qv5_key",
// "action": "original_kept"}.
// `listed` is the object as the listing gave it (none: asked with HEAD).
// Records: {"key", "action": "would_tier"}, {"key", "action":
// "verify_failed"} or the "tiered" record. With deletion on, the "tiered"
// record is appended to the ledger before the original is deleted; a
// deletion the store then refuses (412: a new version came meanwhile; 403:
// a retention period holds the version; any other refusal) keeps the
// original, is named with the store's code and message, and is followed by
// an "original_kept" record, as is a record whose original its check kept.
// The "tiered" record holds "source_version_id" when the download named a
// version. A returned record whose original the store did not free (a
// delete marker only hides it; it was gone already) says "reclaimed":
// false; that member never goes to the ledger. A promised deletion that
// cannot be finished gives {"key", "qv5_key", "action": "original_kept"}
// after the same ledger line. Once the archive is uploaded, a failed check of
// the original keeps it (logged, no "original_deleted" in the record) and
// the record is still returned.
// What is tiered is the object the store holds: the bytes its GET gave are
// as many as the listing (or, for a version read other than the one
// listed, a HEAD) states, their MD5 is a single-part ETag and they give
// every full-object checksum the store keeps (asked for with the GET);
// otherwise the object is named and gives {"key", "action": "failed",
// "reason"}. After the upload the archive is read back from the store
// (GET) and must be the file uploaded, byte count and SHA-256: one that is
// not is removed again and named, the original stays, and the call gives
// {"key", "action": "failed", "reason"} (with deletion on, {"key",
// "qv5_key", "action": "original_kept", "reason"}, also in the ledger with
// "archive_held": false, and no "tiered" line). A deletion finished by a
// later scan reads the archive back too, decodes it and compares it with
// the record's sha256, and the store must state the original's recorded
// size; otherwise the original is named as kept and an "original_kept"
// line with its "reason" follows. An archive recorded for an earlier
// version whose original was deleted is never replaced, and the object
// beside it gives {"key", "action": "failed", "reason"}.
std::optional<Json> tier_object(s3::S3Api& s3, const std::string& bucket, const std::string& key,
                                const TierOptions& options, const s3::ObjectSummary* listed = nullptr);

// Appends the records to the ledger object (nothing at all for none).
void append_ledger(s3::S3Api& s3, const std::string& bucket, const std::vector<Json>& records);

struct ScanOptions {
  std::string bucket;
  std::string prefix;
  std::string older_than = "7d";
  std::string include = "*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl";
  bool delete_original = false;
  bool dry_run = false;
  std::optional<double> now;  // the reference time; none: the clock, per scan
  // The agent's scratch area (core/scratch_area.hpp): each scan works in a
  // run directory of its own there, removed when the scan ends, and removes
  // what scans of killed agents left. Empty: default_scratch_dir().
  std::string scratch_dir;
  // The store as messages name it (its endpoint); "" for "the store".
  std::string store;
};

// "$TMPDIR/qv5-tier-<uid>" ("/tmp" without TMPDIR): one area per user.
std::string default_scratch_dir();

// Whether a record of tier_object stands for an object the scan did not do
// as asked: it failed, did not verify, was refused by the gate, (with
// deletion on) was tiered with its original kept, or a promised deletion
// was not finished. Such objects end a --once
// run with status 2 after the scan went on with the others.
bool not_done(const Json& record, bool delete_original);

// One scan: every record tier_object returned, in listing order. The
// "tiered" ones go to the ledger (not in a dry run), also those collected
// before a failure ends the scan. The summary counts the objects not done
// ("; N object(s) failed"); its "reclaimed" counts only the originals
// whose bytes the deletion removed (original less archive size).
std::vector<Json> run_once(s3::S3Api& s3, const ScanOptions& options, const Log& log,
                           const EngineOps& engine = default_engine_ops());

// The `qv5-tier` command line; returns the exit status of a --once run.
int tier_main(const std::vector<std::string>& args);

}  // namespace qv5::tier
