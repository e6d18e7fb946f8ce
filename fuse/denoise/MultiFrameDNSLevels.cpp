// Single-frame level passes of the multi-frame denoise filter: detail shrinkage of a wavelet
// level, the luma passes of levels 3 to 0 and the full-resolution luma, and the YUV passes of
// levels 3 to 1. Each pass hands its direction map to the next finer one through m_DirMap
// (index k = level + 1; 0 is the full-resolution luma pass) and runs its kernel on m_NLMFilter,
// whose tuning fields are refreshed from the filter's parameters before every kernel call.
//
// The wavelet image covers the half-resolution planes of the frame (level 0); the level-0 passes
// with detail bands write the full-resolution frame of twice its size, which is the frame size
// handed to the tuning fill (radial-gain centre).
#include <cstdio>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

// Member variants of the YUV passes.
enum YUVVariant { kPlain = 0, kAftFusion = 1, kShrink = 2, kAftFusionReplace = 3 };

// Any N other than 3 or 2 selects the level-1 extraction, so the level-N low band is copied out of
// the block image W into L, and the result is whether that extraction succeeded.
bool ExtractLow(const CMultiChannelImage& W, CMultiChannelImage& L, int N) {
    return N == 3 ? ExtractLowBandLevel3(&W, &L) : N == 2 ? ExtractLowBandLevel2(&W, &L) : ExtractLowBandLevel1(&W, &L);
}

// Writes L back into W as the level-N low band, with the same fall-through to level 1 for any N
// other than 3 or 2.
bool InsertLow(CMultiChannelImage& W, const CMultiChannelImage& L, int N) {
    return N == 3 ? InsertLowBandLevel3(&W, &L) : N == 2 ? InsertLowBandLevel2(&W, &L) : InsertLowBandLevel1(&W, &L);
}

// Kernel values of one parameter set.
struct LumaSet {
    // These are the noise floor, noise ceiling, strength, luma add-back and direction threshold of
    // one luma kernel call, all read from a single coefficient index and then possibly scaled by
    // the fast modes of YLevelN.
    int minY, maxY, alpha, addBackY, dirThre;
};

}  // namespace

// ---- Direction maps --------------------------------------------------------------------------

// The coarsest map: shaped to w x h, its whole buffer zeroed (no prior direction).
static bool NewCoarsestDirMap(CGrayImage& map, int w, int h) {
    if (!ReallocGrayImage(&map, w, h)) return false;
    // The whole buffer is cleared, not just w x h, so any row padding also starts at zero.
    memset(map.m_pData, 0, (size_t)map.m_nBufferSize);
    return true;
}

// Map k doubled from map k + 1, which is then released. A failed doubling leaves map k + 1.
static bool DoubleDirMap(CMultiFrameYUVDNSFilter& f, int k) {
    // Map k + 1 is released only after the up-sampling succeeds, so on failure the coarser map is
    // still present and map k holds whatever UpSampleImage left in it.
    if (!f.UpSampleImage(f.m_DirMap[k + 1], f.m_DirMap[k])) return false;
    f.m_DirMap[k + 1].Release();
    return true;
}

// ---- Detail shrinkage --------------------------------------------------------------------------

static void ShrinkLevel(CMultiChannelImage& W, int level, const CGrayImage& noiseMap,
                        const CGrayImage& signalMap, const int32_t strength[3], int keepY, int keepUV, int k) {
    // Channel 0 is luma and uses keepY, while channels 1 and 2 use keepUV; any level other than 3
    // or 2 runs the level-1 shrinkage.
    for (int c = 0; c < 3; ++c) {
        const int keep = c == 0 ? keepY : keepUV;
        if (level == 3)
            ShrinkDetailBandsLevel3(&W, c, &noiseMap, &signalMap, strength[c], keep, k);
        else if (level == 2)
            ShrinkDetailBandsLevel2(&W, c, &noiseMap, &signalMap, strength[c], keep, k);
        else
            ShrinkDetailBandsLevel1(&W, c, &noiseMap, &signalMap, strength[c], keep, k);
    }
}

void CMultiFrameYUVDNSFilter::ShrinkWaveletLevel2(CMultiChannelImage& W, const CGrayImage& noiseMap,
                                                  const CGrayImage& signalMap, const int32_t strength[3]) {
    // The input dump works on a copy, so W keeps its level-2 blocks for the shrinkage that
    // follows.
    if (DumpsOn()) {
        DumpDetailBands(W, 2, "");
        CMultiChannelImage copy, L;
        if (copy.CopyFrom(W) && InverseBlockLevel2(&copy) && ExtractLowBandLevel1(&copy, &L))
            DumpLevelYUV(L, "DNSDump/YUV2D_Level%d_%s_%s.bmp", 1, "In");
    }
    // The chroma add-back array is indexed one lower than the luma and Wiener arrays, so level 2
    // reads luma index 2, chroma index 1 and Wiener index 2.
    ShrinkLevel(W, 2, noiseMap, signalMap, strength, nAddBackYLevelCoef[2], nAddBackUVLevelCoef[1],
                nWienerCoef[2]);
    DumpDetailBands(W, 2, "_shrink");
    // After this fold W holds the level-1 low band that the output dump extracts, whereas
    // ShrinkWaveletLevel1 leaves W in its level-1 blocks.
    InverseBlockLevel2(&W);
    if (DumpsOn()) {
        CMultiChannelImage L;
        if (ExtractLowBandLevel1(&W, &L)) DumpLevelYUV(L, "DNSDump/YUV2D_Level%d_%s_%s.bmp", 1, "ShrinkOut");
    }
}

// Full-resolution Y, U, V of W (level-1 blocks, copied first) as "DNSDump/YUV2D_Level0_*_<stage>.bmp".
static void DumpLevel0FromBlocks(const CMultiFrameYUVDNSFilter& f, const CMultiChannelImage& W, const char* stage) {
    // Nothing is copied when dumps are off; the copy keeps W itself untouched by the inverse.
    if (!f.DumpsOn()) return;
    CMultiChannelImage copy, full;
    if (!copy.CopyFrom(W) || !ResizeShortImage(&full, W.m_nWidth, W.m_nHeight, 3)) return;
    // The bit depth is set before the inverse fills the three-channel buffer of W's size.
    full.m_nBitDepth = 8;
    if (InverseBlockLevel1(&copy, &full)) f.DumpLevelYUV(full, "DNSDump/YUV2D_Level%d_%s_%s.bmp", 0, stage);
}

void CMultiFrameYUVDNSFilter::ShrinkWaveletLevel1(CMultiChannelImage& W, const CGrayImage& noiseMap,
                                                  const CGrayImage& signalMap, const int32_t strength[3]) {
    DumpDetailBands(W, 1, "");
    // The level-0 image is rebuilt here only for dumping; W stays in level-1 block form, since no
    // inverse step follows the shrinkage.
    DumpLevel0FromBlocks(*this, W, "In");
    ShrinkLevel(W, 1, noiseMap, signalMap, strength, nAddBackYLevelCoef[1], nAddBackUVLevelCoef[0],
                nWienerCoef[1]);
    DumpDetailBands(W, 1, "_shrink");
    DumpLevel0FromBlocks(*this, W, "ShrinkOut");
}

// ---- Luma passes --------------------------------------------------------------------------------

bool CMultiFrameYUVDNSFilter::YLevelN(CMultiChannelImage& W, int N) {
    CMultiChannelImage L;
    if (!ExtractLow(W, L, N)) return false;
    printf("YLevel%d:", N);
    // k indexes m_DirMap and the per-level coefficient arrays: N = 3 gives k = 4 and a fresh
    // zeroed map of L's size, N = 2 doubles map 4 into map 3, and N = 1 doubles map 3 into map 2.
    const int k = N + 1;
    if (N == 3) {
        if (!NewCoarsestDirMap(m_DirMap[4], L.m_nWidth, L.m_nHeight)) return false;
    } else if (!DoubleDirMap(*this, k)) {
        return false;
    }
    // The ceiling comes from the luma column of noise row i - 1, so set(4) reads
    // m_nYUVNoiseLevel[3][0] beside the index-4 floor, strength, add-back and threshold.
    auto set = [this](int i) {
        return LumaSet{m_nMinYNoise[i], m_nYUVNoiseLevel[i - 1][0], nAlpha[i], nPre2DAddBackYCoef[i], nDirThreCoef[i]};
    };
    // A value of 0, or any value other than 1 and 2, keeps set(k) unchanged; modes 1 and 2 either
    // weaken the coarsest level's values or borrow the set of the next coarser level.
    const int fast = bFastPre2DEnable;
    LumaSet p = set(k);
    int shift = k;
    if (N == 3) {
        if (fast == 1) {
            // At level 3, mode 1 halves the ceiling, strength and threshold but keeps the floor,
            // while mode 2 halves the floor and quarters the rest; for example, a ceiling of 40
            // becomes 10.
            p.maxY /= 2, p.alpha /= 2, p.dirThre /= 2;
        } else if (fast == 2) {
            p.minY /= 2, p.maxY /= 4, p.alpha /= 4, p.dirThre /= 4;
        }
    } else if (N == 2) {
        if (fast == 1) {
            // In both fast modes level 2 runs with the level-3 set (index 4), and mode 2 also
            // halves it.
            p = set(4);
        } else if (fast == 2) {
            p = set(4);
            p.minY /= 2, p.maxY /= 2, p.alpha /= 2, p.dirThre /= 2;
        }
    } else {
        if (fast == 1) {
            // Level 1 borrows the level-2 set (index 3); mode 2 also halves it, takes the
            // threshold from index 4, and raises the shift from 2 to 3.
            p = set(3);
        } else if (fast == 2) {
            p = set(3);
            p.minY /= 2, p.maxY /= 2, p.alpha /= 2, p.dirThre = nDirThreCoef[4];
            shift = 3;
        }
    }
    // The tuning fill runs first and the direction threshold is written after it, so the kernel
    // sees the value chosen above regardless of what the fill stored.
    if (!m_NLMFilter.SetTuningFromFlow(*this, N, 2 * W.m_nWidth, 2 * W.m_nHeight)) return false;
    m_NLMFilter.m_nDirThreCoef = p.dirThre;
    // L is filtered using map k and then written back into W as the level-N low band.
    if (!m_NLMFilter.RunDNSY16Image2D(L, m_DirMap[k], p.minY, p.maxY, p.alpha, p.addBackY, shift)) return false;
    if (!InsertLow(W, L, N)) return false;
    // Levels 3 and 2 fold W into the next finer low band for the next pass, while level 1 returns
    // with W still in block form.
    if (N == 3) return InverseBlockLevel3(&W);
    if (N == 2) return InverseBlockLevel2(&W);
    return true;
}

bool CMultiFrameYUVDNSFilter::YLevel3(CMultiChannelImage& W) { return YLevelN(W, 3); }
bool CMultiFrameYUVDNSFilter::YLevel2(CMultiChannelImage& W) { return YLevelN(W, 2); }
bool CMultiFrameYUVDNSFilter::YLevel1(CMultiChannelImage& W) { return YLevelN(W, 1); }

bool CMultiFrameYUVDNSFilter::YLevel0(const CMultiChannelImage& luma, const CMultiChannelImage& details,
                                      CGrayImage& out) {
    // Map 2 is doubled into map 1.
    if (!DoubleDirMap(*this, 1)) return false;
    printf("YLevel0:");
    // By default the pass uses the index-1 set with the detail add-back taken from index 0; both
    // fast modes switch to the index-2 set with the detail add-back fixed at 8, and mode 2 also
    // halves the ceiling and strength and takes the threshold from index 3.
    LumaSet p{m_nMinYNoise[1], m_nYUVNoiseLevel[0][0], nAlpha[1], nPre2DAddBackYCoef[1], nDirThreCoef[1]};
    int addBackH = nPre2DAddBackYCoef[0];
    const LumaSet s2{m_nMinYNoise[2], m_nYUVNoiseLevel[1][0], nAlpha[2], nPre2DAddBackYCoef[2], nDirThreCoef[2]};
    if (bFastPre2DEnable == 1) {
        p = s2;
        addBackH = 8;
    } else if (bFastPre2DEnable == 2) {
        p = s2;
        p.maxY /= 2, p.alpha /= 2, p.dirThre = nDirThreCoef[3];
        addBackH = 8;
    }
    // The full-resolution frame is twice the half-resolution luma in each dimension.
    if (!m_NLMFilter.SetTuningFromFlow(*this, 0, 2 * luma.m_nWidth, 2 * luma.m_nHeight)) return false;
    m_NLMFilter.m_nDirThreCoef = p.dirThre;
    if (!m_NLMFilter.RunDNSYH16Image2D(luma, details, m_DirMap[1], out, p.minY, p.maxY, p.alpha, p.addBackY, addBackH,
                                       0))
        return false;
    // Map 1 is released and map 0 is never made, so the direction chain ends with this pass.
    m_DirMap[1].Release();
    return true;
}

bool CMultiFrameYUVDNSFilter::YLevel(CYUV420Image& img) {
    // Map 0 is doubled from map 1, so map 1 must still exist, as YUVLevel0_Slow leaves it.
    if (!DoubleDirMap(*this, 0)) return false;
    printf("YLevel:");
    // img is already full resolution, so its own size goes to the fill, and the ceiling is the
    // separate full-resolution luma level.
    if (!m_NLMFilter.SetTuningFromFlow(*this, 0, img.m_nWidth, img.m_nHeight)) return false;
    m_NLMFilter.m_nDirThreCoef = nDirThreCoef[0];
    if (!m_NLMFilter.RunDNSYImage2D_Map(img, m_DirMap[0], m_nMinYNoise[0], m_nYNoiseLevelFull, nAlpha[0],
                                        nAddBackYLevelCoef[0]))
        return false;
    m_DirMap[0].Release();
    return true;
}

bool CMultiFrameYUVDNSFilter::YUVLevel0_Slow(CMultiChannelImage& img) {
    // Map 1 is doubled from map 2 and, unlike in YLevel0, kept after the kernel, which is what
    // allows YLevel to double it into map 0.
    if (!DoubleDirMap(*this, 1)) return false;
    printf("YUVLevel0_Slow:");
    if (!m_NLMFilter.SetTuningFromFlow(*this, 0, 2 * img.m_nWidth, 2 * img.m_nHeight)) return false;
    m_NLMFilter.m_nDirThreCoef = nDirThreCoef[1];
    m_NLMFilter.m_nUVWCoef = nUVWCoef[0];
    // The chroma ceilings come from columns 1 and 2 of noise row 0 and the luma ceiling from
    // column 0; the kernel's result is the pass's result.
    const int uv[2] = {m_nYUVNoiseLevel[0][1], m_nYUVNoiseLevel[0][2]};
    return m_NLMFilter.RunDNSYUV16Image2D(img, m_DirMap[1], m_nMinYNoise[1], m_nYUVNoiseLevel[0][0], uv, nAlpha[1],
                                          nAddBackYLevelCoef[1], nAddBackUVLevelCoef[0], 1);
}

// ---- YUV passes ----------------------------------------------------------------------------------

bool CMultiFrameYUVDNSFilter::YUVLevelN(CMultiChannelImage& W, int N, int variant, const CGrayImage* noiseMap,
                                        const CGrayImage* signalMap, const int32_t* strength) {
    static const char* const kLevelFmt = "DNSDump/YUV2D_Level%d_%s_%s.bmp";
    // k = N + 1 indexes the direction map and the luma-side coefficients, while the chroma weight,
    // the noise rows and the chroma add-back are indexed by N.
    const int k = N + 1;
    // Every variant except kPlain counts as fused: it sets the ghost add-back fields at levels 3
    // and 2 and, on the 8-bit 7x7 path, reads the noise map.
    const bool fused = variant != kPlain;
    CMultiChannelImage L;
    if (!ExtractLow(W, L, N)) return false;
    DumpLevelYUV(L, kLevelFmt, N, "In");
    printf("YUVLevel%d:", N);
    if (N == 3) {
        if (!NewCoarsestDirMap(m_DirMap[4], L.m_nWidth, L.m_nHeight)) return false;
    } else {
        // Each stage timer gets a flag that is true only for kAftFusionReplace.
        StageTimer dirTimer("----UpSampleImage----", variant == kAftFusionReplace);
        // This is the same doubling as DoubleDirMap, written inline so that it can be timed.
        if (!UpSampleImage(m_DirMap[k + 1], m_DirMap[k])) return false;
        dirTimer.Stop();
        m_DirMap[k + 1].Release();
    }
    if (!m_NLMFilter.SetTuningFromFlow(*this, N, 2 * W.m_nWidth, 2 * W.m_nHeight)) return false;
    m_NLMFilter.m_nDirThreCoef = nDirThreCoef[k];
    m_NLMFilter.m_nUVWCoef = nUVWCoef[N];
    if (N == 3) {
        printf("level 3: UVW coef: %d %d %d\n", nUVWCoef[0], nUVWCoef[1], nUVWCoef[2]);
        if (fused) {
            // Level 3 takes the luma ghost add-back from index 4, the chroma from index 3, and
            // zero for the third field; level 2 uses luma index 3, chroma index 2 and luma index
            // 2.
            m_NLMFilter.m_nGhostAddBack[0] = nGhostAddBackYCoef[4];
            m_NLMFilter.m_nGhostAddBack[1] = nGhostAddBackUVCoef[3];
            m_NLMFilter.m_nGhostAddBack[2] = 0;
        }
        if (variant == kAftFusion) {
            printf("level 3: m_nDirThreCoef coef: %d %d %d\n", nDirThreCoef[0], nDirThreCoef[1], nDirThreCoef[2]);
            printf("level 3: m_nGhostAddBackYCoef coef: %d\n", nGhostAddBackYCoef[4]);
            printf("level 3: m_nGhostAddBackUVCoef coef: %d\n", nGhostAddBackUVCoef[3]);
        }
    } else if (N == 2 && fused) {
        m_NLMFilter.m_nGhostAddBack[0] = nGhostAddBackYCoef[3];
        m_NLMFilter.m_nGhostAddBack[1] = nGhostAddBackUVCoef[2];
        m_NLMFilter.m_nGhostAddBack[2] = nGhostAddBackYCoef[2];
    } else if (N == 1) {
        printf("%s\n", (bAftFusionFast2DEnable[1] & 1) ? "level 1: 5x5" : "level 1: 7x7");
    }

    // Kernel: bit 0 of the level's choice selects the 5x5 window, bit 1 the 8-bit kernels.
    const int choice = bAftFusionFast2DEnable[N];
    const int minY = m_nMinYNoise[k], maxY = m_nYUVNoiseLevel[N][0];
    const int uv[2] = {m_nYUVNoiseLevel[N][1], m_nYUVNoiseLevel[N][2]};
    const int alpha = nAlpha[k], aby = nAddBackYLevelCoef[k], abuv = nAddBackUVLevelCoef[N], shift = N + 1;
    StageTimer nlmTimer("----DNSYUV8Image2D----", variant == kAftFusionReplace);
    bool ok = false;
    // Choice 3 selects the 8-bit 5x5 kernel, and 2 or any value other than 0, 1 and 3 selects an
    // 8-bit 7x7 kernel; the 16-bit 7x7 call takes the chroma ceilings before the strength, while
    // every other kernel takes them after it.
    if (choice == 0) {
        ok = m_NLMFilter.RunDNSYUV16Image2D(L, m_DirMap[k], minY, maxY, uv, alpha, aby, abuv, shift);
    } else if (choice == 1) {
        ok = m_NLMFilter.RunDNSYUV16Image2D_5x5(L, m_DirMap[k], minY, maxY, alpha, uv, aby, abuv, shift);
    } else {
        CRGBYUVImage b8;
        // The 8-bit kernels read the copy b8 made from L at this shift and also receive L; a
        // failed split fails the pass.
        if (!SplitLowBandTo8(L, b8, shift)) return false;
        // Only a fused variant dereferences noiseMap here, and every fused wrapper passes one, so
        // the null map given by the plain wrappers is never read.
        if (choice == 3)
            ok = m_NLMFilter.RunDNSYUV8Image2D_5x5(b8, L, m_DirMap[k], minY, maxY, alpha, uv, aby, abuv, shift);
        else if (fused)
            ok = m_NLMFilter.RunDNSYUV8Image2D_L(b8, L, m_DirMap[k], *noiseMap, minY, maxY, nAftFusionYNoiseCoef[k],
                                                 alpha, uv, aby, abuv, shift);
        else
            ok = m_NLMFilter.RunDNSYUV8Image2D(b8, L, m_DirMap[k], minY, maxY, alpha, uv, aby, abuv, shift);
    }
    if (!ok) return false;
    nlmTimer.Stop();
    // kShrink labels the kernel output NLMOut because its shrunk result is dumped later as
    // ShrinkOut.
    DumpLevelYUV(L, kLevelFmt, N, variant == kShrink ? "NLMOut" : "Out");

    StageTimer insertTimer("----ReplaceYUVHImage_Level2----", variant == kAftFusionReplace);
    if (!InsertLow(W, L, N)) return false;
    // The replace variant stops after the insertion, leaving W in level-N blocks without the
    // inverse fold.
    if (variant == kAftFusionReplace) {
        insertTimer.Stop();
        return true;
    }
    // Only YUVLevel3_Shrink reaches this branch, so W holds level-3 blocks, whose details are
    // shrunk with luma add-back 3, chroma add-back 2 and Wiener index 3 before the fold.
    if (variant == kShrink) {
        if (DumpsOn()) {
            DumpDetailBands(W, 3, "");
            CMultiChannelImage copy;
            if (copy.CopyFrom(W) && InverseBlockLevel3(&copy)) {
                // L is reused for the level-2 low band, and a failed extraction here fails the
                // pass even though it only feeds a dump.
                if (!ExtractLowBandLevel2(&copy, &L)) return false;
                DumpLevelYUV(L, kLevelFmt, 2, "In");
            }
        }
        ShrinkLevel(W, 3, *noiseMap, *signalMap, strength, nAddBackYLevelCoef[3], nAddBackUVLevelCoef[2],
                    nWienerCoef[3]);
        if (DumpsOn()) {
            printf("level 3: size of TempBlockImage after shrink_level3: %d %d \n", W.m_nHeight, W.m_nWidth);
            DumpDetailBands(W, 3, "_shrink");
        }
        if (!InverseBlockLevel3(&W)) return false;
        if (DumpsOn()) {
            if (!ExtractLowBandLevel2(&W, &L)) return false;
            DumpLevelYUV(L, kLevelFmt, 2, "ShrinkOut");
        }
        return true;
    }
    if (N == 3) return InverseBlockLevel3(&W);
    if (N == 2) return InverseBlockLevel2(&W);
    return true;
}

// Each wrapper fixes the level and the variant and passes null for any map or strength that
// variant does not read.
bool CMultiFrameYUVDNSFilter::YUVLevel3(CMultiChannelImage& W) { return YUVLevelN(W, 3, kPlain, nullptr, nullptr, nullptr); }

bool CMultiFrameYUVDNSFilter::YUVLevel3_AftFusion(CMultiChannelImage& W, const CGrayImage& noiseMap) {
    return YUVLevelN(W, 3, kAftFusion, &noiseMap, nullptr, nullptr);
}

bool CMultiFrameYUVDNSFilter::YUVLevel3_Shrink(CMultiChannelImage& W, const CGrayImage& noiseMap,
                                               const CGrayImage& signalMap, const int32_t strength[3]) {
    return YUVLevelN(W, 3, kShrink, &noiseMap, &signalMap, strength);
}

bool CMultiFrameYUVDNSFilter::YUVLevel2(CMultiChannelImage& W) { return YUVLevelN(W, 2, kPlain, nullptr, nullptr, nullptr); }

bool CMultiFrameYUVDNSFilter::YUVLevel2_AftFusion(CMultiChannelImage& W, const CGrayImage& noiseMap) {
    return YUVLevelN(W, 2, kAftFusion, &noiseMap, nullptr, nullptr);
}

bool CMultiFrameYUVDNSFilter::YUVLevel2_AftFusionReplace(CMultiChannelImage& W, const CGrayImage& noiseMap) {
    return YUVLevelN(W, 2, kAftFusionReplace, &noiseMap, nullptr, nullptr);
}

bool CMultiFrameYUVDNSFilter::YUVLevel1(CMultiChannelImage& W) { return YUVLevelN(W, 1, kPlain, nullptr, nullptr, nullptr); }

bool CMultiFrameYUVDNSFilter::YUVLevel1_AftFusion(CMultiChannelImage& W, const CGrayImage& noiseMap) {
    return YUVLevelN(W, 1, kAftFusion, &noiseMap, nullptr, nullptr);
}
