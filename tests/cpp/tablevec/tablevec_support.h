// Test support of table-level vector search: a table (_id, title, emb) whose user
// superfiles are made by the real builder and stored on local storage, deletions
// written as tombstone sidecars, a handle over a snapshot listing them, and a brute
// force over the live rows to measure recall against.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "support/superfile_entries.h"
#include "support/tombstone_log.h"
#include "snapshot/snapshot_support.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"
#include "support/random_vectors.h"
#include "support/temp_dir.h"
#include "supertable/hidden_deleted.h"
#include "supertable/manifest/list/partition_strategy.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/options.h"
#include "supertable/query/vector/topk_merge.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/superfile_summaries.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/reader/physical_columns.h"
#include "utils/int128.h"

namespace tvtest {

namespace mf = korvel::supertable::manifest;
namespace sch = korvel::supertable::schema;

inline constexpr int kDim = 16;

inline arrow::Decimal128 dec(korvel::StableId v) {
  auto u = static_cast<korvel::UInt128>(v);
  return arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u));
}

struct Row {
  korvel::StableId id;
  std::string title;
  std::vector<float> emb;
};

inline std::shared_ptr<arrow::Schema> user_schema() {
  return arrow::schema(
      {arrow::field("title", arrow::large_utf8()), arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim))});
}

inline std::shared_ptr<arrow::RecordBatch> batch_of(const std::shared_ptr<arrow::Schema>& schema,
                                                    const std::vector<Row>& rows) {
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder titles;
  auto values = std::make_shared<arrow::FloatBuilder>();
  arrow::FixedSizeListBuilder embs(arrow::default_memory_pool(), values, kDim);
  for (const auto& r : rows) {
    (void)ids.Append(dec(r.id));
    (void)titles.Append(r.title);
    (void)embs.Append();
    (void)values->AppendValues(r.emb);
  }
  std::shared_ptr<arrow::Array> a, b, c;
  (void)ids.Finish(&a);
  (void)titles.Finish(&b);
  (void)embs.Finish(&c);
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), {a, b, c});
}

// Rows drawn around eight well-separated points, so clusters mean something.
// Ids first, first + stride, ...; a stride above 1 leaves gaps in the id span.
inline std::vector<Row> mixture_rows(korvel::StableId first, int count, uint32_t seed, int stride = 1) {
  auto centers = korvel::testing::normal_floats(8 * kDim, 7);
  auto noise = korvel::testing::normal_floats(static_cast<size_t>(count) * kDim, seed);
  std::vector<Row> out;
  for (int i = 0; i < count; ++i) {
    const korvel::StableId id = first + korvel::StableId(i) * stride;
    Row r{id, "row " + std::to_string(static_cast<long long>(id)), std::vector<float>(kDim)};
    const size_t c = static_cast<size_t>((i * 2654435761u) % 8);
    for (int d = 0; d < kDim; ++d)
      r.emb[d] = 4 * centers[c * kDim + d] + noise[static_cast<size_t>(i) * kDim + d];
    out.push_back(std::move(r));
  }
  return out;
}

class Table {
 public:
  // `refresh_always`: every reader of a handle re-reads the commit pointer first (these
  // tables never write one, so each such check fails).
  // `fts`: full-text columns (such as "title") indexed alongside the vector column.
  explicit Table(sch::Metric metric, bool refresh_always = false, std::vector<sch::FtsConfig> fts = {})
      : storage_(korvel::testing::local_provider(dir_.path() / "t")), metric_(metric) {
    sch::VectorConfig v;
    v.column = "emb";
    v.dim = kDim;
    v.metric = metric;
    v.rerank_codec = metric == sch::Metric::Cosine ? sch::RerankCodec::Sq16 : sch::RerankCodec::Sq8Residual;
    auto o = korvel::supertable::options::SupertableOptions::make(user_schema(), fts, {v});
    EXPECT_TRUE(o.has_value());
    o->storage = storage_;
    o->refresh_policy.kind = refresh_always ? korvel::supertable::options::RefreshPolicy::Kind::Always
                                            : korvel::supertable::options::RefreshPolicy::Kind::Never;
    o->reader_cache = korvel::supertable::reader_cache::InMemoryReaderCache::create();
    options_ = std::make_shared<const korvel::supertable::options::SupertableOptions>(std::move(*o));
  }

  // `birth_version`: the commit that wrote the superfile, matched against drained ranges.
  mf::EntryPtr add(const std::vector<Row>& rows, uint64_t birth_version = 0) {
    auto opts = snapshot()->builder_options();
    auto b = korvel::superfile::builder::SuperfileBuilder::create(opts);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
    std::vector<float> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.emb.begin(), row.emb.end());
    std::vector<std::span<const float>> slices{flat};
    auto added = b->add_batch(batch_of(opts.schema, rows), slices, true);
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().to_string());
    auto bytes = korvel::testing::finish_to_bytes(std::move(*b));
    auto e = korvel::testing::fresh_entry_over(rows);
    e->birth_version = birth_version;
    // The manifest summaries a commit records, which vector routing reads.
    auto opened = korvel::superfile::reader::SuperfileReader::open_with(korvel::utils::Bytes::from_vector(std::vector<uint8_t>(bytes)), true);
    EXPECT_TRUE(opened.has_value());
    e->vector_summary = korvel::supertable::writer::build_vector_summary(**opened, *snapshot());
    korvel::supertable::schema::LegacyNames legacy{"_id", snapshot()->table_schema()};
    e->physical_schema = std::make_shared<const korvel::supertable::schema::PhysicalSchema>(
        korvel::superfile::reader::physical_schema_of(**opened, legacy));
    EXPECT_TRUE(storage_->put_overwrite(e->storage_path(), korvel::utils::Bytes::from_vector(std::move(bytes))).has_value());
    entries_.push_back(e);
    rows_[e->superfile_id] = rows;
    return e;
  }

  void remove(const mf::EntryPtr& e, const std::vector<uint32_t>& local_rows) {
    tombs_.remove(storage_, e->superfile_id, local_rows);
  }

  mf::SnapshotPtr snapshot() const {
    auto empty = mf::ManifestSnapshot::materialized_empty_with_vector_index_prefix(options_, std::nullopt);
    // Birth versions as given, so drained ranges can name them.
    auto s = empty.update_skipping_listed_check(entries_, {}, true);
    EXPECT_TRUE(s.has_value());
    return std::make_shared<const mf::ManifestSnapshot>(std::move(s->first));
  }

  // This table's entries as the hidden vector index's cells, with the given deleted ids
  // and the user birth versions already drained into them.
  korvel::supertable::table::Supertable as_hidden_index(
      std::vector<korvel::StableId> deleted_ids, std::vector<std::pair<uint64_t, uint64_t>> drained = {}) const {
    std::sort(deleted_ids.begin(), deleted_ids.end());
    mf::list::VectorCell cell;
    cell.column = "emb";
    auto ranges = mf::list::DrainedVersionRanges::from_intervals(std::move(drained));
    EXPECT_TRUE(ranges.has_value());
    auto s = snapshot()
                 ->with_partition_strategy(cell)
                 .with_deleted_user_ids(korvel::supertable::hidden_deleted::encode_deleted_ids(deleted_ids))
                 .with_drained_ranges(*ranges);
    return korvel::supertable::table::build_handle(options_, std::make_shared<const mf::ManifestSnapshot>(std::move(s)),
                                                   std::nullopt, true);
  }

  // A reader of this table with `hidden` as its hidden vector index.
  korvel::supertable::table::SupertableReader reader_with(const korvel::supertable::table::Supertable& hidden) const {
    auto snap = snapshot();
    auto h = korvel::supertable::table::build_handle(options_, snap, hidden, false);
    return reader_over(snap, h);
  }

  // A handle without a hidden index over the current entries.
  korvel::supertable::table::Supertable handle() const {
    return korvel::supertable::table::build_handle(options_, snapshot(), std::nullopt, false);
  }

  korvel::supertable::table::SupertableReader reader() const {
    auto snap = snapshot();
    auto h = korvel::supertable::table::build_handle(options_, snap, std::nullopt, false);
    return reader_over(snap, h);
  }

  // A reader of `snap` through a sidecar cache that knows this table's deletions.
  korvel::supertable::table::SupertableReader reader_over(const mf::SnapshotPtr& snap,
                                                          const korvel::supertable::table::Supertable& h) const {
    auto view = std::make_shared<korvel::supertable::tombstones::TombstoneSeqView>();
    view->version = 1;
    view->seqs = tombs_.seqs;
    auto cache = std::make_shared<korvel::supertable::tombstones::SidecarCache>(storage_, std::chrono::hours(1), view);
    return korvel::supertable::table::SupertableReader(snap, h.inner(), cache, view);
  }

  // The ids of the k nearest live rows by the column's metric.
  std::vector<korvel::StableId> brute_force(const std::vector<float>& q, size_t k) const {
    return brute_force_where(q, k, [](const Row&) { return true; });
  }

  // The same among the live rows that `keep` admits.
  template <class Keep>
  std::vector<korvel::StableId> brute_force_where(const std::vector<float>& q, size_t k, Keep keep) const {
    std::vector<std::pair<double, korvel::StableId>> all;
    for (const auto& [sf, rows] : rows_) {
      auto d = tombs_.deleted.find(sf);
      for (size_t i = 0; i < rows.size(); ++i) {
        if (d != tombs_.deleted.end() && d->second.count(static_cast<uint32_t>(i))) continue;
        if (!keep(rows[i])) continue;
        all.emplace_back(distance(q, rows[i].emb), rows[i].id);
      }
    }
    std::sort(all.begin(), all.end());
    std::vector<korvel::StableId> out;
    for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
  }

  std::set<korvel::StableId> deleted_ids() const {
    std::set<korvel::StableId> out;
    for (const auto& [sf, rows] : tombs_.deleted)
      for (uint32_t r : rows) out.insert(rows_.at(sf)[r].id);
    return out;
  }

 private:
  double distance(const std::vector<float>& a, const std::vector<float>& b) const {
    double dot = 0, l2 = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      dot += double(a[i]) * b[i];
      l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
      na += double(a[i]) * a[i];
      nb += double(b[i]) * b[i];
    }
    if (metric_ == sch::Metric::L2Sq) return l2;
    if (metric_ == sch::Metric::NegDot) return -dot;
    return 1 - dot / std::sqrt(na * nb);
  }

  korvel::testing::TempDir dir_;
  std::shared_ptr<korvel::storage::StorageProvider> storage_;
  sch::Metric metric_;
  mf::OptionsPtr options_;
  mf::EntryList entries_;
  std::map<mf::SuperfileId, std::vector<Row>> rows_;
  korvel::testing::TombstoneLog tombs_;
};

// The stable ids of vector hits in rank order; every hit must carry one.
inline std::vector<korvel::StableId> ids_of(const korvel::supertable::query::vector::Hits& hits) {
  std::vector<korvel::StableId> out;
  for (const auto& h : hits) {
    EXPECT_TRUE(h.stable_id.has_value());
    out.push_back(h.stable_id.value_or(-1));
  }
  return out;
}

// The share of `want` found in `got` (1 when nothing is wanted).
inline double recall(const std::vector<korvel::StableId>& got, const std::vector<korvel::StableId>& want) {
  size_t found = 0;
  for (auto id : want) found += std::count(got.begin(), got.end(), id) > 0;
  return want.empty() ? 1.0 : double(found) / double(want.size());
}

}  // namespace tvtest
