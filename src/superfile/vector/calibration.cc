/*
 * Makes slightly disturbed copies of stored rows to serve as queries, and finds their exact
 * nearest rows by scoring the whole table, which gives the truth that a graph's recall is measured
 * against.
 */
#include "superfile/vector/calibration.h"

#include <cmath>

namespace korvel::superfile::vector {

std::vector<std::vector<float>> sample_calibration_queries(const Sq16Scorer& rerank, uint64_t count, uint64_t seed) {
  std::vector<std::vector<float>> out;
  const uint64_t n = rerank.node_count(), dim = rerank.dim();
  if (n == 0) return out;
  uint64_t s = seed ^ 0x9E3779B97F4A7C15ULL;
  // Without a ruler the noise has a fixed size and the query is scaled back to unit length; with
  // one, the noise follows the row's root mean square.
  const bool fixed = !rerank.ruler().has_value();
  for (uint64_t i = 0; i < count; ++i) {
    // The stride scatters the picks: for n = 7 the nodes run 0, 5, 3, 1, 6, 4, 2.
    const uint64_t node = (i * 0x9E3779B1ULL) % n;
    std::vector<float> x(dim, 0.0f);
    rerank.decode_node_into(uint32_t(node), x);
    float a = 0.05f;
    if (!fixed) {
      float ss = 0;
      for (float v : x) ss = ss + v * v;
      a = 0.05f * std::max(std::sqrt(ss / float(dim)), 1e-12f);
    }
    for (auto& v : x) {
      s = s + 0x9E3779B97F4A7C15ULL;
      uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      // The top 24 bits fit a float exactly, so t lies in [0, 1) and the noise in [-a, a).
      const float t = float(z >> 40) * (1.0f / 16777216.0f);
      v = v + (2.0f * t - 1.0f) * a;
    }
    if (fixed) {
      float ss = 0;
      for (float v : x) ss = ss + v * v;
      const float norm = std::max(std::sqrt(ss), 1e-12f);
      for (auto& v : x) v = v / norm;
    }
    out.push_back(std::move(x));
  }
  return out;
}

std::vector<uint32_t> exhaustive_topk(const Sq16Scorer& rerank, std::span<const float> query, uint64_t k) {
  const auto p = rerank.prepare(query);
  std::vector<DistNode> all(rerank.node_count());
  for (uint32_t i = 0; i < rerank.node_count(); ++i) all[i] = {rerank.score(p, i), i};
  const size_t take = std::min<uint64_t>(k, all.size());
  std::partial_sort(all.begin(), all.begin() + take, all.end());
  std::vector<uint32_t> ids(take);
  for (size_t i = 0; i < take; ++i) ids[i] = all[i].id;
  return ids;
}

}  // namespace korvel::superfile::vector
