// The pieces both of the engine's roads use: the whole-file road (batch
// compress, decompress and verify) and the frame road (framed stream files
// and the queryable streaming encode). Each road includes this and depends on
// it alone, never on the other road. The input a road reads whole is vouched
// for through core's InputFile, which both use the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/input_file.hpp"
#include "engine/qv5.hpp"

namespace qv5::detail {

// The frames of a framed stream file (`blob`, without its trailer) decoded
// in order to `put`, their output together within `ceiling`; returns what
// decoded them, as the report names it: the codec's domain when it decoded
// a frame, else "raw" (every frame stored raw, or none: the header's codec
// id took no part, and nothing vouches for it). The words of the streaming
// reader for a malformed file.
std::string decode_frames(BytesView blob, uint64_t ceiling, const DecodeSink& put);
// The same file's header and frame lengths checked, nothing inflated: a
// file cut within a frame, or one whose frame's stream set reaches past the
// frame, is refused in those words. Returns how many frames are stream sets
// of the codec (the others are raw frames).
uint64_t check_frames(BytesView blob);
// The smallest frame of each kind (a stream set of the codec, a raw frame)
// decoded alone, the output dropped.
void check_smallest_frames(BytesView blob, uint64_t ceiling);
// The name decode_frames gives a file whose header names `id` and whose
// codec decodes `codec_frames` of its frames.
std::string frames_decoder(int id, uint64_t codec_frames);

// The text after the last "/".
std::string_view base_name(std::string_view path);

// limit_to_container and quote_aware_for (engine/qv5.hpp) are defined with
// these.

}  // namespace qv5::detail
