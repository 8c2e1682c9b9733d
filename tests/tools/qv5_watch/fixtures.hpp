// A watched tree with chosen modification times, a fixed clock, and an
// engine stand-in whose steps a test can hook into (to change a file while
// the engine reads it, or while the container is decoded again).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lines.hpp"
#include "core/json.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/qv5_watch/watch.hpp"

namespace qv5::watch::test {

// The fixed "now" of every test: 2026-01-02T03:04:05Z.
inline constexpr time_t T0 = 1767323045;
inline constexpr const char* T0_TEXT = "2026-01-02T03:04:05Z";

inline Clock fixed_clock(time_t sec = T0, long nsec = 0) {
  return [sec, nsec] { return timespec{sec, nsec}; };
}

inline void set_mtime(const std::string& path, timespec mtime, bool follow = true) {
  const timespec times[2] = {mtime, mtime};
  if (::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) throw_os_error(path);
}

class Tree {
 public:
  const std::string& dir() const { return td_.dir(); }
  std::string path(const std::string& rel) const { return td_.path(rel); }
  // Writes `rel` (making its directories), `age` seconds older than T0.
  std::string put(const std::string& rel, const std::string& data, time_t age = 86400) const {
    const std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    write_file(p, data);
    set_mtime(p, {T0 - age, 0});
    return p;
  }
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::filesystem::create_symlink(target, path(rel));
  }

 private:
  qv5::test::TempDir td_{"qv5-watch-test-"};
};

// The engine's three calls over a toy container: a one-byte marker and the
// file's bytes.
struct FakeEngine {
  std::optional<Selection> selection = Selection{"qcolumnar", ","};  // nullopt: auto_select fails
  bool refuse = false;
  std::string damage;  // appended to every container: it decodes to other bytes
  std::function<void(const std::string& input)> during_compress;
  std::function<void()> during_decompress;
  std::vector<std::string> domains;
  std::vector<CompressOptions> options;
  int decompresses = 0;

  EngineOps ops() {
    EngineOps e;
    e.auto_select = [this](const std::string& path, const std::string& optimize) -> Selection {
      if (optimize != "query") throw AssertionError("auto_select without the query policy");
      if (!selection) throw QV5Error("unrecognised input: " + path);
      return *selection;
    };
    e.compress = [this](const std::string& domain, const std::string& in, const std::string& out,
                        const CompressOptions& o) -> uint64_t {
      domains.push_back(domain);
      options.push_back(o);
      if (during_compress) during_compress(in);
      if (refuse) throw ExitRequest{2};
      const Bytes container = "Q" + read_file(in) + damage;
      write_file(out, container);
      ::chmod(out.c_str(), o.new_file_mode.value_or(0644));
      return container.size();
    };
    e.decompress = [this](const std::string& in, const std::string& out, uint64_t) {
      ++decompresses;
      write_file(out, read_file(in).substr(1));
      if (during_decompress) during_decompress();
    };
    return e;
  }
};

// The watcher's next run over `root`: two scans, as a `--once` run makes,
// over the toy engine, at the fixed clock; what it printed kept.
struct NextRun {
  NextRun(const std::string& root, bool delete_original) : w(root, 3600, std::nullopt, delete_original) {
    w.engine = engine.ops();
    w.clock = fixed_clock();
    out = qv5::test::capture_stdout([&] {
      w.scan_once();
      w.scan_once();
    });
  }
  FakeEngine engine;
  Watcher w;
  std::string out;
};

// The ledger's events, parsed.
inline std::vector<Json> ledger_events(const std::string& lpath) {
  std::vector<Json> out;
  if (!path_exists(lpath)) return out;
  const Bytes text = read_file(lpath);
  for (std::string_view line : split_any_line_ends(text)) out.push_back(json_loads(line));
  return out;
}

inline std::vector<std::string> ledger_ops(const std::string& lpath) {
  std::vector<std::string> out;
  for (const Json& e : ledger_events(lpath)) out.push_back(e["op"].get<std::string>());
  return out;
}

}  // namespace qv5::watch::test
