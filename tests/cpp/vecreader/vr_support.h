// Helpers of the vector reader tests: regions built by the real vector writer, exact
// brute-force neighbours, a byte source that counts its reads.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "superfile/byte_source.h"
#include "support/counting_source.h"
#include "superfile/vector/distance.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/vector_builder.h"
#include "utils/bytes.h"
#include "utils/crc32c.h"
#include "utils/le_bytes.h"

namespace korvel::testing::vr {

using namespace korvel::superfile::vector;
using namespace korvel::superfile::vector::reader;
using korvel::superfile::lazy_source::LazyByteSource;
using korvel::superfile::lazy_source::LazyByteSourceError;
using korvel::utils::Bytes;

// Rows drawn around a few dozen centres, row-major.
inline std::vector<float> clustered_rows(uint64_t n, uint64_t d, uint64_t seed, int centres = 24, float spread = 1.5f) {
  std::mt19937_64 g(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> c(centres * d);
  for (auto& x : c) x = nd(g) * spread;
  std::vector<float> rows(n * d);
  for (uint64_t i = 0; i < n; ++i) {
    const int b = int(g() % centres);
    for (uint64_t j = 0; j < d; ++j) rows[i * d + j] = c[b * d + j] + nd(g);
  }
  return rows;
}

inline void normalise(std::span<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  const float inv = s > 0 ? float(1.0 / std::sqrt(s)) : 0.0f;
  for (float& x : v) x *= inv;
}

struct BuiltRegion {
  std::vector<uint8_t> bytes;
  std::string columns_json;
  std::vector<float> rows;  // as added (cosine rows normalised here too)
  uint64_t n = 0, d = 0;
  Metric metric = Metric::L2Sq;
};

inline std::string columns_json_for(const std::vector<VectorConfig>& cols) {
  std::string s = "[";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) s += ",";
    s += "{\"column\":\"" + cols[i].name + "\",\"field_id\":" + std::to_string(i) + ",\"dim\":" +
         std::to_string(cols[i].dim) + ",\"metric\":\"" + std::string(metric_name(cols[i].metric)) +
         "\",\"rot_seed\":" + std::to_string(cols[i].seed) + "}";
  }
  return s + "]";
}

// A column's writer settings with no shared centroid table.
inline VectorConfig column_config(std::string name, uint64_t d, uint64_t seed, Metric m, RerankCodec codec) {
  VectorConfig cfg;
  cfg.name = std::move(name);
  cfg.dim = d;
  cfg.seed = seed;
  cfg.metric = m;
  cfg.codec = codec;
  return cfg;
}

// A version-1 region of one column "emb" built by the vector writer.
inline BuiltRegion build_region(Metric m, RerankCodec codec, uint64_t n, uint64_t d, uint64_t seed = 7) {
  BuiltRegion r;
  r.n = n;
  r.d = d;
  r.metric = m;
  r.rows = clustered_rows(n, d, seed);
  if (m == Metric::Cosine || codec == RerankCodec::Sq16 || codec == RerankCodec::Sq8FixedResidual)
    for (uint64_t i = 0; i < n; ++i) normalise(std::span<float>(r.rows).subspan(i * d, d));
  VectorConfig cfg = column_config("emb", d, seed * 1000 + 3, m, codec);
  VectorBuilder b;
  EXPECT_TRUE(b.register_column(cfg));
  for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(b.add(0, std::span<const float>(r.rows).subspan(i * d, d)));
  VecSink sink;
  auto st = std::move(b).finish_to(sink);
  EXPECT_TRUE(st) << (st ? "" : st.error().to_string());
  r.bytes = std::move(sink.bytes);
  r.columns_json = columns_json_for({cfg});
  return r;
}

// Exact top-k ids under the metric.
inline std::vector<uint32_t> exact_topk(const BuiltRegion& r, std::span<const float> q, uint64_t k) {
  std::vector<std::pair<float, uint32_t>> all;
  for (uint64_t i = 0; i < r.n; ++i) {
    std::span<const float> row(r.rows.data() + i * r.d, r.d);
    float dist = 0;
    if (r.metric == Metric::L2Sq) {
      for (uint64_t j = 0; j < r.d; ++j) dist += (q[j] - row[j]) * (q[j] - row[j]);
    } else {
      for (uint64_t j = 0; j < r.d; ++j) dist -= q[j] * row[j];
    }
    all.emplace_back(dist, uint32_t(i));
  }
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<uint32_t> out;
  for (uint64_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

inline double overlap(const std::vector<uint32_t>& exact, const Hits& got) {
  size_t hit = 0;
  for (auto [id, d] : got)
    if (std::find(exact.begin(), exact.end(), id) != exact.end()) ++hit;
  return double(hit) / double(exact.size());
}

using korvel::testing::CountingSource;

inline std::vector<uint32_t> all_clusters(const VectorReader& r) {
  uint32_t total = 0;
  if (!r.cell_first_cluster().empty()) total = r.cell_first_cluster().back();
  else if (!r.columns().empty()) total = r.columns().front()->n_clusters;
  std::vector<uint32_t> v(total);
  for (uint32_t i = 0; i < total; ++i) v[i] = i;
  return v;
}

// A reader over the whole region held in memory; null (and a test failure) if it does not open.
inline std::shared_ptr<const VectorReader> open_eager(const std::vector<uint8_t>& b, const std::string& json,
                                                      bool verify = true) {
  auto r = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(b))), json, verify);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

// "opened", or the text of the error an open of region `b` held in memory fails with.
inline std::string open_error(const std::vector<uint8_t>& b, const std::string& json, bool verify) {
  auto r = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(b))), json, verify);
  return r ? std::string("opened") : r.error().to_string();
}

// Rewrites the checksum of a directory of `entry_len`-byte entries after an edit, so the
// edit itself is what the open judges.
inline void fix_dir_crc(std::vector<uint8_t>& b, uint64_t entry_len) {
  const uint64_t n = utils::le::load_u32(b.data() + 12);
  const auto dir = std::span<const uint8_t>(b).subspan(32, entry_len * n);
  utils::le::store_u32(b.data() + 32 + entry_len * n, utils::checksum::crc32c(dir));
}

}  // namespace korvel::testing::vr
