// TermIndex: the query-side handle on a table's term index, one shared handle per root.
// It routes full-text prune leaves to the superfiles that can match, looks up postings
// for many term keys at once, and derives locations, document-frequency totals and
// score ceilings from them, without opening any superfile. Slices are fetched through
// the verified fetch (and the manifest disk cache) and kept, with the decoded posting
// lists, in two resident caches.
//
// Routing is advisory: route_leaf turns every failure into "not routed" so callers
// fall back to the manifest summaries. Apart from its two caches (each behind its own
// mutex, never held across a fetch) the handle is immutable and may be shared by any
// number of threads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "supertable/manifest/superfile_entry.h"
#include "supertable/manifest/term_index/format.h"
#include "supertable/manifest/term_index/resident.h"
#include "supertable/manifest/term_index/storage.h"
#include "utils/function_ref.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::term_index {

inline constexpr size_t RESIDENT_SLICE_BUDGET_BYTES = 536870912;
inline constexpr size_t RESIDENT_RUN_BUDGET = 4096;
// Slices a lookup fetches at once: a table's segments each add one, and a cold query
// over object storage should fetch them in one wave.
inline constexpr size_t SLICE_FETCH_CONCURRENCY = 64;

struct SuperfileIdHash {
  size_t operator()(const SuperfileId& id) const;
};
struct ContentHashHash {
  size_t operator()(const format::ContentHash& h) const;
};

using SuperfileSet = std::unordered_set<SuperfileId, SuperfileIdHash>;
// One key's postings over all segments, in root order (ascending superfile index).
using PostingList = std::shared_ptr<const std::vector<format::Posting>>;

// The prunable conditions the index routes (every other kind is left unrouted).
struct FtsTermsLeaf {
  std::string column;
  std::vector<std::string> terms;
  bool all = false;  // a document must hold every term
};
struct FtsPrefixLeaf {
  std::string column;
  std::string prefix;  // bytes
};
struct OtherLeaf {};
using PruneLeaf = std::variant<FtsTermsLeaf, FtsPrefixLeaf, OtherLeaf>;
// A column name to its field id in the caller's snapshot, or none.
using FieldIdResolver = std::function<std::optional<uint32_t>(std::string_view column)>;

struct TermLocation {
  std::string term;
  uint64_t df = 0;
  format::Location location;
  bool operator==(const TermLocation&) const = default;
};

// The scoring idf of a term from its superfile-local idf.
using IdfFn = std::function<float(std::string_view term, float local_idf)>;

// The postings of a query's terms laid out by the places of the superfiles it asks
// about, so that whatever is derived per superfile (ceilings, locations) is an array
// indexed by place rather than a map keyed by id.
struct PlacedPostings {
  static constexpr uint32_t kNoPlace = UINT32_MAX;
  struct At {
    uint32_t term;  // index into the terms asked for
    const format::Posting* posting;
  };
  std::vector<PostingList> runs;  // one per term asked for; they hold the postings `at` points into
  // Per place: the place whose postings it reads (a repeated superfile's last place),
  // kNoPlace when the index does not cover the superfile.
  std::vector<uint32_t> home;
  // Per home place, its postings in term order, then posting order: at[begin[p], begin[p + 1]).
  std::vector<uint32_t> begin;
  std::vector<At> at;
  std::span<const At> of(size_t place) const {
    const uint32_t h = home[place];
    if (h == kNoPlace) return {};
    return std::span<const At>(at).subspan(begin[h], begin[h + 1] - begin[h]);
  }
};

class TermIndex {
 public:
  TermIndex(format::Root root, std::string root_key, StorageRef storage, CacheRef cache);
  TermIndex(const TermIndex&) = delete;
  TermIndex& operator=(const TermIndex&) = delete;
  // Fetches the root `key` (from `cache` when it holds `hash`, else from storage,
  // verified against `hash`), decodes it and builds the handle over it.
  // A copy of the root's bytes (`inline_bytes`, the manifest list's) is used instead of
  // the read when it matches `hash`.
  static Result<std::shared_ptr<TermIndex>, TermIndexError> load(StorageRef storage, CacheRef cache,
                                                                 std::string_view key, const format::ContentHash& hash,
                                                                 const std::vector<uint8_t>* inline_bytes = nullptr);

  const format::Root& root() const { return root_; }
  // The key of the root this handle serves.
  const std::string& root_key() const { return root_key_; }
  // The recorded id_min of an indexed superfile.
  std::optional<StableId> id_min_of(const SuperfileId& id) const;
  bool covers(const SuperfileId& id) const { return id_min_by_superfile_.contains(id); }

  // The superfiles that can match the leaf; none when the leaf is not routed (unknown
  // column, no terms, a prefix that is not UTF-8, another leaf kind, any failure).
  std::optional<SuperfileSet> route_leaf(const PruneLeaf& leaf, const FieldIdResolver& field_id);
  // route_leaf answered per candidate: 1 routed, 0 not, -1 not covered by the index (the
  // routing says nothing of it); none when the leaf is not routed.
  std::optional<std::vector<int8_t>> route_mask(const PruneLeaf& leaf, const FieldIdResolver& field_id,
                                                std::span<const std::shared_ptr<const SuperfileEntry>> candidates);
  // Superfiles holding any (all = false) or every (all = true) of the terms.
  Result<SuperfileSet, TermIndexError> route(uint32_t field, const std::vector<std::string>& terms, bool all);
  // Superfiles holding a term of the column that starts with `prefix`.
  Result<SuperfileSet, TermIndexError> route_prefix(uint32_t field, std::string_view prefix);
  // Visits the posting list of every key starting with `key` in the given slices, in
  // order; a key present in several segments is visited once per segment.
  Result<void, TermIndexError> for_each_prefix(const std::vector<format::SliceRef>& slices, std::string_view key,
                                               ::korvel::utils::FunctionRef<void(const std::vector<format::Posting>&)> visit);
  // The bytes of the slice object with that hash.
  Result<Bytes, TermIndexError> slice_bytes(const format::ContentHash& hash);
  // Whether the slice's bytes are held in memory, so slice_bytes reads nothing.
  bool slice_held(const format::ContentHash& hash);
  // Whether every slice of the root is held and opens: a lookup then reads nothing and
  // meets no slice it cannot read.
  bool every_slice_read();
  // One posting list per term, in the order of the terms. A failed call keeps no run:
  // the runs cache is as it was.
  Result<std::vector<PostingList>, TermIndexError> postings_many(uint32_t field,
                                                                 const std::vector<std::string>& terms);
  // How many posting lists the runs cache holds.
  size_t runs_held();
  // Per wanted superfile: (term, df, location) in term order, then posting order.
  Result<std::unordered_map<SuperfileId, std::vector<TermLocation>, SuperfileIdHash>, TermIndexError> locations(
      uint32_t field, const std::vector<std::string>& terms, const SuperfileSet& wanted);
  // The term's df summed over the allowed superfiles; none when it cannot be given
  // exactly (a posting without a valid superfile, an allowed posting whose location and
  // df were never recorded, or an overflow).
  Result<std::optional<uint64_t>, TermIndexError> df_total(uint32_t field, std::string_view term,
                                                           const SuperfileSet& allowed);
  // The same with the allowed superfiles flagged by root index (listed_roots).
  Result<std::optional<uint64_t>, TermIndexError> df_total_listed(uint32_t field, std::string_view term,
                                                                  const std::vector<uint8_t>& allowed);
  // The same over `run`, the term's postings as postings_many gave them.
  std::optional<uint64_t> df_total_listed_in(const PostingList& run, const std::vector<uint8_t>& allowed) const;
  // One flag per root superfile: whether it is among `superfiles`; none when one of them
  // is not covered.
  std::optional<std::vector<uint8_t>> listed_roots(std::span<const std::shared_ptr<const SuperfileEntry>> superfiles) const;
  // The postings of `terms` (the lookup's keys: sorted, distinct) by the places of `superfiles`.
  Result<PlacedPostings, TermIndexError> placed_postings(uint32_t field, const std::vector<std::string>& terms,
                                                         std::span<const std::shared_ptr<const SuperfileEntry>> superfiles);
  // The same from `runs`, postings_many's answer for those terms.
  PlacedPostings placed_postings(std::vector<PostingList> runs,
                                 std::span<const std::shared_ptr<const SuperfileEntry>> superfiles) const;
  // query_ceilings by place over `placed` (made from `all`, the sorted distinct terms of
  // `terms` and `phrases`, and the same `superfiles`).
  // `globals[t]`, when given, is the scoring idf of `all[t]` in every superfile (none: its
  // local idf); an empty span scores every term by its local idf.
  std::vector<float> ceilings_at(const PlacedPostings& placed, uint32_t field, const std::vector<std::string>& all,
                                 const std::vector<std::string>& terms,
                                 const std::vector<std::vector<std::string>>& phrases,
                                 std::span<const std::shared_ptr<const SuperfileEntry>> superfiles,
                                 std::span<const std::optional<float>> globals) const;
  // An upper bound of the BM25 score any document of each candidate can reach; +inf for
  // candidates the index does not cover or cannot bound. Never NaN.
  Result<std::unordered_map<SuperfileId, float, SuperfileIdHash>, TermIndexError> query_ceilings(
      uint32_t field, const std::vector<std::string>& terms, const std::vector<std::vector<std::string>>& phrases,
      std::span<const std::shared_ptr<const SuperfileEntry>> superfiles, const IdfFn& idf);

 private:
  // The superfile id of a posting, none when its index is outside the table.
  const SuperfileId* superfile_of(const format::Posting& p) const;

  format::Root root_;
  std::string root_key_;
  std::unordered_map<SuperfileId, StableId, SuperfileIdHash> id_min_by_superfile_;
  // The first root index of each covered id, and per root index that first index
  // (kNoPlace: not covered).
  std::unordered_map<SuperfileId, uint32_t, SuperfileIdHash> root_index_;
  std::vector<uint32_t> canon_;
  StorageRef storage_;
  CacheRef cache_;
  // A held slice: its bytes, and the slice read from them when it was stored (none when
  // it does not read: opening it again then says why).
  struct HeldSlice {
    Bytes bytes;
    std::optional<format::Slice> slice;
    // The dictionary's block prefixes (TermBlocks::block_prefixes), shared by the copies.
    std::shared_ptr<const std::vector<uint64_t>> prefixes;
  };
  // Shared by a lookup with the store: a lookup's hold of a slice is one count.
  using HeldSlicePtr = std::shared_ptr<const HeldSlice>;
  std::mutex slices_mu_;
  Resident<format::ContentHash, HeldSlicePtr, ContentHashHash> resident_slices_;
  std::mutex runs_mu_;
  Resident<std::string, PostingList> resident_runs_;
};

}  // namespace korvel::supertable::manifest::term_index
