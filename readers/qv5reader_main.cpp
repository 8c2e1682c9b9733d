// qv5reader PATH: prints the schema of a queryable container. A word it
// does not take (an option, a second path) is a usage error before the file
// is opened.
#include <cstdio>
#include <string>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/program.hpp"
#include "readers/qv5reader.hpp"

namespace {

const char* const kUsage = "usage: qv5reader PATH\n\nprints the schema of a queryable .qv5 container";

}  // namespace

int main(int argc, char** argv) {
  // A setting that cannot be honoured stops the program before anything, help included.
  if (const int status = qv5::refuse_unusable_settings()) return status;
  if (qv5::answered_help(argc, argv, kUsage)) return 0;
  std::string path;
  return qv5::run_reader_program(
      [&] {
        qv5::argparse::ArgumentParser parser("qv5reader", "", false);
        parser.add_argument("PATH");
        path = parser.parse_args(argc, argv).str("PATH");
        qv5::QV5Reader reader(path);
        qv5::out_line("schema: " + qv5::py_repr(qv5::Value(reader.schema())));
        return 0;
      },
      [&](const std::string&) {
        return qv5::detail::not_queryable_message(path, qv5::detail::Road::query, qv5::detail::Naming::as_given);
      });
}
