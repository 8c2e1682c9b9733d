// Pieces of the line model that the encoder and decoder share with it.
#pragma once

#include <vector>

#include "core/bytes.hpp"

namespace qv5::detail {

// templatize() into buffers the caller reuses from line to line.
void templatize_into(BytesView line, Bytes& tmpl, std::vector<BytesView>& vars);
// fill() over the `nvars` variables at `vars`, appended to `out`.
void append_fill(Bytes& out, BytesView tmpl, const BytesView* vars, size_t nvars);

}  // namespace qv5::detail
