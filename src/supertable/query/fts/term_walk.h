// A single-term table query as one walk over every superfile's blocks (see
// superfile/fts/reader/term_parts.h), in place of one kernel per superfile whose hits the
// table then merges: at large k the per-superfile kernels each fill k before the bar
// rises. Taken only where its answer is the fan-out's to the bit: every superfile held
// in memory (no unit would wait on storage), each holding one dense span of stable ids
// in document order (the walk's places follow the ids, so ties rank as the table ranks
// them), and term-index ceilings to open superfiles by. Anything else, or anything
// unexpected on the way (a reader no longer held, a failed read), answers "not taken"
// and the caller runs the fan-out, which also reports any failure.
#pragma once
#include <functional>
#include <optional>
#include <vector>

#include "supertable/query/fts/plan_cache.h"
#include "supertable/query/fts/unit_kernel.h"

namespace korvel::supertable::query::fts {

// The query's one term, when its positive side is that alone (no phrase, no negation):
// the only shape the walk takes.
const std::string* lone_term(const ClauseLists& c);

// The places of the walk over `selected` (in that order); none when a superfile has no
// dense span, spans overlap or the places outgrow 32 bits.
std::optional<TermPlaces> term_places(const EntryList& selected);

// The reader of the superfile at `place` in the plan's selection if it is held in
// memory; null otherwise.
using HeldReader = std::function<fanout::ReaderPtr(size_t place, const manifest::SuperfileEntry&)>;

// The query's top k (score descending, stable id ascending), or none when the walk does
// not apply. `ctx` as for the units (its clauses, k, idf, memos, tombstones, stats).
std::optional<std::vector<SuperfileHit>> term_walk_search(const UnitContext& ctx, const Bm25Plan& plan,
                                                          const HeldReader& held);

}  // namespace korvel::supertable::query::fts
