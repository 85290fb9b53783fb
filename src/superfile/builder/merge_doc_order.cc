/*
 * Computes a document permutation for a merge by reading the inputs' postings twice. The first
 * pass fills a counter per term slot; the second reads only the terms whose counter lies in the
 * useful range and keeps a bounded list of slots per merged document. The lists are then
 * renumbered and handed to the bisection. The passes must run in this order, since the second
 * picks and replaces slots by the finished counters, and the counter table is overwritten with the
 * new slot names once both are done.
 */
#include "superfile/builder/merge_doc_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/postings_walk.h"
#include "superfile/fts/reorder.h"

namespace korvel::superfile::builder {

using error::BuildError;

uint32_t doc_order_slot(std::string_view term) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : term) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return static_cast<uint32_t>((h ^ (h >> 32)) & ((1u << kDocOrderSlotBits) - 1));
}

Result<void, std::string> for_each_term_doc(const fts::reader::FtsReader& reader, uint32_t column_id,
                                            const std::function<void(std::string_view, uint32_t)>& visit) {
  // A column the region does not have counts as empty, not as an error.
  if (column_id >= reader.columns.size()) return {};
  std::string_view term;
  auto r = fts::reader::for_each_term_doc(
      reader, column_id,
      [&](std::string_view t) -> Result<bool, fts::reader::FtsError> {
        // Documents arrive after their term, so the term is held here for the document callback;
        // returning true asks for the term's documents.
        term = t;
        return true;
      },
      [&](uint32_t doc) -> Result<void, fts::reader::FtsError> {
        visit(term, doc);
        return {};
      });
  if (!r) return unexpected(r.error().to_string());
  return {};
}

namespace {

// Up to 16 slots per document with the index of the one of largest counter.
struct DocSlots {
  std::array<uint32_t, kDocOrderTermsPerDoc> slot{};
  uint8_t fill = 0;
  uint8_t largest = 0;
};

}  // namespace

Result<std::optional<std::vector<uint32_t>>, BuildError> merge_doc_order(
    std::span<const std::shared_ptr<const fts::reader::FtsReader>> readers, uint32_t n_fts_columns, uint32_t n,
    std::span<const Remap> survivors) {
  if (n < kDocOrderMinDocs) return std::optional<std::vector<uint32_t>>();
  for (const auto& r : readers)
    if (!r) return std::optional<std::vector<uint32_t>>();
  if (survivors.size() != readers.size())
    return unexpected(BuildError::invariant("one survivor remap per merge input"));

  std::vector<uint32_t> df(size_t{1} << kDocOrderSlotBits, 0);
  std::vector<Remap> blob(readers.size());
  // Postings number documents by blob id while the survivor maps go by local row, so each map is
  // translated once up front.
  for (size_t i = 0; i < readers.size(); ++i) blob[i] = remap_by_blob_id(*readers[i], survivors[i]);

  // Every (term slot, new document) pair of every input and column whose slot `want`
  // accepts: a term's slot is hashed once, and a term not wanted is passed over unread.
  // Documents are read as ids only.
  auto walk = [&](const std::function<bool(uint32_t slot)>& want,
                  const std::function<void(uint32_t slot, uint32_t doc)>& f) -> Result<void, std::string> {
    for (size_t i = 0; i < readers.size(); ++i) {
      const Remap& remap = blob[i];
      for (uint32_t c = 0; c < n_fts_columns && c < readers[i]->columns.size(); ++c) {
        uint32_t slot = 0;
        auto r = fts::reader::for_each_term_doc(
            *readers[i], c,
            [&](std::string_view term) -> Result<bool, fts::reader::FtsError> {
              slot = doc_order_slot(term);
              return want(slot);
            },
            [&](uint32_t doc) -> Result<void, fts::reader::FtsError> {
              // Deleted documents have no new number and drop out here, so they count in neither
              // pass.
              if (doc < remap.size() && remap[doc]) f(slot, *remap[doc]);
              return {};
            });
        if (!r) return unexpected(r.error().to_string());
      }
    }
    return {};
  };

  if (n_fts_columns > 0) {
    auto counted = walk([](uint32_t) { return true; }, [&](uint32_t slot, uint32_t) { ++df[slot]; });
    if (!counted)
      return unexpected(
          BuildError::io_other(fmt::format("fts merge: counting terms for the document order failed: {}", counted.error())));
  }

  // Example: with 5000 documents a slot is useful when its counter lies between 2 and 2500. A
  // counter of 1 links no two documents, and a slot found in more than half of them hardly tells
  // them apart.
  const uint32_t half = n / 2;
  const uint32_t threshold = half >= 3 ? half : 2;
  std::vector<DocSlots> docs(n);
  bool out_of_range = false;
  auto useful = [&](uint32_t s) { return df[s] > 1 && df[s] <= threshold; };
  auto selected = walk(useful, [&](uint32_t s, uint32_t m) {
    // The callback returns nothing, so a bad number is flagged here and reported after the walk;
    // the test comes before docs is indexed.
    if (m >= n) {
      out_of_range = true;
      return;
    }
    DocSlots& d = docs[m];
    if (d.fill < kDocOrderTermsPerDoc) {
      d.slot[d.fill] = s;
      if (d.fill == 0) d.largest = 0;
      else if (df[s] > df[d.slot[d.largest]]) d.largest = d.fill;
      ++d.fill;
      return;
    }
    // A full list gives up its most frequent slot only to a strictly rarer one. Example: if the
    // largest counter kept is 900, a slot with 40 replaces it, while one with 900 is passed over.
    // The rescan then finds the new largest.
    if (df[s] >= df[d.slot[d.largest]]) return;
    d.slot[d.largest] = s;
    uint8_t best = 0;
    for (uint8_t k = 1; k < kDocOrderTermsPerDoc; ++k)
      if (df[d.slot[k]] > df[d.slot[best]]) best = k;
    d.largest = best;
  });
  if (!selected)
    return unexpected(
        BuildError::io_other(fmt::format("fts merge: reading terms for the document order failed: {}", selected.error())));
  if (out_of_range) return unexpected(BuildError::invariant("survivor numbers lie below the merged document count"));

  // The kept slots renumbered densely in the order they are first met: the bisection
  // gives any one-to-one renaming the same order, and its per-term tables then span the
  // kept terms instead of all 2^22 slots. The counters are done with and hold the names.
  constexpr uint32_t kUnnamed = ~0u;
  std::vector<uint32_t>& name = df;
  std::fill(name.begin(), name.end(), kUnnamed);
  uint32_t named = 0;
  std::vector<std::vector<uint32_t>> fwd(n);
  bool any = false;
  for (uint32_t m = 0; m < n; ++m) {
    auto& terms = fwd[m];
    terms.reserve(docs[m].fill);
    for (uint8_t k = 0; k < docs[m].fill; ++k) {
      uint32_t& id = name[docs[m].slot[k]];
      if (id == kUnnamed) id = named++;
      terms.push_back(id);
    }
    any = any || docs[m].fill > 0;
  }
  if (!any) return std::optional<std::vector<uint32_t>>();
  return std::optional<std::vector<uint32_t>>(
      fts::reorder::bisect_order(fts::reorder::ForwardIndex::from_docs(fwd)));
}

}  // namespace korvel::superfile::builder
