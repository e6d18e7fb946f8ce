// The contrast-boost LUT, checked through the tables its debug output prints: the mapped
// histogram against a plain mapping of the value histogram through the LUT, the boosted histogram
// against a direct 25-level window sum, and the final LUT against the slope limits applied to the
// printed matched curve.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuse/tone/ColourPass.h"

namespace {

// The numbers printed on the line after the first line equal to title.
std::vector<double> Block(const std::string& out, const std::string& title) {
    std::vector<double> v;
    const size_t at = out.find(title + "\n");
    if (at == std::string::npos) return v;
    const size_t from = at + title.size() + 1;
    const size_t to = out.find('\n', from);
    std::istringstream in(out.substr(from, to - from));
    double d;
    while (in >> d) v.push_back(d);
    return v;
}

int Count(const std::string& out, const std::string& title) {
    int n = 0;
    for (size_t at = out.find(title); at != std::string::npos; at = out.find(title, at + 1)) ++n;
    return n;
}

struct BoostRun {
    std::vector<int32_t> hist;
    std::vector<int16_t> lutIn, lutOut;
    int32_t start, end, Tlo, Thi;
    std::string printed;
};

BoostRun Build(const ColourPassParams& p, std::vector<int32_t> hist, std::vector<int16_t> lut, int32_t start, int32_t end,
          int32_t Tlo, int32_t Thi) {
    BoostRun r{hist, lut, lut, start, end, Tlo, Thi, ""};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(BuildContrastBoostLUT(p, r.lutOut.data(), r.hist.data(), start, end, Tlo, Thi));
    fflush(stdout);
    r.printed = testing::internal::GetCapturedStdout();
    return r;
}

// Mapped histogram: every value level, clamped into [start, end], counted at its LUT output.
std::vector<int64_t> NaiveMapped(const ColourPassParams& p, const BoostRun& r) {
    std::vector<int64_t> M(512, 0);
    const int K = p.nMaxHighLevel - p.nMinLowLevel + 1;
    for (int i = 0; i < K; ++i) {
        const int v = std::min(std::max(p.nMinLowLevel + i, r.start), r.end);
        M[r.lutIn[v - r.start]] += r.hist[i];
    }
    return M;
}

// Boosted histogram times 25: for each level the sum of the 25 levels k - 12 .. k + 12, where the
// left-edge levels read the first counted level's count below it and the right-edge levels read the
// last counted level's count above it; levels outside the three ranges stay 0.
std::vector<int64_t> NaiveBoost25(const std::vector<int64_t>& M) {
    int F = 0;
    while (F < 512 && M[F] == 0) ++F;
    if (F == 512) F = 0;
    const int f = std::min(F, 20);
    int L = 511;
    while (L >= 1 && M[L] == 0) --L;
    if (L < 1) L = 511;
    auto at = [&](int j) -> int64_t { return j >= 0 && j < 512 ? M[j] : 0; };
    auto window = [&](int k, bool leftEdge, bool rightEdge) {
        int64_t s = 0;
        for (int j = k - 12; j <= k + 12; ++j) {
            if (leftEdge && j < f)
                s += M[f];
            else if (rightEdge && j > L)
                s += M[L];
            else
                s += at(j);
        }
        return s;
    };
    std::vector<int64_t> B(512, 0);
    for (int k = f; k <= f + 12; ++k) B[k] = window(k, true, false);
    for (int k = L - 12; k <= L; ++k) B[k] = window(k, false, true);
    for (int k = f + 13; k <= L - 13; ++k) B[k] = window(k, false, false);
    return B;
}

// Steps of the matched curve capped at 2 with the excess spread over all 511 steps, then capped at
// 1.5 over the face range with the cut given to the levels below it; the LUT reads the rebuilt
// curve from the LUT's start, rounded half up.
std::vector<double> NaiveLimited(const ColourPassParams& p, const BoostRun& r, const std::vector<double>& P) {
    std::vector<double> D(512, 0.0);
    double excess = 0.0;
    for (int k = 1; k < 512; ++k) {
        D[k] = P[k] - P[k - 1];
        if (D[k] > 2.0) {
            excess += D[k] - 2.0;
            D[k] = 2.0;
        }
    }
    for (int k = 1; k < 512; ++k) D[k] += excess / 511.0;
    const int Lm = p.nMinLowLevel;
    const int s0 = 2 * r.Tlo - r.Thi - Lm, s1 = r.Thi - r.start - Lm, r0 = r.start - Lm;
    double cut = 0.0;
    for (int k = std::max(s0, 1); k < s1 && k < 512; ++k)
        if (D[k] > 1.5) {
            cut += D[k] - 1.5;
            D[k] = 1.5;
        }
    if (r0 < s0)
        for (int k = std::max(r0, 1); k < s0 && k < 512; ++k) D[k] += cut / (2 * r.Tlo - r.Thi - r.start);
    std::vector<double> Q(P);
    for (int k = 1; k < 512; ++k) Q[k] = Q[k - 1] + D[k];
    std::vector<double> lut(512);
    for (int j = 0; j < 512; ++j) lut[j] = Q[r0 + j] + 0.5;
    return lut;
}

void CheckRun(const ColourPassParams& p, const BoostRun& r) {
    // The boosted histogram is printed twice.
    EXPECT_EQ(2, Count(r.printed, "Mapped Histogram Contrast Boost:"));
    const std::vector<double> M = Block(r.printed, "Mapped Histogram:");
    const std::vector<double> B = Block(r.printed, "Mapped Histogram Contrast Boost:");
    const std::vector<double> P = Block(r.printed, "LUT ReMapped:");
    ASSERT_EQ(512u, M.size());
    ASSERT_EQ(512u, B.size());
    const std::vector<int64_t> Mn = NaiveMapped(p, r);
    for (int k = 0; k < 512; ++k) ASSERT_EQ((double)Mn[k], M[k]) << "mapped level " << k;
    const std::vector<int64_t> B25 = NaiveBoost25(Mn);
    for (int k = 0; k < 512; ++k) {
        const double want = (double)B25[k] / 25.0;
        ASSERT_NEAR(want, B[k], 2e-6 + want * 2e-7) << "boosted level " << k;
    }
    // The matched curve is printed for the K value levels; K covers every entry the LUT reads.
    const int K = p.nMaxHighLevel - p.nMinLowLevel + 1;
    ASSERT_EQ((size_t)K, P.size());
    ASSERT_GE(K, r.start - p.nMinLowLevel + 512);
    const std::vector<double> want = NaiveLimited(p, r, P);
    int exact = 0;
    for (int j = 0; j < 512; ++j) {
        // The printed curve has six decimals and the library sums its steps in single precision:
        // away from a half by more than their error the rounding is certain.
        const double w = want[j];
        if (std::fabs(w - std::floor(w) - 0.5) > 0.02 && std::fabs(w - std::floor(w)) > 0.02) {
            ASSERT_EQ((int)std::floor(w), r.lutOut[j]) << "entry " << j;
            ++exact;
        } else {
            ASSERT_NEAR(w, r.lutOut[j], 1.0) << "entry " << j;
        }
    }
    EXPECT_GT(exact, 400);
}

ColourPassParams Params() {
    ColourPassParams p;
    p.bDebugDumpEnable = 1;
    p.nMinLowLevel = -32;
    p.nMaxHighLevel = 512;  // K = 545: the whole matched curve the LUT reads is printed
    return p;
}

}  // namespace

// Value histograms of several shapes through an identity LUT and a steep one: the mapped histogram,
// its 25-level boost (edges and middle) and the slope-limited LUT.
TEST(ContrastBoostLut, TablesMatchPlainReferences) {
    const ColourPassParams p = Params();
    const int K = p.nMaxHighLevel - p.nMinLowLevel + 1;
    std::mt19937 rng(14204);
    for (int shape = 0; shape < 6; ++shape) {
        SCOPED_TRACE(shape);
        std::vector<int32_t> hist(K, 0);
        for (int i = 0; i < K; ++i) {
            const int v = p.nMinLowLevel + i;
            switch (shape) {
                case 0:  // comb of spikes: each boost window sees a different number of them
                    hist[i] = v >= 30 && v <= 230 && v % 7 == 0 ? 500 + (int32_t)(rng() % 400) : 0;
                    break;
                case 1:  // two humps, first counted level above 20
                    hist[i] = (v > 40 && v < 90 ? 300 : 0) + (v > 150 && v < 250 ? 60 + (int32_t)(rng() % 60) : 0);
                    break;
                case 2:  // random counts everywhere in 0..255
                    hist[i] = v >= 0 && v <= 255 ? (int32_t)(rng() % 1000) : 0;
                    break;
                case 3:  // dark scene: counts from level 3 up
                    hist[i] = v >= 3 && v <= 120 ? 2000 - 15 * v + (int32_t)(rng() % 50) : 0;
                    break;
                default:  // first counted level 20, then 21: the left edge of the boost starts at 20
                    hist[i] = v >= 16 + shape && v <= 200 ? 400 + (int32_t)(rng() % 300) : 0;
                    break;
            }
        }
        std::vector<int16_t> lut(512);
        for (int j = 0; j < 512; ++j) lut[j] = (int16_t)(shape == 1 ? std::min(511, 2 * j) : std::min(j, 511));
        const BoostRun r = Build(p, hist, lut, 0, 255, 100, 150);
        CheckRun(p, r);
    }
}

// A single spike at level 100 (identity LUT): the boost is the right-edge ramp only,
// 25 B[k] = count x (k - 87) for k = 88 .. 100, and 0 everywhere else (the left edge reads the
// empty levels 20 .. 44 and the middle range is empty).
TEST(ContrastBoostLut, SingleSpikeBoostIsTheRightEdgeRamp) {
    const ColourPassParams p = Params();
    const int K = p.nMaxHighLevel - p.nMinLowLevel + 1;
    std::vector<int32_t> hist(K, 0);
    hist[100 - p.nMinLowLevel] = 2500;
    std::vector<int16_t> lut(512);
    for (int j = 0; j < 512; ++j) lut[j] = (int16_t)j;
    const BoostRun r = Build(p, hist, lut, 0, 511, 100, 150);
    const std::vector<double> B = Block(r.printed, "Mapped Histogram Contrast Boost:");
    ASSERT_EQ(512u, B.size());
    for (int k = 0; k < 512; ++k) {
        const double want = k >= 88 && k <= 100 ? 100.0 * (k - 87) : 0.0;
        EXPECT_NEAR(want, B[k], 1e-4) << k;
    }
}
