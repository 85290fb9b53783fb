// The declarations and options of one superfile build: the full-text and vector column
// declarations a table holds (FtsConfig, VectorConfig) and BuilderOptions, the options
// of one build derived from a table schema. Plain values.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supertable/schema/index_enums.h"

namespace korvel::superfile::builder {

// One full-text column declaration.
struct FtsConfig {
  std::string name;                          // column name
  std::optional<uint32_t> analysis_revision;  // recorded analysis revision, if any
  float k1 = 1.2f;                           // BM25 k1
  float b = 0.75f;                           // BM25 b
  bool stopwords = false;                    // English stop-word filter
  bool stemmer = false;                      // Snowball English stemmer
  bool positions = false;                    // keep token positions
  bool stored = true;                        // also keep the text in the body
};

// One vector column declaration.
struct VectorConfig {
  std::string column;                                   // column name
  uint64_t dim = 0;                                     // dimension
  uint64_t rot_seed = supertable::schema::kDefaultRotSeed;  // rotation seed
  std::shared_ptr<const std::vector<float>> centroids;  // shared centroid table, if any
  supertable::schema::Metric metric = supertable::schema::Metric::Cosine;
  supertable::schema::RerankCodec rerank_codec = supertable::schema::RerankCodec::Sq16;
};

// Layout of the vector region of new superfiles.
enum class VectorLayout : uint8_t { Ivf, CellPosting, MultiCellIvf };

// The options of one superfile build.
struct BuilderOptions {
  std::shared_ptr<arrow::Schema> schema;  // build schema, field ids stamped
  std::string id_column;
  std::vector<FtsConfig> fts_columns;
  std::vector<VectorConfig> vector_columns;
  int zstd_level = 3;
  int64_t max_rows_per_row_group = 65536;
  VectorLayout vector_layout = VectorLayout::Ivf;
  uint32_t schema_id = 0;
  // Field ids of indexed columns that are not columns of the build schema.
  std::map<std::string, uint32_t> field_ids_outside_schema;

  BuilderOptions(std::shared_ptr<arrow::Schema> s, std::string id, std::vector<FtsConfig> fts,
                 std::vector<VectorConfig> vec)
      : schema(std::move(s)), id_column(std::move(id)), fts_columns(std::move(fts)),
        vector_columns(std::move(vec)) {}

  BuilderOptions with_field_ids_outside_schema(std::map<std::string, uint32_t> ids) && {
    field_ids_outside_schema = std::move(ids);
    return std::move(*this);
  }
};

}  // namespace korvel::superfile::builder
