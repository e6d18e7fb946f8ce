/*
 * Two threads each draw a string, a line and a rectangle twenty times into their own image,
 * setting their colour before every round. The test then checks that image a received ink.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "../../models/ModelsTestSupport.h"
#include "motion/engine/Overlay.h"

namespace {

struct DrawArg {
    ComImage* image;
    int id;
};

void* drawMany(void* p) {
    DrawArg* a = static_cast<DrawArg*>(p);
    for (int i = 0; i < 20; ++i) {
        // The colour is set in a separate call from the drawing, giving luma 200 for thread 0 and
        // 201 for thread 1.
        Overlay_setColorYuv(static_cast<uint8_t>(200 + a->id), 128, 128);
        Overlay_drawString(a->image, 2, 2, "Hello 42");
        Overlay_drawLine(a->image, 0, 60, 90, 70);
        int r[4] = {5, 5, 50, 40};
        Overlay_drawRect(a->image, r);
    }
    return nullptr;
}

// Two threads draw at once, each into its own image; the shared drawing state is locked.
TEST(OverlayThreads, TwoThreadsDrawAtOnce) {
    ModelsHeap h(2u << 20);
    Overlay_setGlyphSize(24, 48);
    ComImage a = makeImage(&h.heap, 200, 80), b = makeImage(&h.heap, 200, 80);
    memset(a.plane0, 128, (size_t)a.stride0 * 80);
    memset(b.plane0, 128, (size_t)b.stride0 * 80);
    DrawArg args[2] = {{&a, 0}, {&b, 1}};
    pthread_t t[2];
    for (int i = 0; i < 2; ++i) ASSERT_EQ(pthread_create(&t[i], nullptr, drawMany, &args[i]), 0);
    for (int i = 0; i < 2; ++i) pthread_join(t[i], nullptr);
    int ink = 0;
    // Counts pixels with luma of 200 or more in a's top 48 rows, the glyph height. Either thread's
    // colour counts, but the grey background of 128 does not.
    for (int i = 0; i < 200 * 48; ++i) ink += a.plane0[(i / 200) * a.stride0 + i % 200] >= 200;
    EXPECT_GT(ink, 100);
}

}  // namespace
