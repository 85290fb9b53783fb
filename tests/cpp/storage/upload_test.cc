/*
 * These tests drive the upload helpers, which write a buffer with one create-only put or split it
 * into parts sent in waves. Uploads go through a provider that counts parts and can inject
 * failures, wrapped around a local-directory provider that stores the data and meters the
 * requests. Results are then read from the local provider directly, so the checks do not pass
 * through the fault layer.
 */
#include <gtest/gtest.h>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "storage/upload.h"
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"

namespace korvel::storage {
namespace {

using storage::StorageError;
using Kind = StorageError::Kind;

// The second term keeps the bytes from repeating every 256 positions: byte 0 is 0, while byte 256
// is 1792 + 1, which truncates to 1. Parts stored in the wrong order therefore show up even when
// the part size is a multiple of 256.
Bytes pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
  return Bytes::from_vector(std::move(v));
}

class StorageUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    local = *storage::local_fs::LocalFsStorageProvider::new_with_meter(dir.path(), runtime_metrics::io::UsageMeter::create());
    faulty = std::make_shared<korvel::testing::FaultStorageProvider>(local);
  }
  // Usage since before was last assigned, so a test has to take that snapshot first for the counts
  // to cover only its own requests.
  runtime_metrics::io::UsageSnapshot delta() { return local->usage_meter()->snapshot().since(before); }
  // Declared before the providers, so it is destroyed after them and the directory outlives this
  // fixture's handles.
  korvel::testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> local;
  std::shared_ptr<korvel::testing::FaultStorageProvider> faulty;
  runtime_metrics::io::UsageSnapshot before;
  const MultipartShape shape{16, 3};  // 16-byte parts in waves of 3
};

TEST_F(StorageUpload, GroupSize) {
  // The result is half of n, rounded down but at least 1: 5 gives 2, and 0 still gives 1, so a
  // wave is never empty.
  for (auto [n, g] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {8, 4}, {9, 4}}) {
    EXPECT_EQ(multipart_group_size(n), g) << n;
  }
  EXPECT_GE(multipart_group_size(), 1u);
}

TEST_F(StorageUpload, BelowTheThresholdIsOneCreateOnlyPut) {
  before = local->usage_meter()->snapshot();
  // At 99 bytes against a threshold of 100, the shape is ignored and no part is handed over,
  // though 16-byte parts would have made seven.
  ASSERT_TRUE(put_bytes_multipart_or_atomic(faulty, "blob/a", pattern(99), 100, shape));
  EXPECT_EQ(local->get("blob/a")->bytes, pattern(99));
  EXPECT_EQ(delta().put_count, 1u);
  EXPECT_EQ(delta().put_bytes, 99u);
  EXPECT_EQ(faulty->multipart_counts().parts_handed.load(), 0);
  // An existing object refuses the single put.
  auto again = put_bytes_multipart_or_atomic(faulty, "blob/a", pattern(50), 100, shape);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::PreconditionFailed);
  EXPECT_EQ(again.error().to_string(), "precondition failed: blob/a");
  // An empty buffer is a zero-byte put.
  ASSERT_TRUE(put_bytes_multipart_or_atomic(faulty, "blob/empty", Bytes(), 1, shape));
  // Length 0 is below even a threshold of 1, so an empty buffer takes the single-put path.
  EXPECT_EQ(local->head("blob/empty")->size, 0u);
}

TEST_F(StorageUpload, AtAndAboveTheThresholdIsMultipartInWaves) {
  struct Case {
    size_t len;
    int parts;
  };
  // Parts are the length divided by 16, rounded up: 100 is six full parts and one of 4 bytes,
  // while 96 is exactly six with no empty part after them.
  for (const Case& c : {Case{100, 7}, Case{96, 6}, Case{101, 7}, Case{16, 1}}) {
    SCOPED_TRACE(c.len);
    const std::string key = "blob/m" + std::to_string(c.len);
    ASSERT_TRUE(local->put_atomic(key, Bytes::copy_of("old")));  // multipart replaces
    faulty->multipart_counts().parts_handed = 0;
    // Taken after the seeding put, which would otherwise add one to put_count.
    before = local->usage_meter()->snapshot();
    // The threshold equals the length, which pins that a buffer exactly at the threshold goes
    // multipart.
    ASSERT_TRUE(put_bytes_multipart_or_atomic(faulty, key, pattern(c.len), c.len, shape));
    EXPECT_EQ(local->get(key)->bytes, pattern(c.len));
    EXPECT_EQ(faulty->multipart_counts().parts_handed.load(), c.parts);
    EXPECT_EQ(delta().put_count, uint64_t(c.parts + 2));  // start, parts, completion
    EXPECT_EQ(delta().put_bytes, c.len);
  }
}

TEST_F(StorageUpload, RealPartSizeSplitsAtEightMiB) {
  // Two full parts and a 5-byte tail make three. The call omits the shape, so this exercises the
  // default one.
  const size_t len = 2 * kMultipartPartSize + 5;
  faulty->multipart_counts().parts_handed = 0;
  ASSERT_TRUE(put_bytes_multipart_or_atomic(faulty, "blob/big", pattern(len), 1));
  EXPECT_EQ(faulty->multipart_counts().parts_handed.load(), 3);
  EXPECT_EQ(local->get("blob/big")->bytes, pattern(len));
}

TEST_F(StorageUpload, AFailedPartAbortsAndStopsTheUpload) {
  // The part fails in the second wave of three; a failing abort does not hide its error.
  faulty->set_multipart_faults({.fail_part = 4, .fail_abort = true});
  // 160 bytes make ten parts, in waves of 3, 3, 3 and 1. The failing wave was already handed over
  // whole, which gives six parts.
  auto r = put_bytes_multipart_or_atomic(faulty, "blob/f", pattern(160), 10, shape);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Permanent);
  EXPECT_EQ(r.error().to_string(), "permanent error: blob/f \u2014 part refused");
  EXPECT_EQ(faulty->multipart_counts().parts_handed.load(), 6);  // the third wave is never handed over
  EXPECT_EQ(faulty->multipart_counts().aborts.load(), 1);
  EXPECT_EQ(faulty->multipart_counts().completes.load(), 0);
  EXPECT_FALSE(local->head("blob/f"));
  // An empty listing shows that no partial data is left under the prefix either.
  EXPECT_TRUE(local->list_with_prefix("blob")->empty());
}

TEST_F(StorageUpload, AFailedCompletionAborts) {
  faulty->set_multipart_faults({.fail_complete = true});
  // Called directly, with no threshold involved. All three parts (16, 16 and 8 bytes) succeed, so
  // the abort can only come from the failed completion.
  auto r = put_superfile_multipart(faulty, "blob/c", pattern(40), shape);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "permanent error: blob/c \u2014 completion refused");
  EXPECT_EQ(faulty->multipart_counts().aborts.load(), 1);
  EXPECT_FALSE(local->head("blob/c"));
}

}  // namespace
}  // namespace korvel::storage
