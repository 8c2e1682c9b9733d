#include "tools/qv5_watch/watch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <utility>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/glob.hpp"
#include "core/numfmt.hpp"
#include "core/originals.hpp"
#include "core/program.hpp"
#include "core/record_chain.hpp"
#include "core/sha256.hpp"
#include "core/tree_walk.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "engine/written_codec.hpp"

namespace qv5::watch {

namespace {

bool skipped_extension(const std::string& name) {
  std::string ext = name.substr(extension_start(name));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(SKIP_EXT.begin(), SKIP_EXT.end(), ext) != SKIP_EXT.end();
}

// The walked file `p` opened again as it is about to be acted on, its
// status in `st`; -1 after saying so where it has gone since the scan (a
// link whose target an earlier step took away), so the scan goes on.
int reopen_walked(const std::string& p, const std::string& shown,
                  const std::function<void(const std::string&)>& say, struct stat& st) {
  UniqueFd fd(open_walked(p));
  if (fd.get() < 0) {
    if (errno != ENOENT && errno != ENOTDIR) throw_os_error(p);
    say("  skipped " + shown + ": gone since the scan");
    return -1;
  }
  if (::fstat(fd.get(), &st) != 0) throw_os_error(p);
  return fd.release();
}

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Gives a container the modification time of the original it holds, as
// that was fingerprinted (as gzip and xz do): a later scan that finds the
// original with that time, and not changed since the container was (its
// change time before the container's, which no one sets back), knows it
// still what the container holds without reading it. A container whose
// time cannot be set is only read again by later scans. `file` is the
// original at `path` as it was read: one changed since the read (its time
// put back or not) leaves its container unmarked, and a change after the
// mark comes with a change time that is not before the container's.
//
// The container is marked through a descriptor opened without following a
// link: `mine`, when given (the container this run placed), must still be
// that file, and is told its status after the mark, so that a clean-up
// later knows it as it is.
void mark_container(const std::string& c, const std::string& path, const struct stat& file,
                    WalkedFile* mine = nullptr) {
  const UniqueFd fd(::open(c.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (mine && !mine->same(st))) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, file.st_mtim};
  if (::futimens(fd.get(), times) == 0) {
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0 || !WalkedFile::of(file).same(now)) {
      const struct timespec unmark[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      static_cast<void>(::futimens(fd.get(), unmark));
    }
  }
  if (mine && ::fstat(fd.get(), &st) == 0) *mine = WalkedFile::of(st);
}

// What stands at a name that held a file with content.
const char* what_stands(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return "an empty file";
}

// now - mtime in seconds, with both fractions.
long double age_seconds(const struct timespec& now, const struct timespec& mtime) {
  return static_cast<long double>(now.tv_sec - mtime.tv_sec) +
         static_cast<long double>(now.tv_nsec - mtime.tv_nsec) / 1e9L;
}

}  // namespace

bool unchanged_since_tiered(const struct stat& file, const struct stat& container) {
  return file.st_mtim.tv_sec == container.st_mtim.tv_sec && file.st_mtim.tv_nsec == container.st_mtim.tv_nsec &&
         before(file.st_ctim, container.st_ctim);
}

std::string container_identity(const WalkedFile& c) {
  char nsec[16];
  std::snprintf(nsec, sizeof nsec, "%09ld", static_cast<long>(c.ctime.tv_nsec));
  return std::to_string(c.dev) + ":" + std::to_string(c.ino) + ":" + std::to_string(c.size) + ":" +
         std::to_string(c.ctime.tv_sec) + "." + nsec;
}

bool Watcher::vouched(const std::string& p, const struct stat& cst) {
  const auto& known = recorded();
  const auto it = known.find(name_text(relpath_lexical(p, root)));
  return it != known.end() && it->second.last != "delete-original" && it->second.last != "container-removed" &&
         it->second.tier.value("container", "") == container_identity(WalkedFile::of(cst));
}

struct timespec realtime_now() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) throw_os_error("clock_gettime");
  return ts;
}

Watcher::Watcher(const std::string& root_, double older_than, const std::optional<std::string>& include_,
                 bool delete_original_, bool dry_run)
    : root(abspath_normal(root_)), older(older_than), delete_original(delete_original_), dry(dry_run) {
  // Absent, every file; given, only patterns that can match a name: an
  // empty one read as "no filter" would tier (and with --delete-original
  // remove) every file of the tree.
  if (include_) include = include_patterns(*include_);
  lpath = path_join(root, LEDGER);
}

bool Watcher::included(const std::string& name) const {
  return include.empty() ||
         std::any_of(include.begin(), include.end(), [&](const std::string& pat) { return glob_match(name, pat); });
}

std::vector<std::string> Watcher::candidates() {
  const struct timespec now = clock();
  std::vector<std::string> out;
  approved.clear();
  unfinished.clear();
  revisits.clear();
  recorded_.reset();
  // Whether a folder (under the root, or the root) is left alone with
  // everything below it: one the system's tools keep, or a hidden one (a
  // repository's ".git", the object store's scratch folder, a program's
  // state) below the root; each folder is asked once per scan. The root is
  // what the user named, whatever its name.
  std::unordered_map<std::string, bool> kept_folders;
  const std::function<bool(const std::string&)> kept_folder = [&](const std::string& dir) {
    if (const auto it = kept_folders.find(dir); it != kept_folders.end()) return it->second;
    const size_t slash = dir.rfind('/');
    const bool below_root = dir.size() > root.size() && slash != std::string::npos;
    bool kept = (below_root && dir.compare(slash + 1, 1, ".") == 0) ||
                std::any_of(KEPT_FOLDER_MARKS.begin(), KEPT_FOLDER_MARKS.end(), [&](std::string_view mark) {
                  struct stat st;
                  return ::lstat(path_join(dir, std::string(mark)).c_str(), &st) == 0;
                }) ||
                // The root is asked of the folders above it too: one inside
                // a Delta table is the table's.
                (below_root ? delta_table_folder(dir) : !delta_table_holding(dir).empty());
    if (!kept && below_root) kept = kept_folder(slash == 0 ? "/" : dir.substr(0, slash));
    kept_folders.emplace(dir, kept);
    return kept;
  };
  // The files that links met in the walk name (device, inode): removing
  // one would leave its link dangling, as a table whose "_manifest.json" is
  // a link would lose its manifest.
  std::set<std::pair<dev_t, ino_t>> linked;
  std::set<std::string> stale_temp_folders;
  const auto visit = [&](const std::string& p, const std::string& n) {
    // Never followed: a link to outside the tree must not lead a watcher
    // run by root to remove what it points to, nor one inside to remove a
    // file under a second name. Asked before any rule by name, since a link
    // anywhere, in a folder left alone too, protects what it names.
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return true;
    const bool link = S_ISLNK(st.st_mode);
    if (link) {
      struct stat target;
      if (::stat(p.c_str(), &target) == 0 && S_ISREG(target.st_mode)) linked.emplace(target.st_dev, target.st_ino);
    }
    // A temp file a killed run left (its maker provably gone) in a folder the
    // watcher works in goes once the walk is done, whether or not this run
    // writes there.
    if (!dry && !link && is_stale_output_temp(n))
      if (const size_t at = p.rfind('/'); at != std::string::npos)
        if (const std::string dir = at == 0 ? "/" : p.substr(0, at); !kept_folder(dir)) stale_temp_folders.insert(dir);
    if (n.starts_with('.') || skipped_extension(n) ||
        std::any_of(KEPT_ENDINGS.begin(), KEPT_ENDINGS.end(), [&](std::string_view e) { return n.ends_with(e); }) ||
        std::find(KEPT_FILES.begin(), KEPT_FILES.end(), n) != KEPT_FILES.end())
      return true;
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos && kept_folder(slash == 0 ? "/" : p.substr(0, slash))) return true;
    // Any entry at the container's name counts, a dangling link included:
    // the engine would otherwise write through it to wherever it points.
    struct stat cst {};
    const std::string c = p + ".qv5";
    // A name that held a tiered file and holds no file with content now (a
    // link, an empty file, a FIFO) is named by revisit while the ledger
    // says its container holds that file (or that a link, a folder, ...
    // stands where its container stood); nothing there is tiered.
    if (link || !S_ISREG(st.st_mode) || st.st_size == 0) {
      if (!dry && included(n) && ::lstat(c.c_str(), &cst) == 0)
        revisits.push_back({p, st, false, what_stands(st),
                            S_ISREG(cst.st_mode) ? std::nullopt : std::optional<struct stat>(cst)});
      return true;
    }
    // An original put back under a ".kept" name (its own was taken
    // meanwhile) has its container at its own name's: its removal is
    // finished against that one, not tiered into a second.
    if (const auto kept = put_back.find(p); kept != put_back.end() && kept->second != c) {
      if (delete_original && ::lstat(kept->second.c_str(), &cst) == 0 && S_ISREG(cst.st_mode)) {
        unfinished.push_back(p);
        return true;
      }
      put_back.erase(kept);
    }
    const bool wanted = included(n);
    // Old enough, and of the size the scan before found (which this one
    // records for the next).
    const auto cold_and_settled = [&] {
      if (age_seconds(now, st.st_mtim) < static_cast<long double>(older)) return false;
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      auto it = sizes.find(p);
      if (it == sizes.end() || it->second != size) {
        sizes[p] = size;
        return false;
      }
      return true;
    };
    const bool container_there = ::lstat(c.c_str(), &cst) == 0;
    if (container_there || (errno != ENOENT && errno != ENOTDIR)) {
      // An original put back beside its container: its removal is to be
      // finished (or, without --delete-original, it stays as it is).
      if (put_back.contains(p)) {
        if (delete_original && S_ISREG(cst.st_mode)) unfinished.push_back(p);
        else put_back.erase(p);
        return true;
      }
      // A file beside its container is looked at again when its removal is
      // still to be done, or when it may no longer be what the container
      // holds: its times are not the mark its tiering left on the
      // container, or the container is not the very file the ledger last
      // vouched for (its times say nothing of its bytes: anyone may set them
      // back). revisit() asks the ledger whose container it is.
      if (!dry && wanted && S_ISREG(cst.st_mode) &&
          (delete_original || !unchanged_since_tiered(st, cst) || !vouched(p, cst))) {
        const bool cold = cold_and_settled();
        revisits.push_back({p, st, cold, nullptr, std::nullopt});
      }
      // A link, a folder, a FIFO at the container's name: the file is not
      // tiered, and that is said at every run.
      if (!dry && wanted && container_there && !S_ISREG(cst.st_mode)) revisits.push_back({p, st, false, nullptr, cst});
      return true;
    }
    if (!wanted || !cold_and_settled()) return true;
    out.push_back(p);
    approved[p] = st;
    return true;
  };
  // A folder left out says so, or its files would stay untiered unseen; one
  // that vanished since its parent was listed, or one left alone anyway (a
  // private run folder in the store's scratch), has nothing to tier.
  unread.clear();
  // What removals cut short left in a folder is settled as the walk lists
  // it, before anything there is looked at: an original put back is then
  // seen like any other file.
  const WalkListed settle = [&](const std::string& dir, const std::vector<std::string>& subdirs) {
    // A folder at the name of a file tiered here, beside its container.
    if (!dry && !kept_folder(dir))
      for (const std::string& n : subdirs) {
        if (n.starts_with('.') || !included(n)) continue;
        const std::string p = path_join(dir, n);
        struct stat st, cst;
        // A folder listed again (a removal settled in it) is named once.
        if (::lstat((p + ".qv5").c_str(), &cst) == 0 && ::lstat(p.c_str(), &st) == 0 &&
            std::none_of(revisits.begin(), revisits.end(), [&](const Revisit& r) { return r.path == p; }))
          revisits.push_back({p, st, false, what_stands(st),
                              S_ISREG(cst.st_mode) ? std::nullopt : std::optional<struct stat>(cst)});
      }
    if (dry || std::none_of(subdirs.begin(), subdirs.end(), [](const std::string& n) { return may_hold_removal(n); }) ||
        kept_folder(dir))
      return false;
    for (const SettledRemoval& s : settle_removals(dir)) {
      using O = SettledRemoval::Outcome;
      // An original at its name again, whether it went back or never left,
      // is one whose removal is to be finished.
      if (s.outcome == O::put_back || s.outcome == O::not_taken || s.outcome == O::kept_as)
        put_back[s.now_at] = s.name + ".qv5";
      if (s.outcome == O::not_taken) continue;  // the finishing names it
      if (s.outcome == O::removed) {
        record_cut_short_removal(s);
        continue;
      }
      const bool said_as_trouble = s.outcome == O::stuck || s.outcome == O::unsure;
      out_line((said_as_trouble ? "  !! " : "  ") + s.sentence);
      if (s.outcome == O::stuck) failures.push_back(name_text(relpath_lexical(s.name, root)));
    }
    return true;
  };
  walk_tree(
      root, visit,
      [&](const std::string& dir, int err) {
        if (err == ENOENT || kept_folder(dir)) return;
        unread.push_back(error_sentence(OSError(err, dir)));
        if (say_unread) out_line("  !! not scanned (cannot read the directory): " + unread.back());
      },
      settle);
  for (const std::string& dir : stale_temp_folders) remove_stale_output_temps(dir);
  // A link may come after the file it names in the walk.
  std::erase_if(out, [&](const std::string& p) {
    const struct stat& st = approved.at(p);
    if (!linked.contains({st.st_dev, st.st_ino})) return false;
    approved.erase(p);
    return true;
  });
  return out;
}

std::optional<Json> Watcher::tier(const std::string& p, const std::optional<WalkedFile>& over) {
  const std::string file = relpath_lexical(p, root);
  const std::string shown = name_text(file);
  // A ledger that cannot take the "tier" event would leave a container no
  // event names: it is found out before anything is read or written. Its
  // errors, like those of every append, are the watcher's own and end the
  // scan; only the file's own steps below are a failure of that file. A
  // dry run opens it as every road does, writing nothing: what stands at
  // its name and is no ledger is said as the run would say it.
  if (dry) {
    const UniqueFd opened(open_held_ledger(lpath, hold));
  } else {
    check_held_ledger();
  }
  const std::string out = p + ".qv5";
  struct stat before {};
  std::string sha;
  Selection choice{"log", ","};
  int64_t in_bytes = 0;
  int64_t out_bytes = 0;
  std::string codec;  // the one the container holds
  bool go = false;            // the file was compressed and is to be recorded
  bool gate_refused = false;  // the engine's gate refused the encoding: nothing written
  std::optional<std::string> not_ready;  // why it is not yet done (a writer holds it): nothing written
  std::optional<Placed> placed;          // the container this run put at its name
  // The file's own steps: one that cannot be read, or that the engine
  // cannot take, is named with its reason and left as it was (a container
  // written for it goes again), and the scan goes on with the others.
  const std::optional<std::string> failed = file_step(out_line, "not tiered", shown, [&] {
    // What is tiered is the file the scan approved: a candidate gone since
    // (a link whose target an earlier step of the scan tiered away), or put
    // back as something else (another file, a link to elsewhere, a FIFO),
    // is passed over with a line and the scan goes on.
    // Its status is taken before the digest: any write from here on
    // changes what a removal checks against.
    const UniqueFd fd(reopen_walked(p, shown, out_line, before));
    if (fd.get() < 0) return;
    const auto scanned = approved.find(p);
    if (!S_ISREG(before.st_mode) || (scanned != approved.end() && !WalkedFile::of(scanned->second).same(before))) {
      out_line("  skipped " + shown + ": changed since the scan");
      return;
    }
    if (dry) {
      out_line("  would tier " + p + " (" + group_digits(static_cast<int64_t>(before.st_size)) + " B)");
      return;
    }
    if (delete_original) {
      // A file some process still writes to (a daemon's log, open for days
      // with no new line) is not done yet: deleted, the writer's next lines
      // would go to a file nobody can reach. It is left as it is, and the
      // next scan asks again.
      if ((not_ready = open_for_writing(fd.get()))) return;
      // An original that cannot go is not converted only to stay beside
      // its container, where no later scan would name it again.
      try {
        check_removable(p);
      } catch (const OSError& e) {
        if (!is_refusal(e)) throw;
        throw InvalidFile("the original cannot be removed: " + error_sentence(e));
      }
    }
    sha = sha256_fd(fd.get(), p);
    try {
      choice = engine.auto_select(p, "query");
    } catch (const std::exception&) {
      choice = Selection{"log", ","};
    }
    CompressOptions options = kept_queryable_options(choice);
    // The container carries what the original allowed, not the umask's
    // default: a private file stays private (take_owner below gives it the
    // owner and these bits again, whatever the engine made).
    options.new_file_mode = before.st_mode & 0666;
    // What the engine compresses is the file fingerprinted, unchanged: it
    // refuses one that changed since.
    options.input_as = WalkedFile::of(before);
    // Made under a private name beside the original and put at F.qv5 only
    // where nothing stands: whatever came there since the scan (a user's
    // file, another run's container, a link) is never replaced nor written
    // through, and the file is named as not tiered.
    OwnOutput staged(out, shown + ".qv5");
    if (!compress_unless_refused(engine, choice.domain, p, staged.path(), options)) {
      gate_refused = true;
      return;
    }
    // The engine reads by name. Its container stands for the digest the
    // ledger records only if the file is still, at its name, the one
    // fingerprinted, unchanged (its change time included): then every read
    // between the two statuses, the fingerprint's and the engine's, read the
    // same bytes. Otherwise the container goes (unplaced) and nothing is
    // recorded; the next scan offers the file again.
    check_as_read(fd.get(), p, WalkedFile::of(before));
    // The container is the original's owner's, with its mode: the owner
    // reads it, nobody else beyond what the original allowed. Where this
    // process may not give it, the original stays (remove_tiered asks).
    staged.take_owner(FileOwner::of(before));
    const std::string container_sha = sha256_file(staged.path());
    // The raw fallback where the chosen codec did not pay (the codec asked
    // only of a file that names none, from an engine of another format).
    codec = written_codec(staged.path()).value_or(choice.domain);
    placed = Placed{staged.place(over), container_sha};
    in_bytes = before.st_size;
    out_bytes = placed->id.size;
    go = true;
  });
  if (failed) {
    // Nothing was placed: the staged container went with its guard.
    failures.push_back(shown);
    return std::nullopt;
  }
  if (not_ready) {
    // Not done yet, as a file still too young is not: nothing is lost, the
    // next scan asks again, and the line is said once for the file.
    if (said_not_ready.emplace(before.st_dev, before.st_ino).second)
      out_line("  !! not yet ready: " + shown + " (" + *not_ready + "; left as it is)");
    return std::nullopt;
  }
  if (gate_refused) {
    // Not done: the scan goes on, and the file counts among those that
    // failed.
    log("refused", p + ":gate");
    out_line("  !! gate refused " + p + " (left untouched)");
    failures.push_back(shown);
  }
  if (!go) return std::nullopt;
  // Marked before its event is written, which records the container as it
  // stands then: only that very file (its change time included) is later
  // taken as vouched for without a decode. A run cut short before the event
  // leaves a container no event names, which the next scan names.
  mark_container(out, p, before, &placed->id);
  Json record = Json::object();
  record["file"] = shown;
  record["codec"] = codec;
  record["in_bytes"] = in_bytes;
  record["out_bytes"] = out_bytes;
  record["sha256"] = sha;
  record["container"] = container_identity(placed->id);
  JsonDumpsOptions sorted;
  sorted.sort_keys = true;
  try {
    log("tier", json_dumps(record, sorted), before.st_mode);
  } catch (...) {
    // A container no event names would be skipped for good by every later
    // scan (its name is taken): it goes, and the next scan tries again.
    static_cast<void>(remove_own(out, placed->id, placed->sha256));
    throw;
  }

  const Removal removal = delete_original ? remove_tiered(p, p + ".qv5", before, sha, &*placed) : Removal::kept;
  if (removal == Removal::container_removed) return std::nullopt;
  const bool deleted = removal == Removal::deleted;
  if (!delete_original || deleted) done.push_back(shown);
  out_line("  tiered " + file + ": " + group_digits(in_bytes) + " -> " + group_digits(out_bytes) + " B (" +
           format_fixed(static_cast<double>(in_bytes) / static_cast<double>(out_bytes), 1) + "x, " +
           codec + (deleted ? ", original deleted" : "") + ")");
  return record;
}

std::string Watcher::decoded_digest(const std::string& container) const {
  TempFile decoded(".tmp", "qv5-watch-");
  decoded.close();
  engine.decompress(container, decoded.path(), qv5::detail::MAX_BACKEND_OUT);
  return sha256_file(decoded.path());
}

void Watcher::name_damaged(const std::string& shown, const std::string& why) {
  out_line("  !! " + shown + ": its container " + shown + ".qv5 does not hold it (" + why +
           "); both left as they are (move " + shown + ".qv5 away to have " + shown + " tiered again)");
  failures.push_back(shown);
}

std::optional<std::string> Watcher::container_fault(const std::string& shown, const std::string& c,
                                                    const Json& then) const {
  return file_step([](const std::string&) {}, "", shown, [&] {
    struct stat cst;
    if (::lstat(c.c_str(), &cst) != 0) throw_os_error(c);
    if (!S_ISREG(cst.st_mode)) throw InvalidFile(stands_at(name_text(relpath_lexical(c, root)), cst) + " now");
    if (then.value("container", "") == container_identity(WalkedFile::of(cst))) return;
    if (decoded_digest(c) != then.value("sha256", ""))
      throw InvalidFile("it decodes to other bytes than its tier event records");
  });
}

Watcher::Removal Watcher::remove_tiered(const std::string& p, const std::string& out, const struct stat& before,
                                        const std::string& sha, const Placed* mine) {
  const std::string file = relpath_lexical(p, root);
  const std::string shown = name_text(file);
  // The container and its event stay whatever happens to the original; a
  // file whose original cannot be checked or removed keeps it and is named.
  bool same = false;
  bool container_failed = false;  // its decode refused it: it holds no copy of anything
  std::string decode_error;
  // Its line waits for what failed: a damaged container an earlier run
  // made is named once, by name_damaged, not also as a kept original.
  std::string kept_line;
  std::optional<std::string> kept = file_step([&](const std::string& line) { kept_line = line; }, "original KEPT", shown, [&] {
    std::string decoded_sha;
    try {
      decoded_sha = decoded_digest(out);
    } catch (const OSError&) {
      throw;  // the machine's or the folder's, not the container's
    } catch (const Error& e) {
      container_failed = is_refusal(e);
      if (container_failed) decode_error = error_sentence(e);
      throw;
    }
    same = decoded_sha == sha;
  });
  if (!kept_line.empty() && !(container_failed && !mine)) out_line(kept_line);
  // A container an earlier run made that does not decode to the bytes its
  // event records is not this run's to remove: it and the original are
  // named at every run until the user settles them.
  if ((!kept && !same) || container_failed) {
    if (!mine) {
      name_damaged(shown, container_failed ? decode_error : "it decodes to other bytes than its tier event records");
      return Removal::kept;
    }
  }
  // The original goes only once its container is its owner's: where this
  // process cannot give it that owner, the owner could not read it.
  if (!kept && same) {
    std::optional<std::string> not_given;
    const UniqueFd cfd(::open(out.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat cst;
    if (cfd.get() < 0 || ::fstat(cfd.get(), &cst) != 0) throw_os_error(out);
    if (cst.st_uid != before.st_uid || cst.st_gid != before.st_gid)
      not_given = give_owner(cfd.get(), FileOwner::of(before), out);
    if (not_given) {
      log("delete-refused", file + ":refused");
      out_line("  !! original KEPT: " + shown + " (its container " + shown +
               ".qv5 could not be given the original's owner: " + *not_given + ")");
      failures.push_back(shown);
      return Removal::kept;
    }
  }
  if (!kept && same) {
    // No signal may end the run between the removal and its event. What
    // goes is the file that was fingerprinted, compared as it was read (its
    // change time included, so a rewrite whose modification time was put
    // back shows), and only while no process writes to it; otherwise it
    // stays, its event says why.
    const SignalHold hold;
    // Recorded once the file is unlinked and before the removal's own
    // folder goes: a run killed in between leaves that folder, and the next
    // run records what this one could not (record_cut_short_removal).
    const OriginalRemoval removal =
        remove_original(p, WalkedFile::of(before), {out}, [&] { log("delete-original", file + ":" + sha); });
    if (removal.removed()) return Removal::deleted;
    using O = OriginalRemoval::Outcome;
    log("delete-refused", file + ":" +
                              (removal.outcome == O::changed            ? "changed"
                               : removal.outcome == O::open_for_writing ? "open-for-writing"
                                                                        : "refused"));
    out_line("  !! original KEPT: " + shown + " (" + removal.reason + ")");
    failures.push_back(shown);
    return Removal::kept;
  }
  if (!kept || container_failed) {
    log("delete-refused", file + ":verify-mismatch");
    if (!kept) out_line("  !! re-verify failed for " + p + "; original KEPT");
    failures.push_back(shown);
    // The container this run made does not give back the bytes its event
    // records: no copy of the original, and left at its name, every later
    // scan would pass the file over as tiered. It goes, as the very file
    // this run put there (another file at its name stays), an event answers
    // the "tier" one, and the next scan tiers the file afresh.
    const OriginalRemoval gone = remove_own(out, mine->id, mine->sha256);
    if (!gone.removed()) {
      out_line("  !! container KEPT: " + shown + " (it does not decode to the original's bytes, and " + gone.reason +
               ")");
      return Removal::kept;
    }
    log("container-removed", file + ":verify-mismatch");
    out_line("  !! container removed: " + shown +
             " (it does not decode to the original's bytes; the next scan tiers the file again)");
    return Removal::container_removed;
  }
  failures.push_back(shown);
  return Removal::kept;
}

void Watcher::finish(const std::string& p) {
  const std::string file = relpath_lexical(p, root);
  const std::string shown = name_text(file);
  check_held_ledger();
  struct stat before {};
  std::string sha;
  std::optional<std::string> not_ready;
  bool go = false;
  const std::optional<std::string> failed = file_step(out_line, "original KEPT", shown, [&] {
    const UniqueFd fd(reopen_walked(p, shown, out_line, before));
    if (fd.get() < 0) return;
    if (!S_ISREG(before.st_mode)) {
      out_line("  skipped " + shown + ": changed since the scan");
      return;
    }
    if ((not_ready = open_for_writing(fd.get()))) return;
    sha = sha256_fd(fd.get(), p);
    go = true;
  });
  if (failed) {
    put_back.erase(p);
    failures.push_back(shown);
    return;
  }
  if (not_ready) {
    // Asked again by the next scan, as any file not yet ready is.
    if (said_not_ready.emplace(before.st_dev, before.st_ino).second)
      out_line("  !! not yet ready: " + shown + " (" + *not_ready + "; left as it is)");
    return;
  }
  const auto at = put_back.find(p);
  const std::string container = at != put_back.end() ? at->second : p + ".qv5";
  if (at != put_back.end()) put_back.erase(at);
  if (!go) return;
  // A file that no longer holds what the ledger says its container holds
  // changed since: that container, a good copy of what it held, is not
  // judged by it.
  const std::string of = name_text(relpath_lexical(container.substr(0, container.size() - 4), root));
  const auto& known = recorded();
  if (const auto it = known.find(of); it != known.end() && it->second.tier.value("sha256", "") != sha) {
    const std::optional<std::string> fault = container_fault(shown, container, it->second.tier);
    out_line("  !! original KEPT: " + shown + " (it changed since it was tiered; its container " +
             name_text(relpath_lexical(container, root)) +
             (fault ? " does not hold it as it was then either: " + *fault : " holds it as it was then") + ")");
    failures.push_back(shown);
    return;
  }
  if (remove_tiered(p, container, before, sha) == Removal::deleted) {
    out_line("  finished " + shown + ": original deleted, its container " +
             (container == p + ".qv5" ? "" : name_text(relpath_lexical(container, root)) + " ") +
             "holding the same bytes");
    done.push_back(shown);
  }
}

const std::map<std::string, Watcher::Recorded>& Watcher::recorded() {
  if (!recorded_) recorded_ = read_recorded();
  return *recorded_;
}

void Watcher::record_cut_short_removal(const SettledRemoval& s) {
  const std::string file = relpath_lexical(s.name, root);
  const auto& known = recorded();
  auto it = known.find(name_text(file));
  // An original put back under a ".kept" name was removed against the
  // container of the name it had, and only once it held what that
  // container's event records (finish): its removal is that container's.
  if (it == known.end())
    if (const std::string of = kept_original_of(name_text(file)); !of.empty()) it = known.find(of);
  if (it == known.end() || it->second.last == "delete-original" || it->second.last == "container-removed") {
    out_line("  " + s.sentence);
    return;
  }
  // The removal went as far as the unlink, which it made only after its
  // container decoded to the digest the "tier" event records.
  log("delete-original", file + ":" + it->second.tier.value("sha256", ""));
  out_line("  " + s.sentence + "; its removal is recorded now");
}

std::optional<Json> Watcher::revisit(const Revisit& r) {
  const std::string& p = r.path;
  const std::string file = relpath_lexical(p, root);
  const std::string shown = name_text(file);
  const std::string c = p + ".qv5";
  const auto& known = recorded();
  const auto it = known.find(shown);
  // A name that holds no file with content now, where the ledger says its
  // container holds the file tiered from it (kept, not deleted): the file
  // was cut, or replaced by a link or a folder, after it was tiered. Named
  // at every run until the user settles it, nothing tiered over anything.
  if (r.odd_container) {
    // Something other than a file at the container's name: nothing is
    // tiered through it or over it, and it is named at every run.
    const std::string what = stands_at(shown + ".qv5", *r.odd_container);
    const bool was_its = it != known.end() && it->second.last != "container-removed";
    if (r.now && !was_its) return std::nullopt;
    if (was_its)
      out_line("  !! " + shown + ": its container " + what + " now; both left as they are (move " + shown +
               ".qv5 away to have " + shown + " tiered again)");
    else
      out_line("  !! not tiered: " + shown + " (" + what + ")");
    failures.push_back(shown);
    return std::nullopt;
  }
  if (r.now) {
    if (it == known.end() || it->second.last == "delete-original" || it->second.last == "container-removed")
      return std::nullopt;
    // Said to hold the file only once it is known to: one damaged since is
    // named as such.
    if (const std::optional<std::string> fault = container_fault(shown, c, it->second.tier))
      out_line("  !! " + shown + ": it is " + r.now + " now; its container " + shown +
               ".qv5 does not hold the file as it was tiered either (" + *fault + "); both left as they are");
    else
      out_line("  !! " + shown + ": it is " + r.now + " now; its container " + shown +
               ".qv5 holds the file as it was tiered; both left as they are");
    failures.push_back(shown);
    return std::nullopt;
  }
  // A container no event names (a run cut short between writing it and its
  // event, or one made elsewhere) is not the watcher's to judge, nor to
  // replace, and the file beside it cannot be tiered: said at every scan.
  if (it == known.end()) {
    out_line("  !! " + shown + ": " + shown + ".qv5 stands beside it, and no event of the ledger names it (a run cut "
             "short before it recorded it, or a container made elsewhere); both left as they are (move " + shown +
             ".qv5 away to have " + shown + " tiered)");
    failures.push_back(shown);
    return std::nullopt;
  }
  // One it removed (another's since) is not its to judge either.
  if (it->second.last == "container-removed") return std::nullopt;
  const Json& then = it->second.tier;
  const std::string sha_then = then.value("sha256", "");
  const int64_t in_then = then.value("in_bytes", int64_t{-1});
  const int64_t out_then = then.value("out_bytes", int64_t{-1});
  const bool went = it->second.last == "delete-original";
  struct stat cst;
  if (::lstat(c.c_str(), &cst) != 0 || !S_ISREG(cst.st_mode)) return std::nullopt;  // gone since the walk
  if (!went && cst.st_size != out_then) {
    out_line("  !! " + shown + ": its container " + shown + ".qv5 is not the one the ledger records (" +
             group_digits(static_cast<int64_t>(cst.st_size)) + " bytes, " + group_digits(out_then) +
             " recorded); both left as they are");
    failures.push_back(shown);
    return std::nullopt;
  }
  struct stat before {};
  std::string sha;
  std::optional<std::string> not_ready;
  bool read = false;
  const std::optional<std::string> failed =
      file_step(out_line, delete_original ? "original KEPT" : "not tiered", shown, [&] {
        const UniqueFd fd(reopen_walked(p, shown, out_line, before));
        if (fd.get() < 0) return;
        if (!S_ISREG(before.st_mode) || !WalkedFile::of(r.st).same(before)) {
          out_line("  skipped " + shown + ": changed since the scan");
          return;
        }
        if (delete_original && !went && (not_ready = open_for_writing(fd.get()))) return;
        // Another size is another content: the file is not read for it.
        if (went || before.st_size == in_then) sha = sha256_fd(fd.get(), p);
        read = true;
      });
  if (failed) {
    failures.push_back(shown);
    return std::nullopt;
  }
  if (not_ready) {
    // Its removal waits; every scan says so until it is done.
    if (const std::optional<std::string> fault = container_fault(shown, c, then)) {
      name_damaged(shown, *fault);
      return std::nullopt;
    }
    out_line("  !! original KEPT: " + shown + " (" + *not_ready + "; its container holds it as it was tiered)");
    failures.push_back(shown);
    return std::nullopt;
  }
  if (!read) return std::nullopt;
  if (went && sha != sha_then) {
    // The container is the only copy of the file whose original went: a
    // file written at its name since is never tiered over it.
    out_line("  !! " + shown + ": " + shown + ".qv5 holds an earlier file of this name, whose original was "
             "deleted; this one is not tiered over it (move one of the two)");
    failures.push_back(shown);
    return std::nullopt;
  }
  if (sha == sha_then) {
    if (!delete_original) {
      // The container is marked only once it is known to hold the file: the
      // very file the ledger vouched for, or one decoded again now to the
      // event's digest. One damaged since (a byte changed, whatever times
      // it was given back) is named at every run, never marked back into
      // silence.
      WalkedFile checked = WalkedFile::of(cst);
      const std::string vouched_for = then.value("container", "");
      if (vouched_for != container_identity(checked))
        if (const std::optional<std::string> damaged = container_fault(shown, c, then)) {
          name_damaged(shown, *damaged);
          return std::nullopt;
        }
      // Known now to be what its container holds: marked (while it is still
      // the file checked), and recorded as it stands then, so later scans
      // leave both unread.
      mark_container(c, p, before, &checked);
      if (const std::string now = container_identity(checked); now != vouched_for) {
        Json event = Json::object();
        event["file"] = shown;
        event["container"] = now;
        JsonDumpsOptions sorted;
        sorted.sort_keys = true;
        log("container-checked", json_dumps(event, sorted), before.st_mode);
      }
      return std::nullopt;
    }
    if (remove_tiered(p, c, before, sha) == Removal::deleted) {
      out_line("  finished " + shown + ": original deleted, its container holding the same bytes");
      done.push_back(shown);
    }
    return std::nullopt;
  }
  // Changed since it was tiered: its container holds what it was.
  if (!r.cold) {
    if (delete_original) {
      out_line("  !! original KEPT: " + shown + " (it changed since it was tiered; it is tiered again once it has settled)");
      failures.push_back(shown);
    } else {
      out_line("  " + shown + ": changed since it was tiered; tiered again once it has settled");
    }
    return std::nullopt;
  }
  // Its container is replaced only while it is the one the ledger records,
  // holding what its event says: compared now, and as it stands at the
  // moment of the swap (OwnOutput::place_over).
  struct stat own {};
  const std::optional<std::string> damaged = file_step([](const std::string&) {}, "", shown, [&] {
    if (::lstat(c.c_str(), &own) != 0) throw_os_error(c);
    if (decoded_digest(c) != sha_then) throw InvalidFile("it decodes to other bytes than its tier event records");
  });
  if (damaged) {
    name_damaged(shown, *damaged);
    return std::nullopt;
  }
  out_line("  " + shown + ": changed since it was tiered; tiered again");
  approved[p] = r.st;
  return tier(p, WalkedFile::of(own));
}

std::vector<Json> Watcher::scan_once(bool look_again) {
  std::vector<Json> records;
  failures.clear();
  done.clear();
  // What stands at the ledger's name is said by every scan, a dry one and
  // one that finds nothing to tier included, as a scan that tiers says it;
  // so is a ledger replaced, removed or changed since the scan before.
  static_cast<void>(UniqueFd(open_held_ledger(lpath, hold)));
  const std::vector<std::string> offered = candidates();
  for (const std::string& p : std::vector<std::string>(unfinished)) finish(p);
  if (look_again)
    for (const Revisit& r : std::vector<Revisit>(revisits))
      if (std::optional<Json> rec = revisit(r)) records.push_back(std::move(*rec));
  for (const std::string& p : offered)
    if (std::optional<Json> r = tier(p)) records.push_back(std::move(*r));
  return records;
}

std::string Watcher::start_line(int64_t interval) const {
  const char* mode = dry ? "DRY RUN" : delete_original ? "delete-original" : "keep originals";
  return "qv5_watch: " + root + " (older than " + format_fixed(older, 0) + "s, every " + std::to_string(interval) +
         "s, " + mode + ")";
}

void Watcher::run(int64_t interval) {
  out_line(start_line(interval));
  while (true) {
    const std::vector<Json> records = scan_once();
    if (!records.empty() || !failures.empty()) {
      int64_t in = 0, out = 0;
      for (const Json& r : records) {
        in += r["in_bytes"].get<int64_t>();
        out += r["out_bytes"].get<int64_t>();
      }
      // Files that failed are named again by every scan that meets them,
      // and the watcher goes on.
      out_line("  scan: tiered " + std::to_string(records.size()) + " file(s), " + group_digits(in) + " -> " +
               group_digits(out) + " B" +
               (failures.empty() ? "" : "; " + std::to_string(failures.size()) + " file(s) failed"));
    }
    if (interval < 0) throw ValueError("sleep length must be non-negative");
    struct timespec pause{static_cast<time_t>(interval), 0};
    while (::nanosleep(&pause, &pause) != 0) {
      if (errno != EINTR) throw_os_error("nanosleep");
    }
  }
}

void Watcher::check_held_ledger() const {
  if (detail::ledger_there(lpath)) {
    detail::check_ledger(lpath, &hold);
  } else {
    static_cast<void>(UniqueFd(open_held_ledger(lpath, hold)));
  }
}

void Watcher::log(const std::string& op, const std::string& detail, mode_t described) const {
  detail::log_event(lpath, op, detail, utc_time_text(clock().tv_sec), described, &hold);
  // What this scan read of the ledger follows what it writes.
  if (recorded_) note_event(*recorded_, op, name_text(detail));
}

}  // namespace qv5::watch
