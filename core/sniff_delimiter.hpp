// The delimiter of a delimited text, sniffed from a sample of its head.
//
// The candidates are ",", TAB, ";" and "|". The sample is read as a CSV
// reader reads it: a quote opens a field at the start of a record or right
// after a candidate, a doubled quote inside stands for one, and whatever a
// quoted field holds (delimiters, line breaks) belongs to the field; outside
// quotes a record ends at any line break (CR LF is one). Blank records do not
// count, nor does a record the sample's end cuts inside quotes; at most the
// first 200 records count. For each candidate the most common count per
// record (the first one seen on a tie) scores its share of the records times
// the count; the best positive score wins, the earlier candidate on a tie.
// Fewer than three records give no delimiter. A quote left open with fewer
// than three records before it (a stray quote, no CSV) falls back to
// counting on the physical lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv5 {

std::optional<std::string> sniff_delimiter(std::u32string_view sample_text);

}  // namespace qv5
