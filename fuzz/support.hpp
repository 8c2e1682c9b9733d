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
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/compress.hpp"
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

// The set packed with every stream stored, except `grown`, whose payload is
// `payload` under back end `backend`.
inline Bytes pack_with(const StreamMap& streams, const std::string& grown, int backend, const Bytes& payload) {
  Bytes out;
  put_varint(out, streams.size());
  for (const auto& [name, bytes] : streams) {
    put_varint(out, name.size());
    out += name;
    const bool g = name == grown;
    out.push_back(static_cast<char>(g ? backend : B_STORED));
    put_varint(out, g ? payload.size() : bytes.size());
    out += g ? payload : bytes;
  }
  return out;
}

// One zstd frame of `head`, `run` bytes of `fill`, then `tail`, made a MiB
// at a time so that the run is never held: a few hundred bytes per GiB. With
// `declare`, the frame's header states its size.
inline Bytes zstd_with_run(BytesView head, char fill, uint64_t run, BytesView tail, bool declare) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return {};
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  if (declare) ZSTD_CCtx_setPledgedSrcSize(cctx, head.size() + run + tail.size());
  Bytes out;
  std::vector<char> buf(ZSTD_CStreamOutSize());
  bool failed = false;
  auto feed = [&](BytesView piece, ZSTD_EndDirective end) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    while (!failed) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx, &ob, &in, end);
      out.append(buf.data(), ob.pos);
      failed = ZSTD_isError(left);
      if (end == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  };
  feed(head, ZSTD_e_continue);
  const Bytes chunk(size_t{1} << 20, fill);
  for (uint64_t done = 0; done < run; done += chunk.size())
    feed(BytesView(chunk).substr(0, static_cast<size_t>(std::min<uint64_t>(chunk.size(), run - done))),
         ZSTD_e_continue);
  feed(tail, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  return failed ? Bytes() : out;
}

// The mutations that byte-level fuzzing rarely makes, on one stream of a
// stored stream set (at `offset` in the input), with the set's own framing
// kept intact so that the decoder sees a well-formed set that claims more
// than its bytes hold:
//  - a count or a length inside the stream (the varint at a random place)
//    grown: by a small factor, so that it passes just beyond what is
//    present, or to a huge value;
//  - the stream's bytes followed by a long run, stored as a compressed
//    frame of a few hundred bytes that decodes to about `ceiling` or twice
//    it (legal input whose size only the decode limit bounds), so that a
//    decoder which sizes from its streams, keeps bytes it never uses or
//    grows its output past the limit shows up in the fuzzer's memory limits.
// Returns the new size, or 0 when the input holds no such set or the result
// does not fit.
inline size_t mutate_count(uint8_t* data, size_t size, size_t max_size, size_t offset, std::minstd_rand& rng,
                           uint64_t ceiling = uint64_t{16} << 20) {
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
  Bytes blob;
  if (rng() % 4 == 0) {
    // A run after the stream's own bytes: zeros (a count of zero, an empty
    // entry), line feeds (entries) or a repeated byte of the stream.
    static constexpr char kFill[] = {'\0', '\n', '\x01', '\x7f'};
    char fill = kFill[rng() % std::size(kFill)];
    if (!bytes.empty() && rng() % 2) fill = bytes[rng() % bytes.size()];
    const uint64_t run = rng() % 2 ? ceiling / 2 : ceiling * 2;
    // After the stream's bytes, or now and then before them (a run a
    // lenient reader takes as entries rather than skipping).
    const bool before = rng() % 4 == 0;
    const Bytes payload = before ? zstd_with_run({}, fill, run, bytes, rng() % 2)
                                 : zstd_with_run(bytes, fill, run, {}, rng() % 2);
    if (payload.empty()) return 0;
    blob = pack_with(streams, it->first, B_ZSTD, payload);
  } else {
    const size_t at = bytes.empty() ? 0 : rng() % bytes.size();
    size_t end = at;  // the varint that starts at `at`, up to 10 bytes
    while (end < bytes.size() && end - at < 10 && (static_cast<unsigned char>(bytes[end]) & 0x80)) ++end;
    if (end < bytes.size()) ++end;
    static constexpr uint64_t kBig[] = {uint64_t{1} << 20, uint64_t{1} << 24, uint64_t{1} << 28,
                                        uint64_t{1} << 31, uint64_t{1} << 32, uint64_t{1} << 40,
                                        uint64_t{1} << 62};
    uint64_t value = kBig[rng() % std::size(kBig)] + rng() % 3 - 1;
    if (rng() % 2) {
      // The varint there grown by 2 to 2^16 times (plus a little, so that a
      // zero grows too).
      uint64_t old = 0;
      try {
        old = static_cast<uint64_t>(decode_varint(BytesView(bytes).substr(at, end - at), 0).value);
      } catch (const std::exception&) {
      }
      const uint64_t factor = uint64_t{2} << (rng() % 16);
      value = old > (uint64_t{1} << 46) ? value : old * factor + rng() % 16;
    }
    bytes.replace(at, end - at, encode_varint(value));
    blob = pack(streams, 0, B_STORED).blob;
  }
  const size_t n = offset + blob.size();
  if (n > max_size) return 0;
  std::memcpy(data + offset, blob.data(), blob.size());
  return n;
}

// The custom mutator of the stream-set targets: now and then a grown count,
// length or stream, else libFuzzer's own mutations.
inline size_t mutate_stream_set(uint8_t* data, size_t size, size_t max_size, unsigned seed, size_t offset,
                                uint64_t ceiling = uint64_t{16} << 20) {
  std::minstd_rand rng(seed);
  if (rng() % 4 == 0)
    if (const size_t n = mutate_count(data, size, max_size, offset, rng, ceiling)) return n;
  return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace qv5::fuzz
