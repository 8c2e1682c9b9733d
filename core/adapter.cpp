/*
 * Turns an adapter's records and vocabularies into one container file, and separately prints a
 * table comparing file sizes. compress pulls data through the virtual hooks, ranks the
 * vocabularies before touching any record, because the record encoder needs the index remaps that
 * ranking yields, and holds the compressed components in memory until the single write. The
 * written file is then read back before its size is returned. print_results shares no state with
 * that pipeline and works from the sizes its caller passes.
 */
#include "core/adapter.hpp"

#include <chrono>

#include "core/component.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/value.hpp"
#include "core/varint.hpp"

namespace qv5 {

namespace {

// Widths count characters, not bytes: names are UTF-8.
size_t char_count(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
  // points: a two-byte letter adds 1.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Pads on the right and never cuts: text already at or past the width comes back unchanged and
// pushes its row out of line.
std::string pad_chars(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string sizes_text(const Component& c) {
  return group_digits(static_cast<int64_t>(c.raw_size()), 12) + " -> " +
         group_digits(static_cast<int64_t>(c.comp_size()), 12) + " (" + format_fixed(c.ratio(), 1) + "%)";
}

// A vocabulary as stored, and how the adapter's indices map onto it.
struct RankedVocab {
  std::vector<std::string> list;
  bool moved = false;         // some item no longer sits at its index
  std::vector<size_t> remap;  // adapter index -> stored index, when moved
};

}  // namespace

Elements Adapter::parse(const std::string& /*input_path*/) { throw NotImplementedError(); }

FieldSpecMap Adapter::get_field_specs() { throw NotImplementedError(); }

VocabMap Adapter::get_vocabs() { return {}; }

std::optional<std::string> Adapter::vocab_for_field(const std::string& /*element_type*/,
                                                    const std::string& field_name) {
  return field_name;
}

uint64_t Adapter::compress(const std::string& input_path, const std::string& output_path, int preset,
                           std::ostream& log) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto since_t0 = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };

  log << "[" << name << "] Parsing " << input_path << "...\n";
  Elements elements = parse(input_path);
  log << "  Parsed " << elements.size() << " elements in " << format_fixed(since_t0(), 1) << "s\n";

  OrderedMap<std::string, RankedVocab> vocabs;
  bool any_moved = false;
  for (auto& [vname, items] : get_vocabs()) {
    BuiltVocab<std::string> built = build_vocab(items);
    RankedVocab r;
    // A repeated item also counts as a move, since the ranked list is then shorter. If {x, y, y}
    // is stored as {y, x}, remap becomes {1, 0, 0}: one entry for each adapter index, repeats
    // included.
    r.moved = built.list != items;
    if (r.moved) {
      r.remap.reserve(items.size());
      for (const std::string& it : items) r.remap.push_back(built.map.at(it));
      any_moved = true;
    }
    r.list = std::move(built.list);
    vocabs.set(vname, std::move(r));
  }

  FieldSpecMap specs = get_field_specs();
  std::vector<Component> components;
  for (const auto& [etype, spec_list] : specs) {
    // A declared type without records yields no component and no error.
    const std::vector<Record>* records = elements.find(etype);
    if (!records || records->empty()) continue;
    // Runs parallel to spec_list. A null entry means the field's values are written unchanged.
    std::vector<const std::vector<size_t>*> remaps(spec_list.size(), nullptr);
    // With no vocabulary moved, the adapter's ids already match the stored lists, so
    // vocab_for_field is not consulted at all.
    if (any_moved) {
      for (size_t i = 0; i < spec_list.size(); ++i) {
        if (spec_list[i].second != VOCAB_ID) continue;
        std::optional<std::string> vname = vocab_for_field(etype, spec_list[i].first);
        if (!vname) continue;
        const RankedVocab* v = vocabs.find(*vname);
        if (!v)
          throw ValueError("VOCAB_ID field " + py_repr_str(spec_list[i].first) + " of " + py_repr_str(etype) +
                           " indexes no vocabulary named " + py_repr_str(*vname) +
                           ", so its ids cannot follow the re-ranked vocabularies");
        // Points into vocabs, which must not change until the records are encoded.
        if (v->moved) remaps[i] = &v->remap;
      }
    }
    DeltaState state;  // every element stream starts its chains from 0
    Component c(etype, detail::encode_records_remapped(*records, spec_list, &state, remaps));
    c.compress(preset);
    log << "  " << pad_chars(etype, 12) << ": " << sizes_text(c) << "\n";
    components.push_back(std::move(c));
  }

  for (const auto& [vname, v] : vocabs) {
    Component c("vocab_" + vname, encode_vocab(v.list));
    c.compress(preset);
    log << "  vocab_" << vname << ": " << sizes_text(c) << "\n";
    components.push_back(std::move(c));
  }

  write_qv5_file(output_path, components);
  std::optional<uint64_t> size = file_size(output_path);
  if (!size) throw_os_error(output_path);
  // Taken before the read-back, so the reported time leaves out the integrity check.
  const double total = since_t0();

  log << "\n  Output: " << group_digits(static_cast<int64_t>(*size)) << " bytes ("
      << format_fixed(static_cast<double>(*size) / 1048576.0, 2) << " MB)\n";
  log << "  Total time: " << format_fixed(total, 1) << "s\n";
  log << "  Checking stream integrity (NOT a losslessness check)...\n" << std::flush;
  // The result is dropped; the OK line below is reached only when this call returns without
  // throwing.
  read_qv5_file(output_path);
  log << "  Stream integrity OK\n" << std::flush;
  return *size;
}

void print_results(const std::string& label, int64_t input_size, int64_t output_size,
                   std::optional<int64_t> baseline_size, std::ostream& out) {
  auto row = [&](const std::string& source, int64_t size, const std::string& pct) {
    out << pad_chars(source, 25) << " " << group_digits(size, 12) << " B  " << pct << "\n";
  };
  auto percent_of_input = [&](int64_t size) {
    if (input_size == 0) {
      // Flushed before the throw so that the rows printed so far reach the reader.
      out << std::flush;
      throw ZeroDivisionError("division by zero");
    }
    // Seven places plus the percent sign fill the 8-wide Ratio column: 250 of 1000 gives "
    // 25.00%".
    return pad_left(format_fixed(static_cast<double>(size) / static_cast<double>(input_size) * 100, 2), 7) + "%";
  };

  out << "\n" << pad_chars("Source", 25) << " " << pad_left("Size", 15) << " " << pad_left("Ratio", 8) << "\n";
  out << std::string(50, '-') << "\n";
  row("Input", input_size, pad_left("100.0%", 8));
  row(label, output_size, percent_of_input(output_size));
  // A baseline of 0 is treated like a missing one, which also keeps it out of the division o / b
  // below.
  if (!baseline_size || *baseline_size == 0) return;
  const int64_t baseline = *baseline_size;
  row("Baseline", baseline, percent_of_input(baseline));
  out << "\n";
  const double b = static_cast<double>(baseline);
  const double o = static_cast<double>(output_size);
  // The larger size is divided by the smaller: output 800 against baseline 1000 gives 25.0%. Equal
  // sizes take the other branch and report 0.0%.
  if (output_size < baseline) {
    if (output_size == 0) {
      out << std::flush;
      throw ZeroDivisionError("division by zero");
    }
    out << "  QV-5 beats baseline by " << format_fixed((b / o - 1) * 100, 1) << "%\n";
  } else {
    out << "  Baseline beats QV-5 by " << format_fixed((o / b - 1) * 100, 1) << "%\n";
  }
}

}  // namespace qv5
