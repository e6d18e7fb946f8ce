#include <gtest/gtest.h>

#include "../ModelsTestSupport.h"
#include "motion/models/ImagePyramid.h"

namespace {

// Serial, pool and task-group decimations write the same bytes for every factor.
TEST(ImagePyramidThreads, PoolGroupAndSerialAgree) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 403, 299);
    fillRandom(&src, 77);
    ModelsPool pool(&h.heap, 4);
    ModelsGroup group(&h.heap, 3);
    for (int f : {1, 2, 3, 4, 5, 7, 12, 35}) {
        int r[4] = {3, 9, 401, 298};
        int ow = r[2] / f, oh = r[3] / f;
        ComImage a = makeImage(&h.heap, ow, oh), b = makeImage(&h.heap, ow, oh), c = makeImage(&h.heap, ow, oh);
        for (ComImage* im : {&a, &b, &c}) memset(im->plane0, 0, (size_t)im->stride0 * oh);
        ASSERT_EQ(ImagePyramid_downscaleBands(&a, &src, f, r, nullptr), 0u);
        ASSERT_EQ(ImagePyramid_downscale(&b, &src, f, r, pool.pool), 0u);
        ASSERT_EQ(ImagePyramid_downscaleBands(&c, &src, f, r, &group.g), 0u);
        EXPECT_EQ(rowsOf(a), rowsOf(b)) << f;
        EXPECT_EQ(rowsOf(a), rowsOf(c)) << f;
        ComImage_destroy(&a);
        ComImage_destroy(&b);
        ComImage_destroy(&c);
    }
    // A staged build with the pool equals one without.
    ImagePyramid p;
    ImagePyramid_construct(&p, &h.heap);
    ASSERT_EQ(ImagePyramid_create(&p, 396, 288, 12), 0u);
    ComImage s1 = makeImage(&h.heap, 33, 24), s2 = makeImage(&h.heap, 33, 24);
    ASSERT_EQ(ImagePyramid_build(&p, &s1, &src), 0u);
    ImagePyramid_setPool(&p, pool.pool);
    ASSERT_EQ(ImagePyramid_build(&p, &s2, &src), 0u);
    EXPECT_EQ(rowsOf(s1), rowsOf(s2));
    ComImage_destroy(&s1);
    ComImage_destroy(&s2);
    ImagePyramid_destroy(&p);
    ComImage_destroy(&src);
}

// A task group on a pool whose threads are all held: the bands stay queued, the wait runs out, and
// the call returns the timeout only after taking the bands back, so none of them writes the
// destination afterwards, once the threads are let go. The group goes on: the same call then writes
// the bytes of the serial decimation (the rows above the rectangle stay as they were in both).
TEST(ImagePyramidThreads, GroupWaitThatRunsOutTakesItsBandsBack) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 403, 299);
    fillRandom(&src, 78);
    const int r[4] = {3, 9, 401, 298};
    ComImage want = makeImage(&h.heap, r[2] / 3, r[3] / 3), got = makeImage(&h.heap, r[2] / 3, r[3] / 3);
    for (ComImage* im : {&want, &got}) memset(im->plane0, 0x5A, (size_t)im->stride0 * im->height);
    ASSERT_EQ(ImagePyramid_downscaleBands(&want, &src, 3, r, nullptr), 0u);
    {
        StalledPool sp(&h.heap);
        EXPECT_EQ(ImagePyramid_downscaleBands(&got, &src, 3, r, &sp.group), 0x80000080u);
        const std::vector<uint8_t> atReturn = rowsOf(got);
        sp.letGo();
        EXPECT_EQ(rowsOf(got), atReturn);
        EXPECT_EQ(atReturn, std::vector<uint8_t>(atReturn.size(), 0x5A));
        // Every wait is bounded by 1 ms: a call whose wait runs out on a busy machine is repeated.
        uint32_t st;
        while ((st = ImagePyramid_downscaleBands(&got, &src, 3, r, &sp.group)) == 0x80000080u) {
        }
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(rowsOf(got), rowsOf(want));
    }
    ComImage_destroy(&want);
    ComImage_destroy(&got);
    ComImage_destroy(&src);
}

}  // namespace
