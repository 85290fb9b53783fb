// Centroid summaries held by a snapshot: stripping, prewarming, the user-centroid cache
// and exact cell distances.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "superfile/builder/options.h"
#include "supertable/manifest/centroid_summaries.h"
#include "supertable/schema/table_schema.h"

namespace korvel::supertable::manifest {
namespace {

// emb: field 2, four dimensions, seed 42.
std::shared_ptr<const schema::TableSchema> vector_schema() {
  // The 2 that keys the encoders and the vector summaries in these tests stands for emb in this
  // schema, so the schema and summarised() have to be changed together.
  auto user = arrow::schema({arrow::field("title", arrow::utf8()),
                             arrow::field("emb", arrow::fixed_size_list(arrow::float32(), 4))});
  superfile::builder::VectorConfig emb;
  emb.column = "emb";
  emb.dim = 4;
  emb.rot_seed = 42;
  return std::make_shared<const schema::TableSchema>(schema::TableSchema::from_options(*user, {}, {emb}));
}

const std::vector<float> kFour = {1, 0, 0, 0, 0, 2, 0, 0};  // two centroids of 4

// Gives each centroid a count of 1: eight values of dimension 4 make two centroids with counts {1,
// 1}. The counts are sized before the values are moved away.
ClusterCentroids set_of(std::vector<float> values, uint32_t dim) {
  std::vector<uint32_t> counts(values.size() / dim, 1);
  return *ClusterCentroids::make(std::move(values), std::move(counts), dim);
}

// Cells: 5 (dim 4), 6 (dim 3, another dimension), and one without a cell id (dim 4).
std::shared_ptr<SuperfileEntry> summarised() {
  auto e = std::make_shared<SuperfileEntry>();
  // Every call makes a new id, so cache lookups have to use the id of the entry at hand.
  e->superfile_id.value = Uuid::new_v4();
  VectorSummary s;
  s.cells.push_back({5, set_of(kFour, 4)});
  s.cells.push_back({6, set_of({1, 2, 3, 4, 5, 6}, 3)});
  s.cells.push_back({std::nullopt, set_of({0, 0, 3, 0}, 4)});
  e->vector_summary.emplace(2, std::move(s));
  return e;
}

TEST(SnapshotCentroids, StripKeepsCodesAndCountsOfSoleOwnersOnly) {
  auto ts = vector_schema();
  const auto encoders = admit_encoders(*ts);
  ASSERT_EQ(encoders.size(), 1u);
  const auto& ctx = encoders.at(2);
  // Reference codes, encoded straight from the raw centroids. Both stripping and prewarming must
  // arrive at exactly these.
  const auto want = *set_of(kFour, 4).build_admit_codes(*ctx.rotation, ctx.quantizer, ctx.rot_seed);

  std::vector<std::shared_ptr<const SuperfileEntry>> list{summarised(), summarised()};
  // This second owner is what protects the entry. It has to be taken before the strip, which drops
  // centroids only from entries that the list alone holds.
  auto held_elsewhere = list[1];
  strip_summary_centroids(list, *ts);
  const auto& cells = list[0]->vector_summary.at(2).cells;
  // Stripping drops the float centroids but leaves the counts and the codes. The codes must be
  // built first, because they can't be derived once the floats are gone.
  EXPECT_TRUE(cells[0].clusters.stripped());
  EXPECT_TRUE(cells[0].clusters.centroids().empty());
  EXPECT_EQ(cells[0].clusters.counts(), (std::vector<uint32_t>{1, 1}));
  ASSERT_TRUE(cells[0].clusters.has_admit_codes());
  EXPECT_EQ(*cells[0].clusters.admit_codes(), want);
  // Another dimension is left alone.
  EXPECT_FALSE(cells[1].clusters.stripped());
  EXPECT_FALSE(cells[1].clusters.has_admit_codes());
  // A shared entry keeps its centroids.
  EXPECT_FALSE(held_elsewhere->vector_summary.at(2).cells[0].clusters.stripped());

  // Prewarming afterwards builds the shared entry's codes, nothing for stripped sets or
  // other dimensions, and the same codes a query would.
  prewarm_summary_admit_slabs(list, *ts, nullptr);
  // Read through the other owner's pointer, so the codes must have been added to the shared entry
  // itself and not to a copy placed in the list.
  const auto& shared_cells = held_elsewhere->vector_summary.at(2).cells;
  ASSERT_TRUE(shared_cells[0].clusters.has_admit_codes());
  EXPECT_EQ(*shared_cells[0].clusters.admit_codes(), want);
  EXPECT_FALSE(shared_cells[0].clusters.stripped());
  EXPECT_FALSE(shared_cells[1].clusters.has_admit_codes());
  EXPECT_EQ(*cells[0].clusters.admit_codes(), want);

  // A table without vector columns: nothing happens.
  schema::TableSchema plain;
  std::vector<std::shared_ptr<const SuperfileEntry>> other{summarised()};
  strip_summary_centroids(other, plain);
  prewarm_summary_admit_slabs(other, plain, nullptr);
  EXPECT_FALSE(other[0]->vector_summary.at(2).cells[0].clusters.stripped());
  EXPECT_FALSE(other[0]->vector_summary.at(2).cells[0].clusters.has_admit_codes());
}

TEST(SnapshotCentroids, UserCentroidCacheAndExactDistances) {
  auto e = summarised();
  auto p = std::make_shared<part::ManifestPart>();
  p->superfiles.push_back(e);
  std::vector<std::shared_ptr<const part::ManifestPart>> parts{p};
  auto cache = UserCentroidCache::from_parts(parts, 9);
  EXPECT_EQ(cache.version(), 9u);
  // A lookup needs the superfile id, the field and the cell id together. An unknown cell, such as
  // 7, or an unknown field, such as 3, gives a null pointer.
  auto five = cache.cell(e->superfile_id, 2, 5);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(*five, kFour);
  EXPECT_EQ(cache.cell(e->superfile_id, 2, 7), nullptr);
  // A cell without an id is cached as well and is found by passing nullopt.
  auto unnamed = cache.cell(e->superfile_id, 2, std::nullopt);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(*unnamed, (std::vector<float>{0, 0, 3, 0}));
  EXPECT_EQ(cache.cell(e->superfile_id, 3, 5), nullptr);

  // Parts whose summaries were stripped give an empty cache.
  std::vector<std::shared_ptr<const SuperfileEntry>> list{summarised()};
  // The strip has to come before the entry is put into a part, since the part would be a second
  // owner and the centroids would stay.
  strip_summary_centroids(list, *vector_schema());
  auto stripped_part = std::make_shared<part::ManifestPart>();
  stripped_part->superfiles = {list[0]};
  auto& mixed = const_cast<SuperfileEntry&>(*list[0]);
  // The cell of dimension 3 is never stripped, so its centroids would otherwise still be there for
  // the cache to pick up.
  mixed.vector_summary.at(2).cells.erase(mixed.vector_summary.at(2).cells.begin() + 1);  // drop the other dim
  std::vector<std::shared_ptr<const part::ManifestPart>> stripped_parts{stripped_part};
  EXPECT_TRUE(UserCentroidCache::from_parts(stripped_parts, 1).empty());

  // Exact distances, directly named and through the caller's table.
  const auto set = set_of(kFour, 4);
  const std::vector<float> q = {1, 1, 0, 0};
  const std::vector<uint32_t> table = {1, 0};
  // The second candidate is an index into the table, and table[0] is 1, so it means cell 1. The
  // two candidates therefore cover both cells of the set.
  const std::vector<CellCandidateRef> cands = {DirectCell{0}, CellTableIndex{0}};
  auto d = exact_cell_distances(q, Metric::L2Sq, set, cands, table);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  // Results carry the resolved cell number, in candidate order. From (1, 1, 0, 0) the squared
  // distance to (1, 0, 0, 0) is 0 + 1 = 1, and to (0, 2, 0, 0) it is 1 + 1 = 2, with no square
  // root taken.
  EXPECT_EQ((*d)[0], (std::pair<uint32_t, float>{0, 1.0f}));
  EXPECT_EQ((*d)[1], (std::pair<uint32_t, float>{1, 2.0f}));
  // Both the table and the set have two entries, so 2 is the first index out of range for either
  // and must fail.
  const std::vector<CellCandidateRef> beyond_table = {CellTableIndex{2}};
  EXPECT_FALSE(exact_cell_distances(q, Metric::L2Sq, set, beyond_table, table));
  const std::vector<CellCandidateRef> beyond_set = {DirectCell{2}};
  EXPECT_FALSE(exact_cell_distances(q, Metric::L2Sq, set, beyond_set));
  // A stripped set has no floats left to measure against, so the call fails even though the same
  // candidates worked above.
  EXPECT_FALSE(exact_cell_distances(q, Metric::L2Sq, list[0]->vector_summary.at(2).cells[0].clusters, cands, table));
}

}  // namespace
}  // namespace korvel::supertable::manifest
