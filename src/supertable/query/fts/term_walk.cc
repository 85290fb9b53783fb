#include "supertable/query/fts/term_walk.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <chrono>
#include <memory>
#include <limits>

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/term_parts.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/int128.h"

namespace korvel::supertable::query::fts {

namespace fr = superfile::fts::reader;

const std::string* lone_term(const ClauseLists& c) {
  if (c.has_phrases() || !c.must_not_terms.empty() || c.must_terms.size() + c.should_terms.size() != 1) return nullptr;
  return c.must_terms.empty() ? &c.should_terms.front() : &c.must_terms.front();
}

std::optional<TermPlaces> term_places(const EntryList& selected) {
  const size_t n = selected.size();
  std::vector<StableId> first(n);
  for (size_t i = 0; i < n; ++i) {
    auto min = dense_id_min(*selected[i]);
    if (!min) return std::nullopt;
    first[i] = *min;
  }
  TermPlaces p;
  p.by_id.resize(n);
  for (size_t i = 0; i < n; ++i) p.by_id[i] = i;
  std::sort(p.by_id.begin(), p.by_id.end(), [&](size_t a, size_t b) { return first[a] < first[b]; });
  p.offset.resize(n);
  p.starts.reserve(n);
  uint64_t next = 0;
  for (size_t j = 0; j < n; ++j) {
    const size_t i = p.by_id[j];
    if (j > 0) {
      const size_t prev = p.by_id[j - 1];
      if (first[prev] + static_cast<StableId>(selected[prev]->n_docs) > first[i]) return std::nullopt;
    }
    p.offset[i] = next;
    p.starts.push_back(next);
    next += selected[i]->n_docs;
    if (next > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return p;
}

namespace {

// What a part keeps alive while the walk reads its cursor.
struct Opened {
  fanout::ReaderPtr reader;
  std::shared_ptr<const fr::FtsReader> view;
  FetchedTermMemo memo;
};

// The term's postings in the superfile at `place`, straight from the located terms and
// the bytes its reader holds: a query met for the first time keeps no memo, so none is
// built for its one term. None where the memo's way is taken: a query met before (its
// plan keeps memos and their layouts), memos prefetched, no single location of the term
// or a body not held.
std::optional<fr::LocatedBody> located_body(const UnitContext& ctx, const Opened& o,
                                            const manifest::SuperfileEntry& entry, size_t place,
                                            const std::string& term) {
  if (ctx.kept_memos || ctx.prefetched || !ctx.located) return std::nullopt;
  const auto locs = ctx.located->of(entry.superfile_id, place);
  if (locs.size() != 1 || locs.front().term != term) return std::nullopt;
  namespace fmt = manifest::term_index::format;
  const auto& at = locs.front().location;
  fr::LocatedBody out;
  if (const auto* in = std::get_if<fmt::LocInline>(&at)) {
    out.doc = in->doc;
    out.payload = in->tf;
    return out;
  }
  std::pair<uint64_t, uint64_t> range;
  if (const auto* b = std::get_if<fmt::LocBlocks>(&at)) {
    out.form = fr::LocatedBody::Form::Blocks;
    range = {b->offset, b->len};
  } else if (const auto* sh = std::get_if<fmt::LocShort>(&at)) {
    out.form = fr::LocatedBody::Form::Short;
    range = {sh->offset, sh->len};
  } else {
    return std::nullopt;
  }
  auto body = o.reader->fts()->term_postings_now(range.first, range.second);
  if (!body) return std::nullopt;
  out.body = std::move(*body);
  return out;
}

}  // namespace

std::optional<std::vector<SuperfileHit>> term_walk_search(const UnitContext& ctx, const Bm25Plan& plan,
                                                          const HeldReader& held) {
  const EntryList& selected = plan.selected;
  const std::string* term = lone_term(*ctx.clauses);
  if (!term || !plan.has_ceilings || selected.size() < 2) return std::nullopt;
  const std::optional<TermPlaces>& places = plan.places;
  if (!places) return std::nullopt;
  const std::span<const float> ceilings = plan.unit_ceilings;
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> terms{*term};
  std::optional<float> idf;
  if (ctx.idf)
    if (auto it = ctx.idf->find(*term); it != ctx.idf->end()) idf = it->second;
  // Counted once the walk answers: on a fallback the units count their own reads.
  uint64_t fetched_bytes = 0, fetched_ranges = 0;
  // Only the superfiles the walk reaches are opened; their slots are made in one go.
  std::vector<Opened> opened(selected.size());
  fr::OpenTermPart open = [&](size_t i, fr::TermPart& part) {
    const manifest::SuperfileEntry& entry = *selected[i];
    Opened& o = opened[i];
    o.reader = held(i, entry);
    if (!o.reader) return false;
    part.offset = places->offset[i];
    part.docs = static_cast<uint32_t>(entry.n_docs);
    if (!o.reader->fts()) return true;  // written before the column was indexed
    const std::string column = o.reader->column_alias(ctx.field_id, ctx.column);
    const auto column_id = o.reader->fts()->resolve_column_id(column);
    if (!column_id) return true;
    auto view = o.reader->fts_scored(ctx.bm25);
    // Places follow documents: a renumbered superfile's documents are not in row order.
    // (Every part has a dense span, so its rows are already in stable-id order.)
    if (!view || (*view)->doc_map) return false;
    o.view = *view;
    auto at = located_body(ctx, o, entry, i, *term);
    const FetchedTermMemo* memo =
        at ? nullptr
           : unit_memo(ctx, entry.superfile_id, *o.reader, o.memo,
                       KeptMemoRef{ctx.kept_memos ? plan.memos.get() : nullptr, i, &o.reader}, i);
    if (ctx.tombstones) {
      auto got = ctx.tombstones->fetch_sidecar(entry.superfile_id, started, false);
      if (!got) return false;
      if (got->deleted && !got->deleted->isEmpty()) part.deny = got->deleted;
    }
    uint64_t bytes = 0;
    if (at) {
      bytes = at->body.size();
      if (!fr::located_term_part(*o.view, *column_id, idf, std::move(*at), part)) return false;
    } else {
      if (!fr::single_term_part(*o.view, column, terms, ctx.idf.get(), memo, part)) return false;
      bytes = part.cursor.empty() ? 0 : part.cursor.front().fetched_len();
    }
    fetched_bytes += bytes;
    fetched_ranges += bytes ? 2 : 1;
    return true;
  };
  auto hits = fr::top_k_over_parts(ceilings, open, ctx.k);
  if (!hits || !*hits) return std::nullopt;
  add_fetch_stats(ctx, fetched_bytes, fetched_ranges);
  if (ctx.stats)
    ctx.stats->superfiles_opened.fetch_add(
        static_cast<uint64_t>(std::count_if(opened.begin(), opened.end(), [](const Opened& o) { return o.reader; })));
  std::vector<SuperfileHit> out;
  out.reserve((*hits)->size());
  for (const auto& [place, score] : **hits) {
    const size_t j = static_cast<size_t>(std::upper_bound(places->starts.begin(), places->starts.end(), place) -
                                         places->starts.begin()) - 1;
    const size_t i = places->by_id[j];
    const manifest::SuperfileEntry& entry = *selected[i];
    const uint32_t row = opened[i].view->row_of(static_cast<uint32_t>(place - places->offset[i]));
    // The places were laid out only over dense spans: a row's id is the span's first plus it.
    out.push_back(SuperfileHit{entry.id_min + StableId{row}, entry.superfile_id, row, score});
  }
  return out;
}

}  // namespace korvel::supertable::query::fts
