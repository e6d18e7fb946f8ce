// Validity ranges of mapping curves: level flags and their smoothing, bound searches, the range
// check with its fallbacks and settings, and the best-exposure choice.
#include <gtest/gtest.h>

#include <vector>

#include "fuse/ghost/GhostProcessFilter.h"
#include "ghost_test_util.h"

using ghosttest::Bytes;
using ghosttest::Fill8;

namespace {

// A three-channel curve (3 x 256) whose entries start at `base` and rise by inc(v) at level v.
template <typename Inc>
std::vector<int32_t> Curve(int base, Inc inc) {
    std::vector<int32_t> c(768);
    for (int ch = 0; ch < 3; ++ch) {
        int v = base;
        for (int i = 0; i < 256; ++i) {
            if (i > 0) v += inc(i);
            c[ch * 256 + i] = v;
        }
    }
    return c;
}

std::vector<int32_t> Slope1(int base = 0) { return Curve(base, [](int) { return 1; }); }

void Defaults(CGhostProcessFilter* f) {
    f->nHistUDIntensity = 10;
    f->nHistOPIntensity = 254;
    for (int& t : f->nHistMapRangeThres) t = 50;
    f->nHistogramMapFailProcess = 0;
    f->nHistogramMapSetting = 0;
    f->nGhostMerge = 0;
}

// Pair tables of n - 1 pairs made of copies of one curve.
std::vector<int32_t> Pairs(const std::vector<int32_t>& c, int pairs) {
    std::vector<int32_t> t;
    for (int k = 0; k < pairs; ++k) t.insert(t.end(), c.begin(), c.end());
    return t;
}

}  // namespace

TEST(GhostCurveRanges, SlopeOneCurvesGiveTheDefaultRanges) {
    CGhostProcessFilter f;
    Defaults(&f);
    f.nGhostMerge = 2;
    const auto t = Pairs(Slope1(), 2);
    struct Case {
        int setting;
        std::vector<int32_t> want;
    };
    // Before the clamp: EV- [10, 252], EV0 [10, 253], EV+ [10, 253]; setting 0 opens EV- high to
    // 255 and EV+ low to 0, which the clamp brings to 254 and 10.
    const Case cases[] = {{0, {10, 254, 10, 253, 10, 253}},
                          {1, {10, 252, 10, 253, 10, 253}},
                          {3, {10, 254, 10, 254, 10, 254}}};
    for (const auto& c : cases) {
        f.nHistogramMapSetting = c.setting;
        int32_t range[6] = {1, 2, 3, 4, 5, 6};
        int mode = -1;
        ASSERT_TRUE(f.CheckMappingCurveRanges(t.data(), t.data(), 3, 1, range, nullptr, nullptr, &mode));
        EXPECT_EQ(std::vector<int32_t>(range, range + 6), c.want) << c.setting;
        EXPECT_EQ(mode, 2);
    }
    // Two exposures: EV0 high 255 and EV+ [0, 255] before the clamp; the third check passes.
    f.nHistogramMapSetting = 1;
    int32_t range[6] = {};
    int mode = -1;
    ASSERT_TRUE(f.CheckMappingCurveRanges(t.data(), t.data(), 2, 0, range, nullptr, nullptr, &mode));
    EXPECT_EQ(std::vector<int32_t>(range, range + 6), (std::vector<int32_t>{10, 252, 10, 254, 10, 254}));
    EXPECT_EQ(mode, 2);
}

TEST(GhostCurveRanges, FlagsAndBounds) {
    CGhostProcessFilter f;
    uint8_t flags[256];
    // Flat curve: every level flagged, no bound found, the caller's entries stay (and fail the check).
    f.MappingLevelFlags(Curve(7, [](int) { return 0; }).data(), flags, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(flags[i], 1);
    EXPECT_EQ(CGhostProcessFilter::FindLowBound(flags, 10), -1);
    EXPECT_EQ(CGhostProcessFilter::FindHighBound(flags, 254), -1);
    Defaults(&f);
    const auto flat = Pairs(Curve(7, [](int) { return 0; }), 2);
    int32_t range[6] = {20, 200, 30, 210, 40, 220};
    int mode = -1;
    ASSERT_TRUE(f.CheckMappingCurveRanges(flat.data(), flat.data(), 3, 1, range, nullptr, nullptr, &mode));
    // The widths pass; setting 0 then opens EV- high and EV+ low, which the clamp brings to 254, 10.
    EXPECT_EQ(std::vector<int32_t>(range, range + 6), (std::vector<int32_t>{20, 254, 30, 210, 10, 220}));
    EXPECT_EQ(mode, 0);

    // Steps: level 100 a lone flagged level (step 0) between clear ones: cleared. Levels 148 .. 150
    // and 152 .. 154 flagged around a clear 151: 151 set. Levels 160 and 162 flagged around 161:
    // the upward pass clears 160 first, so 161 stays clear and 162 is cleared too. Level 200 a step of 11 per channel (33 > 30) next to
    // 201 of 11: both stay. Level 2 clear with 3 flagged: 2 set.
    const auto c = Curve(0, [](int i) { return i == 100 || (i >= 148 && i <= 154 && i != 151) || i == 160 || i == 162 || i == 3 ? 0 : (i == 200 || i == 201) ? 11 : 1; });
    f.MappingLevelFlags(c.data(), flags, nullptr);
    const std::pair<int, int> want[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {99, 0}, {100, 0}, {101, 0},
                                        {147, 0}, {148, 1}, {151, 1}, {154, 1}, {155, 0},
                                        {160, 0}, {161, 0}, {162, 0}, {200, 1}, {201, 1},
                                        {202, 0}, {253, 0}, {254, 1}, {255, 1}};
    for (auto [i, v] : want) EXPECT_EQ(flags[i], v) << i;
    EXPECT_EQ(CGhostProcessFilter::FindLowBound(flags, 150), 155);
    EXPECT_EQ(CGhostProcessFilter::FindHighBound(flags, 201), 199);
    EXPECT_EQ(CGhostProcessFilter::FindLowBound(flags, 0), 4);
}

TEST(GhostCurveRanges, FallbacksOfANarrowRange) {
    CGhostProcessFilter f;
    Defaults(&f);
    f.nHistMapRangeThres[0] = 255;  // EV- [10, 252] is too narrow
    const auto d2b = Pairs(Slope1(), 2);
    const auto b2d = Pairs(Slope1(5), 2);  // mean at level v is v + 5
    struct Case {
        int process, merge;
        bool goesOn;
        int mode;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {0, 0, true, 3, {10, 252, 10, 253, 10, 253}},
        {1, 1, true, 3, {10, 252, 10, 253, 10, 253}},
        {1, 0, true, 2, {10, 252, 10, 253, 10, 253}},
        {2, 1, true, 1, {15, 254, 10, 253, 10, 253}},
        {3, 2, true, 2, {15, 254, 10, 253, 10, 253}},  // EV+ high = mean of dark-to-bright 1 at 253
        {4, 0, true, 0, {10, 254, 10, 254, 10, 254}},
        {6, 0, false, 3, {10, 252, 10, 253, 10, 253}},  // stops before the print and the clamp
    };
    for (const auto& c : cases) {
        f.nHistogramMapFailProcess = c.process;
        f.nGhostMerge = c.merge;
        int32_t range[6] = {};
        int mode = -1;
        EXPECT_EQ(f.CheckMappingCurveRanges(d2b.data(), b2d.data(), 3, 1, range, nullptr, nullptr, &mode), c.goesOn);
        EXPECT_EQ(mode, c.mode) << c.process;
        EXPECT_EQ(std::vector<int32_t>(range, range + 6), c.want) << c.process;
    }
    // Fallback 5 copies image 1 over image 0 in both arrays and goes on.
    CRGBYUVImage im[3];
    CMultiChannelImage sh[3];
    for (int i = 0; i < 3; ++i) {
        Fill8(&im[i], 4, 2, 3, std::vector<uint8_t>(24, (uint8_t)(10 * i)));
        ASSERT_TRUE(sh[i].Allocate(4, 2, 3));
        std::fill_n(sh[i].m_pData, 24, (short)(100 * i));
    }
    CRGBYUVImage* ip[3] = {&im[0], &im[1], &im[2]};
    CMultiChannelImage* sp[3] = {&sh[0], &sh[1], &sh[2]};
    f.nHistogramMapFailProcess = 5;
    int32_t range[6] = {};
    int mode = -1;
    EXPECT_TRUE(f.CheckMappingCurveRanges(d2b.data(), b2d.data(), 3, 1, range, ip, sp, &mode));
    EXPECT_EQ(Bytes(im[0]), Bytes(im[1]));
    EXPECT_EQ(sh[0].m_pData[23], 100);
    // Bad input.
    EXPECT_FALSE(f.CheckMappingCurveRanges(d2b.data(), b2d.data(), 9, 1, range, nullptr, nullptr, &mode));
    EXPECT_FALSE(f.CheckMappingCurveRanges(d2b.data(), b2d.data(), 3, 3, range, nullptr, nullptr, &mode));
    EXPECT_EQ(mode, 3);
}

TEST(GhostCurveRanges, BestExposureOfFallbackSeven) {
    // 1000-pixel images with 500, 200 and 200 badly exposed pixels: image 1 is chosen (the tie
    // with image 2 keeps the earlier one) and copied over the reference.
    CGhostProcessFilter f;
    Defaults(&f);
    f.nHistMapRangeThres[0] = 255;
    f.nHistogramMapFailProcess = 7;
    const int W = 40, H = 25;
    const int bad[3] = {500, 200, 200};
    CRGBYUVImage im[3];
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> v((size_t)W * H * 3, 100);
        for (int p = 0; p < bad[i]; ++p) {
            const uint8_t x = p % 2 ? 2 : 255;  // sums 6 (< 30) and 765 (> 762)
            v[3 * p] = v[3 * p + 1] = v[3 * p + 2] = x;
        }
        v[3 * (W * H - 1)] = (uint8_t)i;  // tell the images apart
        Fill8(&im[i], W, H, 3, v);
    }
    const CRGBYUVImage* cp[3] = {&im[0], &im[1], &im[2]};
    EXPECT_EQ(f.PickBestExposure(cp, 3, 2), 1);
    CRGBYUVImage* ip[3] = {&im[0], &im[1], &im[2]};
    const auto t = Pairs(Slope1(), 2);
    int32_t range[6] = {};
    int mode = -1;
    EXPECT_FALSE(f.CheckMappingCurveRanges(t.data(), t.data(), 3, 2, range, ip, nullptr, &mode));
    EXPECT_EQ(Bytes(im[2]), Bytes(im[1]));
    // No image beats the pixel count of image 0: the reference stays the choice.
    for (int i = 0; i < 3; ++i) Fill8(&im[i], W, H, 3, std::vector<uint8_t>((size_t)W * H * 3, 0));
    EXPECT_EQ(f.PickBestExposure(cp, 3, 2), 2);
}
