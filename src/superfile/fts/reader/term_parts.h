// One term's top k over several posting lists at once (one list per superfile of a
// table), as if they were one list: every list's blocks are scored in one order of
// descending bound across all of them, into one heap, and the walk stops at the first
// bound its bar lies strictly above. Scoring each list on its own to its own k, as a
// kernel per superfile does, lets the first lists fill k each before the bar rises; at
// k = 100 over twenty lists that scores several times the postings the answer needs.
//
// A part is opened (its cursor built) only when the walk reaches its ceiling, so parts
// whose ceiling the bar has passed cost nothing. Documents take the heap's place as
// `offset` + document, so equal scores rank by that order: the caller picks offsets
// that follow its tie order (a table's stable ids). Blocking, single-threaded.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>
#include <span>
#include <string>

#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/kernels.h"
#include "superfile/fts/reader/top_k.h"

class Roaring;

namespace korvel::superfile::fts::reader {

// One list of the walk. Without a cursor (the term is absent) it adds nothing. The
// cursor is built in place: it carries its posting buffers inline, so each move of it
// copies them.
struct TermPart {
  std::vector<TermCursor> cursor;  // none or one
  // Or, without a cursor, postings the walk scores whole as it reaches the part: a short
  // list's body (decoded into the walk's own buffers) or one inline posting.
  struct Whole {
    Bytes body;  // a short-form body; empty for the inline posting
    uint32_t doc = 0;
    uint32_t tf = 0;
    std::optional<float> global_idf;
    uint32_t region_docs = 0;
    bool positions = false;
  };
  std::optional<Whole> whole;
  std::shared_ptr<const ColumnNorms> norms;
  std::shared_ptr<const ::Roaring> deny;  // the list's documents that never enter (may be null)
  uint64_t offset = 0;
  // The list's documents lie below this; one at or past it (a corrupt list) ends the
  // walk without an answer, since its place would fall among the next part's.
  uint32_t docs = std::numeric_limits<uint32_t>::max();
};

// Into `part`: the scored cursor of `term` (one term) in `reader`'s column as the
// single-term kernel builds it (a short list without its bound: it is scored whole; a
// block list with no block decoded yet: the walk decodes the ones it scores), with the
// column's norms; no cursor when the term is absent.
Result<void, FtsError> single_term_part(const FtsReader& reader, const std::string& column,
                                        const std::vector<std::string>& term, const GlobalIdf* global_idf,
                                        const FetchedTermMemo* memo, TermPart& part);

// Where a superfile's own dictionary has the term (as the table's term index recorded it),
// with a block or short list's body read already.
struct LocatedBody {
  enum class Form : uint8_t { Inline, Short, Blocks };
  Form form = Form::Inline;
  uint32_t doc = 0;      // inline
  uint32_t payload = 0;  // inline: tf, or the single position of a positional column
  Bytes body;            // short or blocks
};

// Into `part`: the term's postings from `at`, as single_term_part gives them (the same
// scores), without a memo or the dictionary: a block list's cursor, or a short list or
// an inline posting left whole for the walk to score.
Result<void, FtsError> located_term_part(const FtsReader& reader, uint32_t column_id, std::optional<float> global_idf,
                                         LocatedBody at, TermPart& part);

// Opens part i into the given value; false aborts the walk (the caller keeps the reason).
using OpenTermPart = std::function<bool(size_t, TermPart&)>;

// The k best (offset + document, score) of the parts, best first, equal scores by the
// lower place; `ceilings[i]` bounds every score of part i (NaN: unknown, never passed).
// None when `open` aborted or a document lay outside its part. Places must fit 32 bits.
Result<std::optional<Hits>, FtsError> top_k_over_parts(std::span<const float> ceilings, const OpenTermPart& open,
                                                       uint64_t k);

}  // namespace korvel::superfile::fts::reader
