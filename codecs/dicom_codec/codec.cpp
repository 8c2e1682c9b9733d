// The DICOM codec's split of a file at its pixel data, the choice of the
// pixel payload, and the decoder.
#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "codecs/dicom_codec/dicom_parser.hpp"
#include "codecs/dicom_codec/header_geometry.hpp"
#include "core/compress.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

// Where `needle` first occurs in `hay` at or after `from`, or npos.
size_t find_bytes(BytesView hay, BytesView needle, size_t from) {
  if (from > hay.size()) return BytesView::npos;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : BytesView::npos;
}

// rows * cols * samples * bytes per sample without wrap-around; nothing when
// the product does not fit.
std::optional<u128> pixel_bytes(const DicomGeometry& g, u128 per_sample) {
  u128 p = g.rows;
  for (u128 f : {g.cols, g.samples, per_sample})
    if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
  return p;
}

}  // namespace

LosslessDICOM::LosslessDICOM() {
  const char* v = std::getenv("QV5_DICOM_IMAGE_CODECS");
  image_codecs_ = v != nullptr && *v != '\0';
}

EncodeResult LosslessDICOM::encode(const std::string& path, std::optional<int64_t>) {
  Bytes raw = read_file(path);
  LinesResult r = encode_bytes(raw);
  return {std::move(r.streams), std::move(r.stats), std::move(raw)};
}

LinesResult LosslessDICOM::verbatim(BytesView raw, const std::string& reason) {
  LinesResult r;
  r.streams["meta"] = Bytes(1, '\0');
  r.streams["raw"] = Bytes(raw);
  r.stats["mode"] = "verbatim";
  r.stats["reason"] = reason;
  return r;
}

LinesResult LosslessDICOM::split_streams(BytesView prefix, BytesView suffix, int tid, int dc,
                                         const DicomGeometry& g, BytesView pad, Bytes pix,
                                         bool store_pix, Stats stats) {
  Bytes meta;
  meta.push_back('\x01');
  meta.push_back(static_cast<char>(tid));
  meta.push_back(static_cast<char>(dc));
  for (u128 v : {g.rows, g.cols, g.samples, g.bits, u128(pad.size())}) put_varint(meta, v);
  meta.append(pad);
  LinesResult r;
  r.streams["meta"] = std::move(meta);
  r.streams["pre"] = Bytes(prefix);
  r.streams["suf"] = Bytes(suffix);
  r.streams["pix"] = std::move(pix);
  stored_ = store_pix ? std::vector<std::string>{"pix"} : std::vector<std::string>{};
  r.stats = std::move(stats);
  return r;
}

LinesResult LosslessDICOM::encode_bytes(BytesView raw) {
  stored_.clear();
  detail::ParsedDicom dcm;
  try {
    dcm = detail::parse_dicom(raw);
  } catch (const detail::DicomReadFailure& e) {
    return verbatim(raw, std::string("not-dicom-or-no-pixeldata:") + e.kind());
  } catch (const std::bad_alloc&) {
    return verbatim(raw, "not-dicom-or-no-pixeldata:MemoryError");
  }
  const BytesView value = dcm.pixel_value;
  if (value.empty()) return verbatim(raw, "empty-pixeldata");

  const size_t at = find_bytes(raw, value, 0);
  if (at == BytesView::npos || find_bytes(raw, value, at + value.size()) != BytesView::npos)
    return verbatim(raw, "pixeldata-not-uniquely-locatable");
  const BytesView prefix = raw.substr(0, at);
  const BytesView suffix = raw.substr(at + value.size());

  // A geometry attribute that is not one non-negative integer says nothing
  // usable about the pixels; such a file is kept whole.
  DicomGeometry g;
  const std::pair<const detail::DicomAttr*, u128*> attrs[] = {
      {&dcm.rows, &g.rows}, {&dcm.cols, &g.cols}, {&dcm.samples, &g.samples}, {&dcm.bits, &g.bits}};
  const char* names[] = {"Rows", "Columns", "SamplesPerPixel", "BitsAllocated"};
  for (size_t i = 0; i < 4; ++i) {
    if (attrs[i].first->state == detail::DicomAttr::BAD)
      return verbatim(raw, std::string("geometry-not-one-integer:") + names[i]);
    if (attrs[i].first->state == detail::DicomAttr::VALUE) *attrs[i].second = attrs[i].first->value;
  }

  const bool native = dcm.compressed.has_value() && !*dcm.compressed;
  if (!native) {
    Stats stats;
    stats["mode"] = "encapsulated-verbatim";
    return split_streams(prefix, suffix, T_RAW, DC_BYTELEVEL, g, {}, Bytes(value), true,
                         std::move(stats));
  }

  // The first frame is the region; anything after it (a padding byte, later
  // frames) travels as the pad.
  const u128 bytewidth = g.bits / 8 > 1 ? g.bits / 8 : 1;
  const u128 expected = pixel_bytes(g, bytewidth).value_or(0);
  BytesView region = value, pad;
  if (expected > 0 && expected <= value.size()) {
    region = value.substr(0, static_cast<size_t>(expected));
    pad = value.substr(static_cast<size_t>(expected));
  }
  const bool exact = expected > 0 && region.size() == expected;

  // Only geometry that the decoder accepts for a byte-level payload gets
  // anything but the region as it is.
  const bool transformable =
      exact && (g.bits == 8 || g.bits == 16) && g.rows > 0 && g.cols > 0 && g.samples > 0;
  // An image payload is decoded only where the file's own header declares
  // the image it holds, so only such a file gets one.
  const bool try_image = image_codecs_ && exact && detail::header_declares(prefix, g) &&
                         detail::header_holds(prefix, value.size());
  int best_tid = T_RAW, best_dc = DC_BYTELEVEL;
  Bytes best;
  size_t best_size = 0;
  if (transformable || try_image) {
    best_size = xz_compress(region, 6).size();
    for (int tid : transformable ? candidate_ids(region, g) : std::vector<int>{}) {
      if (tid == T_RAW) continue;
      Bytes payload = transform(tid, region, g);
      const size_t size = xz_compress(payload, 6).size();
      if (size < best_size) {
        best_tid = tid;
        best = std::move(payload);
        best_size = size;
      }
    }
  }
  if (try_image) {
    // The image payload is stored as it is, the byte-level one compressed.
    if (auto img = image_candidate(region, g); img && img->blob.size() < best_size) {
      best_tid = img->tid;
      best_dc = DC_IMAGE;
      best = std::move(img->blob);
    }
  }
  if (best_tid == T_RAW) best = Bytes(region);

  Stats stats;
  stats["mode"] = "native";
  stats["transform"] = best_tid;
  stats["decode_class"] = best_dc;
  stats["pad"] = static_cast<int64_t>(pad.size());
  return split_streams(prefix, suffix, best_tid, best_dc, g, pad, std::move(best),
                       best_dc == DC_IMAGE, std::move(stats));
}

void LosslessDICOM::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  const Bytes& meta = streams.at("meta");
  if (meta.empty() || (meta[0] != '\x00' && meta[0] != '\x01'))
    throw ValueError("dicom: bad meta mode");
  if (meta[0] == '\x00') {
    sink(streams.at("raw"));
    return;
  }
  if (meta.size() < 3) throw IndexError("index out of range");

  ByteCursor cur(meta, 1);
  const int tid = cur.byte();
  const int dc = cur.byte();
  DicomGeometry g;
  g.rows = cur.varint();
  g.cols = cur.varint();
  g.samples = cur.varint();
  g.bits = cur.varint();
  const BytesView pad = cur.take_clipped(cur.varint());
  const Bytes& pix = streams.at("pix");
  const DecodeBudget budget(decode_limit);
  // The pixel region is handed on as it is made, between the bytes before
  // and after it: the whole file's size is checked first.
  auto frame = [&](u128 region) {
    const Bytes& pre = streams.at("pre");
    const Bytes& suf = streams.at("suf");
    budget.check_total(u128(pre.size()) + region + pad.size() + suf.size());
    return std::pair<const Bytes&, const Bytes&>(pre, suf);
  };
  if (dc == DC_IMAGE) {
    // The image's size as the geometry gives it, which its decoder checks
    // the image against before decoding anything.
    u128 region = 0;
    const u128 bw = g.bits / 8 > 1 ? g.bits / 8 : 1;
    if (__builtin_mul_overflow(g.rows, g.cols, &region) || __builtin_mul_overflow(region, g.samples, &region) ||
        __builtin_mul_overflow(region, bw, &region))
      throw ValueError("dicom: image size does not match the pixel geometry");
    const auto [pre, suf] = frame(region);
    // The image's size is what the file's own header says (and the payload's
    // header is checked against it next), so that no container can ask a
    // decoder, or the memory it is given, for more than the file it rebuilds
    // declares.
    if (!detail::header_declares(pre, g))
      throw ValueError("dicom: the image payload does not match the file's header (Rows, Columns, SamplesPerPixel, "
                       "BitsAllocated, BitsStored)");
    // The image and the pad lie inside the PixelData value of the file they
    // rebuild, whose length its header gives: an image that value cannot
    // hold comes from no file this codec encoded, however small the
    // payload that claims it.
    if (!detail::header_holds(pre, region + pad.size()))
      throw ValueError("dicom: the image payload (" + std::to_string(static_cast<uint64_t>(region)) +
                       " bytes) does not fit the pixel data the file's header declares");
    // A failure after `pre` went out leaves a part that the sink's owner drops.
    sink(pre);
    decode_image_to(tid, pix, g, decode_limit, sink);
    sink(pad);
    sink(suf);
    return;
  }
  Bytes region;
  BytesView view = pix;
  if (tid != T_RAW) {
    const u128 per_sample = g.bits == 8 ? 1 : 2;
    const auto want = pixel_bytes(g, per_sample);
    if (g.rows == 0 || g.cols == 0 || g.samples == 0 || !want || *want != pix.size())
      throw ValueError("dicom: pixel size mismatch");
    try {
      region = untransform(tid, pix, g);
    } catch (const std::bad_alloc&) {
      throw ValueError("dicom: pixel reconstruction too large");
    }
    view = region;
  }
  const auto [pre, suf] = frame(view.size());
  sink(pre);
  sink(view);
  sink(pad);
  sink(suf);
}

bool LosslessDICOM::decodes_confined(const StreamMap& streams) const {
  const Bytes* meta = streams.find("meta");
  return meta && meta->size() >= 3 && (*meta)[0] == '\x01' && (*meta)[2] == char(DC_IMAGE);
}

Bytes LosslessDICOM::decode(const StreamMap& streams) {
  Bytes out;
  decode_to(streams, [&](BytesView piece) { out.append(piece); });
  return out;
}

QV5_REGISTER_CODEC("dicom", [](const CodecOptions&) -> std::unique_ptr<Codec> {
  return std::make_unique<LosslessDICOM>();
})

}  // namespace qv5
