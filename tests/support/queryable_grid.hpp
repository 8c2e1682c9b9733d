// A queryable container (qcolumnar or qjson) crafted as an attacker would:
// its meta claims a grid of many row groups and its index is a run of zero
// bytes, each a one-byte entry of an empty block. The run compresses to a
// few kilobytes and stays within what the container's size lets its streams
// inflate to, but a reader that made a record of every entry would hold
// many times the run.
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/varint.hpp"

namespace qv5::test {

// `streams` in the layout of `domain` with a meta that claims `groups` row
// groups of one row each (as many lines and structured rows, the rest as it
// was) and an index of `zeros` zero bytes. `prefix` names the streams of
// one template of a qjson2 container ("t0:").
inline StreamMap grown_grid(const std::string& domain, StreamMap streams, uint64_t groups, size_t zeros,
                            const std::string& prefix = "") {
  const Bytes meta = streams.at(prefix + "meta");
  const auto nlines = decode_varint(meta, 0);
  size_t pos = nlines.pos + 1;  // the trailing flag
  Bytes grown;
  put_varint(grown, groups);
  grown += meta.substr(nlines.pos, 1);
  if (domain == "qcolumnar") {  // the delimiter
    const auto dlen = decode_varint(meta, pos);
    grown += meta.substr(pos, dlen.pos - pos + static_cast<size_t>(dlen.value));
    pos = dlen.pos + static_cast<size_t>(dlen.value);
  } else if (domain != "qjson") {
    throw ValueError("no queryable layout: " + domain);
  }
  const auto ncols = decode_varint(meta, pos);
  const auto rg = decode_varint(meta, ncols.pos);
  const auto n_struct = decode_varint(meta, rg.pos);
  const auto nrg = decode_varint(meta, n_struct.pos);
  grown += meta.substr(pos, ncols.pos - pos);
  for (uint64_t v : {uint64_t(1), groups, groups}) put_varint(grown, v);
  grown += meta.substr(nrg.pos);
  streams.set(prefix + "meta", grown);
  streams.set(prefix + "index", Bytes(zeros, '\0'));
  return streams;
}

}  // namespace qv5::test
