// The S3 client against the qv5_cloud program, which checks SigV4 and the
// payload hash of every body: transfers, a wrong secret, and a body that
// is not the one whose hash was signed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "services/s3_common/s3_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::tier {
namespace {

const std::string CLOUD = std::string(QV5_BIN_DIR) + "/qv5_cloud";
const char* const AK = "AKCLOUDTEST";
const char* const SK = "cloud/secret+key";

// A running store on a free port, with keys from the environment.
struct CloudPeer {
  qv5::test::TempDir dir{"qv5-tier-cloud-"};
  qv5::test::ServiceProgram program{CLOUD,
                                    {"serve", dir.path("root"), "--port", "0", "--bucket", "b"},
                                    {std::string("QV5_CLOUD_ACCESS_KEY=") + AK,
                                     std::string("QV5_CLOUD_SECRET_KEY=") + SK}};
  std::string url;
  CloudPeer() {
    const std::string banner = program.line();
    const size_t at = banner.find(" at http://");
    EXPECT_NE(at, std::string::npos) << banner;
    url = banner.substr(at + 4, banner.find(' ', at + 4) - at - 4);
  }
  ~CloudPeer() { program.finish(SIGINT); }

  s3::S3Client client(const std::string& secret = SK) const {
    s3::ClientOptions o;
    o.endpoint = url;
    o.credentials = s3::Credentials{AK, secret, ""};
    return s3::S3Client(o);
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

TEST(CloudPeer, WrongSecretAndChangedBodyAreRefused) {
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

  // The body changes after it was hashed and signed.
  s3::ClientOptions o;
  o.endpoint = peer.url;
  o.credentials = s3::Credentials{AK, SK, ""};
  o.transport = [](const HttpRequest& r) {
    HttpRequest changed = r;
    if (!changed.body.empty()) changed.body[0] = 'X';
    return http_exchange(changed);
  };
  try {
    s3::S3Client(o).put_small("b", "x.csv", "a\n", {});
    ADD_FAILURE() << "accepted";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_STREQ(e.what(), "PutObject b/x.csv: 403 AccessDenied: payload hash mismatch");
  }
  EXPECT_FALSE(peer.client().head("b", "x.csv"));
}

}  // namespace
}  // namespace qv5::tier
