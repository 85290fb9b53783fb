// Test support of the query layer: a table (title, n, f) whose superfiles are made by
// the real builder and stored through the local provider, snapshots over them, and an
// opener that counts its opens and opens resident or lazily.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/superfile_entries.h"
#include "snapshot/snapshot_support.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"
#include "superfile/reader/superfile_reader.h"
#include "storage/storage_range_source.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/options.h"
#include "supertable/query/exec/common/column_reads.h"
#include "supertable/reader_cache/decoded_scalar_cache.h"
#include "utils/int128.h"

namespace korvel::querytest {

namespace mf = supertable::manifest;
namespace qc = supertable::query::exec::common;

inline std::shared_ptr<arrow::Schema> user_schema() {
  return arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64()),
                        arrow::field("f", arrow::float64())});
}

inline mf::OptionsPtr table_options(std::shared_ptr<storage::StorageProvider> storage) {
  auto o = supertable::options::SupertableOptions::make(user_schema(), {}, {});
  EXPECT_TRUE(o.has_value());
  o->storage = std::move(storage);
  return std::make_shared<const supertable::options::SupertableOptions>(std::move(*o));
}

inline arrow::Decimal128 dec(StableId v) {
  auto u = static_cast<UInt128>(v);
  return arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u));
}

// One row of a test superfile.
struct Row {
  StableId id;
  std::string title;
  std::optional<int64_t> n;
  double f = 0;
};

// The rows as a batch of `schema` (the id column and the three user columns).
inline std::shared_ptr<arrow::RecordBatch> batch_of(const std::shared_ptr<arrow::Schema>& schema,
                                                    const std::vector<Row>& rows) {
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder ns;
  arrow::DoubleBuilder fs;
  for (const auto& r : rows) {
    (void)ids.Append(dec(r.id));
    (void)titles.Append(r.title);
    if (r.n) (void)ns.Append(*r.n);
    else (void)ns.AppendNull();
    (void)fs.Append(r.f);
  }
  std::shared_ptr<arrow::Array> a, b, c, d;
  (void)ids.Finish(&a);
  (void)titles.Finish(&b);
  (void)ns.Finish(&c);
  (void)fs.Finish(&d);
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), {a, b, c, d});
}

// A table in a temporary directory: superfiles are built, stored and listed in an
// in-memory snapshot.
class Table {
 public:
  Table() : storage_(testing::local_provider(dir_.path() / "t")), options_(table_options(storage_)) {}

  // Builds a superfile of `rows` (stored schema `schema`, default the table's), stores it
  // and returns its entry. `per_group` rows per row group.
  mf::EntryPtr add(const std::vector<Row>& rows, int64_t per_group = 1000,
                   std::shared_ptr<arrow::Schema> schema = nullptr) {
    auto snap = snapshot();
    if (!schema) schema = snap->stored_schema();
    auto opts = snap->builder_options();
    opts.schema = schema;
    opts.max_rows_per_row_group = per_group;
    auto b = superfile::builder::SuperfileBuilder::create(std::move(opts));
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
    auto batch = batch_of(schema, rows);
    EXPECT_TRUE(b->add_batch_ids_only(batch).has_value());
    auto bytes = korvel::testing::finish_to_bytes(std::move(*b));
    auto e = korvel::testing::fresh_entry_over(rows);
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches{batch};
    e->scalar_stats = mf::list::ScalarStatsAgg::from_batches(*schema, batches);
    EXPECT_TRUE(storage_->put_overwrite(e->storage_path(), utils::Bytes::from_vector(std::move(bytes))).has_value());
    entries_.push_back(e);
    files_[e->storage_path()] = e;
    return e;
  }

  mf::SnapshotPtr snapshot(std::shared_ptr<const supertable::schema::TableSchema> schema = nullptr) const {
    auto s = mf::ManifestSnapshot::empty_with_vector_index_prefix(options_, std::nullopt).with_appended(entries_);
    if (schema) s = s.with_schema(std::move(schema));
    return std::make_shared<const mf::ManifestSnapshot>(std::move(s));
  }

  // Opens through the local provider: the whole object (resident) or by ranges (lazy).
  qc::SuperfileOpener opener(bool lazy) {
    return [this, lazy](const mf::SuperfileEntry& e) -> Result<qc::ReaderPtr, qc::QueryError> {
      opens.fetch_add(1);
      const std::string key = e.storage_path();
      auto fail = [](std::string t) {
        return qc::QueryError::store(supertable::error::LowerError::other(supertable::error::LowerError::Origin::Read, t));
      };
      if (lazy) {
        auto meta = storage_->head(key);
        if (!meta) return unexpected(fail(meta.error().to_string()));
        auto src = std::make_shared<storage::StorageRangeSource>(storage_, key, meta->size);
        auto r = superfile::reader::SuperfileReader::open_lazy_with(src);
        if (!r) return unexpected(fail(r.error().to_string()));
        return qc::ReaderPtr(*r);
      }
      auto got = storage_->get(key);
      if (!got) return unexpected(fail(got.error().to_string()));
      auto r = superfile::reader::SuperfileReader::open_with(got->bytes, true);
      if (!r) return unexpected(fail(r.error().to_string()));
      return qc::ReaderPtr(*r);
    };
  }

  qc::HitReadContext context(bool lazy, std::shared_ptr<supertable::reader_cache::DecodedScalarCache> cache = nullptr,
                             mf::SnapshotPtr snap = nullptr) {
    qc::HitReadContext c;
    c.snapshot = snap ? snap : snapshot();
    c.scalar_cache = std::move(cache);
    c.open = opener(lazy);
    c.stats = std::make_shared<runtime_metrics::op_stats::OpStatsCollector>();
    return c;
  }

  const std::shared_ptr<storage::StorageProvider>& storage() const { return storage_; }
  const mf::OptionsPtr& options() const { return options_; }
  std::atomic<int> opens{0};

 private:
  testing::TempDir dir_;
  std::shared_ptr<storage::StorageProvider> storage_;
  mf::OptionsPtr options_;
  mf::EntryList entries_;
  std::map<std::string, mf::EntryPtr> files_;
};

// Rows with ids first, first + 1, ... (a dense span).
inline std::vector<Row> dense_rows(StableId first, int count) {
  std::vector<Row> out;
  for (int i = 0; i < count; ++i)
    out.push_back(Row{first + i, "t" + std::to_string(static_cast<int64_t>(first) + i), i % 5 == 4 ? std::nullopt : std::optional<int64_t>(i), i * 0.5});
  return out;
}

}  // namespace korvel::querytest
