#include "core/http_client.hpp"


#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

#include "core/curl/curl_api.hpp"
#include "core/dynlib.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/settings.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"

namespace qv5 {

namespace {

// libcurl, loaded through the module qv5_curl next to this library the first
// time a transfer or a URL parse needs it, and initialised once. A module
// that cannot be loaded is an error naming what is missing, every time.
const CurlApi& curl() {
  static const CurlApi* const api = [] {
    std::string why;
    void* entry = load_module_symbol(reinterpret_cast<const void*>(&redact_url), "qv5_curl",
                                     QV5_CURL_API_SYMBOL, why);
    if (!entry)
      throw RuntimeError("HTTP transfers are not available: cannot load the module libqv5_curl.so (" + why + ")");
    const CurlApi* table = reinterpret_cast<decltype(&qv5_curl_api)>(entry)();
    if (!table || table->size != sizeof(CurlApi))
      throw RuntimeError("HTTP transfers are not available: libqv5_curl.so belongs to another build");
    table->global_init(CURL_GLOBAL_DEFAULT);
    return table;
  }();
  return *api;
}

void global_init() { curl(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const char* default_reason(long code) {
  switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// Collects the status line and headers of the last response (redirects and
// 1xx replies start a new block).
struct HeaderSink {
  long status = 0;
  std::string reason;
  HttpHeaders headers;
  bool done = false;  // the blank line after the headers of a reply was seen
  std::chrono::steady_clock::time_point done_at;

  void line(std::string_view l) {
    if (l.rfind("HTTP/", 0) == 0) {
      headers.clear();
      done = false;
      auto sp = l.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = l.substr(sp + 1);
        status = std::atol(std::string(rest.substr(0, 3)).c_str());
        reason = rest.size() > 4 ? std::string(trim(rest.substr(4))) : "";
      }
      return;
    }
    std::string_view t = trim(l);
    if (t.empty()) {
      done = status >= 200;
      done_at = std::chrono::steady_clock::now();
      return;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(lower(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
  }
};

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  static_cast<HeaderSink*>(user)->line(std::string_view(data, size * n));
  return size * n;
}

// What stops the transfers of this thread (StopTransfersWhen); empty when
// nothing does.
thread_local std::function<bool()> stop_transfers;

[[noreturn]] void throw_stopped() { throw TransferStopped(); }

// Called by curl about once a second while a transfer runs, more often
// while bytes move: a non-zero answer aborts it.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::function<bool()>*>(user);
  return (*stop)() ? 1 : 0;
}

struct Easy {
  CURL* h;
  curl_slist* hdrs = nullptr;
  char err[CURL_ERROR_SIZE] = {0};
  // The URL this transfer asks and the deadline it runs under, for the
  // sentence of a failure.
  std::string url;
  long low_speed_limit = 0, low_speed_time_s = 0, connect_timeout_s = 0, total_timeout_s = 0;
  const char* low_speed_time_setting = "";
  // The thread's stop, taken when the transfer is set up.
  std::function<bool()> stop;
  // The headers of the answer, to tell a failure inside them apart.
  const HeaderSink* sink = nullptr;
  Easy() : h(curl().easy_init()) {
    if (!h) throw URLError("cannot start an HTTP transfer");
  }
  ~Easy() {
    curl().easy_cleanup(h);
    curl().slist_free_all(hdrs);
  }
};

void setup(Easy& e, const std::string& url, const HttpHeaders& headers, const HttpOptions& o,
           HeaderSink* sink) {
  check_http_url(url);
  if (stop_transfers && stop_transfers()) throw_stopped();
  e.url = url;
  e.low_speed_limit = std::max(o.low_speed_limit, 1L);
  e.low_speed_time_s = o.low_speed_time_s;
  e.low_speed_time_setting = o.low_speed_time_setting;
  e.connect_timeout_s = o.connect_timeout_s;
  e.sink = sink;
  curl().easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl().easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Redirects below, one request per hop.
  curl().easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e.h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl().easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_s);
  curl().easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, e.low_speed_limit);
  curl().easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, o.low_speed_time_s);
  curl().easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  if (stop_transfers) {
    e.stop = stop_transfers;
    curl().easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl().easy_setopt(e.h, CURLOPT_XFERINFODATA, &e.stop);
    curl().easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  }
  curl().easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.err);
  curl().easy_setopt(e.h, CURLOPT_HEADERFUNCTION, header_cb);
  curl().easy_setopt(e.h, CURLOPT_HEADERDATA, sink);
  for (auto& [k, v] : headers) {
    std::string line = k + ": " + v;
    e.hdrs = curl().slist_append(e.hdrs, line.c_str());
  }
  // No default Accept header games: the body stays exactly as served.
  e.hdrs = curl().slist_append(e.hdrs, "Expect:");
  curl().easy_setopt(e.h, CURLOPT_HTTPHEADER, e.hdrs);
}

// "1,024" for a count in a sentence.
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The value of plain decimal digits, nullopt for anything else.
std::optional<uint64_t> digits_value(std::string_view t) {
  if (t.empty() || t.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string seconds_text(long s) { return std::to_string(s) + (s == 1 ? " second" : " seconds"); }

// The longest header line the client holds, its line end (CRLF or LF)
// counted: curl keeps a line with a closing zero byte in a buffer of
// CURL_MAX_HTTP_HEADER bytes, so a line of exactly that many bytes is
// already refused.
constexpr uint64_t LONGEST_HEADER_LINE = CURL_MAX_HTTP_HEADER - 1;

// A transfer that failed because the answer's headers pass what the client
// holds is the server's fault, whatever status the answer gave (a
// redirect's too): curl fails a header line longer than LONGEST_HEADER_LINE
// bytes as "out of memory" while the headers are still coming, which would
// blame this machine, and headers longer in all than its limit as a receive
// error -- also when the blank line that ends them is the byte too many,
// after it was seen.
void check_header_fault(CURLcode rc, const Easy& e) {
  if (!e.sink) return;
  const std::string server = "the server at " + redact_url(e.url);
  if (rc == CURLE_OUT_OF_MEMORY && !e.sink->done)
    throw ServerFault(ServerFault::Fault::answer, server + " sent a header line longer than " +
                                                      grouped(LONGEST_HEADER_LINE) + " bytes (its line end counted)");
  // "Too large response headers: 307232 > 307200": the limit follows "> ".
  const std::string_view said = e.err;
  if (rc == CURLE_RECV_ERROR && said.rfind("Too large response headers", 0) == 0) {
    const size_t at = said.rfind("> ");
    const std::optional<uint64_t> limit =
        at == std::string_view::npos ? std::nullopt : digits_value(trim(said.substr(at + 2)));
    throw ServerFault(ServerFault::Fault::answer,
                      server + (limit ? " sent more than " + grouped(*limit) + " bytes of headers in one answer"
                                      : std::string(" sent more bytes of headers in one answer than the client holds")));
  }
}

// Whether the authority of `url` (after "scheme://") names no host: empty,
// or only user info and a port.
bool url_host_empty(std::string_view url) {
  const auto sch = url.find("://");
  if (sch == std::string_view::npos) return false;
  std::string_view auth = url.substr(sch + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') return false;
  return auth.substr(0, auth.find(':')).empty();
}

// Why the client cannot read `url` (an http(s) URL): it names no host (curl
// would take "http:///x" as host "x"), or curl cannot parse it; "" when it
// can be asked.
std::string unreadable_url(std::string_view url) {
  if (url_origin(std::string(url)).empty()) return curl().easy_strerror(CURLE_URL_MALFORMAT);
  if (url_host_empty(url)) return "it names no host";
  return "";
}

// The failure of a transfer, said as what the server did where it did
// something: too slow for the deadline, a body cut short of its length, no
// answer on an open connection, an answer that is no HTTP.
[[noreturn]] void throw_transport(CURLcode rc, const Easy& e) {
  const char* errbuf = e.err;
  if (rc == CURLE_ABORTED_BY_CALLBACK && e.stop) throw_stopped();
  const std::string server = "the server at " + redact_url(e.url);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    curl().easy_getinfo(e.h, CURLINFO_CONNECT_TIME_T, &connected);
    if (e.total_timeout_s > 0 && std::string_view(errbuf).rfind("Operation too slow", 0) != 0 && connected != 0)
      throw ServerFault(ServerFault::Fault::deadline,
                        server + " did not finish its answer within " + seconds_text(e.total_timeout_s));
    if (connected == 0)
      throw ServerFault(ServerFault::Fault::deadline,
                        server + " did not take the connection within " + seconds_text(e.connect_timeout_s),
                        URLError::Reached::no);
    throw ServerFault(ServerFault::Fault::deadline,
                      server + " sent less than " + grouped(static_cast<uint64_t>(e.low_speed_limit)) +
                          " bytes a second for " + seconds_text(e.low_speed_time_s) +
                          " (QV5_HTTP_SPEED_LIMIT, " + e.low_speed_time_setting + ")");
  }
  if (rc == CURLE_PARTIAL_FILE) {
    curl_off_t got = 0, announced = -1;
    curl().easy_getinfo(e.h, CURLINFO_SIZE_DOWNLOAD_T, &got);
    curl().easy_getinfo(e.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::string said = server + " closed the body short";
    if (announced > 0)
      said += " (" + grouped(static_cast<uint64_t>(got)) + " of the " + grouped(static_cast<uint64_t>(announced)) +
              " bytes it announced)";
    throw ServerFault(ServerFault::Fault::answer, said);
  }
  if (rc == CURLE_GOT_NOTHING)
    throw ServerFault(ServerFault::Fault::answer, server + " closed the connection without an answer");
  check_header_fault(rc, e);
  if (rc == CURLE_WEIRD_SERVER_REPLY)
    throw ServerFault(ServerFault::Fault::answer, server + " sent an answer that is not HTTP");
  // A URL the client cannot read is the caller's to mend: no server was
  // asked. (A redirect to one is the server's, said below.)
  if (rc == CURLE_URL_MALFORMAT && url_origin(e.url).empty())
    throw RequestRefused(redact_url(e.url) + " is no URL the client can read (" + unreadable_url(e.url) + ")");
  std::string reason = errbuf && *errbuf ? errbuf : curl().easy_strerror(rc);
  // curl's messages may repeat the URL; strip anything after " for " that
  // names it would be fragile, so only the known URL-bearing forms are kept
  // out by using the generic text for them.
  if (reason.find("://") != std::string::npos) reason = curl().easy_strerror(rc);
  // These only happen once the server took the connection and sent back
  // something that is no usable reply.
  const bool answered = rc == CURLE_BAD_CONTENT_ENCODING;
  throw URLError(reason, answered ? URLError::Reached::answered : URLError::Reached::no);
}

// Of an error reply's body, at most this much is read, and for at most the
// time a stalled transfer is allowed: enough for any error document, and no
// server can keep a refused request going.
constexpr size_t ERROR_BODY_CAP = 64 << 10;

bool error_status(const HeaderSink& s) { return s.done && s.status >= 400; }

// A redirect's body is no content either: when it is not followed (S3's
// PermanentRedirect names no Location), it is the refusal's words.
bool words_status(const HeaderSink& s) { return s.done && s.status >= 300; }

// Whether the body of an error reply has been read long enough.
bool error_body_overdue(const HeaderSink& s, const HttpOptions& o) {
  return std::chrono::steady_clock::now() - s.done_at > std::chrono::seconds(std::max(o.low_speed_time_s, 1L));
}

// What a server's words must not show: the request's secrets, which a
// server may quote back (a signature it did not accept, a token). Values
// shorter than a secret would match ordinary words.
struct Secrets {
  std::vector<std::string> pieces;

  // `urls`: the one asked for and the one that answered (a redirect's).
  Secrets(std::initializer_list<std::string_view> urls, const HttpHeaders& caller_headers) {
    for (std::string_view url : urls) add_url(url);
    for (const auto& [name, value] : caller_headers) {
      (void)name;
      add(value, 8);
      // "Bearer TOKEN", "Basic CREDENTIALS": the credential alone too.
      const size_t blank = value.rfind(' ');
      if (blank != std::string::npos) add(std::string_view(value).substr(blank + 1), 8);
    }
    // The longest first, so that a secret inside another goes with it.
    std::sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }

  void add(std::string_view piece, size_t shortest) {
    if (piece.size() >= shortest) pieces.emplace_back(piece);
    const std::string decoded = percent_decode(piece);
    if (decoded != piece && decoded.size() >= shortest) pieces.push_back(decoded);
  }

  void add_url(std::string_view u) {
    u = u.substr(0, u.find('#'));
    const size_t q = u.find('?');
    if (q != std::string_view::npos) {
      std::string_view query = u.substr(q + 1);
      while (!query.empty()) {
        const std::string_view piece = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), piece.size() + 1));
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos) add(piece.substr(eq + 1), 8);
      }
      u = u.substr(0, q);
    }
    // The user-info, whatever its length: nobody else sees it.
    const size_t scheme = u.find("://");
    if (scheme != std::string_view::npos) {
      const std::string_view rest = u.substr(scheme + 3);
      const std::string_view authority = rest.substr(0, rest.find('/'));
      const size_t at = authority.rfind('@');
      if (at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const size_t colon = info.find(':');
        add(info.substr(0, colon), 1);
        if (colon != std::string_view::npos) add(info.substr(colon + 1), 1);
      }
    }
  }

  std::string hide(std::string text) const {
    for (const std::string& p : pieces)
      for (size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 3)) text.replace(at, p.size(), "***");
    return text;
  }
};

// The reason phrase of a reply, fit to be shown: the server's words.
std::string shown_reason(const HeaderSink& s) {
  return s.reason.empty() ? default_reason(s.status) : shown_server_words(s.reason);
}

// "a" or "an" before a URL scheme: one without a vowel is said letter by
// letter ("an ftp", "an smb"), any other as a word ("a gopher", "an irc").
std::string article_for(std::string_view scheme) {
  if (scheme.empty()) return "a";
  const auto has = [&](std::string_view letters) { return letters.find(scheme[0]) != std::string_view::npos; };
  const bool spelt = scheme.find_first_of("aeiouy") == std::string_view::npos;
  return (spelt ? has("aefhilmnorsx") : has("aeiou")) ? "an" : "a";
}

// The error for a reply with an error status, with what its body said,
// naming the URL that answered (`answered`) and the one asked, so that
// every road says whose refusal it is.
[[noreturn]] void throw_status(const HeaderSink& s, BytesView error_body, const Secrets& secrets,
                               const std::string& asked, const std::string& answered) {
  const ErrorDocument said = error_document(error_body.substr(0, ERROR_BODY_CAP));
  HTTPError e = said.code.empty() ? HTTPError(s.status, shown_reason(s))
                                  : HTTPError(s.status, shown_reason(s), shown_server_words(secrets.hide(said.code)),
                                              shown_server_words(secrets.hide(said.message)));
  throw HTTPRefusal(std::move(e), redact_url(answered), redact_url(asked));
}

void check_status(const HeaderSink& s, const std::string& asked, const std::string& answered) {
  if (s.status < 200 || s.status >= 300)
    throw HTTPRefusal(HTTPError(s.status, shown_reason(s)), redact_url(answered), redact_url(asked));
}

std::optional<std::string> find_header(const HttpHeaders& hs, std::string_view name) {
  std::string n = lower(name);
  for (auto& [k, v] : hs)
    if (k == n) return v;
  return std::nullopt;
}

// A reply is read by the one value of each of these headers: the length of
// its body, the bytes it holds, the version it is of. A reply that gives one
// twice says two things, and which one is meant is not for the client to
// pick (the first would be taken, the second is what a proxy might see).
struct SingleHeader {
  std::string_view name, shown;  // lower-cased as the sink keeps it; as a sentence names it
};
constexpr SingleHeader kSingleHeaders[] = {
    {"content-range", "Content-Range"}, {"content-length", "Content-Length"}, {"etag", "ETag"},
    {"last-modified", "Last-Modified"}};

// The server's fault when a reply gives one of the single headers more than
// once, naming the header and the first two values it gave.
void check_single_headers(const HttpHeaders& hs, const std::string& url) {
  for (const SingleHeader& h : kSingleHeaders) {
    const std::string* first = nullptr;
    for (const auto& [k, v] : hs) {
      if (k != h.name) continue;
      if (!first) {
        first = &v;
        continue;
      }
      throw ServerFault(ServerFault::Fault::answer,
                        "the server at " + redact_url(url) + " sent " + std::string(h.shown) +
                            " twice in one answer (" + shown_server_words(*first) + ", then " +
                            shown_server_words(v) + "), where it holds one value");
    }
  }
}

// The hops of one request. The caller's headers go only to the first URL's
// origin; after a redirect that leaves it, to any host, only the per-hop
// headers are sent, also should a later redirect come back.
class Redirects {
 public:
  Redirects(const std::string& url, const HttpHeaders& headers, const HttpHeaders& hop_headers,
            const HttpOptions& opts)
      : url_(url), origin_(url_origin(url)), opts_(opts), all_(headers), hop_(hop_headers) {
    all_.insert(all_.end(), hop_headers.begin(), hop_headers.end());
  }
  const std::string& url() const { return url_; }
  const HttpHeaders& headers() const { return left_ ? hop_ : all_; }

  // Whether the reply that `e` received is a redirect to follow; if so, moves
  // to its target.
  bool follow(Easy& e, const HeaderSink& hs) {
    if (!opts_.follow_redirects) return false;
    if (hs.status != 301 && hs.status != 302 && hs.status != 303 && hs.status != 307 &&
        hs.status != 308)
      return false;
    char* target = nullptr;
    if (curl().easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) return false;
    if (++count_ > opts_.max_redirects)
      throw ServerFault(ServerFault::Fault::answer, "the server at " + redact_url(url_) + " redirected more than " +
                                                        std::to_string(opts_.max_redirects) + " times");
    // A redirect to a scheme the client does not speak is the server's
    // doing, not the caller's.
    // curl resolves a Location naming no host ("http:///x") to host "x": the
    // Location as sent is judged, and named.
    const std::optional<std::string> sent = find_header(hs.headers, "location");
    const std::string as_sent = sent && !url_scheme(*sent).empty() ? *sent : std::string(target);
    if (url_scheme(target) != "http" && url_scheme(target) != "https") {
      const std::string scheme = url_scheme(target);
      throw ServerFault(ServerFault::Fault::answer, "the server at " + redact_url(url_) + " redirected to " +
                                                        shown_server_words(redact_url(as_sent)) + ", " +
                                                        (scheme.empty() ? std::string("a relative")
                                                                        : article_for(scheme) + " " + scheme) +
                                                        " address, which is not followed (unknown url type)");
    }
    // So is a redirect to an address the client cannot read: the caller
    // gave a good one.
    if (const std::string why = unreadable_url(as_sent); !why.empty())
      throw ServerFault(ServerFault::Fault::answer, "the server at " + redact_url(url_) + " redirected to " +
                                                        shown_server_words(redact_url(as_sent)) +
                                                        ", which is no URL the client can read (" +
                                                        why + ")");
    url_ = target;
    if (url_origin(url_) != origin_ || origin_.empty()) left_ = true;
    return true;
  }

 private:
  std::string url_;
  const std::string origin_;
  const HttpOptions& opts_;
  HttpHeaders all_, hop_;
  long count_ = 0;
  bool left_ = false;
};

}  // namespace

namespace {

// The text of the first <name> element in `doc`, entities not yet decoded;
// nullopt when there is none, it is not closed, or it holds markup.
std::optional<std::string_view> element_text(std::string_view doc, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  const size_t at = doc.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + open.size();
  const size_t end = doc.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view text = doc.substr(from, end - from);
  if (text.find('<') != std::string_view::npos) return std::nullopt;
  return text;
}

// XML character data with its five entities and character references
// decoded; anything else after an ampersand stays as it is.
std::string xml_text(std::string_view t) {
  static constexpr std::pair<std::string_view, char> NAMED[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    const size_t semi = t[i] == '&' ? t.find(';', i) : std::string_view::npos;
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(t[i]);
      continue;
    }
    const std::string_view name = t.substr(i + 1, semi - i - 1);
    bool taken = false;
    for (const auto& [entity, c] : NAMED) {
      if (name == entity) {
        out.push_back(c);
        taken = true;
      }
    }
    if (!taken && name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      char32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int v = c >= '0' && c <= '9' ? c - '0' : -1;
        if (hex && v < 0 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (hex && v < 0 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        ok = ok && v >= 0 && cp <= 0x10FFFF;
        if (ok) cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      if (ok && cp > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
        utf8_append(out, cp);
        taken = true;
      }
    }
    if (!taken) {
      out.push_back('&');
      continue;
    }
    i = semi;
  }
  return out;
}

}  // namespace

ErrorDocument error_document(BytesView body) {
  std::string_view doc = body;
  const auto skip_blanks = [&doc] {
    while (!doc.empty() && (doc.front() == ' ' || doc.front() == '\t' || doc.front() == '\r' || doc.front() == '\n'))
      doc.remove_prefix(1);
  };
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
  skip_blanks();
  if (doc.substr(0, 5) == "<?xml") {
    const size_t end = doc.find("?>");
    if (end == std::string_view::npos) return {};
    doc.remove_prefix(end + 2);
    skip_blanks();
  }
  // The root is <Error>, as S3 and the stores that speak it write it.
  if (doc.substr(0, 6) != "<Error" || doc.size() < 7 || (doc[6] != '>' && doc[6] != ' ')) return {};
  const size_t root_end = doc.find("</Error>");
  if (root_end != std::string_view::npos) doc = doc.substr(0, root_end);
  const auto code = element_text(doc, "Code");
  if (!code) return {};
  ErrorDocument out;
  out.code = xml_text(*code);
  // A code is a name (AccessDenied, NoSuchKey): anything else is not one.
  const bool name = !out.code.empty() && out.code.size() <= 64 &&
                    std::all_of(out.code.begin(), out.code.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
                    });
  if (!name) return {};
  if (const auto message = element_text(doc, "Message")) out.message = xml_text(*message);
  return out;
}

std::string shown_server_words(std::string_view text) {
  // Room for any message a store writes, not for a page of them.
  constexpr size_t MESSAGE_CAP = 300;
  std::string out = escape_controls(collapse_space_utf8(utf8_sanitize(text)));
  if (out.size() <= MESSAGE_CAP) return out;
  size_t cut = MESSAGE_CAP;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "...";
}

std::string url_origin(const std::string& url) {
  CURLU* u = curl().url();
  if (!u) return "";
  std::string out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = lower(scheme) + "://" + lower(host) + ":" + port;
  curl().free(scheme);
  curl().free(host);
  curl().free(port);
  curl().url_cleanup(u);
  return out;
}

std::string url_scheme(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos || p == 0) return "";
  for (size_t i = 0; i < p; ++i) {
    char c = url[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return "";
  }
  return lower(url.substr(0, p));
}

std::string redact_url(std::string_view url) {
  std::string_view u = url;
  auto cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  auto sch = u.find("://");
  if (sch == std::string_view::npos) return std::string(u);
  size_t auth_start = sch + 3;
  size_t auth_end = u.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = u.size();
  std::string_view authority = u.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  std::string out(u.substr(0, auth_start));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  out += u.substr(auth_end);
  return out;
}

std::string url_path(std::string_view url) {
  std::string_view u = url;
  auto cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  auto sch = u.find("://");
  if (sch == std::string_view::npos) return std::string(u);
  auto slash = u.find('/', sch + 3);
  if (slash == std::string_view::npos) return "/";
  return std::string(u.substr(slash));
}

void check_http_url(const std::string& url) {
  std::string scheme = url_scheme(url);
  if (scheme.empty()) throw ValueError("unknown url type: " + py_repr_str(redact_url(url)));
  if (scheme != "http" && scheme != "https") throw UnknownURLType(redact_url(url) + " is not an http(s) URL");
  if (url_host_empty(url)) throw RequestRefused(redact_url(url) + " is no URL the client can read (" + unreadable_url(url) + ")");
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

namespace {
struct BodySink {
  Bytes* body;
  std::optional<uint64_t> cap;
  const HeaderSink* hs;
  const HttpOptions* opts;
  bool truncated = false;
  Bytes error_body;  // of a reply with an error status, read for what it says
};

size_t body_cb(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<BodySink*>(user);
  size_t len = size * n;
  if (words_status(*s->hs)) {
    const size_t room = ERROR_BODY_CAP - s->error_body.size();
    s->error_body.append(data, std::min(len, room));
    // A refusal read far enough stops the transfer: the status is the
    // answer. A redirect is read to its end, as before: curl names where
    // it leads only once its transfer is done.
    if (error_status(*s->hs) && (len >= room || error_body_overdue(*s->hs, *s->opts))) return 0;
    return len;
  }
  if (s->cap) {
    uint64_t room = *s->cap > s->body->size() ? *s->cap - s->body->size() : 0;
    if (len > room) {
      s->body->append(data, static_cast<size_t>(room));
      s->truncated = true;
      return 0;  // stop the transfer: the caller asked for no more
    }
  }
  s->body->append(data, len);
  return len;
}

// Performs a set-up request, its body collected into `resp.body` up to `cap`
// bytes. A reply with an error status raises, with what its body says; a
// transport failure raises (an error status first, when one came); any
// other status is left to the caller. Returns whether the body was cut at
// the cap.
bool perform_into(Easy& e, const HeaderSink& hs, HttpResponse& resp, std::optional<uint64_t> cap,
                  const HttpOptions& opts, const Secrets& secrets, const std::string& asked) {
  BodySink bs{&resp.body, cap, &hs, &opts, false, Bytes()};
  curl().easy_setopt(e.h, CURLOPT_WRITEFUNCTION, body_cb);
  curl().easy_setopt(e.h, CURLOPT_WRITEDATA, &bs);
  CURLcode rc = curl().easy_perform(e.h);
  // Headers past what the client holds are the fault, whatever the status.
  if (rc != CURLE_OK) check_header_fault(rc, e);
  if (error_status(hs)) throw_status(hs, bs.error_body, secrets, asked, e.url);
  if (words_status(hs)) {
    // A redirect whose transfer failed is the answer as it came; else it
    // is the caller's to follow, or to refuse with what its body said.
    if (rc != CURLE_OK) throw_status(hs, bs.error_body, secrets, asked, e.url);
    resp.body = std::move(bs.error_body);
    return false;
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && bs.truncated)) {
    if (hs.status >= 300) check_status(hs, asked, e.url);
    throw_transport(rc, e);
  }
  return bs.truncated;
}

// Moves the status line and headers of a checked reply into `resp`.
void take_status(HeaderSink& hs, HttpResponse& resp) {
  resp.status = hs.status;
  resp.reason = hs.reason.empty() ? default_reason(hs.status) : hs.reason;
  resp.headers = std::move(hs.headers);
}
}  // namespace

HttpResponse http_get(const std::string& url, const HttpHeaders& headers,
                      std::optional<uint64_t> max_body, const HttpOptions& opts,
                      const HttpHeaders& hop_headers) {
  global_init();
  Redirects hops(url, headers, hop_headers, opts);
  while (true) {
    Easy e;
    HeaderSink hs;
    setup(e, hops.url(), hops.headers(), opts, &hs);
    HttpResponse resp;
    const bool truncated = perform_into(e, hs, resp, max_body, opts, Secrets({url, hops.url()}, headers), url);
    if (hops.follow(e, hs)) continue;
    if (words_status(hs)) throw_status(hs, resp.body, Secrets({url, hops.url()}, headers), url, hops.url());
    check_status(hs, url, hops.url());
    check_single_headers(hs.headers, hops.url());
    take_status(hs, resp);
    resp.truncated = truncated;
    return resp;
  }
}

struct HttpStream::Impl {
  Easy easy;
  CURLM* multi = curl().multi_init();
  HeaderSink hs;
  Bytes buf;
  size_t head = 0;  // consumed prefix of buf
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  static constexpr size_t kHighWater = 4 << 20;

  ~Impl() {
    curl().multi_remove_handle(multi, easy.h);
    curl().multi_cleanup(multi);
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->buf.size() - self->head >= kHighWater) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buf.append(data, size * n);
    return size * n;
  }

  // Runs the transfer until `want` unread bytes are buffered, the headers are
  // in (want == 0), the transfer ends, or, for the body of an error reply,
  // its time is up.
  void pump(size_t want, const HttpOptions* error_body = nullptr) {
    while (!finished) {
      if (want == 0 ? hs.done : buf.size() - head >= want) return;
      if (error_body && error_body_overdue(hs, *error_body)) return;
      if (paused) {
        paused = false;
        curl().easy_pause(easy.h, CURLPAUSE_CONT);
      }
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) throw URLError(curl().multi_strerror(mc));
      int left = 0;
      while (CURLMsg* m = curl().multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (!finished && running) {
        if (paused) return;  // buffer full; the reader drains it first
        curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
      } else if (!running) {
        finished = true;
      }
    }
  }

  void check_result() {
    if (finished && result != CURLE_OK) throw_transport(result, easy);
  }
};

HttpStream::HttpStream(const std::string& url, const HttpHeaders& headers, const HttpOptions& opts,
                       const HttpHeaders& hop_headers) {
  global_init();
  Redirects hops(url, headers, hop_headers, opts);
  while (true) {
    impl_ = std::make_unique<Impl>();
    if (!impl_->multi) throw URLError("cannot start an HTTP transfer");
    setup(impl_->easy, hops.url(), hops.headers(), opts, &impl_->hs);
    curl().easy_setopt(impl_->easy.h, CURLOPT_WRITEFUNCTION, &Impl::write_cb);
    curl().easy_setopt(impl_->easy.h, CURLOPT_WRITEDATA, impl_.get());
    curl().multi_add_handle(impl_->multi, impl_->easy.h);
    impl_->pump(0);
    if (!impl_->hs.done) impl_->check_result();  // failed before any reply
    // Headers past what the client holds, found once they ended.
    if (impl_->finished && impl_->result != CURLE_OK) check_header_fault(impl_->result, impl_->easy);
    if (opts.follow_redirects && impl_->hs.status >= 300 && impl_->hs.status < 400) {
      // curl names where a redirect leads only once its transfer is done:
      // its body is read to the end, as the whole-body road reads it, and
      // kept no further than a refusal's.
      while (!impl_->finished) {
        impl_->pump(impl_->buf.size() - impl_->head + (64 << 10));
        if (impl_->buf.size() > ERROR_BODY_CAP) impl_->buf.resize(ERROR_BODY_CAP);
      }
    }
    if (hops.follow(impl_->easy, impl_->hs)) continue;
    if (words_status(impl_->hs)) {
      // Read for what it says; a transfer that fails meanwhile has said
      // what it could, and the status is the answer.
      try {
        impl_->pump(ERROR_BODY_CAP, &opts);
      } catch (const URLError&) {
      }
      throw_status(impl_->hs, impl_->buf, Secrets({url, hops.url()}, headers), url, hops.url());
    }
    check_status(impl_->hs, url, hops.url());
    check_single_headers(impl_->hs.headers, hops.url());
    return;
  }
}

HttpStream::~HttpStream() = default;

long HttpStream::status() const { return impl_->hs.status; }

const std::string& HttpStream::reason() const {
  if (impl_->hs.reason.empty()) impl_->hs.reason = default_reason(impl_->hs.status);
  return impl_->hs.reason;
}

const HttpHeaders& HttpStream::headers() const { return impl_->hs.headers; }

std::optional<std::string> HttpStream::header(std::string_view name) const {
  return find_header(impl_->hs.headers, name);
}

std::optional<uint64_t> HttpStream::content_length() const {
  auto v = header("content-length");
  if (!v || v->empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

Bytes HttpStream::read(size_t n) {
  Impl& s = *impl_;
  s.pump(n);
  s.check_result();  // a cut connection or a short body is an error, not EOF
  size_t avail = s.buf.size() - s.head;
  size_t take = std::min(avail, n);
  Bytes out = s.buf.substr(s.head, take);
  s.head += take;
  if (s.head > (1 << 20) && s.head * 2 > s.buf.size()) {
    s.buf.erase(0, s.head);
    s.head = 0;
  }
  return out;
}

HttpResponse http_post(const std::string& url, BytesView body, const std::string& content_type,
                       uint64_t max_body, long total_timeout_s, const HttpOptions& opts) {
  global_init();
  Easy e;
  HeaderSink hs;
  setup(e, url, {{"Content-Type", content_type}}, opts, &hs);
  curl().easy_setopt(e.h, CURLOPT_POST, 1L);
  curl().easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
  curl().easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl().easy_setopt(e.h, CURLOPT_TIMEOUT, total_timeout_s);
  e.total_timeout_s = total_timeout_s;
  HttpResponse resp;
  const bool truncated = perform_into(e, hs, resp, max_body, opts, Secrets({url}, {}), url);
  if (words_status(hs)) throw_status(hs, resp.body, Secrets({url}, {}), url, url);
  check_status(hs, url, url);
  check_single_headers(hs.headers, url);
  if (truncated)
    throw URLError("reply from " + redact_url(url) + " is longer than " + std::to_string(max_body) + " bytes",
                   URLError::Reached::answered);
  take_status(hs, resp);
  return resp;
}

namespace {

struct UploadSource {
  const HttpRequest* req;
  uint64_t sent = 0;
  int read_errno = 0;
  bool short_file = false;
};

size_t upload_cb(char* data, size_t size, size_t n, void* user) {
  auto* src = static_cast<UploadSource*>(user);
  const HttpRequest& r = *src->req;
  const uint64_t total = r.body_fd >= 0 ? r.body_length : r.body.size();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, total - src->sent));
  if (want == 0) return 0;
  if (r.body_fd < 0) {
    std::memcpy(data, r.body.data() + src->sent, want);
    src->sent += want;
    return want;
  }
  ssize_t got;
  do {
    got = ::pread(r.body_fd, data, want, static_cast<off_t>(r.body_offset + src->sent));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // A file that shrank (or failed) after its length was taken: the
    // request cannot carry what it announced.
    if (got < 0) src->read_errno = errno;
    src->short_file = got == 0;
    return CURL_READFUNC_ABORT;
  }
  src->sent += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

struct ReplySink {
  const HeaderSink* hs;
  HttpResponse* resp;
  int fd;
  uint64_t cap;
  bool over_cap = false;
  int write_errno = 0;
};

size_t reply_cb(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<ReplySink*>(user);
  const size_t len = size * n;
  if (s->fd >= 0 && s->hs->status >= 200 && s->hs->status < 300) {
    size_t done = 0;
    while (done < len) {
      const ssize_t w = ::write(s->fd, data + done, len - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        s->write_errno = w < 0 ? errno : EIO;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    return len;
  }
  if (s->resp->body.size() + len > s->cap) {
    s->over_cap = true;
    return 0;
  }
  s->resp->body.append(data, len);
  return len;
}

}  // namespace

HttpResponse http_exchange(const HttpRequest& request) {
  global_init();
  Easy e;
  HeaderSink hs;
  HttpOptions opts = request.opts;
  opts.follow_redirects = false;
  setup(e, request.url, request.headers, opts, &hs);
  curl().easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The path goes out byte for byte: a protocol client signs and addresses
  // the exact path, and a key like "x/../data.csv" names an object, not a
  // directory walk that would land on another one.
  curl().easy_setopt(e.h, CURLOPT_PATH_AS_IS, 1L);

  UploadSource src{&request};
  const bool has_body = request.body_fd >= 0 || !request.body.empty();
  if (request.method == "HEAD") {
    curl().easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else if (has_body || request.method == "PUT" || request.method == "POST") {
    const uint64_t length = request.body_fd >= 0 ? request.body_length : request.body.size();
    curl().easy_setopt(e.h, CURLOPT_UPLOAD, 1L);
    curl().easy_setopt(e.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    curl().easy_setopt(e.h, CURLOPT_READFUNCTION, upload_cb);
    curl().easy_setopt(e.h, CURLOPT_READDATA, &src);
  }
  if (request.method != "GET" && request.method != "HEAD" && request.method != "PUT")
    curl().easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  HttpResponse resp;
  ReplySink sink{&hs, &resp, request.reply_fd, request.max_reply};
  curl().easy_setopt(e.h, CURLOPT_WRITEFUNCTION, reply_cb);
  curl().easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl().easy_perform(e.h);
  if (src.read_errno)
    throw OSError(src.read_errno, "[Errno " + std::to_string(src.read_errno) + "] " + std::strerror(src.read_errno) +
                  " (reading the request body)", true);
  if (src.short_file) throw URLError("request body file is shorter than its announced length");
  if (sink.write_errno)
    throw OSError(sink.write_errno, "[Errno " + std::to_string(sink.write_errno) + "] " +
                  std::strerror(sink.write_errno) + " (writing the reply body)", true);
  if (sink.over_cap)
    throw URLError("reply from " + redact_url(request.url) + " is longer than " +
                       std::to_string(request.max_reply) + " bytes",
                   URLError::Reached::answered);
  if (rc != CURLE_OK) throw_transport(rc, e);
  check_single_headers(hs.headers, request.url);
  take_status(hs, resp);
  return resp;
}

long http_speed_limit_setting() {
  return static_cast<long>(count_setting("QV5_HTTP_SPEED_LIMIT", "bytes a second", 1024, 1, INT32_MAX));
}

long http_speed_time_setting() {
  return static_cast<long>(seconds_setting("QV5_HTTP_SPEED_TIME").value_or(std::chrono::seconds(60)).count());
}

namespace {
const SettingCheck kSpeedChecked([] {
  http_speed_limit_setting();
  http_speed_time_setting();
});
}  // namespace

StopTransfersWhen::StopTransfersWhen(std::function<bool()> stop) : outer_(std::move(stop_transfers)) {
  stop_transfers = std::move(stop);
}

StopTransfersWhen::~StopTransfersWhen() { stop_transfers = std::move(outer_); }

namespace {

// "206 Partial Content" for a sentence.
std::string status_words(long status, const std::string& reason) {
  const std::string words = reason.empty() ? default_reason(status) : reason;
  return std::to_string(status) + (words.empty() ? "" : " " + shown_server_words(words));
}

// A content coding other than none or identity, as the answer named it.
std::optional<std::string> coding_of(const HttpHeaders& headers) {
  const std::optional<std::string> coding = find_header(headers, "content-encoding");
  if (!coding) return std::nullopt;
  const std::string value = lower(trim(*coding));
  if (value.empty() || value == "identity") return std::nullopt;
  return shown_server_words(*coding);
}

// "bytes S-E/T" or "bytes S-E/*": S, E and T (nullopt for "*").
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = trim(v);
  if (v.size() < 6 || lower(v.substr(0, 6)) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  v = trim(v);
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = digits_value(trim(v.substr(0, dash)));
  const auto last = digits_value(trim(v.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  const std::string_view total = trim(v.substr(slash + 1));
  if (total != "*") {
    r.total = digits_value(total);
    if (!r.total || r.last >= *r.total) return std::nullopt;
  }
  return r;
}

// A 200 is the whole resource, and a Content-Range it carries must say so:
// "bytes 0-(N-1)/N", N the length of the body where that is known. The
// range as the server sent it when it names less (or no range at all), else
// nullopt: a 200 that calls itself a part is one, whatever its status says.
std::optional<std::string> part_under_200(const HttpHeaders& headers, std::optional<uint64_t> length) {
  const std::optional<std::string> said = find_header(headers, "content-range");
  if (!said) return std::nullopt;
  const std::optional<ContentRange> cr = parse_content_range(*said);
  if (cr && cr->first == 0 && cr->total && cr->last + 1 == *cr->total && (!length || *length == *cr->total))
    return std::nullopt;
  return shown_server_words(*said);
}

std::string range_text(uint64_t first, uint64_t last) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

void check_whole_answer(long status, const std::string& reason, const HttpHeaders& headers, const std::string& url,
                        ContentCoding coding) {
  const std::string server = "the server at " + redact_url(url);
  if (status != 200) {
    std::string said = server + " answered " + status_words(status, reason);
    if (const auto range = find_header(headers, "content-range"))
      said += " (Content-Range: " + shown_server_words(*range) + ")";
    said += status == 204   ? ": it sent nothing, where the whole resource was asked for"
            : status == 206 ? ", a part, where the whole resource was asked for"
                            : ", not the resource that was asked for";
    throw ServerFault(ServerFault::Fault::answer, said);
  }
  const std::optional<std::string> length = find_header(headers, "content-length");
  if (const auto part = part_under_200(headers, length ? digits_value(trim(*length)) : std::nullopt))
    throw ServerFault(ServerFault::Fault::answer, server + " answered " + status_words(status, reason) +
                                                      " (Content-Range: " + *part +
                                                      "), a part, where the whole resource was asked for");
  if (coding == ContentCoding::refused) {
    if (const auto c = coding_of(headers))
      throw ServerFault(ServerFault::Fault::answer, server + " sent the body encoded (Content-Encoding: " + *c +
                                                        "), where only identity was accepted");
  }
}

RangedObject::RangedObject(std::string url, HttpHeaders headers, HttpOptions options)
    : url_(std::move(url)), options_(std::move(options)) {
  for (auto& kv : headers)
    if (lower(kv.first) != "range") headers_.push_back(std::move(kv));
}

void RangedObject::fault(const std::string& what) const {
  throw ServerFault(ServerFault::Fault::answer, "the server at " + redact_url(url_) + " " + what);
}

void RangedObject::changed(const std::string& what) const {
  throw ServerFault(ServerFault::Fault::changed, "the object at " + redact_url(url_) +
                                                     " changed while it was read (" + what +
                                                     "); nothing was taken from the new version: ask again");
}

Bytes RangedObject::read(uint64_t start, uint64_t length) {
  if (length == 0) return Bytes();
  if (start > UINT64_MAX - (length - 1)) throw ValueError("byte range out of range");
  // The range and the pin go wherever a redirect leads: they are about the
  // object, and carry no secret.
  HttpHeaders hop{{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1)}};
  if (pinned_) {
    if (!etag_.empty() && etag_.rfind("W/", 0) != 0)
      hop.emplace_back("If-Match", etag_);
    else if (!last_modified_.empty())
      hop.emplace_back("If-Unmodified-Since", last_modified_);
  }
  HttpResponse r;
  try {
    r = http_get(url_, headers_, length, options_, hop);
  } catch (const HTTPError& e) {
    if (e.code() == 412 && hop.size() > 1)
      changed("the server refused " + hop.back().first + ": " + shown_server_words(hop.back().second));
    throw;
  }
  check(r, start, length);
  return std::move(r.body);
}

void RangedObject::pin(const HttpResponse& r) {
  const std::string etag = r.header("etag").value_or("");
  const std::string modified = r.header("last-modified").value_or("");
  if (!pinned_) {
    pinned_ = true;
    etag_ = etag;
    last_modified_ = modified;
    return;
  }
  if (!etag_.empty() && !etag.empty() && etag != etag_)
    changed("its ETag was " + shown_server_words(etag_) + ", then " + shown_server_words(etag));
  if (!last_modified_.empty() && !modified.empty() && modified != last_modified_)
    changed("its Last-Modified was " + shown_server_words(last_modified_) + ", then " + shown_server_words(modified));
}

void RangedObject::check(const HttpResponse& r, uint64_t start, uint64_t length) {
  const uint64_t end = start + length - 1;
  const std::string asked = range_text(start, end);
  if (r.status != 200 && r.status != 206)
    fault("answered " + status_words(r.status, r.reason) + " to a request for " + asked);
  if (const auto c = coding_of(r.headers))
    fault("sent " + asked + " encoded (Content-Encoding: " + *c + "), where the stored bytes were asked for");
  pin(r);
  std::optional<uint64_t> total;
  // The bytes the range holds of an object whose length an earlier answer
  // named: what an answer that names no length of its own must bring.
  const bool sized = size_.has_value();
  const uint64_t held = sized && start < *size_ ? std::min(length, *size_ - start) : 0;
  if (r.status == 200) {
    // The whole object, which a range from 0 that reaches its end may take
    // (its length is not reported: no Content-Range named it); anything
    // else is another object's worth of bytes where a range was asked for.
    if (start != 0 || r.truncated)
      fault("ignored the Range header (it answered 200 with the whole object to a request for " + asked + ")");
    if (const auto part = part_under_200(r.headers, r.body.size()))
      fault("answered " + status_words(r.status, r.reason) + " with Content-Range: " + *part + " (" +
            grouped(r.body.size()) + " bytes) to a request for " + asked + ": a part, taken for the whole object");
    if (sized && r.body.size() != *size_)
      changed("its length was " + grouped(*size_) + " bytes, then " + grouped(r.body.size()));
    // The whole object came, so its length is known.
    total = r.body.size();
    ++whole_answers_;
  } else {
    const std::string type = lower(r.header("content-type").value_or(""));
    if (type.rfind("multipart/byteranges", 0) == 0) fault("answered several ranges to a request for " + asked);
    const std::optional<std::string> said = r.header("content-range");
    const std::string of_object = sized ? " of the " + grouped(*size_) + "-byte object" : "";
    if (!said) {
      // Nothing to hold the bytes to but their count: a server that names no
      // range is taken at its length, as before, which must be the range's
      // once the object's length is known.
      if (r.truncated) fault("answered more than " + asked + " without saying which bytes");
      if (sized && r.body.size() != held)
        fault("answered " + grouped(r.body.size()) + " bytes, naming no range, to a request for " + asked +
              of_object);
      // Fewer bytes than asked (its Content-Length, which the transfer held
      // it to) end the object, as a short range does.
      if (r.body.size() < length) total = start + r.body.size();
    } else {
      const std::optional<ContentRange> cr = parse_content_range(*said);
      if (!cr) fault("answered " + asked + " with a Content-Range that names no range: " + shown_server_words(*said));
      const bool whole = cr->total && cr->last + 1 == *cr->total;
      // A range short of the one asked ends the object: where the answer
      // names no total, the length an earlier answer named says where.
      if (cr->first != start || cr->last > end || (cr->last < end && cr->total && !whole) || r.truncated ||
          cr->last - cr->first + 1 != r.body.size() || (!cr->total && sized && r.body.size() != held))
        fault("answered " + shown_server_words(*said) + " (" + grouped(r.body.size()) + " bytes) to a request for " +
              asked + (cr->total ? "" : of_object));
      total = cr->total;
      // A range that stops short of the one asked, naming no total, ends
      // where the object ends (an earlier length would have refused it
      // above): its last byte tells the length.
      if (!total && cr->last < end) total = cr->last + 1;
    }
  }
  if (total) {
    if (size_ && *size_ != *total)
      changed("its length was " + grouped(*size_) + " bytes, then " + grouped(*total));
    size_ = total;
  }
}

}  // namespace qv5
