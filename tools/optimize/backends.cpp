/*
 * Compresses whole buffers and decodes them again piece by piece, for codec ids 0 to 4. On the way
 * in, backend_compress picks an encoder by id. On the way out, StreamReader picks the matching
 * Decoder, and next() pulls pieces from it under a ceiling on the total size; backend_decompress
 * joins those pieces, while VarintReader takes its bytes from them directly. Ids 1 and 4 become
 * raw LZMA2 when the Availability given lacks their library, so both directions must be given the
 * same Availability. The varint functions at the end turn lists of signed integers into bytes and
 * back.
 */
#include "tools/optimize/backends.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "core/compress.hpp"
#include "core/errors.hpp"

namespace qv5::optimize {

// Indexed by codec id, the same 0 to 4 that check_id admits, so the order is fixed by the ids. A
// name tells the id, not the bytes: under id 1 or 4 the data is raw LZMA2 when the library is
// marked unavailable.
const char* const CODEC_NAMES[5] = {"xz", "zstd", "bz2", "zlib", "brotli"};

namespace {

// The first output buffer of an encoder; it doubles as it fills.
constexpr size_t kFirstOut = size_t(1) << 20;

// Reached from two places: the zstd decoder, when a frame header already declares too much, and
// StreamReader::next, when the bytes really produced pass the ceiling.
[[noreturn]] void too_large(const char* name) {
  throw ValueError(std::string(name) + ": decompressed payload exceeds the size its column allows");
}

// Shared by the encoder and the decoder on purpose. A raw LZMA2 stream has no header that records
// its settings, so the reader has to rebuild them from the same preset; changing the preset here
// changes what existing streams are decoded with.
lzma_options_lzma lzma_opts(bool extreme) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 9 | (extreme ? LZMA_PRESET_EXTREME : 0))) throw LZMAError("xz: bad preset");
  return opt;
}

// Also called by XzDecoder with LZMA_BUF_ERROR directly, to report input that stopped early.
std::string lzma_reason(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "Memory allocation failed";
    case LZMA_OPTIONS_ERROR: return "Invalid or unsupported options";
    case LZMA_DATA_ERROR: return "Corrupt input data";
    case LZMA_BUF_ERROR: return "Compressed data ended before the end-of-stream marker was reached";
    default: return "Internal error";
  }
}

// Writes a bare LZMA2 stream, without the .xz container and so without its header or integrity
// check.
Bytes xz_c(BytesView data, bool extreme) {
  lzma_options_lzma opt = lzma_opts(extreme);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_encoder(&s, filters);
  if (r != LZMA_OK) throw LZMAError(lzma_reason(r));
  // The output starts small and doubles as it fills: a stream that
  // compresses well never touches a buffer of its own size.
  Bytes out(std::min<size_t>(data.size() + data.size() / 16 + 1024, kFirstOut), '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  size_t used = 0;
  while (true) {
    // Doubling moves the buffer, which is why next_out is set again from `used` on each turn
    // instead of being left where the encoder stopped.
    if (used == out.size()) out.resize(out.size() * 2);
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    s.avail_out = out.size() - used;
    // LZMA_FINISH is right from the first call because the whole input is already in next_in;
    // LZMA_OK then only means that more output room is wanted.
    r = lzma_code(&s, LZMA_FINISH);
    used = out.size() - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) {
      // The stream is a plain C struct, so its memory has to be released by hand before the
      // exception leaves.
      lzma_end(&s);
      throw LZMAError(lzma_reason(r));
    }
  }
  lzma_end(&s);
  out.resize(used);
  return out;
}

// The stream interface with the settings of the one-call form (900k blocks,
// the default work factor), whose output it is byte for byte, into an
// output that grows as it fills.
Bytes bz_c(BytesView data) {
  // avail_in is a 32-bit count; this limit keeps the cast below from cutting the length short.
  if (data.size() > (size_t(1) << 31)) throw ValueError("bz2: input too large");
  bz_stream s{};
  if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) throw ValueError("bz2: compression failed (init)");
  s.next_in = const_cast<char*>(data.data());
  s.avail_in = static_cast<unsigned int>(data.size());
  Bytes out(std::min<size_t>(data.size() + data.size() / 100 + 601, kFirstOut), '\0');
  size_t used = 0;
  int r = BZ_FINISH_OK;
  while (r != BZ_STREAM_END) {
    if (used == out.size()) out.resize(out.size() * 2);
    s.next_out = out.data() + used;
    s.avail_out = static_cast<unsigned int>(std::min<size_t>(out.size() - used, UINT32_MAX));
    // The room offered may be less than what is left in `out`, since it is capped at 32 bits. The
    // bytes written are therefore counted against this figure and not against out.size().
    const unsigned int room = s.avail_out;
    r = BZ2_bzCompress(&s, BZ_FINISH);
    used += room - s.avail_out;
    if (r != BZ_FINISH_OK && r != BZ_STREAM_END) {
      BZ2_bzCompressEnd(&s);
      throw ValueError("bz2: compression failed (" + std::to_string(r) + ")");
    }
  }
  BZ2_bzCompressEnd(&s);
  out.resize(used);
  return out;
}

Bytes zl_c(BytesView data) {
  // `cap` goes in as the room available and comes back as the length written, which the resize
  // below relies on. compressBound covers the worst case, so one call is enough.
  uLongf cap = compressBound(data.size());
  Bytes out(cap, '\0');
  int r = compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(data.data()),
                    data.size(), 9);
  if (r != Z_OK) throw ValueError("zlib: compression failed (" + std::to_string(r) + ")");
  out.resize(cap);
  return out;
}

Bytes br_c(BytesView data) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  // The bound function returns 0 when the size it computes would overflow, so a margin of half the
  // input is used in its place.
  if (cap == 0) cap = data.size() + data.size() / 2 + 1024;
  Bytes out(cap, '\0');
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &cap,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw ValueError("brotli: compression failed");
  out.resize(cap);
  return out;
}

}  // namespace

// Each library's decoder behind one call: fill(out, room, ended) decodes
// into out[0, room) until it is full or the stream ends (setting `ended`),
// and throws on damage, so it always makes progress.
struct StreamReader::Decoder {
  // Keeps the pointer only, so `n` must outlive the decoder; the decoders here pass string
  // literals.
  explicit Decoder(const char* n) : name(n) {}
  virtual ~Decoder() = default;
  virtual size_t fill(char* out, size_t room, bool& ended) = 0;
  const char* name;
};

namespace {

// Raw LZMA2 with the preset's dictionary.
struct XzDecoder final : StreamReader::Decoder {
  lzma_stream s = LZMA_STREAM_INIT;
  XzDecoder(BytesView data, bool extreme) : Decoder("xz") {
    lzma_options_lzma opt = lzma_opts(extreme);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret r = lzma_raw_decoder(&s, filters);
    if (r != LZMA_OK) {
      // A constructor that throws gets no destructor call, so the stream is released here.
      lzma_end(&s);
      throw LZMAError(lzma_reason(r));
    }
    // The input is borrowed and not copied: the caller's bytes must stay in place until the last
    // piece has been read. The other decoders hold it the same way.
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
  }
  ~XzDecoder() override { lzma_end(&s); }
  size_t fill(char* out, size_t room, bool& ended) override {
    s.next_out = reinterpret_cast<uint8_t*>(out);
    s.avail_out = room;
    while (true) {
      const lzma_ret r = lzma_code(&s, LZMA_FINISH);
      if (r == LZMA_STREAM_END) {
        ended = true;
        break;
      }
      if (r != LZMA_OK) throw LZMAError(lzma_reason(r));
      // A full output is tested before an empty input. A stream whose last byte just fills the
      // room has used up its input without being cut short, and the next call then finds the end
      // marker.
      if (s.avail_out == 0) break;
      if (s.avail_in == 0) throw LZMAError(lzma_reason(LZMA_BUF_ERROR));
    }
    return room - s.avail_out;
  }
};

// One zstd frame. A content size in its header above the ceiling is refused
// at once; a frame that runs past the size it declares is corrupt.
struct ZstdDecoder final : StreamReader::Decoder {
  ZSTD_DStream* d = nullptr;
  // Its position carries over from one fill to the next, so each call goes on where the last one
  // stopped.
  ZSTD_inBuffer in;
  bool known = false;
  unsigned long long declared = 0;
  uint64_t produced = 0;
  ZstdDecoder(BytesView data, uint64_t ceiling) : Decoder("zstd"), in{data.data(), data.size(), 0} {
    declared = ZSTD_getFrameContentSize(data.data(), data.size());
    // A frame may leave its size out; then only the running total in StreamReader::next enforces
    // the ceiling.
    known = declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN;
    if (known && declared > ceiling) too_large(name);
    d = ZSTD_createDStream();
    if (!d) throw ValueError("corrupt zstd stream");
    ZSTD_initDStream(d);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(d); }
  size_t fill(char* out, size_t room, bool& ended) override {
    ZSTD_outBuffer ob{out, room, 0};
    while (true) {
      const size_t r = ZSTD_decompressStream(d, &ob, &in);
      if (ZSTD_isError(r)) throw ValueError("corrupt zstd stream");
      if (r == 0) {
        ended = true;  // the frame is complete; what follows it is not read
        break;
      }
      if (ob.pos == ob.size) break;
      // No input left and the output not filled: the frame was cut short.
      if (in.pos == in.size) throw ValueError("corrupt zstd stream");
    }
    produced += ob.pos;
    if (known && produced > declared) throw ValueError("corrupt zstd stream");
    return ob.pos;
  }
};

struct Bz2Decoder final : StreamReader::Decoder {
  bz_stream s{};
  explicit Bz2Decoder(BytesView data) : Decoder("bz2") {
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw ValueError("bz2: cannot start the decoder");
    s.next_in = const_cast<char*>(data.data());
    s.avail_in = static_cast<unsigned int>(std::min<size_t>(data.size(), UINT32_MAX));
  }
  ~Bz2Decoder() override { BZ2_bzDecompressEnd(&s); }
  size_t fill(char* out, size_t room, bool& ended) override {
    s.next_out = out;
    s.avail_out = static_cast<unsigned int>(room);
    while (true) {
      const int r = BZ2_bzDecompress(&s);
      if (r == BZ_STREAM_END) {
        ended = true;
        break;
      }
      if (r != BZ_OK) throw ValueError("bz2: Invalid data stream");
      if (s.avail_out == 0) break;
      if (s.avail_in == 0)
        throw ValueError("bz2: Compressed data ended before the end-of-stream marker was reached");
    }
    return room - s.avail_out;
  }
};

struct ZlibDecoder final : StreamReader::Decoder {
  z_stream s{};
  explicit ZlibDecoder(BytesView data) : Decoder("zlib") {
    if (inflateInit(&s) != Z_OK) throw ValueError("zlib: cannot start the decoder");
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  }
  ~ZlibDecoder() override { inflateEnd(&s); }
  size_t fill(char* out, size_t room, bool& ended) override {
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = static_cast<uInt>(room);
    while (true) {
      const int r = inflate(&s, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended = true;
        break;
      }
      // Input that stops early shows up one turn late: inflate first takes the last bytes and
      // returns Z_OK, then can make no progress and returns Z_BUF_ERROR with nothing left to read.
      if (r == Z_BUF_ERROR && s.avail_in == 0)
        throw ValueError("zlib: Error -5 while decompressing data: incomplete or truncated stream");
      if (r != Z_OK && r != Z_BUF_ERROR)
        throw ValueError(std::string("zlib: Error ") + std::to_string(r) + " while decompressing data" +
                         (s.msg ? std::string(": ") + s.msg : std::string()));
      if (s.avail_out == 0) break;
    }
    return room - s.avail_out;
  }
};

struct BrotliDecoder final : StreamReader::Decoder {
  BrotliDecoderState* st;
  size_t avail_in;
  const uint8_t* next_in;
  explicit BrotliDecoder(BytesView data)
      : Decoder("brotli"),
        st(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)),
        avail_in(data.size()),
        next_in(reinterpret_cast<const uint8_t*>(data.data())) {
    if (!st) throw ValueError("brotli: cannot start the decoder");
  }
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(st); }
  size_t fill(char* out, size_t room, bool& ended) override {
    size_t avail_out = room;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out);
    while (true) {
      const BrotliDecoderResult r =
          BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        ended = true;
        break;
      }
      if (r == BROTLI_DECODER_RESULT_ERROR)
        throw ValueError(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st)));
      // The decoder was given the whole input at the start, so a request for more can only mean
      // that the stream was cut short.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw ValueError("brotli: truncated stream");
      if (avail_out == 0) break;
    }
    return room - avail_out;
  }
};

// Must run before an id is switched on: the `default` branches there take whatever is left as xz,
// so an unknown id would otherwise pass for id 0.
void check_id(int id) {
  if (id < 0 || id > 4) throw KeyError(std::to_string(id));
}

Availability g_optimizer_avail{};

}  // namespace

// Nothing in the result says which encoder ran. Data written under id 4 with avail.brotli false is
// raw LZMA2, and a reader told that brotli is available would hand it to the wrong decoder. For
// the xz cases `extreme_xz` has to match as well.
Bytes backend_compress(int id, BytesView data, const Availability& avail, bool extreme_xz) {
  check_id(id);
  switch (id) {
    case 1: return avail.zstd ? zstd_compress(data, 19) : xz_c(data, extreme_xz);
    case 2: return bz_c(data);
    case 3: return zl_c(data);
    case 4: return avail.brotli ? br_c(data) : xz_c(data, extreme_xz);
    default: return xz_c(data, extreme_xz);
  }
}

// An empty piece marks the end. The ceiling is checked in next() before a piece is handed over, so
// `out` never grows beyond it.
Bytes backend_decompress(int id, BytesView data, const Availability& avail, bool extreme_xz,
                         uint64_t ceiling) {
  StreamReader in(id, data, avail, extreme_xz, ceiling);
  Bytes out;
  for (BytesView piece = in.next(); !piece.empty(); piece = in.next()) out.append(piece);
  return out;
}

StreamReader::StreamReader(int id, BytesView data, const Availability& avail, bool extreme_xz, uint64_t ceiling)
    : ceiling_(ceiling) {
  check_id(id);
  switch (id) {
    case 1:
      if (avail.zstd) dec_ = std::make_unique<ZstdDecoder>(data, ceiling);
      else dec_ = std::make_unique<XzDecoder>(data, extreme_xz);
      break;
    case 2: dec_ = std::make_unique<Bz2Decoder>(data); break;
    case 3: dec_ = std::make_unique<ZlibDecoder>(data); break;
    case 4:
      if (avail.brotli) dec_ = std::make_unique<BrotliDecoder>(data);
      else dec_ = std::make_unique<XzDecoder>(data, extreme_xz);
      break;
    default: dec_ = std::make_unique<XzDecoder>(data, extreme_xz);
  }
}

StreamReader::~StreamReader() = default;

// The view points into piece_, which the following call overwrites, so it must be used or copied
// before then. Since fill stops only at a full room or at the end, an empty view means that the
// stream is over.
BytesView StreamReader::next() {
  // This test has to come first: dec_ is null once the end has been reached.
  if (ended_) return {};
  // One byte past the ceiling shows a stream that runs on.
  const uint64_t left = ceiling_ - total_;
  // With a ceiling of 10 and nothing read yet, at most 11 bytes are asked for: a stream of 10 ends
  // within that room, and an eleventh byte trips the check below. The maximum ceiling is kept as
  // it is because adding one would wrap to a room of 0.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(kPiece, left == UINT64_MAX ? left : left + 1));
  if (piece_.size() < room) piece_.resize(room);
  bool end = false;
  const size_t got = dec_->fill(piece_.data(), room, end);
  total_ += got;
  if (total_ > ceiling_) too_large(dec_->name);
  if (end) {
    ended_ = true;
    dec_.reset();  // the library's state (an xz dictionary) goes at once
  }
  return BytesView(piece_.data(), got);
}

// Ids 1 and 4 are left out without their library, as they would only repeat the xz result of id 0.
// The order is not numeric: with both present it is 0, 2, 3, 1, 4.
std::vector<int> avail_ids(const Availability& avail) {
  std::vector<int> ids{0, 2, 3};
  if (avail.zstd) ids.push_back(1);
  if (avail.brotli) ids.push_back(4);
  return ids;
}

// Hands out a reference to the one shared object, so a later set_optimizer_availability shows
// through references already taken.
const Availability& optimizer_availability() { return g_optimizer_avail; }
void set_optimizer_availability(const Availability& a) { g_optimizer_avail = a; }

void append_varints(Bytes& out, const std::vector<int64_t>& vals) { append_varints(out, vals.data(), vals.size()); }

// Each value goes through zig and is written seven bits at a time, lowest first, with the high bit
// set on all bytes but the last. A zig result of 300 becomes 0xAC 0x02, and 0 still takes one
// byte.
void append_varints(Bytes& out, const int64_t* vals, size_t k) {
  for (size_t i = 0; i < k; ++i) {
    uint64_t z = zig(vals[i]);
    while (z >= 0x80) {
      out.push_back(static_cast<char>((z & 0x7F) | 0x80));
      z >>= 7;
    }
    out.push_back(static_cast<char>(z));
  }
}

Bytes varint_stream(const std::vector<int64_t>& vals) {
  Bytes out;
  out.reserve(vals.size() * 2);
  append_varints(out, vals);
  return out;
}

// Decodes `n` values starting at `pos` and returns them with the position just after the last one.
// For n of 0 that is `pos` itself, which is not checked against the buffer.
Unvarint read_varints(BytesView buf, uint64_t n, size_t pos) {
  if (n == 0) return {{}, pos};
  // Every value takes at least one byte, so a count larger than the bytes left is refused before
  // memory for it is allocated. Testing `pos` first keeps the subtraction from wrapping.
  if (pos >= buf.size() || n > buf.size() - pos) throw ValueError("varint stream: fewer bytes than values to read");
  Unvarint r{std::vector<int64_t>(static_cast<size_t>(n)), 0};
  size_t p = pos;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    unsigned s = 0;
    while (true) {
      if (p >= buf.size()) throw ValueError("varint stream: read past the end");
      const unsigned c = byte_at(buf, p++);
      const uint64_t g = c & 0x7F;
      if (g) {
        // The shift goes up in sevens, so a tenth byte lands at 63, where only one bit is left: a
        // group of 1 fits and a group of 2 is refused. Beyond that only zero groups pass, as
        // padding.
        if (s >= 64 || (s > 57 && (g >> (64 - s)) != 0)) throw ValueError("varint stream: value of 2^64 or more");
        v |= g << s;
      }
      if (!(c & 0x80)) break;
      // Stops growing at 70, so a long run of zero padding cannot overflow the shift count.
      if (s < 64) s += 7;
    }
    r.values[i] = unzig(v);
  }
  r.pos = p;
  return r;
}

// Replaces the current piece, so it may be called only when at_ has reached end_, or the unread
// bytes are lost. At the end of the stream both pointers meet and it returns false.
bool VarintReader::refill() {
  const BytesView piece = src_.next();
  at_ = piece.data();
  end_ = piece.data() + piece.size();
  return !piece.empty();
}

// Counts the bytes not yet read without decoding them as values. With 3 left in the current piece
// and further pieces of 5 and 2, it returns 10. The rest is still decompressed, so damage or an
// excess over the ceiling throws here too.
uint64_t VarintReader::drain() {
  uint64_t left = static_cast<uint64_t>(end_ - at_);
  at_ = end_;
  while (refill()) {
    left += static_cast<uint64_t>(end_ - at_);
    at_ = end_;
  }
  return left;
}

// Keeps the two wordings of read_varints: one for input that stops in the middle of a value, one
// for input that stops between values.
void VarintReader::ran_out(bool inside_value) {
  throw ValueError(inside_value ? "varint stream: read past the end" : "varint stream: fewer bytes than values to read");
}

void VarintReader::too_wide() { throw ValueError("varint stream: value of 2^64 or more"); }

}  // namespace qv5::optimize
