/*
 * Turns pushed filters into the superfiles a vector search must visit and the rows it may return
 * there. candidate_scope first narrows superfiles by prune leaves and by the plan's survivors,
 * then passes the remaining list to candidate_bitmaps_from_plan, which packs the plan into a
 * shared query. The resulting work runs per superfile in fanout_candidate_bitmaps, whose map
 * travels back as the scope's row candidates. Errors from any stage return early, so a partly
 * filled scope is not handed out.
 */
#include "supertable/query/vector/candidate_bitmaps.h"

#include <memory>
#include <variant>

#include "supertable/query/filter/candidate_scope.h"
#include "supertable/query/filter/prune_leaves.h"
#include "supertable/query/fts/locations.h"
#include "utils/trace.h"

namespace korvel::supertable::query::vector {

namespace {

namespace fo = fanout;

// The pointer is captured by value, so the returned function does not lean on the caller's loop
// variable when the fan-out calls it later.
fo::MemoFn memo_of(fts::LocatedPtr located) {
  return [located](const fo::ReaderPtr& r, const manifest::SuperfileId& id) -> fo::MemoPtr {
    return fts::memo_from_locations(*r, *located, id);
  };
}

}  // namespace

Result<CandidateMap, QueryError> fanout_candidate_bitmaps(const table::SupertableReader& reader,
                                                          const manifest::EntryList& superfiles,
                                                          const BitmapWork& work) {
  CandidateMap out;
  if (superfiles.empty()) return out;
  std::vector<fo::Unit<fo::NoPayload>> units;
  units.reserve(superfiles.size());
  for (const auto& e : superfiles) units.push_back({e, fo::NoPayload{}});
  fo::FanoutOptions options;
  options.tier_counts = std::make_shared<fo::OpenTierCounts>();
  KORVEL_TRY_ASSIGN(auto results,
                    (fo::fanout_with_counted<fo::NoPayload, filter::BitmapResult>(reader, std::move(units), work, options)));
  // Reached only after a successful fan-out; an error returns above, before the tier counts are
  // put on the trace.
  options.tier_counts->record_on(::korvel::utils::trace::current().get());
  for (auto& [id, rows] : results) out[id] = std::make_shared<const ::Roaring>(std::move(rows));
  return out;
}

bool possibly_unbounded(const filter::CandidatePlan& plan) {
  return std::visit(
      [](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        // LIKE under any nesting of AND and OR counts: AND(term, OR(term, LIKE)) gives true, while
        // AND(term, term) gives false.
        if constexpr (std::is_same_v<T, filter::LikeLeaf>) {
          return true;
        } else if constexpr (std::is_same_v<T, filter::AndNode> || std::is_same_v<T, filter::OrNode>) {
          for (const auto& c : node.children)
            if (possibly_unbounded(c)) return true;
          return false;
        } else {
          return false;
        }
      },
      plan.node);
}

Result<CandidateMap, QueryError> candidate_bitmaps_from_plan(const table::SupertableReader& reader,
                                                             const manifest::EntryList& superfiles,
                                                             const filter::CandidatePlan& plan) {
  if (superfiles.empty()) return CandidateMap{};
  auto query = std::make_shared<filter::PlanBitmapQuery>();
  query->plan = plan;
  // Set from the plan itself, so an unnarrowed result is accepted just for plans with a LIKE leaf
  // and stays an error for the others.
  query->allow_unconstrained = possibly_unbounded(plan);
  query->pool = reader.snapshot()->superfile_list().options->reader_pool;
  query->stats = runtime_metrics::op_stats::current();
  // Term locations once per column for the whole table, not per superfile.
  for (const auto& [column, located] : fts::plan_locations_for(*reader.snapshot(), plan, superfiles))
    query->memos.emplace(column, memo_of(located));
  return fanout_candidate_bitmaps(reader, superfiles, filter::plan_bitmap_work(query));
}

Result<fts::SearchScope, QueryError> candidate_scope(const table::SupertableReader& reader,
                                                     const std::vector<filter::ExprPtr>& filters,
                                                     const filter::CandidatePlan& plan) {
  const auto& snapshot = reader.snapshot();
  const auto columns = filter::FilterColumns::from_snapshot(snapshot);
  std::vector<prune::PruneLeaf> leaves;
  // Without a scalar schema the leaves stay empty and selection runs with no prune condition.
  if (auto schema = snapshot->scalar_schema()) leaves = filter::prune_leaves_for_filters(filters, *schema, columns);
  KORVEL_TRY_ASSIGN(auto selected, prune::select_superfiles(*snapshot, leaves));
  KORVEL_TRY_ASSIGN(auto survivors, filter::surviving_superfile_ids(plan, *snapshot));
  fts::SearchScope scope;
  // An unset survivors value means the plan rules nothing out; a set but empty one drops each
  // selected superfile.
  for (const auto& e : selected)
    if (!survivors || survivors->contains(e->superfile_id)) scope.superfiles.push_back(e);
  if (scope.superfiles.empty()) {
    // The empty map is set explicitly, because leaving candidates unset is how an unconstrained
    // plan is reported below.
    scope.rows.candidates.emplace();
    return scope;
  }
  if (plan.is_unconstrained()) return scope;
  KORVEL_TRY_ASSIGN(auto map, candidate_bitmaps_from_plan(reader, scope.superfiles, plan));
  scope.rows.candidates = std::move(map);
  return scope;
}

}  // namespace korvel::supertable::query::vector
