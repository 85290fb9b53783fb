// The index declarations of a table's columns, as builds take them: one full-text
// column (analysis and BM25 settings) and one vector column (dimension, metric, rerank
// codec, rotation seed and an optional shared centroid table). Plain values.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supertable/schema/index_enums.h"

namespace korvel::supertable::schema {

// One full-text column declaration.
struct FtsConfig {
  std::string name;                           // column name (also the index's logical name)
  std::optional<uint32_t> analysis_revision;  // recorded analysis revision, if any
  float k1 = 1.2f;                            // BM25 k1
  float b = 0.75f;                            // BM25 b
  bool stopwords = false;                     // English stop-word filter
  bool stemmer = false;                       // Snowball English stemmer
  bool positions = false;                     // keep token positions
  bool stored = true;                         // also keep the text in the body
};

// One vector column declaration.
struct VectorConfig {
  std::string column;                                   // column name
  uint64_t dim = 0;                                     // dimension
  uint64_t rot_seed = kDefaultRotSeed;                  // rotation seed
  std::shared_ptr<const std::vector<float>> centroids;  // shared centroid table, if any
  Metric metric = Metric::Cosine;
  RerankCodec rerank_codec = RerankCodec::Sq16;
};

}  // namespace korvel::supertable::schema
