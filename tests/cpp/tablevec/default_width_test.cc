// Default-width recall of a writer-built table: rows appended over several commits (the
// writer packs cells at each commit), searched with no width pinned while the index
// carries no stamped width law. A single served cell loses most true neighbours here.
#include <gtest/gtest.h>

#include "drain/drain_support.h"

namespace korvel::draintest {
namespace {

TEST(TableVectorDefaultWidth, RecallOfAWriterBuiltTableOverSeveralCommits) {
  for (auto metric : {superfile::vector::Metric::L2Sq, superfile::vector::Metric::Cosine}) {
    SCOPED_TRACE(static_cast<int>(metric));
    VecTable t(64, metric);
    for (int c = 0; c < 3; ++c) t.append(c * 200, 200);
    EXPECT_GE(t.recall(t.queries(30, 19), 10), 0.95);
  }
}

}  // namespace
}  // namespace korvel::draintest
