// One placement of rows into cells for every caller: the vector-cell split of a write,
// the commit's cell packing and the drain must put a row in the same cell.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "runtime_bridge.h"
#include "superfile/vector/quant.h"
#include "supertable/drain/cell_assign.h"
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
                          n, {std::make_shared<const std::vector<float>>(rows.flat)}};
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
std::vector<uint32_t> packed_cells(const Rows& rows, const ClusterCentroids& grid, Metric metric) {
  std::vector<std::span<const float>> vectors;
  std::vector<korvel::StableId> ids;
  for (size_t i = 0; i < rows.encoded.size(); ++i) {
    vectors.push_back(std::span(rows.flat).subspan(i * kAssignDim, kAssignDim));
    ids.push_back(korvel::StableId(i));
  }
  wr::PackOptions opts;
  opts.metric = metric;
  auto groups = wr::assign_cells(vectors, ids, grid, opts, 7, assign_pool());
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

}  // namespace
