// Phrase and atom cursors. A phrase matches a document at anchor a when every member term
// i has a position a + offset(i) (exact relative positions, no slop); its frequency is the
// number of anchors and scores like a term frequency with the phrase weight (the sum of
// the members' weights). Candidates come from intersecting the members' postings led by
// the member with the fewest blocks; positions are decoded only for documents holding
// every member.
#pragma once
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "superfile/fts/positions.h"
#include "superfile/fts/query.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/term_cursor.h"

namespace korvel::superfile::fts::reader {

// A member's position and frequency buffers and its group index, kept by the phrase's
// scratch (see PhraseScratch) so that they outlive the member for the next phrase.
struct PhraseMemberBuffers {
  std::vector<uint32_t> positions;
  // Frequencies of block `tfs_block`, decoded for decode_positions_at.
  std::vector<uint32_t> tfs;
  positions::GroupIndex group;
};

struct PhraseMember {
  TermCursor cursor;
  Bytes stream;                          // positions stream / short tail / empty (inline)
  std::optional<uint32_t> inline_position;
  bool short_form = false;
  uint64_t located_block = UINT64_MAX;
  // The run lengths the group was located with: the cursor's frequencies or `tfs`.
  const uint32_t* located_runs = nullptr;
  uint64_t tfs_block = UINT64_MAX;
  uint32_t tfs_n = 0;  // the frequencies of `tfs_block` held in `tfs`
  // The phrase's buffers for this member, bound by PhraseCursor::create.
  PhraseMemberBuffers* buf = nullptr;

  // The positions the last decode filled.
  const std::vector<uint32_t>& positions() const { return buf->positions; }
  // Readies the cursor, built with no block decoded, for a walk by doc() to d: its first
  // block is decoded only when d falls in it (a later one is decoded by the skip).
  void ready_for(uint32_t d) {
    if (cursor.block_index() == 0 && cursor.n_blocks() > 0 && cursor.block_ref(0).last_doc >= d)
      cursor.decode_first_block();
  }
  // Fills `positions` for the cursor's current posting.
  Result<void, FtsError> decode_current_positions();
  // Fills `positions` for posting `index` of the cursor's current block (the cursor stays).
  Result<void, FtsError> decode_positions_here(uint32_t index);
  // Fills `positions` for posting `index` of block-form block `block`, whose ids a filter
  // already decoded and checked: only the block's frequencies are decoded, the cursor stays.
  Result<void, FtsError> decode_positions_at(uint64_t block, uint32_t index);
  // The first position of posting `index` of block-form block `block`, read before (and
  // mostly instead of) the block's frequencies: a document's positions ascend, so a
  // first position past every wanted one rejects it, and one equal to the only wanted
  // one accepts it. None where this does not apply (short or inline forms, a raw group)
  // or does not decode; decode_positions_at then reads the block in full.
  std::optional<uint32_t> first_position_at(uint64_t block, uint32_t index);
  // Starts loading the head of block `block`'s positions group unless it is the located
  // one: a verification mostly reads a group for the first time, from cold memory.
  void prefetch_group(uint64_t block) const;

 private:
  // Fills `positions` for posting `index` of block `block`, whose positions group starts
  // at `group_at` and whose run lengths are `runs` (the block's frequencies).
  Result<void, FtsError> positions_in(uint64_t block, size_t group_at, std::span<const uint32_t> runs,
                                      uint32_t index);
};

struct PhraseScratch;

class PhraseCursor {
 public:
  PhraseCursor();
  PhraseCursor(const PhraseCursor& o);
  PhraseCursor(PhraseCursor&&) noexcept;
  PhraseCursor& operator=(const PhraseCursor& o);
  PhraseCursor& operator=(PhraseCursor&&) noexcept;
  // Hands its scratch to the thread's pool for the next phrase built there.
  ~PhraseCursor();

  // Positioned on its first match (or exhausted); with `seek_first` false, before every
  // document (pending() until its first seek_match), so that the first seek can be made
  // under the caller's bar.
  static Result<PhraseCursor, FtsError> create(std::vector<PhraseMember> members, std::span<const uint32_t> offsets,
                                               bool seek_first = true);
  // Not yet positioned: doc() and freq() mean nothing until a seek_match.
  bool pending() const { return pending_; }
  uint32_t doc() const { return doc_; }
  uint32_t freq() const { return freq_; }
  float weight() const { return weight_; }
  float bound() const { return bound_; }
  // To the first verified match >= target. Candidates come a window at a time: the
  // driver's documents up to the end of its current block, kept when every other member
  // holds them (bit tests in bitset blocks, else a decode and a merge). With norms and a
  // finite `theta`, passes over windows and candidates whose score bound plus `rest`
  // cannot beat theta (before any positions are read).
  Result<void, FtsError> seek_match(uint32_t target, const ColumnNorms* norms = nullptr,
                                    float theta = -std::numeric_limits<float>::infinity(), float rest = 0.0f);
  // To the first document >= target that holds every member (the same candidate windows),
  // positions unread; freq() is then 0 until verify_at.
  void approx_skip_to(uint32_t target);
  // The phrase frequency at d (also kept as freq()); every member must hold d.
  Result<uint32_t, FtsError> verify_at(uint32_t d);
  // weight x the smallest member ratio of block maximum to weight at d (+inf without
  // scored members); `until` is lowered to the last document this bound covers.
  float block_bound_at(uint32_t d, uint32_t& until);
  const std::vector<PhraseMember>& members() const { return members_; }
  // The first fault of a member's cursors, if any.
  std::optional<FtsError> fault() const;
  uint64_t fetched_bytes() const;

 private:
  // The next document >= t in every member's postings (positions unread), kNoDoc when
  // none. With pruning (`norms` set), windows whose bound plus `rest` cannot beat theta
  // are passed over.
  uint32_t next_candidate(uint32_t t, const ColumnNorms* norms, float theta, float rest);
  // The followers' filters, as their cursors stand before any window moved them.
  void clone_filters();
  // Fills `candidates_` from the driver's block at or after s: its documents kept by
  // every other member's filter; with `norms` (under a bar), `cand_tf_` too, and the
  // survivors' norm codes start loading for their bounds.
  void refill(uint32_t s, const ColumnNorms* norms);
  // weight x the smallest member ratio of block bound to weight over [v, w].
  float window_bound(uint32_t v, uint32_t w);
  // Points every member at its buffers in the scratch.
  void bind_members();

  std::vector<PhraseMember> members_;
  // Per follower (the scratch's order[1], order[2], ...), a clone of its cursor that runs ahead
  // through the windows' candidates. Made at the first window: a phrase whose windows are
  // all passed over under the bar never copies its cursors.
  std::vector<TermCursor> filters_;
  // The window buffers and the members' buffers, taken from the thread's pool: a phrase
  // is built per superfile and query, and its buffers would otherwise be allocated anew
  // each time. Moving a phrase moves only the pointer.
  std::unique_ptr<PhraseScratch> s_;
  size_t cand_pos_ = 0;
  bool more_ = true;          // windows remain after the current one
  uint32_t next_start_ = 0;   // where the next window starts
  float weight_ = 0;
  float bound_ = 0;
  uint32_t doc_ = 0;
  uint32_t freq_ = 0;
  bool pending_ = false;
};

// A term or a phrase.
class AnyCursor {
 public:
  // Moved straight into place: a cursor carries its posting buffers inline.
  explicit AnyCursor(TermCursor&& t) : v_(std::move(t)) {}
  explicit AnyCursor(PhraseCursor&& p) : v_(std::move(p)) {}
  uint32_t doc() const;
  // Term frequency or phrase frequency at the current document.
  uint32_t freq() const;
  float weight() const;
  float max_score() const;
  // Terms skip; a phrase below the target seeks its next verified match.
  Result<void, FtsError> skip_to(uint32_t target);
  // Terms skip; a phrase moves to the next document holding all its terms (unverified).
  void approx_skip_to(uint32_t target);
  // Bytes fetched for it (bodies and positions streams).
  uint64_t fetched_bytes() const;
  uint64_t planned_ranges() const;
  TermCursor* term() { return std::get_if<TermCursor>(&v_); }
  PhraseCursor* phrase() { return std::get_if<PhraseCursor>(&v_); }
  std::optional<FtsError> fault() const;
  uint32_t slot = 0;

 private:
  std::variant<TermCursor, PhraseCursor> v_;
};

struct AtomCursors {
  std::vector<std::optional<AnyCursor>> atoms;  // term atoms, then phrase atoms
  uint64_t lookup_groups = 0;
};

// The cursors of term atoms and phrase atoms of one column; none for an absent atom.
// With `phrases_pending`, phrase cursors are left pending (PhraseCursor::create).
Result<AtomCursors, FtsError> build_atom_cursors(const FtsReader& reader, uint32_t column_id,
                                                 const std::vector<std::string>& term_atoms,
                                                 const std::vector<query::Phrase>& phrase_atoms,
                                                 const GlobalIdf* global_idf, const FetchedTermMemo* memo,
                                                 bool unscored, bool phrases_pending = false);

// A cursor carries its posting buffers inline, so lists of them are past the sizes the
// allocator serves from its per-thread cache: a unit's lists are kept on its thread,
// emptied, for the next unit. recycle_atoms gives back a list build_atom_cursors made;
// spare_atom_list hands out an empty list that recycle_atom_list takes back.
void recycle_atoms(AtomCursors& a);
std::vector<AnyCursor> spare_atom_list();
void recycle_atom_list(std::vector<AnyCursor>& v);

}  // namespace korvel::superfile::fts::reader
