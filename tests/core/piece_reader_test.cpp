// A stream read through pieces of any size reads as the whole stream does:
// entries (held together across refills), bytes, varints and the errors at
// its end.
#include "core/piece_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"

namespace qv5 {
namespace {

using namespace std::string_literals;

PieceSource pieces_of(const Bytes& whole, size_t size) {
  return [whole, size, at = size_t(0)]() mutable {
    const Bytes piece = whole.substr(std::min(at, whole.size()), size);
    at += piece.size();
    return piece;
  };
}

// What a reader gives for a fixed script of reads: entries in groups of
// one, three and two, then a byte, then a varint, over and over.
std::vector<std::string> script(PieceReader& r) {
  std::vector<std::string> got;
  std::vector<BytesView> group;
  try {
    for (int round = 0; round < 100; ++round) {
      got.push_back("e:" + std::string(r.next()));
      for (size_t n : {size_t(3), size_t(2)}) {
        if (r.done()) break;
        r.next_entries(n, group);
        std::string joined;
        for (BytesView v : group) joined += "[" + std::string(v) + "]";
        got.push_back("g:" + joined);
      }
      got.push_back("b:" + std::to_string(r.byte()));
      got.push_back("v:" + std::to_string(static_cast<uint64_t>(r.varint())));
    }
  } catch (const IndexError& e) {
    got.push_back("IndexError "s + e.what());
  } catch (const ValueError& e) {
    got.push_back("ValueError "s + e.what());
  }
  return got;
}

TEST(PieceReader, PiecesOfAnySizeReadAsTheWholeStream) {
  const std::vector<Bytes> streams = {
      "",
      "\n",
      "alpha\nbeta\ngamma\n\ndelta epsilon zeta\neta\x85\x01theta\niota\n\n\n"s,
      "one long entry without a line feed at all, longer than any piece",
      "a\nb\nc\nd\ne\nf\ng\nh\n\x96\x01\n\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s,  // a varint too long
      "x\ny\nz\nw\nv\n\x80\x80"s,  // a varint cut short
  };
  for (const Bytes& s : streams) {
    PieceReader whole{BytesView(s)};
    const std::vector<std::string> want = script(whole);
    for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64)}) {
      PieceReader pieces(pieces_of(s, size));
      EXPECT_EQ(script(pieces), want) << "stream " << testing::PrintToString(s) << " in pieces of " << size;
    }
  }
}

}  // namespace
}  // namespace qv5
