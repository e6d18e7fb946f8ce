// Whole-burst pyramid ghost detectors: pyramids of the exposures and of the tone-mapped
// exposures built on two threads at once, the pair loop, and the union of the selected pair
// maps; at full resolution (colour and one-channel) and at half resolution with the mapping
// range check and a final doubling.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/ghost/GhostRenderStages.h"
#include "fuse/pyramid/DownScaleGray2.h"
#include "fuse/resample/PyramidUpScaleFilter.h"

using ghostutil::Covers;
using ghostutil::DumpGray;
using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Row;

namespace {

// Working storage of one call, on the heap (the image headers alone are tens of kilobytes).
struct ColourPyramids {
    // Each of the up to eight exposures holds 16 pyramid levels. mapped[k] is exposure k
    // tone-mapped toward k + 1, and maps[k] is the ghost map of exposure k.
    CRGBYUVImage origin[8][16];
    CMultiChannelImage originBands[8][16];
    CRGBYUVImage mapped[8][16];
    CMultiChannelImage mappedBands[8][16];
    CGrayImage maps[8];
};
struct GrayPyramids {
    CGrayImage origin[8][16];
    CMultiChannelImage originBands[8][16];
    CGrayImage mapped[8][16];
    CMultiChannelImage mappedBands[8][16];
    CGrayImage maps[8];
};

// Runs `origin` on a worker thread while `mapped` runs on the calling thread; when the worker
// cannot be started its work runs on the calling thread afterwards. Joined on every path.
template <class A, class B>
void RunBoth(A origin, B mapped) {
    // std::thread construction throws when no thread can be started. The catch then leaves started
    // false, so the origin work still runs.
    std::thread worker;
    bool started = false;
    try {
        worker = std::thread(origin);
        started = true;
    } catch (...) {
        printf("ghost pyramids: worker thread not started, building on the calling thread\n");
    }
    // The mapped pyramids are built on the calling thread while the worker builds the origin
    // pyramids. Both must finish before this function returns, because the caller reads the
    // pyramids right after.
    mapped();
    if (started)
        worker.join();
    else
        origin();
}

// ghost = max over the pair maps that the mode selects, in pair order.
void MergeSelected(CGhostProcessFilter& f, CGrayImage* maps, int n, int ref, int mode, CGrayImage* ghost,
                   bool modeFromFilter) {
    // Maps are merged only when they cover the ghost map's W x H region. A pair map that failed or
    // is too small is skipped rather than failing the merge.
    const int W = RegionW(*ghost), H = RegionH(*ghost);
    for (int k = 0; k + 1 < n; ++k) {
        // With modeFromFilter set, the filter's current nGhostMerge is read on each pair and the
        // mode argument is ignored.
        const int m = modeFromFilter ? f.nGhostMerge : mode;
        int target = -1;
        // The same selection as the pair loop, so only maps that the loop could have written are
        // merged. Map ref is never selected, which lets ghost itself be maps[ref].
        if (k < ref && (m == 0 || m == 1)) target = k;
        if (k >= ref && (m == 0 || m == 2)) target = k + 1;
        if (target < 0 || !Covers(maps[target], W, H)) continue;
        f.MaxImage(*ghost, maps[target], ghost);
    }
}

void PrintCurves(const int32_t* d2b, const int32_t* b2d, int n) {
    for (int pass = 0; pass < 2; ++pass)
        for (int k = 0; k + 1 < n; ++k) {
            printf(pass == 0 ? "%ith Dark to Bright Map:\n" : "%ith Bright to Dark Map:\n", k);
            // Each pair's table holds 768 values: channel ch occupies entries ch * 256 to ch * 256
            // + 255.
            const int32_t* t = (pass == 0 ? d2b : b2d) + (size_t)k * 768;
            for (int ch = 0; ch < 3; ++ch) {
                printf("Channel %i\n", ch);
                for (int v = 0; v < 256; ++v) printf("%i ", t[ch * 256 + v]);
                printf("\n");
            }
        }
}

// Exposure 0 fixes W x H. Every exposure must be three-channel and cover that size, which must
// exceed one pixel in each direction. At least two exposures are needed, so there is at least one
// pair.
bool ColourInputs(const char* who, const CRGBYUVImage* ex, int n, int ref, int* W, int* H) {
    if (ex == nullptr || n < 2 || n > 8 || ref < 0 || ref >= n) {
        printf("%s: exposure count %d outside 2..8, reference %d outside 0..n-1 or missing exposures\n", who, n, ref);
        return false;
    }
    *W = RegionW(ex[0]), *H = RegionH(ex[0]);
    for (int k = 0; k < n; ++k)
        if (ex[k].m_nDim != 3 || *W <= 1 || *H <= 1 || !Covers(ex[k], *W, *H)) {
            printf("%s: exposure %d is not a three-channel image of at least %d x %d\n", who, k, *W, *H);
            return false;
        }
    return true;
}

}  // namespace

bool CGhostProcessFilter::DetectGhostMappedPyramidFullRes(const CRGBYUVImage* exposures, int32_t* DarkToBright,
                                                          int32_t* BrightToDark, int n, int ref, CGrayImage* ghost) {
    int W = 0, H = 0;
    if (DarkToBright == nullptr || BrightToDark == nullptr || ghost == nullptr ||
        !ColourInputs("DetectGhostMappedPyramidFullRes", exposures, n, ref, &W, &H))
        return false;
    // ColourPyramids is allocated with new (std::nothrow), so a failure returns null instead of
    // throwing and is reported here. The unique_ptr frees it on every return path.
    std::unique_ptr<ColourPyramids> P(new (std::nothrow) ColourPyramids);
    if (!P) {
        printf("DetectGhostMappedPyramidFullRes: out of memory\n");
        return false;
    }
    printf("Ghost Detection Start!!!\n");
    // bDiffSelect is set here, before any pair thread starts, so the level difference maps only
    // ever read it.
    bDiffSelect = 2;  // once, before any pair runs
    float cdf[8 * 768] = {};
    Tic();
    BuildMaskHistograms(exposures, cdf, n);
    Toc("---BuildMaskHist_Integral---");
    Tic();
    FindMappingCurve(cdf, DarkToBright, BrightToDark, n);
    Toc("---FindMappingCurve---");
    // The merge mode is read once, so the pair loop and the final merge use the same selection
    // even if nGhostMerge changes meanwhile.
    const int mode = nGhostMerge;
    // If ghost cannot be allocated the pair maps are still computed but not merged, and the call
    // returns true.
    if (ReallocGrayImage(ghost, W, H)) memset(ghost->m_pData, 0, (size_t)W * H);
    const CRGBYUVImage* ptr[8];
    for (int k = 0; k < n; ++k) ptr[k] = &exposures[k];
    Tic();
    // Both pyramid sets read the same exposures through ptr and write disjoint members of P, so
    // the two builds share no output.
    RunBoth([&] { BuildGhostOriginPyramidsThread(ptr, P->origin, P->originBands, n); },
            [&] {
                xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) {
                    BuildGhostMappedPyramids(ptr, DarkToBright, n, P->mapped, P->mappedBands);
                });
            });
    Toc("---BuildGhost Done---");
    if (bDumpDebug && n > 1) PrintCurves(DarkToBright, BrightToDark, n);
    GhostPairLoopContext c;
    c.n = n, c.ref = ref, c.nGhostMerge = mode, c.filter = this;
    c.mapped = P->mapped, c.mappedBands = P->mappedBands, c.origin = P->origin, c.originBands = P->originBands;
    c.ghost = P->maps;
    Tic();
    // The pair loop is a team body, so it runs inside a parallel region. Each selected pair writes
    // its own entry of P->maps.
    xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) { DetectGhostPairsParallel(c); });
    Toc("---BuildGhost Done---");
    if (bDumpDebug) {
        for (int k = 0; k < n; ++k)
            if (k != ref && P->maps[k].m_pData != nullptr) DumpGray(P->maps[k], "GhostDump/Ghost_%d.bmp", k);
        for (int k = 0; k + 1 < n; ++k) {
            char path[64];
            snprintf(path, sizeof(path), "GhostDump/MappedImage_%d.bmp", k);
            if (P->mapped[k][0].m_pData != nullptr) P->mapped[k][0].SaveBMP(path);
        }
    }
    // ghost starts at zero, so the merge yields the per-pixel maximum over the selected pair maps.
    if (ghost->m_pData != nullptr) MergeSelected(*this, P->maps, n, ref, mode, ghost, false);
    printf("Ghost Detection Done!!!\n");
    return true;
}

void CGhostProcessFilter::DetectGhostMappedPyramidGray(const CGrayImage* exposures, CGrayImage* ghost,
                                                       const int32_t (*tables)[256], int unused, int ref, int n) {
    (void)unused;
    // tables holds one 256-entry mapping per pair, indexed by pair, and is passed unchanged to the
    // mapped-pyramid builder.
    if (exposures == nullptr || ghost == nullptr || tables == nullptr || n < 2 || n > 8 || ref < 0 || ref >= n) {
        printf("DetectGhostMappedPyramidGray: exposure count %d outside 2..8, reference %d outside 0..n-1 or "
               "missing argument\n",
               n, ref);
        return;
    }
    const int W = RegionW(exposures[0]), H = RegionH(exposures[0]);
    for (int k = 0; k < n; ++k)
        if (exposures[k].m_nDim != 1 || W <= 1 || H <= 1 || !Covers(exposures[k], W, H)) {
            printf("DetectGhostMappedPyramidGray: exposure %d is not a one-channel image of at least %d x %d\n", k,
                   W, H);
            return;
        }
    std::unique_ptr<GrayPyramids> P(new (std::nothrow) GrayPyramids);
    if (!P) {
        printf("DetectGhostMappedPyramidGray: out of memory\n");
        return;
    }
    bDiffSelect = 2;
    if (ReallocGrayImage(ghost, W, H)) memset(ghost->m_pData, 0, (size_t)W * H);
    const ByteImage* ptr[8];
    for (int k = 0; k < n; ++k) ptr[k] = &exposures[k];
    RunBoth([&] { BuildGhostOriginPyramidsGrayThread(ptr, P->origin, P->originBands, n); },
            [&] {
                xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) {
                    BuildGhostMappedPyramidsGray(ptr, tables, n, P->mapped, P->mappedBands);
                });
            });
    if (bDumpDebug) {
        for (int k = 0; k + 1 < n; ++k)
            if (P->mapped[k][0].m_pData != nullptr) DumpGray(P->mapped[k][0], "GhostDump/GhostMapped_%d.bmp", k);
        for (int k = 0; k < n; ++k) DumpGray(exposures[k], "GhostDump/GhostOrigin_%d.bmp", k);
    }
    GhostPairLoopContext c;
    c.n = n, c.ref = ref, c.nGhostMerge = nGhostMerge, c.filter = this;
    c.mappedGray = P->mapped, c.mappedBands = P->mappedBands, c.originGray = P->origin,
    c.originBands = P->originBands, c.ghost = P->maps;
    xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) { DetectGhostPairsParallelGray(c); });
    // The mode comes from the filter at merge time, while the pair loop used the value copied into
    // the context before it ran.
    if (ghost->m_pData != nullptr) MergeSelected(*this, P->maps, n, ref, 0, ghost, true);
    printf("Ghost Detection Done!!!\n");
}

bool CGhostProcessFilter::DetectGhostMappedPyramid(CRGBYUVImage* exposures, const CGrayImage* masks, int n, int ref,
                                                   CGrayImage* ghost, CMultiChannelImage* exposures16,
                                                   int32_t ranges[6]) {
    int W = 0, H = 0;
    if (masks == nullptr || ghost == nullptr || ranges == nullptr ||
        !ColourInputs("DetectGhostMappedPyramid", exposures, n, ref, &W, &H))
        return false;
    for (int k = 0; k < n; ++k)
        if (!Covers(masks[k], W, H)) {
            printf("DetectGhostMappedPyramid: mask %d smaller than %d x %d\n", k, W, H);
            return false;
        }
    struct Work {
        CRGBYUVImage half[8];
        CGrayImage halfMask[8];
        float hist[8 * 768];
        int32_t d2b[8 * 768];
        int32_t b2d[8 * 768];
        ColourPyramids pyr;
    };
    // Work holds the half-size images, the mapping tables and all the pyramids, and lives on the
    // heap for the call.
    std::unique_ptr<Work> w(new (std::nothrow) Work());
    if (!w) {
        printf("DetectGhostMappedPyramid: out of memory\n");
        return false;
    }
    printf("Ghost Detection Start\n!!!");
    bDiffSelect = 2;
    const bool simple = bSimpleHVDownHDRGhost != 0;
    // Each exposure is halved independently, so the iterations write disjoint entries of half and
    // halfMask. An allocation failure leaves that exposure's half image empty and ends only its
    // iteration.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, n, [&](int64_t i_, int) {
        const int i = (int)i_;
        if (simple) {
            // Odd sizes round down, for example 4001 x 3001 becomes 2000 x 1500.
            const int hw = W >> 1, hh = H >> 1;
            CRGBYUVImage packed;
            CGrayImage packedMask;
            if (!packed.Allocate(W, H, 3) || !packedMask.Allocate(W, H, 1) || !w->half[i].Allocate(hw, hh, 3) ||
                !w->halfMask[i].Allocate(hw, hh, 1))
                return;
            // The exposure and mask are copied into tightly packed buffers first, because the
            // averaging kernel takes raw pointers and a width.
            for (int y = 0; y < H; ++y) {
                memcpy(Row(packed, y), Row(exposures[i], y), (size_t)W * 3);
                memcpy(Row(packedMask, y), Row(masks[i], y), (size_t)W);
            }
            AvgDownScaleByteImage(packed.m_pData, w->half[i].m_pData, W, H, 3, 1);
            AvgDownScaleByteImage(packedMask.m_pData, w->halfMask[i].m_pData, W, H, 1, 1);
            w->half[i].m_bYUV = false;
        } else {
            DownScaleRGBImage2(*this, &exposures[i], &w->half[i], m_bDownScaleImageDither != 0, m_bPyramidFilter != 0);
            DownScaleGrayImage2(*this, &masks[i], &w->halfMask[i], m_bDownScaleImageDither != 0,
                                m_bPyramidFilter != 0);
        }
    });
    const CRGBYUVImage* ptr[8];
    for (int k = 0; k < n; ++k) ptr[k] = &w->half[k];
    Tic();
    BuildMaskHist_Integral(ptr, w->hist, n, w->halfMask[ref]);
    Toc("==== ==== === BuildMaskHist_Integral Done");
    FindMappingCurve(w->hist, w->d2b, w->b2d, n);
    CRGBYUVImage* exPtr[8];
    CMultiChannelImage* shortPtr[8];
    for (int k = 0; k < n; ++k) {
        exPtr[k] = &exposures[k];
        shortPtr[k] = exposures16 != nullptr ? &exposures16[k] : nullptr;
    }
    // Mode 3 is the value under which no pair is detected. When the range check leaves it at 3,
    // the pair loop is skipped and the reference map is zeroed, so the doubled ghost is all zero.
    int mode = 3;
    if (!CheckMappingCurveRanges(w->d2b, w->b2d, n, ref, ranges, exPtr, exposures16 != nullptr ? shortPtr : nullptr,
                                 &mode))
        return false;
    ColourPyramids& P = w->pyr;
    // All maps and pyramids here are at half resolution. The final step doubles only the merged
    // reference map into ghost.
    const int hw = RegionW(w->half[0]), hh = RegionH(w->half[0]);
    if (ReallocGrayImage(&P.maps[ref], hw, hh)) memset(P.maps[ref].m_pData, 0, (size_t)hw * hh);
    // The pyramids are built from the half-size images through ptr, and the mapped ones use the
    // tables found at half resolution.
    RunBoth([&] { BuildGhostOriginPyramidsThread(ptr, P.origin, P.originBands, n); },
            [&] {
                xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) {
                    BuildGhostMappedPyramids(ptr, w->d2b, n, P.mapped, P.mappedBands);
                });
            });
    if (bDumpDebug && n > 1) PrintCurves(w->d2b, w->b2d, n);
    GhostPairLoopContext c;
    c.n = n, c.ref = ref, c.nGhostMerge = mode, c.filter = this;
    c.mapped = P.mapped, c.mappedBands = P.mappedBands, c.origin = P.origin, c.originBands = P.originBands;
    c.ghost = P.maps;
    if (mode != 3) {
        xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) { DetectGhostPairsParallel(c); });
    }
    if (bDumpDebug) {
        for (int k = 0; k < n; ++k)
            if (P.maps[k].m_pData != nullptr) DumpGray(P.maps[k], "GhostDump/Ghost_%d.bmp", k);
        for (int k = 0; k + 1 < n; ++k) {
            char path[64];
            snprintf(path, sizeof(path), "GhostDump/MappedImage_%d.bmp", k);
            if (P.mapped[k][0].m_pData != nullptr) P.mapped[k][0].SaveBMP(path);
        }
    }
    if (P.maps[ref].m_pData != nullptr) {
        if (mode == 3)
            memset(P.maps[ref].m_pData, 0, (size_t)hw * hh);
        else
            MergeSelected(*this, P.maps, n, ref, mode, &P.maps[ref], false);
        // UpScaleMask2x doubles the half-size merged map into ghost, with the filter's dither and
        // pyramid-filter settings.
        CPyramidUpScaleFilter::UpScaleMask2x(*this, P.maps[ref], ghost, m_bUpScaleImageDither != 0,
                                             m_bPyramidFilter != 0);
    }
    printf("Ghost Detection Done!!!\n");
    return true;
}
