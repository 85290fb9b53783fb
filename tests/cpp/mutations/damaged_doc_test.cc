// A stored write-ahead document of an unfinished update whose minted id spans are
// damaged (far more ids than the document's row count), or whose row count is far past
// the mutation cap with spans to match, must not hang or exhaust the table: every
// delete and update reads the unfinished documents, and recovery on every open runs
// them once their lease lapses. Such a document is refused with an error that names it
// and the damaged field, and is left as it is. Spans that end at the largest id are not
// damage and must not run a loop past it.
//
// Each case stores the document in a real table, then opens, deletes and updates in a
// child process with a memory bound and a time limit, so a hang or a runaway expansion
// fails the case instead of the machine. The bound is an address-space cap, except
// under AddressSanitizer, whose shadow memory needs the address space: there the parent
// kills a child whose resident memory passes the bound. Either way the child checks its
// own peak.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <limits>
#include <mutex>

#include "mutations_support.h"
#include "support/child_process.h"
#include "supertable/mutations/append_phase.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"
#include "utils/blake3_hash.h"
#include "utils/log.h"
#include "utils/int128.h"

namespace mutationstest {
namespace {

namespace st = korvel::supertable;
namespace sd = korvel::supertable::wal::state_doc;

constexpr korvel::StableId kLargestId = std::numeric_limits<korvel::StableId>::max();
constexpr sd::WalId kDamagedId{0x5eed};
constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();

// What a child may hold resident at its peak; far more than the table needs, far less
// than the ids a damaged document claims.
constexpr size_t kPeakBound = size_t{1} << 30;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Peak resident memory of this process.
size_t peak_resident_bytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<size_t>(u.ru_maxrss) * 1024;
}

struct DocCase {
  const char* name;
  sd::WalState state;
  bool lease_lapsed;  // recovery on open takes it over
  korvel::StableId first, last;
  uint32_t new_row_count;
  bool damaged;  // refused by every reader of the document
  const char* field = "minted_id_spans";  // the field a refusal names
};

const std::vector<DocCase>& doc_cases() {
  static const std::vector<DocCase> cases = {
      {"2^100 ids, appended, lease held elsewhere", sd::WalState::Appended, false, 0, korvel::StableId{1} << 100, 1, true},
      {"2^100 ids, appended, lease lapsed", sd::WalState::Appended, true, 0, korvel::StableId{1} << 100, 1, true},
      {"2^100 ids, intent, lease lapsed", sd::WalState::Intent, true, 7, korvel::StableId{1} << 100, 1, true},
      {"span backwards, appended, lease lapsed", sd::WalState::Appended, true, 9, 8, 1, true},
      // The spans match the count; the count is what is damaged.
      {"2^32 - 1 new rows, appended, lease held elsewhere", sd::WalState::Appended, false, 0, kMaxCount - 1, kMaxCount,
       true, "new_row_count"},
      {"2^32 - 1 new rows, appended, lease lapsed", sd::WalState::Appended, true, 0, kMaxCount - 1, kMaxCount, true,
       "new_row_count"},
      {"2^32 - 1 new rows, intent, lease lapsed", sd::WalState::Intent, true, 0, kMaxCount - 1, kMaxCount, true,
       "new_row_count"},
      {"10^8 new rows, intent, lease lapsed", sd::WalState::Intent, true, 0, 99'999'999, 100'000'000, true,
       "new_row_count"},
      {"10^8 new rows, appended, lease held elsewhere", sd::WalState::Appended, false, 0, 99'999'999, 100'000'000,
       true, "new_row_count"},
      {"ends at the largest id, appended, lease held elsewhere", sd::WalState::Appended, false, kLargestId - 1,
       kLargestId, 2, false},
      {"ends at the largest id, appended, lease lapsed", sd::WalState::Appended, true, kLargestId - 1, kLargestId, 2,
       false},
  };
  return cases;
}

korvel::StableId row_id_of(const st::table::Supertable& t, int64_t k) {
  auto reader = t.reader_strong();
  EXPECT_TRUE(reader);
  auto ids = st::query::sql::scan_ids_matching(*reader, fmt::format("k = {}", k));
  EXPECT_TRUE(ids && ids->size() == 1u);
  return ids && !ids->empty() ? ids->front() : 0;
}

// The update document of the case, stored through the table's write-ahead store (with
// its row payload, so an INTENT one gets as far as its spans). It replaces the row k = 2.
void store_document(const st::wal::WalStore& store, const DocCase& c, korvel::StableId target) {
  const auto payload = st::mutations::encode_record_batch_ipc(docs_rows({50}, "damaged"));
  ASSERT_TRUE(payload);
  ASSERT_TRUE(store.put_arrow(kDamagedId, *payload));
  sd::WalStateDoc d;
  d.wal_id = kDamagedId;
  d.op_kind = sd::OpKind::Update;
  d.state = c.state;
  d.created_at = sd::utc_now() - std::chrono::minutes(5);
  const auto set_at = c.lease_lapsed ? d.created_at : sd::utc_now();
  d.lease = sd::Lease{sd::SupertableHandleId{0x07e1}, set_at, set_at + std::chrono::minutes(c.lease_lapsed ? 1 : 30)};
  d.predicate_repr = "writer.update()";
  d.predicate = "k = 2";
  d.target_ids = {sd::RowId{target}};
  d.tombstone_progress = {sd::TombstoneEntry{sd::RowId{target}, sd::TombstoneOutcome::Pending, {}}};
  d.new_row_count = c.new_row_count;
  d.new_row_content_hash = korvel::utils::to_hex(korvel::utils::blake3(payload->span()));
  d.schema_id = 0;
  d.preallocated_superfile_id = st::manifest::Uuid::new_v4();
  d.minted_id_spans = {sd::IdSpan{sd::RowId{c.first}, sd::RowId{c.last}}};
  ASSERT_TRUE(store.create(d));
}

std::mutex g_warn_mu;
std::vector<std::string> g_warnings;
void keep_warning(korvel::log::Level level, std::string_view, std::string_view line) {
  std::lock_guard lk(g_warn_mu);
  if (level >= korvel::log::Level::Warn) g_warnings.emplace_back(line);
}

// Opens the table through a fresh connection (whose open runs recovery), then deletes
// and updates through it.
TEST(MutationsDamagedDocChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  size_t index = 0;
  std::string uri;
  in >> index >> uri;
  if (!kAddressSanitizer) {
    const rlimit cap{size_t{4} << 30, size_t{4} << 30};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &cap), 0);
  }
  const DocCase& c = doc_cases().at(index);
  const std::string key = st::wal::state_key(kDamagedId);

  auto conn = korvel::testing::connect_catalog(uri);
  ASSERT_TRUE(conn) << conn.error().to_string();
  korvel::log::set_capture(&keep_warning);
  auto t = conn->open_table("docs");
  korvel::log::set_capture(nullptr);
  ASSERT_TRUE(t) << t.error().to_string();
  auto handle = conn->open_table_handle("docs");
  ASSERT_TRUE(handle) << handle.error().to_string();
  const st::wal::WalStore store(handle->inner()->options()->storage);
  const auto after_open = store.read(kDamagedId);

  auto deleted = t->delete_where("k = 1");
  auto updated = t->update_where("k = 3", docs_rows({3}, "upd"));
  if (c.damaged) {
    // Left as it was (but for the lease recovery took), and named by every refusal.
    ASSERT_TRUE(after_open) << after_open.error().to_string();
    EXPECT_EQ(after_open->first.state, c.state);
    EXPECT_EQ(store.read(kDamagedId)->first.minted_id_spans, after_open->first.minted_id_spans);
    for (const auto* r : {&deleted, &updated}) {
      ASSERT_FALSE(*r);
      EXPECT_NE(r->error().message().find(key), std::string::npos) << r->error().to_string();
      EXPECT_NE(r->error().message().find(c.field), std::string::npos) << r->error().to_string();
    }
    if (c.lease_lapsed) {
      std::lock_guard lk(g_warn_mu);
      const bool named = std::any_of(g_warnings.begin(), g_warnings.end(),
                                     [&](const std::string& w) { return w.find(kDamagedId.to_hex()) != std::string::npos; });
      EXPECT_TRUE(named) << "the open did not warn about the damaged document";
    }
    EXPECT_EQ(query_ints(uri, "SELECT k FROM docs WHERE k IN (1, 2, 3)"), (std::vector<int64_t>{1, 2, 3}));
  } else {
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    ASSERT_TRUE(updated) << updated.error().to_string();
    // Recovery on open finished a lapsed document: its target k = 2 is replaced.
    const std::vector<int64_t> left = c.lease_lapsed ? std::vector<int64_t>{3} : std::vector<int64_t>{2, 3};
    EXPECT_EQ(query_ints(uri, "SELECT k FROM docs WHERE k IN (1, 2, 3)"), left);
  }
  EXPECT_LT(peak_resident_bytes(), kPeakBound) << "the document's ids were expanded";
}

TEST(MutationsDamagedDoc, SpansAreCheckedBeforeTheyAreExpanded) {
  for (size_t i = 0; i < doc_cases().size(); ++i) {
    SCOPED_TRACE(doc_cases()[i].name);
    korvel::testing::TempDir dir;
    const std::string uri = catalog_uri(dir);
    make_docs(uri, {range(0, 10)});
    {
      auto conn = korvel::testing::connect_catalog(uri);
      ASSERT_TRUE(conn) << conn.error().to_string();
      auto handle = conn->open_table_handle("docs");
      ASSERT_TRUE(handle) << handle.error().to_string();
      store_document(st::wal::WalStore(handle->inner()->options()->storage), doc_cases()[i], row_id_of(*handle, 2));
    }
    const pid_t kid = korvel::testing::spawn_child("MutationsDamagedDocChild.Run", fmt::format("{} {}", i, uri));
    ASSERT_GT(kid, 0);
    EXPECT_TRUE(korvel::testing::wait_child_for(kid, std::chrono::seconds(30), 2 * kPeakBound))
        << "failed, crashed, hung or ran out of its memory bound";
  }
}

}  // namespace
}  // namespace mutationstest
