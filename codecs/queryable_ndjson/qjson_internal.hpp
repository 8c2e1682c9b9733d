// Pieces the in-memory and the streaming encode share, so that their
// streams cannot drift apart.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "codecs/queryable_ndjson/queryable_ndjson.hpp"

namespace qv5::detail {

// Distinct line templates in order of first occurrence, with their counts.
class TemplateCounter {
 public:
  // The id of `segments` (0, 1, ... in order of first occurrence), counted
  // once more.
  size_t add(const std::vector<BytesView>& segments);
  // The template with the highest count, the first seen on a tie; one empty
  // segment when nothing was added.
  std::vector<Bytes> modal() const;
  size_t modal_id() const;  // SIZE_MAX when nothing was added

 private:
  std::vector<std::vector<Bytes>> templates_;
  std::vector<uint64_t> counts_;
  std::unordered_multimap<size_t, size_t> by_hash_;
};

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
};
void set_qjson_layout(QjsonParts&& p, StreamMap& streams, Stats& stats);

}  // namespace qv5::detail
