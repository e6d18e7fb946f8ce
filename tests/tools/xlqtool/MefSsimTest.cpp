// The MEF-SSIM of xlqtool score against a per-patch form: every 11 x 11 patch is taken out as
// vectors, the desired patch is built sample by sample and compared with the fused patch under
// explicit Gaussian weights. Plus the metric's invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tools/xlqtool/MefSsim.h"

namespace {

LumaPlane RandomPlane(int w, int h, std::mt19937* rng, int lo, int hi) {
    LumaPlane p;
    p.w = w;
    p.h = h;
    std::uniform_int_distribution<int> d(lo, hi);
    p.v.resize((size_t)w * h);
    for (double& v : p.v) v = d(*rng);
    return p;
}

// One scale, patch by patch.
double PerPatchScale(const std::vector<LumaPlane>& seq, const LumaPlane& f) {
    const int ws = 11, n = ws * ws, K = (int)seq.size();
    const double C = (0.03 * 255) * (0.03 * 255), eps = 2.220446049250313e-16;
    std::vector<double> g(n);
    double gs = 0;
    for (int y = 0; y < ws; ++y)
        for (int x = 0; x < ws; ++x) {
            const double e = std::exp(-((x - 5) * (x - 5) + (y - 5) * (y - 5)) / (2 * 1.5 * 1.5));
            g[y * ws + x] = e;
            gs += e;
        }
    for (double& v : g) v /= gs;
    double total = 0;
    int count = 0;
    for (int oy = 0; oy + ws <= f.h; ++oy)
        for (int ox = 0; ox + ws <= f.w; ++ox) {
            std::vector<std::vector<double>> dev(K, std::vector<double>(n));
            std::vector<double> len(K), sum(n, 0.0);
            double sumLen = 0, maxLen = 0;
            for (int k = 0; k < K; ++k) {
                double m = 0;
                for (int y = 0; y < ws; ++y)
                    for (int x = 0; x < ws; ++x) m += seq[k].v[(size_t)(oy + y) * f.w + ox + x];
                m /= n;
                double l2 = 0;
                for (int y = 0; y < ws; ++y)
                    for (int x = 0; x < ws; ++x) {
                        const double d = seq[k].v[(size_t)(oy + y) * f.w + ox + x] - m;
                        dev[k][y * ws + x] = d;
                        sum[y * ws + x] += d;
                        l2 += d * d;
                    }
                sumLen += std::sqrt(l2);
                len[k] = std::sqrt(l2) + 0.001;
                maxLen = std::max(maxLen, len[k]);
            }
            double sumNorm = 0;
            for (double v : sum) sumNorm += v * v;
            double R = (std::sqrt(sumNorm) + eps) / (sumLen + eps);
            R = std::min(std::max(R, eps), 1 - eps);
            const double p = std::min(std::tan(M_PI / 2 * R), 10.0);
            std::vector<double> wt(K);
            double wsum = 0;
            for (int k = 0; k < K; ++k) wsum += wt[k] = std::pow(len[k] / ws, p) + eps;
            std::vector<double> s(n, 0.0);
            for (int k = 0; k < K; ++k)
                for (int i = 0; i < n; ++i) s[i] += wt[k] / wsum * dev[k][i] / len[k];
            double sl = 0;
            for (double v : s) sl += v * v;
            sl = std::sqrt(sl);
            std::vector<double> xh(n);
            for (int i = 0; i < n; ++i) xh[i] = sl > 0 ? maxLen * s[i] / sl : s[i];
            double mx = 0, my = 0;
            for (int y = 0; y < ws; ++y)
                for (int x = 0; x < ws; ++x) {
                    mx += g[y * ws + x] * xh[y * ws + x];
                    my += g[y * ws + x] * f.v[(size_t)(oy + y) * f.w + ox + x];
                }
            double vx = 0, vy = 0, cxy = 0;
            for (int y = 0; y < ws; ++y)
                for (int x = 0; x < ws; ++x) {
                    const double a = xh[y * ws + x] - mx, b = f.v[(size_t)(oy + y) * f.w + ox + x] - my;
                    vx += g[y * ws + x] * a * a;
                    vy += g[y * ws + x] * b * b;
                    cxy += g[y * ws + x] * a * b;
                }
            total += (2 * cxy + C) / (vx + vy + C);
            ++count;
        }
    return total / count;
}

TEST(MefSsim, ScaleEqualsThePerPatchForm) {
    std::mt19937 rng(7);
    struct Case {
        int K, w, h;
        bool flatSource;
    } cases[] = {{1, 16, 14, false}, {2, 19, 13, false}, {3, 24, 20, false}, {3, 17, 17, true}, {5, 13, 12, false}};
    for (const Case& c : cases) {
        std::vector<LumaPlane> seq;
        for (int k = 0; k < c.K; ++k) seq.push_back(RandomPlane(c.w, c.h, &rng, 0, 255));
        if (c.flatSource) std::fill(seq[1].v.begin(), seq[1].v.end(), 77.0);
        // A fused image partly made of the sources, so the score is neither 0 nor 1.
        LumaPlane f = RandomPlane(c.w, c.h, &rng, 0, 40);
        for (size_t i = 0; i < f.v.size(); ++i) f.v[i] += 0.8 * seq[0].v[i];
        EXPECT_NEAR(MefSsimScale(seq, f), PerPatchScale(seq, f), 1e-9) << c.K << " " << c.w << "x" << c.h;
    }
}

TEST(MefSsim, InvariantsOfTheScore) {
    std::mt19937 rng(11);
    std::vector<LumaPlane> seq;
    for (int k = 0; k < 3; ++k) seq.push_back(RandomPlane(64, 60, &rng, 0, 200));
    // Identical exposures: the desired patch is that exposure (up to the 0.001 contrast floor).
    const std::vector<LumaPlane> same(3, seq[0]);
    EXPECT_NEAR(MefSsim(same, seq[0]), 1.0, 1e-4);
    // The mean level of a patch does not count: a brightness offset leaves the score alone.
    LumaPlane f = seq[1], g = seq[1];
    for (double& v : g.v) v += 30;
    EXPECT_NEAR(MefSsim(seq, f), MefSsim(seq, g), 1e-12);
    // A fused image with the detail of none of the exposures scores lower.
    LumaPlane noise = RandomPlane(64, 60, &rng, 0, 255);
    EXPECT_LT(MefSsim(seq, noise), MefSsim(seq, f));
    // Sizes that disagree, or images smaller than a window at the last scale.
    LumaPlane small = RandomPlane(30, 30, &rng, 0, 255);
    EXPECT_EQ(MefSsim(seq, small), -1.0);
    EXPECT_EQ(MefSsim({small}, small), -1.0);
}

}  // namespace
