// Gives the tests one pool chunk up front, so that images do not each add and drop a chunk.
#include <gtest/gtest.h>

#include "fuse/core/MemPool.h"

namespace {
class PoolEnvironment : public ::testing::Environment {
public:
    void SetUp() override { MemPool::Init(64u << 20); }
    void TearDown() override { MemPool::Release(); }
};
const ::testing::Environment* const kPoolEnv = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);
}  // namespace
