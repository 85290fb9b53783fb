// Opening a full-text region lazily: the 56-byte header and the doc-lengths directory
// are read first (two small range reads); the region reader is then opened over a source
// that serves those two chunks from memory, so the open makes no further reads and
// judges the bytes exactly as an open of the whole region does. Dictionaries and
// postings are read later.
#pragma once
#include <memory>
#include <string_view>

#include "superfile/error/read_error.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/byte_source.h"
#include "utils/result.h"

namespace korvel::superfile::reader {

// `window` holds the region only. Failures: RangeFetch "fts header" or
// "fts/doc_lengths_dir", Read(MissingKv "fts header") under 56 bytes, Read(BadMagic),
// IndexTooOld below version 7, Read(UnsupportedVersion "fts section version {}") above 8,
// then whatever the region open reports.
Result<fts::reader::FtsReader, error::FtsError> open_fts_lazy(std::shared_ptr<const lazy_source::LazyByteSource> window,
                                                              std::string_view columns_json, bool verify_crc);

}  // namespace korvel::superfile::reader
