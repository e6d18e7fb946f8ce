// The global-motion estimator with a worker pool of four gives the same features, tracks and
// transforms as without a pool.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "../ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/models/Gme.h"

namespace {

// A smooth texture: random bytes box-filtered twice.
std::vector<uint8_t> smoothTexture(int w, int h, uint32_t seed) {
    std::vector<int> a(static_cast<size_t>(w) * h), b(a.size());
    std::mt19937 rng(seed);
    for (int& v : a) v = static_cast<int>(rng() & 255);
    for (int pass = 0; pass < 2; ++pass) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int s = 0, n = 0;
                for (int j = -2; j <= 2; ++j)
                    for (int i = -2; i <= 2; ++i) {
                        const int xx = x + i, yy = y + j;
                        if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                        s += a[static_cast<size_t>(yy) * w + xx];
                        ++n;
                    }
                b[static_cast<size_t>(y) * w + x] = s / n;
            }
        a.swap(b);
    }
    std::vector<uint8_t> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<uint8_t>(std::min(255, (a[i] - 96) * 4 + 128 < 0 ? 0 : (a[i] - 96) * 4 + 128));
    return out;
}

struct GmeRun {
    std::vector<double> transforms;
    std::vector<int32_t> features;
};

GmeRun estimate(ComWorkerPool* pool, ComHeap* heap, const std::vector<uint8_t>& tex, int tw) {
    GmeContext g;
    GmeRun r;
    EXPECT_EQ(Gme_construct(&g, heap), 0u);
    Gme_setWorkerPool(&g, pool);
    Gme_setFixedReference(&g, 0);
    Gme_setSampleCount(&g, 128);  // above 64: the tracking of the older frames runs as pool jobs
    EXPECT_EQ(Gme_start(&g, 320, 240, 3), 0u);
    for (int k = 0; k < 4; ++k) {
        ComImage im;
        ComImage_construct(&im, heap);
        ComImagePlanes p{};
        p.planes[0] = const_cast<uint8_t*>(tex.data()) + static_cast<size_t>(20 + k) * tw + 20 + 2 * k;
        p.strides[0] = tw;
        EXPECT_EQ(ComImage_setLayout(&im, 320, 240, &p, COM_FMT_UINT8), 0u);
        EXPECT_EQ(Gme_estimate(&g, &im), 0u);
        Mat33 m;
        EXPECT_EQ(Gme_getTransform(&g, &m), 0u);
        r.transforms.insert(r.transforms.end(), m.m, m.m + 9);
        for (int l = 0; l < g.modelCount; ++l)
            for (int f = 0; f < 3; ++f) {
                const GmeFeatureList& list = g.frames[f].lists[l];
                const int32_t* p32 = reinterpret_cast<const int32_t*>(list.data);
                r.features.push_back(list.count);
                r.features.insert(r.features.end(), p32, p32 + 11 * list.count);
            }
    }
    EXPECT_EQ(Gme_destroy(&g), 0u);
    return r;
}

TEST(GmeThreads, PoolAndNoPoolAgree) {
    ModelsHeap h(48u << 20);
    const int tw = 360;
    const std::vector<uint8_t> tex = smoothTexture(tw, 280, 3);
    const GmeRun serial = estimate(nullptr, &h.heap, tex, tw);
    ModelsPool pool(&h.heap, 4);
    const GmeRun pooled = estimate(pool.pool, &h.heap, tex, tw);
    EXPECT_EQ(serial.transforms, pooled.transforms);
    EXPECT_EQ(serial.features, pooled.features);
    // The scene moves by (2, 1) pixels a frame.
    ASSERT_EQ(serial.transforms.size(), 36u);
    EXPECT_NEAR(serial.transforms[27 + 2], -2.0, 0.1);
    EXPECT_NEAR(serial.transforms[27 + 5], -1.0, 0.1);
}

}  // namespace
