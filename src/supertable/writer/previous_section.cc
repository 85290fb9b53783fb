/*
 * Looks up the centroid section that a snapshot's manifest refers to and answers null wherever
 * there is none to give, so a caller needs one null test and no error path. With a cache in the
 * options, the lookup goes through that cache's mutex and section slot; without one, every call
 * fetches the section again.
 */
#include "supertable/writer/previous_section.h"

#include "utils/log.h"

namespace korvel::supertable::writer {

using slow_vector_state::CentroidSection;

std::shared_ptr<const CentroidSection> previous_centroid_section(const options::SupertableOptions& options,
                                                                 storage::StorageProvider& provider,
                                                                 const manifest::ManifestSnapshot& snapshot,
                                                                 const std::filesystem::path& scratch_dir) {
  const auto& m = snapshot.manifest();
  // A manifest without a section is an ordinary state, so this return logs nothing, unlike the two
  // failed fetches below.
  if (!m || !m->slow_vector_state_centroids) return nullptr;
  const auto& ref = *m->slow_vector_state_centroids;
  auto warn = [&](const slow_vector_state::SlowVectorStateError& e) {
    log::warn("korvel::supertable::writer", "previous centroid section " + ref.uri + " unavailable (" +
                                                e.to_string() + "); republish must compose from resident fp32 only");
  };
  const auto& entries = snapshot.superfile_list().superfiles;
  auto& cache = options.centroid_sections;
  if (!cache) {
    auto got = CentroidSection::fetch(provider, ref, entries, scratch_dir);
    if (got) return *got;
    warn(got.error());
    return nullptr;
  }
  auto got = slow_vector_state::shared_centroid_section(cache->mutex, cache->section, provider, ref, entries,
                                                        scratch_dir);
  if (got) return *got;
  warn(got.error());
  return nullptr;
}

}  // namespace korvel::supertable::writer
