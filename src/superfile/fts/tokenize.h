// Analyzers turn text into terms. Every full-text column has one analyzer, applied alike
// to documents at index time and to query strings, so both sides produce the same terms.
//
// `Tokenizer` is the shared, immutable analyzer interface; `StandardTokenizer` ("standard")
// yields the UAX #29 word segments that hold a letter, a digit or an emoji-presentation
// character, lower-cased (full Unicode mapping) and cut into pieces of at most 255 code
// points. Positions number the produced pieces 0, 1, 2, ... within one call.
//
// Pure-ASCII text takes a table-driven fast path that gives the same tokens as the general
// path (which runs an ICU rule-based break iterator over our own word rules). Callers must
// pass valid UTF-8. Analyzers hold no mutable state and may be shared by any threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/function_ref.h"

namespace korvel::superfile::fts::query {
struct ParsedQuery;
}

namespace korvel::superfile::fts::tokenize {

using utils::FunctionRef;

// The longest token, in code points (and the byte length below which no cut is needed).
inline constexpr size_t kMaxTokenChars = 255;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // The analyzer's name ("standard", "standard+stop=english", ...).
  virtual std::string_view name() const = 0;
  // A debug description ("StandardTokenizer", "ChainTokenizer { name: ... }").
  virtual std::string debug() const = 0;
  // All tokens as owned strings.
  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
  // Calls `receiver` per token with a view valid only during the call.
  virtual void tokenize_each(std::string_view text,
                             FunctionRef<void(std::string_view)> receiver) const = 0;
  // Default: tokenize_each with a counter from 0.
  virtual void tokenize_each_positioned(
      std::string_view text, FunctionRef<void(std::string_view, uint64_t)> receiver) const;
  // The analyzer as a type-identifiable object: `t.as_any<ChainTokenizer>()` is the chain
  // or null.
  template <class T>
  const T* as_any() const {
    return dynamic_cast<const T*>(this);
  }
  // Calls `receiver` per token with a value it may keep.
  virtual void tokenize_each_query(std::string_view text,
                                   FunctionRef<void(std::string&&)> receiver) const = 0;
  // Default: tokenize_each_query with a counter from 0.
  virtual void tokenize_each_query_positioned(
      std::string_view text, FunctionRef<void(std::string&&, uint64_t)> receiver) const;
  // The keyword query of `text` (defined in query.cc).
  virtual query::ParsedQuery parse(std::string_view text) const;
  // Appends the terms of a phrase-free piece of query text to `out`'s three term lists.
  virtual void parse_unquoted_segment(std::string_view segment, query::ParsedQuery& out) const;
};

using TokenizerRef = std::shared_ptr<const Tokenizer>;

// Word classes of the ASCII fast path (one flag set per byte value).
inline constexpr uint8_t kClsLetter = 0x01;
inline constexpr uint8_t kClsDigit = 0x02;
inline constexpr uint8_t kClsConnector = 0x04;  // '_'
inline constexpr uint8_t kClsMidLetter = 0x08;  // ':'
inline constexpr uint8_t kClsMidNum = 0x10;     // ',' ';'
inline constexpr uint8_t kClsMidNumLet = 0x20;  // '.' '\''

struct AsciiClassTable {
  uint8_t cls[256];
};
inline constexpr AsciiClassTable kAsciiClass = [] {
  AsciiClassTable t{};
  for (int c = 'A'; c <= 'Z'; ++c) t.cls[c] = kClsLetter;
  for (int c = 'a'; c <= 'z'; ++c) t.cls[c] = kClsLetter;
  for (int c = '0'; c <= '9'; ++c) t.cls[c] = kClsDigit;
  t.cls[static_cast<int>('_')] = kClsConnector;
  t.cls[static_cast<int>(':')] = kClsMidLetter;
  t.cls[static_cast<int>(',')] = kClsMidNum;
  t.cls[static_cast<int>(';')] = kClsMidNum;
  t.cls[static_cast<int>('.')] = kClsMidNumLet;
  t.cls[static_cast<int>('\'')] = kClsMidNumLet;
  return t;
}();

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// Hands `piece`s of a lower-cased token to `handler`: whole when at most 255 bytes, else
// cut into runs of 255 code points and a last run of 1 to 255. Returns the piece count.
template <class Handler>
size_t emit_cut(std::string_view token, Handler& handler) {
  if (token.size() <= kMaxTokenChars) {
    handler(token);
    return 1;
  }
  size_t pieces = 0, start = 0, pos = 0, chars = 0;
  while (pos < token.size()) {
    // Advance one code point (valid UTF-8 assumed; continuation bytes are 10xxxxxx).
    ++pos;
    while (pos < token.size() && (static_cast<uint8_t>(token[pos]) & 0xC0) == 0x80) ++pos;
    if (++chars == kMaxTokenChars) {
      handler(token.substr(start, pos - start));
      ++pieces;
      start = pos;
      chars = 0;
    }
  }
  if (start < token.size()) {
    handler(token.substr(start));
    ++pieces;
  }
  return pieces;
}

// The ASCII path's step for one retained segment: lower-cases it into `scratch` when it
// holds a capital, then cuts and hands on its pieces. Returns the number of pieces.
template <class Handler>
size_t emit_ascii_segment(std::string_view segment, bool has_capital, std::string& scratch,
                          Handler& handler) {
  if (!has_capital) return emit_cut(segment, handler);
  scratch.resize(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    scratch[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
  }
  return emit_cut(std::string_view(scratch), handler);
}

// The end of the run of letters and digits of `text` starting at `i` (the first index at
// or after `i` holding another byte); sets `capital` when the run holds a capital. Sixteen
// bytes per step where SSE2 is available.
inline size_t ascii_alnum_run_end(std::string_view text, size_t i, bool& capital) {
  const size_t n = text.size();
  const char* s = text.data();
#if defined(__SSE2__)
  // Range tests on signed bytes: x + (0x80 - lo) < -128 + width  <=>  lo <= x < lo + width.
  const __m128i bias_a = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
  const __m128i bias_0 = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
  const __m128i bias_A = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
  const __m128i lim26 = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i lim10 = _mm_set1_epi8(static_cast<char>(-128 + 10));
  const __m128i case_bit = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(x, case_bit), bias_a), lim26);
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(x, bias_0), lim10);
    const __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(x, bias_A), lim26);
    const unsigned alnum = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
    const unsigned caps = static_cast<unsigned>(_mm_movemask_epi8(upper));
    const unsigned stop = ~alnum & 0xFFFFu;
    if (stop == 0) {
      capital |= caps != 0;
      i += 16;
      continue;
    }
    const unsigned k = static_cast<unsigned>(__builtin_ctz(stop));
    capital |= (caps & ((1u << k) - 1u)) != 0;
    return i + k;
  }
#endif
  for (; i < n; ++i) {
    const char c = s[i];
    if (!(kAsciiClass.cls[static_cast<uint8_t>(c)] & (kClsLetter | kClsDigit))) break;
    capital |= (c >= 'A' && c <= 'Z');
  }
  return i;
}

// The ASCII fast path: segments `text` (pure ASCII) by the byte rules and hands each
// retained, lower-cased, cut piece to `handler`.
template <class Handler>
void tokenize_ascii(std::string_view text, std::string& scratch, Handler& handler) {
  const size_t n = text.size();
  auto cls = [&](size_t i) -> uint8_t {
    return i < n ? kAsciiClass.cls[static_cast<uint8_t>(text[i])] : 0;
  };
  constexpr uint8_t kAlnum = kClsLetter | kClsDigit;
  size_t seg_start = 0;
  bool seg_alnum = false, seg_capital = false;
  uint8_t p2 = 0, p = 0;  // classes of the two bytes before i
  for (size_t i = 0; i < n;) {
    const uint8_t c = cls(i);
    // A letter or digit after a letter or digit joins it (rule 1): take the whole run of
    // them at once. The segment already holds a letter or digit (the byte before i).
    if ((p & kAlnum) && (c & kAlnum)) {
      i = ascii_alnum_run_end(text, i, seg_capital);
      p2 = cls(i - 2);  // i >= 2: the run started after the first byte
      p = cls(i - 1);
      continue;
    }
    bool join = false;
    if (i > 0) {
      if ((c & kAlnum) && (p & kClsConnector)) join = true;                           // 2
      else if ((c & kClsConnector) && (p & (kAlnum | kClsConnector))) join = true;    // 3
      else if ((c & (kClsMidLetter | kClsMidNumLet)) && (p & kClsLetter) &&
               (cls(i + 1) & kClsLetter)) join = true;                                // 4
      else if ((p & (kClsMidLetter | kClsMidNumLet)) && (p2 & kClsLetter) &&
               (c & kClsLetter)) join = true;                                          // 5
      else if ((c & (kClsMidNum | kClsMidNumLet)) && (p & kClsDigit) &&
               (cls(i + 1) & kClsDigit)) join = true;                                 // 6
      else if ((p & (kClsMidNum | kClsMidNumLet)) && (p2 & kClsDigit) &&
               (c & kClsDigit)) join = true;                                           // 7
      if (!join) {
        if (seg_alnum)
          emit_ascii_segment(text.substr(seg_start, i - seg_start), seg_capital, scratch, handler);
        seg_start = i;
        seg_alnum = false;
        seg_capital = false;
      }
    }
    seg_alnum |= (c & kAlnum) != 0;
    seg_capital |= (text[i] >= 'A' && text[i] <= 'Z');
    p2 = p;
    p = c;
    ++i;
  }
  if (n > 0 && seg_alnum)
    emit_ascii_segment(text.substr(seg_start), seg_capital, scratch, handler);
}

// The general path: UAX #29 word segments by the ICU rule-based break iterator over our
// word rules, keep test, full lower-casing, cutting.
void tokenize_general(std::string_view text, std::string& scratch,
                      FunctionRef<void(std::string_view)> handler);

class StandardTokenizer : public Tokenizer {
 public:
  // The inline form: every operation of the standard analyzer, the chains and the index
  // builder is this routine with its own handler. `scratch` holds lower-cased pieces;
  // a piece is valid only during the handler call.
  template <class Handler>
  static void tokenize_each_inline(std::string_view text, std::string& scratch,
                                   Handler& handler) {
    if (is_ascii(text)) {
      tokenize_ascii(text, scratch, handler);
    } else {
      tokenize_general(text, scratch, FunctionRef<void(std::string_view)>(handler));
    }
  }

  std::string_view name() const override { return "standard"; }
  std::string debug() const override { return "StandardTokenizer"; }
  std::vector<std::string> tokenize(std::string_view text) const override;
  void tokenize_each(std::string_view text,
                     FunctionRef<void(std::string_view)> receiver) const override;
  void tokenize_each_query(std::string_view text,
                           FunctionRef<void(std::string&&)> receiver) const override;
};

// Word-boundary offsets (bytes) of `text` by our word rules, from 0 to text.size()
// (exposed for the conformance test).
std::vector<size_t> word_boundaries(std::string_view text);

// The full Unicode lower-case mapping the analyzers apply to indexed words (ASCII
// capitals fold in place; "Éco" becomes "éco"), for text that must meet indexed terms
// without being segmented, such as a prefix.
std::string lower_case(std::string_view text);

}  // namespace korvel::superfile::fts::tokenize
