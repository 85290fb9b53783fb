// What an open of a superfile is for, and which tier served it. One vocabulary for the
// reader cache, the disk store, the cold fetch and the query fan-out.
#pragma once
#include <cstdint>

namespace korvel::supertable::reader_cache {

enum class ReadIntent : uint8_t {
  Query = 0,  // a search read: served by the cold-fetch mode, charged block by block when lazy
  Full = 1,   // a search read whose lazy copy is charged its whole size up front
  Load = 2,   // maintenance: needs whole local bytes; never served lazily, never streamed
};

enum class OpenTier : uint8_t {
  Memory = 0,     // an entry already in the store (or the in-process reader cache)
  Disk = 1,       // a local whole or holed copy from the cache directory
  Lazy = 2,       // an existing lazily filled entry
  Source = 3,     // fetched from storage
  Coalesced = 4,  // waited on another caller's resolution
  Streamed = 5,   // budget exhausted: opened straight from storage, outside the cache
};

}  // namespace korvel::supertable::reader_cache
