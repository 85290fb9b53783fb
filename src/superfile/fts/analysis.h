// Analyzer chains: the standard analyzer followed by a per-token filter that drops
// English stopwords and/or replaces tokens by their Snowball English stem. Positions keep
// counting dropped tokens, so phrase offsets keep the distances of the text.
//
// `chain_tokenizer` is the one way every component obtains a column's analyzer from its
// two settings. Chains are immutable and shareable across threads (the stemmer's working
// state is per thread).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "superfile/fts/tokenize.h"
#include "utils/result.h"

namespace korvel::superfile::fts::analysis {

using tokenize::FunctionRef;
using tokenize::Tokenizer;
using tokenize::TokenizerRef;

enum class Stemmer { None, English };

// "None" or "English".
std::string_view stemmer_debug_name(Stemmer s);

// The 33 English stopwords, sorted bytewise.
const std::array<std::string_view, 33>& english_stopwords();

class ChainTokenizer : public Tokenizer {
 public:
  ChainTokenizer(std::string_view name, Stemmer stemmer, bool stopwords)
      : name_(name), stemmer_(stemmer), stopwords_(stopwords) {}

  // The token to emit for one piece of the standard analyzer, or none when it is dropped.
  // The view is `token` itself or a stem valid until the next filter call on this thread.
  std::optional<std::string_view> filter(std::string_view token) const;

  Stemmer stemmer() const { return stemmer_; }
  bool stopwords() const { return stopwords_; }

  // The shared routine behind every operation: standard segmentation, filter, positions
  // advanced for every piece, retained or dropped.
  template <class Handler>
  void scan_positioned(std::string_view text, std::string& scratch, Handler& handler) const {
    uint64_t pos = 0;
    auto step = [&](std::string_view piece) {
      if (auto kept = filter(piece)) handler(*kept, pos);
      ++pos;
    };
    tokenize::StandardTokenizer::tokenize_each_inline(text, scratch, step);
  }

  std::string_view name() const override { return name_; }
  std::string debug() const override;
  std::vector<std::string> tokenize(std::string_view text) const override;
  void tokenize_each(std::string_view text,
                     FunctionRef<void(std::string_view)> receiver) const override;
  void tokenize_each_positioned(
      std::string_view text,
      FunctionRef<void(std::string_view, uint64_t)> receiver) const override;
  void tokenize_each_query(std::string_view text,
                           FunctionRef<void(std::string&&)> receiver) const override;
  void tokenize_each_query_positioned(
      std::string_view text, FunctionRef<void(std::string&&, uint64_t)> receiver) const override;

 private:
  std::string_view name_;  // one of the static chain names
  Stemmer stemmer_;
  bool stopwords_;
};

// The analyzer of a column from its English-stopword and English-stemmer flags: the
// standard analyzer when both are off, else the chain of that name.
TokenizerRef chain_tokenizer(bool stopwords, bool stemmer);

// A column recorded under an analyzer that no longer exists.
struct RemovedAnalyzer {
  std::string column;
  std::string analyzer;
  std::string to_string() const;
};

// Accepts an absent recorded name and "standard"; refuses every other name.
Result<void, RemovedAnalyzer> check_recorded_tokenizer(std::string_view column,
                                                       std::optional<std::string_view> recorded);

}  // namespace korvel::superfile::fts::analysis
