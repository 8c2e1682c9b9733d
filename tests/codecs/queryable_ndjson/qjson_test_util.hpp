// Helpers shared by the queryable NDJSON tests.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codecs/queryable_ndjson/queryable_ndjson.hpp"
#include "core/files.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/streams.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test {

// A file holding `data`, removed with the guard.
inline TempFile ndjson_file(BytesView data) { return temp_file_with(data, ".ndjson", "qjsontest"); }

// Writes the data to a temporary file first, because the codec's encode takes a path. The guard f
// lives until the function returns, so the file still exists while encode reads it. rg goes to the
// codec's constructor: with 2, six structured rows fall into three groups.
inline EncodeResult encode_text(BytesView data, std::optional<int64_t> rg = std::nullopt,
                                std::optional<int64_t> max_lines = std::nullopt) {
  const TempFile f = ndjson_file(data);
  QueryableJSON q(rg);
  return q.encode(f.path(), max_lines);
}

// An event log with increasing timestamps, nested users, arrays, optional
// fields and the odd line that is not JSON.
inline Bytes event_log(int n, unsigned seed = 7) {
  // A fixed seed makes the log repeatable. The engine's raw output is taken with % because the
  // standard fixes the sequence of mt19937 but not the results of its distributions.
  std::mt19937 rng(seed);
  Bytes out;
  for (int i = 0; i < n; ++i) {
    // Drawn for every line, even a comment line that doesn't use it, so each line costs exactly
    // two draws. Adding or moving a draw changes every later line of a seeded log.
    const int uid = static_cast<int>(rng() % 50);
    switch (rng() % 10) {
      case 0:
        out += "{\"ts\":" + std::to_string(1000 + i) + ",\"user\":{\"id\":" + std::to_string(uid) +
               "},\"kind\":\"login\"}\n";
        break;
      case 1:
        // The only kind of line that ends in CR LF. It also leaves a gap in the timestamps, since
        // ts follows i and not the number of records.
        out += "# comment " + std::to_string(i) + "\r\n";
        break;
      default:
        // With i = 12 and uid = 7 the amount is 21 % 17 = 4, then ".2", the second tag is "b0" and
        // ok is false. The é goes in as a six-character JSON escape, not as a byte.
        out += "{\"ts\":" + std::to_string(1000 + i) + ",\"user\":{\"id\":" + std::to_string(uid) +
               ",\"name\":\"u\\u00e9" + std::to_string(uid) + "\"},\"amount\":" +
               std::to_string(uid * 3 % 17) + "." + std::to_string(i % 10) +
               ",\"tags\":[\"a\",\"b" + std::to_string(i % 3) + "\"],\"ok\":" +
               (i % 2 ? "true" : "false") + "}\n";
    }
  }
  return out;
}

// NDJSON shapes that exercise the awkward corners.
struct Fixture {
  std::string name;
  Bytes data;
};

inline const std::vector<Fixture>& fixtures() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid. One
  // entry comes from event_log with its default seed, and changes to that generator change the
  // entry too.
  static const std::vector<Fixture> f = {
      {"worked", "{\"id\":1,\"ok\":true}\n{\"id\":25,\"ok\":false}\noops\n"},
      {"nested", "{\"a\":{\"b\":{\"c\":1}},\"d\":[1,{\"e\":2}]}\n{\"a\":{\"b\":{\"c\":-2}},\"d\":[]}\n"
                 "{\"a\":{\"b\":{\"c\":3}},\"d\":[[\"x]\"]]}\n"},
      {"unicode", "{\"s\":\"caf\xc3\xa9\",\"n\":1}\n{\"s\":\"\\u00e9\\\"q\",\"n\":2}\n"
                  "{\"s\":\"\\\\\",\"n\":3}\n"},
      {"mixed", "{\"a\":1}\n{\"a\":1,\"b\":2}\n[1,2]\n42\n\n{\"a\":\"x\"}\n{\"a\":null}\n"},
      {"crlf", "{\"a\":1}\r\n{\"a\":2}\r\n{\"a\":3}\r\n"},
      {"latin1", Bytes("{\"k\xe9\":\xb2\xb3}\n{\"k\xe9\":5}\n\xff\x00\x85\n", 20)},
      {"empty", ""},
      {"lone_lf", "\n"},
      {"blank_lines", "\n\n\n"},
      {"no_final_newline", "{\"a\":1}\n{\"a\":2}"},
      {"verbatim_only", "abc\ndef\nabc\n"},
      {"huge_ints", "{\"n\":1}\n{\"n\":999999999999999999999999}\n{\"n\":-3}\n"},
      {"huge_line", "{\"blob\":\"" + Bytes(300000, 'z') + "\",\"n\":1}\n{\"blob\":\"y\",\"n\":2}\n"},
      {"unterminated", "{\"a\":\"abc\n{\"a\":\"b\\\n{\"a\":[1,2\n"},
      {"events", event_log(24)},
      // A byte-order mark opens the file, no line holds it.
      {"bom_records", "\xEF\xBB\xBF{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n{\"a\":3,\"b\":\"x\"}\n"},
      {"bom_crlf_no_final", "\xEF\xBB\xBF{\"a\":1}\r\n{\"a\":2}\r\n{\"a\":3}"},
      {"bom_verbatim_first", "\xEF\xBB\xBFnot json\n{\"a\":1}\n{\"a\":2}\n"},
      {"bom_alone", "\xEF\xBB\xBF"},
      {"bom_twice", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}\n{\"a\":2}\n"},
      {"bom_later", "{\"a\":1}\n\xEF\xBB\xBF{\"a\":2}\n{\"a\":3}\n"},
  };
  return f;
}

}  // namespace qv5::test
