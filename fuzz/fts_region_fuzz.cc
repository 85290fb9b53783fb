// Fuzz target: opening and searching a full-text region must refuse or answer any input
// cleanly. Seed the corpus with regions written by the index builder.
#include <cstddef>
#include <cstdint>

#include "superfile/fts/reader/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::superfile::fts::reader::fuzz::region_open_and_search(data, size);
  return 0;
}
