// Whole-body reads with decimals taken straight from 64-bit integer pages, against the
// Parquet reader's own decoding of the same file.
#include <arrow/api.h>
#include <arrow/compute/cast.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "superfile/reader/arrow_io.h"

namespace {

// Columns: `small` (decimal 15,2 with nulls) and `dense` (decimal 18,0, no nulls), both
// 64-bit integer pages when `as_integer`, else fixed-length bytes; `wide` (decimal 30,2,
// never an integer); `s` (strings). Several row groups of several pages each.
std::shared_ptr<arrow::Buffer> decimal_file(bool as_integer) {
  // Both `small` and `dense` have more than nine digits, so with integer storage on they go into
  // 64-bit pages rather than 32-bit ones. The third column's 30 digits exceed what 64 bits can
  // hold.
  arrow::Decimal128Builder small(arrow::decimal128(15, 2)), dense(arrow::decimal128(18, 0)), wide(arrow::decimal128(30, 2));
  arrow::StringBuilder s;
  for (int64_t i = 0; i < 5000; ++i) {
    // The multiplier shares no factor with 200003, so the 5000 values are distinct and run from
    // -100000 to at most 100002. For i = 1 the value is 7919 - 100000 = -92081. Scaled by 10^12
    // for `dense` they stay below 10^18, within its 18 digits.
    const int64_t v = (i * 7919) % 200003 - 100000;
    // Besides the scattered nulls, the run from 1200 to 1699 crosses the row group boundary at
    // 1500, so whole pages of nulls end one group and begin the next.
    if (i % 11 == 3 || (i >= 1200 && i < 1700)) (void)small.AppendNull();
    else (void)small.Append(arrow::Decimal128(v));
    (void)dense.Append(arrow::Decimal128(v * 1000000000000LL));
    (void)wide.Append(arrow::Decimal128(v) * arrow::Decimal128(1000000000000LL) * arrow::Decimal128(1000000LL));
    (void)s.Append("s" + std::to_string(i % 13));
  }
  auto schema = arrow::schema({arrow::field("small", arrow::decimal128(15, 2)), arrow::field("dense", arrow::decimal128(18, 0), false),
                               arrow::field("wide", arrow::decimal128(30, 2)), arrow::field("s", arrow::utf8())});
  auto table = arrow::Table::Make(schema, {*small.Finish(), *dense.Finish(), *wide.Finish(), *s.Finish()});
  parquet::WriterProperties::Builder props;
  props.max_row_group_length(1500)->data_pagesize(1024)->write_batch_size(128);
  if (as_integer) props.enable_store_decimal_as_integer();
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto written = parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1500, props.build(), arrow_props);
  EXPECT_TRUE(written.ok()) << written.ToString();
  return *sink->Finish();
}

std::unique_ptr<parquet::arrow::FileReader> open(const std::shared_ptr<arrow::Buffer>& file) {
  parquet::ArrowReaderProperties props;
  props.set_pre_buffer(true);
  auto reader = parquet::arrow::FileReader::Make(arrow::default_memory_pool(),
                                                 parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(file)), props);
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  return std::move(*reader);
}

TEST(SuperfileEveryRowRead, IntegerDecimalsComeNarrowAndEqualTheDecodersValues) {
  for (bool as_integer : {true, false}) {
    auto file = decimal_file(as_integer);
    auto plain = open(file);

    auto want = plain->ReadTable();
    ASSERT_TRUE(want.ok());
    const std::vector<int> fields = {0, 1, 2, 3};
    // The 5000 rows make groups of 1500, 1500, 1500 and 500. The sets cover a full read, a single
    // group in the middle, and two groups with a gap between them, the last one short.
    const std::vector<std::vector<int>> group_sets = {{0, 1, 2, 3}, {2}, {1, 3}};
    for (const auto& groups : group_sets) {
      auto reader = open(file);
      // The last list names the columns that may come back narrow. `wide` is listed too, although
      // it is never stored as an integer, to show that asking does not force the type.
      auto got = korvel::superfile::reader::read_every_row(*reader, fields, groups, {0, 1, 2});

      ASSERT_TRUE(got.has_value()) << got.error();
      auto table = arrow::Table::FromRecordBatches(*got);
      ASSERT_TRUE(table.ok()) << table.status().ToString();
      // Where each asked group's rows sit in the whole file.
      std::vector<std::pair<int64_t, int64_t>> spans;
      for (int g : groups) {
        int64_t start = 0;
        // A group's first row is the sum of the rows before it: groups {1, 3} give the spans
        // (1500, 1500) and (4500, 500).
        for (int h = 0; h < g; ++h) start += reader->parquet_reader()->metadata()->RowGroup(h)->num_rows();
        spans.emplace_back(start, reader->parquet_reader()->metadata()->RowGroup(g)->num_rows());
      }
      for (int c = 0; c < 4; ++c) {
        auto column = (*table)->column(c);
        ASSERT_TRUE(column->ValidateFull().ok()) << "column " << c;
        // Integer pages of up to 18 digits come as Decimal64; everything else as decoded.
        const bool narrow = as_integer && c < 2;
        EXPECT_EQ(column->type()->id(), narrow ? arrow::Type::DECIMAL64 : (*want)->column(c)->type()->id())
            << "column " << c << " as_integer " << as_integer;
        EXPECT_EQ((*table)->schema()->field(c)->name(), (*want)->schema()->field(c)->name());
        // Equality compares types as well as values, so a Decimal64 column is widened to the
        // reference type first.
        auto wide = arrow::compute::Cast(column, (*want)->column(c)->type());
        ASSERT_TRUE(wide.ok()) << wide.status().ToString();
        arrow::ArrayVector parts;
        for (const auto& [start, rows] : spans) {
          // A slice may cover several chunks, so its pieces are appended in group order. The
          // comparison looks at the values in sequence and not at where the chunks break.
          const auto part = (*want)->column(c)->Slice(start, rows);
          parts.insert(parts.end(), part->chunks().begin(), part->chunks().end());
        }
        auto expected = arrow::ChunkedArray::Make(parts, (*want)->column(c)->type());
        ASSERT_TRUE(expected.ok());
        EXPECT_TRUE(wide->chunked_array()->Equals(**expected)) << "column " << c << " groups from " << groups.front();
      }
    }
  }
}

}  // namespace
