/*
 * Sorts term records through integer ranks instead of strings: build_lex_rank orders the terms
 * once, and from then on the record sorts and the merge only look up lex_rank. The rank table must
 * therefore be built first and cover the term ids in the records. sort_partition_to_file drives
 * the rest, passing a partition that fits the budget through the in-memory sort once, and a larger
 * one through spill_sorted_chunk piece by piece before merging the pieces by the same key. An I/O
 * failure or an out-of-range id ends the work at once and is returned to the caller.
 */
#include "superfile/fts/spill_sort.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <queue>

#include "utils/buffered_file.h"

namespace korvel::superfile::fts::spill {

namespace {

constexpr size_t kIoBuffer = 64 * 1024;
constexpr size_t kStagingRecords = 4096;
// Caps only the up-front reservation for a chunk; a large budget still lets the chunk grow past
// it.
constexpr size_t kMaxChunkRecords = 1 << 20;

IoError bad_term_id(uint32_t id, size_t n) {
  return IoError::other(fmt::format("invariant: spill record term id {} below the term count {}", id, n));
}

// Must run before anything indexes the rank table with a record's term id, because the sorts below
// do so without a bounds check.
template <class Rec>
Result<void, IoError> check_ids(const std::vector<Rec>& recs, std::span<const uint32_t> rank) {
  for (const auto& r : recs)
    if (r.term_id >= rank.size()) return unexpected(bad_term_id(r.term_id, rank.size()));
  return {};
}

// Orders by rank, then doc. Records equal in both keep their input order in the insertion sort but
// may be swapped by std::sort.
template <class Rec>
void sort_by_key(typename std::vector<Rec>::iterator b, typename std::vector<Rec>::iterator e,
                 std::span<const uint32_t> rank) {
  auto less = [&](const Rec& x, const Rec& y) {
    uint32_t rx = rank[x.term_id], ry = rank[y.term_id];
    return rx != ry ? rx < ry : x.doc < y.doc;
  };
  if (e - b <= 20) {
    // An empty range starts at b itself, so no iterator past the end is formed.
    for (auto i = b + (b == e ? 0 : 1); i < e; ++i)
      for (auto j = i; j > b && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
  } else {
    std::sort(b, e, less);  // introsort: quicksort with a heapsort fallback
  }
}

template <class Rec>
Result<void, IoError> write_records(const std::string& path, const std::vector<Rec>& recs) {
  KORVEL_TRY_ASSIGN(auto w, utils::BufferedFileWriter::create(path, kIoBuffer));
  // An empty vector still produces a file, just one with no records in it.
  if (!recs.empty()) KORVEL_TRY(w.write(recs.data(), recs.size() * sizeof(Rec)));
  return w.close();
}

}  // namespace

void sort_ids_bytewise(std::span<const std::string_view> terms, std::vector<uint32_t>& ids) {
  // Sorted by the first 8 bytes as a big-endian number (zero-padded: a shorter term is
  // below every term it begins) and, on a tie, by the whole term; the same order as
  // comparing the terms, with most comparisons on one integer held in the array.
  struct Keyed {
    uint64_t prefix;
    uint32_t id;
  };
  std::vector<Keyed> keyed(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string_view t = terms[ids[i]];
    uint64_t p = 0;
    const size_t n = std::min<size_t>(t.size(), 8);
    // The first byte lands in the top bits, so "ab" becomes 0x6162000000000000. The cast to
    // uint8_t keeps bytes from 0x80 up positive, which matches how string_view compares them.
    for (size_t k = 0; k < n; ++k) p |= uint64_t{static_cast<uint8_t>(t[k])} << (56 - 8 * k);
    keyed[i] = {p, ids[i]};
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // Reached when the first 8 bytes agree, and also when padding hides a difference, as with "a"
    // and "a" followed by a zero byte.
    return terms[a.id] < terms[b.id];
  });
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = keyed[i].id;
}

LexRank build_lex_rank(std::span<const std::string_view> terms) {
  LexRank lr;
  lr.order.resize(terms.size());
  std::iota(lr.order.begin(), lr.order.end(), 0u);
  sort_ids_bytewise(terms, lr.order);
  lr.rank.resize(terms.size());
  // Inverts the order. For the terms "c", "a", "b" the order is {1, 2, 0} and the rank is {2, 0,
  // 1}.
  for (uint32_t i = 0; i < lr.order.size(); ++i) lr.rank[lr.order[i]] = i;
  return lr;
}

template <class Rec>
Result<void, IoError> radix_sort_records_by_lex_rank(std::vector<Rec>& records,
                                                     std::span<const uint32_t> lex_rank) {
  const size_t n = records.size();
  // Comes before the short-input return, so even a single record with a bad id is refused, and the
  // records are still untouched on failure.
  KORVEL_TRY(check_ids(records, lex_rank));
  if (n < 2) return {};
  // Small inputs skip the counting sort, whose table has one slot per term however few records
  // there are.
  if (n <= 255) {
    sort_by_key<Rec>(records.begin(), records.end(), lex_rank);
    return {};
  }
  std::vector<uint32_t> counts(lex_rank.size() + 1, 0);
  for (const auto& r : records) ++counts[lex_rank[r.term_id]];
  uint32_t sum = 0;
  // Turns counts into start offsets: {2, 0, 3, 0} becomes {0, 2, 2, 5}, so the records of rank 2
  // start at index 2.
  for (auto& c : counts) {
    uint32_t v = c;
    c = sum;
    sum += v;
  }
  std::vector<Rec> out(n);
  // Each placement advances its rank's offset, so the next record of that rank goes right behind
  // it.
  for (const auto& r : records) out[counts[lex_rank[r.term_id]]++] = r;
  // Runs of equal rank keep input order; sort a run by doc only when it is out of order.
  size_t i = 0;
  while (i < n) {
    size_t j = i + 1;
    const uint32_t rk = lex_rank[out[i].term_id];
    bool sorted = true;
    while (j < n && lex_rank[out[j].term_id] == rk) {
      if (out[j].doc < out[j - 1].doc) sorted = false;
      ++j;
    }
    // All records in the run share one rank, so the comparison comes down to doc.
    if (!sorted) sort_by_key<Rec>(out.begin() + static_cast<ptrdiff_t>(i), out.begin() + static_cast<ptrdiff_t>(j), lex_rank);
    i = j;
  }
  records.swap(out);
  return {};
}

template <class Rec>
Result<void, IoError> spill_sorted_chunk(std::vector<Rec>& chunk, const std::string& scratch_dir,
                                         const std::string& stem, uint32_t k,
                                         std::span<const uint32_t> lex_rank,
                                         std::vector<std::string>& chunk_paths) {
  KORVEL_TRY(radix_sort_records_by_lex_rank(chunk, lex_rank));
  std::string path = fmt::format("{}/{}_sorted{}.bin", scratch_dir, stem, k);
  KORVEL_TRY(write_records(path, chunk));
  chunk.clear();
  // Added only once the file is written and closed, so a failed chunk never enters the merge list.
  chunk_paths.push_back(std::move(path));
  return {};
}

template <class Rec>
Result<void, IoError> sort_partition_to_file(const std::string& partition_path,
                                             const std::string& output_path, uint64_t budget,
                                             const std::string& scratch_dir, const std::string& stem,
                                             std::span<const uint32_t> lex_rank) {
  constexpr size_t R = sizeof(Rec);
  KORVEL_TRY_ASSIGN(uint64_t len, utils::file_length(partition_path));
  // Refused on both paths: a truncated trailing record means a damaged spill file.
  if (len % R != 0)
    return unexpected(IoError::invalid_data(
        fmt::format("spill partition \"{}\" length {} not a multiple of {}", partition_path, len, R)));

  KORVEL_TRY_ASSIGN(auto out, utils::BufferedFileWriter::create(output_path, kIoBuffer));
  // An empty partition takes this branch too and yields an empty output file.
  if (len <= budget) {
    std::vector<Rec> recs(len / R);
    if (len > 0) {
      KORVEL_TRY_ASSIGN(auto in, utils::BufferedFileReader::open(partition_path, 1));
      size_t partial = 0;
      KORVEL_TRY_ASSIGN(bool full, in.read_exact(reinterpret_cast<uint8_t*>(recs.data()), len, &partial));
      if (!full)
        return unexpected(IoError::invalid_data(fmt::format(
            "spill partition \"{}\" length {} not a multiple of {}", partition_path, partial, R)));
    }
    KORVEL_TRY(radix_sort_records_by_lex_rank(recs, lex_rank));
    for (size_t i = 0; i < recs.size(); i += kStagingRecords) {
      size_t m = std::min(kStagingRecords, recs.size() - i);
      KORVEL_TRY(out.write(recs.data() + i, m * R));
    }
    return out.close();
  }

  // Chunks of at most budget / R records, each sorted to its own file.
  const size_t chunk_records = std::max<size_t>(1, budget / R);
  // A budget of 100 bytes with 12-byte records gives chunks of 8. The minimum of one matters for a
  // budget below one record: with zero, the size test after push_back would never match and the
  // whole partition would pile up in memory.
  std::vector<Rec> chunk;
  chunk.reserve(std::min(chunk_records, kMaxChunkRecords));
  std::vector<std::string> paths;
  {
    KORVEL_TRY_ASSIGN(auto in, utils::BufferedFileReader::open(partition_path, kIoBuffer));
    uint32_t k = 0;
    for (;;) {
      Rec r;
      size_t partial = 0;
      KORVEL_TRY_ASSIGN(bool got, in.read_exact(reinterpret_cast<uint8_t*>(&r), R, &partial));
      // Nothing read means the file ended on a record boundary, which is the normal way out of the
      // loop.
      if (!got) {
        if (partial != 0)  // the file shrank under us
          return unexpected(IoError::invalid_data(fmt::format(
              "spill partition \"{}\" ends in a truncated record", partition_path)));
        break;
      }
      chunk.push_back(r);
      if (chunk.size() == chunk_records)
        KORVEL_TRY(spill_sorted_chunk(chunk, scratch_dir, stem, k++, lex_rank, paths));
    }
    // The last chunk is usually short of chunk_records and would otherwise be lost.
    if (!chunk.empty()) KORVEL_TRY(spill_sorted_chunk(chunk, scratch_dir, stem, k++, lex_rank, paths));
  }
  // Reader c belongs to chunk c, since paths were appended in chunk order. All of them stay open
  // during the merge, each with its own buffer.
  std::vector<utils::BufferedFileReader> readers;
  for (const auto& p : paths) {
    KORVEL_TRY_ASSIGN(auto rd, utils::BufferedFileReader::open(p, kIoBuffer));
    readers.push_back(std::move(rd));
  }
  struct Entry {
    uint64_t key;
    uint32_t chunk;
    Rec rec;
  };
  // priority_queue puts the largest element on top, so the comparison is reversed to bring up the
  // smallest key. Equal keys come out in chunk order.
  auto greater = [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key > b.key : a.chunk > b.chunk;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(greater)> heap(greater);
  // Loads the next record of chunk c into the heap. An exhausted chunk adds nothing, which is how
  // the heap finally drains.
  auto pull = [&](uint32_t c) -> Result<void, IoError> {
    Rec r;
    KORVEL_TRY_ASSIGN(bool got, readers[c].read_exact(reinterpret_cast<uint8_t*>(&r), R));
    if (!got) return {};
    // The record was read back from disk, so its id is checked again before it indexes lex_rank.
    if (r.term_id >= lex_rank.size()) return unexpected(bad_term_id(r.term_id, lex_rank.size()));
    // Rank in the high half and doc in the low half make one integer comparison equal to comparing
    // the pair: rank 2 with doc 5 gives 8589934597, above any key of rank 1.
    heap.push(Entry{(uint64_t{lex_rank[r.term_id]} << 32) | r.doc, c, r});
    return {};
  };
  for (uint32_t c = 0; c < readers.size(); ++c) KORVEL_TRY(pull(c));
  std::vector<Rec> staging;
  staging.reserve(kStagingRecords);
  while (!heap.empty()) {
    // Copied because pop would invalidate a reference to the top.
    Entry e = heap.top();
    heap.pop();
    staging.push_back(e.rec);
    if (staging.size() == kStagingRecords) {
      KORVEL_TRY(out.write(staging.data(), staging.size() * R));
      staging.clear();
    }
    // Refilling from the chunk just taken keeps the smallest unwritten record of every unfinished
    // chunk in the heap, so the top is the smallest overall. This relies on each chunk file being
    // sorted.
    KORVEL_TRY(pull(e.chunk));
  }
  if (!staging.empty()) KORVEL_TRY(out.write(staging.data(), staging.size() * R));
  return out.close();
}

// The template bodies live in this source file, so a new record type needs its own instantiations
// here to link from elsewhere.
template Result<void, IoError> radix_sort_records_by_lex_rank(std::vector<SpillRecord>&, std::span<const uint32_t>);
template Result<void, IoError> radix_sort_records_by_lex_rank(std::vector<PositionalSpillRecord>&, std::span<const uint32_t>);
template Result<void, IoError> spill_sorted_chunk(std::vector<SpillRecord>&, const std::string&, const std::string&, uint32_t, std::span<const uint32_t>, std::vector<std::string>&);
template Result<void, IoError> spill_sorted_chunk(std::vector<PositionalSpillRecord>&, const std::string&, const std::string&, uint32_t, std::span<const uint32_t>, std::vector<std::string>&);
template Result<void, IoError> sort_partition_to_file<SpillRecord>(const std::string&, const std::string&, uint64_t, const std::string&, const std::string&, std::span<const uint32_t>);
template Result<void, IoError> sort_partition_to_file<PositionalSpillRecord>(const std::string&, const std::string&, uint64_t, const std::string&, const std::string&, std::span<const uint32_t>);

}  // namespace korvel::superfile::fts::spill
