#include "supertable/query/fts/bm25_search.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>

#include "runtime_bridge.h"
#include "supertable/manifest/term_index/term_index.h"
#include "supertable/pools.h"
#include "supertable/query/fanout/local_hits.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fanout/task_bodies.h"
#include "supertable/query/fts/global_idf.h"
#include "supertable/query/fts/plan_cache.h"
#include "supertable/query/fts/term_walk.h"
#include "supertable/query/fts/unit_kernel.h"
#include "supertable/query/fts/work_units.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "utils/trace.h"

namespace korvel::supertable::query::fts {

namespace fo = fanout;

namespace {

constexpr std::string_view kTraceTarget = "korvel::supertable::query::fts";

// Located postings up to which the calling thread scores every unit of a single-term
// query alone when no unit has to wait on storage: handing units to a helper thread
// costs more than it saves. Each unit of a query of more terms builds a cursor per term
// (and phrases seek their first match), which a helper halves even for short lists.
constexpr uint64_t kInlinePostings = 32768;
// Postings of a phrase's rarest member in one superfile from which its ranges pay for
// their second cursor build and the helper's hand-off: below it a phrase query's
// superfile runs whole.
constexpr uint64_t kPhraseRangePostings = 2048;
// The same for a conjunction, by its rarest required term: a conjunction's kernel steps
// through the rarest term's postings and probes the others at each.
constexpr uint64_t kAndRangePostings = 1024;
// Units in flight for a cold query at least: one wave opens this many superfiles.
constexpr size_t kColdWave = 64;

// The shortest decimal that reads back as the same f32.
std::string shortest(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The query's terms of the positive side, each once in order of first appearance:
// must, should, then the terms of must and should phrases.
std::vector<std::string> positive_terms(const ClauseLists& c) {
  std::vector<std::string> out;
  size_t n = c.must_terms.size() + c.should_terms.size();
  for (const auto* list : {&c.must_phrases, &c.should_phrases})
    for (const auto& p : *list) n += p.terms.size();
  out.reserve(n);
  auto add = [&](const std::string& t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (const auto& t : c.must_terms) add(t);
  for (const auto& t : c.should_terms) add(t);
  for (const auto& p : c.must_phrases)
    for (const auto& t : p.terms) add(t);
  for (const auto& p : c.should_phrases)
    for (const auto& t : p.terms) add(t);
  return out;
}

// Whether the query's positive side has more than one term (a phrase counts as more):
// its units then run on a helper beside the calling thread.
bool several_terms(const ClauseLists& c) {
  return !c.must_phrases.empty() || !c.should_phrases.empty() || c.must_terms.size() + c.should_terms.size() >= 2;
}

// Whether to ask for the fan-out's helper before the plan. A table of one superfile runs
// one unit on the calling thread unless it is cut into ranges: a pure disjunction's may
// be, a phrase's or a conjunction's when the superfile holds two ranges' worth of
// documents (and the plan finds the work large enough); otherwise a helper would be
// claimed or woken for nothing. Asked for here, one that must be woken is awake by the
// time the second range is handed over, instead of starting after the caller has done
// most of the work alone. With one core a helper only takes turns with the calling
// thread, so none is asked for ahead (a cold fan-out still claims its own).
bool wants_helper(const manifest::ManifestSnapshot& snapshot, const ClauseLists& c, size_t threads) {
  if (threads <= 1 || !several_terms(c)) return false;
  const auto* all = snapshot.complete_flat_superfiles();
  if (!all || all->size() > 1 || c.pure_disjunction()) return true;
  return (c.has_phrases() || c.conjunction()) && !all->empty() && all->front()->n_docs >= 2 * kDocsPerRange;
}

std::vector<std::string> sorted_terms(const std::vector<std::string>& positive) {
  std::vector<std::string> out = positive;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The table-wide idf wave over the fan-out: dictionary dfs of every superfile that may
// hold a term, postings prefetched for the superfiles the query scores.
GatherFn fanout_gather(const SupertableReader& reader, std::string column, std::optional<uint32_t> field_id) {
  return [&reader, column = std::move(column), field_id](const EntryList& wave, const std::vector<uint8_t>& prefetch,
                                                         const std::vector<std::string>& terms)
             -> Result<std::vector<std::pair<SuperfileId, GatheredDfs>>, QueryError> {
    std::vector<fo::Unit<bool>> units;
    units.reserve(wave.size());
    for (size_t i = 0; i < wave.size(); ++i) units.push_back(fo::Unit<bool>{wave[i], prefetch[i] != 0});
    using Out = std::pair<SuperfileId, GatheredDfs>;
    fo::UnitWork<bool, Out> work = [&](const fo::ReaderPtr& r, const fo::EntryPtr& entry, bool want_memo,
                                       const fo::FanoutContext&) -> Result<Out, QueryError> {
      auto g = gather_superfile_dfs(*r, column, field_id, terms, want_memo);
      if (!g) return unexpected(std::move(g).error());
      return Out{entry->superfile_id, std::move(*g)};
    };
    fo::FanoutOptions options;
    options.prefetch_sidecars = false;  // document frequencies count deleted rows too
    options.tier_counts = std::make_shared<fo::OpenTierCounts>();
    auto out = fo::fanout_with_counted<bool, Out>(reader, std::move(units), work, options);
    if (out) options.tier_counts->record_on(::korvel::utils::trace::current().get());
    return out;
  };
}

// Whether a query with phrases, or a conjunction, is worth cutting into document ranges
// by one superfile's dfs (`df_of` of a term): its positive phrases drive at least
// kPhraseRangePostings postings between them (each by its rarest member), or its rarest
// required term has at least kAndRangePostings.
template <class DfOf>
bool ranges_pay_in(const ClauseLists& c, const DfOf& df_of) {
  if (c.conjunction()) {
    uint64_t least = UINT64_MAX;
    for (const auto& t : c.must_terms) least = std::min(least, df_of(t));
    return least >= kAndRangePostings;
  }
  uint64_t work = 0;
  for (const auto* list : {&c.must_phrases, &c.should_phrases})
    for (const auto& p : *list) {
      uint64_t least = UINT64_MAX;
      for (const auto& t : p.terms) least = std::min(least, df_of(t));
      if (!p.terms.empty()) work += least;
    }
  return work >= kPhraseRangePostings;
}

// Whether some superfile of the plan pays for its ranges (ranges_pay_in), by the located
// postings, else by the postings the idf's reading prefetched. Without either the work
// is unknown and the query runs whole: a cut costs a second cursor build and a hand-off,
// which most queries do not repay.
bool ranges_pay(const ClauseLists& c, const Bm25Plan& plan) {
  const LocatedTerms* located = plan.located.get();
  bool pays = false;
  if (located && !located->none()) {
    located->each([&](std::span<const manifest::term_index::TermLocation> locs) {
      pays = pays || ranges_pay_in(c, [&](const std::string& t) -> uint64_t {
               for (const auto& l : locs)
                 if (l.term == t) return l.df;
               return 0;
             });
    });
    return pays;
  }
  if (!plan.prefetched) return false;
  for (const auto& [id, memo] : *plan.prefetched)
    pays = pays || (memo && ranges_pay_in(c, [&](const std::string& t) { return memo->df(t); }));
  return pays;
}

// Ceilings of the selected superfiles (by place) from their placed postings, `all`
// being the terms those were looked up for.
std::vector<float> ceilings_of(const manifest::term_index::TermIndex& index, uint32_t field, const ClauseLists& c,
                               const manifest::term_index::PlacedPostings& placed, const std::vector<std::string>& all,
                               const EntryList& selected, const std::shared_ptr<const GlobalIdf>& idf) {
  std::vector<std::string> terms = c.must_terms;
  terms.insert(terms.end(), c.should_terms.begin(), c.should_terms.end());
  std::vector<std::vector<std::string>> phrases;
  for (const auto& p : c.must_phrases) phrases.push_back(p.terms);
  for (const auto& p : c.should_phrases) phrases.push_back(p.terms);
  // Each term's global idf is found once here, not once per superfile holding it: the
  // ceilings read it by the term's place in `all`.
  std::vector<std::optional<float>> known;
  if (idf) {
    known.reserve(all.size());
    for (const auto& t : all) {
      auto it = idf->find(t);
      known.push_back(it == idf->end() ? std::nullopt : std::optional<float>(it->second));
    }
  }
  return index.ceilings_at(placed, field, all, terms, phrases, selected, known);
}

// Postings of the query's terms in the selected superfiles by the term index, or none
// when it cannot tell (the work of a query without it is unknown).
std::optional<uint64_t> located_postings(const LocatedTerms* located) {
  if (!located || located->none()) return std::nullopt;
  uint64_t n = 0;
  located->each([&](std::span<const manifest::term_index::TermLocation> locs) {
    for (const auto& l : locs) n += l.df;
  });
  return n;
}

// The superfile's reader when the memory tier or the disk cache already holds it whole:
// using it reads nothing. Null otherwise.
fo::ReaderPtr held_reader(const fo::OpenTiers& tiers, const manifest::SuperfileEntry& entry) {
  if (tiers.cache)
    if (auto hit = tiers.cache->reader(entry.uri)) return *hit;
  return tiers.disk ? tiers.disk->held_reader(entry.uri) : nullptr;
}

// Whether every selected superfile is held in memory, so that running the units one
// after another never waits on storage. With `readers`, the readers found, in selection
// order (left empty when one is not held).
bool all_held(const manifest::ManifestSnapshot& snapshot, const EntryList& selected,
              std::vector<fo::ReaderPtr>* readers = nullptr) {
  const auto& opts = snapshot.superfile_list().options;
  if (!opts) return false;
  const fo::OpenTiers tiers{opts->reader_cache, opts->disk_cache, opts->storage};
  if (readers) readers->reserve(selected.size());
  for (const auto& e : selected) {
    auto r = held_reader(tiers, *e);
    if (!r) {
      if (readers) readers->clear();
      return false;
    }
    if (readers) readers->push_back(std::move(r));
  }
  return true;
}

// Whether the memory tier or the disk cache holds this superfile whole.
bool first_held(const manifest::ManifestSnapshot& snapshot, const manifest::SuperfileEntry& entry) {
  const auto& opts = snapshot.superfile_list().options;
  if (!opts) return false;
  const fo::OpenTiers tiers{opts->reader_cache, opts->disk_cache, opts->storage};
  return held_reader(tiers, entry) != nullptr;
}

// The entry and reader of every unit that gave candidates and whose reader reads stable
// ids without touching the Parquet body: a resident one, or a lazy one whose footer
// locates its stable-id region. Once the top k is known, the winners take their ids from
// them, with no lookup of the entry or of the caches' readers; a lazy superfile's from its
// stable-id region in one range read, where the fan-out's resolution would read and
// decode `_id` pages of the body (milliseconds for a large superfile).
class UnitReaders {
 public:
  // The entry is the plan's, which outlives the call: no reference count of it is
  // touched on a unit's thread.
  struct Kept {
    const manifest::SuperfileEntry* entry;
    fo::ReaderPtr reader;
  };
  void note(const manifest::SuperfileEntry* entry, const fo::ReaderPtr& reader) {
    std::lock_guard l(mu_);
    for (const auto& kept : kept_)
      if (kept.entry->superfile_id == entry->superfile_id) return;
    kept_.push_back(Kept{entry, reader});
  }
  std::optional<Kept> find(const SuperfileId& id) const {
    std::lock_guard l(mu_);
    for (const auto& kept : kept_)
      if (kept.entry->superfile_id == id) return kept;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Kept> kept_;
};

// Whether `r` gives stable ids from memory or its stable-id region.
bool ids_readable(const superfile::reader::SuperfileReader& r) {
  return !r.is_lazy() || r.id_sidecar_range().has_value();
}

// The stable ids of one superfile's hits, on this thread: the dense span, else `reader`'s
// id region (body rows, like the hits). A vector region's inline ids are not used: they
// follow the vector rows, which need not be in body order. False when the ids could not
// be had this way.
bool attach_group_ids(const manifest::SuperfileEntry& entry, const fo::ReaderPtr& reader,
                      std::vector<SuperfileHit>& hits, std::span<const size_t> at) {
  std::vector<uint32_t> rows;
  rows.reserve(at.size());
  for (size_t i : at) rows.push_back(hits[i].local_doc_id);
  if (auto ids = dense_stable_ids(entry, rows)) {
    for (size_t j = 0; j < at.size(); ++j) hits[at[j]].stable_id = (*ids)[j];
    return true;
  }
  if (entry.vector_layout == manifest::VectorLayout::MultiCellIvf || !reader) return false;
  auto ids = reader->stable_ids_at(rows);
  if (!ids || !*ids || (*ids)->size() != at.size()) return false;
  for (size_t j = 0; j < at.size(); ++j) hits[at[j]].stable_id = (**ids)[j];
  return true;
}

// Stable ids of the surviving hits read superfile by superfile on this thread, from the
// reader of the unit that found them, else (a superfile no unit kept) one held in memory;
// a fresh streamed open would cost storage reads here and again in the fan-out's
// resolution. A hit left without one (no such reader, a failed read) goes through the
// fan-out's resolution, which also reports any failure.
Result<void, QueryError> attach_ids(const SupertableReader& reader, const UnitReaders& units,
                                    std::vector<SuperfileHit>& hits) {
  const auto& snapshot = *reader.snapshot();
  const auto& opts = snapshot.superfile_list().options;
  // A unit's hits arrive together, so a superfile's group is nearly always the last one.
  std::vector<std::pair<SuperfileId, std::vector<size_t>>> groups;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].stable_id) continue;
    const SuperfileId& id = hits[i].superfile_id;
    auto g = !groups.empty() && groups.back().first == id
                 ? groups.end() - 1
                 : std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == id; });
    if (g == groups.end()) {
      g = groups.insert(groups.end(), {id, {}});
      // Most often every hit left is this superfile's.
      g->second.reserve(std::min<size_t>(hits.size() - i, 1024));
    }
    g->second.push_back(i);
  }
  if (opts && !groups.empty()) {
    const fo::OpenTiers tiers{opts->reader_cache, opts->disk_cache, opts->storage};
    for (const auto& [id, at] : groups) {
      if (auto kept = units.find(id)) {
        (void)attach_group_ids(*kept->entry, kept->reader, hits, at);
        continue;
      }
      auto entry = snapshot.lookup_superfile_entry(id);
      if (entry && *entry) (void)attach_group_ids(**entry, held_reader(tiers, **entry), hits, at);
    }
  }
  return fo::attach_stable_ids_to_hits(reader, hits);
}

// Whether every selected superfile is held in memory, asked of the stores once per plan
// until it holds. `readers` as for all_held, filled only when the stores are asked.
bool plan_all_held(const manifest::ManifestSnapshot& snapshot, const Bm25Plan& plan,
                   std::vector<fo::ReaderPtr>* readers = nullptr) {
  if (plan.seen_all_held.load(std::memory_order_relaxed)) return true;
  if (!all_held(snapshot, plan.selected, readers)) return false;
  plan.seen_all_held.store(true, std::memory_order_relaxed);
  return true;
}

// Room for the bounds of the required terms in every selected superfile, for a query
// with required terms and the default scoring; nothing otherwise.
void size_must_bounds(Bm25Plan& plan, const Bm25Request& req, const ClauseLists& c) {
  if (req.bm25 || c.must_terms.empty()) return;
  plan.must_terms = superfile::fts::reader::dedup_terms_with_qtf(c.must_terms).first.size();
  plan.must_bounds = std::make_unique<superfile::fts::reader::KnownBound[]>(plan.selected.size() * plan.must_terms);
}

// The plan of a query on a table whose snapshot lists one superfile, held in memory;
// none when the table is not so. One unit has nothing for the term index to decide:
// routing cannot leave the superfile out (a superfile without the terms only finds no
// hits), and its ceiling orders nothing and skips nothing. What the plan needs of the
// terms, their dfs and postings, the superfile's dictionary gives in one pass on this
// thread (sole_superfile_idf), more cheaply than a first lookup in the term index.
// Not taken when the manifest names a term-statistics sidecar: the table-wide counts
// are then that sidecar's, which this plan would not read. Nor, with a complete term
// index, before every slice of it is held and opens: the full plan, whose counts the
// index gives, fails on an index it cannot read, and this plan must not answer there.
std::optional<Result<std::shared_ptr<Bm25Plan>, QueryError>> sole_superfile_plan(const SupertableReader& reader,
                                                                                const Bm25Request& req,
                                                                                const ClauseLists& c) {
  const auto& snapshot = *reader.snapshot();
  const EntryList* all = snapshot.complete_flat_superfiles();
  if (!all || all->size() != 1) return std::nullopt;
  const auto field = snapshot.field_id(req.column);
  const auto& opts = snapshot.superfile_list().options;
  if (!field || !opts || !stores_column(*all->front(), *field)) return std::nullopt;
  if (const auto& m = snapshot.manifest(); !m || m->term_stats) return std::nullopt;
  if (snapshot.manifest()->term_index_complete) {
    if (snapshot.term_index_unloaded()) return std::nullopt;
    if (auto index = snapshot.term_index(); index && !index->every_slice_read()) return std::nullopt;
  }
  const manifest::SuperfileEntry& entry = *all->front();
  const fo::OpenTiers tiers{opts->reader_cache, opts->disk_cache, opts->storage};
  const fo::ReaderPtr held = held_reader(tiers, entry);
  if (!held) return std::nullopt;
  using Out = Result<std::shared_ptr<Bm25Plan>, QueryError>;
  const auto positive = positive_terms(c);
  auto stats = sole_superfile_idf(reader, req.column, *field, positive, entry, *held);
  if (!stats) return Out(unexpected(std::move(stats).error()));
  auto plan = std::make_shared<Bm25Plan>();
  plan->selected = *all;
  plan->idf = std::move(stats->idf);
  plan->prefetched = std::move(stats->prefetched);
  plan->keys = positive.size();
  plan->unit_ceilings.push_back(std::numeric_limits<float>::infinity());
  if (plan->prefetched) {
    uint64_t n = 0;
    for (const auto& [id, memo] : *plan->prefetched)
      for (const auto& t : positive) n += memo->df(t);
    plan->located_postings = n;
  }
  plan->sorted_ids.push_back(entry.superfile_id);
  plan->seen_all_held.store(true, std::memory_order_relaxed);
  size_must_bounds(*plan, req, c);
  return Out(std::move(plan));
}

// The query's plan: the handle's kept one when the same query met the snapshot before,
// else built here (selection, global idf, ceilings, term locations); on a table of one
// superfile held in memory, a query met for the first time takes sole_superfile_plan's
// instead and leaves a stand-in kept, so that its next call builds here. Null when no
// superfile can match. A plan is kept only when the term index gave locations (one made
// without the index, say after a failed load or lookup, is not worth keeping) and no
// postings were prefetched for it (those bytes are not kept past the query). An empty
// selection is kept as well: that no superfile can match follows from the snapshot
// alone, and a query of terms in no document would otherwise route through the term
// index on every call. Without `fast` nothing is looked up or kept, and the plan holds
// nothing for later calls (no memos, no bounds, no walk places).
Result<std::shared_ptr<const Bm25Plan>, QueryError> plan_of(const SupertableReader& reader, const Bm25Request& req,
                                                            const ClauseLists& c, const prune::PruneLeaf& leaf,
                                                            bool fast, bool& met_before) {
  const auto& snapshot = *reader.snapshot();
  std::string key;
  met_before = false;
  if (!req.scope && fast) {
    key = PlanKey{req.column, req.mode == MatchMode::Or, req.bm25.has_value(), &c}.encode();
    if (auto kept = find_plan(reader, key)) {
      met_before = true;
      // A stand-in: the full plan is made below, and its units fill its memos at once,
      // as on a kept plan's second call.
      if (!kept->met_once) return kept->selected.empty() ? PlanPtr{} : kept;
    } else if (auto sole = sole_superfile_plan(reader, req, c)) {
      // Met once so far: a query seen again makes and keeps its full plan.
      if (!*sole) return unexpected(std::move(*sole).error());
      auto stand_in = std::make_shared<Bm25Plan>();
      stand_in->met_once = true;
      keep_plan(reader, key, std::move(stand_in));
      return std::shared_ptr<const Bm25Plan>(std::move(**sole));
    }
  }
  auto plan = std::make_shared<Bm25Plan>();
  EntryList& selected = plan->selected;
  {
    ::korvel::utils::trace::PhaseSpan span(kTraceTarget, "superfile selection");
    KORVEL_TRY_ASSIGN(selected, select_fts_superfiles(snapshot, std::span(&leaf, 1), req.column));
    if (req.scope) {
      std::set<SuperfileId> allowed;
      const auto& candidates = req.scope->rows.candidates;
      for (const auto& e : req.scope->superfiles)
        if (!candidates || candidates->contains(e->superfile_id)) allowed.insert(e->superfile_id);
      std::erase_if(selected, [&](const manifest::EntryPtr& e) { return !allowed.contains(e->superfile_id); });
    }
    span.record("survivors", std::to_string(selected.size()));
  }
  if (selected.empty()) {
    if (!key.empty()) keep_plan(reader, key, std::move(plan));
    return std::shared_ptr<const Bm25Plan>{};
  }

  const auto field_id = snapshot.field_id(req.column);
  const auto positive = positive_terms(c);
  // The term index's postings of every positive term, looked up once: the table-wide
  // idf, the ceilings and the locations all read them. A failed lookup leaves each to
  // its own way (the idf's reports the failure).
  auto index = snapshot.term_index();
  const auto keys = sorted_terms(positive);
  std::optional<std::vector<manifest::term_index::PostingList>> runs;
  if (index && field_id && !keys.empty())
    if (auto got = index->postings_many(*field_id, keys)) runs = std::move(*got);
  if (!positive.empty()) {
    const KnownRuns known{&keys, runs ? &*runs : nullptr};
    KORVEL_TRY_ASSIGN(GlobalStats stats,
                      global_idf_open_wave(reader, req.column, positive, selected,
                                           snapshot.fts_length_stats(req.column),
                                           fanout_gather(reader, req.column, field_id), fast, &known));
    plan->idf = std::move(stats.idf);
    plan->prefetched = std::move(stats.prefetched);
  }
  // The postings by place in the selection.
  std::optional<manifest::term_index::PlacedPostings> placed;
  // The location phase's span closes once the locations are laid out (below).
  std::optional<::korvel::utils::trace::PhaseSpan> locating;
  locating.emplace(kTraceTarget, "term location");
  locating->record("terms", std::to_string(keys.size()));
  if (runs) placed = index->placed_postings(std::move(*runs), selected);
  else if (index && field_id)
    if (auto got = index->placed_postings(*field_id, keys, selected)) placed = std::move(*got);
  std::vector<float> ceilings;
  if (placed && !req.bm25) ceilings = ceilings_of(*index, *field_id, c, *placed, keys, selected, plan->idf);
  plan->has_ceilings = !ceilings.empty();
  std::vector<uint32_t> order(selected.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (plan->has_ceilings) {
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return score_order_key(ceilings[a]) > score_order_key(ceilings[b]);
    });
    EntryList sorted;
    sorted.reserve(selected.size());
    for (uint32_t i : order) sorted.push_back(std::move(selected[i]));
    selected = std::move(sorted);
  }
  plan->located = located_by_place(keys, placed ? &*placed : nullptr, order, selected);
  locating.reset();
  plan->keys = keys.size();
  plan->unit_ceilings.reserve(selected.size());
  for (uint32_t i : order)
    plan->unit_ceilings.push_back(plan->has_ceilings ? ceilings[i] : std::numeric_limits<float>::infinity());
  plan->located_postings = located_postings(plan->located.get());
  if (fast && lone_term(c)) plan->places = term_places(selected);
  plan->sorted_ids.reserve(selected.size());
  for (const auto& e : selected) plan->sorted_ids.push_back(e->superfile_id);
  std::sort(plan->sorted_ids.begin(), plan->sorted_ids.end());
  plan->sorted_ids.erase(std::unique(plan->sorted_ids.begin(), plan->sorted_ids.end()), plan->sorted_ids.end());
  if (fast) size_must_bounds(*plan, req, c);
  if (!key.empty() && index && plan->located && !plan->located->none() && !plan->prefetched) {
    plan->memos = std::make_unique<KeptMemos>(selected.size(), layout_budget(reader));
    keep_plan(reader, key, plan);
  }
  return std::shared_ptr<const Bm25Plan>(std::move(plan));
}

// The fan-out's units: one per selected superfile in plan order, or (`split`) the
// document ranges of build_work_units. Each carries its ceiling from the plan.
std::vector<fo::Unit<fo::Bm25Unit>> bm25_units(const Bm25Plan& plan, bool split, size_t threads) {
  std::vector<fo::Unit<fo::Bm25Unit>> units;
  const auto& selected = plan.selected;
  if (!split) {
    units.reserve(selected.size());
    for (size_t i = 0; i < selected.size(); ++i)
      units.push_back(fo::Unit<fo::Bm25Unit>{
          selected[i], fo::Bm25Unit{std::nullopt, selected[i]->superfile_id, plan.unit_ceilings[i], i}});
    return units;
  }
  const auto work_units = build_work_units(selected, true, threads);
  units.reserve(work_units.size());
  for (const auto& u : work_units)
    units.push_back(fo::Unit<fo::Bm25Unit>{
        u.entry, fo::Bm25Unit{u.range, u.entry->superfile_id, plan.unit_ceilings[u.index], u.index}});
  return units;
}

// A kept plan keeps the cuts for its later calls (Bm25Plan::kept_cuts).
std::vector<uint32_t> cuts_of(const UnitContext& ctx, const Bm25Plan& plan, const fo::OpenTiers& tiers,
                              const fo::Unit<fo::Bm25Unit>& unit, size_t parts) {
  const size_t order = unit.payload.order;
  if (plan.memos) {
    std::lock_guard l(plan.cuts_mu);
    for (const auto& k : plan.kept_cuts)
      if (k.order == order && k.parts == parts) return k.cuts;
  }
  const auto reader = held_reader(tiers, *unit.entry);
  if (!reader) return {};
  auto cuts = driver_cuts(ctx, *unit.entry, *reader, parts);
  if (plan.memos) {
    std::lock_guard l(plan.cuts_mu);
    bool known = false;
    for (const auto& k : plan.kept_cuts) known = known || (k.order == order && k.parts == parts);
    if (!known) plan.kept_cuts.push_back(Bm25Plan::KeptCuts{order, parts, cuts});
  }
  return cuts;
}

// Moves the cuts of each superfile cut into several ranges (consecutive units of one
// superfile, in document order) to where its driving term's postings divide evenly
// (driver_cuts): each range of a conjunction or a phrase query builds its own cursors
// and walks its share of that term alone. A superfile whose reader is not held, or whose
// term gives no cuts, keeps its document-count cuts.
void recut_by_driver(const UnitContext& ctx, const Bm25Plan& plan, const fo::OpenTiers& tiers,
                     std::vector<fo::Unit<fo::Bm25Unit>>& units) {
  for (size_t i = 0; i < units.size();) {
    size_t j = i + 1;
    while (j < units.size() && units[j].entry == units[i].entry) ++j;
    if (j - i >= 2 && units[i].payload.range) {
      const auto cuts = cuts_of(ctx, plan, tiers, units[i], j - i);
      if (cuts.size() == j - i - 1)
        for (size_t u = i; u < j; ++u) {
          auto& range = *units[u].payload.range;
          if (u > i) range.first = cuts[u - i - 1];
          if (u + 1 < j) range.second = cuts[u - i];
        }
    }
    i = j;
  }
}

}  // namespace

Result<void, QueryError> check_bm25_params(const Bm25Params& p) {
  const bool ok = std::isfinite(p.k1) && p.k1 > 0 && std::isfinite(p.b) && p.b >= 0 && p.b <= 1;
  if (ok) return {};
  return unexpected(QueryError::invalid("bm25 k1 must be finite and > 0, b must be finite and in [0, 1]; got k1=" +
                                        shortest(p.k1) + ", b=" + shortest(p.b)));
}

namespace {

// What every unit of one query reads, owned by the query's call.
struct UnitShared {
  const UnitContext& ctx;
  const fo::CandidateMap* allow;  // null: every row may match
  UnitReaders& kept;
  const Bm25Plan& plan;
  bool fast;
};

// One unit of the fan-out: its kernel, then its hits without the deleted rows. The
// unit's one tombstone lookup (inside run_unit) also filters its hits, so the fan-out's
// own filter, which would look the sidecar up again, is not used.
Result<fo::Hits, QueryError> run_bm25_unit(const UnitShared& s, const fo::ReaderPtr& r,
                                           const manifest::SuperfileEntry& entry, const fo::Bm25Unit& unit,
                                           const fo::FanoutContext& fctx) {
  fo::CandidateBitmap candidates;
  if (s.allow) {
    auto it = s.allow->find(unit.superfile);
    candidates = it != s.allow->end() && it->second ? it->second : std::make_shared<const ::Roaring>();
  }
  KORVEL_TRY_ASSIGN(auto out, run_unit(s.ctx, entry, unit.range, *r, std::move(candidates), fctx.started(),
                                       s.plan.must_bounds_of(unit.order),
                                       KeptMemoRef{s.ctx.kept_memos ? s.plan.memos.get() : nullptr, unit.order, &r}));
  if (out.deleted) std::erase_if(out.candidates, [&](const auto& c) { return out.deleted->contains(c.first); });
  if (s.fast && !out.candidates.empty() && ids_readable(*r)) s.kept.note(&entry, r);
  return fo::hits_from_rows(entry, out.candidates);
}

}  // namespace

Result<std::vector<SuperfileHit>, QueryError> bm25_search_scoped(const SupertableReader& reader,
                                                                 const Bm25Request& req) {
  using Hits = std::vector<SuperfileHit>;
  if (req.k == 0) return Hits{};
  if (req.bm25) KORVEL_TRY(check_bm25_params(*req.bm25));
  const ::korvel::utils::trace::PhaseSpan span(kTraceTarget, "full-text fan-out");
  const auto& snapshot = *reader.snapshot();
  const auto& options = snapshot.superfile_list().options;
  runtime_bridge::CpuPool* pool =
      options && options->reader_pool ? options->reader_pool : &supertable::options::shared_reader_pool();
  const size_t threads = pool->threads();
  // diagnostics.disable_fast_paths: the plain path, which every shortcut must match.
  const bool fast = !(options && options->disable_fast_paths);

  KORVEL_TRY_ASSIGN(auto analyzer, column_analyzer(snapshot, req.column));
  auto parsed = superfile::fts::query::parse_with(*analyzer, req.query).into_clauses(req.mode == MatchMode::Or);
  auto clauses = std::make_shared<ClauseLists>(ClauseLists{{
      std::move(parsed.must_terms), std::move(parsed.should_terms), std::move(parsed.must_not_terms),
      std::move(parsed.must_phrases), std::move(parsed.should_phrases), std::move(parsed.must_not_phrases)}});
  const auto& c = *clauses;
  // Asked for now, the helper is awake by the time the first units are ready.
  fo::HelperStandby standby = wants_helper(snapshot, c, threads) ? fo::HelperStandby::start() : fo::HelperStandby{};

  prune::PruneLeaf leaf;
  if (!c.must_terms.empty() || !c.must_phrases.empty()) {
    leaf = presence_leaf(req.column, c.must_terms, c.must_phrases, false);
  } else if (!c.should_terms.empty() || !c.should_phrases.empty()) {
    leaf = presence_leaf(req.column, c.should_terms, c.should_phrases, req.mode == MatchMode::Or);
  } else if (!c.must_not_terms.empty() || !c.must_not_phrases.empty()) {
    return unexpected(QueryError::invalid(std::string(kOnlyNegated)));
  } else {
    return Hits{};
  }

  bool met_before = false;
  KORVEL_TRY_ASSIGN(auto plan, plan_of(reader, req, c, leaf, fast, met_before));
  if (!plan) return Hits{};
  const auto& selected = plan->selected;
  const auto field_id = snapshot.field_id(req.column);
  const LocatedPtr& located = plan->located;

  std::shared_ptr<const fo::CandidateMap> allow;
  if (req.scope && req.scope->rows.candidates) {
    std::vector<std::pair<SuperfileId, uint64_t>> visited;
    for (const auto& e : selected) visited.emplace_back(e->superfile_id, e->n_docs);
    if (req.scope->rows.bounds_rows(visited)) allow = std::make_shared<const fo::CandidateMap>(*req.scope->rows.candidates);
  }
  // One thread never cuts a superfile (build_work_units), so the work of a phrase or a
  // conjunction is not weighed. Each of their ranges builds its own cursors: over
  // superfiles not held in memory each would fetch the same postings, so those run whole.
  const bool split = !allow && c.splits_into_ranges() &&
                     (c.pure_disjunction() ||
                      (threads > 1 && ranges_pay(c, *plan) && plan_all_held(snapshot, *plan)));

  // The query's units borrow its context: the fan-out returns only once every unit it
  // started has finished.
  UnitContext ctx;
  ctx.column = req.column;
  ctx.field_id = field_id;
  ctx.clauses = std::move(clauses);
  ctx.k = req.k;
  if (req.bm25) ctx.bm25 = std::make_pair(req.bm25->k1, req.bm25->b);
  ctx.top = std::make_shared<SharedTopK>(req.k);
  ctx.pool = pool;
  ctx.located = located;
  ctx.tombstones = reader.tombstones();
  ctx.idf = plan->idf;
  ctx.prefetched = plan->prefetched;
  ctx.stats = runtime_metrics::op_stats::current();
  ctx.fast_paths = fast;
  ctx.kept_memos = met_before;

  // The shape first: asking the stores whether every superfile is held costs a lookup each.
  // The readers that answer serve the walk's opens, which would ask the stores again.
  std::vector<fo::ReaderPtr> found;
  if (fast && !allow && options && lone_term(c) && plan_all_held(snapshot, *plan, &found)) {
    const fo::OpenTiers tiers{options->reader_cache, options->disk_cache, options->storage};
    // A reader the fan-out would refuse (vector codecs that cannot serve this table) is not
    // walked: the fan-out then opens it and reports the refusal.
    std::optional<std::vector<schema::VectorConfig>> configs;
    auto walked = term_walk_search(ctx, *plan, [&](size_t place, const manifest::SuperfileEntry& e) {
      fo::ReaderPtr r = place < found.size() ? found[place] : held_reader(tiers, e);
      if (r && r->vector_reader()) {
        if (!configs) configs = snapshot.vector_configs();
        if (!fo::verify_superfile_vector_codecs(*r, *configs)) return fo::ReaderPtr{};
      }
      return r;
    });
    if (walked) return std::move(*walked);
  }
  found.clear();

  auto units = bm25_units(*plan, split, threads);
  if (split && fast && !c.pure_disjunction() && options)
    recut_by_driver(ctx, *plan, fo::OpenTiers{options->reader_cache, options->disk_cache, options->storage}, units);
  UnitReaders kept;
  // Held by one pointer, each function below fits in its std::function without an allocation.
  const UnitShared shared{ctx, allow.get(), kept, *plan, fast};
  fo::UnitWork<fo::Bm25Unit, fo::Hits> work = [s = &shared](const fo::ReaderPtr& r, const fo::EntryPtr& entry,
                                                            fo::Bm25Unit unit, const fo::FanoutContext& fctx) {
    return run_bm25_unit(*s, r, *entry, unit, fctx);
  };
  fo::FanoutOptions fan;
  fan.prefetch_sidecars = true;
  fan.mode = fo::OpenMode::fill();
  fan.sidecar_ids = &plan->sorted_ids;
  // Units run in ceiling order (selection order without ceilings, where every ceiling is
  // infinite and none is skipped), the calling thread taking part. Small single-term
  // queries stay on the calling thread alone. With ceilings, larger ones run one unit
  // per usable core (the caller and threads - 1 helpers): warm units are a few
  // microseconds each, and a helper beyond the cores only waits for one of them, with
  // its wake-ups and descheduled units on the critical path, while later,
  // lower-ceiling units can still be skipped. Without ceilings, as many units may be in
  // flight as in any fan-out, since none can be skipped.
  const auto& postings = plan->located_postings;
  // A superfile not held in memory waits on storage, not on a core: a cold query's units
  // all go at once (within the fan-out's bound), so no cold open waits for another. The
  // first superfile stands for the rest: one lookup, where asking for every one would
  // cost a warm query more than the window saves.
  const bool lone_inline = fast && postings && *postings <= kInlinePostings && plan->keys == 1;
  const bool cold = plan->has_ceilings && !plan->seen_all_held.load(std::memory_order_relaxed) &&
                    !selected.empty() && !first_held(snapshot, *selected.front());
  ctx.cold = cold;
  size_t window = plan->has_ceilings && !cold ? std::max<size_t>(2, threads) : fo::default_fanout_limit();
  // Cold units wait on storage, so their wave is not sized by the cores a small machine has.
  if (cold) window = std::max(window, kColdWave);
  // On one core every held unit runs on the calling thread: a helper there would only
  // share the core, with a wake-up and switches on the critical path.
  if ((lone_inline || (threads <= 1 && !cold)) && plan_all_held(snapshot, *plan)) window = 1;
  auto lists = fo::fanout_with_ordered<fo::Bm25Unit, fo::Hits>(
      reader, std::move(units), work, [top = ctx.top.get()] { return top->threshold(); }, window, fan,
      std::move(standby));
  if (!lists) return unexpected(std::move(lists).error());
  const std::pair<const SupertableReader*, const UnitShared*> ids{&reader, &shared};
  return select_top_k_stable(std::move(*lists), req.k, [at = &ids](std::vector<SuperfileHit>& hits) {
    const auto& [r, s] = *at;
    return s->fast ? attach_ids(*r, s->kept, hits) : fo::attach_stable_ids_to_hits(*r, hits);
  });
}

}  // namespace korvel::supertable::query::fts
