// A queryable container from outside through the readers' opens (the whole
// file in memory, and by ranges from disk), a full scan of each and a scan
// with a text bound on the first column (which reads the front of its first
// block to tell words from dates), under a low decode limit: whatever the
// bytes (damaged, cut, appended to), a library error, never a crash, a hang
// or memory past the limits.
#include <exception>
#include <string>

#include "fuzz/support.hpp"
#include "readers/qv5reader.hpp"
#include "readers/range_reader.hpp"

namespace {
// Well above what any seed decodes to, far below the fuzzer's memory limit.
constexpr uint64_t kCeiling = uint64_t{16} << 20;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv5::fuzz::init();
  return 0;
}

// Counts and lengths inside the stored streams change too, the set's
// framing kept, so that the opens meet sets that claim more than they hold.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  return qv5::fuzz::mutate_stream_set(data, size, max_size, seed, 5);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = qv5::fuzz::input_file(qv5::fuzz::input(data, size), ".qv5");
  qv5::ReaderOptions options;
  options.decode_limit = kCeiling;
  const qv5::Predicate bound = qv5::Predicate::between(std::string("2024-01-31"), qv5::PredValue{});
  qv5::PredicateMap where;
  where.set(0, bound);
  try {
    const qv5::QV5Reader r(in, options);
    r.schema();
    r.scan();
    r.scan(where);
  } catch (const std::exception&) {
  }
  try {
    qv5::RangeReader r(in, options);
    r.column_names();
    r.scan();
    r.scan({{int64_t(0), bound}});
  } catch (const std::exception&) {
  }
  return 0;
}
