// The guard and the dispatch of requests, and the program's start-up.
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>

#include "apps/desktop/desktop.hpp"
#include "apps/desktop/ui_page.hpp"
#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/escape.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/program.hpp"
#include "readers/reader_common.hpp"

extern char** environ;

namespace qv5::desktop {

namespace {

http::Response reply(const RouteResult& r) {
  http::Response out{r.status, "application/json", json_dumps(r.body)};
  out.cause = r.cause;
  return out;
}

RouteResult failure(int status, const std::string& message) { return {status, error_body(message)}; }

// A failure of the machine rather than of the request (a full disk, the file
// size limit, no memory): a server error that says what happened without the
// paths where the app keeps its temporary files; the log names the cause.
RouteResult server_failure(const std::exception& e) {
  const auto* os = dynamic_cast<const OSError*>(&e);
  RouteResult r = failure(500, std::string("the server could not complete the request (") +
                                   (os ? what_happened(*os) : error_sentence(e)) + "); nothing was kept");
  r.cause = http::failure_cause(e);
  return r;
}

// A route's escaped error as an answer: a file that is not there or not
// queryable (local or remote) is 404 with the message; a path that is no
// regular file 400, in the programs' sentence; a damaged container a server
// error with the readers' one sentence, as every service answers it; a
// column the file does not have 400 with the one sentence every path gives;
// the fault of a remote container's server (other bytes than asked, a body
// cut short, an object changed mid-read, no connection) 502, its deadline
// passed 504, a container it does not have 404;
// a failure of the machine (is_refusal: no) a server error without a path;
// anything else 400 with one sentence, never the internal name of the
// error's kind.
template <class Route>
RouteResult guarded(Route&& route) {
  try {
    return route();
  } catch (const http::BodyError&) {
    throw;  // the server layer answers or closes the connection
  } catch (const ContainerDamaged& e) {
    RouteResult r = failure(DAMAGED_CONTAINER_STATUS, NOT_A_VALID_CONTAINER);
    r.cause = e.what();
    return r;
  } catch (const NotQueryable& e) {
    return failure(404, e.what());
  } catch (const RemoteNotQueryable& e) {
    return failure(404, e.what());
  } catch (const TransferStopped& e) {
    // Nobody reads this answer: its client has gone.
    return failure(400, error_sentence(e));
  } catch (const ServerFault& e) {
    // A remote container's server that broke what was asked of it (other
    // bytes, a body cut short, an object that changed mid-read) or that was
    // too slow: the server's fault, not the request's nor the app's.
    return failure(e.fault() == ServerFault::Fault::deadline ? 504 : 502, error_sentence(e));
  } catch (const HTTPError& e) {
    // What the remote server refused: a container that is not there is
    // answered as a local one is, any other refusal is the server's.
    return failure(e.code() == 404 || e.code() == 410 ? 404 : 502, error_sentence(e));
  } catch (const UnknownURLType& e) {
    return failure(400, error_sentence(e));
  } catch (const URLError& e) {
    // A server that could not be reached at all.
    return failure(502, error_sentence(e));
  } catch (const UnknownColumn& e) {
    // The sentence every query path gives, naming the columns there are.
    return failure(400, e.plain());
  } catch (const RequestRefused& e) {
    return failure(400, e.what());
  } catch (const DuplicateMember& e) {
    return failure(400, e.what());
  } catch (const BadColumnReference& e) {
    return failure(400, e.plain());
  } catch (const ColumnOutOfRange& e) {
    return failure(400, e.what());
  } catch (const DecodeLimitExceeded& e) {
    // A refusal for size keeps its words, which name the setting that
    // allows it, as the reader programs say it.
    return failure(400, e.what());
  } catch (const OSError& e) {
    // A local failure of the machine is the app's own.
    if (!is_refusal(e) && !dynamic_cast<const TimeoutError*>(&e) && !dynamic_cast<const S3Error*>(&e))
      return server_failure(e);
    return failure(e.err() == ENOENT ? 404 : 400, error_sentence(e));
  } catch (const JSONDecodeError& e) {
    return failure(400, std::string("the request body is ") + e.what());
  } catch (const KeyError& e) {
    return failure(400, std::string("the request has no ") + e.what());
  } catch (const TypeError& e) {
    return failure(400, e.what());  // already says what the field must be
  } catch (const InvalidFile& e) {
    return failure(400, e.what());
  } catch (const Error& e) {
    // A file that does not decode reads as the readers' one sentence; a
    // value the request gave that cannot be used, as its own sentence.
    if (dynamic_cast<const QV5Error*>(&e) || dynamic_cast<const UnicodeDecodeError*>(&e) ||
        dynamic_cast<const LZMAError*>(&e) || dynamic_cast<const IndexError*>(&e) ||
        dynamic_cast<const StructError*>(&e) || dynamic_cast<const EOFError*>(&e))
      return failure(400, NOT_A_VALID_CONTAINER);
    return failure(400, error_sentence(e));
  } catch (const std::exception& e) {
    if (!is_refusal(e)) return server_failure(e);
    return failure(400, error_sentence(e));
  }
}

QueryParams query_params(const http::Request& req) { return parse_query(target_query(req.target)); }

BodySource body_source(const http::Request& req) {
  return [&req](const http::BodySink& sink) { return req.read_body(sink); };
}

std::string session_token() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw RuntimeError("no random bytes for the session token");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Asks the desktop's browser to open `url`, without a shell; a missing
// xdg-open or a failing one is ignored.
void open_browser(const std::string& url) {
  std::string exe = "/usr/bin/xdg-open", arg = url;
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string page_html(const Config& cfg) {
  std::string page(PAGE);
  static constexpr std::string_view kMark = "@QV5_SESSION@";
  for (size_t at = page.find(kMark); at != std::string::npos; at = page.find(kMark, at + cfg.session.size()))
    page.replace(at, kMark.size(), cfg.session);
  return page;
}

std::optional<http::Response> guard(const http::Request& req, const Config& cfg) {
  if (!host_ok(req.headers)) return reply(failure(403, "bad Host header"));
  if (!origin_ok(req.headers, cfg.port)) return reply(failure(403, "bad Origin header"));
  const std::string path = target_path(req.target);
  const bool open_route = req.method == "GET" && (path == "/" || path == "/api/mode");
  if (!open_route) {
    if (!key_ok(req.headers, cfg)) return reply(failure(401, "missing or invalid QV-5 key"));
    if (cfg.dev && !session_ok(req.headers, cfg)) return reply(failure(403, "missing or invalid session token"));
  }
  // A query is read into memory whole, so it gets a limit of its own; a
  // declared length above MAX_UPLOAD is the server layer's to refuse
  // (max_body_bytes), right after this guard.
  if (path == "/api/query" && req.content_length && *req.content_length > MAX_QUERY_BODY)
    return reply(failure(413, "too large"));
  return std::nullopt;
}

const std::vector<Route>& routes() {
  using R = Route::Reads;
  static const std::vector<Route> kRoutes = {
      {"GET", "/", R::nothing,
       [](const http::Request&, const Config& cfg) -> http::Response {
         return {200, "text/html; charset=utf-8", page_html(cfg)};
       }},
      {"GET", "/api/mode", R::nothing,
       [](const http::Request&, const Config& cfg) { return reply(api_mode(cfg)); }},
      {"GET", "/api/schema", R::container,
       [](const http::Request& req, const Config&) {
         return reply(guarded([&] { return api_schema(query_params(req)); }));
       }},
      {"POST", "/api/compress", R::upload,
       [](const http::Request& req, const Config& cfg) {
         return reply(guarded([&] { return api_compress(body_source(req), req.headers, cfg, query_params(req)); }));
       }},
      {"POST", "/api/page", R::upload,
       [](const http::Request& req, const Config& cfg) {
         return reply(guarded([&] { return api_page(body_source(req), req.headers, cfg, query_params(req)); }));
       }},
      {"POST", "/api/query", R::container,
       [](const http::Request& req, const Config&) {
         return reply(guarded([&] {
           std::string body;
           req.read_body([&](std::string_view piece) {
             // A chunked body declares no length: the limit holds as it arrives.
             if (piece.size() > MAX_QUERY_BODY - body.size())
               throw http::BodyError(http::BodyError::Reason::too_large, "the query body is too large");
             body.append(piece);
           });
           return api_query(body, query_params(req));
         }));
       }},
  };
  return kRoutes;
}

http::Response handle(const http::Request& req, const Config& cfg) {
  // A remote container read for a client that has gone stops within a
  // second, so that clients that give up on a slow server never hold the
  // work slots every other request needs.
  const StopTransfersWhen stop([&req] { return req.client_gone(); });
  const std::string path = target_path(req.target);
  for (const Route& r : routes())
    if (req.method == r.method && path == r.path) return r.handle(req, cfg);
  return reply(failure(404, "not found"));
}

http::ServerOptions server_options(uint16_t port) {
  http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = port;
  so.max_body_bytes = MAX_UPLOAD;
  so.stream_body = true;
  so.protocol = "HTTP/1.1";
  so.methods = {"GET", "POST"};
  so.server_name = "qv5_desktop";
  so.bad_length_reply = reply(failure(400, "invalid Content-Length"));
  so.repeated_header_reply = [](std::string_view name) {
    return reply(failure(400, "the header " + std::string(name) + " is given more than once"));
  };
  so.too_large_reply = reply(failure(413, "too large"));
  // Every route answers its errors as {"error": SENTENCE}; so do the
  // server's own refusals (a head it cannot read or too large, a coding, a
  // method, a body broken in its framing, every worker busy), beside the
  // replies above.
  so.refusal_form = [](const http::Request&, http::Refusal refusal, int status,
                       const std::string& why) -> std::optional<http::Response> {
    switch (refusal) {
      case http::Refusal::bad_length:
      case http::Refusal::repeated_header:
      case http::Refusal::body_too_large: return std::nullopt;
      default: return reply(failure(status, why));
    }
  };
  return so;
}

int run(int argc, const char* const* argv) {
  // A client that goes away mid-answer fails that write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Every error that ends the program as the other programs say it.
  return run_main([&]() -> int {
    argparse::ArgumentParser parser("qv5_desktop");
    parser.add_argument("--port").port().default_value(int64_t{8181});
    parser.add_argument("--key").help("require this key on every API call (SME mode)");
    parser.add_argument("--outdir").output_folder().help("where .qv5 files are written (default ~/QV5)");
    parser.add_argument("--no-browser").flag();
    const argparse::Namespace ns = parser.parse_args(argc, argv);

    Config cfg;
    cfg.key = ns.opt_str("key");
    // The folder is made on first use; one that could not be (something
    // else at its name or above it, no right to write) was refused by the
    // parse, not on every upload.
    cfg.outdir = ns.opt_str("outdir");
    cfg.dev = !cfg.key || cfg.key->empty();
    if (cfg.key)
      for (unsigned char c : *cfg.key)
        if (c >= 0x80) parser.error("argument --key: the key must be ASCII text");
    const int64_t port = ns.integer("port");
    if (port < 0 || port > 65535) {
      std::cerr << "error: cannot listen on 127.0.0.1:" << port << ": port must be 0-65535" << std::endl;
      return 1;
    }
    cfg.session = session_token();

    // Binds and listens here; the handler reads cfg, which is final once the
    // port is known.
    std::unique_ptr<http::Server> server;
    try {
      server = std::make_unique<http::Server>(
          server_options(static_cast<uint16_t>(port)), [&cfg](const http::Request& r) { return handle(r, cfg); },
          [&cfg](const http::Request& r) { return guard(r, cfg); });
    } catch (const OSError& e) {
      std::cerr << "error: " << error_sentence(e) << std::endl;
      return 1;
    }
    cfg.port = server->port();
    const std::string url = "http://127.0.0.1:" + std::to_string(cfg.port);
    std::cout << "QV-5 Desktop at " << url << "  (auth=" << (cfg.dev ? "dev/none" : "key") << ")" << std::endl;
    // Key mode serves scripts, which send the key; only the interactive
    // mode opens a browser.
    if (cfg.dev && !ns.flag("no_browser")) {
      std::thread([url] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        open_browser(url);
      }).detach();
    }
    server->run();
    return 0;
  });
}

}  // namespace qv5::desktop
