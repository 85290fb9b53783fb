/*
 * Checks the pointer text format in both directions, and how load errors surface to callers. One
 * test renders a pointer to its exact text and parses differently laid out texts back to an equal
 * value, another pins the message for each malformed text, and the last converts load errors to
 * engine errors. Everything works on literals in memory, so no fixture or storage is needed.
 */
#include <gtest/gtest.h>

#include "utils/korvel_error.h"
#include "storage/storage_error.h"
#include "supertable/manifest/manifest_load_error.h"
#include "supertable/manifest/pointer_file.h"

namespace korvel::supertable::manifest {
namespace {

// Exactly 64 digits, four runs of sixteen. The length matters: cases below drop or add a character
// to reach 63 and 65.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Views the text's bytes in place with an explicit length, so bytes that are not valid UTF-8 reach
// the parser unchanged.
Result<PointerFile, ManifestLoadError> parse(std::string_view text) {
  return PointerFile::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(SnapshotPointer, RenderAndEquivalentForms) {
  PointerFile p{7, "manifest/manifest-000007.json", *part::ContentHash::from_hex(kHex)};
  const std::string text = p.render();
  EXPECT_EQ(text, "manifest_id=7\nmanifest_uri=manifest/manifest-000007.json\ncontent_hash=blake3:" + kHex + "\n");
  std::string upper = kHex;
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each text relaxes something: CRLF line ends; blank lines, another key order, no final newline
  // and "+007" for 7; then an unknown key that differs only in case, a repeated manifest_uri whose
  // last value wins, and upper-case digits.
  const std::vector<std::string> same = {
      text,
      "manifest_id=7\r\nmanifest_uri=manifest/manifest-000007.json\r\ncontent_hash=blake3:" + kHex + "\r\n",
      "\n\ncontent_hash=blake3:" + kHex + "\n\nmanifest_uri=manifest/manifest-000007.json\nmanifest_id=+007",
      "Manifest_Id=9\nmanifest_id=7\nmanifest_uri=x\nmanifest_uri=manifest/manifest-000007.json\ncontent_hash=blake3:" +
          upper,
  };
  for (const auto& s : same) {
    auto r = parse(s);
    ASSERT_TRUE(r) << s << ": " << r.error().to_string();
    EXPECT_EQ(*r, p) << s;
  }
  // The key ends at the first '=', so later ones belong to the value.
  auto eq = parse("manifest_id=1\nmanifest_uri=a=b\ncontent_hash=blake3:" + kHex);
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->manifest_uri, "a=b");
}

TEST(SnapshotPointer, ParseErrors) {
  // Starts with a newline to finish the manifest_id line put before it, which leaves that one
  // field as the only thing wrong.
  const std::string rest = "\nmanifest_uri=u\ncontent_hash=blake3:" + kHex + "\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // Lengths and offsets count bytes: 63 digits plus a two-byte character give 65, and
  // "manifest_id=1" is 13 bytes, so the bad byte after it is at index 13. The value
  // 18446744073709551616 is 2^64, one more than 64 bits hold. A line with a single space is not
  // blank, and a bad repeated manifest_id fails although the first was good.
  std::vector<Case> cases = {
      {"", "pointer parse error: missing manifest_id"},
      {"manifest_uri=u\ncontent_hash=blake3:" + kHex, "pointer parse error: missing manifest_id"},
      {"manifest_id=1\ncontent_hash=blake3:" + kHex, "pointer parse error: missing manifest_uri"},
      {"manifest_id=1\nmanifest_uri=u", "pointer parse error: missing content_hash"},
      {"manifest_id=1\n \n", "pointer parse error: no '=' in line: \" \""},
      {"manifest_id=-1" + rest, "pointer parse error: manifest_id: invalid digit found in string"},
      {"manifest_id= 1" + rest, "pointer parse error: manifest_id: invalid digit found in string"},
      {"manifest_id=+" + rest, "pointer parse error: manifest_id: invalid digit found in string"},
      {"manifest_id=" + rest, "pointer parse error: manifest_id: cannot parse integer from empty string"},
      {"manifest_id=18446744073709551616" + rest, "pointer parse error: manifest_id: number too large to fit in target type"},
      {"manifest_id=1\nmanifest_id=x" + rest, "pointer parse error: manifest_id: invalid digit found in string"},
      {"manifest_id=1\nmanifest_uri=u\ncontent_hash=BLAKE3:" + kHex,
       "pointer parse error: content_hash missing 'blake3:' prefix: BLAKE3:" + kHex},
      {"manifest_id=1\nmanifest_uri=u\ncontent_hash=blake3:" + kHex.substr(1),
       "pointer parse error: content_hash hex must be 64 chars; got 63"},
      {"manifest_id=1\nmanifest_uri=u\ncontent_hash=blake3:" + kHex + "0",
       "pointer parse error: content_hash hex must be 64 chars; got 65"},
      {"manifest_id=1\nmanifest_uri=u\ncontent_hash=blake3:" + kHex.substr(1) + "\xc3\xa9",
       "pointer parse error: content_hash hex must be 64 chars; got 65"},
      {"manifest_id=1\nmanifest_uri=u\ncontent_hash=blake3:" + kHex.substr(1) + "g",
       "pointer parse error: content_hash hex: " + kHex.substr(1) + "g"},
      {"manifest_id=1\xff", "pointer parse error: not utf-8: invalid utf-8 sequence of 1 bytes from index 13"},
      {"manifest_id=1\xe2\x82", "pointer parse error: not utf-8: incomplete utf-8 byte sequence from index 13"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
    EXPECT_EQ(r.error().kind(), ManifestLoadError::Kind::PointerParse);
  }
}

// What a caller above sees of each load failure: a vanished pointer is NotFound, a
// storage permission denial stays PermissionDenied, other storage failures are I/O and
// the rest are backend faults; the message is the load error's text.
TEST(SnapshotPointer, LoadErrorsMapToTheirEngineKinds) {
  using K = KorvelError::Kind;
  using L = ManifestLoadError;
  struct Case { L error; K kind; };
  // PointerVanished and PointerNotFound are separate kinds with different results, and a missing
  // list document is an I/O failure, not NotFound.
  const std::vector<Case> cases = {
      {L::simple(L::Kind::PointerVanished), K::NotFound},
      {L::storage(storage::StorageError::permission_denied("_supertable/pointer")), K::PermissionDenied},
      {L::storage(storage::StorageError::not_found("manifest/manifest-000001.json")), K::Io},
      {L::storage(storage::StorageError::transient_exhausted("x", "timeout")), K::Io},
      {L::simple(L::Kind::PointerNotFound), K::Backend},
      {L::pointer_parse("bad"), K::Backend},
      {L::content_hash_mismatch("a", "b"), K::Backend},
  };
  // Searches for the load error's text instead of comparing whole strings, so the engine error may
  // put its own words around it.
  for (const auto& c : cases) {
    const KorvelError k = to_korvel(c.error);
    EXPECT_EQ(k.kind(), c.kind) << c.error.to_string();
    EXPECT_NE(k.to_string().find(c.error.to_string()), std::string::npos) << k.to_string();
  }
}

}  // namespace
}  // namespace korvel::supertable::manifest
