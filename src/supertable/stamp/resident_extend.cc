// Extending a published resident graph with the rows appended since it was built: the
// new rows (stable ids above the graph's high water) are inserted into the prior graph
// with its base degree, its 4-bit rulers and its search width, and the extended graph
// itself is rechecked against exact search before it is registered.
#include <fmt/format.h>

#include <algorithm>

#include "superfile/vector/rerank_codec.h"
#include "supertable/query/vector/graph_extend.h"
#include "supertable/stamp/resident_build.h"
#include "supertable/table/supertable.h"
#include "utils/int128.h"

namespace korvel::supertable::stamp {

namespace {

namespace sv = superfile::vector;
using error::BuildError;
using query::vector::IndexUnavailable;
using ExtendOutcome = IndexOutcome<ExtendedGraph>;

// The declared column the prior graph can be extended on, or why not.
std::optional<IndexUnavailable> extendable(const manifest::ManifestSnapshot& snapshot, const sv::HnswIndex& prior,
                                           schema::VectorConfig& column) {
  // Checks run from cheapest to most final, and the first that fails becomes the reason. The
  // column is matched by the name stored in the graph, and a miss reports every declared name so
  // the log shows what was available.
  const auto& declared = snapshot.superfile_list().options->vector_columns;
  auto it = std::find_if(declared.begin(), declared.end(), [&](const auto& c) { return c.column == prior.column; });
  if (it == declared.end()) {
    std::vector<std::string> names;
    for (const auto& c : declared) names.push_back(c.column);
    return IndexUnavailable::unknown_column(prior.column, names);
  }
  // Filled in before the remaining checks because their messages quote the column; the caller uses
  // it only when no reason comes back.
  column = *it;
  const bool cosine = column.metric == sv::Metric::Cosine;
  const auto wanted = cosine ? sv::RerankCodec::Sq16 : sv::RerankCodec::Sq16Adaptive;
  if (column.rerank_codec != wanted)
    return IndexUnavailable::unfittable_codec(column.column, std::string(sv::rerank_codec_name(column.rerank_codec)));
  if (prior.dim != column.dim) return IndexUnavailable::dim_mismatch(prior.dim, column.dim);
  // Reached by l2sq and negdot columns whose codec and dimension are in order: they are still
  // refused here, so everything after this function deals with cosine columns holding plain sq16
  // codes.
  if (!cosine) return IndexUnavailable::fitted_ruler_incremental(column.column, column.metric);
  return std::nullopt;
}

// Prior bytes come first so that row i of the old plane stays row i of the new one; the graph
// refers to rows by position. The result is a fresh buffer and the prior's is left untouched.
std::vector<uint8_t> joined(const sv::SharedBytes& prior, std::span<const uint8_t> added) {
  std::vector<uint8_t> out(prior.data(), prior.data() + prior.size());
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

// The prior 4-bit planes followed by the new rows coded with the prior rulers.
std::variant<std::optional<sv::Sq4Scorer>, IndexUnavailable, BuildError> joined_walk(const sv::HnswIndex& prior,
                                                                                    const GatheredPlane& added,
                                                                                    uint64_t rows) {
  // A graph without 4-bit planes yields an empty scorer, not a refusal; the caller has already
  // turned away the walk kinds that need one.
  if (!prior.sq4) return std::optional<sv::Sq4Scorer>{};
  const auto& p = *prior.sq4;
  const bool residual = p.residual_plane().has_value();
  // Passing the prior seed, offsets and steps makes a new row's code mean the same as an old
  // one's. Rulers fitted to the added rows alone would leave two incompatible scales in one plane.
  auto coded = sv::Sq4Scorer::from_sq16_plane(added.codes, added.dim, added.rows(), residual, p.seed(),
                                              std::pair{p.offsets(), p.steps()});
  if (!coded) return BuildError::store(coded.error().to_string());
  // Both halves must agree on the residual plane, since the join below dereferences the two of
  // them.
  if (coded->residual_plane().has_value() != residual) return IndexUnavailable::plane_not_resident("4-bit residual");
  std::optional<sv::SharedBytes> res;
  if (residual) res = sv::SharedBytes(joined(*p.residual_plane(), coded->residual_plane()->span()));
  auto scorer = sv::Sq4Scorer::from_parts(sv::SharedBytes(joined(p.code_plane(), coded->code_plane().span())),
                                          std::move(res), p.offsets(), p.steps(), p.seed(), added.dim, rows);
  if (!scorer) return IndexUnavailable::plane_row_mismatch(0, rows);
  return std::optional<sv::Sq4Scorer>(std::move(*scorer));
}

}  // namespace

// Gathers the snapshot's rows, keeps those above the high water, proves by count that they are a
// pure append, then joins codes, ids and 4-bit planes behind the prior's before inserting and
// rechecking. A refusal returns as an unavailable outcome, while a failure to read, score or
// encode returns as an error.
Result<ExtendOutcome, BuildError> assemble_hnsw_incremental(const table::SupertableInner& hidden, sv::HnswIndex prior,
                                                            StableId prior_high_water,
                                                            const manifest::ManifestSnapshot& snapshot) {
  schema::VectorConfig column;
  if (auto why = extendable(snapshot, prior, column)) return ExtendOutcome::unavailable(std::move(*why));
  KORVEL_TRY_ASSIGN(auto all, gather_sq16_rows(hidden, snapshot, column.column, column.dim));
  GatheredPlane added;
  added.dim = column.dim;
  // Sq16 stores two bytes per dimension: with dim 384 a row takes 768 bytes, and row 2 spans bytes
  // 1536 up to 2304.
  const uint64_t row_bytes = 2 * column.dim;
  // Ids and codes are appended in the same step, so they stay parallel in gather order.
  for (size_t i = 0; i < all.ids.size(); ++i) {
    if (static_cast<StableId>(all.ids[i]) <= prior_high_water) continue;
    added.ids.push_back(all.ids[i]);
    added.codes.insert(added.codes.end(), all.codes.begin() + i * row_bytes, all.codes.begin() + (i + 1) * row_bytes);
  }
  if (added.ids.empty()) return ExtendOutcome::unavailable(IndexUnavailable::nothing_past_high_water());
  auto entries = snapshot.get_all_superfiles_loaded();
  if (!entries) return unexpected(BuildError::store(entries.error().to_string()));
  // The shards' row counts must equal the old nodes plus the new rows. With 1000 nodes and 50
  // added, a total of 1050 passes; 1040 means prior rows have gone, and the graph would still
  // return them.
  uint64_t current = 0;
  for (const auto& e : *entries) current += e->n_docs;
  const uint64_t before = prior.graph.node_count;
  if (current != before + added.ids.size())
    return ExtendOutcome::unavailable(IndexUnavailable::not_pure_append(before, added.ids.size(), current));
  if ((prior.walk_kind == 2 || prior.walk_kind == 3) && !prior.sq4)
    return ExtendOutcome::unavailable(IndexUnavailable::plane_not_resident("4-bit"));

  const uint64_t rows = before + added.ids.size();
  auto walk = joined_walk(prior, added, rows);
  if (auto* why = std::get_if<IndexUnavailable>(&walk)) return ExtendOutcome::unavailable(std::move(*why));
  if (auto* err = std::get_if<BuildError>(&walk)) return unexpected(std::move(*err));
  // Codes and ids follow the order used for the 4-bit planes, prior then added, so one node number
  // addresses all three.
  std::vector<uint8_t> codes = joined(prior.rerank.codes(), added.codes);
  std::vector<UInt128> ids = prior.ids;
  ids.insert(ids.end(), added.ids.begin(), added.ids.end());
  // The scorer gets its own copy because `codes` is needed again for the encoded section.
  auto rerank = sv::Sq16Scorer::fixed(sv::SharedBytes(std::vector<uint8_t>(codes)), column.dim, rows);
  if (!rerank) return unexpected(BuildError::store(rerank.error().to_string()));

  const auto& settings = hidden.options()->vector_settings;
  // Only the graph is moved out of `prior`; its search width, per-k widths and walk kind are still
  // read further down.
  query::vector::GraphExtendInput in{std::move(std::get<std::optional<sv::Sq4Scorer>>(walk)),
                                     std::move(prior.graph),
                                     std::move(*rerank),
                                     settings.hnsw_ef_construction,
                                     0,
                                     rows,
                                     settings.hnsw_probe_max_docs,
                                     column.dim,
                                     prior.ef};
  // Read through `in` because the graph now lives there.
  in.m0 = in.prior.m0;
  auto extended = query::vector::extend_and_recheck(hidden.options()->reader_pool, std::move(in));
  if (!extended) return unexpected(BuildError::store(extended.error().to_string()));
  // Recall exactly at the floor is accepted; only a lower value is refused.
  if (settings.hnsw_register_floor > extended->recall)
    return ExtendOutcome::unavailable(
        IndexUnavailable::below_register_floor(extended->recall, settings.hnsw_register_floor));

  // There is at least one id, as an empty append returned earlier. The maximum is taken over all
  // of them, so no id order is assumed.
  StableId high_water = static_cast<StableId>(ids.front());
  for (UInt128 id : ids) high_water = std::max(high_water, static_cast<StableId>(id));
  // The section points into `extended`, which must stay alive until encoding is done. Search
  // widths are carried over from the prior graph, not calibrated again.
  sv::HnswSectionInput section;
  section.sq16 = codes;
  section.ids = ids;
  section.graph = &extended->graph;
  section.dim = column.dim;
  section.ef = prior.ef;
  section.ef_by_k = prior.ef_by_k;
  section.column = column.column;
  section.walk_kind = prior.walk_kind;
  section.sq4 = extended->walk ? &*extended->walk : nullptr;
  auto bytes = sv::encode_hnsw(section);
  if (!bytes) return unexpected(BuildError::store(bytes.error().to_string()));
  return ExtendOutcome::ready(ExtendedGraph{std::move(*bytes), high_water, added.ids.size()});
}

}  // namespace korvel::supertable::stamp
