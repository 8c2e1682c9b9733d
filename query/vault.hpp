// The query vault: SQL over one queryable container through a small HTTP
// endpoint (GET /health, POST /query), started by `qv5 vault serve`.
//
// The reply policy is the server's, never the client's: aggregates only (how
// many rows matched and how many times less of the file was read) unless the
// vault was started with `--mode rows`, and then at most `max_rows` rows.
// Either reply carries "not_searched" ("N of M lines not searched (stored
// verbatim)") when the container keeps lines that no query tests. A
// container found damaged while it is served (bytes after its data, cut, a
// damaged block) is the vault's failure, not the request's:
// DAMAGED_CONTAINER_STATUS with "query_failed" and the readers' sentence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/http_server/http_server.hpp"

namespace qv5::vault {

struct VaultOptions {
  uint16_t port = 8799;
  std::string host = "127.0.0.1";
  std::string mode = "aggregates";  // or "rows"
  int64_t max_rows = 1000;
  std::string token;  // when set, every request needs "Authorization: Bearer <token>"
};

// One route of the vault: a method, a request target (compared as it
// arrives), whether it reads the container (whose damage is answered
// DAMAGED_CONTAINER_STATUS), and its handler.
struct Route {
  const char* method;
  const char* target;
  bool reads_container;
  http::Response (*handle)(const std::string& container, const VaultOptions& options, const http::Request& req);
};
// Every route the vault answers; handle() answers any other 404.
const std::vector<Route>& routes();

// The reply to one request that passed the server layer.
http::Response handle(const std::string& container, const VaultOptions& options, const http::Request& req);

// Checks the container, binds, prints the start-up line and serves until
// SIGINT or SIGTERM; 1 for a container that is not queryable or a refused
// address, 0 after the stop. A port that cannot be bound is an OSError.
int serve(const std::string& container, const VaultOptions& options = {});

// The `qv5 vault` command line (the words after "vault").
int cli(const std::vector<std::string>& args);

}  // namespace qv5::vault
