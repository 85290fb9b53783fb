// MutationWriter: a table's single writer with deletes and updates queued beside its
// buffered appends. A delete or update is prepared when it is queued (the predicate
// resolved to row ids on the latest committed state, an update's new rows conformed,
// given ids and encoded) and nothing reaches storage until commit(), which publishes
// the appends, then each queued update, then each queued delete, one at a time and each
// to completion. The first mutation that fails ends the commit: it is dropped (its
// error says whether recovery will still finish it), the ones after it stay queued.
//
// The writer sits below the query layer that resolves predicates, so the queue lives
// here, one layer up, around the writer it holds. Like the writer, it is used by one
// thread at a time and gives the handle's writer flag back when dropped.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/mutations/mutation_error.h"
#include "supertable/table/supertable.h"
#include "supertable/utils/vector_split.h"
#include "supertable/wal/state_doc.h"
#include "supertable/writer/supertable_writer.h"
#include "utils/bytes.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

// A delete waiting for the commit.
struct PendingDeleteEntry {
  std::vector<StableId> target_ids;
  wal::state_doc::WalId wal_id;
  std::string predicate;
};

// An update waiting for the commit, its new rows already encoded.
struct PendingUpdateEntry {
  std::vector<StableId> target_ids;
  wal::state_doc::WalId wal_id;
  std::string predicate;
  ::korvel::utils::Bytes payload;      // the new rows as one Arrow IPC stream
  std::string content_hash;            // BLAKE3-256 of the payload, lower-case hex
  uint32_t new_row_count = 0;
  vector_split::ByteLegs legs;         // of the new rows, for the operation statistics
  manifest::Uuid superfile_id;         // the replacement superfile's (both) ids
  std::vector<wal::state_doc::IdSpan> minted_id_spans;
};

class MutationWriter {
 public:
  // Takes the handle's writer; refused while another writer is outstanding.
  static Result<MutationWriter, error::BuildError> acquire(const table::Supertable& table);

  MutationWriter(MutationWriter&&) noexcept = default;
  MutationWriter& operator=(MutationWriter&&) = delete;

  // Buffers appended rows, as the writer does.
  Result<void, error::BuildError> append(const std::shared_ptr<arrow::RecordBatch>& batch);
  // Queues a delete of the rows `predicate` matches; returns how many it matched.
  Result<uint64_t, MutationError> delete_where(std::string_view predicate);
  // Queues the replacement of the matched rows by `new_rows` (as many rows as matched;
  // columns the table lacks are dropped); returns how many it matched. Nothing is
  // queued when nothing matched.
  Result<uint64_t, MutationError> update_where(std::string_view predicate,
                                               const std::shared_ptr<arrow::RecordBatch>& new_rows);
  // Publishes the appends, then the updates, then the deletes. The stats of every
  // mutation completed, in that order.
  Result<std::vector<MutationStats>, CommitError> commit();

  size_t pending_updates() const { return updates_.size(); }
  size_t pending_deletes() const { return deletes_.size(); }
  writer::SupertableWriter& writer() { return writer_; }

 private:
  MutationWriter(table::Supertable table, writer::SupertableWriter writer)
      : table_(std::move(table)), writer_(std::move(writer)) {}
  Result<void, MutationError> prepare();

  table::Supertable table_;
  writer::SupertableWriter writer_;
  std::deque<PendingUpdateEntry> updates_;  // queue order
  std::deque<PendingDeleteEntry> deletes_;  // queue order
};

}  // namespace korvel::supertable::mutations
