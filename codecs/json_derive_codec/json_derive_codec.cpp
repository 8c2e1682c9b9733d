/*
 * Ties the shared shredding code to a fixed rule table. Encoding reads a file into line views,
 * shreds them under RULES and turns the columns into streams; decoding hands the streams straight
 * to the shared decoder and never touches the shredder. The shredder is cleared on entry to
 * encode_lines and again before it returns, so one instance can encode repeatedly without ids or
 * columns carrying over.
 */
#include "codecs/json_derive_codec/json_derive_codec.hpp"

#include "core/lines.hpp"

namespace qv5 {

namespace {

std::vector<shred::DerivationRule> build_rules() {
  const std::string api = API_BASE, avatar = AVATAR_BASE, web = WEB_BASE;
  const std::string repo = "/repo/name", pr = "/payload/pull_request/number";
  const std::string links = "/payload/pull_request/_links/";
  // Each rule has one more text part than sources, because the sources sit between the parts. For
  // repo name a/b and pull request number 7, the self/href rule builds api + "/repos/a/b/pulls/7";
  // its last part is empty but still has to be listed.
  return {
      {"/repo/url", {api + "/repos/", ""}, {repo}},
      {"/actor/url", {api + "/users/", ""}, {"/actor/login"}},
      {"/actor/avatar_url", {avatar + "/u/", "?"}, {"/actor/id"}},
      {"/actor/display_login", {"", ""}, {"/actor/login"}},
      {"/org/url", {api + "/orgs/", ""}, {"/org/login"}},
      {"/org/avatar_url", {avatar + "/u/", "?"}, {"/org/id"}},
      {"/payload/commits/*/url", {api + "/repos/", "/commits/", ""}, {repo, "/payload/commits/*/sha"}},
      {links + "self/href", {api + "/repos/", "/pulls/", ""}, {repo, pr}},
      {links + "html/href", {web + "/", "/pull/", ""}, {repo, pr}},
      {links + "issue/href", {api + "/repos/", "/issues/", ""}, {repo, pr}},
      {links + "comments/href", {api + "/repos/", "/issues/", "/comments"}, {repo, pr}},
      {links + "review_comments/href", {api + "/repos/", "/pulls/", "/comments"}, {repo, pr}},
      {links + "review_comment/href", {api + "/repos/", "/pulls/comments{/number}"}, {repo}},
      {links + "commits/href", {api + "/repos/", "/pulls/", "/commits"}, {repo, pr}},
      {links + "statuses/href", {api + "/repos/", "/statuses/", ""}, {repo, "/payload/pull_request/head/sha"}},
  };
}

std::unordered_map<std::string, size_t> build_rule_by_path() {
  std::unordered_map<std::string, size_t> m;
  // If a target were listed twice, the later rule's index would win.
  for (size_t i = 0; i < RULES.size(); ++i) m[RULES[i].target] = i;
  return m;
}

// Carries the same depth bound that encode_lines gives to shred_lines, so both directions agree on
// how deep a structured line may be.
constexpr shred::TapeFormat DERIVE_TAPE{true, false, ShredDeriveJSON::MAX_DEPTH};

}  // namespace

const std::vector<shred::DerivationRule> RULES = build_rules();
// Has to stay below RULES: objects in one source file are initialised from top to bottom, and
// build_rule_by_path reads that table.
const std::unordered_map<std::string, size_t> RULE_BY_PATH = build_rule_by_path();

ShredDeriveJSON::ShredDeriveJSON() : shredder_(RULES) {}

LinesResult ShredDeriveJSON::encode_lines(const std::vector<BytesView>& lines, bool trailing_newline) {
  shredder_.reset();
  shred::ShreddedLines sl = shred::shred_lines(shredder_, lines, trailing_newline, MAX_DEPTH);
  // The stats come first because building the streams moves `sl` away.
  Stats stats = shred::shredded_stats(shredder_, sl, true);
  LinesResult out{shred::shredded_streams(shredder_, std::move(sl), true), std::move(stats)};
  // The columns the streams were made from go now, not when the next
  // encode starts: a framed compress encodes the streams beside them.
  shredder_.reset();
  return out;
}

EncodeResult ShredDeriveJSON::encode(const std::string& path, std::optional<int64_t> max_lines) {
  FileLines in;
  read_file_lines(path, max_lines, in);
  // The lines are views, so the original is taken out of `in` only after this call has finished
  // with them.
  LinesResult r = encode_lines(in.text.lines, in.text.trailing_newline);
  return {std::move(r.streams), std::move(r.stats), in.take_original()};
}

Bytes ShredDeriveJSON::decode(const StreamMap& streams) {
  return shred::decode_shredded(streams, DERIVE_TAPE, {decode_limit, table_limit, container_bytes});
}

void ShredDeriveJSON::decode_to(const StreamMap& streams, const DecodeSink& sink) {
  shred::decode_shredded_to(streams, DERIVE_TAPE, {decode_limit, table_limit, container_bytes}, sink);
}

const shred::HarnessStyle DERIVE_HARNESS{"Lossless JSON v3 (shred+derive)", "QV-5 v3", BlobNames::kLatin1, true};

shred::HarnessResult derive_run(const std::string& input_path, uint32_t preset,
                                std::optional<int64_t> max_lines, std::ostream& out) {
  // Encode and decode each get a new instance, so the round trip rests on the streams alone.
  return shred::run_harness(
      DERIVE_HARNESS,
      [](const std::string& p, std::optional<int64_t> m) { return ShredDeriveJSON().encode(p, m); },
      [](const StreamMap& s) { return ShredDeriveJSON().decode(s); }, input_path, preset, max_lines, out);
}

QV5_REGISTER_CODEC("json", [](const CodecOptions&) -> std::unique_ptr<Codec> {
  return std::make_unique<ShredDeriveJSON>();
})

}  // namespace qv5
