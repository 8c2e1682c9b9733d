// The family sniffing of `qv5 compress auto` on bytes at hand.
#pragma once

#include "engine/qv5.hpp"

namespace qv5::detail {

// The family of a file whose first bytes (at most HEAD_BYTES) are `head`,
// as detect_family judges a file's head: for bytes that are no file on this
// machine (the first bytes a server sent).
Family family_of_bytes(BytesView head);

}  // namespace qv5::detail
