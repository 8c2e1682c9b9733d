// The `parquet_cold_gateway` command line: `serve` runs the gateway over a
// directory until SIGINT or SIGTERM, `tier` converts a tree of Parquet files.
#include <cstdlib>

#include "core/argparse.hpp"
#include "core/files.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "core/service_memory.hpp"
#include "services/cold_tier/cold_tier.hpp"

namespace qv5::cold_tier {

namespace {

int serve(const argparse::Namespace& ns) {
  const int64_t port = ns.integer("port");
  GatewayOptions options;
  options.host = ns.str("host");
  options.port = static_cast<uint16_t>(port);
  options.cache_dir = ns.opt_str("cache");
  options.max_cache_mb = ns.integer("max_cache_mb");
  options.max_builds = ns.integer("max_builds");
  if (const char* token = std::getenv("QV5_COLDTIER_TOKEN")) options.token = token;
  check_bind_allowed(options.host, options.token);

  const std::string root = ns.str("root");
  // A gateway over a folder that is not there would serve nothing: a
  // mistyped root is refused before anything starts.
  check_folder_input(root);
  ColdTierGateway gateway(root, options);

  // SIGINT and SIGTERM wait for this thread alone; the server's threads,
  // started below, inherit the blocked mask.
  const StopSignals stop_signals;
  const std::string url = gateway.start();
  out_line("QV-5 cold-tier gateway serving " + root + " at " + url);
  out_line("  e.g.  DuckDB:  SELECT * FROM '" + url + "/<name>.parquet';   (cache: " + gateway.cache_dir() + ")");
  stop_signals.wait();
  gateway.stop();
  out_line("\nstopped");
  return 0;
}

// A run that went past files it could not tier, or folders it could not
// read, still says what it did, then ends as a refusal naming them (each
// line above gave its reason).
int tier(const argparse::Namespace& ns) {
  const TierSummary s = tier_dir_to_qv5(ns.str("root"), ns.opt_int("row_group"));
  std::string summary = "tiered " + std::to_string(s.files) + " file(s): " +
                        group_digits(static_cast<int64_t>(s.parquet_bytes)) + " -> " +
                        group_digits(static_cast<int64_t>(s.qv5_bytes)) + " B = " + s.ratio_text() + "x smaller";
  if (!s.failed.empty()) summary += "; " + std::to_string(s.failed.size()) + " file(s) failed";
  if (!s.unread.empty()) summary += "; " + std::to_string(s.unread.size()) + " folder(s) not read";
  out_line(summary);
  refuse_unfinished("file", s.failed, s.unread);
  return 0;
}

}  // namespace

int cold_tier_main(const std::vector<std::string>& args) {
  release_large_blocks();
  // Arrow's tables come from the C heap unless the user chose another
  // allocator: the gateway trims that heap after each build, while the
  // bundled allocators keep what a build freed for the threads that freed
  // it. Set before Arrow first allocates, which reads it once.
  ::setenv("ARROW_DEFAULT_MEMORY_POOL", "system", 0);
  argparse::ArgumentParser parser("parquet_cold_gateway",
                                  "QV-5 cold-tier gateway: store Parquet 2-7x smaller as QV-5, serve it on read.");
  auto& commands = parser.add_subparsers("cmd", true);
  auto& s = commands.add_parser("serve", "run the HTTP gateway over a directory of *.parquet.qv5 files");
  s.add_argument("root");
  s.add_argument("--host").default_value(std::string("127.0.0.1"));
  s.add_argument("--port").port().default_value(int64_t{8088});
  s.add_argument("--cache").output_folder();
  s.add_argument("--max-cache-mb").integer().at_least(0).default_value(int64_t{2048});
  s.add_argument("--max-builds").integer().at_least(0).default_value(int64_t{0}).help(
      "objects built at once (0: the CPUs this process may use)");
  auto& t = commands.add_parser("tier", "cold-tier every *.parquet under a directory to *.parquet.qv5");
  t.add_argument("root");
  t.add_argument("--row-group").count();
  const argparse::Namespace ns = parser.parse_args(args);
  if (ns.str("cmd") == "tier") return tier(ns);
  return serve(ns);
}

}  // namespace qv5::cold_tier
