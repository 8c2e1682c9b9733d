/*
 * Answers a bucket listing from a sorted list of keys. parse_list_query refuses repeated
 * parameters and leaves the rest to parse_list_request, which settles where the page resumes.
 * list_bucket_xml lets list_page choose the entries, with the details callback ruling out keys
 * that are gone, and writes them as XML. A truncated page ends in a token or marker made from its
 * last entry, which the next request brings back as its resume point.
 */
#include "services/s3_common/listing.hpp"
#include "services/s3_common/object_rules.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/escape.hpp"
#include "core/unicode.hpp"
#include "services/s3_common/s3_client.hpp"
#include "services/s3_common/s3_common.hpp"

namespace qv5::s3 {

namespace {

constexpr std::string_view TOKEN_TAG = "qv5-";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Upper-case digits give -1, so token_entry refuses a token written with them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string continuation_token(std::string_view last) { return std::string(TOKEN_TAG) + hex_encode(last); }

// Undoes continuation_token: "qv5-6162" gives "ab". A bare "qv5-" is valid and names the empty
// key, which differs from nullopt.
std::optional<std::string> token_entry(std::string_view token) {
  if (!starts_with(token, TOKEN_TAG)) return std::nullopt;
  token.remove_prefix(TOKEN_TAG.size());
  if (token.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(token.size() / 2);
  for (size_t i = 0; i < token.size(); i += 2) {
    const int hi = hex_value(token[i]), lo = hex_value(token[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string url_encode_key(std::string_view key) { return uri_encode_path(key); }

std::variant<ListRequest, http::Response> parse_list_query(std::string_view raw_query) {
  std::set<std::string> seen;
  std::string_view rest = raw_query;
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // Empty pieces, as in "a=1&&b=2", are skipped; otherwise two of them would count as a repeated
    // empty name.
    if (!piece.empty()) {
      const std::string name = percent_decode_raw(piece.substr(0, piece.find('=')));
      if (!seen.insert(name).second)
        return s3_error(400, "InvalidArgument", "The query parameter " + name + " is given more than once");
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // The repeat check has to come first, because a map keeps one value per name and would hide the
  // repeat.
  return parse_list_request(split_query(raw_query));
}

std::variant<ListRequest, http::Response> parse_list_request(const std::map<std::string, std::string>& query) {
  std::map<std::string, std::string> q;
  // Byte for byte: a prefix holding a byte that is not UTF-8 matches no key
  // (every key is UTF-8) and is echoed as "%XX", never read as U+FFFD.
  for (const auto& [name, value] : query) q[percent_decode_raw(name)] = percent_decode_raw(value);
  auto get = [&](const char* name) -> std::optional<std::string> {
    const auto it = q.find(name);
    if (it == q.end()) return std::nullopt;
    return it->second;
  };
  ListRequest r;
  r.v2 = get("list-type") == std::optional<std::string>("2");
  r.prefix = get("prefix").value_or("");
  r.delimiter = get("delimiter").value_or("");
  if (const auto mk = get("max-keys")) {
    // As S3 takes it: a whole number from 0 to the 32-bit most, answered
    // with at most 1000 keys. A negative one is refused, not read as 0: an
    // empty page that is not truncated tells a pager the bucket is empty.
    constexpr int64_t kMost = 2147483647;
    // The bounds lie one step outside the accepted range, so a value clamped to either one still
    // fails the test below instead of passing as 0 or as kMost.
    const auto n = clamped_int(*mk, -1, kMost + 1);
    if (!n || *n < 0 || *n > kMost)
      return s3_error(400, "InvalidArgument", "Provided max-keys not an integer or within integer range");
    // The capped value is also the one reported in MaxKeys: a request for 5000 is answered with
    // 1000.
    r.max_keys = std::min<int64_t>(*n, 1000);
  }
  if (const auto enc = get("encoding-type")) {
    if (*enc != "url") return s3_error(400, "InvalidArgument", "Invalid Encoding Method specified in Request");
    r.url_encoding = true;
  }
  if (r.v2) {
    r.continuation_token = get("continuation-token");
    r.start_after = get("start-after");
    // A token is decided on first and start-after is then ignored for resuming, though
    // list_bucket_xml still echoes it.
    if (r.continuation_token) {
      const auto entry = token_entry(*r.continuation_token);
      if (!entry) return s3_error(400, "InvalidArgument", "The continuation token provided is incorrect");
      r.resume_after = *entry;
    } else if (r.start_after && !r.start_after->empty()) {
      r.resume_after = *r.start_after;
    }
  } else {
    r.marker = get("marker");
    if (r.marker && !r.marker->empty()) r.resume_after = *r.marker;
  }
  return r;
}

BucketPage list_page(const std::vector<std::string>& keys, const ListRequest& r,
                     const std::function<bool(size_t)>& present) {
  BucketPage page;
  if (r.max_keys <= 0) return page;
  const size_t limit = static_cast<size_t>(r.max_keys);
  const bool resume = r.resume_after.has_value();
  const std::string after = r.resume_after.value_or("");
  // Keys are sorted: those with the prefix form one run from its lower bound.
  const std::string& from = resume && after > r.prefix ? after : r.prefix;
  // Starts at the later of resume point and prefix: with prefix "a/" and resume point "a/m", at
  // "a/m". That key itself may be found, and is skipped in the loop.
  size_t i = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), from) - keys.begin());
  for (; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (!starts_with(key, r.prefix)) break;
    if (key.empty()) continue;  // no request can name it (a file ".qv5" at the store's root)
    if (resume && key <= after) continue;
    size_t at = std::string::npos;
    // The search begins after the prefix, so delimiters within the prefix do not count. With
    // prefix "a/" and delimiter "/", "a/b/c" is rolled up into "a/b/", while "a/b" stays a key.
    if (!r.delimiter.empty()) at = key.find(r.delimiter, r.prefix.size());
    if (at != std::string::npos) {
      std::string common = key.substr(0, at + r.delimiter.size());
      // The resume point lies inside this common prefix: it was given already.
      if (resume && common <= after) continue;
      // Keys under one common prefix are adjacent in sorted order, so comparing with the last
      // entry is enough. This comes before the limit check, so more keys under the page's final
      // prefix do not make it truncated.
      if (!page.common_prefixes.empty() && page.last == common) continue;
      if (page.keys.size() + page.common_prefixes.size() == limit) {
        page.truncated = true;
        break;
      }
      // Set before the move below, which leaves `common` without a usable value.
      page.last = common;
      page.common_prefixes.push_back(std::move(common));
      continue;
    }
    // Asked before the limit check, so a full page followed only by absent keys is not marked
    // truncated.
    if (present && !present(i)) continue;  // takes no place
    if (page.keys.size() + page.common_prefixes.size() == limit) {
      page.truncated = true;
      break;
    }
    page.keys.push_back(i);
    page.last = key;
  }
  return page;
}

std::string list_bucket_xml(std::string_view bucket, const ListRequest& r, const std::vector<std::string>& keys,
                            const ObjectDetails& details) {
  // What the page asked of each key, so no key's details are asked twice.
  std::map<size_t, std::optional<ListedObject>> asked;
  // The returned reference stays valid while further keys are asked about, since inserting into a
  // std::map does not move its entries.
  auto ask = [&](size_t i) -> const std::optional<ListedObject>& {
    auto it = asked.find(i);
    if (it == asked.end()) it = asked.emplace(i, details(keys[i])).first;
    return it->second;
  };
  const BucketPage page = list_page(keys, r, [&](size_t i) { return ask(i).has_value(); });
  // URL encoding comes before XML escaping, so a client undoes them in reverse: first the XML,
  // then the %XX.
  auto name = [&](std::string_view text) { return xml_escape(r.url_encoding ? url_encode_key(text) : std::string(text)); };
  std::string contents;
  size_t count = 0;
  for (size_t i : page.keys) {
    const std::optional<ListedObject>& d = ask(i);
    if (!d) continue;  // gone since the keys were read
    ++count;
    contents += "\n<Contents><Key>" + name(keys[i]) + "</Key><LastModified>" + iso_time(d->mtime) +
                "</LastModified><ETag>&quot;" + xml_escape(d->etag) + "&quot;</ETag><Size>" + std::to_string(d->size) +
                "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  for (const std::string& p : page.common_prefixes)
    contents += "\n<CommonPrefixes><Prefix>" + name(p) + "</Prefix></CommonPrefixes>";
  // KeyCount covers keys and common prefixes together. It is written ahead of the entries, which
  // is why they are gathered in `contents` first.
  count += page.common_prefixes.size();

  std::string out = std::string(XML_DECL) + "\n<ListBucketResult xmlns=\"" + S3_NS + "\">\n<Name>" +
                    xml_escape(bucket) + "</Name>\n<Prefix>" + name(r.prefix) + "</Prefix>";
  if (!r.delimiter.empty()) out += "\n<Delimiter>" + name(r.delimiter) + "</Delimiter>";
  if (r.url_encoding) out += "\n<EncodingType>url</EncodingType>";
  if (r.v2) {
    out += "\n<KeyCount>" + std::to_string(count) + "</KeyCount>";
    // The token goes back as the client sent it, without URL encoding even when encoding-type=url
    // applies to the names.
    if (r.continuation_token) out += "\n<ContinuationToken>" + xml_escape(*r.continuation_token) + "</ContinuationToken>";
    if (r.start_after) out += "\n<StartAfter>" + name(*r.start_after) + "</StartAfter>";
  } else {
    out += "\n<Marker>" + name(r.marker.value_or("")) + "</Marker>";
    if (page.truncated) out += "\n<NextMarker>" + name(page.last) + "</NextMarker>";
  }
  out += "\n<MaxKeys>" + std::to_string(r.max_keys) + "</MaxKeys>\n<IsTruncated>" +
         (page.truncated ? "true" : "false") + "</IsTruncated>";
  // The token consists of the tag and hex digits, so it needs no escaping.
  if (r.v2 && page.truncated)
    out += "\n<NextContinuationToken>" + continuation_token(page.last) + "</NextContinuationToken>";
  out += contents;
  out += "\n</ListBucketResult>";
  return out;
}

}  // namespace qv5::s3
