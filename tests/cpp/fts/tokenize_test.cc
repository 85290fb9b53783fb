/*
 * Checks text analysis from raw bytes to parsed query: word splitting, the stopword and stemming
 * chain, and the query syntax built on top. Most tests compare results with literal tables. Others
 * compare two routes that must agree, such as ASCII-only text against the same text with an accent
 * added, or the document-side operations against the query-side ones. Positions matter throughout,
 * because a removed stopword still uses up its position and phrase offsets are derived from those
 * positions.
 */
#include <gtest/gtest.h>

#include <arrow/scalar.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "superfile/fts/analysis.h"
#include "superfile/fts/query.h"
#include "superfile/fts/tokenize.h"

namespace tk = korvel::superfile::fts::tokenize;
namespace an = korvel::superfile::fts::analysis;
namespace qy = korvel::superfile::fts::query;

namespace {

using Strings = std::vector<std::string>;

Strings standard(std::string_view text) { return tk::StandardTokenizer().tokenize(text); }

// Tokens with positions through the document-side positioned operation.
std::vector<std::pair<std::string, uint64_t>> positioned(const tk::Tokenizer& t,
                                                         std::string_view text) {
  std::vector<std::pair<std::string, uint64_t>> out;
  // The view is copied into an owned string inside the callback, so the result does not depend on
  // how long the tokenizer keeps the bytes behind it.
  t.tokenize_each_positioned(text, [&](std::string_view s, uint64_t p) { out.emplace_back(s, p); });
  return out;
}

// Encodes one code point by hand, choosing one to four bytes by its range. U+0130 becomes C4 B0
// and U+1F355 becomes F0 9F 8D 95. The input is not checked, so it must be a valid code point no
// higher than 0x10FFFF.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) s += static_cast<char>(c);
  else if (c < 0x800) { s += static_cast<char>(0xC0 | (c >> 6)); s += static_cast<char>(0x80 | (c & 0x3F)); }
  else if (c < 0x10000) { s += static_cast<char>(0xE0 | (c >> 12)); s += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); s += static_cast<char>(0x80 | (c & 0x3F)); }
  else { s += static_cast<char>(0xF0 | (c >> 18)); s += static_cast<char>(0x80 | ((c >> 12) & 0x3F)); s += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); s += static_cast<char>(0x80 | (c & 0x3F)); }
  return s;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which equals the number of
// code points for well-formed input. For C3 A9 the first byte counts and the second does not,
// giving 1.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Punctuation is kept or dropped by its neighbours: a full stop joins two letters or two digits
// but not a letter and a digit, and a colon joins letters but splits 12:30. An underscore counts
// as part of a word, yet a token of underscores alone is dropped. Lower-casing looks at context
// too: the last capital sigma of the Greek word becomes the final form CF 82, the earlier one CF
// 83.
TEST(FtsTokenize, StandardTable) {
  struct Case { std::string text; Strings tokens; };
  std::vector<Case> cases = {
      {"", {}},
      {"  ,.;!? -- ", {}},
      {"Hello, World!", {"hello", "world"}},
      {"foo_bar __init__", {"foo_bar", "__init__"}},
      {"U.S.A. don't", {"u.s.a", "don't"}},
      {"3.14 1,000,000", {"3.14", "1,000,000"}},
      {"a:b 12:30", {"a:b", "12", "30"}},
      {"e-mail a1.b", {"e", "mail", "a1", "b"}},
      {"A.B.1 1.a", {"a.b", "1", "1", "a"}},
      {"_", {}},
      {"''", {}},
      {"_x", {"_x"}},
      {"CAF\xC3\x89 \xCE\xA3\xCE\x91\xCE\xA3", {"caf\xC3\xA9", "\xCF\x83\xCE\xB1\xCF\x82"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {"\xE6\x97\xA5", "\xE6\x9C\xAC", "\xE8\xAA\x9E"}},
      // thumbs up + skin tone, French flag, pizza, heavy heart + VS16 (text emoji: dropped)
      {utf8(0x1F44D) + utf8(0x1F3FD) + " " + utf8(0x1F1EB) + utf8(0x1F1F7) + " " + utf8(0x1F355) +
           " " + utf8(0x2764) + utf8(0xFE0F),
       {utf8(0x1F44D) + utf8(0x1F3FD), utf8(0x1F1EB) + utf8(0x1F1F7), utf8(0x1F355)}},
      {"Stra\xC3\x9F" "e na\xC3\xAFve \xC3\x9C" "BER", {"stra\xC3\x9F" "e", "na\xC3\xAFve", "\xC3\xBC" "ber"}},
      {"l'\xC3\xA9t\xC3\xA9 it's", {"l'\xC3\xA9t\xC3\xA9", "it's"}},
      {"1.000,50\xE2\x82\xAC v2.0", {"1.000,50", "v2.0"}},
      // Katakana joins, Hiragana splits per character
      {"\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A \xE3\x81\xB2\xE3\x82\x89",
       {"\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A", "\xE3\x81\xB2", "\xE3\x82\x89"}},
  };
  // The text is printed on failure because the cases carry no name or index.
  for (const auto& c : cases) EXPECT_EQ(standard(c.text), c.tokens) << c.text;
}

TEST(FtsTokenize, AsciiPathMatchesGeneralPath) {
  // Adding one non-ASCII character at the end forces the general path.
  std::vector<std::string> texts = {
      "Hello, World!", "foo_bar __init__ _ __", "U.S.A. don't 'quoted' a''b",
      "3.14 1,000,000 1,,2 1.2.3 .5 5.", "a:b 12:30 a::b :a a:",
      "e-mail a1.b a_1 1_a 1_ _1 x.1 1.x", "A.B.1 1.a x'y'z x;y 1;2 1'2",
      "The QUICK brown fox's 2nd-jump, at 10:45pm; cost $3,000.50!",
      "trailing. punct, ; : ' _",
      // Runs of letters and digits longer than the 16-byte step, capitals at either side
      // of a step, and a run ending exactly on a step.
      "abcdefghijklmnopqrstuvwxyz0123456789 ABCDEFGHIJKLMNOPq abcdefghijklmnoP",
      "0123456789abcdef 0123456789abcdefX.y 1234567890123456,789 x_yyyyyyyyyyyyyyyyyyyy_z"};
  // And a fixed-seed batch drawn from the bytes the rules treat differently.
  const std::string alphabet = "aZk09_:,;.' -\t!Q";
  // The generator is written out with a fixed start value, so each run tests the same 400 strings.
  // The state carries over from one string to the next.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (int k = 0; k < 400; ++k) {
    std::string t;
    // Lengths run from 1 to 60. The shift keeps the upper 31 bits because the low bits of a
    // multiplicative generator modulo 2^64 repeat after short periods.
    const size_t len = 1 + (seed >> 33) % 60;
    for (size_t i = 0; i < len; ++i) {
      // Unsigned overflow wraps modulo 2^64, which is the arithmetic this generator relies on.
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t r = seed >> 33;
      // Mostly letters and digits, so the runs get long.
      t.push_back(r % 3 != 0 ? alphabet[(r >> 8) % 5] : alphabet[(r >> 8) % alphabet.size()]);
    }
    texts.push_back(std::move(t));
  }
  std::string accent = "\xC3\xA9";  // é
  for (const auto& t : texts) {
    Strings ascii = standard(t);
    // The space keeps the accent a token of its own. Joined directly to a text ending in a letter,
    // it would extend the last word and the two lists could not be compared.
    Strings general = standard(t + " " + accent);
    // This has to stop the test, since back() and pop_back() on an empty vector are undefined.
    ASSERT_FALSE(general.empty());
    EXPECT_EQ(general.back(), accent) << t;
    general.pop_back();
    EXPECT_EQ(ascii, general) << t;
  }
}

// Words are cut every 255 code points and each piece takes its own position: 600 letters give 255
// + 255 + 90 at positions 0, 1 and 2.
TEST(FtsTokenize, CuttingLongWords) {
  auto toks = positioned(tk::StandardTokenizer(), std::string(600, 'A'));
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0], std::make_pair(std::string(255, 'a'), uint64_t{0}));
  EXPECT_EQ(toks[1], std::make_pair(std::string(255, 'a'), uint64_t{1}));
  EXPECT_EQ(toks[2], std::make_pair(std::string(90, 'a'), uint64_t{2}));

  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "\xC3\xA9";
  auto t2 = standard(two_byte);
  // 200 accented letters take 400 bytes yet stay one token, so the limit counts code points and
  // not bytes.
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(code_points(t2[0]), 200u);

  // U+0130 lower-cases to i + U+0307: 255 of them become 510 code points, two pieces.
  std::string dotted;
  for (int i = 0; i < 255; ++i) dotted += utf8(0x130);
  auto t3 = standard(dotted);
  // The limit applies to the lower-cased text. Cutting first would accept the 255 input characters
  // as one piece and emit a token of 510 code points.
  ASSERT_EQ(t3.size(), 2u);
  EXPECT_EQ(code_points(t3[0]), 255u);
  EXPECT_EQ(code_points(t3[1]), 255u);
}

TEST(FtsTokenize, AllOperationsAgree) {
  // The text gives each stage something to do: stopwords in mixed case, an inflectable word, a
  // number, a word long enough to be cut in two, and a non-ASCII word at the end.
  std::string text = "The quick brown fox, don't STOP: 3.14 " + std::string(300, 'z') + " caf\xC3\xA9";
  for (auto analyzer : {an::chain_tokenizer(false, false), an::chain_tokenizer(true, false),
                        an::chain_tokenizer(false, true), an::chain_tokenizer(true, true)}) {
    Strings a = analyzer->tokenize(text);
    Strings b, c;
    analyzer->tokenize_each(text, [&](std::string_view s) { b.emplace_back(s); });
    analyzer->tokenize_each_query(text, [&](std::string&& s) { c.push_back(std::move(s)); });
    EXPECT_EQ(a, b) << analyzer->name();
    EXPECT_EQ(a, c) << analyzer->name();
    std::vector<std::pair<std::string, uint64_t>> q;
    analyzer->tokenize_each_query_positioned(
        text, [&](std::string&& s, uint64_t p) { q.emplace_back(std::move(s), p); });
    // Positions must agree as well as tokens, because phrase offsets taken from a query only make
    // sense if documents are numbered the same way.
    EXPECT_EQ(positioned(*analyzer, text), q) << analyzer->name();
  }
}

// Every case of the Unicode word-break conformance file.
TEST(FtsTokenize, WordBreakConformance) {
  std::ifstream in("/usr/share/unicode/auxiliary/WordBreakTest.txt");
  if (!in) GTEST_SKIP() << "unicode-data not installed";
  std::string line;
  int total = 0, failed = 0;
  while (std::getline(in, line)) {
    // A '#' starts the trailing remark. When there is none, find returns npos and substr keeps the
    // whole line.
    std::string body = line.substr(0, line.find('#'));
    if (body.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream ls(body);
    std::string tok, text;
    std::vector<size_t> expected;
    while (ls >> tok) {
      // The division sign (C3 B7) marks a boundary and the multiplication sign (C3 97) marks its
      // absence; anything else is a code point in hex. Boundaries are recorded as byte offsets
      // into the text built so far, so "÷ 0061 × 0062 ÷" gives the text "ab" and the offsets 0 and
      // 2.
      if (tok == "\xC3\xB7") expected.push_back(text.size());
      else if (tok != "\xC3\x97") text += utf8(static_cast<char32_t>(std::stoul(tok, nullptr, 16)));
    }
    ++total;
    if (tk::word_boundaries(text) != expected) {
      ++failed;
      // Does not end the loop, so one run lists every failing case.
      ADD_FAILURE() << line;
    }
  }
  // Without this, an empty or cut-off data file would pass with hardly any case tried.
  EXPECT_GT(total, 1000);
  EXPECT_EQ(failed, 0);
}

// The name spells out the filters in the order they run, stopwords before stemming. With both
// switched off the result is the plain StandardTokenizer, not a chain around it.
TEST(FtsAnalysis, ChainNamesAndFilter) {
  EXPECT_EQ(an::chain_tokenizer(false, false)->name(), "standard");
  EXPECT_NE(an::chain_tokenizer(false, false)->as_any<tk::StandardTokenizer>(), nullptr);
  EXPECT_EQ(an::chain_tokenizer(true, false)->name(), "standard+stop=english");
  EXPECT_EQ(an::chain_tokenizer(false, true)->name(), "standard+stem=english");
  EXPECT_EQ(an::chain_tokenizer(true, true)->name(), "standard+stop=english+stem=english");
  EXPECT_NE(an::chain_tokenizer(true, true)->as_any<an::ChainTokenizer>(), nullptr);

  auto stop = an::chain_tokenizer(true, false);
  auto stem = an::chain_tokenizer(false, true);
  auto both = an::chain_tokenizer(true, true);
  using P = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(positioned(*stop, "The THE the"), P{});
  // The six stopwords are removed but still counted, so "question" keeps position 6 and distances
  // between the surviving words stay true.
  EXPECT_EQ(positioned(*stop, "to be or not to be question"), (P{{"question", 6}}));
  EXPECT_EQ(positioned(*stop, "cat of dogs"), (P{{"cat", 0}, {"dogs", 2}}));
  EXPECT_EQ(positioned(*stem, "running runs is the"),
            (P{{"run", 0}, {"run", 1}, {"is", 2}, {"the", 3}}));
  EXPECT_EQ(positioned(*both, "The cats were running"), (P{{"cat", 1}, {"were", 2}, {"run", 3}}));
  // Each cut piece is filtered on its own: the stopword-sized tail "a" is dropped.
  std::string long_word = std::string(255, 'b') + "a";
  EXPECT_EQ(positioned(*stop, long_word), (P{{std::string(255, 'b'), 0}}));
  // A stem equal to a stopword is emitted: the list only sees unstemmed tokens.
  EXPECT_EQ(positioned(*both, "being its"), (P{{"be", 0}, {"it", 1}}));
  // Numbers and non-Latin words go through the stemmer unchanged.
  EXPECT_EQ(stem->tokenize("2024 \xE6\x97\xA5"), (Strings{"2024", "\xE6\x97\xA5"}));
  EXPECT_EQ(an::english_stopwords().size(), 33u);
  EXPECT_TRUE(std::is_sorted(an::english_stopwords().begin(), an::english_stopwords().end()));
}

// A column with no recorded name is accepted, as is "standard". A chain name such as
// "standard+stop=english" is refused here even though chain_tokenizer produces it.
TEST(FtsAnalysis, CheckRecordedTokenizer) {
  EXPECT_TRUE(an::check_recorded_tokenizer("body", std::nullopt).has_value());
  EXPECT_TRUE(an::check_recorded_tokenizer("body", "standard").has_value());
  for (std::string_view name : {"ascii_lower", "standard+stop=english", ""}) {
    auto r = an::check_recorded_tokenizer("bo\"dy", name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().column, "bo\"dy");
    EXPECT_EQ(r.error().analyzer, name);
  }
  EXPECT_EQ(an::check_recorded_tokenizer("body", "ascii_lower").error().to_string(),
            "FTS column \"body\" uses the removed \"ascii_lower\" analyzer; copy the table's rows "
            "out with korvel 0.10.0 before upgrading, then re-create it under \"standard\"");
}

TEST(FtsQuery, ParseTable) {
  auto std_an = an::chain_tokenizer(false, false);
  auto stop_an = an::chain_tokenizer(true, false);
  // Offsets count from the first token kept, not from the opening quote. With stopwords removed,
  // "cat of the year" gives 0 and 3, while "the cat sat" gives 0 and 1 although "cat" stood at
  // position 1.
  auto ph = [](Strings t, std::vector<uint32_t> o) { return qy::Phrase{std::move(t), std::move(o)}; };
  struct Case {
    std::string q;
    bool stop;
    // The braces in the table fill this by position: required, optional and excluded terms, then
    // required, optional and excluded phrases.
    qy::ParsedQuery want;
  };
  // A sign applies to all tokens of its word, so -foo-bar excludes two terms, and the first of
  // several signs wins. A sign inside a word is plain punctuation, but one right after a closing
  // quote counts. A phrase left with one token becomes a term, one left with none disappears, and
  // an unclosed quote turns its contents into ordinary words.
  std::vector<Case> cases = {
      {"", false, {}},
      {" \t\n ", false, {}},
      {"+apple -banana cherry", false, {{"apple"}, {"cherry"}, {"banana"}, {}, {}, {}}},
      {"\"new york\" city", false, {{}, {"city"}, {}, {}, {ph({"new", "york"}, {0, 1})}, {}}},
      {"x +\"new york\"", false, {{}, {"x"}, {}, {ph({"new", "york"}, {0, 1})}, {}, {}}},
      {"\"a b\"-\"c d\"", false, {{}, {}, {}, {}, {ph({"a", "b"}, {0, 1})}, {ph({"c", "d"}, {0, 1})}}},
      {"x-\"a b\"", false, {{}, {"x"}, {}, {}, {ph({"a", "b"}, {0, 1})}, {}}},
      {"\"Solo\"", false, {{}, {"solo"}, {}, {}, {}, {}}},
      {"+\"solo\"", false, {{"solo"}, {}, {}, {}, {}, {}}},
      {"\"\"", false, {}},
      {"\"!!\"", false, {}},
      {"foo \"bar baz", false, {{}, {"foo", "bar", "baz"}, {}, {}, {}, {}}},
      {"+foo \"bar", false, {{"foo"}, {"bar"}, {}, {}, {}, {}}},
      {"a \"b c\" d", false, {{}, {"a", "d"}, {}, {}, {ph({"b", "c"}, {0, 1})}, {}}},
      {"+-foo ++bar", false, {{"foo", "bar"}, {}, {}, {}, {}, {}}},
      {"-foo-bar", false, {{}, {}, {"foo", "bar"}, {}, {}, {}}},
      {"+ foo", false, {{}, {"foo"}, {}, {}, {}, {}}},
      {"a\xE3\x80\x80" "b", false, {{}, {"a", "b"}, {}, {}, {}, {}}},  // ideographic space
      {"\"the cat\"", true, {{}, {"cat"}, {}, {}, {}, {}}},
      {"\"cat of the year\"", true, {{}, {}, {}, {}, {ph({"cat", "year"}, {0, 3})}, {}}},
      {"\"the cat sat\"", true, {{}, {}, {}, {}, {ph({"cat", "sat"}, {0, 1})}, {}}},
  };
  for (const auto& c : cases) {
    const auto& a = c.stop ? *stop_an : *std_an;
    EXPECT_EQ(a.parse(c.q), c.want) << c.q;
  }

  auto q = std_an->parse("+a b -c \"d e\"");
  // With false, optional clauses become required and follow those already there, hence a before b;
  // exclusions are untouched. The conversion runs on a copy, so q stays as parsed for the
  // comparison with or_mode.
  auto and_mode = qy::ParsedQuery(q).into_clauses(false);
  EXPECT_EQ(and_mode.must_terms, (Strings{"a", "b"}));
  EXPECT_EQ(and_mode.must_phrases, (std::vector<qy::Phrase>{ph({"d", "e"}, {0, 1})}));
  EXPECT_EQ(and_mode.must_not_terms, (Strings{"c"}));
  EXPECT_TRUE(and_mode.should_terms.empty() && and_mode.should_phrases.empty());
  auto or_mode = qy::ParsedQuery(q).into_clauses(true);
  EXPECT_EQ(or_mode, q);

  // One quoted word would normally become a term, as "Solo" does above. This one is cut into three
  // pieces, so it stays a phrase with consecutive offsets.
  auto long_phrase = std_an->parse("\"" + std::string(600, 'w') + "\"");
  ASSERT_EQ(long_phrase.should_phrases.size(), 1u);
  EXPECT_EQ(long_phrase.should_phrases[0].offsets, (std::vector<uint32_t>{0, 1, 2}));

  qy::Phrase p;
  // Offsets are held in 32 bits and larger values are clamped to the maximum. Plain truncation
  // would turn 2^40 into 0, the offset of a phrase's first token.
  p.push("x", uint64_t{1} << 40);
  EXPECT_EQ(p.offsets[0], 4294967295u);
}

// String values of either offset width are tokenized, while the null and the integer add nothing
// and cause no failure. "banana" occurs in two values and is returned once.
TEST(FtsQuery, UniqueTokens) {
  std::vector<std::shared_ptr<arrow::Scalar>> values = {
      std::make_shared<arrow::StringScalar>("Banana split"),
      std::make_shared<arrow::LargeStringScalar>("banana"),
      arrow::MakeNullScalar(arrow::utf8()),
      std::make_shared<arrow::Int32Scalar>(5),
  };
  EXPECT_EQ(qy::unique_tokens(*an::chain_tokenizer(false, false), values),
            (Strings{"banana", "split"}));
}
