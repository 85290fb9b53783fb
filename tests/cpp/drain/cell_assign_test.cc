// One placement of rows into cells for every caller: the vector-cell split of a write,
// the commit's cell packing and the drain must put a row in the same cell.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <random>
#include <vector>

#include "runtime_bridge.h"
#include "superfile/vector/quant.h"
#include "supertable/drain/cell_assign.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/opann/coarse_router.h"
#include "supertable/opann/split_plan.h"
#include "supertable/writer/cell_grid.h"
#include "supertable/writer/cell_pack.h"

namespace {

using korvel::superfile::vector::ClusterCentroids;
using korvel::superfile::vector::EncodedCellRow;
using korvel::superfile::vector::Metric;
using korvel::superfile::vector::RerankCodec;
namespace drain = korvel::supertable::drain;
namespace wr = korvel::supertable::writer;

constexpr uint32_t kAssignDim = 8;

korvel::runtime_bridge::CpuPool& assign_pool() {
  static auto* pool = new korvel::runtime_bridge::CpuPool("cell-assign-{}", 3);
  return *pool;
}

EncodedCellRow sq16_encoded(const std::vector<float>& v) {
  EncodedCellRow r;
  r.codec = RerankCodec::Sq16;
  for (float x : v) {
    const auto code = uint16_t(std::lround((std::clamp(x, -1.0f, 1.0f) + 1.0f) / korvel::superfile::vector::kSq16Step));
    r.codes.push_back(uint8_t(code));
    r.codes.push_back(uint8_t(code >> 8));
  }
  return r;
}

// `cells` centroids, cell c peaked on axis c % dim (and c / dim + 1 further on), with
// `empty` cells holding no rows and the last cell a copy of the one before it.
ClusterCentroids axis_grid(uint32_t cells, const std::vector<uint32_t>& empty) {
  std::vector<float> c(size_t(cells) * kAssignDim, -0.2f);
  for (uint32_t i = 0; i < cells; ++i) {
    c[i * kAssignDim + i % kAssignDim] = 0.8f;
    c[i * kAssignDim + (i % kAssignDim + i / kAssignDim + 1) % kAssignDim] += 0.3f * float(i / kAssignDim);
  }
  std::copy_n(c.begin() + (cells - 2) * kAssignDim, kAssignDim, c.begin() + (cells - 1) * kAssignDim);
  std::vector<uint32_t> counts(cells, 4);
  for (uint32_t e : empty) counts[e] = 0;
  return *ClusterCentroids::make(std::move(c), std::move(counts), kAssignDim);
}

// Rows scattered around every centroid, as the drain holds them (encoded) and as a
// writer holds them (the same values in fp32).
struct Rows {
  std::vector<drain::Row> encoded;
  std::vector<float> flat;
};
Rows rows_around(const ClusterCentroids& grid, size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> noise(0, 0.15f);
  Rows out;
  for (size_t i = 0; i < n; ++i) {
    const auto centre = *grid.centroid(uint32_t(i % grid.n_cent()));
    std::vector<float> v(centre.begin(), centre.end());
    for (auto& x : v) x += noise(g);
    drain::Row r;
    r.stable_id = i;
    r.row = sq16_encoded(v);
    auto back = korvel::supertable::opann::dequantize_row(r.row, kAssignDim);
    out.flat.insert(out.flat.end(), back->begin(), back->end());
    out.encoded.push_back(std::move(r));
  }
  return out;
}

// The cell the vector-cell split of a write gives each row.
std::vector<uint32_t> split_cells(const Rows& rows, const ClusterCentroids& grid, Metric metric) {
  const size_t n = rows.encoded.size();
  arrow::Int64Builder b;
  for (size_t i = 0; i < n; ++i) (void)b.Append(int64_t(i));
  std::shared_ptr<arrow::Array> ids;
  (void)b.Finish(&ids);
  wr::BufferedBatch batch{arrow::RecordBatch::Make(arrow::schema({arrow::field("row", arrow::int64())}), int64_t(n), {ids}),
                          n, {wr::VectorRun::of_owned(rows.flat)}};
  auto split = korvel::runtime_bridge::run_on_pool(&assign_pool(), "split",
                                                   [&] { return wr::split_buffer_by_cell({batch}, grid, metric); });
  std::vector<uint32_t> out(n, UINT32_MAX);
  for (const auto& [cell, parts] : **split)
    for (const auto& p : parts) {
      const auto& col = static_cast<const arrow::Int64Array&>(*p.batch->column(0));
      for (int64_t i = 0; i < col.length(); ++i) out[size_t(col.Value(i))] = cell;
    }
  return out;
}

// The primary cell the commit's cell packing gives each row.
// The rows as the commit packing takes them: each row's vector, and its number as id.
struct CommitRows {
  std::vector<std::span<const float>> vectors;
  std::vector<korvel::StableId> ids;
};

CommitRows commit_rows(const Rows& rows) {
  CommitRows out;
  for (size_t i = 0; i < rows.encoded.size(); ++i) {
    out.vectors.push_back(std::span(rows.flat).subspan(i * kAssignDim, kAssignDim));
    out.ids.push_back(korvel::StableId(i));
  }
  return out;
}

std::vector<uint32_t> packed_cells(const Rows& rows, const ClusterCentroids& grid, Metric metric) {
  const auto [vectors, ids] = commit_rows(rows);
  wr::PackOptions opts;
  opts.metric = metric;
  auto groups = wr::assign_commit_rows(vectors, ids, grid, opts, 7, assign_pool());
  std::vector<uint32_t> out(rows.encoded.size(), UINT32_MAX);
  for (const auto& g : *groups)
    for (const auto& r : g.rows)
      if (r.primary) out[r.row] = g.cell;
  return out;
}

TEST(DrainCellAssign, WriterPackingAndDrainPlaceEachRowInOneCell) {
  // Cells 1 and 3 hold no rows yet: a first drain fills such cells, so a write must too.
  // The last cell repeats the one before it: its rows go to the lower one.
  struct Case {
    uint32_t cells;
    bool through_split;  // the write's split ranks every cell; compare it up to 48 cells
  };
  for (const auto& c : {Case{6, true}, Case{40, true}, Case{60, false}}) {
    for (Metric metric : {Metric::L2Sq, Metric::Cosine, Metric::NegDot}) {
      SCOPED_TRACE(testing::Message() << c.cells << " cells, metric " << int(metric));
      const auto grid = axis_grid(c.cells, {1, 3});
      const auto rows = rows_around(grid, 3000, c.cells);
      auto drained = drain::assign_rows_to_cells(rows.encoded, grid, metric, 7, assign_pool());
      ASSERT_TRUE(drained);
      EXPECT_EQ(packed_cells(rows, grid, metric), *drained);
      if (c.through_split) EXPECT_EQ(split_cells(rows, grid, metric), *drained);
      std::map<uint32_t, size_t> per_cell;
      for (uint32_t cell : *drained) ++per_cell[cell];
      if (metric == Metric::L2Sq) {
        EXPECT_GT(per_cell[1], 0u);
        EXPECT_GT(per_cell[3], 0u);
        EXPECT_EQ(per_cell.count(c.cells - 1), 0u);
      }
    }
  }
}

TEST(DrainCellAssign, ReplicaBudgetsAndBorderCandidates) {
  namespace opann = korvel::supertable::opann;
  struct Case {
    uint64_t rows;
    float factor;
    uint64_t budget;
  } cases[] = {
      {10, 1.5f, 5},     {10, 5.0f, 30},   {100, 1.5f, 50}, {100, 10.0f, 300},  // capped at 3 n
      {100, 1.1f, 11},   // the f32 1.1 lies above 1.1: ceil(110.0000024) = 111
      {10, 1.0f, 0},     {10, 0.5f, 0},    {10, -3.0f, 0},  {10, std::nanf(""), 0},
      {10, INFINITY, 0}, {0, 2.0f, 0},     {3, 1.0001f, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opann::replica_budget(c.rows, c.factor), c.budget) << c.rows << " rows at " << c.factor;

  // Nearest the border first in IEEE total order (-0 before +0); equal margins keep row
  // order, then runner-up order.
  auto a = [](std::vector<std::pair<uint32_t, float>> ups) {
    opann::BoundaryAssignment out;
    for (size_t i = 0; i < ups.size(); ++i) out.runner_ups[i] = opann::RunnerUp{ups[i].first, ups[i].second};
    return out;
  };
  const std::vector<opann::BoundaryAssignment> assigned{a({{1, 0.5f}, {2, 0.0f}}), a({}), a({{3, -0.0f}, {4, 0.5f}}),
                                                        a({{5, 0.25f}, {6, 0.5f}, {7, 0.5f}})};
  const std::vector<opann::ReplicaCandidate> want{{2, 3, -0.0f}, {0, 2, 0.0f}, {3, 5, 0.25f}, {0, 1, 0.5f},
                                                  {2, 4, 0.5f},  {3, 6, 0.5f}, {3, 7, 0.5f}};
  const auto got = opann::replica_candidates(assigned);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].row, want[i].row) << i;
    EXPECT_EQ(got[i].cell, want[i].cell) << i;
    EXPECT_EQ(std::signbit(got[i].margin), std::signbit(want[i].margin)) << i;
  }
}

// The drain and the commit's packing choose the same replicas: the budget's first
// border candidates of the same assignments, never in the row's own cell.
TEST(DrainCellAssign, DrainAndCommitPackingReplicateTheSameRows) {
  namespace opann = korvel::supertable::opann;
  for (uint32_t cells : {6u, 60u}) {
    SCOPED_TRACE(cells);
    const auto grid = axis_grid(cells, {1});
    const auto rows = rows_around(grid, 2000, cells + 5);
    auto drained = drain::assign_drain_rows(rows.encoded, grid, Metric::L2Sq, 7, nullptr, assign_pool());
    ASSERT_TRUE(drained);
    auto candidates = opann::replica_candidates(*drained);
    const uint64_t budget = opann::replica_budget(rows.encoded.size(), 1.1f);
    ASSERT_GT(candidates.size(), budget) << "the fixture must have more border rows than the budget";
    candidates.resize(budget);
    std::set<std::pair<uint32_t, uint32_t>> from_drain;  // (row, cell)
    for (const auto& c : candidates) {
      EXPECT_NE(c.cell, (*drained)[c.row].primary);
      from_drain.emplace(uint32_t(c.row), c.cell);
    }

    const auto [vectors, ids] = commit_rows(rows);
    wr::PackOptions opts;
    opts.replica_factor = 1.1f;
    auto groups = wr::assign_commit_rows(vectors, ids, grid, opts, 7, assign_pool());
    ASSERT_TRUE(groups);
    std::set<std::pair<uint32_t, uint32_t>> from_commit;
    size_t primaries = 0;
    for (const auto& g : *groups) {
      bool replicas_started = false;
      for (const auto& r : g.rows) {
        if (r.primary) {
          ++primaries;
          EXPECT_FALSE(replicas_started) << "primaries come first in a cell";
          EXPECT_EQ(g.cell, (*drained)[r.row].primary);
        } else {
          replicas_started = true;
          from_commit.emplace(r.row, g.cell);
        }
      }
    }
    EXPECT_EQ(primaries, rows.encoded.size());
    EXPECT_EQ(from_commit, from_drain);
  }
}

// Through the coarse router the drain keeps each row's primary and its borders, which
// the replica budget draws on.
TEST(DrainCellAssign, RoutedAssignmentsKeepPrimariesAndBorders) {
  const auto grid = axis_grid(64, {});
  const auto rows = rows_around(grid, 1500, 11);
  auto router = korvel::supertable::opann::build_coarse_router(grid, Metric::Cosine);
  ASSERT_TRUE(router);
  auto bordered = drain::assign_drain_rows(rows.encoded, grid, Metric::Cosine, 7, &*router, assign_pool());
  auto primaries = drain::assign_rows_through_router(rows.encoded, grid, Metric::Cosine, *router, assign_pool());
  ASSERT_TRUE(bordered);
  ASSERT_TRUE(primaries);
  ASSERT_EQ(bordered->size(), primaries->size());
  size_t with_borders = 0;
  for (size_t i = 0; i < primaries->size(); ++i) {
    EXPECT_EQ((*bordered)[i].primary, (*primaries)[i]);
    if ((*bordered)[i].runner_ups[0]) ++with_borders;
  }
  EXPECT_GT(with_borders, 0u);
  EXPECT_TRUE(drain::assign_drain_rows(std::vector<drain::Row>{}, grid, Metric::Cosine, 7, &*router, assign_pool())->empty());
}

}  // namespace

namespace {

// Rows of a residual codec against two shared rulers, as a drain reads them.
std::vector<drain::Row> sq8_rows(const ClusterCentroids& grid, size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::shared_ptr<const std::vector<float>>> scales, offsets;
  for (float s : {0.004f, 0.006f}) {
    scales.push_back(std::make_shared<const std::vector<float>>(kAssignDim, s));
    offsets.push_back(std::make_shared<const std::vector<float>>(kAssignDim, -0.5f));
  }
  std::vector<drain::Row> out;
  for (size_t i = 0; i < n; ++i) {
    drain::Row r;
    r.stable_id = 1000 + i;
    r.local_row_id = uint32_t(i);
    r.rabitq.assign(1, uint8_t(i));
    r.row.codec = RerankCodec::Sq8Residual;
    r.row.scale = scales[i % 2];
    r.row.offset = offsets[i % 2];
    const auto centre = *grid.centroid(uint32_t(i % grid.n_cent()));
    for (uint32_t d = 0; d < kAssignDim; ++d) {
      const float v = (centre[d] + 0.5f) / (*r.row.scale)[d] + float(byte(g) % 40) - 20.0f;
      r.row.codes.push_back(uint8_t(std::clamp(v, 0.0f, 255.0f)));
      r.row.residuals.push_back(uint8_t(byte(g)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Rows held flat are placed as their materialized rows are, on every path: nearest cell,
// borders, and through the router.
TEST(DrainCellAssign, FlatRowsArePlacedAsTheirMaterializedRows) {
  namespace opann = korvel::supertable::opann;
  auto same = [](const std::vector<opann::BoundaryAssignment>& a, const std::vector<opann::BoundaryAssignment>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].primary, b[i].primary) << i;
      ASSERT_EQ(a[i].runner_ups, b[i].runner_ups) << i;
    }
  };
  for (uint32_t cells : {6u, 64u}) {
    SCOPED_TRACE(cells);
    const auto grid = axis_grid(cells, {1});
    for (bool sq16 : {false, true}) {
      const auto rows = sq16 ? rows_around(grid, 1500, cells).encoded : sq8_rows(grid, 1500, cells);
      auto flat = korvel::superfile::vector::FlatIvfRows::from_rows(rows, kAssignDim);
      ASSERT_TRUE(flat) << flat.error().to_string();
      for (Metric m : {Metric::L2Sq, Metric::Cosine}) {
        auto a = drain::assign_rows_to_cells(rows, grid, m, 7, assign_pool());
        auto b = drain::assign_rows_to_cells(*flat, grid, m, 7, assign_pool());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        auto c = drain::assign_drain_rows(rows, grid, m, 7, nullptr, assign_pool());
        auto d = drain::assign_drain_rows(*flat, grid, m, 7, nullptr, assign_pool());
        ASSERT_TRUE(c && d);
        same(*c, *d);
      }
      if (cells < 64) continue;
      auto router = opann::build_coarse_router(grid, Metric::Cosine);
      ASSERT_TRUE(router);
      auto e = drain::assign_drain_rows(rows, grid, Metric::Cosine, 7, &*router, assign_pool());
      auto f = drain::assign_drain_rows(*flat, grid, Metric::Cosine, 7, &*router, assign_pool());
      ASSERT_TRUE(e && f);
      same(*e, *f);
      auto g = drain::assign_rows_through_router(*flat, grid, Metric::Cosine, *router, assign_pool());
      ASSERT_TRUE(g);
      for (size_t i = 0; i < g->size(); ++i) ASSERT_EQ((*g)[i], (*e)[i].primary);
    }
  }
}

}  // namespace
