// Every HTTP reader against a server that answers otherwise than asked: the
// range reader's program on both queryable kinds, the desktop's remote
// query, `qv5 fetch` and the bucket agent's download (the S3 client). One
// table holds what each reader must make of each fault: never a quiet
// answer from the wrong bytes, always a sentence that names the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/program.hpp"
#include "engine/qv5.hpp"
#include "services/s3_common/s3_client.hpp"
#include "tests/apps/desktop/desktop_client.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/loopback_client.hpp"

namespace qv5 {
namespace {

using qv5::testing::HttpReply;
using qv5::testing::HttpRequest;
using qv5::testing::HttpServer;

// The bytes of one object in two versions of the same length: what a store
// holds before and after it is replaced between two reads.
struct Versions {
  Bytes first, second;
};

uint64_t next_random(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// id, qty and an 8-letter tag: rows that do not compress to nothing, so
// that the container is larger than a reader's first fetch and a query
// reads blocks beyond it. `shift` changes every qty.
std::string table(int rows, int shift) {
  std::string csv = "id,qty,tag\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < rows; ++i) {
    std::string tag;
    for (int k = 0; k < 8; ++k) tag += static_cast<char>('A' + next_random(x) % 26);
    csv += std::to_string(i) + "," + std::to_string((next_random(x) + shift) % 10) + "," + tag + "\n";
  }
  return csv;
}

std::string records(int rows, int shift) {
  std::string nd;
  uint64_t x = 2463534242ull;
  for (int i = 0; i < rows; ++i) {
    std::string tag;
    for (int k = 0; k < 8; ++k) tag += static_cast<char>('a' + next_random(x) % 26);
    nd += "{\"id\": " + std::to_string(i) + ", \"qty\": " + std::to_string((next_random(x) + shift) % 10) +
          ", \"tag\": \"" + tag + "\"}\n";
  }
  return nd;
}

Versions containers(const test::TempDir& dir, const std::string& codec, const std::string& name,
                    std::string (*make)(int, int)) {
  Versions v;
  for (int shift : {0, 1}) {
    const std::string src = dir.write(name + ".src", make(20000, shift));
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    o.row_group = 2000;
    const std::string out = dir.path(name + std::to_string(shift));
    compress(codec, src, out, o);
    (shift == 0 ? v.first : v.second) = read_file(out);
  }
  // The same length as the first: only what the server says of the object
  // (its ETag, its Last-Modified) can tell the two apart.
  v.second.resize(v.first.size(), '\0');
  return v;
}

enum class Fault {
  none,
  swap_new_etag,       // replaced after the first GET, with a new ETag and Last-Modified
  swap_new_date,       // the same from a server that names no ETag and ignores conditions
  shifted_range,       // a later range answered with the bytes after it, said so in Content-Range
  short_no_total,      // a later range answered with half its bytes, the object's length not named
  partial_plain_get,   // 206 and half the object to a GET without Range
  part_as_200,         // 200 and the part asked for (half the object without Range), named in Content-Range
  no_content,          // 204 to every GET
  gzip,                // Content-Encoding: gzip that nobody asked for
  trickle,             // 2 bytes a second
  range_ignored,       // 200 and the whole object to every GET
  cut_short,           // Content-Length of the whole answer, half of it sent, then closed
  two_content_ranges,  // every answer with a second Content-Range that names another part or length
  two_etags,           // every answer with a second ETag
  long_header,         // every answer with a 1 MB header line
  many_headers,        // every answer with 40,000 short header lines
  long_header_moved,   // every answer a redirect to where it was asked, with a 1 MB header line
  refused_404,         // every answer 404 Not Found with a body that is no error document
  refused_410,         // every answer 410 Gone
  refused_403,         // every answer 403 Forbidden with S3's AccessDenied document
  refused_500,         // every answer 500 Internal Server Error
  moved_to_404,        // every answer a redirect to a path the server has nothing at
  moved_to_spaced,     // every answer a redirect to "http://a b/x.qv5", no URL at all
  moved_to_no_host,    // every answer a redirect to "http:///x.qv5", which names no host
};

const char* name_of(Fault f) {
  switch (f) {
    case Fault::none: return "none";
    case Fault::swap_new_etag: return "swap_new_etag";
    case Fault::swap_new_date: return "swap_new_date";
    case Fault::shifted_range: return "shifted_range";
    case Fault::short_no_total: return "short_no_total";
    case Fault::partial_plain_get: return "partial_plain_get";
    case Fault::part_as_200: return "part_as_200";
    case Fault::no_content: return "no_content";
    case Fault::gzip: return "gzip";
    case Fault::trickle: return "trickle";
    case Fault::range_ignored: return "range_ignored";
    case Fault::cut_short: return "cut_short";
    case Fault::two_content_ranges: return "two_content_ranges";
    case Fault::two_etags: return "two_etags";
    case Fault::long_header: return "long_header";
    case Fault::many_headers: return "many_headers";
    case Fault::long_header_moved: return "long_header_moved";
    case Fault::refused_404: return "refused_404";
    case Fault::refused_410: return "refused_410";
    case Fault::refused_403: return "refused_403";
    case Fault::refused_500: return "refused_500";
    case Fault::moved_to_404: return "moved_to_404";
    case Fault::moved_to_spaced: return "moved_to_spaced";
    case Fault::moved_to_no_host: return "moved_to_no_host";
  }
  return "?";
}

// Serves the objects of the table with the fault of the moment.
class FaultyStore {
 public:
  FaultyStore() : server_([this](const HttpRequest& r) { return reply(r); }) {}

  void hold(const std::string& path, Versions v) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_.emplace_back(path, std::move(v));
  }
  void set(Fault f) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = f;
    gets_ = 0;
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<HttpRequest> seen() const { return server_.seen(); }

 private:
  HttpReply reply(const HttpRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    const Versions* object = nullptr;
    for (const auto& [path, v] : objects_)
      if (req.target == path) object = &v;
    if (!object) return {404, "Not Found", {}, ""};
    if (fault_ == Fault::long_header_moved)
      return {302, "Found", {{"Location", req.target}, {"X-Padding", std::string(size_t(1) << 20, 'p')}}, ""};
    switch (fault_) {
      case Fault::refused_404: return {404, "Not Found", {}, "no such object"};
      case Fault::refused_410: return {410, "Gone", {}, ""};
      case Fault::refused_403:
        return {403, "Forbidden", {{"Content-Type", "application/xml"}},
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>Access "
                "Denied</Message></Error>"};
      case Fault::refused_500: return {500, "Internal Server Error", {}, "oops"};
      case Fault::moved_to_404: return {302, "Found", {{"Location", req.target + ".moved"}}, ""};
      case Fault::moved_to_spaced: return {302, "Found", {{"Location", "http://a b/x.qv5"}}, ""};
      case Fault::moved_to_no_host: return {302, "Found", {{"Location", "http:///x.qv5"}}, ""};
      default: break;
    }
    const bool later = gets_++ > 0;
    const bool swapped = later && (fault_ == Fault::swap_new_etag || fault_ == Fault::swap_new_date);
    const Bytes& data = swapped ? object->second : object->first;
    // Each version's ETag and Last-Modified, and If-Match honoured as a
    // store honours it; one server names no ETag and ignores conditions.
    std::vector<std::pair<std::string, std::string>> tags;
    if (fault_ != Fault::swap_new_date) {
      const std::string etag = swapped ? "\"v2\"" : "\"v1\"";
      if (const auto want = req.header("if-match"); want && *want != etag) return {412, "Precondition Failed", {}, ""};
      tags.push_back({"ETag", etag});
    }
    tags.push_back({"Last-Modified", swapped ? "Tue, 02 Jan 2024 10:00:00 GMT" : "Mon, 01 Jan 2024 10:00:00 GMT"});

    const std::optional<std::string> range = req.header("range");
    unsigned long long a = 0, b = 0;
    const bool ranged = range && std::sscanf(range->c_str(), "bytes=%llu-%llu", &a, &b) == 2;
    HttpReply r;
    switch (fault_) {
      case Fault::no_content:
        return {204, "No Content", {}, ""};
      case Fault::range_ignored:
        r.body = data;
        return r;
      case Fault::partial_plain_get:
        if (!ranged) {
          const size_t half = data.size() / 2;
          return {206, "Partial Content",
                  {{"Content-Range", "bytes 0-" + std::to_string(half - 1) + "/" + std::to_string(data.size())}},
                  data.substr(0, half)};
        }
        break;
      case Fault::part_as_200: {
        const size_t first = ranged ? std::min<size_t>(a, data.size() - 1) : 0;
        const size_t last = ranged ? std::min<size_t>(b, data.size() - 1) : data.size() / 2 - 1;
        r.body = data.substr(first, last - first + 1);
        r.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                           std::to_string(data.size())}};
        r.headers.insert(r.headers.end(), tags.begin(), tags.end());
        return r;
      }
      case Fault::shifted_range:
        if (ranged && a > 0) {
          const unsigned long long n = b - a + 1;
          a += n;
          b += n;
        }
        break;
      default:
        break;
    }
    if (ranged) {
      const bool short_part = fault_ == Fault::short_no_total && a > 0;
      if (short_part) b = a + (b - a) / 2;
      HttpRequest moved = req;
      moved.headers["range"] = "bytes=" + std::to_string(a) + "-" + std::to_string(b);
      r = qv5::testing::serve_bytes(moved, data, short_part ? qv5::testing::RangeMode::kNoTotal
                                                            : qv5::testing::RangeMode::kHonour);
    } else {
      r.body = data;
    }
    r.headers.insert(r.headers.end(), tags.begin(), tags.end());
    if (fault_ == Fault::gzip) r.headers.push_back({"Content-Encoding", "gzip"});
    if (fault_ == Fault::trickle) r.body_rate = 2;
    if (fault_ == Fault::two_content_ranges) {
      // The first as a range server gives it (the whole for a plain GET),
      // the second naming half of the object.
      if (!ranged)
        r.headers.push_back({"Content-Range", "bytes 0-" + std::to_string(data.size() - 1) + "/" +
                                                  std::to_string(data.size())});
      r.headers.push_back({"Content-Range", "bytes 0-" + std::to_string(data.size() / 2 - 1) + "/" +
                                                std::to_string(data.size())});
    }
    if (fault_ == Fault::two_etags) r.headers.push_back({"ETag", "\"v2\""});
    if (fault_ == Fault::long_header) r.headers.push_back({"X-Padding", std::string(size_t(1) << 20, 'p')});
    if (fault_ == Fault::many_headers)
      for (int i = 0; i < 40000; ++i) r.headers.push_back({"X-" + std::to_string(i), "v"});
    if (fault_ == Fault::cut_short && r.body.size() > 1) {
      r.short_by = r.body.size() - r.body.size() / 2;
      r.body.resize(r.body.size() / 2);
    }
    return r;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, Versions>> objects_;
  Fault fault_ = Fault::none;
  int gets_ = 0;
  HttpServer server_;
};

enum class Reader { remote_qcolumnar, remote_qjson, desktop, desktop_schema, fetch, tier_download };

const char* name_of(Reader r) {
  switch (r) {
    case Reader::remote_qcolumnar: return "qv5remote on qcolumnar";
    case Reader::remote_qjson: return "qv5remote on qjson";
    case Reader::desktop: return "the desktop's url";
    case Reader::desktop_schema: return "the desktop's schema of a url";
    case Reader::fetch: return "qv5 fetch";
    case Reader::tier_download: return "the bucket agent's download";
  }
  return "?";
}

// What a reader made of one fault: the exit status (the HTTP status for the
// desktop) and what it said.
struct Outcome {
  int status = -1;
  std::string said;
};

// Sets a setting for this process while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every reader waits 2 seconds, not a minute, below the least rate.
const char* const kDeadline = "QV5_HTTP_SPEED_TIME=2";

class HttpReaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    store_ = new FaultyStore;
    store_->hold("/c.qv5", containers(*dir_, "qcolumnar", "c", table));
    store_->hold("/j.qv5", containers(*dir_, "qjson", "j", records));
    const std::string csv = table(3000, 0);
    store_->hold("/t.csv", {csv, csv});
    store_->hold("/bkt/obj.csv", {csv, csv});
    desktop_ = new desktop_client::Desktop({}, {kDeadline});
  }
  static void TearDownTestSuite() {
    delete desktop_;
    delete store_;
    delete dir_;
  }

  // `at` in place of the reader's object, where given.
  Outcome run(Reader reader, const std::string& at = "") {
    const auto url_of = [&](const char* path) { return at.empty() ? store_->url(path) : at; };
    switch (reader) {
      case Reader::remote_qcolumnar:
      case Reader::remote_qjson: {
        const std::string url = url_of(reader == Reader::remote_qjson ? "/j.qv5" : "/c.qv5");
        const test::ProgramResult r = test::run_program(QV5_BIN_DIR "/qv5remote", {url}, dir_->dir(), {kDeadline});
        return {r.status, r.status == 0 ? r.out : r.err};
      }
      case Reader::desktop: {
        const desktop_client::Reply r =
            desktop_->post("/api/query", "{\"url\": \"" + url_of("/c.qv5") + "\", \"limit\": 1}");
        if (r.status != 200) return {r.status, r.error()};
        return {r.status, "matched " + r.json()["stats"]["matched"].dump()};
      }
      case Reader::desktop_schema: {
        const desktop_client::Reply r = desktop_->get("/api/schema?url=" + url_of("/c.qv5"));
        if (r.status != 200) return {r.status, r.error()};
        return {r.status, "rows " + r.json()["schema"]["rows"].dump()};
      }
      case Reader::fetch: {
        const test::ProgramResult r = test::run_program(
            QV5_BIN_DIR "/qv5", {"fetch", url_of("/t.csv"), "f.qv5", "columnar", "--preset", "1"}, dir_->dir(),
            {kDeadline});
        // A refused download leaves nothing behind.
        EXPECT_EQ(path_exists(dir_->path("f.qv5")), r.status == 0) << r.err;
        ::unlink(dir_->path("f.qv5").c_str());
        return {r.status, r.status == 0 ? r.out : r.err};
      }
      case Reader::tier_download: {
        const ScopedEnv deadline("QV5_HTTP_SPEED_TIME", "2");
        s3::ClientOptions o;
        o.endpoint = store_->url("");
        s3::S3Client client(o);
        try {
          client.get_to_file("bkt", "obj.csv", dir_->path("got"));
          const Bytes got = read_file(dir_->path("got"));
          ::unlink(dir_->path("got").c_str());
          // Taken as stored, byte for byte.
          return {0, got == table(3000, 0) ? "as stored" : "other bytes"};
        } catch (const std::exception& e) {
          ::unlink(dir_->path("got").c_str());
          return {error_status(e), error_sentence(e)};
        }
      }
    }
    return {};
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline FaultyStore* store_ = nullptr;
  static inline desktop_client::Desktop* desktop_ = nullptr;
};

TEST_F(HttpReaders, EachFaultIsTheServersAndSaidSo) {
  using F = Fault;
  using R = Reader;
  struct Case {
    Fault fault;
    Reader reader;
    int status;
    std::string said;  // a piece of what the reader says
  };
  // The server's own URL stands in every refusal (the object's for a swap),
  // checked below beside `said`.
  const std::string changed = "changed while it was read";
  const std::string slow = "sent less than 1,024 bytes a second for 2 seconds";
  const std::string cut = "closed the body short";
  const std::vector<Case> cases = {
      {F::none, R::remote_qcolumnar, 0, "... 20000 matched"},
      {F::none, R::remote_qjson, 0, "... 20000 matched"},
      {F::none, R::desktop, 200, "matched 20000"},
      {F::none, R::desktop_schema, 200, "rows 20000"},
      {F::none, R::fetch, 0, "[fetch] streaming"},
      {F::none, R::tier_download, 0, "as stored"},

      {F::swap_new_etag, R::remote_qcolumnar, 2, changed + " (the server refused If-Match: \"v1\")"},
      {F::swap_new_etag, R::remote_qjson, 2, changed + " (the server refused If-Match: \"v1\")"},
      {F::swap_new_etag, R::desktop, 502, changed},
      {F::swap_new_date, R::remote_qcolumnar, 2,
       changed + " (its Last-Modified was Mon, 01 Jan 2024 10:00:00 GMT, then Tue, 02 Jan 2024 10:00:00 GMT)"},
      {F::swap_new_date, R::remote_qjson, 2, changed},
      {F::swap_new_date, R::desktop, 502, changed},

      {F::shifted_range, R::remote_qcolumnar, 2, "to a request for bytes "},
      {F::shifted_range, R::remote_qjson, 2, "to a request for bytes "},
      {F::shifted_range, R::desktop, 502, "to a request for bytes "},

      // The first answer named the object's length: a later one that names
      // none cannot end the object sooner.
      {F::short_no_total, R::remote_qcolumnar, 2, "-byte object"},
      {F::short_no_total, R::remote_qjson, 2, "-byte object"},
      {F::short_no_total, R::desktop, 502, "-byte object"},

      // A GET without Range answered with a part: refused, and what came is named.
      {F::partial_plain_get, R::fetch, 2, "answered 206 Partial Content (Content-Range: bytes 0-"},
      {F::partial_plain_get, R::tier_download, 2, "answered 206 Partial Content (Content-Range: bytes 0-"},

      // A 200 that names a part in its Content-Range is that part, never
      // the whole resource.
      {F::part_as_200, R::remote_qcolumnar, 2, "200 OK with Content-Range: bytes "},
      {F::part_as_200, R::desktop, 502, "200 OK with Content-Range: bytes "},
      {F::part_as_200, R::fetch, 2, "answered 200 OK (Content-Range: bytes 0-"},
      {F::part_as_200, R::tier_download, 2, "answered 200 OK (Content-Range: bytes 0-"},

      {F::no_content, R::remote_qcolumnar, 2, "answered 204 No Content to a request for bytes 0-65535"},
      {F::no_content, R::remote_qjson, 2, "answered 204 No Content"},
      {F::no_content, R::desktop, 502, "answered 204 No Content"},
      {F::no_content, R::desktop_schema, 502, "answered 204 No Content"},
      {F::no_content, R::fetch, 2, "answered 204 No Content: it sent nothing"},
      {F::no_content, R::tier_download, 2, "answered 204 No Content: it sent nothing"},

      {F::gzip, R::remote_qcolumnar, 2, "encoded (Content-Encoding: gzip)"},
      {F::gzip, R::remote_qjson, 2, "encoded (Content-Encoding: gzip)"},
      {F::gzip, R::desktop, 502, "encoded (Content-Encoding: gzip)"},
      {F::gzip, R::desktop_schema, 502, "encoded (Content-Encoding: gzip)"},
      {F::gzip, R::fetch, 2, "sent the body encoded (Content-Encoding: gzip)"},
      // An object's Content-Encoding is metadata the store keeps: its bytes
      // are tiered as stored, never decoded.
      {F::gzip, R::tier_download, 0, "as stored"},

      {F::trickle, R::remote_qcolumnar, 2, slow},
      {F::trickle, R::remote_qjson, 2, slow},
      {F::trickle, R::desktop, 504, slow},
      {F::trickle, R::desktop_schema, 504, slow},
      {F::trickle, R::fetch, 2, slow},
      {F::trickle, R::tier_download, 2, slow},

      {F::range_ignored, R::remote_qcolumnar, 2, "ignored the Range header"},
      {F::range_ignored, R::remote_qjson, 2, "ignored the Range header"},
      {F::range_ignored, R::desktop, 502, "ignored the Range header"},
      {F::range_ignored, R::desktop_schema, 502, "ignored the Range header"},

      {F::cut_short, R::remote_qcolumnar, 2, cut},
      {F::cut_short, R::remote_qjson, 2, cut},
      {F::cut_short, R::desktop, 502, cut},
      {F::cut_short, R::desktop_schema, 502, cut},
      {F::cut_short, R::fetch, 2, cut},
      {F::cut_short, R::tier_download, 2, cut},

      // A header read by its one value, given twice: which one is meant is
      // not for a reader to pick.
      {F::two_content_ranges, R::remote_qcolumnar, 2, "sent Content-Range twice in one answer (bytes 0-"},
      {F::two_content_ranges, R::remote_qjson, 2, "sent Content-Range twice in one answer (bytes 0-"},
      {F::two_content_ranges, R::desktop, 502, "sent Content-Range twice in one answer (bytes 0-"},
      {F::two_content_ranges, R::desktop_schema, 502, "sent Content-Range twice in one answer (bytes 0-"},
      {F::two_content_ranges, R::fetch, 2, "sent Content-Range twice in one answer (bytes 0-"},
      {F::two_content_ranges, R::tier_download, 2, "sent Content-Range twice in one answer (bytes 0-"},
      {F::two_etags, R::remote_qcolumnar, 2, "sent ETag twice in one answer (\"v1\", then \"v2\")"},
      {F::two_etags, R::remote_qjson, 2, "sent ETag twice in one answer (\"v1\", then \"v2\")"},
      {F::two_etags, R::desktop, 502, "sent ETag twice in one answer"},
      {F::two_etags, R::desktop_schema, 502, "sent ETag twice in one answer"},
      {F::two_etags, R::fetch, 2, "sent ETag twice in one answer"},
      {F::two_etags, R::tier_download, 2, "sent ETag twice in one answer"},

      // A header line past what the client holds is the server's, never
      // this machine out of memory.
      {F::long_header, R::remote_qcolumnar, 2, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header, R::remote_qjson, 2, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header, R::desktop, 502, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header, R::desktop_schema, 502, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header, R::fetch, 2, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header, R::tier_download, 2, "sent a header line longer than 102,399 bytes (its line end counted)"},
      // So are headers past what it holds in all, and a redirect's header
      // line: the oversized header is the fault, whatever the status.
      {F::many_headers, R::remote_qcolumnar, 2, "sent more than 307,200 bytes of headers in one answer"},
      {F::many_headers, R::remote_qjson, 2, "sent more than 307,200 bytes of headers in one answer"},
      {F::many_headers, R::desktop, 502, "sent more than 307,200 bytes of headers in one answer"},
      {F::many_headers, R::desktop_schema, 502, "sent more than 307,200 bytes of headers in one answer"},
      {F::many_headers, R::fetch, 2, "sent more than 307,200 bytes of headers in one answer"},
      {F::many_headers, R::tier_download, 2, "sent more than 307,200 bytes of headers in one answer"},
      {F::long_header_moved, R::remote_qcolumnar, 2, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header_moved, R::remote_qjson, 2, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header_moved, R::desktop, 502, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header_moved, R::desktop_schema, 502, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header_moved, R::fetch, 2, "sent a header line longer than 102,399 bytes (its line end counted)"},
      {F::long_header_moved, R::tier_download, 2, "sent a header line longer than 102,399 bytes (its line end counted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.reader)) + " against " + name_of(c.fault));
    store_->set(c.fault);
    const Outcome o = run(c.reader);
    EXPECT_EQ(o.status, c.status) << o.said;
    EXPECT_NE(o.said.find(c.said), std::string::npos) << o.said;
    if (c.status != 0 && c.status != 200 && c.said != "as stored") {
      // The server is named, never the reader's own kind of error.
      const std::string path = c.reader == R::remote_qjson        ? "/j.qv5"
                               : c.reader == R::fetch             ? "/t.csv"
                               : c.reader == R::tier_download     ? "/bkt/obj.csv"
                                                                  : "/c.qv5";
      EXPECT_NE(o.said.find("at " + store_->url(path) + " "), std::string::npos) << o.said;
      EXPECT_EQ(o.said.find("URLError"), std::string::npos) << o.said;
    }
  }
}

// A server's refusal (a plain status, or one with S3's error document)
// names the URL that answered, and the one asked where a redirect led
// elsewhere, in the same sentence on every client road: the range reader's
// program, the desktop's query and schema by URL, and `qv5 fetch`. The
// desktop answers "not there" (404, 410) as a local file that is not
// there, every other refusal as the server's (502).
TEST_F(HttpReaders, EachRefusalNamesTheUrlOnEveryRoad) {
  using F = Fault;
  struct Kind {
    Fault fault;
    std::string said;  // after "the server at URL answered "
    int desktop;       // the desktop's status
  };
  const std::vector<Kind> kinds = {
      {F::refused_404, "HTTP 404 (Not Found)", 404},
      {F::refused_410, "HTTP 410 (Gone)", 404},
      {F::refused_403, "HTTP 403 (Forbidden): AccessDenied: Access Denied", 502},
      {F::refused_500, "HTTP 500 (Internal Server Error)", 502},
      {F::moved_to_404, "HTTP 404 (Not Found)", 404},
  };
  const std::vector<Reader> readers = {Reader::remote_qcolumnar, Reader::remote_qjson, Reader::desktop,
                                       Reader::desktop_schema, Reader::fetch};
  for (const Kind& k : kinds) {
    for (const Reader reader : readers) {
      SCOPED_TRACE(std::string(name_of(reader)) + " against " + name_of(k.fault));
      store_->set(k.fault);
      const std::string asked = store_->url(reader == Reader::remote_qjson ? "/j.qv5"
                                            : reader == Reader::fetch      ? "/t.csv"
                                                                           : "/c.qv5");
      const std::string server = k.fault == F::moved_to_404
                                     ? "the server at " + asked + ".moved (where " + asked + " redirected)"
                                     : "the server at " + asked;
      const std::string sentence = server + " answered " + k.said;
      const Outcome o = run(reader);
      switch (reader) {
        case Reader::desktop:
        case Reader::desktop_schema:
          EXPECT_EQ(o.status, k.desktop);
          EXPECT_EQ(o.said, sentence);
          break;
        case Reader::fetch:
          // Its status for a URL it could not open.
          EXPECT_EQ(o.status, 1);
          EXPECT_EQ(o.said, "error: " + sentence + "\n");
          break;
        default:
          EXPECT_EQ(o.status, 2);
          EXPECT_EQ(o.said, "error: " + sentence + "\n");
      }
    }
  }
}

// A URL the client cannot read is the caller's when the caller gave it (the
// desktop's 400, status 2) and the server's when its redirect led there
// (the desktop's 502, the server's fault's status), in one sentence naming
// it on every road; a URL of another scheme is named as given.
TEST_F(HttpReaders, AUrlNoClientReadsIsBlamedOnWhoeverGaveIt) {
  using R = Reader;
  const std::vector<Reader> readers = {R::remote_qcolumnar, R::desktop, R::desktop_schema, R::fetch};
  struct Case {
    std::string url;      // "" for the reader's own object, redirected by `fault`
    Fault fault;
    std::string said;     // for a program, after "error: "
    int status, desktop;  // a program's status, the desktop's
  };
  const std::string malformed = "URL using bad/illegal format or missing URL";
  const std::vector<Case> cases = {
      {"http:///x.qv5", Fault::none, "http:///x.qv5 is no URL the client can read (it names no host)", 2, 400},
      {"ftp://127.0.0.1/c.qv5", Fault::none, "ftp://127.0.0.1/c.qv5 is not an http(s) URL", 2, 400},
      {"", Fault::moved_to_spaced, "redirected to http://a b/x.qv5, which is no URL the client can read (" + malformed + ")", 2, 502},
      {"", Fault::moved_to_no_host, "redirected to http:///x.qv5, which is no URL the client can read (it names no host)", 2, 502},
  };
  for (const Case& c : cases) {
    for (const Reader reader : readers) {
      SCOPED_TRACE(std::string(name_of(reader)) + " at " + c.url + " against " + name_of(c.fault));
      store_->set(c.fault);
      std::string sentence = c.said;
      if (c.url.empty())
        sentence = "the server at " + store_->url(reader == R::fetch ? "/t.csv" : "/c.qv5") + " " + c.said;
      const Outcome o = run(reader, c.url);
      if (reader == R::desktop || reader == R::desktop_schema) {
        EXPECT_EQ(o.status, c.desktop);
        // The desktop's own words for a 'url' of another scheme, as its
        // manual gives them.
        if (c.url.rfind("ftp:", 0) == 0) sentence = "the request's 'url' (" + c.url + ") is not an http(s) URL";
        EXPECT_EQ(o.said, sentence);
      } else {
        // `qv5 fetch` ends 1 for a URL it could not open, as for a server
        // never reached.
        EXPECT_EQ(o.status, reader == R::fetch && !c.url.empty() ? 1 : c.status);
        EXPECT_EQ(o.said, "error: " + sentence + "\n");
      }
    }
  }
}

// What the desktop answers for a remote server's refusals: a container the
// server does not have as a local one that is not there, every other
// refusal and a server that cannot be reached as the server's (502), a URL
// of a scheme it does not read as the request's (400).
TEST_F(HttpReaders, TheDesktopAnswersAServersRefusalAsTheServers) {
  HttpServer broken([](const HttpRequest&) { return HttpReply{500, "Internal Server Error", {}, ""}; });
  int gone = 0;
  {
    HttpServer closed([](const HttpRequest&) { return HttpReply{}; });
    gone = closed.port();
  }
  struct Case {
    std::string url;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {store_->url("/missing.qv5"), 404, "the server at " + store_->url("/missing.qv5") + " answered HTTP 404 (Not Found)"},
      {broken.url("/c.qv5"), 502, "the server at " + broken.url("/c.qv5") + " answered HTTP 500 (Internal Server Error)"},
      {"http://127.0.0.1:" + std::to_string(gone) + "/c.qv5", 502, "the request failed: "},
      {"ftp://127.0.0.1/c.qv5", 400, "the request's 'url' (ftp://127.0.0.1/c.qv5) is not an http(s) URL"},
  };
  store_->set(Fault::none);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const desktop_client::Reply r = desktop_->post("/api/query", "{\"url\": \"" + c.url + "\"}");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error().rfind(c.said, 0), 0u) << r.error();
  }
}

// The requests a range reader sends after the first carry the version the
// first answer named, so a server that honours conditions refuses the
// bytes of another.
TEST_F(HttpReaders, LaterRangesAskForTheFirstVersion) {
  FaultyStore same;
  const Bytes object = read_file(dir_->path("c0"));
  same.hold("/c.qv5", {object, object});
  same.set(Fault::none);
  const test::ProgramResult r =
      test::run_program(QV5_BIN_DIR "/qv5remote", {same.url("/c.qv5")}, dir_->dir(), {kDeadline});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<HttpRequest> seen = same.seen();
  ASSERT_GT(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("if-match") || seen[0].header("if-unmodified-since"));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].header("if-match"), "\"v1\"") << i;
}

// Clients that give up on a slow server free the desktop's work slots: with
// two slots, two remote queries to a server sending 2 bytes a second hold
// both (every other request, /api/mode too, is 503), and once their clients
// have gone the desktop answers again, long before its deadline of a minute.
TEST(DesktopSlots, ClientsThatLeaveFreeWhatTheyHeld) {
  FaultyStore slow;
  test::TempDir dir;
  const Bytes object = read_file(test::make_container(dir, "c.qv5", test::table_csv(30)));
  slow.hold("/c.qv5", {object, object});
  slow.set(Fault::trickle);
  desktop_client::Desktop d({}, {"QV5_HTTP_MAX_ACTIVE_REQUESTS=2"});
  const auto mode = [&] { return desktop_client::request(d.port, "GET", "/api/mode").status; };
  ASSERT_EQ(mode(), 200);

  std::vector<std::unique_ptr<test::LoopbackClient>> waiting;
  const std::string body = "{\"url\": \"" + slow.url("/c.qv5") + "\"}";
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<test::LoopbackClient>(static_cast<uint16_t>(d.port)));
    waiting.back()->send("POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV5-Session: " + d.session +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Both queries are running: nothing else gets a slot.
  const auto until = [&](int status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int got = 0;
    while ((got = mode()) != status && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got;
  };
  ASSERT_EQ(until(503), 503);
  // And they go on holding them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(mode(), 503);
  waiting.clear();  // the clients give up
  EXPECT_EQ(until(200), 200);
}

}  // namespace
}  // namespace qv5
