// MergeInput: one existing superfile a compaction or repair build takes rows from, with
// the rows deleted since it was written and, when its stored columns differ from the
// table's current schema, the map that lines them up. FtsCarryMode: how such a build
// brings an input's full-text index across. The caller owns the input; builds only
// read the reader and the bitmap.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "supertable/schema/physical.h"

class Roaring;

namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::superfile::builder {

struct MergeInput {
  std::optional<supertable::schema::FileSchemaMap> schema_map;  // none: already the builder's schema
  std::shared_ptr<const reader::SuperfileReader> reader;        // the open input
  std::shared_ptr<const ::Roaring> deleted;                     // local rows left out; none or empty: none
};

// Which full-text columns an intake carries (postings and lengths from the input's
// region) and which it re-tokenises from the rows.
enum class FtsCarryMode : uint8_t {
  CarryAll = 0,          // every column carried
  CarryIndexOnly = 1,    // columns whose text is not stored carried, the rest re-tokenised
  RetokenizeAll = 2,     // every column re-tokenised
};

}  // namespace korvel::superfile::builder
