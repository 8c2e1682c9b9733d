// A codec stream read from the front a part at a time: from the whole stream
// held in memory, or from a source that hands it out in pieces (a stream the
// engine decoded to a scratch file), so that a decoder of a large container
// never holds all of its streams at once. Entries are taken as JoinedReader
// takes them, bytes and varints as ByteCursor reads them, with the same
// errors; over a whole stream nothing is copied.
#pragma once

#include <functional>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

// The next piece of a stream; empty once the stream has ended.
using PieceSource = std::function<Bytes()>;

class PieceReader {
 public:
  explicit PieceReader(BytesView whole) : view_(whole), ended_(true) {}
  explicit PieceReader(PieceSource source) : source_(std::move(source)) {}
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // The next entry of a stream joined by "\n" (the last entry is what
  // follows the last line feed, empty included); IndexError "list index out
  // of range" past it. The view holds until the next call on this reader.
  BytesView next() {
    if (done_) throw_exhausted();
    const size_t at = view_.find('\n', pos_);
    if (at == BytesView::npos) return next_slow();
    const BytesView entry = view_.substr(pos_, at - pos_);
    pos_ = at + 1;
    return entry;
  }
  // True once the last entry was taken.
  bool done() const { return done_; }
  // Up to `n` next entries into `out` (fewer when the last one comes
  // first), all held until the next call on this reader.
  void next_entries(size_t n, std::vector<BytesView>& out);

  // The next byte, or -1 at the end of the stream.
  int byte() {
    if (pos_ == view_.size() && !fill()) return -1;
    return static_cast<unsigned char>(view_[pos_++]);
  }
  // The next varint; decode_varint's errors when the stream ends in one.
  u128 varint();

 private:
  static constexpr size_t kMaxVarint = 10;
  [[noreturn]] static void throw_exhausted();
  BytesView next_slow();
  // Appends the source's next piece after what is still unread; false once
  // the source has ended.
  bool fill();
  // Reads on until `n` bytes are unread or the source has ended.
  void ensure(size_t n) {
    while (view_.size() - pos_ < n && fill()) {
    }
  }

  BytesView view_;  // the bytes at hand: the whole stream, or buf_
  size_t pos_ = 0;  // the first unread byte of view_
  Bytes buf_;
  std::vector<size_t> ends_;  // next_entries' own
  PieceSource source_;
  bool ended_ = false;  // nothing more comes from the source
  bool done_ = false;   // the last entry was taken
};

}  // namespace qv5
