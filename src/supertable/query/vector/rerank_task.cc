#include "supertable/query/vector/rerank_task.h"

#include <limits>

#include "storage/io_counters.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/read_errors.h"
#include "utils/saturating.h"

namespace korvel::supertable::query::vector {

fanout::UnitWork<RerankCandidates, std::vector<SuperfileHit>> vector_rerank_work(
    std::shared_ptr<const ProbeQuery> query) {
  return [query = std::move(query)](const fanout::ReaderPtr& reader, const fanout::EntryPtr& entry,
                                    RerankCandidates candidates,
                                    const fanout::FanoutContext& ctx) -> Result<std::vector<SuperfileHit>, QueryError> {
    const ProbeQuery& q = *query;
    const std::string alias = reader->column_alias(q.field_id, q.column);
    const uint64_t over = vector_over_fetch(*reader);
    superfile::vector::reader::SelectedRerank rr;
    rr.column = alias;
    rr.query = q.query;
    rr.selected = std::move(candidates);
    rr.k = ::korvel::utils::saturating_add(q.k, over);
    rr.pool = ctx.reader_pool();
    auto got = reader->vector_rerank_selected(rr);
    if (!got) return unexpected(from_read(got.error()));
    if (q.stats) q.stats->kernel_cpu_ns.fetch_add(got->second);
    return storage::io_counters::phase_timed(
        "vec.stable_id", [&] { return fanout::hits_with_stable_ids(*reader, *entry, got->first, q.stats); });
  };
}

}  // namespace korvel::supertable::query::vector
