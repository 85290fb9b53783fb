// Cold BM25 top-k search over a table already written (by bench/run_table_bm25.py, through
// the Python API), from C++: for profiling the cold path without Python. The published
// cold figures are taken from Python (bench/cold_queries.py, storage option
// simulated_latency_ms).
//
// The first --cold queries of every case run once each, every one on a table opened
// afresh over storage that adds --latency-ms to every request and with an empty disk
// cache; the figure is that one search (parse, selection, table-wide idf, work units,
// kernels, stable ids).
//
//   bench_table_bm25 --open=TABLE_DIR --queries=FILE --out=FILE [--cold=20] [--latency-ms=20]
//   bench_table_bm25 --open=TABLE_DIR --queries=FILE --warm=CASE[,CASE...] [--rounds=5] [--settle-s=5]
// The second form is for profiling the warm path without Python: one table opened once
// over plain storage (disk cache on, no added latency), every query of the named cases
// run once, then --settle-s of rest (the disk cache fills and promotes a superfile only
// once it is idle), a warm-up round, and --rounds timed rounds; it prints each case's p50
// and p99 of the queries' fastest calls in µs. --dump=FILE also writes every query's
// results after the warm-up round (to check two builds answer alike).
//   bench_table_bm25 --open=TABLE_DIR --queries=FILE --first=CASE[,CASE...] --warm-queries=FILE [--passes=5]
// The third form is for profiling first calls without Python, as the Python driver's
// fresh processes meet them: one disk cache folder over plain storage, filled by one pass
// of every query of --warm-queries (the same cases, other texts) and --settle-s of rest;
// then --passes times a disk cache store and a table handle opened afresh over that
// folder (a new process connecting through the cache its parent filled: no plan, idf,
// memo or held superfile of an earlier pass), the warm-up queries once and every query of
// the named cases once, in one order shuffled across the cases (--shuffle=SEED, 1 unless
// given; 0 times them case by case); it prints each case's p50 and p99 over the passes'
// calls. --shared-store keeps one store across the passes (only the handle is new, the
// superfiles stay held) and --prerun-timed also runs the timed queries once in the fill:
// both together, with --shuffle=0, are this form's earlier regime, whose passes met the
// store's state and the CPU's code paths the timed queries themselves had left.
// --flush-mb=N writes N MiB before each pass's timed calls, so that they find no posting
// in the CPU caches; --dump=FILE writes the first pass's answers (to check that two
// builds answer first calls alike; it follows the timed order);
// --gap-us=N rests N µs before each timed call (untimed): a query that comes after the
// previous one has gone quiet finds no thread of the last one still awake, as a user's
// query after idle time does, where calls back to back hand over to a lingering helper;
// --perf-ctl=CTL,ACK writes "enable" and "disable" to the fifo CTL around each pass's
// timed calls and waits for perf's answer on ACK, for `perf record
// --control=fifo:CTL,ACK -D -1` to sample those alone.
// --disable-fast-paths runs any form with diagnostics.disable_fast_paths on: no plan,
// memo, kept layout or idf is kept and no shortcut shape is taken, so the figures show
// what those save (and --dump shows the answers stay the same).
// TABLE_DIR is the table's own directory (its manifest pointer at the top), built with an
// English full-text index on "body" (stopwords, Snowball English stems, positions).
// Query file lines: case <TAB> mode (or|and) <TAB> k <TAB> text
// Output: JSON {"cases": {case: {"cold_us": [...]}}}; -1 marks a failed search.
#include <arrow/api.h>
#include <arrow/pretty_print.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/local_fs/local_fs_storage_provider.h"
#include "runtime_metrics/io.h"
#include "supertable/mutations/recovery.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "support/fault_storage_provider.h"
#include "supertable/table/supertable.h"

namespace st = korvel::supertable;
namespace fts = korvel::supertable::query::fts;
using Clock = std::chrono::steady_clock;

namespace {

std::string flag(int argc, char** argv, const std::string& name, const std::string& dflt) {
  const std::string p = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(p)) return argv[i] + p.size();
  return dflt;
}

bool has_switch(int argc, char** argv, const std::string& name) {
  const std::string p = "--" + name;
  for (int i = 1; i < argc; ++i)
    if (argv[i] == p) return true;
  return false;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

// Opens `file` for a pass's answers when one is named; false (said on stderr) when it
// cannot be written.
bool open_dump(const std::string& file, std::ofstream& dump) {
  if (file.empty()) return true;
  dump.open(file);
  if (!dump) std::fprintf(stderr, "cannot write the dump file %s\n", file.c_str());
  return bool(dump);
}

// Every row of a batch: the default printing elides all but a few rows at each end.
void dump_batch(std::ofstream& dump, const arrow::RecordBatch& b) {
  arrow::PrettyPrintOptions o;
  o.window = 1 << 20;
  if (!arrow::PrettyPrint(b, o, &dump).ok()) dump << "unprintable\n";
  dump << '\n';
}

// A disk cache in its own folder under the scratch directory.
auto disk_cache(const korvel::supertable::options::SupertableOptions& opts, const std::filesystem::path& root) {
  st::reader_cache::DiskCacheConfig c;
  c.root = root;
  std::filesystem::create_directories(c.root);
  return st::reader_cache::disk::DiskCacheStore::new_unpinned(opts.storage, c);
}

// Every query of the named cases on one table opened once: warm-up, then the fastest of
// `rounds` calls per query.
int run_warm(const korvel::supertable::options::SupertableOptions& opts, const std::filesystem::path& scratch,
             const std::map<std::string, std::vector<fts::Bm25Request>>& cases, size_t rounds, unsigned settle_s,
             const std::string& dump_file) {
  std::ofstream dump;
  if (!open_dump(dump_file, dump)) return 1;
  auto s = disk_cache(opts, scratch / "warm");
  if (!s) return 1;
  auto o = opts;
  auto t = st::table::Supertable::open(std::move(o).with_disk_cache(*s));
  if (!t) return 1;
  for (const auto& [name, reqs] : cases)
    for (const auto& r : reqs) (void)fts::bm25_search(*t, r);
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  for (const auto& [name, reqs] : cases) {
    for (const auto& r : reqs) {
      auto got = fts::bm25_search(*t, r);
      if (!dump.is_open()) continue;
      dump << name << '\t' << r.query << '\n';
      if (!got) dump << "error\n";
      else
        for (const auto& b : *got) dump_batch(dump, *b);
    }
    std::vector<double> best(reqs.size(), 1e300);
    for (size_t round = 0; round < rounds; ++round)
      for (size_t i = 0; i < reqs.size(); ++i) {
        const auto t0 = Clock::now();
        auto r = fts::bm25_search(*t, reqs[i]);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!r) return 1;
        best[i] = std::min(best[i], us);
      }
    std::printf("%s p50 %.1f p99 %.1f (%zu queries)\n", name.c_str(), pct(best, 50), pct(best, 99), reqs.size());
  }
  return 0;
}

// Writes and drops `mb` MiB, so that what the CPU caches held before is gone.
void empty_cpu_caches(size_t mb) {
  if (mb == 0) return;
  std::vector<uint8_t> buf(mb << 20, 1);
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < buf.size(); i += 64) sink = sink + buf[i];
}

// How the first-call form's passes meet the filled cache.
struct FirstRegime {
  bool shared_store = false;  // one store across the passes, not one per pass
  bool prerun_timed = false;  // the fill also runs the timed queries once
  unsigned shuffle_seed = 1;  // 0: case by case
};

// First calls: a fresh store (unless shared) and handle per pass over one filled disk
// cache folder, warm-up queries, then every query once.
int run_first(const korvel::supertable::options::SupertableOptions& opts, const std::filesystem::path& scratch,
              const std::map<std::string, std::vector<fts::Bm25Request>>& cases,
              const std::vector<fts::Bm25Request>& warm_up, size_t passes, unsigned settle_s, size_t flush_mb,
              const std::string& dump_file, const std::string& perf_ctl, unsigned gap_us, const FirstRegime& regime) {
  // perf record --control=fifo:CTL,ACK -D -1 samples the timed calls alone: each switch
  // waits for perf's acknowledgement, so that no sample of the rest slips in.
  std::ofstream ctl;
  std::ifstream ack;
  if (const size_t comma = perf_ctl.find(','); comma != std::string::npos) {
    ctl.open(perf_ctl.substr(0, comma));
    ack.open(perf_ctl.substr(comma + 1));
  }
  auto sampling = [&](bool on) {
    if (!ctl.is_open()) return;
    ctl << (on ? "enable" : "disable") << std::endl;
    std::string line;
    std::getline(ack, line);
  };
  std::ofstream dump;
  if (!open_dump(dump_file, dump)) return 1;
  auto filled = disk_cache(opts, scratch / "first");
  if (!filled) return 1;
  std::shared_ptr<st::reader_cache::disk::DiskCacheStore> s = std::move(*filled);
  auto open = [&](const std::shared_ptr<st::reader_cache::disk::DiskCacheStore>& store) {
    auto o = opts;
    return st::table::Supertable::open(std::move(o).with_disk_cache(store));
  };
  {
    auto t = open(s);
    if (!t) return 1;
    for (const auto& r : warm_up) (void)fts::bm25_search(*t, r);
    if (regime.prerun_timed)
      for (const auto& [name, reqs] : cases)
        for (const auto& r : reqs) (void)fts::bm25_search(*t, r);
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  // A store of its own per pass: the filled store is dropped first (its files stay), as
  // a parent's is gone before a child process connects through the same folder.
  if (!regime.shared_store) s.reset();
  std::map<std::string, std::vector<double>> lat;
  // Case by case, or (shuffle_seed) in one shuffled order across the cases, as the
  // Python driver's first calls come: each call then meets code and data another class
  // of query left, not its own class's.
  std::vector<std::pair<const std::string*, const fts::Bm25Request*>> order;
  for (const auto& [name, reqs] : cases)
    for (const auto& r : reqs) order.emplace_back(&name, &r);
  if (regime.shuffle_seed) std::shuffle(order.begin(), order.end(), std::mt19937(regime.shuffle_seed));
  for (size_t pass = 0; pass < passes; ++pass) {
    std::shared_ptr<st::reader_cache::disk::DiskCacheStore> store = s;
    if (!store) {
      auto fresh = disk_cache(opts, scratch / "first");
      if (!fresh) return 1;
      store = std::move(*fresh);
    }
    auto t = open(store);
    if (!t) return 1;
    for (const auto& r : warm_up) (void)fts::bm25_search(*t, r);
    empty_cpu_caches(flush_mb);
    sampling(true);
    for (const auto& [name, r] : order) {
      if (gap_us) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
      const auto t0 = Clock::now();
      auto got = fts::bm25_search(*t, *r);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (!got) return 1;
      lat[*name].push_back(us);
      if (pass != 0 || !dump.is_open()) continue;
      dump << *name << '\t' << r->query << '\n';
      for (const auto& b : *got) dump_batch(dump, *b);
    }
    sampling(false);
  }
  for (const auto& [name, v] : lat)
    std::printf("%s p50 %.1f p99 %.1f (%zu calls)\n", name.c_str(), pct(v, 50), pct(v, 99), v.size());
  return 0;
}

// Lines of a query file: case <TAB> mode (or|and) <TAB> k <TAB> text.
std::vector<std::pair<std::string, fts::Bm25Request>> read_queries(const std::string& file) {
  std::vector<std::pair<std::string, fts::Bm25Request>> out;
  std::ifstream qin(file);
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
    out.emplace_back(f[0], std::move(req));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = flag(argc, argv, "open", ""), queries_file = flag(argc, argv, "queries", "");
  const std::string out_file = flag(argc, argv, "out", "");
  const size_t cold = std::stoul(flag(argc, argv, "cold", "20"));
  const int latency_ms = std::stoi(flag(argc, argv, "latency-ms", "20"));
  const std::string warm = flag(argc, argv, "warm", "");
  const std::string first = flag(argc, argv, "first", "");
  if (dir.empty() || queries_file.empty() || (out_file.empty() && warm.empty() && first.empty())) {
    std::fprintf(stderr, "usage: bench_table_bm25 --open=TABLE_DIR --queries=F --out=F [--cold=20] [--latency-ms=20] "
                 "[--disable-fast-paths]\n");
    return 2;
  }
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
  opts->refresh_policy.kind = st::options::RefreshPolicy::Kind::Never;
  opts->open_recovery = &st::mutations::recover_on_open;
  opts->disable_fast_paths = has_switch(argc, argv, "disable-fast-paths");
  // One scratch folder per process: each run removes its own when it ends, and a fixed
  // name let a second run delete the disk cache of one still running.
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("bench_table_bm25_" + std::to_string(::getpid()));
  opts->storage = *storage;

  // One search on a table opened afresh over slow storage with an empty disk cache.
  size_t seq = 0;
  auto cold_run = [&](const fts::Bm25Request& req) -> double {
    auto fault = std::make_shared<korvel::testing::FaultStorageProvider>(*storage);
    st::reader_cache::DiskCacheConfig c;
    c.root = scratch / std::to_string(seq++);
    c.disable_background_fill = true;  // nothing keeps working after the timed search
    std::filesystem::create_directories(c.root);
    auto s = st::reader_cache::disk::DiskCacheStore::new_unpinned(fault, c);
    if (!s) return -1;
    st::options::SupertableOptions o = *opts;
    o.storage = fault;
    auto t = st::table::Supertable::open(std::move(o).with_disk_cache(*s));
    if (!t) {
      std::fprintf(stderr, "open: %s\n", t.error().to_string().c_str());
      return -1;
    }
    fault->set_latency(std::chrono::milliseconds(latency_ms));  // the open itself is not timed
    const auto t0 = Clock::now();
    auto r = fts::bm25_search(*t, req);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::error_code ec;
    std::filesystem::remove_all(c.root, ec);
    if (!r) std::fprintf(stderr, "%s: %s\n", req.query.c_str(), r.error().to_string().c_str());
    return r ? us : -1;
  };
  nlohmann::json cases = nlohmann::json::object();
  std::map<std::string, size_t> done;
  std::map<std::string, std::vector<fts::Bm25Request>> warm_cases;
  const std::string named = warm.empty() ? first : warm;
  for (auto& [name, req] : read_queries(queries_file)) {
    if (!named.empty()) {
      if (("," + named + ",").find("," + name + ",") != std::string::npos) warm_cases[name].push_back(req);
      continue;
    }
    if (done[name] >= cold) continue;
    ++done[name];
    cases[name]["cold_us"].push_back(cold_run(req));
  }
  if (!first.empty()) {
    std::vector<fts::Bm25Request> warm_up;
    for (auto& [name, req] : read_queries(flag(argc, argv, "warm-queries", "")))
      if (("," + first + ",").find("," + name + ",") != std::string::npos) warm_up.push_back(std::move(req));
    const int rc = run_first(*opts, scratch, warm_cases, warm_up, std::stoul(flag(argc, argv, "passes", "5")),
                             static_cast<unsigned>(std::stoul(flag(argc, argv, "settle-s", "5"))),
                             std::stoul(flag(argc, argv, "flush-mb", "0")), flag(argc, argv, "dump", ""),
                             flag(argc, argv, "perf-ctl", ""),
                             static_cast<unsigned>(std::stoul(flag(argc, argv, "gap-us", "0"))),
                             FirstRegime{has_switch(argc, argv, "shared-store"), has_switch(argc, argv, "prerun-timed"),
                                         static_cast<unsigned>(std::stoul(flag(argc, argv, "shuffle", "1")))});
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return rc;
  }
  if (!warm.empty()) {
    const int rc = run_warm(*opts, scratch, warm_cases, std::stoul(flag(argc, argv, "rounds", "5")),
                            static_cast<unsigned>(std::stoul(flag(argc, argv, "settle-s", "5"))),
                            flag(argc, argv, "dump", ""));
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return rc;
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  std::ofstream(out_file) << nlohmann::json{{"cases", cases}}.dump();
  return 0;
}
