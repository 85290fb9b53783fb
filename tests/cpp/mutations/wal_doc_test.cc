// The write-ahead state document's text form, its store operations and its leases.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "mutations_support.h"
#include "supertable/wal/lease.h"
#include "supertable/wal/state_doc.h"
#include "supertable/wal/wal_store.h"
#include "utils/blake3_hash.h"
#include "utils/int128.h"

namespace korvel::supertable::wal {
namespace {

using namespace std::chrono_literals;
using state_doc::UtcTime;

// Dereferences the parse result unchecked, so pass only text that parse_time accepts.
UtcTime at(std::string_view text) { return *state_doc::parse_time(text); }

// Sets every field that ReadingRules later erases as optional, so a value lost in a round trip
// shows up as an inequality. Tests copy the result and change what they need.
state_doc::WalStateDoc sample_update() {
  state_doc::WalStateDoc d;
  // Needs more than 64 bits: an id cut to 64 bits on the way would come back as 7.
  d.wal_id = {(StableId(1) << 100) + 7};
  d.op_kind = state_doc::OpKind::Update;
  d.state = state_doc::WalState::Appended;
  d.created_at = at("2026-01-02T03:04:05.123Z");
  d.lease = state_doc::Lease{{-5}, d.created_at, d.created_at + 60s};
  d.predicate_repr = "writer.update()";
  d.target_ids = {{1}, {-2}};
  d.new_row_count = 2;
  d.new_row_content_hash = std::string(64, 'a');
  d.schema_id = 3;
  d.preallocated_superfile_id = manifest::Uuid::new_v4();
  // Spans include both ends, so 10..11 holds two ids and agrees with new_row_count = 2, which
  // minted_ids insists on.
  d.minted_id_spans = {{{10}, {11}}};
  // Two listed copies of the first target, one claimed sidecar of the second.
  d.tombstone_progress = {
      {{1}, state_doc::TombstoneOutcome::Tombstoned, {manifest::Uuid::new_v4(), manifest::Uuid::new_v4()}},
      {{-2}, state_doc::TombstoneOutcome::Pending, {manifest::Uuid::new_v4()}}};
  // Written without spaces on purpose: the round-trip test asserts that the whole serialized text
  // contains none, string values included.
  d.predicate = "k='x'AND(n>2)";
  d.rolled_back = true;
  // This line and the next copy superfile ids out of tombstone_progress, so they must come after
  // it is filled: contested names the only copy of target -2, found_unset the second copy of
  // target 1.
  d.contested = {{{-2}, d.tombstone_progress[1].tombstoned_in_superfile[0]}};
  d.found_unset = std::vector<state_doc::ContestedMark>{{{1}, d.tombstone_progress[0].tombstoned_in_superfile[1]}};
  return d;
}

TEST(WalStateDoc, RoundTripsWithKeysInOrder) {
  state_doc::WalStateDoc bare;
  bare.wal_id = {42};
  bare.predicate_repr = "writer.delete()";
  // The nearly empty document must yield the same key list as the full one, so unset optional
  // fields are still written, not left out.
  for (const auto& d : {sample_update(), bare}) {
    const std::string text = state_doc::serialize(d);
    auto back = state_doc::parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, d);
    // ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort them
    // and hide a change of order.
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"wal_id", "schema_version", "op_kind", "state", "created_at", "lease",
                                              "predicate_repr", "target_ids", "new_row_count", "new_row_content_hash",
                                              "schema_id", "preallocated_superfile_id", "minted_id_spans",
                                              "tombstone_progress", "predicate", "rolled_back",
                                              "contested", "found_unset"}));
    EXPECT_EQ(text.find(' '), std::string::npos);
  }
}

TEST(WalStateDoc, IdsAreTheirBitPattern) {
  // Negative ids are written in two's complement, so -1 has all 128 bits set and becomes 32 times
  // f.
  EXPECT_EQ(state_doc::id_to_hex(-1), std::string(32, 'f'));
  EXPECT_EQ(*state_doc::id_from_hex(std::string(32, 'F')), StableId(-1));
  // A plus sign is tolerated inside a pair of digits: the last pair, "+7", reads as 7.
  EXPECT_EQ(*state_doc::id_from_hex("000000000000000000000000000000+7"), StableId(7));
  EXPECT_EQ(state_doc::id_from_hex(std::string(31, '0')).error(), "id hex must be exactly 32 chars; got 31");
  // The text is read two characters at a time, and the error gives the offset and content of the
  // first bad pair: after 30 zeros that is position 30.
  EXPECT_EQ(state_doc::id_from_hex(std::string(30, '0') + "zz").error(),
            "id hex contains non-hex at byte position 30: \"zz\"");
  // Owners are shown as signed decimals, unlike the hex used for ids in the document.
  EXPECT_EQ(state_doc::display_owner({-5}), "SupertableHandleId(-5)");
}

TEST(WalStateDoc, TimesUseTheShortestFractionAndUtc) {
  const UtcTime base = at("2026-01-02T03:04:05Z");
  struct Case {
    std::chrono::nanoseconds add;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 123456000 ns
  // is written .123456, and a whole second has no fraction at all.
  for (const auto& c : {Case{0ns, "2026-01-02T03:04:05Z"}, Case{123000000ns, "2026-01-02T03:04:05.123Z"},
                        Case{123456000ns, "2026-01-02T03:04:05.123456Z"},
                        Case{123456789ns, "2026-01-02T03:04:05.123456789Z"}})
    EXPECT_EQ(state_doc::format_time(base + c.add), c.text);
  // An offset is converted on reading: 03:04:05 at +02:00 is 01:04:05 in UTC.
  EXPECT_EQ(state_doc::format_time(at("2026-01-02T03:04:05+02:00")), "2026-01-02T01:04:05Z");
  EXPECT_EQ(state_doc::display_time(base + 5ms), "2026-01-02 03:04:05.005 UTC");
  // A time without a zone is refused instead of being taken as UTC.
  EXPECT_FALSE(state_doc::parse_time("2026-01-02T03:04:05"));
}

// Spans are counted before they are expanded, so no count, however large, is ever
// walked, and a span may end at the largest id.
TEST(WalStateDoc, MintedIdsAreCountedBeforeTheyAreExpanded) {
  constexpr StableId kMax = std::numeric_limits<StableId>::max(), kMin = std::numeric_limits<StableId>::min();
  struct Case {
    std::vector<state_doc::IdSpan> spans;
    uint32_t count;
    std::vector<StableId> ids;  // empty: refused with `error`
    const char* error;
  };
  // Counts include both ends: 0..2^100 holds 2^100 + 1 ids. The full range plus one more id
  // exceeds 128 bits, and the reported count stops at 2^128 - 1 instead of wrapping round to a
  // small number. The span 9..8 is paired with count 0 because last - first + 1 gives 0 there, so
  // only a separate check for order can refuse it.
  const std::vector<Case> cases = {
      {{{{10}, {11}}, {{20}, {20}}}, 3, {10, 11, 20}, nullptr},
      {{{{kMax - 1}, {kMax}}}, 2, {kMax - 1, kMax}, nullptr},
      {{{{kMin}, {kMin + 1}}}, 2, {kMin, kMin + 1}, nullptr},
      {{{{0}, {StableId(1) << 100}}}, 1, {}, "hold 1267650600228229401496703205377 ids, not new_row_count (1)"},
      {{{{kMin}, {kMax}}, {{0}, {0}}}, 1, {}, "hold 340282366920938463463374607431768211455 ids"},
      {{{{9}, {8}}}, 0, {}, "the span 00000000000000000000000000000009..00000000000000000000000000000008 runs backwards"},
      // A count past the mutation cap is damage even when the spans match it.
      {{{{0}, {100000}}}, 100001, {}, "new_row_count (100001) exceeds the mutation cap (100000)"},
      {{{{0}, {4294967294}}}, 4294967295u, {}, "new_row_count (4294967295) exceeds the mutation cap (100000)"},
  };
  for (const auto& c : cases) {
    state_doc::WalStateDoc d = sample_update();
    // Spans and count are replaced together, since minted_ids compares one with the other.
    d.minted_id_spans = c.spans;
    d.new_row_count = c.count;
    auto ids = state_doc::minted_ids(d);
    if (c.error) {
      ASSERT_FALSE(ids);
      EXPECT_NE(ids.error().find(c.error), std::string::npos) << ids.error();
    } else {
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(*ids, c.ids);
    }
  }
}

TEST(WalStateDoc, ReadingRules) {
  auto doc = nlohmann::json::parse(state_doc::serialize(sample_update()));
  // Each call edits a fresh copy, so edits do not pile up. nlohmann::json dumps its keys sorted,
  // so parse is also shown not to depend on the order serialize writes.
  auto with = [&](auto edit) {
    auto j = doc;
    edit(j);
    return state_doc::parse(j.dump());
  };
  auto optional_gone = with([](auto& j) {
    for (const char* k : {"lease", "new_row_count", "new_row_content_hash", "schema_id", "preallocated_superfile_id",
                          "minted_id_spans", "predicate", "rolled_back", "contested", "found_unset"})
      j.erase(k);
    // A schema version other than the sample's is accepted and kept, and an unknown field is
    // ignored; the last check on this document shows that the unknown field is not written back.
    j["schema_version"] = 7;
    j["extra"] = {1, 2};
  });
  ASSERT_TRUE(optional_gone) << optional_gone.error();
  EXPECT_FALSE(optional_gone->lease);
  EXPECT_TRUE(optional_gone->minted_id_spans.empty());
  EXPECT_EQ(optional_gone->schema_version, 7u);
  EXPECT_FALSE(optional_gone->predicate);
  EXPECT_FALSE(optional_gone->rolled_back);
  EXPECT_TRUE(optional_gone->contested.empty());
  // A document from before the record: none, which counts every claim; null reads alike,
  // and none is written back as null.
  EXPECT_FALSE(optional_gone->found_unset);
  auto null_record = with([](auto& j) { j["found_unset"] = nullptr; });
  ASSERT_TRUE(null_record) << null_record.error();
  EXPECT_FALSE(null_record->found_unset);
  EXPECT_EQ(*state_doc::parse(state_doc::serialize(*null_record)), *null_record);
  // One copy is written, and read back, as a single string.
  auto single = with([](auto& j) { j["tombstone_progress"][1]["tombstoned_in_superfile"] = nullptr; });
  ASSERT_TRUE(single) << single.error();
  EXPECT_TRUE(single->tombstone_progress[1].tombstoned_in_superfile.empty());
  single->tombstone_progress[0].tombstoned_in_superfile.resize(1);
  const auto one = nlohmann::json::parse(state_doc::serialize(*single))["tombstone_progress"][0]["tombstoned_in_superfile"];
  ASSERT_TRUE(one.is_string());
  EXPECT_EQ(*state_doc::parse(state_doc::serialize(*single)), *single);
  EXPECT_EQ(state_doc::serialize(*optional_gone).find("extra"), std::string::npos);

  struct Case {
    std::function<void(nlohmann::json&)> edit;
    std::string message;
  };
  // Names are matched by case, so "update" is no operation. With both state and target_ids gone,
  // the error names state. minted_id_spans may be absent but not null, whereas found_unset may be
  // either; a found_unset of the wrong shape is still an error that names the field.
  const std::vector<Case> cases = {
      {[](auto& j) { j.erase("tombstone_progress"); }, "missing field `tombstone_progress`"},
      {[](auto& j) { j.erase("state"); j.erase("target_ids"); }, "missing field `state`"},
      {[](auto& j) { j["lease"].erase("expires_at"); }, "missing field `expires_at`"},
      {[](auto& j) { j["op_kind"] = "update"; }, "update"},
      {[](auto& j) { j["minted_id_spans"] = nullptr; }, "minted_id_spans"},
      {[](auto& j) { j["found_unset"] = {1}; }, "found_unset"},
  };
  for (const auto& c : cases) {
    auto r = with(c.edit);
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
  // Raw text is needed here because a json object cannot hold the same key twice. The repeat is
  // refused although both values are equal, and it is reported ahead of the many missing fields.
  auto dup = state_doc::parse(R"({"wal_id":"00000000000000000000000000000001","wal_id":"00000000000000000000000000000001"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `wal_id`");
}

class WalStoreOps : public ::testing::Test {
 protected:
  void SetUp() override { provider_ = mutationstest::local_provider(dir_.path()); }
  // Declared before provider_, so it is destroyed after it: the directory outlives the fixture's
  // own reference to the provider.
  testing::TempDir dir_;
  std::shared_ptr<storage::StorageProvider> provider_;
};

TEST_F(WalStoreOps, ConditionalWrites) {
  WalStore store(provider_);
  auto d = sample_update();
  auto etag = store.create(d);
  ASSERT_TRUE(etag) << etag.error().to_string();
  // create never overwrites, not even with an identical document.
  auto again = store.create(d);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), WalStoreError::Kind::AlreadyExists);

  // Two writers that read the same version: the first wins, the second loses.
  auto d1 = d, d2 = d;
  d1.state = state_doc::WalState::Complete;
  d2.predicate_repr = "other";
  auto first = store.update_with_etag(d.wal_id, d1, *etag);
  ASSERT_TRUE(first);
  auto second = store.update_with_etag(d.wal_id, d2, *etag);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), WalStoreError::Kind::CasFailed);
  EXPECT_TRUE(second.error().is_conflict());
  // An empty etag counts as a failed condition, not as a request to write unconditionally.
  EXPECT_EQ(store.update_with_etag(d.wal_id, d, "").error().kind(), WalStoreError::Kind::CasFailed);

  ASSERT_TRUE(store.delete_state(d.wal_id));
  // This etag was the current one until the delete; an update must not bring a deleted document
  // back.
  EXPECT_EQ(store.update_with_etag(d.wal_id, d, *first).error().kind(), WalStoreError::Kind::CasFailed);
  auto missing = store.read(d.wal_id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "WAL state doc not found at \"" + state_key(d.wal_id) + "\"");
}

TEST_F(WalStoreOps, PayloadsAndListing) {
  WalStore store(provider_);
  const state_doc::WalId a{0x20}, b{0x10};
  ASSERT_TRUE(store.put_arrow(a, Bytes::copy_of(std::string_view("first"))));
  // The second put for the same id succeeds but changes nothing: the payload stored first stays.
  ASSERT_TRUE(store.put_arrow(a, Bytes::copy_of(std::string_view("second"))));
  EXPECT_EQ(store.get_arrow(a, std::nullopt)->to_string(), "first");
  const std::string hash = ::korvel::utils::to_hex(::korvel::utils::blake3(std::string_view("first")));
  EXPECT_TRUE(store.get_arrow(a, hash));
  // A string of the right length but the wrong value gives a mismatch; passing nullopt, as above,
  // skips the comparison.
  auto upper = store.get_arrow(a, std::string(hash.size(), 'A'));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().kind(), WalStoreError::Kind::ContentHashMismatch);
  EXPECT_EQ(store.get_arrow(b, std::nullopt).error().kind(), WalStoreError::Kind::Storage);

  // Only state documents are listed: id a already has a payload, yet the list is empty.
  EXPECT_TRUE(store.list_wal_ids()->empty());
  auto da = sample_update();
  da.wal_id = a;
  auto db = da;
  db.wal_id = b;
  ASSERT_TRUE(store.create(da));
  ASSERT_TRUE(store.create(db));
  ASSERT_TRUE(provider_->put_atomic("wal/mutations/notes.json", Bytes::copy_of(std::string_view("{}"))));
  // Listing goes by key and does not parse contents, so the damaged document still appears, while
  // notes.json, whose name is no id, does not. The ids come back in ascending order, 0x10 before
  // 0x20, although a was created first.
  ASSERT_TRUE(provider_->put_overwrite(state_key(b), Bytes::copy_of(std::string_view("{damaged"))));
  EXPECT_EQ(*store.list_wal_ids(), (std::vector<state_doc::WalId>{b, a}));
  auto damaged = store.read(b);
  ASSERT_FALSE(damaged);
  // Damage surfaces only on read, as a Json error whose text names the key.
  EXPECT_EQ(damaged.error().kind(), WalStoreError::Kind::Json);
  EXPECT_NE(damaged.error().to_string().find(state_key(b)), std::string::npos);
}

TEST_F(WalStoreOps, Leases) {
  WalStore store(provider_);
  using lease::LeaseError;
  const state_doc::SupertableHandleId me{1}, other{2};
  auto d = sample_update();
  // The sample carries a lease of its own; it is dropped so that the first acquire meets a free
  // document.
  d.lease.reset();
  ASSERT_TRUE(store.create(d));

  auto mine = lease::try_acquire(store, d.wal_id, me, 60s);
  ASSERT_TRUE(mine) << mine.error().to_string();
  EXPECT_EQ(mine->first.lease->owner, me);
  EXPECT_EQ(mine->first.lease->expires_at - mine->first.lease->acquired_at, 60s);
  auto refused = lease::try_acquire(store, d.wal_id, other, 60s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LeaseError::Kind::HeldByOther);
  EXPECT_NE(refused.error().to_string().find("SupertableHandleId(1)"), std::string::npos);
  EXPECT_TRUE(lease::try_acquire(store, d.wal_id, me, 60s));  // the owner takes it again

  EXPECT_EQ(lease::try_release(store, d.wal_id, other).error().to_string(),
            "WAL preempted: lease owner is now SupertableHandleId(1), not SupertableHandleId(2)");
  ASSERT_TRUE(lease::try_release(store, d.wal_id, me));
  // Releasing removes the lease from the document, so a second release finds none, even for the
  // former owner.
  EXPECT_EQ(lease::try_release(store, d.wal_id, me).error().kind(), LeaseError::Kind::NoLease);

  // An expired lease is taken over; a COMPLETE document is refused whatever its lease.
  auto [doc, etag] = *store.read(d.wal_id);
  // Expired one millisecond ago and owned by the other handle, so the acquire below can succeed
  // only by taking it over.
  doc.lease = state_doc::Lease{other, state_doc::utc_now() - 120s, state_doc::utc_now() - 1ms};
  ASSERT_TRUE(store.update_with_etag(d.wal_id, doc, etag));
  ASSERT_TRUE(lease::try_acquire(store, d.wal_id, me, 60s));
  auto [doc2, etag2] = *store.read(d.wal_id);
  // The lease at this point is live and belongs to me, who could otherwise take it again, so the
  // refusal comes from the state alone.
  doc2.state = state_doc::WalState::Complete;
  ASSERT_TRUE(store.update_with_etag(d.wal_id, doc2, etag2));
  auto complete = lease::try_acquire(store, d.wal_id, me, 60s);
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().to_string(), "lease op invalid on WAL in state Complete");
  // A document that does not exist is reported as a store error, not as a missing lease.
  EXPECT_EQ(lease::try_acquire(store, {999}, me, 60s).error().kind(), LeaseError::Kind::WalStore);

  // Renewal comes due once a third of the lease has passed.
  state_doc::WalStateDoc r;
  const UtcTime t0 = at("2026-01-01T00:00:00Z");
  r.lease = state_doc::Lease{me, t0, t0 + 60s};
  // A third of 60s is 20s, and the bound is inclusive: not due at 19s, due at exactly 20s.
  EXPECT_FALSE(lease::renewal_due(r, 60s, t0 + 19s));
  EXPECT_TRUE(lease::renewal_due(r, 60s, t0 + 20s));
}

}  // namespace
}  // namespace korvel::supertable::wal
