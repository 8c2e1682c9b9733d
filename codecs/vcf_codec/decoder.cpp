// LosslessVCF::decode. The output is built in two walks over the streams: the
// first checks everything and adds up the output size without building it,
// so a damaged sample count or line count fails before any large allocation
// or any output; the second writes into a buffer of exactly that size, or
// (decode_to) hands the text out in pieces as it is rebuilt, so that a
// sample count that turns each line into megabytes costs no memory.
#include <array>
#include <new>
#include <optional>
#include <type_traits>

#include "codecs/vcf_codec/vcf_codec.hpp"
#include "core/errors.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

struct Meta {
  u128 n_lines = 0;
  bool trailing_nl = false;
  u128 nsamp = 0;
  bool pos_delta = false;
  BytesView ref_tok;
  std::vector<BytesView> vocab;  // one entry per varint read, so bounded by meta's length
};

Meta read_meta(BytesView meta) {
  ByteCursor cur(meta);
  Meta m;
  m.n_lines = cur.varint();
  m.trailing_nl = cur.byte() == 1;
  m.nsamp = cur.varint();
  m.pos_delta = cur.byte() == 1;
  // A token that runs past the end keeps the bytes that are there.
  m.ref_tok = cur.take_clipped(cur.varint());
  const u128 nvoc = cur.varint();
  for (u128 k = 0; k < nvoc; ++k) m.vocab.push_back(cur.take_clipped(cur.varint()));
  return m;
}

// The decoded streams, everything but the output itself.
struct Parsed {
  Meta meta;
  BytesView flags;
  std::array<BytesView, FIXED> columns;
  size_t n_positions = 0;  // POS deltas in the pos column when pos_delta is set
  BytesView verbatim;
  BytesView gt;
};

Parsed parse(const StreamMap& streams) {
  Parsed p;
  p.meta = read_meta(streams.at("meta"));
  p.flags = streams.at("flags");
  for (size_t c = 0; c < FIXED; ++c) {
    p.columns[c] = streams.at(COLUMN_STREAMS[c]);
    if (c == POS_COL && p.meta.pos_delta) {
      // Every delta is read (and so checked) here, but the running sums are
      // taken again by each walk: holding them would cost 16 bytes for
      // every byte of the column before any output is known to fit.
      ByteCursor cur(p.columns[c]);
      while (!cur.at_end()) {
        cur.signed_varint();
        ++p.n_positions;
      }
    }
  }
  p.verbatim = streams.at("verbatim");
  p.gt = streams.at("gt");
  return p;
}

// Sink of the first walk: only the length.
struct SizeSink {
  u128 size = 0;
  void put(BytesView s) { size += s.size(); }
  void put(char) { size += 1; }
  void put_int(i128 v) { size += to_string_i128(v).size(); }
  void put_cells(BytesView cell, u128 count) { size += count * (cell.size() + 1); }
};

// Sink of the second walk: the bytes.
struct ByteSink {
  Bytes out;
  void put(BytesView s) { out.append(s); }
  void put(char c) { out.push_back(c); }
  void put_int(i128 v) { out += to_string_i128(v); }
  void put_cells(BytesView cell, u128 count) {
    for (u128 k = 0; k < count; ++k) {
      out.push_back('\t');
      out.append(cell);
    }
  }
};

// Sink of the second walk handed out in pieces of about kPiece bytes, also
// within a line.
struct PieceSink {
  static constexpr size_t kPiece = size_t(1) << 20;
  const DecodeSink& to;
  Bytes out;
  void flush_if_full() {
    if (out.size() < kPiece) return;
    to(out);
    out.clear();
  }
  void put(BytesView s) {
    if (s.size() >= kPiece) {
      // A long column or verbatim line goes on as it is, never copied.
      if (!out.empty()) to(out);
      out.clear();
      to(s);
      return;
    }
    out.append(s);
    flush_if_full();
  }
  void put(char c) { out.push_back(c); }
  void put_int(i128 v) { out += to_string_i128(v); }
  void put_cells(BytesView cell, u128 count) {
    for (u128 k = 0; k < count; ++k) {
      out.push_back('\t');
      out.append(cell);
      flush_if_full();
    }
  }
  void finish() {
    if (!out.empty()) to(out);
    out.clear();
  }
};

template <class Sink>
void walk(const Parsed& p, Sink& sink, uint64_t ceiling) {
  const Meta& m = p.meta;
  std::array<JoinedReader, FIXED> columns = {
      JoinedReader(p.columns[0]), JoinedReader(p.columns[1]), JoinedReader(p.columns[2]),
      JoinedReader(p.columns[3]), JoinedReader(p.columns[4]), JoinedReader(p.columns[5]),
      JoinedReader(p.columns[6]), JoinedReader(p.columns[7]), JoinedReader(p.columns[8])};
  JoinedReader verbatim(p.verbatim);
  ByteCursor gt(p.gt);
  // Each delta is below 2^70 in magnitude and there are fewer deltas than
  // bytes, so the running sum cannot leave the 128-bit range.
  ByteCursor pos_deltas(p.columns[POS_COL]);
  i128 position = 0;
  size_t structured = 0;
  // Every line takes one flag byte, so the loop never runs past `flags`
  // whatever count `meta` claims.
  for (u128 line = 0; line < m.n_lines; ++line) {
    if (line >= p.flags.size()) throw IndexError("index out of range");
    if (line > 0) sink.put('\n');
    if (p.flags[static_cast<size_t>(line)] == '\x00') {
      sink.put(verbatim.next());
    } else {
      for (size_t c = 0; c < FIXED; ++c) {
        if (c > 0) sink.put('\t');
        if (c == POS_COL && m.pos_delta) {
          if (structured >= p.n_positions) throw IndexError("list index out of range");
          position += pos_deltas.signed_varint();
          sink.put_int(position);
        } else {
          sink.put(columns[c].next());
        }
      }
      ++structured;
      // Pairs come in rising sample order; a gap of 0 names the same cell
      // again and the later id wins, so a cell is written once the next
      // pair has moved past it.
      u128 next = 0, index = 0;
      std::optional<std::pair<u128, BytesView>> pending;
      const u128 nz = gt.varint();
      for (u128 k = 0; k < nz; ++k) {
        index += gt.varint();
        const u128 id = gt.varint();
        if (id >= m.vocab.size()) throw IndexError("list index out of range");
        if (index >= m.nsamp) throw IndexError("list assignment index out of range");
        if (pending && pending->first != index) {
          sink.put_cells(m.ref_tok, pending->first - next);
          sink.put_cells(pending->second, 1);
          next = pending->first + 1;
        }
        pending = std::make_pair(index, m.vocab[static_cast<size_t>(id)]);
      }
      if (pending) {
        sink.put_cells(m.ref_tok, pending->first - next);
        sink.put_cells(pending->second, 1);
        next = pending->first + 1;
      }
      sink.put_cells(m.ref_tok, m.nsamp - next);
    }
    if constexpr (std::is_same_v<Sink, SizeSink>) {
      if (sink.size > ceiling) throw DecodeLimitExceeded(ceiling);
    }
  }
  if (m.trailing_nl) sink.put('\n');
}

}  // namespace

Bytes LosslessVCF::decode(const StreamMap& streams) {
  const Parsed p = parse(streams);
  SizeSink size;
  walk(p, size, decode_limit);
  if (size.size > decode_limit) throw DecodeLimitExceeded(decode_limit);
  ByteSink sink;
  try {
    sink.out.reserve(static_cast<size_t>(size.size));
  } catch (const std::bad_alloc&) {
    throw QV5Error("decoded VCF of " + to_string_u128(size.size) + " bytes does not fit in memory");
  }
  walk(p, sink, decode_limit);
  return std::move(sink.out);
}

void LosslessVCF::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  const Parsed p = parse(streams);
  SizeSink size;
  walk(p, size, decode_limit);
  if (size.size > decode_limit) throw DecodeLimitExceeded(decode_limit);
  PieceSink pieces{sink, {}};
  walk(p, pieces, decode_limit);
  pieces.finish();
}

}  // namespace qv5
