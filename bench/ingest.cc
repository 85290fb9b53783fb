// Ingest throughput through the table API: a table on a local directory with a full-text
// index on its text column (case "fts"), or with a 768-dimensional vector column as well
// (case "fts_vec768"), receives the first N paragraphs of the benchmark corpus as
// appends of 10,000 rows each; every append commits (superfiles built, uploaded, listed,
// pointer swapped). Reports rows/s, MB/s of input (text plus 4 bytes per vector value)
// and the process's peak resident memory.
//
// Flags of its own (the rest go to Google Benchmark):
//   --corpus=PATH     paragraphs.txt (default $KORVEL_BENCH_CORPUS, else
//                     ~/.cache/korvel-bench/paragraphs.txt)
//   --rows=N          rows to append (default 100000)
//   --batch=N         rows per append (default 10000)
//   --scratch=DIR     where the tables go (default: the system temporary directory)
//
// Vectors are synthetic: a mixture of 64 Gaussian clusters, seeded, made before timing.
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "supertable/mutations/recovery.h"
#include "supertable/writer/append.h"
#include "supertable/table/supertable.h"

namespace fs = std::filesystem;
using korvel::bench::default_corpus;
using korvel::bench::peak_rss_bytes;
using korvel::bench::take_flag;

namespace {

constexpr int64_t kDim = 768;
std::string g_corpus = default_corpus();
std::string g_scratch;
int64_t g_rows = 100000;
int64_t g_batch = 10000;
std::vector<std::string> g_docs;
std::vector<float> g_vectors;

void load() {
  std::ifstream in(g_corpus);
  std::string line;
  while (static_cast<int64_t>(g_docs.size()) < g_rows && std::getline(in, line)) g_docs.push_back(line);
  // Reuse the corpus when it has fewer paragraphs than asked.
  for (size_t i = 0; static_cast<int64_t>(g_docs.size()) < g_rows && i < g_docs.size(); ++i) g_docs.push_back(g_docs[i]);
}

// Made once, by the first case that needs them (outside the timed part).
void make_vectors() {
  if (!g_vectors.empty()) return;
  std::mt19937_64 rng(42);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> centers(64 * kDim);
  for (auto& c : centers) c = noise(rng) * 4.0f;
  g_vectors.resize(static_cast<size_t>(g_rows) * kDim);
  for (int64_t r = 0; r < g_rows; ++r) {
    const size_t c = rng() % 64;
    for (int64_t d = 0; d < kDim; ++d) g_vectors[r * kDim + d] = centers[c * kDim + d] + noise(rng);
  }
}

std::shared_ptr<arrow::Schema> schema(bool vectors) {
  std::vector<std::shared_ptr<arrow::Field>> f{arrow::field("body", arrow::large_utf8())};
  if (vectors) f.push_back(arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim)));
  return arrow::schema(f);
}

std::shared_ptr<arrow::RecordBatch> batch(int64_t start, int64_t n, bool vectors) {
  arrow::LargeStringBuilder text;
  for (int64_t i = start; i < start + n; ++i) (void)text.Append(g_docs[i]);
  std::vector<std::shared_ptr<arrow::Array>> cols(1);
  (void)text.Finish(&cols[0]);
  if (vectors) {
    auto values = std::make_shared<arrow::FloatArray>(
        n * kDim, arrow::Buffer::Wrap(g_vectors.data() + start * kDim, n * kDim));
    cols.push_back(std::make_shared<arrow::FixedSizeListArray>(arrow::fixed_size_list(arrow::float32(), kDim), n, values));
  }
  return arrow::RecordBatch::Make(schema(vectors), n, cols);
}

void BM_ingest(benchmark::State& state, bool vectors) {
  if (g_docs.empty()) load();
  if (vectors) make_vectors();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  uint64_t input_bytes = 0;
  for (int64_t s = 0; s < g_rows; s += g_batch) {
    batches.push_back(batch(s, std::min(g_batch, g_rows - s), vectors));
    for (int64_t i = s; i < s + batches.back()->num_rows(); ++i) input_bytes += g_docs[i].size();
  }
  if (vectors) input_bytes += static_cast<uint64_t>(g_rows) * kDim * 4;
  const fs::path base = g_scratch.empty() ? fs::temp_directory_path() : fs::path(g_scratch);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = base / ("korvel-ingest-" + std::to_string(::getpid()) + "-" + std::to_string(run++));
    fs::remove_all(dir);
    auto storage = korvel::storage::local_fs::LocalFsStorageProvider::new_with_meter(
        dir, korvel::runtime_metrics::io::UsageMeter::create());
    korvel::superfile::builder::FtsConfig fts;
    fts.name = "body";
    std::vector<korvel::superfile::builder::VectorConfig> vecs;
    if (vectors) {
      korvel::superfile::builder::VectorConfig v;
      v.column = "emb";
      v.dim = kDim;
      vecs.push_back(v);
    }
    auto options = korvel::supertable::options::SupertableOptions::make(schema(vectors), {fts}, vecs);
    if (!storage || !options) {
      state.SkipWithError("table options");
      return;
    }
    options->storage = *storage;
    options->open_recovery = &korvel::supertable::mutations::recover_on_open;
    auto table = korvel::supertable::table::Supertable::create(*options);
    if (!table) {
      state.SkipWithError(table.error().to_string().c_str());
      return;
    }
    state.ResumeTiming();
    for (const auto& b : batches) {
      if (auto r = korvel::supertable::writer::append(*table, b); !r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(g_rows);
  state.counters["input_MB"] = static_cast<double>(input_bytes) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_bytes()) / 1e6;
}

}  // namespace

BENCHMARK_CAPTURE(BM_ingest, fts, false)->Name("ingest/fts")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_ingest, fts_vec768, true)->Name("ingest/fts_vec768")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (take_flag(argv[i], "--corpus=", g_corpus) || take_flag(argv[i], "--scratch=", g_scratch)) continue;
    if (take_flag(argv[i], "--rows=", v)) {
      g_rows = std::stoll(v);
      continue;
    }
    if (take_flag(argv[i], "--batch=", v)) {
      g_batch = std::stoll(v);
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
