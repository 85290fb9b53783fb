// The table interface every caller above the engine reaches a table through, and the
// catalog-level table object that the catalog hands out.
//
// `Table` is implemented by the local table handle (LocalTable below) and, later, by the
// hosted table. An implementation is shared and used from many threads at once: each
// operation takes it as const and carries its own locking; each is synchronous.
// Operations join this interface as the engine layers that carry them out land (writes,
// searches, maintenance); until then they are absent, never faked.
//
// `Supertable` holds one shared Table; copies share it and it lives as long as a copy.
#pragma once
#include <arrow/type_fwd.h>

#include <any>
#include <memory>
#include <optional>

#include "supertable/table/supertable.h"

namespace korvel::catalog::table {

class Table {
 public:
  virtual ~Table() = default;
  // The table's user-facing Arrow schema; cannot fail.
  virtual std::shared_ptr<arrow::Schema> schema() const = 0;
  // The implementing object, so a caller can test for one implementation and reach it.
  virtual std::any as_any() const = 0;
};

// A table served by the local engine: forwards to its handle.
class LocalTable final : public Table {
 public:
  explicit LocalTable(supertable::table::Supertable handle) : handle_(std::move(handle)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return handle_.schema(); }
  // Holds the handle (a supertable::table::Supertable).
  std::any as_any() const override { return handle_; }
  const supertable::table::Supertable& handle() const { return handle_; }

 private:
  supertable::table::Supertable handle_;
};

class Supertable {
 public:
  explicit Supertable(std::shared_ptr<const Table> table) : table_(std::move(table)) {}
  static Supertable from_local(supertable::table::Supertable handle) {
    return Supertable(std::make_shared<const LocalTable>(std::move(handle)));
  }

  std::shared_ptr<arrow::Schema> schema() const { return table_->schema(); }
  // The local handle behind this table; none for another implementation.
  std::optional<supertable::table::Supertable> local_handle() const {
    auto any = table_->as_any();
    if (const auto* h = std::any_cast<supertable::table::Supertable>(&any)) return *h;
    return std::nullopt;
  }
  const std::shared_ptr<const Table>& table() const { return table_; }

 private:
  std::shared_ptr<const Table> table_;
};

}  // namespace korvel::catalog::table
