// The SQL engine's memory inside the connection's budget: what the engine itself
// allocates is charged to the budget of the statement's connection, however many engine
// instances the connection's statements run on at once, and a scan's batches are held
// against the budget only while the engine still works on them.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "memory/connection_memory_budget.h"
#include "supertable/query/sql/sql_engine.h"
#include "supertable/table_error.h"
#include "utils/korvel_error.h"

namespace engine_memory_test {

namespace sql = korvel::supertable::query::sql;
using korvel::memory::ConnectionMemoryBudget;

constexpr uint64_t MiB = 1 << 20;

bool over_budget(const sql::QueryError& e) {
  return e.lower() && korvel::supertable::error::classify_sql_engine_error(*e.lower(), false).kind() ==
                          korvel::error::KorvelError::Kind::OverBudget;
}

// `batches` batches of `rows` rows of one int64 column v (0, 1, ...), handed to the engine
// as they are made. With a gate, the scan waits at it after the first batch.
class CountingSource final : public sql::SqlTableSource {
 public:
  CountingSource(int batches, int64_t rows, std::shared_future<void> gate = {}, uint64_t estimate = 0)
      : batches_(batches), rows_(rows), gate_(std::move(gate)), estimate_(estimate) {}
  std::shared_ptr<arrow::Schema> schema() const override { return arrow::schema({arrow::field("v", arrow::int64())}); }
  uint64_t row_estimate() const override {
    return estimate_ ? estimate_ : static_cast<uint64_t>(batches_) * static_cast<uint64_t>(rows_);
  }
  korvel::Result<std::vector<sql::ScanBatch>, sql::QueryError> scan(const sql::ScanRequest& r) const override {
    for (int b = 0; b < batches_; ++b) {
      arrow::Int64Builder values;
      (void)values.Reserve(rows_);
      for (int64_t i = 0; i < rows_; ++i) values.UnsafeAppend(b * rows_ + i);
      auto batch = arrow::RecordBatch::Make(schema(), rows_, {*values.Finish()});
      if (auto handed = r.deliver(sql::ScanBatch{batch}); !handed) return korvel::unexpected(handed.error());
      if (b == 0 && gate_.valid()) gate_.wait();
    }
    return std::vector<sql::ScanBatch>{};
  }

 private:
  int batches_;
  int64_t rows_;
  std::shared_future<void> gate_;
  uint64_t estimate_;
};

// A hash table over two million keys, from a scan of one small batch: nearly all the
// memory the statement needs is the engine's own.
constexpr const char* kBigJoin =
    "SELECT count(*) FROM probe p JOIN (SELECT x FROM range(2000000) r(x)) b ON p.v = b.x";

std::unique_ptr<sql::SqlEngine> session(const std::shared_ptr<ConnectionMemoryBudget>& budget,
                                        std::shared_ptr<sql::SqlTableSource> probe) {
  auto s = sql::make_sql_engine({.budget = budget});
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_TRUE((*s)->register_table("probe", std::move(probe)).has_value());
  return std::move(*s);
}

// The engine's hash table shows in the budget while the statement runs, and goes back
// after it; two statements of one connection that together need more than its limit
// cannot both hold their tables: the one that passes the limit is refused as over budget,
// while the same statement of another connection runs.
TEST(SqlEngineMemory, TheEngineAllocatesFromTheConnectionBudget) {
  auto measured = ConnectionMemoryBudget::measured();
  auto alone = session(measured, std::make_shared<CountingSource>(1, 1000, std::shared_future<void>{}, 1000000000));
  auto r = alone->query(kBigJoin);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const uint64_t one = measured->peak_used();
  EXPECT_GT(one, 16 * MiB) << "the engine's hash table is charged";
  EXPECT_EQ(measured->used(), 0u);

  // Room for one such statement, not for two.
  auto budget = ConnectionMemoryBudget::from_budget_bytes(one * 3 / 2 * 10 / 9);
  std::promise<void> open;
  auto held = std::make_shared<CountingSource>(2, 1000, open.get_future().share(), 1000000000);
  std::atomic<bool> first_ok{false};
  std::string first_error;
  std::thread first([&] {
    auto got = session(budget, held)->query(kBigJoin);
    first_ok = got.has_value();
    if (!got) first_error = got.error().to_string();
  });
  // The first statement holds its hash table while its probe waits at the gate.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (budget->used() < one / 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool holding = budget->used() >= one / 2;
  std::optional<sql::QueryError> second_error;
  if (holding) {
    auto second =
        session(budget, std::make_shared<CountingSource>(1, 1000, std::shared_future<void>{}, 1000000000))->query(kBigJoin);
    if (!second) second_error = second.error();
  }
  open.set_value();
  first.join();
  ASSERT_TRUE(holding) << "the first statement's hash table never showed in the budget: " << budget->debug_string();
  ASSERT_TRUE(second_error.has_value()) << "both statements held their tables at once: " << budget->debug_string();
  EXPECT_TRUE(over_budget(*second_error)) << second_error->to_string();
  EXPECT_NE(second_error->to_string().find("during SQL query, over connection memory budget"), std::string::npos)
      << second_error->to_string();
  EXPECT_TRUE(first_ok) << first_error;
  EXPECT_GE(budget->denials(), 1u);
  EXPECT_LE(budget->peak_used(), *budget->limit());
  EXPECT_EQ(budget->used(), 0u);
  // Alone again, the statement fits.
  auto again =
      session(budget, std::make_shared<CountingSource>(1, 1000, std::shared_future<void>{}, 1000000000))->query(kBigJoin);
  EXPECT_TRUE(again.has_value()) << again.error().to_string();
}

// A streaming aggregate over a table four times the budget's limit: each batch is given
// back once the engine is done with it, so the statement never holds more than a few.
TEST(SqlEngineMemory, AStreamingAggregateHoldsOnlyTheBatchesInFlight) {
  auto budget = ConnectionMemoryBudget::from_budget_bytes(32 * MiB);  // 28.8 MiB enforced
  auto table = std::make_shared<CountingSource>(64, 262144);          // 64 batches of 2 MiB
  auto s = session(budget, table);
  auto r = s->query("SELECT sum(v) AS s, count(*) AS n FROM probe WHERE v % 2 = 0");
  ASSERT_TRUE(r.has_value()) << r.error().to_string() << "; " << budget->debug_string();
  const int64_t rows = int64_t{64} * 262144;
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*r)->GetColumnByName("n")->chunk(0))->Value(0), rows / 2);
  EXPECT_GT(budget->peak_used(), 2 * MiB);
  EXPECT_LE(budget->peak_used(), *budget->limit());
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace engine_memory_test
