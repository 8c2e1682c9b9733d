// The decoding half of the shredding codecs. No JSON is parsed: punctuation,
// key texts, column texts and rebuilt texts are concatenated in tape order.
// The walk keeps its open containers on an explicit stack.
#include <algorithm>
#include <string>

#include "codecs/json_shred_common/shred_tape.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/latin1.hpp"
#include "core/lines.hpp"
#include "core/unicode.hpp"
#include "core/varint.hpp"

namespace qv5::shred {

namespace {

void require_utf8(BytesView text) {
  if (!utf8_valid(text)) utf8_decode_strict(text);  // throws the decode error
}

struct Rule {
  std::vector<BytesView> parts;
  std::vector<u128> sources;
};

struct SourceContent {
  bool has = false;
  Content content;
};

class TapeDecoder {
 public:
  TapeDecoder(const StreamMap& streams, const TapeFormat& format, const TapeLimits& limits);
  // Hands the output to `sink` in pieces of about FLUSH_AT bytes, also
  // within a line: one line may rebuild a key or a rule's text any number
  // of times, so what is held never grows with a line's length.
  void run(const DecodeSink& sink);

 private:
  static constexpr size_t FLUSH_AT = size_t(1) << 20;
  void read_rules(BytesView rules);
  void emit_value();
  void emit_leaf();
  void emit_derived();
  // Stops the decode once what it holds and what it wrote pass the budget.
  void check_output() const { budget_.check_total(u128(budget_.used()) + emitted_ + out_.size()); }
  void flush_if_full() {
    if (out_.size() < FLUSH_AT) return;
    emitted_ += out_.size();
    (*sink_)(out_);
    out_.clear();
  }
  // Charges `n` bytes of tables built from the streams: they may not pass
  // what the container's streams may inflate to (nor, with the output, the
  // decode limit).
  void charge_tables(u128 n) {
    tables_ += n;
    if (tables_ > table_limit_) throw StreamAllowanceExceeded(table_limit_, container_bytes_);
    budget_.charge(n);
  }
  u128 varint() {
    auto d = decode_varint(tape_, tpos_);
    tpos_ = d.pos;
    return d.value;
  }

  const TapeFormat format_;
  // Charged with the tables built from the streams; the output is checked
  // on top of them.
  DecodeBudget budget_;
  uint64_t table_limit_, container_bytes_;
  u128 tables_ = 0;
  const DecodeSink* sink_ = nullptr;
  u128 n_lines_ = 0;
  bool trailing_ = false;
  BytesView flags_, tape_;
  size_t tpos_ = 0;
  std::vector<BytesView> keys_;
  // Verbatim lines are taken in order, so they need no table.
  JoinedReader verbatim_;
  std::vector<Rule> rules_;
  std::vector<JoinedReader> cols_;
  // Per column: 0, or 1 + the slot in contents_ of a column a rule reads.
  std::vector<uint32_t> source_slot_;
  std::vector<SourceContent> contents_;
  Content scratch_;
  Bytes out_;
  uint64_t emitted_ = 0;  // handed to the sink before what `out_` holds
  // The first rebuilt character that one byte per character cannot hold.
  bool wide_seen_ = false;
  size_t wide_pos_ = 0, wide_run_ = 0;
  char32_t wide_cp_ = 0;
};

TapeDecoder::TapeDecoder(const StreamMap& streams, const TapeFormat& format, const TapeLimits& limits)
    : format_(format), budget_(limits.output), table_limit_(limits.tables), container_bytes_(limits.container) {
  const Bytes& meta = streams.at("meta");
  auto count = decode_varint(meta, 0);
  if (count.pos >= meta.size()) throw IndexError("meta has no trailing-newline byte");
  n_lines_ = count.value;
  trailing_ = meta[count.pos] == '\x01';
  flags_ = streams.at("flags");
  tape_ = streams.at("tape");

  const Bytes& keyvocab = streams.at("keyvocab");
  if (format_.utf8) require_utf8(keyvocab);
  // The key table is counted before it is built.
  charge_tables(u128(std::count(keyvocab.begin(), keyvocab.end(), '\n') + 1) * sizeof(BytesView));
  split_at_newlines(keyvocab, keys_);
  const Bytes& verbatim = streams.at("verbatim");
  if (format_.utf8) require_utf8(verbatim);
  verbatim_ = JoinedReader(verbatim);
  if (format_.derived) read_rules(streams.at("rules"));

  // Column lengths: every one takes at least one byte of the index, so the
  // table is sized from no more columns than the index could list, and
  // charged before it is; a count past them fails at the first missing
  // varint.
  const Bytes& index = streams.at("value_index");
  ByteCursor ic(index);
  const u128 ncol = ic.varint();
  const u128 listed = std::min<u128>(ncol, ic.remaining());
  charge_tables(listed * (sizeof(JoinedReader) + sizeof(uint32_t)));
  cols_.reserve(static_cast<size_t>(listed));
  const Bytes& values = streams.at("values");
  ByteCursor vc(values);
  for (u128 i = 0; i < ncol; ++i) {
    const u128 len = ic.varint();
    if (i) vc.take_clipped(1);  // the separator, whatever its value
    const BytesView blob = vc.take_clipped(len);
    if (format_.utf8) require_utf8(blob);
    cols_.emplace_back(blob);
  }
  source_slot_.assign(cols_.size(), 0);
  for (const Rule& r : rules_)
    for (u128 s : r.sources)
      if (s < cols_.size() && source_slot_[static_cast<size_t>(s)] == 0) {
        contents_.emplace_back();
        source_slot_[static_cast<size_t>(s)] = static_cast<uint32_t>(contents_.size());
      }
}

void TapeDecoder::read_rules(BytesView rules) {
  ByteCursor c(rules);
  const u128 count = c.varint();
  for (u128 r = 0; r < count; ++r) {
    // Charged as the rule grows: every part and source takes a byte of the
    // stream at least, and a table of them may cost many times that.
    charge_tables(sizeof(Rule));
    Rule rule;
    const u128 nparts = c.varint();
    for (u128 p = 0; p < nparts; ++p) {
      charge_tables(2 * sizeof(BytesView));
      rule.parts.push_back(c.take_clipped(c.varint()));
    }
    const u128 nsrc = c.varint();
    for (u128 s = 0; s < nsrc; ++s) {
      charge_tables(2 * sizeof(u128));
      rule.sources.push_back(c.varint());
    }
    rules_.push_back(std::move(rule));
  }
}

void TapeDecoder::emit_leaf() {
  const u128 c = varint();
  if (c >= cols_.size()) throw IndexError("column id out of range");
  const auto col = static_cast<size_t>(c);
  const BytesView text = cols_[col].next();
  out_.append(text);
  if (!format_.derived) return;
  // Every stored string must be one literal, whether a rule reads its
  // column or not; only the columns that rules read keep the content.
  const uint32_t slot = source_slot_[col];
  if (slot || (!text.empty() && text[0] == '"')) {
    leaf_content(text, slot ? contents_[slot - 1].content : scratch_);
    if (slot) contents_[slot - 1].has = true;
  }
}

void TapeDecoder::emit_derived() {
  const u128 r = varint();
  if (r >= rules_.size()) throw IndexError("rule id out of range");
  const Rule& rule = rules_[static_cast<size_t>(r)];
  if (rule.parts.empty() || rule.parts.size() < rule.sources.size())
    throw IndexError("rule has too few literal parts");
  out_.push_back('"');
  for (size_t i = 0; i < rule.sources.size(); ++i) {
    out_.append(rule.parts[i]);
    const u128 s = rule.sources[i];
    const uint32_t slot = s < source_slot_.size() ? source_slot_[static_cast<size_t>(s)] : 0;
    if (!slot || !contents_[slot - 1].has) {
      out_.push_back('\0');
      continue;
    }
    const Content& c = contents_[slot - 1].content;
    if (!c.wide.empty() && !wide_seen_) {
      // Each wide character holds one placeholder byte, so byte offsets
      // are character offsets here.
      wide_seen_ = true;
      wide_pos_ = emitted_ + out_.size() + c.wide[0].at;
      wide_cp_ = c.wide[0].cp;
      wide_run_ = 1;
      while (wide_run_ < c.wide.size() && c.wide[wide_run_].at == c.wide[0].at + wide_run_) ++wide_run_;
    }
    out_.append(c.text);
  }
  out_.append(rule.parts.back());
  out_.push_back('"');
}

void TapeDecoder::emit_value() {
  struct Frame {
    u128 count;
    u128 index;
    bool object;
  };
  std::vector<Frame> stack;
  for (;;) {
    // A value starts here.
    if (tpos_ >= tape_.size()) throw IndexError("tape ended where a token was due");
    const auto token = static_cast<uint8_t>(tape_[tpos_++]);
    if (token == T_LEAF) {
      emit_leaf();
    } else if (format_.derived && token == T_DERIVED) {
      emit_derived();
    } else {
      const bool object = token == T_OBJECT;
      const u128 count = varint();
      if (stack.size() >= format_.max_depth)
        throw ValueError("tape nested deeper than " + std::to_string(format_.max_depth) + " levels");
      out_.push_back(object ? '{' : '[');
      stack.push_back({count, 0, object});
    }
    check_output();
    flush_if_full();
    // Close finished containers; open the next member or element.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      if (f.index == f.count) {
        out_.push_back(f.object ? '}' : ']');
        stack.pop_back();
        continue;
      }
      if (f.index++ > 0) out_.push_back(',');
      if (f.object) {
        const u128 k = varint();
        if (k >= keys_.size()) throw IndexError("key id out of range");
        out_.append(keys_[static_cast<size_t>(k)]);
        out_.push_back(':');
      }
      break;
    }
  }
}

void TapeDecoder::run(const DecodeSink& sink) {
  sink_ = &sink;
  for (u128 li = 0; li < n_lines_; ++li) {
    if (li >= flags_.size()) throw IndexError("fewer flags than lines");
    if (li > 0) out_.push_back('\n');
    if (flags_[static_cast<size_t>(li)] == '\0') {
      if (verbatim_.done()) throw IndexError("no verbatim line left");
      out_.append(verbatim_.next());
    } else {
      emit_value();
    }
    check_output();
    flush_if_full();
  }
  if (trailing_) out_.push_back('\n');
  // A rebuilt character one byte cannot hold fails the whole decode, after
  // the pieces before it went out: the sink's owner discards them.
  if (wide_seen_)
    throw UnicodeEncodeError(latin1_encode_error_message(wide_cp_, wide_pos_, wide_run_));
  if (!out_.empty()) sink(out_);
}

}  // namespace

Bytes decode_shredded(const StreamMap& streams, const TapeFormat& format, const TapeLimits& limits) {
  Bytes out;
  TapeDecoder(streams, format, limits).run([&](BytesView piece) { out.append(piece); });
  return out;
}

void decode_shredded_to(const StreamMap& streams, const TapeFormat& format, const TapeLimits& limits,
                        const DecodeSink& sink) {
  TapeDecoder(streams, format, limits).run(sink);
}

}  // namespace qv5::shred
