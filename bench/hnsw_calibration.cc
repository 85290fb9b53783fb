// Resident graph calibration benchmark: builds the resident graph over a file of rows
// (unit-normalised, fixed SQ16 plane, as a cosine column is stored) at each requested
// base degree, times the build, and reports the calibration's recall at each beam on
// its own sampled queries and, when given, on the query file against its exact top 10.
// One JSON object per line; compare its build seconds with a peer's build of the same
// rows on the same CPUs.
//
//   bench_hnsw_calibration ROWS.f32 N DIM THREADS M0[,M0...] [QUERIES.f32 Q]
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "superfile/vector/calibration.h"
#include "superfile/vector/hnsw.h"
#include "superfile/vector/node_scorer.h"
#include "superfile/vector/quant.h"

using namespace korvel::superfile::vector;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<float> read_rows(const std::string& path, uint64_t n, uint64_t dim) {
  std::vector<float> v(n * dim);
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * 4));
  for (uint64_t i = 0; i < n; ++i) {
    double ss = 0;
    for (uint64_t j = 0; j < dim; ++j) ss += double(v[i * dim + j]) * v[i * dim + j];
    const float inv = float(1.0 / std::max(std::sqrt(ss), 1e-12));
    for (uint64_t j = 0; j < dim; ++j) v[i * dim + j] *= inv;
  }
  return v;
}

std::vector<uint8_t> fixed_sq16(const std::vector<float>& rows) {
  std::vector<uint8_t> out(rows.size() * 2);
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint16_t c = uint16_t(std::clamp(std::round((rows[i] + 1.0f) / kSq16Step), 0.0f, 65535.0f));
    out[2 * i] = uint8_t(c);
    out[2 * i + 1] = uint8_t(c >> 8);
  }
  return out;
}

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s ROWS.f32 N DIM THREADS M0[,M0...] [QUERIES.f32 Q]\n", argv[0]);
    return 2;
  }
  const uint64_t n = std::stoull(argv[2]), dim = std::stoull(argv[3]);
  const unsigned threads = unsigned(std::stoul(argv[4]));
  std::vector<uint64_t> m0s;
  {
    std::stringstream ss(argv[5]);
    for (std::string t; std::getline(ss, t, ',');) m0s.push_back(std::stoull(t));
  }
  const auto rows = read_rows(argv[1], n, dim);
  const auto sq16 = fixed_sq16(rows);
  const auto scorer = *Sq16Scorer::fixed(SharedBytes(sq16), dim, n);
  const uint64_t efc = std::getenv("EFC") ? std::stoull(std::getenv("EFC")) : 200;
  const std::vector<uint64_t> efs = {64, 128, 256, 512, 1024, 2048};

  const auto cq = sample_calibration_queries(scorer, std::min<uint64_t>(n, 200), 0xc0ffee00ca11b000ull);
  std::vector<std::vector<uint32_t>> ct;
  for (const auto& q : cq) ct.push_back(exhaustive_topk(scorer, q, 100));
  std::vector<std::vector<float>> uq;
  std::vector<std::vector<uint32_t>> ut;
  if (argc >= 8) {
    const uint64_t nq = std::stoull(argv[7]);
    const auto qs = read_rows(argv[6], nq, dim);
    for (uint64_t i = 0; i < nq; ++i) {
      uq.emplace_back(qs.begin() + i * dim, qs.begin() + (i + 1) * dim);
      ut.push_back(exhaustive_topk(scorer, uq.back(), 10));
    }
  }
  for (uint64_t m0 : m0s) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    const auto t = Clock::now();
    auto g = *Hnsw::build_impl(scorer, HnswParams{16, m0, efc, kCalibLevelSeed}, true);
    const double build = secs(t);
    uint64_t links = 0;
    for (uint64_t i = 0; i < n; ++i) links += g.neighbours[i][0].size();
    std::printf("{\"m0\":%llu,\"efc\":%llu,\"threads\":%u,\"build_s\":%.2f,\"mean_degree\":%.1f", (unsigned long long)m0,
                (unsigned long long)efc, threads, build, double(links) / double(n));
    for (uint64_t ef : efs) {
      std::printf(",\"cal_ef%llu\":%.4f", (unsigned long long)ef, graph_recall(g, scorer, cq, ct, 10, ef));
      if (!uq.empty())
        std::printf(",\"q_ef%llu\":%.4f", (unsigned long long)ef, graph_recall(g, scorer, uq, ut, 10, ef));
    }
    std::printf("}\n");
    std::fflush(stdout);
  }
  return 0;
}
