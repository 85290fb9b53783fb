// Entry points of the fuzz targets for the term-index and term-statistics readers
// ("KRVTIDX1", "KRVTSLC1", "KRVTSTA1"). Each decodes arbitrary bytes and, when they
// decode, exercises every reader path over them; none may crash or read out of bounds.
// The libFuzzer targets in fuzz/ and the mutation smoke test call them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel::supertable::manifest::term_index::fuzz {

void root_reader(const uint8_t* data, size_t size);
void slice_reader(const uint8_t* data, size_t size);
void term_stats_reader(const uint8_t* data, size_t size);

}  // namespace korvel::supertable::manifest::term_index::fuzz
