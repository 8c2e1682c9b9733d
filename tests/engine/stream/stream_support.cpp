/*
 * Run-length codes lines, frames bytes by hand and reads framed bytes back, so that tests can
 * build both sound and broken streams. RunCodec::encode splits a file and hands its lines to
 * encode_lines; decode replays the runs and checks them against the line count in "meta". A stream
 * is put together in the order stream_header, frames, with_trailer, and walk_frames steps through
 * that same layout.
 */
#include "stream_support.hpp"

#include "core/files.hpp"
#include "core/lines.hpp"

namespace qv5::stest {

LinesResult RunCodec::encode_lines(const std::vector<BytesView>& lines, bool trailing) {
  Bytes meta;
  put_varint(meta, lines.size());
  meta.push_back(trailing ? '\x01' : '\x00');
  Bytes runs;
  for (size_t i = 0; i < lines.size();) {
    // The scan starts at i itself, so a run holds at least one line and i always advances: a, a, b
    // gives runs of 2 and 1.
    size_t j = i;
    while (j < lines.size() && lines[j] == lines[i]) ++j;
    put_varint(runs, j - i);
    put_varint(runs, lines[i].size());
    runs.append(lines[i]);
    i = j;
  }
  LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("runs", std::move(runs));
  r.stats.set("lines", Value(static_cast<int64_t>(lines.size())));
  return r;
}

EncodeResult RunCodec::encode(const std::string& path, std::optional<int64_t>) {
  Bytes data = read_file(path);
  TextLines cl = split_text_lines(data);
  LinesResult lr = encode_lines(cl.lines, cl.trailing_newline);
  // The lines are views into data, so it is moved out only after encode_lines has copied their
  // bytes.
  return {std::move(lr.streams), std::move(lr.stats), std::move(data)};
}

Bytes RunCodec::decode(const StreamMap& streams) {
  ByteCursor meta(streams.at("meta"));
  const uint64_t n = narrow_u64(meta.varint(), "line count");
  const bool trailing = meta.byte() != 0;
  ByteCursor runs(streams.at("runs"));
  Bytes out;
  uint64_t count = 0;
  while (!runs.at_end()) {
    const uint64_t k = narrow_u64(runs.varint(), "run");
    BytesView line = runs.take(narrow_size(runs.varint(), "length"));
    // count never exceeds n, so n - count cannot wrap. With n = 3 and 2 lines done, a run of 2 is
    // refused.
    if (k == 0 || k > n - count) throw ValueError("run codec: run exceeds line count");
    if ((line.size() + 1) * k > (uint64_t(1) << 26)) throw ValueError("run codec: too large");
    for (uint64_t i = 0; i < k; ++i) {
      out.append(line);
      out.push_back('\n');
    }
    count += k;
  }
  if (count != n) throw ValueError("run codec: line count mismatch");
  // Each line was given a newline above, so the last one goes when the input had none.
  if (!trailing && !out.empty()) out.pop_back();
  if (liar_) out += "!";
  return out;
}

ScopedRunCodec::ScopedRunCodec(const std::string& domain, bool liar)
    : ScopedCodec(domain, [liar](const CodecOptions&) { return std::make_unique<RunCodec>(liar); }) {}

Bytes stream_header(int id, uint64_t chunk_lines) {
  Bytes h(MAGIC_STREAM);
  h.push_back(static_cast<char>(id));
  h += vi(chunk_lines);
  return h;
}

Bytes frame(BytesView body) { return vi(body.size()) + Bytes(body); }

Bytes with_trailer(BytesView core, BytesView original) {
  return Bytes(core) + sha256_digest(original) + Bytes(INTEG_MAGIC);
}

std::vector<FrameInfo> walk_frames(BytesView file) {
  EXPECT_GE(file.size(), 5 + INTEG_LEN);
  BytesView core = file.substr(0, file.size() - INTEG_LEN);
  std::vector<FrameInfo> out;
  // Offset 5 is past the magic and the id byte; the chunk-line count there is skipped for its end
  // position only.
  size_t pos = decode_varint(core, 5).pos;
  while (pos < core.size()) {
    auto len = decode_varint(core, pos);
    pos = len.pos;
    // The flag is the body's first byte and is counted in body_len.
    out.push_back({byte_at(core, pos), static_cast<size_t>(len.value)});
    pos += static_cast<size_t>(len.value);
  }
  // A last frame whose length runs past the trailer's start leaves pos beyond the end and fails
  // here.
  EXPECT_EQ(pos, core.size());
  return out;
}

size_t StringSource::read(char* buf, size_t n) {
  ++reads_;
  // At the end k is 0, and that read is counted too: 10 bytes at step 7 come as 7, 3, 0.
  size_t k = std::min({n, step_, data_.size() - pos_});
  std::copy_n(data_.data() + pos_, k, buf);
  pos_ += k;
  return k;
}

}  // namespace qv5::stest
