#include "supertable/manifest/aggregates.h"

#include <arrow/api.h>

#include <algorithm>

#include "superfile/stats/stats_merge.h"
#include "supertable/manifest/legacy_names.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::aggregates {

namespace {

std::shared_ptr<arrow::Array> u64_one(uint64_t v) {
  auto r = arrow::MakeArrayFromScalar(arrow::UInt64Scalar(v), 1);
  return r.ok() ? *r : nullptr;
}

// Folds full-text summaries so the result covers every child: a field some child lacks
// is left out (its superfiles would otherwise be pruned on a summary that never saw
// them). Two summaries always combine.
struct FtsSummaryMerge {
  bool operator()(list::FtsSummaryAgg& acc, const list::FtsSummaryAgg& child) const {
    acc.merge_with(child);
    return true;
  }
};
using FtsFold = superfile::stats::CoveringFold<list::FtsSummaryMap, FtsSummaryMerge>;

}  // namespace

PartAggregates compute(std::span<const std::shared_ptr<const SuperfileEntry>> entries,
                       const list::ManifestPartEntry* base) {
  PartAggregates out;
  if (entries.empty()) {
    if (base) {
      out.scalar_stats_agg = base->scalar_stats_agg;
      out.id_range = base->id_range;
      out.fts_summary_agg = base->fts_summary_agg;
    }
    return out;
  }
  StableId lo = entries[0]->id_min, hi = entries[0]->id_max;
  uint64_t bmin = entries[0]->birth_version, bmax = entries[0]->birth_version;
  superfile::stats::StatsFold stats;
  FtsFold fts;
  for (const auto& e : entries) {
    lo = std::min(lo, e->id_min);
    hi = std::max(hi, e->id_max);
    bmin = std::min(bmin, e->birth_version);
    bmax = std::max(bmax, e->birth_version);
    // The birth-version record is recomputed below from the entries themselves.
    list::ScalarStatsMap s = e->scalar_stats;
    list::ScalarStatsAgg birth;
    birth.min = u64_one(e->birth_version);
    birth.max = u64_one(e->birth_version);
    s.insert_or_assign(kBirthVersionFieldId, std::move(birth));
    stats.add(s);
    fts.add(e->fts_summary);
  }
  if (base) {
    stats.add(base->scalar_stats_agg);
    fts.add(base->fts_summary_agg);
    lo = std::min(lo, base->id_range.first);
    hi = std::max(hi, base->id_range.second);
  }
  out.scalar_stats_agg = std::move(stats).finish();
  if (!base) {
    // Exactly the entries' range (a merged one-per-entry record is the same).
    list::ScalarStatsAgg birth;
    birth.min = u64_one(bmin);
    birth.max = u64_one(bmax);
    out.scalar_stats_agg.insert_or_assign(kBirthVersionFieldId, std::move(birth));
  }
  out.id_range = {lo, hi};
  out.fts_summary_agg = std::move(fts).finish();
  return out;
}

}  // namespace korvel::supertable::manifest::aggregates
