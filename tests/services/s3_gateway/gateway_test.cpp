// The S3 gateway as a library: listing documents, the size and reader memos,
// select answers, and the dispatcher's routes called through `handle`.
#include "services/s3_gateway/s3_gateway.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"
#include "engine/qv5.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/disk_faults.hpp"
#include "tests/support/layer_refusals.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace qv5::s3 {
namespace {

using test::TempDir;

void set_mtime(const std::string& path, time_t seconds, long nsec = 0) {
  const struct timespec times[2] = {{seconds, nsec}, {seconds, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A root and a private cache beside it.
struct Root {
  TempDir dir{"qv5-s3-root-"};
  TempDir scratch{"qv5-s3-cache-"};
  S3GatewayOptions options(S3GatewayOptions o = {}) const {
    o.cache_dir = scratch.path("cache");
    return o;
  }
};

http::Request request(const std::string& method, const std::string& target, http::Headers headers = {},
                      std::string body = "", std::string peer = "127.0.0.1") {
  http::Request r;
  r.method = method;
  r.target = target;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.peer = std::move(peer);
  return r;
}

std::string header_of(const http::Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

std::string err(const std::string& code, const std::string& message) { return xml_error(code, message); }
const char* const kBadMaxKeys = "Provided max-keys not an integer or within integer range";

// A v1 listing request of one page.
ListRequest page_of(const std::string& prefix, int64_t max_keys) {
  ListRequest r;
  r.prefix = prefix;
  r.max_keys = max_keys;
  return r;
}

TEST(S3Gateway, ConstructionChecksKeysFirst) {
  Root root;
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> bad = {
      {"AK", std::nullopt}, {"", "SK"}, {std::nullopt, "SK"}};
  for (const auto& [ak, sk] : bad) {
    S3GatewayOptions o = root.options();
    o.access_key = ak;
    o.secret_key = sk;
    try {
      S3Gateway gw(root.dir.dir(), o);
      FAIL() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "access_key and secret_key must be set together");
    }
  }
  EXPECT_EQ(TempDir::entries_of(root.scratch.dir()).size(), 0u);  // nothing built
  S3GatewayOptions anon = root.options();
  anon.access_key = "";
  anon.secret_key = "";
  S3Gateway gw(root.dir.dir(), anon);
  EXPECT_FALSE(gw.verifier);
  EXPECT_EQ(gw.bucket, "qv5");
  EXPECT_EQ(gw.region, "us-east-1");
  S3GatewayOptions keyed = root.options();
  keyed.access_key = "AK";
  keyed.secret_key = "SK";
  EXPECT_TRUE(S3Gateway(root.dir.dir(), keyed).verifier);
}

TEST(S3Listing, GoldenDocumentOfARoot) {
  Root root;
  const std::string csv = "id,v\n1,a\n2,b\n";
  test::make_container(root.dir, "data.csv.qv5", csv);
  ::unlink(root.dir.path("data.csv.qv5.src").c_str());
  root.dir.write("data.csv.qv5.schema.json", "{}");
  root.dir.write("notes.txt", "hello\n");
  root.dir.write(".hidden", "x");
  ASSERT_EQ(::mkdir(root.dir.path("sub.qv5").c_str(), 0700), 0);
  set_mtime(root.dir.path("data.csv.qv5"), 1709296496, 789000000);  // 2024-03-01T12:34:56.789Z
  set_mtime(root.dir.path("notes.txt"), 0);
  S3Gateway gw(root.dir.dir(), root.options());
  EXPECT_EQ(gw.list_keys(), (std::vector<std::string>{"data.csv", "notes.txt"}));
  EXPECT_EQ(gw.list_objects_xml(page_of("", 1000)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
            "<Name>qv5</Name>\n<Prefix></Prefix>\n<Marker></Marker>\n<MaxKeys>1000</MaxKeys>\n"
            "<IsTruncated>false</IsTruncated>\n"
            "<Contents><Key>data.csv</Key><LastModified>2024-03-01T12:34:56.000Z</LastModified><ETag>&quot;" +
                md5_hex(csv) + "&quot;</ETag><Size>" + std::to_string(csv.size()) +
                "</Size><StorageClass>STANDARD</StorageClass></Contents>\n"
                "<Contents><Key>notes.txt</Key><LastModified>1970-01-01T00:00:00.000Z</LastModified><ETag>&quot;" +
                md5_hex("hello\n") +
                "&quot;</ETag><Size>6</Size><StorageClass>STANDARD</StorageClass></Contents>\n"
                "</ListBucketResult>");
  const std::string none = gw.list_objects_xml(page_of("zz", 1000));
  EXPECT_NE(none.find("<IsTruncated>false</IsTruncated>"), std::string::npos);
  EXPECT_EQ(none.find("<Contents>"), std::string::npos);
}

TEST(S3Listing, PageCutAndEscaping) {
  Root root;
  for (int i = 0; i < 1001; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%04d", i);
    root.dir.write(name, "x");
  }
  S3Gateway gw(root.dir.dir(), root.options());
  std::string doc = gw.list_objects_xml(page_of("", 1000));
  EXPECT_NE(doc.find("<NextMarker>k0999</NextMarker>"), std::string::npos);
  EXPECT_NE(doc.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
  EXPECT_NE(doc.find("<Key>k0999</Key>"), std::string::npos);
  EXPECT_EQ(doc.find("<Key>k1000</Key>"), std::string::npos);
  ::unlink(root.dir.path("k1000").c_str());
  doc = gw.list_objects_xml(page_of("", 1000));
  EXPECT_NE(doc.find("<IsTruncated>false</IsTruncated>"), std::string::npos);
  // An empty page says it is complete: a truncated one would need a token.
  doc = gw.list_objects_xml(page_of("", 0));
  EXPECT_NE(doc.find("<MaxKeys>0</MaxKeys>\n<IsTruncated>false</IsTruncated>"), std::string::npos);

  Root odd;
  odd.dir.write("a&b<c", "y");
  S3GatewayOptions o = odd.options();
  o.bucket = "b&<k";
  S3Gateway gw2(odd.dir.dir(), o);
  doc = gw2.list_objects_xml(page_of("a&<", 5));
  EXPECT_NE(doc.find("<Name>b&amp;&lt;k</Name>"), std::string::npos);
  EXPECT_NE(doc.find("<Prefix>a&amp;&lt;</Prefix>"), std::string::npos);
  doc = gw2.list_objects_xml(page_of("a&b", 5));
  EXPECT_NE(doc.find("<Key>a&amp;b&lt;c</Key>"), std::string::npos);
}

TEST(S3GatewayObject, SizesMaterialiseOncePerVersion) {
  Root root;
  const std::string csv = test::table_csv(5);
  const std::string path = test::make_container(root.dir, "a.csv.qv5", csv);
  S3Gateway gw(root.dir.dir(), root.options());
  set_mtime(path, 1000);
  auto first = gw.stat("a.csv");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, csv.size());
  EXPECT_EQ(first->etag, md5_hex(csv));
  EXPECT_EQ(gw.core.misses(), 1u);
  ASSERT_TRUE(gw.stat("a.csv"));
  EXPECT_EQ(gw.core.misses() + gw.core.hits(), 1u);  // answered from the memo
  set_mtime(path, 1000, 5);                           // a nanosecond-level change counts
  ASSERT_TRUE(gw.stat("a.csv"));
  EXPECT_EQ(gw.core.misses() + gw.core.hits(), 2u);
  // A plain file; a directory named like a container is no container.
  root.dir.write("b.txt", "plain");
  EXPECT_EQ(gw.stat("b.txt")->etag, md5_hex("plain"));
  ASSERT_EQ(::mkdir(root.dir.path("c.txt.qv5").c_str(), 0700), 0);
  EXPECT_FALSE(gw.stat("c.txt"));
  EXPECT_FALSE(gw.reader_for("c.txt").first);
  EXPECT_FALSE(gw.stat("missing"));
}

TEST(S3GatewayObject, ReadersAndTheirNames) {
  Root root;
  const std::string path = test::make_container(root.dir, "t.csv.qv5", "1,5\n2,6\n");
  root.dir.write("plain.csv", "a,b\n");
  root.dir.write("junk.csv.qv5", "id,name\n1,x\n");
  S3Gateway gw(root.dir.dir(), root.options());
  EXPECT_FALSE(gw.reader_for("plain.csv").first);
  EXPECT_FALSE(gw.reader_for("junk.csv").first);
  EXPECT_FALSE(gw.reader_for("missing").first);

  auto [reader, names] = gw.reader_for("t.csv");
  ASSERT_TRUE(reader);
  EXPECT_FALSE(names);  // no sidecar, and the first row is a record: no names
  EXPECT_EQ(gw.reader_for("t.csv").first, reader);          // memoised

  struct Case {
    std::string sidecar;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {R"({"header": false, "columns": [{"name": "id"}, {"name": "ts"}]})", {"id", "ts"}},
      {R"({"header": false, "columns": []})", {}},
      {R"({"header": 0, "columns": [{"name": "id"}]})", {}},
      {R"({"header": true, "columns": [{"name": "id"}]})", {}},
      {R"({"columns": [{"name": "id"}]})", {}},
  };
  time_t t = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sidecar);
    root.dir.write("t.csv.qv5.schema.json", c.sidecar);
    set_mtime(path, ++t);  // a new version opens a new reader
    auto [r, n] = gw.reader_for("t.csv");
    ASSERT_TRUE(r);
    EXPECT_NE(r, reader);
    EXPECT_EQ(n.value_or(std::vector<std::string>{}), c.names);
  }
}

// Selects over many distinct keys keep their readers up to the caps, as the
// store's /sql keeps its own: by count and by the container bytes held, the
// least recently used going first; a reader kept answers again without
// being opened anew, one let go is opened again when asked.
TEST(S3GatewayObject, SelectReadersAreCapped) {
  Root root;
  const Bytes container = read_file(test::make_container(root.dir, "k0.csv.qv5", test::table_csv(20)));
  for (int i = 1; i < 300; ++i) root.dir.write("k" + std::to_string(i) + ".csv.qv5", container);
  struct Case {
    std::string name;
    std::optional<size_t> readers;
    std::optional<uint64_t> bytes;
    int keys;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"by count", 3, std::nullopt, 40, 3},
      {"by bytes", std::nullopt, 2 * container.size() + 1, 40, 2},
      {"the defaults", std::nullopt, std::nullopt, 300, READERS_KEPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S3GatewayOptions o = root.options();
    if (c.readers) o.readers_kept = *c.readers;
    if (c.bytes) o.reader_bytes_kept = *c.bytes;
    S3Gateway gw(root.dir.dir(), o);
    const auto first = gw.reader_for("k0.csv").first;
    for (int i = 0; i < c.keys; ++i) {
      const auto [status, answer] = gw.select("k" + std::to_string(i) + ".csv", JsonRequest(R"({"limit": 1})"));
      ASSERT_EQ(status, 200) << i << " " << answer.dump();
      EXPECT_LE(gw.readers_kept(), c.kept) << i;
    }
    EXPECT_EQ(gw.readers_kept(), c.kept);
    const std::string last = "k" + std::to_string(c.keys - 1) + ".csv";
    const auto recent = gw.reader_for(last).first;
    EXPECT_EQ(gw.reader_for(last).first, recent);
    EXPECT_NE(gw.reader_for("k0.csv").first, first);  // let go, opened again
    EXPECT_EQ(gw.readers_kept(), c.kept);
  }
}

// The select table: one container with a header row, a quoted cell and 30 rows.
class Select : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Root;
    std::string csv = test::table_csv(30);
    csv.replace(csv.find("\n1,n1,"), 6, "\n1,\"a\"\"b\",");
    test::make_container(root_->dir, "t.csv.qv5", csv);
    root_->dir.write("plain.csv", "x");
    gw_ = new S3Gateway(root_->dir.dir(), root_->options());
  }
  static void TearDownTestSuite() {
    delete gw_;
    delete root_;
  }
  static Root* root_;
  static S3Gateway* gw_;
};
Root* Select::root_ = nullptr;
S3Gateway* Select::gw_ = nullptr;

TEST_F(Select, RequestsAndTheirAnswers) {
  struct Case {
    std::string key, request;
    int status;
    std::string expect;  // the whole answer without "stats", or the refusal
  };
  const std::string cols = R"("columns": ["id", "name", "ts"])";
  const std::vector<Case> cases = {
      {"plain.csv", R"({"limit": "abc"})", 409, R"({"error": "object is not backed by a queryable QV-5 file"})"},
      {"nothing", "{}", 409, R"({"error": "object is not backed by a queryable QV-5 file"})"},
      {"t.csv", R"({"limit": 0})", 200, "{" + cols + R"(, "rows": [], "row_count": 0, "truncated": true})"},
      {"t.csv", R"({"limit": 2.0, "where": {"id": [0, 5]}})", 200,
       "{" + cols + R"(, "rows": [["0", "n0", "1000"], ["1", "a\"b", "1010"]], "row_count": 2, "truncated": true})"},
      {"t.csv", R"({"limit": 1, "where": {"0": ["=", 7]}})", 200,
       "{" + cols + R"(, "rows": [["7", "n0", "1070"]], "row_count": 1, "truncated": false})"},
      {"t.csv", R"({"limit": " 25 ", "select": ["ts", 0], "where": {"0": [10, null]}})", 200, ""},
      {"t.csv", R"({"limit": 1000000000000000000000000000000, "select": ["0"], "where": {"ts": [1050, 1060]}})", 200,
       R"({"columns": ["id"], "rows": [["5"], ["6"]], "row_count": 2, "truncated": false})"},
      // A limit is a whole number of 0 or more, said as the request wrote it.
      {"t.csv", R"({"limit": -5})", 400, R"({"error": "'limit' must be a whole number of 0 or more, not -5"})"},
      {"t.csv", R"({"limit": 2.9})", 400, R"({"error": "'limit' must be a whole number of 0 or more, not 2.9"})"},
      {"t.csv", R"({"limit": true})", 400, R"({"error": "'limit' must be a whole number of 0 or more, not true"})"},
      {"t.csv", R"({"limit": "-99999999999999999999999", "select": [2]})", 400,
       R"({"error": "'limit' must be a whole number of 0 or more, not \"-99999999999999999999999\""})"},
      {"t.csv", R"({"limit": null})", 400, R"({"error": "'limit' must be a whole number of 0 or more, not null"})"},
      {"t.csv", R"({"limit": "abc"})", 400, R"({"error": "'limit' must be a whole number of 0 or more, not \"abc\""})"},
      {"t.csv", R"({"limit": "2.5"})", 400, R"({"error": "'limit' must be a whole number of 0 or more, not \"2.5\""})"},
      {"t.csv", R"({"limit": [5]})", 400, R"({"error": "'limit' must be a whole number of 0 or more, not [5]"})"},
      {"t.csv", R"({"select": "0"})", 400,
       R"({"error": "'select' must be a list of column names or positions, not \"0\""})"},
      {"t.csv", R"({"where": {"0": 5}})", 400, R"({"error": "bad predicate for '0': [lo,hi] or ['=',v]"})"},
      {"t.csv", R"({"where": {"0": [1, 2, 3]}})", 400, R"({"error": "bad predicate for '0': [lo,hi] or ['=',v]"})"},
      {"t.csv", R"({"where": {"it's": 1}})", 400, R"({"error": "bad predicate for \"it's\": [lo,hi] or ['=',v]"})"},
      {"t.csv", R"({"select": ["foo"]})", 400,
       R"({"error": "unknown column 'foo'; the columns are 'id', 'name', 'ts'"})"},
      {"t.csv", R"({"where": {"foo": [1, 2]}, "limit": "abc"})", 400,
       R"({"error": "unknown column 'foo'; the columns are 'id', 'name', 'ts'"})"},
      {"t.csv", R"({"select": [5]})", 400, ""},
      // Two keys naming one column: refused, never the later one alone.
      {"t.csv", R"({"where": {"0": [1, 2], "id": ["=", 3]}, "select": [0]})", 400,
       R"({"error": "'0' and 'id' name the same column; give its conditions under one name"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.request);
    auto [status, answer] = gw_->select(c.key, JsonRequest(c.request));
    EXPECT_EQ(status, c.status);
    if (status == 200) {
      ASSERT_TRUE(answer.contains("stats"));
      answer.erase("stats");
    }
    if (!c.expect.empty()) {
      EXPECT_EQ(json_dumps(answer), c.expect);
    }
  }
  // Range on an open upper bound, labels in projection order.
  auto [status, answer] = gw_->select("t.csv", JsonRequest(R"({"limit": "25", "select": ["ts", 0], "where": {"0": [10, null]}})"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json_dumps(answer["columns"]), R"(["ts", "id"])");
  EXPECT_EQ(answer["row_count"], 20);
  EXPECT_EQ(json_dumps(answer["rows"][0]), R"(["1100", "10"])");
  auto [bad_status, bad] = gw_->select("t.csv", JsonRequest(R"({"select": [5]})"));
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("query error: IndexError: ", 0), 0u) << bad.dump();
}

// A line with more cells than the header is kept verbatim and never
// searched: the answer says how many lines it left out.
TEST(SelectNotSearched, VerbatimLinesAreReported) {
  Root root;
  test::make_container(root.dir, "v.csv.qv5", "id,name\n1,a\n2,b,extra\n3,c\n");
  S3Gateway gw(root.dir.dir(), root.options());
  auto [status, answer] = gw.select("v.csv", JsonRequest(R"({"where": {"id": [0, 9]}})"));
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["row_count"], 2);
  ASSERT_TRUE(answer.contains("not_searched")) << answer.dump();
  EXPECT_EQ(answer["not_searched"], "1 of 4 lines not searched (stored verbatim)");
  test::make_container(root.dir, "w.csv.qv5", "id,name\n1,a\n");
  EXPECT_FALSE(gw.select("w.csv", JsonRequest("{}")).second.contains("not_searched"));
}

TEST(SelectScale, AnEmptyRequestBuildsOnlyTheRowsItReturns) {
  Root root;
  std::string csv;
  csv.reserve(200000 * 12);
  for (int i = 0; i < 200000; ++i) csv += std::to_string(i) + "," + std::to_string(i * 3) + "\n";
  test::make_container(root.dir, "big.csv.qv5", csv, 16384);
  S3Gateway gw(root.dir.dir(), root.options());
  auto [status, answer] = gw.select("big.csv", JsonRequest("{}"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["row_count"], 1000);
  EXPECT_EQ(answer["rows"].size(), 1000u);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["stats"]["matched"], 200000);
  // The reader's scan builds only the kept rows and still counts every match.
  const auto reader = gw.reader_for("big.csv").first;
  const QueryResult kept = reader->scan({}, std::nullopt, 5);
  EXPECT_EQ(kept.rows.size(), 5u);
  EXPECT_EQ(py_repr(kept.stats.at("matched")), "200000");
}

// The dispatcher, called as the layer calls it.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.dir.write("ten.bin", "0123456789");
    root_.dir.write("empty.bin", "");
    test::make_container(root_.dir, "t.csv.qv5", test::table_csv(10));
    ::unlink(root_.dir.path("t.csv.qv5.src").c_str());
  }
  Root root_;
};

TEST_F(Dispatch, RouteTable) {
  S3Gateway gw(root_.dir.dir(), root_.options());
  struct Case {
    std::string method, target;
    http::Headers headers;
    int status;
    std::string body;  // empty: not compared
    std::string peer = "127.0.0.1";
    std::string request_body = "";
  };
  const std::string nsb = err("NoSuchBucket", "");
  const std::vector<Case> cases = {
      {"GET", "/_qv5/stats", {}, 403, err("AccessDenied", "ticker is loopback-only"), "10.0.0.1"},
      {"GET", "/_qv5/ticker", {}, 403, err("AccessDenied", "ticker is loopback-only"), "::ffff:127.0.0.1"},
      {"GET", "/_qv5/x", {}, 403, err("AccessDenied", "ticker is loopback-only"), "127.0.0.2"},
      {"GET", "/_qv5/other", {}, 404, err("NoSuchKey", "/_qv5/other")},
      {"GET", "/_qv5/ticker", {}, 200, std::string(ticker_html())},
      {"GET", "/_qv5", {}, 404, err("NoSuchBucket", "_qv5")},
      {"GET", "/", {}, 404, nsb},
      {"GET", "/other/a.parquet", {}, 404, err("NoSuchBucket", "other")},
      {"GET", "/qv5?location", {}, 200,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">us-east-1</LocationConstraint>"},
      {"GET", "/qv5?max-keys=abc", {}, 400, err("InvalidArgument", kBadMaxKeys)},
      {"GET", "/qv5?max-keys=%31", {}, 200, ""},  // values are percent-decoded
      {"GET", "/qv5?max-keys=", {}, 400, err("InvalidArgument", kBadMaxKeys)},
      // As S3 answers it: never an empty page that is not truncated.
      {"GET", "/qv5?list-type=2&max-keys=-1", {}, 400, err("InvalidArgument", kBadMaxKeys)},
      {"GET", "/qv5?max-keys=2147483648", {}, 400, err("InvalidArgument", kBadMaxKeys)},
      {"GET", "/qv5/a..b.parquet", {}, 403, err("AccessDenied", "path traversal")},
      {"GET", "/qv5/x:y", {}, 403, err("AccessDenied", "path traversal")},
      {"GET", "/qv5/a%5Cb", {}, 403, err("AccessDenied", "path traversal")},
      {"GET", "/qv5/../x", {}, 403, err("AccessDenied", "path traversal")},
      // A key no file name can be: said as what it is, as the store says it.
      {"GET", "/qv5/ten.bin%00.txt", {}, 400,
       err("InvalidArgument", "Object key holds a NUL byte, which no file name can hold")},
      {"GET", "/qv5/a%0Ab", {}, 400, err("InvalidArgument", "Object key holds a control character")},
      {"HEAD", "/qv5/ten.bin%00", {}, 400, ""},
      {"GET", "/qv5/d/x.parquet", {}, 404, err("NoSuchKey", "d/x.parquet")},
      // The store's key rule: a key that is not one object is refused, never
      // served as another file (%FF was once read as U+FFFD).
      {"GET", "/qv5/ten.bin%FF", {}, 400, err("InvalidArgument", "Object key is not UTF-8 text")},
      {"HEAD", "/qv5/ten.bin/", {}, 400, ""},
      {"GET", "/qv5//ten.bin", {}, 400, err("InvalidArgument", "Object key has an empty segment (a leading '/' or '//')")},
      {"GET", "/qv5/./ten.bin", {}, 400, err("InvalidArgument", "Object key has a '.' or '..' segment")},
      {"POST", "/qv5/t.csv%FF?select", {}, 400, err("InvalidArgument", "Object key is not UTF-8 text")},
      {"GET", "/q%FFv5/ten.bin", {}, 404, err("NoSuchBucket", "q%FFv5")},
      {"GET", "/qv5/d%2Fx.parquet", {}, 404, err("NoSuchKey", "d/x.parquet")},
      {"GET", "/qv5/x.parquet?select", {}, 405, err("MethodNotAllowed", "select requires POST")},
      {"HEAD", "/qv5/t.csv?select", {}, 405, err("MethodNotAllowed", "select requires POST")},
      {"POST", "/qv5/t.csv?select", {}, 200, ""},
      {"POST", "/qv5/t.csv?select", {}, 400, err("MalformedJSON", "select body"), "127.0.0.1", "{"},
      {"POST", "/qv5/t.csv?select", {}, 400, "", "127.0.0.1", "[1, 2]"},
      {"GET", "/qv5/missing%C3%A9", {}, 404, err("NoSuchKey", "missing\xc3\xa9")},
      {"GET", "/qv5/ten.bin", {{"Range", "bytes=abc"}}, 400, err("InvalidRange", "malformed Range")},
      {"GET", "/qv5/ten.bin", {{"Range", "bytes=10-"}}, 416, err("InvalidRange", "unsatisfiable")},
      {"GET", "/qv5/ten.bin", {{"Range", "items=0-3"}}, 200, "0123456789"},
      {"GET", "/qv5/ten.bin", {{"Range", "bytes=-4"}}, 206, "6789"},
      // Repeated Range headers read as one list of ranges, which is refused.
      {"GET", "/qv5/ten.bin", {{"Range", "bytes=0-0"}, {"range", "bytes=0-3"}}, 400, err("InvalidRange", "malformed Range")},
      {"GET", "/qv5/empty.bin", {{"Range", "bytes=0-"}}, 416, err("InvalidRange", "unsatisfiable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const http::Response r = gw.handle(request(c.method, c.target, c.headers, c.request_body, c.peer));
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.payload(), c.body);
    }
    if (r.status >= 400) {
      // A select's own refusals are JSON, as its answers are; the rest S3's.
      const bool select_refusal = c.method == "POST" && r.payload().rfind("{", 0) == 0;
      EXPECT_EQ(r.content_type, select_refusal ? "application/json" : "application/xml");
    }
  }
  // Refusals moved no counter; the object replies did.
  EXPECT_EQ(gw.stats.objects_served, 2);
  EXPECT_EQ(gw.stats.bytes_served, 10 + 4);
  EXPECT_EQ(gw.stats.selects, 1);
}

// Only what the listing shows is served; links count only when they
// resolve inside the root; requests the gateway does not implement are
// refused on the head, never answered as a read of the object.
TEST_F(Dispatch, HiddenNamesLinksAndUnimplementedRequests) {
  root_.dir.write(".hidden", "secret");
  root_.dir.write(".qv5_delta_ledger.jsonl", "{}\n");
  root_.dir.write("t.csv.qv5.schema.json", "{}");
  root_.dir.write("plain.qv5", "not a container");
  test::TempDir outside("qv5-s3-outside-");
  outside.write("secret.txt", "host secret");
  ASSERT_EQ(::symlink(outside.path("secret.txt").c_str(), root_.dir.path("out.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path("secret.txt").c_str(), root_.dir.path("out2.qv5").c_str()), 0);
  ASSERT_EQ(::symlink("ten.bin", root_.dir.path("in.bin").c_str()), 0);
  ASSERT_EQ(::symlink("../", root_.dir.path("up").c_str()), 0);
  S3Gateway gw(root_.dir.dir(), root_.options());
  EXPECT_EQ(gw.list_keys(), (std::vector<std::string>{"empty.bin", "in.bin", "plain", "t.csv", "ten.bin"}));
  for (const char* key : {".hidden", ".qv5_delta_ledger.jsonl", "t.csv.qv5.schema.json", "t.csv.qv5", "plain.qv5",
                          "out.txt", "out2", "out2.qv5", "up"}) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + key);
      const http::Response r = gw.handle(request(method, std::string("/qv5/") + key));
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.payload(), err("NoSuchKey", key));
    }
  }
  EXPECT_EQ(gw.handle(request("POST", "/qv5/t.csv.qv5?select", {}, "{}")).status, 404);
  EXPECT_EQ(gw.handle(request("GET", "/qv5/in.bin")).payload(), "0123456789");
  // Error documents stay XML whatever bytes the key holds: those XML
  // cannot carry are written as %XX, a byte that is not UTF-8 never as
  // U+FFFD.
  EXPECT_EQ(gw.handle(request("GET", "/qv5/x%EF%BF%BE")).payload(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>x%EF%BF%BE"
            "</Message></Error>");
  EXPECT_EQ(gw.handle(request("GET", "/x%FF/ten.bin")).payload(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchBucket</Code><Message>x%FF"
            "</Message></Error>");

  struct Case {
    std::string method, target;
    http::Headers headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/qv5/ten.bin?acl", {}, 501},
                                        {"GET", "/qv5/ten.bin?tagging", {}, 501},
                                        {"GET", "/qv5/ten.bin?versionId=2", {}, 501},
                                        {"GET", "/qv5/ten.bin?torrent", {}, 501},
                                        {"HEAD", "/qv5/ten.bin?partNumber=1", {}, 501},
                                        {"GET", "/qv5/ten.bin?response-content-type=text/html", {}, 501},
                                        {"GET", "/qv5?versions", {}, 501},
                                        {"GET", "/qv5?uploads", {}, 501},
                                        {"PUT", "/qv5/copy", {{"x-amz-copy-source", "/qv5/ten.bin"}}, 501},
                                        {"POST", "/qv5/t.csv?select&select-type=2", {}, 501},
                                        {"POST", "/qv5?delete", {}, 501},
                                        {"PUT", "/qv5/x", {{"Content-Encoding", "aws-chunked"}}, 501},
                                        {"PUT", "/qv5/x", {}, 405},
                                        {"GET", "/qv5/ten.bin", {}, 0},
                                        {"POST", "/qv5/t.csv?select", {}, 0}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto refused = gw.admit(request(c.method, c.target, c.headers));
    if (c.status == 0) {
      EXPECT_FALSE(refused);
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
  }
}

TEST_F(Dispatch, ObjectHeadersAndCounters) {
  S3Gateway gw(root_.dir.dir(), root_.options());
  const std::string stats0 = gw.handle(request("GET", "/_qv5/stats?x=1")).body;
  EXPECT_NE(stats0.find("\"objects_served\": 0"), std::string::npos) << stats0;
  EXPECT_NE(stats0.find("\"materialized_known_bytes\": 0"), std::string::npos);
  EXPECT_EQ(stats0.find("\"at_rest_bytes\": 0,"), std::string::npos);  // the container counts

  http::Response r = gw.handle(request("GET", "/qv5/ten.bin", {{"Range", "bytes=0-3"}}));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.content_type, "binary/octet-stream");
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(header_of(r, "ETag"), "\"" + md5_hex("0123456789") + "\"");
  EXPECT_EQ(header_of(r, "Accept-Ranges"), "bytes");
  EXPECT_FALSE(header_of(r, "Last-Modified").empty());
  EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"Content-Range", "bytes 0-3/10"}));
  r = gw.handle(request("GET", "/qv5/ten.bin", {{"Range", "bytes=99-"}}));
  EXPECT_EQ(r.headers, (http::Headers{{"Content-Range", "bytes */10"}}));
  r = gw.handle(request("GET", "/qv5/empty.bin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.payload(), "");

  auto [st, ans] = gw.select("t.csv", JsonRequest("{}"));
  ASSERT_EQ(st, 200);
  gw.handle(request("POST", "/qv5/t.csv?select", {}, R"({"where": {"0": [1, 2]}})"));
  gw.handle(request("POST", "/qv5/t.csv?select", {}, R"({"limit": "x"})"));  // a refusal counts nothing
  gw.handle(request("GET", "/qv5?list-type=2"));
  const Json stats = json_loads(gw.handle(request("GET", "/_qv5/stats")).body);
  EXPECT_EQ(stats["objects_served"], 2);
  EXPECT_EQ(stats["bytes_served"], 4);
  EXPECT_EQ(stats["selects"], 1);
  EXPECT_EQ(stats["select_rows"], 2);
  EXPECT_GT(stats["select_block_bytes_total"].get<int64_t>(), 0);
  EXPECT_EQ(stats["pushdown_bytes_saved"].get<int64_t>(),
            stats["select_block_bytes_total"].get<int64_t>() - stats["select_bytes_read"].get<int64_t>());
  EXPECT_EQ(stats["materialized_known_bytes"], 10 + 0 + test::table_csv(10).size());
}

// GET and HEAD give the file's time as Last-Modified, the one the listing
// gives, and answer conditional headers against it and the ETag.
TEST_F(Dispatch, ConditionalReadsAndTheFilesTime) {
  const timespec times[2] = {{784111777, 0}, {784111777, 0}};  // Sun, 06 Nov 1994 08:49:37 GMT
  ASSERT_EQ(::utimensat(AT_FDCWD, root_.dir.path("ten.bin").c_str(), times, 0), 0);
  S3Gateway gw(root_.dir.dir(), root_.options());
  const std::string tag = "\"" + md5_hex("0123456789") + "\"";
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT", before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string listing = gw.handle(request("GET", "/qv5?list-type=2")).body;
  EXPECT_NE(listing.find("<Key>ten.bin</Key><LastModified>1994-11-06T08:49:37.000Z</LastModified>"), std::string::npos)
      << listing;
  struct Case {
    http::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 200},
      {{{"If-None-Match", tag}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", at}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Match", tag}}, 200},
      {{{"If-Match", "\"0000\""}}, 412},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", at}, {"Range", "bytes=0-1"}}, 206},
  };
  for (const char* method : {"GET", "HEAD"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second));
      const http::Response r = gw.handle(request(method, "/qv5/ten.bin", c.headers));
      EXPECT_EQ(r.status, c.status);
      if (c.status == 412) {
        EXPECT_EQ(r.payload(), err("PreconditionFailed", "At least one of the pre-conditions you specified did not hold"));
        continue;
      }
      EXPECT_EQ(header_of(r, "ETag"), tag);
      EXPECT_EQ(header_of(r, "Last-Modified"), at);
      if (c.status == 304) {
        EXPECT_EQ(r.payload(), "");
      }
    }
  }
}

TEST_F(Dispatch, SignedRequestsAndPayloadHashes) {
  const double now = 1369353600.0;
  S3GatewayOptions o = root_.options();
  o.access_key = "AK";
  o.secret_key = "SK";
  o.clock = [now] { return now; };
  S3Gateway gw(root_.dir.dir(), o);
  auto signed_request = [&](const std::string& method, const std::string& target, const std::string& body,
                            const std::string& claimed) {
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
    const std::string payload = claimed.empty() ? "UNSIGNED-PAYLOAD" : claimed;
    std::string canonical = method + "\n" + path + "\n" + canonical_query(query) + "\nhost:h\nx-amz-date:20130524T000000Z\n";
    std::string names = "host;x-amz-date";
    if (!claimed.empty()) {
      canonical = method + "\n" + path + "\n" + canonical_query(query) +
                  "\nhost:h\nx-amz-content-sha256:" + claimed + "\nx-amz-date:20130524T000000Z\n";
      names = "host;x-amz-content-sha256;x-amz-date";
    }
    canonical += "\n" + names + "\n" + payload;
    const std::string sts = "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n" +
                            sha256_hex(canonical);
    http::Headers h = {{"Host", "h"},
                       {"X-Amz-Date", "20130524T000000Z"},
                       {"Authorization", "AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request, "
                                         "SignedHeaders=" + names + ", Signature=" +
                                             sigv4_signature("SK", "20130524", "us-east-1", "s3", sts)}};
    if (!claimed.empty()) h.emplace_back("x-amz-content-sha256", claimed);
    return request(method, target, h, body);
  };
  const std::string empty_sha = sha256_hex("");
  EXPECT_EQ(gw.handle(request("GET", "/qv5/ten.bin")).payload(), err("AccessDenied", "missing SigV4 Authorization header"));
  EXPECT_EQ(gw.handle(request("GET", "/_qv5/stats")).status, 200);
  EXPECT_EQ(gw.handle(request("GET", "/_qv5/other")).status, 404);
  EXPECT_EQ(gw.handle(signed_request("GET", "/qv5/ten.bin", "", empty_sha)).status, 200);
  EXPECT_EQ(gw.handle(signed_request("GET", "/qv5/ten.bin", "", "")).status, 200);
  EXPECT_EQ(gw.handle(signed_request("GET", "/qv5/ten.bin", "", "UNSIGNED-PAYLOAD")).status, 200);
  std::string upper = empty_sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(gw.handle(signed_request("GET", "/qv5/ten.bin", "", upper)).payload(),
            err("AccessDenied", "payload hash mismatch"));
  const std::string body = R"({"limit": 1})";
  EXPECT_EQ(gw.handle(signed_request("POST", "/qv5/t.csv?select", body, sha256_hex(body))).status, 200);
  EXPECT_EQ(gw.handle(signed_request("POST", "/qv5/t.csv?select", body + " ", sha256_hex(body))).payload(),
            err("AccessDenied", "payload hash mismatch"));
  // A repeated Range cannot differ from the signed one: the last is both.
  http::Request twice = signed_request("GET", "/qv5/ten.bin", "", empty_sha);
  twice.headers.emplace_back("Range", "bytes=0-1");
  EXPECT_EQ(gw.handle(twice).payload(), "01");
}

// A select body is checked against every digest its request names, with
// keys or without: one that differs from what its client sent would run as
// another query.
TEST_F(Dispatch, SelectBodiesAgainstTheirDigests) {
  S3Gateway gw(root_.dir.dir(), root_.options());
  const std::string body = R"({"limit": 1})", other = R"({"limit": 9})";
  const std::string sha = base64_encode(sha256_digest(body));
  const std::string announce = "x-amz-checksum-sha256";
  struct Case {
    std::string name, sent;
    http::Headers head, trailer;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"payload digest right", body, {{"x-amz-content-sha256", sha256_hex(body)}}, {}, 200, ""},
      {"payload digest of other bytes", other, {{"x-amz-content-sha256", sha256_hex(body)}}, {}, 403, "AccessDenied"},
      {"payload digest not a digest", body, {{"x-amz-content-sha256", "zzz"}}, {}, 403, "AccessDenied"},
      {"checksum header right", body, {{announce, sha}}, {}, 200, ""},
      {"checksum header of other bytes", other, {{announce, sha}}, {}, 400, "BadDigest"},
      {"Content-MD5 of other bytes", other, {{"Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="}}, {}, 400, "BadDigest"},
      {"trailer right", body, {{"Trailer", announce}, {"Transfer-Encoding", "chunked"}}, {{announce, sha}}, 200, ""},
      {"trailer of other bytes", other, {{"Trailer", announce}, {"Transfer-Encoding", "chunked"}}, {{announce, sha}},
       400, "BadDigest"},
      {"trailer not announced", other, {{"Transfer-Encoding", "chunked"}}, {{announce, sha}}, 400, "InvalidRequest"},
      {"trailer announced, not sent", body, {{"Trailer", announce}, {"Transfer-Encoding", "chunked"}}, {}, 400,
       "InvalidRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = request("POST", "/qv5/t.csv?select", c.head, c.sent);
    r.trailer_reader = [t = c.trailer] { return t; };
    const http::Response answer = gw.handle(r);
    EXPECT_EQ(answer.status, c.status) << answer.payload();
    if (!c.code.empty()) {
      EXPECT_NE(answer.payload().find("<Code>" + c.code + "</Code>"), std::string::npos) << answer.payload();
    }
  }
}

TEST(S3GatewayStart, LoopbackRule) {
  Root root;
  for (const char* host : {"0.0.0.0", "LOCALHOST", "127.0.0.2"}) {
    S3GatewayOptions o = root.options();
    o.host = host;
    S3Gateway gw(root.dir.dir(), o);
    try {
      gw.start();
      FAIL() << host;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "refusing to bind non-loopback host without credentials");
    }
  }
  S3GatewayOptions o = root.options();
  o.host = "localhost";
  S3Gateway gw(root.dir.dir(), o);
  gw.stop();  // before start: nothing
  const std::string url = gw.start();
  EXPECT_NE(gw.port, 0);
  EXPECT_EQ(url, "http://localhost:" + std::to_string(gw.port));
  gw.stop();
  gw.stop();
}

// Every refusal the server layer makes before the gateway has the request
// (a head it cannot read or too large, a length, a coding, a method) is
// the S3 error document S3's clients parse, with S3's code for the fault,
// on every route; a HEAD is told its length and gets no body. A 405 names
// what its route allows.
TEST_F(Dispatch, TheLayersRefusalsAreS3ErrorDocuments) {
  S3Gateway gw(root_.dir.dir(), root_.options());
  gw.start();
  const auto port = static_cast<uint16_t>(gw.port);
  for (const std::string target : {"/qv5/ten.bin", "/qv5?list-type=2", "/_qv5/stats"}) {
    for (const test::LayerRefusal& r : test::layer_refusals(target)) {
      SCOPED_TRACE(target + ": " + r.what);
      const test::RawReply got = test::exchange_raw(port, r.request);
      EXPECT_EQ(got.status, r.status) << got.head;
      if (r.bare) {
        EXPECT_TRUE(got.bare()) << got.head;
        continue;
      }
      // A length that is no number keeps the gateway's own document.
      const std::string form = err(r.s3_code, r.own_reply ? "content-length" : r.why);
      EXPECT_TRUE(got.has("Content-Type: application/xml")) << got.head;
      EXPECT_TRUE(got.has("Content-Length: " + std::to_string(form.size()))) << got.head;
      EXPECT_EQ(got.body, r.head ? "" : form);
    }
  }
  struct NotAllowed {
    std::string request, allow, message;
  };
  for (const NotAllowed& c : std::vector<NotAllowed>{
           {"GET /qv5/ten.bin?select HTTP/1.1\r\n\r\n", "POST", "select requires POST"},
           {"PUT /qv5/ten.bin HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "GET, HEAD",
            "this gateway is a read-only cold tier"},
           {"DELETE /qv5/ten.bin HTTP/1.1\r\n\r\n", "GET, HEAD", "this gateway is a read-only cold tier"}}) {
    SCOPED_TRACE(c.request);
    test::LoopbackClient client(port);
    client.send(c.request);
    const std::string reply = client.read_reply();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(reply.find("\r\nAllow: " + c.allow + "\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), err("MethodNotAllowed", c.message));
  }
  gw.stop();
}

// ------------------------------------------------------------------ refusals

// A root holding the tiered tables t.parquet (2 columns, int64 "months" and
// text "name", 40 rows) and u.parquet (another table), as tiering leaves
// them: containers with sealed sidecars.
struct TieredRoot : Root {
  TieredRoot() {
    write_table("t.parquet", "months", 40);
    write_table("u.parquet", "weeks", 7);
  }
  void write_table(const std::string& name, const std::string& column, int rows) {
    arrow::Int64Builder numbers;
    arrow::StringBuilder names;
    for (int i = 0; i < rows; ++i) {
      EXPECT_TRUE(numbers.Append(i * 3).ok());
      EXPECT_TRUE(names.Append("n" + std::to_string(i)).ok());
    }
    auto table = arrow::Table::Make(
        arrow::schema({arrow::field(column, arrow::int64()), arrow::field("name", arrow::utf8())}),
        {*numbers.Finish(), *names.Finish()});
    const std::string parquet = dir.path(name);
    auto out = *arrow::io::FileOutputStream::Open(parquet);
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out).ok());
    ASSERT_TRUE(out->Close().ok());
    test::capture_stdout([&] { ASSERT_TRUE(cold_tier::tier_file(parquet, parquet + ".qv5")); });
    ::unlink(parquet.c_str());
  }
  std::string container() const { return dir.path("t.parquet.qv5"); }
  std::string sidecar() const { return container() + ".schema.json"; }
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What damages the tiered table t.parquet: its container, or the sidecar
// that makes its rows a table (removed, changed, another table's).
struct Damage {
  std::string name;
  std::function<void(const TieredRoot&)> apply;
};
const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"a container byte changed mid-payload",
       [](const TieredRoot& r) {
         std::string bytes = read_file(r.container());
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
         r.dir.write("t.parquet.qv5", bytes);
       }},
      {"the sidecar removed", [](const TieredRoot& r) { ASSERT_EQ(::unlink(r.sidecar().c_str()), 0); }},
      {"a column's type changed in the sidecar",
       [](const TieredRoot& r) {
         r.dir.write("t.parquet.qv5.schema.json", replaced(read_file(r.sidecar()), "\"int64\"", "\"int32\""));
       }},
      {"a column renamed in the sidecar",
       [](const TieredRoot& r) {
         r.dir.write("t.parquet.qv5.schema.json", replaced(read_file(r.sidecar()), "\"months\"", "\"mon\""));
       }},
      {"another table's sidecar",
       [](const TieredRoot& r) { r.dir.write("t.parquet.qv5.schema.json", read_file(r.dir.path("u.parquet.qv5.schema.json"))); }},
      {"a sidecar that is not UTF-8", [](const TieredRoot& r) { r.dir.write("t.parquet.qv5.schema.json", "{\"\xff\": 1}"); }},
      {"a sidecar that is not JSON", [](const TieredRoot& r) { r.dir.write("t.parquet.qv5.schema.json", "{\"columns\": "); }},
  };
  return all;
}

// Every road that reads an object of the gateway, each as one request.
// A road added to the gateway gets its row here.
struct Road {
  std::string name;
  http::Request req;
};
std::vector<Road> roads_of(const std::string& key) {
  const std::string target = "/qv5/" + key;
  return {
      {"GET", request("GET", target)},
      {"HEAD", request("HEAD", target)},
      {"range GET", request("GET", target, {{"Range", "bytes=-8"}})},
      {"conditional GET", request("GET", target, {{"If-None-Match", "\"0123\""}})},
      {"select", request("POST", target + "?select", {}, R"({"limit": 5})")},
  };
}

bool refused(const http::Response& r) {
  const std::string body(r.payload());
  return r.status == 500 && r.cause_told && body.find("the object cannot be read back") != std::string::npos &&
         body.find("PAR1") == std::string::npos && body.find("n1") == std::string::npos;
}

// The first read of a damaged object is refused (500, no byte of it) and
// the refusal is kept for the same files: no later request on any road
// decodes the container again (the core's build counter does not move).
TEST(S3GatewayRefusals, EveryRoadSharesOneVerdictAndNoneDecodesAgain) {
  for (const Damage& d : damages()) {
    for (const Road& first : roads_of("t.parquet")) {
      SCOPED_TRACE(d.name + ", first by " + first.name);
      TieredRoot root;
      d.apply(root);
      S3Gateway gw(root.dir.dir(), root.options());
      const http::Response r = gw.handle(first.req);
      // A select need not meet damage that only a whole decode finds (its
      // blocks may open); the GET that decodes it refuses it for the
      // select too (below).
      const bool only_decode_sees = first.name == "select" && d.name == "a container byte changed mid-payload";
      if (!only_decode_sees) {
        EXPECT_TRUE(refused(r)) << r.status << " " << r.payload();
      }
      const uint64_t decoded = gw.core.builds();
      EXPECT_LE(decoded, 1u);
      if (only_decode_sees) {
        EXPECT_TRUE(refused(gw.handle(request("GET", "/qv5/t.parquet"))));
      }
      const uint64_t after_first = gw.core.builds();
      for (const Road& again : roads_of("t.parquet")) {
        const http::Response a = gw.handle(again.req);
        EXPECT_TRUE(refused(a)) << again.name << ": " << a.status << " " << a.payload();
      }
      // The listing leaves it out, the other table listed.
      const http::Response listing = gw.handle(request("GET", "/qv5?list-type=2"));
      EXPECT_EQ(listing.status, 200);
      EXPECT_EQ(listing.payload().find("<Key>t.parquet</Key>"), std::string::npos);
      EXPECT_NE(listing.payload().find("<Key>u.parquet</Key>"), std::string::npos);
      EXPECT_EQ(gw.core.builds(), after_first + 1) << "a refused object was decoded again";
      // The other table is served as ever (built once, by the listing).
      EXPECT_EQ(gw.handle(request("GET", "/qv5/u.parquet")).status, 200);
      EXPECT_EQ(gw.core.builds(), after_first + 1);
    }
  }
}

// The verdict holds while the files are the same files: put right, the
// object is served again; a sidecar written before tiering sealed them
// (no seal) is served as it was.
TEST(S3GatewayRefusals, AVerdictLastsWhileTheFilesStayTheSame) {
  TieredRoot root;
  const std::string good_container = read_file(root.container()), good_sidecar = read_file(root.sidecar());
  int run = 0;
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    // A cache of its own: a cached object outlives a change of its files.
    S3GatewayOptions o;
    o.cache_dir = root.scratch.path("cache-" + std::to_string(++run));
    S3Gateway gw(root.dir.dir(), o);
    d.apply(root);
    EXPECT_TRUE(refused(gw.handle(request("GET", "/qv5/t.parquet"))));
    root.dir.write("t.parquet.qv5", good_container);
    root.dir.write("t.parquet.qv5.schema.json", good_sidecar);
    const http::Response r = gw.handle(request("GET", "/qv5/t.parquet"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.payload().substr(0, 4), "PAR1");
  }
  Json unsealed = json_loads(good_sidecar);
  unsealed.erase("seal");
  root.dir.write("t.parquet.qv5.schema.json", json_dumps(unsealed));
  S3GatewayOptions o;
  o.cache_dir = root.scratch.path("cache-unsealed");
  S3Gateway gw(root.dir.dir(), o);
  EXPECT_EQ(gw.handle(request("GET", "/qv5/t.parquet")).status, 200);
  const auto [code, answer] = gw.select("t.parquet", JsonRequest("{}"));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(answer["columns"], Json::parse(R"(["months", "name"])"));
  EXPECT_EQ(answer["row_count"], 40);
}


// ------------------------------------------------------- one identity

// A root holding a queryable container (t.csv) and a plain log container
// (notes.log), each a version of its content that another version replaces.
struct VersionedRoot : Root {
  static std::string content(const std::string& key, int version) {
    if (key == "t.csv") return test::table_csv(10 + version);
    std::string log;
    for (int i = 0; i < 20 + version; ++i)
      log += "2024-03-01 12:00:" + std::to_string(10 + i) + " INFO worker " + std::to_string(version) +
             " took job " + std::to_string(i) + "\n";
    return log;
  }
  // Writes version `version` of `key`'s container beside the root and
  // renames it over the one in place, as a tool replacing a file does.
  void place(const std::string& key, int version) const {
    const std::string staged = scratch.write(key + ".src", content(key, version));
    test::capture_stdout([&] {
      CompressOptions o;
      o.quiet = true;
      if (key == "t.csv") {
        o.keep_queryable = true;
        o.row_group = 10;
      }
      compress(key == "t.csv" ? "qcolumnar" : "log", staged, scratch.path(key + ".qv5"), o);
    });
    ASSERT_EQ(::rename(scratch.path(key + ".qv5").c_str(), dir.path(key + ".qv5").c_str()), 0);
  }
  // Changes one byte of `key`'s container in place, then puts its
  // modification time back: the size and time say nothing changed.
  void damage_in_place(const std::string& key, size_t at, char value) const {
    const std::string path = dir.path(key + ".qv5");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t where = at == SIZE_MAX ? before.st_size / 2 : static_cast<off_t>(at);
    char old = 0;
    const int rfd = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::pread(rfd, &old, 1, where), 1);
    ::close(rfd);
    const char now = value == 0 ? static_cast<char>(old ^ 0x10) : value;
    ASSERT_EQ(::pwrite(fd, &now, 1, where), 1);
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
};

// What a route reads: an object's bytes, the listing, or no object.
enum class Reads { object, select, listing, nothing };

// Every route of the gateway, each as one request of the object KEY. A
// route the gateway answers without a row here fails the test below.
struct Route {
  std::string id;  // method, target with KEY, sub-resource
  Reads reads;
  http::Headers headers;
};
std::vector<Route> all_routes() {
  return {
      {"GET /qv5/KEY", Reads::object, {}},
      {"GET /qv5/KEY", Reads::object, {{"Range", "bytes=-8"}}},
      {"GET /qv5/KEY", Reads::object, {{"If-None-Match", "OLD-ETAG"}}},
      {"GET /qv5/KEY", Reads::object, {{"If-Modified-Since", "OLD-DATE"}}},
      {"HEAD /qv5/KEY", Reads::object, {}},
      {"POST /qv5/KEY?select", Reads::select, {}},
      {"GET /qv5", Reads::listing, {}},
      {"HEAD /qv5", Reads::listing, {}},
      {"GET /qv5?list-type=2", Reads::listing, {}},
      {"HEAD /qv5?list-type=2", Reads::listing, {}},
      {"GET /qv5?location", Reads::nothing, {}},
      {"HEAD /qv5?location", Reads::nothing, {}},
      {"GET /_qv5/stats", Reads::nothing, {}},
      {"HEAD /_qv5/stats", Reads::nothing, {}},
      {"GET /_qv5/ticker", Reads::nothing, {}},
      {"HEAD /_qv5/ticker", Reads::nothing, {}},
  };
}

std::string with_key(std::string id, const std::string& key) {
  const size_t at = id.find("KEY");
  if (at != std::string::npos) id.replace(at, 3, key);
  return id;
}

http::Request route_request(const Route& route, const std::string& key, const std::string& old_etag,
                            const std::string& old_date) {
  const std::string id = with_key(route.id, key);
  const size_t space = id.find(' ');
  http::Headers headers = route.headers;
  for (auto& [name, value] : headers) {
    if (value == "OLD-ETAG") value = old_etag;
    if (value == "OLD-DATE") value = old_date;
  }
  const std::string method = id.substr(0, space);
  return request(method, id.substr(space + 1), headers, method == "POST" ? "{\"limit\": 100}" : "");
}

// The routes the gateway answers on a sound root, found by asking every
// method the server layer admits of every target and sub-resource.
std::set<std::string> answered_routes(S3Gateway& gw, const std::string& key) {
  std::set<std::string> found;
  const std::vector<std::pair<std::string, std::vector<std::string>>> targets = {
      {"/qv5", {"", "?list-type=2", "?location"}},
      {"/qv5/KEY", {"", "?select"}},
      {"/_qv5/stats", {""}},
      {"/_qv5/ticker", {""}},
  };
  for (const std::string& method : server_options("127.0.0.1", 0, "qv5-s3").methods)
    for (const auto& [target, queries] : targets)
      for (const std::string& query : queries) {
        const std::string id = method + " " + target + query;
        const http::Request req = request(method, with_key(target, key) + query, {}, "{}");
        if (gw.admit(req)) continue;
        if (gw.handle(req).status < 300) found.insert(id);
      }
  return found;
}

TEST(S3GatewayIdentity, EveryRouteAnswered) {
  Root root;
  test::make_container(root.dir, "t.csv.qv5", test::table_csv(5));
  S3Gateway gw(root.dir.dir(), root.options());
  std::set<std::string> in_table;
  for (const Route& r : all_routes()) in_table.insert(r.id);
  const std::set<std::string> answered = answered_routes(gw, "t.csv");
  for (const std::string& id : answered) EXPECT_TRUE(in_table.count(id)) << "a route without a row: " << id;
  for (const std::string& id : in_table) EXPECT_TRUE(answered.count(id)) << "a row of no route: " << id;
}

// The answer of one route about `key` after its container changed, checked
// against what that change must give: `now` the content the object must
// show (nullopt: the object cannot be read back).
void check_route(const Route& route, const std::string& key, const http::Response& r,
                 const std::optional<std::string>& now, const std::string& now_date) {
  const std::string body(r.payload());
  switch (route.reads) {
    case Reads::nothing:
      EXPECT_EQ(r.status, 200);
      return;
    case Reads::listing:
      EXPECT_EQ(r.status, 200);
      if (now) {
        EXPECT_NE(body.find("<Key>" + key + "</Key>"), std::string::npos);
        EXPECT_NE(body.find("&quot;" + md5_hex(*now) + "&quot;"), std::string::npos) << body;
        EXPECT_NE(body.find("<Size>" + std::to_string(now->size()) + "</Size>"), std::string::npos) << body;
      } else {
        EXPECT_EQ(body.find("<Key>" + key + "</Key>"), std::string::npos) << body;
      }
      return;
    case Reads::select:
      if (!now) {
        EXPECT_TRUE(refused(r)) << r.status << " " << body;
      } else if (key == "t.csv") {
        ASSERT_EQ(r.status, 200) << body;
        const Json answer = json_loads(body);
        // The table's rows after its header line.
        EXPECT_EQ(answer["row_count"].get<size_t>(), static_cast<size_t>(std::count(now->begin(), now->end(), '\n') - 1));
      } else {
        EXPECT_EQ(r.status, 409) << body;
      }
      return;
    case Reads::object:
      if (!now) {
        EXPECT_TRUE(refused(r)) << r.status << " " << body.substr(0, 200);
        return;
      }
      ASSERT_LT(r.status, 300) << body.substr(0, 200);
      EXPECT_EQ(header_of(r, "ETag"), "\"" + md5_hex(*now) + "\"");
      EXPECT_EQ(header_of(r, "Last-Modified"), now_date);
      EXPECT_EQ(body, r.status == 206 ? now->substr(now->size() - 8) : *now);
      return;
  }
}

// Whatever a route answers about an object comes from the files the object
// is now: after its container was replaced by another sound one, or changed
// in place with its size and modification time put back, no route answers
// from what was made of the old files, whether the gateway had answered
// every route before (its caches warm), was restarted on its disk cache,
// or is asked this route first.
TEST(S3GatewayIdentity, NoRouteAnswersFromTheOldFiles) {
  struct Change {
    std::string name;
    std::function<void(const VersionedRoot&, const std::string&)> apply;
    bool sound;
  };
  const int log_id = CODEC_ID.at("log"), qcol_id = CODEC_ID.at("qcolumnar");
  const std::vector<Change> changes = {
      {"replaced by another sound container", [](const VersionedRoot& r, const std::string& k) { r.place(k, 1); },
       true},
      {"format byte 02 -> 03 in place", [](const VersionedRoot& r, const std::string& k) { r.damage_in_place(k, 3, 3); },
       false},
      {"codec id moved in place",
       [&](const VersionedRoot& r, const std::string& k) {
         r.damage_in_place(k, 4, static_cast<char>(k == "t.csv" ? log_id : qcol_id));
       },
       false},
      {"a payload byte changed in place",
       [](const VersionedRoot& r, const std::string& k) { r.damage_in_place(k, SIZE_MAX, 0); }, false},
  };
  const std::vector<Route> routes = all_routes();
  for (const std::string key : {"t.csv", "notes.log"})
    for (const Change& change : changes)
      for (const char* world : {"warm", "restarted", "this route first"})
        for (size_t first = 0; first < (std::string(world) == "this route first" ? routes.size() : 1); ++first) {
          SCOPED_TRACE(key + ", " + change.name + ", " + world);
          VersionedRoot root;
          root.place(key, 0);
          const std::string old = VersionedRoot::content(key, 0);
          const std::string old_etag = "\"" + md5_hex(old) + "\"";
          // An older time than any file written now: a replacement shows a
          // later one.
          const time_t then = ::time(nullptr) - 100;
          set_mtime(root.dir.path(key + ".qv5"), then);
          const std::string old_date = http::http_date(then);
          std::optional<S3Gateway> gw;
          gw.emplace(root.dir.dir(), root.options());
          if (std::string(world) != "this route first")
            for (const Route& r : routes) gw->handle(route_request(r, key, old_etag, old_date));
          change.apply(root, key);
          if (std::string(world) == "restarted") {
            gw.reset();
            gw.emplace(root.dir.dir(), root.options());
          }
          struct stat now_st {};
          ASSERT_EQ(::stat(root.dir.path(key + ".qv5").c_str(), &now_st), 0);
          const std::string now_date = http::http_date(now_st.st_mtim.tv_sec);
          const std::optional<std::string> now =
              change.sound ? std::optional<std::string>(VersionedRoot::content(key, 1)) : std::nullopt;
          std::vector<size_t> order;
          for (size_t i = 0; i < routes.size(); ++i) order.push_back((first + i) % routes.size());
          for (size_t i : order) {
            SCOPED_TRACE(routes[i].id + (routes[i].headers.empty() ? "" : " " + routes[i].headers[0].first));
            const http::Response r = gw->handle(route_request(routes[i], key, old_etag, old_date));
            check_route(routes[i], key, r, now, now_date);
          }
        }
}

// ------------------------------------------------------- disk entries

// A disk entry of the cache is served only while it is what was written for
// its very object: damaged between two runs (a bit flipped on the medium,
// cut short or emptied by a crash before its blocks reached the disk),
// another object's entry copied or moved over it, or unreadable, every
// route of the restarted gateway, whichever asks first, answers with the
// object as its files are (its bytes, ETag and size, in the listing too),
// built again, never with what the entry holds now.
TEST(S3GatewayEntries, ADamagedEntryIsBuiltAgainOnEveryRoute) {
  const std::vector<Route> routes = all_routes();
  const std::vector<std::string> keys = {"t.csv", "notes.log"};
  for (const std::string& key : keys)
    for (const test::EntryDamage& damage : test::entry_damages())
      for (size_t first = 0; first < routes.size(); ++first) {
        SCOPED_TRACE(key + ", " + damage.name + ", first " + routes[first].id);
        const std::string other_key = key == keys[0] ? keys[1] : keys[0];
        VersionedRoot root;
        for (const std::string& k : keys) root.place(k, 0);
        const std::string content = VersionedRoot::content(key, 0);
        const std::string old_etag = "\"" + md5_hex(content) + "\"";
        struct stat st {};
        ASSERT_EQ(::stat(root.dir.path(key + ".qv5").c_str(), &st), 0);
        const std::string date = http::http_date(st.st_mtim.tv_sec);
        std::string entry, other;
        {
          S3Gateway gw(root.dir.dir(), root.options());
          ASSERT_EQ(gw.handle(request("GET", "/qv5/" + key)).status, 200);
          ASSERT_EQ(gw.handle(request("GET", "/qv5/" + other_key)).status, 200);
          entry = gw.core.cache_path(key);
          other = gw.core.cache_path(other_key);
        }
        ASSERT_TRUE(path_exists(entry));
        damage.apply(entry, other);
        const auto check = [&] {
          S3Gateway gw(root.dir.dir(), root.options());
          for (size_t i = 0; i < routes.size(); ++i) {
            const Route& route = routes[(first + i) % routes.size()];
            SCOPED_TRACE(route.id + (route.headers.empty() ? "" : " " + route.headers[0].first));
            const http::Response r = gw.handle(route_request(route, key, old_etag, date));
            if (route.headers.size() == 1 && route.headers[0].first.rfind("If-", 0) == 0) {
              // Asked with the object's own validators: not modified.
              EXPECT_EQ(r.status, 304);
              EXPECT_EQ(header_of(r, "ETag"), old_etag);
              continue;
            }
            check_route(route, key, r, content, date);
          }
          // At most once per object: a listing builds the other too where
          // its entry was damaged as well (swapped).
          EXPECT_LE(gw.core.builds(), keys.size());
        };
        if (damage.unprivileged)
          test::expect_as_unprivileged(check);
        else
          check();
      }
}

// Whether a read-only bind mount can be made here (it takes CAP_SYS_ADMIN).
bool read_only_mounts_allowed(const std::string& dir) {
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  const bool ok = ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  ::umount2(dir.c_str(), MNT_DETACH);
  return ok;
}

// A cache that cannot take an entry (its disk full, its folder made
// read-only after the gateway started, a read-only mount over it): every
// route answers with the object, built outside the cache and kept in no
// entry, as an object over the budget is.
TEST(S3GatewayEntries, ACacheThatCannotBeWrittenServesTheObjectUncached) {
  enum class World { full_disk, read_only_mode, read_only_mount };
  std::vector<std::pair<World, std::string>> worlds = {
      {World::read_only_mode, "its folder made read-only (mode 0500, no root powers)"}};
  {
    const TempDir probe("qv5-s3-probe-");
    const test::SmallDisk disk(probe.path("disk"));
    if (disk.mounted())
      worlds.push_back({World::full_disk, "its disk full"});
    else
      std::printf("not run: a full cache disk (%s)\n", disk.why().c_str());
    if (read_only_mounts_allowed(probe.dir()))
      worlds.push_back({World::read_only_mount, "a read-only mount over it"});
    else
      std::printf("not run: a read-only mount (not permitted here)\n");
  }
  const std::vector<Route> routes = all_routes();
  for (const auto& [world, world_name] : worlds)
    for (const std::string key : {"t.csv", "notes.log"}) {
      SCOPED_TRACE(world_name + ", " + key);
      VersionedRoot root;
      root.place(key, 0);
      std::optional<test::SmallDisk> disk;
      S3GatewayOptions o = root.options();
      if (world == World::full_disk) {
        disk.emplace(root.scratch.path("disk"));
        ASSERT_TRUE(disk->mounted()) << disk->why();
        o.cache_dir = disk->dir() + "/cache";
      }
      const std::string cache = *o.cache_dir;
      const std::string content = VersionedRoot::content(key, 0);
      struct stat st {};
      ASSERT_EQ(::stat(root.dir.path(key + ".qv5").c_str(), &st), 0);
      const std::string date = http::http_date(st.st_mtim.tv_sec);
      const auto check = [&] {
        S3Gateway gw(root.dir.dir(), o);
        switch (world) {
          case World::full_disk: disk->fill(); break;
          case World::read_only_mode: ASSERT_EQ(::chmod(cache.c_str(), 0500), 0); break;
          case World::read_only_mount:
            ASSERT_EQ(::mount(cache.c_str(), cache.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            ASSERT_EQ(::mount(nullptr, cache.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
            break;
        }
        for (const Route& route : routes) {
          if (!route.headers.empty()) continue;
          SCOPED_TRACE(route.id);
          check_route(route, key, gw.handle(route_request(route, key, "", date)), content, date);
        }
        EXPECT_EQ(TempDir::entries_of(cache), std::vector<std::string>{cold_tier::SCRATCH_DIR});
      };
      if (world == World::read_only_mode)
        test::expect_as_unprivileged(check);
      else
        check();
      switch (world) {
        case World::full_disk: disk->free(); break;
        case World::read_only_mode: ::chmod(cache.c_str(), 0700); break;
        case World::read_only_mount: ::umount2(cache.c_str(), MNT_DETACH); break;
      }
    }
}

}  // namespace
}  // namespace qv5::s3
