// The `s3_read_gateway` command line: `serve` runs the gateway over a
// directory until SIGINT or SIGTERM.

#include "core/argparse.hpp"
#include "core/files.hpp"
#include "core/service_memory.hpp"
#include "core/program.hpp"
#include "services/s3_gateway/s3_gateway.hpp"

namespace qv5::s3 {

namespace {

int serve(const argparse::Namespace& ns) {
  const int64_t port = ns.integer("port");
  S3GatewayOptions o;
  o.bucket = ns.str("bucket");
  o.host = ns.str("host");
  o.port = static_cast<uint16_t>(port);
  // Keys come from the environment unless given: options are visible to
  // every local user in the process list.
  o.access_key = ns.opt_str_or_env("access_key", "QV5_S3_ACCESS_KEY");
  o.secret_key = ns.opt_str_or_env("secret_key", "QV5_S3_SECRET_KEY");
  o.region = ns.str("region");
  o.cache_dir = ns.opt_str("cache");
  o.max_cache_mb = ns.integer("max_cache_mb");

  const std::string root = ns.str("root");
  // A read-only gateway over a folder that is not there would serve an
  // empty bucket: a mistyped root is refused before anything starts.
  check_folder_input(root);
  S3Gateway gateway(root, o);
  // SIGINT and SIGTERM wait for this thread alone; the server's threads,
  // started below, inherit the blocked mask.
  const StopSignals stop_signals;
  const std::string url = gateway.start();
  const bool signed_mode = o.access_key && !o.access_key->empty();
  out_line("QV-5 S3 gateway: bucket '" + o.bucket + "' over " + root + " at " + url + " (auth=" +
           (signed_mode ? "SigV4" : "OFF (anonymous, loopback only)") + ")");
  out_line("  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '" + o.host + ":" +
           std::to_string(gateway.port) + "', USE_SSL false, URL_STYLE 'path');");
  stop_signals.wait();
  gateway.stop();
  out_line("\nstopped");
  return 0;
}

}  // namespace

int s3_gateway_main(const std::vector<std::string>& args) {
  release_large_blocks();
  argparse::ArgumentParser parser("s3_read_gateway", "read-only S3 API over the QV-5 cold tier");
  auto& commands = parser.add_subparsers("cmd", true);
  auto& s = commands.add_parser("serve", "");
  s.add_argument("root");
  s.add_argument("--bucket").default_value(std::string("qv5"));
  s.add_argument("--host").default_value(std::string("127.0.0.1")).help("bind address; non-loopback requires credentials");
  s.add_argument("--port").port().default_value(int64_t{9000});
  s.add_argument("--access-key");
  s.add_argument("--secret-key");
  s.add_argument("--region").default_value(std::string("us-east-1"));
  s.add_argument("--cache").output_folder();
  s.add_argument("--max-cache-mb").integer().at_least(0).default_value(int64_t{2048});
  const argparse::Namespace ns = parser.parse_args(args);
  return serve(ns);
}

}  // namespace qv5::s3
