// Constants, the integrity trailer, the probes, the codec registry and the
// hooks through which the streaming reader and the bundle library plug in.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/escape.hpp"
#include "core/dynlib.hpp"
#include "core/program.hpp"
#include "engine/internal.hpp"
#include "engine/written_codec.hpp"
#include "engine/stream.hpp"

namespace qv5 {

const OrderedMap<std::string, int> CODEC_ID = [] {
  OrderedMap<std::string, int> m;
  for (const auto& e : CODEC_ID_TABLE) m.set(std::string(e.domain), e.id);
  return m;
}();

const OrderedMap<int, std::string> ID_DOMAIN = [] {
  OrderedMap<int, std::string> m;
  for (const auto& e : CODEC_ID_TABLE) m.set(e.id, std::string(e.domain));
  return m;
}();

bool is_streamable(std::string_view domain) {
  for (auto d : STREAMABLE)
    if (d == domain) return true;
  return false;
}

StreamEndUnseen::StreamEndUnseen() : QV5Error(STREAM_END_UNSEEN) {}

// ---------------------------------------------------------------- integrity

namespace detail {

Bytes append_integrity(BytesView blob, BytesView original) { return append_integrity_digest(blob, sha256_digest(original)); }

Bytes append_integrity_digest(BytesView blob, BytesView digest) {
  Bytes out;
  out.reserve(blob.size() + INTEG_LEN);
  out.append(blob);
  out += digest;
  out.append(INTEG_MAGIC);
  return out;
}

SplitFile split_integrity(BytesView blob) {
  if (blob.size() >= INTEG_LEN && blob.substr(blob.size() - INTEG_MAGIC.size()) == INTEG_MAGIC) {
    return {blob.substr(0, blob.size() - INTEG_LEN),
            Bytes(blob.substr(blob.size() - INTEG_LEN, 32))};
  }
  return {blob, std::nullopt};
}

// Set on a thread while a QuietReports lives there.
thread_local bool quiet_reports = false;

void print_line(std::string_view line) {
  if (quiet_reports) return;
  // Whole lines on the report stream, as every program's: encodes on
  // several threads (a bulk migration) print beside their caller's lines,
  // and standard output named as the output takes none of them.
  out_line(std::string(line));
}

void check_report_written() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw OSError(EIO, "cannot write to standard output", true);
}

void print_integrity_result(bool had_digest) {
  print_line(had_digest ? "  integrity: SHA-256 verified (decode == original)"
                        : "  (no integrity hash in file)");
}

void verify_integrity(BytesView data, const std::optional<Bytes>& expected,
                      const std::string& output_path) {
  if (expected && sha256_digest(data) != *expected) {
    ::unlink(output_path.c_str());  // a missing file is fine
    throw QV5Error(INTEGRITY_FAILED);
  }
  print_integrity_result(expected.has_value());
}

}  // namespace detail

QuietReports::QuietReports() : was_quiet_(detail::quiet_reports) { detail::quiet_reports = true; }
QuietReports::~QuietReports() { detail::quiet_reports = was_quiet_; }
bool QuietReports::active() { return detail::quiet_reports; }

// ---------------------------------------------------------------- probes

std::optional<int> qv5_codec_id(const std::string& path) {
  Bytes head;
  try {
    head = read_head(path, 5);
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (head.size() < 5) return std::nullopt;
  BytesView magic = BytesView(head).substr(0, 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) return std::nullopt;
  return byte_at(head, 4);
}

bool is_queryable_qv5(const std::string& path) {
  auto id = qv5_codec_id(path);
  return id && (*id == CODEC_ID.at("qcolumnar") || *id == CODEC_ID.at("qjson"));
}

std::optional<std::string> written_codec(const std::string& path) {
  const std::optional<int> id = qv5_codec_id(path);
  if (!id) return std::nullopt;
  if (*id == RAW_ID) return std::string("raw");
  if (*id == detail::BUNDLE_CODEC_ID) return std::string("bundle");
  const std::string* domain = ID_DOMAIN.find(*id);
  if (!domain) return std::nullopt;
  return *domain;
}

// ---------------------------------------------------------------- registry

namespace {
// The directory this library was loaded from; plug-in libraries are looked
// up there and in its "qv5" sub-directory, never through the working
// directory or the loader's search path.
std::string own_dir() { return library_dir_of(reinterpret_cast<const void*>(&own_dir)); }

// Loads lib<name>.so by absolute path so that its registrations run.
// Returns the loader's reason when the library is there but cannot be loaded
// (a library it needs is missing), "" otherwise.
std::string load_plugin(const char* name) {
  std::string dir = own_dir();
  if (dir.empty()) return "";
  for (const std::string& cand : {dir + "/lib" + name + ".so", dir + "/qv5/lib" + name + ".so"}) {
    if (::access(cand.c_str(), R_OK) != 0) continue;
    if (dlopen(cand.c_str(), RTLD_NOW | RTLD_GLOBAL)) return "";
    const char* e = dlerror();
    return e ? e : "cannot load " + cand;
  }
  return "";
}

const char* library_of(const std::string& domain) {
  static const std::pair<const char*, const char*> libs[] = {
      {"ssh", "sshd_log_codec"},        {"json", "json_derive_codec"},
      {"osm", "osm_columnar_codec"},    {"log", "log_template_codec"},
      {"columnar", "columnar_codec"},   {"vcf", "vcf_codec"},
      {"jsondoc", "json_document_codec"}, {"qcolumnar", "queryable_columnar"},
      {"qjson", "queryable_ndjson"},    {"dicom", "dicom_codec"},
      {"embed", "embed_codec"},         {"qjson2", "multi_template_ndjson"},
  };
  for (const auto& [d, lib] : libs)
    if (domain == d) return lib;
  return "?";
}

// A codec's library is loaded the first time its domain is asked for:
// loading the library runs its registration. Each domain's library is tried
// once per process; returns why it could not be loaded ("" when it was, or
// when it is not there at all).
std::string bind_codec_library(const std::string& domain) {
  static std::mutex mu;
  static std::map<std::string, std::string> tried;
  std::lock_guard<std::mutex> lock(mu);
  auto [at, first] = tried.try_emplace(domain);
  if (first) at->second = load_plugin(library_of(domain));
  return at->second;
}
}  // namespace

std::unique_ptr<Codec> make_codec(const std::string& domain, const CodecOptions& options) {
  if (!CODEC_ID.contains(domain)) throw ValueError("unknown domain: " + domain);
  const CodecFactory* factory = find_codec_factory(domain);
  std::string why;
  if (!factory || !*factory) {
    why = bind_codec_library(domain);
    factory = find_codec_factory(domain);
  }
  if ((!factory || !*factory) && !why.empty())
    throw CodecUnavailable("codec for domain '" + domain + "' is not available: its library " +
                           library_of(domain) + " cannot be loaded (" + why + ")");
  if (!factory || !*factory)
    throw CodecUnavailable("codec for domain '" + domain + "' is not available: its library " +
                           library_of(domain) + " is not part of this build");
  std::unique_ptr<Codec> codec = (*factory)(options);
  if (!codec) throw CodecUnavailable("codec for domain '" + domain + "' could not be constructed");
  codec->zstd_level = options.zstd_level;
  if (domain == "qcolumnar" || domain == "qjson" || domain == "qjson2")
    codec->block_backend =
        options.zstd_level > 0 ? "zstd:" + std::to_string(options.zstd_level) : options.block_backend;
  return codec;
}

bool codec_available(const std::string& domain) {
  if (!CODEC_ID.contains(domain)) return false;
  if (const CodecFactory* f = find_codec_factory(domain); f && *f) return true;
  bind_codec_library(domain);
  const CodecFactory* f = find_codec_factory(domain);
  return f && *f;
}

// ---------------------------------------------------------------- hooks

namespace {
struct Hooks {
  std::mutex mu;
  StreamDecompressHook stream;
  BundleExtractHook bundle;
  BundleCheckHook bundle_check;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

void set_stream_decompress_hook(StreamDecompressHook hook) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().stream = std::move(hook);
}

void set_bundle_extract_hook(BundleExtractHook hook, BundleCheckHook check) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().bundle = std::move(hook);
  hooks().bundle_check = std::move(check);
}

namespace detail {

StreamDecompressHook stream_decompress_hook() {
  std::lock_guard<std::mutex> lock(hooks().mu);
  if (!hooks().stream)
    throw ModuleUnavailable("framed stream files cannot be read: the streaming reader is not part of this build");
  return hooks().stream;
}

BundleExtractHook bundle_extract_hook() { return bundle_hooks().first; }

void check_bundle(BytesView blob, const std::string& name, uint64_t ceiling) {
  const BundleCheckHook check = bundle_hooks().second;
  if (!check) throw ModuleUnavailable("bundle files cannot be checked: the bundle library gives no checker");
  check(blob, name, ceiling);
}

std::pair<BundleExtractHook, BundleCheckHook> bundle_hooks() {
  {
    std::lock_guard<std::mutex> lock(hooks().mu);
    if (hooks().bundle) return {hooks().bundle, hooks().bundle_check};
  }
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] { why = load_plugin("qv5_bundle"); });
  std::lock_guard<std::mutex> lock(hooks().mu);
  if (!hooks().bundle)
    throw ModuleUnavailable("bundle files cannot be read: the bundle library qv5_bundle is not available" +
                            (why.empty() ? std::string() : " (" + why + ")"));
  return {hooks().bundle, hooks().bundle_check};
}

}  // namespace detail

}  // namespace qv5
