/*
 * Lays out a region as a head, the cell subsections back to back, and a CRC-32C trailer over
 * everything before it. Both assembly forms reduce their cells to CellFacts and hand them to
 * plan_head, which validates them and fixes each offset before a subsection byte is copied. The
 * in-memory form then appends the stored bytes, while the streaming form has each source write
 * itself and checks the count. FileSubsectionSource supplies such bytes from disk.
 */
#include "superfile/vector/multi_cell_writer.h"

#include <fmt/format.h>

#include "utils/crc32c.h"
#include "superfile/vector/vector_region.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::vector {

namespace {

struct CellFacts {
  uint32_t id;
  uint64_t length;
  uint32_t rows;
  RerankCodec codec;
};

// The checks shared by both forms, then the region head (header, directory, checksum).
BResult<std::vector<uint8_t>> plan_head(const std::vector<CellFacts>& cells) {
  // The codec check below reads cells[0], so an empty list has to be refused first.
  if (cells.empty()) return unexpected(build_schema("multi-cell vector blob requires at least one cell IVF"));
  for (const auto& c : cells)
    if (c.codec != cells[0].codec) return unexpected(build_schema("multi-cell blob cannot mix rerank codecs"));
  // Comparing neighbours with <= catches duplicates as well as disorder: ids 3, 7, 7 fail at the
  // third cell.
  for (size_t i = 1; i < cells.size(); ++i)
    if (cells[i].id <= cells[i - 1].id)
      return unexpected(build_schema("multi-cell cells must be sorted by unique ascending cell_id"));
  // With at most 2^32 - 1 cells of at most 2^32 - 1 rows each, the 64-bit row sum below cannot
  // wrap before it is checked.
  if (cells.size() > UINT32_MAX) return unexpected(build_schema("multi-cell blob holds too many cells"));
  uint64_t n_docs = 0;
  for (const auto& c : cells) n_docs += c.rows;
  if (n_docs > UINT32_MAX)
    return unexpected(build_schema(fmt::format("multi-cell blob holds {} rows; at most 4294967295 fit", n_docs)));
  std::vector<RegionCellEntry> dir;
  dir.reserve(cells.size());
  // The first cell starts after the header, one directory entry per cell and the head's 4-byte
  // checksum. Each later cell starts where the previous one ends: with lengths 100 and 40, the
  // second lies 100 bytes after the first. Callers must therefore append subsections in this order
  // and without padding.
  uint64_t off = kRegionHeaderLen + kRegionV2EntryLen * cells.size() + 4;
  for (const auto& c : cells) {
    dir.push_back({c.id, off, c.length, rerank_codec_id(c.codec)});
    off += c.length;
  }
  return encode_region_head_v2(n_docs, dir);
}

}  // namespace

BResult<std::vector<uint8_t>> finish_multi_cell_blob(const std::vector<std::pair<uint32_t, MergedIvfSubsection>>& cells) {
  std::vector<CellFacts> facts;
  facts.reserve(cells.size());
  uint64_t total = 0;
  for (const auto& [id, s] : cells) {
    facts.push_back({id, s.bytes.size(), s.n_docs, s.codec});
    total += s.bytes.size();
  }
  KORVEL_TRY_ASSIGN(auto head, plan_head(facts));
  std::vector<uint8_t> out;
  out.reserve(head.size() + total + 4);
  out.insert(out.end(), head.begin(), head.end());
  // The CRC starts over the whole head, including the head's own checksum, and is extended cell by
  // cell in the order the bytes are appended.
  uint32_t crc = utils::checksum::crc32c(head);
  for (const auto& [id, s] : cells) {
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    crc = utils::checksum::crc32c_append(crc, s.bytes);
  }
  utils::le::put_u32(out, crc);
  return out;
}

BResult<void> finish_multi_cell_blob_to(std::span<const MultiCellSubsectionSource* const> sources, ByteSink& writer) {
  std::vector<CellFacts> facts;
  facts.reserve(sources.size());
  // The directory rests on declared lengths alone, because the head goes out before any source has
  // run.
  for (const auto* s : sources) facts.push_back({s->cell_id(), s->byte_length(), s->row_count(), s->codec()});
  KORVEL_TRY_ASSIGN(auto head, plan_head(facts));
  CrcWriter crc(writer);
  KORVEL_BTRY_IO(crc.write(head));
  for (const auto* s : sources) {
    // A new counter per source starts at zero and passes the bytes on to the CRC writer. When the
    // count is wrong, the head and earlier cells have already been handed over, so the caller must
    // discard the output after an error.
    utils::CountingSink counted(crc);
    KORVEL_TRY(s->write_to(counted));
    if (counted.count() != s->byte_length())
      return unexpected(build_schema(fmt::format("cell {} wrote {} subsection bytes, declared {}", s->cell_id(),
                                                 counted.count(), s->byte_length())));
  }
  KORVEL_BTRY_IO(writer.flush());
  const uint32_t v = crc.crc();
  // The trailer goes to the writer directly, since the CRC does not cover itself. It is
  // little-endian, as in the in-memory form: 0x01020304 is written as 04 03 02 01.
  const uint8_t tail[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  KORVEL_BTRY_IO(writer.write(tail));
  KORVEL_BTRY_IO(writer.flush());
  return {};
}

BResult<void> FileSubsectionSource::write_to(ByteSink& sink) const {
  // A shard's cells come to hundreds of MB: large reads keep the copy to a few hundred
  // system calls.
  constexpr size_t kCopyPiece = size_t(1) << 20;
  KORVEL_BTRY_IO_ASSIGN(uint64_t copied, copy_file_to(path_, sink, kCopyPiece));
  // The length is known only after the copy, so on this error the sink has already received the
  // file's bytes.
  if (copied != length_)
    return unexpected(build_schema(
        fmt::format("cell {} subsection spill length {} != expected {}", cell_id_, copied, length_)));
  return {};
}

}  // namespace korvel::superfile::vector
