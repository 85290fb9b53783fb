// Adding deleted or replaced row ids to the hidden vector index's deleted-id list, so
// that vector search over the hidden cells leaves those rows out. The list lives in the
// hidden table's manifest; the record is one stamp commit of the union of the stored
// list and the new ids, retried on top of newer states while the hidden table's pointer
// moves. Recording ids already in the list writes nothing, so the record may be redone
// by recovery as often as needed.
#pragma once
#include <span>

#include "supertable/mutations/phase_errors.h"
#include "utils/int128.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::mutations {

// Nothing for a table without a hidden index, without storage, or without ids. A list
// that cannot be decoded is only warned about: no record could ever land on it.
Result<void, TombstonePhaseError> record_hidden_deleted_ids(const table::SupertableInner& table,
                                                            std::span<const StableId> ids);

}  // namespace korvel::supertable::mutations
