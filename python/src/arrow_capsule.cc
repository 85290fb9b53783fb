#include "arrow_capsule.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/compute/api.h>
#include <arrow/python/pyarrow.h>
#include <nanobind/stl/string.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

namespace nb = nanobind;

namespace korvel::py {
namespace {

[[noreturn]] void arrow_failed(const arrow::Status& st) { throw nb::value_error(st.ToString().c_str()); }

template <class T>
T ok_or_raise(arrow::Result<T> r) {
  if (!r.ok()) arrow_failed(r.status());
  return std::move(r).ValueUnsafe();
}

template <class T>
T* capsule_pointer(nb::handle capsule, const char* name) {
  void* p = PyCapsule_GetPointer(capsule.ptr(), name);
  if (!p) throw nb::python_error();
  return static_cast<T*>(p);
}

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::shared_ptr<arrow::RecordBatch> concatenate(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto table = arrow::Table::FromRecordBatches(batches[0]->schema(), batches);
  if (!table.ok()) arrow_failed(table.status());
  auto combined = (*table)->CombineChunksToBatch();
  if (!combined.ok()) arrow_failed(combined.status());
  return *combined;
}

// The batches of a pyarrow Table, combined to one chunk first so it normally arrives
// as a single batch.
AppendInput from_table(nb::handle table) {
  nb::object combined = table.attr("combine_chunks")();
  nb::object batches = combined.attr("to_batches")();
  if (!nb::isinstance<nb::list>(batches)) throw nb::type_error("to_batches() did not return a list");
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  for (nb::handle b : nb::borrow<nb::list>(batches)) out.push_back(import_batch(b));
  if (out.empty()) return {AppendInput::Empty{}};
  if (out.size() == 1) return {AppendInput::Batch{out[0]}};
  return {AppendInput::Batch{concatenate(out)}};
}

// A failure inside pyarrow, raised as the ValueError of refused rows.
[[noreturn]] void rows_refused(nb::python_error& e) {
  nb::handle type = e.type();
  std::string text =
      "rows: " + nb::cast<std::string>(type.attr("__name__")) + ": " + nb::cast<std::string>(nb::str(e.value()));
  throw nb::value_error(text.c_str());
}

// Rows whose values JSON cannot spell: pyarrow builds them and casts them safely to the
// table's own columns; a column the table lacks is refused here.
AppendInput typed_batch_input(nb::handle data, nb::handle table_schema, nb::handle table_class) {
  nb::object built = table_class.attr("from_pylist")(data);
  // Every intermediate object is held by name: an attribute chain inside a range-for
  // would drop the objects before the loop reads them.
  nb::object target_names = table_schema.attr("names");
  std::unordered_set<std::string> known;
  for (nb::handle n : target_names) known.insert(nb::cast<std::string>(n));
  nb::object built_schema = built.attr("schema");
  nb::object built_names = built_schema.attr("names");
  nb::list fields;
  for (nb::handle n : built_names) {
    const std::string name = nb::cast<std::string>(n);
    if (!known.contains(name))
      throw nb::value_error(("column `" + name +
                             "` is new and the row carries a value no document can spell; add the column with a "
                             "schema write first, or send a value the document path carries")
                                .c_str());
    fields.append(table_schema.attr("field")(n));
  }
  nb::object pa = nb::module_::import_("pyarrow");
  nb::object cast;
  try {
    cast = built.attr("cast")(pa.attr("schema")(fields), nb::arg("safe") = true);
  } catch (nb::python_error& e) {
    rows_refused(e);
  }
  return from_table(cast);
}

// The type a new column stores for values of `type`: a dictionary's values, an
// extension type's storage.
nb::object plain_type(nb::object type, nb::handle pa) {
  nb::object types = pa.attr("types");
  nb::object extension = pa.attr("ExtensionType");
  for (;;) {
    if (nb::cast<bool>(types.attr("is_dictionary")(type))) type = type.attr("value_type");
    else if (PyObject_IsInstance(type.ptr(), extension.ptr()) == 1) type = type.attr("storage_type");
    else return type;
  }
}

// A pandas frame, converted by pyarrow the way `Table.from_pandas` converts it: missing
// values (NaN, None, NA, NaT) become nulls and each column the table has takes the
// table's type. A column the table lacks keeps the type pyarrow infers for it, for the
// table to add; one holding nothing but missing values is left out, as a row that
// carries no value for a key is.
AppendInput frame_input(nb::handle frame, nb::handle table_schema, nb::handle pa) {
  const Py_ssize_t rows = PyObject_Length(frame.ptr());
  if (rows < 0) throw nb::python_error();
  if (rows == 0) return {AppendInput::Empty{}};
  nb::object target_names = table_schema.attr("names");
  std::unordered_set<std::string> known;
  for (nb::handle n : target_names) known.insert(nb::cast<std::string>(n));
  try {
    nb::object labels = frame.attr("columns").attr("tolist")();
    nb::list unknown;
    for (nb::handle label : labels)
      if (!known.contains(nb::cast<std::string>(nb::str(label)))) unknown.append(label);
    nb::object inferred = pa.attr("Schema").attr("from_pandas")(frame[unknown], nb::arg("preserve_index") = false);
    nb::object null_type = pa.attr("null")();
    nb::list fields, stored;
    for (nb::handle label : labels) {
      nb::str name = nb::str(label);
      if (known.contains(nb::cast<std::string>(name))) {
        fields.append(table_schema.attr("field")(name));
        stored.append(table_schema.attr("field")(name));
        continue;
      }
      nb::object field = inferred.attr("field")(name);
      if (field.attr("type").equal(null_type)) continue;
      fields.append(field);
      stored.append(field.attr("with_type")(plain_type(field.attr("type"), pa)));
    }
    nb::object table = pa.attr("Table").attr("from_pandas")(frame, nb::arg("schema") = pa.attr("schema")(fields),
                                                              nb::arg("preserve_index") = false);
    // pandas' own description of the frame is no part of the rows, and a new column keeps
    // plain values: a categorical's dictionary or a pandas extension type would become the
    // table's column type, which later rows and other frames could not carry.
    return from_table(table.attr("cast")(pa.attr("schema")(stored)).attr("replace_schema_metadata")());
  } catch (nb::python_error& e) {
    rows_refused(e);
  }
}

// pyarrow's default text type is `string` (32-bit offsets) while tables keep text they
// index as `large_string`, and other producers hand over `string_view`/`binary_view`,
// which tables store as `large_string`/`large_binary`. These widenings are lossless, so a
// batch column of such a type is cast to the table's column of the same name; any other
// difference is left for the table to judge.
bool widens_to(arrow::Type::type from, arrow::Type::type to) {
  using T = arrow::Type;
  switch (from) {
    case T::STRING: return to == T::LARGE_STRING;
    case T::STRING_VIEW: return to == T::STRING || to == T::LARGE_STRING;
    case T::BINARY_VIEW: return to == T::BINARY || to == T::LARGE_BINARY;
    default: return false;
  }
}

std::shared_ptr<arrow::RecordBatch> widen_strings(std::shared_ptr<arrow::RecordBatch> batch,
                                                  const arrow::Schema& table) {
  auto st = arrow::compute::Initialize();
  if (!st.ok()) arrow_failed(st);
  for (int i = 0; i < batch->num_columns(); ++i) {
    const auto& field = batch->schema()->field(i);
    auto target = table.GetFieldByName(field->name());
    if (!target || !widens_to(field->type()->id(), target->type()->id())) continue;
    auto cast = ok_or_raise(arrow::compute::Cast(*batch->column(i), target->type()));
    batch = ok_or_raise(batch->SetColumn(i, field->WithType(target->type()), cast));
  }
  return batch;
}

// The batch of an input with its text columns widened to the table's.
AppendInput widened(AppendInput input, nb::handle table_schema) {
  if (auto* b = std::get_if<AppendInput::Batch>(&input.value))
    b->batch = widen_strings(std::move(b->batch), *import_schema(table_schema));
  return input;
}

}  // namespace

std::shared_ptr<arrow::Schema> import_schema(nb::handle obj) {
  if (nb::hasattr(obj, "__arrow_c_schema__")) {
    nb::object capsule = obj.attr("__arrow_c_schema__")();
    auto* raw = capsule_pointer<ArrowSchema>(capsule, "arrow_schema");
    // Importing moves the schema out; the capsule's destructor then sees it released.
    return ok_or_raise(arrow::ImportSchema(raw));
  }
  ArrowSchema c{};
  obj.attr("_export_to_c")(address_of(&c));
  return ok_or_raise(arrow::ImportSchema(&c));
}

nb::object export_schema(const std::shared_ptr<arrow::Schema>& schema) {
  ArrowSchema c{};
  auto st = arrow::ExportSchema(*schema, &c);
  if (!st.ok()) arrow_failed(st);
  nb::object pa = nb::module_::import_("pyarrow");
  try {
    return pa.attr("Schema").attr("_import_from_c")(address_of(&c));
  } catch (...) {
    if (c.release) c.release(&c);
    throw;
  }
}

std::shared_ptr<arrow::RecordBatch> import_batch(nb::handle obj) {
  if (nb::hasattr(obj, "__arrow_c_array__")) {
    nb::object pair = obj.attr("__arrow_c_array__")();
    auto* schema = capsule_pointer<ArrowSchema>(pair[0], "arrow_schema");
    auto* array = capsule_pointer<ArrowArray>(pair[1], "arrow_array");
    return ok_or_raise(arrow::ImportRecordBatch(array, schema));
  }
  ArrowSchema s{};
  ArrowArray a{};
  obj.attr("_export_to_c")(address_of(&a), address_of(&s));
  return ok_or_raise(arrow::ImportRecordBatch(&a, &s));
}

AppendInput append_input(nb::handle data, nb::handle table_schema) {
  nb::object pa = nb::module_::import_("pyarrow");
  nb::object table_class = pa.attr("Table");
  if (nb::isinstance(data, pa.attr("RecordBatch"))) {
    auto batch = import_batch(data);
    if (batch->num_rows() == 0) return {AppendInput::Empty{}};
    return {AppendInput::Batch{widen_strings(std::move(batch), *import_schema(table_schema))}};
  }
  if (nb::isinstance(data, table_class)) return widened(from_table(data), table_schema);
  if (!PyList_Check(data.ptr())) {
    // Anything but a frame fails here with Python's own AttributeError, naming to_dict.
    const nb::object to_dict = data.attr("to_dict");
    return widened(frame_input(data, table_schema, pa), table_schema);
  }
  nb::object json = nb::module_::import_("json");
  nb::object text;
  try {
    // NaN and infinities have no JSON spelling: refused here, they go the typed way too.
    text = json.attr("dumps")(data, nb::arg("allow_nan") = false);
  } catch (nb::python_error&) {
    // A value JSON cannot represent (bytes, dates, decimals, NumPy scalars, NaN).
    return typed_batch_input(data, table_schema, table_class);
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(nb::cast<std::string>(text));
  } catch (const nlohmann::json::exception& e) {
    throw nb::value_error((std::string("rows: ") + e.what()).c_str());
  }
  if (!parsed.is_array()) throw nb::value_error("rows: not a JSON array of rows");
  if (parsed.empty()) return {AppendInput::Empty{}};
  return {AppendInput::Rows{std::make_shared<const nlohmann::json>(std::move(parsed))}};
}

namespace {
// pyarrow's own wrapping of C++ tables, loaded once (under the interpreter lock, on first
// use). Results are built on the same Arrow library pyarrow runs on, so the table is
// handed over as it is: no C-interface export and import of its schema and arrays.
void load_pyarrow_api() {
  static const bool loaded = [] {
    if (arrow::py::import_pyarrow() != 0) throw nb::python_error();
    return true;
  }();
  (void)loaded;
}
}  // namespace

nb::object batches_to_pyarrow_table(std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  // A hosted service may answer with no stream at all: that is an empty result, and
  // there is no schema to give it.
  if (batches.empty()) return nb::module_::import_("pyarrow").attr("table")(nb::dict());
  load_pyarrow_api();
  auto schema = batches[0]->schema();
  std::shared_ptr<arrow::Table> table = ok_or_raise(arrow::Table::FromRecordBatches(std::move(schema), batches));
  PyObject* wrapped = arrow::py::wrap_table(table);
  if (!wrapped) throw nb::python_error();
  return nb::steal(wrapped);
}

}  // namespace korvel::py
