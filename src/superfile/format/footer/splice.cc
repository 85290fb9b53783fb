/*
 * Assembles a superfile front to back in one pass: body, regions, then a footer that records where
 * the regions landed. Each entry point puts the body in first, by adoption, stream or memory, and
 * the regions follow through a CountingWriter whose count gives each offset just before the region
 * is written. The paths meet in finish_after_regions, which adds the stable ids, builds the
 * key/value list, rewrites the body's footer around it and flushes. The body has to come first
 * because the Parquet metadata holds offsets from the start of the file, and these are carried
 * over unchanged.
 */
#include "superfile/format/footer/splice.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "utils/buffered_file.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::format::footer {

namespace {

// Piece size for writes from memory and buffer size for the file readers. It has to stay below
// kCopyChunk for the large reads to bypass those buffers.
constexpr size_t kChunk = 8192;
// Regions run to hundreds of MB: reads this large bypass the readers' buffers and
// writes this large the writers', so each byte is copied only by the kernel.
constexpr size_t kCopyChunk = size_t{4} << 20;

bool has_krv_prefix(std::string_view key) { return key.size() >= 4 && key.substr(0, 4) == "krv."; }

// Copies `src` to its end; returns the number of bytes copied.
Result<uint64_t, FooterError> copy_stream(ByteReader& src, CountingWriter& dst) {
  std::vector<uint8_t> buf(kCopyChunk);
  uint64_t copied = 0;
  while (true) {
    auto n = src.read(buf.data(), buf.size());
    if (!n) return unexpected(FooterError::io(std::move(n).error()));
    // A read of zero bytes is taken as the end of the stream; a short read is not, so the loop
    // goes on and only the *n bytes received are written.
    if (*n == 0) return copied;
    if (auto w = dst.write(std::span<const uint8_t>(buf.data(), *n)); !w)
      return unexpected(FooterError::io(std::move(w).error()));
    copied += *n;
  }
}

// Writes `bytes` in pieces of at most kChunk: 20000 bytes go out as 8192, 8192 and 3616. An empty
// span writes nothing and returns 0.
Result<uint64_t, FooterError> write_chunked(std::span<const uint8_t> bytes, CountingWriter& dst) {
  uint64_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    auto piece = bytes.subspan(at, std::min(kChunk, bytes.size() - at));
    if (auto w = dst.write(piece); !w) return unexpected(FooterError::io(std::move(w).error()));
    written += piece.size();
  }
  return written;
}

// Appends the region in the file at `path`: by the destination itself where it can copy
// files, else read through a buffer.
Result<uint64_t, FooterError> append_region_file(const std::string& path, uint64_t length, CountingWriter& dst) {
  auto taken = dst.append_file(path, length);
  if (!taken) return unexpected(FooterError::io(std::move(taken).error()));
  // Three outcomes are possible: an error, true when the destination has taken the file, and false
  // when it cannot, which leads to the copy below. Only the copy measures the length, by reading
  // to the end of the file.
  if (*taken) return length;
  auto reader = utils::BufferedFileReader::open(path, kChunk);
  if (!reader) return unexpected(FooterError::io(std::move(reader).error()));
  FileByteReader stream(*reader);
  return copy_stream(stream, dst);
}

// The stable ids and the footer after the regions `res` records; flushes.
Result<SpliceResult, FooterError> finish_after_regions(CountingWriter& out, const FileMetadata& body_metadata,
                                                       SpliceResult res, std::span<const uint8_t> id_bytes,
                                                       uint64_t id_length, const KvPairs& entries) {
  if (id_length > 0) {
    // The count is read before the write because it is the position of the region's first byte.
    // After a 1000-byte body, 300 bytes of full text and 200 of vectors, the ids start at 1500.
    res.ids.offset = out.count();
    KORVEL_TRY_ASSIGN(uint64_t n, write_chunked(id_bytes, out));
    if (n != id_length) return unexpected(FooterError::malformed("stable-id stream length mismatch"));
    res.ids.length = n;
  }
  // The list can be built only now, when the ranges in `res` are final; a region written after
  // this point would be absent from the footer.
  KeyValueList kv = build_footer_entries(body_metadata, entries, res);
  KORVEL_TRY_ASSIGN(std::vector<uint8_t> footer, rewrite_footer(body_metadata, kv));
  KORVEL_TRY(write_chunked(footer, out));
  if (auto f = out.flush(); !f) return unexpected(FooterError::io(std::move(f).error()));
  // Taken after the footer is written, so the total covers it too.
  res.total = out.count();
  return res;
}

// Steps shared by both splices once the body is in: regions, footer, flush.
Result<SpliceResult, FooterError> finish_splice(CountingWriter& out, const FileMetadata& body_metadata,
                                                ByteReader& fts_stream, uint64_t fts_length,
                                                ByteReader* vector_stream, std::span<const uint8_t> vector_bytes,
                                                uint64_t vector_length, std::span<const uint8_t> id_bytes,
                                                uint64_t id_length, const KvPairs& entries) {
  SpliceResult res;
  if (fts_length > 0) {
    res.fts.offset = out.count();
    KORVEL_TRY_ASSIGN(uint64_t n, copy_stream(fts_stream, out));
    // The declared length is compared only once the stream has been copied, so on a mismatch the
    // destination already holds the bytes.
    if (n != fts_length) return unexpected(FooterError::malformed("FTS stream length mismatch"));
    res.fts.length = n;
  }
  if (vector_length > 0) {
    res.vec.offset = out.count();
    uint64_t n = 0;
    // A null stream selects the in-memory bytes: splice_carried_body_to passes null,
    // splice_index_streams_to a stream and an empty span. Both branches assign the outer `n`,
    // which the length check below needs.
    if (vector_stream) {
      KORVEL_TRY_ASSIGN(n, copy_stream(*vector_stream, out));
    } else {
      KORVEL_TRY_ASSIGN(n, write_chunked(vector_bytes, out));
    }
    if (n != vector_length) return unexpected(FooterError::malformed("vector stream length mismatch"));
    res.vec.length = n;
  }
  return finish_after_regions(out, body_metadata, res, id_bytes, id_length, entries);
}

}  // namespace

KeyValueList build_footer_entries(const FileMetadata& body_metadata, const KvPairs& entries,
                                  const SpliceResult& regions) {
  KeyValueList out;
  if (body_metadata.key_values()) {
    // All "krv." entries of the body are dropped, not just the region keys, because a body carried
    // from an existing superfile brings that file's offsets and build entries with it.
    for (const auto& e : *body_metadata.key_values())
      if (!has_krv_prefix(e.key)) out.push_back(e);
  }
  // A key outside "krv." that is also in the body's list ends up in the output twice;
  // extract_kv_map then keeps this later value.
  for (const auto& [k, v] : entries)
    if (!is_region_key(k)) out.push_back({k, v});
  auto add = [&](const char* ok, const char* lk, const RegionRange& r) {
    // An empty region gets neither key, which resolved_regions reads as absent. Writing just one
    // key of a pair would make the whole set of regions unreadable to it.
    if (r.length == 0) return;
    out.push_back({ok, std::to_string(r.offset)});
    out.push_back({lk, std::to_string(r.length)});
  };
  add(kFtsOffsetKey, kFtsLengthKey, regions.fts);
  add(kVecOffsetKey, kVecLengthKey, regions.vec);
  add(kIdsOffsetKey, kIdsLengthKey, regions.ids);
  return out;
}

Result<std::vector<uint8_t>, FooterError> rewrite_footer(const FileMetadata& body_metadata,
                                                         const KeyValueList& entries) {
  auto meta = thrift::replace_key_values(body_metadata.thrift_bytes(), entries);
  if (!meta) return unexpected(FooterError::parquet("rewriting file metadata: " + meta.error()));
  std::vector<uint8_t> out = std::move(*meta);
  if (out.size() > UINT32_MAX) return unexpected(FooterError::parquet("file metadata larger than 4 GiB"));
  // Measured before anything is appended, because the stored length covers the metadata alone. For
  // 500 bytes of metadata the block is 508 bytes long, and read_file_metadata steps back over the
  // last 8 to find the start.
  const uint32_t len = static_cast<uint32_t>(out.size());
  utils::le::put_u32(out, len);
  out.insert(out.end(), {'P', 'A', 'R', '1'});
  return out;
}

Result<void, FooterError> splice_body_to(EncodedBody& body, CountingWriter& out) {
  // The body is most of a superfile: a destination file that can take the body's file
  // over spares copying it.
  auto adopted = out.adopt_file(body.file.path(), body.length);
  if (!adopted) return unexpected(FooterError::io(std::move(adopted).error()));
  if (*adopted) {
    // The destination now owns the file as its own first bytes, so the body must give it up;
    // otherwise the scratch-file cleanup would remove it.
    body.file.release();
    return {};
  }
  auto reader = utils::BufferedFileReader::open(body.file.path(), kChunk);
  if (!reader) return unexpected(FooterError::io(std::move(reader).error()));
  FileByteReader body_stream(*reader);
  KORVEL_TRY_ASSIGN(uint64_t n, copy_stream(body_stream, out));
  if (n != body.length) return unexpected(FooterError::malformed("body stream length mismatch"));
  return {};
}

Result<SpliceResult, FooterError> finish_splice_after_vector(CountingWriter& out, const FileMetadata& body_metadata,
                                                             RegionRange vector, std::span<const uint8_t> id_bytes,
                                                             const KvPairs& entries) {
  SpliceResult res;
  // For a zero length the caller's offset is ignored too, so the result keeps 0 and 0 for an
  // unwritten region. The full-text range is left empty in the same way.
  if (vector.length > 0) res.vec = vector;
  return finish_after_regions(out, body_metadata, res, id_bytes, id_bytes.size(), entries);
}

Result<SpliceResult, FooterError> splice_index_streams_to(EncodedBody body, ByteReader& fts_stream,
                                                          uint64_t fts_length, ByteReader& vector_stream,
                                                          uint64_t vector_length, std::span<const uint8_t> id_bytes,
                                                          uint64_t id_length, const KvPairs& entries,
                                                          ByteWriter& destination) {
  CountingWriter out(destination);
  // The body is lent by reference, not moved, because its metadata is still needed for the footer
  // afterwards.
  KORVEL_TRY(splice_body_to(body, out));
  return finish_splice(out, body.metadata, fts_stream, fts_length, &vector_stream, {}, vector_length, id_bytes,
                       id_length, entries);
}

Result<SpliceResult, FooterError> splice_index_files_to(EncodedBody body, const std::string& fts_path,
                                                        uint64_t fts_length, const std::string& vector_path,
                                                        uint64_t vector_length, std::span<const uint8_t> id_bytes,
                                                        const KvPairs& entries, ByteWriter& destination) {
  CountingWriter out(destination);
  KORVEL_TRY(splice_body_to(body, out));
  SpliceResult res;
  // Appends one region file and records its range. The length is set only after the check, and an
  // empty region returns before its path is touched. The two calls below must keep their order,
  // since it fixes the layout.
  auto region = [&](const std::string& path, uint64_t length, RegionRange& range,
                    const char* what) -> Result<void, FooterError> {
    if (length == 0) return {};
    range.offset = out.count();
    KORVEL_TRY_ASSIGN(uint64_t n, append_region_file(path, length, out));
    if (n != length) return unexpected(FooterError::malformed(fmt::format("{} stream length mismatch", what)));
    range.length = n;
    return {};
  };
  KORVEL_TRY(region(fts_path, fts_length, res.fts, "FTS"));
  KORVEL_TRY(region(vector_path, vector_length, res.vec, "vector"));
  return finish_after_regions(out, body.metadata, res, id_bytes, id_bytes.size(), entries);
}

Result<SpliceResult, FooterError> splice_carried_body_to(std::span<const uint8_t> body_bytes, uint64_t body_length,
                                                         const FileMetadata& body_metadata, ByteReader& fts_stream,
                                                         uint64_t fts_length, std::span<const uint8_t> vector_bytes,
                                                         uint64_t vector_length, std::span<const uint8_t> id_bytes,
                                                         uint64_t id_length, const KvPairs& entries,
                                                         ByteWriter& destination) {
  CountingWriter out(destination);
  // The body is already in memory, so there is no file to adopt and its bytes go through the
  // writer. `body_length` has to equal the size of the span, or the splice fails after this write.
  KORVEL_TRY_ASSIGN(uint64_t n, write_chunked(body_bytes, out));
  if (n != body_length) return unexpected(FooterError::malformed("body stream length mismatch"));
  return finish_splice(out, body_metadata, fts_stream, fts_length, nullptr, vector_bytes, vector_length, id_bytes,
                       id_length, entries);
}

}  // namespace korvel::superfile::format::footer
