/*
 * Turns a plan into the set of superfiles that can hold a match, and tells whether candidate
 * bitmaps leave out rows. The branches of the plan are selected one by one and united, so a
 * superfile kept by several appears once. An empty optional means every superfile survives,
 * whereas an empty set means none does.
 */
#include "supertable/query/filter/candidate_scope.h"

namespace korvel::supertable::query::filter {

Result<std::optional<std::set<SuperfileId>>, QueryError> surviving_superfile_ids(
    const CandidatePlan& plan, const manifest::ManifestSnapshot& snapshot) {
  std::vector<std::vector<prune::PruneLeaf>> branches;
  if (const auto* o = std::get_if<OrNode>(&plan.node)) {
    for (const auto& c : o->children)
      if (!c.collect_survival_or_branch(branches)) return std::optional<std::set<SuperfileId>>{};
  } else if (!plan.collect_survival_or_branch(branches)) {
    return std::optional<std::set<SuperfileId>>{};
  }
  std::set<SuperfileId> out;
  for (const auto& leaves : branches) {
    KORVEL_TRY_ASSIGN(manifest::EntryList kept, prune::select_superfiles(snapshot, leaves));
    for (const auto& e : kept) out.insert(e->superfile_id);
  }
  return std::optional<std::set<SuperfileId>>(std::move(out));
}

bool CandidateScope::bounds_rows(std::span<const std::pair<SuperfileId, uint64_t>> superfiles) const {
  if (!candidates) return false;
  if (candidates->empty()) return !superfiles.empty();
  for (const auto& [id, n_docs] : superfiles) {
    auto it = candidates->find(id);
    // A superfile without an entry or bitmap counts as restricted; 90 candidates of 100 documents
    // restrict it, 100 of 100 do not.
    if (it == candidates->end() || !it->second || it->second->cardinality() < n_docs) return true;
  }
  return false;
}

}  // namespace korvel::supertable::query::filter
