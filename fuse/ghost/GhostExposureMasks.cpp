// Exposure masks of a pair of neighbouring exposures (dark and clipped areas, tone
// contradictions), the large-window correlation decision and the combination of the pair masks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"

using ghostutil::Covers;
using ghostutil::RegionH;
using ghostutil::RegionLuma;
using ghostutil::RegionW;
using ghostutil::Row;

namespace {

// Rejects an empty region and any image flagged as not covering it, and prints op. The caller
// evaluates all coverage flags before the call.
bool Check(const char* op, int W, int H, std::initializer_list<bool> covered) {
    if (W <= 0 || H <= 0) {
        printf("%s: empty region\n", op);
        return false;
    }
    for (bool c : covered)
        if (!c) {
            printf("%s: images of different region sizes\n", op);
            return false;
        }
    return true;
}

}  // namespace

// Builds temporary luma planes of both exposures over the region of colS and hands them to the
// overload below.
bool CGhostProcessFilter::RemoveExposedAreasRGB(const CRGBYUVImage& colS, const CRGBYUVImage& colS1,
                                                ByteImage* maskRGB, ByteImage* maskY) const {
    const int W = RegionW(colS), H = RegionH(colS);
    if (maskRGB == nullptr || maskY == nullptr || colS.m_pData == nullptr || colS.m_nDim != 3 ||
        colS1.m_nDim != 3 ||
        !Check("RemoveExposedAreasRGB", W, H, {Covers(colS1, W, H), Covers(*maskRGB, W, H), Covers(*maskY, W, H)}))
        return false;
    CGrayImage yS, yS1;
    if (!RegionLuma(colS, W, H, &yS) || !RegionLuma(colS1, W, H, &yS1)) return false;
    return RemoveExposedAreasRGB(colS, colS1, yS, yS1, maskRGB, maskY);
}

// In maskRGB, marks pixels where any channel of colS is below the dark threshold (when bDarkAtPrev
// is 1) or any channel of colS1 is above the overexposure threshold (when bExposedAtCur is 1).
// maskY applies the same tests to the luma planes. Pixels are only ever set to 255, never cleared,
// so earlier marks stay.
bool CGhostProcessFilter::RemoveExposedAreasRGB(const CRGBYUVImage& colS, const CRGBYUVImage& colS1,
                                                const ByteImage& yS, const ByteImage& yS1, ByteImage* maskRGB,
                                                ByteImage* maskY) const {
    const int W = RegionW(colS), H = RegionH(colS);
    if (maskRGB == nullptr || maskY == nullptr || colS.m_pData == nullptr || colS.m_nDim != 3 ||
        colS1.m_nDim != 3 || yS.m_pData == nullptr || yS1.m_pData == nullptr ||
        !Check("RemoveExposedAreasRGB", W, H,
               {Covers(colS1, W, H), Covers(yS, W, H), Covers(yS1, W, H), Covers(*maskRGB, W, H),
                Covers(*maskY, W, H)}))
        return false;
    const int dark = nDeghostHistDarkThres, over = nDeghostHistOverExposedThres;
    // The flags are compared with 1, so any other non-zero value disables its test.
    const bool atPrev = bDarkAtPrev == 1, atCur = bExposedAtCur == 1;
    for (int y = 0; y < H; ++y) {
        const uint8_t* p = Row(colS, y);
        const uint8_t* q = Row(colS1, y);
        const uint8_t* ly = Row(yS, y);
        const uint8_t* ly1 = Row(yS1, y);
        uint8_t* mr = Row(*maskRGB, y);
        uint8_t* my = Row(*maskY, y);
        for (int x = 0; x < W; ++x) {
            const uint8_t* P = p + 3 * x;
            const uint8_t* Q = q + 3 * x;
            const bool dk = P[0] < dark || P[1] < dark || P[2] < dark;
            const bool ov = Q[0] > over || Q[1] > over || Q[2] > over;
            if ((atPrev && dk) || (atCur && ov)) mr[x] = 255;
            if ((atPrev && ly[x] < dark) || (atCur && ly1[x] > over)) my[x] = 255;
        }
    }
    return true;
}

// Clears from the correlation mask Gw the pixels where lumaS1 is clipped or lumaS is dark. The
// matching flag, bOverExposedisGhost or bOverDarkisGhost, can keep those pixels.
bool CGhostProcessFilter::RemoveExposedFromCorrelation(const ByteImage& lumaS, const ByteImage& lumaS1, ByteImage* Gw,
                                                       int pair) const {
    const int W = RegionW(lumaS), H = RegionH(lumaS);
    if (Gw == nullptr || lumaS.m_pData == nullptr ||
        !Check("RemoveExposedFromCorrelation", W, H, {Covers(lumaS1, W, H), Covers(*Gw, W, H)}))
        return false;
    // sat and dk record which rule cleared a pixel and feed only the debug dumps.
    CGrayImage sat, dk;
    if (!AllocNewGrayImage(&sat, W, H) || !AllocNewGrayImage(&dk, W, H)) return false;
    std::memset(sat.m_pData, 0, (size_t)W * H);
    std::memset(dk.m_pData, 0, (size_t)W * H);
    const int dark = nDeghostHistDarkThres, over = nDeghostHistOverExposedThres;
    for (int y = 0; y < H; ++y) {
        const uint8_t* a = Row(lumaS, y);
        const uint8_t* b = Row(lumaS1, y);
        uint8_t* g = Row(*Gw, y);
        for (int x = 0; x < W; ++x) {
            if (bOverExposedisGhost == 0 && b[x] > over) {
                sat.m_pData[(int64_t)y * W + x] = 255;
                g[x] = 0;
            }
            if (bOverDarkisGhost == 0 && a[x] < dark) {
                dk.m_pData[(int64_t)y * W + x] = 255;
                g[x] = 0;
            }
        }
    }
    if (bDumpDebug) {
        ghostutil::DumpGray(sat, "GhostDump/CorrRemoveMaskSaturated%d.bmp", pair);
        ghostutil::DumpGray(dk, "GhostDump/CorrRemoveMaskDark%d.bmp", pair);
        ghostutil::DumpGray(*Gw, "GhostDump/CorrRemove_after%d.bmp", pair);
    }
    return true;
}

// Marks a pixel 255 as soon as one channel of colS1 and mappedS differs by more than
// nGhostHistogramThreshold. Unmarked pixels keep their earlier value.
bool CGhostProcessFilter::DetectHistogramGhost(const CRGBYUVImage& colS1, const CRGBYUVImage& mappedS,
                                               ByteImage* Lw) const {
    const int W = RegionW(colS1), H = RegionH(colS1);
    if (Lw == nullptr || colS1.m_pData == nullptr ||
        !Check("DetectHistogramGhost", W, H, {Covers(mappedS, W, H), Covers(*Lw, W, H)}))
        return false;
    const int t = nGhostHistogramThreshold;
    for (int y = 0; y < H; ++y) {
        const uint8_t* p = Row(colS1, y);
        const uint8_t* q = Row(mappedS, y);
        uint8_t* l = Row(*Lw, y);
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < 3; ++k)
                if (std::abs(p[3 * x + k] - q[3 * x + k]) > t) {
                    l[x] = 255;
                    break;
                }
    }
    return true;
}

// Clears Lw wherever the variance mask built from the two variance images is non-zero. The region
// is taken from Lw.
bool CGhostProcessFilter::RemoveTexturedAreas(ByteImage* Lw, const CMultiChannelImage& varS,
                                              const CMultiChannelImage& varS1) const {
    if (Lw == nullptr) return false;
    const int W = RegionW(*Lw), H = RegionH(*Lw);
    if (!Check("RemoveTexturedAreas", W, H, {Covers(varS, W, H), Covers(varS1, W, H)})) return false;
    CGrayImage vm;
    if (!BuildVarianceMask(varS, varS1, &vm, nGhostVarianceThreshold)) return false;
    for (int y = 0; y < H; ++y) {
        const uint8_t* v = Row(vm, y);
        uint8_t* l = Row(*Lw, y);
        for (int x = 0; x < W; ++x)
            if (v[x]) l[x] = 0;
    }
    return true;
}

// Decides each pixel on the first channel that matches a rule, in this order: dark in colS; dark
// in colS1 against a brighter colS; clipped in colS1; clipped in colS against an unclipped colS1.
// The break keeps later channels from overriding that decision.
bool CGhostProcessFilter::RemoveExposedAndDarkAreas(const CRGBYUVImage& colS, const CRGBYUVImage& colS1,
                                                    ByteImage* Lw) const {
    const int W = RegionW(colS), H = RegionH(colS);
    if (Lw == nullptr || colS.m_pData == nullptr ||
        !Check("RemoveExposedAndDarkAreas", W, H, {Covers(colS1, W, H), Covers(*Lw, W, H)}))
        return false;
    const int dark = nDeghostHistDarkThres, over = nDeghostHistOverExposedThres,
              buff = nDeghostHistBuff_LongExposurePixelIsSmaller;
    for (int y = 0; y < H; ++y) {
        const uint8_t* p = Row(colS, y);
        const uint8_t* q = Row(colS1, y);
        uint8_t* l = Row(*Lw, y);
        for (int x = 0; x < W; ++x) {
            for (int k = 0; k < 3; ++k) {
                const int P = p[3 * x + k], Q = q[3 * x + k];
                // A dark channel ends the test even when bOverDarkisGhost keeps the pixel, so
                // later channels cannot mark it 155.
                if (P < dark) {
                    if (!bOverDarkisGhost) l[x] = 0;
                    break;
                }
                // With dark 10 and buff 20, P = 100 and Q = 5 give |5 - 100| = 95 > 20, so the
                // pixel becomes 155. Pixels that match no rule keep their value.
                if (Q < dark && P > dark && std::abs(Q - P) > buff) {
                    l[x] = 155;
                    break;
                }
                if (Q > over) {
                    if (!bOverExposedisGhost) l[x] = 0;
                    break;
                }
                if (P > over && Q < over && std::abs(Q - P) > buff) {
                    l[x] = 155;
                    break;
                }
            }
        }
    }
    return true;
}

// Marks a pixel when a channel of colS is below the dark threshold and differs from mappedS1 by
// more than nUnderExposedDetectThres, but only if the colS RGB sum is at most 150. With dark 10
// and threshold 15, P = (4, 30, 40) and Q0 = 30 give |4 - 30| = 26 and a sum of 74, so the pixel
// is marked.
bool CGhostProcessFilter::DetectUnderExposedGhost(const CRGBYUVImage& colS, const CRGBYUVImage& mappedS1,
                                                  ByteImage* Lw, int pair) const {
    const int W = RegionW(colS), H = RegionH(colS);
    if (Lw == nullptr || colS.m_pData == nullptr ||
        !Check("DetectUnderExposedGhost", W, H, {Covers(mappedS1, W, H), Covers(*Lw, W, H)}))
        return false;
    CGrayImage dbg;
    if (!AllocNewGrayImage(&dbg, W, H)) return false;
    std::memset(dbg.m_pData, 0, (size_t)W * H);
    const int dark = nDeghostHistDarkThres, t = nUnderExposedDetectThres;
    for (int y = 0; y < H; ++y) {
        const uint8_t* p = Row(colS, y);
        const uint8_t* q = Row(mappedS1, y);
        uint8_t* l = Row(*Lw, y);
        for (int x = 0; x < W; ++x) {
            const uint8_t* P = p + 3 * x;
            const uint8_t* Q = q + 3 * x;
            bool hit = false;
            for (int k = 0; k < 3; ++k) hit = hit || (P[k] < dark && std::abs(P[k] - Q[k]) > t);
            if (hit && P[0] + P[1] + P[2] <= 150) {
                l[x] = 255;
                dbg.m_pData[(int64_t)y * W + x] = 255;
            }
        }
    }
    if (bDumpDebug) ghostutil::DumpGray(dbg, "GhostDump/hist_UD_threshedDiff%d.bmp", pair);
    return true;
}

// Marks a pixel when a channel clipped in colS1 differs from mappedS by more than
// nOverExposedDetectThres, unless some channel is clipped in both images.
bool CGhostProcessFilter::DetectOverExposedGhost(const CRGBYUVImage& colS1, const CRGBYUVImage& mappedS, ByteImage* Lw,
                                                 int pair) const {
    const int W = RegionW(colS1), H = RegionH(colS1);
    if (Lw == nullptr || colS1.m_pData == nullptr ||
        !Check("DetectOverExposedGhost", W, H, {Covers(mappedS, W, H), Covers(*Lw, W, H)}))
        return false;
    CGrayImage dbg;
    if (!AllocNewGrayImage(&dbg, W, H)) return false;
    std::memset(dbg.m_pData, 0, (size_t)W * H);
    const int over = nDeghostHistOverExposedThres, t = nOverExposedDetectThres;
    for (int y = 0; y < H; ++y) {
        const uint8_t* p = Row(colS1, y);
        const uint8_t* q = Row(mappedS, y);
        uint8_t* l = Row(*Lw, y);
        for (int x = 0; x < W; ++x) {
            const uint8_t* P = p + 3 * x;
            const uint8_t* Q = q + 3 * x;
            bool both = false, hit = false;
            for (int k = 0; k < 3; ++k) {
                // Both tests are gathered over all three channels, so one channel clipped in both
                // images vetoes a hit found in another channel.
                both = both || (P[k] > over && Q[k] > over);
                hit = hit || (P[k] > over && std::abs(P[k] - Q[k]) > t);
            }
            if (!both && hit) {
                l[x] = 255;
                dbg.m_pData[(int64_t)y * W + x] = 255;
            }
        }
    }
    if (bDumpDebug) ghostutil::DumpGray(dbg, "GhostDump/hist_OE_threshedDiff%d.bmp", pair);
    return true;
}

// Marks 155 where lumaS is brighter than lumaS1 by more than the buffer. The bytes are promoted to
// int, so a = 200, b = 150 with buff 20 gives 50 and marks the pixel, while a = 150, b = 200 gives
// -50 and does not.
bool CGhostProcessFilter::AddConfirmedGhostRegions(const ByteImage& lumaS, const ByteImage& lumaS1,
                                                   ByteImage* Lw) const {
    const int W = RegionW(lumaS), H = RegionH(lumaS);
    if (Lw == nullptr || lumaS.m_pData == nullptr ||
        !Check("AddConfirmedGhostRegions", W, H, {Covers(lumaS1, W, H), Covers(*Lw, W, H)}))
        return false;
    const int buff = nDeghostHistBuff_LongExposurePixelIsSmaller;
    for (int y = 0; y < H; ++y) {
        const uint8_t* a = Row(lumaS, y);
        const uint8_t* b = Row(lumaS1, y);
        uint8_t* l = Row(*Lw, y);
        for (int x = 0; x < W; ++x)
            if (a[x] - b[x] > buff) l[x] = 155;
    }
    return true;
}

// Rebuilds Gw from scratch by sorting each pixel into three zones of the exposure mask: outside
// it, inside it, and the ring its dilation adds. Each zone has its own threshold test and mark
// value (255, 100 or 155). The zone masks and hit masks are kept only for the debug dumps.
bool CGhostProcessFilter::LargeWinCorrelation(const ByteImage& cs, const ByteImage& cl, const ByteImage& exposureY,
                                              ByteImage* Gw, const ByteImage& vs, const ByteImage& vl, int pair) {
    const int W = RegionW(cs), H = RegionH(cs);
    if (Gw == nullptr || cs.m_pData == nullptr || Gw->m_pData == nullptr ||
        !Check("LargeWinCorrelation", W, H,
               {Covers(cl, W, H), Covers(exposureY, W, H), Covers(*Gw, W, H), Covers(vs, W, H), Covers(vl, W, H)}))
        return false;
    CGrayImage dil, transitR, normalR, exposedG, transitG, normalG;
    for (CGrayImage* m : {&dil, &transitR, &normalR, &exposedG, &transitG, &normalG}) {
        if (!AllocNewGrayImage(m, W, H)) return false;
        std::memset(m->m_pData, 0, (size_t)W * H);
    }
    // Dilation of the region of the exposure mask: 3 x 3 square, then the plus shape in place.
    CGrayImage expo;
    if (!AllocNewGrayImage(&expo, W, H)) return false;
    // exposureY is copied row by row into a buffer of width W, so the dilation sees only the
    // region.
    for (int y = 0; y < H; ++y) std::memcpy(expo.m_pData + (int64_t)y * W, Row(exposureY, y), (size_t)W);
    if (m_MorphologyFilter.Dilate3x3Ring(&expo, &dil)) m_MorphologyFilter.DilateCross_opt(&dil, &dil);
    if (bDumpDebug) ghostutil::DumpGray(exposureY, "GhostDump/CorrLargeWinOverExposedMask%d.bmp", pair);
    // Gw is cleared over its whole allocation, padding included, so pixels that fail every test
    // end up 0.
    std::memset(Gw->m_pData, 0, (size_t)Gw->m_nStride * Gw->m_nAllocHeight * Gw->m_nDim);
    const int tn = nGhostCorrelationThreshold_normal, te = nGhostCorrelationLargeWinThres_ExposedRegion,
              tt = nGhostCorrelationLargeWinThres_NearOverExposedRegion;
    for (int y = 0; y < H; ++y) {
        const uint8_t* s = Row(cs, y);
        const uint8_t* l = Row(cl, y);
        const uint8_t* m = expo.m_pData + (int64_t)y * W;
        const uint8_t* d = Row(dil, y);
        const uint8_t* a = Row(vs, y);
        const uint8_t* b = Row(vl, y);
        uint8_t* g = Row(*Gw, y);
        const int64_t o = (int64_t)y * W;
        for (int x = 0; x < W; ++x) {
            // Dilation changes the mask only next to its border, so d == m means a pixel inside or
            // outside the mask. Mask values other than 0 or 255 with d == m get no mark.
            if (d[x] == m[x]) {
                if (m[x] == 0) {
                    normalR.m_pData[o + x] = 255;
                    // Outside the mask, a pixel is marked 255 when cs is below the normal
                    // threshold and vs is 255.
                    if (s[x] < tn && a[x] == 255) {
                        g[x] = 255;
                        normalG.m_pData[o + x] = 255;
                    }
                } else if (m[x] == 255) {
                    // Inside the mask, a pixel is marked 100 when cl is below te and both vs and
                    // vl are 255.
                    if (a[x] == 255 && l[x] < te && b[x] == 255) {
                        g[x] = 100;
                        exposedG.m_pData[o + x] = 255;
                    }
                }
            } else {
                // Ring pixels are tested with cl against the near-overexposed threshold and are
                // marked 155.
                transitR.m_pData[o + x] = 255;
                if (l[x] < tt && a[x] == 255 && b[x] == 255) {
                    g[x] = 155;
                    transitG.m_pData[o + x] = 255;
                }
            }
        }
    }
    if (bDumpDebug) {
        ghostutil::DumpGray(exposedG, "GhostDump/CorrLargeWinOverexposed%d.bmp", pair);
        ghostutil::DumpGray(transitG, "GhostDump/CorrLargeWinTransit%d.bmp", pair);
        ghostutil::DumpGray(normalG, "GhostDump/CorrLargeWinNormal%d.bmp", pair);
        ghostutil::DumpGray(transitR, "GhostDump/CorrLargeWinTransitMask%d.bmp", pair);
        ghostutil::DumpGray(normalR, "GhostDump/CorrLargeWinNormalMask%d.bmp", pair);
    }
    return true;
}

// ORs every pair's Gw and Lw into ghost: a pixel becomes 255 when any mask of any pair is
// non-zero, and otherwise keeps its earlier value. N counts exposures, which gives N - 1 pairs,
// and fewer than two exposures return true without touching ghost.
bool CGhostProcessFilter::combineGwGl(const ByteImage* const* Gw, const ByteImage* const* Lw, ByteImage* ghost,
                                      int N) const {
    if (Gw == nullptr || Lw == nullptr || ghost == nullptr) {
        printf("combineGwGl: missing mask array or ghost map\n");
        return false;
    }
    // The mask arrays hold at most eight pairs.
    const int P = N < 2 ? 0 : std::min(N - 1, 8);
    if (P < 1) return true;
    if (Gw[0] == nullptr || Gw[0]->m_pData == nullptr) {
        printf("combineGwGl: missing mask\n");
        return false;
    }
    // The region of Gw[0] sets the size that every other mask and ghost must cover.
    const int W = RegionW(*Gw[0]), H = RegionH(*Gw[0]);
    for (int k = 0; k < P; ++k)
        if (Gw[k] == nullptr || Lw[k] == nullptr || !Covers(*Gw[k], W, H) || !Covers(*Lw[k], W, H)) {
            printf("combineGwGl: mask of pair %d missing or of a different region size\n", k);
            return false;
        }
    if (!Covers(*ghost, W, H)) {
        printf("combineGwGl: ghost map smaller than the masks\n");
        return false;
    }
    for (int y = 0; y < H; ++y) {
        uint8_t* o = Row(*ghost, y);
        for (int k = 0; k < P; ++k) {
            const uint8_t* g = Row(*Gw[k], y);
            const uint8_t* l = Row(*Lw[k], y);
            for (int x = 0; x < W; ++x)
                if (g[x] | l[x]) o[x] = 255;
        }
    }
    return true;
}
