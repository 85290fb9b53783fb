// Superfile build throughput: one superfile from the benchmark corpus (one paragraph per
// row) with the builder, on the calling thread plus the finish's fork-join, written to a
// file. The table has a Decimal128(38, 0) id column and one LargeUtf8 text column that
// is stored and full-text indexed (English stopwords and stems). Rows are prepared as
// Arrow batches of 65,536 rows before timing; the time covers builder creation, intake
// (full-text indexing), finishing (Parquet body, full-text region, stable ids, footer)
// and the file write.
//
// Flags of its own (the rest go to Google Benchmark):
//   --corpus=PATH     paragraphs.txt (default $KORVEL_BENCH_CORPUS, else
//                     ~/.cache/korvel-bench/paragraphs.txt)
//   --max-docs=N      only the first N paragraphs
//   --scratch=DIR     where the superfile and the build's scratch files go (default: the
//                     system temporary directory)
//   --vectors=PATH    raw little-endian f32 rows of 768 values, one per corpus row (the
//                     driver writes them); adds the case "fts+vec768": the same table with
//                     one 768-d cosine vector column (sq16 rerank codec, the default)
//
// Counters: rows, input_MB (text bytes + 16 bytes per id, + 3072 per vector), file_MB,
// fts_MB, vec_MB, and the mean seconds of the intake and of the finish (with the write).
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"
#include "utils/buffered_file.h"

namespace fs = std::filesystem;
namespace sb = korvel::superfile::builder;
namespace footer = korvel::superfile::format::footer;

using korvel::bench::default_corpus;
using korvel::bench::take_flag;

namespace {

constexpr int64_t kBatchRows = 65536;

std::shared_ptr<arrow::Schema> g_schema;
std::vector<std::shared_ptr<arrow::RecordBatch>> g_batches;
uint64_t g_rows = 0;
uint64_t g_input_bytes = 0;
std::string g_scratch;
constexpr uint64_t kDim = 768;
std::vector<std::vector<float>> g_vectors;  // per batch, rows x kDim

sb::BuilderOptions options(bool vectors) {
  std::vector<sb::VectorConfig> vc;
  if (vectors) vc.push_back(sb::VectorConfig{.column = "embedding", .dim = kDim});
  return sb::BuilderOptions(g_schema, "_id", {sb::FtsConfig{.name = "body", .stopwords = true, .stemmer = true}}, vc);
}

// A destination file behind the builder's byte-writer interface, 1 MiB buffer.
class FileWriter final : public footer::ByteWriter {
 public:
  explicit FileWriter(korvel::utils::BufferedFileWriter w) : w_(std::move(w)) {}
  korvel::Result<void, korvel::utils::IoError> write(std::span<const uint8_t> b) override { return w_.write(b); }
  korvel::Result<void, korvel::utils::IoError> flush() override { return w_.flush(); }
  korvel::Result<void, korvel::utils::IoError> close() { return w_.close(); }

 private:
  korvel::utils::BufferedFileWriter w_;
};

void BM_SuperfileBuild(benchmark::State& state, bool vectors) {
  const std::string path = (fs::path(g_scratch) / "korvel-bench-superfile.sf.parquet").string();
  uint64_t file_bytes = 0, fts_bytes = 0, vec_bytes = 0;
  double intake_s = 0, finish_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto b = sb::SuperfileBuilder::create(options(vectors));
    if (!b) return state.SkipWithError(b.error().to_string().c_str());
    for (size_t i = 0; i < g_batches.size(); ++i) {
      const auto& batch = g_batches[i];
      std::vector<std::span<const float>> spans;
      if (vectors) spans.emplace_back(g_vectors[i]);
      auto r = b->add_batch(batch, spans, true);
      if (!r) return state.SkipWithError(r.error().to_string().c_str());
    }
    const auto t1 = std::chrono::steady_clock::now();
    auto w = korvel::utils::BufferedFileWriter::create(path, 1 << 20);
    if (!w) return state.SkipWithError(w.error().to_string().c_str());
    FileWriter dst(std::move(*w));
    auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    if (auto c = dst.close(); !c) return state.SkipWithError(c.error().to_string().c_str());
    const auto t2 = std::chrono::steady_clock::now();
    intake_s += std::chrono::duration<double>(t1 - t0).count();
    finish_s += std::chrono::duration<double>(t2 - t1).count();
    file_bytes = r->total;
    fts_bytes = r->fts.length;
    vec_bytes = r->vec.length;
  }
  std::error_code ec;
  fs::remove(path, ec);
  const double iters = static_cast<double>(state.iterations());
  const double input = static_cast<double>(g_input_bytes + (vectors ? 4 * kDim * g_rows : 0));
  state.counters["rows_per_s"] = benchmark::Counter(iters * static_cast<double>(g_rows), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(iters * input / 1e6, benchmark::Counter::kIsRate);
  state.counters["rows"] = static_cast<double>(g_rows);
  state.counters["input_MB"] = input / 1e6;
  state.counters["vec_MB"] = static_cast<double>(vec_bytes) / 1e6;
  state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
  state.counters["fts_MB"] = static_cast<double>(fts_bytes) / 1e6;
  // Where the time goes: intake (indexing at add_batch) and the finish with its write.
  state.counters["intake_s"] = intake_s / iters;
  state.counters["finish_s"] = finish_s / iters;
}

// Row i: id i, text = paragraph i.
bool load(const std::string& path, uint64_t max_docs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  g_schema = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false), arrow::field("body", arrow::large_utf8())});
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder texts;
  int64_t in_batch = 0;
  auto flush = [&] {
    if (in_batch == 0) return;
    g_batches.push_back(arrow::RecordBatch::Make(g_schema, in_batch, {*ids.Finish(), *texts.Finish()}));
    in_batch = 0;
  };
  std::string line;
  while (g_rows < max_docs && std::getline(in, line)) {
    (void)ids.Append(arrow::Decimal128(static_cast<int64_t>(g_rows)));
    (void)texts.Append(line);
    g_input_bytes += line.size() + 16;
    ++g_rows;
    if (++in_batch == kBatchRows) flush();
  }
  flush();
  return g_rows > 0;
}

// Splits the raw vector file into the batches' slices.
bool load_vectors(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  for (const auto& b : g_batches) {
    std::vector<float> v(static_cast<size_t>(b->num_rows()) * kDim);
    if (!in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(4 * v.size()))) return false;
    g_vectors.push_back(std::move(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus_path = default_corpus(), max_docs, scratch, vectors;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (take_flag(a, "--corpus=", corpus_path) || take_flag(a, "--max-docs=", max_docs) ||
        take_flag(a, "--scratch=", scratch) || take_flag(a, "--vectors=", vectors))
      continue;
    rest.push_back(argv[i]);
  }
  g_scratch = scratch.empty() ? fs::temp_directory_path().string() : scratch;
  const uint64_t limit = max_docs.empty() ? UINT64_MAX : std::strtoull(max_docs.c_str(), nullptr, 10);
  if (!load(corpus_path, limit)) {
    std::fprintf(stderr, "superfile_build: cannot read the corpus at %s (run bench/corpus.py)\n", corpus_path.c_str());
    return 2;
  }
  if (!vectors.empty() && !load_vectors(vectors)) {
    std::fprintf(stderr, "superfile_build: cannot read %llu vectors from %s\n",
                 static_cast<unsigned long long>(g_rows), vectors.c_str());
    return 2;
  }
  benchmark::RegisterBenchmark("superfile_build/fts", BM_SuperfileBuild, false)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  if (!vectors.empty())
    benchmark::RegisterBenchmark("superfile_build/fts+vec768", BM_SuperfileBuild, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
