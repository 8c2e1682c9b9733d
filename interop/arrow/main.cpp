// The `qv5_arrow` program: an archive to an Arrow IPC stream or Feather file,
// or printed as a pandas or Polars data frame.
#include "core/program.hpp"
#include "interop/arrow/arrow_bridge.hpp"
#include "readers/reader_common.hpp"

int main(int argc, char** argv) {
  return qv5::run_main(
      [&] {
        // A file whose bytes do not decode (a damaged block) is an invalid
        // file: "error: ..." and status 2, as every reader gives it.
        return qv5::reader_statuses(
            [&] {
              try {
                return qv5::arrow_bridge::arrow_main({argv, argv + argc});
              } catch (const qv5::NotQueryable& e) {
                // The status every query command gives a file that is not queryable.
                qv5::err_line(e.what());
                return 3;
              } catch (const qv5::UnknownColumn& e) {
                // A request refused as given, in the words every reader uses.
                qv5::err_line("error: " + e.plain());
                return 2;
              }
            },
            [](const std::string& what) { return what; });
      },
      {.kind = false});
}
