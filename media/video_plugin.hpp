// The interface between qv5_media and its FFmpeg plug-in
// (libqv5_media_ffmpeg.so), which is loaded only when a video that is not
// raw YUV4MPEG2 is read, so the rest of the library needs no FFmpeg.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Called once per selected frame: H x W x 3 RGB bytes, rows first. Returns
// false to stop the decoding.
typedef bool (*qv5_media_frame_fn)(void* ctx, uint32_t h, uint32_t w, const uint8_t* rgb);

// Decodes the first video stream of `path` in display order and hands every
// `every`-th frame (positions 0, every, 2*every, ...) to `on_frame`, until
// `max_frames` were handed over or the stream ends. Returns 0, or -1 with a
// message in err (NUL-terminated, at most errlen bytes).
int qv5_media_decode_video(const char* path, int64_t max_frames, int64_t every, void* ctx,
                           qv5_media_frame_fn on_frame, char* err, size_t errlen);
}

#define QV5_MEDIA_DECODE_SYMBOL "qv5_media_decode_video"
