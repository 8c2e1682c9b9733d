// The `delta_qv5` command line: `tier`, `rehydrate` and `list` over one Delta
// table. Errors are not caught here: the program's frame reports them.
#include "core/argparse.hpp"
#include "core/files.hpp"
#include "core/program.hpp"
#include "engine/schema_seal.hpp"
#include "services/delta/delta.hpp"

namespace qv5::delta {

namespace {

// "[qv5] " for a file that lives only as its container, "[pq ] " otherwise
// (its Parquet file is there, or nothing is).
void list(const std::string& table) {
  for (const DataFile& file : active_data_files(table)) {
    const bool only_container = detail::is_regular(file.path + QV5_SUFFIX) && !detail::is_regular(file.path);
    out_line((only_container ? "[qv5] " : "[pq ] ") + file.path);
  }
}

// A run that went past data files it could not handle ends as a refusal
// that names them (by their paths in the table); the report's lines gave
// each one's reason.
void refuse_failed_files(const std::string& table, const std::vector<std::string>& paths) {
  const std::string root = abspath_normal(table);
  std::vector<std::string> names;
  for (const std::string& p : paths) names.push_back(relpath_lexical(p, root));
  refuse_failed("data file", names);
}

}  // namespace

int delta_main(const std::vector<std::string>& args) {
  argparse::ArgumentParser parser("delta-qv5", "Delta-Lake-aware QV-5 cold tiering");
  auto& commands = parser.add_subparsers("cmd", true);
  auto& t = commands.add_parser("tier");
  t.add_argument("table");
  t.add_argument("--delete-original").flag();
  t.add_argument("--dry-run").flag();
  t.add_argument("--row-group").count();
  commands.add_parser("rehydrate").add_argument("table");
  commands.add_parser("list").add_argument("table");
  const argparse::Namespace ns = parser.parse_args(args);

  const std::string& cmd = ns.str("cmd");
  const std::string& table = ns.str("table");
  if (cmd == "tier") {
    TierOptions options;
    options.delete_original = ns.flag("delete_original");
    options.dry_run = ns.flag("dry_run");
    options.row_group = ns.opt_int("row_group");
    std::vector<std::string> failed;
    // A file not done for a reason of its own (it failed, did not verify,
    // or holds a type no container carries) is a failure of the run.
    for (const Json& record : tier_table(table, options)) {
      const Json& action = record["action"];
      if (action == "failed" || action == "verify_failed" || action == "not_tiered")
        failed.push_back(record["path"].get<std::string>());
    }
    refuse_failed_files(table, failed);
    return 0;
  }
  if (cmd == "rehydrate") {
    std::vector<std::string> failed;
    const RehydrateResult result = rehydrate(table);
    for (const std::string& c : result.unchecked) err_line("-- note: " + unchecked_names_note(c));
    for (const FailedFile& f : result.failed) failed.push_back(f.path);
    refuse_failed_files(table, failed);
    return 0;
  }
  list(table);
  return 0;
}

}  // namespace qv5::delta
