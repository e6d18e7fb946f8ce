// Pyramid fusion of the luma and chroma of the exposures at half resolution.
#include "fuse/fusion/PyramidFusion.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/fusion/FusionDump.h"
#include "fuse/pyramid/FlowImageOps.h"

using fusionutil::RegionH;
using fusionutil::RegionW;

namespace {

// Number of level slots in every flat pyramid array; entries are indexed l * kExp + e, so levels
// 0..15 are addressable and 15 is the deepest top level the walks accept.
constexpr int kLevels = 16;
// Exposure stride of each level in the flat arrays, and the upper bound on the exposure count n;
// unused slots of a level stay in the array.
constexpr int kExp = 8;


// Every weight level 0..L holds n channels.
bool CheckWeightLevels(const char* who, const CByteImage* WP, int L, int n) {
    // The bound is inclusive, so a top level L needs L + 1 weight entries; the first level that is
    // empty or holds another channel count is logged and ends the check.
    for (int l = 0; l <= L; ++l) {
        if (WP[l].m_pData == nullptr || WP[l].m_nDim != n) {
            printf("%s: weight level %d is missing or has %d channels (expected %d)\n", who, l, WP[l].m_nDim, n);
            return false;
        }
    }
    return true;
}

// Overload resolution on the walk's top image type picks the dump: only a 16-bit top dumps its
// channel 0, and the 8-bit top below dumps nothing.
void DumpTopLF(const CMultiChannelImage& img, int full, int L, int e) {
    fusiondump::ShortChannel(img, full, 0, 0, "FusionDump/Y_LF_lv%d_ev%d.bmp", L, e);
}
void DumpTopLF(const CGrayImage&, int, int, int) {}
// The gray overload skips empty entries, so the flat low-frequency pyramid may have gaps; the
// multi-channel overload does nothing.
void DumpGrayLF(const CGrayImage& img, int l, int e) {
    if (img.m_pData != nullptr) fusiondump::ByteChannel(img, 0, "FusionDump/Y_LF_lv%d_ev%d.bmp", l, e);
}
void DumpGrayLF(const CMultiChannelImage&, int, int) {}

// The luma walk shared by both paths; `topFuse` fuses the top level into F.
// How the older 8-bit walks differ from the render path's: the doubling kernel chosen by
// bPyramidFilter and bUpScaleImageDither, the full 8-bit low-frequency pyramid for the per-exposure
// dumps, and a level threshold T (-1: none) above which the fused detail is added by a plain
// same-size addition.
struct YWalkVariant {
    // When set, the doubling step uses UpScaleShortLegacy with the pyramid-filter switch;
    // otherwise it uses UpScaleShortImage2x, which ignores that switch.
    bool legacy = false;
    // Flat 8-bit low-frequency pyramid indexed l * kExp + e; it is read only for dumps, and only
    // by the legacy walks.
    const CGrayImage* lfPyramid = nullptr;
    // Levels strictly above T take the unchecked same-size addition; -1 sends every level through
    // the size-checked addition.
    int T = -1;
};

// With T = -1 every level passes the test, so each present low-frequency level is dumped; with T =
// 2, levels 0 and 1 are skipped.
void DumpLevelLF(const YWalkVariant& v, int l, int n) {
    if (v.lfPyramid == nullptr || l < v.T) return;
    for (int e = 0; e < n; ++e) DumpGrayLF(v.lfPyramid[l * kExp + e], l, e);
}

// The top level L is fused into F. Then, for each l from L - 1 down to 1, the level's detail is
// fused into FusedYHF0, F is doubled into U, and U plus that detail becomes the new F. For
// example, L = 3 fuses at level 3, loops over levels 2 and 1, and doubles once more into FusedYLF.
// Level 0's fused detail is left in FusedYHF0 and is not added to FusedYLF.
template <typename TopImg, typename TopFuse>
bool FuseYWalk(const char* who, CGaussianPyramid2* k, const PyramidFusionParams& p, const TopImg* YLFTop,
               const CMultiChannelImage* YHF, int L, const CByteImage* WP, CMultiChannelImage* FusedYLF,
               CMultiChannelImage* FusedYHF0, bool dither, int full, int half, bool dumpTopLF, TopFuse topFuse,
               const YWalkVariant& v = YWalkVariant()) {
    // Read only by the legacy doubling in the lambda below.
    const bool pyrFilter = p.bPyramidFilter != 0;
    auto doubleF = [&](const CMultiChannelImage& src, CMultiChannelImage* dst) {
        return v.legacy ? UpScaleShortLegacy(k, src, dst, dither, pyrFilter) : UpScaleShortImage2x(k, src, dst, dither);
    };
    // Each pointer is checked before any indexing, so a null input returns false without touching
    // the outputs.
    if (k == nullptr || YLFTop == nullptr || YHF == nullptr || WP == nullptr || FusedYLF == nullptr ||
        FusedYHF0 == nullptr) {
        printf("%s: missing arrays or outputs\n", who);
        return false;
    }
    // L = 0 is refused because the walk doubles at least once; L = 16 would index past the flat
    // arrays.
    if (L < 1 || L >= kLevels) {
        printf("%s: top level %d outside 1..%d, nothing fused\n", who, L, kLevels - 1);
        return false;
    }
    // Only the upper bound is checked here; the callers pass either -1 or a value they have
    // already tested for being non-negative.
    if (v.T >= kLevels) {
        printf("%s: level threshold %d outside -1..%d\n", who, v.T, kLevels - 1);
        return false;
    }
    // The exposure count comes from the top weight level, and CheckWeightLevels then requires the
    // same count at every level down to 0.
    const int n = WP[L].m_nDim;
    if (n < 1 || n > kExp) {
        printf("%s: exposure count %d outside 1..8\n", who, n);
        return false;
    }
    if (!CheckWeightLevels(who, WP, L, n)) return false;
    // The top exposures and each lower detail level are checked against their own weight level
    // before anything is fused, so a size mismatch fails before any output is written.
    if (YLFTop[0].m_pData == nullptr || !CheckExposureSet(who, YLFTop, kExp, WP[L], RegionW(YLFTop[0]), 1)) return false;
    for (int l = 0; l < L; ++l) {
        const CMultiChannelImage* hf = &YHF[l * kExp];
        if (hf[0].m_pData == nullptr || !CheckExposureSet(who, hf, kExp, WP[l], RegionW(hf[0]), 1)) return false;
    }
    const bool dump = p.bDebugDumpEnable != 0;

    StageTimer topTimer(v.legacy ? "----FusionImageYpyramid----" : "---FusionImageYpyramid---");
    CMultiChannelImage F, U;
    // F holds the running fused low frequency from here on; it starts at the top level's size and
    // is replaced by every addition in the loop.
    if (!topFuse(YLFTop, WP[L], &F)) return false;
    topTimer.Stop();
    if (dump) {
        fusiondump::ShortChannel(F, full, 0, 0, "FusionDump/Y_Fusion_lv%d.bmp", L);
        fusiondump::ShortChannel(F, half, 0, 0, "FusionDump/Y_Fusion_lv%d_Half.bmp", L);
        for (int e = 0; e < n; ++e) {
            // dumpTopLF is true only for the 16-bit entry point, and the overloads make the 8-bit
            // top dump nothing even when it is set.
            if (dumpTopLF) DumpTopLF(YLFTop[e], full, L, e);
            // With T = -1 the test L >= T always holds, so the legacy walk dumps each exposure's
            // top low frequency.
            if (v.legacy && L >= v.T) DumpGrayLF(YLFTop[e], L, e);
            fusiondump::ByteChannel(WP[L], e, "FusionDump/Weight_lv%d_ev%d.bmp", L, e);
        }
    }

    StageTimer walkTimer("----FusionImageYAddBackEdge----");
    // Level 0 is kept out of the loop because its doubled result goes into FusedYLF, not F, and
    // its detail is not added back.
    for (int l = L - 1; l >= 1; --l) {
        // FusedYHF0 is overwritten at every level, so after the loop it holds only the level just
        // fused.
        if (!FuseWeightedLevel(&YHF[l * kExp], WP[l], FusedYHF0)) return false;
        if (!doubleF(F, &U)) {
            printf("%s: the doubled level %d cannot be allocated\n", who, l);
            return false;
        }
        // For example, with T = 2 and L = 5, levels 4 and 3 take this unchecked addition, while
        // levels 2 and 1 take the size-checked branch below.
        if (v.T >= 0 && l > v.T) {
            // Above the threshold the fused detail is always added: into the top-left part of a
            // larger doubled image; a smaller one, or another channel count, ends the walk.
            if (!AddMultiChannelImage(U, *FusedYHF0, &F)) {
                printf("%s: level %d: the doubled image does not cover the fused detail\n", who, l);
                return false;
            }
        } else if (RegionH(U) >= RegionH(*FusedYHF0) && RegionW(U) >= RegionW(*FusedYHF0) &&
                   U.m_nDim == FusedYHF0->m_nDim) {
            // This branch runs only when U covers the fused detail in both sizes and has the same
            // channel count.
            if (!AddMultiChannelImage(U, *FusedYHF0, &F)) {
                printf("%s: the fused level %d cannot be allocated\n", who, l);
                return false;
            }
        }
        printf("FusionPyramid: Level%d size=[%dX%d]\n", l, RegionW(F), RegionH(F));
        if (dump && v.legacy) {
            fusiondump::ShortChannel(F, full, 0, 0, "FusionDump/Y_Fusion_lv%d.bmp", l);
            fusiondump::ShortChannel(F, half, 0, 0, "FusionDump/Y_Fusion_lv%d_Half.bmp", l);
            fusiondump::ShortChannel(*FusedYHF0, half, 128, 0, "FusionDump/Y_Fusion_HF_lv%d.bmp", l);
            DumpLevelLF(v, l, n);
            // The detail dump range is 1020 for levels at or below the threshold and 255 above it;
            // with T = -1 it is always 255.
            const int hfScale = (v.T >= 0 && l <= v.T) ? 1020 : 255;
            for (int e = 0; e < n; ++e) {
                fusiondump::ByteChannel(WP[l], e, "FusionDump/Weight_lv%d_ev%d.bmp", l, e);
                fusiondump::ShortChannel(YHF[l * kExp + e], hfScale, 128, 0, "FusionDump/Y_HF_lv%d_ev%d.bmp", l, e);
            }
        } else if (dump) {
            fusiondump::ShortChannel(F, full, 0, 0, "FusionDump/Y_Fusion_lv%d.bmp", l);
            fusiondump::ShortChannel(F, half, 0, 0, "FusionDump/Y_Fusion_lv%d_Half.bmp", l);
            fusiondump::ShortChannel(U, full, 0, 0, "FusionDump/Y_Fusion_lv%d_UpScale.bmp", l);
            fusiondump::ShortChannel(*FusedYHF0, full, 128, 0, "FusionDump/Y_Fusion_HF_lv%d.bmp", l);
            for (int e = 0; e < n; ++e) {
                fusiondump::ByteChannel(WP[l], e, "FusionDump/Weight_lv%d_ev%d.bmp", l, e);
                fusiondump::ShortChannel(YHF[l * kExp + e], full, 128, 0, "FusionDump/Y_HF_lv%d_ev%d.bmp", l, e);
            }
        }
        // The doubled image is freed each level, so U is reallocated by the next doubling.
        U.Release();
    }
    // Level 0's fused detail stays in FusedYHF0 for the caller; FusedYLF below receives only the
    // doubled level-1 result.
    if (!FuseWeightedLevel(&YHF[0], WP[0], FusedYHF0)) return false;
    if (!doubleF(F, FusedYLF)) {
        printf("%s: FusedYLF cannot be allocated\n", who);
        return false;
    }
    printf("FusionPyramid: Level%d size=[%dX%d]\n", 0, RegionW(*FusedYLF), RegionH(*FusedYLF));
    if (dump) {
        DumpLevelLF(v, 0, n);
        for (int e = 0; e < n; ++e) fusiondump::ByteChannel(WP[0], e, "FusionDump/Weight_lv%d_ev%d.bmp", 0, e);
        fusiondump::ShortChannel(*FusedYLF, full, 0, 0, "FusionDump/Y_Fusion_lv%d.bmp", 0);
        fusiondump::ShortChannel(*FusedYLF, half, 0, 0, "FusionDump/Y_Fusion_lv%d_Half.bmp", 0);
        // The legacy walks dump the level-0 detail with the half range and the others with the
        // full range.
        fusiondump::ShortChannel(*FusedYHF0, v.legacy ? half : full, 128, 0, "FusionDump/Y_Fusion_HF_lv%d.bmp", 0);
    }
    walkTimer.Stop();
    F.Release();
    return true;
}

}  // namespace

bool PyramidFusionY(CGaussianPyramid2* k, const PyramidFusionParams& p, const CMultiChannelImage* YLFTop,
                    const CMultiChannelImage* YHFPyramid, int L, const CByteImage* WeightPyramid,
                    CMultiChannelImage* FusedYLF, CMultiChannelImage* FusedYHF0) {
    // 16-bit top path: the dither switch comes from the parameters, the dump ranges are 16320 and
    // 32640, and per-exposure top dumps are on.
    return FuseYWalk("PyramidFusionY", k, p, YLFTop, YHFPyramid, L, WeightPyramid, FusedYLF, FusedYHF0,
                     p.bUpScaleImageDither != 0, 16320, 32640, true,
                     [](const CMultiChannelImage* top, const CByteImage& w, CMultiChannelImage* F) {
                         return FusionImageYpyramid(top, w, F);
                     });
}

bool PyramidFusionYByte(CGaussianPyramid2* k, const PyramidFusionParams& p, const CGrayImage* YLFTop,
                        const CMultiChannelImage* YHFPyramid, int L, const CByteImage* WeightPyramid,
                        CMultiChannelImage* FusedYLF, CMultiChannelImage* FusedYHF0) {
    // 8-bit top path: doubling never dithers, the dump ranges are 255 and 510, and no per-exposure
    // top dumps are made.
    return FuseYWalk("PyramidFusionYByte", k, p, YLFTop, YHFPyramid, L, WeightPyramid, FusedYLF, FusedYHF0, false,
                     255, 510, false, [](const CGrayImage* top, const CByteImage& w, CMultiChannelImage* F) {
                         return FusionImageYpyramidByte(top, w, F);
                     });
}

namespace {
bool FuseYByteLegacyWalk(const char* who, CGaussianPyramid2* k, const PyramidFusionParams& p,
                         const CGrayImage* LFPyramid, const CMultiChannelImage* YHFPyramid, int T, int L,
                         const CByteImage* WeightPyramid, CMultiChannelImage* FusedYLF, CMultiChannelImage* FusedYHF0) {
    // The pointer and the range are checked here because &LFPyramid[L * kExp] is formed before
    // FuseYWalk can test L.
    if (LFPyramid == nullptr || L < 1 || L >= kLevels) {
        printf("%s: missing low-frequency pyramid or top level %d outside 1..%d\n", who, L, kLevels - 1);
        return false;
    }
    YWalkVariant v;
    v.legacy = true;
    v.lfPyramid = LFPyramid;
    v.T = T;
    // The top exposures are the level-L slice of the full low-frequency pyramid, which the walk
    // also reads for its per-level dumps.
    return FuseYWalk(who, k, p, &LFPyramid[L * kExp], YHFPyramid, L, WeightPyramid, FusedYLF, FusedYHF0,
                     p.bUpScaleImageDither != 0, 255, 510, false,
                     [](const CGrayImage* top, const CByteImage& w, CMultiChannelImage* F) {
                         return FusionImageYpyramidByte(top, w, F);
                     },
                     v);
}
}  // namespace

bool PyramidFusionYByteLegacy(CGaussianPyramid2* k, const PyramidFusionParams& p, const CGrayImage* LFPyramid,
                              const CMultiChannelImage* YHFPyramid, int L, const CByteImage* WeightPyramid,
                              CMultiChannelImage* FusedYLF, CMultiChannelImage* FusedYHF0) {
    // A threshold of -1 sends every level through the size-checked addition and dumps every
    // low-frequency level.
    return FuseYByteLegacyWalk("PyramidFusionYByteLegacy", k, p, LFPyramid, YHFPyramid, -1, L, WeightPyramid,
                               FusedYLF, FusedYHF0);
}

bool PyramidFusionYByteThreshold(CGaussianPyramid2* k, const PyramidFusionParams& p, const CGrayImage* LFPyramid,
                                 const CMultiChannelImage* YHFPyramid, int T, int L, const CByteImage* WeightPyramid,
                                 CMultiChannelImage* FusedYLF, CMultiChannelImage* FusedYHF0) {
    // The threshold variant requires T >= 0, so it can never fall back to the plain legacy
    // behaviour by passing -1.
    if (T < 0) {
        printf("PyramidFusionYByteThreshold: negative level threshold %d\n", T);
        return false;
    }
    return FuseYByteLegacyWalk("PyramidFusionYByteThreshold", k, p, LFPyramid, YHFPyramid, T, L, WeightPyramid,
                               FusedYLF, FusedYHF0);
}

// ---- Chroma ----

namespace {

bool HasLevel(const CMultiChannelImage* P, int l, int n) {
    // A level counts as present only when every one of the n exposures holds data with exactly two
    // interleaved channels.
    for (int e = 0; e < n; ++e)
        if (P[l * kExp + e].m_pData == nullptr || P[l * kExp + e].m_nDim != 2) return false;
    return true;
}
bool HasLevel(const CGrayImage* P, int l, int n) {
    for (int e = 0; e < n; ++e)
        if (P[l * kExp + e].m_pData == nullptr || P[l * kExp + e].m_nDim != 2) return false;
    return true;
}

// One new chroma level: D = halved S (odd sizes extended first), H = S - doubled D over S's size.
bool ExtendLevel(CGaussianPyramid2* k, const CMultiChannelImage& S, CMultiChannelImage* D, CMultiChannelImage* H) {
    // The value range is read from S and copied onto both D and H, so every new level carries S's
    // limits.
    const int32_t maxV = S.m_nMaxValue, minV = S.m_nMinValue;
    if (!DownScaleShortLegacy(k, S, D, false, true)) return false;
    D->m_nMaxValue = maxV;
    D->m_nMinValue = minV;
    // Bilinear doubling (3:1 per axis, sums truncated by 16) of the compact new level.
    CMultiChannelImage up;
    // The doubled image can be larger than S when S's odd sizes were extended, and only S's w by h
    // region is used. For example, S at 7x5 halves to 4x3 and doubles to 8x6, while H is 7x5.
    if (!up.Allocate(2 * RegionW(*D), 2 * RegionH(*D), 2)) return false;
    if (!k->UpScaleShortImageBilinear(D->m_pData, up.m_pData, RegionW(*D), RegionH(*D), 2, false)) return false;
    const int w = RegionW(S), h = RegionH(S);
    if (!ResizeShortImage(H, w, h, 2)) return false;
    H->m_nBitDepth = 8;
    H->m_nMaxValue = maxV;
    H->m_nMinValue = minV;
    for (int y = 0; y < h; ++y) {
        const short* s = S.GetRow(y);
        const short* u = up.GetRow(y);
        short* o = H->GetRow(y);
        // Each row holds 2 * w samples because the two chroma channels are interleaved per pixel.
        for (int x = 0; x < 2 * w; ++x) o[x] = (short)(s[x] - u[x]);
    }
    return true;
}

// H = S - up over S's region (two channels), 16-bit differences of 8-bit samples.
bool SubtractDoubled(const CBasicImageArray<unsigned char>& S, const CBasicImageArray<unsigned char>& up,
                     CMultiChannelImage* H) {
    // The 8-bit samples are widened to int before subtracting, so differences in -255..255 fit in
    // short without wrapping.
    const int w = RegionW(S), h = RegionH(S);
    if (!ResizeShortImage(H, w, h, 2)) return false;
    H->m_nBitDepth = 8;
    H->m_nMaxValue = 255;
    H->m_nMinValue = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = S.GetRow(y);
        const uint8_t* u = up.GetRow(y);
        short* o = H->GetRow(y);
        for (int x = 0; x < 2 * w; ++x) o[x] = (short)((int)s[x] - (int)u[x]);
    }
    return true;
}

bool ExtendLevel(CGaussianPyramid2* k, const CGrayImage& S, CGrayImage* D, CMultiChannelImage* H) {
    // In the 8-bit extension, D stays 8-bit and only the difference H is 16-bit.
    if (!DownScaleImage2x(k, S, D, false, true)) return false;
    CGrayImage up;
    if (!UpScaleImage2x(k, *D, &up, false, true)) return false;
    return SubtractDoubled(S, up, H);
}

// Only 16-bit low-frequency levels are dumped; the 8-bit overload does nothing.
void DumpUVLF(const CMultiChannelImage& D, int lv, int e) {
    fusiondump::ShortChannel(D, 16320, 0, 0, "FusionDump/UV_LF_CH0_lv%d_ev%i.bmp", lv, e);
    fusiondump::ShortChannel(D, 16320, 0, 1, "FusionDump/UV_LF_CH1_lv%d_ev%i.bmp", lv, e);
}
void DumpUVLF(const CGrayImage&, int, int) {}
void DumpUVHFNew(const CMultiChannelImage& H, int lv, int e, bool bytePath) {
    // Only the 8-bit path dumps new detail at extension time, under level lv - 1, the level the
    // detail belongs to; the 16-bit path dumps detail later in the walk.
    if (!bytePath) return;
    fusiondump::ShortChannel(H, 255, 128, 0, "FusionDump/UV_HF_CH0_lv%d_ev%i.bmp", lv - 1, e);
    fusiondump::ShortChannel(H, 255, 128, 1, "FusionDump/UV_HF_CH1_lv%d_ev%i.bmp", lv - 1, e);
}
void DumpPair(const CMultiChannelImage& img, int range, int offset, const char* f0, const char* f1, int l) {
    fusiondump::ShortChannel(img, range, offset, 0, f0, l);
    fusiondump::ShortChannel(img, range, offset, 1, f1, l);
}

// The chroma stage shared by both paths.
template <typename LFImg, typename TopFuse, typename LevelFuse>
bool FuseUVWalk(const char* who, CGaussianPyramid2* k, const PyramidFusionParams& p, LFImg* UVLF,
                CMultiChannelImage* UVHF, const CByteImage* WP, CMultiChannelImage* FusedUV,
                CMultiChannelImage* FusedUVHF0, int n, int L, int G, bool bytePath, TopFuse topFuse,
                LevelFuse levelFuse) {
    // The walk validates its inputs, clamps L to the deepest weight level, extends the chroma
    // pyramids from the deepest built level to L, and fuses level L into F. It then releases the
    // low-frequency levels above 0 and walks down, each level doubling F into FusedUV and adding
    // that level's fused detail.
    printf("UVFusionLevel = %d \n", L);
    if (k == nullptr || UVLF == nullptr || UVHF == nullptr || WP == nullptr || FusedUV == nullptr ||
        FusedUVHF0 == nullptr) {
        printf("%s: missing arrays or outputs\n", who);
        return false;
    }
    if (n < 1 || n > kExp) {
        printf("%s: exposure count %d outside 1..8\n", who, n);
        return false;
    }
    // A negative L or G is refused outright instead of being clamped.
    if (L < 0 || G < 0) {
        printf("%s: negative level (L %d, G %d)\n", who, L, G);
        return false;
    }
    // The deepest level the weight pyramid holds limits the fusion depth.
    int deepestW = -1;
    while (deepestW + 1 < kLevels && WP[deepestW + 1].m_pData != nullptr && WP[deepestW + 1].m_nDim == n) ++deepestW;
    // deepestW counts consecutive weight levels from 0 that have n channels and stops at the first
    // gap. For example, if levels 0..4 are present and level 5 is missing, deepestW is 4.
    if (deepestW < 0) {
        printf("%s: weight level 0 is missing or does not hold %d exposures\n", who, n);
        return false;
    }
    // Continuing that example, a request for L = 6 is lowered to 4 with a log line instead of
    // failing.
    if (L > deepestW) {
        printf("%s: fusion level %d clamped to %d, the deepest weight level\n", who, L, deepestW);
        L = deepestW;
    }
    // The chroma pyramids are taken as built down to the deepest level present (at most G).
    int built = -1;
    while (built + 1 < kLevels && built + 1 <= G && HasLevel(UVLF, built + 1, n)) ++built;
    // built is the last consecutive chroma level present, capped at G. For example, with levels
    // 0..3 present and G = 2, built is 2.
    if (built < 0) {
        printf("%s: chroma level 0 is missing\n", who);
        return false;
    }
    // Detail levels below min(L, built) must already exist; detail levels from there up to L - 1
    // are created by the extension loop.
    const int haveHF = L < built ? L : built;
    for (int l = 0; l < haveHF; ++l) {
        if (!HasLevel(UVHF, l, n)) {
            printf("%s: chroma detail level %d is missing\n", who, l);
            return false;
        }
    }
    // Only levels already built are checked here; each extended level is checked right after it is
    // made.
    for (int l = 0; l <= L && l <= built; ++l) {
        const int w = RegionW(UVLF[l * kExp]);
        if (!CheckExposureSet(who, &UVLF[l * kExp], n, WP[l], w, 2)) return false;
        if (l < haveHF && !CheckExposureSet(who, &UVHF[l * kExp], n, WP[l], RegionW(UVHF[l * kExp]), 2)) return false;
    }
    const bool dump = p.bDebugDumpEnable != 0;
    const int full = bytePath ? 255 : 16320;

    // At L = 0 there is no pyramid: level 0 is fused directly, and FusedUVHF0 becomes a zeroed
    // image of FusedUV's size and channel count.
    if (L == 0) {
        if (!topFuse(&UVLF[0], WP[0], FusedUV, true)) return false;
        FusedUVHF0->m_nBitDepth = 8;
        FusedUVHF0->m_nMaxValue = 255;
        FusedUVHF0->m_nMinValue = 0;
        if (!ResizeShortImage(FusedUVHF0, RegionW(*FusedUV), RegionH(*FusedUV), FusedUV->m_nDim)) {
            printf("%s: FusedUVHF0 cannot be allocated\n", who);
            return false;
        }
        ClearShortImage(FusedUVHF0);
        if (dump)
            DumpPair(*FusedUV, full, 0, "FusionDump/UV_Fusion_CH0_lv%d.bmp", "FusionDump/UV_Fusion_CH1_lv%d.bmp", 0);
        return true;
    }

    // Extension of both pyramids from the deepest built level up to L.
    StageTimer extendTimer("---SubtractShortEdge---");
    // Each new level lv is halved from level lv - 1 and also writes level lv - 1's detail. For
    // example, with built = 1 and L = 3, lv = 2 makes LF2 and HF1, and lv = 3 makes LF3 and HF2.
    for (int lv = built + 1; lv <= L; ++lv) {
        for (int e = 0; e < n; ++e) {
            if (!ExtendLevel(k, UVLF[(lv - 1) * kExp + e], &UVLF[lv * kExp + e], &UVHF[(lv - 1) * kExp + e])) {
                printf("%s: chroma level %d of exposure %d cannot be allocated\n", who, lv, e);
                return false;
            }
            if (dump) {
                DumpUVLF(UVLF[lv * kExp + e], lv, e);
                DumpUVHFNew(UVHF[(lv - 1) * kExp + e], lv, e, bytePath);
            }
        }
        // The weights of the new level must cover it.
        if (!CheckExposureSet(who, &UVLF[lv * kExp], n, WP[lv], RegionW(UVLF[lv * kExp]), 2)) return false;
    }
    extendTimer.Stop();

    StageTimer topTimer("---FusionImageFrameShortUV---");
    CMultiChannelImage F;
    // false selects the top-of-walk fusion, which on the 8-bit path produces values times 64.
    if (!topFuse(&UVLF[L * kExp], WP[L], &F, false)) return false;
    topTimer.Stop();
    // Every low-frequency slot above level 0 is released for the n exposures, not only levels up
    // to L; level 0 is kept.
    for (int l = 1; l < kLevels; ++l)
        for (int e = 0; e < n; ++e) UVLF[l * kExp + e].Release();
    if (dump) {
        if (bytePath)
            DumpPair(F, 16320, 0, "FusionDump/UV_Fusion_CH0_lv%d_Bottom.bmp", "FusionDump/UV_Fusion_CH1_lv%d_Bottom.bmp",
                     L);
        else
            DumpPair(F, 16320, 0, "FusionDump/UV_Fusion_CH0_lv%d.bmp", "FusionDump/UV_Fusion_CH1_lv%d.bmp", L);
    }

    for (int l = L - 1; l >= 0; --l) {
        StageTimer levelTimer("---FusionImageFrame---");
        // The fused detail of level l overwrites FusedUVHF0; on failure, F is released before
        // returning.
        if (!levelFuse(&UVHF[l * kExp], WP[l], FusedUVHF0)) {
            F.Release();
            return false;
        }
        levelTimer.Stop();
        if (dump && !bytePath) {
            for (int e = 0; e < n; ++e) {
                fusiondump::ShortChannel(UVHF[l * kExp + e], 16320, 128, 0, "FusionDump/UV_HF_CH0_lv%d_ev%i.bmp", l, e);
                fusiondump::ShortChannel(UVHF[l * kExp + e], 16320, 128, 1, "FusionDump/UV_HF_CH1_lv%d_ev%i.bmp", l, e);
            }
        }
        // Each level's detail is freed once fused, so the input detail pyramid is empty above
        // level 0 after a successful walk.
        for (int e = 0; e < n; ++e) UVHF[l * kExp + e].Release();
        StageTimer upTimer("---UpScaleImage---");
        // FusedUV is overwritten at each level by the doubling of F.
        if (!UpScaleShortImage2x(k, F, FusedUV, false)) {
            printf("%s: the doubled chroma of level %d cannot be allocated\n", who, l);
            F.Release();
            return false;
        }
        upTimer.Stop();
        printf("FusionPyramidUV: Level%d size=[%dX%d]\n", l, RegionW(*FusedUV), RegionH(*FusedUV));
        if (dump && (!bytePath || l == 0))
            DumpPair(*FusedUV, 16320, 0, "FusionDump/UV_Fusion_CH0_lv%d_UpScale.bmp",
                     "FusionDump/UV_Fusion_CH1_lv%d_UpScale.bmp", l);
        StageTimer addTimer("---AddBackEdge---");
        if (l > 0) {
            // For l > 0, the sum becomes F, the low frequency that the next lower level doubles.
            if (!AddMultiChannelImage(*FusedUV, *FusedUVHF0, &F)) {
                printf("%s: add-back of level %d failed\n", who, l);
                F.Release();
                return false;
            }
            addTimer.Stop();
            if (dump) {
                if (bytePath)
                    DumpPair(*FusedUV, 16320, 0, "FusionDump/UV_Fusion_CH0_lv%d_UpScale.bmp",
                             "FusionDump/UV_Fusion_CH1_lv%d_UpScale.bmp", l);
                DumpPair(F, 16320, 0, "FusionDump/UV_Fusion_CH0_lv%d.bmp", "FusionDump/UV_Fusion_CH1_lv%d.bmp", l);
                DumpPair(*FusedUVHF0, 16320, 128, "FusionDump/UV_Fusion_HF_CH0_lv%d.bmp",
                         "FusionDump/UV_Fusion_HF_CH1_lv%d.bmp", l);
            }
        } else {
            // Level 0 is summed in place into FusedUV. The divisor is 64 on the 8-bit path, whose
            // top and detail fusions used the factor 64, and 1 on the 16-bit path.
            if (!AddDivideShortImages(*FusedUV, *FusedUVHF0, FusedUV, bytePath ? 64 : 1)) {
                printf("%s: add-back of level 0 failed\n", who);
                F.Release();
                return false;
            }
            addTimer.Stop();
            if (dump) {
                DumpPair(*FusedUV, full, 0, "FusionDump/UV_Fusion_CH0_lv%d.bmp", "FusionDump/UV_Fusion_CH1_lv%d.bmp", 0);
                DumpPair(*FusedUVHF0, 16320, 128, "FusionDump/UV_Fusion_HF_CH0_lv%d.bmp",
                         "FusionDump/UV_Fusion_HF_CH1_lv%d.bmp", 0);
            }
            // Level 0's detail is already in FusedUV, so FusedUVHF0 is returned zeroed.
            ClearShortImage(FusedUVHF0);
        }
    }
    Toc("---FusionImageFrame total---");
    F.Release();
    return true;
}

}  // namespace

bool PyramidFusionUV(CGaussianPyramid2* k, const PyramidFusionParams& p, CMultiChannelImage* UVLFPyramid,
                     CMultiChannelImage* UVHFPyramid, const CByteImage* WeightPyramid, CMultiChannelImage* FusedUV,
                     CMultiChannelImage* FusedUVHF0, int n, int L, int G) {
    // 16-bit chroma: the top fusion ignores the level-0 flag, and detail is fused with factor 1.
    return FuseUVWalk(
        "PyramidFusionUV", k, p, UVLFPyramid, UVHFPyramid, WeightPyramid, FusedUV, FusedUVHF0, n, L, G, false,
        [n](const CMultiChannelImage* lf, const CByteImage& w, CMultiChannelImage* out, bool) {
            return FusionImageFrameShortUV(lf, w, out, n);
        },
        [n](const CMultiChannelImage* hf, const CByteImage& w, CMultiChannelImage* out) {
            return FusionImageFrame(hf, w, out, 1, n);
        });
}

bool PyramidFusionUVByte(CGaussianPyramid2* k, const PyramidFusionParams& p, CGrayImage* UVLFPyramid,
                         CMultiChannelImage* UVHFPyramid, const CByteImage* WeightPyramid,
                         CMultiChannelImage* FusedUV, CMultiChannelImage* FusedUVHF0, int n, int L, int G) {
    // 8-bit chroma: the low-frequency levels are 8-bit, while detail and outputs are 16-bit with
    // the factor 64.
    return FuseUVWalk(
        "PyramidFusionUVByte", k, p, UVLFPyramid, UVHFPyramid, WeightPyramid, FusedUV, FusedUVHF0, n, L, G, true,
        [n](const CGrayImage* lf, const CByteImage& w, CMultiChannelImage* out, bool levelZeroOnly) {
            // Level 0 alone is fused in 8-bit units with rounding; a top level of a walk in values times 64.
            return levelZeroOnly ? FusionImageFrameUVByte(lf, w, out, n) : FusionImageFrameShortUVByte(lf, w, out, 64, n);
        },
        [n](const CMultiChannelImage* hf, const CByteImage& w, CMultiChannelImage* out) {
            return FusionImageFrame(hf, w, out, 64, n);
        });
}

bool PyramidFusionUVLegacy(CGaussianPyramid2* k, const PyramidFusionParams& p, const CYUV420Image* frames,
                           const CByteImage* WeightPyramid, CMultiChannelImage* FusedUV,
                           CMultiChannelImage* FusedUVHF0, int n, int L) {
    // The chroma pyramids are rebuilt locally from the frames' interleaved chroma planes, fused
    // down to level 0 and doubled, with level 0's detail left in FusedUVHF0.
    const char* who = "PyramidFusionUVLegacy";
    if (k == nullptr || frames == nullptr || WeightPyramid == nullptr || FusedUV == nullptr || FusedUVHF0 == nullptr) {
        printf("%s: missing frames, weights or outputs\n", who);
        return false;
    }
    // L may be 0 here, unlike the luma walks, since level 0 alone is fused straight from the
    // frames.
    if (n < 1 || n > kExp || L < 0 || L >= kLevels) {
        printf("%s: %d frames or level %d out of range\n", who, n, L);
        return false;
    }
    // Weight levels 0..L must all hold n channels before any frame is read.
    if (!CheckWeightLevels(who, WeightPyramid, L, n)) return false;
    StageTimer fusionTimer("==== ==== ==== UV Fusion Done");
    if (L == 0) {
        if (!FusionImageFrameUVFromYUV420(frames, WeightPyramid[0], FusedUV, n)) return false;
        FusedUVHF0->m_nBitDepth = 8;
        FusedUVHF0->m_nMaxValue = 255;
        FusedUVHF0->m_nMinValue = 0;
        if (!ResizeShortImage(FusedUVHF0, RegionW(*FusedUV), RegionH(*FusedUV), FusedUV->m_nDim)) return false;
        ClearShortImage(FusedUVHF0);
    } else {
        // The frames' chroma planes as compact two-channel images, then the local pyramids:
        // LF[l] = 6-tap halving of the level below, HF[l] = level below - its bilinear doubling.
        CGrayImage LF[kLevels * kExp];
        CMultiChannelImage HF[kLevels * kExp];
        for (int e = 0; e < n; ++e) {
            const CYUV420Image& f = frames[e];
            // The chroma plane is half the luma region in each axis. The left edge is rounded down
            // to even so that the byte offset lands on a U,V pair; for example, m_nLeft 5 gives
            // byte offset 4, which is chroma column 2.
            const int cw = (f.m_nRight - f.m_nLeft) / 2, ch = (f.m_nBottom - f.m_nTop) / 2;
            const int left = f.m_nLeft & ~1;
            // Frames with chroma layout 2, an odd or empty chroma size, or rows reaching past the
            // stride are refused before any copy.
            if (f.m_pUV == nullptr || f.m_nChromaLayout == 2 || cw <= 0 || ch <= 0 || (cw & 1) || (ch & 1) ||
                (int64_t)left + 2 * (int64_t)cw > f.m_nUVStride) {
                printf("%s: frame %d has no even interleaved chroma plane\n", who, e);
                return false;
            }
            CGrayImage plane;
            if (!plane.Allocate(cw, ch, 2)) return false;
            // Rows start at chroma row m_nTop / 2 and copy 2 * cw bytes, covering both channels of
            // cw pixels.
            for (int y = 0; y < ch; ++y)
                memcpy(plane.GetRow(y), f.m_pUV + (size_t)(f.m_nTop / 2 + y) * f.m_nUVStride + left, (size_t)2 * cw);
            // LF[l] holds the halving of the level below, so slot l is pyramid level l + 1; HF[l]
            // is level l's detail.
            for (int l = 0; l < L; ++l) {
                const CGrayImage& below = l == 0 ? plane : LF[(size_t)(l - 1) * kExp + e];
                CGrayImage& lf = LF[(size_t)l * kExp + e];
                CGrayImage up;
                if (!DownScaleImage2x(k, below, &lf, false, false) || !UpScaleImage2x(k, lf, &up, false, false) ||
                    !SubtractDoubled(below, up, &HF[(size_t)l * kExp + e])) {
                    printf("%s: level %d of frame %d cannot be allocated\n", who, l, e);
                    return false;
                }
            }
        }
        CMultiChannelImage F;
        // Because of that offset, the top fusion reads slot L - 1, which is level L, with weight
        // level L.
        if (!FusionImageFrameUVByte(&LF[(size_t)(L - 1) * kExp], WeightPyramid[L], &F, n)) return false;
        for (int l = L - 1; l >= 0; --l) {
            const int wF = RegionW(F), hF = RegionH(F);
            FusedUV->m_nBitDepth = 8;
            // FusedUV is reallocated at exactly twice F's size at each level, so the result can be
            // larger than the source chroma when a level was odd.
            if (!FusedUV->Allocate(2 * wF, 2 * hF, F.m_nDim) ||
                !k->UpScaleShortImageBilinear_opt(F.m_pData, FusedUV->m_pData, wF, hF, 2 * wF, 2 * hF, F.m_nDim)) {
                printf("%s: the doubled level %d cannot be made\n", who, l);
                return false;
            }
            FusedUV->m_nMaxValue = F.m_nMaxValue;
            FusedUV->m_nMinValue = F.m_nMinValue;
            // Each level's detail is fused with factor 1 into FusedUVHF0, overwriting the previous
            // level.
            if (!FusionImageFrame(&HF[(size_t)l * kExp], WeightPyramid[l], FusedUVHF0, 1, n)) return false;
            // At l = 0 nothing is added: FusedUV keeps the doubled fused low frequency, and level
            // 0's detail is left in FusedUVHF0 for the caller.
            if (l > 0 && !AddMultiChannelImage(*FusedUV, *FusedUVHF0, &F)) {
                printf("%s: add-back of level %d failed\n", who, l);
                return false;
            }
        }
    }
    fusionTimer.Stop();
    // Only the final level-0 chroma is dumped, with range 255.
    if (p.bDebugDumpEnable != 0)
        DumpPair(*FusedUV, 255, 0, "Dump/UVFusion_CH0_lv%d.bmp", "Dump/UVFusion_CH1_lv%d.bmp", 0);
    return true;
}
