/*
 * Drives the build that turns buffered batches into one superfile, and the two helpers that packed
 * shards rely on. Batches made against a table's snapshot go through a request with a scratch
 * directory, and the result is judged by its row count, id range, mapped bytes and files left
 * behind. Ids must rise strictly in signed order across the whole shard, a rule the tests check
 * both for whole batches and for rows picked by index. Failures come back as typed build errors,
 * whose text is partly pinned here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "superfile/ids/packed_ids.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/writer/shard_build.h"
#include "writer_support.h"
#include "utils/int128.h"

namespace korvel::writertest {
namespace {

using supertable::error::BuildError;
using wr::BufferedBatch;
using wr::ShardBuildRequest;
using wr::VectorColumnView;

// The request keeps the snapshot's address, so the caller's snapshot has to stay alive until the
// build returns; the tests hold it in a local for that reason.
ShardBuildRequest request(const mf::ManifestSnapshot& snap, const std::vector<BufferedBatch>& batches,
                          const std::filesystem::path& scratch) {
  ShardBuildRequest r;
  r.batches = batches;
  r.snapshot = &snap;
  r.scratch_dir = scratch;
  return r;
}

TEST(WriterShardBuild, BuildsAReadableSuperfileAndLeavesNoFile) {
  StoredTable t;
  auto snap = t.table.current();
  testing::TempDir scratch;
  // Signed order: negative ids first; an empty batch in the middle changes nothing.
  std::vector<BufferedBatch> batches{buffered(*snap, id_range(-40, 30), 1), buffered(*snap, {}, 2),
                                     buffered(*snap, id_range(5, 60), 3)};
  // 30 ids from -40 end at -11 and 60 ids from 5 end at 64, which gives 90 rows and a range of -40
  // to 64.
  auto out = wr::build_one_shard_with_layout(request(*snap, batches, scratch.path()));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->n_rows, 90u);
  EXPECT_EQ(out->id_min, StableId{-40});
  EXPECT_EQ(out->id_max, StableId{64});
  EXPECT_EQ(files_in(scratch.path()), 0u);  // the bytes live on in the mapping only

  // The scratch directory is already empty here, so the reader works from the mapped bytes alone
  // and the mapping must outlive its file.
  auto reader = superfile::reader::SuperfileReader::open_with(out->bytes, true);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ((*reader)->n_docs(), 90u);
  EXPECT_TRUE((*reader)->fts());
  EXPECT_TRUE((*reader)->vector_reader());
  // The lowest id, the first id after the empty batch and the highest id: the lookup has to work
  // across the sign change and the batch borders.
  auto found = (*reader)->id_lookup_many(std::vector<StableId>{-40, 5, 64});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 3u);
  // Statistics for the id column (field 0) and the scalar user column n.
  EXPECT_TRUE(out->scalar_stats.contains(0));
  EXPECT_TRUE(out->scalar_stats.contains(*snap->field_id("n")));

  // The bytes are plain Parquet to any other reader.
  auto path = scratch.path() / "copy.parquet";
  // The stream is a temporary that ends with this statement, so the copy is flushed and closed
  // before the child process reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out->bytes.data()),
                                              static_cast<std::streamsize>(out->bytes.size()));
  // Needs python3 with pyarrow on the machine; the script exits with 0 only for 90 rows whose
  // first three columns are _id, title and n in that order.
  const std::string cmd = "python3 -c \"import pyarrow.parquet as pq, sys; t = pq.read_table(sys.argv[1]); "
                          "sys.exit(0 if t.num_rows == 90 and t.column_names[:3] == ['_id', 'title', 'n'] else 1)\" " +
                          path.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(WriterShardBuild, RefusesRowsOutOfStableIdOrder) {
  StoredTable t;
  auto snap = t.table.current();
  testing::TempDir scratch;
  struct Case {
    const char* what;
    std::vector<std::vector<StableId>> batches;
  };
  // The order is strict, so an equal neighbour is refused like a smaller one, and the last id of a
  // batch is compared with the first of the next. The last case needs a signed comparison: read as
  // unsigned, -1 would be the largest id and would pass.
  const std::vector<Case> cases{
      {"descending inside a batch", {{1, 2, 4, 3}}},
      {"repeated id", {{1, 2, 2, 3}}},
      {"second batch starts below the first", {{10, 11}, {5, 6}}},
      {"negative after positive", {{1}, {-1}}},
  };
  for (const auto& c : cases) {
    std::vector<BufferedBatch> batches;
    for (const auto& ids : c.batches) batches.push_back(buffered(*snap, ids));
    auto out = wr::build_one_shard_with_layout(request(*snap, batches, scratch.path()));
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind(), BuildError::Kind::Store) << c.what;
    EXPECT_NE(out.error().to_string().find("not in ascending stable-id order"), std::string::npos)
        << c.what << ": " << out.error().to_string();
    // The cases share one scratch directory, so a file left by a refused build would also show up
    // in the cases after it.
    EXPECT_EQ(files_in(scratch.path()), 0u) << c.what;
  }
}

TEST(WriterShardBuild, EdgeShardsAndFailures) {
  StoredTable t;
  auto snap = t.table.current();
  testing::TempDir scratch;

  // No rows: zero ids and count, no superfile body to map.
  std::vector<BufferedBatch> none{buffered(*snap, {})};
  auto empty = wr::build_one_shard_with_layout(request(*snap, none, scratch.path()));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->n_rows, 0u);
  EXPECT_EQ(empty->id_min, 0);
  EXPECT_EQ(empty->id_max, 0);

  // A first column that is not Decimal128 names the table's id column.
  auto bad = buffered(*snap, {1, 2});
  auto cols = bad.batch->columns();
  // The column and its schema field are changed together, so the batch agrees with itself and it
  // is the build's own type check that refuses it. The field keeps the name _id because the error
  // must quote it.
  cols[0] = bad.batch->column(2);  // int64
  auto fields = bad.batch->schema()->fields();
  fields[0] = arrow::field("_id", arrow::int64());
  bad.batch = arrow::RecordBatch::Make(arrow::schema(fields), 2, cols);
  std::vector<BufferedBatch> wrong{bad};
  auto typed = wr::build_one_shard_with_layout(request(*snap, wrong, scratch.path()));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind(), BuildError::Kind::IdColumnType);
  EXPECT_NE(typed.error().to_string().find("<id column not Decimal128 at runtime>"), std::string::npos);
  EXPECT_NE(typed.error().to_string().find("\"_id\""), std::string::npos) << typed.error().to_string();

  // A scratch directory that cannot take files.
  std::vector<BufferedBatch> rows{buffered(*snap, {1, 2, 3})};
  auto missing = wr::build_one_shard_with_layout(request(*snap, rows, scratch.path() / "no" / "such"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), BuildError::Kind::Store);
  EXPECT_NE(missing.error().to_string().find("superfile store: shard temp create: "), std::string::npos)
      << missing.error().to_string();
}

TEST(WriterShardBuild, VectorColumnViewFindsRowsAcrossBatches) {
  auto mem = memory_table();
  auto snap = mem.current();
  std::vector<BufferedBatch> batches{buffered(*snap, {1, 2, 3}, 1), buffered(*snap, {}, 2),
                                     buffered(*snap, {4, 5}, 3)};
  auto view = VectorColumnView::over(batches, 0, kDim);
  // Running row totals with one entry more than there are batches: 0, 0+3, 3+0, 3+2. The last
  // entry is the total, so row 5 is the first one out of range.
  EXPECT_EQ(view.starts, (std::vector<uint64_t>{0, 3, 3, 5}));
  const auto& first = *batches[0].vectors[0];
  const auto& third = *batches[2].vectors[0];
  struct Case {
    uint64_t row;
    const float* expect;  // null: out of range
  };
  // Row 3 is the delicate one: both the empty second batch and the third start at 3, and the row
  // belongs to the third. Row 4 is then 4-3=1 row into that batch, at offset kDim.
  for (const Case& c : {Case{0, first.data()}, Case{2, first.data() + 2 * kDim}, Case{3, third.data()},
                        Case{4, third.data() + kDim}, Case{5, nullptr}, Case{900, nullptr}}) {
    auto r = view.row(c.row);
    if (!c.expect) {
      ASSERT_FALSE(r) << c.row;
      EXPECT_EQ(r.error().to_string(), "superfile store: vector row " + std::to_string(c.row) + " out of buffered range");
      continue;
    }
    ASSERT_TRUE(r) << c.row;
    ASSERT_EQ(r->size(), kDim);
    // Addresses are compared, not values: a row is a window into the batch's own vector buffer, so
    // the batches must outlive the rows taken from the view.
    EXPECT_EQ(r->data(), c.expect) << c.row;
  }
}

TEST(WriterShardBuild, PackedShardHalfGathersRowsInIndexOrder) {
  StoredTable t;
  auto snap = t.table.current();
  auto all = buffered(*snap, id_range(100, 40), 7);
  std::vector<BufferedBatch> batches{all};
  std::vector<VectorColumnView> views{VectorColumnView::over(batches, 0, kDim)};

  // Index i holds id 100+i, so indices 1 to 39 give the id range 101 to 139.
  std::vector<uint32_t> picked{1, 4, 9, 30, 39};
  auto body = wr::build_shard_parquet_and_fts(all.batch, views, picked, *snap);
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(body->n_rows, 5u);
  EXPECT_EQ(body->id_min, StableId{101});
  EXPECT_EQ(body->id_max, StableId{139});
  EXPECT_EQ(body->builder.doc_count(), 5u);

  // Indices out of id order would scatter the id range: refused before the builder.
  std::vector<uint32_t> shuffled{4, 1};
  auto refused = wr::build_shard_parquet_and_fts(all.batch, views, shuffled, *snap);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("not in ascending stable-id order"), std::string::npos);

  // The indices ascend, so order is no ground for refusal; 40 is one past the last index of a
  // 40-row batch.
  std::vector<uint32_t> past{2, 40};
  auto beyond = wr::build_shard_parquet_and_fts(all.batch, views, past, *snap);
  ASSERT_FALSE(beyond);
}

}  // namespace
}  // namespace korvel::writertest
