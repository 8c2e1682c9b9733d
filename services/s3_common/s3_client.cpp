#include "services/s3_common/s3_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/numfmt.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "core/value.hpp"

namespace qv5::s3 {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string encode(std::string_view text, bool keep_slash) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::string amz_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A bucket name becomes a host name (AWS) or a path segment (an endpoint),
// and is outside input: anything but S3's own rule could move a signed
// request to another host or another bucket. Stores reached at an endpoint
// may allow names shorter than AWS's three characters.
void check_bucket_name(const std::string& bucket, bool at_endpoint) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  const size_t min_length = at_endpoint ? 1 : 3;
  bool ok = bucket.size() >= min_length && bucket.size() <= 63 && alnum(bucket.front()) && alnum(bucket.back());
  for (char c : bucket) ok = ok && (alnum(c) || c == '.' || c == '-');
  if (!ok)
    throw ValueError("invalid bucket name " + py_repr_str(bucket) + ": " + std::to_string(min_length) +
                     " to 63 characters of a-z, 0-9, '.' and '-', starting and ending with a letter or digit");
}

// The SHA-256 of `length` bytes of `fd` from `offset`, 1 MiB at a time.
Bytes sha256_range(int fd, uint64_t offset, uint64_t length, const std::string& path) {
  Sha256 h;
  Bytes buf(1 << 20, '\0');
  uint64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
    const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_os_error(path);
    if (got == 0) throw OSError(EIO, path);  // the file shrank while it was read
    h.update(BytesView(buf.data(), static_cast<size_t>(got)));
    done += static_cast<uint64_t>(got);
  }
  return h.digest();
}

// The SHA-256 of what a request sends.
Bytes body_sha256(const HttpRequest& req) {
  return req.body_fd >= 0 ? sha256_range(req.body_fd, req.body_offset, req.body_length, "request body")
                          : sha256_digest(req.body);
}

// ------------------------------------------------------------------ XML

struct XmlDoc {
  xmlDocPtr doc = nullptr;
  ~XmlDoc() {
    if (doc) xmlFreeDoc(doc);
  }
};

// Parses a reply document: no network, no entity substitution, no DTD.
void parse_xml(std::string_view xml, XmlDoc& out) {
  if (xml.size() > static_cast<size_t>(INT32_MAX)) throw ValueError("XML reply too large");
  out.doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "reply.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!out.doc) throw ValueError("malformed XML reply");
  if (out.doc->intSubset || out.doc->extSubset) throw ValueError("XML reply with a DTD refused");
  if (!xmlDocGetRootElement(out.doc)) throw ValueError("malformed XML reply");
}

bool named(xmlNodePtr n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The text directly inside an element (text and CDATA children only).
std::string text_of(xmlNodePtr n) {
  std::string out;
  for (xmlNodePtr c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += reinterpret_cast<const char*>(c->content);
  return out;
}

std::optional<std::string> child_text(xmlNodePtr n, const char* name) {
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (named(c, name)) return text_of(c);
  return std::nullopt;
}

uint64_t parse_u64(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) throw ValueError("not a size: " + std::string(text));
  for (char c : text) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) throw ValueError("not a size: " + std::string(text));
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

struct ErrorDoc {
  std::string code, message;
};

// Code and Message of an S3 error document; empty when the body is none.
ErrorDoc parse_error(std::string_view body) {
  ErrorDoc e;
  if (body.empty()) return e;
  try {
    XmlDoc doc;
    parse_xml(body, doc);
    xmlNodePtr root = xmlDocGetRootElement(doc.doc);
    if (!named(root, "Error")) return e;
    e.code = child_text(root, "Code").value_or("");
    e.message = child_text(root, "Message").value_or("");
  } catch (const ValueError&) {
    // Not an error document (an HTML page from a proxy): the status speaks.
  }
  return e;
}

// The shortest credential hidden in a store's words.
constexpr size_t MIN_HIDDEN_KEY = 8;

void replace_all(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// The local name of a header list entry, for lookups.
std::string header_or(const HttpResponse& r, const char* name) { return r.header(name).value_or(""); }

}  // namespace

// ------------------------------------------------------------ helpers

std::string uri_encode_path(std::string_view key) { return encode(key, true); }
std::string uri_encode(std::string_view text) { return encode(text, false); }

ListPage parse_list_page(std::string_view xml) {
  XmlDoc doc;
  parse_xml(xml, doc);
  xmlNodePtr root = xmlDocGetRootElement(doc.doc);
  if (!named(root, "ListBucketResult")) throw ValueError("not a ListObjectsV2 reply");
  ListPage page;
  for (xmlNodePtr c = root->children; c; c = c->next) {
    if (named(c, "Contents")) {
      ObjectSummary s;
      s.key = child_text(c, "Key");
      s.last_modified = child_text(c, "LastModified");
      if (auto size = child_text(c, "Size")) s.size = parse_u64(*size);
      s.etag = child_text(c, "ETag").value_or("");
      page.contents.push_back(std::move(s));
    } else if (named(c, "IsTruncated")) {
      page.is_truncated = text_of(c) == "true";
    } else if (named(c, "NextContinuationToken")) {
      page.next_token = text_of(c);
    }
  }
  return page;
}

VersionPage parse_version_page(std::string_view xml) {
  XmlDoc doc;
  parse_xml(xml, doc);
  xmlNodePtr root = xmlDocGetRootElement(doc.doc);
  if (!named(root, "ListVersionsResult")) throw ValueError("not a ListObjectVersions reply");
  VersionPage page;
  for (xmlNodePtr c = root->children; c; c = c->next) {
    const bool marker = named(c, "DeleteMarker");
    if (marker || named(c, "Version")) {
      VersionEntry v;
      v.key = child_text(c, "Key").value_or("");
      v.version_id = child_text(c, "VersionId").value_or("");
      v.etag = child_text(c, "ETag").value_or("");
      if (auto size = child_text(c, "Size")) v.size = parse_u64(*size);
      v.is_latest = child_text(c, "IsLatest").value_or("") == "true";
      v.delete_marker = marker;
      page.entries.push_back(std::move(v));
    } else if (named(c, "IsTruncated")) {
      page.is_truncated = text_of(c) == "true";
    } else if (named(c, "NextKeyMarker")) {
      page.next_key_marker = text_of(c);
    } else if (named(c, "NextVersionIdMarker")) {
      page.next_version_id_marker = text_of(c);
    }
  }
  return page;
}

namespace {

// One INI-style profile of the shared credentials file.
std::optional<Credentials> credentials_file() {
  std::string path;
  if (const char* p = std::getenv("AWS_SHARED_CREDENTIALS_FILE"); p && *p) {
    path = p;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    path = std::string(home) + "/.aws/credentials";
  } else {
    return std::nullopt;
  }
  const char* prof = std::getenv("AWS_PROFILE");
  const std::string profile = prof && *prof ? prof : "default";

  Bytes text;
  try {
    text = read_file(path);
  } catch (const OSError& e) {
    if (e.err() == ENOENT) return std::nullopt;
    throw;
  }
  Credentials c;
  bool in_profile = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view t = strip_latin1(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[') {
      const size_t close = t.find(']');
      in_profile = close != std::string_view::npos && strip_latin1(t.substr(1, close - 1)) == profile;
      continue;
    }
    if (!in_profile) continue;
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = strip_latin1(t.substr(0, eq));
    const std::string value(strip_latin1(t.substr(eq + 1)));
    if (name == "aws_access_key_id") c.access_key = value;
    else if (name == "aws_secret_access_key") c.secret_key = value;
    else if (name == "aws_session_token") c.session_token = value;
  }
  if (c.access_key.empty() || c.secret_key.empty()) return std::nullopt;
  return c;
}

}  // namespace

std::optional<Credentials> standard_credentials() {
  const char* ak = std::getenv("AWS_ACCESS_KEY_ID");
  const char* sk = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (ak && *ak && sk && *sk) {
    Credentials c{ak, sk, ""};
    if (const char* tok = std::getenv("AWS_SESSION_TOKEN"); tok && *tok) c.session_token = tok;
    return c;
  }
  return credentials_file();
}

// ------------------------------------------------------------- client

S3Client::S3Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.region.empty()) options_.region = "us-east-1";
  if (!options_.transport) options_.transport = http_exchange;
  if (options_.part_size < 1) options_.part_size = 1;
  if (!options_.endpoint.empty()) {
    check_http_url(options_.endpoint);
    // Path style under the endpoint; user-info in it is never sent.
    const std::string ep = redact_url(options_.endpoint);
    const size_t auth = ep.find("://") + 3;
    const size_t slash = ep.find('/', auth);
    endpoint_host_ = ep.substr(auth, slash == std::string::npos ? std::string::npos : slash - auth);
    endpoint_base_ = ep.substr(0, auth) + endpoint_host_;
    endpoint_prefix_ = slash == std::string::npos ? "" : ep.substr(slash);
    while (!endpoint_prefix_.empty() && endpoint_prefix_.back() == '/') endpoint_prefix_.pop_back();
  }
}

S3Client::Address S3Client::address(const std::string& bucket, const std::string& key) const {
  Address a;
  if (!options_.endpoint.empty()) {
    a.host = endpoint_host_;
    a.base_url = endpoint_base_;
    a.raw_path = endpoint_prefix_ + "/" + bucket;
    if (!key.empty()) a.raw_path += "/" + uri_encode_path(key);
  } else {
    a.host = bucket + ".s3." + options_.region + ".amazonaws.com";
    a.base_url = "https://" + a.host;
    a.raw_path = "/" + uri_encode_path(key);
  }
  return a;
}

HttpResponse S3Client::send(S3Request r) const {
  check_bucket_name(r.bucket, !options_.endpoint.empty());
  const auto [base_url, host, raw_path] = address(r.bucket, r.key);

  HttpRequest req = std::move(r.http);
  const Bytes digest = r.body_sha256 ? std::move(*r.body_sha256) : body_sha256(req);

  HeaderMap headers = std::move(r.extra_headers);
  headers["host"] = host;
  headers["x-amz-date"] = amz_now();
  headers["x-amz-content-sha256"] = hex_encode(digest);
  // Whatever a PUT writes into an object (the object, a part of one)
  // carries its body's SHA-256 as the checksum the store verifies before it
  // keeps anything: a body that changed between the hashing pass and the
  // send is refused, and a bucket under Object Lock, which takes no upload
  // without a checksum, takes it.
  if (req.method == "PUT" && !r.key.empty()) {
    headers["x-amz-checksum-sha256"] = base64_encode(digest);
    headers["x-amz-sdk-checksum-algorithm"] = "SHA256";
  }
  if (options_.credentials && !options_.credentials->session_token.empty())
    headers["x-amz-security-token"] = options_.credentials->session_token;
  if (options_.credentials)
    headers["authorization"] = sigv4_sign(req.method, raw_path, r.query, headers, options_.credentials->access_key,
                                          options_.credentials->secret_key, options_.region);

  req.url = base_url + raw_path + (r.query.empty() ? "" : "?" + r.query);
  req.headers.clear();
  for (const auto& [name, value] : headers) req.headers.emplace_back(name, value);
  req.opts = options_.http;
  return options_.transport(req);
}

void S3Client::fail(const std::string& operation, const std::string& bucket, const std::string& key,
                    const HttpResponse& response) const {
  ErrorDoc e = parse_error(response.body);
  if (e.code.empty()) e.code = response.reason;
  // A store may quote what it was sent; keys never reach a message. A key
  // shorter than any a store issues (a test store's "a") would match
  // ordinary words and garble the store's own.
  if (options_.credentials) {
    for (std::string* t : {&e.code, &e.message}) {
      for (const std::string* secret : {&options_.credentials->secret_key, &options_.credentials->access_key,
                                        &options_.credentials->session_token})
        if (secret->size() >= MIN_HIDDEN_KEY) replace_all(*t, *secret, "***");
    }
  }
  // Shown as they come, a store's words could end a log line early and
  // forge the next one, or drive the terminal.
  for (std::string* t : {&e.code, &e.message}) *t = shown_server_words(*t);
  std::string text = operation + " " + bucket + "/" + key + ": " + std::to_string(response.status);
  if (!e.code.empty()) text += " " + e.code;
  if (!e.message.empty()) text += ": " + e.message;
  throw S3Error(response.status, e.code, e.message, text);
}

ListPage S3Client::list_page(const std::string& bucket, const std::string& prefix, const std::string& token) {
  S3Request r;
  r.http.method = "GET";
  r.bucket = bucket;
  // Sorted by name, as the canonical query wants it anyway.
  r.query = token.empty() ? "list-type=2&prefix=" + uri_encode(prefix)
                          : "continuation-token=" + uri_encode(token) + "&list-type=2&prefix=" + uri_encode(prefix);
  const HttpResponse resp = send(std::move(r));
  if (resp.status != 200) fail("ListObjectsV2", bucket, prefix, resp);
  return parse_list_page(resp.body);
}

VersionPage S3Client::list_versions_page(const std::string& bucket, const std::string& prefix,
                                         const std::string& key_marker, const std::string& version_id_marker) {
  S3Request r;
  r.http.method = "GET";
  r.bucket = bucket;
  r.query = "prefix=" + uri_encode(prefix) + "&versions=";
  if (!key_marker.empty()) r.query = "key-marker=" + uri_encode(key_marker) + "&" + r.query;
  if (!version_id_marker.empty()) r.query += "&version-id-marker=" + uri_encode(version_id_marker);
  const HttpResponse resp = send(std::move(r));
  if (resp.status != 200) fail("ListObjectVersions", bucket, prefix, resp);
  return parse_version_page(resp.body);
}

std::optional<ObjectHead> S3Client::head(const std::string& bucket, const std::string& key) {
  return head_version(bucket, key, "");
}

std::optional<ObjectHead> S3Client::head_version(const std::string& bucket, const std::string& key,
                                                 const std::string& version_id) {
  S3Request r;
  r.http.method = "HEAD";
  r.bucket = bucket;
  r.key = key;
  if (!version_id.empty()) r.query = "versionId=" + uri_encode(version_id);
  const HttpResponse resp = send(std::move(r));
  if (resp.status == 404) return std::nullopt;
  if (resp.status < 200 || resp.status >= 300) fail("HeadObject", bucket, key, resp);
  ObjectHead h;
  const std::string len = header_or(resp, "content-length");
  h.size = len.empty() ? 0 : parse_u64(len);
  h.etag = header_or(resp, "etag");
  h.last_modified = header_or(resp, "last-modified");
  h.version_id = header_or(resp, "x-amz-version-id");
  return h;
}

ObjectHead S3Client::get_to_file(const std::string& bucket, const std::string& key, const std::string& path) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throw_os_error(path);
  S3Request r;
  r.http.method = "GET";
  r.bucket = bucket;
  r.key = key;
  r.http.reply_fd = out.get();
  // The checksums the store keeps come with the answer only when asked for.
  r.extra_headers["x-amz-checksum-mode"] = "ENABLED";
  const HttpResponse resp = send(std::move(r));
  if (resp.status < 200 || resp.status >= 300) fail("GetObject", bucket, key, resp);
  // A GET of the whole object takes only the whole object: a part of it
  // (206) or nothing (204) would be tiered as if it were all. The object's
  // Content-Encoding is metadata S3 keeps with it: its bytes are taken as
  // stored, never decoded.
  const Address where = address(bucket, key);
  check_whole_answer(resp.status, resp.reason, resp.headers, where.base_url + where.raw_path, ContentCoding::stored);
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) throw_os_error(path);
  ObjectHead h;
  h.size = static_cast<uint64_t>(st.st_size);
  h.etag = header_or(resp, "etag");
  h.last_modified = header_or(resp, "last-modified");
  h.version_id = header_or(resp, "x-amz-version-id");
  for (const auto& [name, value] : resp.headers)
    if ((name.starts_with("x-amz-checksum-") && name != "x-amz-checksum-mode") ||
        name.starts_with("x-amz-server-side-encryption"))
      h.integrity[name] = value;
  // Without its length, a body the store cut short cannot be told from
  // the whole object: the answer is the store's fault, named as such.
  const std::string len = header_or(resp, "content-length");
  if (len.empty() || parse_u64(len) != h.size)
    throw ServerFault(ServerFault::Fault::answer,
                      "the server at " + redact_url(where.base_url + where.raw_path) + " answered GetObject " +
                          bucket + "/" + key + " with " + group_digits(static_cast<int64_t>(h.size)) + " bytes and " +
                          (len.empty() ? std::string("no Content-Length")
                                       : "Content-Length: " + shown_server_words(len)) +
                          ", so a body cut short could not be told from the whole object");
  if (::close(out.release()) != 0) throw_os_error(path);
  return h;
}

namespace {

// The headers of a PUT's condition.
void add_condition(S3Request& r, const PutCondition& condition) {
  if (condition.if_match) r.extra_headers["if-match"] = *condition.if_match;
  if (condition.if_none_match_any) r.extra_headers["if-none-match"] = "*";
}

}  // namespace

std::string S3Client::put_file(const std::string& path, const std::string& bucket, const std::string& key,
                               const PutCondition& condition) {
  // Held open from its checksum's read to the end of the upload: the store
  // checks the body against the checksum, and the checksum is of the file
  // as it stood at this open, or nothing is sent. A FIFO is refused, not
  // sent as an empty object.
  const InputFile in(path);
  const uint64_t size = in.size();
  if (size > options_.multipart_threshold) return put_multipart(in, bucket, key, condition);
  S3Request r;
  r.http.method = "PUT";
  r.bucket = bucket;
  r.key = key;
  add_condition(r, condition);
  r.http.body_fd = in.fd();
  r.http.body_length = size;
  r.body_sha256 = body_sha256(r.http);
  in.check();
  const HttpResponse resp = send(std::move(r));
  if (resp.status != 200) {
    in.check();  // a body refused for its checksum: the file changed on the way
    fail("PutObject", bucket, key, resp);
  }
  return header_or(resp, "etag");
}

std::string S3Client::put_multipart(const InputFile& in, const std::string& bucket, const std::string& key,
                                    const PutCondition& condition) {
  const int fd = in.fd();
  const uint64_t size = in.size();
  S3Request start;
  start.http.method = "POST";
  start.bucket = bucket;
  start.key = key;
  start.query = "uploads";
  // Each part then carries its checksum, and the completion names them all.
  start.extra_headers["x-amz-checksum-algorithm"] = "SHA256";
  HttpResponse resp = send(std::move(start));
  if (resp.status != 200) fail("CreateMultipartUpload", bucket, key, resp);
  std::string upload_id;
  {
    XmlDoc doc;
    parse_xml(resp.body, doc);
    upload_id = child_text(xmlDocGetRootElement(doc.doc), "UploadId").value_or("");
  }
  if (upload_id.empty()) throw ValueError("CreateMultipartUpload " + bucket + "/" + key + ": no UploadId");
  const std::string id_q = "uploadId=" + uri_encode(upload_id);

  try {
    std::string complete = "<CompleteMultipartUpload>";
    uint64_t number = 0;
    for (uint64_t offset = 0; offset < size; offset += options_.part_size) {
      ++number;
      S3Request part;
      part.http.method = "PUT";
      part.bucket = bucket;
      part.key = key;
      part.query = "partNumber=" + std::to_string(number) + "&" + id_q;
      part.http.body_fd = fd;
      part.http.body_offset = offset;
      part.http.body_length = std::min(options_.part_size, size - offset);
      part.body_sha256 = body_sha256(part.http);
      const std::string checksum = base64_encode(*part.body_sha256);
      resp = send(std::move(part));
      if (resp.status != 200) {
        in.check();  // a part refused for its checksum: the file changed on the way
        fail("UploadPart", bucket, key, resp);
      }
      complete += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" +
                  xml_escape(header_or(resp, "etag")) + "</ETag><ChecksumSHA256>" + checksum +
                  "</ChecksumSHA256></Part>";
    }
    complete += "</CompleteMultipartUpload>";
    // Each part's checksum was read through the file held open: the object
    // is completed only from the file as it stood, else the parts go.
    in.check();
    S3Request done;
    done.http.method = "POST";
    done.bucket = bucket;
    done.key = key;
    done.query = id_q;
    done.http.body = std::move(complete);
    done.extra_headers["content-type"] = "application/xml";
    // The condition holds where the object comes into being: at completion.
    add_condition(done, condition);
    resp = send(std::move(done));
    // A completion can fail after its 200 status line: the body is then an
    // error document.
    if (resp.status != 200 || !parse_error(resp.body).code.empty())
      fail("CompleteMultipartUpload", bucket, key, resp);
    std::string etag = header_or(resp, "etag");
    if (etag.empty()) {
      XmlDoc doc;
      parse_xml(resp.body, doc);
      etag = child_text(xmlDocGetRootElement(doc.doc), "ETag").value_or("");
    }
    return etag;
  } catch (...) {
    // No parts may linger (and be billed) after a failed upload; the abort's
    // own failure does not hide the first one.
    try {
      S3Request abort;
      abort.http.method = "DELETE";
      abort.bucket = bucket;
      abort.key = key;
      abort.query = id_q;
      send(std::move(abort));
    } catch (const Error&) {
    }
    throw;
  }
}

DeleteOutcome S3Client::delete_object(const std::string& bucket, const std::string& key, const DeleteTarget& target) {
  S3Request r;
  r.http.method = "DELETE";
  r.bucket = bucket;
  r.key = key;
  if (!target.version_id.empty()) r.query = "versionId=" + uri_encode(target.version_id);
  if (target.if_match) r.extra_headers["if-match"] = *target.if_match;
  const HttpResponse resp = send(std::move(r));
  if (resp.status < 200 || resp.status >= 300) fail("DeleteObject", bucket, key, resp);
  // Removing a version (even one that is itself a marker) removes it; only a
  // delete of the current object can leave the bytes behind a marker.
  DeleteOutcome out;
  out.marker_only = target.version_id.empty() && header_or(resp, "x-amz-delete-marker") == "true";
  out.version_id = header_or(resp, "x-amz-version-id");
  return out;
}

std::optional<SmallObject> S3Client::get_small(const std::string& bucket, const std::string& key, uint64_t cap) {
  S3Request r;
  r.http.method = "GET";
  r.bucket = bucket;
  r.key = key;
  r.http.max_reply = std::max<uint64_t>(cap, 64 << 10);  // room for an error document
  HttpResponse resp = send(std::move(r));
  if (resp.status == 404 && parse_error(resp.body).code == "NoSuchKey") return std::nullopt;
  if (resp.status != 200) fail("GetObject", bucket, key, resp);
  // A part of the object (a 200 that names a part with its Content-Range)
  // would be read as all of it: a ledger cut short, written back, loses lines.
  const Address where = address(bucket, key);
  check_whole_answer(resp.status, resp.reason, resp.headers, where.base_url + where.raw_path, ContentCoding::stored);
  if (resp.body.size() > cap)
    throw ValueError("GetObject " + bucket + "/" + key + ": body longer than " + std::to_string(cap) + " bytes");
  return SmallObject{std::move(resp.body), header_or(resp, "etag")};
}

PutOutcome S3Client::put_small(const std::string& bucket, const std::string& key, BytesView body,
                               const PutCondition& condition) {
  S3Request r;
  r.http.method = "PUT";
  r.bucket = bucket;
  r.key = key;
  r.http.body = Bytes(body);
  add_condition(r, condition);
  const HttpResponse resp = send(std::move(r));
  if (resp.status != 200) fail("PutObject", bucket, key, resp);
  return PutOutcome{header_or(resp, "etag"), header_or(resp, "x-amz-version-id")};
}

}  // namespace qv5::s3
