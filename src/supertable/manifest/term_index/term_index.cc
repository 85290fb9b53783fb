/*
 * Answers which superfiles hold given terms, and with what counts and score bounds, from a root
 * loaded up front and slices fetched on demand. Term queries go through postings_many, which tries
 * decoded runs, then slices in memory, then fetches; routing by terms, locations, df totals and
 * placed postings build on its lists, while prefix queries walk the dictionaries themselves.
 * Postings name superfiles by root index, resolved through tables that the constructor fills and
 * no method here changes. The two resident caches do change, each under its own mutex, slices_mu_
 * or runs_mu_.
 */
#include "supertable/manifest/term_index/term_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory_resource>
#include <optional>

#include "runtime_bridge.h"
#include "supertable/manifest/term_range.h"
#include "utils/utf8.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::term_index {

namespace {

using format::ContentHash;
using format::Posting;


TermIndexError dict_error(const utils::IoError& e) {
  return TermIndexError::malformed(fmt::format("slice dictionary: {}", e.to_string()));
}

// The slice of one segment that may hold `key`.
const format::SliceRef* candidate_slice(const format::Segment& seg, std::string_view key) {
  // upper_bound finds the first slice that starts after the key, so the one before it is the only
  // candidate; this needs slices sorted and not overlapping. With slices b..f and k..p, key "h"
  // steps back to b..f and gives null as h > f, and key "a" gives null at once. Null means the
  // segment does not have the key.
  auto it = std::upper_bound(seg.slices.begin(), seg.slices.end(), key,
                             [](std::string_view k, const format::SliceRef& s) { return k < std::string_view(s.first_key); });
  if (it == seg.slices.begin()) return nullptr;
  --it;
  return key <= std::string_view(it->last_key) ? &*it : nullptr;
}

}  // namespace

// The odd multiplier mixes the second half before the xor; without it, an id with two equal halves
// would hash to 0.
size_t SuperfileIdHash::operator()(const SuperfileId& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.value.bytes.data(), 8);
  std::memcpy(&b, id.value.bytes.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

// The bytes of a digest are already evenly spread, so its first few serve as the hash.
size_t ContentHashHash::operator()(const ContentHash& h) const {
  size_t v;
  std::memcpy(&v, h.bytes.data(), sizeof v);
  return v;
}

Result<std::shared_ptr<TermIndex>, TermIndexError> TermIndex::load(StorageRef storage, CacheRef cache,
                                                                  std::string_view key,
                                                                  const format::ContentHash& hash,
                                                                  const std::vector<uint8_t>* inline_bytes) {
  // Only the root is read here, so an unreadable slice shows up at the first lookup that needs it.
  // load_root uses storage and cache before the next line moves them away.
  KORVEL_TRY_ASSIGN(format::Root root, load_root(storage, RootRef{std::string(key), hash}, inline_bytes, cache));
  return std::make_shared<TermIndex>(std::move(root), std::string(key), std::move(storage), std::move(cache));
}

// The slice budget counts the slices' bytes only; the block prefixes kept beside them are not
// weighed.
TermIndex::TermIndex(format::Root root, std::string root_key, StorageRef storage, CacheRef cache)
    : root_(std::move(root)),
      root_key_(std::move(root_key)),
      storage_(std::move(storage)),
      cache_(std::move(cache)),
      resident_slices_([](const HeldSlicePtr& h) { return h->bytes.size(); }, RESIDENT_SLICE_BUDGET_BYTES),
      resident_runs_([](const PostingList&) { return size_t{1}; }, RESIDENT_RUN_BUDGET) {
  // Only ids that have an id_min are covered. When the two arrays differ in length, the tail of
  // the longer one stays out of both maps.
  size_t n = std::min(root_.superfile_ids.size(), root_.id_mins.size());
  // emplace keeps the first entry, so an id listed twice keeps its first id_min here and its first
  // index in root_index_.
  for (size_t i = 0; i < n; ++i) id_min_by_superfile_.emplace(root_.superfile_ids[i], root_.id_mins[i]);
  root_index_.reserve(n);
  for (size_t i = 0; i < n; ++i) root_index_.emplace(root_.superfile_ids[i], static_cast<uint32_t>(i));
  // Postings name superfiles by root index: each index's covered id by its first index,
  // so that places and flags kept by index agree with a lookup by id.
  canon_.resize(root_.superfile_ids.size(), PlacedPostings::kNoPlace);
  // With ids A, B, A the result is 0, 1, 0. An id outside root_index_ keeps kNoPlace, which tells
  // later loops to skip its postings.
  for (size_t i = 0; i < canon_.size(); ++i)
    if (auto it = root_index_.find(root_.superfile_ids[i]); it != root_index_.end()) canon_[i] = it->second;
}

std::optional<StableId> TermIndex::id_min_of(const SuperfileId& id) const {
  auto it = id_min_by_superfile_.find(id);
  if (it == id_min_by_superfile_.end()) return std::nullopt;
  return it->second;
}

// Null means the posting's index lies outside the root's table. Callers differ on it: routing
// skips such a posting, while the df totals give up their answer.
const SuperfileId* TermIndex::superfile_of(const Posting& p) const {
  if (p.superfile >= root_.superfile_ids.size()) return nullptr;
  return &root_.superfile_ids[p.superfile];
}

// The mutex is released during the fetch, so a slow read does not hold up lookups in slices
// already held. Two threads may miss together and both fetch; the second insert then changes
// nothing, as the key is resident.
Result<Bytes, TermIndexError> TermIndex::slice_bytes(const ContentHash& hash) {
  {
    std::lock_guard l(slices_mu_);
    if (auto hit = resident_slices_.get(hash)) return (*hit)->bytes;
  }
  Bytes b;
  KORVEL_TRY_ASSIGN(b, fetch_verified(storage_, object_key("slice", hash), cache_, hash));
  // Read once here, so that each lookup in a held slice does not read its header again.
  auto held = std::make_shared<HeldSlice>(HeldSlice{b, std::nullopt, nullptr});
  // Bytes that do not parse are still held, without a slice, and returned. The error surfaces when
  // the caller opens them itself.
  if (auto opened = format::Slice::open(b.span())) {
    held->slice = *opened;
    held->prefixes = std::make_shared<const std::vector<uint64_t>>(opened->dict.block_prefixes());
  }
  std::lock_guard l(slices_mu_);
  resident_slices_.insert(hash, std::move(held));
  return b;
}

// Uses contains, so asking does not alter the recency order. The answer may be stale once the lock
// is gone; slice_bytes then simply fetches again.
bool TermIndex::slice_held(const ContentHash& hash) {
  std::lock_guard l(slices_mu_);
  return resident_slices_.contains(hash);
}

bool TermIndex::every_slice_read() {
  std::lock_guard l(slices_mu_);
  for (const auto& segment : root_.segments)
    for (const auto& ref : segment.slices) {
      // peek leaves the recency order alone, so this check does not influence what is evicted
      // next. A slice held unparsed counts as not read.
      const HeldSlicePtr* held = resident_slices_.peek(ref.hash);
      if (!held || !(*held)->slice) return false;
    }
  return true;
}

// Returns one list per term, in the order of `terms`. While the function runs, a null entry in
// `found` means not yet resolved; a term that occurs nowhere ends as an empty list, not as null,
// so callers can dereference every entry of a successful result.
Result<std::vector<PostingList>, TermIndexError> TermIndex::postings_many(uint32_t field,
                                                                          const std::vector<std::string>& terms) {
  const size_t n = terms.size();
  std::vector<std::string> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = format::term_key(field, terms[i]);
  std::vector<PostingList> found(n);
  {
    std::lock_guard l(runs_mu_);
    for (size_t i = 0; i < n; ++i)
      if (auto hit = resident_runs_.get(keys[i])) found[i] = *hit;
  }
  // The lookups' working lists live on the stack: a query's few terms over a table's
  // segments fit, and a larger one spills to the heap.
  alignas(std::max_align_t) std::byte scratch[8192];
  std::pmr::monotonic_buffer_resource arena(scratch, sizeof(scratch));
  // The runs found below, kept only once every term is resolved.
  std::pmr::vector<size_t> fresh(&arena);
  // The arena does not reuse the memory a growing vector leaves behind, so the lists that grow by
  // push_back are reserved at their upper bound.
  fresh.reserve(n);
  // Terms whose slices are all held are looked up on this thread, slice after slice in
  // segment order (the order the grouped path below concatenates them in): grouping the
  // lookups by slice pays off only when slices are fetched. A term with a slice not held
  // is left to the fetches below. The held terms' lookups advance together, a step of
  // each at a time (block prefixes, index records, blocks, entries, runs), so that a
  // query's terms wait on their cold dictionaries side by side rather than in turn.
  {
    // kUnasked marks a slice whose block was not searched for; the entry search then goes through
    // the whole dictionary. kBefore marks a key that sorts before the slice's first block. Both
    // are negative, so `block >= 0` means a real block.
    constexpr int64_t kUnasked = -1, kBefore = -2;
    struct Look {
      size_t key;  // index into keys
      HeldSlicePtr held;
      int64_t block = kUnasked;
      std::optional<utils::terms::DictEntry> entry;  // the key's entry, once found
    };
    // One lookup per (key, segment with a candidate slice), each key's in segment order:
    // key t's at [first[t], first[t + 1]).
    std::pmr::vector<size_t> want(&arena);
    want.reserve(n);
    for (size_t i = 0; i < n; ++i)
      if (!found[i]) want.push_back(i);
    std::pmr::vector<Look> looks(&arena);
    looks.reserve(want.size() * root_.segments.size());
    std::pmr::vector<size_t> first(want.size() + 1, 0, &arena);
    std::pmr::vector<uint8_t> held(want.size(), 1, &arena);
    {
      // One lock covers the whole gathering. Each Look then owns a shared pointer, so a slice
      // evicted by another thread stays alive until its runs are read.
      std::lock_guard l(slices_mu_);
      for (size_t t = 0; t < want.size(); ++t) {
        first[t] = looks.size();
        for (const auto& seg : root_.segments) {
          const auto* sref = candidate_slice(seg, keys[want[t]]);
          if (!sref) continue;
          auto hit = resident_slices_.get(sref->hash);
          // One slice not held sends the whole term to the fetch path, so its earlier looks are
          // taken back. If term 0 has two looks and term 1 misses at its second segment, `looks`
          // shrinks from 3 to 2, `first` ends as 0, 2, 2 and term 1's range is empty in every loop
          // below.
          if (!hit) {
            held[t] = 0;
            looks.resize(first[t]);
            break;
          }
          looks.push_back(Look{want[t], std::move(*hit)});
        }
      }
      first[want.size()] = looks.size();
    }
    // The searches over the slices' block prefixes first, all together: each is a chain of
    // dependent loads into a cold array, and one chain per slice in turn would wait on
    // every load of every chain.
    std::pmr::vector<std::span<const uint64_t>> prefixes(looks.size(), &arena);
    std::pmr::vector<uint64_t> xs(looks.size(), 0, &arena);
    for (size_t j = 0; j < looks.size(); ++j) {
      // A slice without a parsed form keeps an empty span, so that positions still match `looks`;
      // its search result is not used.
      if (looks[j].held->slice && looks[j].held->prefixes) prefixes[j] = *looks[j].held->prefixes;
      xs[j] = utils::terms::key_prefix(keys[looks[j].key]);
    }
    std::pmr::vector<size_t> below(looks.size(), 0, &arena);
    utils::terms::lower_bounds_together(prefixes, xs, below);
    // Then every slice's block, with only its index record asked for, then the blocks'
    // first bytes from the records now on their way together.
    for (size_t j = 0; j < looks.size(); ++j)
      if (looks[j].held->slice && looks[j].held->prefixes) {
        auto b = looks[j].held->slice->dict.block_with_record(keys[looks[j].key], prefixes[j], below[j]);
        looks[j].block = b ? int64_t{*b} : kBefore;
      }
    for (auto& lk : looks)
      if (lk.block >= 0) lk.held->slice->dict.prefetch_block_bytes(static_cast<uint32_t>(lk.block));
    // Then every entry is found and its run's first bytes asked for before any run is read:
    // the runs' first touches overlap too. A failed lookup stops its key's finding; the
    // runs of that key's slices before it are still read first, so the first error is the
    // one reported. Slices held without their parsed form are opened here (kept until
    // their runs are read).
    std::pmr::vector<format::Slice> opened(&arena);
    // Sized in full or not at all: when used, it is indexed like `looks`.
    if (std::ranges::any_of(looks, [](const Look& lk) { return !lk.held->slice; })) opened.resize(looks.size());
    std::pmr::vector<std::optional<TermIndexError>> failed(want.size(), &arena);
    std::pmr::vector<size_t> found_to(want.size(), 0, &arena);
    for (size_t t = 0; t < want.size(); ++t) {
      size_t j = first[t];
      for (; j < first[t + 1]; ++j) {
        Look& lk = looks[j];
        const std::string& key = keys[lk.key];
        if (lk.block == kBefore) continue;  // the key sorts before every key of the slice
        if (!lk.held->slice) {
          auto o = format::Slice::open(lk.held->bytes.span());
          if (!o) {
            failed[t] = std::move(o).error();
            break;
          }
          opened[j] = std::move(*o);
        }
        const format::Slice& slice = lk.held->slice ? *lk.held->slice : opened[j];
        auto e = lk.block != kUnasked ? slice.dict.lookup_in(key, static_cast<uint32_t>(lk.block))
                 : lk.held->prefixes   ? slice.dict.lookup(key, *lk.held->prefixes)
                                      : slice.dict.lookup(key);
        if (!e) {
          failed[t] = dict_error(e.error());
          break;
        }
        if (!*e) continue;
        // The prefetch is only a hint. The offset is compared with the postings' size first, so
        // that the pointer stays inside them.
        if (const auto* pe = std::get_if<utils::terms::PostingsEntry>(&**e); pe && pe->offset < slice.postings.size())
          __builtin_prefetch(slice.postings.data() + pe->offset);
        lk.entry = std::move(**e);
      }
      // After a failure j is the failing look, so the loop below reads the runs before it and then
      // reports failed[t]. Otherwise j is the end of the term's range.
      found_to[t] = j;
    }
    // The runs, key by key in the keys' order.
    for (size_t t = 0; t < want.size(); ++t) {
      // A term not fully held stays null in `found`, which is how the grouped path below picks it
      // up. A term with no candidate slice counts as held and gets an empty list.
      if (!held[t]) continue;
      auto list = std::make_shared<std::vector<Posting>>();
      // At least one posting per slice that holds the key (a merged segment's run holds one
      // per superfile of it with the key): without this each slice's run would grow the
      // list anew.
      list->reserve(first[t + 1] - first[t]);
      for (size_t j = first[t]; j < found_to[t]; ++j) {
        if (!looks[j].entry) continue;
        const format::Slice& slice = looks[j].held->slice ? *looks[j].held->slice : opened[j];
        KORVEL_TRY(slice.append_run_at(*looks[j].entry, *list));
      }
      if (failed[t]) return unexpected(std::move(*failed[t]));
      // An empty list is kept as well, so asking again for an absent term can be answered from
      // resident_runs_.
      found[want[t]] = PostingList(std::move(list));
      fresh.push_back(want[t]);
    }
  }
  // Grouping by hash reads a slice once for all the terms that need it. `missing` keeps each
  // term's slices in segment order, because the fetches may finish in any order.
  std::unordered_map<ContentHash, std::vector<size_t>, ContentHashHash> groups;
  std::vector<std::pair<size_t, std::vector<ContentHash>>> missing;
  for (size_t i = 0; i < n; ++i) {
    if (found[i]) continue;
    std::vector<ContentHash> cands;
    for (const auto& seg : root_.segments) {
      if (const auto* s = candidate_slice(seg, keys[i])) {
        cands.push_back(s->hash);
        groups[s->hash].push_back(i);
      }
    }
    missing.emplace_back(i, std::move(cands));
  }
  if (missing.empty()) {
    std::lock_guard l(runs_mu_);
    for (size_t i : fresh) resident_runs_.insert(keys[i], found[i]);
    return found;
  }

  // The order by position and then digest only serves the map; the order of a term's postings
  // comes from its candidate list.
  struct RunKey {
    size_t pos;
    ContentHash hash;
    bool operator<(const RunKey& o) const {
      return pos != o.pos ? pos < o.pos : std::memcmp(hash.bytes.data(), o.hash.bytes.data(), 32) < 0;
    }
  };
  std::mutex out_mu;
  std::map<RunKey, std::vector<Posting>> runs;
  // Dictionary work fills the private list `got`, and out_mu is taken only to publish it, so tasks
  // do not wait for each other while decoding. The captures by reference are locals of this call,
  // so every task must have ended before it returns.
  auto lookup = [this, &keys, &runs, &out_mu](const ContentHash& hash,
                                               const std::vector<size_t>& positions) -> Result<void, TermIndexError> {
    Bytes bytes;
    KORVEL_TRY_ASSIGN(bytes, slice_bytes(hash));
    format::Slice slice;
    KORVEL_TRY_ASSIGN(slice, format::Slice::open(bytes.span()));
    std::vector<std::pair<size_t, std::vector<Posting>>> got;
    for (size_t p : positions) {
      auto e = slice.dict.lookup(keys[p]);
      if (!e) return unexpected(dict_error(e.error()));
      // A key the slice does not hold leaves no entry in `runs`; the assembly below reads that as
      // an empty run.
      if (!*e) continue;
      std::vector<Posting> run;
      KORVEL_TRY_ASSIGN(run, slice.run_at(**e));
      got.emplace_back(p, std::move(run));
    }
    std::lock_guard l(out_mu);
    for (auto& [p, run] : got) runs[RunKey{p, hash}] = std::move(run);
    return {};
  };
  // Slices held in memory are looked up on this thread: handing a few microseconds of
  // lookup to a pool thread costs more in wake-ups than it saves. Only fetches go out.
  std::vector<const std::pair<const ContentHash, std::vector<size_t>>*> held;
  {
    // Spawned tasks keep references to entries of `groups`, which must not change until the join.
    runtime_bridge::TaskGroup<TermIndexError> group(SLICE_FETCH_CONCURRENCY);
    for (const auto& g : groups) {
      if (slice_held(g.first)) {
        held.push_back(&g);
        continue;
      }
      group.spawn([&lookup, &g](std::stop_token) -> Result<void, TermIndexError> { return lookup(g.first, g.second); });
    }
    // A failure on this thread is kept rather than returned, so that the join comes first. If both
    // sides fail, the error from the join is the one reported.
    std::optional<TermIndexError> failed;
    for (const auto* g : held)
      if (auto r = lookup(g->first, g->second); !r && !failed) failed = std::move(r.error());
    KORVEL_TRY(group.join());
    if (failed) return unexpected(std::move(*failed));
  }
  // Reached only when every lookup succeeded, so a failed call leaves no runs in the cache. `runs`
  // is read without out_mu since the join has ended all writers.
  std::lock_guard l(runs_mu_);
  for (size_t i : fresh) resident_runs_.insert(keys[i], found[i]);
  for (const auto& [i, cands] : missing) {
    auto list = std::make_shared<std::vector<Posting>>();
    // Following the segments' order keeps postings ascending: a segment numbering superfiles 0 to
    // 4 comes before one numbering 5 to 9.
    for (const auto& h : cands) {
      auto it = runs.find(RunKey{i, h});
      if (it != runs.end()) list->insert(list->end(), it->second.begin(), it->second.end());
    }
    PostingList shared = std::move(list);
    // A term asked twice is resolved twice, and the second insert is ignored because its key is
    // resident.
    resident_runs_.insert(keys[i], shared);
    found[i] = shared;
  }
  for (const auto& f : found)
    if (!f) return unexpected(TermIndexError::invariant("every term resolved above"));
  return found;
}

size_t TermIndex::runs_held() {
  std::lock_guard l(runs_mu_);
  return resident_runs_.size();
}

// With `all` the terms' sets are intersected, otherwise united. An empty `terms` gives an empty
// set, which says no match, so route_leaf turns that case away beforehand.
Result<SuperfileSet, TermIndexError> TermIndex::route(uint32_t field, const std::vector<std::string>& terms,
                                                      bool all) {
  std::vector<PostingList> runs;
  KORVEL_TRY_ASSIGN(runs, postings_many(field, terms));
  // Empty until the first term is seen. That tells "no term yet" from an intersection that has
  // become empty, which must stay empty.
  std::optional<SuperfileSet> acc;
  for (const auto& run : runs) {
    SuperfileSet s;
    s.reserve(run->size());
    for (const auto& p : *run)
      if (const auto* id = superfile_of(p)) s.insert(*id);
    if (!acc) {
      acc = std::move(s);
      continue;
    }
    if (all) {
      // Walking the smaller set bounds the work: 3 ids against 10,000 cost 3 probes.
      const SuperfileSet& small = acc->size() <= s.size() ? *acc : s;
      const SuperfileSet& big = acc->size() <= s.size() ? s : *acc;
      SuperfileSet both;
      for (const auto& id : small)
        if (big.contains(id)) both.insert(id);
      acc = std::move(both);
    } else {
      // The swap makes the larger set the target, so the fewer ids are inserted.
      if (acc->size() < s.size()) std::swap(*acc, s);
      acc->insert(s.begin(), s.end());
    }
  }
  return acc ? std::move(*acc) : SuperfileSet{};
}

// Reads the slices one after another on this thread. On an error `visit` may already have seen
// some runs, so whatever it collected must be dropped.
Result<void, TermIndexError> TermIndex::for_each_prefix(const std::vector<format::SliceRef>& slices,
                                                        std::string_view key,
                                                        utils::FunctionRef<void(const std::vector<Posting>&)> visit) {
  for (const auto& ref : slices) {
    Bytes bytes;
    KORVEL_TRY_ASSIGN(bytes, slice_bytes(ref.hash));
    format::Slice slice;
    KORVEL_TRY_ASSIGN(slice, format::Slice::open(bytes.span()));
    // The callback can only continue or stop, so a run's error is carried out here. It is tested
    // before the walk's own result, because a walk stopped this way need not report a failure.
    std::optional<TermIndexError> err;
    auto walked = slice.dict.for_each_from(key, key, [&](std::string_view, const utils::terms::DictEntry& e) {
      auto run = slice.run_at(e);
      if (!run) {
        err = run.error();
        return utils::terms::TermBlocks::Visit::Stop;
      }
      visit(*run);
      return utils::terms::TermBlocks::Visit::Continue;
    });
    if (err) return unexpected(*err);
    if (!walked) return unexpected(dict_error(walked.error()));
  }
  return {};
}

Result<SuperfileSet, TermIndexError> TermIndex::route_prefix(uint32_t field, std::string_view prefix) {
  std::string lo = format::term_key(field, prefix);
  // The prefix's keys form a range that includes lo and excludes hi: leaving the field part aside,
  // "ab" runs up to but not including "ac". Without a successor there is no upper bound, and the
  // loop below runs to the segment's last slice.
  auto succ = term_range::prefix_successor(term_range::as_bytes(lo));
  std::optional<std::string> hi;
  if (succ) hi = std::string(succ->begin(), succ->end());
  std::vector<format::SliceRef> slices;
  for (const auto& seg : root_.segments) {
    // Starts at the first slice that ends at or after lo and stops at the first that begins at or
    // after hi. With lo "ab", hi "ac" and slices aa..ad and af..b, only aa..ad is taken.
    auto it = std::lower_bound(seg.slices.begin(), seg.slices.end(), lo,
                               [](const format::SliceRef& s, const std::string& k) { return s.last_key < k; });
    for (; it != seg.slices.end(); ++it) {
      if (hi && !(it->first_key < *hi)) break;
      slices.push_back(*it);
    }
  }
  SuperfileSet out;
  KORVEL_TRY(for_each_prefix(slices, lo, [&](const std::vector<Posting>& run) {
    for (const auto& p : run)
      if (const auto* id = superfile_of(p)) out.insert(*id);
  }));
  return out;
}

// An empty optional means the index has no answer, for an unknown field, another kind of leaf or a
// failed read alike. An empty set is a real answer: no superfile of the root matches. The two must
// not be confused, or a failed read would rule out every superfile.
std::optional<SuperfileSet> TermIndex::route_leaf(const PruneLeaf& leaf, const FieldIdResolver& field_id) {
  if (const auto* t = std::get_if<FtsTermsLeaf>(&leaf)) {
    if (t->terms.empty()) return std::nullopt;
    auto f = field_id ? field_id(t->column) : std::nullopt;
    if (!f) return std::nullopt;
    auto r = route(*f, t->terms, t->all);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  if (const auto* p = std::get_if<FtsPrefixLeaf>(&leaf)) {
    auto f = field_id ? field_id(p->column) : std::nullopt;
    if (!f || !utils::valid_utf8(p->prefix)) return std::nullopt;
    auto r = route_prefix(*f, p->prefix);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  return std::nullopt;
}

// The result follows the order of `candidates`: -1 where the root does not cover the superfile, 0
// where it rules the superfile out, 1 where it may match. Term leaves are counted in arrays by
// root index, which avoids a set of ids per term.
std::optional<std::vector<int8_t>> TermIndex::route_mask(
    const PruneLeaf& leaf, const FieldIdResolver& field_id,
    std::span<const std::shared_ptr<const SuperfileEntry>> candidates) {
  const size_t n = candidates.size();
  std::vector<int8_t> out(n, -1);
  const auto* t = std::get_if<FtsTermsLeaf>(&leaf);
  if (!t) {
    auto routed = route_leaf(leaf, field_id);
    if (!routed) return std::nullopt;
    for (size_t i = 0; i < n; ++i)
      if (covers(candidates[i]->superfile_id)) out[i] = routed->contains(candidates[i]->superfile_id) ? 1 : 0;
    return out;
  }
  if (t->terms.empty()) return std::nullopt;
  auto f = field_id ? field_id(t->column) : std::nullopt;
  if (!f) return std::nullopt;
  auto runs = postings_many(*f, t->terms);
  if (!runs) return std::nullopt;
  // Flags kept by root index: the candidates' first indices, as route's set of ids
  // compares by id.
  constexpr uint32_t kNo = PlacedPostings::kNoPlace;
  std::vector<uint32_t> root_of(n, kNo);
  // terms_in counts the runs that name a superfile, and last_run holds the run that counted it
  // last. For ids A, B, A, postings at 0 and 2 in one run both map to index 0 and must count once,
  // or a single term could pass for two.
  std::vector<uint32_t> terms_in(root_.superfile_ids.size(), 0), last_run(root_.superfile_ids.size(), kNo);
  for (size_t i = 0; i < n; ++i)
    if (auto it = root_index_.find(candidates[i]->superfile_id); it != root_index_.end()) root_of[i] = it->second;
  for (uint32_t r = 0; r < runs->size(); ++r)
    for (const auto& p : *(*runs)[r]) {
      if (p.superfile >= canon_.size() || canon_[p.superfile] == kNo) continue;
      const uint32_t at = canon_[p.superfile];
      if (last_run[at] == r) continue;
      last_run[at] = r;
      ++terms_in[at];
    }
  // For two terms, a superfile with only one of them has count 1: it fails when all are needed (2)
  // and passes otherwise (1). A repeated term raises both the count and the need, so the test
  // still holds.
  const uint32_t need = t->all ? static_cast<uint32_t>(runs->size()) : 1;
  for (size_t i = 0; i < n; ++i)
    if (root_of[i] != kNo) out[i] = terms_in[root_of[i]] >= need ? 1 : 0;
  return out;
}

// Only wanted superfiles with at least one posting get an entry, and its locations follow the
// order of `terms`. An empty `wanted` returns before any slice is read.
Result<std::unordered_map<SuperfileId, std::vector<TermLocation>, SuperfileIdHash>, TermIndexError>
TermIndex::locations(uint32_t field, const std::vector<std::string>& terms, const SuperfileSet& wanted) {
  std::unordered_map<SuperfileId, std::vector<TermLocation>, SuperfileIdHash> out;
  if (wanted.empty()) return out;
  std::vector<PostingList> runs;
  KORVEL_TRY_ASSIGN(runs, postings_many(field, terms));
  for (size_t i = 0; i < terms.size(); ++i) {
    for (const auto& p : *runs[i]) {
      const auto* id = superfile_of(p);
      if (!id || !wanted.contains(*id)) continue;
      out[*id].push_back(TermLocation{terms[i], p.df, p.location});
    }
  }
  return out;
}

// The total is exact or absent: an empty optional means unknown, whereas 0 means no allowed
// superfile has the term. A posting outside the table ends the sum at once, since it cannot be
// told whether it is allowed. Missing facts matter only for allowed superfiles, so that test comes
// after the filter.
Result<std::optional<uint64_t>, TermIndexError> TermIndex::df_total(uint32_t field, std::string_view term,
                                                                    const SuperfileSet& allowed) {
  std::vector<PostingList> runs;
  KORVEL_TRY_ASSIGN(runs, postings_many(field, {std::string(term)}));
  if (runs.size() != 1) return unexpected(TermIndexError::invariant("one run per term asked"));
  uint64_t total = 0;
  for (const auto& p : *runs[0]) {
    const auto* id = superfile_of(p);
    if (!id) return std::optional<uint64_t>{};
    if (!allowed.contains(*id)) continue;
    // A posting recorded without facts carries df 0, which is not the superfile's count.
    if (std::holds_alternative<format::LocUnknown>(p.location)) return std::optional<uint64_t>{};
    if (__builtin_add_overflow(total, p.df, &total)) return std::optional<uint64_t>{};
  }
  return std::optional<uint64_t>{total};
}

Result<std::optional<uint64_t>, TermIndexError> TermIndex::df_total_listed(uint32_t field, std::string_view term,
                                                                           const std::vector<uint8_t>& allowed) {
  std::vector<PostingList> runs;
  KORVEL_TRY_ASSIGN(runs, postings_many(field, {std::string(term)}));
  if (runs.size() != 1) return unexpected(TermIndexError::invariant("one run per term asked"));
  return df_total_listed_in(runs[0], allowed);
}

// The same sum as df_total, with `allowed` as flags by root index, the form listed_roots returns.
// Those flags sit at an id's first index, so the posting's index goes through canon_ first; the
// superfile_of test has already shown that it is in range.
std::optional<uint64_t> TermIndex::df_total_listed_in(const PostingList& run, const std::vector<uint8_t>& allowed) const {
  uint64_t total = 0;
  for (const auto& p : *run) {
    if (!superfile_of(p)) return std::nullopt;
    const uint32_t r = canon_[p.superfile];
    if (r >= allowed.size() || !allowed[r]) continue;
    // A posting recorded without facts carries df 0, which is not the superfile's count.
    if (std::holds_alternative<format::LocUnknown>(p.location)) return std::nullopt;
    if (__builtin_add_overflow(total, p.df, &total)) return std::nullopt;
  }
  return total;
}

std::optional<std::vector<uint8_t>> TermIndex::listed_roots(
    std::span<const std::shared_ptr<const SuperfileEntry>> superfiles) const {
  std::vector<uint8_t> out(root_.superfile_ids.size(), 0);
  for (const auto& e : superfiles) {
    auto it = root_index_.find(e->superfile_id);
    // One superfile the root does not cover voids the whole answer, as a total over the rest would
    // leave its documents out.
    if (it == root_index_.end()) return std::nullopt;
    out[it->second] = 1;
  }
  return out;
}

Result<PlacedPostings, TermIndexError> TermIndex::placed_postings(
    uint32_t field, const std::vector<std::string>& terms,
    std::span<const std::shared_ptr<const SuperfileEntry>> superfiles) {
  std::vector<PostingList> runs;
  KORVEL_TRY_ASSIGN(runs, postings_many(field, terms));
  return placed_postings(std::move(runs), superfiles);
}

// Turns lists by term into lists by superfile with a counting sort: the postings of place i end up
// in `at` from begin[i] up to begin[i + 1].
PlacedPostings TermIndex::placed_postings(std::vector<PostingList> runs,
                                          std::span<const std::shared_ptr<const SuperfileEntry>> superfiles) const {
  constexpr uint32_t kNo = PlacedPostings::kNoPlace;
  PlacedPostings out;
  // `at` will point into these lists, so the result keeps them; their shared ownership holds the
  // postings in place when the result is moved.
  out.runs = std::move(runs);
  const size_t n = superfiles.size();
  // Each root superfile's place among `superfiles` (its last), then each place's home.
  std::vector<uint32_t> place_of_root(root_.superfile_ids.size(), kNo);
  std::vector<uint32_t> root_of(n, kNo);
  for (size_t i = 0; i < n; ++i) {
    const SuperfileId& id = superfiles[i]->superfile_id;
    auto it = root_index_.find(id);
    if (it == root_index_.end()) continue;
    root_of[i] = it->second;
    place_of_root[it->second] = static_cast<uint32_t>(i);
  }
  out.home.resize(n);
  // A superfile listed twice has its postings once, at its last place. For A, B, A the homes are
  // 2, 1, 2, so the first A finds them through place 2. One the root does not cover gets kNoPlace.
  for (size_t i = 0; i < n; ++i) out.home[i] = root_of[i] == kNo ? kNo : place_of_root[root_of[i]];
  // Counted, then laid out: each place's postings keep term order, then posting order.
  std::vector<uint32_t> count(n + 1, 0);
  auto place_of = [&](const format::Posting& p) -> uint32_t {
    if (p.superfile >= canon_.size() || canon_[p.superfile] == kNo) return kNo;
    return place_of_root[canon_[p.superfile]];
  };
  std::vector<uint32_t> places;
  size_t total = 0;
  for (const auto& run : out.runs) total += run->size();
  places.reserve(total);
  for (const auto& run : out.runs)
    for (const auto& p : *run) {
      // Skipped postings are recorded too, so that the second pass can step through `places` in
      // line with the runs.
      places.push_back(place_of(p));
      if (places.back() != kNo) ++count[places.back() + 1];
    }
  // Counts were stored one slot to the right, so the running sum gives start offsets: places with
  // 2, 0 and 1 postings go from 0, 2, 0, 1 to 0, 2, 2, 3.
  for (size_t i = 0; i < n; ++i) count[i + 1] += count[i];
  // Copied before the fill, which uses `count` as write cursors and moves them on.
  out.begin = count;
  out.at.resize(count[n]);
  size_t k = 0;
  for (uint32_t t = 0; t < out.runs.size(); ++t)
    for (const auto& p : *out.runs[t]) {
      const uint32_t at = places[k++];
      if (at != kNo) out.at[count[at]++] = PlacedPostings::At{t, &p};
    }
  return out;
}

namespace {

// query_ceilings by place, `scoring(t, local)` giving the scoring idf of term t (an index
// into `all`) from its superfile-local idf.
template <class Scoring>
std::vector<float> ceilings_by_place(const PlacedPostings& placed, uint32_t field, const std::vector<std::string>& all,
                                     const std::vector<std::string>& terms,
                                     const std::vector<std::vector<std::string>>& phrases,
                                     std::span<const std::shared_ptr<const SuperfileEntry>> superfiles,
                                     const Scoring& scoring) {
  // The final factor lifts each total by about one part in a million, which leaves room for
  // rounding in the float arithmetic.
  constexpr float kMargin = 1.000001f;
  const float inf = std::numeric_limits<float>::infinity();
  const size_t n = superfiles.size();
  const size_t nt = all.size();
  // Per home place and term: the term's (weighted bound, bound over local idf), if it occurs.
  std::vector<std::pair<float, float>> contrib(n * nt);
  std::vector<uint8_t> has(n * nt, 0);
  for (size_t h = 0; h < n; ++h) {
    if (placed.home[h] != h) continue;
    const auto& e = superfiles[h];
    uint64_t N = e->n_docs;
    auto it = e->fts_summary.find(field);
    // Where the field's summary has length totals, its count of scored documents replaces the
    // superfile's document count.
    if (it != e->fts_summary.end() && it->second.length_totals) N = it->second.length_totals->n_scored_docs;
    for (const auto& [t, p] : placed.of(h)) {
      // Capped at N, because N - m is unsigned and would wrap if the df were larger.
      uint64_t m = std::min(N, p->df);
      // With N = 9 and m = 1 this is ln(8.5 / 1.5 + 1), about 1.90. It stays positive even for m =
      // N, so the branch for zero below only covers rounding.
      double local = std::log((static_cast<double>(N - m) + 0.5) / (static_cast<double>(m) + 0.5) + 1.0);
      float d, ee;
      float l = static_cast<float>(local);
      if (l > 0.0f) {
        // d is the bound rescaled from the local idf to the scoring one, and ee is the bound with
        // the idf taken out. With l = 2, g = 3 and a bound of 4, d is 6 and ee is 2.
        float g = scoring(t, l);
        d = g / l * p->bound;
        ee = p->bound / l;
      } else {
        d = ee = p->bound;
      }
      contrib[h * nt + t] = std::make_pair(d, ee);
      has[h * nt + t] = 1;
    }
  }
  // `all` must be sorted and hold every term asked for: lower_bound gives a position for a missing
  // term too, that of the next greater term or nt at the end.
  auto index_of = [&](const std::string& term) -> size_t {
    return static_cast<size_t>(std::lower_bound(all.begin(), all.end(), term) - all.begin());
  };
  std::vector<size_t> term_at;
  term_at.reserve(terms.size());
  for (const auto& t : terms) term_at.push_back(index_of(t));
  std::vector<std::vector<size_t>> phrase_at;
  phrase_at.reserve(phrases.size());
  for (const auto& ph : phrases) {
    auto& v = phrase_at.emplace_back();
    for (const auto& t : ph) v.push_back(index_of(t));
  }
  // Infinity means no known bound. A superfile the root does not cover keeps it, so a caller
  // comparing ceilings cannot rule that superfile out.
  std::vector<float> out(n, inf);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t h = placed.home[i];
    if (h == PlacedPostings::kNoPlace) continue;
    const size_t row = size_t{h} * nt;
    float total = 0.0f;
    for (size_t t : term_at)
      if (t < nt && has[row + t]) total += contrib[row + t].first;
    for (const auto& ph : phrase_at) {
      if (ph.empty()) {
        total += inf;
        continue;
      }
      // R sums the words' scoring idfs, since d / ee gives back g, and Q is the smallest bound
      // without idf. A phrase occurs in a document no more often than its rarest word, so R * Q
      // bounds its score. Words with idf 3 and 2 and bounds 2 and 1.5 give 5 * 1.5 = 7.5.
      float R = 0.0f, Q = inf;
      bool complete = true;
      for (size_t t : ph) {
        // A phrase with a word the superfile lacks cannot match there, so it adds nothing to the
        // total.
        if (t >= nt || !has[row + t]) {
          complete = false;
          break;
        }
        auto [d, ee] = contrib[row + t];
        R += ee > 0.0f ? d / ee : 0.0f;
        if (ee < Q) Q = ee;
      }
      // An infinite Q is passed on as infinity without the product, which would be NaN if R were
      // 0.
      if (complete) total += std::isfinite(Q) ? R * Q : inf;
    }
    float ceiling = total * kMargin;
    // An infinite bound mixed into a phrase gives inf / inf; no bound is known then.
    out[i] = std::isnan(ceiling) ? inf : ceiling;
  }
  return out;
}

}  // namespace

std::vector<float> TermIndex::ceilings_at(const PlacedPostings& placed, uint32_t field,
                                          const std::vector<std::string>& all, const std::vector<std::string>& terms,
                                          const std::vector<std::vector<std::string>>& phrases,
                                          std::span<const std::shared_ptr<const SuperfileEntry>> superfiles,
                                          std::span<const std::optional<float>> globals) const {
  return ceilings_by_place(placed, field, all, terms, phrases, superfiles, [&](size_t t, float local) {
    // `globals` follows the order of `all`. A term without a global value is scored with its local
    // idf, which leaves its recorded bound unchanged.
    return t < globals.size() && globals[t] ? *globals[t] : local;
  });
}

Result<std::unordered_map<SuperfileId, float, SuperfileIdHash>, TermIndexError> TermIndex::query_ceilings(
    uint32_t field, const std::vector<std::string>& terms, const std::vector<std::vector<std::string>>& phrases,
    std::span<const std::shared_ptr<const SuperfileEntry>> superfiles, const IdfFn& idf) {
  // Terms and phrase words become one sorted list without repeats, so each is looked up once and
  // its position serves as its number: terms b, a with the phrase "a c" give a, b, c.
  std::vector<std::string> all = terms;
  for (const auto& ph : phrases) all.insert(all.end(), ph.begin(), ph.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  PlacedPostings placed;
  KORVEL_TRY_ASSIGN(placed, placed_postings(field, all, superfiles));
  const auto at = ceilings_by_place(placed, field, all, terms, phrases, superfiles,
                                    [&](size_t t, float local) { return idf ? idf(all[t], local) : local; });
  std::unordered_map<SuperfileId, float, SuperfileIdHash> out;
  out.reserve(superfiles.size());
  // A superfile listed twice is written twice with the same value, because both places read the
  // row of one home.
  for (size_t i = 0; i < superfiles.size(); ++i) out[superfiles[i]->superfile_id] = at[i];
  return out;
}

}  // namespace korvel::supertable::manifest::term_index
