// Pieces the in-memory and the streaming encode share, so that their
// streams cannot drift apart.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/queryable_ndjson/queryable_ndjson.hpp"

namespace qv5::detail {

// Whether a line's segments are exactly `modal`'s.
bool same_template(const std::vector<BytesView>& segments, const std::vector<Bytes>& modal);

// What both encodes have once the blocks are made: sets the seven streams
// and the statistics (rows .. row_group, then fields).
struct QjsonParts {
  uint64_t nlines = 0;
  bool trailing = false;
  const std::vector<Bytes>* modal = nullptr;
  uint64_t rg = 0, n_struct = 0, nrg = 0;
  const std::vector<int>* coltypes = nullptr;
  Bytes row_modes, verbatim, index, blocks;
  bool bom = false;  // the file opens with a byte-order mark, kept apart (QCOL_BOM)
};
void set_qjson_layout(QjsonParts&& p, StreamMap& streams, Stats& stats);

}  // namespace qv5::detail
