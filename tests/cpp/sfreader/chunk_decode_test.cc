// The chunk decoder against the Parquet reader's own decoding of the same files: every
// shape it takes decodes to the reader's arrays, shapes it leaves are handed back, and
// damaged pages are refused.
#include <arrow/api.h>
#include <arrow/compute/cast.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <algorithm>

#include "superfile/reader/arrow_io.h"
#include "superfile/reader/chunk_decode.h"

namespace {

namespace rd = korvel::superfile::reader;

// Columns of every shape the decoder takes, each with a fixed pattern of nulls: `i32`
// (nulls), `i64` (required), `day` (date32, nullable without nulls), `f32` (nulls),
// `f64` (required), `dec` (decimal 15,2 with nulls), `tag` (few strings with nulls),
// `none` (strings, all null), two it leaves: `small` (int16) and `note` (strings
// whose dictionary outgrows its page), and two of few values: `qty` (int64, nulls) and
// `rate` (double, required).
std::shared_ptr<arrow::Table> shapes_table(int64_t rows) {
  arrow::Int32Builder i32;
  arrow::Int64Builder i64;
  arrow::Date32Builder day;
  arrow::FloatBuilder f32;
  arrow::DoubleBuilder f64;
  arrow::Decimal128Builder dec(arrow::decimal128(15, 2));
  arrow::StringBuilder tag, none, note;
  arrow::Int16Builder small;
  arrow::Int64Builder qty;
  arrow::DoubleBuilder rate;
  const char* tags[] = {"red", "green", "", "blue"};
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t v = (i * 7919) % 100003 - 50000;
    if (i % 7 == 2 || (i >= 900 && i < 1400)) (void)i32.AppendNull();
    else (void)i32.Append(static_cast<int32_t>(v));
    (void)i64.Append(v * 1000003);
    (void)day.Append(static_cast<int32_t>(10000 + i % 3000));
    if (i % 5 == 0) (void)f32.AppendNull();
    else (void)f32.Append(static_cast<float>(v) / 8);
    (void)f64.Append(static_cast<double>(v) / 3);
    if (i % 11 == 4) (void)dec.AppendNull();
    else (void)dec.Append(arrow::Decimal128(v));
    if (i % 9 == 1) (void)tag.AppendNull();
    else (void)tag.Append(tags[i % 4]);
    (void)none.AppendNull();
    (void)note.Append("note " + std::to_string(i) + std::string(40, 'x'));
    (void)small.Append(static_cast<int16_t>(v % 1000));
    if (i % 6 == 1) (void)qty.AppendNull();
    else (void)qty.Append(i % 50);
    (void)rate.Append(static_cast<double>(i % 9) / 4);
  }
  auto schema = arrow::schema({arrow::field("i32", arrow::int32()), arrow::field("i64", arrow::int64(), false),
                               arrow::field("day", arrow::date32()), arrow::field("f32", arrow::float32()),
                               arrow::field("f64", arrow::float64(), false), arrow::field("dec", arrow::decimal128(15, 2)),
                               arrow::field("tag", arrow::utf8()), arrow::field("none", arrow::utf8()),
                               arrow::field("small", arrow::int16()), arrow::field("note", arrow::utf8()),
                               arrow::field("qty", arrow::int64()), arrow::field("rate", arrow::float64(), false)});
  return arrow::Table::Make(schema, {*i32.Finish(), *i64.Finish(), *day.Finish(), *f32.Finish(), *f64.Finish(), *dec.Finish(),
                                     *tag.Finish(), *none.Finish(), *small.Finish(), *note.Finish(), *qty.Finish(),
                                     *rate.Finish()});
}

struct Writing {
  arrow::Compression::type codec;
  parquet::ParquetDataPageVersion version;
  bool number_dictionaries = false;
};

// Several row groups of many small pages; strings with a dictionary of at most 2 KiB (so
// `note` falls back to plain pages), numbers plain or with such dictionaries (which the
// many-valued ones outgrow within each chunk, going on in plain pages).
std::shared_ptr<arrow::Buffer> write_shapes(const arrow::Table& table, Writing w) {
  parquet::WriterProperties::Builder props;
  props.max_row_group_length(1500)->data_pagesize(1024)->write_batch_size(64)->compression(w.codec)
      ->data_page_version(w.version)->dictionary_pagesize_limit(2048)->enable_store_decimal_as_integer();
  if (!w.number_dictionaries)
    for (const char* c : {"i32", "i64", "day", "f32", "f64", "dec", "small", "qty", "rate"}) props.disable_dictionary(c);
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto st = parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink, 1500, props.build(), arrow_props);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return *sink->Finish();
}

// The strings read as dictionaries, as a scan asks for few-valued columns.
std::unique_ptr<parquet::arrow::FileReader> open_shapes(const std::shared_ptr<arrow::Buffer>& file) {
  parquet::ArrowReaderProperties props;
  props.set_pre_buffer(true);
  for (int leaf : {6, 7, 9}) props.set_read_dictionary(leaf, true);
  auto reader = parquet::arrow::FileReader::Make(arrow::default_memory_pool(),
                                                 parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(file)), props);
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  return std::move(*reader);
}

// Whether the chunk decoder itself (not the Parquet reader behind it) decodes every
// chunk of leaf `leaf`, to the reader's values.
void expect_decoded(const std::shared_ptr<arrow::Buffer>& file, int leaf, const std::shared_ptr<arrow::DataType>& type,
                    bool taken) {
  auto reader = open_shapes(file);
  const auto& md = *reader->parquet_reader()->metadata();
  for (int g = 0; g < md.num_row_groups(); ++g) {
    auto cc = md.RowGroup(g)->ColumnChunk(leaf);
    auto bytes = std::make_shared<arrow::Buffer>(file, rd::chunk_start(*cc), cc->total_compressed_size());
    auto got = rd::decode_chunk(bytes, *cc, *md.schema()->Column(leaf), type, md.RowGroup(g)->num_rows());
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    ASSERT_EQ(got->has_value(), taken) << "leaf " << leaf << " group " << g;
    if (!taken) continue;
    ASSERT_TRUE((**got)->ValidateFull().ok());
    std::shared_ptr<arrow::ChunkedArray> want;
    ASSERT_TRUE(reader->RowGroup(g)->Column(leaf)->Read(&want).ok());
    auto decoded = arrow::compute::Cast(**got, want->type());
    ASSERT_TRUE(decoded.ok()) << decoded.status().ToString();
    EXPECT_TRUE(arrow::ChunkedArray(decoded->make_array()).Equals(*want)) << "leaf " << leaf << " group " << g;
  }
}

// Whether every chunk of `leaf` has a dictionary page, and whether it also has plain data
// pages (its dictionary outgrew its page).
void expect_dictionary(const std::shared_ptr<arrow::Buffer>& file, int leaf, bool fell_back) {
  auto reader = open_shapes(file);
  const auto& md = *reader->parquet_reader()->metadata();
  for (int g = 0; g < md.num_row_groups(); ++g) {
    auto cc = md.RowGroup(g)->ColumnChunk(leaf);
    ASSERT_TRUE(cc->has_dictionary_page()) << "leaf " << leaf << " group " << g;
    const auto& stats = cc->encoding_stats();
    const bool plain_pages = std::any_of(stats.begin(), stats.end(), [](const parquet::PageEncodingStats& s) {
      return s.page_type != parquet::PageType::DICTIONARY_PAGE && s.encoding == parquet::Encoding::PLAIN;
    });
    EXPECT_EQ(plain_pages, fell_back) << "leaf " << leaf << " group " << g;
  }
}

TEST(SuperfileChunkDecode, EveryShapeItTakesDecodesAsTheParquetReaderDoes) {
  const auto table = shapes_table(6000);  // four full row groups
  for (Writing w : {Writing{arrow::Compression::ZSTD, parquet::ParquetDataPageVersion::V1},
                    Writing{arrow::Compression::ZSTD, parquet::ParquetDataPageVersion::V2},
                    Writing{arrow::Compression::UNCOMPRESSED, parquet::ParquetDataPageVersion::V1},
                    Writing{arrow::Compression::UNCOMPRESSED, parquet::ParquetDataPageVersion::V2},
                    Writing{arrow::Compression::SNAPPY, parquet::ParquetDataPageVersion::V1},
                    Writing{arrow::Compression::ZSTD, parquet::ParquetDataPageVersion::V1, true},
                    Writing{arrow::Compression::ZSTD, parquet::ParquetDataPageVersion::V2, true},
                    Writing{arrow::Compression::UNCOMPRESSED, parquet::ParquetDataPageVersion::V2, true}}) {
    SCOPED_TRACE(std::string(arrow::util::Codec::GetCodecAsString(w.codec)) +
                 (w.version == parquet::ParquetDataPageVersion::V1 ? " v1" : " v2") +
                 (w.number_dictionaries ? ", numbers with dictionaries" : ""));
    const auto file = write_shapes(*table, w);
    if (w.number_dictionaries) {
      for (int leaf : {0, 1, 2, 3, 4, 5}) expect_dictionary(file, leaf, true);
      for (int leaf : {10, 11}) expect_dictionary(file, leaf, false);
    }
    const auto dict = arrow::dictionary(arrow::int32(), arrow::utf8());
    const std::vector<std::pair<int, std::shared_ptr<arrow::DataType>>> taken = {
        {0, arrow::int32()}, {1, arrow::int64()}, {2, arrow::date32()}, {3, arrow::float32()},
        {4, arrow::float64()}, {5, arrow::decimal64(15, 2)}, {6, dict}, {7, dict},
        {10, arrow::int64()}, {11, arrow::float64()}};
    for (const auto& [leaf, type] : taken) expect_decoded(file, leaf, type, true);
    // A dictionary outgrowing its page leaves plain pages after it: back to the reader.
    expect_decoded(file, 9, dict, false);
    EXPECT_FALSE(rd::direct_decodable(*open_shapes(file)->parquet_reader()->metadata()->schema()->Column(8), *arrow::int16()));

    // The whole read, with the body given, equals the reader's: decoded and left shapes.
    auto reader = open_shapes(file);
    auto want = reader->ReadTable();
    ASSERT_TRUE(want.ok());
    const std::vector<int> fields = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (const std::vector<int>& groups : {std::vector<int>{0, 1, 2, 3}, std::vector<int>{1, 3}}) {
      auto again = open_shapes(file);
      auto got = rd::read_every_row(*again, fields, groups, {5}, std::make_shared<arrow::io::BufferReader>(file));
      ASSERT_TRUE(got.has_value()) << got.error();
      auto read = arrow::Table::FromRecordBatches(*got);
      ASSERT_TRUE(read.ok());
      int64_t first = 0;
      for (int h = 0; h < groups.front(); ++h) first += reader->parquet_reader()->metadata()->RowGroup(h)->num_rows();
      for (int c : fields) {
        auto column = arrow::compute::Cast((*read)->column(c), (*want)->column(c)->type());
        ASSERT_TRUE(column.ok()) << column.status().ToString();
        // The groups' rows, in the whole file's order.
        auto expected = (*want)->column(c)->Slice(first, 1500);
        if (groups.size() > 1) {
          arrow::ArrayVector parts;
          for (int g : groups) {
            const auto part = (*want)->column(c)->Slice(g * 1500, 1500);
            parts.insert(parts.end(), part->chunks().begin(), part->chunks().end());
          }
          expected = *arrow::ChunkedArray::Make(parts, (*want)->column(c)->type());
        }
        EXPECT_TRUE(column->chunked_array()->Equals(*expected)) << "column " << c;
      }
    }
  }
}

TEST(SuperfileChunkDecode, DamagedPagesAreRefused) {
  const auto table = shapes_table(3000);
  for (bool number_dictionaries : {false, true}) {
    SCOPED_TRACE(number_dictionaries ? "numbers with dictionaries" : "numbers plain");
    const auto file = write_shapes(*table, {arrow::Compression::ZSTD, parquet::ParquetDataPageVersion::V1, number_dictionaries});
    auto reader = open_shapes(file);
    const auto& md = *reader->parquet_reader()->metadata();
    for (int leaf : {1, 6, 10}) {
      auto cc = md.RowGroup(0)->ColumnChunk(leaf);
      const auto type = leaf == 6 ? arrow::dictionary(arrow::int32(), arrow::utf8()) : arrow::int64();
      const auto* descr = md.schema()->Column(leaf);
      const int64_t start = rd::chunk_start(*cc), len = cc->total_compressed_size();
      // Cut short: the last page runs past the bytes.
      auto cut = std::make_shared<arrow::Buffer>(file, start, len - 7);
      auto got = rd::decode_chunk(cut, *cc, *descr, type, md.RowGroup(0)->num_rows());
      EXPECT_FALSE(got.ok()) << "leaf " << leaf;
      // A page whose compressed bytes are overwritten.
      auto copy = *arrow::AllocateBuffer(len);
      std::memcpy(copy->mutable_data(), file->data() + start, static_cast<size_t>(len));
      for (int64_t i = len / 2; i < len / 2 + 64 && i < len; ++i) copy->mutable_data()[i] ^= 0x5a;
      got = rd::decode_chunk(std::shared_ptr<arrow::Buffer>(std::move(copy)), *cc, *descr, type, md.RowGroup(0)->num_rows());
      // Whatever such bytes decode to, it is never an array that breaks its own bounds.
      if (got.ok() && got->has_value()) EXPECT_TRUE((**got)->ValidateFull().ok()) << "leaf " << leaf;
      // More rows than the pages hold.
      got = rd::decode_chunk(std::make_shared<arrow::Buffer>(file, start, len), *cc, *descr, type, md.RowGroup(0)->num_rows() + 1);
      EXPECT_FALSE(got.ok()) << "leaf " << leaf;
    }
  }
}

// Index pages whose indices point past their dictionary: the few-valued dictionary page of
// one file put in front of the index pages of a file with more values. Every such index
// must be refused, with nulls among the rows or without, never looked up past the end.
TEST(SuperfileChunkDecode, IndicesPastTheirDictionaryAreRefused) {
  auto write = [](int64_t values, bool nulls) {
    arrow::Int64Builder b;
    for (int64_t i = 0; i < 1000; ++i) {
      if (nulls && i % 4 == 1) (void)b.AppendNull();
      else (void)b.Append((i % values) * 1000);
    }
    auto table = arrow::Table::Make(arrow::schema({arrow::field("v", arrow::int64(), nulls)}), {*b.Finish()});
    parquet::WriterProperties::Builder props;
    props.compression(arrow::Compression::UNCOMPRESSED)->data_pagesize(256)->write_batch_size(64);
    auto sink = *arrow::io::BufferOutputStream::Create();
    EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1000, props.build()).ok());
    return *sink->Finish();
  };
  for (bool nulls : {false, true}) {
    SCOPED_TRACE(nulls ? "with nulls" : "without nulls");
    const auto few = write(2, nulls), many = write(8, nulls);
    auto few_md = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(few))->metadata();
    auto many_md = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(many))->metadata();
    auto few_cc = few_md->RowGroup(0)->ColumnChunk(0), many_cc = many_md->RowGroup(0)->ColumnChunk(0);
    ASSERT_TRUE(few_cc->has_dictionary_page() && many_cc->has_dictionary_page());
    const auto dict_len = few_cc->data_page_offset() - few_cc->dictionary_page_offset();
    const auto pages_len = many_cc->total_compressed_size() - (many_cc->data_page_offset() - many_cc->dictionary_page_offset());
    auto spliced = *arrow::AllocateBuffer(dict_len + pages_len);
    std::memcpy(spliced->mutable_data(), few->data() + few_cc->dictionary_page_offset(), static_cast<size_t>(dict_len));
    std::memcpy(spliced->mutable_data() + dict_len, many->data() + many_cc->data_page_offset(), static_cast<size_t>(pages_len));
    const auto* descr = many_md->schema()->Column(0);
    // The pages as written decode; spliced, they are an error.
    auto whole = std::make_shared<arrow::Buffer>(many, rd::chunk_start(*many_cc), many_cc->total_compressed_size());
    auto got = rd::decode_chunk(whole, *many_cc, *descr, arrow::int64(), 1000);
    ASSERT_TRUE(got.ok() && got->has_value()) << got.status().ToString();
    got = rd::decode_chunk(std::shared_ptr<arrow::Buffer>(std::move(spliced)), *many_cc, *descr, arrow::int64(), 1000);
    EXPECT_FALSE(got.ok());
  }
}

}  // namespace
