// The pending part of a slow vector state read as a set of documents, one per owner: a
// drain's remote checkpoint, and one upload pin per upload set of a split or a repack.
// Processes that hold documents at once each edit only their own, so a stamp of one
// never drops another's pins before that other's commit lands.
//
// Stored forms of the pending metadata:
// - a document alone: its own metadata, the envelope's entries being its entries (what
//   earlier versions wrote; still read, its save time unknown);
// - the set: {"schema":1397771057,"documents":[{"metadata":"<document text>",
//   "since_ms":<unix ms of its save>,"entries":["<superfile id>",...]},...]}, the
//   envelope's entries holding every document's entries, each superfile once.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "supertable/slow_vector_state/slow_vector_state.h"

namespace korvel::supertable::slow_vector_state {

// The "schema" numbers of pending metadata.
inline constexpr uint32_t kDrainCheckpointSchema = 1;
inline constexpr uint32_t kUploadPinSchema = 1380993841;   // "1KPR" as a little-endian u32
inline constexpr uint32_t kPendingSetSchema = 1397771057;  // "1KPS"

// How long a document outlives its last save before a closing stamp drops it: far past
// any pin-to-commit or shard-to-shard interval, so only a dead owner's document goes.
inline constexpr std::chrono::milliseconds kPendingDocumentLease = std::chrono::hours(24);

struct PendingDocument {
  std::vector<uint8_t> metadata;  // the owner's document, unchanged
  EntryList entries;
  uint64_t since_ms = 0;  // when it was saved; 0 when unknown
};

// The "schema" number of any pending metadata; none when it is not a JSON object with
// an unsigned 32-bit "schema".
std::optional<uint32_t> pending_metadata_schema(std::span<const uint8_t> bytes);

// The documents of a stored pending part (none for none). Fails on a set whose text
// does not parse or that names an entry the envelope does not hold.
Result<std::vector<PendingDocument>, std::string> pending_documents(const std::optional<PendingDrainState>& pending);
// The pending part holding `documents` in the set form; none when there is none.
std::optional<PendingDrainState> pending_of(const std::vector<PendingDocument>& documents);

// The wall clock in unix milliseconds, the `since_ms` of a document saved now.
uint64_t pending_now_ms();

// Drops the upload pins every entry of which `listed` holds: their commit landed, and
// the manifest keeps those superfiles now (an empty pin keeps nothing).
void drop_spent_pins(std::vector<PendingDocument>& documents, const EntryList& listed);

}  // namespace korvel::supertable::slow_vector_state
