#include "engine/vcf_region.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"

namespace qv5 {

namespace {

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether a data line falls into the region: the first field is the
// chromosome and the second an integer within the bounds.
bool in_region(std::string_view line, const VcfRegion& r) {
  const size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos || line.substr(0, tab1) != r.chrom) return false;
  const size_t tab2 = line.find('\t', tab1 + 1);
  // With two fields the second keeps the line ending, which int() strips.
  const std::string_view field =
      line.substr(tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1);
  const std::optional<BigInt> pos = parse_py_int(field);
  return pos && r.start <= *pos && *pos <= r.end;
}

}  // namespace

VcfRegion parse_region(std::string_view text) {
  auto bad = [&] { return QV5Error("bad region '" + std::string(text) + "', expected CHR:START-END"); };
  std::string_view body = text;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const size_t colon = body.find(':');
  if (colon == std::string_view::npos || colon == 0) throw bad();
  const std::string_view bounds = body.substr(colon + 1);
  const size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) throw bad();
  const std::string_view start = bounds.substr(0, dash), end = bounds.substr(dash + 1);
  if (!all_ascii_digits(start) || !all_ascii_digits(end)) throw bad();
  return VcfRegion{std::string(body.substr(0, colon)), *parse_py_int(start), *parse_py_int(end)};
}

int64_t extract_vcf_region(const std::string& input_qv5, const std::string& region,
                           const std::string& out_qv5, int backend, int preset) {
  const VcfRegion r = parse_region(region);
  // Only the kept lines wait, in a file without a name: it goes with the
  // descriptor on every way out, a SIGKILL included. The source is never
  // written out; it is filtered a piece at a time as it is rebuilt, and
  // nothing kept is compressed before its digest matched.
  UnnamedTempFile kept;
  int64_t count = 0;
  Bytes pending, out;
  const auto flush = [&] {
    kept.write(out);
    out.clear();
  };
  // One line, its "\n" included; the last may have none.
  const auto take = [&](std::string_view line) {
    const bool header = !line.empty() && line[0] == '#';
    if (!header && !in_region(line, r)) return;
    if (!header) ++count;
    out.append(line);
    if (out.size() >= (size_t(1) << 20)) flush();
  };
  // A query reads files from anywhere: the untrusted-input budget applies.
  PieceDecode decode(input_qv5, decode_limit_setting());
  decode.run([&](BytesView piece) {
    pending.append(piece);
    size_t at = 0;
    for (size_t nl; (nl = pending.find('\n', at)) != Bytes::npos; at = nl + 1)
      take(std::string_view(pending).substr(at, nl + 1 - at));
    pending.erase(0, at);
  });
  if (!pending.empty()) take(pending);
  flush();

  CompressOptions o;
  o.preset = preset;
  o.backend = backend;
  o.delimiter = "\t";
  o.label = "extracted-variants.vcf";
  compress("vcf", kept.path(), out_qv5, o);
  return count;
}

}  // namespace qv5
