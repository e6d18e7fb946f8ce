// Hysteresis threshold of ghost maps (seeded growth in raster passes) and the edge-guided
// refinement that peels ghost borders in flat, bright areas.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"

using ghostutil::ClampedRow;
using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Wide;

namespace {

// Values below `low` become 0 (in place); seed = 255 where the value is at least `high`.
// Plain loops the compiler vectorises.
void CutLowRow(uint8_t* m, int w, int low) {
    for (int x = 0; x < w; ++x) m[x] = m[x] < low ? 0 : m[x];
}
void SeedRow(const uint8_t* m, uint8_t* s, int w, int high) {
    for (int x = 0; x < w; ++x) s[x] = m[x] >= high ? 255 : 0;
}

// One forward (dir = +1) or backward (dir = -1) growth pass over the compact w x h seed map S
// against the map rows. A pixel with S = 0 and map != 0 takes the map value when an already
// visited neighbour has S != 0; the pass's first pixel takes it without a neighbour test.
template <typename MapRow>
bool GrowPass(uint8_t* S, int w, int h, MapRow mapRow, int dir) {
    bool changed = false;
    const int y0 = dir > 0 ? 0 : h - 1, x0 = dir > 0 ? 0 : w - 1;
    for (int k = 0; k < h; ++k) {
        const int y = y0 + dir * k;
        const uint8_t* m = mapRow(y);
        uint8_t* s = S + (int64_t)y * w;
        // prev is the row visited just before this one: the row above in a forward pass, the row
        // below in a backward one.
        const uint8_t* prev = k > 0 ? S + (int64_t)(y - dir) * w : nullptr;  // visited row
        for (int j = 0; j < w; ++j) {
            const int x = x0 + dir * j;
            if (s[x] != 0 || m[x] == 0) continue;
            bool take = k == 0 && j == 0;
            // s[x - dir] was already written in this pass, so a run of nonzero map pixels
            // following an accepted pixel fills in during a single pass.
            if (!take && j > 0 && s[x - dir]) take = true;
            if (!take && prev) {
                const int xl = x - dir, xr = x + dir;  // behind and ahead along the row
                take = prev[x] || (xl >= 0 && xl < w && prev[xl]) || (xr >= 0 && xr < w && prev[xr]);
            }
            if (take) {
                s[x] = m[x];
                changed = true;
            }
        }
    }
    return changed;
}

}  // namespace

// Hysteresis on a one-channel map's region. Values below low are zeroed in the map itself, and
// pixels at or above high seed S. The seeds are eroded twice by 3 x 3 and twice by a cross, so
// only seeds deep inside strong areas survive. Growth passes then spread them over connected
// nonzero map pixels, and the result, with map values where accepted and 0 elsewhere, replaces the
// map as a compact w x h image. Returns false on an invalid map, a failed seed allocation or a
// failed erosion.
bool CGhostProcessFilter::CheckThre(ByteImage* map, int low, int high, const char* dumpSuffix) {
    if (map == nullptr || map->m_pData == nullptr || map->m_nDim != 1 || map->m_nHeight <= 0 ||
        RegionW(*map) <= 0 || RegionH(*map) <= 0) {
        printf("CheckThre: missing, empty or multi-channel map\n");
        return false;
    }
    const int w = RegionW(*map), h = RegionH(*map);
    if (bDumpDebug) ghostutil::DumpNamed(*map, "GhostDump/CheckThre%s_bf.bmp", dumpSuffix);
    for (int r = 0; r < h; ++r) CutLowRow(ClampedRow(*map, r), w, low);
    CGrayImage S;
    if (!ReallocGrayImage(&S, w, h)) return false;
    for (int r = 0; r < h; ++r) SeedRow(ClampedRow(*map, r), S.m_pData + (int64_t)r * w, w, high);
    if (!m_MorphologyFilter.BinaryErode3x3Buffer(&S, &S) || !m_MorphologyFilter.BinaryErode3x3Buffer(&S, &S) ||
        !m_MorphologyFilter.BinaryErodeCrossBuffer(&S, &S) || !m_MorphologyFilter.BinaryErodeCrossBuffer(&S, &S)) {
        printf("CheckThre: seed erosion failed\n");
        return false;
    }
    for (int r = 0; r < h; ++r) {
        const uint8_t* m = ClampedRow(*map, r);
        uint8_t* s = S.m_pData + (int64_t)r * w;
        // Surviving seeds take the map value, so accepted pixels carry the map's intensity; a
        // nonzero S is what GrowPass treats as accepted.
        for (int x = 0; x < w; ++x) s[x] = s[x] == 255 ? m[x] : 0;
    }
    const ByteImage& mref = *map;
    auto mapRow = [&mref](int y) { return ClampedRow(mref, y); };
    const int maxIt = nMaxCheckThreIt;
    int it = 0;
    bool changed;
    // The do-while runs at least one forward-backward pair, even when nMaxCheckThreIt is 0 or
    // less. Otherwise it stops after the first pair that changes nothing, or after nMaxCheckThreIt
    // pairs. Example: with a limit of 3 and changes in every pair, it ends with it = 3.
    do {
        changed = GrowPass(S.m_pData, w, h, mapRow, +1);
        changed = GrowPass(S.m_pData, w, h, mapRow, -1) || changed;
        ++it;
    } while (changed && it < maxIt);
    printf("CheckThre Iteration=%d \n", it);
    if (bDumpDebug) ghostutil::DumpNamed(S, "GhostDump/CheckThre%s_Aft.bmp", dumpSuffix);
    if (!ReallocGrayImage(map, w, h)) return true;  // the map is left empty, as its resizing says
    std::memcpy(map->m_pData, S.m_pData, (size_t)w * h);
    return true;
}

namespace {

// AllAbove holds when all three channels are strictly above t. Weak holds when all three band
// responses are smaller than t in magnitude.
inline bool AllAbove(const uint8_t* p, int t) { return p[0] > t && p[1] > t && p[2] > t; }
inline bool Weak(const int16_t* p, int t) { return std::abs(p[0]) < t && std::abs(p[1]) < t && std::abs(p[2]) < t; }

}  // namespace

// Refines a ghost map over its region in five steps: it smooths both levels, optionally closes the
// map, and optionally fades it where the smoothed bright level is very bright. It then applies
// CheckThre hysteresis and peels border pixels in flat, bright areas with alternating forward and
// backward passes. Returns false on invalid inputs or when the smoothing or CheckThre fails.
bool CGhostProcessFilter::RefineGhost(ByteImage* map, const CMultiChannelImage& bandDark,
                                      const CMultiChannelImage& bandBright, const CRGBYUVImage& dark,
                                      const CRGBYUVImage& bright, int maxIt, const char* dumpSuffix) {
    if (map == nullptr || map->m_pData == nullptr || map->m_nDim != 1 || map->m_nHeight <= 0) {
        printf("RefineGhost: missing or multi-channel map\n");
        return false;
    }
    const int w = RegionW(*map), h = RegionH(*map);
    if (w <= 0 || h <= 0 || bandDark.m_nDim != 3 || bandBright.m_nDim != 3 || dark.m_nDim != 3 ||
        bright.m_nDim != 3 || !ghostutil::Covers(bandDark, w, h) || !ghostutil::Covers(bandBright, w, h) ||
        !ghostutil::Covers(dark, w, h) || !ghostutil::Covers(bright, w, h)) {
        printf("RefineGhost: levels must be three-channel and cover the %d x %d map\n", w, h);
        return false;
    }
    // Smoothed copies of the two levels (the smoothing reads the level's region and writes a
    // compact copy of it).
    CRGBYUVImage SD, SB;
    if (!SmoothImage_opt(&dark, &SD, true) || !SmoothImage_opt(&bright, &SB, true)) {
        printf("RefineGhost: smoothing of the levels failed\n");
        return false;
    }
    if (bCloseBfRefine) {
        if (nGhostCloseIter > 0) CloseGhostMask(map, nGhostCloseIter);
        if (bDumpDebug) ghostutil::DumpNamed(*map, "GhostDump/GhostClose_%s.bmp", dumpSuffix);
    }
    if (bDumpDebug) {
        ghostutil::DumpNamed(dark, "GhostDump/Blur_%s_dark.bmp", dumpSuffix, true);
        ghostutil::DumpNamed(bright, "GhostDump/Blur_%s_bright.bmp", dumpSuffix, true);
    }
    if (bSaturateNoGhostEnable) {
        const int lim = nGhostLimit[1];
        for (int r = 0; r < h; ++r) {
            uint8_t* m = ClampedRow(*map, r);
            const uint8_t* sb = SB.m_pData + (int64_t)r * SB.m_nStride * 3;
            for (int x = 0; x < w; ++x) {
                // L is a 2 : 9 : 5 weighted luma, divided by 16, of the smoothed bright level. For
                // v from 1 to 31 the map is scaled by (32 - v) / 32; beyond that it is cleared.
                // Example: all channels at 200 give L = 200; with a limit of 180, v = 20, and a
                // map value of 200 becomes (200 * 12) >> 5 = 75.
                const int L = (2 * sb[3 * x] + 9 * sb[3 * x + 1] + 5 * sb[3 * x + 2]) >> 4;
                const int v = L - lim;
                if (v > 0) m[x] = v > 31 ? 0 : (uint8_t)((m[x] * (32 - v)) >> 5);
            }
        }
    }
    if (bDumpDebug) ghostutil::DumpNamed(*map, "Ghostdump/Ghost_%s_bf_Refine.bmp", dumpSuffix);
    if (!CheckThre(map, nCheckThre[0], nCheckThre[1], dumpSuffix)) return false;

    // CheckThre left the map compact and whole, w x h.
    uint8_t* M = map->m_pData;
    const int thr = nGhostBinaryThresh, edgeTh = nRefineGhostEdgeTh, brTh = nRefineGhostBrTh;
    auto peelable = [&](int y, int x) {
        const int16_t* a = ghostutil::Row(bandDark, y) + 3 * x;
        const int16_t* b = ghostutil::Row(bandBright, y) + 3 * x;
        // SD and SB are indexed from row 0 through their own strides because the smoothing wrote
        // compact copies, while the bands are read through their regions.
        const uint8_t* sd = SD.m_pData + ((int64_t)y * SD.m_nStride + x) * 3;
        const uint8_t* sb = SB.m_pData + ((int64_t)y * SB.m_nStride + x) * 3;
        return Weak(a, edgeTh) && Weak(b, edgeTh) && (AllAbove(sd, brTh) || AllAbove(sb, brTh));
    };
    // One pass; dir +1 forward (neighbours left, up-left, up, up-right), -1 backward.
    auto pass = [&](int dir) {
        bool changed = false;
        const int y0 = dir > 0 ? 0 : h - 1, x0 = dir > 0 ? 0 : w - 1;
        for (int k = 0; k < h; ++k) {
            const int y = y0 + dir * k;
            uint8_t* row = M + (int64_t)y * w;
            const uint8_t* prev = k > 0 ? M + (int64_t)(y - dir) * w : nullptr;
            for (int j = (k == 0 ? 1 : 0); j < w; ++j) {
                const int x = x0 + dir * j;
                if (row[x] <= thr) continue;
                // A pixel is peeled only when none of its already visited neighbours is above thr,
                // so only the border met first in scan order goes. Clearing it lets the next pixel
                // along the row qualify in the same pass.
                if (j > 0 && row[x - dir] > thr) continue;
                if (prev) {
                    const int xl = x - dir, xr = x + dir;
                    if (prev[x] > thr || (xl >= 0 && xl < w && prev[xl] > thr) || (xr >= 0 && xr < w && prev[xr] > thr))
                        continue;
                }
                if (!peelable(y, x)) continue;
                row[x] = 0;
                changed = true;
            }
        }
        return changed;
    };
    int it = 0;
    // A negative maxIt skips peeling and reports 0. Otherwise at most maxIt + 1 pairs run, since
    // the test is it <= maxIt; for example, maxIt 0 gives one pair.
    if (maxIt >= 0) {
        bool changed;
        do {
            changed = pass(+1);
            changed = pass(-1) || changed;
            ++it;
        } while (changed && it <= maxIt);
    }
    printf("RefineGhostIteration=%d\n", it);
    return true;
}
