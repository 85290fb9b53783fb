#include "superfile/fts/reader/norms_alongside.h"

namespace korvel::superfile::fts::reader {

NormsAlongside::NormsAlongside(const FtsReader& reader, uint32_t column_id) {
  if (reader.source.is_resident() || column_id >= reader.columns.size()) return;
  const auto& cell = reader.columns[column_id].base_norms;
  if (!cell || cell->peek()) return;
  group_.emplace(1);
  group_->spawn([&reader, column_id](std::stop_token) -> Result<void, NoError> {
    (void)reader.ensure_norms(column_id);
    return {};
  });
}

NormsAlongside::~NormsAlongside() {
  if (group_) (void)group_->join();
}

}  // namespace korvel::superfile::fts::reader
