/*
 * One test that passes as soon as the binary builds and runs.
 */
#include <gtest/gtest.h>
TEST(SnapshotPlaceholder, Builds) { SUCCEED(); }
