/*
 * Decides which assessed superfiles a reindex repairs and by which repair, and sums an assessment
 * up as a report. The small predicates at the top look only at one StaleSuperfile and the mode;
 * plan_jobs and unrepairable_superfiles filter the same list through them, so a change to one
 * predicate has to be weighed against the others. The two entry points load the assessment first
 * and hand it to these functions, which read no storage.
 */
#include "supertable/reindex/plan.h"

#include <algorithm>
#include <unordered_set>

#include "supertable/table/supertable.h"

namespace korvel::supertable::reindex {

namespace {
// What `mode` would repair were every re-analysis possible.
bool wanted(const StaleSuperfile& s, Mode mode) {
  return s.needs_rewrite() || (mode != Mode::Rewrite && s.has_stored_stale_column());
}

// Expects an `s` that selected() accepted: the two explicit modes are answered without looking at
// it.
Repair repair_for(const StaleSuperfile& s, Mode mode) {
  switch (mode) {
    case Mode::Rewrite: return Repair::Rewrite;
    case Mode::Reanalyze: return Repair::Reanalyze;
    case Mode::Auto: break;
  }
  // A re-analysis writes a new region and footer too, so one job serves a superfile that has both
  // an old format and a stale stored column. If its row rebuild is refused, the same superfile
  // gets a Rewrite and its column stays stale.
  return s.has_stored_stale_column() && !s.rows_rebuild_refused ? Repair::Reanalyze : Repair::Rewrite;
}

bool selected(const StaleSuperfile& s, Mode mode) {
  switch (mode) {
    case Mode::Rewrite: return s.needs_rewrite();
    case Mode::Reanalyze: return wanted(s, mode) && !s.rows_rebuild_refused;
    case Mode::Auto: break;
  }
  return s.needs_rewrite() || (s.has_stored_stale_column() && !s.rows_rebuild_refused);
}

// Stale stored columns left behind: refused here, or not asked for under mode rewrite.
bool refused(const StaleSuperfile& s, Mode mode) {
  // The first half adds something only under Reanalyze, where a superfile needing just a rewrite
  // is passed over if rows_rebuild_refused is set. The second half holds even for a selected
  // superfile: under Auto, one with an old format and a refused re-analysis is both rewritten and
  // listed.
  return (wanted(s, mode) && !selected(s, mode)) || s.reanalysis_refused();
}

Result<Assessment, ReindexError> assess(const table::Supertable& table) {
  if (!table.inner()->options()->storage) return unexpected(ReindexError::make(ReindexError::Kind::NoStorage));
  auto a = stale_superfiles(*table.inner());
  if (!a) return unexpected(ReindexError::assess(a.error()));
  return std::move(*a);
}
}  // namespace

std::vector<RepairJob> plan_jobs(const std::vector<StaleSuperfile>& stale, Mode mode) {
  std::vector<const StaleSuperfile*> chosen;
  for (const auto& s : stale)
    if (selected(s, mode)) chosen.push_back(&s);
  // Sorts pointers into `stale`, not the structs, and the order makes the plan independent of
  // snapshot order.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const auto* a, const auto* b) { return a->superfile_id < b->superfile_id; });
  std::vector<RepairJob> jobs;
  for (const auto* s : chosen) jobs.push_back({s->partition_key, s->superfile_id, s->live_bytes, repair_for(*s, mode)});
  return jobs;
}

std::vector<SuperfileId> unrepairable_superfiles(const std::vector<StaleSuperfile>& stale, Mode mode) {
  std::vector<SuperfileId> out;
  for (const auto& s : stale)
    if (refused(s, mode)) out.push_back(s.superfile_id);
  std::sort(out.begin(), out.end());
  return out;
}

// `stored` is tested before the insert, so a column stored in one superfile and index-only in a
// later one is still named, once.
std::vector<std::string> unrepairable_column_names(const std::vector<StaleSuperfile>& stale) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : stale)
    for (const auto& c : s.stale_columns)
      if (!c.stored && seen.insert(c.name).second) out.push_back(c.name);
  return out;
}

// The two counts can overlap: a superfile with an old format and a renewable stored column adds
// one to each. Unrepairable columns and inconsistent footers do not clear is_current, since no
// repair would change them.
StalenessReport staleness_report(const Assessment& a) {
  StalenessReport r;
  r.superfiles = a.superfiles;
  for (const auto& s : a.stale) {
    if (s.needs_rewrite()) {
      ++r.needing_rewrite;
      r.bytes_to_rewrite += s.live_bytes;
    }
    if (s.has_stored_stale_column() && !s.reanalysis_refused()) ++r.awaiting_reanalysis;
  }
  r.unrepairable_columns = unrepairable_column_names(a.stale);
  r.unrepairable_superfiles = unrepairable_superfiles(a.stale, Mode::Auto);
  r.inconsistent_footers = a.inconsistent_footers;
  r.is_current = r.needing_rewrite == 0 && r.awaiting_reanalysis == 0;
  return r;
}

Result<std::vector<PlannedRepair>, ReindexError> reindex_plan(const table::Supertable& table,
                                                              const ReindexOptions& options) {
  Assessment a;
  KORVEL_TRY_ASSIGN(a, assess(table));
  std::vector<PlannedRepair> out;
  for (const auto& job : plan_jobs(a.stale, options.mode))
    out.push_back({job.superfile_id, job.repair == Repair::Rewrite ? Mode::Rewrite : Mode::Reanalyze, job.live_bytes});
  return out;
}

Result<StalenessReport, ReindexError> index_staleness(const table::Supertable& table, const ReindexOptions&) {
  Assessment a;
  KORVEL_TRY_ASSIGN(a, assess(table));
  return staleness_report(a);
}

}  // namespace korvel::supertable::reindex
