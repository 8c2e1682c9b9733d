// The `qv5_cloud` command line: `serve` runs the store's service over a root
// directory until SIGINT or SIGTERM.

#include "core/argparse.hpp"
#include "core/program.hpp"
#include "core/service_memory.hpp"
#include "services/cloud/cloud_service.hpp"

namespace qv5::cloud {

namespace {

int serve(const argparse::Namespace& ns, const CloudLimits& limits) {
  const int64_t port = ns.integer("port");
  CloudServiceOptions o;
  o.bucket = ns.str("bucket");
  o.host = ns.str("host");
  o.port = static_cast<uint16_t>(port);
  // Keys and the token come from the environment unless given: options are
  // visible to every local user in the process list.
  o.access_key = ns.opt_str_or_env("access_key", "QV5_CLOUD_ACCESS_KEY");
  o.secret_key = ns.opt_str_or_env("secret_key", "QV5_CLOUD_SECRET_KEY");
  o.sql_token = ns.opt_str_or_env("sql_token", "QV5_CLOUD_TOKEN");
  o.region = ns.str("region");
  o.limits = limits;

  const std::string root = ns.str("root");
  CloudService service(root, o);
  // SIGINT and SIGTERM wait for this thread alone; the server's threads,
  // started below, inherit the blocked mask.
  const StopSignals stop_signals;
  const std::string url = service.start();
  const bool s3_auth = o.access_key && !o.access_key->empty();
  const bool sql_auth = o.sql_token && !o.sql_token->empty();
  out_line("QV-5 cloud: bucket '" + o.bucket + "' over " + root + " at " + url + " (S3 auth=" +
           (s3_auth ? "SigV4" : "OFF (loopback only)") + ", SQL auth=" + (sql_auth ? "bearer" : "OFF") + ")");
  out_line("  PUT  s3://" + o.bucket + "/<key>   (writes land compressed+verified)");
  out_line("  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}");
  stop_signals.wait();
  service.stop();
  out_line("\nstopped");
  return 0;
}

}  // namespace

int cloud_main(const std::vector<std::string>& args) {
  release_large_blocks();
  const CloudLimits limits = read_limits();
  argparse::ArgumentParser parser("qv5-cloud", "managed cloud: S3-compatible write + transparent read + SQL REST");
  auto& commands = parser.add_subparsers("cmd", true);
  auto& s = commands.add_parser("serve", "");
  s.add_argument("root");
  s.add_argument("--bucket").default_value(std::string("qv5"));
  s.add_argument("--host").default_value(std::string("127.0.0.1")).help("bind address; non-loopback requires credentials");
  s.add_argument("--port").port().default_value(int64_t{9100});
  s.add_argument("--access-key");
  s.add_argument("--secret-key");
  s.add_argument("--sql-token");
  s.add_argument("--region").default_value(std::string("us-east-1"));
  const argparse::Namespace ns = parser.parse_args(args);
  return serve(ns, limits);
}

}  // namespace qv5::cloud
