/*
 * Builds the replacement bytes for one superfile, choosing between keeping its body and rebuilding
 * its rows. RepairMerge::build asks carries_body first; if it agrees, carried() renews the region
 * around the old body, otherwise a rewrite goes to the ordinary compaction merge and a re-analysis
 * to reanalysed(). Both local paths derive their builder options through options_for, and their
 * errors pass through lifted() to reach the supertable's error type. repair_superfile wraps the
 * same build for a caller that has a reader and wants a byte vector.
 */
#include "supertable/reindex/repair_merge.h"

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include "superfile/builder/compaction.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/footer/byte_io.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/optimize/compact/merge_job.h"

namespace korvel::supertable::reindex {

namespace {
namespace sb = superfile::builder;
using SfBuildError = superfile::error::BuildError;
using Stats = superfile::stats::SuperfileStats;
using optimize::compact::MergeRequest;

// The job hands over its one input whole and untouched, held in memory, with a region.
bool carries_body(const MergeRequest& request) {
  // carried() takes front() of both lists without checking, so this test must come first.
  if (request.inputs.size() != 1 || request.entries.size() != 1) return false;
  const auto& in = request.inputs.front();
  // An empty deleted set counts as none, just as an identity schema map does below; neither alters
  // the body.
  if (in.deleted && !in.deleted->isEmpty()) return false;
  if (in.schema_map && !in.schema_map->identity) return false;
  for (const auto& cells : request.superseded)
    if (!cells.empty()) return false;
  // Without a full-text region there are no postings to carry or columns to renew in
  // place: such an input is rebuilt from its rows.
  return in.reader && renewable_in_place(*in.reader);
}

// The build options merged with the inputs; a re-analysis stamps the current revision
// on the columns whose text it analyses again.
Result<sb::BuilderOptions, SfBuildError> options_for(const std::vector<sb::MergeInput>& inputs,
                                                     sb::BuilderOptions options, Repair repair) {
  // Merges what the input records with the table's options, so the builder sees one agreed set of
  // columns. Index-only columns keep the revision the merge gave them: their text cannot be
  // analysed again, and stamping them would make the next assessment take old terms for current.
  std::vector<sb::MergeOptionsInput> facts;
  for (const auto& in : inputs) facts.push_back(sb::options_input(*in.reader));
  KORVEL_TRY_ASSIGN(auto merged, sb::merge_builder_opts(facts, std::move(options)));
  if (repair == Repair::Reanalyze)
    for (auto& c : merged.fts_columns)
      if (c.stored) c.analysis_revision = kAnalysisRevision;
  return merged;
}

// Valid only where the body is carried unchanged: the rows are the same, so the entry's statistics
// still describe them and nothing is recomputed.
Stats recorded_stats(const manifest::SuperfileEntry& e) {
  Stats s;
  s.scalar = e.scalar_stats;
  s.min_id = e.id_min;
  s.max_id = e.id_max;
  s.row_count = e.n_docs;
  return s;
}

// Requires carries_body(request). The builder receives only full-text content here; the rows reach
// the output when finish_carrying_body_to copies the body from `input`.
Result<Stats, SfBuildError> carried(const MergeRequest& request, Repair repair, utils::ByteSink& sink) {
  const auto& input = *request.inputs.front().reader;
  const auto& entry = *request.entries.front();
  KORVEL_TRY_ASSIGN(auto merged, options_for(request.inputs, request.options, repair));
  KORVEL_TRY_ASSIGN(auto builder, sb::SuperfileBuilder::create(std::move(merged)));
  if (repair == Repair::Rewrite) {
    KORVEL_TRY(builder.carry_fts_from_reader_scoped(input, nullptr, sb::FtsCarryMode::CarryAll));
  } else {
    KORVEL_TRY(builder.reanalyze_fts_from_reader(input));
  }
  // The returned statistics come from the entry, so a reader with 90 rows against an entry saying
  // 100 would publish a wrong row count. The check stands before the finishing call, so a mismatch
  // fails before that call is given the sink.
  if (input.n_docs() != entry.n_docs)
    return unexpected(SfBuildError::io_other(fmt::format("superfile {} holds {} rows but its manifest entry says {}",
                                                         entry.superfile_id.to_string(), input.n_docs(),
                                                         entry.n_docs)));
  KORVEL_TRY(sb::SuperfileBuilder::finish_carrying_body_to(std::move(builder), input, sink));
  return recorded_stats(entry);
}

// Reads every row again and analyses its text afresh, for inputs whose body cannot be kept.
Result<Stats, SfBuildError> reanalysed(const MergeRequest& request, utils::ByteSink& sink) {
  KORVEL_TRY_ASSIGN(auto merged, options_for(request.inputs, request.options, Repair::Reanalyze));
  // Refused before a builder exists or a row is read; the message names each vector column in
  // quotes.
  if (!merged.vector_columns.empty()) {
    std::vector<std::string> names;
    for (const auto& v : merged.vector_columns) names.push_back(fmt::format("\"{}\"", v.column));
    return unexpected(SfBuildError::io_other(fmt::format(
        "re-analysis cannot carry the vector index on [{}] across untouched, and re-encoding it would move the vectors",
        fmt::join(names, ", "))));
  }
  KORVEL_TRY_ASSIGN(auto builder, sb::SuperfileBuilder::create(std::move(merged)));
  std::vector<Stats> children;
  for (const auto& in : request.inputs) {
    const auto* map = in.schema_map ? &*in.schema_map : nullptr;
    KORVEL_TRY_ASSIGN(auto s, builder.add_batch_from_reader_scoped(*in.reader, in.deleted, map,
                                                                   sb::FtsCarryMode::RetokenizeAll));
    // Each input yields its own statistics, and the output's are combined from them, unlike
    // carried(), which takes them from the manifest entry.
    children.push_back(std::move(s));
  }
  KORVEL_TRY(sb::SuperfileBuilder::finish_to(std::move(builder), sink));
  return Stats::from_children(children);
}

Result<Stats, error::BuildError> lifted(Result<Stats, SfBuildError> r) {
  if (!r) return unexpected(error::BuildError::superfile(error::to_lower(r.error())));
  return std::move(*r);
}
}  // namespace

Result<Stats, error::BuildError> RepairMerge::build(const MergeRequest& request, utils::ByteSink& sink) const {
  if (carries_body(request)) return lifted(carried(request, repair_, sink));
  // Reached only when the body cannot be carried. The compaction merge already returns the
  // supertable's error type, so it needs no lifting.
  if (repair_ == Repair::Rewrite) return optimize::compact::CompactionMerge().build(request, sink);
  return lifted(reanalysed(request, sink));
}

Result<std::vector<uint8_t>, SfBuildError> repair_superfile(
    const std::shared_ptr<const superfile::reader::SuperfileReader>& input, const manifest::SuperfileEntry& entry,
    sb::BuilderOptions options, Repair repair) {
  // One input with no schema map and no deleted set, so whether the body is carried rests on the
  // reader alone.
  MergeRequest request{std::move(options), {sb::MergeInput{std::nullopt, input, nullptr}},
                       {std::make_shared<const manifest::SuperfileEntry>(entry)}, {{}}};
  std::vector<uint8_t> out;
  superfile::format::footer::VectorByteWriter writer(out);
  auto built = RepairMerge(repair).build(request, writer);
  if (!built) return unexpected(SfBuildError::io_other(built.error().to_string()));
  return out;
}

}  // namespace korvel::supertable::reindex
