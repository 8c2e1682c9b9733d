// The routes behind the API: mode, schema and query on local or remote
// containers, and the two uploads (compress, page).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "apps/desktop/desktop.hpp"
#include "apps/page/page.hpp"
#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "engine/qv5.hpp"
#include "engine/searchable.hpp"
#include "engine/written_codec.hpp"
#include "readers/qv5reader.hpp"
#include "readers/reader_common.hpp"
#include "readers/remote.hpp"
#include "readers/select_request.hpp"

namespace qv5::desktop {

namespace {

constexpr int64_t kDefaultLimit = 1000;
constexpr int64_t kMaxLimit = 100000;
const char* const kGateRefused = "verification gate refused this file (no output written)";
const char* const kUploadTooLarge = "file too large for the desktop uploader";

Json value_json(const Value& v) {
  if (v.is_none()) return nullptr;
  if (v.is<bool>()) return v.as<bool>();
  if (v.is<int64_t>()) return v.as<int64_t>();
  if (v.is<BigInt>()) {
    if (auto small = v.as<BigInt>().to_int64()) return *small;
    return v.as<BigInt>().to_double();
  }
  if (v.is<double>()) return v.as<double>();
  if (v.is<std::string>()) return detail::cell_text(v.as<std::string>());
  Json out = Json::array();
  if (v.is<ValueList>())
    for (const Value& x : v.as<ValueList>()) out.push_back(value_json(x));
  if (v.is<ValueTuple>())
    for (const Value& x : v.as<ValueTuple>().items) out.push_back(value_json(x));
  if (v.is<ValueDict>()) {
    out = Json::object();
    const ValueDict& d = v.as<ValueDict>();
    for (size_t i = 0; i < d.size(); ++i) out[d.keys[i]] = value_json(d.values[i]);
  }
  return out;
}

Json stats_json(const Stats& stats) {
  Json o = Json::object();
  for (const auto& [k, v] : stats) o[k] = value_json(v);
  return o;
}

// The in-memory reader on a local path: a path that is no regular file
// (after links) is refused unopened, said as the programs say it ("PATH: no
// such file", "PATH: is a folder", "PATH: not a regular file"), with the
// path as given. The reader keeps its lower decode budget for files from
// outside.
QV5Reader open_local(const std::string& path) {
  check_regular_input(path);
  return QV5Reader(path, ReaderOptions{});
}

// Runs what opens and reads a container for a route: an error that says the
// container is damaged leaves as ContainerDamaged, every other as it is.
template <class Read>
auto reading(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    if (damaged_container(e)) throw ContainerDamaged(http::failure_cause(e));
    throw;
  }
}

// A function of a library loaded on first use.
template <class T>
T load_call(const char* library, const char* symbol, const char* what) {
  std::string why;
  void* sym = load_library_symbol(library, symbol, why);
  if (!sym) throw RuntimeError(std::string(what) + " is not available (" + why + ")");
  return reinterpret_cast<T>(sym);
}

const RemoteCalls& remote_calls() {
  static const RemoteCalls* calls =
      load_call<const RemoteCalls* (*)()>("qv5remote", QV5_REMOTE_CALLS_SYMBOL, "the remote reader")();
  return *calls;
}

page::BuildFn page_builder() {
  static const page::BuildFn build =
      load_call<page::BuildFn (*)()>("qv5_page", QV5_PAGE_BUILD_SYMBOL, "the page builder")();
  return build;
}

// The members (and parameters) that name the container a request reads.
const std::initializer_list<std::string_view> kTargets = {"path", "url"};

bool is_target(std::string_view name) { return name == "path" || name == "url"; }

// One place a request names a container: a 'path' or a 'url' (`member`)
// given in `place`, or an upload (no member).
struct Named {
  std::string member, place, value;
};

// The containers a request's query string names, each time one is given.
std::vector<Named> query_targets(const QueryParams& params) {
  std::vector<Named> out;
  for (const auto& [name, value] : params)
    if (is_target(name)) out.push_back({name, "the query string", value});
  return out;
}

// A request reads one container, named once. Each 'path' or 'url' given is
// read first, so that the refusal says what is wrong with it: an empty one
// names nothing, and a 'url' is an http(s) URL (a local file is a 'path').
// Then two, in any mix of the query string, the body and an upload, are
// refused (which was meant is not for the app to guess). The one rule of
// every route.
void one_container(const std::vector<Named>& named) {
  for (const Named& n : named) {
    if (n.member.empty()) continue;
    if (n.value.empty()) throw RequestRefused("the request's '" + n.member + "' is empty: it names no container");
    const std::string scheme = url_scheme(n.value);
    if (n.member == "url" && scheme != "http" && scheme != "https")
      throw RequestRefused("the request's 'url' (" + redact_url(n.value) + ") is not an http(s) URL");
  }
  if (named.size() > 1) {
    std::string list;
    for (const Named& n : named)
      list += (list.empty() ? "" : ", ") + (n.member.empty() ? n.place : "'" + n.member + "' in " + n.place);
    throw RequestRefused("the request names more than one container (" + list + "): give one");
  }
}

// A text member, "" when absent or null.
std::string text_member(const Json& obj, const char* key) {
  const Json* v = json_member(obj, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw TypeError(std::string("'") + key + "' must be text");
  return v->get<std::string>();
}

// The desktop's reading of a column reference, one for both roads: a
// position as a number or in digits; a name, in "where" as in "select",
// through the container's reader (`by_name`, which opens it when first
// needed), as every reader resolves one. A reader that fails to read the
// names (a damaged first row group) says the container is damaged.
ResolveColumn resolver(const std::function<int64_t(const ColumnRef&)>& by_name) {
  return [by_name](const ColumnRef& ref, ColumnPlace) -> int64_t {
    if (std::optional<int64_t> col = detail::direct_ref(ref)) return *col;
    return reading([&] { return by_name(ref); });
  };
}

void make_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw OSError(ec.value(), dir);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + name;
}

// Writes the body through `write`, stopping at MAX_UPLOAD; false when the
// body was longer.
bool copy_body(const BodySource& body, const std::function<void(std::string_view)>& write, uint64_t& length) {
  bool over = false;
  length = body([&](std::string_view piece) {
    if (over) return;
    if (piece.size() > MAX_UPLOAD - std::min<uint64_t>(MAX_UPLOAD, length)) {
      over = true;
      return;
    }
    length += piece.size();
    write(piece);
  });
  return !over;
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs a write through the engine on the upload kept at `kept` (a private
// temporary path): the verification gate's refusal is 422 (intercepted here,
// it does not end the program), an uploaded container that is damaged
// leaves as ContainerDamaged (answered as every route answers damage), any
// other QV5Error is 402. A sentence about the upload names it as the client
// did (`name`), never where the server keeps it.
template <class Write>
std::optional<RouteResult> through_engine(const std::string& kept, const std::string& name, Write&& write) {
  try {
    write();
  } catch (const ExitRequest&) {
    return RouteResult{422, error_body(kGateRefused)};
  } catch (const DamagedContainer& e) {
    throw ContainerDamaged(http::failure_cause(e));
  } catch (const QV5Error& e) {
    return RouteResult{402, error_body(replaced(e.what(), kept, name))};
  } catch (const Error& e) {
    // A document the page builder refuses (not a readable PDF or Word
    // document, one that needs a password) is named in its sentence by the
    // path it was read from: the client's name for it goes in its place.
    // Every other error is answered as any route's is.
    const bool refused_document = dynamic_cast<const RuntimeError*>(&e) ||
                                  (dynamic_cast<const ValueError*>(&e) && !dynamic_cast<const UnicodeDecodeError*>(&e));
    const std::string said = error_sentence(e);
    if (!refused_document || said.find(kept) == std::string::npos) throw;
    return RouteResult{400, error_body(replaced(said, kept, name))};
  }
  return std::nullopt;
}

// A hidden file beside the output that the engine writes and that is then
// renamed to the output's name: a symbolic link planted at that name is
// replaced, never written through. It gets the mode any new output gets.
TempFile staging_file(const std::string& dir) {
  TempFile f(".tmp", ".qv5desktop-", dir);
  if (::fchmod(f.fd(), 0666 & ~process_umask()) != 0) throw_os_error(f.path());
  f.close();
  return f;
}

// `name` with "-N" before its extension ("data.csv" -> "data-2.csv"), or at
// its end when it has none; N = 0 is the name itself.
std::string numbered(const std::string& name, unsigned n) {
  if (n == 0) return name;
  const size_t dot = name.rfind('.');
  const size_t at = dot == std::string::npos || dot == 0 || dot + 1 == name.size() ? name.size() : dot;
  return name.substr(0, at) + "-" + std::to_string(n) + name.substr(at);
}

// Moves the staged output to the first free name of `base` + `suffix`,
// numbered as above: an upload never replaces an earlier output (another
// upload of the same name, at once or before), and the reply names the file
// it got. The rename takes the name only while it is free, so two uploads
// that race for one name get two.
std::string commit_beside(TempFile& staged, const std::string& dir, const std::string& base,
                          const std::string& suffix) {
  constexpr unsigned kTries = 10000;
  for (unsigned n = 0; n < kTries; ++n) {
    const std::string out = join(dir, numbered(base, n) + suffix);
    if (staged.commit_new(out)) return out;
  }
  throw OSError(EEXIST, join(dir, base + suffix) + " and " + std::to_string(kTries - 1) +
                            " numbered names beside it are taken", true);
}

}  // namespace

Json error_body(const std::string& message) {
  Json o = Json::object();
  o["error"] = detail::cell_text(message);
  return o;
}

std::string output_dir(const Config& cfg) {
  if (cfg.outdir && !cfg.outdir->empty()) return *cfg.outdir;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home + "/QV5";
}

double ratio(uint64_t in_bytes, uint64_t out_bytes) {
  if (out_bytes == 0) return 0.0;
  // printf rounds the exact binary value, ties to even: round(x, 2).
  return std::strtod(format_fixed(double(in_bytes) / double(out_bytes), 2).c_str(), nullptr);
}

RouteResult api_mode(const Config& cfg) {
  Json o = Json::object();
  o["mode"] = cfg.dev && !(cfg.key && !cfg.key->empty()) ? "dev (no auth, loopback only)" : "key";
  return {200, o};
}

// A schema answer, one shape on both roads: the schema the readers state,
// the column names (empty for a table without a header), whether the
// container is remote and the body bytes its opening fetched (null on a
// local path, which travels no HTTP), and what a remote reader took without
// its check, when anything.
Json schema_answer(const ValueDict& schema, const std::optional<std::vector<Bytes>>& columns, bool remote,
                   std::optional<uint64_t> header_bytes, const std::optional<std::string>& unchecked) {
  Json o = Json::object();
  o["schema"] = value_json(Value(schema));
  Json cols = Json::array();
  if (columns)
    for (const Bytes& n : *columns) cols.push_back(detail::cell_text(n));
  o["columns"] = std::move(cols);
  o["remote"] = remote;
  o["header_bytes_fetched"] = header_bytes ? Json(*header_bytes) : Json(nullptr);
  if (unchecked) o["unchecked"] = detail::cell_text(*unchecked);
  return o;
}

RouteResult api_schema(const QueryParams& params) {
  for (const auto& [name, value] : params)
    if (!is_target(name)) throw unknown_member("parameter", name, "a schema request", {kTargets});
  const std::vector<Named> named = query_targets(params);
  one_container(named);
  if (named.empty()) throw KeyError("path");
  const Named& target = named.front();
  if (target.member == "url") {
    const RemoteCalls::Schema s = reading([&] { return remote_calls().schema(target.value); });
    return {200, schema_answer(s.schema, s.columns, true, s.header_bytes, s.unchecked)};
  }
  Json o;
  reading([&] {
    const QV5Reader reader = open_local(target.value);
    o = schema_answer(reader.schema(), reader.column_names(), false, std::nullopt, std::nullopt);
  });
  return {200, o};
}

RouteResult api_query(std::string_view body, const QueryParams& params) {
  const JsonRequest parsed(body);
  const Json& req = parsed.doc();
  std::vector<Named> named = query_targets(params);
  // In the order the body gives them.
  if (req.is_object())
    for (const auto& [name, value] : req.items())
      if (is_target(name) && !value.is_null()) named.push_back({name, "the body", text_member(req, name.c_str())});
  one_container(named);
  if (!named.empty() && named.front().place != "the body")
    throw RequestRefused("a query request names its container in its body ('path' or 'url'), not in the query "
                         "string");
  const std::string url = text_member(req, "url");
  // The container (local or remote) is opened when a name must be
  // resolved, or for the scan: every member before it has been read and
  // checked. Both roads read the request alike and answer a damaged
  // container alike, whatever part of it the query stopped at.
  int64_t limit = kDefaultLimit;
  const auto read = [&](const std::function<int64_t(const ColumnRef&)>& by_name) {
    const SelectRequest request = read_select_request(parsed, resolver(by_name), kTargets);
    limit = std::min(request.limit.value_or(kDefaultLimit), kMaxLimit);
    return RemoteCalls::Request{request.where, request.select};
  };
  QueryResult result;
  if (!url.empty()) {
    const RemoteCalls& remote_reader = remote_calls();
    result = reading([&] { return remote_reader.query(url, read); });
  } else {
    std::optional<QV5Reader> local;
    const auto open = [&]() -> const QV5Reader& {
      if (!local) {
        if (!json_member(req, "path")) throw KeyError("path");
        local.emplace(reading([&] { return open_local(text_member(req, "path")); }));
      }
      return *local;
    };
    const RemoteCalls::Request request = read([&](const ColumnRef& ref) { return open().resolve(ref); });
    const QV5Reader& reader = open();
    result = reading([&] { return reader.scan(request.where, request.select); });
  }

  const size_t keep = std::min(result.rows.size(), static_cast<size_t>(limit));
  Json rows = Json::array();
  for (size_t i = 0; i < keep; ++i) {
    Json row = Json::array();
    for (const Bytes& cell : result.rows[i]) row.push_back(detail::cell_text(cell));
    rows.push_back(std::move(row));
  }
  Json o = Json::object();
  o["rows"] = std::move(rows);
  o["row_count"] = keep;
  o["truncated"] = result.rows.size() > keep;
  o["stats"] = stats_json(result.stats);
  if (auto note = detail::not_searched_note(result.stats)) o["not_searched"] = *note;
  // What a remote read cost, in the words qv5remote says it.
  if (auto fetched = detail::fetched_note(result.stats)) o["fetched"] = *fetched;
  if (const Value* note = result.stats.find("unchecked"); note && note->is<std::string>())
    o["unchecked"] = detail::cell_text(note->as<std::string>());
  return {200, o};
}

// An upload is the container its route reads: a 'path' or 'url' beside it
// names a second one.
void upload_only(const QueryParams& params) {
  std::vector<Named> named = query_targets(params);
  named.push_back({"", "the uploaded body", ""});
  one_container(named);
}

RouteResult api_compress(const BodySource& body, const Headers& headers, const Config& cfg,
                         const QueryParams& params) {
  upload_only(params);
  const std::string name = upload_name(headers);
  // The upload keeps its name at the end of a private (0600) temporary file,
  // removed whatever happens.
  TempFile tmp("_" + name, "qv5desktop");
  uint64_t in_bytes = 0;
  if (!copy_body(body, [&](std::string_view piece) { tmp.write(piece); }, in_bytes))
    return {413, error_body(kUploadTooLarge)};
  tmp.close();

  // The page offers a query on what it writes: a queryable codec that reads
  // the upload is taken (qjson for NDJSON too) and its queryable form kept.
  Selection sel{"log", ","};
  try {
    sel = searchable_select(tmp.path());
  } catch (const std::exception&) {
    sel = Selection{"log", ","};
  }
  const std::string dir = output_dir(cfg);
  make_dirs(dir);
  const bool queryable = sel.domain == "qcolumnar" || sel.domain == "qjson";

  CompressOptions o;
  o.delimiter = sel.delimiter && !sel.delimiter->empty() ? *sel.delimiter : ",";
  o.quiet = true;
  o.keep_queryable = queryable;
  uint64_t out_bytes = 0;
  TempFile staged = staging_file(dir);
  if (auto refused =
          through_engine(tmp.path(), name, [&] { out_bytes = compress(sel.domain, tmp.path(), staged.path(), o); }))
    return *refused;
  // The codec the container holds, read from it: the raw fallback where
  // the selected codec did not pay.
  const std::optional<std::string> codec = written_codec(staged.path());
  if (!codec) throw RuntimeError("the compressed file does not read as a container");
  const std::string out = commit_beside(staged, dir, name, ".qv5");
  Json r = Json::object();
  r["output"] = detail::cell_text(out);
  r["codec"] = *codec;
  r["in_bytes"] = in_bytes;
  r["out_bytes"] = out_bytes;
  r["ratio"] = ratio(in_bytes, out_bytes);
  r["verified"] = true;
  // What was written, asked of the container: only a queryable one is
  // offered a query.
  r["queryable"] = is_queryable_qv5(out);
  return {200, r};
}

RouteResult api_page(const BodySource& body, const Headers& headers, const Config& cfg,
                     const QueryParams& params) {
  upload_only(params);
  const page::BuildFn build = page_builder();
  const std::string name = upload_name(headers);
  // The upload keeps its own name (the page's title comes from it) inside a
  // private (0700) temporary directory, removed whatever happens.
  TempDirectory work("qv5desktop_");
  const std::string src = join(work.path(), name);
  const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error(src);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  uint64_t in_bytes = 0;
  if (!copy_body(body, [&](std::string_view piece) { write_all(fd, piece, src); }, in_bytes))
    return {413, error_body(kUploadTooLarge)};
  closer.fd = -1;
  if (::close(fd) != 0) throw_os_error(src);

  const std::string dir = output_dir(cfg);
  make_dirs(dir);
  const bool has_suffix = name.size() >= 4 && name.compare(name.size() - 4, 4, ".qv5") == 0;
  const std::string base = has_suffix ? name.substr(0, name.size() - 4) : name;
  page::PageResult res;
  TempFile staged = staging_file(dir);
  if (auto refused = through_engine(src, name, [&] { res = build(src, staged.path(), std::nullopt, std::nullopt); }))
    return *refused;
  const std::string out = commit_beside(staged, dir, base, ".vendrel.html");
  Json r = Json::object();
  r["output"] = detail::cell_text(out);
  r["html_bytes"] = res.html_bytes;
  r["archive_bytes"] = res.archive_bytes;
  r["name"] = detail::cell_text(res.name);
  return {200, r};
}

}  // namespace qv5::desktop
