// The DICOM reading that the codec needs, on DCMTK: the value of the top-level
// PixelData element as it stands in the file, the image geometry attributes
// and whether the transfer syntax is a compressed one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/errors.hpp"

namespace qv5::detail {

// The file could not be read far enough to give its pixel value; `kind()`
// names the failure (it ends the verbatim reason).
class DicomReadFailure : public Error {
 public:
  DicomReadFailure(const char* kind, const std::string& msg) : Error(msg), kind_(kind) {}
  const char* kind() const noexcept override { return kind_; }

 private:
  const char* kind_;
};

// One geometry attribute: absent (also when empty), one non-negative integer,
// or something else (several values, a negative or non-integer value).
struct DicomAttr {
  enum State { ABSENT, VALUE, BAD } state = ABSENT;
  uint64_t value = 0;
};

struct ParsedDicom {
  // Encapsulated values are rebuilt as their items (tag, length, fragment)
  // without the closing delimiter, which is how they stand in the file.
  Bytes pixel_value;
  // True or false for a transfer syntax the toolkit knows; nothing when the
  // file meta information or its UID is missing or unknown.
  std::optional<bool> compressed;
  DicomAttr rows, cols, samples, bits;
};

// Throws DicomReadFailure when the bytes are not readable DICOM with pixel data.
ParsedDicom parse_dicom(BytesView raw);

}  // namespace qv5::detail
