/*
 * Holds prepared term-index shares between the merge that keeps them and the stamp that takes
 * them, in a short queue under one mutex. Both operations search by superfile id, and keep evicts
 * from the front once the queue is over its bound.
 */
#include "supertable/stamp/fresh_term_shares.h"

#include <algorithm>

namespace korvel::supertable::stamp {

namespace {

// Names resolve alike when the id column and every live field's (id, name) agree.
bool same_names(const schema::LegacyNames& a, const schema::LegacyNames& b) {
  if (a.id_column != b.id_column || bool(a.schema) != bool(b.schema)) return false;
  // Past the check above, both schemas are null or both are set, so one null test covers the pair.
  if (!a.schema || a.schema == b.schema) return true;
  const auto& fa = a.schema->fields;
  const auto& fb = b.schema->fields;
  // Lengths and order count too: the same fields listed in another order do not match.
  return std::equal(fa.begin(), fa.end(), fb.begin(), fb.end(),
                    [](const auto& x, const auto& y) { return x.id == y.id && x.name == y.name; });
}

}  // namespace

void FreshTermShares::keep(manifest::term_index::build::Contribution share, schema::LegacyNames names) {
  std::lock_guard l(mu_);
  std::erase_if(held_, [&](const Held& h) { return h.share.superfile_id == share.superfile_id; });
  held_.push_back({std::move(share), std::move(names)});
  while (held_.size() > kFreshTermShares) held_.pop_front();
}

std::optional<manifest::term_index::build::Contribution> FreshTermShares::take(manifest::SuperfileId id,
                                                                               const schema::LegacyNames& names) {
  std::lock_guard l(mu_);
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.share.superfile_id == id; });
  if (it == held_.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator.
  Held taken = std::move(*it);
  held_.erase(it);
  if (!same_names(taken.names, names)) return std::nullopt;
  return std::move(taken.share);
}

}  // namespace korvel::supertable::stamp
