#include "supertable/query/exec/common/exact_scope.h"

#include <arrow/api.h>
#include <arrow/util/byte_size.h>

#include <algorithm>
#include <map>

#include "supertable/manifest/manifest_load_error.h"
#include "supertable/query/exec/common/pushed_predicate.h"
#include "supertable/query/fanout/tombstone_ops.h"
#include "supertable/query/vector/candidate_bitmaps.h"

namespace korvel::supertable::query::exec::common {

namespace {

namespace fo = fanout;
using RowMap = std::map<manifest::SuperfileId, ::Roaring>;

// Rows resolved per pass: the first pass reads kFirstPass rows, each later one as many
// as the filters' columns of the last pass say fit in about kBytesPerPass (long text
// would otherwise hold hundreds of MiB at once), between kFirstPass and kMaxPass.
constexpr size_t kFirstPass = 4096;
constexpr size_t kMaxPass = 65'536;
constexpr uint64_t kBytesPerPass = uint64_t{16} << 20;

size_t next_pass(size_t rows, uint64_t bytes) {
  if (bytes == 0) return kMaxPass;
  const uint64_t fit = static_cast<uint64_t>(rows) * kBytesPerPass / bytes;
  return static_cast<size_t>(std::clamp<uint64_t>(fit, kFirstPass, kMaxPass));
}

// The live rows of every listed superfile.
Result<vector::CandidateMap, QueryError> live_rows(const table::SupertableReader& reader,
                                                   const manifest::EntryList& superfiles) {
  vector::BitmapWork work = [](const fo::ReaderPtr& r, const fo::EntryPtr& entry, fo::NoPayload,
                               const fo::FanoutContext& ctx) -> Result<filter::BitmapResult, QueryError> {
    ::Roaring rows = filter::all_rows(r->n_docs());
    KORVEL_TRY(fo::subtract_tombstones(rows, *entry, ctx.sidecars(), ctx.started()));
    return filter::BitmapResult{entry->superfile_id, std::move(rows)};
  };
  return vector::fanout_candidate_bitmaps(reader, superfiles, work);
}

// The filters a scan can decide before ranking: those not reading the last column, "score".
std::vector<ExprPtr> decidable(std::span<const ExprPtr> filters, const arrow::Schema& output) {
  const int score = output.num_fields() - 1;
  std::vector<ExprPtr> out;
  for (const auto& f : filters) {
    auto p = PushedPredicate::compile(std::span<const ExprPtr>(&f, 1), output);
    if (p && std::find(p->columns().begin(), p->columns().end(), score) == p->columns().end()) out.push_back(f);
  }
  return out;
}

// Adds to `passed` the hits whose row passes `bound`; the bytes of their filter columns.
Result<uint64_t, QueryError> keep_passing(const table::SupertableReader& reader, Hits hits, const BoundPredicate& bound,
                                      const std::vector<int>& columns, const SchemaPtr& scalar_schema,
                                      const SchemaPtr& output_schema, RowMap& passed) {
  KORVEL_TRY_ASSIGN(auto filled, resolve_rows(reader, std::move(hits), columns, scalar_schema, output_schema));
  KORVEL_TRY_ASSIGN(auto mask, bound.mask(*filled.batch));
  for (int64_t r = 0; r < mask->length(); ++r)
    if (mask->IsValid(r) && mask->Value(r)) {
      const auto& h = filled.hits[static_cast<size_t>(r)];
      passed[h.superfile_id].add(h.local_doc_id);
    }
  return static_cast<uint64_t>(arrow::util::TotalBufferSize(*filled.batch));
}

}  // namespace

Result<fts::SearchScope, QueryError> exact_filter_scope(const table::SupertableReader& reader,
                                                        const fts::SearchScope* within,
                                                        std::span<const ExprPtr> filters,
                                                        const SchemaPtr& scalar_schema,
                                                        const SchemaPtr& output_schema) {
  fts::SearchScope out;
  if (within) {
    out.superfiles = within->superfiles;
  } else {
    auto all = reader.snapshot()->get_all_superfiles_loaded();
    if (!all) return unexpected(manifest::to_query_error(all.error()));
    out.superfiles = *all;
  }
  vector::CandidateMap start;
  if (within && within->rows.candidates) start = *within->rows.candidates;
  else {
    KORVEL_TRY_ASSIGN(start, live_rows(reader, out.superfiles));
  }
  const auto kept = decidable(filters, *output_schema);
  auto predicate = PushedPredicate::compile(kept, *output_schema);
  if (!predicate) {
    out.rows.candidates = std::move(start);
    return out;
  }
  arrow::FieldVector fields;
  for (int c : predicate->columns()) fields.push_back(output_schema->field(c));
  KORVEL_TRY_ASSIGN(auto bound, predicate->bind(arrow::schema(std::move(fields))));

  RowMap passed;
  Hits pass;
  size_t limit = kFirstPass;
  for (const auto& e : out.superfiles) {
    auto it = start.find(e->superfile_id);
    if (it == start.end() || !it->second) continue;
    for (uint32_t row : *it->second) {
      pass.push_back(SuperfileHit{std::nullopt, e->superfile_id, row, 0.0f});
      if (pass.size() < limit) continue;
      KORVEL_TRY_ASSIGN(auto bytes, keep_passing(reader, std::move(pass), bound, predicate->columns(), scalar_schema,
                                                 output_schema, passed));
      limit = next_pass(limit, bytes);
      pass.clear();
    }
  }
  if (!pass.empty())
    KORVEL_TRY(keep_passing(reader, std::move(pass), bound, predicate->columns(), scalar_schema, output_schema, passed));
  out.rows.candidates.emplace();
  for (const auto& e : out.superfiles)
    (*out.rows.candidates)[e->superfile_id] = std::make_shared<const ::Roaring>(std::move(passed[e->superfile_id]));
  return out;
}

uint64_t candidate_count(const fts::SearchScope& scope) {
  uint64_t n = 0;
  if (scope.rows.candidates)
    for (const auto& [id, rows] : *scope.rows.candidates) n += rows ? rows->cardinality() : 0;
  return n;
}

}  // namespace korvel::supertable::query::exec::common
