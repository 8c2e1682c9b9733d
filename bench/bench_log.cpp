// Auto-templating log codec on a generated mixed application log: encode and
// decode speed and the size of its six streams (each xz -9, as a container
// stores them) beside the reference compressors on the same bytes; then the
// same codec against the syslog template codec on an sshd-only log.
//
//   bench_log [MB [SSHD_LOG [TEMPLATES_CSV]]]
//     (defaults QV5_BENCH_SIZE (10), samples/sshd.log, samples/sshd_templates.csv; run from
//      the repository root)
#include <cstdio>
#include <string>

#include "bench/baselines.hpp"
#include "codecs/log_template_codec/log_template_codec.hpp"
#include "codecs/sshd_log_codec/sshd_log_codec.hpp"
#include "core/files.hpp"

namespace {

using namespace qv5;
using Rng = bench::XorShift;

// Takes all digits from one 64-bit draw, lowest four bits first, so a value ending in 0x2f starts
// with "f2". That gives 16 random digits at most; beyond them the shifted value is 0 and only "0"
// would follow.
std::string hex_id(Rng& r, int digits) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  uint64_t v = r();
  for (int i = 0; i < digits; ++i, v >>= 4) s.push_back(hex[v & 15]);
  return s;
}

// One draw supplies all four parts. The first is v % 223 + 1, so it stays within 1 to 223; the
// others are taken from higher bits.
std::string ip(Rng& r) {
  const uint64_t v = r();
  return std::to_string(v % 223 + 1) + "." + std::to_string((v >> 8) % 256) + "." +
         std::to_string((v >> 16) % 256) + "." + std::to_string((v >> 24) % 256);
}

// Milliseconds since midnight as "hh:mm:ss".
std::string clock_text(uint64_t ms, bool millis) {
  // With millis set, a comma and three digits follow the seconds: 21601234 ms is 21601 s, which
  // prints as "06:00:01,234". Hours wrap at 24, since only the time of day is shown.
  char buf[32];
  const unsigned long long s = ms / 1000;
  if (millis)
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu,%03llu", (s / 3600) % 24, (s / 60) % 60, s % 60,
                  (unsigned long long)(ms % 1000));
  else
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", (s / 3600) % 24, (s / 60) % 60, s % 60);
  return buf;
}

// Four services write into one file: a Java order service, an nginx front,
// a key=value billing worker and the host's syslog. Time only moves forward.
std::string generate(size_t target) {
  // INFO fills three of the six places, so half of the order lines get it. The trailing blanks pad
  // each level to five characters.
  static const char* levels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"};
  // Each path ends where a number can follow directly, because the access line appends one without
  // a separator.
  static const char* paths[] = {"/api/orders/", "/api/items/", "/static/app.js?v=", "/api/users/", "/health?probe="};
  static const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.4.0", "okhttp/4.12.0",
                                 "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2)"};
  std::string s;
  s.reserve(target + 4096);
  Rng r;
  // Starts at 06:00:00; each line then moves the clock on by 0 to 39 ms, so neighbouring lines
  // often share a second.
  uint64_t ms = 6 * 3600 * 1000;
  uint64_t order = 880000, pid = 4100;
  while (s.size() < target) {
    ms += r() % 40;
    // Drawn for every line, though only the order and billing lines print it. Moving it into those
    // cases would change the sequence of draws and so the generated log.
    const std::string dur = std::to_string(r() % 1500 + 1);
    // Out of ten draws, three go to the order service, three to the web front, two to billing, and
    // one each to cron and the kernel.
    switch (r() % 10) {
      case 0: case 1: case 2:
        s += "2024-03-01 " + clock_text(ms, true) + " [http-nio-8080-exec-" + std::to_string(r() % 64) +
             "] " + levels[r() % 6] + " com.example.orders.OrderService - order " + std::to_string(++order) +
             " for customer " + std::to_string(r() % 100000) + " placed in " + dur + " ms (trace=" +
             hex_id(r, 16) + ")\n";
        break;
      case 3: case 4: case 5: {
        // About 5% of requests get 404. The second draw is made only for the others, so 500 comes
        // to about 1.9% of all.
        const uint64_t status = r() % 20 == 0 ? 404 : (r() % 50 == 0 ? 500 : 200);
        s += ip(r) + " - - [01/Mar/2024:" + clock_text(ms, false) + " +0000] \"GET " + paths[r() % 5] +
             std::to_string(r() % 100000) + " HTTP/1.1\" " + std::to_string(status) + " " +
             std::to_string(r() % 60000) + " \"-\" \"" + agents[r() % 4] + "\" rt=0." +
             std::to_string(r() % 1000) + "\n";
        break;
      }
      case 6: case 7:
        // The invoice reuses the latest order number without raising it, so it repeats a value
        // from an earlier order line, or 880000 before the first one. The cents lie within 10 to
        // 99 and need no padding.
        s += "ts=2024-03-01T" + clock_text(ms, false) + "Z level=info svc=billing msg=\"invoice charged\" invoice=INV-" +
             std::to_string(order) + " amount=" + std::to_string(r() % 500) + "." + std::to_string(r() % 90 + 10) +
             " currency=EUR took=" + dur + "ms req=" + hex_id(r, 8) + "-" + hex_id(r, 4) + "\n";
        break;
      case 8:
        // The pid rises on about one cron line in eight, so runs of lines repeat it.
        if (r() % 8 == 0) ++pid;
        s += "Mar  1 " + clock_text(ms, false) + " app01 CRON[" + std::to_string(pid) +
             "]: (root) CMD (/usr/local/bin/rotate --keep 7)\n";
        break;
      default:
        // The bracketed kernel time is the same clock in seconds, with a fraction drawn from
        // 100000 to 999999 so that it has six digits.
        s += "Mar  1 " + clock_text(ms, false) + " app01 kernel: [" + std::to_string(ms / 1000) + "." +
             std::to_string(100000 + r() % 900000) + "] UFW BLOCK IN=eth0 SRC=" + ip(r) + " DST=10.0.0.4 LEN=" +
             std::to_string(40 + r() % 60) + " PROTO=TCP SPT=" + std::to_string(1024 + r() % 60000) + " DPT=" +
             std::to_string(r() % 2 ? 22 : 3389) + "\n";
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // A negative result means no emit run was asked for, and the benchmark continues.
  if (int rc = qv5::bench::emit_main(argc, argv, [](size_t n, const std::string&) { return generate(n); }); rc >= 0) return rc;
  const size_t mb = bench::megabytes_arg(argc, argv, 1, bench::bench_size());
  const std::string sshd_path = argc > 2 ? argv[2] : "samples/sshd.log";
  const std::string templates_path = argc > 3 ? argv[3] : "samples/sshd_templates.csv";

  const std::string data = generate(mb << 20);
  LosslessLog codec, decoder;
  // A nonzero status ends the program with that code, so no later comparison runs after a failed
  // one.
  if (int status = bench::line_codec_report("bench_log", "generated mixed application log", "log",
                                            "log codec + xz -9", codec, decoder, data))
    return status;

  // The second part is optional: without either file the program says so and still returns 0, as
  // the first report is complete.
  if (!path_exists(sshd_path) || !path_exists(templates_path)) {
    std::printf("\n(sshd comparison skipped: %s or %s not found)\n", sshd_path.c_str(),
                templates_path.c_str());
    return 0;
  }
  const Bytes sshd = read_file(sshd_path);
  // The same codec and decoder objects serve a second, unrelated log here, so they must not depend
  // on being fresh.
  if (int status = bench::line_codec_report("bench_log", "sshd-only log", "log", "log codec + xz -9",
                                            codec, decoder, sshd))
    return status;
  // Only the encoder is given the templates file; the decoder is built without it. Both codecs get
  // the same bytes, which makes their two reports comparable.
  LosslessSSH ssh(templates_path), ssh_decoder;
  return bench::line_codec_report("bench_log", "sshd-only log", "sshd", "sshd codec + xz -9", ssh,
                                  ssh_decoder, sshd);
}
