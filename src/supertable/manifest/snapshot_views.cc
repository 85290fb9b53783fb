// The read-only views of a snapshot that derive index configurations, Arrow schemas,
// field ids and corpus statistics from the schema in force and the flat list.
#include <arrow/type.h>

#include <limits>

#include "superfile/fts/analysis.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "utils/identity_memo.h"
#include "utils/saturating.h"

namespace korvel::supertable::manifest {

namespace {

using ::korvel::utils::saturating_add;

// Stop words and stemmer each collapse to a flag that is true for English and false for other
// values. try_fts_tokenizer_for makes the same two comparisons, so a change to this mapping
// belongs in both places; otherwise the configuration given to builders and the tokenizer looked
// up for the same column would disagree.
superfile::builder::FtsConfig fts_config_of(const schema::FieldDef& f, const schema::FieldIndex::Fts& x) {
  superfile::builder::FtsConfig c;
  c.name = f.name;
  c.k1 = x.bm25.k1;
  c.b = x.bm25.b;
  c.stopwords = x.stopwords == schema::Stopwords::English;
  c.stemmer = x.stemmer == schema::Stemmer::English;
  c.positions = x.positions;
  c.stored = x.stored;
  return c;
}

}  // namespace

// Configurations follow the field order of the schema in force. Without a schema the list is
// empty, the same answer as for a schema with no full-text index.
std::vector<superfile::builder::FtsConfig> ManifestSnapshot::fts_configs() const {
  std::vector<superfile::builder::FtsConfig> out;
  auto ts = table_schema();
  if (!ts) return out;
  for (const auto& f : ts->fields)
    if (f.index)
      if (const auto* x = f.index->fts()) out.push_back(fts_config_of(f, *x));
  return out;
}

std::vector<superfile::builder::VectorConfig> ManifestSnapshot::vector_configs() const {
  std::vector<superfile::builder::VectorConfig> out;
  auto ts = table_schema();
  if (!ts) return out;
  for (const auto& f : ts->fields) {
    // The type test has to come before the cast to FixedSizeListType below, which is unchecked. A
    // field with a vector index but another Arrow type is passed over without an error.
    if (!f.index || !f.data_type || f.data_type->id() != arrow::Type::FIXED_SIZE_LIST) continue;
    const auto* v = f.index->vector();
    if (!v) continue;
    superfile::builder::VectorConfig c;
    c.column = f.name;
    // The dimension is not stored in the index definition but read from the column type: a
    // fixed-size list of 768 values gives dim 768.
    c.dim = static_cast<uint64_t>(static_cast<const arrow::FixedSizeListType&>(*f.data_type).list_size());
    c.rot_seed = v->rot_seed;
    c.metric = v->metric;
    c.rerank_codec = v->rerank_codec;
    out.push_back(std::move(c));
  }
  return out;
}

std::shared_ptr<arrow::Schema> ManifestSnapshot::scalar_schema() const {
  auto ts = table_schema();
  // With no schema in force, a default-constructed TableSchema is asked instead, so the caller
  // still gets a schema derived from the id column.
  return ts ? ts->scalar_schema(list_.options->id_column) : schema::TableSchema{}.scalar_schema(list_.options->id_column);
}

// The derived schema depends on both the table schema and the id column name, so both go into the
// memo lookup. The memo is allocated once and never deleted, which keeps it usable while other
// static objects are being destroyed.
std::shared_ptr<arrow::Schema> ManifestSnapshot::stored_schema() const {
  auto ts = table_schema();
  // This case bypasses the memo because there is no shared schema object whose identity could
  // serve as the key.
  if (!ts) return schema::TableSchema{}.stored_schema(list_.options->id_column);
  // Every search asks for it; the schema in force is shared and never changes.
  static auto* memo = new ::korvel::utils::IdentityMemo<const schema::TableSchema, std::shared_ptr<arrow::Schema>>;
  const std::string& id = list_.options->id_column;
  return memo->get(ts, id, [&] { return ts->stored_schema(id); });
}

superfile::builder::BuilderOptions ManifestSnapshot::builder_options() const {
  auto ts = table_schema();
  // Both arms of the conditional yield a temporary, so a present schema is copied here. It lives
  // until the end of the return expression, and the resulting options must not refer back to it.
  return options::builder_options_for(ts ? *ts : schema::TableSchema{}, *list_.options);
}

std::optional<uint32_t> ManifestSnapshot::field_id(std::string_view column) const {
  // The id column is tested before the schema is fetched, so it resolves even when no schema is in
  // force, and it wins over a schema field of the same name.
  if (column == list_.options->id_column) return schema::FieldId::kIdColumn;
  auto ts = table_schema();
  if (!ts) return std::nullopt;
  for (const auto& f : ts->fields)
    if (f.name == column) return f.id.value;
  return std::nullopt;
}

std::shared_ptr<const superfile::fts::tokenize::Tokenizer> ManifestSnapshot::try_fts_tokenizer_for(std::string_view column) const {
  auto ts = table_schema();
  if (!ts) return nullptr;
  for (const auto& f : ts->fields) {
    if (f.name != column) continue;
    const auto* x = f.index ? f.index->fts() : nullptr;
    // A known column without a full-text index gives the same null result as an unknown column or
    // an absent schema, so callers cannot tell these cases apart.
    if (!x) return nullptr;
    return superfile::fts::analysis::chain_tokenizer(x->stopwords == schema::Stopwords::English,
                                           x->stemmer == schema::Stemmer::English);
  }
  return nullptr;
}

// Sums over all superfiles of the list, with three outcomes. Totals of 100 tokens in 10 documents
// and 50 in 5 give 150 in 15. If one summary of the column lacks totals, the result is none, since
// a partial sum would pass for the whole corpus. If no superfile has a summary for the column, the
// result is zero counts, not none.
std::optional<superfile::builder::ColumnLengthStats> ManifestSnapshot::fts_length_stats(std::string_view column) const {
  auto fid = field_id(column);
  if (!fid) return std::nullopt;
  superfile::builder::ColumnLengthStats sum;
  for (const auto& e : list_.superfiles) {
    auto it = e->fts_summary.find(*fid);
    if (it == e->fts_summary.end()) continue;
    if (!it->second.length_totals) return std::nullopt;
    sum.total_tokens = saturating_add(sum.total_tokens, it->second.length_totals->total_tokens);
    sum.n_scored_docs = saturating_add(sum.n_scored_docs, it->second.length_totals->n_scored_docs);
  }
  return sum;
}

// Unlike fts_length_stats, a column with incomplete totals is left out of the map while the others
// are still reported, and a column that no kept superfile summarises has no entry rather than
// zeros.
std::map<std::string, superfile::builder::ColumnLengthStats> ManifestSnapshot::fts_corpus_stats(
    const std::set<SuperfileId>& excluded) const {
  std::map<std::string, superfile::builder::ColumnLengthStats> out;
  EntryList kept;
  std::set<uint32_t> ids;
  for (const auto& e : list_.superfiles) {
    // Excluded superfiles are dropped before field ids are collected, so a column summarised only
    // in them gets no entry, and missing totals there do not spoil a column.
    if (excluded.contains(e->superfile_id)) continue;
    kept.push_back(e);
    for (const auto& [id, s] : e->fts_summary) ids.insert(id);
  }
  auto ts = table_schema();
  if (!ts) return out;
  for (uint32_t id : ids) {
    const schema::FieldDef* f = ts->find(schema::FieldId{id});
    // Summaries are keyed by field id and may name a field that the schema in force does not have;
    // such an id has no name to report under.
    if (!f) continue;
    superfile::builder::ColumnLengthStats sum;
    bool complete = true;
    for (const auto& e : kept) {
      auto it = e->fts_summary.find(id);
      if (it == e->fts_summary.end()) continue;
      if (!it->second.length_totals) {
        complete = false;
        break;
      }
      sum.total_tokens = saturating_add(sum.total_tokens, it->second.length_totals->total_tokens);
      sum.n_scored_docs = saturating_add(sum.n_scored_docs, it->second.length_totals->n_scored_docs);
    }
    if (complete) out.emplace(f->name, sum);
  }
  return out;
}

}  // namespace korvel::supertable::manifest
