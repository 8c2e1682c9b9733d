// The digests a PUT's head claims, checked against its body: whatever the
// header values hold, the head is judged and the body checked without a
// crash, and the verdict is the same whether the checks take the SHA-256
// themselves or are handed it; the same head read as a read's (If-Range,
// the conditions of a select, customer keys and an expected owner). Input:
// up to eight "name: value" lines, an empty line, then the body.
#include <cstdlib>
#include <string>

#include "core/sha256.hpp"
#include "fuzz/support.hpp"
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

  // The same head as a read's: the range it serves is the one it sent or
  // none, a select is never answered 304, and what no service can honour is
  // refused with a status S3 gives.
  const qv5::s3::Validators current{"\"" + body.substr(0, 32) + "\"", static_cast<int64_t>(body.size()) * 86400};
  if (const auto range = qv5::s3::honoured_range(headers, current))
    if (!headers.count("range") || *range != headers.at("range")) std::abort();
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
