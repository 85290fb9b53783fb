// Table-level vector search over tables the real writer built, whose superfiles are
// cell-packed: recall@10 against a brute force over the live rows for every metric,
// with the user grid alone, with a hidden cell index beside undrained superfiles, with
// and without a stamped width law, with deletions; warm and cold readers agree.
#include <gtest/gtest.h>

#include <bit>

#include "cell_table_support.h"
#include "runtime_bridge.h"
#include "supertable/query/vector/global_search.h"
#include "supertable/query/vector/table_search.h"

namespace {

namespace qv = korvel::supertable::query::vector;
using tvtest::sch::Metric;

std::vector<float> query(uint32_t i) { return tvtest::mixture_rows(0, 1, 300 + i)[0].emb; }

using tvtest::ids_of;
using tvtest::recall;

// Average recall@10 over `n` queries; every hit live and distinct.
double mean_recall(const tvtest::CellTable& t, const korvel::supertable::table::SupertableReader& reader, int n) {
  double total = 0;
  for (int i = 0; i < n; ++i) {
    auto q = qv::calibrated_query({.column = "emb", .dim = tvtest::kDim, .metric = t.metric()}, query(i));
    auto hits = qv::vector_search_global_index(reader, "emb", q, 10, {});
    EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
    if (!hits) return 0;
    EXPECT_EQ(hits->size(), 10u);
    auto got = ids_of(*hits);
    EXPECT_EQ(std::set<korvel::StableId>(got.begin(), got.end()).size(), got.size()) << "a row came back twice";
    for (auto id : got) EXPECT_FALSE(t.deleted().count(id)) << "deleted row " << static_cast<long long>(id);
    total += recall(got, t.brute_force(query(i), 10));
  }
  return total / n;
}

// The three nearest live rows of each query, deleted.
std::vector<korvel::StableId> nearest_of_queries(const tvtest::CellTable& t, int n) {
  std::vector<korvel::StableId> out;
  for (int i = 0; i < n; ++i)
    for (auto id : t.brute_force(query(i), 3)) out.push_back(id);
  return out;
}

TEST(TableVectorCells, UserGridRecallWithDeletions) {
  for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot}) {
    SCOPED_TRACE(static_cast<int>(m));
    tvtest::CellTable t(m);
    t.append(tvtest::mixture_rows(0, 700, 1));
    t.append(tvtest::mixture_rows(0, 700, 2));
    bool cell_packed = false;
    for (const auto& e : t.entries()) cell_packed |= e->vector_layout == tvtest::mf::VectorLayout::MultiCellIvf;
    ASSERT_TRUE(cell_packed) << "the writer packs vector tables by cell";
    EXPECT_GE(mean_recall(t, t.reader(), 20), 0.95);

    // Deleted rows are body rows; the vector rows that hold them are numbered by cell.
    t.remove(nearest_of_queries(t, 20));
    EXPECT_GE(mean_recall(t, t.reader(), 20), 0.95);
  }
}

TEST(TableVectorCells, HiddenCellsAndUndrainedSuperfiles) {
  tvtest::mf::list::CellRoutingParams plain;
  plain.nprobe_min = 2;
  plain.nprobe_max = 4;
  plain.slack = 0.3f;
  plain.fine_nprobe = 8;
  auto lawful = plain;
  lawful.width_for_k = {2, 3, 6, 12};
  lawful.fine_for_k = {4, 8, 16, 32};
  lawful.rerank_for_k = {64, 400, 0, 0};
  for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot}) {
    for (const auto* routing : {&plain, &lawful}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(m) << (routing == &lawful ? " law" : " plain"));
      tvtest::CellTable user(m);
      user.append(tvtest::mixture_rows(0, 800, 3));
      const auto drained = user.snapshot();
      user.append(tvtest::mixture_rows(0, 500, 4));
      EXPECT_GE(mean_recall(user, user.reader(user.as_hidden_index(drained, *routing, {})), 15), 0.95);

      // Rows deleted after the drain: tombstoned in the user table, listed as deleted
      // ids in the index; more of them than k sit near each query.
      auto gone = nearest_of_queries(user, 15);
      user.remove(gone);
      EXPECT_GE(mean_recall(user, user.reader(user.as_hidden_index(drained, *routing, gone)), 15), 0.95);
    }
  }
}

TEST(TableVectorCells, WarmAndColdReadersAgree) {
  for (Metric m : {Metric::L2Sq, Metric::Cosine}) {
    tvtest::CellTable user(m);
    user.append(tvtest::mixture_rows(0, 600, 5));
    const auto drained = user.snapshot();
    user.append(tvtest::mixture_rows(0, 300, 6));
    tvtest::mf::list::CellRoutingParams routing;
    routing.nprobe_max = 3;
    routing.fine_nprobe = 4;
    auto reader = user.reader(user.as_hidden_index(drained, routing, {}));
    for (int i = 0; i < 5; ++i) {
      auto q = qv::calibrated_query({.column = "emb", .dim = tvtest::kDim, .metric = m}, query(i));
      auto cold = qv::vector_search_global_index(reader, "emb", q, 10, {});
      auto warm = qv::vector_search_global_index(reader, "emb", q, 10, {});
      ASSERT_TRUE(cold && warm);
      EXPECT_EQ(ids_of(*cold), ids_of(*warm));
      for (size_t j = 0; j < cold->size(); ++j) EXPECT_EQ((*cold)[j].score, (*warm)[j].score);
    }
  }
}

}  // namespace

#include "runtime_metrics/op_stats.h"
#include "utils/int128.h"

namespace {

// A hidden query served at a width above one pools its probes' 1-bit shortlists and
// reranks one table-wide shortlist; a pinned width keeps each cell's best too.
TEST(TableVectorCells, PooledShortlistOverHiddenCells) {
  tvtest::CellTable t(Metric::L2Sq);
  t.append(tvtest::mixture_rows(0, 900, 11));
  tvtest::mf::list::CellRoutingParams lawful;
  lawful.width_for_k = {2, 3, 6, 12};
  lawful.fine_nprobe = 8;
  auto hidden = t.as_hidden_index(t.snapshot(), lawful, {}).pinned_reader();
  auto cells = hidden.snapshot()->get_all_superfiles_loaded().value();
  for (std::optional<uint64_t> pin : {std::optional<uint64_t>{}, std::optional<uint64_t>{3}}) {
    SCOPED_TRACE(pin ? "pinned" : "law");
    double total = 0;
    auto stats = std::make_shared<korvel::runtime_metrics::op_stats::OpStatsCollector>();
    for (uint32_t i = 0; i < 10; ++i) {
      korvel::runtime_metrics::op_stats::CollectionScope scope(stats);
      qv::VectorSearchTuning tuning;
      tuning.width = pin;
      auto hits = qv::vector_fanout_over_superfiles(hidden, tuning, cells, "emb", query(i), 10, nullptr);
      ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
      ASSERT_EQ(hits->size(), 10u);
      total += recall(ids_of(*hits), t.brute_force(query(i), 10));
    }
    EXPECT_GE(total / 10, 0.95);
    EXPECT_GT(stats->vector_rows_reranked.load(), 0u);
  }
}

// With two reader threads a query's steps split between the caller and a helper
// (planning's scans, the cells' scans, the pooled rerank's shares), each taken by
// whichever thread is free: the hits must be those of one thread over the same rows,
// the same vectors with the same score bits.
TEST(TableVectorCells, TwoReaderThreadsGiveTheOneThreadHits) {
  korvel::runtime_bridge::CpuPool two("tv-two-{}", 2);
  tvtest::CellTable one_table(Metric::Cosine), two_table(Metric::Cosine, 8, &two);
  tvtest::mf::list::CellRoutingParams lawful;
  lawful.width_for_k = {2, 3, 6, 12};
  lawful.fine_nprobe = 8;
  std::vector<korvel::supertable::table::SupertableReader> readers;
  for (auto* t : {&one_table, &two_table}) {
    // One superfile's shortlist, long enough to be cut into shares.
    t->append(tvtest::mixture_rows(0, 8000, 11));
    readers.push_back(t->as_hidden_index(t->snapshot(), lawful, {}).pinned_reader());
  }
  auto stats = std::make_shared<korvel::runtime_metrics::op_stats::OpStatsCollector>();
  korvel::runtime_metrics::op_stats::CollectionScope scope(stats);
  for (std::optional<uint64_t> pin : {std::optional<uint64_t>{}, std::optional<uint64_t>{3}}) {
    qv::VectorSearchTuning tuning;
    tuning.width = pin;
    for (uint32_t i = 0; i < 30; ++i) {
      SCOPED_TRACE(::testing::Message() << (pin ? "pinned" : "law") << ", query " << i);
      std::vector<std::vector<std::pair<std::vector<float>, uint32_t>>> hits;
      for (size_t r = 0; r < readers.size(); ++r) {
        const auto& t = r == 0 ? one_table : two_table;
        auto cells = readers[r].snapshot()->get_all_superfiles_loaded().value();
        auto got = qv::vector_fanout_over_superfiles(readers[r], tuning, cells, "emb", query(i), 10, nullptr);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_EQ(got->size(), 10u);
        auto& out = hits.emplace_back();
        for (const auto& h : *got) out.emplace_back(t.vectors().at(h.stable_id.value()), std::bit_cast<uint32_t>(h.score));
      }
      EXPECT_EQ(hits[1], hits[0]);
    }
  }
  EXPECT_GT(stats->vector_rows_reranked.load(), 0u);
}

}  // namespace
