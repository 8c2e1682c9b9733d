// Any container through the engine's decompress and its decode in pieces
// (the store's GET), under a low decode ceiling: the two refuse the same
// files and give the same originals, and the layout checks `qv5 info` runs
// (a framed stream file's frames read by the codec it names too) refuse
// none they answer.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "engine/qv5.hpp"
#include "fuzz/support.hpp"

namespace {
// Well above what any seed decodes to, far below what the fuzzer's memory
// limit allows.
constexpr uint64_t kCeiling = uint64_t{16} << 20;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv5::fuzz::init();
  // The codecs are loaded on first use; loading every one before the fuzzing
  // starts registers their coverage from the first input on.
  for (const auto& [domain, id] : qv5::CODEC_ID) {
    try {
      qv5::make_codec(domain);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// Containers of stored streams get counts changed inside them too (their
// trailer is checked only after decoding, so it need not match).
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  return qv5::fuzz::mutate_stream_set(data, size, max_size, seed, 5);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = qv5::fuzz::input_file(qv5::fuzz::input(data, size), ".qv5");
  const std::string out = qv5::fuzz::work_dir() + "/output";
  std::optional<qv5::Bytes> whole;
  try {
    qv5::decompress(in, out, kCeiling);
    whole = qv5::read_file(out);  // a bundle's folder is no single original
  } catch (const std::exception&) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(out, ignored);
  std::optional<qv5::Bytes> pieced;
  try {
    qv5::PieceDecode pieces(in, kCeiling);
    qv5::Bytes joined;
    pieces.run([&](qv5::BytesView p) { joined.append(p); });
    pieced = std::move(joined);
  } catch (const std::exception&) {
  }
  // Both roads refuse a file or both give the same original.
  if (whole.has_value() != pieced.has_value() || (whole && *whole != *pieced)) {
    std::fprintf(stderr, "roads differ: decompress %s, pieces %s\n", whole ? "answered" : "refused",
                 pieced ? "answered" : "refused");
    std::abort();
  }
  // What info checks of the header, trailer and layout never refuses a file
  // the decoders answer.
  if (whole) {
    try {
      qv5::check_layout(qv5::fuzz::input(data, size), kCeiling);
      qv5::check_frames_codec(qv5::fuzz::input(data, size), kCeiling);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "check_layout refused what the decoders answered: %s\n", e.what());
      std::abort();
    }
  }
  return 0;
}
