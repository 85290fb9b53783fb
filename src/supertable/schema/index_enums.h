// The settings an index declaration names: the vector metric and rerank codec, the full-text
// analyzer choices and BM25 parameters. Names are the stored spellings of the schema
// document.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/vocab/metric.h"
#include "utils/vocab/rerank_codec.h"

namespace korvel::supertable::schema {

// Distance metric and rerank codec of a vector column: the shared vocabulary types.
using vocab::Metric;
using vocab::RerankCodec;
using vocab::metric_from_name;
using vocab::metric_name;
using vocab::rerank_codec_from_name;
using vocab::rerank_codec_name;
// Stop-word filter of a full-text column: none or the English list.
enum class Stopwords : uint8_t { None, English };
// Stemmer of a full-text column: none or Snowball English.
enum class Stemmer : uint8_t { None, English };

// BM25 parameters of a full-text column.
struct Bm25Params {
  float k1 = 1.2f;
  float b = 0.75f;
  bool operator==(const Bm25Params&) const = default;
};

// The seed of a vector column's rotation when a declaration leaves it out.
inline constexpr uint64_t kDefaultRotSeed = 0x5EED5EED5EED5EEDull;


// BM25 parameters the engine can score with: k1 finite and > 0, b finite in [0, 1].
inline bool bm25_params_valid(float k1, float b) {
  bool k1_ok = k1 > 0.0f && k1 <= 3.4028234663852886e38f;
  bool b_ok = b >= 0.0f && b <= 1.0f;
  return k1_ok && b_ok;
}

}  // namespace korvel::supertable::schema
