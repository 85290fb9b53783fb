// Turning a built shard into what a publish consumes: the manifest entry that lists it
// (statistics, summaries, subsection offsets, layout, physical schema), the data object
// to upload, the copies the caches receive after the commit and the superfile's
// contribution to the term index. Which optional pieces exist follows the table
// options: an upload and a contribution (with full-text columns) only with a storage
// provider; a disk-cache copy only with a storage provider, a disk cache and write-time
// warm-up on; an in-process reader-cache copy otherwise. Every byte view shares the
// built bytes; nothing is copied.
//
// Preparation is synchronous and touches no storage (except prepare_superfile_uploading,
// which writes the data object meanwhile); many preparations run at once on the writer
// pool against one shared snapshot.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/manifest/term_index/build.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/writer/shard_build.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::supertable::writer {

using manifest::EntryPtr;
using manifest::SuperfileUri;
using manifest::term_index::build::Contribution;

struct PreparedSuperfile {
  std::optional<std::pair<SuperfileUri, Bytes>> pending_store_insert;  // in-process reader cache
  // The reader the preparation opened over those bytes with every checksum verified: the
  // cache can take it instead of verifying the same bytes again. None when unverified.
  std::shared_ptr<superfile::reader::SuperfileReader> verified_reader;
  std::optional<std::pair<SuperfileUri, Bytes>> disk_cache_insert;     // disk cache warm-up
  std::optional<Contribution> contribution;                            // term-index share
  EntryPtr entry;                                                      // always set
  std::optional<std::pair<std::string, Bytes>> upload;                 // (object key, bytes)
  superseded::UploadLeasePtr hold;  // the registration of an object already written, if any
};

// Prepares `shard` against `snapshot` for the table whose state is `table`. `stem` is
// an already key-safe source stem or none. Nothing for a shard without rows. `fixed_id`
// names the superfile (both its id and its uri) instead of two fresh random ids: a
// rebuild of the same rows after a crash then lands under the same name. A walk of the
// full-text region for the term-index share runs on up to `walk_threads` runners, and
// with more than one the checksums are verified on korvel-io beside it: many
// preparations at once keep one thread each, a lone large merge output takes the spare
// CPUs.
Result<std::optional<PreparedSuperfile>, BuildError> prepare_superfile_named(
    const table::SupertableInner& table, const manifest::ManifestSnapshot& snapshot, ShardOutput shard,
    std::optional<std::string> stem, std::optional<manifest::Uuid> fixed_id = std::nullopt, size_t walk_threads = 1);
// The same with fresh ids, writing the data object on korvel-io while the rest of the
// preparation runs, so its syncs overlap the term-index walk. A written object leaves
// the result without an upload piece and with a hold on its registration; a failed
// write keeps the piece, so the commit writes it again and reports.
Result<std::optional<PreparedSuperfile>, BuildError> prepare_superfile_uploading(
    const table::SupertableInner& table, const manifest::ManifestSnapshot& snapshot, ShardOutput shard,
    std::optional<std::string> stem);
// The same against the table's current snapshot, without a stem.
Result<std::optional<PreparedSuperfile>, BuildError> prepare_superfile(const table::SupertableInner& table,
                                                                        ShardOutput shard);

// The vector layout the built footer records; Ivf when the footer cannot be read.
superfile::builder::VectorLayout read_vector_layout_from_bytes(const ShardOutput& shard);

// A copy of `entry` with fresh copies of its maps and offsets, an empty partition key
// and `hint` as partition hint when given (else the entry's own).
EntryPtr finish_superfile_entry(EntryPtr entry, std::optional<uint32_t> hint);

}  // namespace korvel::supertable::writer
