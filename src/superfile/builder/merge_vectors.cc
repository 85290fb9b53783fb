/*
 * Turns an input superfile's vector region into column descriptions and flat float arrays that a
 * merge can add again: vectors_for_merge takes the list from input_vector_columns and fills each
 * entry through read_vectors_for_merge, and the first failure ends the call without a partial
 * result.
 */
#include "superfile/builder/merge_vectors.h"

#include <arrow/util/key_value_metadata.h>
#include <parquet/metadata.h>

#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"

namespace korvel::superfile::builder {

using error::BuildError;

namespace {

// A key that is present counts as declared vectors, whatever its value; a footer without key-value
// metadata counts as none.
bool has_vector_columns_key(const reader::SuperfileReader& r) {
  const auto& md = r.metadata();
  if (!md || !md->key_value_metadata()) return false;
  return md->key_value_metadata()->Get("krv.vec.columns").ok();
}

}  // namespace

Result<std::vector<InputVectorColumn>, BuildError> input_vector_columns(const reader::SuperfileReader& r) {
  const auto& vr = r.vector_reader();
  if (!vr) {
    // Declared vectors the reader cannot open (the cell-posting layout) must not vanish.
    if (has_vector_columns_key(r)) return unexpected(BuildError::vector_read_error());
    return std::vector<InputVectorColumn>{};
  }
  if (vr->is_multi_cell()) return unexpected(BuildError::vector_read_error());
  std::vector<InputVectorColumn> out;
  for (const auto& c : vr->columns()) out.push_back(InputVectorColumn{c->name, c->dim, c->codec, {}});
  return out;
}

Result<std::vector<float>, BuildError> read_vectors_for_merge(const reader::SuperfileReader& r,
                                                              const InputVectorColumn& column) {
  const auto& vr = r.vector_reader();
  if (!vr) return unexpected(BuildError::vector_read_error());
  auto rows = vr->get_vectors_for_merge(column.name);
  // One vector must come back per document; with fewer, later rows would shift onto earlier row
  // numbers.
  if (!rows || rows->size() != r.n_docs()) return unexpected(BuildError::vector_read_error());
  std::vector<float> out;
  out.reserve(rows->size() * column.dim);
  for (const auto& v : *rows) {
    // The length is checked before each copy, so row r starts at r * dim: with dim 4, row 3 fills
    // values 12 to 15.
    if (v.size() != column.dim) return unexpected(BuildError::vector_read_error());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

Result<std::vector<InputVectorColumn>, BuildError> vectors_for_merge(const reader::SuperfileReader& r) {
  KORVEL_TRY_ASSIGN(auto cols, input_vector_columns(r));
  for (auto& c : cols) {
    KORVEL_TRY_ASSIGN(c.values, read_vectors_for_merge(r, c));
  }
  return cols;
}

}  // namespace korvel::superfile::builder
