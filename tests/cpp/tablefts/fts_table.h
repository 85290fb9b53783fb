// Test support of table-level full-text search: a committed table with one full-text
// column "body", whose superfiles are made by the real builder, committed through the
// manifest snapshot code, and whose deletions are real tombstone sidecars with their
// sequence numbers bumped in a committed manifest. Also an exhaustive reference search
// that scores every matching document of every superfile with the same table-wide idf,
// and a second handle on the same table with every query-side cache and shortcut off
// (diagnostics.disable_fast_paths), through which the reference suites run each search
// again: both ways must give the same hits to the bit.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime_bridge.h"
#include "support/superfile_entries.h"
#include "snapshot/snapshot_support.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"
#include "superfile/fts/reader/search.h"
#include "superfile/fts/tokenize.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/manifest/term_index/build.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/reader_cache.h"
#include "superfile/fts/reader/doc_freqs.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/fts/global_idf.h"
#include "supertable/query/superfile_hit.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/term_contribution.h"
#include "utils/int128.h"

namespace korvel::tablefts {

namespace mf = supertable::manifest;
namespace st = supertable;
using st::query::SuperfileHit;

struct Doc {
  StableId id;
  std::string body;
};

inline arrow::Decimal128 dec(StableId v) {
  auto u = static_cast<UInt128>(v);
  return arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u));
}

class FtsTable {
 public:
  static constexpr int kVectorDim = 16;

  // `lazy_cache`: reads go through a disk cache that opens every superfile lazily and
  // never fills or promotes it, so no reader is ever held in memory whole.
  // `cached_readers`: opened readers are kept in memory, as a connection keeps them, so
  // that calls meet the same reader again.
  // `reader_pool`: the pool both handles score on (null: the process's).
  // `vectors`: the table also has a vector column "emb" of kVectorDim floats (cosine,
  // sq16), each superfile carrying its vector region.
  explicit FtsTable(bool stopwords = false, bool lazy_cache = false, bool cached_readers = false,
                    runtime_bridge::CpuPool* reader_pool = nullptr, bool vectors = false)
      : storage_(testing::local_provider(dir_.path() / "t")) {
    arrow::FieldVector fields{arrow::field("body", arrow::large_utf8()), arrow::field("n", arrow::int64())};
    std::vector<superfile::builder::VectorConfig> vector_columns;
    if (vectors) {
      fields.push_back(arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kVectorDim)));
      superfile::builder::VectorConfig v;
      v.column = "emb";
      v.dim = kVectorDim;
      vector_columns.push_back(v);
    }
    auto schema = arrow::schema(fields);
    st::schema::FtsConfig fts;
    fts.name = "body";
    fts.stopwords = stopwords;
    fts.positions = true;
    auto o = st::options::SupertableOptions::make(schema, {fts}, vector_columns);
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().to_string());
    o->storage = storage_;
    o->refresh_policy.kind = st::options::RefreshPolicy::Kind::Always;
    if (cached_readers) o->reader_cache = st::reader_cache::InMemoryReaderCache::create();
    o->reader_pool = reader_pool;
    if (lazy_cache) {
      st::reader_cache::DiskCacheConfig dc;
      dc.root = dir_.path() / "cache";
      dc.mmap_cold_threshold_secs = 0;
      dc.disable_background_fill = true;
      auto store = st::reader_cache::disk::DiskCacheStore::new_unpinned(storage_, dc);
      EXPECT_TRUE(store.has_value());
      if (store) disk_cache_ = o->disk_cache = *store;
    }
    auto t = st::table::Supertable::create(*o);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
    table_.emplace(std::move(*t));
    auto plain = *o;
    plain.disable_fast_paths = true;
    auto p = st::table::Supertable::open(plain);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
    plain_.emplace(std::move(*p));
  }

  const st::table::Supertable& table() const { return *table_; }
  st::table::SupertableReader reader() const {
    auto r = table_->reader();
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  // The same table through a handle whose searches keep nothing and take no shortcut.
  const st::table::Supertable& plain_table() const { return *plain_; }
  st::table::SupertableReader plain_reader() const {
    auto r = plain_->reader();
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  const std::shared_ptr<storage::StorageProvider>& storage() const { return storage_; }
  // The lazy disk cache; null without one.
  const std::shared_ptr<st::reader_cache::disk::DiskCacheStore>& disk_cache() const { return disk_cache_; }

  // Builds a superfile of `docs` (without its full-text region when `indexed` is
  // false), stores it and commits it as a new superfile of the table.
  mf::EntryPtr append(const std::vector<Doc>& docs, bool indexed = true) {
    auto base = current();
    auto schema = base->stored_schema();
    auto opts = base->builder_options();
    if (!indexed) opts.fts_columns.clear();
    if (next_codec)
      for (auto& v : opts.vector_columns) v.rerank_codec = *next_codec;
    opts.max_rows_per_row_group = 4096;
    auto b = superfile::builder::SuperfileBuilder::create(std::move(opts));
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
    arrow::Decimal128Builder ids(arrow::decimal128(38, 0));
    arrow::LargeStringBuilder bodies;
    arrow::Int64Builder ns;
    for (const auto& d : docs) {
      (void)ids.Append(dec(d.id));
      (void)bodies.Append(d.body);
      (void)ns.Append(static_cast<int64_t>(d.id));
    }
    std::shared_ptr<arrow::Array> a, c, n;
    (void)ids.Finish(&a);
    (void)bodies.Finish(&c);
    (void)ns.Finish(&n);
    arrow::ArrayVector columns{a, c, n};
    // Each row's vector from its id, so every superfile's region differs.
    std::vector<float> flat;
    std::vector<std::span<const float>> vectors;
    if (!base->vector_configs().empty()) {
      for (const auto& d : docs)
        for (int x = 0; x < kVectorDim; ++x) flat.push_back(static_cast<float>((static_cast<int64_t>(d.id) * 7 + x * 13) % 17) - 8.0f);
      vectors.emplace_back(flat);
    }
    EXPECT_EQ(schema->num_fields(), static_cast<int>(columns.size()));
    auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(docs.size()), columns);
    auto added = b->add_batch(batch, vectors, indexed);
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().to_string());
    auto bytes = korvel::testing::finish_to_bytes(std::move(*b));
    auto e = korvel::testing::fresh_entry_over(docs);
    EXPECT_TRUE(storage_->put_overwrite(e->storage_path(), utils::Bytes::from_vector(std::move(bytes))).has_value());
    auto next = base->update({e}, {});
    EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().to_string());
    std::vector<std::string> parts;
    for (const auto& p : next->second) {
      parts.push_back(p.bytes);
      if (p.routing_bytes) parts.push_back(*p.routing_bytes);
    }
    commit(*base, next->first, parts);
    docs_[e->superfile_id] = docs;
    if (!indexed) unindexed_.insert(e->superfile_id);
    return e;
  }

  // The stored vector codec of the superfiles appended next (none: the schema's).
  std::optional<decltype(supertable::schema::VectorConfig{}.rerank_codec)> next_codec;

  // Deletes local rows of a superfile: writes its sidecar and bumps its sequence.
  void remove(const mf::EntryPtr& e, const std::vector<uint32_t>& rows) {
    st::wal::WalStore store(storage_);
    auto held = store.get_tombstones(e->superfile_id);
    ASSERT_TRUE(held.has_value());
    st::wal::TombstonesSidecar sidecar;
    std::optional<std::string> etag;
    if (*held) {
      sidecar = (*held)->sidecar;
      etag = (*held)->etag;
    }
    for (uint32_t r : rows) sidecar.deleted.add(r);
    ASSERT_TRUE(store.put_tombstones(e->superfile_id, sidecar, etag).has_value());
    auto base = current();
    auto next = base->with_tombstone_seqs_bumped({e->superfile_id});
    ASSERT_TRUE(next.has_value());
    commit(*base, *next, {});
    for (uint32_t r : rows) deleted_[e->superfile_id].insert(r);
  }

  // Builds the table's term index from the indexed superfiles' own dictionaries (every
  // term with its df and postings location; bounds unknown, or with `bounded` the
  // writer's records, whose bounds give the units score ceilings) and commits it.
  void index_terms(bool complete = true, bool bounded = false) {
    namespace ti = mf::term_index;
    namespace fr = superfile::fts::reader;
    auto base = current();
    const uint32_t field = *base->field_id("body");
    std::vector<ti::build::Contribution> contributions;
    for (const auto& e : base->superfile_list().superfiles) {
      if (!indexed(e->superfile_id)) continue;
      auto got = storage_->get(e->storage_path());
      ASSERT_TRUE(got.has_value());
      auto reader = superfile::reader::SuperfileReader::open_with(got->bytes, true);
      ASSERT_TRUE(reader.has_value());
      if (bounded) {
        auto c = supertable::writer::build_term_contribution(**reader, *base, e->superfile_id, e->id_min);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        ASSERT_TRUE(c->has_value());
        contributions.push_back(std::move(**c));
        continue;
      }
      const auto& fts = *(*reader)->fts();
      auto dict_bytes = fts.dict_bytes();
      ASSERT_TRUE(dict_bytes.has_value());
      auto dict = fr::FtsReader::open_dict(*dict_bytes);
      ASSERT_TRUE(dict.has_value());
      const std::string prefix = utils::terms::make_key("body", "");
      auto entries = dict->iter_prefix(prefix);
      ASSERT_TRUE(entries.has_value());
      std::vector<std::string> terms;
      for (const auto& [key, _] : *entries) terms.push_back(key.substr(prefix.size()));
      auto dfs = fr::term_dfs(fts, "body", terms);
      ASSERT_TRUE(dfs.has_value());
      std::vector<std::pair<std::string, ti::format::Posting>> rows;
      for (size_t i = 0; i < terms.size(); ++i) {
        ti::format::Posting p;
        p.df = dfs->dfs[i];
        p.bound = std::numeric_limits<float>::infinity();
        const auto& entry = (*entries)[i].second;
        if (const auto* il = std::get_if<utils::terms::InlineEntry>(&entry)) {
          p.location = ti::format::LocInline{il->doc, il->payload};
        } else {
          const auto& pe = std::get<utils::terms::PostingsEntry>(entry);
          if (pe.short_form) p.location = ti::format::LocShort{pe.offset, pe.len};
          else p.location = ti::format::LocBlocks{pe.offset, pe.len};
        }
        rows.emplace_back(ti::format::term_key(field, terms[i]), p);
      }
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      auto w = ti::build::ContributionWriter::create_in_scratch(e->superfile_id, e->id_min);
      ASSERT_TRUE(w.has_value());
      for (const auto& [key, p] : rows) ASSERT_TRUE(w->push(key, p.df, p.location, p.bound).has_value());
      auto c = std::move(*w).finish();
      ASSERT_TRUE(c.has_value());
      contributions.push_back(std::move(*c));
    }
    auto built = ti::build::build(contributions, 1 << 20);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    auto ref = ti::write_built(storage_, *built);
    ASSERT_TRUE(ref.has_value()) << ref.error().to_string();
    const mf::list::RoutingRef root{ref->ref.key, ref->ref.hash};
    // A stamped copy (the next manifest id) carrying the index reference.
    auto stamped = base->with_tombstone_seqs_bumped({});
    ASSERT_TRUE(stamped.has_value());
    commit(*base, stamped->with_term_index_ref(root, complete), {});
  }

  mf::SnapshotPtr current() const {
    auto r = table_->reader();
    EXPECT_TRUE(r.has_value());
    return r->snapshot();
  }

  // Commits `next` (a stamped copy of `base`) over `base`.
  void commit_snapshot(const mf::ManifestSnapshot& base, const mf::ManifestSnapshot& next) { commit(base, next, {}); }

  const std::map<mf::SuperfileId, std::vector<Doc>>& docs() const { return docs_; }
  bool indexed(const mf::SuperfileId& id) const { return !unindexed_.contains(id); }
  bool is_deleted(const mf::SuperfileId& id, uint32_t row) const {
    auto it = deleted_.find(id);
    return it != deleted_.end() && it->second.contains(row);
  }

 private:
  void commit(const mf::ManifestSnapshot& base, const mf::ManifestSnapshot& next, const std::vector<std::string>& parts) {
    auto etag = mf::get_current_manifest_etag(*storage_, base);
    ASSERT_TRUE(etag.has_value());
    auto w = next.write(*storage_, *etag, parts);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
  }

  testing::TempDir dir_;
  std::shared_ptr<storage::StorageProvider> storage_;
  std::shared_ptr<st::reader_cache::disk::DiskCacheStore> disk_cache_;
  std::optional<st::table::Supertable> table_;
  std::optional<st::table::Supertable> plain_;
  std::map<mf::SuperfileId, std::vector<Doc>> docs_;
  std::map<mf::SuperfileId, std::set<uint32_t>> deleted_;
  std::set<mf::SuperfileId> unindexed_;
};

// The small vocabulary of the generated documents and queries.
inline constexpr const char* kVocab[] = {"alpha", "beta", "gamma", "delta", "omega",
                                         "kappa", "sigma", "theta", "zeta",  "rho"};

// Each hit as "id:score bits", to show two hit lists side by side.
inline std::string describe(const std::vector<SuperfileHit>& hits) {
  std::string out;
  for (const auto& h : hits)
    out += mf::int128_to_string(h.stable_id.value_or(-1)) + ":" + std::to_string(std::bit_cast<uint32_t>(h.score)) + " ";
  return out;
}

// Whether two searches gave the same hits: stable ids, places, score bits and order.
inline bool same_hits(const std::vector<SuperfileHit>& a, const std::vector<SuperfileHit>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SuperfileHit& x, const SuperfileHit& y) {
    return x.stable_id == y.stable_id && x.superfile_id == y.superfile_id && x.local_doc_id == y.local_doc_id &&
           std::bit_cast<uint32_t>(x.score) == std::bit_cast<uint32_t>(y.score);
  });
}

// `req` through `reader`, and again through `plain` (a reader of the same snapshot on a
// handle without fast paths), which must give the same hits or the same error; the
// first answer.
inline Result<std::vector<SuperfileHit>, st::error::QueryError> search_both_ways(
    const st::table::SupertableReader& reader, const st::table::SupertableReader& plain,
    const st::query::fts::Bm25Request& req) {
  auto got = st::query::fts::bm25_search_scoped(reader, req);
  auto slow = st::query::fts::bm25_search_scoped(plain, req);
  const std::string what = "\"" + req.query + "\" " + st::query::fts::mode_name(req.mode) + " k " + std::to_string(req.k);
  EXPECT_EQ(plain.snapshot()->version(), reader.snapshot()->version()) << what;
  if (got.has_value() != slow.has_value()) {
    ADD_FAILURE() << what << ": " << (got ? "only the plain path failed: " + slow.error().to_string()
                                          : "only the fast paths failed: " + got.error().to_string());
  } else if (!got) {
    EXPECT_EQ(got.error().to_string(), slow.error().to_string()) << what;
  } else {
    EXPECT_TRUE(same_hits(*got, *slow)) << what << " without fast paths\n fast  " << describe(*got) << "\n plain "
                                         << describe(*slow);
  }
  return got;
}
inline Result<std::vector<SuperfileHit>, st::error::QueryError> search_both_ways(
    const FtsTable& t, const st::query::fts::Bm25Request& req) {
  return search_both_ways(t.reader(), t.plain_reader(), req);
}

// A document body of `len` words drawn from a small vocabulary, repeatable by seed, so
// scores tie often and terms spread over every superfile.
inline std::string words(uint64_t seed, int len) {
  std::string out;
  uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  for (int i = 0; i < len; ++i) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 29;
    // Skewed: early words are common, late ones rare.
    const uint64_t r = x % 100;
    const size_t w = r < 30 ? 0 : r < 50 ? 1 : r < 65 ? 2 : r < 75 ? 3 : r < 83 ? 4 : r < 89 ? 5 : r < 93 ? 6 : r < 96 ? 7 : r < 98 ? 8 : 9;
    if (i) out += ' ';
    out += kVocab[w];
  }
  return out;
}

inline std::vector<Doc> make_docs(StableId first, int count, uint64_t seed) {
  std::vector<Doc> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.push_back(Doc{first + i, words(seed + i, 1 + static_cast<int>((seed + i) % 9))});
  return out;
}

// Every matching row of one stored superfile with its score, from the superfile's own
// kernel with k = all its rows (nothing pruned) and the given table-wide idf; none
// without a full-text region.
template <class Clauses>
std::vector<std::pair<uint32_t, float>> kernel_scores(const Bytes& file, const std::string& column,
                                                      const Clauses& clauses,
                                                      const superfile::fts::reader::GlobalIdf& idf, uint64_t n_docs) {
  namespace fr = superfile::fts::reader;
  auto reader = superfile::reader::SuperfileReader::open_with(file, true);
  EXPECT_TRUE(reader.has_value());
  if (!reader || !(*reader)->fts()) return {};
  fr::ClauseInputs in;
  in.column = column;
  in.must_terms = clauses.must_terms;
  in.should_terms = clauses.should_terms;
  in.must_not_terms = clauses.must_not_terms;
  in.must_phrases = clauses.must_phrases;
  in.should_phrases = clauses.should_phrases;
  in.must_not_phrases = clauses.must_not_phrases;
  in.global_idf = &idf;
  in.k = std::max<uint64_t>(1, n_docs);
  auto prepared = fr::prepare_clauses(*(*reader)->fts(), in);
  EXPECT_TRUE(prepared.has_value());
  if (!prepared) return {};
  auto hits = (*reader)->run_prepared(std::move(*prepared), std::nullopt);
  EXPECT_TRUE(hits.has_value());
  if (!hits) return {};
  return {hits->begin(), hits->end()};
}

// Score descending, then stable id: the order every table search returns.
inline void rank(std::vector<SuperfileHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SuperfileHit& a, const SuperfileHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return *a.stable_id < *b.stable_id;
  });
}

// The exhaustive reference: every live matching document of every indexed superfile,
// scored by the per-superfile kernel with k = all documents (nothing can be pruned) and
// the table-wide idf counted here from the documents' own tokens; ordered by score
// descending, then stable id, cut to k.
inline std::vector<SuperfileHit> reference_search(
    const FtsTable& t, const std::string& query, bool or_mode, size_t k,
    const std::function<bool(const mf::SuperfileId&, uint32_t)>& allowed = nullptr) {
  namespace fr = superfile::fts::reader;
  auto snap = t.current();
  auto analyzer = snap->try_fts_tokenizer_for("body");
  auto clauses = superfile::fts::query::parse_with(*analyzer, query).into_clauses(or_mode);
  std::vector<std::string> positive;
  auto add = [&](const std::string& s) {
    if (std::find(positive.begin(), positive.end(), s) == positive.end()) positive.push_back(s);
  };
  for (const auto& s : clauses.must_terms) add(s);
  for (const auto& s : clauses.should_terms) add(s);
  for (const auto& p : clauses.must_phrases)
    for (const auto& s : p.terms) add(s);
  for (const auto& p : clauses.should_phrases)
    for (const auto& s : p.terms) add(s);
  uint64_t n = 0;
  std::map<std::string, uint64_t> df;
  // N counts every row written; df only rows whose superfile indexes the column.
  for (const auto& [id, docs] : t.docs()) {
    n += docs.size();
    if (!t.indexed(id)) continue;
    for (const auto& d : docs) {
      auto toks = analyzer->tokenize(d.body);
      std::set<std::string> seen(toks.begin(), toks.end());
      for (const auto& p : positive) df[p] += seen.contains(p);
    }
  }
  fr::GlobalIdf idf;
  for (const auto& p : positive) idf[p] = st::query::fts::bm25_idf(n, df[p]);

  std::vector<SuperfileHit> all;
  for (const auto& e : snap->superfile_list().superfiles) {
    auto got = t.storage()->get(e->storage_path());
    EXPECT_TRUE(got.has_value());
    if (!got) continue;
    for (const auto& [row, score] : kernel_scores(got->bytes, "body", clauses, idf, e->n_docs)) {
      if (t.is_deleted(e->superfile_id, row)) continue;
      if (allowed && !allowed(e->superfile_id, row)) continue;
      all.push_back(SuperfileHit{t.docs().at(e->superfile_id)[row].id, e->superfile_id, row, score});
    }
  }
  rank(all);
  if (all.size() > k) all.resize(k);
  return all;
}

}  // namespace korvel::tablefts
