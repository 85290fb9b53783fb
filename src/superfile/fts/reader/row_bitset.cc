/*
 * Sets a term's documents in a bitset and intersects several terms, either to count or to list the
 * common documents. Counting picks between two plans: whole-term bitsets ANDed word by word when
 * even the rarest term is frequent, or probing the other cursors for each document of one lead
 * term. Listing keeps the cursors side by side and moves them forward together. A cursor that
 * meets a bad block ends like one that has run out, so both intersections ask for faults before
 * they return a result.
 */
#include "superfile/fts/reader/row_bitset.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "superfile/fts/reader/kernels.h"

namespace korvel::superfile::fts::reader {

namespace {
// Document 70 goes to word 1, bit 6. The bound is tested by word, so an id in the unused upper
// bits of the last word passes; a caller with a tighter limit must test it separately.
Result<void, FtsError> set_bit(std::span<uint64_t> words, uint32_t d) {
  if (size_t{d} / 64 >= words.size())
    return unexpected(FtsError::malformed("fts posting names a document past the blob's end"));
  words[d / 64] |= uint64_t{1} << (d % 64);
  return {};
}

Result<void, FtsError> faults(const std::vector<TermCursor>& cs) {
  if (auto f = first_fault(cs)) return unexpected(*f);
  return {};
}
}  // namespace

// Works from the block bytes and not the cursor's position, so it covers the whole term wherever
// the cursor stands. On an error, bits set by earlier blocks or documents stay in `words`, and the
// caller has to discard them.
Result<void, FtsError> or_cursor_into_bitset(std::span<uint64_t> words, const TermCursor& c,
                                             std::span<uint32_t, 128> scratch) {
  if (auto f = c.fault_error()) return unexpected(*f);
  if (c.resident()) {
    for (uint32_t d : c.resident_docs()) KORVEL_TRY(set_bit(words, d));
    return {};
  }
  const auto body = c.body().span();
  for (size_t k = 0; k < c.n_blocks(); ++k) {
    const BlockRef& r = c.block_ref(k);
    const auto bytes = body.subspan(r.start, r.end - r.start);
    // Stays empty for the first block, which keeps "no previous block" distinct from "previous
    // block ended on document 0".
    std::optional<uint32_t> prev;
    if (k > 0) prev = c.block_ref(k - 1).last_doc;
    auto h = posting::BlockHeader::parse(bytes, prev);
    if (!h) return unexpected(FtsError::malformed(fmt::format("postings block {} does not decode: {}", k, h.error())));
    if (h->kind == posting::kBitset) {
      // Words from `base` to the block's last document; checked before any OR.
      if (r.last_doc < h->base || h->base % 64 != 0)
        return unexpected(FtsError::malformed(fmt::format("postings block {} bitset range is inconsistent", k)));
      // With base 128 and last document 300 this is 172 / 64 + 1 = 3 words, covering documents 128
      // to 319. The test above keeps the subtraction from wrapping.
      const size_t nw = (r.last_doc - h->base) / 64 + 1;
      if (h->header_len + 8 * nw > bytes.size())
        return unexpected(FtsError::malformed(fmt::format("postings block {} bitset runs past the block", k)));
      const size_t w0 = h->base / 64;
      if (w0 + nw > words.size())
        return unexpected(FtsError::malformed("fts posting names a document past the blob's end"));
      const uint8_t* src = bytes.data() + h->header_len;
      uint64_t pop = 0, first_word = 0, last_word = 0;
      // memcpy is used because the words may start at an unaligned byte. The length test above
      // guarantees at least these bytes.
      std::memcpy(&first_word, src, 8);
      std::memcpy(&last_word, src + 8 * (nw - 1), 8);
      for (size_t i = 0; i < nw; ++i) {
        uint64_t w;
        std::memcpy(&w, src + 8 * i, 8);
        pop += static_cast<uint64_t>(std::popcount(w));
      }
      // The bits must be the block's postings: its count, above the previous block,
      // ending on its skip entry's last document.
      const uint32_t first = h->base + static_cast<uint32_t>(first_word ? std::countr_zero(first_word) : 0);
      // For base 128, three words and a highest set bit of 44 in the last one: 128 + 128 + 44 =
      // 300. The sum is 64 bits wide, so a base near the top of the id range cannot wrap into a
      // false match.
      const uint64_t last = uint64_t{h->base} + 64 * (nw - 1) + (last_word ? 63 - std::countl_zero(last_word) : 0);
      if (pop != h->count || !first_word || !last_word || last != r.last_doc || (prev && first <= *prev))
        return unexpected(FtsError::malformed(fmt::format("postings block {} bitset does not match its header", k)));
      // A second pass on purpose: the words are ORed only after the block as a whole has matched
      // its header.
      for (size_t i = 0; i < nw; ++i) {
        uint64_t w;
        std::memcpy(&w, src + 8 * i, 8);
        words[w0 + i] |= w;
      }
      continue;
    }
    auto n = posting::decode_block_doc_ids(bytes, *h, scratch);
    if (!n || *n == 0 || *n != h->count)
      return unexpected(FtsError::malformed(fmt::format("postings block {} does not decode", k)));
    uint32_t last = prev ? *prev : 0;
    for (uint32_t i = 0; i < *n; ++i) {
      const uint32_t d = scratch[i];
      // Document 0 is legal as the first id of the first block, so the comparison is skipped only
      // there; for later blocks it also checks the step from the previous block.
      if ((i > 0 || prev) && d <= last)
        return unexpected(FtsError::malformed(fmt::format("postings block {} ids are not ascending", k)));
      last = d;
      KORVEL_TRY(set_bit(words, d));
    }
    if (last != r.last_doc)
      return unexpected(FtsError::malformed(fmt::format("postings block {} ends at document {}, its skip entry says {}",
                                                        k, last, r.last_doc)));
  }
  return {};
}

Result<uint64_t, FtsError> count_and_intersect(std::vector<TermCursor> cs) {
  if (cs.empty()) return uint64_t{0};
  if (cs.size() >= 2) {
    uint32_t U = 0;
    uint64_t m = UINT64_MAX;
    for (const auto& c : cs) {
      if (c.n_blocks() > 0) U = std::max(U, c.block_ref(c.n_blocks() - 1).last_doc);
      m = std::min(m, c.df());
    }
    // Dense means the smallest document count is at least a sixteenth of the largest id: with U =
    // 1,000,000 that is 62,500 documents. The first test answers for counts whose product with 16
    // would overflow.
    if (m > UINT64_MAX / 16 || m * 16 >= U) {
      // Dense: whole-term bitsets, ANDed word-wise.
      const size_t nw = bitset_words_for(U);
      RowBitset acc(nw, 0), tmp(nw, 0);
      alignas(16) std::array<uint32_t, 128> scratch{};
      KORVEL_TRY(or_cursor_into_bitset(acc, cs[0], scratch));
      for (size_t i = 1; i < cs.size(); ++i) {
        // The OR only adds bits, so leftovers of the previous term would survive the AND and be
        // counted as matches.
        std::fill(tmp.begin(), tmp.end(), 0);
        KORVEL_TRY(or_cursor_into_bitset(tmp, cs[i], scratch));
        for (size_t w = 0; w < nw; ++w) acc[w] &= tmp[w];
      }
      uint64_t n = 0;
      for (uint64_t w : acc) n += static_cast<uint64_t>(std::popcount(w));
      return n;
    }
  }
  // Membership: probe the followers at every document of the term with fewest blocks.
  size_t li = 0;
  // The lead is then taken out of `cs`, so it is not probed against itself. A single cursor leaves
  // no followers and each of its documents counts.
  for (size_t i = 1; i < cs.size(); ++i)
    if (cs[i].n_blocks() < cs[li].n_blocks()) li = i;
  TermCursor lead = std::move(cs[li]);
  cs.erase(cs.begin() + static_cast<ptrdiff_t>(li));
  // Rarer followers are asked first, as they are the likeliest to miss and end the probe early.
  if (cs.size() >= 2) std::stable_sort(cs.begin(), cs.end(), [](const auto& a, const auto& b) { return a.df() < b.df(); });
  uint64_t n = 0;
  while (!lead.exhausted()) {
    const uint32_t d = lead.doc();
    bool all = true;
    for (auto& f : cs)
      if (!f.contains(d)) {
        all = false;
        break;
      }
    n += all;
    lead.next();
  }
  // The lead has left `cs`, so faults() does not see it and it needs its own check.
  if (auto f = lead.fault_error()) return unexpected(*f);
  KORVEL_TRY(faults(cs));
  return n;
}

Result<std::vector<uint32_t>, FtsError> collect_and_intersect(std::vector<TermCursor> cs) {
  std::vector<uint32_t> out;
  if (cs.empty()) return out;
  std::stable_sort(cs.begin(), cs.end(), [](const auto& a, const auto& b) { return a.n_blocks() < b.n_blocks(); });
  TermCursor& lead = cs[0];
  while (!lead.exhausted()) {
    // Align the followers on the lead's document; the lead jumps to the furthest.
    const uint32_t d = lead.doc();
    uint32_t far = d;
    bool end = false;
    for (size_t i = 1; i < cs.size(); ++i) {
      cs[i].skip_to(d);
      if (cs[i].exhausted()) {
        end = true;
        break;
      }
      far = std::max(far, cs[i].doc());
    }
    if (end) break;
    // With the lead on 10 and followers on 10 and 40, nothing below 40 can match, so the lead
    // skips to 40 and the alignment starts over.
    if (far > d) {
      lead.skip_to(far);
      continue;
    }
    // Every cursor is on d. Walk the lead's decoded block; followers move inside their
    // own decoded blocks and the pass ends when one would have to leave its block.
    out.push_back(d);
    lead.next();
    bool pass = true;
    // Position 0 means the lead has just entered a new block; the outer loop then realigns the
    // followers through skip_to.
    while (pass && !lead.exhausted() && lead.pos() > 0) {
      const uint32_t x = lead.doc();
      bool all = true;
      for (size_t i = 1; i < cs.size() && all; ++i) {
        TermCursor& f = cs[i];
        // Exhausted (a block that does not decode ends a cursor) or leaving its block:
        // realign through the skip table, where an exhausted follower ends the match.
        if (f.exhausted() || f.current_block().last_doc < x) {
          pass = false;
          break;
        }
        // The follower's block reaches at least to x, so this seek stays inside it and doc() below
        // is valid.
        f.skip_to(x);
        all = f.doc() == x;
      }
      // The lead has not moved past x, so the outer loop examines the same document again and no
      // match is lost.
      if (!pass) break;
      if (all) out.push_back(x);
      lead.next();
    }
  }
  KORVEL_TRY(faults(cs));
  return out;
}

}  // namespace korvel::superfile::fts::reader
