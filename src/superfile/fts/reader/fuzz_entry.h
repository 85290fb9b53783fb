// Entry point of the fuzz target for full-text region open and search: arbitrary bytes
// are opened as a region (checksums off, so mutations reach the decoders behind them)
// and, when they open, searched, matched, counted, walked and expanded. Nothing may
// crash or read out of bounds; every failure must come back as an error value. The
// libFuzzer target in fuzz/ and the mutation smoke test call it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel::superfile::fts::reader::fuzz {

void region_open_and_search(const uint8_t* data, size_t size);

}  // namespace korvel::superfile::fts::reader::fuzz
