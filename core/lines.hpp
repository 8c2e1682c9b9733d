// Splitting text at "\n" the way the line codecs read a file: the pieces are
// views into the text, without their line feeds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

// Appends every piece between line feeds to `out`, the last one included
// even when empty: "a\nb" -> a, b; "a\n" -> a, ""; "" -> "".
void split_at_newlines(BytesView text, std::vector<BytesView>& out);

struct TextLines {
  std::vector<BytesView> lines;
  bool trailing_newline = false;
};
// The lines of a text: a final line feed sets the flag and adds no empty last
// line ("a\n" -> a; "a" -> a; "" -> one empty line, no flag).
TextLines split_text_lines(BytesView text);

// Entries of a stream joined by "\n", read front to back. The stream holds one
// entry more than it has line feeds (an empty stream is one empty entry);
// reading past the last is an IndexError.
class JoinedReader {
 public:
  explicit JoinedReader(BytesView s) : s_(s) {}
  BytesView next();

 private:
  BytesView s_;
  size_t pos_ = 0;
  bool done_ = false;
};

// Appends entries joined by "\n" (no entries and one empty entry both give an
// empty stream).
struct JoinedWriter {
  Bytes data;
  bool any = false;
  void add(BytesView entry) {
    if (any) data.push_back('\n');
    data.append(entry);
    any = true;
  }
};

// The lines kept by a line limit: the first n, or for a negative n all but the
// last |n| (the rule every codec and harness shares).
size_t kept_line_count(size_t total, std::optional<int64_t> max_lines);

}  // namespace qv5
