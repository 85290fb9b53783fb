/*
 * Cuts a superfile's shortlist into shares and builds the work that reranks one share exactly.
 * Each share yields its own hit list with stable ids, so a superfile cut into several shares
 * returns several lists that still have to be combined.
 */
#include "supertable/query/vector/rerank_task.h"

#include <algorithm>
#include <limits>

#include "storage/io_counters.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/read_errors.h"
#include "utils/saturating.h"

namespace korvel::supertable::query::vector {

std::vector<RerankShare> rerank_shares(RerankCandidates candidates, size_t ways, size_t floor) {
  const size_t n = candidates.size();
  // With 100 candidates, 4 ways and a floor of 40, 100 / 40 allows 2 shares. A floor of 0 skips
  // the division, and the outer maximum keeps at least one share.
  const size_t count = std::max<size_t>(1, std::min(ways, floor == 0 ? ways : n / floor));
  std::vector<RerankShare> out;
  if (count == 1) {
    out.push_back({std::move(candidates)});
    return out;
  }
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Each share starts where the previous one ended, as both bounds use the same formula. Ten
    // candidates in 3 shares are cut at 0, 3, 6 and 10.
    const auto first = candidates.begin() + static_cast<std::ptrdiff_t>(n * i / count);
    const auto last = candidates.begin() + static_cast<std::ptrdiff_t>(n * (i + 1) / count);
    out.push_back({RerankCandidates(first, last), std::numeric_limits<float>::infinity(), true});
  }
  return out;
}

fanout::UnitWork<RerankShare, std::vector<SuperfileHit>> vector_rerank_work(
    std::shared_ptr<const ProbeQuery> query) {
  return [query = std::move(query)](const fanout::ReaderPtr& reader, const fanout::EntryPtr& entry,
                                    RerankShare share,
                                    const fanout::FanoutContext& ctx) -> Result<std::vector<SuperfileHit>, QueryError> {
    const ProbeQuery& q = *query;
    const std::string alias = reader->column_alias(q.field_id, q.column);
    const uint64_t over = vector_over_fetch(*reader);
    superfile::vector::reader::SelectedRerank rr;
    rr.column = alias;
    rr.query = q.query;
    rr.selected = std::move(share.candidates);
    // Widened like the probe's k, so repeats of a packed row do not crowd out distinct ones.
    rr.k = ::korvel::utils::saturating_add(q.k, over);
    rr.pool = ctx.reader_pool();
    rr.on_caller = share.shared_out;
    auto got = reader->vector_rerank_selected(rr);
    if (!got) return unexpected(from_read(got.error()));
    if (q.stats) q.stats->kernel_cpu_ns.fetch_add(got->second);
    return storage::io_counters::phase_timed(
        "vec.stable_id", [&] { return fanout::hits_with_stable_ids(*reader, *entry, got->first, q.stats); });
  };
}

}  // namespace korvel::supertable::query::vector
