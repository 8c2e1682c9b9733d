// Multi-template NDJSON codec ("qjson2", codec id 11): up to 32 line
// templates of at least 8 lines each, the lines of every one encoded by the
// queryable NDJSON codec on their own; all other lines verbatim.
//
// Stream set, in this order:
//   t<i>:<name>  for each kept template i = 0 .. k-1 (decimal, no leading
//                zeros): every stream of the queryable NDJSON encoding of
//                template i's lines joined by "\n" (meta, template, paths,
//                row_modes, verbatim, index, blocks); each t<i>:blocks is
//                stored as is by the container.
//   meta         varint nlines, 1 byte trailing ("\n" at the end), varint k.
//   line_map     one varint a line (one byte, since k <= 32): 0 = the next
//                verbatim line, i + 1 = the next line of template i.
//   verbatim     the lines of no template joined by "\n" (no final "\n").
//
// Templates are numbered by line count, largest first, ties in order of
// first appearance. A query runs inside one template.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/queryable_ndjson/queryable_ndjson.hpp"

namespace qv5 {

class MultiTemplateJSON : public Codec {
 public:
  static constexpr size_t max_templates = 32;
  static constexpr uint64_t min_rows = 8;

  // `row_group` is kept as given; none or 0 lets the queryable NDJSON
  // codec's default apply.
  explicit MultiTemplateJSON(std::optional<int64_t> row_group = std::nullopt)
      : row_group(row_group) {}

  std::optional<int64_t> row_group;

  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines,
                      std::optional<int64_t> row_group);
  Bytes decode(const StreamMap& streams) override;
  // The `blocks` stream of every template of the last successful encode.
  std::vector<std::string> stored_streams() const override { return stored_; }

  struct Header {
    uint64_t nlines = 0;
    int trailing = 0;  // the stored byte; non-zero means "\n" at the end
    uint64_t count = 0;
  };
  // The top-level `meta`. Counts beyond 64 bits are a ValueError.
  static Header split_meta(const StreamMap& streams);
  // Template i's streams with the prefix "t<i>:" removed; empty when there
  // is no such template.
  static StreamMap sub_streams(const StreamMap& streams, int64_t i);

  struct TemplateEntry {
    uint64_t index = 0;
    std::vector<Bytes> fields;
    uint64_t n_struct = 0;
  };
  // Every template with its field names and structured row count; no block
  // is decompressed.
  std::vector<TemplateEntry> templates(const StreamMap& streams) const;
  // The queryable NDJSON query on template `tmpl`'s streams. A template that
  // is not there is a KeyError for its `meta`.
  QueryResult query(const StreamMap& streams, int64_t tmpl, const PredicateMap& predicates = {},
                    const std::optional<std::vector<int64_t>>& projection = std::nullopt) const;

 private:
  std::vector<std::string> stored_;
};

}  // namespace qv5
