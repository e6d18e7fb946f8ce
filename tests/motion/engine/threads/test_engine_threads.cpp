#include <gtest/gtest.h>

#include "../EngineTestSupport.h"

namespace {

// A short engine run on its worker pool: the frames go through the pooled pyramid, warp, match
// and refine steps while the calling thread waits.
TEST(MotionEngineThreads, ShortRunOnThreeWorkers) {
    EngineInBuffer eb(320, 240, "YVU420_SEMIPLANAR", 3);
    ASSERT_EQ(eb.initStatus, 0u);
    ASSERT_EQ(eb.startStatus, 0u);
    ASSERT_TRUE(eb.engine->pool.flags & 1u);
    poolEverySearchIteration(eb.engine);
    EngineScene s(320, 240);
    for (int k = 0; k < 5; ++k) {
        s.paint(0.5 * k, 0, 80 + 4 * k, 60, 96, 80);
        ASSERT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0u);
        ASSERT_EQ(MotionEngine_findMotionBox(&eb.engine), 0u);
    }
}

}  // namespace
