// Term-index locations of one full-text call: where the postings of the call's terms
// lie in each selected superfile, looked up once for all terms and superfiles, and the
// per-superfile memo of those postings fetched in one coalesced batch, so the kernels
// need not read the superfile's dictionary for them.
//
// Help from the term index is best effort: nothing here fails. Without a term index, a
// column the schema lacks, or a failed lookup, the located map is empty; a superfile
// whose fetch fails gets no memo and its kernels read its own dictionary.
#pragma once
#include <map>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "superfile/fts/reader/cursor_build.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/term_index/term_index.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}
namespace korvel::supertable::query::filter {
struct CandidatePlan;
}

namespace korvel::supertable::query::fts {

using manifest::EntryList;
using manifest::SuperfileId;
using superfile::fts::reader::FetchedTermMemo;

// One call's located postings, shared read-only by every task of the call.
struct LocatedTerms {
  using Location = manifest::term_index::TermLocation;
  static constexpr size_t kAnyPlace = SIZE_MAX;
  std::vector<std::string> terms;  // as requested, repeats kept
  // Only superfiles that were requested, that the index lists, and that hold at least
  // one requested term; entries in request order.
  std::unordered_map<SuperfileId, std::vector<Location>, manifest::term_index::SuperfileIdHash> by_superfile;
  // Or (a BM25 plan's, whose units know their place) laid out by the places of the
  // superfiles they were made for: place i is `ids[i]`, its entries flat[begin[i],
  // begin[i + 1]). `begin` is empty unless laid out so; `by_superfile` is empty then.
  std::vector<Location> flat;
  std::vector<uint32_t> begin;
  std::vector<SuperfileId> ids;

  // The entries of superfile `id`, found at `place` when that is its place, else by id
  // (empty when it has none).
  std::span<const Location> of(const SuperfileId& id, size_t place = kAnyPlace) const;
  bool none() const { return begin.empty() ? by_superfile.empty() : flat.empty(); }
  // Calls fn(entries) for each superfile with entries.
  template <class F>
  void each(F&& fn) const {
    for (const auto& [id, locs] : by_superfile) fn(std::span<const Location>(locs));
    for (size_t i = 0; i + 1 < begin.size(); ++i)
      if (begin[i + 1] > begin[i]) fn(std::span<const Location>(flat).subspan(begin[i], begin[i + 1] - begin[i]));
  }
};
using LocatedPtr = std::shared_ptr<const LocatedTerms>;

// Looks the column's terms up in the snapshot's term index for the given superfiles.
LocatedPtr index_locations_for(const manifest::ManifestSnapshot& snapshot, std::string_view column,
                               const std::vector<std::string>& terms, const EntryList& superfiles);

// Per column, the terms an SQL scan's filters look up (a candidate plan's term
// requests: each list sorted, without repeats).
using TermRequests = std::map<std::string, std::vector<std::string>>;
// The located postings of every requested column over the scan's surviving superfiles,
// one column after another (the first loads the term index, the rest reuse it). Every
// requested column gets an entry, with no locations when the index cannot give them;
// no requests read nothing.
std::unordered_map<std::string, LocatedPtr> plan_locations_for(const manifest::ManifestSnapshot& snapshot,
                                                               const TermRequests& requests,
                                                               const EntryList& superfiles);
// The same for the term requests of a scan's candidate plan.
std::unordered_map<std::string, LocatedPtr> plan_locations_for(const manifest::ManifestSnapshot& snapshot,
                                                               const filter::CandidatePlan& plan,
                                                               const EntryList& superfiles);

// The document frequencies of one superfile's located terms, read from the index alone:
// a memo whose fetched slots have empty bodies (for estimates only, never for matching),
// requested terms without an entry marked absent. None when the superfile has no entry.
std::shared_ptr<const FetchedTermMemo> df_memo_from_locations(const LocatedTerms& located, const SuperfileId& id);

// The memo of one superfile's located postings: inline postings as they are, ranges
// fetched in one batch, requested terms without an entry marked absent. None when the
// superfile has no entry, no full-text region, or the fetch fails.
std::shared_ptr<const FetchedTermMemo> memo_from_locations(const superfile::reader::SuperfileReader& reader,
                                                           const LocatedTerms& located, const SuperfileId& id);
// The same into an empty `memo` the caller holds (a unit keeps it on its stack); false
// for none, `memo` then left in an unspecified state. `place`: the superfile's place
// in a layout by place, when known.
bool fill_memo_from_locations(const superfile::reader::SuperfileReader& reader, const LocatedTerms& located,
                              const SuperfileId& id, FetchedTermMemo& memo,
                              size_t place = LocatedTerms::kAnyPlace);
// The same with every body borrowed from the reader's resident full-text region (the
// memo owns none of them, so it must not be read once that reader is gone), each with
// a postings layout to keep, drawing on `layouts` (may be null: no bound); false, with
// nothing read, unless the region is resident.
bool fill_borrowed_memo(const superfile::reader::SuperfileReader& reader, const LocatedTerms& located,
                        const SuperfileId& id, FetchedTermMemo& memo,
                        const std::shared_ptr<superfile::fts::reader::LayoutBudget>& layouts,
                        size_t place = LocatedTerms::kAnyPlace);

// The locations of `terms` (sorted, distinct: the lookup's keys) laid out by place over
// `superfiles` in `order` (order[j]: the place in `placed` of the superfile now at j).
LocatedPtr located_by_place(const std::vector<std::string>& terms,
                            const manifest::term_index::PlacedPostings* placed, std::span<const uint32_t> order,
                            const EntryList& superfiles);

}  // namespace korvel::supertable::query::fts
