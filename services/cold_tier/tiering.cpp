// Tiering: Parquet files become containers in place, each one only after its
// container has been read back as the same table.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <arrow/compare.h>
#include <arrow/compute/api.h>
#include <arrow/table.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/numfmt.hpp"
#include "core/originals.hpp"
#include "core/program.hpp"
#include "core/tree_lock.hpp"
#include "core/tree_walk.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"
#include "services/cold_tier/cold_tier.hpp"

namespace qv5::cold_tier {

namespace {

constexpr const char* kSidecarSuffix = ".schema.json";

}  // namespace

bool container_reads_back(const std::string& parquet, const std::string& container) {
  const auto original = lakehouse::detail::read_table(parquet);
  std::shared_ptr<arrow::Table> back;
  try {
    back = lakehouse::from_qv5_table(container);
  } catch (const OSError&) {
    throw;
  } catch (const Error&) {
    return false;
  }
  if (back->num_rows() != original->num_rows()) return false;
  const auto options = arrow::EqualOptions::Defaults().nans_equal(true).signed_zeros_equal(false);
  if (back->Equals(*original, options)) return true;
  // A dictionary column reads back with its dictionary in the order the
  // values first appear, not in the writer's order (pandas keeps its
  // categories sorted): the same type and the same values per row count.
  if (!back->schema()->Equals(*original->schema(), /*check_metadata=*/false)) return false;
  for (int i = 0; i < original->num_columns(); ++i) {
    auto a = original->column(i), b = back->column(i);
    if (a->type()->id() == arrow::Type::DICTIONARY) {
      const auto values = static_cast<const arrow::DictionaryType&>(*a->type()).value_type();
      const auto decode = [&](const std::shared_ptr<arrow::ChunkedArray>& c) {
        auto r = arrow::compute::Cast(arrow::Datum(c), values);
        return r.ok() ? r->chunked_array() : nullptr;
      };
      a = decode(a);
      b = decode(b);
      if (!a || !b) return false;
    }
    if (!a->Equals(*b, options)) return false;
  }
  return true;
}

namespace {

// The process id in a staged name "<prefix><pid>-<random>..." (0 when the
// name has no such form).
pid_t staged_pid(const std::string& name, size_t at) {
  size_t end = at;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end == at || end - at > 9 || end >= name.size() || name[end] != '-') return 0;
  return static_cast<pid_t>(std::stol(name.substr(at, end - at)));
}

// Whether no process has this id: the run that made a staged name is gone.
bool run_gone(pid_t pid) { return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_stale_staged(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  std::vector<std::string> stale_dirs;
  const std::string marker = std::string(QV5_SUFFIX) + ".";
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] != '.') continue;
    if (name.ends_with(".tmp") || name.ends_with(std::string(".tmp") + kSidecarSuffix)) {
      const size_t at = name.rfind(marker, name.find(".tmp"));
      if (at == std::string::npos) continue;
      stale.push_back(name.substr(0, at + marker.size()));
      continue;
    }
    // A staging directory ".<name>.qv5.<pid>-<random>": everything a
    // conversion writes goes there first.
    const size_t at = name.rfind(marker);
    if (at == std::string::npos || !run_gone(staged_pid(name, at + marker.size()))) continue;
    // Only what a conversion writes there makes it one: its container, the
    // container's sidecar, and their temporary files. A folder holding
    // anything else is someone else's, whatever its name.
    const std::string container = name.substr(1, at - 1 + std::string(QV5_SUFFIX).size());
    const std::string path = dir + "/" + name;
    DIR* inner = ::opendir(path.c_str());
    if (inner == nullptr) continue;
    bool staged_only = true;
    while (const dirent* f = ::readdir(inner)) {
      const std::string entry = f->d_name;
      if (entry == "." || entry == ".." || entry == container || entry == container + kSidecarSuffix ||
          (entry.starts_with(".qv5-") && entry.ends_with(".tmp")))
        continue;
      staged_only = false;
      break;
    }
    ::closedir(inner);
    if (staged_only) stale_dirs.push_back(name);
  }
  ::closedir(d);
  std::sort(stale.begin(), stale.end());
  stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
  for (const std::string& prefix : stale)
    lakehouse::remove_stale_temporaries(dir, prefix, {".tmp", std::string(".tmp") + kSidecarSuffix});
  for (const std::string& name : stale_dirs) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // Only a real directory of this user: never a link, never someone else's.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

namespace {

// remove_stale_staged once per directory and process.
void sweep_once(const std::string& dir) {
  static std::mutex m;
  static std::set<std::string> swept;
  {
    const std::lock_guard<std::mutex> lock(m);
    if (!swept.insert(dir).second) return;
  }
  remove_stale_staged(dir);
}

}  // namespace

void PlacedFiles::remove() {
  // remove_own takes each back only while it is the file placed: anything
  // put at the name since stays.
  for (const Entry& e : entries) static_cast<void>(remove_own(e.path, e.file));
  entries.clear();
}

void PlacedFiles::recorded() { entries.clear(); }

namespace {

// Fails (NameTaken) when anything stands at `path`, a name the conversion
// is to place: nothing is converted only to find it taken.
void check_name_free(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) throw NameTaken(stands_at(path, st) + "; it is left as it is");
  if (errno != ENOENT) throw_os_error(path);
}

}  // namespace

OpenOriginal open_original(const std::string& path) {
  OpenOriginal o;
  o.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (o.fd.get() < 0) {
    // A link (ELOOP), a socket (ENXIO): said by what stands there.
    const int err = errno;
    if (::lstat(path.c_str(), &o.st) == 0 && !S_ISREG(o.st.st_mode))
      throw NameTaken(stands_at(path, o.st) + "; it is left as it is");
    throw_os_error(err, path);
  }
  if (::fstat(o.fd.get(), &o.st) != 0) throw_os_error(path);
  if (!S_ISREG(o.st.st_mode)) throw NameTaken(stands_at(path, o.st) + "; it is left as it is");
  return o;
}

bool tier_file(const std::string& parquet, const std::string& container, std::optional<int64_t> row_group,
               PlacedFiles* placed) {
  const size_t slash = container.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : container.substr(0, slash);
  const std::string base = slash == std::string::npos ? container : container.substr(slash + 1);
  const std::string sidecar = container + kSidecarSuffix;
  check_name_free(container);
  check_name_free(sidecar);
  // The container and its sidecar stand for the original: they take its
  // owner, group and mode, as gzip's output does when root runs it.
  // A link at the original's name is never followed: its target is not
  // the run's, and the owner it would give may be anyone's.
  struct stat original;
  if (::lstat(parquet.c_str(), &original) != 0) throw_os_error(parquet);
  if (!S_ISREG(original.st_mode)) throw NameTaken(stands_at(parquet, original) + "; it is left as it is");
  // Everything the conversion writes (the container, its sidecar and their
  // own temporary files) goes to a hidden directory beside the final names,
  // so that the renames stay within one file system, neither a walk nor a
  // listing takes them, and the process id in its name lets a later run
  // remove what a killed one left.
  sweep_once(dir);
  const TempDirectory staging("." + base + "." + std::to_string(::getpid()) + "-", dir);
  const std::string staged = staging.path() + "/" + base;
  const std::string staged_sidecar = staged + kSidecarSuffix;

  lakehouse::ToQv5Options options;
  options.out = staged;
  options.row_group = row_group;
  // The sidecar is what makes the container's rows a table (names, types):
  // the conversion seals it to the container, so that a changed or swapped
  // one is refused rather than served as another table. The read-back
  // checks the seal.
  lakehouse::to_qv5(parquet, options);
  if (!container_reads_back(parquet, staged)) return false;

  // Each goes to its name through an output that places it only where
  // nothing stands (whatever came there meanwhile stays), owned as the
  // original; the sidecar first, so the container never stands without it.
  OwnOutput side(sidecar), cont(container);
  // The clean-up signals are held until the caller records what is
  // placed or takes it back (see PlacedFiles).
  auto held = std::make_unique<SignalHold>();
  if (::rename(staged_sidecar.c_str(), side.path().c_str()) != 0) throw_os_error(sidecar);
  if (::rename(staged.c_str(), cont.path().c_str()) != 0) throw_os_error(container);
  const FileOwner owner = FileOwner::of(original);
  for (OwnOutput* out : {&side, &cont})
    if (const std::optional<std::string> why = out->take_owner(owner))
      throw InvalidFile("original KEPT: its container could not be given the original's owner: " + *why);
  PlacedFiles mine;
  mine.held = std::move(held);
  mine.entries.push_back(PlacedFiles::Entry{sidecar, side.place_new()});
  try {
    mine.entries.push_back(PlacedFiles::Entry{container, cont.place_new()});
  } catch (...) {
    mine.remove();
    throw;
  }
  if (placed) *placed = std::move(mine);
  return true;
}

std::string TierSummary::ratio_text() const {
  if (qv5_bytes == 0) return "0";
  const double ratio = static_cast<double>(parquet_bytes) / static_cast<double>(qv5_bytes);
  // round(x, 2): printf rounds the exact binary value, as a correct round does.
  return float_repr(std::strtod(format_fixed(ratio, 2).c_str(), nullptr));
}

namespace {

// Whether a path below `root` (as the walk joins it) passes through a name
// beginning with ".": such folders are the system's or a run's own
// (staging), and are left alone with all they hold.
bool under_hidden(const std::string& path, const std::string& root) {
  size_t at = root.size();
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    if (at < path.size() && path[at] == '.') return true;
    at = path.find('/', at);
    if (at == std::string::npos) break;
  }
  return false;
}

// The "*.parquet" files under `root`, in the walk's order. A folder that
// cannot be read is named on a line, as the watcher names one, and kept in
// `unread` ("DIR: permission denied"); the walk goes on with the rest. One
// gone since its parent was listed had nothing left to tier. What a removal
// cut short left in a folder is settled as the walk lists it, before
// anything there is looked at, and named: an original put back is then
// found (and tiered) like any other; one that could not go back is named in
// `stuck`.
//
// A Delta table's folder (delta_table_folder), with all below it, is
// delta_qv5's, which tiers it by its log: it is named once and left alone.
// A link at a Parquet name, wherever it leads (a folder too), is found to be
// named as not done; `linked` takes the files that links in the tree name
// (device and inode, with the link's path), which removing would leave
// dangling.
std::vector<std::string> parquet_files(const std::string& root, std::vector<std::string>& unread,
                                       std::vector<std::string>& stuck, std::set<std::string>& resumed,
                                       std::map<std::pair<dev_t, ino_t>, std::string>& linked) {
  std::vector<std::string> found;
  const auto parquet_name = [](const std::string& name) { return name.size() > 8 && name.ends_with(".parquet"); };
  // Each folder asked once: whether it lies in a Delta table's folder.
  // Folders are known by their names without a slash at the end: the root
  // given as "T/" and the folder of its files, "T", are one folder, asked
  // and named once.
  const auto bare = [](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  };
  const std::string top = bare(root);
  std::map<std::string, bool> in_table;
  const std::function<bool(const std::string&)> delta_owned = [&](const std::string& given) {
    const std::string dir = bare(given);
    if (const auto it = in_table.find(dir); it != in_table.end()) return it->second;
    const size_t slash = dir.rfind('/');
    const bool below_root = dir.size() > top.size() && slash != std::string::npos;
    bool owned = below_root && delta_owned(slash == 0 ? "/" : dir.substr(0, slash));
    // The root is asked of the folders above it too: one inside a table is
    // the table's.
    if (const std::string table = below_root ? (delta_table_folder(dir) ? dir : "") : delta_table_holding(dir);
        !owned && !table.empty()) {
      owned = true;
      out_line("  skip (a Delta table, which delta_qv5 tiers): " +
               (dir != top ? relpath_lexical(dir, top) : table == dir ? dir : dir + ", in " + table));
    }
    in_table.emplace(dir, owned);
    return owned;
  };
  const auto folder_of = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
  };
  walk_tree_seeing_links(
      root,
      [&](const std::string& path, const std::string& name) {
        if (parquet_name(name) && !under_hidden(path, root) && !delta_owned(folder_of(path))) found.push_back(path);
        return true;
      },
      [&](const std::string& dir, int err) {
        if (err == ENOENT || under_hidden(dir, root) || delta_owned(dir)) return;
        const std::string sentence = error_sentence(OSError(err, dir));
        out_line("  !! not scanned (cannot read the directory): " + sentence);
        unread.push_back(sentence);
      },
      [&](const std::string& dir, const std::vector<std::string>& subdirs) {
        if (under_hidden(dir, root) || delta_owned(dir) ||
            std::none_of(subdirs.begin(), subdirs.end(), [](const std::string& n) { return may_hold_removal(n); }))
          return false;
        for (const SettledRemoval& s : settle_removals(dir)) {
          using O = SettledRemoval::Outcome;
          // A removal begins only once its run placed the container: the
          // one beside an original at its name again is that run's work.
          if (s.outcome == O::not_taken || s.outcome == O::put_back) resumed.insert(s.name);
          if (s.outcome == O::not_taken || s.outcome == O::removed) continue;  // nothing to name: the file is where it was left
          out_line((s.outcome == O::stuck || s.outcome == O::unsure ? "  !! " : "  ") + s.sentence);
          if (s.outcome == O::stuck) stuck.push_back(relpath_lexical(s.name, root));
        }
        return true;
      },
      [&](const std::string& path, const std::string& name) {
        // A link anywhere, in a folder left alone too, keeps what it names.
        struct stat target;
        if (::stat(path.c_str(), &target) != 0) return true;
        if (S_ISREG(target.st_mode)) linked.emplace(std::pair{target.st_dev, target.st_ino}, path);
        // A link to a folder is never visited: at a Parquet name it is
        // named all the same, as a link to a file there is.
        if (S_ISDIR(target.st_mode) && parquet_name(name) && !under_hidden(path, root) &&
            !delta_owned(folder_of(path)))
          found.push_back(path);
        return true;
      });
  return found;
}

}  // namespace

TierSummary tier_dir_to_qv5(const std::string& root, std::optional<int64_t> row_group) {
  TierSummary summary;
  // A mistyped folder is refused, not answered as a tree without Parquet.
  check_folder_input(root);
  // One run per tree, whichever tool: a second one (another tier, a
  // watcher) would remove or replace what this one just made. Held before
  // the walk, so that what the run finds is what it acts on.
  const TreeLock lock(root);

  // The whole list first: the walk must not meet the files tiering makes.
  std::set<std::string> resumed;  // originals a removal cut short had begun to take
  std::map<std::pair<dev_t, ino_t>, std::string> linked;  // files links in the tree name
  const std::vector<std::string> found = parquet_files(root, summary.unread, summary.failed, resumed, linked);

  for (const std::string& path : found) {
    const std::string name = relpath_lexical(path, root);
    const std::string container = path + QV5_SUFFIX;
    bool verified = false;
    PlacedFiles placed;  // the container and its sidecar this run put at their names
    std::optional<std::string> unsupported;
    uint64_t parquet_size = 0;
    uint64_t container_size = 0;
    const std::optional<std::string> failed = file_step(out_line, "not tiered", name, [&] {
      // The file as it stands before it is read, opened without following
      // a link: what goes at the end is this file, unchanged, or nothing. A
      // link at a Parquet name (wherever it leads), a folder or a FIFO is
      // not the run's: named, and left as it is with what it leads to.
      const OpenOriginal original = open_original(path);
      const WalkedFile seen = WalkedFile::of(original.st);
      // A file a link in the tree names stays, so that the link does not
      // dangle (the watcher leaves such a file alone too).
      if (const auto it = linked.find({original.st.st_dev, original.st.st_ino}); it != linked.end())
        throw NameTaken(relpath_lexical(it->second, root) + " is a symbolic link to it; it is left as it is");
      // An original that cannot go is not converted only to stay beside
      // its container.
      try {
        check_removable(path);
      } catch (const OSError& e) {
        if (!is_refusal(e)) throw;
        throw InvalidFile("the original cannot be removed: " + error_sentence(e));
      }
      guard_not_decodable(
          [&] {
            struct stat there;
            if (resumed.count(path) && ::lstat(container.c_str(), &there) == 0) {
              // A run whose removal was cut short placed this container:
              // it is that run's only while it reads back as the file.
              verified = container_reads_back(path, container);
              if (!verified) throw NameTaken(stands_at(container, there) + "; it is left as it is");
              return;
            }
            try {
              verified = tier_file(path, container, row_group, &placed);
            } catch (const lakehouse::UnsupportedColumn& e) {
              unsupported = e.what();
            }
          },
          [](const Error& e) {
            // A name taken is no fault of the Parquet file.
            if (dynamic_cast<const NameTaken*>(&e) != nullptr) throw;
            throw InvalidFile(std::string("not a readable Parquet file: ") + e.what());
          });
      if (!verified) return;
      // The conversion read by the name: what it read is the file opened
      // only while that name still leads to it, unchanged.
      check_as_read(original.fd.get(), path, seen);
      const uint64_t p = static_cast<uint64_t>(original.st.st_size);
      const auto c = file_size(container);
      if (!c) throw_os_error(container);
      // Kept (a writer holds it open, it changed since it was read, the
      // system refused), it is named, and its container goes below.
      if (const OriginalRemoval removal = remove_original(path, seen, {container, container + kSidecarSuffix});
          !removal.removed())
        throw InvalidFile(removal.reason);
      parquet_size = p;
      container_size = *c;
    });
    if (failed) {
      // The original stays, so a container placed before the failure would
      // stand beside it for nothing: it goes, and a rerun tiers the file
      // afresh. Only what this run placed, while it is still there: never
      // a container another run or tool put at the name since.
      placed.remove();
      summary.failed.push_back(name);
      continue;
    }
    // A file not tiered for a reason of its own stays, the run goes on, and
    // it counts among the files the run did not do.
    if (unsupported) {
      // A type no container can carry.
      out_line("not tiered: " + name + ": " + *unsupported);
      summary.failed.push_back(name);
      continue;
    }
    if (!verified) {
      out_line("  !! VERIFY FAILED, not tiering: " + path);
      summary.failed.push_back(name);
      continue;
    }
    summary.parquet_bytes += parquet_size;
    summary.qv5_bytes += container_size;
    ++summary.files;
  }
  return summary;
}

}  // namespace qv5::cold_tier
