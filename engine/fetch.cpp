// URL ingest over the shared HTTP client.
#include "engine/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/program.hpp"
#include "core/numfmt.hpp"
#include "core/settings.hpp"
#include "engine/internal.hpp"
#include "engine/stream.hpp"

namespace qv5::detail {

namespace {

constexpr size_t COPY_BLOCK = 1048576;

// QV5_FETCH_TIMEOUT, when set: the seconds that bound opening the
// connection and the time the body may run below the least rate.
std::optional<long> fetch_timeout_s() {
  const auto s = seconds_setting("QV5_FETCH_TIMEOUT");
  if (!s) return std::nullopt;
  return static_cast<long>(s->count());
}

const SettingCheck kTimeoutChecked([] { fetch_timeout_s(); });

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The response body as the streaming compressor's source.
class HttpSource : public ByteSource {
 public:
  explicit HttpSource(HttpStream& s) : s_(s) {}
  size_t read(char* buf, size_t n) override {
    Bytes piece = s_.read(n);
    std::copy(piece.begin(), piece.end(), buf);
    return piece.size();
  }

 private:
  HttpStream& s_;
};

// A URL that could not be opened, said in words as every refusal is: what
// the server or the connection did, never the client's error kind. A
// refusal or a fault of the server is its own sentence naming the URL, as
// on every client road; anything else is said to have kept it from opening.
void report_unopened(const std::string& shown_url, const Error& e) {
  const std::string said = error_sentence(e);
  const bool names_url = dynamic_cast<const HTTPRefusal*>(&e) || dynamic_cast<const ServerFault*>(&e) ||
                         dynamic_cast<const UnknownURLType*>(&e) || dynamic_cast<const RequestRefused*>(&e);
  const std::string msg = names_url ? "error: " + said + "\n" : "error: could not open " + shown_url + " (" + said + ")\n";
  std::fflush(stdout);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<std::string> infer_fetch_domain(std::string_view url, std::string_view content_type) {
  std::string path = lower_ascii(url_path(url));
  if (ends_with(path, ".gz")) path.resize(path.size() - 3);
  static const std::pair<std::string_view, std::string_view> suffixes[] = {
      {".vcf", "vcf"}, {".ndjson", "json"}, {".jsonl", "json"},
      {".log", "log"}, {".tsv", "columnar"}, {".csv", "columnar"},
  };
  for (const auto& [suffix, domain] : suffixes)
    if (ends_with(path, suffix)) return std::string(domain);
  const std::string ct = lower_ascii(content_type);
  if (ct.find("csv") != std::string::npos) return "columnar";
  if (ct.find("ndjson") != std::string::npos) return "json";
  return std::nullopt;
}

std::string fetch_label(std::string_view url) {
  const std::string path = url_path(url);
  const std::string last = path.substr(path.rfind('/') + 1);
  return last.empty() ? redact_url(url) : last;
}

int cli_fetch(const std::string& url, const std::string& output,
              const std::optional<std::string>& domain_in, int preset, int64_t chunk_lines,
              const std::string& delim, int backend, bool force_buffer) {
  const std::string shown_url = redact_url(url);
  // A URL without a scheme cannot even be made into a request.
  if (url_scheme(url).empty()) check_http_url(url);
  // Where the container cannot go is said before the server is asked.
  check_output_file(output);

  // The download as a whole has no time limit, but it must keep the least
  // rate (QV5_HTTP_SPEED_LIMIT bytes a second over QV5_HTTP_SPEED_TIME
  // seconds, or over QV5_FETCH_TIMEOUT seconds when that is set): a server
  // that trickles is given up, not waited on for hours.
  HttpOptions opts;
  const std::optional<long> timeout = fetch_timeout_s();
  opts.connect_timeout_s = timeout.value_or(60);
  if (timeout) {
    opts.low_speed_time_s = *timeout;
    opts.low_speed_time_setting = "QV5_FETCH_TIMEOUT";
  }
  const HttpHeaders headers{{"User-Agent", "qv5-fetch/1.0"}, {"Accept-Encoding", "identity"}};
  std::unique_ptr<HttpStream> resp;
  try {
    resp = std::make_unique<HttpStream>(url, HttpHeaders{}, opts, headers);
    // Only a 200 is the resource: a part of it (206), nothing (204) or a
    // body in a coding that was not asked for would be stored as if it
    // were the whole.
    check_whole_answer(resp->status(), resp->reason(), resp->headers(), url);
  } catch (const ServerFault& e) {
    // A server that answered what cannot be taken (a part, a coding, a
    // header given twice, a header line past what is held) is the server's
    // fault, said in its one sentence by the top level with status 2, as a
    // body it cuts short is. One that never answered in time, or was never
    // reached, is "could not open".
    if (e.fault() != ServerFault::Fault::deadline && e.answered()) throw;
    report_unopened(shown_url, e);
    return 1;
  } catch (const Error& e) {
    report_unopened(shown_url, e);
    return 1;
  }

  // Named before the first report line, so that standard output named as
  // the output carries the container alone.
  keep_reports_off(output);
  const std::string label = fetch_label(url);
  std::optional<std::string> domain = domain_in;
  if (domain && *domain == "auto")
    domain = infer_fetch_domain(url, resp->header("content-type").value_or(""));

  if (domain && is_streamable(*domain) && !force_buffer) {
    print_line("[fetch] streaming " + shown_url + "\n        -> " + output + "   (codec=" +
               *domain + "; raw plaintext never stored)");
    StreamOptions so;
    so.preset = preset;
    so.chunk_lines = chunk_lines;
    so.delimiter = delim;
    so.quote_aware = false;
    so.backend = backend;
    so.label = label;
    HttpSource source(*resp);
    compress_stream(*domain, source, output, so);  // the response closes with `resp`
    return 0;
  }

  const std::string shown = domain && !domain->empty() ? *domain : "auto";
  print_line("[fetch] codec '" + shown +
             "' is not line-streamable; downloading to a temp file, compressing, then deleting "
             "it (raw plaintext is on disk only transiently).");
  // The download holds plaintext: it waits in a file without a name (mode
  // 0600) that goes with its descriptor however the run ends, a SIGKILL
  // included. Beside the output; for an output written through (a pipe, a
  // device, standard output), which has no folder of its own, in the
  // temporary directory.
  std::string folder;
  if (!written_through(output)) {
    folder = std::filesystem::path(output).parent_path().string();
    if (folder.empty()) folder = ".";
  }
  UnnamedTempFile tmp(folder);
  uint64_t total = 0;
  while (true) {
    Bytes piece = resp->read(COPY_BLOCK);
    if (piece.empty()) break;
    tmp.write(piece);
    total += piece.size();
  }
  resp.reset();
  print_line("[fetch] downloaded " + group_digits(static_cast<int64_t>(total)) +
             " bytes; compressing\u2026");

  std::string chosen_delim = delim;
  if (!domain || *domain == "auto") {
    Selection sel = auto_select(tmp.path(), "size");
    domain = sel.domain;
    if (sel.delimiter && !sel.delimiter->empty()) chosen_delim = *sel.delimiter;
    print_line("[auto] selected codec: " + *domain);
  }
  CompressOptions co;
  co.preset = preset;
  co.delimiter = chosen_delim;
  co.backend = backend;
  co.label = label;
  compress(*domain, tmp.path(), output, co);
  return 0;
}

}  // namespace qv5::detail
