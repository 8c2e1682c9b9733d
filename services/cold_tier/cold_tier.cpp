#include "services/cold_tier/cold_tier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>

#include <arrow/io/memory.h>
#include <arrow/table.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>

#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/http_server/http_server.hpp"
#include "core/sha256.hpp"
#include "engine/qv5.hpp"
#include "interop/common/arrow_status.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

namespace qv5::cold_tier {

namespace {

constexpr std::string_view kEntrySuffix = ".parquet";
constexpr size_t kDigestHex = 40;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A disk entry's name: exactly 40 lower-case hex digits and ".parquet".
// Nothing else in the directory is ever counted or removed.
bool is_entry_name(std::string_view name) {
  if (name.size() != kDigestHex + kEntrySuffix.size() || !ends_with(name, kEntrySuffix)) return false;
  for (size_t i = 0; i < kDigestHex; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

[[noreturn]] void not_private(const std::string& dir) {
  throw ValueError("cache directory " + dir + " is not private to this user; pass --cache");
}

// Creates `dir` (mode 0700; its missing parents as mkdir -p makes them when
// `parents`) unless it exists, then insists that it is a real directory of
// this user that nobody else can write: whoever can write the cache decides
// what is served, and eviction removes files from it.
void ensure_private_dir(std::string dir, bool parents) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();  // "link/" would follow the link
  if (parents) {
    const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) throw OSError(ec.value(), parent.string());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(dir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) throw_os_error(dir);
  if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) throw OSError(EEXIST, dir);
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) not_private(dir);
}

}  // namespace

std::string parquet_bytes(const arrow::Table& table) {
  using arrow_status::check;
  using arrow_status::take;
  auto sink = take(arrow::io::BufferOutputStream::Create());
  try {
    check(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink));
  } catch (const parquet::ParquetException& e) {
    throw ValueError(e.what());
  }
  auto buffer = take(sink->Finish());
  return buffer->ToString();
}

namespace detail {

// Everything a request touches, shared with the server's request threads so
// that a request still in flight when the gateway goes keeps it alive.
struct Core {
  std::string root;
  std::string cache_dir;
  uint64_t max_cache = 0;
  uint64_t max_mem = 0;

  using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
  mutable std::mutex lock;  // guards what follows
  std::list<Entry> mem;     // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index;
  uint64_t mem_bytes = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;

  std::string cache_path(const std::string& key) const { return cache_dir + "/" + sha1_hex(key) + ".parquet"; }

  // Inserts at the recent end, then drops the oldest entries while over the
  // budget; the entry just put is never dropped by its own insertion. The
  // caller holds `lock`.
  void mem_put(const std::string& key, std::shared_ptr<const std::string> buf) {
    if (auto it = index.find(key); it != index.end()) {
      mem_bytes -= it->second->second->size();
      mem.erase(it->second);
      index.erase(it);
    }
    mem_bytes += buf->size();
    mem.emplace_back(key, std::move(buf));
    index[key] = std::prev(mem.end());
    while (mem_bytes > max_mem && mem.size() > 1) {
      mem_bytes -= mem.front().second->size();
      index.erase(mem.front().first);
      mem.pop_front();
    }
  }

  // The disk entry's bytes, or nullptr when there is none (also when it
  // vanished between the listing of another thread and this read).
  std::shared_ptr<const std::string> read_entry(const std::string& path) {
    try {
      return std::make_shared<const std::string>(read_file(path));
    } catch (const OSError& e) {
      if (e.err() == ENOENT) return nullptr;
      throw;
    }
  }

  // The object built from the root: a container's rendering, a plain file,
  // or nullptr.
  std::shared_ptr<const std::string> build(const std::string& key) {
    const std::string container = root + "/" + key + QV5_SUFFIX;
    const std::string direct = root + "/" + key;
    if (exists(container)) {
      // A request's decode reports nothing: the gateway prints no line per
      // request.
      const QuietReports quiet;
      if (ends_with(key, kEntrySuffix))
        return std::make_shared<const std::string>(
            parquet_bytes(*lakehouse::from_qv5_table(container, std::nullopt, decode_limit_setting())));
      // Not a Parquet name: the object is the file the container keeps.
      TempFile original(".orig", "qv5-coldtier-");
      original.close();
      // Containers under the root come from anywhere: the untrusted budget.
      decompress(container, original.path(), decode_limit_setting());
      return std::make_shared<const std::string>(read_file(original.path()));
    }
    if (exists(direct)) return std::make_shared<const std::string>(read_file(direct));
    return nullptr;
  }

  std::shared_ptr<const std::string> materialize(const std::string& key) {
    if (key.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    {
      std::lock_guard<std::mutex> hold(lock);
      if (auto it = index.find(key); it != index.end()) {
        ++hits;
        mem.splice(mem.end(), mem, it->second);
        return it->second->second;
      }
    }
    const std::string cp = cache_path(key);
    if (auto buf = read_entry(cp)) {
      // The time is the entry's recency; an entry evicted meanwhile is gone.
      if (::utimensat(AT_FDCWD, cp.c_str(), nullptr, 0) != 0 && errno != ENOENT) throw_os_error(cp);
      std::lock_guard<std::mutex> hold(lock);
      ++hits;
      mem_put(key, buf);
      return buf;
    }
    auto buf = build(key);
    if (!buf) return nullptr;
    {
      // A name of its own per writer: two threads building one key never
      // write the same file, and the rename shows only complete entries.
      TempFile entry(".tmp", "." + sha1_hex(key) + ".", cache_dir);
      entry.write(*buf);
      entry.commit(cp);
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      ++misses;
      mem_put(key, buf);
    }
    evict_if_needed();
    return buf;
  }

  void evict_if_needed() {
    struct Found {
      std::string path;
      struct timespec mtime;
      uint64_t size;
    };
    std::vector<Found> found;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(cache_dir.c_str()), ::closedir);
      if (!d) throw_os_error(cache_dir);
      while (true) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
          if (errno != 0) throw_os_error(cache_dir);
          break;
        }
        if (!is_entry_name(e->d_name)) continue;
        std::string path = cache_dir + "/" + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;  // evicted by another pass meanwhile
          throw_os_error(path);
        }
        if (!S_ISREG(st.st_mode)) continue;
        found.push_back({std::move(path), st.st_mtim, static_cast<uint64_t>(st.st_size)});
      }
    }
    uint64_t total = 0;
    for (const Found& f : found) total += f.size;
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    for (const Found& f : found) {
      if (total <= max_cache) break;
      if (::unlink(f.path.c_str()) == 0) total -= f.size;
    }
  }
};

namespace {

http::Response page(int status, const std::string& message = "") {
  const std::string title = std::to_string(status) + " " + std::string(http::reason_phrase(status));
  std::string body = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1>";
  if (!message.empty()) body += "<p>" + message + "</p>";
  body += "</body></html>\n";
  return {status, "text/html;charset=utf-8", std::move(body)};
}

http::Response serve(Core& core, const http::Request& req) {
  std::string_view target = req.target;
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  const std::string key(target.substr(0, target.find('?')));
  for (std::string_view refused : {"/", "..", "\\", ":"})
    if (key.find(refused) != std::string::npos) return page(403);

  std::shared_ptr<const std::string> data;
  try {
    data = core.materialize(key);
  } catch (const ExitRequest&) {
    // The engine's refusal ends a command-line run; here it ends the request.
    throw RuntimeError("the container of " + key + " was refused");
  }
  if (!data) return page(404);
  const uint64_t total = data->size();

  std::optional<std::pair<uint64_t, uint64_t>> span;
  const std::optional<std::string> range = req.header("Range");
  try {
    span = http::parse_byte_range(range ? std::optional<std::string_view>(*range) : std::nullopt, total);
  } catch (const ValueError&) {
    return page(400, "malformed Range");
  } catch (const RangeNotSatisfiable&) {
    http::Response r{416, "", ""};
    r.headers = {{"Content-Range", "bytes */" + std::to_string(total)}};
    r.length_last = true;
    return r;
  }

  http::Response r{span ? 206 : 200, "", ""};
  r.shared_body = data;
  r.body_view = *data;
  if (!span) {
    r.headers = {{"Accept-Ranges", "bytes"}};
    return r;
  }
  const auto [start, end] = *span;
  r.body_view = r.body_view.substr(start, end - start + 1);
  r.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                     std::to_string(total)},
               {"Accept-Ranges", "bytes"}};
  r.length_last = true;
  return r;
}

}  // namespace
}  // namespace detail

void check_bind_allowed(const std::string& host, const std::string& token) {
  if (token.empty() && host != "localhost" && !http::is_loopback_address(host))
    throw ValueError("refusing to bind non-loopback host without credentials");
}

ColdTierGateway::ColdTierGateway(const std::string& root, const GatewayOptions& options)
    : core_(std::make_shared<detail::Core>()),
      host_(options.host),
      port_(options.port),
      token_(options.token) {
  core_->root = abspath_normal(root);
  if (options.cache_dir && !options.cache_dir->empty()) {
    core_->cache_dir = *options.cache_dir;
    ensure_private_dir(core_->cache_dir, true);
  } else {
    // Per user, so that nobody else can plant entries; per root, so that two
    // gateways never serve each other's objects under the same key.
    const std::string top = temp_dir() + "/qv5_coldtier_cache-" + std::to_string(::geteuid());
    ensure_private_dir(top, false);
    core_->cache_dir = top + "/" + sha1_hex(core_->root).substr(0, 16);
    ensure_private_dir(core_->cache_dir, false);
  }
  // A budget below zero keeps nothing, as zero does; one too large for a
  // byte count limits nothing.
  const int64_t mb = std::max<int64_t>(options.max_cache_mb, 0);
  core_->max_cache = mb > (INT64_MAX >> 20) ? UINT64_MAX : static_cast<uint64_t>(mb) << 20;
  core_->max_mem = core_->max_cache;
}

ColdTierGateway::~ColdTierGateway() { stop(); }

const std::string& ColdTierGateway::root() const { return core_->root; }
const std::string& ColdTierGateway::cache_dir() const { return core_->cache_dir; }
uint64_t ColdTierGateway::max_cache() const { return core_->max_cache; }

uint64_t ColdTierGateway::hits() const {
  std::lock_guard<std::mutex> hold(core_->lock);
  return core_->hits;
}

uint64_t ColdTierGateway::misses() const {
  std::lock_guard<std::mutex> hold(core_->lock);
  return core_->misses;
}

std::vector<std::string> ColdTierGateway::mem_keys() const {
  std::lock_guard<std::mutex> hold(core_->lock);
  std::vector<std::string> keys;
  for (const auto& entry : core_->mem) keys.push_back(entry.first);
  return keys;
}

std::shared_ptr<const std::string> ColdTierGateway::materialize(const std::string& key) {
  return core_->materialize(key);
}

std::string ColdTierGateway::cache_path(const std::string& key) const { return core_->cache_path(key); }

void ColdTierGateway::evict_if_needed() { core_->evict_if_needed(); }

std::string ColdTierGateway::start() {
  check_bind_allowed(host_, token_);
  stop();
  http::ServerOptions so;
  // The layer binds numeric addresses; "localhost" is the loopback one.
  so.host = host_ == "localhost" ? "127.0.0.1" : host_;
  so.port = port_;
  so.protocol = "HTTP/1.0";
  so.methods = {"GET", "HEAD"};
  so.server_name = "qv5-coldtier";
  so.log_requests = false;
  so.max_body_bytes = 0;  // GET and HEAD carry no body
  http::Guard guard;
  if (!token_.empty()) {
    guard = [expected = "Bearer " + token_](const http::Request& req) -> std::optional<http::Response> {
      const auto got = req.header("Authorization");
      if (got && http::constant_time_equals(*got, expected)) return std::nullopt;
      http::Response r = detail::page(401);
      r.headers = {{"WWW-Authenticate", "Bearer"}};
      return r;
    };
  }
  auto server = std::make_unique<http::Server>(
      so, [core = core_](const http::Request& req) { return detail::serve(*core, req); }, guard);
  port_ = server->port();
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->run(); });
  return "http://" + host_ + ":" + std::to_string(port_);
}

void ColdTierGateway::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace qv5::cold_tier
