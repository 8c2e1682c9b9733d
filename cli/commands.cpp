// compress, decompress, verify, info and integrity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/cli.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/input_file.hpp"
#include "core/numfmt.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "core/value.hpp"
#include "engine/qv5.hpp"
#include "engine/searchable.hpp"
#include "engine/stream.hpp"

namespace qv5::cli {

void cmd_compress(argparse::Namespace& ns, Prepared& prep) {
  std::string domain = ns.str("domain");
  const std::string& input = ns.str("input");
  const std::string& output = ns.str("output");
  // Refused before the input is read, also for the sniffing of "auto".
  check_distinct_output(output, {input, ns.opt_str("templates").value_or("")});
  const bool automatic = domain == "auto";
  // The codec "auto" chooses is chosen on a sample of the file: what is
  // compressed is that file, as it stood when the sample was taken.
  std::optional<WalkedFile> sampled;
  if (automatic) {
    const std::string optimize = ns.str("optimize");
    if (const std::optional<InputFile> held = InputFile::if_regular(input)) sampled = held->opened();
    // Under "query" NDJSON takes qjson, as a table takes qcolumnar: the
    // policy the user asked keeps the file queryable wherever a queryable
    // codec reads it.
    Selection sel = optimize == "query" ? searchable_select(input) : auto_select(input, optimize);
    std::string line = "[auto] selected codec: " + sel.domain;
    const bool has_delim = sel.delimiter && !sel.delimiter->empty();
    if (has_delim) line += "  (delimiter=" + py_repr_str(latin1_to_utf8(*sel.delimiter)) + ")";
    line += "  [--optimize " + optimize + "]";
    out_line(line);
    domain = sel.domain;
    if (ns.opt_str("templates") && domain != "ssh") throw RequestRefused(templates_refusal(domain));
    ns.set("domain", domain);
    if (has_delim) prep.delimiter = *sel.delimiter;
  }
  const int preset = preset_of(ns);
  // Asked to keep the file queryable where no queryable codec reads it:
  // the container written is said to answer no query.
  const auto no_queryable_codec = [&](const std::string& written) {
    if (automatic && ns.str("optimize") == "query" && domain != "qcolumnar" && domain != "qjson")
      out_line("[auto] no queryable codec reads this file (qcolumnar reads a delimited table, qjson NDJSON): the " +
               written + " container written answers no query");
  };
  try {
    if (ns.flag("stream") && (domain == "qcolumnar" || domain == "qjson")) {
      if (ns.flag("bloom"))
        err_line("warning: --bloom is ignored with --stream: the streaming encode writes no bloom filters");
      QueryableStreamOptions o;
      o.preset = preset;
      o.delimiter = prep.delimiter;
      o.quote_aware = prep.quote_aware;
      o.backend = prep.backend;
      o.row_group = ns.opt_int("row_group");
      o.input_as = sampled;
      compress_queryable_streaming(domain, input, output, o);
      return;
    }
    if (ns.flag("stream")) {
      // The streaming encoder refuses a codec that cannot encode line by line.
      StreamOptions o;
      o.preset = preset;
      o.chunk_lines = ns.integer("chunk_lines");
      o.delimiter = prep.delimiter;
      o.quote_aware = prep.quote_aware.value_or(false);
      o.backend = prep.backend;
      o.input_as = sampled;
      compress_stream(domain, input, output, o);
      no_queryable_codec(domain);
      return;
    }
    CompressOptions o;
    o.preset = preset;
    o.template_csv = ns.opt_str("templates");
    o.max_lines = ns.opt_int("max_lines");
    o.delimiter = prep.delimiter;
    o.quote_aware = prep.quote_aware;
    o.backend = prep.backend;
    o.row_group = ns.opt_int("row_group");
    o.bloom = ns.flag("bloom");
    o.keep_queryable = ns.flag("keep_queryable");
    o.block_backend = ns.str("block_backend");
    CompressOutcome outcome;
    o.outcome = &outcome;
    o.input_as = sampled;
    compress(domain, input, output, o);
    // The selection line named the codec tried; when the raw fallback was
    // written instead, what was written is said too, and why.
    if (automatic && outcome.raw)
      out_line("[auto] written: the raw fallback (codec id " + std::to_string(RAW_ID) + "), " +
               (outcome.declined_line ? "as the " + domain + " codec declines a line of " +
                                            group_digits(static_cast<int64_t>(*outcome.declined_line)) + " B"
                : outcome.raw_stands_in ? "in place of the " + domain +
                                              " encoding, whose streams inflate past what a decompress at the "
                                              "default settings allows"
                : outcome.structured_unencoded
                    ? "as the " + domain + " encoding, projected longer, was not run"
                    : "smaller than the " + domain + " encoding"));
    no_queryable_codec(outcome.raw ? "raw" : domain);
  } catch (const QV5Error& e) {
    err_line(std::string("error: ") + e.what());
    throw ExitRequest{4};
  }
}

void cmd_decompress(const argparse::Namespace& ns) {
  // A framed stream file without its trailer: what its frames hold is
  // written and the report says it is unchecked; the status is the one
  // integrity gives a file it cannot verify.
  bool end_unseen = false;
  guard_not_decodable(
      [&] {
        try {
          decompress(ns.str("input"), ns.str("output"), requested_decode_limit(), true);
        } catch (const StreamEndUnseen&) {
          end_unseen = true;
        }
      },
      refuse_not_decodable);
  if (end_unseen) throw ExitRequest{1};
}

void cmd_verify(const argparse::Namespace& ns, const Prepared& prep) {
  VerifyOptions o;
  o.template_csv = ns.opt_str("templates");
  o.preset = preset_of(ns);
  o.max_lines = ns.opt_int("max_lines");
  o.delimiter = prep.delimiter;
  o.quote_aware = prep.quote_aware;
  verify(ns.str("domain"), ns.str("input"), o);
}

// ---------------------------------------------------------------- integrity

namespace {

// The digest the trailer of `path` records: only the trailer's bytes are
// read from a regular file, the whole of anything else.
std::optional<Bytes> recorded_digest(const std::string& path) {
  const UniqueFd owned(::open(input_os_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = owned.get();
  if (fd < 0) throw_os_error(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(path);
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(INTEG_LEN))
    return detail::split_integrity(read_file(path)).digest;
  Bytes tail(INTEG_LEN, '\0');
  size_t got = 0;
  while (got < INTEG_LEN) {
    const ssize_t n = ::pread(fd, tail.data() + got, INTEG_LEN - got,
                              st.st_size - static_cast<off_t>(INTEG_LEN - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(path);
    if (n == 0) return std::nullopt;  // cut short while being read
    got += static_cast<size_t>(n);
  }
  return detail::split_integrity(tail).digest;
}

}  // namespace

void cli_integrity(const std::string& path) {
  // A file of another kind is refused on its first bytes, as info refuses
  // it, before anything else of it is read.
  const Bytes head = read_head(path, 5);
  if (head.size() >= 4 && head.substr(0, 4) != MAGIC && head.substr(0, 4) != MAGIC_STREAM &&
      file_size(path).value_or(0) >= INTEG_LEN + 5) {
    err_line(path + ": not an QV-5 file");
    throw ExitRequest{2};
  }
  auto fail = [&](const Error& e) {
    err_line(path + ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (" + e.kind() + ")");
    throw ExitRequest{2};
  };
  // Nothing is written on any road: a full disk or a temporary directory
  // that cannot be written must not change the answer, and the
  // reconstruction of a small container may be very large.
  auto guarded = [&](const std::function<void()>& body) {
    try {
      guard_not_decodable(body, fail);
    } catch (const OSError& e) {
      // A report that cannot be written is not a fault of the file.
      if (std::ferror(stdout)) throw;
      fail(e);
    }
  };
  // A bundle has no trailer of its own: its manifest records each entry's
  // digest, and each entry carries its own trailer.
  if (head.size() == 5 && head.substr(0, 4) == MAGIC && static_cast<uint8_t>(head[4]) == detail::BUNDLE_CODEC_ID) {
    const auto check = reinterpret_cast<CheckBundleFn>(
        more_symbol(QV5_CLI_MORE_CHECK_BUNDLE_SYMBOL, "the integrity of a bundle"));
    std::string verified;
    // The bundle's verdict is the bundle's check, a sentence about the file
    // rather than the kind of the failure under it.
    try {
      guard_not_decodable([&] { check(path, requested_decode_limit(), &verified); }, [&](const Error&) {
        err_line(path + ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (its manifest or an entry does not "
                        "read back as the manifest records it)");
        throw ExitRequest{2};
      });
    } catch (const OSError& e) {
      if (std::ferror(stdout)) throw;
      err_line(path + ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (" + e.what() + ")");
      throw ExitRequest{2};
    }
    out_line(path + ": integrity OK  (" + verified + ", each against its sha256)");
    return;
  }
  const std::optional<Bytes> expected = recorded_digest(path);
  auto no_trailer = [&] {
    out_line(path + ": no integrity trailer (cannot verify)");
    throw ExitRequest{1};
  };
  // Without a trailer there is nothing to verify against. A file cut short
  // or whose trailer was damaged is still an invalid file, as one with a
  // flipped byte is: its layout tells, without a decode, and only where it
  // cannot (a raw payload whose end its bytes do not show) is the file
  // decoded, quietly, to tell.
  if (!expected) {
    bool whole = false;
    guard_not_decodable([&] { whole = whole_without_trailer(path); }, fail);
    if (whole) no_trailer();
  }
  // The reconstruction goes a piece at a time into the hash and nowhere
  // else; the decode checks it against the trailer's digest at its end.
  std::string actual;  // hex
  std::string label;
  uint64_t total = 0;
  bool end_unseen = false;
  guarded([&] {
    PieceDecode decode(path, requested_decode_limit(), std::nullopt);
    label = decode.label();
    try {
      actual = hex_encode(decode.run([&](BytesView piece) { total += piece.size(); }));
    } catch (const StreamEndUnseen&) {
      end_unseen = true;
    }
  });
  if (end_unseen) {
    out_line(path + ": no integrity trailer (cannot verify)");
    out_line(std::string("  ") + STREAM_END_UNSEEN);
    throw ExitRequest{1};
  }
  if (!expected) no_trailer();
  if (actual == hex_encode(*expected)) {
    out_line("[" + label + "] decompressed (" + group_digits(static_cast<int64_t>(total)) +
             " bytes, hashed, nothing written)");
    out_line("  integrity: SHA-256 verified (decode == original)");
    out_line(path + ": integrity OK  (sha256 " + actual.substr(0, 16) + "\u2026, byte-for-byte)");
    return;
  }
  err_line(path + ": INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the recorded digest");
  throw ExitRequest{2};
}

}  // namespace qv5::cli
