// The store's reader of its listing index files. The input is the text
// before the trailer, sealed here with its digest as the store seals it, so
// that every mutation reaches the lines after the digest's check; the folder
// is "a/" with the identity of the seeds. Properties: any text is read or
// refused, never a crash; what is read is written back to the very text.
#include <cstdlib>
#include <optional>
#include <string>

#include "core/sha256.hpp"
#include "fuzz/support.hpp"
#include "services/cloud/listing_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv5::cloud;
  const std::string body(qv5::fuzz::input(data, size));
  const std::string text = body + "end " + qv5::sha256_hex(body) + "\n";
  qv5::s3::FileIdentity id;
  id.present = true;
  id.dev = 7;
  id.ino = 1234;
  id.size = 4096;
  id.mtime = {1700000000, 123};
  id.ctime = {1700000001, 456};
  const std::optional<FolderEntries> entries = parse_index(text, "a/", id);
  if (entries && index_text("a/", id, *entries) != text) std::abort();
  return 0;
}
