// The engine end to end: compress (encode, gate, raw fallback, trailer,
// write) and decompress of a generated sshd log and of random bytes, next to
// the reference compressors on the same input.
//
//   bench_engine [MB of sshd log, default 100] [MB of random bytes, default 16]
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench/baselines.hpp"
#include "core/files.hpp"
#include "engine/qv5.hpp"

namespace {

using qv5::Bytes;

Bytes sshd_log(size_t bytes) {
  static const char* users[] = {"root", "admin", "oracle", "test", "git", "ubuntu"};
  static const char* kinds[] = {
      "Failed password for %s from 183.62.140.%zu port %zu ssh2",
      "Invalid user %s from 112.95.230.%zu",
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=%s.example.%zu  user=root%zu",
      "Received disconnect from 103.99.0.%zu: 11: Bye Bye [preauth]",
  };
  std::mt19937 rng(7);
  Bytes out;
  out.reserve(bytes + 256);
  size_t i = 0;
  char msg[256], line[400];
  while (out.size() < bytes) {
    unsigned k = rng() % 4;
    const char* user = users[rng() % 6];
    if (k == 3) std::snprintf(msg, sizeof msg, kinds[k], size_t(rng() % 256));
    else std::snprintf(msg, sizeof msg, kinds[k], user, size_t(rng() % 256), size_t(rng() % 60000));
    std::snprintf(line, sizeof line, "Dec %2zu %02zu:%02zu:%02zu LabSZ sshd[%zu]: %s\n",
                  1 + i / 400000 % 28, i / 3600 % 24, i / 60 % 60, i % 60,
                  size_t(24000 + rng() % 5000), msg);
    out += line;
    ++i;
  }
  return out;
}

void run(const std::string& title, const std::string& domain, const Bytes& data) {
  qv5::TempFile in(".in", "qv5bench"), packed(".qv5", "qv5bench"), back(".out", "qv5bench");
  in.write(data);
  in.close();
  qv5::CompressOptions opts;
  opts.quiet = true;
  uint64_t size = 0;
  double tc = qv5::bench::time_it([&] { size = qv5::compress(domain, in.path(), packed.path(), opts); });
  // decompress prints its result lines; they go with the report.
  double td = qv5::bench::time_it([&] { qv5::decompress(packed.path(), back.path()); });
  if (qv5::read_file(back.path()) != data) {
    std::fprintf(stderr, "round trip failed for %s\n", title.c_str());
    std::exit(1);
  }
  qv5::bench::print_header(title, data.size());
  qv5::bench::print_row({"qv5 " + domain + " compress", size, tc}, data.size());
  qv5::bench::print_row({"qv5 decompress", size, td}, data.size());
  for (const auto& m : qv5::bench::baselines(data)) qv5::bench::print_row(m, data.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t log_mb = qv5::bench::megabytes_arg(argc, argv, 1, 100);
  size_t rnd_mb = qv5::bench::megabytes_arg(argc, argv, 2, 16);
  const std::string domain = qv5::find_codec_factory("ssh") ? "ssh" : "log";
  try {
    run("generated sshd log", domain, sshd_log(log_mb << 20));
    run("random bytes", domain, qv5::bench::random_bytes(rnd_mb << 20));
  } catch (const qv5::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.describe().c_str());
    return 1;
  }
  return 0;
}
