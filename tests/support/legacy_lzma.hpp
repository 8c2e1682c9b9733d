// A legacy .lzma stream (the LZMA_Alone format) of a byte string, for the
// decoders that accept it beside .xz.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>

#include "core/bytes.hpp"

namespace qv5::test {

inline Bytes lzma_alone(BytesView data) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
  Bytes out(data.size() + 1024, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  lzma_ret r;
  while ((r = lzma_code(&s, LZMA_FINISH)) == LZMA_OK) {
  }
  EXPECT_EQ(r, LZMA_STREAM_END);
  out.resize(s.total_out);
  lzma_end(&s);
  return out;
}

}  // namespace qv5::test
