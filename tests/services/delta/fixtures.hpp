// Delta tables for tests: a hand-written log and Parquet files written by
// Arrow under a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace qv5::test {

// One add action; no "size" member when `size` is negative.
inline std::string add(const std::string& path, int64_t size = -1) {
  std::string a = "{\"add\": {\"path\": " + json_dumps(Json(path));
  if (size >= 0) a += ", \"size\": " + std::to_string(size);
  return a + ", \"partitionValues\": {}, \"dataChange\": true}}\n";
}

inline std::string remove(const std::string& path) {
  return "{\"remove\": {\"path\": " + json_dumps(Json(path)) + ", \"dataChange\": true}}\n";
}

// One row of a checkpoint: an add (with its size and partition values) or a
// remove of `path`.
struct CheckpointRow {
  bool add;
  std::string path;
  int64_t size = 0;
};

// A checkpoint file's table: columns "add" (struct of path, size,
// partitionValues as a map, dataChange) and "remove" (struct of path,
// dataChange), one of them set in each row, as Delta writers lay them out.
inline std::shared_ptr<arrow::Table> checkpoint_table(const std::vector<CheckpointRow>& rows) {
  auto pv_type = arrow::map(arrow::utf8(), arrow::utf8());
  auto add_type = arrow::struct_({arrow::field("path", arrow::utf8()), arrow::field("size", arrow::int64()),
                                  arrow::field("partitionValues", pv_type), arrow::field("dataChange", arrow::boolean())});
  auto remove_type = arrow::struct_({arrow::field("path", arrow::utf8()), arrow::field("dataChange", arrow::boolean())});
  auto pool = arrow::default_memory_pool();
  std::unique_ptr<arrow::ArrayBuilder> add_b, remove_b;
  EXPECT_TRUE(arrow::MakeBuilder(pool, add_type, &add_b).ok());
  EXPECT_TRUE(arrow::MakeBuilder(pool, remove_type, &remove_b).ok());
  auto& adds = static_cast<arrow::StructBuilder&>(*add_b);
  auto& removes = static_cast<arrow::StructBuilder&>(*remove_b);
  for (const CheckpointRow& r : rows) {
    if (r.add) {
      EXPECT_TRUE(adds.Append().ok());
      EXPECT_TRUE(static_cast<arrow::StringBuilder*>(adds.field_builder(0))->Append(r.path).ok());
      EXPECT_TRUE(static_cast<arrow::Int64Builder*>(adds.field_builder(1))->Append(r.size).ok());
      auto* pv = static_cast<arrow::MapBuilder*>(adds.field_builder(2));
      EXPECT_TRUE(pv->Append().ok());
      EXPECT_TRUE(static_cast<arrow::StringBuilder*>(pv->key_builder())->Append("p").ok());
      EXPECT_TRUE(pv->item_builder()->AppendNull().ok());
      EXPECT_TRUE(static_cast<arrow::BooleanBuilder*>(adds.field_builder(3))->Append(true).ok());
      EXPECT_TRUE(removes.AppendNull().ok());
    } else {
      EXPECT_TRUE(adds.AppendNull().ok());
      EXPECT_TRUE(removes.Append().ok());
      EXPECT_TRUE(static_cast<arrow::StringBuilder*>(removes.field_builder(0))->Append(r.path).ok());
      EXPECT_TRUE(static_cast<arrow::BooleanBuilder*>(removes.field_builder(1))->Append(true).ok());
    }
  }
  auto schema = arrow::schema({arrow::field("add", add_type), arrow::field("remove", remove_type)});
  return arrow::Table::Make(schema, {adds.Finish().ValueOrDie(), removes.Finish().ValueOrDie()});
}

// A Delta table at <tmp>/t with a hand-written log.
class DeltaTable {
 public:
  DeltaTable() {
    std::filesystem::create_directories(root() + "/_delta_log");
  }
  const TempDir& tmp() const { return tmp_; }
  std::string root() const { return tmp_.path("t"); }
  std::string path(const std::string& rel) const { return root() + "/" + rel; }
  void commit(const std::string& name, const std::string& text) const { write_file(path("_delta_log/" + name), text); }
  // Writes a Parquet file at `rel` (directories made) and returns its size.
  int64_t parquet(const std::string& rel, const std::shared_ptr<arrow::Table>& table,
                  const std::shared_ptr<parquet::WriterProperties>& properties =
                      parquet::default_writer_properties()) const {
    const std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    auto out = arrow::io::FileOutputStream::Open(p).ValueOrDie();
    EXPECT_TRUE(
        parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1 << 20, properties).ok());
    EXPECT_TRUE(out->Close().ok());
    return static_cast<int64_t>(*file_size(p));
  }
  // Every file below the table root (relative paths), the log included.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root()))
      if (e.is_regular_file()) out.push_back(e.path().string().substr(root().size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  TempDir tmp_{"qv5-delta-"};
};

// id, name (every third null) and x (every fifth NaN) for ids from..from+count.
inline std::shared_ptr<arrow::Table> numbers(int64_t from, int64_t count) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::DoubleBuilder xs;
  for (int64_t i = from; i < from + count; ++i) {
    EXPECT_TRUE(ids.Append(i).ok());
    EXPECT_TRUE(i % 3 == 0 ? names.AppendNull().ok() : names.Append("name " + std::to_string(i)).ok());
    EXPECT_TRUE(xs.Append(i % 5 == 0 ? std::nan("") : static_cast<double>(i) / 7).ok());
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("x", arrow::float64())});
  return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie(), xs.Finish().ValueOrDie()});
}

}  // namespace qv5::test
