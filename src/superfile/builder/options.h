// The declarations and options of one superfile build: the full-text and vector column
// declarations a table holds (FtsConfig, VectorConfig) and BuilderOptions, the complete
// description of one build (id column, schema with field ids, indexed columns, Parquet
// settings, and the values compaction and the writer inject). Plain values: copying
// copies every field; the schema and any centroid table are shared, not copied.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "superfile/error/build_error.h"
#include "superfile/format/footer/body_encoder.h"
#include "supertable/schema/index_config.h"
#include "utils/result.h"
#include "superfile/vector/vector_layout.h"

namespace korvel::superfile::format {
class ScratchBin;
}

namespace korvel::superfile::builder {

// Column declarations are the schema layer's index declarations.
using supertable::schema::FtsConfig;
using supertable::schema::VectorConfig;

// The analyzer name a full-text column's two flags select: "standard",
// "standard+stop=english", "standard+stem=english" or "standard+stop=english+stem=english".
std::string_view analyzer_name(bool stopwords, bool stemmer);

// Layout of the vector region of new superfiles.
using VectorLayout = vector::VectorLayout;

// Table-wide length statistics of one full-text column, so BM25 averages are table-wide.
struct ColumnLengthStats {
  uint64_t total_tokens = 0;
  uint64_t n_scored_docs = 0;
  bool operator==(const ColumnLengthStats&) const = default;
};

// What the carry check needs of another superfile's recorded full-text column (the
// entries of its "krv.fts.columns").
struct RecordedFtsColumn {
  std::string name;
  std::optional<uint32_t> field_id;
  std::string analyzer;  // as analyzer_name gives it
  bool positions = false;
  bool stored = true;
};

// The options of one superfile build.
struct BuilderOptions {
  std::shared_ptr<arrow::Schema> schema;  // build schema, field ids stamped
  std::string id_column;                  // Decimal128(38, 0) column of the schema
  std::vector<FtsConfig> fts_columns;
  std::vector<VectorConfig> vector_columns;
  format::footer::Compression compression{format::footer::Compression::Codec::Zstd, 3};
  int64_t max_rows_per_row_group = 65536;
  uint64_t id_column_page_size = 8192;  // data page size limit asked for the id column
  VectorLayout vector_layout = VectorLayout::Ivf;
  uint32_t schema_id = 1;  // written to "krv.schema_id"
  // Table-wide length statistics per full-text column name.
  std::map<std::string, ColumnLengthStats> fts_corpus_stats;
  // Field ids of indexed columns that are not columns of the build schema.
  std::map<std::string, uint32_t> field_ids_outside_schema;
  // Taken from the caller's configuration snapshot; a build never reads the
  // process-wide configuration itself.
  std::filesystem::path scratch_root;      // scratch files; empty: the system temp directory
  // Where a merge's finish leaves its region scratch files for its caller to remove
  // later; none: removed as soon as they are spliced in.
  std::shared_ptr<format::ScratchBin> scratch_bin;
  uint64_t kmeans_pts_per_centroid = 64;   // k-means training rows per centroid (0 acts as 64)
  bool fts_profile = false;                // print the full-text finish profile to stderr
  bool phase_timers = false;               // print compaction phase times to stderr

  // Fills the defaults. When no top-level field of `s` carries a field id, field i gets
  // id i (stamp_ids_by_position); otherwise the schema stays as given.
  BuilderOptions(std::shared_ptr<arrow::Schema> s, std::string id, std::vector<FtsConfig> fts,
                 std::vector<VectorConfig> vec);

  // The id from the outside-the-schema map, else the schema field's id, else none.
  std::optional<uint32_t> field_id_of_column(std::string_view name) const;

  // The options with the corpus statistics replaced (not merged).
  BuilderOptions with_fts_corpus_stats(std::map<std::string, ColumnLengthStats> stats) &&;
  // The options with every vector column's centroid table replaced (cleared when null).
  BuilderOptions with_vector_centroids(std::shared_ptr<const std::vector<float>> centroids) &&;
  // The options with the outside-the-schema map replaced.
  BuilderOptions with_field_ids_outside_schema(std::map<std::string, uint32_t> ids) &&;
  // The same from a list; a repeated name keeps its last id.
  BuilderOptions with_field_ids_outside_schema(const std::vector<std::pair<std::string, uint32_t>>& ids) &&;

  // Whether another superfile's full-text postings can be carried into this build
  // without re-analysing its text (FTSSchemaMismatch naming the first difference). An
  // absent list counts as empty. k1, b and the analysis revision are not compared.
  Result<void, error::BuildError> check_fts_carry_compat(
      const std::optional<std::vector<RecordedFtsColumn>>& other) const;
  bool fts_carry_compatible(const std::optional<std::vector<RecordedFtsColumn>>& other) const {
    return check_fts_carry_compat(other).has_value();
  }
};

// Refuses a name holding the byte 0x1F (the column/term separator of the full-text
// dictionary) or beginning with "krv." (the superfile's own footer keys). The empty
// name passes.
Result<void, error::BuildError> check_user_column_name(std::string_view name);

// A copy of the schema (metadata kept) in which field i carries field id i.
std::shared_ptr<arrow::Schema> stamp_ids_by_position(const std::shared_ptr<arrow::Schema>& schema);

}  // namespace korvel::superfile::builder
