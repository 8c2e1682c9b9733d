// Slow and idle clients against the HTTP services: 1,000 idle connections,
// 64 request bodies and 64 request heads trickling a byte a second, all open
// at once, then a new client's requests one after another, each timed from
// connect to the end of the reply. Run against the shared server layer with
// a trivial handler (bodies read whole, and streamed to the handler) and
// against the five services as their programs run: the object store, the S3
// read gateway, the cold-tier gateway, the query vault and the desktop app.
//
// Every connection comes from 127.0.0.1, as the local clients of a service
// bound to loopback do, so all of them meet the cap per address (256): the
// connections that wait for a head, the longest-waiting first, give way to
// new ones, and the new client must still be answered at once.
//
//   bench_http_slow_clients
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare.hpp"
#include "bench/orders.hpp"
#include "bench/server_proc.hpp"
#include "core/dynlib.hpp"
#include "core/files.hpp"
#include "core/http_server/http_server.hpp"
#include "engine/qv5.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace qv5;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdle = 1000;
constexpr int kTrickleHeads = 64;
constexpr int kTrickleBodies = 64;
constexpr int kProbes = 20;

// A connection from loopback address `source` (e.g. "127.0.0.2"); -1 when it
// could not be made.
int connect_from(const std::string& source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Whether the server has closed (or refused) the connection: end of input or
// an error is waiting. A reply (503) followed by the close counts as closed.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

size_t count_open(const std::vector<int>& fds) {
  size_t open = 0;
  for (int fd : fds) open += fd >= 0 && !closed_by_server(fd);
  return open;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  fds.clear();
}

// One request from a new client on 127.0.0.1: its status (0 when none came
// within 5 s) and the milliseconds from connect to the end of the reply.
std::pair<int, double> probe(uint16_t port, const std::string& request) {
  const auto t0 = Clock::now();
  const int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return {0, 5000.0};
  send_all(fd, request);
  std::string reply;
  const auto end = t0 + 5s;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  int status = 0;
  if (reply.size() > 12 && reply.compare(0, 5, "HTTP/") == 0) status = std::atoi(reply.c_str() + 9);
  return {status, ms};
}

struct Target {
  std::string name;
  std::string probe;        // a request a new client makes (Connection: close)
  std::string body_head;    // the head of a request whose body trickles
};

// CPU seconds of this process (who = RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// What a scenario measured.
struct Measured {
  bool ok = false;
  double slowest_ms = 0;
  std::string row;  // the table row without its CPU column
};

// Opens the whole scenario against `port`, measures, closes it.
Measured scenario(const Target& t, uint16_t port) {
  std::vector<int> idle, heads, bodies;
  for (int i = 0; i < kIdle; ++i) idle.push_back(connect_from("127.0.0.1", port));
  for (int i = 0; i < kTrickleHeads; ++i) {
    heads.push_back(connect_from("127.0.0.1", port));
    send_all(heads.back(), "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
  }
  for (int i = 0; i < kTrickleBodies; ++i) {
    bodies.push_back(connect_from("127.0.0.1", port));
    send_all(bodies.back(), t.body_head + "1234567");
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop) {
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
      for (int fd : heads) send_all(fd, "a");
      for (int fd : bodies) send_all(fd, "b");
    }
  });
  std::this_thread::sleep_for(1s);

  std::vector<double> ms;
  int answered = 0;
  for (int i = 0; i < kProbes; ++i) {
    const auto [status, took] = probe(port, t.probe);
    ms.push_back(took);
    answered += status >= 200 && status < 500 && status != 431;
    std::this_thread::sleep_for(50ms);
  }
  const size_t idle_open = count_open(idle), heads_open = count_open(heads), bodies_open = count_open(bodies);
  stop = true;
  trickler.join();
  close_all(idle);
  close_all(heads);
  close_all(bodies);

  std::sort(ms.begin(), ms.end());
  char row[256];
  std::snprintf(row, sizeof row, "%-24s %6zu %6zu %6zu %8d/%d %9.2f %9.2f", t.name.c_str(), idle_open, heads_open,
                bodies_open, answered, kProbes, ms[ms.size() / 2], ms.back());
  Measured m;
  m.row = row;
  m.slowest_ms = ms.back();
  m.ok = answered == kProbes && ms.back() <= 1000.0;
  return m;
}

// Prints the row with the CPU and wall seconds of the run, and the goal.
bool report(const Target& t, const Measured& m, double cpu, double wall) {
  std::printf("%s %8.2f/%.2f\n", m.row.c_str(), cpu, wall);
  bench::goal(t.name + " new client, slowest of " + std::to_string(kProbes) + " (ms)", m.slowest_ms, "<=", 1000.0);
  return m.ok;
}

// Waits until `probe_request` is answered; false after 30 s.
bool ready(uint16_t port, const std::string& probe_request) {
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    if (probe(port, probe_request).first == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string get(const std::string& path, uint16_t port, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

std::string body_head(const std::string& method, const std::string& path, uint16_t port, uint64_t length,
                      const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

int main() {
  // The client side holds as many sockets as the server (and in the layer's
  // runs both sides live here).
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::printf("%d idle connections, %d trickling heads, %d trickling bodies (a byte a second), then %d\n"
              "requests of a new client, one after another, all from 127.0.0.1 (cap 256 per address);\n"
              "open = still open when measured\n\n",
              kIdle, kTrickleHeads, kTrickleBodies, kProbes);
  std::printf("%-24s %6s %6s %6s %10s %9s %9s %13s\n", "server", "idle", "heads", "bodies", "answered", "p50 ms",
              "max ms", "cpu/wall s");
  bool all = true;

  // The layer with a trivial handler that reads the body.
  for (const bool streamed : {false, true}) {
    http::ServerOptions so;
    so.stream_body = streamed;
    so.max_body_bytes = streamed ? (uint64_t(1) << 30) : (1 << 20);
    so.keep_alive = true;
    so.protocol = "HTTP/1.1";
    so.methods = {"GET", "POST"};
    http::Server server(so, [](const http::Request& r) {
      const uint64_t n = r.read_body([](std::string_view) {});
      return http::Response{200, "text/plain", std::to_string(n)};
    });
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    std::thread serving([&] { server.run(); });
    const uint16_t port = server.port();
    const Target t{streamed ? "layer (streamed body)" : "layer (whole body)", get("/health", port),
                   body_head("POST", "/upload", port, streamed ? 500'000'000 : 1'000'000)};
    const Measured m = scenario(t, port);
    all = report(t, m, cpu_seconds(RUSAGE_SELF) - cpu0, std::chrono::duration<double>(Clock::now() - t0).count()) &&
          all;
    server.stop();
    serving.join();
  }

  const std::string bin = program_dir();
  TempDirectory work("bench_http_slow_clients");
  // A small table for the gateways and a queryable container for the vault.
  const bench::Table table = bench::generate(1 << 20);
  const std::string lake = work.path() + "/lake";
  const auto private_dir = [](const std::string& path) {
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  for (const char* dir : {"/lake", "/store", "/out", "/s3cache", "/ccache"}) private_dir(work.path() + dir);
  write_file(lake + "/hello.txt", std::string("hello\n"));
  write_file(lake + "/orders.csv", table.csv);
  const std::string container = work.path() + "/orders.qv5";
  CompressOptions co;
  co.quiet = true;
  co.keep_queryable = true;
  compress("qcolumnar", lake + "/orders.csv", container, co);

  struct Service {
    std::string name, exe;
    std::function<std::vector<std::string>(uint16_t)> args;
    std::function<Target(uint16_t)> target;
  };
  const std::string key = "X-QV5-Key: bench\r\n";
  const std::vector<Service> services = {
      {"object store", "qv5_cloud",
       [&](uint16_t p) { return std::vector<std::string>{"serve", work.path() + "/store", "--port", std::to_string(p)}; },
       [&](uint16_t p) {
         return Target{"object store", get("/_qv5/stats", p), body_head("PUT", "/qv5/trickle.log", p, 500'000'000)};
       }},
      {"S3 read gateway", "s3_read_gateway",
       [&](uint16_t p) {
         return std::vector<std::string>{"serve", lake, "--port", std::to_string(p), "--cache", work.path() + "/s3cache"};
       },
       [&](uint16_t p) {
         return Target{"S3 read gateway", get("/_qv5/stats", p),
                       body_head("POST", "/qv5/orders.csv?select=", p, 1'000'000)};
       }},
      {"cold-tier gateway", "parquet_cold_gateway",
       [&](uint16_t p) {
         return std::vector<std::string>{"serve", lake, "--port", std::to_string(p), "--cache", work.path() + "/ccache"};
       },
       // It takes no bodies: a declared one is refused at once.
       [&](uint16_t p) { return Target{"cold-tier gateway", get("/hello.txt", p), body_head("GET", "/hello.txt", p, 1000)}; }},
      {"query vault", "qv5",
       [&](uint16_t p) { return std::vector<std::string>{"vault", "serve", container, "--port", std::to_string(p)}; },
       [&](uint16_t p) { return Target{"query vault", get("/health", p), body_head("POST", "/query", p, 60'000)}; }},
      {"desktop app", "qv5_desktop",
       [&](uint16_t p) {
         return std::vector<std::string>{"--port", std::to_string(p), "--no-browser", "--key", "bench", "--outdir",
                                         work.path() + "/out"};
       },
       [&](uint16_t p) {
         return Target{"desktop app", get("/api/mode", p, key),
                       body_head("POST", "/api/compress", p, 100'000'000, key + "X-Filename: t.csv\r\n")};
       }},
  };
  for (const Service& s : services) {
    const uint16_t port = bench::free_port();
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    auto program = std::make_unique<test::ServiceProgram>(bin + "/" + s.exe, s.args(port));
    const Target t = s.target(port);
    if (!ready(port, t.probe)) {
      std::printf("%-24s did not start: %s\n", s.name.c_str(), program->finish(SIGKILL).err.substr(0, 300).c_str());
      all = false;
      continue;
    }
    const Measured m = scenario(t, port);
    program->finish(SIGKILL);
    program.reset();
    all = report(t, m, cpu_seconds(RUSAGE_CHILDREN) - cpu0,
                 std::chrono::duration<double>(Clock::now() - t0).count()) &&
          all;
  }
  std::printf("\ncpu/wall: the service's CPU seconds over the run (start-up included) beside its wall seconds; for\n"
              "the layer, this whole process, clients included. At the cap, connections waiting for a head (idle,\n"
              "or a head still trickling in) gave way to new ones, the longest-waiting first; bodies being read\n"
              "never do. The cold-tier gateway takes no request bodies: its trickling bodies are refused (413)\n"
              "on their head.\n");
  return all ? 0 : 1;
}
