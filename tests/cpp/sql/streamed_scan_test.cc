// Full scans of superfiles of several row groups over a real table: each group goes to
// the engine as soon as it is decoded, and what the statement sees is still the stored
// rows in order, or the failure of a damaged group.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <memory>
#include <string>
#include <vector>

#include "fanout/fanout_support.h"
#include "runtime_bridge.h"
#include "supertable/query/sql/sql_engine.h"
#include "supertable/query/sql/sql_session.h"

namespace {

namespace sql = korvel::supertable::query::sql;
using fanouttest::Row;
using korvel::supertable::table::SupertableReader;

const std::vector<std::string> kGroupedTitles = {"red fox", "Blue whale", "red panda", "green turtle", "RED kite", ""};

// Three superfiles of 50 rows (n = 0, 1, ...) in row groups of 16 rows, over a reader
// pool of `threads`; with `damaged`, the chunk of `n` in the third row group of the second
// superfile is overwritten with bytes no page decodes from.
struct GroupedTable {
  GroupedTable(size_t threads, bool damaged) : pool("grouped-{}", threads) {
    t.options().reader_pool = &pool;
    t.rows_per_group = 16;
    for (int s = 0; s < 3; ++s) {
      std::vector<Row> rows;
      for (int i = 0; i < 50; ++i)
        rows.push_back(Row{static_cast<korvel::StableId>(1000 * (s + 1) + i), kGroupedTitles[static_cast<size_t>(i) % kGroupedTitles.size()],
                           50 * s + i});
      t.add(rows);
    }
    if (damaged) damage(t.entries()[1]->storage_path(), 2);
  }
  void damage(const std::string& key, int group) {
    auto got = t.inner()->get(key);
    ASSERT_TRUE(got.has_value());
    std::vector<uint8_t> bytes(got->bytes.data(), got->bytes.data() + got->bytes.size());
    auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
        std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()))));
    const auto md = file->metadata();
    ASSERT_GT(md->num_row_groups(), group);
    const int leaf = md->schema()->ColumnIndex("n");
    ASSERT_GE(leaf, 0);
    auto chunk = md->RowGroup(group)->ColumnChunk(leaf);
    // From the chunk's first page (its dictionary's, if it has one) to its end.
    const int64_t start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
    std::fill_n(bytes.begin() + start, chunk->total_compressed_size(), uint8_t{0xff});
    ASSERT_TRUE(t.inner()->put_overwrite(key, korvel::utils::Bytes::from_vector(std::move(bytes))).has_value());
  }
  std::unique_ptr<sql::SqlEngine> session() {
    auto s = sql::build_session_context(std::make_shared<SupertableReader>(t.reader()), {});
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return std::move(*s);
  }
  korvel::runtime_bridge::CpuPool pool;
  fanouttest::Table t;
};

// Each row group goes to the engine as soon as it is decoded, superfile after superfile:
// the rows still come in stored order, whether a superfile's groups are decoded in turn
// (more superfiles than reader threads) or spread over the pool, and a damaged later
// group fails the statement even though the groups before it have gone on.
TEST(SqlStreamedScan, RowGroupsArriveInStoredOrderAndADamagedLaterGroupFails) {
  for (size_t threads : {2, 8}) {
    SCOPED_TRACE(threads);
    GroupedTable table(threads, false);
    auto s = table.session();
    // `n` is decoded page by page, `title` by the Parquet reader for all groups at once:
    // each group's rows of the two must still meet.
    for (int round = 0; round < 5; ++round) {
      auto r = s->query("SELECT n, title FROM supertable");
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_EQ((*r)->num_rows(), 150);
      auto rows = (*r)->CombineChunksToBatch();
      ASSERT_TRUE(rows.ok());
      auto n = std::static_pointer_cast<arrow::Int64Array>((*rows)->column(0));
      auto title = (*rows)->column(1);
      for (int64_t i = 0; i < 150; ++i) {
        ASSERT_EQ(n->Value(i), i);
        auto cell = title->GetScalar(i);
        ASSERT_TRUE(cell.ok());
        EXPECT_EQ((*cell)->ToString(), kGroupedTitles[static_cast<size_t>(i % 50) % kGroupedTitles.size()]) << i;
      }
    }
    GroupedTable damaged(threads, true);
    auto broken = damaged.session();
    for (const char* sql : {"SELECT sum(n) FROM supertable", "SELECT n FROM supertable"}) {
      auto r = broken->query(sql);
      EXPECT_FALSE(r.has_value()) << sql;
    }
    // The other columns of the damaged superfile still read.
    auto titles = broken->query("SELECT count(title) FROM supertable");
    EXPECT_TRUE(titles.has_value()) << titles.error().to_string();
  }
}

}  // namespace
