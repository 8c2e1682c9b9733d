// Candidate files, their samples and the measurement of one sample.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <new>

#include "core/errors.hpp"
#include "core/program.hpp"
#include "core/files.hpp"
#include "tools/qv5_doctor/doctor.hpp"

namespace qv5::doctor {

namespace fs = std::filesystem;

const std::vector<std::string> SKIP_EXT = {".gz",  ".zst", ".xz",  ".zip", ".bz2", ".7z",  ".qv5",  ".png",
                                           ".jpg", ".jpeg", ".mp4", ".pdf", ".gif", ".woff", ".woff2"};

namespace detail {

namespace {

bool skipped_suffix(const std::string& name) {
  std::string suffix = name.substr(extension_start(name));
  for (char& c : suffix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(SKIP_EXT.begin(), SKIP_EXT.end(), suffix) != SKIP_EXT.end();
}

bool non_empty_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::vector<std::string> candidates(const std::string& root, int64_t max_files, std::vector<std::string>* unread,
                                    bool* more) {
  if (more) *more = false;
  const size_t cap = static_cast<size_t>(std::max<int64_t>(max_files, 1));
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  walk_tree(
      root,
      [&](const std::string& path, const std::string& name) {
        if (skipped_suffix(name) || !non_empty_regular(path)) return true;
        // One candidate past the limit ends the walk: the scan is partial.
        if (out.size() >= cap) {
          if (more) *more = true;
          return false;
        }
        out.push_back(path);
        return true;
      },
      [&](const std::string& dir, int err) {
        if (unread) unread->push_back(error_sentence(OSError(err, dir)));
      });
  return out;
}

Sample sample(const std::string& path, int64_t limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error(path);
  Sample s;
  s.size = static_cast<uint64_t>(st.st_size);
  // A limit below 1 reads nothing, never the whole file.
  s.data = limit < 1 ? Bytes() : read_head(path, static_cast<size_t>(limit));
  if (s.size > s.data.size()) {
    const size_t lf = s.data.rfind('\n');
    if (lf != Bytes::npos && lf > 0) s.data.resize(lf + 1);
  }
  return s;
}

}  // namespace detail

Json measure(const std::string& path, int64_t sample_mb, const EngineOps& ops) {
  constexpr int64_t MiB = 1024 * 1024;
  const int64_t limit = sample_mb > INT64_MAX / MiB ? INT64_MAX : sample_mb < INT64_MIN / MiB ? INT64_MIN : sample_mb * MiB;
  detail::Sample s;
  try {
    s = detail::sample(path, limit);
  } catch (const std::exception& e) {
    // A file that cannot be read where it stands (gone since the walk, not
    // permitted) is a failed measurement of its own, counted at the size it
    // still shows: the scan goes on with the others. A failure of the
    // machine ends the scan.
    if (!is_refusal(e)) throw;
    std::string why = error_sentence(e);
    if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
    struct stat st;
    Json r;
    r["file"] = path;
    r["size"] = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    r["error"] = "not read (" + why + ")";
    return r;
  }
  // The sample is a piece of the user's file, and the container made of it
  // as much: both wait in files without a name, gone however the scan
  // ends, a SIGKILL included.
  UnnamedTempFile sample_file;
  UnnamedTempFile out_file;

  auto error_form = [&](const std::string& error) {
    Json r;
    r["file"] = path;
    r["size"] = s.size;
    r["error"] = error;
    return r;
  };
  sample_file.write(s.data);
  std::string codec = "log";
  std::string delimiter = ",";
  try {
    const Selection sel = ops.auto_select(sample_file.path(), "size");
    codec = sel.domain;
    delimiter = sel.delimiter && !sel.delimiter->empty() ? *sel.delimiter : ",";
  } catch (const Error&) {
    // The sample is still measured, as a log.
  }
  try {
    CompressOptions opts;
    opts.delimiter = delimiter;
    opts.quiet = true;
    ops.compress(codec, sample_file.path(), out_file.path(), opts);
  } catch (const ExitRequest&) {
    return error_form("did not verify (gate refused)");
  } catch (const Error& e) {
    return error_form(e.kind());
  } catch (const std::bad_alloc&) {
    return error_form("MemoryError");
  }
  const std::optional<uint64_t> out = file_size(out_file.path());
  if (!out) throw_os_error(out_file.path());
  const Bytes head = read_head(out_file.path(), 5);
  Json r;
  r["file"] = path;
  r["size"] = s.size;
  r["sample"] = s.data.size();
  r["out"] = *out;
  r["ratio"] = *out ? static_cast<double>(s.data.size()) / static_cast<double>(*out) : 0.0;
  r["codec"] = codec;
  r["raw_fallback"] = head.size() >= 5 && static_cast<unsigned char>(head[4]) == RAW_ID;
  return r;
}

}  // namespace qv5::doctor
