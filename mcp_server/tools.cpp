#include "mcp_server/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>

#include "core/errors.hpp"
#include "core/fifo_output.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/process.hpp"
#include "core/program.hpp"
#include "core/unicode.hpp"
#include "engine/qv5.hpp"

namespace qv5::mcp {
namespace {

const char* const COMPRESS_DESCRIPTION =
    "Compress a file to QV-5 (verified lossless). `domain`: auto | columnar | json | log | ssh |\n"
    "    vcf | osm | jsondoc | dicom | qcolumnar | qjson. Set queryable=True for a queryable codec:\n"
    "    qcolumnar for a delimited table, qjson for NDJSON (domain auto, qcolumnar or qjson; queryable in\n"
    "    place, still byte-exact).\n"
    "    Returns the codec chosen, output path, sizes, ratio, and the lossless check.";
const char* const INFO_DESCRIPTION =
    "Inspect an QV-5 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
    "    row-groups), and integrity-trailer status. Use this before querying.";
const char* const QUERY_DESCRIPTION =
    "Run a SQL-ish query over a queryable (qcolumnar) QV-5 archive, reading only the blocks the\n"
    "    query touches (zone-map pushdown). Example sql:\n"
    "      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n"
    "    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows.";
const char* const VERIFY_DESCRIPTION =
    "Verify an QV-5 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n"
    "    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered.";

// `path` against the server's working directory. Not normalised: ".." after
// a symbolic link means what the kernel says it means.
std::string absolute(const Layout& layout, const std::string& path) {
  // The file tests and the child would both see the path cut at the NUL.
  if (path.find('\0') != std::string::npos) throw ValueError("a path holds a NUL byte");
  if (!path.empty() && path[0] == '/') return path;
  // The server's own standard input or output, as every program takes it:
  // never a file of that name in the working directory.
  if (path == "-") return path;
  if (layout.cwd.empty())
    throw OSError(ENOENT, "cannot resolve the relative path '" + path + "': working directory unknown", true);
  return layout.cwd + "/" + path;
}

// Why the input `given` (found at `path`) cannot be read, in the sentence
// the programs give ("error: GIVEN: is a folder", "no such file", "not a
// regular file"); nullopt for a regular file or a symbolic link to one. A
// FIFO is refused unopened: nobody may ever write to it.
std::optional<std::string> input_refusal(const std::string& given, const std::string& path) {
  try {
    check_regular_input(path);
    return std::nullopt;
  } catch (const OSError& e) {
    // Said of the path as the client gave it.
    return "error: " + given + ": " + what_happened(e);
  }
}

// Whether the path may be replaced by a compress run: nothing is there, or
// a regular file that opens with the container or the framed-stream magic.
// Only a regular file is ever opened to look: opening a pipe, a FIFO or a
// terminal for reading (/dev/stdout is the server's own reply stream) would
// take bytes meant for someone else, and none of them holds a container
// that compress replaces.
bool may_replace(const std::string& given) {
  const std::string& path = output_os_path(given);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Non-blocking, in case the name was changed into a FIFO since the stat;
  // what was opened must be the file that was judged.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    ::close(fd);
    return false;
  }
  char head[4];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  const std::string_view magic(head, got);
  return magic == MAGIC || magic == MAGIC_STREAM;
}

bool path_lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// An empty file made at a free name, O_EXCL, to hold that name for the
// child that writes there. What the child replaced it with is its output,
// which takes the mode of the file it replaces: the claim has the one any
// new file gets (0666 less the umask), as an output the user named does.
// The claim itself, still empty and still the one made, goes again.
class NameClaim {
 public:
  explicit NameClaim(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) return;
      throw_os_error(path_);
    }
    const bool seen = ::fstat(fd, &made_) == 0;
    ::close(fd);
    if (!seen) {
      ::unlink(path_.c_str());
      throw_os_error(path_);
    }
    held_ = true;
  }
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;
  ~NameClaim() { release_unless_written(); }
  bool held() const { return held_; }
  void release_unless_written() {
    if (!held_) return;
    held_ = false;
    struct stat now;
    if (::lstat(path_.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == made_.st_dev &&
        now.st_ino == made_.st_ino && now.st_size == 0)
      ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  struct stat made_ {};
  bool held_ = false;
};

std::string normalise(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Each CR LF pair and each lone CR becomes LF.
std::string universal_newlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

std::string decoded(const std::string& raw) {
  if (!utf8_valid(raw)) utf8_decode_strict(raw);  // throws with the position
  return universal_newlines(raw);
}

}  // namespace

Layout Layout::from_program(const std::string& program, const std::string& cwd) {
  std::string full = program;
  if (full.empty() || full[0] != '/') full = cwd + "/" + program;
  Layout l;
  l.here = parent_of(normalise(full));
  l.root = parent_of(l.here);
  l.qv5 = (l.root == "/" ? "" : l.root) + "/qv5";
  l.cwd = cwd;
  return l;
}

Layout Layout::current() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) throw_os_error(errno, "/proc/self/exe");
  std::string cwd;
  if (char* c = ::getcwd(nullptr, 0)) {
    cwd = c;
    ::free(c);
  }
  return from_program(std::string(buf, static_cast<size_t>(n)), cwd);
}

std::string default_output_path(const std::string& input_path) {
  return input_path.substr(0, extension_start(input_path)) + ".qv5";
}

std::string size_line(const std::string& path, uint64_t size) {
  return "\noutput: " + path + " (" + group_digits(static_cast<int64_t>(size)) + " bytes)";
}

namespace detail {

std::string child_text(const std::string& out, const std::string& err, int status) {
  std::string text = decoded(out);
  const std::string err_text = decoded(err);
  if (!strip_utf8(err_text).empty()) {
    text += '\n';
    text += err_text;
  }
  const std::string_view trimmed = strip_utf8(text);
  if (trimmed.empty()) return "(exit " + std::to_string(status) + ", no output)";
  return std::string(trimmed);
}

std::string run(const Layout& layout, const std::vector<std::string>& args, double timeout, bool* failed) {
  std::vector<std::string> argv{layout.qv5};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.cwd = layout.root;
  options.timeout = timeout;
  const ProcessResult r = run_process(argv, options);
  if (failed) *failed = r.status != 0;
  if (r.status == -SIGXFSZ) {
    // The file-size limit the server runs under (ulimit -f) ended the run
    // in the middle of a write; the program removes its temporary output
    // as it ends, so nothing of the run is left at the output's name.
    const std::string said = child_text(r.out, r.err, r.status);
    const std::string sentence = "error: the file size limit (ulimit -f) stopped qv5 " +
                                 (args.empty() ? std::string() : args[0]) + ": no output was written";
    const bool silent = strip_utf8(decoded(r.out)).empty() && strip_utf8(decoded(r.err)).empty();
    return silent ? sentence : said + "\n" + sentence;
  }
  return child_text(r.out, r.err, r.status);
}

}  // namespace detail

namespace {
// A check that refuses the call before anything runs: an error call too.
std::string refused(bool* failed, std::string text) {
  if (failed) *failed = true;
  return text;
}
}  // namespace

namespace {
// The domains the tool offers (its description and its schema name them);
// anything else, an option such as "--help" above all, never reaches the
// child. With queryable, only those that give a queryable container.
constexpr const char* kDomains[] = {"auto", "columnar", "json",    "log",   "ssh",       "vcf",
                                    "osm",  "jsondoc",  "dicom",   "qcolumnar", "qjson"};
constexpr const char* kQueryableDomains[] = {"auto", "qcolumnar", "qjson"};

std::vector<std::string> listed(const auto& names) { return {std::begin(names), std::end(names)}; }

bool known_domain(const std::string& domain) {
  for (const char* d : kDomains)
    if (domain == d) return true;
  return false;
}

std::string domain_list() {
  std::string out;
  for (const char* d : kDomains) out += std::string(out.empty() ? "" : ", ") + d;
  return out;
}

// What a compress asked to be queryable writes: the queryable codec that
// reads the input (qcolumnar a delimited table, with the delimiter sniffed
// from it; qjson NDJSON), as the family sniffing of `qv5 compress auto`
// sees the file. `domain` is "auto" or the codec the client named, which
// must be the one that reads the input. Anything else is refused, never
// written as a queryable container that answers nothing: a qcolumnar
// container reads NDJSON lines as CSV rows.
struct QueryableChoice {
  std::vector<std::string> args;  // the codec and its options, for `qv5 compress`
  std::string refusal;            // or why there is none
};

QueryableChoice queryable_codec(const std::string& given, const std::string& path, const std::string& domain,
                                bool queryable) {
  const std::optional<Selection> sel = queryable_selection(path);
  if (!sel)
    return {{}, "error: " + given + " is neither a delimited table nor NDJSON, the inputs the queryable codecs read "
                "(qcolumnar, qjson); compress it " +
                    (queryable ? std::string("without queryable") : "with another domain")};
  const std::string& codec = sel->domain;
  const std::string what = codec == "qcolumnar" ? "a delimited table" : "NDJSON";
  if (domain != "auto" && domain != codec)
    return {{}, "error: " + given + " is " + what + ", which " + domain + " does not read; use " + codec +
                    " or domain auto"};
  std::vector<std::string> args{codec};
  if (sel->delimiter) args.insert(args.end(), {"--delim", *sel->delimiter});
  return {args, ""};
}
}  // namespace

std::string qv5_compress(const Layout& layout, const std::string& input_path, const std::string& output_path,
                         const std::string& domain, bool queryable, bool* failed) {
  // A FIFO named as the output is opened before anything is answered, as
  // every writer opens one, without waiting for a reader: one already there
  // gets its end whatever this call answers (the descriptor is held until
  // it returns), and the run writes the container to it. A path that does
  // not resolve is refused below in its own words.
  FifoOutput fifo;
  if (!output_path.empty()) {
    try {
      fifo = open_fifo_without_waiting(absolute(layout, output_path));
    } catch (const Error&) {
    }
  }
  const std::vector<std::string> queryable_domains = listed(kQueryableDomains);
  if (queryable && std::find(queryable_domains.begin(), queryable_domains.end(), domain) == queryable_domains.end())
    return refused(failed, "error: domain '" + domain +
                               "' names no queryable codec; with queryable the domain is auto, qcolumnar or qjson");
  if (!queryable && !known_domain(domain))
    return refused(failed, "error: unknown domain '" + domain + "'; the domains are " + domain_list());
  if (input_path.empty()) return refused(failed, "error: input_path is empty: no file is named");
  if (auto why = input_refusal(input_path, absolute(layout, input_path))) return refused(failed, *why);
  const bool chosen = output_path.empty();
  const std::string out = chosen ? default_output_path(input_path) : output_path;
  const std::string out_abs = absolute(layout, out);
  // An agent's output path could name any file of the user's; only a
  // container that compress would replace anyway may be overwritten. A name
  // this tool chose replaces nothing at all: trips.csv and trips.ndjson
  // both default to trips.qv5, and the second must not take the first's
  // place.
  if (chosen && path_lexists(out_abs))
    return refused(failed, "error: output_path was not given, and the default output " + out +
                               " already exists; nothing was written (give output_path to write elsewhere, or to "
                               "replace that container)");
  // A FIFO is written through, never replaced; with no reader the run
  // would wait for one, which a tool call may not do.
  if (!chosen && fifo.fifo && fifo.writer.get() < 0)
    return refused(failed, "error: " + out + ": a FIFO that no reader has open; nothing was written (open its "
                               "reader first: the tool does not wait for one)");
  if (!chosen && !fifo.fifo && !may_replace(out_abs))
    return refused(failed, "error: output exists and is not a QV-5 container: " + out);
  std::vector<std::string> codec{domain};
  // A queryable codec named without queryable is that codec as `qv5
  // compress` runs it (a raw container where that is smaller), on the input
  // it reads and with the delimiter sniffed, as with queryable.
  if (queryable || domain == "qcolumnar" || domain == "qjson") {
    QueryableChoice choice = queryable_codec(input_path, absolute(layout, input_path), domain, queryable);
    if (!choice.refusal.empty()) return refused(failed, choice.refusal);
    codec = std::move(choice.args);
  }
  // The chosen name is claimed before the child runs (created, empty, only
  // while nothing is there), so a file put there meanwhile is not replaced
  // either; a run that writes nothing leaves no claim behind.
  std::optional<NameClaim> claim;
  if (chosen) {
    claim.emplace(out_abs);
    if (!claim->held())
      return refused(failed, "error: output_path was not given, and the default output " + out +
                                 " already exists; nothing was written (give output_path to write elsewhere, or to "
                                 "replace that container)");
  }
  std::vector<std::string> args{"compress", codec.front(), absolute(layout, input_path), out_abs};
  args.insert(args.end(), codec.begin() + 1, codec.end());
  // Queryable was asked: a raw container, smaller as it may be, would
  // answer no query, so the queryable encoding is kept whatever its size.
  if (queryable) args.push_back("--keep-queryable");
  bool run_failed = false;
  std::string text = detail::run(layout, args, TOOL_TIMEOUT, &run_failed);
  if (failed) *failed = run_failed;
  if (claim) claim->release_unless_written();
  // A failed run wrote nothing: a container already at the path is not its
  // output.
  // A FIFO's reader took the container: its size is the report's.
  struct stat st;
  if (!run_failed && fifo.fifo) text += "\noutput: " + out + " (a FIFO: the container went to its reader)";
  else if (!run_failed && ::stat(out_abs.c_str(), &st) == 0)
    text += size_line(out, static_cast<uint64_t>(st.st_size));
  return text;
}

namespace {
std::string run_on_file(const Layout& layout, const char* subcommand, const std::string& qv5_path,
                        const std::vector<std::string>& extra, bool* failed) {
  if (qv5_path.empty()) return refused(failed, "error: qv5_path is empty: no file is named");
  const std::string path = absolute(layout, qv5_path);
  if (auto why = input_refusal(qv5_path, path)) return refused(failed, *why);
  std::vector<std::string> args{subcommand, path};
  args.insert(args.end(), extra.begin(), extra.end());
  return detail::run(layout, args, TOOL_TIMEOUT, failed);
}
}  // namespace

std::string qv5_info(const Layout& layout, const std::string& qv5_path, bool* failed) {
  return run_on_file(layout, "info", qv5_path, {}, failed);
}

std::string qv5_query(const Layout& layout, const std::string& qv5_path, const std::string& sql, bool* failed) {
  // After "--", so that a statement such as "--help" stays the query.
  return run_on_file(layout, "sql", qv5_path, {"--", sql}, failed);
}

std::string qv5_verify_integrity(const Layout& layout, const std::string& qv5_path, bool* failed) {
  return run_on_file(layout, "integrity", qv5_path, {}, failed);
}

void register_tools(Server& server, const Layout& layout) {
  const auto text = [](const char* name) { return Param{name, ParamType::String, std::nullopt}; };
  const auto str = [](const Json& args, const char* name) { return args[name].get<std::string>(); };
  server.add_tool({"qv5_compress", COMPRESS_DESCRIPTION,
                   {text("input_path"), Param{"output_path", ParamType::String, Json("")},
                    Param{"domain", ParamType::String, Json("auto"), listed(kDomains)},
                    Param{"queryable", ParamType::Boolean, Json(false)}},
                   // With queryable, the domain is one that gives a queryable container.
                   Json::array({{{"if", {{"properties", {{"queryable", {{"const", true}}}}}, {"required", {"queryable"}}}},
                                 {"then", {{"properties", {{"domain", {{"enum", listed(kQueryableDomains)}}}}}}}}})},
                  [layout, str](const Json& a) {
                    ToolResult r;
                    r.text = qv5_compress(layout, str(a, "input_path"), str(a, "output_path"), str(a, "domain"),
                                          a["queryable"].get<bool>(), &r.failed);
                    return r;
                  },
                  // A call refused for its arguments still gives a FIFO's
                  // waiting reader its end, as every refusal of the tool does.
                  [layout](const Json& given) {
                    const auto out = given.find("output_path");
                    if (out == given.end() || !out->is_string() || out->get<std::string>().empty()) return;
                    try {
                      static_cast<void>(open_fifo_without_waiting(absolute(layout, out->get<std::string>())));
                    } catch (const Error&) {
                    }
                  });
  server.add_tool({"qv5_info", INFO_DESCRIPTION, {text("qv5_path")}}, [layout, str](const Json& a) {
    ToolResult r;
    r.text = qv5_info(layout, str(a, "qv5_path"), &r.failed);
    return r;
  });
  server.add_tool({"qv5_query", QUERY_DESCRIPTION, {text("qv5_path"), text("sql")}}, [layout, str](const Json& a) {
    ToolResult r;
    r.text = qv5_query(layout, str(a, "qv5_path"), str(a, "sql"), &r.failed);
    return r;
  });
  server.add_tool({"qv5_verify_integrity", VERIFY_DESCRIPTION, {text("qv5_path")}}, [layout, str](const Json& a) {
    ToolResult r;
    r.text = qv5_verify_integrity(layout, str(a, "qv5_path"), &r.failed);
    return r;
  });
}

}  // namespace qv5::mcp
