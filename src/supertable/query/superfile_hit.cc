#include "supertable/query/superfile_hit.h"

namespace korvel::supertable::query {

std::optional<manifest::Int128> dense_id_min(const manifest::SuperfileEntry& entry) {
  if (entry.vector_layout == manifest::VectorLayout::MultiCellIvf || entry.n_docs == 0) return std::nullopt;
  manifest::Int128 span = 0;
  if (__builtin_sub_overflow(entry.id_max, entry.id_min, &span) || __builtin_add_overflow(span, 1, &span))
    return std::nullopt;
  if (span <= 0 || static_cast<unsigned __int128>(span) != entry.n_docs) return std::nullopt;
  return entry.id_min;
}

}  // namespace korvel::supertable::query
