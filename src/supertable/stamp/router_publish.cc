#include "supertable/stamp/router_publish.h"

#include <filesystem>

#include "config/config.h"
#include "supertable/query/vector/centroid_router.h"
#include "supertable/query/vector/global_fine.h"
#include "supertable/slow_vector_state/centroid_section.h"
#include "supertable/stamp/content_addressed.h"
#include "supertable/table/supertable.h"
#include "utils/log.h"
#include "supertable/stamp/log_target.h"

namespace korvel::supertable::stamp {

namespace {

// Whether the configuration asks for a persisted router over `entries`.
bool wanted(const config::VectorSettings& v, const manifest::EntryList& entries) {
  if (v.search_mode != config::VectorSearchMode::Ivf || v.ivf_router == config::IvfRouter::Stamped ||
      v.global_fine_fanout == 0)
    return false;
  if (v.ivf_router != config::IvfRouter::Auto) return true;
  uint64_t total = 0;
  for (const auto& e : entries) total += e->n_docs;
  return total >= v.centroid_graph_scale_floor_docs;
}

}  // namespace

std::optional<manifest::list::RoutingRef> build_and_publish_centroid_router_section(
    const table::SupertableInner& hidden, const manifest::ManifestSnapshot& base, const manifest::EntryList& entries,
    const manifest::list::RoutingRef& section_ref) {
  const auto& options = *hidden.options();
  if (!options.storage || entries.empty() || !wanted(options.vector_settings, entries)) return std::nullopt;
  const auto configs = base.vector_configs();
  if (configs.empty()) return std::nullopt;
  const auto& config = configs.front();
  std::optional<uint64_t> dim;
  for (const auto& c : options.vector_columns)
    if (c.column == config.column) {
      dim = c.dim;
      break;
    }
  const auto field = base.field_id(config.column);
  if (!dim || !field) return std::nullopt;

  const auto scratch = options.scratch_dir();
  auto section = slow_vector_state::CentroidSection::fetch(*options.storage, section_ref, entries, scratch);
  if (!section) {
    log::warn(kTarget, "centroid-router publish: centroid section fetch failed",
              {{"error", section.error().to_string()}});
    return std::nullopt;
  }
  auto readers = query::vector::open_readers_from_options(options, entries);
  if (!readers) {
    log::warn(kTarget, "centroid-router publish: reader open failed", {{"error", readers.error().to_string()}});
    return std::nullopt;
  }
  auto graph =
      query::vector::build_centroid_router(entries, *readers, config.column, *field, **section, *dim, config.metric);
  if (!graph) {
    log::warn(kTarget, "centroid-router publish: build failed", {{"error", graph.error().to_string()}});
    return std::nullopt;
  }
  const Bytes bytes = Bytes::from_vector(query::vector::encode_centroid_router_section(*graph, entries, *dim));
  auto stored = put_content_addressed(options.storage, bytes, slow_state_path);
  if (!stored) {
    log::warn(kTarget, "centroid-router publish: section write failed",
              {{"error", "storage: " + stored.error().to_string()}});
    return std::nullopt;
  }
  log::debug(kTarget, "centroid-router: published section", {{"uri", stored->uri}});
  return *stored;
}

}  // namespace korvel::supertable::stamp
