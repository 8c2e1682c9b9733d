#include "query/vault.hpp"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/engine_entry.hpp"
#include "core/argparse.hpp"
#include "core/bigint.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/numfmt.hpp"
#include "core/program.hpp"
#include "engine/qv5.hpp"
#include "query/sql.hpp"
#include "core/files.hpp"
#include "readers/qv5reader.hpp"
#include "readers/reader_common.hpp"
#include "readers/select_request.hpp"

namespace qv5::vault {

namespace {

constexpr size_t kBodyLimit = 64 * 1024;

http::Response reply(int status, const Json& obj) { return {status, "application/json", json_dumps(obj)}; }

Json error_obj(const std::string& error) {
  Json o = Json::object();
  o["error"] = error;
  return o;
}

std::optional<int64_t> stat_int(const Stats& stats, const std::string& key) {
  const Value* v = stats.find(key);
  if (!v) return std::nullopt;
  if (v->is<int64_t>()) return v->as<int64_t>();
  if (v->is<BigInt>()) return v->as<BigInt>().to_int64();
  if (v->is<double>()) return static_cast<int64_t>(v->as<double>());
  return std::nullopt;
}

// x rounded to one decimal, exact halves to the even digit: printf rounds the
// exact binary value, which is what a correctly rounded round(x, 1) does.
double round1(double x) {
  if (!std::isfinite(x)) return x;
  return std::strtod(format_fixed(x, 1).c_str(), nullptr);
}

http::Response health(const std::string&, const VaultOptions&, const http::Request&) {
  return reply(200, Json{{"ok", true}});
}

http::Response query(const std::string& container, const VaultOptions& opt, const http::Request& req) {
  const auto invalid = [](const std::string& detail) {
    Json o = error_obj("invalid_body");
    o["detail"] = detail;
    return reply(400, o);
  };
  Json body;
  try {
    // A number past a double's range (1e400) is valid JSON all the same.
    body = JsonRequest(req.body).doc();
  } catch (const DuplicateMember& e) {
    // Which of the two was meant is not for the vault to guess.
    return invalid(e.what());
  } catch (const std::exception&) {
    return reply(400, error_obj("invalid_body"));
  }
  if (!body.is_object()) return reply(400, error_obj("invalid_body"));
  // "query" is the statement's other name: given both, the request names
  // two statements. A member the vault does not take ("limit", "mode")
  // would be passed over: the reply policy is the server's.
  const Json* sql = nullptr;
  try {
    sql = statement_member(body, {"sql", "query"});
  } catch (const SelectRefused& e) {
    return invalid(e.what());
  }
  if (!sql) return reply(400, error_obj("sql required"));

  auto failed = [](const std::string& detail) {
    Json o = error_obj("query_failed");
    o["detail"] = detail;
    return reply(400, o);
  };
  if (!sql->is_string()) return failed("the statement must be text");

  SqlRun run;
  try {
    const uint64_t keep = opt.mode == "aggregates" ? 0 : static_cast<uint64_t>(std::max<int64_t>(opt.max_rows, 0));
    run = run_sql(container, sql->get<std::string>(), keep);
  } catch (const UnknownColumn& e) {
    return failed(e.plain());
  } catch (const std::exception& e) {
    // A damaged container is the vault's failure, not the request's: said
    // as every service says it, never with a decoder's words.
    if (damaged_container(e)) {
      Json o = error_obj("query_failed");
      o["detail"] = NOT_A_VALID_CONTAINER;
      http::Response r = reply(DAMAGED_CONTAINER_STATUS, o);
      r.cause = http::failure_cause(e);  // the server's log says what was found
      return r;
    }
    // The served file gone, replaced by a folder or unreadable since the
    // start: the vault's failure too, said as the programs say it.
    if (dynamic_cast<const OSError*>(&e)) {
      Json o = error_obj("query_failed");
      o["detail"] = detail::cell_text(error_sentence(e));
      http::Response r = reply(500, o);
      r.cause = http::failure_cause(e);
      return r;
    }
    return failed(detail::cell_text(error_sentence(e)));
  }
  // A table's cells go out as their values, as a CSV reader gives them:
  // enclosing quotes removed, doubled quotes undone.
  const bool table = run.reader->kind() == "qcolumnar";
  run.reader.reset();  // the file closes before the reply is written
  const auto& rows = run.result.rows;
  const Stats& st = run.result.stats;
  const int64_t matched = stat_int(st, "matched").value_or(static_cast<int64_t>(rows.size()));

  Json o = Json::object();
  o["ok"] = true;
  o["mode"] = opt.mode;
  if (opt.mode == "aggregates") {
    o["matched"] = matched;
    const double size = static_cast<double>(stat_int(st, "file_size").value_or(0));
    const double read = static_cast<double>(std::max<int64_t>(stat_int(st, "file_bytes_read").value_or(1), 1));
    o["io_x"] = round1(size / read);
  } else {
    Json out = Json::array();
    const size_t keep = static_cast<size_t>(std::max<int64_t>(opt.max_rows, 0));
    for (size_t r = 0; r < rows.size() && r < keep; ++r) {
      Json row = Json::array();
      for (const auto& cell : rows[r])
        row.push_back(detail::cell_text(table ? detail::csv_value(cell, false) : Bytes(cell)));
      out.push_back(std::move(row));
    }
    const int64_t sent = static_cast<int64_t>(out.size());
    o["rows"] = std::move(out);
    o["matched"] = matched;
    // Cut by --max-rows: a reply that holds fewer rows than matched says so.
    o["truncated"] = matched > sent;
  }
  if (auto note = detail::not_searched_note(st)) o["not_searched"] = *note;
  return reply(200, o);
}

}  // namespace

const std::vector<Route>& routes() {
  static const std::vector<Route> kRoutes = {
      {"GET", "/health", false, health},
      {"POST", "/query", true, query},
  };
  return kRoutes;
}

http::Response handle(const std::string& container, const VaultOptions& opt, const http::Request& req) {
  for (const Route& r : routes())
    if (req.method == r.method && req.target == r.target) return r.handle(container, opt, req);
  return reply(404, error_obj("not_found"));
}

int serve(const std::string& container, const VaultOptions& options) {
  // A folder, a missing file or a FIFO is said as what it is.
  check_regular_input(container);
  if (!is_queryable_qv5(container)) {
    std::cout << "error: container is not a queryable .qv5 (compress with keep_queryable=True / --optimize query)"
              << std::endl;
    return 3;
  }
  // A damaged container is refused before the service starts, not on every
  // query it would then fail.
  guard_invalid_file(container, "QV-5 file", [&] { const QV5Reader reader(container); });
  if (!http::is_loopback_address(options.host) && options.token.empty()) {
    std::cerr << "error: serving on " << options.host
              << " needs a token: set QV5_VAULT_TOKEN (clients send Authorization: Bearer <token>)" << std::endl;
    return 1;
  }

  http::ServerOptions so;
  so.host = options.host;
  so.port = options.port;
  so.max_body_bytes = kBodyLimit;
  so.methods = {"GET", "POST"};
  so.server_name = "qv5-vault";
  so.bad_length_reply = reply(400, error_obj("invalid_body"));
  so.repeated_header_reply = [](std::string_view name) {
    Json o = error_obj("invalid_body");
    o["detail"] = "the header " + std::string(name) + " is given more than once";
    return reply(400, o);
  };
  http::Guard guard;
  if (!options.token.empty()) {
    guard = [expected = "Bearer " + options.token](const http::Request& req) -> std::optional<http::Response> {
      const auto got = req.header("Authorization");
      if (got && http::constant_time_equals(*got, expected)) return std::nullopt;
      return reply(401, error_obj("unauthorized"));
    };
  }

  // SIGINT and SIGTERM go to one waiting thread only; the request threads
  // inherit the blocked mask.
  const StopSignals stop_signals;

  http::Server server(so, [container, options](const http::Request& req) { return handle(container, options, req); },
                      guard);
  // The port bound: with --port 0 the system's choice, which a caller needs.
  std::cout << "QV-5 Vault self-host: serving " << container << " on :" << server.port() << std::endl;

  std::thread waiter([&server, &stop_signals] {
    stop_signals.wait();
    server.stop();
  });
  server.run();
  waiter.join();
  return 0;
}

int cli(const std::vector<std::string>& args) {
  argparse::ArgumentParser parser("qv5 vault");
  auto& sub = parser.add_subparsers("cmd", false);
  auto& s = sub.add_parser("serve", "self-host the clean-room query endpoint for a container");
  s.add_argument("container");
  s.add_argument("--port").port().default_value(int64_t{8799});
  s.add_argument("--host").default_value(std::string("127.0.0.1"))
      .help("address to listen on (default 127.0.0.1; another address needs QV5_VAULT_TOKEN)");
  s.add_argument("--mode").choices({"aggregates", "rows"}).default_value(std::string("aggregates"))
      .help("reply with aggregates only (default) or with result rows");
  s.add_argument("--max-rows").integer().at_least(0).help("most rows in a rows reply (default 1000)");
  const argparse::Namespace ns = parser.parse_args(args);
  if (ns.is_none("cmd")) {
    std::cout << parser.format_help() << std::flush;
    return 1;
  }
  const int64_t port = ns.integer("port");
  VaultOptions o;
  o.port = static_cast<uint16_t>(port);
  o.host = ns.str("host");
  o.mode = ns.str("mode");
  // The aggregates reply carries no rows: a bound on them there would be
  // taken without a word and honoured by nothing.
  if (const std::optional<int64_t> max_rows = ns.opt_int("max_rows")) {
    if (o.mode != "rows")
      parser.subcommand("serve").error("argument --max-rows: only --mode rows replies with rows, and the mode is " +
                                       o.mode);
    o.max_rows = *max_rows;
  }
  if (const char* t = std::getenv("QV5_VAULT_TOKEN")) o.token = t;
  return serve(ns.str("container"), o);
}

}  // namespace qv5::vault

extern "C" int qv5_engine_entry(int argc, const char* const* argv) {
  // Every error as the programs say it: one sentence and its status.
  std::vector<std::string> words(argv, argv + argc);
  return qv5::run_main([&] { return qv5::vault::cli(words); });
}
