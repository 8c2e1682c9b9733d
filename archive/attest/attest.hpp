// Attestation of an appendable table: three independent verification layers
// (contents, history, and on request the bytes), a root hash that commits to
// every recorded segment digest and to the head of the event chain, an HTML
// report page, and an RFC 3161 time-stamp request for the root hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.hpp"

namespace qv5 {

// One verification layer; `ok` is absent when the layer did not run.
struct AttestCheck {
  std::string layer;
  std::optional<bool> ok;
  std::string detail;
};

struct Attestation {
  std::string dir;
  std::string at;
  int64_t segments = 0;
  int64_t rows = 0;
  int64_t events = 0;
  std::vector<AttestCheck> checks;
  std::string root_hash;
  bool verdict = true;
};

// Verifies the table in `table_dir`; writes nothing to it and prints nothing
// itself (the decoder's progress lines go through with `deep`). Each segment
// must match both its manifest record and the digest its append or
// compaction chained into the event log. The OSError of check_folder_input
// for a path that is not a folder, ValueError "not a table: PATH" for a
// folder without a manifest.
Attestation attest(const std::string& table_dir, bool deep = false);

// The self-contained HTML page for `a`, every inserted value escaped.
std::string render_page(const Attestation& a);
// Writes render_page(a) to `path` atomically.
void render(const Attestation& a, const std::string& path);

// The authority used when none is given: $QV5_TSA_URL, else a public one.
// A QV5_TSA_URL that is no http or https URL is a SettingError.
std::string default_tsa_url();

// The 59-byte DER TimeStampReq for a SHA-256 digest; ValueError unless
// `digest32` holds exactly 32 bytes.
Bytes _build_tsq(BytesView digest32);

// Posts the request for `root_hash_hex` (either case) to `tsa`, writes the
// reply to `out_path` and returns (accepted, reply size). Transport errors,
// HTTP error statuses, replies over 1 MiB and a reply that is not a granted
// time-stamp response (ValueError) raise without touching out_path. Granted
// means: the reply parses whole as an RFC 3161 TimeStampResp (DER) whose
// status is granted (with or without modifications) and whose token is
// signed data, its signature matching the certificate it carries and its
// message imprint (and nonce, when one is sent) the request's. Whether that
// certificate is trusted is for the verifier, with the authority's chain.
std::pair<bool, uint64_t> rfc3161_timestamp(const std::string& root_hash_hex,
                                            const std::string& out_path,
                                            const std::optional<std::string>& tsa = std::nullopt);

}  // namespace qv5
