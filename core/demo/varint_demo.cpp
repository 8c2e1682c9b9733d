// Prints the varint, signed varint and vocabulary encodings of a few values
// and checks that each reads back unchanged.
#include <cstdio>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "core/varint.hpp"

int main() {
  using namespace qv5;
  int bad = 0;
  for (int64_t v : {int64_t(0), int64_t(127), int64_t(300), INT64_MAX}) {
    Bytes b = encode_varint(v);
    // The values in this list are not negative, so the cast to the unsigned type keeps them
    // unchanged.
    bool ok = decode_varint(b, 0).value == static_cast<u128>(v);
    bad += !ok;
    std::printf("varint %-20lld %-32s %s\n", static_cast<long long>(v), bytes_repr(b).c_str(),
                ok ? "ok" : "MISMATCH");
  }
  // INT64_MIN is the edge case here: its magnitude does not fit in int64_t.
  for (int64_t v : {int64_t(-1), int64_t(64), INT64_MIN}) {
    Bytes b = encode_signed_varint(v);
    bool ok = decode_signed_varint(b, 0).value == v;
    bad += !ok;
    std::printf("signed %-20lld %-32s %s\n", static_cast<long long>(v), bytes_repr(b).c_str(),
                ok ? "ok" : "MISMATCH");
  }
  // The empty entry sits between two others, so the comparison also shows that a zero-length
  // string keeps its place.
  std::vector<std::string> vocab = {"sshd", "", "Failed password"};
  Bytes vb = encode_vocab(vocab);
  bool ok = decode_vocab(vb) == vocab;
  bad += !ok;
  std::printf("vocab  %-20zu %-32s %s\n", vocab.size(), bytes_repr(vb).c_str(), ok ? "ok" : "MISMATCH");
  // A mismatch does not stop the run; any number of them gives status 1.
  return bad ? 1 : 0;
}
