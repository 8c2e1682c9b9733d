// qv5_sql CONTAINER STATEMENT: runs one SQL statement over a queryable
// container. Every error line reads "error: ...": a statement outside the
// subset (its sentence, which says what the subset takes) or a column the container lacks ends the
// program with status 2, as the usage text does; a file that is no
// queryable container with status 3; any other error with status 1. A word
// the program does not take (an option, a third argument such as a WHERE
// clause given apart from its statement) is a usage error, "qv5_sql: error:
// ..." with status 2, before the container is opened.
#include <string>
#include <vector>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/program.hpp"
#include "query/sql.hpp"
#include "readers/query_command.hpp"

int main(int argc, char** argv) {
  // A setting that cannot be honoured stops the program before anything, help included.
  if (const int status = qv5::refuse_unusable_settings()) return status;
  if (qv5::answered_help(argc, argv, std::string("usage: qv5_sql CONTAINER STATEMENT\n") + qv5::sql::USAGE)) return 0;
  std::string path;
  return qv5::run_reader_program(
      [&] {
        try {
          // Too few words: the grammar, as the front end prints it.
          if (argc < 3) return qv5::sql::main({argv, argv + argc});
          qv5::argparse::ArgumentParser parser("qv5_sql", "", false);
          parser.add_argument("CONTAINER");
          parser.add_argument("STATEMENT");
          const qv5::argparse::Namespace ns = parser.parse_args(argc, argv);
          path = ns.str("CONTAINER");
          return qv5::sql::main({argv[0], path, ns.str("STATEMENT")});
        } catch (const qv5::SqlError& e) {
          qv5::err_line(std::string("error: ") + e.what());
          return 2;
        }
      },
      [&](const std::string&) {
        return qv5::detail::not_queryable_message(path, qv5::detail::Road::query, qv5::detail::Naming::as_given);
      });
}
