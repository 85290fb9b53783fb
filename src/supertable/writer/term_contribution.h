// A freshly built superfile's share of its table's term index: one record per
// (field, term) key, in ascending key order, with the term's document frequency, where
// its postings lie and an upper bound of its BM25 contribution. Terms whose single
// posting is inline in the dictionary get their bound from the norms alone; others from
// a term cursor. The dictionary is walked per column in chunks of 4096 terms, columns in
// ascending key-prefix order so the keys of all columns form one ascending sequence.
//
// A fresh build that kept its terms' facts in memory hands them over instead; the walk
// remains for every other superfile.
//
// Blocking: every read goes through the reader's byte source, on the calling thread or,
// for write_superfile_terms given several threads, on korvel-io helpers beside it.
#pragma once
#include <optional>

#include "superfile/fts/builder.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/term_index/build.h"
#include "supertable/manifest/term_index/term_index_error.h"
#include "supertable/schema/table_schema.h"
#include "supertable/writer/shard_build.h"
#include "utils/int128.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::supertable::writer {

// Terms read per dictionary chunk.
inline constexpr size_t kTermChunk = 4096;

// Nothing for a table without storage or without full-text columns; an empty
// contribution for a superfile without a full-text region. `built` (when complete) is
// what the superfile's build recorded of its terms while writing them: the same records
// come from it without walking the region's dictionary and postings again. A walk runs
// on up to `threads` runners, with the same records for every count.
Result<std::optional<manifest::term_index::build::Contribution>, BuildError> build_term_contribution(
    const superfile::reader::SuperfileReader& reader, const manifest::ManifestSnapshot& snapshot,
    manifest::SuperfileId superfile_id, StableId id_min, const superfile::fts::builder::TermFacts* built = nullptr,
    size_t threads = 1);

// Pushes every term of the reader's full-text region into `writer`. The chunks' facts
// are worked out on up to `threads` runners (the caller among them); the records and
// their order are the same for every thread count.
Result<void, manifest::term_index::TermIndexError> write_superfile_terms(const superfile::reader::SuperfileReader& reader,
                                                               const schema::LegacyNames& legacy,
                                                               manifest::term_index::build::ContributionWriter& writer,
                                                               size_t threads = 1);

}  // namespace korvel::supertable::writer
