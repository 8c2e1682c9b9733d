/*
 * Tests the attestation of a table, the RFC 3161 time-stamping of its root hash, the HTML report
 * and the qv5_attest program that joins them. Small tables are built on disk, then their files or
 * manifest are altered directly, and the checks, verdict and root hash that come back are
 * compared. Time-stamp requests go over HTTP to servers on the loopback, which give canned replies
 * or replies that openssl signs on the spot. The library is called in-process first, and the
 * program is run as a child process to pin its output and exit status: 0 for a verified table, 1
 * for a failed verdict, 2 for refused arguments or input. Cases inside one test often share a
 * table, so a changed segment has to be put back before a case that expects it intact.
 */
#include "archive/attest/attest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "archive/table/table.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "engine/qv5.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5 {
namespace {

using test::ProgramResult;
using test::TempDir;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

const std::string ATTEST = std::string(QV5_BIN_DIR) + "/qv5_attest";
// These 48 hex digits are the 24 bytes that precede the digest in a request. With the 32-byte
// digest and the 3 bytes after it that makes the 59 bytes BuildTsq expects.
const std::string PREFIX_HEX = "30390201013031300d060960864801650304020105000420";
// The same sentence is expected in the detail of the check that was not run and in the program's
// output, so both tests compare against this one constant.
const std::string NOT_CHECKED =
    "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)";

// Turns two hex digits at a time into one byte, so "0101ff" gives the three bytes 1, 1 and 255. A
// lone last digit is dropped without an error, and a pair that does not start with a hex digit
// makes std::stoi throw, so pass well-formed text of even length.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A table of three appended batches in d/t.
std::string make_table(const TempDir& d) {
  const std::string dir = d.path("t");
  AppendableTable t(dir);
  for (int b = 0; b < 3; ++b) {
    std::string csv = "id,v\n";
    // Ids start at b * 100, so the batches do not overlap: batch 2 holds ids 200 to 219 with v
    // from 0 to 133. The CSV sits beside the table folder, not in it, and is overwritten for the
    // next batch. Each append gives one segment and one event, which is where the counts of 3 in
    // the later tests come from.
    for (int i = 0; i < 20; ++i) csv += std::to_string(b * 100 + i) + "," + std::to_string(i * 7) + "\n";
    write_file(d.path("b.csv"), csv);
    t.append_csv(d.path("b.csv"), true);
  }
  return dir;
}

Json load_manifest(const std::string& dir) { return json_loads(read_file(dir + "/_manifest.json")); }
// Replaces the manifest as a whole and recomputes nothing: digests, counts and the event chain go
// to disk exactly as they stand in `m`. The tampering tests depend on that.
void save_manifest(const std::string& dir, const Json& m) {
  JsonDumpsOptions o;
  o.indent = 2;
  write_file(dir + "/_manifest.json", json_dumps(m, o));
}

TEST(BuildTsq, GoldenBytesAndRefusals) {
  const std::string zeros(32, '\0');
  EXPECT_EQ(_build_tsq(zeros), unhex(PREFIX_HEX) + zeros + unhex("0101ff"));
  EXPECT_EQ(_build_tsq(zeros).size(), 59u);
  // A digest one byte short or one byte long is refused, not padded or cut to 32 bytes.
  EXPECT_THROW(_build_tsq(std::string(31, '\0')), ValueError);
  EXPECT_THROW(_build_tsq(std::string(33, '\0')), ValueError);
}

// The request the authority saw, for a given root-hash text.
std::string request_seen(const std::string& root_hex, const TempDir& d) {
  // Declared before the server because the handler writes to it by reference, so it outlives the
  // server. It is read after the call has thrown, by which time the request has been received.
  std::string body;
  HttpServer srv([&](const HttpRequest& req) {
    body = req.body;
    EXPECT_EQ(req.header("content-type").value_or(""), "application/timestamp-query");
    HttpReply r;
    r.body = "x";
    return r;
  });
  // "x" is no token: refused after the request was seen.
  EXPECT_THROW(rfc3161_timestamp(root_hex, d.path("tok"), srv.url("/")), ValueError);
  return body;
}

TEST(Rfc3161, HexEitherCaseGivesTheSameRequestAndBadHexSendsNothing) {
  TempDir d;
  // 4 + 56 + 4 digits make the 64 of a SHA-256 in hex. The text mixes digits with letters, so the
  // upper-case copy really differs, and it starts with a zero byte, which would cut the request
  // short if it were handled as a C string.
  const std::string lower = "00ff" + std::string(56, 'a') + "0b1c";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string a = request_seen(lower, d);
  EXPECT_EQ(a, _build_tsq(unhex(lower)));
  EXPECT_EQ(request_seen(upper, d), a);

  int hits = 0;
  HttpServer srv([&](const HttpRequest&) {
    ++hits;
    return HttpReply{};
  });
  // The first text has the right length but starts with "zz", which is not hex. The second is
  // valid hex of 62 digits, a 31-byte digest. Both have to be refused before a connection is made,
  // which the hit count of 0 shows.
  EXPECT_THROW(rfc3161_timestamp("zz" + lower.substr(2), d.path("bad"), srv.url("/")), ValueError);
  EXPECT_THROW(rfc3161_timestamp(lower.substr(2), d.path("bad"), srv.url("/")), ValueError);
  EXPECT_EQ(hits, 0);
  EXPECT_FALSE(path_exists(d.path("bad")));
}

// Replies that are no granted time-stamp response are refused and leave
// what was there; the real authority's replies are below.
TEST(Rfc3161, CannedRepliesThatAreNoTokenAreRefused) {
  TempDir d;
  const std::string digest = unhex(std::string(64, '5'));
  const std::string hex(64, '5');
  // Looks like one at a glance: SEQUENCE, status granted at offset 9, the
  // digest, padding; no token.
  auto reply = [&](size_t size, size_t status_at, const std::string& status, bool with_digest) {
    // Fills the reply with a byte that carries no meaning here, then overwrites the first byte,
    // three status bytes and, when asked, bytes 40 to 71 with the digest. Each replacement is as
    // long as what it replaces, so the result keeps the requested size.
    std::string r(size, '\x11');
    r[0] = '\x30';
    r.replace(status_at, 3, status);
    if (with_digest) r.replace(40, 32, digest);
    return r;
  };
  // The length is passed because the status holds a zero byte: built from the literal alone, the
  // string would end there and have two bytes instead of three.
  const std::string granted("\x02\x01\x00", 3), modified("\x02\x01\x01", 3);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"269-byte look-alike", reply(269, 9, granted, true)},
      {"201 bytes", reply(201, 9, granted, true)},
      {"200 bytes", reply(200, 9, granted, true)},
      {"with modifications", reply(201, 9, modified, true)},
      {"no digest", reply(201, 9, granted, false)},
      {"bare status", std::string("\x30\x03\x02\x01\x00", 5)},
      // Well-formed responses: granted with no token, a rejection.
      {"granted, no token", std::string("\x30\x05\x30\x03\x02\x01\x00", 7)},
      {"rejection", std::string("\x30\x05\x30\x03\x02\x01\x02", 7)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer srv([&](const HttpRequest&) {
      HttpReply r;
      r.body = c.body;
      return r;
    });
    // Written again for each case, so a reply that damaged the file cannot affect the next one.
    // The check after the call shows that a refused reply neither empties nor replaces an earlier
    // token.
    write_file(d.path("tok"), "earlier token");
    EXPECT_THROW(rfc3161_timestamp(hex, d.path("tok"), srv.url("/")), ValueError);
    EXPECT_EQ(read_file(d.path("tok")), "earlier token");
  }
}

TEST(Rfc3161, TransportFailures) {
  TempDir d;
  const std::string hex(64, '5');
  write_file(d.path("old"), "earlier token");
  {
    HttpServer srv([](const HttpRequest&) {
      HttpReply r;
      r.status = 500;
      r.reason = "Internal Server Error";
      return r;
    });
    EXPECT_THROW(rfc3161_timestamp(hex, d.path("old"), srv.url("/")), HTTPError);
  }
  {
    HttpServer srv([](const HttpRequest&) {
      HttpReply r;
      // One byte more than 1 MiB, 1,048,577 bytes. The expected error is the transport's URLError
      // and not the ValueError of a bad token, so the reply has to be given up before it is
      // examined as one.
      r.body = std::string((1 << 20) + 1, '\x30');
      return r;
    });
    EXPECT_THROW(rfc3161_timestamp(hex, d.path("old"), srv.url("/")), URLError);
  }
  {
    HttpServer srv([](const HttpRequest&) {
      // The reply is held back for 2.5 seconds, so the call below has to give up on its own with
      // URLError. If it waited long enough it would get an ordinary empty reply and the test would
      // fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return HttpReply{};
    });
    EXPECT_THROW(http_post(srv.url("/"), "q", "application/timestamp-query", 100, 1), URLError);
  }
  // Checked once for the two failures above that were given this path: neither the HTTP error nor
  // the oversized reply touched the token already there.
  EXPECT_EQ(read_file(d.path("old")), "earlier token");
}

// A real time-stamp authority: openssl answering POSTs on the loopback.
class OpensslTsa {
 public:
  // The signing certificate is valid for two days from now, or from
  // `not_before` to `not_after` (YYYYMMDDHHMMSSZ) when they are given: it
  // is then signed by `openssl ca`, which takes explicit dates.
  explicit OpensslTsa(const std::string& not_before = "", const std::string& not_after = "")
      : server_([this](const HttpRequest& req) { return answer(req); }) {
    // The extensions matter: openssl refuses to sign time-stamps with a certificate whose extended
    // key usage is not critical and timeStamping. This section serves the self-signed certificate
    // made by `req -x509`; the dated one gets its extensions from ca.cnf.
    write_file(d_.path("req.cnf"),
               "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = ext\n"
               "[dn]\nCN = qv5 test TSA\n[ext]\nextendedKeyUsage = critical,timeStamping\n"
               "keyUsage = critical,digitalSignature\n");
    // openssl raises this number with each reply it signs, so two replies for the same digest are
    // different tokens.
    write_file(d_.path("serial"), "01\n");
    // Names tsa.crt and tsa.key before they exist. They are made further down in this constructor,
    // which is early enough because openssl reads the configuration when a request is answered.
    write_file(d_.path("tsa.cnf"),
               "[tsa]\ndefault_tsa = t1\n[t1]\nserial = " + d_.path("serial") +
                   "\ncrypto_device = builtin\nsigner_cert = " + d_.path("tsa.crt") +
                   "\nsigner_key = " + d_.path("tsa.key") +
                   "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\n"
                   "accuracy = secs:1\nordering = no\ntsa_name = no\ness_cert_id_chain = no\n"
                   "ess_cert_id_alg = sha256\n");
    // Without dates one openssl call makes both key and certificate, and the constructor ends
    // here. A failure is reported with EXPECT_EQ because a fatal assertion cannot be used in a
    // constructor, so the object is still built and the test goes on.
    if (not_before.empty()) {
      ProgramResult r = test::run_program(
          OPENSSL, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", d_.path("tsa.key"), "-out", d_.path("tsa.crt"), "-days", "2",
                    "-config", d_.path("req.cnf")});
      EXPECT_EQ(r.status, 0) << r.err;
      return;
    }
    // `openssl ca` keeps a database of what it issued and needs the file to be there, even if
    // empty, along with a first serial number.
    write_file(d_.path("index.txt"), "");
    write_file(d_.path("ca.serial"), "01\n");
    // The extensions are repeated here because `openssl ca` takes them from its own configuration
    // and does not copy them from the request. Without them the certificate could not sign
    // time-stamps.
    write_file(d_.path("ca.cnf"),
               "[ca]\ndefault_ca = c\n[c]\ndatabase = " + d_.path("index.txt") + "\nnew_certs_dir = " + d_.path("") +
                   "\nserial = " + d_.path("ca.serial") +
                   "\ndefault_md = sha256\npolicy = p\nx509_extensions = ext\nunique_subject = no\n"
                   "[p]\ncommonName = supplied\n[ext]\nextendedKeyUsage = critical,timeStamping\n"
                   "keyUsage = critical,digitalSignature\n");
    // Makes the key and a signing request but no certificate yet. The next command signs that
    // request with the same key, so the result is self-signed like the undated one and can serve
    // as its own CA file.
    ProgramResult r = test::run_program(
        OPENSSL, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  d_.path("tsa.key"), "-out", d_.path("tsa.csr"), "-config", d_.path("req.cnf")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = test::run_program(OPENSSL, {"ca", "-batch", "-selfsign", "-notext", "-config", d_.path("ca.cnf"), "-keyfile",
                                    d_.path("tsa.key"), "-in", d_.path("tsa.csr"), "-out", d_.path("tsa.crt"),
                                    "-startdate", not_before, "-enddate", not_after});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string url() const { return server_.url("/tsa"); }
  std::string cert() const { return d_.path("tsa.crt"); }
  static constexpr const char* OPENSSL = "/usr/bin/openssl";
  // The authority's reply to a request for `digest`.
  Bytes reply_for(const Bytes& digest) {
    // Asks the authority directly, without HTTP. The digest is given as 32 raw bytes and not as
    // hex, because _build_tsq throws on any other length.
    HttpRequest req;
    req.body = _build_tsq(digest);
    const HttpReply r = answer(req);
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

 private:
  // Handles HTTP requests and reply_for alike. The query goes through a file because openssl is
  // run as a separate program, and the file is closed first so that openssl reads all of it. If
  // openssl exits with an error the caller gets a 500 with no body, so a broken setup shows up as
  // an HTTP failure and not as a bad token.
  HttpReply answer(const HttpRequest& req) {
    TempFile q("", "tsq", d_.path(""));
    q.write(req.body);
    q.close();
    const std::string out = q.path() + ".tsr";
    ProgramResult r = test::run_program(
        OPENSSL, {"ts", "-reply", "-queryfile", q.path(), "-config", d_.path("tsa.cnf"), "-out", out});
    HttpReply rep;
    if (r.status != 0) {
      rep.status = 500;
      rep.reason = "Internal Server Error";
      return rep;
    }
    rep.headers.push_back({"Content-Type", "application/timestamp-reply"});
    rep.body = read_file(out);
    ::remove(out.c_str());
    return rep;
  }

  // The order of these two members matters. The handler works in d_, so the directory has to be
  // made before the server and removed after it; members are built in the order they are declared
  // and destroyed in reverse.
  TempDir d_;
  HttpServer server_;
};

// Checks the saved file with openssl itself, independently of the code under test. The certificate
// is self-signed, so it is passed as the CA file too. The size returned must be that of the file
// written.
TEST(Rfc3161, RealAuthorityGrantsAVerifiableToken) {
  if (!path_exists(OpensslTsa::OPENSSL)) GTEST_SKIP() << "openssl is not installed";
  OpensslTsa tsa;
  TempDir d;
  const std::string hash = sha256_hex(std::string("qv5"));
  auto [ok, size] = rfc3161_timestamp(hash, d.path("t.tsr"), tsa.url());
  EXPECT_TRUE(ok);
  EXPECT_EQ(size, read_file(d.path("t.tsr")).size());
  ProgramResult v = test::run_program(
      OpensslTsa::OPENSSL,
      {"ts", "-verify", "-digest", hash, "-in", d.path("t.tsr"), "-CAfile", tsa.cert()});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("Verification: OK"), std::string::npos) << v.out << v.err;
}

// A token is a time only where the certificate that signed it was valid at
// the time it states: one signed by a certificate that had expired, or was
// not yet valid, is refused and no token is kept, as `openssl ts -verify`
// refuses it; a certificate valid at that time signs a token that is kept.
TEST(Rfc3161, ATokenSignedOutsideItsCertificatesValidityIsRefused) {
  if (!path_exists(OpensslTsa::OPENSSL)) GTEST_SKIP() << "openssl is not installed";
  struct Case {
    const char* name;
    std::string not_before, not_after;
    std::string said;  // "" when the token is kept
  } cases[] = {
      {"expired in 2020", "20190101000000Z", "20200101000000Z",
       "the authority's signing certificate was not valid at the token's time 20"},
      {"valid from 2090", "20900101000000Z", "20910101000000Z", "(valid 2090-01-01 00:00:00 UTC to 2091-01-01 "
                                                                "00:00:00 UTC; not yet valid); no token written"},
      {"valid from 2019 to 2090", "20190101000000Z", "20900101000000Z", ""},
  };
  const std::string hash = sha256_hex(std::string("qv5"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslTsa tsa(c.not_before, c.not_after);
    TempDir d;
    // Taken straight from the authority, so that openssl can judge a token this code would not
    // save. It is not the token fetched below, which is signed anew, but the same certificate
    // signs both.
    const Bytes reply = tsa.reply_for(unhex(hash));
    write_file(d.path("direct.tsr"), reply);
    const ProgramResult v = test::run_program(
        OpensslTsa::OPENSSL, {"ts", "-verify", "-digest", hash, "-in", d.path("direct.tsr"), "-CAfile", tsa.cert()});
    // Ties the expectation to openssl's own verdict: it must accept the token exactly in the case
    // where no refusal text is given.
    EXPECT_EQ(v.status == 0, c.said.empty()) << v.out << v.err;
    if (c.said.empty()) {
      EXPECT_TRUE(rfc3161_timestamp(hash, d.path("t.tsr"), tsa.url()).first);
      EXPECT_TRUE(path_exists(d.path("t.tsr")));
      continue;
    }
    // A try block instead of EXPECT_THROW, because the message has to be examined as well. An
    // exception of another type is not caught here and fails the test.
    try {
      rfc3161_timestamp(hash, d.path("t.tsr"), tsa.url());
      ADD_FAILURE() << "the token was kept";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
    EXPECT_FALSE(path_exists(d.path("t.tsr")));
  }
  // The program says so on its one failure line, and keeps no token.
  OpensslTsa expired("20190101000000Z", "20200101000000Z");
  TempDir d;
  const std::string dir = make_table(d);
  // Run inside the temporary directory, so the relative report name lands there and a token would
  // be r.html.tsr beside it. The status stays 0: a failed time-stamp does not change the result of
  // an intact table.
  const ProgramResult r =
      test::run_program(ATTEST, {dir, "--report", "r.html", "--timestamp"}, d.path(""), {"QV5_TSA_URL=" + expired.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\ntimestamp FAILED (the authority's signing certificate was not valid at the token's time "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("; it had expired); no token written) -- attestation itself unaffected\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("granted: True"), std::string::npos) << r.out;
  EXPECT_FALSE(path_exists(d.path("r.html.tsr")));
}

// The real authority's replies, changed: each is refused, however little
// changed, because the token no longer parses, is for another hash or its
// signature no longer matches what it signs.
TEST(Rfc3161, ChangedTokensAreRefused) {
  if (!path_exists(OpensslTsa::OPENSSL)) GTEST_SKIP() << "openssl is not installed";
  OpensslTsa tsa;
  TempDir d;
  const std::string hash = sha256_hex(std::string("qv5"));
  const Bytes good = tsa.reply_for(unhex(hash));
  // The token's GeneralizedTime ("20..Z"), inside what the signature covers.
  const size_t time_at = good.find(std::string("\x18\x0f", 2) + "20");
  ASSERT_NE(time_at, Bytes::npos);
  Bytes later_time = good;
  // time_at points at the tag and length bytes, so the four year digits are at +2 to +5 and this
  // is the last of them. Flipping the lowest bit turns one digit into its neighbour, for example
  // '6' into '7' and '7' into '6', so the time still reads as a time and the signature is what no
  // longer fits.
  later_time[time_at + 5] = static_cast<char>(later_time[time_at + 5] ^ 1);  // a year digit
  Bytes bad_signature = good;
  // Flips one bit in the third byte from the end and leaves the length alone, so a check of sizes
  // would not notice it.
  bad_signature[good.size() - 3] = static_cast<char>(bad_signature[good.size() - 3] ^ 0x40);
  // The first body is a sound token, correctly signed by the same authority but for the hash of
  // "qv6". It has to be refused because the digest it covers is not the one asked for.
  struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"token for another hash", tsa.reply_for(unhex(sha256_hex(std::string("qv6"))))},
      {"signed time changed", later_time},
      {"signature changed", bad_signature},
      {"a byte more", good + Bytes(1, '\0')},
      {"a byte less", good.substr(0, good.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer srv([&](const HttpRequest&) {
      HttpReply r;
      r.body = c.body;
      return r;
    });
    EXPECT_THROW(rfc3161_timestamp(hash, d.path("t.tsr"), srv.url("/")), ValueError);
    EXPECT_FALSE(path_exists(d.path("t.tsr")));
  }
  // The unchanged reply, served the same way, is granted.
  HttpServer srv([&](const HttpRequest&) {
    HttpReply r;
    r.body = good;
    return r;
  });
  EXPECT_TRUE(rfc3161_timestamp(hash, d.path("t.tsr"), srv.url("/")).first);
  // The reply is stored byte for byte as it arrived, which is what lets `openssl ts -verify` read
  // the file with -in.
  EXPECT_EQ(read_file(d.path("t.tsr")), good);
}

TEST(Attest, EmptyTable) {
  TempDir d;
  ::mkdir(d.path("new").c_str(), 0755);
  ::mkdir(d.path("new/t").c_str(), 0755);
  ::mkdir(d.path("new/x").c_str(), 0755);
  // Written by hand, without a segment or an event. The folder x beside it is there so that the
  // roundabout path below leads somewhere; the attestation must report the plain form, new/t.
  write_file(d.path("new/t/_manifest.json"), "{\"created\": \"x\", \"segments\": [], \"events\": []}");
  for (bool deep : {false, true}) {
    Attestation a = attest(d.path("new/./x/../t//"), deep);
    EXPECT_EQ(a.dir, d.path("new/t"));
    EXPECT_EQ(a.segments, 0);
    EXPECT_EQ(a.rows, 0);
    EXPECT_EQ(a.events, 0);
    EXPECT_TRUE(a.verdict);
    // Spells out what the root hash covers: the SHA-256 of this exact JSON text, with the chain
    // head and the segment list. With no events the chain head is the word "genesis". A change in
    // spacing or key order would change the hash.
    EXPECT_EQ(a.root_hash, sha256_hex(std::string("{\"chain_head\": \"genesis\", \"segments\": []}")));
    ASSERT_EQ(a.checks.size(), 3u);
    EXPECT_EQ(a.checks[0].detail, "0 segment(s) re-hashed against the manifest and the event log");
    EXPECT_EQ(a.checks[1].detail, "hash chain recomputed across 0 event(s) (appends/compactions)");
    // The result has three states. Without --deep the check is empty, neither passed nor failed,
    // and the verdict above is still true.
    EXPECT_EQ(a.checks[2].ok, deep ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(a.checks[2].detail,
              deep ? "0 segment(s) decompressed; embedded SHA-256 trailer verified decode == original"
                   : NOT_CHECKED);
    // A UTC time such as 2026-01-02T03:04:05Z has 20 characters. The length alone is checked
    // because the time differs with each run.
    EXPECT_EQ(a.at.size(), 20u);
  }
}

// A recorded count is never summed: the rows attested are the segments'
// own, so a count no segment holds fails the verdict, and one that is no
// count at all is refused.
TEST(Attest, RowCountsThatOverflowTheirSumAreRefused) {
  TempDir d;
  const std::string dir = make_table(d);
  Json m = load_manifest(dir);
  // The largest signed 64-bit value, to which even one more row could not be added. It is a valid
  // count, so the run completes and reports the mismatch.
  m["segments"][1]["rows"] = INT64_MAX;
  save_manifest(dir, m);
  const Attestation a = attest(dir);
  EXPECT_FALSE(a.verdict);
  EXPECT_NE(a.checks[0].detail.find("where the table's manifest records 9223372036854775807"), std::string::npos)
      << a.checks[0].detail;
  // Does not fit a signed 64-bit integer, so it is refused with an exception before there is a
  // verdict.
  m["segments"][1]["rows"] = UINT64_MAX;
  save_manifest(dir, m);
  EXPECT_THROW(attest(dir), OverflowError);
}

TEST(Attest, LayersCatchTampering) {
  TempDir d;
  const std::string dir = make_table(d);
  Attestation good = attest(dir, true);
  EXPECT_TRUE(good.verdict);
  EXPECT_EQ(good.segments, 3);
  EXPECT_EQ(good.events, 3);
  EXPECT_EQ(attest(dir).root_hash, good.root_hash);
  // The untouched manifest. Each later step edits its own copy of it and saves that, so earlier
  // manifest edits do not pile up; the segment file has to be restored by hand.
  const Json m = load_manifest(dir);
  int64_t rows = 0;
  for (const Json& s : m["segments"]) rows += s["rows"].get<int64_t>();
  EXPECT_EQ(good.rows, rows);
  const std::string seg2 = dir + "/" + m["segments"][1]["file"].get<std::string>();
  const std::string original = read_file(seg2);
  // Failed segments are listed in the details in this form, a bracketed list of quoted file names.
  const std::string list2 = "['" + m["segments"][1]["file"].get<std::string>() + "']";

  // One payload byte flipped: contents and bytes fail, the run completes.
  std::string flipped = original;
  // A byte in the middle of the file, with the length unchanged, so the digest and the decoding
  // have to find it and not the file size.
  flipped[flipped.size() / 2] ^= 0x01;
  write_file(seg2, flipped);
  Attestation a = attest(dir, true);
  EXPECT_FALSE(a.verdict);
  EXPECT_EQ(a.checks[0].detail, "3 segment(s) re-hashed against the manifest and the event log; MISMATCH: " + list2);
  EXPECT_EQ(a.checks[2].ok, std::optional<bool>(false));
  EXPECT_NE(a.checks[2].detail.find("; FAILED: " + list2), std::string::npos);
  // The root hash comes from what the manifest records, not from the files as they are now, so
  // damage to a segment shows in the checks and leaves the hash as it was.
  EXPECT_EQ(a.root_hash, good.root_hash);

  // Missing file.
  ::remove(seg2.c_str());
  a = attest(dir, true);
  EXPECT_EQ(a.checks[0].ok, std::optional<bool>(false));
  EXPECT_EQ(a.checks[0].detail, "3 segment(s) re-hashed against the manifest and the event log; MISMATCH: " + list2);
  EXPECT_EQ(a.checks[2].detail,
            "3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original; "
            "FAILED: " + list2);
  write_file(seg2, original);

  // A digest that differs only in letter case.
  Json upper = m;
  // Both spellings are the same number, but the digest is compared as text. That text also goes
  // into the root hash, which therefore changes although no file did.
  std::string sha = upper["segments"][0]["sha256"];
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["segments"][0]["sha256"] = sha;
  save_manifest(dir, upper);
  a = attest(dir);
  EXPECT_FALSE(a.verdict);
  EXPECT_EQ(a.checks[0].ok, std::optional<bool>(false));
  EXPECT_NE(a.root_hash, good.root_hash);

  // An edited event breaks the chain; the root hash still uses the stored chain.
  Json edited = m;
  edited["events"][0]["detail"] = edited["events"][0]["detail"].get<std::string>() + "x";
  save_manifest(dir, edited);
  a = attest(dir);
  EXPECT_FALSE(a.verdict);
  EXPECT_EQ(a.checks[1].detail,
            "hash chain recomputed across 3 event(s) (appends/compactions) -- CHAIN BROKEN");
  EXPECT_EQ(a.root_hash, good.root_hash);

  // A segment replaced, its manifest record's digest and size edited to
  // match: the digest chained into the event log still tells.
  write_file(seg2, flipped);
  Json swapped = m;
  swapped["segments"][1]["sha256"] = sha256_hex(flipped);
  // The flip kept the length, so this is the value already recorded. The event log is left alone,
  // so its chain still verifies and the contents check is what reports the segment.
  swapped["segments"][1]["bytes"] = static_cast<int64_t>(flipped.size());
  save_manifest(dir, swapped);
  for (bool deep : {false, true}) {
    a = attest(dir, deep);
    EXPECT_FALSE(a.verdict);
    EXPECT_EQ(a.checks[0].detail, "3 segment(s) re-hashed against the manifest and the event log; MISMATCH: " + list2);
    EXPECT_EQ(a.checks[1].ok, std::optional<bool>(true));
  }
  const ProgramResult cli = test::run_program(ATTEST, {dir, "--deep"});
  EXPECT_EQ(cli.status, 1);
  EXPECT_NE(cli.out.find("verdict: VERIFICATION FAILED"), std::string::npos) << cli.out;
  // Put back so that the file name is the one thing wrong in the next step. A bad name throws
  // instead of giving a failed verdict.
  write_file(seg2, original);

  // A segment name that is not one the table writes is an error of the table.
  Json named = m;
  named["segments"][0]["file"] = "../seg_000001.qv5";
  save_manifest(dir, named);
  EXPECT_THROW(attest(dir), ValueError);
}

// A compaction records its new segment's digest in the event log too: a
// compacted table verifies.
TEST(Attest, CompactedTableVerifies) {
  TempDir d;
  const std::string dir = make_table(d);
  {
    AppendableTable t(dir);
    // Captures what compact() prints, to keep it out of the test's own output. The count of 4
    // events below is the three appends plus this compaction, while the three segments have become
    // one.
    test::capture_stdout([&] { ASSERT_TRUE(t.compact().has_value()); });
  }
  const Attestation a = attest(dir, true);
  EXPECT_TRUE(a.verdict);
  EXPECT_EQ(a.segments, 1);
  EXPECT_EQ(a.events, 4);
}

// A missing path, a file and a directory without a manifest are not a
// table: refused as what they are, and nothing is created.
TEST(Attest, RefusesWhatIsNotATable) {
  TempDir d;
  ::mkdir(d.path("empty").c_str(), 0755);
  write_file(d.path("file"), "x");
  const struct {
    const char* name;
    std::string said;
  } cases[] = {{"missing", ": no such file"}, {"empty", ""}, {"file", ": not a folder"}};
  for (const auto& c : cases) {
    const std::string p = d.path(c.name);
    // An empty text marks the folder without a manifest, whose message puts the words before the
    // path. For the other two the text follows the path, as in "<path>: no such file".
    const std::string said = c.said.empty() ? "not a table: " + p : p + c.said;
    if (c.said.empty()) {
      EXPECT_EQ(test::error_of([&] { attest(p); }), "ValueError: not a table: " + p);
    }
    const ProgramResult r = test::run_program(ATTEST, {p, "--deep"});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "error: " + said + "\n") << c.name;
  }
  // "missing" must not have been created by asking about it, and the empty folder must still be
  // empty.
  EXPECT_EQ(d.entries(), (std::vector<std::string>{"empty", "file"}));
  EXPECT_EQ(TempDir::entries_of(d.path("empty")), std::vector<std::string>{});
}

// Built by hand with no table behind it. The three checks hold true, false and empty, so one page
// shows all three labels and their colours, and the row count is large enough to need separators.
Attestation sample() {
  Attestation a;
  a.dir = "/data/t";
  a.at = "2026-01-02T03:04:05Z";
  a.segments = 2;
  a.rows = 1234567;
  a.events = 3;
  a.checks = {{"contents", true, "c"}, {"history", false, "h"}, {"bytes", std::nullopt, "b"}};
  a.root_hash = std::string(64, 'a');
  a.verdict = false;
  return a;
}

TEST(Render, GoldenPageAndEscaping) {
  TempDir d;
  Attestation a = sample();
  const std::string page = render_page(a);
  const std::string values = "#cf222e" "VERIFICATION FAILED" "/data/t" "2" "1,234,567" "3"
                             "2026-01-02T03:04:05Z" + std::string(64, 'a');
  const std::string rows =
      "<tr><td>contents</td><td style='color:#2da44e'>VERIFIED</td><td>c</td></tr>"
      "<tr><td>history</td><td style='color:#cf222e'>FAILED</td><td>h</td></tr>"
      "<tr><td>bytes</td><td style='color:#9a6700'>NOT CHECKED</td><td>b</td></tr>";
  // The em dash counts as one character of the fixed text.
  EXPECT_EQ(page.size(), 827u + 2u + values.size() + rows.size());
  EXPECT_NE(page.find("<p class=\"v\">VERIFICATION FAILED</p>\n<p><b>/data/t</b> \u2014 2 segment(s), "
                      "1,234,567 rows,\n3 history event(s), generated 2026-01-02T03:04:05Z (UTC)."),
            std::string::npos);
  EXPECT_NE(page.find(rows), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");

  render(a, d.path("r.html"));
  // Rendering again over an existing report must succeed and leave exactly one page, neither
  // appended to nor refused.
  render(a, d.path("r.html"));
  EXPECT_EQ(read_file(d.path("r.html")), page);
  EXPECT_THROW(render(a, d.path("no/such/r.html")), OSError);

  // Holds the five characters that HTML treats specially. Folder names and check details are both
  // text from outside the page, so both have to be escaped.
  a.dir = "/x/<script>&'\"";
  a.checks[0].detail = "MISMATCH: ['<b>']";
  const std::string esc = render_page(a);
  EXPECT_EQ(esc.find("<script>"), std::string::npos);
  EXPECT_NE(esc.find("/x/&lt;script&gt;&amp;&#x27;&quot;"), std::string::npos);
  EXPECT_NE(esc.find("MISMATCH: [&#x27;&lt;b&gt;&#x27;]"), std::string::npos);
}

TEST(AttestCli, Transcripts) {
  TempDir d;
  const std::string dir = make_table(d);
  // A closed local port: the time-stamp fails, the verdict decides the status.
  const std::vector<std::string> closed = {"QV5_TSA_URL=http://127.0.0.1:9/"};
  ProgramResult r = test::run_program(ATTEST, {dir, "--timestamp"}, d.path(""), closed);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string hash = attest(dir).root_hash;
  EXPECT_NE(r.out.find("NOT CHECKED bytes: " + NOT_CHECKED + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("VERIFIED    contents: 3 segment(s)"), std::string::npos);
  EXPECT_NE(r.out.find("\n\nroot hash: " + hash + "\nverdict: ALL CHECKS VERIFIED\ntimestamp FAILED (the time-stamp authority could not be reached: "),
            std::string::npos);
  // The reason in the middle of the line is the system's and may vary, so the start of the line is
  // matched above and its last 35 characters here.
  EXPECT_EQ(r.out.substr(r.out.size() - 35), ") -- attestation itself unaffected\n");
  // An authority that takes the connection and says nothing did not answer
  // in time, whichever deadline ends the wait.
  {
    testing::StallServer stalled;
    // The setting of 1 comes back in the message as "for 1 second". It also keeps the test short.
    r = test::run_program(ATTEST, {dir, "--timestamp"}, d.path(""),
                          {"QV5_TSA_URL=" + stalled.url("/"), "QV5_HTTP_SPEED_TIME=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\ntimestamp FAILED (the time-stamp authority did not answer in time: the server at " +
                         stalled.url("/") + " sent less than 1,024 bytes a second for 1 second"),
              std::string::npos)
        << r.out;
  }

  const Json m = load_manifest(dir);
  const std::string seg = dir + "/" + m["segments"][0]["file"].get<std::string>();
  std::string bytes = read_file(seg);
  // One byte added at the end. The time-stamp fails as well in this run, and status 1 shows that
  // the verdict sets it. The segment is restored afterwards because the cases that follow expect
  // status 0.
  write_file(seg, bytes + "x");
  r = test::run_program(ATTEST, {dir, "--timestamp"}, d.path(""), closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAILED      contents"), std::string::npos);
  EXPECT_NE(r.out.find("timestamp FAILED ("), std::string::npos);
  write_file(seg, bytes);

  // An authority that answers with an HTTP error: said in words, without
  // the client's error kind.
  {
    HttpServer srv([&](const HttpRequest&) {
      HttpReply rep;
      rep.status = 503;
      rep.reason = "Service Unavailable";
      rep.body = "busy";
      return rep;
    });
    r = test::run_program(ATTEST, {dir, "--timestamp"}, d.path(""), {"QV5_TSA_URL=" + srv.url("/tsa")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\ntimestamp FAILED (the time-stamp authority answered HTTP 503 Service Unavailable) -- "
                         "attestation itself unaffected\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("HTTPError"), std::string::npos) << r.out;
  }

  // An authority that answers with no granted token: the one failure line,
  // the verdict as the status, and no token file anywhere.
  for (const std::string& body : {std::string("short rejection"), std::string("\x30\x03\x02\x01\x00", 5)}) {
    HttpServer srv([&](const HttpRequest&) {
      HttpReply rep;
      rep.body = body;
      return rep;
    });
    const std::vector<std::string> canned = {"QV5_TSA_URL=" + srv.url("/tsa")};
    ::mkdir(d.path("out").c_str(), 0755);
    // The second round runs with the out folder and its report already in place. The report is
    // still written when the time-stamp is refused, but no token may appear beside it.
    r = test::run_program(ATTEST, {dir, "--deep", "--report", "out/r.html", "--timestamp"}, d.path(""),
                          canned);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("report: out/r.html\ntimestamp FAILED (the authority's reply (" +
                         std::to_string(body.size()) +
                         " B) is not a granted time-stamp response for the root hash; no token written) -- "
                         "attestation itself unaffected\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("RFC 3161 token"), std::string::npos);
    EXPECT_EQ(r.out.find("verify: openssl"), std::string::npos);
    EXPECT_NE(read_file(d.path("out/r.html")).find("ALL CHECKS VERIFIED"), std::string::npos);
    EXPECT_FALSE(path_exists(d.path("out/r.html.tsr")));
    // An empty report name means no report, so there is no name to derive the token's from; the
    // file to look for is then attestation.tsr in the working directory.
    r = test::run_program(ATTEST, {dir, "--report", "", "--timestamp"}, d.path(""), canned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("report: "), std::string::npos);
    EXPECT_NE(r.out.find("timestamp FAILED (the authority"), std::string::npos);
    EXPECT_FALSE(path_exists(d.path("attestation.tsr")));
  }

  // A page that could not be written where it stands is refused before the
  // table is attested, with nothing printed.
  r = test::run_program(ATTEST, {dir, "--report", "no/such/r.html"}, d.path(""));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The leading line break shows that other text comes first and that the error starts a line of
  // its own.
  EXPECT_NE(r.err.find("\nqv5_attest: error: argument --report: no/such: no such folder\n"), std::string::npos) << r.err;

  r = test::run_program(ATTEST, {"--deep"}, d.path(""));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: qv5_attest"), std::string::npos);

  // The report never replaces a file of the table.
  const std::string manifest = read_file(dir + "/_manifest.json");
  // The manifest is an input of the run, so it is refused as the output before it is opened for
  // writing. Comparing the whole file afterwards shows that it was not even truncated.
  r = test::run_program(ATTEST, {dir, "--report", dir + "/_manifest.json"}, d.path(""));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: output '" + dir + "/_manifest.json' is the same file as input '" + dir +
                       "/_manifest.json'\n");
  EXPECT_EQ(read_file(dir + "/_manifest.json"), manifest);
}

}  // namespace
}  // namespace qv5
