// The decoded scalar cache: keys, the byte bound and least-recently-used eviction.
#include <arrow/api.h>
#include <arrow/util/byte_size.h>
#include <gtest/gtest.h>

#include "supertable/reader_cache/decoded_scalar_cache.h"

namespace korvel::querytest {
namespace {

using supertable::manifest::SuperfileId;
using supertable::manifest::Uuid;
using supertable::reader_cache::DecodedScalarCache;

std::shared_ptr<arrow::RecordBatch> batch(int64_t rows) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < rows; ++i) (void)b.Append(i);
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::int64())}), rows, {*b.Finish()});
}

uint64_t bytes_of(int64_t rows) { return static_cast<uint64_t>(arrow::util::TotalBufferSize(*batch(rows))); }

class QueryScalarCache : public ::testing::Test {
 protected:
  SuperfileId sf{Uuid::new_v4()};
  std::vector<std::string> cols{"n", "t"};
  std::vector<uint32_t> rows{3, 1};
};

TEST_F(QueryScalarCache, KeysAreColumnsRowsSuperfileAndSchema) {
  DecodedScalarCache cache;
  auto b = batch(2);
  cache.insert(sf, 1, rows, cols, b);
  EXPECT_EQ(cache.get(sf, 1, rows, cols), b);
  const std::vector<std::string> swapped{"t", "n"};
  const std::vector<uint32_t> reordered{1, 3};
  EXPECT_EQ(cache.get(sf, 1, rows, swapped), nullptr);
  EXPECT_EQ(cache.get(sf, 1, reordered, cols), nullptr);
  EXPECT_EQ(cache.get(SuperfileId{Uuid::new_v4()}, 1, rows, cols), nullptr);
  EXPECT_EQ(cache.get(sf, 2, rows, cols), nullptr) << "a new schema id never finds older batches";
  cache.insert(sf, 1, rows, cols, batch(2));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.total_bytes(), bytes_of(2));
}

TEST_F(QueryScalarCache, EvictsTheLeastRecentlyUsedAndRefusesOversizedBatches) {
  const uint64_t one = bytes_of(100);
  DecodedScalarCache cache(one * 2);
  const std::vector<uint32_t> a{1}, b{2}, c{3};
  cache.insert(sf, 1, a, cols, batch(100));
  cache.insert(sf, 1, b, cols, batch(100));
  ASSERT_NE(cache.get(sf, 1, a, cols), nullptr);  // a is now the most recent
  cache.insert(sf, 1, c, cols, batch(100));
  EXPECT_NE(cache.get(sf, 1, a, cols), nullptr);
  EXPECT_EQ(cache.get(sf, 1, b, cols), nullptr);
  EXPECT_NE(cache.get(sf, 1, c, cols), nullptr);
  EXPECT_LE(cache.total_bytes(), cache.capacity_bytes());

  cache.insert(sf, 1, rows, cols, batch(1000));  // larger than the whole cache
  EXPECT_EQ(cache.get(sf, 1, rows, cols), nullptr);
  EXPECT_EQ(cache.size(), 2u) << "an oversized batch evicts nothing";
  EXPECT_EQ(DecodedScalarCache().capacity_bytes(), 64u << 20);
}

}  // namespace
}  // namespace korvel::querytest
