// The words a service names an object it cannot serve with: the system's
// own sentence, never the name of an error's kind.
#include "services/s3_common/refusals.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace qv5::s3 {
namespace {

TEST(Refusals, TheReasonIsSaidInTheSystemsWords) {
  const std::string damaged = "it is damaged, cut short or another kind of file";
  struct Case {
    std::exception_ptr failure;
    std::string words;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(QV5Error("corrupt backend stream (LZMAError)")), "corrupt backend stream"},
      {std::make_exception_ptr(QV5Error("corrupt backend stream (EOFError)")), "corrupt backend stream"},
      {std::make_exception_ptr(QV5Error("not a QV-5 file (bad magic b'QV5 ')")), "not a QV-5 file (bad magic b'QV5 ')"},
      {std::make_exception_ptr(ValueError("corrupt zstd block")), "corrupt zstd block"},
      {std::make_exception_ptr(KeyError("embed")), damaged},
      {std::make_exception_ptr(IndexError("list index out of range")), damaged},
      {std::make_exception_ptr(UnicodeDecodeError("'utf-8' codec can't decode byte 0xff")), damaged},
      {std::make_exception_ptr(LZMAError("Corrupt input data")), damaged},
      {std::make_exception_ptr(EOFError("Compressed file ended before the end-of-stream marker was reached")),
       damaged},
      {std::make_exception_ptr(StructError("unpack requires a buffer of 8 bytes")), damaged},
      {std::make_exception_ptr(OSError(EIO, "/proc/self/fd/7")), "its file cannot be read (Input/output error)"},
      {std::make_exception_ptr(ExitRequest{2}), "its decode does not give back what was stored"},
      {std::make_exception_ptr(QV5Error("line one\nline two")), "line one line two"},
  };
  for (const Case& c : cases) {
    const std::string words = failure_words(c.failure);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(refusal_sentence("k/a.log", c.failure), "the object 'k/a.log' cannot be read back: " + c.words);
  }
}

}  // namespace
}  // namespace qv5::s3
