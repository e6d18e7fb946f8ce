// Five-tap halving on the OpenMP team: direct per-output sums with the border
// and rounding rules, values computed by hand, team-size independence, pyrDown check.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "PyramidTestUtil.h"

using namespace pyrtest;

namespace {

void SourceRows(int j, int h, int r[5]) {
    int g = 2 * j;
    r[0] = g >= 2 ? g - 2 : 0;
    r[1] = g >= 1 ? g - 1 : 0;
    r[2] = g;
    r[3] = (g == h - 2) ? g : g + 1;
    r[4] = (g == h - 2) ? g : g + 2;
}

const int64_t kW5[5] = {1, 4, 6, 4, 1};

// Direct per-output sums: each of the five columns around 2x gets the [1 4 6 4 1] sum of its five
// source rows, quartered by colQuarter(sum, sample index); the output is final(sum of the
// columns weighted [1 4 6 4 1]).
template <typename T, typename ColQuarter, typename Final>
std::vector<T> Oracle(const std::vector<T>& s, int w, int h, int dim, ColQuarter colQuarter, Final final) {
    std::vector<T> o(size_t(w / 2) * (h / 2) * dim);
    for (int j = 0; j < h / 2; ++j) {
        int r[5];
        SourceRows(j, h, r);
        for (int x = 0; x < w / 2; ++x)
            for (int ch = 0; ch < dim; ++ch) {
                int64_t S = 0;
                for (int u = 0; u < 5; ++u) {
                    int p = Clamp(2 * x - 2 + u, 0, w - 1);
                    int64_t c = 0;
                    for (int t = 0; t < 5; ++t) c += kW5[t] * At(s, w, dim, p, r[t], ch);
                    S += kW5[u] * colQuarter(c, int64_t(p) * dim + ch);
                }
                o[(size_t(j) * (w / 2) + x) * dim + ch] = final(S);
            }
    }
    return o;
}

// 8-bit: columns floored, the sum rounded and capped at 255.
std::vector<uint8_t> OracleByte(const std::vector<uint8_t>& s, int w, int h, int dim) {
    return Oracle(
        s, w, h, dim, [](int64_t c, int64_t) { return c >> 2; },
        [](int64_t S) { return uint8_t(std::min<int64_t>((S + 32) >> 6, 255)); });
}

// 16-bit: columns floored within the whole groups of four samples of a row and truncated after
// them; the sum rounded with floor division for 2 and 3 channels, toward zero otherwise.
std::vector<int16_t> OracleShort(const std::vector<int16_t>& s, int w, int h, int dim) {
    const int64_t groupEnd = (int64_t(w) * dim / 4) * 4;
    return Oracle(
        s, w, h, dim, [groupEnd](int64_t c, int64_t idx) { return idx < groupEnd ? FloorDiv(c, 4) : c / 4; },
        [dim](int64_t S) { return int16_t((dim == 2 || dim == 3) ? FloorDiv(S + 32, 64) : (S + 32) / 64); });
}

}  // namespace

TEST(FiveTapHalving, MatchesDirectSumsForAllTeamsAndChannelCounts) {
    CGaussianPyramid2 pyr;
    const int sizes[][2] = {{2, 2}, {4, 4}, {6, 2}, {34, 10}, {40, 18}, {18, 6}};
    uint32_t seed = 1;
    for (auto& sz : sizes) {
        for (int dim : kDims) {
            const int w = sz[0], h = sz[1];
            auto sb = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, seed++);
            auto ss = RandomPlane<int16_t>(size_t(w) * h * dim, -32768, 32767, seed++);
            auto eb = OracleByte(sb, w, h, dim);
            auto es = OracleShort(ss, w, h, dim);
            for (int team : kTeams) {
                TeamScope scope(team);
                std::vector<uint8_t> ob(eb.size(), 0xAA);
                std::vector<int16_t> os(es.size(), 0x5555);
                pyr.DownScaleByteImage2_opt(sb.data(), ob.data(), w, h, dim, true);
                ASSERT_TRUE(pyr.DownScaleShortImage2_opt(ss.data(), os.data(), w, h, dim));
                ASSERT_EQ(ob, eb) << w << "x" << h << " dim " << dim << " team " << team;
                ASSERT_EQ(os, es) << w << "x" << h << " dim " << dim << " team " << team;
            }
        }
    }
}

TEST(FiveTapHalving, WorkedValues) {
    CGaussianPyramid2 pyr;
    // w = 2, h = 2: column sums are 16 * p, the row weights 11 and 5.
    {
        uint8_t src[4] = {100, 20, 7, 7};  // row 1 ignored
        uint8_t dst[1] = {0};
        pyr.DownScaleByteImage2_opt(src, dst, 2, 2, 1, false);
        int c0 = (16 * 100) >> 2, c1 = (16 * 20) >> 2;
        EXPECT_EQ(dst[0], (11 * c0 + 5 * c1 + 32) >> 6);
    }
    // h = 4: output row 1 from rows 0, 1, 2, 2, 2; row 3 ignored.
    {
        std::vector<uint8_t> src = {10, 10, 20, 20, 40, 40, 250, 250};
        std::vector<uint8_t> dst(2);
        pyr.DownScaleByteImage2_opt(src.data(), dst.data(), 2, 4, 1, false);
        int c = (10 + 4 * 20 + 6 * 40 + 4 * 40 + 40) >> 2;
        EXPECT_EQ(dst[1], (16 * c + 32) >> 6);
    }
    // A flat plane halves to itself.
    for (int v : {0, 1, 77, 255}) {
        std::vector<uint8_t> src(size_t(20) * 8 * 3, uint8_t(v)), dst(10 * 4 * 3);
        pyr.DownScaleByteImage2_opt(src.data(), dst.data(), 20, 8, 3, false);
        for (uint8_t d : dst) ASSERT_EQ(d, v);
    }
}

TEST(FiveTapHalving, ByteRowPassDitherCarriesThroughLanesAndRows) {
    // dim 1, w = 32, zeroed state, all line values 1: S = 16 everywhere.
    std::vector<uint16_t> line(32 + 4 + 16, 1);
    uint16_t carry[36] = {};
    uint8_t out1[16], out2[16];
    CGaussianPyramid2::DownScaleByteRow5Tap(line.data() + 2, out1, 32, 1, carry, true);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(out1[x], 0) << x;
    for (int l = 0; l < 8; ++l) EXPECT_EQ(carry[l], 32) << l;
    CGaussianPyramid2::DownScaleByteRow5Tap(line.data() + 2, out2, 32, 1, carry, true);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out2[x], 0) << x;
    for (int x = 8; x < 16; ++x) EXPECT_EQ(out2[x], 1) << x;
    for (int l = 0; l < 8; ++l) EXPECT_EQ(carry[l], 0) << l;
    // Without the flag the same rows give 0 and the state is untouched.
    uint16_t carry2[36] = {};
    carry2[3] = 9;
    CGaussianPyramid2::DownScaleByteRow5Tap(line.data() + 2, out1, 32, 1, carry2, false);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(out1[x], 0);
    EXPECT_EQ(carry2[3], 9);
}

TEST(FiveTapHalving, ByteRowPassDitherTailUsesOneChainPerChannel) {
    // dim 4 has no grouped part: each channel carries its remainder along the row.
    const int w = 6, dim = 4;
    std::vector<uint16_t> line(size_t(w + 4 + 16) * dim, 3);  // S = 48 per output
    uint16_t carry[36] = {};
    uint8_t out[3 * 4];
    CGaussianPyramid2::DownScaleByteRow5Tap(line.data() + 2 * dim, out, w, dim, carry, true);
    for (int ch = 0; ch < dim; ++ch) {
        EXPECT_EQ(out[0 * dim + ch], 0);   // 48
        EXPECT_EQ(out[1 * dim + ch], 1);   // 96 -> 1, remainder 32
        EXPECT_EQ(out[2 * dim + ch], 1);   // 80 -> 1, remainder 16
        EXPECT_EQ(carry[24 + ch], 16);
    }
}

TEST(FiveTapHalving, ShortColumnPassFloorsGroupsAndTruncatesTail) {
    // A column sum of -5: -2 in the groups of four, -1 in the last w * dim mod 4 elements.
    const int w = 5, dim = 1;
    std::vector<int16_t> r0(w, 0), r1(w, 0), r2(w, 0), r3(w, 0), r4(w, 0);
    for (int i = 0; i < w; ++i) r4[i] = -5;
    const int16_t* rows[5] = {r0.data(), r1.data(), r2.data(), r3.data(), r4.data()};
    int32_t out[5];
    CGaussianPyramid2::FilterShortColumns5Tap(rows, out, w, dim);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], -2);
    EXPECT_EQ(out[4], -1);
}

TEST(FiveTapHalving, ShortRowPassRoundingDependsOnChannelCount) {
    // S = -40, S + 32 = -8: truncation gives 0, the floor -1.
    for (int dim : {1, 2, 3, 4}) {
        std::vector<int32_t> line(size_t(8 + 4) * dim, 0);
        int32_t* p0 = line.data() + 2 * dim;
        // Output 1 is centred on pixel 2: pixels 1 and 3 of -5 give S = -40.
        for (int ch = 0; ch < dim; ++ch) {
            p0[1 * dim + ch] = -5;  // weight 4
            p0[3 * dim + ch] = -5;  // weight 4
        }
        int16_t out[4 * 4];
        int32_t carry[36] = {};
        CGaussianPyramid2::DownScaleShortRow5Tap(p0, out, 8, dim, carry, false);
        int expect = (dim == 2 || dim == 3) ? -1 : 0;
        EXPECT_EQ(out[1 * dim], expect) << "dim " << dim;
    }
}

TEST(FiveTapHalving, RefusesOddSizesWithALogLine) {
    CGaussianPyramid2 pyr;
    std::vector<uint8_t> src(5 * 4, 9), dst(4, 0x33);
    LogCapture log;
    pyr.DownScaleByteImage2_opt(src.data(), dst.data(), 5, 4, 1, false);
    std::vector<int16_t> ss(4 * 3), sd(4, 0x33);
    EXPECT_FALSE(pyr.DownScaleShortImage2_opt(ss.data(), sd.data(), 4, 3, 1));
    EXPECT_FALSE(pyr.DownScaleShortImage2_opt(nullptr, sd.data(), 4, 4, 1));
    for (uint8_t d : dst) EXPECT_EQ(d, 0x33);
    for (int16_t d : sd) EXPECT_EQ(d, 0x33);
    EXPECT_GE(log.Count(), 3u);
    EXPECT_NE(log.All().find("DownScaleByteImage2_opt"), std::string::npos);
}

TEST(FiveTapHalving, TeamLargerThanProcessorsIsSafe) {
    CGaussianPyramid2 pyr;
    const int w = 64, h = 64;
    auto s = RandomPlane<uint8_t>(size_t(w) * h, 0, 255, 99);
    std::vector<uint8_t> a(32 * 32), b(32 * 32);
    {
        TeamScope scope(1);
        pyr.DownScaleByteImage2_opt(s.data(), a.data(), w, h, 1, false);
    }
    {
        TeamScope scope(4 * omp_get_num_procs() + 1);
        pyr.DownScaleByteImage2_opt(s.data(), b.data(), w, h, 1, false);
    }
    EXPECT_EQ(a, b);
}

TEST(FiveTapHalving, CloseToOpenCvPyrDownInTheInterior) {
    CGaussianPyramid2 pyr;
    const int w = 96, h = 64;
    auto s = RandomPlane<uint8_t>(size_t(w) * h, 0, 255, 7);
    std::vector<uint8_t> d(size_t(w / 2) * (h / 2));
    pyr.DownScaleByteImage2_opt(s.data(), d.data(), w, h, 1, false);
    cv::Mat src(h, w, CV_8UC1, s.data()), ref;
    cv::pyrDown(src, ref, cv::Size(w / 2, h / 2), cv::BORDER_REPLICATE);
    for (int y = 2; y < h / 2 - 2; ++y)
        for (int x = 2; x < w / 2 - 2; ++x)
            ASSERT_LE(std::abs(int(d[size_t(y) * (w / 2) + x]) - int(ref.at<uint8_t>(y, x))), 1) << x << "," << y;
}
