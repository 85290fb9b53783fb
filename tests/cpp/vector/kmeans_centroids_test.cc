#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <atomic>

#include "superfile/vector/centroid_table.h"
#include "superfile/vector/chacha_rng.h"
#include "superfile/vector/kmeans.h"
#include "superfile/vector/simd_dispatch.h"
#include "superfile/vector/cluster_centroids.h"
#include "support/random_vectors.h"

using namespace korvel::superfile::vector;
using korvel::testing::normal_floats;
using korvel::superfile::vector::ClusterCentroids;
using korvel::superfile::vector::RabitqAdmitCodes;
using korvel::superfile::vector::RabitqAdmitContext;

TEST(VectorCentroidTable, TransposeAndTieBreaks) {
  // k = 17: two blocks; empty lanes are never returned, even for the zero query.
  const uint64_t k = 17, dim = 3;
  std::vector<float> c(k * dim);
  for (uint64_t i = 0; i < k * dim; ++i) c[i] = 1.0f + float(i);
  auto t = *transpose_centroids_cluster_major(c, k, dim);
  ASSERT_EQ(t.size(), 2u * 16 * dim);
  EXPECT_EQ(t[(1 * dim + 2) * 16 + 0], c[16 * dim + 2]);
  for (int l = 1; l < 16; ++l) EXPECT_EQ(t[(1 * dim + 0) * 16 + l], 0.0f);
  std::vector<float> zero(dim, 0.0f);
  EXPECT_EQ(*nearest_centroid_transposed(zero, t, k, dim), 0u);
  auto all = *nearest_k_centroids_transposed(Metric::L2Sq, zero, t, k, dim, std::nullopt, 100);
  ASSERT_EQ(all.size(), k);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].second, all[i].second);

  // Equal distances: lower index first; a full list does not admit an equal score.
  std::vector<float> eq = {1, 0, -1, 0, 0, 1};  // three centroids at distance 1 from 0
  auto te = *transpose_centroids_cluster_major(eq, 3, 2);
  std::vector<float> o = {0, 0};
  EXPECT_EQ(*nearest_centroid_transposed(o, te, 3, 2), 0u);
  auto one = *nearest_k_centroids_transposed(Metric::L2Sq, o, te, 3, 2, std::nullopt, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, 0u);
  auto two = *nearest_k_centroids_transposed(Metric::L2Sq, o, te, 3, 2, std::nullopt, 2);
  EXPECT_EQ(two[1].first, 1u);
  std::vector<uint32_t> counts = {0, 0, 0};
  EXPECT_TRUE(nearest_k_centroids_transposed(Metric::L2Sq, o, te, 3, 2, counts, 3)->empty());
  counts = {0, 5, 5};
  EXPECT_EQ((*nearest_k_centroids_transposed(Metric::L2Sq, o, te, 3, 2, counts, 1))[0].first, 1u);
  EXPECT_FALSE(nearest_k_centroids_transposed(Metric::L2Sq, o, te, 3, 2, std::span<const uint32_t>(counts).first(2), 1));
  auto cz = *all_centroid_scores_transposed(Metric::Cosine, {}, *transpose_centroids_cluster_major({}, 3, 0), 3, 0);
  EXPECT_EQ(cz, (std::vector<float>{1, 1, 1}));
  EXPECT_FALSE(nearest_centroid_transposed(std::vector<float>(1), te, 3, 2));

  // Byte-held centroids agree with the table.
  std::vector<uint8_t> bytes(eq.size() * 4);
  std::memcpy(bytes.data(), eq.data(), bytes.size());
  auto kb = *nearest_k_centroids_bytes(Metric::L2Sq, std::vector<float>{0.9f, 0.1f}, bytes, 3, 2, 2);
  EXPECT_EQ(kb[0].first, 0u);
}

TEST(VectorCentroidTable, BlockFormsAndMeans) {
  const uint64_t k = 40, dim = 37;
  auto c = normal_floats(k * dim, 1), q = normal_floats(dim, 2);
  auto t = *transpose_centroids_cluster_major(c, k, dim);
  for (auto m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot}) {
    auto s = *all_centroid_scores_transposed(m, q, t, k, dim);
    for (uint64_t j = 0; j < k; ++j)
      EXPECT_NEAR(s[j], distance(m, q, std::span<const float>(c).subspan(j * dim, dim)), 1e-4);
    if (simd_dispatch::cpu_features().avx512) {
      float a[16], p[16];
      score_centroid_block16_transposed_avx512(m, q.data(), t.data(), dim, 1, a);
      score_centroid_block16_transposed_portable(m, q.data(), t.data(), dim, 1, p);
      for (int l = 0; l < 16; ++l) EXPECT_NEAR(a[l], p[l], 1e-4);
    }
    // The AVX2 form keeps the portable summation order, for any run of blocks: equal
    // bits for the dot metrics; squared L2 fuses its multiply-adds, so only close.
    if (simd_dispatch::cpu_features().avx2)
      for (uint64_t b0 = 0; b0 < 3; ++b0) {
        float a[16 * kAvx2CentroidBlocks];
        score_centroid_blocks_transposed_avx2(m, q.data(), t.data(), dim, b0, 3 - b0, a);
        for (uint64_t b = b0; b < 3; ++b) {
          float p[16];
          score_centroid_block16_transposed_portable(m, q.data(), t.data(), dim, b, p);
          for (int l = 0; l < 16; ++l)
            if (m == Metric::L2Sq) EXPECT_NEAR(a[16 * (b - b0) + l], p[l], 1e-4 * (1 + std::fabs(p[l])));
            else EXPECT_EQ(std::bit_cast<uint32_t>(a[16 * (b - b0) + l]), std::bit_cast<uint32_t>(p[l])) << b << " " << l;
        }
      }
  }
  // The four-row form scores each row exactly as the one-row form (a batched build
  // assigns every row as a one-row build would).
  if (simd_dispatch::cpu_features().avx2) {
    auto rows = normal_floats(4 * dim, 5);
    const float* r[4] = {rows.data(), rows.data() + dim, rows.data() + 2 * dim, rows.data() + 3 * dim};
    for (uint64_t b = 0; b < 3; ++b) {
      float four[16 * kAvx2CentroidRows], one[16];
      score_centroid_block16_rows_l2sq_avx2(r, t.data(), dim, b, four);
      for (int i = 0; i < 4; ++i) {
        score_centroid_blocks_transposed_avx2(Metric::L2Sq, r[i], t.data(), dim, b, 1, one);
        for (int l = 0; l < 16; ++l)
          EXPECT_EQ(std::bit_cast<uint32_t>(four[16 * i + l]), std::bit_cast<uint32_t>(one[l])) << b << " " << i;
      }
    }
  }
  EXPECT_EQ(*mean_f32_cluster_major({}, 4, 0), std::vector<float>(4, 0.0f));
  auto row = normal_floats(5, 3);
  EXPECT_EQ(*mean_f32_cluster_major(row, 5, 1), row);
  std::vector<double> a(9, 0.0), b(9, 0.0);
  auto r9 = normal_floats(9, 4);
  if (simd_dispatch::cpu_features().avx2) {
    add_weighted_f32_to_f64_acc_avx2(a, r9, 0.3);
    for (int i = 0; i < 9; ++i) b[i] = b[i] + 0.3 * double(r9[i]);
    EXPECT_EQ(a, b);
  }
  EXPECT_FALSE(add_f32_to_f64_acc(a, std::span<const float>(r9).first(8)));
}

// Lanes scattered over the table's blocks, scored from their centroids' rows, get the
// bits score_transposed_lanes gives them: every metric, a dimension with and without a
// tail past whole groups of eight, lane counts below, at and past one group.
TEST(VectorCentroidTable, LooseLanesScoreAsTheirBlocks) {
  if (!loose_lanes_available()) GTEST_SKIP() << "loose lanes have only an AVX2 form";
  for (uint64_t dim : {uint64_t(37), uint64_t(64), uint64_t(384)}) {
    const uint64_t k = 70;
    auto c = normal_floats(k * dim, 11), q = normal_floats(dim, 12);
    auto t = *transpose_centroids_cluster_major(c, k, dim);
    for (auto m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot}) {
      auto all = *all_centroid_scores_transposed(m, q, t, k, dim);
      for (size_t n : {size_t(1), size_t(8), size_t(13)}) {
        std::vector<const float*> rows;
        std::vector<uint64_t> lanes;
        for (size_t i = 0; i < n; ++i) {
          lanes.push_back((i * 37 + 5) % k);
          rows.push_back(c.data() + lanes.back() * dim);
        }
        std::vector<float> out(n);
        ASSERT_TRUE(score_loose_lanes(m, q, rows, dim, out));
        for (size_t i = 0; i < n; ++i)
          EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(all[lanes[i]]))
              << "dim " << dim << " n " << n << " lane " << lanes[i];
      }
    }
  }
}

TEST(VectorKmeans, PreconditionsAndDeterminism) {
  auto ten = normal_floats(10, 1);
  auto e = kmeans(ten, 3, 2, 1, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "invariant: kmeans: vectors len 10 not multiple of dim 3");
  EXPECT_EQ(kmeans(ten, 0, 2, 1, 0).error().text(), "kmeans: dim must be > 0");
  EXPECT_EQ(kmeans(ten, 5, 0, 1, 0).error().text(), "kmeans: k must be > 0");
  EXPECT_EQ(kmeans({}, 5, 1, 1, 0).error().text(), "kmeans: at least one doc required");
  EXPECT_EQ(kmeans(ten, 5, 3, 1, 0).error().text(), "kmeans: k (3) > n_docs (2)");
  EXPECT_EQ(kmeans_pp_with_assignments(ten, 5, 3, 1, 0).error().text(), "kmeans_pp: k (3) > n_docs (2)");

  auto rows = normal_floats(500 * 8, 2);
  auto a = *kmeans_with_assignments(rows, 8, 10, 5, 42), b = *kmeans_with_assignments(rows, 8, 10, 5, 42);
  EXPECT_EQ(a.centroids, b.centroids);
  EXPECT_EQ(a.assignments, b.assignments);
  auto p1 = *kmeans_pp_with_assignments(rows, 8, 10, 3, 42), p2 = *kmeans_pp_with_assignments(rows, 8, 10, 3, 42);
  EXPECT_EQ(p1.centroids, p2.centroids);
  // Seed + 7 wraps: the largest seed behaves as seed 6.
  auto wrapped = *kmeans(rows, 8, 4, 0, UINT64_MAX);
  ChaChaRng gen(6);
  for (int j = 0; j < 4; ++j) {
    const uint64_t r = gen.uniform_index(500);
    for (int d = 0; d < 8; ++d) EXPECT_EQ(wrapped[j * 8 + d], rows[r * 8 + d]);
  }
  // No iterations: the starting picks, every assignment 0.
  auto z = *kmeans_with_assignments(rows, 8, 4, 0, 1);
  for (auto x : z.assignments) EXPECT_EQ(x, 0u);
  // k = 1: one iteration gives the mean of all rows.
  auto one = *kmeans(rows, 8, 1, 1, 3);
  auto mean = *mean_f32_cluster_major(rows, 8, 500);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(one[i], mean[i], 1e-6);
  // Identical rows: k-means++ draws uniformly and every centroid equals that row.
  std::vector<float> same(20 * 4, 0.5f);
  auto s = *kmeans_pp_with_assignments(same, 4, 5, 2, 9);
  for (float v : s.centroids) EXPECT_EQ(v, 0.5f);
  // Well-separated blobs are found.
  std::vector<float> blobs;
  std::mt19937 g(5);
  std::normal_distribution<float> nd(0, 0.01f);
  for (int i = 0; i < 300; ++i)
    for (int d = 0; d < 4; ++d) blobs.push_back(float((i % 3) * 10) + nd(g));
  auto kb = *kmeans_pp_with_assignments(blobs, 4, 3, 10, 1);
  for (int i = 3; i < 300; ++i) EXPECT_EQ(kb.assignments[i], kb.assignments[i % 3]);

  std::vector<uint32_t> asg(500);
  EXPECT_TRUE(assign_to_centroids(rows, a.centroids, 8, 10, asg));
  EXPECT_EQ(assign_to_centroids(rows, a.centroids, 8, 11, asg).error().text(),
            "assign_to_centroids: centroids len 80 != k*dim 88");
  EXPECT_EQ(assign_to_centroids(rows, a.centroids, 8, 10, std::span(asg).first(3)).error().text(),
            "assign_to_centroids: assignments len 3 != n_docs 500");
}

// Iterations keep rows whose distance bounds settle them without scoring them; each
// iteration's assignment must still be the full pass's over the centroids it started
// from. Clustered rows (most get settled), duplicated starting centroids (exact ties),
// a NaN row and a dimension with a tail past the vector lanes.
TEST(VectorKmeans, BoundedIterationsAssignAsAFullPass) {
  struct Case {
    const char* name;
    uint64_t dim, k;
    bool duplicate_start, nan_row;
  };
  for (const Case& c : {Case{"blobs", 32, 16, false, false}, Case{"ties", 32, 16, true, false},
                        Case{"nan row", 37, 9, false, true}}) {
    const uint64_t n = 1500;
    std::vector<float> rows(n * c.dim);
    auto centres = normal_floats(8 * c.dim, c.dim);
    auto noise = normal_floats(n * c.dim, c.dim + 1);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t d = 0; d < c.dim; ++d) rows[i * c.dim + d] = 4.0f * centres[(i % 8) * c.dim + d] + noise[i * c.dim + d];
    if (c.nan_row) rows[17 * c.dim + 3] = std::nanf("");
    std::vector<float> start(rows.begin(), rows.begin() + c.k * c.dim);
    if (c.duplicate_start) std::copy_n(start.begin(), c.dim, start.begin() + c.dim);
    for (uint64_t it = 1; it <= 6; ++it) {
      auto before = lloyd_refine(rows, c.dim, c.k, it - 1, start);
      auto after = lloyd_refine(rows, c.dim, c.k, it, start);
      ASSERT_TRUE(before && after) << c.name;
      auto table = transpose_centroids_cluster_major(before->centroids, c.k, c.dim);
      ASSERT_TRUE(table);
      std::vector<uint32_t> full(n);
      ASSERT_TRUE(nearest_centroids_transposed(rows, *table, c.k, c.dim, full));
      EXPECT_EQ(after->assignments, full) << c.name << " iteration " << it;
    }
  }
}

TEST(VectorKmeans, SampleSize) {
  EXPECT_EQ(partition_kmeans_sample_size(64, 10000), 4096u);
  EXPECT_EQ(partition_kmeans_sample_size(64, 100000), 25000u);
  EXPECT_EQ(partition_kmeans_sample_size(4096, 10000000), 500000u);
  EXPECT_EQ(partition_kmeans_sample_size(1, 10), 64u);
  EXPECT_EQ(partition_kmeans_sample_size(1, 65536), 64u);
  EXPECT_EQ(partition_kmeans_sample_size(1, 65537), 16384u);
  EXPECT_EQ(partition_kmeans_sample_size(UINT64_MAX, 10), 500000u);
  EXPECT_EQ(partition_kmeans_sample_size(1, 10, 0), 64u);
}

TEST(ManifestClusterCentroids, ExactAndAdmission) {
  const uint32_t dim = 32, n = 20;
  auto c = normal_floats(n * dim, 7);
  std::vector<uint32_t> counts(n, 3);
  counts[4] = 0;
  auto set = *ClusterCentroids::make(c, counts, dim);
  auto q = std::vector<float>(c.begin() + 4 * dim, c.begin() + 5 * dim);
  auto ranked = *set.rank_cells(Metric::L2Sq, q);
  EXPECT_EQ(ranked.size(), n);
  EXPECT_EQ(ranked[0].first, 4u);  // empty cells are ranked too
  EXPECT_NE(*set.nearest_cell(Metric::L2Sq, q), 4u);
  std::vector<korvel::superfile::vector::CellCandidate> sink;
  ASSERT_TRUE(set.score_clusters_into(Metric::L2Sq, q, 9, 2, 100, sink));
  EXPECT_EQ(sink.size(), n - 1);
  EXPECT_EQ(sink[0].cell, 100u);
  std::vector<uint32_t> asg(3);
  std::vector<float> rows(c.begin(), c.begin() + 3 * dim);
  ASSERT_TRUE(set.assign_rows(Metric::L2Sq, rows, asg));
  EXPECT_EQ(asg, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(set.assign_rows(Metric::L2Sq, rows, std::span(asg).first(2)).error().text(), "assign_rows: assignments len mismatch");

  RabitqAdmitContext ctx(dim, 77);
  auto aq = *ctx.encode(std::vector<float>(c.begin(), c.begin() + dim));
  auto shortlist = *set.admit_shortlist(Metric::Cosine, aq, 100);
  EXPECT_EQ(shortlist.size(), n - 1);  // every non-empty cell, sorted
  EXPECT_EQ(shortlist[0].first, 0u);   // identical code: h = 0
  const float norm0 = std::sqrt(dot(std::span<const float>(c).first(dim), std::span<const float>(c).first(dim)));
  EXPECT_NEAR(shortlist[0].second, 1.0f - norm0 * norm0, 1e-3);
  for (size_t i = 1; i < shortlist.size(); ++i) EXPECT_LE(shortlist[i - 1].second, shortlist[i].second);
  // Estimates come from bit counts, so ties are common: equal estimates keep cell order,
  // and a shorter list is the longer one's prefix (a tie at the cut keeps the earlier cell).
  for (size_t i = 1; i < shortlist.size(); ++i)
    if (shortlist[i - 1].second == shortlist[i].second) EXPECT_LT(shortlist[i - 1].first, shortlist[i].first);
  for (uint64_t k : {1u, 2u, 5u, 17u}) {
    auto head = *set.admit_shortlist(Metric::Cosine, aq, k);
    EXPECT_EQ(head, std::vector(shortlist.begin(), shortlist.begin() + static_cast<ptrdiff_t>(std::min<size_t>(k, shortlist.size()))))
        << k;
    // Unordered, the same cells (ties at the cut included), each with its estimate.
    auto loose = *set.admit_shortlist(Metric::Cosine, aq, k, false, false);
    std::sort(loose.begin(), loose.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    EXPECT_EQ(loose, head) << k;
  }
  EXPECT_TRUE(*set.estimate_min_admit_score(Metric::Cosine, aq));
  // A query of another seed is an error value, not a crash.
  auto other = *RabitqAdmitContext(dim, 78).encode(q);
  EXPECT_EQ(set.admit_shortlist(Metric::Cosine, other, 3).error().text(), "admit codes built with a different rot_seed");

  // The stripped routing form admits with its codes and refuses exact scans.
  auto codes = *set.admit_codes();
  auto stripped = *ClusterCentroids::from_decoded_routing(n, dim, counts, codes);
  EXPECT_TRUE(stripped.stripped());
  EXPECT_EQ(*stripped.admit_shortlist(Metric::Cosine, aq, 5), *set.admit_shortlist(Metric::Cosine, aq, 5));
  EXPECT_NE(stripped.rank_cells(Metric::L2Sq, q).error().text().find("fp32 centroids were dropped"), std::string::npos);
  EXPECT_FALSE(stripped.centroid(0));
  EXPECT_TRUE(stripped.to_fp32().empty());
  auto no_codes = *ClusterCentroids::from_decoded_routing(n, dim, counts, std::nullopt);
  EXPECT_EQ(no_codes.admit_shortlist(Metric::Cosine, aq, 3).error().text(),
            "admit codes need resident fp32 centroids; this summary was stripped");
  // Routing data of the wrong shape is refused when decoded.
  auto bad = codes;
  bad.codes.pop_back();
  EXPECT_FALSE(ClusterCentroids::from_decoded_routing(n, dim, counts, bad));
  bad = codes;
  bad.words_per_code = 2;
  EXPECT_FALSE(ClusterCentroids::from_decoded_routing(n, dim, counts, bad));
  EXPECT_FALSE(ClusterCentroids::from_decoded_routing(n, dim, std::vector<uint32_t>(n - 1, 1), codes));
  EXPECT_TRUE(ClusterCentroids::from_decoded_routing(n, dim, counts, codes, 77));
  EXPECT_NE(ClusterCentroids::from_decoded_routing(n, dim, counts, codes, 78).error().text().find("rot_seed 77"),
            std::string::npos);
  bad = codes;
  bad.norms[0] = NAN;
  EXPECT_FALSE(ClusterCentroids::from_decoded_routing(n, dim, counts, bad));
  // A copy keeps built codes; a copy made earlier builds its own.
  auto fresh = *ClusterCentroids::make(c, counts, dim);
  auto early = fresh;
  (void)fresh.admit_shortlist(Metric::Cosine, aq, 1);
  auto late = fresh;
  EXPECT_TRUE(late.admit_codes());
  EXPECT_FALSE(early.admit_codes());
  // All cells empty.
  auto empty = *ClusterCentroids::make(c, std::vector<uint32_t>(n, 0), dim);
  EXPECT_EQ(*empty.nearest_cell(Metric::L2Sq, q), 0u);
  EXPECT_TRUE(empty.admit_shortlist(Metric::Cosine, aq, 4)->empty());
  EXPECT_FALSE(*empty.estimate_min_admit_score(Metric::Cosine, aq));
}

// The transposed table and the admission codes are built on first use and then read
// without the lock: threads meeting a fresh set at once all see one table, and copies
// and assignments carry the table they copy (or its absence), never a stale one.
TEST(ManifestClusterCentroids, TablesBuiltOnFirstUseAreSharedAndCopied) {
  const uint32_t dim = 64, n = 300;
  auto c = normal_floats(n * dim, 11);
  auto q = normal_floats(dim, 12);
  const std::vector<uint32_t> counts(n, 2);
  RabitqAdmitContext ctx(dim, 5);
  auto aq = *ctx.encode(q);
  const auto reference = *ClusterCentroids::make(c, counts, dim);
  const auto ranked = *reference.rank_cells(Metric::L2Sq, q);
  const auto listed = *reference.admit_shortlist(Metric::Cosine, aq, 40);
  const auto lowest = *reference.estimate_min_admit_score(Metric::Cosine, aq);

  for (int round = 0; round < 20; ++round) {
    const auto set = *ClusterCentroids::make(c, counts, dim);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          if (t % 2 == 0 && *set.rank_cells(Metric::L2Sq, q) != ranked) ++mismatches;
          if (*set.admit_shortlist(Metric::Cosine, aq, 40) != listed) ++mismatches;
          if (*set.estimate_min_admit_score(Metric::Cosine, aq) != lowest) ++mismatches;
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0) << round;
    EXPECT_TRUE(set.has_admit_codes());
  }

  auto built = *ClusterCentroids::make(c, counts, dim);
  ASSERT_TRUE(built.admit_shortlist(Metric::Cosine, aq, 1));
  const auto bare = *ClusterCentroids::make(c, counts, dim);
  auto assigned = built;
  EXPECT_TRUE(assigned.has_admit_codes());
  assigned = bare;  // the codes it had go with the assignment
  EXPECT_FALSE(assigned.has_admit_codes());
  EXPECT_EQ(*assigned.admit_shortlist(Metric::Cosine, aq, 40), listed);
  EXPECT_TRUE(assigned.has_admit_codes());
  ASSERT_TRUE(assigned.strip_to_admit_codes(ctx));
  EXPECT_EQ(*assigned.admit_shortlist(Metric::Cosine, aq, 40), listed);
  EXPECT_FALSE(assigned.rank_cells(Metric::L2Sq, q));
  assigned = built;  // exact ranking comes back with the copied centroids
  EXPECT_EQ(*assigned.rank_cells(Metric::L2Sq, q), ranked);
}

// The shortlist is the k least (estimate, cell) pairs, whatever the lanes and the
// selection do: compared with a plain sort of every cell's estimate, bit for bit, for
// each metric, with and without empty cells, over cells with many equal estimates, one
// far outlier (the buckets stretch) and a set whose estimates are all equal.
TEST(ManifestClusterCentroids, ShortlistIsTheLeastEstimatesInCellOrder) {
  const uint32_t dim = 64, n = 301;
  auto spread = normal_floats(n * dim, 11);
  for (size_t i = 0; i < dim; ++i) spread[7 * dim + i] *= 1000.0f;
  std::vector<float> same;
  for (uint32_t c = 0; c < n; ++c) same.insert(same.end(), spread.begin(), spread.begin() + dim);
  std::vector<uint32_t> counts(n, 2);
  for (uint32_t c = 0; c < n; c += 5) counts[c] = 0;
  RabitqAdmitContext ctx(dim, 77);
  for (const auto* centroids : {&spread, &same}) {
    auto set = *ClusterCentroids::make(*centroids, counts, dim);
    ASSERT_TRUE(set.ensure_admit_codes(ctx));
    const auto codes = *set.admit_codes();
    for (uint32_t qi = 0; qi < 4; ++qi) {
      auto aq = *ctx.encode(std::vector<float>(spread.begin() + (qi * 37 + 1) * dim, spread.begin() + (qi * 37 + 2) * dim));
      for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot})
        for (bool with_empty : {false, true}) {
          std::vector<std::pair<uint32_t, float>> want;
          for (uint32_t c = 0; c < n; ++c) {
            if (counts[c] == 0 && !with_empty) continue;
            uint32_t h = 0;
            for (uint64_t w = 0; w < codes.words_per_code; ++w)
              h += std::popcount(codes.codes[c * codes.words_per_code + w] ^ aq.code[w]);
            const float dot = (*aq.cos_table)[h] * aq.norm * codes.norms[c];
            const float e = m == Metric::Cosine ? 1.0f - dot
                            : m == Metric::L2Sq ? codes.norms[c] * codes.norms[c] + aq.norm_sq - 2.0f * dot
                                                : -dot;
            want.emplace_back(c, e);
          }
          std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
          for (uint64_t k : {1u, 7u, 52u, 240u, 300u, 400u}) {
            auto got = *set.admit_shortlist(m, aq, k, with_empty);
            ASSERT_EQ(got.size(), std::min<size_t>(k, want.size())) << k;
            for (size_t i = 0; i < got.size(); ++i) {
              ASSERT_EQ(got[i].first, want[i].first) << int(m) << with_empty << " k=" << k << " at " << i;
              ASSERT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(want[i].second));
            }
          }
        }
    }
  }
}
