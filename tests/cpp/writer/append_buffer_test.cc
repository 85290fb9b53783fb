#include <gtest/gtest.h>

#include "supertable/writer/commit_appends.h"
#include "supertable/writer/supertable_writer.h"
#include "writer_support.h"

namespace korvel::writertest {
namespace {

using wr::SupertableWriter;

// Buffering an append and cutting the buffer into superfile inputs keep the caller's
// vector memory: the runs point into it, nothing is copied.
TEST(WriterAppendBuffer, VectorRunsShareTheCallersMemory) {
  auto table = memory_table();
  auto w = SupertableWriter::acquire(table.inner());
  ASSERT_TRUE(w) << w.error().to_string();
  std::vector<float> own = testing::normal_floats(12 * kDim, 4);
  auto values = std::make_shared<arrow::FloatArray>(static_cast<int64_t>(own.size()), arrow::Buffer::Wrap(own));
  const float* base = values->raw_values();

  ASSERT_TRUE(w->append_labelled(vector_rows(values, 0, 4), std::nullopt));
  ASSERT_TRUE(w->append_labelled(vector_rows(values, 6, 6), std::nullopt));  // an offset list
  ASSERT_EQ(w->buffer().size(), 2u);
  const auto& first = *w->buffer()[0].vectors[0];
  const auto& second = *w->buffer()[1].vectors[0];
  EXPECT_EQ(first.data(), base);
  EXPECT_EQ(first.size(), 4 * kDim);
  EXPECT_EQ(second.data(), base + 6 * kDim);
  EXPECT_EQ(second.size(), 6 * kDim);

  // 10 rows in two inputs of 5: the second batch is cut after its first row.
  auto inputs = wr::split_buffer_into_superfile_inputs(w->buffer(), 2, {kDim});
  ASSERT_EQ(inputs.size(), 2u);
  ASSERT_EQ(inputs[1].size(), 1u);
  EXPECT_EQ(inputs[0].back().vectors[0]->data(), base + 6 * kDim);
  EXPECT_EQ(inputs[0].back().vectors[0]->size(), kDim);
  EXPECT_EQ(inputs[1][0].vectors[0]->data(), base + 7 * kDim);
  EXPECT_EQ(inputs[1][0].vectors[0]->size(), 5 * kDim);
}

}  // namespace
}  // namespace korvel::writertest
