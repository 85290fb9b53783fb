// BM25 top-k search latency over a whole table, through the table's search operation.
//
// Builds a table in a local directory from the given documents (one per line) by
// appends of --append documents each (one superfile per append; English analyzer:
// stopwords, Snowball English stems, positions), then runs every query of the query
// file through the table handle's bm25_search (parse, selection, table-wide idf, work
// units, kernels, stable ids, the id and score columns of the result), once to warm up
// and then --reps times; a query's latency is its fastest run.
//
// With --cold=N, the first N queries of every case also run cold: each on a freshly
// opened table whose storage adds --latency-ms to every request (the tests'
// latency-injecting decorator) and whose disk cache starts empty; the figure is that
// one search.
//
//   bench_table_bm25 --docs=FILE --queries=FILE --out=FILE --dir=DIR [--reps=3] [--append=50000]
//                    [--cold=0] [--latency-ms=20]
// Query file lines: case <TAB> mode (or|and) <TAB> k <TAB> text
// Output: JSON {"build_s", "docs", "superfiles", "cases": {case: {"lat_us": [...],
//               "hits": [[doc, ...], ...], "cold_us": [...]}}} with docs numbered from 0.
#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/local_fs/local_fs_storage_provider.h"
#include "runtime_metrics/io.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "support/fault_storage_provider.h"
#include "supertable/table/supertable.h"

namespace st = korvel::supertable;
namespace mf = korvel::supertable::manifest;
namespace fts = korvel::supertable::query::fts;
using Clock = std::chrono::steady_clock;

namespace {

std::string flag(int argc, char** argv, const std::string& name, const std::string& dflt) {
  const std::string p = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(p)) return argv[i] + p.size();
  return dflt;
}

arrow::Decimal128 dec(int64_t v) { return arrow::Decimal128(v < 0 ? -1 : 0, static_cast<uint64_t>(v)); }

// One append: a superfile of docs [first, first + n) with ids first + 1, ..., committed.
bool append(st::table::Supertable& table, korvel::storage::StorageProvider& storage,
            const std::vector<std::string>& docs, size_t first, size_t n) {
  auto reader = table.reader_strong();  // the commit just made, whatever the refresh policy
  if (!reader) return false;
  auto base = reader->snapshot();
  auto schema = base->stored_schema();
  auto opts = base->builder_options();
  auto b = korvel::superfile::builder::SuperfileBuilder::create(std::move(opts));
  if (!b) return false;
  arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
  arrow::LargeStringBuilder bodies;
  for (size_t i = first; i < first + n; ++i) {
    (void)ids.Append(dec(static_cast<int64_t>(i) + 1));
    (void)bodies.Append(docs[i]);
  }
  std::shared_ptr<arrow::Array> a, c;
  (void)ids.Finish(&a);
  (void)bodies.Finish(&c);
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(n), {a, c});
  if (!b->add_batch(batch, {}, true)) return false;
  std::vector<uint8_t> bytes;
  korvel::superfile::format::footer::VectorByteWriter dst(bytes);
  if (!korvel::superfile::builder::SuperfileBuilder::finish_to(std::move(*b), dst)) return false;
  auto e = std::make_shared<mf::SuperfileEntry>();
  e->superfile_id.value = mf::Uuid::new_v4();
  e->uri.value = mf::Uuid::new_v4();
  e->n_docs = n;
  e->id_min = static_cast<mf::Int128>(first) + 1;
  e->id_max = static_cast<mf::Int128>(first + n);
  if (!storage.put_overwrite(e->storage_path(), korvel::utils::Bytes::from_vector(std::move(bytes)))) return false;
  auto next = base->update({e}, {});
  if (!next) return false;
  std::vector<std::string> parts;
  for (const auto& p : next->second) {
    parts.push_back(p.bytes);
    if (p.routing_bytes) parts.push_back(*p.routing_bytes);
  }
  auto etag = mf::get_current_manifest_etag(storage, *base);
  return etag && next->first.write(storage, *etag, parts).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string docs_file = flag(argc, argv, "docs", ""), queries_file = flag(argc, argv, "queries", "");
  const std::string out_file = flag(argc, argv, "out", ""), dir = flag(argc, argv, "dir", "");
  const int reps = std::stoi(flag(argc, argv, "reps", "3"));
  const size_t per_append = std::stoul(flag(argc, argv, "append", "50000"));
  const size_t cold = std::stoul(flag(argc, argv, "cold", "0"));
  const int latency_ms = std::stoi(flag(argc, argv, "latency-ms", "20"));
  if (docs_file.empty() || queries_file.empty() || out_file.empty() || dir.empty()) {
    std::fprintf(stderr, "usage: bench_table_bm25 --docs=F --queries=F --out=F --dir=D [--reps=3] [--append=50000]\n");
    return 2;
  }
  std::vector<std::string> docs;
  {
    std::ifstream in(docs_file);
    for (std::string line; std::getline(in, line);) docs.push_back(line);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(std::filesystem::path(dir) / "_cache");
  auto storage = korvel::storage::local_fs::LocalFsStorageProvider::new_with_meter(
      dir, korvel::runtime_metrics::io::UsageMeter::create());
  if (!storage) return 1;
  auto schema = arrow::schema({arrow::field("body", arrow::large_utf8())});
  st::schema::FtsConfig cfg;
  cfg.name = "body";
  cfg.stopwords = true;
  cfg.stemmer = true;
  cfg.positions = true;
  auto opts = st::options::SupertableOptions::make(schema, {cfg}, {});
  if (!opts) return 1;
  opts->storage = *storage;
  opts->refresh_policy.kind = st::options::RefreshPolicy::Kind::Never;
  auto table = st::table::Supertable::create(*opts);
  if (!table) {
    std::fprintf(stderr, "create: %s\n", table.error().to_string().c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  size_t superfiles = 0;
  for (size_t first = 0; first < docs.size(); first += per_append, ++superfiles)
    if (!append(*table, **storage, docs, first, std::min(per_append, docs.size() - first))) {
      std::fprintf(stderr, "append at %zu failed\n", first);
      return 1;
    }
  const double build_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Reopen, as a reader of the committed table would, with a local disk cache (the warm
  // path: superfiles stay open in the store after the warm-up run).
  st::reader_cache::DiskCacheConfig cache;
  cache.root = std::filesystem::path(dir) / "_cache";
  auto store = st::reader_cache::disk::DiskCacheStore::new_unpinned(*storage, cache);
  if (!store) {
    std::fprintf(stderr, "disk cache: %s\n", store.error().to_string().c_str());
    return 1;
  }
  const st::options::SupertableOptions plain = *opts;
  auto cached = std::move(*opts).with_disk_cache(*store);
  auto reopened = st::table::Supertable::open(cached);
  if (!reopened) return 1;

  nlohmann::json cases = nlohmann::json::object();
  std::map<std::string, size_t> cold_done;
  size_t cold_seq = 0;
  // One search on a table opened afresh over slow storage with an empty disk cache.
  auto cold_run = [&](const fts::Bm25Request& req) -> double {
    auto fault = std::make_shared<korvel::testing::FaultStorageProvider>(*storage);
    st::reader_cache::DiskCacheConfig c;
    c.root = std::filesystem::path(dir) / ("_cold" + std::to_string(cold_seq++));
    c.disable_background_fill = true;  // nothing keeps working after the timed search
    std::filesystem::create_directories(c.root);
    auto s = st::reader_cache::disk::DiskCacheStore::new_unpinned(fault, c);
    if (!s) return -1;
    st::options::SupertableOptions o = plain;
    o.storage = fault;
    auto t = st::table::Supertable::open(std::move(o).with_disk_cache(*s));
    if (!t) return -1;
    fault->set_latency(std::chrono::milliseconds(latency_ms));  // the open itself is not timed
    const auto t0 = Clock::now();
    auto r = fts::bm25_search(*t, req, std::nullopt);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::error_code ec;
    std::filesystem::remove_all(c.root, ec);
    return r ? us : -1;
  };
  std::ifstream qin(queries_file);
  for (std::string line; std::getline(qin, line);) {
    std::vector<std::string> f;
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
      const size_t tab = line.find('\t', pos);
      f.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    f.push_back(line.substr(pos));
    fts::Bm25Request req;
    req.column = "body";
    req.query = f[3];
    req.k = std::stoul(f[2]);
    req.mode = f[1] == "and" ? fts::MatchMode::And : fts::MatchMode::Or;
    auto run = [&] { return fts::bm25_search(*reopened, req, std::nullopt); };
    auto first = run();
    if (!first) {
      std::fprintf(stderr, "%s: %s\n", req.query.c_str(), first.error().to_string().c_str());
      return 1;
    }
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
      const auto t = Clock::now();
      auto again = run();
      best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::vector<int64_t> hits;
    const auto& batch = (*first)[0];
    auto id_col = std::static_pointer_cast<arrow::Decimal128Array>(batch->column(0));
    for (int64_t i = 0; i < std::min<int64_t>(10, batch->num_rows()); ++i)
      hits.push_back(static_cast<int64_t>(arrow::Decimal128(id_col->GetValue(i)).low_bits()) - 1);
    auto& c = cases[f[0]];
    c["lat_us"].push_back(best);
    c["hits"].push_back(hits);
    if (cold_done[f[0]] < cold) {
      ++cold_done[f[0]];
      c["cold_us"].push_back(cold_run(req));
    }
  }
  nlohmann::json out{{"build_s", build_s}, {"docs", docs.size()}, {"superfiles", superfiles}, {"cases", cases}};
  std::ofstream(out_file) << out.dump();
  return 0;
}
