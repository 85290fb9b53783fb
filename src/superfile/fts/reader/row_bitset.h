// Row bitsets of one full-text region (bit d mod 64 of word d div 64 stands for blob
// document d), the OR of a term's documents into one, and the two unscored AND kernels:
// how many documents hold every term, and which. The kernels consume their cursors.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "superfile/fts/reader/term_cursor.h"

namespace korvel::superfile::fts::reader {

using RowBitset = std::vector<uint64_t>;

// Words covering documents 0..largest.
inline size_t bitset_words_for(uint32_t largest) { return size_t{largest} / 64 + 1; }

// Sets the bit of every document of the cursor's term, reading its blocks directly
// (bitset blocks are ORed word-wise); the cursor's position is left alone. A block that
// does not decode, or that reaches past `words`, is malformed.
Result<void, FtsError> or_cursor_into_bitset(std::span<uint64_t> words, const TermCursor& cursor,
                                             std::span<uint32_t, 128> scratch);

// The number of documents holding every cursor's term (0 without cursors).
Result<uint64_t, FtsError> count_and_intersect(std::vector<TermCursor> cursors);

// The documents holding every cursor's term, ascending (empty without cursors).
Result<std::vector<uint32_t>, FtsError> collect_and_intersect(std::vector<TermCursor> cursors);

}  // namespace korvel::superfile::fts::reader
