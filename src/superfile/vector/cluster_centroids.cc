/*
 * Keeps a set of cluster centroids with their row counts and scores queries against it in two
 * ways: exactly from the fp32 values, or by an estimate from one-bit codes compared by Hamming
 * distance. Exact calls go through transposed(), which builds the block table on first use;
 * estimates over the whole set go through codes_for(), which builds the codes if absent and checks
 * their rotation seed. Both caches are filled under mu_. A query is encoded once by
 * RabitqAdmitContext and can then be matched with many sets of the same seed and dimension. After
 * strip_to_admit_codes the fp32 values are gone and the estimates carry on from the codes alone.
 */
#include "superfile/vector/cluster_centroids.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <climits>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "superfile/vector/bit_codes.h"
#include "superfile/vector/centroid_table.h"
#include "superfile/vector/hnsw.h"
#include "superfile/vector/simd_dispatch.h"

namespace korvel::superfile::vector {


namespace {
constexpr const char* kStrippedExact =
    "fp32 centroids were dropped (summary_centroids_from_superfiles); exact scans must read the superfile centroid "
    "regions";
constexpr const char* kStrippedCodes = "admit codes need resident fp32 centroids; this summary was stripped";

// An unsigned key in the numeric order of non-NaN floats; -0 and +0 share one key, as
// they compare equal.
uint32_t float_order_key(float f) {
  // Without this, -0 would get key 0x7FFFFFFF and +0 key 0x80000000, and two equal estimates would
  // be ordered by sign instead of by cell.
  if (f == 0.0f) f = 0.0f;
  const uint32_t u = std::bit_cast<uint32_t>(f);
  // 1.0f (0x3F800000) becomes 0xBF800000 and -1.0f (0xBF800000) becomes 0x407FFFFF, so the
  // negative number has the smaller key. Inverting all bits also reverses the order among
  // negatives, whose raw bits grow with magnitude.
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Packs bytes little-endian: byte 9 lands in bits 8 to 15 of word 1. Missing bytes leave zero
// bits, and bytes beyond `words` words are dropped.
std::vector<uint64_t> to_words(const std::vector<uint8_t>& bytes, uint64_t words) {
  std::vector<uint64_t> w(words, 0);
  for (size_t i = 0; i < bytes.size() && i / 8 < words; ++i) w[i / 8] |= uint64_t(bytes[i]) << (8 * (i % 8));
  return w;
}
}  // namespace

RabitqAdmitContext::RabitqAdmitContext(uint64_t d, uint64_t seed)
    : rotation(std::make_shared<const RandomRotation>(d, seed)), quantizer(d), rot_seed(seed), dim(d) {
  auto t = std::make_shared<std::vector<float>>(d + 1);
  // The share of sign bits in which two rotated vectors differ estimates their angle as a fraction
  // of π, so entry h is the cosine for h differing bits. With d = 64, entry 0 is 1, entry 32 is
  // about 0 and entry 64 is -1.
  for (uint64_t h = 0; h <= d; ++h) (*t)[h] = std::cos((float(h) * 3.1415927f) / float(d));
  cos_table = std::move(t);
}

VResult<RabitqAdmitQuery> RabitqAdmitContext::encode(std::span<const float> query) const {
  if (query.size() != rotation->dim()) return unexpected(VectorError::invariant("admission query length vs dim"));
  // Kept per thread so that encoding many queries does not allocate this buffer each time.
  thread_local std::vector<float> rot;
  rot.resize(rotation->dim());
  KORVEL_TRY(rotation->rotate_into(query, rot));
  std::vector<uint8_t> bytes((quantizer.dim() + 7) / 8);
  pack_sign_bits(std::span<const float>(rot).first(std::min<size_t>(rot.size(), quantizer.dim())), bytes);
  RabitqAdmitQuery q;
  q.code = to_words(bytes, (quantizer.dim() + 63) / 64);
  // The query shares ownership of the rotation and the table, so it may outlive the context, and
  // codes_for can use it to build codes for a set that has none yet.
  q.rotation = rotation;
  q.quantizer = quantizer;
  q.cos_table = cos_table;
  q.rot_seed = rot_seed;
  // Taken from the query before rotation, as build_admit_codes takes the centroid norms from the
  // unrotated centroids.
  q.norm_sq = dot(query, query);
  q.norm = std::sqrt(q.norm_sq);
  return q;
}

// Builds a whole context, rotation and cosine table included, for a single query; to encode
// several queries, keep one context and call encode on it.
VResult<RabitqAdmitQuery> RabitqAdmitQuery::make(uint64_t dim, uint64_t rot_seed, std::span<const float> query) {
  return RabitqAdmitContext(dim, rot_seed).encode(query);
}

VResult<ClusterCentroids> ClusterCentroids::make(std::vector<float> centroids, std::vector<uint32_t> counts,
                                                 uint32_t dim) {
  // The zero test comes first because it guards the remainder and the division below.
  if (dim == 0 || centroids.size() % dim != 0) return unexpected(VectorError::invariant("centroid list vs dim"));
  ClusterCentroids c;
  c.n_cent_ = uint32_t(centroids.size() / dim);
  if (counts.size() != c.n_cent_) return unexpected(VectorError::invariant("centroid counts vs cells"));
  c.centroids_ = std::move(centroids);
  c.counts_ = std::move(counts);
  c.dim_ = dim;
  return c;
}

VResult<ClusterCentroids> ClusterCentroids::from_decoded_routing(uint32_t n_cent, uint32_t dim,
                                                                 std::vector<uint32_t> counts,
                                                                 std::optional<RabitqAdmitCodes> codes,
                                                                 std::optional<uint64_t> column_rot_seed) {
  // The scans index counts, codes and norms by cell without checking again, so the sizes have to
  // be proven here.
  if (counts.size() != n_cent) return unexpected(VectorError::invariant("routing counts vs cells"));
  if (codes) {
    const uint64_t wpc = (uint64_t(dim) + 63) / 64;
    // With dim = 100 a code takes 2 words, so 5 cells need exactly 10 words and 5 norms.
    if (dim == 0 || codes->words_per_code != wpc || codes->codes.size() != uint64_t(n_cent) * wpc ||
        codes->norms.size() != n_cent)
      return unexpected(VectorError::invariant("routing admission codes do not match the cells and dimension"));
    // A NaN norm would make every estimate of its cell NaN and push the shortlists onto their slow
    // path.
    for (float nrm : codes->norms)
      if (!std::isfinite(nrm) || nrm < 0)
        return unexpected(VectorError::invariant("routing admission codes hold a norm that is not a finite length"));
    // The seed is compared only when the caller supplies the column's; otherwise a mismatch first
    // shows in codes_for, when a query arrives.
    if (column_rot_seed && *column_rot_seed != codes->rot_seed)
      return unexpected(VectorError::invariant(fmt::format(
          "routing admission codes built with rot_seed {}, the column uses {}", codes->rot_seed, *column_rot_seed)));
  }
  ClusterCentroids c;
  c.n_cent_ = n_cent;
  c.dim_ = dim;
  c.counts_ = std::move(counts);
  if (codes) c.admit_codes_.set(std::make_shared<const RabitqAdmitCodes>(std::move(*codes)));
  return c;
}

// Goes through the assignment so that the source is read under its lock; the mutex itself is not
// copied.
ClusterCentroids::ClusterCentroids(const ClusterCentroids& o) { *this = o; }

VResult<void> ClusterCentroids::install_admit_codes(RabitqAdmitCodes codes) {
  // Runs the codes through the same checks as decoded ones by building a temporary set, then
  // shares its codes. A failure returns before the lock and leaves this set as it was. No column
  // seed is passed, so the seed is not compared here.
  auto checked = from_decoded_routing(n_cent_, dim_, counts_, std::move(codes));
  if (!checked) return unexpected(checked.error());
  std::lock_guard<std::mutex> g(mu_);
  admit_codes_.set(checked->admit_codes_.owner);
  return {};
}

bool ClusterCentroids::operator==(const ClusterCentroids& o) const {
  if (n_cent_ != o.n_cent_ || dim_ != o.dim_ || counts_ != o.counts_ || centroids_ != o.centroids_) return false;
  // admit_codes() takes and releases each lock by itself, so two comparisons in opposite
  // directions cannot deadlock. Codes are compared by value; a set with codes is unequal to one
  // without. The transposed table is left out because it is derived from the centroids.
  auto a = admit_codes(), b = o.admit_codes();
  if (!a || !b) return !a && !b;
  return *a == *b;
}

ClusterCentroids& ClusterCentroids::operator=(const ClusterCentroids& o) {
  // Needed for more than speed: past this line both mutexes are locked, and locking the same one
  // twice is undefined.
  if (this == &o) return *this;
  // scoped_lock acquires the pair without deadlock even when another thread assigns the other way
  // round.
  std::scoped_lock lock(mu_, o.mu_);
  centroids_ = o.centroids_;
  counts_ = o.counts_;
  n_cent_ = o.n_cent_;
  dim_ = o.dim_;
  // The table and the codes are immutable once built, so both sets can share them; only the
  // pointers are copied.
  transposed_.set(o.transposed_.owner);
  admit_codes_.set(o.admit_codes_.owner);
  return *this;
}

VResult<const std::vector<float>*> ClusterCentroids::transposed() const {
  if (stripped()) return unexpected(VectorError::invariant(kStrippedExact));
  // Once the table exists, readers take no lock.
  if (const auto* t = transposed_.get()) return t;
  std::lock_guard<std::mutex> g(mu_);
  // Checked again under the lock, because another thread may have built the table since the first
  // look. Keeping the first table also keeps pointers already handed out valid.
  if (!transposed_.get()) {
    KORVEL_TRY_ASSIGN(auto t, transpose_centroids_cluster_major(centroids_, n_cent_, dim_));
    transposed_.set(std::make_shared<const std::vector<float>>(std::move(t)));
  }
  return transposed_.get();
}

VResult<std::vector<float>> ClusterCentroids::cell_scores(Metric m, std::span<const float> q) const {
  KORVEL_TRY_ASSIGN(auto t, transposed());
  return all_centroid_scores_transposed(m, q, *t, n_cent_, dim_);
}

// Ranks every cell, including those with count 0, which nearest_cell and score_clusters_into pass
// over. The sort is stable, so equal scores stay in cell order.
VResult<std::vector<std::pair<uint32_t, float>>> ClusterCentroids::rank_cells(Metric m,
                                                                              std::span<const float> q) const {
  KORVEL_TRY_ASSIGN(auto t, transposed());
  KORVEL_TRY_ASSIGN(auto scores, all_centroid_scores_transposed(m, q, *t, n_cent_, dim_));
  std::vector<std::pair<uint32_t, float>> out(n_cent_);
  for (uint32_t c = 0; c < n_cent_; ++c) out[c] = {c, scores[c]};
  // NaN scores do not compare: they go after every number, in cell order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const bool na = std::isnan(a.second), nb = std::isnan(b.second);
    // Treats all NaN scores as equivalent and greater than any number. A plain < would break the
    // strict weak ordering that the sort requires.
    if (na || nb) return !na && nb;
    return a.second < b.second;
  });
  return out;
}

VResult<void> ClusterCentroids::score_clusters_into(Metric m, std::span<const float> q, uint64_t source,
                                                    uint64_t ordinal, uint32_t base_cell,
                                                    std::vector<CellCandidate>& sink) const {
  KORVEL_TRY_ASSIGN(auto t, transposed());
  KORVEL_TRY_ASSIGN(auto scores, all_centroid_scores_transposed(m, q, *t, n_cent_, dim_));
  for (uint32_t c = 0; c < n_cent_; ++c) {
    // A cell beyond the end of counts_ is kept with 0 rows; only a cell whose stored count is 0 is
    // skipped.
    const uint32_t rows = c < counts_.size() ? counts_[c] : 0;
    if (c < counts_.size() && rows == 0) continue;
    // Appends without clearing, so several sets can feed one sink. base_cell shifts the local
    // number: base 100 and cell 3 give 103.
    sink.push_back({source, ordinal, base_cell + c, scores[c], rows});
  }
  return {};
}

VResult<uint32_t> ClusterCentroids::nearest_cell(Metric m, std::span<const float> q) const {
  KORVEL_TRY_ASSIGN(auto t, transposed());
  KORVEL_TRY_ASSIGN(auto r, nearest_k_centroids_transposed(m, q, *t, n_cent_, dim_, std::span<const uint32_t>(counts_), 1));
  // 0 is also the answer when no cell qualifies, for instance when every count is 0, so the caller
  // cannot tell that case from a true match with cell 0.
  return r.empty() ? 0u : r[0].first;
}

VResult<void> ClusterCentroids::assign_rows(Metric m, std::span<const float> vectors,
                                            std::span<uint32_t> assignments) const {
  if (dim_ == 0 || vectors.size() % dim_ != 0) return unexpected(VectorError::invariant("assign_rows: vectors len mismatch"));
  const uint64_t n = vectors.size() / dim_;
  if (assignments.size() != n) return unexpected(VectorError::invariant("assign_rows: assignments len mismatch"));
  if (n == 0) return {};
  // Fetched before the parallel loop, so that a failure is returned here and the tasks only read
  // the finished table.
  KORVEL_TRY_ASSIGN(auto t, transposed());
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i < r.end(); ++i) {
      auto best = nearest_k_centroids_transposed(m, vectors.subspan(i * dim_, dim_), *t, n_cent_, dim_,
                                                     std::span<const uint32_t>(counts_), 1);
      // Each row writes its own slot, so the tasks need no lock. A row whose search fails or finds
      // no cell is given cell 0, and the call still succeeds.
      assignments[i] = best && !best->empty() ? (*best)[0].first : 0;
    }
  });
  return {};
}

VResult<std::span<const float>> ClusterCentroids::centroid(uint64_t cell) const {
  if (stripped()) return unexpected(VectorError::invariant("centroid() on a stripped summary — fp32 centroids are not resident"));
  if (cell >= n_cent_) return unexpected(VectorError::invariant("centroid cell beyond the set"));
  // The span points into centroids_, so it ends when the set is stripped, assigned to or
  // destroyed.
  return std::span<const float>(centroids_.data() + cell * dim_, dim_);
}

VResult<RabitqAdmitCodes> ClusterCentroids::build_admit_codes(const RandomRotation& rotation,
                                                              const BitQuantizer& quantizer, uint64_t rot_seed) const {
  if (stripped()) return unexpected(VectorError::invariant(kStrippedCodes));
  // The quantizer may use fewer bits than the rotation yields, but not more, because its bits are
  // taken from the front of the rotated vector.
  if (rotation.dim() != std::max<uint64_t>(dim_, 1) || quantizer.dim() > rotation.dim())
    return unexpected(VectorError::invariant("admission rotation dimension vs centroid dimension"));
  RabitqAdmitCodes c;
  c.rot_seed = rot_seed;
  c.words_per_code = (uint64_t(dim_) + 63) / 64;
  c.codes.assign(uint64_t(n_cent_) * c.words_per_code, 0);
  c.norms.assign(n_cent_, 0.0f);
  std::vector<float> rot(dim_);
  for (uint32_t cell = 0; cell < n_cent_; ++cell) {
    auto v = std::span<const float>(centroids_.data() + uint64_t(cell) * dim_, dim_);
    c.norms[cell] = std::sqrt(dot(v, v));
    KORVEL_TRY(rotation.rotate_into(v, rot));
    std::vector<uint8_t> bytes((quantizer.dim() + 7) / 8);
    pack_sign_bits(std::span<const float>(rot).first(quantizer.dim()), bytes);
    const uint64_t words = (bytes.size() + 7) / 8;
    // A quantizer narrower than the centroids can need fewer words: with dim = 100 the layout has
    // 2 words per code, so a 64-bit quantizer, which fills 1, is refused.
    if (words != c.words_per_code) return unexpected(VectorError::invariant("admission code words vs dim"));
    auto w = to_words(bytes, words);
    std::copy(w.begin(), w.end(), c.codes.begin() + uint64_t(cell) * c.words_per_code);
  }
  return c;
}

// Returns shared ownership, so the caller's codes stay alive even if the set replaces its own
// later.
std::shared_ptr<const RabitqAdmitCodes> ClusterCentroids::admit_codes() const {
  std::lock_guard<std::mutex> g(mu_);
  return admit_codes_.owner;
}

VResult<void> ClusterCentroids::ensure_admit_codes(const RabitqAdmitContext& ctx) const {
  // A stripped set without codes also returns success here; the missing codes are reported by
  // codes_for when a query needs them.
  if (admit_codes_.get() || stripped()) return {};
  // Built outside the lock, so other threads are not held up by the work. Two threads may both
  // build; the check under the lock keeps the first result and discards the second.
  KORVEL_TRY_ASSIGN(auto built, build_admit_codes(*ctx.rotation, ctx.quantizer, ctx.rot_seed));
  std::lock_guard<std::mutex> g(mu_);
  if (!admit_codes_.get()) admit_codes_.set(std::make_shared<const RabitqAdmitCodes>(std::move(built)));
  return {};
}

VResult<void> ClusterCentroids::strip_to_admit_codes(const RabitqAdmitContext& ctx) {
  // The codes are built before anything is dropped, so a failure leaves the set whole.
  KORVEL_TRY_ASSIGN(auto built, build_admit_codes(*ctx.rotation, ctx.quantizer, ctx.rot_seed));
  auto codes = std::make_shared<const RabitqAdmitCodes>(std::move(built));
  std::lock_guard<std::mutex> g(mu_);
  admit_codes_.set(std::move(codes));
  // Swapping with an empty vector releases the memory, whereas clear() would keep the capacity.
  std::vector<float>().swap(centroids_);
  transposed_.set(nullptr);
  return {};
}

// The returned pointer does not own the codes. It stays valid while this set holds them: until
// they are replaced, the set is assigned to or it is destroyed.
VResult<const RabitqAdmitCodes*> ClusterCentroids::codes_for(const RabitqAdmitQuery& q) const {
  const RabitqAdmitCodes* codes = admit_codes_.get();
  if (!codes) {
    if (stripped()) return unexpected(VectorError::invariant(kStrippedCodes));
    if (!q.rotation) return unexpected(VectorError::invariant("admission query without its rotation"));
    KORVEL_TRY_ASSIGN(auto built, build_admit_codes(*q.rotation, q.quantizer, q.rot_seed));
    std::lock_guard<std::mutex> g(mu_);
    if (!admit_codes_.get()) admit_codes_.set(std::make_shared<const RabitqAdmitCodes>(std::move(built)));
    codes = admit_codes_.get();
  }
  // Codes from another seed are sign bits along other axes, so their Hamming distance to this
  // query would say nothing about the angle.
  if (codes->rot_seed != q.rot_seed) return unexpected(VectorError::invariant("admit codes built with a different rot_seed"));
  return codes;
}

namespace {
// The estimate of a cell whose code differs from the query's in h bits.
inline float estimate_of_hamming(Metric m, uint64_t h, float cell_norm, const std::vector<float>& table,
                                 const RabitqAdmitQuery& q) {
  // Codes carry no bits beyond dim, so h ≤ dim; clamp anyway so a table of another
  // dimension can never be read out of range.
  const float cosv = table.empty() ? 0.0f : table[std::min<uint64_t>(h, table.size() - 1)];
  // This approximates the inner product, and each metric is derived from it so that smaller is
  // better. With h = 0 and norms 3 for the query and 2 for the cell, dot = 6 and L2Sq gives 4 + 9
  // - 12 = 1. The multiplication order matters: the vector forms repeat it to get the same bits.
  const float dot = cosv * q.norm * cell_norm;
  switch (m) {
    case Metric::Cosine: return 1.0f - dot;
    case Metric::L2Sq: return cell_norm * cell_norm + q.norm_sq - 2.0f * dot;
    case Metric::NegDot: return -dot;
  }
  return -dot;
}
}  // namespace

float ClusterCentroids::estimate(Metric m, const RabitqAdmitCodes& c, uint32_t cell, const RabitqAdmitQuery& q) const {
  // Only the words both codes have are compared. The cell is not checked and must be below the
  // number of cells in c.
  const uint64_t words = std::min<uint64_t>(c.words_per_code, q.code.size());
  const uint64_t h = xor_popcount(c.codes.data() + cell * c.words_per_code, q.code.data(), words);
  return estimate_of_hamming(m, h, c.norms[cell], *q.cos_table, q);
}

namespace {
// Per-thread buffers of the shortlist: a row's admission asks for one list per row.
struct ShortlistScratch {
  // Indexed by cell, like estimates, and covering empty cells too. keys holds only the cells that
  // take part, so a position in keys is not a cell number.
  std::vector<uint32_t> hamming;
  std::vector<float> estimates;
  std::vector<uint64_t> keys;
  std::vector<uint64_t> spare;
  std::vector<uint8_t> buckets;
};
ShortlistScratch& shortlist_scratch() {
  // One scratch per thread: the next pass on the same thread overwrites what an earlier reference
  // still points at.
  thread_local ShortlistScratch s;
  return s;
}

// Every cell's Hamming distance to the query's code in one pass, into the thread's scratch
// (its estimates sized to match).
ShortlistScratch& hamming_pass(const RabitqAdmitCodes& codes, const RabitqAdmitQuery& q, uint64_t n_cent) {
  ShortlistScratch& sc = shortlist_scratch();
  sc.hamming.resize(n_cent);
  sc.estimates.resize(n_cent);
  xor_popcounts(codes.codes.data(), codes.words_per_code, n_cent, q.code.data(),
                std::min<uint64_t>(codes.words_per_code, q.code.size()), sc.hamming.data());
  return sc;
}

// Every cell's estimate, eight cells at a time: the same multiplies, adds and negation
// in the same order as estimate_of_hamming, so the bits are equal. Returns the cells done.
template <Metric M>
__attribute__((target("avx2"))) uint32_t estimates_avx2(const uint32_t* hamming, const float* norms, uint32_t n,
                                                         const std::vector<float>& table, const RabitqAdmitQuery& q,
                                                         float* out) {
  // The table must not be empty, or size() - 1 would wrap; the callers check this before choosing
  // this form.
  const __m256i last = _mm256_set1_epi32(static_cast<int>(table.size() - 1));
  const __m256 qn = _mm256_set1_ps(q.norm), qn2 = _mm256_set1_ps(q.norm_sq);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Clamps each distance to the last entry, as the scalar form does, so the gather stays inside
    // the table.
    const __m256i h = _mm256_min_epu32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(hamming + i)), last);
    const __m256 cn = _mm256_loadu_ps(norms + i);
    const __m256 dot = _mm256_mul_ps(_mm256_mul_ps(_mm256_i32gather_ps(table.data(), h, 4), qn), cn);
    __m256 e;
    if constexpr (M == Metric::Cosine) {
      e = _mm256_sub_ps(_mm256_set1_ps(1.0f), dot);
    } else if constexpr (M == Metric::L2Sq) {
      // Multiply and add stay separate. A fused step would round once instead of twice and could
      // change the last bits, and with them the order of close cells between machines.
      e = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(cn, cn), qn2), _mm256_mul_ps(_mm256_set1_ps(2.0f), dot));
    } else {
      e = _mm256_xor_ps(dot, _mm256_set1_ps(-0.0f));
    }
    _mm256_storeu_ps(out + i, e);
  }
  // The last n mod 8 cells are left to the caller's scalar loop: n = 20 returns 16.
  return i;
}

// How many cells' (estimate, cell) keys come before `cell`'s, sixteen cells at a time,
// each estimate with estimate_of_hamming's multiplies and adds in its order; nullopt
// when some estimate is NaN.
// The population count of each 64-bit lane (a nibble table, as AVX-512 BW has it).
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) inline __m512i popcount64_avx512(__m512i x) {
  const __m512i table = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
  const __m512i low = _mm512_set1_epi8(0x0f);
  const __m512i lo = _mm512_shuffle_epi8(table, _mm512_and_si512(x, low));
  // The shift works on 16-bit lanes and drags bits in from the neighbouring byte; the mask removes
  // them. For a byte 0xB7 the halves 7 and 11 each count 3 bits, 6 together.
  const __m512i hi = _mm512_shuffle_epi8(table, _mm512_and_si512(_mm512_srli_epi16(x, 4), low));
  // The sum of absolute differences from zero adds the eight byte counts of each 64-bit lane.
  return _mm512_sad_epu8(_mm512_add_epi8(lo, hi), _mm512_setzero_si512());
}

// The Hamming distances of sixteen one-word codes from `word`, as 32-bit lanes.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) inline __m512i one_word_hamming16(
    const uint64_t* codes, __mmask16 live, uint64_t word) {
  const __m512i w = _mm512_set1_epi64(static_cast<long long>(word));
  // Masked loads keep the last group from reading past the codes. A lane not in `live` holds a
  // zero code and so yields the bit count of `word`, which the caller must mask out.
  const __m512i a = _mm512_xor_si512(_mm512_maskz_loadu_epi64(__mmask8(live), codes), w);
  const __m512i b = _mm512_xor_si512(_mm512_maskz_loadu_epi64(__mmask8(live >> 8), codes + 8), w);
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(popcount64_avx512(a))),
                            _mm512_cvtepi64_epi32(popcount64_avx512(b)), 1);
}

// Where the Hamming distances come from: a pass's list, or codes of one word each
// (dimensions up to 64), counted in the lanes.
struct HammingSource {
  // When set, this list is used and one_word is not looked at.
  const uint32_t* listed = nullptr;
  const uint64_t* one_word = nullptr;
  uint64_t word = 0;
  uint32_t at(uint32_t cell) const {
    return listed ? listed[cell] : uint32_t(std::popcount(one_word[cell] ^ word));
  }
};

// Entry h (at most 64) of a table held as four registers of sixteen and its entry 64.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) inline __m512 table65_lookup(const __m512* part,
                                                                                          __m512 end, __m512i h) {
  // The permutation reads only the low five bits of h, so both halves are looked up and bit 32
  // chooses between them. For h = 37 those bits are 5 and part[2] gives its entry 5, table entry
  // 37. For h = 64 they are 0 and would select entry 0, hence the separate `end`.
  const __m512 lo = _mm512_permutex2var_ps(part[0], h, part[1]);
  const __m512 hi = _mm512_permutex2var_ps(part[2], h, part[3]);
  const __m512 v = _mm512_mask_blend_ps(_mm512_test_epi32_mask(h, _mm512_set1_epi32(32)), lo, hi);
  return _mm512_mask_blend_ps(_mm512_cmpeq_epi32_mask(h, _mm512_set1_epi32(64)), v, end);
}

// Ranks one cell without building a list: its estimate comes from the scalar form, and all cells
// are then computed in lanes and compared with it. The lanes must round exactly as the scalar form
// does, or equal estimates would not meet as ties. `cell` must be below n and the table must not
// be empty.
template <Metric M>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) std::optional<uint64_t> keys_before_avx512(
    const HammingSource& hamming, const float* norms, uint32_t n, const std::vector<float>& table,
    const RabitqAdmitQuery& q, uint32_t cell) {
  const float mine = estimate_of_hamming(M, hamming.at(cell), norms[cell], table, q);
  const __m512i last = _mm512_set1_epi32(static_cast<int>(table.size() - 1));
  const __m512 qn = _mm512_set1_ps(q.norm), qn2 = _mm512_set1_ps(q.norm_sq);
  const __m512i flip = _mm512_set1_epi32(INT32_MIN);
  const __m512i mine_key = _mm512_set1_epi32(static_cast<int>(float_order_key(mine)));
  const __m512i mine_cell = _mm512_set1_epi32(static_cast<int>(cell));
  const __m512i step = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // A table of up to 65 entries (dimensions up to 64) is looked up in registers, which
  // a gather's sixteen loads cost many times over.
  const bool small = table.size() <= 65;
  __m512 part[4];
  for (size_t p = 0; p < 4; ++p) {
    // With 21 entries (dimension 20) the four registers load 16, 5, 0 and 0 values and the
    // remaining lanes are zero. The min on the offset keeps the pointer within the table.
    const size_t have = std::min<size_t>(16, table.size() > 16 * p ? table.size() - 16 * p : 0);
    part[p] = _mm512_maskz_loadu_ps(__mmask16((1u << have) - 1u), table.data() + std::min(16 * p, table.size()));
  }
  // Entry 64 exists only in a table of 65 or more. In a shorter one the clamp to `last` keeps h
  // below 64, so the 0 is never selected.
  const __m512 end = _mm512_set1_ps(table.size() > 64 ? table[64] : 0.0f);
  uint64_t before = 0;
  __mmask16 nan = 0;
  for (uint32_t i = 0; i < n; i += 16) {
    // For n = 20 the second group has four live lanes, mask 0xF. Everything that is loaded or
    // counted below goes through this mask.
    const __mmask16 live = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1u);
    const __m512i counted = hamming.listed ? _mm512_maskz_loadu_epi32(live, hamming.listed + i)
                                           : one_word_hamming16(hamming.one_word + i, live, hamming.word);
    const __m512i h = _mm512_min_epu32(counted, last);
    const __m512 cn = _mm512_maskz_loadu_ps(live, norms + i);
    const __m512 cosv = small ? table65_lookup(part, end, h) : _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, h, table.data(), 4);
    const __m512 dot = _mm512_mul_ps(_mm512_mul_ps(cosv, qn), cn);
    __m512 e;
    if constexpr (M == Metric::Cosine) {
      e = _mm512_sub_ps(_mm512_set1_ps(1.0f), dot);
    } else if constexpr (M == Metric::L2Sq) {
      e = _mm512_sub_ps(_mm512_add_ps(_mm512_mul_ps(cn, cn), qn2), _mm512_mul_ps(_mm512_set1_ps(2.0f), dot));
    } else {
      e = _mm512_xor_ps(dot, _mm512_set1_ps(-0.0f));
    }
    // A NaN is the one value unordered with itself. The bits are collected over the whole loop and
    // looked at once at the end.
    nan |= _mm512_mask_cmp_ps_mask(live, e, e, _CMP_UNORD_Q);
    // The float order as unsigned keys: negative values flip all bits, others the sign.
    const __m512i u = _mm512_castps_si512(e);
    const __m512i key = _mm512_xor_si512(u, _mm512_or_si512(_mm512_srai_epi32(u, 31), flip));
    const __m512i ids = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), step);
    const __mmask16 less = _mm512_mask_cmplt_epu32_mask(live, key, mine_key);
    // Among equal estimates the lower cell comes first; the asked cell is not below itself, so it
    // does not count here.
    const __mmask16 tie = _mm512_mask_cmpeq_epu32_mask(live, key, mine_key) & _mm512_cmplt_epu32_mask(ids, mine_cell);
    before += std::popcount(uint32_t(less | tie));
  }
  // With a NaN estimate the list is made by insertion, whose result depends on the order of cells,
  // so a count of smaller keys cannot answer the question.
  if (nan) return std::nullopt;
  return before;
}

// Every considered cell's estimate, its (estimate, cell) key (integer order is the order
// by estimate then cell) and the range of the estimates. True when some is NaN.
template <Metric M>
bool shortlist_keys(const uint32_t* hamming, const uint32_t* counts, const float* norms, uint32_t n_cent,
                    bool with_empty, const std::vector<float>& table, const RabitqAdmitQuery& q, float* estimates,
                    std::vector<uint64_t>& keys, float& lo, float& hi) {
  // The table has dim + 1 entries and must fit the lanes' indices.
  const bool lanes = !table.empty() && table.size() <= INT32_MAX && simd_dispatch::avx2_enabled();
  // Estimates are computed for empty cells too, since the lanes take eight neighbouring cells at
  // once; the empty ones are left out when the keys are made.
  const uint32_t done = lanes ? estimates_avx2<M>(hamming, norms, n_cent, table, q, estimates) : 0;
  for (uint32_t cell = done; cell < n_cent; ++cell)
    estimates[cell] = estimate_of_hamming(M, hamming[cell], norms[cell], table, q);
  keys.resize(n_cent);
  uint64_t* out = keys.data();
  size_t m = 0;
  bool nan = false;
  // If no cell takes part, these infinities are returned as the range. admit_shortlist then has no
  // keys to choose from and does not call select_least.
  float l = INFINITY, h = -INFINITY;
  for (uint32_t cell = 0; cell < n_cent; ++cell) {
    if (counts[cell] == 0 && !with_empty) continue;
    const float s = estimates[cell];
    nan = nan || std::isnan(s);
    l = std::min(l, s);
    h = std::max(h, s);
    // An estimate of 1.0 in cell 7 gives 0xBF80000000000007: the high half orders by estimate and
    // the low half breaks ties by cell.
    out[m++] = (uint64_t(float_order_key(s)) << 32) | cell;
  }
  keys.resize(m);
  lo = l;
  hi = h;
  return nan;
}

// Leaves the `keep` least keys at the front of `keys`, ascending when `ordered` (no NaN
// estimates in [lo, hi]). Keys go into buckets by a monotone map of their estimate; only
// the buckets that reach the keep-th key are searched: the same keys as a selection over
// all of them (keys are distinct, so the set does not depend on the method).
void select_least(std::vector<uint64_t>& keys, const float* estimates, size_t keep, float lo, float hi,
                  std::vector<uint64_t>& spare, std::vector<uint8_t>& buckets, bool ordered) {
  constexpr uint32_t kBuckets = 64;
  // The caller passes keep smaller than the number of keys. With lo = 0 and hi = 4 the scale is
  // 16, so an estimate of 1.5 falls into bucket 24, and 4 itself would give 64 and is clamped to
  // 63.
  const float scale = float(kBuckets) / (hi - lo);
  // Equal estimates (hi = lo) or an infinite bound give no usable scale, so the selection runs
  // over all the keys instead.
  if (!(hi > lo) || !std::isfinite(scale) || !(scale > 0)) {
    std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(keep), keys.end());
    if (ordered) std::sort(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(keep));
    return;
  }
  const size_t n = keys.size();
  buckets.resize(n);
  std::array<uint32_t, kBuckets> count{};
  for (size_t i = 0; i < n; ++i) {
    // The low 32 bits of a key are the cell, which is how estimates is indexed; i is only a
    // position in keys.
    const float s = estimates[uint32_t(keys[i])];
    const uint32_t b = std::min<uint32_t>(kBuckets - 1, static_cast<uint32_t>((s - lo) * scale));
    buckets[i] = static_cast<uint8_t>(b);
    ++count[b];
  }
  uint32_t last = 0;
  // Stops at the first bucket where the running count reaches keep. With counts 3, 4, 5 and keep =
  // 6 it stops at bucket 1, leaving 7 candidates. The counts add up to n, which is at least keep,
  // so the break is always reached.
  for (size_t seen = 0; last < kBuckets; ++last)
    if ((seen += count[last]) >= keep) break;
  spare.resize(n);
  size_t m = 0;
  // No later bucket can hold one of the wanted keys: the mapping never puts a smaller estimate in
  // a higher bucket, and equal estimates share one.
  for (size_t i = 0; i < n; ++i)
    if (buckets[i] <= last) spare[m++] = keys[i];
  const auto end = spare.begin() + static_cast<ptrdiff_t>(m);
  const auto kept = spare.begin() + static_cast<ptrdiff_t>(keep);
  if (ordered) {
    std::sort(spare.begin(), end);
  } else if (kept != end) {
    std::nth_element(spare.begin(), kept, end);
  }
  // Only the first keep entries of keys mean anything now; those after them are leftovers and may
  // repeat a kept key.
  std::copy(spare.begin(), kept, keys.begin());
}
}  // namespace

VResult<std::vector<std::pair<uint32_t, float>>> ClusterCentroids::admit_shortlist(Metric m, const RabitqAdmitQuery& q,
                                                                                   uint64_t k, bool with_empty,
                                                                                   bool ordered) const {
  std::vector<std::pair<uint32_t, float>> list;
  // Returned before the codes are asked for, so an empty request neither builds codes nor fails on
  // a stripped set.
  if (n_cent_ == 0 || k == 0) return list;
  KORVEL_TRY_ASSIGN(auto codes, codes_for(q));
  // Every cell's Hamming distance in one pass over the codes, then the estimates.
  ShortlistScratch& sc = hamming_pass(*codes, q, n_cent_);
  float lo = 0, hi = 0;
  const auto keys_of = [&]<Metric M>() {
    return shortlist_keys<M>(sc.hamming.data(), counts_.data(), codes->norms.data(), n_cent_, with_empty,
                             *q.cos_table, q, sc.estimates.data(), sc.keys, lo, hi);
  };
  // The metric is chosen once here, so the loops over the cells are compiled for it and do not
  // test it again.
  const bool nan = m == Metric::L2Sq     ? keys_of.template operator()<Metric::L2Sq>()
                   : m == Metric::Cosine ? keys_of.template operator()<Metric::Cosine>()
                                         : keys_of.template operator()<Metric::NegDot>();
  auto& keys = sc.keys;
  if (!nan) {
    // Without NaN estimates the list is the k least by (estimate, cell): a selection and
    // a sort of plain integers, instead of an insertion into the list for every cell.
    const size_t keep = std::min<size_t>(k, keys.size());
    // When every key fits, there is nothing to select. Without `ordered` the list is then in cell
    // order; after a selection its order is unspecified.
    if (keep < keys.size())
      select_least(keys, sc.estimates.data(), keep, lo, hi, sc.spare, sc.buckets, ordered);
    else if (ordered)
      std::sort(keys.begin(), keys.end());
    list.reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
      const uint32_t cell = uint32_t(keys[i]);
      list.emplace_back(cell, sc.estimates[cell]);
    }
    return list;
  }
  // NaN estimates keep the order the insertion has always given them.
  for (uint64_t key : keys) {
    const uint32_t cell = uint32_t(key);
    const float s = sc.estimates[cell];
    // A NaN estimate fails this comparison, so it is turned away once the list is full; before
    // that it walks past every entry to the end. The keys are still in cell order here, so equal
    // estimates keep the lower cell first.
    if (list.size() >= k && !(s < list.back().second)) continue;
    auto it = list.begin();
    while (it != list.end() && !(it->second > s)) ++it;
    list.insert(it, {cell, s});
    if (list.size() > k) list.pop_back();
  }
  return list;
}

// Tells whether admit_shortlist with with_empty set would list the cell, without making the list;
// the counts are not consulted. An empty optional means that some estimate is NaN and the list
// itself has to be asked for.
VResult<std::optional<bool>> ClusterCentroids::admit_shortlist_holds(Metric m, const RabitqAdmitQuery& q, uint64_t k,
                                                                     uint32_t cell) const {
  if (n_cent_ == 0 || k == 0 || cell >= n_cent_) return std::optional<bool>(false);
  // With room for every cell the list drops none, whatever the estimates, so no codes are needed.
  if (k >= n_cent_) return std::optional<bool>(true);
  KORVEL_TRY_ASSIGN(auto codes, codes_for(q));
  const std::vector<float>& table = *q.cos_table;
  // The size limits exist because the gathers take signed 32-bit indices.
  if (!table.empty() && table.size() <= INT32_MAX && n_cent_ <= INT32_MAX && simd_dispatch::avx512_enabled()) {
    HammingSource hamming;
    // One-word codes are counted inside the lanes, which saves the separate pass and its buffer.
    if (codes->words_per_code == 1 && !q.code.empty()) {
      hamming.one_word = codes->codes.data();
      hamming.word = q.code[0];
    } else {
      hamming.listed = hamming_pass(*codes, q, n_cent_).hamming.data();
    }
    const auto before_of = [&]<Metric M>() {
      return keys_before_avx512<M>(hamming, codes->norms.data(), n_cent_, table, q, cell);
    };
    const auto before = m == Metric::L2Sq     ? before_of.template operator()<Metric::L2Sq>()
                        : m == Metric::Cosine ? before_of.template operator()<Metric::Cosine>()
                                              : before_of.template operator()<Metric::NegDot>();
    if (!before) return std::optional<bool>();
    // With k = 4, three cells in front mean this one is fourth and listed; four in front mean it
    // is not.
    return std::optional<bool>(*before < k);
  }
  ShortlistScratch& sc = hamming_pass(*codes, q, n_cent_);
  const bool lanes = !table.empty() && table.size() <= INT32_MAX && simd_dispatch::avx2_enabled();
  const auto estimates_of = [&]<Metric M>() {
    return lanes ? estimates_avx2<M>(sc.hamming.data(), codes->norms.data(), n_cent_, table, q, sc.estimates.data())
                 : 0u;
  };
  const uint32_t done = m == Metric::L2Sq     ? estimates_of.template operator()<Metric::L2Sq>()
                        : m == Metric::Cosine ? estimates_of.template operator()<Metric::Cosine>()
                                              : estimates_of.template operator()<Metric::NegDot>();
  // Finishes the cells the lanes left over, or does all of them when done is 0.
  for (uint32_t c = done; c < n_cent_; ++c)
    sc.estimates[c] = estimate_of_hamming(m, sc.hamming[c], codes->norms[c], table, q);
  // The (estimate, cell) keys are distinct: the cell is listed when fewer than k come first.
  const uint64_t mine = (uint64_t(float_order_key(sc.estimates[cell])) << 32) | cell;
  uint64_t before = 0;
  bool nan = false;
  for (uint32_t c = 0; c < n_cent_; ++c) {
    const float s = sc.estimates[c];
    nan = nan || std::isnan(s);
    // The comparison is strict, so the cell never counts itself.
    before += ((uint64_t(float_order_key(s)) << 32) | c) < mine;
  }
  if (nan) return std::optional<bool>();
  return std::optional<bool>(before < k);
}

VResult<std::optional<float>> ClusterCentroids::estimate_min_admit_score(Metric m, const RabitqAdmitQuery& q) const {
  bool any = false;
  for (uint32_t c : counts_) any = any || c != 0;
  // A set without rows has no score to offer; returning here also avoids building codes for it.
  if (n_cent_ == 0 || !any) return std::optional<float>();
  KORVEL_TRY_ASSIGN(auto codes, codes_for(q));
  // Every cell's Hamming distance in one pass over the codes (a summary holds a few
  // cells, and a query estimates thousands of summaries), then the estimates.
  constexpr uint32_t kOnStack = 64;
  uint32_t on_stack[kOnStack];
  std::vector<uint32_t> on_heap;
  // Up to 64 cells use the stack array, so the usual small set costs no allocation. on_heap is
  // declared outside the branch because the pointer has to stay valid for the loop below.
  uint32_t* hamming = on_stack;
  if (n_cent_ > kOnStack) {
    on_heap.resize(n_cent_);
    hamming = on_heap.data();
  }
  xor_popcounts(codes->codes.data(), codes->words_per_code, n_cent_, q.code.data(),
                std::min<uint64_t>(codes->words_per_code, q.code.size()), hamming);
  const std::vector<float>& table = *q.cos_table;
  std::optional<float> best;
  for (uint32_t cell = 0; cell < n_cent_; ++cell) {
    if (counts_[cell] == 0) continue;
    const float s = estimate_of_hamming(m, hamming[cell], codes->norms[cell], table, q);
    // A NaN held as best gives way to whatever comes next, and a NaN never replaces a number, so
    // the result is NaN only when every cell with rows has a NaN estimate.
    if (!best || std::isnan(*best) || s < *best) best = s;
  }
  return best;
}

}  // namespace korvel::superfile::vector
