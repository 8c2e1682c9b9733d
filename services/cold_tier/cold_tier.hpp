// The cold-tier gateway: Parquet files kept as `<name>.parquet.qv5`
// containers (with their schema sidecars) and served back over plain HTTP as
// value-exact Parquet, one materialisation per file, from a RAM cache and a
// bounded disk cache that survives restarts.
//
// Objects. The object of key K (a file name under the root) is, in order:
// (files are taken only as RootFile admits them: a link leading out of the
// root is as good as missing)
// the RAM entry, the disk entry, else built from `<root>/K.qv5` (a key ending
// in ".parquet" as the Parquet rendering of the container's table, any other
// key as the container's decompressed original), else the plain file
// `<root>/K`, else nothing. Every cache holds an object under the identity
// of the files it was made from (the container, its sidecar and the plain
// file, each by device, inode, size, modification and change time), not
// under its key: a file replaced, or changed in place even with its size and
// modification time put back, is read afresh, and what was made of the old
// one stays unused until evicted.
//
// Builds. A key is loaded (read from the disk cache, else built) once
// however many requests miss it at the same time: the others wait and share
// its bytes, as do requests for an object evicted from RAM that a reply
// still holds. At most `max_builds` builds run at once, and what they hold
// together is bounded too: each step of a build (decoding a container,
// making a table's Parquet file, reading the object back) first reserves
// the memory it takes, estimated from sizes known by then, and waits, first
// come first served, while that would take what running builds hold past
// what the RAM budget leaves beside the cached objects (at least 128 MiB);
// a step larger than that runs alone. After each step the memory it freed
// goes back to the system. A Parquet object is written as pyarrow writes by
// default: snappy pages, row groups of at most 1 Mi rows.
//
// Disk cache. One flat directory of files named by the SHA-1 of the key and
// that identity (40 lower-case hex digits) + ".parquet", whose modification
// time is their recency. An entry holds the object's bytes followed by a
// SHA-256 (32 bytes) over the SHA-256 of that key and identity and then the
// bytes, taken as the object is built and checked at every read of the
// entry: one that does not match (a bit changed on the disk, a file cut
// short or emptied by a crash, another entry copied or renamed over it, an
// entry of an earlier version that digested its bytes alone) or that cannot
// be read (a damaged block, a file the gateway may not open, a FIFO) is removed and
// the object built again, never served from it. Entries are built in the
// scratch directory SCRATCH_DIR inside the cache directory, made durable
// (fsync) and renamed into place after the oldest entries made room, so no
// reader ever sees a partial entry and the entries never add up to more
// than the budget; an object larger than the budget is served but not kept,
// and so is one the cache cannot take: no room on its disk, a cache turned
// read-only (built in the system temporary directory instead where the
// scratch directory refuses it). Eviction looks at entry names only, so a cache directory that also
// holds other files keeps them. What a killed run left in the scratch
// directory is removed when the next gateway opens the cache; a scratch
// directory moved or removed under a running gateway is made again at the
// next build. The RAM cache
// drops its oldest objects before taking one that would not fit.
// The directory must be private to the user (a real directory, owned by the
// user, not writable by group or others): whoever can write it chooses what
// the gateway serves. The default is per user and per root:
// `<tmp>/qv5_coldtier_cache-<uid>/<16 hex digits of SHA-1 of the root>`.
//
// Server. GET and HEAD on `/<key>` with single byte ranges, HTTP/1.0, one
// request per connection, no request log. A reply names the object's ETag
// (the MD5 of its bytes) and Last-Modified (its source file's time), and
// If-Match, If-None-Match, If-Modified-Since and If-Unmodified-Since are
// answered against them as HTTP says (304, or 412 with a page). Keys holding "/", "..", "\" or ":"
// are refused (403). Bound to a loopback host by default; any other host
// needs a bearer token, which every request must then present (401).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <arrow/type_fwd.h>

#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "core/http_server/byte_range.hpp"
#include "core/json.hpp"
#include "engine/schema_seal.hpp"
#include "services/s3_common/refusals.hpp"

namespace qv5::http {
class Server;
}

namespace qv5::cold_tier {

// Turns a key into its container's file name.
inline constexpr const char* QV5_SUFFIX = ".qv5";
// The scratch directory inside the cache directory.
inline constexpr const char* SCRATCH_DIR = ".scratch";

struct GatewayOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;                     // 0: a free port, reported by start()
  std::optional<std::string> cache_dir;  // absent or empty: the per-user, per-root default
  int64_t max_cache_mb = 2048;           // RAM and disk budget each, in MiB
  int64_t max_builds = 0;                // builds at once; 0 or less: the CPUs this process may use
  std::string token;                     // bearer token; required for a non-loopback host
};

// Refuses (ValueError) a host that is not loopback when no token is set:
// the server has no other access control.
void check_bind_allowed(const std::string& host, const std::string& token);

namespace detail {
struct Core;
}

class ColdTierGateway {
 public:
  // Makes `root` absolute and normal, creates the cache directory (mode 0700
  // for directories it creates) and checks that it is private to this user;
  // ValueError "cache directory X is not private to this user; pass --cache"
  // otherwise.
  explicit ColdTierGateway(const std::string& root, const GatewayOptions& options = {});
  ~ColdTierGateway();
  ColdTierGateway(const ColdTierGateway&) = delete;
  ColdTierGateway& operator=(const ColdTierGateway&) = delete;

  const std::string& root() const;
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // The cache directory as given, or the default one.
  const std::string& cache_dir() const;
  uint64_t max_cache() const;
  // Calls answered from RAM or disk, and calls answered by a build (their
  // own or one they waited for).
  uint64_t hits() const;
  uint64_t misses() const;
  // Builds started from the root (containers decoded, plain files read).
  uint64_t builds() const;
  // The most memory that builds had reserved at once.
  uint64_t peak_build_memory() const;
  // This run's scratch directory.
  const std::string& scratch_dir() const;
  // The RAM cache's keys, least recently used first.
  std::vector<std::string> mem_keys() const;

  // The complete bytes of the object `key`, or nullptr when it names
  // nothing. The bytes are shared with the RAM cache and stay valid after
  // their entry is evicted. Keys are not checked here (callers refuse those
  // that leave the root); a key holding NUL is a ValueError. Failures (a
  // damaged container, a key naming a directory) propagate, with nothing
  // cached or counted.
  std::shared_ptr<const std::string> materialize(const std::string& key);
  // The same, with the identities of the files the bytes were made from
  // (as source_files gives them), for whatever else is said of the object
  // (its time, its tag) to be said of those very files.
  std::pair<std::shared_ptr<const std::string>, std::vector<s3::FileIdentity>> object(const std::string& key);
  // The files an object of `key` is made from, as they are now: its
  // container, the container's sidecar and the plain file of the name (a
  // container or plain file a build would not read, such as a link leading
  // out of the root, is absent). Every cache, listing and verdict of the
  // object is kept under these.
  std::vector<s3::FileIdentity> source_files(const std::string& key) const;
  // Runs `read`, another road's read of the object of `key` (a query of
  // its container), under the verdict every read of the object shares: a
  // read of the same files refused before throws that refusal
  // (s3::ObjectRefused) without running `read`; a failure of `read` that
  // says something of the files is kept and thrown as s3::ObjectRefused.
  // materialize reads under it too, so a refused object is neither built
  // again nor read another way while its files stay the same files.
  void guarded(const std::string& key, const std::function<void()>& read);
  // The note a table's answer (a key ending in ".parquet") carries when the
  // names it is made by come from an unsealed sidecar: unchecked_names_note
  // of its container, nullopt otherwise. Kept per version of `files` (as
  // source_files or object gave them), so a sidecar is judged once.
  std::optional<std::string> names_note(const std::string& key, const std::vector<s3::FileIdentity>& files);
  // The disk entry's path for `key` as its files are now.
  std::string cache_path(const std::string& key) const;
  // What that entry holds when its object is `bytes`: the bytes and their
  // digest (the layout above).
  std::string cache_entry(const std::string& key, const std::string& bytes) const;
  // One eviction pass over the disk cache: oldest entries first until the
  // total fits the budget; entries that vanish meanwhile are skipped.
  void evict_if_needed();

  // Binds host:port, serves on a background thread and returns
  // "http://" + host + ":" + the bound port. OSError when binding fails;
  // ValueError for a non-loopback host without a token.
  std::string start();
  // Ends the accept loop and waits for it; requests in flight finish on
  // their own threads. Nothing happens when the server is not running.
  void stop();

 private:
  std::shared_ptr<detail::Core> core_;
  std::string host_;
  uint16_t port_;
  std::string token_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// A file of the served root opened for reading when it is a regular file
// that resolves inside the root: the name is resolved (links followed),
// the result must lie under the root's own resolved path, and that result is
// then opened with O_NOFOLLOW, so a link swapped in after the check cannot
// lead out. `fd` is -1 otherwise (missing, a directory, a link leading out).
class RootFile {
 public:
  RootFile(const std::string& root, const std::string& name);
  ~RootFile();
  RootFile(const RootFile&) = delete;
  RootFile& operator=(const RootFile&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  // Something inside the root under that name that is no regular file (a
  // directory): opening it failed with this errno; 0 otherwise.
  int not_regular() const { return not_regular_; }
  int fd() const { return fd_; }
  // The resolved path, and the status of the opened file.
  const std::string& resolved() const { return resolved_; }
  const struct stat& status() const { return st_; }
  // A name of the opened file itself ("/proc/self/fd/N") for readers that
  // take a path; valid while this object lives.
  std::string fd_path() const;

 private:
  int fd_ = -1;
  int not_regular_ = 0;
  std::string resolved_;
  struct stat st_ {};
};

// The modification time of what an object is made from, of its files as
// source_files gives them (from their stat): the container's, else the
// plain file's; nullopt when there is neither. source_mtime gives it
// exact, source_time in whole seconds (its Last-Modified).
std::optional<struct timespec> source_mtime(const std::vector<s3::FileIdentity>& files);
std::optional<int64_t> source_time(const std::vector<s3::FileIdentity>& files);

// The ledger delta_qv5 keeps at the root of a table it tiers, and the one
// db_cold_tier keeps in an archive directory.
inline constexpr const char* DELTA_LEDGER_NAME = ".qv5_delta_ledger.jsonl";
inline constexpr const char* DB_COLD_TIER_LEDGER_NAME = ".db_cold_tier_ledger.jsonl";

// What a tool's ledger records of a container: whether a line says its
// sidecar was sealed (delta lines of older builds do not; every build of
// delta_qv5 wrote a sidecar), and the seals the lines say it was written
// with.
struct RecordedSidecar {
  bool sealed = false;
  std::set<std::string> seals;
};

// The containers that a "tiered" line in the delta ledger at `ledger`
// names, with what the lines record of each (RecordedSidecar), by every place under a
// table root they may stand at now: a line names its container by the
// absolute path it had when it was written, and the table may have been
// moved or copied since, so each tail of that path after a "/" is such a
// place. A line of a deeper file that ends alike also matches, which can
// only refuse a sidecar, or take the seal of a sidecar of equal bytes,
// never read one without a seal. The chain is checked as the ledger is
// read, a line at a time, and nothing is answered before the whole file is:
// a line changed or removed, which could hide that word, refuses the ledger
// (InvalidFile naming it and the line). Empty when there is no ledger.
std::map<std::string, RecordedSidecar> delta_tiered_places(const std::string& ledger);

// The schema sidecar of the container `container` (a RootFile of
// `key` + ".qv5"), as every road of the gateways reads it: nullopt when it
// has none, except that a tiered table's (a key ending in ".parquet") must
// have one, and so must a container that a tool's ledger records (a delta
// ledger in its folder or a folder above, db_cold_tier's in its folder);
// one that cannot be read, or whose seal does not match the container, is
// refused, and so is one without a seal that such a ledger records as
// sealed, or one whose seal is none that it records. Refusals are InvalidFile sentences
// naming the container. Any other unsealed sidecar as tools wrote it before
// sealing is read; `names`, when given, takes SidecarNames::unchecked for
// it, and the answer says so.
std::optional<Json> container_schema(const RootFile& container, const std::string& key,
                                     SidecarNames* names = nullptr);

// The note an answer of `key` carries, under this header, when the names it
// was read by come from a sidecar nothing covers (unchecked_names_note).
inline constexpr const char* NAMES_NOTE_HEADER = "x-qv5-note";

// The table as one Parquet file in memory, written with the Parquet C++
// writer's default properties: the same values and types, not the bytes of
// the file that was tiered.
std::string parquet_bytes(const arrow::Table& table);
// The same as the gateway serves it, written as pyarrow writes by default
// (snappy pages, row groups of at most 1 Mi rows, the Arrow schema stored),
// so a served file is near the size of the one that was tiered.
std::string served_parquet_bytes(const arrow::Table& table);

// What tiering a directory did; "ratio" is parquet_bytes / qv5_bytes.
struct TierSummary {
  int64_t files = 0;           // Parquet files converted, verified and deleted
  uint64_t parquet_bytes = 0;  // their sizes
  uint64_t qv5_bytes = 0;      // the sizes of their containers
  // The files that could not be tiered (not Parquet, unreadable, not
  // removable, a column type no container carries, a failed verification),
  // by their paths under the root, in the walk's order: each was named with
  // its reason and left as it was.
  std::vector<std::string> failed;
  // The folders that could not be read, as they were named ("DIR:
  // permission denied"): their files were neither seen nor tiered.
  std::vector<std::string> unread;
  // "2.0", "3.57": the ratio rounded to 2 decimals in its shortest form, or
  // "0" when nothing was converted.
  std::string ratio_text() const;
};

// Whether the container reads back as the original's table: same row count,
// then same schema (names, types, nullability) and values, NaN matching NaN
// and -0.0 told from 0.0 (a dictionary column by its values). A read-back
// that fails on the data is a mismatch; failing file access (OSError) and
// an original that cannot be read propagate.
bool container_reads_back(const std::string& parquet, const std::string& container);

// A file a run reads to act on (an original to tier, a container to read
// back), opened without following a link at its name and without waiting for a FIFO's
// writer: its descriptor and its status through it. Anything but a regular
// file there (a link, wherever it leads; a folder; a FIFO, a socket, a
// device) is not the run's to read nor to remove: NameTaken with stands_at's
// sentence, "; it is left as it is". A name that leads nowhere is the
// OSError of the open (FileNotFoundError). What the run then reads by the
// name is the file opened only while check_as_read(fd, path, status) holds
// after the read.
struct OpenOriginal {
  UniqueFd fd;
  struct stat st {};
};
OpenOriginal open_original(const std::string& path);

// Converts the Parquet file `parquet` into the container `container` and its
// sidecar, both written in a hidden staging directory beside `container`
// (".<container name>.<pid>-<random>") and moved into place only when the
// container reads back as the same table as the original
// (container_reads_back). Returns false, leaving nothing behind, when it
// does not; `parquet` is never changed. Conversion failures propagate (also
// with no temporary file left).
//
// The container's and the sidecar's names hold the run's work or nothing:
// anything standing at either (a user's file, a container or sidecar this
// run did not write, a link) is left as it is, and the file is not tiered
// (InvalidFile naming it); the two are placed without replacing anything
// put there meanwhile. `placed`, when given, takes what was placed, for a
// caller that must take it back (PlacedFiles::remove). Both take the
// original's owner, group and mode; where this process cannot give them,
// nothing is placed and the original stays (InvalidFile "original KEPT:
// ...").
struct PlacedFiles;
bool tier_file(const std::string& parquet, const std::string& container,
               std::optional<int64_t> row_group = std::nullopt, PlacedFiles* placed = nullptr);

// The files a run put at their names: taken back only while each still is
// the file placed (remove_own), so that nothing put there since, by a user
// or another tool, goes in its place.
struct PlacedFiles {
  struct Entry {
    std::string path;
    WalkedFile file;
  };
  std::vector<Entry> entries;
  // The clean-up signals, held from the placing until this record goes
  // (after the caller's record or taking back, which a signal cannot then
  // come between): one that comes meanwhile ends the run only then.
  std::unique_ptr<SignalHold> held;
  // Removes each file still the one placed; the record is then empty.
  void remove();
  // The caller's record names the files now: they stay.
  void recorded();
};

// Removes from `dir` what killed tiering runs left there (tier_file does so
// once per directory and process before it writes there): staging directories and staged files (".<name>.qv5.<pid>-
// <random>.tmp" and their sidecars, as earlier versions named them) of this
// user whose process is gone. A live run's are kept, and so is a folder of
// that name holding anything a conversion does not write there (its
// container, the sidecar, their ".qv5-*.tmp" files).
void remove_stale_staged(const std::string& dir);

// Tiers every "*.parquet" under `root` (names beginning with "." are neither
// taken nor entered), in the walk's order: each verified container replaces
// its Parquet file, which is deleted; a file that fails verification stays
// and is reported on standard output. A file that cannot be tiered (one that
// is not Parquet, cannot be read, or cannot be removed once its container
// verified) is named on standard output with its reason ("  !! not tiered:
// <path under root> (<reason>)"), left as it was with no container, sidecar
// or staged file, listed in `failed`, and the run goes on with the others.
// A folder that cannot be read is named ("  !! not scanned (cannot read the
// directory): DIR: permission denied"), listed in `unread`, and the rest of
// the tree is tiered. Other errors (a full disk, no memory) end the run. A
// root that is not there or not a folder is refused (check_folder_input).
TierSummary tier_dir_to_qv5(const std::string& root, std::optional<int64_t> row_group = std::nullopt);

// The `parquet_cold_gateway` command line; `args` excludes the program name.
int cold_tier_main(const std::vector<std::string>& args);

}  // namespace qv5::cold_tier
