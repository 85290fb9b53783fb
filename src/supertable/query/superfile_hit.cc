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

std::optional<manifest::Int128> dense_stable_id(const manifest::SuperfileEntry& entry, uint32_t row) {
  if (row >= entry.n_docs) return std::nullopt;
  auto first = dense_id_min(entry);
  if (!first) return std::nullopt;
  return *first + manifest::Int128{row};
}

std::optional<std::vector<manifest::Int128>> dense_stable_ids(const manifest::SuperfileEntry& entry,
                                                              std::span<const uint32_t> rows) {
  auto first = dense_id_min(entry);
  if (!first) return std::nullopt;
  std::vector<manifest::Int128> out;
  out.reserve(rows.size());
  for (uint32_t row : rows) {
    if (row >= entry.n_docs) return std::nullopt;
    out.push_back(*first + manifest::Int128{row});
  }
  return out;
}

}  // namespace korvel::supertable::query
