/*
 * Turns the postings of one term into stored bytes and parses the block form back. The encoder
 * picks a form by document frequency: an inline dictionary entry, a short body, or blocks framed
 * by a skip table and a coarse table. It works in a caller-owned TermScratch, so a body must be
 * consumed before the same scratch encodes another term. On the way back the header is checked
 * first, then a walk over the skip table confirms that the parts fill the body, and the blocks are
 * decoded in order, as each depends on the last document of the one before.
 */
#include "superfile/fts/term_body.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "superfile/fts/positions.h"
#include "superfile/fts/short.h"
#include "utils/varint.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::fts::term_body {

namespace {

using Clock = std::chrono::steady_clock;

// Adds the elapsed time to `acc` only when profiling.
struct Timer {
  bool on;
  Clock::time_point start;
  // A disabled timer reads the clock neither here nor in add_to, so the calls can stay in the
  // encode path unconditionally.
  explicit Timer(bool enabled) : on(enabled), start(enabled ? Clock::now() : Clock::time_point{}) {}
  void add_to(FinishProfile::Dur& acc) const {
    if (on) acc += std::chrono::duration_cast<FinishProfile::Dur>(Clock::now() - start);
  }
};


IoError invariant(std::string_view what) { return IoError::other(fmt::format("invariant: {}", what)); }

// Decodes the builder's varint runs into `out` (one u32 per value).
bool decode_runs(std::span<const uint8_t> run, size_t n_values, std::vector<uint32_t>& out) {
  // On false, `out` still holds the values read before the bad one, so the caller must discard it.
  // A varint that cannot be read, or a value above 32 bits, causes that.
  out.clear();
  size_t pos = 0;
  for (size_t i = 0; i < n_values; ++i) {
    auto v = utils::varint::read_u64_varint(run, pos);
    if (!v || *v > UINT32_MAX) return false;
    out.push_back(static_cast<uint32_t>(*v));
  }
  return true;
}

}  // namespace

// Sums just the durations that encode_term_timed writes, plus the counters; `enabled` and the
// other durations stay as they are. A new duration measured by the encoder has to be added here
// too, or merging profiles loses it.
void FinishProfile::absorb(const FinishProfile& o) {
  encode_total += o.encode_total;
  block_build += o.block_build;
  meta_write += o.meta_write;
  skip_write += o.skip_write;
  block_write += o.block_write;
  calls += o.calls;
  df1 += o.df1;
  short_terms += o.short_terms;
  pfor += o.pfor;
}

uint32_t quantize_length(uint32_t len) {
  if (len < 16) return len;
  // `s` is the number of low bits dropped so that four remain. For len = 100 the top bit is bit 6,
  // so s = 3, 100 >> 3 = 12, and 12 << 3 gives 96. Rounding goes down, and with non-negative k1, b
  // and idf a shorter length never lowers the score, so the result still serves as an upper bound.
  uint32_t s = static_cast<uint32_t>(31 - std::countl_zero(len)) - 3;
  return (((len >> s) & 7u) | 8u) << s;
}

float posting_score_bound(uint32_t tf, uint32_t doc_len, float idf, const ColumnStats& st) {
  const float ftf = static_cast<float>(tf);
  float denom;
  if (st.avgdl > 0.0f) {
    const float qlen = static_cast<float>(quantize_length(doc_len));
    const float norm = (1.0f - st.b) + (qlen * st.b) / st.avgdl;
    denom = ftf + st.k1 * norm;
  } else {
    // Without an average length there is nothing to normalise by; this equals a norm of 1.
    denom = ftf + st.k1;
  }
  // Happens for instance with tf = 0 and k1 = 0, where the division would give NaN.
  if (denom == 0.0f) return 0.0f;
  return (ftf * idf) / denom;
}

float term_idf(uint32_t n, uint32_t df) {
  const double N = static_cast<double>(n), d = static_cast<double>(df);
  // The added 1 keeps the logarithm above zero as long as df <= n, even if every document holds
  // the term: n = df = 10 gives ln(0.5 / 10.5 + 1), about 0.0465.
  return static_cast<float>(std::log((N - d + 0.5) / (d + 0.5) + 1.0));
}

Result<EncodedTerm, IoError> encode_term_timed(std::span<const Posting> postings,
                                               const TermPositions& tp, const ColumnStats& stats,
                                               bool positional, FinishProfile& profile,
                                               TermScratch& s) {
  Timer total(profile.enabled);
  ++profile.calls;
  const size_t df = postings.size();
  if (df == 0) return unexpected(invariant("a term has at least one posting"));

  // Positions of all postings in run form, in s.decoded; starts implied by the tfs.
  const uint32_t* pos_values = nullptr;
  std::vector<uint64_t>& starts_local = s.starts;
  // Decoded input brings its own start indexes; for a run they are the prefix sums built below.
  auto position_start = [&](size_t i) -> uint64_t {
    return tp.kind == TermPositions::Kind::Decoded ? tp.starts[i] : starts_local[i];
  };
  if (positional) {
    if (tp.kind == TermPositions::Kind::Run) {
      uint64_t total_values = 0;
      // A run carries no start indexes, so they follow from the term frequencies: tfs 2, 1, 3 give
      // starts 0, 2, 3 and six values to decode.
      starts_local.resize(df);
      for (size_t i = 0; i < df; ++i) {
        starts_local[i] = total_values;
        total_values += postings[i].second;
      }
      if (!decode_runs(tp.run, total_values, s.decoded)) return unexpected(invariant("builder-encoded run"));
      pos_values = s.decoded.data();
    } else if (tp.kind == TermPositions::Kind::Decoded) {
      // `gather` copies through a raw pointer, so each posting must have a start and its values
      // must end inside `decoded`.
      if (tp.starts.size() < df) return unexpected(invariant("builder-encoded run"));
      pos_values = tp.decoded.data();
      for (size_t i = 0; i < df; ++i)
        if (tp.starts[i] + postings[i].second > tp.decoded.size())
          return unexpected(invariant("builder-encoded run"));
    } else {
      return unexpected(invariant("positional term accumulated a position run"));
    }
  }
  // The values of postings [from, to) back to back, and their run lengths.
  auto gather = [&](size_t from, size_t to, std::vector<uint32_t>& values) {
    values.clear();
    s.group_runs.clear();
    for (size_t i = from; i < to; ++i) {
      uint64_t st = position_start(i);
      values.insert(values.end(), pos_values + st, pos_values + st + postings[i].second);
      s.group_runs.push_back(postings[i].second);
    }
  };

  // Inline.
  if (df == 1) {
    // A lone posting in a column without positions ends here. A positional one does so only with
    // tf = 1 and a position below the limit, because the entry's second field holds either the tf
    // or the position, not both; the rest go on to the short form.
    const auto [doc, tf] = postings[0];
    if (!positional) {
      ++profile.df1;
      total.add_to(profile.encode_total);
      return EncodedTerm{EncodedTerm::Kind::Entry, utils::terms::InlineEntry{doc, tf}};
    }
    if (tf == 1) {
      uint32_t p = pos_values[position_start(0)];
      if (p < kInlinePositionLimit) {
        ++profile.df1;
        total.add_to(profile.encode_total);
        return EncodedTerm{EncodedTerm::Kind::Entry, utils::terms::InlineEntry{doc, p}};
      }
    }
  }

  // Short form.
  if (df <= short_form::kMaxShortPostings) {
    ++profile.short_terms;
    s.docs.clear();
    s.tfs.clear();
    for (const auto& [d, t] : postings) {
      s.docs.push_back(d);
      s.tfs.push_back(t);
    }
    // This form keeps its positions in the body, so the stream of an earlier block-form term must
    // not linger here.
    s.positions_bytes.clear();
    std::vector<uint8_t>& group = s.group_bytes;
    group.clear();
    if (positional) {
      std::vector<uint32_t>& values = s.group_values;
      gather(0, df, values);
      auto g = positions::encode_group(group, s.group_runs, values, true, s.pack);
      if (!g) return unexpected(invariant(g.error()));
    }
    s.term_bytes.clear();
    auto r = short_form::encode_short(s.term_bytes, s.docs, s.tfs, group);
    if (!r) return unexpected(invariant(r.error()));
    total.add_to(profile.encode_total);
    return EncodedTerm{EncodedTerm::Kind::Short, {}};
  }

  // Block form.
  ++profile.pfor;
  Timer build(profile.enabled);
  const float idf = term_idf(stats.n, static_cast<uint32_t>(df));
  // Rounded up, so the last block may be partial: 300 postings give 3 blocks of 128, 128 and 44.
  const size_t n_blocks = (df + posting::BLOCK_LEN - 1) / posting::BLOCK_LEN;
  s.blocks.clear();
  s.block_max.clear();
  std::optional<uint32_t> prev;
  const bool allow_patched = df <= kPatchedMaxDf;
  for (size_t k = 0; k < n_blocks; ++k) {
    const size_t from = k * posting::BLOCK_LEN, to = std::min(df, from + posting::BLOCK_LEN);
    s.docs.clear();
    s.tfs.clear();
    float bmax = 0.0f;
    for (size_t i = from; i < to; ++i) {
      const auto [d, t] = postings[i];
      // Guards the index into doc_lengths below.
      if (d >= stats.doc_lengths.size())
        return unexpected(invariant("a posting's document has a recorded length"));
      float sc = posting_score_bound(t, stats.doc_lengths[d], idf, stats);
      if (sc > bmax) bmax = sc;  // NaN leaves the maximum unchanged
      s.docs.push_back(d);
      s.tfs.push_back(t);
    }
    auto enc = posting::encode_block(s.docs, s.tfs, prev, allow_patched, s.pack);
    if (!enc) return unexpected(invariant(enc.error()));
    // The skip entry stores this length as u16; a larger block would be cut there and the offsets
    // of the blocks after it would shift.
    if (enc->bytes.size() >= 65536) return unexpected(invariant("a block is under 64 KiB"));
    // The next block is encoded with this document as its predecessor, and decode_block_body hands
    // the same value to BlockHeader::parse.
    prev = enc->last_doc;
    s.block_max.push_back(bmax);
    s.blocks.push_back(std::move(*enc));
  }
  build.add_to(profile.block_build);

  s.positions_bytes.clear();
  s.positions_at.clear();
  if (positional) {
    std::vector<uint32_t>& values = s.group_values;
    for (size_t k = 0; k < n_blocks; ++k) {
      const size_t from = k * posting::BLOCK_LEN, to = std::min(df, from + posting::BLOCK_LEN);
      // Taken before encode_group appends, so it marks where this block's group begins in the
      // term's stream.
      s.positions_at.push_back(static_cast<uint32_t>(s.positions_bytes.size()));
      gather(from, to, values);
      auto g = positions::encode_group(s.positions_bytes, s.group_runs, values, false, s.pack);
      if (!g) return unexpected(invariant(g.error()));
    }
  }

  const size_t header_len = positional ? 32 : 20;
  const size_t skip_len = positional ? 14 : 10;
  const uint64_t n_coarse = (n_blocks + kCoarseGroup - 1) / kCoarseGroup;
  uint64_t blocks_len = 0;
  for (const auto& b : s.blocks) blocks_len += b.bytes.size();
  // For 300 postings without positions: 20 + 3 * 10 + the block bytes + 8 * 1.
  const uint64_t total_len = header_len + n_blocks * skip_len + blocks_len + 8 * n_coarse;
  // Tested in 64 bits before any narrowing: postings_length and the coarse table's offsets are u32
  // and fit only below this limit.
  if (total_len >= (uint64_t{1} << 32))
    return unexpected(IoError::invalid_data(fmt::format(
        "single term's postings are {} bytes, past the 4 GiB limit of the metadata header's "
        "postings_length field",
        total_len)));

  Timer meta(profile.enabled);
  // The zero fill matters: bytes 4 to 11, and 20 to 27 when positional, are not written below and
  // stay zero until the offsets are filled in.
  s.term_bytes.assign(total_len, 0);
  uint8_t* out = s.term_bytes.data();
  utils::le::store_u32(out, static_cast<uint32_t>(df));
  utils::le::store_u32(out + 12, static_cast<uint32_t>(total_len));
  utils::le::store_u32(out + 16, static_cast<uint32_t>(n_blocks));
  if (positional) utils::le::store_u32(out + 28, static_cast<uint32_t>(s.positions_bytes.size()));
  meta.add_to(profile.meta_write);

  Timer skip(profile.enabled);
  uint64_t block_off = header_len + n_blocks * skip_len;
  std::vector<CoarseEntry> coarse;
  for (size_t k = 0; k < n_blocks; ++k) {
    uint8_t* e = out + header_len + k * skip_len;
    utils::le::store_u32(e, s.blocks[k].last_doc);
    utils::le::store_u16(e + 4, static_cast<uint16_t>(s.blocks[k].bytes.size()));
    utils::le::store_f32(e + 6, s.block_max[k]);
    if (positional) utils::le::store_u32(e + 10, s.positions_at[k]);
    // Block 0 opens the first group, so `coarse.back()` is valid from the start. With 70 blocks,
    // groups open at k = 0, 32 and 64.
    if (k % kCoarseGroup == 0) coarse.push_back({0.0f, static_cast<uint32_t>(block_off)});
    if (s.block_max[k] > coarse.back().group_max) coarse.back().group_max = s.block_max[k];
    block_off += s.blocks[k].bytes.size();
  }
  skip.add_to(profile.skip_write);

  Timer bw(profile.enabled);
  // Same starting point and block order as block_off above; otherwise the stored offsets would not
  // match the bytes.
  uint8_t* p = out + header_len + n_blocks * skip_len;
  for (const auto& b : s.blocks) {
    std::memcpy(p, b.bytes.data(), b.bytes.size());
    p += b.bytes.size();
  }
  for (const auto& c : coarse) {
    utils::le::store_f32(p, c.group_max);
    utils::le::store_u32(p + 4, c.group_offset);
    p += 8;
  }
  bw.add_to(profile.block_write);
  total.add_to(profile.encode_total);
  return EncodedTerm{EncodedTerm::Kind::Blocks, {}};
}

std::optional<BlockBodyLayout> BlockBodyLayout::parse_header(std::span<const uint8_t> body, bool positional) {
  BlockBodyLayout b;
  b.header_len = positional ? 32 : 20;
  b.skip_len = positional ? 14 : 10;
  if (body.size() < b.header_len) return std::nullopt;
  const uint8_t* p = body.data();
  b.df = utils::le::load_u32(p);
  b.term_offset = utils::le::load_u64(p + 4);
  b.postings_length = utils::le::load_u32(p + 12);
  b.block_count = utils::le::load_u32(p + 16);
  if (positional) {
    b.term_positions_offset = utils::le::load_u64(p + 20);
    b.term_positions_length = utils::le::load_u32(p + 28);
  }
  if (b.postings_length != body.size()) return std::nullopt;
  // The 64-bit sum keeps a df near 2^32 from wrapping. A df of 300 needs exactly 3 blocks; a df of
  // 0 matches 0 blocks and is refused by the second test.
  if (b.block_count != (uint64_t{b.df} + 127) / 128 || b.block_count == 0) return std::nullopt;
  b.blocks_at = b.header_len + uint64_t{b.block_count} * b.skip_len;
  // Passing this bounds block_count by the body size, which also limits what BlockBody::parse
  // reserves.
  if (b.blocks_at + 8 * b.coarse_count() > body.size()) return std::nullopt;
  return b;
}

std::optional<BlockBodyLayout> BlockBodyLayout::parse(std::span<const uint8_t> body, bool positional) {
  auto b = parse_header(body, positional);
  // The visitor does nothing; the walk is made for its size check and for setting coarse_at.
  if (!b || !b->walk_skips(body, [](uint32_t, const SkipEntry&, uint64_t) {})) return std::nullopt;
  return b;
}

std::optional<BlockBody> BlockBody::parse(std::span<const uint8_t> body, bool positional) {
  auto l = BlockBodyLayout::parse_header(body, positional);
  if (!l) return std::nullopt;
  BlockBody b;
  b.block_offsets.reserve(l->block_count);
  b.skips.reserve(l->block_count);
  const bool fills = l->walk_skips(body, [&](uint32_t, const SkipEntry& se, uint64_t at) {
    b.block_offsets.push_back(at);
    b.skips.push_back(se);
  });
  // The entries were collected before the total was known, so their offsets may lie outside the
  // body.
  if (!fills) return std::nullopt;
  // Copied only after the walk, which sets the coarse_at read below.
  static_cast<BlockBodyLayout&>(b) = *l;
  const uint64_t n_coarse = b.coarse_count();
  b.coarse.reserve(n_coarse);
  const uint8_t* p = body.data() + b.coarse_at;
  for (uint64_t g = 0; g < n_coarse; ++g)
    b.coarse.push_back({utils::le::load_f32(p + 8 * g), utils::le::load_u32(p + 8 * g + 4)});
  return b;
}

std::optional<DecodedTerm> decode_block_body(std::span<const uint8_t> body, bool positional,
                                             std::span<const uint8_t> positions_stream) {
  auto b = BlockBody::parse(body, positional);
  if (!b) return std::nullopt;
  DecodedTerm out;
  std::optional<uint32_t> prev;
  uint32_t docs[128], tfs[128];
  positions::GroupIndex gi;
  for (uint32_t k = 0; k < b->block_count; ++k) {
    auto block = body.subspan(b->block_offsets[k], b->skips[k].block_len);
    auto h = posting::BlockHeader::parse(block, prev);
    if (!h) return std::nullopt;
    auto n = posting::decode_block(block, *h, docs, tfs);
    if (!n) return std::nullopt;
    // The empty block is tested first, as `*n - 1` would wrap. The comparison ties the decoded
    // block to its skip entry, whose last_doc becomes the base of the next block.
    if (*n == 0 || docs[*n - 1] != b->skips[k].last_doc) return std::nullopt;
    prev = b->skips[k].last_doc;
    size_t first = out.postings.size();
    for (uint32_t i = 0; i < *n; ++i) out.postings.emplace_back(docs[i], tfs[i]);
    if (positional && !positions_stream.empty()) {
      // Counts from the start of this term's own stream, so positions_stream must begin there.
      size_t at = b->skips[k].positions_at;
      if (at > positions_stream.size()) return std::nullopt;
      // Term frequencies double as run lengths: a posting with tf = 3 owns three positions.
      std::vector<uint32_t> runs(tfs, tfs + *n);
      if (!gi.locate(positions_stream, at, runs)) return std::nullopt;
      for (uint32_t i = 0; i < *n; ++i) {
        std::vector<uint32_t> ps;
        if (!gi.run_positions(positions_stream, i, runs[i], ps)) return std::nullopt;
        out.positions.push_back(std::move(ps));
      }
    }
    (void)first;
  }
  // Catches blocks that decode one by one but together hold more or fewer postings than the header
  // states.
  if (out.postings.size() != b->df) return std::nullopt;
  return out;
}

}  // namespace korvel::superfile::fts::term_body
