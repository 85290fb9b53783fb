/*
 * Builds small encoded objects as fuzzing seeds and hands them out by target name. seed_inputs
 * picks a builder, which fills the engine's writers or manifest structures with made-up data,
 * encodes them and returns the bytes. Results that report failure pass through must, whose
 * exception ends the whole request, so a caller gets no partial list of seeds. Text and vectors
 * come from fixed generator seeds, while manifest parts, manifest lists and term statistics take
 * new v4 UUIDs on each call, so their bytes change between runs.
 */
#include "support/seed_corpus.h"

#include <arrow/api.h>

#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/region.h"
#include "superfile/vector/cell_build.h"
#include "superfile/vector/multi_cell_writer.h"
#include "superfile/vector/vector_builder.h"
#include "superfile/vector/writer_io.h"
#include "supertable/manifest/list/list_codec.h"
#include "supertable/manifest/part/manifest_part.h"
#include "supertable/manifest/term_index/build.h"
#include "supertable/manifest/term_index/format.h"
#include "supertable/manifest/term_stats.h"
#include "utils/int128.h"

namespace korvel::fuzz {

namespace {

namespace mf = supertable::manifest;

// A failed encoder leaves a target without seeds, which the replay run reports.
template <class R>
auto must(R&& r, const char* what) {
  // Only the label in what reaches the message; the encoder's own error value is dropped, so
  // labels need to tell the steps apart.
  if (!r) throw std::runtime_error(std::string("seed encoder failed: ") + what);
  // A result with no value, such as a registration step, makes this a void function. Otherwise the
  // value is moved out and returned by value, so it outlives the temporary result it came from.
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

Input bytes_of(const std::string& s) { return Input(s.begin(), s.end()); }

// Makes a one-element array, used below as a lower or upper bound in column statistics. The
// builder type B fixes the Arrow type, so both bounds of one column must name the same B.
template <class B, class T>
std::shared_ptr<arrow::Array> one(T v) {
  B b;
  (void)b.Append(v);
  // ValueOrDie aborts the process on failure instead of throwing, so such a failure does not pass
  // through must or a caller's catch.
  return b.Finish().ValueOrDie();
}

// Short documents over a small vocabulary, repeated words giving positions and phrases.
std::vector<std::string> documents(size_t n, uint32_t seed) {
  const char* words[] = {"cat", "dog", "the", "a", "quick", "brown", "fox", "jumps", "lazy", "river", "stone"};
  std::mt19937 rng(seed);
  std::vector<std::string> docs;
  for (size_t d = 0; d < n; ++d) {
    std::string text;
    // len is drawn once, in the loop's initializer, giving 1 to 12 words per document. The modulus
    // 11 is the size of words and has to change with it.
    for (size_t w = 0, len = 1 + rng() % 12; w < len; ++w) text += std::string(words[rng() % 11]) + " ";
    docs.push_back(text);
  }
  return docs;
}

// One positional column "body" with the standard analyzer, as the target opens it.
Input fts_region(size_t n_docs, uint32_t seed) {
  // The column registered first is addressed as column 0 in add_doc, and document ids run from 0
  // upwards without gaps.
  auto b = must(superfile::fts::builder::FtsBuilder::create(), "fts builder");
  must(b.register_column_with_tokenizer("body", true, superfile::fts::analysis::chain_tokenizer(false, false), 1.2f,
                                        0.75f),
       "fts column");
  auto docs = documents(n_docs, seed);
  for (uint32_t d = 0; d < docs.size(); ++d) must(b.add_doc(0, d, docs[d]), "fts doc");
  superfile::fts::region::VectorByteSink out;
  must(std::move(b).finish_to(out), "fts region");
  // A member of a local is not moved implicitly on return, so the move avoids copying the region.
  return std::move(out.bytes);
}

// Shared by the one-column and multi-cell builders. The name "v" and seed 11 are repeated as text
// in with_columns_line, so a change here must be made there too.
superfile::vector::VectorConfig vector_config(uint64_t dim, superfile::vector::RerankCodec codec) {
  superfile::vector::VectorConfig cfg;
  cfg.name = "v";
  cfg.dim = dim;
  cfg.seed = 11;
  cfg.codec = codec;
  return cfg;
}

// Rows around five centres.
std::vector<float> vector_rows(uint64_t rows, uint64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<float> out(rows * dim);
  // Row-major layout: value j of row i sits at i * dim + j. Adding i % 5 to each coordinate puts
  // row 7 around the point (2, 2, ...), and rows 2 and 12 around the same one.
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < dim; ++j) out[i * dim + j] = nd(rng) + float(i % 5);
  return out;
}

// The target's form: the footer's column list on the first line, then the region, so
// the fuzzer mutates the list (its dimension above all) as well as the region.
Input with_columns_line(uint64_t dim, const std::vector<uint8_t>& region) {
  // With dim 16 the line is [{"column":"v","field_id":0,"dim":16,"metric":"l2sq","rot_seed":11}].
  // The newline ends the list; the region follows as raw bytes and may itself contain newlines.
  const std::string head = R"([{"column":"v","field_id":0,"dim":)" + std::to_string(dim) +
                           R"(,"metric":"l2sq","rot_seed":11}])" + "\n";
  Input out(head.begin(), head.end());
  out.insert(out.end(), region.begin(), region.end());
  return out;
}

// A one-column region as the vector builder writes it.
Input vector_region(uint64_t rows, uint64_t dim, superfile::vector::RerankCodec codec) {
  namespace vec = superfile::vector;
  vec::VectorBuilder b;
  must(b.register_column(vector_config(dim, codec)), "vector column");
  const auto values = vector_rows(rows, dim, 3);
  // Each row is a view into values, at floats i * dim up to (i + 1) * dim; row 2 at dim 16 covers
  // floats 32 to 47.
  for (uint64_t i = 0; i < rows; ++i) must(b.add(0, std::span<const float>(values).subspan(i * dim, dim)), "vector row");
  vec::VecSink sink;
  must(std::move(b).finish_to(sink), "vector region");
  return with_columns_line(dim, sink.bytes);
}

// A multi-cell region: one cell per entry of `cell_rows`, with inline stable ids.
Input multi_cell_region(const std::vector<uint64_t>& cell_rows, uint64_t dim, superfile::vector::RerankCodec codec) {
  namespace vec = superfile::vector;
  std::vector<std::pair<uint32_t, vec::MergedIvfSubsection>> cells;
  uint64_t first = 0;
  for (size_t c = 0; c < cell_rows.size(); ++c) {
    const uint64_t n = cell_rows[c];
    std::vector<UInt128> ids;
    // first carries the row count across cells, so ids never repeat between them. For cells of 60
    // and 90 rows the first gets 1, 4, ..., 178 and the second 181, ..., 448; the step of 3 keeps
    // ids different from row positions.
    for (uint64_t i = 0; i < n; ++i) ids.push_back(UInt128(first + i) * 3 + 1);
    first += n;
    auto rows = std::make_shared<const std::vector<float>>(vector_rows(n, dim, uint32_t(7 + c)));
    // Cell numbers are 4, 9, 14 and so on: ascending but with gaps, so a number cannot be mistaken
    // for its index in cells.
    cells.emplace_back(uint32_t(4 + 5 * c),
                       must(vec::build_cell_subsection_in_memory(vector_config(dim, codec), 4,
                                                                 vec::CellPackSource::from_fp32(rows, std::move(ids))),
                            "cell subsection"));
  }
  return with_columns_line(dim, must(vec::finish_multi_cell_blob(cells), "multi-cell region"));
}

// Returns two seeds: a default-constructed part, then one whose entry fills scalar, text and
// vector summaries plus subsection offsets. The three scalar columns use different Arrow types,
// and the third also leaves unset the value after the bounds.
std::vector<Input> manifest_parts() {
  auto e = std::make_shared<mf::SuperfileEntry>();
  e->n_docs = 3;
  e->scalar_stats[1] = mf::list::ScalarStatsAgg{one<arrow::Int64Builder>(int64_t{1}),
                                                one<arrow::Int64Builder>(int64_t{9}), 0, {}, {}, {}};
  // The upper bound 1 << 40 does not fit in 32 bits, so this column exercises wide values.
  e->scalar_stats[2] = mf::list::ScalarStatsAgg{one<arrow::UInt64Builder>(uint64_t{4}),
                                                one<arrow::UInt64Builder>(uint64_t{1} << 40), 1, {}, {}, {}};
  e->scalar_stats[3] = mf::list::ScalarStatsAgg{one<arrow::StringBuilder>("apple"),
                                                one<arrow::StringBuilder>("pear"), {}, {}, {}, {}};
  mf::list::FtsSummaryAgg f;
  f.length_totals = mf::list::LengthTotals{1, 1};
  e->fts_summary[4] = f;
  mf::VectorSummary v;
  v.centroid = {1.0f, 0.5f};
  v.cells.push_back({1, must(mf::ClusterCentroids::make({0.5f, 0.25f}, {3}, 2), "centroids")});
  e->vector_summary[5] = v;
  mf::SubsectionOffsets so;
  so.open_blob = {{0, {1, 2, 3}}};
  e->subsection_offsets = so;

  std::vector<Input> out;
  mf::part::ManifestPart empty;
  out.push_back(bytes_of(must(mf::part::encode_with_mode(empty, mf::part::PartForm::Full), "empty part")));
  mf::part::ManifestPart p;
  p.part_id = mf::Uuid::new_v4();
  // Both elements point to the same entry, so the part lists it twice and a later change to e
  // would show in both.
  p.superfiles = {e, e};
  out.push_back(bytes_of(must(mf::part::encode_with_mode(p, mf::part::PartForm::Full), "part")));
  return out;
}

std::vector<Input> manifest_lists() {
  mf::list::Manifest m;
  m.id_column = "_id";
  mf::list::ManifestPartEntry pe;
  pe.scalar_stats_agg[2] = mf::list::ScalarStatsAgg{one<arrow::Int64Builder>(int64_t{1}),
                                                    one<arrow::Int64Builder>(int64_t{2}), {}, {}, {}, {}};
  m.parts.push_back(pe);
  m.tombstone_seqs[mf::Uuid::new_v4()] = 1;
  return {bytes_of(must(mf::list::encode(m), "manifest list"))};
}

// Ids made here differ only in their last byte, so different n give different ids and a larger n
// sorts later bytewise.
mf::SuperfileId superfile_id(uint8_t n) {
  mf::SuperfileId s;
  s.value.bytes[0] = 0xA0;
  s.value.bytes[15] = n;
  return s;
}

// A term index over three contributions, small slices so there are several.
mf::term_index::build::Built term_index() {
  namespace ti = mf::term_index;
  std::vector<ti::build::Contribution> cs;
  for (uint8_t i = 0; i < 3; ++i) {
    auto w = must(ti::build::ContributionWriter::create_in_scratch(superfile_id(i), i), "contribution");
    std::map<std::string, uint64_t> keys;
    // Contribution i holds t0, t(i+1), t2(i+1) and so on, so terms partly overlap: t6 is in all
    // three, with counts 7, 4 and 3, while t1 is only in the first. The map then yields keys in
    // ascending string order, not in the order of t.
    for (int t = 0; t < 40; ++t) keys[ti::format::term_key(1, "t" + std::to_string(t * (i + 1)))] = t + 1;
    for (const auto& [k, df] : keys)
      must(w.push(k, df, ti::format::LocBlocks{df * 100, uint32_t(df)}, float(df)), "contribution term");
    cs.push_back(must(std::move(w).finish(), "contribution finish"));
  }
  return must(ti::build::build(cs, 512), "term index");
}

std::vector<Input> term_index_roots() {
  auto built = term_index();
  mf::term_index::format::Root root{built.superfile_ids, built.id_mins, built.segments};
  // The second seed is an empty root, with no superfiles or segments.
  return {root.encode(), mf::term_index::format::Root{}.encode()};
}

std::vector<Input> term_index_slices() {
  std::vector<Input> out;
  // The loop's range refers to a member of the temporary that term_index returns, which keeps that
  // whole object alive until the loop ends, so moving the bytes out is valid.
  for (auto& [hash, bytes] : term_index().slices) out.push_back(std::move(bytes));
  return out;
}

std::vector<Input> term_stats() {
  std::map<std::string, uint64_t> freqs;
  for (int t = 0; t < 300; ++t)
    freqs[mf::term_index::format::term_key(t % 3, "w" + std::to_string(t * 7))] = uint64_t(t) << (t % 50);
  return {mf::term_stats::encode({mf::Uuid::new_v4()}, freqs), mf::term_stats::encode({}, {})};
}

}  // namespace

// Names are matched exactly, and a new target needs its own branch here. An unknown name gives an
// empty list, which fuzz_seeds treats as an error.
std::vector<Input> seed_inputs(std::string_view target) {
  using superfile::vector::RerankCodec;
  if (target == "fts_region_fuzz") return {fts_region(5, 1), fts_region(300, 2)};
  // The four seeds pair both region layouts with different rerank codecs; only Sq8Residual appears
  // in both layouts.
  if (target == "vector_region_fuzz")
    return {vector_region(40, 16, RerankCodec::Sq8Residual), vector_region(300, 16, RerankCodec::Fp32),
            multi_cell_region({60, 90}, 16, RerankCodec::Sq8Residual),
            multi_cell_region({80, 40}, 16, RerankCodec::Sq16Adaptive)};
  if (target == "manifest_part_fuzz") return manifest_parts();
  if (target == "manifest_list_fuzz") return manifest_lists();
  if (target == "term_index_root_fuzz") return term_index_roots();
  if (target == "term_index_slice_fuzz") return term_index_slices();
  if (target == "term_index_term_stats_fuzz") return term_stats();
  return {};
}

}  // namespace korvel::fuzz
