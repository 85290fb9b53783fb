// The remote checkpoint of a drain epoch and the upload pins of the split pass. Both
// live in the single pending slot of the hidden table's slow vector state: JSON
// metadata beside the superfile entries it keeps from the storage sweep (the sweep
// keeps every entry listed there). The metadata's "schema" number tells them apart:
// 1 for a drain checkpoint, 1380993841 ("1KPR" as a little-endian u32) for a pin.
//
// A drain saves its checkpoint (its plan) before any work and again after every packed
// shard it uploads, so a drain stopped anywhere can be resumed by any process from
// storage: it validates the plan against the tables, heads the recorded shards and
// builds only the missing ones. The split batch and the bulk repack pin the entries
// they are about to upload and unpin after a failed publish.
//
// Documents are read strictly: every listed key is required and a key given twice is
// refused; unknown keys are ignored.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "supertable/drain/drain_plan.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/table_error.h"
#include "supertable/writer/commit_list_metadata.h"
#include "supertable/writer/commit_loop.h"
#include "supertable/writer/upload.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::drain {

inline constexpr uint32_t kDrainCheckpointSchema = 1;
inline constexpr uint32_t kUploadPinSchema = 1380993841;

// One source superfile of a plan; ids in hyphenated lower-case form.
struct DrainCheckpointSource {
  std::string superfile_id;
  std::string uri;
  uint64_t birth_version = 0;
  bool operator==(const DrainCheckpointSource&) const = default;
};
DrainCheckpointSource drain_checkpoint_source(const manifest::SuperfileEntry& entry);

// One packed shard uploaded by the epoch: its number (cell mod W), its superfile and
// the rows it added to each of its cells (ascending cell).
struct DrainRemoteShard {
  uint32_t shard_id = 0;
  std::string superfile_id;
  std::vector<std::pair<uint32_t, uint32_t>> cell_counts;
};

struct DrainRemoteCheckpoint {
  uint32_t schema = kDrainCheckpointSchema;
  std::string epoch_id;
  std::string options_hash;
  std::vector<DrainCheckpointSource> sources;      // plan order
  std::vector<std::vector<uint64_t>> batch_layout;  // birth versions per batch
  uint64_t shard_count = 0;
  std::vector<DrainRemoteShard> completed_shards;  // by shard_id
};

// The checkpoint with the entries of its completed shards (one each).
struct DrainRemoteState {
  DrainRemoteCheckpoint checkpoint;
  manifest::EntryList entries;
};

std::vector<uint8_t> encode_drain_remote_checkpoint(const DrainRemoteCheckpoint& c);
// The decoder's message on failure.
Result<DrainRemoteCheckpoint, std::string> decode_drain_remote_checkpoint(std::span<const uint8_t> bytes);

// The "schema" number of any pending metadata; none when it is not a JSON object with
// an unsigned 32-bit "schema".
std::optional<uint32_t> pending_metadata_schema(std::span<const uint8_t> bytes);

// The batch layout of a plan.
std::vector<std::vector<uint64_t>> batch_layout(const std::vector<DrainBatch>& plan);

// The checkpoint in the hidden table's pending slot: none when the table names no slow
// vector state, the state has no pending part, or the part is an upload pin.
Result<std::optional<DrainRemoteState>, error::BuildError> load_drain_remote_checkpoint(
    const table::SupertableInner& hidden);
// Replaces the pending slot with `state` (a committed stamp of the hidden table).
Result<void, error::BuildError> save_drain_remote_checkpoint(const std::shared_ptr<table::SupertableInner>& hidden,
                                                             const DrainRemoteState& state);
// Empties the pending slot.
Result<void, error::BuildError> clear_pending_slot(const std::shared_ptr<table::SupertableInner>& hidden);

// The pin's metadata: exactly {"schema":1380993841}.
std::vector<uint8_t> upload_pin_metadata();
// Records `superfiles` in the pending slot before their objects are uploaded, so a
// sweep in any process keeps them until the commit lists them.
Result<void, error::BuildError> pin_uploaded_superfiles(const std::shared_ptr<table::SupertableInner>& hidden,
                                                        manifest::EntryList superfiles);
// Clears the pin after `failure` ended the publish; returns `failure` unchanged.
error::BuildError unpin_after_failed_publish(error::BuildError failure,
                                             const std::shared_ptr<table::SupertableInner>& hidden);

// Pins the batch's entries, uploads and commits the batch, and unpins when that fails.
Result<void, error::BuildError> publish_pinned(const std::shared_ptr<table::SupertableInner>& hidden,
                                               writer::CommitListMetadata metadata, writer::SuperfilePublishBatch batch,
                                               writer::CommitGuard guard);

}  // namespace korvel::supertable::drain
