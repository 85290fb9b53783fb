// The vector region builder and the streaming subsection build: registration and add
// rules, cosine normalisation, the reservoir, spills, and full round trips through the
// region and subsection decoders.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <set>

#include "superfile/vector/bit_codes.h"
#include "superfile/vector/kmeans.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/subsection_build.h"
#include "superfile/vector/vector_builder.h"
#include "superfile/vector/vector_region.h"
#include "test_util.h"

using namespace korvel::superfile::vector;
using korvel::testing::blob_rows;
using korvel::testing::ScratchRootGuard;

namespace {

// The null pointer means no shared centroid table, so the build finds its own centroids. The seed
// ends up in the directory entry as the rotation seed.
VectorConfig cfg(std::string name, uint64_t dim, Metric m = Metric::L2Sq, RerankCodec c = RerankCodec::Sq8Residual,
                 uint64_t seed = 42) {
  return VectorConfig{std::move(name), dim, seed, nullptr, m, c};
}

// Feeds whole columns one after another, using the position in cols as the column id; that works
// because ids are handed out from 0 in registration order. The checks are EXPECT and not ASSERT
// because ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> build_region(uint64_t budget, const std::vector<VectorConfig>& cols,
                                  const std::vector<std::vector<float>>& rows) {
  VectorBuilder b(budget);
  for (const auto& c : cols) EXPECT_TRUE(b.register_column(c));
  for (size_t i = 0; i < cols.size(); ++i) {
    const uint64_t d = cols[i].dim;
    for (size_t r = 0; r < rows[i].size() / d; ++r)
      EXPECT_TRUE(b.add(uint32_t(i), std::span<const float>(rows[i].data() + r * d, d)));
  }
  VecSink sink;
  // finish_to is called on an rvalue, so the builder is used up here and must not be touched
  // afterwards.
  auto st = std::move(b).finish_to(sink);
  EXPECT_TRUE(st) << (st ? "" : st.error().to_string());
  return sink.bytes;
}

// Computes the rows a cosine column should hold. Cluster choice and sign bits are later compared
// exactly with ones derived from these rows, so the arithmetic stays in float, sums in index order
// and multiplies by the inverse; a different last bit could tip a value near a boundary.
std::vector<float> normalised(std::vector<float> rows, uint64_t d) {
  for (size_t r = 0; r < rows.size() / d; ++r) {
    float ss = 0;
    for (uint64_t i = 0; i < d; ++i) ss = ss + rows[r * d + i] * rows[r * d + i];
    const float n = std::sqrt(ss);
    // A norm that is zero, subnormal, infinite or NaN leaves the row as it was, since scaling by
    // its inverse would give infinities or NaN.
    if (std::isnormal(n)) {
      const float inv = 1.0f / n;
      for (uint64_t i = 0; i < d; ++i) rows[r * d + i] = rows[r * d + i] * inv;
    }
  }
  return rows;
}

}  // namespace

TEST(VectorBuilder, RegistrationRules) {
  // All cases run against one builder in this order, so the second "emb" collides with the first
  // even though its dim differs. "Emb" passes because names are case-sensitive, and "krv" passes
  // because the reserved prefix includes the dot. In the separator case the literal is split after
  // \x1F because a hex escape swallows every hex digit that follows, and b is one.
  struct Case {
    std::string name;
    uint64_t dim;
    Metric metric;
    RerankCodec codec;
    std::string error;  // empty: accepted
  } cases[] = {
      {"emb", 16, Metric::L2Sq, RerankCodec::Sq8Residual, ""},
      {"d15", 15, Metric::L2Sq, RerankCodec::Sq8Residual, "vector index \"d15\" declares dim=15; must be in [16, 4096]"},
      {"d4097", 4097, Metric::L2Sq, RerankCodec::Fp32, "vector index \"d4097\" declares dim=4097; must be in [16, 4096]"},
      {"d4096", 4096, Metric::L2Sq, RerankCodec::Fp32, ""},
      {"krv.", 16, Metric::L2Sq, RerankCodec::Fp32, "user column name \"krv.\" starts with reserved prefix 'krv.'"},
      {"krv", 16, Metric::L2Sq, RerankCodec::Fp32, ""},
      {"KRV.x", 16, Metric::L2Sq, RerankCodec::Fp32, ""},
      {"krv.a\x1F" "b", 16, Metric::L2Sq, RerankCodec::Fp32,
       "user column name \"krv.a\\u{1f}b\" contains reserved \\x1F separator"},
      {"s16", 16, Metric::L2Sq, RerankCodec::Sq16, "vector schema mismatch \"vector index \\\"s16\\\": codec sq16 supports cosine metric only\""},
      {"s16a", 16, Metric::L2Sq, RerankCodec::Sq16Adaptive, ""},
      {"s8n", 16, Metric::NegDot, RerankCodec::Sq8Residual, ""},
      {"Emb", 16, Metric::L2Sq, RerankCodec::Sq8Residual, ""},
      {"emb", 32, Metric::L2Sq, RerankCodec::Sq8Residual, "duplicate column name \"emb\""},
  };
  VectorBuilder b;
  uint32_t next = 0;
  for (const auto& c : cases) {
    auto r = b.register_column(cfg(c.name, c.dim, c.metric, c.codec));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      // Only accepted columns use up an id. The refused ones leave no hole, so the ids here run
      // from 0 to 6.
      EXPECT_EQ(*r, next++);
    } else {
      ASSERT_FALSE(r) << c.name;
      // The name with the separator also starts with the reserved prefix, so the kind shows that
      // the separator rule wins when both are broken.
      if (c.name.find('\x1F') == std::string::npos) EXPECT_EQ(r.error().to_string(), c.error);
      else EXPECT_EQ(r.error().kind, korvel::superfile::error::BuildError::Kind::ReservedSeparatorInColumnName);
    }
  }
  EXPECT_EQ(b.column_count(), next);
}

TEST(VectorBuilder, AddRulesAndCosineNormalisation) {
  VectorBuilder b;
  ASSERT_TRUE(b.register_column(cfg("c", 16, Metric::Cosine)));
  // The norm of (3, 4, 0, ...) is 5, so the stored row begins 0.6, 0.8.
  std::vector<float> v(16, 0.0f);
  v[0] = 3;
  v[1] = 4;
  ASSERT_TRUE(b.add(0, v));
  std::vector<float> zero(16, 0.0f), inf(16, 1.0f);
  inf[3] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(b.add(0, zero));
  ASSERT_TRUE(b.add(0, inf));
  // The sample is a flat array of 3 * 16 floats and holds the rows as they are after
  // normalisation.
  const auto& s = b.sample(0).rows();
  ASSERT_EQ(s.size(), 48u);
  EXPECT_FLOAT_EQ(s[0], 0.6f);
  EXPECT_FLOAT_EQ(s[1], 0.8f);
  EXPECT_EQ(std::vector<float>(s.begin() + 16, s.begin() + 32), zero);
  // Had the row been scaled, infinity times 1 / infinity would give NaN, which compares unequal
  // even to itself.
  EXPECT_EQ(std::vector<float>(s.begin() + 32, s.end()), inf);

  auto bad_col = b.add(3, v);
  ASSERT_FALSE(bad_col);
  EXPECT_EQ(bad_col.error().to_string(), "vector schema mismatch \"(unregistered vector column_id 3)\"");
  auto bad_dim = b.add(0, std::vector<float>(15, 1.0f));
  ASSERT_FALSE(bad_dim);
  EXPECT_EQ(bad_dim.error().to_string(), "vector index \"c\": query/added vector dim 15 does not match declared dim 16");
  // The two refused adds must leave the count alone.
  EXPECT_EQ(b.row_count(0), 3u);
}

// Rows have one dimension whose value is the row number, so a sampled value says which row it is
// and can index hits directly.
TEST(VectorBuilder, ReservoirKeepsTheFirstRowsThenSamplesUniformly) {
  const uint64_t cap = 64, d = 1;
  std::vector<uint64_t> hits(1000, 0);
  for (uint64_t seed = 0; seed < 200; ++seed) {
    Reservoir r(cap, d, seed);
    for (uint64_t i = 0; i < cap; ++i) {
      const float x = float(i);
      r.update(std::span<const float>(&x, 1));
    }
    // Until the reservoir is full nothing is random: rows stay in arrival order whatever the seed.
    for (uint64_t i = 0; i < cap; ++i) ASSERT_EQ(r.rows()[i], float(i));
    for (uint64_t i = cap; i < 1000; ++i) {
      const float x = float(i);
      r.update(std::span<const float>(&x, 1));
    }
    ASSERT_EQ(r.sampled(), cap);
    for (float x : r.rows()) hits[uint64_t(x)]++;
  }
  // Every row has inclusion probability 64/1000; check the first and last tenth agree.
  uint64_t first = 0, last = 0;
  for (int i = 0; i < 100; ++i) first += hits[i], last += hits[900 + i];
  const double expect = 200.0 * 64 * 100 / 1000;  // 1280
  // The tolerance is 256 rows, while the spread expected from uniform sampling is only about 33,
  // so a pass does not hinge on lucky seeds. A reservoir that favoured early or late rows would
  // push one of the two sums out of range.
  EXPECT_NEAR(double(first), expect, 0.2 * expect);
  EXPECT_NEAR(double(last), expect, 0.2 * expect);
}

TEST(VectorBuilder, ClusterCountTable) {
  // The second argument is the sample size, which stops growing at 262144 rows.
  auto k = [](uint64_t n) { return streaming_cluster_count(n, std::min<uint64_t>(n, 262144)); };
  // Below 64 rows there is one cluster per row, with a floor of 1 for an empty column. From 64 on,
  // the table moves in powers of two, and the pairs such as 90999 and 91000 pin the exact row
  // where a step happens.
  EXPECT_EQ(k(0), 1u);
  EXPECT_EQ(k(1), 1u);
  EXPECT_EQ(k(63), 63u);
  EXPECT_EQ(k(64), 64u);
  EXPECT_EQ(k(90999), 64u);
  EXPECT_EQ(k(91000), 128u);
  EXPECT_EQ(k(181999), 128u);
  EXPECT_EQ(k(182000), 256u);
  EXPECT_EQ(k(1000000), 1024u);
  EXPECT_EQ(k(2500000), 2048u);
  // The count stops at 4096 for the larger inputs checked here.
  EXPECT_EQ(k(2897000), 4096u);
  EXPECT_EQ(k(10000000), 4096u);
  // Wider rows get smaller chunks, though not in proportion: the dimension grows 256 times and the
  // chunk shrinks only 8 times.
  EXPECT_EQ(chunk_rows_for(4096, 4), 8192u);
  EXPECT_EQ(chunk_rows_for(16, 4), 65536u);
}

// Build a two-column region and check every row through the decoders.
TEST(VectorBuilder, RoundTripThroughTheDecoders) {
  ScratchRootGuard root;
  const uint64_t n = 1500;
  // Each codec appears once, with metrics that vary which metadata is stored. The dimension 20 is
  // not a multiple of 8, so its codes end in a partly filled byte.
  std::vector<VectorConfig> cols = {cfg("a", 32, Metric::L2Sq, RerankCodec::Sq8Residual, 7),
                                    cfg("b", 20, Metric::Cosine, RerankCodec::Sq16, 8),
                                    cfg("c", 24, Metric::NegDot, RerankCodec::Sq16Adaptive, 9),
                                    cfg("d", 16, Metric::Cosine, RerankCodec::Sq8FixedResidual, 10),
                                    cfg("e", 16, Metric::L2Sq, RerankCodec::Fp32, 11),
                                    cfg("f", 16, Metric::L2Sq, RerankCodec::RabitqOnly, 12)};
  std::vector<std::vector<float>> rows;
  // Column "e" gets only 500 rows, so the columns differ in length and the region's document count
  // must be the largest of them, 1500.
  for (size_t i = 0; i < cols.size(); ++i) rows.push_back(blob_rows(i == 4 ? n / 3 : n, cols[i].dim, 100 + i));
  const auto region = build_region(VectorBuilder::kDefaultSpillBudget, cols, rows);
  EXPECT_TRUE(root.empty());

  auto v = parse_vector_region(region);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->n_docs, n);
  ASSERT_EQ(v->columns.size(), cols.size());
  for (size_t ci = 0; ci < cols.size(); ++ci) {
    const auto& c = cols[ci];
    const auto& e = v->columns[ci];
    SCOPED_TRACE(c.name);
    const uint64_t d = c.dim, cn = rows[ci].size() / d;
    // The decoded data is compared with what the builder kept, not with the input, which differs
    // for cosine columns.
    const auto stored = c.metric == Metric::Cosine ? normalised(rows[ci], d) : rows[ci];
    EXPECT_EQ(e.dim, d);
    EXPECT_EQ(e.metric_id, metric_id(c.metric));
    EXPECT_EQ(e.codec_id, rerank_codec_id(c.codec));
    EXPECT_EQ(e.rot_seed, c.seed);
    // Both 1500 and 500 rows fall in the 64-cluster step of the table.
    EXPECT_EQ(e.n_clusters, 64u);
    auto s = parse_ivf_subsection(v->subsection(e.offset, e.length), d, c.codec, c.metric);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->layout.n, cn);
    EXPECT_EQ(e.codec_meta_len, s->layout.M);
    // A codec without metadata records offset 0 in the directory, although the layout still
    // computes a position for it.
    EXPECT_EQ(e.codec_meta_off, s->layout.M ? s->layout.meta_off : 0);
    // Rebuilt from the dimension and seed alone, so the codes can only match if the rotation is
    // fully determined by those two.
    RandomRotation rot(d, c.seed);
    std::vector<float> rv(d), dec(d);
    // A failed insert exposes a doc id stored twice. Together with the final size check, this
    // shows that each row sits in exactly one cluster.
    std::set<uint32_t> seen;
    const auto* ops = cold_path_ops(c.codec);
    for (uint64_t k = 0; k < s->layout.k; ++k) {
      auto cl = s->cluster(k);
      for (size_t j = 0; j < cl.doc_ids.size(); ++j) {
        const uint32_t doc = cl.doc_ids[j];
        ASSERT_LT(doc, cn);
        EXPECT_TRUE(seen.insert(doc).second);
        // Doc ids rise strictly inside a cluster, whatever order the build wrote them in.
        if (j > 0) EXPECT_LT(cl.doc_ids[j - 1], doc);
        const std::span<const float> x(stored.data() + doc * d, d);
        // Nearest centroid by squared L2.
        uint32_t a = 0;
        ASSERT_TRUE(assign_to_centroids(x, s->centroids, d, s->layout.k, std::span<uint32_t>(&a, 1)));
        // k is the cluster id, which is also the centroid's position in the table, and not its
        // place in storage order.
        EXPECT_EQ(a, k);
        ASSERT_TRUE(rot.rotate_into(x, rv));
        // The sign bits come from the rotated row itself; no centroid is subtracted first.
        EXPECT_EQ(pack_sign_bits(rv), std::vector<uint8_t>(cl.codes.begin() + j * s->layout.C,
                                                           cl.codes.begin() + (j + 1) * s->layout.C));
        const auto row = cl.rows.subspan(j * s->layout.R, s->layout.R);
        if (c.codec == RerankCodec::Fp32) {
          EXPECT_EQ(std::memcmp(row.data(), x.data(), 4 * d), 0);
        } else if (ops) {
          // A row starts with its codes, 2 * d bytes for the 16-bit codecs and d for the 8-bit
          // ones. What is left, d more bytes for Sq8Residual, goes in as the second part.
          const bool sq16 = c.codec == RerankCodec::Sq16 || c.codec == RerankCodec::Sq16Adaptive;
          ASSERT_TRUE(ops->dequantize_row_into(row.first(sq16 ? 2 * d : d), row.subspan(sq16 ? 2 * d : d), d, cl.scale,
                                               cl.offset, dec));
          // Decoding gives back the row itself, with no centroid to add.
          for (uint64_t i = 0; i < d; ++i) EXPECT_NEAR(dec[i], x[i], 0.02f) << i;
          // The stored norm is the squared norm of the decoded row, not of the exact one. The
          // tolerance is absolute up to 1 and relative beyond it.
          if (!cl.norms.empty()) {
            auto nn = ops->decoded_norm_sq(row, d, cl.scale, cl.offset);
            ASSERT_TRUE(nn);
            EXPECT_NEAR(cl.norms[j], *nn, 1e-3f * std::max(1.0f, *nn));
          }
        }
      }
    }
    EXPECT_EQ(seen.size(), cn);
  }
}

// Spilled and in-memory columns and buckets, any thread count and any cap on open
// bucket files give the same bytes.
TEST(VectorBuilder, SpillThreadsAndFileCapDoNotChangeTheBytes) {
  ScratchRootGuard root;
  std::vector<VectorConfig> cols = {cfg("a", 16, Metric::Cosine, RerankCodec::Sq8Residual, 3)};
  std::vector<std::vector<float>> rows = {blob_rows(5000, 16, 5)};
  // The reference bytes come from the default budget. Below, 64,000 bytes are too few for the
  // 320,000 bytes of values but hold the 30,000 bytes of bucket records; 20,000 are too few for
  // either, so the two budgets take different paths.
  const auto base = build_region(VectorBuilder::kDefaultSpillBudget, cols, rows);
  // Records of 6 bytes without payload: 5,000 rows spill their values past 320,000
  // bytes and their buckets past 30,000.
  for (uint64_t budget : {uint64_t(64000), uint64_t(20000)}) EXPECT_EQ(build_region(budget, cols, rows), base) << budget;

  {
    VectorBuilder b(64 * 100);  // 100 rows of 16 f32 stay in memory
    ASSERT_TRUE(b.register_column(cols[0]));
    // The 101st row is the first one over the budget, so the column moves to disk exactly here.
    for (uint64_t r = 0; r < 101; ++r) ASSERT_TRUE(b.add(0, std::span<const float>(rows[0].data() + r * 16, 16)));
    ASSERT_TRUE(b.column_spilled(0));
    // The path has to be fetched before finish_to, which uses up the builder and removes the
    // directory.
    auto dir = b.scratch_path();
    ASSERT_TRUE(dir);
    // Spilled writes are buffered, so the file already exists while its 101 * 64 = 6464 bytes have
    // not reached it.
    EXPECT_EQ(std::filesystem::file_size(*dir / "korvel_input_spill_col0.bin"), 0u);  // still in its buffer
    for (uint64_t r = 101; r < 5000; ++r) ASSERT_TRUE(b.add(0, std::span<const float>(rows[0].data() + r * 16, 16)));
    VecSink sink;
    ASSERT_TRUE(std::move(b).finish_to(sink));
    EXPECT_EQ(sink.bytes, base);
    EXPECT_FALSE(std::filesystem::exists(*dir));
  }
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    // Two open files against 64 clusters means buckets have to share file handles. The cap
    // outlives the build, so it is set back to 0 below; otherwise later tests would run with it
    // too.
    set_bucket_open_file_cap_for_testing(2);
    const auto again = build_region(20000, cols, rows);
    set_bucket_open_file_cap_for_testing(0);
    EXPECT_EQ(again, base);
  }
  EXPECT_TRUE(root.empty());
}

TEST(VectorBuilder, SharedCentroidsAndPrebuiltSubsections) {
  ScratchRootGuard root;
  auto table = std::make_shared<const std::vector<float>>(blob_rows(300, 16, 1));
  VectorBuilder b;
  VectorConfig c = cfg("a", 16);
  // Given centroids are used as they are: the column ends up with 300 clusters although it has
  // only 10 rows, so most of them are empty.
  c.centroids = table;
  ASSERT_TRUE(b.register_column(c));
  ASSERT_TRUE(b.register_column(cfg("b", 16, Metric::L2Sq, RerankCodec::Sq16Adaptive)));
  const auto rows = blob_rows(10, 16, 2);
  for (int r = 0; r < 10; ++r) ASSERT_TRUE(b.add(0, std::span<const float>(rows.data() + r * 16, 16)));

  MergedIvfSubsection wrong;
  wrong.codec = RerankCodec::Sq8Residual;
  // The odd count of 99 would show up in row_count if the refused subsection had left anything
  // behind. The same column must still accept a valid one further down.
  wrong.n_docs = 99;
  auto refused = b.set_prebuilt_subsection(1, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "vector schema mismatch \"prebuilt subsection codec sq8_residual does not match destination codec "
            "sq16_adaptive\"");
  EXPECT_EQ(b.row_count(1), 0u);

  // A prebuilt subsection taken from another build.
  VectorBuilder other;
  ASSERT_TRUE(other.register_column(cfg("x", 16, Metric::L2Sq, RerankCodec::Sq16Adaptive)));
  const auto more = blob_rows(40, 16, 3);
  for (int r = 0; r < 40; ++r) ASSERT_TRUE(other.add(0, std::span<const float>(more.data() + r * 16, 16)));
  VecSink os;
  ASSERT_TRUE(std::move(other).finish_to(os));
  auto ov = parse_vector_region(os.bytes);
  ASSERT_TRUE(ov);
  const auto& oe = ov->columns[0];
  MergedIvfSubsection pre;
  // Cuts the subsection out by its region offset. The metadata offset can be copied unchanged
  // because it counts from the subsection's own start and so stays right wherever the bytes land.
  pre.bytes.assign(os.bytes.begin() + oe.offset, os.bytes.begin() + oe.offset + oe.length);
  pre.n_clusters = oe.n_clusters;
  pre.codec_meta_off = oe.codec_meta_off;
  pre.codec_meta_len = oe.codec_meta_len;
  pre.n_docs = 40;
  pre.codec = RerankCodec::Sq16Adaptive;
  ASSERT_TRUE(b.set_prebuilt_subsection(1, pre));

  VecSink sink;
  ASSERT_TRUE(std::move(b).finish_to(sink));
  auto v = parse_vector_region(sink.bytes);
  ASSERT_TRUE(v) << v.error().to_string();
  // The document count is the larger of the 10 added rows and the 40 prebuilt ones.
  EXPECT_EQ(v->n_docs, 40u);
  EXPECT_EQ(v->columns[0].n_clusters, 300u);
  auto s0 = parse_ivf_subsection(v->subsection(v->columns[0].offset, v->columns[0].length), 16,
                                 RerankCodec::Sq8Residual, Metric::L2Sq);
  ASSERT_TRUE(s0);
  EXPECT_EQ(s0->centroids, *table);
  // The prebuilt bytes go through untouched, even though they now sit at another offset in another
  // region.
  EXPECT_EQ(std::vector<uint8_t>(sink.bytes.begin() + v->columns[1].offset,
                                 sink.bytes.begin() + v->columns[1].offset + v->columns[1].length),
            pre.bytes);
  EXPECT_TRUE(root.empty());
}

TEST(VectorBuilder, FailedFinishRemovesTheScratchDirectory) {
  ScratchRootGuard root;
  struct FailingSink : ByteSink {
    korvel::Result<void, IoError> write(std::span<const uint8_t>) override {
      return korvel::unexpected(IoError::other("disk full"));
    }
    korvel::Result<void, IoError> flush() override { return {}; }
  } sink;
  // The budget of 64 bytes holds a single row of 16 floats, so 20 rows force a spill. Without one
  // there might be no scratch directory to clean up.
  VectorBuilder b(64);
  ASSERT_TRUE(b.register_column(cfg("a", 16)));
  const auto rows = blob_rows(20, 16, 2);
  for (int r = 0; r < 20; ++r) ASSERT_TRUE(b.add(0, std::span<const float>(rows.data() + r * 16, 16)));
  auto st = std::move(b).finish_to(sink);
  ASSERT_FALSE(st);
  // The sink's own message is kept behind a prefix that names the build stage.
  EXPECT_EQ(st.error().to_string(), "io error during build: disk full");
  EXPECT_TRUE(root.empty());
}
