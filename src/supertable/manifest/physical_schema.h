// The columns one superfile physically stores, as an Arrow schema with field ids and
// column kinds in its field metadata, carried by a manifest entry. Minimal stand-in
// for the schema layer's type until it lands: it keeps the Arrow IPC stream it was read
// from and checks only that the stream holds a readable schema.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <span>
#include <string>

#include "utils/result.h"

namespace korvel::supertable::manifest {

class PhysicalSchema {
 public:
  // Wraps an Arrow schema; `to_ipc` writes it as an IPC stream holding the schema alone.
  static std::shared_ptr<const PhysicalSchema> from_arrow(std::shared_ptr<arrow::Schema> schema);
  // Reads the stream back; fails with "physical schema IPC: {}".
  static Result<std::shared_ptr<const PhysicalSchema>, std::string> from_ipc(std::span<const uint8_t> bytes);
  const std::string& to_ipc() const { return ipc_; }
  const std::shared_ptr<arrow::Schema>& arrow_schema() const { return schema_; }
  bool operator==(const PhysicalSchema& o) const { return ipc_ == o.ipc_; }

 private:
  std::string ipc_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace korvel::supertable::manifest
