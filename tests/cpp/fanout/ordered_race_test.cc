// The ceiling-ordered driver against units run one at a time: random units (ceilings
// with ties, NaN and infinity; hits at or under their ceilings; some fail, some publish
// a partial k-th score before failing, some prune against the shared threshold while
// running) must give the one-at-a-time answer, hits and order, or its error, whatever
// the window and the timing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fanout_support.h"
#include "supertable/query/fanout/drivers.h"
#include "supertable/query/fts/work_units.h"

namespace fanouttest {
namespace {

namespace fo = korvel::supertable::query::fanout;
namespace fts = korvel::supertable::query::fts;
using fo::FanoutContext;
using fo::ReaderPtr;
using korvel::supertable::error::QueryError;

struct Spec {
  float ceiling;
  std::vector<float> scores;  // every one at or under the ceiling
  bool fails = false;
  bool publishes_before_failing = false;
  int delay_us = 0;
};

struct P {
  int id;
  float ceiling;
};

using Hit = std::tuple<float, int, int>;  // score, unit, hit
using Answer = std::vector<Hit>;

// Best k by score, ties by (unit, hit): the table's stable-id order stands in.
Answer top_k(std::vector<Hit> hits, size_t k) {
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    return std::make_pair(std::get<1>(a), std::get<2>(a)) < std::make_pair(std::get<1>(b), std::get<2>(b));
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

void merge(fts::SharedTopK& top, const std::vector<float>& scores) {
  std::vector<std::pair<uint32_t, float>> c;
  for (size_t i = 0; i < scores.size(); ++i) c.emplace_back(static_cast<uint32_t>(i), scores[i]);
  top.merge(c, nullptr);
}

// A kernel's bar: the k-th best of what it has scored so far, raised into the shared bits.
void publish(fts::SharedTopK& top, std::vector<float> seen) {
  if (seen.size() < top.k()) return;
  std::sort(seen.begin(), seen.end(), std::greater<float>());
  const float bar = seen[top.k() - 1];
  auto& bits = top.threshold_bits();
  uint32_t cur = bits.load();
  while (fts::score_order_key(bar) > fts::score_order_key(std::bit_cast<float>(cur)) &&
         !bits.compare_exchange_weak(cur, std::bit_cast<uint32_t>(bar))) {
  }
}

// One at a time, by the definition: ceiling order (NaN first, stable), a unit skipped
// when the threshold is above its ceiling, the first failure ends the search.
korvel::Result<Answer, std::string> reference(const std::vector<Spec>& specs, size_t k) {
  std::vector<int> order(specs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  auto key = [&](int i) { return std::isnan(specs[i].ceiling) ? INFINITY : specs[i].ceiling; };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) > key(b); });
  fts::SharedTopK top(k);
  std::vector<Hit> hits;
  for (int i : order) {
    if (top.threshold() > specs[i].ceiling) continue;
    if (specs[i].fails) return korvel::unexpected("unit " + std::to_string(i));
    merge(top, specs[i].scores);
    for (size_t h = 0; h < specs[i].scores.size(); ++h) hits.emplace_back(specs[i].scores[h], i, static_cast<int>(h));
  }
  return top_k(std::move(hits), k);
}

std::vector<Spec> random_specs(std::mt19937& rng, size_t n) {
  const float ladder[] = {1, 2, 2, 3, 4, 4, 5, INFINITY, NAN};
  std::uniform_int_distribution<int> pick(0, 8), hits(0, 5), delay(0, 300), coin(0, 9);
  std::vector<Spec> out(n);
  for (auto& s : out) {
    s.ceiling = ladder[pick(rng)];
    const float top = std::isfinite(s.ceiling) ? s.ceiling : 6.0f;
    const int steps = static_cast<int>(top * 2);
    std::uniform_int_distribution<int> half(0, steps);
    const int m = hits(rng);
    for (int j = 0; j < m; ++j) s.scores.push_back(std::min(top, half(rng) * 0.5f));
    if (coin(rng) < 3 && !s.scores.empty()) s.scores.push_back(top);  // a hit at the ceiling
    s.fails = coin(rng) < 3;
    s.publishes_before_failing = coin(rng) < 5;
    s.delay_us = delay(rng);
  }
  return out;
}

TEST(QueryFanoutOrderedRace, EveryWindowGivesTheOneAtATimeAnswer) {
  constexpr size_t kUnits = 10;
  Table t;
  for (size_t i = 0; i < kUnits; ++i) t.add(dense_rows(100 * static_cast<int64_t>(i), 2, {"a"}));
  auto reader = t.reader();
  size_t answered = 0, failed = 0, mismatches = 0;
  for (uint32_t seed = 1; seed <= 600; ++seed) {
    std::mt19937 rng(seed);
    const size_t n = 2 + rng() % (kUnits - 1);
    const size_t k = 1 + rng() % 4;
    const auto specs = random_specs(rng, n);
    const auto want = reference(specs, k);
    for (const size_t window : {size_t{1}, size_t{2}, size_t{3}, size_t{8}}) {
      fts::SharedTopK top(k);
      fo::UnitWork<P, std::vector<Hit>> work = [&](const ReaderPtr&, const fo::EntryPtr&, P p,
                                                   const FanoutContext&) -> korvel::Result<std::vector<Hit>, QueryError> {
        const Spec& s = specs[p.id];
        std::this_thread::sleep_for(std::chrono::microseconds(s.delay_us));
        if (s.fails) {
          if (s.publishes_before_failing) publish(top, s.scores);
          return korvel::unexpected(QueryError::internal("unit " + std::to_string(p.id)));
        }
        // Prunes what cannot reach the shared k-th score (ties kept), then merges.
        const float bar = top.threshold();
        std::vector<float> kept;
        std::vector<Hit> out;
        for (size_t h = 0; h < s.scores.size(); ++h) {
          if (s.scores[h] < bar) continue;
          kept.push_back(s.scores[h]);
          out.emplace_back(s.scores[h], p.id, static_cast<int>(h));
        }
        publish(top, kept);
        merge(top, kept);
        return out;
      };
      std::vector<fo::Unit<P>> units;
      for (size_t i = 0; i < n; ++i) units.push_back({t.entries()[i], P{static_cast<int>(i), specs[i].ceiling}});
      auto got = fo::fanout_with_ordered<P, std::vector<Hit>>(reader, units, work, [&] { return top.threshold(); },
                                                              window, fo::FanoutOptions{}, fo::HelperStandby::start());
      korvel::Result<Answer, std::string> seen = korvel::unexpected(std::string{});
      if (got) {
        std::vector<Hit> all;
        for (auto& l : *got) all.insert(all.end(), l.begin(), l.end());
        seen = top_k(std::move(all), k);
      } else {
        seen = korvel::unexpected(got.error().text());
      }
      const bool same = want.has_value() == seen.has_value() &&
                        (want ? *want == *seen : want.error() == seen.error());
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << "seed " << seed << " window " << window << " k " << k << ": want "
                      << (want ? "answer" : want.error()) << ", got " << (seen ? "answer" : seen.error());
      }
    }
    (want ? answered : failed)++;
  }
  // Both outcomes must be exercised for the comparison to mean anything.
  EXPECT_GT(answered, 50u);
  EXPECT_GT(failed, 50u);
  EXPECT_EQ(mismatches, 0u);
}

// A unit that honours the context's stop request (the context invites works to stop early)
// must not turn a failure that is later dropped into the answer: the better unit, stopped
// because a weaker one failed, would otherwise fail the search that units run one at a
// time answer (the better unit raises the threshold above the weaker one's ceiling).
TEST(QueryFanoutOrderedRace, AStopRequestFromADroppedFailureDoesNotFailTheSearch) {
  Table t;
  for (int i = 0; i < 2; ++i) t.add(dense_rows(100 * i, 2, {"a"}));
  auto reader = t.reader();
  std::vector<fo::Unit<P>> units = {{t.entries()[0], P{0, 2.0f}}, {t.entries()[1], P{1, 1.0f}}};
  std::atomic<float> threshold{-INFINITY};
  std::atomic<bool> weaker_failed{false};
  fo::UnitWork<P, int> work = [&](const ReaderPtr&, const fo::EntryPtr&, P p,
                                  const FanoutContext& ctx) -> korvel::Result<int, QueryError> {
    if (p.id == 1) {
      weaker_failed = true;
      return korvel::unexpected(QueryError::internal("weaker unit failed"));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!weaker_failed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    threshold = 1.5f;
    // The weaker unit's failure is recorded just after it returns: give the stop request
    // time to arrive (without one the unit only finishes later).
    const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!ctx.stop_requested() && std::chrono::steady_clock::now() < grace) std::this_thread::yield();
    if (ctx.stop_requested()) return korvel::unexpected(QueryError::internal("stopped"));
    return p.id;
  };
  auto r = fo::fanout_with_ordered<P, int>(reader, units, work, [&] { return threshold.load(); }, 2,
                                           fo::FanoutOptions{}, fo::HelperStandby::start());
  ASSERT_TRUE(weaker_failed.load());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, std::vector<int>{0});
}

}  // namespace
}  // namespace fanouttest
