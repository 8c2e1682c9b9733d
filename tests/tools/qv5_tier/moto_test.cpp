// The S3 client and the bucket agent against moto's S3 server, each test in
// a bucket of its own. The engine is a stand-in whose steps a test spoils;
// the real engine runs in the end-to-end test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/program.hpp"
#include "core/value.hpp"
#include "core/record_chain.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/dead_run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/qv5_tier/support.hpp"
#include "tools/qv5_tier/tier.hpp"

namespace qv5::tier {
namespace {

using test::FakeEngine;
using test::Watched;

struct Moto : ::testing::Test {
  s3::S3Client client{test::moto_options()};
  std::string bucket;
  void SetUp() override { bucket = test::make_bucket(client); }

  void put(const std::string& key, const Bytes& data) { client.put_small(bucket, key, data, {}); }
  std::optional<Bytes> get(const std::string& key) {
    auto o = client.get_small(bucket, key, 64 << 20);
    return o ? std::optional<Bytes>(o->body) : std::nullopt;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    ObjectIter it(client, bucket);
    while (auto s = it.next()) out.push_back(*s->key);
    return out;
  }
  // A new bucket with Object Lock on and a default retention period
  // (GOVERNANCE, a day) for every version written to it.
  void make_locked_bucket() {
    bucket = test::make_bucket_with(client, {{"x-amz-bucket-object-lock-enabled", "true"}});
    s3::S3Request r;
    r.http.method = "PUT";
    r.bucket = bucket;
    r.query = "object-lock";
    r.http.body = "<ObjectLockConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                  "<ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Mode>GOVERNANCE</Mode>"
                  "<Days>1</Days></DefaultRetention></Rule></ObjectLockConfiguration>";
    const HttpResponse resp = client.send(std::move(r));
    ASSERT_EQ(resp.status, 200) << resp.body;
  }
  // The SHA-256 checksum the store keeps for `key` (x-amz-checksum-mode).
  std::string stored_checksum(const std::string& key) {
    s3::S3Request r;
    r.http.method = "HEAD";
    r.bucket = bucket;
    r.key = key;
    r.extra_headers["x-amz-checksum-mode"] = "ENABLED";
    const HttpResponse resp = client.send(std::move(r));
    EXPECT_EQ(resp.status, 200);
    return resp.header("x-amz-checksum-sha256").value_or("");
  }
  // Turns versioning on for the bucket.
  void enable_versioning() {
    s3::S3Request r;
    r.http.method = "PUT";
    r.bucket = bucket;
    r.query = "versioning";
    r.http.body = "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                  "<Status>Enabled</Status></VersioningConfiguration>";
    const HttpResponse resp = client.send(std::move(r));
    ASSERT_EQ(resp.status, 200) << resp.body;
  }
  // A new bucket (versioned or not) holding a.csv, 1,000 bytes (after the
  // `older` versions), and the options of a scan of it that tiers at once.
  ScanOptions one_object_bucket(bool versioned, bool delete_original, const std::vector<Bytes>& older = {}) {
    bucket = test::make_bucket(client);
    if (versioned) enable_versioning();
    for (const Bytes& b : older) put("a.csv", b);
    put("a.csv", Bytes(1000, 'q'));
    ScanOptions so;
    so.bucket = bucket;
    so.older_than = "0";
    so.delete_original = delete_original;
    return so;
  }
  // What the bucket stores under `key`: its versions (sizes, in listing
  // order) and its delete markers.
  struct Stored {
    std::vector<uint64_t> versions;
    int markers = 0;
  };
  Stored stored(const std::string& key) {
    s3::S3Request r;
    r.http.method = "GET";
    r.bucket = bucket;
    r.query = "versions";
    const HttpResponse resp = client.send(std::move(r));
    EXPECT_EQ(resp.status, 200) << resp.body;
    Stored out;
    const std::string& body = resp.body;
    for (const std::string tag : {"Version", "DeleteMarker"}) {
      const std::string open = "<" + tag + ">", close = "</" + tag + ">";
      for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
        const std::string entry = body.substr(at, body.find(close, at) - at);
        if (entry.find("<Key>" + key + "</Key>") == std::string::npos) continue;
        if (tag == "DeleteMarker") {
          ++out.markers;
        } else {
          const size_t size = entry.find("<Size>");
          out.versions.push_back(std::stoull(entry.substr(size + 6)));
        }
      }
    }
    return out;
  }
  // `lines` with "{bucket}" replaced by this test's bucket.
  std::vector<std::string> with_bucket(std::vector<std::string> lines) const {
    for (std::string& l : lines)
      for (size_t at = l.find("{bucket}"); at != std::string::npos; at = l.find("{bucket}", at))
        l.replace(at, 8, bucket);
    return lines;
  }
  // The ledger's records, each checked against its chain.
  std::vector<Json> ledger() {
    std::vector<Json> out;
    const auto body = get(std::string(LEDGER_KEY));
    if (!body) return out;
    std::string previous;
    size_t start = 0;
    while (start < body->size()) {
      const size_t nl = body->find('\n', start);
      Json rec = json_loads(body->substr(start, nl - start));
      const std::string chain = rec["chain"];
      rec.erase("chain");
      EXPECT_EQ(chain, record_chain(previous, rec));
      previous = chain;
      out.push_back(rec);
      start = nl + 1;
    }
    return out;
  }
};

// How a store refuses a delete under If-Match once the object was
// rewritten: the agent names the original kept with the store's words.
const std::string PRECONDITION_REFUSED =
    "S3Error: DeleteObject {bucket}/a.csv: 412 PreconditionFailed: At least one of the pre-conditions you specified "
    "did not hold";

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n, '\0');
  for (char& c : b) c = static_cast<char>(gen());
  return b;
}

// ------------------------------------------------------------- client

TEST_F(Moto, ListingTakesThreePagesForTwoThousandFiveHundredKeys) {
  for (int i = 0; i < 2500; ++i) put("k/" + std::to_string(100000 + i), "x");
  Watched s3(client);
  ObjectIter it(s3, bucket, "k/");
  size_t n = 0;
  while (it.next()) ++n;
  EXPECT_EQ(n, 2500u);
  ASSERT_EQ(s3.calls["list"], 3);
  EXPECT_EQ(s3.tokens[0], "");
  EXPECT_NE(s3.tokens[1], "");
  EXPECT_NE(s3.tokens[2], "");
  EXPECT_NE(s3.tokens[1], s3.tokens[2]);
}

TEST_F(Moto, MultipartRoundTripAndAbortOnFailure) {
  qv5::test::TempDir dir;
  const Bytes data = random_bytes(12 << 20, 7);
  const std::string file = dir.write("big", data);
  s3::ClientOptions o = test::moto_options();
  o.multipart_threshold = 5 << 20;
  o.part_size = 5 << 20;
  int parts = 0;
  o.transport = [&parts](const HttpRequest& r) {
    if (r.url.find("partNumber=") != std::string::npos) ++parts;
    return http_exchange(r);
  };
  s3::S3Client(o).put_file(file, bucket, "big.bin");
  EXPECT_EQ(parts, 3);
  const s3::ObjectHead got = client.get_to_file(bucket, "big.bin", dir.path("back"));
  EXPECT_EQ(got.size, data.size());
  EXPECT_EQ(sha256_file(dir.path("back")), sha256_hex(data));
  // The upload declared SHA-256 checksums: the store keeps the checksum of
  // the parts' checksums (with "-3", the count of parts, or without).
  Bytes part_digests;
  for (size_t at = 0; at < data.size(); at += 5 << 20) part_digests += sha256_digest(data.substr(at, 5 << 20));
  const std::string composite = stored_checksum("big.bin");
  EXPECT_EQ(composite.substr(0, composite.find('-')), base64_encode(sha256_digest(part_digests)));

  // Part 2 fails: the upload is aborted, nothing lingers, nothing is stored.
  o.transport = [](const HttpRequest& r) {
    if (r.url.find("partNumber=2&") != std::string::npos) throw URLError("injected");
    return http_exchange(r);
  };
  EXPECT_THROW(s3::S3Client(o).put_file(file, bucket, "broken.bin"), URLError);
  s3::S3Request uploads;
  uploads.http.method = "GET";
  uploads.bucket = bucket;
  uploads.query = "uploads";
  const HttpResponse listing = client.send(std::move(uploads));
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body.find("<Upload>"), std::string::npos) << listing.body;
  EXPECT_FALSE(client.head(bucket, "broken.bin"));
}

TEST_F(Moto, SmallObjectsAndConditions) {
  EXPECT_FALSE(client.get_small(bucket, "none", 100));
  EXPECT_FALSE(client.head(bucket, "none"));
  client.put_small(bucket, "l", "one\n", {std::nullopt, true});
  const auto first = client.get_small(bucket, "l", 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "one\n");
  struct Case {
    s3::PutCondition cond;
    long status;  // 0: accepted
  };
  const std::vector<Case> cases = {{{std::nullopt, true}, 412}, {{std::string("\"nope\""), false}, 412},
                                   {{first->etag, false}, 0}, {{first->etag, false}, 412}};
  for (const Case& c : cases) {
    try {
      client.put_small(bucket, "l", "two\n", c.cond);
      EXPECT_EQ(c.status, 0);
    } catch (const S3Error& e) {
      EXPECT_EQ(e.status(), c.status) << e.what();
    }
  }
  EXPECT_EQ(get("l"), "two\n");
  EXPECT_THROW(client.get_small(bucket + "-missing", "l", 100), S3Error);
}

// --------------------------------------------------------------- ledger

Json tiered(const std::string& key, int64_t orig, int64_t comp) {
  return Json{{"key", key}, {"qv5_key", key + ".qv5"}, {"action", "tiered"}, {"orig_bytes", orig},
              {"compressed_bytes", comp}, {"ratio", 2.5}, {"sha256", std::string(64, 'a')}, {"codec", "log"},
              {"ts", 1}};
}

TEST_F(Moto, LedgerBatchesChainAndKeepOldLines) {
  Watched s3(client);
  append_ledger(s3, bucket, {});
  EXPECT_EQ(s3.total(), 0);

  append_ledger(s3, bucket, {tiered("a", 10, 5)});
  append_ledger(s3, bucket, {tiered("b\xc3\xa9", 10, 5), tiered("c", 1, 2)});
  const Bytes two_batches = *get(std::string(LEDGER_KEY));
  EXPECT_NE(two_batches.find("b\\u00e9"), std::string::npos);
  const std::string other = test::make_bucket(client);
  append_ledger(client, other, {tiered("a", 10, 5), tiered("b\xc3\xa9", 10, 5), tiered("c", 1, 2)});
  EXPECT_EQ(client.get_small(other, std::string(LEDGER_KEY), 1 << 20)->body, two_batches);
  EXPECT_EQ(ledger().size(), 3u);

  // Old lines are carried as text, a CR at the end included; blank ones go.
  const std::string old = json_dumps(Json{{"key", "old"}, {"chain", "c0"}}) + "\r\n\n   \n";
  put(std::string(LEDGER_KEY), old);
  append_ledger(client, bucket, {tiered("d", 3, 1)});
  const Bytes body = *get(std::string(LEDGER_KEY));
  const std::string first_line = json_dumps(Json{{"key", "old"}, {"chain", "c0"}}) + "\r\n";
  ASSERT_EQ(body.substr(0, first_line.size()), first_line);
  const Json last = json_loads(body.substr(first_line.size()));
  Json rec = last;
  rec.erase("chain");
  EXPECT_EQ(last["chain"], record_chain("c0", rec));
}

TEST_F(Moto, LedgerReadFailureWritesNothing) {
  put(std::string(LEDGER_KEY), "{\"chain\": \"c0\"}\n");
  Watched s3(client);
  s3.before = [](const std::string& op, const std::string&) {
    if (op == "get_small") throw S3Error(403, "AccessDenied", "no", "GetObject x: 403 AccessDenied: no");
  };
  EXPECT_THROW(append_ledger(s3, bucket, {tiered("a", 1, 1)}), S3Error);
  EXPECT_EQ(s3.calls["put_small"], 0);
  EXPECT_EQ(get(std::string(LEDGER_KEY)), "{\"chain\": \"c0\"}\n");

  // A last line that is no record is an error too, before any write.
  put(std::string(LEDGER_KEY), "{\"chain\": 5}\n");
  EXPECT_THROW(append_ledger(s3, bucket, {tiered("a", 1, 1)}), Error);
  EXPECT_EQ(s3.calls["put_small"], 0);
}

TEST_F(Moto, LedgerWriterInBetweenIsChainedAfter) {
  append_ledger(client, bucket, {tiered("first", 1, 1)});
  Watched s3(client);
  bool raced = false;
  s3.before = [&](const std::string& op, const std::string&) {
    if (op == "put_small" && !raced) {
      raced = true;
      append_ledger(client, bucket, {tiered("other-writer", 2, 2)});
    }
  };
  append_ledger(s3, bucket, {tiered("mine", 3, 3)});
  EXPECT_EQ(s3.calls["put_small"], 2);  // refused with 412 once, then accepted
  const std::vector<Json> recs = ledger();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["key"], "first");
  EXPECT_EQ(recs[1]["key"], "other-writer");
  EXPECT_EQ(recs[2]["key"], "mine");

  // A writer that always comes first wears the retries out.
  s3.before = [&](const std::string& op, const std::string&) {
    if (op == "put_small") append_ledger(client, bucket, {tiered("again", 2, 2)});
  };
  try {
    append_ledger(s3, bucket, {tiered("never", 3, 3)});
    ADD_FAILURE() << "the write went through";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 412);
  }
}

// ------------------------------------------------------------ one object

struct Lines {
  std::vector<std::string> lines;
  TierOptions options(const EngineOps& engine, bool del = false, bool dry = false) {
    TierOptions o;
    o.delete_original = del;
    o.dry_run = dry;
    o.log = [this](const std::string& l) { lines.push_back(l); };
    o.engine = &engine;
    return o;
  }
};

// An archive is the object's only while the ledger records it for the
// object as it is: one made from an older version is tiered again; an
// object at the archive's name that no record names (a user's own) is
// never removed or replaced, and the object beside it is named as not done.
TEST_F(Moto, AnArchiveCountsOnlyWhenItsRecordMatchesTheObject) {
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  ScanOptions so;
  so.bucket = bucket;
  so.older_than = "0";
  std::vector<std::string> lines;
  const auto log = [&](const std::string& l) { lines.push_back(l); };
  const auto scan = [&](bool dry = false) {
    lines.clear();
    so.dry_run = dry;
    return run_once(client, so, log, engine);
  };

  put("a.csv", "x,y\n1,2\n");
  scan();
  EXPECT_EQ(scan().size(), 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{"  skip (already tiered): a.csv",
                                             "== tiered 0 object(s); reclaimed 0 bytes =="}));

  // Rewritten: the old archive is replaced by one of the new content.
  put("a.csv", "x,y\n3,4\n5,6\n");
  scan();
  EXPECT_EQ(lines, (std::vector<std::string>{"  !! archive stale (of an earlier version), tiering again: a.csv",
                                             "  tiered a.csv: 12 -> 13 (0.92x)  [archive grew: 1 bytes larger than the original]",
                                             "== tiered 1 object(s); reclaimed 0 bytes =="}));
  EXPECT_EQ(get("a.csv.qv5"), "Zx,y\n3,4\n5,6\n");

  // An object no record names at the archive's name: named in a dry run and
  // a real one alike, and left as it is, the object beside it too.
  put("b.csv", "b\n");
  put("b.csv.qv5", "archive");
  const std::string named = "  !! not tiered: b.csv (b.csv.qv5 is not an archive this agent recorded (no ledger line "
                            "names it); it is left as it is, and so is b.csv)";
  for (const bool dry : {true, false}) {
    const auto got = scan(dry);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["action"], "failed");
    EXPECT_EQ(lines, (std::vector<std::string>{"  skip (already tiered): a.csv", named,
                                               dry ? "== tiered 0 object(s); reclaimed 0 bytes =="
                                                   : "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes =="}));
    EXPECT_EQ(get("b.csv.qv5"), "archive");
    EXPECT_EQ(get("b.csv"), "b\n");
  }
  const std::vector<Json> recs = ledger();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["key"], "a.csv");
  EXPECT_EQ(recs[1]["orig_bytes"], 12);
  EXPECT_EQ(recs[1]["source_etag"], client.head(bucket, "a.csv")->etag);
}

// With deletion on, the record is in the ledger before the original goes. A
// run ended between the two is finished by the next scan; one ended before
// its ledger write leaves an archive that the next scan tiers again.
TEST_F(Moto, RecordBeforeDeleteAndFinishWhatARunLeft) {
  struct Killed {};
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  ScanOptions so;
  so.bucket = bucket;
  so.older_than = "0";
  so.delete_original = true;
  std::vector<std::string> lines;
  const auto log = [&](const std::string& l) { lines.push_back(l); };
  put("a.csv", "x\n");
  put("b.csv", "yy\n");
  {
    Watched s3(client);
    s3.before = [&](const std::string& op, const std::string& key) {
      if (op != "delete") return;
      bool recorded = false;
      for (const Json& r : ledger()) recorded = recorded || r["key"] == key;
      EXPECT_TRUE(recorded) << key << " deleted before its record";
      if (key == "b.csv") throw Killed{};
    };
    EXPECT_THROW(run_once(s3, so, log, engine), Killed);
  }
  EXPECT_EQ(keys(), (std::vector<std::string>{".qv5_tier_ledger.jsonl", "a.csv.qv5", "b.csv", "b.csv.qv5"}));
  lines.clear();
  run_once(client, so, log, engine);
  // The fake archive is a byte longer than its original: it grew, and
  // frees nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{"  finished: b.csv  [original deleted]",
                                             "== tiered 0 object(s); reclaimed 0 bytes; 1 archive(s) larger than "
                                             "the original they replace, by 1 bytes in all =="}));
  EXPECT_EQ(keys(), (std::vector<std::string>{".qv5_tier_ledger.jsonl", "a.csv.qv5", "b.csv.qv5"}));

  // The ledger write fails: the original stays, and the run takes back the
  // archive it could not record; the next run tiers the object afresh.
  put("c.csv", "c\n");
  {
    Watched s3(client);
    s3.before = [](const std::string& op, const std::string& key) {
      if (op == "put_small" && key == LEDGER_KEY) throw URLError("injected");
    };
    EXPECT_THROW(run_once(s3, so, log, engine), URLError);
  }
  EXPECT_EQ(get("c.csv"), "c\n");
  EXPECT_FALSE(get("c.csv.qv5"));
  lines.clear();
  run_once(client, so, log, engine);
  EXPECT_EQ(lines, (std::vector<std::string>{"  tiered c.csv: 2 -> 3 (0.67x)  [archive grew: 1 bytes larger "
                                             "than the original]  [original deleted]",
                                             "== tiered 1 object(s); reclaimed 0 bytes; 1 archive(s) larger than "
                                             "the original they replace, by 1 bytes in all =="}));
  EXPECT_FALSE(get("c.csv"));
  const std::vector<Json> recs = ledger();
  ASSERT_EQ(recs.size(), 3u);
  for (const Json& r : recs) EXPECT_EQ(r["original_deleted"], true) << r["key"];

  // A new object at a key whose archive is the only copy of an older
  // version: the archive is never replaced.
  put("a.csv", "new\n");
  lines.clear();
  run_once(client, so, log, engine);
  EXPECT_EQ(lines.front(), "  !! a.csv.qv5 holds an earlier version whose original was deleted; not replaced: a.csv");
  EXPECT_EQ(get("a.csv.qv5"), "Zx\n");
  EXPECT_EQ(get("a.csv"), "new\n");
}

TEST_F(Moto, DryRunOnlyAsks) {
  put("a.csv", "x\n");
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  Lines run;
  Watched s3(client);
  qv5::test::PrivateTmpdir tmp;
  const auto rec = tier_object(s3, bucket, "a.csv", run.options(engine, true, true));
  EXPECT_EQ(json_dumps(*rec), "{\"key\": \"a.csv\", \"action\": \"would_tier\"}");
  EXPECT_EQ(run.lines, std::vector<std::string>{"  would tier: a.csv"});
  EXPECT_EQ(s3.calls, (std::map<std::string, int>{{"head", 1}}));
  EXPECT_TRUE(qv5::test::TempDir::entries_of(temp_dir()).empty());
  EXPECT_EQ(keys(), std::vector<std::string>{"a.csv"});
}

TEST_F(Moto, FailedVerifyUploadsAndDeletesNothing) {
  put("a.log", "line one\nline two\n");
  FakeEngine fake;
  fake.spoil_decode = true;
  const EngineOps engine = fake.ops();
  Lines run;
  Watched s3(client);
  const auto rec = tier_object(s3, bucket, "a.log", run.options(engine, true));
  EXPECT_EQ(json_dumps(*rec), "{\"key\": \"a.log\", \"action\": \"verify_failed\"}");
  EXPECT_EQ(run.lines, std::vector<std::string>{"  !! VERIFY FAILED, not tiering: a.log"});
  EXPECT_EQ(s3.calls["put"] + s3.calls["delete"], 0);
  EXPECT_EQ(keys(), std::vector<std::string>{"a.log"});
}

TEST_F(Moto, DeletionNeedsTheArchiveAndAnUnchangedOriginal) {
  const Bytes data(9000, 'q');
  put("logs/app.log", data);
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  Lines run;
  const auto rec = tier_object(client, bucket, "logs/app.log", run.options(engine, true));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["original_deleted"], true);
  EXPECT_EQ((*rec)["ratio"], 1.0);
  EXPECT_EQ((*rec)["sha256"], sha256_hex(data));
  std::vector<std::string> names;
  for (const auto& [k, v] : rec->items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"key", "qv5_key", "action", "orig_bytes", "compressed_bytes", "ratio",
                                             "sha256", "source_etag", "codec", "ts", "archive_etag",
                                             "original_deleted"}));
  EXPECT_EQ(run.lines, std::vector<std::string>{"  tiered logs/app.log: 9,000 -> 9,001 (1.0x)  [archive grew: 1 bytes larger than the original]  [original deleted]"});
  EXPECT_EQ(keys(), (std::vector<std::string>{".qv5_tier_ledger.jsonl", "logs/app.log.qv5"}));
  EXPECT_EQ(get("logs/app.log.qv5"), "Z" + data);
  ASSERT_EQ(ledger().size(), 1u) << "recorded before the original went";

  // The original is rewritten while the engine works: the archive goes up,
  // the new version stays.
  put("b.csv", "old\n");
  fake.before_compress = [&] { put("b.csv", "new version\n"); };
  Lines run2;
  const auto kept = tier_object(client, bucket, "b.csv", run2.options(engine, true));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->contains("original_deleted"));
  EXPECT_EQ(run2.lines, (std::vector<std::string>{"  !! changed since download, original KEPT: b.csv",
                                                  "  tiered b.csv: 4 -> 5 (0.8x)  [archive grew: 1 bytes larger than the original]"}));
  EXPECT_EQ(get("b.csv"), "new version\n");
  EXPECT_EQ(get("b.csv.qv5"), "Zold\n");

  // An archive that does not hold what was uploaded keeps the original.
  // What stands there now is another object than the upload made (another
  // writer's): its removal, under If-Match on the upload's ETag, is refused,
  // and it stays.
  put("c.csv", "c\n");
  fake.before_compress = nullptr;
  Watched s3(client);
  s3.before = [&](const std::string& op, const std::string& key) {
    if (op == "get" && key == "c.csv.qv5") put("c.csv.qv5", "cut!");
  };
  Lines run3;
  const auto cut = tier_object(s3, bucket, "c.csv", run3.options(engine, true));
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["action"], "original_kept");
  EXPECT_EQ(get("c.csv"), "c\n");
  EXPECT_EQ(get("c.csv.qv5"), "cut!");
  EXPECT_EQ(s3.calls["delete"], 1);
  EXPECT_TRUE(s3.deletes.back().if_match.has_value());
}

// A failure before anything was uploaded ends the object's work: the
// working folder goes, nothing is logged, no later step is taken.
TEST_F(Moto, EarlyFailuresLeaveNoWorkingFolderAndTakeNoLaterStep) {
  put("a.csv", "x\n");
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  struct Case {
    std::string failing_op;
    std::function<void()> fail;
    std::string kind;
    std::map<std::string, int> calls;
  };
  const std::vector<Case> cases = {
      {"get", [] { throw URLError("injected"); }, "URLError", {{"head", 1}, {"get", 1}}},
      {"head", [] { throw S3Error(403, "Forbidden", "", "HeadObject b/a.csv.qv5: 403 Forbidden"); }, "S3Error",
       {{"head", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_op);
    Watched s3(client);
    s3.before = [&c](const std::string& op, const std::string&) {
      if (op == c.failing_op) c.fail();
    };
    qv5::test::PrivateTmpdir tmp;
    Lines run;
    try {
      tier_object(s3, bucket, "a.csv", run.options(engine, true));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.kind);
    }
    EXPECT_TRUE(qv5::test::TempDir::entries_of(temp_dir()).empty());
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(s3.calls, c.calls);
  }
  EXPECT_EQ(keys(), std::vector<std::string>{"a.csv"});
}

// ------------------------------------------------------------------ scans

// A scan downloads into a run directory of its own under the agent's scratch
// area, removed when the scan ends; what a killed agent's scan left there is
// removed by the next scan.
TEST_F(Moto, ScratchOfKilledScansGoesAtTheNextStart) {
  put("a.csv", "x\n");
  qv5::test::PrivateTmpdir tmp;
  const std::string area = default_scratch_dir();
  const std::string dead = qv5::test::dead_run(area);
  std::filesystem::create_directories(dead + "/qv5tierAbCdEf");
  write_file(dead + "/qv5tierAbCdEf/in", "plaintext of a killed scan\n");
  // What a user keeps there under names like the runs': a file, a folder,
  // the folder a live process works in. None is the agent's.
  write_file(area + "/run-keep", "mine\n");
  std::filesystem::create_directories(area + "/run-folder/sub");
  write_file(area + "/run-folder/sub/notes", "mine too\n");
  std::filesystem::create_directories(area + "/run-live");
  const UniqueFd held(::open((area + "/run-live").c_str(), O_RDONLY | O_DIRECTORY));
  write_file(area + "/run-live/work", "in use\n");
  FakeEngine fake;
  std::vector<std::string> during;
  fake.before_compress = [&] { during = qv5::test::TempDir::entries_of(area); };
  const EngineOps engine = fake.ops();
  ScanOptions so;
  so.bucket = bucket;
  so.older_than = "0";
  run_once(client, so, [](const std::string&) {}, engine);
  const std::vector<std::string> users = {"run-folder", "run-keep", "run-live"};
  // The scan's own run directory, and its mark beside it.
  ASSERT_EQ(during.size(), 6u);
  EXPECT_EQ(during[0], ".lock");
  std::vector<std::string> runs;
  for (const std::string& e : during)
    if (e != ".lock" && std::find(users.begin(), users.end(), e) == users.end()) runs.push_back(e);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].rfind("run-", 0), 0u);
  EXPECT_EQ(runs[0], "." + runs[1]);
  EXPECT_NE(area + "/" + runs[1], dead);
  std::vector<std::string> after = users;
  after.insert(after.begin(), ".lock");
  EXPECT_EQ(qv5::test::TempDir::entries_of(area), after);
  EXPECT_EQ(read_file(area + "/run-keep"), "mine\n");
  EXPECT_EQ(read_file(area + "/run-folder/sub/notes"), "mine too\n");
  EXPECT_EQ(read_file(area + "/run-live/work"), "in use\n");
  EXPECT_EQ(qv5::test::TempDir::entries_of(temp_dir()), std::vector<std::string>{"qv5-tier-" + std::to_string(::geteuid())});
}

TEST_F(Moto, ScanGoesOnAfterAGateRefusal) {
  put("a.csv", "refused\n");
  put("b.csv", "fine\n");
  FakeEngine fake;
  EngineOps engine = fake.ops();
  const auto real_compress = engine.compress;
  engine.compress = [&](const std::string& d, const std::string& in, const std::string& out,
                        const CompressOptions& o) -> uint64_t {
    if (read_file(in) == "refused\n") throw ExitRequest{2};
    return real_compress(d, in, out, o);
  };
  ScanOptions so;
  so.bucket = bucket;
  so.older_than = "0";
  std::vector<std::string> lines;
  const auto recs = run_once(client, so, [&](const std::string& l) { lines.push_back(l); }, engine);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(json_dumps(recs[0]), "{\"key\": \"a.csv\", \"action\": \"gate_refused\"}");
  EXPECT_EQ(recs[1]["key"], "b.csv");
  EXPECT_EQ(lines.front(), "  !! gate refused a.csv (left untouched)");
  EXPECT_EQ(keys(), (std::vector<std::string>{".qv5_tier_ledger.jsonl", "a.csv", "b.csv", "b.csv.qv5"}));
}

// One object the scan cannot do, listed between others: the scan names it
// with its reason, tiers the others (those listed after it too), counts it
// in its summary and among the objects not done; a rerun names it again and
// does nothing else.
TEST_F(Moto, ScanGoesPastOneObjectItCannotDo) {
  const struct {
    const char* name;
    std::string line;          // how the scan names b.csv
    bool spoil;                // the engine's decode is spoiled for b.csv
    bool archived;             // b.csv is stored in an archive storage class
  } cases[] = {
      {"a GET the store refuses: an archive storage class",
       "  !! not tiered: b.csv (GetObject {bucket}/b.csv: 403 InvalidObjectState: ", false, true},
      {"a decode that does not verify", "  !! VERIFY FAILED, not tiering: b.csv", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bucket = test::make_bucket(client);
    put("a.csv", "a\n");
    if (c.archived) {
      s3::S3Request r;
      r.http.method = "PUT";
      r.bucket = bucket;
      r.key = "b.csv";
      r.extra_headers["x-amz-storage-class"] = "GLACIER";
      r.http.body = "b\n";
      ASSERT_EQ(client.send(std::move(r)).status, 200);
    } else {
      put("b.csv", "b\n");
    }
    put("c.csv", "c\n");
    FakeEngine fake;
    EngineOps engine = fake.ops();
    const auto real_decompress = engine.decompress;
    engine.decompress = [&](const std::string& in, const std::string& out, uint64_t cap) {
      real_decompress(in, out, cap);
      if (c.spoil && read_file(out) == "b\n") write_file(out, "B\n");
    };
    ScanOptions so;
    so.bucket = bucket;
    so.older_than = "0";
    so.delete_original = true;
    std::string line = c.line;
    if (const size_t at = line.find("{bucket}"); at != std::string::npos) line.replace(at, 8, bucket);
    for (int run = 0; run < 2; ++run) {
      std::vector<std::string> lines;
      const auto recs = run_once(client, so, [&](const std::string& l) { lines.push_back(l); }, engine);
      std::vector<std::string> not_tiered;
      for (const Json& r : recs)
        if (not_done(r, true)) not_tiered.push_back(r["key"]);
      EXPECT_EQ(not_tiered, std::vector<std::string>{"b.csv"});
      const auto named = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); });
      EXPECT_NE(named, lines.end()) << line;
      EXPECT_EQ(lines.back(), run == 0 ? "== tiered 2 object(s); 1 object(s) failed; reclaimed 0 bytes; 2 archive(s) "
                                         "larger than the original they replace, by 2 bytes in all =="
                                       : "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes ==");
      EXPECT_EQ(keys(), (std::vector<std::string>{".qv5_tier_ledger.jsonl", "a.csv.qv5", "b.csv", "c.csv.qv5"}));
      EXPECT_EQ(ledger().size(), 2u);
    }
  }
}

TEST_F(Moto, AgeThresholdAndSummary) {
  put("a.log", Bytes(100, 'a'));
  const double modified = epoch(*ObjectIter(client, bucket).next()->last_modified);
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  ScanOptions so;
  so.bucket = bucket;
  so.older_than = "100s";
  so.dry_run = true;
  std::vector<std::string> lines;
  const auto log = [&](const std::string& l) { lines.push_back(l); };
  so.now = modified + 99;
  EXPECT_TRUE(run_once(client, so, log, engine).empty());
  so.now = modified + 100;
  EXPECT_EQ(run_once(client, so, log, engine).size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{"== tiered 0 object(s); reclaimed 0 bytes ==", "  would tier: a.log",
                                             "== tiered 0 object(s); reclaimed 0 bytes =="}));

  // Archives larger than their originals reclaim a negative amount.
  fake.grow = 1023;
  const EngineOps growing = fake.ops();
  so.dry_run = false;
  lines.clear();
  run_once(client, so, log, growing);
  EXPECT_EQ(lines.back(), "== tiered 1 object(s); reclaimed 0 bytes ==") << "nothing deleted";

  // A scan that tiers nothing writes no ledger: it reads it once, to match
  // the archive it met.
  Watched s3(client);
  const Bytes before = *get(std::string(LEDGER_KEY));
  run_once(s3, so, log, growing);
  EXPECT_EQ(s3.calls["put_small"] + s3.calls["put"], 0);
  EXPECT_EQ(s3.calls["get_small"], 1);
  EXPECT_EQ(get(std::string(LEDGER_KEY)), before);
}

TEST_F(Moto, FailedScanStillRecordsWhatItTiered) {
  for (const char* k : {"1.csv", "2.csv", "3.csv", "4.csv"}) put(k, std::string(k) + "\n");
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  Watched s3(client);
  s3.before = [](const std::string& op, const std::string& key) {
    if (op == "get" && key == "3.csv") throw URLError("injected");
  };
  ScanOptions so;
  so.bucket = bucket;
  so.older_than = "0";
  so.delete_original = true;
  EXPECT_THROW(run_once(s3, so, [](const std::string&) {}, engine), URLError);
  const std::vector<Json> recs = ledger();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["key"], "1.csv");
  EXPECT_EQ(recs[1]["key"], "2.csv");
  EXPECT_EQ(recs[1]["original_deleted"], true);
}

// A bucket with Object Lock on and a default retention takes no upload
// without a checksum: the agent's uploads carry one (the store keeps the
// archive's SHA-256), so objects are tiered. The retention holds every
// version written, so with deletion on the store refuses the delete of the
// version read: the original stays, is named with the store's code and
// message, and every later run that deletes asks again. Where older
// versions are stored, the delete marker goes on (a retention allows it)
// and the version stays stored behind it, said so with the store's words.
TEST_F(Moto, ObjectLockBucketsTakeTheArchivesAndKeepTheOriginals) {
  FakeEngine fake;
  fake.run_length = true;  // 1,000 bytes, an archive of 7
  const EngineOps engine = fake.ops();
  const std::string tiered = "  tiered a.csv: 1,000 -> 7 (142.86x)";
  const std::string retained = "DeleteObject {bucket}/a.csv: 403 AccessDenied: Access Denied";
  const std::vector<std::string> kept_again = {"  !! original KEPT: a.csv (S3Error: " + retained + ")",
                                               "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes =="};
  struct Case {
    std::string name;
    bool delete_original;
    std::vector<Bytes> older;  // versions put before the original
    std::vector<std::string> lines;
    std::vector<std::string> rerun;
    std::vector<uint64_t> versions;  // the sizes of a.csv's versions stored afterwards
    std::optional<Bytes> current;    // what a.csv reads afterwards
    std::vector<std::string> ledger;  // the actions ("tiered+" promises the deletion)
  };
  const std::vector<Case> cases = {
      {"without --delete-original", false, {},
       {tiered, "== tiered 1 object(s); reclaimed 0 bytes =="},
       {"  skip (already tiered): a.csv", "== tiered 0 object(s); reclaimed 0 bytes =="},
       {1000}, Bytes(1000, 'q'), {"tiered"}},
      {"with --delete-original: the version is retained, the original kept", true, {},
       {"  !! original KEPT: a.csv (S3Error: " + retained + ")", tiered,
        "== tiered 1 object(s); 1 object(s) failed; reclaimed 0 bytes =="},
       kept_again, {1000}, Bytes(1000, 'q'), {"tiered+", "original_kept", "tiered+", "original_kept"}},
      {"with --delete-original and an older version: hidden by a marker, still stored", true, {Bytes("old\n")},
       {tiered + "  [original hidden by a delete marker: its bytes are still stored (" + retained +
            "); 1 older version(s) still stored (4 bytes), hidden by a delete marker]",
        "== tiered 1 object(s); reclaimed 0 bytes; 1 older version(s) of the originals still stored (4 bytes) =="},
       {"  finished: a.csv  [original hidden by a delete marker: its bytes are still stored (" + retained +
            "); 1 older version(s) still stored (4 bytes), hidden by a delete marker]",
        "== tiered 0 object(s); reclaimed 0 bytes; 1 older version(s) of the originals still stored (4 bytes) =="},
       {1000, 4}, std::nullopt, {"tiered+"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_locked_bucket();
    for (const Bytes& b : c.older) put("a.csv", b);
    put("a.csv", Bytes(1000, 'q'));
    ScanOptions so;
    so.bucket = bucket;
    so.older_than = "0";
    so.delete_original = c.delete_original;
    for (int run = 0; run < 2; ++run) {
      std::vector<std::string> lines;
      const auto recs = run_once(client, so, [&](const std::string& l) { lines.push_back(l); }, engine);
      EXPECT_EQ(lines, with_bucket(run == 0 ? c.lines : c.rerun)) << "run " << run;
      const bool kept = std::any_of(recs.begin(), recs.end(), [&](const Json& r) { return not_done(r, c.delete_original); });
      EXPECT_EQ(kept, c.lines.back().find("failed") != std::string::npos);
    }
    EXPECT_EQ(get("a.csv.qv5"), "R1000:q");
    EXPECT_EQ(stored_checksum("a.csv.qv5"), base64_encode(sha256_digest("R1000:q")));
    EXPECT_EQ(get("a.csv"), c.current);
    EXPECT_EQ(stored("a.csv").versions, c.versions);
    std::vector<std::string> actions;
    for (const Json& r : ledger())
      actions.push_back(r["action"].get<std::string>() + (r.contains("original_deleted") ? "+" : ""));
    EXPECT_EQ(actions, c.ledger);
  }
}

// Once the archive is uploaded, later scans take it for the object's:
// whatever fails after the upload, the record reaches the ledger and the
// original stays. A delete the store refuses, or a check before it that
// fails, only keeps the original, which the next scan that deletes deletes;
// an archive the store does not hold whole ends the scan.
TEST_F(Moto, FailureAfterTheUploadStillReachesTheLedger) {
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  const S3Error denied(403, "AccessDenied", "no", "DeleteObject a.csv: 403 AccessDenied: no");
  struct Case {
    std::string name;
    std::function<void(Watched&)> fail;
    std::string error;  // "": the scan ends normally
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"delete refused",
       [&denied](Watched& s3) {
         s3.before = [&denied](const std::string& op, const std::string&) {
           if (op == "delete") throw denied;
         };
       },
       "",
       {"  !! original KEPT: a.csv (" + denied.describe() + ")", "  tiered a.csv: 2 -> 3 (0.67x)  [archive grew: 1 bytes larger than the original]",
        "== tiered 1 object(s); 1 object(s) failed; reclaimed 0 bytes =="}},
      {"head of the original fails",
       [](Watched& s3) {
         s3.before = [](const std::string& op, const std::string& key) {
           if (op == "head" && key == "a.csv") throw URLError("injected");
         };
       },
       "",
       {"  !! original KEPT: a.csv (URLError: <urlopen error injected>)", "  tiered a.csv: 2 -> 3 (0.67x)  [archive grew: 1 bytes larger than the original]",
        "== tiered 1 object(s); 1 object(s) failed; reclaimed 0 bytes =="}},
      // Read back, the archive is not what was uploaded: it goes again, no
      // "tiered" line is written, the ledger says why the original stays.
      {"archive cut in the store",
       [this](Watched& s3) {
         s3.before = [this](const std::string& op, const std::string& key) {
           if (op == "get" && key == "a.csv.qv5") put("a.csv.qv5", "cut!");
         };
       },
       "",
       {"  !! not tiered: a.csv (a.csv.qv5 read back from the store holds 4 bytes, 3 were uploaded; it could not be "
        "removed (S3Error: DeleteObject {bucket}/a.csv.qv5: 412 PreconditionFailed: At least one of the "
        "pre-conditions you specified did not hold); the original is kept)",
        "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes =="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bucket = test::make_bucket(client);
    put("a.csv", "x\n");
    Watched s3(client);
    c.fail(s3);
    ScanOptions so;
    so.bucket = bucket;
    so.older_than = "0";
    so.delete_original = true;
    std::vector<std::string> lines;
    try {
      run_once(s3, so, [&](const std::string& l) { lines.push_back(l); }, engine);
      EXPECT_EQ(c.error, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.describe(), c.error);
    }
    EXPECT_EQ(lines, with_bucket(c.lines));
    EXPECT_EQ(get("a.csv"), "x\n");
    // A deletion the store refused after its record promised it, or one
    // its check kept, is followed by a record that says the original was
    // kept.
    const bool promised = c.name == "delete refused";
    const std::vector<Json> recs = ledger();
    if (c.name == "archive cut in the store") {
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0]["action"], "original_kept");
      EXPECT_EQ(recs[0]["archive_held"], false);
      EXPECT_EQ(get("a.csv.qv5"), "cut!");
      continue;
    }
    ASSERT_EQ(recs.size(), c.error.empty() ? 2u : 1u);
    EXPECT_EQ(recs[0]["key"], "a.csv");
    EXPECT_EQ(recs[0]["action"], "tiered");
    EXPECT_EQ(recs[0]["compressed_bytes"], 3);
    EXPECT_EQ(recs[0].contains("original_deleted"), promised);
    if (c.error.empty()) {
      EXPECT_EQ(recs[1]["action"], "original_kept");
    }
    // The next scan takes the archive for the object's: one that does not
    // delete leaves the original, one that does deletes it (an archive cut
    // in the store is not the one recorded).
    if (!c.error.empty()) continue;
    lines.clear();
    so.delete_original = false;
    run_once(client, so, [&](const std::string& l) { lines.push_back(l); }, engine);
    EXPECT_EQ(lines, (std::vector<std::string>{"  skip (already tiered): a.csv",
                                               "== tiered 0 object(s); reclaimed 0 bytes =="}));
    EXPECT_EQ(get("a.csv"), "x\n");
    lines.clear();
    so.delete_original = true;
    run_once(client, so, [&](const std::string& l) { lines.push_back(l); }, engine);
    EXPECT_EQ(lines, (std::vector<std::string>{"  finished: a.csv  [original deleted]",
                                               "== tiered 0 object(s); reclaimed 0 bytes; 1 archive(s) larger than "
                                               "the original they replace, by 1 bytes in all =="}));
    EXPECT_EQ(get("a.csv"), std::nullopt);
  }
}

// The original goes as exactly the version that was read and verified: by
// its VersionId on a versioned bucket, and only while its ETag is the one
// read (If-Match). A version written between the agent's last check and its
// delete survives; on an unversioned bucket the original is then kept and
// named. "reclaimed" counts only bytes that are gone: a delete marker (a
// delete that could name no version on a versioned bucket) frees nothing.
// Older versions of the original never become what the key reads: a delete
// marker goes over the version read first (under the same If-Match), also
// where the store will not list the versions; a marker the store refuses
// keeps the original. What stays stored is said, and a rerun's words are
// true.
TEST_F(Moto, TheOriginalGoesAsTheVersionThatWasRead) {
  const Bytes data(1000, 'q');  // 1,000 bytes, an archive of 7 ("R1000:q")
  const S3Error denied(403, "AccessDenied", "no", "denied: 403 AccessDenied: no");
  struct Case {
    std::string name;
    bool versioned;
    std::vector<Bytes> older;  // versions put before the original
    // In the window between the agent's HEAD of the original and its delete.
    std::function<void(Moto&)> in_window;
    std::string refused;  // the operation the store refuses (403)
    std::vector<std::string> lines;
    std::optional<Bytes> current;        // what the key reads afterwards
    std::vector<uint64_t> versions;      // the sizes of the versions stored (or of the object)
    int markers;                         // delete markers stored
    bool kept;                           // the ledger's last line is original_kept
    size_t deletes;                      // delete requests sent (a marker first, then the version)
    std::vector<std::string> rerun;      // the lines of a second run (none: not run)
    bool one_per_page = false;           // the store's version listing comes one entry per page
    bool null_older = false;             // the store lists the older versions as the null version
  };
  const std::string tiered = "  tiered a.csv: 1,000 -> 7 (142.86x)";
  const std::string none = "== tiered 0 object(s); reclaimed 0 bytes ==";
  const std::vector<Case> cases = {
      {"unversioned", false, {}, nullptr, "",
       {tiered + "  [original deleted]", "== tiered 1 object(s); reclaimed 993 bytes =="},
       std::nullopt, {}, 0, false, 1, {}},
      {"versioned: every version of the original goes", true, {}, nullptr, "",
       {tiered + "  [original deleted]", "== tiered 1 object(s); reclaimed 993 bytes =="},
       std::nullopt, {}, 0, false, 1, {none}},
      {"unversioned, a new version in the window: kept and named", false, {},
       [](Moto& t) { t.put("a.csv", "new version\n"); }, "",
       {"  !! original KEPT: a.csv (" + PRECONDITION_REFUSED + ")", tiered,
        "== tiered 1 object(s); 1 object(s) failed; reclaimed 0 bytes =="},
       Bytes("new version\n"), {12}, 0, true, 1, {}},
      {"versioned, a new version in the window: only the version read goes", true, {},
       [](Moto& t) { t.put("a.csv", "new version\n"); }, "",
       {tiered + "  [original deleted]", "== tiered 1 object(s); reclaimed 993 bytes =="},
       Bytes("new version\n"), {12}, 0, false, 1, {}},
      {"versioning turned on in the window: a delete marker frees nothing", false, {},
       [](Moto& t) { t.enable_versioning(); }, "",
       {tiered + "  [original hidden by a delete marker: its bytes are still stored]",
        "== tiered 1 object(s); reclaimed 0 bytes =="},
       std::nullopt, {1000}, 1, false, 1, {}},
      {"versioned, an older version: a delete marker keeps it from readers", true, {Bytes("old\n")}, nullptr, "",
       {tiered + "  [original deleted; 1 older version(s) still stored (4 bytes), hidden by a delete marker]",
        "== tiered 1 object(s); reclaimed 993 bytes; 1 older version(s) of the originals still stored (4 bytes) =="},
       std::nullopt, {4}, 1, false, 2, {none}},
      {"versioned, two older versions and a new one in the window: the new one stays current", true,
       {Bytes("old\n"), Bytes("older2\n")}, [](Moto& t) { t.put("a.csv", "new version\n"); }, "",
       {tiered + "  [original deleted; 2 older version(s) still stored (11 bytes)]",
        "== tiered 1 object(s); reclaimed 993 bytes; 2 older version(s) of the originals still stored (11 bytes) =="},
       Bytes("new version\n"), {12, 7, 4}, 0, false, 2,
       {"  !! a.csv.qv5 holds the version that was tiered, whose original was deleted; a.csv now reads another "
        "version, not tiered; not replaced: a.csv",
        "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes =="}},
      {"versioned, three older versions listed one per page: a delete marker keeps them from readers", true,
       {Bytes("old\n"), Bytes("older2\n"), Bytes("o3\n")}, nullptr, "",
       {tiered + "  [original deleted; 3 older version(s) still stored (14 bytes), hidden by a delete marker]",
        "== tiered 1 object(s); reclaimed 993 bytes; 3 older version(s) of the originals still stored (14 bytes) =="},
       std::nullopt, {3, 7, 4}, 1, false, 2, {none}, true},
      {"versioned, an older version, the versions cannot be listed: a delete marker hides it", true,
       {Bytes("old\n")}, nullptr, "list_versions",
       {tiered + "  [original deleted; a delete marker hides any older version (its versions could not be "
                 "listed: denied: 403 AccessDenied: no)]",
        "== tiered 1 object(s); reclaimed 993 bytes; the older versions of 1 original(s) could not be listed (a "
        "delete marker hides any) =="},
       std::nullopt, {4}, 1, false, 2, {none}},
      {"versioned, the versions cannot be listed and there are none: a marker over nothing", true, {}, nullptr,
       "list_versions",
       {tiered + "  [original deleted; a delete marker hides any older version (its versions could not be "
                 "listed: denied: 403 AccessDenied: no)]",
        "== tiered 1 object(s); reclaimed 993 bytes; the older versions of 1 original(s) could not be listed (a "
        "delete marker hides any) =="},
       std::nullopt, {}, 1, false, 2, {none}},
      {"versioned, an older version, the marker refused: the original is kept and named", true, {Bytes("old\n")},
       nullptr, "delete",
       {"  !! original KEPT: a.csv (RuntimeError: the delete marker that keeps its older versions hidden failed: "
        "denied: 403 AccessDenied: no)",
        tiered, "== tiered 1 object(s); 1 object(s) failed; reclaimed 0 bytes =="},
       Bytes(1000, 'q'), {1000, 4}, 0, true, 1, {}},
      // Versioning suspended since that version was written: a marker would
      // take the null version's place and remove it.
      {"versioned, the older version is the null version: the original is kept and named", true,
       {Bytes("old\n")}, nullptr, "",
       {"  !! original KEPT: a.csv (RuntimeError: its older versions include the null version, which a delete "
        "marker would replace while versioning is suspended)",
        tiered, "== tiered 1 object(s); 1 object(s) failed; reclaimed 0 bytes =="},
       Bytes(1000, 'q'), {1000, 4}, 0, true, 0, {}, false, true},
  };
  FakeEngine fake;
  fake.run_length = true;
  const EngineOps engine = fake.ops();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bucket = test::make_bucket(client);
    if (c.versioned) enable_versioning();
    for (const Bytes& b : c.older) put("a.csv", b);
    put("a.csv", data);
    Watched s3(client);
    s3.one_version_per_page = c.one_per_page;
    if (c.null_older)
      s3.edit_versions = [](s3::VersionPage& page) {
        for (s3::VersionEntry& v : page.entries)
          if (v.key == "a.csv" && !v.is_latest) v.version_id = "null";
      };
    bool done = false;
    s3.before = [&](const std::string& op, const std::string& key) {
      if (op == c.refused && key == "a.csv") throw denied;
      if (op == "delete" && key == "a.csv" && c.in_window && !done) {
        done = true;
        c.in_window(*this);
      }
    };
    ScanOptions so;
    so.bucket = bucket;
    so.older_than = "0";
    so.delete_original = true;
    std::vector<std::string> lines;
    const auto recs = run_once(s3, so, [&](const std::string& l) { lines.push_back(l); }, engine);
    EXPECT_EQ(lines, with_bucket(c.lines));
    // The version read and its three older ones, each on a page of its own.
    if (c.one_per_page) {
      EXPECT_GE(s3.calls["list_versions"], 4);
    }
    EXPECT_EQ(get("a.csv"), c.current);
    EXPECT_EQ(get("a.csv.qv5"), "R1000:q");
    const Stored now = stored("a.csv");
    EXPECT_EQ(now.versions, c.versions);
    EXPECT_EQ(now.markers, c.markers);
    EXPECT_EQ(recs.size(), 1u);
    EXPECT_EQ(!recs.empty() && not_done(recs[0], true), c.kept);
    // A removal that puts a marker first says so in its promise, and a
    // line after it says the version went too.
    const bool marker_first = c.versioned && (!c.older.empty() || c.refused == "list_versions");
    const std::vector<Json> led = ledger();
    EXPECT_EQ(led.size(), c.kept ? 2u : marker_first ? 2u : 1u);
    EXPECT_EQ(led.back()["action"], c.kept ? "original_kept" : marker_first ? "original_removed" : "tiered");
    EXPECT_EQ(led[0].value("marker_first", false), marker_first);
    // Every delete named the ETag the download saw; the last one, the
    // version it saw (a marker before it names none).
    EXPECT_EQ(s3.deletes.size(), c.deletes);
    EXPECT_EQ(led[0].contains("source_version_id"), c.versioned);
    for (const s3::DeleteTarget& d : s3.deletes)
      EXPECT_EQ(d.if_match, std::optional<std::string>(led[0]["source_etag"].get<std::string>()));
    if (s3.deletes.empty()) continue;
    // A refused marker is the one delete sent.
    const bool marker_only = c.refused == "delete";
    EXPECT_EQ(s3.deletes.back().version_id,
              c.versioned && !marker_only ? led[0].value("source_version_id", std::string()) : "");
    if (c.deletes == 2) {
      EXPECT_EQ(s3.deletes[0].version_id, "");
    }
    if (c.rerun.empty()) continue;
    lines.clear();
    run_once(client, so, [&](const std::string& l) { lines.push_back(l); }, engine);
    EXPECT_EQ(lines, c.rerun);
    EXPECT_EQ(get("a.csv"), c.current);
  }
}

// A deletion a killed run recorded is finished by the next scan as the
// version the record names, under If-Match on the recorded ETag; one the
// store refuses (the object was rewritten between the scan's HEAD and its
// delete) is withdrawn in the ledger and named.
TEST_F(Moto, AFinishedDeletionNamesTheRecordedVersion) {
  struct Killed {};
  FakeEngine fake;
  fake.run_length = true;
  const EngineOps engine = fake.ops();
  struct Case {
    std::string name;
    bool versioned;
    std::optional<Bytes> in_window;  // put at the key just before the delete
    std::vector<std::string> lines;
    std::optional<Bytes> current;
    std::vector<uint64_t> versions;
    bool kept;
    std::vector<Bytes> older = {};  // versions put before the one tiered
    int markers = 0;
    int killed_at = 1;  // the request of the first run the kill comes at (of kind `kill_op`)
    // The lines of a third run (unless the deletion was refused).
    std::vector<std::string> rerun = {"== tiered 0 object(s); reclaimed 0 bytes =="};
    std::string kill_op = "delete";
    size_t deletes = 1;  // delete requests of the second run
    std::optional<Bytes> between = std::nullopt;  // put at the key between the first run and the second
    bool refused_once = false;  // the second run's delete of the version is denied (403)
  };
  const std::vector<Case> cases = {
      {"versioned", true, std::nullopt,
       {"  finished: a.csv  [original deleted]", "== tiered 0 object(s); reclaimed 993 bytes =="},
       std::nullopt, {}, false},
      // The same bytes again: the same ETag, a new version, which stays.
      {"versioned, the same bytes written again in the window", true, Bytes(1000, 'q'),
       {"  finished: a.csv  [original deleted]", "== tiered 0 object(s); reclaimed 993 bytes =="},
       Bytes(1000, 'q'), {1000}, false, {}, 0, 1,
       // The key reads that new version, with the tiered one's ETag: no
       // marker ever goes over it.
       {"  finished: a.csv  [original already gone]", "== tiered 0 object(s); reclaimed 0 bytes =="}},
      {"unversioned, new bytes in the window", false, Bytes("new\n"),
       {"  !! original KEPT: a.csv (" + PRECONDITION_REFUSED + ")",
        "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes =="},
       Bytes("new\n"), {}, true},
      // The older version never becomes what the key reads.
      {"versioned, an older version", true, std::nullopt,
       {"  finished: a.csv  [original deleted; 1 older version(s) still stored (4 bytes), hidden by a delete marker]",
        "== tiered 0 object(s); reclaimed 993 bytes; 1 older version(s) of the originals still stored (4 bytes) =="},
       std::nullopt, {4}, false, {Bytes("old\n")}, 1},
      // Between the marker and the delete of the version: the key reads as
      // gone and is no longer listed, yet the version tiered is still
      // stored behind the marker; the next scan deletes it.
      {"versioned, an older version, killed after the marker", true, std::nullopt,
       {"  finished: a.csv  [original deleted; 1 older version(s) still stored (4 bytes), hidden by a delete marker]",
        "== tiered 0 object(s); reclaimed 993 bytes; 1 older version(s) of the originals still stored (4 bytes) =="},
       std::nullopt, {4}, false, {Bytes("old\n")}, 1, 2},
      // After both deletes, before the ledger line that closes the removal:
      // the next scan finds the version gone and says so.
      {"versioned, an older version, killed before the removal was closed", true, std::nullopt,
       {"  finished: a.csv  [original already gone; 1 older version(s) still stored (4 bytes), hidden by a delete "
        "marker]",
        "== tiered 0 object(s); reclaimed 0 bytes; 1 older version(s) of the originals still stored (4 bytes) =="},
       std::nullopt, {4}, false, {Bytes("old\n")}, 1, 2, {"== tiered 0 object(s); reclaimed 0 bytes =="},
       "put_small"},
      // A new version over the marker: the version tiered below it is no
      // longer current, and its delete changes nothing a reader gets.
      {"versioned, an older version, killed after the marker, a new version since", true, std::nullopt,
       {"  !! a.csv.qv5 holds the version that was tiered, whose original was deleted; a.csv now reads another "
        "version, not tiered; not replaced: a.csv",
        "  finished: a.csv  [original deleted; 1 older version(s) still stored (4 bytes), hidden by a delete marker]",
        "== tiered 0 object(s); 1 object(s) failed; reclaimed 993 bytes; 1 older version(s) of the originals still "
        "stored (4 bytes) =="},
       Bytes("newer version\n"), {14, 4}, false, {Bytes("old\n")}, 1, 2,
       {"  !! a.csv.qv5 holds the version that was tiered, whose original was deleted; a.csv now reads another "
        "version, not tiered; not replaced: a.csv",
        "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes =="},
       "delete", 1, Bytes("newer version\n")},
      // The version's delete denied: it stays stored behind the marker,
      // said so, and the next scan asks again.
      {"versioned, an older version, killed after the marker, the version's delete then denied", true,
       std::nullopt,
       {"  finished: a.csv  [original hidden by a delete marker: its bytes are still stored (denied: 403 "
        "AccessDenied: no); 1 older version(s) still stored (4 bytes), hidden by a delete marker]",
        "== tiered 0 object(s); reclaimed 0 bytes; 1 older version(s) of the originals still stored (4 bytes) =="},
       std::nullopt, {1000, 4}, false, {Bytes("old\n")}, 1, 2,
       {"  finished: a.csv  [original deleted; 1 older version(s) still stored (4 bytes), hidden by a delete marker]",
        "== tiered 0 object(s); reclaimed 993 bytes; 1 older version(s) of the originals still stored (4 bytes) =="},
       "delete", 1, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanOptions so = one_object_bucket(c.versioned, true, c.older);
    {
      Watched s3(client);
      int deletes = 0;
      s3.before = [&](const std::string& op, const std::string&) {
        if (op == c.kill_op && ++deletes == c.killed_at) throw Killed{};
      };
      EXPECT_THROW(run_once(s3, so, [](const std::string&) {}, engine), Killed);
    }
    if (c.between) put("a.csv", *c.between);
    Watched s3(client);
    s3.before = [&](const std::string& op, const std::string&) {
      if (op == "delete" && c.refused_once) throw S3Error(403, "AccessDenied", "no", "denied: 403 AccessDenied: no");
      if (op == "delete" && c.in_window) put("a.csv", *c.in_window);
    };
    std::vector<std::string> lines;
    const auto recs = run_once(s3, so, [&](const std::string& l) { lines.push_back(l); }, engine);
    EXPECT_EQ(lines, with_bucket(c.lines));
    EXPECT_EQ(get("a.csv"), c.current);
    if (c.versioned) {
      EXPECT_EQ(stored("a.csv").versions, c.versions);
    }
    EXPECT_EQ(stored("a.csv").markers, c.markers);
    const std::vector<Json> led = ledger();
    // A version written between the runs is named as not tiered (beside an
    // archive that is the tiered version's only copy) before the version
    // behind the marker goes.
    EXPECT_EQ(recs.size(), c.between ? 2u : 1u);
    EXPECT_EQ(!recs.empty() && not_done(recs.back(), true), c.kept);
    // The promise names the marker, and a line says the version went.
    const bool closed = c.markers > 0 && !c.refused_once;
    EXPECT_EQ(led.size(), c.kept || closed ? 2u : 1u);
    EXPECT_EQ(led.back()["action"], c.kept ? "original_kept" : closed ? "original_removed" : "tiered");
    // A marker first where one is put (unless the first run put it), then
    // the version.
    EXPECT_EQ(s3.deletes.size(), c.deletes + (c.kill_op == "delete" && c.killed_at == 1 ? c.markers : 0));
    if (!s3.deletes.empty()) {
      EXPECT_EQ(s3.deletes.back().version_id, c.versioned ? led[0].value("source_version_id", std::string()) : "");
    }
    // A finished deletion is finished for good.
    if (c.kept) continue;
    lines.clear();
    Watched again(client);
    run_once(again, so, [&](const std::string& l) { lines.push_back(l); }, engine);
    EXPECT_EQ(lines, c.rerun);
    EXPECT_EQ(get("a.csv"), c.current);
    for (const s3::DeleteTarget& d : again.deletes) EXPECT_NE(d.version_id, "") << "a delete marker";
  }
}

// A deletion asked for and refused (the store answered 412 or 500, denied
// it, or the network failed; or the check before it failed) is asked again
// by every later run that deletes: the original goes while it is still
// exactly the version tiered, after a ledger line that promises it again;
// a new version since is named as kept on every such run. A run that does
// not delete leaves it; a run that deletes leaves an object tiered by one
// that did not.
TEST_F(Moto, ARefusedDeletionIsAskedAgain) {
  FakeEngine fake;
  fake.run_length = true;  // 1,000 bytes, an archive of 7
  const EngineOps engine = fake.ops();
  using Hook = std::function<void(const std::string& op, const std::string& key)>;
  const auto failing = [](const std::string& on, auto error) -> Hook {
    return [on, error](const std::string& op, const std::string& key) {
      if (op == on && key == "a.csv") throw error;
    };
  };
  const S3Error server(500, "InternalError", "busy", "DeleteObject a.csv: 500 InternalError: busy");
  const S3Error denied(403, "AccessDenied", "no", "DeleteObject a.csv: 403 AccessDenied: no");
  const S3Error precondition(412, "PreconditionFailed", "no", "DeleteObject a.csv: 412 PreconditionFailed: no");
  const std::vector<std::string> deleted = {"  finished: a.csv  [original deleted]",
                                            "== tiered 0 object(s); reclaimed 993 bytes =="};
  const std::vector<std::string> none = {"== tiered 0 object(s); reclaimed 0 bytes =="};
  const std::vector<std::string> changed = {"  !! original KEPT: a.csv (changed since it was tiered)",
                                            "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes =="};
  const std::vector<std::string> refused = {"  !! original KEPT: a.csv (" + PRECONDITION_REFUSED + ")",
                                            "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes =="};
  const std::vector<std::string> skipped = {"  skip (already tiered): a.csv",
                                            "== tiered 0 object(s); reclaimed 0 bytes =="};
  struct Case {
    std::string name;
    bool versioned;
    bool first_deletes;                  // the first run deletes
    Hook first;                          // breaks the first run
    std::function<void(Moto&)> between;  // after the first run
    std::function<void(Moto&)> in_window;  // just before a later run's first delete
    bool deleting;                       // the later runs delete
    std::vector<std::vector<std::string>> reruns;  // the lines of each later run
    std::optional<Bytes> current;
    std::vector<uint64_t> versions;
    std::vector<std::string> ledger;  // the actions ("tiered+" promises the deletion)
    int deletes;                      // deletes the later runs sent
  };
  const std::vector<Case> cases = {
      {"unversioned, a 500: deleted by the next run", false, true, failing("delete", server), nullptr, nullptr, true,
       {deleted, none}, std::nullopt, {}, {"tiered+", "original_kept", "tiered+"}, 1},
      {"versioned, access denied: the version tiered goes by the next run", true, true, failing("delete", denied),
       nullptr, nullptr, true, {deleted, none}, std::nullopt, {}, {"tiered+", "original_kept", "tiered+"}, 1},
      {"unversioned, the network failed: deleted by the next run", false, true,
       failing("delete", URLError("injected")), nullptr, nullptr, true, {deleted, none}, std::nullopt, {},
       {"tiered+", "original_kept", "tiered+"}, 1},
      {"the check before the delete failed: deleted by the next run", false, true,
       failing("head", URLError("injected")), nullptr, nullptr, true, {deleted, none}, std::nullopt, {},
       {"tiered", "original_kept", "tiered+"}, 1},
      {"versioned, a 412, then the same bytes as a new version: kept and named by every run", true, true,
       failing("delete", precondition), [](Moto& t) { t.put("a.csv", Bytes(1000, 'q')); }, nullptr, true,
       {changed, changed}, Bytes(1000, 'q'), {1000, 1000}, {"tiered+", "original_kept"}, 0},
      {"unversioned, a 500, then a new version in the window of the next delete: kept and named", false,
       true, failing("delete", server), nullptr, [](Moto& t) { t.put("a.csv", "new\n"); }, true, {refused},
       Bytes("new\n"), {4}, {"tiered+", "original_kept", "tiered+", "original_kept"}, 1},
      {"a run that does not delete leaves it", false, true, failing("delete", server), nullptr, nullptr, false,
       {skipped, skipped}, Bytes(1000, 'q'), {1000}, {"tiered+", "original_kept"}, 0},
      {"a run that deletes leaves an object tiered by one that did not", false, false, nullptr, nullptr, nullptr,
       true, {skipped, skipped}, Bytes(1000, 'q'), {1000}, {"tiered"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanOptions so = one_object_bucket(c.versioned, c.first_deletes);
    {
      Watched s3(client);
      s3.before = c.first;
      const auto recs = run_once(s3, so, [](const std::string&) {}, engine);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(not_done(recs[0], c.first_deletes), c.first_deletes);
      EXPECT_EQ(get("a.csv"), Bytes(1000, 'q'));
    }
    if (c.between) c.between(*this);
    so.delete_original = c.deleting;
    std::vector<s3::DeleteTarget> deletes;
    bool done = false;
    for (const auto& expected : c.reruns) {
      Watched s3(client);
      s3.before = [&](const std::string& op, const std::string&) {
        if (op == "delete" && c.in_window && !done) {
          done = true;
          c.in_window(*this);
        }
      };
      std::vector<std::string> lines;
      const auto recs = run_once(s3, so, [&](const std::string& l) { lines.push_back(l); }, engine);
      EXPECT_EQ(lines, with_bucket(expected));
      // A run whose summary counts a failure ends with status 2.
      const bool failed =
          std::any_of(recs.begin(), recs.end(), [&](const Json& r) { return not_done(r, c.deleting); });
      EXPECT_EQ(failed, expected.back().find("failed") != std::string::npos);
      deletes.insert(deletes.end(), s3.deletes.begin(), s3.deletes.end());
    }
    EXPECT_EQ(get("a.csv"), c.current);
    EXPECT_EQ(get("a.csv.qv5"), "R1000:q");
    const Stored now = stored("a.csv");
    EXPECT_EQ(now.versions, c.versions);
    EXPECT_EQ(now.markers, 0);
    const std::vector<Json> led = ledger();
    std::vector<std::string> actions;
    for (const Json& r : led)
      actions.push_back(r["action"].get<std::string>() + (r.contains("original_deleted") ? "+" : ""));
    EXPECT_EQ(actions, c.ledger);
    // A later delete named the version tiered and its ETag, as the promise
    // before it did.
    EXPECT_EQ(deletes.size(), static_cast<size_t>(c.deletes));
    if (led.empty()) continue;
    for (const s3::DeleteTarget& d : deletes) {
      EXPECT_EQ(d.if_match, std::optional<std::string>(led[0]["source_etag"].get<std::string>()));
      EXPECT_EQ(d.version_id, led[0].value("source_version_id", std::string()));
    }
    for (size_t i = 1; i < led.size(); ++i)
      if (led[i]["action"] == "tiered") {
        EXPECT_EQ(led[i]["source_etag"], led[0]["source_etag"]);
        EXPECT_EQ(led[i].value("source_version_id", std::string()),
                  led[0].value("source_version_id", std::string()));
        EXPECT_EQ(led[i]["sha256"], led[0]["sha256"]);
      }
  }
}

}  // namespace
}  // namespace qv5::tier

namespace qv5::tier {
namespace {

// A run's lines and how it ended, from a process of its own.
struct ChildRun {
  pid_t pid = -1;
  std::string out;  // where its lines go
};

// Runs `body` in a child process that writes each line into `out` and ends
// with 0, or 2 after a refusal (its sentence the last line).
ChildRun run_in_child(const std::string& out, const std::function<void(const Log&)>& body) {
  ChildRun c;
  c.out = out;
  c.pid = ::fork();
  if (c.pid == 0) {
    std::string text;
    const Log log = [&](const std::string& l) { text += l + "\n"; };
    int status = 0;
    try {
      body(log);
    } catch (const std::exception& e) {
      text += "error: " + error_sentence(e) + "\n";
      status = error_status(e);
    }
    write_file(out, text);
    ::_exit(status);
  }
  return c;
}

int wait_for(const ChildRun& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe one side waits on until the other writes.
struct Gate {
  int fd[2] = {-1, -1};
  Gate() { EXPECT_EQ(::pipe(fd), 0); }
  ~Gate() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void open(size_t n = 1) const {
    const std::string bytes(n, 'g');
    EXPECT_EQ(::write(fd[1], bytes.data(), n), static_cast<ssize_t>(n));
  }
  void wait() const {
    char c;
    while (::read(fd[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
};

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A scan of "logs/" in `bucket` as a run of its own makes it (its own
// client), the fake engine calling `before_compress` for each object.
void scan_logs(const std::string& bucket, bool del, const std::function<void()>& before_compress, const Log& log) {
  s3::S3Client own(test::moto_options());
  FakeEngine fake;
  fake.before_compress = before_compress;
  const EngineOps engine = fake.ops();
  ScanOptions so;
  so.bucket = bucket;
  so.prefix = "logs/";
  so.older_than = "0";
  so.delete_original = del;
  run_once(own, so, log, engine);
}

// Two runs on one prefix, started together or one a little after the other,
// each a process of its own: one holds the prefix for its whole scan and the
// other ends at once naming it (status 2), or comes after it and finds the
// work done. Every object ends in exactly one verified place (its archive
// recorded with its original deleted, or the original), nothing is tiered
// twice, and no run says it met an archive it did not make.
TEST_F(Moto, TwoRunsOnOnePrefixLoseNothing) {
  struct Case {
    const char* name;
    bool first_deletes, second_deletes;
    int stagger_us;  // how long after the first the second starts
  };
  const Case cases[] = {
      {"together, both deleting", true, true, 0},
      {"0.05 s apart, both deleting", true, true, 50000},
      {"0.2 s apart, both deleting", true, true, 200000},
      {"together, one keeping and one deleting", false, true, 0},
      {"0.1 s apart, one deleting and one keeping", true, false, 100000},
      {"together, both keeping", false, false, 0},
  };
  qv5::test::PrivateTmpdir tmp;
  qv5::test::TempDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bucket = test::make_bucket(client);
    std::vector<std::pair<std::string, Bytes>> objects;
    for (int i = 0; i < 12; ++i) objects.emplace_back("logs/f" + std::to_string(i) + ".csv", "row," + std::to_string(i * 7919) + "\n");
    for (const auto& [key, data] : objects) put(key, data);
    Gate go;
    std::vector<ChildRun> runs;
    for (int i = 0; i < 2; ++i) {
      const bool del = i == 0 ? c.first_deletes : c.second_deletes;
      const int stagger = i == 0 ? 0 : c.stagger_us;
      runs.push_back(run_in_child(d.path("run" + std::to_string(i)), [&, del, stagger](const Log& log) {
        go.wait();
        if (stagger > 0) ::usleep(static_cast<useconds_t>(stagger));
        // Each object takes a while: the runs overlap.
        scan_logs(bucket, del, [] { ::usleep(20000); }, log);
      }));
    }
    go.open(2);
    int done = 0;
    for (const ChildRun& r : runs) {
      const int status = wait_for(r);
      const std::string said = read_file(r.out);
      if (status == 0) ++done;
      else {
        EXPECT_EQ(status, 2) << said;
        EXPECT_TRUE(has(said, "error: the prefix 'logs/' of bucket " + bucket + " is held by another run of qv5-tier (host "))
            << said;
      }
      for (const char* never : {"tiering again", "is not an archive this agent recorded", "VERIFY", "KEPT"})
        EXPECT_FALSE(has(said, never)) << said;
    }
    EXPECT_GE(done, 1);
    const std::vector<Json> led = ledger();
    for (const auto& [key, data] : objects) {
      SCOPED_TRACE(key);
      const std::optional<Bytes> original = get(key), archive = get(key + ".qv5");
      int tiered = 0;
      bool deleted = false;
      for (const Json& r : led)
        if (r["key"] == key && r["action"] == "tiered") {
          ++tiered;
          deleted = r.value("original_deleted", false);
        }
      EXPECT_LE(tiered, 1);
      if (original) {
        EXPECT_EQ(*original, data);
      }
      if (archive) {
        EXPECT_EQ(*archive, "Z" + data);
      }
      EXPECT_TRUE(original || (archive && deleted)) << "lost";
      EXPECT_EQ(archive.has_value(), tiered == 1);
    }
    for (const std::string& k : keys()) EXPECT_FALSE(k.starts_with(LOCK_DIR)) << k;
  }
}

// The lock is the run's while it lives: a second run on its prefix, or on a
// prefix that overlaps it, ends at once naming the holder and touches
// nothing. A run on another prefix goes on. The lock of a run that is gone
// (a process of this machine killed mid-scan, or a lock another machine
// left unrenewed past its lease) is taken over; a live one elsewhere is not.
TEST_F(Moto, ARunHoldsItsPrefixAndAGoneRunsLockIsTakenOver) {
  qv5::test::PrivateTmpdir tmp;
  qv5::test::TempDir d;
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  put("logs/a.csv", "a\n");
  put("logs/b.csv", "b\n");
  put("other/c.csv", "c\n");
  const auto scan = [&](const std::string& prefix, std::vector<std::string>& lines) {
    ScanOptions so;
    so.bucket = bucket;
    so.prefix = prefix;
    so.older_than = "0";
    so.delete_original = true;
    return run_once(client, so, [&](const std::string& l) { lines.push_back(l); }, engine);
  };
  const std::string lock = std::string(LOCK_DIR) + "prefix-6c6f67732f";  // "logs/"

  // A live run, stopped inside its scan.
  Gate ready, release;
  const ChildRun holder = run_in_child(d.path("holder"), [&](const Log& log) {
    bool first = true;
    scan_logs(bucket, true, [&] {
      if (!first) return;
      first = false;
      ready.open();
      release.wait();
    }, log);
  });
  ready.wait();
  const std::vector<std::string> before = keys();
  const std::string held_by = " is held by another run of qv5-tier (host ";
  const std::string pid_words = ", pid " + std::to_string(holder.pid) + ", since ";
  for (const std::string prefix : {"logs/", "", "logs/a"}) {
    SCOPED_TRACE(prefix);
    std::vector<std::string> lines;
    try {
      scan(prefix, lines);
      ADD_FAILURE() << "a second run went on";
    } catch (const RuntimeError& e) {
      const std::string said = e.what();
      EXPECT_TRUE(has(said, "the prefix " + py_repr_str(prefix) + " of bucket " + bucket + held_by)) << said;
      EXPECT_TRUE(has(said, pid_words)) << said;
      EXPECT_TRUE(has(said, "by its lock " + lock)) << said;
      EXPECT_EQ(has(said, "on the prefix 'logs/', which overlaps it"), prefix != "logs/") << said;
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(keys(), before);
  }
  {
    std::vector<std::string> lines;
    scan("other/", lines);
    EXPECT_EQ(get("other/c.csv.qv5"), "Zc\n");
  }
  release.open();
  EXPECT_EQ(wait_for(holder), 0) << read_file(holder.out);
  EXPECT_EQ(get("logs/a.csv.qv5"), "Za\n");
  EXPECT_FALSE(get("logs/a.csv"));
  EXPECT_FALSE(get(lock));

  // A run killed inside its scan leaves its lock; the next run on this
  // machine finds its process gone and takes the lock over.
  put("logs/d.csv", "d\n");
  const ChildRun killed =
      run_in_child(d.path("killed"), [&](const Log& log) { scan_logs(bucket, false, [] { ::_exit(9); }, log); });
  ASSERT_EQ(wait_for(killed), 9);
  ASSERT_TRUE(get(lock));
  {
    std::vector<std::string> lines;
    scan("logs/", lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(has(lines[0], "  took over the lock " + lock + " of a run that is gone (host ")) << lines[0];
    EXPECT_TRUE(has(lines[0], ", pid " + std::to_string(killed.pid) + ", lock renewed ")) << lines[0];
    EXPECT_EQ(get("logs/d.csv.qv5"), "Zd\n");
    EXPECT_FALSE(get(lock));
  }

  // A lock another machine holds: held while renewed within its lease,
  // taken over once it is not.
  const auto elsewhere = [&](int64_t renewed) {
    put(lock, json_dumps(Json{{"agent", "qv5-tier"}, {"prefix", "logs/"}, {"host", "elsewhere"}, {"boot", "b"},
                              {"pid", 4242}, {"pid_start", "1"}, {"since", "2026-12-17 00:00:00 UTC"},
                              {"renewed", renewed}}));
  };
  put("logs/e.csv", "e\n");
  elsewhere(static_cast<int64_t>(std::time(nullptr)));
  {
    std::vector<std::string> lines;
    try {
      scan("logs/", lines);
      ADD_FAILURE() << "a live lock of another machine was taken";
    } catch (const RuntimeError& e) {
      EXPECT_TRUE(has(e.what(), held_by + "elsewhere, pid 4242, since 2026-12-17 00:00:00 UTC")) << e.what();
    }
    EXPECT_EQ(get("logs/e.csv"), "e\n");
    EXPECT_FALSE(get("logs/e.csv.qv5"));
  }
  elsewhere(static_cast<int64_t>(std::time(nullptr)) - 2 * LOCK_LEASE);
  {
    std::vector<std::string> lines;
    scan("logs/", lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(has(lines[0], "  took over the lock " + lock + " of a run that is gone (host elsewhere, pid 4242"))
        << lines[0];
    EXPECT_EQ(get("logs/e.csv.qv5"), "Ze\n");
    EXPECT_FALSE(get(lock));
  }
}

// Without its ledger nothing tells whose an object at an archive's name is:
// a user's own container beside its source in a bucket the agent never
// worked in, or the only copy of a version whose original went when a
// lifecycle rule removed the ledger. The run stops with a sentence, and both
// stay as they are. With the ledger, an object there that it does not name
// at its size and ETag (one the user wrote over the agent's) is named and
// left, the object beside it too.
TEST_F(Moto, WithoutItsLedgerNothingAtAnArchivesNameIsTouched) {
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  const auto scan = [&](bool del) {
    ScanOptions so;
    so.bucket = bucket;
    so.older_than = "0";
    so.delete_original = del;
    std::vector<std::string> lines;
    run_once(client, so, [&](const std::string& l) { lines.push_back(l); }, engine);
    return lines;
  };
  const std::string stops = "but its ledger .qv5_tier_ledger.jsonl is not there (removed, or by a lifecycle rule): "
                            "nothing tells whose that object is, and the scan stops before it touches it";
  put("logs/a.csv", "a\n");
  put("logs/a.csv.qv5", "the user's own");
  for (const bool del : {false, true}) {
    try {
      scan(del);
      ADD_FAILURE() << "the run went on";
    } catch (const RuntimeError& e) {
      EXPECT_TRUE(has(e.what(), stops)) << e.what();
    }
    EXPECT_EQ(get("logs/a.csv"), "a\n");
    EXPECT_EQ(get("logs/a.csv.qv5"), "the user's own");
    EXPECT_FALSE(get(std::string(LEDGER_KEY)));
  }

  bucket = test::make_bucket(client);
  put("a.csv", "x\n");
  scan(true);
  EXPECT_FALSE(get("a.csv"));
  client.delete_object(bucket, std::string(LEDGER_KEY), {});
  put("a.csv", "new\n");
  EXPECT_THROW(scan(true), RuntimeError);
  EXPECT_EQ(get("a.csv.qv5"), "Zx\n");
  EXPECT_EQ(get("a.csv"), "new\n");

  // The ledger names b.csv.qv5, but what stands there now is the user's.
  bucket = test::make_bucket(client);
  put("b.csv", "b\n");
  scan(false);
  put("b.csv.qv5", "Yb\n");  // the size the ledger records, other bytes
  put("b.csv", "b2\n");
  const std::vector<std::string> lines = scan(true);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(has(lines[0], "  !! not tiered: b.csv (b.csv.qv5 is not an archive this agent recorded (its ETag ")) << lines[0];
  EXPECT_TRUE(has(lines.back(), "1 object(s) failed")) << lines.back();
  EXPECT_EQ(get("b.csv.qv5"), "Yb\n");
  EXPECT_EQ(get("b.csv"), "b2\n");
}

// What the store lists that the scan did not ask for: a key outside the
// prefix is named and left; version markers that go round (A, B, A) end
// the scan naming the store, the original kept and no archive left behind.
TEST_F(Moto, AListingThatStraysOrGoesRoundIsNotFollowed) {
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  put("logs/a.csv", "a\n");
  put("other/b.csv", "b\n");
  struct Straying : Watched {
    using Watched::Watched;
    s3::ListPage list_page(const std::string& b, const std::string& p, const std::string& t) override {
      s3::ListPage page = Watched::list_page(b, p, t);
      if (p == "logs/") {
        s3::ObjectSummary other = page.contents.at(0);
        other.key = "other/b.csv";
        page.contents.push_back(other);
      }
      return page;
    }
  } straying(client);
  ScanOptions so;
  so.bucket = bucket;
  so.prefix = "logs/";
  so.older_than = "0";
  so.delete_original = true;
  so.store = "http://store.example";
  std::vector<std::string> lines;
  const auto recs = run_once(straying, so, [&](const std::string& l) { lines.push_back(l); }, engine);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  tiered logs/a.csv: 2 -> 3 (0.67x)  [archive grew: 1 bytes larger than the original]  "
                       "[original deleted]",
                       "  !! not tiered: other/b.csv (the store at http://store.example listed it under the prefix "
                       "'logs/', outside which it stands; it is left as it is)",
                       "== tiered 1 object(s); 1 object(s) failed; reclaimed 0 bytes; 1 archive(s) larger than the "
                       "original they replace, by 1 bytes in all =="}));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(not_done(recs[1], true));
  EXPECT_EQ(get("other/b.csv"), "b\n");
  EXPECT_FALSE(get("other/b.csv.qv5"));

  bucket = test::make_bucket(client);
  enable_versioning();
  put("a.csv", "old\n");
  put("a.csv", "new\n");
  Watched going_round(client);
  int page = 0;
  going_round.edit_versions = [&](s3::VersionPage& p) {
    std::erase_if(p.entries, [](const s3::VersionEntry& v) { return v.key != "a.csv"; });
    p.is_truncated = true;
    p.next_key_marker = "a.csv";
    p.next_version_id_marker = page++ % 2 == 0 ? "A" : "B";
  };
  so.bucket = bucket;
  so.prefix = "";
  try {
    run_once(going_round, so, [](const std::string&) {}, engine);
    ADD_FAILURE() << "the scan went on";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), ("the store at http://store.example gave the version markers 'a.csv', 'A' a second time "
                            "in its listing of the versions of " + bucket + "/a.csv: the listing would never end, "
                            "and the scan stops").c_str());
  }
  EXPECT_EQ(get("a.csv"), "new\n");
  EXPECT_FALSE(get("a.csv.qv5"));
  EXPECT_EQ(page, 3);
}

}  // namespace
}  // namespace qv5::tier
