// The one spelling of Arrow types used in every message of the table layer:
// Int64, LargeUtf8, Decimal128(38, 0), Timestamp(Microsecond, "UTC"),
// FixedSizeList("item": Float32, 768), List("item": Int64), Struct("a": Int64, ...).
// A nested field shows its name in quotes and " not null" when it admits no nulls.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <string>

namespace korvel::supertable::schema {

// The display text of an Arrow type; a null pointer shows as "<none>".
std::string type_display(const std::shared_ptr<arrow::DataType>& type);
std::string type_display(const arrow::DataType& type);

}  // namespace korvel::supertable::schema
