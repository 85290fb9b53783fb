/*
 * Exercises the low-level byte helpers: little-endian encoding and decoding, UTF-8 checking,
 * string quoting and the buffered file writer. The in-memory tests compare results with literal
 * bytes or text. The writer tests use real files: a writer is created at a temporary path, takes
 * data through write, adopt_file or append_file, is closed, and the file is then read back.
 * Closing comes before reading back, because bytes may sit in the buffer until then. Paths carry
 * the process id, so parallel runs do not meet.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "utils/buffered_file.h"
#include "utils/le_bytes.h"
#include "utils/quoted.h"
#include "utils/utf8.h"
#include "utils/int128.h"

namespace le = korvel::utils::le;
using korvel::utils::BufferedFileWriter;

namespace {
// The span borrows the text, so the text has to outlive it.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))).string();
}

// ASSERT_TRUE needs a void function. When it fails it leaves this helper but not the calling test,
// which goes on.
void write_text_file(const std::string& p, std::string_view text) {
  auto f = BufferedFileWriter::create(p, 16);
  ASSERT_TRUE(f && f->write(bytes(text)) && f->close());
}

std::string file_text(const std::string& p) {
  auto b = korvel::utils::read_file(p);
  // A failed read becomes ordinary text, so callers see a failed comparison and never dereference
  // an empty result.
  return b ? std::string(b->begin(), b->end()) : std::string("<missing>");
}
}  // namespace

TEST(UtilsLeBytes, WrittenValuesReadBackAndShortReadsMoveNothing) {
  std::vector<uint8_t> out;
  le::put_u8(out, 0xAB);
  le::put_u16(out, 0x1234);
  le::put_u32(out, 0xDEADBEEF);
  le::put_u64(out, 0x0102030405060708ull);
  le::put_u128(out, (korvel::UInt128(7) << 64) | 9);
  le::put_f32(out, -1.5f);
  // The fixed-size values take 1+2+4+8+16+4 = 35 bytes, so the u32 starts at offset 3 and these
  // two bytes are left over for the short reads below.
  le::put_bytes(out, std::string_view("xy"));
  // Byte order is fixed, whatever the host does.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 3, out.begin() + 7), (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));

  std::string as_text;
  le::put_u32(as_text, 0xDEADBEEF);
  EXPECT_EQ(as_text, "\xEF\xBE\xAD\xDE");

  le::Reader r(out);
  uint8_t a = 0; uint16_t b = 0; uint32_t c = 0; uint64_t d = 0; korvel::UInt128 e = 0; float f = 0;
  ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d) && r.u128v(e) && r.f32(f));
  EXPECT_EQ(a, 0xAB);
  EXPECT_EQ(b, 0x1234);
  EXPECT_EQ(c, 0xDEADBEEFu);
  EXPECT_EQ(d, 0x0102030405060708ull);
  EXPECT_TRUE(e == ((korvel::UInt128(7) << 64) | 9));
  EXPECT_EQ(f, -1.5f);
  EXPECT_EQ(r.remaining(), 2u);
  const uint64_t at = r.pos();
  // Two bytes remain and four are needed. The position must stay at 35, or a caller could not
  // recover from a short read.
  EXPECT_FALSE(r.u32(c));
  std::vector<float> fs;
  EXPECT_FALSE(r.f32s(1, fs));
  // 2^62 floats of 4 bytes make 2^64, which wraps to 0 in 64 bits, so a check on the product alone
  // would let this through.
  EXPECT_FALSE(r.f32s(uint64_t(1) << 62, fs));  // a count whose byte size overflows
  uint64_t start = 0;
  EXPECT_FALSE(r.take(3, start));
  EXPECT_EQ(r.pos(), at);
  // An exact fit succeeds, and start receives the position from before the move.
  EXPECT_TRUE(r.take(2, start));
  EXPECT_EQ(start, at);
  EXPECT_EQ(le::u32_at(out, 3), 0xDEADBEEFu);
}

TEST(UtilsUtf8, ValidationAndTheFirstProblem) {
  struct Case { std::string text; std::string problem; };  // empty problem: valid
  // Indexes count bytes. A sequence cut off by the end of the text is incomplete; one broken by a
  // wrong byte is invalid, and its length covers the bytes that were still acceptable: E2 82
  // before x gives 2, while E0 80 fails at its second byte and gives 1.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},  // 2-, 3- and 4-byte characters
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong NUL
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    const auto p = korvel::utils::utf8_problem(c.text);
    EXPECT_EQ(korvel::utils::valid_utf8(bytes(c.text)), c.problem.empty()) << c.text;
    EXPECT_EQ(p ? p->to_string() : "", c.problem) << c.text;
  }
  // Seven bytes hold three characters of 1, 2 and 4 bytes. Malformed text gives no count at all.
  EXPECT_EQ(korvel::utils::utf8_chars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_FALSE(korvel::utils::utf8_chars("\xC3"));
}

TEST(UtilsQuoted, EscapesEveryControlCharacter) {
  EXPECT_EQ(korvel::utils::quoted(std::string_view("a\"b\\c\n\r\t", 8)), R"("a\"b\\c\n\r\t")");
  // The explicit length keeps the NUL inside the view; without it the view would end after x.
  EXPECT_EQ(korvel::utils::quoted(std::string_view("x\0y", 3)), R"("x\0y")");
  EXPECT_EQ(korvel::utils::quoted("\x1f\x7f"), R"("\u{1f}\u{7f}")");
}

TEST(UtilsBufferedFileWriter, WritesThroughAndAroundTheBuffer) {
  const std::string path = temp_path("korvel-bfw");
  auto w = BufferedFileWriter::create(path, 4);
  ASSERT_TRUE(w);
  // Two bytes fit in the 4-byte buffer and wait there. The 6-byte write that follows must push
  // them out first, or the file would start with c.
  ASSERT_TRUE(w->write(bytes("ab")));
  ASSERT_TRUE(w->write(bytes("cdefgh")));  // larger than the buffer: written through
  ASSERT_TRUE(w->write(bytes("ij")));
  // An empty span may come with a null pointer; it writes nothing.
  ASSERT_TRUE(w->write(std::span<const uint8_t>()));
  ASSERT_TRUE(w->write(nullptr, 0));
  // Asked before close, so the count of 2+6+2 covers accepted bytes, whether or not they have
  // reached the file.
  EXPECT_EQ(w->bytes_written(), 10u);
  ASSERT_TRUE(w->close());
  auto back = korvel::utils::read_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "abcdefghij");
  std::filesystem::remove(path);
}

TEST(UtilsBufferedFileWriter, AdoptsAFileOnlyBeforeItsFirstWrite) {
  const std::string path = temp_path("korvel-bfw-adopt"), from = path + ".from";
  write_text_file(from, "body");
  {
    auto w = BufferedFileWriter::create(path, 4);
    ASSERT_TRUE(w);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // A length that is not the file's is refused, with both files left as they were.
    auto wrong = w->adopt_file(from, 3);
    // The outer result reports an error, the inner bool whether the file was taken. A refusal is
    // not an error.
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(*wrong);
    EXPECT_EQ(file_text(from), "body");
    // The inode is noted now because the name is gone after the adoption.
    struct stat before;
    ASSERT_EQ(::stat(from.c_str(), &before), 0);
    auto took = w->adopt_file(from, 4);
    ASSERT_TRUE(took);
    ASSERT_TRUE(*took);
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(w->bytes_written(), 4u);
    ASSERT_TRUE(w->write(bytes("+tail")));
    ASSERT_TRUE(w->close());
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // moved, not copied
    EXPECT_EQ(after.st_mode & 07777, 0640u);  // the writer's own file's permissions
    EXPECT_EQ(file_text(path), "body+tail");
  }
  write_text_file(from, "body");
  {
    auto w = BufferedFileWriter::create(path, 4);
    ASSERT_TRUE(w && w->write(bytes("x")));  // still buffered, but taken
    auto late = w->adopt_file(from, 4);
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    EXPECT_EQ(file_text(from), "body");
    ASSERT_TRUE(w->close());
    EXPECT_EQ(file_text(path), "x");
  }
  // Another file system: the rename fails, and the caller copies.
  if (std::filesystem::is_directory("/dev/shm")) {
    const std::string shm = "/dev/shm/korvel-bfw-adopt-" + std::to_string(::getpid());
    write_text_file(shm, "body");
    auto w = BufferedFileWriter::create(path, 4);
    ASSERT_TRUE(w);
    auto across = w->adopt_file(shm, 4);
    ASSERT_TRUE(across);
    // Either outcome is accepted, since the temporary directory may itself be on the same file
    // system. A refusal must leave the source intact.
    if (!*across) EXPECT_EQ(file_text(shm), "body");
    std::filesystem::remove(shm);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(from);
}

TEST(UtilsBufferedFileWriter, AppendsAWholeFileInPlaceAmongItsOwnWrites) {
  const std::string path = temp_path("korvel-bfw-append"), from = path + ".from", body = path + ".body";
  std::string region(100000, '\0');
  // A period of 23 shares no factor with power-of-two block sizes, so a block copied to the wrong
  // place shows up in the comparison.
  for (size_t i = 0; i < region.size(); ++i) region[i] = char('a' + i % 23);
  write_text_file(from, region);
  // Over a writer's own file with bytes still buffered, and over an adopted file (whose
  // descriptor appends): the region lands between the writes, and counts.
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "adopted" : "created");
    auto w = BufferedFileWriter::create(path, 64);
    ASSERT_TRUE(w);
    // Data goes in through the sink, while bytes_written and close are asked of the writer, so
    // both counts can be checked.
    korvel::utils::CountingSink counted(*w);
    if (adopted) {
      write_text_file(body, "head");
      ASSERT_TRUE(counted.adopt_file(body, 4).value_or(false));
    } else {
      ASSERT_TRUE(counted.write(bytes("head")));
    }
    auto wrong = counted.append_file(from, region.size() - 1);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(*wrong);  // a length that is not the file's changes nothing
    auto took = counted.append_file(from, region.size());
    ASSERT_TRUE(took);
    // Refusing is allowed where the file system cannot do it. The skip leaves the whole test,
    // including a second pass still to come.
    if (!*took) GTEST_SKIP() << "no kernel copy on this file system";
    EXPECT_EQ(counted.count(), 4 + region.size());
    ASSERT_TRUE(counted.write(bytes("tail")));
    EXPECT_EQ(w->bytes_written(), 8 + region.size());
    ASSERT_TRUE(w->close());
    EXPECT_EQ(file_text(path), "head" + region + "tail");
    EXPECT_EQ(file_text(from), region);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(from);
}

TEST(UtilsBufferedFileWriter, AWriteThatTakesNothingIsAnError) {
  const std::string path = temp_path("korvel-bfw-zero");
  auto w = BufferedFileWriter::create(path, 4);
  ASSERT_TRUE(w);
  // Static, so the lambda can use it without a capture; the reset below serves repeated runs in
  // one process.
  static int calls = 0;
  calls = 0;
  // Reports 0 bytes written, then an error after 50 calls, so a writer that retried on 0 would
  // fail the count below instead of looping forever.
  w->set_write_fn_for_test([](int, const void*, size_t) -> long { return ++calls > 50 ? -1 : 0; });
  ASSERT_TRUE(w->write(bytes("ab")));  // buffered
  auto flushed = w->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(flushed.error().message.find("wrote 0 bytes"), std::string::npos);
  auto through = w->write(bytes("longer than four"));
  ASSERT_FALSE(through);
  EXPECT_EQ(calls, 2);
  w = BufferedFileWriter();  // the destructor's flush has nothing left to write
  std::filesystem::remove(path);
}
