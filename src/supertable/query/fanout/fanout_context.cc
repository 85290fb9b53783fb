/*
 * Builds the state that the units of one fan-out share and does the checked open each unit begins
 * with. make turns the entries into sorted, distinct ids and passes them to make_for_ids, which
 * fixes the start instant, prefetches the sidecars with it and copies the tiers, pool and vector
 * configurations from the snapshot. After that, open_checked only reads these fields, apart from
 * the counters it adds to.
 */
#include "supertable/query/fanout/fanout_context.h"

#include <fmt/format.h>

#include <algorithm>

#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/metric.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/rerank_codec.h"
#include "supertable/schema/index_config.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/quoted.h"

namespace korvel::supertable::query::fanout {

size_t default_fanout_limit() {
  // Read once: finding the usable cores reads the cgroup files, too slow for every query.
  static const size_t limit = std::max<size_t>(4, runtime_bridge::available_parallelism().value_or(4) * 4);
  return limit;
}

QueryError task_join_error(std::string_view what) {
  return QueryError::make(QueryError::Kind::Store, fmt::format("fan-out task join: {}", what));
}

FanoutContext FanoutContext::make(const table::SupertableReader& reader, std::span<const EntryPtr> entries,
                                  const FanoutOptions& options) {
  std::vector<manifest::SuperfileId> ids;
  // Without prefetching the ids stay empty; make_for_ids tests the same two conditions before it
  // passes them on.
  if (options.prefetch_sidecars && reader.tombstones()) {
    ids.reserve(entries.size());
    for (const auto& e : entries) ids.push_back(e->superfile_id);
    std::sort(ids.begin(), ids.end());
    // unique drops only neighbouring duplicates, so the sort has to come first: ids 7, 3, 7 become
    // 3, 7.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return make_for_ids(reader, ids, options);
}

FanoutContext FanoutContext::make_for_ids(const table::SupertableReader& reader,
                                          const std::vector<manifest::SuperfileId>& ids, const FanoutOptions& options) {
  FanoutContext c;
  c.sidecars_ = reader.tombstones();
  c.started_ = std::chrono::steady_clock::now();
  if (options.prefetch_sidecars && c.sidecars_) c.sidecars_->prefetch(c.started_, ids);
  c.snapshot_ = reader.snapshot();
  const auto& opts = c.snapshot_->superfile_list().options;
  // A snapshot without options leaves the tiers default-built and the reader pool null.
  if (opts) {
    c.tiers_ = OpenTiers{opts->reader_cache, opts->disk_cache, opts->storage};
    c.reader_pool_ = opts->reader_pool;
  }
  // A table without vector columns (every text search's) shares one empty list.
  static const VectorConfigs kNone = std::make_shared<const std::vector<schema::VectorConfig>>();
  auto configs = c.snapshot_->vector_configs();
  c.vector_configs_ =
      configs.empty() ? kNone : std::make_shared<const std::vector<schema::VectorConfig>>(std::move(configs));
  c.op_stats_ = runtime_metrics::op_stats::current();
  c.tier_counts_ = options.tier_counts;
  c.mode_ = options.mode;
  c.max_in_flight_ = options.max_in_flight ? options.max_in_flight : default_fanout_limit();
  return c;
}

Result<ReaderPtr, QueryError> FanoutContext::open_checked(const manifest::SuperfileEntry& entry) const {
  KORVEL_TRY_ASSIGN(auto opened, open_reader_tiered(tiers_, entry, mode_));
  // The tier is counted before the codec check and superfiles_opened after it, so the order of
  // these steps decides what a refused superfile adds to.
  if (tier_counts_) tier_counts_->add(opened.second);
  KORVEL_TRY(verify_superfile_vector_codecs(*opened.first, *vector_configs_));
  if (op_stats_) op_stats_->superfiles_opened.fetch_add(1);
  return std::move(opened.first);
}

Result<void, QueryError> verify_superfile_vector_codecs(const superfile::reader::SuperfileReader& reader,
                                                        const std::vector<schema::VectorConfig>& configs) {
  const auto& vr = reader.vector_reader();
  if (!vr || configs.empty()) return {};
  using superfile::vector::RerankCodec;
  const bool multi_cell = vr->is_multi_cell();
  for (const auto& cfg : configs) {
    for (const RerankCodec c : vr->codecs_of(cfg.column)) {
      // Sq16 under a metric other than cosine is refused in any superfile, while Fp32 is refused
      // only in a multi-cell one.
      const bool cosine_only = c == RerankCodec::Sq8FixedResidual || c == RerankCodec::Sq16;
      const bool not_mergeable = c == RerankCodec::Fp32 || c == RerankCodec::RabitqOnly;
      if ((cosine_only && cfg.metric != superfile::vector::Metric::Cosine) || (not_mergeable && multi_cell)) {
        return unexpected(QueryError::internal(fmt::format(
            "vector codec {} stored for {} cannot serve this table (metric {}{})",
            superfile::vector::rerank_codec_name(c), ::korvel::utils::quoted(cfg.column),
            superfile::vector::metric_display(cfg.metric),
            multi_cell ? "; a multi-cell unit requires an IVF-mergeable codec" : "")));
      }
    }
  }
  return {};
}

}  // namespace korvel::supertable::query::fanout
