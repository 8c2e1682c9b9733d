// Byte-level pixel transforms and their inverses. Differences and running
// sums are taken in the sample type itself (8 or 16 bits), so they wrap
// around exactly as the inverse expects.
#include <cstring>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "core/errors.hpp"

namespace qv5 {

namespace {

// A region read as samples: 16-bit little-endian when bits is 16, single
// bytes otherwise, in rows of `width` samples.
struct SampleView {
  bool wide;     // 16-bit samples
  size_t count;  // N
  size_t width;  // W = cols * samples
};

// The view of `len` bytes, or nothing when they do not make whole samples
// that fill whole rows.
std::optional<SampleView> view_of(size_t len, const DicomGeometry& g) {
  const bool wide = g.bits == 16;
  if (wide && len % 2 != 0) return std::nullopt;
  const u128 w = g.cols * g.samples;
  if (g.cols == 0 || g.samples == 0 || w / g.samples != g.cols || w > u128(SIZE_MAX))
    return std::nullopt;
  const size_t n = wide ? len / 2 : len;
  if (n % static_cast<size_t>(w) != 0) return std::nullopt;
  return SampleView{wide, n, static_cast<size_t>(w)};
}

uint16_t get16(BytesView b, size_t i) {
  return static_cast<uint16_t>(byte_at(b, 2 * i) | (byte_at(b, 2 * i + 1) << 8));
}
void set16(Bytes& b, size_t i, uint16_t v) {
  b[2 * i] = static_cast<char>(v & 0xFF);
  b[2 * i + 1] = static_cast<char>(v >> 8);
}

// out[i] = in[i] - in[i - back] for the samples that have such a neighbour
// (`first_of_row` says which do not), in wrap-around arithmetic.
template <class FirstOfRow>
Bytes delta(BytesView in, const SampleView& v, size_t back, FirstOfRow first_of_row) {
  Bytes out(in);
  if (v.wide) {
    for (size_t i = 0; i < v.count; ++i)
      if (!first_of_row(i))
        set16(out, i, static_cast<uint16_t>(get16(in, i) - get16(in, i - back)));
  } else {
    for (size_t i = 0; i < v.count; ++i)
      if (!first_of_row(i)) out[i] = static_cast<char>(byte_at(in, i) - byte_at(in, i - back));
  }
  return out;
}

// The inverse of `delta`: a running sum in place, front to back.
template <class FirstOfRow>
Bytes running_sum(BytesView in, const SampleView& v, size_t back, FirstOfRow first_of_row) {
  Bytes out(in);
  if (v.wide) {
    for (size_t i = 0; i < v.count; ++i)
      if (!first_of_row(i))
        set16(out, i, static_cast<uint16_t>(get16(out, i) + get16(out, i - back)));
  } else {
    for (size_t i = 0; i < v.count; ++i)
      if (!first_of_row(i)) out[i] = static_cast<char>(byte_at(out, i) + byte_at(out, i - back));
  }
  return out;
}

}  // namespace

std::vector<int> LosslessDICOM::candidate_ids(BytesView region, const DicomGeometry& g) {
  if (!view_of(region.size(), g)) return {T_RAW};
  if (g.bits == 16) return {T_RAW, T_HDELTA, T_VDELTA, T_BYTEPLANE};
  return {T_RAW, T_HDELTA, T_VDELTA};
}

Bytes LosslessDICOM::transform(int tid, BytesView region, const DicomGeometry& g) {
  if (tid == T_RAW) return Bytes(region);
  const auto v = view_of(region.size(), g);
  if (!v) throw ValueError("dicom: region does not fill whole rows of samples");
  const size_t w = v->width;
  if (tid == T_HDELTA) return delta(region, *v, 1, [w](size_t i) { return i % w == 0; });
  if (tid == T_VDELTA) return delta(region, *v, w, [w](size_t i) { return i < w; });
  if (tid == T_BYTEPLANE && v->wide) {
    // Little-endian samples: the high plane is the odd bytes, the low the even.
    Bytes out(region.size(), '\0');
    const size_t n = v->count;
    for (size_t i = 0; i < n; ++i) {
      out[i] = region[2 * i + 1];
      out[n + i] = region[2 * i];
    }
    return out;
  }
  throw ValueError("dicom: no such transform: " + std::to_string(tid));
}

Bytes LosslessDICOM::untransform(int tid, BytesView payload, const DicomGeometry& g) {
  if (tid == T_RAW) return Bytes(payload);
  const bool wide = g.bits == 16;
  if (tid == T_BYTEPLANE) {
    const size_t h = payload.size() / 2;
    if (payload.size() != 2 * h) throw ValueError("dicom: byte planes of unequal length");
    if (!wide) return Bytes(payload.substr(h));  // a sample narrowed to 8 bits keeps its low byte
    Bytes out(payload.size(), '\0');
    for (size_t i = 0; i < h; ++i) {
      out[2 * i] = payload[h + i];
      out[2 * i + 1] = payload[i];
    }
    return out;
  }
  const auto v = view_of(payload.size(), g);
  if (!v) throw ValueError("dicom: payload does not fill whole rows of samples");
  const size_t w = v->width;
  if (tid == T_HDELTA) return running_sum(payload, *v, 1, [w](size_t i) { return i % w == 0; });
  return running_sum(payload, *v, w, [w](size_t i) { return i < w; });
}

}  // namespace qv5
