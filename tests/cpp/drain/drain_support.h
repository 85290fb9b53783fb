// Test support of the drain and the cell splits: a real vector table (title, n, emb) on
// local storage, with its hidden index, rows appended through the writer, deletions
// written as tombstone sidecars (plus the hidden deleted-id list for drained rows, as a
// delete does), and a brute force over the live rows to measure search recall against.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commit/commit_support.h"
#include "support/random_vectors.h"
#include "support/temp_dir.h"
#include "runtime_bridge.h"
#include "supertable/drain/cell_rows.h"
#include "supertable/drain/drain.h"
#include "supertable/split/split_pass.h"
#include "supertable/stamp/cell_counts.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/query/vector/global_search.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/append.h"
#include "supertable/writer/commit_list_metadata.h"
#include "utils/int128.h"
#include "utils/log.h"

namespace korvel::draintest {

namespace st = supertable;
namespace mf = supertable::manifest;
using st::table::Supertable;

inline constexpr int kDim = 16;

// The drain packs cells into as many shards as the writer pool has threads: a pool of its
// own keeps the shard count (and what the resume tests kill between) the same on any
// machine.
// The lines the log writes while `capture_line` is installed (log::set_capture).
inline std::mutex g_log_mu;
inline std::vector<std::string> g_log_lines;
inline void capture_line(log::Level, std::string_view, std::string_view line) {
  std::lock_guard l(g_log_mu);
  g_log_lines.emplace_back(line);
}

inline runtime_bridge::CpuPool& drain_test_writer_pool() {
  static runtime_bridge::CpuPool pool("drain-test-writer-{}", 4);
  return pool;
}

inline st::options::SupertableOptions table_options(std::shared_ptr<storage::StorageProvider> disk, uint64_t cells,
                                                   superfile::vector::Metric metric = superfile::vector::Metric::L2Sq) {
  auto o = committest::vector_options_on(std::move(disk));
  auto v = o.vector_columns.front();
  v.metric = metric;
  v.rerank_codec = metric == superfile::vector::Metric::Cosine ? superfile::vector::RerankCodec::Sq16
                                                               : superfile::vector::RerankCodec::Sq8Residual;
  auto made = st::options::SupertableOptions::make(o.schema, {}, {v});
  EXPECT_TRUE(made.has_value());
  made->storage = o.storage;
  made->refresh_policy = o.refresh_policy;
  o = std::move(*made);
  o.writer_pool = &drain_test_writer_pool();
  o.hidden_cell_count = cells;
  o.user_cell_count = cells;
  return o;
}

// Publishes a manifest with the tombstone sequence of superfile `id` bumped and refreshes
// `table` to it, as a delete does once the superfile's sidecar is written.
inline void bump_tombstone_seq(st::table::SupertableInner& table, storage::StorageProvider& disk,
                               const mf::SuperfileId& id) {
  auto base = table.current();
  auto next = base->with_tombstone_seqs_bumped({id});
  ASSERT_TRUE(next.has_value());
  auto tag = mf::get_current_manifest_etag(disk, *base);
  ASSERT_TRUE(tag.has_value());
  ASSERT_TRUE(next->write(disk, *tag, {}).has_value());
  ASSERT_TRUE(table.refresh().has_value());
}

// A read of superfile `id`'s sidecar that storage lost fails with the sidecar cache's own
// text, named once.
inline void expect_lost_sidecar_text(const std::string& text, const mf::SuperfileId& id) {
  const std::string head = "superfile store: tombstone sidecar refresh failed for " + id.to_string() + ": ";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_EQ(text.find("refresh failed", head.size()), std::string::npos) << text;
}

// A table whose rows come from a mixture of twelve well-separated points; `n` keys the
// rows (n -> vector kept here), the writer gives them their stable ids.
class VecTable {
 public:
  using Adjust = std::function<void(st::options::SupertableOptions&)>;
  // `adjust` changes the options every handle of the table is opened with.
  // `disk`: where the table lives (none: the local directory root() / "t").
  explicit VecTable(uint64_t cells = 8, superfile::vector::Metric metric = superfile::vector::Metric::L2Sq,
                    Adjust adjust = {}, std::shared_ptr<storage::StorageProvider> disk = nullptr)
      : disk_(disk ? std::move(disk) : committest::local(dir_.path() / "t")),
        cells_(cells),
        metric_(metric),
        adjust_(std::move(adjust)) {
    auto t = Supertable::create(options());
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    table_.emplace(std::move(*t));
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  Supertable& table() { return *table_; }
  // A second handle of the same table, as another connection would open it.
  Supertable reopen() const {
    auto t = Supertable::open(options());
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    return std::move(*t);
  }

  // Appends `count` rows with n = first, first + 1, ... as one commit.
  void append(int64_t first, int count) {
    std::vector<int64_t> ns;
    for (int i = 0; i < count; ++i) ns.push_back(first + i);
    auto r = st::writer::append(*table_, batch(ns));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  std::shared_ptr<arrow::RecordBatch> batch(const std::vector<int64_t>& ns) {
    auto base = committest::rows_of(ns);
    arrow::FloatBuilder values;
    for (int64_t n : ns) {
      const auto& v = vector_of(n);
      (void)values.AppendValues(v);
    }
    std::shared_ptr<arrow::Array> flat;
    (void)values.Finish(&flat);
    auto list = std::make_shared<arrow::FixedSizeListArray>(arrow::fixed_size_list(arrow::float32(), kDim),
                                                            static_cast<int64_t>(ns.size()), flat);
    return *base->AddColumn(2, arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim)), list);
  }

  const std::vector<float>& vector_of(int64_t n) {
    auto it = vectors_.find(n);
    if (it != vectors_.end()) return it->second;
    static const auto centers = testing::normal_floats(12 * kDim, 99);
    auto noise = testing::normal_floats(kDim, static_cast<uint32_t>(n) + 1000);
    std::vector<float> v(kDim);
    const size_t c = static_cast<size_t>(n * 2654435761u % 12);
    for (int d = 0; d < kDim; ++d) v[d] = 5 * centers[c * kDim + d] + noise[d];
    return vectors_.emplace(n, std::move(v)).first->second;
  }

  // Stable id -> n of every committed user row (deleted ones included).
  std::map<StableId, int64_t> ids() {
    std::map<StableId, int64_t> out;
    (void)table_->inner()->refresh();
    for (auto& [id, n] : committest::committed_rows(*table_, *disk_)) out[id] = n;
    return out;
  }

  // Deletes the rows keyed `ns`: their sidecars and sequence numbers in the user table,
  // and (with `hidden_list`) their ids in the hidden deleted-id list, where a delete puts
  // the ids of drained rows.
  void remove(const std::set<int64_t>& ns, bool hidden_list = true) {
    (void)table_->inner()->refresh();
    auto snap = table_->current();
    auto all = snap->get_all_superfiles_loaded();
    ASSERT_TRUE(all);
    std::vector<StableId> gone;
    for (const auto& e : *all) {
      auto obj = disk_->get(e->storage_path());
      ASSERT_TRUE(obj);
      std::vector<uint32_t> rows;
      // Body row i of a user superfile is local row i.
      auto pairs = rows_of_entry(*e);
      for (uint32_t i = 0; i < pairs.size(); ++i)
        if (ns.count(pairs[i].second)) {
          rows.push_back(i);
          gone.push_back(pairs[i].first);
        }
      if (rows.empty()) continue;
      st::wal::WalStore store(disk_);
      auto held = store.get_tombstones(e->superfile_id);
      ASSERT_TRUE(held.has_value());
      st::wal::TombstonesSidecar sidecar;
      std::optional<std::string> etag;
      if (*held) {
        sidecar = (*held)->sidecar;
        etag = (*held)->etag;
      }
      for (uint32_t r : rows) sidecar.deleted.add(r);
      ASSERT_TRUE(store.put_tombstones(e->superfile_id, sidecar, etag).has_value());
      bump_tombstone_seq(*table_->inner(), *disk_, e->superfile_id);
    }
    for (int64_t n : ns) deleted_.insert(n);
    if (!hidden_list) return;
    st::writer::CommitListMetadata m;
    m.deleted_user_ids_added = gone;
    auto hidden = table_->inner()->hidden_index()->inner();
    auto r = st::writer::persist_list_metadata(hidden, std::move(m));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  // Records rows a real delete or update removed, for the brute force and the checks.
  void forget(const std::set<int64_t>& ns) { deleted_.insert(ns.begin(), ns.end()); }

  // The n of the k nearest live rows.
  std::vector<int64_t> brute_force(const std::vector<float>& q, size_t k) const {
    std::vector<std::pair<double, int64_t>> all;
    for (const auto& [n, v] : vectors_) {
      if (deleted_.count(n)) continue;
      double l2 = 0, dot = 0, nv = 0, nq = 0;
      for (int i = 0; i < kDim; ++i) {
        l2 += (double(v[i]) - q[i]) * (double(v[i]) - q[i]);
        dot += double(v[i]) * q[i];
        nv += double(v[i]) * v[i];
        nq += double(q[i]) * q[i];
      }
      const double score = metric_ == superfile::vector::Metric::Cosine   ? 1 - dot / std::sqrt(nv * nq)
                           : metric_ == superfile::vector::Metric::NegDot ? -dot
                                                                          : l2;
      all.emplace_back(score, n);
    }
    std::sort(all.begin(), all.end());
    std::vector<int64_t> out;
    for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
  }

  // Searches the table (hidden index plus undrained superfiles) for every query and
  // returns the mean recall@k against brute force of the default (unpinned) search;
  // fails on a duplicate or a deleted hit. A search with every cell served and every
  // candidate reranked must reach at least the same recall, so where the drain and the
  // splits put rows is checked apart from how many cells a default query serves.
  double recall(const std::vector<std::vector<float>>& queries, size_t k) {
    auto id_to_n = ids();
    const st::query::vector::VectorSearchTuning unpinned{};
    st::query::vector::VectorSearchTuning every_cell;
    every_cell.width = 1u << 20;
    every_cell.rerank_mult = 1u << 20;
    double sum = 0, sum_every = 0;
    for (const auto& q : queries) {
      auto reader = table_->reader_strong();
      EXPECT_TRUE(reader);
      auto truth = brute_force(q, k);
      for (const auto* tuning : std::array<const st::query::vector::VectorSearchTuning*, 2>{&unpinned, &every_cell}) {
        auto hits = st::query::vector::vector_search_global_index(*reader, "emb", q, k, *tuning);
        EXPECT_TRUE(hits) << (hits ? "" : hits.error().to_string());
        if (!hits) return 0;
        std::set<int64_t> got;
        for (const auto& h : *hits) {
          EXPECT_TRUE(h.stable_id);
          auto it = id_to_n.find(*h.stable_id);
          EXPECT_NE(it, id_to_n.end());
          if (it == id_to_n.end()) continue;
          EXPECT_TRUE(got.insert(it->second).second) << "row " << it->second << " returned twice";
          EXPECT_FALSE(deleted_.count(it->second)) << "deleted row " << it->second << " returned";
        }
        size_t found = 0;
        for (int64_t n : truth) found += got.count(n);
        (tuning == &unpinned ? sum : sum_every) += truth.empty() ? 1.0 : double(found) / double(truth.size());
      }
    }
    if (queries.empty()) return 1.0;
    EXPECT_GE(sum_every / double(queries.size()), 0.95) << "recall with every cell served";
    return sum / double(queries.size());
  }

  // Queries near the data: perturbed copies of rows n = 0, stride, 2 stride, ...
  std::vector<std::vector<float>> queries(int count, int64_t stride) {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < count; ++i) {
      auto v = vector_of(i * stride);
      auto noise = testing::normal_floats(kDim, 777 + i);
      for (int d = 0; d < kDim; ++d) v[d] += 0.3f * noise[d];
      out.push_back(v);
    }
    return out;
  }

  st::table::Supertable hidden() const { return *table_->inner()->hidden_index(); }
  st::options::SupertableOptions options() const {
    auto o = table_options(disk_, cells_, metric_);
    if (adjust_) adjust_(o);
    return o;
  }
  uint64_t live_rows() const { return vectors_.size() - deleted_.size(); }

 private:
  // (stable id, n) of each body row of one user superfile, in body (local row) order.
  std::vector<std::pair<StableId, int64_t>> rows_of_entry(const mf::SuperfileEntry& e) {
    std::vector<std::pair<StableId, int64_t>> out;
    auto obj = disk_->get(e.storage_path());
    EXPECT_TRUE(obj);
    if (!obj) return out;
    auto buf = std::make_shared<arrow::Buffer>(obj->bytes.data(), static_cast<int64_t>(obj->bytes.size()));
    auto reader = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buf), arrow::default_memory_pool());
    EXPECT_TRUE(reader.ok());
    std::shared_ptr<arrow::Table> table;
    EXPECT_TRUE((*reader)->ReadTable(&table).ok());
    auto ids = table->GetColumnByName("_id");
    auto ns = table->GetColumnByName("n");
    for (int c = 0; c < ids->num_chunks(); ++c) {
      auto& id_chunk = static_cast<const arrow::Decimal128Array&>(*ids->chunk(c));
      auto& n_chunk = static_cast<const arrow::Int64Array&>(*ns->chunk(c));
      for (int64_t i = 0; i < id_chunk.length(); ++i) {
        arrow::Decimal128 d(id_chunk.GetValue(i));
        out.emplace_back((static_cast<StableId>(d.high_bits()) << 64) | d.low_bits(), n_chunk.Value(i));
      }
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<storage::StorageProvider> disk_;
  uint64_t cells_;
  superfile::vector::Metric metric_;
  Adjust adjust_;
  std::optional<Supertable> table_;
  std::map<int64_t, std::vector<float>> vectors_;
  std::set<int64_t> deleted_;
};

// Rows of the hidden index by stable id: how many times each is stored as a primary.
// Split settings that split a cell above `cap` rows, whatever the spread of its vectors.
inline st::split::SplitSettings cap_at(uint64_t cap) {
  st::split::SplitSettings s;
  s.rule.doc_cap = cap;
  s.rule.modality_d = 0.0;
  return s;
}

inline std::map<StableId, int> hidden_row_copies(const Supertable& hidden) {
  std::map<StableId, int> out;
  auto all = hidden.current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  auto superseded = hidden.current()->manifest() ? hidden.current()->manifest()->superseded_cells
                                                 : std::map<mf::Uuid, std::set<uint32_t>>{};
  for (const auto& e : *all) {
    std::set<uint32_t> gone;
    if (auto it = superseded.find(e->superfile_id.value); it != superseded.end()) gone = it->second;
    auto counts = st::stamp::cell_doc_counts_for_entry(*hidden.inner(), *e, nullptr);
    EXPECT_TRUE(counts);
    for (const auto& [cell, _] : *counts) {
      if (gone.count(cell)) continue;
      auto rows = st::drain::load_cell_rows(*hidden.inner(), "emb", cell, {e}, std::chrono::steady_clock::now());
      EXPECT_TRUE(rows) << (rows ? "" : rows.error().to_string());
      for (const auto& r : rows->rows) out[static_cast<StableId>(r.stable_id)] += 1;
    }
  }
  return out;
}

}  // namespace korvel::draintest
