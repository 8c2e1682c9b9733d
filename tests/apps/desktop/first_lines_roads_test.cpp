// A file whose first lines are long is the kind its lines make it on every
// road that tells a file's kind, as the same file with short first lines:
// NDJSON whose first record runs past 64 KiB (or past 1 MiB) is NDJSON, and
// a table whose line of names is that long a table, to `qv5 compress auto
// --optimize query`, `qv5 page`, the desktop's upload, its page of an upload
// and its local and URL roads, the object store's PUT, and the sentences of
// `qv5 sql` and `qv5remote`. The sniffing reads at most 4 MiB of a file: a
// first line past that is judged as the start of a document, alike on
// every road.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/page/page.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "engine/qv5.hpp"
#include "interop/duckdb/duckdb_bridge.hpp"
#include "readers/qv5reader.hpp"
#include "tests/apps/desktop/desktop_client.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using desktop_client::Desktop;
using desktop_client::Reply;
using desktop_client::request;
using detail::InputKind;

const std::string kBin = QV5_BIN_DIR;

bool page_builder_present() {
  void* h = dlopen((std::string(QV5_LIB_DIR) + "/libqv5_page.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  return h && dlsym(h, QV5_PAGE_BUILD_SYMBOL);
}

// NDJSON of six records, the first of `length` bytes with its line end.
std::string ndjson(size_t length) {
  std::string first = "{\"a\": \"";
  first += std::string(length - first.size() - 11, 'x') + "\", \"b\": 1}\n";
  std::string rest;
  for (int i = 2; i <= 6; ++i) rest += "{\"a\": \"yyyyyyyyyy\", \"b\": " + std::to_string(i) + "}\n";
  return first + rest;
}

// A table of five rows under a line of names of `length` bytes with its
// line end.
std::string table(size_t length) {
  std::string text = "id," + std::string(length - 4, 'h') + "\n";
  for (int i = 1; i <= 5; ++i) text += std::to_string(i) + ",v" + std::to_string(i) + "\n";
  return text;
}

// The codec a container names at its fifth byte.
std::string codec_of(const std::string& path) {
  const Bytes head = read_head(path, 5);
  if (head.size() < 5) return "<none>";
  const std::string* domain = ID_DOMAIN.find(static_cast<unsigned char>(head[4]));
  return domain ? *domain : head[4] == '\xff' ? "raw" : "<unknown>";
}

std::string error_line(const test::ProgramResult& r) {
  return r.err.rfind("error: ", 0) == 0 ? r.err.substr(7, r.err.size() - 8) : r.err;
}

TEST(FirstLinesRoads, AFileIsTheKindItsLinesMakeItHoweverLongItsFirstLine) {
  struct Row {
    const char* name;
    std::string text;
    InputKind kind;     // ndjson_file, table_file, or not_container (a document)
    int64_t duck_rows;  // what DuckDB reads, or -1 where it is not asked
  };
  const std::vector<Row> rows = {
      {"short.ndjson", ndjson(100), InputKind::ndjson_file, 6},
      {"long.ndjson", ndjson(70000), InputKind::ndjson_file, 6},
      {"longer.ndjson", ndjson(size_t(2) << 20), InputKind::ndjson_file, 6},
      {"past.ndjson", ndjson(size_t(5) << 20), InputKind::not_container, -1},
      {"short.csv", table(100), InputKind::table_file, 5},
      {"long.csv", table(70000), InputKind::table_file, 5},
      // DuckDB reads a line of at most 2 MB.
      {"longer.csv", table(size_t(3) << 19), InputKind::table_file, 5},
  };
  test::TempDir dir("qv5-first-lines-");
  duckdb_bridge::Database db;
  Desktop desktop({"--key", "k"});
  const desktop_client::Hdrs key{{"X-QV5-Key", "k"}};
  test::ServiceProgram store(kBin + "/qv5_cloud", {"serve", dir.path("store"), "--port", "0"},
                             {"QV5_CLOUD_TOKEN=t", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY"});
  const std::string banner = store.line();
  const size_t at = banner.find(" at http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << banner;
  const int store_port = std::atoi(banner.c_str() + at + 21);
  std::string served;
  testing::HttpServer bucket([&](const testing::HttpRequest& req) { return testing::serve_bytes(req, served); });
  const bool page_road = page_builder_present();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.write(row.name, row.text);
    const bool ndjson_kind = row.kind == InputKind::ndjson_file;
    const bool queryable = row.kind != InputKind::not_container;
    const std::string codec = ndjson_kind ? "qjson" : row.kind == InputKind::table_file ? "qcolumnar" : "";
    // What DuckDB reads of it, which a queryable container answers.
    if (row.duck_rows >= 0) {
      const std::string reader = ndjson_kind ? "read_json" : "read_csv";
      EXPECT_EQ(duckdb_bridge::query_rows(db.connection(), "SELECT count(*) FROM " + reader + "('" + path + "')")
                    .at(0)
                    .as<ValueTuple>()
                    .items.at(0)
                    .as<int64_t>(),
                row.duck_rows);
    }

    // `qv5 compress auto --optimize query --keep-queryable`: the queryable
    // codec of its kind, answering every row; a document is said to
    // answer no query.
    {
      const std::string out = dir.path(std::string(row.name) + ".qv5");
      const test::ProgramResult r = test::run_program(
          kBin + "/qv5", {"compress", "auto", path, out, "--optimize", "query", "--keep-queryable"});
      ASSERT_EQ(r.status, 0) << r.err;
      if (queryable) {
        EXPECT_NE(r.out.find("[auto] selected codec: " + codec + " "), std::string::npos) << r.out;
        EXPECT_EQ(codec_of(out), codec);
        const test::ProgramResult q = test::run_program(kBin + "/qv5", {"query", out, "--limit", "0"});
        EXPECT_EQ(test::count_after(q.out + q.err, "# matched "), row.duck_rows) << q.out << q.err;
      } else {
        EXPECT_NE(r.out.find("[auto] selected codec: jsondoc "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[auto] no queryable codec reads this file"), std::string::npos) << r.out;
      }
    }
    // The sentence of a query command, local and remote.
    {
      const test::ProgramResult r = test::run_program(kBin + "/qv5", {"sql", path, "SELECT *"});
      EXPECT_EQ(r.status, 3);
      // A command line names the file as it was given.
      EXPECT_EQ(error_line(r), detail::kind_sentence(path, row.kind));
      served = row.text;
      const std::string url = bucket.url(std::string("/") + row.name);
      const test::ProgramResult remote = test::run_program(kBin + "/qv5remote", {url});
      EXPECT_EQ(remote.status, 3);
      EXPECT_EQ(error_line(remote), detail::kind_sentence(url, row.kind));
      const Reply by_path = request(desktop.port, "GET", "/api/schema?path=" + path, key);
      EXPECT_EQ(by_path.status, 404) << by_path.body;
      EXPECT_EQ(by_path.error(), detail::kind_sentence(row.name, row.kind));
      const Reply by_url = request(desktop.port, "GET", "/api/schema?url=" + url, key);
      EXPECT_EQ(by_url.status, 404) << by_url.body;
      EXPECT_EQ(by_url.error(), detail::kind_sentence(url, row.kind));
    }
    // The page: a table is shown, any other kind refused in its sentence.
    {
      const test::ProgramResult r = test::run_program(kBin + "/qv5", {"page", path, dir.path("out.html")});
      if (row.kind == InputKind::table_file) {
        EXPECT_EQ(r.status, 0) << r.err;
      } else {
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(error_line(r), detail::kind_sentence(path, row.kind, -1, detail::Road::page));
      }
      if (page_road) {
        const Reply up = request(desktop.port, "POST", "/api/page", {{"X-QV5-Key", "k"}, {"X-Filename", row.name}},
                                 row.text);
        if (row.kind == InputKind::table_file) {
          EXPECT_EQ(up.status, 200) << up.body;
        } else {
          EXPECT_EQ(up.status, 404) << up.body;
          EXPECT_EQ(up.error(), detail::kind_sentence(row.name, row.kind, -1, detail::Road::page));
        }
      }
    }
    // The desktop's upload keeps what a queryable codec reads queryable.
    {
      const Reply up =
          request(desktop.port, "POST", "/api/compress", {{"X-QV5-Key", "k"}, {"X-Filename", row.name}}, row.text);
      ASSERT_EQ(up.status, 200) << up.body;
      EXPECT_EQ(up.json()["queryable"], queryable) << up.body;
      if (queryable) {
        EXPECT_EQ(up.json()["codec"], codec) << up.body;
      }
    }
    // The store's PUT: a table takes qcolumnar; NDJSON is weighed between
    // the NDJSON codecs, as `compress auto` weighs it, where a document
    // takes the document codec untried.
    {
      const Reply put = request(store_port, "PUT", std::string("/qv5/") + row.name,
                                {{"Content-Length", std::to_string(row.text.size())}}, row.text);
      ASSERT_EQ(put.status, 200) << put.body;
      // Said in a header of the reply (the codec written: the raw fallback
      // where the one chosen did not pay, as `compress` writes it).
      const size_t named = put.head.find("\r\nx-qv5-codec: ");
      ASSERT_NE(named, std::string::npos) << put.head;
      const std::string stored = put.head.substr(named + 15, put.head.find("\r\n", named + 2) - named - 15);
      const test::ProgramResult r = test::run_program(kBin + "/qv5", {"compress", "auto", path, dir.path("size.qv5")});
      ASSERT_EQ(r.status, 0) << r.err;
      if (row.kind == InputKind::table_file) {
        EXPECT_EQ(stored, "qcolumnar");
      } else {
        EXPECT_NE(r.out.find("[auto] selected codec: " + std::string(ndjson_kind ? "json" : "jsondoc") + " "),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(stored, codec_of(dir.path("size.qv5")));
      }
    }
  }
}

}  // namespace
}  // namespace qv5
