#include "archive/table/table.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/checked.hpp"
#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/process.hpp"
#include "core/program.hpp"
#include "core/sha256.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "query/catalog.hpp"
#include "readers/qv5reader.hpp"
#include "readers/query_command.hpp"

namespace qv5 {

namespace {

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A segment name as the table writes it; anything else in the manifest (a
// path, "..", an absolute name) would make the table read or delete files
// outside its directory.
bool is_segment_name(const std::string& name) {
  if (name.size() <= 8 || name.compare(0, 4, "seg_") != 0 ||
      name.compare(name.size() - 4, 4, ".qv5") != 0)
    return false;
  for (size_t i = 4; i < name.size() - 4; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

}  // namespace

const std::string& checked_segment_name(const std::string& name) {
  if (!is_segment_name(name))
    throw ValueError("not a segment file name: " + py_repr_str(name));
  return name;
}

namespace {

const Json& member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) throw TypeError("manifest entry is not an object");
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(key);
  return *it;
}

const std::string& text_member(const Json& obj, const std::string& key) {
  const Json& v = member(obj, key);
  if (!v.is_string()) throw TypeError("manifest member " + py_repr_str(key) + " is not a string");
  return v.get_ref<const std::string&>();
}

int64_t int_member(const Json& obj, const std::string& key) {
  const Json& v = member(obj, key);
  if (!v.is_number_integer()) throw TypeError("manifest member " + py_repr_str(key) + " is not an integer");
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
    throw OverflowError("manifest member " + py_repr_str(key) + " out of range");
  return v.get<int64_t>();
}

const Json& array_member(const Json& obj, const std::string& key) {
  const Json& v = member(obj, key);
  if (!v.is_array()) throw TypeError("manifest member " + py_repr_str(key) + " is not a list");
  return v;
}

// `events`, where an absent member counts as empty.
const Json& events_of(const Json& manifest) {
  static const Json empty = Json::array();
  auto it = manifest.find("events");
  if (it == manifest.end()) return empty;
  if (!it->is_array()) throw TypeError("manifest member 'events' is not a list");
  return *it;
}

std::string file_sha256(const std::string& path) { return sha256_hex(read_file(path)); }

// "[3, 4, 5]"
std::string id_list_text(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

// An argument the child must never read as an option. Standard input ("-",
// /dev/stdin) is this process's own, not the child's: the child reaches it
// through /proc.
std::string child_path_arg(const std::string& path) {
  if (path == "-" || path == "/dev/stdin") return "/proc/" + std::to_string(::getpid()) + "/fd/0";
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

void fsync_directory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(dir);
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    throw_os_error(e, dir);
  }
  ::close(fd);
}

// Holds an exclusive advisory lock on the table directory. Every change to
// the table (append, compaction, a manifest save) runs whole under it. The
// descriptor is not inherited, so a child never holds the lock on.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir) {
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(dir);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd_);
      throw_os_error(e, dir);
    }
  }
  ~DirectoryLock() { ::close(fd_); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

// Temporary files of writers that died before their rename: the engine's
// outputs (".qv5-" random ".tmp") and the segment an append was making.
// Called under the table lock, when no live writer of this table can be
// making one; only regular files are touched.
void remove_stale_temps(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".qv5-") || !name.ends_with(".tmp")) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

Value json_to_value(const Json& v) {
  if (v.is_string()) return Value(v.get<std::string>());
  if (v.is_number_integer()) return Value(v.get<int64_t>());
  if (v.is_number_float()) return Value(v.get<double>());
  if (v.is_boolean()) return Value(v.get<bool>());
  if (v.is_array()) {
    ValueList out;
    for (const Json& x : v) out.push_back(json_to_value(x));
    return Value(std::move(out));
  }
  if (v.is_null()) return Value();
  throw TypeError("cannot display a nested record");
}

Json value_to_json(const Value& v) {
  if (v.is<int64_t>()) return v.as<int64_t>();
  if (v.is<std::string>()) return v.as<std::string>();
  if (v.is<double>()) return v.as<double>();
  if (v.is<bool>()) return v.as<bool>();
  if (v.is_none()) return nullptr;
  return py_repr(v);
}

// The records a segment holds, as every query path counts them: a header
// line is none, and a quoted cell's line breaks add none.
int64_t segment_rows(const std::string& path) {
  return QV5Reader(path).schema().find("rows")->as<int64_t>();
}

struct SegmentCount {
  int64_t rows;
  bool header;  // its first line is the header, as the readers judge it
  char eol;     // the byte its lines end with: "\r" in a table of lone CRs
};

SegmentCount segment_count(const std::string& path) {
  const QV5Reader reader(path);
  return {reader.schema().find("rows")->as<int64_t>(),
          reader.kind() == "qcolumnar" && reader.column_names().has_value(),
          reader.kind() == "qcolumnar" ? reader.meta().record_end() : '\n'};
}

// The catalog over the segments the manifest lists. Each of them is part of
// the table: one that no longer reads as a queryable container (its first
// bytes changed, emptied) is a damaged table, never a smaller one, so it is
// refused, where a data set's catalog leaves a stray file out.
QV5Catalog segment_catalog(const std::vector<std::string>& paths) {
  QV5Catalog catalog{std::vector<std::string>{}};
  for (const std::string& path : paths)
    guard_invalid_file(path, "QV-5 file", [&] {
      QV5Catalog one{std::vector<std::string>{path}};
      if (one.entries.empty()) throw ValueError("not a queryable container");
      catalog.entries.push_back(std::move(one.entries.front()));
    });
  return catalog;
}

// What a segment answers a scan with: which column a reference names (the
// column count and names), how a bound compares with a column (its stored
// type and the kind of value its cells read as), its rows, and the lines no
// scan searches. Rows are kept as one digest per column, so that a table is
// compared a segment at a time.
// How a column's values are read (CsvColumnJudge): the type a typed read
// gives them, and whether they hold whole numbers past 64 bits that a bound
// written as a number compares with as numbers.
struct ValuesRead {
  detail::ValueKind kind;
  bool past64;
  bool operator==(const ValuesRead&) const = default;
};

ValuesRead values_read(const detail::CsvColumnJudge& judge) {
  return {judge.kind(), judge.past64() && judge.numbers()};
}

struct SegmentAnswers {
  std::string file;
  std::string kind;
  uint64_t ncols = 0;
  std::optional<std::vector<Bytes>> names;
  std::vector<int> coltypes;
  uint64_t verbatim = 0;
  uint64_t records = 0;
  std::vector<Bytes> digests;                  // per column
  std::vector<ValuesRead> value_kinds;  // per column
};

SegmentAnswers answers_shape(const std::string& file, RangeReader& reader) {
  SegmentAnswers a;
  a.file = file;
  a.kind = reader.kind();
  a.ncols = reader.meta().ncols;
  a.names = reader.column_names();
  a.coltypes = reader.meta().coltypes;
  a.verbatim = detail::verbatim_lines(reader.meta());
  return a;
}

// Each cell with its length before it, so that neighbours cannot trade bytes.
void add_cell(Sha256& digest, BytesView cell) {
  Bytes length;
  put_varint(length, cell.size());
  digest.update(length);
  digest.update(cell);
}

// On a column whose stored type leaves it open, a bound written as a number
// compares as a number or as text by what all the column's non-empty values
// read as, and a typed read gives the column that type: it is part of what a
// segment answers.
void judge_cell(detail::CsvColumnJudge& judge, BytesView cell) {
  const Bytes value = detail::csv_value(cell);
  if (!value.empty()) judge.add(value);
}

// One part of a compaction, read whole.
SegmentAnswers part_answers(const std::string& file, const std::string& path) {
  RangeReader reader(path);
  SegmentAnswers a = answers_shape(file, reader);
  const QueryResult all = reader.scan();
  a.records = all.rows.size();
  std::vector<Sha256> digests(a.ncols);
  std::vector<detail::CsvColumnJudge> judges(a.ncols);
  for (const Row& row : all.rows)
    for (size_t c = 0; c < row.size() && c < a.ncols; ++c) {
      add_cell(digests[c], row[c]);
      judge_cell(judges[c], row[c]);
    }
  for (uint64_t c = 0; c < a.ncols; ++c) {
    a.digests.push_back(digests[c].digest());
    a.value_kinds.push_back(values_read(judges[c]));
  }
  return a;
}

[[noreturn]] void answers_change(const std::string& who, const std::string& what) {
  throw RuntimeError("compaction would change what " + who + " answers (" + what +
                     "); table unchanged");
}

// Refuses unless the merged segment answers every scan as the parts it
// replaces did, each read as the table's scans read it, at the readers'
// defaults. Parts whose data is empty hold no line and are left out. Each
// part is read whole once and the merged segment one column at a time, so
// the rows held are one part's or one column's.
void check_answers_kept(const std::vector<std::pair<std::string, std::string>>& parts,
                        const std::string& merged_path) {
  std::vector<SegmentAnswers> wanted;
  for (const auto& [file, path] : parts) wanted.push_back(part_answers(file, path));
  RangeReader merged(merged_path);
  const SegmentAnswers now = answers_shape("the table", merged);
  uint64_t verbatim = 0;
  for (const SegmentAnswers& w : wanted) {
    if (w.kind != now.kind) answers_change(w.file, "its kind of container");
    if (w.ncols != now.ncols) answers_change(w.file, "its column count");
    if (w.names != now.names) answers_change(w.file, "its column names");
    // Types only decide how rows match: a part without rows has none to lose.
    if (w.records > 0 && w.coltypes != now.coltypes) answers_change(w.file, "its column types");
    verbatim += w.verbatim;
  }
  if (verbatim != now.verbatim) answers_change("the table", "its lines that no scan searches");
  for (uint64_t c = 0; c < now.ncols; ++c) {
    const QueryResult column =
        merged.scan({}, std::vector<ColumnRef>{ColumnRef(static_cast<int64_t>(c))});
    detail::CsvColumnJudge judge;
    for (const Row& row : column.rows) judge_cell(judge, row.at(0));
    const ValuesRead read = values_read(judge);
    size_t at = 0;
    for (const SegmentAnswers& w : wanted) {
      if (w.records > column.rows.size() - at) answers_change(w.file, "its rows");
      Sha256 digest;
      for (size_t i = at; i < at + w.records; ++i) add_cell(digest, column.rows[i].at(0));
      if (digest.digest() != w.digests[c]) answers_change(w.file, "its rows");
      if (w.records > 0 && w.value_kinds[c] != read)
        answers_change(w.file, "the type of column " + std::to_string(c) + "'s values");
      at += w.records;
    }
    if (at != column.rows.size()) answers_change("the table", "its rows");
  }
}

}  // namespace

std::string table_here() { return library_dir_of(reinterpret_cast<const void*>(&table_here)); }

int64_t _count_rows(const std::string& csv_path) {
  int fd = ::open(csv_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(csv_path);
  int64_t lines = 0;
  char last = '\n';
  bool any = false;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw_os_error(e, csv_path);
    }
    if (n == 0) break;
    any = true;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    last = buf[n - 1];
  }
  ::close(fd);
  return lines + (any && last != '\n' ? 1 : 0);
}

bool segment_has_header(const std::string& path) { return segment_count(path).header; }

std::string segment_file_name(int64_t id) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "seg_%06lld.qv5", static_cast<long long>(id));
  return buf;
}

std::vector<ColumnRef> split_select(const std::string& text) {
  std::vector<ColumnRef> out;
  for (const std::string& piece : detail::split_all(text, ',')) {
    size_t a = piece.find_first_not_of(" \t\r\n\f\v");
    size_t b = piece.find_last_not_of(" \t\r\n\f\v");
    out.emplace_back(a == std::string::npos ? std::string() : piece.substr(a, b - a + 1));
  }
  return out;
}

std::string record_repr(const Json& record) {
  Stats s;
  for (auto it = record.begin(); it != record.end(); ++it) s.set(it.key(), json_to_value(*it));
  return stats_repr(s);
}

std::string stats_json(const Stats& stats) {
  Json j = Json::object();
  for (const auto& kv : stats) j[kv.first] = value_to_json(kv.second);
  return json_dumps(j);
}

// ------------------------------------------------------------ the table

AppendableTable::AppendableTable(const std::string& directory, std::optional<int64_t> rg)
    : dir(directory), row_group(rg) {
  std::error_code ec;
  bool made = false;
  if (!std::filesystem::is_directory(directory, ec)) {
    made = std::filesystem::create_directories(directory, ec);
    if (ec) throw_os_error(ec.value(), directory);
  }
  mpath = join_path(dir, MANIFEST);
  manifest = _load();
  // A table made here holds no rows and is a table from the start: its
  // manifest is written now, so that an empty folder is never taken for one.
  if (made && !disk_text_) {
    DirectoryLock lock(dir);
    refresh_locked();
    if (!disk_text_) save_locked();
  }
}

Json AppendableTable::_load() {
  if (!path_exists(mpath)) {
    disk_text_.reset();
    Json m = Json::object();
    m["created"] = utc_now_text();
    m["segments"] = Json::array();
    m["events"] = Json::array();
    return m;
  }
  Bytes text = read_file(mpath);
  Json m = json_loads(text);
  disk_text_ = std::move(text);
  return m;
}

void AppendableTable::_save() {
  DirectoryLock lock(dir);
  save_locked();
}

void AppendableTable::refresh_locked() {
  if (!path_exists(mpath)) return;
  Bytes now = read_file(mpath);
  if (disk_text_ && now == *disk_text_) return;
  // Another writer saved since: its records are taken over. This object
  // holds no unsaved change of its own at this point but the ids it used up.
  manifest = json_loads(now);
  disk_text_ = std::move(now);
}

void AppendableTable::save_locked() {
  const std::string text = json_dumps(manifest, {.indent = 2});
  // Another writer saved since this object read the manifest: writing now
  // would silently drop its records.
  std::optional<std::string> now;
  if (path_exists(mpath)) now = read_file(mpath);
  if (now != disk_text_)
    throw RuntimeError("manifest " + mpath +
                       " was changed by another writer since this table loaded it; nothing saved");
  const std::string tmp = mpath + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error(tmp);
  try {
    write_all(fd, text, tmp);
    if (::fsync(fd) != 0) throw_os_error(tmp);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_os_error(tmp);
  if (::rename(tmp.c_str(), mpath.c_str()) != 0) throw_os_error(mpath);
  disk_text_ = text;
  // The rename must be durable before compaction deletes the files it retired.
  fsync_directory(dir);
}

int64_t AppendableTable::_next_id() {
  int64_t id;
  auto it = manifest.find("next_id");
  if (it != manifest.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw TypeError("manifest member 'next_id' is not an integer");
    id = it->get<int64_t>();
  } else {
    std::optional<int64_t> top;
    for (const Json& rec : array_member(manifest, "segments")) {
      int64_t v = int_member(rec, "id");
      if (!top || v > *top) top = v;
    }
    for (const Json& ev : events_of(manifest)) {
      const std::string& detail = text_member(ev, "detail");
      const std::string name = detail.substr(0, detail.find(':'));
      if (!is_segment_name(name) || name.size() > 4 + 18 + 4) continue;
      int64_t v = std::stoll(name.substr(4, name.size() - 8));
      if (!top || v > *top) top = v;
    }
    id = top ? *top + 1 : 0;
  }
  manifest["next_id"] = id + 1;
  return id;
}

void AppendableTable::_chain(const std::string& op, const std::string& detail) {
  if (!manifest.contains("events")) manifest["events"] = Json::array();
  Json& events = manifest["events"];
  if (!events.is_array()) throw TypeError("manifest member 'events' is not a list");
  const std::string prev = events.empty() ? CHAIN_GENESIS : text_member(events.back(), "chain");
  events.push_back(chained_event(prev, op, detail, utc_now_text()));
}

bool AppendableTable::verify_chain() const {
  std::string expected = CHAIN_GENESIS;
  for (const Json& ev : events_of(manifest)) {
    if (text_member(ev, "prev") != expected) return false;
    const std::string& chain = text_member(ev, "chain");
    if (chain != event_chain_hex(expected, text_member(ev, "op"), text_member(ev, "detail"),
                            text_member(ev, "at")))
      return false;
    expected = chain;
  }
  return true;
}

Json AppendableTable::append_csv(const std::string& csv_path, bool /*header*/) {
  // Held from the choice of the id to the save: two appends never take the
  // same id, and a stale file removed below can only be one a dead writer
  // left, never a segment another append is making or has just recorded.
  DirectoryLock lock(dir);
  refresh_locked();
  if (!disk_text_) {
    // A folder without a manifest becomes a table only while it holds no
    // segment: segments there belong to a table whose manifest is lost, and
    // a new one would take their names. The manifest is written before the
    // first segment, so that a killed first append leaves a table.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec))
      if (is_segment_name(it->path().filename().string()))
        throw InvalidFile("not a table: " + dir + " (the folder holds segment files but no " + MANIFEST + ")");
    if (ec) throw_os_error(ec.value(), dir);
    save_locked();
  }
  // The batch joins the table only when the table is sound as it stands,
  // by the check every read passes: a table every read refuses is not
  // extended. A segment already checked by this object (a live stream's
  // earlier batches) is not read again.
  open_verified();
  remove_stale_temps(dir);
  const int64_t id = _next_id();
  const std::string file = segment_file_name(id);
  const std::string seg = join_path(dir, file);
  for (const Json& rec : array_member(manifest, "segments"))
    if (rec.is_object() && rec.contains("file") && rec["file"] == file)
      throw RuntimeError("segment " + file + " is already recorded; table unchanged");
  // A file of this id can only be left over from an append whose save never
  // happened; it must not pass for this batch's segment.
  if (::unlink(seg.c_str()) != 0 && errno != ENOENT) throw_os_error(seg);

  // The child writes a name of this run's own, moved to the segment's name
  // once it is complete: a child that outlives a killed append can only ever
  // finish a temp file, which the next writer removes.
  TempFile made(".tmp", ".qv5-", dir);
  made.close();
  // The batch is held open from before the child reads it to after it is
  // done: the segment stands for the file as it stood at this open, or the
  // batch is refused as the change it is, whatever the child said. A FIFO
  // or a folder is refused here, unopened.
  const InputFile batch(csv_path);
  std::vector<std::string> argv{join_path(table_here(), "../bin/qv5"), "compress", "qcolumnar",
                                child_path_arg(csv_path), child_path_arg(made.path()),
                                "--keep-queryable"};
  if (row_group && *row_group != 0) {
    argv.push_back("--row-group");
    argv.push_back(std::to_string(*row_group));
  }
  // No time limit; the child's own process group keeps a Ctrl-C meant for
  // the caller (qv5_live ends its input on one) from killing the batch.
  ProcessOptions popts;
  popts.own_process_group = true;
  ProcessResult r = run_process(argv, popts);
  batch.check();
  // The compress gate refuses a queryable segment that a read at the
  // default settings would refuse (a very repetitive batch in one large
  // row group); a table holds queryable segments only, so the batch is
  // refused in the table's words.
  if (r.status == 2 && r.out.find("REFUSING TO WRITE THIS OUTPUT -- its streams inflate past") != std::string::npos)
    throw RequestRefused(
        "the batch is not appended: the streams of its segment would inflate past what the segment's size lets a "
        "read at the default settings allow; append it in smaller row groups");
  if (r.status != 0 || file_size(made.path()).value_or(0) == 0)
    throw RuntimeError("segment compress failed: " + r.out + "\n" + r.err);
  // The temp file was made private; a segment gets the mode of any new file.
  if (::chmod(made.path().c_str(), 0666 & ~process_umask()) != 0) throw_os_error(made.path());

  const Bytes data = read_file(made.path());
  Json rec = Json::object();
  rec["id"] = id;
  rec["file"] = file;
  const std::string sha = sha256_hex(data);
  // Counted as the scans count: a batch's header line is no row.
  rec["rows"] = segment_rows(made.path());
  rec["bytes"] = static_cast<int64_t>(data.size());
  rec["sha256"] = sha;
  rec["added"] = utc_now_text();
  made.commit(seg);
  Json& segments = manifest["segments"];
  segments.push_back(rec);
  _chain("append", file + ":" + sha);
  save_locked();
  // Checked as it was made: the open need not read it again.
  struct stat st;
  if (::stat(seg.c_str(), &st) == 0 && st.st_size == rec["bytes"].get<int64_t>())
    vouched_[file] = {WalkedFile::of(st), sha, rec["rows"].get<int64_t>(), rec["bytes"].get<int64_t>(),
                      rec["rows"].get<int64_t>()};
  return rec;
}

std::vector<std::string> AppendableTable::segment_paths() const {
  std::vector<std::string> out;
  for (const Json& rec : array_member(manifest, "segments"))
    out.push_back(join_path(dir, checked_segment_name(text_member(rec, "file"))));
  return out;
}

Stats AppendableTable::stats() const {
  // The rows are the segments' records as the open read them (a record an
  // older build wrote holds a line count); the bytes the manifest's, which
  // the open checked are the files' sizes.
  const TableVerdict v = check();
  if (!v.sound()) throw InvalidFile(v.faults.front());
  int64_t n = 0, bytes = 0;
  for (const Json& rec : array_member(manifest, "segments")) {
    ++n;
    bytes = checked_add(bytes, int_member(rec, "bytes"), "total of the manifest's 'bytes'");
  }
  Stats s;
  s.set("segments", n);
  s.set("rows", v.rows);
  s.set("bytes", bytes);
  return s;
}

namespace {

// What the history holds after an event: the live segments and the digest
// each segment's event chained. With `in_place` a compaction's segment stands
// where the first one it merged stood, as the manifest lists it; otherwise
// after the rest, the order time travel reads them in.
struct History {
  std::vector<std::string> live;
  std::map<std::string, std::string> digest;
};

// The members the table writes, and those of them it may leave out: a new
// table's manifest has no `next_id` until its first id, a manifest of an
// older build may have no `events`, and only a compaction's record has
// `compacted_from`.
struct Form {
  const char* what;
  std::vector<std::string> members, optional;
};

const Form kManifestForm{"", {"created", "segments", "events", "next_id"}, {"events", "next_id"}};
const Form kRecordForm{"segment record", {"id", "file", "rows", "bytes", "sha256", "added", "compacted_from"},
                       {"compacted_from"}};
const Form kEventForm{"event", {"op", "detail", "prev", "chain", "at"}, {}};

// Says each member of `obj` the table never writes and each one it always
// writes that `obj` lacks. Anything but an object is left to the reads that
// name it.
void check_members(const Json& obj, const Form& form, const std::string& who,
                   const std::function<void(const std::string&)>& fault) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (std::find(form.members.begin(), form.members.end(), it.key()) == form.members.end())
      fault(who + " holds a member " + py_repr_str(it.key()) + ", which the table never writes");
  for (const std::string& m : form.members)
    if (!obj.contains(m) && std::find(form.optional.begin(), form.optional.end(), m) == form.optional.end())
      fault(who + " lacks the member " + py_repr_str(m) + ", which the table always writes");
}

void check_form(const Json& manifest, const std::string& mpath,
                const std::function<void(const std::string&)>& fault) {
  check_members(manifest, kManifestForm, mpath, fault);
  const auto each = [&](const char* key, const Form& form) {
    const auto it = manifest.is_object() ? manifest.find(key) : manifest.end();
    if (it == manifest.end() || !it->is_array()) return;
    for (size_t i = 0; i < it->size(); ++i)
      check_members((*it)[i], form, mpath + "'s " + form.what + " " + std::to_string(i), fault);
  };
  each("segments", kRecordForm);
  each("events", kEventForm);
}

History replay(const Json& events, int64_t upto, bool in_place) {
  History h;
  for (int64_t i = 0; i <= upto; ++i) {
    const Json& ev = events[static_cast<size_t>(i)];
    const std::string& detail = text_member(ev, "detail");
    const std::string& op = text_member(ev, "op");
    std::vector<std::string> pieces = qv5::detail::split_all(detail, ':');
    if (pieces.size() < 2) throw IndexError("list index out of range");
    if (op != "append" && op != "compact") {
      h.digest[pieces[0]] = pieces[1];
      continue;
    }
    const std::string& name = checked_segment_name(pieces[0]);
    h.digest[name] = pieces[1];
    if (op == "append") {
      h.live.push_back(name);
      continue;
    }
    size_t from = detail.rfind("from=");
    if (from == std::string::npos) throw ValueError("compact event without from=: " + detail);
    std::string list = detail.substr(from + 5);
    for (char& c : list)
      if (c == '\'') c = '"';
    Json ids = json_loads(list);
    if (!ids.is_array()) throw TypeError("compact event's from= is not a list");
    std::vector<std::string> victims;
    for (const Json& v : ids) {
      if (!v.is_number_integer()) throw TypeError("compact event's from= holds a non-integer");
      victims.push_back(segment_file_name(v.get<int64_t>()));
    }
    std::vector<std::string> next;
    bool placed = false;
    for (const std::string& f : h.live) {
      if (std::find(victims.begin(), victims.end(), f) == victims.end()) {
        next.push_back(f);
      } else if (in_place && !placed) {
        next.push_back(name);
        placed = true;
      }
    }
    if (!placed) next.push_back(name);
    h.live = std::move(next);
  }
  return h;
}

}  // namespace

TableVerdict AppendableTable::check() const {
  // A folder without a manifest holds no table, whatever else is in it: its
  // segments, if any, are recorded nowhere, and an empty folder is no table
  // with no rows (a table this library creates has a manifest from the
  // start).
  if (!disk_text_) throw InvalidFile("not a table: " + dir + " (the folder has no " + MANIFEST + ")");
  TableVerdict v;
  const auto fault = [&](std::vector<std::string>& kind, const std::string& sentence) {
    kind.push_back(sentence);
    v.faults.push_back(sentence);
  };
  // A manifest holds the members the table writes: one renamed or added by
  // hand is an edit that no check below would see, and the rest of the open
  // reads these members, so a manifest of another form is judged no further.
  check_form(manifest, mpath, [&](const std::string& sentence) { fault(v.history, sentence); });
  if (!v.history.empty()) {
    v.form_ok = false;
    return v;
  }
  const Json& segments = array_member(manifest, "segments");
  const Json& events = events_of(manifest);
  const History h = replay(events, static_cast<int64_t>(events.size()) - 1, true);

  struct Listed {
    std::string name;
    const Json* rec;
  };
  std::vector<Listed> listed;
  std::vector<std::string> names;
  std::set<std::string> named;
  for (const Json& rec : segments) {
    const std::string& name = checked_segment_name(text_member(rec, "file"));
    if (!named.insert(name).second) {
      fault(v.history, mpath + " lists " + name + " twice");
      continue;
    }
    names.push_back(name);
    listed.push_back({name, &rec});
    // A compaction records the ids it merged, and the history takes them
    // back to file names: an id that is not its file's would retire another.
    if (segment_file_name(int_member(rec, "id")) != name)
      fault(v.history, mpath + " records id " + std::to_string(int_member(rec, "id")) + " for " + name);
  }
  if (!verify_chain()) {
    v.chain_ok = false;
    v.faults.push_back("the event chain of " + mpath + " does not recompute (its history was changed)");
  }
  const std::set<std::string> live(h.live.begin(), h.live.end());
  for (const std::string& name : names)
    if (!live.count(name))
      fault(v.history, mpath + " lists " + name + ", which the table's history does not hold");
  for (const std::string& name : h.live)
    if (!named.count(name))
      fault(v.history, mpath + " leaves out " + name + ", which the table's history holds");
  if (v.history.empty() && names != h.live)
    fault(v.history, mpath + " lists its segments in another order than its history made them");

  for (const Listed& l : listed) {
    const std::string path = join_path(dir, l.name);
    const std::string& sha = text_member(*l.rec, "sha256");
    const int64_t rows = int_member(*l.rec, "rows");
    const int64_t bytes = int_member(*l.rec, "bytes");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) throw_os_error(path);
      v.mismatched.push_back(l.name);
      v.faults.push_back(path + " is missing (the table's manifest lists it)");
      continue;
    }
    // A folder, a FIFO or a device at a segment's name is no segment (and a
    // FIFO would hold the read forever).
    if (!S_ISREG(st.st_mode)) {
      v.mismatched.push_back(l.name);
      v.faults.push_back(path + " is not a regular file (the table's manifest lists it as a segment)");
      continue;
    }
    if (const auto it = vouched_.find(l.name); it != vouched_.end()) {
      const Vouched& was = it->second;
      if (was.file.same(st) && was.sha256 == sha && was.rows == rows && was.bytes == bytes) {
        v.rows = checked_add(v.rows, was.held, "total of the segments' rows");
        continue;
      }
      vouched_.erase(it);
    }
    // A file whose digest differs is a mismatch; its sentence is the
    // readers' when it does not even read as a segment any more.
    const std::string actual = sha256_file(path);
    const auto chained = h.digest.find(l.name);
    const bool digest_bad = actual != sha || chained == h.digest.end() || chained->second != actual;
    SegmentCount held{};
    try {
      guard_invalid_file(path, "QV-5 file", [&] {
        // A table holds queryable segments only: any other container there
        // is a damaged table.
        try {
          held = segment_count(path);
        } catch (const NotQueryable&) {
          throw ValueError("not a queryable container");
        }
      });
    } catch (const InvalidFile& e) {
      if (!digest_bad) {
        fault(v.contents, e.what());
        continue;
      }
      v.mismatched.push_back(l.name);
      v.faults.push_back(e.what());
      continue;
    }
    if (digest_bad) {
      v.mismatched.push_back(l.name);
      v.faults.push_back(path + " does not match the sha256 the table's manifest and history record (it was "
                                "changed or replaced)");
      continue;
    }
    if (st.st_size != bytes) {
      fault(v.contents, path + " is " + std::to_string(st.st_size) + " bytes where the table's manifest records " +
                            std::to_string(bytes));
      continue;
    }
    // Manifests written before rows were counted as records hold the lines
    // of the batch: its header line counted, and a quoted cell's line
    // breaks. Any other figure than the segment's records is held to the
    // lines of the decoded segment; what the table answers is its records.
    if (rows != held.rows) {
      TempFile decoded(".csv");
      decoded.close();
      int64_t lines = -1;
      try {
        guard_invalid_file(path, "QV-5 file", [&] {
          const QuietReports quiet;
          decompress(path, decoded.path());
          lines = _count_rows(decoded.path());
        });
      } catch (const InvalidFile& e) {
        fault(v.contents, e.what());
        continue;
      }
      if (rows != lines) {
        fault(v.contents, path + " holds " + std::to_string(held.rows) + " rows where the table's manifest records " +
                              std::to_string(rows));
        continue;
      }
    }
    vouched_[l.name] = {WalkedFile::of(st), sha, rows, bytes, held.rows};
    v.rows = checked_add(v.rows, held.rows, "total of the segments' rows");
  }
  return v;
}

void AppendableTable::open_verified() const {
  const TableVerdict v = check();
  if (!v.sound()) throw InvalidFile(v.faults.front());
}

std::vector<std::string> AppendableTable::segments_as_of(int64_t event_idx) const {
  if (!verify_chain())
    throw RuntimeError("event chain verification failed -- history may be tampered");
  const Json& events = events_of(manifest);
  const int64_t n = static_cast<int64_t>(events.size());
  if (event_idx < -1 || event_idx >= n)
    throw IndexError("event_idx out of range (have " + std::to_string(n) + " events)");
  // The table is sound as it stands before any of its past is answered.
  open_verified();

  History h = replay(events, event_idx, false);
  std::vector<std::string>& live = h.live;
  std::map<std::string, std::string>& digest = h.digest;

  std::vector<std::string> missing;
  for (const std::string& f : live)
    if (!path_exists(join_path(dir, f))) missing.push_back(f);
  if (!missing.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", '" : "'") + missing[i] + "'";
    throw OSError(ENOENT,
                  "time travel to event " + std::to_string(event_idx) +
                      " needs reclaimed segment(s): " + list + "]",
                  true);
  }
  std::vector<std::string> out;
  for (const std::string& f : live) {
    const std::string p = join_path(dir, f);
    if (file_sha256(p) != digest[f])
      throw RuntimeError("segment " + f + " does not match its chained digest -- refusing");
    out.push_back(p);
  }
  return out;
}

namespace {

// What a segment's scan reads column `c` as, for a bound written as text.
std::string column_reading(const CatalogEntry& e, size_t c) {
  if (e.coltypes.at(c) == T_INT || e.coltypes.at(c) == T_DEC) return "numbers";
  RangeReader reader(e.path);
  switch (reader.time_kind(static_cast<int64_t>(c))) {
    case TimeKind::none: return "text";
    case TimeKind::date: return "dates";
    case TimeKind::timestamp: return "timestamps";
    case TimeKind::timestamptz: return "timestamps with a time zone";
    case TimeKind::unreadable: return "timestamps with a time zone given by name or not at all";
    case TimeKind::by_format: return "dates a CSV reader reads by a format it detects";
    case TimeKind::clock: return "times of day";
  }
  return "text";
}

// A table is one table: read as one set of files, a CSV reader types each
// column once, over all of them, and a bound takes that one type. Each
// segment types its own columns from its own values, so a bound written as
// text (a number compares as a number on every column) on a column that
// one segment holds as numbers and another as text, or as dates in one and
// otherwise in another, would compare differently from segment to segment:
// it is refused, naming two segments that differ. Whether a column is
// stored as numbers is what every segment records; text columns are read
// only where every segment stores the column as text.
void check_one_type(const QV5Catalog& catalog, const RefPredicates& where) {
  for (const auto& [ref, pred] : where) {
    const auto text = [](const PredValue& v) { return std::holds_alternative<std::string>(v); };
    if (!text(pred.lo) && !(pred.kind == Predicate::Kind::range && text(pred.hi))) continue;
    std::vector<std::pair<const CatalogEntry*, size_t>> holders;
    bool numbers = false, words = false;
    for (const CatalogEntry& e : catalog.entries) {
      const std::optional<int64_t> c = QV5Catalog::idx(e, ref);
      // A segment without a record (a header alone, an empty batch) has no
      // row to compare.
      const uint64_t header = e.names.empty() ? 0 : 1;
      if (e.kind != "qcolumnar" || !c || *c < 0 || static_cast<uint64_t>(*c) >= e.ncols ||
          static_cast<uint64_t>(*c) >= e.coltypes.size() || e.rows <= e.verbatim + header)
        continue;
      holders.emplace_back(&e, static_cast<size_t>(*c));
      const int t = e.coltypes[static_cast<size_t>(*c)];
      (t == T_INT || t == T_DEC ? numbers : words) = true;
    }
    if (holders.size() < 2 || (numbers && !words)) continue;
    std::optional<std::pair<std::string, std::string>> seen;  // file, reading
    for (const auto& [e, c] : holders) {
      // Stored as numbers beside text: no segment need be read to tell.
      const std::string reading =
          numbers && words ? (e->coltypes[c] == T_INT || e->coltypes[c] == T_DEC ? "numbers" : "text")
                           : column_reading(*e, c);
      const std::string file = std::filesystem::path(e->path).filename().string();
      if (!seen) {
        seen.emplace(file, reading);
      } else if (seen->second != reading) {
        throw RequestRefused("column " + py_repr_str(detail::ref_text(ref)) + " holds " + seen->second + " in " +
                             seen->first + " and " + reading + " in " + file +
                             ", so a bound written as text takes no one type across the table's segments");
      }
    }
  }
}

}  // namespace

QueryResult AppendableTable::scan(const RefPredicates& where,
                                  const std::optional<std::vector<ColumnRef>>& select) const {
  open_verified();
  const std::vector<std::string> paths = segment_paths();
  const QV5Catalog catalog = segment_catalog(paths);
  // The segments hold one table: a column none of them has is a request
  // refused as the readers refuse it, not a scan that matches nothing.
  if (!catalog.entries.empty())
    for (const auto& [ref, pred] : where) {
      const CatalogEntry& first = catalog.entries.front();
      const std::optional<std::vector<Bytes>> names =
          first.names.empty() ? std::nullopt : std::optional<std::vector<Bytes>>(first.names);
      const std::string text = detail::ref_text(ref);
      bool known = false;
      try {
        for (const CatalogEntry& e : catalog.entries) {
          const std::optional<int64_t> c = QV5Catalog::idx(e, ref);
          known = known || (c && *c >= 0 && static_cast<uint64_t>(*c) < e.ncols);
        }
      } catch (const ColumnOutOfRange& e) {
        // Digits past any position: a column headed by them is named so.
        if (std::holds_alternative<std::string>(ref)) detail::check_digits_position(text, std::nullopt, names, first.ncols);
        throw RequestRefused(e.what());
      }
      if (known) continue;
      if (const std::optional<int64_t> c = detail::direct_ref(ref)) {
        if (std::holds_alternative<std::string>(ref)) detail::check_digits_position(text, c, names, first.ncols);
        try {
          detail::check_column(*c, first.ncols);
        } catch (const IndexError& e) {
          throw RequestRefused(e.what());
        }
      }
      throw UnknownColumn(detail::unknown_column_message(text, names),
                          detail::plain_unknown_column(text, names, first.ncols));
    }
  check_one_type(catalog, where);
  QueryResult r = catalog.scan(where, select);
  Stats s = r.stats;
  auto move_count = [&](const std::string& from, const std::string& to, int64_t fallback) {
    Value v = fallback;
    if (const Value* found = s.find(from)) {
      v = *found;
      s.erase(from);
    }
    s.set(to, v);
  };
  move_count("files_total", "segments_total", static_cast<int64_t>(paths.size()));
  move_count("files_skipped", "segments_skipped", 0);
  move_count("files_scanned", "segments_scanned", 0);
  r.stats = std::move(s);
  return r;
}

QueryResult AppendableTable::scan_as_of(int64_t event_idx, const RefPredicates& where,
                                        const std::optional<std::vector<ColumnRef>>& select) const {
  const QV5Catalog catalog = segment_catalog(segments_as_of(event_idx));
  check_one_type(catalog, where);
  QueryResult r = catalog.scan(where, select);
  r.stats.set("as_of_event", event_idx);
  return r;
}

Stats AppendableTable::extract(const std::string& out_qv5, const RefPredicates& where,
                               const std::optional<std::vector<ColumnRef>>& select,
                               std::optional<int64_t> as_of) const {
  std::vector<std::string> inputs{mpath};
  for (const Json& rec : array_member(manifest, "segments"))
    if (rec.is_object() && rec.contains("file") && rec["file"].is_string())
      inputs.push_back(join_path(dir, rec["file"].get<std::string>()));
  check_distinct_output(out_qv5, inputs);
  QueryResult r = as_of ? scan_as_of(*as_of, where, select) : scan(where, select);
  // Every line of a segment is a row (batches have no header line), so the
  // new container holds the matching rows and nothing else: a names line
  // would be one more row, one that did not match.
  detail::extract_rows(out_qv5, std::nullopt, r.rows);
  Stats out;
  out.set("out", out_qv5);
  out.set("rows", static_cast<int64_t>(r.rows.size()));
  const Value* matched = r.stats.find("matched");
  out.set("matched", matched ? *matched : Value(static_cast<int64_t>(r.rows.size())));
  return out;
}

std::optional<Json> AppendableTable::compact(std::optional<int64_t> upto) {
  DirectoryLock lock(dir);
  refresh_locked();
  open_verified();
  // A copy: the manifest object grows (next_id) while the records are used.
  const Json segments = array_member(manifest, "segments");
  const int64_t count = static_cast<int64_t>(segments.size());
  const int64_t n = upto ? *upto : count;
  if (n < 2) return std::nullopt;
  const size_t take = static_cast<size_t>(std::min(n, count));

  struct Merged {
    int64_t id, rows;
    std::string file, path;
    bool holds_data = false;
  };
  std::vector<Merged> merged;
  for (size_t i = 0; i < take; ++i) {
    const Json& rec = segments[i];
    const std::string& file = checked_segment_name(text_member(rec, "file"));
    merged.push_back({int_member(rec, "id"), int_member(rec, "rows"), file, join_path(dir, file)});
  }
  // A swapped file must never enter the merged history: the digests the
  // manifest recorded are checked before anything is decoded.
  for (size_t i = 0; i < take; ++i)
    if (file_sha256(merged[i].path) != text_member(segments[i], "sha256"))
      throw RuntimeError("segment " + merged[i].file +
                         " does not match its recorded sha256; table unchanged");

  TempFile merged_file(".csv");
  // Segments of lone CR line ends join with CR; a CR table joined to one of
  // line feeds mixes them, reads otherwise, and is refused below.
  char last_end = '\n';
  bool ended = true;
  int64_t expected = 0;
  // What the merged segments hold as a scan counts it, and their lines:
  // manifests written before rows were counted as records hold line counts.
  int64_t held = 0, lines = 0;
  // The header line of the first batch, when it has one: batches of one
  // table each carry it, and joined only the first may keep it, or the
  // others would become rows.
  std::optional<std::string> header;
  bool wrote = false;
  for (Merged& m : merged) {
    expected = checked_add(expected, m.rows, "total of the manifest's 'rows'");
    const SegmentCount count = segment_count(m.path);
    held = checked_add(held, count.rows, "total of the segments' rows");
    Bytes data;
    {
      TempFile decoded;
      decoded.close();
      decompress(m.path, decoded.path());
      data = read_file(decoded.path());
    }
    if (data.empty()) continue;
    m.holds_data = true;
    const char eol = count.eol;
    lines = checked_add(lines, static_cast<int64_t>(std::count(data.begin(), data.end(), eol)) + (data.back() != eol),
                        "total of the segments' lines");
    BytesView body = data;
    if (count.header) {
      const size_t lf = body.find(eol);
      const BytesView line = body.substr(0, lf == BytesView::npos ? body.size() : lf + 1);
      if (!wrote) header = Bytes(line);
      else if (header && line == *header) body.remove_prefix(line.size());
    }
    wrote = true;
    if (body.empty()) continue;
    if (!ended) merged_file.write(Bytes(1, last_end));
    merged_file.write(body);
    last_end = eol;
    ended = body.back() == eol;
  }
  merged_file.close();

  const auto mismatch = [&](int64_t counted, int64_t wanted) {
    return RuntimeError("compaction row-count mismatch (" + std::to_string(counted) + " != " +
                        std::to_string(wanted) + "); table unchanged");
  };
  if (held != expected && lines != expected) throw mismatch(held, expected);

  remove_stale_temps(dir);
  // Written under a temp name of this run: it takes the segment's name only
  // once it has passed every check, so a refused compaction uses up no id.
  TempFile made(".tmp", ".qv5-", dir);
  made.close();
  CompressOptions opts;
  opts.row_group = row_group;
  opts.keep_queryable = true;
  opts.quiet = true;
  compress("qcolumnar", merged_file.path(), made.path(), opts);
  {
    TempFile check;
    check.close();
    decompress(made.path(), check.path());
    if (read_file(check.path()) != read_file(merged_file.path()))
      throw RuntimeError("compaction verify failed; table unchanged");
  }
  // Whether the first line is a header is judged over the whole segment, so
  // joining can change it, and a later batch's header that differs from the
  // first stays a line: the table must answer as it did.
  const int64_t rows = segment_rows(made.path());
  if (rows != held) throw mismatch(rows, held);
  // Equal counts can hide a changed table: a header line that became a row
  // while the first row became the header, a column that turned to text,
  // rows that fell out of the modal shape. Every segment must read as before.
  std::vector<std::pair<std::string, std::string>> parts;
  for (const Merged& m : merged)
    if (m.holds_data) parts.emplace_back(m.file, m.path);
  check_answers_kept(parts, made.path());
  if (::chmod(made.path().c_str(), 0666 & ~process_umask()) != 0) throw_os_error(made.path());

  const int64_t id = _next_id();
  const std::string file = segment_file_name(id);
  const std::string seg = join_path(dir, file);
  const Bytes data = read_file(made.path());
  const std::string sha = sha256_hex(data);
  std::vector<int64_t> ids;
  for (const Merged& m : merged) ids.push_back(m.id);
  Json rec = Json::object();
  rec["id"] = id;
  rec["file"] = file;
  rec["rows"] = rows;
  rec["bytes"] = static_cast<int64_t>(data.size());
  rec["sha256"] = sha;
  rec["added"] = utc_now_text();
  rec["compacted_from"] = ids;
  made.commit(seg);
  Json next = Json::array();
  next.push_back(rec);
  for (size_t i = take; i < segments.size(); ++i) next.push_back(segments[i]);
  manifest["segments"] = std::move(next);
  _chain("compact", file + ":" + sha + ":from=" + id_list_text(ids));
  save_locked();
  for (const Merged& m : merged) ::unlink(m.path.c_str());
  return rec;
}

bool AppendableTable::verify_immutable() const {
  for (const Json& rec : array_member(manifest, "segments")) {
    const std::string p = join_path(dir, checked_segment_name(text_member(rec, "file")));
    if (!path_exists(p)) return false;
    if (file_sha256(p) != text_member(rec, "sha256")) return false;
  }
  return true;
}

}  // namespace qv5
