// Sorted merge of existing full-text regions into a build, one column at a time: every
// input's dictionary is walked in chunks of terms, the inputs meet in a min-heap in term
// order, and each term's postings are read from the inputs that hold it, renumbered into
// the build's document ids (dropped rows left out) and re-encoded. Encoding runs in
// batches of terms on the CPU pool of the calling thread (the default pool off the
// pools); the results are handed back on the calling thread in term order.
//
// Memory stays bounded whatever the dictionaries hold: one chunk per input, one batch of
// terms (limited by count and by an upper bound of its postings) and that batch's
// encoded results. The inputs' readers must outlive the call.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "superfile/fts/builder.h"
#include "superfile/fts/term_body.h"

namespace korvel::superfile::fts::builder {

struct MergeLimits {
  size_t chunk_terms = 4096;             // dictionary entries fetched per input at a time
  size_t batch_terms = 65536;            // terms encoded per batch at most
  uint64_t batch_postings = 16777216;    // postings per batch, by their upper bounds
  size_t release_work_bytes = 16777216;  // a worker's term buffers are freed above this
};

// Whether a batch holding `terms` terms whose bounds add up to `total` must run before a
// term of bound `bound` joins it: the term would take a non-empty batch past the limit.
bool batch_full_before(const MergeLimits& l, size_t terms, uint64_t total, uint64_t bound);
// Whether the batch must run once a term has joined it.
bool batch_full_after(const MergeLimits& l, size_t terms, uint64_t total);

// One merged term: its dictionary entry or encoded form, with the encoded bytes owned.
struct MergedTerm {
  term_body::EncodedTerm enc;
  std::vector<uint8_t> term_bytes;       // short and block forms
  std::vector<uint8_t> positions_bytes;  // block form of a positional column
};

// Writes one merged term; called in term order on the thread that called merge_column.
using MergedTermWriter = std::function<Result<void, BuildError>(std::string_view term, MergedTerm& merged)>;

// Merges column `column` (its id in every input) and writes each term that keeps a
// posting. The workers' encode profiles are added to `profile`, whose `enabled` flag they
// take. Failures: an input without a full-text index is BatchReadError; an input that
// cannot be read is the I/O error "fts sorted merge: {}"; a term that is not UTF-8 is
// "fts sorted merge: non-utf8 term"; encode and write errors pass through.
Result<void, BuildError> merge_column(const std::vector<SortedInput>& inputs, uint32_t column,
                                      std::string_view column_name, const term_body::ColumnStats& stats,
                                      bool positional, term_body::FinishProfile& profile,
                                      const MergedTermWriter& write, const MergeLimits& limits = {});

}  // namespace korvel::superfile::fts::builder
