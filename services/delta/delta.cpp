// The active data files of a Delta table (replay of its JSON commits),
// tiering them with the ledger, and rehydration.
#include "services/delta/delta.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <unordered_map>

#include <arrow/table.h>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/record_chain.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

namespace qv5::delta {

namespace {

constexpr const char* kCheckpointWarning =
    "warning: table has a checkpoint; install 'deltalake' for an authoritative active-file set "
    "(the JSON-only fallback may under-count).";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

LogFn or_stdout(const LogFn& log) {
  if (log) return log;
  return [](const std::string& line) { out_line(line); };
}

// The active set: paths in the order of their first add since they were last
// removed, each with the size its latest add gives.
class ActiveSet {
 public:
  void add(const std::string& path, std::optional<int64_t> size) {
    auto [it, inserted] = index_.try_emplace(path, order_.size());
    if (inserted) order_.push_back(Slot{path, size, true});
    else order_[it->second].size = size;
  }
  void remove(const std::string& path) {
    const auto it = index_.find(path);
    if (it == index_.end()) return;
    order_[it->second].live = false;
    index_.erase(it);
  }
  template <typename F>
  void each(F f) const {
    for (const Slot& s : order_)
      if (s.live) f(s.path, s.size);
  }

 private:
  struct Slot {
    std::string path;
    std::optional<int64_t> size;
    bool live;
  };
  std::vector<Slot> order_;  // removed members stay as dead slots
  std::unordered_map<std::string, size_t> index_;
};

// The `path` of an add or remove action, which must be an object holding
// one as text.
std::string action_path(const Json& action, const char* kind, const std::string& file) {
  if (!action.is_object()) throw TypeError(std::string("'") + kind + "' action in " + file + " is not an object");
  const Json* path = json_member(action, "path");
  if (path == nullptr) throw KeyError("path");
  if (!path->is_string()) throw TypeError(std::string("'") + kind + "' path in " + file + " is not text");
  return path->get<std::string>();
}

void replay_line(std::string_view line, const std::string& file, ActiveSet& active) {
  if (!utf8_valid(line)) utf8_decode_strict(line);  // throws the decode error
  const std::string_view text = strip_utf8(line);
  if (text.empty()) return;
  const Json action = json_loads(text);
  if (!action.is_object()) throw TypeError("a line of " + file + " is not a JSON object");
  if (const Json* add = json_member(action, "add")) {
    std::optional<int64_t> size;
    if (add->is_object()) {
      const Json* s = json_member(*add, "size");
      if (s != nullptr && s->is_number_integer()) size = s->get<int64_t>();
    }
    active.add(action_path(*add, "add", file), size);
  } else if (const Json* remove = json_member(action, "remove")) {
    active.remove(action_path(*remove, "remove", file));
  }
}

// Reads one commit file line by line; "\n", "\r\n" and "\r" all end a line.
void replay_file(const std::string& file, ActiveSet& active) {
  std::FILE* f = std::fopen(file.c_str(), "rbe");
  if (f == nullptr) throw_os_error(file);
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  char* buf = nullptr;
  size_t cap = 0;
  struct Freer {
    char** p;
    ~Freer() { std::free(*p); }
  } freer{&buf};
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    std::string_view rest(buf, static_cast<size_t>(n));
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    while (true) {
      const size_t cr = rest.find('\r');
      replay_line(rest.substr(0, cr), file, active);
      if (cr == std::string_view::npos) break;
      rest.remove_prefix(cr + 1);
    }
  }
  if (std::ferror(f)) throw_os_error(file);
}

}  // namespace

namespace detail {

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool under_root(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

double tier_ratio(uint64_t parquet_bytes, uint64_t qv5_bytes) {
  const double quotient = static_cast<double>(parquet_bytes) / static_cast<double>(std::max<uint64_t>(qv5_bytes, 1));
  // printf rounds the exact binary value half to even, as round(x, 3) does.
  return std::strtod(format_fixed(quotient, 3).c_str(), nullptr);
}

std::vector<DataFile> active_from_log(const std::string& table) {
  namespace fs = std::filesystem;
  const std::string log_dir = table + "/_delta_log";
  struct stat st;
  if (::stat(log_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw OSError(ENOENT, "not a Delta table (no _delta_log): " + table, true);

  std::vector<std::string> commits;
  bool checkpoint = false;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (ends_with(name, ".checkpoint.parquet")) checkpoint = true;
    if (ends_with(name, ".json")) commits.push_back(log_dir + "/" + name);
  }
  if (ec) throw OSError(ec.value(), log_dir);
  if (checkpoint) err_line(kCheckpointWarning);
  std::sort(commits.begin(), commits.end());  // byte order of UTF-8 is code point order

  ActiveSet active;
  for (const std::string& file : commits) replay_file(file, active);

  std::vector<DataFile> files;
  active.each([&](const std::string& path, std::optional<int64_t> size) {
    // Log paths are URIs: "p=x%2520y/..." names the directory "p=x%20y".
    const std::string local = percent_decode(path);
    const std::string joined = !local.empty() && local[0] == '/' ? local : table + "/" + local;
    files.push_back(DataFile{abspath_normal(joined), size});
  });
  return files;
}

}  // namespace detail

std::vector<DataFile> active_data_files(const std::string& table) {
  return detail::active_from_log(abspath_normal(table));
}

std::string ledger_path(const std::string& table) { return abspath_normal(table) + "/" + LEDGER_NAME; }

void append_ledger(const std::string& table, const std::vector<Json>& records) {
  if (records.empty()) return;
  ChainLedger(ledger_path(table)).append(records);
}

std::vector<Json> tier_table(const std::string& table, const TierOptions& options) {
  const LogFn log = or_stdout(options.log);
  const std::string root = abspath_normal(table);
  const std::vector<DataFile> files = active_data_files(root);
  const ChainLedger ledger(ledger_path(root));
  // A ledger that cannot be continued fails the run before anything is
  // converted or deleted.
  if (!options.dry_run) ledger.previous_chain();

  std::vector<Json> records;
  int64_t tiered = 0;
  int64_t reclaimed = 0;
  for (const DataFile& file : files) {
    const std::string& p = file.path;
    const std::string c = p + QV5_SUFFIX;
    if (!detail::under_root(p, root)) {
      log("  !! outside the table, left alone: " + p);
      continue;
    }
    if (!detail::is_regular(p)) {
      if (detail::is_regular(c)) log("  skip (already tiered): " + base_name(p));
      else log("  !! active file missing entirely: " + p);
      continue;
    }
    if (detail::is_regular(c)) {
      log("  skip (already tiered): " + base_name(p));
      continue;
    }
    if (options.dry_run) {
      log("  would tier: " + base_name(p));
      records.push_back(Json{{"path", p}, {"action", "would_tier"}});
      continue;
    }
    const auto parquet_bytes = file_size(p);
    if (!parquet_bytes) throw_os_error(p);
    if (!cold_tier::tier_file(p, c, options.row_group)) {
      log("  !! VERIFY FAILED, not tiering: " + base_name(p));
      records.push_back(Json{{"path", p}, {"action", "verify_failed"}});
      continue;
    }
    const auto qv5_bytes = file_size(c);
    if (!qv5_bytes) throw_os_error(c);
    const double ratio = detail::tier_ratio(*parquet_bytes, *qv5_bytes);
    Json record;
    record["path"] = p;
    record["qv5_path"] = c;
    record["action"] = "tiered";
    record["parquet_bytes"] = static_cast<int64_t>(*parquet_bytes);
    record["qv5_bytes"] = static_cast<int64_t>(*qv5_bytes);
    record["ratio"] = ratio;
    record["sha256_parquet"] = sha256_file(p);
    record["ts"] = options.clock ? options.clock() : static_cast<int64_t>(std::time(nullptr));
    {
      // No signal may end the run between the deletion and the ledger line
      // that records it.
      const SignalHold hold;
      if (options.delete_original) {
        if (::unlink(p.c_str()) != 0) throw_os_error(p);
        record["original_deleted"] = true;
      }
      ledger.append({record});
    }
    log("  tiered " + base_name(p) + ": " + group_digits(static_cast<int64_t>(*parquet_bytes)) + " -> " +
        group_digits(static_cast<int64_t>(*qv5_bytes)) + " (" + float_repr(ratio) + "x)" +
        (options.delete_original ? "  [original removed]" : ""));
    ++tiered;
    reclaimed += static_cast<int64_t>(*parquet_bytes) - static_cast<int64_t>(*qv5_bytes);
    records.push_back(std::move(record));
  }
  log("== tiered " + std::to_string(tiered) + " data file(s); reclaimed " + group_digits(reclaimed) + " bytes ==");
  return records;
}

RehydrateResult rehydrate(const std::string& table, const LogFn& log_to) {
  const LogFn log = or_stdout(log_to);
  const std::string root = abspath_normal(table);
  RehydrateResult result;
  for (const DataFile& file : active_data_files(root)) {
    const std::string& p = file.path;
    const std::string c = p + QV5_SUFFIX;
    if (!detail::under_root(p, root)) {
      log("  !! outside the table, left alone: " + p);
      continue;
    }
    if (detail::is_regular(p) || !detail::is_regular(c)) continue;
    // A decode the user asked for: QV5_DECODE_LIMIT_MB bounds it when set.
    const std::string bytes =
        cold_tier::parquet_bytes(*lakehouse::from_qv5_table(c, std::nullopt, requested_decode_limit()));
    // Written beside the container and renamed over the name itself: a link
    // standing there is replaced, never followed out of the table.
    const size_t slash = p.rfind('/');
    const OpenDirectory dir(slash == 0 ? "/" : p.substr(0, slash));
    OutputFile out(dir, p.substr(slash + 1), p);
    out.write(bytes);
    out.commit();
    ++result.files;
    log("  rehydrated " + base_name(p));
    if (file.size && static_cast<uint64_t>(*file.size) != bytes.size()) {
      ++result.size_differs;
      log("  !! size differs from the table log (" + group_digits(static_cast<int64_t>(bytes.size())) + " != " +
          group_digits(*file.size) + " bytes): Delta readers will refuse it");
    }
  }
  log("== rehydrated " + std::to_string(result.files) + " data file(s) ==");
  return result;
}

}  // namespace qv5::delta
