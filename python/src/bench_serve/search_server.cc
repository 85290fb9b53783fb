// The search-only benchmark server: one opened table, nearest-neighbour queries on one
// vector column over a binary request/reply protocol (little-endian; row ids
// big-endian):
//   request  k u32 | dim u32 | dim × f32
//   reply    n u32 | n × i64 external ids (with an id column) or n × 16-byte row ids
// There is no status: a request gets its reply or the connection is closed. Connections
// share the table and search it concurrently without a lock of their own.
#include <arrow/array/array_decimal.h>
#include <arrow/array/array_primitive.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <nanobind/nanobind.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bench_serve/serve_common.h"
#include "bench_serve/socket_io.h"
#include "utils/le_bytes.h"
#include "utils/quoted.h"

namespace nb = nanobind;

namespace korvel::py::bench_serve {
namespace {

namespace le = utils::le;
using catalog::table::Batches;

struct SearchState {
  catalog::table::SharedTable table;
  std::string col;
  std::string id_col;  // empty: reply with row ids
  uint64_t dim = 0;
};

[[noreturn]] void setup_failure(const std::string& message) {
  throw nb::builtin_exception(nb::exception_type::runtime_error, message.c_str());
}

// The field named `name`, or the lookup's error text.
Result<std::shared_ptr<arrow::Field>, std::string> find_field(const arrow::Schema& schema, const std::string& name) {
  auto path = arrow::FieldRef(name).FindOne(schema);
  if (!path.ok()) return unexpected(path.status().message());
  auto field = path->Get(schema);
  if (!field.ok()) return unexpected(field.status().message());
  return *field;
}

uint64_t check_vector_column(const arrow::Schema& schema, const std::string& col) {
  auto field = find_field(schema, col);
  if (!field) setup_failure("vector column " + utils::quoted(col) + " not in schema: " + field.error());
  const auto* list = dynamic_cast<const arrow::FixedSizeListType*>((*field)->type().get());
  if (!list || list->value_type()->id() != arrow::Type::FLOAT)
    setup_failure("vector column " + utils::quoted(col) + " is " + (*field)->type()->ToString() +
                  ", expected FixedSizeList<Float32>");
  return static_cast<uint64_t>(list->list_size());
}

void check_id_column(const arrow::Schema& schema, const std::string& id_col) {
  auto field = find_field(schema, id_col);
  if (!field) setup_failure("id column " + utils::quoted(id_col) + " not in schema: " + field.error());
  if ((*field)->type()->id() != arrow::Type::INT64)
    setup_failure("id column " + utils::quoted(id_col) + " is " + (*field)->type()->ToString() + ", expected Int64");
}

// Appends the external ids of every batch; false (after a note) ends the connection.
bool collect_external_ids(const Batches& batches, const std::string& id_col, std::vector<uint8_t>& out,
                          uint32_t& n) {
  for (const auto& b : batches) {
    const auto column = b->GetColumnByName(id_col);
    if (!column) {
      log_line("id column " + utils::quoted(id_col) + " absent from result batch; closing");
      return false;
    }
    const auto* ids = dynamic_cast<const arrow::Int64Array*>(column.get());
    if (!ids) {
      log_line("id column " + utils::quoted(id_col) + " is not Int64 in result batch; closing");
      return false;
    }
    for (int64_t i = 0; i < ids->length(); ++i, ++n) le::put_u64(out, static_cast<uint64_t>(ids->Value(i)));
  }
  return true;
}

// Appends the row ids, 16 bytes each, most significant first; stops at the first batch
// without a decimal128 `_id`, keeping what came before.
void collect_row_ids(const Batches& batches, std::vector<uint8_t>& out, uint32_t& n) {
  for (const auto& b : batches) {
    const auto column = b->GetColumnByName("_id");
    const auto* ids = column ? dynamic_cast<const arrow::Decimal128Array*>(column.get()) : nullptr;
    if (!ids) return;
    for (int64_t i = 0; i < ids->length(); ++i, ++n) {
      const uint8_t* value = ids->GetValue(i);  // little-endian two's complement
      uint8_t* dst = le::grow(out, 16);
      for (int j = 0; j < 16; ++j) dst[j] = value[15 - j];
    }
  }
}

// Serves requests until the client leaves or breaks the protocol.
void serve_connection(const SearchState& state, int fd) {
  uint8_t header[8];
  std::vector<uint8_t> body;
  // One request per connection: its query buffer is reused by every search.
  catalog::table::VectorRequest request{.column = state.col};
  if (!state.id_col.empty()) request.projection = std::vector<std::string>{state.id_col};
  std::vector<float>& query = request.query;
  std::vector<uint8_t> reply;
  while (read_n(fd, header, sizeof header)) {
    const uint32_t k = le::load_u32(header);
    const uint32_t dim = le::load_u32(header + 4);
    if (dim != state.dim) {
      log_line("query dim " + std::to_string(dim) + " != table dim " + std::to_string(state.dim) +
               "; closing connection");
      return;
    }
    body.resize(size_t{4} * dim);
    if (!read_n(fd, body.data(), body.size())) return;
    query.resize(dim);
    for (uint32_t i = 0; i < dim; ++i) query[i] = le::load_f32(body.data() + 4 * size_t{i});
    for (float v : query)
      if (!std::isfinite(v)) {
        log_line("query holds a non-finite value; closing connection");
        return;
      }
    reply.assign(4, 0);
    uint32_t n = 0;
    if (k > 0) {
      request.k = std::min(k, kMaxK);
      auto hits = state.table.vector_search(request);
      if (!hits) {
        log_line("search error: " + hits.error().to_string());
        return;
      }
      if (!state.id_col.empty()) {
        if (!collect_external_ids(*hits, state.id_col, reply, n)) return;
      } else {
        collect_row_ids(*hits, reply, n);
      }
    }
    le::store_u32(reply.data(), n);
    if (!write_all(fd, reply.data(), reply.size())) return;
  }
}

}  // namespace

void serve_search(const std::string& data_path, const std::string& table, const std::string& col,
                  const std::string& addr, uint64_t cache_bytes, const std::string& id_col, size_t max_connections,
                  const StorageOptions& storage_options) {
  log_line(
      "EXPERIMENTAL benchmark serve mode — no auth, no TLS, no durability, single table. NOT production-validated; "
      "the supported korvel interface is embedded.");
  auto conn = connect_for_bench(data_path, cache_bytes, storage_options);
  if (!conn) setup_failure(conn.error());
  auto opened = conn->open_table(table);
  if (!opened) setup_failure(opened.error().to_string());
  auto state = std::make_shared<SearchState>(SearchState{*opened, col, id_col, 0});
  const auto schema = state->table.schema();
  state->dim = check_vector_column(*schema, col);
  if (!id_col.empty()) check_id_column(*schema, id_col);

  // One search before listening, so the first client does not pay for cold opens.
  (void)state->table.vector_search({.column = col, .query = std::vector<float>(state->dim, 0.0f), .k = 10});

  auto listener = listen_on(addr);
  if (!listener) setup_failure(listener.error());
  log_line("table=" + table + " dim=" + std::to_string(state->dim) + " listening=" + listener->local_address() +
           " id_col=" + (id_col.empty() ? std::string("_id") : id_col) + " cache=" + std::to_string(cache_bytes) +
           " — ready");
  accept_forever(
      *listener, max_connections,
      [state](int fd) {
        set_nodelay(fd);
        serve_connection(*state, fd);
        ::close(fd);
      },
      [] {
        nb::gil_scoped_acquire locked;
        return PyErr_CheckSignals() != 0;
      });
}

}  // namespace korvel::py::bench_serve
