// Local moments and the correlation ghost mask: box sums against OpenCV, the fixed-point
// variance values, border replication, team-size independence and the correlation decisions.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostProcessFilter.h"

namespace {

typedef CBasicImageArray<unsigned short> UShortImage;

// Sets the OpenMP team size for the enclosing scope and restores the previous maximum when it is
// destroyed, so each filter call inside the scope runs with that team and later tests are
// unaffected.
class Team {
public:
    explicit Team(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~Team() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

// Copies v.size() bytes to the start of the buffer, so v must hold w * h bytes row by row.
// ASSERT_TRUE in a void helper returns from the helper only, not from the calling test.
void Gray(CGrayImage* img, int w, int h, const std::vector<uint8_t>& v) {
    ASSERT_TRUE(AllocNewGrayImage(img, w, h));
    std::memcpy(img->m_pData, v.data(), v.size());
}

// The generator is seeded, so each seed always yields the same pixels; values fall in [lo, hi]
// inclusive.
std::vector<uint8_t> Random8(int n, uint32_t seed, int lo = 0, int hi = 255) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = (uint8_t)d(g);
    return v;
}

// cv::boxFilter sums with the filter's single-precision scale and truncation applied.
std::vector<uint16_t> CvBox(const cv::Mat& src, int a, int b, int shift) {
    // normalize = false makes boxFilter return raw integer window sums in CV_32S. The anchor (-1,
    // -1) centres the window, and BORDER_REPLICATE matches the filter's border handling.
    cv::Mat sums;
    cv::boxFilter(src, sums, CV_32S, cv::Size(2 * a + 1, 2 * b + 1), cv::Point(-1, -1), false, cv::BORDER_REPLICATE);
    // For a = b = 2 and shift 0 the scale is 1 / 25. For a = b = 0 and shift 6 it is 64, so each
    // output is 64 times the pixel.
    const float scale = float(1 << shift) / float((2 * a + 1) * (2 * b + 1));
    std::vector<uint16_t> out;
    for (int y = 0; y < sums.rows; ++y)
        for (int x = 0; x < sums.cols * sums.channels(); ++x)
            out.push_back((uint16_t)(int64_t)(float((uint32_t)sums.ptr<int32_t>(y)[x]) * scale));
    return out;
}

template <typename T>
std::vector<uint16_t> Flat(const CBasicImageArray<T>& img) {
    // Walks only the region between m_nTop/m_nBottom and m_nLeft/m_nRight. The stride counts
    // pixels, so the row offset is multiplied by m_nDim. Widening to uint16 lets byte and short
    // outputs be compared with the same reference type.
    std::vector<uint16_t> v;
    for (int y = img.m_nTop; y < img.m_nBottom; ++y)
        for (int x = img.m_nLeft * img.m_nDim; x < img.m_nRight * img.m_nDim; ++x)
            v.push_back((uint16_t)img.m_pData[(int64_t)y * img.m_nStride * img.m_nDim + x]);
    return v;
}

}  // namespace

TEST(GhostBoxFilter, SumsMatchOpenCvOverWindowsTeamsAndChannels) {
    CGhostProcessFilter f;
    const int W = 53, H = 37;
    auto px = Random8(W * H, 1);
    CGrayImage g;
    Gray(&g, W, H, px);
    cv::Mat m8(H, W, CV_8U, px.data());
    std::mt19937 gen(2);
    std::uniform_int_distribution<int> d16(0, 65535);
    // The cv::Mat built on u.m_pData wraps the same buffer, so OpenCV and the filter read
    // identical samples.
    for (int D : {1, 3}) {
        UShortImage u;
        ASSERT_TRUE(u.Allocate(W, H, D));
        for (int64_t k = 0; k < (int64_t)W * H * D; ++k) u.m_pData[k] = (uint16_t)d16(gen);
        cv::Mat m16(H, W, CV_16UC(D), u.m_pData);
        // a = 26 gives a 53-wide window, exactly W. b = 40 gives 81 rows against H = 37, so a
        // window taller than the image is accepted. Shifts 16, 20 and 30 overflow 16 bits and test
        // the truncated low bits.
        const struct { int a, b, shift; } cases[] = {{2, 2, 0}, {0, 0, 0}, {0, 3, 0}, {4, 0, 0}, {20, 20, 0}, {26, 1, 0}, {3, 40, 0},
                                                  {2, 2, 15}, {1, 1, 14}, {0, 0, 15}, {5, 5, 13},
                                                  {1, 1, 20}, {2, 2, 16}, {0, 0, 30}, {3, 1, 30}};
        for (auto c : cases) {
            auto ref16 = CvBox(m16, c.a, c.b, c.shift);
            // Every team size must reproduce the one reference computed before the loop.
            for (int team : {1, 2, 3, 4}) {
                Team t(team);
                UShortImage o;
                ASSERT_TRUE(f.BoxFilterUShort(u, &o, c.a, c.b, c.shift));
                EXPECT_EQ(Flat(o), ref16) << "D " << D << " a " << c.a << " b " << c.b << " team " << team;
                if (D == 1) {
                    CMultiChannelImage ob;
                    ASSERT_TRUE(f.BoxFilterByte(g, &ob, c.a, c.b, 6));
                    EXPECT_EQ(Flat(ob), CvBox(m8, c.a, c.b, 6)) << "a " << c.a << " b " << c.b << " team " << team;
                }
            }
        }
    }
}

// On an 8 x 4 image, a = 3 (7 columns) is accepted and a = 4 (9 columns) is refused. b = 3 (7
// rows) exceeds the height of 4 yet is accepted, so only the horizontal window is checked against
// the width.
TEST(GhostBoxFilter, WindowWiderThanTheRegionIsRefused) {
    CGhostProcessFilter f;
    CGrayImage g;
    Gray(&g, 8, 4, Random8(32, 3));
    CMultiChannelImage o;
    EXPECT_TRUE(f.BoxFilterByte(g, &o, 3, 3, 6));
    EXPECT_FALSE(f.BoxFilterByte(g, &o, 4, 0, 6));
    // Shifts up to 30 are taken; 31 and negative shifts would be undefined.
    EXPECT_TRUE(f.BoxFilterByte(g, &o, 1, 1, 30));
    EXPECT_FALSE(f.BoxFilterByte(g, &o, 1, 1, 31));
    EXPECT_FALSE(f.BoxFilterByte(g, &o, 1, 1, -1));
}

// Every 3 x 3 window of a 3 x 3 image holds its centre 1 once: sum 1, scale 2^20 / 9 =
// 116508.44 in single precision, truncated 116508, of which the low 16 bits are 116508 - 65536 =
// 50972.
TEST(GhostBoxFilter, LargeShiftKeepsTheLowSixteenBits) {
    CGhostProcessFilter f;
    UShortImage u, o;
    ASSERT_TRUE(u.Allocate(3, 3, 1));
    // 18 bytes clears all nine 16-bit samples of the 3 x 3 image.
    std::memset(u.m_pData, 0, 18);
    u.m_pData[4] = 1;
    ASSERT_TRUE(f.BoxFilterUShort(u, &o, 1, 1, 20));
    EXPECT_EQ(Flat(o), std::vector<uint16_t>(9, 50972));
    CGrayImage g;
    Gray(&g, 3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0});
    CMultiChannelImage b;
    ASSERT_TRUE(f.BoxFilterByte(g, &b, 1, 1, 20));
    EXPECT_EQ(Flat(b), std::vector<uint16_t>(9, 50972));
    EXPECT_FALSE(f.BoxFilterUShort(u, &o, 1, 1, 31));
}

// With replicated borders, the window at (0, 0) reaches a + 1 clamped columns and b + 1 clamped
// rows, so the corner value counts (a + 1)(b + 1) times. For a = 2, b = 1 that is 6000 over 15
// samples, which gives 400.
TEST(GhostBoxFilter, CornerPixelCountsOncePerReplicatedPosition) {
    CGhostProcessFilter f;
    UShortImage u, o;
    ASSERT_TRUE(u.Allocate(10, 8, 1));
    std::memset(u.m_pData, 0, 160);
    u.m_pData[0] = 1000;
    for (auto [a, b] : {std::pair{2, 1}, std::pair{3, 3}, std::pair{0, 2}}) {
        ASSERT_TRUE(f.BoxFilterUShort(u, &o, a, b, 0));
        const float scale = 1.0f / float((2 * a + 1) * (2 * b + 1));
        EXPECT_EQ(o.m_pData[0], (uint16_t)(int64_t)(float(1000 * (a + 1) * (b + 1)) * scale)) << a << " " << b;
    }
    // a = b = 0 with shift 6 gives 64 v.
    CGrayImage g;
    Gray(&g, 4, 2, {0, 1, 100, 255, 7, 8, 9, 10});
    CMultiChannelImage m;
    ASSERT_TRUE(f.BoxFilterByte(g, &m, 0, 0, 6));
    // Index 3 holds 255, and 255 * 64 = 16320. Index 2 holds 100, which gives 6400.
    EXPECT_EQ(m.m_pData[3], 255 * 64);
    EXPECT_EQ(m.m_pData[2], 6400);
}

// On a 5 x 5 image the 5 x 5 window at the centre covers the whole checkerboard.
TEST(GhostMoments, VarianceValues) {
    CGhostProcessFilter f;
    // Checkerboard: the centre window holds 13 samples 255 and 12 samples 0.
    std::vector<uint8_t> cb(25);
    for (int i = 0; i < 25; ++i) cb[i] = ((i / 5 + i % 5) % 2 == 0) ? 255 : 0;
    CGrayImage g;
    Gray(&g, 5, 5, cb);
    CMultiChannelImage mean, var;
    UShortImage sq, msq;
    ASSERT_TRUE(f.BoxFilterByte(g, &mean, 2, 2, 6));
    ASSERT_TRUE(sq.Allocate(5, 5, 1));
    ASSERT_TRUE(f.SquareByteImage(g, &sq));
    ASSERT_TRUE(f.BoxFilterUShort(sq, &msq, 2, 2, 0));
    // 13 * 255 = 3315. Then 3315 * 64 / 25 = 8486.4, truncated to 8486.
    EXPECT_EQ(mean.m_pData[12], 8486);
    // 255^2 = 65025 still fits in 16 bits. Then 13 * 65025 / 25 = 33813.
    EXPECT_EQ(msq.m_pData[12], 33813);
    ASSERT_TRUE(var.Allocate(5, 5, 1));
    ASSERT_TRUE(f.BoxFilterMeanSq(g, &var, 2));
    // The variance is the mean of squares less (mean64^2 >> 12). 8486^2 >> 12 = 17581, and 33813 -
    // 17581 = 16232.
    EXPECT_EQ(var.m_pData[12], 16232);

    // Flat areas: 100 gives 0 under both windows; 101 under 41 x 41 leaves the mean of squares
    // one below 101^2, and the negative difference stores 0.
    const struct { int v, a, mean64, meansq, var; } flat[] = {
        {100, 2, 6400, 10000, 0}, {100, 20, 6400, 10000, 0}, {101, 2, 6464, 10201, 0}, {101, 20, 6464, 10200, 0}};
    for (auto c : flat) {
        CGrayImage img;
        Gray(&img, 48, 44, std::vector<uint8_t>(48 * 44, (uint8_t)c.v));
        CMultiChannelImage mm, vv;
        UShortImage s2, ms;
        ASSERT_TRUE(f.BoxFilterByte(img, &mm, c.a, c.a, 6));
        ASSERT_TRUE(s2.Allocate(48, 44, 1));
        ASSERT_TRUE(f.SquareByteImage(img, &s2));
        ASSERT_TRUE(f.BoxFilterUShort(s2, &ms, c.a, c.a, 0));
        ASSERT_TRUE(vv.Allocate(48, 44, 1));
        ASSERT_TRUE(f.BoxFilterMeanSq(img, &vv, c.a));
        // The checked pixels are the first corner, the last pixel of the first row and an interior
        // pixel, covering border replication on both sides.
        for (int k : {0, 47, 22 * 48 + 20}) {
            EXPECT_EQ(mm.m_pData[k], c.mean64) << c.v << " " << c.a;
            EXPECT_EQ(ms.m_pData[k], c.meansq) << c.v << " " << c.a;
            EXPECT_EQ(vv.m_pData[k], c.var) << c.v << " " << c.a;
        }
    }
}

// The reference clamps coordinates like a replicated border and truncates s * 64 / 49 and s2 / 49
// in single precision. It clamps the difference to [0, 32767], which is the rule BoxFilterMeanSq
// has to follow.
TEST(GhostMoments, VarianceMatchesANaiveWindowAndTeams) {
    CGhostProcessFilter f;
    const int W = 41, H = 29, a = 3;
    auto px = Random8(W * H, 5);
    CGrayImage g;
    Gray(&g, W, H, px);
    std::vector<uint16_t> ref;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // uint32 holds the largest sum of squares, 49 * 65025.
            uint32_t s = 0, s2 = 0;
            for (int dy = -a; dy <= a; ++dy)
                for (int dx = -a; dx <= a; ++dx) {
                    int v = px[std::clamp(y + dy, 0, H - 1) * W + std::clamp(x + dx, 0, W - 1)];
                    s += v;
                    s2 += v * v;
                }
            const float n = 49.0f;
            int m64 = (int)(float(s) * (64.0f / n));
            int ms = (int)(float(s2) * (1.0f / n));
            ref.push_back((uint16_t)std::clamp(ms - ((m64 * m64) >> 12), 0, 32767));
        }
    for (int team : {1, 4}) {
        Team t(team);
        CMultiChannelImage v;
        ASSERT_TRUE(v.Allocate(W, H, 1));
        ASSERT_TRUE(f.BoxFilterMeanSq(g, &v, a));
        EXPECT_EQ(Flat(v), ref) << team;
    }
}

// Setting m_nBottom to m_nTop leaves a region of height 0. The output is prefilled with 77 to show
// that a refusal writes nothing.
TEST(GhostMoments, EmptyInputIsRefusedWithoutWriting) {
    CGhostProcessFilter f;
    CGrayImage g;
    Gray(&g, 8, 8, Random8(64, 6));
    g.m_nBottom = g.m_nTop;
    CMultiChannelImage v;
    ASSERT_TRUE(v.Allocate(8, 8, 1));
    for (int i = 0; i < 64; ++i) v.m_pData[i] = 77;
    EXPECT_FALSE(f.BoxFilterMeanSq(g, &v, 2));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(v.m_pData[i], 77);
}

namespace {

struct PairResult {
    std::vector<uint16_t> corr, varMask, ghost;
};

// Order matters: both variance maps are built first because CalcCorrelation reads them. The
// variance mask then gates the correlation threshold. All window sizes and thresholds are the
// filter's own defaults.
PairResult RunPair(CGhostProcessFilter& f, const std::vector<uint8_t>& p1, const std::vector<uint8_t>& p2, int W,
                   int H) {
    PairResult r;
    CGrayImage g1, g2, corr, vm, ghost;
    Gray(&g1, W, H, p1);
    Gray(&g2, W, H, p2);
    CMultiChannelImage v1, v2;
    EXPECT_TRUE(v1.Allocate(W, H, 1) && v2.Allocate(W, H, 1));
    EXPECT_TRUE(f.BoxFilterMeanSq(g1, &v1, f.nGhostCorrelationWinSize));
    EXPECT_TRUE(f.BoxFilterMeanSq(g2, &v2, f.nGhostCorrelationWinSize));
    // corr and ghost are zero-filled so that any pixel a step leaves unwritten reads as 0.
    Gray(&corr, W, H, std::vector<uint8_t>(W * H, 0));
    Gray(&ghost, W, H, std::vector<uint8_t>(W * H, 0));
    EXPECT_TRUE(f.CalcCorrelation(g1, g2, &corr, v1, v2, f.nGhostCorrelationWinSize));
    EXPECT_TRUE(f.BuildVarianceMask(v1, v2, &vm, f.nGhostVarianceThreshold));
    EXPECT_TRUE(f.ThresholdCorrelation(corr, &ghost, vm, f.nGhostCorrelationThreshold_normal));
    r.corr = Flat(corr);
    r.varMask = Flat(vm);
    r.ghost = Flat(ghost);
    return r;
}

}  // namespace

// The checked defaults fix the 5 x 5 window (a = 2), the variance threshold and the correlation
// threshold that the expectations below rely on.
TEST(GhostCorrelation, DecisionsOfTheCorrelationMask) {
    CGhostProcessFilter f;
    EXPECT_EQ(f.nGhostVarianceThreshold, 60);
    EXPECT_EQ(f.nGhostCorrelationWinSize, 2);
    EXPECT_EQ(f.nGhostCorrelationThreshold_normal, 170);
    const int W = 40, H = 30;
    // Textured left half, flat right half.
    auto px = Random8(W * H, 8);
    for (int y = 0; y < H; ++y)
        for (int x = W / 2; x < W; ++x) px[y * W + x] = 90;
    std::vector<uint8_t> neg(px.size()), flat(px.size(), 128);
    for (size_t i = 0; i < px.size(); ++i) neg[i] = 255 - px[i];

    auto same = RunPair(f, px, px, W, H);
    auto inv = RunPair(f, px, neg, W, H);
    auto fl = RunPair(f, px, flat, W, H);
    int textured = 0;
    for (int i = 0; i < W * H; ++i) {
        const bool tex = same.varMask[i] == 255;
        textured += tex;
        // From column W / 2 + 3 on, the whole 5-wide window lies in the flat half. There the
        // variance is zero, so the mask must be off.
        if ((i % W) >= W / 2 + 3) {
            ASSERT_FALSE(tex) << i;
        }
        // An identical pair correlates fully only where it is textured. An inverted pair gives
        // correlation 0, and a flat partner is a ghost wherever the first image is textured.
        // Untextured pixels are never marked.
        EXPECT_EQ(same.corr[i], tex ? 255 : 0) << i;
        EXPECT_EQ(same.ghost[i], 0) << i;
        EXPECT_EQ(inv.ghost[i], tex ? 255 : 0) << i;
        EXPECT_EQ(inv.corr[i], 0) << i;
        EXPECT_EQ(fl.ghost[i], tex ? 255 : 0) << i;
    }
    // Requiring more than a third textured keeps the loop from passing with an empty mask.
    EXPECT_GT(textured, W * H / 3);
}

TEST(GhostCorrelation, ThresholdEnds) {
    CGhostProcessFilter f;
    CGrayImage corr, vm, ghost;
    Gray(&corr, 4, 1, {0, 100, 254, 255});
    Gray(&vm, 4, 1, {255, 255, 255, 0});
    Gray(&ghost, 4, 1, {9, 9, 9, 9});
    // Threshold 0 marks nothing, not even correlation 0, and the 9s are overwritten everywhere.
    // Threshold 255 marks 254 and below wherever the mask is set.
    ASSERT_TRUE(f.ThresholdCorrelation(corr, &ghost, vm, 0));
    EXPECT_EQ(Flat(ghost), (std::vector<uint16_t>{0, 0, 0, 0}));
    ASSERT_TRUE(f.ThresholdCorrelation(corr, &ghost, vm, 255));
    EXPECT_EQ(Flat(ghost), (std::vector<uint16_t>{255, 255, 255, 0}));
}

// Widths 10 and 9 differ, so the call must fail and leave the prefilled 3s in corr.
TEST(GhostCorrelation, MismatchedRegionsAreRefused) {
    CGhostProcessFilter f;
    CGrayImage g1, g2, corr;
    Gray(&g1, 10, 10, Random8(100, 1));
    Gray(&g2, 9, 10, Random8(90, 2));
    Gray(&corr, 10, 10, std::vector<uint8_t>(100, 3));
    CMultiChannelImage v;
    ASSERT_TRUE(v.Allocate(10, 10, 1));
    EXPECT_FALSE(f.CalcCorrelation(g1, g2, &corr, v, v, 2));
    EXPECT_EQ(Flat(corr), std::vector<uint16_t>(100, 3));
}

TEST(GhostCorrelation, TeamsOfOneAndFourAgree) {
    CGhostProcessFilter f;
    const int W = 97, H = 61;
    const auto p1 = Random8(W * H, 31), p2 = Random8(W * H, 32);
    PairResult r1, r4;
    {
        Team t(1);
        r1 = RunPair(f, p1, p2, W, H);
    }
    {
        Team t(4);
        r4 = RunPair(f, p1, p2, W, H);
    }
    EXPECT_EQ(r1.corr, r4.corr);
    EXPECT_EQ(r1.ghost, r4.ghost);
}
