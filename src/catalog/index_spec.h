// IndexSpec: the catalog's declaration of which columns of a new table carry a
// full-text (BM25) index, with which text settings, and which carry a vector index.
// It validates nothing itself: create_table checks analyzers, the table options check
// the BM25 pairs and columns. From it come the per-column arrays of the table's catalog
// entry (record_into) and the table's full-text and vector configurations (to_configs);
// opening a table rebuilds it from the entry (from_entry).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog_document.h"
#include "supertable/schema/index_config.h"
#include "supertable/schema/index_enums.h"
#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::catalog::index_spec {

using supertable::schema::Bm25Params;
using supertable::schema::kDefaultRotSeed;
using supertable::schema::Metric;
using supertable::schema::RerankCodec;
using supertable::schema::Stemmer;
using supertable::schema::Stopwords;

inline constexpr std::string_view kStandardAnalyzer = "standard";

struct FtsField {
  std::string column;
  std::string analyzer = std::string(kStandardAnalyzer);
  Bm25Params bm25;  // k1 1.2, b 0.75
  Stopwords stopwords = Stopwords::None;
  Stemmer stemmer = Stemmer::None;
  bool positions = false;
  bool stored = true;

  static FtsField make(std::string column) {
    FtsField f;
    f.column = std::move(column);
    return f;
  }
};

struct VectorField {
  std::string column;
  uint64_t dim = 0;
  uint64_t seed = kDefaultRotSeed;
  Metric metric = Metric::Cosine;
  std::optional<RerankCodec> codec;  // none: chosen by metric
};

struct IndexSpec {
  std::vector<FtsField> fts_fields;
  std::vector<VectorField> vector_fields;

  IndexSpec fts(FtsField field) &&;
  IndexSpec vector(std::string column, uint64_t dim, Metric metric) &&;
  IndexSpec vector_as_recorded(std::string column, uint64_t dim, Metric metric, uint64_t seed,
                               std::optional<RerankCodec> codec) &&;

  using FtsConfigs = std::vector<supertable::schema::FtsConfig>;
  using VectorConfigs = std::vector<supertable::schema::VectorConfig>;
  // One configuration per declaration, in order. A vector column without a codec gets
  // sq16 under cosine and sq16_adaptive under l2sq and negdot.
  std::pair<FtsConfigs, VectorConfigs> to_configs() const;
  // Fills the per-column keys of a new catalog entry.
  void record_into(manifest::TableEntry& entry) const;
  // Rebuilds the declaration of table `table` from its entry (missing per-column values
  // take their defaults); refuses removed analyzers and unknown stop words, stemmers and
  // metrics.
  static Result<IndexSpec, KorvelError> from_entry(std::string_view table, const manifest::TableEntry& entry);
};

// The first analyzer other than "standard", as create_table refuses it (Config).
Result<void, KorvelError> check_analyzers(const IndexSpec& spec);

// More than one vector column, as create_table refuses it (Config): the writer builds
// one vector index per table and would refuse every append to such a table.
Result<void, KorvelError> check_vector_columns(const IndexSpec& spec);

}  // namespace korvel::catalog::index_spec
