// Superfile builds that really fail (a refused write of the Parquet body, inputs a
// compaction cannot read, a rerank codec no merge implements) keep their kind through
// the table layer: a back-end failure stays one, an unimplemented codec stays
// unsupported, and neither turns into a schema refusal.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <random>

#include "superfile/builder/compaction.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/error/build_error.h"
#include "superfile/format/footer/byte_io.h"
#include "superfile/reader/superfile_reader.h"
#include "mutations/mutations_support.h"
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"
#include "supertable/optimize/optimize.h"
#include "supertable/table_error.h"
#include "supertable/writer/append.h"
#include "utils/korvel_error.h"

namespace buildfail {
namespace {

namespace sb = korvel::superfile::builder;
namespace st = korvel::supertable::error;
using korvel::KorvelError;
using SfBuildError = korvel::superfile::error::BuildError;
using Codec = korvel::supertable::schema::RerankCodec;
using Metric = korvel::supertable::schema::Metric;
using Reader = korvel::superfile::reader::SuperfileReader;

constexpr uint64_t kDim = 16;

std::shared_ptr<arrow::Schema> rows_schema() {
  return sb::stamp_ids_by_position(arrow::schema(
      {arrow::field("_id", arrow::decimal128(38, 0), false), arrow::field("body", arrow::large_utf8())}));
}

std::shared_ptr<arrow::RecordBatch> rows(int64_t first, int64_t n) {
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder text;
  std::mt19937_64 rng(static_cast<uint64_t>(first));
  for (int64_t i = first; i < first + n; ++i) {
    (void)ids.Append(arrow::Decimal128(i + 1));
    (void)text.Append("row " + std::to_string(rng()) + " " + std::to_string(rng()));
  }
  std::shared_ptr<arrow::Array> a, b;
  (void)ids.Finish(&a);
  (void)text.Finish(&b);
  return arrow::RecordBatch::Make(rows_schema(), n, {a, b});
}

// Two vector columns with the given rerank codecs (empty: no vectors).
sb::BuilderOptions options(std::vector<Codec> codecs) {
  std::vector<sb::VectorConfig> vc;
  for (size_t i = 0; i < codecs.size(); ++i)
    vc.push_back(sb::VectorConfig{.column = "v" + std::to_string(i), .dim = kDim, .metric = Metric::Cosine,
                                  .rerank_codec = codecs[i]});
  return sb::BuilderOptions(rows_schema(), "_id", {}, vc);
}

// A builder holding rows [first, first + n) with random vectors.
sb::SuperfileBuilder filled(const sb::BuilderOptions& o, int64_t first, int64_t n) {
  auto b = sb::SuperfileBuilder::create(o);
  EXPECT_TRUE(b.has_value()) << b.error().to_string();
  std::mt19937 rng(static_cast<uint32_t>(first) + 1);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> vecs(o.vector_columns.size());
  std::vector<std::span<const float>> spans;
  for (auto& v : vecs) {
    for (int64_t i = 0; i < n * static_cast<int64_t>(kDim); ++i) v.push_back(g(rng));
    spans.emplace_back(v);
  }
  auto r = b->add_batch(rows(first, n), spans, true);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*b);
}

std::shared_ptr<const Reader> built(const sb::BuilderOptions& o, int64_t first, int64_t n) {
  std::vector<uint8_t> out;
  korvel::superfile::format::footer::VectorByteWriter dst(out);
  auto r = sb::SuperfileBuilder::finish_to(filled(o, first, n), dst);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  auto reader = Reader::open_with(korvel::utils::Bytes::from_vector(std::move(out)), true);
  EXPECT_TRUE(reader.has_value());
  return std::move(*reader);
}

// A destination that takes `room` bytes, then refuses as a full disk does.
struct FullDisk final : korvel::utils::ByteSink {
  uint64_t room;
  explicit FullDisk(uint64_t r) : room(r) {}
  korvel::Result<void, korvel::utils::IoError> write(std::span<const uint8_t> b) override {
    if (b.size() > room) return korvel::unexpected(korvel::utils::IoError::other("No space left on device"));
    room -= b.size();
    return {};
  }
};

// The merge of two superfiles whose first vector column is quantised, under `o`.
korvel::Result<korvel::superfile::stats::SuperfileStats, SfBuildError> quantised_merge(
    const std::vector<std::shared_ptr<const Reader>>& readers, const sb::BuilderOptions& o) {
  std::vector<sb::MergeInput> inputs;
  for (const auto& r : readers) inputs.push_back(sb::MergeInput{std::nullopt, r, nullptr});
  std::vector<uint8_t> out;
  korvel::superfile::format::footer::VectorByteWriter dst(out);
  return sb::build_from_sq8_ivf_readers_to(inputs, o, dst);
}

TEST(SupertableErrorBuildFailures, KeepTheirKindThroughTheTableLayer) {
  struct Case {
    const char* what;
    SfBuildError error;
    KorvelError::Kind want;
  };
  std::vector<Case> cases;
  {
    // The Parquet body's write refused part way.
    FullDisk disk(4096);
    auto r = sb::SuperfileBuilder::finish_to(filled(options({}), 0, 3000), disk);
    ASSERT_FALSE(r.has_value());
    cases.push_back({"body write refused", r.error(), KorvelError::Kind::Backend});
  }
  {
    // A quantised merge whose input's first column holds full-precision rows it cannot read.
    const auto fp = options({Codec::Fp32});
    auto r = quantised_merge({built(fp, 0, 300)}, fp);
    ASSERT_FALSE(r.has_value());
    cases.push_back({"vector rows unreadable", r.error(), KorvelError::Kind::Backend});
  }
  {
    // A compaction handed no input rows to read.
    std::vector<uint8_t> out;
    korvel::superfile::format::footer::VectorByteWriter dst(out);
    auto r = sb::build_from_readers_to({}, options({}), dst);
    ASSERT_FALSE(r.has_value());
    cases.push_back({"no batches to read", r.error(), KorvelError::Kind::Backend});
  }
  {
    // Inputs whose second column was written full-precision, merged into a build that
    // quantises it: that codec has no merge.
    const auto written = options({Codec::Sq16, Codec::Fp32});
    auto r = quantised_merge({built(written, 0, 300), built(written, 300, 300)}, options({Codec::Sq16, Codec::Sq16}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SfBuildError::Kind::VectorRerankCodecUnimplemented) << r.error().to_string();
    cases.push_back({"codec without a merge", r.error(), KorvelError::Kind::Unsupported});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(korvel::error::to_korvel(c.error).kind(), c.want) << c.error.to_string();  // the superfile layer's own
    const auto wrapped = st::BuildError::superfile(st::to_lower(c.error));
    const auto k = st::to_korvel(wrapped);
    EXPECT_EQ(k.kind(), c.want) << k.to_string();
    EXPECT_EQ(k.message(), c.error.to_string());
    // A compaction reports an unimplemented codec as unsupported, not as a failed build.
    const auto compaction = st::CompactionError::from_build(wrapped);
    EXPECT_EQ(compaction.kind() == st::CompactionError::Kind::Unsupported, c.want == KorvelError::Kind::Unsupported)
        << compaction.to_string();
  }
}

// A storage refusal met by a build, however deep it sits, reaches the caller as a
// permission denial: an append whose superfile upload the store refuses, and a
// compaction whose inputs it refuses to read. The refusals come from a real provider.
TEST(SupertableErrorBuildFailures, StoragePermissionDenialBehindABuildError) {
  using korvel::testing::FaultStorageProvider;
  using korvel::testing::StorageOp;
  using korvel::testing::StorageRequest;
  korvel::testing::TempDir dir;
  auto fault = std::make_shared<FaultStorageProvider>(mutationstest::local_provider(dir.path()));
  fault->set_hide_local_paths(true);  // inputs are read through the provider
  auto t = mutationstest::open_docs_table(fault, true);
  ASSERT_TRUE(t) << t.error();
  for (int64_t i = 0; i < 2; ++i)
    ASSERT_TRUE(korvel::supertable::writer::append(*t, mutationstest::docs_rows(mutationstest::range(10 * i, 10 * i + 10))));
  const auto refuse = [&](std::vector<StorageOp> ops) {
    fault->set_fail_rule([ops = std::move(ops)](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
      if (!r.key.starts_with("data/") || std::find(ops.begin(), ops.end(), r.op) == ops.end()) return std::nullopt;
      return korvel::storage::StorageError::permission_denied(std::string(r.key));
    });
  };

  refuse({StorageOp::PutAtomic, StorageOp::PutOverwrite, StorageOp::PutIfMatch, StorageOp::PutMultipart});
  auto appended = korvel::supertable::writer::append(*t, mutationstest::docs_rows({100}));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind(), KorvelError::Kind::PermissionDenied) << appended.error().to_string();

  // A handle of its own, whose reader cache has not seen the appended superfiles.
  fault->set_fail_rule(nullptr);
  auto fresh = mutationstest::open_docs_table(fault, false);
  ASSERT_TRUE(fresh) << fresh.error();
  refuse({StorageOp::Get, StorageOp::GetRange, StorageOp::Tail, StorageOp::Head});
  korvel::supertable::optimize::CompactOptions merge;
  merge.settings.min_superfiles_for_merge = 2;
  auto optimized = korvel::supertable::optimize::optimize(*fresh, merge);
  ASSERT_FALSE(optimized);
  EXPECT_EQ(st::to_korvel(optimized.error()).kind(), KorvelError::Kind::PermissionDenied)
      << optimized.error().to_string();
  fault->set_fail_rule(nullptr);
}

}  // namespace
}  // namespace buildfail
