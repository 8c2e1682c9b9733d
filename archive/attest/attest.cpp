#include "archive/attest/attest.hpp"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <filesystem>
#include <map>
#include <memory>

#include "archive/table/table.hpp"
#include "core/escape.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/value.hpp"
#include "engine/qv5.hpp"

namespace qv5 {

namespace {

const char* const kDefaultTsa = "http://timestamp.digicert.com";
// Tokens are a few KB; anything far larger is not a time-stamp reply.
constexpr uint64_t kMaxReply = 1 << 20;
constexpr long kTsaTimeout = 30;

const Json& member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) throw TypeError("manifest entry is not an object");
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(key);
  return *it;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

template <class T, void (*F)(T*)>
struct SslFree {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using SslPtr = std::unique_ptr<T, SslFree<T, F>>;

void free_x509_stack(STACK_OF(X509) * s) { sk_X509_free(s); }

// Whether `reply` is a granted time-stamp response to `request` (both DER):
// it parses whole as a TimeStampResp, its status is granted (with or
// without modifications), it carries a signed token whose signature checks
// against the certificate it carries (trust in that certificate is the
// verifier's, with the authority's chain), and the token's message imprint
// (and nonce, when the request has one) are the request's.
bool granted_reply(BytesView request, BytesView reply) {
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  const auto* rq = reinterpret_cast<const unsigned char*>(request.data());
  const SslPtr<TS_REQ, TS_REQ_free> req(d2i_TS_REQ(nullptr, &rq, static_cast<long>(request.size())));
  if (!req) throw AssertionError("the time-stamp request does not parse");
  const auto* start = reinterpret_cast<const unsigned char*>(reply.data());
  const unsigned char* rp = start;
  const SslPtr<TS_RESP, TS_RESP_free> resp(d2i_TS_RESP(nullptr, &rp, static_cast<long>(reply.size())));
  if (!resp || static_cast<size_t>(rp - start) != reply.size()) return false;
  const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get())));
  if (status != TS_STATUS_GRANTED && status != TS_STATUS_GRANTED_WITH_MODS) return false;
  PKCS7* token = TS_RESP_get_token(resp.get());
  if (!token || !PKCS7_type_is_signed(token)) return false;

  const SslPtr<TS_VERIFY_CTX, TS_VERIFY_CTX_free> ctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
  if (!ctx) throw std::bad_alloc();
  int flags = TS_VFY_VERSION | TS_VFY_IMPRINT;
  if (TS_REQ_get_nonce(req.get())) flags |= TS_VFY_NONCE;
  TS_VERIFY_CTX_set_flags(ctx.get(), flags);
  if (TS_RESP_verify_response(ctx.get(), resp.get()) != 1) return false;

  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token);
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return false;
  const SslPtr<STACK_OF(X509), free_x509_stack> signers(PKCS7_get0_signers(token, nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) return false;
  const SslPtr<BIO, BIO_free_all> content(PKCS7_dataInit(token, nullptr));
  if (!content) return false;
  char buf[4096];
  while (BIO_read(content.get(), buf, sizeof buf) > 0) {
  }
  return PKCS7_signatureVerify(content.get(), token, sk_PKCS7_SIGNER_INFO_value(infos, 0),
                               sk_X509_value(signers.get(), 0)) == 1;
}

// An ASN.1 time as "YYYY-MM-DD HH:MM:SS UTC".
std::string utc_text(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable time";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Why the certificate that signed the token in `reply` (a granted reply
// granted_reply took) was not valid at the time the token states, or
// nullopt. A signature made with a certificate out of its validity proves
// no time: `openssl ts -verify` refuses such a token ("certificate has
// expired"), so it is never kept as one.
std::optional<std::string> signer_out_of_time(BytesView reply) {
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  const auto* rp = reinterpret_cast<const unsigned char*>(reply.data());
  const SslPtr<TS_RESP, TS_RESP_free> resp(d2i_TS_RESP(nullptr, &rp, static_cast<long>(reply.size())));
  if (!resp) return "the reply does not parse";
  PKCS7* token = TS_RESP_get_token(resp.get());
  TS_TST_INFO* info = TS_RESP_get_tst_info(resp.get());
  const ASN1_GENERALIZEDTIME* at = info ? TS_TST_INFO_get_time(info) : nullptr;
  if (!token || !at) return "the token states no time";
  const SslPtr<STACK_OF(X509), free_x509_stack> signers(PKCS7_get0_signers(token, nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) return "the token names no one signing certificate";
  const X509* cert = sk_X509_value(signers.get(), 0);
  const ASN1_TIME* from = X509_get0_notBefore(cert);
  const ASN1_TIME* until = X509_get0_notAfter(cert);
  // ASN1_TIME_compare: -1, 0 or 1, and -2 for a time it cannot read.
  const int after_start = ASN1_TIME_compare(at, from);
  const int before_end = ASN1_TIME_compare(at, until);
  if (after_start == -2 || before_end == -2)
    return "the time of the token or the validity of its signing certificate cannot be read";
  if (after_start < 0 || before_end > 0)
    return "the authority's signing certificate was not valid at the token's time " + utc_text(at) + " (valid " +
           utc_text(from) + " to " + utc_text(until) + (before_end > 0 ? "; it had expired" : "; not yet valid") + ")";
  return std::nullopt;
}

// The absolute, lexically normalised form of `p`; links are not resolved.
std::string absolute_normal(const std::string& p) {
  std::filesystem::path abs = std::filesystem::path(p).is_absolute()
                                  ? std::filesystem::path(p)
                                  : std::filesystem::current_path() / p;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ['a', 'b'] of the names in order.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += py_repr_str(names[i]);
  }
  return out + "]";
}

std::string grouped(int64_t v) {
  std::string digits = std::to_string(v);
  size_t start = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, start);
  for (size_t i = start; i < digits.size(); ++i) {
    if (i > start && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Hex text to bytes; white space may stand between pairs.
Bytes from_hex(const std::string& text) {
  Bytes out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) break;
    int hi = hex_value(text[i]);
    int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      size_t at = hi < 0 ? i : i + 1;
      throw ValueError("non-hexadecimal number found in fromhex() arg at position " +
                       std::to_string(at));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Attestation attest(const std::string& table_dir, bool deep) {
  // The table's constructor makes a missing directory: an attestation must
  // never turn a typo into an empty table that verifies.
  check_folder_input(table_dir);
  if (!path_exists(join(table_dir, MANIFEST))) throw ValueError("not a table: " + table_dir);
  AppendableTable table(table_dir);
  const Json& segs = member(table.manifest, "segments");
  if (!segs.is_array()) throw TypeError("manifest member 'segments' is not a list");
  static const Json kNoEvents = Json::array();
  auto ev = table.manifest.find("events");
  const Json& events = ev == table.manifest.end() ? kNoEvents : *ev;
  if (!events.is_array()) throw TypeError("manifest member 'events' is not a list");

  Attestation a;
  bool verdict = true;

  // The table's one verified open judges contents and history: each segment
  // against both its manifest record and the digest its append or
  // compaction chained (a segment swapped in with its record edited to match
  // still differs from the latter), its size and row count against its
  // record, the chain, and the manifest's list against the history.
  const TableVerdict v = table.check();
  std::string detail =
      std::to_string(segs.size()) + " segment(s) re-hashed against the manifest and the event log";
  if (!v.mismatched.empty()) detail += "; MISMATCH: " + name_list(v.mismatched);
  for (const std::string& s : v.contents) detail += "; " + s;
  const bool contents_ok = v.mismatched.empty() && v.contents.empty();
  if (v.form_ok) {
    a.checks.push_back({"contents", contents_ok, detail});
  } else {
    // The open stops at a manifest of another form: nothing of the
    // segments was checked, so nothing of them is said verified.
    a.checks.push_back({"contents", std::nullopt,
                        "NOT CHECKED (the manifest does not hold the members the table writes)"});
  }
  verdict = verdict && contents_ok;

  const bool history_ok = v.chain_ok && v.history.empty();
  verdict = verdict && history_ok;
  std::string history = "hash chain recomputed across " + std::to_string(events.size()) +
                        " event(s) (appends/compactions)" + (v.chain_ok ? "" : " -- CHAIN BROKEN");
  for (const std::string& s : v.history) history += "; " + s;
  a.checks.push_back({"history", history_ok, history});

  std::vector<std::string> bad;
  if (deep) {
    bad.clear();
    for (const Json& rec : segs) {
      // A record without its file name failed the open's check of the
      // manifest's form above; there is no segment of it to decode.
      if (!rec.is_object() || !rec.contains("file") || !rec["file"].is_string()) continue;
      const std::string& name = checked_segment_name(rec["file"].get_ref<const std::string&>());
      TempFile tmp;
      tmp.close();
      try {
        decompress(join(table_dir, name), tmp.path());
      } catch (const ExitRequest&) {
        bad.push_back(name);
      } catch (const std::exception&) {
        bad.push_back(name);
      }
    }
    std::string d = std::to_string(segs.size()) +
                    " segment(s) decompressed; embedded SHA-256 trailer verified decode == original";
    if (!bad.empty()) d += "; FAILED: " + name_list(bad);
    a.checks.push_back({"bytes", bad.empty(), d});
    verdict = verdict && bad.empty();
  } else {
    a.checks.push_back({"bytes", std::nullopt,
                        "NOT CHECKED (run with --deep to decompress and re-verify every segment "
                        "byte-for-byte)"});
  }

  Json root = Json::object();
  root["chain_head"] = events.empty()                                                     ? Json(CHAIN_GENESIS)
                       : events.back().is_object() && events.back().contains("chain") ? events.back()["chain"]
                                                                                        : Json(nullptr);
  root["segments"] = Json::array();
  // A record that lacks its digest failed the check above; the hash still
  // commits to the list as it stands.
  for (const Json& rec : segs)
    root["segments"].push_back(rec.is_object() && rec.contains("sha256") ? rec["sha256"] : Json(nullptr));
  JsonDumpsOptions opts;
  opts.sort_keys = true;
  a.root_hash = sha256_hex(json_dumps(root, opts));

  a.dir = absolute_normal(table_dir);
  a.at = utc_now_text();
  a.segments = static_cast<int64_t>(segs.size());
  // The records the segments hold as the open read them, never the
  // manifest's figure.
  a.rows = v.rows;
  a.events = static_cast<int64_t>(events.size());
  a.verdict = verdict;
  return a;
}

std::string render_page(const Attestation& a) {
  std::string rows;
  for (const AttestCheck& c : a.checks) {
    const char* colour = !c.ok ? "#9a6700" : *c.ok ? "#2da44e" : "#cf222e";
    const char* word = !c.ok ? "NOT CHECKED" : *c.ok ? "VERIFIED" : "FAILED";
    rows += "<tr><td>" + html_escape(c.layer) + "</td><td style='color:" + colour + "'>" + word +
            "</td><td>" + html_escape(c.detail) + "</td></tr>";
  }
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QV-5 attestation</title>\n"
      "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\n"
      "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem .6rem;"
      "text-align:left}\n.v{font-size:1.3rem;font-weight:700;color:";
  page += a.verdict ? "#2da44e" : "#cf222e";
  page +=
      "}\ncode{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n"
      "<h1>QV-5 archive attestation</h1>\n<p class=\"v\">";
  page += a.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED";
  page += "</p>\n<p><b>" + html_escape(a.dir) + "</b> \u2014 " + std::to_string(a.segments) +
          " segment(s), " + grouped(a.rows) + " rows,\n" + std::to_string(a.events) +
          " history event(s), generated " + html_escape(a.at) +
          " (UTC).</p>\n<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>" +
          rows + "</table>\n<p>Root hash (segment hashes + chain head): <code>" +
          html_escape(a.root_hash) +
          "</code><br>\nTimestamp/sign this value externally (RFC 3161, sigstore) for "
          "third-party\nnon-repudiation; this report is reproducible evidence, not a "
          "signature.</p>\n</body></html>";
  return page;
}

void render(const Attestation& a, const std::string& path) { atomic_write(path, render_page(a)); }

std::string default_tsa_url() { return url_setting("QV5_TSA_URL").value_or(kDefaultTsa); }

Bytes _build_tsq(BytesView digest32) {
  if (digest32.size() != 32)
    throw ValueError("a SHA-256 digest has 32 bytes, got " + std::to_string(digest32.size()));
  Bytes req = from_hex("30390201013031300d060960864801650304020105000420");
  req.append(digest32.data(), digest32.size());
  req += from_hex("0101ff");
  return req;
}

std::pair<bool, uint64_t> rfc3161_timestamp(const std::string& root_hash_hex,
                                            const std::string& out_path,
                                            const std::optional<std::string>& tsa) {
  const Bytes digest = from_hex(root_hash_hex);
  const Bytes req = _build_tsq(digest);
  HttpResponse resp =
      http_post(tsa ? *tsa : default_tsa_url(), req, "application/timestamp-query", kMaxReply,
                kTsaTimeout);
  const Bytes& body = resp.body;
  // A refusal or anything else that is no token is not kept: a .tsr file
  // beside the report would read as a time-stamp the table never got.
  const bool accepted = granted_reply(req, body);
  if (!accepted)
    throw ValueError("the authority's reply (" + std::to_string(body.size()) +
                     " B) is not a granted time-stamp response for the root hash; no token written");
  if (const std::optional<std::string> why = signer_out_of_time(body))
    throw ValueError(*why + "; no token written");
  atomic_write(out_path, body);
  return {accepted, body.size()};
}

}  // namespace qv5
