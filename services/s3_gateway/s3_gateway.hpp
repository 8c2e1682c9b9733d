// The S3 read gateway: a read-only S3 REST surface over one cold-tier root.
//
// Objects are the root's files (`<name>.qv5` containers listed and served as
// `<name>`, plus plain files; a link only when it resolves inside the root);
// GetObject and HeadObject with single byte ranges of exactly the keys the
// listing shows (ETag and Last-Modified as the listing gives them, the
// object's MD5 and its file's time; If-Match, If-None-Match,
// If-Modified-Since and If-Unmodified-Since answered 304 or 412 as HTTP
// says; a key that is not one object, as the store's rule says, 400
// InvalidArgument), ListObjects v1 and v2 with paging and delimiters,
// GetBucketLocation, and a JSON select
// (`POST /bucket/key?select`) answered from the container's blocks without
// building Parquet. Requests are authenticated with SigV4 when keys are
// configured; without keys the gateway binds only loopback hosts. The
// loopback-only routes /_qv5/stats and /_qv5/ticker show what it saved.
//
// Every S3 error is the XML error document; select answers and refusals are
// JSON. Nothing is written: copies, sub-resources and aws-chunked bodies
// get 501 NotImplemented, then PUT, DELETE and POSTs other than select 405,
// all unread. No request log.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http_server/http_server.hpp"
#include "core/json.hpp"
#include "readers/qv5reader.hpp"
#include "services/cold_tier/cold_tier.hpp"
#include "services/s3_common/listing.hpp"
#include "services/s3_common/reader_cache.hpp"
#include "services/s3_common/refusals.hpp"
#include "services/s3_common/s3_common.hpp"

namespace qv5::s3 {

// The largest select body admitted, and the most rows a select returns.
inline constexpr uint64_t MAX_SELECT_BODY = 1048576;
inline constexpr int64_t MAX_SELECT_ROWS = 100000;

// The savings ticker page served at /_qv5/ticker.
std::string_view ticker_html();

// An object as served: its size, the files it was made from (the core's
// source_files, the one identity every memo here is kept under), its
// source's modification time in seconds, the MD5 of its bytes.
struct ObjectStat {
  uint64_t size = 0;
  std::vector<FileIdentity> files;
  std::optional<int64_t> last_modified;
  std::string etag;
};

struct ReaderEntry {
  std::vector<FileIdentity> files;
  std::shared_ptr<const QV5Reader> reader;
  std::optional<std::vector<std::string>> names;
  // Set when `names` come from a sidecar nothing covers
  // (unchecked_names_note).
  std::optional<std::string> note;
};

struct S3GatewayOptions {
  std::string bucket = "qv5";
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::optional<std::string> access_key;  // empty counts as not set
  std::optional<std::string> secret_key;
  std::optional<std::string> cache_dir;
  int64_t max_cache_mb = 2048;
  std::string region = "us-east-1";
  SigV4Verifier::Clock clock;  // the verifier's clock; the wall clock when empty
  // Select readers kept open, and the container bytes they may hold in
  // all (ReaderCache).
  size_t readers_kept = READERS_KEPT;
  uint64_t reader_bytes_kept = READER_BYTES_KEPT;
};

// The gateway's counters, in the order the statistics document lists them.
struct GatewayCounters {
  std::atomic<int64_t> objects_served{0};
  std::atomic<int64_t> bytes_served{0};
  std::atomic<int64_t> selects{0};
  std::atomic<int64_t> select_bytes_read{0};
  std::atomic<int64_t> select_block_bytes_total{0};
  std::atomic<int64_t> select_rows{0};
};

class S3Gateway {
 public:
  // ValueError "access_key and secret_key must be set together" when only
  // one is set (checked before anything is built); errors of the cold-tier
  // core (its cache directory) pass out.
  explicit S3Gateway(const std::string& root, const S3GatewayOptions& options = {});
  ~S3Gateway();
  S3Gateway(const S3Gateway&) = delete;
  S3Gateway& operator=(const S3Gateway&) = delete;

  cold_tier::ColdTierGateway core;
  const std::string bucket;
  const std::string host;
  uint16_t port;
  const std::string region;
  const std::optional<SigV4Verifier> verifier;
  GatewayCounters stats;
  const double t0;  // construction time, seconds since the epoch

  // The object of `key` as served, materialised once per version of its
  // files (the core's source_files: `<key>.qv5`, its sidecar, the plain
  // file `<key>`); nullopt when there is none. Failures of materialisation
  // pass out.
  std::optional<ObjectStat> stat(const std::string& key);
  // The same with the object's bytes, of one version: what GET and HEAD
  // answer with.
  std::optional<std::pair<ObjectStat, std::shared_ptr<const std::string>>> fetch(const std::string& key);
  // The query reader of `<key>.qv5` and its column names (the sidecar's
  // when its "header" is exactly false, else the container's), opened once
  // per version of the object's files; {nullptr, nullopt} when the key has
  // no queryable container.
  // `note` takes the note the answer carries when the names come from an
  // unsealed sidecar.
  std::pair<std::shared_ptr<const QV5Reader>, std::optional<std::vector<std::string>>> reader_for(
      const std::string& key, std::optional<std::string>* note = nullptr);
  // The select readers kept open now.
  size_t readers_kept();
  // The root's keys beginning with `prefix`, sorted: containers without
  // ".qv5", regular files; sidecars, dot-names, names that are not UTF-8 or
  // hold control characters, and links leading out of the root are left
  // out.
  std::vector<std::string> list_keys(const std::string& prefix = "");
  // Whether the listing shows `key`; nothing else is served (404 NoSuchKey).
  bool listed(const std::string& key);
  // The ListObjects (v1 or v2) document of one page (listing.hpp); an
  // object that cannot be read back is left out.
  std::string list_objects_xml(const ListRequest& request);
  // A select request (its body as JsonRequest parsed it) -> (status, JSON
  // answer); refusals are {"error": ...} with 400 or 409. The request is
  // read by the one select reader (readers/select_request.hpp).
  std::pair<int, Json> select(const std::string& key, const JsonWithNumbers& body);
  // The statistics document (counters, bytes at rest, known materialised
  // bytes, pushdown saving, uptime).
  std::string stats_document();

  // The guard, on the head before any body byte: copies, sub-resources and
  // aws-chunked bodies 501, writes 405.
  std::optional<http::Response> admit(const http::Request& req) const;
  // One request to its reply (the layer has admitted it).
  http::Response handle(const http::Request& req);

  // Binds and serves on a background thread; returns "http://host:port".
  // RuntimeError "refusing to bind non-loopback host without credentials"
  // for a host other than 127.0.0.1, localhost, ::1 without keys.
  std::string start();
  // Ends the accept loop and waits for it; nothing when not running.
  void stop();

 private:
  std::mutex lock_;  // guards sizes_ and readers_
  std::map<std::string, ObjectStat> sizes_;
  ReaderCache<ReaderEntry> readers_;
  http::Response handle_admitted(const http::Request& req);
  ServerThread server_;
};

// The `s3_read_gateway` command line; `args` excludes the program name.
int s3_gateway_main(const std::vector<std::string>& args);

}  // namespace qv5::s3
