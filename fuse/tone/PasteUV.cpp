/*
 * Packs the fused low-frequency luma and chroma into one image, converts it to a BGR value image
 * and derives the dark and bright stretch levels. From anchor points matched against the reference
 * V histogram, and from face targets when a face is present, it builds a global tone LUT and, for
 * portraits with a face, a second portrait LUT. These are applied through an HSV tone curve,
 * optionally followed by local curves and portrait pasting. The result is converted back to YUV,
 * and the high-frequency parts are added to give PastedY and PastedUV. Each early exit prints a
 * message, leaves the outputs unwritten and still returns true.
 */
#include "fuse/tone/PasteUV.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/DebugLog.h"
#include "fuse/tone/ToneDumps.h"
#include "fuse/tone/ToneInternal.h"

namespace {

// A zero divisor gives 0, which covers the face level scaling when High equals Low.
inline int32_t Div0(int32_t a, int32_t b) { return b == 0 ? 0 : a / b; }

// A null thread, or one that cannot be joined, is skipped; otherwise the wait is timed.
void JoinMask(std::thread* t) {
    if (t != nullptr && t->joinable()) {
        Tic();
        t->join();
        Toc("--Wait Maskthread--");
    }
}

}  // namespace

bool PasteUV(const PasteUVParams& P, ToneStretchLevels& levels, CLocalAutoCurveFilter* localCurves,
             std::thread* maskThread, const CMultiChannelImage& FusedYLF, const CMultiChannelImage& FusedYHF0,
             const CMultiChannelImage& FusedUVLF, const CMultiChannelImage& FusedUVHF0, const CGrayImage* HalfSizeY,
             const CGrayImage& RefHalfSizeV, CGrayImage& PastedY, float gain, CGrayImage& PastedUV, int32_t n,
             int32_t refIndex, uint8_t bFace, const int32_t BestFaceIntensity[2], int32_t BestFaceV[2],
             const int32_t faceRect[4], const CGrayImage& FaceMask, int32_t ISO, int32_t exposure, bool bPortrait,
             const CGrayImage& PortraitMask, const CGrayImage& SkinMask, int32_t s) {
    (void)BestFaceIntensity;  // the face levels of the pass come from BestFaceV
    const ColourPassParams& cp = P.pass;
    printf("bPortraitMask = %d \n", bPortrait ? 1 : 0);
    const int32_t W = RegionW(FusedYLF), H = RegionH(FusedYLF);
    // HalfSizeY is later indexed at 0, at n-1 and at refIndex, so these bounds keep every such
    // index in range. The mask thread is joined before returning, so a refusal does not leave it
    // running.
    if (FusedYLF.m_pData == nullptr || HalfSizeY == nullptr || n < 1 || n > 8 || refIndex < 0 || refIndex >= n ||
        (s != 1 && s != 64) || W <= 0 || H <= 0) {
        printf("PasteUV: inputs refused (images, %d exposures, reference %d, scale %d), outputs not written\n", n,
               refIndex, s);
        JoinMask(maskThread);
        return true;
    }
    // nb counts the levels from the minimum low to the maximum high level inclusive: 16 to 235
    // gives 220 bins.
    const int32_t Lm = cp.nMinLowLevel, nb = cp.nMaxHighLevel - cp.nMinLowLevel + 1;
    if (nb < 1) {
        printf("PasteUV: empty level range, outputs not written\n");
        JoinMask(maskThread);
        return true;
    }
    CRGBYUVImage tone, portrait;
    CMultiChannelImage colour, value;
    int32_t RefVHist[256];
    // HistY is counted here only for portraits; otherwise both arrays go to YCbCrToBGRValueHist.
    std::vector<int32_t> HistY((size_t)nb, 0), HistV((size_t)nb, 0);

    Tic();
    CountGrayHist256(RefHalfSizeV, RefVHist);
    Toc("---hist---");
    if (bPortrait) {
        Tic();
        CountLevelHist(FusedYLF, s, Lm, cp.nMaxHighLevel, HistY.data());
        Toc("---HistY---");
        if (cp.bDebugDumpEnable) {
            printf("HistY Stat:");
            for (int32_t k = 0; k < nb; ++k) printf("%i ", HistY[k]);
            printf("\n");
        }
    }
    if (cp.bDebugDumpEnable) DumpPasteInput(FusedYLF, FusedUVLF, s, P.bUVOrder);
    Tic();
    bool ok = PackYUV16(FusedYLF, FusedUVLF, colour);
    Toc("---Blend---");
    Tic();
    if (ok)
        ok = bPortrait ? YCbCrToBGRValue(colour, value, P.bUVOrder, s)
                       : YCbCrToBGRValueHist(cp, colour, value, P.bUVOrder, HistY.data(), HistV.data(), s);
    Toc("---YCbCr2RGB---");
    if (ok && cp.bDebugDumpEnable) DumpPasteConversion(colour, value, s);
    if (!ok) {
        printf("PasteUV: colour images not available, outputs not written\n");
        JoinMask(maskThread);
        return true;
    }

    // Night is chosen when ISO × gain × exposure exceeds the threshold: ISO 800, gain 2 and
    // exposure 50 give 80000.
    const bool night = (float)P.nISOxGainxExpTimeThres < ((float)ISO * gain) * (float)exposure;
    Tic();
    HistStatDarkBright(P.stat, value, HalfSizeY[0], HalfSizeY[n - 1], W * H, bFace != 0, night, levels);
    Toc("---UpdateStretchLevel---");
    printf("LowLevel = %d, HighLevel=%d \n", levels.m_nLowLevel, levels.m_nHighLevel);

    // Tone curve: anchors, framing, LUT.
    int32_t nA = 0, Ref[kMaxFramedAnchors] = {0}, Fus[kMaxFramedAnchors] = {0};
    int32_t darkRef = 0, darkFus = 0;
    if (P.nDarkPointRefineWithEV0 > 0) {
        FindAnchorPoints(cp, nA, RefVHist, darkRef, darkFus, RefHalfSizeV, value, Ref, Fus,
                         bFace ? P.nDarkPercetageFace : P.nDarkPercetage, levels.m_nLowLevel, levels.m_nHighLevel);
        // The low level is the larger of the dark offset darkFus - darkRef and nMaxLowLevel. If it
        // reaches the limit, it becomes the larger of Lm and the limit: offset 15, maximum 10,
        // limit 12 and Lm 16 give 16.
        int32_t v = darkFus - darkRef > P.nMaxLowLevel ? darkFus - darkRef : P.nMaxLowLevel;
        if (v >= levels.m_nLowLevelLimit) v = Lm > levels.m_nLowLevelLimit ? Lm : levels.m_nLowLevelLimit;
        levels.m_nLowLevel = v;
    }
    printf("Refine LowLevel = %d, HighLevel=%d \n", levels.m_nLowLevel, levels.m_nHighLevel);
    const int32_t Low = levels.m_nLowLevel, High = levels.m_nHighLevel;
    int32_t idx[2] = {-1, -1}, Tlo = 128, Thi = 128, F[2] = {128, 128}, Nlo = 0, Nhi = 0;
    if (bFace) {
        // When the mean face level is below target, both levels rise by a weighted share of the
        // gap, which also changes the caller's array. Target 120, faces 90 and 100 and weight 50
        // give d = 50 × 50 / 200 = 12, so the levels become 102 and 112.
        if (BestFaceV[0] + BestFaceV[1] < 2 * P.nYShiftFaceTarget) {
            const int32_t d = (2 * P.nYShiftFaceTarget - BestFaceV[0] - BestFaceV[1]) * P.nYShiftFaceTargetWeight / 200;
            BestFaceV[0] += d;
            BestFaceV[1] += d;
        }
        F[0] = BestFaceV[0];
        F[1] = BestFaceV[1];
        LFFaceIntensity(cp, value, faceRect, FaceMask, F);
        // The face levels are rescaled to 0–256 over Low..High: with Low 20, High 220 and a face
        // at 120, Nlo is 128.
        Nlo = Div0((F[0] - Low) * 256, High - Low);
        Nhi = Div0((F[1] - Low) * 256, High - Low);
        if (bPortrait)
            FaceTargetBlend(cp, P.nBackgroundFaceProtectWeight, BestFaceV, Nlo, Nhi, Tlo, Thi);
        else
            FaceAnchorTarget(cp, F, BestFaceV, Tlo, Thi, Ref, Fus, nA, Low, High);
        InsertFaceAnchorPointsIndexed(cp, nA, Tlo, Thi, F, Ref, Fus, idx);
    }
    int32_t start = Low, end = High;
    // The face anchor indices are saved before RefineAnchorPoints may change idx, and they are
    // reused for the portrait curve.
    const int32_t faceIdx[2] = {idx[0], idx[1]};
    RefineAnchorPoints(cp, nA, Ref, Fus, idx, start, end, Low, High);
    if (cp.bDebugDumpEnable && !bPortrait) {
        printf("HistFusY:\n");
        for (int32_t k = 0; k < nb; ++k) printf("%i ", HistY[k]);
        printf("\n");
    }
    FrameAnchorPoints(nA, Ref, Fus, start, end);
    ToneCurveShape shape;
    if (bPortrait) {
        shape.mode = 1;
        ContrastGammaFromHist(HistY.data(), Lm, cp.nMaxHighLevel, P.nContrastBoostGammaLow, P.nContrastBoostGammaHigh,
                              &shape.gammaLow, &shape.gammaHigh);
    }
    const bool faceBoost = !bPortrait && bFace;
    shape.boostRange = (float)(faceBoost ? P.nBoostGammaRangeFace : P.nBoostGammaRange);
    shape.boostGamma = (float)(faceBoost ? P.nBoostGammaFace : P.nBoostGamma);
    int16_t lut[1024] = {0};
    BuildToneLUTFromAnchors(nA, Ref, Fus, start, shape, lut);
    bool lutOk = FinishToneLUT(lut, start, end, true);
    // Histogram contrast boosting applies only to non-portrait pictures, with the adaptive option
    // on and a finished LUT.
    if (lutOk && !bPortrait && P.nHistContrastAdaptive)
        BuildContrastBoostLUT(cp, lut, HistV.data(), start, end, Tlo, Thi);
    int16_t sat[256];
    // The second argument is true only when there is no face and bSatuBoostNoPortrait is nonzero.
    BuildSatBoostTable(P.nSatuBoostWeight, !(bFace || P.bSatuBoostNoPortrait == 0), sat);

    // Portrait curve.
    int16_t plut[1024] = {0};
    int32_t pstart = Low, pend = High;
    bool plutOk = false;
    // The portrait curve is built only for portraits with a face, and its anchor search reuses
    // darkRef and darkFus from the first search.
    if (bPortrait && bFace) {
        int32_t n2 = 0, R2[kMaxFramedAnchors] = {0}, F2[kMaxFramedAnchors] = {0};
        if (P.nDarkPointRefineWithEV0 > 0)
            FindAnchorPoints(cp, n2, RefVHist, darkRef, darkFus, RefHalfSizeV, value, R2, F2, P.nDarkPercetageFace,
                             Low, High);
        int32_t pTlo, pThi;
        FaceTargetBlend(cp, cp.nPortraitFaceProtectWeight, BestFaceV, Nlo, Nhi, pTlo, pThi);
        uint8_t flags[8] = {0};
        InsertFaceAnchorPoints(cp, n2, pTlo, pThi, F, R2, F2, flags);
        int32_t pidx[2] = {faceIdx[0], faceIdx[1]};
        RefineAnchorPoints(cp, n2, R2, F2, pidx, pstart, pend, Low, High);
        FrameAnchorPoints(n2, R2, F2, pstart, pend);
        ToneCurveShape ps;
        ps.mode = 2;
        // The pivot lies midway between the two face targets, and the gammas are given in
        // hundredths, so 80 becomes 0.8.
        ps.pivot = (float)(pTlo + pThi) * 0.5f;
        ps.gammaLow = (float)P.nBoostGammaPortraitLow / 100.0f;
        ps.gammaHigh = (float)P.nBoostGammaPortraitHigh / 100.0f;
        ps.boostRange = (float)P.nBoostGammaRangeFace;
        ps.boostGamma = (float)P.nBoostGammaFace;
        BuildToneLUTFromAnchors(n2, R2, F2, pstart, ps, plut);
        plutOk = FinishToneLUT(plut, pstart, pend, false);
    }

    const CGrayImage& refY = HalfSizeY[refIndex];
    bool toneOk = false;
    // Portrait flows wait for the mask thread here, before PortraitMask is read.
    if (bPortrait) JoinMask(maskThread);
    if (!bPortrait || !bFace) printf("HSV nWidth = %d nHeight = %d \n", W, H);
    Tic();
    // The portrait pass needs both LUTs and a mask; otherwise the plain HSV pass runs. Afterwards
    // plutOk tells whether a portrait image exists.
    if (lutOk && bPortrait && bFace && plutOk && PortraitMask.m_pData != nullptr) {
        toneOk = ToneCurveHSVPortrait(colour, refY, lut, start, end, sat, s, PortraitMask, plut, pstart, pend, tone,
                                      portrait);
        plutOk = toneOk;
    } else if (lutOk) {
        toneOk = ToneCurveHSV(colour, refY, lut, start, end, sat, s, tone);
        plutOk = false;
    }
    Toc("---HSV---");
    if (toneOk && cp.bDebugDumpEnable) {
        DumpBGR8(tone, "Dump/PastedUVHSV_LF.bmp");
        if (plutOk) DumpBGR8(portrait, "Dump/PastedUVHSV_LF_Portrait.bmp");
    }
    if (!toneOk) {
        printf("PasteUV: tone image not available, outputs not written\n");
        return true;
    }
    // This default rectangle is used when no face rectangle is given.
    ToneFaceRect rect = {0, 0, -1, -1};
    if (faceRect != nullptr) rect = {faceRect[0], faceRect[1], faceRect[2], faceRect[3]};
    if (P.bContrastEnable && localCurves != nullptr) {
        Tic();
        // Portraits with a face protect through the portrait mask, other faces through the skin
        // mask, and faceless pictures take the plain flow.
        if (bPortrait && bFace)
            localCurves->ProcessLocalCurvesFace(tone, nullptr, rect, PortraitMask, P.bContrastSkinProtectEnable != 0);
        else if (!bPortrait && bFace)
            localCurves->ProcessLocalCurvesFace(tone, nullptr, rect, SkinMask, P.bContrastSkinProtectEnable != 0);
        else
            localCurves->ProcessLocalCurves(tone);
        Toc("---LocalCurveFilter---");
        if (cp.bDebugDumpEnable) DumpBGR8(tone, "Dump/PastedUVHSV_LF_Contrast.bmp");
    }
    // The portrait image is pasted only after local curves have run on the tone image.
    if (bPortrait && bFace && plutOk) {
        Tic();
        PastePortrait(PortraitMask, portrait, tone);
        Toc("---OutLine---");
        if (cp.bDebugDumpEnable) DumpBGR8(tone, "Dump/PastedUVHSV_LF_PastePortrait.bmp");
    }
    Tic();
    RGBToYUVRows(&tone, bPortrait, P.bUVOrder != 0);
    Toc("---RGB2YCbCr---");
    if (cp.bDebugDumpEnable) DumpYCC8(tone, P.bUVOrder, "Dump/PastedUVHSV_WithOutHF.bmp");
    Tic();
    // The high-frequency luma and chroma are added back only after the conversion to YUV.
    AddBackHF(tone, FusedYHF0, FusedUVHF0, s, PastedY, PastedUV);
    Toc("---blend---");
    if (cp.bDebugDumpEnable) DumpPasted(PastedY, PastedUV, P.bUVOrder);
    return true;
}
