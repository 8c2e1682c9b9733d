// URL ingest: download one resource over HTTP(S) straight into a verified
// container. Line-streamable codecs compress the body while it arrives
// (compress_stream), so the raw text never touches the disk; every other
// codec, or a forced buffer, spills the body to a file without a name
// beside the output (mode 0600, gone on every way out) and runs the batch
// compress on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv5::detail {

// The streamable domain suggested by the URL's path suffix (lower-cased, one
// ".gz" dropped: .vcf .ndjson .jsonl .log .tsv .csv), else by the
// Content-Type (contains "csv" or "ndjson"), else nullopt.
std::optional<std::string> infer_fetch_domain(std::string_view url,
                                              std::string_view content_type);

// The report name of a URL: the last component of its path, or the URL
// (without credentials or query) when that component is empty.
std::string fetch_label(std::string_view url);

// Runs one ingest. Returns 1 after "error: could not open URL (Kind: msg)" on
// standard error when the request fails to open, else 0 once `output` is
// written. A URL without a scheme is a ValueError; every later failure
// propagates (QV5Error, URLError for a dropped or short download, ...).
// `domain` "auto" or nullopt infers the codec. URLs in messages are shown
// without user-info or query string. Only a 200 without a content coding
// is taken (check_whole_answer); anything else fails the opening. Opening
// the connection is bounded by 60 seconds, or by QV5_FETCH_TIMEOUT seconds
// (1 to 86400; any other value is a SettingError before any request); the
// transfer must keep the least rate of HttpOptions over QV5_FETCH_TIMEOUT
// seconds when it is set, else over QV5_HTTP_SPEED_TIME.
int cli_fetch(const std::string& url, const std::string& output,
              const std::optional<std::string>& domain, int preset, int64_t chunk_lines,
              const std::string& delim, int backend, bool force_buffer);

}  // namespace qv5::detail
