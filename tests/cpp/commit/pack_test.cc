/*
 * Checks how cells are spread over shards and what a vector append then commits. The grouping is
 * tested by itself on bare cell ids, while the other tests go through a real table on local disk.
 * One appends twice and reads the result back through a second handle, so that it judges what was
 * stored. The last appends a batch with two vector columns and expects an error with nothing
 * published.
 */
#include <gtest/gtest.h>

#include "commit_support.h"
#include "supertable/writer/cell_pack.h"

namespace korvel::committest {
namespace {

namespace wr = supertable::writer;

TEST(WriterCommitPack, CellsGoToShardCellModW) {
  // Gives every cell a dummy payload and keeps only the ids of the result, so the expectations
  // compare shard numbers and cell order alone.
  auto shards = [](std::vector<uint32_t> cells, size_t w) {
    std::vector<std::pair<uint32_t, int>> in;
    for (uint32_t c : cells) in.emplace_back(c, 0);
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
    for (auto& [s, cs] : wr::group_cells_by_packed_shard(std::move(in), w)) {
      std::vector<uint32_t> ids;
      for (auto& c : cs) ids.push_back(c.first);
      out.emplace_back(s, ids);
    }
    return out;
  };
  using Shards = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;
  // 9, 1 and 5 all leave 1 modulo 4 and share shard 1, in ascending order although 9 came first.
  EXPECT_EQ(shards({9, 0, 1, 2, 3, 4, 5}, 4), (Shards{{0, {0, 4}}, {1, {1, 5, 9}}, {2, {2}}, {3, {3}}}));
  // Shards that receive no cell are left out rather than returned empty.
  EXPECT_EQ(shards({5, 1}, 4), (Shards{{1, {1, 5}}}));
  // A width of zero cannot serve as a modulus; everything lands in shard 0.
  EXPECT_EQ(shards({7}, 0), (Shards{{0, {7}}}));
}

TEST(WriterCommitPack, VectorAppendPacksCellShardsInIdOrder) {
  testing::TempDir d;
  auto disk = local(d.path() / "t");
  auto t = Supertable::create(vector_options_on(disk));
  ASSERT_TRUE(t) << t.error().to_string();
  std::vector<int64_t> ns;
  for (int64_t i = 0; i < 200; ++i) ns.push_back(i);
  auto r = wr::append(*t, vector_rows_of(ns));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(wr::append(*t, vector_rows_of({1000, 1001})));  // against the recorded grid

  auto fresh = Supertable::open(vector_options_on(disk));
  ASSERT_TRUE(fresh);
  auto grid = fresh->current()->get_global_vector_index();
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->grid.n_cent(), 4u);
  uint32_t counted = 0;
  for (uint32_t c : grid->grid.counts()) counted += c;
  EXPECT_EQ(counted, 200u);  // trained on the first commit's rows only
  auto all = fresh->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all);
  for (const auto& e : *all) {
    EXPECT_EQ(e->vector_layout, supertable::manifest::VectorLayout::MultiCellIvf);
    EXPECT_TRUE(e->partition_hint);
  }
  auto rows = committed_rows(*fresh, *disk);
  ASSERT_EQ(rows.size(), 202u);
  std::set<int64_t> seen;
  // With 202 rows counted above, a failed insert would mean that one value was stored twice and
  // another lost.
  for (const auto& [_, n] : rows) EXPECT_TRUE(seen.insert(n).second) << n;
}

TEST(WriterCommitPack, SecondVectorColumnIsRefusedNotDropped) {
  testing::TempDir d;
  auto disk = local(d.path() / "t");
  auto schema = arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64()),
                               arrow::field("emb", arrow::fixed_size_list(arrow::float32(), 16)),
                               arrow::field("emb2", arrow::fixed_size_list(arrow::float32(), 16))});
  superfile::builder::VectorConfig a, b;
  a.column = "emb";
  b.column = "emb2";
  a.dim = b.dim = 16;
  auto o = supertable::options::SupertableOptions::make(schema, {}, {a, b});
  ASSERT_TRUE(o);
  o->storage = disk;
  o->hidden_cell_count = o->user_cell_count = 2;
  // Creating a table with two vector columns succeeds; the refusal comes only at append.
  auto t = Supertable::create(*o);
  ASSERT_TRUE(t) << t.error().to_string();
  auto one = vector_rows_of({1, 2, 3});
  // Reuses the emb data at index 3, giving the batch the schema's four columns, so a mismatched
  // batch is not what causes the error.
  auto two = one->AddColumn(3, arrow::field("emb2", arrow::fixed_size_list(arrow::float32(), 16)), one->column(2));
  ASSERT_TRUE(two.ok());
  auto r = wr::append(*t, *two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::KorvelError::Kind::Unsupported);
  EXPECT_NE(r.error().message().find("`emb2` would be lost"), std::string::npos) << r.error().message();
  EXPECT_TRUE(t->current()->superfile_list().superfiles.empty());
}

}  // namespace
}  // namespace korvel::committest
