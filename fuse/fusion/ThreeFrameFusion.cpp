// Older three-frame luma fusion and packed fusion pyramids.
#include "fuse/fusion/ThreeFrameFusion.h"

#include <algorithm>
#include <cstdio>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/fusion/FusionDump.h"
#include "fuse/fusion/LegacyFusionPyramid.h"
#include "fuse/pyramid/FlowImageOps.h"

using fusionutil::RegionH;
using fusionutil::RegionW;

namespace {

// Every per-frame level and edge array holds 16 slots, so a pyramid stops at index 15 at the
// latest.
constexpr int kLevels = 16;

// True once 2^nTopLevel reaches the width or the height; the 64-bit shift stays exact for the
// 0..30 the callers allow. Example: nTopLevel 4 on a 100 x 12 level gives 16 >= 12, so the build
// stops there.
bool StopsAt(int nTopLevel, int w, int h) { return (1LL << nTopLevel) >= w || (1LL << nTopLevel) >= h; }

// next = level halved, edge = level - next doubled over level's region (16-bit, range 255 / 0).
bool NextLevel(CGaussianPyramid2* k, const ThreeFrameFusionParams& p, const CByteImage& level, CByteImage* next,
               CMultiChannelImage* edge) {
    // The doubled next level may be larger than the level when a size is odd; only the level's
    // region of it is read.
    CByteImage up;
    // Both kernels get the same filter flag, so the doubling matches the halving it undoes.
    if (!DownScaleImage2x(k, level, next, p.bDownScaleImageDither != 0, p.bPyramidFilter != 0) ||
        !UpScaleImage2x(k, *next, &up, p.bUpScaleImageDither != 0, p.bPyramidFilter != 0))
        return false;
    const int w = RegionW(level), h = RegionH(level), d = level.m_nDim;
    // The doubled image must cover the level row by row with the same channel count, or the
    // subtraction below would read past its rows.
    if (RegionW(up) < w || RegionH(up) < h || up.m_nDim != d) return false;
    edge->m_nBitDepth = 8;
    edge->m_nMaxValue = 255;
    edge->m_nMinValue = 0;
    if (!edge->Allocate(w, h, d)) return false;
    // Rows are independent, so they are split across the team without any shared state.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t* a = level.GetRow(y);
        const uint8_t* b = up.GetRow(y);
        int16_t* o = edge->GetRow(y);
        // The difference of two 8-bit samples lies in -255..255 and fits int16. Example: a 0 and b
        // 255 give -255; a 200 and b 180 give 20.
        for (int x = 0; x < w * d; ++x) o[x] = (int16_t)((int)a[x] - (int)b[x]);
    });
    return true;
}

// Interleaved chroma layouts only (codes 0 and 1); every frame with planes and frame 0's size.
bool CheckFrames(const char* who, const CYUV420Image* frames, int n, int maxN, bool needChroma) {
    if (frames == nullptr || n < 1 || n > maxN) {
        printf("%s: missing frames or %d frames outside 1..%d\n", who, n, maxN);
        return false;
    }
    // Frame 0's region is the reference size; the loop's w <= 0 test also catches an empty frame
    // 0.
    const int w = RegionW(frames[0]), h = RegionH(frames[0]);
    for (int e = 0; e < n; ++e) {
        const CYUV420Image& f = frames[e];
        // When chroma is needed, layout 2 is refused because only the interleaved layouts are read
        // below.
        if (f.m_pY == nullptr || RegionW(f) != w || RegionH(f) != h || w <= 0 || h <= 0 ||
            (needChroma && (f.m_pUV == nullptr || f.m_nChromaLayout == 2))) {
            printf("%s: frame %d is missing, of another size or without interleaved chroma\n", who, e);
            return false;
        }
    }
    return true;
}

// View of a frame's luma region as a one-channel 8-bit image.
void LumaView(const CYUV420Image& f, CByteImage* v) {
    // The view starts at the region's top-left luma byte and keeps the frame's own row stride.
    v->SetExternal(f.m_pY + (size_t)f.m_nTop * f.m_nYStride + f.m_nLeft, RegionW(f), RegionH(f), 1, f.m_nYStride);
}

// Writes only when dumping is enabled and the path fits the buffer, mapping channels 0, 1 and 2 to
// the BMP's colours.
void DumpRGB(const ThreeFrameFusionParams& p, const CMultiChannelImage& img, const char* fmt, int l) {
    char path[512];
    if (p.bDebugDumpEnable && fusiondump::FormatPath(path, sizeof(path), fmt, l))
        SaveShortImageRGBBMP(img, path, 0, 1, 2, -1, 1, 0);
}

}  // namespace

bool BuildFusionPyramidLegacy(CGaussianPyramid2* k, const ThreeFrameFusionParams& p, const CYUV420Image* frames, int n,
                              CByteImage* lumaLevels, CMultiChannelImage* lumaEdges, CByteImage* chromaLevels,
                              CMultiChannelImage* chromaEdges, int* lumaCount, int* chromaCount) {
    const char* who = "BuildFusionPyramidLegacy";
    if (k == nullptr || lumaLevels == nullptr || lumaEdges == nullptr || chromaLevels == nullptr ||
        chromaEdges == nullptr || lumaCount == nullptr || chromaCount == nullptr || p.nTopLevel < 0 ||
        p.nTopLevel > 30 || p.nUVPyramidFusionLevel < 0 || !CheckFrames(who, frames, n, 8, true)) {
        printf("%s: bad input\n", who);
        return false;
    }
    int uvLevel = p.nUVPyramidFusionLevel;
    // Clamping to 14 leaves room for edge uvLevel and level uvLevel + 1 inside the 16 slots.
    if (uvLevel > kLevels - 2) {
        printf("%s: chroma fusion level %d clamped to %d\n", who, uvLevel, kLevels - 2);
        uvLevel = kLevels - 2;
    }
    const int w = RegionW(frames[0]), h = RegionH(frames[0]);
    // 1. Luma planes as channels.
    if (!lumaLevels[0].Allocate(w, h, n)) return false;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        uint8_t* o = lumaLevels[0].GetRow(y);
        for (int e = 0; e < n; ++e) {
            const CYUV420Image& f = frames[e];
            // The source row is clamped to the frame's last row, so a row outside the frame's
            // height repeats that row.
            const uint8_t* s = f.m_pY + (size_t)(f.m_nTop + std::min(y, f.m_nHeight - 1)) * f.m_nYStride + f.m_nLeft;
            for (int x = 0; x < w; ++x) o[(size_t)x * n + e] = s[x];
        }
    });
    // 2. Luma levels and edges.
    auto build = [&](CByteImage* lv, CMultiChannelImage* ed, int last, int* count) {
        for (int i = 0; i < kLevels; ++i) {
            printf("Build Pyramid: Level%d size=[%dx%d]\n", i, RegionW(lv[i]), RegionH(lv[i]));
            if (StopsAt(p.nTopLevel, RegionW(lv[i]), RegionH(lv[i])) || i == kLevels - 1) {
                printf("\n");
                *count = i + 1;
                return true;
            }
            if (!NextLevel(k, p, lv[i], &lv[i + 1], &ed[i])) {
                printf("%s: level %d cannot be built\n", who, i + 1);
                return false;
            }
            printf("\n");
            if (i == last) {
                *count = last + 1;
                return true;
            }
        }
        return true;
    };
    // Passing 16 as `last` never matches a slot index, so only the size test or the slot limit
    // ends the luma pyramid.
    if (!build(lumaLevels, lumaEdges, kLevels, lumaCount)) return false;
    // 3. Chroma pairs as channels.
    const int cw = w / 2, ch = h / 2;
    if (cw <= 0 || ch <= 0 || !chromaLevels[0].Allocate(cw, ch, 2 * n)) {
        printf("%s: no chroma level 0 for a %d x %d frame\n", who, w, h);
        return false;
    }
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, ch, [&](int64_t y_, int) {
        const int y = (int)y_;
        uint8_t* o = chromaLevels[0].GetRow(y);
        for (int e = 0; e < n; ++e) {
            const CYUV420Image& f = frames[e];
            // Chroma row y serves luma row 2y, clamped to the frame's last row. Example: y 37 and
            // height 75 give min(74, 74) / 2 = 37 past the region's top.
            const int row = f.m_nTop / 2 + std::min(2 * y, f.m_nHeight - 1) / 2;
            // Each interleaved pair spans two bytes for two luma columns, so the luma left offset
            // is also the pair's byte offset.
            const uint8_t* s = f.m_pUV + (size_t)row * f.m_nUVStride + f.m_nLeft;
            for (int x = 0; x < cw; ++x) {
                // Channels 2e and 2e + 1 keep frame e's pair in its stored order.
                o[(size_t)x * 2 * n + 2 * e] = s[2 * x];
                o[(size_t)x * 2 * n + 2 * e + 1] = s[2 * x + 1];
            }
        }
    });
    // 4. Chroma levels and edges, at most down to edge uvLevel.
    *chromaCount = uvLevel + 1;
    return build(chromaLevels, chromaEdges, uvLevel, chromaCount);
}

bool PyramidFusionThreeFrameLegacy(CGaussianPyramid2* k, const ThreeFrameFusionParams& p, const CYUV420Image* frames,
                                   const CByteImage* WeightPyramid, CMultiChannelImage* FusedLF,
                                   CMultiChannelImage* FusedHF0, int n) {
    const char* who = "PyramidFusionThreeFrameLegacy";
    // At most 3 frames, because the local arrays hold three per level; chroma is not required.
    if (k == nullptr || WeightPyramid == nullptr || FusedLF == nullptr || FusedHF0 == nullptr || p.nTopLevel < 0 ||
        p.nTopLevel > 30 || !CheckFrames(who, frames, n, 3, false)) {
        printf("%s: bad input\n", who);
        return false;
    }
    const bool dump = p.bDebugDumpEnable != 0;
    // Level 0 entries are views on the frames; deeper levels and the edges are filled by
    // NextLevel.
    CByteImage lv[kLevels][3];
    CMultiChannelImage edge[kLevels][3];
    for (int e = 0; e < n; ++e) LumaView(frames[e], &lv[0][e]);
    StageTimer levelsTimer("==== ==== ==== level 16 Done");
    // 1.-2. Levels and edges of every frame; T = the first level at most 2^nTopLevel in a direction.
    int T = 0;
    // Halves while level T is still larger than 2^nTopLevel in both directions. Example: nTopLevel
    // 5 on 256 x 192 steps through 256, 128, 64 and 32 wide, so T = 3.
    while (T < kLevels - 1 && !StopsAt(p.nTopLevel, RegionW(lv[T][0]), RegionH(lv[T][0]))) {
        for (int e = 0; e < n; ++e) {
            if (!NextLevel(k, p, lv[T][e], &lv[T + 1][e], &edge[T][e])) {
                printf("%s: level %d of frame %d cannot be built\n", who, T + 1, e);
                return false;
            }
            if (dump) {
                char path[512];
                if (T == 0 && fusiondump::FormatPath(path, sizeof(path), "FusionDump/ImagePyramid_EV%d_Lv%d.bmp", e, 0))
                    frames[e].SaveBMP(path);
                fusiondump::ByteChannel(lv[T + 1][e], 0, "FusionDump/ImagePyramid_EV%d_Lv%d.bmp", e, T + 1);
                CRGBYUVImage rgb;
                if (fusiondump::FormatPath(path, sizeof(path), "FusionDump/ImagePyramidEdge_EV%d_Lv%d.bmp", e, T) &&
                    edge[T][e].ToRGBImage(rgb, 0, 1, 2, -1, 255, 128))
                    rgb.SaveBMP(path);
            }
        }
        if (T == 0) printf("Build Pyramid: Level%d size=[%dx%d]\n", 0, RegionW(lv[0][0]), RegionH(lv[0][0]));
        ++T;
    }
    levelsTimer.Stop();
    // T = 0 means frame 0 is already small enough, so there is no edge level to fuse.
    if (T == 0) {
        printf("%s: frames of %d x %d give a single level, nothing fused\n", who, RegionW(lv[0][0]), RegionH(lv[0][0]));
        return false;
    }
    // 3. Fused top.
    StageTimer topTimer("==== ==== ==== FusionImageThreeFrame");
    CMultiChannelImage F, sum;
    CGrayImage top[3];
    // One-channel gray views of each frame's top level, the form FusionImageThreeFrame takes.
    for (int e = 0; e < n; ++e) top[e].SetExternal(lv[T][e].m_pData, RegionW(lv[T][e]), RegionH(lv[T][e]), 1, lv[T][e].m_nStride);
    if (!FusionImageThreeFrame(top, WeightPyramid[T], &F, n)) return false;
    topTimer.Stop();
    printf(" FusionPyramid: Level%d size=[%dX%d] dim = %d\n ", T, RegionW(F), RegionH(F), F.m_nDim);
    DumpRGB(p, F, "FusionDump/Fusion_%d.bmp", T);
    // 4. Walk down: fused edge, doubled running image, add-back above level 0.
    StageTimer walkTimer("==== ==== ==== Fusion and Merge6Channel Done");
    // Each step fuses edge l into FusedHF0, then doubles the running fused image F into FusedLF;
    // both are overwritten on every level.
    for (int l = T - 1; l >= 0; --l) {
        CMultiChannelImage edges[3];
        for (int e = 0; e < n; ++e) edges[e].SetExternal(edge[l][e].m_pData, RegionW(edge[l][e]), RegionH(edge[l][e]), 1,
                                                           edge[l][e].m_nStride);
        const bool fused = FusionImageFrame(edges, WeightPyramid[l], FusedHF0, 1, n);
        // Edge l is not read again, so it is released right after fusing, whether or not the
        // fusion succeeded.
        for (int e = 0; e < n; ++e) edge[l][e].Release();
        if (!fused || !UpScaleShortLegacy(k, F, FusedLF, p.bUpScaleImageDither != 0, p.bPyramidFilter != 0)) {
            printf("%s: level %d cannot be fused\n", who, l);
            return false;
        }
        // At level 0 nothing is added: the outputs stay as the doubled fused level 1 and the fused
        // level-0 edge, and their sum is built only for the dump.
        if (l == 0) {
            if (dump && AddMultiChannelImage(*FusedLF, *FusedHF0, &sum)) DumpRGB(p, sum, "FusionDump/Fusion_%d.bmp", 0);
            DumpRGB(p, *FusedLF, "FusionDump/Fusion_US_%d.bmp", 0);
            DumpRGB(p, *FusedHF0, "FusionDump/Fusion_HF_%d.bmp", 0);
            break;
        }
        // F becomes the fused level l that the next step doubles.
        if (!AddMultiChannelImage(*FusedLF, *FusedHF0, &F)) {
            printf("%s: the add-back of level %d failed\n", who, l);
            return false;
        }
        DumpRGB(p, F, "FusionDump/Fusion_%d.bmp", l);
        DumpRGB(p, *FusedLF, "FusionDump/Fusion_US_%d.bmp", l);
        DumpRGB(p, *FusedHF0, "FusionDump/Fusion_HF_%d.bmp", l);
    }
    walkTimer.Stop();
    return true;
}
