// Shared pieces of the delete and update tests: a local catalog with one table "docs"
// (k int64, body large_utf8 with a full-text index) and readers that look at the table
// through a fresh connection, as another process would.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/connection.h"
#include "catalog/table.h"
#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "support/temp_dir.h"

namespace mutationstest {

using namespace korvel;

inline std::shared_ptr<storage::StorageProvider> local_provider(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return *p;
}

inline std::shared_ptr<arrow::Schema> docs_schema() {
  return arrow::schema({arrow::field("k", arrow::int64()), arrow::field("body", arrow::large_utf8())});
}

// Rows k with body "word<k % 7> row<k>".
inline std::shared_ptr<arrow::RecordBatch> docs_rows(const std::vector<int64_t>& ks, const std::string& tag = "orig") {
  arrow::Int64Builder kb;
  arrow::LargeStringBuilder bb;
  for (auto k : ks) {
    EXPECT_TRUE(kb.Append(k).ok());
    EXPECT_TRUE(bb.Append("word" + std::to_string(k % 7) + " " + tag + " row" + std::to_string(k)).ok());
  }
  return arrow::RecordBatch::Make(docs_schema(), static_cast<int64_t>(ks.size()), {*kb.Finish(), *bb.Finish()});
}

inline std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t k = from; k < to; ++k) out.push_back(k);
  return out;
}

inline std::string catalog_uri(const korvel::testing::TempDir& dir) { return dir.path().string() + "/cat"; }

// Creates "docs" and appends each batch as its own commit.
inline catalog::table::Supertable make_docs(const std::string& uri, const std::vector<std::vector<int64_t>>& batches) {
  auto conn = catalog::connect(uri);
  EXPECT_TRUE(conn) << conn.error().to_string();
  auto t = conn->create_table("docs", docs_schema(), catalog::index_spec::IndexSpec{}.fts(
                                                         catalog::index_spec::FtsField::make("body")));
  EXPECT_TRUE(t) << t.error().to_string();
  for (const auto& b : batches) {
    auto r = t->append(docs_rows(b));
    EXPECT_TRUE(r) << r.error().to_string();
  }
  return *t;
}

// The int64 values of the first column of a query, sorted, from a fresh connection.
inline std::vector<int64_t> query_ints(const std::string& uri, const std::string& sql) {
  auto conn = catalog::connect(uri);
  EXPECT_TRUE(conn) << conn.error().to_string();
  auto r = conn->query_sql(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
  std::vector<int64_t> out;
  if (!r) return out;
  for (const auto& b : *r) {
    auto col = std::static_pointer_cast<arrow::Int64Array>(b->column(0));
    for (int64_t i = 0; i < col->length(); ++i) out.push_back(col->Value(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<int64_t> live_keys(const std::string& uri) { return query_ints(uri, "SELECT k FROM docs"); }

}  // namespace mutationstest
