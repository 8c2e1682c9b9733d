// NDJSON derive codec on a generated event log shaped like public repository
// event records (nested actor, repo, org and payload objects whose URL and
// login fields the rules rebuild): encode and decode speed, the size of its
// streams (each xz -9, as a container stores them) beside the reference
// compressors, and the share of leaves that the rules derive.
//
//   bench_json [MB]     (default 10, or QV5_BENCH_SIZE)
#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/baselines.hpp"
#include "codecs/json_derive_codec/json_derive_codec.hpp"
#include "core/lines.hpp"
#include "core/varint.hpp"

namespace {

using namespace qv5;
using Rng = bench::XorShift;

// Order matters: event() gives the first entry the commits payload and the second the pull request
// payload, and the rest share a short one. The draw there uses the literal 5, so it must change
// with the length of this list.
const char* const kTypes[] = {"PushEvent", "PullRequestEvent", "WatchEvent", "IssuesEvent", "CreateEvent"};
// message() draws with the literal 15, which has to equal the number of words here.
const char* const kWords[] = {"fix", "add", "update", "refactor", "docs", "test", "bump", "remove", "parser",
                              "cache", "build", "release", "typo", "api", "ci"};

std::string hex_sha(Rng& r) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 40; ++i) s.push_back(digits[r() % 16]);
  return s;
}

// One word, then 2 to 7 more, so a message has 3 to 8 words.
std::string message(Rng& r) {
  std::string s = kWords[r() % 15];
  for (uint64_t n = 2 + r() % 6; n > 0; --n) s += std::string(" ") + kWords[r() % 15];
  return s;
}

// Depends on the id alone, so an actor seen twice keeps the same login. Id 1000 leaves remainder 1
// and gives "user1000-dev"; 1002 divides by 3 and gives "user1002".
std::string login(uint64_t id) { return "user" + std::to_string(id % 100000) + (id % 3 ? "-dev" : ""); }

// Appends the fields in a fixed order and reuses the same id, login and repository texts inside
// the URLs. That repetition is what the codec can derive, so a URL built from a fresh draw would
// lower the derived share.
std::string event(Rng& r, uint64_t seq) {
  const std::string api = API_BASE, avatar = AVATAR_BASE, web = WEB_BASE;
  const uint64_t actor_id = 1000 + r() % 50000;
  const std::string who = login(actor_id);
  const uint64_t repo_id = 10000 + r() % 20000;
  // Owner and project both follow from the id: 10000 / 3 = 3333 and 10000 % 997 = 30 give
  // "user3333/project-30".
  const std::string repo = login(repo_id / 3) + "/project-" + std::to_string(repo_id % 997);
  const char* type = kTypes[r() % 5];
  std::string s = "{\"id\":\"" + std::to_string(25000000000ull + seq) + "\",\"type\":\"" + type + "\"";
  s += ",\"actor\":{\"id\":" + std::to_string(actor_id) + ",\"login\":\"" + who + "\",\"display_login\":\"" + who +
       "\",\"gravatar_id\":\"\",\"url\":\"" + api + "/users/" + who + "\",\"avatar_url\":\"" + avatar + "/u/" +
       std::to_string(actor_id) + "?\"}";
  s += ",\"repo\":{\"id\":" + std::to_string(repo_id) + ",\"name\":\"" + repo + "\",\"url\":\"" + api + "/repos/" +
       repo + "\"}";
  s += ",\"payload\":{";
  // Comparing pointers is enough because type was itself taken from kTypes.
  if (type == kTypes[0]) {
    // The same n is written as "size" and bounds the loop, so the field agrees with the length of
    // the commits array.
    const uint64_t n = 1 + r() % 3;
    s += "\"push_id\":" + std::to_string(12000000000ull + seq) + ",\"size\":" + std::to_string(n) +
         ",\"ref\":\"refs/heads/main\",\"commits\":[";
    for (uint64_t i = 0; i < n; ++i) {
      // Drawn once per commit and used twice, as the "sha" value and as the tail of the commit
      // URL.
      const std::string sha = hex_sha(r);
      s += std::string(i ? "," : "") + "{\"sha\":\"" + sha + "\",\"author\":{\"email\":\"" + who +
           "@example.com\",\"name\":\"" + who + "\"},\"message\":\"" + message(r) +
           "\",\"distinct\":true,\"url\":\"" + api + "/repos/" + repo + "/commits/" + sha + "\"}";
    }
    s += "]";
  } else if (type == kTypes[1]) {
    // The number and the sha are kept as text because both recur in the links below; "{/number}"
    // further down is literal text, not a value to fill in.
    const std::string num = std::to_string(1 + r() % 5000), sha = hex_sha(r);
    const std::string base = api + "/repos/" + repo;
    s += "\"action\":\"opened\",\"number\":" + num + ",\"pull_request\":{\"number\":" + num +
         ",\"state\":\"open\",\"title\":\"" + message(r) + "\",\"head\":{\"sha\":\"" + sha +
         "\"},\"_links\":{\"self\":{\"href\":\"" + base + "/pulls/" + num + "\"},\"html\":{\"href\":\"" + web +
         "/" + repo + "/pull/" + num + "\"},\"issue\":{\"href\":\"" + base + "/issues/" + num +
         "\"},\"comments\":{\"href\":\"" + base + "/issues/" + num + "/comments\"},\"review_comments\":{\"href\":\"" +
         base + "/pulls/" + num + "/comments\"},\"review_comment\":{\"href\":\"" + base +
         "/pulls/comments{/number}\"},\"commits\":{\"href\":\"" + base + "/pulls/" + num +
         "/commits\"},\"statuses\":{\"href\":\"" + base + "/statuses/" + sha + "\"}}}";
  } else {
    s += "\"action\":\"started\"";
  }
  // The offset of 10 keeps minutes and seconds at two digits without padding. Event 61000 has
  // minute 10 + 1 and second 10 + 61 % 50 = 21, so it reads 12:11:21.
  s += "},\"public\":true,\"created_at\":\"2024-01-01T12:" + std::to_string(10 + seq / 60000 % 50) + ":" +
       std::to_string(10 + seq / 1000 % 50) + "Z\"";
  // Only about a quarter of the events have an org, so the set of keys varies between lines.
  if (r() % 4 == 0) {
    const uint64_t org_id = 500 + r() % 3000;
    const std::string org = "org" + std::to_string(org_id);
    s += ",\"org\":{\"id\":" + std::to_string(org_id) + ",\"login\":\"" + org + "\",\"url\":\"" + api + "/orgs/" +
         org + "\",\"avatar_url\":\"" + avatar + "/u/" + std::to_string(org_id) + "?\"}";
  }
  return s + "}\n";
}

std::string generate(size_t target) {
  std::string s;
  s.reserve(target + 4096);
  Rng r;
  // Size is tested before each event, so the text ends on a whole line and may pass the target by
  // part of one event.
  for (uint64_t seq = 0; s.size() < target; ++seq) s += event(r, seq);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // A result of 0 or more is the exit code of a finished emit run; a negative one lets the
  // benchmark go on. The second argument is ignored, as there is one kind of data.
  if (int rc = qv5::bench::emit_main(argc, argv, [](size_t n, const std::string&) { return generate(n); }); rc >= 0) return rc;
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  const std::string data = generate(mb << 20);
  ShredDeriveJSON codec, decoder;
  if (int status = bench::line_codec_report("bench_json", "generated NDJSON event log", "json",
                                            "json codec + xz -9", codec, decoder, data))
    return status;
  // Leaves: every stored text plus every derived one. A leaf text is never
  // empty, so an empty blob holds no text.
  const TextLines split = split_text_lines(data);
  // Encodes once more, outside any timing, because the report returns only a status and the
  // streams are needed for the count.
  const LinesResult r = codec.encode_lines(split.lines, split.trailing_newline);
  const BytesView values = r.streams.at("values");
  // The index holds the number of blobs, then one length per blob, all as varints.
  ByteCursor index(r.streams.at("value_index"));
  uint64_t stored = 0;
  size_t pos = 0;
  for (u128 c = index.varint(); c > 0; --c) {
    const auto len = static_cast<size_t>(index.varint());
    const BytesView blob = values.substr(pos, len);
    // Texts within a blob are separated by newlines, so "a\nb\nc" has two newlines and counts as
    // three.
    if (!blob.empty()) stored += 1 + static_cast<uint64_t>(std::count(blob.begin(), blob.end(), '\n'));
    // The extra 1 skips the separator after a blob, also after an empty one: lengths 3, 0, 2 start
    // at 0, 4 and 5.
    pos += len + 1;
  }
  const auto derived = static_cast<uint64_t>(r.stats.at("derived").as<int64_t>());
  std::printf("  derived leaves: %llu of %llu (%.1f%%)\n", static_cast<unsigned long long>(derived),
              static_cast<unsigned long long>(derived + stored),
              100.0 * static_cast<double>(derived) / static_cast<double>(derived + stored));
  return 0;
}
