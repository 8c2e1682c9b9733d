// A data estate as users keep one: a Delta table (its log beside its data
// files), a table folder of partitions with its marker file, rotated logs
// and a few loose files. 23 files, of which the default extensions take 8.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace qv5::test {

struct EstateTree {
  std::vector<std::string> taken;     // what the default extensions take
  std::vector<std::string> left_out;  // the other files, all outside them
};

// Writes the tree under `t.path(dir)`; paths in the result are under `dir`.
inline EstateTree write_estate(const TempDir& t, const std::string& dir) {
  namespace fs = std::filesystem;
  for (const char* sub : {"/sales/_delta_log", "/events/year=2024", "/events/year=2025", "/logs"})
    fs::create_directories(t.path(dir + sub));
  EstateTree tree;
  const auto put = [&](const std::string& rel, const std::string& text, bool taken) {
    t.write(dir + "/" + rel, text);
    (taken ? tree.taken : tree.left_out).push_back(rel);
  };
  for (const std::string v : {"0", "1"}) {
    put("sales/_delta_log/0000000000000000000" + v + ".json", "{\"commitInfo\":{\"version\":" + v + "}}\n", true);
    put("sales/_delta_log/0000000000000000000" + v + ".crc", "{\"tableSizeBytes\":" + v + "}\n", false);
  }
  put("sales/_delta_log/_last_checkpoint", "{\"version\":1}\n", false);
  for (const std::string p : {"a", "b"}) {
    put("sales/part-0000" + p + ".snappy.parquet", "PAR1 rows of " + p + " PAR1", false);
    put("sales/.part-0000" + p + ".snappy.parquet.crc", "crc\n", false);
  }
  put("events/_SUCCESS", "", false);
  put("events/metadata.json", "{\"table\":\"events\"}\n", true);
  put("events/year=2024/part-0.parquet", "PAR1 2024 PAR1", false);
  put("events/year=2025/part-0.parquet", "PAR1 2025 PAR1", false);
  std::string log;
  for (int i = 0; i < 200; ++i) log += "2024-05-01T10:00:" + std::to_string(i % 60) + " app started " + std::to_string(i) + "\n";
  put("logs/app.log", log, true);
  put("logs/app.log.1", log, false);
  put("logs/app.log.2", log, false);
  put("logs/app.log.3.gz", "\x1f\x8b not really", false);
  put("logs/worker.log", log + "worker\n", true);
  put("logs/worker.log.1", log, false);
  put("data.csv", "a,b\n1,2\n3,4\n", true);
  put("summary.tsv", "a\tb\n1\t2\n", true);
  put("readme.txt", "hello\n", true);
  put("notes.md", "# notes\n", false);
  return tree;
}

}  // namespace qv5::test
