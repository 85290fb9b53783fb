// The full assembly of a resident HNSW graph: rows counted and gathered, an optional
// probe on a strided sample for columns above the probe cap, one calibration build at
// the largest base degree measured at every (m0, ef) pair, and the accepted graph
// encoded with its planes.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <variant>

#include "runtime_bridge.h"
#include "superfile/vector/calibration.h"
#include "superfile/vector/hnsw_index.h"
#include "superfile/vector/node_scorer.h"
#include "superfile/vector/rerank_codec.h"
#include "supertable/stamp/log_target.h"
#include "supertable/stamp/reader_pool_job.h"
#include "supertable/stamp/resident_build.h"
#include "supertable/table/supertable.h"
#include "utils/log.h"
#include "utils/int128.h"

namespace korvel::supertable::stamp {

namespace {

namespace sv = superfile::vector;
using config::VectorHnswPlane;
using error::BuildError;
using query::vector::IndexUnavailable;
using Outcome = IndexOutcome<std::vector<uint8_t>>;

// Kept in ascending order. The first entry is also the fallback of ef_candidates, so changing it
// changes what a very low ceiling yields.
constexpr uint64_t kEfCandidates[] = {128, 256, 512, 1024, 2048};
constexpr uint64_t kM0Candidates[] = {32, 64, 128, 256};

// A configured degree of 0 means that none is pinned, and every table entry is measured. Any other
// value is taken as it is, without a check against the table: 48 gives {48}.
std::vector<uint64_t> m0_candidates(uint64_t configured) {
  if (configured != 0) return {configured};
  return {std::begin(kM0Candidates), std::end(kM0Candidates)};
}

// Keeps the candidates up to and including the ceiling, so 600 gives {128, 256, 512}. The result
// is never empty: a ceiling of 100 matches nothing and gives {128}, which lies above the ceiling.
std::vector<uint64_t> ef_candidates(uint64_t ceiling) {
  std::vector<uint64_t> out;
  for (uint64_t ef : kEfCandidates)
    if (ef <= ceiling) out.push_back(ef);
  if (out.empty()) out.push_back(kEfCandidates[0]);  // the loader refuses a lower ceiling
  return out;
}

// The number is written into the encoded section by encode and also indexes the names in
// plane_name, so renumbering a case changes both. A value outside the enumeration falls through to
// 1, the same as Sq8.
uint8_t walk_kind(VectorHnswPlane p) {
  switch (p) {
    case VectorHnswPlane::Sq16: return 0;
    case VectorHnswPlane::Sq8: return 1;
    case VectorHnswPlane::Sq4: return 2;
    case VectorHnswPlane::Sq4Residual: return 3;
  }
  return 1;
}

// The names must stand in the order of walk_kind's numbers, because its result is the array index.
std::string plane_name(VectorHnswPlane p) {
  static constexpr const char* kNames[] = {"sq16", "sq8", "sq4", "sq4_residual"};
  return kNames[walk_kind(p)];
}

// Returns nothing when the column can carry a graph. Cosine columns must store Sq16 and all other
// metrics Sq16Adaptive; assemble_hnsw_sections relies on this when it picks the row format from
// the metric alone.
std::optional<IndexUnavailable> fittable(const schema::VectorConfig& c) {
  const auto wanted = c.metric == sv::Metric::Cosine ? sv::RerankCodec::Sq16 : sv::RerankCodec::Sq16Adaptive;
  if (c.rerank_codec == wanted) return std::nullopt;
  return IndexUnavailable::unfittable_codec(c.column, std::string(sv::rerank_codec_name(c.rerank_codec)));
}

// The refusal of a graph below the floor, with what the user can change.
template <class Settings>
IndexUnavailable graph_below_floor(double recall, const Settings& s) {
  return IndexUnavailable::below_register_floor(
      recall, s.hnsw_register_floor,
      fmt::format("the rows hold too little structure for a graph at these settings: raise "
                  "vector.hnsw_ef_construction (now {}) or lower vector.hnsw_register_floor, or set "
                  "vector.search_mode to ivf to skip this build",
                  s.hnsw_ef_construction));
}

// `n` stays 0 until count_hnsw_rows has run. It drives the cap test, the stride and the log lines,
// but not the size of the plane: gathering drops repeated ids, so fewer rows than `n` may arrive.
struct Column {
  schema::VectorConfig config;
  uint64_t n = 0;
};

// The probe on a strided sample: the reason (after the INFO line) when even the
// sample's best graph stays below the floor, else the degree the full build starts from.
using ProbeResult = std::variant<IndexUnavailable, sv::FirstDegree>;

// Takes the sample by value because turning it into a scorer uses it up. A hostile sample is a
// normal result, not a BuildError; the caller turns it into an unavailable outcome.
Result<ProbeResult, BuildError> probe(const table::SupertableInner& hidden, const Column& col, GatheredPlane sample) {
  const auto& s = hidden.options()->vector_settings;
  const uint64_t dim = col.config.dim;
  const uint64_t sampled = sample.rows(dim);
  KORVEL_TRY_ASSIGN(auto scorer, std::move(sample).into_scorer(dim, sampled, col.config.metric));
  auto job = [&, scorer = std::move(scorer)]() {
    // The same scorer serves as walk plane and as rerank plane, so the probe measures the graph
    // without the loss a 4-bit walk plane could add.
    return sv::probe_graph(scorer, scorer, m0_candidates(s.hnsw_m0), ef_candidates(s.hnsw_ef_ceil), s.target_recall,
                           s.hnsw_register_floor, s.hnsw_ef_construction, kGateQueries, kGateK, kGateSeed);
  };
  KORVEL_TRY_ASSIGN(auto verdict, on_reader_pool(hidden, "hnsw probe calibrate: reader pool dropped result", job));
  const auto& choice = verdict.choice;
  // The format keeps four significant digits, not four decimals: 0.98765 is logged as 0.9877.
  const std::string n = std::to_string(col.n), at = std::to_string(sampled), recall = fmt::format("{:.4}", choice.recall);
  if (!choice.above_floor) {
    log::info(kTarget, "hnsw probe: best recall below floor — graph-hostile distribution, skipping the full build",
              {{"column", col.config.column}, {"dim", std::to_string(dim)}, {"n", n}, {"sampled", at},
               {"recall", recall}, {"target", std::to_string(s.target_recall)}});
    return ProbeResult(graph_below_floor(choice.recall, s));
  }
  log::debug(kTarget, "hnsw probe: registrable — proceeding to full-corpus build",
             {{"column", col.config.column}, {"dim", std::to_string(dim)}, {"n", n}, {"sampled", at},
              {"m0", std::to_string(choice.m0)}, {"ef", std::to_string(choice.ef)}, {"recall", recall},
              {"first_m0", verdict.first_degree == sv::FirstDegree::Smallest ? "smallest" : "largest"}});
  // Only the starting degree goes on to the full build. The m0 and ef chosen on the sample are
  // logged and then dropped, since calibrate measures the candidates again on all rows.
  return ProbeResult(verdict.first_degree);
}

// Owns everything encode points into: the SQ16 codes, the optional 4-bit plane and the graph. It
// must therefore stay alive until the section bytes exist.
struct Calibrated {
  sv::Sq16Scorer rerank;
  std::optional<sv::Sq4Scorer> sq4;
  sv::CalibResult calib;
};

// The calibration job: the 4-bit walk plane when one is configured, then one graph at
// the largest m0 measured at every candidate pair.
sv::VResult<Calibrated> calibrate(const options::SupertableOptions& o, sv::Sq16Scorer rerank, VectorHnswPlane walk,
                                  sv::FirstDegree first) {
  const auto& s = o.vector_settings;
  const auto m0s = m0_candidates(s.hnsw_m0);
  const auto efs = ef_candidates(s.hnsw_ef_ceil);
  std::optional<sv::Sq4Scorer> sq4;
  // Only the two 4-bit settings get a plane of their own. With Sq16 or Sq8 `sq4` stays empty and
  // the graph is walked on the rerank plane. The 4-bit plane is derived from the raw codes without
  // a ruler being passed, which is why walk_plane lets only cosine columns get here with such a
  // setting.
  if (walk == VectorHnswPlane::Sq4 || walk == VectorHnswPlane::Sq4Residual) {
    KORVEL_TRY_ASSIGN(auto made, sv::Sq4Scorer::from_sq16_plane(rerank.codes().span(), rerank.dim(),
                                                                rerank.node_count(),
                                                                walk == VectorHnswPlane::Sq4Residual,
                                                                kFlatRotationSeed, std::nullopt));
    sq4.emplace(std::move(made));
  }
  // Walk plane first, rerank plane second; everything else is the same in both calls, so a changed
  // setting has to be changed in both.
  auto calib = sq4 ? sv::calibrate_graph(*sq4, rerank, m0s, efs, s.target_recall, s.hnsw_register_floor,
                                         s.hnsw_ef_construction, kGateQueries, kGateK, kGateSeed, true, first)
                   : sv::calibrate_graph(rerank, rerank, m0s, efs, s.target_recall, s.hnsw_register_floor,
                                         s.hnsw_ef_construction, kGateQueries, kGateK, kGateSeed, true, first);
  // The planes may be moved only now, because calibrate_graph has just read them through
  // references.
  return Calibrated{std::move(rerank), std::move(sq4), std::move(calib)};
}

// Fills an input that borrows its codes, graph and 4-bit plane from `c`, so `c` must outlive the
// encode call. The graph is dereferenced unchecked: the caller has to make sure it is present.
Result<std::vector<uint8_t>, BuildError> encode(const Column& col, const Calibrated& c, const std::vector<UInt128>& ids,
                                                VectorHnswPlane walk) {
  sv::HnswSectionInput in;
  in.sq16 = c.rerank.codes().span();
  in.ids = ids;
  in.graph = &*c.calib.graph;
  in.dim = col.config.dim;
  // The narrowing loses nothing, as the ef candidates end at 2048.
  in.ef = static_cast<uint32_t>(c.calib.choice.ef);
  in.ef_by_k = c.calib.ef_by_k;
  in.column = col.config.column;
  in.walk_kind = walk_kind(walk);
  in.sq4 = c.sq4 ? &*c.sq4 : nullptr;
  // Only a plane with a fitted ruler records its metric, scale, offset and norms; for a fixed
  // plane these fields keep their defaults. The metric is stored as 1 for L2Sq and 2 for any other
  // fitted metric.
  if (const auto& ruler = c.rerank.ruler()) {
    in.metric = c.rerank.metric() == sv::Metric::L2Sq ? 1 : 2;
    in.adaptive = std::pair{ruler->scale, ruler->offset};
    in.norms = ruler->norms;
  }
  auto bytes = sv::encode_hnsw(in);
  if (!bytes) return unexpected(BuildError::store(bytes.error().to_string()));
  return std::move(*bytes);
}

// The walk plane of the graph: the configured one, except that a fitted-ruler column
// walks its SQ16 plane.
VectorHnswPlane walk_plane(const table::SupertableInner& hidden, const Column& col) {
  const auto configured = hidden.options()->vector_settings.hnsw_plane;
  // The result is used twice, to choose the plane that is calibrated and to set the walk kind in
  // the section, so both agree. The log line below appears only when the configured plane is
  // overridden.
  if (configured == VectorHnswPlane::Sq16 || col.config.metric == sv::Metric::Cosine) return configured;
  log::debug(kTarget,
             "hnsw: non-cosine column walks the ruler-aware Sq16 plane (coarse walk planes are not ruler-aware yet)",
             {{"column", col.config.column}, {"walk", plane_name(configured)}});
  return VectorHnswPlane::Sq16;
}

// Calibrates the full plane and encodes the graph it accepts.
Result<Outcome, BuildError> calibrate_and_encode(const table::SupertableInner& hidden, const Column& col,
                                                 GatheredPlane plane, const std::vector<UInt128>& ids,
                                                 sv::FirstDegree first) {
  const auto& s = hidden.options()->vector_settings;
  const uint64_t dim = col.config.dim;
  const uint64_t rows = plane.rows(dim);
  // Row i of the plane is named by ids[i], so differing counts would give nodes wrong ids. After a
  // probe the ids come from the first gathering and the plane from the second, and this is where a
  // difference in their counts shows. An empty plane, with 0 rows, ends here too.
  if (rows != ids.size()) {
    log::warn(kTarget, "hnsw: decoded plane row count != doc-id count (transient read fault?)",
              {{"column", col.config.column}, {"doc_ids", std::to_string(ids.size())},
               {"decoded_rows", std::to_string(rows)}});
    return Outcome::unavailable(IndexUnavailable::plane_row_mismatch(rows, ids.size()));
  }
  KORVEL_TRY_ASSIGN(auto scorer, std::move(plane).into_scorer(dim, rows, col.config.metric));
  const auto walk = walk_plane(hidden, col);
  const auto& options = *hidden.options();
  // The job moves its scorer into calibrate, so it is mutable and can run only once.
  auto job = [&options, walk, first, scorer = std::move(scorer)]() mutable {
    return calibrate(options, std::move(scorer), walk, first);
  };
  KORVEL_TRY_ASSIGN(auto done, on_reader_pool(hidden, "hnsw calibrate: reader pool dropped result", std::move(job)));
  // Two layers can fail: the line above returns a failure of the pool, this one a failure of
  // calibrate itself, which travels inside the job's result.
  if (!done) return unexpected(BuildError::store(done.error().to_string()));
  const auto& choice = done->calib.choice;
  const std::string target = std::to_string(s.target_recall), recall = fmt::format("{:.4}", choice.recall);
  // The floor alone decides. A graph that clears it but misses target_recall is still registered,
  // with at_target logged as false.
  if (!choice.above_floor) {
    log::info(kTarget, "hnsw calibrate: best recall below floor — graph NOT registered",
              {{"column", col.config.column}, {"dim", std::to_string(dim)}, {"n", std::to_string(col.n)},
               {"recall", recall}, {"target", target}});
    return Outcome::unavailable(graph_below_floor(choice.recall, s));
  }
  // Guards the unchecked dereference of the graph in encode.
  if (!done->calib.graph) return unexpected(BuildError::store("invariant: registered choice carries its pruned graph"));
  log::info(kTarget, "hnsw calibrate: graph registered",
            {{"column", col.config.column}, {"dim", std::to_string(dim)}, {"n", std::to_string(col.n)},
             {"m0", std::to_string(choice.m0)}, {"ef", std::to_string(choice.ef)}, {"recall", recall},
             {"target", target}, {"at_target", choice.reached_target ? "true" : "false"},
             {"ef_curve", fmt::format("{}", done->calib.ef_by_k)}});
  KORVEL_TRY_ASSIGN(auto bytes, encode(col, *done, ids, walk));
  return Outcome::ready(std::move(bytes));
}

}  // namespace

// Conditions of the data or the settings (unknown column, wrong codec, no rows, recall below the
// floor) come back as an unavailable outcome, and failed reads or builds as a BuildError. The
// checks that need only metadata run before any shard is opened.
Result<Outcome, BuildError> assemble_hnsw_sections(const table::SupertableInner& hidden,
                                                   const manifest::ManifestSnapshot& snapshot,
                                                   const std::string& column) {
  const auto& declared = snapshot.superfile_list().options->vector_columns;
  auto it = std::find_if(declared.begin(), declared.end(), [&](const auto& c) { return c.column == column; });
  if (it == declared.end()) {
    std::vector<std::string> names;
    for (const auto& c : declared) names.push_back(c.column);
    return Outcome::unavailable(IndexUnavailable::unknown_column(column, names));
  }
  if (auto why = fittable(*it)) return Outcome::unavailable(std::move(*why));
  Column col{*it, 0};
  // fittable has passed, so a metric other than cosine implies stored sq16_adaptive rows, which
  // are gathered as floats rather than codes.
  const bool adaptive = col.config.metric != sv::Metric::Cosine;
  KORVEL_TRY_ASSIGN(col.n, count_hnsw_rows(hidden, snapshot, column));
  if (col.n == 0) return Outcome::unavailable(IndexUnavailable::no_rows_materialized(column));
  const uint64_t cap = hidden.options()->vector_settings.hnsw_probe_max_docs;
  std::optional<uint64_t> stride;
  // The division rounds down, so the sample may exceed the cap: with a cap of 100000 and 250000
  // rows the stride is 2 and 125000 rows are kept. A cap of 0 is divided as 1, which makes the
  // stride equal to the row count and keeps a single row.
  if (col.n > cap) stride = std::max<uint64_t>(1, col.n / std::max<uint64_t>(cap, 1));
  KORVEL_TRY_ASSIGN(auto gathered, gather_sq16_rows(hidden, stride, snapshot, column, col.config.dim, col.n, adaptive));
  if (!gathered) return Outcome::unavailable(IndexUnavailable::gather_empty(column, col.n));
  // Without a stride the plane already holds every row, so the probe is skipped and the build
  // starts from the smallest degree.
  if (!stride)
    return calibrate_and_encode(hidden, col, std::move(gathered->plane), gathered->ids, sv::FirstDegree::Smallest);
  KORVEL_TRY_ASSIGN(auto probed, probe(hidden, col, std::move(gathered->plane)));
  if (auto* hostile = std::get_if<IndexUnavailable>(&probed)) return Outcome::unavailable(std::move(*hostile));
  // The sample has been used up by the probe, so all rows are read again. The ids are not taken
  // from this pass: the strided one listed every row it visited, not just those it kept.
  KORVEL_TRY_ASSIGN(auto full, gather_sq16_rows(hidden, std::nullopt, snapshot, column, col.config.dim, col.n, adaptive));
  // A second pass that finds nothing becomes an empty plane, which calibrate_and_encode reports as
  // a row mismatch.
  GatheredPlane plane = full ? std::move(full->plane) : GatheredPlane{};
  return calibrate_and_encode(hidden, col, std::move(plane), gathered->ids, std::get<sv::FirstDegree>(probed));
}

}  // namespace korvel::supertable::stamp
