// Test support of table-level vector search over tables the real writer built: a table
// (title, emb) created on local storage whose commits train its cell grid and pack rows
// into cell-packed superfiles (vector rows in cell order, the body in id order);
// deletions written as tombstone sidecars against body rows; the table's entries
// re-listed as the cells of a hidden vector index with chosen routing laws; and a brute
// force over the live rows.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "runtime_bridge.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/writer/supertable_writer.h"
#include "tablevec_support.h"
#include "utils/int128.h"

namespace tvtest {

class CellTable {
 public:
  // `reader_pool`: the pool its searches split their steps over (null: one thread).
  explicit CellTable(sch::Metric metric, uint64_t cells = 8, korvel::runtime_bridge::CpuPool* reader_pool = nullptr)
      : storage_(korvel::testing::local_provider(dir_.path() / "t")), metric_(metric) {
    sch::VectorConfig v;
    v.column = "emb";
    v.dim = kDim;
    v.metric = metric;
    v.rerank_codec = metric == sch::Metric::Cosine ? sch::RerankCodec::Sq16 : sch::RerankCodec::Sq8Residual;
    auto o = korvel::supertable::options::SupertableOptions::make(user_schema(), {}, {v});
    EXPECT_TRUE(o.has_value());
    o->storage = storage_;
    o->refresh_policy.kind = korvel::supertable::options::RefreshPolicy::Kind::Never;
    o->reader_cache = korvel::supertable::reader_cache::InMemoryReaderCache::create();
    o->user_cell_count = cells;
    o->hidden_cell_count = cells;
    o->reader_pool = reader_pool;
    auto t = korvel::supertable::table::Supertable::create(*o);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
    table_.emplace(std::move(*t));
  }

  // One commit of `rows` (their ids are the writer's; their vectors are kept here).
  std::vector<korvel::StableId> append(const std::vector<Row>& rows) {
    auto w = korvel::supertable::writer::SupertableWriter::acquire(table_->inner());
    EXPECT_TRUE(w.has_value());
    auto with_ids = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0)), user_schema()->field(0),
                                   user_schema()->field(1)});
    auto batch = batch_of(with_ids, rows)->RemoveColumn(0).ValueOrDie();
    auto appended = w->append_labelled(batch, std::nullopt);
    EXPECT_TRUE(appended.has_value()) << (appended ? "" : appended.error().to_string());
    std::vector<korvel::StableId> ids;
    size_t next = 0;
    for (const auto& b : w->buffer()) {
      auto ids_col = korvel::supertable::query::fanout::id_values_from_batch(*b.batch->SelectColumns({0}).ValueOrDie());
      EXPECT_TRUE(ids_col.has_value());
      for (auto id : *ids_col) {
        ids.push_back(id);
        vectors_[id] = rows[next++].emb;
      }
    }
    auto committed = w->commit();
    EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().to_string());
    return ids;
  }

  mf::SnapshotPtr snapshot() const { return table_->pinned_reader().snapshot(); }
  mf::EntryList entries() const { return snapshot()->get_all_superfiles_loaded().value(); }

  // Tombstones the rows holding `ids`, by their body rows.
  void remove(const std::vector<korvel::StableId>& ids) {
    std::set<korvel::StableId> wanted(ids.begin(), ids.end());
    for (const auto& e : entries()) {
      auto all = std::make_shared<std::vector<uint32_t>>(e->n_docs);
      std::iota(all->begin(), all->end(), 0u);
      auto body = korvel::supertable::query::fanout::read_ids_for_locals(reader(), "_id", *e, all, nullptr, false);
      ASSERT_TRUE(body.has_value()) << body.error().to_string();
      std::vector<uint32_t> rows;
      for (uint32_t r = 0; r < body->size(); ++r)
        if (wanted.count((*body)[r])) rows.push_back(r);
      if (!rows.empty()) tombs_.remove(storage_, e->superfile_id, rows);
    }
    deleted_.insert(ids.begin(), ids.end());
  }

  // The superfiles of `at` (an earlier snapshot of this table) re-listed as the cells of
  // a hidden vector index, as if a drain had moved them there.
  // `graphs` names a published resident index; `options` replaces the table's own.
  korvel::supertable::table::Supertable as_hidden_index(const mf::SnapshotPtr& at, mf::list::CellRoutingParams routing,
                                                        std::vector<korvel::StableId> deleted_ids,
                                                        std::optional<mf::list::RoutingRef> graphs = std::nullopt,
                                                        mf::OptionsPtr options = nullptr,
                                                        std::optional<mf::list::RoutingRef> centroids = std::nullopt,
                                                        std::optional<mf::list::RoutingRef> router = std::nullopt) const {
    std::sort(deleted_ids.begin(), deleted_ids.end());
    const auto& snap = at;
    mf::list::VectorCell cell;
    cell.column = "emb";
    cell.clusters = snap->get_global_vector_index()->grid;
    cell.routing = routing;
    auto s = snap->with_partition_strategy(cell)
                 .with_deleted_user_ids(korvel::supertable::hidden_deleted::encode_deleted_ids(deleted_ids))
                 .with_slow_vector_state_graphs(graphs);
    if (centroids || router) {
      const mf::list::RoutingRef none{};
      s = s.with_slow_vector_state("slow-vector-state/unused", {}, centroids.value_or(none), graphs.value_or(none),
                                   router.value_or(none))
              .with_slow_vector_state_graphs(graphs);
    }
    return korvel::supertable::table::build_handle(options ? options : table_->inner()->options(),
                                                   std::make_shared<const mf::ManifestSnapshot>(std::move(s)),
                                                   std::nullopt, true);
  }

  // A reader with this table's tombstones, optionally over a hidden index.
  korvel::supertable::table::SupertableReader reader(
      std::optional<korvel::supertable::table::Supertable> hidden = std::nullopt) const {
    auto snap = snapshot();
    auto h = korvel::supertable::table::build_handle(table_->inner()->options(), snap, hidden, false);
    auto view = std::make_shared<korvel::supertable::tombstones::TombstoneSeqView>();
    view->version = 1;
    view->seqs = tombs_.seqs;
    auto sidecars =
        std::make_shared<korvel::supertable::tombstones::SidecarCache>(storage_, std::chrono::hours(1), view);
    return korvel::supertable::table::SupertableReader(snap, h.inner(), sidecars, view);
  }

  std::vector<korvel::StableId> brute_force(const std::vector<float>& q, size_t k) const {
    std::vector<std::pair<double, korvel::StableId>> all;
    for (const auto& [id, v] : vectors_)
      if (!deleted_.count(id)) all.emplace_back(distance(q, v), id);
    std::sort(all.begin(), all.end());
    std::vector<korvel::StableId> out;
    for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
  }

  const std::set<korvel::StableId>& deleted() const { return deleted_; }
  const std::map<korvel::StableId, std::vector<float>>& vectors() const { return vectors_; }
  const std::shared_ptr<korvel::storage::StorageProvider>& storage() const { return storage_; }
  mf::OptionsPtr options() const { return table_->inner()->options(); }
  sch::Metric metric() const { return metric_; }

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
  std::optional<korvel::supertable::table::Supertable> table_;
  std::map<korvel::StableId, std::vector<float>> vectors_;
  std::set<korvel::StableId> deleted_;
  korvel::testing::TombstoneLog tombs_;
};

}  // namespace tvtest
