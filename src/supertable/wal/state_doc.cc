/*
 * Converts write-ahead state documents to and from JSON, together with the ids and times inside
 * them. serialize emits the keys in a fixed order; parse checks that the required keys exist and
 * then passes each value through a small typed reader, where the first error text ends the parse.
 * Ids are stored as hex and times as RFC 3339 text. Id spans are stored compactly, and minted_ids
 * expands them after checking them against the row count.
 */
#include "supertable/wal/state_doc.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "utils/json_strict.h"
#include "utils/int128.h"

namespace korvel::supertable::wal::state_doc {

namespace {

using json = nlohmann::json;
using std::chrono::nanoseconds;

// Accepts both cases, although id_to_hex writes lower case; -1 marks any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pair read as an unsigned hex byte; "+7" reads as 7, as an unsigned integer parse would.
std::optional<uint8_t> hex_pair(char a, char b) {
  if (a == '+') {
    const int v = hex_value(b);
    return v < 0 ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(v));
  }
  const int hi = hex_value(a), lo = hex_value(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

// These tables are indexed by the enums' numeric values when writing, and the found index is cast
// back when reading. Their order must therefore follow the enumerators, and the texts are stored
// data.
constexpr std::array<const char*, 3> kOutcomes = {"PENDING", "TOMBSTONED", "NOTFOUND"};
constexpr std::array<const char*, 3> kStates = {"INTENT", "APPENDED", "COMPLETE"};
constexpr std::array<const char*, 2> kOps = {"UPDATE", "DELETE"};

// ---- reading helpers: every type check returns the reader's text, never throws ----

std::string type_error(std::string_view key, std::string_view want) {
  return fmt::format("invalid type for `{}`: expected {}", key, want);
}

// The type is tested first because get<>() throws on a mismatch.
Result<std::string, std::string> get_string(const json& v, std::string_view key) {
  if (!v.is_string()) return unexpected(type_error(key, "a string"));
  return v.get<std::string>();
}

Result<uint32_t, std::string> get_u32(const json& v, std::string_view key) {
  // The second clause admits a non-negative value held in signed form. Floating-point numbers fail
  // both tests, so 3.0 is refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    return unexpected(type_error(key, "an unsigned 32-bit number"));
  // Widened to 64 bits so the range test sees the real value: 4294967295 passes and 4294967296 is
  // refused.
  const uint64_t n = v.get<uint64_t>();
  if (n > UINT32_MAX) return unexpected(fmt::format("invalid value for `{}`: {} does not fit in u32", key, n));
  return static_cast<uint32_t>(n);
}

template <class IdT>
Result<IdT, std::string> get_id(const json& v, std::string_view key) {
  KORVEL_TRY_ASSIGN(auto s, get_string(v, key));
  return IdT::from_hex(s);
}

Result<UtcTime, std::string> get_time(const json& v, std::string_view key) {
  KORVEL_TRY_ASSIGN(auto s, get_string(v, key));
  return parse_time(s);
}

Result<manifest::Uuid, std::string> get_uuid(const json& v, std::string_view key) {
  KORVEL_TRY_ASSIGN(auto s, get_string(v, key));
  return manifest::Uuid::parse(s);
}

// Returns the position in the table, which callers cast to the enum. The match is exact, so
// "intent" is not "INTENT".
template <size_t N>
Result<size_t, std::string> get_enum(const json& v, std::string_view key, const std::array<const char*, N>& names) {
  KORVEL_TRY_ASSIGN(auto s, get_string(v, key));
  for (size_t i = 0; i < N; ++i)
    if (s == names[i]) return i;
  return unexpected(fmt::format("unknown variant `{}` for `{}`", s, key));
}

// Treats a missing key and an explicit null alike. The pointer refers into obj and is valid only
// while obj lives unchanged.
const json* optional_key(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Missing keys are reported in key order, before any value is looked at.
Result<void, std::string> check_required(const json& obj, std::initializer_list<const char*> keys) {
  // Only presence is tested: a required key holding null passes here and fails later at its type
  // check.
  for (const char* k : keys)
    if (!obj.contains(k)) return unexpected(fmt::format("missing field `{}`", k));
  return {};
}

Result<Lease, std::string> read_lease(const json& v) {
  if (!v.is_object()) return unexpected(type_error("lease", "an object"));
  // Indexing a const json with a missing key is undefined behaviour, so this check must precede
  // the reads below. The other object readers follow the same order.
  KORVEL_TRY(check_required(v, {"owner", "acquired_at", "expires_at"}));
  Lease l;
  KORVEL_TRY_ASSIGN(l.owner, get_id<SupertableHandleId>(v["owner"], "owner"));
  KORVEL_TRY_ASSIGN(l.acquired_at, get_time(v["acquired_at"], "acquired_at"));
  KORVEL_TRY_ASSIGN(l.expires_at, get_time(v["expires_at"], "expires_at"));
  return l;
}

// Does not compare first with last; span_id_count and minted_ids handle a span that runs
// backwards.
Result<IdSpan, std::string> read_span(const json& v) {
  if (!v.is_object()) return unexpected(type_error("minted_id_spans", "an object"));
  KORVEL_TRY(check_required(v, {"first", "last"}));
  IdSpan s;
  KORVEL_TRY_ASSIGN(s.first, get_id<RowId>(v["first"], "first"));
  KORVEL_TRY_ASSIGN(s.last, get_id<RowId>(v["last"], "last"));
  return s;
}

Result<TombstoneEntry, std::string> read_entry(const json& v) {
  if (!v.is_object()) return unexpected(type_error("tombstone_progress", "an object"));
  KORVEL_TRY(check_required(v, {"target_id", "outcome"}));
  TombstoneEntry e;
  KORVEL_TRY_ASSIGN(e.target_id, get_id<RowId>(v["target_id"], "target_id"));
  KORVEL_TRY_ASSIGN(auto o, get_enum(v["outcome"], "outcome", kOutcomes));
  e.outcome = static_cast<TombstoneOutcome>(o);
  if (const json* s = optional_key(v, "tombstoned_in_superfile")) {
    // Accepts both forms that serialize writes, one string or an array. An empty array gives the
    // same empty list as null.
    if (s->is_array()) {
      for (const auto& item : *s) {
        KORVEL_TRY_ASSIGN(auto u, get_uuid(item, "tombstoned_in_superfile"));
        e.tombstoned_in_superfile.push_back(u);
      }
    } else {
      KORVEL_TRY_ASSIGN(auto u, get_uuid(*s, "tombstoned_in_superfile"));
      e.tombstoned_in_superfile.push_back(u);
    }
  }
  return e;
}

// The key is a parameter because the contested and found_unset lists share this reader and errors
// must name the right one.
Result<ContestedMark, std::string> read_mark(const json& v, std::string_view key) {
  if (!v.is_object()) return unexpected(type_error(key, "an object"));
  KORVEL_TRY(check_required(v, {"target_id", "superfile"}));
  ContestedMark m;
  KORVEL_TRY_ASSIGN(m.target_id, get_id<RowId>(v["target_id"], "target_id"));
  KORVEL_TRY_ASSIGN(m.superfile, get_uuid(v["superfile"], "superfile"));
  return m;
}

// The first element that fails ends the read, and the elements gathered so far are dropped.
template <class T, class F>
Result<std::vector<T>, std::string> read_array(const json& v, std::string_view key, F&& one) {
  if (!v.is_array()) return unexpected(type_error(key, "an array"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    KORVEL_TRY_ASSIGN(auto x, one(item));
    out.push_back(std::move(x));
  }
  return out;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::chrono::sys_days to_days(int y, unsigned m, unsigned d) {
  // Does no validation itself; parse_time calls ok() on the date before coming here.
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}

}  // namespace

// Writes the two's complement bits as two zero-padded halves, always 32 digits: 1 becomes 31 zeros
// and a 1, and -1 becomes 32 f's.
std::string id_to_hex(StableId v) {
  const auto u = static_cast<UInt128>(v);
  return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(u >> 64), static_cast<uint64_t>(u));
}

Result<StableId, std::string> id_from_hex(std::string_view text) {
  // The fixed length keeps text[i + 1] in range and makes the sixteen bytes fill the 128 bits
  // exactly.
  if (text.size() != 32) return unexpected(fmt::format("id hex must be exactly 32 chars; got {}", text.size()));
  UInt128 v = 0;
  for (size_t i = 0; i < 32; i += 2) {
    auto b = hex_pair(text[i], text[i + 1]);
    if (!b) return unexpected(fmt::format("id hex contains non-hex at byte position {}: \"{}\"", i, text.substr(i, 2)));
    // The first pair ends up highest: a text ending in "0102" after zeros gives 1 * 256 + 2 = 258.
    v = (v << 8) | *b;
  }
  return static_cast<StableId>(v);
}

std::string uint128_decimal(UInt128 u) {
  // The loop below would yield an empty string for zero.
  if (u == 0) return "0";
  std::string out;
  while (u != 0) {
    // Digits come out lowest first, so 120 is collected as "021" and then reversed.
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string int128_decimal(StableId v) {
  if (v >= 0) return uint128_decimal(static_cast<UInt128>(v));
  // Negates in unsigned arithmetic because the magnitude of the smallest value, 2^127, does not
  // fit the signed type.
  return "-" + uint128_decimal(static_cast<UInt128>(0) - static_cast<UInt128>(v));
}

// Gives no count if a span runs backwards, and stays at the largest 128-bit value instead of
// wrapping. Overlapping spans are counted separately, so a shared id counts twice.
std::optional<UInt128> span_id_count(const std::vector<IdSpan>& spans) {
  constexpr auto kMax = ~static_cast<UInt128>(0);
  UInt128 total = 0;
  for (const auto& s : spans) {
    if (s.last.value < s.first.value) return std::nullopt;
    // last - first fits the unsigned range; one more id overflows only for the whole range.
    const auto gap = static_cast<UInt128>(s.last.value) - static_cast<UInt128>(s.first.value);
    // A span from -2 to 3 has a gap of 5 and so holds 6 ids.
    const auto n = gap == kMax ? kMax : gap + 1;
    // Compares against the room left, since testing total + n directly could wrap first.
    total = n > kMax - total ? kMax : total + n;
  }
  return total;
}

// Checks run before any expansion: the cap, the direction of each span, then the total. This
// bounds both the reservation and the loop by the mutation cap, even when a stored span covers a
// huge range. An absent new_row_count counts as 0, so the spans must then be empty.
Result<std::vector<StableId>, std::string> minted_ids(const WalStateDoc& doc) {
  const uint32_t expected = doc.new_row_count.value_or(0);
  if (expected > kMutationRowCap)
    return unexpected(fmt::format("new_row_count ({}) exceeds the mutation cap ({})", expected, kMutationRowCap));
  for (const auto& s : doc.minted_id_spans)
    if (s.last.value < s.first.value)
      return unexpected(fmt::format("minted_id_spans: the span {}..{} runs backwards", s.first.to_hex(), s.last.to_hex()));
  // The fallback is not reached, because backward spans were refused above.
  const UInt128 counted = span_id_count(doc.minted_id_spans).value_or(0);
  if (counted != expected)
    return unexpected(fmt::format("minted_id_spans hold {} ids, not new_row_count ({})", uint128_decimal(counted), expected));
  std::vector<StableId> ids;
  ids.reserve(expected);
  for (const auto& s : doc.minted_id_spans)
    // Stops at the span's last id rather than stepping past it: the last may be the largest id.
    for (StableId v = s.first.value;; ++v) {
      ids.push_back(v);
      if (v == s.last.value) break;
    }
  return ids;
}

std::string display_owner(const SupertableHandleId& id) {
  return fmt::format("SupertableHandleId({})", int128_decimal(id.value));
}

// Names for messages only; the document stores the upper-case texts from the tables.
std::string_view display(OpKind k) { return k == OpKind::Update ? "Update" : "Delete"; }
std::string_view display(WalState s) {
  switch (s) {
    case WalState::Intent: return "Intent";
    case WalState::Appended: return "Appended";
    case WalState::Complete: return "Complete";
  }
  return "Intent";
}

UtcTime utc_now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

namespace {
// Date and time of day without the zone, and the fraction digits ("" when zero).
std::pair<std::string, std::string> split_time(UtcTime t) {
  // floor rounds towards the past, so times before 1970 keep the right date: one second before the
  // epoch is day -1 with 86399 s left over.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(days);
  const auto rest = t - days;
  const std::chrono::hh_mm_ss<nanoseconds> hms(rest);
  const int y = static_cast<int>(ymd.year());
  std::string year = (y >= 0 && y <= 9999) ? fmt::format("{:04d}", y) : fmt::format("{:+05d}", y);
  std::string base = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                 hms.seconds().count());
  const int64_t ns = hms.subseconds().count();
  std::string frac;
  if (ns != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500000000 ns gives "500", 250000
    // gives "000250" and 1500 gives "000001500".
    if (ns % 1000000 == 0) frac = fmt::format("{:03d}", ns / 1000000);
    else if (ns % 1000 == 0) frac = fmt::format("{:06d}", ns / 1000);
    else frac = fmt::format("{:09d}", ns);
  }
  return {std::move(base), std::move(frac)};
}
}  // namespace

std::string format_time(UtcTime t) {
  auto [base, frac] = split_time(t);
  return frac.empty() ? base + "Z" : base + "." + frac + "Z";
}

std::string display_time(UtcTime t) {
  auto [base, frac] = split_time(t);
  base[base.find('T')] = ' ';
  return frac.empty() ? base + " UTC" : base + "." + frac + " UTC";
}

Result<UtcTime, std::string> parse_time(std::string_view s) {
  auto bad = [&] { return unexpected(fmt::format("invalid RFC 3339 date-time: \"{}\"", s)); };
  // Reads exactly n digits and refuses signs and spaces. The bounds test lets callers probe past
  // the end of the text.
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // Nineteen characters of date and time plus at least one for the zone; the fixed positions
  // indexed below rely on this.
  if (s.size() < 20) return bad();
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), se = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return bad();
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad();
  const std::chrono::year_month_day ymd(std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d)));
  // Second 60 is accepted for leap seconds and carries over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day. ok() refuses dates such as 30 February.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return bad();
  size_t at = 19;
  int64_t ns = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are consumed but dropped without rounding.
      if (n < 9) ns = ns * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250000000.
    for (size_t i = n; i < 9; ++i) ns *= 10;
  }
  // A zone is mandatory, and this test also guards the read of s[at] below.
  if (at >= s.size()) return bad();
  int64_t offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return bad();
    offset_minutes = (*oh * 60 + *om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad();
  }
  if (at != s.size()) return bad();
  UtcTime t = to_days(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) + std::chrono::hours(*h) +
              std::chrono::minutes(*mi) + std::chrono::seconds(*se) + nanoseconds(ns);
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00+02:00 has 120
  // minutes and becomes 10:00 UTC.
  return t - std::chrono::minutes(offset_minutes);
}

namespace {
nlohmann::ordered_json marks_json(const std::vector<ContestedMark>& marks) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& m : marks) {
    nlohmann::ordered_json o;
    o["target_id"] = m.target_id.to_hex();
    o["superfile"] = m.superfile.to_string();
    out.push_back(std::move(o));
  }
  return out;
}
}  // namespace

// Unset optional fields are written as null, not left out, so every document carries the same
// top-level keys.
std::string serialize(const WalStateDoc& doc) {
  // nlohmann's ordered_json keeps insertion order, which is the document's key order.
  nlohmann::ordered_json j;
  j["wal_id"] = doc.wal_id.to_hex();
  j["schema_version"] = doc.schema_version;
  j["op_kind"] = kOps[static_cast<size_t>(doc.op_kind)];
  j["state"] = kStates[static_cast<size_t>(doc.state)];
  j["created_at"] = format_time(doc.created_at);
  if (doc.lease) {
    nlohmann::ordered_json l;
    l["owner"] = doc.lease->owner.to_hex();
    l["acquired_at"] = format_time(doc.lease->acquired_at);
    l["expires_at"] = format_time(doc.lease->expires_at);
    j["lease"] = std::move(l);
  } else {
    j["lease"] = nullptr;
  }
  j["predicate_repr"] = doc.predicate_repr;
  auto targets = nlohmann::ordered_json::array();
  for (const auto& t : doc.target_ids) targets.push_back(t.to_hex());
  j["target_ids"] = std::move(targets);
  // Both branches are wrapped explicitly because the conditional operator needs one common type.
  j["new_row_count"] = doc.new_row_count ? nlohmann::ordered_json(*doc.new_row_count) : nlohmann::ordered_json(nullptr);
  j["new_row_content_hash"] =
      doc.new_row_content_hash ? nlohmann::ordered_json(*doc.new_row_content_hash) : nlohmann::ordered_json(nullptr);
  j["schema_id"] = doc.schema_id ? nlohmann::ordered_json(*doc.schema_id) : nlohmann::ordered_json(nullptr);
  j["preallocated_superfile_id"] = doc.preallocated_superfile_id
                                       ? nlohmann::ordered_json(doc.preallocated_superfile_id->to_string())
                                       : nlohmann::ordered_json(nullptr);
  auto spans = nlohmann::ordered_json::array();
  for (const auto& s : doc.minted_id_spans) {
    nlohmann::ordered_json o;
    o["first"] = s.first.to_hex();
    o["last"] = s.last.to_hex();
    spans.push_back(std::move(o));
  }
  j["minted_id_spans"] = std::move(spans);
  auto progress = nlohmann::ordered_json::array();
  for (const auto& e : doc.tombstone_progress) {
    nlohmann::ordered_json o;
    o["target_id"] = e.target_id.to_hex();
    o["outcome"] = kOutcomes[static_cast<size_t>(e.outcome)];
    // One copy keeps the single-string form older readers expect; several are an array.
    const auto& in = e.tombstoned_in_superfile;
    if (in.empty()) {
      o["tombstoned_in_superfile"] = nullptr;
    } else if (in.size() == 1) {
      o["tombstoned_in_superfile"] = in.front().to_string();
    } else {
      auto all = nlohmann::ordered_json::array();
      for (const auto& u : in) all.push_back(u.to_string());
      o["tombstoned_in_superfile"] = std::move(all);
    }
    progress.push_back(std::move(o));
  }
  j["tombstone_progress"] = std::move(progress);
  j["predicate"] = doc.predicate ? nlohmann::ordered_json(*doc.predicate) : nlohmann::ordered_json(nullptr);
  j["rolled_back"] = doc.rolled_back;
  j["contested"] = marks_json(doc.contested);
  // Null and an empty array mean different things here: no list was recorded, or a list with no
  // marks. parse keeps the distinction.
  j["found_unset"] = doc.found_unset ? marks_json(*doc.found_unset) : nlohmann::ordered_json(nullptr);
  // dump() throws on a string that is not valid UTF-8, so the predicate texts and the hash must be
  // valid UTF-8.
  return j.dump();
}

Result<WalStateDoc, std::string> parse(std::string_view text) {
  KORVEL_TRY_ASSIGN(json j, utils::parse_json_unique_keys(text));
  // Must come first, since the key lookups below need an object.
  if (!j.is_object()) return unexpected(std::string("invalid type: expected a JSON object"));
  KORVEL_TRY(check_required(j, {"wal_id", "schema_version", "op_kind", "state", "created_at"}));
  // `lease` is optional and sits between the required keys in key order.
  KORVEL_TRY(check_required(j, {"predicate_repr", "target_ids"}));
  KORVEL_TRY(check_required(j, {"tombstone_progress"}));
  WalStateDoc d;
  KORVEL_TRY_ASSIGN(d.wal_id, get_id<WalId>(j["wal_id"], "wal_id"));
  KORVEL_TRY_ASSIGN(d.schema_version, get_u32(j["schema_version"], "schema_version"));
  KORVEL_TRY_ASSIGN(auto op, get_enum(j["op_kind"], "op_kind", kOps));
  d.op_kind = static_cast<OpKind>(op);
  KORVEL_TRY_ASSIGN(auto st, get_enum(j["state"], "state", kStates));
  d.state = static_cast<WalState>(st);
  KORVEL_TRY_ASSIGN(d.created_at, get_time(j["created_at"], "created_at"));
  if (const json* l = optional_key(j, "lease")) {
    KORVEL_TRY_ASSIGN(auto lease, read_lease(*l));
    d.lease = lease;
  }
  KORVEL_TRY_ASSIGN(d.predicate_repr, get_string(j["predicate_repr"], "predicate_repr"));
  KORVEL_TRY_ASSIGN(d.target_ids, read_array<RowId>(j["target_ids"], "target_ids",
                                                    [](const json& v) { return get_id<RowId>(v, "target_ids"); }));
  if (const json* n = optional_key(j, "new_row_count")) {
    KORVEL_TRY_ASSIGN(auto v, get_u32(*n, "new_row_count"));
    d.new_row_count = v;
  }
  if (const json* h = optional_key(j, "new_row_content_hash")) {
    KORVEL_TRY_ASSIGN(auto v, get_string(*h, "new_row_content_hash"));
    d.new_row_content_hash = std::move(v);
  }
  if (const json* s = optional_key(j, "schema_id")) {
    KORVEL_TRY_ASSIGN(auto v, get_u32(*s, "schema_id"));
    d.schema_id = v;
  }
  if (const json* p = optional_key(j, "preallocated_superfile_id")) {
    KORVEL_TRY_ASSIGN(auto v, get_uuid(*p, "preallocated_superfile_id"));
    d.preallocated_superfile_id = v;
  }
  // Uses find instead of optional_key: a missing key keeps the default, but an explicit null is
  // refused as not being an array. rolled_back below treats null just as strictly.
  if (auto it = j.find("minted_id_spans"); it != j.end()) {
    KORVEL_TRY_ASSIGN(d.minted_id_spans, read_array<IdSpan>(*it, "minted_id_spans", read_span));
  }
  KORVEL_TRY_ASSIGN(d.tombstone_progress,
                    read_array<TombstoneEntry>(j["tombstone_progress"], "tombstone_progress", read_entry));
  if (const json* p = optional_key(j, "predicate")) {
    KORVEL_TRY_ASSIGN(auto v, get_string(*p, "predicate"));
    d.predicate = std::move(v);
  }
  if (auto it = j.find("rolled_back"); it != j.end()) {
    if (!it->is_boolean()) return unexpected(type_error("rolled_back", "a boolean"));
    d.rolled_back = it->get<bool>();
  }
  if (const json* c = optional_key(j, "contested")) {
    KORVEL_TRY_ASSIGN(d.contested, read_array<ContestedMark>(*c, "contested", [](const json& v) { return read_mark(v, "contested"); }));
  }
  // Clears whatever the default holds, so a missing or null key surely reads as no list.
  d.found_unset.reset();
  if (const json* f = optional_key(j, "found_unset")) {
    KORVEL_TRY_ASSIGN(d.found_unset, read_array<ContestedMark>(*f, "found_unset", [](const json& v) {
      return read_mark(v, "found_unset");
    }));
  }
  return d;
}

}  // namespace korvel::supertable::wal::state_doc
