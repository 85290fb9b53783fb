// NormsAlongside: reads a column's document lengths, and a merged region's document map,
// on other threads while the caller reads postings, over a region read lazily. A search
// needs them all, and each would otherwise be asked for only once the postings are in:
// one more storage round trip. Nothing happens over a resident region or once they are
// loaded. A failed read
// is left for the search's own read of the lengths to report. The destructor waits for
// the read, so the reader must outlive the guard.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime_bridge.h"
#include "superfile/fts/reader/fts_reader.h"

namespace korvel::superfile::fts::reader {

class NormsAlongside {
 public:
  NormsAlongside(const FtsReader& reader, uint32_t column_id);
  ~NormsAlongside();
  NormsAlongside(const NormsAlongside&) = delete;
  NormsAlongside& operator=(const NormsAlongside&) = delete;

 private:
  struct NoError {
    static NoError invariant(std::string_view) { return {}; }
  };
  std::optional<runtime_bridge::TaskGroup<NoError>> group_;
};

}  // namespace korvel::superfile::fts::reader
