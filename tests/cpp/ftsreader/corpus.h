// Test support: randomized corpora built into real regions with the index builder, and
// the exhaustive BM25 scorer every kernel must agree with bit for bit.
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "superfile/fts/analysis.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/query.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/kernels.h"
#include "superfile/fts/region.h"
#include "superfile/fts/term_body.h"
#include "support/temp_dir.h"

namespace ftstest {

namespace rd = korvel::superfile::fts::reader;
namespace bd = korvel::superfile::fts::builder;
namespace an = korvel::superfile::fts::analysis;
namespace rg = korvel::superfile::fts::region;
namespace q = korvel::superfile::fts::query;

// One column's build settings; build_region_bytes hands the same values to the builder and to the
// JSON the reader opens with, so the two agree.
struct BuildOptions {
  bool positions = true;
  // Shrinks the builder's limits; the corpus must then be big enough to spill, or
  // build_region_bytes reports a failure.
  bool spilled = false;
  bool stop = false, stem = false;
  float k1 = 1.2f, b = 0.75f;
  std::optional<std::vector<uint32_t>> doc_order;
};

// Builds a region whose only column, number 0, is "body", with each document's id its index in
// docs. Returns the region's bytes and writes to columns_json the configuration that open_bytes
// needs with them.
inline std::vector<uint8_t> build_region_bytes(const std::vector<std::string>& docs, const BuildOptions& o,
                                               const std::string& root, std::string* columns_json) {
  auto b = bd::FtsBuilder::create(root).value();
  EXPECT_TRUE(b.register_column_with_tokenizer("body", o.positions, an::chain_tokenizer(o.stop, o.stem), o.k1, o.b)
                  .has_value());
  if (o.spilled) b.set_limits_for_testing(4096, 8192);
  if (o.doc_order) b.set_doc_order(*o.doc_order);
  for (uint32_t d = 0; d < docs.size(); ++d) EXPECT_TRUE(b.add_doc(0, d, docs[d]).has_value());
  // Without this check, a corpus too small to spill would pass while exercising only the in-memory
  // path.
  if (o.spilled) EXPECT_TRUE(b.is_spilled(0));
  rg::VectorByteSink out;
  auto r = std::move(b).finish_to(out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  rd::FtsColumnConfig c;
  c.name = "body";
  c.positions = o.positions;
  c.k1 = o.k1;
  c.b = o.b;
  if (o.stop) c.stopwords = "english";
  if (o.stem) c.stemmer = "english";
  *columns_json = rd::FtsColumnConfig::to_json({c});
  return out.bytes;
}

// Pass verify as false to open bytes damaged on purpose, so that the fault is met later, by the
// cursor that reads them.
inline rd::FtsReader open_bytes(const std::vector<uint8_t>& bytes, const std::string& json, bool verify = true) {
  // The reader gets its own copy because fixtures build the bytes in a constructor and keep only
  // the reader.
  auto src = korvel::superfile::lazy_source::Source::resident(korvel::utils::Bytes::copy_of(bytes));
  auto r = rd::FtsReader::open_with_source(src, json, verify);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

// Every hit the same, document and score bits, in order.
inline void expect_same_hits(const rd::Hits& got, const rd::Hits& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].first, want[i].first) << what << " rank " << i;
    // Comparing bits allows no tolerance: scores one rounding step apart fail, and so would 0.0
    // against -0.0.
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i].second), std::bit_cast<uint32_t>(want[i].second)) << what << " rank " << i;
  }
}

// A random order of n documents, for a build that renumbers them through a doc-map.
inline std::vector<uint32_t> shuffled_order(std::mt19937& rng, size_t n) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

// Zipf-ish random documents over a synthetic vocabulary.
inline std::vector<std::string> random_corpus(std::mt19937& rng, size_t n_docs, size_t vocab, size_t max_len) {
  std::vector<std::string> words;
  const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "zu", "pe", "si"};
  for (size_t i = 0; i < vocab; ++i) {
    std::string w;
    size_t x = i;
    // Spells i by its decimal digits, lowest first: 12 gives "mi" then "lo", so "milox". The loop
    // body runs before the test so that 0 still gets a syllable, "kax". Two letters per digit keep
    // the words distinct.
    do {
      w += syl[x % 10];
      x /= 10;
    } while (x);
    words.push_back(w + "x");
  }
  std::vector<double> weights(vocab);
  // Word 0 weighs 1, word 1 about 0.54 and word 9 about 0.13, so low-numbered words get long
  // posting lists and the tail short ones.
  for (size_t i = 0; i < vocab; ++i) weights[i] = 1.0 / std::pow(double(i + 1), 0.9);
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  // Both ends are included, so some documents come out empty.
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::vector<std::string> docs(n_docs);
  for (auto& d : docs) {
    const size_t l = len(rng);
    for (size_t i = 0; i < l; ++i) d += (i ? " " : "") + words[pick(rng)];
  }
  return docs;
}

// The analyzed form of every document: term -> positions.
struct Analyzed {
  std::vector<std::map<std::string, std::vector<uint32_t>>> docs;
  // Counts documents, not occurrences.
  std::map<std::string, uint64_t> df;
};

// The tokenizer must match the one the region was built with, or terms and positions here will
// differ from the indexed ones.
inline Analyzed analyze(const std::vector<std::string>& docs, const korvel::superfile::fts::tokenize::Tokenizer& t) {
  Analyzed a;
  a.docs.resize(docs.size());
  for (size_t d = 0; d < docs.size(); ++d) {
    t.tokenize_each_positioned(docs[d], [&](std::string_view tok, uint64_t pos) {
      a.docs[d][std::string(tok)].push_back(static_cast<uint32_t>(pos));
    });
    // Runs once the document's tokens are all in its map, where a term has one entry however often
    // it occurs: three occurrences add 1.
    for (auto& [term, _] : a.docs[d]) ++a.df[term];
  }
  return a;
}

// One scored atom of the reference: a term (with its query count) or a phrase.
struct RefAtom {
  std::vector<std::string> terms;
  // Parallel to terms: offsets[i] is the place of terms[i] relative to the phrase's anchor.
  std::vector<uint32_t> offsets;  // phrases only
  uint32_t qtf = 1;
  bool phrase = false;
};

// The exhaustive scorer: the same quantised norms, the same per-slot summation order.
struct Oracle {
  // Borrowed: the Analyzed must outlive the oracle, so don't build one from a temporary.
  const Analyzed* a = nullptr;
  std::vector<uint32_t> lengths;
  float k1 = 1.2f, b = 0.75f, avgdl = 0;
  uint64_t N = 0;
  std::vector<uint32_t> doc_map;  // empty: rows are blob ids

  float norm(uint32_t d) const {
    // Avoids dividing by zero when the column has no average length; the negated form catches NaN
    // too.
    if (!(avgdl > 0.0f)) return k1;
    const float qlen = static_cast<float>(korvel::superfile::fts::term_body::quantize_length(lengths[d]));
    // Keep this order of operations, since regrouping can change the rounding and so the score
    // bits. With k1 1.2 and b 0.75, a length of twice the average gives (1.5 + 0.25) * 1.2 = 2.1.
    return ((qlen * b) / avgdl + (1.0f - b)) * k1;
  }
  float idf(const std::string& t) const {
    auto it = a->df.find(t);
    const double n = double(N), df = it == a->df.end() ? 0.0 : double(it->second);
    // Adding 1 inside the logarithm keeps the result positive even for a term in every document:
    // with N 10, df 10 gives about 0.047 and df 1 about 1.99. The work is done in double and
    // narrowed once, at the end.
    return static_cast<float>(std::log((n - df + 0.5) / (df + 0.5) + 1.0));
  }
  bool present(const RefAtom& x) const {
    for (const auto& t : x.terms)
      if (!a->df.contains(t)) return false;
    return true;
  }
  // Frequency of the atom in document d (0: absent).
  uint32_t freq(const RefAtom& x, uint32_t d) const {
    const auto& m = a->docs[d];
    if (!x.phrase) {
      auto it = m.find(x.terms[0]);
      return it == m.end() ? 0 : static_cast<uint32_t>(it->second.size());
    }
    std::vector<const std::vector<uint32_t>*> ps;
    for (const auto& t : x.terms) {
      auto it = m.find(t);
      if (it == m.end()) return 0;
      ps.push_back(&it->second);
    }
    uint32_t n = 0;
    for (uint32_t p : *ps[0]) {
      // The subtraction below is unsigned and would wrap for an occurrence too early to leave room
      // for the offset.
      if (p < x.offsets[0]) continue;
      const uint64_t anchor = p - x.offsets[0];
      bool all = true;
      // Looks for each further term at its exact place. With offsets 0 and 1, first-term positions
      // {2, 7} and second-term positions {3, 9}, anchor 2 finds 3 but anchor 7 misses 8, so the
      // frequency is 1. The binary search needs ascending positions.
      for (size_t i = 1; i < ps.size() && all; ++i)
        all = std::binary_search(ps[i]->begin(), ps[i]->end(), static_cast<uint32_t>(anchor + x.offsets[i]));
      n += all;
    }
    return n;
  }
  float weight(const RefAtom& x) const {
    if (!x.phrase) return idf(x.terms[0]) * static_cast<float>(x.qtf);
    float w = 0.0f;
    // A term repeated in the phrase adds its idf each time; qtf plays no part for phrases.
    for (const auto& t : x.terms) w += idf(t);
    return w;
  }
  // Top-k over documents holding every must atom (or, without must atoms, some should
  // atom) and no must-not atom; slots: must atoms then should atoms.
  rd::Hits top_k(const std::vector<RefAtom>& must, const std::vector<RefAtom>& should,
                 const std::vector<RefAtom>& must_not, uint64_t k, float floor,
                 const std::vector<bool>* deny_rows = nullptr, uint32_t lo = 0, uint64_t hi = UINT64_MAX) const {
    rd::Hits all;
    for (uint32_t d = lo; d < a->docs.size() && d < hi; ++d) {
      float s = 0.0f;
      bool ok = true, any = false;
      for (const auto& x : must) {
        const uint32_t f = present(x) ? freq(x, d) : 0;
        if (!f) {
          ok = false;
          break;
        }
        // Scores are added one slot at a time in query order, because float addition in another
        // order may end in different bits.
        s += korvel::superfile::fts::reader::posting_score(weight(x), f, norm(d));
      }
      if (!ok) continue;
      for (const auto& x : should) {
        const uint32_t f = present(x) ? freq(x, d) : 0;
        if (f) {
          any = true;
          s += rd::posting_score(weight(x), f, norm(d));
        }
      }
      // Should atoms are optional once there is a must atom, and then only add to the score.
      if (must.empty() && !any) continue;
      bool excluded = false;
      for (const auto& x : must_not) excluded |= freq(x, d) > 0;
      // deny_rows is indexed by row, while the hit below keeps the blob id d.
      const uint32_t row = doc_map.empty() ? d : doc_map[d];
      if (deny_rows && (*deny_rows)[row]) excluded = true;
      // The floor is strict: a score equal to it is dropped.
      if (excluded || !(s > floor)) continue;
      all.emplace_back(d, s);
    }
    // Sort before cutting to k, or the cut would keep the lowest ids rather than the best hits.
    rd::sort_hits(all);
    if (all.size() > k) all.resize(k);
    return all;
  }
};

inline Oracle make_oracle(const rd::FtsReader& r, const Analyzed& a) {
  Oracle o;
  o.a = &a;
  // Lengths and analyzed documents are read with the same d, so a must list its documents in blob
  // id order.
  o.lengths = r.read_doc_lengths(0).value();
  // Empty documents don't count towards N: lengths {3, 0, 5} give 2.
  for (uint32_t l : o.lengths) o.N += l != 0;
  o.k1 = r.columns[0].k1;
  o.b = r.columns[0].b;
  o.avgdl = r.columns[0].avgdl;
  if (r.doc_map) o.doc_map = *r.doc_map;
  return o;
}

}  // namespace ftstest
