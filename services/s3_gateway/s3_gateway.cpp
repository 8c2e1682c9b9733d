#include "services/s3_gateway/s3_gateway.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <variant>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/http_server/byte_range.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"
#include "readers/reader_common.hpp"
#include "readers/select_request.hpp"
#include "services/s3_common/listing.hpp"
#include "services/s3_common/object_rules.hpp"
#include "services/s3_common/refusals.hpp"
#include "services/s3_gateway/ticker_page.hpp"

namespace qv5::s3 {

std::string_view ticker_html() { return s3_page::TICKER_HTML; }

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_set(const std::optional<std::string>& s) { return s && !s->empty(); }

const std::string& checked_root(const std::string& root, const S3GatewayOptions& o) {
  if (is_set(o.access_key) != is_set(o.secret_key))
    throw ValueError("access_key and secret_key must be set together");
  return root;
}

cold_tier::GatewayOptions core_options(const S3GatewayOptions& o) {
  cold_tier::GatewayOptions c;
  c.cache_dir = o.cache_dir;
  c.max_cache_mb = o.max_cache_mb;
  return c;
}

std::optional<SigV4Verifier> make_verifier(const S3GatewayOptions& o) {
  if (!is_set(o.access_key)) return std::nullopt;
  return SigV4Verifier(*o.access_key, *o.secret_key, o.clock);
}

// Whether `name` is a regular file of the root that resolves inside it.
bool regular_file(const std::string& root, const std::string& name) {
  return static_cast<bool>(cold_tier::RootFile(root, name));
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

constexpr std::string_view SCHEMA_SUFFIX = ".schema.json";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The engine's refusal ends a command-line run; here it ends the request.
std::pair<std::shared_ptr<const std::string>, std::vector<FileIdentity>> materialize(
    cold_tier::ColdTierGateway& core, const std::string& key) {
  try {
    return core.object(key);
  } catch (const ExitRequest&) {
    throw RuntimeError("the container of " + key + " was refused");
  }
}

int64_t stat_int(const Json& stats, const char* name) {
  const Json* v = json_member(stats, name);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

}  // namespace

S3Gateway::S3Gateway(const std::string& root, const S3GatewayOptions& options)
    : core(checked_root(root, options), core_options(options)),
      bucket(options.bucket),
      host(options.host),
      port(options.port),
      region(options.region),
      verifier(make_verifier(options)),
      t0(now_seconds()),
      readers_(options.readers_kept, options.reader_bytes_kept) {}

S3Gateway::~S3Gateway() { stop(); }

std::optional<ObjectStat> S3Gateway::stat(const std::string& key) {
  const std::vector<FileIdentity> files = core.source_files(key);
  if (!files[0].present && !files[2].present) return std::nullopt;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = sizes_.find(key);
    if (it != sizes_.end() && it->second.files == files) return it->second;
  }
  auto got = fetch(key);
  if (!got) return std::nullopt;
  return std::move(got->first);
}

std::optional<std::pair<ObjectStat, std::shared_ptr<const std::string>>> S3Gateway::fetch(const std::string& key) {
  auto [data, files] = materialize(core, key);
  if (!data) return std::nullopt;
  {
    // The MD5 is taken once per version of the files.
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = sizes_.find(key);
    if (it != sizes_.end() && it->second.files == files && it->second.size == data->size())
      return std::make_pair(it->second, std::move(data));
  }
  ObjectStat record{data->size(), files, cold_tier::source_time(files), md5_hex(*data)};
  std::lock_guard<std::mutex> hold(lock_);
  sizes_[key] = record;
  return std::make_pair(std::move(record), std::move(data));
}

std::pair<std::shared_ptr<const QV5Reader>, std::optional<std::vector<std::string>>> S3Gateway::reader_for(
    const std::string& key, std::optional<std::string>* note) {
  // The files first, then the container opened: a reader kept under them
  // was opened no earlier than they were looked at.
  const std::vector<FileIdentity> files = core.source_files(key);
  const cold_tier::RootFile file(core.root(), key + cold_tier::QV5_SUFFIX);
  if (!file) return {nullptr, std::nullopt};
  // The container is read through the descriptor checked to lie inside the
  // root.
  std::shared_ptr<const QV5Reader> reader;
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> names_note;
  // Under the verdict every read of the object shares: an object a GET
  // found damaged is not queried, and a query that finds it so refuses
  // the GET as well.
  core.guarded(key, [&] {
    {
      std::lock_guard<std::mutex> hold(lock_);
      const ReaderEntry* kept = readers_.find(key);
      if (kept && kept->files == files) {
        reader = kept->reader;
        names = kept->names;
        names_note = kept->note;
        return;
      }
    }
    SidecarNames judged = SidecarNames::vouched;
    const std::optional<Json> schema = cold_tier::container_schema(file, key, &judged);
    const Json* header = schema && schema->is_object() ? json_member(*schema, "header") : nullptr;
    const bool no_header = header && header->is_boolean() && !header->get<bool>();
    try {
      // A sidecar that says the data has no header row makes the first row a
      // record, whatever its cells look like.
      ReaderOptions options;
      if (no_header) options.header = false;
      reader = std::make_shared<const QV5Reader>(file.fd_path(), options);
    } catch (const NotQueryable&) {
      return;
    }
    if (no_header) {
      names.emplace();
      const Json* columns = json_member(*schema, "columns");
      if (!columns || !columns->is_array()) throw ValueError("the schema sidecar of " + key + " lists no columns");
      for (const Json& c : *columns) {
        const Json* name = c.is_object() ? json_member(c, "name") : nullptr;
        if (!name || !name->is_string())
          throw ValueError("the schema sidecar of " + key + " has a column without a name");
        names->push_back(name->get<std::string>());
      }
      if (judged == SidecarNames::unchecked) names_note = unchecked_names_note(key + cold_tier::QV5_SUFFIX);
    } else if (auto own = reader->column_names()) {
      names.emplace(own->begin(), own->end());
    }
    std::lock_guard<std::mutex> hold(lock_);
    // A reader holds its whole container.
    readers_.keep(key, ReaderEntry{files, reader, names, names_note}, static_cast<uint64_t>(file.status().st_size));
  });
  if (!reader) return {nullptr, std::nullopt};
  if (note) *note = names_note;
  return {reader, names};
}

size_t S3Gateway::readers_kept() {
  std::lock_guard<std::mutex> hold(lock_);
  return readers_.size();
}

// A name the listing leaves out: dot-names (the delta ledger among them),
// names that are not UTF-8 or hold control characters (no request can name
// them), names with "/".
bool hidden_name(std::string_view name) {
  return name.empty() || name[0] == '.' || !utf8_valid(name) || has_control(name) ||
         name.find('/') != std::string_view::npos;
}

bool S3Gateway::listed(const std::string& key) {
  if (hidden_name(key)) return false;
  if (regular_file(core.root(), key + cold_tier::QV5_SUFFIX)) return true;
  // Sidecars are never objects, and a raw container is listed (and served)
  // under its name without ".qv5".
  if (ends_with(key, SCHEMA_SUFFIX) || ends_with(key, cold_tier::QV5_SUFFIX)) return false;
  return regular_file(core.root(), key);
}

std::vector<std::string> S3Gateway::list_keys(const std::string& prefix) {
  std::set<std::string> keys;
  DIR* dir = ::opendir(core.root().c_str());
  if (!dir) return {};
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (hidden_name(name)) continue;
    if (ends_with(name, SCHEMA_SUFFIX)) continue;
    if (!regular_file(core.root(), name)) continue;
    if (ends_with(name, cold_tier::QV5_SUFFIX)) name.resize(name.size() - std::string_view(cold_tier::QV5_SUFFIX).size());
    if (!hidden_name(name) && name.compare(0, prefix.size(), prefix) == 0) keys.insert(name);
  }
  ::closedir(dir);
  // Byte order of valid UTF-8 is code-point order.
  return {keys.begin(), keys.end()};
}

std::string S3Gateway::list_objects_xml(const ListRequest& request) {
  const std::vector<std::string> keys = list_keys(request.prefix);
  return list_bucket_xml(bucket, request, keys, [&](const std::string& key) -> std::optional<ListedObject> {
    std::optional<ObjectStat> st;
    try {
      st = stat(key);
    } catch (const ObjectRefused& e) {
      // One object that cannot be read back does not take the listing
      // down: it is left out, as the store leaves such objects out, and
      // named in the log once.
      tell_once(e);
      return std::nullopt;
    }
    if (!st) return std::nullopt;  // gone since the directory was read
    return ListedObject{st->last_modified.value_or(0), st->etag, st->size};
  });
}

std::pair<int, Json> S3Gateway::select(const std::string& key, const JsonWithNumbers& body) {
  // Named, not bound in place: the column lookup below captures them, which
  // not every compiler of this build allows for a structured binding.
  std::optional<std::string> names_note;
  const auto found = reader_for(key, &names_note);
  const std::shared_ptr<const QV5Reader>& reader = found.first;
  const std::optional<std::vector<std::string>>& names = found.second;
  if (!reader) {
    // A container the query reader does not take is read as GET reads it
    // before it is called another kind of file: a damaged one (a changed
    // codec byte reads as another codec) gets the answer every road gives
    // it, whichever road asks first.
    if (core.source_files(key)[0].present) fetch(key);
    return {409, Json{{"error", "object is not backed by a queryable QV-5 file"}}};
  }

  const bool have_names = names && !names->empty();
  auto resolve = [&](const ColumnRef& col, ColumnPlace) -> int64_t {
    if (const auto* i = std::get_if<int64_t>(&col)) return *i;
    const std::string& text = std::get<std::string>(col);
    if (have_names)
      if (const std::optional<int64_t> at = qv5::detail::answering_position(*names, text)) return *at;
    try {
      return reader->resolve(ColumnRef(text));
    } catch (const UnknownColumn& e) {
      // Named by the names this select answers to: the sidecar's when it has them.
      if (!have_names) throw RequestRefused(e.plain());
      const std::vector<Bytes> shown(names->begin(), names->end());
      throw RequestRefused(qv5::detail::plain_unknown_column(text, shown, shown.size()));
    }
  };

  PredicateMap where;
  std::optional<std::vector<int64_t>> proj;
  int64_t limit = 0;
  try {
    SelectRequest request = read_select_request(body, resolve);
    where = std::move(request.where);
    proj = std::move(request.select);
    limit = std::min<int64_t>(request.limit.value_or(1000), MAX_SELECT_ROWS);
  } catch (const RequestRefused& e) {
    return {400, Json{{"error", std::string(e.what())}}};
  } catch (const BadColumnReference& e) {
    return {400, Json{{"error", e.plain()}}};
  } catch (const ColumnOutOfRange& e) {
    return {400, Json{{"error", std::string(e.what())}}};
  } catch (const KeyError& e) {
    return {400, Json{{"error", std::string(e.what())}}};
  }

  QueryResult result;
  try {
    // Only the rows returned are built; "matched" still counts every match.
    result = reader->scan(where, proj, static_cast<uint64_t>(limit));
  } catch (const RequestRefused& e) {
    // A bound the column's values refuse (no date on a column of dates).
    return {400, Json{{"error", std::string("query error: ") + e.what()}}};
  } catch (const Error& e) {
    // A block that does not decode is the object's damage, refused as every
    // road over the object refuses it; only the request's own faults are 400.
    if (damaged_container(e)) throw ObjectRefused(refusal_sentence(key, std::current_exception()), true);
    return {400, Json{{"error", std::string("query error: ") + e.kind() + ": " + e.what()}}};
  }

  std::vector<int64_t> idx;
  if (proj) {
    idx = *proj;
  } else {
    for (int64_t i = 0; i < static_cast<int64_t>(reader->meta().ncols); ++i) idx.push_back(i);
  }
  // Each column labelled by the name it answers to (two names that differ
  // only in case: the second's made distinct, as DuckDB names it).
  const std::vector<Bytes> answering = have_names ? qv5::detail::answering_names(*names) : std::vector<Bytes>{};
  Json columns = Json::array();
  for (int64_t i : idx) {
    if (have_names && i >= 0 && static_cast<size_t>(i) < answering.size())
      columns.push_back(qv5::detail::cell_text(answering[static_cast<size_t>(i)]));
    else
      columns.push_back("c" + std::to_string(i));
  }
  Json rows = Json::array();
  const bool json = reader->kind() == "qjson";
  for (const Row& row : result.rows) {
    if (static_cast<int64_t>(rows.size()) >= limit) break;
    Json cells = Json::array();
    for (const Bytes& cell : row) cells.push_back(qv5::detail::cell_text(qv5::detail::cell_value(cell, json)));
    rows.push_back(std::move(cells));
  }
  Json stats = qv5::detail::stats_json(result.stats);
  const int64_t matched = stat_int(stats, "matched");
  Json out = Json::object();
  out["columns"] = std::move(columns);
  const size_t row_count = rows.size();
  out["rows"] = std::move(rows);
  out["row_count"] = row_count;
  out["truncated"] = matched > limit;
  out["stats"] = std::move(stats);
  // Lines kept verbatim are never searched: the answer says so.
  if (auto note = qv5::detail::not_searched_note(result.stats)) out["not_searched"] = *note;
  // So are names read from a sidecar nothing covers.
  if (names_note) out["names_unchecked"] = *names_note;
  return {200, out};
}

std::string S3Gateway::stats_document() {
  Json doc = Json::object();
  doc["objects_served"] = stats.objects_served.load();
  doc["bytes_served"] = stats.bytes_served.load();
  doc["selects"] = stats.selects.load();
  doc["select_bytes_read"] = stats.select_bytes_read.load();
  doc["select_block_bytes_total"] = stats.select_block_bytes_total.load();
  doc["select_rows"] = stats.select_rows.load();
  int64_t at_rest = 0;
  if (DIR* dir = ::opendir(core.root().c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (!ends_with(name, cold_tier::QV5_SUFFIX)) continue;
      struct stat st {};
      if (::stat((core.root() + "/" + name).c_str(), &st) == 0) at_rest += st.st_size;
    }
    ::closedir(dir);
  }
  doc["at_rest_bytes"] = at_rest;
  int64_t known = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [k, s] : sizes_) known += static_cast<int64_t>(s.size);
  }
  doc["materialized_known_bytes"] = known;
  doc["pushdown_bytes_saved"] = stats.select_block_bytes_total.load() - stats.select_bytes_read.load();
  doc["uptime_s"] = static_cast<int64_t>(now_seconds() - t0);
  return json_dumps(doc);
}

http::Response S3Gateway::handle(const http::Request& req) {
  try {
    return handle_admitted(req);
  } catch (const ObjectRefused& e) {
    // A 500 before any byte of the object, on every road alike; the log
    // names the object once, not per request.
    tell_once(e);
    const size_t qmark = req.target.find('?');
    const bool select = qmark != std::string::npos && split_query(req.target.substr(qmark + 1)).count("select");
    http::Response r = select ? reply(500, json_dumps(Json{{"error", "the object cannot be read back"}}),
                                      "application/json")
                              : s3_error(500, "InternalError", "the object cannot be read back");
    r.cause_told = true;
    return r;
  } catch (const std::exception& e) {
    // A full cache disk or exhausted descriptors are told to the client as
    // S3 errors naming no file; anything else is the layer's bare 500.
    if (actionable_failure(e)) return failure_reply(e);
    throw;
  }
}

http::Response S3Gateway::handle_admitted(const http::Request& req) {
  const size_t qmark = req.target.find('?');
  const std::string raw_path = req.target.substr(0, qmark);
  const std::string raw_query = qmark == std::string::npos ? std::string() : req.target.substr(qmark + 1);

  if (raw_path.rfind("/_qv5/", 0) == 0) {
    if (req.peer != "127.0.0.1" && req.peer != "::1") return s3_error(403, "AccessDenied", "ticker is loopback-only");
    if (raw_path == "/_qv5/stats") return reply(200, stats_document(), "application/json");
    if (raw_path == "/_qv5/ticker") return reply(200, std::string(ticker_html()), "text/html; charset=utf-8");
    return s3_error(404, "NoSuchKey", raw_path);
  }

  // Last wins: the signature, the payload check and the Range all read this map.
  const HeaderMap hdrs = header_map(req.headers);
  if (verifier) {
    const Verdict v = verifier->verify(req.method, raw_path, raw_query, hdrs);
    if (!v.ok) return s3_error(403, "AccessDenied", v.reason);
  }
  // Every digest the request names is checked, with keys or without: a
  // select whose body differs from what its client sent would answer
  // another query.
  if (!payload_hash_ok(hdrs, sha256_hex(req.body))) return s3_error(403, "AccessDenied", "payload hash mismatch");
  if (auto refused = whole_body_refusal(hdrs, req.trailers(), req.body)) return std::move(*refused);

  // Byte for byte: a byte that is not UTF-8 is refused or shown as "%XX",
  // never turned into U+FFFD (which could name another file).
  std::string path = percent_decode_raw(raw_path);
  const size_t first = path.find_first_not_of('/');
  path = first == std::string::npos ? std::string() : path.substr(first);
  const size_t slash = path.find('/');
  const std::string req_bucket = path.substr(0, slash);
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  if (req_bucket != bucket) return s3_error(404, "NoSuchBucket", req_bucket);

  const auto q = split_query(raw_query);
  if (key.empty()) {
    if (q.count("location"))
      return reply(200, std::string(XML_DECL) + "<LocationConstraint xmlns=\"" + S3_NS + "\">" + xml_escape(region) +
                            "</LocationConstraint>");
    auto parsed = parse_list_query(raw_query);
    if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
    return reply(200, list_objects_xml(std::get<ListRequest>(parsed)));
  }

  if (key.find("..") != std::string::npos || key.find('\\') != std::string::npos ||
      key.find(':') != std::string::npos)
    return s3_error(403, "AccessDenied", "path traversal");
  // The same key rule as the store's: a key is one object, never another's
  // (a NUL byte among them: a file name ends there).
  if (auto problem = key_problem(key)) return s3_error(400, "InvalidArgument", *problem);
  // The listing leaves out names with a control character, so no key holds
  // one.
  if (has_control(key)) return s3_error(400, "InvalidArgument", "Object key holds a control character");
  if (key.find('/') != std::string::npos) return s3_error(404, "NoSuchKey", key);

  if (q.count("select")) {
    if (req.method != "POST") return method_not_allowed("select requires POST", "POST");
    if (!listed(key)) return s3_error(404, "NoSuchKey", key);
    // Held to the conditions its GET would be, by the same function, against
    // the ETag and time the GET states (found only when a condition asks).
    if (names_conditions(hdrs)) {
      const std::optional<ObjectStat> current = stat(key);
      if (!current) return s3_error(404, "NoSuchKey", key);
      if (auto answered = read_condition_reply(req.method, hdrs, {"\"" + current->etag + "\"", current->last_modified}))
        return std::move(*answered);
    }
    std::optional<JsonRequest> body;
    try {
      body.emplace(req.body);
    } catch (const DuplicateMember& e) {
      return reply(400, json_dumps(Json{{"error", std::string(e.what())}}), "application/json");
    } catch (const JSONDecodeError&) {
      return s3_error(400, "MalformedJSON", "select body");
    }
    auto [code, resp] = select(key, *body);
    if (code == 200) {
      const Json* s = json_member(resp, "stats");
      const Json none = Json::object();
      const Json& st = s ? *s : none;
      stats.selects += 1;
      stats.select_rows += stat_int(st, "matched");
      stats.select_bytes_read += stat_int(st, "bytes_read");
      stats.select_block_bytes_total += stat_int(st, "total_block_bytes");
    }
    return reply(code, json_dumps(resp), "application/json");
  }

  // Only what the listing shows is served: not the schema sidecars, the raw
  // containers, dot-files such as the delta ledger, or links leading out.
  if (!listed(key)) return s3_error(404, "NoSuchKey", key);
  // The same ETag and time as the listing: the object's digest and its
  // file's modification time, of the very files its bytes were made from.
  auto object = fetch(key);
  if (!object) return s3_error(404, "NoSuchKey", key);
  const Validators validators =
      file_validators("\"" + object->first.etag + "\"", cold_tier::source_mtime(object->first.files));
  if (auto answered = read_condition_reply(req.method, hdrs, validators)) return std::move(*answered);
  const std::shared_ptr<const std::string> data = std::move(object->second);
  const uint64_t total = data->size();
  std::optional<std::pair<uint64_t, uint64_t>> span;
  try {
    span = http::parse_byte_range(honoured_range(hdrs, validators), total);
  } catch (const ValueError&) {
    return s3_error(400, "InvalidRange", "malformed Range");
  } catch (const RangeNotSatisfiable&) {
    http::Response r = s3_error(416, "InvalidRange", "unsatisfiable");
    r.headers = {{"Content-Range", "bytes */" + std::to_string(total)}};
    return r;
  }
  http::Response r = reply(span ? 206 : 200, "", "binary/octet-stream");
  r.shared_body = data;
  r.body_view = *data;
  r.headers = {{"ETag", validators.etag},
               {"Accept-Ranges", "bytes"},
               {"Last-Modified", http::http_date(static_cast<time_t>(validators.last_modified.value_or(0)))}};
  // Names from a sidecar nothing covers: the answer says so.
  if (auto note = core.names_note(key, object->first.files))
    r.headers.emplace_back(cold_tier::NAMES_NOTE_HEADER, *note);
  if (span) {
    const auto [start, end] = *span;
    r.body_view = r.body_view.substr(start, end - start + 1);
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total));
  }
  stats.objects_served += 1;
  stats.bytes_served += static_cast<int64_t>(r.body_view.size());
  return r;
}

std::optional<http::Response> S3Gateway::admit(const http::Request& req) const {
  // Never answered as a GET of the object, nor as a select.
  if (auto refused = refuse_unimplemented(req)) return refused;
  // An owner or a customer key the gateway cannot honour is never passed over.
  if (auto refused = unhonoured_read_headers(req.method, header_map(req.headers)))
    return s3_error(refused->status, refused->code, refused->message);
  const size_t qmark = req.target.find('?');
  const bool select = qmark != std::string::npos && req.target.find("select", qmark + 1) != std::string::npos;
  if (req.method == "PUT" || req.method == "DELETE" || (req.method == "POST" && !select))
    return method_not_allowed("this gateway is a read-only cold tier", "GET, HEAD");
  return std::nullopt;
}

std::string S3Gateway::start() {
  if (!is_loopback_host(host) && !verifier)
    throw RuntimeError("refusing to bind non-loopback host without credentials");
  http::ServerOptions so = server_options(host, port, "qv5-s3");
  so.max_body_bytes = MAX_SELECT_BODY;
  so.too_large_reply = s3_error(413, "EntityTooLarge", "select body");
  http::Guard guard = [this](const http::Request& req) { return admit(req); };
  port = server_.start(so, [this](const http::Request& req) { return handle(req); }, guard);
  return "http://" + host + ":" + std::to_string(port);
}

void S3Gateway::stop() { server_.stop(); }

}  // namespace qv5::s3
