/*
 * Splits text into search terms: ICU finds the word segments, those without a letter, number or
 * emoji are dropped, and the rest are lower-cased and handed to a callback. The segment scan
 * yields byte offsets into the UTF-8 input and serves both the boundary list and the general
 * tokenizer. The compiled rules and the case map are shared by the process and built on first use,
 * while the break iterator belongs to the thread and holds the state of the scan under way. A
 * token may be a view into a scratch buffer that is reused, so receivers copy what they keep.
 */
#include "superfile/fts/tokenize.h"

#include <unicode/brkiter.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstring>
#include <mutex>

namespace korvel::superfile::fts::tokenize {

namespace {

// The default word-boundary rules of UAX #29 (no tailoring, no dictionary segmentation:
// ideographs and Hiragana fall through to "break everywhere"). Chaining lets a match that
// ends on a character continue with any rule starting with it; rules marked ^ only start
// a segment, which keeps regional indicators in pairs.
constexpr std::string_view kWordRules = R"RULES(
!!chain;
!!quoted_literals_only;

$CR           = [\p{Word_Break = CR}];
$LF           = [\p{Word_Break = LF}];
$Newline      = [\p{Word_Break = Newline}];
$Extend       = [\p{Word_Break = Extend}];
$ZWJ          = [\p{Word_Break = ZWJ}];
$RI           = [\p{Word_Break = Regional_Indicator}];
$Format       = [\p{Word_Break = Format}];
$Katakana     = [\p{Word_Break = Katakana}];
$HebrewLetter = [\p{Word_Break = Hebrew_Letter}];
$ALetter      = [\p{Word_Break = ALetter}];
$SingleQuote  = [\p{Word_Break = Single_Quote}];
$DoubleQuote  = [\p{Word_Break = Double_Quote}];
$MidNumLet    = [\p{Word_Break = MidNumLet}];
$MidLetter    = [\p{Word_Break = MidLetter}];
$MidNum       = [\p{Word_Break = MidNum}];
$Numeric      = [\p{Word_Break = Numeric}];
$ExtendNumLet = [\p{Word_Break = ExtendNumLet}];
$WSegSpace    = [\p{Word_Break = WSegSpace}];
$ExtPict      = [\p{Extended_Pictographic}];

# Extend, Format and ZWJ attach to the character before them (WB4).
$ExFm = [$Extend $Format $ZWJ];

$AHLetterEx     = [$ALetter $HebrewLetter] $ExFm*;
$HebrewLetterEx = $HebrewLetter $ExFm*;
$NumericEx      = $Numeric $ExFm*;
$KatakanaEx     = $Katakana $ExFm*;
$ExtendNumLetEx = $ExtendNumLet $ExFm*;
$MidLetterEx    = [$MidLetter $MidNumLet $SingleQuote] $ExFm*;
$MidNumEx       = [$MidNum $MidNumLet $SingleQuote] $ExFm*;
$SingleQuoteEx  = $SingleQuote $ExFm*;
$DoubleQuoteEx  = $DoubleQuote $ExFm*;
$RIEx           = $RI $ExFm*;

$CR $LF;                                            # WB3
$ZWJ $ExtPict;                                      # WB3c
$WSegSpace $WSegSpace;                              # WB3d
^$ExFm+;                                            # WB4 at a segment start
[^$CR $LF $Newline $ExFm] $ExFm*;                   # WB4

$AHLetterEx $AHLetterEx;                            # WB5
$AHLetterEx $MidLetterEx $AHLetterEx;               # WB6, WB7
$HebrewLetterEx $SingleQuoteEx;                     # WB7a
$HebrewLetterEx $DoubleQuoteEx $HebrewLetterEx;     # WB7b, WB7c
$NumericEx $NumericEx;                              # WB8
$AHLetterEx $NumericEx;                             # WB9
$NumericEx $AHLetterEx;                             # WB10
$NumericEx $MidNumEx $NumericEx;                    # WB11, WB12
$KatakanaEx $KatakanaEx;                            # WB13
[$ALetter $HebrewLetter $Numeric $Katakana $ExtendNumLet] $ExFm* $ExtendNumLetEx;  # WB13a
$ExtendNumLetEx [$ALetter $HebrewLetter $Numeric $Katakana] $ExFm*;                # WB13b

^$RIEx $RIEx;                                       # WB15, WB16
)RULES";

// The compiled rules, built once; each thread works on its own clone.
const icu::RuleBasedBreakIterator* prototype() {
  // Initialisation of a function-local static runs once even when threads race to it. A failed
  // build is remembered as null and not tried again.
  static const icu::RuleBasedBreakIterator* proto = [] {
    icu::UnicodeString rules = icu::UnicodeString::fromUTF8(
        icu::StringPiece(kWordRules.data(), static_cast<int32_t>(kWordRules.size())));
    UParseError pe;
    UErrorCode st = U_ZERO_ERROR;
    auto* bi = new icu::RuleBasedBreakIterator(rules, pe, st);
    // The rules are a constant of this file; a failure here is caught by every test.
    if (U_FAILURE(st)) {
      delete bi;
      return static_cast<icu::RuleBasedBreakIterator*>(nullptr);
    }
    return bi;
  }();
  return proto;
}

// A break iterator holds its text and current position, so threads cannot share one. The clone is
// made on a thread's first call and lives as long as the thread; null means the prototype could
// not be built.
icu::RuleBasedBreakIterator* thread_iterator() {
  thread_local std::unique_ptr<icu::RuleBasedBreakIterator> it;
  if (!it) {
    const auto* proto = prototype();
    if (proto != nullptr) it.reset(proto->clone());
  }
  return it.get();
}

const UCaseMap* case_map() {
  static const UCaseMap* cm = [] {
    UErrorCode st = U_ZERO_ERROR;
    return ucasemap_open("", 0, &st);  // root: no language-specific mappings
  }();
  return cm;
}

// Runs `fn(start, end)` for every word segment of `text`.
template <class Fn>
void for_each_segment(std::string_view text, Fn&& fn) {
  // The iterator is shared by all calls on this thread, so `fn` must not start another scan: that
  // would replace the text and position this loop depends on.
  icu::RuleBasedBreakIterator* bi = thread_iterator();
  if (text.empty()) return;
  if (bi == nullptr) {  // unreachable with valid rules: treat the text as one segment
    fn(size_t{0}, text.size());
    return;
  }
  UErrorCode st = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  // Opening the text as UTF-8 makes the boundaries byte offsets, with no conversion to UTF-16. "é
  // a" gives the segments [0,2), [2,3) and [3,4), as é takes two bytes.
  utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &st);
  bi->setText(&ut, st);
  // Each segment starts where the last one ended, so together they cover the text without gaps,
  // spaces and punctuation included.
  int32_t start = bi->first();
  for (int32_t end = bi->next(); end != icu::BreakIterator::DONE; end = bi->next()) {
    fn(static_cast<size_t>(start), static_cast<size_t>(end));
    start = end;
  }
  // Detach the iterator from the stack UText before it goes away.
  icu::UnicodeString empty;
  bi->setText(empty);
  utext_close(&ut);
}

// Decides whether a character makes its segment a term. Besides letters and digits this accepts
// number characters such as ½, but among emoji only those shown as emoji by default: U+1F600
// counts, U+2764 does not.
bool is_alnum_or_emoji(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t gc = u_charType(c);
  if (gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER) return true;
  return u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
}

}  // namespace

// The leading 0 is present even for empty text, which gives {0}. "hi you" gives 0, 2, 3, 6.
std::vector<size_t> word_boundaries(std::string_view text) {
  std::vector<size_t> out{0};
  for_each_segment(text, [&](size_t, size_t end) { out.push_back(end); });
  return out;
}

bool is_ascii(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy allows a load from any alignment. The mask picks the top bit of each of the eight
    // bytes, so byte order does not matter; 13 bytes take one such step and leave 5 for the loop
    // below. Empty text counts as ASCII.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

void tokenize_general(std::string_view text, std::string& scratch,
                      FunctionRef<void(std::string_view)> handler) {
  auto h = [&](std::string_view piece) { handler(piece); };
  for_each_segment(text, [&](size_t start, size_t end) {
    std::string_view seg = text.substr(start, end - start);
    // One pass over the segment answers both questions: whether it is a term at all, and whether
    // it can be passed on without a copy.
    bool keep = false, needs_lower = false;
    int32_t i = 0;
    const int32_t len = static_cast<int32_t>(seg.size());
    const auto* s = reinterpret_cast<const uint8_t*>(seg.data());
    while (i < len) {
      UChar32 c;
      U8_NEXT(s, i, len, c);
      // U8_NEXT gives a negative value for ill-formed bytes and still advances, so they neither
      // keep a segment nor end the loop.
      if (c < 0) continue;
      if (!keep && is_alnum_or_emoji(c)) keep = true;
      if (!needs_lower) {
        // The cheap comparisons come first: plain ASCII text needs no property lookup here, and
        // U+00AA is the first alphabetic character beyond ASCII. The test errs on the side of
        // mapping: an ideograph is alphabetic but not lowercase, so it takes the slow path and
        // comes out unchanged.
        if (c >= 'A' && c <= 'Z') needs_lower = true;
        else if (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC) &&
                 !u_hasBinaryProperty(c, UCHAR_LOWERCASE))
          needs_lower = true;
      }
    }
    if (!keep) return;
    if (!needs_lower) {
      emit_cut(seg, h);
      return;
    }
    // Full lower-case mapping; a character may grow (U+0130 -> i + U+0307).
    scratch.resize(seg.size() * 3 + 16);
    UErrorCode st = U_ZERO_ERROR;
    int32_t out_len = ucasemap_utf8ToLower(case_map(), scratch.data(),
                                           static_cast<int32_t>(scratch.size()), seg.data(),
                                           len, &st);
    // On overflow ICU returns the full length needed, so one retry is enough. The status must be
    // reset first, because ICU calls do nothing when entered with a failure code. The exact size
    // leaves no room for a terminating NUL, which is only a warning and passes U_FAILURE.
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      scratch.resize(static_cast<size_t>(out_len));
      st = U_ZERO_ERROR;
      out_len = ucasemap_utf8ToLower(case_map(), scratch.data(),
                                     static_cast<int32_t>(scratch.size()), seg.data(), len, &st);
    }
    // If mapping fails, the term is kept in its original case instead of being lost.
    if (U_FAILURE(st)) {
      emit_cut(seg, h);
      return;
    }
    // Trims the buffer to the mapped text. The view below is valid only until the next segment
    // resizes or overwrites `scratch`.
    scratch.resize(static_cast<size_t>(out_len));
    emit_cut(std::string_view(scratch), h);
  });
}

void Tokenizer::tokenize_each_positioned(
    std::string_view text, FunctionRef<void(std::string_view, uint64_t)> receiver) const {
  // Positions count the tokens that tokenize_each reports, from 0; whatever it leaves out takes no
  // number and opens no gap.
  uint64_t pos = 0;
  tokenize_each(text, [&](std::string_view t) { receiver(t, pos++); });
}

void Tokenizer::tokenize_each_query_positioned(
    std::string_view text, FunctionRef<void(std::string&&, uint64_t)> receiver) const {
  uint64_t pos = 0;
  // `t` is an lvalue inside the lambda despite its type, so the move is needed to pass the string
  // on without a copy.
  tokenize_each_query(text, [&](std::string&& t) { receiver(std::move(t), pos++); });
}

std::vector<std::string> StandardTokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  std::string scratch;
  // Copies each token, as the view may point into `scratch`. That buffer is local to the call, so
  // concurrent calls do not share it.
  auto h = [&](std::string_view t) { out.emplace_back(t); };
  tokenize_each_inline(text, scratch, h);
  return out;
}

void StandardTokenizer::tokenize_each(std::string_view text,
                                      FunctionRef<void(std::string_view)> receiver) const {
  std::string scratch;
  auto h = [&](std::string_view t) { receiver(t); };
  tokenize_each_inline(text, scratch, h);
}

void StandardTokenizer::tokenize_each_query(std::string_view text,
                                            FunctionRef<void(std::string&&)> receiver) const {
  std::string scratch;
  // The receiver gets a string of its own and may move from it.
  auto h = [&](std::string_view t) { receiver(std::string(t)); };
  tokenize_each_inline(text, scratch, h);
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  // ASCII text is changed in place without ICU, as its length cannot change: 'Q' is 0x51 and
  // becomes 0x71, 'q'. Empty text also returns here.
  if (is_ascii(text)) {
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
  }
  // Lower-casing can lengthen the text: U+0130 takes 2 bytes and its mapping 3. The spare room
  // makes the second attempt below rare.
  out.resize(text.size() * 3 + 16);
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &st);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(n));
    st = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &st);
  }
  // `out` may hold partial output at this point, so the fallback is a fresh copy of the input,
  // case unchanged.
  if (U_FAILURE(st)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace korvel::superfile::fts::tokenize
