// Fuzz target: opening and probing a vector region must refuse or answer any input
// cleanly. Seed the corpus with regions written by the vector writer (a first line
// holding the krv.vec.columns JSON list selects the column list).
#include <cstddef>
#include <cstdint>

#include "superfile/vector/reader/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::superfile::vector::reader::fuzz::region_open_and_probe(data, size);
  return 0;
}
