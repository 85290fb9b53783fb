// Peak resident memory of buffering and committing one large vector append: a table on a
// local directory with one 768-dimensional vector column receives a single batch holding
// --mb megabytes of f32 vector values (default 1000, just under the 1024 MiB commit
// threshold, so the append only buffers), then commits. Reports the process's peak
// resident memory after the input is made, after the append, and after the commit; the
// buffered rows share the batch's vector memory, so the append adds next to nothing.
//
// Flags of its own (the rest go to Google Benchmark):
//   --mb=N            megabytes of vector values (default 1000)
//   --scratch=DIR     where the table goes (default: the system temporary directory)
#include <arrow/api.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "supertable/mutations/recovery.h"
#include "bench_args.h"
#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/supertable_writer.h"

namespace fs = std::filesystem;
using korvel::bench::peak_rss_bytes;
using korvel::bench::take_flag;

namespace {

constexpr int64_t kDim = 768;
std::string g_scratch;
int64_t g_mb = 1000;

std::shared_ptr<arrow::Schema> schema() {
  return arrow::schema({arrow::field("tag", arrow::int64()),
                        arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim))});
}

// Rows scattered around 64 centres by a cheap hash, so the commit's grid has structure.
std::shared_ptr<arrow::RecordBatch> input(int64_t rows) {
  auto values = *arrow::AllocateBuffer(rows * kDim * static_cast<int64_t>(sizeof(float)));
  auto* v = reinterpret_cast<float*>(values->mutable_data());
  for (int64_t r = 0; r < rows; ++r) {
    const uint64_t centre = (static_cast<uint64_t>(r) * 0x9E3779B97F4A7C15ull) >> 58;
    for (int64_t d = 0; d < kDim; ++d) {
      uint64_t h = (static_cast<uint64_t>(r) << 20 | static_cast<uint64_t>(d)) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
      v[r * kDim + d] = static_cast<float>(centre * 7 % 13) + static_cast<float>(h % 1000) / 1000.0f;
    }
  }
  auto floats = std::make_shared<arrow::FloatArray>(rows * kDim, std::shared_ptr<arrow::Buffer>(std::move(values)));
  arrow::Int64Builder tags;
  for (int64_t r = 0; r < rows; ++r) (void)tags.Append(r);
  std::shared_ptr<arrow::Array> tag;
  (void)tags.Finish(&tag);
  auto emb = std::make_shared<arrow::FixedSizeListArray>(arrow::fixed_size_list(arrow::float32(), kDim), rows, floats);
  return arrow::RecordBatch::Make(schema(), rows, {tag, emb});
}

void BM_vector_append(benchmark::State& state) {
  const int64_t rows = g_mb * 1000000 / (kDim * 4);
  const fs::path base = g_scratch.empty() ? fs::temp_directory_path() : fs::path(g_scratch);
  const fs::path dir = base / ("korvel-vector-append-" + std::to_string(::getpid()));
  for (auto _ : state) {
    fs::remove_all(dir);
    auto storage = korvel::storage::local_fs::LocalFsStorageProvider::new_with_meter(
        dir, korvel::runtime_metrics::io::UsageMeter::create());
    korvel::superfile::builder::VectorConfig vec;
    vec.column = "emb";
    vec.dim = kDim;
    auto options = korvel::supertable::options::SupertableOptions::make(schema(), {}, {vec});
    if (!storage || !options) return state.SkipWithError("table options");
    options->storage = *storage;
    options->open_recovery = &korvel::supertable::mutations::recover_on_open;
    auto table = korvel::supertable::table::Supertable::create(*options);
    if (!table) return state.SkipWithError(table.error().to_string().c_str());
    auto batch = input(rows);
    state.counters["input_peak_MB"] = static_cast<double>(peak_rss_bytes()) / 1e6;
    auto writer = korvel::supertable::writer::SupertableWriter::acquire(table->inner());
    if (!writer) return state.SkipWithError(writer.error().to_string().c_str());
    if (auto r = writer->append_labelled(batch, std::nullopt); !r) return state.SkipWithError(r.error().to_string().c_str());
    state.counters["append_peak_MB"] = static_cast<double>(peak_rss_bytes()) / 1e6;
    batch.reset();
    if (auto r = writer->commit(); !r) return state.SkipWithError(r.error().to_string().c_str());
    state.counters["commit_peak_MB"] = static_cast<double>(peak_rss_bytes()) / 1e6;
  }
  fs::remove_all(dir);
  state.counters["vector_MB"] = static_cast<double>(rows * kDim * 4) / 1e6;
}

}  // namespace

BENCHMARK(BM_vector_append)->Name("append/vector768_rss")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (take_flag(argv[i], "--scratch=", g_scratch)) continue;
    if (take_flag(argv[i], "--mb=", v)) {
      g_mb = std::stoll(v);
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
