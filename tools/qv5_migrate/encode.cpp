// The tree walk, the per-file encode and the report's number texts.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "core/errors.hpp"
#include "core/program.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/numfmt.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "engine/written_codec.hpp"
#include "tools/qv5_migrate/migrate.hpp"

namespace qv5::migrate {

namespace fs = std::filesystem;

const std::vector<std::string> DEFAULT_EXTS = {".csv",   ".tsv",  ".log", ".json",
                                               ".ndjson", ".jsonl", ".txt", ".vcf"};

void startup() { ::setenv("QV5_ENCODE_WORKERS", "1", 0); }

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace detail {

namespace {

// Letters above 0x7F stay as they are, so a name that is not UTF-8 is never
// changed into something else.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Why the selection passes over a name, or nullptr when it takes it.
const char* passed_over(const std::string& name, const std::vector<std::string>& exts) {
  if (name.ends_with(".qv5")) return "a .qv5 file";
  if (exts.empty()) return nullptr;
  const std::string lower = ascii_lower(name);
  if (std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return lower.ends_with(e); })) return nullptr;
  return "outside the extensions";
}

std::string resolved_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out(r);
  ::free(r);
  return out;
}

bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

std::string taken(const std::string& dst, const struct stat& st) { return stands_at(dst, st) + "; left as it is"; }

// Whether the container at `dst` decodes to the bytes of the source open
// at `src_fd`: a container an earlier run made of this very file.
bool holds_source(const EngineOps& ops, const std::string& dst, int src_fd, const std::string& src) {
  struct stat st;
  if (::fstat(src_fd, &st) != 0) throw_os_error(src);
  TempFile back(".tmp", "qv5-migrate-");
  back.close();
  try {
    const QuietReports quiet;  // a check, not a decode the user asked for
    ops.decompress(dst, back.path(), decode_ceiling(0, static_cast<uint64_t>(st.st_size)));
  } catch (const OSError&) {
    throw;
  } catch (const Error&) {
    return false;  // no container, or not one that decodes
  } catch (const ExitRequest&) {
    return false;
  }
  return sha256_file(back.path()) == sha256_fd(src_fd, src);
}

// The folder `parent` (under `root` when given), made where missing. From
// the root on, each folder is made and opened one at a time without
// following a link: a link planted among them is refused, as a bundle's
// extraction refuses one ("PATH is a symbolic link"), never written
// through.
OpenDirectory mirror_folder(const std::string& root, const std::string& parent, const std::string& src_root) {
  if (root.empty() || parent.size() < root.size() || parent.compare(0, root.size(), root) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    // Another worker may have made it meanwhile: only a directory that is
    // still missing is a failure.
    if (ec && !fs::is_directory(parent)) throw OSError(ec.value(), parent);
    return OpenDirectory(parent);
  }
  OpenDirectory dir(root);
  std::string rest = parent.substr(root.size());
  size_t at = 0;
  std::string rel;  // the folders made or opened so far, under the root
  while (at < rest.size()) {
    const size_t slash = rest.find('/', at);
    const std::string part = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? rest.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    rel += (rel.empty() ? "" : "/") + part;
    try {
      // Made private first, then given what its source folder has: it is
      // never readable by more than that allows, not even for a moment.
      // One another worker made meanwhile is that worker's to give.
      const bool made = ::mkdirat(dir.fd(), part.c_str(), src_root.empty() ? 0777 : 0700) == 0;
      if (!made && errno != EEXIST) throw_os_error(path_join(dir.path(), part));
      dir = dir.subdirectory(part, /*create=*/false);
      if (made && !src_root.empty())
        mirror_owner(dir.fd(), path_join(src_root, rel), dir.path());
    } catch (const OSError& e) {
      if (e.err() == ELOOP) throw NameTaken(path_join(dir.path(), part) + " is a symbolic link");
      throw;
    }
  }
  return dir;
}

}  // namespace

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> walk(const std::string& src, const std::vector<std::string>& exts,
                              std::vector<std::string>* unread, std::vector<std::string>* skipped,
                              std::vector<std::string>* unselected) {
  std::vector<std::string> paths;
  for (auto& [path, id] : walk_files(src, exts, unread, skipped, unselected)) paths.push_back(std::move(path));
  return paths;
}

std::vector<std::pair<std::string, WalkedFile>> walk_files(const std::string& src, const std::vector<std::string>& exts,
                                                       std::vector<std::string>* unread,
                                                       std::vector<std::string>* skipped,
                                                       std::vector<std::string>* unselected) {
  std::vector<std::pair<std::string, WalkedFile>> out;
  std::error_code ec;
  if (!fs::is_directory(src, ec)) return out;
  const std::string root = resolved_path(src);
  const auto skip = [&](const std::string& path, const char* why) {
    if (skipped) skipped->push_back(path + " (" + why + ")");
  };
  // A directory that cannot be listed (or stops listing halfway) gives what
  // it gave so far; the rest of the tree goes on, and the caller is told.
  walk_tree(
      src,
      [&](const std::string& path, const std::string& name) {
        if (const char* why = passed_over(name, exts)) {
          if (unselected) unselected->push_back(path + " (" + why + ")");
          return true;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return true;  // gone since the listing
        // A link is followed only to a file of the tree itself: one leading
        // elsewhere would copy outside data into the destination.
        if (S_ISLNK(st.st_mode)) {
          const std::string target = resolved_path(path);
          if (target.empty()) {
            skip(path, "dangling link");
            return true;
          }
          if (!inside(target, root)) {
            skip(path, "link leads outside the tree");
            return true;
          }
          if (::stat(path.c_str(), &st) != 0) return true;
        }
        // A FIFO, socket or device would block the reader or never end.
        if (!S_ISREG(st.st_mode)) {
          skip(path, "not a regular file");
          return true;
        }
        out.push_back({path, WalkedFile::of(st)});
        return true;
      },
      [&](const std::string& dir, int err) {
        if (unread) unread->push_back(error_sentence(OSError(err, dir)));
      });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (unread) std::sort(unread->begin(), unread->end());
  if (skipped) std::sort(skipped->begin(), skipped->end());
  if (unselected) std::sort(unselected->begin(), unselected->end());
  return out;
}

Json encode_one(const Job& job, const EngineOps& ops, const Clock& clock, const BeforeOpen& before_open) {
  const double t0 = clock();
  auto failure = [&](const std::string& err) {
    Json r;
    r["src"] = job.src;
    r["ok"] = false;
    r["err"] = err;
    r["sec"] = clock() - t0;
    return r;
  };
  try {
    // Opened without blocking: a FIFO put at the name since the walk would
    // otherwise hold the worker for ever. Held open for the encode, so the
    // file's identity and state can be compared afterwards.
    if (before_open) before_open(job.src);
    const UniqueFd held(open_walked(job.src));
    if (held.get() < 0) throw_os_error(job.src);
    {
      struct stat st;
      if (::fstat(held.get(), &st) != 0) throw_os_error(job.src);
      // Another file put at the name since the walk (a link to a file
      // outside the tree, a device, a new file on the old inode) is not
      // what was selected.
      if (job.scanned && !job.scanned->same(st)) {
        Json r = failure("replaced since the scan");
        r["skipped"] = true;
        return r;
      }
      if (!S_ISREG(st.st_mode)) throw ValueError("not a regular file");
    }
    // The engine reads by name, the file as it stood when it was opened
    // here (its change time included): a file written to from this open on,
    // whoever put its time back, is refused by the engine, and the name must
    // still lead to it after the encode (checked below), or nothing is kept.
    const std::string& input = job.src;
    struct stat opened;
    if (::fstat(held.get(), &opened) != 0) throw_os_error(job.src);
    std::string domain = job.codec;
    std::string delimiter = ",";
    // --optimize query keeps a file searchable: a queryable codec that reads
    // it is taken (qjson for NDJSON, which auto's bake-off weighs against
    // codecs that answer no query), and its queryable form kept even where
    // a raw container would be smaller.
    const bool searchable = job.codec == "auto" && job.optimize == "query";
    if (job.codec == "auto") {
      Selection sel = ops.auto_select(input, job.optimize);
      if (searchable) sel = searchable_choice(input, sel);
      domain = sel.domain;
      if (sel.delimiter) delimiter = *sel.delimiter;
    }
    const std::string parent = folder_of(job.dst);
    const std::string base = job.dst.substr(job.dst.rfind('/') + 1);
    const OpenDirectory folder = mirror_folder(job.dst_root, parent, job.src_root);
    // Nothing at the container's name is this run's, and nothing there is
    // replaced: a container that already holds exactly the source (an
    // earlier migration's, decoded again here) is left as it is and counts
    // as done; anything else is named, and nothing is encoded for it.
    if (const std::optional<struct stat> there = folder.stat_entry(base)) {
      if (!S_ISREG(there->st_mode) || !holds_source(ops, job.dst, held.get(), job.src)) throw NameTaken(taken(job.dst, *there));
      Json r;
      r["src"] = job.src;
      r["dst"] = job.dst;
      r["codec"] = written_codec(job.dst).value_or("");
      r["orig"] = static_cast<uint64_t>(opened.st_size);
      r["qv5"] = static_cast<uint64_t>(there->st_size);
      r["queryable"] = is_queryable_qv5(job.dst);
      r["sec"] = clock() - t0;
      r["ok"] = true;
      return r;
    }

    // The container is as private as its source: a new one gets the
    // source's read and write bits, whatever the umask would allow.
    struct stat st;
    if (::fstat(held.get(), &st) != 0) throw_os_error(job.src);
    CompressOptions opts;
    opts.delimiter = delimiter;
    opts.quiet = true;
    opts.new_file_mode = st.st_mode & 0666;
    opts.input_as = WalkedFile::of(opened);
    opts.keep_queryable = searchable && (domain == "qcolumnar" || domain == "qjson");
    OwnOutput out(folder, base, job.dst);
    uint64_t written = 0;
    try {
      written = ops.compress(domain, input, out.path(), opts);
    } catch (const InputChanged&) {
      Json r = failure("changed while it was being migrated");
      r["changed"] = true;
      return r;
    }

    // A file written to while it was read is in the container as no moment
    // of it ever was: reported changed, and the container goes (unplaced).
    struct stat after;
    if (::stat(job.src.c_str(), &after) != 0 || !WalkedFile::of(opened).same(after)) {
      Json r = failure("changed while it was being migrated");
      r["changed"] = true;
      return r;
    }
    // The source's owner reads the copy, and nobody else beyond what the
    // source allowed (where this process may not give the owner, the copy
    // is its own, the group's bits taken away).
    static_cast<void>(out.take_owner(FileOwner::of(opened)));
    // The codec the container holds: the raw fallback where the chosen one
    // did not pay.
    const std::string codec = written_codec(out.path()).value_or(domain);
    try {
      out.place_new();
    } catch (const NameTaken& e) {
      throw NameTaken(std::string(e.what()) + "; left as it is");
    }
    const std::optional<uint64_t> orig = static_cast<uint64_t>(after.st_size);
    Json r;
    r["src"] = job.src;
    r["dst"] = job.dst;
    r["codec"] = codec;
    r["orig"] = *orig;
    r["qv5"] = written;
    // What was written, asked of the container itself: the summary calls
    // the run searchable only where every container answers queries.
    r["queryable"] = is_queryable_qv5(job.dst);
    r["sec"] = clock() - t0;
    r["ok"] = true;
    return r;
  } catch (const ExitRequest& e) {
    return failure("exit " + std::to_string(e.status));
  } catch (const Error& e) {
    // The reason in the words every program gives ("PATH: permission
    // denied"), never the error's internal kind.
    return failure(error_sentence(e));
  } catch (const std::bad_alloc& e) {
    return failure(error_sentence(e));
  }
}

std::string human(double n) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  for (const char* unit : units) {
    if (std::fabs(n) < 1024 || std::string_view(unit) == "TB") return format_fixed(n, 1) + " " + unit;
    n /= 1024;
  }
  return {};  // not reached: "TB" returns
}

std::string fmt_dur(double sec) {
  if (sec < 90) return format_fixed(sec, 0) + "s";
  if (sec < 5400) return format_fixed(sec / 60, 1) + " min";
  if (sec < 172800) return format_fixed(sec / 3600, 1) + " h";
  return format_fixed(sec / 86400, 1) + " days";
}

std::string fmt_g(double v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%g", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void mirror_owner(int fd, const std::string& source, const std::string& shown) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  mode_t mode = st.st_mode & 07777;
  if (::geteuid() != 0) mode |= S_IRWXU;
  static_cast<void>(give_owner(fd, FileOwner{st.st_uid, st.st_gid, mode}, shown));
}

}  // namespace detail

}  // namespace qv5::migrate
