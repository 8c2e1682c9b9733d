// Makes the codec available to the engine under the domain "columnar".
#include "codecs/columnar_codec/columnar_codec.hpp"

namespace qv5 {
QV5_REGISTER_CODEC("columnar", [](const CodecOptions& o) -> std::unique_ptr<Codec> {
  return std::make_unique<ColumnarDelimited>(o.delimiter, o.quote_aware);
})
}  // namespace qv5
