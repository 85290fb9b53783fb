// The remote checkpoint of a drain epoch and the upload pins of the split pass. Both
// are documents of the pending part of the hidden table's slow vector state
// (`slow_vector_state/pending_set.h`): JSON metadata beside the superfile entries it
// keeps from the storage sweep (the sweep keeps every entry listed there). The part
// holds at most one drain checkpoint and one pin per upload set, of any process; each
// owner edits only its own document, so no process drops another's pins. The
// metadata's "schema" number tells them apart: 1 for a drain checkpoint, 1380993841
// ("1KPR" as a little-endian u32) for a pin.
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
#include "supertable/slow_vector_state/pending_set.h"
#include "supertable/table_error.h"
#include "supertable/writer/commit_list_metadata.h"
#include "supertable/writer/commit_loop.h"
#include "supertable/writer/upload.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::drain {

using slow_vector_state::kDrainCheckpointSchema;
using slow_vector_state::kUploadPinSchema;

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

// The checkpoint in the hidden table's pending part: none when the table names no slow
// vector state or the part holds no document but upload pins.
Result<std::optional<DrainRemoteState>, error::BuildError> load_drain_remote_checkpoint(
    const table::SupertableInner& hidden);
// Puts `state` in place of the drain checkpoint of the pending part, pins kept (a
// committed stamp of the hidden table).
Result<void, error::BuildError> save_drain_remote_checkpoint(const std::shared_ptr<table::SupertableInner>& hidden,
                                                             const DrainRemoteState& state);
// Removes the drain checkpoint from the pending part, pins kept.
Result<void, error::BuildError> clear_drain_checkpoint(const std::shared_ptr<table::SupertableInner>& hidden);

// The pin's metadata: exactly {"schema":1380993841}.
std::vector<uint8_t> upload_pin_metadata();
// Records `superfiles` as a pin of their own in the pending part before their objects
// are uploaded, so a sweep in any process keeps them until the commit lists them (that
// commit, or any later one, drops the pin then).
Result<void, error::BuildError> pin_uploaded_superfiles(const std::shared_ptr<table::SupertableInner>& hidden,
                                                        manifest::EntryList superfiles);
// Removes the pin of `pinned` after `failure` ended the publish; returns `failure`
// unchanged.
error::BuildError unpin_after_failed_publish(error::BuildError failure,
                                             const std::shared_ptr<table::SupertableInner>& hidden,
                                             const manifest::EntryList& pinned);

// Pins the batch's entries, uploads and commits the batch, and unpins when that fails.
Result<void, error::BuildError> publish_pinned(const std::shared_ptr<table::SupertableInner>& hidden,
                                               writer::CommitListMetadata metadata, writer::SuperfilePublishBatch batch,
                                               writer::CommitGuard guard);

}  // namespace korvel::supertable::drain
