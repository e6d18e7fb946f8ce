/*
 * Warps gray, YUV420, 16-bit and 32-bit images through a 3x3 homography, choosing the method by
 * nHomoGraphyOption. One mode per image type warps without a node map: mode 0 for gray, YUV420 and
 * signed 16-bit images, mode 1 for unsigned 16-bit and 32-bit ones. The other modes first map the
 * corners of a patch grid with BuildPatchGridMap and warp patch by patch from that node map; the
 * YUV420 mesh mode ends there, while the others then fill the right and bottom strips no whole
 * patch covers. YUV420 chroma is warped at half size with the homography rescaled by
 * MakeChromaHomography. Regions, strides and the homography are checked first, and most failures
 * print a message and return false.
 */
#include "fuse/align/HomographMappingFilter.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "fuse/align/HomographMappingInternal.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/framework/ParamDefaults.h"

// The qualified call runs this class's InitParamList, binding the members to m_ParamList and
// setting their defaults.
CHomographMappingFilter::CHomographMappingFilter() {
    SetInstanceName("CHomographMappingFilter");
    CHomographMappingFilter::InitParamList();
}

void CHomographMappingFilter::CreateFilter() { SetClassName("CHomographMappingFilter"); }

void CHomographMappingFilter::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    // Each member is bound with its allowed range; the defaults are assigned after binding.
    l.Add("bBicubicEnable", &bBicubicEnable, 0, 1);
    l.Add("nBoundaryOption", &nBoundaryOption, 0, 1);
    l.Add("nHomoGraphyOption", &nHomoGraphyOption, 0, 2);
    l.Add("mPatchSize", &mPatchSize, 0, 128);

    bBicubicEnable = 1;
    nBoundaryOption = 1;
    nHomoGraphyOption = 0;
    mPatchSize = 8;
}

// ---- Node map, point mapping, chroma homography --------------------------------------------

namespace {

// Nodes along an edge of length w for patch size p: q + 1 corners when p divides w, otherwise two
// more beyond the edge. w = 16, p = 8 gives 3; w = 20, p = 8 gives q = 2, r = 4, so 5 nodes at 0,
// 8, 16, 24 and 32.
inline int NodeCount(int w, int p) {
    const int q = p > 0 ? w / p : 0;
    const int r = p > 0 ? w - p * q : w;
    return r == 0 ? q + 1 : q + 3;
}

}  // namespace

// Node (i, j) stores the mapped point of (i * p, j * p) as two floats, rows cols * 2 floats apart.
// Each row rebuilds its start by adding p times the y coefficients j times, then steps along by p
// times the x coefficients, so rows are independent of each other and every value comes from the
// same float additions.
bool CHomographMappingFilter::BuildPatchGridMap(CHomographNodeMap* pMap, int h, int w, const CMatrix& H, int p) {
    if (pMap == nullptr || h < 0 || w < 0 || p < 0 || !homog::IsValidHomography(H)) {
        printf("CHomographMappingFilter::BuildPatchGridMap: invalid arguments\n");
        return false;
    }
    const int cols = NodeCount(w, p), rows = NodeCount(h, p);
    if (!pMap->Allocate(cols, rows, 2)) return false;
    const double* m = H.GetData();
    const float cx = (float)((double)p * m[0]), cy = (float)((double)p * m[3]), cw = (float)((double)p * m[6]);
    const float rx = (float)((double)p * m[1]), ry = (float)((double)p * m[4]), rw = (float)((double)p * m[7]);
    const float x0 = (float)m[2], y0 = (float)m[5], w0 = (float)m[8];
    float* data = pMap->m_pData;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, rows, 64, [&](int64_t j_, int) {
        const int j = (int)j_;
        float X = x0, Y = y0, Wv = w0;
        for (int k = 0; k < j; ++k) {
            X += rx;
            Y += ry;
            Wv += rw;
        }
        float* node = data + (ptrdiff_t)j * cols * 2;
        for (int i = 0; i < cols; ++i) {
            node[2 * i] = X / Wv;
            node[2 * i + 1] = Y / Wv;
            X += cx;
            Y += cy;
            Wv += cw;
        }
    });
    return true;
}

// Maps (x, y) through H in double, using fma for the x and y terms, then divides by the third
// coordinate in float; nothing is written for a null output or an invalid H.
void CHomographMappingFilter::MapPoint(const CMatrix& H, float* pOut, float x, float y) {
    if (pOut == nullptr || !homog::IsValidHomography(H)) return;
    const double* m = H.GetData();
    const double dx = x, dy = y;
    const float X = (float)(fma(m[0], dx, m[1] * dy) + m[2]);
    const float Y = (float)(fma(m[3], dx, m[4] * dy) + m[5]);
    const float W = (float)(fma(m[6], dx, m[7] * dy) + m[8]);
    pOut[0] = X / W;
    pOut[1] = Y / W;
}

// For chroma at half resolution on both axes: halving the translation and doubling the perspective
// terms gives S H S^-1 with S = diag(0.5, 0.5, 1), so a 10-pixel luma shift becomes 5 chroma
// pixels. A matrix that is not 3x3 comes back unchanged.
CMatrix CHomographMappingFilter::MakeChromaHomography(const CMatrix& H) {
    CMatrix c(H);
    if (c.GetRows() == 3 && c.GetCols() == 3 && c.GetData() != nullptr) {
        double* d = c.GetData();
        d[2] *= 0.5;
        d[5] *= 0.5;
        d[6] *= 2.0;
        d[7] *= 2.0;
    }
    return c;
}

// ---- Entry points --------------------------------------------------------------------------

namespace {

template <typename T>
bool RegionOk(const CBasicImageArray<T>* img) {
    // m_nStride counts pixels, not elements: Origin multiplies it by m_nDim, so the right edge is
    // checked against it directly.
    return img != nullptr && img->m_pData != nullptr && img->m_nLeft >= 0 && img->m_nTop >= 0 &&
           img->m_nRight >= img->m_nLeft && img->m_nBottom >= img->m_nTop && img->m_nRight <= img->m_nStride &&
           img->m_nBottom <= img->m_nAllocHeight && img->m_nDim >= 1;
}

template <typename T>
T* Origin(const CBasicImageArray<T>* img) {
    // Element address of the region's top-left pixel, with m_nDim interleaved channels per pixel.
    return img->m_pData + (ptrdiff_t)img->m_nDim * ((ptrdiff_t)img->m_nTop * img->m_nStride + img->m_nLeft);
}

// The destination pixels of a w x h area that no whole p x p patch covers: the right strip beside
// the whole patches and the bottom strip below them.
struct Strips {
    int xs, ys;  // first column / row outside the whole patches
};
// For w = 20, h = 13, p = 8: xs = 16 and ys = 8, so the right strip is columns 16-19 of rows 0-7
// and the bottom strip is rows 8-12 at full width. With no whole patch both become 0 and the
// bottom strip is the whole area.
inline Strips UncoveredStrips(int w, int h, int p) {
    Strips s;
    s.xs = p > 0 ? (w / p) * p : 0;
    s.ys = p > 0 ? (h / p) * p : 0;
    if (s.xs == 0 || s.ys == 0) s.xs = s.ys = 0;  // no whole patch at all
    return s;
}

void FillStripsByte(const uint8_t* src, int w, int h, ptrdiff_t srcPitch, uint8_t* dst, ptrdiff_t dstPitch, int ch,
                    const float hf[9], int p) {
    const Strips s = UncoveredStrips(w, h, p);
    // Bilinear fill of the right strip, then the bottom strip; the arguments give the column
    // range, then the row range.
    if (s.xs < w) homog::FillRectBilinearA(src, w, h, srcPitch, dst, dstPitch, ch, hf, s.xs, w, 0, s.ys);
    if (s.ys < h) homog::FillRectBilinearA(src, w, h, srcPitch, dst, dstPitch, ch, hf, 0, w, s.ys, h);
}

template <typename T>
void FillStripsT(const T* src, int w, int h, ptrdiff_t srcPitch, T* dst, ptrdiff_t dstPitch, int ch,
                 const CMatrix& H, int p) {
    const Strips s = UncoveredStrips(w, h, p);
    // Same strips, filled with FillRectSchemeB from the double matrix.
    if (s.xs < w) homog::FillRectSchemeB<T>(src, w, h, srcPitch, dst, dstPitch, ch, H, s.xs, w, 0, s.ys);
    if (s.ys < h) homog::FillRectSchemeB<T>(src, w, h, srcPitch, dst, dstPitch, ch, H, 0, w, s.ys, h);
}

// Prints which entry point failed when the node map cannot be built.
bool BuildMapFromCopy(CHomographNodeMap* map, int h, int w, const CMatrix& H, int p, const char* who) {
    const CMatrix copy(H);
    if (!CHomographMappingFilter::BuildPatchGridMap(map, h, w, copy, p)) {
        printf("CHomographMappingFilter::ProcessImage(%s): node map could not be obtained\n", who);
        return false;
    }
    return true;
}

}  // namespace

bool CHomographMappingFilter::ProcessImage(const CBasicImageArray<unsigned char>* pSrc,
                                           CBasicImageArray<unsigned char>* pDst, const CMatrix& H) const {
    float hf[9];
    // Both images must be single-channel and H must convert to floats; the float copy feeds scheme
    // A and the strip fills.
    if (!RegionOk(pSrc) || !RegionOk(pDst) || pSrc->m_nDim != 1 || pDst->m_nDim != 1 ||
        !homog::MatrixToFloat(H, hf)) {
        printf("CHomographMappingFilter::ProcessImage(gray): invalid images or homography\n");
        return false;
    }
    const int w = pSrc->m_nRight - pSrc->m_nLeft, h = pSrc->m_nBottom - pSrc->m_nTop;
    const int dw = pDst->m_nRight - pDst->m_nLeft, dh = pDst->m_nBottom - pDst->m_nTop;
    const int mode = nHomoGraphyOption;
    if (w < 2 || h < 2) {
        printf("CHomographMappingFilter::ProcessImage(gray): source region %d x %d below 2 x 2\n", w, h);
        return false;
    }
    const uint8_t* s = Origin(pSrc);
    uint8_t* d = Origin(pDst);
    // Mode 0 writes into the destination region directly at its own size dw x dh, and returns true
    // once the warp call returns.
    if (mode == 0) {
        if (bBicubicEnable == 1) {
            homog::WarpSchemeB<uint8_t>(s, w, h, pSrc->m_nStride, d, dw, dh, pDst->m_nStride, 1, H, true,
                                        nBoundaryOption == 1);
        } else {
            homog::WarpByteSchemeA(s, w, h, pSrc->m_nStride, d, dw, dh, pDst->m_nStride, 1, hf);
        }
        return true;
    }
    if (mode != 1 && mode != 2) {
        printf("CHomographMappingFilter::ProcessImage(gray): warp mode %d not supported\n", mode);
        return false;
    }
    // The patch modes produce exactly the source size, so the destination must be at least w x h;
    // only its top-left w x h is written.
    if (dw < w || dh < h) {
        printf("CHomographMappingFilter::ProcessImage(gray): destination %d x %d smaller than %d x %d\n", dw, dh, w,
               h);
        return false;
    }
    const int p = mPatchSize;
    CHomographNodeMap map;
    if (!BuildMapFromCopy(&map, h, w, H, p, "gray")) return false;
    // A tightly packed w x h work buffer with 128 bytes of slack, counted in the memory usage
    // until it is freed.
    const size_t bytes = (size_t)w * (size_t)h + 128;
    uint8_t* tmp = static_cast<uint8_t*>(MemPool::Alloc(bytes));
    if (tmp == nullptr) {
        printf("CHomographMappingFilter::ProcessImage(gray): out of memory\n");
        return false;
    }
    MemUsageAdd(bytes);
    bool ok = true;
    if (mode == 1) {
        homog::RunPatchRows(s, pSrc->m_nStride, &map, tmp, w, p, w, h, 1);
    } else {
        homog::TileWarpArgs a;
        a.src = s;
        a.srcPitch = pSrc->m_nStride;
        a.srcRows = h;
        a.dst = tmp;
        a.dstPitch = w;
        a.dstRows = h;
        a.map = &map;
        a.nodeScale = 1.0f;
        a.p = p;
        a.W = w;
        a.H = h;
        a.ch = 1;
        a.chromaRowRule = 0;
        a.srcLumaRows = 0;
        ok = homog::RunTransformPlane(a);
    }
    if (ok) {
        // The strip fill and the copy into the destination run only after a successful warp; the
        // buffer is freed either way.
        FillStripsByte(s, w, h, pSrc->m_nStride, tmp, w, 1, hf, p);
        for (int y = 0; y < h; ++y) memcpy(d + (ptrdiff_t)y * pDst->m_nStride, tmp + (ptrdiff_t)y * w, (size_t)w);
    }
    MemPool::Free(tmp);
    MemUsageSub(bytes);
    return ok;
}

bool CHomographMappingFilter::ProcessImage(const CYUV420Image* pSrc, CYUV420Image* pDst, const CMatrix& H) const {
    float hf[9], cf[9];
    if (pSrc == nullptr || pDst == nullptr || pSrc->m_pY == nullptr || pSrc->m_pUV == nullptr ||
        pDst->m_pY == nullptr || pDst->m_pUV == nullptr || !homog::MatrixToFloat(H, hf)) {
        printf("CHomographMappingFilter::ProcessImage(YUV420): invalid images or homography\n");
        return false;
    }
    // Chroma layout 2 keeps U and V in separate planes; only the interleaved UV plane is handled.
    if (pSrc->m_nChromaLayout == 2 || pDst->m_nChromaLayout == 2) {
        printf("CHomographMappingFilter::ProcessImage(YUV420): separate U and V planes are not supported\n");
        return false;
    }
    const CMatrix Hc = MakeChromaHomography(H);
    homog::MatrixToFloat(Hc, cf);
    const int w = pSrc->m_nRight - pSrc->m_nLeft, h = pSrc->m_nBottom - pSrc->m_nTop;
    const int dw = pDst->m_nRight - pDst->m_nLeft, dh = pDst->m_nBottom - pDst->m_nTop;
    const int mode = nHomoGraphyOption;
    // The UV stride must reach the region's last interleaved pair: for m_nLeft = 3 and w = 10 that
    // is 2 * (1 + 5) = 12 bytes.
    if (w < 4 || h < 4 || dw < 0 || dh < 0 || pSrc->m_nLeft < 0 || pSrc->m_nTop < 0 || pDst->m_nLeft < 0 ||
        pDst->m_nTop < 0 || pSrc->m_nRight > pSrc->m_nYStride || pDst->m_nRight > pDst->m_nYStride ||
        pSrc->m_nBottom > pSrc->m_nHeight || pDst->m_nBottom > pDst->m_nHeight ||
        pSrc->m_nUVStride < 2 * ((pSrc->m_nLeft / 2) + w / 2) || pDst->m_nUVStride < 2 * ((pDst->m_nLeft / 2) + dw / 2)) {
        printf("CHomographMappingFilter::ProcessImage(YUV420): invalid regions (%d x %d to %d x %d)\n", w, h, dw,
               dh);
        return false;
    }
    const uint8_t* sY = pSrc->m_pY + pSrc->m_nLeft + (ptrdiff_t)pSrc->m_nTop * pSrc->m_nYStride;
    // Chroma rows are halved and the left edge is rounded down to a whole UV pair.
    const uint8_t* sUV = pSrc->m_pUV + (ptrdiff_t)(pSrc->m_nTop >> 1) * pSrc->m_nUVStride + 2 * (pSrc->m_nLeft / 2);
    uint8_t* dY = pDst->m_pY + pDst->m_nLeft + (ptrdiff_t)pDst->m_nTop * pDst->m_nYStride;
    uint8_t* dUV = pDst->m_pUV + (ptrdiff_t)(pDst->m_nTop >> 1) * pDst->m_nUVStride + 2 * (pDst->m_nLeft / 2);
    const int wc = w / 2, hc = h / 2;
    // Mode 0 runs luma at full size, then the UV plane at half size with two channels and the
    // chroma homography.
    if (mode == 0) {
        WarpPerspectiveJob luma{sY, dY, hf, w, h, dw, dh, 1, pSrc->m_nYStride, dw, pDst->m_nYStride};
        homog::RunWarpRows(luma);
        WarpPerspectiveJob chroma{sUV, dUV, cf, wc, hc, dw / 2, dh / 2, 2, pSrc->m_nUVStride, dw / 2,
                                  pDst->m_nUVStride};
        homog::RunWarpRows(chroma);
        return true;
    }
    if (mode != 1 && mode != 2) {
        printf("CHomographMappingFilter::ProcessImage(YUV420): warp mode %d not supported\n", mode);
        return false;
    }
    if (dw < w || dh < h) {
        printf("CHomographMappingFilter::ProcessImage(YUV420): destination %d x %d smaller than %d x %d\n", dw, dh,
               w, h);
        return false;
    }
    // Mode 1 uses a fixed 16-pixel node grid, whatever mPatchSize holds, and does no strip fill
    // here.
    if (mode == 1) {
        CHomographNodeMap map;
        if (!BuildMapFromCopy(&map, h, w, H, 16, "YUV420")) return false;
        return WarpMesh(pSrc, &map, pDst);
    }
    // Chroma uses half the patch size on the half-size plane with Hc, so each chroma patch covers
    // the same picture area as a luma patch; odd sizes round down.
    const int p = mPatchSize, pc = p / 2;
    CHomographNodeMap mapY, mapC;
    if (!BuildMapFromCopy(&mapY, h, w, H, p, "YUV420") || !BuildMapFromCopy(&mapC, hc, wc, Hc, pc, "YUV420")) {
        return false;
    }
    homog::TileWarpArgs a;
    a.src = sY;
    a.srcPitch = pSrc->m_nYStride;
    a.srcRows = h;
    a.dst = dY;
    a.dstPitch = pDst->m_nYStride;
    a.dstRows = h;
    a.map = &mapY;
    a.nodeScale = 1.0f;
    a.p = p;
    a.W = w;
    a.H = h;
    a.ch = 1;
    a.chromaRowRule = 0;
    a.srcLumaRows = 0;
    if (!homog::RunTransformPlane(a)) return false;
    FillStripsByte(sY, w, h, pSrc->m_nYStride, dY, pDst->m_nYStride, 1, hf, p);
    // The timing covers only the chroma pass.
    Tic();
    // The chroma job copies the luma settings, keeping nodeScale, chromaRowRule and srcLumaRows,
    // and replaces the plane, size, map and patch; it writes straight into the destination UV
    // plane.
    homog::TileWarpArgs c = a;
    c.src = sUV;
    c.srcPitch = pSrc->m_nUVStride;
    c.srcRows = hc;
    c.dst = dUV;
    c.dstPitch = pDst->m_nUVStride;
    c.dstRows = hc;
    c.map = &mapC;
    c.p = pc;
    c.W = wc;
    c.H = hc;
    c.ch = 2;
    const bool ok = homog::RunTransformPlane(c);
    Toc("==== ==== ==== FastHomographTransform02 Done");
    if (!ok) return false;
    FillStripsByte(sUV, wc, hc, pSrc->m_nUVStride, dUV, pDst->m_nUVStride, 2, cf, pc);
    return true;
}

namespace {

// Modes 1 and 2 of the 16- and 32-bit images: warp into a work image of the source region's size
// (every pixel written), or false.
template <typename T, typename Img>
bool PatchIntoWork(const CHomographMappingFilter* f, const Img* pSrc, Img* work, const CMatrix& H, int mode,
                   const char* who) {
    // work takes the source region's size, and the strip fill below treats its rows as w * n
    // elements apart.
    const int w = pSrc->m_nRight - pSrc->m_nLeft, h = pSrc->m_nBottom - pSrc->m_nTop, n = pSrc->m_nDim;
    const int p = f->mPatchSize;
    if (!work->Allocate(w, h, n)) {
        printf("CHomographMappingFilter::ProcessImage(%s): out of memory\n", who);
        return false;
    }
    CHomographNodeMap map;
    if (!BuildMapFromCopy(&map, h, w, H, p, who)) return false;
    if (mode == 1) {
        // Mode 1's WarpPatches gives no result to check; mode 2 fails when
        // FastHomographTransform02 returns 0.
        f->WarpPatches(pSrc, &map, work, H, p);
    } else if (f->FastHomographTransform02(pSrc, &map, work, H, p) == 0) {
        return false;
    }
    // The source pitch is m_nStride * n elements, since m_nStride counts pixels.
    FillStripsT<T>(Origin(pSrc), w, h, (ptrdiff_t)pSrc->m_nStride * n, work->m_pData, (ptrdiff_t)w * n, n, H, p);
    return true;
}

template <typename T>
bool PerPixelImage(const CHomographMappingFilter* f, const CBasicImageArray<T>* pSrc, CBasicImageArray<T>* pDst,
                   const CMatrix& H) {
    const int w = pSrc->m_nRight - pSrc->m_nLeft, h = pSrc->m_nBottom - pSrc->m_nTop, n = pSrc->m_nDim;
    const int dw = pDst->m_nRight - pDst->m_nLeft, dh = pDst->m_nBottom - pDst->m_nTop;
    if (pDst->m_nDim != n || n > 8) {
        printf("CHomographMappingFilter::ProcessImage: channel counts %d and %d not supported\n", n, pDst->m_nDim);
        return false;
    }
    homog::WarpSchemeB<T>(Origin(pSrc), w, h, (ptrdiff_t)pSrc->m_nStride * n, Origin(pDst), dw, dh,
                          (ptrdiff_t)pDst->m_nStride * n, n, H, f->bBicubicEnable == 1, f->nBoundaryOption == 1);
    return true;
}

template <typename T>
bool CheckPair(const CBasicImageArray<T>* pSrc, const CBasicImageArray<T>* pDst, const CMatrix& H,
               const char* who) {
    // Only the destination pointer is checked here; whether it needs an existing buffer depends on
    // the mode and is checked by each caller.
    if (!RegionOk(pSrc) || pDst == nullptr || !homog::IsValidHomography(H) || pSrc->m_nDim > 8) {
        printf("CHomographMappingFilter::ProcessImage(%s): invalid images or homography\n", who);
        return false;
    }
    const int w = pSrc->m_nRight - pSrc->m_nLeft, h = pSrc->m_nBottom - pSrc->m_nTop;
    if (w < 2 || h < 2) {
        printf("CHomographMappingFilter::ProcessImage(%s): source region %d x %d below 2 x 2\n", who, w, h);
        return false;
    }
    return true;
}

}  // namespace

bool CHomographMappingFilter::ProcessImage(const CMultiChannelImage* pSrc, CMultiChannelImage* pDst,
                                           const CMatrix& H) const {
    if (!CheckPair<short>(pSrc, pDst, H, "16-bit")) return false;
    const int mode = nHomoGraphyOption;
    // Mode 0 warps into the existing destination buffer; the patch modes allocate it anew.
    if (mode == 0) {
        if (!RegionOk<short>(pDst)) {
            printf("CHomographMappingFilter::ProcessImage(16-bit): destination has no buffer\n");
            return false;
        }
        return PerPixelImage<short>(this, pSrc, pDst, H);
    }
    if (mode != 1 && mode != 2) {
        printf("CHomographMappingFilter::ProcessImage(16-bit): warp mode %d not supported\n", mode);
        return false;
    }
    CMultiChannelImage work;
    // The work image carries 8-bit value metadata, which is copied to the destination along with
    // the pixels.
    work.m_nMaxValue = 255;
    work.m_nMinValue = 0;
    work.m_nBitDepth = 8;
    if (!PatchIntoWork<short>(this, pSrc, &work, H, mode, "16-bit")) return false;
    const size_t count = (size_t)work.m_nWidth * work.m_nHeight * work.m_nDim;
    // The destination is reallocated to the work size and filled by one block copy of width *
    // height * channels values.
    if (!pDst->Allocate(work.m_nWidth, work.m_nHeight, work.m_nDim)) return false;
    pDst->m_nMaxValue = work.m_nMaxValue;
    pDst->m_nMinValue = work.m_nMinValue;
    pDst->m_nBitDepth = work.m_nBitDepth;
    memcpy(pDst->m_pData, work.m_pData, count * sizeof(short));
    return true;
}

bool CHomographMappingFilter::ProcessImage(const CMultiChannelHDRImage* pSrc, CMultiChannelHDRImage* pDst,
                                           const CMatrix& H) const {
    if (!CheckPair<int>(pSrc, pDst, H, "32-bit")) return false;
    const int mode = nHomoGraphyOption;
    // For this type mode 1 is the direct warp and mode 2 the patch warp; mode 0 is refused.
    if (mode == 1) {
        if (!RegionOk<int>(pDst)) {
            printf("CHomographMappingFilter::ProcessImage(32-bit): destination has no buffer\n");
            return false;
        }
        return PerPixelImage<int>(this, pSrc, pDst, H);
    }
    if (mode != 2) {
        printf("CHomographMappingFilter::ProcessImage(32-bit): warp mode %d not supported\n", mode);
        return false;
    }
    CMultiChannelHDRImage work;
    if (!PatchIntoWork<int>(this, pSrc, &work, H, mode, "32-bit")) return false;
    // The destination takes the whole work image through CopyFrom, whose result is returned.
    return pDst->CopyFrom(work);
}

bool CHomographMappingFilter::ProcessImage(const CBasicImageArray<unsigned short>* pSrc,
                                           CBasicImageArray<unsigned short>* pDst, const CMatrix& H) const {
    if (!CheckPair<unsigned short>(pSrc, pDst, H, "16-bit unsigned")) return false;
    const int mode = nHomoGraphyOption;
    // The destination must already have a buffer in both modes, since mode 2 copies into its
    // region rather than reallocating it.
    if (!RegionOk<unsigned short>(pDst)) {
        printf("CHomographMappingFilter::ProcessImage(16-bit unsigned): destination has no buffer\n");
        return false;
    }
    if (mode == 1) return PerPixelImage<unsigned short>(this, pSrc, pDst, H);
    if (mode != 2) {
        printf("CHomographMappingFilter::ProcessImage(16-bit unsigned): warp mode %d not supported\n", mode);
        return false;
    }
    const int w = pSrc->m_nRight - pSrc->m_nLeft, h = pSrc->m_nBottom - pSrc->m_nTop, n = pSrc->m_nDim;
    if (pDst->m_nDim != n || pDst->m_nRight - pDst->m_nLeft < w || pDst->m_nBottom - pDst->m_nTop < h) {
        printf("CHomographMappingFilter::ProcessImage(16-bit unsigned): destination smaller than the source\n");
        return false;
    }
    CBasicImageArray<unsigned short> work;
    if (!PatchIntoWork<unsigned short>(this, pSrc, &work, H, mode, "16-bit unsigned")) return false;
    unsigned short* d = Origin(pDst);
    // Row-by-row copy into the destination region; pixels outside its top-left w x h are left
    // untouched.
    for (int y = 0; y < h; ++y) {
        memcpy(d + (ptrdiff_t)y * pDst->m_nStride * n, work.m_pData + (ptrdiff_t)y * w * n,
               sizeof(unsigned short) * (size_t)w * n);
    }
    return true;
}
