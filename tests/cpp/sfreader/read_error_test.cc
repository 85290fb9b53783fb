/*
 * Builds superfile read errors by hand and pins down what callers see of them: the exact text, a
 * budget refusal found inside, the chain of causes, and the class they get as a QueryError or a
 * KorvelError. Errors nest, since a ReadError can hold an FtsError or VectorError that itself
 * holds a ReadError, so the tests wrap inner errors at several depths. For a query class the error
 * goes through to_lower and then QueryError::from_read; to_korvel takes it directly. The inputs
 * are plain factory calls, with no reader or file behind them.
 */
#include <gtest/gtest.h>

#include "utils/korvel_error.h"
#include "superfile/error/read_error.h"
#include "supertable/table_error.h"
#include "supertable/read_error_conversion.h"

using namespace korvel::superfile::error;
using korvel::KorvelError;
using korvel::storage::StorageError;
using korvel::superfile::lazy_source::LazyByteSourceError;
namespace st = korvel::supertable::error;

TEST(SuperfileReadErrorTest, MessagesOfTheVariants) {
  EXPECT_EQ(ReadError::checksum_mismatch("fts/dict", "").to_string(), "CRC32C mismatch in section fts/dict");
  // With an empty second argument the message ends at the section name; a checksum_column value
  // adds the column in parentheses.
  EXPECT_EQ(ReadError::checksum_mismatch("fts/doc_lengths_array", checksum_column("body")).to_string(),
            "CRC32C mismatch in section fts/doc_lengths_array (column 'body')");
  EXPECT_EQ(ReadError::bad_magic("parquet", {80, 65, 82, 49}, {1, 2, 3, 4}).to_string(),
            "bad magic bytes for parquet: expected [80, 65, 82, 49], got [1, 2, 3, 4]");
  EXPECT_EQ(ReadError::missing_kv("krv.format").to_string(), "required KV metadata key \"krv.format\" is missing");
  // The name is escaped as well as quoted, so a quote or newline inside it can't break the message
  // over two lines.
  EXPECT_EQ(ReadError::unknown_column("a\"b\n").to_string(), "column \"a\\\"b\\n\" not found in superfile schema");
  // Ids count from 0, so with 7 docs the last valid id is 6 and 7 is the first one out of range.
  EXPECT_EQ(ReadError::doc_id_out_of_range(7, 7).to_string(), "local_doc_id 7 out of range (superfile has 7 docs)");
  EXPECT_EQ(ReadError::removed_analyzer("body", "ascii_lower").to_string(),
            "FTS column \"body\" uses the removed \"ascii_lower\" analyzer; copy the table's rows out with korvel "
            "0.10.0 before upgrading, then re-create it under \"standard\"");
  // The factory takes the column's dimension first and the query's second, while the text names
  // the query first.
  EXPECT_EQ(VectorError::dimension_mismatch(384, 12).to_string(),
            "query dimension 12 does not match column dimension 384");
  // The 64 characters run up to and including the space after the semicolon; the wording that
  // follows is left unpinned.
  EXPECT_EQ(FtsError::index_too_old(6).to_string().substr(0, 64),
            "full-text index (blob version 6) was written by korvel < 0.8.4; ");
  EXPECT_EQ(FtsError::exact_needs_standard("t", "standard+stem=english").to_string(),
            "column \"t\" is indexed with the \"standard+stem=english\" analyzer in this superfile; an exact "
            "substring answer needs the standard analyzer");
  // Nested messages carry each prefix and no separator of their own.
  ReadError nested = ReadError::from_fts(FtsError::from_read(ReadError::malformed("x")));
  EXPECT_EQ(nested.to_string(), "FTS error: read error: malformed superfile: x");
  EXPECT_EQ(nested.debug_string(), "Fts(Read(Malformed(\"x\")))");
  EXPECT_EQ(ReadError::lazy_reader_unsupported().debug_string(), "LazyReaderUnsupported");
  EXPECT_EQ(ReadError::doc_id_out_of_range(1, 2).debug_string(), "DocIdOutOfRange { doc_id: 1, n_docs: 2 }");
}

TEST(SuperfileReadErrorTest, OverBudgetUnderEveryWrapper) {
  ReadError inner = ReadError::from_fts(FtsError::over_budget("budget refused 10 bytes"));
  EXPECT_EQ(inner.over_budget(), "budget refused 10 bytes");
  ReadError via_fts = ReadError::from_fts(FtsError::from_read(inner));
  EXPECT_EQ(via_fts.over_budget(), "budget refused 10 bytes");
  // A refusal under a vector Read wrapper is found too, so it is never reported as a
  // back-end failure.
  ReadError via_vec = ReadError::from_vector(VectorError::from_read(inner));
  EXPECT_EQ(via_vec.over_budget(), "budget refused 10 bytes");
  EXPECT_EQ(ReadError::from_vector(VectorError::over_budget("v")).over_budget(), "v");
  EXPECT_EQ(ReadError::from_fts(FtsError::negation_only()).over_budget(), std::nullopt);
  EXPECT_EQ(ReadError::malformed("m").over_budget(), std::nullopt);

  // The conversion keeps the refusal's own words, without the prefixes its wrappers add in
  // to_string.
  KorvelError k = korvel::error::to_korvel(via_vec);
  EXPECT_EQ(k.kind(), KorvelError::Kind::OverBudget);
  EXPECT_EQ(k.message(), "budget refused 10 bytes");
}

TEST(SuperfileReadErrorTest, SourceChainReachesTheStorageError) {
  ReadError e = ReadError::from_vector(
      VectorError::range_fetch("vec/codes", LazyByteSourceError::storage(StorageError::permission_denied("k"))));
  std::vector<std::string> chain;
  // The cause points at e, so e must outlive the walk. The links are the ReadError, its
  // VectorError, the LazyByteSourceError and the StorageError; then source_of returns nothing and
  // the loop ends.
  std::optional<ErrorCause> c = ErrorCause(&e);
  while (c) {
    chain.push_back(cause_text(*c));
    c = source_of(*c);
  }
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[1], e.vector->to_string());
  EXPECT_EQ(chain[2], e.vector->source->to_string());
  EXPECT_EQ(chain[3], StorageError::permission_denied("k").to_string());

  // The storage error lies three links below the top, yet it decides the class of the query error.
  auto q = st::QueryError::from_read(st::to_lower(e));
  EXPECT_EQ(q.kind(), st::QueryError::Kind::PermissionDenied);
}

TEST(SuperfileReadErrorTest, QueryClassification) {
  using QK = st::QueryError::Kind;
  auto kind_of = [](const ReadError& e) { return st::QueryError::from_read(st::to_lower(e)).kind(); };
  EXPECT_EQ(kind_of(ReadError::from_fts(FtsError::negation_only())), QK::InvalidQuery);
  EXPECT_EQ(kind_of(ReadError::from_fts(FtsError::positions_unavailable("t"))), QK::InvalidQuery);
  // Only at the top: nested under a read wrapper it is any other error.
  EXPECT_EQ(kind_of(ReadError::from_fts(FtsError::from_read(ReadError::from_fts(FtsError::negation_only())))),
            QK::Parquet);
  // Unlike negation_only, a removed analyzer is still recognised beneath a read wrapper, and the
  // query error repeats the whole nested text.
  ReadError removed = ReadError::from_fts(FtsError::from_read(ReadError::removed_analyzer("c", "a")));
  auto q = st::QueryError::from_read(st::to_lower(removed));
  EXPECT_EQ(q.kind(), QK::Unsupported);
  EXPECT_EQ(q.to_string(), removed.to_string());
  EXPECT_EQ(kind_of(ReadError::from_fts(FtsError::index_too_old(5))), QK::Unsupported);
  EXPECT_EQ(kind_of(ReadError::from_vector(VectorError::from_read(ReadError::doc_id_out_of_range(1, 1)))),
            QK::Internal);
  EXPECT_EQ(kind_of(ReadError::from_vector(VectorError::inconsistent_index("x"))), QK::Parquet);
  EXPECT_EQ(kind_of(ReadError::wrong_codec_path("x")), QK::Internal);
  EXPECT_EQ(korvel::error::to_korvel(ReadError::malformed("x")).kind(), KorvelError::Kind::Io);
  EXPECT_EQ(korvel::error::to_korvel(ReadError::from_fts(FtsError::index_too_old(5))).kind(),
            KorvelError::Kind::Unsupported);
}
