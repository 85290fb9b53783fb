// Whole-column posting walks for merges, carries and summaries: a chunk of a column's
// dictionary, an upper bound of an entry's posting count, every posting of one entry,
// every posting of every term, and every (term, document) pair without frequencies.
//
// All walks are synchronous: each range read blocks the calling thread (a build or merge
// pool thread). They read the reader only, so several threads may walk one reader at
// once. The first error ends a walk; what was handed out before stays with the caller.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "superfile/fts/reader/fts_reader.h"
#include "utils/function_ref.h"

namespace korvel::superfile::fts::reader {

using utils::terms::DictEntry;

// Up to `max` (term, entry) pairs of `column`, terms >= `start`, in key order.
Result<std::vector<std::pair<std::string, DictEntry>>, FtsError> column_terms_from(
    const utils::terms::TermBlocks& dict, std::string_view column, std::string_view start, size_t max);

// 1 inline, 128 short form (nothing read), the stored df of a block-form body (4 bytes
// read, "fts/merge df").
Result<uint64_t, FtsError> term_postings_at_most(const FtsReader& reader, const DictEntry& entry);

using PostingVisitor = std::function<void(uint32_t doc, uint32_t tf, std::span<const uint32_t> positions)>;
// Every posting of one entry of `column_id`, ascending by document; positions are absolute
// and ascending (empty for a column without positions).
Result<void, FtsError> for_each_posting_in(const FtsReader& reader, uint32_t column_id, const DictEntry& entry,
                                           const PostingVisitor& visit);

using PostingBlockVisitor = utils::FunctionRef<void(std::span<const uint32_t> docs, std::span<const uint32_t> tfs,
                                                    std::span<const uint32_t> positions)>;
// The same postings a block at a time, for walks that handle many at once: documents
// ascending, their frequencies, and their positions (absolute, ascending within each
// document) back to back in document order (empty for a column without positions).
Result<void, FtsError> for_each_posting_block_in(const FtsReader& reader, uint32_t column_id, const DictEntry& entry,
                                                 PostingBlockVisitor visit);

using TermPostingCallback = std::function<Result<void, FtsError>(
    std::string_view term, uint32_t doc, uint32_t tf, std::span<const uint32_t> positions)>;
// Every posting of every term of the column, terms in key order; a callback error ends
// the walk with it.
Result<void, FtsError> for_each_term_posting(const FtsReader& reader, uint32_t column_id,
                                             const TermPostingCallback& callback);

// Whether to read a term's documents (false passes over it without any read).
using TermHook = std::function<Result<bool, FtsError>(std::string_view term)>;
using DocHook = std::function<Result<void, FtsError>(uint32_t doc)>;
// Every term of the column in key order, and for each accepted one its documents,
// ascending; block bodies are decoded as ids only and positions are never read.
Result<void, FtsError> for_each_term_doc(const FtsReader& reader, uint32_t column_id, const TermHook& term_hook,
                                         const DocHook& doc_hook);

}  // namespace korvel::superfile::fts::reader
