// The ghost rules of the ghost-level weight map, at and around their luma thresholds: the chosen
// exposure takes the whole pixel only when its luma is strictly above the saturation level or
// strictly below the dark level; in between, a boost rate of 10 tenths leaves the plain weights.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fuse/fusion/BuildWeight.h"

namespace {

const int kN = 3, kQ = 1;           // three exposures, ghost regions taken from exposure 1
const int kGW = 10, kGH = 4;         // ghost level (level 1)
const int kLumaQ[kGW] = {13, 14, 15, 16, 60, 128, 249, 250, 251, 252};

struct Maps {
    CGrayImage WeightLevelY[8], GhostLevelY[8], Label;
    int32_t lut[8][256];
    CBasicImageArray<unsigned char> WP[16];
};

// Exposure 1 at the ghost level runs through kLumaQ along each row; exposures 0 and 2 are flat.
void Make(Maps* m, bool labelled) {
    ExposureWeightParams ep;
    BuildWeightLUT(ep, kN, kQ, m->lut);
    const int flat[kN] = {40, 0, 180};
    for (int e = 0; e < kN; ++e) {
        ASSERT_TRUE(m->WeightLevelY[e].Allocate(2 * kGW, 2 * kGH, 1));
        memset(m->WeightLevelY[e].m_pData, 100, (size_t)4 * kGW * kGH);
        ASSERT_TRUE(m->GhostLevelY[e].Allocate(kGW, kGH, 1));
        for (int y = 0; y < kGH; ++y)
            for (int x = 0; x < kGW; ++x) m->GhostLevelY[e].GetRow(y)[x] = (uint8_t)(e == kQ ? kLumaQ[x] : flat[e]);
    }
    ASSERT_TRUE(m->Label.Allocate(kGW, kGH, 1));
    memset(m->Label.m_pData, labelled ? kQ + 1 : 0, (size_t)kGW * kGH);
}

// The ghost-level map (level 1) of one run, one row of kGW pixels x kN weights.
std::vector<int> GhostLevel(const BuildWeightParams& p, bool labelled) {
    Maps m;
    Make(&m, labelled);
    BuildWeightInputs in;
    in.WeightLevelY = m.WeightLevelY;
    in.GhostLevelY = m.GhostLevelY;
    in.ExposureWeightLUT = m.lut;
    in.GhostLabel = &m.Label;
    CGaussianPyramid2 k;
    int dom = -1, top = -1;
    EXPECT_TRUE(BuildWeight(&k, p, in, m.WP, kN, kN, kQ, &dom, 0, true, 1, false, kQ, &top));
    std::vector<int> out;
    for (int x = 0; x < kGW; ++x)
        for (int e = 0; e < kN; ++e) out.push_back(m.WP[1].GetRow(2)[x * kN + e]);
    return out;
}

}  // namespace

TEST(BuildWeightGhostRules, WholePixelOnlyStrictlyBeyondTheLumaThresholds) {
    BuildWeightParams p;  // rate 10, saturated 250, dark 15, switch on
    const std::vector<int> ghost = GhostLevel(p, true);
    const std::vector<int> plain = GhostLevel(p, false);
    BuildWeightParams whole = p;
    whole.nGhostRefBoostRate = 100;  // the chosen exposure always takes the whole pixel
    const std::vector<int> taken = GhostLevel(whole, true);
    for (int x = 0; x < kGW; ++x) {
        const int Y = kLumaQ[x];
        const bool beyond = Y > 250 || Y < 15;
        for (int e = 0; e < kN; ++e) {
            const size_t i = (size_t)x * kN + e;
            if (beyond)
                EXPECT_EQ(taken[i], ghost[i]) << "luma " << Y << " exposure " << e;
            else
                EXPECT_EQ(plain[i], ghost[i]) << "luma " << Y << " exposure " << e;
        }
        // The two outcomes differ at every column, so each comparison above decides.
        EXPECT_NE(taken[(size_t)x * kN + kQ], plain[(size_t)x * kN + kQ]) << "luma " << Y;
    }
    // With the switch off no luma takes the pixel.
    BuildWeightParams off = p;
    off.bSatRegRefSet = 0;
    EXPECT_EQ(plain, GhostLevel(off, true));
}

// Thresholds moved by one: the same columns change side.
TEST(BuildWeightGhostRules, ThresholdsAreReadFromTheParameters) {
    BuildWeightParams p;
    p.nGhostRefBoostSaturated = 251;
    p.nGhostRefBoostDark = 14;
    const std::vector<int> ghost = GhostLevel(p, true);
    const std::vector<int> plain = GhostLevel(p, false);
    BuildWeightParams whole = p;
    whole.nGhostRefBoostRate = 100;
    const std::vector<int> taken = GhostLevel(whole, true);
    for (int x = 0; x < kGW; ++x) {
        const int Y = kLumaQ[x];
        const bool beyond = Y > 251 || Y < 14;
        for (int e = 0; e < kN; ++e) {
            const size_t i = (size_t)x * kN + e;
            EXPECT_EQ(beyond ? taken[i] : plain[i], ghost[i]) << "luma " << Y << " exposure " << e;
        }
    }
}
