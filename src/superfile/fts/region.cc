#include "superfile/fts/region.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "utils/crc32c.h"
#include "utils/log.h"

namespace korvel::superfile::fts::region {

namespace ck = utils::checksum;
using Clock = std::chrono::steady_clock;

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_u32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint64_t get_u64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

std::span<const uint8_t> u32_bytes(const uint32_t& v) {
  return {reinterpret_cast<const uint8_t*>(&v), 4};
}

// Copies a file to `out` through a 64 KiB buffer.
Result<void, IoError> copy_file(const std::string& path, ByteSink& out) {
  KORVEL_TRY_ASSIGN(auto reader, utils::BufferedFileReader::open(path, 1));
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    KORVEL_TRY_ASSIGN(size_t n, reader.read(buf.data(), buf.size()));
    if (n == 0) return {};
    KORVEL_TRY(out.write(std::span<const uint8_t>(buf.data(), n)));
  }
}

// Seconds in plain decimal notation with the fewest digits that identify the value.
std::string secs(std::chrono::nanoseconds d) {
  double s = static_cast<double>(d.count() / 1000000000) +
             static_cast<double>(d.count() % 1000000000) / 1e9;
  return fmt::format("{}", s);
}

// Closes a scratch file after appending its running CRC.
Result<void, IoError> close_with_crc(ScratchSink& sink) {
  uint32_t crc = sink.crc;
  KORVEL_TRY(sink.writer.write(u32_bytes(crc)));
  return sink.writer.close();
}

Result<void, IoError> assemble(AssemblyParts& parts, ByteSink& out) {
  auto& prof = parts.profile;
  auto tick = [&]() { return prof.enabled ? Clock::now() : Clock::time_point{}; };
  auto add = [&](std::chrono::nanoseconds& acc, Clock::time_point t0) {
    if (prof.enabled) acc += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
  };

  auto t0 = tick();
  KORVEL_TRY(close_with_crc(parts.postings));
  add(prof.postings_close, t0);
  KORVEL_TRY(close_with_crc(parts.positions));

  // Dictionary.
  t0 = tick();
  uint64_t dict_len = 0;
  uint32_t dict_crc = 0;
  std::vector<uint8_t> dict_mem;
  std::string dict_path;
  if (auto* mem = std::get_if<utils::terms::TermDictBuilder>(&parts.dict)) {
    dict_mem = std::move(*mem).finish();
    dict_len = dict_mem.size();
    dict_crc = ck::crc32c(dict_mem);
    put_u32(dict_mem, dict_crc);
  } else {
    auto& sd = std::get<StreamingDict>(parts.dict);
    dict_path = sd.path;
    KORVEL_TRY_ASSIGN(FileSink sink, std::move(sd.writer).finish());
    KORVEL_TRY(sink.writer.close());
    KORVEL_TRY_ASSIGN(dict_len, utils::file_length(dict_path));
    KORVEL_TRY_ASSIGN(auto reader, utils::BufferedFileReader::open(dict_path, 1));
    std::vector<uint8_t> buf(kCopyBuffer);
    for (;;) {
      KORVEL_TRY_ASSIGN(size_t n, reader.read(buf.data(), buf.size()));
      if (n == 0) break;
      dict_crc = ck::crc32c_append(dict_crc, std::span<const uint8_t>(buf.data(), n));
    }
  }
  add(prof.dict_close, t0);

  // Doc-lengths directory and arrays.
  t0 = tick();
  if (parts.doc_lengths.size() < parts.n_columns || parts.avgdl.size() < parts.n_columns)
    return unexpected(IoError::other("invariant: doc_lengths recorded for every registered column"));
  RegionHeader h;
  h.version = parts.doc_map ? kVersionDocMap : kVersionNoDocMap;
  h.n_columns = parts.n_columns;
  h.n_docs = parts.n_docs;
  h.n_terms = static_cast<uint32_t>(parts.n_terms);
  h.dict_offset = kHeaderLen;
  h.postings_offset = kHeaderLen + dict_len + 4;
  h.positions_offset = h.postings_offset + parts.postings.len + 4;
  const uint64_t p_end = h.positions_offset + parts.positions.len + 4;
  h.doc_lengths_offset = p_end + (parts.doc_map ? 4 * uint64_t{parts.doc_map->size()} + 4 : 0);
  std::vector<uint8_t> dir, arrays;
  uint64_t array_off = h.doc_lengths_offset + 16 * uint64_t{parts.n_columns} + 4;
  for (uint32_t c = 0; c < parts.n_columns; ++c) {
    if (!parts.doc_lengths[c])
      return unexpected(IoError::other("invariant: doc_lengths recorded for every registered column"));
    const auto& lens = *parts.doc_lengths[c];
    put_u32(dir, c);
    put_u64(dir, array_off);
    put_u32(dir, avgdl_milli(parts.avgdl[c]));
    const size_t at = arrays.size();
    for (uint32_t v : lens) {
      uint16_t l = static_cast<uint16_t>(std::min<uint32_t>(v, 65535));
      arrays.push_back(static_cast<uint8_t>(l));
      arrays.push_back(static_cast<uint8_t>(l >> 8));
    }
    put_u32(arrays, ck::crc32c(std::span<const uint8_t>(arrays.data() + at, arrays.size() - at)));
    array_off += 2 * uint64_t{lens.size()} + 4;
  }
  put_u32(dir, ck::crc32c(dir));
  add(prof.doc_lengths_emit, t0);

  // Header, sections, doc-map, directory, arrays.
  t0 = tick();
  KORVEL_TRY(out.write(h.encode()));
  if (dict_path.empty()) {
    KORVEL_TRY(out.write(dict_mem));
  } else {
    KORVEL_TRY(copy_file(dict_path, out));
    KORVEL_TRY(out.write(u32_bytes(dict_crc)));
  }
  KORVEL_TRY(copy_file(parts.postings.path, out));
  KORVEL_TRY(copy_file(parts.positions.path, out));
  parts.scratch.remove();
  if (parts.doc_map) {
    std::vector<uint8_t> dm;
    dm.reserve(4 * parts.doc_map->size() + 4);
    for (uint32_t v : *parts.doc_map) put_u32(dm, v);
    put_u32(dm, ck::crc32c(dm));
    KORVEL_TRY(out.write(dm));
  }
  KORVEL_TRY(out.write(dir));
  KORVEL_TRY(out.write(arrays));
  add(prof.blob_copy, t0);

  if (prof.enabled) {
    log::debug("korvel::superfile::fts::builder",
               fmt::format("[fts-finish] partition_flush={}s lex_rank={}s partition_sort={}s "
                           "mmap_open={}s scratch_cleanup={}s postings_close={}s dict_close={}s "
                           "doc_lengths_emit={}s blob_copy={}s",
                           secs(prof.partition_flush), secs(prof.lex_rank),
                           secs(prof.partition_sort), secs(prof.mmap_open),
                           secs(prof.scratch_cleanup), secs(prof.postings_close),
                           secs(prof.dict_close), secs(prof.doc_lengths_emit),
                           secs(prof.blob_copy)));
  }
  return {};
}

}  // namespace

ScratchDir& ScratchDir::operator=(ScratchDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

Result<ScratchDir, IoError> ScratchDir::create(const std::string& root) {
  std::string base = root;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
  }
  std::string templ = base + "/korvel-fts-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    return unexpected(IoError::from_errno("create scratch directory in", base, errno));
  ScratchDir d;
  d.path_ = buf.data();
  return d;
}

void ScratchDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

Result<ScratchSink, IoError> ScratchSink::create(const std::string& path) {
  KORVEL_TRY_ASSIGN(auto w, utils::BufferedFileWriter::create(path, kScratchBuffer));
  ScratchSink s;
  s.writer = std::move(w);
  s.path = path;
  return s;
}

Result<void, IoError> ScratchSink::write(std::span<const uint8_t> bytes) {
  KORVEL_TRY(writer.write(bytes));
  crc = ck::crc32c_append(crc, bytes);
  len += bytes.size();
  return {};
}

Result<void, IoError> dict_insert(DictSink& dict, std::string_view key,
                                  const utils::terms::DictEntry& value) {
  if (auto* mem = std::get_if<utils::terms::TermDictBuilder>(&dict)) {
    mem->insert(std::string(key), value);
    return {};
  }
  return std::get<StreamingDict>(dict).writer.insert_sorted(key, value);
}

uint32_t avgdl_milli(float avgdl) {
  float x = std::round(avgdl * 1000.0f);
  if (std::isnan(x) || x <= 0.0f) return 0;
  if (x >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(x);
}

Result<void, IoError> assemble_and_write_blob(AssemblyParts parts, ByteSink& out) {
  auto r = assemble(parts, out);
  parts.scratch.remove();  // on success and on every failure
  return r;
}

std::vector<uint8_t> RegionHeader::encode() const {
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  put_u32(out, version);
  put_u32(out, n_columns);
  put_u32(out, n_docs);
  put_u32(out, n_terms);
  put_u64(out, dict_offset);
  put_u64(out, postings_offset);
  put_u64(out, doc_lengths_offset);
  put_u64(out, positions_offset);
  return out;
}

Result<RegionView, std::string> RegionView::parse(std::span<const uint8_t> r, bool verify_crc) {
  if (r.size() < kHeaderLen) return unexpected(std::string("fts region shorter than its header"));
  if (std::memcmp(r.data(), kMagic, 8) != 0) return unexpected(std::string("bad fts region magic"));
  RegionView v;
  auto& h = v.header;
  const uint8_t* p = r.data();
  h.version = get_u32(p + 8);
  h.n_columns = get_u32(p + 12);
  h.n_docs = get_u32(p + 16);
  h.n_terms = get_u32(p + 20);
  h.dict_offset = get_u64(p + 24);
  h.postings_offset = get_u64(p + 32);
  h.doc_lengths_offset = get_u64(p + 40);
  h.positions_offset = get_u64(p + 48);
  if (h.version != kVersionNoDocMap && h.version != kVersionDocMap)
    return unexpected(fmt::format("unsupported fts region version {}", h.version));
  const uint64_t size = r.size();
  // A section [start, end) followed by its CRC ending at `next`.
  auto section = [&](uint64_t start, uint64_t next, std::string_view name)
      -> Result<std::span<const uint8_t>, std::string> {
    if (start > next || next > size || next - start < 4)
      return unexpected(fmt::format("fts region section {} out of range", name));
    auto s = r.subspan(start, next - start - 4);
    if (verify_crc && ck::crc32c(s) != get_u32(p + next - 4))
      return unexpected(fmt::format("CRC32C mismatch in section {}", name));
    return s;
  };
  if (h.dict_offset != kHeaderLen) return unexpected(std::string("fts region dict_offset is not 56"));
  KORVEL_TRY_ASSIGN(v.dict, section(h.dict_offset, h.postings_offset, "fts/dict"));
  KORVEL_TRY_ASSIGN(v.postings, section(h.postings_offset, h.positions_offset, "fts/postings"));
  const uint64_t map_len = h.version == kVersionDocMap ? 4 * uint64_t{h.n_docs} + 4 : 0;
  if (h.doc_lengths_offset < map_len) return unexpected(std::string("fts region doc-map out of range"));
  const uint64_t p_end = h.doc_lengths_offset - map_len;
  KORVEL_TRY_ASSIGN(v.positions, section(h.positions_offset, p_end, "fts/positions"));
  if (h.version == kVersionDocMap) {
    KORVEL_TRY_ASSIGN(auto dm, section(p_end, h.doc_lengths_offset, "fts/doc-map"));
    v.doc_map.emplace();
    for (size_t i = 0; i < h.n_docs; ++i) v.doc_map->push_back(get_u32(dm.data() + 4 * i));
  }
  const uint64_t dir_end = h.doc_lengths_offset + 16 * uint64_t{h.n_columns} + 4;
  KORVEL_TRY_ASSIGN(auto dir, section(h.doc_lengths_offset, dir_end, "fts/doc_lengths_dir"));
  uint64_t expect_off = dir_end;
  for (uint32_t c = 0; c < h.n_columns; ++c) {
    const uint8_t* e = dir.data() + 16 * c;
    DocLengthsEntry de{get_u32(e), get_u64(e + 4), get_u32(e + 12)};
    if (de.column_id != c || de.array_offset != expect_off)
      return unexpected(fmt::format("fts region doc-lengths entry {} is misplaced", c));
    const uint64_t end = de.array_offset + 2 * uint64_t{h.n_docs} + 4;
    KORVEL_TRY_ASSIGN(auto arr, section(de.array_offset, end, "fts/doc_lengths_array"));
    std::vector<uint16_t> lens(h.n_docs);
    if (h.n_docs > 0) std::memcpy(lens.data(), arr.data(), 2 * size_t{h.n_docs});
    v.doc_lengths.push_back(std::move(lens));
    v.directory.push_back(de);
    expect_off = end;
  }
  if (expect_off != size) return unexpected(std::string("fts region has trailing bytes"));
  return v;
}

}  // namespace korvel::superfile::fts::region
