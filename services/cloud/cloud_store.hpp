// The managed object store: object keys mapped to files under one root, every
// write accepted only as a container the engine made that decodes back to the
// exact upload.
//
// Layout. An object whose key (after the key rules) has the segments
// S1/.../Sn is two files under the root:
//   S1/.../Sn.qv5       the container (xz backend, kept queryable where the
//                       data allows, integrity trailer included)
//   S1/.../Sn.qv5meta   the sidecar: the metadata map (below)
// Nothing else is kept: no copy of the upload. Every segment but the last is a
// directory; nothing ever removes a directory.
//
// Scratch. Uploads are spooled, compressed and checked in the directory
// SCRATCH_DIR under the root (one run directory per live process, see
// ScratchArea): on the store's own file system, so a finished container is
// renamed into place rather than copied, and what a killed run left there is
// removed when the next store opens the root. A scratch folder moved or
// removed under a live store is made again before the next request uses it
// (requests in flight at that moment fail). Beside the run directories it
// holds the verdict journal (below), which outlives the runs, the owner
// file (One store per root, below) and the large folders' listing indexes
// (the folder "listing", ListingIndex). The listing never enters it and no
// key may name it.
//
// Sidecar text: json_dumps of {"key", "content_type", "orig_bytes",
// "compressed_bytes", "ratio", "sha256", "codec", "ts"} in that order, ", " and
// ": " separators, ASCII only, no newline; "ratio" is orig / max(stored, 1)
// rounded half-even to 3 places.
//
// Sidecar, a shared second: when another version of the key was made
// within the second "ts" names (the one it replaced, one removed in that
// second, or, for a key with no object in place written in the second the
// store started in, one an earlier run may have removed in it),
// "ts_shared": true follows
// "ts". Its date then names no one version (s3::Validators::
// alone_in_second); a sidecar without the member (every one an earlier
// build wrote among them) says the version was alone in its second.
//
// Sidecar, representation: each representation header the upload carried
// (s3::REPRESENTATION_HEADERS) follows "ts" (and "ts_shared") as a member of its own, named
// as the header in lower case with "_" for "-" ("cache_control",
// "content_disposition", "content_encoding", "content_language",
// "expires"), in that order, its value as text (representation_member).
//
// Sidecar, user metadata: when the upload carried x-amz-meta-* headers, a
// member "user_meta" comes last: an object of name -> value (names
// lower case without the prefix, values as received, one byte per
// character, as text). Without either the sidecar keeps its eight members.
//
// Key rules: a key is one object, mapped onto no other. Empty, a leading or
// trailing "/", an empty, "." or ".." segment, bytes that are not UTF-8, a
// first segment equal to SCRATCH_DIR, a backslash, a ":" or a control
// character anywhere is ValueError "invalid key" (a C path ends at NUL, so
// "x.csv\0y" would name x.csv). So "a/b", "a/b/", "a//b" and "a/./b" are
// never one object: all but the first are refused.
//
// Clashes. A put whose files cannot be made beside what is there (a folder
// of its path is a file, "k.qv5" when "k.qv5/x" is put while "k" exists, or
// its container or sidecar name is a folder of other keys) is KeyConflict
// before anything is written, never a half-made object.
//
// Verdicts. What the decode of a container found (its size and digest, or
// that it cannot be read back) is kept per file identity (VerdictTable): the
// most recently used in memory, all of them in the journal
// SCRATCH_DIR/verdicts, so that neither a restart nor a listing larger than
// memory's share decodes an object again while its container stays the
// same file.
//
// One store per root. A store marks the root folder itself and every
// folder above it for its life with read locks of the open file (fcntl),
// one byte for a root, another for a folder above one; they conflict with
// nothing, so a tool's own flock on the root or a folder above it (a
// table's, an archive run's) neither waits for the store nor keeps it out;
// they are released by the kernel when its process ends however it ends; the
// file SCRATCH_DIR/owner records the holder's process id and, once it
// serves, its address (and is locked too, as stores of earlier versions
// lock it alone). The key locks below are a process's own, so a second
// store over the root, or over a folder inside it or above it, by any path
// or mount that reaches the same folder (another process, or another
// CloudStore in this one), would let two writers of one file both pass
// their conditions: it is refused (RootInUse) before it touches an object
// or a file beside one (the leftovers of killed runs it would remove may be
// the holder's writes in progress). Out of sight: a folder above the root
// that this user may not open is not marked, so a store over it goes
// unnoticed; so does a served folder inside the root that is reached only
// through a mount or link from outside the root's own path. A file system
// that cannot lock a folder refuses the store with its error.
//
// Locking. `lock_` guards the counters and the reader cache only, never while
// the engine runs or a file is touched. The moves and sidecar writes of one
// path (put, remove) run under a mutex of a small striped table, so two
// writers of one key never leave one upload's container with another's
// sidecar; it is never held together with `lock_`.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <initializer_list>
#include <list>
#include <map>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/ordered_map.hpp"
#include "core/unique_fd.hpp"
#include "engine/engine_ops.hpp"
#include "services/cloud/listing_index.hpp"
#include "services/cloud/verdicts.hpp"
#include "services/s3_common/object_rules.hpp"
#include "services/s3_common/reader_cache.hpp"

namespace qv5 {

class QV5Reader;
class ScratchArea;
class Sha256;
class TempDirectory;

namespace cloud {

inline constexpr const char* QV5_SUFFIX = ".qv5";
inline constexpr const char* META_SUFFIX = ".qv5meta";
// The store's scratch directory, directly under the root.
inline constexpr const char* SCRATCH_DIR = ".qv5-scratch";
// The default largest upload: 512 MiB.
inline constexpr uint64_t DEFAULT_MAX_PUT_BYTES = uint64_t{512} << 20;

// The counters in the order the statistics route lists them.
inline constexpr std::array<const char*, 10> COUNTER_NAMES = {
    "puts",         "gets",         "deletes",        "sql",             "orig_bytes_in",
    "stored_bytes", "bytes_served", "sql_bytes_read", "sql_block_bytes", "sql_rows"};

using Counters = OrderedMap<std::string, int64_t>;

// A put whose key cannot be kept apart from what the store holds (above).
class KeyConflict : public ValueError {
 public:
  using ValueError::ValueError;
};
// A put whose condition did not hold against the object it would replace;
// NoSuchObject when the condition needs an object and there is none.
class PreconditionFailed : public Error {
 public:
  using Error::Error;
};
class NoSuchObject : public Error {
 public:
  using Error::Error;
};
// A store asked for over a root another live store holds, or over a folder
// inside or above one; the sentence names the holder where its owner file
// does: "ROOT is served by another qv5_cloud (pid N, URL); one store per
// root", "ROOT lies inside DIR, served by another qv5_cloud (pid N, URL);
// one store per root", "ROOT holds a folder served by another qv5_cloud;
// one store per root".
class RootInUse : public RequestRefused {
 public:
  using RequestRefused::RequestRefused;
};
// An object the store cannot read back: its container does not decode, or
// does not give what its sidecar records. Not a ValueError (no bad key or
// request): a failure of the store's own. The message is one sentence: "the
// object 'K' cannot be read back: " and why, in the system's words. first()
// is true once per object and container file in a process, whichever road
// met it: that road names it in the log; later calls answer from what was
// found while the container stays the same file.
class DamagedObject : public Error {
 public:
  DamagedObject(const std::string& msg, bool first) : Error(msg), first_(first) {}
  const char* kind() const noexcept override { return "DamagedObject"; }
  bool first() const { return first_; }

 private:
  bool first_;
};

// What a put must respect besides its bytes.
struct PutOptions {
  std::string content_type = "application/octet-stream";
  // The representation headers (s3::REPRESENTATION_HEADERS) as (name,
  // value) pairs, UTF-8 text, kept in the sidecar.
  std::vector<std::pair<std::string, std::string>> representation;
  // x-amz-meta-* as (name, value) pairs, kept in the sidecar.
  std::vector<std::pair<std::string, std::string>> user_meta;
  // Decides, from the current object's entity tag, time and size (nullopt:
  // no object), whether the put goes ahead; it throws PreconditionFailed or
  // NoSuchObject to stop it. Asked before the work starts and again under
  // the key's lock just before the object is moved into place, so two
  // racing conditional puts cannot both succeed.
  using Condition = std::function<void(const std::optional<s3::Validators>&)>;
  Condition condition;
  // Whether the write is still wanted (its client is there), asked a few
  // times a second while it works: once it says no, the codec choice,
  // compress and check stop within a moment (core/cancel.hpp), Cancelled
  // passes out and nothing is stored.
  std::function<bool()> called_off;
};

struct CloudStoreOptions {
  EngineOps engine = default_engine_ops();
  // The largest upload the service admits. Decodes (the check of a write,
  // every read) get a ceiling of a few times the larger of this and the
  // object's recorded size, not the engine's default.
  uint64_t max_put_bytes = DEFAULT_MAX_PUT_BYTES;
  // Decode verdicts held in memory (the journal holds them all).
  size_t verdicts_kept = 16384;
  // Query readers cached, and the container bytes they may hold in all
  // (s3::ReaderCache).
  size_t readers_kept = s3::READERS_KEPT;
  uint64_t reader_bytes_kept = s3::READER_BYTES_KEPT;
  // Listing indexes (listing_index.hpp): kept of folders of at least this
  // many entries, read no sooner than this long after the folder last
  // changed, and at most this many entries held in memory in all.
  size_t listing_index_from = 1000;
  int64_t listing_settle_ns = 1000000000;
  size_t listing_entries_kept = size_t{1} << 20;
};

// An upload on its way into the store: the bytes go to the file "in" of a
// private directory ("upload-..." in the store's scratch run directory) while
// their length and SHA-256 are taken. The directory goes with the upload.
class Upload {
 public:
  Upload(Upload&&) noexcept;
  Upload& operator=(Upload&&) noexcept;
  ~Upload();

  void write(BytesView piece);
  // Ends the file; size() and sha256() are known afterwards.
  void close();
  uint64_t size() const { return size_; }
  const std::string& sha256() const { return sha256_; }  // 64 lower-case hex digits
  const Bytes& sha256_digest() const { return digest_; }  // the same, 32 bytes
  const std::string& dir() const;
  std::string path() const;  // the "in" file

 private:
  friend class CloudStore;
  explicit Upload(const std::string& scratch);
  std::unique_ptr<TempDirectory> dir_;
  std::unique_ptr<Sha256> hash_;
  int fd_ = -1;
  uint64_t size_ = 0;
  Bytes digest_;
  std::string sha256_;
};

// An object decoded into a file of the scratch directory and mapped read
// only: its bytes are served from the page cache, never copied onto the
// heap. The file is gone from the directory once mapped; the mapping stays
// valid for as long as this lives.
class MappedObject {
 public:
  explicit MappedObject(const std::string& path);
  ~MappedObject();
  MappedObject(const MappedObject&) = delete;
  MappedObject& operator=(const MappedObject&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// A cached query reader: the container's status when it was opened.
struct ReaderEntry {
  struct stat st {};
  std::shared_ptr<const QV5Reader> reader;
  std::vector<std::string> names;
};

// An object as one request reads it, once, at its start: its container's
// path and status and its sidecar. The calls that take it read neither
// again, so what a reply states (validators, size, digest, metadata) comes
// from one reading of the object.
struct StoredObject {
  std::string key;
  std::string container;  // the path
  // The container as it was when the sidecar was read (both under the
  // key's lock, so a write in between cannot pair one object's container
  // with another's sidecar); decodes read it through read_path().
  std::shared_ptr<const UniqueFd> fd;
  struct stat st {};      // the container's, a regular file
  // The sidecar's JSON as stored; nullopt when missing or unusable (not a
  // JSON object among them), or when it records another digest than the
  // container's trailer declares (it then describes another object).
  std::optional<Json> sidecar;
  // The SHA-256 the sidecar records of the original (64 hex digits, else
  // nullopt): the check of a container that declares none.
  std::optional<std::string> recorded_sha256;
  // A path that opens the very container `fd` holds.
  std::string read_path() const { return "/proc/self/fd/" + std::to_string(fd->get()); }
  // When it was written, to the second, as every reply states it: the
  // sidecar's "ts", else its container's modification time.
  int64_t modified_second() const;
  // Whether no other version of the key was made within that second, as
  // far as the store recorded when it wrote this one (the sidecar's
  // "ts_shared"); without a usable sidecar nothing was recorded, so false.
  bool alone_in_second() const;
};

// A query reader with its column names; reader null for a missing or
// non-queryable object.
struct ReaderPair {
  std::shared_ptr<const QV5Reader> reader;
  std::vector<std::string> names;
};

class CloudStore {
 public:
  // The root made absolute and normal, created with its parents; OSError
  // when it cannot be. RootInUse when another store holds the root (see
  // "One store per root"), before any object or file beside one is
  // touched.
  // The scratch directory is opened (dead runs' leftovers removed) here too,
  // and the temporary files that writes of killed runs left beside objects
  // (".qv5-XXXXXX.tmp", ".qv5put*.part") are removed from the tree.
  explicit CloudStore(const std::string& root, CloudStoreOptions options = {});
  ~CloudStore();

  const std::string& root() const { return root_; }
  // This process's scratch run directory, made again first when something
  // moved or removed it (ScratchArea::restore).
  const std::string& scratch_dir() const;
  uint64_t max_put_bytes() const { return options_.max_put_bytes; }
  // Seconds since the epoch when the store was made.
  double t0() const { return t0_; }
  // Records where the store serves (a URL) in the root's owner file, so
  // that a store refused over this root can name it. Best effort: the lock
  // holds whatever the file says.
  void record_address(const std::string& url);

  // The file of `key` with `suffix` (QV5_SUFFIX by default): the key rules
  // above, then a lexical containment check; ValueError "invalid key".
  std::string path(const std::string& key, const std::string& suffix = QV5_SUFFIX) const;

  // A new upload in its own scratch directory.
  Upload begin_upload() const;
  // Stores a closed upload under `key` (UTF-8 text, as is `content_type`):
  // codec choice for queries, compression at preset 9 on xz, a full decode
  // whose SHA-256 must equal the upload's, then the container and the
  // sidecar made the object: the sidecar is written whole in the scratch
  // directory first (a full disk fails the put there), then the container
  // is exchanged with the one in place and the sidecar renamed onto its
  // name; when that rename fails, the exchange is undone (a new key's
  // container removed), so readers see the old object or the new one, never
  // a mix. Returns the metadata map. ValueError "invalid key" before
  // anything is made; RuntimeError "verify_failed" when the decode differs
  // or the engine refuses its own output; the engine's QV5Error and file
  // errors pass out. Any failure leaves the store as it was (new folders of
  // the key aside), and the scratch directory is always removed.
  Json put(const std::string& key, Upload upload, const std::string& content_type = "application/octet-stream");
  // The same with user metadata and a condition (PutOptions); KeyConflict,
  // PreconditionFailed and NoSuchObject leave the store as it was.
  Json put(const std::string& key, Upload upload, const PutOptions& options);
  // The same for bytes in memory.
  Json put(const std::string& key, BytesView data, const std::string& content_type = "application/octet-stream");
  // What put checks before any compress, with the same errors: the key and
  // content type, a key that clashes with the store's other keys
  // (KeyConflict) and the condition against the object there now (its
  // account: DamagedObject for one that cannot be read back). A put that
  // passes may still fail them under the key's lock.
  void check_put(const std::string& key, const PutOptions& options) const;
  // Removes the container and then the sidecar; true when a container was
  // removed. Never fails: an invalid key or an unremovable file is false.
  // A `condition` (as PutOptions::condition) is asked under the key's lock
  // first, of the object's account (settled before the lock is taken);
  // what it throws, and DamagedObject, pass out with nothing removed.
  bool remove(const std::string& key, const PutOptions::Condition& condition = {});
  // The entity tag ("\"<32 hex>\"") and modification time of the object
  // under `key`, from its account (meta; DamagedObject as there); nullopt
  // when there is no object.
  std::optional<std::pair<std::string, int64_t>> validators(const std::string& key) const;
  // The same of an object already read; a sidecar that cannot be used is
  // made up for by decoding (meta). nullopt when the sidecar is no map.
  std::optional<std::pair<std::string, int64_t>> validators(const StoredObject& object) const;

  // The object under `key` read for one request (StoredObject); nullopt
  // when its container is not a regular file. ValueError "invalid key".
  std::optional<StoredObject> find(const std::string& key) const;

  // The original bytes, or nullopt when the container is not a regular
  // file. Decodes in a scratch directory "qv5cloudr..." removed afterwards;
  // the engine's errors pass out.
  std::optional<Bytes> get(const std::string& key) const;
  // The same, decoded into the scratch directory and mapped (MappedObject)
  // rather than read onto the heap.
  std::shared_ptr<const MappedObject> get_mapped(const std::string& key) const;
  std::shared_ptr<const MappedObject> get_mapped(const StoredObject& object) const;
  // The container opened for a decode handed out in pieces (PieceDecode),
  // with the store's decode ceiling for the object; nullptr when the
  // container is not a regular file. The engine's errors pass out
  // (QV5Error "not a single-file container" for a framed stream file or a
  // bundle placed by hand: get_mapped reads those).
  std::unique_ptr<PieceDecode> open_pieces(const std::string& key) const;
  // The same for an object already read: always a decode, checked against
  // the sidecar's digest when the container declares none and
  // `check_recorded` (else against nothing but its own trailer).
  std::unique_ptr<PieceDecode> open_pieces(const StoredObject& object, bool check_recorded = true) const;
  // The SHA-256 (hex) that the container's trailer declares, read from the
  // file's end alone; nullopt when the container is not a regular file or
  // carries no trailer.
  std::optional<std::string> declared_sha256(const std::string& key) const;
  std::optional<std::string> declared_sha256(const StoredObject& object) const;
  // The sidecar's JSON as stored, never built from the container; nullopt
  // when it is missing or cannot be used.
  std::optional<Json> sidecar(const std::string& key) const;
  // The object's account (below): its sidecar's JSON; when that is missing,
  // unreadable, not UTF-8, not a JSON object or another object's
  // (StoredObject::sidecar), the five-member
  // map {key, content_type "application/octet-stream", orig_bytes,
  // compressed_bytes, sha256} built by decoding the container; nullopt when
  // there is no container.
  std::optional<Json> meta(const std::string& key) const;
  // The same of an object already read (its sidecar is not read again).
  //
  // This is the one account of an object that every road asks first (the
  // listing, HEAD, conditions, GET and its ranges, select and /sql): the
  // object's container decoded to its end, writing nothing, its digest
  // checked (the trailer's, else the sidecar's), once per file identity
  // (device, inode, size, times); what it found (the size and digest, or
  // that the container cannot be read back) is kept while the container is
  // the same file, so later requests cost no decode. A put keeps what its
  // own check found of the container it made. DamagedObject when it cannot
  // be read back, whatever its sidecar says; file errors other than EIO
  // pass out and are not kept.
  //
  // The sidecar stands for the object when it records the digest the
  // decode gave (a sidecar recording none beside a container without a
  // trailer is taken as it is); its "orig_bytes" and "sha256" are then the
  // decode's, so no road states a size other than the one it would send.
  // Without a usable sidecar the account is the five-member map above.
  Json meta(const StoredObject& object) const;
  // Whether meta answers the object without a decode: what a decode of
  // this very file found is kept.
  bool known(const StoredObject& object) const;
  // Whether a decode of this file gave its bytes whole and checked.
  bool settled(const StoredObject& object) const;
  // What meta settles, found by running `pieces` (opened on the object's
  // container with check_recorded false) once to its end, so that a GET
  // settles with the decode it then sends from; what a decode of this file
  // found before when there is that. DamagedObject when it cannot be read
  // back.
  std::pair<uint64_t, std::string> settle(const StoredObject& object, PieceDecode& pieces) const;
  // Keeps that a decode of the object's container failed with `e` and
  // throws the object's refusal (DamagedObject); a failure of the
  // service's own is not kept, and the call returns.
  void remember_failure(const StoredObject& object, const Error& e) const;
  // The same as a function that may outlive the store (a streamed reply's),
  // which returns the refusal rather than throw it.
  std::function<std::optional<DamagedObject>(const Error&)> failure_keeper(const StoredObject& object) const;
  // Whether the container is a framed stream file, by its magic.
  static bool framed(const StoredObject& object);
  // Stored keys beginning with `prefix`, in byte (code-point) order. Links to
  // directories are neither followed nor listed; unreadable directories are
  // skipped. A container whose name no key maps to (placed by hand: "a:b",
  // "" for a file named ".qv5") is no object: GET refuses its key, so the
  // listing does not show it and the count does not hold it.
  std::vector<std::string> list_keys(const std::string& prefix = "") const;
  // The same after `after` (when set), at most `limit` keys; `*cut` tells
  // whether keys were left out for the limit. The walk passes over the
  // folders whose keys all lie before `after` or outside `prefix`, starts
  // in each folder at the first entry past them and stops at the limit; a
  // large folder's entries come from its index (ListingIndex, in the
  // scratch directory's "listing" folder) while it answers for the folder,
  // so a page costs what it lists, after a restart too.
  std::vector<std::string> list_keys(const std::string& prefix, const std::optional<std::string>& after,
                                     size_t limit, bool* cut) const;
  // How many times a listing read a folder whole (no index answered).
  size_t folders_read() const { return listing_->folders_read(); }
  // The objects the listing shows: list_keys less the objects found refused
  // on their present container.
  size_t object_count() const;
  // The query reader of the object, opened on the very container the
  // store's account (meta) settled and kept while the container is the same
  // file; {} for a missing or non-queryable object (nothing cached).
  // DamagedObject, as meta, for an object that cannot be read back: a query
  // never answers from a container a GET refuses.
  ReaderPair reader_for(const std::string& key);
  ReaderPair reader_for(const StoredObject& object);

  // Adds to counters under the lock (names from COUNTER_NAMES).
  void add_counts(std::initializer_list<std::pair<const char*, int64_t>> deltas);
  // A consistent copy of the counters.
  Counters stats() const;
  // Whether the reader cache holds an entry under `key` as given.
  bool cached(const std::string& key) const;
  // Decode verdicts held in memory now.
  size_t verdicts_in_memory() const;

 private:
  std::mutex& path_mutex(const std::string& path) const;
  // find() for a caller that holds the key's lock.
  std::optional<StoredObject> read_object(const std::string& key) const;
  // Whether a version of `key` made now, in `second`, may share it with
  // another (the sidecar's "ts_shared"), for a caller that holds the key's
  // lock: the version in place was made in it (or later, by a clock set
  // back); with none in place, one was removed in it or the store started
  // in it.
  bool second_shared(const std::string& key, int64_t second);
  // What a condition of a write is asked against (PutOptions::Condition),
  // for a caller that holds the key's lock, or not.
  std::optional<s3::Validators> condition_view_held(const std::string& key) const;
  std::optional<s3::Validators> condition_view(const std::string& key) const;
  std::optional<s3::Validators> condition_view(const StoredObject& object) const;
  void drop_reader(const std::string& key);
  // Makes the new container and its sidecar text the object under `key`
  // (the caller holds the key's lock); see put.
  void commit_pair(const std::string& work_dir, const std::string& staged_container, const std::string& container,
                   const std::string& sidecar_text, const std::string& sidecar) const;
  // Its renames, with the staged files copied into the key's folder first
  // when `copy` (or the folder lies on another file system).
  void move_pair(const std::string& work_dir, const std::string& staged_container, const std::string& staged_sidecar,
                 const std::string& container, const std::string& sidecar, bool copy) const;
  // The one settle: what was kept of this very file, else a decode of it
  // to its end (by `pieces` when given, opened without the sidecar's
  // digest), kept. DamagedObject when it cannot be read back.
  Verdict decoded(const StoredObject& object, PieceDecode* pieces = nullptr) const;
  // What was kept of this very file, if anything.
  std::optional<Verdict> kept(const StoredObject& object) const;
  // The refusal of the object for `why`.
  DamagedObject refusal(const StoredObject& object, const std::string& why) const;
  // The entries of the folder `rel` ("" or "a/b/") at `dir`, read whole.
  FolderRead read_folder(const std::string& rel, const std::string& dir) const;
  // Tells the listing that a write changed the folder of `key` (and every
  // folder on its way when it may have made some).
  void folder_changed(const std::string& key, bool made_folders = false) const;
  // Tells it when it goes, however the write ends.
  struct FolderChanged {
    const CloudStore& store;
    const std::string& key;
    bool made_folders;
    ~FolderChanged() { store.folder_changed(key, made_folders); }
  };

  // Writes the owner file's record: this process's id, and `url` when set.
  void record_owner(const std::string& url);

  std::string root_;
  CloudStoreOptions options_;
  std::list<UniqueFd> root_locks_;  // the root and the folders above it, locked for the store's life
  std::unique_ptr<ScratchArea> scratch_;
  UniqueFd owner_;  // the owner file, locked for the store's life
  mutable std::mutex lock_;  // counters and readers
  s3::ReaderCache<ReaderEntry> readers_;
  // What decodes found, with its own locks: shared with a GET's reply,
  // whose decode may fail after the service that answered is gone.
  std::shared_ptr<VerdictTable> verdicts_;
  std::unique_ptr<ListingIndex> listing_;
  Counters stats_;
  double t0_;
  // The second of each version removed lately (by key), so that a version
  // made again within that second records it shared; entries of seconds
  // past are dropped as new ones come. Its own lock, taken under a key's
  // lock and around nothing else.
  std::mutex removed_lock_;
  std::map<std::string, int64_t> removed_seconds_;
  mutable std::array<std::mutex, 64> path_locks_;
};

// The sidecar member that keeps a representation header ("Cache-Control"
// -> "cache_control").
std::string representation_member(std::string_view header);

// orig / max(stored, 1), rounded half-even to 3 decimal places.
double storage_ratio(uint64_t orig_bytes, uint64_t stored_bytes);

}  // namespace cloud
}  // namespace qv5
