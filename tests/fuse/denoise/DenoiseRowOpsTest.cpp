// Row and plane operations of the denoise filters that the kernels reach only through other
// paths: the vertical box sums of patch distances, the grey dilation and erosion passes, the
// detail-band byte and energy maps, the weighted boost gain and the 8-bit difference planes.
// Each is checked against a naive form written from its rule here, or against closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MultiFrameDNSTestUtil.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace {

// ---- vertical box sums ----------------------------------------------------------------------

// floor(((a + b + c) mod 2^32) / 9), low 16 bits.
uint16_t NaiveThirdOfNine(uint32_t a, uint32_t b, uint32_t c) {
    const uint64_t s = ((uint64_t)a + b + c) % 4294967296ull;
    return (uint16_t)((s / 9) & 0xFFFF);
}

TEST(NLMBoxSumRows, InterleavedAndSeparateSlotsGiveTheFlooredMean) {
    std::mt19937 rng(5);
    for (int K : {1, 9, 25, 49}) {
        for (int count : {1, 3, 8}) {
            // Interleaved: pixel x owns slots at x * 3K + s * K; the record points at them in a
            // rotated order, as after one row of the caller.
            std::vector<uint32_t> slots((size_t)count * 3 * K);
            for (auto& v : slots) v = rng() % (3u * 65535u);
            PatchSumSlots rec;
            rec.p[0] = slots.data() + 2 * K;
            rec.p[1] = slots.data();
            rec.p[2] = slots.data() + K;
            std::vector<uint16_t> out((size_t)count * K + 3, 0xBEEF);
            CNLMDNSFilter7x7::BoxSumRowsOpt(&rec, out.data(), K, count);
            for (int x = 0; x < count; ++x)
                for (int k = 0; k < K; ++k) {
                    const size_t b = (size_t)x * 3 * K + k;
                    ASSERT_EQ(out[(size_t)x * K + k], NaiveThirdOfNine(slots[b], slots[b + K], slots[b + 2 * K]))
                        << K << " " << count << " " << x << " " << k;
                }
            for (int i = 0; i < 3; ++i) EXPECT_EQ(out[(size_t)count * K + i], 0xBEEF);

            // Separate: three arrays of count * K values.
            std::vector<uint32_t> a((size_t)count * K), b(a.size()), c(a.size());
            for (size_t i = 0; i < a.size(); ++i) a[i] = rng(), b[i] = rng(), c[i] = rng() % 600000u;
            PatchSumSlots sep;
            sep.p[0] = a.data();
            sep.p[1] = b.data();
            sep.p[2] = c.data();
            std::vector<uint16_t> o2((size_t)count * K + 3, 0xBEEF);
            CNLMDNSFilter7x7::BoxSumRowsOptSeparate(&sep, o2.data(), K, count);
            for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(o2[i], NaiveThirdOfNine(a[i], b[i], c[i])) << K << " " << i;
            for (int i = 0; i < 3; ++i) EXPECT_EQ(o2[a.size() + i], 0xBEEF);
        }
    }
}

TEST(NLMBoxSumRows, NinthOfTheSumTruncatesAndWrapsAndEmptyCountsWriteNothing) {
    struct Case {
        uint32_t a, b, c;
        uint16_t want;
    } cases[] = {
        {8, 0, 0, 0},       {9, 0, 0, 1},       {17, 0, 0, 1},       {18, 0, 0, 2},
        {3, 3, 3, 1},       {3 * 65025u, 3 * 65025u, 3 * 65025u, 65025},
        {3 * 65535u, 3 * 65535u, 3 * 65535u, 65535},
        {4294967295u, 1, 8, 0},  // the 32-bit sum wraps to 8
    };
    for (const Case& c : cases) {
        for (int separate = 0; separate < 2; ++separate) {
            // Entry 1 of a two-entry vector carries the case; entry 0 stays 0.
            uint32_t s0[6] = {0, c.a, 0, c.b, 0, c.c};
            uint32_t a[2] = {0, c.a}, b[2] = {0, c.b}, d[2] = {0, c.c};
            PatchSumSlots rec;
            if (separate) {
                rec.p[0] = a, rec.p[1] = b, rec.p[2] = d;
            } else {
                rec.p[0] = s0, rec.p[1] = s0 + 2, rec.p[2] = s0 + 4;
            }
            uint16_t out[2] = {7, 7};
            if (separate)
                CNLMDNSFilter7x7::BoxSumRowsOptSeparate(&rec, out, 2, 1);
            else
                CNLMDNSFilter7x7::BoxSumRowsOpt(&rec, out, 2, 1);
            EXPECT_EQ(out[0], 0);
            EXPECT_EQ(out[1], c.want) << c.a << " " << separate;
            // A count of 0 or less writes nothing.
            out[0] = out[1] = 7;
            if (separate)
                CNLMDNSFilter7x7::BoxSumRowsOptSeparate(&rec, out, 2, 0);
            else
                CNLMDNSFilter7x7::BoxSumRowsOpt(&rec, out, 2, -1);
            EXPECT_EQ(out[0], 7);
            EXPECT_EQ(out[1], 7);
        }
    }
}

// ---- grey dilation and erosion passes ---------------------------------------------------------

using DNS = CMultiFrameYUVDNSFilter;

TEST(GrayMorphologyPasses, RowPassesEqualTheClampedWindowExtremum) {
    std::mt19937 rng(23);
    for (int d : {1, 2, 3}) {
        for (int r : {0, 1, 2, 3}) {
            for (int w : {1, 2, 3, 7, 33}) {
                std::vector<uint8_t> src((size_t)w * d);
                for (auto& v : src) v = (uint8_t)rng();
                std::vector<uint8_t> mx(src.size() + 1, 0xA5), mn(src.size() + 1, 0xA5);
                DNS::GrayDilateRow(src.data(), mx.data(), w, d, r);
                DNS::GrayErodeRow(src.data(), mn.data(), w, d, r);
                for (int x = 0; x < w; ++x)
                    for (int j = 0; j < d; ++j) {
                        int hi = 0, lo = 255;
                        for (int t = std::max(0, x - r); t <= std::min(w - 1, x + r); ++t) {
                            hi = std::max<int>(hi, src[(size_t)t * d + j]);
                            lo = std::min<int>(lo, src[(size_t)t * d + j]);
                        }
                        ASSERT_EQ(mx[(size_t)x * d + j], hi) << d << " " << r << " " << w << " " << x;
                        ASSERT_EQ(mn[(size_t)x * d + j], lo) << d << " " << r << " " << w << " " << x;
                    }
                EXPECT_EQ(mx.back(), 0xA5);
                EXPECT_EQ(mn.back(), 0xA5);
            }
        }
    }
    // One channel, radius 1, by hand: the ends take max(v0, v1) at x = 0 and max(v[w-2], v[w-1]) at
    // x = w - 1, as the window clipped to the row gives.
    const uint8_t row[5] = {10, 50, 20, 5, 30};
    uint8_t o[5];
    DNS::GrayDilateRow(row, o, 5, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(o, o + 5), (std::vector<uint8_t>{50, 50, 50, 30, 30}));
    DNS::GrayErodeRow(row, o, 5, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(o, o + 5), (std::vector<uint8_t>{10, 10, 5, 5, 5}));
}

TEST(GrayMorphologyPasses, ColumnPassesTakeTheExtremumOfEveryGivenRow) {
    std::mt19937 rng(29);
    for (int r : {0, 1, 2, 4}) {
        for (int d : {1, 3}) {
            const int w = 19, n = w * d;
            std::vector<std::vector<uint8_t>> rows(2 * r + 1, std::vector<uint8_t>(n));
            std::vector<const uint8_t*> ptr;
            for (auto& row : rows) {
                for (auto& v : row) v = (uint8_t)rng();
                ptr.push_back(row.data());
            }
            std::vector<uint8_t> mx(n + 1, 0x5A), mn(n + 1, 0x5A);
            DNS::GrayDilateColumn(ptr.data(), mx.data(), w, d, r);
            DNS::GrayErodeColumn(ptr.data(), mn.data(), w, d, r);
            for (int b = 0; b < n; ++b) {
                int hi = 0, lo = 255;
                for (const auto& row : rows) hi = std::max<int>(hi, row[b]), lo = std::min<int>(lo, row[b]);
                ASSERT_EQ(mx[b], hi) << r << " " << d << " " << b;
                ASSERT_EQ(mn[b], lo) << r << " " << d << " " << b;
            }
            EXPECT_EQ(mx[n], 0x5A);
            EXPECT_EQ(mn[n], 0x5A);
        }
    }
}

// ---- detail bands to bytes and their smoothed energy -----------------------------------------

// A three-channel coefficient image of w x h inside a larger buffer (region offset 2, 1).
void Coefficients(CMultiChannelImage& Q, int w, int h, std::mt19937& rng, int range) {
    ASSERT_TRUE(Q.Allocate(w + 5, h + 3, 3));
    for (size_t i = 0; i < (size_t)(w + 5) * (h + 3) * 3; ++i)
        Q.m_pData[i] = (int16_t)((int)(rng() % (2u * range + 1)) - range);
    Q.m_nLeft = 2;
    Q.m_nTop = 1;
    Q.m_nRight = 2 + w;
    Q.m_nBottom = 1 + h;
}

int Coef(const CMultiChannelImage& Q, int x, int y, int c) {
    return Q.m_pData[((size_t)(Q.m_nTop + y) * Q.m_nStride + Q.m_nLeft + x) * 3 + c];
}

TEST(DetailBands, BytesAreOffsetAndClampedCoefficients) {
    DNS f;
    std::mt19937 rng(31);
    CMultiChannelImage Q;
    Coefficients(Q, 13, 7, rng, 400);
    Q.m_pData[((size_t)1 * Q.m_nStride + 2) * 3] = -128;  // exactly 0 after the offset
    Q.m_pData[((size_t)1 * Q.m_nStride + 2) * 3 + 1] = 127;  // exactly 255
    CBasicImageArray<unsigned char> out;
    ASSERT_TRUE(f.DetailBandsToByte(Q, out));
    ASSERT_EQ(out.m_nWidth, 13);
    ASSERT_EQ(out.m_nHeight, 7);
    ASSERT_EQ(out.m_nDim, 3);
    ASSERT_EQ(out.m_nStride, 13);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(out.m_pData[((size_t)y * 13 + x) * 3 + c], std::min(255, std::max(0, Coef(Q, x, y, c) + 128)))
                    << x << "," << y << "," << c;
    EXPECT_EQ(out.m_pData[0], 0);
    EXPECT_EQ(out.m_pData[1], 255);
    // One channel is refused with the output untouched.
    CMultiChannelImage one;
    ASSERT_TRUE(one.Allocate(4, 4, 1));
    CBasicImageArray<unsigned char> keep;
    EXPECT_FALSE(f.DetailBandsToByte(one, keep));
    EXPECT_EQ(keep.m_pData, nullptr);
}

// Smoothing of the byte bands with [1 2 2 2 1] / 8 along rows (truncated, edges repeated) and
// then columns (rounded, edges repeated), and the energy 10 * sum |b - 128| capped at 255.
std::vector<uint8_t> NaiveSmoothedEnergy(const CMultiChannelImage& Q, int w, int h) {
    const int k[5] = {1, 2, 2, 2, 1};
    auto byteAt = [&](int x, int y, int c) { return std::min(255, std::max(0, Coef(Q, x, y, c) + 128)); };
    auto rowPass = [&](int x, int y, int c) {
        int s = 0;
        for (int j = 0; j < 5; ++j) s += k[j] * byteAt(std::min(std::max(x - 2 + j, 0), w - 1), y, c);
        return s >> 3;
    };
    std::vector<uint8_t> e((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int c = 0; c < 3; ++c) {
                int s = 0;
                for (int j = 0; j < 5; ++j) s += k[j] * rowPass(x, std::min(std::max(y - 2 + j, 0), h - 1), c);
                const int b = std::min(255, (s + 4) >> 3);
                sum += std::abs(b - 128);
            }
            e[(size_t)y * w + x] = (uint8_t)std::min(255, 10 * sum);
        }
    return e;
}

TEST(DetailBands, SmoothedEnergyIsDeliveredAndTheInputKept) {
    DNS f;
    std::mt19937 rng(37);
    for (int range : {3, 30, 300}) {
        CMultiChannelImage Q;
        Coefficients(Q, 17, 9, rng, range);
        const std::vector<int16_t> before(Q.m_pData, Q.m_pData + (size_t)22 * 12 * 3);
        CGrayImage energy;
        ASSERT_TRUE(f.SmoothedDetailEnergy(Q, energy));
        ASSERT_EQ(energy.m_nWidth, 17);
        ASSERT_EQ(energy.m_nHeight, 9);
        ASSERT_EQ(energy.m_nDim, 1);
        const std::vector<uint8_t> want = NaiveSmoothedEnergy(Q, 17, 9);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 17; ++x)
                ASSERT_EQ(energy.m_pData[(size_t)y * energy.m_nStride + x], want[(size_t)y * 17 + x])
                    << range << " " << x << "," << y;
        EXPECT_EQ(std::vector<int16_t>(Q.m_pData, Q.m_pData + before.size()), before);
    }
    // Neutral bands give no energy; one channel at +26 everywhere gives 255 (260 capped), +25 250.
    CMultiChannelImage flat;
    ASSERT_TRUE(flat.Allocate(6, 5, 3));
    for (int v : {0, 25, 26}) {
        for (int i = 0; i < 6 * 5; ++i) flat.m_pData[3 * i] = (int16_t)v, flat.m_pData[3 * i + 1] = 0, flat.m_pData[3 * i + 2] = 0;
        CGrayImage e;
        ASSERT_TRUE(f.SmoothedDetailEnergy(flat, e));
        for (int i = 0; i < 30; ++i) ASSERT_EQ(e.m_pData[i], v == 0 ? 0 : (v == 25 ? 250 : 255)) << v;
    }
}

// ---- weighted boost gain ----------------------------------------------------------------------

struct GainCase {
    std::vector<int> luma, weights;  // one flat frame per entry; the first weight is taken as 16
    int low, bright;                 // nBoostTargetLow; a value for pixel (0, 0) of frame 0, or -1
    int gain, maxY;
    bool clipped;
};

TEST(WeightedBoostGain, ClosedFormsOfMeanCapAndMaximum) {
    using namespace mfdns_test;
    // Frames of 8 x 6 (48 pixels); defaults: threshold 48, target 80.
    const GainCase cases[] = {
        // Four frames of 20 at weight 16: mean 20, g = 10240 / 20 = 512, cap 2 * 256.
        {{20, 20, 20, 20}, {16, 16, 16, 16}, 0, -1, 512, (512 * 1280 / 64 + 64) >> 7, false},
        // One frame: cap 256; maximum 16 * 20.
        {{20}, {16}, 0, -1, 256, (256 * 320 / 16 + 64) >> 7, false},
        // 30 then 10 at weight 8: sum 560 over weight 24, mean 23.33: g = 438, cap of two frames 362.
        {{30, 10}, {16, 8}, 0, -1, 362, (362 * 560 / 24 + 64) >> 7, false},
        // The lower bound is exclusive: mean 20 with low 20 keeps 128, low 19 computes the gain.
        {{20}, {16}, 20, -1, 128, (128 * 320 / 16 + 64) >> 7, false},
        {{20}, {16}, 19, -1, 256, (256 * 320 / 16 + 64) >> 7, false},
        // The upper bound too: mean 48 keeps 128; mean 47 gives trunc(10240 / 47) = 217.
        {{48}, {16}, 0, -1, 128, (128 * 768 / 16 + 64) >> 7, false},
        {{47}, {16}, 0, -1, 217, (217 * 752 / 16 + 64) >> 7, false},
        // One pixel of 200: sum 47 * 320 + 3200, mean 23.75, gain capped at 256, maximum 400: clipped.
        {{20}, {16}, 0, 200, 256, 400, true},
    };
    for (const GainCase& c : cases) {
        CMultiFrameYUVDNSFilter f;
        f.nBoostTargetLow = c.low;
        const int n = (int)c.luma.size();
        std::vector<CYUV420Image> fr(n);
        for (int k = 0; k < n; ++k) FlatFrame(fr[k], 8, 6, c.luma[k], 128, 128);
        if (c.bright >= 0) fr[0].m_pY[0] = (uint8_t)c.bright;
        for (int k = 0; k < n; ++k) {
            f.m_nFrameNum = k == 0 ? 1 : n;
            ASSERT_TRUE(f.AccumulateFrameYUV420Weighted(&fr[k], c.weights[k]));
        }
        f.m_nFrameNum = n;
        testing::internal::CaptureStdout();
        const bool clipped = f.ComputeWeightedAccumulatedBoostGain();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(clipped, c.clipped) << c.luma[0] << " " << n;
        EXPECT_EQ(f.m_bBoostClipped, c.clipped ? 1 : 0);
        EXPECT_EQ(f.nAutoBoostGain, c.gain) << c.luma[0] << " " << n << " low " << c.low;
        const std::string line = "nAutoBoostGain=" + std::to_string(c.gain) + " maxY=" + std::to_string(c.maxY) + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << out << " want " << line;
        EXPECT_EQ(out.rfind("MeanY=", 0), 0u) << out;
    }
}

// ---- 8-bit difference planes ------------------------------------------------------------------

void RegionPlane(CGrayImage& g, int w, int h, int left, int top, std::mt19937& rng, int lo, int hi) {
    ASSERT_TRUE(g.Allocate(w + left + 2, h + top + 1, 1));
    for (size_t i = 0; i < (size_t)(w + left + 2) * (h + top + 1); ++i) g.m_pData[i] = (uint8_t)(lo + rng() % (hi - lo + 1));
    g.m_nLeft = left;
    g.m_nTop = top;
    g.m_nRight = left + w;
    g.m_nBottom = top + h;
}

int At(const CGrayImage& g, int x, int y) { return g.m_pData[(size_t)(g.m_nTop + y) * g.m_nStride + g.m_nLeft + x]; }

TEST(DifferencePlanes, DifferenceAndAddBackFollowTheClampedRules) {
    DNS f;
    std::mt19937 rng(41);
    CGrayImage a, b, d;
    RegionPlane(a, 11, 6, 1, 2, rng, 0, 255);
    RegionPlane(b, 12, 7, 3, 0, rng, 0, 255);  // larger region: read over a's size
    ASSERT_TRUE(f.DifferenceGrayImage(&a, &b, &d));
    ASSERT_EQ(d.m_nRight - d.m_nLeft, 11);
    ASSERT_EQ(d.m_nBottom - d.m_nTop, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 11; ++x)
            ASSERT_EQ(At(d, x, y), std::min(255, std::max(0, At(a, x, y) - At(b, x, y) + 128))) << x << "," << y;

    // Adding back over the difference's region, each sample clamped.
    CGrayImage target;
    RegionPlane(target, 13, 8, 2, 1, rng, 0, 255);
    std::vector<int> before;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 13; ++x) before.push_back(At(target, x, y));
    ASSERT_TRUE(f.AddDifferenceGrayImage(&target, &d));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 13; ++x) {
            const int want = (x < 11 && y < 6) ? std::min(255, std::max(0, before[y * 13 + x] + At(d, x, y) - 128))
                                               : before[y * 13 + x];
            ASSERT_EQ(At(target, x, y), want) << x << "," << y;
        }

    // Without clamping the two are inverse: b + (a - b) gives a back, also in place.
    CGrayImage a2, b2;
    RegionPlane(a2, 9, 5, 0, 0, rng, 64, 191);
    RegionPlane(b2, 9, 5, 0, 0, rng, 64, 191);
    std::vector<int> a2v;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x) a2v.push_back(At(a2, x, y));
    CGrayImage diff;
    ASSERT_TRUE(f.DifferenceGrayImage(&a2, &b2, &diff));
    ASSERT_TRUE(f.AddDifferenceGrayImage(&b2, &diff));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x) ASSERT_EQ(At(b2, x, y), a2v[y * 9 + x]);
    ASSERT_TRUE(f.DifferenceGrayImage(&a2, &b2, &a2));  // in place: a - a + 128
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x) ASSERT_EQ(At(a2, x, y), 128);

    // Refusals: the second plane as destination, a smaller second plane, a smaller target.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.DifferenceGrayImage(&a, &b, &b));
    CGrayImage small;
    RegionPlane(small, 4, 4, 0, 0, rng, 0, 255);
    EXPECT_FALSE(f.DifferenceGrayImage(&a, &small, &d));
    EXPECT_FALSE(f.AddDifferenceGrayImage(&small, &d));
    const std::string msg = testing::internal::GetCapturedStdout();
    EXPECT_NE(msg.find("DifferenceGrayImage: second plane smaller than the first"), std::string::npos) << msg;
    EXPECT_NE(msg.find("AddDifferenceGrayImage: plane smaller than the difference"), std::string::npos) << msg;
}

}  // namespace
