// Compare-and-set edits of one superfile's tombstone sidecar, as the tombstone phase
// makes them: adding deleted rows (telling the caller which of them another writer had
// already deleted) and clearing rows an update that undoes itself had deleted. A live
// compaction seal stops either edit; a stale one is taken over only when the caller
// says the superfile is still listed.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "supertable/mutations/phase_errors.h"
#include "supertable/wal/wal_store.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

enum class SidecarWrite { Applied, Sealed };

struct SidecarEdit {
  SidecarWrite write = SidecarWrite::Applied;
  // Rows of the request whose bit was already set in the sidecar the write replaced.
  std::vector<uint32_t> already_set;
};

// A sidecar as read: none when it does not exist.
using SidecarRead = std::optional<wal::SidecarWithEtag>;

// Adds `rows` to one superfile's sidecar, at most 10 compare-and-set attempts. A seal
// younger than `stale_after` is live (Sealed, nothing written); an older one is taken
// over only when `may_take_over` says the superfile is still listed. `first`, when
// given, is the sidecar as the caller just read it, taken for the first attempt.
Result<SidecarEdit, TombstonePhaseError> cas_tombstone_bits(const wal::WalStore& store,
                                                            const manifest::SuperfileId& superfile,
                                                            std::span<const uint32_t> rows,
                                                            std::chrono::milliseconds stale_after,
                                                            const std::function<bool()>& may_take_over,
                                                            const SidecarRead* first = nullptr);

// Clears `rows` from one superfile's sidecar under the same rules; a missing sidecar is
// left missing.
Result<SidecarWrite, TombstonePhaseError> cas_clear_bits(const wal::WalStore& store,
                                                         const manifest::SuperfileId& superfile,
                                                         std::span<const uint32_t> rows,
                                                         std::chrono::milliseconds stale_after,
                                                         const std::function<bool()>& may_take_over);

// The label of a batch of (position, target id) pairs: its distinct ids, ascending.
std::string pending_batch_label(std::span<const std::pair<size_t, StableId>> batch);
// Total sleep of `limit` consecutive sealed retries, in milliseconds.
uint64_t sealed_retry_budget_ms(uint32_t limit);
// Warns once per process when that budget does not outlast the seal staleness threshold.
void warn_if_budget_cannot_outlast_seal(uint32_t limit, std::chrono::milliseconds threshold);

}  // namespace korvel::supertable::mutations
