// qv5_mcp: the agent tool server. Speaks the Model Context Protocol on
// standard input and output until the client closes the input; every tool
// runs the `qv5` program that lies in the directory above this program's own.
// It takes no command-line argument but -h and --help: any other is a usage
// error (status 2) before the server starts.
#include <signal.h>

#include <iostream>

#include "core/argparse.hpp"
#include "core/decode_budget.hpp"
#include "core/errors.hpp"
#include "core/program.hpp"
#include "engine/qv5.hpp"
#include "mcp_server/protocol.hpp"
#include "mcp_server/tools.hpp"

int main(int argc, char** argv) {
  // Every `qv5` run inherits the settings: one they cannot honour stops the
  // server before anything, help included, not each call.
  if (const int status = qv5::refuse_unusable_settings()) return status;
  if (qv5::answered_help(argc, argv,
                         "usage: qv5_mcp\n\n"
                         "the QV-5 agent tool server: speaks the Model Context Protocol (JSON-RPC, one message a\n"
                         "line) on standard input and output until the input ends; its tools (qv5_compress,\n"
                         "qv5_info, qv5_query, qv5_verify_integrity) run the qv5 program beside this directory"))
    return 0;
  try {
    qv5::argparse::ArgumentParser("qv5_mcp", "", false).parse_args(argc, argv);
  } catch (const qv5::ExitRequest& e) {
    return e.status;
  }
  // A client that goes away mid-answer ends the loop through a failed write,
  // not through a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Nor does a file-size limit end it: the write that passes it fails.
  ::signal(SIGXFSZ, SIG_IGN);
  std::ios::sync_with_stdio(false);
  // The tools decode files an agent names: within the untrusted budget.
  qv5::pass_decode_limit_to_children();
  try {
    const qv5::mcp::Layout layout = qv5::mcp::Layout::current();
    qv5::mcp::Server server("qv5", qv5::QV5_VERSION);
    qv5::mcp::register_tools(server, layout);
    server.serve(std::cin, std::cout);
  } catch (const qv5::Error& e) {
    std::cerr << "qv5_mcp: " << e.describe() << '\n';
    return 1;
  }
  return 0;
}
