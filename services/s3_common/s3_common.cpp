/*
 * Signs and checks AWS Signature Version 4 requests, and supplies what an S3-style server answers
 * with: XML errors, refusals of operations it does not serve, server settings, and a server run on
 * a thread of its own. Signer and verifier meet in detail::canonical_request and sigv4_signature,
 * so a change to either moves both sides together. Lookups use lower-case header names, the form
 * header_map builds from received pairs, and signing works on paths and queries still
 * percent-encoded. The free functions keep no state between calls; the verifier holds its keys and
 * clock, ServerThread its server and thread.
 */
#include "services/s3_common/s3_common.hpp"

#include "services/s3_common/object_rules.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/http_server/http_server.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "services/s3_common/aws_chunked.hpp"

namespace qv5::s3 {

namespace {

// The trailing space is part of the match, and its length is what authorization_fields cuts off
// before it reads the fields.
constexpr std::string_view SCHEME = "AWS4-HMAC-SHA256 ";

// Yields at least one piece: an empty text gives one empty piece, and "a,,b" gives "a", "" and
// "b", so callers that mind empty pieces skip them. The pieces are views into `s`, whose bytes
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    const size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Equal in constant time, and never for a text outside ASCII.
bool ascii_equals(std::string_view a, std::string_view b) {
  // Taken before the && chain, so the comparison runs whatever the ASCII checks find.
  const bool same = http::constant_time_equals(a, b);
  return is_ascii(a) && is_ascii(b) && same;
}

// Days from 1970-01-01 to a Gregorian date, counted in eras of 400 years (146097 days) with years
// that begin in March. For 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year
// 306 and day of era 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count with the year before, which puts a leap day at the very end of the
  // shifted year, where it moves no other month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 and February month 11; (153 * month + 2) / 5 gives the days before that
  // month, so January (month 10) starts at day 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "20130524T000000Z" as seconds since the epoch; only the full form.
std::optional<int64_t> parse_amz_date(std::string_view v) {
  // The exact length is checked first: it keeps the indexes here and in num() inside the text.
  if (v.size() != 16 || v[8] != 'T' || v[15] != 'Z') return std::nullopt;
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
      n = n * 10 + (v[i] - '0');
    }
    return n;
  };
  const auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // The day's upper bound needs the month's length and comes below; *mo must already be within 1
  // to 12 there, since it indexes mdays. A leap second (60) is refused.
  if (*y < 1 || *mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  // February gains a day in leap years only: 20240229 passes, 20230229 does not.
  if (*d > mdays[*mo - 1] + (*mo == 2 && leap ? 1 : 0)) return std::nullopt;
  return days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
         *mi * 60 + *s;
}

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

SigV4Verifier::SigV4Verifier(std::string access_key, std::string secret_key, Clock clock)
    : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)), clock_(std::move(clock)) {
  // An empty clock means real time; passing one lets a caller fix the moment that request dates
  // are compared with.
  if (!clock_) clock_ = wall_clock;
}

// Rebuilds the text the client should have signed from the request as received, signs it with the
// stored secret and compares the two signatures. The checks run from cheap to costly, and the
// first that fails sets the verdict's reason. No body is passed in: only the claimed payload hash
// enters the signature, and comparing it with the bytes received is payload_hash_ok's part.
Verdict SigV4Verifier::verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                              const HeaderMap& headers) const {
  auto header = [&](const char* name) -> std::string_view {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
  };
  const std::string_view auth = header("authorization");
  if (auth.substr(0, SCHEME.size()) != SCHEME) return {false, "missing SigV4 Authorization header"};
  const auto fields = detail::authorization_fields(auth);
  const auto cred_it = fields.find("Credential");
  const auto signed_it = fields.find("SignedHeaders");
  const auto sig_it = fields.find("Signature");
  if (cred_it == fields.end() || signed_it == fields.end() || sig_it == fields.end())
    return {false, "malformed Authorization header"};
  const std::vector<std::string_view> cred = split(cred_it->second, '/');
  // Access key, date, region, service and the closing "aws4_request". An access key with a "/" in
  // it would yield more pieces and be refused here.
  if (cred.size() != 5) return {false, "malformed Authorization header"};
  const std::vector<std::string_view> signed_names = split(signed_it->second, ';');

  if (cred[4] != "aws4_request" || !ascii_equals(cred[0], access_key_)) return {false, "unknown access key"};

  const std::string_view amz_date = header("x-amz-date");
  const auto when = parse_amz_date(amz_date);
  if (!when) return {false, "missing or malformed x-amz-date"};
  const double skew = clock_() - static_cast<double>(*when);
  // The tolerance holds in both directions, and a difference of exactly CLOCK_SKEW still passes.
  if (skew > CLOCK_SKEW || skew < -CLOCK_SKEW) return {false, "request time too far from server time"};

  // Without the header, the literal UNSIGNED-PAYLOAD stands in the hash's place in the canonical
  // request, so the client must have signed that same word.
  const auto payload_it = headers.find("x-amz-content-sha256");
  const std::string_view payload_hash =
      payload_it == headers.end() ? std::string_view("UNSIGNED-PAYLOAD") : std::string_view(payload_it->second);

  std::string canonical_headers;
  // The headers are taken in the order SignedHeaders lists them, not sorted again, because that
  // list itself is also part of the signed text.
  for (std::string_view name : signed_names) {
    const auto it = headers.find(std::string(name));
    if (it == headers.end())
      return {false, "signed header " + py_repr_str(latin1_to_utf8(name)) + " absent from request"};
    canonical_headers.append(name).append(":").append(detail::fold_space(it->second)).append("\n");
  }
  const std::string canonical_request = detail::canonical_request(method, raw_path, raw_query, canonical_headers,
                                                                  signed_it->second, payload_hash);

  const std::string scope = std::string(cred[1]) + "/" + std::string(cred[2]) + "/" + std::string(cred[3]) +
                            "/aws4_request";
  // The bytes as received, as the client hashed them.
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                                     sha256_hex(canonical_request);
  const std::string expected = sigv4_signature(secret_key_, cred[1], cred[2], cred[3], string_to_sign);
  if (!ascii_equals(sig_it->second, expected)) return {false, "signature mismatch"};
  return {true, "ok"};
}

// Hands out the key derived for one date, region and service, so a caller can work within that
// scope without holding the secret.
std::string SigV4Verifier::scope_key(std::string_view scope_date, std::string_view region,
                                     std::string_view service) const {
  return detail::signing_key(secret_key_, scope_date, region, service);
}

// The query in the form SigV4 signs: pairs sorted, each with an "=". "prefix=a&list-type=2&acl"
// becomes "acl=&list-type=2&prefix=a". Nothing is decoded or encoded again, so both sides must
// start from the same percent-encoding.
std::string canonical_query(std::string_view raw_query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (std::string_view piece : split(raw_query, '&')) {
    if (piece.empty()) continue;
    // Cut at the first "=" only; a later one stays in the value.
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(piece, std::string_view());
    else
      pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  // Sorted as pairs, not as whole pieces: "a=1" must precede "a-b=1", yet as plain text "-" sorts
  // before "=". Repeated names fall in order of their values.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

namespace detail {

// Removes spaces and tabs at both ends only, and returns a view into the same bytes.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Folds only A-Z, independent of locale; bytes from 0x80 up must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads "Credential=..., SignedHeaders=..., Signature=..." into a map, with or without blanks
// after the commas. Another scheme gives an empty map, which a caller sees as missing fields.
// Names keep their case, and a repeated name keeps its last value.
std::map<std::string, std::string, std::less<>> authorization_fields(std::string_view auth) {
  std::map<std::string, std::string, std::less<>> fields;
  if (auth.substr(0, SCHEME.size()) != SCHEME) return fields;
  for (std::string_view piece : split(auth.substr(SCHEME.size()), ',')) {
    piece = strip_latin1(piece);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      fields[std::string(piece)] = "";
    else
      fields[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return fields;
}

// Each HMAC's output is the key of the next, in the fixed order date, region, service,
// "aws4_request". The result therefore fits one such scope only, and changing the order changes
// every signature.
Bytes signing_key(std::string_view secret, std::string_view scope_date, std::string_view region,
                  std::string_view service) {
  Bytes key = hmac_sha256("AWS4" + std::string(secret), scope_date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  return hmac_sha256(key, "aws4_request");
}

namespace {
// ASCII whitespace only: 0x85 and 0xA0 are pieces of UTF-8 characters.
bool ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
}  // namespace

// Trims the ends and turns each inner run of blanks into one space: "  a   b " becomes "a b", and
// a text of blanks alone becomes "". Signer and verifier both pass header values through it, so
// spacing that changes in transit does not alter the signature.
std::string fold_space(std::string_view v) {
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && ascii_blank(v[i])) ++i;
    const size_t start = i;
    while (i < v.size() && !ascii_blank(v[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(v.substr(start, i - start));
    }
  }
  return out;
}

std::string canonical_request(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                              std::string_view canonical_headers, std::string_view signed_names,
                              std::string_view payload_hash) {
  std::string out;
  out.append(method).append("\n").append(raw_path).append("\n");
  // Each line of canonical_headers already ends in a newline, so the one added after them makes
  // the empty line the format wants before the signed names.
  out.append(canonical_query(raw_query)).append("\n").append(canonical_headers).append("\n");
  out.append(signed_names).append("\n").append(payload_hash);
  return out;
}

}  // namespace detail

// Builds the whole Authorization value for a request about to be sent. `headers` must hold
// lower-case names and their final values: changing a signed header afterwards makes the signature
// fail.
std::string sigv4_sign(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                       const HeaderMap& headers, std::string_view access_key, std::string_view secret_key,
                       std::string_view region, std::string_view service) {
  std::string names, block;
  for (const auto& [name, value] : headers) {  // a std::map: sorted by name already
    // Only these headers are covered; others, such as content-type, travel unsigned. The range and
    // the if- conditions are included because they change what the request does.
    const bool sign = name == "host" || name == "range" || name.rfind("x-amz-", 0) == 0 || name.rfind("if-", 0) == 0;
    if (!sign) continue;
    if (!names.empty()) names.push_back(';');
    names += name;
    block.append(name).append(":").append(detail::fold_space(value)).append("\n");
  }
  const auto date_it = headers.find("x-amz-date");
  const auto hash_it = headers.find("x-amz-content-sha256");
  // The length check guards the substr below, which takes the date part; the rest of the timestamp
  // is not examined.
  if (date_it == headers.end() || date_it->second.size() < 8 || hash_it == headers.end())
    throw ValueError("a request to sign needs x-amz-date and x-amz-content-sha256");
  const std::string_view amz_date = date_it->second;
  // "20130524T000000Z" gives "20130524". The scope and the signing key both use this day, while
  // the string to sign carries the full timestamp.
  const std::string_view scope_date = amz_date.substr(0, 8);
  const std::string scope =
      std::string(scope_date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string creq = detail::canonical_request(method, raw_path, raw_query, block, names, hash_it->second);
  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + sha256_hex(creq);
  return "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + scope + ", SignedHeaders=" + names +
         ", Signature=" + sigv4_signature(secret_key, scope_date, region, service, string_to_sign);
}

std::string sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                            std::string_view service, std::string_view string_to_sign) {
  return hex_encode(hmac_sha256(detail::signing_key(secret, scope_date, region, service), string_to_sign));
}

// Makes any bytes fit for the text of an XML element. Markup characters become entities; what XML
// 1.0 cannot carry, such as most control characters and malformed UTF-8, is written as %XX, byte
// 0x01 as "%01". Quotes are left alone, so the result is not meant for attribute values.
std::string xml_escape(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto percent = [&](unsigned char b) {
    out.push_back('%');
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else if (c == '\r')
        out += "&#13;";  // a raw CR would be read back as LF
      else if (c < 0x20 && c != '\t' && c != '\n')
        percent(c);
      else
        out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One UTF-8 sequence, whole and shortest, or each of its bytes escaped.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only values past
    // U+10FFFF. The length test keeps the loop below inside the text.
    bool ok = len != 0 && c >= 0xC2 && c <= 0xF4 && i + len <= text.size();
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For C3 A9 that gives 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Turns away overlong forms, surrogates, values past U+10FFFF, and U+FFFE and U+FFFF, which
    // XML 1.0 excludes.
    ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    if (!ok) {
      percent(c);
      // Only the lead byte is consumed, so the following byte is judged afresh: C3 followed by "A"
      // comes out as "%C3A".
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string xml_error(std::string_view code, std::string_view message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xml_escape(code) + "</Code><Message>" +
         xml_escape(message) + "</Message></Error>";
}

// Undoes CSV quoting for one cell: "a""b" in outer quotes becomes a"b. A cell without a quote at
// both ends comes back unchanged, and the length test stops a lone quote from counting as both.
std::string csv_cell(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::string(raw);
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // The first quote of a doubled pair has just been copied; its twin is skipped.
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

// Names and values stay percent-encoded. A bare name maps to "", and the last of repeated names
// wins.
std::map<std::string, std::string> split_query(std::string_view raw_query) {
  std::map<std::string, std::string> out;
  for (std::string_view piece : split(raw_query, '&')) {
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      out[std::string(piece)] = "";
    else
      out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return out;
}

// Lower-cases names so that lookups such as verify's find them however the client wrote them.
// Repeats are joined in the order they arrived: "1" then "2" becomes "1,2".
HeaderMap header_map(const std::vector<std::pair<std::string, std::string>>& headers) {
  HeaderMap out;
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Repeated names are one value joined by commas, as SigV4 signs them.
    const auto [it, fresh] = out.emplace(lower, value);
    if (!fresh) it->second.append(",").append(value);
  }
  return out;
}

// Nothing to compare counts as a match: an absent or empty header, or UNSIGNED-PAYLOAD. Any other
// text must equal `actual` exactly, including the case of its hexadecimal digits.
bool payload_hash_ok(const HeaderMap& headers, std::string_view actual) {
  const auto claimed = headers.find("x-amz-content-sha256");
  if (claimed == headers.end() || claimed->second.empty() || claimed->second == "UNSIGNED-PAYLOAD") return true;
  return ascii_equals(claimed->second, actual);
}

http::Response reply(int status, std::string body, std::string ctype) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(ctype);
  return r;
}

http::Response s3_error(int status, std::string_view code, std::string_view message) {
  return reply(status, xml_error(code, message));
}

// HTTP requires a 405 to list the permitted methods in an Allow header, hence the extra argument.
http::Response method_not_allowed(std::string_view message, std::string_view allow) {
  http::Response r = s3_error(405, "MethodNotAllowed", message);
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// UTC, and the milliseconds are a literal ".000" because the input counts whole seconds: 0 gives
// "1970-01-01T00:00:00.000Z".
std::string iso_time(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

http::ServerOptions server_options(const std::string& host, uint16_t port, const std::string& server_name) {
  http::ServerOptions so;
  // The layer binds numeric addresses; "localhost" is the loopback one.
  so.host = host == "localhost" ? "127.0.0.1" : host;
  so.port = port;
  so.protocol = "HTTP/1.1";
  so.keep_alive = true;
  so.methods = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  so.server_name = server_name;
  so.log_requests = false;
  so.bad_length_reply = s3_error(400, "InvalidArgument", "content-length");
  so.single_headers = s3_surface_single_headers();
  so.repeated_header_reply = repeated_header_reply;
  // Refusals made by the HTTP layer itself go through layer_refusal, so that a client gets S3's
  // XML error there too.
  so.refusal_form = [](const http::Request&, http::Refusal refusal, int status, const std::string& why) {
    return layer_refusal(refusal, status, why);
  };
  return so;
}

// Maps a refusal to the S3 code that goes with it and keeps the status the layer chose. nullopt
// means there is no S3 form here.
std::optional<http::Response> layer_refusal(http::Refusal refusal, int status, const std::string& why) {
  switch (refusal) {
    case http::Refusal::head_too_large: return s3_error(status, "RequestHeaderSectionTooLarge", why);
    case http::Refusal::bad_head: return s3_error(status, "InvalidRequest", why);
    case http::Refusal::unknown_coding:
    case http::Refusal::method: return s3_error(status, "NotImplemented", why);
    case http::Refusal::bad_body: return s3_error(status, "IncompleteBody", why);
    case http::Refusal::busy: {
      // S3's clients back off and retry on this code.
      http::Response r = s3_error(status, "SlowDown", why);
      r.headers.emplace_back("Retry-After", "1");
      return r;
    }
    // server_options sets replies for bad_length and repeated_header separately, so they need none
    // from this switch.
    case http::Refusal::bad_length:
    case http::Refusal::repeated_header:
    case http::Refusal::body_too_large: break;
  }
  return std::nullopt;
}

// Replaces any server already running. The new one is built on the caller's thread, so an
// exception from its constructor reaches the caller with no thread started. The port comes from
// the server, not from the options.
uint16_t ServerThread::start(http::ServerOptions options, http::Handler handler, http::Guard guard) {
  stop();
  server_ = std::make_unique<http::Server>(std::move(options), std::move(handler), std::move(guard));
  // The thread holds a bare pointer, so the server must outlive it; stop() joins before it
  // destroys the server.
  thread_ = std::thread([s = server_.get()] { s->run(); });
  return server_->port();
}

// Does nothing when no server is held, so it can be called repeatedly. The order matters: ask
// run() to end, wait for the thread, then destroy the server it was using. It must not be called
// from the server's own thread, which cannot join itself.
void ServerThread::stop() {
  if (!server_) return;
  server_->stop();
  // The thread is not joinable if start() failed to launch it after the server was made.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

namespace {

// Sub-resources and the operation nouns they name.
struct SubResource {
  // The query parameter's name, matched with its case: "uploadId", not "uploadid".
  std::string_view name;
  // The end of the operation's name, after the verb and "Object" or "Bucket".
  std::string_view noun;
};
// Order does not matter, as the lookup scans it all. Adding a name here makes
// unimplemented_operation refuse requests that carry it, unless the caller lists it as served.
constexpr SubResource SUB_RESOURCES[] = {
    {"accelerate", "Accelerate"},
    {"acl", "Acl"},
    {"analytics", "AnalyticsConfiguration"},
    {"attributes", "Attributes"},
    {"cors", "Cors"},
    {"delete", "Objects"},
    {"encryption", "Encryption"},
    {"intelligent-tiering", "IntelligentTieringConfiguration"},
    {"inventory", "InventoryConfiguration"},
    {"legal-hold", "LegalHold"},
    {"lifecycle", "Lifecycle"},
    {"logging", "Logging"},
    {"metadataTable", "MetadataTableConfiguration"},
    {"metrics", "MetricsConfiguration"},
    {"notification", "Notification"},
    {"object-lock", "ObjectLockConfiguration"},
    {"ownershipControls", "OwnershipControls"},
    {"partNumber", "Part"},
    {"policy", "Policy"},
    {"policyStatus", "PolicyStatus"},
    {"publicAccessBlock", "PublicAccessBlock"},
    {"renameObject", "RenameObject"},
    {"replication", "Replication"},
    {"requestPayment", "RequestPayment"},
    {"restore", "Restore"},
    {"retention", "Retention"},
    {"select-type", "SelectContent"},
    {"session", "Session"},
    {"tagging", "Tagging"},
    {"torrent", "Torrent"},
    {"uploadId", "MultipartUpload"},
    {"uploads", "MultipartUploads"},
    {"versionId", "Version"},
    {"versioning", "Versioning"},
    {"versions", "Versions"},
    {"website", "Website"},
};

const SubResource* find_sub_resource(std::string_view name) {
  for (const SubResource& s : SUB_RESOURCES)
    if (s.name == name) return &s;
  return nullptr;
}

// HEAD and any other method count as "Get".
std::string verb_of(std::string_view method) {
  if (method == "PUT") return "Put";
  if (method == "DELETE") return "Delete";
  if (method == "POST") return "Post";
  return "Get";
}

// The S3 operation a request with this sub-resource would be.
std::string operation_name(std::string_view method, std::string_view name, bool on_object) {
  // The sub-resources below have operation names that do not follow the verb, target and noun
  // pattern, so they are settled first.
  if (name == "uploadId") {
    if (method == "PUT") return "UploadPart";
    if (method == "POST") return "CompleteMultipartUpload";
    if (method == "DELETE") return "AbortMultipartUpload";
    return "ListParts";
  }
  if (name == "uploads") return method == "POST" ? "CreateMultipartUpload" : "ListMultipartUploads";
  if (name == "delete") return "DeleteObjects";
  if (name == "restore") return "RestoreObject";
  if (name == "versions") return "ListObjectVersions";
  if (name == "select-type") return "SelectObjectContent";
  // The nine characters of "response-" mark parameters that override headers of a GetObject
  // answer; the full parameter is named in the result.
  if (name.substr(0, 9) == "response-") return "GetObject with " + std::string(name);
  // The regular pattern: GET with "acl" on an object gives "GetObjectAcl", PUT with "versioning"
  // on a bucket "PutBucketVersioning". A name outside the table serves as its own noun.
  const SubResource* s = find_sub_resource(name);
  const std::string noun = s ? std::string(s->noun) : std::string(name);
  return verb_of(method) + (on_object ? "Object" : "Bucket") + noun;
}

http::Response not_implemented(const std::string& operation) {
  return s3_error(501, "NotImplemented", operation + " is not implemented");
}

bool iequals(std::string_view a, std::string_view b) { return detail::ascii_iequals(a, b); }

}  // namespace

// Ordinary parameters such as "prefix" are not sub-resources, and unimplemented_operation lets
// them pass.
bool is_sub_resource(std::string_view name) {
  return find_sub_resource(name) != nullptr || name.substr(0, 9) == "response-";
}

// Turns the name found by unimplemented_operation into a 501 reply, with object_path left at its
// default; nullopt lets the request go on.
std::optional<http::Response> refuse_unimplemented(const http::Request& req,
                                                   std::initializer_list<std::string_view> served,
                                                   bool reads_bodies) {
  if (auto operation = unimplemented_operation(req, served, reads_bodies)) return not_implemented(*operation);
  return std::nullopt;
}

// Names the operation a request asks for that this server does not offer, or nullopt. Headers are
// looked at before the query, so a copy is reported as a copy whatever sub-resources come with it.
// `served` lists the sub-resources the caller handles itself.
std::optional<std::string> unimplemented_operation(const http::Request& req,
                                                   std::initializer_list<std::string_view> served, bool reads_bodies,
                                                   ObjectPath object_path) {
  const size_t q = req.target.find('?');
  const std::string_view path = std::string_view(req.target).substr(0, q);
  const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
  // "/bucket/key": anything after the bucket's segment names an object.
  const size_t first = path.find_first_not_of('/');
  // "/bucket" and "/bucket/" address the bucket, "/bucket/k" an object. With ObjectPath::whole, a
  // path with anything but slashes is an object.
  const bool on_object =
      first != std::string_view::npos &&
      (object_path == ObjectPath::whole ||
       (path.find('/', first) != std::string_view::npos && path.find('/', first) + 1 < path.size()));
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "x-amz-copy-source"))
      return split_query(query).count("partNumber") ? "UploadPartCopy" : "CopyObject";
    // A checksum promised as a trailer would never be read, and the body
    // go unchecked, where bodies are not read in their framing.
    if (iequals(name, "x-amz-trailer") && !reads_bodies)
      return "A checksum sent as a trailer (x-amz-trailer: " + std::string(strip_latin1(value)) + ")";
  }
  // Whatever the case of its marker or the parameters of its coding.
  if (!reads_bodies && names_aws_chunked(header_map(req.headers))) return "An aws-chunked upload";
  // The first unserved sub-resource is kept while the scan goes on, because a later uploadId takes
  // its place.
  std::optional<std::string> refused;
  for (std::string_view piece : split(query, '&')) {
    if (piece.empty()) continue;
    // Decoded before the comparison, so "%61cl" is recognised as "acl".
    const std::string name = percent_decode(piece.substr(0, piece.find('=')));
    if (!is_sub_resource(name)) continue;
    if (std::find(served.begin(), served.end(), std::string_view(name)) != served.end()) continue;
    // A part upload carries partNumber and uploadId: the upload names it.
    if (!refused || name == "uploadId") refused = name;
  }
  if (refused) return operation_name(req.method, *refused, on_object);
  return std::nullopt;
}

// Turns an exception into the S3 error a client can act on, chosen by the errno of an OSError;
// anything else becomes a plain 500.
http::Response failure_reply(const std::exception& e) {
  http::Response r = [&] {
    const auto* os = dynamic_cast<const OSError*>(&e);
    if (os && (os->err() == ENOSPC || os->err() == EDQUOT))
      return s3_error(507, "InsufficientStorage", "The server has no space left for this request; nothing was changed");
    // The one case here that is the client's to mend: a 4xx, so no cause is recorded below.
    if (os && os->err() == ENAMETOOLONG) return s3_error(400, "KeyTooLongError", "Your key is too long");
    // Out of descriptors, for the process or the system, or out of memory: conditions that may
    // pass, so the code asks for a retry.
    if (os && (os->err() == EMFILE || os->err() == ENFILE || os->err() == ENOMEM))
      return s3_error(503, "SlowDown", "The server is short of resources; try again later");
    // Whatever else failed, the reply names no file.
    return s3_error(500, "InternalError", "We encountered an internal error. Please try again.");
  }();
  // The log names the cause of a failure of the server's own.
  if (r.status >= 500) r.cause = http::failure_cause(e);
  return r;
}

// True for the same errno values that failure_reply answers with something other than
// InternalError; the two lists must be changed together.
bool actionable_failure(const std::exception& e) {
  const auto* os = dynamic_cast<const OSError*>(&e);
  if (!os) return false;
  const int err = os->err();
  return err == ENOSPC || err == EDQUOT || err == ENAMETOOLONG || err == EMFILE || err == ENFILE || err == ENOMEM;
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// Reads a decimal integer with an optional sign and surrounding blanks, and pulls it into lo..hi.
// With 1 and 1000, "5000" gives 1000 and "-5" gives 1. nullopt means the text is no number, which
// a caller can tell from one out of range.
std::optional<int64_t> clamped_int(std::string_view text, int64_t lo, int64_t hi) {
  text = strip_latin1(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Covers a lone sign as well as an empty text.
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  bool big = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once the value is past both bounds the digits no longer count, but they are still checked,
    // so "99999x" is refused rather than clamped.
    if (!big) {
      v = v * 10 + (c - '0');
      if (v > hi && v > -lo) big = true;
    }
  }
  if (big) return negative ? lo : hi;
  v = negative ? -v : v;
  return std::clamp(v, lo, hi);
}

}  // namespace qv5::s3
