// Full-text indexing throughput: builds the full-text region of one superfile from the
// benchmark corpus (one paragraph per line) on a single thread, with the English analyzer
// (standard segmentation, English stopwords, Snowball English stems), and reports
// documents/s and MB/s of text. The region is written to a file in the scratch root, as a
// superfile build writes it; its size is reported too.
//
// Flags of its own (the rest go to Google Benchmark):
//   --corpus=PATH     paragraphs.txt (default $KORVEL_BENCH_CORPUS, else
//                     ~/.cache/korvel-bench/paragraphs.txt)
//   --max-docs=N      only the first N paragraphs
//   --scratch=DIR     where the builder's scratch directory and the region go (default:
//                     the system temporary directory)
//
// Cases: fts_index_build/freqs (postings with term frequencies) and
// fts_index_build/positions (also positions, for phrase queries).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/region.h"
#include "utils/buffered_file.h"

namespace fs = std::filesystem;
namespace bd = korvel::superfile::fts::builder;
namespace rg = korvel::superfile::fts::region;
namespace an = korvel::superfile::fts::analysis;

using korvel::bench::default_corpus;
using korvel::bench::take_flag;

namespace {

struct Corpus {
  std::vector<std::string> docs;
  uint64_t bytes = 0;
};

Corpus g_corpus;
std::string g_scratch;

// The region stream of a build, written to a file like a superfile body.
class FileRegionSink : public rg::ByteSink {
 public:
  explicit FileRegionSink(korvel::utils::BufferedFileWriter w) : w_(std::move(w)) {}
  korvel::Result<void, korvel::utils::IoError> write(std::span<const uint8_t> b) override {
    written_ += b.size();
    return w_.write(b);
  }
  korvel::Result<void, korvel::utils::IoError> close() { return w_.close(); }
  uint64_t written() const { return written_; }

 private:
  korvel::utils::BufferedFileWriter w_;
  uint64_t written_ = 0;
};

void BM_FtsIndexBuild(benchmark::State& state, bool positions) {
  const std::string region_path = (fs::path(g_scratch) / "korvel-bench-region.bin").string();
  uint64_t region_bytes = 0;
  for (auto _ : state) {
    auto b = bd::FtsBuilder::create(g_scratch);
    if (!b) return state.SkipWithError(b.error().to_string().c_str());
    auto col = b->register_column_with_tokenizer("body", positions, an::chain_tokenizer(true, true), 1.2f, 0.75f);
    if (!col) return state.SkipWithError(col.error().to_string().c_str());
    for (uint32_t d = 0; d < g_corpus.docs.size(); ++d) {
      auto r = b->add_doc(*col, d, g_corpus.docs[d]);
      if (!r) return state.SkipWithError(r.error().to_string().c_str());
    }
    auto w = korvel::utils::BufferedFileWriter::create(region_path, 1 << 20);
    if (!w) return state.SkipWithError(w.error().to_string().c_str());
    FileRegionSink sink(std::move(*w));
    auto r = std::move(*b).finish_to(sink);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    if (auto c = sink.close(); !c) return state.SkipWithError(c.error().to_string().c_str());
    region_bytes = sink.written();
  }
  std::error_code ec;
  fs::remove(region_path, ec);
  const double iters = static_cast<double>(state.iterations());
  state.counters["docs_per_s"] =
      benchmark::Counter(iters * static_cast<double>(g_corpus.docs.size()), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(iters * static_cast<double>(g_corpus.bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["docs"] = static_cast<double>(g_corpus.docs.size());
  state.counters["text_MB"] = static_cast<double>(g_corpus.bytes) / 1e6;
  state.counters["region_MB"] = static_cast<double>(region_bytes) / 1e6;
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

  std::ifstream in(corpus_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fts_index_build: cannot read the corpus %s (run bench/corpus.py)\n",
                 corpus_path.c_str());
    return 2;
  }
  const uint64_t limit = max_docs.empty() ? UINT64_MAX : std::stoull(max_docs);
  for (std::string line; g_corpus.docs.size() < limit && std::getline(in, line);) {
    g_corpus.bytes += line.size();
    g_corpus.docs.push_back(std::move(line));
  }
  benchmark::AddCustomContext("corpus", corpus_path);
  benchmark::AddCustomContext("corpus_docs", std::to_string(g_corpus.docs.size()));
  benchmark::AddCustomContext("corpus_bytes", std::to_string(g_corpus.bytes));

  for (bool positions : {false, true})
    benchmark::RegisterBenchmark(positions ? "fts_index_build/positions" : "fts_index_build/freqs",
                                 BM_FtsIndexBuild, positions)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

  int bargc = static_cast<int>(rest.size());
  benchmark::Initialize(&bargc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(bargc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
