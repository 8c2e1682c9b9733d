// `qv5 arrow`: the container as an Arrow IPC stream or a Feather file,
// written by the Arrow bridge library, which is loaded only when this
// command runs (it brings Arrow and DuckDB with it).
#include <cstdint>
#include <cstdlib>

#include "cli/cli.hpp"
#include "core/dynlib.hpp"
#include "core/files.hpp"
#include "core/program.hpp"
#include "core/numfmt.hpp"
#include "engine/qv5.hpp"

namespace qv5::cli {

namespace {

// A failure reported by the library: its kind and message as it gave them.
class BridgeError : public Error {
 public:
  BridgeError(std::string kind, const std::string& message) : Error(message), kind_(std::move(kind)) {}
  const char* kind() const noexcept override { return kind_.c_str(); }

 private:
  std::string kind_;
};

using WriteFn = int (*)(const char*, const char*, const char*, const char*, uint64_t*, char**, char**);

}  // namespace

void cmd_arrow(const argparse::Namespace& ns) {
  std::string why;
  auto write = reinterpret_cast<WriteFn>(load_library_symbol("qv5_arrow", "qv5_arrow_write", why));
  if (!write) throw ModuleUnavailable("cannot load the Arrow bridge qv5_arrow: " + why);
  const std::string input = ns.str("input");
  const std::string format = ns.str("format");
  std::string output = ns.str_or("output", "");
  if (output.empty()) output = input + (format == "ipc" ? ".arrow" : ".feather");
  // The output is opened first (a FIFO's reader then gets its end whatever
  // is refused next); a folder, a missing file or a FIFO as input is then
  // said as what it is, before the library is asked (it would name the
  // error's kind).
  check_distinct_output(output, {input});
  check_regular_input(input);
  uint64_t size = 0;
  char* note = nullptr;
  char* error = nullptr;
  if (write(input.c_str(), output.c_str(), format.c_str(), nullptr, &size, &note, &error) != 0) {
    std::string text = error ? error : "RuntimeError\nthe Arrow bridge failed";
    std::free(error);
    const size_t nl = text.find('\n');
    if (nl == std::string::npos) throw BridgeError("RuntimeError", text);
    // An operating-system error is worded and given its status as every
    // program gives one (a file that cannot be read, a full disk).
    if (text.starts_with("OSError:")) {
      const std::string head = text.substr(8, nl - 8);
      const int err = std::atoi(head.c_str());
      if (head.ends_with(":path")) throw OSError(err, text.substr(nl + 1));
      throw OSError(err, text.substr(nl + 1), true);
    }
    // Not a queryable container: the status every query command gives it.
    if (text.compare(0, nl, NotQueryable("").kind()) == 0) {
      err_line("error: " + text.substr(nl + 1));
      throw ExitRequest{3};
    }
    // Bytes that do not decode (a damaged block): an invalid file, the
    // status every query command gives it.
    const std::string kind = text.substr(0, nl);
    for (const char* invalid : {"ValueError", "QV5Error", "UnicodeDecodeError", "IndexError", "KeyError",
                                "EOFError", "LZMAError"})
      if (kind == invalid) {
        err_line("error: " + input + ": " + NOT_A_VALID_CONTAINER);
        throw ExitRequest{2};
      }
    throw BridgeError(kind, text.substr(nl + 1));
  }
  out_line("wrote " + group_digits(static_cast<int64_t>(size)) + " bytes -> " + output + "  (" + format + ")");
  if (note) {
    const std::string text = note;
    std::free(note);
    err_line("# " + text);
  }
}

}  // namespace qv5::cli
