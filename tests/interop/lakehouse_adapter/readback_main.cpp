// Test helper: writes the typed table that from_qv5_table rebuilds from an
// archive as an Arrow IPC file, so the Python peers can compare it.
#include <cstdio>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/api.h>

#include "core/errors.hpp"
#include "interop/lakehouse_adapter/lakehouse_adapter.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lakehouse_readback ARCHIVE OUT.arrow\n");
    return 2;
  }
  try {
    auto table = qv5::lakehouse::from_qv5_table(argv[1]);
    auto out = arrow::io::FileOutputStream::Open(argv[2]).ValueOrDie();
    auto writer = arrow::ipc::MakeFileWriter(out, table->schema()).ValueOrDie();
    if (!writer->WriteTable(*table).ok() || !writer->Close().ok() || !out->Close().ok()) return 1;
  } catch (const qv5::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
