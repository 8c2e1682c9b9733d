// Every road of the vault and the desktop app that opens a queryable
// container (the desktop's page of an uploaded one too), over the same
// damaged copies of one: bytes appended, a
// container appended, the magic flipped, a stream's payload changed, the
// file cut. Each is one answer on every road: a server error (500, as the
// object store answers a damaged object) with the readers' one sentence,
// never rows, a decoder's words or a client-error status. The roads are
// listed once; a route of either service that reads a container without a
// row here fails the test.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "apps/desktop/desktop.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/program.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"
#include "query/vault.hpp"
#include "readers/reader_common.hpp"
#include "tests/readers/support.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

const std::string kQv5 = std::string(QV5_BIN_DIR) + "/qv5";
const std::string kDesktop = std::string(QV5_BIN_DIR) + "/qv5_desktop";
const std::string kCurl = "/usr/bin/curl";

using test::free_port;

struct Reply {
  int status = 0;
  std::string body;
};

// One request through curl: its status and body.
Reply fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-sS", "--max-time", "60", "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const test::ProgramResult r = test::run_program(kCurl, args);
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
}

struct Damage {
  const char* name;
  std::function<Bytes(const Bytes& good)> make;
  // A copy that is whole after all: every road answers it as the original.
  bool sound = false;
};

Bytes flip(Bytes b, size_t at) {
  b[at] = static_cast<char>(b[at] ^ 0x10);
  return b;
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> kDamages = {
      {"a byte appended", [](const Bytes& g) { return g + "x"; }},
      {"a container appended", [](const Bytes& g) { return g + g; }},
      {"the magic flipped", [](const Bytes& g) { return flip(g, 1); }},
      // The index and the first block are read by every road, the schema's
      // included (the first row names the columns).
      {"the index payload changed",
       [](const Bytes& g) {
         const auto [at, len] = test::stream_payload(g, "index").value();
         return flip(g, at + len / 2);
       }},
      {"a block payload changed",
       [](const Bytes& g) {
         const auto [at, len] = test::stream_payload(g, "blocks").value();
         (void)len;
         return flip(g, at + 8);
       }},
      {"cut to half", [](const Bytes& g) { return g.substr(0, g.size() / 2); }},
      {"its last byte cut", [](const Bytes& g) { return g.substr(0, g.size() - 1); }},
      // Without its trailer a container is whole (as one written without
      // a trailer is): the readers, which never compare the digest, answer.
      {"its whole trailer cut", [](const Bytes& g) { return g.substr(0, g.size() - INTEG_LEN); }, true},
  };
  return kDamages;
}

// One road: a service, a route (method and path, as its route table has
// them) and how the request names the container.
struct Road {
  std::string service;  // "vault" or "desktop"
  std::string method, path;
  std::string source;  // "local", "remote" or "upload"
};

class DamagedContainerRoads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::access(kCurl.c_str(), X_OK), 0) << "these tests need the curl program (scripts/install-deps.sh)";
    dir_ = new test::TempDir;
    // 2,000 rows in row groups of 100: a full query reads every block.
    good_ = read_file(test::make_container(*dir_, "good.qv5", test::table_csv(2000), 100));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline test::TempDir* dir_ = nullptr;
  static inline Bytes good_;
};

TEST_F(DamagedContainerRoads, EveryRoadAnswersDamageAsAServerErrorWithTheSentence) {
  const std::vector<Road> roads = {
      {"vault", "POST", "/query", "local"},
      {"desktop", "GET", "/api/schema", "local"},
      {"desktop", "GET", "/api/schema", "remote"},
      {"desktop", "POST", "/api/query", "local"},
      {"desktop", "POST", "/api/query", "remote"},
      // The page reads the container uploaded to it; /api/compress takes an
      // upload's bytes as data, whatever they hold.
      {"desktop", "POST", "/api/page", "upload"},
  };
  // Every route that reads a container has its rows: from a local path
  // and, on the desktop, from a URL.
  for (const vault::Route& r : vault::routes()) {
    if (!r.reads_container) continue;
    bool found = false;
    for (const Road& road : roads) found = found || (road.service == "vault" && road.method == r.method && road.path == r.target);
    EXPECT_TRUE(found) << "the vault's " << r.method << " " << r.target << " reads a container and has no row";
  }
  for (const desktop::Route& r : desktop::routes()) {
    if (r.reads == desktop::Route::Reads::nothing || std::string(r.path) == "/api/compress") continue;
    const std::vector<const char*> sources =
        r.reads == desktop::Route::Reads::upload ? std::vector<const char*>{"upload"}
                                                 : std::vector<const char*>{"local", "remote"};
    for (const char* source : sources) {
      bool found = false;
      for (const Road& road : roads)
        found = found || (road.service == "desktop" && road.method == r.method && road.path == r.path && road.source == source);
      EXPECT_TRUE(found) << "the desktop's " << r.method << " " << r.path << " (" << source
                         << ") reads a container and has no row";
    }
  }

  // The vault serves one file, checked when it starts; the damage comes
  // after, in place. The desktop reads the file it is named, or the bucket.
  const std::string vault_file = dir_->write("served.qv5", good_);
  const std::string desktop_file = dir_->path("named.qv5");
  Bytes in_bucket = good_;
  testing::HttpServer bucket([&](const testing::HttpRequest& req) { return testing::serve_bytes(req, in_bucket); });

  const int vault_port = free_port();
  test::ServiceProgram vault_program(kQv5, {"vault", "serve", vault_file, "--port", std::to_string(vault_port),
                                            "--mode", "rows", "--max-rows", "3"});
  ASSERT_EQ(vault_program.line(), "QV-5 Vault self-host: serving " + vault_file + " on :" + std::to_string(vault_port));
  test::TempDir out;
  test::ServiceProgram desktop_program(kDesktop, {"--port", "0", "--no-browser", "--key", "k", "--outdir", out.dir()});
  const std::string banner = desktop_program.line();
  const size_t colon = banner.rfind(':', banner.find("  (auth="));
  ASSERT_NE(colon, std::string::npos) << banner;
  const std::string desktop_url = "http://127.0.0.1:" + std::to_string(std::atoi(banner.c_str() + colon + 1));

  const auto ask = [&](const Road& road) {
    if (road.service == "vault")
      return fetch("http://127.0.0.1:" + std::to_string(vault_port) + road.path,
                   {"--data-binary", "{\"sql\": \"SELECT * WHERE id >= 0\"}"});
    if (road.source == "upload")
      return fetch(desktop_url + road.path,
                   {"-H", "X-QV5-Key: k", "-H", "X-Filename: named.qv5", "--data-binary", "@" + desktop_file});
    const std::string where = road.source == "local" ? desktop_file : bucket.url("/t.qv5");
    const std::string key = road.source == "local" ? "path" : "url";
    if (road.method == "GET") return fetch(desktop_url + road.path + "?" + key + "=" + where, {"-H", "X-QV5-Key: k"});
    return fetch(desktop_url + road.path,
                 {"-H", "X-QV5-Key: k", "--data-binary", "{\"" + key + "\": \"" + where + "\"}"});
  };

  // The sound file first: every road answers it.
  write_file(vault_file, good_);
  write_file(desktop_file, good_);
  for (const Road& road : roads) {
    const Reply r = ask(road);
    EXPECT_EQ(r.status, 200) << road.service << " " << road.path << " " << road.source << ": " << r.body;
  }
  for (const Damage& d : damages()) {
    const Bytes bad = d.make(good_);
    write_file(vault_file, bad);
    write_file(desktop_file, bad);
    in_bucket = bad;
    for (const Road& road : roads) {
      const std::string what = road.service + " " + road.method + " " + road.path + " (" + road.source + "), " + d.name;
      const Reply r = ask(road);
      if (d.sound) {
        // The page shows only what a trailer vouches for, and says so of a
        // container whole without one.
        if (road.path == "/api/page") {
          EXPECT_EQ(r.status, 400) << what << ": " << r.body;
          EXPECT_EQ(json_loads(r.body).value("error", ""),
                    "named.qv5 has no integrity trailer, so the page cannot show it as verified: build the page from "
                    "the original file instead")
              << what;
          continue;
        }
        EXPECT_EQ(r.status, 200) << what << ": " << r.body;
        continue;
      }
      EXPECT_EQ(r.status, DAMAGED_CONTAINER_STATUS) << what << ": " << r.body;
      const Json j = json_loads(r.body);
      const std::string sentence = road.service == "vault" ? j.value("detail", "") : j.value("error", "");
      EXPECT_EQ(sentence, NOT_A_VALID_CONTAINER) << what << ": " << r.body;
      EXPECT_FALSE(j.contains("rows")) << what;
    }
  }
}

}  // namespace
}  // namespace qv5
