// First-call latency of scored AND queries over a table: the first --rows corpus
// paragraphs appended in commits of --batch rows to a table on a local directory with an
// English full-text index on "body" (stopwords, stems, positions); the table is opened
// afresh and every query runs once, the first call of each timed. Queries are 2- and
// 4-word combinations of words drawn from one paragraph (seeded), so each has a hit.
//
//   bench_and_first_call [--corpus=PATH] [--rows=N] [--batch=N] [--queries=N]
//                        [--scratch=DIR] [--dump=FILE]
// Prints per set the summed and median first-call time; --dump writes every query's hits
// (their bodies and scores, not the ids, which each table build draws afresh) so two
// builds can be checked to answer alike.
#include <arrow/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "supertable/mutations/recovery.h"
#include "bench_args.h"
#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/append.h"

namespace fs = std::filesystem;
using korvel::bench::default_corpus;
using korvel::bench::take_flag;
namespace st = korvel::supertable;

namespace {

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) w.push_back(static_cast<char>(std::tolower(c)));
    else if (!w.empty()) out.push_back(std::exchange(w, {}));
  }
  if (!w.empty()) out.push_back(w);
  std::erase_if(out, [](const std::string& s) { return s.size() < 4; });  // skips most stopwords
  return out;
}

std::vector<std::string> queries(const std::vector<std::string>& docs, size_t words, size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  while (out.size() < n) {
    auto ws = words_of(docs[rng() % docs.size()]);
    if (ws.size() < words * 2) continue;
    std::shuffle(ws.begin(), ws.end(), rng);
    std::string q;
    for (size_t i = 0; i < words; ++i) q += (i ? " " : "") + ws[i];
    out.push_back(q);
  }
  return out;
}

std::shared_ptr<arrow::Schema> schema() { return arrow::schema({arrow::field("body", arrow::large_utf8())}); }

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = default_corpus(), scratch, dump, v;
  int64_t rows = 200000, batch = 20000, per_set = 300;
  for (int i = 1; i < argc; ++i) {
    if (take_flag(argv[i], "--corpus=", corpus) || take_flag(argv[i], "--scratch=", scratch) ||
        take_flag(argv[i], "--dump=", dump))
      continue;
    if (take_flag(argv[i], "--rows=", v)) rows = std::stoll(v);
    else if (take_flag(argv[i], "--batch=", v)) batch = std::stoll(v);
    else if (take_flag(argv[i], "--queries=", v)) per_set = std::stoll(v);
  }
  std::vector<std::string> docs;
  {
    std::ifstream in(corpus);
    std::string line;
    while (static_cast<int64_t>(docs.size()) < rows && std::getline(in, line))
      if (!line.empty()) docs.push_back(line);
  }
  const fs::path dir = (scratch.empty() ? fs::temp_directory_path() : fs::path(scratch)) /
                       ("korvel-and-first-call-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto storage = korvel::storage::local_fs::LocalFsStorageProvider::new_with_meter(
      dir, korvel::runtime_metrics::io::UsageMeter::create());
  st::schema::FtsConfig body;
  body.name = "body";
  body.stopwords = body.stemmer = body.positions = true;
  auto options = st::options::SupertableOptions::make(schema(), {body}, {});
  if (!storage || !options) return std::fprintf(stderr, "table options\n"), 1;
  options->storage = *storage;
  options->open_recovery = &st::mutations::recover_on_open;
  {
    auto table = st::table::Supertable::create(*options);
    if (!table) return std::fprintf(stderr, "%s\n", table.error().to_string().c_str()), 1;
    for (int64_t s = 0; s < static_cast<int64_t>(docs.size()); s += batch) {
      arrow::LargeStringBuilder b;
      for (int64_t i = s; i < std::min<int64_t>(s + batch, docs.size()); ++i) (void)b.Append(docs[i]);
      std::shared_ptr<arrow::Array> a;
      (void)b.Finish(&a);
      if (auto r = st::writer::append(*table, arrow::RecordBatch::Make(schema(), a->length(), {a})); !r)
        return std::fprintf(stderr, "%s\n", r.error().to_string().c_str()), 1;
    }
  }
  auto table = st::table::Supertable::open(*options);
  if (!table) return std::fprintf(stderr, "%s\n", table.error().to_string().c_str()), 1;
  std::ofstream out;
  if (!dump.empty()) out.open(dump);
  for (size_t words : {2, 4}) {
    std::vector<double> us;
    for (const auto& q : queries(docs, words, static_cast<size_t>(per_set), 7 + words)) {
      st::query::fts::Bm25Request req;
      req.column = "body";
      req.query = q;
      req.k = 10;
      req.mode = st::query::fts::MatchMode::And;
      const auto t0 = std::chrono::steady_clock::now();
      auto got = st::query::fts::bm25_search(*table, req);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!got) return std::fprintf(stderr, "%s: %s\n", q.c_str(), got.error().to_string().c_str()), 1;
      if (out) {
        out << q;
        for (const auto& b : *got)
          for (int c = 0; c < b->num_columns(); ++c)
            if (b->schema()->field(c)->name() != "_id")  // ids differ from build to build
            for (int64_t r = 0; r < b->num_rows(); ++r) out << "\t" << (*b->column(c)->GetScalar(r))->ToString();
        out << "\n";
      }
    }
    double sum = 0;
    for (double x : us) sum += x;
    std::sort(us.begin(), us.end());
    std::printf("and%zu: %zu queries, first calls sum %.1f ms, median %.1f us, p90 %.1f us\n", words, us.size(),
                sum / 1000, us[us.size() / 2], us[us.size() * 9 / 10]);
  }
  fs::remove_all(dir);
  return 0;
}
