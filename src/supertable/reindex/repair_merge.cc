#include "supertable/reindex/repair_merge.h"

#include <fmt/format.h>

#include "superfile/builder/compaction.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/reader/superfile_reader.h"

namespace korvel::supertable::reindex {

namespace {
namespace sb = superfile::builder;
using superfile::error::BuildError;
using ReaderPtr = std::shared_ptr<const superfile::reader::SuperfileReader>;

bool carries_body(const superfile::reader::SuperfileReader& r) {
  return r.resident() && !r.is_lazy() && r.fts() != nullptr;
}

// The build options merged with the one input; a re-analysis stamps the current
// revision on the columns whose text it analyses again.
Result<sb::BuilderOptions, BuildError> options_for(const superfile::reader::SuperfileReader& r,
                                                   sb::BuilderOptions options, Repair repair) {
  const std::vector<sb::MergeOptionsInput> inputs{sb::options_input(r)};
  KORVEL_TRY_ASSIGN(auto merged, sb::merge_builder_opts(inputs, std::move(options)));
  if (repair == Repair::Reanalyze)
    for (auto& c : merged.fts_columns)
      if (c.stored) c.analysis_revision = kAnalysisRevision;
  return merged;
}

Result<std::vector<uint8_t>, BuildError> carried(const ReaderPtr& input, const manifest::SuperfileEntry& entry,
                                                 sb::BuilderOptions options, Repair repair) {
  KORVEL_TRY_ASSIGN(auto merged, options_for(*input, std::move(options), repair));
  KORVEL_TRY_ASSIGN(auto builder, sb::SuperfileBuilder::create(std::move(merged)));
  if (repair == Repair::Rewrite) {
    KORVEL_TRY(builder.carry_fts_from_reader_scoped(*input, nullptr, sb::FtsCarryMode::CarryAll));
  } else {
    KORVEL_TRY(builder.reanalyze_fts_from_reader(*input));
  }
  std::vector<uint8_t> out;
  superfile::format::footer::VectorByteWriter writer(out);
  KORVEL_TRY(sb::SuperfileBuilder::finish_carrying_body_to(std::move(builder), *input, writer));
  return out;
}

Result<std::vector<uint8_t>, BuildError> rebuilt(const ReaderPtr& input, sb::BuilderOptions options, Repair repair) {
  std::vector<uint8_t> out;
  superfile::format::footer::VectorByteWriter writer(out);
  if (repair == Repair::Rewrite) {
    const std::vector<sb::MergeInput> inputs{sb::MergeInput{std::nullopt, input, nullptr}};
    KORVEL_TRY(sb::build_from_readers_to(inputs, std::move(options), writer));
    return out;
  }
  if (!options.vector_columns.empty()) {
    std::vector<std::string> names;
    for (const auto& v : options.vector_columns) names.push_back(fmt::format("\"{}\"", v.column));
    return unexpected(BuildError::io_other(fmt::format(
        "re-analysis cannot carry the vector index on [{}] across untouched, and re-encoding it would move the vectors",
        fmt::join(names, ", "))));
  }
  KORVEL_TRY_ASSIGN(auto merged, options_for(*input, std::move(options), repair));
  KORVEL_TRY_ASSIGN(auto builder, sb::SuperfileBuilder::create(std::move(merged)));
  KORVEL_TRY(builder.add_batch_from_reader_scoped(*input, nullptr, nullptr, sb::FtsCarryMode::RetokenizeAll));
  KORVEL_TRY(sb::SuperfileBuilder::finish_to(std::move(builder), writer));
  return out;
}
}  // namespace

Result<std::vector<uint8_t>, BuildError> repair_superfile(const ReaderPtr& input, const manifest::SuperfileEntry& entry,
                                                         sb::BuilderOptions options, Repair repair) {
  if (input->n_docs() != entry.n_docs)
    return unexpected(BuildError::io_other(fmt::format("superfile {} holds {} rows but its manifest entry says {}",
                                                       entry.superfile_id.to_string(), input->n_docs(), entry.n_docs)));
  if (carries_body(*input)) return carried(input, entry, std::move(options), repair);
  return rebuilt(input, std::move(options), repair);
}

}  // namespace korvel::supertable::reindex
