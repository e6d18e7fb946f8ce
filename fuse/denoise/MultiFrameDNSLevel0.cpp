// Level-0 passes of the multi-frame denoise filter: the half-resolution YUV with its luma details
// is rebuilt as Y4UV cells, denoised by a cell kernel of m_NLMFilter into the full-resolution
// frame, and flat cells are blended with the up-scaled coarse image.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ScaledDump.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/filters/SharpnessMeasures.h"
#include "fuse/resample/UpSample.h"

namespace {

// Accepts frame counts 1..16; anything else is logged and refused.
bool FrameCountOk(int n, const char* who) {
    if (n < 1 || n > 16) {
        XlqLogError("%s: frame count %d refused (1..16)", who, n);
        return false;
    }
    return true;
}

}  // namespace

// Takes the square root of the level-0 luma noise per frame, rounds it, and raises results below 2
// to 1. Noise 72 over 2 frames gives sqrt 36 = 6. Noise 3 over 4 frames gives 0.87, which rounds
// to 1. A frame count of 0 or less counts as 1, and a negative level counts as 0.
int CMultiFrameYUVDNSFilter::Level0NoiseThreshold() const {
    const float q = (float)m_nYUVNoiseLevel[0][0] / (float)(m_nFrameNum > 0 ? m_nFrameNum : 1);
    const int n = (int)(std::sqrt(q > 0.0f ? q : 0.0f) + 0.5f);
    return n < 2 ? 1 : n;
}

// Input dumps of the level-0 passes: Y, U, V of the low band and the three detail bands.
static void DumpLevel0Inputs(const CMultiFrameYUVDNSFilter& f, const CMultiChannelImage& yuv,
                             const CMultiChannelImage& h, int hRange) {
    // The only caller passes 128 as hRange for the detail-band dumps.
    if (!f.DumpsOn()) return;
    f.DumpLevelYUV(yuv, "DNSDump/YUV2D_Level%d_%s_%s.bmp", 0, "In");
    for (int c = 0; c < 3; ++c) {
        char path[256];
        if (f.DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0_H%d_In.bmp", c))
            SaveScaledShortChannelBMP(h, path, c, hRange, 128, 128);
    }
}

// Compact copy of a frame's luma plane.
static bool LumaPlaneCopy(const CYUV420Image& frame, CGrayImage& y) {
    // Rows are stepped by m_nYStride and packed at the frame width. Returns false when there is no
    // luma plane or the buffer cannot be made.
    if (frame.m_pY == nullptr ||
        !PrepareImageBuffer<unsigned char>(&y, frame.m_nWidth, frame.m_nHeight, 1,
                                           (uint64_t)frame.m_nWidth * frame.m_nHeight + 128, false))
        return false;
    for (int r = 0; r < frame.m_nHeight; ++r)
        memcpy(y.m_pData + (size_t)r * frame.m_nWidth, frame.m_pY + (size_t)r * frame.m_nYStride,
               (size_t)frame.m_nWidth);
    return true;
}

// Output dumps: luma plane, U and V of the frame. False when an image cannot be made.
static bool DumpLevel0Outputs(const CMultiFrameYUVDNSFilter& f, const CYUV420Image& out) {
    // With dumps off, returns true without building anything. With dumps on, a failed copy returns
    // false. Both passes return this value, so the whole pass then fails even though out is
    // already complete.
    if (!f.DumpsOn()) return true;
    CGrayImage y, u, v;
    if (!LumaPlaneCopy(out, y) || !out.GetUImage(&u) || !out.GetVImage(&v)) return false;
    char path[256];
    if (f.DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0_Y_Out.bmp")) y.SaveGrayBMP(path);
    if (f.DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0_U_Out.bmp")) u.SaveGrayBMP(path);
    if (f.DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0_V_Out.bmp")) v.SaveGrayBMP(path);
    return true;
}

// Shared body of the fast pass (further null) and the demotion pass. The order is: check sizes,
// double m_DirMap[2] into m_DirMap[1], tune m_NLMFilter, build the Y4UV cells, estimate flatness
// and its threshold, and up-scale the coarse luma. It then runs the kernel chosen by
// bAftFusionFast2DEnable[0] and replaces flat pixels from the up-scaled luma. The coarse image
// needs three channels covering W x H.
bool CMultiFrameYUVDNSFilter::Level0Pass(const CMultiChannelImage& yuv, const CMultiChannelImage& h,
                                         const CGrayImage* further, CYUV420Image& out) {
    const bool demotion = further != nullptr;
    const char* who = demotion ? "YUVLevel0_Demotion" : "YUVLevel0_Fast";
    if (!FrameCountOk(m_nFrameNum, who)) return false;
    const int W = yuv.m_nRight - yuv.m_nLeft, H = yuv.m_nBottom - yuv.m_nTop;
    if (yuv.m_nDim != 3 || m_CoarseYUVImage.m_pData == nullptr || m_CoarseYUVImage.m_nDim != 3 ||
        m_CoarseYUVImage.m_nRight - m_CoarseYUVImage.m_nLeft < W || m_CoarseYUVImage.m_nBottom - m_CoarseYUVImage.m_nTop < H) {
        XlqLogError("%s: level 0 of %d x %d x %d or a coarse image not covering it refused", who, W, H, yuv.m_nDim);
        return false;
    }

    StageTimer dirTimer("----UpSampleImage----");
    // m_DirMap[2] is released once its doubled copy exists; a failed doubling returns with it
    // still held.
    if (!UpSampleImage(m_DirMap[2], m_DirMap[1])) return false;
    m_DirMap[2].Release();
    dirTimer.Stop();
    DumpLevel0Inputs(*this, yuv, h, 128);
    // With dumps on, demotion also converts yuv and h straight to 4:2:0 for an input dump. A
    // failed conversion then fails the whole pass.
    if (demotion && DumpsOn()) {
        CYUV420Image direct;
        if (!YUVH2YUV420Image(yuv, h, direct)) return false;
        CGrayImage y, u, v;
        char path[256];
        if (LumaPlaneCopy(direct, y) && DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0H3_Y_In.bmp"))
            y.SaveGrayBMP(path);
        if (direct.GetUImage(&u) && DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0H3_U_In.bmp")) u.SaveGrayBMP(path);
        if (direct.GetVImage(&v) && DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0H3_V_In.bmp")) v.SaveGrayBMP(path);
    }

    printf("%s:", who);
    // The tuning is for the full-resolution output, twice the level's width and height.
    if (!m_NLMFilter.SetTuningFromFlow(*this, 0, 2 * W, 2 * H)) return false;
    m_NLMFilter.m_nDirThreCoef = nDirThreCoef[1];
    m_NLMFilter.m_nUVWCoef = nUVWCoef[0];
    // The fast pass leaves m_nGhostAddBack as an earlier call set it.
    if (demotion) {
        m_NLMFilter.m_nGhostAddBack[0] = nGhostAddBackYCoef[1];
        m_NLMFilter.m_nGhostAddBack[1] = nGhostAddBackUVCoef[0];
        m_NLMFilter.m_nGhostAddBack[2] = nGhostAddBackYCoef[0];
    }

    // Up-scaled coarse luma (2W x 2H); a pass without it cannot blend and fails. A coarse image
    // larger than the level contributes its top-left W x H part, as it does to the chroma blend.
    CGrayImage coarseY, up;
    // Reads the top-left W x H of the coarse image at its own stride, extracts its luma and
    // doubles it bilinearly into up. Demotion runs this before the flatness work and the fast pass
    // runs it after. Either way, up exists before any kernel or ReplaceFlatPixels reads it.
    auto upScale = [&]() {
        StageTimer upTimer("----UpScaleImage----");
        CBasicImageArray<unsigned char> part;
        part.SetExternal(m_CoarseYUVImage.GetRow(0), W, H, 3, m_CoarseYUVImage.m_nStride);
        if (!ExtractFirstChannel(part, coarseY)) return false;
        if (!PrepareImageBuffer<unsigned char>(&up, 2 * W, 2 * H, 1, (uint64_t)4 * W * H + 128, false)) {
            XlqLogError("%s: up-scaled coarse luma not allocated", who);
            return false;
        }
        if (!UpSample2xBilinear8(coarseY.m_pData, up.m_pData, 1, coarseY.m_nWidth, coarseY.m_nHeight)) return false;
        upTimer.Stop();
        return true;
    };
    if (demotion && !upScale()) return false;

    const int n = Level0NoiseThreshold();
    CY4UVImage cells;
    StageTimer cellsTimer("----YUVH2Y4UVImage----");
    if (!YUVH2Y4UVImage(yuv, h, cells)) return false;
    cellsTimer.Stop();
    CGrayImage flat;
    Tic();
    EstimateFlatRegion(yuv, flat, &n, 3);
    Toc("----EstimateFlatRegion----");
    const int maxY = m_nYUVNoiseLevel[0][0];
    if (!demotion)
        printf("m_nYUVNoiseLevel, nThre,  adjusted nFlatThreshold: %d, %d, %d\n", maxY, n, m_nAdjustedFlatThreshold);
    // A non-zero nFlatPercent replaces m_nAdjustedFlatThreshold with that percentile of the
    // flatness map, e.g. 30 means 0.30. With 0, the member keeps its previous value. The fast pass
    // prints the threshold before this update, and demotion prints it after.
    if (nFlatPercent != 0 && flat.m_pData != nullptr)
        m_nAdjustedFlatThreshold = GetHistogramPercentileValue(&flat, (float)nFlatPercent * 0.01f);
    CBasicImageArray<unsigned char> mask;
    // The mask only yields the flat ratio for the log; with no map, the ratio is 0.
    const float ratio = flat.m_pData != nullptr ? ThresholdMaskBelow(flat, mask, m_nAdjustedFlatThreshold) : 0.0f;
    if (demotion)
        printf("m_nYUVNoiseLevel, nThre,  adjusted nFlatThreshold: %d, %d, %d\n", maxY, n, m_nAdjustedFlatThreshold);
    m_NLMFilter.m_nFlatThreshold = m_nAdjustedFlatThreshold;
    if (!demotion && !upScale()) return false;
    // Checked only after the up-scale, so a missing map is reported after that work is done.
    if (flat.m_pData == nullptr) {
        XlqLogError("%s: no flatness map", who);
        return false;
    }

    // Value 1 runs the 3x3 kernel, the 3-D one with further in demotion. Value 0 skips denoising
    // and converts the cells directly. Any other value runs a 5x5 kernel: the directional one in
    // the fast pass, or DNSY4UVImage2D_5x5 with further in demotion.
    const int choice = bAftFusionFast2DEnable[0];
    printf("m_nAftFusionFast2DLevel[0] = %d \n", choice);
    const int uv[2] = {m_nYUVNoiseLevel[0][1], m_nYUVNoiseLevel[0][2]};
    const int minY = m_nMinYNoise[1], alpha = nAlpha[1], aby = nAddBackYLevelCoef[1], abuv = nAddBackUVLevelCoef[0];
    const int fusion = nAftFusionYNoiseCoef[1];
    char path[256];
    StageTimer passTimer("----ReplaceFlatPixels----");
    if (choice == 1) {
        const bool ok = demotion ? m_NLMFilter.RunDNSY4UVImage3D_3x3(cells, m_DirMap[1], *further, flat, out, minY, maxY,
                                                                     fusion, uv, alpha, aby, abuv)
                                 : m_NLMFilter.RunDNSY4UVImage2D_3x3(cells, m_DirMap[1], flat, out, minY, maxY, uv,
                                                                     alpha, aby, abuv);
        if (!ok) return false;
        printf(demotion ? "Flat Ratio: %f\n" : "Flat Ratio: %f\nStart replacing flat pixels--------\n", ratio);
        if (!ReplaceFlatPixels(up, flat, out, m_nAdjustedFlatThreshold)) return false;
    } else if (choice == 0) {
        if (!Y4UV2YUV420Image(cells, out)) return false;
        if (!demotion) printf("Start replacing flat pixels--------\n");
        // Without denoising, flat pixels are replaced at half the threshold, or at 1 when it is
        // below 4: 10 gives 5 and 3 gives 1.
        if (!ReplaceFlatPixels(up, flat, out, m_nAdjustedFlatThreshold < 4 ? 1 : m_nAdjustedFlatThreshold >> 1))
            return false;
    } else if (!demotion) {
        if (!m_NLMFilter.RunDNSY4UVImage2D_5x5Dir(cells, m_DirMap[1], flat, out, minY, maxY, uv, alpha, aby, abuv))
            return false;
        if (DumpPath(path, sizeof(path), "result/beforeReplacingFlat.bmp")) out.SaveBMP(path);
        if (DumpPath(path, sizeof(path), "result/upScaledYImageFlat.bmp")) up.SaveGrayBMP(path);
        printf("Flat Ratio: %f\nStart replacing flat pixels--------\n", ratio);
        if (!ReplaceFlatPixels(up, flat, out, m_nAdjustedFlatThreshold)) return false;
    } else {
        printf("NLM5x5, Flat Ratio: %f\n", ratio);
        StageTimer nlmTimer("----DNSY4UVImage2D_5x5----");
        if (!m_NLMFilter.DNSY4UVImage2D_5x5(cells, m_DirMap[1], *further, flat, out, minY, maxY, fusion, uv, alpha, aby,
                                            abuv))
            return false;
        nlmTimer.Stop();
        if (DumpPath(path, sizeof(path), "DNSDump/beforeReplace.bmp")) out.SaveBMP(path);
        if (DumpPath(path, sizeof(path), "DNSDump/upScaledYImageFlat.bmp")) up.SaveGrayBMP(path);
        StageTimer replaceTimer("----ReplaceFlatPixels----");
        if (!ReplaceFlatPixels(up, flat, out, m_nAdjustedFlatThreshold)) return false;
        replaceTimer.Stop();
        if (DumpPath(path, sizeof(path), "DNSDump/afterReplace.bmp")) out.SaveBMP(path);
    }
    passTimer.Stop();
    // The doubled map is released here and is not kept past this pass.
    m_DirMap[1].Release();
    if (!demotion && DumpsOn()) {
        if (DumpPath(path, sizeof(path), "DNSDump/VNRImageBinary.bmp")) {
            // The binary mask overwrites flat in place, so this must come after ReplaceFlatPixels
            // has used the flatness values.
            ThresholdMaskBelow(flat, flat, m_nAdjustedFlatThreshold);
            flat.SaveGrayBMP(path);
        }
        if (DumpPath(path, sizeof(path), "DNSDump/afterReplacingFlat.bmp")) out.SaveBMP(path);
    }
    return DumpLevel0Outputs(*this, out);
}

// Fast pass: no further image, so the 2-D kernels run and no ghost add-back is set.
bool CMultiFrameYUVDNSFilter::YUVLevel0_Fast(const CMultiChannelImage& yuv, const CMultiChannelImage& h,
                                             CYUV420Image& out) {
    return Level0Pass(yuv, h, nullptr, out);
}

// Demotion pass: further feeds the 3-D 3x3 kernel or DNSY4UVImage2D_5x5.
bool CMultiFrameYUVDNSFilter::YUVLevel0_Demotion(const CMultiChannelImage& yuv, const CMultiChannelImage& h,
                                                 const CGrayImage& further, CYUV420Image& out) {
    return Level0Pass(yuv, h, &further, out);
}

// Level-0 pass without doubling the direction map: m_DirMap[2] is released unused and m_DirMap[1]
// goes to the kernel as it stands. There is no frame-count or coarse-image check, no flatness map
// and no flat-pixel replacement. The 5x5 no-direction kernel runs whatever
// bAftFusionFast2DEnable[0] holds; that value is only printed.
bool CMultiFrameYUVDNSFilter::YUVLevel0_FastNoDir(const CMultiChannelImage& yuv, const CMultiChannelImage& h,
                                                  CYUV420Image& out) {
    m_DirMap[2].Release();
    if (DumpsOn()) {
        // Luma through an 8-bit copy, details on the low band's range.
        CGrayImage y;
        if (ScaleShortChannelToGray(yuv, 0, yuv.m_nMaxValue + 1, 256, 0, &y)) {
            char path[256];
            if (DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0_Y_In.bmp")) y.SaveGrayBMP(path);
        }
        for (int c = 1; c < 3; ++c) {
            char path[256];
            if (DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0_%c_In.bmp", c == 1 ? 'U' : 'V'))
                SaveScaledShortChannelBMP(yuv, path, c, (yuv.m_nMaxValue + 1) / 2, 128, 128);
        }
        // Unlike Level0Pass, which uses 128, the detail bands are scaled from the low band's full
        // range m_nMaxValue + 1.
        for (int c = 0; c < 3; ++c) {
            char path[256];
            if (DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level0_H%d_In.bmp", c))
                SaveScaledShortChannelBMP(h, path, c, yuv.m_nMaxValue + 1, 128, 128);
        }
    }
    printf("YUVLevel0_Fast no dir:");
    const int W = yuv.m_nRight - yuv.m_nLeft, H = yuv.m_nBottom - yuv.m_nTop;
    if (!m_NLMFilter.SetTuningFromFlow(*this, 0, 2 * W, 2 * H)) return false;
    // Only the UV weight is set here; this pass sets no m_nDirThreCoef or ghost add-back itself.
    m_NLMFilter.m_nUVWCoef = nUVWCoef[0];
    CY4UVImage cells;
    if (!YUVH2Y4UVImage(yuv, h, cells)) return false;
    printf("m_nAftFusionFast2DLevel[0] = %d \n", bAftFusionFast2DEnable[0]);
    const int uv[2] = {m_nYUVNoiseLevel[0][1], m_nYUVNoiseLevel[0][2]};
    if (!m_NLMFilter.RunDNSY4UVImage2D_5x5NoDir(cells, m_DirMap[1], out, m_nMinYNoise[1], m_nYUVNoiseLevel[0][0], uv,
                                                nAlpha[1], nAddBackYLevelCoef[1], nAddBackUVLevelCoef[0]))
        return false;
    return DumpLevel0Outputs(*this, out);
}
