// What a DICOM file's own header says of its image, read from the bytes
// before its pixel value (the codec's "pre" stream).
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/dicom_codec/dicom_codec.hpp"
#include "core/bytes.hpp"

namespace qv5::detail {

// One attribute: absent (or zero, or empty), or its value.
using HeaderValue = std::optional<uint64_t>;

struct HeaderGeometry {
  HeaderValue rows, cols, samples, bits_allocated, bits_stored;
  // The length the PixelData element gives its value; nothing when it is
  // undefined (the form of encapsulated data, never of native pixels).
  HeaderValue pixel_length;
};

// The top-level Rows, Columns, SamplesPerPixel, BitsAllocated and
// BitsStored of the file whose bytes up to its pixel value are `pre`, or
// nothing when those bytes are not a header this reading can vouch for:
// no file meta information, a deflated or unreadable data set, an attribute
// twice or not one non-negative integer, or a walk that does not end
// exactly at the PixelData element's value.
std::optional<HeaderGeometry> read_header_geometry(BytesView pre);

// Whether `pre` declares the image `g` describes: rows, columns, samples
// (1 when absent) and bits allocated (8 when absent) equal, and bits stored
// no more than bits allocated. An image payload is made only of a file
// whose header passes, and decoded only where it still does.
bool header_declares(BytesView pre, const DicomGeometry& g);

// Whether the PixelData value that `pre` declares holds `value` bytes (an
// image and the pad after it): the value's length is defined and no less.
// The file was that long where the encoder read it, so an image payload is
// made only where this holds, and a container whose image would not fit
// the file it rebuilds is refused before any decoder starts.
bool header_holds(BytesView pre, u128 value);

}  // namespace qv5::detail
