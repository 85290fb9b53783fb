// Per-superfile vector top-10: one superfile with a 768-d cosine vector column (the
// default sq16 rerank codec) built by the superfile builder from the given rows, opened
// by the superfile reader over its resident bytes, then every query answered by
// SuperfileReader::vector_search (nearest nprobe centroids, 1-bit shortlist, rerank) on
// the calling thread (with a one-thread pool, so nothing splits across threads). A
// query's latency is its fastest of --repetitions runs after one warm-up run. Recall is
// left to the driver (run_vector_search.py), which has the exact neighbours; this
// program writes the hits.
//
//   bench_vector_search --vectors=PATH --queries=PATH --out=PATH.json
//                       [--nprobe=1,4,16,64] [--rerank-mult=4] [--repetitions=3] [--k=10]
//
// PATH files hold little-endian f32 rows of 768 values. The JSON holds the build time,
// the number of IVF lists, and per nprobe the per-query latencies (microseconds) and the
// hit row numbers.
#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "runtime_bridge.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"

namespace sb = korvel::superfile::builder;
namespace footer = korvel::superfile::format::footer;
using korvel::superfile::reader::SuperfileReader;

namespace {

constexpr uint64_t kDim = 768;

std::vector<float> read_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto bytes = static_cast<size_t>(in.tellg());
  std::vector<float> v(bytes / 4);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(4 * v.size()));
  return v;
}

using korvel::bench::take_flag;

std::vector<uint64_t> parse_list(const std::string& s) {
  std::vector<uint64_t> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_vector_search: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string vectors, queries, out, nprobes = "1,4,16,64", mult = "256", reps = "3", kk = "10";
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (take_flag(a, "--vectors=", vectors) || take_flag(a, "--queries=", queries) || take_flag(a, "--out=", out) ||
        take_flag(a, "--nprobe=", nprobes) || take_flag(a, "--rerank-mult=", mult) || take_flag(a, "--repetitions=", reps) ||
        take_flag(a, "--k=", kk))
      continue;
    return fail("unknown argument " + std::string(a));
  }
  const auto rows = read_rows(vectors), qs = read_rows(queries);
  if (rows.empty() || qs.empty() || out.empty()) return fail("need --vectors, --queries and --out");
  const uint64_t n = rows.size() / kDim, nq = qs.size() / kDim;
  const uint64_t k = std::strtoull(kk.c_str(), nullptr, 10), rerank_mult = std::strtoull(mult.c_str(), nullptr, 10);
  const int repetitions = std::max(1, std::atoi(reps.c_str()));

  // Build the superfile: id column and the vector column, batches of 65,536 rows.
  auto schema = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false)});
  sb::BuilderOptions opts(schema, "_id", {}, {sb::VectorConfig{.column = "embedding", .dim = kDim}});
  const auto t0 = std::chrono::steady_clock::now();
  auto b = sb::SuperfileBuilder::create(opts);
  if (!b) return fail(b.error().to_string());
  for (uint64_t at = 0; at < n; at += 65536) {
    const uint64_t m = std::min<uint64_t>(65536, n - at);
    arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
    for (uint64_t i = 0; i < m; ++i) (void)ids.Append(arrow::Decimal128(static_cast<int64_t>(at + i)));
    auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(m), {*ids.Finish()});
    std::vector<std::span<const float>> spans = {std::span<const float>(rows).subspan(at * kDim, m * kDim)};
    if (auto r = b->add_batch(batch, spans, false); !r) return fail(r.error().to_string());
  }
  std::vector<uint8_t> file;
  footer::VectorByteWriter dst(file);
  if (auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst); !r) return fail(r.error().to_string());
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto reader = SuperfileReader::open_with(korvel::utils::Bytes::copy_of(file), true);
  if (!reader) return fail(reader.error().to_string());
  const auto& vr = (*reader)->vector_reader();
  if (!vr) return fail("no vector reader");
  const uint64_t lists = vr->columns().front()->n_clusters;

  std::ofstream js(out);
  js << "{\"rows\":" << n << ",\"queries\":" << nq << ",\"dim\":" << kDim << ",\"lists\":" << lists
     << ",\"file_bytes\":" << file.size() << ",\"build_s\":" << build_s << ",\"k\":" << k
     << ",\"rerank_mult\":" << rerank_mult << ",\"runs\":[";
  bool first_run = true;
  // One thread, as every peer runs: large scans and reranks would otherwise split across
  // the default pool.
  korvel::runtime_bridge::CpuPool one_thread("bench-vector-{}", 1);
  for (uint64_t nprobe : parse_list(nprobes)) {
    std::vector<double> lat(nq);
    std::vector<std::vector<uint32_t>> hits(nq);
    for (uint64_t q = 0; q < nq; ++q) {
      std::span<const float> query(qs.data() + q * kDim, kDim);
      double best = 1e300;
      for (int rep = 0; rep <= repetitions; ++rep) {
        const auto s = std::chrono::steady_clock::now();
        auto h = (*reader)->vector_search({.column = "embedding",
                                           .query = query,
                                           .k = k,
                                           .nprobe = nprobe,
                                           .rerank_mult = rerank_mult,
                                           .pool = &one_thread});
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count();
        if (!h) return fail(h.error().to_string());
        if (rep > 0) best = std::min(best, us);  // run 0 warms up
        if (rep == 0) {
          hits[q].clear();
          for (auto [row, dist] : *h) hits[q].push_back(row);
        }
      }
      lat[q] = best;
    }
    js << (first_run ? "" : ",") << "{\"nprobe\":" << nprobe << ",\"latency_us\":[";
    first_run = false;
    for (uint64_t q = 0; q < nq; ++q) js << (q ? "," : "") << lat[q];
    js << "],\"hits\":[";
    for (uint64_t q = 0; q < nq; ++q) {
      js << (q ? "," : "") << "[";
      for (size_t i = 0; i < hits[q].size(); ++i) js << (i ? "," : "") << hits[q][i];
      js << "]";
    }
    js << "]}";
  }
  js << "]}\n";
  return js.good() ? 0 : fail("could not write " + out);
}
