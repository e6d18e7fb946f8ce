// Luma-only ghost detector: mapped differences of neighbouring exposures at a reduced size,
// ramped, cleaned by morphology, refined against the reference's exposure and doubled back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/pyramid/DownScaleGray2.h"

using ghostutil::ClampedRow;
using ghostutil::RegionH;
using ghostutil::RegionW;

namespace {

// Compact copy of an image's region, row by row through its stride.
bool CopyRegion(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>* dst) {
    // Rows are read through ClampedRow, so region rows beyond the image's height repeat its last
    // row. The copy is written packed, w bytes per row.
    const int w = RegionW(src), h = RegionH(src);
    if (!ReallocGrayImage(dst, w, h)) return false;
    for (int y = 0; y < h; ++y) std::memcpy(dst->m_pData + (int64_t)y * w, ClampedRow(src, y), (size_t)w);
    return true;
}

// Requires a one-channel plane whose region is exactly w x h; a larger region is rejected rather
// than cropped.
bool PlaneOk(const CBasicImageArray<unsigned char>* p, int w, int h) {
    return p != nullptr && p->m_pData != nullptr && p->m_nDim == 1 && p->m_nHeight > 0 && RegionW(*p) == w &&
           RegionH(*p) == h;
}

}  // namespace

// Builds a ghost map from n (2 to 8) luma planes and their masks, all with regions of one size.
// Planes and masks are reduced L times, and exposures are matched by luma curves built under the
// reference's mask. Each exposure is mapped onto the next one and differenced against it. The
// merged differences are ramped, cleaned, decided per pixel against the reference, dilated and
// doubled back L times. With simple halving the output size is (w0 >> L) << L: for example, 1001
// wide at L = 2 becomes 250, then 1000.
bool CGhostProcessFilter::DetectGhostMappedDiffY(const ByteImage* const* luma, const ByteImage* const* masks, int n,
                                                 int ref, ByteImage* ghost) {
    const int L = nGhostPyramidStartLevel;
    if (luma == nullptr || masks == nullptr || ghost == nullptr || n < 2 || n > 8 || ref < 0 || ref >= n || L < 0 ||
        L > 8 || luma[0] == nullptr) {
        printf("DetectGhostMappedDiffY: missing images, count %d, reference %d or start level %d out of range\n", n,
               ref, L);
        return false;
    }
    const int w0 = RegionW(*luma[0]), h0 = RegionH(*luma[0]);
    for (int i = 0; i < n; ++i)
        if (!PlaneOk(luma[i], w0, h0) || !PlaneOk(masks[i], w0, h0)) {
            printf("DetectGhostMappedDiffY: plane or mask %d missing, multi-channel or not %d x %d\n", i, w0, h0);
            return false;
        }
    if (w0 <= 0 || h0 <= 0 || (bSimpleHVDownHDRGhost && ((w0 >> L) < 1 || (h0 >> L) < 1))) {
        printf("DetectGhostMappedDiffY: %d x %d cannot be reduced %d times\n", w0, h0, L);
        return false;
    }

    // 1. Working copies.
    CGrayImage A[8], B[8];
    for (int i = 0; i < n; ++i)
        if (!CopyRegion(*luma[i], &A[i]) || !CopyRegion(*masks[i], &B[i])) return false;

    // 2. Reduce every plane and mask L times, one exposure per iteration.
    bool reduced = true;
    for (int l = 0; l < L; ++l) {
        // One flag per exposure: each iteration writes only its own.
        bool ok8[8] = {true, true, true, true, true, true, true, true};
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, n, [&](int64_t i_, int) {
            const int i = (int)i_;
            for (CGrayImage* p : {&A[i], &B[i]}) {
                CGrayImage half;
                const int w = p->m_nWidth, h = p->m_nHeight;
                bool ok;
                if (bSimpleHVDownHDRGhost) {
                    ok = AllocNewGrayImage(&half, w >> 1, h >> 1);
                    if (ok) AvgDownScaleByteImage(p->m_pData, half.m_pData, w, h, 1, 1);
                } else {
                    ok = DownScaleGrayImage2(*this, p, &half, m_bDownScaleImageDither, m_bPyramidFilter);
                }
                // The half-size result is copied back into the plane itself, so later iterations
                // and steps read compact planes.
                ok = ok && ReallocGrayImage(p, half.m_nWidth, half.m_nHeight);
                if (ok) std::memcpy(p->m_pData, half.m_pData, (size_t)half.m_nWidth * half.m_nHeight);
                ok8[i] = ok8[i] && ok;
            }
        });
        for (int i = 0; i < n; ++i) reduced = reduced && ok8[i];
        if (!reduced) {
            printf("DetectGhostMappedDiffY: reduction of the planes failed\n");
            return false;
        }
    }
    const int w = A[0].m_nWidth, h = A[0].m_nHeight;

    // 3. Luma curves matched under the reference's mask.
    Tic();
    float H[8][256] = {};
    const ByteImage* ap[8];
    for (int i = 0; i < n; ++i) ap[i] = &A[i];
    // Every reduced luma plane is counted under the reduced mask of the reference only.
    BuildMaskHist_YUV(ap, H, n, B[ref]);
    Toc("==== ==== === BuildMaskHist_YUV Done");
    int32_t up[8][256] = {}, down[8][256] = {};
    BuildMappingCurveChain(H, up, down, n);

    // 4. Over- and under-exposure levels.
    int EVN = 0;
    // EVN is the first level of exposure 0 that maps to at least nEV0GhostIntensityLimitHigh in
    // exposure 1; it stays 0 if no level does.
    for (int j = 0; j < 256; ++j)
        if (up[0][j] >= nEV0GhostIntensityLimitHigh) {
            EVN = j;
            break;
        }
    // EVP is the level in exposure 2 that exposure 1's nEV0GhostIntensityLimitLow maps to, with
    // the index clamped to 0..255. With only two exposures there is no exposure 2, and EVP is 0.
    const int EVP = n > 2 ? up[1][std::min(std::max(nEV0GhostIntensityLimitLow, 0), 255)] : 0;
    printf("m_nEV0_Overexposure_EVN_Thres %i m_nEV0_Underexposure_EVP_Thres %i \n", EVN, EVP);

    // 5. Each exposure mapped onto its brighter neighbour.
    CGrayImage M[7], D[7];
    for (int k = 0; k < n - 1; ++k) {
        if (!ReallocGrayImage(&M[k], w, h) || !A[k].ApplyLUT(up[k], M[k])) return false;
        if (bDumpDebug) {
            printf("Exposure %i and %i: ", k, k + 1);
            for (int v = 0; v < 256; ++v) printf("%i ", up[k][v]);
            printf("\n");
        }
    }
    if (bDumpDebug)
        for (int k = 0; k < n - 1; ++k) {
            char name[64];
            snprintf(name, sizeof(name), "GhostDump/MappedImage_%d_%d.bmp", k, k + 1);
            M[k].SaveGrayBMP(name);
        }

    // 6. Absolute differences, 7. merged into D[0] by maximum.
    for (int k = 1; k < n; ++k) {
        CGrayImage& d = D[k - 1];
        if (!ReallocGrayImage(&d, w, h)) return false;
        // D[k - 1] holds the distance between exposure k - 1 mapped up and the real exposure k.
        for (int64_t p = 0; p < (int64_t)w * h; ++p) d.m_pData[p] = (uint8_t)std::abs(M[k - 1].m_pData[p] - A[k].m_pData[p]);
        if (bDumpDebug) {
            char name[64];
            snprintf(name, sizeof(name), "GhostDump/Abs_Diff_%d_%d.bmp", k - 1, k);
            d.SaveGrayBMP(name);
        }
    }
    // D[0] is always kept. nGhostMerge 0 joins every later difference, 1 joins only those with k
    // below ref, and 2 joins only those with k at or above ref. Example: with n = 4 and ref = 2,
    // mode 1 joins D[1] and mode 2 joins D[2].
    for (int k = 1; k <= n - 2; ++k) {
        const bool joins = (k < ref && (nGhostMerge == 0 || nGhostMerge == 1)) ||
                           (k >= ref && (nGhostMerge == 0 || nGhostMerge == 2));
        if (joins && !MaxImage(D[0], D[k], &D[0])) return false;
    }
    if (bDumpDebug) D[0].SaveGrayBMP("Dump/Diff_Final.bmp");

    // 8. Ramp.
    CGrayImage map;
    if (!RampGhostMap(D[0], &map, nGhostThre[std::min(L, 7)])) return false;
    if (bDumpDebug) {
        map.SaveGrayBMP("Dump/Ghost_Initial.bmp");
        for (int i = 0; i < n; ++i) ghostutil::DumpGray(A[i], "GhostDump/Y_%i.bmp", i);
    }

    // 9. Clean.
    m_MorphologyFilter.ErodeCross(&map, &map);
    m_MorphologyFilter.DilateCross(&map, &map);
    CloseGhostMask5x5(&map);
    CloseGhostMask5x5(&map);
    // The cross dilation runs only when the ring dilation succeeds. The size check below catches a
    // map that the cleaning left empty or resized.
    if (m_MorphologyFilter.Dilate3x3Ring(&map, &map)) m_MorphologyFilter.DilateCross_opt(&map, &map);
    if (bDumpDebug) map.SaveGrayBMP("GhostDump/Ghost_Initial_0.bmp");
    if (map.m_pData == nullptr || RegionW(map) != w || RegionH(map) != h) {
        printf("DetectGhostMappedDiffY: cleaning of the map failed\n");
        return false;
    }

    // 10. Refine against the reference's exposure.
    const int T = nABSGhostThres, hi = nEV0GhostIntensityLimitHigh, lo = nEV0GhostIntensityLimitLow;
    const uint8_t darkRefMark = EVP + T == 0 ? 255 : 0;
    for (int y = 0; y < h; ++y) {
        uint8_t* m = ClampedRow(map, y);
        const uint8_t* yr = A[ref].m_pData + (int64_t)y * w;
        const uint8_t* y0 = A[0].m_pData + (int64_t)y * w;
        for (int x = 0; x < w; ++x) {
            // A ramp value at or below nABSGhostThres clears the pixel, and so does a reference at
            // or above the high limit while exposure 0 is above EVN - T. Otherwise the pixel
            // becomes 255 when there are only two exposures or the reference is above the low
            // limit. For a dark reference it becomes darkRefMark, which is 255 only when EVP + T
            // is 0. Example: with T = 20 and EVN = 180, a ramp of 30, a reference of 250 against a
            // high limit of 240, and exposure 0 at 200 clear the pixel.
            if (m[x] <= T)
                m[x] = 0;
            else if (yr[x] >= hi && y0[x] > EVN - T)
                m[x] = 0;
            else if (n <= 2 || yr[x] > lo)
                m[x] = 255;
            else
                m[x] = darkRefMark;
        }
    }

    // 11. Dilations.
    for (int i = 0; i < nGhostDilationIt; ++i) {
        // The dilations alternate, starting with 3 x 3.
        if (i % 2 == 0)
            m_MorphologyFilter.Dilate3x3(&map, &map);
        else
            m_MorphologyFilter.DilateCross(&map, &map);
    }

    // 12. Back to the input resolution.
    for (int l = 0; l < L; ++l) {
        const int cw = RegionW(map), ch = RegionH(map);
        CGrayImage big;
        if (!AllocNewGrayImage(&big, 2 * cw, 2 * ch)) return false;
        const uint8_t* src = map.m_pData;
        CGrayImage packed;
        // The upscalers take a packed cw x ch buffer, so a map with an offset region or a padded
        // stride is packed first.
        if (map.m_nLeft != 0 || map.m_nTop != 0 || map.m_nStride != cw) {
            if (!CopyRegion(map, &packed)) return false;
            src = packed.m_pData;
        }
        const bool ok = m_bPyramidFilter ? UpScaleByteImage2_opt(src, big.m_pData, cw, ch, 1, m_bUpScaleOtherDither)
                                         : UpScaleByteImageBilinear_opt(src, big.m_pData, cw, ch, 1,
                                                                        m_bUpScaleOtherDither);
        if (!ok || !ReallocGrayImage(&map, 2 * cw, 2 * ch)) return false;
        std::memcpy(map.m_pData, big.m_pData, (size_t)4 * cw * ch);
    }
    if (bDumpDebug) map.SaveGrayBMP("Dump/Ghost_Final.bmp");

    // Hand the map over.
    if (!CopyRegion(map, ghost)) return false;
    printf("Ghost Detection Done\n!!!");
    return true;
}
