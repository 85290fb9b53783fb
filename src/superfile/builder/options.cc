/*
 * Applies the rules of a build's options: default field ids, column-name checks, and the test of
 * whether another superfile's full-text postings fit this build. The constructor makes the schema
 * non-null and stamps ids when it has none, and field_id_of_column reads them back.
 * check_fts_carry_compat matches columns through those ids, so a renamed column can still be
 * carried. The with_ methods work on an rvalue and hand the same options on, so calls can be
 * chained.
 */
#include "superfile/builder/options.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include "supertable/schema/table_schema.h"

namespace korvel::superfile::builder {

namespace sch = supertable::schema;

// check_fts_carry_compat compares these strings with recorded ones, so changing a spelling would
// make existing superfiles fail the carry check.
std::string_view analyzer_name(bool stopwords, bool stemmer) {
  if (stopwords && stemmer) return "standard+stop=english+stem=english";
  if (stopwords) return "standard+stop=english";
  if (stemmer) return "standard+stem=english";
  return "standard";
}

std::shared_ptr<arrow::Schema> stamp_ids_by_position(const std::shared_ptr<arrow::Schema>& schema) {
  arrow::FieldVector fields;
  fields.reserve(schema->num_fields());
  for (int i = 0; i < schema->num_fields(); ++i)
    fields.push_back(sch::with_field_id(*schema->field(i), sch::FieldId{static_cast<uint32_t>(i)}));
  return arrow::schema(std::move(fields), schema->metadata());
}

Result<void, error::BuildError> check_user_column_name(std::string_view name) {
  if (name.find('\x1f') != std::string_view::npos)
    return unexpected(error::BuildError::reserved_separator_in_column_name(std::string(name)));
  // The name "krv." itself is refused, while "krv" is too short to match and passes.
  if (name.size() >= 4 && name.substr(0, 4) == "krv.")
    return unexpected(error::BuildError::reserved_prefix_in_column_name(std::string(name)));
  return {};
}

BuilderOptions::BuilderOptions(std::shared_ptr<arrow::Schema> s, std::string id, std::vector<FtsConfig> fts,
                               std::vector<VectorConfig> vec)
    : schema(std::move(s)), id_column(std::move(id)), fts_columns(std::move(fts)), vector_columns(std::move(vec)) {
  if (!schema) schema = arrow::schema({});
  bool any = false;
  // One id at the top level is enough to keep the schema as given; stamping the rest by position
  // could repeat an id that another field already holds.
  for (const auto& f : schema->fields()) any = any || sch::field_id_of(*f).has_value();
  if (!any) schema = stamp_ids_by_position(schema);
}

std::optional<uint32_t> BuilderOptions::field_id_of_column(std::string_view name) const {
  if (auto it = field_ids_outside_schema.find(std::string(name)); it != field_ids_outside_schema.end())
    return it->second;
  if (auto f = schema->GetFieldByName(std::string(name))) {
    if (auto id = sch::field_id_of(*f)) return id->value;
  }
  return std::nullopt;
}

BuilderOptions BuilderOptions::with_fts_corpus_stats(std::map<std::string, ColumnLengthStats> stats) && {
  fts_corpus_stats = std::move(stats);
  return std::move(*this);
}

BuilderOptions BuilderOptions::with_vector_centroids(std::shared_ptr<const std::vector<float>> centroids) && {
  // The columns share one table through the pointer, so no centroids are copied per column.
  for (auto& v : vector_columns) v.centroids = centroids;
  return std::move(*this);
}

BuilderOptions BuilderOptions::with_field_ids_outside_schema(std::map<std::string, uint32_t> ids) && {
  field_ids_outside_schema = std::move(ids);
  return std::move(*this);
}

BuilderOptions BuilderOptions::with_field_ids_outside_schema(
    const std::vector<std::pair<std::string, uint32_t>>& ids) && {
  std::map<std::string, uint32_t> m;
  for (const auto& [k, v] : ids) m.insert_or_assign(k, v);
  field_ids_outside_schema = std::move(m);
  return std::move(*this);
}

Result<void, error::BuildError> BuilderOptions::check_fts_carry_compat(
    const std::optional<std::vector<RecordedFtsColumn>>& other) const {
  static const std::vector<RecordedFtsColumn> kNone;
  const auto& theirs = other ? *other : kNone;
  auto fail = [](std::string m) { return unexpected(error::BuildError::fts_schema_mismatch(std::move(m))); };
  if (theirs.size() != fts_columns.size())
    return fail(fmt::format("mismatched column len. self {} vs other {}", fts_columns.size(), theirs.size()));
  // Columns are compared position by position, so the same columns in another order are refused.
  for (size_t i = 0; i < fts_columns.size(); ++i) {
    const auto& mine = fts_columns[i];
    const auto& o = theirs[i];
    auto my_id = field_id_of_column(mine.name);
    // Ids decide only when both sides have one: id 5 on both sides matches under different names,
    // while 5 and 7 do not match under the same name. With an id missing on either side the names
    // must be equal.
    const bool same = (my_id && o.field_id) ? *my_id == *o.field_id : mine.name == o.name;
    if (!same) return fail(fmt::format("mismatched column. self {} vs other {}", mine.name, o.name));
    auto my_an = analyzer_name(mine.stopwords, mine.stemmer);
    if (my_an != o.analyzer)
      return fail(fmt::format("column {}: mismatched analyzer. self {} vs other {}", mine.name, my_an, o.analyzer));
    if (mine.positions != o.positions)
      return fail(fmt::format("column {}: mismatched positions flag. self {} vs other {}", mine.name, mine.positions,
                              o.positions));
    if (mine.stored != o.stored)
      return fail(fmt::format("column {}: mismatched stored flag. self {} vs other {}", mine.name, mine.stored,
                              o.stored));
  }
  return {};
}

}  // namespace korvel::superfile::builder
