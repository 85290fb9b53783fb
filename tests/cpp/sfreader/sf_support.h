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
#include "support/temp_dir.h"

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
inline __int128 id_of(int64_t i) { return i % 4 == 3 ? -(__int128{i} + 1000) : __int128{i} + 1000; }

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
    auto u = static_cast<unsigned __int128>(id_of(i));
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
// writer and spliced in as the builder will do it).
inline std::vector<uint8_t> build_with_fts(int64_t rows, int64_t per_group) {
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
  auto kv = sb::superfile_kvs(sb::BuilderOptions(rows_schema(), "_id", {fc}, {}), static_cast<uint64_t>(rows),
                              std::nullopt);
  EXPECT_TRUE(kv.has_value());
  std::vector<uint8_t> raw = sb::stable_id_sidecar_bytes(batches, "_id");
  auto [packed, pairs] = sb::pack_id_sidecar(raw, *kv);
  std::vector<uint8_t> none, out;
  ft::SpanByteReader fr(region.bytes), vr(none);
  ft::VectorByteWriter dst(out);
  auto r = ft::splice_index_streams_to(std::move(*body), fr, region.bytes.size(), vr, 0, packed, packed.size(), pairs,
                                       dst);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

// The file with its footer's key/value list changed by `edit` (everything before the
// footer unchanged).
inline std::vector<uint8_t> with_kv(const std::vector<uint8_t>& file, const std::function<void(ft::KeyValueList&)>& edit) {
  auto md = ft::read_file_metadata(file);
  EXPECT_TRUE(md.has_value());
  const size_t n = file.size();
  const uint32_t m = static_cast<uint32_t>(file[n - 8]) | (static_cast<uint32_t>(file[n - 7]) << 8) |
                     (static_cast<uint32_t>(file[n - 6]) << 16) | (static_cast<uint32_t>(file[n - 5]) << 24);
  ft::KeyValueList kv = md->key_values().value_or(ft::KeyValueList{});
  edit(kv);
  auto footer = ft::rewrite_footer(*md, kv);
  EXPECT_TRUE(footer.has_value());
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n - 8 - m));
  out.insert(out.end(), footer->begin(), footer->end());
  return out;
}

// Sets (or adds) one entry; erases it when `value` is null.
inline void set_kv(ft::KeyValueList& kv, const std::string& key, const char* value) {
  for (auto it = kv.begin(); it != kv.end(); ++it)
    if (it->key == key) {
      if (value) it->value = value;
      else kv.erase(it);
      return;
    }
  if (value) kv.push_back({key, std::string(value)});
}

inline std::string kv_value(const std::vector<uint8_t>& file, const std::string& key) {
  auto kv = ft::read_kv_metadata(file);
  return kv && kv->count(key) ? kv->at(key) : std::string();
}

// A byte source over memory that counts its range reads and their bytes.
class CountingSource final : public ls::LazyByteSource {
 public:
  explicit CountingSource(std::shared_ptr<const ls::LazyByteSource> inner) : inner_(std::move(inner)) {}
  uint64_t size() const override { return inner_->size(); }
  korvel::Result<Bytes, ls::LazyByteSourceError> range(uint64_t start, uint64_t len) const override {
    reads_.fetch_add(1);
    bytes_.fetch_add(len);
    return inner_->range(start, len);
  }
  korvel::Result<ls::TailResult, ls::LazyByteSourceError> tail(uint64_t n) const override {
    reads_.fetch_add(1);
    auto r = inner_->tail(n);
    if (r) bytes_.fetch_add(r->bytes.size());
    return r;
  }
  uint64_t reads() const { return reads_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  void reset() {
    reads_ = 0;
    bytes_ = 0;
  }

 private:
  std::shared_ptr<const ls::LazyByteSource> inner_;
  mutable std::atomic<uint64_t> reads_{0}, bytes_{0};
};

inline std::shared_ptr<CountingSource> counting(const std::vector<uint8_t>& file) {
  return std::make_shared<CountingSource>(std::make_shared<ls::BytesLazyByteSource>(Bytes::copy_of(file)));
}

}  // namespace sftest
