// The per-superfile work of a pooled query's second fan-out: reranks the superfile's
// share of the table-wide 1-bit shortlist exactly and gives the hits their stable ids.
// Pooled queries run over hidden cells, so no tombstone is read here. Shared by every
// unit of the fan-out; safe to call from several threads at once.
#pragma once
#include <limits>
#include <memory>
#include <vector>

#include "supertable/query/vector/probe_task.h"

namespace korvel::supertable::query::vector {

using RerankCandidates = std::vector<superfile::vector::reader::ScanCandidate>;

// One share of a superfile's candidates: a long shortlist is cut into shares that the
// caller and a helper rerank side by side. No share is ever skipped (its ceiling is
// unknown), so every candidate is scored.
struct RerankShare {
  RerankCandidates candidates;
  float ceiling = std::numeric_limits<float>::infinity();
  bool shared_out = false;  // one of several shares: scored on its runner's thread alone
};

// The shares of `candidates`: at most `ways`, each of at least `floor` candidates (one
// share when there are fewer), in order and together exactly the input.
std::vector<RerankShare> rerank_shares(RerankCandidates candidates, size_t ways, size_t floor);

fanout::UnitWork<RerankShare, std::vector<SuperfileHit>> vector_rerank_work(
    std::shared_ptr<const ProbeQuery> query);

}  // namespace korvel::supertable::query::vector
