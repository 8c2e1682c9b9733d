/*
 * Splits text into number deltas and verbatim lines, rebuilds it, and makes repeatable input for
 * engine tests. LineCodec::encode writes one mode per line, and decode walks the modes in order,
 * taking each line from the number or the text streams, so both sides must advance their cursors
 * and the running number alike. A chosen fault damages the output only after it has been fully
 * rebuilt.
 */
#include "tests/engine/support.hpp"

#include <unistd.h>

#include <random>

#include "core/files.hpp"

namespace qv5::test {

namespace {
// A canonical decimal of at most 18 digits, the lines kept as numbers.
bool is_number(BytesView line) {
  // decode prints numbers with std::to_string, so "007" must stay text or its zeros would be lost.
  // Eighteen digits fit in int64_t, as do the differences of two such values.
  if (line.empty() || line.size() > 18 || (line[0] == '0' && line.size() > 1)) return false;
  for (char c : line)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

EncodeResult LineCodec::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Bytes data = read_file(path);
  EncodeResult r;
  Bytes modes, nums, lens, text;
  int64_t prev = 0;
  size_t pos = 0, n = 0;
  bool trailing = false;
  while (pos < data.size()) {
    // Tested before a line is taken, so a limit of 0 yields no lines.
    if (max_lines && static_cast<int64_t>(n) >= *max_lines) break;
    size_t nl = data.find('\n', pos);
    size_t end = nl == Bytes::npos ? data.size() : nl;
    BytesView line = BytesView(data).substr(pos, end - pos);
    if (is_number(line)) {
      int64_t v = std::stoll(std::string(line));
      modes.push_back('\1');
      put_signed_varint(nums, v - prev);
      prev = v;
    } else {
      modes.push_back('\0');
      put_varint(lens, line.size());
      text += line;
    }
    r.original += line;
    ++n;
    // Describes the last line taken, so a max_lines stop after a newline still counts as trailing.
    trailing = nl != Bytes::npos;
    if (trailing) r.original.push_back('\n');
    pos = nl == Bytes::npos ? data.size() : nl + 1;
  }
  r.streams.set("modes", modes);
  r.streams.set("nums", nums);
  r.streams.set("lens", lens);
  r.streams.set("text", text);
  r.streams.set("flags", Bytes(1, trailing ? '\1' : '\0'));
  r.stats.set("lines", Value(static_cast<int64_t>(n)));
  r.stats.set("kind", Value("test"));
  return r;
}

Bytes LineCodec::decode(const StreamMap& streams) {
  const Bytes& modes = streams.at("modes");
  const Bytes& nums = streams.at("nums");
  const Bytes& lens = streams.at("lens");
  BytesView text = streams.at("text");
  bool trailing = streams.at("flags") == Bytes(1, '\1');
  Bytes out;
  size_t npos = 0, lpos = 0, tpos = 0;
  int64_t prev = 0;
  for (size_t i = 0; i < modes.size(); ++i) {
    // Newlines go between lines; the one after the last line depends on the flag below.
    if (i) out.push_back('\n');
    if (modes[i] == '\1') {
      auto d = decode_signed_varint(nums, npos);
      npos = d.pos;
      prev += static_cast<int64_t>(d.value);
      out += std::to_string(prev);
    } else {
      auto d = decode_varint(lens, lpos);
      lpos = d.pos;
      size_t len = narrow_size(d.value, "line length");
      // tpos never passes text.size(), so the subtraction cannot wrap.
      if (len > text.size() - tpos) throw ValueError("line codec: text too short");
      out.append(text.substr(tpos, len));
      tpos += len;
    }
  }
  if (trailing && !modes.empty()) out.push_back('\n');
  switch (fault) {
    case Fault::none: break;
    case Fault::flip_at_100:
      // Output of 100 bytes or fewer has no index 100 and comes back undamaged.
      if (out.size() > 100) out[100] = static_cast<char>(out[100] ^ 0x01);
      break;
    case Fault::drop_last:
      if (!out.empty()) out.pop_back();
      break;
    case Fault::append: out += "extra"; break;
  }
  return out;
}

CodecFactory line_codec(LineCodec::Fault fault, std::vector<std::string> stored) {
  // Captures by value, so the factory can outlive the arguments; each call makes a new codec.
  return [fault, stored](const CodecOptions&) {
    auto c = std::make_unique<LineCodec>();
    c->fault = fault;
    c->stored = stored;
    return c;
  };
}

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

Bytes numbered_lines(size_t lines) {
  Bytes out;
  // Neighbouring lines differ by 3, so each delta after the first is the same small number.
  for (size_t i = 0; i < lines; ++i) out += std::to_string(100000 + 3 * i) + "\n";
  return out;
}

Bytes sample_lines(size_t lines) {
  Bytes out;
  // The varying fields repeat with different periods: 17 process ids, 250 addresses, and ports
  // that stay within 40000 to 48999.
  for (size_t i = 0; i < lines; ++i)
    out += "Dec 10 06:55:46 host sshd[" + std::to_string(24200 + i % 17) +
           "]: Failed password for root from 10.0.0." + std::to_string(i % 250) + " port " +
           std::to_string(40000 + i * 7 % 9000) + " ssh2\n";
  return out;
}

}  // namespace qv5::test
