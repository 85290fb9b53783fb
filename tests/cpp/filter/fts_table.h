// The fan-out's test table (title full-text indexed, superfiles by the real builder),
// with helpers to open one superfile and to rename the title column.
#pragma once
#include "fanout/fanout_support.h"
#include "supertable/query/fanout/tiered_open.h"
#include "utils/int128.h"

namespace korvel::filtertest {

namespace mf = supertable::manifest;
using fanouttest::Row;

class FtsTable : public fanouttest::Table {
 public:
  // A superfile of the titles, ids from `first_id` up.
  mf::EntryPtr add_titles(const std::vector<std::string>& titles, StableId first_id = 1) {
    std::vector<Row> rows;
    for (size_t i = 0; i < titles.size(); ++i) rows.push_back(Row{first_id + static_cast<int64_t>(i), titles[i], 1});
    return add(rows);
  }

  std::shared_ptr<const superfile::reader::SuperfileReader> open(const mf::SuperfileEntry& e) {
    namespace fo = supertable::query::fanout;
    auto r = fo::open_reader(fo::OpenTiers{nullptr, nullptr, storage}, e, fo::OpenMode::no_fill());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : nullptr;
  }

  // The snapshot with "title" renamed to `name` (same field id).
  mf::SnapshotPtr renamed(const std::string& name) const {
    auto base = snapshot();
    auto schema = std::make_shared<supertable::schema::TableSchema>(*base->table_schema());
    for (auto& f : schema->fields)
      if (f.name == "title") f.name = name;
    return std::make_shared<const mf::ManifestSnapshot>(base->with_schema(schema));
  }
};

}  // namespace korvel::filtertest
