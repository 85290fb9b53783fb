/*
 * Builds the optional centroid router for a stamp: it checks that the settings want one, fetches
 * the centroid section, composes the router from it and stores the bytes under a content-derived
 * key. Each step needs the one before it, and a failure at any of them returns no reference rather
 * than an error, so the caller's stamp can go on without a router.
 */
#include "supertable/stamp/router_publish.h"

#include <filesystem>

#include "config/config.h"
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
  // Past the exclusions above, a setting other than Auto wants the router at any table size.
  if (v.ivf_router != config::IvfRouter::Auto) return true;
  uint64_t total = 0;
  for (const auto& e : entries) total += e->n_docs;
  // A total equal to the floor already qualifies.
  return total >= v.centroid_graph_scale_floor_docs;
}

}  // namespace

std::optional<manifest::list::RoutingRef> build_and_publish_centroid_router_section(
    const table::SupertableInner& hidden, const manifest::ManifestSnapshot& base, const manifest::EntryList& entries,
    const manifest::list::RoutingRef& section_ref) {
  const auto& options = *hidden.options();
  // The storage test must come first, since the pointer is dereferenced below; the rest avoids a
  // fetch nobody needs.
  if (!options.storage || entries.empty() || !wanted(options.vector_settings, entries)) return std::nullopt;
  const auto configs = base.vector_configs();
  if (configs.empty()) return std::nullopt;
  // Only the first configured column gets a router. Its dimension comes from the table options,
  // and a column they do not list yields none.
  const std::string& column = configs.front().column;
  std::optional<uint64_t> dim;
  for (const auto& c : options.vector_columns)
    if (c.column == column) {
      dim = c.dim;
      break;
    }
  if (!dim) return std::nullopt;

  const auto scratch = options.scratch_dir();
  auto section = slow_vector_state::CentroidSection::fetch(*options.storage, section_ref, entries, scratch);
  if (!section) {
    log::warn(kTarget, "centroid-router publish: centroid section fetch failed",
              {{"error", section.error().to_string()}});
    return std::nullopt;
  }
  // Composed over the stamp's own base, whose list the entries and the section describe.
  auto composed = query::vector::compose_centroid_router_section(options, base, entries, column, *dim, **section);
  // The section is needed only for composing, so it is let go before the upload.
  section->reset();
  if (!composed) return std::nullopt;
  const Bytes bytes = Bytes::from_vector(std::move(*composed));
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
