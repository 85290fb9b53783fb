// BM25 top-k search latency over one superfile's full-text region, single thread.
//
// Builds the region of the given documents (one per line) in memory with the English
// analyzer (standard segmentation, English stopwords, Snowball English stems, positions),
// opens it, then runs every query of the query file: each query is parsed with the
// column's analyzer, prepared and run (`prepare_clauses` + `run_prepared_in_blob_ids`),
// once to warm up, then in --reps rounds over the whole list (so a burst of load on a
// shared machine costs one round of every query, not every run of a few); its latency
// is the fastest run. For term queries
// (no phrase) the hits are also compared with an exhaustive scorer over the same
// quantised norms (recall@k against it).
//
//   bench_fts_search --docs=FILE --queries=FILE --out=FILE [--reps=3] [--check=0]
// Query file lines: case <TAB> mode (or|and) <TAB> k <TAB> text
// Output: JSON {"build_s", "docs", "cases": {case: {"lat_us": [...], "recall": r|null,
//               "hits": [[doc, ...], ...]}}}
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/query.h"
#include "superfile/fts/reader/search.h"
#include "superfile/fts/region.h"

namespace bd = korvel::superfile::fts::builder;
namespace rg = korvel::superfile::fts::region;
namespace an = korvel::superfile::fts::analysis;
namespace rd = korvel::superfile::fts::reader;
namespace q = korvel::superfile::fts::query;
using Clock = std::chrono::steady_clock;

namespace {

std::string flag(int argc, char** argv, const std::string& name, const std::string& dflt) {
  const std::string p = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(p)) return argv[i] + p.size();
  return dflt;
}

// The exhaustive scorer: every posting of every term, contributions summed in the same
// slot order as the kernels.
rd::Hits exhaustive(const rd::FtsReader& r, const q::ParsedQuery& pq, uint64_t k) {
  auto [mu, mq] = rd::dedup_terms_with_qtf(pq.must_terms);
  auto [su, sq] = rd::dedup_terms_with_qtf(pq.should_terms);
  std::vector<std::string> terms = mu;
  std::vector<uint32_t> qtf = mq;
  terms.insert(terms.end(), su.begin(), su.end());
  qtf.insert(qtf.end(), sq.begin(), sq.end());
  rd::CursorBuildInputs in;
  in.qtf = &qtf;
  auto cs = rd::build_term_cursors_opt(r, 0, terms, in).value();
  auto norms = r.columns[0].norms().value();
  const size_t n = terms.size();
  std::vector<float> contrib(size_t{r.n_docs} * n, 0.0f);
  std::vector<uint8_t> hasmust(r.n_docs, 0), any(r.n_docs, 0);
  for (size_t s = 0; s < n; ++s) {
    if (!cs[s]) continue;
    auto& c = *cs[s];
    while (!c.exhausted()) {
      const uint32_t d = c.doc();
      contrib[size_t{d} * n + s] = rd::posting_score(c.weight(), c.tf(), norms->norm(d));
      if (s < mu.size()) ++hasmust[d];
      any[d] = 1;
      c.next();
    }
  }
  rd::TopK heap(k);
  for (uint32_t d = 0; d < r.n_docs; ++d) {
    if (!mu.empty() ? hasmust[d] != mu.size() : !any[d]) continue;
    float sc = 0.0f;
    for (size_t s = 0; s < n; ++s) sc += contrib[size_t{d} * n + s];
    heap.offer(sc, d);
  }
  return std::move(heap).drain();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string docs_path = flag(argc, argv, "docs", ""), queries_path = flag(argc, argv, "queries", ""),
                    out_path = flag(argc, argv, "out", "");
  const int reps = std::stoi(flag(argc, argv, "reps", "3"));
  // --check=0 skips the exhaustive comparison (for profiling the search alone).
  const bool check = flag(argc, argv, "check", "1") != "0";
  if (docs_path.empty() || queries_path.empty() || out_path.empty()) {
    std::fprintf(stderr, "usage: bench_fts_search --docs=FILE --queries=FILE --out=FILE [--reps=3]\n");
    return 2;
  }
  std::vector<std::string> docs;
  {
    std::ifstream f(docs_path);
    for (std::string line; std::getline(f, line);) docs.push_back(std::move(line));
  }
  const auto t0 = Clock::now();
  auto b = bd::FtsBuilder::create(std::filesystem::temp_directory_path().string()).value();
  auto col = b.register_column_with_tokenizer("body", true, an::chain_tokenizer(true, true), 1.2f, 0.75f).value();
  for (uint32_t d = 0; d < docs.size(); ++d)
    if (auto r = b.add_doc(col, d, docs[d]); !r) {
      std::fprintf(stderr, "add_doc: %s\n", r.error().to_string().c_str());
      return 1;
    }
  rg::VectorByteSink sink;
  if (auto r = std::move(b).finish_to(sink); !r) {
    std::fprintf(stderr, "finish: %s\n", r.error().to_string().c_str());
    return 1;
  }
  rd::FtsColumnConfig cfg;
  cfg.name = "body";
  cfg.positions = true;
  cfg.k1 = 1.2f;
  cfg.b = 0.75f;
  cfg.stopwords = "english";
  cfg.stemmer = "english";
  auto src = korvel::superfile::lazy_source::Source::resident(korvel::utils::Bytes::copy_of(sink.bytes));
  auto reader = rd::FtsReader::open_with_source(src, rd::FtsColumnConfig::to_json({cfg}), true);
  if (!reader) {
    std::fprintf(stderr, "open: %s\n", reader.error().to_string().c_str());
    return 1;
  }
  if (auto n = reader->ensure_norms(0); !n) return 1;
  const double build_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::fprintf(stderr, "fts_search: %zu docs indexed in %.1f s, region %.1f MB\n", docs.size(), build_s,
               sink.bytes.size() / 1e6);

  nlohmann::json out;
  out["docs"] = docs.size();
  out["build_s"] = build_s;
  out["region_mb"] = sink.bytes.size() / 1e6;
  std::ifstream qf(queries_path);
  const auto& tok = *reader->columns[0].tokenizer;
  struct Prepared {
    std::string cs;
    rd::ClauseInputs in;
    double best = 1e300;
    size_t n_hits = 0;
  };
  std::vector<Prepared> list;
  auto run = [&](const rd::ClauseInputs& in) -> rd::Hits {
    auto p = rd::prepare_clauses(*reader, in);
    if (!p) {
      if (p.error().kind == rd::FtsError::Kind::NegationOnly) return {};
      std::fprintf(stderr, "prepare: %s\n", p.error().to_string().c_str());
      std::exit(1);
    }
    auto h = rd::run_prepared_in_blob_ids(*reader, std::move(*p));
    if (!h) {
      std::fprintf(stderr, "run: %s\n", h.error().to_string().c_str());
      std::exit(1);
    }
    return std::move(*h);
  };
  for (std::string line; std::getline(qf, line);) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      const size_t t = line.find('\t', at);
      parts.push_back(line.substr(at, t - at));
      at = t + 1;
    }
    parts.push_back(line.substr(at));
    const std::string& cs = parts[0];
    const bool or_mode = parts[1] == "or";
    const uint64_t k = std::stoull(parts[2]);
    q::ParsedQuery pq = q::parse_with(tok, parts[3]).into_clauses(or_mode);
    rd::ClauseInputs in;
    in.column = "body";
    in.k = k;
    in.must_terms = pq.must_terms;
    in.should_terms = pq.should_terms;
    in.must_phrases = pq.must_phrases;
    in.should_phrases = pq.should_phrases;
    rd::Hits hits = run(in);
    auto& c = out["cases"][cs];
    std::vector<uint32_t> ids;
    for (auto& [d, s] : hits) ids.push_back(d);
    c["hits"].push_back(ids);
    if (check && pq.must_phrases.empty() && pq.should_phrases.empty()) {
      auto want = exhaustive(*reader, pq, k);
      size_t same = 0;
      for (size_t i = 0; i < want.size() && i < hits.size(); ++i)
        same += want[i].first == hits[i].first && want[i].second == hits[i].second;
      c["exact_rank"].push_back(want.empty() ? 1.0 : double(same) / double(want.size()));
    }
    list.push_back(Prepared{cs, std::move(in), 1e300, hits.size()});
  }
  for (int round = 0; round < reps; ++round)
    for (auto& q : list) {
      const auto s = Clock::now();
      auto h = run(q.in);
      q.best = std::min(q.best, std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      if (h.size() != q.n_hits) return 1;
    }
  for (const auto& q : list) out["cases"][q.cs]["lat_us"].push_back(q.best);
  std::ofstream(out_path) << out.dump();
  return 0;
}
