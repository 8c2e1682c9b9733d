// Base64 text of bytes: the standard alphabet (A-Z a-z 0-9 + /), "=" padding
// to a multiple of four characters, no line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace qv5 {

std::string base64_encode(BytesView data);

// The bytes of strict base64 text: the standard alphabet, "=" padding
// required, no blanks, and only the canonical text of its bytes (no stray
// bits under the padding); nullopt otherwise.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace qv5
