// The object store's HTTP face: one bucket over a CloudStore, spoken as a
// subset of the S3 REST protocol on the shared server layer (HTTP/1.1,
// keep-alive, no request log).
//
// A request goes through, in order:
//   the guard, on the head alone: a declared body above its method's limit
//     (the PUT limit, 1 MiB for POST) is 413 "body"; a POST to "/sql"
//     without the bearer token (when one is set) is 401; paths under
//     "/_qv5/" and "/sql" pass; then the SigV4 signature (when keys are set)
//     is 403 before any body byte is read; then a copy, a sub-resource
//     parameter or an aws-chunked body (s3::refuse_unimplemented) is 501
//     NotImplemented; a key that is not one object (s3::key_problem) 400
//     InvalidArgument; for a PUT, a key the file system cannot hold 400
//     KeyTooLongError, user metadata over 2 KB 400 MetadataTooLarge, a
//     malformed Content-MD5 400 InvalidDigest, a malformed checksum 400
//     InvalidRequest;
//   the body: a PUT streams into the store's scratch file with its SHA-256
//     and the digests its head claims, a POST is read into memory up to 1
//     MiB; then, except on "/sql", the claimed payload hash must match (403
//     "payload hash mismatch"), and a PUT's Content-MD5 and
//     x-amz-checksum-* (400 BadDigest, nothing stored);
//   the work gates: a PUT's conditions (If-Match, If-None-Match,
//     If-Unmodified-Since) and a key that clashes with other keys are
//     answered first, without waiting for a slot (412, 404, 409 below);
//     then a PUT's compress and verify takes one of `workers`
//     compress slots, a GET's decode one of `workers` decode slots, a set
//     of its own, so that a read never waits behind compress work (each
//     waits at most work_wait_seconds, else 503 SlowDown); memory is bounded
//     by the slots, not by the clients (a decode holds the container's
//     streams, those of a large ssh or log container in unlinked files in
//     the store's scratch directory, and about two MiB of output, never the
//     original whole); a read's slot is free again by the time its client
//     has the whole reply; when
//     the last slot of a set is given back, freed heap goes back to the
//     system. Every road that reads an object (ObjectRoad) first asks the
//     store's account of it, which decodes the container to its end once
//     per file identity: a request takes a decode slot only where the
//     store has yet to settle the object (a listing one for all it
//     settles), a HEAD, a condition or a listing of a settled one none;
//   the route table: statistics route (loopback peers only), "/sql" (POST
//     only, else 405), bucket check (404 NoSuchBucket), listing or location
//     for a GET or HEAD of the bucket alone (any other method on it 501),
//     key check (403 "invalid key"), then PUT (store; If-Match and
//     If-None-Match decided under the key's lock: 412 PreconditionFailed,
//     404 NoSuchKey for If-Match without an object, 409 KeyConflict when a
//     folder of the key is an object or the key names a folder), DELETE (204
//     whether or not there was an object, unless If-Match, decided under the
//     key's lock, does not hold: 412, or 404 NoSuchKey without an object),
//     GET and HEAD (the account first: 500 for an object the store cannot
//     read back, before any status that promises a body; conditional
//     headers next: 304 or 412; then whole or one byte range, with the
//     object's x-amz-meta-*; a GET's body is sent as the decode hands it
//     out, with the length the settled decode gave, and cut short should
//     that decode fail or its digest differ at the end; a range stops the
//     decode once its last byte is out), POST with
//     "select" in the query (the select endpoint); any other POST on a key is
//     405.
// Errors are S3 error documents (application/xml); the statistics, SQL and
// select answers and their refusals are JSON. An error no route expects (an
// unreadable file, a full disk) ends its request with the S3 error document
// of s3::failure_reply and never the service.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http_server/http_server.hpp"
#include "services/cloud/cloud_store.hpp"
#include "services/s3_common/object_rules.hpp"
#include "services/s3_common/s3_common.hpp"

namespace qv5::cloud {

// The largest POST body.
inline constexpr uint64_t MAX_POST_BODY = 1048576;
// The longest key S3 takes, and what the store's file system can name: one
// path component (less where the file system says so), a whole path.
inline constexpr size_t MAX_KEY_BYTES = 1024;
inline constexpr size_t MAX_NAME_BYTES = 255;
inline constexpr size_t MAX_PATH_BYTES = 4096;
inline constexpr int64_t DEFAULT_MAX_ROWS = 100000;

// Every kind of request that answers from what an object holds: the
// listing, HEAD, GET (whole, a range, conditional), a select on the key and
// a statement of /sql. Each asks the store's one account of the object
// (CloudStore::meta: a decode of the container to its end, kept per file
// identity) before it answers, so a damaged object gets one answer whichever
// road asks first.
enum class ObjectRoad { listing, head, get, select, sql };
inline constexpr std::array<ObjectRoad, 5> OBJECT_ROADS = {ObjectRoad::listing, ObjectRoad::head, ObjectRoad::get,
                                                           ObjectRoad::select, ObjectRoad::sql};

// No decode slot came free within the wait (503 SlowDown).
class StoreBusy : public Error {
 public:
  using Error::Error;
};

// The limits set once per run from the environment.
struct CloudLimits {
  uint64_t max_put_bytes = DEFAULT_MAX_PUT_BYTES;  // QV5_CLOUD_MAX_PUT_MB << 20
  int64_t max_rows = DEFAULT_MAX_ROWS;             // QV5_CLOUD_MAX_ROWS
  // Object encodes and decodes (a PUT's compress and verify, a GET's
  // decode) running at once; 0: the CPUs the process may use.
  // QV5_CLOUD_WORKERS.
  int64_t workers = 0;
  // How long a request waits for one of those before it gets 503 SlowDown.
  // QV5_CLOUD_WORK_WAIT_SECONDS (default 20).
  int64_t work_wait_seconds = 20;
};

// QV5_CLOUD_MAX_PUT_MB (whole megabytes, default 512), QV5_CLOUD_MAX_ROWS
// (default 100000), QV5_CLOUD_WORKERS (default: the CPUs the process may
// use) and QV5_CLOUD_WORK_WAIT_SECONDS (0 to 86400, default 20), read as the
// settings' readers read them (core/settings.hpp): a value the store cannot
// honour (the empty text, a word, 0 rows, megabytes or slots, a negative or
// out-of-range number) is a SettingError naming it.
CloudLimits read_limits();

struct CloudServiceOptions {
  std::string bucket = "qv5";
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::optional<std::string> access_key;  // empty counts as not set
  std::optional<std::string> secret_key;
  std::optional<std::string> sql_token;
  std::string region = "us-east-1";
  CloudLimits limits;
  EngineOps engine = default_engine_ops();
  s3::SigV4Verifier::Clock clock;  // the verifier's clock; the wall clock when empty
};

class CloudService {
 public:
  // ValueError "access_key and secret_key must be set together" when only
  // one is set, before the store (and its directory) is made.
  explicit CloudService(const std::string& root, CloudServiceOptions options = {});
  ~CloudService();
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  CloudStore store;
  const std::string bucket;
  const std::string host;
  uint16_t port;
  const std::string region;
  const std::optional<s3::SigV4Verifier> verifier;
  const std::optional<std::string> sql_token;
  const CloudLimits limits;

  // The guard: sees the head before any body byte; an answer ends the request.
  std::optional<http::Response> admit(const http::Request& req) const;
  // Reads the body and routes a request the guard admitted.
  http::Response handle(const http::Request& req);

  // Runs one statement of the SQL subset (sql_subset.hpp) on its object and
  // adds it to the counters; returns the answer {columns, rows, row_count,
  // object, stats}. SqlError for a statement outside the subset, an object
  // that is missing or not queryable, or an unknown column; the store's
  // "invalid key", DamagedObject for an object the store cannot read back
  // (as its GET), StoreBusy, a reader that cannot be opened and a scan that
  // fails pass out.
  // Nothing is counted for a statement that fails. `headers`, when given,
  // are the request's: the statement's one object is held to the conditions
  // they name as a select is (PreconditionFailed where one does not hold).
  Json run_sql(const std::string& sql, const s3::HeaderMap* headers = nullptr);

  // Binds and serves on a background thread; returns "http://host:port",
  // which the store records as its address (CloudStore::record_address).
  // RuntimeError "refusing to bind non-loopback host without credentials"
  // for a host other than 127.0.0.1, localhost and ::1 unless both the S3
  // key pair and a SQL token are set; bind errors pass out.
  std::string start();
  // Ends the accept loop; nothing when not running.
  void stop();

 private:
  http::Response handle_admitted(const http::Request& req);
  // 400 KeyTooLongError for a key longer than S3 allows or whose container,
  // sidecar or path would be longer than the file system names; nullopt
  // when it fits.
  std::optional<http::Response> key_unfit(const std::string& key) const;
  http::Response route(const http::Request& req, const std::string& raw_path, const std::string& raw_query,
                       std::optional<Upload>& upload, std::optional<s3::BodyChecks>& checks,
                       const std::string& body);
  http::Response statistics(const std::string& peer, const std::string& raw_path);
  // The listing (a parameter given twice is 400) or the location.
  http::Response list(const std::string& raw_query, const std::map<std::string, std::string>& q);
  http::Response put_object(const std::string& key, Upload upload, s3::BodyChecks& checks, const http::Request& req);
  http::Response get_object(const std::string& key, const http::Request& req);
  int64_t modified_time(const StoredObject& object) const;
  // Whether the request carries "Bearer <token>" when a token is set,
  // compared in constant time.
  bool sql_token_ok(const http::Request& req) const;
  // POST /sql: 401 without the token, 400 for a body that is not {"sql":
  // "..."} or a SqlError, 503 when the store is busy, 500 "internal error"
  // (no details; the cause logged) for a damaged object and any other
  // failure.
  http::Response sql_endpoint(const http::Request& req, const std::string& body);
  // POST on a key with "select": 500 "internal error" (the cause logged)
  // for an object the store cannot read back, as its GET; 503 when the
  // store is busy; 409 for an object that is not queryable (before the body
  // is looked at), the S3 MalformedJSON document for a body that
  // is not JSON, 400 "bad request: ..." for a malformed member, 400 "query
  // error: ..." for a bound or column the scan cannot take, 500 "internal
  // error" (the cause logged) when the scan fails on a damaged object. The
  // request's conditions are a read's, as its GET answers them (a 412 in
  // place of a GET's 304), before the body is looked at.
  http::Response select_endpoint(const std::string& key, const http::Request& req, const std::string& body);

  // A set of slots that bound one kind of work.
  struct SlotSet {
    std::mutex lock;
    std::condition_variable free;
    size_t active = 0;
    size_t limit = 1;
  };
  // Takes a slot of `set` for the life of the returned guard; nullptr when
  // none came free within the wait. The guard keeps the set alive: a GET's
  // slot goes with its streamed reply, which may end after the service.
  std::shared_ptr<void> take_slot(const std::shared_ptr<SlotSet>& set);
  std::shared_ptr<void> work_slot() { return take_slot(compress_slots_); }
  // The query reader of the object under `key` by the store's account
  // (CloudStore::reader_for), with a decode slot while the store settles
  // the object: {} for no object or one that is not queryable;
  // DamagedObject for one that cannot be read back; StoreBusy when no
  // slot came free. `validators`, when given, gets the ETag and time of the
  // very object read (nothing when there is none).
  ReaderPair query_reader(const std::string& key, std::optional<s3::Validators>* validators = nullptr);
  // Settles the object under `key` for a write's condition, under a decode
  // slot where the store has yet to, so the write's own checks (one under
  // the key's lock) find its account known; StoreBusy when no slot came
  // free.
  void settle_for_condition(const std::string& key);
  std::shared_ptr<void> decode_slot() { return take_slot(decode_slots_); }

  std::shared_ptr<SlotSet> compress_slots_ = std::make_shared<SlotSet>();
  std::shared_ptr<SlotSet> decode_slots_ = std::make_shared<SlotSet>();

  s3::ServerThread server_;
};

// The JSON error answer {"error": message}.
http::Response json_error(int status, const std::string& message);

// `r`, the answer to a request that met an object the store cannot read
// back: the object is named in the log (standard error, "error: " and the
// refusal's sentence) once per object and container file, whichever road
// met it first, never once per request.
http::Response refused_reply(http::Response r, const DamagedObject& e);
// The log line alone, for a road that answers without the object.
void tell_refused(const DamagedObject& e);

// The `qv5_cloud` command line; `args` excludes the program name. The limits
// are read from the environment before the arguments are parsed.
int cloud_main(const std::vector<std::string>& args);

}  // namespace qv5::cloud
