// URL ingest against a loopback server: codec inference, the streamed and the
// buffered path, short downloads and failures to open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "core/http_client.hpp"
#include "engine/fetch.hpp"
#include "stream_support.hpp"
#include "tests/support/http_server.hpp"

namespace qv5::stest {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

TEST(Fetch, InfersTheDomain) {
  struct Case {
    const char* url;
    const char* content_type;
    std::optional<std::string> domain;
  };
  // The rows pin the precedence. The file suffix wins over the content type, so a.log sent as
  // text/csv is "log". One .gz is peeled off before the suffix is read: a.csv.gz gives "columnar",
  // while a.csv.gz.gz still ends in .gz and falls back to the content type, if there is one.
  // Letter case, query, fragment and the charset parameter make no difference. Plain JSON yields
  // nothing, unlike the line-based jsonl and ndjson.
  const Case cases[] = {
      {"http://h/a.CSV.gz?x=1", "", "columnar"},
      {"http://h/a.csv.gz.gz", "", std::nullopt},
      {"http://h/a.csv.gz.gz", "text/csv", "columnar"},
      {"http://h/x.json", "application/json", std::nullopt},
      {"http://h/t", "text/csv; charset=utf-8", "columnar"},
      {"http://h/t", "application/X-NDJSON", "json"},
      {"http://h/a.log", "text/csv", "log"},
      {"http://h/v.VCF", "", "vcf"},
      {"http://h/e.jsonl", "", "json"},
      {"http://h/e.ndjson", "", "json"},
      {"http://h/d.tsv", "", "columnar"},
      {"http://h/dir/", "", std::nullopt},
      {"http://h/p.csv#frag", "", "columnar"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::infer_fetch_domain(c.url, c.content_type), c.domain) << c.url;

  // The label is the last path component without the query. When the path ends in a slash there is
  // none, so the URL itself is used, stripped of its credentials and query.
  EXPECT_EQ(detail::fetch_label("http://h/dir/a.log?sig=1"), "a.log");
  EXPECT_EQ(detail::fetch_label("http://u:pw@h/dir/?sig=1"), "http://h/dir/");
}

struct Fetched {
  // Stays -1 when cli_fetch throws, which tells a thrown failure from one reported through a
  // returned status and stderr.
  int status = -1;
  std::string out, err, error;  // error: "Kind: message" of a thrown failure
};

// Runs cli_fetch in-process. Both captures are closed after the catch, so they end whether the
// call returns or throws an Error; googletest allows one capture per stream at a time, and the
// next call starts new ones. The default of three lines a frame makes even the small test body
// span several frames.
Fetched fetch(const std::string& url, const std::string& output, std::optional<std::string> domain,
              bool force_buffer = false, int64_t chunk_lines = 3) {
  Fetched f;
  CaptureStdout();
  CaptureStderr();
  try {
    f.status = detail::cli_fetch(url, output, domain, 1, chunk_lines, ",", B_XZ, force_buffer);
  } catch (const Error& e) {
    f.error = e.describe();
  }
  f.err = GetCapturedStderr();
  f.out = GetCapturedStdout();
  return f;
}

// Leaves back.bin in the directory, so a listing taken after this call has to include it.
Bytes decoded(const TempDir& dir, const std::string& qv5_path) {
  CaptureStdout();
  decompress(qv5_path, dir.path("back.bin"));
  GetCapturedStdout();
  return read_file(dir.path("back.bin"));
}

class FetchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Twenty rows of six bytes each, 120 bytes in all.
    for (int i = 0; i < 20; ++i) body_ += "row " + std::to_string(i % 4) + "\n";
  }
  Bytes body_;
  const Bytes table_ = "a,b,c\n1,2,x\n3,4,y\n5,6,z\n7,8,x\n";
  // The handler reads body_ when a request arrives, so it sees what SetUp filled in although the
  // server is constructed earlier. body_ and table_ are declared before server_ and are therefore
  // destroyed after it; keep that order, since the handler refers to both through this.
  HttpServer server_{[this](const HttpRequest& req) {
    HttpReply r;
    // Without a '?' find returns npos and substr keeps the whole target.
    const std::string path = req.target.substr(0, req.target.find('?'));
    // Only /t gets a telling content type; for the other paths the codec has to come from the
    // URL's suffix or from the caller.
    r.headers.push_back({"Content-Type", path == "/t" ? "text/csv" : "application/octet-stream"});
    if (path == "/missing") {
      r.status = 404;
      r.reason = "Not Found";
      return r;
    }
    if (path == "/expired") {
      r.status = 403;
      r.reason = "Forbidden";
      // An XML error document whose Code and Message must reappear in the error text that
      // UnopenableUrls expects.
      r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
               "<Message>Request has expired</Message><RequestId>1</RequestId></Error>";
      return r;
    }
    if (path == "/empty.vcf") return r;
    r.body = path == "/x.json" ? table_ : body_;
    if (path.rfind("/short", 0) == 0) r.short_by = 100;
    return r;
  }};
  TempDir dir_;
};

TEST_F(FetchServer, StreamsALineCodec) {
  ScopedRunCodec codec("vcf");
  const std::string out = dir_.path("o.qv5");
  // "auto" leaves the choice to the URL: the .vcf suffix must be found in front of the query, and
  // the token must not show up in the output.
  Fetched f = fetch(server_.url("/data/x.vcf?token=secret"), out, "auto");
  ASSERT_EQ(f.status, 0) << f.error << f.err;
  auto lines = lines_of(f.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[fetch] streaming " + server_.url("/data/x.vcf"));
  EXPECT_EQ(lines[1], "        -> " + out + "   (codec=vcf; raw plaintext never stored)");
  EXPECT_EQ(lines[2], "[vcf/stream] x.vcf");
  EXPECT_EQ(f.out.find("secret"), std::string::npos);
  // Six full frames hold 18 lines and a seventh holds the remaining two.
  EXPECT_EQ(walk_frames(read_file(out)).size(), 7u);  // 20 lines, 3 a frame
  EXPECT_EQ(decoded(dir_, out), body_);
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"back.bin", "o.qv5"}));

  auto seen = server_.seen();
  // One request does it all: the codec is settled without a separate probe of the server.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("user-agent"), "qv5-fetch/1.0");
  // identity asks the server not to apply a content encoding to the body.
  EXPECT_EQ(seen[0].header("accept-encoding"), "identity");
}

TEST_F(FetchServer, BuffersWhenAskedOrWhenTheCodecCannotStream) {
  ScopedRunCodec codec("vcf");
  const std::string out = dir_.path("o.qv5");
  // The download waits in a file without a name: a link planted at a name
  // beside the output is never written through, and stays the user's.
  const std::string victim = dir_.write("victim", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), (out + ".rawtmp").c_str()), 0);

  // The same codec streams in the test above, so force_buffer alone sends this run down the batch
  // path.
  Fetched f = fetch(server_.url("/x.vcf"), out, "vcf", /*force_buffer=*/true);
  ASSERT_EQ(f.status, 0) << f.error << f.err;
  auto lines = lines_of(f.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[fetch] codec 'vcf' is not line-streamable; downloading to a temp file, compressing, "
            "then deleting it (raw plaintext is on disk only transiently).");
  EXPECT_EQ(lines[1], "[fetch] downloaded " + std::to_string(body_.size()) + " bytes; compressing\u2026");
  EXPECT_EQ(lines[2], "[vcf] x.vcf");  // what was downloaded, never a file of the run's own
  EXPECT_EQ(read_file(out).substr(0, 4), MAGIC);
  EXPECT_EQ(decoded(dir_, out), body_);
  EXPECT_EQ(read_file(victim), "keep me");
  // o.qv5.rawtmp is the planted link, still in place; the download left no entry of its own.
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"back.bin", "o.qv5", "o.qv5.rawtmp", "victim"}));

  // Nothing inferred: the codec is chosen from the downloaded file.
  f = fetch(server_.url("/x.json"), dir_.path("a.qv5"), "auto");
  // The .json suffix and the generic content type infer nothing, so "auto" survives until the
  // table has been downloaded and can be examined.
  ASSERT_EQ(f.status, 0) << f.error << f.err;
  EXPECT_NE(f.out.find("[fetch] codec 'auto' is not line-streamable"), std::string::npos);
  EXPECT_NE(f.out.find("[auto] selected codec: "), std::string::npos);
  EXPECT_EQ(decoded(dir_, dir_.path("a.qv5")), table_);

  // An empty body.
  f = fetch(server_.url("/empty.vcf"), dir_.path("e.qv5"), "vcf", true);
  ASSERT_EQ(f.status, 0) << f.error << f.err;
  EXPECT_NE(f.out.find("[fetch] downloaded 0 bytes; compressing\u2026"), std::string::npos);
  EXPECT_FALSE(path_exists(dir_.path("e.qv5.rawtmp")));
}

// The raw download holds plaintext: whoever reads it while the batch
// compress runs sees a file private to its owner, whatever the umask says.
class ModeProbe : public RunCodec {
 public:
  explicit ModeProbe(mode_t* seen) : seen_(seen) {}
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines) override {
    // encode is handed the path of the raw download, so this is the moment to look at its mode. If
    // stat fails, *seen_ keeps its initial 0 and the S_ISREG check in the test fails.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) *seen_ = st.st_mode;
    return RunCodec::encode(path, max_lines);
  }

 private:
  // Not owned: it points at a local of the test, which is declared before the codec registration
  // and so outlives it.
  mode_t* seen_;
};

TEST_F(FetchServer, RawDownloadIsPrivate) {
  mode_t seen = 0;
  test::ScopedCodec probe("vcf", [&seen](const CodecOptions&) {
    return std::make_unique<ModeProbe>(&seen);
  });
  // A restrictive umask could hide a loose mode: under 077 a file created with 0666 still ends up
  // 0600. With 0 the creator's own mode shows. The umask belongs to the whole process, so it is
  // restored before the ASSERT, which would leave the test early on failure.
  const mode_t old_umask = ::umask(0);
  Fetched f = fetch(server_.url("/x.vcf"), dir_.path("o.qv5"), "vcf", /*force_buffer=*/true);
  ::umask(old_umask);
  ASSERT_EQ(f.status, 0) << f.error << f.err;
  EXPECT_TRUE(S_ISREG(seen));
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(seen & 07777, 0600u);
  EXPECT_FALSE(path_exists(dir_.path("o.qv5.rawtmp")));
}

TEST_F(FetchServer, ShortDownloadsAreErrorsAndLeaveNothing) {
  ScopedRunCodec codec("vcf");
  for (bool buffer : {false, true}) {
    SCOPED_TRACE(buffer ? "buffered" : "streamed");
    Fetched f = fetch(server_.url("/short.vcf"), dir_.path("o.qv5"), "auto", buffer);
    // Here 120 bytes arrive of the 220 announced. The failure is thrown, not returned, so status
    // keeps its initial -1.
    EXPECT_EQ(f.status, -1);
    EXPECT_EQ(f.error.rfind("URLError: ", 0), 0u) << f.error;
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{});
  }
  // A failed batch compress also removes the temp file.
  Fetched f = fetch(server_.url("/x.vcf"), dir_.path("o.qv5"), "nope", true);
  EXPECT_EQ(f.error, "ValueError: unknown domain: nope");
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{});
}

TEST_F(FetchServer, UnopenableUrls) {
  struct Case {
    std::string url;
    const char* err;  // stderr, or nullptr when the call throws instead
  };
  const std::string missing = server_.url("/missing");
  // Credentials and a query together, so that both have to be gone from the message.
  const std::string with_user = "http://user:pw@127.0.0.1:" + std::to_string(server_.port()) +
                                "/missing?sig=abc";
  // A server's refusal is its own sentence, naming the URL (without its
  // secrets) as every client road names it; a URL that reached no server
  // could not be opened.
  const Case cases[] = {
      {missing, "the server at URL answered HTTP 404 (Not Found)"},
      {with_user, "the server at URL answered HTTP 404 (Not Found)"},
      {server_.url("/expired?X-Amz-Expires=60&X-Amz-Signature=0123456789abcdef"),
       "the server at URL answered HTTP 403 (Forbidden): AccessDenied: Request has expired"},
      {"ftp://127.0.0.1/x.csv", "URL is not an http(s) URL"},
      {"file:///etc/passwd", "URL is not an http(s) URL"},
      {"http:///x.csv", "URL is no URL the client can read (it names no host)"},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(c.url, dir_.path("o.qv5"), "auto");
    EXPECT_EQ(f.status, 1) << c.url;
    std::string said = c.err;
    // Only the first "URL" in the expected text is a placeholder. In "URL is no URL the client can
    // read" the second one stays as a word.
    said.replace(said.find("URL"), 3, redact_url(c.url));
    EXPECT_EQ(f.err, "error: " + said + "\n");
    EXPECT_EQ(f.err.find("pw@"), std::string::npos);
    EXPECT_EQ(f.err.find("sig="), std::string::npos);
  }
  // A URL without a scheme is refused while the request is built.
  Fetched f = fetch("example.com/x.csv", dir_.path("o.qv5"), "auto");
  // This failure is thrown instead of being returned as status 1, so it is found in error and not
  // in err.
  EXPECT_EQ(f.error.rfind("ValueError: unknown url type", 0), 0u) << f.error;
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv5::stest
