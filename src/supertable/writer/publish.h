// The publish of a batch of freshly built superfiles: their entries committed with the
// commit's list metadata through the retry loop, the committed snapshot installed in
// the handle, then the caches filled with the new bytes so the first reads need not
// fetch them back. An in-memory table (no storage) has no pointer: the next snapshot is
// built directly and its superfiles live in the in-process reader cache.
#pragma once
#include <memory>

#include "supertable/table_error.h"
#include "supertable/writer/commit_list_metadata.h"
#include "supertable/writer/commit_loop.h"
#include "supertable/writer/upload.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::writer {

// Success once the handle's snapshot lists the batch's entries; nothing happens for a
// batch without entries. Only the commit can fail the publish: the cache steps after
// the install are best effort. Two publishes of one in-memory table must not overlap.
// `guard` checks the state every attempt builds on (none: no check).
Result<void, error::BuildError> persist_superfile_publish_batch(const std::shared_ptr<table::SupertableInner>& table,
                                                                CommitListMetadata metadata,
                                                                SuperfilePublishBatch batch, CommitGuard guard = {});

}  // namespace korvel::supertable::writer
