// Validity ranges of the mapping curves between exposures: where each curve is trustworthy, the
// range check, its fallbacks and the pair-selection mode of the pyramid detector.
#include <algorithm>
#include <cstdio>

#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"

using ghostutil::RegionH;
using ghostutil::RegionW;

namespace {

// Each curve holds three 256-entry channel tables one after another, so level i of the channels
// sits at i, 256 + i and 512 + i, and the result is their sum.
inline int LevelSum(const int32_t* curve, int i) { return curve[i] + curve[256 + i] + curve[512 + i]; }

// floor((c0 + c1 + c2) / 3) of a curve at level v (v clamped into 0..255).
int CurveMean(const int32_t* curve, int v) {
    v = std::min(std::max(v, 0), 255);
    const int s = LevelSum(curve, v);
    // Integer division truncates toward zero, so negative sums are rounded down by hand: s = -4
    // gives -((4 + 2) / 3) = -2, the floor of -1.33, while s = 7 gives 2.
    return s >= 0 ? s / 3 : -((-s + 2) / 3);
}

void PrintFlags(const char* label, const uint8_t flags[256]) {
    printf("%s\n", label);
    for (int i = 0; i < 256; ++i) printf("%i ", flags[i]);
    printf("\n");
}

// Overwrites exposure to with exposure from in both the 8-bit and the 16-bit arrays. Null arrays
// or entries are skipped, and a failed copy is only printed, so the caller gets no error back.
void CopyExposure(CRGBYUVImage* const* images, CMultiChannelImage* const* shorts, int from, int to) {
    if (from == to) return;
    if (images != nullptr && images[from] != nullptr && images[to] != nullptr && !images[to]->CopyFrom(*images[from]))
        printf("CheckMappingCurveRanges: copy of image %d failed\n", from);
    if (shorts != nullptr && shorts[from] != nullptr && shorts[to] != nullptr && !shorts[to]->CopyFrom(*shorts[from]))
        printf("CheckMappingCurveRanges: copy of 16-bit image %d failed\n", from);
}

}  // namespace

// Flags each level whose summed three-channel step from the previous level is above 30 or below 3.
// If every channel rises by 1 per level, the step is 3 and the level stays valid; a flat stretch
// gives a step of 0 and is flagged.
void CGhostProcessFilter::MappingLevelFlags(const int32_t* curve, uint8_t flags[256], const char* dumpLabel) const {
    std::fill_n(flags, 256, (uint8_t)0);
    for (int i = 1; i < 256; ++i) {
        const int d = LevelSum(curve, i) - LevelSum(curve, i - 1);
        if (d > 30 || d < 3) flags[i] = 1;
    }
    // The first dump shows the raw flags and the second the smoothed ones.
    if (bDumpDebug && dumpLabel) PrintFlags(dumpLabel, flags);
    // The smoothing below never changes these four levels, so neither bound search can ever return
    // 0, 1, 254 or 255.
    flags[0] = flags[1] = flags[254] = flags[255] = 1;
    // Level 2 gets the loop's gap-filling rule by hand; its left neighbour, level 1, is always
    // flagged.
    if (!flags[2] && flags[3]) flags[2] = 1;
    // Smooths in place from low to high. A lone valid level between two flagged ones becomes
    // flagged, and a lone flagged level between two valid ones is cleared. Each change is seen by
    // the next level's test, so a pattern 1 0 1 0 1 fills up completely.
    for (int i = 3; i <= 254; ++i) {
        if (!flags[i] && flags[i - 1] && flags[i + 1])
            flags[i] = 1;
        else if (flags[i] && !flags[i - 1] && !flags[i + 1])
            flags[i] = 0;
    }
    if (bDumpDebug && dumpLabel) PrintFlags(dumpLabel, flags);
}

// Returns the first valid level at or above start, or -1 when every level from there up is
// flagged.
int CGhostProcessFilter::FindLowBound(const uint8_t flags[256], int start) {
    for (int i = std::max(start, 0); i <= 255; ++i)
        if (!flags[i]) return i;
    return -1;
}

// Mirror of FindLowBound: returns the last valid level at or below start, or -1.
int CGhostProcessFilter::FindHighBound(const uint8_t flags[256], int start) {
    for (int i = std::min(start, 255); i >= 0; --i)
        if (!flags[i]) return i;
    return -1;
}

// Looks at no more than the first three exposures and picks the one with the fewest pixels whose
// RGB sum lies below 3 × nHistUDIntensity or above 3 × nHistOPIntensity. Images that are missing
// or not three-channel are skipped.
int CGhostProcessFilter::PickBestExposure(const CRGBYUVImage* const* images, int n, int ref) const {
    if (images == nullptr || n < 1 || images[0] == nullptr) return ref;
    // The starting score is the pixel count of exposure 0, so an exposure wins only with strictly
    // fewer extreme pixels than that. Ties keep the lower index, and if nothing wins, ref is
    // returned.
    int64_t score = (int64_t)RegionW(*images[0]) * RegionH(*images[0]);
    int choice = ref;
    const int lo = 3 * nHistUDIntensity, hi = 3 * nHistOPIntensity;
    for (int i = 0; i < std::min(n, 3); ++i) {
        const CRGBYUVImage* im = images[i];
        if (im == nullptr || im->m_pData == nullptr || im->m_nDim != 3) continue;
        int64_t count = 0;
        for (int y = 0; y < RegionH(*im); ++y) {
            const uint8_t* p = ghostutil::ClampedRow(*im, y);
            for (int x = 0; x < RegionW(*im); ++x) {
                const int s = p[3 * x] + p[3 * x + 1] + p[3 * x + 2];
                count += (s < lo) + (s > hi);
            }
        }
        if (count < score) {
            score = count;
            choice = i;
        }
    }
    return choice;
}

// Fills range with one interval per exposure, pairs (0,1), (2,3) and (4,5) printed as EV-, EV0 and
// EV+. The intervals come from where the mapping curves stay well-shaped. The method then applies
// the failure or setting mode and clamps the result. A bound that cannot be found leaves the
// caller's value in range.
bool CGhostProcessFilter::CheckMappingCurveRanges(const int32_t* darkToBright, const int32_t* brightToDark, int n,
                                                  int ref, int32_t range[6], CRGBYUVImage* const* images,
                                                  CMultiChannelImage* const* shorts, int* mode) {
    // Set before validation, so a caller that passed mode sees 3 even when the arguments are
    // rejected.
    if (mode != nullptr) *mode = 3;
    if (darkToBright == nullptr || brightToDark == nullptr || range == nullptr || mode == nullptr || n < 2 || n > 8 ||
        ref < 0 || ref >= n) {
        printf("CheckMappingCurveRanges: missing curves or exposure count %d / reference %d out of range\n", n, ref);
        return false;
    }
    const int32_t* d2b0 = darkToBright;
    const int32_t* b2d0 = brightToDark;
    // The second pair of curves starts 768 entries in, after the three 256-entry channel tables of
    // the first pair.
    const int32_t* d2b1 = darkToBright + 768;
    const int32_t* b2d1 = brightToDark + 768;
    const int UD = nHistUDIntensity, OP = nHistOPIntensity;
    uint8_t flags[256];
    int b;
    MappingLevelFlags(d2b0, flags, "EV- Histogram Map Fail");
    if ((b = FindLowBound(flags, UD)) >= 0) range[0] = b;
    // The EV- top is one level below the last valid level.
    if ((b = FindHighBound(flags, OP)) >= 0) range[1] = b - 1;
    MappingLevelFlags(b2d0, flags, nullptr);
    if ((b = FindLowBound(flags, UD)) >= 0) range[2] = b;
    // Only exactly three exposures read the second curve pair. Any other count gives EV0 an open
    // top and EV+ the full 0..255 before the threshold check.
    if (n == 3) {
        MappingLevelFlags(d2b1, flags, nullptr);
        if ((b = FindHighBound(flags, OP)) >= 0) range[3] = b;
        MappingLevelFlags(b2d1, flags, "EV+ Histogram Map Fail");
        if ((b = FindHighBound(flags, OP)) >= 0) range[5] = b;
        if ((b = FindLowBound(flags, UD)) >= 0) range[4] = b;
    } else {
        range[3] = 255;
        range[4] = 0;
        range[5] = 255;
    }
    const bool fail = range[1] - range[0] < nHistMapRangeThres[0] || range[3] - range[2] < nHistMapRangeThres[1] ||
                      range[5] - range[4] < nHistMapRangeThres[2];
    // EV- takes as its low bound the curve mean of the bright-to-dark curve at the EV0 low bound.
    // With range[2] = 20 and channel values 10, 11 and 12 there, range[0] becomes 11. Its top is
    // opened to 255, which the final clamp brings down to OP.
    auto openDarkSide = [&]() {
        range[0] = CurveMean(b2d0, range[2]);
        range[1] = 255;
    };
    // The EV+ top is derived the same way, from the second dark-to-bright curve at the EV0 top.
    auto openBrightSide = [&]() {
        range[4] = 0;
        range[5] = CurveMean(d2b1, range[3]);
    };
    auto widest = [&]() {
        range[0] = range[2] = range[4] = UD;
        range[1] = range[3] = range[5] = OP;
    };
    if (fail) {
        printf("Histogram Map Fail!!\n");
        switch (nHistogramMapFailProcess) {
            case 1:
                *mode = nGhostMerge == 1 ? 3 : 2;
                break;
            case 2:
                openDarkSide();
                *mode = nGhostMerge;
                break;
            case 3:
                openDarkSide();
                if (n != 2) openBrightSide();
                *mode = nGhostMerge;
                break;
            case 4:
                widest();
                *mode = nGhostMerge;
                break;
            case 5:
                CopyExposure(images, shorts, 1, 0);
                *mode = nGhostMerge;
                break;
            case 6:
                printf("!!Histogram Map Fail Return EV0!!\n");
                // Returns false with range as measured and mode still 3.
                return false;
            case 7: {
                const int best = PickBestExposure(images, n, ref);
                // The exposure with the fewest extreme pixels replaces the reference before the
                // caller gets false.
                CopyExposure(images, shorts, best, ref);
                printf("!!Histogram Map Fail Return Best %i Image!!\n", best);
                return false;
            }
            default:  // 0, and values outside the key's range: no ghost
                *mode = 3;
                break;
        }
    } else {
        switch (nHistogramMapSetting) {
            // Setting 0 opens the EV- top and the EV+ bottom. Settings other than 0, 2 and 3 keep
            // the measured intervals.
            case 0:
                range[1] = 255;
                range[4] = 0;
                break;
            case 2:
                openDarkSide();
                if (n >= 3) openBrightSide();
                break;
            case 3:
                widest();
                break;
            default:
                break;
        }
        *mode = nGhostMerge;
    }
    // Printed before clamping, so the log can show 0 and 255 for opened sides.
    printf("Ghost UD OP Range\nEV-\t%i\t%i\nEV0\t%i\t%i\nEV+\t%i\t%i\n", range[0], range[1], range[2], range[3],
           range[4], range[5]);
    // Every bound is clamped into UD..OP; for example, an opened 255 becomes OP.
    for (int i = 0; i < 6; i += 2) {
        range[i] = std::max(range[i], UD);
        range[i + 1] = std::min(range[i + 1], OP);
    }
    return true;
}
