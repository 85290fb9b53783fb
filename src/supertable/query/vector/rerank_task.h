// The per-superfile work of a pooled query's second fan-out: reranks the superfile's
// share of the table-wide 1-bit shortlist exactly and gives the hits their stable ids.
// Pooled queries run over hidden cells, so no tombstone is read here. Shared by every
// unit of the fan-out; safe to call from several threads at once.
#pragma once
#include <memory>
#include <vector>

#include "supertable/query/vector/probe_task.h"

namespace korvel::supertable::query::vector {

using RerankCandidates = std::vector<superfile::vector::reader::ScanCandidate>;

fanout::UnitWork<RerankCandidates, std::vector<SuperfileHit>> vector_rerank_work(
    std::shared_ptr<const ProbeQuery> query);

}  // namespace korvel::supertable::query::vector
