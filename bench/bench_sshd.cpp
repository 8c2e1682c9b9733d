// Syslog template codec on a generated sshd log: encode and decode speed, the
// size of its twelve streams (each xz -9, as a container stores them) beside
// the reference compressors on the same bytes, and encode speed with a large
// template set and with very long lines.
//
// Then the engine end to end (`qv5 compress ssh`, `qv5 decompress`) against
// xz and zstd on the same bytes at each size point.
//
//   bench_sshd [MB ...]     (default 10; 100 and 1000 too with QV5_BENCH_SIZE)
#include <cstdio>
#include <string>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/compare.hpp"
#include "codecs/sshd_log_codec/sshd_log_codec.hpp"
#include "core/lines.hpp"

namespace {

using namespace qv5;

const std::vector<std::string> kTemplates = {
    "Accepted password for <*> from <*> port <*> ssh2",
    "Failed password for <*> from <*> port <*> ssh2",
    "Failed password for invalid user <*> from <*> port <*> ssh2",
    "Connection closed by <*> [preauth]",
    "Received disconnect from <*>: 11: <*> [preauth]",
    "Invalid user <*> from <*>",
    "input_userauth_request: invalid user <*> [preauth]",
    "pam_unix(sshd:auth): check pass; user unknown",
    "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=<*>",
    "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=<*>  user=<*>",
    "reverse mapping checking getaddrinfo for <*> [<*>] failed - POSSIBLE BREAK-IN ATTEMPT!",
    "Did not receive identification string from <*>",
    "PAM <*> more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost=<*>",
    "message repeated <*> times: [ Failed password for root from <*> port <*> ssh2]",
};

using Rng = bench::XorShift;

std::string ip(Rng& r) {
  uint64_t v = r();
  return std::to_string(v % 223 + 1) + "." + std::to_string((v >> 8) % 256) + "." +
         std::to_string((v >> 16) % 256) + "." + std::to_string((v >> 24) % 256);
}

std::string message(Rng& r, size_t long_tail) {
  static const char* users[] = {"root", "admin", "test", "oracle", "git", "ubuntu", "pi", "fztu"};
  std::string user = users[r() % 8], addr = ip(r), port = std::to_string(1024 + r() % 60000);
  switch (r() % 12) {
    case 0: return "Accepted password for " + user + " from " + addr + " port " + port + " ssh2";
    case 1: return "Failed password for " + user + " from " + addr + " port " + port + " ssh2";
    case 2: return "Failed password for invalid user " + user + " from " + addr + " port " + port + " ssh2";
    case 3: return "Connection closed by " + addr + " [preauth]";
    case 4: return "Received disconnect from " + addr + ": 11: Bye Bye [preauth]";
    case 5: return "Invalid user " + user + " from " + addr;
    case 6: return "input_userauth_request: invalid user " + user + " [preauth]";
    case 7: return "pam_unix(sshd:auth): check pass; user unknown";
    case 8:
      return "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=" + addr;
    case 9: return "reverse mapping checking getaddrinfo for host" + port + ".example.net [" + addr +
                   "] failed - POSSIBLE BREAK-IN ATTEMPT!";
    case 10: return "Did not receive identification string from " + addr + std::string(long_tail, 'x');
    default: return "error: Received disconnect from " + addr + ": 3: com.jcraft.jsch.JSchException: Auth fail";
  }
}

std::string generate(size_t target, size_t long_tail) {
  static const char* months[] = {"Dec", "Jan"};
  std::string s;
  s.reserve(target + 4096);
  Rng r;
  uint64_t t = 0, pid = 24200;
  char prefix[64];
  while (s.size() < target) {
    t += r() % 3;
    if (r() % 4 == 0) pid += 1 + r() % 5;
    int n = std::snprintf(prefix, sizeof prefix, "%s %2llu %02llu:%02llu:%02llu LabSZ sshd[%llu]: ",
                          months[(t / 86400 / 31) % 2], (unsigned long long)(1 + (t / 86400) % 31),
                          (unsigned long long)((t / 3600) % 24), (unsigned long long)((t / 60) % 60),
                          (unsigned long long)(t % 60), (unsigned long long)pid);
    s.append(prefix, static_cast<size_t>(n));
    s += message(r, long_tail);
    s.push_back('\n');
  }
  return s;
}

std::vector<TemplateEntry> entries(const std::vector<std::string>& texts) {
  std::vector<TemplateEntry> out;
  for (const auto& t : texts) out.push_back(TemplateEntry{t, TemplatePattern(t)});
  return out;
}

double encode_mbs(LosslessSSH& codec, const std::string& data) {
  const TextLines split = split_text_lines(data);
  LinesResult r;
  double t = bench::time_it([&] { r = codec.encode_lines(split.lines, split.trailing_newline); });
  return double(data.size()) / 1e6 / t;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = qv5::bench::emit_main(argc, argv, [](size_t n, const std::string&) { return generate(n, 0); }); rc >= 0) return rc;
  const std::vector<size_t> points = bench::size_points(argc, argv, 1);
  // The codec alone at the first point (the in-process reference rows
  // include brotli -q 11, too slow for the large points).
  if (!bench::engine_only(argc, argv)) {
    const size_t mb = points.front();
    std::string data = generate(mb << 20, 0);
    LosslessSSH codec(entries(kTemplates)), decoder;
    if (int status = bench::line_codec_report("bench_sshd", "generated sshd log", "sshd",
                                              "sshd codec + xz -9", codec, decoder, data))
      return status;

    // A large template set in front of the real ones: most are rejected by
    // the first byte of the message.
    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back("Unrelated event " + std::to_string(i) + " <*> seen");
    for (int i = 0; i < 50; ++i) many.push_back("<*> unrelated wildcard-first event " + std::to_string(i));
    many.insert(many.end(), kTemplates.begin(), kTemplates.end());
    LosslessSSH big(entries(many));
    std::string slice = data.substr(0, std::min<size_t>(data.size(), 8 << 20));
    slice.resize(slice.rfind('\n') + 1);
    std::printf("  encode with %zu templates: %.1f MB/s\n", many.size(), encode_mbs(big, slice));

    std::string long_lines = generate(std::min<size_t>(mb, 8) << 20, 20000);
    std::printf("  encode with ~20 KB lines: %.1f MB/s\n", encode_mbs(codec, long_lines));
  }
  bool ok = true;
  if (!bench::no_engine(argc, argv))
    for (size_t mb : points)
      ok = bench::compare_engine({"engine: generated sshd log", {"ssh"}, {}, true, "ssh"}, generate(mb << 20, 0)) && ok;
  return ok ? 0 : 1;
}
