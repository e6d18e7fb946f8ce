// One-level Haar split and merge, block reconstructions with a soft-thresholded picture and the
// UV plane codec.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/resample/WaveletPyramid.h"

namespace {

void RandomFrame(CYUV420Image* f, int w, int h, unsigned seed) {
    ASSERT_TRUE(f->AllocateSemiPlanar(w, h));
    std::mt19937 g(seed);
    for (size_t i = 0; i < (size_t)w * h * 3 / 2; ++i) f->m_pData[i] = (uint8_t)(g() & 255);
}

TEST(HaarSplit, GroupExamplesAndMergeClamps) {
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(4, 2, 1));
    const uint8_t px[8] = {10, 20, 0, 1, 30, 40, 0, 0};
    std::memcpy(g.m_pData, px, 8);
    CMultiChannelImage low, det;
    ASSERT_TRUE(GrayToShortHaar(&g, &low, &det));
    EXPECT_EQ(low.m_pData[0], 50);
    EXPECT_EQ(det.m_pData[0], -20);
    EXPECT_EQ(det.m_pData[1], -10);
    EXPECT_EQ(det.m_pData[2], 0);
    EXPECT_EQ(low.m_pData[1], 0);
    EXPECT_EQ(det.m_pData[3], 0);  // 1 / 2 truncated
    EXPECT_EQ(low.m_nMaxValue, 511);
    EXPECT_EQ(low.m_nBitDepth, 8);
    CGrayImage back;
    ASSERT_TRUE(HaarLowAndDetailToGray(&low, &det, &back));
    const uint8_t want[8] = {10, 20, 0, 0, 30, 40, 0, 0};
    EXPECT_EQ(0, std::memcmp(back.m_pData, want, 8));

    // Sums of -1, 509 and 520 give 0, 255 and 255.
    CMultiChannelImage l1, d1;
    ASSERT_TRUE(l1.Allocate(3, 1, 1));
    ASSERT_TRUE(d1.Allocate(3, 1, 3));
    const int16_t lv[3] = {-1, 509, 520};
    std::memcpy(l1.m_pData, lv, sizeof(lv));
    std::memset(d1.m_pData, 0, 18);
    ASSERT_TRUE(HaarLowAndDetailToGray(&l1, &d1, &back));
    EXPECT_EQ(back.m_pData[0], 0);
    EXPECT_EQ(back.m_pData[2], 255);
    EXPECT_EQ(back.m_pData[4], 255);
}

TEST(HaarSplit, OddSizesChromaAndTheNaiveRule) {
    CYUV420Image f;
    RandomFrame(&f, 17, 13, 1);
    CMultiChannelImage h6, low, det;
    ASSERT_TRUE(YUV420ToShortHaar6(&f, &h6));
    ASSERT_TRUE(YUV420ToShortYUV(&f, &low, &det));
    EXPECT_EQ(h6.m_nWidth, 8);
    EXPECT_EQ(h6.m_nHeight, 6);
    for (int Y = 0; Y < 6; ++Y)
        for (int X = 0; X < 8; ++X) {
            auto p = [&](int x, int y) { return (int)f.m_pY[y * 17 + x]; };
            const int a = p(2 * X, 2 * Y), b = p(2 * X + 1, 2 * Y), c = p(2 * X, 2 * Y + 1), d = p(2 * X + 1, 2 * Y + 1);
            const int u = f.m_pUV[Y * 17 + 2 * X], v = f.m_pUV[Y * 17 + 2 * X + 1];
            const int16_t* q = &h6.m_pData[(Y * 8 + X) * 6];
            const int16_t want[6] = {(int16_t)((a + b + c + d) >> 1), (int16_t)(2 * u - 256), (int16_t)(2 * v - 256),
                                     (int16_t)((a + b - c - d) / 2), (int16_t)((a - b + c - d) / 2),
                                     (int16_t)((a - b - c + d) / 2)};
            ASSERT_EQ(0, std::memcmp(q, want, 12)) << X << "," << Y;
            ASSERT_EQ(0, std::memcmp(&low.m_pData[(Y * 8 + X) * 3], want, 6));
            ASSERT_EQ(0, std::memcmp(&det.m_pData[(Y * 8 + X) * 3], want + 3, 6));
        }
    // The luma-only split equals the gray split of the Y plane, also for rows of 16 and more groups.
    CYUV420Image big;
    RandomFrame(&big, 70, 10, 2);
    CMultiChannelImage l1, d1, l2, d2;
    ASSERT_TRUE(YUV420LumaToShortHaar(&big, &l1, &d1));
    CGrayImage gy;
    gy.SetExternal(big.m_pY, 70, 10, 1, 70);
    ASSERT_TRUE(GrayToShortHaar(&gy, &l2, &d2));
    EXPECT_EQ(0, std::memcmp(l1.m_pData, l2.m_pData, 35 * 5 * 2));
    EXPECT_EQ(0, std::memcmp(d1.m_pData, d2.m_pData, 35 * 5 * 6));
}

TEST(HaarSplit, ChromaRoundTripsAndMergeInPlace) {
    CYUV420Image f, out;
    RandomFrame(&f, 16, 12, 3);
    CMultiChannelImage low, det;
    ASSERT_TRUE(YUV420ToShortYUV(&f, &low, &det));
    ASSERT_TRUE(ShortYUVToYUV420(&low, &det, &out));
    EXPECT_EQ(0, std::memcmp(out.m_pUV, f.m_pUV, 16 * 6));  // 2p - 256 comes back exactly
    // Chroma clamps: -300 gives 0, 300 gives 255, 0 gives 128.
    low.m_pData[1] = -300;
    low.m_pData[2] = 300;
    low.m_pData[4] = 0;
    ASSERT_TRUE(ShortYUVToYUV420(&low, &det, &out));
    EXPECT_EQ(out.m_pUV[0], 0);
    EXPECT_EQ(out.m_pUV[1], 255);
    EXPECT_EQ(out.m_pUV[2], 128);
    // One-channel low image: chroma untouched.
    CMultiChannelImage l1;
    ASSERT_TRUE(l1.Allocate(8, 6, 1));
    for (int i = 0; i < 48; ++i) l1.m_pData[i] = low.m_pData[3 * i];
    std::memset(out.m_pUV, 77, 16 * 6);
    ASSERT_TRUE(ShortYUVToYUV420(&l1, &det, &out));
    EXPECT_EQ(out.m_pUV[5], 77);
    // Haar6 round trip of chroma as well.
    CMultiChannelImage h6;
    CYUV420Image o6;
    ASSERT_TRUE(YUV420ToShortHaar6(&f, &h6));
    ASSERT_TRUE(ShortHaar6ToYUV420(&h6, &o6));
    EXPECT_EQ(0, std::memcmp(o6.m_pUV, f.m_pUV, 16 * 6));
    f.m_nChromaLayout = 2;
    EXPECT_FALSE(YUV420ToShortYUV(&f, &low, &det));
}

// Merges with every image a region inside a larger buffer whose width and height are the
// region's: the low and detail rows are region rows, and output rows 2Y and 2Y + 1 are region
// rows too, placed from the region's top and left; bytes outside the output region stay.
TEST(HaarSplit, MergesReadAndWriteRegionsAwayFromTheOrigin) {
    const int W = 5, H = 3;
    std::mt19937 g(9);
    auto regionOf = [](auto& img, int left, int top, int w, int h) {
        img.m_nLeft = left, img.m_nTop = top, img.m_nRight = left + w, img.m_nBottom = top + h;
        img.m_nWidth = w, img.m_nHeight = h;
    };
    CMultiChannelImage low, det;
    ASSERT_TRUE(low.Allocate(W + 2, H + 3, 3));
    ASSERT_TRUE(det.Allocate(W + 4, H + 1, 3));
    for (int i = 0; i < (W + 2) * (H + 3) * 3; ++i) low.m_pData[i] = (int16_t)((int)(g() % 700) - 150);
    for (int i = 0; i < (W + 4) * (H + 1) * 3; ++i) det.m_pData[i] = (int16_t)((int)(g() % 161) - 80);
    regionOf(low, 1, 3, W, H);
    regionOf(det, 3, 1, W, H);
    auto at = [](const CMultiChannelImage& m, int X, int Y, int c) {
        return (int)m.m_pData[((size_t)(m.m_nTop + Y) * m.m_nStride + m.m_nLeft + X) * 3 + c];
    };
    // Luma of pixel (x, y) and chroma c of pair (X, Y), from the sums of the merge.
    auto luma = [&](int x, int y) {
        const int X = x / 2, Y = y / 2, sx = (x & 1) ? -1 : 1, sy = (y & 1) ? -1 : 1;
        const int s = at(low, X, Y, 0) + sy * at(det, X, Y, 0) + sx * at(det, X, Y, 1) + sx * sy * at(det, X, Y, 2);
        return s < 0 ? 0 : std::min((s + 1) >> 1, 255);
    };
    auto chroma = [&](int X, int Y, int c) {
        const int m = at(low, X, Y, 1 + c);
        return m < -256 ? 0 : (m >= 255 ? 255 : (m + 257) >> 1);
    };

    CYUV420Image frame;
    ASSERT_TRUE(frame.AllocateSemiPlanar(2 * W + 6, 2 * H + 6));
    const size_t bytes = (size_t)(2 * W + 6) * (2 * H + 6) * 3 / 2;
    std::memset(frame.m_pData, 7, bytes);
    regionOf(frame, 2, 4, 2 * W, 2 * H);
    ASSERT_TRUE(ShortYUVToYUV420(&low, &det, &frame));
    const int stride = 2 * W + 6;
    for (int y = 0; y < 2 * H + 6; ++y)
        for (int x = 0; x < stride; ++x) {
            const bool in = y >= 4 && y < 4 + 2 * H && x >= 2 && x < 2 + 2 * W;
            ASSERT_EQ(frame.m_pY[(size_t)y * stride + x], in ? luma(x - 2, y - 4) : 7) << x << "," << y;
        }
    for (int y = 0; y < H + 3; ++y)
        for (int x = 0; x < stride; ++x) {
            const bool in = y >= 2 && y < 2 + H && x >= 2 && x < 2 + 2 * W;
            const int want = in ? chroma((x - 2) / 2, y - 2, (x - 2) & 1) : 7;
            ASSERT_EQ(frame.m_pUV[(size_t)y * stride + x], want) << x << "," << y;
        }

    CGrayImage gray;
    ASSERT_TRUE(gray.Allocate(2 * W + 3, 2 * H + 5, 1));
    std::memset(gray.m_pData, 7, (size_t)(2 * W + 3) * (2 * H + 5));
    regionOf(gray, 3, 1, 2 * W, 2 * H);
    ASSERT_TRUE(HaarLowAndDetailToGray(&low, &det, &gray));
    for (int y = 0; y < 2 * H + 5; ++y)
        for (int x = 0; x < 2 * W + 3; ++x) {
            const bool in = y >= 1 && y < 1 + 2 * H && x >= 3 && x < 3 + 2 * W;
            ASSERT_EQ(gray.m_pData[(size_t)y * (2 * W + 3) + x], in ? luma(x - 3, y - 1) : 7) << x << "," << y;
        }
}

TEST(HaarSplit, TeamsOfOneAndFourAgree) {
    CYUV420Image f;
    RandomFrame(&f, 300, 260, 4);
    const int saved = omp_get_max_threads();
    CMultiChannelImage a, b, c, d;
    omp_set_num_threads(1);
    ASSERT_TRUE(YUV420ToShortYUV(&f, &a, &b));
    omp_set_num_threads(4);
    ASSERT_TRUE(YUV420ToShortYUV(&f, &c, &d));
    omp_set_num_threads(saved);
    EXPECT_EQ(0, std::memcmp(a.m_pData, c.m_pData, 150 * 130 * 6));
    EXPECT_EQ(0, std::memcmp(b.m_pData, d.m_pData, 150 * 130 * 6));
}

// A one-channel block image at level 1 whose low band is 100 and details 0.
void FlatLevel1(CMultiChannelImage* b, int nc, int lowValue) {
    ASSERT_TRUE(b->Allocate(8, 8, nc));
    std::memset(b->m_pData, 0, 64 * nc * 2);
    for (int ch = 0; ch < nc; ++ch)
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) b->m_pData[ch * 64 + i * 8 + j] = (int16_t)lowValue;
}

TEST(BlockReconstruct, FlatPlanesAndErrorDiffusion) {
    CMultiChannelImage b, P, D;
    FlatLevel1(&b, 3, 100);
    ASSERT_TRUE(P.Allocate(8, 8, 3));
    ASSERT_TRUE(D.Allocate(8, 8, 3));
    const int32_t T[3] = {5, 5, 5};
    ASSERT_TRUE(InverseBlockLevel1Shrink(&b, &P, &D, T));
    for (int i = 0; i < 192; ++i) {
        EXPECT_EQ(P.m_pData[i], 50);
        EXPECT_EQ(D.m_pData[i], 100);
    }
    FlatLevel1(&b, 3, 100);
    CRGBYUVImage Q;
    ASSERT_TRUE(InverseBlockLevel1ShrinkToYUV8(&b, &P, &Q, T));
    EXPECT_EQ(Q.m_pData[0], 25);
    EXPECT_EQ(Q.m_pData[1], 153);
    EXPECT_EQ(Q.m_pData[2], 153);
    EXPECT_EQ(P.m_pData[0], 50);

    // Diffusion: with threshold 0 and zero details the doubled output of a group is its level-1
    // low value L in all four pixels; an H1 detail h gives L + h and L - h side by side.
    CMultiChannelImage one;
    ASSERT_TRUE(one.Allocate(8, 8, 3));
    const int32_t Z[3] = {0, 0, 0};
    uint8_t scratch[192];
    std::memset(one.m_pData, 0, 384);
    one.m_pData[0] = 2;            // Y outputs 2, 2: bytes 0 (carry 2) and 1 (carry 0)
    one.m_pData[64] = -57;         // U outputs -3, -111: L = -57, H1 = 54
    one.m_pData[64 + 4] = 54;
    InverseBlockRowShrinkToYUV8(one.m_pData, scratch, 1, Z);
    EXPECT_EQ(scratch[0], 0);
    EXPECT_EQ(scratch[1], 1);
    EXPECT_EQ(scratch[2], 0);
    EXPECT_EQ(scratch[64], 128);  // q = 0, carry -3
    EXPECT_EQ(scratch[65], 100);  // q = -28, carry -2
    EXPECT_EQ(one.m_pData[0], 1);  // the plane itself now holds the plain pixels (2 + 1) / 2
    std::memset(one.m_pData, 0, 384);
    one.m_pData[0] = 1100;  // 255 carrying 80, then 1180: 255 carrying 160, then 160: 40
    InverseBlockRowShrinkToYUV8(one.m_pData, scratch, 1, Z);
    EXPECT_EQ(scratch[0], 255);
    EXPECT_EQ(scratch[1], 255);
    EXPECT_EQ(scratch[2], 40);
}

TEST(BlockReconstruct, ThresholdZeroAndEdgeValues) {
    std::mt19937 g(8);
    CMultiChannelImage b, copy, P, D;
    ASSERT_TRUE(b.Allocate(16, 8, 2));
    for (int i = 0; i < 256; ++i) b.m_pData[i] = (int16_t)((int)(g() % 801) - 400);
    ASSERT_TRUE(copy.CopyFrom(b));
    ASSERT_TRUE(P.Allocate(13, 7, 2));
    ASSERT_TRUE(D.Allocate(13, 7, 2));
    const int32_t T[2] = {0, 0};
    ASSERT_TRUE(InverseBlockLevel1Shrink(&b, &P, &D, T));
    // Threshold 0: D is the exact doubled inverse of each group.
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x)
            for (int ch = 0; ch < 2; ++ch) {
                const int16_t* pl = &copy.m_pData[((x / 8) * 2 + ch) * 64];
                const int i = (y % 8) / 2, j = (x % 8) / 2;
                const int L = pl[i * 8 + j], H1 = pl[i * 8 + 4 + j], H2 = pl[(4 + i) * 8 + j],
                          H3 = pl[(4 + i) * 8 + 4 + j];
                const int sx = (x % 2) ? -1 : 1, sy = (y % 2) ? -1 : 1;
                const int doubled = L + sx * H1 + sy * H2 + sx * sy * H3;
                EXPECT_EQ(D.m_pData[(y * 13 + x) * 2 + ch], doubled);
                EXPECT_EQ(P.m_pData[(y * 13 + x) * 2 + ch], (doubled + 1) / 2);
            }
    // A detail equal to the threshold becomes 0.
    CMultiChannelImage e;
    FlatLevel1(&e, 1, 10);
    e.m_pData[4] = 7;   // H1 of group (0,0)
    e.m_pData[32] = -7; // H2 of group (0,0)
    CMultiChannelImage p1, d1;
    ASSERT_TRUE(p1.Allocate(8, 8, 1));
    ASSERT_TRUE(d1.Allocate(8, 8, 1));
    const int32_t t7 = 7;
    ASSERT_TRUE(InverseBlockLevel1Shrink(&e, &p1, &d1, &t7));
    EXPECT_EQ(d1.m_pData[0], 10);
    EXPECT_EQ(d1.m_pData[1], 10);
    EXPECT_EQ(d1.m_pData[8], 10);
}

TEST(UVCodec, BlockSizesConvAndRoundTrip) {
    const struct {
        int w, h, bw, bh;
    } sizes[] = {{16, 16, 8, 8}, {18, 18, 16, 16}, {20, 20, 16, 16}, {34, 18, 24, 16}, {6, 6, 8, 8}};
    for (const auto& s : sizes) {
        CYUV420Image f;
        RandomFrame(&f, s.w, s.h, s.w);
        CMultiChannelImage b;
        ASSERT_TRUE(ForwardBlockTransformUV420(&f, &b));
        EXPECT_EQ(b.m_nWidth, s.bw) << s.w;
        EXPECT_EQ(b.m_nHeight, s.bh) << s.h;
        EXPECT_EQ(b.m_nDim, 2);
        // Down to level 1 and back into a cleared UV plane: the truncating forward steps and the
        // rounding inverse steps bring every sample back within one.
        std::vector<uint8_t> uv(f.m_pUV, f.m_pUV + (size_t)s.w * (s.h / 2));
        ASSERT_TRUE(InverseBlockLevel3(&b) && InverseBlockLevel2(&b));
        CMultiChannelImage c;
        ASSERT_TRUE(c.CopyFrom(b));
        std::memset(f.m_pUV, 0, uv.size());
        ASSERT_TRUE(InverseBlockLevel1ToUV420(&b, &f));
        for (int y = 0; y < s.h / 2; ++y)
            for (int x = 0; x < 2 * (s.w / 2); ++x)
                ASSERT_NEAR(f.m_pUV[y * s.w + x], uv[y * s.w + x], 1) << x << "," << y;
        CMultiChannelImage su;
        c.m_nMaxValue = 511;
        ASSERT_TRUE(InverseBlockLevel1ToShortUV(&c, &su, s.w / 2, s.h / 2));
        EXPECT_EQ(su.m_nMaxValue, 511);
        EXPECT_EQ(su.m_nMinValue, 0);
        // The 16-bit way back holds the values that the byte way converts.
        for (int y = 0; y < s.h / 2; ++y)
            for (int x = 0; x < 2 * (s.w / 2); ++x) {
                const int v = su.m_pData[y * (s.w / 2) * 2 + x];
                ASSERT_EQ(f.m_pUV[y * s.w + x], std::min(std::max((v + 257) >> 1, 0), 255));
            }
    }
    // conv: 254 -> 255, -256 -> 0, -257 -> 0, 300 -> 255.
    int16_t blk[128] = {};
    blk[0] = 254;
    blk[1] = -256;
    blk[2] = -257;
    blk[3] = 300;
    uint8_t uv[8];
    UnpackBlocksToUVRow(blk, uv, 4);
    EXPECT_EQ(uv[0], 255);
    EXPECT_EQ(uv[2], 0);
    EXPECT_EQ(uv[4], 0);
    EXPECT_EQ(uv[6], 255);
    // Packing repeats the last pair to the end of the block.
    const uint8_t pairs[6] = {0, 255, 128, 10, 20, 30};
    int16_t dst[128];
    PackUVRowToBlocks(pairs, dst, 3);
    EXPECT_EQ(dst[0], -256);
    EXPECT_EQ(dst[64], 254);
    EXPECT_EQ(dst[7], 2 * 20 - 256);
    EXPECT_EQ(dst[64 + 7], 2 * 30 - 256);
    uint8_t round[6];
    UnpackBlocksToUVRow(dst, round, 3);  // 2p - 256 comes back exactly
    EXPECT_EQ(0, std::memcmp(round, pairs, 6));
    int16_t sp[6];
    UnpackBlocksToShortUVRow(dst, sp, 3);
    EXPECT_EQ(sp[2], 0);
    EXPECT_EQ(sp[3], 2 * 10 - 256);
}

TEST(BlockReconstruct, TeamsOfOneAndFourAgree) {
    auto run = [](int threads) {
        omp_set_num_threads(threads);
        CMultiChannelImage b, P;
        b.Allocate(64, 96, 3);
        std::mt19937 g(12);
        for (int i = 0; i < 64 * 96 * 3; ++i) b.m_pData[i] = (int16_t)((int)(g() % 801) - 100);
        P.Allocate(60, 90, 3);
        CRGBYUVImage Q;
        const int32_t T[3] = {3, 9, 9};
        InverseBlockLevel1ShrinkToYUV8(&b, &P, &Q, T);
        // The 8-bit result, then the bytes of the 16-bit one.
        const size_t nq = 60 * 90 * 3, np = nq * sizeof(int16_t);
        std::vector<uint8_t> out(nq + np);
        std::memcpy(out.data(), Q.m_pData, nq);
        std::memcpy(out.data() + nq, P.m_pData, np);
        return out;
    };
    const int saved = omp_get_max_threads();
    const auto a = run(1), b = run(4);
    omp_set_num_threads(saved);
    EXPECT_EQ(a, b);
}

}  // namespace
