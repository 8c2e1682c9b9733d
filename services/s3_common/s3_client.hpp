// An S3 client over core's http_exchange: the few object operations a
// tiering agent needs, behind the interface S3Api so tests can wrap or
// replace it.
//
// Requests are signed with SigV4 when keys are set; the payload hash is
// always the SHA-256 of the body actually sent (a file is hashed in a first
// pass), so a store that checks it refuses bytes that changed on the way.
// Every PUT into an object (PutObject, UploadPart) also carries that digest
// as its checksum (x-amz-checksum-sha256, named by
// x-amz-sdk-checksum-algorithm: SHA256), which a store verifies whether or
// not it checks signatures, and which a bucket under Object Lock requires; a
// multipart upload declares SHA256 when it starts and lists each part's
// checksum when it completes.
// Addressing: with an endpoint, path style <endpoint>/<bucket>/<key>;
// without, https://<bucket>.s3.<region>.amazonaws.com/<key>. Keys are
// percent-encoded once, every byte outside A-Z a-z 0-9 - _ . ~ and "/".
//
// Failures: an error answer is an S3Error
//   "<Operation> <bucket>/<key>: <status> <Code>: <Message>"
// and a transport failure a URLError; no message holds an access key, a
// secret, a signature or a query string. A redirect is an error answer too:
// it is never followed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/http_client.hpp"
#include "services/s3_common/s3_common.hpp"

namespace qv5 {
class InputFile;
}

namespace qv5::s3 {

// One entry of a ListObjectsV2 page. Key and LastModified are what a
// scan relies on; a store that leaves one out leaves it empty here.
struct ObjectSummary {
  std::optional<std::string> key;
  std::optional<std::string> last_modified;  // as sent: "2026-12-13T17:23:49.000Z"
  uint64_t size = 0;
  std::string etag;
};

struct ListPage {
  std::vector<ObjectSummary> contents;
  bool is_truncated = false;
  std::string next_token;  // NextContinuationToken, "" when absent
};

// One entry of a ListObjectVersions page: a stored version of an object, or
// a delete marker.
struct VersionEntry {
  std::string key;
  std::string version_id;
  std::string etag;  // "" for a delete marker
  uint64_t size = 0;
  bool is_latest = false;
  bool delete_marker = false;
};

// A page lists keys in order and, under each key, its versions newest first.
struct VersionPage {
  std::vector<VersionEntry> entries;  // in the reply's order
  bool is_truncated = false;
  std::string next_key_marker, next_version_id_marker;  // "" when absent
};

// What HeadObject reports, and what a download saw of its object.
struct ObjectHead {
  uint64_t size = 0;
  std::string etag;
  std::string last_modified;  // the Last-Modified header text
  // x-amz-version-id: the version a versioned bucket served ("null" for
  // one stored while versioning was suspended); "" when the store sent none.
  std::string version_id;
  // What a GET's answer said of the bytes besides their tag: the checksums
  // the store keeps (x-amz-checksum-crc32, -crc32c, -crc64nvme, -sha1,
  // -sha256, and x-amz-checksum-type), which get_to_file asks for, and the
  // encryption (x-amz-server-side-encryption*), under which an ETag may be
  // no MD5 of the bytes. Lower-case names.
  HeaderMap integrity;
};

struct SmallObject {
  Bytes body;
  std::string etag;
};

// The condition of a small PUT: If-Match on an entity tag, or
// If-None-Match: * (create only); neither when both are unset.
struct PutCondition {
  std::optional<std::string> if_match;
  bool if_none_match_any = false;
};

// Which object a DeleteObject removes: the version `version_id` (the
// versionId parameter; "" for the key's current object), and only while its
// entity tag is `if_match` (If-Match) when that is set.
struct DeleteTarget {
  std::string version_id;
  std::optional<std::string> if_match;
};

// What a PutObject made: the ETag and, on a versioned bucket, the version
// (x-amz-version-id; "" when the store sent none).
struct PutOutcome {
  std::string etag;
  std::string version_id;
};

// What the store said it did. On a versioned bucket a delete without a
// version id only adds a delete marker (x-amz-delete-marker: true): the key
// reads as gone, every version is still stored.
struct DeleteOutcome {
  bool marker_only = false;
  // x-amz-version-id: the version removed, or the marker put ("null" for a
  // marker put while versioning is suspended, which takes the place of the
  // key's null version); "" when the store sent none.
  std::string version_id;
};

class S3Api {
 public:
  virtual ~S3Api() = default;
  // One ListObjectsV2 page; `token` "" for the first page.
  virtual ListPage list_page(const std::string& bucket, const std::string& prefix, const std::string& token) = 0;
  // One ListObjectVersions page of the keys under `prefix`; both markers ""
  // for the first page.
  virtual VersionPage list_versions_page(const std::string& bucket, const std::string& prefix,
                                         const std::string& key_marker, const std::string& version_id_marker) = 0;
  // nullopt when the store answers 404; every other failure raises.
  virtual std::optional<ObjectHead> head(const std::string& bucket, const std::string& key) = 0;
  // The same for one version of the key (the versionId parameter): nullopt
  // when the store answers 404, the version being gone (or never stored).
  virtual std::optional<ObjectHead> head_version(const std::string& bucket, const std::string& key,
                                                 const std::string& version_id) = 0;
  // Streams the object into the file at `path` (created or truncated, mode
  // 0600 when new); its byte count is checked against Content-Length. Only
  // a 200 is the object (check_whole_answer: a 206 or a 204 is the
  // server's fault); its bytes are kept as stored, whatever Content-Encoding
  // the object carries. The transfer keeps HttpOptions' least rate. The
  // store is asked for its checksums (x-amz-checksum-mode: ENABLED).
  virtual ObjectHead get_to_file(const std::string& bucket, const std::string& key, const std::string& path) = 0;
  // Uploads the file's bytes as the object (multipart above the threshold),
  // as the file stood when it was opened: a regular file only (anything else
  // is refused unopened), and one that changed before its bytes were vouched
  // for by their checksums is refused with InputChanged, the object not
  // written. `condition` goes with the PUT (or the multipart upload's
  // completion): a failed one is an S3Error with status 412. The ETag the
  // store gave the object written, as it sent it.
  virtual std::string put_file(const std::string& path, const std::string& bucket, const std::string& key,
                               const PutCondition& condition = {}) = 0;
  // A failed If-Match is an S3Error with status 412 (404 when the key holds
  // nothing).
  virtual DeleteOutcome delete_object(const std::string& bucket, const std::string& key,
                                      const DeleteTarget& target) = 0;
  // The whole body, at most `cap` bytes (more is an error); nullopt only
  // for the store's NoSuchKey answer.
  virtual std::optional<SmallObject> get_small(const std::string& bucket, const std::string& key,
                                               uint64_t cap) = 0;
  // PutObject of `body`; a failed condition is an S3Error with status 412.
  virtual PutOutcome put_small(const std::string& bucket, const std::string& key, BytesView body,
                                const PutCondition& condition) = 0;
};

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // sent as x-amz-security-token when set
};

// The standard sources, in order: AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN), then the shared
// credentials file (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials,
// profile AWS_PROFILE or "default"). nullopt when none holds a pair; a
// credentials file that exists but cannot be read is an OSError.
std::optional<Credentials> standard_credentials();

// The key percent-encoded for a path: each byte outside the unreserved set
// and "/" as %XX (upper-case hexadecimal).
std::string uri_encode_path(std::string_view key);
// The same with "/" encoded too (query values).
std::string uri_encode(std::string_view text);

// Reads one ListObjectsV2 reply. ValueError when the document does not parse,
// is not a ListBucketResult or carries a DTD.
ListPage parse_list_page(std::string_view xml);
// Reads one ListObjectVersions reply, the same way.
VersionPage parse_version_page(std::string_view xml);

struct ClientOptions {
  std::string endpoint;  // "" for AWS itself
  std::string region = "us-east-1";
  std::optional<Credentials> credentials;  // none: requests go unsigned
  uint64_t multipart_threshold = 64ull << 20;  // files above it go up in parts
  uint64_t part_size = 64ull << 20;
  HttpOptions http;
  // What sends one request; tests wrap it to watch or break exchanges.
  std::function<HttpResponse(const HttpRequest&)> transport = http_exchange;
};

// A request as the client builds it, before it is sent: `http` holds the
// method, the body and where the reply goes; send() sets its URL, headers
// and options.
struct S3Request {
  std::string bucket;
  std::string key;    // "" for the bucket itself
  std::string query;  // raw, already encoded ("list-type=2&prefix=a")
  HeaderMap extra_headers;  // lower-case names
  HttpRequest http;
  // The SHA-256 of the body when the caller has taken it already; send()
  // takes it otherwise.
  std::optional<Bytes> body_sha256;
};

class S3Client : public S3Api {
 public:
  explicit S3Client(ClientOptions options);

  ListPage list_page(const std::string& bucket, const std::string& prefix, const std::string& token) override;
  VersionPage list_versions_page(const std::string& bucket, const std::string& prefix, const std::string& key_marker,
                                 const std::string& version_id_marker) override;
  std::optional<ObjectHead> head(const std::string& bucket, const std::string& key) override;
  std::optional<ObjectHead> head_version(const std::string& bucket, const std::string& key,
                                         const std::string& version_id) override;
  ObjectHead get_to_file(const std::string& bucket, const std::string& key, const std::string& path) override;
  std::string put_file(const std::string& path, const std::string& bucket, const std::string& key,
                       const PutCondition& condition = {}) override;
  DeleteOutcome delete_object(const std::string& bucket, const std::string& key, const DeleteTarget& target) override;
  std::optional<SmallObject> get_small(const std::string& bucket, const std::string& key, uint64_t cap) override;
  PutOutcome put_small(const std::string& bucket, const std::string& key, BytesView body,
                       const PutCondition& condition) override;

  // Signs and sends one request (payload hash computed from its body) and
  // returns the answer whatever its status. A bucket name outside S3's rule
  // (3 to 63 of a-z 0-9 . -, a letter or digit at each end; a store at an
  // endpoint may take shorter names) is a ValueError before anything is sent.
  HttpResponse send(S3Request request) const;
  // The S3Error for an error answer to `operation` on bucket/key.
  [[noreturn]] void fail(const std::string& operation, const std::string& bucket, const std::string& key,
                         const HttpResponse& response) const;

  const ClientOptions& options() const { return options_; }

 private:
  // Where a request for bucket/key goes: the Host header, the scheme and
  // authority, and the path as it is signed and sent.
  struct Address {
    std::string base_url, host, raw_path;
  };
  Address address(const std::string& bucket, const std::string& key) const;
  std::string put_multipart(const InputFile& in, const std::string& bucket, const std::string& key,
                            const PutCondition& condition);

  ClientOptions options_;
  // Where requests go, fixed at construction: scheme and authority of the
  // endpoint (user-info dropped), its Host header and its path before the
  // bucket; all empty for AWS itself, where the host names the bucket.
  std::string endpoint_base_, endpoint_host_, endpoint_prefix_;
};

}  // namespace qv5::s3
