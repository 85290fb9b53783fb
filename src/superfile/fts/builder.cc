#include "superfile/fts/builder.h"

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/term_cursor.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "superfile/fts/analysis.h"
#include "superfile/fts/sorted_merge.h"
#include "superfile/fts/spill_sort.h"
#include "superfile/fts/term_body.h"
#include "utils/buffered_file.h"
#include "utils/log.h"
#include "utils/plain_number.h"
#include "utils/temp_dir.h"
#include "utils/varint.h"
#include "utils/saturating.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace korvel::superfile::fts::builder {

using term_body::FinishProfile;
using term_body::Posting;
using utils::IoError;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kStagedRecords = 341;
constexpr size_t kSpillBuffer = 64 * 1024;

// Bump allocator for term bytes; views stay valid until reset or destruction.
class StringArena {
 public:
  std::string_view copy(std::string_view s) {
    if (s.size() > cap_ - used_) {
      size_t sz = std::max<size_t>(kChunk, s.size());
      chunks_.push_back(std::make_unique<char[]>(sz));
      cap_ = sz;
      used_ = 0;
    }
    char* p = chunks_.back().get() + used_;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    used_ += s.size();
    return {p, s.size()};
  }
  // Keeps the newest chunk for reuse.
  void reset() {
    if (chunks_.size() > 1) {
      auto last = std::move(chunks_.back());
      chunks_.clear();
      chunks_.push_back(std::move(last));
    }
    used_ = 0;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t cap_ = 0, used_ = 0;
};

// Byte equality of two short strings without a library call: terms are mostly a few
// bytes long, where calling memcmp costs more than the compare.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    uint64_t u, v;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&u, x + i, 8);
      std::memcpy(&v, y + i, 8);
      if (u != v) return false;
    }
    std::memcpy(&u, x + n - 8, 8);  // the last 8 bytes, overlapping
    std::memcpy(&v, y + n - 8, 8);
    return u == v;
  }
  if (n >= 4) {
    uint32_t u1, v1, u2, v2;
    std::memcpy(&u1, x, 4);
    std::memcpy(&v1, y, 4);
    std::memcpy(&u2, x + n - 4, 4);
    std::memcpy(&v2, y + n - 4, 4);
    return u1 == v1 && u2 == v2;
  }
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The bytes of a key of at most 8 bytes as one zero-padded little-endian word.
inline uint64_t short_key(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  if (n >= 4) {  // two overlapping 4-byte loads; the shared bytes agree
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return uint64_t{lo} | (uint64_t{hi} << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  return uint64_t{p[0]} | (uint64_t{p[n / 2]} << (8 * (n / 2))) | (uint64_t{p[n - 1]} << (8 * (n - 1)));
}

// Interns byte strings as dense ids 0, 1, 2, ... in first-seen order, each with a 32-bit
// value: an open-addressing table (linear probing, at most half full) over strings kept
// in an arena. A slot carries the hash tag, the length and a key of up to 8 bytes inline
// (else a pointer to it), so most lookups touch one slot and nothing else.
class TermTable {
 public:
  static uint64_t hash(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }

  // The id of `s` (hash `h`), inserting it with `value` when absent; `inserted` tells
  // which.
  uint32_t intern(std::string_view s, uint64_t h, uint32_t value, bool& inserted) {
    if ((terms_.size() + 1) * 2 > slots_.size()) grow();
    const Probe pr(s, h);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& sl = slots_[i];
      if (sl.found.id == kNone) {
        const std::string_view owned = arena_.copy(s);
        sl = make_slot(owned, pr.tag, static_cast<uint32_t>(terms_.size()), value);
        terms_.push_back(owned);
        inserted = true;
        return sl.found.id;
      }
      if (matches(sl, pr, s)) {
        inserted = false;
        return sl.found.id;
      }
    }
  }
  // The slot of `s` (hash `h`), or null; its `id` and `value` are what was interned.
  struct Found {
    uint32_t id;
    uint32_t value;
  };
  const Found* find(std::string_view s, uint64_t h) const {
    if (terms_.empty()) return nullptr;
    const Probe pr(s, h);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& sl = slots_[i];
      if (sl.found.id == kNone) return nullptr;
      if (matches(sl, pr, s)) return &sl.found;
    }
  }
  std::string_view view(uint32_t id) const { return terms_[id]; }
  size_t size() const { return terms_.size(); }
  std::span<const std::string_view> terms() const { return terms_; }
  // Drops the lookup index (views and ids stay valid); no more interning afterwards.
  void release_index() {
    slots_ = {};
    mask_ = 0;
  }
  // Forgets everything.
  void clear() {
    slots_ = {};
    mask_ = 0;
    terms_ = {};
    arena_ = {};
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t len = 0;
    Found found{kNone, 0};  // id kNone: an empty slot
    uint64_t key = 0;       // the bytes when len <= 8, else the address of the arena copy
  };
  struct Probe {
    uint32_t tag;
    uint32_t len;
    uint64_t key;
    Probe(std::string_view s, uint64_t h)
        : tag(static_cast<uint32_t>(h >> 32)),
          len(static_cast<uint32_t>(s.size())),
          key(s.size() <= 8 ? short_key(s) : 0) {}
  };
  static bool matches(const Slot& sl, const Probe& pr, std::string_view s) {
    if (sl.tag != pr.tag || sl.len != pr.len) return false;
    if (pr.len <= 8) return sl.key == pr.key;
    return same_bytes(std::string_view(reinterpret_cast<const char*>(sl.key), pr.len), s);
  }
  static Slot make_slot(std::string_view owned, uint32_t tag, uint32_t id, uint32_t value) {
    Slot sl;
    sl.tag = tag;
    sl.len = static_cast<uint32_t>(owned.size());
    sl.found = Found{id, value};
    sl.key = owned.size() <= 8 ? short_key(owned) : reinterpret_cast<uint64_t>(owned.data());
    return sl;
  }
  void grow() {
    const size_t cap = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& o : old) {
      if (o.found.id == kNone) continue;
      const uint64_t h = hash(terms_[o.found.id]);
      size_t i = h & mask_;
      while (slots_[i].found.id != kNone) i = (i + 1) & mask_;
      slots_[i] = o;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<std::string_view> terms_;
  StringArena arena_;
};

// A term's postings: the first one held in place, more on the heap. Most terms of a
// build occur in one document, so most never allocate; the column's thousands of small
// vectors were a large share of the intake's allocator work.
class TermPostings {
 public:
  TermPostings() = default;
  TermPostings(const TermPostings& o) { insert(nullptr, o.begin(), o.end()); }
  TermPostings& operator=(const TermPostings& o) {
    if (this != &o) {
      size_ = 0;
      insert(nullptr, o.begin(), o.end());
    }
    return *this;
  }
  TermPostings(TermPostings&& o) noexcept : one_(o.one_), heap_(o.heap_), size_(o.size_), cap_(o.cap_) {
    o.heap_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  TermPostings& operator=(TermPostings&& o) noexcept {
    if (this != &o) {
      delete[] heap_;
      one_ = o.one_;
      heap_ = o.heap_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.heap_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~TermPostings() { delete[] heap_; }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const Posting* data() const { return heap_ ? heap_ : &one_; }
  Posting* data() { return heap_ ? heap_ : &one_; }
  const Posting* begin() const { return data(); }
  const Posting* end() const { return data() + size_; }
  const Posting& operator[](size_t i) const { return data()[i]; }
  const Posting& back() const { return data()[size_ - 1]; }
  operator std::span<const Posting>() const { return {data(), size_}; }

  void reserve(size_t n) {
    if (n <= capacity()) return;
    auto* grown = new Posting[n];
    std::copy(begin(), end(), grown);
    delete[] heap_;
    heap_ = grown;
    cap_ = static_cast<uint32_t>(n);
  }
  void emplace_back(uint32_t doc, uint32_t tf) { push_back(Posting{doc, tf}); }
  void push_back(Posting p) {
    if (size_ == capacity()) reserve(size_ == 0 ? 1 : std::max<size_t>(4, 2 * size_));
    data()[size_++] = p;
  }
  void insert(const Posting*, const Posting* first, const Posting* last) {  // appends only
    if (first == last) return;
    reserve(std::max<size_t>(size_ + (last - first), 2 * size_));
    std::copy(first, last, data() + size_);
    size_ += static_cast<uint32_t>(last - first);
  }

 private:
  size_t capacity() const { return heap_ ? cap_ : 1; }
  Posting one_{};
  Posting* heap_ = nullptr;
  uint32_t size_ = 0, cap_ = 0;
};

// A term's postings in memory and, for positional columns, its varint position runs.
struct TermAcc {
  TermPostings postings;
  std::vector<uint8_t> runs;
  bool unsorted = false;  // carried postings arrived below earlier ones; sorted at finish
};

BuildError io(IoError e) { return BuildError::from_io(std::move(e)); }
BuildError invariant(std::string_view what) {
  return io(IoError::other(fmt::format("invariant: {}", what)));
}

// Puts a term's postings (and their position runs) in document order once, after carried
// postings arrived out of order; a document met twice is refused.
Result<void, BuildError> sort_carried(TermAcc& acc, bool positional) {
  std::vector<size_t> starts;  // byte offset of each posting's run, then the end
  starts.reserve(acc.postings.size() + 1);
  size_t pos = 0;
  for (const auto& p : acc.postings) {
    starts.push_back(pos);
    if (!positional) continue;
    for (uint32_t i = 0; i < p.second; ++i)
      if (!utils::varint::read_u64_varint(acc.runs, pos))
        return unexpected(invariant("accumulated position runs match the term frequencies"));
  }
  starts.push_back(pos);
  std::vector<uint32_t> order(acc.postings.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return acc.postings[a].first < acc.postings[b].first; });
  TermAcc out;
  out.postings.reserve(acc.postings.size());
  out.runs.reserve(acc.runs.size());
  for (uint32_t k : order) {
    if (!out.postings.empty() && out.postings.back().first == acc.postings[k].first)
      return unexpected(invariant("carried documents have distinct new numbers"));
    out.postings.push_back(acc.postings[k]);
    out.runs.insert(out.runs.end(), acc.runs.begin() + static_cast<ptrdiff_t>(starts[k]),
                    acc.runs.begin() + static_cast<ptrdiff_t>(starts[k + 1]));
  }
  acc = std::move(out);
  return {};
}

void encode_run(const std::vector<uint32_t>& ascending, std::vector<uint8_t>& out) {
  uint32_t prev = 0;
  for (size_t i = 0; i < ascending.size(); ++i) {
    utils::varint::write_u64_varint(out, i == 0 ? ascending[i] : ascending[i] - prev);
    prev = ascending[i];
  }
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct SpillPartition {
  std::string path;
  std::vector<uint8_t> staged;
  size_t staged_records = 0;
  std::optional<utils::BufferedFileWriter> writer;
};

struct PartitionPositions {
  std::string path;
  std::optional<utils::BufferedFileWriter> writer;
  uint64_t written = 0;
};

struct SpilledColumn {
  std::vector<SpillPartition> partitions;
  std::vector<PartitionPositions> positions;  // positional columns only
};

// Stemming chains map each token as segmented to its term once per column: a repeated
// word costs one lookup instead of a stopword search and a stem. The table stops growing
// at this many distinct tokens; later new tokens go through the filter every time.
constexpr size_t kMaxSurfaces = size_t{1} << 21;
constexpr uint32_t kDropped = kNone - 1;  // a stopword: no term

struct ColumnPostings {
  TermTable terms;  // every term of the column; its id indexes the vectors below
  TermTable surfaces;  // token as segmented -> term id or kDropped (stemming chains)
  // Per-document state by term id, zero between documents.
  std::vector<uint32_t> tfs;
  // In memory: the term's previous position in the document (valid while its tf > 0).
  // Spilled: the term's last entry of the document's position chain, or kNone.
  std::vector<uint32_t> last_pos;
  std::vector<uint32_t> touched;  // ids with tf > 0, in first-seen order
  // In memory.
  std::vector<TermAcc> accs;  // by term id; empty postings: not in the column yet
  uint64_t accounted_bytes = 0;
  // Spilled (set once the column switched).
  std::unique_ptr<SpilledColumn> spilled;

  // The id of `t`, added with clean per-document state when new.
  uint32_t intern(std::string_view t, bool positional) {
    bool inserted;
    const uint32_t id = terms.intern(t, TermTable::hash(t), 0, inserted);
    if (inserted) {
      tfs.push_back(0);
      if (positional) last_pos.push_back(kNone);
      if (!spilled) accs.emplace_back();
    }
    return id;
  }
};

struct DocScratch {
  std::vector<std::pair<uint32_t, uint32_t>> pos_chain;  // (position, previous entry)
  std::vector<uint32_t> pos_scratch;
  std::vector<uint8_t> run_scratch;
  std::string token_scratch;
  uint64_t n_tokens = 0;
  uint64_t run_bytes = 0;  // position run bytes of the document (in memory)
  bool overflow = false;
};

FtsBuilder::FtsBuilder() : doc_(std::make_unique<DocScratch>()) {}
FtsBuilder::FtsBuilder(FtsBuilder&&) noexcept = default;
FtsBuilder& FtsBuilder::operator=(FtsBuilder&&) noexcept = default;
FtsBuilder::~FtsBuilder() = default;

Result<FtsBuilder, BuildError> FtsBuilder::create() { return create(utils::system_temp_dir().string()); }

Result<FtsBuilder, BuildError> FtsBuilder::create(const std::string& scratch_root) {
  auto dir = region::ScratchDir::create(scratch_root);
  if (!dir) return unexpected(io(std::move(dir).error()));
  return from_parts(std::move(*dir));
}

FtsBuilder FtsBuilder::from_parts(region::ScratchDir scratch) {
  FtsBuilder b;
  b.scratch_ = std::move(scratch);
  return b;
}

void FtsBuilder::set_limits_for_testing(uint64_t in_ram_limit_bytes, uint64_t sort_budget_bytes) {
  in_ram_limit_bytes_ = in_ram_limit_bytes;
  sort_budget_bytes_ = sort_budget_bytes;
}

bool FtsBuilder::is_spilled(uint32_t column) const {
  return column < postings_.size() && postings_[column]->spilled != nullptr;
}

Result<uint32_t, BuildError> FtsBuilder::register_column_with_tokenizer(
    std::string name, bool positions, tokenize::TokenizerRef analyzer, float k1, float b) {
  if (name.find('\x1F') != std::string::npos)
    return unexpected(BuildError::reserved_separator_in_column_name(name));
  if (name.size() >= 4 && name.compare(0, 4, "krv.") == 0)
    return unexpected(BuildError::reserved_prefix_in_column_name(name));
  for (const auto& c : columns_)
    if (c.name == name)
      return unexpected(BuildError::duplicate_column_name(name));
  ColumnState st;
  st.name = std::move(name);
  st.k1 = k1;
  st.b = b;
  st.positions = positions;
  columns_.push_back(std::move(st));
  postings_.push_back(std::make_unique<ColumnPostings>());
  analyzers_.push_back(std::move(analyzer));
  return static_cast<uint32_t>(columns_.size() - 1);
}

void FtsBuilder::set_corpus_stats(uint32_t column, uint64_t corpus_tokens, uint64_t corpus_docs) {
  if (column >= columns_.size()) return;
  columns_[column].corpus_tokens = corpus_tokens;
  columns_[column].corpus_docs = corpus_docs;
}

void FtsBuilder::set_doc_order(std::vector<uint32_t> order) { doc_order_ = std::move(order); }

void FtsBuilder::extend_docs_to(uint32_t n) {
  for (auto& col : columns_)
    if (col.doc_lengths.size() < n) col.doc_lengths.resize(n, 0);
  n_docs_ = std::max(n_docs_, n);
}

void FtsBuilder::append_doc_lengths(uint32_t column, std::span<const uint32_t> lengths) {
  if (column >= columns_.size()) return;
  ColumnState& col = columns_[column];
  col.doc_lengths.reserve(col.doc_lengths.size() + lengths.size());
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  for (uint32_t l : lengths) {
    col.total_tokens = l > u64max - col.total_tokens ? u64max : col.total_tokens + l;
    col.doc_lengths.push_back(std::min<uint32_t>(l, 65535));
  }
  const uint64_t len = col.doc_lengths.size();
  n_docs_ = static_cast<uint32_t>(std::max<uint64_t>(n_docs_, std::min<uint64_t>(len, std::numeric_limits<uint32_t>::max())));
}

namespace {

BuildError unregistered(uint32_t column) {
  return BuildError::fts_column_type_invalid(fmt::format("(unregistered column_id {})", column), "n/a");
}

// Tokenizes `text` into the column's per-document state: each term's tf, with the ids of
// the document's terms in `touched`, and for a positional column the positions (in
// memory appended to the term's runs at once, spilled chained in d.pos_chain).
// d.n_tokens counts the tokens; d.overflow tells that a position did not fit 32 bits.
void scan_doc(ColumnPostings& cp, DocScratch& d, const tokenize::Tokenizer& an, bool positional,
              std::string_view text) {
  const bool spilled = cp.spilled != nullptr;
  d.n_tokens = 0;
  d.run_bytes = 0;
  d.overflow = false;
  d.pos_chain.clear();
  cp.touched.clear();

  // The per-token step shared by every analyzer path. In memory, a positional column
  // appends the token's position run bytes to its term at once: the first position of
  // the document, then gaps.
  auto step_id = [&](uint32_t id, uint64_t p) {
    ++d.n_tokens;
    const bool first = cp.tfs[id]++ == 0;
    if (first) cp.touched.push_back(id);
    if (!positional) return;
    if (p > std::numeric_limits<uint32_t>::max()) {
      d.overflow = true;
      return;
    }
    const uint32_t p32 = static_cast<uint32_t>(p);
    if (!spilled) {
      // Positions ascend within a document, so the gap is never negative.
      auto& runs = cp.accs[id].runs;
      const size_t before = runs.size();
      utils::varint::write_u64_varint(runs, first ? p32 : p32 - cp.last_pos[id]);
      d.run_bytes += runs.size() - before;
      cp.last_pos[id] = p32;
      return;
    }
    d.pos_chain.emplace_back(p32, cp.last_pos[id]);
    cp.last_pos[id] = static_cast<uint32_t>(d.pos_chain.size() - 1);
  };
  auto step = [&](std::string_view t, uint64_t p) { step_id(cp.intern(t, positional), p); };

  if (an.as_any<tokenize::StandardTokenizer>() != nullptr) {
    uint64_t pos = 0;
    auto h = [&](std::string_view t) { step(t, pos++); };
    tokenize::StandardTokenizer::tokenize_each_inline(text, d.token_scratch, h);
  } else if (const auto* chain = an.as_any<analysis::ChainTokenizer>();
             chain != nullptr && chain->stemmer() != analysis::Stemmer::None) {
    // The chain's own scan (positions count dropped tokens too), with each distinct
    // token filtered once.
    uint64_t pos = 0;
    auto h = [&](std::string_view piece) {
      const uint64_t hp = TermTable::hash(piece);
      uint32_t term;
      if (const auto* found = cp.surfaces.find(piece, hp)) {
        term = found->value;
      } else {
        auto kept = chain->filter(piece);
        term = kept ? cp.intern(*kept, positional) : kDropped;
        if (cp.surfaces.size() < kMaxSurfaces) {
          bool inserted;
          cp.surfaces.intern(piece, hp, term, inserted);
        }
      }
      if (term != kDropped) step_id(term, pos);
      ++pos;
    };
    tokenize::StandardTokenizer::tokenize_each_inline(text, d.token_scratch, h);
  } else if (chain != nullptr) {
    auto h = [&](std::string_view t, uint64_t p) { step(t, p); };
    chain->scan_positioned(text, d.token_scratch, h);
  } else if (positional) {
    an.tokenize_each_positioned(text, [&](std::string_view t, uint64_t p) { step(t, p); });
  } else {
    an.tokenize_each(text, [&](std::string_view t) { step(t, 0); });
  }
}

// Undoes the scan of a document that overflowed: the per-document state is clean again
// and the in-memory runs lose the document's bytes.
void drop_scanned_doc(ColumnPostings& cp, bool positional) {
  const bool spilled = cp.spilled != nullptr;
  for (uint32_t id : cp.touched) {
    if (positional && !spilled) {
      TermAcc& acc = cp.accs[id];
      uint64_t before = 0;
      for (const auto& pst : acc.postings) before += pst.second;
      size_t at = 0;
      for (uint64_t k = 0; k < before; ++k)
        if (!utils::varint::read_u64_varint(acc.runs, at)) break;
      acc.runs.resize(at);
    }
    cp.tfs[id] = 0;
    if (positional) cp.last_pos[id] = kNone;
  }
  cp.touched.clear();
}

using ::korvel::utils::saturating_add;

// Stores a document's length (capped) and adds its tokens to the column's total.
void record_length(ColumnState& col, uint64_t n_tokens) {
  col.doc_lengths.push_back(static_cast<uint32_t>(std::min<uint64_t>(n_tokens, 65535)));
  col.total_tokens = saturating_add(col.total_tokens, n_tokens);
}

// The document count once `doc` exists (the last id counts as itself: it cannot wrap).
uint32_t docs_through(uint32_t n_docs, uint32_t doc) {
  return std::max<uint32_t>(n_docs, doc == std::numeric_limits<uint32_t>::max() ? doc : doc + 1);
}

}  // namespace

Result<void, BuildError> FtsBuilder::add_doc(uint32_t column, uint32_t doc, std::string_view text) {
  if (column >= columns_.size()) return unexpected(unregistered(column));
  ColumnState& col = columns_[column];
  ColumnPostings& cp = *postings_[column];
  DocScratch& d = *doc_;
  const bool positional = col.positions;
  scan_doc(cp, d, *analyzers_[column], positional, text);
  if (d.overflow) {
    drop_scanned_doc(cp, positional);
    return unexpected(BuildError::position_overflow(col.name));
  }
  record_length(col, d.n_tokens);
  n_docs_ = docs_through(n_docs_, doc);
  return cp.spilled ? add_doc_spilled(column, doc) : add_doc_inram(column, doc);
}

// A chunk indexed in memory with documents numbered as in the builder, and each
// document's token count.
struct ChunkState {
  uint32_t column = 0;
  uint32_t first_doc = 0;
  ColumnPostings cp;
  std::vector<uint64_t> n_tokens;
};

IndexedChunk::IndexedChunk(std::unique_ptr<ChunkState> s) : s_(std::move(s)) {}
IndexedChunk::IndexedChunk(IndexedChunk&&) noexcept = default;
IndexedChunk& IndexedChunk::operator=(IndexedChunk&&) noexcept = default;
IndexedChunk::~IndexedChunk() = default;

Result<IndexedChunk, BuildError> FtsBuilder::index_chunk(uint32_t column, uint32_t first_doc,
                                                         std::span<const std::string_view> texts) const {
  if (column >= columns_.size()) return unexpected(unregistered(column));
  if (!texts.empty() && texts.size() - 1 > std::numeric_limits<uint32_t>::max() - first_doc)
    return unexpected(invariant("chunk document ids fit 32 bits"));
  const ColumnState& col = columns_[column];
  auto s = std::make_unique<ChunkState>();
  s->column = column;
  s->first_doc = first_doc;
  s->n_tokens.reserve(texts.size());
  ColumnPostings& cp = s->cp;
  DocScratch d;
  const tokenize::Tokenizer& an = *analyzers_[column];
  for (size_t i = 0; i < texts.size(); ++i) {
    scan_doc(cp, d, an, col.positions, texts[i]);
    if (d.overflow) return unexpected(BuildError::position_overflow(col.name));
    const uint32_t doc = first_doc + static_cast<uint32_t>(i);
    for (uint32_t id : cp.touched) {
      cp.accs[id].postings.emplace_back(doc, cp.tfs[id]);
      cp.tfs[id] = 0;
    }
    cp.touched.clear();
    s->n_tokens.push_back(d.n_tokens);
  }
  return IndexedChunk(std::move(s));
}

Result<void, BuildError> FtsBuilder::merge_chunk(IndexedChunk chunk) {
  if (!chunk.s_) return unexpected(invariant("merge of a moved-from chunk"));
  ChunkState& ch = *chunk.s_;
  if (ch.column >= columns_.size()) return unexpected(unregistered(ch.column));
  ColumnState& col = columns_[ch.column];
  if (ch.first_doc != col.doc_lengths.size())
    return unexpected(invariant("chunks of a column are merged in document order"));
  ColumnPostings& cp = *postings_[ch.column];
  for (uint64_t n : ch.n_tokens) record_length(col, n);
  if (!ch.n_tokens.empty()) n_docs_ = docs_through(n_docs_, ch.first_doc + static_cast<uint32_t>(ch.n_tokens.size() - 1));
  if (cp.spilled) return merge_chunk_spilled(ch.column, ch);
  // Interning the chunk's terms in its first-seen order gives new terms the ids a
  // document-by-document build gives them. The accounting is add_doc_inram's, summed.
  const bool positional = col.positions;
  uint64_t added = 0;
  for (uint32_t t = 0; t < ch.cp.accs.size(); ++t) {
    TermAcc& src = ch.cp.accs[t];
    if (src.postings.empty()) continue;
    const std::string_view term = ch.cp.terms.view(t);
    TermAcc& dst = cp.accs[cp.intern(term, positional)];
    if (dst.postings.empty()) {
      added = saturating_add(added, term.size() + 32 + (positional ? term.size() + 24 : 0));
      added = saturating_add(added, 8 * (src.postings.size() - 1) + src.runs.size());
      dst = std::move(src);
      continue;
    }
    added = saturating_add(added, 8 * src.postings.size() + src.runs.size());
    dst.postings.insert(dst.postings.end(), src.postings.begin(), src.postings.end());
    dst.runs.insert(dst.runs.end(), src.runs.begin(), src.runs.end());
  }
  const uint64_t total = saturating_add(cp.accounted_bytes, added);
  if (total > in_ram_limit_bytes_) return switch_to_spilled(ch.column);
  cp.accounted_bytes = total;
  return {};
}

Result<void, BuildError> FtsBuilder::add_doc_inram(uint32_t column, uint32_t doc) {
  ColumnPostings& cp = *postings_[column];
  if (cp.spilled) return unexpected(invariant("add_doc_inram called on Spilled column"));
  const bool positional = columns_[column].positions;
  // Accounting: a new term costs its bytes + 32 (+ 24 more with positions), a posting 8,
  // and positions the run bytes of the document (appended while tokenizing).
  uint64_t added = positional ? doc_->run_bytes : 0;
  for (uint32_t id : cp.touched) {
    TermAcc& acc = cp.accs[id];
    const bool is_new = acc.postings.empty();
    const uint32_t tf = cp.tfs[id];
    cp.tfs[id] = 0;
    const uint64_t term_size = cp.terms.view(id).size();
    added = saturating_add(added, is_new ? term_size + 32 : 8);
    if (positional && is_new) added = saturating_add(added, term_size + 24);
    acc.postings.emplace_back(doc, tf);
  }
  cp.touched.clear();
  uint64_t total = saturating_add(cp.accounted_bytes, added);
  if (total > in_ram_limit_bytes_) return switch_to_spilled(column);
  cp.accounted_bytes = total;
  return {};
}

namespace {

Result<void, BuildError> append_record(SpillPartition& part, const void* rec, size_t size) {
  const auto* p = static_cast<const uint8_t*>(rec);
  part.staged.insert(part.staged.end(), p, p + size);
  if (++part.staged_records == kStagedRecords) {
    if (!part.writer) return unexpected(invariant("partition writer is open before finish"));
    if (auto r = part.writer->write(part.staged); !r) return unexpected(io(std::move(r).error()));
    part.staged.clear();
    part.staged_records = 0;
  }
  return {};
}

Result<uint64_t, BuildError> append_run(PartitionPositions& pp, std::span<const uint8_t> run) {
  uint64_t at = pp.written;
  if (!pp.writer) return unexpected(invariant("positions blob writer is open before finish"));
  if (auto r = pp.writer->write(run); !r) return unexpected(io(std::move(r).error()));
  pp.written += run.size();
  return at;
}

Result<void, BuildError> write_spill_record(SpilledColumn& sp, bool positional, uint32_t id,
                                            uint32_t doc, uint32_t tf,
                                            std::span<const uint8_t> run) {
  const size_t p = id & (sp.partitions.size() - 1);
  if (positional) {
    KORVEL_TRY_ASSIGN(uint64_t off, append_run(sp.positions[p], run));
    spill::PositionalSpillRecord rec{id, doc, tf, 0, 0};
    rec.set_run_offset(off);
    return append_record(sp.partitions[p], &rec, sizeof rec);
  }
  spill::SpillRecord rec{id, doc, tf};
  return append_record(sp.partitions[p], &rec, sizeof rec);
}

// Writes a term's in-memory postings as spill records, each with its own position run.
Result<void, BuildError> spill_term(SpilledColumn& sp, bool positional, uint32_t id, const TermAcc& acc) {
  size_t at = 0;
  for (const auto& [doc, tf] : acc.postings) {
    std::span<const uint8_t> run;
    if (positional) {
      size_t start = at;
      for (uint32_t k = 0; k < tf; ++k) {
        auto v = utils::varint::read_u64_varint(acc.runs, at);
        if (!v || *v > UINT32_MAX) return unexpected(invariant("builder-encoded runs are well-formed"));
      }
      run = std::span<const uint8_t>(acc.runs.data() + start, at - start);
    }
    KORVEL_TRY(write_spill_record(sp, positional, id, doc, tf, run));
  }
  return {};
}

}  // namespace

Result<void, BuildError> FtsBuilder::merge_chunk_spilled(uint32_t column, ChunkState& chunk) {
  ColumnPostings& cp = *postings_[column];
  const bool positional = columns_[column].positions;
  for (uint32_t t = 0; t < chunk.cp.accs.size(); ++t) {
    const TermAcc& acc = chunk.cp.accs[t];
    if (acc.postings.empty()) continue;
    KORVEL_TRY(spill_term(*cp.spilled, positional, cp.intern(chunk.cp.terms.view(t), positional), acc));
  }
  return {};
}

Result<void, BuildError> FtsBuilder::switch_to_spilled(uint32_t column) {
  ColumnPostings& cp = *postings_[column];
  const bool positional = columns_[column].positions;
  auto taken = std::move(cp.accs);
  cp.accs = {};
  cp.accounted_bytes = 0;
  auto sp = std::make_unique<SpilledColumn>();
  for (uint64_t p = 0; p < spill_partitions_; ++p) {
    SpillPartition part;
    part.path = scratch_.file(fmt::format("fts_col{}_part{}.bin", column, p));
    auto w = utils::BufferedFileWriter::create(part.path, kSpillBuffer);
    if (!w) return unexpected(io(std::move(w).error()));
    part.writer.emplace(std::move(*w));
    part.staged.reserve(kStagedRecords * (positional ? 20 : 12));
    sp->partitions.push_back(std::move(part));
  }
  if (positional) {
    for (uint64_t p = 0; p < spill_partitions_; ++p) {
      PartitionPositions pp;
      pp.path = scratch_.file(fmt::format("fts_col{}_part{}.pos.bin", column, p));
      auto w = utils::BufferedFileWriter::create(pp.path, kSpillBuffer);
      if (!w) return unexpected(io(std::move(w).error()));
      pp.writer.emplace(std::move(*w));
      sp->positions.push_back(std::move(pp));
    }
  }
  // Terms keep their ids: the spill records name them.
  for (uint32_t id = 0; id < taken.size(); ++id) {
    KORVEL_TRY(spill_term(*sp, positional, id, taken[id]));
    taken[id] = TermAcc{};
  }
  // The spilled path chains positions by entry index.
  if (positional) cp.last_pos.assign(cp.terms.size(), kNone);
  cp.spilled = std::move(sp);
  return {};
}

Result<void, BuildError> FtsBuilder::add_carried_postings(uint32_t column, std::string_view term,
                                                          std::span<const std::pair<uint32_t, uint32_t>> postings,
                                                          std::span<const uint32_t> positions) {
  if (column >= columns_.size()) return unexpected(unregistered(column));
  if (postings.empty()) return {};
  const bool positional = columns_[column].positions;
  uint64_t need = 0;
  for (size_t k = 0; k < postings.size(); ++k) {
    if (k > 0 && postings[k].first <= postings[k - 1].first)
      return unexpected(invariant("carried postings ascend by document"));
    need += postings[k].second;
  }
  if (positional && need != positions.size())
    return unexpected(invariant("carried positions match the term frequencies"));
  ColumnPostings& cp = *postings_[column];
  std::vector<uint32_t> one;
  std::vector<uint8_t> run;
  size_t at = 0;
  auto run_of = [&](uint32_t tf) -> std::span<const uint8_t> {
    run.clear();
    if (!positional) return run;
    one.assign(positions.begin() + static_cast<ptrdiff_t>(at), positions.begin() + static_cast<ptrdiff_t>(at + tf));
    at += tf;
    encode_run(one, run);
    return run;
  };
  const uint32_t id = cp.intern(term, positional);
  if (!cp.spilled) {
    TermAcc& acc = cp.accs[id];
    uint64_t added = 0;
    if (acc.postings.empty()) {
      added = term.size() + 32 + (positional ? term.size() + 24 : 0);
      added = saturating_add(added, 8 * (postings.size() - 1));
    } else {
      // Inputs whose rows interleave in the output (a cell-ordered merge) carry postings
      // below the term's earlier documents: kept as they come and sorted at finish.
      if (acc.postings.back().first >= postings.front().first) acc.unsorted = true;
      added = 8 * postings.size();
    }
    for (const auto& [doc, tf] : postings) {
      acc.postings.emplace_back(doc, tf);
      auto r = run_of(tf);
      acc.runs.insert(acc.runs.end(), r.begin(), r.end());
      added = saturating_add(added, r.size());
    }
    const uint64_t total = saturating_add(cp.accounted_bytes, added);
    if (total > in_ram_limit_bytes_) return switch_to_spilled(column);
    cp.accounted_bytes = total;
    return {};
  }
  SpilledColumn& sp = *cp.spilled;
  for (const auto& [doc, tf] : postings) KORVEL_TRY(write_spill_record(sp, positional, id, doc, tf, run_of(tf)));
  return {};
}

Result<void, BuildError> FtsBuilder::add_doc_spilled(uint32_t column, uint32_t doc) {
  ColumnPostings& cp = *postings_[column];
  if (!cp.spilled) return unexpected(invariant("add_doc_spilled called on InRam column"));
  SpilledColumn& sp = *cp.spilled;
  const bool positional = columns_[column].positions;
  DocScratch& d = *doc_;
  for (uint32_t id : cp.touched) {
    uint32_t f = cp.tfs[id];
    cp.tfs[id] = 0;
    d.run_scratch.clear();
    if (positional) {
      d.pos_scratch.clear();
      for (uint32_t e = cp.last_pos[id]; e != kNone; e = d.pos_chain[e].second)
        d.pos_scratch.push_back(d.pos_chain[e].first);
      cp.last_pos[id] = kNone;
      std::reverse(d.pos_scratch.begin(), d.pos_scratch.end());
      encode_run(d.pos_scratch, d.run_scratch);
    }
    KORVEL_TRY(write_spill_record(sp, positional, id, doc, f, d.run_scratch));
  }
  cp.touched.clear();
  return {};
}

// ---------------------------------------------------------------------------------------
// Finish

namespace {

// The column's norms and scored-document count as a reader derives them from the
// stored lengths, and the facts being filled.
struct FactsCtx {
  ColumnTermFacts* out = nullptr;
  reader::ColumnNorms norms;
  float single_idf = 0;  // idf of a term held by one document
};

struct FinishCtx {
  region::ScratchSink postings;
  region::ScratchSink positions;
  region::DictSink dict;
  std::string key;
  term_body::TermScratch scratch;
  FinishProfile profile;
  uint64_t n_terms = 0;
  std::optional<FactsCtx> facts;  // while an in-memory column is written with facts kept
};

FactsCtx column_facts(ColumnTermFacts& out, const std::vector<uint32_t>& doc_lengths, float k1, float b, float avgdl) {
  std::vector<uint8_t> le(2 * doc_lengths.size());
  for (size_t d = 0; d < doc_lengths.size(); ++d) {
    le[2 * d] = static_cast<uint8_t>(doc_lengths[d]);
    le[2 * d + 1] = static_cast<uint8_t>(doc_lengths[d] >> 8);
  }
  FactsCtx c;
  c.out = &out;
  c.norms = reader::ColumnNorms::from_lengths(le, static_cast<uint32_t>(doc_lengths.size()), k1, b, avgdl);
  const uint64_t n = c.norms.docs_with_tokens;
  c.single_idf = n == 0 ? 0.0f : reader::local_idf(n, 1);
  return c;
}

// The cursors' maximum: NaN never wins.
float running_max(float acc, float x) {
  if (std::isnan(x)) return acc;
  if (std::isnan(acc) || x > acc) return x;
  return acc;
}

// The fact of the term just written: `enc` its encoding, `at` where its body went.
Result<void, BuildError> record_fact(FactsCtx& c, std::string_view term, std::span<const Posting> postings,
                                     const term_body::EncodedTerm& enc, const std::vector<uint8_t>& body, uint64_t at,
                                     bool positional) {
  TermFact f;
  f.term_at = static_cast<uint32_t>(c.out->terms.size());
  f.term_len = static_cast<uint32_t>(term.size());
  c.out->terms.append(term);
  if (enc.kind == term_body::EncodedTerm::Kind::Entry) {
    const auto& in = std::get<utils::terms::InlineEntry>(enc.entry);
    const float t = positional ? 1.0f : static_cast<float>(in.payload);
    f = TermFact{f.term_at, f.term_len, TermFact::Kind::Inline, in.payload, in.doc, 1,
                 c.single_idf * t / (t + c.norms.norm(in.doc))};
  } else if (enc.kind == term_body::EncodedTerm::Kind::Short) {
    const float w = reader::local_idf(c.norms.docs_with_tokens, postings.size());
    float mx = 0.0f;
    for (const auto& [doc, tf] : postings) mx = running_max(mx, reader::posting_score(w, tf, c.norms.norm(doc)));
    f = TermFact{f.term_at, f.term_len, TermFact::Kind::Short, static_cast<uint32_t>(body.size()), at,
                 static_cast<uint32_t>(postings.size()), mx};
  } else {
    // The stored block maxima, read by the decoder a term cursor opens the body with.
    const auto parsed = term_body::BlockBody::parse(body, positional);
    if (!parsed) return unexpected(invariant("a block-form term body parses as its cursor reads it"));
    float mx = 0.0f;
    for (const auto& skip : parsed->skips) mx = running_max(mx, reader::next_up(skip.block_max));
    f = TermFact{f.term_at, f.term_len, TermFact::Kind::Blocks, static_cast<uint32_t>(body.size()), at,
                 static_cast<uint32_t>(postings.size()), mx};
  }
  c.out->facts.push_back(f);
  return {};
}

Result<void, BuildError> write_term(std::string_view term, const term_body::EncodedTerm& enc,
                                    std::string_view column_name, bool positional, FinishCtx& f) {
  auto t0 = f.profile.enabled ? Clock::now() : Clock::time_point{};
  f.key.clear();
  f.key.append(column_name);
  f.key.push_back('\x1F');
  f.key.append(term);
  utils::terms::DictEntry entry;
  if (enc.kind == term_body::EncodedTerm::Kind::Entry) {
    entry = enc.entry;
  } else {
    auto tb = f.profile.enabled ? Clock::now() : Clock::time_point{};
    auto& bytes = f.scratch.term_bytes;
    const uint64_t h = f.postings.len;
    const bool blocks = enc.kind == term_body::EncodedTerm::Kind::Blocks;
    if (blocks) {
      std::memcpy(bytes.data() + 4, &h, 8);
      if (positional) {
        uint64_t ph = f.positions.len;
        std::memcpy(bytes.data() + 20, &ph, 8);
      }
    }
    if (auto r = f.postings.write(bytes); !r) return unexpected(io(std::move(r).error()));
    if (blocks && positional)
      if (auto r = f.positions.write(f.scratch.positions_bytes); !r)
        return unexpected(io(std::move(r).error()));
    entry = utils::terms::PostingsEntry{h, static_cast<uint32_t>(bytes.size()), !blocks};
    if (blocks && f.profile.enabled)
      f.profile.block_write += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - tb);
  }
  auto td = f.profile.enabled ? Clock::now() : Clock::time_point{};
  if (auto r = region::dict_insert(f.dict, f.key, entry); !r) return unexpected(io(std::move(r).error()));
  if (f.profile.enabled) {
    auto now = Clock::now();
    f.profile.dict_insert += std::chrono::duration_cast<std::chrono::nanoseconds>(now - td);
    f.profile.encode_total += std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0);
  }
  ++f.n_terms;
  return {};
}

Result<void, BuildError> encode_and_write(std::string_view term, std::span<const Posting> postings,
                                          const term_body::TermPositions& tp,
                                          const term_body::ColumnStats& stats, bool positional,
                                          std::string_view column_name, FinishCtx& f) {
  auto enc = term_body::encode_term_timed(postings, tp, stats, positional, f.profile, f.scratch);
  if (!enc) return unexpected(io(std::move(enc).error()));
  const uint64_t at = f.postings.len;
  KORVEL_TRY(write_term(term, *enc, column_name, positional, f));
  if (f.facts) return record_fact(*f.facts, term, postings, *enc, f.scratch.term_bytes, at, positional);
  return {};
}

std::string secs(std::chrono::nanoseconds d) { return utils::plain_double(static_cast<double>(d.count()) / 1e9); }

}  // namespace

Result<void, BuildError> FtsBuilder::finish_to(region::ByteSink& out) && {
  FtsBuilder self = std::move(*this);
  auto r = self.finish_impl(out);
  self.scratch_.remove();
  return r;
}

void FtsBuilder::set_merged_doc_lengths(uint32_t column, const std::vector<uint32_t>& lengths) {
  auto& col = columns_[column];
  col.doc_lengths.clear();
  col.total_tokens = 0;
  for (uint32_t l : lengths) {
    col.doc_lengths.push_back(std::min<uint32_t>(l, 65535));
    col.total_tokens += l;
  }
  n_docs_ = std::max<uint32_t>(n_docs_, static_cast<uint32_t>(lengths.size()));
}

namespace {

// Per column, BM25's average document length (to the thousandth, as stored) and how many
// documents have text in it. Documents never added to a column have no text in it.
struct ColumnTotals {
  std::vector<float> avgdl;
  std::vector<uint32_t> n_nonzero;
};
Result<ColumnTotals, BuildError> column_totals(std::vector<ColumnState>& columns, uint32_t n_docs) {
  const auto n_cols = static_cast<uint32_t>(columns.size());
  ColumnTotals t{std::vector<float>(n_cols, 0.0f), std::vector<uint32_t>(n_cols, 0)};
  for (uint32_t c = 0; c < n_cols; ++c) {
    auto& col = columns[c];
    if (col.doc_lengths.size() < n_docs) col.doc_lengths.resize(n_docs, 0);
    if (col.doc_lengths.size() > n_docs) return unexpected(invariant("each document is added once per column"));
    uint64_t sum = 0, nonzero = 0;
    for (uint32_t l : col.doc_lengths) {
      sum += l;
      nonzero += l > 0;
    }
    const uint64_t u64max = std::numeric_limits<uint64_t>::max();
    uint64_t count = nonzero > u64max - col.corpus_docs ? u64max : nonzero + col.corpus_docs;
    uint64_t total = sum > u64max - col.corpus_tokens ? u64max : sum + col.corpus_tokens;
    if (count > 0) {
      float avg = static_cast<float>(static_cast<double>(total) / static_cast<double>(count));
      float q = std::round(avg * 1000.0f);
      uint32_t qi = std::isnan(q) || q <= 0 ? 0 : q >= 4294967296.0f ? 4294967295u : static_cast<uint32_t>(q);
      t.avgdl[c] = static_cast<float>(qi) / 1000.0f;
    }
    t.n_nonzero[c] = static_cast<uint32_t>(nonzero);
  }
  return t;
}

// A repeated or out-of-range row would send searches to the wrong rows.
Result<void, BuildError> check_doc_order(const std::vector<uint32_t>& doc_order, uint32_t n_docs) {
  if (doc_order.size() != n_docs) return unexpected(invariant("the document order has one entry per document"));
  std::vector<bool> seen(n_docs, false);
  for (uint32_t row : doc_order) {
    if (row >= n_docs || seen[row])
      return unexpected(invariant("the document order is a permutation of the documents"));
    seen[row] = true;
  }
  return {};
}

// Partition flush: every spilled column's staged records and open files.
Result<void, BuildError> flush_partitions(SpilledColumn& sp) {
  for (auto& part : sp.partitions) {
    if (!part.staged.empty()) {
      if (!part.writer) return unexpected(invariant("partition writer is open before finish"));
      if (auto r = part.writer->write(part.staged); !r) return unexpected(io(std::move(r).error()));
      part.staged.clear();
      part.staged_records = 0;
    }
    if (part.writer) {
      auto r = part.writer->close();
      part.writer.reset();
      if (!r) return unexpected(io(std::move(r).error()));
    }
  }
  for (auto& pp : sp.positions) {
    if (pp.writer) {
      auto r = pp.writer->close();
      pp.writer.reset();
      if (!r) return unexpected(io(std::move(r).error()));
    }
  }
  return {};
}

// One column held in memory: its terms in byte order, each encoded and written.
Result<void, BuildError> write_inram_column(ColumnPostings& cp, const term_body::ColumnStats& stats, bool positional,
                                            const std::string& name, FinishCtx& f) {
  cp.terms.release_index();
  cp.surfaces.clear();
  std::vector<uint32_t> ids;
  ids.reserve(cp.accs.size());
  for (uint32_t id = 0; id < cp.accs.size(); ++id)
    if (!cp.accs[id].postings.empty()) ids.push_back(id);
  auto terms = cp.terms.terms();
  spill::sort_ids_bytewise(terms, ids);
  for (uint32_t id : ids) {
    TermAcc& acc = cp.accs[id];
    if (acc.unsorted) KORVEL_TRY(sort_carried(acc, positional));
    term_body::TermPositions tp;
    if (positional) {
      tp.kind = term_body::TermPositions::Kind::Run;
      tp.run = acc.runs;
    }
    KORVEL_TRY(encode_and_write(terms[id], acc.postings, tp, stats, positional, name, f));
    acc = TermAcc{};
  }
  return {};
}

// Where spilled columns sort: the scratch directory and the memory a sort may use.
struct SpillPlace {
  const region::ScratchDir& scratch;
  uint64_t sort_budget_bytes;
};

// Sorts each spill partition of column `c` into a run file in lexicographic term order.
Result<std::vector<std::string>, BuildError> sort_spill_partitions(const SpilledColumn& sp, uint32_t c, bool positional,
                                                                   const spill::LexRank& lr, const SpillPlace& place,
                                                                   FinishCtx& f) {
  auto t0 = Clock::now();
  std::vector<std::string> runs;
  for (size_t p = 0; p < sp.partitions.size(); ++p) {
    std::string run = place.scratch.file(fmt::format("fts_col{}_part{}.sorted.bin", c, p));
    std::string stem = fmt::format("c{}_p{}", c, p);
    auto r = positional ? spill::sort_partition_to_file<spill::PositionalSpillRecord>(
                              sp.partitions[p].path, run, place.sort_budget_bytes, place.scratch.path(), stem, lr.rank)
                        : spill::sort_partition_to_file<spill::SpillRecord>(
                              sp.partitions[p].path, run, place.sort_budget_bytes, place.scratch.path(), stem, lr.rank);
    if (!r) return unexpected(io(std::move(r).error()));
    runs.push_back(std::move(run));
  }
  if (f.profile.enabled) f.profile.partition_sort += Clock::now() - t0;
  return runs;
}

// Merges the sorted runs term by term in lexicographic order, encoding and writing each
// term's postings.
Result<void, BuildError> merge_sorted_runs(const std::vector<std::string>& runs, const SpilledColumn& sp,
                                           std::span<const std::string_view> terms, const spill::LexRank& lr,
                                           const term_body::ColumnStats& stats, bool positional,
                                           const std::string& name, FinishCtx& f) {
  auto merge_start = Clock::now();
  FinishProfile before = f.profile;
  auto t0 = Clock::now();
  std::vector<utils::MappedFile> run_maps, pos_maps;
  for (const auto& path : runs) {
    auto m = utils::MappedFile::open(path);
    if (!m) return unexpected(io(std::move(m).error()));
    run_maps.push_back(std::move(*m));
  }
  if (positional) {
    for (const auto& pp : sp.positions) {
      if (pp.written == 0) {
        pos_maps.emplace_back();  // nothing written: reads as empty
        continue;
      }
      auto m = utils::MappedFile::open(pp.path);
      if (!m) return unexpected(io(std::move(m).error()));
      pos_maps.push_back(std::move(*m));
    }
  }
  if (f.profile.enabled) f.profile.mmap_open += Clock::now() - t0;
  const size_t rec_size = positional ? 20 : 12;
  const size_t mask = runs.size() - 1;
  std::vector<size_t> cursor(runs.size(), 0);
  std::vector<Posting> term_postings;
  std::vector<uint8_t> term_runs;
  for (uint32_t t : lr.order) {
    const size_t r = t & mask;
    auto bytes = run_maps[r].bytes();
    term_postings.clear();
    term_runs.clear();
    while (cursor[r] + rec_size <= bytes.size()) {
      uint32_t words[5];
      std::memcpy(words, bytes.data() + cursor[r], rec_size);
      if (words[0] >= terms.size()) return unexpected(invariant("spill record term id below the term count"));
      if (words[0] != t) break;
      term_postings.emplace_back(words[1], words[2]);
      if (positional) {
        uint64_t off = (uint64_t{words[4]} << 32) | words[3];
        auto pos_bytes = pos_maps[r].bytes();
        size_t at = off;
        if (off > pos_bytes.size()) return unexpected(invariant("builder-encoded blob runs are well-formed"));
        for (uint32_t k = 0; k < words[2]; ++k) {
          auto v = utils::varint::read_u64_varint(pos_bytes, at);
          if (!v || *v > UINT32_MAX) return unexpected(invariant("builder-encoded blob runs are well-formed"));
        }
        term_runs.insert(term_runs.end(), pos_bytes.begin() + static_cast<ptrdiff_t>(off),
                         pos_bytes.begin() + static_cast<ptrdiff_t>(at));
      }
      cursor[r] += rec_size;
    }
    if (term_postings.empty()) continue;
    term_body::TermPositions tp;
    if (positional) {
      tp.kind = term_body::TermPositions::Kind::Run;
      tp.run = term_runs;
    }
    KORVEL_TRY(encode_and_write(terms[t], term_postings, tp, stats, positional, name, f));
  }
  for (size_t r = 0; r < runs.size(); ++r)
    if (cursor[r] != run_maps[r].bytes().size())
      return unexpected(invariant("every sorted spill record belongs to a term of its partition"));
  run_maps.clear();
  pos_maps.clear();
  if (f.profile.enabled) {
    auto merge_total = Clock::now() - merge_start;
    auto enc = f.profile.encode_total - before.encode_total;
    auto non_enc = merge_total > enc ? merge_total - enc : Clock::duration::zero();
    log::debug("korvel::superfile::fts::builder",
               fmt::format("[fts-profile] col='{}' merge_total={}s non_encode_merge={}s "
                           "encode_total={}s calls={} df1={} pfor={} block_build={}s "
                           "meta_write={}s skip_write={}s block_write={}s dict_insert={}s",
                           name, secs(merge_total), secs(non_enc), secs(enc),
                           f.profile.calls - before.calls, f.profile.df1 - before.df1,
                           f.profile.pfor - before.pfor,
                           secs(f.profile.block_build - before.block_build),
                           secs(f.profile.meta_write - before.meta_write),
                           secs(f.profile.skip_write - before.skip_write),
                           secs(f.profile.block_write - before.block_write),
                           secs(f.profile.dict_insert - before.dict_insert)));
  }
  return {};
}

// One spilled column: its partitions sorted into runs, the runs merged, the scratch
// files removed.
Result<void, BuildError> write_spilled_column(ColumnPostings& cp, uint32_t c, const term_body::ColumnStats& stats,
                                              bool positional, const std::string& name, const SpillPlace& place,
                                              FinishCtx& f) {
  SpilledColumn& sp = *cp.spilled;
  cp.terms.release_index();  // only the term strings are needed from here on
  cp.surfaces.clear();
  const auto terms = cp.terms.terms();
  auto t0 = Clock::now();
  spill::LexRank lr = spill::build_lex_rank(terms);
  if (f.profile.enabled) f.profile.lex_rank += Clock::now() - t0;

  KORVEL_TRY_ASSIGN(std::vector<std::string> runs, sort_spill_partitions(sp, c, positional, lr, place, f));
  KORVEL_TRY(merge_sorted_runs(runs, sp, terms, lr, stats, positional, name, f));
  t0 = Clock::now();
  for (const auto& run : runs) {
    std::error_code ec;
    std::filesystem::remove(run, ec);
  }
  cp.spilled.reset();
  if (f.profile.enabled) f.profile.scratch_cleanup += Clock::now() - t0;
  return {};
}

}  // namespace

Result<void, BuildError> FtsBuilder::finish_impl(region::ByteSink& out) {
  const uint32_t n_cols = static_cast<uint32_t>(columns_.size());
  // Columns in byte order of name + 0x1F: the order of their dictionary keys, even when a
  // name is a prefix of another followed by a byte below 0x1F.
  std::vector<uint32_t> order(n_cols);
  for (uint32_t c = 0; c < n_cols; ++c) order[c] = c;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return columns_[a].name + '\x1F' < columns_[b].name + '\x1F';
  });
  KORVEL_TRY_ASSIGN(ColumnTotals totals, column_totals(columns_, n_docs_));
  if (doc_order_) KORVEL_TRY(check_doc_order(*doc_order_, n_docs_));

  bool any_spilled = false, any_term = false;
  for (const auto& p : postings_) {
    any_spilled |= p->spilled != nullptr;
    any_term |= p->terms.size() > 0;
  }
  // A merge writes only its inputs' terms: documents added as well would be lost.
  if (!merge_inputs_.empty() && (any_spilled || any_term))
    return unexpected(io(IoError::other("fts: sorted merge inputs set on a builder that also accumulated postings")));
  FinishCtx f;
  f.profile.enabled = profile_;
  {
    auto ps = region::ScratchSink::create(scratch_.file("korvel_fts_postings.bin"));
    if (!ps) return unexpected(io(std::move(ps).error()));
    f.postings = std::move(*ps);
    auto pp = region::ScratchSink::create(scratch_.file("korvel_fts_positions.bin"));
    if (!pp) return unexpected(io(std::move(pp).error()));
    f.positions = std::move(*pp);
  }
  if (!any_spilled && merge_inputs_.empty()) {
    // Columns go in key order and each column's terms in byte order.
    f.dict.emplace<region::SortedMemoryDict>();
  } else {
    // A spilled column or a merge may bring more terms than memory holds; both write
    // their terms in key order, so the dictionary streams to a scratch file.
    std::string dict_path = scratch_.file("korvel_fts_dict.bin");
    auto w = utils::BufferedFileWriter::create(dict_path, region::kScratchBuffer);
    if (!w) return unexpected(io(std::move(w).error()));
    f.dict.emplace<region::StreamingDict>(region::StreamingDict{
        utils::terms::TermBlockWriter<utils::BufferedFileWriter>(std::move(*w)), dict_path});
  }

  auto tflush = Clock::now();
  for (uint32_t c : order)
    if (SpilledColumn* sp = postings_[c]->spilled.get()) KORVEL_TRY(flush_partitions(*sp));
  if (f.profile.enabled) f.profile.partition_flush += Clock::now() - tflush;

  // Facts are kept only when every column is written from memory.
  const bool keep_facts = term_facts_ && merge_inputs_.empty() && !any_spilled;
  if (term_facts_) *term_facts_ = TermFacts{};
  std::vector<std::optional<std::vector<uint32_t>>> doc_lengths(n_cols);
  for (uint32_t c : order) {
    ColumnState& col = columns_[c];
    ColumnPostings& cp = *postings_[c];
    const bool positional = col.positions;
    term_body::ColumnStats stats{col.doc_lengths, col.k1, col.b, totals.avgdl[c], totals.n_nonzero[c]};
    if (!merge_inputs_.empty()) {
      auto write = [&](std::string_view term, MergedTerm& m) -> Result<void, BuildError> {
        // write_term takes the encoded bytes from the finish's scratch.
        f.scratch.term_bytes.swap(m.term_bytes);
        f.scratch.positions_bytes.swap(m.positions_bytes);
        return write_term(term, m.enc, col.name, positional, f);
      };
      KORVEL_TRY(merge_column(merge_inputs_, c, col.name, stats, positional, f.profile, write));
    } else if (!cp.spilled) {
      if (keep_facts) {
        auto& out = term_facts_->columns.emplace_back();
        out.name = col.name;
        f.facts = column_facts(out, col.doc_lengths, col.k1, col.b, totals.avgdl[c]);
      }
      KORVEL_TRY(write_inram_column(cp, stats, positional, col.name, f));
      f.facts.reset();
    } else {
      KORVEL_TRY(write_spilled_column(cp, c, stats, positional, col.name, {scratch_, sort_budget_bytes_}, f));
    }
    doc_lengths[c] = std::move(col.doc_lengths);
  }

  region::AssemblyParts parts{std::move(f.postings), std::move(f.positions), std::move(f.dict),
                              std::move(totals.avgdl), std::move(doc_lengths), std::move(doc_order_),
                              n_cols, n_docs_, f.n_terms, std::move(scratch_), f.profile};
  auto r = region::assemble_and_write_blob(std::move(parts), out);
  if (!r) return unexpected(io(std::move(r).error()));
  if (keep_facts) term_facts_->complete = true;
  return {};
}

}  // namespace korvel::superfile::fts::builder
