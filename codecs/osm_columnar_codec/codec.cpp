// The columnar OSM encoder and decoder: the element model of LosslessOSM
// with one stream per field.
#include "codecs/osm_columnar_codec/osm_columnar_codec.hpp"
#include "core/codec.hpp"

namespace qv5 {

namespace {

// Indices into osm_columnar::STREAM_NAMES.
enum Stream : size_t {
  META, OPCODES, TAG_KEYS, ROLES, VERBATIM,
  N_ID, N_VER, N_TS, N_LAT, N_LON, N_TAGCNT, N_TAGKEY, N_TAGVAL,
  W_ID, W_VER, W_TS, W_NDCNT, W_NDREF, W_TAGCNT, W_TAGKEY, W_TAGVAL,
  R_ID, R_VER, R_TS, R_MEMCNT, R_MEMTYPE, R_MEMREF, R_MEMROLE, R_TAGCNT, R_TAGKEY, R_TAGVAL,
  STREAM_COUNT
};
static_assert(STREAM_COUNT == osm_columnar::STREAM_NAMES.size());

// The field table over per-stream slots, in stream order from N_ID on.
template <class T>
OsmFields<T*> fields_of(T* s) {
  return {&s[N_ID],     &s[N_VER],     &s[N_TS],      &s[N_LAT],     &s[N_LON],
          &s[N_TAGCNT], &s[N_TAGKEY],  &s[N_TAGVAL],  &s[W_ID],      &s[W_VER],
          &s[W_TS],     &s[W_NDCNT],   &s[W_NDREF],   &s[W_TAGCNT],  &s[W_TAGKEY],
          &s[W_TAGVAL], &s[R_ID],      &s[R_VER],     &s[R_TS],      &s[R_MEMCNT],
          &s[R_MEMTYPE], &s[R_MEMREF], &s[R_MEMROLE], &s[R_TAGCNT],  &s[R_TAGKEY],
          &s[R_TAGVAL]};
}

}  // namespace

EncodeResult ColumnarOSM::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Scope scope = read_scope(path, max_lines);
  OsmBlocks cut = cut_blocks(scope.lines);
  build_vocabularies();

  std::array<Bytes, STREAM_COUNT> s;
  EncodeResult res;
  res.stats = write_blocks(cut, scope.lines, s[OPCODES], s[VERBATIM], fields_of(s.data()),
                           /*coord_deltas=*/true);
  s[META] = Bytes(1, scope.trailing_nl ? '\x01' : '\x00');
  s[TAG_KEYS] = encode_vocab(tag_keys_);
  s[ROLES] = encode_vocab(roles_);
  for (size_t i = 0; i < STREAM_COUNT; ++i)
    res.streams.set(std::string(osm_columnar::STREAM_NAMES[i]), std::move(s[i]));
  res.original = std::move(scope.original);
  return res;
}

void ColumnarOSM::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  // The streams every file needs are looked up first; an element stream only
  // when an element first reads it.
  const bool trailing_nl = detail::trailing_newline_flag(streams.at("meta"));
  const Bytes& opcodes = streams.at("opcodes");
  const std::vector<std::string> keys = decode_vocab(streams.at("tag_keys"));
  const std::vector<std::string> roles = decode_vocab(streams.at("roles"));
  detail::StreamReader verbatim(streams.at("verbatim"));
  std::vector<detail::StreamReader> readers;
  readers.reserve(STREAM_COUNT);
  for (std::string_view name : osm_columnar::STREAM_NAMES) readers.emplace_back(streams, std::string(name));
  detail::decode_blocks(opcodes, verbatim, keys, roles, fields_of(readers.data()), /*coord_deltas=*/true,
                        trailing_nl, decode_limit, sink);
}

Bytes ColumnarOSM::decode(const StreamMap& streams) {
  Bytes out;
  decode_to(streams, [&](BytesView piece) { out.append(piece); });
  return out;
}

QV5_REGISTER_CODEC("osm", [](const CodecOptions&) { return std::make_unique<ColumnarOSM>(); })

}  // namespace qv5
