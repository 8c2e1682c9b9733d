// The query command: predicate and projection pushdown on a queryable
// container, printing the rows or extracting them into a new container.
#include "cli/cli.hpp"
#include "core/errors.hpp"
#include "readers/query_command.hpp"

namespace qv5::cli {

namespace {
// A text option counts only when it was given a non-empty value.
std::optional<std::string> non_empty(const argparse::Namespace& ns, const std::string& dest) {
  std::optional<std::string> v = ns.opt_str(dest);
  if (v && v->empty()) return std::nullopt;
  return v;
}
}  // namespace

void cmd_query(const argparse::Namespace& ns, const Prepared& prep) {
  std::optional<std::string> extract = non_empty(ns, "extract");
  if (non_empty(ns, "region")) {
    if (!extract) {
      err_line("error: --region requires --extract OUT.qv5");
      throw ExitRequest{2};
    }
    throw ModuleUnavailable("VCF region extraction is not part of this build yet");
  }
  QueryOptions o;
  o.where = ns.opt_list("where");
  o.eq = ns.opt_list("eq");
  o.select = non_empty(ns, "select");
  o.limit = ns.integer("limit");
  o.extract = extract;
  o.backend = prep.backend;
  query(ns.str("input"), o);
}

}  // namespace qv5::cli
