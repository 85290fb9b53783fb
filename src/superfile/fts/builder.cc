#include "superfile/fts/builder.h"

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/postings_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include "config/config.h"
#include "superfile/fts/analysis.h"
#include "superfile/fts/spill_sort.h"
#include "superfile/fts/term_body.h"
#include "utils/buffered_file.h"
#include "utils/log.h"
#include "utils/varint.h"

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

struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct SvEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// A term's postings in memory and, for positional columns, its varint position runs.
struct TermAcc {
  std::vector<Posting> postings;
  std::vector<uint8_t> runs;
};

BuildError io(IoError e) { return BuildError::from_io(std::move(e)); }
BuildError invariant(std::string_view what) {
  return io(IoError::other(fmt::format("invariant: {}", what)));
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
  std::vector<std::string_view> terms;
  std::unordered_map<std::string_view, uint32_t, SvHash, SvEq> term_ids;
  StringArena arena;
  std::vector<uint32_t> tfs;
  std::vector<uint32_t> last_pos;
  std::vector<uint32_t> touched;
  std::vector<SpillPartition> partitions;
  std::vector<PartitionPositions> positions;  // positional columns only
};

struct ColumnPostings {
  // In memory.
  std::unordered_map<std::string, TermAcc, SvHash, SvEq> terms;
  uint64_t accounted_bytes = 0;
  // Spilled (set once the column switched).
  std::unique_ptr<SpilledColumn> spilled;
};

struct DocTerm {
  std::string_view term;
  uint32_t tf = 0;
  uint32_t last_pos = kNone;
};

struct DocScratch {
  StringArena doc_arena;
  std::unordered_map<std::string_view, uint32_t, SvHash, SvEq> doc_index;  // -> doc_terms
  std::vector<DocTerm> doc_terms;
  std::vector<std::pair<uint32_t, uint32_t>> pos_chain;  // (position, previous entry)
  std::vector<uint32_t> pos_scratch;
  std::vector<uint8_t> run_scratch;
  std::string token_scratch;
  uint64_t n_tokens = 0;
  bool overflow = false;
};

FtsBuilder::FtsBuilder() : doc_(std::make_unique<DocScratch>()) {}
FtsBuilder::FtsBuilder(FtsBuilder&&) noexcept = default;
FtsBuilder& FtsBuilder::operator=(FtsBuilder&&) noexcept = default;
FtsBuilder::~FtsBuilder() = default;

Result<FtsBuilder, BuildError> FtsBuilder::create() {
  return create(config::scratch_root().string());
}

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
    return unexpected(BuildError{BuildError::Kind::ReservedSeparatorInColumnName, name, {}, {}});
  if (name.size() >= 4 && name.compare(0, 4, "krv.") == 0)
    return unexpected(BuildError{BuildError::Kind::ReservedPrefixInColumnName, name, {}, {}});
  for (const auto& c : columns_)
    if (c.name == name)
      return unexpected(BuildError{BuildError::Kind::DuplicateColumnName, name, {}, {}});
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

Result<void, BuildError> FtsBuilder::add_doc(uint32_t column, uint32_t doc, std::string_view text) {
  if (column >= columns_.size())
    return unexpected(BuildError{BuildError::Kind::FtsColumnTypeInvalid,
                                 fmt::format("(unregistered column_id {})", column), "n/a", {}});
  ColumnState& col = columns_[column];
  ColumnPostings& cp = *postings_[column];
  DocScratch& d = *doc_;
  const bool positional = col.positions;
  d.n_tokens = 0;
  d.overflow = false;
  d.pos_chain.clear();
  SpilledColumn* sp = cp.spilled.get();
  if (sp == nullptr) {
    d.doc_index.clear();
    d.doc_terms.clear();
    d.doc_arena.reset();
  } else {
    sp->touched.clear();
  }

  // The per-token step shared by every analyzer path.
  auto step = [&](std::string_view t, uint64_t p) {
    ++d.n_tokens;
    uint32_t* last = nullptr;
    if (sp == nullptr) {
      auto it = d.doc_index.find(t);
      uint32_t idx;
      if (it == d.doc_index.end()) {
        idx = static_cast<uint32_t>(d.doc_terms.size());
        std::string_view owned = d.doc_arena.copy(t);
        d.doc_terms.push_back({owned, 0, kNone});
        d.doc_index.emplace(owned, idx);
      } else {
        idx = it->second;
      }
      ++d.doc_terms[idx].tf;
      last = &d.doc_terms[idx].last_pos;
    } else {
      auto it = sp->term_ids.find(t);
      uint32_t id;
      if (it == sp->term_ids.end()) {
        id = static_cast<uint32_t>(sp->terms.size());
        std::string_view owned = sp->arena.copy(t);
        sp->terms.push_back(owned);
        sp->term_ids.emplace(owned, id);
        sp->tfs.push_back(0);
        if (positional) sp->last_pos.push_back(kNone);
      } else {
        id = it->second;
      }
      if (sp->tfs[id] == 0) sp->touched.push_back(id);
      ++sp->tfs[id];
      if (positional) last = &sp->last_pos[id];
    }
    if (!positional) return;
    if (p > std::numeric_limits<uint32_t>::max()) {
      d.overflow = true;
      return;
    }
    d.pos_chain.emplace_back(static_cast<uint32_t>(p), *last);
    *last = static_cast<uint32_t>(d.pos_chain.size() - 1);
  };

  const tokenize::Tokenizer& an = *analyzers_[column];
  if (an.as_any<tokenize::StandardTokenizer>() != nullptr) {
    uint64_t pos = 0;
    auto h = [&](std::string_view t) { step(t, pos++); };
    tokenize::StandardTokenizer::tokenize_each_inline(text, d.token_scratch, h);
  } else if (const auto* chain = an.as_any<analysis::ChainTokenizer>()) {
    auto h = [&](std::string_view t, uint64_t p) { step(t, p); };
    chain->scan_positioned(text, d.token_scratch, h);
  } else if (positional) {
    an.tokenize_each_positioned(text, [&](std::string_view t, uint64_t p) { step(t, p); });
  } else {
    an.tokenize_each(text, [&](std::string_view t) { step(t, 0); });
  }

  if (d.overflow) {
    if (sp != nullptr) {  // leave the dense per-document state clean
      for (uint32_t id : sp->touched) {
        sp->tfs[id] = 0;
        if (positional) sp->last_pos[id] = kNone;
      }
      sp->touched.clear();
    }
    return unexpected(BuildError{BuildError::Kind::PositionOverflow, col.name, {}, {}});
  }

  col.doc_lengths.push_back(static_cast<uint32_t>(std::min<uint64_t>(d.n_tokens, 65535)));
  col.total_tokens = d.n_tokens > std::numeric_limits<uint64_t>::max() - col.total_tokens
                         ? std::numeric_limits<uint64_t>::max()
                         : col.total_tokens + d.n_tokens;
  n_docs_ = std::max<uint32_t>(n_docs_, doc == std::numeric_limits<uint32_t>::max() ? doc : doc + 1);

  return sp == nullptr ? add_doc_inram(column, doc) : add_doc_spilled(column, doc);
}

Result<void, BuildError> FtsBuilder::add_doc_inram(uint32_t column, uint32_t doc) {
  ColumnPostings& cp = *postings_[column];
  if (cp.spilled) return unexpected(invariant("add_doc_inram called on Spilled column"));
  const bool positional = columns_[column].positions;
  DocScratch& d = *doc_;
  auto sat_add = [](uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
  };
  uint64_t added = 0;
  for (const DocTerm& dt : d.doc_terms) {
    auto it = cp.terms.find(dt.term);
    bool is_new = it == cp.terms.end();
    if (is_new) {
      it = cp.terms.emplace(std::string(dt.term), TermAcc{}).first;
      added = sat_add(added, dt.term.size() + 32);
    } else {
      added = sat_add(added, 8);
    }
    it->second.postings.emplace_back(doc, dt.tf);
    if (positional) {
      d.pos_scratch.clear();
      for (uint32_t e = dt.last_pos; e != kNone; e = d.pos_chain[e].second)
        d.pos_scratch.push_back(d.pos_chain[e].first);
      std::reverse(d.pos_scratch.begin(), d.pos_scratch.end());
      size_t before = it->second.runs.size();
      encode_run(d.pos_scratch, it->second.runs);
      size_t run_len = it->second.runs.size() - before;
      added = sat_add(added, is_new ? run_len + dt.term.size() + 24 : run_len);
    }
  }
  d.doc_terms.clear();
  d.doc_index.clear();
  uint64_t total = sat_add(cp.accounted_bytes, added);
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

}  // namespace

Result<void, BuildError> FtsBuilder::switch_to_spilled(uint32_t column) {
  ColumnPostings& cp = *postings_[column];
  const bool positional = columns_[column].positions;
  auto taken = std::move(cp.terms);
  cp.terms = {};
  cp.accounted_bytes = 0;
  auto sp = std::make_unique<SpilledColumn>();
  sp->terms.reserve(taken.size());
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
  for (auto& [term, acc] : taken) {
    uint32_t id = static_cast<uint32_t>(sp->terms.size());
    std::string_view owned = sp->arena.copy(term);
    sp->terms.push_back(owned);
    sp->term_ids.emplace(owned, id);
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
      KORVEL_TRY(write_spill_record(*sp, positional, id, doc, tf, run));
    }
  }
  sp->tfs.assign(sp->terms.size(), 0);
  if (positional) sp->last_pos.assign(sp->terms.size(), kNone);
  cp.spilled = std::move(sp);
  return {};
}

Result<void, BuildError> FtsBuilder::add_carried_postings(uint32_t column, std::string_view term,
                                                          std::span<const std::pair<uint32_t, uint32_t>> postings,
                                                          std::span<const uint32_t> positions) {
  if (column >= columns_.size())
    return unexpected(BuildError{BuildError::Kind::FtsColumnTypeInvalid,
                                 fmt::format("(unregistered column_id {})", column), "n/a", {}});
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
  auto sat_add = [](uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
  };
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
  if (!cp.spilled) {
    auto it = cp.terms.find(term);
    uint64_t added = 0;
    if (it == cp.terms.end()) {
      it = cp.terms.emplace(std::string(term), TermAcc{}).first;
      added = term.size() + 32 + (positional ? term.size() + 24 : 0);
      added = sat_add(added, 8 * (postings.size() - 1));
    } else {
      if (!it->second.postings.empty() && it->second.postings.back().first >= postings.front().first)
        return unexpected(invariant("carried postings follow the term's earlier documents"));
      added = 8 * postings.size();
    }
    for (const auto& [doc, tf] : postings) {
      it->second.postings.emplace_back(doc, tf);
      auto r = run_of(tf);
      it->second.runs.insert(it->second.runs.end(), r.begin(), r.end());
      added = sat_add(added, r.size());
    }
    const uint64_t total = sat_add(cp.accounted_bytes, added);
    if (total > in_ram_limit_bytes_) return switch_to_spilled(column);
    cp.accounted_bytes = total;
    return {};
  }
  SpilledColumn& sp = *cp.spilled;
  auto found = sp.term_ids.find(term);
  uint32_t id;
  if (found == sp.term_ids.end()) {
    id = static_cast<uint32_t>(sp.terms.size());
    std::string_view owned = sp.arena.copy(term);
    sp.terms.push_back(owned);
    sp.term_ids.emplace(owned, id);
    sp.tfs.push_back(0);
    if (positional) sp.last_pos.push_back(kNone);
  } else {
    id = found->second;
  }
  for (const auto& [doc, tf] : postings) KORVEL_TRY(write_spill_record(sp, positional, id, doc, tf, run_of(tf)));
  return {};
}

Result<void, BuildError> FtsBuilder::add_doc_spilled(uint32_t column, uint32_t doc) {
  ColumnPostings& cp = *postings_[column];
  if (!cp.spilled) return unexpected(invariant("add_doc_spilled called on InRam column"));
  SpilledColumn& sp = *cp.spilled;
  const bool positional = columns_[column].positions;
  DocScratch& d = *doc_;
  for (uint32_t id : sp.touched) {
    uint32_t f = sp.tfs[id];
    sp.tfs[id] = 0;
    d.run_scratch.clear();
    if (positional) {
      d.pos_scratch.clear();
      for (uint32_t e = sp.last_pos[id]; e != kNone; e = d.pos_chain[e].second)
        d.pos_scratch.push_back(d.pos_chain[e].first);
      sp.last_pos[id] = kNone;
      std::reverse(d.pos_scratch.begin(), d.pos_scratch.end());
      encode_run(d.pos_scratch, d.run_scratch);
    }
    KORVEL_TRY(write_spill_record(sp, positional, id, doc, f, d.run_scratch));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Finish

namespace {

struct FinishCtx {
  region::ScratchSink postings;
  region::ScratchSink positions;
  region::DictSink dict;
  std::string key;
  term_body::TermScratch scratch;
  FinishProfile profile;
  uint64_t n_terms = 0;
};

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
  return write_term(term, *enc, column_name, positional, f);
}

std::string secs(std::chrono::nanoseconds d) {
  return fmt::format("{}", static_cast<double>(d.count()) / 1e9);
}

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

// The I/O build error of a merge input that cannot be read.
BuildError read_error(const reader::FtsError& e) {
  return io(IoError::other(fmt::format("fts sorted merge: {}", e.to_string())));
}

// Merges one column of every sorted input, term by term in key order: each term's postings
// from every input that holds it, renumbered into the build's ids (dropped rows skipped),
// re-encoded and written.
Result<void, BuildError> merge_column(const std::vector<SortedInput>& inputs, uint32_t column,
                                      const term_body::ColumnStats& stats, bool positional,
                                      std::string_view column_name, FinishCtx& f) {
  using Entries = std::vector<std::pair<std::string, utils::terms::DictEntry>>;
  std::vector<Entries> entries(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].reader) return unexpected(io(IoError::other("RecordBatch could not be read")));
    const reader::FtsReader& r = *inputs[i].reader;
    if (column >= r.columns.size())
      return unexpected(read_error(reader::FtsError::unknown_column(std::string(column_name))));
    auto bytes = r.dict_bytes();
    if (!bytes) return unexpected(read_error(bytes.error()));
    auto dict = reader::FtsReader::open_dict(*bytes);
    if (!dict) return unexpected(read_error(dict.error()));
    auto list = reader::column_terms_from(*dict, r.columns[column].name, "", SIZE_MAX);
    if (!list) return unexpected(read_error(list.error()));
    entries[i] = std::move(*list);
  }
  std::vector<size_t> at(inputs.size(), 0);
  std::vector<Posting> postings;
  std::vector<uint64_t> starts;
  std::vector<uint32_t> values;
  std::vector<size_t> perm;
  for (;;) {
    const std::string* term = nullptr;
    for (size_t i = 0; i < inputs.size(); ++i)
      if (at[i] < entries[i].size() && (!term || entries[i][at[i]].first < *term)) term = &entries[i][at[i]].first;
    if (!term) break;
    const std::string t = *term;
    postings.clear();
    starts.clear();
    values.clear();
    bool sorted = true;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (at[i] >= entries[i].size() || entries[i][at[i]].first != t) continue;
      const auto& map = inputs[i].doc_map;
      bool fault = false;
      auto r = reader::for_each_posting_in(*inputs[i].reader, column, entries[i][at[i]].second,
                                           [&](uint32_t d, uint32_t tf, std::span<const uint32_t> ps) {
                                             if (d >= map.size()) {
                                               fault = true;
                                               return;
                                             }
                                             if (!map[d]) return;
                                             const uint32_t n = *map[d];
                                             if (!postings.empty() && postings.back().first >= n) sorted = false;
                                             postings.emplace_back(n, tf);
                                             starts.push_back(values.size());
                                             for (size_t k = 0; k < ps.size(); ++k)
                                               values.push_back(k == 0 ? ps[0] : ps[k] - ps[k - 1]);
                                           });
      if (!r) return unexpected(read_error(r.error()));
      if (fault) return unexpected(invariant("a merge input's document map covers its documents"));
      ++at[i];
    }
    if (postings.empty()) continue;
    if (!sorted) {
      perm.resize(postings.size());
      for (size_t k = 0; k < perm.size(); ++k) perm[k] = k;
      std::sort(perm.begin(), perm.end(), [&](size_t a, size_t b) { return postings[a].first < postings[b].first; });
      std::vector<Posting> p2(postings.size());
      std::vector<uint64_t> s2(starts.size());
      for (size_t k = 0; k < perm.size(); ++k) {
        p2[k] = postings[perm[k]];
        s2[k] = starts[perm[k]];
      }
      for (size_t k = 1; k < p2.size(); ++k)
        if (p2[k].first == p2[k - 1].first) return unexpected(invariant("merged documents have distinct new ids"));
      postings.swap(p2);
      starts.swap(s2);
    }
    term_body::TermPositions tp;
    if (positional) {
      tp.kind = term_body::TermPositions::Kind::Decoded;
      tp.decoded = values;
      tp.starts = starts;
    }
    KORVEL_TRY(encode_and_write(t, postings, tp, stats, positional, column_name, f));
  }
  return {};
}

Result<void, BuildError> FtsBuilder::finish_impl(region::ByteSink& out) {
  const uint32_t n_cols = static_cast<uint32_t>(columns_.size());
  // Columns in byte order of name + 0x1F: the order of their dictionary keys, even when a
  // name is a prefix of another followed by a byte below 0x1F.
  std::vector<uint32_t> order(n_cols);
  for (uint32_t c = 0; c < n_cols; ++c) order[c] = c;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return columns_[a].name + '\x1F' < columns_[b].name + '\x1F';
  });

  // Column statistics.
  std::vector<float> avgdl(n_cols, 0.0f);
  std::vector<uint32_t> n_nonzero(n_cols, 0);
  for (uint32_t c = 0; c < n_cols; ++c) {
    auto& col = columns_[c];
    // Documents never added to this column have no text in it.
    if (col.doc_lengths.size() < n_docs_) col.doc_lengths.resize(n_docs_, 0);
    if (col.doc_lengths.size() > n_docs_)
      return unexpected(invariant("each document is added once per column"));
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
      avgdl[c] = static_cast<float>(qi) / 1000.0f;
    }
    n_nonzero[c] = static_cast<uint32_t>(nonzero);
  }

  if (doc_order_) {
    if (doc_order_->size() != n_docs_)
      return unexpected(invariant("the document order has one entry per document"));
    // A repeated or out-of-range row would send searches to the wrong rows.
    std::vector<bool> seen(n_docs_, false);
    for (uint32_t row : *doc_order_) {
      if (row >= n_docs_ || seen[row])
        return unexpected(invariant("the document order is a permutation of the documents"));
      seen[row] = true;
    }
  }

  bool any_spilled = false;
  for (const auto& p : postings_) any_spilled |= p->spilled != nullptr;

  FinishCtx f;
  f.profile.enabled = profile_override_.value_or(config::global().diagnostics.fts_profile);
  {
    auto ps = region::ScratchSink::create(scratch_.file("korvel_fts_postings.bin"));
    if (!ps) return unexpected(io(std::move(ps).error()));
    f.postings = std::move(*ps);
    auto pp = region::ScratchSink::create(scratch_.file("korvel_fts_positions.bin"));
    if (!pp) return unexpected(io(std::move(pp).error()));
    f.positions = std::move(*pp);
  }
  if (any_spilled) {
    std::string dict_path = scratch_.file("korvel_fts_dict.bin");
    auto w = utils::BufferedFileWriter::create(dict_path, region::kScratchBuffer);
    if (!w) return unexpected(io(std::move(w).error()));
    f.dict.emplace<region::StreamingDict>(region::StreamingDict{
        utils::terms::TermBlockWriter<region::FileSink>(region::FileSink{std::move(*w)}), dict_path});
  }

  // Partition flush: every spilled column's staged records and open files.
  auto tflush = Clock::now();
  for (uint32_t c : order) {
    SpilledColumn* sp = postings_[c]->spilled.get();
    if (sp == nullptr) continue;
    for (auto& part : sp->partitions) {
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
    for (auto& pp : sp->positions) {
      if (pp.writer) {
        auto r = pp.writer->close();
        pp.writer.reset();
        if (!r) return unexpected(io(std::move(r).error()));
      }
    }
  }
  if (f.profile.enabled) f.profile.partition_flush += Clock::now() - tflush;

  std::vector<std::optional<std::vector<uint32_t>>> doc_lengths(n_cols);
  for (uint32_t c : order) {
    ColumnState& col = columns_[c];
    ColumnPostings& cp = *postings_[c];
    const bool positional = col.positions;
    term_body::ColumnStats stats{col.doc_lengths, col.k1, col.b, avgdl[c], n_nonzero[c]};

    if (!merge_inputs_.empty()) {
      KORVEL_TRY(merge_column(merge_inputs_, c, stats, positional, col.name, f));
    } else if (!cp.spilled) {
      std::vector<std::pair<std::string_view, TermAcc*>> terms;
      terms.reserve(cp.terms.size());
      for (auto& [t, acc] : cp.terms) terms.emplace_back(t, &acc);
      std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [t, acc] : terms) {
        term_body::TermPositions tp;
        if (positional) {
          tp.kind = term_body::TermPositions::Kind::Run;
          tp.run = acc->runs;
        }
        KORVEL_TRY(encode_and_write(t, acc->postings, tp, stats, positional, col.name, f));
      }
    } else {
      SpilledColumn& sp = *cp.spilled;
      sp.term_ids = {};  // only the term table is needed from here on
      auto t0 = Clock::now();
      spill::LexRank lr = spill::build_lex_rank(sp.terms);
      if (f.profile.enabled) f.profile.lex_rank += Clock::now() - t0;

      t0 = Clock::now();
      std::vector<std::string> runs;
      for (size_t p = 0; p < sp.partitions.size(); ++p) {
        std::string run = scratch_.file(fmt::format("fts_col{}_part{}.sorted.bin", c, p));
        std::string stem = fmt::format("c{}_p{}", c, p);
        auto r = positional ? spill::sort_partition_to_file<spill::PositionalSpillRecord>(
                                  sp.partitions[p].path, run, sort_budget_bytes_, scratch_.path(), stem, lr.rank)
                            : spill::sort_partition_to_file<spill::SpillRecord>(
                                  sp.partitions[p].path, run, sort_budget_bytes_, scratch_.path(), stem, lr.rank);
        if (!r) return unexpected(io(std::move(r).error()));
        runs.push_back(std::move(run));
      }
      if (f.profile.enabled) f.profile.partition_sort += Clock::now() - t0;

      // Merge the sorted runs term by term in lexicographic order.
      auto merge_start = Clock::now();
      FinishProfile before = f.profile;
      t0 = Clock::now();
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
      uint64_t merged_terms = f.n_terms;
      for (uint32_t t : lr.order) {
        const size_t r = t & mask;
        auto bytes = run_maps[r].bytes();
        term_postings.clear();
        term_runs.clear();
        while (cursor[r] + rec_size <= bytes.size()) {
          uint32_t words[5];
          std::memcpy(words, bytes.data() + cursor[r], rec_size);
          if (words[0] >= sp.terms.size()) return unexpected(invariant("spill record term id below the term count"));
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
        KORVEL_TRY(encode_and_write(sp.terms[t], term_postings, tp, stats, positional, col.name, f));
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
                               col.name, secs(merge_total), secs(non_enc), secs(enc),
                               f.profile.calls - before.calls, f.profile.df1 - before.df1,
                               f.profile.pfor - before.pfor,
                               secs(f.profile.block_build - before.block_build),
                               secs(f.profile.meta_write - before.meta_write),
                               secs(f.profile.skip_write - before.skip_write),
                               secs(f.profile.block_write - before.block_write),
                               secs(f.profile.dict_insert - before.dict_insert)));
      }
      (void)merged_terms;
      t0 = Clock::now();
      for (const auto& run : runs) {
        std::error_code ec;
        std::filesystem::remove(run, ec);
      }
      cp.spilled.reset();
      if (f.profile.enabled) f.profile.scratch_cleanup += Clock::now() - t0;
    }
    doc_lengths[c] = std::move(col.doc_lengths);
  }

  region::AssemblyParts parts{std::move(f.postings), std::move(f.positions), std::move(f.dict),
                              std::move(avgdl), std::move(doc_lengths), std::move(doc_order_),
                              n_cols, n_docs_, f.n_terms, std::move(scratch_), f.profile};
  auto r = region::assemble_and_write_blob(std::move(parts), out);
  if (!r) return unexpected(io(std::move(r).error()));
  return {};
}

}  // namespace korvel::superfile::fts::builder
