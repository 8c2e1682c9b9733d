// The bucket agent's readers of ListObjectsV2 and ListObjectVersions
// replies: any document is read or refused with an exception, never a crash.
#include <exception>

#include "fuzz/support.hpp"
#include "services/s3_common/s3_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const qv5::s3::ListPage page = qv5::s3::parse_list_page(qv5::fuzz::input(data, size));
    (void)page;
  } catch (const std::exception&) {
  }
  try {
    const qv5::s3::VersionPage page = qv5::s3::parse_version_page(qv5::fuzz::input(data, size));
    (void)page;
  } catch (const std::exception&) {
  }
  return 0;
}
