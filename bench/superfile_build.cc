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
//
// Counters: rows, input_MB (text bytes + 16 bytes per id), file_MB, fts_MB.
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"
#include "utils/buffered_file.h"

namespace fs = std::filesystem;
namespace sb = korvel::superfile::builder;
namespace footer = korvel::superfile::format::footer;

namespace {

constexpr int64_t kBatchRows = 65536;

std::shared_ptr<arrow::Schema> g_schema;
std::vector<std::shared_ptr<arrow::RecordBatch>> g_batches;
uint64_t g_rows = 0;
uint64_t g_input_bytes = 0;
std::string g_scratch;

sb::BuilderOptions options() {
  return sb::BuilderOptions(g_schema, "_id", {sb::FtsConfig{.name = "body", .stopwords = true, .stemmer = true}}, {});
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

void BM_SuperfileBuild(benchmark::State& state) {
  const std::string path = (fs::path(g_scratch) / "korvel-bench-superfile.sf.parquet").string();
  uint64_t file_bytes = 0, fts_bytes = 0;
  for (auto _ : state) {
    auto b = sb::SuperfileBuilder::create(options());
    if (!b) return state.SkipWithError(b.error().to_string().c_str());
    for (const auto& batch : g_batches) {
      auto r = b->add_batch_inner(batch, {}, true);
      if (!r) return state.SkipWithError(r.error().to_string().c_str());
    }
    auto w = korvel::utils::BufferedFileWriter::create(path, 1 << 20);
    if (!w) return state.SkipWithError(w.error().to_string().c_str());
    FileWriter dst(std::move(*w));
    auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    if (auto c = dst.close(); !c) return state.SkipWithError(c.error().to_string().c_str());
    file_bytes = r->total;
    fts_bytes = r->fts.length;
  }
  std::error_code ec;
  fs::remove(path, ec);
  const double iters = static_cast<double>(state.iterations());
  state.counters["rows_per_s"] = benchmark::Counter(iters * static_cast<double>(g_rows), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(iters * static_cast<double>(g_input_bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["rows"] = static_cast<double>(g_rows);
  state.counters["input_MB"] = static_cast<double>(g_input_bytes) / 1e6;
  state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
  state.counters["fts_MB"] = static_cast<double>(fts_bytes) / 1e6;
}

bool take_flag(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::string(arg.substr(name.size()));
  return true;
}

std::string default_corpus() {
  if (const char* e = std::getenv("KORVEL_BENCH_CORPUS"); e && *e) return e;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : ".") / ".cache";
  return (base / "korvel-bench" / "paragraphs.txt").string();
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

}  // namespace

int main(int argc, char** argv) {
  std::string corpus_path = default_corpus(), max_docs, scratch;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (take_flag(a, "--corpus=", corpus_path) || take_flag(a, "--max-docs=", max_docs) ||
        take_flag(a, "--scratch=", scratch))
      continue;
    rest.push_back(argv[i]);
  }
  g_scratch = scratch.empty() ? fs::temp_directory_path().string() : scratch;
  const uint64_t limit = max_docs.empty() ? UINT64_MAX : std::strtoull(max_docs.c_str(), nullptr, 10);
  if (!load(corpus_path, limit)) {
    std::fprintf(stderr, "superfile_build: cannot read the corpus at %s (run bench/corpus.py)\n", corpus_path.c_str());
    return 2;
  }
  benchmark::RegisterBenchmark("superfile_build/fts", BM_SuperfileBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
