// The write-ahead state document of one delete or update: which rows it targets, how
// far it has come (INTENT, APPENDED, COMPLETE), the lease of the handle working on it,
// and for an update what is needed to rebuild its replacement rows after a crash.
// The document is a plain value, written whole as compact JSON with its keys in a fixed
// order; the layout is in state_doc.md beside this header.
//
// Ids (WalId, RowId, SupertableHandleId) are signed 128-bit values written as the 32
// lower-case hex digits of their two's-complement bit pattern.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/manifest/uuid.h"
#include "utils/result.h"
#include "utils/int128.h"

namespace korvel::supertable::wal::state_doc {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The text form of every id type: 32 lower-case hex digits.
std::string id_to_hex(StableId v);
// "id hex must be exactly 32 chars; got {}" / "id hex contains non-hex at byte position {}: {}".
Result<StableId, std::string> id_from_hex(std::string_view text);

// One of the three id types; the tag keeps them apart.
template <class Tag>
struct Id {
  StableId value = 0;
  static Result<Id, std::string> from_hex(std::string_view text) {
    auto v = id_from_hex(text);
    if (!v) return unexpected(std::move(v).error());
    return Id{*v};
  }
  std::string to_hex() const { return id_to_hex(value); }
  auto operator<=>(const Id&) const = default;
  bool operator==(const Id&) const = default;
};
struct WalIdTag {};
struct RowIdTag {};
struct HandleIdTag {};
using WalId = Id<WalIdTag>;
using RowId = Id<RowIdTag>;
using SupertableHandleId = Id<HandleIdTag>;

// "SupertableHandleId(<signed decimal>)".
std::string display_owner(const SupertableHandleId& id);
// A signed 128-bit value in decimal.
std::string int128_decimal(StableId v);
// An unsigned 128-bit value in decimal.
std::string uint128_decimal(UInt128 v);

enum class OpKind { Update, Delete };
enum class WalState { Intent, Appended, Complete };
enum class TombstoneOutcome { Pending, Tombstoned, NotFound };

// Message names: "Update"/"Delete", "Intent"/"Appended"/"Complete".
std::string_view display(OpKind k);
std::string_view display(WalState s);

struct Lease {
  SupertableHandleId owner;
  UtcTime acquired_at;
  UtcTime expires_at;
  bool operator==(const Lease&) const = default;
};

// An inclusive range of reserved row ids.
struct IdSpan {
  RowId first;
  RowId last;
  bool operator==(const IdSpan&) const = default;
};

struct TombstoneEntry {
  RowId target_id;
  TombstoneOutcome outcome = TombstoneOutcome::Pending;
  // Every superfile_id whose sidecar holds the target's bit. On a PENDING entry: the
  // sidecars a run was about to write, so a rerun can tell its own bits from those of
  // another mutation.
  std::vector<manifest::Uuid> tombstoned_in_superfile;
  bool operator==(const TombstoneEntry&) const = default;
};

// One target's bit in one sidecar. In `contested`: a bit another mutation set first in a
// sidecar this document had claimed for the target, so the bit is that mutation's, never
// this one's, even though the claim names the sidecar. In `found_unset`: a claimed bit
// this document saw unset before it wrote any.
struct ContestedMark {
  RowId target_id;
  manifest::Uuid superfile;
  auto operator<=>(const ContestedMark&) const = default;
  bool operator==(const ContestedMark&) const = default;
};

struct WalStateDoc {
  WalId wal_id;
  uint32_t schema_version = 1;  // kept as read, never checked
  OpKind op_kind = OpKind::Delete;
  WalState state = WalState::Intent;
  UtcTime created_at{};
  std::optional<Lease> lease;
  std::string predicate_repr;
  std::vector<RowId> target_ids;
  std::optional<uint32_t> new_row_count;
  std::optional<std::string> new_row_content_hash;  // 64 lower-case hex digits, no prefix
  std::optional<uint32_t> schema_id;
  std::optional<manifest::Uuid> preallocated_superfile_id;
  std::vector<IdSpan> minted_id_spans;
  std::vector<TombstoneEntry> tombstone_progress;
  // The caller's SQL predicate, so any run can resolve the targets again when another
  // mutation replaced or deleted one of them first; absent in documents that predate it.
  std::optional<std::string> predicate;
  // An update that lost its targets to another mutation and is undoing itself: its
  // targets become its own replacement rows.
  bool rolled_back = false;
  // Claimed bits that other mutations set first, recorded by them (ascending, no repeats).
  std::vector<ContestedMark> contested;
  // Claimed bits this document found unset when it read their sidecar after its claim,
  // recorded before it wrote any of them (ascending, no repeats). A bit found set on a
  // rerun is this document's own only if it is listed here and not contested: one set
  // before the claim was stored belongs to a mutation that could not see the claim.
  // None in documents that predate it: every claimed bit counts as found unset.
  std::optional<std::vector<ContestedMark>> found_unset = std::vector<ContestedMark>{};
  bool operator==(const WalStateDoc&) const = default;
};

// The most rows one delete or update may touch; an update's `new_row_count` is bounded
// by it too, so a stored document claiming more new rows is damaged.
inline constexpr uint64_t kMutationRowCap = 100000;

// How many ids `spans` hold, counted without expanding them (saturating at 2^128 - 1);
// none when a span runs backwards (its last id below its first).
std::optional<UInt128> span_id_count(const std::vector<IdSpan>& spans);
// The minted ids of an update, in span order. A stored document may be damaged, so it is
// checked before a single id is expanded: a `new_row_count` past the mutation cap, a
// span that runs backwards, or spans that hold another number of ids than
// `new_row_count` (none counts as 0) refuse the document with the reason.
Result<std::vector<StableId>, std::string> minted_ids(const WalStateDoc& doc);

// Compact JSON, keys in the document's fixed order, absent optionals as null.
std::string serialize(const WalStateDoc& doc);
// The JSON reader's text on failure ("missing field `{}`", "duplicate field `{}`", ...).
Result<WalStateDoc, std::string> parse(std::string_view text);

// RFC 3339 in UTC with the letter Z; the fraction only when not zero (3, 6 or 9 digits).
std::string format_time(UtcTime t);
// Any RFC 3339 date-time with an offset, converted to UTC.
Result<UtcTime, std::string> parse_time(std::string_view text);
// "YYYY-MM-DD HH:MM:SS[.fff] UTC", as lease messages show a time.
std::string display_time(UtcTime t);
// The wall clock now, at nanosecond resolution.
UtcTime utc_now();

}  // namespace korvel::supertable::wal::state_doc
