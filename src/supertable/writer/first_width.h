// The first width of a vector table: how many cells of its user grid an unstamped
// query must serve to reach the target recall, measured on the rows of the commit that
// trained the grid. Until optimize stamps laws measured over the whole table, this
// width replaces a fixed cell floor, so a table whose rows form clear clusters reads
// few cells and one whose rows do not reads as many as its recall needs.
//
// The measurement is a pure function of the rows, the grid and the target: queries
// are held-out rows chosen by a fixed hash of their position, their exact neighbours are
// searched over a base sample chosen alike (themselves excluded), and the width at a depth is the smallest
// prefix of each query's grid ranking whose cells hold, on average, the target share
// of those neighbours. A base sample thinner than the rows finds neighbours lying
// farther out than the table's own, so its depth is scaled down by the sampling rate
// to look as far as the table's k nearest reach.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "superfile/vector/cluster_centroids.h"
#include "superfile/vector/metric.h"
#include "supertable/manifest/list/routing.h"

namespace korvel::supertable::writer {

// Held-out queries and base rows a measurement uses at most (on 65,536 rows of 768
// dimensions it adds about a tenth of a second to a commit of several seconds); fewer
// rows than kFirstWidthMinRows measure nothing (the served row floor covers small
// tables).
inline constexpr uint64_t kFirstWidthQueries = 128;
inline constexpr uint64_t kFirstWidthBaseRows = 16384;
inline constexpr uint64_t kFirstWidthMinRows = 2048;

// Widths at k = 1, 10, 100 (1000 left unmeasured: 0) over `rows` (row-major, `dim`
// values each, as written; cosine rows are normalised here). None when there are too
// few rows, the grid does not match, or no width reaches the target.
std::optional<manifest::list::Law> measure_first_widths(std::span<const float> rows, uint64_t dim,
                                                        const superfile::vector::ClusterCentroids& grid,
                                                        superfile::vector::Metric metric, double target_recall);

}  // namespace korvel::supertable::writer
