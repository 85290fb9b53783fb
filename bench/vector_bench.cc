// Vector index benchmark: builds the resident indexes over a prepared data set and
// reports recall@10 against the given ground truth and single-thread queries per
// second, one JSON object per line. Also measures kernel scan throughput against a
// plain memory read. Driven by bench/vector_peers.py, which prepares the data and runs
// the peer libraries in the same run.
//
//   vector_bench DIR        DIR holds meta.txt ("n d q metric"), base.f32, queries.f32, gt.u32
//   vector_bench --kernels  kernel throughput only
#include <immintrin.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "superfile/vector/distance.h"
#include "superfile/vector/hnsw.h"
#include "superfile/vector/hnsw_index.h"
#include "superfile/vector/node_scorer.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/simd_dispatch.h"
#include "superfile/vector/sq4_flat_index.h"
#include "superfile/vector/sq4_kernel.h"
#include "utils/int128.h"

using namespace korvel::superfile::vector;
using Clock = std::chrono::steady_clock;

namespace {

// The length comes from the end position, so the file must hold whole elements of T in the host's
// byte order. No header is expected; the caller knows the row width.
template <class T>
std::vector<T> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(0, std::ios::end);
  const size_t bytes = f.tellg();
  f.seekg(0);
  std::vector<T> v(bytes / sizeof(T));
  f.read(reinterpret_cast<char*>(v.data()), bytes);
  return v;
}

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The calling thread's CPU time: on a shared machine it leaves out the time the thread
// waited for a core, which wall time does not.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Both float arrays are row-major with d values a row: row i of base starts at i * d. The truth
// holds 100 row numbers of base per query, so the list of query 3 starts at index 300.
struct Data {
  uint64_t n, d, q;
  std::string metric;
  std::vector<float> base, queries;
  std::vector<uint32_t> gt;  // q × 100
};

// Compares sets, so the order within the ten does not matter. The divisor stays 10 even when the
// search returned fewer results: 7 matches give 0.7 whether 7 or 10 came back. Only the first ten
// of the query's 100 true neighbours count.
double recall10(const Data& D, uint64_t qi, const std::vector<std::pair<uint32_t, float>>& res) {
  std::unordered_set<uint32_t> ids;
  for (size_t i = 0; i < std::min<size_t>(10, res.size()); ++i) ids.insert(res[i].first);
  int hits = 0;
  for (int i = 0; i < 10; ++i) hits += ids.count(D.gt[qi * 100 + i]);
  return hits / 10.0;
}

// Repetitions of every sweep point; the reported QPS is their median.
unsigned g_reps = 1;

// Runs the whole query set once per repetition for each parameter value, calling search(query,
// value) one query at a time on this thread. The result must be pairs with the row number first,
// as recall10 matches them against the truth. The timed interval includes recall10, so its small
// set per query is part of both QPS figures.
template <class F>
void sweep(const Data& D, const std::string& method, const std::string& param_name, const std::vector<uint64_t>& params,
           F&& search) {
  for (uint64_t p : params) {
    double rec = 0;
    std::vector<double> qps, qps_cpu;
    for (unsigned r = 0; r < g_reps; ++r) {
      double rr = 0;
      const auto t = Clock::now();
      const double c0 = thread_cpu_seconds();
      for (uint64_t qi = 0; qi < D.q; ++qi)
        rr += recall10(D, qi, search(std::span<const float>(D.queries.data() + qi * D.d, D.d), p));
      qps_cpu.push_back(D.q / (thread_cpu_seconds() - c0));
      qps.push_back(D.q / secs(t));
      // Recall is kept from the first repetition; later ones only add timings. It is a sum over
      // the queries until the division by D.q when printing.
      if (r == 0) rec = rr;
    }
    // Wall and CPU rates are sorted apart, so the two medians may come from different repetitions.
    // With an even count the upper middle one is taken: 4 repetitions pick index 2, the third
    // smallest.
    std::sort(qps.begin(), qps.end());
    std::sort(qps_cpu.begin(), qps_cpu.end());
    std::printf("{\"method\":\"%s\",\"%s\":%llu,\"recall\":%.4f,\"qps\":%.1f,\"qps_cpu\":%.1f}\n", method.c_str(),
                param_name.c_str(), (unsigned long long)p, rec / D.q, qps[qps.size() / 2], qps_cpu[qps_cpu.size() / 2]);
    std::fflush(stdout);
  }
}

// Quantizes on one fixed grid for every dimension, starting at -1, which suits the components of
// unit vectors: -1 becomes code 0 and each kSq16Step above it adds one.
std::vector<uint8_t> fixed_sq16(const std::vector<float>& rows) {
  std::vector<uint8_t> out(rows.size() * 2);
  for (size_t i = 0; i < rows.size(); ++i) {
    const float c = std::round((rows[i] + 1.0f) / kSq16Step);
    // The clamp must come before the cast, since converting a float outside the range of uint16_t
    // is undefined.
    const uint16_t v = uint16_t(std::clamp(c, 0.0f, 65535.0f));
    // Low byte first: code 0x1234 is stored as 0x34, 0x12.
    out[2 * i] = uint8_t(v);
    out[2 * i + 1] = uint8_t(v >> 8);
  }
  return out;
}

// The graph over the scorer's nodes, built on `threads` threads and timed. With
// KORVEL_BENCH_REUSE_GRAPH=1 a graph saved in the data directory by an earlier run is
// loaded instead (for profiling the search without waiting for a build).
template <class S>
Hnsw built_graph(const std::string& dir, const S& scorer, HnswParams params, unsigned threads) {
  const char* reuse = std::getenv("KORVEL_BENCH_REUSE_GRAPH");
  const std::string path = dir + "/graph.krvhnsw";
  // The saved graph is found by directory alone, with no check against params or the base rows, so
  // delete the file after changing either. An empty file, or one from_bytes rejects, falls through
  // to a fresh build that overwrites it.
  if (reuse && std::string(reuse) == "1" && std::filesystem::exists(path))
    if (auto bytes = read_all<uint8_t>(path); !bytes.empty())
      if (auto g = Hnsw::from_bytes(bytes)) return *g;
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
  const auto t = Clock::now();
  Hnsw graph = *Hnsw::build_impl(scorer, params, true);
  std::printf("{\"method\":\"korvel_hnsw_build\",\"seconds\":%.2f}\n", secs(t));
  if (reuse && std::string(reuse) == "1") {
    const auto bytes = graph.to_bytes();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  return graph;
}

// Any metric name other than "cosine" takes the squared L2 branch.
void run_dataset(const std::string& dir, unsigned build_threads) {
  Data D;
  {
    std::ifstream m(dir + "/meta.txt");
    m >> D.n >> D.d >> D.q >> D.metric;
  }
  D.base = read_all<float>(dir + "/base.f32");
  D.queries = read_all<float>(dir + "/queries.f32");
  D.gt = read_all<uint32_t>(dir + "/gt.u32");
  const std::vector<uint64_t> efs = {16, 32, 64, 128, 256, 512};
  HnswParams params{16, 32, 200, 1};
  std::vector<korvel::UInt128> ids(D.n);
  // Each id is the row number itself, the same numbering the ground truth uses.
  for (uint64_t i = 0; i < D.n; ++i) ids[i] = i;

  if (D.metric == "cosine") {
    const auto sq16 = fixed_sq16(D.base);
    auto rerank = *Sq16Scorer::fixed(SharedBytes(sq16), D.d, D.n);
    Hnsw graph = built_graph(dir, rerank, params, build_threads);
    auto sq4r = *Sq4Scorer::from_sq16_plane(sq16, D.d, D.n, true, 7, std::nullopt);
    // One input is encoded twice: first with walk_kind 1 and no sq4 scorer, then with walk_kind 3
    // and sq4r. The decoded results are what the refine sweeps search, so those go through the
    // serialized form, while the sq16 sweep walks the graph in memory.
    HnswSectionInput in;
    in.sq16 = sq16;
    in.ids = ids;
    in.graph = &graph;
    in.dim = D.d;
    in.ef = 128;
    in.column = "v";
    in.walk_kind = 1;
    auto idx8 = *decode_hnsw(SharedBytes(*encode_hnsw(in)), 4);
    in.walk_kind = 3;
    in.sq4 = &sq4r;
    auto idx4 = *decode_hnsw(SharedBytes(*encode_hnsw(in)), 4);
    // Created after the graph build, which would otherwise be held to one thread too; it lasts
    // until the branch ends and so covers the sweeps.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    sweep(D, "korvel_hnsw_sq16", "ef", efs, [&](auto q, uint64_t ef) { return *graph.search(rerank, q, 10, ef); });
    sweep(D, "korvel_hnsw_sq8_refine", "ef", efs, [&](auto q, uint64_t ef) { return *idx8.search_sq8_refine(q, 10, ef, 256); });
    sweep(D, "korvel_hnsw_sq4r_refine", "ef", efs, [&](auto q, uint64_t ef) { return *idx4.search_walk_refine(*idx4.sq4, q, 10, ef, 256); });
    for (bool res : {false, true}) {
      Sq4FlatIndex flat = [&] {
        tbb::global_control gc(tbb::global_control::max_allowed_parallelism, build_threads);
        return *Sq4FlatIndex::from_sq16_plane(sq16, ids, "v", D.d, res, 7);
      }();
      // The single parameter is the result count; it has to be at least 10 for recall10 to be able
      // to reach 1.
      sweep(D, res ? "korvel_flat_sq4_residual" : "korvel_flat_sq4", "k", {10}, [&](auto q, uint64_t k) { return *flat.search(q, k); });
    }
  } else {
    // The scorer is made from the floats here because fixed_sq16 would clamp components below -1
    // to code 0, and L2 data need not be normalized.
    auto rerank = *Sq16Scorer::from_fp32_metric(D.base, D.d, D.n, Metric::L2Sq);
    Hnsw graph = built_graph(dir, rerank, params, build_threads);
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    sweep(D, "korvel_hnsw_sq16_adaptive", "ef", efs, [&](auto q, uint64_t ef) { return *graph.search(rerank, q, 10, ef); });
  }
}

// A wide streaming read: the machine's practical read bandwidth.
__attribute__((target("avx2"))) float read_sum(const float* p, size_t n) {
  // Four separate sums keep one addition from waiting for the previous one, so that loads rather
  // than add latency set the pace. Each step takes 32 floats and a shorter tail is left out; the
  // caller's 153,600,000 values divide evenly.
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  // Two of the eight lanes are enough to give the caller a value to use; this is not the total.
  return l[0] + l[7];
}

// Scan throughput of the kernels over a table larger than the caches, against a plain
// summing read of the same bytes.
void run_kernels() {
  const uint64_t d = 768, n = 200000;
  std::vector<float> rows(n * d);
  // Repeatable values from -0.5 to 0.499, inside the range fixed_sq16 encodes without clamping.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = float((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
  std::vector<float> q(rows.begin(), rows.begin() + d);
  // Bytes must be what one call of fn scans, as the rate is derived from it: 614.4 MB in 0.05 s
  // prints 12.29 GB/s and, with 200,000 rows, 4,000,000 rows/s.
  auto report = [&](const char* name, uint64_t bytes, auto&& fn) {
    fn();  // warm
    const auto t = Clock::now();
    // The volatile store makes the result observable, so the compiler cannot drop the scan as
    // unused.
    volatile float sink = fn();
    (void)sink;
    const double s = secs(t);
    std::printf("{\"kernel\":\"%s\",\"level\":\"%s\",\"gb_per_s\":%.2f,\"rows_per_s\":%.0f}\n", name,
                simd_dispatch::level_name(), bytes / s / 1e9, n / s);
    std::fflush(stdout);
  };
  report("memory_read_sum", rows.size() * 4, [&] { return read_sum(rows.data(), rows.size()); });
  report("fp32_distance_l2sq", rows.size() * 4, [&] {
    float s = 0;
    for (uint64_t i = 0; i < n; ++i) s += distance(Metric::L2Sq, q, std::span<const float>(rows.data() + i * d, d));
    return s;
  });
  std::vector<uint8_t> sq16 = fixed_sq16(rows);
  auto k16 = Sq16Kernel::make(Metric::NegDot, q);
  report("sq16_cross", sq16.size(), [&] {
    float s = 0;
    for (uint64_t i = 0; i < n; ++i) s += sq16_cross(k16.weights, sq16.data() + i * 2 * d);
    return s;
  });
  std::vector<uint8_t> sq8 = derive_sq8_plane(sq16);
  std::vector<int8_t> q8(d, 3);
  report("sq8_walk_dot", sq8.size(), [&] {
    int64_t s = 0;
    for (uint64_t i = 0; i < n; ++i) s += sq8_walk_dot(std::span<const uint8_t>(sq8.data() + i * d, d), q8);
    return float(s);
  });
  // Two dimensions share a byte, so a row takes 384 bytes and the offset i * d / 2 is exact
  // because d is even.
  std::vector<uint8_t> sq4(n * d / 2, 0x5a);
  std::vector<float> off(d, 0.0f), st(d, 0.1f);
  auto k4 = Sq4Kernel::make(q, off, st, false);
  report("sq4_dot", sq4.size(), [&] {
    float s = 0;
    for (uint64_t i = 0; i < n; ++i) s += k4.distance_negdot(sq4.data() + i * d / 2, nullptr);
    return s;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vector_bench DIR [build_threads [repetitions]] | --kernels\n");
    return 2;
  }
  if (std::string(argv[1]) == "--kernels") {
    run_kernels();
    return 0;
  }
  // At least one repetition is needed, since sweep indexes the middle of its timings; text that is
  // not a number parses as 0 and becomes 1.
  if (argc > 3) g_reps = std::max(1, std::atoi(argv[3]));
  run_dataset(argv[1], argc > 2 ? unsigned(std::atoi(argv[2])) : 2);
  return 0;
}
