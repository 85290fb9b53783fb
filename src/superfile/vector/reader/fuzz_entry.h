// Entry point of the fuzz target for vector region open and probe: arbitrary bytes are
// opened as a version-1 or version-2 region (eagerly with checksums off, and lazily),
// and, when they open, every column is searched over all its clusters, scanned and
// reranked, and its views and stable ids read. Nothing may crash or read out of bounds;
// every failure must come back as an error value. The libFuzzer target in fuzz/ and
// the mutation smoke test call it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel::superfile::vector::reader::fuzz {

// `columns_json` is the footer's column list to open the bytes with.
void region_open_and_probe(const uint8_t* data, size_t size, const std::string& columns_json);
// The fuzz target's form: the column list is taken from the bytes' first line when it
// starts with '[', else a fixed one-column list of dimension 16.
void region_open_and_probe(const uint8_t* data, size_t size);

}  // namespace korvel::superfile::vector::reader::fuzz
