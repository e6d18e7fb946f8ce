// Image operations of the render stages: 2x scaling, add-and-divide, copies, dumps, legacy resampling.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/pyramid/FlowImageOps.h"

namespace {

template <typename T>
void Fill(CBasicImageArray<T>* img, uint32_t seed, int lo, int hi) {
    std::mt19937 rng(seed);
    const int64_t n = (int64_t)img->m_nStride * img->m_nAllocHeight * img->m_nDim;
    for (int64_t i = 0; i < n; ++i) img->m_pData[i] = (T)(lo + (int)(rng() % (uint32_t)(hi - lo + 1)));
}

// Copy of the region of src extended to W x H by repeating its last column and row.
template <typename T>
void Extend(const CBasicImageArray<T>& src, CBasicImageArray<T>* dst, int W, int H) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop, d = src.m_nDim;
    ASSERT_TRUE(dst->Allocate(W, H, d));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < d; ++c)
                dst->GetRow(y)[x * d + c] = src.GetRow(std::min(y, h - 1))[std::min(x, w - 1) * d + c];
}

template <typename T>
bool SameImage(const CBasicImageArray<T>& a, const CBasicImageArray<T>& b) {
    if (a.m_nWidth != b.m_nWidth || a.m_nHeight != b.m_nHeight || a.m_nDim != b.m_nDim) return false;
    for (int y = 0; y < a.m_nHeight; ++y)
        if (memcmp(a.GetRow(y), b.GetRow(y), (size_t)a.m_nWidth * a.m_nDim * sizeof(T)) != 0) return false;
    return true;
}

}  // namespace

TEST(FlowImageOps, DownScaleOfAnOddRegionExtendsItFirst) {
    CGaussianPyramid2 k;
    CGrayImage src, ext, ref, out;
    ASSERT_TRUE(src.Allocate(9, 6, 1));
    Fill(&src, 1, 0, 255);
    // A 5 x 3 region at (2, 1) of a padded buffer.
    src.m_nLeft = 2;
    src.m_nTop = 1;
    src.m_nRight = 7;
    src.m_nBottom = 4;
    src.m_nWidth = 5;
    src.m_nHeight = 3;
    Extend(src, &ext, 6, 4);
    for (bool five : {true, false}) {
        ASSERT_TRUE(DownScaleImage2x(&k, src, &out, false, five));
        ASSERT_EQ(out.m_nWidth, 3);
        ASSERT_EQ(out.m_nHeight, 2);
        ASSERT_TRUE(ref.Allocate(3, 2, 1));
        if (five)
            k.DownScaleByteImage2_opt(ext.m_pData, ref.m_pData, 6, 4, 1, false);
        else
            ASSERT_TRUE(k.DownScaleByteImage6Tap_opt(ext.m_pData, ref.m_pData, 6, 4, 1, false));
        EXPECT_TRUE(SameImage(out, ref));
    }
}

TEST(FlowImageOps, AddDivideRoundsTowardZeroAndInPlaceEqualsOutOfPlace) {
    // (a + b) / divisor, truncated toward zero, then saturated to the int16 range: a sum
    // outside it (a coarse level plus a saturated detail) must not wrap into the other sign.
    struct Row {
        int16_t a, b;
        int divisor;
        int16_t expect;
    } rows[] = {
        {3, 4, 2, 3},
        {-3, 0, 2, -1},
        {3, 4, 0, 0},
        {3, 4, 1, 7},
        {-3, 0, 1, -3},
        {16000, 16767, 1, 32767},    // 32767: in range, unchanged
        {32767, 1, 1, 32767},        // 32768 saturates (wrapped: -32768)
        {16320, 20000, 1, 32767},    // full-scale level + bright detail 36320 (wrapped: -29216)
        {-32768, -1, 1, -32768},     // -32769 saturates (wrapped: 32767)
        {-20000, -16000, 1, -32768}, // -36000 (wrapped: 29536)
        {32767, 32767, 2, 32767},    // 65534 / 2 is in range again
        {32767, 32767, 64, 1023},    // 65534 / 64 = 1023.97, truncated
    };
    for (const Row& r : rows) {
        CMultiChannelImage a, b, out;
        ASSERT_TRUE(a.Allocate(1, 1, 1));
        ASSERT_TRUE(b.Allocate(1, 1, 1));
        a.m_pData[0] = r.a;
        b.m_pData[0] = r.b;
        ASSERT_TRUE(AddDivideShortImages(a, b, &out, r.divisor));
        EXPECT_EQ(out.m_pData[0], r.expect) << r.a << " + " << r.b << " / " << r.divisor;
        if (r.divisor == 1) {
            ASSERT_TRUE(AddMultiChannelImage(a, b, &out));
            EXPECT_EQ(out.m_pData[0], r.expect) << r.a << " + " << r.b;
        }
        ASSERT_TRUE(AddDivideShortImages(a, b, &a, r.divisor));  // in place
        EXPECT_EQ(a.m_pData[0], r.expect) << r.a << " + " << r.b << " / " << r.divisor << " in place";
    }
    CMultiChannelImage out;
    // a larger than b in both directions: in place must equal out of place.
    const int divisors[] = {1, 2, 3};
    for (int dv : divisors) {
        CMultiChannelImage A, B, ref;
        ASSERT_TRUE(A.Allocate(11, 7, 2));
        ASSERT_TRUE(B.Allocate(6, 4, 2));
        Fill(&A, 3, -3000, 3000);
        Fill(&B, 4, -3000, 3000);
        A.m_nMaxValue = 77;
        ASSERT_TRUE(AddDivideShortImages(A, B, &ref, dv));
        ASSERT_TRUE(AddDivideShortImages(A, B, &A, dv));
        EXPECT_TRUE(SameImage(A, ref)) << dv;
        EXPECT_EQ(A.m_nMaxValue, 77);
    }
    CMultiChannelImage small, big;
    ASSERT_TRUE(small.Allocate(2, 2, 1));
    ASSERT_TRUE(big.Allocate(3, 1, 1));
    EXPECT_FALSE(AddDivideShortImages(small, big, &out, 1));
}

TEST(FlowImageOps, AddDivideOfUnequalRegionsMatchesTheSamples) {
    CMultiChannelImage A, B, A0;
    ASSERT_TRUE(A.Allocate(9, 5, 1));
    ASSERT_TRUE(B.Allocate(4, 3, 1));
    Fill(&A, 7, -500, 500);
    Fill(&B, 8, -500, 500);
    ASSERT_TRUE(A0.CopyFrom(A));
    ASSERT_TRUE(AddDivideShortImages(A, B, &A, 3));
    ASSERT_EQ(A.m_nWidth, 4);
    ASSERT_EQ(A.m_nHeight, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(A.GetRow(y)[x], (A0.GetRow(y)[x] + B.GetRow(y)[x]) / 3) << x << "," << y;
}

TEST(FlowImageOps, ReplicateCopyChannelAndLabelDump) {
    CGrayImage src, out;
    ASSERT_TRUE(src.Allocate(3, 2, 1));
    Fill(&src, 2, 0, 255);
    ASSERT_TRUE(UpScaleImage2xReplicate(src, &out));
    ASSERT_EQ(out.m_nWidth, 6);
    ASSERT_EQ(out.m_nHeight, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(out.GetRow(y)[x], src.GetRow(y / 2)[x / 2]);
    CGrayImage rgb;
    ASSERT_TRUE(rgb.Allocate(2, 2, 3));
    for (int i = 0; i < 12; ++i) rgb.m_pData[i] = (uint8_t)i;
    ASSERT_TRUE(CopyChannel(rgb, &out, 5));
    EXPECT_EQ(out.m_pData[0], 2);
    EXPECT_EQ(out.m_pData[3], 11);
    ASSERT_TRUE(CopyChannel(rgb, &out, -1));
    EXPECT_EQ(out.m_pData[1], 3);
}

// The replication row loop over a range of source rows: only those rows' blocks are
// written, from a source region inside a padded buffer; rows of a short destination clamp.
TEST(FlowImageOps, ReplicateRowsWritesTheBlocksOfItsRowsOnly) {
    CGrayImage buf, out;
    ASSERT_TRUE(buf.Allocate(9, 7, 1));
    Fill(&buf, 11, 0, 255);
    CGrayImage src;
    src.SetExternal(buf.m_pData, 9, 7, 1, 9);
    src.m_nLeft = 2;
    src.m_nTop = 1;
    src.m_nRight = 7;
    src.m_nBottom = 5;  // 5 x 4 region
    ASSERT_TRUE(out.Allocate(10, 8, 1));
    memset(out.m_pData, 7, 80);
    UpScaleByteReplicateRows(src, &out, 1, 3);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            const int expect = (y / 2 >= 1 && y / 2 < 3) ? buf.m_pData[(1 + y / 2) * 9 + 2 + x / 2] : 7;
            ASSERT_EQ(expect, out.m_pData[y * 10 + x]) << x << "," << y;
        }
    // A destination one row short: the last source row's two rows land on its last row.
    CGrayImage shortDst;
    ASSERT_TRUE(shortDst.Allocate(10, 7, 1));
    memset(shortDst.m_pData, 0, 70);
    UpScaleByteReplicateRows(src, &shortDst, 0, 4);
    for (int x = 0; x < 10; ++x) EXPECT_EQ(buf.m_pData[4 * 9 + 2 + x / 2], shortDst.m_pData[6 * 10 + x]);
    // The whole doubling is the row loop over every row.
    CGrayImage whole;
    ASSERT_TRUE(UpScaleImage2xReplicate(src, &whole));
    memset(out.m_pData, 0, 80);
    UpScaleByteReplicateRows(src, &out, 0, 4);
    EXPECT_TRUE(SameImage(whole, out));
    src.SetExternal(nullptr, 0, 0, 0, 0);
}

TEST(FlowImageOps, UpScaleIntoAnExactRegionWritesInsideIt) {
    CGaussianPyramid2 k;
    CGrayImage src, dst, ref;
    ASSERT_TRUE(src.Allocate(4, 3, 1));
    Fill(&src, 5, 0, 255);
    ASSERT_TRUE(dst.Allocate(8, 6, 1));
    memset(dst.m_pData, 0, 48);
    uint8_t* buf = dst.m_pData;
    ASSERT_TRUE(UpScaleImage2xInto(&k, src, &dst));
    EXPECT_EQ(dst.m_pData, buf);
    ASSERT_TRUE(ref.Allocate(8, 6, 1));
    ASSERT_TRUE(k.UpScaleByteImage2_opt(src.m_pData, ref.m_pData, 4, 3, 1, false));
    EXPECT_TRUE(SameImage(dst, ref));
}

TEST(LegacyResample, OddSizesPadAndTheLastRowIgnoresTheLastSourceRow) {
    CGaussianPyramid2 k;
    CMultiChannelImage src, ext, out, ref;
    ASSERT_TRUE(src.Allocate(7, 5, 3));
    Fill(&src, 9, -1000, 1000);
    src.m_nMaxValue = 255;
    Extend(src, &ext, 8, 6);
    for (int mode = 0; mode < 3; ++mode) {
        const bool pf = mode == 0, dither = mode == 1;
        ASSERT_TRUE(DownScaleShortLegacy(&k, src, &out, dither, pf));
        ASSERT_EQ(out.m_nWidth, 4);
        ASSERT_EQ(out.m_nHeight, 3);
        EXPECT_EQ(out.m_nMaxValue, 255);
        ASSERT_TRUE(DownScaleShortLegacy(&k, ext, &ref, dither, pf));
        EXPECT_TRUE(SameImage(out, ref)) << mode;
    }
    // Only the last source row of an even image set: the last output row stays 0 under the
    // 5-tap rule (rows h-4, h-3, h-2, h-2, h-2), the row above it too.
    CMultiChannelImage bottom;
    ASSERT_TRUE(bottom.Allocate(8, 8, 1));
    memset(bottom.m_pData, 0, 128);
    for (int x = 0; x < 8; ++x) bottom.GetRow(7)[x] = 1000;
    ASSERT_TRUE(DownScaleShortLegacy(&k, bottom, &out, false, true));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out.GetRow(y)[x], 0) << x << "," << y;
    // Doubling: both switches clear is the truncating bilinear 3:1 kernel.
    ASSERT_TRUE(UpScaleShortLegacy(&k, src, &out, false, false));
    ASSERT_EQ(out.m_nWidth, 14);
    ASSERT_EQ(out.m_nHeight, 10);
    ASSERT_TRUE(ref.Allocate(14, 10, 3));
    ASSERT_TRUE(k.UpScaleShortImageBilinear_opt(src.m_pData, ref.m_pData, 7, 5, 14, 10, 3));
    EXPECT_TRUE(SameImage(out, ref));
}
