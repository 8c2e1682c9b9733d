// The migration driver: options, the two worker pools, collection in
// completion order, the summary, the projection and the manifest.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/latin1.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/tree_lock.hpp"
#include "core/thread_pool.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "engine/qv5.hpp"
#include "tools/qv5_migrate/migrate.hpp"

namespace qv5::migrate {

namespace {

using Steady = std::chrono::steady_clock;
using Encode = std::function<Json(const Job&)>;

// The driver's own record for a file that gave no result of its own.
Json driver_record(const Job& job, const std::string& err) {
  Json r;
  r["src"] = job.src;
  r["ok"] = false;
  r["err"] = err;
  return r;
}

// The reason of an error that escaped the per-file encode, in the words
// every program gives.
std::string escaped_label(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return error_sentence(x);
  }
}

// Every text of a record mapped through `f` (keys stay).
Json map_texts(const Json& r, const std::function<std::string(const std::string&)>& f) {
  Json out;
  for (auto it = r.begin(); it != r.end(); ++it)
    out[it.key()] = it->is_string() ? Json(f(it->get<std::string>())) : *it;
  return out;
}

// The per-file bound as a steady-clock duration; none for a bound too large
// (or not a number) to ever be reached.
std::optional<Steady::duration> bound_of(double timeout) {
  if (!(timeout < 1e9)) return std::nullopt;
  return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(std::max(timeout, 0.0)));
}

// A pool hands back one (job index, record) at a time, in completion order;
// a file past its bound comes back with the timeout record.
class Pool {
 public:
  virtual ~Pool() = default;
  virtual std::pair<size_t, Json> next() = 0;
  // Waits until every worker has ended.
  virtual void shutdown() = 0;
};

// Worker threads take jobs from a queue and post their records; a file whose
// encode runs past its bound gets the timeout record, and its thread (which
// cannot be stopped) is waited for at shutdown, its late record dropped.
class ThreadModePool : public Pool {
 public:
  ThreadModePool(const std::vector<Job>& jobs, size_t workers, std::optional<Steady::duration> bound,
                 std::string timeout_label, Encode encode)
      : jobs_(jobs), bound_(bound), label_(std::move(timeout_label)), encode_(std::move(encode)),
        started_(jobs.size()), timed_out_(jobs.size(), false) {
    for (size_t i = 0; i < jobs.size(); ++i) queue_.push_back(i);
    const size_t n = std::min(workers, jobs.size());
    try {
      for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      shutdown();
      throw;
    }
  }
  ~ThreadModePool() override { shutdown(); }

  std::pair<size_t, Json> next() override {
    std::unique_lock lk(mu_);
    while (true) {
      while (!done_.empty()) {
        auto item = std::move(done_.front());
        done_.pop_front();
        if (!timed_out_[item.first]) return item;
      }
      std::optional<Steady::time_point> nearest;
      if (bound_) {
        const auto now = Steady::now();
        for (size_t i : running_) {
          const auto deadline = started_[i] + *bound_;
          if (deadline <= now) {
            timed_out_[i] = true;
            running_.erase(i);
            return {i, driver_record(jobs_[i], label_)};
          }
          if (!nearest || deadline < *nearest) nearest = deadline;
        }
      }
      if (nearest)
        cv_.wait_until(lk, *nearest);
      else
        cv_.wait(lk);
    }
  }

  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      queue_.clear();
    }
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    while (true) {
      size_t i;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return;
        i = queue_.front();
        queue_.pop_front();
        started_[i] = Steady::now();
        running_.insert(i);
      }
      Json r;
      try {
        r = encode_(jobs_[i]);
      } catch (const std::exception&) {
        r = driver_record(jobs_[i], escaped_label(std::current_exception()));
      }
      {
        std::lock_guard lk(mu_);
        running_.erase(i);
        done_.emplace_back(i, std::move(r));
      }
      cv_.notify_one();
    }
  }

  const std::vector<Job>& jobs_;
  const std::optional<Steady::duration> bound_;
  const std::string label_;
  const Encode encode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> queue_;
  std::vector<Steady::time_point> started_;
  std::vector<bool> timed_out_;
  std::set<size_t> running_;
  std::deque<std::pair<size_t, Json>> done_;
  std::vector<std::thread> threads_;
};

// One child process per file, at most `workers` at once. The child encodes,
// writes its record as JSON to a pipe and ends; the driver reads the pipes.
// A child past its bound gets SIGTERM (the engine's signal clean-up removes
// its unfinished output), SIGKILL 2 s later, and the timeout record.
class ProcessModePool : public Pool {
 public:
  ProcessModePool(const std::vector<Job>& jobs, size_t workers, std::optional<Steady::duration> bound,
                  std::string timeout_label, Encode encode)
      : jobs_(jobs), workers_(workers), bound_(bound), label_(std::move(timeout_label)),
        encode_(std::move(encode)) {}
  ~ProcessModePool() override {
    for (Child& c : children_) {
      if (c.fd >= 0) ::close(c.fd);
      ::kill(c.pid, SIGKILL);
      reap(c.pid);
    }
  }

  std::pair<size_t, Json> next() override {
    while (true) {
      while (next_job_ < jobs_.size() && children_.size() < workers_) start(next_job_++);
      if (!ready_.empty()) {
        auto item = std::move(ready_.front());
        ready_.pop_front();
        return item;
      }
      std::vector<pollfd> fds;
      std::vector<size_t> owners;
      std::optional<Steady::time_point> nearest;
      auto consider = [&](Steady::time_point t) {
        if (!nearest || t < *nearest) nearest = t;
      };
      for (size_t k = 0; k < children_.size(); ++k) {
        const Child& c = children_[k];
        if (c.killed_at) {
          consider(*c.killed_at + std::chrono::seconds(2));
        } else {
          fds.push_back({c.fd, POLLIN, 0});
          owners.push_back(k);
          if (c.deadline) consider(*c.deadline);
        }
      }
      if (children_.empty()) throw RuntimeError("no work left to collect");
      // A child sent SIGTERM is looked at again every 50 ms until it has ended.
      const bool reaping = std::any_of(children_.begin(), children_.end(),
                                       [](const Child& c) { return c.killed_at.has_value(); });
      int wait_ms = -1;
      if (nearest) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Steady::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      if (reaping) wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
      if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) throw_os_error(errno, "poll");
      for (size_t j = 0; j < fds.size(); ++j) {
        if (!(fds[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Child& c = children_[owners[j]];
        char buf[65536];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) {
          c.text.append(buf, static_cast<size_t>(n));
          continue;
        }
        // End of the pipe: the child has written all it will write.
        ::close(c.fd);
        c.fd = -1;
        const int ws = reap(c.pid);
        const size_t index = c.index;
        const std::string text = std::move(c.text);
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(owners[j]));
        return {index, record_from(index, text, ws)};
      }
      const auto now = Steady::now();
      for (size_t k = 0; k < children_.size(); ++k) {
        Child& c = children_[k];
        if (c.killed_at) {
          int ws = 0;
          pid_t r = ::waitpid(c.pid, &ws, WNOHANG);
          if (r == 0 && now >= *c.killed_at + std::chrono::seconds(2)) {
            ::kill(c.pid, SIGKILL);
            reap(c.pid);
            r = c.pid;
            // Killed where nothing of it ran: what it staged goes now.
            remove_stale_output_temps(detail::folder_of(jobs_[c.index].dst));
          }
          if (r != 0) {
            children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(k));
            --k;
          }
          continue;
        }
        if (c.deadline && now >= *c.deadline) {
          ::kill(c.pid, SIGTERM);
          ::close(c.fd);
          c.fd = -1;
          c.killed_at = now;
          return {c.index, driver_record(jobs_[c.index], label_)};
        }
      }
    }
  }

  void shutdown() override {
    for (Child& c : children_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
      if (c.killed_at) {
        // Give it what is left of its grace period, then kill it.
        while (::waitpid(c.pid, nullptr, WNOHANG) == 0) {
          if (Steady::now() >= *c.killed_at + std::chrono::seconds(2)) {
            ::kill(c.pid, SIGKILL);
            reap(c.pid);
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      } else {
        reap(c.pid);
      }
    }
    children_.clear();
  }

 private:
  struct Child {
    pid_t pid;
    int fd;
    size_t index;
    std::optional<Steady::time_point> deadline;
    std::optional<Steady::time_point> killed_at;
    std::string text;
  };

  static int reap(pid_t pid) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return ws;
  }

  void start(size_t index) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ready_.emplace_back(index, driver_record(jobs_[index], error_sentence(OSError(errno, "pipe"))));
      return;
    }
    // What this process has buffered must not be written a second time by
    // the child.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      ready_.emplace_back(index, driver_record(jobs_[index], error_sentence(OSError(err, "fork"))));
      return;
    }
    if (pid == 0) run_child(fds[1], jobs_[index]);
    ::close(fds[1]);
    Child c{pid, fds[0], index, std::nullopt, std::nullopt, {}};
    if (bound_) c.deadline = Steady::now() + *bound_;
    children_.push_back(std::move(c));
  }

  // In the child: encode, send the record, end without running anything of
  // the parent's (no destructors, no atexit handlers, no second flush).
  [[noreturn]] void run_child(int fd, const Job& job) {
    int status = 0;
    try {
      Json r;
      try {
        r = encode_(job);
      } catch (const std::exception&) {
        r = driver_record(job, escaped_label(std::current_exception()));
      }
      // Texts may hold any bytes: they cross as latin-1 read into UTF-8.
      write_all(fd, json_dumps(map_texts(r, latin1_to_utf8)), "pipe");
    } catch (const std::exception&) {
      status = 1;
    } catch (const ExitRequest& e) {
      status = e.status;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }

  Json record_from(size_t index, const std::string& text, int ws) {
    if (!text.empty()) {
      try {
        return map_texts(json_loads(text), encode_latin1);
      } catch (const Error&) {
        // A cut or garbled record is no record.
      }
    }
    // A worker that ended without its clean-up (SIGKILL) leaves what it
    // staged beside the container's name: removed now it is gone.
    remove_stale_output_temps(detail::folder_of(jobs_[index].dst));
    const std::string how = WIFSIGNALED(ws) ? "signal " + std::to_string(WTERMSIG(ws))
                                            : "exit status " + std::to_string(WEXITSTATUS(ws));
    return driver_record(jobs_[index], "the worker ended without a result (" + how + ")");
  }

  const std::vector<Job>& jobs_;
  const size_t workers_;
  const std::optional<Steady::duration> bound_;
  const std::string label_;
  const Encode encode_;
  size_t next_job_ = 0;
  std::vector<Child> children_;
  std::deque<std::pair<size_t, Json>> ready_;
};

// The files passed over by the selection that the summary names one by one.
constexpr size_t kLeftOutShown = 20;

std::string join_path(const std::string& dir, const std::string& rest) {
  if (!dir.empty() && dir.back() == '/') return dir + rest;
  return dir + "/" + rest;
}

std::string final_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void migrate_main(const std::vector<std::string>& argv, const Environment& env) {
  using argparse::ArgumentParser;
  // Usage texts name the program as invoked, without its directory.
  ArgumentParser parser(argv.empty() ? std::string("qv5_migrate") : final_component(argv[0]),
                        "Bulk parallel migration of a data estate to QV-5.");
  parser.add_argument("src");
  parser.add_argument("dst");
  parser.add_argument("--workers").count().default_value(static_cast<int64_t>(std::max<size_t>(cpu_count(), 1)));
  parser.add_argument("--mode").choices({"thread", "process"}).default_value(std::string("thread"));
  // A name that is no codec is refused here, not by each file in turn.
  std::vector<std::string> codecs;
  for (const auto& [name, id] : CODEC_ID) codecs.push_back(name);
  codecs.push_back("auto");
  parser.add_argument("--codec").choices(codecs).metavar("CODEC").default_value(std::string("auto"))
      .help("'auto' (default) or a codec name");
  parser.add_argument("--optimize").choices({"query", "size"}).default_value(std::string("query"))
      .help("auto policy: 'query' keeps files searchable (default), 'size' smallest");
  parser.add_argument("--project-tb").decimal().at_least(0).default_value(std::string("600.0"));
  parser.add_argument("--ext").default_value(std::string("")).help("comma list of extensions (default: common data types)");
  parser.add_argument("--timeout").decimal().above(0).default_value(std::string("600.0")).help("per-file timeout (s)");
  parser.add_argument("--manifest").default_value(std::string(""));
  const argparse::Namespace ns =
      parser.parse_args(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));

  const std::string src = ns.str("src");
  const std::string dst = ns.str("dst");
  const int64_t workers = ns.integer("workers");
  const std::string mode = ns.str("mode");
  const std::string codec = ns.str("codec");
  const std::string optimize = ns.str("optimize");
  const double project_tb = *ns.opt_decimal("project_tb");
  const double timeout = *ns.opt_decimal("timeout");
  const std::string ext = ns.str("ext");
  const std::string manifest = ns.str("manifest");
  // The destination and the manifest are written after every file has been
  // worked on: one that cannot be is refused before the first. The manifest
  // may go straight into the destination that the run makes.
  const auto refuse = [&parser](const std::string& what, const OSError& e) {
    parser.error("argument " + what + ": " + error_sentence(e));
  };
  try {
    check_output_folder(dst);
  } catch (const OSError& e) {
    refuse("dst", e);
  }
  if (!manifest.empty()) {
    const std::string at = abspath_normal(manifest);
    const bool in_dst = at.substr(0, at.rfind('/')) == abspath_normal(dst);
    try {
      if (!in_dst || path_exists(dst)) check_output_at_given_name(manifest);
    } catch (const OSError& e) {
      refuse("--manifest", e);
    }
  }

  std::vector<std::string> exts;
  if (ext.empty()) {
    exts = DEFAULT_EXTS;
  } else {
    size_t pos = 0;
    while (true) {
      const size_t comma = ext.find(',', pos);
      std::string item = ext.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      exts.push_back(item.starts_with(".") ? item : "." + item);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }

  // Directories that could not be read are named, so a run never looks
  // complete when part of the tree was left out.
  std::vector<std::string> unread;
  std::vector<std::string> skipped;
  // Every file the walk saw and did not take is counted and named, so that
  // what the destination lacks is never left for the user to find out.
  std::vector<std::string> unselected;
  // A source that is not there or not a folder is refused as what it is; an
  // empty folder is a source with nothing to migrate (below).
  check_folder_input(src);
  const std::vector<std::pair<std::string, WalkedFile>> found =
      detail::walk_files(src, exts, &unread, &skipped, &unselected);
  std::vector<std::string> files;
  for (const auto& [path, id] : found) files.push_back(path);
  for (const std::string& s : skipped) out_line("  skipped " + s);
  auto report_unread = [&] {
    for (const std::string& u : unread) out_line("  !! NOT READ (its files are not migrated): " + u);
  };
  if (files.empty()) {
    report_unread();
    std::string list;
    for (size_t i = 0; i < exts.size(); ++i) list += (i ? ", " : "") + exts[i];
    // A run with nothing to do is no success: said on standard error, with
    // the status a run that wrote nothing ends with.
    err_line("error: no matching files under " + src + " (extensions: " + list + ")");
    throw ExitRequest{1};
  }

  // One run per destination tree, whatever tool it is: a second migration
  // into it (or into a folder above or inside it) ends at once naming this
  // one, and this one ends so when another holds it. Made first, as the
  // run would make it.
  // A destination the run makes mirrors the source folder: made private,
  // then given its owner and mode (its parents, mirroring nothing, take the
  // owner and group of the folder each is made in).
  std::error_code made;
  if (!path_exists(dst)) {
    const std::string above = std::filesystem::path(abspath_normal(dst)).parent_path().string();
    make_folders(above);
    if (::mkdir(dst.c_str(), 0700) == 0) {
      const UniqueFd fd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) throw_os_error(dst);
      detail::mirror_owner(fd.get(), src, dst);
    } else if (errno != EEXIST) {
      throw_os_error(dst);
    }
  }
  std::filesystem::create_directories(dst, made);
  if (made && !std::filesystem::is_directory(dst)) throw OSError(made.value(), dst);
  const TreeLock lock(dst);

  std::vector<Job> jobs;
  jobs.reserve(files.size());
  for (const auto& [f, id] : found) {
    // The walk's paths all start with `src` as typed.
    std::string rel = f.substr(src.size());
    if (rel.starts_with("/")) rel.erase(0, 1);
    jobs.push_back({f, join_path(dst, rel + ".qv5"), codec, optimize, id, dst, src});
  }

  const size_t total = files.size();
  out_line("migrating " + std::to_string(total) + " files  src=" + src + " -> dst=" + dst + "  mode=" + mode +
           " workers=" + std::to_string(workers) + " codec=" + codec + " optimize=" + optimize);

  const double t_start = env.clock();
  const std::string label = "timeout >" + detail::fmt_g(timeout) + "s";
  Encode encode = [&env](const Job& job) { return detail::encode_one(job, env.ops, env.clock, env.before_open); };
  std::unique_ptr<Pool> pool;
  if (mode == "thread")
    pool = std::make_unique<ThreadModePool>(jobs, static_cast<size_t>(workers), bound_of(timeout), label, encode);
  else
    pool = std::make_unique<ProcessModePool>(jobs, static_cast<size_t>(workers), bound_of(timeout), label, encode);

  std::vector<Json> results;
  results.reserve(total);
  uint64_t done_bytes = 0;
  for (size_t collected = 1; collected <= total; ++collected) {
    auto [index, r] = pool->next();
    (void)index;
    const bool ok = r.value("ok", false);
    if (ok) done_bytes += r.at("orig").get<uint64_t>();
    const double elapsed = env.clock() - t_start;
    const double rate = elapsed > 0 ? static_cast<double>(done_bytes) / 1e6 / elapsed : 0.0;
    const bool skip = r.value("skipped", false);
    const std::string status = ok     ? std::string("ok")
                               : skip ? "skipped: " + r.value("err", std::string())
                                      : "FAIL: " + r.value("err", std::string());
    out_line("  [" + std::to_string(collected) + "/" + std::to_string(total) + "] " +
             pad_right_cp(cut_cp(final_component(r.at("src").get<std::string>()), 40), 40) + " " + status +
             "  | " + format_fixed(rate, 1) + " MB/s agg");
    results.push_back(std::move(r));
  }
  pool->shutdown();
  const double wall = env.clock() - t_start;

  std::vector<const Json*> ok_list, failed, passed_over;
  uint64_t input_total = 0, stored_total = 0;
  for (const Json& r : results) {
    if (r.value("ok", false)) {
      ok_list.push_back(&r);
      input_total += r.at("orig").get<uint64_t>();
      stored_total += r.at("qv5").get<uint64_t>();
    } else if (r.value("skipped", false)) {
      passed_over.push_back(&r);
    } else {
      failed.push_back(&r);
    }
  }
  // What the destination does not hold: the walk's leavings and the files
  // replaced since it; files under folders not read are not even counted.
  const size_t left_out = unselected.size() + skipped.size() + passed_over.size();
  const size_t seen = total + unselected.size() + skipped.size();
  const double agg = wall > 0 ? static_cast<double>(input_total) / 1e6 / wall : 0.0;
  const double ratio = stored_total ? static_cast<double>(input_total) / static_cast<double>(stored_total) : 0.0;

  out_line("\n=== migration summary ===");
  out_line("  files ok           : " + std::to_string(ok_list.size()) + " / " + std::to_string(total) +
           (failed.empty() ? std::string() : "   FAILED: " + std::to_string(failed.size())) +
           (passed_over.empty() ? std::string() : "   skipped: " + std::to_string(passed_over.size())));
  out_line("  left out           : " + std::to_string(left_out) + " of " + std::to_string(seen) +
           " files found, not migrated");
  if (!unread.empty())
    out_line("  folders not read   : " + std::to_string(unread.size()) + " (their files are not counted)");
  out_line("  original           : " + detail::human(static_cast<double>(input_total)));
  out_line("  QV-5               : " + detail::human(static_cast<double>(stored_total)) + "   (" +
           format_fixed(ratio, 1) + "x smaller)");
  // Only a queryable container answers a query in place; the others are
  // counted, so "searchable" is said only of what is.
  size_t searchable = 0;
  for (const Json* r : ok_list) searchable += r->value("queryable", false) ? 1 : 0;
  out_line("  searchable         : " + std::to_string(searchable) + " of " + std::to_string(ok_list.size()) +
           " containers queryable in place (qv5 query, qv5 sql)");
  out_line("  wall-clock         : " + detail::fmt_dur(wall));
  out_line("  aggregate encode   : " + format_fixed(agg, 1) + " MB/s  (" +
           format_fixed(agg / static_cast<double>(std::max<int64_t>(workers, 1)), 1) + " MB/s/core x " +
           std::to_string(workers) + ", " + mode + ")");
  if (agg != 0) {
    const double seconds = project_tb * 1e6 / agg;
    out_line("  >> project " + detail::fmt_g(project_tb) + " TB on THIS machine : " + detail::fmt_dur(seconds));
    for (int m : {5, 10, 20})
      out_line("     ...across " + pad_left(std::to_string(m), 2) + " machines like this   : " +
               detail::fmt_dur(seconds / m));
    if (input_total != 0) {
      const double share = static_cast<double>(stored_total) / static_cast<double>(input_total);
      out_line("  >> at " + format_fixed(ratio, 1) + "x, " + detail::fmt_g(project_tb) + " TB -> " +
               format_fixed(project_tb * share, 0) + " TB stored (" + format_fixed(project_tb * (1 - share), 0) +
               " TB saved)" + (searchable == ok_list.size() ? ", and still searchable" : ""));
    }
  }
  for (const Json* r : failed)
    out_line("  !! FAILED " + r->at("src").get<std::string>() + ": " + r->value("err", std::string()));
  for (const Json* r : passed_over)
    out_line("  skipped " + r->at("src").get<std::string>() + " (" + r->value("err", std::string()) + ")");
  // The walk's odd entries were named before the header; the files the
  // selection passed over are named here, as many as a screen takes, and
  // all of them in the manifest.
  const size_t shown = std::min(unselected.size(), kLeftOutShown);
  for (size_t i = 0; i < shown; ++i) out_line("  left out " + unselected[i]);
  if (shown < unselected.size())
    out_line("  ... and " + std::to_string(unselected.size() - shown) + " more left out" +
             (manifest.empty() ? std::string(" (--manifest lists every one)") : ", listed in the manifest"));
  report_unread();

  if (!manifest.empty()) {
    Json doc;
    doc["wall"] = wall;
    doc["agg_mbps"] = agg;
    doc["ratio"] = ratio;
    doc["ok"] = ok_list.size();
    doc["failed"] = failed.size();
    if (!passed_over.empty()) doc["skipped"] = passed_over.size();
    doc["mode"] = mode;
    doc["workers"] = workers;
    Json list = Json::array();
    // File names are any bytes; JSON text is UTF-8.
    for (const Json& r : results) list.push_back(map_texts(r, [](const std::string& s) { return name_text(s); }));
    doc["results"] = std::move(list);
    std::vector<std::string> walk_left = skipped;
    walk_left.insert(walk_left.end(), unselected.begin(), unselected.end());
    std::sort(walk_left.begin(), walk_left.end());
    if (!walk_left.empty()) {
      Json names = Json::array();
      for (const std::string& n : walk_left) names.push_back(name_text(n));
      doc["left_out"] = std::move(names);
    }
    if (!unread.empty()) {
      Json names = Json::array();
      for (const std::string& n : unread) names.push_back(name_text(n));
      doc["not_read"] = std::move(names);
    }
    const std::string text = json_dumps(doc, {.indent = 1});
    // What was put at its name during the run is said at once, as the check
    // before the work says it: a FIFO there is never waited on.
    check_output_at_given_name(manifest);
    // The manifest never takes the place of a file it describes.
    check_distinct_output(manifest, files);
    // Written at its name, never through a link or FIFO put there since the
    // check: as root, in a folder another user may write in, that is not
    // this run's to write.
    OutputFile out = output_at_given_name(manifest);
    out.write(text);
    out.commit();
    out_line("  manifest -> " + manifest);
  }
  // A file that failed is not in the destination, nor is any file of a
  // folder not read: the run is no success, or `qv5_migrate SRC DST && rm -rf
  // SRC` would lose them. The summary named each with its reason.
  std::vector<std::string> failed_names;
  for (const Json* r : failed) failed_names.push_back(r->at("src").get<std::string>());
  refuse_unfinished("file", failed_names, unread);
}

}  // namespace qv5::migrate

extern "C" int qv5_migrate_main(int argc, const char* const* argv) {
  qv5::migrate::startup();
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
  // run_main turns every error and exit request into a status: nothing
  // crosses into the caller.
  return qv5::run_main([&] {
    qv5::migrate::migrate_main(words);
    return 0;
  });
}
