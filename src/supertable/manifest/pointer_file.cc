/*
 * Parses, renders and fetches the small text object that names the current manifest by id, URI and
 * content hash. read_pointer gets the object from storage and hands its bytes to
 * PointerFile::from_bytes, keeping the etag from the same read. get_current_manifest_etag builds
 * on that and releases the etag only if the pointer still names the snapshot's manifest.
 */
#include "utils/quoted.h"
#include "supertable/manifest/pointer_file.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "storage/storage_provider.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "utils/utf8.h"

namespace korvel::supertable::manifest {

namespace {

// Accepts decimal digits with one optional leading '+'; a lone '+' is an invalid digit.
Result<uint64_t, std::string> parse_u64(std::string_view v) {
  if (v.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = v;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return unexpected(std::string("invalid digit found in string"));
  uint64_t out = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return unexpected(std::string("invalid digit found in string"));
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so out never wraps. With out at 1844674407370955161, a next digit
    // of 5 gives exactly the 64-bit maximum, while 6 sets the flag. The loop runs on after an
    // overflow so that a later non-digit is still reported as an invalid digit.
    if (out > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    else out = out * 10 + d;
  }
  if (overflow) return unexpected(std::string("number too large to fit in target type"));
  return out;
}

}  // namespace

// Lines may come in any order and blank ones are skipped. Unknown keys are ignored, but a line
// without '=' fails the parse. If a key is repeated, the last valid value wins, while an invalid
// one fails at once. All three known keys are required.
Result<PointerFile, ManifestLoadError> PointerFile::from_bytes(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto bad = utils::utf8_problem(text))
    return unexpected(ManifestLoadError::pointer_parse("not utf-8: " + bad->to_string()));
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    // Accepts CRLF line ends; otherwise the '\r' would become part of the value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  std::optional<uint64_t> id;
  std::optional<std::string> uri;
  std::optional<part::ContentHash> hash;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    // Splits at the first '=', so a URI may itself contain that character.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return unexpected(ManifestLoadError::pointer_parse("no '=' in line: " + utils::quoted(line)));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "manifest_id") {
      auto n = parse_u64(value);
      if (!n) return unexpected(ManifestLoadError::pointer_parse("manifest_id: " + n.error()));
      id = *n;
    } else if (key == "manifest_uri") {
      uri = std::string(value);
    } else if (key == "content_hash") {
      if (!value.starts_with("blake3:"))
        return unexpected(
            ManifestLoadError::pointer_parse(fmt::format("content_hash missing 'blake3:' prefix: {}", value)));
      // Skips the 7 characters of "blake3:". The 64 hex digits left are the 32 bytes of a BLAKE3
      // digest.
      const std::string_view hex = value.substr(7);
      if (hex.size() != 64)
        return unexpected(
            ManifestLoadError::pointer_parse(fmt::format("content_hash hex must be {} chars; got {}", 64, hex.size())));
      auto h = part::ContentHash::from_hex(hex);
      if (!h) return unexpected(ManifestLoadError::pointer_parse(fmt::format("content_hash hex: {}", hex)));
      hash = *h;
    }
  }
  if (!id) return unexpected(ManifestLoadError::pointer_parse("missing manifest_id"));
  if (!uri) return unexpected(ManifestLoadError::pointer_parse("missing manifest_uri"));
  if (!hash) return unexpected(ManifestLoadError::pointer_parse("missing content_hash"));
  return PointerFile{*id, std::move(*uri), *hash};
}

// Writes the form from_bytes reads, including the "blake3:" prefix that the parser insists on.
std::string PointerFile::render() const {
  return fmt::format("manifest_id={}\nmanifest_uri={}\ncontent_hash=blake3:{}\n", manifest_id, manifest_uri,
                     content_hash.to_hex());
}

Result<std::optional<PointerRead>, ManifestLoadError> read_pointer(storage::StorageProvider& storage) {
  auto got = storage.get(kPointerKey);
  if (!got) {
    // A missing object is a normal answer here, an empty optional, so callers can tell absence
    // from a failed read.
    if (got.error().is(storage::StorageError::Kind::NotFound)) return std::optional<PointerRead>{};
    return unexpected(ManifestLoadError::storage(std::move(got).error()));
  }
  KORVEL_TRY_ASSIGN(PointerFile p, PointerFile::from_bytes(got->bytes.span()));
  // Bytes and etag come from one get, so the etag belongs to exactly the content that was parsed.
  return std::optional<PointerRead>(PointerRead{std::move(p), std::move(got->meta.etag)});
}

Result<std::optional<std::string>, error::CommitError> get_current_manifest_etag(storage::StorageProvider& storage,
                                                                              const ManifestSnapshot& snapshot) {
  using error::CommitError;
  auto r = read_pointer(storage);
  if (!r) {
    // A storage failure keeps its kind: a transient outage must not read as corruption.
    if (r.error().kind() == ManifestLoadError::Kind::Storage && r.error().storage_error())
      return unexpected(CommitError::storage(to_lower(*r.error().storage_error())));
    return unexpected(CommitError::make(CommitError::Kind::PointerParse, r.error().to_string()));
  }
  if (!*r) return unexpected(CommitError::make(CommitError::Kind::PointerDeleted));
  if (!snapshot.manifest()) return std::optional<std::string>{};
  // An equal id means the pointer has not moved since the snapshot, so its etag can be returned.
  // Any other id, higher or lower, ends in RetriesExhausted.
  if ((*r)->pointer.manifest_id == snapshot.manifest()->manifest_id) return std::move((*r)->etag);
  return unexpected(CommitError::make(CommitError::Kind::RetriesExhausted));
}

}  // namespace korvel::supertable::manifest
