// Row kernels of the AI inputs and masks: the window copies with fill and edge bands, the band
// copy, the probability-to-mask conversion, the static row split, and team-size independence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fuse/core/AiRowKernels.h"
#include "fuse/core/ImageSize.h"
#include "fuse/core/ParallelFor.h"
#include "image_test_util.h"

namespace {

// Source rows: pixel (x, y) = (x, y, x + 10 y).
void MakeSource(CBasicImageArray<unsigned char>* src, int w, int h) {
    ASSERT_TRUE(src->Allocate(w, h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = src->GetRow(y) + 3 * x;
            p[0] = (uint8_t)x;
            p[1] = (uint8_t)y;
            p[2] = (uint8_t)(x + 10 * y);
        }
}

// Expected destination pixel of a window copy: source pixel (sx, sy) with clamped row; columns
// outside [0, copyEnd) are the fill pixel (fill) or the edge pixel (edge).
void ExpectWindow(CBasicImageArray<unsigned char>* dst, int srcH, int winLeft, int winTop, int winRight, int winBottom,
                  int copyEnd, bool edge) {
    for (int r = 0; r < winBottom - winTop; ++r) {
        int sy = winTop + r;
        sy = sy < 0 ? 0 : (sy >= srcH ? srcH - 1 : sy);
        const uint8_t* d = dst->GetRow(r);
        for (int c = 0; c < winRight - winLeft; ++c) {
            const int sx = winLeft + c;
            uint8_t e[3];
            if (sx < 0 || sx >= copyEnd) {
                if (edge) {
                    const int ex = sx < 0 ? 0 : copyEnd - 1;
                    e[0] = (uint8_t)ex;
                    e[1] = (uint8_t)sy;
                    e[2] = (uint8_t)(ex + 10 * sy);
                } else {
                    e[0] = 0;
                    e[1] = e[2] = 128;
                }
            } else {
                e[0] = (uint8_t)sx;
                e[1] = (uint8_t)sy;
                e[2] = (uint8_t)(sx + 10 * sy);
            }
            ASSERT_EQ(0, memcmp(d + 3 * c, e, 3)) << "row " << r << " col " << c << (edge ? " edge" : " fill");
        }
    }
}

}  // namespace

TEST(AiRowKernels, WindowCopiesWithBands) {
    struct Case {
        int winLeft, winTop, winRight, winBottom, srcW, srcH;
    } cases[] = {
        {-3, 0, 13, 4, 10, 4},   // bands left and right
        {4, 0, 14, 4, 10, 4},    // no left band, 4 pixels right
        {2, 0, 8, 4, 10, 4},     // inside the source
        {-20, 0, 10, 4, 10, 4},  // a left band of 20
        {-5, -2, 10, 6, 10, 4},  // rows above and below the source
        {-1, 0, 11, 40, 10, 40}, // enough rows for several dynamic chunks
        {12, 0, 16, 3, 10, 3},   // wholly right of the source: only the right band
        {-9, 0, -2, 3, 10, 3},   // wholly left of the source: only the left band
    };
    for (const Case& c : cases) {
        for (bool edge : {false, true}) {
            for (int threads : {1, 2, 3, 4}) {
                imgtest::WithThreads(threads, [&] {
                    CBasicImageArray<unsigned char> src, dst;
                    MakeSource(&src, c.srcW, c.srcH);
                    const int dw = c.winRight - c.winLeft;
                    const int dh = c.winBottom - c.winTop;
                    // One spare pixel per row and one spare row catch writes beyond the window.
                    ASSERT_TRUE(dst.Allocate(dw + 1, dh + 1, 3));
                    memset(dst.m_pData, 0xAB, (size_t)(dw + 1) * (dh + 1) * 3);
                    const int copyStart = c.winLeft > 0 ? c.winLeft : 0;
                    const int copyEnd = c.srcW;
                    int copyBytes = 3 * ((c.winRight < copyEnd ? c.winRight : copyEnd) - copyStart);
                    if (c.winLeft >= copyEnd) copyBytes = 0;  // the callers' formula would go negative
                    if (edge)
                        CopyRowsShiftEdgeBody(&src, &dst, c.winLeft, c.winTop, c.winRight, c.winBottom, copyEnd,
                                              copyStart, copyBytes);
                    else
                        CopyRowsShiftBody(&src, &dst, c.winLeft, c.winTop, c.winRight, c.winBottom, copyEnd,
                                          copyStart, copyBytes);
                    ExpectWindow(&dst, c.srcH, c.winLeft, c.winTop, c.winRight, c.winBottom, copyEnd, edge);
                    for (int r = 0; r < dh; ++r) EXPECT_EQ(dst.GetRow(r)[3 * dw], 0xAB) << "spare pixel, row " << r;
                    EXPECT_EQ(dst.GetRow(dh)[0], 0xAB) << "spare row";
                });
            }
        }
    }
}

TEST(AiRowKernels, BandCopyShiftsRowsDownAndRepeatsTheLastSourceRow) {
    CBasicImageArray<unsigned char> src, dst;
    MakeSource(&src, 6, 4);
    ASSERT_TRUE(dst.Allocate(6, 9, 3));
    memset(dst.m_pData, 0xCD, 6 * 9 * 3);
    CopyRowsBody(&src, &dst, 6, 3, 8);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dst.GetRow(i)[0], 0xCD) << i;
    for (int i = 3; i < 8; ++i) {
        const int sy = i - 3 < 4 ? i - 3 : 3;
        EXPECT_EQ(0, memcmp(dst.GetRow(i), src.GetRow(sy), 18)) << i;
    }
    EXPECT_EQ(dst.GetRow(8)[0], 0xCD);
}

TEST(AiRowKernels, ProbabilityToMask) {
    const int side = 8, border = 2;
    std::vector<float> map(side * side, -1.0f);  // rows outside the range hold a marker value
    const float probe[8] = {1.0f, 0.999f, 0.5f, 0.0f, -0.1f, std::numeric_limits<float>::quiet_NaN(), 0.25f, 0.0078125f};
    const uint8_t expect[8] = {128, 127, 64, 0, 0, 0, 32, 1};
    for (int r = border; r < side - border; ++r)
        for (int j = 0; j < side; ++j) map[r * side + j] = probe[(j + r) % 8];
    for (int threads : {1, 2, 3, 4}) {
        imgtest::WithThreads(threads, [&] {
            CGrayImage mask;
            ASSERT_TRUE(mask.Allocate(8, 4, 1));
            memset(mask.m_pData, 0xEE, 32);
            ProbToMaskRowsBody(map.data(), side, border, &mask);
            for (int r = 0; r < 4; ++r)
                for (int j = 0; j < side; ++j) EXPECT_EQ(mask.GetRow(r)[j], expect[(j + r + border) % 8]) << r << "," << j;
        });
    }
    // An odd difference between map side and mask height: the extra map row is not written over
    // the last mask row.
    std::vector<float> m2(5 * 5);
    for (int r = 0; r < 5; ++r)
        for (int j = 0; j < 5; ++j) m2[r * 5 + j] = (float)r / 8.0f;
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(5, 2, 1));
    ProbToMaskRowsBody(m2.data(), 5, 1, &mask);  // rows 1..3 of the map, mask of 2 rows
    EXPECT_EQ(mask.GetRow(0)[0], 16);
    EXPECT_EQ(mask.GetRow(1)[0], 32);
}

// The row kernels split their rows with the loop runtime's static blocks.
TEST(AiRowKernels, StaticRowBlocks) {
    int64_t b, n;
    const int expect10[3][2] = {{0, 4}, {4, 7}, {7, 10}};
    for (int k = 0; k < 3; ++k) {
        xlqpar::StaticBlock(10, 3, k, &b, &n);
        EXPECT_EQ(b, expect10[k][0]);
        EXPECT_EQ(b + n, expect10[k][1]);
    }
    const int expect2[4] = {1, 1, 0, 0};
    for (int k = 0; k < 4; ++k) {
        xlqpar::StaticBlock(2, 4, k, &b, &n);
        EXPECT_EQ(n, expect2[k]);
    }
    xlqpar::StaticBlock(-3, 4, 0, &b, &n);
    EXPECT_EQ(n, 0);
}
