/*
 * Builds a PhysicalSchema either from an Arrow schema, by serializing it, or from IPC bytes, by
 * parsing them. Both ways fill the byte stream and the parsed schema together, so the two describe
 * the same columns.
 */
#include "supertable/manifest/physical_schema.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>

#include <cstring>

namespace korvel::supertable::manifest {

std::shared_ptr<const PhysicalSchema> PhysicalSchema::from_arrow(std::shared_ptr<arrow::Schema> schema) {
  auto p = std::make_shared<PhysicalSchema>();
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  (void)writer->Close();
  // Finish must follow the writer's Close, so that the buffer holds the complete stream.
  auto buf = sink->Finish().ValueOrDie();
  p->ipc_.assign(reinterpret_cast<const char*>(buf->data()), static_cast<size_t>(buf->size()));
  p->schema_ = std::move(schema);
  return p;
}

Result<std::shared_ptr<const PhysicalSchema>, std::string> PhysicalSchema::from_ipc(std::span<const uint8_t> bytes) {
  auto alloc = arrow::AllocateBuffer(static_cast<int64_t>(bytes.size()));
  if (!alloc.ok()) return unexpected("physical schema IPC: " + alloc.status().message());
  std::shared_ptr<arrow::Buffer> buf = std::move(*alloc);
  // The guard avoids memcpy with a null source, which is undefined even for zero bytes.
  if (!bytes.empty()) std::memcpy(buf->mutable_data(), bytes.data(), bytes.size());
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buf));
  if (!reader.ok()) return unexpected("physical schema IPC: " + reader.status().message());
  auto p = std::make_shared<PhysicalSchema>();
  p->schema_ = (*reader)->schema();
  // The input bytes are kept verbatim rather than re-encoded, so to_ipc returns exactly what was
  // read and equality compares those bytes.
  p->ipc_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::shared_ptr<const PhysicalSchema>(std::move(p));
}

}  // namespace korvel::supertable::manifest
