// Region build throughput: rows per second for building one superfile's vector region
// (adding every row to a VectorBuilder, then finish_to into a scratch file) at 768
// dimensions, cosine metric, the default rerank codec (sq16), on 2 worker threads.
// Reports peak resident memory (getrusage max RSS) and its growth over the input.
//
//   vector_region_build [google-benchmark flags]
//   KORVEL_BENCH_VECTORS=path.f32   row-major little-endian f32 rows (768 per row);
//                                   without it, a synthetic Gaussian mixture is made
//   KORVEL_BENCH_ROWS=N             rows to use (default 100000)
//   KORVEL_BENCH_THREADS=T          worker threads (default 2)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "superfile/vector/vector_builder.h"
#include "superfile/vector/writer_io.h"

using namespace korvel::superfile::vector;

namespace {

constexpr uint64_t kDim = 768;

uint64_t env_u64(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : dflt;
}

double max_rss_mb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

const std::vector<float>& rows() {
  static const std::vector<float> data = [] {
    const uint64_t n = env_u64("KORVEL_BENCH_ROWS", 100000);
    std::vector<float> v;
    if (const char* p = std::getenv("KORVEL_BENCH_VECTORS"); p && *p) {
      std::ifstream f(p, std::ios::binary);
      v.resize(n * kDim);
      f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * 4));
      v.resize(size_t(f.gcount()) / 4 / kDim * kDim);
    } else {
      std::mt19937_64 g(1234);
      std::normal_distribution<float> nd(0.0f, 1.0f);
      const int blobs = 64;
      std::vector<float> centers(blobs * kDim);
      for (auto& c : centers) c = nd(g);
      v.resize(n * kDim);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t b = g() % blobs;
        for (uint64_t j = 0; j < kDim; ++j) v[i * kDim + j] = centers[b * kDim + j] + 0.35f * nd(g);
      }
    }
    return v;
  }();
  return data;
}

void BM_RegionBuild768CosineSq16(benchmark::State& state) {
  const auto& data = rows();
  const uint64_t n = data.size() / kDim;
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, env_u64("KORVEL_BENCH_THREADS", 2));
  const double base_rss = max_rss_mb();
  const auto out = std::filesystem::temp_directory_path() / "korvel-bench-region.bin";
  double secs = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    VectorBuilder b;
    auto col = b.register_column({"emb", kDim, 0x5eed5eed5eed5eedULL, nullptr, Metric::Cosine, RerankCodec::Sq16});
    if (!col) state.SkipWithError(col.error().to_string().c_str());
    for (uint64_t r = 0; r < n; ++r) (void)b.add(0, std::span<const float>(data.data() + r * kDim, kDim));
    auto w = ScratchWriter::create(out, 8192);
    auto st = std::move(b).finish_to(*w);
    if (!st) state.SkipWithError(st.error().to_string().c_str());
    (void)w->flush();
    bytes = w->bytes_written();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  std::filesystem::remove(out);
  state.counters["rows"] = double(n);
  state.counters["rows_per_s"] = double(n) * double(state.iterations()) / secs;
  state.counters["peak_rss_mb"] = max_rss_mb();
  state.counters["rss_growth_mb"] = max_rss_mb() - base_rss;
  state.counters["region_mb"] = double(bytes) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_RegionBuild768CosineSq16)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
