// CFA pattern descriptor and CFA image conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "tests/fuse/core/image_test_util.h"

namespace {

// Encodes the 4 x 4 m_nCFAChannel table as digits with '/' between rows, for example
// "2121/1010/2121/1010" for code 3. All 4 x 4 entries are covered, so period-4 patterns are
// checked too.
std::string ChannelRows(const CCFAImage& img) {
    std::string s;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) s += (char)('0' + img.m_nCFAChannel[y][x]);
        if (y < 3) s += '/';
    }
    return s;
}

// Same layout, but each index is mapped through m_szCFAColors, so the colour-name table is checked
// as well.
std::string LetterRows(const CCFAImage& img) {
    std::string s;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) s += img.m_szCFAColors[img.m_nCFAChannel[y][x]];
        if (y < 3) s += '/';
    }
    return s;
}

// Masking each random value with MAXS = 2^depth - 1 (4095 for depth 12) keeps every sample in
// range. The seed makes the data repeatable, and BLC is always 64.
void RandomCfa(CCFAImage& img, int w, int h, int depth, uint32_t seed) {
    ASSERT_TRUE(img.Allocate(w, h, 1));
    img.m_nBitDepth = depth;
    img.m_nMAXS = (1 << depth) - 1;
    img.m_nBLC = 64;
    std::mt19937 rng(seed);
    for (int i = 0; i < w * h; ++i) img.m_pData[i] = (unsigned short)(rng() & (uint32_t)img.m_nMAXS);
}

// Fills w * h * 3 interleaved bytes from the seeded generator.
void RandomBgr(CRGBYUVImage& img, int w, int h, uint32_t seed) {
    ASSERT_TRUE(img.Allocate(w, h, 3));
    std::mt19937 rng(seed);
    for (int i = 0; i < 3 * w * h; ++i) img.m_pData[i] = (uint8_t)rng();
}

// Narrows the region of interest in place (the buffer keeps its stride).
void SetRegion(CCFAImage& img, int left, int top, int w, int h) {
    // Only the region fields change while m_pData keeps the full buffer, so the tests read the
    // region through GetRow and compare it with samples at raw m_pData positions outside it.
    img.m_nLeft = left;
    img.m_nTop = top;
    img.m_nRight = left + w;
    img.m_nBottom = top + h;
    img.m_nWidth = w;
    img.m_nHeight = h;
}

}  // namespace

TEST(CfaPattern, CodeTables) {
    struct Case { int code; const char* rows; const char* letters; int period; int colors; };
    // Codes 0, 3 and 6 repeat every 2 samples with three colours; 16 and 32 repeat every 4 with a
    // fourth channel, W. Each row string therefore shows the period repeated across four columns.
    const Case cases[] = {
        {0, "0101/1212/0101/1212", "BGBG/GRGR/BGBG/GRGR", 2, 3},
        {3, "2121/1010/2121/1010", "RGRG/GBGB/RGRG/GBGB", 2, 3},
        {6, "1212/0101/1212/0101", "MYMY/CMCM/MYMY/CMCM", 2, 3},
        {16, "0313/3031/1323/3132", "BWGW/WBWG/GWRW/WGWR", 4, 4},
        {32, "0313/3231/1303/3132", "BWGW/WRWG/GWBW/WGWR", 4, 4},
    };
    for (const Case& c : cases) {
        CCFAImage img;
        img.SetCFAPattern((uint16_t)c.code);
        EXPECT_EQ(ChannelRows(img), c.rows) << c.code;
        EXPECT_EQ(LetterRows(img), c.letters) << c.code;
        EXPECT_EQ(img.m_nCFAPeriod, c.period);
        EXPECT_EQ(img.m_nColors, c.colors);
    }
    CCFAImage img;
    img.SetCFAPattern(6);
    EXPECT_EQ(img.m_nRGBToCFA[1][0], 512);
    EXPECT_EQ(img.m_nCFAToRGB[2][0], -1024);
    img.SetCFAPattern(9);  // B, W, R family
    EXPECT_EQ(img.m_nRGBToCFA[1][1], 342);
    EXPECT_EQ(img.m_nCFAToRGB[1][1], 3066);
    // Code 48 changes only the code.
    CCFAImage before;
    before.SetCFAPattern(6);
    CCFAImage after;
    after.SetCFAPattern(6);
    after.SetCFAPattern(48);
    EXPECT_EQ(after.m_nCFAPattern, 48);
    EXPECT_EQ(ChannelRows(after), ChannelRows(before));
    EXPECT_EQ(memcmp(after.m_nRGBToCFA, before.m_nRGBToCFA, sizeof(before.m_nRGBToCFA)), 0);
    EXPECT_EQ(after.m_nCFAPeriod, 2);
}

TEST(CfaPattern, CopyFromWholeAndCropped) {
    CCFAImage src;
    RandomCfa(src, 8, 6, 12, 1);
    src.SetCFAPattern(1);
    // 7 is not what SetCFAPattern gives code 1, so matching it shows CopyFrom copies the field
    // instead of recomputing it.
    src.m_nColors = 7;
    src.m_nCCM[4] = 1024;
    src.m_fISO = 100.f;
    src.m_nTopMargin = 2;
    strcpy(src.m_szMake, "Make");
    CCFAImage dst;
    ASSERT_EQ(dst.CopyFrom(src), 1);
    EXPECT_EQ(dst.m_nWidth, 8);
    // Compares 8 x 6 samples of two bytes each.
    EXPECT_EQ(memcmp(dst.m_pData, src.m_pData, 8 * 6 * 2), 0);
    EXPECT_EQ(ChannelRows(dst), ChannelRows(src));
    EXPECT_EQ(dst.m_nColors, 7);
    EXPECT_EQ(dst.m_nCCM[4], 1024);
    EXPECT_EQ(dst.m_nTopMargin, 2);
    EXPECT_STREQ(dst.m_szMake, "Make");
    // A cropped source is copied region by region.
    SetRegion(src, 2, 1, 4, 4);
    ASSERT_EQ(dst.CopyFrom(src), 1);
    ASSERT_EQ(dst.m_nWidth, 4);
    ASSERT_EQ(dst.m_nHeight, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.GetRow(y)[x], src.GetRow(y)[x]);
    // Several samples per pixel is no CFA image: refused before anything is read.
    CCFAImage multi;
    // Four samples per pixel.
    ASSERT_TRUE(multi.Allocate(4, 3, 4));
    testing::internal::CaptureStdout();
    EXPECT_EQ(dst.CopyFrom(multi), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("4 samples per pixel"), std::string::npos);
}

TEST(CfaConvert, FourPlaneRoundTripsForCodes0To3) {
    for (int code = 0; code < 4; ++code) {
        CCFAImage src;
        RandomCfa(src, 10, 8, 12, 10 + code);
        src.SetCFAPattern((uint16_t)code);
        CMultiChannelImage planes;
        ASSERT_EQ(src.ToFourPlanes(planes), 1);
        // Each 2 x 2 cell becomes one pixel of four interleaved planes, so 10 x 8 gives 5 x 4. Max
        // and min carry the source's 4095 and 64.
        EXPECT_EQ(planes.m_nWidth, 5);
        EXPECT_EQ(planes.m_nHeight, 4);
        EXPECT_EQ(planes.m_nMaxValue, 4095);
        EXPECT_EQ(planes.m_nMinValue, 64);
        // Plane 0 holds colour index 0, plane 3 the diagonal.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x) {
                // Indexing with y & 3 and x & 3 is valid because these codes repeat every two.
                // Greens (index 1) are skipped; index 0 goes to plane 0 and index 2 to plane 3.
                const int idx = src.m_nCFAChannel[y & 3][x & 3];
                if (idx == 1) continue;
                const short v = planes.GetRow(y / 2)[4 * (x / 2) + (idx == 0 ? 0 : 3)];
                EXPECT_EQ(v, src.GetRow(y)[x]);
            }
        CCFAImage back;
        // The bit depth is set on the planes before converting back; the result then has MAXS 4095
        // and BLC 64 again.
        planes.m_nBitDepth = 12;
        ASSERT_EQ(back.FromFourPlanes(planes, code), 1);
        EXPECT_EQ(memcmp(back.m_pData, src.m_pData, 10 * 8 * 2), 0) << code;
        EXPECT_EQ(back.m_nMAXS, 4095);
        EXPECT_EQ(back.m_nBLC, 64);
        EXPECT_EQ(ChannelRows(back), ChannelRows(src));

        CMultiChannelImage sd;
        // Green sum/difference planes, checked only through the round trip back to a CFA image.
        ASSERT_EQ(src.ToGreenSumDiffPlanes(sd), 1);
        CCFAImage back2;
        sd.m_nBitDepth = 12;
        ASSERT_EQ(back2.FromGreenSumDiffPlanes(sd, code), 1);
        // Exact except where the two greens differ in parity (the half sums lose one step).
        for (int i = 0; i < 80; ++i) EXPECT_LE(std::abs(back2.m_pData[i] - src.m_pData[i]), 1);
    }
}

TEST(CfaConvert, GreenSumDiffExample) {
    CCFAImage src;
    ASSERT_TRUE(src.Allocate(2, 2, 1));
    src.m_nBitDepth = 10;
    src.m_nMAXS = 1023;
    src.SetCFAPattern(0);
    src.m_pData[0] = 7;
    // For code 0 (B G / G R) the greens are at indices 1 and 2.
    src.m_pData[1] = 101;  // plane 1 (same row as plane 0)
    src.m_pData[2] = 98;   // plane 2
    src.m_pData[3] = 9;
    CMultiChannelImage sd;
    ASSERT_EQ(src.ToGreenSumDiffPlanes(sd), 1);
    // Both greens are halved with rounding down: sum (101 + 98) / 2 = 99 and difference (101 - 98)
    // / 2 = 1. Rebuilding gives 99 + 1 = 100 and 99 - 1 = 98, so the odd total costs the first
    // green one step.
    EXPECT_EQ(sd.m_pData[1], 99);
    EXPECT_EQ(sd.m_pData[3], 1);
    CCFAImage back;
    ASSERT_EQ(back.FromGreenSumDiffPlanes(sd, 0), 1);
    EXPECT_EQ(back.m_pData[1], 100);
    EXPECT_EQ(back.m_pData[2], 98);
    // Odd sizes clamp the last column instead of reading past the row.
    CCFAImage odd;
    RandomCfa(odd, 5, 3, 10, 3);
    CMultiChannelImage planes;
    ASSERT_EQ(odd.ToFourPlanes(planes), 1);
    EXPECT_EQ(planes.m_nWidth, 2);
    // The last, partial cells (column 4, row 2) land on the last output column and row.
    EXPECT_EQ(planes.GetRow(0)[4 * 1 + 0], odd.GetRow(2)[4]);
    EXPECT_EQ(planes.GetRow(0)[4 * 1 + 1], odd.GetRow(2)[4]);
    EXPECT_EQ(planes.GetRow(0)[0], odd.GetRow(2)[0]);
    EXPECT_EQ(planes.GetRow(0)[1], odd.GetRow(2)[1]);
}

TEST(CfaConvert, ChangeBitDepth) {
    CCFAImage img;
    RandomCfa(img, 8, 4, 12, 5);
    for (int i = 0; i < 8; ++i) img.m_pData[i] = 4095;
    img.m_nBLC = 256;
    // Going from 12 to 10 bits divides by 4. BLC 256 / 4 = 64, and the full-scale 4095 samples
    // become 1023.
    ASSERT_TRUE(img.ChangeBitDepth(10));
    EXPECT_EQ(img.m_nBitDepth, 10);
    EXPECT_EQ(img.m_nMAXS, 1023);  // the rounded 1024 is clamped to the 10-bit range
    EXPECT_EQ(img.m_nBLC, 64);
    for (int i = 0; i < 32; ++i) EXPECT_LE(img.m_pData[i], 1023);
    EXPECT_EQ(img.m_pData[0], 1023);

    // Raising fills the new low bits; lowering carries each 2 x 2 phase's remainder.
    CCFAImage a;
    ASSERT_TRUE(a.Allocate(8, 1, 1));
    a.m_nBitDepth = 12;
    a.m_nMAXS = 4095;
    // Each 2 x 2 phase carries its own remainder. Along the even columns 5 → 1 rem 1, 6 → 1 rem 2,
    // 7 → 1 rem 3, 8 → 2 rem 0, and the odd columns alike, so columns 6 and 7 come out as 2.
    for (int i = 0; i < 8; ++i) a.m_pData[i] = 5;
    ASSERT_TRUE(a.ChangeBitDepth(10));
    EXPECT_EQ(std::vector<unsigned short>(a.m_pData, a.m_pData + 8),
              (std::vector<unsigned short>{1, 1, 1, 1, 1, 1, 2, 2}));
    ASSERT_TRUE(a.ChangeBitDepth(4));  // a request below 8 targets 8
    EXPECT_EQ(a.m_nBitDepth, 8);
    // Raising 8 to 14 bits shifts left by 6 and sets the new low bits, so 0 becomes 63 and 1
    // becomes 127; MAXS becomes 2^14 - 1.
    ASSERT_TRUE(a.ChangeBitDepth(14));
    EXPECT_EQ(a.m_nMAXS, 16383);
    EXPECT_EQ(a.m_pData[0], (0 << 6) | 63);
    EXPECT_EQ(a.m_pData[7], (1 << 6) | 63);
    // Asking for the current depth still returns true.
    EXPECT_TRUE(a.ChangeBitDepth(14));

    // A level that is not full scale refuses the change.
    CCFAImage c;
    RandomCfa(c, 4, 4, 12, 7);
    // MAXS 4000 is not 2^12 - 1, so the depth change is refused and data and depth stay as they
    // were.
    c.m_nMAXS = 4000;
    std::vector<unsigned short> before(c.m_pData, c.m_pData + 16);
    EXPECT_FALSE(c.ChangeBitDepth(10));
    EXPECT_EQ(c.m_nBitDepth, 12);
    EXPECT_EQ(std::vector<unsigned short>(c.m_pData, c.m_pData + 16), before);
}

TEST(CfaConvert, SetBitDepthExamplesAndStride) {
    CCFAImage img;
    RandomCfa(img, 6, 4, 12, 8);
    img.m_pData[0] = 4095;
    img.m_nBLC = 256;
    SetRegion(img, 1, 1, 4, 2);  // 4 x 2 region with stride 6
    const unsigned short inside = img.GetRow(0)[0];
    const unsigned short outside = img.m_pData[0];
    img.SetBitDepth(10);
    EXPECT_EQ(img.m_nMAXS, 1023);
    EXPECT_EQ(img.m_nBLC, 64);
    // Lowering by two bits rounds as (v + 2) >> 2 and clamps to 1023, so 4095 gives 1024 and then
    // 1023.
    EXPECT_EQ(img.GetRow(0)[0], std::min((inside + 2) >> 2, 1023));
    EXPECT_EQ(img.m_pData[0], outside);  // outside the region: untouched
    CCFAImage full;
    RandomCfa(full, 2, 2, 12, 9);
    full.m_pData[0] = 4095;
    full.SetBitDepth(10);
    EXPECT_EQ(full.m_pData[0], 1023);
    full.SetBitDepth(12);
    // Raising back fills two low bits with ones: 1023 becomes 4095, and BLC 64 → 16 → (16 << 2) |
    // 3 = 67.
    EXPECT_EQ(full.m_pData[0], 4095);
    EXPECT_EQ(full.m_nBLC, (16 << 2) | 3);
}

TEST(CfaConvert, FromBGRImageAndMosaic) {
    CRGBYUVImage bgr;
    RandomBgr(bgr, 7, 9, 11);
    CCFAImage img;
    ASSERT_EQ(img.FromBGRImage(bgr, 10), 1);
    // No resampling: width 7 is cut to 4 and height 9 to 8, and each output sample takes one
    // channel of the BGR pixel at the same position.
    ASSERT_EQ(img.m_nWidth, 4);
    ASSERT_EQ(img.m_nHeight, 8);
    // At 10 bits each 8-bit value is shifted left by two with the low bits set (200 → 803), and
    // BLC becomes 16.
    EXPECT_EQ(img.m_nBLC, 16);
    EXPECT_EQ(img.m_nCFAPattern, 0);
    EXPECT_EQ(img.m_nCFAPeriod, 2);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) {
            // For code 0 the BGR channel index equals (y & 1) + (x & 1): 0 blue, 1 green where
            // parities differ, 2 red at odd/odd.
            const int ch = (y & 1) + (x & 1);  // blue at even rows and columns
            EXPECT_EQ(img.GetRow(y)[x], (bgr.GetRow(y)[3 * x + ch] << 2) | 3);
        }
    CCFAImage mosaic;
    mosaic.SetCFAPattern(0);
    ASSERT_EQ(mosaic.MosaicFromBGRImage(bgr, 10), 1);
    EXPECT_EQ(memcmp(mosaic.m_pData, img.m_pData, 4 * 8 * 2), 0);
    // Depths 7 and 17 are refused.
    EXPECT_EQ(img.FromBGRImage(bgr, 7), 0);
    EXPECT_EQ(img.FromBGRImage(bgr, 17), 0);
    // A mosaic without a descriptor is refused.
    CCFAImage none;
    // The code is set directly without SetCFAPattern, so no channel table is built.
    none.m_nCFAPattern = 48;
    EXPECT_EQ(none.MosaicFromBGRImage(bgr, 10), 0);
}

TEST(CfaConvert, FlipThenMosaicUsesTheNewLayout) {
    CRGBYUVImage bgr;
    RandomBgr(bgr, 8, 8, 12);
    CCFAImage img;
    ASSERT_EQ(img.FromBGRImage(bgr, 8), 1);
    // A horizontal flip of the 8-wide image swaps the column phase, turning blue-first code 0 into
    // code 1.
    ASSERT_TRUE(img.FlipHorizontal());
    EXPECT_EQ(img.m_nCFAPattern, 1);
    CCFAImage ref;
    ref.SetCFAPattern(1);
    // The flip itself rebuilds the descriptor; a vertical flip then moves code 0 to code 2.
    EXPECT_EQ(memcmp(img.m_nCFAChannel, ref.m_nCFAChannel, sizeof(ref.m_nCFAChannel)), 0);
    CCFAImage v;
    ASSERT_EQ(v.FromBGRImage(bgr, 8), 1);
    ASSERT_TRUE(v.FlipVertical());
    CCFAImage ref3;
    ref3.SetCFAPattern(2);
    EXPECT_EQ(v.m_nCFAPattern, 2);
    EXPECT_EQ(memcmp(v.m_nCFAChannel, ref3.m_nCFAChannel, sizeof(ref3.m_nCFAChannel)), 0);
    // After the flip, the mosaic samples by the image's current code 1 instead of code 0. At depth
    // 8 each sample is the raw BGR byte.
    ASSERT_EQ(img.MosaicFromBGRImage(bgr, 8), 1);
    EXPECT_EQ(ChannelRows(img), ChannelRows(ref));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int idx = ref.m_nCFAChannel[y & 1][x & 1];
            EXPECT_EQ(img.GetRow(y)[x], bgr.GetRow(y)[3 * x + idx]);
        }
}

TEST(CfaConvert, ToBGRImageColourAndGrey) {
    CCFAImage img;
    RandomCfa(img, 4, 4, 10, 13);
    img.SetCFAPattern(3);
    std::unique_ptr<CRGBYUVImage> c(img.ToBGRImage(false));
    ASSERT_NE(c, nullptr);
    // Code 3: blue at (1, 1), red at (0, 0); greens at (0, 1) (row 0) and (1, 0) (row 1).
    EXPECT_EQ(c->GetRow(0)[0], img.GetRow(1)[1] >> 2);
    EXPECT_EQ(c->GetRow(0)[2], img.GetRow(0)[0] >> 2);
    EXPECT_EQ(c->GetRow(0)[1], img.GetRow(0)[1] >> 2);
    EXPECT_EQ(c->GetRow(1)[3 + 1], img.GetRow(1)[0] >> 2);
    c->Release();
    std::unique_ptr<CRGBYUVImage> g(img.ToBGRImage(true));
    ASSERT_NE(g, nullptr);
    // In grey mode the pixel at row 2, column 3 takes its own sample in its green channel.
    EXPECT_EQ(g->GetRow(2)[3 * 3 + 1], img.GetRow(2)[3] >> 2);
    g->Release();
    imgtest::TempDir dir;
    ASSERT_EQ(img.SaveToBMP(dir.File("c.bmp").c_str(), false), 1);
    CCFAImage loaded;
    // The load reads c_opt.bmp, the file the save produced for the requested c.bmp.
    ASSERT_EQ(loaded.LoadFromBMP(dir.File("c_opt.bmp").c_str(), 8), 1);
    EXPECT_EQ(loaded.m_nWidth, 4);
}

// An odd height: the last cell's rows are y and min(y + 1, height - 1), the same row, written by
// the top pass and then by the bottom one. So the last row takes blue and red of its own samples
// and the green of cell row 1, which sits at cell column c when plane 0 is in row 0 (r = 0) and
// at 1 - c when it is in row 1 (codes 0..3: columns 0, 1, 1, 0).
TEST(CfaConvert, ToBGRImageLastRowOfAnOddHeightTakesTheBottomCellRowsGreen) {
    const struct {
        int code, greenCol;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}};
    for (const auto& k : cases) {
        CCFAImage img;
        RandomCfa(img, 4, 5, 10, 20 + k.code);
        img.SetCFAPattern((uint16_t)k.code);
        std::unique_ptr<CRGBYUVImage> bgr(img.ToBGRImage(false));
        ASSERT_NE(bgr, nullptr);
        const unsigned short* last = img.GetRow(4);
        // c is the column the blue output takes in the last row; red takes the other column.
        const int c = k.code & 1;
        for (int x = 0; x < 4; x += 2)
            for (int i = 0; i < 2; ++i) {
                const uint8_t* o = bgr->GetRow(4) + 3 * (x + i);
                EXPECT_EQ(o[0], last[x + c] >> 2) << "code " << k.code << " x " << x + i;
                EXPECT_EQ(o[1], last[x + k.greenCol] >> 2) << "code " << k.code << " x " << x + i;
                EXPECT_EQ(o[2], last[x + (c ^ 1)] >> 2) << "code " << k.code << " x " << x + i;
            }
        bgr->Release();
    }
}

// Sizes that round down to nothing: the image (or output) is allocated empty and the result is 1.
TEST(CfaConvert, EmptyResultsAreAllocatedAndSucceed) {
    const struct {
        int w, h, outW, outH;
    } mosaics[] = {{3, 9, 0, 8}, {7, 0, 4, 0}, {2, 2, 0, 0}, {0, 0, 0, 0}};
    for (const auto& m : mosaics) {
        CRGBYUVImage bgr;
        RandomBgr(bgr, m.w, m.h, 30);
        CCFAImage a, b;
        b.SetCFAPattern(0);
        EXPECT_EQ(a.FromBGRImage(bgr, 10), 1) << m.w << " x " << m.h;
        EXPECT_EQ(b.MosaicFromBGRImage(bgr, 10), 1) << m.w << " x " << m.h;
        for (const CCFAImage* img : {&a, &b}) {
            EXPECT_EQ(img->m_nWidth, m.outW) << m.w << " x " << m.h;
            EXPECT_EQ(img->m_nHeight, m.outH) << m.w << " x " << m.h;
            EXPECT_EQ(img->m_nMAXS, 1023);
            EXPECT_EQ(img->m_nBLC, 16);
        }
    }
    // Block means: 16 x 12 gives 4 x (3 rounded down to 0); 12 x 40 gives 0 x 8.
    const struct {
        int w, h, outW, outH;
    } blocks[] = {{16, 12, 4, 0}, {12, 40, 0, 8}};
    for (const auto& k : blocks) {
        CCFAImage img;
        RandomCfa(img, k.w, k.h, 12, 31);
        img.SetCFAPattern(0);
        CMultiChannelImage out;
        ASSERT_EQ(img.AverageBlocks4x4(out), 1) << k.w << " x " << k.h;
        EXPECT_EQ(out.m_nWidth, k.outW);
        EXPECT_EQ(out.m_nHeight, k.outH);
        // Four channels at bit depth 8, while the value range keeps the source's 4095 and 64.
        EXPECT_EQ(out.m_nDim, 4);
        EXPECT_EQ(out.m_nBitDepth, 8);
        EXPECT_EQ(out.m_nMaxValue, 4095);
        EXPECT_EQ(out.m_nMinValue, 64);
    }
}

TEST(CfaConvert, AverageBlocks4x4) {
    CCFAImage img;
    RandomCfa(img, 33, 20, 12, 14);
    img.SetCFAPattern(0);
    CMultiChannelImage out;
    ASSERT_EQ(img.AverageBlocks4x4(out), 1);
    // Each output pixel averages one 4 x 4 block. 33 / 4 = 8 blocks across and 20 / 4 = 5 down;
    // cut to a multiple of 4 that gives 4 rows.
    EXPECT_EQ(out.m_nWidth, 8);
    EXPECT_EQ(out.m_nHeight, 4);
    EXPECT_EQ(out.m_nMaxValue, 4095);
    EXPECT_EQ(out.m_nBitDepth, 8);
    for (int Y = 0; Y < 4; ++Y)
        for (int X = 0; X < 8; ++X) {
            int greens = 0, blues = 0;
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) {
                    const int v = img.GetRow(4 * Y + a)[4 * X + b];
                    // In a code-0 block, greens are where row and column parity differ (8 of 16)
                    // and blues are at even/even (4). Channel 1 is the green sum / 8 and channel 0
                    // the blue sum / 4, both truncated; channel 3 is 0.
                    if (((a ^ b) & 1) != 0) greens += v;
                    else if ((a & 1) == 0) blues += v;
                }
            EXPECT_EQ(out.GetRow(Y)[4 * X + 1], greens / 8);
            EXPECT_EQ(out.GetRow(Y)[4 * X + 0], blues / 4);
            EXPECT_EQ(out.GetRow(Y)[4 * X + 3], 0);
        }
}
