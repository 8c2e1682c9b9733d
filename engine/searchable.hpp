// The codec choice of `--optimize query` on the roads where a user asks it.
#pragma once

#include <string>

#include "engine/qv5.hpp"

namespace qv5 {

// The choice `--optimize query` makes where the user asks it of a file
// (`qv5 compress auto`, the desktop's compress): the queryable codec that
// reads the file, found without a trial, else auto's choice under "query".
// The roads that store files unasked (the store, the tiering programs)
// call auto_select as it is.
Selection searchable_select(const std::string& path);

}  // namespace qv5
