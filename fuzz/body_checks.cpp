// The digests a PUT's head claims, checked against its body: whatever the
// header values hold, the head is judged and the body checked without a
// crash, and the verdict is the same whether the checks take the SHA-256
// themselves or are handed it. The same head is judged as an upload
// (what it asks beyond its bytes, its representation), as a delete's
// conditions (a refusal is a 400 or a 501, a representation never keeps the
// framing's coding, and a well-formed size or time condition fails where
// there is no object) and as a read's (If-Range, the conditions of a
// select, customer keys and an expected owner). Input: up to eight
// "name: value" lines, an empty line, then the body.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/sha256.hpp"
#include "fuzz/support.hpp"
#include "services/s3_common/aws_chunked.hpp"
#include "services/s3_common/object_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(qv5::fuzz::input(data, size));
  qv5::s3::HeaderMap headers;
  size_t at = 0;
  for (int n = 0; n < 8 && at < text.size(); ++n) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    headers[name] = colon == std::string::npos ? "" : line.substr(colon + 1);
  }
  const std::string body = at < text.size() ? text.substr(at) : "";

  if (const auto refused = qv5::s3::upload_header_refusal(headers))
    if (refused->status != 400 && refused->status != 501) std::abort();
  for (const auto& [name, value] : qv5::s3::representation_headers(headers)) {
    if (value.empty()) std::abort();
    if (name == "Content-Encoding" && qv5::s3::names_aws_chunked({{"content-encoding", value}})) std::abort();
  }
  // A blank value says nothing.
  bool conditioned = false;
  for (const char* name : {"x-amz-if-match-size", "x-amz-if-match-last-modified-time"})
    if (const auto it = headers.find(name); it != headers.end())
      conditioned |= !qv5::s3::detail::trim_blanks(it->second).empty();
  if (conditioned && !qv5::s3::delete_condition_refusal(headers) &&
      qv5::s3::evaluate_preconditions("DELETE", headers, std::nullopt) != qv5::s3::Precondition::failed)
    std::abort();

  // The same head as a read's: the range it serves is the one it sent or
  // none, a select is never answered 304, and what no service can honour is
  // refused with a status S3 gives.
  const qv5::s3::Validators current{"\"" + body.substr(0, 32) + "\"", static_cast<int64_t>(body.size()) * 86400};
  if (const auto range = qv5::s3::honoured_range(headers, current)) {
    if (!headers.count("range") || *range != headers.at("range")) std::abort();
    // A date names the version only as the very Last-Modified it is served
    // with (no other spelling, no other weekday).
    if (const auto it = headers.find("if-range"); it != headers.end()) {
      const std::string_view sent = qv5::s3::detail::trim_blanks(it->second);
      if (qv5::s3::parse_http_date(sent) && sent.front() != '"' &&
          sent != qv5::http::http_date(static_cast<time_t>(*current.last_modified)))
        std::abort();
    }
  }
  if (qv5::s3::read_preconditions("POST", headers, current) == qv5::s3::Precondition::not_modified) std::abort();
  if (const auto refused = qv5::s3::unhonoured_read_headers("GET", headers))
    if (refused->status != 400 && refused->status != 403) std::abort();

  qv5::s3::BodyChecks self(headers);
  qv5::s3::BodyChecks handed(headers, true);
  if (self.head_refusal().has_value() != handed.head_refusal().has_value()) std::abort();
  if (self.head_refusal()) {
    if (self.head_refusal()->body != handed.head_refusal()->body) std::abort();
    return 0;
  }
  // Pieces as a body streams in.
  for (size_t i = 0; i < body.size(); i += 7) {
    self.update(std::string_view(body).substr(i, 7));
    handed.update(std::string_view(body).substr(i, 7));
  }
  const auto a = self.verify();
  const auto b = handed.verify(qv5::sha256_digest(body));
  if (a.has_value() != b.has_value() || (a && (a->status != b->status || a->body != b->body))) std::abort();
  return 0;
}
