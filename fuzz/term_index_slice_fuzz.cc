// Fuzz target: the slice reader must refuse or decode any input cleanly.
// Seed the corpus with objects written by the encoder.
#include <cstddef>
#include <cstdint>

#include "supertable/manifest/term_index/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::supertable::manifest::term_index::fuzz::slice_reader(data, size);
  return 0;
}
