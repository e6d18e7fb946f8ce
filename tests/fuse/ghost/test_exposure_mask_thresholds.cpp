// The exposure masks of a pair at their thresholds: a channel (or luma) of the darker exposure
// strictly below the dark level, or of the brighter one strictly above the over-exposure level,
// marks the pixel; a value exactly at a level does not. Pixels not marked keep their value.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostProcessFilter.h"

TEST(GhostExposureMaskThresholds, LevelsThemselvesAreNotMarked) {
    CGhostProcessFilter f;
    f.bDarkAtPrev = 1;
    f.bExposedAtCur = 1;
    const int dark = f.nDeghostHistDarkThres, over = f.nDeghostHistOverExposedThres;
    ASSERT_GE(dark, 1);
    ASSERT_LE(over, 254);
    ASSERT_LT(dark + 1, over - 1);
    const int mid = (dark + over) / 2;
    struct Px {
        int c[3], q[3], ys, ys1;
        int wantRGB, wantY;
    };
    // Every channel of each exposure at its level and one step beyond it, then the two lumas.
    std::vector<Px> px = {{{mid, mid, mid}, {mid, mid, mid}, mid, mid, 7, 7}};
    for (int k = 0; k < 3; ++k) {
        for (int step = 0; step < 2; ++step) {
            Px d = px[0], o = px[0];
            d.c[k] = dark - step;
            d.wantRGB = step ? 255 : 7;
            o.q[k] = over + step;
            o.wantRGB = step ? 255 : 7;
            px.push_back(d);
            px.push_back(o);
        }
    }
    px.push_back({{mid, mid, mid}, {mid, mid, mid}, dark, mid, 7, 7});
    px.push_back({{mid, mid, mid}, {mid, mid, mid}, dark - 1, mid, 7, 255});
    px.push_back({{mid, mid, mid}, {mid, mid, mid}, mid, over, 7, 7});
    px.push_back({{mid, mid, mid}, {mid, mid, mid}, mid, over + 1, 7, 255});
    const int W = (int)px.size();
    CRGBYUVImage c, q;
    CGrayImage ys, ys1, mRGB, mY;
    ASSERT_TRUE(c.Allocate(W, 1, 3));
    ASSERT_TRUE(q.Allocate(W, 1, 3));
    ASSERT_TRUE(AllocNewGrayImage(&ys, W, 1));
    ASSERT_TRUE(AllocNewGrayImage(&ys1, W, 1));
    ASSERT_TRUE(AllocNewGrayImage(&mRGB, W, 1));
    ASSERT_TRUE(AllocNewGrayImage(&mY, W, 1));
    for (int x = 0; x < W; ++x) {
        for (int k = 0; k < 3; ++k) {
            c.m_pData[3 * x + k] = (uint8_t)px[x].c[k];
            q.m_pData[3 * x + k] = (uint8_t)px[x].q[k];
        }
        ys.m_pData[x] = (uint8_t)px[x].ys;
        ys1.m_pData[x] = (uint8_t)px[x].ys1;
        mRGB.m_pData[x] = 7;
        mY.m_pData[x] = 7;
    }
    ASSERT_TRUE(f.RemoveExposedAreasRGB(c, q, ys, ys1, &mRGB, &mY));
    for (int x = 0; x < W; ++x) {
        EXPECT_EQ(px[x].wantRGB, mRGB.m_pData[x]) << "pixel " << x;
        EXPECT_EQ(px[x].wantY, mY.m_pData[x]) << "pixel " << x;
    }
}
