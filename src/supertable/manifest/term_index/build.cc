/*
 * Merges the sorted terms of many superfiles into one index segment made of content-hashed slices.
 * A ContributionWriter records one superfile's terms in a file or in memory, and finish() turns it
 * into a Contribution that a ContributionReader replays. build_segment merges the readers by key,
 * joins the postings of equal keys into one run and passes it to a SegmentCutter, which fills one
 * SliceBuilder at a time and starts another near the target size. The merge depends on each
 * contribution being in strictly ascending key order, which push() enforces.
 */
#include "supertable/manifest/term_index/build.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <queue>
#include <system_error>

#include "utils/blake3_hash.h"
#include "utils/varint.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"
#include "utils/temp_dir.h"

namespace korvel::supertable::manifest::term_index::build {

namespace {

TermIndexError io_from(const std::error_code& ec, std::string_view what, const std::filesystem::path& p) {
  return TermIndexError::io(utils::IoError::from_errno(what, p.string(), ec.value()));
}

std::string_view as_view(std::span<const uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

}  // namespace

ScratchOwner::~ScratchOwner() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ec);
}

Result<std::shared_ptr<ScratchOwner>, TermIndexError> ScratchOwner::create() {
  std::string tmpl = (utils::system_temp_dir() / "korvel-term-index-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and afterwards tmpl
  // holds the real directory name used below.
  if (!::mkdtemp(tmpl.data())) return unexpected(TermIndexError::io(utils::IoError::from_errno("mkdtemp", tmpl, errno)));
  return std::make_shared<ScratchOwner>(std::filesystem::path(tmpl));
}

Result<ContributionWriter, TermIndexError> ContributionWriter::create(const std::filesystem::path& dir,
                                                                      SuperfileId superfile_id, StableId id_min) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(io_from(ec, "create directory", dir));
  ContributionWriter w;
  w.superfile_id_ = superfile_id;
  w.id_min_ = id_min;
  // Naming the file after the superfile id lets contributions of different superfiles share one
  // directory.
  w.path_ = dir / (superfile_id.to_string() + ".terms");
  auto f = utils::BufferedFileWriter::create(w.path_.string(), kFileBufferBytes);
  if (!f) return unexpected(TermIndexError::io(f.error()));
  w.file_ = std::move(*f);
  return w;
}

Result<ContributionWriter, TermIndexError> ContributionWriter::create_in_scratch(SuperfileId superfile_id,
                                                                                 StableId id_min) {
  std::shared_ptr<ScratchOwner> scratch;
  KORVEL_TRY_ASSIGN(scratch, ScratchOwner::create());
  auto w = create(scratch->path(), superfile_id, id_min);
  if (!w) return w;  // the scratch directory goes with `scratch`
  // The writer takes ownership only after its file exists, and finish() passes it on to the
  // Contribution, so the directory lasts as long as something may read the file.
  w->scratch_ = std::move(scratch);
  return w;
}

ContributionWriter ContributionWriter::create_in_memory(SuperfileId superfile_id, StableId id_min) {
  ContributionWriter w;
  w.superfile_id_ = superfile_id;
  w.id_min_ = id_min;
  w.memory_ = std::make_shared<std::vector<uint8_t>>();
  return w;
}

Result<void, TermIndexError> ContributionWriter::push(std::string_view key, uint64_t df,
                                                      const format::Location& location, float bound) {
  // Strictly greater, so duplicates fail too: after "apple", both "ant" and "apple" are refused
  // and "apples" is accepted. The count test lets the first key be anything, even empty. The merge
  // relies on this order to gather all postings of a key in one run.
  if (count_ > 0 && !(key > std::string_view(last_key_)))
    return unexpected(TermIndexError::build(
        fmt::format("contribution for {} is not in ascending key order", superfile_id_.to_string())));
  if (key.size() > UINT32_MAX) return unexpected(TermIndexError::build("contribution key longer than 4 GiB"));
  record_.clear();
  utils::varint::write_u64_varint(record_, key.size());
  record_.insert(record_.end(), key.begin(), key.end());
  // Superfile 0 is a placeholder. A contribution does not know its position in the segment, so
  // build_segment fills in the number during the merge.
  format::push_posting(record_, format::Posting{0, df, bound, location});
  std::vector<uint8_t> len;
  // The record gets an outer length in front, so the reader can fetch it whole and check that its
  // parts fill it exactly.
  utils::varint::write_u64_varint(len, record_.size());
  if (memory_) {
    memory_->insert(memory_->end(), len.begin(), len.end());
    memory_->insert(memory_->end(), record_.begin(), record_.end());
    last_key_.assign(key);
    ++count_;
    return {};
  }
  if (auto r = file_.write(len); !r) return unexpected(TermIndexError::io(r.error()));
  if (auto r = file_.write(record_); !r) return unexpected(TermIndexError::io(r.error()));
  last_key_.assign(key);
  ++count_;
  return {};
}

// Consumes the writer. In memory mode the bytes are handed over and the path stays empty. In file
// mode the close must succeed first, because buffered writes can still fail at that point.
Result<Contribution, TermIndexError> ContributionWriter::finish() && {
  if (memory_) return Contribution{superfile_id_, id_min_, nullptr, {}, std::move(memory_)};
  if (auto r = file_.close(); !r) return unexpected(TermIndexError::io(r.error()));
  return Contribution{superfile_id_, id_min_, std::move(scratch_), path_};
}

Result<ContributionReader, TermIndexError> ContributionReader::open(const std::filesystem::path& path) {
  auto f = utils::BufferedFileReader::open(path.string(), kFileBufferBytes);
  if (!f) return unexpected(TermIndexError::io(f.error()));
  ContributionReader r;
  r.file_ = std::move(*f);
  return r;
}

Result<ContributionReader, TermIndexError> ContributionReader::open(const Contribution& contribution) {
  // The presence of bytes, not the path, decides the source. Each reader keeps its own position,
  // so one in-memory contribution can be read more than once.
  if (!contribution.bytes) return open(contribution.path);
  ContributionReader r;
  r.memory_ = contribution.bytes;
  return r;
}

Result<bool, utils::IoError> ContributionReader::read_exact(uint8_t* out, size_t len, size_t* partial) {
  if (!memory_) return file_.read_exact(out, len, partial);
  // The file reader's contract: false at a clean end, and at a cut with `partial` set.
  const size_t n = std::min(len, memory_->size() - memory_at_);
  std::copy_n(memory_->data() + memory_at_, n, out);
  memory_at_ += n;
  if (partial) *partial = n;
  return n == len;
}

// Returns the next record, or none at a clean end between records. Input that stops inside a
// record is an error, so a truncated contribution cannot pass for a shorter one.
Result<std::optional<std::pair<std::string, format::Posting>>, TermIndexError> ContributionReader::next() {
  auto invalid = [](const char* m) { return unexpected(TermIndexError::io(utils::IoError::invalid_data(m))); };
  uint64_t len = 0;
  int n = 0;
  for (;;) {
    uint8_t byte;
    auto got = read_exact(&byte, 1);
    if (!got) return unexpected(TermIndexError::io(got.error()));
    if (!*got) {
      // An end before the first length byte is the normal end of the contribution; after one or
      // more bytes it is a cut.
      if (n == 0) return std::nullopt;
      return invalid("varint cut short");
    }
    if (n == 10) return invalid("varint too long");
    // Nine bytes carry 63 bits, so the tenth may add only the value 0 or 1. A tenth byte with its
    // continuation bit set is caught by the length check on the next round.
    if (n == 9 && (byte & 0x7F) > 1 && !(byte & 0x80)) return invalid("varint overflows u64");
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    if (n < 10) len |= static_cast<uint64_t>(byte & 0x7F) << (7 * n);
    ++n;
    if (!(byte & 0x80)) break;
  }
  // Grow the buffer as bytes arrive, so a corrupt length cannot force a huge allocation.
  record_.clear();
  while (record_.size() < len) {
    size_t have = record_.size();
    // Steps are capped at 1 MiB, so a false length of many gigabytes costs about one step beyond
    // the data really present.
    size_t step = static_cast<size_t>(std::min<uint64_t>(len - have, 1u << 20));
    record_.resize(have + step);
    size_t partial = 0;
    auto got = read_exact(record_.data() + have, step, &partial);
    if (!got) return unexpected(TermIndexError::io(got.error()));
    if (!*got)
      return unexpected(TermIndexError::io(utils::IoError{
          utils::IoError::Kind::UnexpectedEof,
          fmt::format("contribution record cut short: {} of {} bytes", have + partial, len)}));
  }
  std::span<const uint8_t> rec(record_);
  size_t pos = 0;
  auto klen = utils::varint::read_u64_varint(rec, pos);
  if (!klen || *klen > UINT32_MAX) return unexpected(format::malformed("contribution key length"));
  // Compared by subtraction because pos + *klen could wrap for a corrupt length.
  if (rec.size() - pos < *klen) return unexpected(format::malformed("contribution key"));
  std::string key(as_view(rec.subspan(pos, *klen)));
  pos += *klen;
  format::Posting p;
  KORVEL_TRY_ASSIGN(p, format::read_posting(rec, pos));
  if (pos != rec.size()) return unexpected(format::malformed("contribution record: trailing bytes"));
  return std::pair{std::move(key), p};
}

void SliceBuilder::add(std::string_view key, std::span<const uint8_t> run) {
  // The entry records where the run will start and how long it is, so it must be made before the
  // append. With 100 bytes held, a 40-byte run gets offset 100 and length 40, and the next run
  // starts at 140.
  utils::terms::PostingsEntry e{postings_.size(), static_cast<uint32_t>(run.size()), false};
  (void)dict_.insert_sorted(key, e);  // an in-memory sink cannot fail
  postings_.insert(postings_.end(), run.begin(), run.end());
  if (!first_key_) first_key_ = std::string(key);
  last_key_.assign(key);
  ++keys_;
}

std::optional<SliceBuilder::Finished> SliceBuilder::finish() && {
  // A builder that received no key yields nothing, which lets SegmentCutter::cut() run on an empty
  // one without producing an empty slice.
  if (!first_key_) return std::nullopt;
  auto sink = std::move(dict_).finish();
  std::vector<uint8_t> dict = sink ? std::move(sink->bytes) : std::vector<uint8_t>{};
  Finished f;
  auto& out = f.bytes;
  out.reserve(format::kSliceHeaderLen + dict.size() + postings_.size());
  utils::le::put_bytes(out, format::kSliceMagic);
  utils::le::put_u32(out, format::kSliceVersion);
  utils::le::put_u64(out, dict.size());
  utils::le::put_u64(out, postings_.size());
  out.insert(out.end(), dict.begin(), dict.end());
  out.insert(out.end(), postings_.begin(), postings_.end());
  f.ref.first_key = *first_key_;
  f.ref.last_key = last_key_;
  // The hash covers the header, dictionary and postings, so it must be taken after the last
  // append; a byte changed later would no longer match the reference.
  f.ref.hash = format::ContentHash{utils::blake3(out)};
  f.ref.length = out.size();
  return f;
}

Result<BuiltSegment, TermIndexError> build_segment(const std::vector<Contribution>& contributions,
                                                   uint64_t slice_target, uint32_t base) {
  struct Head {
    std::string key;
    uint32_t index;
    // Used with std::greater, this puts the smallest key on top. Equal keys leave the heap in
    // contribution order, so the postings of a run ascend by superfile number.
    bool operator>(const Head& o) const { return key != o.key ? key > o.key : index > o.index; }
  };
  std::vector<ContributionReader> readers;
  // Holds the posting that belongs to each contribution's key in the heap. A contribution has at
  // most one key there at a time, so one slot each is enough.
  std::vector<std::optional<format::Posting>> pending(contributions.size());
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
  readers.reserve(contributions.size());
  for (uint32_t i = 0; i < contributions.size(); ++i) {
    ContributionReader r;
    KORVEL_TRY_ASSIGN(r, ContributionReader::open(contributions[i]));
    readers.push_back(std::move(r));
    std::optional<std::pair<std::string, format::Posting>> rec;
    KORVEL_TRY_ASSIGN(rec, readers.back().next());
    if (rec) {
      pending[i] = rec->second;
      heap.push(Head{std::move(rec->first), i});
    }
  }
  BuiltSegment out;
  for (const auto& c : contributions) {
    out.superfile_ids.push_back(c.superfile_id);
    out.id_mins.push_back(c.id_min);
  }
  SegmentCutter cutter(slice_target);
  std::vector<format::Posting> run;
  std::vector<uint8_t> run_bytes;
  while (!heap.empty()) {
    // Copied, since take() pushes to the heap and h.key is still needed to find the other
    // contributions with this key.
    Head h = heap.top();
    heap.pop();
    run.clear();
    // Moves one posting into the run and refills the heap from the same reader. The number becomes
    // base + i: with base 10, contribution 2 is written as superfile 12. The slot must be emptied
    // into the run before the refill overwrites it.
    auto take = [&](uint32_t i) -> Result<void, TermIndexError> {
      format::Posting p = *pending[i];
      p.superfile = base + i;
      run.push_back(p);
      pending[i].reset();
      std::optional<std::pair<std::string, format::Posting>> rec;
      KORVEL_TRY_ASSIGN(rec, readers[i].next());
      if (rec) {
        pending[i] = rec->second;
        heap.push(Head{std::move(rec->first), i});
      }
      return {};
    };
    KORVEL_TRY(take(h.index));
    // The refilled key is greater than h.key, so each contribution adds at most one posting. If
    // contributions 0 and 2 both hold "cat", the run has two postings, numbered base and base + 2.
    while (!heap.empty() && heap.top().key == h.key) {
      uint32_t i = heap.top().index;
      heap.pop();
      KORVEL_TRY(take(i));
    }
    run_bytes.clear();
    // The run starts with its posting count, which tells a reader how many postings follow.
    utils::varint::write_u64_varint(run_bytes, run.size());
    for (const auto& p : run) format::push_posting(run_bytes, p);
    cutter.add(h.key, run_bytes);
  }
  std::move(cutter).finish(out.segment, out.slices);
  return out;
}

void SegmentCutter::cut() {
  if (auto f = std::move(builder_).finish()) {
    segment_.slices.push_back(f->ref);
    slices_.emplace_back(f->ref.hash, std::move(f->bytes));
  }
  // finish() has consumed the old builder, so a fresh one must take its place before the next
  // add().
  builder_ = SliceBuilder();
}

void SegmentCutter::add(std::string_view key, std::span<const uint8_t> run) {
  // Checked before adding, so the run that would pass the target opens the next slice. Runs are
  // not split, and a single run larger than the target gets an oversized slice; the empty test
  // avoids a pointless cut in that case.
  if (!builder_.empty() && builder_.estimate_with(run.size()) > target_) cut();
  builder_.add(key, run);
}

void SegmentCutter::finish(format::Segment& segment,
                           std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>>& slices) && {
  // Flushes the last, usually partly filled slice, which no later add() would cut.
  cut();
  segment = std::move(segment_);
  slices = std::move(slices_);
}

Result<Built, TermIndexError> build(const std::vector<Contribution>& contributions, uint64_t slice_target) {
  BuiltSegment s;
  // Base 0 makes the superfile numbers in the postings direct indexes into superfile_ids and
  // id_mins, as the result holds just this one segment.
  KORVEL_TRY_ASSIGN(s, build_segment(contributions, slice_target, 0));
  Built b;
  b.superfile_ids = std::move(s.superfile_ids);
  b.id_mins = std::move(s.id_mins);
  b.segments.push_back(std::move(s.segment));
  b.slices = std::move(s.slices);
  return b;
}

}  // namespace korvel::supertable::manifest::term_index::build
