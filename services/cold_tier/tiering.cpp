// Tiering: Parquet files become containers in place, each one only after its
// container has been read back as the same table.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <arrow/compare.h>
#include <arrow/compute/api.h>
#include <arrow/table.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"
#include "services/cold_tier/cold_tier.hpp"

namespace qv5::cold_tier {

namespace {

constexpr const char* kSidecarSuffix = ".schema.json";

// Removes a path on scope exit (and on a terminating signal meanwhile)
// unless released.
class RemoveGuard {
 public:
  explicit RemoveGuard(std::string path) : path_(std::move(path)), on_signal_(path_) {}
  ~RemoveGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;
  void release() {
    on_signal_.disarm();
    path_.clear();
  }

 private:
  std::string path_;
  SignalCleanup on_signal_;
};

// Whether the container reads back as the original's table: same row count,
// then same schema (names, types, nullability) and values, NaN matching NaN
// (Arrow's default finds a NaN unequal to itself) and -0.0 told from 0.0. A
// read-back that fails on the data is a mismatch; failing file access is not.
bool reads_back_equal(const std::string& parquet, const std::string& container) {
  const auto original = lakehouse::detail::read_table(parquet);
  std::shared_ptr<arrow::Table> back;
  try {
    back = lakehouse::from_qv5_table(container);
  } catch (const OSError&) {
    throw;
  } catch (const Error&) {
    return false;
  }
  if (back->num_rows() != original->num_rows()) return false;
  const auto options = arrow::EqualOptions::Defaults().nans_equal(true).signed_zeros_equal(false);
  if (back->Equals(*original, options)) return true;
  // A dictionary column reads back with its dictionary in the order the
  // values first appear, not in the writer's order (pandas keeps its
  // categories sorted): the same type and the same values per row count.
  if (!back->schema()->Equals(*original->schema(), /*check_metadata=*/false)) return false;
  for (int i = 0; i < original->num_columns(); ++i) {
    auto a = original->column(i), b = back->column(i);
    if (a->type()->id() == arrow::Type::DICTIONARY) {
      const auto values = static_cast<const arrow::DictionaryType&>(*a->type()).value_type();
      const auto decode = [&](const std::shared_ptr<arrow::ChunkedArray>& c) {
        auto r = arrow::compute::Cast(arrow::Datum(c), values);
        return r.ok() ? r->chunked_array() : nullptr;
      };
      a = decode(a);
      b = decode(b);
      if (!a || !b) return false;
    }
    if (!a->Equals(*b, options)) return false;
  }
  return true;
}

// Once per directory and process: the staged files (".<name>.qv5.<pid>-
// <random>.tmp" and their sidecars) that killed runs left beside their
// originals go.
void remove_stale_staged(const std::string& dir) {
  static std::mutex m;
  static std::set<std::string> swept;
  {
    const std::lock_guard<std::mutex> lock(m);
    if (!swept.insert(dir).second) return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  const std::string marker = std::string(QV5_SUFFIX) + ".";
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] != '.') continue;
    if (!name.ends_with(".tmp") && !name.ends_with(std::string(".tmp") + kSidecarSuffix)) continue;
    const size_t at = name.rfind(marker, name.find(".tmp"));
    if (at == std::string::npos) continue;
    stale.push_back(name.substr(0, at + marker.size()));
  }
  ::closedir(d);
  std::sort(stale.begin(), stale.end());
  stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
  for (const std::string& prefix : stale)
    lakehouse::remove_stale_temporaries(dir, prefix, {".tmp", std::string(".tmp") + kSidecarSuffix});
}

}  // namespace

bool tier_file(const std::string& parquet, const std::string& container, std::optional<int64_t> row_group) {
  const size_t slash = container.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : container.substr(0, slash);
  const std::string base = slash == std::string::npos ? container : container.substr(slash + 1);
  // Hidden temporary names beside the final ones, so that the renames stay
  // within one file system and neither a walk nor a listing takes them. The
  // process id in the name lets a later run remove what a killed one left.
  remove_stale_staged(dir);
  TempFile staged(".tmp", "." + base + "." + std::to_string(::getpid()) + "-", dir);
  // The conversion replaces this file keeping its mode: give it the mode any
  // new file gets.
  if (::fchmod(staged.fd(), 0666 & ~process_umask()) != 0) throw_os_error(staged.path());
  staged.close();
  const std::string staged_sidecar = staged.path() + kSidecarSuffix;
  RemoveGuard sidecar_guard(staged_sidecar);

  lakehouse::ToQv5Options options;
  options.out = staged.path();
  options.row_group = row_group;
  lakehouse::to_qv5(parquet, options);
  if (!reads_back_equal(parquet, staged.path())) return false;

  const std::string sidecar = container + kSidecarSuffix;
  if (::rename(staged_sidecar.c_str(), sidecar.c_str()) != 0) throw_os_error(sidecar);
  sidecar_guard.release();
  try {
    staged.commit(container);
  } catch (const OSError&) {
    ::unlink(sidecar.c_str());
    throw;
  }
  return true;
}

std::string TierSummary::ratio_text() const {
  if (qv5_bytes == 0) return "0";
  const double ratio = static_cast<double>(parquet_bytes) / static_cast<double>(qv5_bytes);
  // round(x, 2): printf rounds the exact binary value, as a correct round does.
  return float_repr(std::strtod(format_fixed(ratio, 2).c_str(), nullptr));
}

TierSummary tier_dir_to_qv5(const std::string& root, std::optional<int64_t> row_group) {
  namespace fs = std::filesystem;
  TierSummary summary;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return summary;

  // The whole list first: the walk must not meet the files tiering makes.
  // A directory that cannot be read ends the run here, before anything is
  // converted, rather than leaving its files out unsaid.
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) throw OSError(ec.value(), root);
  for (; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool is_dir = it->is_directory();
    if (!name.empty() && name[0] == '.') {
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    if (!is_dir && name.size() > 8 && name.compare(name.size() - 8, 8, ".parquet") == 0)
      found.push_back(it->path().string());
  }
  if (ec) throw OSError(ec.value(), root);

  for (const std::string& path : found) {
    const std::string container = path + QV5_SUFFIX;
    bool verified;
    try {
      verified = tier_file(path, container, row_group);
    } catch (const lakehouse::UnsupportedColumn& e) {
      // A type no container can carry: the file stays, the run goes on.
      out_line("not tiered: " + relpath_lexical(path, root) + ": " + e.what());
      continue;
    }
    if (!verified) {
      out_line("  !! VERIFY FAILED, not tiering: " + path);
      continue;
    }
    const auto parquet_size = file_size(path);
    if (!parquet_size) throw_os_error(path);
    const auto container_size = file_size(container);
    if (!container_size) throw_os_error(container);
    summary.parquet_bytes += *parquet_size;
    summary.qv5_bytes += *container_size;
    ++summary.files;
    if (::unlink(path.c_str()) != 0) throw_os_error(path);
  }
  return summary;
}

}  // namespace qv5::cold_tier
