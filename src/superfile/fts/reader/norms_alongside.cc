/*
 * Starts up to two background loads, norms and document map, each just when its data is not yet
 * held, and joins them on destruction.
 */
#include "superfile/fts/reader/norms_alongside.h"

namespace korvel::superfile::fts::reader {

NormsAlongside::NormsAlongside(const FtsReader& reader, uint32_t column_id) {
  if (reader.source.is_resident() || column_id >= reader.columns.size()) return;
  const auto& cell = reader.columns[column_id].base_norms;
  const bool norms = cell && !cell->peek();
  const bool map = reader.doc_map && !reader.doc_map.is_held();
  if (!norms && !map) return;
  // Created only once there is work; otherwise the destructor has nothing to join.
  group_.emplace(2);
  if (norms)
    group_->spawn([&reader, column_id](std::stop_token) -> Result<void, NoError> {
      (void)reader.ensure_norms(column_id);
      return {};
    });
  if (map)
    group_->spawn([&reader](std::stop_token) -> Result<void, NoError> {
      (void)reader.doc_map.load();
      return {};
    });
}

// The tasks hold `reader` by reference, so they must finish here.
NormsAlongside::~NormsAlongside() {
  if (group_) (void)group_->join();
}

}  // namespace korvel::superfile::fts::reader
