/*
 * Pins the exact text that build errors print and the kind they take on when converted to the
 * library-wide KorvelError. The first test compares whole strings, so a change in wording, quoting
 * or argument order fails here. The second checks the conversion, where a storage permission
 * refusal deep in the cause chain outranks the kind the outer error would otherwise get.
 */
#include <gtest/gtest.h>

#include "superfile/error/build_error.h"

using korvel::KorvelError;
using korvel::superfile::error::BuildError;
namespace footer = korvel::superfile::format::footer;
namespace storage = korvel::storage;

TEST(SuperfileBuildErrorTest, Messages) {
  struct Case {
    BuildError e;
    const char* text;
  };
  const Case cases[] = {
      {BuildError::vector_dim_out_of_range("emb", 8), "vector index \"emb\" declares dim=8; must be in [16, 4096]"},
      {BuildError::vector_dim_mismatch("emb", 384, 300),
       "vector index \"emb\": query/added vector dim 300 does not match declared dim 384"},
      {BuildError::missing_id_column("a\"b\nc\x01"), "schema is missing the declared id_column \"a\\\"b\\nc\\u{1}\""},
      {BuildError::reserved_separator_in_column_name("x"), "user column name \"x\" contains reserved \\x1F separator"},
      {BuildError::reserved_prefix_in_column_name("krv.a"),
       "user column name \"krv.a\" starts with reserved prefix 'krv.'"},
      {BuildError::vector_count_mismatch(2, 1), "vectors slice has 1 entries but 2 vector indexes are declared"},
      {BuildError::batch_schema_mismatch("a: int64", "b: int64"),
       "RecordBatch schema does not match builder schema\n  batch: a: int64\n  builder: b: int64"},
      {BuildError::fts_schema_mismatch("mismatched column len. self 1 vs other 0"),
       "fts schema mismatch \"mismatched column len. self 1 vs other 0\""},
      {BuildError::from_footer(footer::FooterError::malformed("footer length out of range")),
       "parquet/arrow error during build: malformed parquet: footer length out of range"},
      {BuildError::io_other("boom"), "io error during build: boom"},
      {BuildError::batch_read_error(), "RecordBatch could not be read"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(SuperfileBuildErrorTest, ConversionIntoKorvelError) {
  using K = KorvelError::Kind;
  auto conv = [](const BuildError& e) { return korvel::error::to_korvel(e); };
  EXPECT_EQ(conv(BuildError::vector_rerank_codec_unimplemented("v", "sq16")).kind(), K::Unsupported);
  for (auto e : {BuildError::vector_read_error(), BuildError::batch_read_error(), BuildError::io_other("x"),
                 BuildError::from_footer(footer::FooterError::parquet("p"))})
    EXPECT_EQ(conv(e).kind(), K::Backend) << e.to_string();
  auto schema = conv(BuildError::schema_mismatch("a", "b"));
  EXPECT_EQ(schema.kind(), K::Schema);
  // The converted text is the build error's own text behind a "schema: " prefix.
  EXPECT_EQ(schema.to_string(), "schema: schema mismatch: self=\"a\" other=\"b\"");
  // A storage permission refusal anywhere on the cause chain wins.
  auto denied = BuildError::io_from_storage(storage::StorageError::permission_denied("t/x"));
  EXPECT_EQ(conv(denied).kind(), K::PermissionDenied);
  // The message keeps the whole text of the outer build error, not just that of the storage cause.
  EXPECT_EQ(conv(denied).message(), denied.to_string());
  // Here the refusal sits two wrappers down, storage inside lazy source inside footer, so looking
  // only at the direct cause would miss it.
  auto nested = BuildError::from_footer(footer::FooterError::lazy_source(
      korvel::superfile::lazy_source::LazyByteSourceError::storage(storage::StorageError::permission_denied("t/y"))));
  EXPECT_EQ(conv(nested).kind(), K::PermissionDenied);
  // Same wrapper as the first refusal but another storage kind: it is the permission kind that
  // changes the result, not the presence of a storage cause.
  auto other = BuildError::io_from_storage(storage::StorageError::not_found("t/x"));
  EXPECT_EQ(conv(other).kind(), K::Backend);
}
