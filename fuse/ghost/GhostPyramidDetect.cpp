// Pyramid ghost detection of one exposure pair (coarse to fine over band-pass pyramids), the
// whole-burst driver that runs the pairs one after the other, and the parallel pair loops.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/ghost/GhostRenderStages.h"
#include "fuse/ghost/GhostStageUtil.h"
#include "fuse/resample/PyramidUpScaleFilter.h"

using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Row;

namespace {

// Dump name from a format with the pair suffix and up to two integers.
bool DumpName(char (&path)[256], const char* fmt, const char* suffix, int a = 0, int b = 0) {
    // snprintf returns the length the full name would need, so a result of 256 or more means the
    // name was cut short. A negative result means formatting failed. In both cases no file is
    // written rather than one under a truncated name.
    const int len = snprintf(path, sizeof(path), fmt, suffix != nullptr ? suffix : "", a, b);
    if (len < 0 || len >= (int)sizeof(path)) {
        printf("ghost dump: name too long, dump skipped\n");
        return false;
    }
    return true;
}

// Colour images go through SaveBMP and one-channel images through SaveGrayBMP. A name that
// DumpName rejects writes nothing.
template <class Img>
void DumpImage(const Img& img, bool colour, const char* fmt, const char* suffix, int a = 0, int b = 0) {
    char path[256];
    if (!DumpName(path, fmt, suffix, a, b)) return;
    if (colour)
        img.SaveBMP(path);
    else
        img.SaveGrayBMP(path);
}

// dst = the top-left w x h of src doubled with the bilinear 8-bit kernel.
bool UpScaleCrop(CGaussianPyramid2& k, const CGrayImage& src, CGrayImage* dst, int w, int h, bool mask) {
    // The result is cropped because doubling a coarse level can be larger than the finer level. A
    // 188-row level doubles to 376 rows, and for a 375-row target the last row is dropped.
    CGrayImage up;
    const int sw = RegionW(src), sh = RegionH(src);
    if (mask) {
        if (!CPyramidUpScaleFilter::UpScaleMask2x(k, src, &up, false, false)) return false;
    } else {
        // The bilinear kernel takes a bare data pointer and a width, so the sw x sh region is
        // first copied row by row into a buffer whose rows are exactly sw bytes apart.
        CGrayImage packed;
        if (!ReallocGrayImage(&packed, sw, sh) || !ReallocGrayImage(&up, 2 * sw, 2 * sh)) return false;
        for (int y = 0; y < sh; ++y) memcpy(Row(packed, y), Row(src, y), (size_t)sw);
        if (!k.UpScaleByteImageBilinear_opt(packed.m_pData, up.m_pData, sw, sh, 1, false)) return false;
    }
    // Fails when the doubled image is smaller than the requested w x h, as well as when dst cannot
    // be resized. Only the top-left w x h of the doubled image is copied.
    if (RegionW(up) < w || RegionH(up) < h || !ReallocGrayImage(dst, w, h)) return false;
    for (int y = 0; y < h; ++y) memcpy(Row(*dst, y), Row(up, y), (size_t)w);
    return true;
}

// Clamps the configured start level to 0..8. Level 8 still indexes the per-level threshold arrays
// at 7, because those lookups clamp to 0..7.
int StartLevel(int L) { return std::min(std::max(L, 0), 8); }

}  // namespace

namespace {

// Runs a row kernel as the body of a team; false when it refused its images (every member gives
// the same answer).
template <class Kernel>
bool RunRowKernel(Kernel kernel) {
    // Every team member calls the kernel. A refusal from any one member makes the whole run report
    // false. The flag is only ever raised, so the order in which members store it does not matter.
    std::atomic<bool> refused{false};
    xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) {
        if (!kernel()) refused.store(true, std::memory_order_relaxed);
    });
    return !refused.load();
}

// The steps both level difference maps share, at the w x h size of the matched image: the
// four-channel feature image built by `features` (F, row kernels run in the team), smoothed
// when bDiffHVFilterEnable is 1, the 8-bit score written by `score` into diff (resized when its
// region differs), then the finishing filters. The score kernels take the brighter exposure
// first and the unmapped darker one second: the score is 0 where the darker exposure is below the
// lower intensity limit or the brighter one above the upper limit. A kernel that refuses its
// images (one narrower than the matched level) fails the map: nothing is smoothed or scored from
// a feature image it did not write.
template <class Features, class Score>
bool LevelDifference(CGhostProcessFilter* f, int w, int h, CGhostProcessFilter::ByteImage* diff, Features features,
                     Score score) {
    // F has four 16-bit channels at the matched image's size. The limits set below are what the
    // smoothing and score kernels see as the value range of F.
    CMultiChannelImage F;
    if (diff == nullptr || w <= 0 || h <= 0 || !ResizeShortImage(&F, w, h, 4)) return false;
    F.m_nMaxValue = 32767;
    F.m_nMinValue = 0;
    F.m_nBitDepth = 8;
    // Stops before smoothing or scoring, so a feature image the kernel refused to fill is never
    // read.
    if (!RunRowKernel([&] { return features(&F); })) return false;
    if (f->bDiffHVFilterEnable == 1 && !ghoststage::SmoothShortChannels(f, &F, true)) return false;
    // diff is reallocated only when its region differs from w x h. A diff reused from the previous
    // level of the same size keeps its buffer.
    if ((RegionW(*diff) != w || RegionH(*diff) != h) && !ReallocGrayImage(diff, w, h)) return false;
    if (!RunRowKernel([&] { return score(F); })) return false;
    return f->FinishDifferenceMap(diff);
}

}  // namespace

bool CGhostProcessFilter::LevelDifferenceMap(const CMultiChannelImage& edgeDark, const CMultiChannelImage& edgeBright,
                                             const CRGBYUVImage& matchedDark, const CRGBYUVImage& bright,
                                             const CRGBYUVImage& unmappedDark, ByteImage* diff, int level) {
    // The drivers set it before their pair loops, so concurrent pairs only read it here.
    if (bDiffSelect != 2) bDiffSelect = 2;
    // Level indices above 7 share the level-7 thresholds, and negative levels use level 0. For
    // example, level 8 reads nEdgeTh[7], nDiffEThre[7] and the other tables at index 7.
    const int i = std::min(std::max(level, 0), 7);
    const int w = RegionW(matchedDark), h = RegionH(matchedDark);
    return LevelDifference(
        this, w, h, diff,
        [&](CMultiChannelImage* F) {
            // The edge features compare the tone-mapped darker image with the brighter one at this
            // level. The trailing 3 is the channel count; the one-channel variant passes 1.
            return GhostEdgeFeaturesRGB(edgeDark, edgeBright, matchedDark, bright, F, nEdgeTh[i], nDiffEThre[i],
                                        nDiffBrThre[i], w, h, 3);
        },
        [&](const CMultiChannelImage& F) {
            // The second threshold set (nDiffEThre2, nDiffBrThre2) applies here. The intensity
            // limits are checked on the unmapped darker exposure, not the tone-mapped one.
            return GhostScoreRGB(F, bright, unmappedDark, diff, nDiffEThre2[i], nDiffBrThre2[i], w, h, 3);
        });
}

bool CGhostProcessFilter::LevelDifferenceMapGray(const CMultiChannelImage& edgeDark,
                                                 const CMultiChannelImage& edgeBright, const ByteImage& matchedDark,
                                                 const ByteImage& bright, const ByteImage& unmappedDark,
                                                 ByteImage* diff, int level) {
    if (bDiffSelect != 2) bDiffSelect = 2;
    const int i = std::min(std::max(level, 0), 7);
    const int w = RegionW(matchedDark), h = RegionH(matchedDark);
    return LevelDifference(
        this, w, h, diff,
        [&](CMultiChannelImage* F) {
            return GhostEdgeFeaturesGray(edgeDark, edgeBright, matchedDark, bright, F, nEdgeTh[i], nDiffEThre[i],
                                         nDiffBrThre[i], w, h, 1);
        },
        [&](const CMultiChannelImage& F) {
            return GhostScoreGray(F, bright, unmappedDark, diff, nDiffEThre2[i], nDiffBrThre2[i], w, h, 1);
        });
}

bool CGhostProcessFilter::FinishDifferenceMap(ByteImage* diff) {
    // Smoothing writes in place, and a failed smoothing fails the whole difference map.
    if (bDiffFinalFilterEnable == 1 && !SmoothGrayImage_opt(diff, diff, true)) return false;
    // With erosion enabled, a 5x5 closing first fills small gaps. A 3x3 square or a cross erosion
    // then trims the result; the square is chosen only when bErodeSqaureEnable is 1.
    if (bErodeDiffEnable == 1) {
        CloseGhostMask5x5(diff);
        const bool ok = bErodeSqaureEnable == 1 ? m_MorphologyFilter.BinaryErode3x3(diff, diff)
                                                : m_MorphologyFilter.BinaryErodeCross(diff, diff);
        if (!ok) return false;
    }
    return true;
}

namespace {

// The steps shared by the colour and one-channel pair detectors; Img is the level image type.
template <class Img, class Diff>
bool PyramidSteps(CGhostProcessFilter& f, const Img* matchedDark, const Img* bright, const Img* unmappedDark,
                  const Img* unmappedBright, const CMultiChannelImage* edgeDark, const CMultiChannelImage* edgeBright,
                  CGrayImage* G, const char* sfx, bool colour, Diff levelDiff, int* pM) {
    // L is the coarsest level examined and M the finest. The ghost map is refined only from L down
    // to M, and M is clamped so that it never lies above L.
    const int L = StartLevel(f.nGhostPyramidStartLevel);
    const int M = std::min(std::max(f.nMinGhostLevel, 0), L);
    *pM = M;
    // All five pyramids the difference maps read must be present on every level from 0 to L before
    // any work starts. A gap therefore fails the pair before a partial map is built.
    for (int l = 0; l <= L; ++l)
        if (matchedDark[l].m_pData == nullptr || bright[l].m_pData == nullptr || unmappedDark[l].m_pData == nullptr ||
            edgeDark[l].m_pData == nullptr || edgeBright[l].m_pData == nullptr) {
            printf("DetectGhostPyramid: level %d of a pyramid is missing\n", l);
            return false;
        }
    const bool dump = f.bDumpDebug != 0;
    if (dump) {
        DumpImage(matchedDark[0], colour, "GhostDump/TestMatPyr_%s_dark.bmp", sfx);
        DumpImage(bright[0], colour, "GhostDump/TestMatPyr_%s_Bright.bmp", sfx);
        DumpImage(unmappedDark[0], colour, "GhostDump/TestOriPyr_%s_dark.bmp", sfx);
        DumpImage(unmappedBright[0], colour, "GhostDump/TestOriPyr_%s_Bright.bmp", sfx);
    }
    auto levelDumps = [&](const CGrayImage& D, int l) {
        if (!dump) return;
        DumpImage(D, false, "GhostDump/Diff_%s_Lvl_%d.bmp", sfx, l);
        DumpImage(matchedDark[l], colour, "GhostDump/ImDark_%s_Lvl_%d.bmp", sfx, l);
        DumpImage(bright[l], colour, "GhostDump/ImBright_%s_Lvl_%d.bmp", sfx, l);
        char path[256];
        if (DumpName(path, "GhostDump/EdgeDark_%s_Lvl_%d.bmp", sfx, l)) f.SaveAbsShortImageBMP(edgeDark[l], path);
        if (DumpName(path, "GhostDump/EdgeBright_%s_Lvl_%d.bmp", sfx, l)) f.SaveAbsShortImageBMP(edgeBright[l], path);
    };
    // D holds the current level's difference map and P the previous ghost map doubled to the
    // current level. G is overwritten at each level and then merged with P.
    CGrayImage D, P;
    if (!levelDiff(L, &D)) return false;
    levelDumps(D, L);
    // RampGhostMap turns the 8-bit difference into the ghost map using the threshold for this
    // level. The threshold index is clamped to 7 like the others.
    if (!f.RampGhostMap(D, G, f.nGhostThre[std::min(L, 7)])) return false;
    if (dump) DumpImage(*G, false, "GhostDump/GhostImage_%s_Lvl_%d.bmp", sfx, L);
    // Closing is applied only at the start level and only when a positive iteration count is
    // configured. The dump name then also carries that count.
    if (f.nGrayCloseItAtGhostStartLevel > 0) {
        f.CloseGhostMask(G, f.nGrayCloseItAtGhostStartLevel);
        if (dump) DumpImage(*G, false, "GhostDump/GhostImage_%s_Lvl_%d_C_%d.bmp", sfx, L, f.nGrayCloseItAtGhostStartLevel);
    }
    // Coarse-to-fine pass. Each finer level j keeps the per-pixel maximum of its own ramped
    // difference and the doubled map from level j + 1, so a ghost found at a coarse level
    // persists.
    for (int j = L - 1; j >= M; --j) {
        // P is upscaled before G is overwritten by the ramp at level j, so the order of these two
        // steps matters. The non-mask bilinear path is used here.
        if (!UpScaleCrop(f, *G, &P, RegionW(matchedDark[j]), RegionH(matchedDark[j]), false)) return false;
        if (!levelDiff(j, &D)) return false;
        levelDumps(D, j);
        if (!f.RampGhostMap(D, G, f.nGhostThre[std::min(j, 7)])) return false;
        if (dump) DumpImage(*G, false, "GhostDump/GhostImage_%s_Lvl_%d.bmp", sfx, j);
        // MaxImage with G as both input and output keeps, at each pixel, the larger of this
        // level's ramp and the doubled coarser map.
        if (!f.MaxImage(*G, P, G)) return false;
        if (f.nGrayCloseItAtGhostOtherLevel > 0) f.CloseGhostMask(G, f.nGrayCloseItAtGhostOtherLevel);
        if (dump) DumpImage(*G, false, "GhostDump/GhostImage_%s_Lvl_%d_merge.bmp", sfx, j);
    }
    // The check step runs once on the final map at level M, with its two configured values, before
    // any dilation.
    if (f.bCheckThreEnable == 1) {
        if (!f.CheckThre(G, f.nCheckThre[0], f.nCheckThre[1], sfx)) return false;
        if (dump) DumpImage(*G, false, "GhostDump/GhostImage_%s_checkThre.bmp", sfx);
    }
    // Each iteration dilates and then smooths. The cross dilation runs only when the ring dilation
    // reports success, while a failed smoothing fails the pair.
    for (int it = 0; it < f.nGhostDilationIt; ++it) {
        if (f.m_MorphologyFilter.Dilate3x3Ring(G, G)) f.m_MorphologyFilter.DilateCross_opt(G, G);
        if (!f.SmoothGrayImage_opt(G, G, true)) return false;
    }
    if (f.nGhostDilationIt > 0 && dump) DumpImage(*G, false, "GhostDump/GhostImage_%s_Mofo.bmp", sfx);
    return true;
}

// Up to level 0: doubled and cropped to each finer level's size.
template <class Img>
bool ToLevel0(CGhostProcessFilter& f, const Img* levels, CGrayImage* G, int M) {
    // The finest detection level M is doubled level by level up to level 0. Each step is cropped
    // to the size of the finer level of `levels`, so G ends at the level-0 size of that pyramid.
    CGrayImage t;
    for (int l = M; l >= 1; --l) {
        if (!UpScaleCrop(f, *G, &t, RegionW(levels[l - 1]), RegionH(levels[l - 1]), true)) return false;
        if (!ReallocGrayImage(G, RegionW(t), RegionH(t))) return false;
        // The cropped result t is tightly packed, so one memcpy of w * h bytes fills the freshly
        // allocated G. A zero-row M leaves G untouched.
        memcpy(G->m_pData, t.m_pData, (size_t)RegionW(t) * RegionH(t));
    }
    return true;
}

}  // namespace

bool CGhostProcessFilter::DetectGhostPyramid(const CMultiChannelImage* edgeDark, const CMultiChannelImage* edgeBright,
                                             const CRGBYUVImage* matchedDark, const CRGBYUVImage* bright,
                                             CGrayImage* ghost, const CRGBYUVImage* unmappedDark,
                                             const CRGBYUVImage* unmappedBright,
                                             const CMultiChannelImage* refineEdgeDark,
                                             const CMultiChannelImage* refineEdgeBright, const char* dumpSuffix) {
    if (edgeDark == nullptr || edgeBright == nullptr || matchedDark == nullptr || bright == nullptr ||
        ghost == nullptr || unmappedDark == nullptr || unmappedBright == nullptr || refineEdgeDark == nullptr ||
        refineEdgeBright == nullptr) {
        printf("DetectGhostPyramid: missing pyramid\n");
        return false;
    }
    const char* sfx = dumpSuffix != nullptr ? dumpSuffix : "";
    int M = 0;
    // Pairs each level's edge, matched, brighter and unmapped darker images by the same index l,
    // so the pyramids must be aligned level for level.
    auto diff = [&](int l, CGrayImage* D) {
        return LevelDifferenceMap(edgeDark[l], edgeBright[l], matchedDark[l], bright[l], unmappedDark[l], D, l);
    };
    if (!PyramidSteps(*this, matchedDark, bright, unmappedDark, unmappedBright, edgeDark, edgeBright, ghost, sfx, true,
                      diff, &M))
        return false;
    const bool dump = bDumpDebug != 0;
    // Refinement at the finest detection level M uses the refine edge pyramids and the unmapped
    // images of both exposures at level M, before the map is doubled to full size.
    if (bRefineGhostAtMinGhostLevel == 1) {
        if (dump) {
            DumpImage(*ghost, false, "GhostDump/GhostImage_%s_refine_Pre.bmp", sfx);
            char path[256];
            if (DumpName(path, "GhostDump/Refine_Edge_dark_%s.bmp", sfx)) SaveAbsShortImageBMP(refineEdgeDark[M], path);
            if (DumpName(path, "GhostDump/Refine_Edge_bright_%s.bmp", sfx))
                SaveAbsShortImageBMP(refineEdgeBright[M], path);
            DumpImage(unmappedDark[M], true, "GhostDump/Refine_Brightness_dark_%s.bmp", sfx);
            DumpImage(unmappedBright[M], true, "GhostDump/Refine_Brightness_bright_%s.bmp", sfx);
        }
        if (!RefineGhost(ghost, refineEdgeDark[M], refineEdgeBright[M], unmappedDark[M], unmappedBright[M],
                         nRefineMaxItMinGhost, sfx))
            return false;
    }
    // Always doubles to level 0 before the optional full-resolution refinement, which therefore
    // sees a map at level-0 size.
    if (!ToLevel0(*this, matchedDark, ghost, M)) return false;
    // The map is dumped after refinement even when refinement failed; the refinement result is
    // then returned.
    if (bRefineGhostAtFullRes == 1) {
        const bool r = RefineGhost(ghost, refineEdgeDark[0], refineEdgeBright[0], unmappedDark[0], unmappedBright[0],
                                   nRefineMaxItFullRes, sfx);
        if (dump) DumpImage(*ghost, false, "GhostDump/GhostImage_%s_refine_Aft.bmp", sfx);
        return r;
    }
    return true;
}

bool CGhostProcessFilter::DetectGhostPyramidGray(const CMultiChannelImage* edgeDark,
                                                 const CMultiChannelImage* edgeBright, const CGrayImage* matchedDark,
                                                 const CGrayImage* bright, CGrayImage* ghost,
                                                 const CGrayImage* unmappedDark, const CGrayImage* unmappedBright,
                                                 const char* dumpSuffix) {
    if (edgeDark == nullptr || edgeBright == nullptr || matchedDark == nullptr || bright == nullptr ||
        ghost == nullptr || unmappedDark == nullptr || unmappedBright == nullptr) {
        printf("DetectGhostPyramidGray: missing pyramid\n");
        return false;
    }
    const char* sfx = dumpSuffix != nullptr ? dumpSuffix : "";
    int M = 0;
    auto diff = [&](int l, CGrayImage* D) {
        return LevelDifferenceMapGray(edgeDark[l], edgeBright[l], matchedDark[l], bright[l], unmappedDark[l], D, l);
    };
    if (!PyramidSteps(*this, matchedDark, bright, unmappedDark, unmappedBright, edgeDark, edgeBright, ghost, sfx, false,
                      diff, &M))
        return false;
    return ToLevel0(*this, matchedDark, ghost, M);
}

namespace {

// Mode 0 selects every pair, mode 1 only pairs below the reference, and mode 2 only pairs at or
// above it; any other value selects none. A selected pair writes the map of its exposure farther
// from the reference. For example, with ref 2, pair 0 writes map 0, pair 1 writes map 1 and pair 2
// writes map 3, so map ref is never a target.
bool PairSelected(int i, int ref, int merge, int* target) {
    if (i < ref && (merge == 0 || merge == 1)) {
        *target = i;
        return true;
    }
    if (i >= ref && (merge == 0 || merge == 2)) {
        *target = i + 1;
        return true;
    }
    return false;
}

// One pair per call of `detect`(pair, suffix, target map), for the pairs the merge mode selects; a team
// body: the pairs go to the members of the enclosing team as they ask.
template <class Detect>
void PairLoop(const GhostPairLoopContext& c, Detect detect) {
    // Pair i compares exposure i with exposure i + 1. Each pair writes its own map index, so
    // members of the team never share a target map.
    xlqpar::TeamLoopChunked(0, c.n - 1, [&](int i) {
        char sfx[32];
        // The "_Exp<i>" suffix tags dump files with the pair index. Its 32-byte buffer is far
        // longer than any index in range.
        snprintf(sfx, sizeof(sfx), "_Exp%d", i);
        int target = 0;
        if (PairSelected(i, c.ref, c.nGhostMerge, &target)) detect(i, sfx, &c.ghost[target]);
    });
}

}  // namespace

void DetectGhostPairsParallel(const GhostPairLoopContext& c) {
    // The count is limited to 8 because every context array holds at most eight exposures. A
    // missing array ends the call silently, with no map written.
    if (c.filter == nullptr || c.mapped == nullptr || c.mappedBands == nullptr || c.origin == nullptr ||
        c.originBands == nullptr || c.ghost == nullptr || c.n < 1 || c.n > 8)
        return;
    // The edge features come from the tone-mapped darker bands and the brighter exposure's bands.
    // The refinement uses the unmapped band pyramids of both exposures.
    PairLoop(c, [&](int i, const char* sfx, CGrayImage* target) {
        c.filter->DetectGhostPyramid(c.mappedBands[i], c.originBands[i + 1], c.mapped[i], c.origin[i + 1], target,
                                     c.origin[i], c.origin[i + 1], c.originBands[i], c.originBands[i + 1], sfx);
    });
}

void DetectGhostPairsParallelGray(const GhostPairLoopContext& c) {
    if (c.filter == nullptr || c.mappedGray == nullptr || c.mappedBands == nullptr || c.originGray == nullptr ||
        c.originBands == nullptr || c.ghost == nullptr || c.n < 1 || c.n > 8)
        return;
    PairLoop(c, [&](int i, const char* sfx, CGrayImage* target) {
        c.filter->DetectGhostPyramidGray(c.mappedBands[i], c.originBands[i + 1], c.mappedGray[i], c.originGray[i + 1],
                                         target, c.originGray[i], c.originGray[i + 1], sfx);
    });
}

bool CGhostProcessFilter::DetectGhostLegacy(const CRGBYUVImage* exposures, const CGrayImage* masks, int n, int ref,
                                            CGrayImage* ghost) {
    // Unlike the multi-pair drivers, this accepts a single exposure. With n equal to 1 the pair
    // loop does not run, and ghost is just the zeroed reference map.
    if (exposures == nullptr || masks == nullptr || ghost == nullptr || n < 1 || n > 8 || ref < 0 || ref >= n) {
        printf("DetectGhostLegacy: exposure count %d outside 1..8, reference %d outside 0..n-1 or missing argument\n",
               n, ref);
        return false;
    }
    const int W = RegionW(exposures[0]), H = RegionH(exposures[0]);
    for (int k = 0; k < n; ++k)
        if (exposures[k].m_nDim != 3 || !ghostutil::Covers(exposures[k], W, H) || W <= 0 || H <= 0) {
            printf("DetectGhostLegacy: exposure %d is not a three-channel image of at least %d x %d\n", k, W, H);
            return false;
        }
    printf("Ghost Detection Start\n!!!");
    bDiffSelect = 2;  // once, before any pair runs
    const int L = StartLevel(nGhostPyramidStartLevel);
    static_assert(sizeof(float) == 4, "histogram tables");
    // Each exposure owns 768 entries in these tables, 256 per colour channel. Pair i's
    // dark-to-bright table starts at i * 768.
    float H3[8 * 768] = {};
    int32_t d2b[8 * 768] = {}, b2d[8 * 768] = {};
    const CRGBYUVImage* ptr[8];
    for (int k = 0; k < n; ++k) ptr[k] = &exposures[k];
    // The histograms are built under the reference exposure's mask only.
    BuildMaskHist_Integral(ptr, H3, n, masks[ref]);
    FindMappingCurve(H3, d2b, b2d, n);
    CGrayImage maps[8];
    // The reference map starts at zero and collects the maximum of every pair's map. A failed
    // allocation leaves it empty, and the final copy into ghost is then skipped.
    if (ReallocGrayImage(&maps[ref], W, H)) memset(maps[ref].m_pData, 0, (size_t)W * H);
    // Pyramids of the current darker exposure (unmapped), its tone-mapped form and the brighter one.
    auto* dark = new (std::nothrow) CRGBYUVImage[3][16];
    auto* bands = new (std::nothrow) CMultiChannelImage[3][16];
    if (dark == nullptr || bands == nullptr) {
        delete[] dark;
        delete[] bands;
        printf("DetectGhostLegacy: out of memory\n");
        return false;
    }
    CRGBYUVImage* unmapped = dark[0];
    CRGBYUVImage* mapped = dark[1];
    CRGBYUVImage* brighter = dark[2];
    // Level 0 of exposure 0, then its levels and band-pass levels.
    bool ok = unmapped[0].Allocate(W, H, 3);
    if (ok) {
        unmapped[0].m_bYUV = exposures[0].m_bYUV;
        for (int y = 0; y < H; ++y) memcpy(Row(unmapped[0], y), Row(exposures[0], y), (size_t)W * 3);
        ok = BuildPyramidFromLevel0(unmapped, bands[0]);
    }
    for (int i = 0; ok && i + 1 < n; ++i) {
        // The tone-mapped darker image is exposure i passed through pair i's dark-to-bright table.
        ok = exposures[i].CopyRGBImage(d2b + (size_t)i * 768, mapped[0]) && brighter[0].Allocate(W, H, 3);
        if (!ok) break;
        brighter[0].m_bYUV = exposures[i + 1].m_bYUV;
        for (int y = 0; y < H; ++y) memcpy(Row(brighter[0], y), Row(exposures[i + 1], y), (size_t)W * 3);
        // Every team member calls the pair builder, which fills the tone-mapped and brighter band
        // pyramids for this pair.
        xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(),
                               [&](int, int) { BuildRGBBandPassPyramidPair(mapped, brighter, bands[1], bands[2]); });
        char sfx[32];
        snprintf(sfx, sizeof(sfx), "_Exp%d", i);
        // The same target rule as mode 0 of the pair loop: pairs below the reference write the
        // darker exposure's map and the rest write the brighter one's. The merge mode is not
        // consulted here.
        const int target = i < ref ? i : i + 1;
        DetectGhostPyramid(bands[1], bands[2], mapped, brighter, &maps[target], unmapped, brighter, bands[0], bands[2],
                           sfx);
        // A pair whose map failed or came out smaller than the exposures is left out of the union,
        // and its failure does not stop the loop.
        if (maps[target].m_pData != nullptr && RegionW(maps[target]) >= W && RegionH(maps[target]) >= H)
            MaxImage(maps[ref], maps[target], &maps[ref]);
        // The brighter exposure's pyramids become the darker ones of the next pair.
        for (int l = 0; l <= L && ok; ++l) {
            // Only levels 0..L are carried over, since detection reads no deeper level. A failed
            // copy ends the pair loop, yet the union built so far is still returned.
            ok = unmapped[l].CopyFrom(brighter[l]) && bands[0][l].CopyFrom(bands[2][l]);
        }
    }
    delete[] dark;
    delete[] bands;
    // If the reference map could not be allocated, ghost keeps whatever it held before the call,
    // and the call still reports success.
    if (maps[ref].m_pData != nullptr && ReallocGrayImage(ghost, W, H))
        for (int y = 0; y < H; ++y) memcpy(Row(*ghost, y), Row(maps[ref], y), (size_t)W);
    if (bDumpDebug)
        for (int k = 0; k < n; ++k)
            if (maps[k].m_pData != nullptr) ghostutil::DumpGray(maps[k], "GhostDump/Ghost_%d.bmp", k);
    printf("Ghost Detection Done\n!!!");
    return true;
}
