/*
 * Builds the object key of a superfile entry, compares entries by value, and converts signed
 * 128-bit ids to decimal text and back. Both conversions work on the unsigned magnitude and apply
 * the sign last, so the lowest id, -2^127, passes without signed overflow.
 */
#include "supertable/manifest/superfile_entry.h"
#include "utils/int128.h"

#include <fmt/format.h>

namespace korvel::supertable::manifest {

std::string SuperfileEntry::storage_path() const {
  // superfile_storage_path builds the same key and uri_from_storage_path parses it, so the three
  // must change together.
  if (!stem) return fmt::format("{}/seg-{}{}", "data", uri.to_string(), ".sf.parquet");
  return fmt::format("{}/{}-{}{}", "data", *stem, uri.to_string(), ".sf.parquet");
}

bool SuperfileEntry::operator==(const SuperfileEntry& o) const {
  // Physical schemas compare by content, not by pointer: two separate but equal schemas match, two
  // nulls match, and a null never matches a schema.
  bool ps = (!physical_schema && !o.physical_schema) ||
            (physical_schema && o.physical_schema && *physical_schema == *o.physical_schema);
  return superfile_id == o.superfile_id && uri == o.uri && n_docs == o.n_docs && id_min == o.id_min &&
         id_max == o.id_max && partition_key == o.partition_key && partition_hint == o.partition_hint &&
         scalar_stats == o.scalar_stats && fts_summary == o.fts_summary && vector_summary == o.vector_summary &&
         subsection_offsets == o.subsection_offsets && vector_layout == o.vector_layout &&
         birth_version == o.birth_version && stem == o.stem && ps;
}

std::string int128_to_string(StableId v) {
  UInt128 u = v < 0 ? -static_cast<UInt128>(v) : static_cast<UInt128>(v);
  std::string digits;
  // Running the body at least once makes zero print as "0". Digits come out lowest first: -120
  // collects "021-", which is reversed at the end.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  if (v < 0) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

std::optional<StableId> parse_int128(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // The negative side reaches one further than the positive side, so the sign must be known before
  // the range check.
  const UInt128 limit = neg ? (static_cast<UInt128>(1) << 127)
                                      : (static_cast<UInt128>(1) << 127) - 1;
  UInt128 u = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests u * 10 + d <= limit without computing a value that could wrap. On a small scale, with
    // limit 127 and d = 8, (127 - 8) / 10 is 11, so u = 12 is refused, as 128 would exceed the
    // limit.
    if (u > (limit - d) / 10) return std::nullopt;
    u = u * 10 + d;
  }
  if (neg) return static_cast<StableId>(-u);
  return static_cast<StableId>(u);
}

}  // namespace korvel::supertable::manifest
