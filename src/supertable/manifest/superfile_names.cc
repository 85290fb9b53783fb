/*
 * Builds object keys and cache file names from a superfile's locator and parses them back. The
 * download and holed names extend cache_filename, and their parsers strip the extra ending before
 * reading the UUID between "seg-" and the common suffix. Because the endings differ, a name of one
 * cache form is rejected by the parsers of the other two. A name that does not fit gives none
 * rather than an error, so a scan can try the parsers in turn.
 */
#include "supertable/manifest/superfile_names.h"

#include <fmt/format.h>

namespace korvel::supertable::manifest {

namespace {
constexpr std::string_view kSuffix = ".sf.parquet";
constexpr std::string_view kSeg = "seg-";
constexpr std::string_view kHole = ".hole";
constexpr std::string_view kTmp = ".tmp";
// 32 hexadecimal digits and 4 hyphens.
constexpr size_t kHyphenated = 36;

std::optional<SuperfileUri> parse_uuid(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u) return std::nullopt;
  return SuperfileUri{*u};
}
bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::string superfile_storage_path(const SuperfileUri& uri, const std::optional<std::string>& stem) {
  if (!stem) return fmt::format("{}/seg-{}{}", "data", uri.to_string(), kSuffix);
  return fmt::format("{}/{}-{}{}", "data", *stem, uri.to_string(), kSuffix);
}

std::optional<SuperfileUri> uri_from_storage_path(std::string_view key) {
  if (key.size() < 5 || !key.starts_with("data/")) return std::nullopt;
  std::string_view name = key.substr(5);
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view body = name.substr(0, name.size() - kSuffix.size());
  if (body.size() < 4) return std::nullopt;
  // Tried before the stem form. A stem that is itself "seg" produces the same key as no stem, and
  // either way the same locator comes back.
  if (body.starts_with(kSeg)) return parse_uuid(body.substr(kSeg.size()));
  // A stem form needs at least the hyphen before the UUID, so `at` is 1 or more and body[at - 1]
  // below is in range.
  if (body.size() <= kHyphenated) return std::nullopt;
  // The UUID is cut off by its fixed width because it contains hyphens itself. The stem form
  // therefore needs the 36-character text, while the "seg-" form passes whatever follows the
  // prefix to the UUID parser.
  const size_t at = body.size() - kHyphenated;
  // A continuation byte here means the cut falls inside a multi-byte character, so the tail cannot
  // be a UUID.
  if (is_utf8_continuation(static_cast<unsigned char>(body[at]))) return std::nullopt;
  if (body[at - 1] != '-') return std::nullopt;
  return parse_uuid(body.substr(at));
}

std::string cache_filename(const SuperfileUri& uri) { return fmt::format("seg-{}{}", uri.to_string(), kSuffix); }
std::string cache_tmp_filename(const SuperfileUri& uri, uint64_t counter) {
  return fmt::format("{}.{}{}", cache_filename(uri), counter, kTmp);
}
std::string cache_hole_filename(const SuperfileUri& uri) { return fmt::format("{}{}", cache_filename(uri), kHole); }

std::optional<SuperfileUri> uri_from_cache_filename(std::string_view name) {
  // 15 is the 4 characters of "seg-" plus the 11 of ".sf.parquet"; the check keeps the length
  // subtraction below from wrapping.
  if (!name.starts_with(kSeg) || name.size() < 15 || !name.ends_with(kSuffix)) return std::nullopt;
  return parse_uuid(name.substr(kSeg.size(), name.size() - kSeg.size() - kSuffix.size()));
}

std::optional<SuperfileUri> uri_from_cache_tmp_filename(std::string_view name) {
  if (!name.ends_with(kTmp)) return std::nullopt;
  name.remove_suffix(kTmp.size());
  const size_t dot = name.rfind('.');
  // Drops the counter only if the text after the last dot is all digits. "seg-<uuid>.sf.parquet.7"
  // loses ".7", whereas in the bare form the last dot precedes "parquet" and the name stays whole.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string_view digits = name.substr(dot + 1);
    bool all_digits = true;
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) name = name.substr(0, dot);
  }
  return uri_from_cache_filename(name);
}

std::optional<SuperfileUri> uri_from_cache_hole_filename(std::string_view name) {
  // 20 is the 15 characters of the shortest whole-copy name plus the 5 of ".hole".
  if (!name.ends_with(kHole) || !name.starts_with(kSeg) || name.size() < 20) return std::nullopt;
  name.remove_suffix(kHole.size());
  if (!name.ends_with(kSuffix)) return std::nullopt;
  return parse_uuid(name.substr(kSeg.size(), name.size() - kSeg.size() - kSuffix.size()));
}

std::string debug_string(const SuperfileUri& uri) { return fmt::format("SuperfileUri({})", uri.to_string()); }

}  // namespace korvel::supertable::manifest
