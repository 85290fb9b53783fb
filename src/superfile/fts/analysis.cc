/*
 * Builds column analyzers by putting a token filter behind the standard segmentation. The
 * tokenizing methods are thin adapters over one scan, which calls the filter for each piece and
 * passes on what survives; they differ in whether they report positions and whether the receiver
 * gets a view or an owned string. The filter's stemmer is per-thread state, so the chains
 * themselves stay immutable and can be shared.
 */
#include "superfile/fts/analysis.h"

#include <fmt/format.h>
#include <libstemmer.h>

#include <array>
#include <memory>

#include "utils/quoted.h"

namespace korvel::superfile::fts::analysis {

namespace {

constexpr std::array<std::string_view, 33> kStopwords = {
    "a",   "an",   "and",  "are",   "as",   "at",    "be",    "but",  "by",
    "for", "if",   "in",   "into",  "is",   "it",    "no",    "not",  "of",
    "on",  "or",   "such", "that",  "the",  "their", "then",  "there", "these",
    "they", "this", "to",  "was",   "will", "with"};

bool is_stopword(std::string_view token) {
  // The longest stopwords, such as "their", have five bytes, so longer tokens skip the search.
  if (token.size() > 5) return false;
  // Branch-light binary search over the sorted list.
  size_t lo = 0, n = kStopwords.size();
  // The window halves without an early exit: n goes 33, 17, 9, 5, 3, 2, 1, six compares for any
  // token. A token sorting before "a" leaves lo at 0 and fails the final equality test.
  while (n > 1) {
    size_t half = n / 2;
    lo = (kStopwords[lo + half] <= token) ? lo + half : lo;
    n -= half;
  }
  return kStopwords[lo] == token;
}

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// libstemmer instances keep working state: one per thread.
sb_stemmer* thread_stemmer() {
  // Created on a thread's first use and deleted when that thread ends. A failed creation leaves
  // null, which filter() handles by passing tokens through unstemmed.
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> s(sb_stemmer_new("english", "UTF_8"));
  return s.get();
}

}  // namespace

std::string_view stemmer_debug_name(Stemmer s) { return s == Stemmer::English ? "English" : "None"; }

const std::array<std::string_view, 33>& english_stopwords() { return kStopwords; }

std::optional<std::string_view> ChainTokenizer::filter(std::string_view token) const {
  // Stopwords are matched against the token as segmented, before stemming, so a word whose stem
  // happens to equal a stopword is kept.
  if (stopwords_ && is_stopword(token)) return std::nullopt;
  if (stemmer_ != Stemmer::English) return token;
  sb_stemmer* st = thread_stemmer();
  if (st == nullptr) return token;
  const sb_symbol* out = sb_stemmer_stem(st, reinterpret_cast<const sb_symbol*>(token.data()),
                                         static_cast<int>(token.size()));
  if (out == nullptr) return token;  // out of memory inside the stemmer: keep the word
  std::string_view stem(reinterpret_cast<const char*>(out),
                        static_cast<size_t>(sb_stemmer_length(st)));
  // An unchanged word is returned as the caller's own view, which the next stem on this thread
  // cannot overwrite.
  if (stem == token) return token;
  return stem;
}

std::string ChainTokenizer::debug() const {
  return fmt::format("ChainTokenizer {{ name: \"{}\", stemmer: {}, stopwords: {} }}", name_,
                     stemmer_debug_name(stemmer_), stopwords_);
}

std::vector<std::string> ChainTokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  std::string scratch;
  // The copy is needed: a stem lives in the stemmer's buffer and is replaced by the next one.
  auto h = [&](std::string_view t, uint64_t) { out.emplace_back(t); };
  scan_positioned(text, scratch, h);
  return out;
}

void ChainTokenizer::tokenize_each(std::string_view text,
                                   FunctionRef<void(std::string_view)> receiver) const {
  std::string scratch;
  auto h = [&](std::string_view t, uint64_t) { receiver(t); };
  scan_positioned(text, scratch, h);
}

// With stopwords on, "the cat" reports only "cat", at position 1 and not 0.
void ChainTokenizer::tokenize_each_positioned(
    std::string_view text, FunctionRef<void(std::string_view, uint64_t)> receiver) const {
  std::string scratch;
  auto h = [&](std::string_view t, uint64_t p) { receiver(t, p); };
  scan_positioned(text, scratch, h);
}

void ChainTokenizer::tokenize_each_query(std::string_view text,
                                         FunctionRef<void(std::string&&)> receiver) const {
  std::string scratch;
  auto h = [&](std::string_view t, uint64_t) { receiver(std::string(t)); };
  scan_positioned(text, scratch, h);
}

void ChainTokenizer::tokenize_each_query_positioned(
    std::string_view text, FunctionRef<void(std::string&&, uint64_t)> receiver) const {
  std::string scratch;
  auto h = [&](std::string_view t, uint64_t p) { receiver(std::string(t), p); };
  scan_positioned(text, scratch, h);
}

// The analyzers are built once, on the first call, and later calls share the same instances. The
// chain names must be string literals or live as long, because ChainTokenizer stores only a view
// of its name.
TokenizerRef chain_tokenizer(bool stopwords, bool stemmer) {
  static const TokenizerRef standard = std::make_shared<tokenize::StandardTokenizer>();
  static const TokenizerRef stop =
      std::make_shared<ChainTokenizer>("standard+stop=english", Stemmer::None, true);
  static const TokenizerRef stem =
      std::make_shared<ChainTokenizer>("standard+stem=english", Stemmer::English, false);
  static const TokenizerRef both = std::make_shared<ChainTokenizer>(
      "standard+stop=english+stem=english", Stemmer::English, true);
  if (stopwords && stemmer) return both;
  if (stopwords) return stop;
  if (stemmer) return stem;
  return standard;
}


std::string RemovedAnalyzer::to_string() const {
  return fmt::format(
      "FTS column {} uses the removed {} analyzer; copy the table's rows out with korvel {} "
      "before upgrading, then re-create it under \"standard\"",
      utils::quoted(column), utils::quoted(analyzer), "0.10.0");
}

Result<void, RemovedAnalyzer> check_recorded_tokenizer(std::string_view column,
                                                       std::optional<std::string_view> recorded) {
  // The match is exact, so a chain name such as "standard+stem=english" is refused here as well.
  // The error copies both strings and can outlive the arguments.
  if (!recorded || *recorded == "standard") return {};
  return unexpected(RemovedAnalyzer{std::string(column), std::string(*recorded)});
}

}  // namespace korvel::superfile::fts::analysis
