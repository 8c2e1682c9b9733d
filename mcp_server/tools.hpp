// The agent tools of `qv5_mcp`: each runs one subcommand of the `qv5` program
// that lies in ROOT, the directory above the server's own `mcp_server/`
// directory, and returns what the child printed.
//
// Paths from the client are made absolute against the server's working
// directory before they are tested and before they reach the child, which
// runs in ROOT: the test, the child and the size line then see one file, and
// a name that starts with "-" cannot be taken for an option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mcp_server/protocol.hpp"

namespace qv5::mcp {

inline constexpr double TOOL_TIMEOUT = 600;  // seconds per child

struct Layout {
  std::string here;  // the directory of the server program
  std::string root;  // the directory above it, where `qv5` lies
  std::string qv5;   // root + "/qv5"
  std::string cwd;   // the base of relative path arguments

  // From the program's own path, made absolute against `cwd` and normalised
  // lexically (no link resolved).
  static Layout from_program(const std::string& program, const std::string& cwd);
  // From /proc/self/exe and the working directory at start.
  static Layout current();
};

// `input_path` without its extension, followed by ".qv5". The extension runs
// from the last "." of the final component, provided something other than
// dots stands before that dot in the component. qv5_compress writes there
// when no output_path is given, and only while nothing stands there: two
// inputs that differ in their extension alone share the name, and the
// second is refused rather than replace the first one's container.
std::string default_output_path(const std::string& input_path);
// "\noutput: <path> (1,234 bytes)".
std::string size_line(const std::string& path, uint64_t size);

// Each returns the tool's text; `failed`, when given, is set when a check
// refused the call before any run, or when the `qv5` child ended with a
// status other than 0. An input that is no regular file is refused in the
// programs' sentence ("error: PATH: is a folder", "no such file", "not a
// regular file"), the path as the client gave it. Compress adds the size
// line only after a run that succeeded.
std::string qv5_compress(const Layout& layout, const std::string& input_path, const std::string& output_path,
                         const std::string& domain, bool queryable, bool* failed = nullptr);
std::string qv5_info(const Layout& layout, const std::string& qv5_path, bool* failed = nullptr);
std::string qv5_query(const Layout& layout, const std::string& qv5_path, const std::string& sql,
                      bool* failed = nullptr);
std::string qv5_verify_integrity(const Layout& layout, const std::string& qv5_path, bool* failed = nullptr);

// Adds the four tools, in their listed order, with their parameters and
// descriptions.
void register_tools(Server& server, const Layout& layout);

namespace detail {

// Runs `qv5` with `args` in ROOT (standard input /dev/null) and returns its
// text (see child_text); a child that the file size limit ended (SIGXFSZ)
// says so in a last line, "error: the file size limit (ulimit -f) stopped
// qv5 SUBCOMMAND: no output was written". Fails when the child cannot start,
// runs past `timeout` seconds (TimeoutError) or prints text that is not
// UTF-8. `failed`, when given, is set when the child's status is not 0.
std::string run(const Layout& layout, const std::vector<std::string>& args, double timeout = TOOL_TIMEOUT,
                bool* failed = nullptr);

// One text from what a child printed: both streams strictly UTF-8
// (UnicodeDecodeError otherwise) with CR LF and lone CR read as LF; the
// standard output, then a line feed and the standard error when that is not
// blank; white space trimmed from both ends; "(exit N, no output)" when
// nothing is left.
std::string child_text(const std::string& out, const std::string& err, int status);

}  // namespace detail
}  // namespace qv5::mcp
