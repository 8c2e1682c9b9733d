// Stand-alone benchmark: encode, pack into a stream blob, unpack, decode,
// compare, and report the blob size beside xz of the whole input.
#include <cstdio>

#include "codecs/columnar_codec/columnar_codec.hpp"
#include "core/compress.hpp"
#include "core/numfmt.hpp"
#include "core/stream_blob.hpp"

namespace qv5 {

// Measures one file by a full round trip: decoding starts from the unpacked blob, so packing is
// checked along with the codec. The blob and the plain xz run get the same preset. A mismatch does
// not throw; it shows in the printed line and the returned result.
HarnessResult run(const std::string& input_path, const std::string& delimiter, uint32_t preset,
                  std::optional<int64_t> max_lines, bool quote_aware) {
  ColumnarDelimited enc(delimiter, quote_aware);
  EncodeResult er = enc.encode(input_path, max_lines);
  SerializedBlob sb = serialize_stream_blob(er.streams, preset);
  StreamMap back = deserialize_stream_blob(sb.blob);
  // Decoding replaces this delimiter with the one stored in the meta stream, and takes quoting
  // from the stored flags, so quote_aware is not passed.
  ColumnarDelimited dec(delimiter);
  const bool lossless = dec.decode(back) == er.original;
  const uint64_t xz_size = xz_compress(er.original, preset).size();
  const uint64_t blob_size = sb.blob.size();

  size_t slash = input_path.rfind('/');
  std::string name = slash == std::string::npos ? input_path : input_path.substr(slash + 1);
  // The ratio is xz size over blob size: 300 against 100 bytes gives 3, and above 1 the blob is
  // smaller.
  std::string line = name + ": orig=" + group_digits(static_cast<int64_t>(er.original.size())) +
                     " QV-5=" + group_digits(static_cast<int64_t>(blob_size)) +
                     " LZMA=" + group_digits(static_cast<int64_t>(xz_size)) + " (" +
                     format_fixed(double(xz_size) / double(blob_size), 2) +
                     "x) lossless=" + (lossless ? "True" : "False") +
                     " qa=" + (quote_aware ? "True" : "False") + " " + stats_repr(er.stats) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {lossless, blob_size, xz_size};
}

}  // namespace qv5
