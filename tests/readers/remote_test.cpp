// The HTTP range reader against a loopback server: requests and bytes of the
// header walk and of queries, servers that ignore Range or omit the size,
// error statuses, header handling and the qv5remote program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/compress.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"
#include "readers/remote.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/http_server.hpp"

namespace qv5 {
namespace {

using qv5::testing::HttpReply;
using qv5::testing::HttpRequest;
using qv5::testing::HttpServer;
using qv5::testing::RangeMode;
using test::RawStream;

// Serves one object whose bytes and range behaviour a test may change.
struct Served {
  std::mutex mu;
  Bytes data;
  RangeMode mode = RangeMode::kHonour;
  std::atomic<int> status{0};  // a fixed error status, when set
  Bytes error_body;              // its body

  HttpReply reply(const HttpRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    if (int st = status.load()) return {st, st == 403 ? "Forbidden" : "Not Found", {}, error_body};
    return qv5::testing::serve_bytes(req, data, mode);
  }
  void set(Bytes d, RangeMode m = RangeMode::kHonour) {
    std::lock_guard<std::mutex> lock(mu);
    data = std::move(d);
    mode = m;
    status = 0;
    error_body.clear();
  }
};

class Remote : public test::TableSuite {
 protected:
  static void SetUpTestSuite() {
    TableSuite::SetUpTestSuite();
    served_ = new Served;
    server_ = new HttpServer([](const HttpRequest& r) { return served_->reply(r); });
  }
  static void TearDownTestSuite() {
    delete server_;
    delete served_;
    TableSuite::TearDownTestSuite();
  }
  void SetUp() override { served_->set(read_file(table_)); }

  // The requests the server saw during `f`.
  template <class F>
  std::vector<HttpRequest> requests_during(F&& f) {
    size_t before = server_->seen().size();
    f();
    auto all = server_->seen();
    return std::vector<HttpRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  static std::string url() { return server_->url("/t.qv5"); }

  static Served* served_;
  static HttpServer* server_;
};
Served* Remote::served_ = nullptr;
HttpServer* Remote::server_ = nullptr;

int64_t num(const Stats& s, const char* key) { return s.at(key).as<int64_t>(); }

// `open` fails as a read of `url` fails when its server answered 200 to the
// range `asked`.
template <class F>
void expect_range_ignored(F&& open, const std::string& url, const std::string& asked) {
  try {
    open();
    ADD_FAILURE() << "not refused";
  } catch (const ServerFault& e) {
    EXPECT_EQ(e.reason(), "the server at " + url +
                              " ignored the Range header (it answered 200 with the whole object to a request for " +
                              asked + ")");
  }
}

TEST_F(Remote, SmallContainerOpensWithOneRequest) {
  const uint64_t size = read_file(table_).size();
  std::optional<RemoteQV5> r;
  auto reqs = requests_during([&] { r.emplace(url()); });
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=0-65535");
  EXPECT_EQ(r->http_requests(), 1u);
  EXPECT_EQ(r->http_bytes(), size);
  EXPECT_EQ(r->file_size(), size);
  // The header names the columns and is no record.
  // The schema the local reader states, key for key.
  EXPECT_EQ(py_repr(Value(r->schema())), py_repr(Value(QV5Reader(table_).schema())));
  EXPECT_NE(py_repr(Value(r->schema())).find("'names': ['id', 'name', 'ts']"), std::string::npos);
  RangeReader disk(table_);
  EXPECT_EQ(r->blocks_abs(), *disk.blocks_off());
  EXPECT_EQ(r->blocks_len(), disk.blocks_len());
  EXPECT_EQ(r->streams(), disk.streams());
  // The first fetch held the whole object: the names, a query and a query
  // by a header name read no byte a second time.
  EXPECT_EQ(requests_during([&] {
              EXPECT_EQ(r->query().rows.size(), 30u);
              PredicateMap by_name;
              by_name.set(r->resolve(std::string("name")), Predicate::equals(std::string("n3")));
              EXPECT_EQ(r->query(by_name).rows.size(), 4u);
            }).size(),
            0u);
  EXPECT_EQ(r->http_bytes(), size);
  EXPECT_EQ(r->http_requests(), 1u);
}

// A header walk whose fetches end just past the stream headers, so that
// queries fetch their blocks: the walk's bytes reach into the blocks payload
// by at most a few bytes, which are held and never fetched again.
constexpr uint64_t kWalkChunk = 16;

TEST_F(Remote, QueriesFetchOneBlockPerRequest) {
  RemoteQV5 r(url(), {}, kWalkChunk);
  const uint64_t size = read_file(table_).size();
  ASSERT_GE(r.http_bytes(), r.blocks_abs());
  const uint64_t held = r.http_bytes() - r.blocks_abs();  // the walk's share of the payload

  auto full = r.query();
  EXPECT_EQ(full.stats.keys(),
            (std::vector<std::string>{"groups_scanned", "total_groups", "groups_skipped",
                                      "blocks_read", "bytes_read", "total_block_bytes", "matched",
                                      "lines", "lines_not_searched", "http_bytes_fetched",
                                      "http_requests", "http_whole_answers", "file_bytes"}));
  EXPECT_EQ(full.rows.size(), 30u);
  EXPECT_EQ(num(full.stats, "http_requests"), 4 * 3);
  // Every byte up to the payload's end travels once: the walk's, then the rest.
  EXPECT_EQ(uint64_t(num(full.stats, "http_bytes_fetched")) + held, uint64_t(num(full.stats, "total_block_bytes")));
  EXPECT_EQ(r.http_bytes(), r.blocks_abs() + r.blocks_len());
  EXPECT_EQ(num(full.stats, "total_block_bytes"), int64_t(r.blocks_len()));

  PredicateMap none;
  none.set(2, Predicate::between(BigInt(9000), std::monostate{}));
  std::vector<HttpRequest> reqs;
  auto pruned = r.query(none);
  EXPECT_EQ(num(pruned.stats, "http_requests"), 0);
  EXPECT_EQ(num(pruned.stats, "http_bytes_fetched"), 0);
  EXPECT_EQ(num(pruned.stats, "file_bytes"), int64_t(size));
  EXPECT_EQ(num(pruned.stats, "total_block_bytes"), int64_t(r.blocks_len()));

  PredicateMap first;
  first.set(0, Predicate::between(BigInt(12), BigInt(15)));
  uint64_t before = r.http_requests();
  QueryResult a, b;
  reqs = requests_during([&] {
    a = r.query(first, std::vector<int64_t>{0, 2});
    b = r.query(first, std::vector<int64_t>{0, 2});
  });
  EXPECT_EQ(a.rows, (std::vector<Row>{{"12", "1120"}, {"13", "1130"}, {"14", "1140"}, {"15", "1150"}}));
  EXPECT_EQ(num(a.stats, "http_requests"), 2 * num(a.stats, "groups_scanned"));
  EXPECT_EQ(num(a.stats, "blocks_read"), num(a.stats, "http_requests"));
  EXPECT_EQ(a.stats, b.stats);
  EXPECT_EQ(r.http_requests() - before, uint64_t(2 * num(a.stats, "http_requests")));
  ASSERT_EQ(reqs.size(), 4u);
  // Each request asks for exactly one block.
  uint64_t asked = 0;
  for (const auto& q : reqs) {
    unsigned long long s = 0, e = 0;
    ASSERT_EQ(std::sscanf(q.header("range")->c_str(), "bytes=%llu-%llu", &s, &e), 2);
    EXPECT_GE(s, r.blocks_abs());
    asked += e - s + 1;
  }
  EXPECT_EQ(asked, uint64_t(2 * num(a.stats, "bytes_read")));

  EXPECT_THROW(r.query(first, std::vector<int64_t>{-1}), IndexError);
  PredicateMap bad;
  bad.set(3, Predicate::between(BigInt(1), BigInt(2)));
  EXPECT_EQ(requests_during([&] { EXPECT_THROW(r.query(bad), IndexError); }).size(), 0u);
}

// A text column compares every bound as text, however much it looks like a
// number, over ranged reads as in memory; the rows of several row groups are
// read whole so no pruning changes the answer.
TEST_F(Remote, TextBoundsOnATextColumnCompareAsText) {
  served_->set(read_file(make_container(*dir_, "tr.qv5", "id,t\n1,10.30 a\n2,07.26 b\n3,abc\n4,9\n", 2)));
  RemoteQV5 r(url());
  struct Case {
    Predicate p;
    std::vector<std::string> ids;
  } const cases[] = {
      {Predicate::between(std::string("10"), std::monostate{}), {"1", "3", "4"}},
      {Predicate::between(std::string("07"), std::string("2")), {"1", "2"}},
      {Predicate::equals(std::string("9.0")), {}},
      {Predicate::equals(std::string("9")), {"4"}},
  };
  for (const Case& c : cases) {
    PredicateMap where;
    where.set(1, c.p);
    std::vector<std::string> ids;
    for (const Row& row : r.query(where).rows) ids.push_back(row.at(0));
    EXPECT_EQ(ids, c.ids);
  }
  const std::string exe = QV5_BIN_DIR "/qv5remote";
  auto run = test::run_program(exe, {url(), R"({"1": ["10", null]})"}, dir_->dir());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("('3', 'abc')"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("... 3 matched"), std::string::npos) << run.out;
}

TEST_F(Remote, ServersWithoutSizeOrRange) {
  // A server that names no total (or no range) still ends a range short at
  // the object's end: the size that answer told is the object's.
  const uint64_t size = read_file(table_).size();
  for (RangeMode m : {RangeMode::kNoContentRange, RangeMode::kNoTotal}) {
    served_->set(read_file(table_), m);
    RemoteQV5 r(url());
    EXPECT_EQ(r.file_size(), size);
    auto q = r.query();
    EXPECT_EQ(q.stats.at("file_bytes"), Value(size));
    EXPECT_EQ(q.rows.size(), 30u);
  }

  // A server that ignores Range answers 200 with the whole object: the
  // first fetch, which starts at byte 0, holds a small object whole, and the
  // query answers from it without another request. The whole body tells
  // the object's size, and the GET is counted as answered whole.
  served_->set(read_file(table_), RangeMode::kIgnore);
  RemoteQV5 r(url());
  EXPECT_EQ(r.http_requests(), 1u);
  EXPECT_EQ(r.http_whole_answers(), 1u);
  EXPECT_EQ(r.http_bytes(), read_file(table_).size());
  EXPECT_EQ(r.file_size(), read_file(table_).size());
  const QueryResult whole = r.query();
  EXPECT_EQ(whole.rows.size(), 30u);
  EXPECT_EQ(whole.stats.at("file_bytes"), Value(uint64_t(read_file(table_).size())));
  EXPECT_EQ(r.http_requests(), 1u);

  // A block fetch from such a server is refused as the server's fault,
  // never handed to the block decoder as the block; nothing is counted.
  const uint64_t first_clen = RangeReader(table_).entries().at(0).clen;
  const uint64_t before = r.http_bytes();
  const uint64_t at = r.blocks_abs() + 100000;
  expect_range_ignored([&] { r.fetch(at, first_clen); }, url(),
                       "bytes " + std::to_string(at) + "-" + std::to_string(at + first_clen - 1));
  EXPECT_EQ(r.http_bytes(), before);
}

TEST_F(Remote, ErrorStatusesLeaveCountersAlone) {
  for (int status : {403, 404}) {
    served_->status = status;
    EXPECT_THROW(RemoteQV5{url()}, HTTPError) << status;
  }
  served_->set(read_file(table_));
  RemoteQV5 r(url(), {}, kWalkChunk);
  served_->status = 404;
  uint64_t bytes = r.http_bytes(), requests = r.http_requests();
  try {
    r.query();
    ADD_FAILURE();
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.code(), 404);
  }
  EXPECT_EQ(r.http_bytes(), bytes);
  EXPECT_EQ(r.http_requests(), requests);
}

TEST_F(Remote, ExtraHeadersAndTheRangeHeader) {
  HttpHeaders h{{"Authorization", "Bearer tok"}, {"range", "bytes=5-6"}};
  std::optional<RemoteQV5> r;
  auto reqs = requests_during([&] { r.emplace(url(), h); });
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("range"), "bytes=0-65535");
  EXPECT_EQ(r->headers(), h);  // the reader's own copy is left as given
  EXPECT_EQ(r->fetch(100, 2), read_file(table_).substr(100, 2));

  EXPECT_THROW(RemoteQV5(url(), {{"X-Evil", "a\r\nHost: elsewhere"}}), ValueError);
  EXPECT_THROW(RemoteQV5("ftp://127.0.0.1/t.qv5"), URLError);
  EXPECT_THROW(RemoteQV5("file:///etc/passwd"), URLError);
}

TEST_F(Remote, NoCallerHeadersAfterARedirectToAnotherHost) {
  Served other;
  other.set(read_file(table_));
  std::mutex mu;
  std::vector<HttpRequest> seen_b;
  HttpServer b([&](const HttpRequest& req) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen_b.push_back(req);
    }
    return other.reply(req);
  });
  // /same redirects within the origin; everything else to another host.
  HttpServer a([&](const HttpRequest& req) {
    if (req.target == "/same") return HttpReply{302, "Found", {{"Location", "/t.qv5"}}, ""};
    if (req.target == "/t.qv5") return other.reply(req);
    return HttpReply{302, "Found", {{"Location", "http://localhost:" + std::to_string(b.port()) + "/t.qv5"}}, ""};
  });
  const HttpHeaders caller{{"Authorization", "Bearer secret"},
                           {"X-Api-Key", "k1"},
                           {"X-Amz-Security-Token", "tok"},
                           {"Cookie", "s=1"},
                           {"X-Custom", "c"}};
  RemoteQV5 r(a.url("/away"), caller);
  EXPECT_EQ(r.query().rows.size(), 30u);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(seen_b.empty());
    for (const auto& q : seen_b) {
      for (const auto& [name, value] : caller) {
        std::string lower = name;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_FALSE(q.header(lower)) << name << " reached the other host at " << q.target;
      }
      EXPECT_TRUE(q.header("range")) << q.target;  // the range still travels
    }
  }
  // Within the origin every caller header travels.
  size_t before = a.seen().size();
  RemoteQV5 same(a.url("/same"), caller);
  auto seen_a = a.seen();
  ASSERT_EQ(seen_a.size(), before + 2);
  EXPECT_EQ(seen_a.back().target, "/t.qv5");
  EXPECT_EQ(seen_a.back().header("x-api-key"), "k1");
  EXPECT_EQ(seen_a.back().header("range"), "bytes=0-65535");
}

// A server that accepts and never answers ends in a transport error once the
// low-speed limit passes, at construction and in a query's block fetch.
TEST_F(Remote, StalledServerTimesOut) {
  qv5::testing::StallServer stall;
  RemoteOptions o;
  o.http.connect_timeout_s = 1;
  o.http.low_speed_time_s = 1;
  EXPECT_THROW(RemoteQV5(stall.url("/t.qv5"), {}, detail::HEADER_CHUNK, o), URLError);
  EXPECT_EQ(stall.accepted(), 1u);

  // Opened from a live server, then every block fetch is sent to the stall.
  std::atomic<bool> opened{false};
  HttpServer redirect([&](const HttpRequest& req) -> HttpReply {
    if (!opened) return served_->reply(req);
    return {307, "Temporary Redirect", {{"Location", stall.url("/t.qv5")}}, ""};
  });
  RemoteQV5 r(redirect.url("/t.qv5"), {}, kWalkChunk, o);
  opened = true;
  const uint64_t requests = r.http_requests();
  EXPECT_THROW(r.query(), URLError);
  EXPECT_EQ(r.http_requests(), requests);
}

TEST_F(Remote, MessagesNeverShowCredentialsOrQueryStrings) {
  const std::string kLines =
      " is no delimited table but lines of text (a log, one column, or too few rows to tell a delimiter), which no "
      "query reads: downloaded to FILE, `qv5 compress auto FILE OUT.qv5` stores it verified";
  const std::string kNotContainer =
      " is not a QV-5 container: queries read a queryable table (qcolumnar) or NDJSON (qjson) container, which "
      "`qv5 compress` makes of a delimited table or of NDJSON";
  served_->set("this is not a container at all");
  std::string secret_url = "http://user:hunter2@127.0.0.1:" + std::to_string(server_->port()) +
                           "/t.qv5?X-Amz-Signature=deadbeef";
  try {
    RemoteQV5 r(secret_url);
    ADD_FAILURE();
  } catch (const QV5Error& e) {
    EXPECT_EQ(std::string(e.what()), server_->url("/t.qv5") + kLines);
  }
  struct Case {
    Bytes data;
    std::string tail;
  } cases[] = {
      // Said by its kind, as the same file on this machine is.
      {"QV5", kLines},
      {"QV5\x01", kNotContainer},
      // A container's magic alone, a framed file without the trailer that
      // shows where its frames end, a raw payload cut within its length:
      // damaged, as the same file on this machine is.
      {Bytes(MAGIC), ""},
      {Bytes(MAGIC_STREAM) + Bytes("\x07\x00", 2), ""},
      // Stream sets no decode takes: said by no kind either.
      {test::raw_container({}, 11), ""},
      {Bytes(MAGIC_STREAM) + Bytes("\x07\x00", 2) + test::fake_trailer(), ""},
      {Bytes(MAGIC) + Bytes("\xff\x03\x05", 3) + "abc", ""},
      {test::compressed_by_qv5("json", test::some_ndjson(), {"--stream"}),
       " holds NDJSON in a json container, which answers no query: downloaded to FILE, `qv5 decompress FILE OUT` "
       "gives the NDJSON back, which `qv5 compress qjson OUT OUT.qv5 --keep-queryable` makes queryable by `qv5 sql` "
       "and `qv5 query`"},
      {test::compressed_by_qv5("columnar", test::some_csv()),
       " holds a table in a columnar container, which answers no query: downloaded to FILE, `qv5 decompress FILE OUT` "
       "gives the table back, which `qv5 compress qcolumnar OUT OUT.qv5 --keep-queryable` makes queryable by `qv5 "
       "sql` and `qv5 query`"},
      // A bundle without its manifest is damaged: decompress refuses it.
      {test::raw_container({}, 12), ""},
      {test::small_bundle(),
       " is a bundle of files, which no query reads: downloaded to FILE, `qv5 decompress FILE OUT` gives the files "
       "back"},
      {Bytes(MAGIC) + Bytes("\xff\x03\x00", 3),
       " holds a file in a raw container, which answers no query: downloaded to FILE, `qv5 decompress FILE OUT` gives "
       "the file back, which `qv5 compress auto OUT OUT.qv5 --optimize query --keep-queryable` makes queryable by "
       "`qv5 sql` and `qv5 query` where it is a delimited table or NDJSON"},
  };
  for (const auto& c : cases) {
    served_->set(c.data);
    auto reqs = requests_during([&] {
      try {
        RemoteQV5 r(secret_url);
        ADD_FAILURE();
      } catch (const std::exception& e) {
        if (c.tail.empty()) {
          // Damage, which every road says in the readers' sentence.
          EXPECT_TRUE(damaged_container(e)) << e.what();
          EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
        } else {
          EXPECT_EQ(std::string(e.what()), server_->url("/t.qv5") + c.tail);
        }
      }
    });
    EXPECT_EQ(reqs.size(), 1u);
  }
}

// A container rebuilt from the table's streams: `pad` bytes in a stored
// stream before index, optional streams after blocks, and a trailer.
Bytes padded(const std::vector<RawStream>& s, size_t pad, const std::vector<RawStream>& after = {}) {
  std::vector<RawStream> out;
  for (const auto& x : s) {
    // The optional bloom stream is the one a qcolumnar set may hold besides
    // those it needs.
    if (x.name == "index" && pad) out.push_back({"bloom", B_STORED, Bytes(pad, 'p')});
    out.push_back(x);
  }
  for (const auto& x : after) out.push_back(x);
  return test::raw_container(out, 7, test::fake_trailer());
}

// The offset just past the payload of stream `name` in a container.
size_t end_of(const Bytes& c, const std::string& name) {
  size_t pos = 5;
  auto d = decode_varint(c, pos);
  pos = d.pos;
  for (u128 i = 0; i < d.value; ++i) {
    auto nl = decode_varint(c, pos);
    std::string n = c.substr(nl.pos, size_t(nl.value));
    auto pl = decode_varint(c, nl.pos + size_t(nl.value) + 1);
    pos = pl.pos + size_t(pl.value);
    if (n == name) return pos;
  }
  return 0;
}

TEST_F(Remote, HeaderGrowth) {
  auto s = test::stored_streams(table_);
  // index ends 100 bytes past the first chunk: one growth request of a whole
  // chunk (here up to the object's end, which is nearer), which also brings
  // the header of blocks.
  Bytes c = padded(s, 60000);
  c = padded(s, 60000 + (65536 + 100 - end_of(c, "index")));
  ASSERT_EQ(end_of(c, "index"), 65636u);
  ASSERT_LT(c.size(), 131072u);
  served_->set(c);
  auto reqs = requests_during([&] { RemoteQV5 r(url()); EXPECT_EQ(r.http_requests(), 2u); });
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("range"), "bytes=65536-" + std::to_string(c.size() - 1));

  // A payload 200000 bytes past the buffer: exactly those bytes are asked for.
  c = padded(s, 200000);
  c = padded(s, 200000 + (65536 + 200000 - end_of(c, "bloom")));
  ASSERT_EQ(end_of(c, "bloom"), 265536u);
  served_->set(c);
  reqs = requests_during([&] { RemoteQV5 r(url()); });
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("range"), "bytes=65536-265535");

  // Tiny chunks still work; every request asks for at least a chunk.
  served_->set(read_file(table_));
  reqs = requests_during([&] {
    RemoteQV5 r(url(), {}, 5);
    EXPECT_EQ(r.query().rows.size(), 30u);
  });
  EXPECT_EQ(reqs[0].header("range"), "bytes=0-4");
  EXPECT_THROW(RemoteQV5(url(), {}, 4), ValueError);

  // A stream after blocks, all within the first chunk.
  c = padded(s, 0, {{"bloom", B_STORED, "xyz"}});
  served_->set(c);
  RemoteQV5 r(url());
  EXPECT_EQ(r.http_requests(), 1u);
  EXPECT_EQ(r.streams().at("bloom"), "xyz");
  EXPECT_EQ(r.blocks_abs() + r.blocks_len(), end_of(c, "blocks"));
}

// The bloom filters follow the blocks payload: the walk steps over that
// payload by its length and fetches the next stream header where it starts,
// so no byte of the payload beyond the first chunk travels.
TEST_F(Remote, WalkStepsOverTheBlocksPayload) {
  // Names no block compresses well, so that the blocks payload passes the
  // first read by far.
  std::string csv = "id,name\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 12000; ++i) {
    std::string name = "name" + std::to_string(i * 7919 % 1000) + "-";
    for (int k = 0; k < 4; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      name += std::to_string(x);
    }
    csv += std::to_string(i) + "," + (i == 1 ? std::string("name919") : name) + "\n";
  }
  const std::string bloomed = test::make_container(*dir_, "bloom.qv5", csv, 100, ",", true);
  auto s = test::stored_streams(bloomed);
  ASSERT_EQ(s.back().name, "bloom");
  for (auto& st : s) {
    if (st.name == "blocks") {
      ASSERT_GT(st.payload.size(), 300000u);
    }
  }
  const Bytes c = test::raw_container(s, 7, test::fake_trailer());
  const uint64_t blocks_end = end_of(c, "blocks");
  for (RangeMode m : {RangeMode::kHonour, RangeMode::kNoTotal}) {
    served_->set(c, m);
    std::optional<RemoteQV5> r;
    auto reqs = requests_during([&] { r.emplace(url()); });
    ASSERT_EQ(reqs.size(), 2u);
    // Up to the end of the object when its size is known, else a chunk.
    const uint64_t last = m == RangeMode::kHonour ? c.size() - 1 : blocks_end + 65535;
    EXPECT_EQ(reqs[1].header("range"), "bytes=" + std::to_string(blocks_end) + "-" + std::to_string(last));
    EXPECT_EQ(r->http_requests(), 2u);
    EXPECT_EQ(r->http_bytes(), 65536 + (c.size() - blocks_end));
    EXPECT_EQ(r->streams().at("bloom"), s.back().payload);
    EXPECT_EQ(r->blocks_abs() + r->blocks_len(), blocks_end);
    // Queries still read their blocks, the bloom filters included.
    PredicateMap eq;
    eq.set(1, Predicate::equals(std::string("name919")));
    auto got = r->query(eq);
    EXPECT_EQ(got.rows, (std::vector<Row>{{"1", "name919"}}));
    EXPECT_LT(num(got.stats, "groups_scanned"), num(got.stats, "total_groups") / 10);  // the filters pruned
  }
  // A server that ignores Range cannot serve the step: refused, not misread.
  served_->set(c, RangeMode::kIgnore);
  expect_range_ignored([&] { RemoteQV5 r(url()); }, url(), "bytes 0-65535");
}

TEST_F(Remote, StreamCountsAndMissingStreams) {
  auto s = test::stored_streams(table_);
  auto with_pads = [&](size_t total) {
    std::vector<RawStream> out = s;
    for (size_t i = 0; out.size() < total; ++i) out.push_back({"p" + std::to_string(i), B_STORED, "x"});
    return test::raw_container(out, 7, test::fake_trailer());
  };
  auto expect_msg = [&](const std::string& msg) {
    try {
      RemoteQV5 r(url());
      ADD_FAILURE() << msg;
    } catch (const QV5Error& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
  };
  // 64 streams are walked (and refused for the names the codec does not
  // know); 65 are refused by their count.
  served_->set(with_pads(64));
  expect_msg("damaged container: its qcolumnar stream set holds an unknown stream 'p0'");
  served_->set(with_pads(65));
  expect_msg("bad stream count");
  served_->set(test::raw_container({}, 7, test::fake_trailer()));
  expect_msg("damaged container: its qcolumnar stream set lacks the 'meta' stream");
  for (const char* missing : {"blocks", "meta", "index"}) {
    std::vector<RawStream> out;
    for (const auto& x : s)
      if (x.name != missing) out.push_back(x);
    served_->set(test::raw_container(out, 7, test::fake_trailer()));
    expect_msg("damaged container: its qcolumnar stream set lacks the '" + std::string(missing) + "' stream");
  }
}

TEST_F(Remote, TruncatedHeaders) {
  auto s = test::stored_streams(table_);
  Bytes c = padded(s, 100000);
  // Declared payload runs past the reported end: one more request at most.
  Bytes cut = c.substr(0, 80000);
  served_->set(cut);
  auto reqs = requests_during([&] {
    try {
      RemoteQV5 r(url());
      ADD_FAILURE();
    } catch (const QV5Error& e) {
      EXPECT_EQ(std::string(e.what()), "truncated container");
    }
  });
  EXPECT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("range"), "bytes=65536-79999");

  // Without a reported size, a growth fetch that brings nothing ends the walk.
  served_->set(cut, RangeMode::kNoContentRange);
  HttpServer empty_after_first([&](const HttpRequest& req) -> HttpReply {
    if (req.header("range") == "bytes=0-65535") return qv5::testing::serve_bytes(req, cut, RangeMode::kNoContentRange);
    return HttpReply{206, "Partial Content", {}, ""};
  });
  try {
    RemoteQV5 r(empty_after_first.url("/t.qv5"));
    ADD_FAILURE();
  } catch (const QV5Error& e) {
    EXPECT_EQ(std::string(e.what()), "truncated container");
  }

  // A server that ignores Range cannot grow the header: refused, not misread.
  served_->set(c, RangeMode::kIgnore);
  expect_range_ignored([&] { RemoteQV5 r(url()); }, url(), "bytes 0-65535");
}

// Truncated, flipped and extended objects end in a library error or a
// working reader; never a crash or a hang.
// The container at `path` with every block re-encoded as xz, whose CRC makes
// any damage inside a block an error.
Bytes with_xz_blocks(const std::string& path) {
  auto s = test::stored_streams(path);
  auto find = [&](const char* name) -> Bytes& {
    for (auto& x : s)
      if (x.name == name) return x.payload;
    throw KeyError(name);
  };
  const QcolMeta m = QueryableColumnar::parse_meta(find("meta"));
  const Bytes index = find("index"), blocks = find("blocks");
  Bytes new_index, new_blocks;
  size_t pos = 0, off = 0;
  for (uint64_t k = 0; k < m.nrg * m.ncols; ++k) {
    auto len = decode_varint(index, pos);
    size_t zone_end = len.pos;
    const int type = m.coltypes[k % m.ncols];
    if (type == T_INT) zone_end = decode_signed_varint(index, decode_signed_varint(index, zone_end).pos).pos;
    if (type == T_DEC) zone_end += 16;
    Bytes raw = detail::block_decompress(BytesView(blocks).substr(off, size_t(len.value)));
    Bytes blk = Bytes(1, char(B_BLK_XZ)) + xz_compress(raw, 6);
    put_varint(new_index, blk.size());
    new_index += index.substr(len.pos, zone_end - len.pos);
    new_blocks += blk;
    off += size_t(len.value);
    pos = zone_end;
  }
  find("index") = new_index;
  find("blocks") = new_blocks;
  return test::raw_container(s, 7, test::fake_trailer());
}

// A full scan of each mutated object either fails with a library error or
// returns exactly the rows of the intact object: no zone map prunes a scan
// without predicates, xz blocks carry a CRC and zstd block frames their
// content checksum. The object as written (zstd blocks, at this size) and
// the same with every block re-encoded as xz.
TEST_F(Remote, MutatedObjectsFailCleanly) {
  ASSERT_NE(read_file(table_).find(std::string("\x01\x28\xB5\x2F\xFD", 5)), Bytes::npos);  // a zstd block
  for (const Bytes& good : {read_file(table_), with_xz_blocks(table_)}) {
    served_->set(good);
    const std::vector<Row> want = RemoteQV5(url()).query().rows;
    ASSERT_EQ(want.size(), 30u);
    const std::vector<Bytes> variants = test::mutated_copies(good, 13, 11, Bytes(70000, '\x80'));
    size_t refused = 0, same = 0;
    for (size_t i = 0; i < variants.size(); ++i) {
      served_->set(variants[i]);
      try {
        RemoteQV5 r(url());
        EXPECT_EQ(r.query().rows, want) << "variant " << i;
        ++same;
      } catch (const Error&) {
        ++refused;
      }
    }
    // Both outcomes occur: cuts fail, a flipped trailer byte changes nothing.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(same, 0u);
  }
}

// The qv5remote program.
// A container of a kind no query reads, larger than the head fetched, is
// said by its kind with a word that only its head was read; where the held
// head already shows damage the local road refuses (a version byte that
// makes it a framed file), it is said as
// damaged, as there. Sound containers of each layout are not.
TEST_F(Remote, AHeldHeadIsJudgedAsTheLocalRoadJudgesIt) {
  const Bytes columnar = test::compressed_by_qv5("columnar", test::table_csv(3000));
  const Bytes framed = test::compressed_by_qv5("json", test::some_ndjson(), {"--stream"});
  const auto changed = [](Bytes b, size_t at, char mask) { return b[at] ^= mask, b; };
  struct Case {
    std::string name;
    Bytes object;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"a sound columnar container", columnar, false},
      {"a sound framed file", framed, false},
      {"its version byte changed to a framed file's", changed(columnar, 3, 0x01), true},
      {"its version byte changed to none", changed(columnar, 3, 0x80), true},
  };
  const uint64_t chunk = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.object.size(), 4 * chunk);
    served_->set(c.object);
    try {
      RemoteQV5 r(url(), {}, chunk);
      ADD_FAILURE() << "not refused";
    } catch (const RemoteNotQueryable& e) {
      EXPECT_FALSE(c.damaged) << e.what();
      EXPECT_NE(std::string(e.what()).find("(only its head was read here: decompress refuses it if it is damaged)"),
                std::string::npos)
          << e.what();
    } catch (const QV5Error& e) {
      EXPECT_TRUE(c.damaged) << e.what();
    }
  }
}

TEST_F(Remote, Program) {
  const std::string exe = QV5_BIN_DIR "/qv5remote";
  auto usage = test::run_program(exe, {}, dir_->dir());
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(std::count(usage.out.begin(), usage.out.end(), '\n'), 24);
  EXPECT_EQ(usage.out.find("precede the large"), std::string::npos);  // bloom lies after blocks
  EXPECT_EQ(usage.out.substr(0, 40), "usage: qv5remote URL [PREDICATES_JSON]\n\n");
  EXPECT_EQ(usage.out.substr(usage.out.size() - 2), "\n\n");

  const std::string size = std::to_string(read_file(table_).size());
  auto all = test::run_program(exe, {url()}, dir_->dir());
  EXPECT_EQ(all.status, 0) << all.err;
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0, n;
    while ((n = s.find('\n', p)) != std::string::npos) out.push_back(s.substr(p, n - p)), p = n + 1;
    return out;
  };
  auto l = lines(all.out);
  ASSERT_EQ(l.size(), 12u);
  // The schema the local reader states, key for key.
  EXPECT_EQ(l[0], "schema: " + py_repr(Value(QV5Reader(table_).schema())));
  EXPECT_EQ(l[0].rfind("schema: {'kind': 'qcolumnar', 'rows': 30, 'structured': 30, 'verbatim': 0, 'columns': 3, "
                      "'coltypes'", 0), 0u) << l[0];
  EXPECT_EQ(l[1], "('0', 'n0', '1000')");  // the header names the columns and is no row
  EXPECT_EQ(l[10], "('9', 'n2', '1090')");
  // Every byte and request counts, and none is read twice: the header walk's
  // one request holds this small object whole, blocks included.
  EXPECT_EQ(l[11], "... 30 matched; fetched " + group_digits(int64_t(read_file(table_).size())) +
                       " B over 1 range-GET (file: " + size + " B)");

  for (const char* empty : {"{}", "null"}) {
    auto same = test::run_program(exe, {url(), empty}, dir_->dir());
    EXPECT_EQ(same.out, all.out) << empty;
  }
  auto eq = test::run_program(exe, {url(), R"({"1": ["=", "n3"], "0": [null, 10]})"}, dir_->dir());
  EXPECT_EQ(eq.status, 0) << eq.err;
  EXPECT_EQ(lines(eq.out)[1], "('3', 'n3', '1030')");
  EXPECT_EQ(lines(eq.out)[2], "('10', 'n3', '1100')");
  EXPECT_EQ(lines(eq.out).size(), 4u);

  // A header name is a column's name.
  auto named = test::run_program(exe, {url(), R"({"name": ["=", "n3"], "id": [null, 10]})"}, dir_->dir());
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, eq.out);

  // Refusals: one "error: ..." line, status 2.
  struct Bad {
    std::string arg;
    std::string err;  // the line's start
  } bad[] = {
      // Said where and why, never with the parser's tag.
      {"{", "error: PREDICATES_JSON is not valid JSON at line 1, column 2: "},
      {"{\"0\": [1, 2]", "error: PREDICATES_JSON is not valid JSON at line 1, column 13: "},
      {"[" + std::string(2000, '[') , "error: PREDICATES_JSON is not valid JSON: nested deeper than 1000 levels\n"},
      {R"({"x": [1, 2]})", "error: unknown column 'x'; the columns are 'id', 'name', 'ts'\n"},
      // Predicates are a select's "where", read as every select road reads
      // one: any other value once meant no filter (every row).
      {"[1]", "error: PREDICATES_JSON must be an object of column: [lo,hi] or ['=',v], not [1]\n"},
      {"[]", "error: PREDICATES_JSON must be an object of column: [lo,hi] or ['=',v], not []\n"},
      {"0", "error: PREDICATES_JSON must be an object of column: [lo,hi] or ['=',v], not 0\n"},
      {"\"\"", "error: PREDICATES_JSON must be an object of column: [lo,hi] or ['=',v], not \"\"\n"},
      {R"({"0": [1, 2, 3]})", "error: bad predicate for '0': [lo,hi] or ['=',v]\n"},
      {R"({"0": [[1], 2]})", "error: bad predicate for '0': a bound is null, a number, a text or a boolean, not [1]\n"},
      // A column named twice, by one name or by a name and its number: the
      // first condition was once dropped.
      {R"({"id": [0, 3], "id": [5, 6]})", "error: PREDICATES_JSON: 'id' is given twice\n"},
      {R"({"id": [0, 3], "0": [5, 6]})",
       "error: 'id' and '0' name the same column; give its conditions under one name\n"},
      {R"({"7": [1, 2]})", "error: no column 7: the container has 3 columns\n"},
  };
  for (const auto& b : bad) {
    auto r = test::run_program(exe, {url(), b.arg}, dir_->dir());
    EXPECT_EQ(r.status, 2) << b.arg;
    EXPECT_EQ(r.out, "") << b.arg;
    EXPECT_EQ(r.err.substr(0, b.err.size()), b.err) << b.arg << " -> " << r.err;
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
  }
  // A decode past its limit is refused in the same form: one row group of
  // about 2 MB of cells, read at a limit of 1 MB.
  served_->set(read_file(test::make_container(*dir_, "wide.qv5", test::table_csv(120000), 200000)));
  const auto limited = test::run_program(exe, {url()}, dir_->dir(), {"QV5_DECODE_LIMIT_MB=1"});
  EXPECT_EQ(limited.status, 2) << limited.err;
  EXPECT_EQ(limited.err.rfind("error: output exceeds the decode limit of 1 MB", 0), 0u) << limited.err;

  // On an object larger than the first fetch, no byte is asked for twice
  // (names, header test and blocks alike) and the count is what travelled.
  std::string noisy = "id,name,ts\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    char hex[20];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
    noisy += std::to_string(i) + "," + (i % 7 == 3 ? std::string("n3") : std::string(hex)) + "," +
             std::to_string(1000 + i) + "\n";
  }
  const std::string noisy_qv5 = test::make_container(*dir_, "noisy.qv5", noisy, 5000);
  served_->set(read_file(noisy_qv5));
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const auto big = [&] {
    auto seen = requests_during(
        [&] { return test::run_program(exe, {url(), R"({"1": ["=", "n3"]})"}, dir_->dir()); });
    for (const auto& q : seen) {
      unsigned long long a = 0, b = 0;
      if (q.header("range") && std::sscanf(q.header("range")->c_str(), "bytes=%llu-%llu", &a, &b) == 2)
        ranges.emplace_back(a, b);
    }
  };
  big();
  ASSERT_GT(ranges.size(), 1u);
  std::sort(ranges.begin(), ranges.end());
  uint64_t asked = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i) {
      EXPECT_GT(ranges[i].first, ranges[i - 1].second) << "bytes " << ranges[i].first << " asked twice";
    }
    asked += ranges[i].second - ranges[i].first + 1;
  }
  EXPECT_LE(asked, read_file(noisy_qv5).size());

  // An object that is no queryable container: status 3, as for a local file.
  served_->set(test::compressed_by_qv5("json", test::some_ndjson(), {"--stream"}));
  auto other = test::run_program(exe, {url()}, dir_->dir());
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.err, "error: " + url() +
                           " holds NDJSON in a json container, which answers no query: downloaded to FILE, `qv5 "
                           "decompress FILE OUT` gives the NDJSON back, which `qv5 compress qjson OUT OUT.qv5 "
                           "--keep-queryable` makes queryable by `qv5 sql` and `qv5 query`\n");
  // The same head on a damaged one is said as damaged.
  served_->set(Bytes(MAGIC) + "\x01rest");
  auto damaged = test::run_program(exe, {url()}, dir_->dir());
  EXPECT_EQ(damaged.status, 2);
  EXPECT_EQ(damaged.err, std::string("error: ") + NOT_A_VALID_CONTAINER + "\n");
  served_->set(read_file(table_));

  // A size an answer told is stated: a 206 naming no range, or a range
  // with no total ("bytes 0-N/*"), shorter than the range asked ends the
  // object there (its Content-Length, its last byte).
  const std::string small_size = group_digits(int64_t(read_file(table_).size()));
  for (const RangeMode mode : {RangeMode::kNoContentRange, RangeMode::kNoTotal}) {
    served_->set(read_file(table_), mode);
    auto told = test::run_program(exe, {url(), R"({"0": [29, 29]})"}, dir_->dir());
    EXPECT_EQ(told.status, 0) << told.err;
    const std::string said = lines(told.out).back();
    EXPECT_EQ(said, "... 1 matched; fetched " + small_size + " B over 1 range-GET (file: " + small_size + " B)");
  }
  std::string last;
  // A server that ignores Range: its one GET is said as answered whole, and
  // the whole body's length is the file's size.
  served_->set(read_file(table_), RangeMode::kIgnore);
  auto whole = test::run_program(exe, {url(), R"({"0": [29, 29]})"}, dir_->dir());
  EXPECT_EQ(whole.status, 0) << whole.err;
  last = lines(whole.out).back();
  const std::string whole_size = group_digits(int64_t(read_file(table_).size()));
  EXPECT_EQ(last, "... 1 matched; fetched " + whole_size + " B over 1 GET (answered with the whole file: the server "
                  "ignores Range) (file: " + whole_size + " B)")
      << last;

  served_->status = 404;
  auto missing = test::run_program(exe, {url()}, dir_->dir());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "error: the server at " + url() + " answered HTTP 404 (Not Found)\n");

  // A bucket's refusal is told in its own words.
  {
    std::lock_guard<std::mutex> lock(served_->mu);
    served_->error_body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                          "<Message>Request has expired</Message><RequestId>1</RequestId></Error>";
  }
  served_->status = 403;
  auto refused = test::run_program(exe, {url() + "?X-Amz-Signature=0123456789abcdef"}, dir_->dir());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "error: the server at " + url() + " answered HTTP 403 (Forbidden): AccessDenied: Request has expired\n");
}

}  // namespace
}  // namespace qv5
