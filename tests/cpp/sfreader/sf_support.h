// Test support of the superfile reader: real superfiles made by the builder (and, for
// full-text regions, by the region writer spliced behind a Parquet body), footers with
// edited key/value entries, and a byte source that counts its range reads.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "superfile/builder/footer_kvs.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/footer.h"
#include "superfile/format/footer/splice.h"
#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/region.h"
#include "superfile/byte_source.h"
#include "superfile/reader/superfile_reader.h"
#include "support/counting_source.h"
#include "support/footer_edit.h"
#include "support/temp_dir.h"
#include "utils/int128.h"

namespace sftest {

namespace sb = korvel::superfile::builder;
namespace ft = korvel::superfile::format::footer;
namespace ls = korvel::superfile::lazy_source;
using korvel::utils::Bytes;

inline std::shared_ptr<arrow::Schema> rows_schema() {
  return arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), /*nullable=*/false),
                        arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64())});
}

// The stable id of row `i` of the test data: every fourth one negative.
inline korvel::StableId id_of(int64_t i) { return i % 4 == 3 ? -(korvel::StableId{i} + 1000) : korvel::StableId{i} + 1000; }

// The title of row `i`: a few words, "even"/"odd", and a rare word every 97 rows.
inline std::string title_of(int64_t i) {
  std::string t = "row " + std::to_string(i) + (i % 2 ? " odd" : " even") + " alpha";
  if (i % 97 == 0) t += " zebra";
  return t;
}

inline std::shared_ptr<arrow::RecordBatch> rows_batch(int64_t first, int64_t rows) {
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder ns;
  for (int64_t i = first; i < first + rows; ++i) {
    auto u = static_cast<korvel::UInt128>(id_of(i));
    (void)ids.Append(arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u)));
    (void)titles.Append(title_of(i));
    (void)ns.Append(i * 10);
  }
  std::shared_ptr<arrow::Array> a, b, c;
  (void)ids.Finish(&a);
  (void)titles.Finish(&b);
  (void)ns.Finish(&c);
  return arrow::RecordBatch::Make(rows_schema(), rows, {a, b, c});
}

// A superfile of `rows` rows built by the builder, `per_group` rows per row group.
inline std::vector<uint8_t> build_plain(int64_t rows, int64_t per_group) {
  sb::BuilderOptions o(rows_schema(), "_id", {}, {});
  o.max_rows_per_row_group = per_group;
  auto b = sb::SuperfileBuilder::create(std::move(o));
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
  for (int64_t at = 0; at < rows; at += 300) EXPECT_TRUE(b->add_batch_ids_only(rows_batch(at, std::min<int64_t>(300, rows - at))).has_value());
  std::vector<uint8_t> out;
  ft::VectorByteWriter dst(out);
  auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

// A superfile whose "title" column also has a full-text region (made by the region
// writer and spliced in as the builder will do it), and, when given, a vector region
// already built for `vector_columns`.
inline std::vector<uint8_t> build_with_fts(int64_t rows, int64_t per_group,
                                           const std::vector<uint8_t>& vector_region = {},
                                           std::vector<sb::VectorConfig> vector_columns = {}) {
  namespace fb = korvel::superfile::fts::builder;
  namespace an = korvel::superfile::fts::analysis;
  namespace rg = korvel::superfile::fts::region;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int64_t at = 0; at < rows; at += 300) batches.push_back(rows_batch(at, std::min<int64_t>(300, rows - at)));
  auto body = ft::encode_parquet_body(rows_schema(), batches, {}, static_cast<uint64_t>(per_group), {{"_id", 8192}});
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().to_string());
  korvel::testing::TempDir scratch;
  auto fb_ = fb::FtsBuilder::create(scratch.path().string());
  EXPECT_TRUE(fb_.has_value());
  EXPECT_TRUE(fb_->register_column_with_tokenizer("title", true, an::chain_tokenizer(false, false), 1.2f, 0.75f).has_value());
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(fb_->add_doc(0, static_cast<uint32_t>(i), title_of(i)).has_value());
  rg::VectorByteSink region;
  EXPECT_TRUE(std::move(*fb_).finish_to(region).has_value());
  sb::FtsConfig fc;
  fc.name = "title";
  fc.positions = true;
  auto kv = sb::superfile_kvs(sb::BuilderOptions(rows_schema(), "_id", {fc}, std::move(vector_columns)),
                              static_cast<uint64_t>(rows), std::nullopt);
  EXPECT_TRUE(kv.has_value());
  std::vector<uint8_t> raw = sb::stable_id_sidecar_bytes(batches, "_id");
  auto [packed, pairs] = sb::pack_id_sidecar(raw, *kv);
  std::vector<uint8_t> out;
  ft::SpanByteReader fr(region.bytes), vr(vector_region);
  ft::VectorByteWriter dst(out);
  auto r = ft::splice_index_streams_to(std::move(*body), fr, region.bytes.size(), vr, vector_region.size(), packed,
                                       packed.size(), pairs, dst);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

using korvel::testing::set_kv;
using korvel::testing::with_kv;

inline std::string kv_value(const std::vector<uint8_t>& file, const std::string& key) {
  auto kv = ft::read_kv_metadata(file);
  return kv && kv->count(key) ? kv->at(key) : std::string();
}

using korvel::testing::CountingSource;

inline std::shared_ptr<CountingSource> counting(const std::vector<uint8_t>& file) {
  return std::make_shared<CountingSource>(std::make_shared<ls::BytesLazyByteSource>(Bytes::copy_of(file)));
}

}  // namespace sftest
