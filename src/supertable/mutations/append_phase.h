// The append phase of an update: the replacement rows stored beside the write-ahead
// document are published as exactly one new superfile, named by the document's
// preallocated superfile id (used as both its id and its uri), and the document moves
// to APPENDED. Everything the build needs is fixed by the document (rows, row ids,
// name), so a re-run after a crash rebuilds the same superfile under the same name, or,
// when the manifest already lists it, only advances the document.
//
// The superfile object is written create-only: when an earlier run already stored it,
// the entry is derived from the stored bytes instead, so the manifest never describes
// bytes other than those in storage. The lease is renewed before the upload and before
// each commit attempt; a lost lease stops the phase. An update never grows the schema:
// columns the table lacks are dropped from the rows.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime_metrics/op_stats.h"
#include "supertable/mutations/phase_errors.h"
#include "supertable/wal/state_doc.h"
#include "supertable/wal/wal_store.h"
#include "utils/bytes.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::mutations {

using wal::state_doc::WalStateDoc;

struct AppendOutcome {
  WalStateDoc doc;  // as stored, state APPENDED
  std::string etag;
  bool appended = false;  // false when the superfile was listed already
};

Result<AppendOutcome, AppendPhaseError> run_append_phase(const runtime_metrics::op_stats::CollectorRef& stats,
                                                         const std::shared_ptr<table::SupertableInner>& handle,
                                                         const wal::WalStore& store, WalStateDoc doc, std::string etag);

// Writes the document as APPENDED over `etag` unless it is APPENDED already.
Result<std::pair<WalStateDoc, std::string>, AppendPhaseError> advance_to_appended_if_needed(const wal::WalStore& store,
                                                                                           WalStateDoc doc,
                                                                                           std::string etag);

// The one record batch of a row payload.
Result<std::shared_ptr<arrow::RecordBatch>, AppendPhaseError> decode_ipc_batch(const ::korvel::utils::Bytes& payload,
                                                                               const wal::state_doc::WalId& wal);
// The row payload of a batch: an Arrow IPC stream of exactly that one batch.
Result<::korvel::utils::Bytes, std::string> encode_record_batch_ipc(const std::shared_ptr<arrow::RecordBatch>& batch);

}  // namespace korvel::supertable::mutations
