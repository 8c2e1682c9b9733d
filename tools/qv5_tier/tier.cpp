#include "tools/qv5_tier/tier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <ctime>
#include <utility>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/unique_fd.hpp"
#include "core/glob.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/record_chain.hpp"
#include "core/scratch_area.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/value.hpp"
#include "engine/written_codec.hpp"
#include "services/s3_common/object_rules.hpp"

namespace qv5::tier {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double wall_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void not_a_float(std::string_view text) {
  throw ValueError("could not convert string to float: " + py_repr_str(std::string(text)));
}

int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" as seconds, or nullopt for any other text.
std::optional<double> iso_seconds(std::string_view s) {
  if (s.size() < 20 || s.back() != 'Z' || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2),
            mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 60)
    return std::nullopt;
  double frac = 0;
  const std::string_view rest = s.substr(19, s.size() - 20);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
    frac = std::strtod(("0" + std::string(rest)).c_str(), nullptr);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return static_cast<double>(timegm(&tm)) + frac;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int64_t file_bytes(const std::string& path) {
  const auto n = file_size(path);
  if (!n) throw_os_error(path);
  return static_cast<int64_t>(*n);
}

}  // namespace

// --------------------------------------------------------------- client

s3::S3Client make_client(const argparse::Namespace& args) {
  s3::ClientOptions o;
  o.endpoint = args.opt_str("endpoint").value_or("");
  std::string region = args.opt_str("region").value_or("");
  if (region.empty()) region = env_or_empty("AWS_REGION");
  if (region.empty()) region = env_or_empty("AWS_DEFAULT_REGION");
  if (!region.empty()) o.region = region;

  std::string access = args.opt_str("access_key").value_or("");
  if (access.empty()) access = env_or_empty("QV5_TIER_ACCESS_KEY");
  std::string secret = args.opt_str("secret_key").value_or("");
  if (secret.empty()) secret = env_or_empty("QV5_TIER_SECRET_KEY");
  if (!access.empty() && !secret.empty())
    o.credentials = s3::Credentials{access, secret, ""};
  else
    o.credentials = s3::standard_credentials();
  return s3::S3Client(std::move(o));
}

namespace {

std::string store_words(const std::string& store) { return store.empty() ? "the store" : "the store at " + store; }

}  // namespace

ObjectIter::ObjectIter(s3::S3Api& s3, std::string bucket, std::string prefix, std::string store)
    : s3_(s3), bucket_(std::move(bucket)), prefix_(std::move(prefix)), store_(std::move(store)) {}

std::optional<s3::ObjectSummary> ObjectIter::next() {
  while (at_ == page_.size()) {
    if (started_ && last_page_) return std::nullopt;
    s3::ListPage page = s3_.list_page(bucket_, prefix_, token_);
    started_ = true;
    if (page.is_truncated && page.next_token.empty())
      throw ValueError("listing truncated without a continuation token");
    // A token given before would list the same pages again, for ever.
    if (page.is_truncated && !tokens_.insert(page.next_token).second)
      throw ValueError(store_words(store_) + " gave the continuation token " + py_repr_str(page.next_token) +
                       " a second time in its listing of bucket " + bucket_ +
                       (prefix_.empty() ? "" : " under " + py_repr_str(prefix_)) +
                       ": the listing would never end, and the scan stops");
    last_page_ = !page.is_truncated;
    token_ = std::move(page.next_token);
    page_ = std::move(page.contents);
    at_ = 0;
  }
  return std::move(page_[at_++]);
}

// -------------------------------------------------------------- filters

bool should_tier(std::string_view key, const std::vector<std::string>& includes) {
  if (key == LEDGER_KEY || key.starts_with(LOCK_DIR)) return false;
  for (std::string_view end : ALREADY)
    if (key.size() >= end.size() && key.substr(key.size() - end.size()) == end) return false;
  if (includes.empty()) return true;
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const std::string& pattern : includes)
    if (glob_match(name, pattern)) return true;
  return false;
}

int64_t dur(std::string_view text) {
  const std::string s = lower_ascii(strip_utf8(text));
  double seconds;
  if (!s.empty() && std::string_view("smhdw").find(s.back()) != std::string_view::npos) {
    static constexpr std::pair<char, double> UNITS[] = {
        {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
    const std::string number = s.substr(0, s.size() - 1);
    const auto v = parse_py_float(number);
    if (!v) not_a_float(number);
    double unit = 1;
    for (const auto& [c, n] : UNITS)
      if (c == s.back()) unit = n;
    seconds = *v * unit;
  } else {
    const auto v = parse_py_float(s);
    if (!v) not_a_float(s);
    seconds = *v;
  }
  if (std::isnan(seconds)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(seconds)) throw OverflowError("cannot convert float infinity to integer");
  const double t = std::trunc(seconds);
  // 2^63 is exact as a double; everything from it up does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
    throw OverflowError("duration out of range: " + py_repr_str(std::string(text)));
  return static_cast<int64_t>(t);
}

double epoch(std::string_view text) {
  if (auto iso = iso_seconds(text)) return *iso;
  if (auto v = parse_py_float(text)) return *v;
  not_a_float(text);
}

// ---------------------------------------------------------- one object

namespace {

// An entity tag as the store sends it in one place or another: quoted or not.
std::string bare_etag(std::string_view tag) {
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  return std::string(tag);
}

int64_t int_member(const Json& rec, const char* name) {
  const Json* v = json_member(rec, name);
  return v != nullptr && v->is_number_integer() ? v->get<int64_t>() : -1;
}

std::string text_member(const Json& rec, const char* name) {
  const Json* v = json_member(rec, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

bool true_member(const Json& rec, const char* name) {
  const Json* v = json_member(rec, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The object as it stands now, for the match of its archive.
struct Current {
  uint64_t size = 0;
  std::string etag;
  std::string last_modified;
};

// Why the object at `qv5_key` is not the archive `rec` records (the ledger's
// last record of its object), or nullopt when it is: the record names that
// key, its size and the ETag its upload gave (records made before that ETag
// was kept name the size alone). Only such an object is the agent's own, to
// skip, finish or replace; anything else there is someone else's.
std::optional<std::string> own_archive(const Json* rec, const std::string& qv5_key, const s3::ObjectHead& archive) {
  if (rec == nullptr || text_member(*rec, "qv5_key") != qv5_key) return "no ledger line names it";
  if (int_member(*rec, "compressed_bytes") != static_cast<int64_t>(archive.size))
    return "the ledger records " + group_digits(int_member(*rec, "compressed_bytes")) + " bytes for it, the store states " +
           group_digits(static_cast<int64_t>(archive.size));
  if (json_member(*rec, "archive_etag") != nullptr &&
      bare_etag(text_member(*rec, "archive_etag")) != bare_etag(archive.etag))
    return "its ETag " + shown_server_words(archive.etag) + " is not the " + text_member(*rec, "archive_etag") +
           " the ledger records";
  return std::nullopt;
}

// Whether the archive in the store is the one `rec` records for the object
// as it is now: the same archive size and the same source ETag and size.
// Records written before source ETags were kept match by size and by a
// record time not before the object's last change.
bool archive_matches(const Json* rec, const std::string& qv5_key, const s3::ObjectHead& archive,
                     const Current& now) {
  if (own_archive(rec, qv5_key, archive)) return false;
  if (int_member(*rec, "orig_bytes") != static_cast<int64_t>(now.size)) return false;
  if (json_member(*rec, "source_etag") != nullptr)
    return bare_etag(text_member(*rec, "source_etag")) == bare_etag(now.etag);
  double changed;
  try {
    changed = epoch(now.last_modified);
  } catch (const Error&) {
    return false;
  }
  return static_cast<double>(int_member(*rec, "ts")) >= std::floor(changed);
}

// An entity tag that is a digest of the object's bytes, as hex: one of a
// single-part upload, under no encryption that makes it something else
// (SSE-KMS, SSE-C); "" otherwise (a multipart tag "...-N" is not). S3
// makes it the MD5 of the bytes; the managed object store here, the first
// 32 digits of their SHA-256.
std::string md5_tag(const s3::ObjectHead& answer) {
  const std::string tag = bare_etag(answer.etag);
  if (tag.size() != 32 || tag.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "";
  const auto sse = answer.integrity.find("x-amz-server-side-encryption");
  if (sse != answer.integrity.end() && sse->second.starts_with("aws:kms")) return "";
  if (answer.integrity.contains("x-amz-server-side-encryption-customer-algorithm")) return "";
  return tag;
}

// Reads the downloaded file at `path` once: its SHA-256 into `sha`, and
// every digest the store's answer vouches for the whole object with (the
// MD5 of a single-part tag, the full-object checksums the store keeps; a
// composite checksum "...-N" covers parts, not the object). Why the bytes
// are not what the store says it holds, or nullopt.
std::optional<std::string> digests_differ(const std::string& path, const s3::ObjectHead& answer, std::string& sha,
                                          bool& checked) {
  // One check per digest, so the one that differs can be named.
  std::vector<std::pair<std::string, s3::BodyChecks>> checks;
  std::string tag = md5_tag(answer);
  for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<s3::BodyChecks> md5;
  if (!tag.empty()) {
    Bytes raw;
    for (size_t i = 0; i < 32; i += 2) raw.push_back(static_cast<char>(std::stoi(tag.substr(i, 2), nullptr, 16)));
    md5.emplace(s3::HeaderMap{{"content-md5", base64_encode(raw)}}, true);
  }
  const auto type = answer.integrity.find("x-amz-checksum-type");
  const bool composite = type != answer.integrity.end() && type->second != "FULL_OBJECT";
  for (const auto& [name, value] : answer.integrity) {
    if (!name.starts_with("x-amz-checksum-") || name == "x-amz-checksum-type") continue;
    if (composite || value.find('-') != std::string::npos) continue;
    std::string algo = name.substr(std::string_view("x-amz-checksum-").size());
    for (char& c : algo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s3::BodyChecks check(s3::HeaderMap{{name, value}}, true);
    if (check.head_refusal())
      return "the store names a " + algo + " checksum that is no checksum (" + shown_server_words(value) + ")";
    checks.emplace_back("the " + algo + " checksum the store keeps", std::move(check));
  }
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(path);
  Sha256 h;
  Bytes buf(size_t(1) << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(path);
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    h.update(piece);
    if (md5) md5->update(piece);
    for (auto& [what, check] : checks) check.update(piece);
  }
  const Bytes digest = h.digest();
  sha = hex_encode(digest);
  checked = md5.has_value() || !checks.empty();
  if (md5 && md5->verify() && sha.substr(0, 32) != tag)
    return "its bytes give neither the MD5 nor the SHA-256 its ETag " + tag + " names";
  for (auto& [what, check] : checks)
    if (check.verify(digest)) return "its bytes do not give " + what;
  return std::nullopt;
}

// The archive the store holds under `qv5_key`, read back into `back`: why
// it is not the file uploaded (`bytes` long, SHA-256 `sha`), or nullopt.
// A failed read passes on.
std::optional<std::string> stored_archive_differs(s3::S3Api& s3, const std::string& bucket,
                                                  const std::string& qv5_key, const std::string& back,
                                                  int64_t bytes, const std::string& sha, const std::string& etag) {
  s3::ObjectHead stored;
  try {
    stored = s3.get_to_file(bucket, qv5_key, back);
  } catch (const S3Error& e) {
    if (e.status() == 404) return "the store holds no " + qv5_key + " after its upload";
    throw;
  }
  const int64_t got = file_bytes(back);
  if (got != bytes)
    return qv5_key + " read back from the store holds " + group_digits(got) + " bytes, " + group_digits(bytes) +
           " were uploaded";
  if (sha256_file(back) != sha) return qv5_key + " read back from the store holds other bytes than were uploaded";
  if (!etag.empty() && bare_etag(stored.etag) != bare_etag(etag))
    return qv5_key + " read back from the store is another object than was uploaded (ETag " +
           shown_server_words(stored.etag) + ", the upload's " + shown_server_words(etag) + ")";
  return std::nullopt;
}

// Why a download cannot be checked: the store states no digest of the object
// it holds (no ETag, a weak one, one that is no MD5 of the bytes) and no
// full-object checksum. Its size alone is no ground for deleting the original.
std::string unchecked_words(const s3::ObjectHead& answer) {
  const std::string& tag = answer.etag;
  const std::string what = tag.empty()            ? "no ETag"
                           : tag.starts_with("W/") ? "a weak ETag " + shown_server_words(tag)
                                                   : "an ETag " + shown_server_words(tag) + " that is no MD5 of its bytes";
  return "the store states " + what +
         " and no full-object checksum for it: its download could not be checked against what the store holds";
}

// The ledger line that withdraws a record's promise to delete the original.
// `reason` says why, in the words the log line gave.
Json original_kept_record(const std::string& key, const std::string& qv5_key, const std::string& reason) {
  return Json{{"key", key},
              {"qv5_key", qv5_key},
              {"action", "original_kept"},
              {"reason", reason},
              {"ts", static_cast<int64_t>(std::time(nullptr))}};
}

// How the removal of an original went.
enum class Removal {
  removed,   // the version read is gone, its bytes with it
  hidden,    // a delete marker hides it, but its bytes are still stored
  gone,      // it was gone already (someone else removed it)
  kept,      // the store refused the delete: the original stays
};

// The versions of a key older than the one read, as the store lists them.
struct OlderVersions {
  bool listed = true;  // false: the store did not list them (why)
  std::string why;
  int64_t count = 0;
  int64_t bytes = 0;
  // One of them is the key's null version: while versioning is suspended a
  // delete marker takes its place, and its bytes are gone.
  bool null_among = false;
};

// Lists the versions of `key` alone (the listing of its name as a prefix,
// cut at the first other key) and counts those older than `version_id`;
// when that version is not among them, every other version counts, as
// nothing places them. A listing that fails or cannot be followed is no
// answer: `listed` false, never "no older version".
// A listing that goes round (markers given before): no answer will ever come,
// and the scan stops rather than asking for ever or taking it for "none".
struct ListingLoop : ValueError {
  using ValueError::ValueError;
};

OlderVersions older_versions(s3::S3Api& s3, const std::string& bucket, const std::string& key,
                             const std::string& version_id, const std::string& store) {
  OlderVersions out;
  try {
    int64_t before = 0, before_bytes = 0, after = 0, after_bytes = 0;
    bool seen = false, null_before = false, null_after = false;
    std::string key_marker, version_marker;
    std::set<std::pair<std::string, std::string>> markers;  // every pair of markers given so far
    for (bool more = true; more;) {
      s3::VersionPage page = s3.list_versions_page(bucket, key, key_marker, version_marker);
      for (const s3::VersionEntry& v : page.entries) {
        if (v.key != key) {
          // Keys come in order, and this one is the shortest with its prefix.
          more = false;
          break;
        }
        if (v.delete_marker) continue;
        if (v.version_id == version_id && !seen) {
          seen = true;
        } else if (seen) {
          ++after;
          after_bytes += static_cast<int64_t>(v.size);
          null_after = null_after || v.version_id == "null";
        } else {
          ++before;
          before_bytes += static_cast<int64_t>(v.size);
          null_before = null_before || v.version_id == "null";
        }
      }
      if (!more || !page.is_truncated) break;
      if (page.next_key_marker.empty() ||
          (page.next_key_marker == key_marker && page.next_version_id_marker == version_marker))
        throw ValueError("the listing of versions was cut without a marker to go on from");
      if (!markers.emplace(page.next_key_marker, page.next_version_id_marker).second)
        throw ListingLoop(store_words(store) + " gave the version markers " + py_repr_str(page.next_key_marker) +
                          ", " + py_repr_str(page.next_version_id_marker) +
                          " a second time in its listing of the versions of " + bucket + "/" + key +
                          ": the listing would never end, and the scan stops");
      key_marker = std::move(page.next_key_marker);
      version_marker = std::move(page.next_version_id_marker);
    }
    out.count = seen ? after : before + after;
    out.bytes = seen ? after_bytes : before_bytes + after_bytes;
    out.null_among = null_after || (!seen && null_before);
  } catch (const ListingLoop&) {
    throw;
  } catch (const Error& e) {
    out.listed = false;
    out.why = error_sentence(e);
  }
  return out;
}

// Whether removing the version read needs a delete marker over it first:
// older versions are stored, or nothing says there are none.
bool needs_marker(const OlderVersions& older) { return !older.listed || older.count > 0; }

// The ledger line that says a removal which put a delete marker first
// ("marker_first" in its promise) is done: the version tiered went too.
// Until it is written, a scan that meets the key reading as gone (the
// marker hides it from the listing) deletes that version.
// A scan gathers these for one write at its end: one that ends before it
// leaves the next scan a removal to finish, which finds the version gone.
void close_removal(s3::S3Api& s3, const std::string& bucket, std::vector<Json>* closing, const std::string& key,
                   const std::string& qv5_key) {
  Json line{{"key", key},
            {"qv5_key", qv5_key},
            {"action", "original_removed"},
            {"ts", static_cast<int64_t>(std::time(nullptr))}};
  if (closing != nullptr)
    closing->push_back(std::move(line));
  else
    append_ledger(s3, bucket, {line});
}

struct RemovalResult {
  Removal how = Removal::removed;
  OlderVersions older;
  bool marker = false;   // a delete marker of this removal hides the older versions
  std::string reason;    // why a version hidden was not also deleted
};

// Removes an original exactly as it was read and verified: on a versioned
// bucket the version read (its VersionId), and in any case only while it
// still carries the entity tag read (If-Match), so a version written after
// the check is never the one deleted. A store that ignores If-Match on
// DELETE leaves the window between the caller's HEAD and this request.
// Removing the version read would make an older version the key's current
// one, and readers of the key would get older bytes than the archive holds:
// where older versions are stored, or the store will not list them, a
// delete marker goes over the version read first, under the same If-Match,
// so no reader ever meets an older version (a later version written since
// stays current: the marker is refused then). A marker that cannot be put
// keeps the original, as a refusal of the store thrown for the caller to
// name; so is any other refusal or failure of the store (a failed If-Match
// among them, a version under a retention period): the caller names the
// store's own code and message, not a guess at the cause. `older` is what
// the caller listed (older_versions) before it promised the removal.
// What a HEAD finds after a DELETE the store answered with success.
enum class Left {
  nothing,  // the version deleted is gone, or a delete marker is on top of the key
  there,    // the version deleted (or the object with the ETag deleted) is still there
  other,    // the key reads another object, written since
};

// A DELETE counts as done only once a HEAD says so: a store that answers 204
// and keeps the object would otherwise have its bytes counted as freed, and
// the next run delete and count them again. `version_id` "" asks the key.
Left after_delete(s3::S3Api& s3, const std::string& bucket, const std::string& key, const std::string& version_id,
                  const std::string& etag) {
  const auto now = version_id.empty() ? s3.head(bucket, key) : s3.head_version(bucket, key, version_id);
  if (!now) return Left::nothing;
  if (!version_id.empty() || bare_etag(now->etag) == bare_etag(etag)) return Left::there;
  return Left::other;
}

// The words for a DELETE answered with success whose object a HEAD still finds.
std::string still_there(const std::string& etag) {
  return "the store answered its DELETE with success, yet a HEAD still finds it (ETag " + shown_server_words(etag) +
         "): nothing was removed";
}

RemovalResult remove_original(s3::S3Api& s3, const std::string& bucket, const std::string& key,
                              const std::string& version_id, const std::string& etag, const OlderVersions& older) {
  RemovalResult r;
  if (!version_id.empty()) {
    r.older = older;
    if (needs_marker(r.older)) {
      // Whether versioning is suspended is not in the listing: a marker
      // that may remove an older version is not put.
      if (r.older.null_among)
        throw RuntimeError("its older versions include the null version, which a delete marker would replace "
                           "while versioning is suspended");
      try {
        const s3::DeleteOutcome marker = s3.delete_object(bucket, key, s3::DeleteTarget{"", etag});
        r.marker = true;
        // With versioning suspended the marker takes the place of the null
        // version: the version read is gone with that, and a delete of
        // "null" now would remove the marker and uncover the older ones.
        if (marker.version_id == version_id) {
          r.how = Removal::removed;
          return r;
        }
      } catch (const S3Error& e) {
        // 412: a later version is current and stays so; 404: the key reads
        // as gone already. Either way no older version is uncovered.
        if (e.status() != 412 && e.status() != 404)
          throw RuntimeError(std::string("the delete marker that keeps its older versions hidden failed: ") + e.what());
      } catch (const Error& e) {
        throw RuntimeError(std::string("the delete marker that keeps its older versions hidden failed: ") + e.what());
      }
    }
  }
  try {
    const s3::DeleteOutcome out = s3.delete_object(bucket, key, s3::DeleteTarget{version_id, etag});
    r.how = out.marker_only ? Removal::hidden : Removal::removed;
    // The version named must be gone; a delete that could name none must
    // have put its marker on top.
    const Left left = after_delete(s3, bucket, key, out.marker_only ? "" : version_id, etag);
    if (left == Left::other) r.how = Removal::gone;
    if (left == Left::there) {
      if (!r.marker) throw RuntimeError(still_there(etag));
      r.how = Removal::hidden;
      r.reason = still_there(etag);
    }
  } catch (const S3Error& e) {
    if (e.status() == 404) {
      r.how = Removal::gone;
    } else if (r.marker) {
      r.how = Removal::hidden;
      r.reason = e.what();
    } else {
      throw;
    }
  } catch (const Error& e) {
    // Behind the marker the original is no longer what the key reads.
    if (!r.marker) throw;
    r.how = Removal::hidden;
    r.reason = e.what();
  }
  return r;
}

// The tag of a log line for a removal that took place.
std::string removal_note(const RemovalResult& r) {
  std::string note;
  switch (r.how) {
    case Removal::hidden:
      note = "  [original hidden by a delete marker: its bytes are still stored";
      if (!r.reason.empty()) note += " (" + r.reason + ")";
      break;
    case Removal::gone:
      note = "  [original already gone";
      break;
    default:
      note = "  [original deleted";
  }
  if (!r.older.listed)
    note += "; a delete marker hides any older version (its versions could not be listed: " + r.older.why + ")";
  else if (r.older.count > 0)
    note += "; " + std::to_string(r.older.count) + " older version(s) still stored (" + group_digits(r.older.bytes) +
            " bytes)" + (r.marker ? ", hidden by a delete marker" : "");
  return note + "]";
}

// The members of a returned record (never of a ledger line) that tell the
// summary what a removal left stored.
void note_removal(Json& rec, const RemovalResult& r) {
  if (r.how != Removal::removed) rec["reclaimed"] = false;
  if (!r.older.listed) rec["older_versions_unlisted"] = true;
  if (r.older.count > 0) {
    rec["older_versions"] = r.older.count;
    rec["older_bytes"] = r.older.bytes;
  }
}

// Whether the archive the store holds under `qv5_key` holds the original
// `rec` records: read back from the store (a GET into a private folder),
// of the recorded size, decoded, its digest the record's sha256. Why not,
// or nullopt. A failed read or a failure of the machine passes on.
std::optional<std::string> archive_read_back(s3::S3Api& s3, const std::string& bucket, const std::string& qv5_key,
                                             const Json& rec, const TierOptions& options) {
  TempDirectory work("qv5tier", options.work_dir);
  TempFile got("", "archive", work.path());
  TempFile chk("", "chk", work.path());
  got.close();
  chk.close();
  try {
    s3.get_to_file(bucket, qv5_key, got.path());
  } catch (const S3Error& e) {
    if (e.status() == 404) return "the store holds no " + qv5_key;
    throw;
  }
  const int64_t bytes = file_bytes(got.path());
  if (bytes != int_member(rec, "compressed_bytes"))
    return qv5_key + " read back from the store holds " + group_digits(bytes) + " bytes, " +
           group_digits(int_member(rec, "compressed_bytes")) + " were uploaded";
  try {
    options.engine->decompress(got.path(), chk.path(),
                               decode_ceiling(0, static_cast<uint64_t>(std::max<int64_t>(int_member(rec, "orig_bytes"), 0))));
  } catch (const OSError&) {
    throw;
  } catch (const Error& e) {
    return qv5_key + " read back from the store does not decode (" + error_sentence(e) + ")";
  }
  if (sha256_file(chk.path()) != text_member(rec, "sha256"))
    return qv5_key + " read back from the store does not decode to the original tiered";
  return std::nullopt;
}

// The returned record of a deletion a later scan finished.
Json finished_record(const std::string& key, const Json& rec, const RemovalResult& removal) {
  Json done = {{"key", key},
               {"qv5_key", key + ".qv5"},
               {"action", "original_deleted"},
               {"orig_bytes", int_member(rec, "orig_bytes")},
               {"compressed_bytes", int_member(rec, "compressed_bytes")}};
  note_removal(done, removal);
  return done;
}

// Finishes the deletion of an original whose archive is the one `rec`
// records, `head` being the object as it stands now (none: gone). A
// deletion the ledger still promises (a run ended before it) goes by the
// recorded ETag: the version it names is the one the archive holds. One the
// store refused before (the ledger's last word is original_kept) goes only
// while the object is still exactly the version tiered (its ETag, and its
// VersionId where one is recorded); either way the ledger first promises
// it again, as the run that tiered it did, so a run that ends between the
// two leaves a promise the next scan keeps. An original that cannot go is
// named as kept, and the ledger's last word for it says so. nullopt: there
// is nothing to finish (an object gone or changed since the promise, which
// the next scan meets as such).
std::optional<Json> finish_deletion(s3::S3Api& s3, const std::string& bucket, const std::string& key, const Json& rec,
                                    const std::optional<s3::ObjectHead>& head, const TierOptions& options) {
  const Log& log = options.log;
  std::vector<Json>* closing = options.closing;
  const std::string qv5_key = key + ".qv5";
  const std::string etag = text_member(rec, "source_etag");
  const std::string version_id = text_member(rec, "source_version_id");
  const bool promised = true_member(rec, "original_deleted");
  const Json kept = {{"key", key}, {"qv5_key", qv5_key}, {"action", "original_kept"}};
  if (!head) return std::nullopt;
  if (true_member(rec, "source_unchecked")) {
    // Tiered from a download nothing let the agent check: its original
    // stays, said at every run that deletes.
    log("  !! original KEPT: " + key + " (it was tiered from a download no digest of the store vouched for)");
    return kept;
  }
  const bool same_etag = !etag.empty() && bare_etag(head->etag) == bare_etag(etag);
  if (promised && !same_etag) return std::nullopt;
  if (!promised && (!same_etag || (!version_id.empty() && head->version_id != version_id))) {
    // A version written since is not the one whose deletion was asked
    // for: it stays, named by every run that deletes until someone decides
    // about it (removes it, or the archive, which has it tiered again).
    log("  !! original KEPT: " + key + " (changed since it was tiered)");
    return kept;
  }
  // The original goes only while the store states it as the object tiered,
  // and only once the archive, read back from the store, holds it: a
  // promise a run made is kept on the same grounds as a fresh deletion.
  std::optional<std::string> why;
  if (int_member(rec, "orig_bytes") != static_cast<int64_t>(head->size))
    why = "the store states " + group_digits(static_cast<int64_t>(head->size)) + " bytes for it, " +
          group_digits(int_member(rec, "orig_bytes")) + " were tiered";
  else
    why = archive_read_back(s3, bucket, qv5_key, rec, options);
  if (why) {
    log("  !! original KEPT: " + key + " (" + *why + ")");
    append_ledger(s3, bucket, {original_kept_record(key, qv5_key, *why)});
    return kept;
  }
  // Only while the key reads the version recorded does its removal uncover
  // an older one; under a version written since (with the same ETag) a
  // marker would hide that version instead.
  const bool reads_recorded = !version_id.empty() && head->version_id == version_id;
  OlderVersions older;
  if (reads_recorded) older = older_versions(s3, bucket, key, version_id, options.store);
  // A marker put over the version must be in the promise first, so that a
  // run ending between the marker and the version's delete leaves a line
  // that sends the next scan after the version.
  const bool marker_first = reads_recorded && needs_marker(older);
  const bool flagged = (promised && true_member(rec, "marker_first")) || marker_first;
  if (options.still_held) options.still_held();
  if (!promised || (marker_first && !true_member(rec, "marker_first"))) {
    Json promise = rec;
    promise.erase("chain");
    promise.erase("original_kept");
    promise["original_deleted"] = true;
    if (marker_first) promise["marker_first"] = true;
    else promise.erase("marker_first");
    promise["ts"] = static_cast<int64_t>(std::time(nullptr));
    append_ledger(s3, bucket, {promise});
  }
  RemovalResult removal;
  std::string reason;
  try {
    removal = remove_original(s3, bucket, key, version_id, etag, older);
  } catch (const Error& e) {
    removal.how = Removal::kept;
    reason = e.describe();
  }
  if (removal.how == Removal::kept) {
    // The promise cannot be kept: the ledger says so, and the original is
    // named as kept, with what the store said.
    log("  !! original KEPT: " + key + " (" + reason + ")");
    append_ledger(s3, bucket, {original_kept_record(key, qv5_key, reason)});
    return kept;
  }
  if (flagged && removal.how != Removal::hidden) close_removal(s3, bucket, closing, key, qv5_key);
  log("  finished: " + key + removal_note(removal));
  return finished_record(key, rec, removal);
}

// Finishes a removal whose delete marker went on and whose run ended before
// the version tiered was deleted: the key reads as gone, so no listing of
// the current objects shows it, while that version is still stored behind
// the marker. A version written since may read there now: the one recorded
// is then not current, and its delete changes nothing a reader gets.
// nullopt: the key reads the version recorded again (someone took the
// marker away), which the listing's road meets.
std::optional<Json> finish_hidden(s3::S3Api& s3, const std::string& bucket, const std::string& key, const Json& rec,
                                  const TierOptions& options) {
  const Log& log = options.log;
  std::vector<Json>* closing = options.closing;
  const std::string version_id = text_member(rec, "source_version_id");
  if (version_id.empty()) return std::nullopt;
  if (const auto head = s3.head(bucket, key); head && head->version_id == version_id) return std::nullopt;
  // The version behind the marker goes only once the archive, read back,
  // holds it; until then the promise stands and each scan asks again.
  const std::string qv5_key = text_member(rec, "qv5_key");
  if (const std::optional<std::string> why = archive_read_back(s3, bucket, qv5_key, rec, options)) {
    log("  !! original KEPT (hidden by a delete marker, its bytes still stored): " + key + " (" + *why + ")");
    return Json{{"key", key}, {"qv5_key", qv5_key}, {"action", "original_kept"}};
  }
  RemovalResult removal;
  removal.older = older_versions(s3, bucket, key, version_id, options.store);
  removal.marker = true;
  if (options.still_held) options.still_held();
  try {
    s3.delete_object(bucket, key, s3::DeleteTarget{version_id, text_member(rec, "source_etag")});
    if (after_delete(s3, bucket, key, version_id, text_member(rec, "source_etag")) == Left::there) {
      removal.how = Removal::hidden;
      removal.reason = still_there(text_member(rec, "source_etag"));
    }
  } catch (const S3Error& e) {
    removal.how = e.status() == 404 ? Removal::gone : Removal::hidden;
    if (e.status() != 404) removal.reason = e.what();
  } catch (const Error& e) {
    removal.how = Removal::hidden;
    removal.reason = e.what();
  }
  // Still stored: the promise stands, and the next scan asks again.
  if (removal.how != Removal::hidden)
    close_removal(s3, bucket, closing, key, text_member(rec, "qv5_key"));
  log("  finished: " + key + removal_note(removal));
  return finished_record(key, rec, removal);
}

}  // namespace

Recorded read_recorded(s3::S3Api& s3, const std::string& bucket, bool* found) {
  Recorded out;
  const auto current = s3.get_small(bucket, std::string(LEDGER_KEY), LEDGER_CAP);
  if (found != nullptr) *found = current.has_value();
  if (!current) return out;
  std::string_view text = current->body;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = strip_utf8(text.substr(0, nl));
    if (!line.empty()) {
      const Json rec = json_loads(line);
      const std::string action = rec.is_object() ? text_member(rec, "action") : "";
      const std::string key = rec.is_object() ? text_member(rec, "key") : "";
      if (action == "tiered") {
        out[key] = rec;
      } else if (action == "original_removed") {
        // The version behind its marker went too: nothing left to finish.
        auto it = out.find(key);
        if (it != out.end()) it->second.erase("marker_first");
      } else if (action == "original_kept" && !(rec.contains("archive_held") && rec["archive_held"] == false)) {
        // A deletion the record promised and the store refused, or one its
        // run asked for and did not try: the original is still there. (One
        // whose archive the store did not keep tells of no "tiered" line.)
        auto it = out.find(key);
        if (it != out.end()) {
          it->second.erase("original_deleted");
          it->second["original_kept"] = true;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

namespace {

// Why the store's answer to an object's GET is not the object, in words
// true of each kind of answer. The S3 client names the request and the
// status with the store's code and message.
std::string get_refusal_words(const S3Error& e) {
  const std::string said = error_sentence(e);
  const long status = e.status();
  if (status >= 300 && status < 400)
    return said + " (a redirect, which the agent does not follow: it reads every object at the store's own address)";
  if (status == 404 || status == 410)
    return said + " (the listing named it: it was removed since, or the store does not serve what it lists)";
  if (status >= 500) return said + " (the store failed to serve it)";
  return said;
}

// The record of an object whose GET did not bring it, named in the log.
Json unread_object(const std::string& key, const std::string& reason, const TierOptions& options) {
  options.log("  !! not tiered: " + key + " (" + reason + ")");
  return Json{{"key", key}, {"action", "failed"}, {"reason", reason}};
}

}  // namespace

std::optional<Json> tier_object(s3::S3Api& s3, const std::string& bucket, const std::string& key,
                                const TierOptions& options, const s3::ObjectSummary* listed) {
  const std::string qv5_key = key + ".qv5";
  // Only the store's "not found" means no archive: on any other failure an
  // existing archive, perhaps the only copy left, must not be replaced.
  if (const auto archive = s3.head(bucket, qv5_key)) {
    Current now;
    std::optional<s3::ObjectHead> head;  // the object's HEAD, once one was made
    if (listed != nullptr) {
      now = {listed->size, listed->etag, listed->last_modified.value_or("")};
    } else if ((head = s3.head(bucket, key))) {
      now = {head->size, head->etag, head->last_modified};
    } else {
      return std::nullopt;  // gone meanwhile: nothing to tier
    }
    const Json* rec = nullptr;
    if (options.recorded) {
      const Recorded& recorded = options.recorded();
      const auto it = recorded.find(key);
      if (it != recorded.end()) rec = &it->second;
    }
    if (archive_matches(rec, qv5_key, *archive, now)) {
      // A run that recorded its deletion and ended before it took place:
      // the record is this run's promise to keep. A deletion a run asked
      // for and the store refused is asked again by every run that deletes.
      const bool promised = true_member(*rec, "original_deleted");
      const bool refused = options.delete_original && true_member(*rec, "original_kept");
      if (!options.dry_run && (promised || refused)) {
        if (!head) head = s3.head(bucket, key);
        if (auto done = finish_deletion(s3, bucket, key, *rec, head, options)) return done;
      }
      options.log("  skip (already tiered): " + key);
      return std::nullopt;
    }
    // An archive recorded for another version whose original was deleted
    // is that version's only copy: it is never replaced, and the version
    // the key reads now waits beside it. Without versioning that version
    // was written after the deletion; with it, nothing here tells whether
    // it is later or older (an older one uncovered), so the words say
    // neither.
    // Its size is not asked: a store whose HEAD states another size must
    // not have that only copy removed on its word.
    if (rec != nullptr && true_member(*rec, "original_deleted") && text_member(*rec, "qv5_key") == qv5_key) {
      // Not tiered, and no later scan can tier it: named as not done by
      // every scan until someone moves one of the two.
      std::string reason =
          text_member(*rec, "source_version_id").empty()
              ? qv5_key + " holds an earlier version whose original was deleted; not replaced"
              : qv5_key + " holds the version that was tiered, whose original was deleted; " + key +
                    " now reads another version, not tiered; not replaced";
      if (int_member(*rec, "compressed_bytes") != static_cast<int64_t>(archive->size))
        reason += " (the store states " + group_digits(static_cast<int64_t>(archive->size)) + " bytes for it, the "
                  "ledger " + group_digits(int_member(*rec, "compressed_bytes")) + ")";
      options.log("  !! " + reason + ": " + key);
      return Json{{"key", key}, {"action", "failed"}, {"reason", reason}};
    }
    // An object at the archive's name that the ledger does not name there at
    // its size and ETag is not this agent's: a user's own file, another
    // tool's, one a run left before it recorded it. It is never removed or
    // replaced, and the object beside it stays as it is.
    if (const std::optional<std::string> why = own_archive(rec, qv5_key, *archive)) {
      const std::string reason = qv5_key + " is not an archive this agent recorded (" + *why +
                                 "); it is left as it is, and so is " + key;
      options.log("  !! not tiered: " + key + " (" + reason + ")");
      return Json{{"key", key}, {"action", "failed"}, {"reason", reason}};
    }
    // The agent's own archive of a version since rewritten, its original
    // kept: it goes for one of the object as it is now, only while it is
    // still the object the ledger names (If-Match on its ETag).
    if (options.dry_run) {
      options.log("  would tier again (its archive is of an earlier version): " + key);
      return Json{{"key", key}, {"action", "would_tier"}};
    }
    options.log("  !! archive stale (of an earlier version), tiering again: " + key);
    if (options.still_held) options.still_held();
    s3.delete_object(bucket, qv5_key, s3::DeleteTarget{"", archive->etag});
  } else if (options.dry_run) {
    options.log("  would tier: " + key);
    return Json{{"key", key}, {"action", "would_tier"}};
  }

  // The plaintext copy and both derived files live in a private folder that
  // goes on return, on failure and on SIGINT, SIGTERM or SIGHUP.
  TempDirectory work("qv5tier", options.work_dir);
  TempFile in("", "in", work.path());
  TempFile out(".qv5", "out", work.path());
  TempFile chk("", "chk", work.path());
  in.close();
  out.close();
  chk.close();

  s3::ObjectHead downloaded;
  try {
    downloaded = s3.get_to_file(bucket, key, in.path());
  } catch (const S3Error& e) {
    // Whatever the store answers this one object's GET in place of the
    // object (a refusal, a redirect, "not found" for a key it listed, its
    // own failure) is named as not done, and the scan goes on with the
    // others: nothing of this object was written.
    return unread_object(key, get_refusal_words(e), options);
  } catch (const ServerFault& e) {
    // An answer that is not the object (a body cut short, a part of it, a
    // header given twice) is this object's, as a refusal is. A store too
    // slow to keep the deadline would keep every object waiting as long:
    // that ends the scan, as a store that cannot be reached does.
    if (e.fault() == ServerFault::Fault::deadline) throw;
    return unread_object(key, error_sentence(e), options);
  }
  // What is tiered is the object the store holds, not whatever its GET
  // answered: the bytes read are as many as the store lists (or a HEAD
  // states) for the version read, and give every digest the store vouches
  // for the whole object with. Otherwise the object is named as not done,
  // and every later scan tries again.
  Current stated;
  if (listed != nullptr) stated = {listed->size, listed->etag, listed->last_modified.value_or("")};
  if (listed == nullptr || bare_etag(stated.etag) != bare_etag(downloaded.etag)) {
    const std::optional<s3::ObjectHead> now_head = s3.head(bucket, key);
    if (!now_head) return std::nullopt;  // gone meanwhile: nothing to tier
    if (bare_etag(now_head->etag) != bare_etag(downloaded.etag)) {
      // Rewritten between the listing and the read: the next scan meets
      // the new version.
      options.log("  skipped " + key + ": it changed while it was read; a later scan tiers it");
      return std::nullopt;
    }
    stated = {now_head->size, now_head->etag, now_head->last_modified};
  }
  const int64_t orig_bytes = file_bytes(in.path());
  std::string orig_sha;
  bool source_checked = false;
  std::optional<std::string> differs;
  if (static_cast<uint64_t>(orig_bytes) != stated.size)
    differs = "its GET gave " + group_digits(orig_bytes) + " bytes, the store states " +
              group_digits(static_cast<int64_t>(stated.size));
  else
    differs = digests_differ(in.path(), downloaded, orig_sha, source_checked);
  if (differs) {
    const std::string reason = "what the store answered is not the object it holds: " + *differs;
    options.log("  !! not tiered: " + key + " (" + reason + ")");
    return Json{{"key", key}, {"action", "failed"}, {"reason", reason}};
  }
  const EngineOps& engine = *options.engine;
  const Selection sel = engine.auto_select(in.path(), "query");

  const auto written =
      compress_unless_refused(engine, sel.domain, in.path(), out.path(), kept_queryable_options(sel));
  if (!written) {
    // The gate refused this object's encoding: nothing was written, and the
    // next object deserves its own chance.
    options.log("  !! gate refused " + key + " (left untouched)");
    return Json{{"key", key}, {"action", "gate_refused"}};
  }
  const auto compressed_bytes = static_cast<int64_t>(*written);
  // The codec the archive holds: the raw fallback where the selected one
  // did not pay (the codec asked only of a file that names none, from an
  // engine of another format).
  const std::string codec = written_codec(out.path()).value_or(sel.domain);

  engine.decompress(out.path(), chk.path(), decode_ceiling(0, static_cast<uint64_t>(orig_bytes)));
  if (sha256_file(chk.path()) != orig_sha) {
    options.log("  !! VERIFY FAILED, not tiering: " + key);
    return Json{{"key", key}, {"action", "verify_failed"}};
  }

  // What the store keeps is read back before anything rests on it: an
  // archive it does not hold as uploaded (a store that took other bytes and
  // did not check their checksum) goes again, and the original stays.
  const std::string out_sha = sha256_file(out.path());
  // Only where nothing stands: an object that came to the name meanwhile is
  // someone else's, and is never replaced.
  std::string archive_etag;
  if (options.still_held) options.still_held();
  try {
    archive_etag = s3.put_file(out.path(), bucket, qv5_key, s3::PutCondition{std::nullopt, true});
  } catch (const S3Error& e) {
    if (e.status() != 412) throw;
    const std::string reason = "an object came to " + qv5_key + " while it was tiered; it is left as it is, and so is " + key;
    options.log("  !! not tiered: " + key + " (" + reason + ")");
    return Json{{"key", key}, {"action", "failed"}, {"reason", reason}};
  }
  if (options.unrecorded != nullptr) options.unrecorded->emplace_back(qv5_key, archive_etag);
  {
    TempFile back("", "back", work.path());
    back.close();
    if (std::optional<std::string> why =
            stored_archive_differs(s3, bucket, qv5_key, back.path(), compressed_bytes, out_sha, archive_etag)) {
      std::string reason = *why;
      if (options.unrecorded != nullptr) options.unrecorded->pop_back();
      try {
        // The object the upload made, and only while it is that one.
        s3.delete_object(bucket, qv5_key, s3::DeleteTarget{"", archive_etag.empty() ? std::nullopt
                                                                                    : std::optional(archive_etag)});
      } catch (const Error& e) {
        reason += "; it could not be removed (" + e.describe() + ")";
      }
      options.log("  !! not tiered: " + key + " (" + reason + "; the original is kept)");
      if (!options.delete_original) return Json{{"key", key}, {"action", "failed"}, {"reason", reason}};
      // The ledger says why the deletion asked for did not take place; it
      // holds no "tiered" line for an archive the store did not keep.
      Json kept = original_kept_record(key, qv5_key, reason);
      kept["archive_held"] = false;
      append_ledger(s3, bucket, {kept});
      return Json{{"key", key}, {"qv5_key", qv5_key}, {"action", "original_kept"}, {"reason", reason}};
    }
  }

  const double ratio = std::strtod(
      format_fixed(static_cast<double>(orig_bytes) / static_cast<double>(std::max<int64_t>(compressed_bytes, 1)), 2)
          .c_str(),
      nullptr);
  Json rec = {{"key", key},
              {"qv5_key", qv5_key},
              {"action", "tiered"},
              {"orig_bytes", orig_bytes},
              {"compressed_bytes", compressed_bytes},
              {"ratio", ratio},
              {"sha256", orig_sha},
              {"source_etag", downloaded.etag},
              {"codec", codec},
              {"ts", static_cast<int64_t>(std::time(nullptr))}};
  // What names the archive as this agent's own at a later scan.
  if (!archive_etag.empty()) rec["archive_etag"] = archive_etag;
  // A download no digest of the store vouched for: its original is never
  // deleted on its ground, at this run or a later one.
  if (!source_checked) rec["source_unchecked"] = true;
  // The version read, on a versioned bucket: the one its deletion names.
  if (!downloaded.version_id.empty()) rec["source_version_id"] = downloaded.version_id;

  std::string line = "  tiered " + key + ": " + group_digits(orig_bytes) + " -> " + group_digits(compressed_bytes) +
                     " (" + float_repr(ratio) + "x)";
  if (compressed_bytes > orig_bytes)
    line += "  [archive grew: " + group_digits(compressed_bytes - orig_bytes) + " bytes larger than the original]";
  if (options.delete_original) {
    bool may_delete = false;
    std::string kept_why;
    try {
      // An original rewritten since the download is a new version the
      // archive does not hold: it stays. So does one the store now states
      // otherwise than it was read.
      const auto now = s3.head(bucket, key);
      if (!source_checked) {
        kept_why = unchecked_words(downloaded);
        options.log("  !! original KEPT: " + key + " (" + kept_why + ")");
      } else if (!now || now->etag != downloaded.etag || now->last_modified != downloaded.last_modified) {
        kept_why = "changed since download";
        options.log("  !! changed since download, original KEPT: " + key);
      } else if (now->size != static_cast<uint64_t>(orig_bytes)) {
        kept_why = "the store states " + group_digits(static_cast<int64_t>(now->size)) + " bytes for it, " +
                   group_digits(orig_bytes) + " were read";
        options.log("  !! original KEPT: " + key + " (" + kept_why + ")");
      } else {
        may_delete = true;
      }
    } catch (const Error& e) {
      // A check that failed (no permission, say) only keeps the original.
      kept_why = e.describe();
      options.log("  !! original KEPT: " + key + " (" + e.describe() + ")");
    }
    // The record is in the ledger before the original may go: a run that
    // ends between the two leaves a record whose deletion the next scan
    // takes on, never a deleted original that no record names. One kept by
    // its check is said kept there too, so the next run that deletes asks
    // again rather than taking it for an object tiered without deletion.
    OlderVersions older;
    if (may_delete && !downloaded.version_id.empty()) older = older_versions(s3, bucket, key, downloaded.version_id, options.store);
    // A marker put over the version is in the promise first: a run that
    // ends between the marker and the version's delete leaves a line that
    // sends the next scan after the version the marker hides.
    const bool marker_first = may_delete && !downloaded.version_id.empty() && needs_marker(older);
    if (may_delete) rec["original_deleted"] = true;
    if (marker_first) rec["marker_first"] = true;
    if (options.still_held) options.still_held();
    if (may_delete)
      append_ledger(s3, bucket, {rec});
    else
      append_ledger(s3, bucket, {rec, original_kept_record(key, qv5_key, kept_why)});
    // Recorded: the archive is the ledger's now, no longer this run's to take back.
    if (options.unrecorded != nullptr && !options.unrecorded->empty()) options.unrecorded->pop_back();
    if (may_delete) {
      RemovalResult removal;
      try {
        removal = remove_original(s3, bucket, key, downloaded.version_id, downloaded.etag, older);
      } catch (const Error& e) {
        // Refused (the object rewritten since the check, a retention
        // period, no permission) or failed: what the store said is the why.
        kept_why = e.describe();
        options.log("  !! original KEPT: " + key + " (" + e.describe() + ")");
        removal.how = Removal::kept;
      }
      if (removal.how == Removal::kept) {
        rec.erase("original_deleted");
        rec.erase("marker_first");
        append_ledger(s3, bucket, {original_kept_record(key, qv5_key, kept_why)});
      } else {
        if (marker_first && removal.how != Removal::hidden)
          close_removal(s3, bucket, options.closing, key, qv5_key);
        line += removal_note(removal);
        // Not in the ledger: only what this run's summary may count.
        note_removal(rec, removal);
      }
    }
  }
  options.log(line);
  return rec;
}

// --------------------------------------------------------------- ledger

void append_ledger(s3::S3Api& s3, const std::string& bucket, const std::vector<Json>& records) {
  if (records.empty()) return;
  const std::string key(LEDGER_KEY);
  for (int attempt = 0;; ++attempt) {
    // Only "no such key" starts an empty ledger; any other failure of the
    // read ends the call before a write could drop earlier lines.
    const auto current = s3.get_small(bucket, key, LEDGER_CAP);
    std::string body;
    std::string previous;
    if (current) {
      previous = last_chain(current->body);
      std::string_view text = current->body;
      while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view piece = text.substr(0, nl);
        if (!strip_utf8(piece).empty()) body.append(piece).push_back('\n');
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
    }
    for (const Json& rec : records) {
      const std::string chain = record_chain(previous, rec);
      body += chained_line(rec, chain);
      previous = chain;
    }
    s3::PutCondition cond;
    if (current)
      cond.if_match = current->etag;
    else
      cond.if_none_match_any = true;
    try {
      s3.put_small(bucket, key, body, cond);
      return;
    } catch (const S3Error& e) {
      // Another writer came first: read its lines and chain after them.
      if (e.status() != 412 || attempt >= LEDGER_RETRIES) throw;
    }
  }
}

// ----------------------------------------------------------------- lock

namespace {

std::string lock_key(const std::string& prefix) { return std::string(LOCK_DIR) + "prefix-" + hex_encode(prefix); }

// The prefix a lock's key stands for, or nullopt for a key no lock has.
std::optional<std::string> lock_prefix(std::string_view key) {
  const std::string head = std::string(LOCK_DIR) + "prefix-";
  if (!key.starts_with(head)) return std::nullopt;
  const std::string_view hex = key.substr(head.size());
  if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string first_line_of(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return "";
  const std::string text(buf, static_cast<size_t>(n));
  return text.substr(0, text.find('\n'));
}

// What tells this machine's processes apart from those of another, or of
// this one before it started again.
std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}
std::string boot_id() { return first_line_of("/proc/sys/kernel/random/boot_id"); }
// When process `pid` started (clock ticks since boot), "" when it is not
// there: a pid used again by another process has another start.
std::string process_start(int64_t pid) {
  const std::string stat = first_line_of("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Fields after the name: state is the 3rd field of the line, start time the 22nd.
  for (int field = 3; field < 22; ++field) {
    const size_t sp = rest.find(' ', 1);
    if (sp == std::string_view::npos) return "";
    rest.remove_prefix(sp);
  }
  rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find(' ')));
}

std::string utc_words(double t) {
  const std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// One prefix of a bucket held by one run: an object at lock_key(prefix)
// that the run makes with If-None-Match: *, renews with If-Match on the ETag
// it got, and removes under the same If-Match when it ends. A lock whose
// holder is gone (a process of this machine that is no longer there, or a
// lock not renewed for LOCK_LEASE seconds) is taken over with If-Match on
// its ETag, so that of two runs that find it so only one has it. A lock of a
// prefix that overlaps this one (one starts the other) held by a live run
// is one on this run's objects too.
class PrefixLock {
 public:
  PrefixLock(s3::S3Api& s3, std::string bucket, std::string prefix, std::string store, const Log& log)
      : s3_(s3), bucket_(std::move(bucket)), prefix_(std::move(prefix)), store_(std::move(store)),
        key_(lock_key(prefix_)) {
    acquire(log);
  }
  ~PrefixLock() { release(); }
  PrefixLock(const PrefixLock&) = delete;
  PrefixLock& operator=(const PrefixLock&) = delete;

  // Before a step that removes or replaces something: the lock is renewed
  // when LOCK_RENEW seconds have passed since it last was, and a lock
  // someone took meanwhile stops the scan before the step.
  void hold() {
    if (wall_clock() - renewed_ < static_cast<double>(LOCK_RENEW)) return;
    try {
      const double now = wall_clock();
      wrote(s3_.put_small(bucket_, key_, body(now),
                          s3::PutCondition{etag_.empty() ? std::nullopt : std::optional<std::string>(etag_), false}));
      renewed_ = now;
    } catch (const S3Error& e) {
      if (e.status() != 412 && e.status() != 404) throw;
      throw RuntimeError("the lock " + key_ + " of bucket " + bucket_ + " is no longer this run's (" +
                         error_sentence(e) + "): the scan stops before it removes or replaces anything more");
    }
  }

 private:
  struct Holder {
    bool read = false;
    std::string host, boot, start, since;
    int64_t pid = 0;
    double renewed = 0;
  };

  std::string body(double now) const {
    static const double started = wall_clock();
    return json_dumps(Json{{"agent", "qv5-tier"},
                           {"prefix", prefix_},
                           {"host", host_name()},
                           {"boot", boot_id()},
                           {"pid", static_cast<int64_t>(::getpid())},
                           {"pid_start", process_start(::getpid())},
                           {"since", utc_words(started)},
                           {"renewed", static_cast<int64_t>(now)}}) +
           "\n";
  }

  // Each version this run wrote, on a versioned bucket (a delete without
  // one would only put a marker over the lock, and keep every version);
  // elsewhere the lock, while it is the one this run wrote.
  // A version a retention period holds stays: a delete marker (while the
  // lock is still this run's) lets the next run make the lock again.
  void release() {
    const s3::DeleteTarget current{"", etag_.empty() ? std::nullopt : std::optional<std::string>(etag_)};
    try {
      if (versions_.empty()) {
        s3_.delete_object(bucket_, key_, current);
        return;
      }
      for (const std::string& v : versions_) s3_.delete_object(bucket_, key_, s3::DeleteTarget{v, std::nullopt});
    } catch (const Error&) {
      try {
        s3_.delete_object(bucket_, key_, current);
      } catch (const Error&) {
        // Taken over or unreachable: the lock is no longer this run's to remove.
      }
    }
  }

  void wrote(const s3::PutOutcome& put) {
    etag_ = put.etag;
    if (!put.version_id.empty() && put.version_id != "null") versions_.push_back(put.version_id);
  }

  static Holder holder_of(const Bytes& body) {
    Holder h;
    try {
      const Json j = json_loads(body);
      if (!j.is_object()) return h;
      h.host = text_member(j, "host");
      h.boot = text_member(j, "boot");
      h.start = text_member(j, "pid_start");
      h.since = text_member(j, "since");
      h.pid = int_member(j, "pid");
      h.renewed = static_cast<double>(int_member(j, "renewed"));
      h.read = h.pid > 0 && h.renewed > 0;
    } catch (const Error&) {
    }
    return h;
  }

  // Whether the run that holds a lock is gone. A lock that cannot be read
  // is not judged: it is held.
  static bool gone(const Holder& h) {
    if (!h.read) return false;
    if (wall_clock() - h.renewed > static_cast<double>(LOCK_LEASE)) return true;
    if (h.host.empty() || h.host != host_name() || h.boot.empty()) return false;
    // This machine started again since: none of its processes then is.
    if (h.boot != boot_id()) return true;
    return process_start(h.pid) != h.start;
  }

  std::string held_words(const Holder& h, const std::string& key, const std::string& prefix) const {
    const std::string who =
        h.read ? "another run of qv5-tier (host " + h.host + ", pid " + std::to_string(h.pid) + ", since " + h.since +
                     ", lock renewed " + utc_words(h.renewed) + ")"
               : "another run (its lock cannot be read)";
    return "the prefix " + py_repr_str(prefix_) + " of bucket " + bucket_ + " is held by " + who + ", by its lock " +
           key + (prefix == prefix_ ? "" : " on the prefix " + py_repr_str(prefix) + ", which overlaps it") +
           ": this run does nothing; one after that run has ended does the work";
  }

  void acquire(const Log& log) {
    for (int attempt = 0; attempt < 3 && !held_; ++attempt) {
      const double now = wall_clock();
      try {
        wrote(s3_.put_small(bucket_, key_, body(now), s3::PutCondition{std::nullopt, true}));
        renewed_ = now;
        held_ = true;
        break;
      } catch (const S3Error& e) {
        if (e.status() != 412) throw;
      }
      const auto current = s3_.get_small(bucket_, key_, 64 << 10);
      if (!current) continue;  // released meanwhile: ask again
      const Holder h = holder_of(current->body);
      if (!gone(h)) throw RuntimeError(held_words(h, key_, prefix_));
      // The version the gone run wrote, on a versioned bucket, goes with the
      // takeover: nothing else would ever remove it.
      const auto stale = s3_.head(bucket_, key_);
      try {
        wrote(s3_.put_small(bucket_, key_, body(now), s3::PutCondition{current->etag, false}));
        renewed_ = now;
        held_ = true;
        if (stale && bare_etag(stale->etag) == bare_etag(current->etag) && !stale->version_id.empty() &&
            stale->version_id != "null") {
          try {
            s3_.delete_object(bucket_, key_, s3::DeleteTarget{stale->version_id, std::nullopt});
          } catch (const Error&) {
          }
        }
        log("  took over the lock " + key_ + " of a run that is gone (host " + h.host + ", pid " +
            std::to_string(h.pid) + ", lock renewed " + utc_words(h.renewed) + ")");
      } catch (const S3Error& e) {
        // Another run took it over first: look again at who holds it.
        if (e.status() != 412 && e.status() != 404) throw;
      }
    }
    if (!held_)
      throw RuntimeError("the lock " + key_ + " of bucket " + bucket_ + " kept changing hands: the scan stops");
    // A live run on an overlapping prefix works on some of these objects.
    ObjectIter locks(s3_, bucket_, std::string(LOCK_DIR), store_);
    while (const auto other = locks.next()) {
      if (!other->key || *other->key == key_) continue;
      const std::optional<std::string> prefix = lock_prefix(*other->key);
      if (!prefix || !(prefix->starts_with(prefix_) || prefix_.starts_with(*prefix))) continue;
      const auto current = s3_.get_small(bucket_, *other->key, 64 << 10);
      if (!current) continue;
      const Holder h = holder_of(current->body);
      if (!gone(h)) {
        release();
        throw RuntimeError(held_words(h, *other->key, *prefix));
      }
    }
  }

  s3::S3Api& s3_;
  std::string bucket_, prefix_, store_, key_;
  std::string etag_;  // as the store gave it; "" from a store that gives none
  std::vector<std::string> versions_;  // the versions this run wrote, on a versioned bucket
  bool held_ = false;
  double renewed_ = 0;
};

// Removes again the archives a scan uploaded and could not record, each only
// while it is the object its PUT made (If-Match on that ETag); one that
// cannot go stays, and the next scan names it as no archive of the agent's.
void take_back(s3::S3Api& s3, const std::string& bucket, std::vector<std::pair<std::string, std::string>>& unrecorded) {
  for (const auto& [key, etag] : unrecorded) {
    if (etag.empty()) continue;
    try {
      s3.delete_object(bucket, key, s3::DeleteTarget{"", etag});
    } catch (const Error&) {
    }
  }
  unrecorded.clear();
}

}  // namespace

// ----------------------------------------------------------------- scan

bool not_done(const Json& record, bool delete_original) {
  const std::string action = record.value("action", std::string());
  if (action == "failed" || action == "verify_failed" || action == "gate_refused") return true;
  if (action == "original_kept") return true;
  return delete_original && action == "tiered" && !true_member(record, "original_deleted");
}

std::string default_scratch_dir() { return temp_dir() + "/qv5-tier-" + std::to_string(::geteuid()); }

std::vector<Json> run_once(s3::S3Api& s3, const ScanOptions& options, const Log& log, const EngineOps& engine) {
  const int64_t threshold = dur(options.older_than);
  const double reference = options.now ? *options.now : wall_clock();
  const std::vector<std::string> includes = include_patterns(options.include);

  std::vector<Json> records;
  // "tiered" records still to be written: with deletion on, each is written
  // before its original may go, so none waits here.
  std::vector<Json> unwritten;
  // The lines that close removals finished by this scan (close_removal).
  std::vector<Json> closing;
  int tiered = 0;
  int failed = 0;  // objects not done (not_done)
  // What deleted originals freed; an archive larger than its original frees
  // nothing and is counted apart.
  int64_t reclaimed = 0, grown_bytes = 0;
  int grown = 0;
  // What removals left stored: older versions of the originals removed.
  int64_t older = 0, older_bytes = 0;
  int unlisted = 0;
  TierOptions to;
  to.delete_original = options.delete_original;
  to.dry_run = options.dry_run;
  to.log = log;
  to.engine = &engine;
  // Downloads are plaintext copies of the bucket's data: they live in this
  // scan's own directory, which a killed agent's next scan removes.
  const ScratchArea scratch(options.scratch_dir.empty() ? default_scratch_dir() : options.scratch_dir);
  to.work_dir = scratch.path();
  to.closing = &closing;
  to.store = options.store;
  // One run per prefix: a second ends here, naming the run that holds it. A
  // dry run writes and removes nothing, and holds nothing.
  std::optional<PrefixLock> lock;
  if (!options.dry_run) lock.emplace(s3, options.bucket, options.prefix, options.store, log);
  to.still_held = [&] {
    if (lock) lock->hold();
  };
  std::vector<std::pair<std::string, std::string>> unrecorded;
  to.unrecorded = &unrecorded;
  std::optional<Recorded> recorded;
  bool ledger_found = false;
  const auto load_recorded = [&]() -> const Recorded& {
    if (!recorded) recorded = read_recorded(s3, options.bucket, &ledger_found);
    return *recorded;
  };
  // Asked only where an object stands at an archive's name: without the
  // ledger nothing tells whose it is (a user's, or this agent's archive of
  // a version whose original is gone), and nothing there may be touched.
  to.recorded = [&]() -> const Recorded& {
    const Recorded& r = load_recorded();
    if (!ledger_found)
      throw RuntimeError("an object stands at an archive's name in bucket " + options.bucket +
                         ", but its ledger " + std::string(LEDGER_KEY) +
                         " is not there (removed, or by a lifecycle rule): nothing tells whose that object is, "
                         "and the scan stops before it touches it");
    return r;
  };
  // What a deletion freed, and what it left stored.
  const auto count_deleted = [&](const Json& rec) {
    const std::string action = rec.value("action", std::string());
    // Only an original actually deleted frees anything: not one a delete
    // marker merely hides, nor one already gone.
    const bool deleted = action == "original_deleted" || (action == "tiered" && true_member(rec, "original_deleted"));
    if (!deleted) return;
    if (rec.value("reclaimed", true)) {
      const int64_t freed = rec["orig_bytes"].get<int64_t>() - rec["compressed_bytes"].get<int64_t>();
      if (freed >= 0) {
        reclaimed += freed;
      } else {
        ++grown;
        grown_bytes -= freed;
      }
    }
    older += int_member(rec, "older_versions") > 0 ? int_member(rec, "older_versions") : 0;
    older_bytes += int_member(rec, "older_bytes") > 0 ? int_member(rec, "older_bytes") : 0;
    if (true_member(rec, "older_versions_unlisted")) ++unlisted;
  };
  try {
    ObjectIter objects(s3, options.bucket, options.prefix, options.store);
    bool archives = false;  // the listing holds an archive
    while (auto summary = objects.next()) {
      if (!summary->key) throw KeyError("Key");
      const std::string& key = *summary->key;
      // Only what was asked for: a key the store lists outside the prefix is
      // no object of this run's (and no other run's lock keeps it).
      if (!key.starts_with(options.prefix)) {
        const std::string reason = store_words(options.store) + " listed it under the prefix " +
                                   py_repr_str(options.prefix) + ", outside which it stands; it is left as it is";
        log("  !! not tiered: " + key + " (" + reason + ")");
        if (!options.dry_run) ++failed;
        records.push_back(Json{{"key", key}, {"action", "failed"}, {"reason", reason}});
        continue;
      }
      if (key.ends_with(".qv5")) archives = true;
      if (!should_tier(key, includes)) continue;
      if (!summary->last_modified) throw KeyError("LastModified");
      const double age = reference - epoch(*summary->last_modified);
      if (age < static_cast<double>(threshold)) continue;
      std::optional<Json> rec = tier_object(s3, options.bucket, key, to, &*summary);
      if (!rec) continue;
      if (!options.dry_run && not_done(*rec, options.delete_original)) ++failed;
      const std::string action = (*rec)["action"].get<std::string>();
      if (action == "tiered") {
        ++tiered;
        if (!options.delete_original) unwritten.push_back(*rec);
      }
      count_deleted(*rec);
      records.push_back(std::move(*rec));
    }
    // A removal whose delete marker went on and whose run ended before the
    // version tiered went: the key reads as gone and the listing does not
    // show it, but its promise is in the ledger and the version is still
    // stored behind the marker. Only a bucket with archives can have one.
    if (archives && !options.dry_run) {
      std::set<std::string> met;
      // An object the scan could not tier (one beside the archive of a
      // version whose original went) leaves that version's removal to be
      // finished all the same.
      for (const Json& rec : records)
        if (text_member(rec, "action") != "failed") met.insert(text_member(rec, "key"));
      std::vector<std::pair<std::string, Json>> open;
      for (const auto& [key, rec] : load_recorded())
        if (true_member(rec, "original_deleted") && true_member(rec, "marker_first") &&
            key.starts_with(options.prefix) && should_tier(key, includes) && !met.contains(key))
          open.emplace_back(key, rec);
      for (const auto& [key, rec] : open) {
        if (auto done = finish_hidden(s3, options.bucket, key, rec, to)) {
          count_deleted(*done);
          records.push_back(std::move(*done));
        }
      }
    }
  } catch (const Error& e) {
    // An archive the ledger does not name is no archive of the agent's to the
    // next scan: writing the records now keeps that work (and the closing
    // lines, the next scan's asking after versions already gone).
    unwritten.insert(unwritten.end(), closing.begin(), closing.end());
    if (options.dry_run) throw;
    if (!unwritten.empty()) {
      try {
        append_ledger(s3, options.bucket, unwritten);
        // Recorded now: only the archive of the object the failure stopped
        // is left to take back.
        std::erase_if(unrecorded, [&](const auto& u) {
          return std::any_of(unwritten.begin(), unwritten.end(),
                             [&](const Json& rec) { return text_member(rec, "qv5_key") == u.first; });
        });
      } catch (const Error& e2) {
        take_back(s3, options.bucket, unrecorded);
        throw RuntimeError(e.describe() + "; the records of the objects tiered before it were not written: " +
                           e2.describe());
      }
    }
    // An archive whose object the failure stopped before its record.
    take_back(s3, options.bucket, unrecorded);
    throw;
  }
  unwritten.insert(unwritten.end(), closing.begin(), closing.end());
  if (!options.dry_run) {
    try {
      append_ledger(s3, options.bucket, unwritten);
    } catch (const Error&) {
      take_back(s3, options.bucket, unrecorded);
      throw;
    }
  }

  std::string summary = "== tiered " + std::to_string(tiered) + " object(s)";
  if (failed > 0) summary += "; " + std::to_string(failed) + " object(s) failed";
  summary += "; reclaimed " + group_digits(reclaimed) + " bytes";
  if (grown > 0)
    summary += "; " + std::to_string(grown) + " archive(s) larger than the original they replace, by " +
               group_digits(grown_bytes) + " bytes in all";
  if (older > 0)
    summary += "; " + group_digits(older) + " older version(s) of the originals still stored (" +
               group_digits(older_bytes) + " bytes)";
  if (unlisted > 0)
    summary += "; the older versions of " + std::to_string(unlisted) +
               " original(s) could not be listed (a delete marker hides any)";
  log(summary + " ==");
  return records;
}

}  // namespace qv5::tier
