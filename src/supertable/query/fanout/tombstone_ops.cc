/*
 * Three thin helpers share one fetch, deleted_rows, and differ only in how they use the bitmap it
 * returns. The fetch is the sole step that can fail and it comes before any change to the caller's
 * data. The bitmap is shared and only read here.
 */
#include "supertable/query/fanout/tombstone_ops.h"

#include <roaring/roaring.hh>

#include <algorithm>

#include "supertable/tombstones/sidecar_cache.h"

namespace korvel::supertable::query::fanout {

namespace {
// The superfile's deleted rows by the sequence check alone (never the freshness window).
Result<std::shared_ptr<const ::Roaring>, QueryError> deleted_rows(const tombstones::PinnedSidecars& sidecars,
                                                                   const manifest::SuperfileId& id, Instant started) {
  auto r = sidecars.fetch_sidecar(id, started, false);
  if (!r)
    return unexpected(
        QueryError::tombstone_cache(LowerError::other(LowerError::Origin::Cache, r.error().to_string())));
  // The pointer may be null, so each caller tests for null before asking isEmpty().
  return r->deleted;
}
}  // namespace

Result<DenySet, QueryError> tombstone_deny_set(const tombstones::PinnedSidecars& sidecars,
                                               const manifest::SuperfileId& id, Instant started) {
  KORVEL_TRY_ASSIGN(auto deleted, deleted_rows(sidecars, id, started));
  if (!deleted || deleted->isEmpty()) return DenySet{};
  // The deny set shares ownership of the cached bitmap, with no copy made. Null, not an empty
  // bitmap, stands for "nothing to deny".
  return DenySet(std::move(deleted));
}

Result<void, QueryError> apply_tombstone_filter(const SidecarsPtr& sidecars, const manifest::SuperfileEntry& entry,
                                                std::vector<SuperfileHit>& hits, Instant started) {
  if (!sidecars) return {};
  KORVEL_TRY_ASSIGN(auto deleted, deleted_rows(*sidecars, entry.superfile_id, started));
  if (!deleted || deleted->isEmpty()) return {};
  std::erase_if(hits, [&](const SuperfileHit& h) { return deleted->contains(h.local_doc_id); });
  return {};
}

Result<void, QueryError> subtract_tombstones(::Roaring& candidates, const manifest::SuperfileEntry& entry,
                                             const SidecarsPtr& sidecars, Instant started) {
  if (!sidecars) return {};
  KORVEL_TRY_ASSIGN(auto deleted, deleted_rows(*sidecars, entry.superfile_id, started));
  if (!deleted || deleted->isEmpty()) return {};
  // Changes the caller's bitmap in place. Rows in the deleted set that were never candidates have
  // no effect.
  candidates -= *deleted;
  return {};
}

}  // namespace korvel::supertable::query::fanout
