// The document order of a full-text merge build. Above 4096 merged documents, each
// document keeps up to 16 of its rarest useful terms (hashed into 2^22 slots whose
// counters are document frequencies over all inputs and columns), and recursive graph
// bisection over that compact forward index orders the documents so that documents with
// shared terms sit together. The order becomes the merged region's doc-map; the body
// keeps its rows in input order.
//
// Inputs are read only; the counters (16 MiB) and the per-document state (66 bytes)
// live for the call.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/builder/merge_support.h"
#include "superfile/error/build_error.h"
#include "utils/result.h"

namespace korvel::superfile::fts::reader {
class FtsReader;
}

namespace korvel::superfile::builder {

inline constexpr uint32_t kDocOrderMinDocs = 4097;
inline constexpr uint32_t kDocOrderSlotBits = 22;
inline constexpr uint32_t kDocOrderTermsPerDoc = 16;

// The slot of a term (its bytes without the column prefix): the low 22 bits of
// h ^ (h >> 32), h the 64-bit FNV-1a hash.
uint32_t doc_order_slot(std::string_view term);

// Every (term, blob document) pair of one column of a region, term by term in key order.
// `visit` returns nothing; an unreadable dictionary or body is the reader's error text.
Result<void, std::string> for_each_term_doc(const fts::reader::FtsReader& reader, uint32_t column_id,
                                            const std::function<void(std::string_view term, uint32_t doc)>& visit);

// The order of n merged documents, or none (n below 4097, an input without a full-text
// region (null reader), or no document with a useful term). `survivors[i]` is input i's
// survivor remap in local row order, numbered across all inputs.
Result<std::optional<std::vector<uint32_t>>, error::BuildError> merge_doc_order(
    std::span<const std::shared_ptr<const fts::reader::FtsReader>> readers, uint32_t n_fts_columns, uint32_t n,
    std::span<const Remap> survivors);

}  // namespace korvel::superfile::builder
