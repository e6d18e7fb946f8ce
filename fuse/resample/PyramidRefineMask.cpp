// Coarse-to-fine refinement of a mask along a guide pyramid: cleaning of the coarse mask, then per
// level a doubling, a colour-guided re-estimate inside the edge band, soft binarisation and
// smoothing. Also the edge band and the double smoothing of a mask.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/core/ColorConvert.h"
#include "fuse/filters/MorphologyFilter.h"
#include "fuse/filters/SmoothFilter5x5.h"
#include "fuse/resample/PyramidUpScaleFilter.h"

namespace {

// Region width and height, with right and bottom as exclusive bounds.
inline int RW(const CBasicImageArray<unsigned char>& m) { return m.m_nRight - m.m_nLeft; }
inline int RH(const CBasicImageArray<unsigned char>& m) { return m.m_nBottom - m.m_nTop; }
inline const uint8_t* Row(const CBasicImageArray<unsigned char>& m, int y) {
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)(m.m_nTop + y) * m.m_nStride + m.m_nLeft);
}

// dst := packed copy of src's region (one channel).
bool CopyMask(const CGrayImage& src, CGrayImage* dst) {
    // The same object is left as it is, region and stride included. Otherwise dst becomes a packed
    // w x h one-channel image.
    if (&src == dst) return true;
    const int w = RW(src), h = RH(src);
    if (!dst->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) std::memcpy(dst->m_pData + (size_t)y * w, Row(src, y), (size_t)w);
    return true;
}

}  // namespace

// Dilation and erosion start with a cross. From round 2 to n, even rounds use the cross and odd
// rounds use 3x3; for example, n = 3 gives cross, cross, 3x3. Each output pixel is dilated minus
// eroded, and values below t become 0. PyramidRefineMask calls this with n = 1 and t = 8.
bool CPyramidUpScaleFilter::BuildEdgeMask(const CGrayImage& M, CGrayImage* out, int n, int t) {
    if (out == nullptr || M.m_pData == nullptr || M.m_nDim != 1 || RW(M) <= 0 || RH(M) <= 0) {
        printf("BuildEdgeMask: missing or empty mask\n");
        return false;
    }
    CMorphologyFilter morph;
    CGrayImage D, Er;
    if (!morph.DilateCross(&M, &D) || !morph.ErodeCross(&M, &Er)) return false;
    for (int i = 2; i <= n; ++i) {
        const bool ok = (i % 2 == 0) ? morph.DilateCross(&D, &D) && morph.ErodeCross(&Er, &Er)
                                     : morph.Dilate3x3(&D, &D) && morph.Erode3x3(&Er, &Er);
        if (!ok) return false;
    }
    const int w = RW(M), h = RH(M);
    if (!out->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* __restrict d = Row(D, y);
        const uint8_t* __restrict e = Row(Er, y);
        uint8_t* __restrict o = out->m_pData + (size_t)y * w;
        for (int x = 0; x < w; ++x) {
            const int v = d[x] - e[x];
            o[x] = (uint8_t)(v >= t ? v : 0);
        }
    }
    return true;
}

// Runs the 5x5 smoothing twice, the second pass on the first's output, into local images. M itself
// is not modified; the result only reports whether both passes succeeded.
bool CPyramidUpScaleFilter::SmoothMaskTwice(const CGrayImage& M) {
    if (M.m_pData == nullptr || M.m_nDim != 1) {
        printf("SmoothMaskTwice: missing mask\n");
        return false;
    }
    CSmoothFilter5x5 smooth;
    CGrayImage S1, S2;
    return smooth.SmoothGrayImage_opt(&M, &S1, false) && smooth.SmoothGrayImage_opt(&S1, &S2, false);
}

namespace {

// Formats the dump path with k and writes it with `save`; a name that does not fit is skipped.
template <class Save>
void DumpTo(const char* fmt, int k, Save save) {
    // snprintf returns the full length it needed, so a value of 256 or more means the name was cut
    // short. Such a name is skipped rather than saved.
    char path[256];
    const int n = snprintf(path, sizeof(path), fmt, k);
    if (n < 0 || n >= (int)sizeof(path)) {
        printf("PyramidRefineMask: dump name too long, skipped\n");
        return;
    }
    save(path);
}

}  // namespace

// Nothing is formatted or written unless dumping is enabled.
void CPyramidUpScaleFilter::DumpGray(const CGrayImage& m, const char* fmt, int k) const {
    if (DumpEnabled()) DumpTo(fmt, k, [&m](const char* p) { m.SaveGrayBMP(p); });
}

void CPyramidUpScaleFilter::DumpColour(const CRGBYUVImage& g, const char* fmt, int k) const {
    if (DumpEnabled()) DumpTo(fmt, k, [&g](const char* p) { g.SaveBMP(p); });
}

// Each of count steps uses a cross on even j and a 3x3 square on odd j. Kind 0 runs erode, dilate,
// dilate, erode, and any other kind runs a single erosion. Each result is blended into M with
// weight w by BlendMask. A count of zero or less does nothing.
void CPyramidUpScaleFilter::BlendedSteps(CGrayImage* M, int count, int w, int kind) {
    CMorphologyFilter morph;
    CGrayImage S;
    for (int j = 0; j < count; ++j) {
        const bool cross = (j % 2) == 0;
        bool ok;
        if (kind == 0) {
            ok = cross ? morph.ErodeCross(M, &S) && morph.DilateCross(&S, &S) && morph.DilateCross(&S, &S) &&
                             morph.ErodeCross(&S, &S)
                       : morph.Erode3x3(M, &S) && morph.Dilate3x3(&S, &S) && morph.Dilate3x3(&S, &S) &&
                             morph.Erode3x3(&S, &S);
        } else {
            ok = cross ? morph.ErodeCross(M, &S) : morph.Erode3x3(M, &S);
        }
        // A failed step leaves the mask as it was.
        if (ok) BlendMask(S, *M, M, w);
    }
}

// G holds L guide levels with level 0 the finest, and O receives L masks with O[L-1] the coarsest.
// M is the coarse input and also the working mask. On success it holds the finest refined mask.
bool CPyramidUpScaleFilter::PyramidRefineMask(const CRGBYUVImage* G, CGrayImage* M, CGrayImage* O, bool v) {
    const int L = nPyramidMatchLevel;
    if (G == nullptr || M == nullptr || O == nullptr || L < 1) {
        printf("PyramidRefineMask: missing images or match level %d below 1\n", L);
        return false;
    }
    if (M->m_pData == nullptr || M->m_nDim != 1) {
        printf("PyramidRefineMask: coarse mask is not a one-channel image\n");
        return false;
    }
    for (int k = 0; k < L; ++k)
        if (G[k].m_pData == nullptr || G[k].m_nDim != 3) {
            printf("PyramidRefineMask: guide level %d is not a 3-channel image\n", k);
            return false;
        }

    // 1-2: box filter and erosion of the coarse mask.
    CGrayImage X;
    // Copying back makes M a packed image.
    if (!BoxFilterMask(*M, &X, nBoxFilterKernelSize, nBoxFilterKernelSize, 0) || !CopyMask(X, M)) return false;
    {
        CMorphologyFilter morph;
        // A failed erosion leaves M unchanged; only a failed copy ends the call.
        if (morph.Erode3x3(M, &X) && !CopyMask(X, M)) return false;
    }
    // 3: each guide level at most twice the next.
    for (int k = 0; k + 1 < L; ++k)
        if (G[k].m_nWidth > 2 * G[k + 1].m_nWidth || G[k].m_nHeight > 2 * G[k + 1].m_nHeight) {
            printf("PyramidRefineMask: guide level %d is more than twice level %d\n", k, k + 1);
            return false;
        }
    // 4: the coarsest guide level, as RGB.
    if (DumpEnabled()) {
        // The coarsest level is copied, packed, and converted for the dump only; G is not changed.
        if (bYUVPyramidEnable == 1) {
            CRGBYUVImage c;
            const CRGBYUVImage& g = G[L - 1];
            if (c.Allocate(g.m_nWidth, g.m_nHeight, 3)) {
                for (int y = 0; y < g.m_nHeight; ++y)
                    std::memcpy(c.m_pData + (size_t)y * g.m_nWidth * 3, g.m_pData + (int64_t)y * g.m_nStride * 3,
                                (size_t)g.m_nWidth * 3);
                c.m_bYUV = g.IsYUV();
                YUVToRGB(&c, nullptr, false, 0);
                DumpColour(c, "res/MatchLevelRGB.bmp", 0);
            }
        } else {
            DumpColour(G[L - 1], "res/MatchLevelRGB.bmp", 0);
        }
    }
    // 5-8: cleaning of a mask that is not constant.
    int mn = 255, mx = 0;
    for (int y = 0; y < RH(*M); ++y) {
        const uint8_t* r = Row(*M, y);
        for (int x = 0; x < RW(*M); ++x) {
            mn = std::min<int>(mn, r[x]);
            mx = std::max<int>(mx, r[x]);
        }
    }
    if (mn < mx) {
        DumpGray(*M, "res/FarMaskIn.bmp", 0);
        if (bPyramidSmoothBlurMaskEnable != 0) {
            DumpGray(*M, "res/PyramidRefine_FarMaskIn.bmp", 0);
            DumpGray(*M, "res/PyramidRefine_FarMaskOut.bmp", 0);
        }
        BlendedSteps(M, nMatchLevelMofoOption, nMatchLevelMofoWeight, 0);
        if (nMatchLevelMofoOption > 0) DumpGray(*M, "res/Mofo_FarMask.bmp", 0);
        BlendedSteps(M, nMatchLevelFarErosionOption, nMatchLevelFarErosionWeight, 1);
        if (nMatchLevelFarErosionOption > 0) DumpGray(*M, "res/Erosion_FarMask.bmp", 0);
    }
    // 9: the coarsest output.
    if (!CopyMask(*M, &O[L - 1])) return false;
    // 10: refinement level by level. The box filtering of each refined level into a scratch image
    // that nothing reads is not done.
    CSmoothFilter5x5 smooth;
    // Each pass builds the edge band of the current M and doubles both band and mask. It then
    // re-estimates M under G[k], blends in the opening and closing steps, and binarises and
    // smooths the result into B. B is stored in O[k] and becomes M for the next finer level. With
    // L = 1 no pass runs.
    for (int k = L - 2; k >= 0; --k) {
        CGrayImage E, F, A, B;
        if (!BuildEdgeMask(*M, &E, 1, 8)) return false;
        if (!UpScaleMask2x(*this, E, &F, false, false) || !UpScaleMask2x(*this, *M, &A, false, false)) return false;
        if (!RefineUpScaledMask(G[k], F, A, M, v)) return false;
        BlendedSteps(M, nUpScaleMofoOption, nUpScaleMofoWeight, 0);
        if (!BinarizeMask(M, &B)) return false;
        // If the smoothing reports failure, B keeps its binarised values.
        smooth.SmoothGrayImage_opt(&B, &B, true);
        if (!CopyMask(B, &O[k])) return false;
        DumpColour(G[k], "res/Level%d_RGB.bmp", k);
        DumpColour(G[k], "res/UpScale%d_RGB.bmp", k);
        DumpGray(F, "res/UpScale%d_EdgeMask.bmp", k);
        DumpGray(A, "res/UpScale%d_MaskIn.bmp", k);
        DumpGray(B, "res/UpScale%d_MaskOut.bmp", k);
        if (!CopyMask(B, M)) return false;
    }
    return true;
}
