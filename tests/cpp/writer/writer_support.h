// Test support of the writer: a table (title with a full-text index, n, and a 16-d
// vector column emb) created on the local provider or held in memory, and buffered
// batches with chosen stable ids built against its snapshot.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "snapshot/snapshot_support.h"
#include "support/random_vectors.h"
#include "support/temp_dir.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/buffered_batch.h"
#include "utils/int128.h"

namespace korvel::writertest {

namespace mf = supertable::manifest;
namespace wr = supertable::writer;
using supertable::options::SupertableOptions;
using supertable::table::Supertable;

inline constexpr uint64_t kDim = 16;

inline SupertableOptions table_options(std::shared_ptr<storage::StorageProvider> storage, bool vectors = true) {
  std::vector<arrow::FieldVector::value_type> fields{arrow::field("title", arrow::large_utf8()),
                                                     arrow::field("n", arrow::int64())};
  std::vector<superfile::builder::VectorConfig> vecs;
  if (vectors) {
    fields.push_back(arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim)));
    superfile::builder::VectorConfig v;
    v.column = "emb";
    v.dim = kDim;
    vecs.push_back(v);
  }
  superfile::builder::FtsConfig title;
  title.name = "title";
  auto o = SupertableOptions::make(arrow::schema(fields), {title}, vecs);
  EXPECT_TRUE(o) << (o ? "" : o.error().to_string());
  o->storage = std::move(storage);
  return std::move(*o);
}

// A created table on local storage.
struct StoredTable {
  testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> storage = testing::local_provider(dir.path() / "t");
  Supertable table;
  explicit StoredTable(bool vectors = true) : table(create(storage, vectors)) {}
  static Supertable create(std::shared_ptr<storage::StorageProvider> s, bool vectors) {
    auto t = Supertable::create(table_options(std::move(s), vectors));
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    return std::move(*t);
  }
};

// A table without storage: its snapshot is the empty in-memory one.
inline Supertable memory_table(bool vectors = true) {
  auto o = table_options(nullptr, vectors);
  o.reader_cache = supertable::reader_cache::InMemoryReaderCache::create();
  auto opts = std::make_shared<const SupertableOptions>(std::move(o));
  auto snap = std::make_shared<const mf::ManifestSnapshot>(
      mf::ManifestSnapshot::materialized_empty_with_vector_index_prefix(opts, std::nullopt));
  return supertable::table::build_handle(opts, snap, std::nullopt, false);
}

inline arrow::Decimal128 dec(StableId v) {
  auto u = static_cast<UInt128>(v);
  return arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u));
}

inline std::string word_of(StableId id) {
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
  const auto k = static_cast<int64_t>(id % 7);
  return words[k < 0 ? -k : k];
}

// One buffered batch of the snapshot's scalar schema holding `ids` in that order, titles
// of two words each and, for vector tables, one random 16-d vector per row.
inline wr::BufferedBatch buffered(const mf::ManifestSnapshot& snap, const std::vector<StableId>& ids,
                                  uint32_t seed = 1) {
  arrow::Decimal128Builder idb(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder ns;
  for (StableId id : ids) {
    (void)idb.Append(dec(id));
    (void)titles.Append("doc " + word_of(id) + " " + word_of(id + 3));
    (void)ns.Append(static_cast<int64_t>(id));
  }
  std::shared_ptr<arrow::Array> a, b, c;
  (void)idb.Finish(&a);
  (void)titles.Finish(&b);
  (void)ns.Finish(&c);
  wr::BufferedBatch out;
  out.batch = arrow::RecordBatch::Make(snap.scalar_schema(), static_cast<int64_t>(ids.size()), {a, b, c});
  out.n_rows = ids.size();
  if (!snap.vector_configs().empty())
    out.vectors.push_back(wr::VectorRun::of_owned(testing::normal_floats(ids.size() * kDim, seed)));
  return out;
}

inline std::vector<StableId> id_range(StableId first, size_t n) {
  std::vector<StableId> out;
  for (size_t i = 0; i < n; ++i) out.push_back(first + static_cast<StableId>(i));
  return out;
}

// `rows` rows of the vector table's shape whose vectors are the f32 values `values`
// starting at row `first` (a list array with an offset into them).
inline std::shared_ptr<arrow::RecordBatch> vector_rows(const std::shared_ptr<arrow::FloatArray>& values, int64_t first,
                                                int64_t rows) {
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder ns;
  for (int64_t i = 0; i < rows; ++i) {
    (void)titles.Append("doc " + word_of(i));
    (void)ns.Append(i);
  }
  std::shared_ptr<arrow::Array> t, n;
  (void)titles.Finish(&t);
  (void)ns.Finish(&n);
  auto all = std::make_shared<arrow::FixedSizeListArray>(arrow::fixed_size_list(arrow::float32(), kDim),
                                                         values->length() / kDim, values);
  auto emb = all->Slice(first, rows);
  auto schema = arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64()),
                               arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim))});
  return arrow::RecordBatch::Make(schema, rows, {t, n, emb});
}

inline size_t files_in(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace korvel::writertest
