// Table-level vector top-k: a table with one cosine vector column filled by the real
// writer (commits train the cell grid and pack rows by cell), then every query answered
// through the table's vector search (grid ranking, 1-bit admission, fine scores, probes,
// rerank, global merge) on one calling thread. A query's latency is the median of
// --repetitions runs after one warm-up run (other work on the machine only slows runs); the cold first query is timed on a handle
// opened afresh over the same storage, before anything is cached.
//
//   bench_table_vector --vectors=PATH --queries=PATH --out=PATH.json --dim=N
//                      [--repetitions=3] [--k=10] [--commit-rows=65536] [--keep-table=DIR]
//                      [--optimize]
//
// --optimize runs the table's maintenance (drain into the hidden index, compaction,
// the stamps: probe laws measured from the table's own rows) before any query; the
// stamped laws, with the grid's cells and how many of them hold rows, go to stderr
// and the JSON.
// --keep-table builds the table in DIR and keeps it (with the row of each id) for the
// next run with the same flag, which then only searches: for profiling the query path.
// PATH files hold little-endian f32 rows of `dim` values. The JSON holds the build
// time, the table's superfiles and fine clusters, per-query latencies (microseconds),
// the cold first query and the hits as row numbers of the vectors file, with their scores.
#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "runtime_metrics/io.h"
#include "runtime_metrics/op_stats.h"
#include "storage/io_counters.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "supertable/mutations/recovery.h"
#include "supertable/optimize/optimize.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/vector/global_search.h"
#include "supertable/query/vector/table_search.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/supertable_writer.h"
#include "utils/int128.h"

namespace {

namespace st = korvel::supertable;
namespace qv = st::query::vector;
using korvel::bench::take_flag;
using Clock = std::chrono::steady_clock;

// The row each id holds, saved beside a kept table.
bool save_rows(const std::filesystem::path& p, const std::map<korvel::StableId, uint64_t>& row_of) {
  std::ofstream out(p, std::ios::binary);
  for (const auto& [id, row] : row_of) {
    out.write(reinterpret_cast<const char*>(&id), sizeof id);
    out.write(reinterpret_cast<const char*>(&row), sizeof row);
  }
  return out.good();
}

std::map<korvel::StableId, uint64_t> load_rows(const std::filesystem::path& p) {
  std::map<korvel::StableId, uint64_t> row_of;
  std::ifstream in(p, std::ios::binary);
  korvel::StableId id;
  uint64_t row;
  while (in.read(reinterpret_cast<char*>(&id), sizeof id) && in.read(reinterpret_cast<char*>(&row), sizeof row))
    row_of[id] = row;
  return row_of;
}

std::vector<float> read_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto bytes = static_cast<size_t>(in.tellg());
  std::vector<float> v(bytes / 4);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(4 * v.size()));
  return v;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_table_vector: %s\n", what.c_str());
  return 1;
}

st::options::SupertableOptions table_options(std::shared_ptr<korvel::storage::StorageProvider> storage, uint64_t dim) {
  auto schema = arrow::schema({arrow::field("emb", arrow::fixed_size_list(arrow::float32(), static_cast<int32_t>(dim)))});
  korvel::superfile::builder::VectorConfig v;
  v.column = "emb";
  v.dim = dim;
  v.metric = korvel::superfile::vector::Metric::Cosine;
  auto o = st::options::SupertableOptions::make(schema, {}, {v});
  o->storage = std::move(storage);
  o->open_recovery = &st::mutations::recover_on_open;
  o->refresh_policy.kind = st::options::RefreshPolicy::Kind::Never;
  o->reader_cache = st::reader_cache::InMemoryReaderCache::create();
  return std::move(*o);
}

std::shared_ptr<arrow::RecordBatch> batch_of(std::span<const float> rows, uint64_t dim) {
  auto values = std::make_shared<arrow::FloatBuilder>();
  arrow::FixedSizeListBuilder embs(arrow::default_memory_pool(), values, static_cast<int32_t>(dim));
  const uint64_t n = rows.size() / dim;
  for (uint64_t i = 0; i < n; ++i) {
    (void)embs.Append();
    (void)values->AppendValues(rows.data() + i * dim, static_cast<int64_t>(dim));
  }
  auto schema = arrow::schema({arrow::field("emb", arrow::fixed_size_list(arrow::float32(), static_cast<int32_t>(dim)))});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(n), {*embs.Finish()});
}

// The hidden index's stamped routing parameters as JSON (null without a cell grid).
std::string stamped_laws(const st::table::Supertable& table) {
  const auto& hidden = table.inner()->hidden_index();
  if (!hidden) return "null";
  const auto strategy = hidden->current()->get_partition_strategy();
  const auto* cell = std::get_if<st::manifest::list::VectorCell>(&strategy);
  if (!cell) return "null";
  const auto& r = cell->routing;
  // The cells the hidden shards hold rows of, and the largest cell's rows.
  std::map<uint32_t, uint64_t> held;
  if (auto shards = hidden->current()->get_all_superfiles_loaded())
    for (const auto& e : *shards)
      for (const auto& [field, summary] : e->vector_summary)
        for (const auto& c : summary.cells)
          if (c.cell_id)
            for (uint32_t n : c.clusters.counts()) held[*c.cell_id] += n;
  uint64_t largest = 0;
  for (const auto& [id, n] : held) largest = std::max(largest, n);
  auto law = [](const st::manifest::list::Law& l) {
    return "[" + std::to_string(l[0]) + "," + std::to_string(l[1]) + "," + std::to_string(l[2]) + "," + std::to_string(l[3]) + "]";
  };
  return "{\"cells\":" + std::to_string(cell->clusters.n_cent()) + ",\"cells_held\":" + std::to_string(held.size()) +
         ",\"largest_cell_rows\":" + std::to_string(largest) + ",\"nprobe_min\":" + std::to_string(r.nprobe_min) + ",\"nprobe_max\":" + std::to_string(r.nprobe_max) +
         ",\"slack\":" + std::to_string(r.slack) + ",\"fine_nprobe\":" + std::to_string(r.fine_nprobe) +
         ",\"width_for_k\":" + law(r.width_for_k) + ",\"fine_for_k\":" + law(r.fine_for_k) +
         ",\"rerank_for_k\":" + law(r.rerank_for_k) + ",\"rerank_pool_cells\":" + law(r.rerank_pool_cells) +
         ",\"fanout_for_k\":" + law(r.fanout_for_k) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string vectors, queries, out, dims = "768", reps = "3", kk = "10", commit = "65536", keep;
  bool run_optimize = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--optimize") {
      run_optimize = true;
      continue;
    }
    if (take_flag(a, "--vectors=", vectors) || take_flag(a, "--queries=", queries) || take_flag(a, "--out=", out) ||
        take_flag(a, "--dim=", dims) || take_flag(a, "--repetitions=", reps) || take_flag(a, "--k=", kk) ||
        take_flag(a, "--commit-rows=", commit) || take_flag(a, "--keep-table=", keep))
      continue;
    return fail("unknown argument " + std::string(a));
  }
  const uint64_t dim = std::strtoull(dims.c_str(), nullptr, 10);
  const auto rows_file = std::filesystem::path(keep) / "rows.bin";
  const bool reuse = !keep.empty() && std::filesystem::exists(rows_file);
  // The vectors are read one commit at a time (a million 768-d rows are 3 GB); a kept
  // table is only searched: its vectors are not read again.
  const auto qs = read_rows(queries);
  std::ifstream rows_in(vectors, std::ios::binary);
  std::error_code size_error;
  const uint64_t vector_bytes = std::filesystem::file_size(vectors, size_error);
  if ((!rows_in && !reuse) || qs.empty() || out.empty() || dim == 0 || size_error)
    return fail("need --vectors, --queries, --dim and --out");
  const uint64_t n = vector_bytes / 4 / dim, nq = qs.size() / dim, k = std::strtoull(kk.c_str(), nullptr, 10);
  const uint64_t per_commit = std::max<uint64_t>(1, std::strtoull(commit.c_str(), nullptr, 10));
  const int repetitions = std::max(1, std::atoi(reps.c_str()));

  const auto dir = keep.empty() ? std::filesystem::temp_directory_path() / ("korvel-table-vector-" + std::to_string(::getpid()))
                                 : std::filesystem::path(keep) / "table";
  if (!reuse) std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto storage = korvel::storage::local_fs::LocalFsStorageProvider::new_with_meter(dir, korvel::runtime_metrics::io::UsageMeter::create());
  if (!storage) return fail("local storage");
  auto created = reuse ? st::table::Supertable::open(table_options(*storage, dim)) : st::table::Supertable::create(table_options(*storage, dim));
  if (!created) return fail(created.error().to_string());

  // Ids are the writer's: remember which row each one holds.
  std::map<korvel::StableId, uint64_t> row_of = reuse ? load_rows(rows_file) : std::map<korvel::StableId, uint64_t>{};
  const auto t0 = Clock::now();
  for (uint64_t at = 0; !reuse && at < n; at += per_commit) {
    const uint64_t m = std::min(per_commit, n - at);
    std::vector<float> rows(m * dim);
    if (!rows_in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(4 * rows.size())))
      return fail("could not read " + vectors);
    auto w = st::writer::SupertableWriter::acquire(created->inner());
    if (!w) return fail(w.error().to_string());
    if (auto r = w->append_labelled(batch_of(rows, dim), std::nullopt); !r)
      return fail(r.error().to_string());
    uint64_t next = at;
    for (const auto& b : w->buffer()) {
      auto ids = st::query::fanout::id_values_from_batch(*b.batch->SelectColumns({0}).ValueOrDie());
      if (!ids) return fail(ids.error().to_string());
      for (auto id : *ids) row_of[id] = next++;
    }
    if (auto r = w->commit(); !r) return fail(r.error().to_string());
  }
  const double build_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!keep.empty() && !reuse && !save_rows(rows_file, row_of)) return fail("could not write " + rows_file.string());
  double optimize_s = 0;
  if (run_optimize) {
    const auto s = Clock::now();
    // A kept table searched again measures its laws again.
    st::optimize::CompactOptions o;
    if (reuse) o.recalibrate = st::optimize::RecalibratePolicy::Force;
    if (auto r = st::optimize::optimize(*created, o); !r) return fail("optimize: " + r.error().to_string());
    optimize_s = std::chrono::duration<double>(Clock::now() - s).count();
  }
  const std::string laws = stamped_laws(*created);
  std::fprintf(stderr, "stamped laws: %s\n", laws.c_str());

  auto prepared = [&](uint64_t q) {
    return qv::calibrated_query({.column = "emb", .dim = dim, .metric = korvel::superfile::vector::Metric::Cosine},
                                std::span<const float>(qs.data() + q * dim, dim));
  };
  // The cold first query, on a handle opened afresh (empty reader cache).
  double cold_us = 0;
  {
    auto opened = st::table::Supertable::open(table_options(*storage, dim));
    if (!opened) return fail(opened.error().to_string());
    auto reader = opened->reader();
    if (!reader) return fail(reader.error().to_string());
    const auto q = prepared(0);
    const auto s = Clock::now();
    auto h = qv::vector_search_global_index(*reader, "emb", q, k, {});
    cold_us = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
    if (!h) return fail(h.error().to_string());
  }
  auto reader = created->reader();
  if (!reader) return fail(reader.error().to_string());
  auto entries = reader->snapshot()->get_all_superfiles_loaded();
  if (!entries) return fail("manifest");
  uint64_t clusters = 0;
  for (const auto& e : *entries)
    for (const auto& [field, summary] : e->vector_summary)
      for (const auto& c : summary.cells) clusters += c.clusters.n_cent();

  // KORVEL_BENCH_STATS=1: the operation counters of one warm query (the second run of the first) on stderr.
  if (const char* e = std::getenv("KORVEL_BENCH_STATS"); e && *e == '1') {
    (void)qv::vector_search_global_index(*reader, "emb", prepared(0), k, {});
    const size_t phases_before = korvel::storage::io_counters::phase_snapshot().size();
    auto stats = std::make_shared<korvel::runtime_metrics::op_stats::OpStatsCollector>();
    korvel::runtime_metrics::op_stats::CollectionScope scope(stats);
    (void)qv::vector_search_global_index(*reader, "emb", prepared(0), k, {});
    std::fprintf(stderr, "%s\n", stats->debug_string().c_str());
    // With KORVEL_TRACE_VECTOR_WARM_PHASES set, the phase timings (microseconds) too.
    std::map<std::string, std::pair<uint64_t, uint64_t>> phases;
    const auto recorded = korvel::storage::io_counters::phase_snapshot();
    for (size_t i = phases_before; i < recorded.size(); ++i) {
      const auto& [name, us] = recorded[i];
      phases[std::string(name)].first += us;
      ++phases[std::string(name)].second;
    }
    for (const auto& [name, v] : phases) std::fprintf(stderr, "%s: %llu us in %llu\n", name.c_str(), (unsigned long long)v.first, (unsigned long long)v.second);
  }
  std::vector<double> lat(nq);
  std::vector<std::vector<uint64_t>> hits(nq);
  std::vector<std::vector<float>> scores(nq);
  for (uint64_t q = 0; q < nq; ++q) {
    const auto query = prepared(q);
    std::vector<double> runs;
    for (int rep = 0; rep <= repetitions; ++rep) {
      const auto s = Clock::now();
      auto h = qv::vector_search_global_index(*reader, "emb", query, k, {});
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
      if (!h) return fail(h.error().to_string());
      if (rep > 0) runs.push_back(us);  // run 0 warms up
      if (rep == 0)
        for (const auto& hit : *h) {
          hits[q].push_back(hit.stable_id ? row_of[*hit.stable_id] : UINT64_MAX);
          scores[q].push_back(hit.score);
        }
    }
    std::sort(runs.begin(), runs.end());
    const size_t mid = runs.size() / 2;
    lat[q] = runs.size() % 2 ? runs[mid] : (runs[mid - 1] + runs[mid]) / 2;
  }
  if (keep.empty()) std::filesystem::remove_all(dir);

  std::ofstream js(out);
  js << "{\"rows\":" << n << ",\"queries\":" << nq << ",\"dim\":" << dim << ",\"superfiles\":" << entries->size()
     << ",\"fine_clusters\":" << clusters << ",\"build_s\":" << build_s << ",\"optimize_s\":" << optimize_s
     << ",\"stamped_laws\":" << laws << ",\"k\":" << k
     << ",\"cold_first_query_us\":" << cold_us << ",\"latency_us\":[";
  for (uint64_t q = 0; q < nq; ++q) js << (q ? "," : "") << lat[q];
  js << "],\"hits\":[";
  for (uint64_t q = 0; q < nq; ++q) {
    js << (q ? "," : "") << "[";
    for (size_t i = 0; i < hits[q].size(); ++i) js << (i ? "," : "") << hits[q][i];
    js << "]";
  }
  // The scores in full precision, so two builds' answers can be compared bit for bit.
  js << "],\"scores\":[";
  char buf[32];
  for (uint64_t q = 0; q < nq; ++q) {
    js << (q ? "," : "") << "[";
    for (size_t i = 0; i < scores[q].size(); ++i) {
      std::snprintf(buf, sizeof buf, "%.9g", scores[q][i]);
      js << (i ? "," : "") << buf;
    }
    js << "]";
  }
  js << "]}\n";
  return js.good() ? 0 : fail("could not write " + out);
}
