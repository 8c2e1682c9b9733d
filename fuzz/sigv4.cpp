// SigV4 verification of request heads, with the property that what the
// project's signer signs its verifier accepts, whatever bytes the method,
// path, query and header values hold. Lines of the input: method, path,
// query, an Authorization value tried as sent, then header values.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "services/s3_common/s3_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(qv5::fuzz::input(data, size));
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size() && lines.size() < 16) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  while (lines.size() < 4) lines.emplace_back();
  const qv5::s3::SigV4Verifier verifier("AKFUZZ", "secret", [] { return 1369353600.0; });

  qv5::s3::HeaderMap h = {{"host", "h"}, {"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}};
  for (size_t i = 4; i < lines.size(); ++i) h["x-amz-meta-v" + std::to_string(i)] = lines[i];
  if (lines.size() > 4) h["range"] = lines[4];

  // Whatever arrives as an Authorization header is judged, never a crash.
  qv5::s3::HeaderMap sent = h;
  sent["authorization"] = lines[3];
  const qv5::s3::Verdict any = verifier.verify(lines[0], lines[1], lines[2], sent);
  if (any.ok && any.reason != "ok") std::abort();

  try {
    sent["authorization"] = qv5::s3::sigv4_sign(lines[0], lines[1], lines[2], h, "AKFUZZ", "secret", "us-east-1");
  } catch (const std::exception&) {
    return 0;
  }
  const qv5::s3::Verdict v = verifier.verify(lines[0], lines[1], lines[2], sent);
  if (!v.ok) std::abort();
  return 0;
}
