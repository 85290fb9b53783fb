// Whole-term posting walks for merges: a column's dictionary entries in key order, an
// upper bound of an entry's posting count, and every posting of an entry with its term
// frequency and ascending absolute positions.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "superfile/fts/reader/fts_reader.h"

namespace korvel::superfile::fts::reader {

using utils::terms::DictEntry;

// Up to `max` (term, entry) pairs of `column`, terms >= `start`, in key order.
Result<std::vector<std::pair<std::string, DictEntry>>, FtsError> column_terms_from(
    const utils::terms::TermBlocks& dict, std::string_view column, std::string_view start, size_t max);

// 1 inline, 128 short form, the stored df of a block-form body.
Result<uint64_t, FtsError> term_postings_at_most(const FtsReader& reader, const DictEntry& entry);

using PostingVisitor = std::function<void(uint32_t doc, uint32_t tf, std::span<const uint32_t> positions)>;
// Every posting of one entry of `column_id`, ascending by document (positions empty for a
// column without positions).
Result<void, FtsError> for_each_posting_in(const FtsReader& reader, uint32_t column_id, const DictEntry& entry,
                                           const PostingVisitor& visit);

}  // namespace korvel::superfile::fts::reader
