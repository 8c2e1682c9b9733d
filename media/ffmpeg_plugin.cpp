// The FFmpeg plug-in of qv5_media: decodes the first video stream of a file
// to RGB24 frames (libavformat, libavcodec, libswscale).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <string>
#include <vector>

#include "media/video_plugin.hpp"

namespace {

struct Decoder {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  ~Decoder() {
    sws_freeContext(sws);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
};

int fail(char* err, size_t errlen, const char* what, int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = "";
  if (rc < 0) av_strerror(rc, buf, sizeof buf);
  std::snprintf(err, errlen, "%s%s%s", what, rc < 0 ? ": " : "", buf);
  return -1;
}

}  // namespace

extern "C" int qv5_media_decode_video(const char* path, int64_t max_frames, int64_t every, void* ctx,
                                      qv5_media_frame_fn on_frame, char* err, size_t errlen) {
  // Failures come back through `err`; FFmpeg's own log would only add noise.
  av_log_set_level(AV_LOG_QUIET);
  Decoder d;
  if (!d.frame || !d.pkt) return fail(err, errlen, "out of memory", 0);
  // The path names a local file and nothing else: the "file:" prefix keeps
  // a name such as "http://..." or "concat:a|b" from choosing a protocol, and
  // the whitelist keeps the demuxer itself from opening anything but files.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  const std::string url = std::string("file:") + path;
  int rc = avformat_open_input(&d.fmt, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) return fail(err, errlen, "cannot open the video", rc);
  if ((rc = avformat_find_stream_info(d.fmt, nullptr)) < 0) return fail(err, errlen, "cannot read the video", rc);
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(d.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return fail(err, errlen, "no decodable video stream", stream);
  d.dec = avcodec_alloc_context3(codec);
  if (!d.dec) return fail(err, errlen, "out of memory", 0);
  if ((rc = avcodec_parameters_to_context(d.dec, d.fmt->streams[stream]->codecpar)) < 0 ||
      (rc = avcodec_open2(d.dec, codec, nullptr)) < 0)
    return fail(err, errlen, "cannot open the video decoder", rc);

  int64_t position = 0, selected = 0;
  std::vector<uint8_t> rgb;
  bool stop = false;
  // Drains the frames the decoder holds; false on an error.
  auto drain = [&]() -> bool {
    while (!stop) {
      rc = avcodec_receive_frame(d.dec, d.frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return false;
      if (position++ % every == 0) {
        const int w = d.frame->width, h = d.frame->height;
        d.sws = sws_getCachedContext(d.sws, w, h, static_cast<AVPixelFormat>(d.frame->format), w, h,
                                     AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!d.sws || w <= 0 || h <= 0) {
          rc = AVERROR(EINVAL);
          return false;
        }
        rgb.resize(static_cast<size_t>(w) * h * 3);
        uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int stride[4] = {w * 3, 0, 0, 0};
        sws_scale(d.sws, d.frame->data, d.frame->linesize, 0, h, dst, stride);
        if (!on_frame(ctx, static_cast<uint32_t>(h), static_cast<uint32_t>(w), rgb.data()) ||
            ++selected >= max_frames)
          stop = true;
      }
      av_frame_unref(d.frame);
    }
    return true;
  };
  while (!stop && av_read_frame(d.fmt, d.pkt) >= 0) {
    if (d.pkt->stream_index == stream) {
      rc = avcodec_send_packet(d.dec, d.pkt);
      av_packet_unref(d.pkt);
      if (rc < 0 && rc != AVERROR(EAGAIN)) return fail(err, errlen, "cannot decode the video", rc);
      if (!drain()) return fail(err, errlen, "cannot decode the video", rc);
    } else {
      av_packet_unref(d.pkt);
    }
  }
  if (!stop) {
    avcodec_send_packet(d.dec, nullptr);  // flush the delayed frames
    if (!drain()) return fail(err, errlen, "cannot decode the video", rc);
  }
  return 0;
}
