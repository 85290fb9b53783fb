// Fuzz target: opening and probing a vector region must refuse or answer any input
// cleanly, whatever its footer's column list says. An input is that list (the
// krv.vec.columns JSON) on a first line, then the region; the seeds are one-column and
// multi-cell regions written by the engine's writers, so mutations reach the list's
// dimension, metric and seed as well as the region's bytes.
#include <cstddef>
#include <cstdint>

#include "superfile/vector/reader/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::superfile::vector::reader::fuzz::region_open_and_probe(data, size);
  return 0;
}
