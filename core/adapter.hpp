// The adapter pipeline of the component framework.
//
// A concrete adapter reads one kind of input into records grouped by element
// type, declares each element type's field specs and, optionally, vocabulary
// lists. `compress` turns that into one component container file:
//
//   1. one component per element type of the field-spec map (in that map's
//      order) that has records: the record stream of encode_records, with
//      fresh delta chains per element type;
//   2. one component "vocab_<name>" per vocabulary (in map order): the
//      vocabulary list of the items ranked by build_vocab.
//
// VOCAB_ID values are indices into the adapter's own vocabulary lists. When
// ranking reorders a list (repeated items), the pipeline translates each id
// to the position of the same item in the stored, ranked list, so ids keep
// pointing at the item the adapter meant.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/ordered_map.hpp"

namespace qv5 {

// element type -> records
using Elements = OrderedMap<std::string, std::vector<Record>>;
// element type -> field specs in encoding order
using FieldSpecMap = OrderedMap<std::string, std::vector<FieldSpec>>;
// vocabulary name -> items
using VocabMap = OrderedMap<std::string, std::vector<std::string>>;

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Reads the input into records. The base class has none: NotImplementedError.
  virtual Elements parse(const std::string& input_path);
  // The field specs per element type. The base class has none: NotImplementedError.
  virtual FieldSpecMap get_field_specs();
  // The vocabulary lists; none in the base class.
  virtual VocabMap get_vocabs();
  // The vocabulary that a VOCAB_ID field indexes: by default the vocabulary
  // named like the field. nullopt says the field indexes no vocabulary and
  // its values are written as they are.
  virtual std::optional<std::string> vocab_for_field(const std::string& element_type,
                                                     const std::string& field_name);

  // Runs the pipeline, prints its progress to `log` and returns the size of
  // the written file. Calls parse, get_vocabs and get_field_specs once each,
  // in that order. Nothing is written when a step before the write fails.
  uint64_t compress(const std::string& input_path, const std::string& output_path, int preset = 9,
                    std::ostream& log = std::cout);

  std::string name = "base";
};

// Prints the size comparison of an input, an output and an optional
// baseline. ZeroDivisionError for an input size of 0 (after the input row),
// and for an output size of 0 below a baseline (in the verdict).
void print_results(const std::string& label, int64_t input_size, int64_t output_size,
                   std::optional<int64_t> baseline_size = std::nullopt, std::ostream& out = std::cout);

}  // namespace qv5
