// Test support of the commit protocol: a table on the local provider behind a fault
// decorator, handles opened on it, and a provider that lets a write land and then
// loses its reply (the ambiguous outcome of a time-out).
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "support/child_process.h"
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"
#include "supertable/options.h"
#include "supertable/table/supertable.h"

namespace korvel::committest {

using supertable::table::Supertable;

inline std::shared_ptr<storage::StorageProvider> local(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return *p;
}

inline std::shared_ptr<arrow::Schema> user_schema() {
  return arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64())});
}

inline supertable::options::SupertableOptions options_on(std::shared_ptr<storage::StorageProvider> storage,
                                                         uint32_t attempts = 10) {
  superfile::builder::FtsConfig fts;
  fts.name = "title";
  auto o = supertable::options::SupertableOptions::make(user_schema(), {fts}, {});
  EXPECT_TRUE(o.has_value());
  o->storage = std::move(storage);
  o->refresh_policy.kind = supertable::options::RefreshPolicy::Kind::Always;
  o->commit_attempts = attempts;
  return std::move(*o);
}

// The test schema plus a 16-dimensional vector column "emb".
inline supertable::options::SupertableOptions vector_options_on(std::shared_ptr<storage::StorageProvider> storage) {
  auto schema = arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64()),
                               arrow::field("emb", arrow::fixed_size_list(arrow::float32(), 16))});
  superfile::builder::VectorConfig v;
  v.column = "emb";
  v.dim = 16;
  auto o = supertable::options::SupertableOptions::make(schema, {}, {v});
  EXPECT_TRUE(o.has_value());
  o->storage = std::move(storage);
  o->refresh_policy.kind = supertable::options::RefreshPolicy::Kind::Always;
  o->hidden_cell_count = 4;
  o->user_cell_count = 4;
  return std::move(*o);
}

// A child process's "<table dir> <child>" arguments.
struct ChildTable {
  std::string where;
  int child = 0;
};
inline ChildTable child_table(const std::string& args) {
  ChildTable c;
  std::istringstream in(args);
  in >> c.where >> c.child;
  return c;
}

// Runs the child test `child_test` in `n` processes at once, child c given
// "<where> <c>", and expects each to exit cleanly.
inline void run_children_on(const std::string& child_test, const std::string& where, int n) {
  std::vector<pid_t> pids;
  for (int c = 0; c < n; ++c) {
    pids.push_back(testing::spawn_child(child_test, where + " " + std::to_string(c)));
    ASSERT_GT(pids.back(), 0);
  }
  for (pid_t p : pids) EXPECT_TRUE(testing::wait_child(p));
}

}  // namespace korvel::committest

#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>

#include "supertable/writer/append.h"
#include "utils/int128.h"

namespace korvel::committest {

// A batch of the test schema: titles "row <n>" and the given n values.
inline std::shared_ptr<arrow::RecordBatch> rows_of(const std::vector<int64_t>& ns) {
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder values;
  for (int64_t n : ns) {
    (void)titles.Append("row " + std::to_string(n) + " of the commit tests");
    (void)values.Append(n);
  }
  std::shared_ptr<arrow::Array> a, b;
  (void)titles.Finish(&a);
  (void)values.Finish(&b);
  return arrow::RecordBatch::Make(user_schema(), static_cast<int64_t>(ns.size()), {a, b});
}

// rows_of with a vector per row derived from n.
inline std::shared_ptr<arrow::RecordBatch> vector_rows_of(const std::vector<int64_t>& ns) {
  auto base = rows_of(ns);
  arrow::FloatBuilder values;
  for (int64_t n : ns)
    for (int d = 0; d < 16; ++d) (void)values.Append(static_cast<float>((n * 7 + d * 13) % 17) - 8.0f);
  std::shared_ptr<arrow::Array> flat;
  (void)values.Finish(&flat);
  auto list = std::make_shared<arrow::FixedSizeListArray>(arrow::fixed_size_list(arrow::float32(), 16),
                                                          static_cast<int64_t>(ns.size()), flat);
  auto r = base->AddColumn(2, arrow::field("emb", arrow::fixed_size_list(arrow::float32(), 16)), list);
  return *r;
}

// Every (id, n) pair of the committed table, read back from the data objects as Parquet.
inline std::vector<std::pair<StableId, int64_t>> committed_rows(const Supertable& t, storage::StorageProvider& disk) {
  std::vector<std::pair<StableId, int64_t>> out;
  auto all = t.current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  if (!all) return out;
  for (const auto& e : *all) {
    auto obj = disk.get(e->storage_path());
    EXPECT_TRUE(obj) << e->storage_path();
    if (!obj) continue;
    auto buf = std::make_shared<arrow::Buffer>(obj->bytes.data(), static_cast<int64_t>(obj->bytes.size()));
    auto reader = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buf), arrow::default_memory_pool());
    EXPECT_TRUE(reader.ok()) << reader.status().ToString();
    std::shared_ptr<arrow::Table> table;
    EXPECT_TRUE((*reader)->ReadTable(&table).ok());
    auto ids = table->GetColumnByName("_id");
    auto ns = table->GetColumnByName("n");
    EXPECT_TRUE(ids && ns);
    if (!ids || !ns) continue;
    EXPECT_EQ(static_cast<uint64_t>(table->num_rows()), e->n_docs);
    for (int c = 0; c < ids->num_chunks(); ++c) {
      auto& id_chunk = static_cast<const arrow::Decimal128Array&>(*ids->chunk(c));
      auto& n_chunk = static_cast<const arrow::Int64Array&>(*ns->chunk(c));
      for (int64_t i = 0; i < id_chunk.length(); ++i) {
        arrow::Decimal128 d(id_chunk.GetValue(i));
        const StableId id = (static_cast<StableId>(d.high_bits()) << 64) | d.low_bits();
        out.emplace_back(id, n_chunk.Value(i));
      }
    }
  }
  return out;
}

// A batch of the test schema holding rows [first, first + count), row n titled title(n).
template <class Title>
std::shared_ptr<arrow::RecordBatch> titled_batch(int64_t first, int count, Title title) {
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder ns;
  for (int64_t n = first; n < first + count; ++n) {
    (void)titles.Append(title(n));
    (void)ns.Append(n);
  }
  std::shared_ptr<arrow::Array> a, b;
  (void)titles.Finish(&a);
  (void)ns.Finish(&b);
  return arrow::RecordBatch::Make(user_schema(), count, {a, b});
}

// A child process's six appends to the table it opens with open_options(where) from its
// "<table dir> <child>" arguments: batch b is rows(child x 10000 + b x 100, base + b).
template <class Options, class Rows>
void append_child_batches(const std::string& args, Options open_options, Rows rows, int base) {
  const auto [where, child] = child_table(args);
  auto t = Supertable::open(open_options(where));
  ASSERT_TRUE(t) << t.error().to_string();
  for (int b = 0; b < 6; ++b) ASSERT_TRUE(supertable::writer::append(*t, rows(child * 10000 + b * 100, base + b)));
}

}  // namespace korvel::committest
