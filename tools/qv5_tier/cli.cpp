// The `qv5-tier` command line: one scan (--once) or a scan every --interval
// seconds until a signal ends the process. The work is run_once.
#include <unistd.h>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/glob.hpp"
#include "core/http_client.hpp"
#include "core/program.hpp"
#include "core/value.hpp"
#include "tools/qv5_tier/tier.hpp"

namespace qv5::tier {

int tier_main(const std::vector<std::string>& args) {
  argparse::ArgumentParser parser("qv5-tier", "Transparent S3 cold-tiering to QV-5");
  parser.add_argument("--bucket").required();
  parser.add_argument("--endpoint");
  parser.add_argument("--region");
  parser.add_argument("--access-key");
  parser.add_argument("--secret-key");
  parser.add_argument("--prefix").default_value(std::string());
  parser.add_argument("--older-than").default_value(std::string("7d")).help("age threshold, e.g. 7d / 12h / 30m / 0");
  parser.add_argument("--include").default_value(std::string("*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl"));
  parser.add_argument("--delete-original").flag();
  parser.add_argument("--interval").interval().default_value(int64_t{300}).help("seconds between scans (loop mode)");
  parser.add_argument("--once").flag();
  parser.add_argument("--dry-run").flag();
  parser.add_argument("--scratch-dir").output_folder().help("where downloads are worked on (default $TMPDIR/qv5-tier-<uid>)");
  parser.add_argument("--now").decimal().hidden();
  const argparse::Namespace ns = parser.parse_args(args);
  const int64_t interval = ns.integer("interval");

  ScanOptions scan;
  scan.bucket = ns.str("bucket");
  scan.prefix = ns.str_or("prefix", "");
  scan.older_than = ns.str_or("older_than", "");
  scan.include = ns.str_or("include", "");
  scan.delete_original = ns.flag("delete_original");
  scan.dry_run = ns.flag("dry_run");
  scan.now = ns.opt_decimal("now");
  scan.scratch_dir = ns.str_or("scratch_dir", "");
  // A threshold that cannot be read would fail every scan alike: it is
  // refused with the other argument errors, before anything is asked of S3.
  int64_t age = 0;
  try {
    age = dur(scan.older_than);
  } catch (const Error&) {  // not a number, or no finite one
    parser.error("argument --older-than: invalid age value: " + py_repr_str(scan.older_than) +
                 " (seconds, or a number with s, m, h, d or w after it: 30m, 12h, 7d)");
  }
  // An age below 0 would take objects written after the scan began.
  if (age < 0) parser.error("argument --older-than: must not be negative, got " + scan.older_than);

  // A pattern list with an empty item, or a pattern that matches no name,
  // would tier nothing or every object: refused before any request.
  try {
    include_patterns(scan.include);
  } catch (const ValueError& e) {
    parser.error(std::string("argument --include: ") + e.what());
  }
  s3::S3Client client = make_client(ns);
  scan.store = client.options().endpoint.empty() ? "https://s3." + client.options().region + ".amazonaws.com"
                                                 : redact_url(client.options().endpoint);
  if (ns.flag("once")) {
    // Objects not done were named with their reasons as they were met; the
    // run ends naming them.
    std::vector<std::string> failed;
    for (const Json& record : run_once(client, scan, out_line))
      if (!scan.dry_run && not_done(record, scan.delete_original)) failed.push_back(record["key"].get<std::string>());
    refuse_failed("object", failed);
    return 0;
  }
  while (true) {
    try {
      run_once(client, scan, out_line);
    } catch (const Error& e) {
      err_line("scan error: " + error_sentence(e));
    }
    // SIGINT and SIGTERM keep their default action: they end the process,
    // also mid-scan (the working folder is removed on the way out).
    for (int64_t left = interval; left > 0;) left = static_cast<int64_t>(::sleep(static_cast<unsigned>(std::min<int64_t>(left, 1 << 30))));
  }
}

}  // namespace qv5::tier
