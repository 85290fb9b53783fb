// Test support of the search fan-out: a table (_id, title full-text indexed, n) whose
// superfiles are made by the real builder and stored through a fault-injecting local
// provider, tombstone sidecars written by the write-ahead store, and readers pinned to a
// snapshot listing them.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/superfile_entries.h"
#include "support/tombstone_log.h"
#include "snapshot/snapshot_support.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/options.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "supertable/wal/wal_store.h"
#include "utils/int128.h"

namespace fanouttest {

namespace mf = korvel::supertable::manifest;
using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;

inline std::shared_ptr<arrow::Schema> user_schema() {
  return arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64())});
}

inline arrow::Decimal128 dec(korvel::StableId v) {
  auto u = static_cast<korvel::UInt128>(v);
  return arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u));
}

struct Row {
  korvel::StableId id;
  std::optional<std::string> title;
  int64_t n = 0;
};

inline std::shared_ptr<arrow::RecordBatch> batch_of(const std::shared_ptr<arrow::Schema>& schema,
                                                    const std::vector<Row>& rows) {
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder ns;
  for (const auto& r : rows) {
    (void)ids.Append(dec(r.id));
    if (r.title) (void)titles.Append(*r.title);
    else (void)titles.AppendNull();
    (void)ns.Append(r.n);
  }
  std::shared_ptr<arrow::Array> a, b, c;
  (void)ids.Finish(&a);
  (void)titles.Finish(&b);
  (void)ns.Finish(&c);
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), {a, b, c});
}

// A table in a temporary directory with a full-text index on "title".
class Table {
 public:
  Table()
      : inner_(korvel::testing::local_provider(dir_.path() / "t")),
        storage(std::make_shared<FaultStorageProvider>(inner_)) {
    korvel::supertable::schema::FtsConfig fc;
    fc.name = "title";
    fc.positions = true;
    auto o = korvel::supertable::options::SupertableOptions::make(user_schema(), {fc}, {});
    EXPECT_TRUE(o.has_value());
    o->storage = storage;
    o->reader_cache = korvel::supertable::reader_cache::InMemoryReaderCache::create();
    options_ = std::move(*o);
  }

  // Builds and stores a superfile of `rows` (ids as given, in row order); with
  // `with_stats` its entry records column statistics, so selection can prune it.
  mf::EntryPtr add(const std::vector<Row>& rows, std::optional<std::string> stem = std::nullopt,
                   bool with_stats = false) {
    auto snap = snapshot();
    auto opts = snap->builder_options();
    if (build_without_fts) opts.fts_columns.clear();
    if (rows_per_group) opts.max_rows_per_row_group = rows_per_group;
    auto b = korvel::superfile::builder::SuperfileBuilder::create(opts);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
    auto batch = batch_of(opts.schema, rows);
    EXPECT_TRUE(b->add_batch(batch, {}, true).has_value());
    auto bytes = korvel::testing::finish_to_bytes(std::move(*b));
    auto e = std::make_shared<mf::SuperfileEntry>();
    e->superfile_id.value = mf::Uuid::new_v4();
    e->uri.value = mf::Uuid::new_v4();
    e->stem = std::move(stem);
    if (with_stats) {
      std::vector<std::shared_ptr<arrow::RecordBatch>> batches{batch};
      e->scalar_stats = mf::list::ScalarStatsAgg::from_batches(*opts.schema, batches);
    }
    korvel::testing::set_id_bounds(*e, rows);
    EXPECT_TRUE(inner_->put_overwrite(e->storage_path(), korvel::utils::Bytes::from_vector(std::move(bytes))).has_value());
    entries_.push_back(e);
    rows_[e->superfile_id] = rows;
    return e;
  }

  // Stores a superfile made elsewhere and lists it with the given id range and layout.
  mf::EntryPtr add_bytes(std::vector<uint8_t> bytes, uint64_t n_docs, korvel::StableId id_min, korvel::StableId id_max,
                         mf::VectorLayout layout = mf::VectorLayout::Ivf) {
    auto e = std::make_shared<mf::SuperfileEntry>();
    e->superfile_id.value = mf::Uuid::new_v4();
    e->uri.value = mf::Uuid::new_v4();
    e->n_docs = n_docs;
    e->id_min = id_min;
    e->id_max = id_max;
    e->vector_layout = layout;
    EXPECT_TRUE(inner_->put_overwrite(e->storage_path(), korvel::utils::Bytes::from_vector(std::move(bytes))).has_value());
    entries_.push_back(e);
    return e;
  }

  // Marks local rows of a superfile deleted (a new sidecar and sequence number).
  void remove(const mf::EntryPtr& e, const std::vector<uint32_t>& local_rows) {
    tombs_.remove(inner_, e->superfile_id, local_rows);
  }

  mf::SnapshotPtr snapshot() const {
    auto opts = std::make_shared<const korvel::supertable::options::SupertableOptions>(options_);
    auto s = mf::ManifestSnapshot::empty_with_vector_index_prefix(opts, std::nullopt).with_appended(entries_);
    return std::make_shared<const mf::ManifestSnapshot>(std::move(s));
  }

  // A reader over the current entries, with a sidecar cache that knows the deletions.
  korvel::supertable::table::SupertableReader reader(bool with_sidecars = true,
                                                     std::chrono::steady_clock::duration window = std::chrono::hours(1)) {
    auto snap = snapshot();
    auto handle = korvel::supertable::table::build_handle(snap->superfile_list().options, snap, std::nullopt, false);
    std::shared_ptr<korvel::supertable::tombstones::SidecarCache> cache;
    auto view = std::make_shared<korvel::supertable::tombstones::TombstoneSeqView>();
    view->version = 1;
    view->seqs = tombs_.seqs;
    if (with_sidecars) cache = std::make_shared<korvel::supertable::tombstones::SidecarCache>(storage, window, view);
    return korvel::supertable::table::SupertableReader(snap, handle.inner(), cache, view);
  }

  // Superfiles added while set carry no full-text index (as written by an older build).
  bool build_without_fts = false;
  // The row group size of superfiles added while set (0: the builder's).
  int64_t rows_per_group = 0;

  korvel::supertable::options::SupertableOptions& options() { return options_; }
  const mf::EntryList& entries() const { return entries_; }
  const std::vector<Row>& rows_of(const mf::EntryPtr& e) const { return rows_.at(e->superfile_id); }
  bool deleted(const mf::EntryPtr& e, uint32_t row) const {
    return tombs_.is_deleted(e->superfile_id, row);
  }
  const std::shared_ptr<korvel::storage::StorageProvider>& inner() const { return inner_; }
  std::filesystem::path dir() const { return dir_.path(); }

 private:
  korvel::testing::TempDir dir_;
  std::shared_ptr<korvel::storage::StorageProvider> inner_;

 public:
  std::shared_ptr<FaultStorageProvider> storage;

 private:
  korvel::supertable::options::SupertableOptions options_;
  mf::EntryList entries_;
  std::map<mf::SuperfileId, std::vector<Row>> rows_;
  korvel::testing::TombstoneLog tombs_;
};

// Rows with ids first, first + 1, ... and titles from `titles` in turn.
inline std::vector<Row> dense_rows(korvel::StableId first, int count, const std::vector<std::string>& titles) {
  std::vector<Row> out;
  for (int i = 0; i < count; ++i) out.push_back(Row{first + i, titles[static_cast<size_t>(i) % titles.size()], i});
  return out;
}

}  // namespace fanouttest
