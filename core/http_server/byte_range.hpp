// Single byte ranges of an HTTP Range header, read against an entity whose
// length is known. Every service that serves ranges reads them here and adds
// nothing of its own.
//
// Accepted: "bytes=" (exactly so: lower case, nothing before it) followed by
// first-last, first- or -suffix; a value without "-" reads as first-. Each
// number is ASCII digits with one optional sign and blanks around it; numbers
// are unbounded, so a huge one compares beyond every entity in its direction
// instead of wrapping. A list of ranges is malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/errors.hpp"

namespace qv5::http {

// The inclusive span (start, end) of the entity that `rng` selects, or
// nullopt for the whole entity (no header, an empty one, another unit).
// Throws ValueError for a malformed value ("suffix length must be positive"
// for a suffix of zero or less) and RangeNotSatisfiable for a well-formed
// range that selects nothing of `total` bytes.
std::optional<std::pair<uint64_t, uint64_t>> parse_byte_range(std::optional<std::string_view> rng, uint64_t total);

}  // namespace qv5::http
