// Shared helpers of the superfile tests: a scratch directory and small Arrow batches
// with a Decimal128(38, 0) id column.
#pragma once
#include <arrow/api.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvel::superfile::testing {

// A fresh directory under the system temporary directory, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "korvel-sf-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  size_t count_files() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path)) ++n;
    return n;
  }
};

inline std::shared_ptr<arrow::Schema> rows_schema() {
  return arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), /*nullable=*/false),
                        arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64())});
}

// Rows with ids first_id, first_id + 1, ...; every fourth id negative.
inline std::shared_ptr<arrow::RecordBatch> rows_batch(int64_t first_id, int64_t rows,
                                                      std::shared_ptr<arrow::Schema> schema = rows_schema()) {
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder ns;
  for (int64_t i = 0; i < rows; ++i) {
    int64_t id = first_id + i;
    (void)ids.Append(arrow::Decimal128(id % 4 == 3 ? -id : id));
    (void)titles.Append("title " + std::to_string(id));
    (void)ns.Append(id * 10);
  }
  std::shared_ptr<arrow::Array> a, b, c;
  (void)ids.Finish(&a);
  (void)titles.Finish(&b);
  (void)ns.Finish(&c);
  return arrow::RecordBatch::Make(std::move(schema), rows, {a, b, c});
}

}  // namespace korvel::superfile::testing
