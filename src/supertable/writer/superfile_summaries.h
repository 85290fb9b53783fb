// The per-column summaries a manifest entry carries so a query can skip a superfile
// without opening it: per full-text column its distinct-term count, term range, length
// totals and (for tables without storage, which have no term index) a bloom filter;
// per vector column its centroid and the cluster centroids of its cells with their
// admission codes. Both maps are keyed by the column's field id; a column the snapshot
// gives no field id is left out.
#pragma once
#include "superfile/error/fts_error.h"
#include "supertable/manifest/list/fts_summary_agg.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/vector_summary.h"
#include "utils/result.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::supertable::writer {

// Fails on the first column whose dictionary or norms cannot be read; no partial map.
Result<manifest::list::FtsSummaryMap, superfile::error::FtsError> build_fts_summary(
    const superfile::reader::SuperfileReader& reader, const manifest::ManifestSnapshot& snapshot);

// Cannot fail: a column without index data in the superfile gets no summary.
manifest::VectorSummaryMap build_vector_summary(const superfile::reader::SuperfileReader& reader,
                                                const manifest::ManifestSnapshot& snapshot);

}  // namespace korvel::supertable::writer
