/*
 * Judges an S3 request by its headers: whether the object key is acceptable, whether conditions
 * and ranges hold against the stored version, whether the body matches its checksums, and whether
 * an upload or read asks for something the store does not do. Most functions return an optional in
 * which nothing means go on and a value is the refusal to send. BodyChecks is the stateful part:
 * it is built from the request head, fed the body in order, given the trailer fields and then
 * asked to verify. Both the conditions and If-Range read dates through parse_http_date.
 */
#include "services/s3_common/object_rules.hpp"

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "core/base64.hpp"
#include "core/escape.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "services/s3_common/aws_chunked.hpp"

namespace qv5::s3 {

namespace {

std::string_view trim(std::string_view s) { return detail::trim_blanks(s); }

// Missing and blank values both come back as nullopt; code that must tell them apart looks in the
// map itself, as honoured_range does for If-Range. The view points into the map's own string, so
// it must not outlive `headers`. The lookup is by lower-case name.
std::optional<std::string_view> header(const HeaderMap& headers, const char* name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  const std::string_view v = trim(it->second);
  // A blank value says nothing.
  if (v.empty()) return std::nullopt;
  return v;
}

std::string lower_ascii(std::string_view s) { return detail::ascii_lower(s); }

// The items of a comma-separated header value, blanks dropped.
std::vector<std::string_view> split_list(std::string_view value) {
  // The items are views into `value`, so the header text must outlive the list. "a, ,b" gives "a"
  // and "b".
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    // With no comma left, substr(0, npos) above has already taken the rest as the last item, so
    // the return comes after the push.
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// Whether a body framed as the head says can carry trailer fields: HTTP
// chunked, or an aws-chunked kind with a trailer (whatever the marker's case).
bool framing_carries_trailer(const HeaderMap& headers) {
  // Parameters after ';' are cut off first, so "gzip, chunked;x=1" still counts as chunked.
  if (const auto te = header(headers, "transfer-encoding")) {
    for (std::string_view coding : split_list(*te))
      if (lower_ascii(trim(coding.substr(0, coding.find(';')))) == "chunked") return true;
  }
  // A missing marker becomes the empty string, which fails the prefix test below and so means no
  // trailer.
  const std::string marker = lower_ascii(header(headers, "x-amz-content-sha256").value_or(""));
  // Both ends must match: STREAMING-UNSIGNED-PAYLOAD-TRAILER carries a trailer,
  // STREAMING-AWS4-HMAC-SHA256-PAYLOAD does not.
  return marker.rfind("streaming-", 0) == 0 && marker.size() >= 8 && marker.substr(marker.size() - 8) == "-trailer";
}

}  // namespace

// ------------------------------------------------------------------ keys

std::string percent_decode_raw(std::string_view text) {
  // Decodes in a single pass, so decoded output is never decoded again: "%2541" becomes "%41", not
  // "A". A '+' stays a '+'.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits is an escape: "%41" gives 4 * 16 + 1 = 65, 'A'. A
    // malformed or cut-off one such as "%2G" or a final "%4" is copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Returns the message for the first rule the key breaks, or nullopt when the key is acceptable.
// The rules let each segment between slashes stand as a plain file or folder name, with no step
// out of its place through "..".
std::optional<std::string> key_problem(std::string_view key) {
  if (!utf8_valid(key)) return std::string("Object key is not UTF-8 text");
  // A file name ends at its first NUL: the key would name another object.
  if (key.find('\0') != std::string_view::npos)
    return std::string("Object key holds a NUL byte, which no file name can hold");
  if (!key.empty() && key.back() == '/')
    return std::string("Object key ends in '/': a folder marker is not an object in this store");
  size_t at = 0;
  // The `<=` sends an empty key through the loop once, where its single empty segment is refused.
  // For "a/b" the segments start at 0 and 2, and the next start, 4, is past the size of 3 and ends
  // the loop.
  while (at <= key.size()) {
    const size_t end = std::min(key.find('/', at), key.size());
    const std::string_view segment = key.substr(at, end - at);
    if (segment.empty()) return std::string("Object key has an empty segment (a leading '/' or '//')");
    if (segment == "." || segment == "..") return std::string("Object key has a '.' or '..' segment");
    at = end + 1;
  }
  return std::nullopt;
}

// --------------------------------------------------------- conditions

namespace {

// One item of a condition's tag list. `opaque` views the header text and lives no longer than it.
struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // without its quotes
};

// The tag of a current ETag header value ("\"abc\"" -> abc).
std::string_view opaque_of(std::string_view etag) {
  // Needs two characters so that a lone quote is not taken for both the opening and the closing
  // one. Text without quotes is returned whole, which makes abc and "abc" compare equal.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

// Whether a list of entity tags (or "*") matches the current tag.
bool tag_list_matches(std::string_view list, std::string_view current, bool strong) {
  // Both sides lose their quotes before they are compared. `strong` is what separates If-Match,
  // where a W/ tag cannot match, from If-None-Match, where it can.
  const std::string_view want = opaque_of(current);
  size_t at = 0;
  while (at <= list.size()) {
    // Tags hold no commas inside their quotes, as HTTP defines them.
    const size_t end = std::min(list.find(',', at), list.size());
    std::string_view item = trim(list.substr(at, end - at));
    at = end + 1;
    if (item.empty()) continue;
    // "*" matches whatever the current tag is, so the caller has to know first that an object
    // exists.
    if (item == "*") return true;
    EntityTag tag;
    if (item.substr(0, 2) == "W/") {
      tag.weak = true;
      item.remove_prefix(2);
    }
    tag.opaque = opaque_of(item);
    // A weak tag under strong comparison only fails to match itself; the search goes on, so W/"a",
    // "a" still matches a through its second item.
    if (tag.opaque == want && !(strong && tag.weak)) return true;
  }
  return false;
}

// A count of bytes as S3 writes one: decimal digits alone, within 64 bits.
std::optional<uint64_t> whole_bytes(std::string_view text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
  // unread, even if it is only padded with leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 gives exactly the maximum and passes, while a 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

// Weighs the conditional headers against the stored version; `current` is empty when no object
// exists. The order matters: If-Match displaces If-Unmodified-Since, and If-None-Match displaces
// If-Modified-Since, so a date counts only where its tag header is absent. A date that cannot be
// parsed, or a version without a modification time, leaves the date condition without effect.
Precondition evaluate_preconditions(std::string_view method, const HeaderMap& headers,
                                    const std::optional<Validators>& current) {
  const bool read = method == "GET" || method == "HEAD";
  if (const auto if_match = header(headers, "if-match")) {
    // Without an object If-Match fails, even for "*".
    if (!current || !tag_list_matches(*if_match, current->etag, true)) return Precondition::failed;
  } else if (const auto since = header(headers, "if-unmodified-since")) {
    const auto date = parse_http_date(*since);
    // Strictly later: an object modified in the very second named still counts as unmodified. With
    // no object this condition passes.
    if (current && date && current->last_modified && *current->last_modified > *date) return Precondition::failed;
  }
  // The size and time guards apply to DELETE alone. Each must equal the stored value exactly, and
  // each fails when there is no object. A value that cannot be read is passed over here;
  // delete_condition_refusal is what answers it.
  if (method == "DELETE") {
    if (const auto size = header(headers, "x-amz-if-match-size")) {
      const auto want = whole_bytes(*size);
      if (!current || (want && current->size && *current->size != *want)) return Precondition::failed;
    }
    if (const auto time = header(headers, "x-amz-if-match-last-modified-time")) {
      const auto want = parse_http_date(*time);
      if (!current || (want && current->last_modified && *current->last_modified != *want))
        return Precondition::failed;
    }
  }
  // A matching tag means "you already have it" on a read and "it already exists" on anything else,
  // so If-None-Match: * on a PUT writes only where no object is present. Once this header is
  // there, If-Modified-Since is not looked at, even if no tag matched.
  if (const auto none_match = header(headers, "if-none-match")) {
    if (current && tag_list_matches(*none_match, current->etag, false))
      return read ? Precondition::not_modified : Precondition::failed;
  } else if (read) {
    if (const auto since = header(headers, "if-modified-since")) {
      const auto date = parse_http_date(*since);
      // An equal date counts as not modified, since Last-Modified is sent in whole seconds and
      // clients send that value back.
      if (current && date && current->last_modified && *current->last_modified <= *date)
        return Precondition::not_modified;
    }
  }
  return Precondition::proceed;
}

// Applies a read's conditions whatever the request's method is. A 304 answers only GET and HEAD,
// so for any other method the same outcome becomes a failed precondition.
Precondition read_preconditions(std::string_view method, const HeaderMap& headers, const Validators& current) {
  const bool whole_read = method == "GET" || method == "HEAD";
  // Passing "GET" makes If-Modified-Since count and keeps the DELETE-only guards out, whatever
  // `method` says.
  const Precondition outcome = evaluate_preconditions("GET", headers, current);
  return outcome == Precondition::not_modified && !whole_read ? Precondition::failed : outcome;
}

// Saturates instead of overflowing, as signed overflow is undefined. INT64_MAX / 1e9 is
// 9223372036, so 9223372035 is the last second converted, which leaves room for the whole of
// tv_nsec.
int64_t nanoseconds(const struct timespec& t) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  const int64_t seconds = static_cast<int64_t>(t.tv_sec);
  if (seconds > INT64_MAX / kPerSecond - 1) return INT64_MAX;
  if (seconds < INT64_MIN / kPerSecond + 1) return INT64_MIN;
  return seconds * kPerSecond + static_cast<int64_t>(t.tv_nsec);
}

// Keeps the time twice: whole seconds, which match what Last-Modified can express, and
// nanoseconds, which date_names_version needs. Without a time both stay empty and the date
// conditions have nothing to compare with.
Validators file_validators(std::string etag, const std::optional<struct timespec>& modified) {
  Validators v{std::move(etag), std::nullopt};
  if (modified) {
    v.last_modified = static_cast<int64_t>(modified->tv_sec);
    v.modified_ns = nanoseconds(*modified);
  }
  return v;
}

namespace {

// Whether a date sent in If-Range names the version `current` is: it is the
// very Last-Modified value the object is served with, no other version was
// made within its second (as far as the server knows), and that version was
// made at least a second before `now_ns`. Two versions made within one
// second share their Last-Modified, so a date names the current version
// alone only where none came before it in its second and once a second has
// passed since it was made (the second its date is cut to being over is not
// enough: another could still come in it). Its exact time is the file's; a
// time outside the Last-Modified second says nothing of it, and then the
// latest moment of that second is taken, so a date is never strong earlier
// than it is.
bool date_names_version(std::string_view sent, const Validators& current, int64_t now_ns) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  if (!current.last_modified || !current.alone_in_second) return false;
  const int64_t second = *current.last_modified;
  // Keeps the products and sums below inside 64 bits: start is second * 1e9, and up to another
  // full second is added to it.
  if (second > INT64_MAX / kPerSecond - 2 || second < INT64_MIN / kPerSecond + 2) return false;
  // HTTP compares the field value itself: another spelling of the date (an
  // obsolete form, a wrong weekday) is not the value the reply carried.
  if (sent != http::http_date(static_cast<time_t>(second))) return false;
  const int64_t start = second * kPerSecond;
  // For second 100, only a modified_ns from 100000000000 up to 100999999999 is believed. Outside
  // that, or when unknown, 100999999999 is used instead.
  const bool within = current.modified_ns && *current.modified_ns >= start && *current.modified_ns < start + kPerSecond;
  const int64_t made = within ? *current.modified_ns : start + kPerSecond - 1;
  // A version made at 100.3 s is named by its date from 101.3 s on; with its exact time unknown,
  // from 101.999999999 s on.
  return made <= now_ns - kPerSecond;
}

}  // namespace

// Gives the Range value to serve, or nullopt when the whole object should go. The range's own
// syntax is not examined here, and the view returned points into `headers`. `now_ns` stands in for
// the clock when the caller passes it.
std::optional<std::string_view> honoured_range(const HeaderMap& headers, const Validators& current,
                                               std::optional<int64_t> now_ns) {
  const auto range = headers.find("range");
  if (range == headers.end()) return std::nullopt;
  const auto if_range = headers.find("if-range");
  // Without If-Range the range is unconditional.
  if (if_range == headers.end()) return std::string_view(range->second);
  // Sent empty, it names no validator: a condition that cannot be evaluated
  // does not hold, so the whole object goes, never the range of a guess.
  const std::string_view v = trim(if_range->second);
  bool holds = false;
  if (v.empty()) {
    holds = false;
  } else if (v.front() == '"' || v.substr(0, 2) == "W/") {
    // A weak tag never matches: its bytes may differ from the ones sent before.
    holds = v.front() == '"' && v.size() >= 2 && v.back() == '"' && opaque_of(v) == opaque_of(current.etag);
  } else if (parse_http_date(v)) {
    // The system clock is read only when the caller gave no time, and only for a date, since tags
    // do not depend on it.
    struct timespec clock {};
    if (!now_ns) ::clock_gettime(CLOCK_REALTIME, &clock);
    holds = date_names_version(v, current, now_ns ? *now_ns : nanoseconds(clock));
  } else {
    // A tag sent without its quotes, as S3 takes one.
    holds = v.find_first_of(" ,\"") == std::string_view::npos && v == opaque_of(current.etag);
  }
  // A condition that does not hold is no error: the range is dropped and the client gets the full
  // current object instead of a piece that may not fit the bytes it holds.
  return holds ? std::optional<std::string_view>(range->second) : std::nullopt;
}

namespace {

constexpr const char* kSseAlgorithm = "x-amz-server-side-encryption-customer-algorithm";
constexpr const char* kSseKey = "x-amz-server-side-encryption-customer-key";
constexpr const char* kSseKeyMd5 = "x-amz-server-side-encryption-customer-key-md5";

// Checks the three customer-key headers as a set and returns the message for the first fault, or
// nullopt when they agree. Missing headers are reported before wrong values, and a blank one
// counts as missing because header() drops it.
std::optional<std::string> customer_key_fault(const HeaderMap& headers) {
  const auto algorithm = header(headers, kSseAlgorithm);
  const auto key = header(headers, kSseKey);
  const auto key_md5 = header(headers, kSseKeyMd5);
  constexpr const char* kAsk = "Requests specifying Server Side Encryption with Customer provided keys must provide ";
  if (!algorithm) return std::string(kAsk) + "a valid encryption algorithm.";
  if (!key) return std::string(kAsk) + "an appropriate secret key.";
  if (!key_md5) return std::string(kAsk) + "the client calculated MD5 of the secret key.";
  if (*algorithm != "AES256") return std::string("The encryption algorithm specified is not valid.");
  const std::optional<Bytes> secret = base64_decode(*key);
  // AES-256 takes a key of 256 bits, which is 32 bytes once the base64 is decoded.
  if (!secret || secret->size() != 32) return std::string("The secret key was invalid for the specified algorithm.");
  const std::optional<Bytes> digest = base64_decode(*key_md5);
  // The digest is taken over the decoded key, not over its base64 text. One of the wrong length
  // fails here too, as its hex text has a different length.
  if (!digest || hex_encode(*digest) != md5_hex(*secret))
    return std::string("The calculated MD5 hash of the key did not match the hash that was provided.");
  return std::nullopt;
}

}  // namespace

// Refuses read headers that would change the meaning of the answer if they were ignored. The
// expected bucket owner is refused on every method and by mere presence, so a blank value is
// refused too; the encryption headers matter only for GET, HEAD and POST.
std::optional<HeaderRefusal> unhonoured_read_headers(std::string_view method, const HeaderMap& headers) {
  if (headers.count("x-amz-expected-bucket-owner"))
    return HeaderRefusal{403, "AccessDenied",
                         "The bucket owner cannot be confirmed: this service keeps no account for its bucket"};
  const bool read = method == "GET" || method == "HEAD" || method == "POST";
  if (!read) return std::nullopt;
  // An upload's encryption, named on a read. The names sort together.
  static constexpr std::string_view kSse = "x-amz-server-side-encryption";
  // The map is sorted, so the names with this prefix form one run: lower_bound finds its start and
  // the first name without the prefix ends it.
  for (auto it = headers.lower_bound(std::string(kSse)); it != headers.end() && it->first.starts_with(kSse); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(kSse.size());
    // Catches the bare header and those like "-aws-kms-key-id". The "-customer-" family is left
    // for the checks below, and a name that merely goes on without a '-' is not part of the
    // family.
    if (rest.empty() || (rest.front() == '-' && !rest.starts_with("-customer-")))
      return HeaderRefusal{400, "InvalidArgument", it->first + " header is not supported for this operation."};
  }
  // Counts presence, not content, so a blank customer-key header still reaches customer_key_fault
  // and is reported as missing.
  if (!(headers.count(kSseAlgorithm) || headers.count(kSseKey) || headers.count(kSseKeyMd5))) return std::nullopt;
  if (auto fault = customer_key_fault(headers)) return HeaderRefusal{400, "InvalidArgument", std::move(*fault)};
  // Even a consistent set of key headers is refused: a client that sends a key expects an object
  // encrypted with it.
  return HeaderRefusal{400, "InvalidRequest", "The encryption parameters are not applicable to this object."};
}

// Names for which a request may carry only one value. The list is built anew on each call, so the
// caller may move the strings out of it.
std::vector<std::string> s3_single_header_names() {
  return {"x-amz-content-sha256",        "x-amz-date", "x-amz-decoded-content-length", "x-amz-security-token",
          "x-amz-expected-bucket-owner", kSseAlgorithm, kSseKey,                       kSseKeyMd5,
          "content-disposition",         "expires"};
}

std::vector<std::string> s3_surface_single_headers() {
  std::vector<std::string> names = http::ServerOptions::single_header_names();
  // The loop keeps the temporary vector alive until it ends, so moving its strings out is sound.
  for (std::string& name : s3_single_header_names()) names.push_back(std::move(name));
  return names;
}

// Reads the three date forms HTTP allows and returns seconds since 1970 in UTC. The small parsers
// below share the cursor `at` and move it only when they succeed; a form is accepted when its
// whole chain succeeds and the text is used up. The named weekday must also be the right one for
// the date.
std::optional<int64_t> parse_http_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 7> DAYS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 7> LONG_DAYS = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                                "Friday", "Saturday", "Sunday"};
  text = trim(text);
  size_t at = 0;
  // substr throws when `at` is past the end, so `at` has to stay within the text; this holds
  // because it moves only over characters already matched.
  auto literal = [&](std::string_view s) {
    if (text.substr(at, s.size()) != s) return false;
    at += s.size();
    return true;
  };
  // Takes exactly `digits` digits, so "6" is no two-digit day. On failure `out` may hold a partial
  // value, which is never used because the whole parse then fails.
  auto number = [&](size_t digits, int& out) {
    if (at + digits > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += digits;
    return true;
  };
  auto month = [&](int& out) {
    for (size_t m = 0; m < MONTHS.size(); ++m)
      if (text.substr(at, 3) == MONTHS[m]) {
        out = static_cast<int>(m);
        at += 3;
        return true;
      }
    return false;
  };
  auto clock = [&](int& h, int& mi, int& s) {
    return number(2, h) && literal(":") && number(2, mi) && literal(":") && number(2, s);
  };
  // The day of the week as named (0 for Monday), in the form's spelling.
  auto weekday = [](const auto& names, std::string_view name) {
    return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  int year = 0, mon = 0, day = 0, h = 0, mi = 0, s = 0, named_day = 0;
  bool ok = false;
  const size_t comma = text.find(',');
  // The first comma tells the forms apart: after a three-letter day it sits at 3, after a long day
  // name such as "Sunday" at 6 or later, and asctime has none.
  if (comma == 3) {  // IMF-fixdate
    named_day = weekday(DAYS, text.substr(0, 3));
    // The comma operator moves the cursor past the day name and then yields the result of
    // literal(), which lets the move sit inside the && chain.
    ok = named_day < 7 && (at = 3, literal(", ")) && number(2, day) && literal(" ") && month(mon) && literal(" ") &&
         number(4, year) && literal(" ") && clock(h, mi, s) && literal(" GMT");
  } else if (comma != std::string_view::npos) {  // RFC 850
    named_day = weekday(LONG_DAYS, text.substr(0, comma));
    ok = named_day < 7 && (at = comma, literal(", ")) && number(2, day) && literal("-") && month(mon) &&
         literal("-") && number(2, year) && literal(" ") && clock(h, mi, s) && literal(" GMT");
    // Two-digit years turn at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    year += year < 70 ? 2000 : 1900;
  } else {  // asctime
    named_day = weekday(DAYS, text.substr(0, 3));
    // The day name is checked first, and a match proves that at least three characters are there,
    // so starting the cursor at 3 stays within the text.
    ok = named_day < 7 && (at = 3, literal(" ")) && month(mon) && literal(" ");
    // asctime pads a one-digit day with a space, as in "Nov  6", so a second space here means a
    // single digit follows.
    if (ok && at < text.size() && text[at] == ' ') {
      ++at;
      ok = number(1, day);
    } else {
      ok = ok && number(2, day);
    }
    ok = ok && literal(" ") && clock(h, mi, s) && literal(" ") && number(4, year);
  }
  // Text left over after a complete date makes the whole value invalid.
  if (!ok || at != text.size()) return std::nullopt;
  static constexpr int MDAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // timegm would quietly carry 31 April over into 1 May, so the ranges are checked before it is
  // called. MDAYS gives February 29 days and the leap test takes the last one back in common
  // years: 2000 keeps it, 1900 does not. Second 60 is allowed for leap seconds.
  if (day < 1 || day > MDAYS[mon] || (mon == 1 && day == 29 && !leap) || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the server's time zone plays no part. 23:59:60 comes out as
  // the following midnight.
  const int64_t when = static_cast<int64_t>(::timegm(&tm));
  // The date's own day (a leap second's 60 does not move it); 1 January
  // 1970 was a Thursday (3, counted from Monday).
  const int64_t midnight = when - (h * 3600 + mi * 60 + s);
  // Division in C++ rounds towards zero, so dates before 1970 take their own branch: a midnight of
  // -86400 gives (86400 + 86399) / 86400 = 1, and so day -1.
  const int64_t days = midnight >= 0 ? midnight / 86400 : -((-midnight + 86399) / 86400);
  // Adding 7 keeps the remainder from being negative. Sun, 06 Nov 1994 is day 9075, 9075 % 7 = 3,
  // and (3 + 7 + 3) % 7 = 6, Sunday. Day -1 gives 2, Wednesday.
  if (((days % 7) + 7 + 3) % 7 != named_day) return std::nullopt;
  return when;
}

// Answers 400 for guard values that evaluate_preconditions would skip as unreadable. It has to run
// before that function, or a mistyped size would leave the delete unguarded. Absent and blank
// guards pass.
std::optional<http::Response> delete_condition_refusal(const HeaderMap& headers) {
  if (const auto size = header(headers, "x-amz-if-match-size"); size && !whole_bytes(*size))
    return s3_error(400, "InvalidArgument", "x-amz-if-match-size is not a whole number of bytes");
  if (const auto time = header(headers, "x-amz-if-match-last-modified-time"); time && !parse_http_date(*time))
    return s3_error(400, "InvalidArgument",
                    "x-amz-if-match-last-modified-time is not an HTTP date (Sun, 06 Nov 1994 08:49:37 GMT)");
  return std::nullopt;
}

http::Response not_modified_reply(const Validators& v) {
  http::Response r = reply(304, "", "");
  // Replaces the whole header list that reply() set, so nothing describing a body stays on a reply
  // that has none.
  r.headers = {{"ETag", v.etag}};
  if (v.last_modified) r.headers.emplace_back("Last-Modified", http::http_date(static_cast<time_t>(*v.last_modified)));
  return r;
}

// Tests presence only, so a blank condition counts here although evaluate_preconditions ignores
// it. The DELETE guards and If-Range are not among the names.
bool names_conditions(const HeaderMap& headers) {
  for (const char* name : {"if-match", "if-none-match", "if-modified-since", "if-unmodified-since"})
    if (headers.count(name)) return true;
  return false;
}

// Turns the outcome of read_preconditions into the reply to send, 304 or 412; nullopt means the
// object should be served.
std::optional<http::Response> read_condition_reply(std::string_view method, const HeaderMap& headers,
                                                   const Validators& current) {
  switch (read_preconditions(method, headers, current)) {
    case Precondition::not_modified: return not_modified_reply(current);
    case Precondition::failed: return precondition_failed_reply();
    case Precondition::proceed: break;
  }
  return std::nullopt;
}

http::Response precondition_failed_reply() {
  return s3_error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
}

// ---------------------------------------------------------- checksums

namespace {

// Builds the byte-at-a-time table for a CRC that works from the lowest bit up, so POLY must be
// given with its bits reversed. Entry i is what remains of byte i after eight shifts: entry 0 is
// 0, and entry 128 is POLY itself, since its one bit reaches the bottom just before the last
// shift.
template <class T, T POLY>
constexpr std::array<T, 256> reflected_table() {
  std::array<T, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    T c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
    t[i] = c;
  }
  return t;
}

// Both tables are computed at compile time, so they need no initialisation at run time and are
// ready for any thread.
constexpr auto CRC32C_TABLE = reflected_table<uint32_t, 0x82F63B78u>();
constexpr auto CRC64NVME_TABLE = reflected_table<uint64_t, 0x9A6C9329AC4BC9B5ull>();

}  // namespace

// The inversion on entry undoes the one made on exit, so a sum can be carried from piece to piece:
// crc32c(b, crc32c(a, 0)) equals the sum of a and b joined. Start with 0.
uint32_t crc32c(std::string_view data, uint32_t crc) {
  crc = ~crc;
  for (unsigned char b : data) crc = CRC32C_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Chains in the same way as crc32c, with a 64-bit register.
uint64_t crc64nvme(std::string_view data, uint64_t crc) {
  crc = ~crc;
  for (unsigned char b : data) crc = CRC64NVME_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

namespace {

// The values index ALGOS and the arrays in BodyChecks::State, so the order here and in ALGOS must
// stay the same. MD5 has to stay first because the search for a named algorithm skips entry 0, and
// ALGO_COUNT has to stay last.
enum Algo { MD5, CRC32, CRC32C, CRC64NVME, SHA1, SHA256, ALGO_COUNT };

// `header` must be lower case, as it is compared with lower-cased names. `bytes` is the length of
// the raw digest after base64 decoding.
struct AlgoInfo {
  const char* header;
  const char* name;  // as S3 names it in messages and x-amz-sdk-checksum-algorithm
  size_t bytes;
};
constexpr AlgoInfo ALGOS[ALGO_COUNT] = {
    {"content-md5", "Content-MD5", 16},        {"x-amz-checksum-crc32", "CRC32", 4},
    {"x-amz-checksum-crc32c", "CRC32C", 4},    {"x-amz-checksum-crc64nvme", "CRC64NVME", 8},
    {"x-amz-checksum-sha1", "SHA1", 20},       {"x-amz-checksum-sha256", "SHA256", 32},
};

// Writes the low `bytes` bytes of v with the highest first, the order in which S3 encodes CRCs:
// 0x01020304 with 4 gives the bytes 1, 2, 3, 4.
std::string big_endian(uint64_t v, size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

struct BodyChecks::State {
  // Digests the head brought, as raw bytes already checked for length, not as base64 text.
  std::array<std::optional<std::string>, ALGO_COUNT> expected;
  // Announced as a trailer (x-amz-trailer, Trailer), and what it brought.
  std::array<bool, ALGO_COUNT> promised{};
  // Set at most once for each algorithm, which is how take_trailers notices a repeated field.
  std::array<std::optional<std::string>, ALGO_COUNT> trailed;
  // When set, update() leaves SHA-256 out and verify() relies on the digest its caller passes, so
  // the body is not hashed twice.
  bool sha256_elsewhere = false;
  md5_ctx md5{};
  sha1_ctx sha1{};
  Sha256 sha256;
  uLong crc32 = 0;
  uint32_t crc32c = 0;
  uint64_t crc64 = 0;
};

// Reads everything the head says about checksums and stops at the first fault, leaving the reply
// in refusal_. Later steps would then work from half-filled state, so the refusal has to be looked
// at before any body is fed, as whole_body_refusal does.
BodyChecks::BodyChecks(const HeaderMap& headers, bool sha256_elsewhere) : state_(std::make_unique<State>()) {
  state_->sha256_elsewhere = sha256_elsewhere;
  md5_init(&state_->md5);
  sha1_init(&state_->sha1);
  // With a null buffer zlib returns the initial value for its CRC.
  state_->crc32 = ::crc32(0L, Z_NULL, 0);
  for (size_t a = 0; a < ALGO_COUNT; ++a) {
    // Uses find rather than header(), so a checksum sent blank is refused for its length instead
    // of being taken as not sent.
    const auto it = headers.find(ALGOS[a].header);
    if (it == headers.end()) continue;
    const std::optional<std::string> raw = base64_decode(trim(it->second));
    if (!raw || raw->size() != ALGOS[a].bytes) {
      refusal_ = a == MD5 ? s3_error(400, "InvalidDigest", "The Content-MD5 you specified is not valid.")
                          : s3_error(400, "InvalidRequest",
                                     std::string("Value for ") + ALGOS[a].header + " header is invalid.");
      return;
    }
    state_->expected[a] = *raw;
  }
  // A checksum this store does not know would otherwise go unchecked.
  for (const auto& [name, value] : headers) {
    // These three share the prefix but describe checksums without carrying a digest.
    if (name.rfind("x-amz-checksum-", 0) != 0 || name == "x-amz-checksum-type" || name == "x-amz-checksum-mode" ||
        name == "x-amz-checksum-algorithm")
      continue;
    const std::string& header_name = name;  // clang 14 cannot capture a structured binding
    const bool known =
        std::any_of(std::begin(ALGOS), std::end(ALGOS), [&](const AlgoInfo& i) { return header_name == i.header; });
    if (!known) {
      refusal_ = s3_error(501, "NotImplemented", "The checksum " + name + " is not implemented");
      return;
    }
  }
  // Checksums announced as trailers: computed from the first byte, checked
  // against what the trailer brings. Only a body whose framing carries a
  // trailer (HTTP chunked, an aws-chunked kind with "-TRAILER") can keep
  // that promise; on any other it would go unchecked.
  const bool carried = framing_carries_trailer(headers);
  // The two lists are treated differently: an item in x-amz-trailer that is no checksum is
  // refused, while in the plain Trailer header it is passed over.
  for (const char* list : {"x-amz-trailer", "trailer"}) {
    const auto value = header(headers, list);
    if (!value) continue;
    for (std::string_view item : split_list(*value)) {
      const std::string name = lower_ascii(item);
      const auto* a = std::find_if(std::begin(ALGOS), std::end(ALGOS), [&](const AlgoInfo& i) { return name == i.header; });
      if (a == std::end(ALGOS)) {
        if (name.rfind("x-amz-checksum-", 0) == 0) {
          refusal_ = s3_error(501, "NotImplemented", "The checksum " + name + " is not implemented");
          return;
        }
        // Only checksums come in an S3 trailer; other HTTP trailers say
        // nothing of the object.
        if (std::string_view(list) == "x-amz-trailer") {
          refusal_ = s3_error(400, "InvalidRequest", "x-amz-trailer names " + name + ", which is no checksum");
          return;
        }
        continue;
      }
      if (!carried) {
        refusal_ = s3_error(400, "InvalidRequest",
                            std::string(list) + " announces " + name +
                                ", but the body's framing carries no trailer (neither chunked nor a "
                                "-TRAILER aws-chunked kind)");
        return;
      }
      // The distance from the start of ALGOS is the Algo value.
      state_->promised[static_cast<size_t>(a - std::begin(ALGOS))] = true;
    }
  }
  // The algorithm a client names must be one S3 defines, its value sent
  // in its own header or announced as a trailer: a checksum named and
  // never sent would go unchecked while the client takes it for checked.
  for (const char* name : {"x-amz-sdk-checksum-algorithm", "x-amz-checksum-algorithm"}) {
    const auto algo = header(headers, name);
    if (!algo) continue;
    std::string upper(*algo);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Starts past entry 0 because Content-MD5 is a header of its own, not an algorithm name these
    // headers may give. The upper-casing above lets "crc32c" match "CRC32C".
    const auto* named = std::find_if(std::begin(ALGOS) + 1, std::end(ALGOS), [&](const AlgoInfo& i) { return upper == i.name; });
    if (named == std::end(ALGOS)) {
      refusal_ = s3_error(400, "InvalidRequest", std::string("Value for ") + name + " header is invalid.");
      return;
    }
    const size_t index = static_cast<size_t>(named - std::begin(ALGOS));
    // Only the SDK header promises a value with this request; for x-amz-checksum-algorithm a valid
    // name is enough.
    if (std::string_view(name) == "x-amz-sdk-checksum-algorithm" && !state_->expected[index] &&
        !state_->promised[index]) {
      refusal_ = s3_error(400, "InvalidRequest",
                          "x-amz-sdk-checksum-algorithm specified, but no corresponding x-amz-checksum-* or "
                          "x-amz-trailer headers were found.");
      return;
    }
  }
}

// Defined here because the unique_ptr needs the complete State to destroy it. After a move the
// source holds no state, so only assigning to it or destroying it is allowed.
BodyChecks::~BodyChecks() = default;
BodyChecks::BodyChecks(BodyChecks&&) noexcept = default;
BodyChecks& BodyChecks::operator=(BodyChecks&&) noexcept = default;

// When this is false, update() computes nothing and verify() has nothing to compare.
bool BodyChecks::any() const {
  for (size_t a = 0; a < ALGO_COUNT; ++a)
    if (state_->expected[a] || state_->promised[a]) return true;
  return false;
}

// Feeds the next piece of the body; the pieces must come in order and without gaps. Only the sums
// a client sent or announced are computed.
void BodyChecks::update(std::string_view piece) {
  State& s = *state_;
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  // A promised sum must run from the first byte, because its expected value arrives only after the
  // last one.
  auto wanted = [&](Algo a) { return s.expected[a] || s.promised[a]; };
  if (wanted(MD5)) md5_update(&s.md5, piece.size(), p);
  if (wanted(SHA1)) sha1_update(&s.sha1, piece.size(), p);
  if (wanted(SHA256) && !s.sha256_elsewhere) s.sha256.update(piece);
  if (wanted(CRC32)) {
    // zlib takes at most a uInt at a time.
    std::string_view rest = piece;
    while (!rest.empty()) {
      // A piece of 2^30 bytes fits zlib's 32-bit length; a plain cast of a larger size would drop
      // its high bits and skip data.
      const size_t n = std::min<size_t>(rest.size(), 1u << 30);
      s.crc32 = ::crc32(s.crc32, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(n));
      rest.remove_prefix(n);
    }
  }
  if (wanted(CRC32C)) s.crc32c = crc32c(piece, s.crc32c);
  if (wanted(CRC64NVME)) s.crc64 = crc64nvme(piece, s.crc64);
}

// Takes the trailer fields once the body is over. It checks only that they were announced, are
// well formed and are complete; comparing them is left to verify(). It must be called even when no
// fields came, since that is how a broken promise is found.
std::optional<http::Response> BodyChecks::take_trailers(const std::vector<std::pair<std::string, std::string>>& fields) {
  State& s = *state_;
  for (const auto& [raw_name, raw_value] : fields) {
    const std::string name = lower_ascii(raw_name);
    const auto* info = std::find_if(std::begin(ALGOS), std::end(ALGOS), [&](const AlgoInfo& i) { return name == i.header; });
    if (info == std::end(ALGOS)) {
      // What S3 reads from a trailer is a checksum; any other field of its
      // own would be dropped unread.
      if (name.rfind("x-amz-", 0) == 0)
        return s3_error(400, "InvalidRequest", "The trailer " + name + " is not taken: only checksums are");
      continue;
    }
    const size_t a = static_cast<size_t>(info - std::begin(ALGOS));
    // An unannounced sum may never have been computed, as update() feeds only the wanted ones.
    if (!s.promised[a])
      return s3_error(400, "InvalidRequest",
                      "The trailer " + name + " was not announced (x-amz-trailer or Trailer), so it went unchecked");
    const std::optional<std::string> raw = base64_decode(trim(raw_value));
    // A second field for the same checksum is refused along with malformed ones, so it cannot
    // replace the first.
    if (!raw || raw->size() != info->bytes || s.trailed[a])
      return a == MD5 ? s3_error(400, "InvalidDigest", "The Content-MD5 you specified is not valid.")
                      : s3_error(400, "InvalidRequest", "Value for " + name + " trailer is invalid.");
    s.trailed[a] = *raw;
  }
  for (size_t a = 0; a < ALGO_COUNT; ++a)
    if (s.promised[a] && !s.trailed[a])
      return s3_error(400, "InvalidRequest",
                      std::string("The trailer ") + ALGOS[a].header + " was announced but never sent");
  return std::nullopt;
}

// Runs the complete BodyChecks sequence over a body held in memory and returns the first refusal,
// or nullopt when all the checksums hold.
std::optional<http::Response> whole_body_refusal(const HeaderMap& headers,
                                                 const std::vector<std::pair<std::string, std::string>>& trailers,
                                                 std::string_view body) {
  BodyChecks checks(headers);
  if (checks.head_refusal()) return checks.head_refusal();
  checks.update(body);
  if (auto refused = checks.take_trailers(trailers)) return refused;
  return checks.verify();
}

// Compares each sum with the values sent for it and returns the first mismatch in Algo order.
// Taking a digest finishes its hash, and nettle resets the context, so call this once, after the
// last update(). `sha256` matters only when the hash is computed elsewhere.
std::optional<http::Response> BodyChecks::verify(BytesView sha256) {
  State& s = *state_;
  for (size_t a = 0; a < ALGO_COUNT; ++a) {
    // A sum that was promised but never arrived is skipped here; take_trailers must have refused
    // it already.
    if (!s.expected[a] && !s.trailed[a]) continue;
    std::string actual;
    switch (a) {
      case MD5:
        actual.resize(MD5_DIGEST_SIZE);
        md5_digest(&s.md5, actual.size(), reinterpret_cast<uint8_t*>(actual.data()));
        break;
      case SHA1:
        actual.resize(SHA1_DIGEST_SIZE);
        sha1_digest(&s.sha1, actual.size(), reinterpret_cast<uint8_t*>(actual.data()));
        break;
      // The digest passed in must be the raw 32 bytes, not hex text, because it is compared with
      // the decoded header value.
      case SHA256: actual = s.sha256_elsewhere ? Bytes(sha256) : s.sha256.digest(); break;
      case CRC32: actual = big_endian(s.crc32, 4); break;
      case CRC32C: actual = big_endian(s.crc32c, 4); break;
      default: actual = big_endian(s.crc64, 8); break;
    }
    // A checksum may come in both the head and the trailer, and then both values must match.
    const bool header_holds = !s.expected[a] || http::constant_time_equals(actual, *s.expected[a]);
    const bool trailer_holds = !s.trailed[a] || http::constant_time_equals(actual, *s.trailed[a]);
    if (header_holds && trailer_holds) continue;
    if (a == MD5) return s3_error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
    return s3_error(400, "BadDigest",
                    std::string("The ") + ALGOS[a].name + " you specified did not match the calculated checksum.");
  }
  return std::nullopt;
}

// ------------------------------------------------ what an upload asks

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// This and the checks after it judge only the form of a value. A well-formed one is still refused
// as not implemented unless it is the value the store honours.
bool digits_only(std::string_view v) { return whole_bytes(v).has_value(); }
bool canned_acl(std::string_view v) {
  return one_of(v, {"private", "public-read", "public-read-write", "authenticated-read", "aws-exec-read",
                    "bucket-owner-read", "bucket-owner-full-control", "log-delivery-write"});
}
bool on_off(std::string_view v) { return v == "ON" || v == "OFF"; }
bool lock_mode(std::string_view v) { return v == "GOVERNANCE" || v == "COMPLIANCE"; }
bool true_false(std::string_view v) { return detail::ascii_iequals(v, "true") || detail::ascii_iequals(v, "false"); }
bool sse_kind(std::string_view v) { return one_of(v, {"AES256", "aws:kms", "aws:kms:dsse", "aws:fsx"}); }
bool storage_class(std::string_view v) {
  return one_of(v, {"STANDARD", "REDUCED_REDUNDANCY", "STANDARD_IA", "ONEZONE_IA", "INTELLIGENT_TIERING", "GLACIER",
                    "DEEP_ARCHIVE", "OUTPOSTS", "GLACIER_IR", "SNOW", "EXPRESS_ONEZONE", "FSX_OPENZFS", "FSX_ONTAP"});
}
bool redirect(std::string_view v) {
  return v.substr(0, 1) == "/" || v.substr(0, 7) == "http://" || v.substr(0, 8) == "https://";
}
// An ISO 8601 time as S3 takes a retention date: 2030-01-01T00:00:00Z,
// with fractions of a second or an offset.
bool iso_timestamp(std::string_view v) {
  // Reports false instead of reading past the end. Each call also proves the text long enough for
  // the substr that follows it, so the order of the tests below matters.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > v.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (v[i] < '0' || v[i] > '9') return false;
    return true;
  };
  // Tests the fixed layout only, position by position: "2030-01-01T00:00:00" fills 0 to 18, so
  // fractions or the zone start at 19.
  if (!(digits(0, 4) && v.substr(4, 1) == "-" && digits(5, 2) && v.substr(7, 1) == "-" && digits(8, 2) &&
        v.substr(10, 1) == "T" && digits(11, 2) && v.substr(13, 1) == ":" && digits(14, 2) &&
        v.substr(16, 1) == ":" && digits(17, 2)))
    return false;
  size_t at = 19;
  if (v.substr(at, 1) == ".") {
    // A '.' must be followed by at least one digit; `from` marks where the digits should begin.
    const size_t from = ++at;
    while (digits(at, 1)) ++at;
    if (at == from) return false;
  }
  const std::string_view zone = v.substr(at);
  if (zone == "Z") return true;
  // Offsets come with a colon, as +02:00 with 6 characters, or without, as +0200 with 5. A time
  // without any zone is refused.
  return (zone.substr(0, 1) == "+" || zone.substr(0, 1) == "-") &&
         ((zone.size() == 6 && digits(at + 1, 2) && zone[3] == ':' && digits(at + 4, 2)) ||
          (zone.size() == 5 && digits(at + 1, 4)));
}

// A header of an upload that asks for something beyond the object's bytes:
// `name` is the header, or a family of them when it ends in "-". A value
// that `well_formed` refuses is 400 `malformed_code`; `honoured` is the one
// value that asks for nothing the store does not do ("" for none).
struct UploadAsk {
  std::string_view name;
  const char* what;
  // Null when any value is acceptable in form.
  bool (*well_formed)(std::string_view);
  // Blank values are skipped before this is compared, so "" can never match and every value of
  // that header is refused.
  std::string_view honoured;
  const char* malformed_code = "InvalidArgument";
};

// The first matching row wins, so exact names must stand before the family that covers them. Were
// "x-amz-server-side-encryption-" placed above the bucket-key row, a harmless "false" there would
// be refused.
constexpr UploadAsk UPLOAD_ASKS[] = {
    {"x-amz-write-offset-bytes", "An append at an offset", digits_only, ""},
    {"x-amz-object-lock-mode", "An Object Lock retention mode", lock_mode, ""},
    {"x-amz-object-lock-retain-until-date", "An Object Lock retention date", iso_timestamp, ""},
    {"x-amz-object-lock-legal-hold", "An Object Lock legal hold", on_off, "OFF"},
    // Event holds and whatever else S3 adds to Object Lock.
    {"x-amz-object-lock-", "Object Lock", nullptr, ""},
    {"x-amz-server-side-encryption", "Server-side encryption", sse_kind, ""},
    {"x-amz-server-side-encryption-bucket-key-enabled", "An S3 Bucket Key for server-side encryption", true_false,
     "false"},
    // The KMS key, its context, the customer-key family and whatever S3
    // adds: every kind of server-side encryption.
    {"x-amz-server-side-encryption-", "Server-side encryption", nullptr, ""},
    {"x-amz-tagging", "Object tagging", nullptr, ""},
    {"x-amz-acl", "An ACL other than private", canned_acl, "private"},
    {"x-amz-grant-", "An access grant", nullptr, ""},
    {"x-amz-storage-class", "A storage class other than STANDARD", storage_class, "STANDARD", "InvalidStorageClass"},
    {"x-amz-website-redirect-location", "A website redirect", redirect, ""},
};

// Returns the first row that covers the header, or null when the header asks for nothing special.
// A row whose name ends in '-' matches by prefix, any other by the full name.
const UploadAsk* upload_ask(std::string_view name) {
  for (const UploadAsk& ask : UPLOAD_ASKS) {
    const bool family = ask.name.back() == '-';
    if (family ? name.substr(0, ask.name.size()) == ask.name : name == ask.name) return &ask;
  }
  return nullptr;
}

}  // namespace

// Says nothing when no customer-key header is present and judges all three as soon as one is. A
// consistent set passes here; on an upload the table's encryption family then refuses it.
std::optional<http::Response> customer_key_problem(const HeaderMap& headers) {
  if (!headers.count(kSseAlgorithm) && !headers.count(kSseKey) && !headers.count(kSseKeyMd5)) return std::nullopt;
  if (auto fault = customer_key_fault(headers)) return s3_error(400, "InvalidArgument", std::move(*fault));
  return std::nullopt;
}

// Malformed values take precedence over unsupported ones: a 501 is only remembered while the loop
// goes on. With x-amz-acl: public-read and an unknown storage class, the reply is 400
// InvalidStorageClass although the ACL comes first in the map.
std::optional<http::Response> upload_header_refusal(const HeaderMap& headers) {
  if (auto refused = customer_key_problem(headers)) return refused;
  std::optional<http::Response> unhonoured;
  for (const auto& [name, raw_value] : headers) {
    const UploadAsk* ask = upload_ask(name);
    if (!ask) continue;
    const std::string_view value = trim(raw_value);
    // A blank value asks for nothing.
    if (value.empty()) continue;
    if (ask->well_formed && !ask->well_formed(value))
      return s3_error(400, ask->malformed_code, "The value of " + name + " is not valid");
    // Ignoring case matters for the bucket-key flag, where "False" is also well formed; the other
    // honoured values have had their exact spelling checked above.
    if (!unhonoured && !detail::ascii_iequals(value, ask->honoured))
      unhonoured = s3_error(501, "NotImplemented",
                            std::string(ask->what) + " (" + name + ") is not implemented; nothing was written");
  }
  return unhonoured;
}

// Collects the headers to keep with the object, spelled as in REPRESENTATION_HEADERS and in that
// order. Absent and blank ones are left out.
std::vector<std::pair<std::string, std::string>> representation_headers(const HeaderMap& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view name : REPRESENTATION_HEADERS) {
    const auto value = header(headers, lower_ascii(name).c_str());
    if (!value) continue;
    std::string kept(*value);
    if (name == "Content-Encoding") {
      // The framing's coding goes with the framing.
      kept.clear();
      // "aws-chunked, gzip" is kept as "gzip", because the stored bytes no longer have the upload
      // framing. A reader told otherwise would try to undo it.
      for (std::string_view coding : split_list(*value)) {
        if (is_aws_chunked_coding(coding)) continue;
        if (!kept.empty()) kept += ", ";
        kept += coding;
      }
      if (kept.empty()) continue;
    }
    out.emplace_back(name, std::move(kept));
  }
  return out;
}

http::Response repeated_header_reply(std::string_view name) {
  return s3_error(400, "InvalidArgument", "The header " + std::string(name) + " is given more than once");
}

// ----------------------------------------------------------- metadata

std::vector<std::pair<std::string, std::string>> user_metadata(const HeaderMap& headers) {
  // Returns the names without their prefix and the values trimmed: x-amz-meta-color: red gives
  // color and red. Unlike in header(), a blank value is kept as an empty string.
  static constexpr std::string_view PREFIX = "x-amz-meta-";
  std::vector<std::pair<std::string, std::string>> out;
  // HeaderMap names are lower case and sorted already.
  for (auto it = headers.lower_bound(std::string(PREFIX)); it != headers.end(); ++it) {
    // The names are sorted, so the first one without the prefix ends the run.
    if (it->first.compare(0, PREFIX.size(), PREFIX) != 0) break;
    out.emplace_back(it->first.substr(PREFIX.size()), std::string(trim(it->second)));
  }
  return out;
}

std::optional<http::Response> metadata_refusal(const std::vector<std::pair<std::string, std::string>>& meta) {
  size_t total = 0;
  // Counts names without "x-amz-meta-", as user_metadata returns them: color with red adds 5 + 3 =
  // 8 bytes.
  for (const auto& [name, value] : meta) total += name.size() + value.size();
  // A total of exactly the limit is still accepted.
  if (total <= MAX_USER_METADATA_BYTES) return std::nullopt;
  return s3_error(400, "MetadataTooLarge",
                  "Your metadata headers exceed the maximum allowed metadata size (" + std::to_string(total) +
                      " bytes, at most " + std::to_string(MAX_USER_METADATA_BYTES) + ")");
}

}  // namespace qv5::s3
