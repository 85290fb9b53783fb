#include "supertable/writer/previous_section.h"

#include "utils/log.h"

namespace korvel::supertable::writer {

using slow_vector_state::CentroidSection;

std::shared_ptr<const CentroidSection> previous_centroid_section(const options::SupertableOptions& options,
                                                                 storage::StorageProvider& provider,
                                                                 const manifest::ManifestSnapshot& snapshot,
                                                                 const std::filesystem::path& scratch_dir) {
  const auto& m = snapshot.manifest();
  if (!m || !m->slow_vector_state_centroids) return nullptr;
  const auto& ref = *m->slow_vector_state_centroids;
  auto fetch = [&]() -> std::shared_ptr<const CentroidSection> {
    auto got = CentroidSection::fetch(provider, ref, snapshot.superfile_list().superfiles, scratch_dir);
    if (got) return *got;
    log::warn("korvel::supertable::writer", "previous centroid section " + ref.uri + " unavailable (" +
                                                got.error().to_string() +
                                                "); republish must compose from resident fp32 only");
    return nullptr;
  };
  auto& cache = options.centroid_sections;
  if (!cache) return fetch();
  std::lock_guard l(cache->mutex);
  // Only this function fills the slot, always with a CentroidSection.
  auto held = std::static_pointer_cast<const CentroidSection>(cache->section);
  if (held && held->uri() == ref.uri) return held;
  auto fresh = fetch();
  if (fresh) cache->section = fresh;
  return fresh;
}

}  // namespace korvel::supertable::writer
