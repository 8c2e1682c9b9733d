// A codec's input through the engine's files, for the codec tests: the batch
// container and the framed stream file, each decompressed back with the
// engine's report lines kept off the test output, and a structured container
// built by hand from a stream map.
#pragma once

#include <string>

#include "core/files.hpp"
#include "engine/qv5.hpp"
#include "engine/stream.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test {

// Decompresses the container at `in` to `out` and returns the output's bytes.
inline Bytes decompress_quietly(const std::string& in, const std::string& out) {
  capture_stdout([&] { decompress(in, out); });
  return read_file(out);
}

// What the engine gives back for one input file.
struct EngineRoundTrip {
  Bytes batch;   // compressed in one piece
  Bytes framed;  // compressed as a framed stream, three lines a chunk
};

// Compresses the file at `in` under `domain` both ways (into `dir`) and
// decompresses each container back.
inline EngineRoundTrip engine_round_trip(const std::string& domain, const std::string& in,
                                         const TempDir& dir) {
  EngineRoundTrip r;
  CompressOptions o;
  o.quiet = true;
  compress(domain, in, dir.path("batch.qv5"), o);
  r.batch = decompress_quietly(dir.path("batch.qv5"), dir.path("batch.out"));

  StreamOptions so;
  so.preset = 1;
  so.chunk_lines = 3;
  capture_stdout([&] { compress_stream(domain, in, dir.path("framed.qv5"), so); });
  r.framed = decompress_quietly(dir.path("framed.qv5"), dir.path("framed.out"));
  return r;
}

// A structured container (never the raw fallback) holding `streams` under
// `domain`, with the integrity trailer over `original`.
inline Bytes structured_container(const std::string& domain, const StreamMap& streams,
                                  BytesView original) {
  const Bytes blob = Bytes(MAGIC) + char(CODEC_ID.at(domain)) + pack(streams, 1).blob;
  return detail::append_integrity(blob, original);
}

}  // namespace qv5::test
