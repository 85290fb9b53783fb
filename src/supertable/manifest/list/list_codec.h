// The manifest list document (JSON, "2.0" written, majors 1 and 2 read): writer,
// strict reader and validation. The layout is fixed member by member (see
// list_document.md beside this header): two-space pretty print, members in their fixed
// order, maps in byte-wise key order (split_checks in numeric order), content hashes as
// "blake3:" + 64 hex digits, binary values as canonical base64, UUIDs hyphenated
// lower-case, 128-bit ids as decimal texts. The reader refuses duplicate keys, trailing
// content and invalid UTF-8, skips unknown members, and decodes every nested payload
// once.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "supertable/manifest/legacy_names.h"
#include "supertable/manifest/list/list_error.h"
#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/list/manifest_dto.h"

namespace korvel::supertable::manifest::list {

struct ListDecodeOptions {
  // The per-cell floor of fine probes, taken when a routing object holds 0 (the table
  // options carry the configured value).
  uint64_t fine_nprobe_floor = 4;
};

Result<std::string, ListEncodeError> encode(const Manifest& manifest);
Result<Manifest, ListParseError> decode(std::span<const uint8_t> bytes, const LegacyNames& legacy,
                                        const ListDecodeOptions& options = {});
Result<ManifestPartEntryDto, ListEncodeError> entry_to_dto(const ManifestPartEntry& entry);
// "blake3:" followed by exactly 64 hexadecimal digits (either case).
Result<part::ContentHash, ListParseError> decode_hash(std::string_view text);
// Base64 of the one-value stream of `array` in a column named `name`.
Result<std::string, ListEncodeError> encode_scalar_array(std::string_view name, const char* label,
                                                         const std::shared_ptr<arrow::Array>& array);
// Reads the document into its records (JSON-type checks only).
Result<ManifestDto, ListParseError> parse_dto(std::span<const uint8_t> bytes);
// Checks and decodes every value of the document.
Result<Manifest, ListParseError> list_from_dto(ManifestDto dto, const LegacyNames& legacy,
                                               const ListDecodeOptions& options = {});

}  // namespace korvel::supertable::manifest::list
