// The numeric container, the transform search and the bound certificate.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/sha256.hpp"
#include "tools/optimize/optimize.hpp"
#include "tools/optimize/packed.hpp"

namespace qv5::optimize {

namespace {

// Adds `k` values to `md` as int64 little-endian.
void hash_values(Sha256& md, const int64_t* v, size_t k) {
  if constexpr (std::endian::native == std::endian::little) {
    md.update(BytesView(reinterpret_cast<const char*>(v), k * sizeof(int64_t)));
  } else {
    unsigned char buf[8];
    for (size_t i = 0; i < k; ++i) {
      const auto u = static_cast<uint64_t>(v[i]);
      for (int b = 0; b < 8; ++b) buf[b] = static_cast<unsigned char>(u >> (8 * b));
      md.update(BytesView(reinterpret_cast<const char*>(buf), 8));
    }
  }
}

// SHA-256 of `before` (the container's bytes before its trailer; empty for
// an earlier version's trailer) followed by the values as int64 little-endian.
Bytes values_digest(BytesView before, const Column& v) {
  Sha256 md;
  md.update(before);
  hash_values(md, v.data(), v.size());
  return md.digest();
}

void put_u64le(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint64_t get_u64le(BytesView b, size_t pos) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(byte_at(b, pos + i)) << (8 * i);
  return v;
}

uint32_t read_length(BytesView blob, size_t pos) {
  if (pos > blob.size() || blob.size() - pos < 4)
    throw StructError("unpack_from requires a buffer of at least " + std::to_string(pos + 4) +
                      " bytes for unpacking 4 bytes at offset " + std::to_string(pos) +
                      " (actual buffer size is " + std::to_string(blob.size()) + ")");
  return get_u32le(blob, pos);
}

BytesView clipped(BytesView blob, size_t& pos, uint64_t len) {
  const size_t start = std::min(pos, blob.size());
  const size_t take = static_cast<size_t>(std::min<uint64_t>(len, blob.size() - start));
  pos = static_cast<size_t>(std::min<uint64_t>(uint64_t(pos) + len, blob.size()));
  return blob.substr(start, take);
}

// x / step rounded to the nearest integer, ties to even, exactly.
i128 quantise(int64_t x, int64_t step) {
  i128 q = i128(x) / step;
  const i128 rem = i128(x) % step;
  const i128 twice = (rem < 0 ? -rem : rem) * 2;
  if (twice > step || (twice == step && (q & 1) != 0)) q += x < 0 ? -1 : 1;
  return q;
}

[[noreturn]] void integrity_failed() { throw ValueError("integrity check failed (QV5O trailer mismatch)"); }

// The residuals of transform `m` over `x` as a zigzag varint stream, made
// a piece at a time; `params` receives the transform's parameters.
Bytes residual_stream(int m, const PackedColumn& x, Bytes& params) {
  Bytes stream;
  stream.reserve(static_cast<size_t>(std::min<uint64_t>(x.size(), uint64_t(1) << 40)) * 2);
  params = encode_pieces(m, x, [&](const int64_t* r, size_t k) { append_varints(stream, r, k); });
  return stream;
}

// The container up to its trailer.
Bytes header_and_body(int mode, int method, int codec, BytesView params, BytesView payload, uint64_t n,
                      int64_t bound_step) {
  for (int v : {mode, method, codec})
    if (v < 0 || v > 255) throw StructError("ubyte format requires 0 <= number <= 255");
  if (params.size() > UINT32_MAX || payload.size() > UINT32_MAX)
    throw StructError("'I' format requires 0 <= number <= 4294967295");
  Bytes out(MAGIC, 4);
  out += static_cast<char>(VERSION);
  out += static_cast<char>(mode);
  out += static_cast<char>(method);
  out += static_cast<char>(codec);
  put_u64le(out, n);
  put_u64le(out, static_cast<uint64_t>(bound_step));
  put_u32le(out, static_cast<uint32_t>(params.size()));
  out.append(params);
  put_u32le(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// The search; `baseline` receives the shortest back-end output of the plain
// varint stream (the identity transform's candidates, since back-ends are
// deterministic).
std::optional<Candidate> search(const PackedColumn& x, std::optional<Candidate>* baseline) {
  std::optional<Candidate> best;
  const std::vector<int> ids = avail_ids(optimizer_availability());
  // A column of zeros: every transform's residuals are zeros too (the
  // differences, a fit whose coefficients are all 0, a spectrum that is 0
  // in every bin), so each stream is the identity's byte for byte, and a
  // transform that also stores parameters can only tie with it or lose.
  // Ties keep the earlier candidate: the identity is the result, found
  // without the others' work.
  const int transforms = x.all_zero() ? 1 : 5;
  for (int m = 0; m < transforms; ++m) {
    // A transform whose decoder would work in more than a decode at the
    // default settings allows is no candidate: its reader would refuse the
    // column in that form.
    const uint64_t workspace = decode_workspace(m, x.size());
    if (workspace != 0 && u128(x.size()) * 8 + workspace > DEFAULT_DECODE_LIMIT) continue;
    // The stream is made a piece at a time from the packed column, and each
    // transform's stream goes before the next is made.
    Bytes params, stream;
    try {
      stream = residual_stream(m, x, params);
    } catch (const std::exception&) {
      continue;  // a transform that cannot handle the column is no candidate
    }
    for (int id : ids) {
      Bytes payload = backend_compress(id, stream, optimizer_availability(), true);
      const uint64_t size = params.size() + payload.size();
      if (m == 0 && baseline && (!*baseline || payload.size() < (*baseline)->size))
        *baseline = Candidate{payload.size(), 0, id, Bytes(), payload};
      if (!best || size < best->size) best = Candidate{size, m, id, params, std::move(payload)};
    }
  }
  return best;
}

// The container's bytes with the trailer over `values` times `step` (each
// product wrapping as the decoder's does; `step` 0 for the values as they
// are), hashed a piece at a time.
Bytes pack_packed(int mode, const Candidate& c, uint64_t n, int64_t step, const PackedColumn& values) {
  Bytes out = header_and_body(mode, c.method, c.codec, c.params, c.payload, n, step);
  Sha256 md;
  md.update(out);
  Column scaled;
  values.for_each_piece([&](const int64_t* v, size_t k, uint64_t) {
    if (step == 0) {
      hash_values(md, v, k);
      return;
    }
    scaled.resize(k);
    for (size_t i = 0; i < k; ++i)
      scaled[i] = static_cast<int64_t>(static_cast<uint64_t>(v[i]) * static_cast<uint64_t>(step));
    hash_values(md, scaled.data(), k);
  });
  out += md.digest();
  return out;
}

}  // namespace

Bytes pack(int mode, int method, int codec, BytesView params, BytesView payload, uint64_t n, int64_t bound_step,
           const Column& reference) {
  Bytes out = header_and_body(mode, method, codec, params, payload, n, bound_step);
  out += values_digest(out, reference);
  return out;
}

ColumnInfo decode_column(BytesView blob, uint64_t limit, const ValuePieces& sink) {
  if (blob.substr(0, 4) != BytesView(MAGIC, 4)) throw AssertionError("not an QV5O container");
  if (blob.size() < 24)
    throw StructError("unpack_from requires a buffer of at least 24 bytes for unpacking 20 bytes at offset 4 "
                      "(actual buffer size is " + std::to_string(blob.size()) + ")");
  const int mode = byte_at(blob, 5), method_id = byte_at(blob, 6), codec = byte_at(blob, 7);
  const uint64_t n = get_u64le(blob, 8);
  const auto step = static_cast<int64_t>(get_u64le(blob, 16));
  size_t pos = 24;
  const uint32_t P = read_length(blob, pos);
  pos += 4;
  const BytesView params = clipped(blob, pos, P);
  const uint32_t C = read_length(blob, pos);
  pos += 4;
  const BytesView payload = clipped(blob, pos, C);
  const size_t trailer_at = pos;
  const BytesView trailer = clipped(blob, pos, 32);
  // Earlier versions' trailers cover the values alone and ignore what
  // follows them; a current one covers every byte before it, and nothing
  // may follow it.
  const bool covered = byte_at(blob, 4) == VERSION;
  const bool trailer_in_place = trailer.size() == 32 && (!covered || pos == blob.size());

  if (codec > 4) throw KeyError(std::to_string(codec));
  // The values come out as 64-bit integers: a count whose output passes the
  // limit is refused before any stream is inflated, and so is one whose
  // transform would work in more beside them.
  DecodeBudget budget(limit);
  budget.require(u128(n) * 8);
  budget.require(u128(n) * 8 + decode_workspace(method_id, n));
  // The stream is bounded by the count the header declares, whose values
  // the limit has just allowed: a valid stream holds at most ten bytes per
  // value, so a constant column of a hundred bytes that declares millions
  // of values reads at every setting that allows them, and a stream that
  // inflates further stops there. Each value takes at least a byte of the
  // stream: a count the limit cannot hold is refused before anything is
  // inflated.
  DecodeBudget stream_budget(limit, DecodeBudget::ForDeclared{u128(n) * 10 + 64});
  stream_budget.require(n);
  Sha256 md;
  md.update(covered ? blob.substr(0, trailer_at) : BytesView());
  std::string method_name;
  try {
    // A transform that cannot decode these parameters is reported after
    // the stream's own faults, as a whole decode meets them: the stream is
    // still read to its end first.
    std::unique_ptr<PieceDecoder> decoder;
    std::exception_ptr transform_error;
    try {
      decoder = piece_decoder(method_id, params, n);
      method_name = method(method_id).name;
    } catch (const Error&) {
      transform_error = std::current_exception();
    }
    // The stream is read as the values need it and the values are rebuilt,
    // hashed and handed on a piece at a time: what the decode holds follows
    // the piece, not the count the header claims.
    StreamReader stream(codec, payload, optimizer_availability(), true, stream_budget.limit());
    VarintReader in(stream);
    constexpr size_t kPiece = size_t(1) << 16;
    Column piece(static_cast<size_t>(std::min<uint64_t>(kPiece, n)));
    auto hand_on = [&](size_t k) {
      decoder->next(piece.data(), k);
      if (step != 0)
        for (size_t i = 0; i < k; ++i)
          piece[i] = static_cast<int64_t>(static_cast<uint64_t>(piece[i]) * static_cast<uint64_t>(step));
      hash_values(md, piece.data(), k);
      if (sink) sink(piece.data(), k, n);
    };
    if (decoder && decoder->spans_column()) {
      // What the transform builds over the column follows the count the
      // header declares, whatever the stream holds: the stream is read to
      // its end first, its residuals kept packed (their own size, within
      // the values' charge), so a stream cut short or damaged is refused
      // before anything of the column's size is made.
      PackedColumn residuals;
      for (uint64_t done = 0; done < n;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, n - done));
        in.read(piece.data(), k);
        residuals.append(piece.data(), k);
        done += k;
      }
      residuals.finish();
      in.drain();
      // A trailer cut short, or bytes after a current one, fail the check
      // whatever the values are: known before the transform is made.
      if (!trailer_in_place) integrity_failed();
      for (uint64_t done = 0; done < n;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, n - done));
        residuals.read(done, piece.data(), k);
        hand_on(k);
        done += k;
      }
    } else {
      for (uint64_t done = 0; done < n;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, n - done));
        in.read(piece.data(), k);
        done += k;
        if (decoder) hand_on(k);
      }
      // What follows the values is read, not kept: the stream still ends
      // where its format says and within its bound.
      in.drain();
    }
    if (transform_error) std::rethrow_exception(transform_error);
  } catch (const std::bad_alloc&) {
    // The machine's memory ran out before the limit did: a refusal for
    // size all the same, never an out-of-memory failure.
    throw DecodeLimitExceeded(limit);
  }
  if (!trailer_in_place || md.digest() != trailer) integrity_failed();
  DecodeMeta meta{mode ? "bounded" : "lossless", method_name, CODEC_NAMES[codec], step != 0 ? step / 2 : 0};
  // Floor division for a negative step (never written, but readable).
  if (step < 0 && step % 2 != 0) meta.max_abs_error -= 1;
  return {n, std::move(meta), covered};
}

Decoded decompress_column(BytesView blob, uint64_t limit) {
  Column values;
  ColumnInfo info = decode_column(blob, limit, [&](const int64_t* v, size_t k, uint64_t count) {
    // The count was allowed by the limit before the first piece came.
    if (values.empty()) values.reserve(static_cast<size_t>(count));
    values.insert(values.end(), v, v + k);
  });
  return {std::move(values), std::move(info.meta), info.header_covered};
}

std::optional<Candidate> try_all(const Column& x) { return search(PackedColumn(x), nullptr); }

Bytes compress_column(const Column& x, double bound_frac) { return compress_packed(PackedColumn(x), bound_frac); }

Bytes compress_packed(const PackedColumn& x, double bound_frac) {
  const uint64_t n = x.size();
  int64_t step = 0;
  // Lossless, the column is searched as it is; bounded, its quantised form,
  // whose multiples of the step are what decoding yields.
  PackedColumn quantised;
  if (bound_frac > 0) {
    if (x.empty()) throw ValueError("zero-size array to reduction operation minimum which has no identity");
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    x.for_each_piece([&](const int64_t* v, size_t k, uint64_t) {
      for (size_t i = 0; i < k; ++i) {
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
      }
    });
    double rng = static_cast<double>(i128(hi) - i128(lo));
    if (!(rng > 1.0)) rng = 1.0;
    const double s = std::trunc(2.0 * bound_frac * rng);
    if (!(s < 9223372036854775808.0))
      throw OverflowError("bound step " + std::to_string(s) + " does not fit a signed 64-bit integer");
    step = s > 1.0 ? static_cast<int64_t>(s) : 1;
    Column q;
    x.for_each_piece([&](const int64_t* v, size_t k, uint64_t) {
      q.resize(k);
      for (size_t i = 0; i < k; ++i) {
        const i128 qi = quantise(v[i], step);
        const i128 back = qi * step;
        // The decoder multiplies in wrapping int64 arithmetic: a
        // reconstruction outside that range would decode to a value far
        // from the input.
        if (back < INT64_MIN || back > INT64_MAX)
          throw ValueError("value " + std::to_string(v[i]) +
                           " cannot be kept within the bound: its nearest multiple of " + std::to_string(step) +
                           " lies outside the signed 64-bit range");
        q[i] = static_cast<int64_t>(qi);
      }
      quantised.append(q.data(), k);
    });
    quantised.finish();
  }
  const PackedColumn& signal = step != 0 ? quantised : x;
  std::optional<Candidate> baseline;
  std::optional<Candidate> best = search(signal, &baseline);
  if (!best || (baseline && baseline->size < best->size)) best = baseline;
  if (!best) throw ValueError("no transform could code the column");
  return pack_packed(step != 0 ? 1 : 0, *best, n, step, signal);
}

std::string certificate_text(const std::string& mode, int64_t max_abs_error, const std::string& container_sha256) {
  return mode + "|" + std::to_string(max_abs_error) + "|" + container_sha256;
}

Certificate bound_certificate(BytesView blob) {
  return bound_certificate(blob, decode_column(blob, DEFAULT_DECODE_LIMIT, nullptr).meta);
}

Certificate bound_certificate(BytesView blob, const DecodeMeta& meta) {
  Certificate c{meta.mode, meta.max_abs_error, sha256_hex(blob), ""};
  c.certificate_sha256 = sha256_hex(certificate_text(c.mode, c.max_abs_error, c.container_sha256));
  return c;
}

}  // namespace qv5::optimize
