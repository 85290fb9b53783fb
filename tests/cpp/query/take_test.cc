// Row takes through a superfile's byte source, checked against Arrow C++ reading the
// same stored file directly, and the byte-source reader under them.
#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>

#include "query_support.h"
#include "sfreader/sf_support.h"
#include "supertable/query/exec/common/row_take.h"

namespace korvel::querytest {
namespace {

using supertable::query::exec::common::ByteSourceAsyncReader;
using supertable::query::exec::common::take_rows_byte_source;

class QueryTake : public ::testing::Test {
 protected:
  void SetUp() override {
    rows = dense_rows(1000, 40);
    entry = table.add(rows, /*per_group=*/7);
    auto got = table.storage()->get(entry->storage_path());
    ASSERT_TRUE(got.has_value());
    file = got->bytes;
    auto lazy = table.opener(true)(*entry);
    ASSERT_TRUE(lazy.has_value());
    reader = *lazy;
    ASSERT_TRUE(reader->is_lazy());
  }

  // The rows `ids` of the columns `names` as Arrow C++ reads them from the stored file.
  std::shared_ptr<arrow::RecordBatch> arrow_reference(const std::vector<uint32_t>& ids,
                                                      const std::vector<std::string>& names) {
    auto in = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::Wrap(file.data(), file.size()));
    auto fr = parquet::arrow::OpenFile(in, arrow::default_memory_pool());
    EXPECT_TRUE(fr.ok());
    auto t = (*fr)->ReadTable();
    EXPECT_TRUE(t.ok());
    auto whole = *(*t)->CombineChunksToBatch();
    arrow::UInt32Builder b;
    (void)b.AppendValues(ids);
    auto idx = *b.Finish();
    auto taken = arrow::compute::Take(whole, idx)->record_batch();
    arrow::ArrayVector cols;
    arrow::FieldVector fields;
    for (const auto& n : names) {
      cols.push_back(taken->GetColumnByName(n));
      fields.push_back(taken->schema()->GetFieldByName(n));
    }
    return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(ids.size()), cols);
  }

  Table table;
  std::vector<Row> rows;
  mf::EntryPtr entry;
  utils::Bytes file;
  qc::ReaderPtr reader;
};

TEST_F(QueryTake, MatchesArrowReadingTheSameFile) {
  const std::vector<std::vector<uint32_t>> cases = {
      {5, 1, 5}, {3, 4, 5, 6}, {0}, {39}, {38, 0, 13, 13, 27, 6}, {7, 8, 9, 10, 11, 12, 13, 14}};
  const std::vector<std::string> names = {"n", "title", "_id", "title", "f"};
  for (const auto& ids : cases) {
    auto got = take_rows_byte_source(*reader, ids, names);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    auto want = arrow_reference(ids, names);
    ASSERT_EQ((*got)->num_rows(), static_cast<int64_t>(ids.size()));
    for (size_t c = 0; c < names.size(); ++c) {
      EXPECT_EQ((*got)->schema()->field(static_cast<int>(c))->name(), names[c]);
      EXPECT_TRUE((*got)->column(static_cast<int>(c))->Equals(want->column(static_cast<int>(c))))
          << names[c] << ": " << (*got)->column(static_cast<int>(c))->ToString();
    }
  }
}

// The full read hands back the decoder's batches as they are (the file has several row
// groups), alone or with its row groups spread over a pool: together they must be every
// row, in order, in the asked column order.
TEST_F(QueryTake, EveryRowReadMatchesTheTakeOfEveryRow) {
  const std::vector<std::string> names = {"title", "_id", "n", "title"};
  std::vector<uint32_t> all(rows.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  for (auto* pool : {static_cast<runtime_bridge::CpuPool*>(nullptr), &runtime_bridge::default_pool()}) {
    auto got = supertable::query::exec::common::read_every_row_byte_source(*reader, names, pool);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    if (pool) EXPECT_GT(got->size(), 1u);  // one batch per row group
    auto table_of = arrow::Table::FromRecordBatches(*got);
    ASSERT_TRUE(table_of.ok()) << table_of.status().ToString();
    auto combined = *(*table_of)->CombineChunksToBatch();
    EXPECT_TRUE(combined->Equals(*arrow_reference(all, names))) << combined->ToString();
  }
  auto unknown = supertable::query::exec::common::read_every_row_byte_source(*reader, {"n", "nope"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().to_string().find("unknown column nope"), std::string::npos);
}

TEST_F(QueryTake, ResidentAndLazyTakesAgree) {
  auto resident = table.opener(false)(*entry);
  ASSERT_TRUE(resident.has_value());
  const std::vector<uint32_t> ids = {17, 2, 33, 2};
  auto a = take_rows_byte_source(**resident, ids, {"title", "_id"});
  auto b = take_rows_byte_source(*reader, ids, {"title", "_id"});
  auto c = (*resident)->take_by_local_doc_ids(ids, {"title", "_id"});
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE((*a)->Equals(**b));
  EXPECT_TRUE((*a)->Equals(**c));
}

TEST_F(QueryTake, RefusesBadRequestsInOrderBeforeReading) {
  struct Case {
    std::vector<uint32_t> ids;
    std::vector<std::string> names;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{40}, {"title"}, "doc id 40 out of range (n_docs=40)"},
      {{2, 52, 41}, {"title"}, "doc id 52 out of range (n_docs=40)"},
      {{}, {"nope"}, "unknown column nope"},
      {{99}, {"nope"}, "unknown column nope"},  // columns are checked before ids
      {{1}, {}, "without columns"},
  };
  for (const auto& c : cases) {
    auto r = take_rows_byte_source(*reader, c.ids, c.names);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), qc::QueryError::Kind::Internal);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

TEST_F(QueryTake, EmptyIdsGiveTheOutputSchemaWithNoRows) {
  auto r = take_rows_byte_source(*reader, {}, {"f", "title"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->num_rows(), 0);
  ASSERT_EQ((*r)->num_columns(), 2);
  EXPECT_EQ((*r)->schema()->field(0)->name(), "f");
  auto none = take_rows_byte_source(*reader, {}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->num_columns(), 0);
}

TEST_F(QueryTake, ReadsOnlyTheRowGroupsHoldingWantedRows) {
  auto counted = std::make_shared<sftest::CountingSource>(std::make_shared<superfile::lazy_source::BytesLazyByteSource>(file));
  auto r = superfile::reader::SuperfileReader::open_lazy_with(counted);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)->parquet_metadata_with_page_index().has_value());
  counted->reset();
  ASSERT_TRUE(take_rows_byte_source(**r, std::vector<uint32_t>{3}, {"title"}).has_value());
  const uint64_t one_group = counted->bytes();
  counted->reset();
  std::vector<uint32_t> all(40);
  for (uint32_t i = 0; i < 40; ++i) all[i] = i;
  ASSERT_TRUE(take_rows_byte_source(**r, all, {"title"}).has_value());
  EXPECT_GT(one_group, 0u);
  EXPECT_LT(one_group * 3, counted->bytes());
}

// A document count above the body's rows (the reader refuses such footers at open, but
// any input may disagree): a take past the body's rows fails instead of reading past
// the rows it has.
TEST_F(QueryTake, RowsPastTheBodyAreRefused) {
  auto md = reader->parquet_metadata_with_page_index();
  ASSERT_TRUE(md.has_value());
  supertable::query::exec::common::ByteSourceAsyncReader input(*md, superfile::lazy_source::Source::lazy(reader->byte_source()));
  auto past = supertable::query::exec::common::take_rows(input, reader->schema(), 50, std::vector<uint32_t>{3, 45}, {"title"});
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().to_string().find("past the body's rows"), std::string::npos) << past.error().to_string();
  EXPECT_TRUE(supertable::query::exec::common::take_rows(input, reader->schema(), 50, std::vector<uint32_t>{39}, {"title"}));
}

TEST(QueryByteSourceReader, RangesComeBackInOrderAndFailuresFailTheRequest) {
  auto bytes = utils::Bytes::copy_of(std::string_view("0123456789abcdef"));
  auto src = std::make_shared<superfile::lazy_source::BytesLazyByteSource>(bytes);
  ByteSourceAsyncReader r(nullptr, superfile::lazy_source::Source::lazy(src));
  auto empty = r.get_byte_ranges({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto got = r.get_byte_ranges({{10, 12}, {0, 3}, {5, 4}, {15, 16}});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)[0].data()), 2), "ab");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)[1].data()), 3), "012");
  EXPECT_EQ((*got)[2].size(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)[3].data()), 1), "f");
  auto bad = r.get_byte_ranges({{0, 2}, {14, 30}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), superfile::lazy_source::LazyByteSourceError::Kind::OutOfBounds);
}

}  // namespace
}  // namespace korvel::querytest
