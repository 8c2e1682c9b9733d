// Video codec on a generated greyscale sequence: moving textured objects over
// a textured background with slight sensor noise. Bytes per pixel and frames
// per second of `qv5 video` next to FFV1 (FFmpeg's lossless intra codec) and
// xz -9 / zstd -19 of the raw frames.
//
//   bench_video [FRAMES] [WIDTH] [HEIGHT]     (default 8 640 480; 300 and 3000 frames with QV5_BENCH_SIZE)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/baselines.hpp"
#include "core/compress.hpp"
#include "tools/video/video.hpp"

namespace {

using qv5::video::Frame;

// Positions are computed from the frame number, not accumulated, so a frame's object placement
// does not depend on earlier frames. Objects are painted in array order, and a later one covers an
// earlier one where they overlap.
std::vector<Frame> generate(size_t count, size_t w, size_t h) {
  qv5::bench::XorShift rnd;
  // Frame takes the height first, matching `at(row, column)`. The background's random texture is
  // drawn once and copied into each frame, so it stays still over time.
  Frame bg(h, w);
  for (size_t i = 0; i < h; ++i)
    for (size_t j = 0; j < w; ++j)
      bg.at(i, j) = static_cast<int64_t>(110 + 40 * std::sin(i * 0.05) * std::cos(j * 0.031) + 20 * std::sin((i + j) * 0.2)) +
                    static_cast<int64_t>(rnd() % 9);
  struct Object {
    double y, x, vy, vx;
    size_t size;
    int base;
  } objects[] = {{40, 30, 1.0, 2.0, 64, 200}, {300, 400, -1.5, 1.0, 96, 60}, {200, 100, 0.5, -2.5, 48, 240}};
  std::vector<Frame> frames;
  frames.reserve(count);
  for (size_t t = 0; t < count; ++t) {
    Frame f = bg;
    for (const Object& o : objects) {
      // fabs turns an object around at zero, while fmod wraps it at the far edge. The second
      // object starts at y = 300 with speed -1.5: it reaches 0 at t = 200 and is back at 15 by t =
      // 210.
      const double oy = std::fmod(std::fabs(o.y + o.vy * static_cast<double>(t)), static_cast<double>(h));
      const double ox = std::fmod(std::fabs(o.x + o.vx * static_cast<double>(t)), static_cast<double>(w));
      for (size_t i = 0; i < o.size; ++i)
        for (size_t j = 0; j < o.size; ++j) {
          // Positions are cut to whole pixels, so a speed of -1.5 moves by 2 and 1 pixels in turn:
          // 300, 298, 297.
          const size_t y = static_cast<size_t>(oy) + i, x = static_cast<size_t>(ox) + j;
          // The texture depends on the offset within the object, so it travels with it; base 200
          // gives values from 161 to 200. Parts beyond the right or bottom edge are clipped.
          if (y < h && x < w) f.at(y, x) = o.base - static_cast<int>((i * 7 + j * 3) % 40);
        }
    }
    for (int64_t& v : f.v) {
      // A quarter of the pixels are picked, and a third of those draw 0, so about one pixel in six
      // changes by 1. The clamp keeps values within the single byte that the raw copy and the
      // GRAY8 frame store.
      const uint64_t r = rnd();
      if (r % 4 == 0) v += static_cast<int64_t>((r >> 8) % 3) - 1;  // slight noise
      v = std::clamp<int64_t>(v, 0, 255);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// `ok` starts false, so a result returned early is reported as a failed round trip.
struct Result {
  size_t bytes = 0;
  double enc = 0, dec = 0;
  bool ok = false;
};

// Encodes all frames into memory, then decodes those packets and checks each pixel against the
// input.
Result ffv1(const std::vector<Frame>& frames, size_t w, size_t h) {
  Result res;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
  const AVCodec* dcodec = avcodec_find_decoder(AV_CODEC_ID_FFV1);
  if (!codec || !dcodec) return res;
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = static_cast<int>(w);
  enc->height = static_cast<int>(h);
  enc->pix_fmt = AV_PIX_FMT_GRAY8;
  enc->time_base = {1, 25};
  enc->level = 3;
  // Codec private options have to be set before avcodec_open2 to take effect.
  av_opt_set(enc->priv_data, "coder", "range_def", 0);
  av_opt_set_int(enc->priv_data, "context", 1, 0);
  if (avcodec_open2(enc, codec, nullptr) < 0) return res;
  AVFrame* fr = av_frame_alloc();
  fr->format = AV_PIX_FMT_GRAY8;
  fr->width = enc->width;
  fr->height = enc->height;
  // Format, width and height must already be set, as the buffer's size is worked out from them.
  av_frame_get_buffer(fr, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<qv5::Bytes> packets;
  auto drain = [&] {
    // Receives until the encoder wants more input or has ended. Each payload is copied because the
    // unref gives up the packet's data.
    while (avcodec_receive_packet(enc, pkt) == 0) {
      packets.emplace_back(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
      av_packet_unref(pkt);
    }
  };
  res.enc = qv5::bench::time_it([&] {
    for (size_t t = 0; t < frames.size(); ++t) {
      // The encoder may still hold a reference to the previous frame's buffer; this call gives
      // `fr` a buffer of its own in that case.
      av_frame_make_writable(fr);
      // Rows are `linesize` bytes apart, which can exceed the width because of alignment padding.
      for (size_t i = 0; i < h; ++i)
        for (size_t j = 0; j < w; ++j) fr->data[0][i * fr->linesize[0] + j] = static_cast<uint8_t>(frames[t].at(i, j));
      fr->pts = static_cast<int64_t>(t);
      avcodec_send_frame(enc, fr);
      drain();
    }
    // A null frame starts the flush, and the drain after it collects packets the encoder was still
    // holding.
    avcodec_send_frame(enc, nullptr);
    drain();
  });
  for (const auto& p : packets) res.bytes += p.size();
  // The stream header is counted as well, since the decoder is handed it separately below.
  if (enc->extradata_size > 0) res.bytes += static_cast<size_t>(enc->extradata_size);

  AVCodecContext* dec = avcodec_alloc_context3(dcodec);
  dec->width = enc->width;
  dec->height = enc->height;
  if (enc->extradata_size > 0) {
    // FFmpeg's bit readers may read past the end of the data, hence the zeroed padding. The buffer
    // belongs to `dec` and is freed with it, so it has to come from FFmpeg's allocator.
    dec->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(enc->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(dec->extradata, enc->extradata, static_cast<size_t>(enc->extradata_size));
    dec->extradata_size = enc->extradata_size;
  }
  bool ok = avcodec_open2(dec, dcodec, nullptr) >= 0;
  size_t got = 0;
  AVFrame* out = av_frame_alloc();
  // The pixel comparison runs inside the timed block, so its cost is part of the decode figure.
  res.dec = qv5::bench::time_it([&] {
    for (const auto& p : packets) {
      av_new_packet(pkt, static_cast<int>(p.size()));
      std::memcpy(pkt->data, p.data(), p.size());
      avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(dec, out) == 0) {
        for (size_t i = 0; i < h && ok; ++i)
          for (size_t j = 0; j < w; ++j)
            if (out->data[0][i * out->linesize[0] + j] != frames[got].at(i, j)) ok = false;
        ++got;
      }
    }
  });
  // The count is checked too, so a decoder that returns too few frames does not pass on matching
  // pixels alone.
  res.ok = ok && got == frames.size();
  av_frame_free(&out);
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avcodec_free_context(&enc);
  return res;
}

void row(const char* name, const Result& r, size_t frames, size_t pixels) {
  std::printf("  %-16s %14zu %10.4f %12.2f %12.2f%s\n", name, r.bytes,
              static_cast<double>(r.bytes) / static_cast<double>(pixels), r.enc > 0 ? frames / r.enc : 0.0,
              r.dec > 0 ? frames / r.dec : 0.0, r.ok ? "" : "  (round trip FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  // The codec encodes a fraction of a frame per second: the quick run takes 8.
  const size_t count = argc > 1                          ? std::strtoull(argv[1], nullptr, 10)
                       : qv5::bench::bench_size() > 10 ? qv5::bench::scaled(30)
                                                       : 8;
  const size_t w = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 640;
  const size_t h = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 480;
  const std::vector<Frame> frames = generate(count, w, h);
  // One byte per pixel makes this the raw size as well: 8 frames of 640x480 give 2,457,600.
  const size_t pixels = count * w * h;
  qv5::Bytes raw;
  raw.reserve(pixels);
  for (const Frame& f : frames)
    for (int64_t v : f.v) raw.push_back(static_cast<char>(v));

  Result q;
  qv5::Bytes blob;
  q.enc = qv5::bench::time_it([&] { blob = qv5::video::encode_frames(frames); });
  q.bytes = blob.size();
  std::vector<Frame> back;
  q.dec = qv5::bench::time_it([&] { back = qv5::video::decode_frames(blob); });
  q.ok = back == frames;
  size_t inter = 0;
  // Reads one mode byte per frame starting at offset 19 of the blob, so this count depends on the
  // layout `encode_frames` writes and must change with it.
  for (size_t i = 0; i < count; ++i) inter += static_cast<uint8_t>(blob[19 + i]) == qv5::video::M_INTER;

  const Result f = ffv1(frames, w, h);
  Result xz, zs;
  // `c` is shared by both compressors, so the xz round trip has to finish before zstd overwrites
  // it.
  qv5::Bytes c;
  xz.enc = qv5::bench::time_it([&] { c = qv5::xz_compress(raw, 9); });
  xz.bytes = c.size();
  xz.dec = qv5::bench::time_it([&] { xz.ok = qv5::xz_decompress(c, raw.size()).data == raw; });
  zs.enc = qv5::bench::time_it([&] { c = qv5::zstd_compress(raw, 19); });
  zs.bytes = c.size();
  zs.dec = qv5::bench::time_it([&] { zs.ok = qv5::zstd_decompress(c, raw.size()).data == raw; });

  std::printf("%zu frames of %zux%zu greyscale (%zu raw bytes), %zu motion-compensated\n", count, w, h, pixels, inter);
  std::printf("  %-16s %14s %10s %12s %12s\n", "method", "bytes", "bytes/px", "enc frames/s", "dec frames/s");
  row("qv5 video", q, count, pixels);
  row("FFV1 (libavcodec)", f, count, pixels);
  row("xz -9 raw", xz, count, pixels);
  row("zstd -19 raw", zs, count, pixels);
  // One failed round trip among the four methods is enough for a nonzero exit status, including
  // FFV1 when libavcodec lacks its encoder or decoder.
  return q.ok && f.ok && xz.ok && zs.ok ? 0 : 1;
}
