// What every fuzz target shares: quiet standard output, and the input handed
// to readers that take a path, written to one file per process.
//
// A target returns normally when the code under test throws a std::exception
// (every program maps those to an error line and a status): only crashes,
// sanitizer reports, time-outs and memory beyond the fuzzer's limits count
// as findings.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/files.hpp"
#include "core/varint.hpp"
#include "engine/qv5.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace qv5::fuzz {

// The bytes of one fuzzer input.
inline BytesView input(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Set up once per process: standard output goes to /dev/null (the readers
// print reports that would drown the fuzzer's own lines), and stream sets
// decode on the calling thread, which runs an input ten times faster than
// starting decode workers for it.
inline void init(bool quiet = true) {
  ::setenv("QV5_DECODE_WORKERS", "1", 0);
  ::setenv("QV5_ENCODE_WORKERS", "1", 0);
  if (!quiet) return;
  const int fd = ::open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

// A private directory for this process under $TMPDIR, removed at exit (a
// crash leaves it for the reproducer). The path is never freed, so that the
// exit handler can still read it.
inline const std::string& work_dir() {
  static const std::string* dir = [] {
    auto* path = new std::string(temp_dir() + "/qv5fuzz.XXXXXX");
    if (!::mkdtemp(path->data())) std::abort();
    return path;
  }();
  static const bool cleanup = [] {
    return std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    }) == 0;
  }();
  (void)cleanup;
  return *dir;
}

// Writes `data` to "<work dir>/input<suffix>" and returns that path.
inline std::string input_file(BytesView data, const std::string& suffix = "") {
  const std::string path = work_dir() + "/input" + suffix;
  write_file(path, data);
  return path;
}

// The mutation that byte-level fuzzing rarely makes: one count inside a
// stream of a stored stream set (at `offset` in the input) replaced by a
// large one, with the set's own framing kept intact, so that the decoder sees
// a well-formed set that claims far more than its bytes hold. Returns the new
// size, or 0 when the input holds no such set or the result does not fit.
inline size_t mutate_count(uint8_t* data, size_t size, size_t max_size, size_t offset, std::minstd_rand& rng) {
  if (size <= offset) return 0;
  StreamMap streams;
  try {
    streams = unpack(input(data, size), offset, 1 << 20);
  } catch (const std::exception&) {
    return 0;
  }
  if (streams.empty()) return 0;
  auto it = streams.begin();
  std::advance(it, static_cast<long>(rng() % streams.size()));
  Bytes& bytes = it->second;
  const size_t at = bytes.empty() ? 0 : rng() % bytes.size();
  size_t end = at;  // the varint that starts at `at`, up to 10 bytes
  while (end < bytes.size() && end - at < 10 && (static_cast<unsigned char>(bytes[end]) & 0x80)) ++end;
  if (end < bytes.size()) ++end;
  static constexpr uint64_t kBig[] = {uint64_t{1} << 20, uint64_t{1} << 24, uint64_t{1} << 28,
                                      uint64_t{1} << 31, uint64_t{1} << 32, uint64_t{1} << 40,
                                      uint64_t{1} << 62};
  const uint64_t value = kBig[rng() % std::size(kBig)] + rng() % 3 - 1;
  bytes.replace(at, end - at, encode_varint(value));
  Bytes blob = pack(streams, 0, B_STORED).blob;
  const size_t n = offset + blob.size();
  if (n > max_size) return 0;
  std::memcpy(data + offset, blob.data(), blob.size());
  return n;
}

// The custom mutator of the stream-set targets: now and then a count, else
// libFuzzer's own mutations.
inline size_t mutate_stream_set(uint8_t* data, size_t size, size_t max_size, unsigned seed, size_t offset) {
  std::minstd_rand rng(seed);
  if (rng() % 4 == 0)
    if (const size_t n = mutate_count(data, size, max_size, offset, rng)) return n;
  return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace qv5::fuzz
