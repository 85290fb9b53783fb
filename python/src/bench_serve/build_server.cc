// The build-and-serve benchmark server: a client drives the whole life of one table
// (create, append vectors with its own 64-bit ids, optimize, search, drop) over a
// binary protocol, little-endian throughout. Each request is one opcode byte and a body:
//   1 create    dim u32 | metric_len u32 | metric name          -> status
//   2 append    nrows u32 | dim u32 | nrows × (i64 id, dim × f32) -> status [, nrows u64]
//   3 optimize  -                                                -> status
//   4 search    k u32 | tuning u32 | dim u32 | dim × f32         -> n u32 | n × i64 id
//   5 drop      -                                                -> status
// A status is the byte 0, or the byte 1 with a u32 length and a UTF-8 message. Search
// hits are translated from row ids to the client's ids through a map built at optimize.
//
// The server has no authentication, so what destroys data (drop, and a create that
// replaces an existing table) is accepted from loopback clients only.
#include <arrow/array/array_decimal.h>
#include <arrow/array/array_nested.h>
#include <arrow/array/array_primitive.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <nanobind/nanobind.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "bench_serve/serve_common.h"
#include "bench_serve/socket_io.h"
#include "catalog/index_spec.h"
#include "maintenance.h"
#include "utils/le_bytes.h"
#include "utils/quoted.h"
#include "utils/ascii.h"
#include "utils/int128.h"

namespace nb = nanobind;

namespace korvel::py::bench_serve {
namespace {

namespace le = utils::le;
using catalog::table::Supertable;
using IdPair = std::pair<StableId, int64_t>;  // (row id, external id)

// Bounds the name buffer that op_create allocates from a length the client chose. A longer name
// ends the connection, as its bytes stay unread and would be taken for opcodes.
constexpr uint32_t kMaxMetricLen = 64;

// The handle and the map come and go separately: between a create and the next optimize the handle
// is set and the map is not, and a search then answers with no hits.
struct TableState {
  std::optional<Supertable> handle;                  // absent before a create and after a drop
  uint64_t dim = 0;                                  // of the last successful create; kept by drop
  std::shared_ptr<const std::vector<IdPair>> id_map;  // sorted by row id; built by optimize
};

// The one table's state, shared by every connection of the server. The names and the connection
// are const and read without the lock; `state` changes with each create, append, optimize and
// drop, so it is touched under `mu`.
struct ServeState {
  ServeState(std::string t, std::string c, std::string i, catalog::Connection conn)
      : table(std::move(t)), col(std::move(c)), id_col(std::move(i)), connection(std::move(conn)) {}
  const std::string table, col, id_col;
  const catalog::Connection connection;
  std::shared_mutex mu;  // guards `state`
  TableState state;
};

// One connection: its socket and whether its peer is on this machine.
struct Client {
  // Borrowed: the handler in serve_build closes it once handle_build returns.
  int fd;
  bool loopback;
};

// Like write_status_err, returns whether the bytes went out. The operations pass that on as their
// own result, so a refused request whose message was delivered keeps the connection open for the
// next one.
bool write_status_ok(int fd) {
  const uint8_t ok = 0;
  return write_all(fd, &ok, 1);
}

// Built in one buffer and sent with one write. The message "bad" makes 8 bytes: 01, then 03 00 00
// 00, then the three letters.
bool write_status_err(int fd, const std::string& message) {
  std::vector<uint8_t> out;
  le::put_u8(out, 1);
  le::put_u32(out, static_cast<uint32_t>(message.size()));
  le::put_bytes(out, message);
  return write_all(fd, out.data(), out.size());
}

// Invalid UTF-8 sequences become U+FFFD, as the metric name is only ever compared.
std::string utf8_lossy(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 0x6, so 2 bytes. A stray
    // continuation byte such as 0x82 matches no pattern and gets 0, which marks it invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= bytes.size();
    for (size_t j = 1; valid && j < len; ++j) valid = (static_cast<uint8_t>(bytes[i + j]) & 0xC0) == 0x80;
    if (valid) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by the expected length, so a valid character right after a
      // broken lead byte is kept. A name ending in E2 82 yields two U+FFFD: E2 wants three bytes,
      // and 82 then fails on its own.
      ++i;
    }
  }
  return out;
}

// Expects the name in lower case, as op_create passes it. Aliases share one metric, and nullopt
// makes op_create refuse the name.
std::optional<catalog::index_spec::Metric> metric_of(const std::string& name) {
  using M = catalog::index_spec::Metric;
  if (name == "cosine") return M::Cosine;
  if (name == "l2sq" || name == "l2") return M::L2Sq;
  if (name == "negdot" || name == "dot") return M::NegDot;
  return std::nullopt;
}

// Used for the table in op_create and for each batch in rows_to_batch, so the two agree on names,
// types and nullability. The order matters too: rows_to_batch takes the vector type from field 1.
// The cast relies on op_create having limited dim to kMaxDim.
std::shared_ptr<arrow::Schema> build_schema(const ServeState& s, uint64_t dim) {
  return arrow::schema({arrow::field(s.id_col, arrow::int64(), false),
                        arrow::field(s.col, arrow::fixed_size_list(arrow::field("item", arrow::float32(), true),
                                                                   static_cast<int32_t>(dim)),
                                     false)});
}

// Quotes a name for the query in read_id_map. A quote inside the name is doubled, so a"b becomes
// "a""b" and stays one identifier.
std::string sql_ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// False ends the connection.
bool op_create(ServeState& s, const Client& c) {
  uint8_t head[8];
  if (!read_n(c.fd, head, sizeof head)) return false;
  const uint32_t dim = le::load_u32(head), metric_len = le::load_u32(head + 4);
  if (metric_len > kMaxMetricLen) {
    write_status_err(c.fd, "metric length " + std::to_string(metric_len) + " exceeds max");
    return false;
  }
  std::string name(metric_len, '\0');
  if (!read_n(c.fd, name.data(), name.size())) return false;
  // Checked after the name has been read: the stream now stands at the next opcode, so this
  // refusal and the ones below can leave the connection open.
  if (dim < 1 || dim > kMaxDim)
    return write_status_err(c.fd, "dim " + std::to_string(dim) + " out of range (1..=" + std::to_string(kMaxDim) + ")");
  const std::string metric_name = utils::ascii_lower(utf8_lossy(name));
  const auto metric = metric_of(metric_name);
  if (!metric) return write_status_err(c.fd, "unknown metric " + utils::quoted(metric_name));
  // For a remote client a failed listing refuses the create as well, since it is then unknown
  // whether the table exists.
  if (!c.loopback) {
    auto names = s.connection.list_tables();
    if (!names) return write_status_err(c.fd, names.error().to_string());
    if (std::find(names->begin(), names->end(), s.table) != names->end())
      return write_status_err(c.fd, "create would replace table " + utils::quoted(s.table) +
                                        "; only a loopback client may replace or drop it");
  }
  (void)s.connection.drop_table(s.table, true);  // a missing table is no error here
  auto spec = catalog::index_spec::IndexSpec{}.vector_as_recorded(s.col, dim, *metric,
                                                                   catalog::index_spec::kDefaultRotSeed, std::nullopt);
  auto made = s.connection.create_table(s.table, build_schema(s, dim), std::move(spec));
  if (!made) return write_status_err(c.fd, made.error().to_string());
  {
    // Taken after the table has been made, so searches are held up for the swap alone. The old map
    // goes in the same step because its row ids belong to the replaced table.
    std::unique_lock lock(s.mu);
    s.state.handle = std::move(*made);
    s.state.dim = dim;
    s.state.id_map.reset();
  }
  return write_status_ok(c.fd);
}

// The rows of an append body: (i64 id, dim × f32) each.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> rows_to_batch(const ServeState& s, const std::vector<uint8_t>& body,
                                                                 uint32_t nrows, uint64_t dim) {
  // With dim 3 a row takes 8 + 12 = 20 bytes: row 2 starts at byte 40 and its last float at 40 + 8
  // + 8 = 56. op_append sized the body by the same formula, so the reads stay inside it.
  const size_t row_bytes = 8 + 4 * dim;
  ARROW_ASSIGN_OR_RAISE(auto ids, arrow::AllocateBuffer(int64_t{8} * nrows));
  ARROW_ASSIGN_OR_RAISE(auto values, arrow::AllocateBuffer(static_cast<int64_t>(4 * dim * nrows)));
  auto* id_out = reinterpret_cast<int64_t*>(ids->mutable_data());
  auto* value_out = reinterpret_cast<float*>(values->mutable_data());
  for (uint32_t r = 0; r < nrows; ++r) {
    const uint8_t* row = body.data() + r * row_bytes;
    // Read through the little-endian loaders, as the wire format fixes the byte order and, with an
    // odd dim, rows do not all start at a multiple of 8.
    id_out[r] = static_cast<int64_t>(le::load_u64(row));
    for (uint64_t j = 0; j < dim; ++j) value_out[r * dim + j] = le::load_f32(row + 8 + 4 * j);
  }
  const auto schema = build_schema(s, dim);
  auto id_array = std::make_shared<arrow::Int64Array>(nrows, std::move(ids));
  auto value_array = std::make_shared<arrow::FloatArray>(static_cast<int64_t>(dim * nrows), std::move(values));
  auto vectors = std::make_shared<arrow::FixedSizeListArray>(schema->field(1)->type(), nrows, value_array);
  return arrow::RecordBatch::Make(schema, nrows, {id_array, vectors});
}

// Errors found before the body is read end the connection, because the unread rows would be parsed
// as requests. Errors found after it are reported and the connection goes on.
bool op_append(ServeState& s, const Client& c) {
  uint8_t head[8];
  if (!read_n(c.fd, head, sizeof head)) return false;
  const uint32_t nrows = le::load_u32(head), dim = le::load_u32(head + 4);
  uint64_t table_dim = 0;
  {
    std::shared_lock lock(s.mu);
    table_dim = s.state.dim;
  }
  // Before the first create the table dim is 0, so a header with any other dim ends here. After a
  // drop the old dim still matches, so the body is read and the client gets "append before create"
  // on a live connection.
  if (dim != table_dim || nrows > kMaxAppendRows) {
    write_status_err(c.fd, "append header invalid: nrows=" + std::to_string(nrows) + ", dim=" + std::to_string(dim) +
                               ", table dim=" + std::to_string(table_dim));
    return false;
  }
  // Computed in 64 bits: 1,000,000 rows of dim 1536 come to 1,000,000 × 6152 = 6,152,000,000
  // bytes, more than 32 bits hold. The limit is applied before the buffer is allocated.
  const uint64_t body_bytes = uint64_t{nrows} * (8 + 4 * uint64_t{dim});
  if (body_bytes > kMaxBodyBytes) {
    write_status_err(c.fd, "append body of " + std::to_string(body_bytes) + " bytes exceeds the limit of " +
                               std::to_string(kMaxBodyBytes) + "; send fewer rows per append");
    return false;
  }
  std::vector<uint8_t> body(body_bytes);
  if (!read_n(c.fd, body.data(), body.size())) return false;
  auto batch = rows_to_batch(s, body, nrows, dim);
  body = {};
  if (!batch.ok()) return write_status_err(c.fd, batch.status().message());
  {
    // Exclusive, so no search uses the handle while rows are added. The handle is looked at under
    // this same lock, as another connection may have dropped the table since the dim was read.
    std::unique_lock lock(s.mu);
    if (!s.state.handle) return write_status_err(c.fd, "append before create");
    if (auto done = s.state.handle->append(*batch); !done) return write_status_err(c.fd, done.error().to_string());
  }
  if (!write_status_ok(c.fd)) return false;
  uint8_t count[8];
  // The row count follows a success status alone; after an error status the client must not wait
  // for these 8 bytes.
  le::store_u64(count, nrows);
  return write_all(c.fd, count, sizeof count);
}

// The (row id, external id) pairs of the whole table, sorted by row id.
Result<std::vector<IdPair>, std::string> read_id_map(const ServeState& s) {
  // op_optimize calls this with the exclusive lock held, so no append through this server can slip
  // in between the optimize and the reading of the ids.
  auto batches = s.connection.query_sql("SELECT _id, " + sql_ident(s.id_col) + " FROM " + sql_ident(s.table));
  if (!batches) return unexpected(batches.error().to_string());
  std::vector<IdPair> pairs;
  for (const auto& b : *batches) {
    const auto row_col = b->GetColumnByName("_id");
    const auto* rows = row_col ? dynamic_cast<const arrow::Decimal128Array*>(row_col.get()) : nullptr;
    if (!rows) return unexpected(std::string("_id column missing/!decimal128"));
    const auto ext_col = b->GetColumnByName(s.id_col);
    const auto* ext = ext_col ? dynamic_cast<const arrow::Int64Array*>(ext_col.get()) : nullptr;
    if (!ext) return unexpected(std::string("id column missing/!int64"));
    for (int64_t i = 0; i < b->num_rows(); ++i)
      pairs.emplace_back(static_cast<StableId>(le::load_u128(rows->GetValue(i))), ext->Value(i));
  }
  // The query asks for no order, while op_search finds ids by binary search and would miss some in
  // an unsorted map.
  std::sort(pairs.begin(), pairs.end(), [](const IdPair& a, const IdPair& b) { return a.first < b.first; });
  return pairs;
}

// Optimizes the table as `Table.optimize` does without options, then maps its row ids
// to the client's ids. Searches and appends wait meanwhile.
bool op_optimize(ServeState& s, const Client& c) {
  std::unique_lock lock(s.mu);
  if (!s.state.handle) return write_status_err(c.fd, "optimize before create");
  if (auto done = s.state.handle->optimize(default_optimize_options(*s.state.handle)); !done)
    return write_status_err(c.fd, done.error().to_string());
  auto pairs = read_id_map(s);
  if (!pairs) return write_status_err(c.fd, pairs.error());
  s.state.id_map = std::make_shared<const std::vector<IdPair>>(std::move(*pairs));
  return write_status_ok(c.fd);
}

// The reply has no status byte, so an error cannot be told to the client: bad input closes the
// connection with a log line, and a failed search is answered with n = 0.
bool op_search(ServeState& s, const Client& c) {
  uint8_t head[12];
  if (!read_n(c.fd, head, sizeof head)) return false;
  const uint32_t k = le::load_u32(head), tuning = le::load_u32(head + 4), dim = le::load_u32(head + 8);
  if (dim < 1 || dim > kMaxDim) {
    log_line("query dim " + std::to_string(dim) + " out of range; closing");
    return false;
  }
  std::vector<uint8_t> body(size_t{4} * dim);
  if (!read_n(c.fd, body.data(), body.size())) return false;
  std::vector<float> query(dim);
  for (uint32_t i = 0; i < dim; ++i) query[i] = le::load_f32(body.data() + 4 * size_t{i});
  if (std::any_of(query.begin(), query.end(), [](float v) { return !std::isfinite(v); })) {
    log_line("query holds a non-finite value; closing");
    return false;
  }
  // The first four bytes hold the place of the count, which is known once the hits are translated
  // and is stored at the end. Two hits give 4 + 2 × 8 = 20 bytes.
  std::vector<uint8_t> reply(4, 0);
  uint32_t n = 0;
  {
    // Shared, so searches run side by side. It is held through the translation because `map` below
    // refers to the state's own map.
    std::shared_lock lock(s.mu);
    if (s.state.handle && s.state.id_map && k > 0) {
      if (dim != s.state.dim) {
        log_line("query dim " + std::to_string(dim) + " != table dim " + std::to_string(s.state.dim) + "; closing");
        return false;
      }
      catalog::table::VectorSearchOptions options;
      if (tuning > 0) options.probe = tuning;  // 0 leaves the width to the engine
      // A k above kMaxK is lowered silently; the client sees it from n in the reply.
      auto hits = s.state.handle->vector_search_with_options(s.col, query, std::min(k, kMaxK), options, std::nullopt,
                                                             std::nullopt);
      if (!hits) {
        log_line("search error (returning empty): " + hits.error().to_string());
      } else {
        const auto& map = *s.state.id_map;
        for (const auto& b : *hits) {
          const auto col = b->GetColumnByName("_id");
          const auto* ids = col ? dynamic_cast<const arrow::Decimal128Array*>(col.get()) : nullptr;
          if (!ids) break;
          for (int64_t i = 0; i < ids->length(); ++i) {
            const auto row = static_cast<StableId>(le::load_u128(ids->GetValue(i)));
            auto it = std::lower_bound(map.begin(), map.end(), row,
                                       [](const IdPair& p, StableId r) { return p.first < r; });
            if (it == map.end() || it->first != row) continue;  // appended after the last optimize
            // The id goes out with the bits it came in with, so negative ids survive the unsigned
            // store. Ids keep the order of the hits.
            le::put_u64(reply, static_cast<uint64_t>(it->second));
            ++n;
          }
        }
      }
    }
  }
  le::store_u32(reply.data(), n);
  return write_all(c.fd, reply.data(), reply.size());
}

bool op_drop(ServeState& s, const Client& c) {
  if (!c.loopback) return write_status_err(c.fd, "drop is only accepted from a loopback client");
  // The stored table goes first: if that fails, the handle and map stay as they were and the
  // client gets the error.
  if (auto dropped = s.connection.drop_table(s.table, true); !dropped)
    return write_status_err(c.fd, dropped.error().to_string());
  {
    std::unique_lock lock(s.mu);
    s.state.handle.reset();
    s.state.id_map.reset();
  }
  return write_status_ok(c.fd);
}

// Serves one connection, one request at a time, until the client leaves or an operation returns
// false. Whether the peer is local is settled once, for the whole connection.
void handle_build(ServeState& s, int fd) {
  set_nodelay(fd);
  const Client c{fd, peer_is_loopback(fd)};
  for (;;) {
    uint8_t op = 0;
    if (!read_n(fd, &op, 1)) return;
    bool keep = false;
    switch (op) {
      case 1: keep = op_create(s, c); break;
      case 2: keep = op_append(s, c); break;
      case 3: keep = op_optimize(s, c); break;
      case 4: keep = op_search(s, c); break;
      case 5: keep = op_drop(s, c); break;
      // The body length of an unknown opcode is unknown too, so there is no way to find the next
      // request.
      default: log_line("unknown opcode " + std::to_string(op) + "; closing"); return;
    }
    if (!keep) return;
  }
}

}  // namespace

void serve_build(const std::string& data_path, const std::string& table, const std::string& col,
                 const std::string& id_col, const std::string& addr, uint64_t cache_bytes, size_t max_connections,
                 const StorageOptions& storage_options) {
  log_line(
      "EXPERIMENTAL build+serve mode — no auth, no TLS, no durability, single table. NOT production-validated; the "
      "supported korvel interface is embedded.");
  auto conn = connect_for_bench(data_path, cache_bytes, storage_options);
  if (!conn) throw nb::builtin_exception(nb::exception_type::runtime_error, conn.error().c_str());
  // Starts without a handle even if the table already exists in storage: a client has to create it
  // before it can append, optimize or get hits. The handler's copy of the pointer keeps the state
  // alive.
  auto state = std::make_shared<ServeState>(table, col, id_col, std::move(*conn));
  auto listener = listen_on(addr);
  if (!listener) throw nb::builtin_exception(nb::exception_type::runtime_error, listener.error().c_str());
  log_line("build+serve listening=" + listener->local_address() + " table=" + table + " col=" + col +
           " id_col=" + id_col + " cache=" + std::to_string(cache_bytes) + " — ready");
  accept_forever(
      *listener, max_connections,
      [state](int fd) {
        handle_build(*state, fd);
        ::close(fd);
      },
      [] {
        // PyErr_CheckSignals needs the interpreter lock. It returns nonzero when a Python signal
        // handler raised, as Ctrl-C does with KeyboardInterrupt.
        nb::gil_scoped_acquire locked;
        return PyErr_CheckSignals() != 0;
      });
}

}  // namespace korvel::py::bench_serve
