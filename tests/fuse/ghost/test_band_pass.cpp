// Three-channel halving with padding and the band-pass pyramid builders: sizes, channel-wise
// agreement with the one-channel halving, exact reconstruction, constant images, teams.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/pyramid/DownScaleGray2.h"
#include "ghost_test_util.h"

using ghosttest::Bytes;
using ghosttest::Fill8;
using ghosttest::Random8;

namespace {

// Channel c of a three-channel image as a one-channel image.
void Plane(const CRGBYUVImage& img, int c, CGrayImage* out) {
    auto v = Bytes(img);
    std::vector<uint8_t> p(v.size() / 3);
    for (size_t i = 0; i < p.size(); ++i) p[i] = v[3 * i + c];
    Fill8(out, img.m_nRight - img.m_nLeft, img.m_nBottom - img.m_nTop, 1, p);
}

std::vector<int16_t> Samples(const CMultiChannelImage& b) {
    return std::vector<int16_t>(b.m_pData, b.m_pData + (size_t)b.m_nWidth * b.m_nHeight * b.m_nDim);
}

}  // namespace

TEST(GhostHalvingRGB, OddSizesMatchTheOneChannelHalvingPerChannel) {
    CGhostProcessFilter f;
    for (bool fiveTap : {true, false})
        for (auto [W, H] : {std::pair{7, 5}, std::pair{101, 75}, std::pair{8, 6}}) {
            CRGBYUVImage src, dst;
            Fill8(&src, W, H, 3, Random8((size_t)W * H * 3, W + H));
            src.m_bYUV = true;
            ASSERT_TRUE(DownScaleRGBImage2(f, &src, &dst, false, fiveTap));
            EXPECT_EQ(dst.m_nWidth, (W + 1) / 2);
            EXPECT_EQ(dst.m_nHeight, (H + 1) / 2);
            EXPECT_FALSE(dst.m_bYUV);
            for (int c = 0; c < 3; ++c) {
                CGrayImage plane, half, got;
                Plane(src, c, &plane);
                ASSERT_TRUE(DownScaleGrayImage2(f, &plane, &half, false, fiveTap));
                Plane(dst, c, &got);
                EXPECT_EQ(Bytes(got), Bytes(half)) << W << " " << fiveTap << " " << c;
            }
        }
}

TEST(GhostHalvingRGB, StridedRegionEqualsPackedCopyAndInPlaceRefused) {
    CGhostProcessFilter f;
    const int W = 20, H = 14;
    CRGBYUVImage big, packed, a, b;
    Fill8(&big, W, H, 3, Random8((size_t)W * H * 3, 4));
    big.m_nLeft = 3, big.m_nTop = 2, big.m_nRight = 16, big.m_nBottom = 11;  // 13 x 9
    std::vector<uint8_t> v;
    for (int y = 2; y < 11; ++y) v.insert(v.end(), big.m_pData + (y * W + 3) * 3, big.m_pData + (y * W + 16) * 3);
    Fill8(&packed, 13, 9, 3, v);
    for (bool fiveTap : {true, false}) {
        ASSERT_TRUE(DownScaleRGBImage2(f, &big, &a, false, fiveTap));
        ASSERT_TRUE(DownScaleRGBImage2(f, &packed, &b, false, fiveTap));
        EXPECT_EQ(Bytes(a), Bytes(b));
        EXPECT_EQ(a.m_nWidth, 7);
    }
    const auto before = Bytes(packed);
    EXPECT_FALSE(DownScaleRGBImage2(f, &packed, &packed, false, true));
    EXPECT_EQ(Bytes(packed), before);
    CRGBYUVImage oneChannel;
    Fill8(&oneChannel, 4, 4, 1, std::vector<uint8_t>(16, 1));
    EXPECT_FALSE(DownScaleRGBImage2(f, &oneChannel, &a, false, true));
}

TEST(GhostBandPass, GrayPyramidSizesReconstructionAndTeams) {
    for (int fiveTap : {1, 0}) {
        CGhostProcessFilter f;
        f.m_bPyramidFilter = fiveTap;
        f.nGhostPyramidStartLevel = 4;
        const int W = 101, H = 75;
        CGrayImage src[2];
        Fill8(&src[0], W, H, 1, Random8((size_t)W * H, 1));
        Fill8(&src[1], W, H, 1, std::vector<uint8_t>((size_t)W * H, 77));
        const CGhostProcessFilter::ByteImage* ptr[2] = {&src[0], &src[1]};
        CGrayImage lv1[2][16], lv4[2][16];
        CMultiChannelImage bp1[2][16], bp4[2][16];
#pragma omp parallel num_threads(1)
        f.BuildGrayBandPassPyramids(ptr, lv1, bp1, 2);
#pragma omp parallel num_threads(4)
        f.BuildGrayBandPassPyramids(ptr, lv4, bp4, 2);
        const int sizes[6][2] = {{101, 75}, {51, 38}, {26, 19}, {13, 10}, {7, 5}, {4, 3}};
        for (int i = 0; i <= 5; ++i) {
            EXPECT_EQ(lv1[0][i].m_nWidth, sizes[i][0]);
            EXPECT_EQ(lv1[0][i].m_nHeight, sizes[i][1]);
            EXPECT_EQ(Bytes(lv1[0][i]), Bytes(lv4[0][i]));
        }
        EXPECT_EQ(lv1[0][6].m_pData, nullptr);  // levels 0 .. L+1 only
        EXPECT_EQ(bp1[0][5].m_pData, nullptr);
        for (int i = 0; i <= 4; ++i) {
            const CMultiChannelImage& b = bp1[0][i];
            ASSERT_EQ(b.m_nWidth, sizes[i][0]);
            ASSERT_EQ(b.m_nHeight, sizes[i][1]);
            EXPECT_EQ(b.m_nMaxValue, 255);
            EXPECT_EQ(b.m_nMinValue, 0);
            EXPECT_EQ(b.m_nBitDepth, 8);
            EXPECT_EQ(Samples(b), Samples(bp4[0][i]));
            // The band added back onto the doubled next level restores the level exactly.
            const int nw = lv1[0][i + 1].m_nWidth, nh = lv1[0][i + 1].m_nHeight;
            std::vector<uint8_t> up((size_t)4 * nw * nh), back((size_t)b.m_nWidth * b.m_nHeight);
            if (fiveTap)
                ASSERT_TRUE(f.UpScaleByteImage2_opt(lv1[0][i + 1].m_pData, up.data(), nw, nh, 1, false));
            else
                ASSERT_TRUE(f.UpScaleByteImageBilinear_opt(lv1[0][i + 1].m_pData, up.data(), nw, nh, 1, false));
            f.AddBackByteEdge(up.data(), b.m_pData, back.data(), 2 * nw, 2 * nh, b.m_nWidth, b.m_nHeight, 1);
            EXPECT_EQ(back, Bytes(lv1[0][i])) << i;
            // A constant image has constant levels and zero band-pass levels.
            EXPECT_EQ(Samples(bp1[1][i]), std::vector<int16_t>(Samples(bp1[1][i]).size(), 0));
        }
        // L = 0: levels 0 and 1 and band-pass level 0 only.
        f.nGhostPyramidStartLevel = 0;
        CGrayImage lv0[2][16];
        CMultiChannelImage bp0[2][16];
        f.BuildGrayBandPassPyramids(ptr, lv0, bp0, 1);
        EXPECT_EQ(lv0[0][1].m_nWidth, 51);
        EXPECT_EQ(lv0[0][2].m_pData, nullptr);
        EXPECT_NE(bp0[0][0].m_pData, nullptr);
        EXPECT_EQ(bp0[0][1].m_pData, nullptr);
        EXPECT_EQ(lv0[1][0].m_pData, nullptr);
    }
}

TEST(GhostBandPass, ColourPairEqualsGrayPyramidOfEqualChannels) {
    for (int fiveTap : {1, 0}) {
        CGhostProcessFilter f;
        f.m_bPyramidFilter = fiveTap;
        f.nGhostPyramidStartLevel = 3;
        const int W = 45, H = 31;
        auto g = Random8((size_t)W * H, 9);
        std::vector<uint8_t> rgb;
        for (uint8_t v : g) rgb.insert(rgb.end(), {v, v, v});
        CRGBYUVImage A[16], B[16];
        CMultiChannelImage bA[16], bB[16];
        Fill8(&A[0], W, H, 3, rgb);
        Fill8(&B[0], W, H, 3, Bytes(A[0]));
#pragma omp parallel num_threads(2)
        f.BuildRGBBandPassPyramidPair(A, B, bA, bB);
        CGrayImage gray;
        Fill8(&gray, W, H, 1, g);
        const CGhostProcessFilter::ByteImage* ptr[1] = {&gray};
        CGrayImage lv[1][16];
        CMultiChannelImage bp[1][16];
        f.BuildGrayBandPassPyramids(ptr, lv, bp, 1);
        for (int i = 0; i <= 3; ++i) {
            auto s = Samples(bA[i]);
            ASSERT_EQ(s.size(), Samples(bp[0][i]).size() * 3);
            std::vector<int16_t> c0(s.size() / 3);
            for (size_t k = 0; k < c0.size(); ++k) {
                c0[k] = s[3 * k];
                ASSERT_EQ(s[3 * k + 1], s[3 * k]);
                ASSERT_EQ(s[3 * k + 2], s[3 * k]);
            }
            EXPECT_EQ(c0, Samples(bp[0][i])) << fiveTap << " " << i;
            EXPECT_EQ(Samples(bB[i]), s);
            EXPECT_EQ(A[i + 1].m_nWidth, lv[0][i + 1].m_nWidth);
        }
        EXPECT_EQ(bA[4].m_pData, nullptr);
    }
}
