// A manifest part object: the entries of a group of superfiles as one bare Avro datum
// of record ManifestPart (format_version, part_id, superfiles), named by the BLAKE3
// digest of its bytes. "3.0" is written; majors 1, 2 and 3 are read, each with its own
// schema generation (1: fields up to birth_version, 2: + stem, 3: + physical_schema).
// The writer stores the datum plain; the reader also accepts it zstd-compressed. The
// full and the routing form of a part differ only in how vector summaries encode.
// Field-by-field notes: manifest_part.md beside this header.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/manifest/encoding/decode_error.h"
#include "supertable/manifest/legacy_names.h"
#include "supertable/manifest/part/content_hash.h"
#include "supertable/manifest/superfile_entry.h"

namespace korvel::supertable::manifest::part {

using PartId = Uuid;

enum class PartForm { Full, Routing };

struct ManifestPart {
  std::string format_version;  // as read; the encoder always writes "3.0"
  PartId part_id;
  std::vector<std::shared_ptr<const SuperfileEntry>> superfiles;
};

class PartParseError {
 public:
  enum class Kind {
    Zstd,
    Avro,
    SchemaMismatch,
    SummaryDecode,
    BadSuperfileId,
    IncompatibleMajorVersion,
    MissingField,
    WrongFieldType,
    UnnormalizedStem,
  };
  static PartParseError make(Kind k, std::string text) { return PartParseError(k, std::move(text)); }
  static PartParseError summary(encoding::DecodeError e) {
    PartParseError p(Kind::SummaryDecode, {});
    p.source_ = std::make_shared<encoding::DecodeError>(std::move(e));
    return p;
  }
  static PartParseError incompatible(std::string got) {
    PartParseError p(Kind::IncompatibleMajorVersion, std::move(got));
    p.supported_ = "3.0";
    return p;
  }
  Kind kind() const { return kind_; }
  // The payload text (field name, stem, message of the failing decoder, or `got`).
  const std::string& text() const { return text_; }
  const std::string& supported() const { return supported_; }
  // SummaryDecode: the summary decoder's error.
  const encoding::DecodeError* source() const { return source_.get(); }
  std::string to_string() const;

 private:
  PartParseError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::string supported_;
  std::shared_ptr<const encoding::DecodeError> source_;
};

// The generation-3 bytes of `part` in `form`. Fails only on a programming fault (a
// value that does not match the schema, a stripped centroid set), with an
// "invariant: " text.
Result<std::string, std::string> encode_with_mode(const ManifestPart& part, PartForm form);

// Decodes a part (plain or zstd-framed). Inline open-blob payloads are charged to
// `budget`; `legacy` is handed to the statistics and summary decoders.
Result<ManifestPart, PartParseError> decode_with_blob_budget(std::span<const uint8_t> bytes, BlobBudget& budget,
                                                            const LegacyNames* legacy);

// The schema JSON text of generation 1, 2 or 3 (for tools and tests).
std::string_view schema_text(int generation);

}  // namespace korvel::supertable::manifest::part
