// The cell-posting blob: layout, quantiser and codes, builder rules.
#include <gtest/gtest.h>

#include <cstring>

#include "superfile/vector/cell_posting.h"
#include "superfile/vector/quant.h"
#include "test_util.h"

using namespace korvel::superfile::vector;

// Encodes float rows into a cell-posting blob with encode_blob, parses the bytes back and compares
// ruler, codes, residuals and norms with the input. CellPostingBuilder is driven through its own
// order of calls: register a column, add rows, then finish, which consumes the builder. Refusals
// are pinned by their exact message, so rewording an error means changing the test too.
TEST(VectorCellPosting, EmptyColumnIsHeaderAndRulerOnly) {
  auto b = encode_blob(Metric::Cosine, 64, {}, {}, RerankCodec::Sq8Residual);
  ASSERT_TRUE(b);
  // 32 header bytes, then one float scale and one float offset per dimension: 32 + 8 * 64 = 544
  // bytes.
  ASSERT_EQ(b->size(), 32u + 8 * 64);
  EXPECT_EQ(std::memcmp(b->data(), "korvel.cell_posting.v1\n", 23), 0);
  auto v = parse_cell_posting_blob(*b);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->dim, 64u);
  EXPECT_EQ(v->metric, Metric::Cosine);
  EXPECT_EQ(v->n, 0u);
  EXPECT_EQ(v->scale, std::vector<float>(64, 1.0f));
  EXPECT_EQ(v->offset, std::vector<float>(64, 0.0f));
  EXPECT_TRUE(v->norms.empty());
}

TEST(VectorCellPosting, RowsCodesAndNorms) {
  const uint64_t d = 16, n = 40;
  auto values = korvel::testing::blob_rows(n, d, 3);
  // A constant dimension has zero range, so its scale becomes 1 and its offset the value itself;
  // code 0 and residual 0 then decode to exactly 2.5.
  for (uint64_t r = 0; r < n; ++r) values[r * d + 5] = 2.5f;  // one constant dimension
  std::vector<uint32_t> ids(n);
  for (uint32_t i = 0; i < n; ++i) ids[i] = i;
  for (Metric m : {Metric::L2Sq, Metric::NegDot}) {
    auto b = encode_blob(m, d, ids, values, RerankCodec::Sq8Residual);
    ASSERT_TRUE(b);
    auto v = parse_cell_posting_blob(*b);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->row_ids, ids);
    EXPECT_EQ(v->norms.size(), m == Metric::NegDot ? 0u : n);
    EXPECT_EQ(v->scale[5], 1.0f);
    EXPECT_EQ(v->offset[5], 2.5f);
    std::vector<float> dec(d);
    for (uint64_t r = 0; r < n; ++r) {
      // Each row stores d code bytes followed by d signed residual bytes, so with d = 16 row 3
      // starts at byte 96.
      const auto row = v->rows.subspan(2 * d * r, 2 * d);
      EXPECT_EQ(row[5], 0);
      EXPECT_EQ(row[d + 5], 0);
      ASSERT_TRUE(dequantize_sq8_residual_into(v->scale, v->offset, row.first(d), 16.0f,
                                               std::span<const int8_t>(reinterpret_cast<const int8_t*>(row.data() + d), d), dec));
      for (uint64_t i = 0; i < d; ++i) EXPECT_NEAR(dec[i], values[r * d + i], 0.01f);
      if (!v->norms.empty()) {
        float ss = 0;
        for (float x : dec) ss += x * x;
        // The stored norm is checked against the decoded row, not the input, with a tolerance
        // relative to its size.
        EXPECT_NEAR(v->norms[r], ss, 1e-3f * ss);
      }
    }
  }
  std::vector<float> pm = {1.0f, -1.0f};
  pm.resize(16, 0.0f);
  // The ruler cannot come from this single row: every dimension would then be constant and get
  // code 0, yet 1 must give 255 and -1 must give 0.
  auto f = encode_blob(Metric::Cosine, 16, std::vector<uint32_t>{0}, pm, RerankCodec::Sq8FixedResidual);
  ASSERT_TRUE(f);
  auto fv = parse_cell_posting_blob(*f);
  EXPECT_EQ(fv->rows[0], 255);
  EXPECT_EQ(fv->rows[1], 0);
}

TEST(VectorCellPosting, BuilderAndEncoderRefusals) {
  auto err = [](auto r) { return r ? std::string("ok") : r.error(); };
  EXPECT_EQ(err(encode_blob(Metric::L2Sq, 0, {}, {}, RerankCodec::Sq8Residual)), "cell posting dim must be > 0");
  EXPECT_EQ(err(encode_blob(Metric::L2Sq, 2, std::vector<uint32_t>{0}, std::vector<float>{1}, RerankCodec::Sq8Residual)),
            "cell posting vector length mismatch");
  EXPECT_EQ(err(encode_blob(Metric::NegDot, 2, {}, {}, RerankCodec::Sq8FixedResidual)),
            "cell posting codec sq8_fixed_residual does not support metric NegDot");
  EXPECT_EQ(err(encode_blob(Metric::L2Sq, 2, {}, {}, RerankCodec::Sq16)),
            "cell posting encode requires an Sq8 residual-family codec, got sq16");

  CellPostingBuilder none;
  auto empty = std::move(none).finish();
  ASSERT_TRUE(empty);
  // Finishing with no registered column succeeds with zero bytes, not with a header-only blob.
  EXPECT_TRUE(empty->empty());

  CellPostingBuilder b;
  ASSERT_TRUE(b.register_column({"v", 16, 1, nullptr, Metric::L2Sq, RerankCodec::Sq8Residual}));
  auto dup = b.register_column({"v", 32, 1, nullptr, Metric::L2Sq, RerankCodec::Sq8Residual});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "logical name \"v\" duplicated across fts_columns and vector_columns");
  // The refused duplicate took no column id, so 0 is still the only valid one.
  EXPECT_EQ(b.add(1, std::vector<float>(16)).error().to_string(), "vector schema mismatch \"column id 1\"");
  EXPECT_EQ(b.add(0, std::vector<float>(3)).error().to_string(),
            "vector index \"v\": query/added vector dim 3 does not match declared dim 16");
  ASSERT_TRUE(b.add(0, std::vector<float>(16, 0.5f)));
  auto blob = std::move(b).finish();
  ASSERT_TRUE(blob);
  // One row adds 32 code and residual bytes, a 4-byte row id and a 4-byte norm: 32 + 128 + 40 =
  // 200.
  EXPECT_EQ(blob->size(), 32u + 8 * 16 + (2 * 16 + 4 + 4));

  CellPostingBuilder two;
  ASSERT_TRUE(two.register_column({"a", 16, 1, nullptr, Metric::L2Sq, RerankCodec::Sq8Residual}));
  ASSERT_TRUE(two.register_column({"b", 16, 1, nullptr, Metric::L2Sq, RerankCodec::Sq8Residual}));
  // A second column is accepted at registration and refused only by finish.
  EXPECT_EQ(std::move(two).finish().error().to_string(),
            "vector schema mismatch \"cell posting superfile supports exactly one vector column\"");
}
