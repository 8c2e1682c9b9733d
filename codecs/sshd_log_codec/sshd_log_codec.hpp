// The syslog template codec: sshd log files as twelve columnar streams.
//
// Every line is read one byte per character. A line whose prefix matches
// PREFIX_RE and whose stored fields rebuild it exactly is "structured"; its
// message is then either matched against the template set ("templated") or
// kept whole ("structured raw"). Every other line is stored verbatim, so any
// byte sequence round-trips.
//
// Streams, always all twelve, in this order ("joined" = entries separated by
// one 0x0A, none after the last; no entries and one empty entry both give an
// empty stream; counts come from `flags`, never from the joined streams):
//
//   meta          varint line count, then 0x01 (input ended with "\n") or 0x00
//   templates     the template texts, latin-1, joined
//   flags         one byte per line: 0 verbatim, 1 structured raw, 2 templated
//   months        per structured line: 3 characters, joined
//   days          per structured line: 2 characters (" 3", "17"), joined
//   times         per structured line: "hh:mm:ss", joined
//   hosts         per structured line: the host, joined
//   pids          per structured line: the pid value as a varint (< 2^70),
//                 back to back
//   template_ids  per templated line: the template index as a varint, back to
//                 back
//   vars          per templated line: its variables separated by 0x00 (empty
//                 for a template without wildcards), joined
//   rawmsgs       per structured raw line: the message, joined
//   verbatim      per verbatim line: the whole line, joined
//
// A structured line is rebuilt as
//   month " " day " " time " " host " sshd[" pid "]: " message
// and a template message by putting the variables, in order, into the
// template's "<*>" slots.
//
// Stream blob of the stand-alone harness (ssh::serialize / ssh::deserialize):
//   varint 12, then per stream of the fixed list, in order:
//   varint name length, ASCII name, varint payload length, one .xz stream
//   (LZMA2, CRC-64) of the stream's bytes. No magic, nothing after the last.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/codec.hpp"
#include "core/ordered_map.hpp"
#include "core/stream_blob.hpp"
#include "core/varint.hpp"  // decode_varint: the shared varint reader

namespace qv5 {

// The fields of a line that matches the sshd syslog prefix
//   ^([A-Z][a-z]{2}) ([ \d]\d) (\d\d:\d\d:\d\d) (\S+) sshd\[(\d+)\]: (.*)$
// where \d is 0-9 and \S is any byte but 09-0D, 1C-1F, 20, 85 and A0. Views
// point into the matched line.
struct PrefixMatch {
  BytesView month, day, time, host, pid, message;
};

// The prefix pattern as a linear scanner.
struct PrefixPattern {
  std::optional<PrefixMatch> match(BytesView line) const;
};
inline constexpr PrefixPattern PREFIX_RE{};

// A template text compiled for matching: the literal pieces around its "<*>"
// wildcards, in latin-1. Each wildcard takes one or more characters other than
// a line feed, as few as possible from the left (the captures of an anchored
// pattern with lazy groups). A template with a character above U+00FF never
// matches.
class TemplatePattern {
 public:
  TemplatePattern() = default;
  // `text` is UTF-8.
  explicit TemplatePattern(std::string_view text);

  // Whether the whole of `msg` matches; the captures go to `caps`.
  bool match(BytesView msg, std::vector<BytesView>& caps) const;

  const std::vector<std::string>& pieces() const { return pieces_; }
  size_t groups() const { return pieces_.size() - 1; }
  bool matchable() const { return matchable_; }

 private:
  std::vector<std::string> pieces_{std::string()};
  size_t min_length_ = 0;
  bool matchable_ = true;
};

struct TemplateEntry {
  std::string template_str;  // UTF-8, stripped
  TemplatePattern compiled_regex;
};

// Reads the template rows of a CSV file (strict UTF-8, lenient CSV): every row
// with at least two cells whose first cell begins with "E"; the template is
// the second cell, stripped. Rows whose template holds a line feed are
// dropped, because the `templates` stream separates texts with it.
std::vector<TemplateEntry> load_templates(const std::string& csv_path);

struct TemplateMatch {
  size_t tindex;
  std::vector<BytesView> vars;  // views into the message
};

class LosslessSSH : public Codec {
 public:
  // With a non-empty path, the templates are loaded from that file; otherwise
  // the codec has none.
  explicit LosslessSSH(const std::string& template_csv = "");
  explicit LosslessSSH(std::vector<TemplateEntry> templates);

  EncodeResult encode(const std::string& path,
                      std::optional<int64_t> max_lines = std::nullopt) override;
  LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) override;
  // Rebuilds the lines; takes the template texts from the `templates` stream
  // when the map has one (they replace template_strs()).
  Bytes decode(const StreamMap& streams) override;
  // The lines go to `sink` in pieces of about a MiB as they are rebuilt.
  void decode_to(const StreamMap& streams, const DecodeSink& sink) override;
  // Every stream but meta and templates can come from a source.
  std::vector<std::string> source_streams() const override;
  void decode_from(const StreamMap& streams, const StreamSources& sources, const DecodeSink& sink) override;
  bool streamable() const override { return true; }

  // The first template (in set order) whose pattern matches the whole message
  // and whose refilled text gives the message back.
  std::optional<TemplateMatch> match_template(BytesView msg) const;
  // The text of template `tindex` with its wildcards replaced by `vars`, as
  // far as both reach. IndexError for an index outside template_strs();
  // UnicodeEncodeError when the text holds a character above U+00FF.
  Bytes fill_template(size_t tindex, const std::vector<BytesView>& vars) const;

  const std::vector<TemplateEntry>& templates() const { return templates_; }
  const std::vector<std::string>& template_strs() const { return template_strs_; }

 private:
  // A template text prepared for refilling: its pieces in latin-1.
  struct FillText {
    std::vector<std::string> pieces;
    bool latin1 = true;
    std::string text;  // UTF-8, for the slow path of a text that is not latin-1
  };

  void set_template_strs(std::vector<std::string> strs);
  // Rebuilds the lines into `out`: whole when `sink` is null (sized up
  // front), else handed to `sink` whenever about a MiB has gathered. The
  // streams named in `sources` are read from them.
  void rebuild(const StreamMap& streams, const StreamSources& sources, Bytes& out, const DecodeSink* sink);
  void build_index();
  bool refill_equals(size_t tindex, const std::vector<BytesView>& vars, BytesView msg) const;
  template <class NextVar>
  void append_fill(Bytes& out, size_t tindex, NextVar next) const;

  std::vector<TemplateEntry> templates_;
  std::vector<std::string> template_strs_;
  std::vector<FillText> fills_;
  // Whether template_strs_[i] is still the text of templates_[i], so a match
  // needs no refill check.
  std::vector<char> refill_trusted_;
  // The `templates` stream, or the encoding error that writing it raises.
  Bytes templates_blob_;
  std::optional<std::string> templates_blob_error_;
  // Candidate templates per first message byte (index 256: the empty message),
  // in set order.
  std::array<std::vector<uint32_t>, 257> by_first_byte_;
};

namespace ssh {

// The streams of the codec, in their fixed order.
inline constexpr std::array<std::string_view, 12> STREAM_NAMES = {
    "meta", "templates", "flags", "months", "days", "times",
    "hosts", "pids", "template_ids", "vars", "rawmsgs", "verbatim"};

// Writes the twelve streams of STREAM_NAMES (KeyError when one is missing;
// other entries are ignored) at xz `preset`, in the shared stream blob layout;
// `sizes` holds per stream (raw length, xz payload length), in blob order.
SerializedBlob serialize(const StreamMap& streams, uint32_t preset = 9);

// Reads any blob of this layout: names must be ASCII; a length that runs past
// the end takes what is left; a later entry of the same name replaces the
// earlier value in its place; bytes after the last entry are ignored. Each
// payload decodes as its first .xz or .lzma stream, anything after that stream
// ignored: a payload cut off before its end-of-stream marker is an LZMAError,
// one that decodes to more than `ceiling` bytes a ValueError.
StreamMap deserialize(BytesView blob, uint64_t ceiling = uint64_t(1) << 34);

// Line 8 of the report: the smaller output wins (a tie goes to LZMA), by how
// many percent the loser is larger, e.g. "Winner: QV-5 WINS by 150.0%".
std::string winner_text(uint64_t blob_size, uint64_t lzma_size);

// The report's lines after a failed round trip: where the outputs first
// differ (40-byte windows as byte literals), when they do before one ends,
// then both lengths.
std::string mismatch_lines(BytesView input, BytesView decoded);

struct RunResult {
  bool exact;
  uint64_t blob_size;
  uint64_t lzma_size;
};

// Encodes `input_path`, packs the streams into a blob, decodes them again and
// prints a size report against plain xz at the same preset to `out`.
// ValueError for an empty input file (no ratio to report).
RunResult run(const std::string& input_path, const std::string& template_csv,
              uint32_t preset, std::ostream& out);

}  // namespace ssh

}  // namespace qv5
