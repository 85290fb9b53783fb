#include "supertable/optimize/compact/carry_over.h"

#include <fmt/format.h>

namespace korvel::supertable::optimize::compact {

namespace {

CompactionError build_error(std::string text) { return CompactionError::make(CompactionError::Kind::Build, std::move(text)); }

// The input's seal as the job holds it now, once the sidecar in storage has been shown
// to be still that seal's: none when the job sealed no sidecar for it and none exists.
// Read under the job's lock, so a re-stamp cannot land between the read and the compare.
Result<std::optional<SealedInput>, CompactionError> unchanged_seal(const wal::WalStore& store, JobSeals& seals,
                                                                   const SuperfileId& id) {
  std::lock_guard l(seals.mu);
  const SealedInput* seal = nullptr;
  for (const auto& s : seals.inputs)
    if (s.superfile_id == id) {
      seal = &s;
      break;
    }
  auto now = store.get_tombstones(id);
  if (!now)
    return unexpected(build_error(fmt::format("re-reading the sidecar of {}: {}", id.to_string(), now.error().to_string())));
  if (!*now && !seal) return std::nullopt;
  if (seals.lost || !*now || !seal || (*now)->etag != seal->etag)
    return unexpected(CompactionError::make(CompactionError::Kind::TombstoneChanged, id.to_string()));
  return *seal;
}

}  // namespace

Result<std::optional<SuperfileId>, CompactionError> carry_tombstones_to_output(
    const SuperfileMerge& strategy, const wal::WalStore& store, const manifest::EntryList& inputs,
    const manifest::EntryList& outputs, JobSeals& seals) {
  if (!strategy.preserves_tombstones() || outputs.empty()) return std::nullopt;
  if (inputs.size() != 1 || outputs.size() != 1)
    return unexpected(build_error(fmt::format(
        "a tombstone-preserving build must be one-in-one-out, got {} input(s) and {} output(s)", inputs.size(),
        outputs.size())));
  const auto& in = *inputs.front();
  const auto& out = *outputs.front();
  KORVEL_TRY_ASSIGN(auto seal, unchanged_seal(store, seals, in.superfile_id));
  if (!seal || seal->tombstones.isEmpty()) return std::nullopt;
  if (out.n_docs != in.n_docs)
    return unexpected(build_error(fmt::format(
        "a tombstone-preserving build changed the document count of {} ({} in, {} out), so its local doc ids moved "
        "and its tombstones no longer describe it",
        in.superfile_id.to_string(), in.n_docs, out.n_docs)));
  wal::TombstonesSidecar sidecar;
  sidecar.deleted = std::move(seal->tombstones);
  if (auto w = store.put_tombstones(out.superfile_id, sidecar, std::nullopt); !w)
    return unexpected(build_error(fmt::format("carrying tombstones onto {}: {}", out.superfile_id.to_string(),
                                              w.error().to_string())));
  return out.superfile_id;
}

}  // namespace korvel::supertable::optimize::compact
