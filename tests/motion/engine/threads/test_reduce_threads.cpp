#include <gtest/gtest.h>

#include "../../models/ModelsTestSupport.h"
#include "motion/engine/MotionFrameSlot.h"

namespace {

// The engine's own kernels give the same levels on a pool of one worker and of four.
TEST(MotionReduceThreads, PoolBandsEqualSerialBands) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 363, 242);
    fillRandom(&src, 5);
    ModelsPool one(&h.heap, 1), pool(&h.heap, 4);
    for (int f : {2, 3}) {
        int r[4] = {0, 0, 363 / f * f, 242 / f * f};
        ComImage a = makeImage(&h.heap, r[2] / f, r[3] / f), b = makeImage(&h.heap, r[2] / f, r[3] / f);
        ASSERT_EQ(MotionCore_downscaleLevel(&a, &src, f, r, one.pool), 0u);
        ASSERT_EQ(MotionCore_downscaleLevel(&b, &src, f, r, pool.pool), 0u);
        EXPECT_EQ(rowsOf(a), rowsOf(b)) << f;
        ComImage_destroy(&a);
        ComImage_destroy(&b);
    }
    ComImage_destroy(&src);
}

}  // namespace
