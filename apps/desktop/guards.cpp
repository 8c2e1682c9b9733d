// The request guards and the parsing of request targets.
#include <algorithm>
#include <set>

#include "apps/desktop/desktop.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5::desktop {

namespace {

// Only ASCII A-Z is folded, whatever the locale; bytes from 0x80 up pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// An absent Host header reads as empty text, which matches none of the three loopback names, so
// the request is refused.
bool host_ok(const Headers& headers) {
  const std::string value = http::find_header(headers, "Host").value_or("");
  std::string h = lower(strip_latin1(value));
  // A bracketed IPv6 literal keeps only what stands between the brackets: in "[::1]:8080" the
  // bracket closes at 4 and "::1" remains.
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    h = close == std::string::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    // Exactly one colon means host:port. A bare "::1" has two colons and must stay whole to match
    // below.
    h = h.substr(0, h.find(':'));
  }
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

bool origin_ok(const Headers& headers, uint16_t port) {
  const auto site = http::find_header(headers, "Sec-Fetch-Site");
  if (site && lower(*site) == "cross-site") return false;
  const auto origin = http::find_header(headers, "Origin");
  if (!origin) return true;
  const std::string o = lower(*origin);
  const std::string p = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + p || o == "http://localhost" + p || o == "http://[::1]" + p;
}

// A non-empty key is checked even when dev is set; without a key, only dev mode lets the request
// through.
bool key_ok(const Headers& headers, const Config& cfg) {
  const bool has_key = cfg.key && !cfg.key->empty();
  if (cfg.dev && !has_key) return true;
  if (!has_key) return false;
  const std::string got = http::find_header(headers, "X-QV5-Key").value_or("");
  bool ascii = true;
  for (unsigned char c : got) ascii = ascii && c < 0x80;
  // Evaluated in full either way, so the time does not tell which failed.
  const bool same = http::constant_time_equals(got, *cfg.key);
  return ascii && same;
}

bool session_ok(const Headers& headers, const Config& cfg) {
  const auto got = http::find_header(headers, "X-QV5-Session");
  // An empty configured token matches nothing, so a Config whose session was not filled in refuses
  // every request instead of accepting an empty header.
  return got && !cfg.session.empty() && http::constant_time_equals(*got, cfg.session);
}

std::string target_path(std::string_view target) {
  std::string_view t = target.substr(0, target.find('#'));
  t = t.substr(0, t.find('?'));
  if (t.substr(0, 2) == "//") {
    // "//host/a" becomes "/a"; "//host" with no further slash becomes the empty path.
    const size_t slash = t.find('/', 2);
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  const size_t last = t.rfind('/');
  // The search starts at the last slash, so "/a;x/b;y" loses only ";y".
  const size_t semi = t.find(';', last == std::string_view::npos ? 0 : last);
  if (semi != std::string_view::npos) t = t.substr(0, semi);
  return std::string(t);
}

std::string target_query(std::string_view target) {
  // The fragment goes first, so a "?" after "#" starts no query.
  std::string_view t = target.substr(0, target.find('#'));
  const size_t q = t.find('?');
  return q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
}

QueryParams parse_query(std::string_view query) {
  QueryParams out;
  // Form encoding: "+" is a blank.
  auto decode = [](std::string_view s) {
    // Blanks are put in before percent-decoding, so an escaped "%2B" still comes out as a plus
    // sign.
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return utf8_sanitize(percent_decode(plus));
  };
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view field = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    // The field is split at its first "=" before decoding: "a=b=c" gives "a" and "b=c", and an
    // escaped "%3D" or "%26" stays part of its text.
    out.emplace_back(decode(field.substr(0, eq)), eq == std::string_view::npos ? "" : decode(field.substr(eq + 1)));
  }
  return out;
}

std::string upload_name(const Headers& headers) {
  const auto raw = http::find_header(headers, "X-Filename");
  if (!raw) return "input.bin";
  // The page sends the name percent-encoded: browsers refuse header values
  // outside Latin-1.
  std::string name = raw->find('%') != std::string::npos ? utf8_sanitize(percent_decode(*raw)) : latin1_to_utf8(*raw);
  // The cut follows the decoding, so an escaped slash counts too: "a%2Fb.csv" gives "b.csv".
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty()) return "input.bin";
  // Checked after the cut, so "x/.." is caught as well.
  bool control = name == "." || name == "..";
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // C0 controls, DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F).
    control = control || c < 0x20 || c == 0x7F ||
              (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F);
  }
  if (control) throw ValueError("unsafe upload name in X-Filename");
  return name;
}

}  // namespace qv5::desktop
