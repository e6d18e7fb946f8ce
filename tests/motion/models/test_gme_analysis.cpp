// New-frame analysis kernels of the global-motion estimator against scalar references written here:
// the six-tap and box downscales, the local-mean normalisation, the corner response, the stable
// score sort, tile maxima and tile splitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/models/Gme.h"

namespace {

int px(const ComImage& im, int x, int y) { return im.plane0[static_cast<size_t>(y) * im.stride0 + x]; }

TEST(GmeAnalysisKernels, DownscalePatternsAndLocalMean) {
    ModelsHeap h;
    for (int w : {41, 40}) {  // odd and even output widths
        ComImage src = makeImage(&h.heap, w * 2 + 2, 31);
        fillRandom(&src, 3 + w);
        ComImage dst;
        ComImage_construct(&dst, &h.heap);
        ASSERT_EQ(Gme_downscaleImage(&dst, &src), 0u);
        ASSERT_EQ(dst.width, w);
        ASSERT_EQ(dst.height, 14);
        for (int Y = 0; Y < dst.height; ++Y)
            for (int X = 0; X < dst.width; ++X) {
                // Pattern A around input (2X + 2, 2Y + 2) for even X, its mirror B for odd X.
                const int c = X % 2 == 0 ? 2 * X : 2 * X - 2, r = 2 * Y;
                int v;
                if (X % 2 == 0)
                    v = px(src, c + 2, r) + 2 * px(src, c + 1, r + 1) + px(src, c + 3, r + 1) + px(src, c, r + 2) +
                        2 * px(src, c + 2, r + 2) + px(src, c + 1, r + 3);
                else
                    v = px(src, c + 3, r) + px(src, c + 2, r + 1) + 2 * px(src, c + 4, r + 1) +
                        2 * px(src, c + 3, r + 2) + px(src, c + 5, r + 2) + px(src, c + 4, r + 3);
                ASSERT_EQ(px(dst, X, Y), v >> 3) << X << "," << Y;
            }
        const int32_t rect[4] = {0, 0, dst.width, dst.height};
        ASSERT_EQ(Gme_downscaleBandBox(&dst, &src, rect), 0u);
        for (int Y = 0; Y < dst.height; ++Y)
            for (int X = 0; X < dst.width; ++X)
                ASSERT_EQ(px(dst, X, Y), (px(src, 2 * X + 1, 2 * Y + 1) + px(src, 2 * X + 2, 2 * Y + 1) +
                                          px(src, 2 * X + 1, 2 * Y + 2) + px(src, 2 * X + 2, 2 * Y + 2) + 2) >> 2);
        ComImage_destroy(&dst);
        ComImage_destroy(&src);
    }
    // The 5x5 mean by (S * 2621) >> 16 maps a flat 100 to 129 inside and 128 at the borders.
    ComImage flat = makeImage(&h.heap, 12, 9);
    for (int y = 0; y < 9; ++y) std::memset(flat.plane0 + y * flat.stride0, 100, 12);
    ASSERT_EQ(Gme_removeLocalMean(&flat, &flat), 0u);
    EXPECT_EQ(px(flat, 5, 4), 129);
    EXPECT_EQ(px(flat, 0, 0), 128);
    // Random image against a direct per-pixel form of the mean removal.
    ComImage src = makeImage(&h.heap, 17, 13), dst;
    fillRandom(&src, 9);
    ComImage_construct(&dst, &h.heap);
    ASSERT_EQ(Gme_removeLocalMean(&dst, &src), 0u);
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 17; ++x) {
            int S = 0, n = 0;
            for (int j = std::max(y - 2, 0); j < std::min(y + 3, 13); ++j)
                for (int i = std::max(x - 2, 0); i < std::min(x + 3, 17); ++i) {
                    S += px(src, i, j);
                    ++n;
                }
            const int mean = n == 25 ? (S * 2621) >> 16 : S / n;
            ASSERT_EQ(px(dst, x, y), std::clamp(px(src, x, y) - mean + 128, 0, 255));
        }
    ComImage_destroy(&dst);
    ComImage_destroy(&src);
    ComImage_destroy(&flat);
}

TEST(GmeAnalysisKernels, ResponseSelectionAndSort) {
    ModelsHeap h;
    ComImage im = makeImage(&h.heap, 160, 120);
    fillRandom(&im, 17);
    GmeFeatureList list;
    ASSERT_EQ(GmeFeatureList_init(&list, 64, &h.heap), 0u);
    GmeDetectJob job;
    std::memset(&job, 0, sizeof job);
    job.list = &list;
    job.image = &im;
    job.featureCount = 16;
    job.borderWindow = 9;
    job.gain = 16384;
    job.responseWindow = 4;
    ASSERT_EQ(Gme_tileRule(160, 120, 16, &job.tile, &job.step), 0u);
    EXPECT_EQ(job.tile, 34);
    EXPECT_EQ(job.step, 8);
    ComImage_construct(&job.response, &h.heap);
    ASSERT_EQ(Gme_prepareResponse(&job), 0u);
    EXPECT_EQ(job.rect[0], 1);
    EXPECT_EQ(job.rect[2], (160 - 4) / 8);
    // Bands split the rows; together they equal one band.
    for (int b = 0; b < 3; ++b) ASSERT_EQ(Gme_responseBand(&job, b, 3), 0u);
    for (int v = job.rect[1]; v < job.rect[3]; ++v)
        for (int u = job.rect[0]; u < job.rect[2]; ++u) {
            const int x = u * 8, y = v * 8;
            long sxx = 0, syy = 0, sxy = 0;
            for (int j = y - 1; j <= y + 2; ++j)
                for (int i = x - 1; i <= x + 2; ++i) {
                    const long gx = px(im, i + 1, j) - px(im, i - 1, j), gy = px(im, i, j + 1) - px(im, i, j - 1);
                    sxx += gx * gx;
                    syy += gy * gy;
                    sxy += gx * gy;
                }
            sxx >>= 2;
            syy >>= 2;
            sxy >>= 2;
            long r = sxx * syy - sxy * sxy - (((sxx + syy) * (sxx + syy)) >> 4);
            r = std::clamp(r, 0L, 2147483647L);
            const int32_t got = reinterpret_cast<int32_t*>(job.response.plane0 + v * job.response.stride0)[u];
            ASSERT_EQ(got, r) << u << "," << v;
        }
    ASSERT_EQ(Gme_selectFeatures(&job), 0u);
    EXPECT_GT(list.count, 0);
    EXPECT_LE(list.count, 16);
    for (int i = 1; i < list.count; ++i) EXPECT_GE(list.data[i - 1].score, list.data[i].score);
    EXPECT_EQ(job.response.plane0, nullptr);  // the response image lives only until the selection
    // The sort is stable: equal scores keep their list order.
    GmeFeatureList_clear(&list);
    const int scores[] = {5, 9, 5, 200, 9, 5, 0, 255};
    for (int i = 0; i < 8; ++i) {
        GmeFeature f{};
        f.score = scores[i];
        f.x = i;
        ASSERT_EQ(GmeFeatureList_append(&list, &f), static_cast<uint32_t>(i + 1));
    }
    ASSERT_EQ(GmeFeatureList_sortByScore(&list, 6), 0u);
    const int order[] = {7, 3, 1, 4, 0, 2};
    ASSERT_EQ(list.count, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list.data[i].x, order[i]) << i;
    EXPECT_EQ(GmeFeatureList_sortByScore(&list, 0), COM_E_INVALID_ARG);
    // Copies refuse a destination without room.
    GmeFeatureList small;
    ASSERT_EQ(GmeFeatureList_init(&small, 2, &h.heap), 0u);
    EXPECT_EQ(GmeFeatureList_copy(&small, &list), COM_E_INVALID_STATE);
    GmeFeatureList big;
    ASSERT_EQ(GmeFeatureList_init(&big, 8, &h.heap), 0u);
    ASSERT_EQ(GmeFeatureList_copy(&big, &list), 0u);
    EXPECT_EQ(big.count, 6);
    EXPECT_EQ(std::memcmp(big.data, list.data, 6 * sizeof(GmeFeature)), 0);
    EXPECT_EQ(sizeof(GmeFeature), 44u);
    GmeFeatureList_release(&big);
    GmeFeatureList_release(&small);
    GmeFeatureList_release(&list);
    ComImage_destroy(&im);
    EXPECT_EQ(h.heap.used, 0u);
}

TEST(GmeAnalysisKernels, TileMaximaAndSplitting) {
    ModelsHeap h;
    ComImage resp = makeImage(&h.heap, 10, 10, COM_FMT_INT32);
    for (int v = 0; v < 10; ++v) std::memset(resp.plane0 + v * resp.stride0, 0, 40);
    auto at = [&](int u, int v) -> int32_t& { return reinterpret_cast<int32_t*>(resp.plane0 + v * resp.stride0)[u]; };
    at(1, 1) = 1 << 20;
    at(3, 2) = 1 << 20;  // equal maximum later in row order: it wins
    at(4, 4) = 1 << 24;
    GmeFeatureList list;
    ASSERT_EQ(GmeFeatureList_init(&list, 8, &h.heap), 0u);
    const int32_t top[4] = {0, 0, 16, 16};
    EXPECT_EQ(GmeFeatureList_addTileMaximum(&list, top, &resp, 4, 0, 16384), 1u);
    EXPECT_EQ(list.data[0].x, 12);
    EXPECT_EQ(list.data[0].y, 8);
    EXPECT_EQ(list.data[0].score, (32 * 16384) >> 15);  // fourth root of 2^20, halved
    const int32_t empty[4] = {20, 20, 22, 22};
    EXPECT_EQ(GmeFeatureList_addTileMaximum(&list, empty, &resp, 4, 0, 16384), COM_E_INVALID_ARG);
    // A tile of exactly 2 x step is split into its quadrants; one step narrower is not.
    GmeFeatureList_clear(&list);
    GmeFeature f{};
    f.x0 = 24; f.y0 = 24; f.x1 = 40; f.y1 = 40;
    GmeFeatureList_append(&list, &f);
    EXPECT_EQ(GmeFeatureList_splitTile(&list, 0, &resp, 8, 16384), 0u);
    // Only the last quadrant holds a maximum; it replaces the split entry.
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.data[0].x, 32);
    EXPECT_EQ(list.data[0].x0, 32);
    EXPECT_EQ(list.data[0].x1, 40);
    GmeFeatureList_clear(&list);
    f.x1 = 39;
    GmeFeatureList_append(&list, &f);
    EXPECT_EQ(GmeFeatureList_splitTile(&list, 0, &resp, 8, 16384), COM_E_INVALID_STATE);
    GmeFeatureList_release(&list);
    ComImage_destroy(&resp);
}

}  // namespace
