// Base64 text of bytes: the standard alphabet (A-Z a-z 0-9 + /), "=" padding
// to a multiple of four characters, no line breaks.
#pragma once

#include <string>

#include "core/bytes.hpp"

namespace qv5 {

std::string base64_encode(BytesView data);

}  // namespace qv5
