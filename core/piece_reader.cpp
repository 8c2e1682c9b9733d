#include "core/piece_reader.hpp"

#include "core/errors.hpp"
#include "core/varint.hpp"

namespace qv5 {

void PieceReader::throw_exhausted() { throw IndexError("list index out of range"); }

u128 PieceReader::varint() {
  if (view_.size() - pos_ < kMaxVarint) ensure(kMaxVarint);
  const auto d = decode_varint(view_, pos_);
  pos_ = d.pos;
  return d.value;
}

bool PieceReader::fill() {
  if (ended_) return false;
  Bytes piece = source_();
  if (piece.empty()) {
    ended_ = true;
    return false;
  }
  // What was read goes; views handed out before this call end here.
  buf_.erase(0, pos_);
  pos_ = 0;
  if (buf_.empty()) buf_.swap(piece);
  else buf_.append(piece);
  view_ = buf_;
  return true;
}

BytesView PieceReader::next_slow() {
  size_t scanned = view_.size() - pos_;  // unread bytes known to hold no line feed
  while (fill()) {
    const size_t at = view_.find('\n', pos_ + scanned);
    if (at != BytesView::npos) {
      const BytesView entry = view_.substr(pos_, at - pos_);
      pos_ = at + 1;
      return entry;
    }
    scanned = view_.size() - pos_;
  }
  done_ = true;
  const BytesView entry = view_.substr(pos_);
  pos_ = view_.size();
  return entry;
}

void PieceReader::next_entries(size_t n, std::vector<BytesView>& out) {
  out.clear();
  if (n == 0) return;
  if (done_) throw_exhausted();
  // Ends of the entries found so far, as offsets from pos_, which stays put
  // until all are found so that a refill keeps them.
  std::vector<size_t>& ends = ends_;
  ends.clear();
  size_t from = 0;
  bool last = false;
  while (ends.size() < n) {
    const size_t at = view_.find('\n', pos_ + from);
    if (at != BytesView::npos) {
      ends.push_back(at - pos_);
      from = at - pos_ + 1;
      continue;
    }
    const size_t unread = view_.size() - pos_;
    from = unread;  // no line feed before it that was not counted
    if (!fill()) {
      ends.push_back(unread);
      last = true;
      break;
    }
  }
  size_t begin = 0;
  for (size_t e : ends) {
    out.push_back(view_.substr(pos_ + begin, e - begin));
    begin = e + 1;
  }
  pos_ = last ? view_.size() : pos_ + begin;
  done_ = last;
}

}  // namespace qv5
