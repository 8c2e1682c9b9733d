// The family sniffing of `qv5 compress auto` on bytes at hand.
#pragma once

#include <string>

#include "engine/qv5.hpp"

namespace qv5::detail {

// The family of a file whose head (sniff_head: its first HEAD_BYTES, or its
// first lines where those are longer) is `head`, as detect_family judges a
// file's head: for bytes that are no file on this machine (the first bytes a
// server sent).
Family family_of_bytes(BytesView head);

// Whether `head`, the whole of a file (at most LONG_HEAD_BYTES; a longer one
// is not judged, its end unseen), is one JSON object on one line: NDJSON of
// one row, which qjson reads as such, though the family sniffing calls it a
// document (it takes two lines to tell NDJSON from one).
bool one_object_line(BytesView head);
// The family a query road names a file by, judged on `head`, its head
// (`whole`: all of it): family_of_bytes, except that one JSON object on one
// line is "ndjson", as queryable_selection takes a file on this machine.
std::string queryable_family_of_bytes(BytesView head, bool whole);

}  // namespace qv5::detail
