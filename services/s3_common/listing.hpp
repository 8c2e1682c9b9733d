// ListObjects (v1) and ListObjectsV2 over a sorted key list, as S3 clients
// page through them: every service that lists a bucket builds its answer
// here, from its keys and a callback giving each listed key's details.
//
// Parameters (names and values percent-decoded): list-type=2 selects v2,
// anything else v1; prefix; delimiter; max-keys (a decimal integer from 0
// to 2^31 - 1, blanks and a sign allowed, at most 1000 answered, default
// 1000); encoding-type=url;
// v2 continuation-token (wins over start-after) and start-after; v1 marker.
// A malformed max-keys, an unknown encoding-type or a token this service did
// not issue is 400 InvalidArgument.
//
// A page holds keys beginning with the prefix and after the resume point,
// in byte order (never the empty key, which no request can name); with a delimiter, the keys whose rest after the prefix holds
// it are rolled up into one CommonPrefixes entry (prefix + rest up to and
// including the delimiter) that counts once against max-keys. A page that
// stops before the end is IsTruncated with NextContinuationToken (v2) or
// NextMarker (v1) naming the last entry it holds, key or common prefix; the
// next page resumes after it, skipping every key under a common prefix
// already given. max-keys 0 answers an empty, untruncated page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/http_server/http_server.hpp"

namespace qv5::s3 {

struct ListRequest {
  bool v2 = false;
  std::string prefix;
  std::string delimiter;
  int64_t max_keys = 1000;
  bool url_encoding = false;
  std::optional<std::string> continuation_token;  // as sent (v2)
  std::optional<std::string> start_after;         // v2
  std::optional<std::string> marker;              // v1
  // Entries up to and including this one were listed already (a token may
  // name the empty key; an empty start-after or marker names nothing).
  std::optional<std::string> resume_after;
};

// The request from split_query's map, or the 400 reply refusing it.
std::variant<ListRequest, http::Response> parse_list_request(const std::map<std::string, std::string>& query);
// The request from the raw query string, as every listing reads it: a
// parameter given twice (its name compared once %XX-decoded: "prefix=a&
// prefix=b", "max-keys=2&max%2Dkeys=5") is 400 InvalidArgument, since
// taking either one would answer another listing than the client asked
// for; otherwise parse_list_request.
std::variant<ListRequest, http::Response> parse_list_query(std::string_view raw_query);

// One page: indices of the keys it lists and its common prefixes, in
// order, with whether more follow and the entry the next page resumes after.
struct BucketPage {
  std::vector<size_t> keys;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string last;  // the page's last entry (key or common prefix)
};

// `keys` sorted in byte order. With `present`, a key (one not rolled up
// into a common prefix) for which it is false takes no place: the page is
// filled from later keys, and it is truncated only when a present key or a
// common prefix follows it. `present` is asked in key order, at most once
// per key, of the page's keys and of those up to the first entry after it.
BucketPage list_page(const std::vector<std::string>& keys, const ListRequest& request,
                     const std::function<bool(size_t)>& present = {});

// What the listing shows of one key; nullopt when it is gone.
struct ListedObject {
  int64_t mtime = 0;  // seconds since the epoch
  std::string etag;   // without quotes
  uint64_t size = 0;
};
using ObjectDetails = std::function<std::optional<ListedObject>(const std::string& key)>;

// The ListBucketResult document of the page for `request` over `keys`. A
// key whose details are nullopt (gone, or an object that cannot be read
// back) is not listed and takes no place on the page either (list_page's
// `present`), at the cost of the details of the keys up to the first entry
// after a full page: every service's listing fills its pages alike.
std::string list_bucket_xml(std::string_view bucket, const ListRequest& request, const std::vector<std::string>& keys,
                            const ObjectDetails& details);

// The continuation token of an entry, and the entry of a token (nullopt for
// a text that is no token).
std::string continuation_token(std::string_view last);
std::optional<std::string> token_entry(std::string_view token);

// S3's URL encoding of names in listings: every byte but A-Z a-z 0-9 - . _ ~
// and "/" as %XX.
std::string url_encode_key(std::string_view key);

}  // namespace qv5::s3
