// A query-layer test table whose "title" column is full-text indexed, with superfiles
// made by the real builder, and helpers to open them and to rename the column.
#pragma once
#include "query/query_support.h"
#include "supertable/query/filter/filter_columns.h"

namespace korvel::filtertest {

namespace mf = supertable::manifest;
using querytest::Row;

inline std::vector<supertable::schema::FtsConfig> title_fts() {
  supertable::schema::FtsConfig c;
  c.name = "title";
  return {c};
}

class FtsTable : public querytest::Table {
 public:
  FtsTable() : querytest::Table(title_fts()) {}

  // A superfile of the titles, ids from `first_id` up.
  mf::EntryPtr add_titles(const std::vector<std::string>& titles, mf::Int128 first_id = 1) {
    std::vector<Row> rows;
    for (size_t i = 0; i < titles.size(); ++i) rows.push_back(Row{first_id + static_cast<int64_t>(i), titles[i], 1, 0});
    return add(rows);
  }

  std::shared_ptr<const superfile::reader::SuperfileReader> open(const mf::SuperfileEntry& e, bool lazy = false) {
    auto r = opener(lazy)(e);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : nullptr;
  }

  // The snapshot with "title" renamed to `name` (same field id).
  mf::SnapshotPtr renamed(const std::string& name) const {
    auto base = snapshot();
    auto schema = std::make_shared<supertable::schema::TableSchema>(*base->table_schema());
    for (auto& f : schema->fields)
      if (f.name == "title") f.name = name;
    return snapshot(schema);
  }
};

}  // namespace korvel::filtertest
