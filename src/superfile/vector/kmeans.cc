#include "superfile/vector/kmeans.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "superfile/vector/centroid_table.h"
#include "superfile/vector/chacha_rng.h"

namespace korvel::superfile::vector {

namespace {

VResult<uint64_t> check(const char* who, std::span<const float> rows, uint64_t dim, uint64_t k) {
  auto fail = [&](std::string m) { return unexpected(VectorError::invariant(fmt::format("{}: {}", who, m))); };
  if (dim == 0) return fail("dim must be > 0");
  if (k == 0) return fail("k must be > 0");
  if (rows.size() % dim != 0) return fail(fmt::format("vectors len {} not multiple of dim {}", rows.size(), dim));
  const uint64_t n = rows.size() / dim;
  if (n == 0) return fail("at least one doc required");
  if (k > n) return fail(fmt::format("k ({}) > n_docs ({})", k, n));
  return n;
}

// Sequential squared distance (each term a separate multiply and add).
float sq_dist(const float* a, const float* b, uint64_t dim) {
  float s = 0;
  for (uint64_t i = 0; i < dim; ++i) {
    const float d = a[i] - b[i];
    s = s + d * d;
  }
  return s;
}

// Every row's nearest centroid, rows split over the pool; the table is whole and every
// row dim long (the callers check both), so the kernels cannot fail.
void assign_rows(std::span<const float> rows, std::span<const float> table, uint64_t k, uint64_t dim,
                 std::span<uint32_t> out) {
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, out.size(), 256), [&](const tbb::blocked_range<uint64_t>& r) {
    (void)nearest_centroids_transposed(rows.subspan(r.begin() * dim, (r.end() - r.begin()) * dim), table, k, dim,
                                       out.subspan(r.begin(), r.end() - r.begin()));
  });
}

// Bounds that let an iteration keep a row's centroid without scoring it. For every row:
// an upper bound on its true distance to its centroid and a lower bound on its true
// distance to every other centroid, both kept valid as the centroids move (the upper
// bound grows by its centroid's move, the lower one shrinks by the largest move). A
// scored value is within a relative `eps` (dim terms summed in f32) and an absolute
// `tiny` of the true squared distance, so while upper²(1+eps)+tiny stays below
// lower²(1-eps)-tiny the scorer would still rank the row's centroid strictly first: the
// assignment is the one a full pass gives, bit for bit. Rows failing the test (and every
// row of the first pass) are scored in full.
class AssignBounds {
 public:
  AssignBounds(uint64_t n, uint64_t dim)
      : upper_(n, std::numeric_limits<double>::infinity()),
        lower_(n, 0.0),
        eps_(double(dim + 4) * 0x1p-23),
        tiny_(double(dim + 4) * 0x1p-126) {}

  // Assigns every row, scoring only those whose bounds do not settle it.
  VResult<void> assign(std::span<const float> rows, std::span<const float> table, uint64_t k, uint64_t dim,
                       std::span<uint32_t> out) {
    std::atomic<bool> failed{false};
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, out.size(), 256), [&](const tbb::blocked_range<uint64_t>& r) {
      std::vector<const float*> todo;
      std::vector<uint64_t> ids;
      for (uint64_t i = r.begin(); i < r.end(); ++i) {
        if (settled(i)) continue;
        todo.push_back(rows.data() + i * dim);
        ids.push_back(i);
      }
      std::vector<NearestTwo> two(todo.size());
      if (!nearest_two_centroids_transposed(todo, table, k, dim, two)) {
        failed = true;
        return;
      }
      for (size_t j = 0; j < ids.size(); ++j) {
        const uint64_t i = ids[j];
        out[i] = two[j].index;
        upper_[i] = std::sqrt((double(two[j].best) + tiny_) / (1.0 - eps_));
        // An infinite second score (an overflowed sum, or no other usable centroid) only
        // says the true value is at least the largest float.
        const double second = std::isfinite(two[j].second) ? double(two[j].second)
                                                            : double(std::numeric_limits<float>::max());
        lower_[i] = std::sqrt(std::max(0.0, (second - tiny_) / (1.0 + eps_)));
      }
    });
    if (failed) return unexpected(VectorError::invariant("lloyd_refine: centroid table shorter than k and dim imply"));
    return {};
  }

  // The centroids moved from `before` to `after`.
  void moved(std::span<const float> before, std::span<const float> after, uint64_t k, uint64_t dim,
             std::span<const uint32_t> assigned) {
    std::vector<double> shift(k);
    // The largest move (and its centroid) and the largest of the others: a row's other
    // centroids came at most that much nearer.
    double largest = 0, runner_up = 0;
    uint64_t largest_at = 0;
    for (uint64_t c = 0; c < k; ++c) {
      double ss = 0;
      for (uint64_t d = 0; d < dim; ++d) {
        const double x = double(before[c * dim + d]) - double(after[c * dim + d]);
        ss += x * x;
      }
      // Rounded up a little: the bounds must only ever loosen. A centroid with NaN values
      // moved by an unknown amount.
      shift[c] = std::isnan(ss) ? std::numeric_limits<double>::infinity() : std::sqrt(ss) * (1.0 + 1e-9) + 1e-300;
      if (shift[c] > largest) {
        runner_up = largest;
        largest = shift[c];
        largest_at = c;
      } else if (shift[c] > runner_up) {
        runner_up = shift[c];
      }
    }
    for (uint64_t i = 0; i < upper_.size(); ++i) {
      upper_[i] += shift[assigned[i]];
      lower_[i] -= assigned[i] == largest_at ? runner_up : largest;
    }
  }

 private:
  bool settled(uint64_t i) const {
    const double u = upper_[i], l = lower_[i];
    // NaN or infinite bounds never settle a row.
    return l > 0 && u * u * (1.0 + eps_) + tiny_ < l * l * (1.0 - eps_) - tiny_;
  }

  std::vector<double> upper_, lower_;
  double eps_, tiny_;
};

}  // namespace

VResult<KmeansResult> lloyd_refine(std::span<const float> rows, uint64_t dim, uint64_t k, uint64_t iterations,
                                   std::vector<float> centroids) {
  if (dim == 0) return unexpected(VectorError::invariant("lloyd_refine: dim must be > 0"));
  const uint64_t n = rows.size() / dim;
  KmeansResult out;
  out.assignments.assign(n, 0);
  AssignBounds bounds(n, dim);
  std::vector<float> before;
  for (uint64_t it = 0; it < iterations; ++it) {
    KORVEL_TRY_ASSIGN(auto table, transpose_centroids_cluster_major(centroids, k, dim));
    if (k > 1) KORVEL_TRY(bounds.assign(rows, table, k, dim, out.assignments));
    before = centroids;
    const uint64_t T = std::max(1, tbb::this_task_arena::max_concurrency());
    const uint64_t c = std::max<uint64_t>(1, (n + T - 1) / T);
    const uint64_t chunks = (n + c - 1) / c;
    std::vector<std::vector<double>> sums(chunks, std::vector<double>(k * dim, 0.0));
    std::vector<std::vector<uint64_t>> counts(chunks, std::vector<uint64_t>(k, 0));
    tbb::parallel_for(uint64_t(0), chunks, [&](uint64_t ci) {
      for (uint64_t i = ci * c; i < std::min(n, (ci + 1) * c); ++i) {
        const uint32_t a = out.assignments[i];
        counts[ci][a] += 1;
        (void)add_f32_to_f64_acc(std::span<double>(sums[ci].data() + a * dim, dim), rows.subspan(i * dim, dim));
      }
    });
    for (uint64_t ci = 1; ci < chunks; ++ci) {
      for (uint64_t j = 0; j < k * dim; ++j) sums[0][j] += sums[ci][j];
      for (uint64_t j = 0; j < k; ++j) counts[0][j] += counts[ci][j];
    }
    if (chunks == 0) continue;
    for (uint64_t j = 0; j < k; ++j) {
      if (counts[0][j] == 0) continue;
      const double r = 1.0 / double(counts[0][j]);
      for (uint64_t d = 0; d < dim; ++d) centroids[j * dim + d] = float(sums[0][j * dim + d] * r);
    }
    if (k > 1 && it + 1 < iterations) bounds.moved(before, centroids, k, dim, out.assignments);
  }
  out.centroids = std::move(centroids);
  return out;
}

VResult<KmeansResult> kmeans_with_assignments(std::span<const float> rows, uint64_t dim, uint64_t k,
                                              uint64_t iterations, uint64_t seed) {
  KORVEL_TRY_ASSIGN(const uint64_t n, check("kmeans", rows, dim, k));
  ChaChaRng rng(seed + 7);
  std::vector<float> c(k * dim);
  for (uint64_t j = 0; j < k; ++j) {
    const uint64_t r = rng.uniform_index(n);
    std::copy(rows.begin() + r * dim, rows.begin() + (r + 1) * dim, c.begin() + j * dim);
  }
  return lloyd_refine(rows, dim, k, iterations, std::move(c));
}

VResult<std::vector<float>> kmeans(std::span<const float> rows, uint64_t dim, uint64_t k, uint64_t iterations,
                                   uint64_t seed) {
  KORVEL_TRY_ASSIGN(auto r, kmeans_with_assignments(rows, dim, k, iterations, seed));
  return std::move(r.centroids);
}

VResult<KmeansResult> kmeans_pp_with_assignments(std::span<const float> rows, uint64_t dim, uint64_t k,
                                                 uint64_t iterations, uint64_t seed) {
  KORVEL_TRY_ASSIGN(const uint64_t n, check("kmeans_pp", rows, dim, k));
  ChaChaRng rng(seed + 7);
  const uint64_t L = 2 + uint64_t(std::floor(std::log(double(k))));
  std::vector<float> c(k * dim);
  const uint64_t first = rng.uniform_index(n);
  std::copy(rows.begin() + first * dim, rows.begin() + (first + 1) * dim, c.begin());
  std::vector<float> D(n);
  auto par_rows = [&](auto&& f) {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1024), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i < r.end(); ++i) f(i);
    });
  };
  par_rows([&](uint64_t i) { D[i] = sq_dist(rows.data() + i * dim, c.data(), dim); });
  // Potential sums in fixed chunks combined in order, so they do not depend on scheduling.
  const uint64_t chunk = 4096, chunks = (n + chunk - 1) / chunk;
  std::vector<double> part(chunks);
  for (uint64_t j = 1; j < k; ++j) {
    double total = 0;
    for (uint64_t i = 0; i < n; ++i) total += double(D[i]);
    double best = std::numeric_limits<double>::infinity();
    uint64_t best_row = n - 1;
    for (uint64_t trial = 0; trial < L; ++trial) {
      uint64_t cand;
      if (total <= 0) {
        cand = rng.uniform_index(n);
      } else {
        double t = rng.uniform_double() * total;
        cand = n - 1;
        for (uint64_t i = 0; i < n; ++i) {
          t -= double(D[i]);
          if (t <= 0) {
            cand = i;
            break;
          }
        }
      }
      const float* cr = rows.data() + cand * dim;
      tbb::parallel_for(uint64_t(0), chunks, [&](uint64_t ci) {
        double s = 0;
        for (uint64_t i = ci * chunk; i < std::min(n, (ci + 1) * chunk); ++i) {
          const float d = sq_dist(rows.data() + i * dim, cr, dim);
          s += double(std::isnan(d) ? D[i] : std::min(D[i], d));
        }
        part[ci] = s;
      });
      double pot = 0;
      for (double p : part) pot += p;
      if (pot < best) {
        best = pot;
        best_row = cand;
      }
    }
    std::copy(rows.begin() + best_row * dim, rows.begin() + (best_row + 1) * dim, c.begin() + j * dim);
    const float* nc = c.data() + j * dim;
    par_rows([&](uint64_t i) {
      const float d = sq_dist(rows.data() + i * dim, nc, dim);
      if (d < D[i]) D[i] = d;
    });
  }
  return lloyd_refine(rows, dim, k, iterations, std::move(c));
}

VResult<void> assign_to_centroids(std::span<const float> rows, std::span<const float> centroids, uint64_t dim,
                                  uint64_t k, std::span<uint32_t> assignments) {
  auto fail = [](std::string m) { return unexpected(VectorError::invariant("assign_to_centroids: " + m)); };
  if (dim == 0) return fail("dim must be > 0");
  if (k == 0) return fail("k must be > 0");
  if (rows.size() % dim != 0) return fail(fmt::format("vectors len {} not multiple of dim {}", rows.size(), dim));
  if (centroids.size() != k * dim) return fail(fmt::format("centroids len {} != k*dim {}", centroids.size(), k * dim));
  const uint64_t n = rows.size() / dim;
  if (assignments.size() != n) return fail(fmt::format("assignments len {} != n_docs {}", assignments.size(), n));
  if (n == 0) return {};
  KORVEL_TRY_ASSIGN(auto table, transpose_centroids_cluster_major(centroids, k, dim));
  assign_rows(rows, table, k, dim, assignments);
  return {};
}

uint64_t partition_kmeans_sample_size(uint64_t k, uint64_t n, uint64_t p) {
  if (p == 0) p = 64;
  p = std::min<uint64_t>(p, 500000);
  uint64_t a = (k != 0 && p > std::numeric_limits<uint64_t>::max() / k) ? std::numeric_limits<uint64_t>::max() : k * p;
  uint64_t e = a;
  if (n > 65536) e = std::max(a, n / 4);
  return std::clamp<uint64_t>(e, p, 500000);
}

}  // namespace korvel::superfile::vector
