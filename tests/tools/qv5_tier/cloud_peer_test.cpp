// The S3 client against the qv5_cloud program, which checks SigV4 and the
// payload hash of every body, and the checksum of every upload: transfers,
// a wrong secret, and a body that is not the one that was hashed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/errors.hpp"
#include "core/input_file.hpp"
#include "core/files.hpp"
#include "services/s3_common/s3_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/qv5_tier/support.hpp"
#include "tools/qv5_tier/tier.hpp"

namespace qv5::tier {
namespace {

using test::FakeEngine;
using test::Watched;

const std::string CLOUD = std::string(QV5_BIN_DIR) + "/qv5_cloud";
const char* const AK = "AKCLOUDTEST";
const char* const SK = "cloud/secret+key";

// A running store on a free port, with keys from the environment (or
// none: it then takes unsigned requests).
struct CloudPeer {
  qv5::test::TempDir dir{"qv5-tier-cloud-"};
  qv5::test::ServiceProgram program;
  std::string url;
  explicit CloudPeer(bool keys = true)
      : program(CLOUD, {"serve", dir.path("root"), "--port", "0", "--bucket", "b"},
                keys ? std::vector<std::string>{std::string("QV5_CLOUD_ACCESS_KEY=") + AK,
                                                std::string("QV5_CLOUD_SECRET_KEY=") + SK}
                     : std::vector<std::string>{}) {
    const std::string banner = program.line();
    const size_t at = banner.find(" at http://");
    EXPECT_NE(at, std::string::npos) << banner;
    url = banner.substr(at + 4, banner.find(' ', at + 4) - at - 4);
  }
  ~CloudPeer() { program.finish(SIGINT); }

  s3::S3Client client(const std::string& secret = SK) const { return s3::S3Client(options(secret)); }
  s3::ClientOptions options(const std::string& secret = SK) const {
    s3::ClientOptions o;
    o.endpoint = url;
    o.credentials = s3::Credentials{AK, secret, ""};
    return o;
  }
};

TEST(CloudPeer, SignedTransfersRoundTrip) {
  CloudPeer peer;
  s3::S3Client c = peer.client();
  std::string csv = "id,name,value\n";
  for (int i = 0; i < 2000; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 7) + "," + std::to_string(i * 3) + "\n";
  const std::string src = peer.dir.write("src.csv", csv);

  c.put_file(src, "b", "data/t.csv");
  const auto head = c.head("b", "data/t.csv");
  ASSERT_TRUE(head);
  const s3::ObjectHead got = c.get_to_file("b", "data/t.csv", peer.dir.path("back.csv"));
  EXPECT_EQ(got.size, csv.size());
  EXPECT_EQ(read_file(peer.dir.path("back.csv")), csv);
  EXPECT_EQ(c.get_small("b", "data/t.csv", 1 << 20)->body, csv);

  c.put_small("b", "small.jsonl", "{\"a\": 1}\n", {});
  EXPECT_EQ(c.get_small("b", "small.jsonl", 100)->body, "{\"a\": 1}\n");
  c.delete_object("b", "data/t.csv", {});
  EXPECT_FALSE(c.head("b", "data/t.csv"));
  EXPECT_FALSE(c.get_small("b", "data/t.csv", 100));
}

TEST(CloudPeer, AWrongSecretIsRefused) {
  CloudPeer peer;
  try {
    peer.client("not the secret").put_small("b", "x.csv", "a\n", {});
    ADD_FAILURE() << "accepted";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(std::string(e.what()).find(AK), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(SK), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("not the secret"), std::string::npos) << e.what();
  }
}

// A body that changed after the client hashed it (a file rewritten in place
// between the hashing pass and the send, a body altered on the way) is
// refused and nothing is stored: by the payload hash every upload names,
// which the store checks with keys or without.
TEST(CloudPeer, AChangedBodyIsRefused) {
  const std::string refusal = "403 AccessDenied: payload hash mismatch";
  for (const bool keys : {true, false}) {
    CloudPeer peer(keys);
    for (const bool file : {false, true}) {
      SCOPED_TRACE(std::string(keys ? "signed" : "unsigned") + (file ? ", a file rewritten in place" : ", a body altered"));
      const std::string path = peer.dir.write("t.csv", "id,v\n1,2\n");
      s3::ClientOptions o = peer.options();
      if (!keys) o.credentials.reset();
      o.transport = [&path](const HttpRequest& r) {
        HttpRequest changed = r;
        if (r.method == "PUT" && r.body_fd >= 0) {
          write_file(path, "ID,v\n1,2\n");
        } else if (r.method == "PUT") {
          changed.body[0] = 'X';
        }
        return http_exchange(changed);
      };
      const std::string key = file ? "file.csv" : "small.csv";
      // The store refuses the body; a file changed on the way is named as
      // the cause.
      try {
        if (file) s3::S3Client(o).put_file(path, "b", key);
        else s3::S3Client(o).put_small("b", key, "a\n", {});
        ADD_FAILURE() << "accepted";
      } catch (const InputChanged& e) {
        EXPECT_TRUE(file) << e.what();
        EXPECT_EQ(std::string(e.what()), path + " changed while it was compressed (written to in place); nothing was written");
      } catch (const S3Error& e) {
        EXPECT_FALSE(file) << e.what();
        EXPECT_EQ(std::string(e.what()), "PutObject b/" + key + ": " + refusal);
      }
      EXPECT_FALSE(peer.client().head("b", key));
    }
  }
}

// The store removes an object under If-Match only while its ETag is the one
// named, so the agent's delete of an original leaves a version written
// after its check.
TEST(CloudPeer, ConditionalDeleteRemovesOnlyTheObjectNamed) {
  CloudPeer peer;
  s3::S3Client c = peer.client();
  c.put_small("b", "a.csv", "x,y\n1,2\n", {});
  const std::string etag = c.head("b", "a.csv")->etag;
  struct Case {
    std::string key;
    std::string if_match;
    long status;  // 0: removed
  };
  const std::vector<Case> cases = {
      {"a.csv", "\"00000000000000000000000000000000\"", 412},
      {"a.csv", etag, 0},
      {"a.csv", etag, 404},  // nothing left to match
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.if_match + " " + std::to_string(k.status));
    try {
      c.delete_object("b", k.key, s3::DeleteTarget{"", k.if_match});
      EXPECT_EQ(k.status, 0);
      EXPECT_FALSE(c.head("b", k.key));
    } catch (const S3Error& e) {
      EXPECT_EQ(e.status(), k.status) << e.what();
      if (k.status == 412) {
        EXPECT_EQ(c.get_small("b", k.key, 100)->body, "x,y\n1,2\n");
      }
    }
  }

  // A new version written between the agent's HEAD of the original and its
  // delete: the store refuses the delete, the new bytes stay, the original
  // is named as kept and the ledger withdraws the deletion it promised.
  c.put_small("b", "t.csv", "old\n", {});
  Watched s3(c);
  s3.before = [&c](const std::string& op, const std::string& key) {
    if (op == "delete" && key == "t.csv") c.put_small("b", "t.csv", "new version\n", {});
  };
  FakeEngine fake;
  const EngineOps engine = fake.ops();
  ScanOptions so;
  so.bucket = "b";
  so.older_than = "0";
  so.delete_original = true;
  so.scratch_dir = peer.dir.path("scratch");
  std::vector<std::string> lines;
  const auto recs = run_once(s3, so, [&](const std::string& l) { lines.push_back(l); }, engine);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  !! original KEPT: t.csv (S3Error: DeleteObject b/t.csv: 412 PreconditionFailed: At least "
                       "one of the pre-conditions you specified did not hold)",
                       "  tiered t.csv: 4 -> 5 (0.8x)  [archive grew: 1 bytes larger than the original]",
                       "== tiered 1 object(s); 1 object(s) failed; reclaimed 0 bytes =="}));
  EXPECT_EQ(c.get_small("b", "t.csv", 100)->body, "new version\n");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(not_done(recs[0], true));
  const Bytes ledger = c.get_small("b", std::string(LEDGER_KEY), 1 << 20)->body;
  EXPECT_NE(ledger.find("\"action\": \"original_kept\""), std::string::npos) << ledger;
}

}  // namespace
}  // namespace qv5::tier
