// SupertableReader: a read handle pinned to one snapshot of a table for its whole
// life, whatever later refreshes and commits install; it keeps the table state alive.
// WeakReader holds the table state weakly and turns back into a reader on the same
// snapshot while the table is still open. Both are cheap to copy and usable from any
// thread.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "runtime_metrics/op_stats.h"
#include "supertable/hidden_deleted.h"
#include "supertable/table/supertable.h"
#include "utils/int128.h"

namespace korvel::supertable::tombstones {
class PinnedSidecars;
struct TombstoneSeqView;
}  // namespace korvel::supertable::tombstones

namespace korvel::supertable::table {

class SupertableReader {
 public:
  // Deleted rows are looked up in `tombstones` by the snapshot's own sequence numbers
  // (null: no deletions are seen).
  SupertableReader(SnapshotPtr snapshot, std::shared_ptr<SupertableInner> handle,
                   std::shared_ptr<tombstones::SidecarCache> tombstones);
  // The same with the sequence numbers given.
  SupertableReader(SnapshotPtr snapshot, std::shared_ptr<SupertableInner> handle,
                   std::shared_ptr<tombstones::SidecarCache> tombstones,
                   std::shared_ptr<const tombstones::TombstoneSeqView> seqs);

  const SnapshotPtr& snapshot() const { return snapshot_; }
  const std::shared_ptr<SupertableInner>& handle() const { return handle_; }
  // The handle's sidecar cache seen through this reader's snapshot; null without one.
  const std::shared_ptr<const tombstones::PinnedSidecars>& tombstones() const { return tombstones_; }
  // The I/O accounting context the reader's work is charged to, wherever it runs
  // (null: the running thread's own, if any).
  const runtime_metrics::op_stats::CollectorRef& io_context() const { return io_context_; }

  // The user row ids deleted from the hidden vector index as of this reader's manifest,
  // decoded once per manifest and cached on the handle. The cache only moves forward:
  // a reader on an older manifest decodes its own set and leaves a newer one in place.
  Result<std::shared_ptr<const std::vector<StableId>>, hidden_deleted::HiddenDeletedError>
  hidden_deleted_ids() const;

 private:
  friend class WeakReader;
  friend class Supertable;
  struct Repin {};
  SupertableReader(Repin, SnapshotPtr snapshot, std::shared_ptr<SupertableInner> handle,
                   std::shared_ptr<const tombstones::PinnedSidecars> tombstones,
                   runtime_metrics::op_stats::CollectorRef io_context)
      : snapshot_(std::move(snapshot)),
        handle_(std::move(handle)),
        tombstones_(std::move(tombstones)),
        io_context_(std::move(io_context)) {}

  SnapshotPtr snapshot_;
  std::shared_ptr<SupertableInner> handle_;
  std::shared_ptr<const tombstones::PinnedSidecars> tombstones_;
  runtime_metrics::op_stats::CollectorRef io_context_;
};

class WeakReader {
 public:
  explicit WeakReader(const SupertableReader& r)
      : snapshot_(r.snapshot()), handle_(r.handle()), tombstones_(r.tombstones()), io_context_(r.io_context()) {}
  // A reader on the captured snapshot, or none once the table state is gone.
  std::optional<SupertableReader> upgrade() const;

 private:
  SnapshotPtr snapshot_;
  std::weak_ptr<SupertableInner> handle_;
  std::shared_ptr<const tombstones::PinnedSidecars> tombstones_;
  runtime_metrics::op_stats::CollectorRef io_context_;
};

}  // namespace korvel::supertable::table
