#include "services/cloud/cloud_service.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <variant>
#include <cstdlib>
#include <ctime>

#include "core/cancel.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/http_server/byte_range.hpp"
#include "core/json.hpp"
#include "core/latin1.hpp"
#include "core/numfmt.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "core/thread_pool.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "services/s3_common/aws_chunked.hpp"
#include "services/s3_common/listing.hpp"
#include "services/s3_common/refusals.hpp"

namespace qv5::cloud {

using s3::reply;
using s3::s3_error;
using s3::S3_NS;
using s3::XML_DECL;
using s3::iso_time;

namespace {

bool is_set(const std::optional<std::string>& s) { return s && !s->empty(); }

const std::string& checked_root(const std::string& root, const CloudServiceOptions& o) {
  if (is_set(o.access_key) != is_set(o.secret_key))
    throw ValueError("access_key and secret_key must be set together");
  return root;
}

CloudStoreOptions store_options(const CloudServiceOptions& o) {
  CloudStoreOptions s;
  s.engine = o.engine;
  s.max_put_bytes = o.limits.max_put_bytes;
  return s;
}

std::optional<s3::SigV4Verifier> make_verifier(const CloudServiceOptions& o) {
  if (!is_set(o.access_key)) return std::nullopt;
  return s3::SigV4Verifier(*o.access_key, *o.secret_key, o.clock);
}

http::Response denied(std::string_view reason) { return s3_error(403, "AccessDenied", reason); }

http::Response too_large() { return s3_error(413, "EntityTooLarge", "body"); }

// CreateBucket, DeleteBucket and POSTs on the bucket.
http::Response bucket_not_implemented(const std::string& method) {
  return s3_error(501, "NotImplemented", method + " on the bucket is not implemented");
}

http::Response slow_down() {
  http::Response r = s3_error(503, "SlowDown", "the store is busy; please retry");
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

std::pair<std::string, std::string> split_target(const std::string& target) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return {target, ""};
  return {target.substr(0, q), target.substr(q + 1)};
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Paths answered before S3 authentication: routes with an access rule of
// their own (loopback peers, the SQL bearer token).
bool before_s3_auth(std::string_view raw_path) { return starts_with(raw_path, "/_qv5/") || raw_path == "/sql"; }

bool loopback_peer(std::string_view peer) { return peer == "127.0.0.1" || peer == "::1"; }


double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A stored text as a header value: one byte per character up to U+00FF and
// no line breaks, else the reply cannot carry it.
std::string header_text(const std::string& text) {
  Bytes b = encode_latin1(text);
  if (b.find_first_of("\r\n") != Bytes::npos) throw ValueError("a header value holds a line break");
  return b;
}

std::string integer_text(const Json* v) {
  if (v && v->is_number_integer()) return v->dump();
  return "0";
}

// The representation headers a sidecar keeps, as the reply sends them.
http::Headers representation(const std::optional<Json>& sidecar) {
  http::Headers out;
  if (!sidecar || !sidecar->is_object()) return out;
  for (std::string_view name : s3::REPRESENTATION_HEADERS) {
    const Json* value = json_member(*sidecar, representation_member(name).c_str());
    if (value && value->is_string()) out.emplace_back(std::string(name), header_text(value->get<std::string>()));
  }
  return out;
}

std::string etag_of(const std::string& sha256) { return "\"" + sha256.substr(0, 32) + "\""; }

// The condition a write's headers set on the object it replaces or removes
// (nothing when they set none): PreconditionFailed when it does not hold,
// NoSuchObject for a condition that names an object (If-Match, a DELETE's
// size or time) on a key with none (S3's 404).
PutOptions::Condition write_condition(const s3::HeaderMap& headers, std::string method) {
  static constexpr std::array<const char*, 5> CONDITIONS = {
      "if-match", "if-none-match", "if-unmodified-since", "x-amz-if-match-size", "x-amz-if-match-last-modified-time"};
  if (std::none_of(CONDITIONS.begin(), CONDITIONS.end(), [&](const char* h) { return headers.count(h) != 0; }))
    return {};
  return [headers, method = std::move(method)](const std::optional<s3::Validators>& current) {
    if (s3::evaluate_preconditions(method, headers, current) == s3::Precondition::proceed) return;
    const bool names_an_object =
        headers.count("if-match") || (method == "DELETE" && (headers.count("x-amz-if-match-size") ||
                                                             headers.count("x-amz-if-match-last-modified-time")));
    if (!current && names_an_object) throw NoSuchObject("no object");
    throw PreconditionFailed("precondition");
  };
}

}  // namespace

http::Response json_error(int status, const std::string& message) {
  return reply(status, json_dumps(Json{{"error", message}}), "application/json");
}

// `/sql` takes a statement by POST alone.
http::Response sql_method_refused() {
  http::Response r = json_error(405, "POST /sql");
  r.headers.emplace_back("Allow", "POST");
  return r;
}

void tell_refused(const DamagedObject& e) {
  if (e.first()) s3::tell_line(e.what());
}

http::Response refused_reply(http::Response r, const DamagedObject& e) {
  tell_refused(e);
  r.cause_told = true;
  return r;
}

CloudLimits read_limits() {
  CloudLimits l;
  l.max_put_bytes = megabytes_setting("QV5_CLOUD_MAX_PUT_MB").value_or(DEFAULT_MAX_PUT_BYTES);
  l.max_rows = count_setting("QV5_CLOUD_MAX_ROWS", "rows", DEFAULT_MAX_ROWS);
  l.workers = count_setting("QV5_CLOUD_WORKERS", "compress slots", 0);
  // No wait at all is a choice: a request finding every slot taken is
  // answered 503 at once.
  l.work_wait_seconds = seconds_setting("QV5_CLOUD_WORK_WAIT_SECONDS", 0).value_or(std::chrono::seconds(20)).count();
  return l;
}

namespace {
const SettingCheck kLimitsChecked([] { read_limits(); });
}  // namespace

CloudService::CloudService(const std::string& root, CloudServiceOptions options)
    : store(checked_root(root, options), store_options(options)),
      bucket(options.bucket),
      host(options.host),
      port(options.port),
      region(options.region),
      verifier(make_verifier(options)),
      sql_token(options.sql_token),
      limits(options.limits) {
  const size_t workers = options.limits.workers > 0 ? static_cast<size_t>(options.limits.workers) : cpu_count();
  compress_slots_->limit = workers;
  decode_slots_->limit = workers;
}

std::shared_ptr<void> CloudService::take_slot(const std::shared_ptr<SlotSet>& set) {
  std::unique_lock<std::mutex> hold(set->lock);
  const auto wait = std::chrono::seconds(std::max<int64_t>(limits.work_wait_seconds, 0));
  if (!set->free.wait_for(hold, wait, [&] { return set->active < set->limit; })) return nullptr;
  ++set->active;
  return std::shared_ptr<void>(set.get(), [set](void*) {
    bool idle = false;
    {
      std::lock_guard<std::mutex> release(set->lock);
      idle = --set->active == 0;
    }
    set->free.notify_one();
    // A burst of large objects leaves the heap grown; give it back once no
    // work of this kind runs.
    if (idle) ::malloc_trim(0);
  });
}

CloudService::~CloudService() { stop(); }

std::optional<http::Response> CloudService::admit(const http::Request& req) const {
  const auto [raw_path, raw_query] = split_target(req.target);
  // The store's own routes are answered on their head when the method or
  // the peer is not theirs: a body sent to them is never read into the
  // store's upload space first, and no 100 Continue invites it.
  if (raw_path == "/sql" && req.method != "POST") return sql_method_refused();
  if (starts_with(raw_path, "/_qv5/")) {
    if (!loopback_peer(req.peer)) return denied("ticker is loopback-only");
    if (req.method != "GET" && req.method != "HEAD") return s3::method_not_allowed(req.method, "GET, HEAD");
  }
  if (req.content_length) {
    const bool over = (req.method == "PUT" && *req.content_length > limits.max_put_bytes) ||
                      (req.method == "POST" && *req.content_length > MAX_POST_BODY);
    if (over) return raw_path == "/sql" ? json_error(413, "the request body is too large") : too_large();
  }
  // A statement without the token is refused before its body is read.
  if (raw_path == "/sql" && req.method == "POST" && !sql_token_ok(req))
    return json_error(401, "missing or invalid bearer token");
  const s3::HeaderMap headers = s3::header_map(req.headers);
  // A statement reads an object as a select does: an owner or a key it
  // names that the store cannot honour is refused as the select refuses it.
  if (raw_path == "/sql" && req.method == "POST")
    if (auto refused = s3::unhonoured_read_headers(req.method, headers))
      return json_error(refused->status, refused->message);
  if (before_s3_auth(raw_path)) return std::nullopt;
  if (verifier) {
    const s3::Verdict v = verifier->verify(req.method, raw_path, raw_query, headers);
    if (!v.ok) return denied(v.reason);
  }
  // Copies and sub-resources would otherwise run as a plain PUT, GET or
  // DELETE of the object, and so would an aws-chunked body anywhere but an
  // upload, which reads it in its framing.
  if (auto refused = s3::refuse_unimplemented(req, {}, req.method == "PUT")) return refused;
  // An owner or a customer key the store cannot honour is never passed over.
  if (auto refused = s3::unhonoured_read_headers(req.method, headers))
    return s3_error(refused->status, refused->code, refused->message);
  std::string path = s3::percent_decode_raw(raw_path);
  path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
  const size_t slash = path.find('/');
  if (path.substr(0, slash) != bucket) return std::nullopt;  // answered NoSuchBucket
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  if (key.empty() && req.method != "GET" && req.method != "HEAD") return bucket_not_implemented(req.method);
  // A key the store would merge with another is refused before any body.
  if (!key.empty())
    if (auto problem = s3::key_problem(key)) return s3_error(400, "InvalidArgument", *problem);
  if (req.method == "PUT") {
    // A body that runs until the connection closes cannot be told from one
    // cut short.
    if (!req.content_length && !req.header("Transfer-Encoding"))
      return s3_error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
    if (auto refused = key_unfit(key)) return refused;
    // What the store cannot keep or do (an append, Object Lock, encryption,
    // tags, ACLs, a storage class, a redirect) is refused before the body
    // is read, never taken and dropped.
    if (auto refused = s3::upload_header_refusal(headers)) return refused;
    if (auto refused = s3::metadata_refusal(s3::user_metadata(headers))) return refused;
    auto framing = s3::read_framing(headers, limits.max_put_bytes);
    if (auto* refused = std::get_if<http::Response>(&framing)) return std::move(*refused);
  }
  if (req.method == "DELETE")
    if (auto refused = s3::delete_condition_refusal(headers)) return refused;
  if (req.method == "PUT" || req.method == "POST") {
    s3::BodyChecks checks(headers);
    if (checks.head_refusal()) return checks.head_refusal();
  }
  return std::nullopt;
}

// A key whose files the store's file system cannot name would fail half
// way through a write (the container moved in, its sidecar refused), so it
// is refused before anything moves.
std::optional<http::Response> CloudService::key_unfit(const std::string& key) const {
  if (key.size() > MAX_KEY_BYTES)
    return s3_error(400, "KeyTooLongError", "Your key is too long");
  std::string_view k = key;
  while (!k.empty() && k.front() == '/') k.remove_prefix(1);
  while (!k.empty() && k.back() == '/') k.remove_suffix(1);
  const size_t longest_suffix = std::string_view(META_SUFFIX).size();
  // Some file systems name less than the usual 255 bytes.
  const long fs_name_max = ::pathconf(store.root().c_str(), _PC_NAME_MAX);
  const size_t name_max =
      fs_name_max > 0 ? std::min<size_t>(static_cast<size_t>(fs_name_max), MAX_NAME_BYTES) : MAX_NAME_BYTES;
  while (!k.empty()) {
    const size_t end = std::min(k.find('/'), k.size());
    const bool last = end == k.size();
    if (end + (last ? longest_suffix : 0) > name_max)
      return s3_error(400, "KeyTooLongError", "A segment of the key is too long for the store's file system");
    k.remove_prefix(last ? end : end + 1);
  }
  if (store.root().size() + 1 + key.size() + longest_suffix >= MAX_PATH_BYTES)
    return s3_error(400, "KeyTooLongError", "Your key is too long");
  return std::nullopt;
}

http::Response CloudService::handle(const http::Request& req) {
  try {
    return handle_admitted(req);
  } catch (const http::BodyError&) {
    throw;  // the layer answers a body cut short or too large
  } catch (const DamagedObject& e) {
    return refused_reply(s3::failure_reply(e), e);
  } catch (const std::exception& e) {
    return s3::failure_reply(e);
  }
}

http::Response CloudService::handle_admitted(const http::Request& req) {
  const auto [raw_path, raw_query] = split_target(req.target);
  std::optional<Upload> upload;
  std::optional<s3::BodyChecks> checks;
  std::string body;
  const s3::HeaderMap headers = s3::header_map(req.headers);
  if (req.method == "PUT") {
    // Streamed to disk, never whole in memory; a body cut short throws
    // BodyError and is never stored. It is read in its framing: an
    // aws-chunked body gives its payload (its chunk signatures checked
    // where the store has keys), HTTP chunked its trailer. The digests the
    // head claims are taken of the payload on the way; the upload takes the
    // SHA-256 itself.
    auto read = s3::read_framing(headers, limits.max_put_bytes);
    if (auto* refused = std::get_if<http::Response>(&read)) return std::move(*refused);  // the guard's answer
    const s3::BodyFraming& framing = std::get<s3::BodyFraming>(read);
    std::optional<s3::AwsChunkedDecoder> chunked;
    if (framing.aws_chunked) {
      std::optional<s3::ChunkSigning> signing;
      if (verifier && framing.signed_chunks) {
        signing = s3::chunk_signing(*verifier, headers);
        if (!signing) return denied("malformed Authorization header");
      }
      chunked.emplace(framing, std::move(signing));
    }
    checks.emplace(headers, true);
    upload.emplace(store.begin_upload());
    const s3::AwsChunkedDecoder::Sink take = [&](std::string_view piece) {
      upload->write(piece);
      checks->update(piece);
    };
    http::Headers trailers;
    try {
      req.read_body([&](std::string_view piece) {
        if (chunked)
          chunked->feed(piece, take);
        else
          take(piece);
      });
      if (chunked) chunked->finish();
    } catch (const s3::FramingRefused& e) {
      return e.reply();
    }
    upload->close();
    trailers = req.trailers();
    if (chunked) trailers.insert(trailers.end(), chunked->trailers().begin(), chunked->trailers().end());
    if (auto refused = checks->take_trailers(trailers)) return std::move(*refused);
  } else if (req.method == "POST") {
    req.read_body([&](std::string_view piece) {
      if (body.size() + piece.size() > MAX_POST_BODY)
        throw http::BodyError(http::BodyError::Reason::too_large, "the request body is too large");
      body.append(piece);
    });
    if (!before_s3_auth(raw_path))
      if (auto refused = s3::whole_body_refusal(headers, req.trailers(), body)) return std::move(*refused);
  }
  return route(req, raw_path, raw_query, upload, checks, body);
}

http::Response CloudService::route(const http::Request& req, const std::string& raw_path,
                                   const std::string& raw_query, std::optional<Upload>& upload,
                                   std::optional<s3::BodyChecks>& checks, const std::string& body) {
  if (starts_with(raw_path, "/_qv5/")) return statistics(req.peer, raw_path);
  if (raw_path == "/sql") return req.method == "POST" ? sql_endpoint(req, body) : sql_method_refused();

  // The signature was checked on the head; the body is checked here
  // against the digest its head claims, with keys or without: a claim is
  // the client's word of what it sent. An aws-chunked upload's claim names
  // its kind; its payload was checked chunk by chunk, or by its trailer.
  const s3::HeaderMap headers = s3::header_map(req.headers);
  if (!(upload && s3::names_aws_chunked(headers))) {
    const std::string actual = upload ? upload->sha256() : sha256_hex(body);
    if (!s3::payload_hash_ok(headers, actual)) return denied("payload hash mismatch");
  }

  // Decoded byte for byte: a byte that is not UTF-8 is refused or shown as
  // "%XX", never turned into U+FFFD (which would name another key).
  std::string path = s3::percent_decode_raw(raw_path);
  path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
  const size_t slash = path.find('/');
  const std::string req_bucket = path.substr(0, slash);
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  if (req_bucket != bucket) return s3_error(404, "NoSuchBucket", req_bucket);

  const auto q = s3::split_query(raw_query);
  if (key.empty()) {
    if (req.method != "GET" && req.method != "HEAD") return bucket_not_implemented(req.method);
    return list(raw_query, q);
  }
  if (auto problem = s3::key_problem(key)) return s3_error(400, "InvalidArgument", *problem);
  try {
    store.path(key);
  } catch (const ValueError&) {
    return denied("invalid key");
  }
  if (req.method == "PUT") return put_object(key, std::move(*upload), *checks, req);
  if (req.method == "DELETE") {
    // A conditional delete (If-Match) removes only the object it names.
    try {
      const PutOptions::Condition condition = write_condition(s3::header_map(req.headers), "DELETE");
      if (condition) settle_for_condition(key);
      store.remove(key, condition);
    } catch (const StoreBusy&) {
      return slow_down();
    } catch (const PreconditionFailed&) {
      return s3::precondition_failed_reply();
    } catch (const NoSuchObject&) {
      return s3_error(404, "NoSuchKey", key);
    }
    return reply(204, "");
  }
  if (req.method == "GET" || req.method == "HEAD") return get_object(key, req);
  if (req.method == "POST" && q.count("select")) return select_endpoint(key, req, body);
  return s3::method_not_allowed(req.method, "GET, HEAD, PUT, DELETE");
}

void CloudService::settle_for_condition(const std::string& key) {
  const std::optional<StoredObject> object = store.find(key);
  if (!object || store.known(*object)) return;
  const auto slot = decode_slot();
  if (!slot) throw StoreBusy("the store is busy; please retry");
  store.validators(*object);
}

http::Response CloudService::statistics(const std::string& peer, const std::string& raw_path) {
  if (!loopback_peer(peer)) return denied("ticker is loopback-only");
  if (raw_path != "/_qv5/stats") return s3_error(404, "NoSuchKey", raw_path);
  const Counters snapshot = store.stats();
  Json doc = Json::object();
  for (const auto& [name, value] : snapshot) doc[name] = value;
  doc["objects"] = store.object_count();
  doc["uptime_s"] = static_cast<int64_t>(now_seconds() - store.t0());
  doc["pushdown_bytes_saved"] = std::max<int64_t>(0, snapshot.at("sql_block_bytes") - snapshot.at("sql_bytes_read"));
  return reply(200, json_dumps(doc), "application/json");
}

// S3 clients (the aws CLI's ls and cp) need an object's modification time:
// the write's time from the sidecar, else the container's.
int64_t CloudService::modified_time(const StoredObject& object) const { return object.modified_second(); }

http::Response CloudService::list(const std::string& raw_query, const std::map<std::string, std::string>& q) {
  if (q.count("location"))
    return reply(200, std::string(XML_DECL) + "<LocationConstraint xmlns=\"" + S3_NS + "\">" + s3::xml_escape(region) +
                          "</LocationConstraint>");
  auto parsed = s3::parse_list_query(raw_query);
  if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
  const s3::ListRequest& request = std::get<s3::ListRequest>(parsed);
  // A listing settles what it lists that the store has yet to settle, each
  // object once per file identity, under one decode slot taken when the
  // first such object comes up.
  struct Busy {};
  std::shared_ptr<void> slot;
  auto details = [&](const std::string& key) -> std::optional<s3::ListedObject> {
    std::optional<StoredObject> object;
    Json m;
    try {
      object = store.find(key);
      if (!object) return std::nullopt;  // gone since the keys were read
      if (!slot && !store.known(*object)) {
        slot = decode_slot();
        if (!slot) throw Busy{};
      }
      m = store.meta(*object);
    } catch (const DamagedObject& e) {
      // One object that cannot be read back does not take the listing
      // down: it is left out, as its GET refuses it, and named in the log
      // once, whichever road met it first (what was found is kept, so it
      // is not decoded again).
      tell_refused(e);
      return std::nullopt;
    }
    const Json* sha = json_member(m, "sha256");
    const Json* size = json_member(m, "orig_bytes");
    s3::ListedObject o;
    o.etag = sha && sha->is_string() ? sha->get<std::string>().substr(0, 32) : std::string();
    o.size = size && size->is_number_unsigned() ? size->get<uint64_t>() : 0;
    o.mtime = modified_time(*object);
    return o;
  };
  try {
    // The keys after the resume point, as many as the page is likely to
    // need (objects left out, common prefixes): when the page ends with
    // the keys read while more were there, it is made again from more.
    for (size_t limit = static_cast<size_t>(std::max<int64_t>(request.max_keys, 0)) * 2 + 2;; limit *= 4) {
      bool cut = false;
      const std::vector<std::string> keys = store.list_keys(request.prefix, request.resume_after, limit, &cut);
      // An object left out takes no place on the page: later keys fill it.
      std::string page = s3::list_bucket_xml(bucket, request, keys, details);
      if (!cut || page.find("<IsTruncated>true</IsTruncated>") != std::string::npos) return reply(200, std::move(page));
    }
  } catch (const Busy&) {
    return slow_down();
  }
}

http::Response CloudService::put_object(const std::string& key, Upload upload, s3::BodyChecks& checks,
                                        const http::Request& req) {
  // The body is the one the client described, or nothing is stored.
  if (auto bad = checks.verify(upload.sha256_digest())) return std::move(*bad);
  const s3::HeaderMap headers = s3::header_map(req.headers);
  PutOptions options;
  // Header values arrive one byte per character.
  const auto ctype = req.header("Content-Type");
  options.content_type = ctype ? latin1_to_utf8(*ctype) : "application/octet-stream";
  for (auto& [name, value] : s3::representation_headers(headers))
    options.representation.emplace_back(std::move(name), latin1_to_utf8(value));
  options.user_meta = s3::user_metadata(headers);
  options.condition = write_condition(headers, "PUT");
  // A client that gave up (a read time-out) waits for no answer: its
  // compress stops and nothing is stored.
  options.called_off = [&req] { return req.client_gone(); };
  Json m;
  try {
    // What needs no compress (a condition that does not hold, a key that
    // clashes) is answered at once, not after a wait for a compress slot;
    // put asks again, last under the key's lock.
    if (options.condition) settle_for_condition(key);
    store.check_put(key, options);
    const auto slot = work_slot();
    if (!slot) return slow_down();
    m = store.put(key, std::move(upload), options);
  } catch (const PreconditionFailed&) {
    return s3::precondition_failed_reply();
  } catch (const NoSuchObject&) {
    return s3_error(404, "NoSuchKey", key);
  } catch (const StoreBusy&) {
    return slow_down();
  } catch (const Cancelled&) {
    // Nobody reads this answer; it says what happened should anyone.
    return s3_error(400, "RequestTimeout", "The client went away before the upload was stored; nothing was stored");
  } catch (const KeyConflict& e) {
    return s3_error(409, "KeyConflict", std::string("The key cannot be kept apart from the store's other keys: ") + e.what());
  } catch (const ValueError&) {
    return denied("invalid key");
  } catch (const RuntimeError&) {
    return s3_error(422, "VerifyFailed", "compressed object failed byte-exact verification");
  }
  http::Response r = reply(200, "");
  r.headers = {{"ETag", etag_of(m["sha256"].get<std::string>())},
               {"x-qv5-codec", m["codec"].get<std::string>()},
               {"x-qv5-original-bytes", m["orig_bytes"].dump()},
               {"x-qv5-compressed-bytes", m["compressed_bytes"].dump()},
               {"x-qv5-ratio", float_repr(m["ratio"].get<double>())}};
  return r;
}

namespace {

// Thrown by a range's sink once its last byte is out: the rest of the
// object is never decoded.
struct RangeSent {};

// What a reply states about an object's bytes before any is sent.
struct ObjectFacts {
  uint64_t size = 0;
  std::string sha256;  // hex
};

}  // namespace

http::Response CloudService::get_object(const std::string& key, const http::Request& req) {
  // The object is read once (container status and sidecar); every fact the
  // reply states comes from that reading.
  const std::optional<StoredObject> object = store.find(key);
  if (!object) return s3_error(404, "NoSuchKey", key);
  const std::optional<Json>& m = object->sidecar;
  const bool head = req.method == "HEAD";
  // A request takes a decode slot (never a compress slot) where the store
  // has yet to settle the object, and a GET for its own decode.
  std::shared_ptr<void> slot;
  std::shared_ptr<PieceDecode> pieces;
  std::optional<bool> in_pieces;  // asked only of a file a decode will read
  auto takes = [&] {
    if (!in_pieces) in_pieces = PieceDecode::takes(object->read_path());
    return *in_pieces;
  };
  auto open = [&] {
    try {
      // Checked against the trailer alone: the account's digest is expected below.
      pieces = store.open_pieces(*object, false);
    } catch (const Error& e) {
      store.remember_failure(*object, e);
      throw;
    }
  };
  if (!store.known(*object)) {
    slot = decode_slot();
    if (!slot) return slow_down();
    // A GET settles the object with the decode it then sends from, so the
    // container's streams are unpacked once.
    if (!head && takes()) {
      open();
      store.settle(*object, *pieces);
    }
  }
  // The store's one account of the object, as the listing, the queries and
  // every condition have it: the container decoded to its end before any
  // status (once per file identity), so an object it cannot read back is
  // refused here, on every road, and no size but the one sent is stated.
  const Json account = store.meta(*object);
  const struct stat& st = object->st;
  const ObjectFacts facts{account.at("orig_bytes").get<uint64_t>(), account.at("sha256").get<std::string>()};
  // Conditions (If-Range among them) are answered from that account, before
  // any decode of a GET, against the ETag and time the reply states.
  const s3::HeaderMap headers = s3::header_map(req.headers);
  // Its exact time is the container's the reply is served from; whether
  // another version shared its second, the store recorded as it wrote it.
  const s3::Validators validators{etag_of(facts.sha256), modified_time(*object), std::nullopt,
                                  s3::nanoseconds(st.st_mtim), object->alone_in_second()};
  if (auto answered = s3::read_condition_reply(req.method, headers, validators)) {
    // A cache that keeps its copy keeps it by the object's own rules.
    if (answered->status == 304)
      for (auto& [name, value] : representation(m))
        if (name == "Cache-Control" || name == "Expires") answered->headers.emplace_back(std::move(name), std::move(value));
    return std::move(*answered);
  }

  std::shared_ptr<const MappedObject> mapped;
  if (!head) {
    if (!slot) {
      slot = decode_slot();
      if (!slot) return slow_down();
    }
    if (takes()) {
      if (!pieces) open();
      // The decode that is sent must give the digest the reply states.
      if (!pieces->declared_digest()) {
        Bytes digest;
        for (size_t i = 0; i + 1 < facts.sha256.size(); i += 2)
          digest.push_back(static_cast<char>(hex_value(facts.sha256[i]) * 16 + hex_value(facts.sha256[i + 1])));
        pieces->expect(std::move(digest));
      }
    } else {
      // A bundle placed by hand: decoded whole into scratch.
      try {
        mapped = store.get_mapped(*object);
      } catch (const Error& e) {
        store.remember_failure(*object, e);
        throw;
      }
      if (mapped->bytes().size() != facts.size || sha256_hex(mapped->bytes()) != facts.sha256)
        throw QV5Error("the object decodes to other bytes than the store settled");
    }
  }
  if (head) slot.reset();

  const Json* ct = m && m->is_object() ? json_member(*m, "content_type") : nullptr;
  const std::string content_type = ct && ct->is_string() ? ct->get<std::string>() : "application/octet-stream";
  const Json* stored = m && m->is_object() ? json_member(*m, "compressed_bytes") : nullptr;
  const uint64_t total = facts.size;
  http::Headers common = {{"ETag", validators.etag},
                          {"Accept-Ranges", "bytes"},
                          {"x-qv5-compressed-bytes",
                           stored ? integer_text(stored) : std::to_string(static_cast<uint64_t>(st.st_size))},
                          {"Last-Modified", http::http_date(static_cast<time_t>(*validators.last_modified))}};
  // The representation and the user metadata kept with the object.
  for (const auto& [name, value] : representation(m)) common.emplace_back(name, value);
  const Json* user = m && m->is_object() ? json_member(*m, "user_meta") : nullptr;
  if (user && user->is_object())
    for (const auto& [name, value] : user->items())
      if (value.is_string()) common.emplace_back("x-amz-meta-" + header_text(name), header_text(value.get<std::string>()));

  std::optional<std::pair<uint64_t, uint64_t>> span;
  try {
    span = http::parse_byte_range(s3::honoured_range(headers, validators), total);
  } catch (const ValueError&) {
    return s3_error(400, "InvalidRange", "malformed Range");
  } catch (const RangeNotSatisfiable&) {
    http::Response r = s3_error(416, "InvalidRange", "unsatisfiable");
    r.headers = {{"Content-Range", "bytes */" + std::to_string(total)}};
    return r;
  }
  const uint64_t served = span ? span->second - span->first + 1 : total;
  store.add_counts({{"gets", 1}, {"bytes_served", static_cast<int64_t>(served)}});
  http::Response r = reply(span ? 206 : 200, "", header_text(content_type));
  r.headers = std::move(common);
  if (span)
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                                std::to_string(span->second) + "/" + std::to_string(total));
  const uint64_t first = span ? span->first : 0;
  if (mapped) {
    // Sent from the mapping, which the reply keeps alive.
    r.shared_body = mapped;
    r.body_view = mapped->bytes().substr(first, served);
    return r;
  }
  // Sent as the decode hands it out. The layer cuts the connection when the
  // decode fails, its digest differs at the end or it makes other than
  // `served` bytes, so a client never takes a wrong body for a whole one.
  r.stream_length = served;
  // A range that ends before the object does stops the decode there (its
  // bytes are then not checked against the digest, which needs them all).
  // A decode that fails here is kept with the file as one found before the
  // status would be, so the object's account on every road follows it.
  r.stream = [pieces, slot, first, served, total, keep_failure = store.failure_keeper(*object)](
                 const std::function<void(std::string_view)>& write) {
    if (!pieces) return;  // a HEAD
    const uint64_t end = first + served;  // one past the last byte sent
    uint64_t at = 0;                      // where the next piece starts in the object
    try {
      pieces->run([&](BytesView piece) {
        const uint64_t from = std::max(at, first), to = std::min(at + piece.size(), end);
        if (from < to) write(piece.substr(from - at, to - from));
        at += piece.size();
        if (end < total && at >= end) throw RangeSent{};
      });
    } catch (const RangeSent&) {
    } catch (const Error& e) {
      // The object is named in the log as every road names it; the layer
      // cuts the reply without a line of its own.
      if (const std::optional<DamagedObject> refused = keep_failure(e)) {
        tell_refused(*refused);
        throw http::StreamAborted("the object cannot be read back");
      }
      throw;
    }
  };
  return r;
}

std::string CloudService::start() {
  // /sql answers whoever can connect unless a token guards it: a host other
  // than loopback needs both the S3 key pair and that token.
  if (!s3::is_loopback_host(host) && !(verifier && is_set(sql_token)))
    throw RuntimeError("refusing to bind non-loopback host without credentials");
  http::ServerOptions so = s3::server_options(host, port, "qv5-cloud");
  so.stream_body = true;
  so.max_body_bytes = limits.max_put_bytes;
  // An upload of the largest size over a slow link still gets through; a
  // stalled one is cut off and never stored.
  so.body_timeout = std::chrono::minutes(15);
  so.too_large_reply = too_large();
  // /sql answers every error in its JSON form, those the server layer makes
  // before the route is reached (a head it cannot read or too large, a
  // field sent twice, a coding or a body it cannot read, every worker busy)
  // among them, with the same status; the S3 routes in S3's.
  so.refusal_form = [](const http::Request& req, http::Refusal refusal, int status,
                       const std::string& why) -> std::optional<http::Response> {
    if (split_target(req.target).first != "/sql") return s3::layer_refusal(refusal, status, why);
    return json_error(status, why);
  };
  port = server_.start(
      so, [this](const http::Request& req) { return handle(req); },
      [this](const http::Request& req) { return admit(req); });
  const std::string url = "http://" + host + ":" + std::to_string(port);
  // A second store started over this root names the one serving it.
  store.record_address(url);
  return url;
}

void CloudService::stop() { server_.stop(); }

}  // namespace qv5::cloud
