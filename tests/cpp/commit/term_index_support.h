// What the term-index merge tests compare: a table's answers to fixed queries, and the
// same table with its term index rebuilt in full over its listed superfiles.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "commit_support.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/stamp/stamp_step.h"
#include "supertable/stamp/term_index_stamp.h"

namespace korvel::committest {

// Each query's "title" hits at each k, in order: stable id and score bits.
using Answers = std::vector<std::vector<std::pair<std::string, uint32_t>>>;
inline Answers answers_at(const supertable::table::SupertableReader& reader, const std::vector<std::string>& queries,
                          std::initializer_list<uint64_t> ks) {
  Answers out;
  for (const auto& q : queries)
    for (uint64_t k : ks) {
      supertable::query::fts::Bm25Request req;
      req.column = "title";
      req.query = q;
      req.k = k;
      auto hits = supertable::query::fts::bm25_search_scoped(reader, req);
      EXPECT_TRUE(hits.has_value()) << q << ": " << (hits ? "" : hits.error().to_string());
      std::vector<std::pair<std::string, uint32_t>> got;
      if (hits)
        for (const auto& h : *hits)
          got.emplace_back(supertable::manifest::int128_to_string(h.stable_id.value_or(-1)),
                           std::bit_cast<uint32_t>(h.score));
      out.push_back(std::move(got));
    }
  return out;
}

// Replaces the table's term index with a full rebuild over its listed superfiles.
inline void rebuild_index(const Supertable& t) {
  namespace st = supertable;
  namespace mf = supertable::manifest;
  namespace ti = supertable::manifest::term_index;
  const auto& options = t.inner()->options();
  auto r = st::stamp::commit_stamp_step(t.inner(), [&](const mf::ManifestSnapshot& base)
                                                        -> Result<std::optional<mf::ManifestSnapshot>, st::error::BuildError> {
    KORVEL_TRY_ASSIGN(auto entries, st::stamp::listed_entries(base));
    auto built = st::stamp::collect_and_build_term_index(*base.superfile_list().options, entries);
    if (!built) return unexpected(st::error::BuildError::store(built.error().to_string()));
    auto root = ti::write_built(options->storage, *built);
    if (!root) return unexpected(st::error::BuildError::store(root.error().to_string()));
    return base.with_term_index(mf::list::RoutingRef{root->ref.key, root->ref.hash}, ti::inline_copy(root->bytes));
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(*r);
}

}  // namespace korvel::committest
