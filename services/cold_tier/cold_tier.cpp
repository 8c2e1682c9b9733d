#include "services/cold_tier/cold_tier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/memory_pool.h>
#include <arrow/table.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/properties.h>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/record_chain.hpp"
#include "core/http_server/http_server.hpp"
#include "core/schema_sidecar.hpp"
#include "core/scratch_area.hpp"
#include "core/sha256.hpp"
#include "core/thread_pool.hpp"
#include "core/unique_fd.hpp"
#include "engine/qv5.hpp"
#include "interop/common/arrow_status.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"
#include "services/s3_common/object_rules.hpp"
#include "services/s3_common/refusals.hpp"

namespace qv5::cold_tier {

namespace {

constexpr std::string_view kEntrySuffix = ".parquet";
constexpr size_t kDigestHex = 40;
// A disk entry is the object's bytes followed by a SHA-256 over the
// version of the object it answers for and those bytes (entry_digest): an
// entry damaged on the disk, cut short by a crash, or put under another
// entry's name never matches its digest.
constexpr size_t kEntryDigest = 32;
// The largest row group of a served Parquet file, as pyarrow writes them.
constexpr int64_t kMaxRowGroupRows = int64_t{1} << 20;
// What a build may hold, as reserved before each of its steps: decoding a
// container into a file holds about this much whatever its size (the engine
// streams); a table read from its CSV, with the Parquet file written from it
// and read back, about twice the CSV; an object read whole, its size.
constexpr uint64_t kDecodeMemory = uint64_t{32} << 20;
constexpr uint64_t kTableMemoryPerCsvByte = 2;
// Builds may hold together what the RAM budget leaves beside the cached
// objects, and at least this much.
constexpr uint64_t kBuildMemoryFloor = uint64_t{128} << 20;

// Gives the memory freed by a build back to the system: Arrow's pool (its
// own allocator, when one was chosen) and the C heap, whose arenas keep
// freed pages otherwise.
void release_freed_memory() {
  arrow::MemoryPool* pool = arrow::default_memory_pool();
  if (pool->backend_name() != "system") pool->ReleaseUnused();
  ::malloc_trim(0);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A disk entry's name: exactly 40 lower-case hex digits and ".parquet".
// Nothing else in the directory is ever counted or removed.
bool is_entry_name(std::string_view name) {
  if (name.size() != kDigestHex + kEntrySuffix.size() || !ends_with(name, kEntrySuffix)) return false;
  for (size_t i = 0; i < kDigestHex; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether a failure is the cache's disk (or the user's quota on it) having
// no room: the object is then served without a disk entry.
bool no_room(const OSError& e) { return e.err() == ENOSPC || e.err() == EDQUOT; }

bool inside(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The digest an entry carries: SHA-256 over the SHA-256 of the object's
// version (its key and the identities of its files, Sources::id) and then
// the object's bytes. The name alone says nothing (a file is copied or
// renamed under any name), so the entry itself says whose bytes it holds.
Bytes entry_digest(const std::string& id, BytesView bytes) {
  Sha256 h;
  h.update(sha256_digest(id));
  h.update(bytes);
  return h.digest();
}

[[noreturn]] void not_private(const std::string& dir) {
  throw ValueError("cache directory " + dir + " is not private to this user; pass --cache");
}

// Creates `dir` (mode 0700; its missing parents as mkdir -p makes them when
// `parents`) unless it exists, then insists that it is a real directory of
// this user that nobody else can write: whoever can write the cache decides
// what is served, and eviction removes files from it.
void ensure_private_dir(std::string dir, bool parents) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();  // "link/" would follow the link
  if (parents) {
    const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) throw OSError(ec.value(), parent.string());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(dir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) throw_os_error(dir);
  if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) throw OSError(EEXIST, dir);
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) not_private(dir);
}

}  // namespace

namespace {

// What a Parquet user's writer does by default (pyarrow's write_table):
// snappy pages, row groups of at most 1 Mi rows, the Arrow schema kept in
// the file's metadata.
void write_parquet(const arrow::Table& table, std::shared_ptr<arrow::io::OutputStream> sink) {
  using arrow_status::check;
  const auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
  const auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  try {
    check(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), std::move(sink), kMaxRowGroupRows, props,
                                     arrow_props));
  } catch (const parquet::ParquetException& e) {
    throw ValueError(e.what());
  }
}

}  // namespace

std::string parquet_bytes(const arrow::Table& table) {
  using arrow_status::check;
  using arrow_status::take;
  auto sink = take(arrow::io::BufferOutputStream::Create());
  try {
    check(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink));
  } catch (const parquet::ParquetException& e) {
    throw ValueError(e.what());
  }
  auto buffer = take(sink->Finish());
  return buffer->ToString();
}

RootFile::RootFile(const std::string& root, const std::string& name) {
  if (name.find('/') != std::string::npos || name == "..") return;
  if (name.empty() || name == ".") {  // the root itself
    not_regular_ = EISDIR;
    return;
  }
  char* real_root = ::realpath(root.c_str(), nullptr);
  if (!real_root) return;
  const std::string top = real_root;
  std::free(real_root);
  char* real = ::realpath((root + "/" + name).c_str(), nullptr);
  if (!real) return;
  resolved_ = real;
  std::free(real);
  const bool inside = resolved_.size() > top.size() && resolved_.compare(0, top.size(), top) == 0 &&
                      (top == "/" || resolved_[top.size()] == '/');
  if (!inside) return;
  const int fd = ::open(resolved_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT && errno != ELOOP) not_regular_ = errno;
    return;
  }
  if (::fstat(fd, &st_) != 0 || !S_ISREG(st_.st_mode)) {
    not_regular_ = S_ISDIR(st_.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RootFile::~RootFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RootFile::fd_path() const { return fd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd_); }

namespace {

// The ledgers of the tools that record their containers.
enum class Ledger { delta, db_cold_tier };

// What the ledger at `ledger` records of the sidecars of the containers it
// names: delta_tiered_places, or for db_cold_tier's, the names its lines
// give of containers in its directory whose sidecar was sealed (until a
// later line abandons the container, which settling then removes).
std::map<std::string, RecordedSidecar> ledger_places(const std::string& ledger, Ledger kind) {
  // A link at the ledger's name is no ledger (open_ledger refuses it).
  struct stat st {};
  if (::lstat(ledger.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw_os_error(ledger);
  }
  // Kept per ledger file identity, so that a gateway reads and checks a
  // ledger once while it stays the same file, and reads it afresh once it
  // is appended to or replaced.
  using Identity = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
  const Identity id{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                    st.st_ctim.tv_nsec};
  static std::mutex lock;
  static std::map<std::string, std::pair<Identity, std::map<std::string, RecordedSidecar>>> known;
  {
    const std::lock_guard<std::mutex> hold(lock);
    const auto it = known.find(ledger);
    if (it != known.end() && it->second.first == id) return it->second.second;
  }
  // The identity kept is the one of the file read, opened once.
  const UniqueFd fd(open_ledger(ledger));
  if (::fstat(fd.get(), &st) != 0) throw_os_error(ledger);
  const Identity read_id{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                         st.st_ctim.tv_nsec};
  std::map<std::string, RecordedSidecar> tiered;
  size_t number = 0;
  const auto refused = [&](size_t line) {
    return InvalidFile("the ledger " + ledger + " does not hold at line " + std::to_string(line));
  };
  // Lines end as the ledger's writer reads them, and the chain is checked as
  // they are read: a line that does not hold ends the read there.
  try {
    read_chained_ledger(
        fd.get(), ledger,
        [&](const ChainedLine& line) {
          number = line.number;
          if (!line.record) return;
          Json& record = *line.record;
          record.erase("chain");
          const auto action = record.find("action");
          const auto seal = record.find(RECORD_SIDECAR_SEAL);
          const bool sealed = record_says_sealed(record);
          if (kind == Ledger::db_cold_tier) {
            const auto qv5 = record.find("qv5");
            if (qv5 == record.end() || !qv5->is_string()) return;
            if (sealed) {
              RecordedSidecar& place = tiered[qv5->get<std::string>()];
              place.sealed = true;
              if (seal != record.end() && seal->is_string()) place.seals.insert(seal->get<std::string>());
            } else if (action != record.end() && *action == "abandoned") {
              tiered.erase(qv5->get<std::string>());
            }
            return;
          }
          const auto qv5 = record.find("qv5_path");
          if (qv5 == record.end() || !qv5->is_string() || action == record.end() || *action != "tiered") return;
          const std::string& named = qv5->get_ref<const std::string&>();
          for (size_t slash = named.find('/'); slash != std::string::npos; slash = named.find('/', slash + 1)) {
            RecordedSidecar& place = tiered[named.substr(slash + 1)];
            place.sealed |= sealed;
            if (seal != record.end() && seal->is_string()) place.seals.insert(seal->get<std::string>());
          }
        },
        [&](size_t line, ChainFault, const std::exception_ptr&) { throw refused(line); });
  } catch (const UnicodeDecodeError&) {
    throw refused(number + 1);
  }
  const std::lock_guard<std::mutex> hold(lock);
  known[ledger] = {read_id, tiered};
  return tiered;
}

// What the ledgers of the tools record of the container at `resolved` (an
// absolute path without links): a delta ledger in its folder or in a
// folder above it (the root of the table a partition folder belongs to),
// and db_cold_tier's ledger in its folder (its archive directory). nullopt
// when none names it.
std::optional<RecordedSidecar> tool_record(const std::string& resolved) {
  std::optional<RecordedSidecar> found;
  const auto take = [&](const std::map<std::string, RecordedSidecar>& places, const std::string& place) {
    const auto it = places.find(place);
    if (it == places.end()) return;
    if (!found) found.emplace();
    found->sealed |= it->second.sealed;
    found->seals.insert(it->second.seals.begin(), it->second.seals.end());
  };
  const size_t last = resolved.rfind('/');
  if (last == std::string::npos) return found;
  take(ledger_places(resolved.substr(0, last) + "/" + DB_COLD_TIER_LEDGER_NAME, Ledger::db_cold_tier),
       resolved.substr(last + 1));
  for (size_t slash = last; slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : resolved.rfind('/', slash - 1))
    take(ledger_places(resolved.substr(0, slash) + "/" + DELTA_LEDGER_NAME, Ledger::delta), resolved.substr(slash + 1));
  return found;
}

}  // namespace

std::map<std::string, RecordedSidecar> delta_tiered_places(const std::string& ledger) {
  return ledger_places(ledger, Ledger::delta);
}

std::optional<Json> container_schema(const RootFile& container, const std::string& key, SidecarNames* names) {
  if (names) *names = SidecarNames::vouched;
  const std::string shown = key + QV5_SUFFIX;
  std::optional<Json> schema;
  try {
    // Found beside the container's resolved name.
    schema = qv5::load_schema(container.resolved());
  } catch (const OSError&) {
    throw;
  } catch (const Error& e) {
    throw InvalidFile("the schema sidecar of " + shown + " cannot be read: " + e.what());
  }
  // A table's container (a Parquet name, or one its tool records as tiered)
  // was written with its sidecar.
  const std::optional<RecordedSidecar> recorded = tool_record(container.resolved());
  if (!schema && (ends_with(key, kEntrySuffix) || recorded))
    throw InvalidFile("the schema sidecar of " + shown + " is missing");
  // Held to the very container that is read, through its descriptor, and
  // to what the record of the tool that tiered it says was written.
  const SidecarNames found = judge_schema(schema, container.fd_path(), shown, recorded && recorded->sealed,
                                          recorded ? recorded->seals : std::set<std::string>{});
  if (names) *names = found;
  return schema;
}

std::string served_parquet_bytes(const arrow::Table& table) {
  using arrow_status::take;
  auto sink = take(arrow::io::BufferOutputStream::Create());
  write_parquet(table, sink);
  auto buffer = take(sink->Finish());
  return buffer->ToString();
}

namespace detail {

// Everything a request touches, shared with the server's request threads so
// that a request still in flight when the gateway goes keeps it alive.
struct Core {
  std::string root;
  std::string cache_dir;
  uint64_t max_cache = 0;
  uint64_t max_mem = 0;
  std::unique_ptr<ScratchArea> scratch;  // decoded tables and entries being written

  // An object in RAM: its key, the identity of the files it was made from
  // (Sources::id) and its bytes.
  struct Entry {
    std::string key;
    std::string id;
    std::shared_ptr<const std::string> bytes;
  };
  mutable std::mutex lock;  // guards what follows
  std::list<Entry> mem;     // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index;
  uint64_t mem_bytes = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
  // One build per version of a key (Sources::id): later misses of it wait
  // for that build.
  struct Flight {
    bool done = false;
    bool from_disk = false;  // read from the disk cache, not built
    std::shared_ptr<const std::string> result;
    std::exception_ptr error;
  };
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  // Objects last loaded, by key, with the identity of the files they were
  // made from, while anyone (a reply being sent) still holds them.
  std::unordered_map<std::string, std::pair<std::string, std::weak_ptr<const std::string>>> live;
  std::condition_variable flight_done;
  size_t builds_running = 0;
  size_t max_builds = 1;
  uint64_t builds = 0;
  std::condition_variable build_slot;
  // Memory reserved by the steps of builds running, and the steps waiting
  // for theirs, first come first served.
  uint64_t build_held = 0;
  uint64_t next_ticket = 0;
  std::deque<uint64_t> memory_queue;
  std::condition_variable build_memory;
  uint64_t peak_build_held = 0;  // the most reserved at once

  // What reads of objects that could not be served found, while their
  // files stay the same: a refused object is not decoded again.
  s3::RefusalMemo refusals;

  // Serialises the disk cache's evict-then-insert, so that the entries
  // never add up to more than the budget, not even for a moment.
  std::mutex disk_lock;

  // The files an object of `key` is made from, as they are now and as a
  // build takes them (RootFile; absent when a build would not read one):
  // its container, the sidecar beside the container's resolved name, and
  // the plain file of the name.
  std::vector<s3::FileIdentity> source_files(const std::string& key) const {
    const RootFile container(root, key + QV5_SUFFIX), plain(root, key);
    const std::string sidecar = (container ? container.resolved() : root + "/" + key + QV5_SUFFIX) + SIDECAR_SUFFIX;
    return {container ? s3::FileIdentity::of(container.status()) : s3::FileIdentity{},
            s3::FileIdentity::at(sidecar), plain ? s3::FileIdentity::of(plain.status()) : s3::FileIdentity{}};
  }

  // One version of an object: the files it is made from and the text that
  // names them, which keys every cache (RAM, disk, the builds in flight),
  // so that an object changed in any way, even in place with its size and
  // time kept, is never answered from what was made of the files before.
  struct Sources {
    std::vector<s3::FileIdentity> files;
    std::string id;
  };
  Sources sources(const std::string& key) const {
    Sources s{source_files(key), key};
    for (const s3::FileIdentity& f : s.files) {
      s.id += '\0';
      if (!f.present) continue;
      s.id += std::to_string(f.dev) + ":" + std::to_string(f.ino) + ":" + std::to_string(f.size) + ":" +
              std::to_string(f.mtime.tv_sec) + "." + std::to_string(f.mtime.tv_nsec) + ":" +
              std::to_string(f.ctime.tv_sec) + "." + std::to_string(f.ctime.tv_nsec);
    }
    return s;
  }

  // The disk entry of one version of an object (Sources::id).
  std::string entry_path(const std::string& id) const { return cache_dir + "/" + sha1_hex(id) + ".parquet"; }
  std::string cache_path(const std::string& key) const { return entry_path(sources(key).id); }

  // Runs `read` of the object of `key` unless a read of the same files was
  // refused before (then that refusal, at once); a failure of `read` that
  // says something of those files is kept and thrown as ObjectRefused.
  template <class F>
  auto guarded(const std::string& key, F&& read) {
    return guarded_on(key, source_files(key), std::forward<F>(read));
  }
  // The same with the files already looked at.
  template <class F>
  auto guarded_on(const std::string& key, const std::vector<s3::FileIdentity>& files, F&& read) {
    if (auto refused = refusals.find(key, files)) throw *refused;
    try {
      return read();
    } catch (...) {
      if (auto refused = refusals.keep(key, files, std::current_exception())) throw *refused;
      throw;
    }
  }

  // Inserts at the recent end, dropping the oldest entries first so that
  // the cache never holds more than its budget; an object larger than the
  // whole budget is not kept. The caller holds `lock`.
  void mem_put(const std::string& key, const std::string& id, std::shared_ptr<const std::string> buf) {
    mem_drop(key);
    if (buf->size() > max_mem) return;
    while (!mem.empty() && mem_bytes + buf->size() > max_mem) {
      mem_bytes -= mem.front().bytes->size();
      index.erase(mem.front().key);
      mem.pop_front();
    }
    mem_bytes += buf->size();
    mem.push_back(Entry{key, id, std::move(buf)});
    index[key] = std::prev(mem.end());
  }
  // Drops the RAM entry of `key`, if any. The caller holds `lock`.
  void mem_drop(const std::string& key) {
    if (auto it = index.find(key); it != index.end()) {
      mem_bytes -= it->second->bytes->size();
      mem.erase(it->second);
      index.erase(it);
    }
  }

  // The object the disk entry of the version `id` holds, or nullptr when
  // there is none (also when it vanished between the listing of another
  // thread and this read). An entry that is not what was written for that
  // very version (a byte changed on the disk, cut short or emptied by a
  // crash, another entry's file copied or renamed over it) or that cannot
  // be read (a damaged block, a file the gateway may not open, no regular
  // file) is dropped
  // and counts as none: the object is built again, never served from it
  // nor refused for it. What cannot be dropped stays (a directory under
  // the name, a cache that cannot be written): the object is then served
  // without a disk entry. The digest is checked on every read of the disk,
  // as its cost is small beside the read itself, and a read of the disk
  // happens only when RAM misses.
  std::shared_ptr<const std::string> read_entry(const std::string& path, const std::string& id) {
    std::string bytes;
    bool whole = false;
    try {
      // A regular file alone: a FIFO under the name would hold the read
      // (and this object's requests) for good.
      bytes = read_regular_file(path);
      whole = bytes.size() >= kEntryDigest;
    } catch (const OSError& e) {
      if (e.err() == ENOENT) return nullptr;
    }
    const size_t size = whole ? bytes.size() - kEntryDigest : 0;
    if (!whole || entry_digest(id, std::string_view(bytes).substr(0, size)) != std::string_view(bytes).substr(size)) {
      ::unlink(path.c_str());
      return nullptr;
    }
    bytes.resize(size);
    return std::make_shared<const std::string>(std::move(bytes));
  }

  // What builds may hold together now; the caller holds `lock`.
  uint64_t build_allowance() const {
    const uint64_t left = max_mem > mem_bytes ? max_mem - mem_bytes : 0;
    return std::max(left, kBuildMemoryFloor);
  }

  // Memory a step of a build holds, reserved before the step runs: a step
  // waits until what the running ones hold leaves room for it (or none holds
  // anything, so that one larger than the allowance still runs, alone).
  // Steps are admitted in the order they asked.
  class Reserved {
   public:
    Reserved(Core& core, uint64_t bytes) : core_(core), bytes_(bytes) {
      std::unique_lock<std::mutex> hold(core_.lock);
      const uint64_t ticket = core_.next_ticket++;
      core_.memory_queue.push_back(ticket);
      core_.build_memory.wait(hold, [&] {
        return core_.memory_queue.front() == ticket &&
               (core_.build_held == 0 || core_.build_held + bytes_ <= core_.build_allowance());
      });
      core_.memory_queue.pop_front();
      core_.build_held += bytes_;
      core_.peak_build_held = std::max(core_.peak_build_held, core_.build_held);
      hold.unlock();
      core_.build_memory.notify_all();  // the next in line may fit as well
    }
    ~Reserved() {
      {
        std::lock_guard<std::mutex> hold(core_.lock);
        core_.build_held -= bytes_;
      }
      core_.build_memory.notify_all();
      release_freed_memory();
    }
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;

   private:
    Core& core_;
    uint64_t bytes_;
  };

  // The object built from the root into a scratch file: a container's
  // rendering, its original, or a copy of the plain file; nullopt when the
  // root has neither. Only names that resolve inside the root are read. The
  // file goes when the guard does. Each step reserves what it holds
  // (Reserved), never while it holds a reservation already, so that steps
  // waiting for memory never keep others from finishing; `reserve_result`,
  // the object's size, is reserved last, for the caller to read the file
  // back under it.
  // Its files go to `dir`: the cache's scratch directory, or the system
  // temporary directory ("") for an object that is not kept.
  std::optional<TempFile> build_file(const std::string& key, std::optional<Reserved>& reserve_result,
                                     const std::string& dir) {
    const RootFile container_file(root, key + QV5_SUFFIX);
    if (container_file) {
      // A request's decode reports nothing: the gateway prints no line per
      // request.
      const QuietReports quiet;
      const std::string container = container_file.fd_path();
      TempFile built(".tmp", "." + sha1_hex(key) + ".", dir);
      built.close();
      if (ends_with(key, kEntrySuffix)) {
        // The sidecar makes the rows a table: without it the first row
        // would pass for the names and every type would be a guess. It is
        // checked before anything is decoded, and the one read is the one
        // used.
        const std::optional<Json> schema = container_schema(container_file, key);
        std::optional<TempFile> csv(std::in_place, ".qv5csv", "table-", dir);
        csv->close();
        {
          const Reserved decoding(*this, kDecodeMemory);
          // Containers under the root come from anywhere: the untrusted budget.
          decompress(container, csv->path(), decode_limit_setting());
        }
        {
          const Reserved writing(*this, file_size(csv->path()).value_or(0) * kTableMemoryPerCsvByte);
          std::shared_ptr<arrow::Table> table = lakehouse::read_qv5_csv(schema, csv->path());
          csv.reset();
          write_parquet(*table, arrow_status::take(arrow::io::FileOutputStream::Open(built.path())));
        }
        reserve_result.emplace(*this, file_size(built.path()).value_or(0));
      } else {
        // Not a Parquet name: the object is the file the container keeps.
        {
          const Reserved decoding(*this, kDecodeMemory);
          decompress(container, built.path(), decode_limit_setting());
        }
        reserve_result.emplace(*this, file_size(built.path()).value_or(0));
      }
      return built;
    }
    // A directory (or other file that is no object) under the name fails
    // the request rather than passing for a missing object.
    if (container_file.not_regular()) throw OSError(container_file.not_regular(), key + QV5_SUFFIX);
    const RootFile direct(root, key);
    if (direct) {
      // The copy's bytes and those read back from it.
      reserve_result.emplace(*this, 2 * static_cast<uint64_t>(direct.status().st_size));
      TempFile built(".tmp", "." + sha1_hex(key) + ".", dir);
      built.write(read_file(direct.fd_path()));
      built.close();
      return built;
    }
    if (direct.not_regular()) throw OSError(direct.not_regular(), key);
    return std::nullopt;
  }

  // Moves a finished build of the version `id`, whose bytes are `bytes`,
  // into the disk cache with their digest, made durable first, after
  // evicting the oldest entries until it fits the budget. An object larger
  // than the whole budget is not kept on disk, nor one the cache cannot
  // take (no room, a cache turned read-only, a directory under the
  // entry's name): the bytes in hand are whole whatever the disk does, and
  // they are served.
  void disk_put(TempFile& built, const std::string& cp, const std::string& id, const std::string& bytes) {
    const uint64_t size = bytes.size() + kEntryDigest;
    if (size > max_cache) return;
    try {
      built.reopen();
      built.write(entry_digest(id, bytes));
      built.sync();
      built.close();
      std::lock_guard<std::mutex> hold(disk_lock);
      // An entry of the key already there (written by another process) is
      // replaced by the rename: it counts for nothing.
      if (::unlink(cp.c_str()) != 0 && errno != ENOENT) throw_os_error(cp);
      evict_to(max_cache - size);
      built.commit(cp);
    } catch (const OSError&) {
    }
  }

  // Calls `build` at most max_builds at a time across all keys.
  template <class F>
  auto with_build_slot(F&& build) {
    {
      std::unique_lock<std::mutex> hold(lock);
      build_slot.wait(hold, [&] { return builds_running < max_builds; });
      ++builds_running;
      ++builds;
    }
    struct Release {
      Core& c;
      ~Release() {
        std::lock_guard<std::mutex> hold(c.lock);
        --c.builds_running;
        c.build_slot.notify_one();
      }
    } release{*this};
    return build();
  }

  // The version `src` of the object from the disk cache, else built from
  // the root (taking a build slot), stored on disk and read back; nullptr
  // when the root has nothing of the key. One load per version at a time:
  // requests arriving meanwhile wait for it and share its bytes. What a
  // build made is kept only when its files are still those it was made
  // from; it is served either way.
  std::shared_ptr<const std::string> load(const std::string& key, const Sources& src) {
    std::shared_ptr<Flight> flight;
    bool keep = true;
    {
      std::unique_lock<std::mutex> hold(lock);
      auto& slot = flights[src.id];
      if (slot) {
        flight = slot;
        flight_done.wait(hold, [&] { return flight->done; });
        if (flight->error) std::rethrow_exception(flight->error);
        if (flight->result) ++(flight->from_disk ? hits : misses);
        return flight->result;
      }
      slot = flight = std::make_shared<Flight>();
    }
    std::shared_ptr<const std::string> result;
    std::exception_ptr error;
    std::optional<s3::ObjectRefused> found;  // the refusal this load found
    try {
      const std::string cp = entry_path(src.id);
      result = read_entry(cp, src.id);
      if (result) {
        flight->from_disk = true;
        // The time is the entry's recency (an entry evicted meanwhile is
        // gone); a cache that cannot be written keeps its old time.
        ::utimensat(AT_FDCWD, cp.c_str(), nullptr, 0);
      } else {
        result = guarded_on(key, src.files, [&] {
          return with_build_slot([&]() -> std::shared_ptr<const std::string> {
            std::optional<Reserved> reading;
            std::optional<TempFile> built;
            const auto build_in = [&](const std::string& dir) {
              if (std::optional<TempFile> made = build_file(key, reading, dir)) built.emplace(std::move(*made));
            };
            bool on_cache_disk = true;
            try {
              // Moved or removed under a live gateway (a clean-up): made again.
              scratch->restore();
              build_in(scratch->path());
            } catch (const OSError& e) {
              if (!no_room(e) && e.err() != EROFS && !inside(e.path(), scratch->area())) throw;
              // The cache's disk is full, read-only or otherwise refuses
              // its files: built in the system temporary directory instead
              // and served without a disk entry, as an object over the
              // budget is.
              reading.reset();
              on_cache_disk = false;
              build_in("");
            }
            if (!built) return nullptr;
            auto bytes = std::make_shared<const std::string>(read_file(built->path()));
            keep = sources(key).id == src.id;
            if (keep && on_cache_disk) disk_put(*built, cp, src.id, *bytes);
            return bytes;
          });
        });
      }
    } catch (const s3::ObjectRefused& e) {
      // Told once: those who waited for this load get it as already found.
      if (e.first()) found = e;
      error = std::make_exception_ptr(s3::ObjectRefused(e.what(), false));
      result = nullptr;
    } catch (...) {
      error = std::current_exception();
      result = nullptr;
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      flight->done = true;
      flight->result = result;
      flight->error = error;
      flights.erase(src.id);
      if (result) {
        ++(flight->from_disk ? hits : misses);
        if (keep) {
          live[key] = {src.id, result};
          mem_put(key, src.id, result);
        }
      }
    }
    flight_done.notify_all();
    if (found) throw *found;
    if (error) std::rethrow_exception(error);
    return result;
  }

  // Per key: the version of its files (source_files) that was judged, and
  // the note its answers carry then.
  std::map<std::string, std::pair<std::vector<s3::FileIdentity>, std::optional<std::string>>> notes;

  std::optional<std::string> names_note(const std::string& key, const std::vector<s3::FileIdentity>& files) {
    if (!ends_with(key, kEntrySuffix)) return std::nullopt;
    {
      std::lock_guard<std::mutex> hold(lock);
      const auto it = notes.find(key);
      if (it != notes.end() && it->second.first == files) return it->second.second;
    }
    const RootFile container_file(root, key + QV5_SUFFIX);
    if (!container_file) return std::nullopt;
    SidecarNames judged = SidecarNames::vouched;
    container_schema(container_file, key, &judged);
    std::optional<std::string> note;
    if (judged == SidecarNames::unchecked) note = unchecked_names_note(key + QV5_SUFFIX);
    // Kept only for the files as they were when the sidecar was read.
    if (source_files(key) == files) {
      std::lock_guard<std::mutex> hold(lock);
      notes[key] = {files, note};
    }
    return note;
  }

  // The object of `key` as its files are now, and those files.
  std::pair<std::shared_ptr<const std::string>, std::vector<s3::FileIdentity>> object(const std::string& key) {
    if (key.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    Sources src = sources(key);
    {
      std::lock_guard<std::mutex> hold(lock);
      if (auto it = index.find(key); it != index.end()) {
        if (it->second->id == src.id) {
          ++hits;
          mem.splice(mem.end(), mem, it->second);
          return {it->second->bytes, std::move(src.files)};
        }
        mem_drop(key);  // made of files that are no longer there
      }
      // Evicted from RAM but still being sent to someone: the same bytes,
      // rather than another copy of them.
      if (auto it = live.find(key); it != live.end()) {
        auto still = it->second.second.lock();
        if (still && it->second.first == src.id) {
          ++hits;
          return {still, std::move(src.files)};
        }
        live.erase(it);
      }
    }
    std::shared_ptr<const std::string> bytes = load(key, src);
    return {std::move(bytes), std::move(src.files)};
  }

  void evict_if_needed() {
    std::lock_guard<std::mutex> hold(disk_lock);
    evict_to(max_cache);
  }

  // Removes the oldest entries until the rest add up to at most `budget`
  // bytes. The caller holds disk_lock.
  void evict_to(uint64_t budget) {
    struct Found {
      std::string path;
      struct timespec mtime;
      uint64_t size;
    };
    std::vector<Found> found;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(cache_dir.c_str()), ::closedir);
      if (!d) throw_os_error(cache_dir);
      while (true) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
          if (errno != 0) throw_os_error(cache_dir);
          break;
        }
        if (!is_entry_name(e->d_name)) continue;
        std::string path = cache_dir + "/" + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;  // removed by another process meanwhile
          throw_os_error(path);
        }
        if (!S_ISREG(st.st_mode)) continue;
        found.push_back({std::move(path), st.st_mtim, static_cast<uint64_t>(st.st_size)});
      }
    }
    uint64_t total = 0;
    for (const Found& f : found) total += f.size;
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    for (const Found& f : found) {
      if (total <= budget) break;
      if (::unlink(f.path.c_str()) == 0) total -= f.size;
    }
  }
};

namespace {

http::Response page(int status, const std::string& message = "") {
  const std::string title = std::to_string(status) + " " + std::string(http::reason_phrase(status));
  std::string body = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1>";
  // A message may quote what the request sent.
  if (!message.empty()) body += "<p>" + html_escape(message) + "</p>";
  body += "</body></html>\n";
  return {status, "text/html;charset=utf-8", std::move(body)};
}

// The MD5 of an object's bytes, taken once while those bytes live: a key
// maps to the bytes it was taken of, so a rebuilt object gets a new one.
std::string object_tag(const std::string& key, const std::shared_ptr<const std::string>& data) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::pair<std::weak_ptr<const std::string>, std::string>> tags;
  {
    std::lock_guard<std::mutex> hold(lock);
    const auto it = tags.find(key);
    if (it != tags.end() && it->second.first.lock() == data) return it->second.second;
  }
  std::string tag = md5_hex(*data);
  std::lock_guard<std::mutex> hold(lock);
  // Objects no longer held by anyone take their tags with them.
  if (tags.size() >= 4096)
    for (auto it = tags.begin(); it != tags.end();) it = it->second.first.expired() ? tags.erase(it) : std::next(it);
  tags[key] = {data, tag};
  return tag;
}

http::Response serve(Core& core, const http::Request& req) {
  std::string_view target = req.target;
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  const std::string key(target.substr(0, target.find('?')));
  for (std::string_view refused : {"/", "..", "\\", ":"})
    if (key.find(refused) != std::string::npos) return page(403);
  // The root itself is no object, and there is no listing.
  if (key.empty()) return page(404);

  std::shared_ptr<const std::string> data;
  std::optional<struct timespec> modified;
  std::optional<std::string> note;
  try {
    auto [bytes, files] = core.object(key);
    data = std::move(bytes);
    modified = source_mtime(files);
    // Names from a sidecar nothing covers: the answer says so.
    if (data) note = core.names_note(key, files);
  } catch (const s3::ObjectRefused& e) {
    // Before any byte of the object; the log names it once, not per request.
    s3::tell_once(e);
    http::Response r = page(500, "the object cannot be read back");
    r.cause_told = true;
    return r;
  } catch (const OSError& e) {
    // A directory under the name is no object either.
    if (e.err() == EISDIR) return page(404);
    // Neither the cache's disk nor the temporary directory had room to
    // build it: said to the client, and the cause to the log.
    if (no_room(e)) {
      http::Response r = page(507, "there is no space left to build the object");
      r.cause = http::failure_cause(e);
      return r;
    }
    throw;
  }
  if (!data) return page(404);
  const uint64_t total = data->size();

  // Conditional requests, against the object's MD5 and the time of the
  // file it was made from (the files the bytes are of).
  const s3::Validators validators = s3::file_validators("\"" + object_tag(key, data) + "\"", modified);
  const s3::HeaderMap headers = s3::header_map(req.headers);
  switch (s3::read_preconditions(req.method, headers, validators)) {
    case s3::Precondition::not_modified: {
      http::Response r{304, "", ""};
      r.headers = s3::not_modified_reply(validators).headers;
      return r;
    }
    case s3::Precondition::failed: return page(412);
    case s3::Precondition::proceed: break;
  }
  http::Headers described = {{"Accept-Ranges", "bytes"}, {"ETag", validators.etag}};
  if (note) described.emplace_back(NAMES_NOTE_HEADER, *note);
  if (validators.last_modified)
    described.emplace_back("Last-Modified", http::http_date(static_cast<time_t>(*validators.last_modified)));

  std::optional<std::pair<uint64_t, uint64_t>> span;
  try {
    // A range of the version the client holds, or the whole object.
    span = http::parse_byte_range(s3::honoured_range(headers, validators), total);
  } catch (const ValueError&) {
    return page(400, "malformed Range");
  } catch (const RangeNotSatisfiable&) {
    http::Response r{416, "", ""};
    r.headers = {{"Content-Range", "bytes */" + std::to_string(total)}};
    r.length_last = true;
    return r;
  }

  http::Response r{span ? 206 : 200, "", ""};
  r.shared_body = data;
  r.body_view = *data;
  if (!span) {
    r.headers = std::move(described);
    return r;
  }
  const auto [start, end] = *span;
  r.body_view = r.body_view.substr(start, end - start + 1);
  r.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                     std::to_string(total)}};
  r.headers.insert(r.headers.end(), described.begin(), described.end());
  r.length_last = true;
  return r;
}

}  // namespace
}  // namespace detail

void check_bind_allowed(const std::string& host, const std::string& token) {
  if (token.empty() && host != "localhost" && !http::is_loopback_address(host))
    throw ValueError("refusing to bind non-loopback host without credentials");
}

ColdTierGateway::ColdTierGateway(const std::string& root, const GatewayOptions& options)
    : core_(std::make_shared<detail::Core>()),
      host_(options.host),
      port_(options.port),
      token_(options.token) {
  core_->root = abspath_normal(root);
  if (options.cache_dir && !options.cache_dir->empty()) {
    core_->cache_dir = *options.cache_dir;
    ensure_private_dir(core_->cache_dir, true);
  } else {
    // Per user, so that nobody else can plant entries; per root, so that two
    // gateways never serve each other's objects under the same key.
    const std::string top = temp_dir() + "/qv5_coldtier_cache-" + std::to_string(::geteuid());
    ensure_private_dir(top, false);
    core_->cache_dir = top + "/" + sha1_hex(core_->root).substr(0, 16);
    ensure_private_dir(core_->cache_dir, false);
  }
  // A budget below zero keeps nothing, as zero does; one too large for a
  // byte count limits nothing.
  const int64_t mb = std::max<int64_t>(options.max_cache_mb, 0);
  core_->max_cache = mb > (INT64_MAX >> 20) ? UINT64_MAX : static_cast<uint64_t>(mb) << 20;
  core_->max_mem = core_->max_cache;
  core_->max_builds = options.max_builds > 0 ? static_cast<size_t>(options.max_builds) : cpu_count();
  // Decoded tables and half-written entries: their own directory beside the
  // entries (eviction never looks there), emptied of dead runs' files here.
  core_->scratch = std::make_unique<ScratchArea>(core_->cache_dir + "/" + SCRATCH_DIR);
}

ColdTierGateway::~ColdTierGateway() { stop(); }

const std::string& ColdTierGateway::root() const { return core_->root; }
const std::string& ColdTierGateway::cache_dir() const { return core_->cache_dir; }
uint64_t ColdTierGateway::max_cache() const { return core_->max_cache; }

uint64_t ColdTierGateway::hits() const {
  std::lock_guard<std::mutex> hold(core_->lock);
  return core_->hits;
}

uint64_t ColdTierGateway::misses() const {
  std::lock_guard<std::mutex> hold(core_->lock);
  return core_->misses;
}

uint64_t ColdTierGateway::builds() const {
  std::lock_guard<std::mutex> hold(core_->lock);
  return core_->builds;
}

uint64_t ColdTierGateway::peak_build_memory() const {
  std::lock_guard<std::mutex> hold(core_->lock);
  return core_->peak_build_held;
}

const std::string& ColdTierGateway::scratch_dir() const { return core_->scratch->path(); }

std::vector<std::string> ColdTierGateway::mem_keys() const {
  std::lock_guard<std::mutex> hold(core_->lock);
  std::vector<std::string> keys;
  for (const auto& entry : core_->mem) keys.push_back(entry.key);
  return keys;
}

std::shared_ptr<const std::string> ColdTierGateway::materialize(const std::string& key) {
  return core_->object(key).first;
}

std::pair<std::shared_ptr<const std::string>, std::vector<s3::FileIdentity>> ColdTierGateway::object(
    const std::string& key) {
  return core_->object(key);
}

std::optional<std::string> ColdTierGateway::names_note(const std::string& key,
                                                       const std::vector<s3::FileIdentity>& files) {
  return core_->names_note(key, files);
}

std::vector<s3::FileIdentity> ColdTierGateway::source_files(const std::string& key) const {
  return core_->source_files(key);
}

std::optional<struct timespec> source_mtime(const std::vector<s3::FileIdentity>& files) {
  for (size_t i : {size_t(0), size_t(2)})
    if (i < files.size() && files[i].present) return files[i].mtime;
  return std::nullopt;
}

std::optional<int64_t> source_time(const std::vector<s3::FileIdentity>& files) {
  const auto modified = source_mtime(files);
  if (!modified) return std::nullopt;
  return static_cast<int64_t>(modified->tv_sec);
}

void ColdTierGateway::guarded(const std::string& key, const std::function<void()>& read) {
  core_->guarded(key, read);
}

std::string ColdTierGateway::cache_path(const std::string& key) const { return core_->cache_path(key); }

std::string ColdTierGateway::cache_entry(const std::string& key, const std::string& bytes) const {
  return bytes + entry_digest(core_->sources(key).id, bytes);
}

void ColdTierGateway::evict_if_needed() { core_->evict_if_needed(); }

std::string ColdTierGateway::start() {
  check_bind_allowed(host_, token_);
  stop();
  http::ServerOptions so;
  // The layer binds numeric addresses; "localhost" is the loopback one.
  so.host = host_ == "localhost" ? "127.0.0.1" : host_;
  so.port = port_;
  so.protocol = "HTTP/1.0";
  so.methods = {"GET", "HEAD"};
  so.server_name = "qv5-coldtier";
  so.log_requests = false;
  so.max_body_bytes = 0;  // GET and HEAD carry no body
  // Its clients are S3's: what they may send once is taken once, as the S3
  // services take it.
  so.single_headers = s3::s3_surface_single_headers();
  // Every refusal the server layer makes itself (a head it cannot read or
  // too large, a field given twice, a length, a coding, a method, every
  // worker busy) is the gateway's error page, as its own errors are.
  so.refusal_form = [](const http::Request&, http::Refusal, int status, const std::string& why) {
    return std::optional<http::Response>(detail::page(status, why));
  };
  http::Guard guard = [expected = token_.empty() ? std::string() : "Bearer " + token_](
                          const http::Request& req) -> std::optional<http::Response> {
    if (!expected.empty()) {
      const auto got = req.header("Authorization");
      if (!got || !http::constant_time_equals(*got, expected)) {
        http::Response r = detail::page(401);
        r.headers = {{"WWW-Authenticate", "Bearer"}};
        return r;
      }
    }
    // A sub-resource (a version, a part, a response-* override) is refused
    // as the S3 services refuse it, by the same rule, never served as the
    // plain object.
    if (auto operation = s3::unimplemented_operation(req, {}, false, s3::ObjectPath::whole))
      return detail::page(501, *operation + " is not implemented");
    // The S3 asks its clients may send along (an owner, a customer key)
    // cannot be honoured here either, and are refused as S3 refuses them.
    if (auto refused = s3::unhonoured_read_headers(req.method, s3::header_map(req.headers)))
      return detail::page(refused->status, refused->message);
    return std::nullopt;
  };
  auto server = std::make_unique<http::Server>(
      so, [core = core_](const http::Request& req) { return detail::serve(*core, req); }, guard);
  port_ = server->port();
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->run(); });
  return "http://" + host_ + ":" + std::to_string(port_);
}

void ColdTierGateway::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace qv5::cold_tier
