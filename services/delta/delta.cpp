// The active data files of a Delta table (replay of its JSON commits),
// tiering them with the ledger, and rehydration.
#include "services/delta/delta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include <arrow/array.h>
#include <arrow/scalar.h>
#include <arrow/table.h>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/lines.hpp"
#include "core/numfmt.hpp"
#include "core/originals.hpp"
#include "core/program.hpp"
#include "core/record_chain.hpp"
#include "core/schema_sidecar.hpp"
#include "core/sha256.hpp"
#include "core/tree_lock.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "interop/common/arrow_status.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

namespace qv5::delta {

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The version of a log entry named "<digits>.json" or "<digits>.checkpoint..."
// (nullopt for any other name).
std::optional<int64_t> log_version(const std::string& name) {
  size_t n = 0;
  while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
  if (n == 0 || n >= name.size() || name[n] != '.') return std::nullopt;
  if (!ends_with(name, ".json") && name.compare(n, 12, ".checkpoint.") != 0) return std::nullopt;
  const size_t first = std::min(name.find_first_not_of('0'), n);
  if (n - first > 18) return std::nullopt;  // beyond any version a table reaches
  return first == n ? 0 : std::stoll(name.substr(first, n - first));
}

LogFn or_stdout(const LogFn& log) {
  if (log) return log;
  return [](const std::string& line) { out_line(line); };
}

// The active set: paths in the order of their first add since they were last
// removed, each with the size its latest add gives.
class ActiveSet {
 public:
  void add(const std::string& path, std::optional<int64_t> size, const Json& action) {
    auto [it, inserted] = index_.try_emplace(path, order_.size());
    if (inserted) {
      order_.push_back(Slot{path, size, true, action});
    } else {
      order_[it->second].size = size;
      order_[it->second].action = action;
    }
  }
  void remove(const std::string& path) {
    const auto it = index_.find(path);
    if (it == index_.end()) return;
    order_[it->second].live = false;
    index_.erase(it);
  }
  template <typename F>
  void each(F f) const {
    for (const Slot& s : order_)
      if (s.live) f(s.path, s.size, s.action);
  }

 private:
  struct Slot {
    std::string path;
    std::optional<int64_t> size;
    bool live;
    Json action;  // the latest add action, as the log holds it
  };
  std::vector<Slot> order_;  // removed members stay as dead slots
  std::unordered_map<std::string, size_t> index_;
};

// The `path` of an add or remove action, which must be an object holding
// one as text.
std::string action_path(const Json& action, const char* kind, const std::string& file) {
  if (!action.is_object()) throw TypeError(std::string("'") + kind + "' action in " + file + " is not an object");
  const Json* path = json_member(action, "path");
  if (path == nullptr) throw KeyError("path");
  if (!path->is_string()) throw TypeError(std::string("'") + kind + "' path in " + file + " is not text");
  return path->get<std::string>();
}

void replay_line(std::string_view line, const std::string& file, ActiveSet& active) {
  if (!utf8_valid(line)) utf8_decode_strict(line);  // throws the decode error
  const std::string_view text = strip_utf8(line);
  if (text.empty()) return;
  const Json action = json_loads(text);
  if (!action.is_object()) throw TypeError("a line of " + file + " is not a JSON object");
  if (const Json* add = json_member(action, "add")) {
    std::optional<int64_t> size;
    if (add->is_object()) {
      const Json* s = json_member(*add, "size");
      if (s != nullptr && s->is_number_integer()) size = s->get<int64_t>();
    }
    active.add(action_path(*add, "add", file), size, *add);
  } else if (const Json* remove = json_member(action, "remove")) {
    active.remove(action_path(*remove, "remove", file));
  }
}

// Reads one commit file line by line; "\n", "\r\n" and "\r" all end a line.
void replay_file(const std::string& file, ActiveSet& active) {
  // Opened at its own name: a link put there since the log was listed is
  // not read (and what it leads to never quoted in an error).
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_os_error(file);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw RequestRefused(stands_at(file, st) + ", which is not read as a log entry");
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    ::close(fd);
    throw_os_error(file);
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  char* buf = nullptr;
  size_t cap = 0;
  struct Freer {
    char** p;
    ~Freer() { std::free(*p); }
  } freer{&buf};
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    std::string_view rest(buf, static_cast<size_t>(n));
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    while (true) {
      const size_t cr = rest.find('\r');
      replay_line(rest.substr(0, cr), file, active);
      if (cr == std::string_view::npos) break;
      rest.remove_prefix(cr + 1);
    }
  }
  if (std::ferror(f)) throw_os_error(file);
}

// An Arrow value of a checkpoint row as the JSON the log's own actions hold:
// structs as objects without their null members (and without the
// checkpoint-only "*_parsed" columns), maps as objects (null values kept:
// a partition value may be null), lists as arrays.
Json scalar_json(const arrow::Scalar& s) {
  if (!s.is_valid) return nullptr;
  switch (s.type->id()) {
    case arrow::Type::STRUCT: {
      const auto& st = static_cast<const arrow::StructScalar&>(s);
      Json o = Json::object();
      for (int i = 0; i < st.type->num_fields(); ++i) {
        const std::string& name = st.type->field(i)->name();
        if (!st.value[size_t(i)]->is_valid || ends_with(name, "_parsed")) continue;
        o[name] = scalar_json(*st.value[size_t(i)]);
      }
      return o;
    }
    case arrow::Type::MAP: {
      const auto& entries = static_cast<const arrow::StructArray&>(*static_cast<const arrow::MapScalar&>(s).value);
      Json o = Json::object();
      for (int64_t i = 0; i < entries.length(); ++i) {
        const Json key = scalar_json(*arrow_status::take(entries.field(0)->GetScalar(i)));
        o[key.is_string() ? key.get<std::string>() : json_dumps(key)] =
            scalar_json(*arrow_status::take(entries.field(1)->GetScalar(i)));
      }
      return o;
    }
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST: {
      const arrow::Array& items = *static_cast<const arrow::BaseListScalar&>(s).value;
      Json a = Json::array();
      for (int64_t i = 0; i < items.length(); ++i) a.push_back(scalar_json(*arrow_status::take(items.GetScalar(i))));
      return a;
    }
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      return std::string(static_cast<const arrow::BaseBinaryScalar&>(s).view());
    case arrow::Type::BOOL:
      return static_cast<const arrow::BooleanScalar&>(s).value;
    case arrow::Type::INT8: return static_cast<const arrow::Int8Scalar&>(s).value;
    case arrow::Type::INT16: return static_cast<const arrow::Int16Scalar&>(s).value;
    case arrow::Type::INT32: return static_cast<const arrow::Int32Scalar&>(s).value;
    case arrow::Type::INT64: return static_cast<const arrow::Int64Scalar&>(s).value;
    case arrow::Type::FLOAT: return static_cast<const arrow::FloatScalar&>(s).value;
    case arrow::Type::DOUBLE: return static_cast<const arrow::DoubleScalar&>(s).value;
    default:
      return s.ToString();
  }
}

// The checkpoint files of one table version: "<v>.checkpoint.parquet", or
// the parts "<v>.checkpoint.<i>.<n>.parquet" (i from 1 to n).
struct Checkpoint {
  std::vector<std::string> files;  // by part
  int64_t parts = 0;
  bool readable = true;  // false for the kinds this replay does not read
  bool complete() const {
    if (!readable || parts == 0 || static_cast<int64_t>(files.size()) != parts) return false;
    return std::none_of(files.begin(), files.end(), [](const std::string& f) { return f.empty(); });
  }
};

// Adds a "<v>.checkpoint...." log entry to `found`.
void note_checkpoint(const std::string& log_dir, const std::string& name, int64_t version,
                     std::map<int64_t, Checkpoint>& found) {
  const std::string rest = name.substr(name.find(".checkpoint.") + 12);
  Checkpoint& cp = found[version];
  if (rest == "parquet") {
    cp.files = {log_dir + "/" + name};
    cp.parts = 1;
    return;
  }
  // "<i>.<n>.parquet", both in digits; anything else (a checkpoint named by
  // a UUID, with sidecar files) is of a kind this replay does not read.
  const size_t dot = rest.find('.');
  const size_t dot2 = dot == std::string::npos ? dot : rest.find('.', dot + 1);
  const auto digits = [](const std::string& t) {
    return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string::npos;
  };
  if (dot2 == std::string::npos || rest.substr(dot2) != ".parquet" || !digits(rest.substr(0, dot)) ||
      !digits(rest.substr(dot + 1, dot2 - dot - 1))) {
    cp.readable = false;
    return;
  }
  const int64_t part = std::stoll(rest.substr(0, dot)), parts = std::stoll(rest.substr(dot + 1, dot2 - dot - 1));
  if (part < 1 || part > parts || (cp.parts != 0 && cp.parts != parts)) {
    cp.readable = false;
    return;
  }
  cp.parts = parts;
  cp.files.resize(static_cast<size_t>(parts));
  cp.files[static_cast<size_t>(part - 1)] = log_dir + "/" + name;
}

// The add and remove actions of a checkpoint file, in its row order.
void replay_checkpoint(const std::string& file, ActiveSet& active) {
  std::shared_ptr<arrow::Table> table;
  try {
    table = lakehouse::detail::read_table(file);
  } catch (const Error& e) {
    throw ValueError("checkpoint " + file + " cannot be read: " + e.what());
  }
  const std::shared_ptr<arrow::ChunkedArray> adds = table->GetColumnByName("add");
  const std::shared_ptr<arrow::ChunkedArray> removes = table->GetColumnByName("remove");
  for (int64_t row = 0; row < table->num_rows(); ++row) {
    if (adds) {
      const std::shared_ptr<arrow::Scalar> a = arrow_status::take(adds->GetScalar(row));
      if (a->is_valid) {
        const Json add = scalar_json(*a);
        std::optional<int64_t> size;
        if (const Json* sz = json_member(add, "size"); sz != nullptr && sz->is_number_integer())
          size = sz->get<int64_t>();
        active.add(action_path(add, "add", file), size, add);
        continue;
      }
    }
    if (removes) {
      const std::shared_ptr<arrow::Scalar> r = arrow_status::take(removes->GetScalar(row));
      if (r->is_valid) active.remove(action_path(scalar_json(*r), "remove", file));
    }
  }
}

}  // namespace

namespace detail {

bool is_regular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool under_root(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

double tier_ratio(uint64_t parquet_bytes, uint64_t qv5_bytes) {
  const double quotient = static_cast<double>(parquet_bytes) / static_cast<double>(std::max<uint64_t>(qv5_bytes, 1));
  // printf rounds the exact binary value half to even, as round(x, 3) does.
  return std::strtod(format_fixed(quotient, 3).c_str(), nullptr);
}

std::vector<DataFile> active_from_log(const std::string& table) {
  namespace fs = std::filesystem;
  // A table folder that is not there is said as such, not as a folder
  // without a log.
  check_folder_input(table);
  const std::string log_dir = table + "/_delta_log";
  struct stat st;
  if (::lstat(log_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // The log is read at its own name: a link there is not followed.
    if (S_ISLNK(st.st_mode)) throw RequestRefused(stands_at(log_dir, st) + ", which is not read as the table's log");
    throw OSError(ENOENT, "not a Delta table (no _delta_log): " + table, true);
  }

  std::vector<std::pair<std::string, std::optional<int64_t>>> commits;
  std::map<int64_t, Checkpoint> checkpoints;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    const std::optional<int64_t> version = log_version(name);
    const bool checkpoint = version && name.find(".checkpoint.") != std::string::npos;
    if (!checkpoint && !ends_with(name, ".json")) continue;
    // An entry the replay reads is read at its own name: a link there
    // (wherever it leads), a FIFO or a folder is refused unread, and what
    // it leads to is never quoted.
    const std::string entry = log_dir + "/" + name;
    if (::lstat(entry.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw RequestRefused(stands_at(entry, st) + ", which is not read as a log entry");
    if (checkpoint) note_checkpoint(log_dir, name, *version, checkpoints);
    else commits.emplace_back(entry, version);
  }
  if (ec) throw OSError(ec.value(), log_dir);
  std::sort(commits.begin(), commits.end());  // byte order of UTF-8 is code point order

  // The state at the latest whole checkpoint, then the commits after it:
  // the commits before it may have been cleaned up, as log retention does.
  ActiveSet active;
  std::optional<int64_t> base;
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    if (!it->second.complete()) continue;
    for (const std::string& file : it->second.files) replay_checkpoint(file, active);
    base = it->first;
    break;
  }
  // A checkpoint missing a part is one a writer never finished, and is
  // passed over as Delta readers do; one of another kind is said.
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend() && (!base || it->first > *base); ++it) {
    if (it->second.readable) continue;
    err_line("warning: " + log_dir + " holds a checkpoint at version " + std::to_string(it->first) +
             " of a kind this replay does not read; the active files come from " +
             (base ? "the checkpoint at version " + std::to_string(*base) + " and " : std::string()) +
             "the JSON commits");
    break;
  }
  for (const auto& [file, version] : commits)
    if (!base || !version || *version > *base) replay_file(file, active);

  std::vector<DataFile> files;
  active.each([&](const std::string& path, std::optional<int64_t> size, const Json& action) {
    // Log paths are URIs: "p=x%2520y/..." names the directory "p=x%20y".
    const std::string local = percent_decode(path);
    const std::string joined = !local.empty() && local[0] == '/' ? local : table + "/" + local;
    files.push_back(DataFile{abspath_normal(joined), size, action});
  });
  return files;
}

}  // namespace detail

std::vector<DataFile> active_data_files(const std::string& table) {
  return detail::active_from_log(abspath_normal(table));
}

std::string ledger_path(const std::string& table) { return abspath_normal(table) + "/" + LEDGER_NAME; }

void append_ledger(const std::string& table, const std::vector<Json>& records, const std::string& described,
                   LedgerHold* hold) {
  if (records.empty()) return;
  const std::string ledger = ledger_path(table);
  // Named before the ledger is given its owner or made afresh.
  if (hold) hold->check_at(ledger);
  // The ledger is the table's, not this process's: a run as root in
  // another user's table leaves it to the table's owner (whose next run
  // appends to it), and no wider to read than the files whose digests it
  // records (the container carries its original's bits).
  struct stat st;
  const mode_t widest = !described.empty() && ::lstat(described.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                            ? st.st_mode & 0666
                            : 0666;
  static_cast<void>(give_record_owner(ledger, widest));
  ChainLedger(ledger).append(records, hold);
}

namespace {

std::string dir_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file at `path` as it stands, links not followed; nullopt when there is
// none or it is no regular file.
std::optional<WalkedFile> regular_here(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return WalkedFile::of(st);
}

// What stands at `path` that is neither nothing nor a regular file (a link,
// wherever it leads; a folder; a FIFO, a socket, a device), in stands_at's
// sentence; nullopt when it is a regular file or nothing is there. Such a
// thing at a data file's or a container's name is not the run's to read,
// convert or remove.
std::optional<std::string> not_a_file_here(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_os_error(path);
  }
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return stands_at(path, st) + "; it is left as it is";
}

// The first folder between the table root and the data file `p` (under it)
// that is not a folder of the table's own: a link there, wherever it leads,
// would have the run read, write and remove files outside the table. Each
// component is looked at itself, links not followed; nullopt when every one
// is a folder (or the path stops at a missing one, which the file's own
// look then finds).
std::optional<std::string> link_below_root(const std::string& root, const std::string& p) {
  std::string at = root == "/" ? std::string() : root;
  size_t from = at.size() + 1;
  for (size_t slash; (slash = p.find('/', from)) != std::string::npos; from = slash + 1) {
    at = p.substr(0, slash);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throw_os_error(at);
    }
    if (!S_ISDIR(st.st_mode)) return stands_at(at, st) + " on the way to it; nothing is read or written through it";
  }
  return std::nullopt;
}

// What keeps the run from the data file `p`: a link (or anything but a
// folder) between the root and it, or anything but a regular file at its
// own, its container's or its sidecar's name.
std::optional<std::string> stranger_at(const std::string& root, const std::string& p) {
  std::optional<std::string> stranger = link_below_root(root, p);
  if (!stranger) stranger = not_a_file_here(p);
  if (!stranger) stranger = not_a_file_here(p + QV5_SUFFIX);
  if (!stranger) stranger = not_a_file_here(p + QV5_SUFFIX + SIDECAR_SUFFIX);
  return stranger;
}

// Whether the file at `path` is still `seen`: same device, inode, size and
// modification time, not replaced by a link.
bool still(const std::string& path, const std::optional<WalkedFile>& seen) {
  struct stat st {};
  return seen && ::lstat(path.c_str(), &st) == 0 && seen->same(st);
}

int64_t now_or(const TierOptions& options) {
  return options.clock ? options.clock() : static_cast<int64_t>(std::time(nullptr));
}

// Runs `read`, which reads an original as Parquet; one that cannot be read
// as such says so, in the Parquet reader's words.
void as_parquet(const std::function<void()>& read) {
  guard_not_decodable(read, [](const Error& e) {
    // A name taken is no fault of the Parquet file.
    if (dynamic_cast<const NameTaken*>(&e) != nullptr) throw;
    throw InvalidFile(std::string("not a readable Parquet file: ") + e.what());
  });
}

// The table the container `c` gives, decoded within `ceiling`; one that does
// not decode is named by the readers' sentence. Its sidecar is judged first
// (a sidecar refused is named in its own sentence, not as a container that
// does not decode): `recorded_sealed` says that the ledger records it sealed,
// `recorded_seals` holds the seals it records it was written with,
// and `names` takes whether its names are covered.
std::shared_ptr<arrow::Table> container_table(const std::string& c, uint64_t ceiling, bool recorded_sealed = false,
                                              SidecarNames* names = nullptr,
                                              const std::set<std::string>& recorded_seals = {}) {
  // A container without its trailer has lost it: it is the container that
  // is named (below), not the sidecar sealed to it. Tiering writes every
  // container with its sidecar, whatever the build, and the rows carry no
  // names of their own: one without it cannot be read back as its table.
  if (declared_digest_hex(c) && !lakehouse::load_schema(c, recorded_sealed, names, recorded_seals))
    throw InvalidFile(missing_schema_sentence(c));
  std::shared_ptr<arrow::Table> values;
  guard_not_decodable([&] { values = lakehouse::from_qv5_table(c, std::nullopt, ceiling, recorded_sealed); },
                      [](const Error&) { throw InvalidFile(std::string("its container is ") + NOT_A_VALID_CONTAINER); });
  return values;
}

// What the table's ledger (cold_tier::delta_tiered_places) records of the
// sidecar of the container `c`, under the table root `root`: found by the
// container's place under the root, which moves with the table.
const cold_tier::RecordedSidecar& recorded_of(const std::map<std::string, cold_tier::RecordedSidecar>& tiered,
                                          const std::string& c, const std::string& root) {
  static const cold_tier::RecordedSidecar none;
  const auto it = tiered.find(c.substr(root == "/" ? 1 : root.size() + 1));
  return it == tiered.end() ? none : it->second;
}

// Whether a line of the table's ledger (delta_tiered_places) names the
// container `c` as tiered, found by its place under the table root `root`.
bool named_by_ledger(const std::map<std::string, cold_tier::RecordedSidecar>& tiered, const std::string& c,
                     const std::string& root) {
  return tiered.count(c.substr(root == "/" ? 1 : root.size() + 1)) > 0;
}

// Stops the run (status 2) when containers of the table's data files stand
// and the ledger that would name them is not there: nothing then says which
// of them this tool wrote, and a run acts only on its own. An unreadable
// ledger stops it as it is read.
void refuse_without_ledger(const std::string& root, const std::vector<DataFile>& files) {
  const std::string ledger = ledger_path(root);
  struct stat st;
  if (::lstat(ledger.c_str(), &st) == 0 || errno != ENOENT) return;
  std::vector<std::string> standing;
  for (const DataFile& file : files)
    if (detail::under_root(file.path, root) && !link_below_root(root, file.path) &&
        detail::is_regular(file.path + QV5_SUFFIX))
      standing.push_back(file.path.substr(root.size() + 1) + QV5_SUFFIX);
  if (standing.empty()) return;
  std::string shown;
  for (size_t i = 0; i < standing.size() && i < 3; ++i) shown += (i ? ", " : "") + standing[i];
  if (standing.size() > 3) shown += ", ...";
  throw RequestRefused(ledger + " is missing, while containers of " + std::to_string(standing.size()) +
                       " of the table's data files stand (" + shown +
                       "): nothing says which of them delta_qv5 wrote; nothing done (put the ledger back)");
}

}  // namespace

std::vector<Json> tier_table(const std::string& table, const TierOptions& options) {
  const LogFn log = or_stdout(options.log);
  const std::string root = abspath_normal(table);
  // One run per table: the lock of the ledger keeps its chain, but the data
  // files are the run's only while no other run (of this tool or another,
  // such as the gateway's tier or a watcher) works there. A dry run changes
  // nothing and takes none.
  std::optional<TreeLock> lock;
  if (!options.dry_run) {
    check_folder_input(root);
    lock.emplace(root);
  }
  const std::vector<DataFile> files = active_data_files(root);
  const ChainLedger ledger(ledger_path(root));
  LedgerHold ledger_hold;
  int64_t stranded = 0;  // originals a removal cut short left away from their names
  refuse_without_ledger(root, files);
  // The containers the ledger names: a container it does not name is no
  // work of this tool, whatever stands beside it. A dry run reads none of
  // its lines, yet opens it as every road does, writing nothing: what
  // stands at its name and is no ledger is said as the run would say it.
  std::map<std::string, cold_tier::RecordedSidecar> named;
  if (!options.dry_run) {
    named = cold_tier::delta_tiered_places(ledger_path(root));
  } else if (struct stat st; ::lstat(ledger_path(root).c_str(), &st) == 0) {
    const UniqueFd opened(open_ledger(ledger_path(root)));
  }
  if (!options.dry_run) {
    // A ledger that cannot be continued fails the run before anything is
    // converted or deleted.
    // The ledger read is the one every line of this run goes onto: one
    // replaced, removed or changed meanwhile is named, never written.
    ledger.previous_chain(&ledger_hold);
    // What killed runs left in the table's folders goes first, whether or
    // not this run converts anything there: their staging, and originals a
    // removal cut short took from their names, which are put back (and
    // named) before the files are looked at, so that the loop below
    // finishes their removal.
    std::set<std::string> folders;
    // A folder reached through a link is not the table's: nothing is
    // cleared or put back there.
    for (const DataFile& file : files)
      if (detail::under_root(file.path, root) && !link_below_root(root, file.path))
        folders.insert(dir_name(file.path));
    for (const std::string& folder : folders) {
      cold_tier::remove_stale_staged(folder);
      for (const SettledRemoval& s : settle_removals(folder)) {
        using O = SettledRemoval::Outcome;
        if (s.outcome == O::not_taken || s.outcome == O::removed) continue;  // the ledger already says so
        log((s.outcome == O::stuck || s.outcome == O::unsure ? "  !! " : "  ") + s.sentence);
        if (s.outcome == O::stuck) ++stranded;
      }
    }
  }

  std::vector<Json> records;
  int64_t tiered = 0;
  int64_t removed_before = 0;    // originals of earlier runs removed now
  int64_t reclaimed = 0;         // bytes this run freed
  int64_t kept = 0;              // originals left beside their containers
  int64_t kept_bytes = 0;        // their sizes: what removing them would free
  int64_t failures = stranded;   // files not done, for a reason of their own
  // Appends `record`, which says the original at its path goes, then
  // removes that original if it is still the file `seen` that was verified;
  // no signal ends the run between the two, so the line is on disk before
  // the original goes. check_removable has asked first; an original kept
  // all the same (a writer holds it open, it was replaced, the system
  // refused) is named, and a line saying the original was kept follows, so
  // the ledger's last word on the file is what happened. Returns the
  // reason it was kept; `freed` takes what the removal gave back (nothing
  // for a file another hard link still holds).
  // `placed`: what this run placed for the file, its own from the moment
  // the line naming it is on disk.
  const auto record_then_remove = [&](const Json& record, const WalkedFile& seen, int64_t& freed,
                                      cold_tier::PlacedFiles* placed = nullptr) -> std::optional<std::string> {
    const std::string& p = record["path"].get_ref<const std::string&>();
    const SignalHold hold;
    const std::string& c = record["qv5_path"].get_ref<const std::string&>();
    append_ledger(root, {record}, c, &ledger_hold);
    if (placed) placed->recorded();
    std::vector<std::string> copies{c};
    if (path_exists(c + SIDECAR_SUFFIX)) copies.push_back(c + SIDECAR_SUFFIX);
    const OriginalRemoval removal = remove_original(p, seen, copies);
    freed = static_cast<int64_t>(removal.freed);
    if (removal.removed()) return std::nullopt;
    log("  !! original kept: " + base_name(p) + " (" + removal.reason + ")");
    append_ledger(root,
                  {Json{{"path", p}, {"qv5_path", record["qv5_path"]}, {"action", "original_kept"},
                        {"reason", removal.reason}, {"ts", now_or(options)}}},
                  c, &ledger_hold);
    return removal.reason;
  };
  for (const DataFile& file : files) {
    const std::string& p = file.path;
    const std::string c = p + QV5_SUFFIX;
    if (!detail::under_root(p, root)) {
      log("  !! outside the table, left alone: " + p);
      continue;
    }
    // A link at a data file's or its container's name (wherever it leads)
    // or on the way to it, a folder or a FIFO there is not the run's: nothing is read through
    // it, nor converted, nor removed; it is named, and the file counts
    // among those the run did not do.
    const std::optional<std::string> stranger = stranger_at(root, p);
    if (stranger) {
      log("  !! not tiered: " + base_name(p) + " (" + *stranger + ")");
      records.push_back(Json{{"path", p}, {"action", "failed"}, {"reason", *stranger}});
      ++failures;
      continue;
    }
    if (!detail::is_regular(p)) {
      if (detail::is_regular(c)) {
        log("  skip (already tiered): " + base_name(p));
      } else {
        // Lost to the table: a file not done, said on every run.
        log("  !! active file missing entirely: " + p);
        if (!options.dry_run) {
          records.push_back(
              Json{{"path", p}, {"action", "failed"}, {"reason", "neither it nor its container is there"}});
          ++failures;
        }
      }
      continue;
    }
    const std::optional<WalkedFile> seen = regular_here(p);
    if (!seen) {
      // Replaced since the look above: not the file the run looked at.
      log("  !! changed while it was looked at, not tiered: " + base_name(p));
      records.push_back(Json{{"path", p}, {"action", "verify_failed"}});
      ++failures;
      continue;
    }
    if (!options.dry_run && detail::is_regular(c) && !named_by_ledger(named, c, root)) {
      // A container no ledger line names is not this tool's: neither kept
      // as the file's nor taken as the ground for its original's removal.
      const std::string reason =
          c + ": stands at its container's name, and no line of the ledger names it; it is left as it is";
      log("  !! not tiered: " + base_name(p) + " (" + reason + ")");
      records.push_back(Json{{"path", p}, {"action", "failed"}, {"reason", reason}});
      ++failures;
      continue;
    }
    if (detail::is_regular(c)) {
      // Tiered by an earlier run that kept the original.
      if (!options.delete_original) {
        log("  skip (already tiered, original kept): " + base_name(p));
        ++kept;
        kept_bytes += static_cast<int64_t>(seen->size);
        continue;
      }
      if (options.dry_run) {
        log("  would remove original: " + base_name(p));
        records.push_back(Json{{"path", p}, {"action", "would_remove_original"}});
        continue;
      }
      // The original goes only when its container reads back as the file
      // that stands there now, and only if that file did not change since.
      // The two were the same table when the container was made: one that
      // no longer reads as Parquet, a container that no longer decodes, or
      // two that now differ mean that one of them changed since. The
      // original stays, it is named as a file that failed, and the run goes
      // on with the others.
      std::string sha;
      std::optional<uint64_t> qv5_bytes;
      const std::optional<std::string> failed = file_step(log, "VERIFY FAILED, original kept", base_name(p), [&] {
        // Read by its name, bound to the file opened without following a
        // link: the read counts only while the name still leads to it.
        const cold_tier::OpenOriginal original = cold_tier::open_original(p);
        const cold_tier::OpenOriginal container = cold_tier::open_original(c);
        bool same = false;
        as_parquet([&] { same = cold_tier::container_reads_back(p, c); });
        if (!same) {
          // Which of the two is bad, where that shows (a decode only where
          // the two differ).
          container_table(c, DEFAULT_DECODE_LIMIT);
          throw InvalidFile("it and its container no longer hold the same table");
        }
        sha = sha256_fd(original.fd.get(), p);
        check_as_read(original.fd.get(), p, WalkedFile::of(original.st));
        check_as_read(container.fd.get(), c, WalkedFile::of(container.st));
        qv5_bytes = file_size(c);
        if (!qv5_bytes) throw_os_error(c);
      });
      if (failed) {
        records.push_back(Json{{"path", p}, {"action", "failed"}, {"reason", *failed}});
        ++failures;
        continue;
      }
      if (!still(p, seen)) {
        log("  !! changed while it was verified, original kept: " + base_name(p));
        records.push_back(Json{{"path", p}, {"action", "verify_failed"}});
        ++failures;
        continue;
      }
      // An original the file system will not let go (immutable, on a
      // read-only mount, a mount point) or that a process holds open for
      // writing stays with its container, and no line is written.
      if (const auto refused = file_step(log, "original kept", base_name(p), [&] { check_removable(p); })) {
        records.push_back(Json{{"path", p}, {"action", "failed"}, {"reason", *refused}});
        ++failures;
        continue;
      }
      Json record;
      record["path"] = p;
      record["qv5_path"] = c;
      record["action"] = "original_deleted";
      record["parquet_bytes"] = static_cast<int64_t>(seen->size);
      record["qv5_bytes"] = static_cast<int64_t>(*qv5_bytes);
      record["sha256_parquet"] = sha;
      record["ts"] = now_or(options);
      int64_t freed = 0;
      if (const auto refused = record_then_remove(record, *seen, freed)) {
        records.push_back(Json{{"path", p}, {"action", "failed"}, {"reason", *refused}});
        ++failures;
        continue;
      }
      log("  removed original " + base_name(p) + " (its container reads back the same): " + group_digits(freed) +
          " bytes freed");
      ++removed_before;
      reclaimed += freed;
      records.push_back(std::move(record));
      continue;
    }
    if (options.dry_run) {
      log("  would tier: " + base_name(p));
      records.push_back(Json{{"path", p}, {"action", "would_tier"}});
      continue;
    }
    const auto parquet_bytes = static_cast<uint64_t>(seen->size);
    bool verified = false;
    cold_tier::PlacedFiles placed;  // the container and sidecar this run put at their names
    // Until the line naming them is on disk they stand for nothing the
    // ledger holds: every way out before it (the ledger refused as not the
    // one read, an error that ends the run) takes them back, each only
    // while it is still the file placed, so that a rerun tiers the file
    // afresh and no container is left that no line names.
    struct TakenBackUnlessRecorded {
      cold_tier::PlacedFiles& placed;
      ~TakenBackUnlessRecorded() {
        try {
          placed.remove();
        } catch (const std::exception&) {
          // Left where it stands: the error that ends the run is the one said.
        }
      }
    } unrecorded{placed};
    std::optional<std::string> unsupported;
    std::optional<uint64_t> qv5_bytes;
    std::string sha;
    const std::optional<std::string> failed = file_step(log, "not tiered", base_name(p), [&] {
      // Opened without following a link: what the conversion reads by the
      // name, and the digest recorded, are this file's only while the name
      // still leads to it, unchanged.
      const cold_tier::OpenOriginal original = cold_tier::open_original(p);
      // An original that cannot go is not converted only to stay beside
      // its container: the file is left as it is, and the line says why.
      if (options.delete_original) {
        try {
          check_removable(p);
        } catch (const OSError& e) {
          if (!is_refusal(e)) throw;
          throw InvalidFile("the original cannot be removed: " + error_sentence(e));
        }
      }
      as_parquet([&] {
        try {
          verified = cold_tier::tier_file(p, c, options.row_group, &placed);
        } catch (const lakehouse::UnsupportedColumn& e) {
          unsupported = e.what();
        }
      });
      if (!verified) return;
      qv5_bytes = file_size(c);
      if (!qv5_bytes) throw_os_error(c);
      sha = sha256_fd(original.fd.get(), p);
      check_as_read(original.fd.get(), p, WalkedFile::of(original.st));
    });
    if (failed) {
      // A container placed before the failure stands for nothing the ledger
      // holds: it goes, and a rerun tiers the file afresh.
      placed.remove();
      records.push_back(Json{{"path", p}, {"action", "failed"}, {"reason", *failed}});
      ++failures;
      continue;
    }
    // A file not tiered for a reason of its own leaves the others to go
    // on, and counts among the files the run did not do.
    if (unsupported) {
      // A type no container can carry: the file stays as it is.
      log("not tiered: " + base_name(p) + ": " + *unsupported);
      records.push_back(Json{{"path", p}, {"action", "not_tiered"}, {"reason", *unsupported}});
      ++failures;
      continue;
    }
    if (!verified) {
      log("  !! VERIFY FAILED, not tiering: " + base_name(p));
      records.push_back(Json{{"path", p}, {"action", "verify_failed"}});
      ++failures;
      continue;
    }
    if (!still(p, seen)) {
      // Converted from a file that changed meanwhile: the container may hold
      // neither version, so it goes and the original stays.
      placed.remove();
      log("  !! changed while it was tiered, not tiering: " + base_name(p));
      records.push_back(Json{{"path", p}, {"action", "verify_failed"}});
      ++failures;
      continue;
    }
    const double ratio = detail::tier_ratio(parquet_bytes, *qv5_bytes);
    Json record;
    record["path"] = p;
    record["qv5_path"] = c;
    record["action"] = "tiered";
    record["parquet_bytes"] = static_cast<int64_t>(parquet_bytes);
    record["qv5_bytes"] = static_cast<int64_t>(*qv5_bytes);
    record["ratio"] = ratio;
    record["sha256_parquet"] = sha;
    // Tiering seals the sidecar: a rehydrate that finds it without a seal
    // refuses it rather than read it as one written before sealing.
    record[RECORD_SIDECAR_SEALED] = true;
    // And the seal itself: two containers of equal bytes (the same values
    // under other names) take each other's sealed sidecars, and only this
    // line tells which one this container's is.
    if (const std::optional<Json> schema = qv5::load_schema(c); schema && schema->is_object() &&
                                                                 schema->contains(SIDECAR_SEAL))
      record[RECORD_SIDECAR_SEAL] = (*schema)[SIDECAR_SEAL];
    record["ts"] = now_or(options);
    std::optional<std::string> kept_back;
    int64_t freed = 0;
    if (options.delete_original) {
      record["original_deleted"] = true;
      kept_back = record_then_remove(record, *seen, freed, &placed);
    } else {
      append_ledger(root, {record}, c, &ledger_hold);
      placed.recorded();
    }
    if (kept_back) {
      // Tiered, with its original still there: the container and its line
      // stay, and a later run removes the original.
      records.push_back(Json{{"path", p}, {"action", "failed"}, {"reason", *kept_back}});
      ++failures;
      continue;
    }
    log("  tiered " + base_name(p) + ": " + group_digits(static_cast<int64_t>(parquet_bytes)) + " -> " +
        group_digits(static_cast<int64_t>(*qv5_bytes)) + " (" + float_repr(ratio) + "x)" +
        (options.delete_original ? "  [original removed]" : ""));
    ++tiered;
    if (options.delete_original) {
      reclaimed += freed - static_cast<int64_t>(*qv5_bytes);
    } else {
      ++kept;
      kept_bytes += static_cast<int64_t>(parquet_bytes);
    }
    records.push_back(std::move(record));
  }
  // Only what this run freed counts as reclaimed: an original kept frees
  // nothing until a later run removes it.
  std::string summary = "== tiered " + std::to_string(tiered) + " data file(s)";
  if (removed_before > 0) summary += "; removed " + std::to_string(removed_before) + " original(s) tiered before";
  if (failures > 0) summary += "; " + std::to_string(failures) + " data file(s) failed";
  summary += "; reclaimed " + group_digits(reclaimed) + " bytes";
  if (kept > 0 && !options.dry_run)
    summary += "; " + std::to_string(kept) + " original(s) kept beside their containers (" +
               group_digits(kept_bytes) + " bytes): tier --delete-original removes them";
  log(summary + " ==");
  return records;
}

namespace {

int64_t latest_version(const std::string& log_dir) {
  namespace fs = std::filesystem;
  int64_t latest = -1;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec))
    if (const auto v = log_version(it->path().filename().string())) latest = std::max(latest, *v);
  if (ec) throw OSError(ec.value(), log_dir);
  return latest;
}

// The owner, group and mode the log's commits have: those of its latest
// commit before `version`, else of the log folder.
FileOwner log_owner(const std::string& log_dir, int64_t version) {
  struct stat st;
  for (int64_t v = version - 1; v >= 0 && v >= version - 1000; --v) {
    char name[32];
    std::snprintf(name, sizeof name, "%020lld.json", static_cast<long long>(v));
    if (::lstat((log_dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return FileOwner::of(st);
  }
  if (::stat(log_dir.c_str(), &st) != 0) throw_os_error(log_dir);
  return FileOwner::of(st);
}

// Writes `text` as version `version` of the log, or returns false when
// another writer has taken that version: the commit is staged in a hidden
// file of the log directory and linked to its name, which never replaces a
// file standing there (the log's own rule for concurrent writers).
bool commit_version(const std::string& log_dir, int64_t version, const std::string& text) {
  char name[32];
  std::snprintf(name, sizeof name, "%020lld.json", static_cast<long long>(version));
  const std::string final_path = log_dir + "/" + name;
  TempFile staged(".tmp", ".qv5-commit-", log_dir);
  staged.write(text);
  // The commit is the table's, not this process's: it takes the owner,
  // group and mode of the log's latest commit (or of the log folder), so
  // the table's owner and its readers read it as they read the others.
  // Where this process may not give them all, give_owner narrows the bits
  // so that nobody reads it who could not read the log.
  static_cast<void>(give_owner(staged.fd(), log_owner(log_dir, version), staged.path()));
  if (::fsync(staged.fd()) != 0) throw_os_error(staged.path());
  staged.close();
  if (::link(staged.path().c_str(), final_path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_os_error(final_path);
  }
  const UniqueFd dir(::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) static_cast<void>(::fsync(dir.get()));
  return true;
}

int64_t now_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int kCommitTries = 10;

// Records the rewritten files in a new table version: each one's add action
// again, with the size of the file now on disk and dataChange false (the
// values, so the statistics, are those of the file tiered). Only adds are
// written: the latest add of a path is the one every reader keeps, while a
// remove of the same path in the same version is read as dropping it by
// some readers. A clash with another writer re-reads the log and tries the
// next version; a file no longer active then is left out.
std::optional<int64_t> commit_rewritten(const std::string& root, const std::vector<std::string>& paths,
                                        const LogFn& log) {
  const std::string log_dir = root + "/_delta_log";
  for (int attempt = 0; attempt < kCommitTries; ++attempt) {
    std::unordered_map<std::string, const DataFile*> active;
    const std::vector<DataFile> files = active_data_files(root);
    for (const DataFile& f : files) active[f.path] = &f;
    const int64_t now = now_millis();
    Json info = Json::object();
    info["timestamp"] = now;
    info["operation"] = "QV5 REHYDRATE";
    info["operationParameters"] = Json::object();
    info["isBlindAppend"] = false;
    info["engineInfo"] = "delta_qv5";
    std::string text = json_dumps(Json{{"commitInfo", info}}) + "\n";
    int64_t count = 0;
    for (const std::string& p : paths) {
      const auto it = active.find(p);
      if (it == active.end() || !it->second->add.is_object()) continue;
      const auto size = file_size(p);
      if (!size) throw_os_error(p);
      if (it->second->size && static_cast<uint64_t>(*it->second->size) == *size) continue;
      Json add = it->second->add;
      add["size"] = static_cast<int64_t>(*size);
      add["modificationTime"] = now;
      add["dataChange"] = false;
      text += json_dumps(Json{{"add", add}}) + "\n";
      ++count;
    }
    if (count == 0) return std::nullopt;
    const int64_t version = latest_version(log_dir) + 1;
    if (commit_version(log_dir, version, text)) {
      log("  committed table version " + std::to_string(version) + ": " + std::to_string(count) +
          " rewritten file(s) with their sizes");
      return version;
    }
  }
  throw RuntimeError("table version not committed: other writers committed first " + std::to_string(kCommitTries) +
                     " times; run rehydrate again");
}

}  // namespace

RehydrateResult rehydrate(const std::string& table, const LogFn& log_to) {
  const LogFn log = or_stdout(log_to);
  const std::string root = abspath_normal(table);
  // Held for the whole run, as tier holds it.
  check_folder_input(root);
  const TreeLock lock(root);
  RehydrateResult result;
  std::vector<std::string> rewritten;
  std::optional<std::map<std::string, cold_tier::RecordedSidecar>> sealed;
  const std::vector<DataFile> files = active_data_files(root);
  refuse_without_ledger(root, files);
  for (const DataFile& file : files) {
    const std::string& p = file.path;
    const std::string c = p + QV5_SUFFIX;
    if (!detail::under_root(p, root)) {
      log("  !! outside the table, left alone: " + p);
      continue;
    }
    // Nothing is read through a link at the file's or its container's
    // name, or on the way to them, nor written where one stands: named,
    // and not done.
    const std::optional<std::string> stranger = stranger_at(root, p);
    if (stranger) {
      log("  !! not rehydrated: " + base_name(p) + " (" + *stranger + ")");
      result.failed.push_back(FailedFile{p, *stranger});
      continue;
    }
    if (!detail::is_regular(c)) {
      // An active file with neither its Parquet file nor its container is
      // lost to the table: said, never passed over as done.
      if (!detail::is_regular(p)) {
        const std::string reason = "neither it nor its container " + base_name(c) + " is there";
        log("  !! not rehydrated: " + base_name(p) + " (" + reason + ")");
        result.failed.push_back(FailedFile{p, reason});
      }
      continue;
    }
    // A decode the user asked for: QV5_DECODE_LIMIT_MB bounds it when set.
    if (!sealed) sealed = cold_tier::delta_tiered_places(ledger_path(root));
    const cold_tier::RecordedSidecar& recorded = recorded_of(*sealed, c, root);
    bool noted = false;
    const auto decoded = [&] {
      // Read by its name, and counted only while the name still leads to
      // the container opened without following a link.
      const cold_tier::OpenOriginal container = cold_tier::open_original(c);
      SidecarNames names = SidecarNames::vouched;
      std::shared_ptr<arrow::Table> values = container_table(c, requested_decode_limit(), recorded.sealed, &names, recorded.seals);
      check_as_read(container.fd.get(), c, WalkedFile::of(container.st));
      if (names == SidecarNames::unchecked && !noted) {
        result.unchecked.push_back(c);
        noted = true;
      }
      return values;
    };
    if (detail::is_regular(p)) {
      // Written back by a run that ended before its commit: the file holds
      // what its container gives (as this version writes it, or as earlier
      // ones did, without the Arrow schema), and the log another size.
      const auto size = file_size(p);
      if (size && (!file.size || static_cast<uint64_t>(*file.size) != *size)) {
        bool ours = false;
        const std::optional<std::string> failed = file_step(log, "not committed", base_name(p), [&] {
          const cold_tier::OpenOriginal original = cold_tier::open_original(p);
          const std::shared_ptr<arrow::Table> values = decoded();
          const Bytes there = read_file(p);
          check_as_read(original.fd.get(), p, WalkedFile::of(original.st));
          ours = there == cold_tier::served_parquet_bytes(*values) || there == cold_tier::parquet_bytes(*values);
        });
        if (failed) {
          result.failed.push_back(FailedFile{p, *failed});
          continue;
        }
        if (ours) {
          rewritten.push_back(p);
          continue;
        }
      }
      // An original kept beside its container must still be the table the
      // container holds: one that is damaged is named, and left as it is
      // (it may be all that is left of a change someone made); the
      // container brings the file back once it is removed.
      const std::optional<std::string> failed = file_step(log, "damaged beside its container", base_name(p), [&] {
        std::optional<std::string> unreadable;
        bool same = false;
        const cold_tier::OpenOriginal original = cold_tier::open_original(p);
        try {
          as_parquet([&] { same = cold_tier::container_reads_back(p, c); });
        } catch (const InvalidFile& e) {
          unreadable = e.what();
        }
        check_as_read(original.fd.get(), p, WalkedFile::of(original.st));
        if (same) return;
        // Only a container that decodes can bring it back.
        decoded();
        throw InvalidFile(unreadable.value_or("it no longer holds the table its container holds") +
                          "; its container holds the file as it was tiered: remove the file and run rehydrate "
                          "again to write it back");
      });
      if (failed) result.failed.push_back(FailedFile{p, *failed});
      continue;
    }
    uint64_t written = 0;
    const std::optional<std::string> failed = file_step(log, "not rehydrated", base_name(p), [&] {
      // The Arrow schema goes with the file, so readers get each column in
      // the type it was tiered with (large_string, string_view, dictionary,
      // and an all-null column as null rather than Parquet's int32 for it).
      const std::string bytes = cold_tier::served_parquet_bytes(*decoded());
      // Staged beside the container and placed only where nothing stands
      // (a link there is refused, never followed out of the table nor
      // replaced), with the container's owner, group and mode: the file is
      // its owner's again, as it was before tiering.
      const size_t slash = p.rfind('/');
      const OpenDirectory dir(slash == 0 ? "/" : p.substr(0, slash));
      OwnOutput own(dir, p.substr(slash + 1), p);
      OutputFile out(own.path());
      out.write(bytes);
      out.commit();
      struct stat st;
      if (::stat(c.c_str(), &st) != 0) throw_os_error(c);
      if (const std::optional<std::string> why = own.take_owner(FileOwner::of(st)))
        throw InvalidFile("it could not be given its container's owner: " + *why);
      own.place_new();
      written = bytes.size();
    });
    if (failed) {
      result.failed.push_back(FailedFile{p, *failed});
      continue;
    }
    ++result.files;
    rewritten.push_back(p);
    log("  rehydrated " + base_name(p));
    if (file.size && static_cast<uint64_t>(*file.size) != written) ++result.size_differs;
  }
  // The log must name the files as they are now, or Delta readers refuse
  // them (they take each file's size from the log).
  if (!rewritten.empty()) result.version = commit_rewritten(root, rewritten, log);
  std::string summary = "== rehydrated " + std::to_string(result.files) + " data file(s)";
  if (!result.failed.empty()) summary += "; " + std::to_string(result.failed.size()) + " data file(s) failed";
  log(summary + " ==");
  return result;
}

}  // namespace qv5::delta
