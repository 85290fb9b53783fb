// Cold open: one superfile in a local object store behind a storage decorator that
// adds a fixed latency per request; a disk cache in the lazy mode opens it cold, runs
// one BM25 top-10, then repeats warm. Reports the sequential round trips (the longest
// chain of requests each started after the previous ended), the requests and the times.
//
//   bench_cold_open [--corpus paragraphs.txt] [--docs N] [--latency-ms 20] [--out path]
// Without a corpus file the documents are generated from a fixed seed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <arrow/api.h>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/footer.h"
#include "superfile/fts/reader/search.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/manifest/superfile_names.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "support/fault_storage_provider.h"

namespace {

namespace sb = korvel::superfile::builder;
namespace rc = korvel::supertable::reader_cache;
namespace disk = korvel::supertable::reader_cache::disk;
namespace mf = korvel::supertable::manifest;
using Clock = std::chrono::steady_clock;

// Defaults for a run without flags. The output path is relative, so it resolves against the
// directory the program is started from.
struct Args {
  std::string corpus;
  size_t docs = 20000;
  int latency_ms = 20;
  std::string out = "bench/results/cold_open.json";
};

// Reads the arguments as pairs of flag and value. The loop needs `i + 1 < argc`, so a last flag
// without a value is ignored, and an unknown flag is skipped together with its value. A
// non-numeric count or latency makes `std::stoul` or `std::stoi` throw.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--corpus") a.corpus = v;
    else if (k == "--docs") a.docs = std::stoul(v);
    else if (k == "--latency-ms") a.latency_ms = std::stoi(v);
    else if (k == "--out") a.out = v;
  }
  return a;
}

// Returns the first `a.docs` lines of the corpus, or generated text when the corpus cannot supply
// that many. `from_corpus` tells the caller which it got, because the query terms must exist in
// the chosen text.
std::vector<std::string> documents(const Args& a, bool& from_corpus) {
  std::vector<std::string> docs;
  std::ifstream in(a.corpus);
  std::string line;
  while (in && docs.size() < a.docs && std::getline(in, line)) docs.push_back(line);
  // All or nothing: with 20000 documents asked for, a file of 15000 lines is dropped and all 20000
  // are generated, so the document count stays as requested.
  from_corpus = docs.size() == a.docs;
  if (from_corpus) return docs;
  docs.clear();
  std::mt19937_64 rng(7);
  std::vector<std::string> vocab;
  for (int i = 0; i < 5000; ++i) vocab.push_back("w" + std::to_string(i));
  std::vector<double> weights;
  // Word i gets weight 1/(i+1), so a few words are common and most are rare. The weights sum to
  // about 9.1, so in a 40-word document w3 (weight 1/4) is expected about 1.1 times and w40
  // (weight 1/41) about 0.1 times.
  for (int i = 0; i < 5000; ++i) weights.push_back(1.0 / (i + 1));
  // The distribution normalises the weights itself. Its algorithm is left to the standard library,
  // so the same seed may give other documents with another library.
  std::discrete_distribution<int> zipf(weights.begin(), weights.end());
  for (size_t d = 0; d < a.docs; ++d) {
    std::string t;
    for (int j = 0; j < 40; ++j) t += vocab[zipf(rng)] + " ";
    docs.push_back(std::move(t));
  }
  return docs;
}

// Builds the whole superfile in memory and returns its bytes. A builder failure aborts, since
// there would be nothing to measure.
std::vector<uint8_t> build(const std::vector<std::string>& docs) {
  auto schema = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false), arrow::field("body", arrow::large_utf8())});
  sb::FtsConfig fc;
  fc.name = "body";
  auto b = sb::SuperfileBuilder::create(sb::BuilderOptions(schema, "_id", {fc}, {}));
  if (!b) std::abort();
  // Rows go in as batches of up to 4096: 20000 documents make four full batches and a last one of
  // 3616.
  for (size_t at = 0; at < docs.size(); at += 4096) {
    arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
    arrow::LargeStringBuilder text;
    // Ids start at 1 and follow document order; the two Decimal128 arguments are the high and low
    // 64 bits.
    for (size_t i = at; i < std::min(docs.size(), at + 4096); ++i) {
      (void)ids.Append(arrow::Decimal128(0, i + 1));
      (void)text.Append(docs[i]);
    }
    std::shared_ptr<arrow::Array> x, y;
    (void)ids.Finish(&x);
    (void)text.Finish(&y);
    // The arrays must stand in schema order, `_id` first and then `body`.
    auto batch = arrow::RecordBatch::Make(schema, x->length(), {x, y});
    if (!b->add_batch(batch, {}, true)) std::abort();
  }
  std::vector<uint8_t> out;
  korvel::superfile::format::footer::VectorByteWriter dst(out);
  // Finishing consumes the builder, so `b` must not be used afterwards; the bytes land in `out`
  // through `dst`.
  if (!sb::SuperfileBuilder::finish_to(std::move(*b), dst)) std::abort();
  return out;
}

// Runs the BM25 query and returns only the number of hits, at most 10. Every failure also returns
// 0, so a zero in the report can mean an error as well as no match.
size_t top10(const korvel::superfile::reader::SuperfileReader& r, const std::vector<std::string>& terms) {
  namespace fr = korvel::superfile::fts::reader;
  auto view = r.fts_scored(std::nullopt);
  if (!view) return 0;
  fr::ClauseInputs in;
  in.column = "body";
  // The terms are handed over as they are, without parsing a query string, so they must already
  // have the form the index stores.
  in.should_terms = terms;
  in.k = 10;
  auto prepared = fr::prepare_clauses(**view, in);
  if (!prepared) return 0;
  auto hits = r.run_prepared(std::move(*prepared), std::nullopt);
  return hits ? hits->size() : 0;
}

// A byte source over memory that records the ranges read, to learn which ranges a
// lazy open reads (what a manifest entry lists as its open ranges).
class Recording final : public korvel::superfile::lazy_source::LazyByteSource {
 public:
  explicit Recording(korvel::Bytes b) : inner_(std::move(b)) {}
  uint64_t size() const override { return inner_.size(); }
  korvel::Result<korvel::Bytes, korvel::superfile::lazy_source::LazyByteSourceError> range(uint64_t s,
                                                                                           uint64_t n) const override {
    // Held across the inner read too, so concurrent reads are serialised and recorded one at a
    // time. `range` is const, hence the mutable members.
    std::lock_guard l(mu_);
    // Recorded before the read runs, so a range that fails is listed as well.
    reads_.emplace_back(s, n);
    return inner_.range(s, n);
  }
  std::vector<std::pair<uint64_t, uint64_t>> reads() const {
    std::lock_guard l(mu_);
    return reads_;
  }

 private:
  korvel::superfile::lazy_source::BytesLazyByteSource inner_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<uint64_t, uint64_t>> reads_;
};

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  bool from_corpus = false;
  auto docs = documents(a, from_corpus);
  auto bytes = build(docs);
  std::vector<std::string> terms = from_corpus ? std::vector<std::string>{"kernel", "memory"}
                                               : std::vector<std::string>{"w3", "w40"};
  auto tmp = std::filesystem::temp_directory_path() / ("korvel-cold-open-" + std::to_string(::getpid()));
  auto inner = *korvel::storage::local_fs::LocalFsStorageProvider::new_with_meter(tmp / "objects",
                                                                          korvel::runtime_metrics::io::UsageMeter::create());
  // Only requests through `fault` are delayed and counted. The upload below goes to `inner`
  // directly and stays out of the figures.
  auto fault = std::make_shared<korvel::testing::FaultStorageProvider>(inner);
  mf::SuperfileUri uri;
  uri.value.bytes[0] = 1;
  const std::string key = mf::superfile_storage_path(uri, std::nullopt);
  (void)inner->put_overwrite(key, korvel::Bytes::copy_of(std::span<const uint8_t>(bytes)));

  rc::DiskCacheConfig cfg;
  cfg.root = tmp / "cache";
  cfg.mmap_cold_threshold_secs = 0;
  auto store = *disk::DiskCacheStore::new_unpinned(fault, cfg);
  bool with_hint = true;
  fault->set_latency(std::chrono::milliseconds(a.latency_ms));

  // The manifest entry's hint: the object size and where the full-text region lies.
  mf::SubsectionOffsets hint;
  hint.total_size = bytes.size();
  if (auto md = korvel::superfile::format::footer::read_file_metadata(bytes))
    if (auto regions = korvel::superfile::format::footer::resolved_regions(*md); regions && regions->fts)
      hint.fts = mf::ByteRange{regions->fts->offset, regions->fts->length};
  {
    auto rec = std::make_shared<Recording>(korvel::Bytes::copy_of(std::span<const uint8_t>(bytes)));
    (void)korvel::superfile::reader::SuperfileReader::open_lazy_with(rec);
    // Open reads in the full-text region become its open ranges; other small ones are
    // carried inline, as a manifest entry keeps small open ranges.
    for (auto [off, len] : rec->reads()) {
      // The read must lie wholly inside the region, end included: for a region at 1000 of length
      // 500, a read of 100 bytes at 1400 fits, while one of 101 bytes falls through to the size
      // test.
      if (hint.fts && off >= hint.fts->offset && off + len <= hint.fts->offset + hint.fts->length)
        hint.fts_open_ranges.push_back(mf::ByteRange{off, len});
      else if (len <= 4096)
        hint.open_blob.push_back(mf::OpenBlobPiece{off, std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + len)});
    }
  }
  disk::TieredOpenRequest req{uri, key, std::nullopt, nullptr, rc::ReadIntent::Query, false};
  // Measures one open plus one search. Counters are reset first, so each result covers its own
  // run, and `with_hint` is captured by reference, so changing it affects later calls.
  auto run = [&] {
    req.offsets = with_hint ? std::optional(hint) : std::nullopt;
    req.allow_background_fill = true;
    fault->reset_counts();
    auto t0 = Clock::now();
    auto r = store->open_for_query_tiered(req);
    size_t hits = r ? top10(*r->first, terms) : 0;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return std::tuple{ms, fault->sequential_round_trips(), fault->total_requests(), hits};
  };
  // The order of the runs matters: this one needs the empty cache, and the next repeats at once,
  // before the wait for the fill.
  auto [cold_ms, cold_rt, cold_req, cold_hits] = run();
  auto [lazy_ms, lazy_rt, lazy_req, lazy_hits] = run();
  // The background fill promotes the superfile to a local memory-mapped copy.
  for (int i = 0; i < 3000 && !(store->entry(uri) && store->entry(uri)->is_mmap()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above gives up after 3000 sleeps of 10 ms, about 30 s, and this run then goes ahead
  // even if the entry is not memory-mapped yet.
  auto [warm_ms, warm_rt, warm_req, warm_hits] = run();
  // Drops the local copy so that the run without the hint does not start from the warm entry.
  store->erase_superfile_local_copy(uri);
  with_hint = false;
  auto [bare_ms, bare_rt, bare_req, bare_hits] = run();
  std::filesystem::remove_all(tmp);

  std::FILE* f = std::fopen(a.out.c_str(), "w");
  // `fopen` creates no directories, so a missing results directory ends the program here, before
  // the printed summary. The temporary files are already gone by then.
  if (!f) return 1;
  // Each case takes four values in the order round trips, requests, milliseconds, hits; the casts
  // match `%llu`.
  std::fprintf(f,
               "{\n  \"benchmark\": \"cold_open\",\n  \"superfile_bytes\": %zu,\n  \"docs\": %zu,\n"
               "  \"corpus\": \"%s\",\n  \"latency_ms_per_request\": %d,\n  \"goal_cold_round_trips\": 3,\n"
               "  \"cases\": [\n"
               "    {\"case\": \"cold lazy open + bm25 top-10 (manifest hint)\", \"sequential_round_trips\": %llu, "
               "\"requests\": %llu, \"ms\": %.1f, \"hits\": %zu},\n"
               "    {\"case\": \"repeat, lazy entry\", \"sequential_round_trips\": %llu, \"requests\": %llu, "
               "\"ms\": %.1f, \"hits\": %zu},\n"
               "    {\"case\": \"warm repeat (after background fill)\", \"sequential_round_trips\": %llu, \"requests\": %llu, \"ms\": %.1f, "
               "\"hits\": %zu},\n"
               "    {\"case\": \"cold lazy open + bm25 top-10 (no hint)\", \"sequential_round_trips\": %llu, "
               "\"requests\": %llu, \"ms\": %.1f, \"hits\": %zu}\n  ]\n}\n",
               bytes.size(), docs.size(), from_corpus ? "paragraphs.txt" : "generated", a.latency_ms,
               static_cast<unsigned long long>(cold_rt), static_cast<unsigned long long>(cold_req), cold_ms, cold_hits,
               static_cast<unsigned long long>(lazy_rt), static_cast<unsigned long long>(lazy_req), lazy_ms, lazy_hits,
               static_cast<unsigned long long>(warm_rt), static_cast<unsigned long long>(warm_req), warm_ms, warm_hits,
               static_cast<unsigned long long>(bare_rt), static_cast<unsigned long long>(bare_req), bare_ms, bare_hits);
  std::fclose(f);
  std::printf("cold: %llu round trips, %llu requests, %.1f ms; warm: %llu round trips, %.1f ms; no hint: %llu, %.1f ms\n",
              static_cast<unsigned long long>(cold_rt), static_cast<unsigned long long>(cold_req), cold_ms,
              static_cast<unsigned long long>(warm_rt), warm_ms, static_cast<unsigned long long>(bare_rt), bare_ms);
  return 0;
}
