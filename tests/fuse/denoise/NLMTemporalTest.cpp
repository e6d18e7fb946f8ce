// Temporal fusion of a frame group against a naive per-pixel reference (9x9 weighted distance
// sums with reflected borders, weight update from the formulas), the smoothing passes, the weight
// update and the frame update.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "NLMReference.h"
#include "tests/CaptureGuard.h"

namespace {

using F = CNLMDNSFilter7x7;
using nlmref::Plane;

// Naive weight update of one frame from its scale g (see the reference TrimmedSum below).
uint8_t RefUpdate(int d, int g, int w, int b) {
    // The scale g becomes a fixed-point reciprocal h, with 32768 as one. A g of zero or below
    // takes h = 32768, so q below equals d itself. Example: g = 80 gives h = 409.
    const int64_t h = g > 0 ? 32768 / g : 32768;
    // q is the distance in whole units of g, truncated. With h = 409, d = 10 gives 0 and d = 100
    // gives 1.
    const int64_t q = (d * h) / 32768;
    // Past seven units the target is 0, so the weight only decays by b / 16: b = 16 keeps it and b
    // = 0 zeroes it.
    if (q > 7) return (uint8_t)((w * b) / 16);
    // Each unit of distance halves the target from 128, down to 1 at q = 7.
    const int tgt = 128 >> q;
    // Moves the stored weight toward the target, keeping b / 16 of the gap (truncated): b = 0
    // returns the target and b = 16 returns w unchanged. Example: tgt 64, w 128, b 8 gives 64 +
    // ((64 * 8) >> 4) = 96.
    return (uint8_t)(w < tgt ? tgt - (((tgt - w) * b) >> 4) : tgt + (((w - tgt) * b) >> 4));
}

// Picks one scale g for all m distances of a pixel, from the sorted distances and the threshold T,
// then updates each weight in place with RefUpdate. d and w are index-matched, and an empty d
// leaves w untouched.
void RefTrimmed(const std::vector<int>& d, std::vector<uint8_t>& w, int T, int b) {
    const int m = (int)d.size();
    if (m == 0) return;
    // Sorts a copy so that d keeps the frame order the weights follow.
    std::vector<int> s = d;
    std::sort(s.begin(), s.end());
    const int lo = s.front(), hi = s.back();
    int g;
    // With three or more distances, the mean t of all but the smallest and largest decides. If the
    // largest is below T, g averages t with the largest; else if t is below T, g averages t with
    // the smallest; otherwise g is the smallest distance capped at T.
    if (m >= 3) {
        int64_t mid = 0;
        for (int i = 1; i + 1 < m; ++i) mid += s[i];
        // Integer mean, truncated; m - 2 is at least 1 here.
        const int t = (int)(mid / (m - 2));
        g = hi < T ? (t + hi) / 2 : (t < T ? (t + lo) / 2 : std::min(lo, T));
    } else if (m == 2) {
        // Two distances, lo 10 and hi 100: T = 150 is not above 200 but is above 20, so g = (10 +
        // 150) / 2 = 80. T above 2 hi averages hi with T, and T above hi alone averages lo and hi.
        g = T > 2 * hi ? (hi + T) / 2 : T > 2 * lo ? (lo + T) / 2 : T > hi ? (lo + hi) / 2 : std::min(lo, T);
    } else {
        // A single distance is averaged with T when T is more than twice it; otherwise it is
        // capped at T.
        g = T > 2 * d[0] ? (d[0] + T) / 2 : std::min(d[0], T);
    }
    // Every weight uses the same g but its own distance.
    for (int k = 0; k < m; ++k) w[k] = RefUpdate(d[k], g, w[k], b);
}

// One fusion setup: frame size, frame count n, channel count ch, the form (level0 and pre2D), the
// luma shift used outside level 0, and the H weight hw, which only the level-0 pre-2D form reads.
struct FusionCase {
    int W, H, n, ch;
    bool level0, pre2D;
    int shift, hw;
};

// Per-frame planes of a group, index-matched by frame: frames f, three-channel H planes h,
// one-channel details d and three-channel H details hd.
struct Group {
    std::vector<Plane> f, h, d, hd;
};

// Frames share one base of values 200..799 plus their own noise of -20..20 per value, so distances
// stay small except where frame 1 carries the object. H, details and H details are independent
// random values per frame.
Group MakeGroup(std::mt19937& rng, const FusionCase& c) {
    Group g;
    Plane base(c.W, c.H, c.ch);
    for (auto& v : base.v) v = 200 + (int)(rng() % 600);
    for (int k = 0; k < c.n; ++k) {
        Plane p = base;
        for (auto& v : p.v) v += (int)(rng() % 41) - 20;
        // Needs H > 2 for row 2 to exist; it adds 400 to channel 0 of at most the first three
        // columns.
        if (k == 1 && c.H > 2)  // a moving object in one frame
            for (int x = 0; x < std::min(c.W, 3); ++x) p.at(x, 2, 0) += 400;
        g.f.push_back(p);
        Plane h(c.W, c.H, 3), d(c.W, c.H, 1), hd(c.W, c.H, 3);
        for (auto& v : h.v) v = (int)(rng() % 81) - 40;
        for (auto& v : d.v) v = (int)(rng() % 31) - 15;
        for (auto& v : hd.v) v = (int)(rng() % 21) - 10;
        g.h.push_back(h);
        g.d.push_back(d);
        g.hd.push_back(hd);
    }
    return g;
}

// Allocates img to the plane's size and channel count, then copies each value, channels
// interleaved within a row, narrowed to short.
void ToImage(const Plane& p, CMultiChannelImage& img) {
    ASSERT_TRUE(img.Allocate(p.w, p.h, p.dim));
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            for (int t = 0; t < p.dim; ++t) img.GetRow(y)[(size_t)x * p.dim + t] = (short)p.at(x, y, t);
}
// Inverse of ToImage. The size comes from the image's left, right, top and bottom bounds and its
// channel count.
Plane FromImage(CMultiChannelImage& img) {
    Plane p(img.m_nRight - img.m_nLeft, img.m_nBottom - img.m_nTop, img.m_nDim);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            for (int t = 0; t < p.dim; ++t) p.at(x, y, t) = img.GetRow(y)[(size_t)x * p.dim + t];
    return p;
}

// A group as images: frames (maximum value maxValue), H set, details and H details.
struct GroupImages {
    // Each vector holds one image per frame, in the group's frame order.
    std::vector<CMultiChannelImage> fr, hs, ds, hds;
};
// Replaces all four vectors with n fresh images, so images from an earlier group are dropped. Only
// the frames get maxValue.
void LoadGroup(const Group& g, int maxValue, GroupImages& im) {
    const size_t n = g.f.size();
    im.fr = std::vector<CMultiChannelImage>(n);
    im.hs = std::vector<CMultiChannelImage>(n);
    im.ds = std::vector<CMultiChannelImage>(n);
    im.hds = std::vector<CMultiChannelImage>(n);
    for (size_t k = 0; k < n; ++k) {
        ToImage(g.f[k], im.fr[k]);
        im.fr[k].m_nMaxValue = maxValue;
        ToImage(g.h[k], im.hs[k]);
        ToImage(g.d[k], im.ds[k]);
        ToImage(g.hd[k], im.hds[k]);
    }
}

// Reference fusion: updates g.f[0] (and g.h[0], details), weights and the noise map. `given`: the
// distances of every pixel (n - 1 each) instead of the smoothed squared differences.
void RefFusion(const F& f, const FusionCase& c, Group& g, std::vector<uint8_t>& weights, std::vector<uint8_t>& noise,
               int combineT, int prevCoef, const std::vector<std::vector<int>>* given = nullptr) {
    // Outside level 0 the luma and its squared differences are shifted by c.shift; level 0 always
    // shifts by 1. m is the number of weights per pixel, one for each frame other than frame 0.
    const int W = c.W, H = c.H, n = c.n, m = n - 1, s = c.level0 ? 1 : c.shift;
    // Tent taps summing to 16, so the 9 x 9 product sums to 256 and the >> 8 in smooth leaves a
    // constant input unchanged.
    const int taps[9] = {1, 2, 2, 2, 2, 2, 2, 2, 1};
    // Squared luma difference between frame k and frame 0, shifted and clamped to 16 bits. A
    // difference of 300 with s = 1 gives 45000.
    auto sq = [&](int k, int x, int y) {
        const int64_t d = g.f[k].at(x, y, 0) - g.f[0].at(x, y, 0);
        return std::min<int64_t>((d * d) >> s, 65535);
    };
    // Squared H difference: each of the three channels is squared and halved before summing, then
    // the sum is divided by 3 and clamped. Differences of 2 in every channel give (2 + 2 + 2) / 3
    // = 2.
    auto sqH = [&](int k, int x, int y) {
        int64_t t = 0;
        for (int j = 0; j < 3; ++j) {
            const int64_t d = g.h[k].at(x, y, j) - g.h[0].at(x, y, j);
            t += (d * d) >> 1;
        }
        return std::min<int64_t>(t / 3, 65535);
    };
    // Weighted 9 x 9 sum of fn around (x, y), with borders reflected by nlmref::Mirror and
    // normalised by a truncating >> 8.
    auto smooth = [&](auto fn, int k, int x, int y) {
        int64_t acc = 0;
        for (int a = -4; a <= 4; ++a)
            for (int b = -4; b <= 4; ++b)
                acc += (int64_t)taps[a + 4] * taps[b + 4] * fn(k, nlmref::Mirror(x + b, W), nlmref::Mirror(y + a, H));
        return (int)(acc >> 8);
    };
    // Distances from the unfused frames first.
    std::vector<std::vector<int>> dist((size_t)W * H);
    // Given distances replace the smoothed ones, and the loop condition then skips the
    // computation.
    if (given != nullptr) dist = *given;
    for (int y = 0; y < H && given == nullptr; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 1; k < n; ++k) {
                int d = smooth(sq, k, x, y);
                // Only the level-0 pre-2D form with a positive hw mixes in H. It takes the larger
                // of the luma distance and hw / 16 of the smoothed H distance, rounded and
                // clamped; hw = 24 scales the H distance by 1.5.
                if (c.level0 && c.pre2D && c.hw > 0)
                    d = std::max<int>(d, (int)std::min<int64_t>(65535, ((int64_t)c.hw * smooth(sqH, k, x, y) + 8) >> 4));
                dist[(size_t)y * W + x].push_back(d);
            }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = (size_t)y * W + x;
            // Noise-table index from frame 0's luma at this pixel, shifted and clamped to 0..255.
            // This pixel is still unfused, since only earlier pixels have been written.
            const int v = nlmref::ClampI(g.f[0].at(x, y, 0) >> s, 0, 255);
            // Linear interpolation between table entries v / 32 and v / 32 + 1 in 1/32 steps.
            // Example: v = 40 weights entry 1 by 24 and entry 2 by 8, then shifts by 5.
            const int64_t L = ((int64_t)f.m_nLumaNoiseTable[v / 32] * (32 - v % 32) + (int64_t)f.m_nLumaNoiseTable[v / 32 + 1] * (v % 32)) >> 5;
            // The threshold scales combineT by L squared over 128 and then again over 128, each
            // step rounded; combineT 0 gives T = 0.
            int64_t T = ((int64_t)combineT * ((L * L + 64) >> 7) + 64) >> 7;
            if (f.m_bRadiusGainEnable == 1) {
                // Radial gain is taken at full-resolution coordinates: x shifted by s, and y
                // doubled at level 0 or shifted by s otherwise. T is then scaled by G squared over
                // 128 in the same way.
                const int64_t G = nlmref::Radial(f, x << s, c.level0 ? 2 * y : y << s);
                T = (T * ((G * G + 64) >> 7) + 64) >> 7;
            }
            // This pixel's m weights, stored consecutively at i * m and carried across calls.
            std::vector<uint8_t> w(weights.begin() + (long)(i * m), weights.begin() + (long)(i * m + m));
            // A threshold of zero or below zeroes all weights instead of running the update.
            if (T > 0)
                RefTrimmed(dist[i], w, (int)T, prevCoef);
            else
                std::fill(w.begin(), w.end(), 0);
            std::copy(w.begin(), w.end(), weights.begin() + (long)(i * m));
            // Frame 0 always counts with weight 128, so wsum and sq2 start from its weight and its
            // square.
            std::vector<int64_t> we(n, 128);
            int64_t wsum = 128, sq2 = 16384;
            for (int k = 1; k < n; ++k) {
                // With frame weights on, each weight is scaled by m_nFrameWeight[k - 1] / 128 with
                // rounding: 64 and 128 give 64.
                we[k] = f.m_bFrameWeightEnable ? (f.m_nFrameWeight[k - 1] * (int)w[k - 1] + 64) >> 7 : w[k - 1];
                wsum += we[k];
                sq2 += we[k] * we[k];
            }
            // Weighted mean over all n frames, truncated toward zero. wsum is at least 128, so it
            // never divides by zero.
            auto mean = [&](auto sample) {
                int64_t a = 0;
                for (int k = 0; k < n; ++k) a += we[k] * sample(k);
                return a / wsum;
            };
            std::vector<int64_t> mc(c.ch);
            for (int j = 0; j < c.ch; ++j) mc[j] = mean([&](int k) { return g.f[k].at(x, y, j); });
            int64_t coef, gain = 128, y0 = mc[0];
            // Pre-2D forms add back a share of the detail mean, then clear every frame's details.
            if (c.pre2D) {
                const int64_t dm = mean([&](int k) { return g.d[k].at(x, y, 0); });
                for (int k = 0; k < n; ++k) g.d[k].at(x, y, 0) = 0;
                // The coefficient is 128 * 128 / wsum: three frames of weight 128 give 16384 / 384
                // = 42, and frame 0 alone gives 128.
                coef = 16384 / wsum;
                // With add-back on, the gain is 128 when the coefficient equals m_nNoiseCoefThre
                // and 0 when it is 128. Threshold 20 and coefficient 42 give 86 * 128 / 108 = 101;
                // a threshold of 128 gives gain 0.
                if (f.m_bNoiseCoefAddBackEnable)
                    gain = 128 - f.m_nNoiseCoefThre == 0 ? 0 : ((128 - coef) * 128) / (128 - f.m_nNoiseCoefThre);
                y0 += (gain * dm) / 128;
            } else {
                // Without pre-2D, the coefficient is 128 times the sum of squared weights over
                // wsum squared. Three weights of 128 give 128 * 49152 / 147456 = 42.
                coef = (128 * sq2) / (wsum * wsum);
            }
            // Only luma is clamped, to 0..m_nMaxY; the other channels take the plain mean.
            g.f[0].at(x, y, 0) = (int)std::min<int64_t>(std::max<int64_t>(y0, 0), f.m_nMaxY);
            for (int j = 1; j < c.ch; ++j) g.f[0].at(x, y, j) = (int)mc[j];
            // Level 0 also fuses the three H channels, with pre-2D adding back the gained H-detail
            // mean, and narrows the results to 16 bits.
            if (c.level0) {
                for (int j = 0; j < 3; ++j) {
                    int64_t hv = mean([&](int k) { return g.h[k].at(x, y, j); });
                    if (c.pre2D) hv += (gain * mean([&](int k) { return g.hd[k].at(x, y, j); })) / 128;
                    g.h[0].at(x, y, j) = (int)(int16_t)hv;
                }
                // At level 0 the coefficient never drops below 1.
                coef = std::max<int64_t>(coef, 1);
            }
            // With non-negative weights the coefficient is at most 128 in both formulas, so it
            // fits the byte.
            noise[i] = (uint8_t)coef;
        }
}

// Dispatches a case to the form it names. Where a pre-2D form takes a mask, it gets a mask of
// ones; level-0 forms take hw, the others take the shift.
bool RunCase(F& f, const FusionCase& c, std::vector<CMultiChannelImage>& fr, std::vector<CMultiChannelImage>& hs,
             std::vector<CMultiChannelImage>& ds, std::vector<CMultiChannelImage>& hds, CBasicImageArray<unsigned char>& wImg,
             CGrayImage& noise, int combineT, int prevCoef) {
    const int32_t mask[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    if (c.level0 && c.pre2D)
        return f.TemporalFusionLevel0Pre2D(fr.data(), hs.data(), ds.data(), hds.data(), wImg, noise, 3, mask, combineT,
                                           prevCoef, c.n, c.hw);
    if (c.level0) return f.TemporalFusionLevel0(fr.data(), hs.data(), wImg, noise, combineT, prevCoef, c.n, c.hw);
    if (c.pre2D)
        return f.TemporalFusionLevelPre2D(fr.data(), ds.data(), wImg, noise, 7, mask, combineT, prevCoef, c.n, c.shift);
    return f.TemporalFusionLevel(fr.data(), wImg, noise, combineT, prevCoef, c.n, c.shift);
}

// Sixteen cases: n of 1, 2, 3 or 5 with each of the four forms. Frames are 13 x 11 for n = 5 and 5
// x 8 otherwise, the shift is 2 + n % 3, and hw is 24 only with three frames. Two calls per case
// check that weights kept from the first call feed the second.
TEST(NLMTemporalFusion, FormsEqualReferenceOverTwoCalls) {
    std::mt19937 rng(51);
    std::vector<FusionCase> cases;
    for (int n : {1, 2, 3, 5})
        for (int form = 0; form < 4; ++form)
            cases.push_back({n == 5 ? 13 : 5, n == 5 ? 11 : 8, n, form >= 2 ? 1 + (n % 3) : 1 + (n % 3), form >= 2,
                             (form & 1) != 0, 2 + n % 3, n == 3 ? 24 : 0});
    for (const FusionCase& c : cases) {
        // Filter parameters are random per case; the radial centre and radii are fixed.
        F f;
        for (auto& v : f.m_nLumaNoiseTable) v = 100 + (int)(rng() % 200);
        f.m_bRadiusGainEnable = (int)(rng() % 2);
        f.m_nCenterX = 7;
        f.m_nCenterY = 3;
        f.m_nRadiusT[0] = 20;
        f.m_nRadiusT[1] = 90;
        for (auto& s : f.m_nRadiusGainSlope) s = (int)(rng() % 300);
        f.m_bNoiseCoefAddBackEnable = rng() & 1;
        f.m_nNoiseCoefThre = (int)(rng() % 100);
        f.m_bFrameWeightEnable = rng() & 1;
        for (auto& v : f.m_nFrameWeight) v = 64 + (int)(rng() % 128);
        Group g = MakeGroup(rng, c);
        GroupImages im;
        LoadGroup(g, 700, im);
        std::vector<CMultiChannelImage>&fr = im.fr, &hs = im.hs, &ds = im.ds, &hds = im.hds;
        CBasicImageArray<unsigned char> wImg;
        CGrayImage noise;
        // Reference weights start at zero, and n = 1 makes them empty.
        std::vector<uint8_t> refW((size_t)c.W * c.H * (c.n - 1), 0), refN((size_t)c.W * c.H);
        // The reference works on a copy whose luma clamp matches the frames' maximum of 700.
        F ref = f;
        ref.m_nMaxY = 700;
        for (int call = 0; call < 2; ++call) {
            // Each call draws a fresh combineT. prev is the update rate b: 9 on the first call and
            // 5 on the second.
            const int combineT = 300 + (int)(rng() % 3000), prev = call == 0 ? 9 : 5;
            ASSERT_TRUE(RunCase(f, c, fr, hs, ds, hds, wImg, noise, combineT, prev));
            // With b = 0, RefUpdate returns the target whatever the stored weight. The reference
            // group is updated in place, so the second call fuses the already fused frame 0 again.
            RefFusion(ref, c, g, refW, refN, combineT, call == 0 ? 0 : prev);  // first call resets the weights
            const std::string what = "n " + std::to_string(c.n) + " level0 " + std::to_string(c.level0) + " pre2D " +
                                     std::to_string(c.pre2D) + " call " + std::to_string(call);
            ASSERT_EQ(FromImage(fr[0]).v, g.f[0].v) << what;
            if (c.level0) {
                ASSERT_EQ(FromImage(hs[0]).v, g.h[0].v) << what;
            }
            // Pre-2D forms must have cleared every frame's details.
            for (int k = 0; c.pre2D && k < c.n; ++k) ASSERT_EQ(FromImage(ds[k]).v, g.d[k].v) << what;
            std::vector<uint8_t> gotN, gotW;
            // The noise and weights images are read row by row into the reference's pixel-major
            // order, n - 1 weights per pixel.
            for (int y = 0; y < c.H; ++y)
                for (int x = 0; x < c.W; ++x) {
                    gotN.push_back(noise.GetRow(y)[x]);
                    for (int k = 0; k < c.n - 1; ++k) gotW.push_back(wImg.GetRow(y)[(size_t)x * (c.n - 1) + k]);
                }
            ASSERT_EQ(gotN, refN) << what;
            ASSERT_EQ(gotW, refW) << what;
            for (int k = 1; k < c.n; ++k) ASSERT_EQ(FromImage(fr[k]).v, g.f[k].v) << "other frames unchanged";
        }
    }
}

// Three identical frames with zero H and details make every distance 0. Every weight therefore
// reaches 128 on the first call even with b = 0, and the fused values equal the input.
TEST(NLMTemporalFusion, IdenticalFramesAndZeroNoise) {
    for (int form = 0; form < 4; ++form) {
        F f;
        for (auto& v : f.m_nLumaNoiseTable) v = 128;
        std::vector<CMultiChannelImage> fr(3), hs(3), ds(3), hds(3);
        Plane p(6, 8, 1), h(6, 8, 3), d(6, 8, 1);
        // Values repeat over 0..299, below the maximum of 1000, so the clamp does not act.
        for (size_t i = 0; i < p.v.size(); ++i) p.v[i] = (int)(i * 7 % 300);
        for (int k = 0; k < 3; ++k) {
            ToImage(p, fr[k]);
            fr[k].m_nMaxValue = 1000;
            ToImage(h, hs[k]);
            ToImage(d, ds[k]);
            ToImage(h, hds[k]);
        }
        CBasicImageArray<unsigned char> w;
        CGrayImage noise;
        // hw 0 keeps H out of the distances in the level-0 pre-2D form.
        const FusionCase c{6, 8, 3, 1, form >= 2, (form & 1) != 0, 2, 0};
        ASSERT_TRUE(RunCase(f, c, fr, hs, ds, hds, w, noise, 500, 0));
        EXPECT_EQ(FromImage(fr[0]).v, p.v);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 6; ++x) {
                // Both coefficient formulas give 42 for three weights of 128: 16384 / 384, and 128
                // * 49152 / 147456.
                EXPECT_EQ(noise.GetRow(y)[x], 42);
                // Two weights per pixel; the first one is checked.
                EXPECT_EQ(w.GetRow(y)[2 * x], 128);
            }
        // CombineT 0: weights 0, coefficient 128, output the reference.
        ASSERT_TRUE(RunCase(f, c, fr, hs, ds, hds, w, noise, 0, 0));
        // Only frame 0 contributes, so the coefficient is 128 in every form.
        EXPECT_EQ(noise.GetRow(3)[3], 128);
        EXPECT_EQ(w.GetRow(3)[6], 0);
    }
}

// W = 7 pixels with m = 2 channels, all 1000. Each row-sum call writes one ring slot at offset s *
// m, and the ring is read at a stride of 9 * m (or 5 * m) per pixel, so all slots of a pixel sit
// together.
TEST(NLMTemporalSmoothing, ConstantRowsAndTaps) {
    const int W = 7, m = 2;
    std::vector<uint16_t> in((size_t)W * m, 1000);
    std::vector<uint32_t> ring9((size_t)9 * W * m), ring5((size_t)5 * W * m);
    for (int s = 0; s < 9; ++s) F::TemporalDistanceRowSum9(in.data(), ring9.data() + s * m, m, W);
    for (int s = 0; s < 5; ++s) F::TemporalDistanceRowSum5(in.data(), ring5.data() + s * m, m, W);
    for (int x = 0; x < W; ++x) {
        // The horizontal taps sum to 16 in both the 9-tap and 5-tap forms, so a constant 1000
        // gives 16000.
        EXPECT_EQ(ring9[(size_t)9 * x * m], 16000u);
        EXPECT_EQ(ring5[(size_t)5 * x * m + 1], 16000u);
    }
    // Column sums read one pointer per ring slot. The vertical taps also sum to 16, so both passes
    // together, divided by 256, return 1000.
    const uint32_t* t9[9];
    const uint32_t* t5[5];
    for (int s = 0; s < 9; ++s) t9[s] = ring9.data() + s * m;
    for (int s = 0; s < 5; ++s) t5[s] = ring5.data() + s * m;
    std::vector<uint16_t> out((size_t)W * m);
    F::TemporalDistanceColumnSum9(t9, out.data(), m, W);
    for (auto v : out) EXPECT_EQ(v, 1000);
    F::TemporalDistanceColumnSum5(t5, out.data(), m, W);
    for (auto v : out) EXPECT_EQ(v, 1000);
    // Squared differences: H channels differing by 2 give 2; 16-bit squares clamp at 65535.
    const int16_t h0[3] = {0, 0, 0}, h1[3] = {2, 2, 2};
    const int16_t* hr[2] = {h0, h1};
    uint16_t o = 0;
    F::TemporalSquaredDiffRowsH(hr, &o, 1, 2);
    EXPECT_EQ(o, 2);
    const int16_t a[1] = {0}, b[1] = {300};
    const int16_t* r2[2] = {a, b};
    // 300 squared is 90000: unshifted it clamps to 65535, and shifted by 1 it is 45000.
    F::TemporalSquaredDiffRows(r2, &o, 1, 1, 2, 0);
    EXPECT_EQ(o, 65535);
    F::TemporalSquaredDiffRows(r2, &o, 1, 1, 2, 1);
    EXPECT_EQ(o, 45000);
    // Masked passes: a zero total gives 0; r = 0 with M[0] = 5 keeps the value (x 16 then / 16).
    const int32_t mask[9] = {5, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint16_t mi[2] = {77, 9};
    uint32_t mo[2];
    // A total of 0 yields 0 instead of dividing.
    F::MaskedColumnSumU16(mi, mo, 1, 2, mask, 0, 0);
    EXPECT_EQ(mo[0], 0u);
    // The column pass scales by 16 / total: 77 * 5 * 16 / 5 = 1232.
    F::MaskedColumnSumU16(mi, mo, 1, 2, mask, 0, 5);
    EXPECT_EQ(mo[0], 77u * 16u);
    const uint32_t* mrows[1] = {mo};
    uint16_t back[2];
    // The row pass divides by the total and by 16, giving back 77 and 9.
    F::MaskedColumnSumU32(mrows, back, 1, 2, mask, 0, 5);
    EXPECT_EQ(back[0], 77);
    EXPECT_EQ(back[1], 9);
}

TEST(NLMTemporalSmoothing, TrimmedSumCases) {
    // m = 2, lo 10, hi 100, b = 0 (the targets taken as they are).
    // T 150: g = 80, h = 409; q = 0 and 1: targets 128 and 64.
    // T 2^31 - 1 (a held noise strength): T > 2 hi, g = (hi + T) >> 1 = 2^30 + 49, h = 32768 / g
    //   = 0, both q = 0: targets 128 and 128. (hi + T in 32 bits wraps negative: h = 32768,
    //   q = d, both above 7: weights 0.)
    const struct {
        int T;
        uint8_t w0, w1;
    } pairs[] = {{150, 128, 64}, {INT32_MAX, 128, 128}};
    for (const auto& c : pairs) {
        uint16_t d2[2] = {10, 100};
        uint8_t w2[2] = {0, 0};
        F::TrimmedSum(d2, w2, 2, c.T, 0);
        EXPECT_EQ(w2[0], c.w0) << c.T;
        EXPECT_EQ(w2[1], c.w1) << c.T;
    }
    // All distances 0: every target 128; b = 16 keeps the stored weights.
    uint16_t z[3] = {0, 0, 0};
    uint8_t w3[3] = {5, 6, 7};
    F::TrimmedSum(z, w3, 3, 10, 16);
    EXPECT_EQ(w3[0], 5);
    F::TrimmedSum(z, w3, 3, 10, 0);
    EXPECT_EQ(w3[2], 128);
    // Random against the naive form.
    std::mt19937 rng(52);
    // Odd iterations keep distances below 400, near the thresholds of 1..500; even ones span the
    // whole 16-bit range. b runs over 0..16.
    for (int it = 0; it < 20000; ++it) {
        const int m = 1 + (int)(rng() % 15);
        std::vector<uint16_t> d(m);
        std::vector<int> di(m);
        std::vector<uint8_t> w(m), rw(m);
        for (int k = 0; k < m; ++k) {
            d[k] = (uint16_t)(rng() % (it % 2 ? 400 : 65536));
            di[k] = d[k];
            w[k] = rw[k] = (uint8_t)(rng() % 129);
        }
        const int T = 1 + (int)(rng() % 500), b = (int)(rng() % 17);
        F::TrimmedSum(d.data(), w.data(), m, T, b);
        RefTrimmed(di, rw, T, b);
        ASSERT_EQ(w, rw);
    }
}

// Frame 1 becomes f + (D - f) * w / 128, truncated toward zero, where D is frame 0 and w is frame
// 1's weight. Channel 1 stays as it was, and so does frame 2, whose weights are 0.
TEST(NLMTemporalFusion, FrameUpdates) {
    std::vector<CMultiChannelImage> fr(3);
    Plane p0(5, 1, 2), p1(5, 1, 2), p2(5, 1, 2);
    const int f1[5] = {10, 13, 10, 50, -7}, D[5] = {13, 10, 90, 0, 100}, w1[5] = {64, 64, 128, 0, 1};
    for (int x = 0; x < 5; ++x) {
        p0.at(x, 0, 0) = D[x];
        p1.at(x, 0, 0) = f1[x];
        p1.at(x, 0, 1) = 555;
        p2.at(x, 0, 0) = f1[x];
    }
    ToImage(p0, fr[0]);
    ToImage(p1, fr[1]);
    ToImage(p2, fr[2]);
    CBasicImageArray<unsigned char> w;
    ASSERT_TRUE(w.Allocate(5, 1, 2));
    for (int x = 0; x < 5; ++x) {
        w.GetRow(0)[2 * x] = (uint8_t)w1[x];
        w.GetRow(0)[2 * x + 1] = 0;
    }
    F f;
    ASSERT_TRUE(f.UpdateFramesFromFused(fr.data(), w, 3));
    const Plane r1 = FromImage(fr[1]);
    // Worked values: 10 + 3 * 64 / 128 = 11; 13 + (-192) / 128 = 12; weight 128 takes D = 90;
    // weight 0 keeps 50; -7 + 107 / 128 = -7.
    const int expect[5] = {11, 12, 90, 50, -7 + (107 * 1) / 128};
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(r1.at(x, 0, 0), expect[x]);
        EXPECT_EQ(r1.at(x, 0, 1), 555);
    }
    EXPECT_EQ(FromImage(fr[2]).v, p2.v);
    // Group form; a group of one changes nothing.
    ASSERT_TRUE(f.UpdateGroupFramesFromFused(fr[0], &fr[2], w, 2));
    for (int x = 0; x < 5; ++x) EXPECT_EQ(FromImage(fr[2]).at(x, 0, 0), expect[x]);
    // A group of one has no other frames, so a null list is accepted.
    ASSERT_TRUE(f.UpdateGroupFramesFromFused(fr[0], nullptr, w, 1));
}


// Smoothed distances of a group exactly as the ring forms compute them (9x9 taps, reflection).
CBasicImageArray<unsigned short>* SmoothedDistances(const Group& g, int n, int s, CBasicImageArray<unsigned short>& img) {
    // One channel per other frame, m = n - 1, pixel-major like the weights image.
    const int W = g.f[0].w, H = g.f[0].h, m = n - 1;
    const int taps[9] = {1, 2, 2, 2, 2, 2, 2, 2, 1};
    EXPECT_TRUE(img.Allocate(W, H, m));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 1; k < n; ++k) {
                int64_t acc = 0;
                for (int a = -4; a <= 4; ++a)
                    for (int b = -4; b <= 4; ++b) {
                        const int xx = nlmref::Mirror(x + b, W), yy = nlmref::Mirror(y + a, H);
                        const int64_t d = g.f[k].at(xx, yy, 0) - g.f[0].at(xx, yy, 0);
                        acc += (int64_t)taps[a + 4] * taps[b + 4] * std::min<int64_t>((d * d) >> s, 65535);
                    }
                // The per-tap clamp keeps the sum at most 65535 * 256, so after >> 8 it fits 16
                // bits.
                img.GetRow(y)[(size_t)x * m + k - 1] = (uint16_t)(acc >> 8);
            }
    return &img;
}

// For each level, the ring form given the frames and the form given the distance image must agree
// on frames, H, weights, noise and cleared details. hw 0 keeps H out of the level-0 distances, so
// luma distances alone suffice. The shift of 1 or 3 matches what RefFusion uses at each level.
TEST(NLMTemporalFusion, FromDistanceImageEqualsRingForms) {
    std::mt19937 rng(53);
    for (int level0 = 0; level0 < 2; ++level0) {
        const FusionCase c{9, 10, 4, level0 ? 1 : 2, level0 != 0, true, 3, 0};
        Group g = MakeGroup(rng, c);
        F f;
        for (auto& v : f.m_nLumaNoiseTable) v = 150;
        f.m_bNoiseCoefAddBackEnable = true;
        f.m_nNoiseCoefThre = 20;
        std::vector<CMultiChannelImage> a(4), ah(4), ad(4), ahd(4), b(4), bh(4), bd(4), bhd(4);
        for (int k = 0; k < 4; ++k) {
            ToImage(g.f[k], a[k]);
            ToImage(g.f[k], b[k]);
            a[k].m_nMaxValue = b[k].m_nMaxValue = 900;
            ToImage(g.h[k], ah[k]);
            ToImage(g.h[k], bh[k]);
            ToImage(g.d[k], ad[k]);
            ToImage(g.d[k], bd[k]);
            ToImage(g.hd[k], ahd[k]);
            ToImage(g.hd[k], bhd[k]);
        }
        CBasicImageArray<unsigned short> dist;
        SmoothedDistances(g, 4, level0 ? 1 : 3, dist);
        CBasicImageArray<unsigned char> wa, wb;
        CGrayImage na, nb;
        const int32_t mask[9] = {};
        if (level0) {
            ASSERT_TRUE(f.TemporalFusionLevel0Pre2D(a.data(), ah.data(), ad.data(), ahd.data(), wa, na, 3, mask, 900, 0, 4, 0));
            ASSERT_TRUE(f.TemporalFusionLevel0FromMapPre2D(b.data(), bh.data(), bd.data(), bhd.data(), dist, wb, nb, 900, 0, 4));
            EXPECT_EQ(FromImage(ah[0]).v, FromImage(bh[0]).v);
        } else {
            ASSERT_TRUE(f.TemporalFusionLevelPre2D(a.data(), ad.data(), wa, na, 3, mask, 900, 0, 4, 3));
            ASSERT_TRUE(f.TemporalFusionFromMapPre2D(b.data(), bd.data(), dist, wb, nb, 900, 0, 4, 3));
        }
        EXPECT_EQ(FromImage(a[0]).v, FromImage(b[0]).v);
        EXPECT_EQ(0, memcmp(wa.m_pData, wb.m_pData, (size_t)9 * 10 * 3));
        EXPECT_EQ(0, memcmp(na.m_pData, nb.m_pData, (size_t)9 * 10));
        // Another frame's details must be zero after pre-2D fusion.
        EXPECT_EQ(FromImage(bd[2]).v, std::vector<int32_t>(90, 0));
    }
}

// The forms given a distance image fuse each row from its own distances: frames smaller than the
// ring forms' 5 x 8 are filtered as the reference gives.
TEST(NLMTemporalFusion, FromDistanceImageOnSmallFrames) {
    std::mt19937 rng(57);
    for (int level0 = 0; level0 < 2; ++level0)
        for (auto sz : {std::pair<int, int>{1, 1}, {3, 2}, {4, 7}}) {
            const FusionCase c{sz.first, sz.second, 3, level0 ? 1 : 2, level0 != 0, true, 3, 0};
            Group g = MakeGroup(rng, c);
            F f;
            for (auto& v : f.m_nLumaNoiseTable) v = 120 + (int)(rng() % 100);
            f.m_bNoiseCoefAddBackEnable = true;
            f.m_nNoiseCoefThre = 30;
            GroupImages im;
            LoadGroup(g, 900, im);
            std::vector<CMultiChannelImage>&fr = im.fr, &hs = im.hs, &ds = im.ds, &hds = im.hds;
            CBasicImageArray<unsigned short> dist;
            ASSERT_TRUE(dist.Allocate(c.W, c.H, 2));
            // Random distances below 3000 go both into the image and into the reference's given
            // list, so RefFusion skips its own smoothing.
            std::vector<std::vector<int>> given((size_t)c.W * c.H);
            for (int i = 0; i < c.W * c.H; ++i)
                for (int k = 0; k < 2; ++k) given[(size_t)i].push_back(dist.m_pData[i * 2 + k] = (uint16_t)(rng() % 3000));
            F ref = f;
            // Luma clamp matching the frames' maximum of 900.
            ref.m_nMaxY = 900;
            std::vector<uint8_t> refW((size_t)c.W * c.H * 2, 0), refN((size_t)c.W * c.H);
            // A single call with b = 0, so the stored weights play no part.
            RefFusion(ref, c, g, refW, refN, 900, 0, &given);
            CBasicImageArray<unsigned char> wImg;
            CGrayImage noise;
            if (level0)
                ASSERT_TRUE(f.TemporalFusionLevel0FromMapPre2D(fr.data(), hs.data(), ds.data(), hds.data(), dist, wImg,
                                                               noise, 900, 0, 3));
            else
                ASSERT_TRUE(f.TemporalFusionFromMapPre2D(fr.data(), ds.data(), dist, wImg, noise, 900, 0, 3, c.shift));
            EXPECT_EQ(FromImage(fr[0]).v, g.f[0].v) << c.W << "x" << c.H;
            if (level0) {
                EXPECT_EQ(FromImage(hs[0]).v, g.h[0].v);
            }
            EXPECT_EQ(std::vector<uint8_t>(wImg.m_pData, wImg.m_pData + refW.size()), refW);
            EXPECT_EQ(std::vector<uint8_t>(noise.m_pData, noise.m_pData + refN.size()), refN);
            EXPECT_EQ(FromImage(ds[1]).v, std::vector<int32_t>((size_t)c.W * c.H, 0));
        }
}

// Three-channel frames with values -1000..999. The whole-image distances are checked per pixel and
// frame against the unsmoothed formulas.
TEST(NLMTemporalFusion, WholeImageDistancesAndMaskedSmoothing) {
    std::mt19937 rng(54);
    const int W = 7, H = 6;
    std::vector<CMultiChannelImage> fr(3);
    std::vector<Plane> p;
    for (int k = 0; k < 3; ++k) {
        Plane q(W, H, 3);
        for (auto& v : q.v) v = (int)(rng() % 2000) - 1000;
        p.push_back(q);
        ToImage(q, fr[k]);
    }
    F f;
    CBasicImageArray<unsigned short> d16, dH;
    // Luma with shift 1 is (d * d) >> 1, clamped. H with shift 2 squares each channel and shifts
    // it by 2, then sums and divides by 3.
    ASSERT_TRUE(f.TemporalSquaredDiffImage(fr.data(), d16, 3, 1));
    ASSERT_TRUE(f.TemporalSquaredDiffImageH(fr.data(), dH, 3, 2));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 1; k < 3; ++k) {
                const int64_t d = p[k].at(x, y, 0) - p[0].at(x, y, 0);
                EXPECT_EQ(d16.GetRow(y)[x * 2 + k - 1], std::min<int64_t>((d * d) >> 1, 65535));
                int64_t s = 0;
                for (int c = 0; c < 3; ++c) {
                    const int64_t e = p[k].at(x, y, c) - p[0].at(x, y, c);
                    s += (e * e) >> 2;
                }
                EXPECT_EQ(dH.GetRow(y)[x * 2 + k - 1], std::min<int64_t>(s / 3, 65535));
            }
    CBasicImageArray<unsigned short> one;
    // A single frame gives an image with no channels.
    ASSERT_TRUE(f.TemporalSquaredDiffImage(fr.data(), one, 1, 0));
    EXPECT_EQ(one.m_nDim, 0);
    // 8-bit forms.
    std::vector<CYUV420Image> y8(2);
    std::vector<CGrayImage> g8(1);
    ASSERT_TRUE(y8[0].AllocateSemiPlanar(8, 6));
    ASSERT_TRUE(y8[1].AllocateSemiPlanar(8, 6));
    ASSERT_TRUE(g8[0].Allocate(8, 6, 1));
    for (int i = 0; i < 48; ++i) {
        y8[0].m_pY[i] = (uint8_t)(i * 5);
        y8[1].m_pY[i] = g8[0].m_pData[i] = (uint8_t)(255 - i);
    }
    CBasicImageArray<unsigned short> a8, b8;
    // Without a shift, 8-bit squared differences of at most 255 squared fit 16 bits. The YUV form
    // compares Y planes; the gray form compares the reference Y plane with the gray frames.
    ASSERT_TRUE(f.TemporalSquaredDiffImageYUV8(y8.data(), a8, 2));
    ASSERT_TRUE(f.TemporalSquaredDiffImageGray8(y8[0], g8.data(), b8, 2));
    for (int i = 0; i < 48; ++i) {
        const int d = (255 - i) - i * 5;
        EXPECT_EQ(a8.m_pData[i], d * d);
        EXPECT_EQ(b8.m_pData[i], d * d);
    }
    // Masked smoothing against a naive form, constant images and r = 0.
    for (int it = 0; it < 30; ++it) {
        const int r = (int)(rng() % 5), ch = 1 + (int)(rng() % 3), w = 1 + (int)(rng() % 9), h = 1 + (int)(rng() % 9);
        int32_t mask[9] = {};
        uint32_t S = 0;
        for (int j = 0; j <= 2 * r; ++j) S += (uint32_t)(mask[j] = (int)(rng() % 7));
        CBasicImageArray<unsigned short> img;
        ASSERT_TRUE(img.Allocate(w, h, ch));
        std::vector<uint16_t> v((size_t)w * h * ch);
        for (size_t i = 0; i < v.size(); ++i) img.m_pData[i] = v[i] = (uint16_t)rng();
        ASSERT_TRUE(f.SmoothDistanceImageMasked(img, mask, r));
        // The naive form clamps coordinates to the edge, unlike the reflection used for the
        // distance smoothing.
        auto at = [&](int x, int y, int c) { return v[((size_t)nlmref::ClampI(y, 0, h - 1) * w + nlmref::ClampI(x, 0, w - 1)) * ch + c]; };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < ch; ++c) {
                    int64_t acc = 0;
                    for (int a = -r; a <= r; ++a) {
                        uint32_t hs = 0;
                        for (int b = -r; b <= r; ++b) hs += (uint32_t)mask[b + r] * at(x + b, y + a, c);
                        // The horizontal pass keeps 4 extra bits as (sum << 4) / S, truncated, and
                        // gives 0 when S is 0.
                        const uint32_t hp = S == 0 ? 0 : (hs << 4) / S;
                        acc += (int64_t)mask[a + r] * hp;
                    }
                    // The vertical pass divides by S and drops the 4 bits; the result clamps to
                    // 65535.
                    const uint64_t e = S == 0 ? 0 : ((uint64_t)acc / S) >> 4;
                    ASSERT_EQ(img.m_pData[((size_t)y * w + x) * ch + c], std::min<uint64_t>(e, 65535)) << r << " " << S;
                }
    }
    const int32_t tent[9] = {1, 2, 2, 2, 2, 2, 2, 2, 1};
    CBasicImageArray<unsigned short> flat;
    ASSERT_TRUE(flat.Allocate(6, 5, 2));
    for (int i = 0; i < 60; ++i) flat.m_pData[i] = 4321;
    // Taps summing to 16 at radius 4 leave a constant image unchanged.
    ASSERT_TRUE(f.SmoothDistanceImageMasked(flat, tent, 4));
    for (int i = 0; i < 60; ++i) EXPECT_EQ(flat.m_pData[i], 4321);
    testing::internal::CaptureStderr();
    // A radius of 5 would need 11 taps from the 9-entry mask, so it is refused with a message.
    EXPECT_FALSE(f.SmoothDistanceImageMasked(flat, tent, 5));
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

TEST(NLMTemporalFusion, EightBitWeightMapsAndCells) {
    F f;
    for (auto& v : f.m_nLumaNoiseTable) v = 128;
    // All distances 0 with three frames: weights 128, noise coefficient 43.
    const uint8_t luma[2] = {100, 200};
    const uint16_t dist[4] = {0, 0, 0, 0};
    uint8_t w[4], nz[2];
    f.TemporalWeightRows8(luma, dist, w, nz, 2, 3, 1000, 0, 0);
    EXPECT_EQ(w[0], 128);
    EXPECT_EQ(w[3], 128);
    EXPECT_EQ(nz[0], 43);
    // combineT 0 gives weights 0 and coefficient 128.
    f.TemporalWeightRows8(luma, dist, w, nz, 2, 3, 0, 0, 0);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(nz[1], 128);
    // Whole maps on identical frames; the 5-tap form prints its size line.
    std::vector<CBasicImageArray<unsigned char>> fr(3);
    for (auto& img : fr) {
        ASSERT_TRUE(img.Allocate(6, 8, 1));
        for (int i = 0; i < 48; ++i) img.m_pData[i] = (uint8_t)(i * 3);
    }
    CBasicImageArray<unsigned char> wm;
    CGrayImage nm;
    // On identical frames, index 11 is the second weight of the last pixel of row 7.
    ASSERT_TRUE(f.TemporalWeightMap8(fr.data(), wm, nm, 1000, 3, 1));
    EXPECT_EQ(wm.GetRow(7)[11], 128);
    EXPECT_EQ(nm.GetRow(7)[5], 43);
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.TemporalWeightMap8_5x5(fr.data(), wm, nm, 1000, 3, 1));
    EXPECT_EQ(capture1.Take(), "nWidth, nHeight: 6 8 \n");
    EXPECT_EQ(nm.GetRow(0)[0], 43);
    // Cells: weights 0 keep frame 0; weights 128 average.
    CBasicImageArray<unsigned char> cw;
    ASSERT_TRUE(cw.Allocate(3, 4, 2));
    memset(cw.m_pData, 0, 24);
    for (int i = 0; i < 48; ++i) fr[1].m_pData[i] = 200;
    // A weights image of 3 x 4 cells with two weights each, one per other frame; each cell covers
    // 2 x 2 pixels of the 6 x 8 frames. With all weights 0, frame 0 is kept: pixel 13 stays 13 * 3
    // = 39.
    ASSERT_TRUE(f.FuseCells2x2FromWeights8(fr.data(), cw, 3));
    EXPECT_EQ(fr[0].m_pData[13], 39);
    // Frame 1's weights become 128 while frame 2's stay 0, so frame 0's own 128 and frame 1's 128
    // average 39 and 200.
    for (int i = 0; i < 24; i += 2) cw.m_pData[i] = 128;
    ASSERT_TRUE(f.FuseCells2x2FromWeights8(fr.data(), cw, 3));
    EXPECT_EQ(fr[0].m_pData[13], (39 + 200) / 2);
}

// The 8-bit weight maps against a naive form: squared differences smoothed by the 5 x 5 (or 9 x 9)
// product of the taps with reflected borders, (sum + round) >> 8, then the row operation. The
// 5-tap map takes frames down to 3 x 3 (4 x 6 with two frames). A weights image of any earlier
// size becomes W x H with stride W; a large enough buffer is kept.
TEST(NLMTemporalFusion, EightBitWeightMapsAgainstNaiveSmoothing) {
    std::mt19937 rng(58);
    struct Case {
        int taps, W, H, n;
    };
    for (const Case& c : {Case{5, 4, 6, 2}, Case{5, 3, 3, 3}, Case{5, 7, 5, 4}, Case{9, 6, 8, 3}}) {
        F f;
        for (auto& v : f.m_nLumaNoiseTable) v = 100 + (int)(rng() % 150);
        // Radial gain on, so the row coordinate passed below matters.
        f.m_bRadiusGainEnable = 1;
        f.m_nCenterX = 5;
        f.m_nRadiusT[0] = 30;
        f.m_nRadiusT[1] = 80;
        for (auto& sl : f.m_nRadiusGainSlope) sl = (int)(rng() % 200);
        const int W = c.W, H = c.H, n = c.n, m = n - 1, shift = 1, combineT = 2000;
        std::vector<CBasicImageArray<unsigned char>> fr((size_t)n);
        for (auto& img : fr) {
            ASSERT_TRUE(img.Allocate(W, H, 1));
            for (int i = 0; i < W * H; ++i) img.m_pData[i] = (uint8_t)(100 + rng() % 40);
        }
        const int t5[5] = {2, 3, 6, 3, 2}, t9[9] = {1, 2, 2, 2, 2, 2, 2, 2, 1};
        const int* t = c.taps == 5 ? t5 : t9;
        const int r = c.taps / 2;
        std::vector<uint8_t> expW((size_t)W * H * m), expN((size_t)W * H);
        for (int y = 0; y < H; ++y) {
            std::vector<uint16_t> d((size_t)W * m);
            for (int x = 0; x < W; ++x)
                for (int k = 1; k < n; ++k) {
                    // Only the 5-tap sum adds 128 before the >> 8; the 9-tap sum truncates.
                    int64_t acc = c.taps == 5 ? 128 : 0;
                    for (int a = -r; a <= r; ++a)
                        for (int b = -r; b <= r; ++b) {
                            const size_t i = (size_t)nlmref::Mirror(y + a, H) * W + nlmref::Mirror(x + b, W);
                            const int64_t e = (int)fr[(size_t)k].m_pData[i] - (int)fr[0].m_pData[i];
                            acc += (int64_t)t[a + r] * t[b + r] * e * e;
                        }
                    d[(size_t)x * m + k - 1] = (uint16_t)(acc >> 8);
                }
            // Each row's naive distances go through TemporalWeightRows8 with the full-resolution
            // row y << shift, giving the expected weights and noise.
            f.TemporalWeightRows8(fr[0].m_pData + (size_t)y * W, d.data(), expW.data() + (size_t)y * W * m,
                                  expN.data() + (size_t)y * W, W, n, combineT, y << shift, shift);
        }
        CBasicImageArray<unsigned char> wm;
        // The output starts larger than needed and with a moved left bound. The checks below show
        // the buffer is reused and the geometry reset to W x H.
        ASSERT_TRUE(wm.Allocate(W + 5, H + 3, m));
        wm.m_nLeft = 2;
        const unsigned char* buffer = wm.m_pData;
        CGrayImage nm;
        xlqtest::StdoutCapture capture;
        ASSERT_TRUE(c.taps == 5 ? f.TemporalWeightMap8_5x5(fr.data(), wm, nm, combineT, n, shift)
                                : f.TemporalWeightMap8(fr.data(), wm, nm, combineT, n, shift))
            << c.W << "x" << c.H;
        // Only the 5-tap form prints its size line.
        EXPECT_EQ(capture.Take(), c.taps == 5 ? "nWidth, nHeight: " + std::to_string(W) + " " + std::to_string(H) + " \n"
                                              : std::string());
        EXPECT_EQ(wm.m_pData, buffer);
        EXPECT_EQ(wm.m_nStride, W);
        EXPECT_EQ(wm.m_nWidth, W);
        EXPECT_EQ(wm.m_nHeight, H);
        EXPECT_EQ(wm.m_nLeft, 0);
        EXPECT_EQ(wm.m_nRight, W);
        EXPECT_EQ(wm.m_nBottom, H);
        EXPECT_EQ(std::vector<uint8_t>(wm.m_pData, wm.m_pData + expW.size()), expW) << c.W << "x" << c.H;
        EXPECT_EQ(std::vector<uint8_t>(nm.m_pData, nm.m_pData + expN.size()), expN) << c.W << "x" << c.H;
    }
}

// Frames shorter than twice the weights image: rows 2y and 2y + 1 clamp to the last frame row.
// Weights 3 x 3 cells of one other frame, frames 6 x 5: cell row 2 reaches rows 4 and 5, both row 4,
// which is fused twice. Frame 0 all 10, frame 1 all 200, every weight 128: rows 0..3 become
// (128 * 10 + 128 * 200) / 256 = 105; row 4 becomes 105, then (128 * 105 + 128 * 200) / 256 = 152.
TEST(NLMTemporalFusion, CellsClampRowsOfShortFrames) {
    F f;
    std::vector<CBasicImageArray<unsigned char>> fr(2);
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(fr[(size_t)k].Allocate(6, 5, 1));
        memset(fr[(size_t)k].m_pData, k == 0 ? 10 : 200, 30);
    }
    CBasicImageArray<unsigned char> cw;
    ASSERT_TRUE(cw.Allocate(3, 3, 1));
    memset(cw.m_pData, 128, 9);
    ASSERT_TRUE(f.FuseCells2x2FromWeights8(fr.data(), cw, 2));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(fr[0].m_pData[y * 6 + x], y < 4 ? 105 : 152) << x << "," << y;
    // Frames narrower than twice the weights image stay refused.
    CBasicImageArray<unsigned char> wide;
    ASSERT_TRUE(wide.Allocate(4, 3, 1));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.FuseCells2x2FromWeights8(fr.data(), wide, 2));
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

// Identical frames and zero distances give three weights of 128. Luma and chroma come back
// unchanged, and the coefficient is 16384 / 384 = 42.
TEST(NLMTemporalFusion, EightBitYUVFromDistanceImage) {
    F f;
    for (auto& v : f.m_nLumaNoiseTable) v = 128;
    CYUV420Image ref, out;
    ASSERT_TRUE(ref.AllocateSemiPlanar(8, 6));
    for (int i = 0; i < 48; ++i) ref.m_pY[i] = (uint8_t)(40 + i);
    for (int i = 0; i < 24; ++i) ref.m_pUV[i] = (uint8_t)(90 + i);
    std::vector<CGrayImage> others(2), details(3);
    for (auto& g : others) {
        ASSERT_TRUE(g.Allocate(8, 6, 1));
        for (int i = 0; i < 48; ++i) g.m_pData[i] = (uint8_t)(40 + i);
    }
    for (auto& g : details) {
        ASSERT_TRUE(g.Allocate(8, 6, 1));
        memset(g.m_pData, 128, 48);
    }
    CBasicImageArray<unsigned short> dist;
    ASSERT_TRUE(dist.Allocate(8, 6, 2));
    memset(dist.m_pData, 0, 8 * 6 * 2 * 2);
    CBasicImageArray<unsigned char> w;
    CGrayImage nz;
    ASSERT_TRUE(f.TemporalFusionFromMapYUV8(ref, others.data(), details.data(), dist, w, nz, out, 700, 0, 3));
    for (int i = 0; i < 48; ++i) EXPECT_EQ(out.m_pY[i], 40 + i);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(out.m_pUV[i], 90 + i);
    EXPECT_EQ(nz.m_pData[5], 16384 / 384);
}

// Each call must return false and write a message to stderr. Frame 0 must stay as it was, and the
// weights and noise images stay unallocated.
TEST(NLMTemporalFusion, Refusals) {
    // 17 frames to test the frame limit; small frames 4 wide, four-channel frames, and an H set
    // one row short of 6 x 8.
    std::vector<CMultiChannelImage> fr(17), small(2), four(2), hs(2);
    Plane p(6, 8, 1), ps(4, 8, 1), p4(6, 8, 4), h(6, 7, 3);
    for (auto& img : fr) ToImage(p, img);
    for (auto& img : small) ToImage(ps, img);
    for (auto& img : four) ToImage(p4, img);
    for (auto& img : hs) ToImage(h, img);
    CBasicImageArray<unsigned char> w;
    CGrayImage noise;
    F f;
    struct Case {
        const char* what;
        std::function<bool()> run;
    };
    const Case cases[] = {
        {"no frames", [&] { return f.TemporalFusionLevel(fr.data(), w, noise, 100, 0, 0, 2); }},
        {"17 frames", [&] { return f.TemporalFusionLevel(fr.data(), w, noise, 100, 0, 17, 2); }},
        {"narrower than 5", [&] { return f.TemporalFusionLevel(small.data(), w, noise, 100, 0, 2, 2); }},
        {"four channels", [&] { return f.TemporalFusionLevel(four.data(), w, noise, 100, 0, 2, 2); }},
        {"H set smaller", [&] { return f.TemporalFusionLevel0(fr.data(), hs.data(), w, noise, 100, 0, 2, 0); }},
        {"H set missing", [&] { return f.TemporalFusionLevel0(fr.data(), nullptr, w, noise, 100, 0, 2, 0); }},
        {"update 17", [&] { return f.UpdateFramesFromFused(fr.data(), w, 17); }},
        {"group of 5", [&] { return f.UpdateGroupFramesFromFused(fr[0], &fr[1], w, 5); }},
        {"update without weights", [&] { return f.UpdateFramesFromFused(fr.data(), w, 3); }},
    };
    const Plane before = FromImage(fr[0]);
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.run()) << c.what;
        EXPECT_FALSE(testing::internal::GetCapturedStderr().empty()) << c.what;
    }
    EXPECT_EQ(FromImage(fr[0]).v, before.v);
    EXPECT_EQ(w.m_pData, nullptr);
    EXPECT_EQ(noise.m_pData, nullptr);
}

}  // namespace
