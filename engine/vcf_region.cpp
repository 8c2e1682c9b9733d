#include "engine/vcf_region.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_file(const std::string& path, const char* mode) {
  FilePtr f(std::fopen(path.c_str(), mode));
  if (!f) throw OSError(errno, path);
  return f;
}

// getline's buffer, freed on every way out.
struct LineBuffer {
  char* data = nullptr;
  size_t cap = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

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
  // The decoded source is written by decompress with an ordinary file mode,
  // so both files live in a directory that only this user can enter.
  TempDirectory work("qv5region");
  TempFile decoded(".vcf", "decoded", work.path());
  decoded.close();
  TempFile kept(".vcf", "region", work.path());
  kept.close();

  // A query reads files from anywhere: the untrusted-input budget applies.
  decompress(input_qv5, decoded.path(), decode_limit_setting());
  int64_t count = 0;
  {
    FilePtr in = open_file(decoded.path(), "rb");
    FilePtr out = open_file(kept.path(), "wb");
    LineBuffer buf;
    ssize_t n;
    errno = 0;
    // One line at a time, its "\n" included; the last may have none.
    while ((n = ::getline(&buf.data, &buf.cap, in.get())) >= 0) {
      const std::string_view line(buf.data, static_cast<size_t>(n));
      const bool header = !line.empty() && line[0] == '#';
      if (!header && !in_region(line, r)) continue;
      if (!header) ++count;
      if (std::fwrite(line.data(), 1, line.size(), out.get()) != line.size()) throw OSError(errno, kept.path());
    }
    if (std::ferror(in.get())) throw OSError(errno ? errno : EIO, decoded.path());
    std::FILE* raw = out.release();
    if (std::fclose(raw) != 0) throw OSError(errno, kept.path());
  }

  CompressOptions o;
  o.preset = preset;
  o.backend = backend;
  o.delimiter = "\t";
  compress("vcf", kept.path(), out_qv5, o);
  return count;
}

}  // namespace qv5
