// Arrow data across the Python boundary: schemas and record batches in through the Arrow
// C data interface (the objects' PyCapsules, or pyarrow's _export_to_c), results out as
// pyarrow's own wrappers of our tables (both sides run on pyarrow's Arrow library).
// Columns are handed over, never re-encoded. Every function here runs with the interpreter lock held and raises the
// Python exception of a failure.
#pragma once
#include <arrow/type_fwd.h>
#include <nanobind/nanobind.h>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace korvel::py {

// A pyarrow Schema, or any object offering __arrow_c_schema__.
std::shared_ptr<arrow::Schema> import_schema(nanobind::handle obj);
// A pyarrow Schema holding the same fields.
nanobind::object export_schema(const std::shared_ptr<arrow::Schema>& schema);
// A pyarrow RecordBatch, or any object offering __arrow_c_array__ for a struct array.
std::shared_ptr<arrow::RecordBatch> import_batch(nanobind::handle obj);

// What the data handed to an append becomes: one batch, JSON rows (each one object),
// or nothing at all.
struct AppendInput {
  struct Batch {
    std::shared_ptr<arrow::RecordBatch> batch;
  };
  struct Rows {
    std::shared_ptr<const nlohmann::json> rows;  // a non-empty JSON array, one value per row
  };
  struct Empty {};
  std::variant<Batch, Rows, Empty> value;
};

// Sorts pyarrow batches and tables, pandas frames and lists of dicts; rows JSON cannot
// carry fall back to a pyarrow table cast safely to the table's own columns.
AppendInput append_input(nanobind::handle data, nanobind::handle table_schema);

// One pyarrow Table of the batches, in order; no batches at all is an empty table.
nanobind::object batches_to_pyarrow_table(std::vector<std::shared_ptr<arrow::RecordBatch>> batches);

}  // namespace korvel::py
