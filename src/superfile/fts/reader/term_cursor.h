// TermCursor: walks the postings of one term of one column in ascending document order
// and gives the kernels the current document, its term frequency, the term's weight and
// score bounds (per block, per document range, whole term). Built over an inline posting,
// a short-form body or a block-form body (term header, skip table, 128-posting blocks,
// coarse table); a block-form cursor decodes one block at a time into fixed buffers.
// A block entered by a skip decodes its ids only; its frequencies are decoded when first
// read. A skip into a bitset block may stand on its posting by a bit search alone (lazy
// positioning): the block is decoded when a caller reads it as a block (docs(), tfs(),
// pos(), buffered()), after a third skip inside it, or when lazy searches keep missing.
// Membership probes (`probe_tf`) answer from a bitset block's bits without decoding it
// while the block is probed only now and then.
//
// Contract: cursors only move forward. skip_to / contains / bm are called with
// non-decreasing documents; a smaller document never moves a cursor back.
//
// Every block is validated when first decoded (header widths, lengths, strictly ascending
// ids above the previous block's last id, the last id equal to the skip entry's, ids below
// the region's document count); bit-tested bitset blocks are checked for their header,
// lengths and a set-bit count within one block. A bad block exhausts the cursor and
// records a fault (frequencies that do not decode record one too); the kernels end with it
// as a malformed-region error (see `fault()`).
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "superfile/fts/posting.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/layout_budget.h"
#include "utils/debug_check.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::fts::reader {

inline constexpr uint32_t kNoDoc = 0xFFFFFFFFu;

// What a block-form term header says, and where its tables are.
struct TermMeta {
  uint64_t df = 0;
  uint64_t block_count = 0;
  uint64_t skip_at = 0;
  uint64_t term_positions_offset = 0;
  uint64_t coarse_at = 0;
  uint64_t skip_entry_len = 0;
  uint32_t term_positions_length = 0;
  bool has_coarse_table = false;
  bool from_short_form = false;

  // Parses the header at `offset` of `bytes`.
  static Result<TermMeta, FtsError> parse(std::span<const uint8_t> bytes, uint64_t offset, bool positional);
  // The byte range [start, end) of block b (< block_count) in `bytes`: from `known_start`
  // (the end of block b - 1) when given, else from its group's offset in the coarse table
  // plus the lengths of the group's blocks before it.
  static std::pair<uint64_t, uint64_t> block_range_in_term(const TermMeta& meta, std::span<const uint8_t> bytes,
                                                           uint64_t b, std::optional<uint64_t> known_start);
  // (next_up(group maximum) x scale, g) for the coarse groups g in [lo, hi), in order,
  // read from the coarse table (hi is cut to the table's end).
  std::vector<std::pair<float, uint64_t>> coarse_group_bounds(std::span<const uint8_t> bytes, uint64_t lo,
                                                              uint64_t hi, float scale) const;
};

struct BlockRef {
  uint64_t start = 0;  // from the body start
  uint64_t end = 0;
  uint32_t last_doc = 0;
  float bound = 0;          // next_up(stored block max) x bound scale
  uint32_t positions_at = 0;  // positional block-form terms: the block's group offset
};

// A cursor's block table, shared by its copies, in one allocation; a table of one block
// (inline and short-form terms, most terms of a small superfile) is held in place, so
// building such a cursor allocates nothing.
class BlockTable {
 public:
  BlockTable() = default;
  explicit BlockTable(size_t n) : refs_(n > 1 ? std::make_shared<BlockRef[]>(n) : nullptr), n_(n) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const BlockRef& operator[](size_t i) const {
    KORVEL_DEBUG_CHECK(i < n_, "a block table is read within its blocks");
    return data()[i];
  }
  // While the table is being built (every entry is set before it is read).
  BlockRef& set(size_t i) { return refs_ ? refs_[i] : one_; }

 private:
  const BlockRef* data() const { return refs_ ? refs_.get() : &one_; }
  std::shared_ptr<BlockRef[]> refs_;
  BlockRef one_;
  size_t n_ = 0;
};

enum class CursorMode : uint8_t { Scored = 0, Unscored = 1, DocIdsOnly = 2 };

// A scored short-form term's bound, kept by a caller that builds the same term's cursor
// in the same superfile again (a table query's plan): the same weight over the same
// postings and norms gives the same bits, and working it out reads one norm per posting,
// mostly cache misses. Thread-safe: builds that race store the same bits.
class KnownBound {
 public:
  std::optional<float> get() const {
    const uint32_t b = bits_.load(std::memory_order_relaxed);
    if (b == kUnset) return std::nullopt;
    return std::bit_cast<float>(b);
  }
  void set(float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    if (b != kUnset) bits_.store(b, std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kUnset = 0xFFFFFFFFu;  // a NaN no arithmetic gives
  std::atomic<uint32_t> bits_{kUnset};
};

// How a term's cursor lays out its postings, kept by a caller that builds the same term's
// cursor over the same body again (a table query's kept memo): a block-form body's block
// table, or a short-form body's decoded and checked postings. A block-form build walks
// the whole skip table, checking every entry and laying out every block, and a frequent
// term has hundreds; a short-form build decodes and checks up to 128 postings. The next
// build over the same bytes (and, for a block table, the same bound scale) lays them out
// to the bit. The first layout offered stays, if the owner's budget has room for it.
// Thread-safe.
//
// Key: the body's address and length. That is sound only while the bytes it was made
// from stay alive and unchanged wherever the layout can be reached, since a new body at a
// freed address would match. The one keeper, a kept term memo, holds each layout beside
// the body it serves: both borrowed from one reader's resident region, the memo found
// only by that reader (compared by ownership, never by address) while the unit holds it.
// Checking builds also compare a digest of the bytes on every match.
class KnownLayout {
 public:
  // `budget` (may be null: no bound) is shared by every layout of one owner.
  explicit KnownLayout(std::shared_ptr<LayoutBudget> budget = nullptr) : budget_(std::move(budget)) {}
  KnownLayout(const KnownLayout&) = delete;
  KnownLayout& operator=(const KnownLayout&) = delete;
  ~KnownLayout();
  struct Table {
    const uint8_t* body = nullptr;  // the bytes it was made from
    size_t len = 0;
    uint64_t digest = 0;      // of those bytes, in checking builds only
    uint32_t scale_bits = 0;  // block form: the bound scale it was made with
    float max_score = 0;      // block form
    BlockTable blocks;        // block form
    // Short form: the postings, and where the body's positions start.
    std::vector<uint32_t> docs, tfs;
    std::optional<size_t> positions_offset;
  };
  // The kept layout when it was made from these bytes, else null.
  const Table* match(std::span<const uint8_t> body) const {
    const Table* t = view_.load(std::memory_order_acquire);
    if (!t || t->body != body.data() || t->len != body.size()) return nullptr;
    if constexpr (utils::kDebugChecks) check_digest(*t, body);
    return t;
  }
  // The kept block table when it was made from these bytes with this scale, else null.
  const Table* match(std::span<const uint8_t> body, float scale) const {
    const Table* t = match(body);
    return t && t->scale_bits == std::bit_cast<uint32_t>(scale) ? t : nullptr;
  }
  void offer(Table t);
  // Whether an offer could still be kept: none is yet and the budget leaves room. A build
  // asks before copying out a layout that offer would drop.
  bool accepts() const;

 private:
  static void check_digest(const Table& t, std::span<const uint8_t> body);
  std::shared_ptr<LayoutBudget> budget_;
  size_t taken_ = 0;  // bytes of the kept table taken from budget_
  std::mutex mu_;
  std::unique_ptr<const Table> kept_;
  std::atomic<const Table*> view_{nullptr};
};

// A set bit of a bitset block: its document and its index among the block's set bits.
struct BitsetHit {
  uint32_t doc = 0;
  uint32_t index = 0;
};

namespace detail {
// A term cursor's state apart from its two posting buffers, copied member by member;
// TermCursor copies only the live part of the buffers on top (a cursor is built, moved
// into its clause list and cloned once per superfile and query, and a whole buffer pair
// is a kilobyte).
struct TermCursorState {
  // The last parsed block header and its block, so that re-entering a block (membership
  // probes, lazy publication, a later frequency decode) does not parse it again.
  struct HeaderCache {
    size_t block = SIZE_MAX;
    posting::BlockHeader h;
    bool view_ok = false;  // bitset blocks: the view's lengths were checked
    uint64_t set_len = 0;  // bitset blocks: bytes of whole words after the header
    size_t tf_exceptions_at = 0;  // patched blocks decoded ids only: where the tf exceptions start (0: unknown)
  };
  mutable HeaderCache header_cache_;
  mutable bool tfs_valid_ = true;  // tfs_ holds the current block's frequencies
  bool docs_valid_ = false;        // docs_ holds block_ (block form)
  size_t member_ = 0;              // the membership probes' block index (never behind block_)
  size_t probed_block_ = SIZE_MAX;  // the block probe_tf last looked at, and how often
  uint32_t block_probes_ = 0;
  // Lazy positioning: the posting's offset from its bitset block's base (kNotLazy when
  // not lazily positioned); bit searches made in the current block; searches that gave
  // way to a decode; next-block steps taken while lazy searching is switched off.
  static constexpr uint32_t kNotLazy = 0xFFFFFFFFu;
  uint32_t lazy_offset_ = kNotLazy;
  uint8_t lazy_probes_ = 0;
  uint8_t lazy_misses_ = 0;
  uint8_t lazy_rest_ = 0;
  BlockTable blocks_;
  Bytes body_;
  uint64_t df_ = 0;
  size_t buffered_ = 0;
  size_t block_ = 0;
  size_t pos_ = 0;
  size_t probe_ = 0;
  uint32_t n_docs_ = 0;
  float weight_ = 0;
  float max_score_ = 0;
  float bound_scale_ = 1.0f;  // block form: what stored maxima are multiplied by
  bool resident_ = false;
  bool positions_ = false;    // block form: the column keeps positions (the header's size)
  CursorMode mode_ = CursorMode::Scored;
  mutable std::optional<std::string> fault_;
  std::optional<size_t> short_positions_at_;  // short form, positional: where its positions start
};
}  // namespace detail

class TermCursor : private detail::TermCursorState {
 public:
  TermCursor(const TermCursor& o) : detail::TermCursorState(o), slot(o.slot) { copy_buffers(o); }
  TermCursor(TermCursor&& o) noexcept : detail::TermCursorState(std::move(o)), slot(o.slot) { copy_buffers(o); }
  TermCursor& operator=(const TermCursor& o) {
    if (this != &o) {
      detail::TermCursorState::operator=(o);
      slot = o.slot;
      copy_buffers(o);
    }
    return *this;
  }
  TermCursor& operator=(TermCursor&& o) noexcept {
    if (this != &o) {
      detail::TermCursorState::operator=(std::move(o));
      slot = o.slot;
      copy_buffers(o);
    }
    return *this;
  }

  // Block form.
  // `known` (may be null) keeps the block table for the next build over the same body.
  // With `blocks_by_caller` no block is decoded up front: the caller reads the cursor only
  // through its block table and decode_block_into, never by doc()/next().
  static Result<TermCursor, FtsError> new_block(Bytes body, const ColumnMeta& column,
                                                std::optional<float> global_idf, uint32_t qtf,
                                                CursorMode mode, KnownLayout* known = nullptr,
                                                bool blocks_by_caller = false);
  // Short form when `short_form`, else block form. Unless `short_bound`, a scored
  // short-form cursor's bound is +inf (it never prunes) instead of the maximum of its
  // postings' scores, for a kernel that scores every one of them anyway. `known` (may be
  // null) keeps that maximum for the next build over the same body, weight and norms;
  // `known_layout` (may be null) keeps how the body's postings are laid out.
  static Result<TermCursor, FtsError> for_body(Bytes body, bool short_form, const ColumnMeta& column,
                                               std::optional<float> global_idf, uint32_t qtf, CursorMode mode,
                                               bool short_bound = true, KnownBound* known = nullptr,
                                               KnownLayout* known_layout = nullptr, bool blocks_by_caller = false);
  // A single posting held by the dictionary.
  static Result<TermCursor, FtsError> new_inline(uint32_t doc, uint32_t tf, const ColumnMeta& column,
                                                 std::optional<float> global_idf, uint32_t qtf, CursorMode mode);

  // The current document; kNoDoc when exhausted.
  uint32_t doc() const { return block_ < blocks_.size() ? docs_[pos_] : kNoDoc; }
  // The current term frequency (not in DocIdsOnly mode).
  uint32_t tf() const {
    if (!tfs_valid_) [[unlikely]]
      load_tfs();
    return tfs_[pos_];
  }
  bool exhausted() const { return block_ >= blocks_.size(); }
  // One posting on.
  void next() {
    if (++pos_ >= buffered_) advance_block();
  }
  // To the first posting >= d.
  void skip_to(uint32_t d);
  // The same for callers that read the block next (merges, positions): the block is
  // decoded without a bit search first. Inline: phrase verification calls it per member
  // and candidate, mostly inside the current block.
  void skip_to_decoded(uint32_t d) {
    if (block_ >= blocks_.size()) return;
    if (blocks_[block_].last_doc >= d && (lazy_offset_ == kNotLazy || docs_[0] >= d)) {
      materialize();
      while (docs_[pos_] < d) ++pos_;  // the block's last id is >= d
      return;
    }
    skip_to_cross_block(d, false);
  }
  // To position p of the decoded block (p >= pos()); at or past its end, into the next block.
  void advance_to(size_t p) {
    if (p >= buffered_) advance_block();
    else pos_ = p;
  }
  // The same, a next block decoded without its frequencies (read when first asked for).
  void advance_to_ids(size_t p) {
    if (p >= buffered_) advance_block(false);
    else pos_ = p;
  }
  // Past the last posting.
  void exhaust() {
    lazy_offset_ = kNotLazy;
    block_ = blocks_.size();
    probe_ = block_;
    buffered_ = 0;
    pos_ = 0;
  }
  // Whether d is a posting, for non-decreasing d, leaving the current posting where it
  // is: the block table, a decoded block or a bitset block's bits answer. Any other block
  // that may hold d is decoded, and the cursor then stands on that block's first posting.
  // Shares probe_tf's forward-only block index.
  bool contains(uint32_t d);
  // The term frequency (0 in DocIdsOnly mode) of d, which contains(d) has just confirmed.
  uint32_t tf_at_contained(uint32_t d);
  // Whether d is a posting, and its term frequency, for non-decreasing d; by bit tests
  // alone in bitset blocks. It may leave the current posting behind d (the cursor stays on
  // an earlier posting of an earlier block): callers that mix it with doc() re-seek with
  // skip_to first. Not in DocIdsOnly mode.
  std::optional<uint32_t> probe_tf(uint32_t d);
  // Keeps, in order and compacted to the front, the candidates (ascending, each at or
  // above any document asked about before) that are postings of this term: bit tests in
  // bitset blocks, one ids-only decode and a merge in other blocks. Returns how many
  // remain (0 after a fault). Shares probe_tf's forward-only block index. With
  // `tf_ceiling` (one entry per candidate, compacted alongside), a kept candidate's entry
  // is lowered to this term's frequency where the block is decoded anyway (bit-tested
  // bitset blocks leave it as it is).
  // With `at` and `from`, also a kept candidate's place in this term's postings (block << 7
  // | index, a bitset block's index counted from its bits; kNoPlace where a resident body
  // found it) and its index before this call, for side arrays the caller keeps alongside.
  size_t retain_present(uint32_t* cands, size_t n, uint32_t* tf_ceiling = nullptr, uint64_t* at = nullptr,
                        uint8_t* from = nullptr);
  static constexpr uint64_t kNoPlace = UINT64_MAX;
  // Decodes block b's frequencies (block form) into a 128-slot buffer without moving the
  // cursor; the block's posting count, or 0 after recording a fault.
  uint32_t decode_block_tfs_into(size_t b, uint32_t* tfs) const;
  // The frequency of posting `index` of block b read alone (one lane, the block's other
  // frequencies left packed); none for a block that does not decode.
  std::optional<uint32_t> block_tf_at(size_t b, uint32_t index) const;
  // Block b's posting count from its header alone; 0 when the header does not parse.
  uint32_t block_count(size_t b) const {
    const posting::BlockHeader* h = b < blocks_.size() ? header_of(b) : nullptr;
    return h ? h->count : 0;
  }
  // The block maximum at d (0 past the last block); moves only the probe index.
  float bm(uint32_t d);
  // The last document of the block the probe index points at, kNoDoc past the end.
  uint32_t probe_block_end() const {
    return probe_ < blocks_.size() ? blocks_[probe_].last_doc : kNoDoc;
  }
  // (bound, estimated postings) over [lo, hi]; moves only the probe index.
  std::pair<float, float> block_max_and_density_in_range(uint32_t lo, uint32_t hi);
  // Decodes block b (block form) into 128-slot buffers without moving the cursor; the
  // block's posting count, or 0 after recording a fault.
  uint32_t decode_block_into(size_t b, bool ids_only, uint32_t* docs, uint32_t* tfs) const;
  // The same for a block the caller may never use: a block that does not decode records
  // no fault here (it is recorded when the block is decoded for use).
  uint32_t decode_block_ahead(size_t b, uint32_t* docs, uint32_t* tfs) const {
    if (fault_) return 0;
    const uint32_t n = decode_block_into(b, false, docs, tfs);
    if (n == 0) fault_.reset();
    return n;
  }
  // Whether the term's first block is a bitset block.
  bool is_bitset_dense() const;
  // Block form: the bounds of coarse groups [lo, hi) read from the term's coarse table,
  // scaled as the block bounds are (empty when the header does not parse).
  std::vector<std::pair<float, uint64_t>> coarse_group_bounds(uint64_t lo, uint64_t hi) const;

  float weight() const { return weight_; }
  float max_score() const { return max_score_; }
  uint64_t df() const { return df_; }
  size_t n_blocks() const { return blocks_.size(); }
  size_t block_index() const { return block_; }
  size_t pos() {
    materialize();
    return pos_;
  }
  size_t buffered() {
    materialize();
    return buffered_;
  }
  // A resident (inline or short-form) cursor's postings, which never need decoding.
  std::span<const uint32_t> resident_docs() const { return {docs_.data(), resident_ ? buffered_ : 0}; }
  // Their frequencies alongside; none when they are not decoded (a DocIdsOnly cursor).
  std::span<const uint32_t> resident_tfs() const { return {tfs_.data(), resident_ && tfs_valid_ ? buffered_ : 0}; }
  // Whether the cursor stands on a bitset block's posting found by a bit search alone.
  bool lazily_positioned() const { return lazy_offset_ != kNotLazy; }
  // Decodes the first block of a cursor built with `blocks_by_caller`, for a caller that
  // walks it by doc() after all; nothing once a block was decoded or the walk moved on.
  // Without `with_tfs`, its frequencies are decoded when first read.
  void decode_first_block(bool with_tfs = true) {
    if (!resident_ && !docs_valid_ && block_ == 0 && lazy_offset_ == kNotLazy && !blocks_.empty())
      decode_current_block(with_tfs);
  }
  // Decodes the block of a lazily positioned cursor, standing on the same posting.
  void materialize() {
    if (lazy_offset_ != kNotLazy) [[unlikely]]
      decode_lazy_block();
  }
  const BlockRef& block_ref(size_t i) const { return blocks_[i]; }
  const BlockRef& current_block() const { return blocks_[block_]; }
  // The block as decoded (a lazily positioned cursor decodes it first, keeping its posting).
  const uint32_t* docs() {
    materialize();
    return docs_.data();
  }
  const uint32_t* tfs() {
    materialize();
    if (!tfs_valid_) load_tfs();
    return tfs_.data();
  }
  const Bytes& body() const { return body_; }
  bool resident() const { return resident_; }
  // Where a positional short-form body's positions start (from the decode at build).
  std::optional<size_t> short_positions_offset() const { return short_positions_at_; }
  CursorMode mode() const { return mode_; }
  // Bytes fetched for this cursor (0 for an inline term).
  uint64_t fetched_len() const { return body_.size(); }
  // The fault met while decoding a block, if any (the cursor is then exhausted).
  const std::optional<std::string>& fault() const { return fault_; }
  // The fault as the error kernels report.
  std::optional<FtsError> fault_error() const {
    if (!fault_) return std::nullopt;
    return FtsError::malformed(*fault_);
  }

  // Position of this cursor's term in the query's canonical scoring order.
  uint32_t slot = 0;

 private:
  TermCursor() {}  // user-provided: value-initializing one must not zero the buffers
  // Block b's header (parsed with the previous block's last id as its base), cached;
  // none when it does not parse. Inline: every block decode and bit test asks for it.
  [[gnu::always_inline]] const posting::BlockHeader* header_of(size_t b) const {
    if (header_cache_.block == b) return &header_cache_.h;
    const BlockRef& r = blocks_[b];
    const auto h = posting::BlockHeader::peek(body_.span().subspan(r.start, r.end - r.start),
                                              b > 0 ? blocks_[b - 1].last_doc : 0);
    if (!h) return nullptr;
    header_cache_ = HeaderCache{b, *h, false, 0};
    return &header_cache_.h;
  }
  // Block b's frequencies (block form) into 128 slots; false when they do not decode.
  bool decode_tfs_of(size_t b, std::span<uint32_t> tfs) const;
  void advance_block(bool with_tfs = true);
  // Into a later block; `lazy_ok` lets a bitset block be entered by a bit search.
  void skip_to_cross_block(uint32_t d, bool lazy_ok = true);
  // Lazy positioning in block `block_` for a skip to d: true when a bit search stood the
  // cursor on a posting; false when the block must be decoded (the policy's counters
  // updated). `was_lazy`: the cursor was lazily positioned before the skip.
  bool try_lazy_skip(uint32_t d, size_t from_block, bool was_lazy);
  void decode_lazy_block();
  // The one-posting advance of a lazily positioned cursor: true when the walk leaves the
  // block (the caller moves to the next one).
  bool next_lazy();
  // Decodes block `block_` (ids only) and stands on its first posting >= d, moving into
  // the next block when there is none.
  void full_skip(uint32_t d);
  // Decodes block `block_`; with `with_tfs` false only its ids (frequencies on demand).
  bool decode_current_block(bool with_tfs = true);
  // The current block's frequencies, after an ids-only decode.
  void load_tfs() const;
  // Term frequency of a set bit of a bitset block: from the decoded frequencies when they
  // are this block's, else read straight from the block.
  std::optional<uint32_t> bitset_probe(size_t b, uint32_t d);
  // A bitset block's header and the bytes of its whole 64-bit words.
  struct BitsetView {
    std::span<const uint8_t> bytes;  // the block
    posting::BlockHeader h;
    uint64_t set_len = 0;            // bytes of whole words after the header
    // The word index of d's bit when it is set. Inline: a follower's filter tests every
    // candidate of a window against its bitset blocks.
    std::optional<uint64_t> word_of(uint32_t d) const {
      if (d < h.base) return std::nullopt;
      const uint64_t x = d - h.base, w = x / 64;
      if ((w + 1) * 8 > set_len) return std::nullopt;
      const uint64_t word = utils::le::u64_at(bytes, h.header_len + 8 * w);
      if (!((word >> (x % 64)) & 1)) return std::nullopt;
      return w;
    }
    // The index among the set bits of d's bit, which word_of found set in word w.
    uint64_t rank_of(uint32_t d, uint64_t w) const;
    // The first set bit at or after offset x (from `base`): its document and its index
    // among the set bits; none when no whole word holds one.
    std::optional<BitsetHit> next_set(uint64_t x) const;
  };
  // None after recording a fault. Served from the header cache when block b was the last
  // block whose header was parsed.
  std::optional<BitsetView> bitset_view(size_t b);
  // Whether block b is of the bitset kind (from the header cache when it holds b).
  bool is_bitset_block(size_t b) const {
    if (header_cache_.block == b) return header_cache_.h.kind == posting::kBitset;
    const BlockRef& r = blocks_[b];
    return r.end - r.start >= 8 && ((utils::le::u32_at(body_.span(), r.start) >> 24) & 3u) == posting::kBitset;
  }
  // Buffers one posting of a bitset block without decoding it.
  void publish_lazy(const BitsetHit& hit, const BitsetView& v);
  void fail(std::string why);

  // Copies the live part of o's buffers (its state is already copied).
  void copy_buffers(const TermCursor& o) {
    std::copy_n(o.docs_.data(), buffered_, docs_.data());
    if (tfs_valid_ && mode_ != CursorMode::DocIdsOnly) std::copy_n(o.tfs_.data(), buffered_, tfs_.data());
  }

  struct ShortLayout {
    uint32_t count = 0;
    std::optional<size_t> positions_offset;
  };
  // Fills docs_ and tfs_ from a short-form body, decoded and checked, or from the layout
  // `known` kept for it (offered one when it had none).
  Result<ShortLayout, FtsError> lay_out_short(const Bytes& body, const ColumnMeta& column, KnownLayout* known);

  // Left uninitialized: only the first buffered_ entries are ever read (frequencies
  // only while tfs_valid_, never in DocIdsOnly mode), and copies take just those.
  std::array<uint32_t, 128> docs_;
  mutable std::array<uint32_t, 128> tfs_;
};

// Posting score w x tf / (tf + K): the one formula of every kernel and of the writer's bounds.
inline float posting_score(float w, uint32_t tf, float norm) {
  const float f = static_cast<float>(tf);
  return (w * f) / (f + norm);
}

}  // namespace korvel::superfile::fts::reader
