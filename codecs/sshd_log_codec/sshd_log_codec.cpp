#include "codecs/sshd_log_codec/sshd_log_codec.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/latin1.hpp"
#include "core/unicode.hpp"

namespace qv5 {

namespace {

constexpr std::string_view SSHD_OPEN = " sshd[";
constexpr std::string_view SSHD_CLOSE = "]: ";
// 2^70: the first pid value that a varint reader no longer accepts.
constexpr std::string_view PID_LIMIT = "1180591620717411303424";

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }

// Splits `text` at every non-overlapping "<*>".
template <class Piece, class View>
std::vector<Piece> split_wildcards(View text) {
  static constexpr typename View::value_type wildcard[] = {'<', '*', '>'};
  const View w(wildcard, 3);
  std::vector<Piece> pieces;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(w, pos);
    if (at == View::npos) break;
    pieces.emplace_back(text.substr(pos, at - pos));
    pos = at + w.size();
  }
  pieces.emplace_back(text.substr(pos));
  return pieces;
}

// Latin-1 bytes of UTF-8 text, or nullopt when a character is above U+00FF.
std::optional<std::string> to_latin1(std::string_view utf8) {
  try {
    return encode_latin1(utf8);
  } catch (const UnicodeEncodeError&) {
    return std::nullopt;
  }
}

// A pid text that rebuilds exactly: no leading zero (unless it is "0") and a
// value below 2^70, so that the varint reader takes it back.
bool pid_value(BytesView pid, u128& value) {
  if (pid.size() > 1 && pid[0] == '0') return false;
  if (pid.size() > PID_LIMIT.size()) return false;
  if (pid.size() == PID_LIMIT.size() && pid >= PID_LIMIT) return false;
  u128 v = 0;
  for (char c : pid) v = v * 10 + static_cast<unsigned>(c - '0');
  value = v;
  return true;
}

void append_decimal(Bytes& out, u128 v) {
  if (v <= UINT64_MAX) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(v));
    out.append(buf, r.ptr);
  } else {
    out += to_string_u128(v);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// PREFIX_RE

std::optional<PrefixMatch> PrefixPattern::match(BytesView line) const {
  // Fixed columns: "Mmm dd hh:mm:ss " then the host.
  constexpr size_t HOST_AT = 16;
  const size_t n = line.size();
  if (n < HOST_AT + 1 + SSHD_OPEN.size() + 1 + SSHD_CLOSE.size()) return std::nullopt;
  auto b = [&](size_t i) { return byte_at(line, i); };
  if (!is_upper(b(0)) || !is_lower(b(1)) || !is_lower(b(2)) || b(3) != ' ') return std::nullopt;
  if (!(b(4) == ' ' || is_digit(b(4))) || !is_digit(b(5)) || b(6) != ' ') return std::nullopt;
  if (!is_digit(b(7)) || !is_digit(b(8)) || b(9) != ':' || !is_digit(b(10)) || !is_digit(b(11)) ||
      b(12) != ':' || !is_digit(b(13)) || !is_digit(b(14)) || b(15) != ' ')
    return std::nullopt;
  // The host is the whole run of non-space bytes: giving any back would leave
  // a non-space where " sshd[" must begin.
  size_t p = HOST_AT;
  while (p < n && !is_space_latin1(b(p))) ++p;
  if (p == HOST_AT) return std::nullopt;
  size_t host_end = p;
  if (line.substr(p, SSHD_OPEN.size()) != SSHD_OPEN) return std::nullopt;
  p += SSHD_OPEN.size();
  size_t pid_at = p;
  while (p < n && is_digit(b(p))) ++p;
  if (p == pid_at) return std::nullopt;
  size_t pid_end = p;
  if (line.substr(p, SSHD_CLOSE.size()) != SSHD_CLOSE) return std::nullopt;
  p += SSHD_CLOSE.size();
  // "(.*)$": the message stops at a line feed, and "$" also matches right
  // before a line feed that ends the line.
  BytesView message = line.substr(p);
  size_t lf = message.find('\n');
  if (lf != BytesView::npos) {
    if (lf + 1 != message.size()) return std::nullopt;
    message = message.substr(0, lf);
  }
  return PrefixMatch{line.substr(0, 3),
                     line.substr(4, 2),
                     line.substr(7, 8),
                     line.substr(HOST_AT, host_end - HOST_AT),
                     line.substr(pid_at, pid_end - pid_at),
                     message};
}

// ---------------------------------------------------------------------------
// Templates

TemplatePattern::TemplatePattern(std::string_view text) {
  pieces_.clear();
  for (std::string_view piece : split_wildcards<std::string_view, std::string_view>(text)) {
    auto latin = to_latin1(piece);
    if (!latin) {
      // A character above U+00FF never equals a byte of a message.
      matchable_ = false;
      latin.emplace();
    }
    min_length_ += latin->size();
    pieces_.push_back(std::move(*latin));
  }
  min_length_ += pieces_.size() - 1;  // each wildcard takes at least one byte
}

// Lazy groups from the left take the lexicographically smallest tuple of
// capture lengths with which the whole pattern matches. Wildcards take any
// byte (the caller rules out line feeds), so placing each middle piece at its
// earliest occurrence after a one-byte group is that tuple whenever any match
// exists: an earlier end never leaves the rest less room. The last piece is
// pinned to the end of the message. With a linear substring search this is
// linear in the length of the message.
bool TemplatePattern::match(BytesView msg, std::vector<BytesView>& caps) const {
  caps.clear();
  if (!matchable_ || msg.size() < min_length_) return false;
  const std::string& first = pieces_.front();
  if (msg.compare(0, first.size(), first) != 0) return false;
  const size_t k = pieces_.size() - 1;
  if (k == 0) return msg.size() == first.size();
  const std::string& last = pieces_.back();
  if (msg.compare(msg.size() - last.size(), last.size(), last) != 0) return false;
  const size_t limit = msg.size() - last.size();  // where the last group ends
  size_t pos = first.size();                      // where the current group starts
  for (size_t j = 1; j < k; ++j) {
    const std::string& piece = pieces_[j];
    size_t from = pos + 1;
    // The piece must end before the last group's one byte.
    if (limit < from + piece.size() + 1) return false;
    size_t at;
    if (piece.empty()) {
      at = from;
    } else {
      const void* hit = memmem(msg.data() + from, limit - 1 - from, piece.data(), piece.size());
      if (!hit) return false;
      at = static_cast<size_t>(static_cast<const char*>(hit) - msg.data());
    }
    caps.push_back(msg.substr(pos, at - pos));
    pos = at + piece.size();
  }
  if (limit < pos + 1) return false;
  caps.push_back(msg.substr(pos, limit - pos));
  return true;
}

std::vector<TemplateEntry> load_templates(const std::string& csv_path) {
  Bytes raw = read_file(csv_path);
  if (!utf8_valid(raw)) utf8_decode_strict(raw);  // raises the decoding error
  std::vector<TemplateEntry> set;
  for (const CsvRow& row : csv_read_lenient(translate_newlines(raw))) {
    if (row.size() < 2 || row[0].empty() || row[0][0] != 'E') continue;
    std::string_view text = strip_utf8(row[1]);
    // A line feed inside a template would split it in two in the `templates`
    // stream and shift every later index, so such rows are not taken.
    if (text.find('\n') != std::string_view::npos) continue;
    set.push_back(TemplateEntry{std::string(text), TemplatePattern(text)});
  }
  return set;
}

// ---------------------------------------------------------------------------
// LosslessSSH

LosslessSSH::LosslessSSH(const std::string& template_csv)
    : LosslessSSH(template_csv.empty() ? std::vector<TemplateEntry>{}
                                       : load_templates(template_csv)) {}

LosslessSSH::LosslessSSH(std::vector<TemplateEntry> templates) : templates_(std::move(templates)) {
  std::vector<std::string> strs;
  strs.reserve(templates_.size());
  for (const auto& t : templates_) strs.push_back(t.template_str);
  set_template_strs(std::move(strs));
  build_index();
}

void LosslessSSH::set_template_strs(std::vector<std::string> strs) {
  template_strs_ = std::move(strs);
  fills_.clear();
  fills_.reserve(template_strs_.size());
  for (const std::string& s : template_strs_) {
    FillText f;
    for (std::string_view piece : split_wildcards<std::string_view, std::string_view>(s)) {
      auto latin = to_latin1(piece);
      if (!latin) {
        f.latin1 = false;
        latin.emplace();
      }
      f.pieces.push_back(std::move(*latin));
    }
    if (!f.latin1) f.text = s;
    fills_.push_back(std::move(f));
  }
  refill_trusted_.assign(templates_.size(), 0);
  for (size_t i = 0; i < templates_.size() && i < template_strs_.size(); ++i)
    refill_trusted_[i] = template_strs_[i] == templates_[i].template_str;

  // The `templates` stream is the same for every encode call: build it once,
  // and remember the error if it cannot be written.
  std::string joined;
  for (size_t i = 0; i < template_strs_.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += template_strs_[i];
  }
  templates_blob_error_.reset();
  try {
    templates_blob_ = encode_latin1(joined);
  } catch (const UnicodeEncodeError& e) {
    templates_blob_.clear();
    templates_blob_error_ = e.what();
  }
}

void LosslessSSH::build_index() {
  for (auto& v : by_first_byte_) v.clear();
  for (size_t i = 0; i < templates_.size(); ++i) {
    const TemplatePattern& p = templates_[i].compiled_regex;
    if (!p.matchable()) continue;
    const std::string& first = p.pieces().front();
    auto idx = static_cast<uint32_t>(i);
    if (first.empty()) {
      for (auto& v : by_first_byte_) v.push_back(idx);
    } else {
      by_first_byte_[byte_at(first, 0)].push_back(idx);
    }
  }
}

bool LosslessSSH::refill_equals(size_t tindex, const std::vector<BytesView>& vars,
                                BytesView msg) const {
  if (tindex >= fills_.size()) throw IndexError("list index out of range");
  const FillText& f = fills_[tindex];
  if (!f.latin1) return false;  // a message never holds such a character
  size_t pos = 0;
  auto take = [&](BytesView part) {
    if (msg.compare(pos, part.size(), part) != 0) return false;
    pos += part.size();
    return true;
  };
  if (!take(f.pieces[0])) return false;
  for (size_t j = 1; j < f.pieces.size() && j - 1 < vars.size(); ++j)
    if (!take(vars[j - 1]) || !take(f.pieces[j])) return false;
  return pos == msg.size();
}

std::optional<TemplateMatch> LosslessSSH::match_template(BytesView msg) const {
  // No wildcard and no piece holds a line feed, so a message with one never
  // refills to itself.
  if (msg.find('\n') != BytesView::npos) return std::nullopt;
  const auto& candidates = by_first_byte_[msg.empty() ? 256 : byte_at(msg, 0)];
  std::vector<BytesView> caps;
  for (uint32_t i : candidates) {
    if (!templates_[i].compiled_regex.match(msg, caps)) continue;
    if (refill_trusted_[i] || refill_equals(i, caps, msg)) return TemplateMatch{i, std::move(caps)};
  }
  return std::nullopt;
}

namespace {

// The variables of one `vars` entry: cut at every 0x00; an empty entry has
// none.
class EntryVars {
 public:
  explicit EntryVars(BytesView entry) : entry_(entry), done_(entry.empty()) {}
  bool operator()(BytesView& v) {
    if (done_) return false;
    size_t at = entry_.find('\0', pos_);
    if (at == BytesView::npos) {
      v = entry_.substr(pos_);
      done_ = true;
    } else {
      v = entry_.substr(pos_, at - pos_);
      pos_ = at + 1;
    }
    return true;
  }

 private:
  BytesView entry_;
  size_t pos_ = 0;
  bool done_;
};

class ListVars {
 public:
  explicit ListVars(const std::vector<BytesView>& vars) : vars_(vars) {}
  bool operator()(BytesView& v) {
    if (i_ >= vars_.size()) return false;
    v = vars_[i_++];
    return true;
  }

 private:
  const std::vector<BytesView>& vars_;
  size_t i_ = 0;
};

}  // namespace

// Piece 0, then variable j-1 and piece j for as long as both exist.
template <class NextVar>
void LosslessSSH::append_fill(Bytes& out, size_t tindex, NextVar next) const {
  if (tindex >= fills_.size()) throw IndexError("list index out of range");
  const FillText& f = fills_[tindex];
  BytesView v;
  if (f.latin1) {
    out += f.pieces[0];
    for (size_t j = 1; j < f.pieces.size() && next(v); ++j) {
      out.append(v);
      out += f.pieces[j];
    }
    return;
  }
  // The text cannot be written one byte per character: rebuild the message as
  // code points to name the first such character at its place in the output.
  const std::u32string full = utf8_decode_strict(f.text);
  auto pieces = split_wildcards<std::u32string, std::u32string_view>(full);
  std::u32string text = pieces[0];
  for (size_t j = 1; j < pieces.size() && next(v); ++j) {
    for (char c : v) text.push_back(static_cast<unsigned char>(c));
    text += pieces[j];
  }
  size_t i = 0;
  while (i < text.size() && text[i] <= 0xFF) ++i;
  size_t run = 0;
  while (i + run < text.size() && text[i + run] > 0xFF) ++run;
  throw UnicodeEncodeError(latin1_encode_error_message(text[i], out.size() + i, run));
}

Bytes LosslessSSH::fill_template(size_t tindex, const std::vector<BytesView>& vars) const {
  Bytes out;
  append_fill(out, tindex, ListVars(vars));
  return out;
}

LinesResult LosslessSSH::encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  if (templates_blob_error_) throw UnicodeEncodeError(*templates_blob_error_);

  Bytes flags;
  flags.reserve(lines.size());
  JoinedWriter months, days, times, hosts, vars, rawmsgs, verbatim;
  Bytes pids, template_ids;
  int64_t templated = 0, structured_raw = 0, verbatim_count = 0;

  for (BytesView line : lines) {
    auto prefix = PREFIX_RE.match(line);
    u128 pid = 0;
    // The stored fields must give the line back: a canonical pid below 2^70
    // and a message that runs to the end of the line.
    bool structured = prefix && pid_value(prefix->pid, pid) &&
                      prefix->message.data() + prefix->message.size() == line.data() + line.size();
    std::optional<TemplateMatch> tm;
    if (structured) {
      tm = match_template(prefix->message);
      if (tm) {
        for (BytesView v : tm->vars)
          if (v.find('\0') != BytesView::npos) structured = false;  // 0x00 separates vars
      }
    }
    if (!structured) {
      flags.push_back(0);
      verbatim.add(line);
      ++verbatim_count;
      continue;
    }
    months.add(prefix->month);
    days.add(prefix->day);
    times.add(prefix->time);
    hosts.add(prefix->host);
    put_varint(pids, pid);
    if (tm) {
      flags.push_back(2);
      put_varint(template_ids, tm->tindex);
      Bytes& v = vars.data;
      if (vars.any) v.push_back('\n');
      vars.any = true;
      for (size_t i = 0; i < tm->vars.size(); ++i) {
        if (i) v.push_back('\0');
        v.append(tm->vars[i]);
      }
      ++templated;
    } else {
      flags.push_back(1);
      rawmsgs.add(prefix->message);
      ++structured_raw;
    }
  }

  Bytes meta;
  put_varint(meta, lines.size());
  meta.push_back(trailing_nl ? 1 : 0);

  LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("templates", templates_blob_);
  r.streams.set("flags", std::move(flags));
  r.streams.set("months", std::move(months.data));
  r.streams.set("days", std::move(days.data));
  r.streams.set("times", std::move(times.data));
  r.streams.set("hosts", std::move(hosts.data));
  r.streams.set("pids", std::move(pids));
  r.streams.set("template_ids", std::move(template_ids));
  r.streams.set("vars", std::move(vars.data));
  r.streams.set("rawmsgs", std::move(rawmsgs.data));
  r.streams.set("verbatim", std::move(verbatim.data));
  r.stats.set("lines", static_cast<int64_t>(lines.size()));
  r.stats.set("templated", templated);
  r.stats.set("structured_raw", structured_raw);
  r.stats.set("verbatim", verbatim_count);
  return r;
}

EncodeResult LosslessSSH::encode(const std::string& path, std::optional<int64_t> max_lines) {
  return encode_file_lines(*this, path, max_lines);
}

Bytes LosslessSSH::decode(const StreamMap& streams) {
  Bytes out;
  rebuild(streams, {}, out, nullptr);
  return out;
}

void LosslessSSH::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  Bytes out;
  rebuild(streams, {}, out, &sink);
}

std::vector<std::string> LosslessSSH::source_streams() const {
  return {"flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars", "rawmsgs", "verbatim"};
}

void LosslessSSH::decode_from(const StreamMap& streams, const StreamSources& sources, const DecodeSink& sink) {
  Bytes out;
  rebuild(streams, sources, out, &sink);
}

namespace {

// A stream from its source when it has one, else from the map (KeyError
// when it has neither).
PieceReader stream_reader(const StreamMap& streams, const StreamSources& sources, const char* name) {
  if (const auto it = sources.find(name); it != sources.end()) return PieceReader(it->second);
  return PieceReader(BytesView(streams.at(name)));
}

}  // namespace

void LosslessSSH::rebuild(const StreamMap& streams, const StreamSources& sources, Bytes& out,
                          const DecodeSink* sink) {
  if (const Bytes* t = streams.find("templates")) {
    // The table holds the templates several times over (as UTF-8, as fill
    // pieces, joined again for encoding): a stream of them is weighed
    // against the limit before any of it is built.
    DecodeBudget(decode_limit).require(u128(t->size()) * 6);
    std::vector<std::string> strs;
    JoinedReader reader(*t);
    size_t count = static_cast<size_t>(std::count(t->begin(), t->end(), '\n')) + 1;
    // Each template costs its strings whatever its length: a stream of
    // empty ones may not build a table past what the container allows.
    if (u128(count) * 4 * sizeof(std::string) + u128(t->size()) * 6 > table_limit)
      throw StreamAllowanceExceeded(table_limit, container_bytes);
    strs.reserve(count);
    for (size_t i = 0; i < count; ++i) strs.push_back(latin1_to_utf8(reader.next()));
    set_template_strs(std::move(strs));
  }
  const Bytes& meta = streams.at("meta");
  auto count = decode_varint(meta, 0);
  if (count.pos >= meta.size()) throw IndexError("index out of range");
  const bool trailing_nl = meta[count.pos] == 1;
  PieceReader flags = stream_reader(streams, sources, "flags");
  PieceReader months = stream_reader(streams, sources, "months"), days = stream_reader(streams, sources, "days"),
              times = stream_reader(streams, sources, "times"), hosts = stream_reader(streams, sources, "hosts"),
              vars = stream_reader(streams, sources, "vars"), rawmsgs = stream_reader(streams, sources, "rawmsgs"),
              verbatim = stream_reader(streams, sources, "verbatim");
  PieceReader pids = stream_reader(streams, sources, "pids"),
              template_ids = stream_reader(streams, sources, "template_ids");

  if (!sink) {
    // Size the output from what the streams really hold: every byte of them
    // lands in it at most once, plus the fixed prefix text and the template
    // text of each line. The guess is capped so that a hostile line count or
    // template set cannot make it reserve far more than the streams' size.
    size_t stream_bytes = 0;
    for (const auto& kv : streams) stream_bytes += kv.second.size();
    const Bytes& all_flags = streams.at("flags");
    const size_t lines = count.value < all_flags.size() ? static_cast<size_t>(count.value) : all_flags.size();
    size_t structured = 0, templated = 0;
    for (size_t i = 0; i < lines; ++i) {
      structured += all_flags[i] != 0;
      templated += all_flags[i] == 2;
    }
    size_t per_template = fills_.empty() ? 0 : templates_blob_.size() / fills_.size();
    size_t guess = stream_bytes + structured * 32 + templated * per_template;
    out.reserve(static_cast<size_t>(
        std::min<uint64_t>({guess, 4 * uint64_t(stream_bytes) + (uint64_t(1) << 20), decode_limit + 1})));
  }
  // A templated line repeats its whole template from a few stream bytes, so
  // the output is checked line by line; one line adds at most a template.
  const DecodeBudget budget(decode_limit);
  constexpr size_t FLUSH_AT = size_t(1) << 20;
  u128 emitted = 0;
  for (u128 i = 0; i < count.value; ++i) {
    const int f = flags.byte();
    if (f < 0) throw IndexError("index out of range");
    budget.check_total(emitted + out.size());
    if (sink && out.size() >= FLUSH_AT) {
      emitted += out.size();
      (*sink)(out);
      out.clear();
    }
    if (i) out.push_back('\n');
    if (f == 0) {
      out.append(verbatim.next());
      continue;
    }
    BytesView month = months.next(), day = days.next(), time = times.next(), host = hosts.next();
    u128 pid = pids.varint();
    out.append(month);
    out.push_back(' ');
    out.append(day);
    out.push_back(' ');
    out.append(time);
    out.push_back(' ');
    out.append(host);
    out.append(SSHD_OPEN);
    append_decimal(out, pid);
    out.append(SSHD_CLOSE);
    if (f == 2) {
      u128 tindex = template_ids.varint();
      BytesView entry = vars.next();
      if (tindex >= fills_.size()) throw IndexError("list index out of range");
      append_fill(out, static_cast<size_t>(tindex), EntryVars(entry));
    } else {
      out.append(rawmsgs.next());
    }
  }
  budget.check_total(emitted + out.size());
  if (trailing_nl) out.push_back('\n');
  if (sink && !out.empty()) (*sink)(out);
}

// The codec for the engine's registry: built with the user's template file, or
// none on the decoding paths.
QV5_REGISTER_CODEC("ssh", [](const CodecOptions& o) -> std::unique_ptr<Codec> {
  return std::make_unique<LosslessSSH>(o.template_csv.value_or(""));
})

}  // namespace qv5
