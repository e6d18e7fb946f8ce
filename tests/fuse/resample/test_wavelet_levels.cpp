// Level operations of block coefficient images: band sizes and mapping, extract/insert round
// trips, exact coefficient coverage, scale fields, gray forms, shrinkage, inverse steps, teams.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/resample/WaveletPyramid.h"

namespace {

// Fills every 16-bit coefficient with a value in [-4000, 4000] drawn from a fixed seed, so each
// call with the same seed gives the same blocks. A failed Allocate returns only from this helper,
// and the calling test goes on.
void RandomBlocks(CMultiChannelImage* b, int W, int H, int nc, unsigned seed) {
    ASSERT_TRUE(b->Allocate(W, H, nc));
    std::mt19937 g(seed);
    for (int i = 0; i < W * H * nc; ++i) b->m_pData[i] = (int16_t)((int)(g() % 8001) - 4000);
}
// The 32-bit counterpart draws values in [-1000000, 1000000]. Those values would not fit the
// 16-bit form.
void RandomBlocksInt(CMultiChannelHDRImage* b, int W, int H, int nc, unsigned seed) {
    ASSERT_TRUE(b->Allocate(W, H, nc));
    std::mt19937 g(seed);
    for (int i = 0; i < W * H * nc; ++i) b->m_pData[i] = (int32_t)(g() % 2000001) - 1000000;
}
// Coefficient (r, c) of block (by, bx), channel ch, addressed independently of the code under test.
int16_t& Coef(CMultiChannelImage& b, int by, int bx, int ch, int r, int c) {
    // Blocks run row by row, and each block holds its nc channel blocks of 64 one after another.
    // For example, with width 24 there are 3 blocks per row, and block (1, 2), channel 1 of 2,
    // coefficient (0, 3) is ((1*3+2)*2+1)*64+3 = 707. It returns a reference so tests can also
    // write coefficients.
    return b.m_pData[(((size_t)by * (b.m_nWidth / 8) + bx) * b.m_nDim + ch) * 64 + r * 8 + c];
}

// A 24x16 image is 3x2 blocks, and level k keeps an s x s corner per block with s = 8 >> k. So the
// band sizes are 3s by 2s: 3x2, 6x4 and 12x8.
TEST(WaveletLevels, BandSizesAndMapping) {
    CMultiChannelImage b, o;
    RandomBlocks(&b, 24, 16, 2, 1);
    const struct {
        bool (*low)(const CMultiChannelImage*, CMultiChannelImage*);
        bool (*det)(const CMultiChannelImage*, CMultiChannelImage*, int);
        int k, w, h;
    } levels[] = {{ExtractLowBandLevel3, ExtractDetailBandsLevel3, 3, 3, 2},
                  {ExtractLowBandLevel2, ExtractDetailBandsLevel2, 2, 6, 4},
                  {ExtractLowBandLevel1, ExtractDetailBandsLevel1, 1, 12, 8}};
    for (const auto& L : levels) {
        const int s = 8 >> L.k;
        ASSERT_TRUE(L.low(&b, &o));
        EXPECT_EQ(o.m_nWidth, L.w);
        EXPECT_EQ(o.m_nHeight, L.h);
        EXPECT_EQ(o.m_nDim, 2);
        // Band pixel (x, y) comes from block (y / s, x / s), in-block (y % s, x % s). For example,
        // at level 2, x = 5 and y = 3 read block (1, 2), coefficient (1, 1).
        for (int y = 0; y < L.h; ++y)
            for (int x = 0; x < L.w; ++x)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(o.m_pData[(y * L.w + x) * 2 + ch], Coef(b, y / s, x / s, ch, y % s, x % s));
        // Detail extraction reads the one source channel given (here 1) and always yields three
        // channels: H1 at column offset s, H2 at row offset s, and H3 at both.
        ASSERT_TRUE(L.det(&b, &o, 1));
        EXPECT_EQ(o.m_nDim, 3);
        for (int y = 0; y < L.h; ++y)
            for (int x = 0; x < L.w; ++x) {
                const int16_t* p = &o.m_pData[(y * L.w + x) * 3];
                EXPECT_EQ(p[0], Coef(b, y / s, x / s, 1, y % s, s + x % s));      // H1
                EXPECT_EQ(p[1], Coef(b, y / s, x / s, 1, s + y % s, x % s));      // H2
                EXPECT_EQ(p[2], Coef(b, y / s, x / s, 1, s + y % s, s + x % s));  // H3
            }
    }
}

TEST(WaveletLevels, RoundTripsAndExactCoverage) {
    typedef bool (*Ex)(const CMultiChannelImage*, CMultiChannelImage*);
    typedef bool (*In)(CMultiChannelImage*, const CMultiChannelImage*);
    typedef bool (*ExD)(const CMultiChannelImage*, CMultiChannelImage*, int);
    typedef bool (*InD)(CMultiChannelImage*, const CMultiChannelImage*, int);
    const struct {
        Ex ex;
        In in;
        ExD exd;
        InD ind;
    } fam[] = {{ExtractLowBandLevel3, InsertLowBandLevel3, ExtractDetailBandsLevel3, InsertDetailBandsLevel3},
               {ExtractLowBandLevel2, InsertLowBandLevel2, ExtractDetailBandsLevel2, InsertDetailBandsLevel2},
               {ExtractLowBandLevel1, InsertLowBandLevel1, ExtractDetailBandsLevel1, InsertDetailBandsLevel1}};
    for (const auto& f : fam) {
        CMultiChannelImage b, band;
        RandomBlocks(&b, 24, 16, 3, 2);
        const std::vector<int16_t> before(b.m_pData, b.m_pData + 24 * 16 * 3);
        // Extracting and putting straight back must leave every coefficient as it was. The detail
        // calls touch only channel 2.
        ASSERT_TRUE(f.ex(&b, &band));
        ASSERT_TRUE(f.in(&b, &band));
        ASSERT_TRUE(f.exd(&b, &band, 2));
        ASSERT_TRUE(f.ind(&b, &band, 2));
        EXPECT_EQ(std::vector<int16_t>(b.m_pData, b.m_pData + 24 * 16 * 3), before);

        // A sentinel-filled image: inserts change exactly the band's coefficients.
        CMultiChannelImage s;
        ASSERT_TRUE(s.Allocate(24, 16, 3));
        // The sentinel can't be mistaken for data, because random coefficients stay within ±4000.
        // So the count of changed values equals the number of coefficients written.
        std::fill(s.m_pData, s.m_pData + 24 * 16 * 3, (int16_t)-12345);
        ASSERT_TRUE(f.ex(&b, &band));
        ASSERT_TRUE(f.in(&s, &band));
        // Three channels in the band, so at level 3 this is 3 * 2 * 3 = 18 coefficients.
        const int lowCount = band.m_nWidth * band.m_nHeight * 3;
        EXPECT_EQ(std::count_if(s.m_pData, s.m_pData + 24 * 16 * 3, [](int16_t v) { return v != -12345; }),
                  lowCount);
        std::fill(s.m_pData, s.m_pData + 24 * 16 * 3, (int16_t)-12345);
        // Detail insert for channel 1 writes three coefficients per band pixel, all in channel 1.
        ASSERT_TRUE(f.exd(&b, &band, 1));
        ASSERT_TRUE(f.ind(&s, &band, 1));
        EXPECT_EQ(std::count_if(s.m_pData, s.m_pData + 24 * 16 * 3, [](int16_t v) { return v != -12345; }),
                  band.m_nWidth * band.m_nHeight * 3);
        // Insert then extract returns the band image.
        CMultiChannelImage again;
        ASSERT_TRUE(f.exd(&s, &again, 1));
        // Six bytes per band pixel: three 16-bit detail values.
        EXPECT_EQ(0, std::memcmp(again.m_pData, band.m_pData, (size_t)band.m_nWidth * band.m_nHeight * 6));
    }
}

TEST(WaveletLevels, ScaleFields) {
    CMultiChannelImage b, o;
    RandomBlocks(&b, 16, 8, 1, 3);
    b.m_nMaxValue = 511;
    b.m_nMinValue = -7;
    const struct {
        bool (*ex)(const CMultiChannelImage*, CMultiChannelImage*);
        int mx, mn;
    } cases[] = {{ExtractLowBandLevel3, 4088, -56}, {ExtractLowBandLevel2, 2044, -28}, {ExtractLowBandLevel1, 1022, -14}};
    for (const auto& c : cases) {
        ASSERT_TRUE(c.ex(&b, &o));
        EXPECT_EQ(o.m_nMaxValue, c.mx);
        EXPECT_EQ(o.m_nMinValue, c.mn);
        EXPECT_EQ(o.m_nBitDepth, 8);
    }
    ASSERT_TRUE(ExtractDetailBandsLevel2(&b, &o, 0));
    EXPECT_EQ(o.m_nMaxValue, 2044);
    CMultiChannelImage out;
    ASSERT_TRUE(out.Allocate(16, 8, 1));
    // Inverse steps go level 3, then 2, then 1, with only level 1 writing into a separate image.
    // The && stops at the first refusal.
    ASSERT_TRUE(InverseBlockLevel3(&b) && InverseBlockLevel2(&b) && InverseBlockLevel1(&b, &out));
    EXPECT_EQ(out.m_nMaxValue, 511);
    EXPECT_EQ(out.m_nMinValue, 0);
}

TEST(WaveletLevels, GrayForms) {
    CMultiChannelImage b;
    ASSERT_TRUE(b.Allocate(16, 8, 2));
    std::memset(b.m_pData, 0, 16 * 8 * 2 * 2);
    Coef(b, 0, 0, 0, 0, 0) = 300;
    Coef(b, 0, 1, 0, 0, 0) = -5;
    CGrayImage g;
    ASSERT_TRUE(ExtractLowBandLevel3ToGray(&b, &g, 0));
    // At level 3 the gray value keeps only the low byte: 300 gives 44 and -5 gives 251.
    EXPECT_EQ(g.m_pData[0], 44);
    EXPECT_EQ(g.m_pData[1], 251);
    Coef(b, 0, 1, 0, 0, 1) = 0;
    ASSERT_TRUE(ExtractLowBandLevel2ToGray(&b, &g, 0));
    EXPECT_EQ(g.m_nWidth, 4);
    // Level 2 clamps instead: 300 gives 255, and pixel 2 (block 1's coefficient (0, 0), which is
    // -5) gives 0.
    EXPECT_EQ(g.m_pData[0], 255);
    EXPECT_EQ(g.m_pData[2], 0);
    // The shift acts as a right shift on extraction: 33 mod 32 = 1, so 300 >> 1 = 150.
    ASSERT_TRUE(ExtractLowBandLevel1ToGray(&b, &g, 32 + 1));  // shift taken mod 32
    EXPECT_EQ(g.m_pData[0], 150);
    // In from gray: channel 0 only, pixel << shift.
    CGrayImage in;
    ASSERT_TRUE(in.Allocate(2, 1, 1));
    in.m_pData[0] = 200;
    in.m_pData[1] = 7;
    Coef(b, 0, 0, 1, 0, 0) = 99;
    // Insertion shifts left: 200 << 3 = 1600 and 7 << 3 = 56. Channel 1's 99 must survive.
    ASSERT_TRUE(InsertLowBandLevel3FromGray(&b, &in, 3));
    EXPECT_EQ(Coef(b, 0, 0, 0, 0, 0), 1600);
    EXPECT_EQ(Coef(b, 0, 1, 0, 0, 0), 56);
    EXPECT_EQ(Coef(b, 0, 0, 1, 0, 0), 99);
}

TEST(WaveletLevels, ShrinkageValues) {
    auto Map = [](CGrayImage* m, int w, int h, int v) {
        ASSERT_TRUE(m->Allocate(w, h, 1));
        std::memset(m->m_pData, v, (size_t)w * h);
    };
    CMultiChannelImage b;
    ASSERT_TRUE(b.Allocate(8, 8, 1));
    CGrayImage N, S;
    // Level 3: k 1024, d 64, n 32, S 16, a 0: I = 528 and 100 -> 3; S = 0 reads 1: I = 513, 100 -> 0.
    for (int sv : {16, 0}) {
        for (int i = 0; i < 64; ++i) b.m_pData[i] = 100;
        Map(&N, 1, 1, 32);
        Map(&S, 1, 1, sv);
        // Arguments after the maps are k, a and d, in that order, as the values in the comment
        // above show.
        ASSERT_TRUE(ShrinkDetailBandsLevel3(&b, 0, &N, &S, 1024, 0, 64));
        // Indices 1, 8 and 9 are the level-3 details (0,1), (1,0) and (1,1). Index 2 is (0,2), a
        // level-2 detail.
        EXPECT_EQ(b.m_pData[1], sv ? 3 : 0);
        EXPECT_EQ(b.m_pData[8], sv ? 3 : 0);
        EXPECT_EQ(b.m_pData[9], sv ? 3 : 0);
        EXPECT_EQ(b.m_pData[0], 100);  // low band untouched
        EXPECT_EQ(b.m_pData[2], 100);  // level-2 details untouched
    }
    // Levels 2 and 1: k 100, d 100, n 64, S 64, a 4: -90 -> -48.
    for (int level : {2, 1}) {
        for (int i = 0; i < 64; ++i) b.m_pData[i] = -90;
        // One 8x8 block gives a 2x2 band at level 2 and a 4x4 band at level 1, so the maps match
        // that size.
        const int w = 8 >> level;
        Map(&N, w, w, 64);
        Map(&S, w, w, 64);
        ASSERT_TRUE(level == 2 ? ShrinkDetailBandsLevel2(&b, 0, &N, &S, 100, 4, 100)
                               : ShrinkDetailBandsLevel1(&b, 0, &N, &S, 100, 4, 100));
        const int s = 8 >> level;
        // Index s is H1 (0, s), and s * 8 is H2 (s, 0).
        EXPECT_EQ(b.m_pData[s], -48);
        EXPECT_EQ(b.m_pData[s * 8], -48);
        EXPECT_EQ(b.m_pData[0], -90);
    }
    // Zero noise, k = 0, d = 0, or a >= 16: unchanged.
    CMultiChannelImage r;
    RandomBlocks(&r, 16, 16, 2, 7);
    const std::vector<int16_t> before(r.m_pData, r.m_pData + 16 * 16 * 2);
    Map(&N, 8, 8, 0);
    Map(&S, 8, 8, 5);
    // Each call disables shrinkage a different way: zero noise map, k 0, d 0, and a 16 on channel
    // 0. Together they must leave r bit for bit unchanged.
    ASSERT_TRUE(ShrinkDetailBandsLevel1(&r, 1, &N, &S, 300, 0, 50));
    Map(&N, 8, 8, 200);
    ASSERT_TRUE(ShrinkDetailBandsLevel1(&r, 1, &N, &S, 0, 3, 50));
    ASSERT_TRUE(ShrinkDetailBandsLevel1(&r, 1, &N, &S, 300, 3, 0));
    ASSERT_TRUE(ShrinkDetailBandsLevel1(&r, 0, &N, &S, 300, 16, 50));
    EXPECT_EQ(std::vector<int16_t>(r.m_pData, r.m_pData + 16 * 16 * 2), before);
}

TEST(WaveletLevels, ForwardThenInverseStepsAndCrop) {
    CMultiChannelImage img, blocks;
    ASSERT_TRUE(img.Allocate(24, 16, 3));
    std::mt19937 g(9);
    for (int i = 0; i < 24 * 16 * 3; ++i) img.m_pData[i] = (int16_t)(g() % 256);
    // Forward transform of 8-bit-range pixels through all three levels, which the inverse steps
    // below then undo.
    ASSERT_TRUE(ForwardBlockTransform8x8(&img, &blocks, 3));
    CMultiChannelImage copy;
    // A copy is kept because the inverse steps overwrite their block image in place, and the crop
    // test needs the untouched coefficients.
    ASSERT_TRUE(copy.CopyFrom(blocks));
    CMultiChannelImage full, crop;
    ASSERT_TRUE(full.Allocate(24, 16, 3));
    ASSERT_TRUE(InverseBlockLevel3(&blocks) && InverseBlockLevel2(&blocks) && InverseBlockLevel1(&blocks, &full));
    int worst = 0;
    for (int i = 0; i < 24 * 16 * 3; ++i) worst = std::max(worst, std::abs(full.m_pData[i] - img.m_pData[i]));
    EXPECT_LE(worst, 1);  // one truncation and one rounding per level
    // Into 21 x 13: exactly those pixels, equal to the full result.
    ASSERT_TRUE(crop.Allocate(21, 13, 3));
    ASSERT_TRUE(InverseBlockLevel3(&copy) && InverseBlockLevel2(&copy) && InverseBlockLevel1(&copy, &crop));
    // Rows are compared with their own strides: 21 * 3 values in the crop against 24 * 3 in the
    // full image, 2 bytes each.
    for (int y = 0; y < 13; ++y)
        EXPECT_EQ(0, std::memcmp(crop.m_pData + y * 21 * 3, full.m_pData + y * 24 * 3, 21 * 3 * 2)) << y;
    // Zero details spread L as (L + 1) / 2.
    CMultiChannelImage z;
    ASSERT_TRUE(z.Allocate(8, 8, 1));
    std::memset(z.m_pData, 0, 128);
    z.m_pData[0] = 8;
    ASSERT_TRUE(InverseBlockLevel3(&z));
    EXPECT_EQ(z.m_pData[0], 4);
    EXPECT_EQ(z.m_pData[9], 4);
}

TEST(WaveletLevels, Refusals) {
    CMultiChannelImage b, band, out;
    RandomBlocks(&b, 16, 16, 2, 4);
    const std::vector<int16_t> before(b.m_pData, b.m_pData + 16 * 16 * 2);
    // The level-2 detail image has 3 channels, and it is reused below as a wrong-sized low band.
    ASSERT_TRUE(ExtractDetailBandsLevel2(&b, &band, 0));
    // Channel 2 and channel -1 lie outside the 2 channels of b.
    EXPECT_FALSE(ExtractDetailBandsLevel2(&b, &out, 2));
    EXPECT_FALSE(InsertDetailBandsLevel2(&b, &band, -1));
    EXPECT_FALSE(InsertLowBandLevel2(&b, &band));  // 3 channels for a 2-channel block image
    CMultiChannelImage narrow;
    ASSERT_TRUE(narrow.Allocate(3, 4, 2));
    // The level-2 band of a 16x16 image is 4 wide, so width 3 is refused.
    EXPECT_FALSE(InsertLowBandLevel2(&b, &narrow));
    CGrayImage N, S;
    ASSERT_TRUE(N.Allocate(3, 4, 1));
    ASSERT_TRUE(S.Allocate(4, 4, 1));
    // The noise map is 3 wide against a 4-wide band, and the next call has a negative k.
    EXPECT_FALSE(ShrinkDetailBandsLevel2(&b, 0, &N, &S, 1, 1, 1));
    EXPECT_FALSE(ShrinkDetailBandsLevel2(&b, 0, &S, &S, -1, 1, 1));
    ASSERT_TRUE(out.Allocate(16, 16, 3));
    // The output is refused for a channel count other than 2 and for a width larger than 16.
    EXPECT_FALSE(InverseBlockLevel1(&b, &out));
    ASSERT_TRUE(out.Allocate(17, 16, 2));
    EXPECT_FALSE(InverseBlockLevel1(&b, &out));
    // None of the refused calls may have written into b.
    EXPECT_EQ(std::vector<int16_t>(b.m_pData, b.m_pData + 16 * 16 * 2), before);
    CMultiChannelImage odd;
    ASSERT_TRUE(odd.Allocate(12, 8, 1));
    // Width 12 is not a whole number of 8-wide blocks.
    EXPECT_FALSE(ExtractLowBandLevel3(&odd, &band));
}

TEST(WaveletLevels, TeamsOfOneAndFourAgree) {
    auto run = [](int threads) {
        omp_set_num_threads(threads);
        CMultiChannelImage b, band, out;
        RandomBlocks(&b, 64, 48, 3, 11);
        CGrayImage N, S;
        N.Allocate(32, 24, 1);
        S.Allocate(32, 24, 1);
        // Both maps are 32x24, the level-1 band size of a 64x48 image. Return values go unchecked
        // here; only the two runs' outputs are compared.
        for (int i = 0; i < 32 * 24; ++i) N.m_pData[i] = (uint8_t)(i * 7), S.m_pData[i] = (uint8_t)(i * 13);
        ExtractLowBandLevel3(&b, &band);
        // Halving the low band makes the pipeline change the data before shrinkage and the inverse
        // run.
        for (int i = 0; i < band.m_nWidth * band.m_nHeight * 3; ++i) band.m_pData[i] = (int16_t)(band.m_pData[i] / 2);
        InsertLowBandLevel3(&b, &band);
        ShrinkDetailBandsLevel3(&b, 0, &N, &S, 500, 2, 30);
        InverseBlockLevel3(&b);
        ShrinkDetailBandsLevel2(&b, 1, &N, &S, 500, 2, 30);
        InverseBlockLevel2(&b);
        ShrinkDetailBandsLevel1(&b, 2, &N, &S, 500, 2, 30);
        out.Allocate(61, 45, 3);
        InverseBlockLevel1(&b, &out);
        return std::vector<int16_t>(out.m_pData, out.m_pData + 61 * 45 * 3);
    };
    // The team size is restored so later tests run with the original setting.
    const int saved = omp_get_max_threads();
    // The same seeds and inputs must give identical coefficients whether one thread or four do the
    // work.
    const std::vector<int16_t> a = run(1), b = run(4);
    omp_set_num_threads(saved);
    EXPECT_EQ(a, b);
}

TEST(WaveletBands32, SizesScaleAndRoundTrips) {
    CMultiChannelHDRImage b, o;
    RandomBlocksInt(&b, 16, 24, 2, 5);
    b.m_nMaxValue = 100;
    b.m_nMinValue = -5;
    // 16x24 is 2x3 blocks, so the bands are 2x3, 4x6 and 8x12. The range scales as 100 * 8 = 800
    // and -5 * 8 = -40.
    ASSERT_TRUE(ExtractLowBandLevel3Int(&b, &o));
    EXPECT_EQ(o.m_nWidth, 2);
    EXPECT_EQ(o.m_nHeight, 3);
    EXPECT_EQ(o.m_nMaxValue, 800);
    EXPECT_EQ(o.m_nMinValue, -40);
    ASSERT_TRUE(ExtractLowBandLevel2Int(&b, &o));
    EXPECT_EQ(o.m_nWidth, 4);
    EXPECT_EQ(o.m_nHeight, 6);
    ASSERT_TRUE(ExtractDetailBandsLevel1Int(&b, &o, 1));
    EXPECT_EQ(o.m_nWidth, 8);
    EXPECT_EQ(o.m_nHeight, 12);
    EXPECT_EQ(o.m_nDim, 3);
    // Level-1 details scale by 2: 200 and -10.
    EXPECT_EQ(o.m_nMaxValue, 200);
    EXPECT_EQ(o.m_nMinValue, -10);

    const std::vector<int32_t> before(b.m_pData, b.m_pData + 16 * 24 * 2);
    typedef bool (*Ex)(const CMultiChannelHDRImage*, CMultiChannelHDRImage*);
    typedef bool (*In)(CMultiChannelHDRImage*, const CMultiChannelHDRImage*);
    typedef bool (*ExD)(const CMultiChannelHDRImage*, CMultiChannelHDRImage*, int);
    typedef bool (*InD)(CMultiChannelHDRImage*, const CMultiChannelHDRImage*, int);
    const Ex ex[] = {ExtractLowBandLevel3Int, ExtractLowBandLevel2Int, ExtractLowBandLevel1Int};
    const In in[] = {InsertLowBandLevel3Int, InsertLowBandLevel2Int, InsertLowBandLevel1Int};
    const ExD exd[] = {ExtractDetailBandsLevel3Int, ExtractDetailBandsLevel2Int, ExtractDetailBandsLevel1Int};
    const InD ind[] = {InsertDetailBandsLevel3Int, InsertDetailBandsLevel2Int, InsertDetailBandsLevel1Int};
    // Each level's low and detail bands go out and back in turn, using channel 1 for details. The
    // final image must equal the original.
    for (int l = 0; l < 3; ++l) {
        ASSERT_TRUE(ex[l](&b, &o));
        ASSERT_TRUE(in[l](&b, &o));
        ASSERT_TRUE(exd[l](&b, &o, 1));
        ASSERT_TRUE(ind[l](&b, &o, 1));
    }
    EXPECT_EQ(std::vector<int32_t>(b.m_pData, b.m_pData + 16 * 24 * 2), before);

    // 8x8 one channel: the level-3 details are coefficients (0,1), (1,0), (1,1).
    CMultiChannelHDRImage one;
    ASSERT_TRUE(one.Allocate(8, 8, 1));
    // Each value equals its in-block index, so the details read back as 1, 8 and 9.
    for (int i = 0; i < 64; ++i) one.m_pData[i] = i;
    ASSERT_TRUE(ExtractDetailBandsLevel3Int(&one, &o, 0));
    EXPECT_EQ(o.m_pData[0], 1);
    EXPECT_EQ(o.m_pData[1], 8);
    EXPECT_EQ(o.m_pData[2], 9);

    // A level-1 low band one row short: in-band rows 2 and 3 of the bottom block row both take its
    // last row.
    ASSERT_TRUE(ExtractLowBandLevel1Int(&b, &o));
    CMultiChannelHDRImage shortBand;
    // The level-1 band is 8x12. With 11 rows, band row 10 is the last one, and band row 11 is
    // absent.
    ASSERT_TRUE(shortBand.Allocate(8, 11, 2));
    std::memcpy(shortBand.m_pData, o.m_pData, (size_t)8 * 11 * 2 * 4);
    ASSERT_TRUE(InsertLowBandLevel1Int(&b, &shortBand));
    // The bottom block row is 2 of 3. Band rows 10 and 11 fall in its in-block rows 2 and 3, and 2
    // blocks per row times 2 channels gives the offset.
    const int32_t* last = &b.m_pData[((2 * 2 + 0) * 2 + 0) * 64];  // block row 2, column 0, channel 0
    EXPECT_EQ(last[2 * 8 + 0], shortBand.m_pData[(10 * 8 + 0) * 2]);
    EXPECT_EQ(last[3 * 8 + 0], shortBand.m_pData[(10 * 8 + 0) * 2]);
    // Channel 2 does not exist in this 2-channel image.
    EXPECT_FALSE(ExtractDetailBandsLevel1Int(&b, &o, 2));
}

}  // namespace
