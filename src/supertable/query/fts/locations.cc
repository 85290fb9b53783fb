#include "supertable/query/fts/locations.h"

#include <variant>

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/query/filter/candidate_plan.h"

namespace korvel::supertable::query::fts {

namespace ti = manifest::term_index;

LocatedPtr index_locations_for(const manifest::ManifestSnapshot& snapshot, std::string_view column,
                               const std::vector<std::string>& terms, const EntryList& superfiles) {
  auto out = std::make_shared<LocatedTerms>();
  out->terms = terms;
  const auto field = snapshot.field_id(column);
  if (!field || terms.empty()) return out;
  auto index = snapshot.term_index();
  if (!index) return out;
  ti::SuperfileSet wanted;
  for (const auto& e : superfiles)
    if (index->covers(e->superfile_id)) wanted.insert(e->superfile_id);
  auto located = index->locations(*field, terms, wanted);
  // A failed lookup only means the kernels read the dictionaries themselves.
  if (located) out->by_superfile = std::move(*located);
  return out;
}

std::unordered_map<std::string, LocatedPtr> plan_locations_for(const manifest::ManifestSnapshot& snapshot,
                                                               const TermRequests& requests,
                                                               const EntryList& superfiles) {
  std::unordered_map<std::string, LocatedPtr> out;
  for (const auto& [column, terms] : requests) out.emplace(column, index_locations_for(snapshot, column, terms, superfiles));
  return out;
}

std::unordered_map<std::string, LocatedPtr> plan_locations_for(const manifest::ManifestSnapshot& snapshot,
                                                               const filter::CandidatePlan& plan,
                                                               const EntryList& superfiles) {
  return plan_locations_for(snapshot, plan.term_requests(), superfiles);
}

std::shared_ptr<const FetchedTermMemo> memo_from_locations(const superfile::reader::SuperfileReader& reader,
                                                           const LocatedTerms& located, const SuperfileId& id) {
  auto memo = std::make_shared<FetchedTermMemo>();
  if (!fill_memo_from_locations(reader, located, id, *memo)) return nullptr;
  return memo;
}

namespace {

void note_unlisted(const LocatedTerms& located, const std::vector<ti::TermLocation>& listed, FetchedTermMemo& memo) {
  for (const auto& term : located.terms) {
    bool found = false;
    for (const auto& loc : listed)
      if (loc.term == term) {
        found = true;
        break;
      }
    if (!found) memo.note_absent(term);
  }
}

}  // namespace

std::shared_ptr<const FetchedTermMemo> df_memo_from_locations(const LocatedTerms& located, const SuperfileId& id) {
  auto it = located.by_superfile.find(id);
  if (it == located.by_superfile.end()) return nullptr;
  using superfile::fts::reader::FetchedTermSlot;
  auto memo = std::make_shared<FetchedTermMemo>();
  memo->reserve(located.terms.size());
  for (const auto& loc : it->second) {
    if (const auto* in = std::get_if<ti::format::LocInline>(&loc.location))
      memo->insert(loc.term, FetchedTermSlot{FetchedTermSlot::Inline{in->doc, in->tf}});
    else
      memo->insert(loc.term, FetchedTermSlot{FetchedTermSlot::Fetched{Bytes(), false, loc.df, nullptr}});
  }
  note_unlisted(located, it->second, *memo);
  return memo;
}

namespace {

// Fills `memo`; `borrow`: only from a resident region, its bodies not owned.
bool fill_memo(const superfile::reader::SuperfileReader& reader, const LocatedTerms& located, const SuperfileId& id,
               FetchedTermMemo& memo, bool borrow,
               const std::shared_ptr<superfile::fts::reader::LayoutBudget>& layouts = nullptr) {
  const auto& fts = reader.fts();
  if (!fts || (borrow && !fts->source.is_resident())) return false;
  auto it = located.by_superfile.find(id);
  if (it == located.by_superfile.end()) return false;
  using superfile::fts::reader::FetchedTermSlot;
  memo.reserve(located.terms.size());
  struct Pending {
    const ti::TermLocation* loc;
    bool short_form;
  };
  // Bodies the reader holds already are cut from it one by one; the rest are read in
  // one batch.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<Pending> pending;
  auto take = [&](const ti::TermLocation& loc, uint64_t offset, uint64_t len, bool short_form) {
    if (auto body = fts->term_postings_now(offset, len)) {
      std::shared_ptr<superfile::fts::reader::KnownLayout> known;
      if (borrow) {
        *body = Bytes(nullptr, body->data(), body->size());
        // A borrowed memo is kept for the queries that follow.
        known = std::make_shared<superfile::fts::reader::KnownLayout>(layouts);
      }
      memo.insert(loc.term, FetchedTermSlot{FetchedTermSlot::Fetched{std::move(*body), short_form, loc.df,
                                                                     std::move(known)}});
      return;
    }
    ranges.emplace_back(offset, len);
    pending.push_back({&loc, short_form});
  };
  for (const auto& loc : it->second) {
    if (const auto* in = std::get_if<ti::format::LocInline>(&loc.location)) {
      memo.insert(loc.term, FetchedTermSlot{FetchedTermSlot::Inline{in->doc, in->tf}});
    } else if (const auto* b = std::get_if<ti::format::LocBlocks>(&loc.location)) {
      take(loc, b->offset, b->len, false);
    } else if (const auto* s = std::get_if<ti::format::LocShort>(&loc.location)) {
      take(loc, s->offset, s->len, true);
    }
  }
  if (!ranges.empty()) {
    if (borrow) return false;  // a resident region serves every body in range
    auto bodies = fts->fetch_term_postings(ranges);
    if (!bodies || bodies->size() != pending.size()) return false;
    for (size_t i = 0; i < pending.size(); ++i)
      memo.insert(pending[i].loc->term, FetchedTermSlot{FetchedTermSlot::Fetched{std::move((*bodies)[i]),
                                                                                 pending[i].short_form,
                                                                                 pending[i].loc->df, nullptr}});
  }
  note_unlisted(located, it->second, memo);
  return true;
}

}  // namespace

bool fill_memo_from_locations(const superfile::reader::SuperfileReader& reader, const LocatedTerms& located,
                              const SuperfileId& id, FetchedTermMemo& memo) {
  return fill_memo(reader, located, id, memo, false);
}

bool fill_borrowed_memo(const superfile::reader::SuperfileReader& reader, const LocatedTerms& located,
                        const SuperfileId& id, FetchedTermMemo& memo,
                        const std::shared_ptr<superfile::fts::reader::LayoutBudget>& layouts) {
  return fill_memo(reader, located, id, memo, true, layouts);
}

}  // namespace korvel::supertable::query::fts
