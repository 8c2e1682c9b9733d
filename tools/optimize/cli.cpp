// `qv5 optimize` / `qv5-optimize`: compress, decompress and verify numeric
// containers. Errors are not caught here; the caller turns them into a
// message and a status.
#include <cmath>
#include <cstdio>
#include <optional>

#include "core/argparse.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/npy.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "tools/optimize/optimize.hpp"

namespace qv5::optimize {

namespace {

const char kHelp[] =
    "qv5_optimize \xe2\x80\x94 adaptive numeric column compressor with an optional bounded (lossy) mode.\n"
    "\n"
    "Each column goes through a cheap reversible transform (identity, delta, double delta,\n"
    "order-4 linear prediction, sparse spectrum) and then a strong entropy back-end\n"
    "(xz, zstd, bz2, zlib, brotli); both are chosen per column by trying them all, and the\n"
    "result is never larger than the plain varint stream under the best back-end.\n"
    "Linear-predictive and spectral models serve smooth and periodic signal columns.\n"
    "\n"
    "With --bound F the column is quantised so that every value comes back within\n"
    "F x (max - min) of its input; the container states that bound, and a certificate of\n"
    "SHA-256 digests binds it to the container's bytes. The certificate has no key: it\n"
    "proves the statement is consistent with the container, not who made it.\n"
    "\n"
    "Standard techniques only; every container carries a SHA-256 integrity trailer over\n"
    "its own bytes and the values it decodes to, as in the rest of QV-5.\n"
    "\n"
    "CLI:  qv5-optimize compress  in.npy  out.qv5o  [--bound 0.01]\n"
    "      qv5-optimize decompress in.qv5o out.npy\n"
    "      qv5-optimize verify     in.qv5o\n";

// Each operation's own usage, for its -h/--help.
struct OpUsage {
  const char* op;
  const char* text;
};
constexpr OpUsage kOpUsage[] = {
    {"compress",
     "usage: qv5-optimize compress IN.npy|IN.csv OUT.qv5o [--bound F]\n"
     "\n"
     "Compresses one integer column into a numeric container, losslessly, or with\n"
     "--bound F so that every value comes back within F x (max - min) of its input."},
    {"decompress",
     "usage: qv5-optimize decompress IN.qv5o OUT.npy|OUT.txt\n"
     "\n"
     "Decodes a numeric container: an int64 NPY array when OUT ends in .npy, else one\n"
     "decimal value per line."},
    {"verify",
     "usage: qv5-optimize verify IN.qv5o\n"
     "\n"
     "Decodes the container, checks its SHA-256 integrity trailer and shows its mode\n"
     "(and, for a bounded container, its bound certificate)."},
};

std::string render(const DecodeMeta& m) {
  return "{'mode': '" + m.mode + "', 'method': '" + m.method + "', 'codec': '" + m.codec +
         "', 'max_abs_error': " + std::to_string(m.max_abs_error) + "}";
}

std::string render(const Certificate& c) {
  return "{'mode': '" + c.mode + "', 'max_abs_error': " + std::to_string(c.max_abs_error) +
         ", 'container_sha256': '" + c.container_sha256 + "', 'certificate_sha256': '" + c.certificate_sha256 +
         "'}";
}

// One field of delimited text, exactly: integer literals are read as
// integers (no detour through double), other numbers only when they are
// integral and small enough that double holds them exactly.
int64_t parse_field(std::string_view field, size_t row, size_t col) {
  if (auto big = parse_py_int(field)) {
    if (auto v = big->to_int64()) return *v;
    throw ValueError("value " + big->str() + " at row " + std::to_string(row) + ", column " +
                     std::to_string(col) + " does not fit a signed 64-bit integer");
  }
  const auto d = parse_py_float(field);
  if (!d)
    throw ValueError("could not convert string '" + std::string(field) + "' to float64 at row " +
                     std::to_string(row) + ", column " + std::to_string(col) + ".");
  if (!std::isfinite(*d) || *d != std::trunc(*d) || std::fabs(*d) >= 9007199254740992.0)
    throw ValueError("non-integer value '" + std::string(field) + "' at row " + std::to_string(row) + ", column " +
                     std::to_string(col) + ": only integers are coded exactly; round the data first");
  // -0.0 equals 0 but is not it: stored as 0 its sign would be lost.
  if (*d == 0 && std::signbit(*d))
    throw ValueError("negative zero '" + std::string(field) + "' at row " + std::to_string(row) + ", column " +
                     std::to_string(col) + ": only integers are coded exactly and -0.0 is none; write it as 0 first");
  return static_cast<int64_t>(*d);
}

// The values of delimited text, row by row, into `out`.
void load_text(const std::string& path, PackedColumn& out) {
  const Bytes text = read_input_file(path);
  size_t fields_per_row = 0, row = 0, start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    ++row;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const size_t first = line.find_first_not_of(" \t\f\v");
    if (first == std::string_view::npos) continue;
    size_t count = 0, pos = 0;
    Column values;
    while (true) {
      const size_t comma = line.find(',', pos);
      const std::string_view field = line.substr(pos, comma == std::string_view::npos ? line.npos : comma - pos);
      values.push_back(parse_field(field, row, count));
      ++count;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    if (fields_per_row == 0) {
      fields_per_row = count;
    } else if (count != fields_per_row) {
      throw ValueError("the number of columns changed from " + std::to_string(fields_per_row) + " to " +
                       std::to_string(count) + " at row " + std::to_string(row));
    }
    out.append(values.data(), values.size());
  }
}

// The values of a container written to an output as they are decoded: an
// int64 NPY array (`npy`) or one decimal value per line, a piece at a time,
// so neither the column nor its text is ever held whole. The output opens
// with the first piece (a container refused on its header opens nothing),
// and nothing reaches a reader before the decode's check passed: a regular
// file is moved into place only on commit. A pipe or a device is not held
// back in a scratch file: the caller checks the container whole first
// (check_first()), opening the output meanwhile so that a reader that goes
// ends the run, then decodes it again straight to the output. The values
// are the same both times (the same bytes, a deterministic decoder), so a
// crafted container is refused with nothing staged and nothing sent.
class ValuesOutput {
 public:
  ValuesOutput(const std::string& path, bool npy) : path_(path), npy_(npy), through_(written_through(path)) {}
  // Whether the output is written through, and so must be checked first.
  bool check_first() const { return through_; }
  // Whether what is written is thrown away (the null device).
  bool discards() const { return file_ && file_->discards(); }
  void open(uint64_t count) {
    if (file_) return;
    file_.emplace(path_);
    if (!through_) checked_.emplace(*file_);
    if (npy_) piece_ = make_npy("<i8", {count}, "");
  }
  void put(const int64_t* v, size_t k, uint64_t count) {
    open(count);
    for (size_t i = 0; i < k; ++i) {
      if (npy_) {
        const auto u = static_cast<uint64_t>(v[i]);
        for (int b = 0; b < 8; ++b) piece_.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
      } else {
        piece_ += std::to_string(v[i]);
        piece_ += '\n';
      }
      if (piece_.size() >= kPiece) write_piece();
    }
  }
  // Everything out, once the decode's check passed; the file closed.
  void finish(uint64_t count) {
    open(count);
    write_piece();
    if (checked_) checked_->release();
    file_->close();
  }
  void commit() { file_->commit(); }

 private:
  static constexpr size_t kPiece = size_t(1) << 20;
  void write_piece() {
    if (checked_)
      checked_->write(piece_);
    else
      file_->write(piece_);
    piece_.clear();
  }
  std::string path_;
  bool npy_;
  bool through_;
  std::optional<OutputFile> file_;
  std::optional<CheckedOutput> checked_;
  Bytes piece_;
};

}  // namespace

Column load_column(const std::string& path) { return load_packed_column(path).unpacked(); }

// The column is read whole from a regular file, as it stood (a FIFO is
// refused unopened, a file written to meanwhile refused as changed).
PackedColumn load_packed_column(const std::string& path) {
  PackedColumn out;
  if (path.ends_with(".npy")) {
    const Bytes file = read_input_file(path);
    const NpyArray a = parse_npy(file);
    if (!npy_in_row_major_order(a)) {
      const Column x = npy_to_int64(a, NpyFloats::RequireIntegral, path);
      return PackedColumn(x);
    }
    Column piece;
    for (uint64_t at = 0; at < a.count(); at += PackedColumn::kPiece) {
      piece.resize(static_cast<size_t>(std::min<uint64_t>(PackedColumn::kPiece, a.count() - at)));
      npy_to_int64_at(a, NpyFloats::RequireIntegral, path, at, piece.data(), piece.size());
      out.append(piece.data(), piece.size());
    }
  } else if (path.ends_with(".csv") || path.ends_with(".txt")) {
    load_text(path, out);
  } else {
    const Bytes raw = read_input_file(path);
    Column piece;
    for (size_t at = 0; at < raw.size(); at += PackedColumn::kPiece) {
      piece.resize(std::min(PackedColumn::kPiece, raw.size() - at));
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = byte_at(raw, at + i);
      out.append(piece.data(), piece.size());
    }
  }
  out.finish();
  return out;
}

namespace {

// The container `blob` read from `path` decoded and checked, its values
// handed to `sink` (when set) a piece at a time; a file that cannot be
// decoded is refused as such.
ColumnInfo decode_container(const std::string& path, const Bytes& blob, const ValuePieces& sink = nullptr) {
  ColumnInfo info;
  guard_invalid_file(path, "QV-5 numeric container",
                     [&] { info = decode_column(blob, requested_decode_limit(), sink); });
  return info;
}

// Decodes `blob` as `verify` and `decompress` will, at their default
// settings whatever this process's are: a container they would refuse is
// never written, and the refusal says why in one sentence.
DecodeMeta check_readable(BytesView blob, const std::string& out) {
  try {
    return decode_column(blob, DEFAULT_DECODE_LIMIT, nullptr).meta;
  } catch (const DecodeLimitExceeded& e) {
    throw RequestRefused(out + " is not written: a decode at the default settings would refuse it (" + e.what() +
                         ")");
  } catch (const Error& e) {
    throw RequestRefused(out + " is not written: its container does not decode back to its values (" + e.what() +
                         ")");
  }
}

}  // namespace

int optimize_main(const std::vector<std::string>& argv, const std::string& prog) {
  if (argv.empty() || argv[0] == "-h" || argv[0] == "--help") {
    out_line(kHelp);
    return 0;
  }
  const std::string& cmd = argv[0];
  if (asks_help(argv))
    for (const OpUsage& u : kOpUsage)
      if (cmd == u.op) {
        out_line(u.text);
        return 0;
      }
  if (cmd != "compress" && cmd != "decompress" && cmd != "verify") {
    out_line(kHelp);
    return 1;
  }
  // The words each command takes, and no other, before any file is read.
  argparse::ArgumentParser parser(prog + " " + cmd, "", false);
  parser.add_argument("IN");
  if (cmd != "verify") parser.add_argument("OUT");
  // A bound of 0 or below asks for no error at all, or for less than none:
  // that is the lossless mode, which leaving the option out asks for.
  if (cmd == "compress") parser.add_argument("--bound").metavar("F").decimal().above(0);
  const argparse::Namespace ns = parser.parse_args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  const std::string& in = ns.str("IN");
  if (cmd == "compress") {
    const std::string& out = ns.str("OUT");
    check_distinct_output(out, {in});
    check_output_file(out);
    const double bound = ns.opt_decimal("bound").value_or(0.0);
    PackedColumn x;
    // An input it cannot take is refused as a file it cannot read.
    guard_input_file(in, [&] { x = load_packed_column(in); });
    const Bytes blob = compress_packed(x, bound);
    const DecodeMeta meta = check_readable(blob, out);
    OutputFile staged = stage_output(out, blob);
    std::string line = "wrote " + out + "  " + std::to_string(blob.size()) + " bytes  method=" + meta.method +
                       " codec=" + meta.codec + " mode=" + meta.mode;
    if (meta.mode == "bounded") line += " max_err=" + std::to_string(meta.max_abs_error);
    out_line(line);
    if (meta.mode == "bounded")
      out_line("certificate: " + bound_certificate(blob, meta).certificate_sha256.substr(0, 16) + " ...");
    check_stdout_written();
    staged.commit();
    return 0;
  }
  if (cmd == "decompress") {
    const std::string& out = ns.str("OUT");
    check_distinct_output(out, {in});
    check_output_file(out);
    const Bytes blob = read_regular_file(in);
    ValuesOutput values(out, out.ends_with(".npy"));
    std::optional<ColumnInfo> checked;
    if (values.check_first())
      checked = decode_container(in, blob, [&](const int64_t*, size_t, uint64_t count) { values.open(count); });
    const ColumnInfo d = checked && values.discards()
                             ? *checked
                             : decode_container(in, blob, [&](const int64_t* v, size_t k, uint64_t count) {
                                 values.put(v, k, count);
                               });
    values.finish(d.count);
    out_line("wrote " + out + "  " + std::to_string(d.count) + " values  (" + d.meta.method + "/" + d.meta.codec +
             ", " + d.meta.mode + ")");
    check_stdout_written();
    values.commit();
    return 0;
  }
  const Bytes blob = read_regular_file(in);
  const ColumnInfo d = decode_container(in, blob);
  out_line("OK  integrity verified  " + std::to_string(d.count) + " values  " + render(d.meta));
  if (d.meta.mode == "bounded") out_line("bound certificate: " + render(bound_certificate(blob, d.meta)));
  // An earlier version's trailer speaks for the values only: say so, or a
  // changed header field would pass for checked.
  if (!d.header_covered)
    err_line("note: " + in +
             " is of an earlier version: its header is not covered by its trailer, only its values were checked");
  return 0;
}

}  // namespace qv5::optimize
