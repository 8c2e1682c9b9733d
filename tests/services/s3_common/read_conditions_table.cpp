// One table of what a read, a select and a delete name beside their key (a
// condition, a range's validator, a customer key, an expected owner, a
// header sent twice) through the three services that serve objects: the
// object store, the S3 read gateway and the cold-tier gateway, each the
// built program on 127.0.0.1 with one object, asked with heads written out
// byte for byte. Each ask is honoured as HTTP and S3 define it, or refused
// with the status S3 gives; never answered as if it had not been sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/http_server/http_server.hpp"
#include "core/json.hpp"
#include "engine/qv5.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

const std::string kBin = QV5_BIN_DIR;

// A reply as it came: status, head fields and body.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::optional<std::string> field(const std::string& name) const {
    const std::string at = "\r\n" + name + ": ";
    const size_t from = head.find(at);
    if (from == std::string::npos) return std::nullopt;
    const size_t to = head.find("\r\n", from + at.size());
    return head.substr(from + at.size(), to - from - at.size());
  }
};

// One request on a connection of its own: `fields` are whole header lines,
// sent as written (a field twice is sent twice).
Reply ask(int port, const std::string& method, const std::string& target, const std::vector<std::string>& fields,
          const std::string& body = "") {
  test::LoopbackClient c(static_cast<uint16_t>(port));
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  for (const std::string& f : fields) head += f + "\r\n";
  if (method == "POST" || method == "PUT") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  c.send(head + "\r\n" + body);
  const std::string raw = c.read_all(std::chrono::seconds(60));
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.head = raw.substr(0, end);
  r.body = method == "HEAD" ? std::string() : raw.substr(end + 4);
  return r;
}

// A service program started on port 0, its port read from its banner.
struct Service {
  Service(const char* name, const std::string& exe, const std::vector<std::string>& args, std::string object,
          std::optional<std::string> select)
      : name(name), object(std::move(object)), select(std::move(select)),
        program(kBin + "/" + exe, args, {"QV5_CLOUD_TOKEN", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY",
                                         "QV5_S3_ACCESS_KEY", "QV5_S3_SECRET_KEY", "QV5_COLDTIER_TOKEN"}) {
    const std::string banner = program.line();
    const size_t at = banner.find("http://127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(banner.c_str() + at + 17);
  }
  const char* name;
  std::string object;                 // the object's target
  std::optional<std::string> select;  // its select's target, where it has one
  test::ServiceProgram program;
  int port = 0;
};

// What a row expects of a service: a status (0: the service does not take
// the request) and what the body is then.
enum class Body { whole, tail, none, any };
struct Want {
  int status;
  Body body = Body::any;
};

std::string md5_base64(const std::string& bytes) {
  std::string raw;
  const std::string hex = md5_hex(bytes);
  for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return base64_encode(raw);
}

// A moment written with strftime's `format`, in UTC.
std::string spelt(time_t when, const char* format) {
  struct tm tm {};
  ::gmtime_r(&when, &tm);
  char text[64];
  return std::string(text, ::strftime(text, sizeof text, format, &tm));
}

// The IMF-fixdate of a moment under the name of the day after its own.
std::string other_weekday(time_t when) {
  return spelt(when + 86400, "%a") + http::http_date(when).substr(3);
}

class ReadConditions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 40; ++i) csv_ += std::to_string(i) + ",user" + std::to_string(i % 7) + "\n";
    csv_ = "id,name\n" + csv_;
    const std::string source = dir_.write("t.csv", csv_);
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress("qcolumnar", source, root_.path("t.csv.qv5"), o);
  }
  test::TempDir dir_{"qv5-conditions-"}, root_{"qv5-conditions-root-"}, store_{"qv5-conditions-store-"};
  std::string csv_;
};

TEST_F(ReadConditions, EveryServiceHonoursOrRefusesWhatAReadNames) {
  Service services[] = {
      {"store", "qv5_cloud", {"serve", store_.path("root"), "--port", "0"}, "/qv5/t.csv", "/qv5/t.csv?select"},
      {"s3 gateway", "s3_read_gateway", {"serve", root_.dir(), "--port", "0", "--cache", dir_.path("c1")},
       "/qv5/t.csv", "/qv5/t.csv?select="},
      {"cold-tier gateway", "parquet_cold_gateway", {"serve", root_.dir(), "--port", "0", "--cache", dir_.path("c2")},
       "/t.csv", std::nullopt},
  };
  for (const Service& s : services) ASSERT_NE(s.port, 0) << s.name;
  ASSERT_EQ(ask(services[0].port, "PUT", "/qv5/t.csv", {}, csv_).status, 200);

  const std::string key(32, 'k');
  const std::string customer_key = "x-amz-server-side-encryption-customer-key: " + base64_encode(key);
  const std::string customer_algorithm = "x-amz-server-side-encryption-customer-algorithm: AES256";
  const std::string select_body = R"({"where": {"id": [3, 5]}})";
  const std::string sql_body = R"({"sql": "SELECT * FROM t.csv WHERE id >= 3 AND id <= 5"})";
  const std::string past = http::http_date(946684800);     // 2000
  const std::string future = http::http_date(4102444800);  // 2100
  constexpr size_t kFrom = 25;  // where a resumed download starts

  struct Row {
    const char* what;
    const char* method;  // "SELECT" is the service's select (a POST), "SQL" the store's /sql
    std::vector<std::string> fields;  // ETAG and MODIFIED stand for the object's own
    Want store, gateway, cold;
    const char* query = "";  // after the object's target
  };
  const std::string range = "Range: bytes=" + std::to_string(kFrom) + "-";
  const Row rows[] = {
      // A resumed download: the range of the version the client holds, or the whole object.
      {"a range", "GET", {range}, {206, Body::tail}, {206, Body::tail}, {206, Body::tail}},
      {"If-Range with its ETag", "GET", {range, "If-Range: ETAG"}, {206, Body::tail}, {206, Body::tail},
       {206, Body::tail}},
      {"If-Range with another ETag", "GET", {range, "If-Range: \"0123456789abcdef0123456789abcdef\""},
       {200, Body::whole}, {200, Body::whole}, {200, Body::whole}},
      {"If-Range with its ETag made weak", "GET", {range, "If-Range: W/ETAG"}, {200, Body::whole},
       {200, Body::whole}, {200, Body::whole}},
      // (Its Last-Modified names it only a second after it was written: see
      // ADateNamesOneVersionOnlyOnceItsSecondHasPassed.)
      {"If-Range with an earlier date", "GET", {range, "If-Range: " + past}, {200, Body::whole},
       {200, Body::whole}, {200, Body::whole}},
      {"If-Range that is no validator", "GET", {range, "If-Range: yesterday"}, {200, Body::whole},
       {200, Body::whole}, {200, Body::whole}},
      {"If-Range without a range", "GET", {"If-Range: \"0123456789abcdef0123456789abcdef\""}, {200, Body::whole},
       {200, Body::whole}, {200, Body::whole}},
      {"HEAD, If-Range with another ETag", "HEAD", {range, "If-Range: \"0123456789abcdef0123456789abcdef\""},
       {200, Body::none}, {200, Body::none}, {200, Body::none}},
      // Sent empty, it names no validator: a condition that cannot hold.
      {"If-Range sent empty", "GET", {range, "If-Range: "}, {200, Body::whole}, {200, Body::whole},
       {200, Body::whole}},
      // A header that names one value, sent twice.
      {"two Range lines", "GET", {range, "Range: bytes=0-3"}, {400}, {400}, {400}},
      {"two If-Range lines", "GET", {range, "If-Range: ETAG", "If-Range: ETAG"}, {400}, {400}, {400}},
      {"two If-Unmodified-Since lines", "GET", {"If-Unmodified-Since: " + future, "If-Unmodified-Since: " + past},
       {400}, {400}, {400}},
      {"HEAD, two Range lines", "HEAD", {range, "Range: bytes=0-3"}, {400}, {400}, {400}},
      // If-Match is a list, which a client may split over lines.
      {"two If-Match lines, the second its ETag", "GET", {"If-Match: \"other\"", "If-Match: ETAG"},
       {200, Body::whole}, {200, Body::whole}, {200, Body::whole}},
      // The conditions of a GET.
      {"If-Match another ETag", "GET", {"If-Match: \"other\""}, {412}, {412}, {412}},
      {"If-None-Match *", "GET", {"If-None-Match: *"}, {304, Body::none}, {304, Body::none}, {304, Body::none}},
      {"If-Unmodified-Since an earlier date", "GET", {"If-Unmodified-Since: " + past}, {412}, {412}, {412}},
      {"If-Modified-Since a later date", "GET", {"If-Modified-Since: " + future}, {304, Body::none},
       {304, Body::none}, {304, Body::none}},
      // A select is held to the conditions its GET is (412 where a GET is 304).
      {"select", "SELECT", {}, {200}, {200}, {0}},
      {"select, If-Match its ETag", "SELECT", {"If-Match: ETAG"}, {200}, {200}, {0}},
      {"select, If-Match another ETag", "SELECT", {"If-Match: \"other\""}, {412}, {412}, {0}},
      {"select, If-None-Match *", "SELECT", {"If-None-Match: *"}, {412}, {412}, {0}},
      {"select, If-None-Match its ETag", "SELECT", {"If-None-Match: ETAG"}, {412}, {412}, {0}},
      {"select, If-Unmodified-Since an earlier date", "SELECT", {"If-Unmodified-Since: " + past}, {412}, {412}, {0}},
      {"select, If-Modified-Since a later date", "SELECT", {"If-Modified-Since: " + future}, {412}, {412}, {0}},
      {"select, If-Unmodified-Since a later date", "SELECT", {"If-Unmodified-Since: " + future}, {200}, {200}, {0}},
      // A customer key: no object here is stored under one.
      {"a customer key", "GET", {customer_algorithm, customer_key,
        "x-amz-server-side-encryption-customer-key-MD5: " + md5_base64(key)}, {400}, {400}, {400}},
      {"a customer key whose MD5 is wrong", "GET", {customer_algorithm, customer_key,
        "x-amz-server-side-encryption-customer-key-MD5: " + md5_base64("other")}, {400}, {400}, {400}},
      {"a customer key's algorithm alone", "GET", {customer_algorithm}, {400}, {400}, {400}},
      {"HEAD, a customer key", "HEAD", {customer_algorithm, customer_key,
        "x-amz-server-side-encryption-customer-key-MD5: " + md5_base64(key)}, {400}, {400}, {400}},
      {"select, a customer key", "SELECT", {customer_algorithm, customer_key,
        "x-amz-server-side-encryption-customer-key-MD5: " + md5_base64(key)}, {400}, {400}, {0}},
      // An upload's server-side encryption, named on a read: S3 refuses it there.
      {"x-amz-server-side-encryption", "GET", {"x-amz-server-side-encryption: AES256"}, {400}, {400}, {400}},
      {"HEAD, a KMS key", "HEAD", {"x-amz-server-side-encryption: aws:kms",
        "x-amz-server-side-encryption-aws-kms-key-id: k"}, {400}, {400}, {400}},
      {"an encryption context", "GET", {"x-amz-server-side-encryption-context: e30="}, {400}, {400}, {400}},
      {"select, x-amz-server-side-encryption", "SELECT", {"x-amz-server-side-encryption: AES256"}, {400}, {400},
       {0}},
      // A version, a part or a response override is not served as the plain object.
      {"?versionId", "GET", {}, {501}, {501}, {501}, "?versionId=null"},
      {"HEAD, ?versionId", "HEAD", {}, {501}, {501}, {501}, "?versionId=3"},
      {"?partNumber", "GET", {}, {501}, {501}, {501}, "?partNumber=1"},
      {"?response-content-type", "GET", {}, {501}, {501}, {501}, "?response-content-type=text/plain"},
      {"?response-content-disposition", "GET", {}, {501}, {501}, {501},
       "?response-content-disposition=attachment"},
      // The store's statement reads its one object under the conditions a select is held to.
      {"sql", "SQL", {}, {200}, {0}, {0}},
      {"sql, If-Match its ETag", "SQL", {"If-Match: ETAG"}, {200}, {0}, {0}},
      {"sql, If-Match another ETag", "SQL", {"If-Match: \"other\""}, {412}, {0}, {0}},
      {"sql, If-None-Match *", "SQL", {"If-None-Match: *"}, {412}, {0}, {0}},
      {"sql, If-None-Match its ETag", "SQL", {"If-None-Match: ETAG"}, {412}, {0}, {0}},
      {"sql, If-Unmodified-Since an earlier date", "SQL", {"If-Unmodified-Since: " + past}, {412}, {0}, {0}},
      {"sql, If-Modified-Since a later date", "SQL", {"If-Modified-Since: " + future}, {412}, {0}, {0}},
      {"sql, If-Unmodified-Since a later date", "SQL", {"If-Unmodified-Since: " + future}, {200}, {0}, {0}},
      {"sql, an expected bucket owner", "SQL", {"x-amz-expected-bucket-owner: 999999999999"}, {403}, {0}, {0}},
      {"sql, a customer key", "SQL", {customer_algorithm, customer_key,
        "x-amz-server-side-encryption-customer-key-MD5: " + md5_base64(key)}, {400}, {0}, {0}},
      {"sql, x-amz-server-side-encryption", "SQL", {"x-amz-server-side-encryption: AES256"}, {400}, {0}, {0}},
      // An owner none of them can confirm.
      {"an expected bucket owner", "GET", {"x-amz-expected-bucket-owner: 999999999999"}, {403}, {403}, {403}},
      {"HEAD, an expected bucket owner", "HEAD", {"x-amz-expected-bucket-owner: 999999999999"}, {403}, {403},
       {403}},
      // Two owners name none that could be the one meant: the request is
      // malformed before any owner is compared.
      {"two expected bucket owners", "GET",
       {"x-amz-expected-bucket-owner: 999999999999", "x-amz-expected-bucket-owner: 111111111111"}, {400}, {400},
       {400}},
      {"HEAD, the same expected bucket owner twice", "HEAD",
       {"x-amz-expected-bucket-owner: 999999999999", "x-amz-expected-bucket-owner: 999999999999"}, {400}, {400},
       {400}},
      {"select, two expected bucket owners", "SELECT",
       {"x-amz-expected-bucket-owner: 999999999999", "X-Amz-Expected-Bucket-Owner: 111111111111"}, {400}, {400},
       {0}},
      {"select, an expected bucket owner", "SELECT", {"x-amz-expected-bucket-owner: 999999999999"}, {403}, {403},
       {0}},
      // A delete under a condition removes only the object it names; the
      // gateways delete nothing.
      {"DELETE, If-Match another ETag", "DELETE", {"If-Match: \"other\""}, {412}, {405}, {501}},
      {"DELETE, an expected bucket owner", "DELETE", {"x-amz-expected-bucket-owner: 999999999999"}, {403}, {403},
       {501}},
      {"DELETE, two expected bucket owners", "DELETE",
       {"x-amz-expected-bucket-owner: 999999999999", "x-amz-expected-bucket-owner: 111111111111"}, {400}, {400},
       {400}},
  };

  for (const Service& s : services) {
    const Reply plain = ask(s.port, "GET", s.object, {});
    ASSERT_EQ(plain.status, 200) << s.name << ": " << plain.head;
    ASSERT_EQ(plain.body, csv_) << s.name;
    const std::string etag = plain.field("ETag").value_or("");
    const std::string modified = plain.field("Last-Modified").value_or("");
    ASSERT_FALSE(etag.empty()) << s.name;
    ASSERT_FALSE(modified.empty()) << s.name;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(s.name) + ", " + row.what);
      const Want& want = &s == &services[0] ? row.store : &s == &services[1] ? row.gateway : row.cold;
      if (want.status == 0) continue;
      std::vector<std::string> fields;
      for (std::string f : row.fields) {
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"ETAG", etag}, {"MODIFIED", modified}})
          if (const size_t at = f.find(mark); at != std::string::npos) f.replace(at, mark.size(), value);
        fields.push_back(f);
      }
      const bool select = std::string(row.method) == "SELECT" || std::string(row.method) == "SQL";
      const Reply got = std::string(row.method) == "SQL" ? ask(s.port, "POST", "/sql", fields, sql_body)
                        : select ? ask(s.port, "POST", *s.select, fields, select_body)
                                 : ask(s.port, row.method, s.object + row.query, fields);
      EXPECT_EQ(got.status, want.status) << got.head << "\n" << got.body;
      switch (want.body) {
        case Body::whole: EXPECT_EQ(got.body, csv_); break;
        case Body::tail: EXPECT_EQ(got.body, csv_.substr(kFrom)); break;
        case Body::none: EXPECT_EQ(got.body, ""); break;
        case Body::any: break;
      }
      if (select && got.status == 200) {
        EXPECT_NE(got.body.find("\"row_count\": 3"), std::string::npos) << got.body;
      }
    }
    // Nothing refused above removed the object, and a delete of the object
    // it names goes ahead.
    EXPECT_EQ(ask(s.port, "GET", s.object, {}).body, csv_) << s.name;
  }
  EXPECT_EQ(ask(services[0].port, "DELETE", services[0].object,
                {"If-Match: " + ask(services[0].port, "HEAD", services[0].object, {}).field("ETag").value_or("")})
                .status,
            204);
  EXPECT_EQ(ask(services[0].port, "GET", services[0].object, {}).status, 404);
}

// A time of the realtime clock, in nanoseconds since the epoch.
int64_t clock_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr int64_t kSecond = 1'000'000'000;

void sleep_until(int64_t at) {
  while (clock_ns() < at) ::usleep(static_cast<useconds_t>(std::min<int64_t>((at - clock_ns()) / 1000 + 1, 200000)));
}

// Waits for the next second to begin: a store's writes in the second it
// started in may follow a removal an earlier run made in it.
void past_this_second() { sleep_until((clock_ns() / kSecond + 1) * kSecond + 10'000'000); }

// Seconds since the epoch of an IMF-fixdate; -1 for anything else.
int64_t date_seconds(const std::string& date) {
  struct tm tm {};
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return end && *end == '\0' ? static_cast<int64_t>(::timegm(&tm)) : -1;
}

// The store's object `name` made as of `when`: its sidecar's time and its
// container's, as if it had been put then.
void date_object(const std::string& root, const std::string& name, time_t when) {
  const std::string sidecar = root + "/" + name + ".qv5meta";
  Json m = json_loads(read_file(sidecar));
  m["ts"] = static_cast<int64_t>(when);
  write_file(sidecar, json_dumps(m));
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + name + ".qv5").c_str(), times, 0), 0);
}

// A resumed download under If-Range with a date gets its range only where
// the date names one version: the server knows no other version was made in
// its second, and it was made at least a second before the reply (HTTP's
// strong date). The store knows of the versions it wrote; a container
// placed in it by hand, and the files the gateways serve, are other
// programs' writes, which may have come twice in one second: their dates
// name no version, and the whole object is sent, never one version's tail
// on another's head. (An object whose time is ahead of the clock, which
// every reply is made within, is within its second too.)
TEST_F(ReadConditions, ADateNamesAVersionOnlyWhereItsServerKnowsItAloneInItsSecond) {
  test::TempDir root{"qv5-if-range-root-"}, store{"qv5-if-range-store-"};
  const std::string source = dir_.write("late.csv", csv_);
  const time_t now = ::time(nullptr);
  const std::pair<const char*, time_t> objects[] = {{"early.csv", now - 86400}, {"late.csv", now + 86400}};
  ASSERT_TRUE(std::filesystem::create_directories(store.path("root")));
  for (const auto& [name, when] : objects) {
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress("qcolumnar", source, root.path(std::string(name) + ".qv5"), o);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root.path(std::string(name) + ".qv5").c_str(), times, 0), 0);
  }
  // The store's own early copy placed by hand: its time is its file's.
  const std::string by_hand = store.path("root/by-hand.csv.qv5");
  std::filesystem::copy_file(root.path("early.csv.qv5"), by_hand);
  const struct timespec early_times[2] = {{now - 86400, 0}, {now - 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, by_hand.c_str(), early_times, 0), 0);
  Service services[] = {
      {"store", "qv5_cloud", {"serve", store.path("root"), "--port", "0"}, "/qv5/", std::nullopt},
      {"s3 gateway", "s3_read_gateway", {"serve", root.dir(), "--port", "0", "--cache", dir_.path("d1")}, "/qv5/",
       std::nullopt},
      {"cold-tier gateway", "parquet_cold_gateway", {"serve", root.dir(), "--port", "0", "--cache", dir_.path("d2")},
       "/", std::nullopt},
  };
  ASSERT_NE(services[0].port, 0);
  past_this_second();
  for (const auto& [name, when] : objects) {
    ASSERT_EQ(ask(services[0].port, "PUT", services[0].object + name, {}, csv_).status, 200);
    date_object(store.path("root"), name, when);
  }
  struct Object {
    std::string name;
    time_t when;
    bool known;  // the store wrote it
  };
  constexpr size_t kFrom = 25;
  for (const Service& s : services) {
    ASSERT_NE(s.port, 0) << s.name;
    std::vector<Object> asked = {{"early.csv", now - 86400, &s == &services[0]}, {"late.csv", now + 86400, &s == &services[0]}};
    if (&s == &services[0]) asked.push_back({"by-hand.csv", now - 86400, false});
    for (const Object& object : asked) {
      SCOPED_TRACE(std::string(s.name) + ", " + object.name);
      const std::string target = s.object + object.name;
      const Reply plain = ask(s.port, "GET", target, {});
      ASSERT_EQ(plain.status, 200) << plain.head;
      ASSERT_EQ(plain.field("Last-Modified").value_or(""), http::http_date(object.when));
      // Only the Last-Modified value itself names the version: the same
      // date spelt in HTTP's obsolete forms, or under another weekday, is
      // no validator the reply carried.
      const std::pair<std::string, bool> dates[] = {
          {http::http_date(object.when), object.known && object.when < now},
          {other_weekday(object.when), false},
          {spelt(object.when, "%A, %d-%b-%y %H:%M:%S GMT"), false},  // RFC 850
          {spelt(object.when, "%a %b %e %H:%M:%S %Y"), false},       // asctime
      };
      for (const auto& [date, names_it] : dates) {
        SCOPED_TRACE("If-Range: " + date);
        const Reply got =
            ask(s.port, "GET", target, {"Range: bytes=" + std::to_string(kFrom) + "-", "If-Range: " + date});
        if (names_it) {
          EXPECT_EQ(got.status, 206) << got.head;
          EXPECT_EQ(got.body, csv_.substr(kFrom));
        } else {
          EXPECT_EQ(got.status, 200) << got.head;
          EXPECT_EQ(got.body, csv_);
        }
      }
      // Its entity tag names it on every service.
      const Reply tagged = ask(s.port, "GET", target,
                               {"Range: bytes=" + std::to_string(kFrom) + "-", "If-Range: " + *plain.field("ETag")});
      EXPECT_EQ(tagged.status, 206) << tagged.head;
      EXPECT_EQ(tagged.body, csv_.substr(kFrom));
    }
  }
}

// A version is named by its date only once a second has passed since it was
// made, at the exact time its file was modified: not as soon as the second
// its Last-Modified is cut to is over. A version whose file says it was
// modified at 0.95 s into its second W is asked for, under If-Range with
// that date, in the second after (W + 1 s to W + 1.95 s): the whole object,
// since another version made before W + 1 s would carry the same date. An
// attempt the machine made too slow to land in that window (the date is
// then strong) is made again with a new version; what is asserted never
// depends on how fast the reply came. Once a second has passed the range is
// served by the store, which wrote the version alone in its second; the
// gateways, whose files other programs write, never take a date for it.
TEST_F(ReadConditions, AVersionMadeLessThanASecondAgoIsNotNamedByItsDate) {
  test::TempDir root{"qv5-exact-root-"}, store{"qv5-exact-store-"};
  ASSERT_TRUE(std::filesystem::create_directories(store.path("root")));
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  compress("qcolumnar", dir_.write("fresh.csv", csv_), root.path("fresh.csv.qv5"), o);
  Service services[] = {
      {"store", "qv5_cloud", {"serve", store.path("root"), "--port", "0"}, "/qv5/fresh.csv", std::nullopt},
      {"s3 gateway", "s3_read_gateway", {"serve", root.dir(), "--port", "0", "--cache", dir_.path("e1")},
       "/qv5/fresh.csv", std::nullopt},
      {"cold-tier gateway", "parquet_cold_gateway", {"serve", root.dir(), "--port", "0", "--cache", dir_.path("e2")},
       "/fresh.csv", std::nullopt},
  };
  const std::string files[] = {store.path("root/fresh.csv.qv5"), root.path("fresh.csv.qv5"),
                               root.path("fresh.csv.qv5")};
  constexpr size_t kFrom = 25;
  const std::string range = "Range: bytes=" + std::to_string(kFrom) + "-";
  past_this_second();
  for (size_t i = 0; i < std::size(services); ++i) {
    const Service& s = services[i];
    SCOPED_TRACE(s.name);
    ASSERT_NE(s.port, 0);
    bool decided = false;
    int64_t made = 0;
    std::string date;
    for (int attempt = 0; attempt < 20 && !decided; ++attempt) {
      // A new version: the store's by an upload, the gateways' by their file
      // changing now.
      if (i == 0) {
        ASSERT_EQ(ask(s.port, "PUT", s.object, {}, csv_).status, 200);
      } else {
        ASSERT_EQ(::utimensat(AT_FDCWD, files[i].c_str(), nullptr, 0), 0);
      }
      date = ask(s.port, "HEAD", s.object, {}).field("Last-Modified").value_or("");
      const int64_t second = date_seconds(date);
      ASSERT_GE(second, 0) << date;
      // Its file says it was made late in that second.
      made = second * kSecond + 950'000'000;
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(second), 950'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, files[i].c_str(), times, 0), 0) << files[i];
      sleep_until((second + 1) * kSecond + 10'000'000);
      const Reply got = ask(s.port, "GET", s.object, {range, "If-Range: " + date});
      if (clock_ns() >= made + kSecond) continue;  // too slow to show it: made again
      decided = true;
      EXPECT_EQ(got.status, 200) << got.head;
      EXPECT_EQ(got.body, csv_);
    }
    ASSERT_TRUE(decided) << "no attempt came within a second of the version";
    // A second after it was made, the date names it alone, where the
    // server knows it was.
    sleep_until(made + kSecond + 10'000'000);
    const Reply later = ask(s.port, "GET", s.object, {range, "If-Range: " + date});
    EXPECT_EQ(later.status, i == 0 ? 206 : 200) << later.head;
    EXPECT_EQ(later.body, i == 0 ? csv_.substr(kFrom) : csv_);
  }
}

// Two versions made within one second share their Last-Modified: a download
// of the first, resumed under If-Range with that date more than a second
// later, gets the second version whole (200), never its tail to splice onto
// the first version's head. The store records the shared second as it
// writes the second version, whether it replaced the first or came after
// its removal, and keeps the record over a restart; the gateways' files are
// written by other programs, so their dates name no version at all.
TEST_F(ReadConditions, TwoVersionsOfOneSecondAreNeverSpliced) {
  std::string other = csv_;
  for (size_t at = 0; (at = other.find("user", at)) != std::string::npos; at += 4) other.replace(at, 4, "USER");
  ASSERT_EQ(other.size(), csv_.size());
  constexpr size_t kFrom = 25;
  const std::string range = "Range: bytes=" + std::to_string(kFrom) + "-";

  // The gateways: two files at one name, modified 0.2 s and 0.7 s into a
  // second long past.
  {
    test::TempDir root{"qv5-splice-root-"};
    CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    compress("qcolumnar", dir_.write("v1.csv", csv_), dir_.path("v1.qv5"), o);
    compress("qcolumnar", dir_.write("v2.csv", other), dir_.path("v2.qv5"), o);
    const time_t second = ::time(nullptr) - 100;
    auto place = [&](const std::string& from, long ns) {
      std::filesystem::copy_file(from, root.path("s.csv.qv5.tmp"));
      const struct timespec times[2] = {{second, ns}, {second, ns}};
      ASSERT_EQ(::utimensat(AT_FDCWD, root.path("s.csv.qv5.tmp").c_str(), times, 0), 0);
      std::filesystem::rename(root.path("s.csv.qv5.tmp"), root.path("s.csv.qv5"));
    };
    Service gateways[] = {
        {"s3 gateway", "s3_read_gateway", {"serve", root.dir(), "--port", "0", "--cache", dir_.path("f1")},
         "/qv5/s.csv", std::nullopt},
        {"cold-tier gateway", "parquet_cold_gateway", {"serve", root.dir(), "--port", "0", "--cache", dir_.path("f2")},
         "/s.csv", std::nullopt},
    };
    for (const Service& s : gateways) {
      SCOPED_TRACE(s.name);
      ASSERT_NE(s.port, 0);
      place(dir_.path("v1.qv5"), 200'000'000);
      const Reply first = ask(s.port, "GET", s.object, {"Range: bytes=0-" + std::to_string(kFrom - 1)});
      ASSERT_EQ(first.status, 206) << first.head;
      const std::string date = first.field("Last-Modified").value_or("");
      ASSERT_EQ(date, http::http_date(second));
      place(dir_.path("v2.qv5"), 700'000'000);
      const Reply resumed = ask(s.port, "GET", s.object, {range, "If-Range: " + date});
      EXPECT_EQ(resumed.status, 200) << resumed.head;
      EXPECT_EQ(resumed.body, other);
      // A resume under the second version's tag gets its range.
      const Reply tagged = ask(s.port, "GET", s.object, {range, "If-Range: " + *resumed.field("ETag")});
      EXPECT_EQ(tagged.status, 206) << tagged.head;
      EXPECT_EQ(tagged.body, other.substr(kFrom));
      std::filesystem::remove(root.path("s.csv.qv5"));
    }
  }

  // The store: two uploads of one key within one second, the second
  // replacing the first or following its removal.
  test::TempDir store{"qv5-splice-store-"};
  const std::vector<std::string> serve = {"serve", store.path("root"), "--port", "0"};
  std::optional<Service> cloud(std::in_place, "store", "qv5_cloud", serve, "/qv5/", std::nullopt);
  ASSERT_NE(cloud->port, 0);
  const struct {
    const char* key;
    bool removed_between;
  } ways[] = {{"replaced.csv", false}, {"removed.csv", true}};
  std::vector<std::pair<std::string, std::string>> asked;  // target, the first version's date
  for (const auto& way : ways) {
    SCOPED_TRACE(way.key);
    const std::string target = cloud->object + way.key;
    std::string date;
    for (int attempt = 0; attempt < 10 && date.empty(); ++attempt) {
      past_this_second();
      ASSERT_EQ(ask(cloud->port, "PUT", target, {}, csv_).status, 200);
      const Reply first = ask(cloud->port, "GET", target, {"Range: bytes=0-" + std::to_string(kFrom - 1)});
      ASSERT_EQ(first.status, 206) << first.head;
      ASSERT_EQ(first.body, csv_.substr(0, kFrom));
      if (way.removed_between) {
        ASSERT_EQ(ask(cloud->port, "DELETE", target, {}).status, 204);
      }
      ASSERT_EQ(ask(cloud->port, "PUT", target, {}, other).status, 200);
      const std::string second = ask(cloud->port, "HEAD", target, {}).field("Last-Modified").value_or("");
      if (second == first.field("Last-Modified")) date = second;  // else made again, in one second
    }
    ASSERT_FALSE(date.empty()) << "no two uploads landed within one second";
    asked.emplace_back(target, date);
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "as written" : "after a restart");
    for (const auto& [target, date] : asked) {
      SCOPED_TRACE(target);
      sleep_until((date_seconds(date) + 2) * kSecond + 10'000'000);
      const Reply resumed = ask(cloud->port, "GET", target, {range, "If-Range: " + date});
      EXPECT_EQ(resumed.status, 200) << resumed.head;
      EXPECT_EQ(resumed.body, other);
      const Reply tagged = ask(cloud->port, "GET", target, {range, "If-Range: " + *resumed.field("ETag")});
      EXPECT_EQ(tagged.status, 206) << tagged.head;
      EXPECT_EQ(tagged.body, other.substr(kFrom));
    }
    if (run == 1) break;
    cloud.reset();
    cloud.emplace("store", "qv5_cloud", serve, "/qv5/", std::nullopt);
    ASSERT_NE(cloud->port, 0);
  }
}

// What S3 says when it refuses: the error code beside the status, so that
// an SDK raises what it raises against S3.
TEST_F(ReadConditions, TheRefusalsAreS3sOwn) {
  Service gateway("s3 gateway", "s3_read_gateway", {"serve", root_.dir(), "--port", "0", "--cache", dir_.path("c")},
                  "/qv5/t.csv", "/qv5/t.csv?select=");
  ASSERT_NE(gateway.port, 0);
  const std::string key(32, 'k');
  const std::string algorithm = "x-amz-server-side-encryption-customer-algorithm: AES256";
  const std::string with_key = "x-amz-server-side-encryption-customer-key: " + base64_encode(key);
  const std::string md5 = "x-amz-server-side-encryption-customer-key-MD5: " + md5_base64(key);
  const struct {
    std::vector<std::string> fields;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {{algorithm, with_key, md5}, 400, "InvalidRequest", "The encryption parameters are not applicable to this object."},
      {{"x-amz-server-side-encryption-customer-algorithm: AES128", with_key, md5}, 400, "InvalidArgument",
       "The encryption algorithm specified is not valid."},
      {{algorithm, "x-amz-server-side-encryption-customer-key: " + base64_encode("short"), md5}, 400,
       "InvalidArgument", "The secret key was invalid for the specified algorithm."},
      {{algorithm, with_key, "x-amz-server-side-encryption-customer-key-MD5: " + md5_base64("other")}, 400,
       "InvalidArgument", "The calculated MD5 hash of the key did not match the hash that was provided."},
      {{with_key, md5}, 400, "InvalidArgument",
       "Requests specifying Server Side Encryption with Customer provided keys must provide a valid encryption "
       "algorithm."},
      {{"x-amz-expected-bucket-owner: 999999999999"}, 403, "AccessDenied",
       "The bucket owner cannot be confirmed: this service keeps no account for its bucket"},
      {{"Range: bytes=0-1", "range: bytes=2-3"}, 400, "InvalidArgument", "The header Range is given more than once"},
      {{"x-amz-date: 20240101T000000Z", "X-Amz-Date: 20240101T000001Z"}, 400, "InvalidArgument",
       "The header x-amz-date is given more than once"},
      {{"x-amz-expected-bucket-owner: 999999999999", "x-amz-expected-bucket-owner: 111111111111"}, 400,
       "InvalidArgument", "The header x-amz-expected-bucket-owner is given more than once"},
  };
  for (const auto& c : cases) {
    const Reply got = ask(gateway.port, "GET", gateway.object, c.fields);
    EXPECT_EQ(got.status, c.status) << c.message;
    EXPECT_NE(got.body.find("<Code>" + c.code + "</Code><Message>" + c.message + "</Message>"), std::string::npos)
        << got.body;
  }
}

}  // namespace
}  // namespace qv5
