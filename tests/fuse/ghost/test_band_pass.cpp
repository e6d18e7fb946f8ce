// Three-channel halving with padding and the band-pass pyramid builders: sizes, channel-wise
// agreement with the one-channel halving, exact reconstruction, constant images, teams.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/pyramid/DownScaleGray2.h"
#include "ghost_test_util.h"

using ghosttest::Bytes;
using ghosttest::Fill8;
using ghosttest::Random8;

namespace {

// Channel c of a three-channel image as a one-channel image.
void Plane(const CRGBYUVImage& img, int c, CGrayImage* out) {
    // Bytes returns the region's bytes row by row, so taking every third byte from offset c
    // de-interleaves channel c; the count v.size() / 3 equals the region's width times height.
    auto v = Bytes(img);
    std::vector<uint8_t> p(v.size() / 3);
    for (size_t i = 0; i < p.size(); ++i) p[i] = v[3 * i + c];
    Fill8(out, img.m_nRight - img.m_nLeft, img.m_nBottom - img.m_nTop, 1, p);
}

// Copies width x height x m_nDim samples straight from m_pData, so it reads the buffer as packed
// with no row padding; for a one-channel 7 x 5 band that is 35 samples.
std::vector<int16_t> Samples(const CMultiChannelImage& b) {
    return std::vector<int16_t>(b.m_pData, b.m_pData + (size_t)b.m_nWidth * b.m_nHeight * b.m_nDim);
}

}  // namespace

// Odd and even sizes both round up: 7 x 5 halves to 4 x 3, 101 x 75 to 51 x 38 and 8 x 6 to 4 x 3,
// and each output channel must equal the one-channel halving of that channel.
TEST(GhostHalvingRGB, OddSizesMatchTheOneChannelHalvingPerChannel) {
    CGhostProcessFilter f;
    for (bool fiveTap : {true, false})
        for (auto [W, H] : {std::pair{7, 5}, std::pair{101, 75}, std::pair{8, 6}}) {
            CRGBYUVImage src, dst;
            // The seed W + H gives each size its own random bytes.
            Fill8(&src, W, H, 3, Random8((size_t)W * H * 3, W + H));
            // The source is marked YUV so the check below can see that the halved image comes out
            // with the flag cleared.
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

// Columns 3 .. 15 and rows 2 .. 10 of a 20 x 14 buffer form a 13 x 9 region with a row stride
// larger than its width.
TEST(GhostHalvingRGB, StridedRegionEqualsPackedCopyAndInPlaceRefused) {
    CGhostProcessFilter f;
    const int W = 20, H = 14;
    CRGBYUVImage big, packed, a, b;
    Fill8(&big, W, H, 3, Random8((size_t)W * H * 3, 4));
    big.m_nLeft = 3, big.m_nTop = 2, big.m_nRight = 16, big.m_nBottom = 11;  // 13 x 9
    std::vector<uint8_t> v;
    // Each row copies 13 pixels of 3 bytes starting at byte (y x 20 + 3) x 3; for y = 2 that is
    // byte 129, giving a packed twin of the strided region.
    for (int y = 2; y < 11; ++y) v.insert(v.end(), big.m_pData + (y * W + 3) * 3, big.m_pData + (y * W + 16) * 3);
    Fill8(&packed, 13, 9, 3, v);
    for (bool fiveTap : {true, false}) {
        ASSERT_TRUE(DownScaleRGBImage2(f, &big, &a, false, fiveTap));
        ASSERT_TRUE(DownScaleRGBImage2(f, &packed, &b, false, fiveTap));
        EXPECT_EQ(Bytes(a), Bytes(b));
        // (13 + 1) / 2 = 7.
        EXPECT_EQ(a.m_nWidth, 7);
    }
    // In place: the odd 13 x 9 region halves from its padded copy; an even image has no copy
    // and is refused untouched.
    ASSERT_TRUE(DownScaleRGBImage2(f, &packed, &b, false, true));
    CRGBYUVImage inPlace;
    Fill8(&inPlace, 13, 9, 3, v);
    // Source and destination are the same object; the odd 13 x 9 image still comes out 7 x 5 and
    // must match the out-of-place result.
    ASSERT_TRUE(DownScaleRGBImage2(f, &inPlace, &inPlace, false, true));
    EXPECT_EQ(inPlace.m_nWidth, 7);
    EXPECT_EQ(inPlace.m_nHeight, 5);
    EXPECT_EQ(Bytes(inPlace), Bytes(b));
    CRGBYUVImage even;
    Fill8(&even, 12, 8, 3, Random8(12 * 8 * 3, 5));
    const auto before = Bytes(even);
    // A 12 x 8 image halved in place must return false and leave every byte as it was.
    EXPECT_FALSE(DownScaleRGBImage2(f, &even, &even, false, true));
    EXPECT_EQ(Bytes(even), before);
    CRGBYUVImage oneChannel;
    Fill8(&oneChannel, 4, 4, 1, std::vector<uint8_t>(16, 1));
    // A one-channel image is refused by the three-channel halving.
    EXPECT_FALSE(DownScaleRGBImage2(f, &oneChannel, &a, false, true));
}

TEST(GhostHalvingRGB, PackedRowsBelowTheFirstRowHalveTheRegion) {
    // Left 0 and a stride equal to the width, but the region starts at row 3: the halving reads
    // rows 3 .. 10, not the buffer's first rows.
    CGhostProcessFilter f;
    const int W = 10, H = 12;
    CRGBYUVImage big, packed, a, b;
    Fill8(&big, W, H, 3, Random8((size_t)W * H * 3, 8));
    big.m_nTop = 3, big.m_nBottom = 11;  // 10 x 8
    // Rows 3 .. 10 span bytes 3 x 10 x 3 = 90 up to 11 x 10 x 3 = 330, that is 240 bytes = 10 x 8
    // x 3.
    std::vector<uint8_t> v(big.m_pData + 3 * W * 3, big.m_pData + 11 * W * 3);
    Fill8(&packed, W, 8, 3, v);
    for (bool fiveTap : {true, false}) {
        ASSERT_TRUE(DownScaleRGBImage2(f, &big, &a, false, fiveTap));
        ASSERT_TRUE(DownScaleRGBImage2(f, &packed, &b, false, fiveTap));
        // 8 rows halve to 4.
        EXPECT_EQ(a.m_nHeight, 4);
        EXPECT_EQ(Bytes(a), Bytes(b)) << fiveTap;
    }
}

// Two sources, one random and one constant at 77, go through the gray builder in teams of one and
// four, whose results must agree byte for byte.
TEST(GhostBandPass, GrayPyramidSizesReconstructionAndTeams) {
    for (int fiveTap : {1, 0}) {
        CGhostProcessFilter f;
        // The same flag picks the five-tap or the bilinear doubling in the reconstruction check
        // below.
        f.m_bPyramidFilter = fiveTap;
        // Start level 4 yields levels 0 .. 5 and band-pass levels 0 .. 4.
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
        // Each size is (n + 1) / 2 of the one before: 101, 51, 26, 13, 7, 4 and 75, 38, 19, 10, 5,
        // 3.
        const int sizes[6][2] = {{101, 75}, {51, 38}, {26, 19}, {13, 10}, {7, 5}, {4, 3}};
        for (int i = 0; i <= 5; ++i) {
            EXPECT_EQ(lv1[0][i].m_nWidth, sizes[i][0]);
            EXPECT_EQ(lv1[0][i].m_nHeight, sizes[i][1]);
            EXPECT_EQ(Bytes(lv1[0][i]), Bytes(lv4[0][i]));
        }
        // Levels past 5 stay unallocated.
        EXPECT_EQ(lv1[0][6].m_pData, nullptr);  // levels 0 .. L+1 only
        EXPECT_EQ(bp1[0][5].m_pData, nullptr);
        for (int i = 0; i <= 4; ++i) {
            const CMultiChannelImage& b = bp1[0][i];
            ASSERT_EQ(b.m_nWidth, sizes[i][0]);
            ASSERT_EQ(b.m_nHeight, sizes[i][1]);
            // Band-pass levels carry 8-bit metadata, a range of 0 .. 255.
            EXPECT_EQ(b.m_nMaxValue, 255);
            EXPECT_EQ(b.m_nMinValue, 0);
            EXPECT_EQ(b.m_nBitDepth, 8);
            EXPECT_EQ(Samples(b), Samples(bp4[0][i]));
            // The band added back onto the doubled next level restores the level exactly.
            const int nw = lv1[0][i + 1].m_nWidth, nh = lv1[0][i + 1].m_nHeight;
            // The doubled level can be one larger than the level it restores: 51 x 38 doubles to
            // 102 x 76 against the 101 x 75 level 0.
            std::vector<uint8_t> up((size_t)4 * nw * nh), back((size_t)b.m_nWidth * b.m_nHeight);
            if (fiveTap)
                ASSERT_TRUE(f.UpScaleByteImage2_opt(lv1[0][i + 1].m_pData, up.data(), nw, nh, 1, false));
            else
                ASSERT_TRUE(f.UpScaleByteImageBilinear_opt(lv1[0][i + 1].m_pData, up.data(), nw, nh, 1, false));
            // Both the doubled size and the band's own size are passed, so the add-back covers
            // only the band's area.
            f.AddBackByteEdge(up.data(), b.m_pData, back.data(), 2 * nw, 2 * nh, b.m_nWidth, b.m_nHeight, 1);
            EXPECT_EQ(back, Bytes(lv1[0][i])) << i;
            // A constant image has constant levels and zero band-pass levels.
            EXPECT_EQ(Samples(bp1[1][i]), std::vector<int16_t>(Samples(bp1[1][i]).size(), 0));
        }
        // L = 0: levels 0 and 1 and band-pass level 0 only.
        f.nGhostPyramidStartLevel = 0;
        CGrayImage lv0[2][16];
        CMultiChannelImage bp0[2][16];
        // A count of 1 builds only the first source, so the second source's level 0 stays null.
        f.BuildGrayBandPassPyramids(ptr, lv0, bp0, 1);
        // Level 1 of the 101-wide source is 51 wide.
        EXPECT_EQ(lv0[0][1].m_nWidth, 51);
        EXPECT_EQ(lv0[0][2].m_pData, nullptr);
        EXPECT_NE(bp0[0][0].m_pData, nullptr);
        EXPECT_EQ(bp0[0][1].m_pData, nullptr);
        EXPECT_EQ(lv0[1][0].m_pData, nullptr);
    }
}

// A colour image whose three channels are equal must give, per channel, the gray pyramid of that
// channel.
TEST(GhostBandPass, ColourPairEqualsGrayPyramidOfEqualChannels) {
    for (int fiveTap : {1, 0}) {
        CGhostProcessFilter f;
        f.m_bPyramidFilter = fiveTap;
        f.nGhostPyramidStartLevel = 3;
        const int W = 45, H = 31;
        auto g = Random8((size_t)W * H, 9);
        std::vector<uint8_t> rgb;
        // Each gray byte is written three times, one per channel.
        for (uint8_t v : g) rgb.insert(rgb.end(), {v, v, v});
        CRGBYUVImage A[16], B[16];
        CMultiChannelImage bA[16], bB[16];
        Fill8(&A[0], W, H, 3, rgb);
        // B starts as a copy of A, so its band-pass levels must equal A's.
        Fill8(&B[0], W, H, 3, Bytes(A[0]));
#pragma omp parallel num_threads(2)
        // The pair is built inside a team of two.
        f.BuildRGBBandPassPyramidPair(A, B, bA, bB);
        CGrayImage gray;
        Fill8(&gray, W, H, 1, g);
        const CGhostProcessFilter::ByteImage* ptr[1] = {&gray};
        CGrayImage lv[1][16];
        CMultiChannelImage bp[1][16];
        f.BuildGrayBandPassPyramids(ptr, lv, bp, 1);
        for (int i = 0; i <= 3; ++i) {
            auto s = Samples(bA[i]);
            // Three interleaved samples per pixel against one in the gray band.
            ASSERT_EQ(s.size(), Samples(bp[0][i]).size() * 3);
            std::vector<int16_t> c0(s.size() / 3);
            for (size_t k = 0; k < c0.size(); ++k) {
                c0[k] = s[3 * k];
                ASSERT_EQ(s[3 * k + 1], s[3 * k]);
                ASSERT_EQ(s[3 * k + 2], s[3 * k]);
            }
            EXPECT_EQ(c0, Samples(bp[0][i])) << fiveTap << " " << i;
            EXPECT_EQ(Samples(bB[i]), s);
            // Halved colour levels have the same sizes as the gray ones.
            EXPECT_EQ(A[i + 1].m_nWidth, lv[0][i + 1].m_nWidth);
        }
        // Start level 3 leaves band-pass level 4 unbuilt.
        EXPECT_EQ(bA[4].m_pData, nullptr);
    }
}

namespace {

// Each pair gets 768 entries, three channels of 256, with entry i equal to i % 256, so every
// channel maps v to v.
std::vector<int32_t> IdentityCurves(int pairs) {
    std::vector<int32_t> t((size_t)pairs * 768);
    for (size_t i = 0; i < t.size(); ++i) t[i] = (int32_t)(i % 256);
    return t;
}

}  // namespace

TEST(GhostExposurePyramids, OriginAndMappedPyramids) {
    CGhostProcessFilter f;
    // Start level 8 yields levels 0 .. 9 and band-pass levels 0 .. 8; sizes bottom out at 1 x 1
    // because (1 + 1) / 2 = 1.
    f.nGhostPyramidStartLevel = 8;
    const int W = 101, H = 75;
    // Exposure 0 lies inside a larger buffer (strided region); exposure 1 is packed and YUV.
    CRGBYUVImage big, e1;
    Fill8(&big, W + 5, H + 2, 3, Random8((size_t)(W + 5) * (H + 2) * 3, 21));
    // Columns 4 .. 104 and rows 1 .. 75 of a 106 x 77 buffer give a strided 101 x 75 region.
    big.m_nLeft = 4, big.m_nTop = 1, big.m_nRight = W + 4, big.m_nBottom = H + 1;
    Fill8(&e1, W, H, 3, Random8((size_t)W * H * 3, 22));
    e1.m_bYUV = true;
    const CRGBYUVImage* ex[2] = {&big, &e1};
    static CRGBYUVImage olv[2][16], mlv[2][16], alv[2][16];
    static CMultiChannelImage obp[2][16], mbp[2][16], abp[2][16];
    // The origin builder runs here without any enclosing team.
    f.BuildGhostOriginPyramidsThread(ex, olv, obp, 2);
    const auto id = IdentityCurves(3);
#pragma omp parallel num_threads(3)
    // Two exposures make one pair, so only pair 0 is mapped.
    f.BuildGhostMappedPyramids(ex, id.data(), 2, mlv, mbp);
    // The all-parallel builder takes its count last and is checked on exposure 1.
    f.BuildGhostMappedPyramidsAllParallel(ex, id.data(), alv, abp, 2);

    EXPECT_EQ(Bytes(olv[0][0]), Bytes(big));  // the region, row by row
    // Level 0 keeps exposure 1's YUV flag, while the halved level 1 has it cleared, as in the
    // halving tests.
    EXPECT_TRUE(olv[1][0].m_bYUV);
    EXPECT_FALSE(olv[1][1].m_bYUV);
    // The mapped all-parallel level 0 comes out without the YUV flag.
    EXPECT_FALSE(alv[1][0].m_bYUV);
    const int sizes[10][2] = {{101, 75}, {51, 38}, {26, 19}, {13, 10}, {7, 5}, {4, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}};
    for (int i = 0; i <= 9; ++i) {
        EXPECT_EQ(olv[0][i].m_nWidth, sizes[i][0]) << i;
        EXPECT_EQ(olv[0][i].m_nHeight, sizes[i][1]) << i;
        // With the identity curves the mapped pyramid is the origin pyramid.
        EXPECT_EQ(Bytes(mlv[0][i]), Bytes(olv[0][i])) << i;
        EXPECT_EQ(Bytes(alv[1][i]), Bytes(olv[1][i])) << i;
    }
    for (int i = 0; i <= 8; ++i) {
        ASSERT_NE(obp[0][i].m_pData, nullptr) << i;
        EXPECT_EQ(obp[0][i].m_nWidth, sizes[i][0]);
        EXPECT_EQ(Samples(mbp[0][i]), Samples(obp[0][i])) << i;
    }
    EXPECT_EQ(obp[0][9].m_pData, nullptr);
    // Only pair 0 is mapped for two exposures.
    EXPECT_EQ(mlv[1][0].m_pData, nullptr);

    // One exposure: the mapped builders run no iteration.
    CRGBYUVImage none[2][16];
    CMultiChannelImage nbp[2][16];
    // With one exposure there is no pair, so the output arrays stay empty.
    f.BuildGhostMappedPyramids(ex, id.data(), 1, none, nbp);
    EXPECT_EQ(none[0][0].m_pData, nullptr);
}

TEST(GhostExposurePyramids, GrayMappedThroughTables) {
    CGhostProcessFilter f;
    f.nGhostPyramidStartLevel = 2;
    f.m_bPyramidFilter = 1;
    const int W = 33, H = 20;
    CGrayImage e[3];
    for (int k = 0; k < 3; ++k) Fill8(&e[k], W, H, 1, Random8((size_t)W * H, 30 + k));
    const CGhostProcessFilter::ByteImage* ex[3] = {&e[0], &e[1], &e[2]};
    int32_t tables[3][256];
    // Table 0 inverts, table 1 halves and table 2 maps everything to 0; with three exposures only
    // tables 0 and 1 are used.
    for (int v = 0; v < 256; ++v) tables[0][v] = 255 - v, tables[1][v] = v / 2, tables[2][v] = 0;
    CGrayImage lv[3][16], ref[3][16];
    CMultiChannelImage bp[3][16], rbp[3][16];
#pragma omp parallel num_threads(2)
    f.BuildGhostMappedPyramidsGray(ex, tables, 3, lv, bp);
    // Reference: map by hand, then the plain one-channel builder.
    CGrayImage mapped[2];
    for (int k = 0; k < 2; ++k) {
        auto v = Bytes(e[k]);
        // Exposure k goes through table k byte by byte.
        for (auto& x : v) x = (uint8_t)tables[k][x];
        Fill8(&mapped[k], W, H, 1, v);
    }
    const CGhostProcessFilter::ByteImage* mp[2] = {&mapped[0], &mapped[1]};
    // The plain one-channel builder on the hand-mapped images is the reference.
    f.BuildGhostOriginPyramidsGrayThread(mp, ref, rbp, 2);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i <= 3; ++i) {
            EXPECT_EQ(Bytes(lv[k][i]), Bytes(ref[k][i])) << k << " " << i;
            // Start level 2 gives levels 0 .. 3 but band-pass levels 0 .. 2 only.
            if (i <= 2) {
                EXPECT_EQ(Samples(bp[k][i]), Samples(rbp[k][i])) << k << " " << i;
            }
        }
    EXPECT_EQ(lv[2][0].m_pData, nullptr);  // pairs 0 and 1 only
    EXPECT_EQ(lv[0][4].m_pData, nullptr);
}

// The loop bodies share their items among the members of the library's own teams: every team
// size (more members than items included) builds exactly what a call outside any team builds,
// and the two-section pair builds both pyramids whichever members run them.
TEST(GhostBandPass, BodiesUnderOwnTeamsMatchTheCallerAlone) {
    CGhostProcessFilter f;
    f.nGhostPyramidStartLevel = 3;
    const int W = 67, H = 45;
    CGrayImage src[3];
    for (int k = 0; k < 3; ++k) Fill8(&src[k], W, H, 1, Random8((size_t)W * H, 10 + k));
    const CGhostProcessFilter::ByteImage* ptr[3] = {&src[0], &src[1], &src[2]};
    CGrayImage lvRef[3][16];
    CMultiChannelImage bpRef[3][16];
    // The reference is built outside any team.
    f.BuildGrayBandPassPyramids(ptr, lvRef, bpRef, 3);
    CRGBYUVImage aRef[16], bRef[16];
    CMultiChannelImage baRef[16], bbRef[16];
    Fill8(&aRef[0], W, H, 3, Random8((size_t)W * H * 3, 20));
    Fill8(&bRef[0], W, H, 3, Random8((size_t)W * H * 3, 21));
    CRGBYUVImage a0, b0;
    // a0 and b0 keep the starting images so every team size below starts from the same level 0.
    Fill8(&a0, W, H, 3, Bytes(aRef[0]));
    Fill8(&b0, W, H, 3, Bytes(bRef[0]));
    f.BuildRGBBandPassPyramidPair(aRef, bRef, baRef, bbRef);
    // A team of 5 has more members than the three gray sources.
    for (int team : {1, 2, 3, 5}) {
        CGrayImage lv[3][16];
        CMultiChannelImage bp[3][16];
        // The region runs the body with `team` members and reports success; the two lambda
        // arguments are ignored.
        ASSERT_TRUE(xlqpar::ParallelRegion(team, [&](int, int) { f.BuildGrayBandPassPyramids(ptr, lv, bp, 3); }));
        CRGBYUVImage a[16], b[16];
        CMultiChannelImage ba[16], bb[16];
        Fill8(&a[0], W, H, 3, Bytes(a0));
        Fill8(&b[0], W, H, 3, Bytes(b0));
        ASSERT_TRUE(xlqpar::ParallelRegion(team, [&](int, int) { f.BuildRGBBandPassPyramidPair(a, b, ba, bb); }));
        // Start level 3: levels 0 .. 4 must exist; band-pass levels 0 .. 3 are checked below.
        for (int i = 0; i <= 4; ++i) {
            for (int k = 0; k < 3; ++k) {
                ASSERT_NE(lv[k][i].m_pData, nullptr) << team << " " << k << " " << i;
                EXPECT_EQ(Bytes(lv[k][i]), Bytes(lvRef[k][i])) << team << " " << k << " " << i;
            }
            ASSERT_NE(a[i].m_pData, nullptr) << team << " " << i;
            ASSERT_NE(b[i].m_pData, nullptr) << team << " " << i;
            EXPECT_EQ(Bytes(a[i]), Bytes(aRef[i])) << team << " " << i;
            EXPECT_EQ(Bytes(b[i]), Bytes(bRef[i])) << team << " " << i;
        }
        for (int i = 0; i <= 3; ++i) {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(Samples(bp[k][i]), Samples(bpRef[k][i])) << team << " " << i;
            EXPECT_EQ(Samples(ba[i]), Samples(baRef[i])) << team << " " << i;
            EXPECT_EQ(Samples(bb[i]), Samples(bbRef[i])) << team << " " << i;
        }
    }
}
