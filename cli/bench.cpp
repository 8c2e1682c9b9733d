// qv5 bench: the structure-aware container against gzip -9, bzip2 -9,
// xz -9, zstd -19 and brotli q11 on the same original bytes. Sizes only.
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>

#include "cli/cli.hpp"
#include "core/compress.hpp"
#include "core/numfmt.hpp"
#include "engine/qv5.hpp"

#ifdef QV5_HAVE_BROTLI
#include <brotli/encode.h>
#endif

namespace qv5::cli {

namespace {

// One line of the result table, with `size` in compressed bytes. The label is also the key by
// which the print loop in bench recognises the QV-5 row, so its text there and where the row is
// made must stay the same.
struct Row {
  std::string label;
  size_t size;
};

// gzip format around DEFLATE level 9, no file name in the header.
size_t gzip_size(BytesView data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own, so
  // both are counted in the size.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("gzip: cannot initialise the encoder");
  size_t total = 0;
  Bytes buf(1 << 16, '\0');
  size_t pos = 0;
  int rc;
  do {
    // zlib counts input in a 32-bit field, so larger data goes in by pieces: 2.5 GiB becomes 1, 1
    // and 0.5 GiB, and only the last is sent with Z_FINISH. Empty data gets Z_FINISH at once and
    // still yields a valid stream.
    const size_t chunk = std::min<size_t>(data.size() - pos, 1u << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(chunk);
    pos += chunk;
    const int flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    // Drains the encoder until it leaves room in the buffer. Only then has it taken the whole
    // piece, and next_in may be pointed at the next one.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        throw Error("gzip: encoder failed");
      }
      total += buf.size() - zs.avail_out;
    } while (zs.avail_out == 0);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return total;
}

// bzip2 with 900 kB blocks.
size_t bzip2_size(BytesView data) {
  bz_stream bs{};
  if (BZ2_bzCompressInit(&bs, 9, 0, 0) != BZ_OK) throw Error("bzip2: cannot initialise the encoder");
  size_t total = 0;
  Bytes buf(1 << 16, '\0');
  size_t pos = 0;
  int rc = BZ_RUN_OK;
  bool finishing = false;
  while (true) {
    // New input is handed over only once the last piece is used up. After `finishing` is set the
    // input must stay untouched, as bzip2 expects BZ_FINISH to be repeated until it reports
    // BZ_STREAM_END.
    if (bs.avail_in == 0 && !finishing) {
      const size_t chunk = std::min<size_t>(data.size() - pos, 1u << 30);
      bs.next_in = const_cast<char*>(data.data() + pos);
      bs.avail_in = static_cast<unsigned>(chunk);
      pos += chunk;
      finishing = pos == data.size();
    }
    bs.next_out = buf.data();
    bs.avail_out = static_cast<unsigned>(buf.size());
    rc = BZ2_bzCompress(&bs, finishing ? BZ_FINISH : BZ_RUN);
    // Progress codes of bzip2 are positive and errors negative, so the sign alone tells them
    // apart.
    if (rc < 0) {
      BZ2_bzCompressEnd(&bs);
      throw Error("bzip2: encoder failed");
    }
    total += buf.size() - bs.avail_out;
    if (rc == BZ_STREAM_END) break;
  }
  BZ2_bzCompressEnd(&bs);
  return total;
}

#ifdef QV5_HAVE_BROTLI
size_t brotli_size(BytesView data) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  // Brotli gives 0 when the bound does not fit a size_t.
  if (out_size == 0) out_size = data.size() + 1024;
  Bytes out(out_size, '\0');
  // `out_size` goes in as the buffer's capacity and comes back as the compressed length.
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Error("brotli: encoder failed");
  return out_size;
}
#endif

// Compressed size as a percentage of the original: 250 of 1000 bytes gives 25.00%. Both branches
// add two characters after the padded number, so the last column stays aligned.
std::string ratio_text(size_t size, size_t n) {
  if (n == 0) return pad_left("n/a", 7) + "  ";  // no ratio of an empty original
  return pad_left(format_fixed(static_cast<double>(size) / static_cast<double>(n) * 100.0, 2), 7) + "% ";
}

}  // namespace

void bench(const std::string& domain, const std::string& input_path,
           const std::optional<std::string>& template_csv, int preset,
           std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware) {
  CodecOptions enc_opts;
  enc_opts.template_csv = template_csv;
  enc_opts.delimiter = delimiter;
  enc_opts.quote_aware = quote_aware;
  EncodeResult enc = make_codec(domain, enc_opts)->encode(input_path, max_lines);
  const Bytes& original = enc.original;
  const Bytes set = pack(enc.streams, preset).blob;
  {
    // The decoding codec is made afresh with the delimiter alone, so the comparison holds only if
    // the streams need neither the templates nor the quote choice. It runs before the other
    // compressors, and a mismatch ends with status 1 and no table.
    CodecOptions dec_opts;
    dec_opts.delimiter = delimiter;
    if (make_codec(domain, dec_opts)->decode(unpack(set, 0)) != original) {
      err_line("QV-5 not lossless -- aborting bench");
      throw ExitRequest{1};
    }
  }
  const size_t n = original.size();
  std::vector<Row> rows;
  {
    // The same xz stream that a raw-fallback container would hold.
    const size_t raw = detail::backend_compress(original, B_XZ, preset).size() + 5;
    rows.push_back({"QV-5 (structure-aware)", std::min(set.size(), raw)});
  }
  rows.push_back({"gzip -9", gzip_size(original)});
  rows.push_back({"bzip2 -9", bzip2_size(original)});
  // Fixed at level 9 whatever `preset` is, so this can differ from the raw candidate above.
  rows.push_back({"xz/lzma -9", xz_compress(original, 9).size()});
  rows.push_back({"zstd -19", zstd_compress(original, 19).size()});
#ifdef QV5_HAVE_BROTLI
  rows.push_back({"brotli q11", brotli_size(original)});
#endif
  // Must be read before the sort, while the QV-5 row is still first.
  const size_t qv5_size = rows[0].size;
  // Being stable, the sort keeps QV-5 ahead of any method of equal size.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.size < b.size; });

  const auto slash = input_path.rfind('/');
  const std::string base = slash == std::string::npos ? input_path : input_path.substr(slash + 1);
  // This shows the limit asked for, not the number of lines read.
  const std::string scope = max_lines ? group_digits(*max_lines) + " lines" : "full";
  out_line("");
  out_line("=== QV-5 bench: " + domain + " / " + base + " (" + scope + ") ===");
  out_line("original: " + group_digits(static_cast<int64_t>(n)) +
           " bytes   |   QV-5 lossless verified: True");
  out_line(pad_right("method", 26) + " " + pad_left("size", 14) + " " + pad_left("ratio", 8) + " " +
           pad_left("vs QV-5", 9));
  out_line(std::string(62, '-'));
  for (const Row& r : rows) {
    const bool is_qv5 = r.label == "QV-5 (structure-aware)";
    // Above 1.00x the method is larger than QV-5: 1500 bytes against 1000 prints 1.50x.
    const std::string vs =
        is_qv5 ? "--"
               : format_fixed(static_cast<double>(r.size) / static_cast<double>(qv5_size), 2) + "x";
    out_line(pad_right(r.label, 26) + " " + group_digits(static_cast<int64_t>(r.size), 14) + " " +
             ratio_text(r.size, n) + pad_left(vs, 9));
  }
}

}  // namespace qv5::cli
