#include "archive/bundle/bundle.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5::bundle {

namespace {

const std::string kNotABundle = " is not an QV-5 bundle";

void say(const std::string& line) { out_line(line); }

std::string shown(std::string_view text) { return py_repr_str(text); }

// ---------------------------------------------------------------- paths

std::string current_dir() {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) throw_os_error(".");
  return cwd.get();
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Lexical normalisation: empty and "." components dropped, ".." removes the
// component before it (at the root of an absolute path it is dropped; leading
// ones of a relative path stay). No symbolic link is looked at.
std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path[0] == '/';
  std::vector<std::string> out;
  for (std::string& part : split_path(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back(part);
      continue;
    }
    out.push_back(std::move(part));
  }
  std::string joined;
  for (const std::string& part : out) {
    if (!joined.empty()) joined += "/";
    joined += part;
  }
  if (absolute) return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::string abspath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return normpath(path);
  return normpath(current_dir() + "/" + path);
}

bool has_dotdot(std::string_view path) {
  for (const std::string& part : split_path(path))
    if (part == "..") return true;
  return false;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string basename_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when `path` is `root` or lies below it (both absolute, normalised).
bool is_under(const std::string& path, const std::string& root) {
  if (path == root) return true;
  const std::string prefix = root.back() == '/' ? root : root + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Creates `dir` and its missing parents; an existing directory is fine.
void make_dirs(const std::string& dir) {
  if (dir.empty()) throw OSError(ENOENT, dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw OSError(ec.value(), dir);
}

// ---------------------------------------------------------------- records

const Json& member(const Json& rec, const char* key, size_t index) {
  if (!rec.is_object() || !rec.contains(key))
    throw QV5Error("bundle manifest record " + std::to_string(index) + " has no " +
                   shown(key));
  return rec.at(key);
}

std::string text_field(const Json& rec, const char* key, size_t index) {
  const Json& v = member(rec, key, index);
  if (!v.is_string())
    throw QV5Error("bundle manifest record " + std::to_string(index) + ": " + shown(key) +
                   " is not a string");
  return v.get<std::string>();
}

int64_t int_field(const Json& rec, const char* key, size_t index) {
  const Json& v = member(rec, key, index);
  if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<uint64_t>() <= INT64_MAX : true))
    return v.get<int64_t>();
  throw QV5Error("bundle manifest record " + std::to_string(index) + ": " + shown(key) +
                 " is not an integer");
}

const Json& records_of(const Json& manifest) {
  if (!manifest.is_array()) throw QV5Error("bundle manifest is not a list");
  return manifest;
}

Json record_json(const EntryRecord& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["size"] = r.size;
  j["sha256"] = r.sha256;
  j["codec"] = r.codec;
  j["qv5_bytes"] = r.qv5_bytes;
  return j;
}

// ---------------------------------------------------------------- creation

// The name an input gets inside the bundle: its path relative to the working
// directory, or its final component when it lies outside.
std::string entry_name(const std::string& input) {
  const std::vector<std::string> a = split_path(abspath(input).substr(1));
  std::string cwd = normpath(current_dir());
  const std::vector<std::string> c =
      cwd == "/" ? std::vector<std::string>{} : split_path(cwd.substr(1));
  size_t k = 0;
  while (k < a.size() && k < c.size() && a[k] == c[k]) ++k;
  if (k < c.size()) return basename_of(input);  // leaves the working directory
  std::string rel;
  for (size_t i = k; i < a.size(); ++i) rel += (rel.empty() ? "" : "/") + a[i];
  return rel.empty() ? "." : rel;
}

// Entries come back under their names: two inputs under one name would
// leave only one of them on disk, so creation refuses the pair, naming both,
// before anything is compressed.
void check_distinct_names(const std::vector<std::string>& inputs) {
  std::map<std::string, const std::string*> taken;  // entry name -> the input named so
  for (const std::string& input : inputs) {
    const auto [at, fresh] = taken.try_emplace(entry_name(input_os_path(input)), &input);
    if (!fresh)
      throw QV5Error("cannot bundle " + shown(*at->second) + " and " + shown(input) +
                     " together: both would be named " + shown(at->first) + " in the bundle");
  }
}

bool keeps_queryable(const std::string& codec) {
  return codec == "qcolumnar" || codec == "qjson" || codec == "qjson2";
}

}  // namespace

// ---------------------------------------------------------------- reading

namespace detail {

Json parse_manifest(BytesView text, size_t entry_streams) {
  // A record is five short fields, and each names an entry stream that must
  // be there: the text is refused before parsing when the streams present
  // could not account for it, and so is any nesting a list of flat records
  // does not have.
  if (text.size() > (u128(entry_streams) + 1) * MANIFEST_RECORD_BYTES)
    throw QV5Error("bundle manifest of " + std::to_string(text.size()) + " bytes for " +
                   std::to_string(entry_streams) + " entries");
  try {
    return Json::parse(text.begin(), text.end(),
                       [](int depth, Json::parse_event_t, Json&) {
                         if (depth > 2) throw QV5Error("bundle manifest nested deeper than its records");
                         return true;
                       });
  } catch (const nlohmann::json::exception& e) {
    throw JSONDecodeError(e.what());
  }
}

Opened open(const std::string& path, uint64_t ceiling) {
  // The head first: a file of another kind is refused without being read.
  const Bytes head = read_head(path, 5);
  if (head.size() < 5 || BytesView(head).substr(0, 4) != MAGIC || static_cast<unsigned char>(head[4]) != BUNDLE_ID)
    throw QV5Error(shown(path) + kNotABundle);
  return open_bytes(read_file(path), path, ceiling);
}

Opened open_bytes(BytesView blob, const std::string& path, uint64_t ceiling) {
  if (blob.size() < 5 || BytesView(blob).substr(0, 4) != MAGIC ||
      static_cast<unsigned char>(blob[4]) != BUNDLE_ID)
    throw QV5Error(shown(path) + kNotABundle);
  Opened o;
  o.streams = unpack_container(blob, 5, ceiling);
  // The stream set is the whole file: nothing covers bytes after it, so a
  // file with more (a byte appended, another bundle after this one) is not
  // the bundle that was written, whatever its entries say.
  const size_t end = qv5::detail::stream_set_end(blob, 5);
  if (end < blob.size()) {
    const size_t after = blob.size() - end;
    throw QV5Error("corrupt bundle: " + std::to_string(after) + (after == 1 ? " byte follows" : " bytes follow") +
                   " its data");
  }
  const Bytes* manifest = o.streams.find("manifest");
  if (!manifest) throw QV5Error("corrupt bundle: it holds no manifest");
  o.manifest = parse_manifest(*manifest, o.streams.size() - 1);
  return o;
}

std::string manifest_text(const std::vector<EntryRecord>& records) {
  Json arr = Json::array();
  for (const EntryRecord& r : records) arr.push_back(record_json(r));
  return json_dumps(arr);
}

}  // namespace detail

std::vector<EntryRecord> list_entries(const std::string& path, uint64_t ceiling) {
  const Json manifest = detail::open(path, ceiling).manifest;
  std::vector<EntryRecord> out;
  size_t i = 0;
  for (const Json& rec : records_of(manifest)) {
    out.push_back({text_field(rec, "name", i), int_field(rec, "size", i), text_field(rec, "sha256", i),
                   text_field(rec, "codec", i), int_field(rec, "qv5_bytes", i)});
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------- create

std::vector<EntryRecord> create(const std::string& out_path, const std::vector<std::string>& inputs,
                                bool quiet) {
  check_distinct_output(out_path, inputs);
  check_distinct_names(inputs);
  // Written after every entry is encoded: a place it cannot go is refused
  // before the first.
  check_output_file(out_path);
  StreamMap streams;
  std::vector<EntryRecord> records;
  std::vector<std::string> stored;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A folder, a FIFO or a device said as what it is; standard input ("-")
    // is read, and named in the bundle, as /dev/stdin is. Held open to the
    // end of the entry: the entry vouches for the file only as it stood at
    // this open.
    const InputFile held(inputs[i]);
    const std::string& input = input_os_path(inputs[i]);
    const std::string name = entry_name(input);
    // The manifest is JSON text, which holds only Unicode: a name made of
    // other bytes could not be written back under the same name.
    if (!utf8_valid(name))
      throw QV5Error("cannot bundle " + bytes_repr(input) + ": its entry name " + bytes_repr(name) +
                     " is not valid UTF-8");

    std::string codec;
    Bytes inner;
    {
      TempFile tmp(".qv5", "tmp");
      tmp.close();
      Selection sel{"log", std::string(",")};
      try {
        sel = auto_select(input, "query");
      } catch (const std::exception&) {
        sel = Selection{"log", std::string(",")};
      }
      codec = sel.domain;
      CompressOptions opts;
      opts.delimiter = sel.delimiter && !sel.delimiter->empty() ? *sel.delimiter : ",";
      opts.quiet = true;
      opts.keep_queryable = keeps_queryable(codec);
      opts.input_as = held.opened();
      compress(codec, input, tmp.path(), opts);
      inner = read_file(tmp.path());
    }

    // Read a MiB at a time: an entry of 1 GiB is never held whole to be
    // vouched for.
    uint64_t size = 0;
    const std::string digest = sha256_file(input, &size);
    held.check();
    // The gate checked what the codec read; this second read is what the
    // manifest vouches for. They differ only when the file changed meanwhile.
    const auto split = qv5::detail::split_integrity(inner);
    if (!split.digest || hex_encode(*split.digest) != digest)
      throw QV5Error("input " + shown(input) + " changed while it was being bundled");

    const std::string stream = "e" + std::to_string(i);
    EntryRecord rec{name, static_cast<int64_t>(size), digest, codec,
                    static_cast<int64_t>(inner.size())};
    streams.set(stream, std::move(inner));
    stored.push_back(stream);
    if (!quiet)
      say("  + " + escape_controls(name) + ": " + group_digits(rec.size) + " -> " + group_digits(rec.qv5_bytes) + " B (" +
          codec + ")");
    records.push_back(std::move(rec));
  }

  streams.set("manifest", detail::manifest_text(records));
  Bytes file = Bytes(MAGIC) + static_cast<char>(BUNDLE_ID);
  file += pack(streams, 9, B_XZ, stored).blob;
  streams.clear();
  OutputFile out = stage_output(out_path, file);
  // Each entry passed the compress gate, which decodes it as extract will;
  // the bundle around them is read back as list, verify and extract open
  // it, at their default settings, before it takes its place.
  if (const std::string* staged = out.staged_path()) {
    bool same = false;
    try {
      same = list_entries(*staged, DEFAULT_DECODE_LIMIT) == records;
    } catch (const Error&) {
      same = false;
    }
    if (!same)
      throw RequestRefused(out_path + " is not written: it does not read back as the bundle it should be");
  }
  out.commit();

  if (!quiet) {
    int64_t total = 0;
    for (const EntryRecord& r : records) total += r.size;
    say("bundle: " + std::to_string(records.size()) + " entries, " + group_digits(total) + " -> " +
        group_digits(static_cast<int64_t>(file.size())) + " B");
  }
  return records;
}

// ---------------------------------------------------------------- extract

namespace {

// The path of the entry `name` below the output directory, as components,
// when the name stays inside it lexically (".." taken away first, so it is
// never walked); nullopt otherwise.
std::optional<std::vector<std::string>> entry_components(const std::string& name, const std::string& outdir,
                                                         const std::string& outdir_abs) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const std::string dest_abs = abspath(join(outdir, name));
  if (dest_abs == outdir_abs || !is_under(dest_abs, outdir_abs)) return std::nullopt;
  const size_t skip = outdir_abs == "/" ? 1 : outdir_abs.size() + 1;
  return split_path(dest_abs.substr(skip));
}

// Refuses records (all, or those named `entry`) of which two would be
// written to one file under `outdir`: a run never writes one entry over
// another it wrote, which would lose the first without a word. Creation
// gives every entry a name of its own; a bundle made before it did, or by
// hand, may still hold one twice. Names that are unsafe are left to the
// caller, which refuses them in its own words.
void check_one_file_each(const Json& records, const std::optional<std::string>& entry, const std::string& outdir,
                         const std::string& outdir_abs) {
  std::map<std::vector<std::string>, std::string> placed;  // below outdir -> the name placed there
  size_t index = 0;
  for (const Json& rec : records) {
    const std::string name = text_field(rec, "name", index++);
    if (entry && name != *entry) continue;
    auto parts = entry_components(name, outdir, outdir_abs);
    if (!parts) continue;
    const auto [at, fresh] = placed.try_emplace(std::move(*parts), name);
    if (fresh) continue;
    throw QV5Error((at->second == name ? "two entries are named " + shown(name)
                                       : "entries " + shown(at->second) + " and " + shown(name) +
                                             " are written to the same file") +
                   ": extracting both would write one over the other");
  }
}

}  // namespace

std::vector<std::string> extract(const std::string& path, const std::string& outdir,
                                 const std::optional<std::string>& entry, bool quiet,
                                 uint64_t ceiling) {
  // Standard output ("-") is no folder, as /dev/stdout is none.
  if (outdir == "-") throw_os_error(ENOTDIR, outdir);
  detail::Opened opened = detail::open(path, ceiling);
  const Json& records = records_of(opened.manifest);
  const std::string outdir_abs = abspath(outdir);
  // Before the output directory is made, so that a refusal leaves nothing.
  check_one_file_each(records, entry, outdir, outdir_abs);
  // Everything is made relative to this descriptor, component by component
  // and never through a link, so no link on the way (there already, or put
  // there while extracting) can carry an entry out of the directory or
  // write through to a file it points at.
  std::optional<OpenDirectory> root;
  // A refused or failed extraction takes back what it made: the files it
  // created (newest first, each only while it is still the file written),
  // then the directories it created, deepest first. A file or directory
  // that was there before stays; a file it replaced keeps the entry's
  // verified bytes.
  struct MadeFile {
    std::vector<std::string> parts;  // below the output directory
    dev_t dev;
    ino_t ino;
  };
  struct Undo {
    explicit Undo(const std::optional<OpenDirectory>& r) : root(r) {}
    const std::optional<OpenDirectory>& root;
    std::vector<MadeFile> files;
    std::vector<std::string> dirs;
    bool done = false;
    ~Undo() {
      if (done) return;
      for (auto it = files.rbegin(); it != files.rend() && root; ++it) {
        try {
          std::optional<OpenDirectory> sub;
          for (size_t k = 0; k + 1 < it->parts.size(); ++k)
            sub = (sub ? *sub : *root).subdirectory(it->parts[k], /*create=*/false);
          const OpenDirectory& parent = sub ? *sub : *root;
          const auto st = parent.stat_entry(it->parts.back());
          if (st && S_ISREG(st->st_mode) && st->st_dev == it->dev && st->st_ino == it->ino)
            ::unlinkat(parent.fd(), it->parts.back().c_str(), 0);
        } catch (const OSError&) {
          // Its directory is gone or was replaced: nothing of ours is left there.
        }
      }
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
    }
  } undo(root);
  {
    std::vector<std::string> missing;
    for (std::string d = outdir; !d.empty() && !path_exists(d);) {
      missing.push_back(d);
      const std::string up = std::filesystem::path(d).parent_path().string();
      if (up == d) break;
      d = up;
    }
    undo.dirs.assign(missing.rbegin(), missing.rend());
  }
  make_dirs(outdir);
  root.emplace(outdir);
  struct stat bundle_st;
  if (::stat(input_os_path(path).c_str(), &bundle_st) != 0) throw_os_error(path);

  std::vector<std::string> written;
  size_t i = 0;
  for (const Json& rec : records) {
    const size_t index = i++;
    const std::string name = text_field(rec, "name", index);
    if (entry && name != *entry) continue;

    const std::string dest = join(outdir, name);
    // Names with ".." are written at their normalised path.
    const std::string target = has_dotdot(dest) ? normpath(dest) : dest;
    const auto parts = entry_components(name, outdir, outdir_abs);
    if (!parts) throw QV5Error("unsafe entry path " + shown(name));

    const std::string stream = "e" + std::to_string(index);
    const Bytes& inner = opened.streams.at(stream);
    // A bundle never holds another bundle; decoding one would turn the
    // destination into a directory.
    if (inner.size() >= 5 && BytesView(inner).substr(0, 4) == MAGIC &&
        static_cast<unsigned char>(inner[4]) == BUNDLE_ID)
      throw QV5Error("entry " + shown(name) + " holds a nested bundle");
    const std::string sha = text_field(rec, "sha256", index);
    const int64_t size = int_field(rec, "size", index);

    // A link already at the destination is named in the refusal: it is what
    // the user has to look at, not the entry's name.
    auto link_refusal = [&](size_t upto) {
      std::string link = outdir;
      for (size_t k = 0; k <= upto; ++k) link = join(link, (*parts)[k]);
      return QV5Error("unsafe entry path " + shown(name) + ": " + shown(link) + " is a symbolic link");
    };
    std::optional<OpenDirectory> sub;
    std::string made = outdir;
    for (size_t k = 0; k + 1 < parts->size(); ++k) {
      made = join(made, (*parts)[k]);
      try {
        const bool missing = !(sub ? *sub : *root).stat_entry((*parts)[k]);
        sub = (sub ? *sub : *root).subdirectory((*parts)[k], /*create=*/true);
        if (missing) undo.dirs.push_back(made);
      } catch (const OSError& e) {
        if (e.err() == ELOOP) throw link_refusal(k);
        throw;
      }
    }
    const OpenDirectory& parent = sub ? *sub : *root;
    const std::string& base = parts->back();
    const auto existing = parent.stat_entry(base);
    if (existing) {
      if (S_ISLNK(existing->st_mode)) throw link_refusal(parts->size() - 1);
      if (existing->st_dev == bundle_st.st_dev && existing->st_ino == bundle_st.st_ino)
        throw SameFileError("output " + py_repr_str(target) + " is the same file as input " + py_repr_str(path));
    }
    OutputFile out(parent, base, target);
    {
      TempFile tmp(".qv5", "tmp");
      tmp.write(inner);
      tmp.close();
      // The staged file is dropped, and an existing one kept, on a mismatch.
      if (decompress_staged(tmp.path(), out, ceiling) != sha)
        throw QV5Error("entry " + shown(name) + " failed manifest sha256");
    }
    out.commit();
    if (!existing) {
      if (const auto st = parent.stat_entry(base)) undo.files.push_back({*parts, st->st_dev, st->st_ino});
    }
    if (!quiet) say("  = " + escape_controls(name) + " (" + group_digits(size) + " B, sha256 verified)");
    written.push_back(dest);
  }
  if (entry && written.empty()) throw NoSuchEntry("no entry named " + shown(*entry));
  undo.done = true;
  return written;
}

// ---------------------------------------------------------------- verify, subset

namespace {
// check on an opened bundle; `report` prints its lines.
std::string check_opened(const detail::Opened& opened, uint64_t ceiling, bool report) {
  const Json& records = records_of(opened.manifest);
  // The names are judged as extract judges them, against a directory that
  // is never made: a name no extraction would write is a damaged bundle.
  const std::string root = "/bundle";
  check_one_file_each(records, std::nullopt, root, root);
  size_t i = 0;
  for (const Json& rec : records) {
    const size_t index = i++;
    const std::string name = text_field(rec, "name", index);
    if (!entry_components(name, root, root)) throw QV5Error("unsafe entry path " + shown(name));
    const Bytes& inner = opened.streams.at("e" + std::to_string(index));
    const BytesView magic = BytesView(inner).substr(0, 4);
    if (inner.size() >= 5 && magic == MAGIC && static_cast<unsigned char>(inner[4]) == BUNDLE_ID)
      throw QV5Error("entry " + shown(name) + " holds a nested bundle");
    // Extraction takes single-file containers only.
    if (magic == MAGIC_STREAM) throw QV5Error("not a single-file container: " + shown(name));
    const std::string sha = text_field(rec, "sha256", index);
    // Checked against its own trailer on the way, hashed a piece at a time.
    PieceDecode entry(inner, name, ceiling, std::nullopt);
    uint64_t total = 0;
    if (hex_encode(entry.run([&](BytesView piece) { total += piece.size(); })) != sha)
      throw QV5Error("entry " + shown(name) + " failed manifest sha256");
    if (!report) continue;
    // What extracting it would report, without a destination.
    say("[" + entry.label() + "] decompressed " + escape_controls(name) + " (" +
        group_digits(static_cast<int64_t>(total)) + " bytes, hashed, nothing written)");
    say(entry.declared_digest() ? "  integrity: SHA-256 verified (decode == original)"
                                : "  (no integrity hash in file)");
  }
  return std::to_string(records.size()) + " entries byte-exact";
}
}  // namespace

std::string check(const std::string& path, uint64_t ceiling) {
  return check_opened(detail::open(path, ceiling), ceiling, true);
}

std::pair<bool, std::string> verify(const std::string& path) { return {true, check(path)}; }

std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selector>& sel, bool quiet) {
  std::vector<std::string> names;
  for (const EntryRecord& r : list_entries(in_path)) names.push_back(r.name);
  std::vector<std::string> chosen;
  for (const Selector& s : sel) {
    if (const std::string* name = std::get_if<std::string>(&s)) {
      chosen.push_back(*name);
      continue;
    }
    int64_t k = std::get<int64_t>(s);
    const int64_t n = static_cast<int64_t>(names.size());
    if (k < 0) k += n;
    if (k < 0 || k >= n) throw IndexError("list index out of range");
    chosen.push_back(names[static_cast<size_t>(k)]);
  }

  TempDirectory tmp("tmp");
  std::vector<std::string> kept;
  for (const std::string& name : chosen) {
    extract(in_path, tmp.path(), name, /*quiet=*/true);
    // Where extraction wrote it: "a/../b.csv" lands at b.csv.
    kept.push_back(normpath(join(tmp.path(), name)));
  }
  create(out_path, kept, quiet);
  return chosen;
}

// ---------------------------------------------------------------- engine hook

namespace {
// The engine hands every container with codec id 12 to extract when this
// library is loaded. A failed registration only leaves bundles unreadable
// through the engine; it must not abort the load.
const bool hook_registered = [] {
  try {
    set_bundle_extract_hook(
        [](const std::string& path, const std::string& outdir, uint64_t ceiling) {
          return extract(path, outdir, std::nullopt, false, ceiling);
        },
        [](BytesView blob, const std::string& name, uint64_t ceiling) {
          check_opened(detail::open_bytes(blob, name, ceiling), ceiling, false);
        });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}();
}  // namespace

}  // namespace qv5::bundle
