// Mask helpers of the ghost detectors: masked dark marker, sum and union of masks, black-pixel
// mask, pixel-wise maximum, masked cumulative luma histograms and all-pairs mapping curves.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/core/Histogram.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"

using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::ClampedRow;
using ghostutil::Wide;

namespace {

// Pair order of the all-pairs curves: distance 1 first, then 2, ..
template <typename F>
void ForAllPairs(int n, F f) {
    // p numbers the pairs densely; for n = 4 the order is (0,1), (1,2), (2,3), (0,2), (1,3),
    // (0,3), giving p = 0..5. There are n(n-1)/2 pairs, at most 28 for n = 8, and the curve arrays
    // must hold that many entries.
    int p = 0;
    for (int d = 1; d < n; ++d)
        for (int i = 0; i + d < n; ++i) f(p++, i, i + d);
}

// A running maximum makes the curve non-decreasing, so 5, 3, 7 becomes 5, 5, 7.
void MakeNonDecreasing(int32_t* c) {
    for (int v = 1; v < 256; ++v) c[v] = std::max(c[v], c[v - 1]);
}

}  // namespace

bool CGhostProcessFilter::MarkMaskedBelow(const ByteImage& I, ByteImage* O, const ByteImage& A, const ByteImage& B,
                                          int t) const {
    const int w = RegionW(I), h = RegionH(I);
    if (O == nullptr || !Wide(I, w) || !Wide(*O, w) || !Wide(A, w) || !Wide(B, w)) {
        printf("MarkMaskedBelow: missing image or image narrower than %d\n", w);
        return false;
    }
    for (int r = 0; r < h; ++r) {
        const uint8_t* i = ClampedRow(I, r);
        const uint8_t* a = ClampedRow(A, r);
        const uint8_t* b = ClampedRow(B, r);
        uint8_t* o = ClampedRow(*O, r);
        for (int x = 0; x < w; ++x)
            if (a[x] == 255 && b[x] == 255 && i[x] < t) o[x] = 255;
    }
    return true;
}

// Writes the 8-bit sum of A and B into S, so 255 + 255 is stored as 254. O is set to 255 where
// either input is nonzero and is left unchanged elsewhere.
bool CGhostProcessFilter::AddMasks(const ByteImage& A, const ByteImage& B, ByteImage* O, ByteImage* S) const {
    const int w = RegionW(A), h = RegionH(A);
    if (O == nullptr || S == nullptr || !Wide(A, w) || !Wide(B, w) || !Wide(*O, w) || !Wide(*S, w)) {
        printf("AddMasks: missing image or image narrower than %d\n", w);
        return false;
    }
    for (int r = 0; r < h; ++r) {
        const uint8_t* a = ClampedRow(A, r);
        const uint8_t* b = ClampedRow(B, r);
        uint8_t* o = ClampedRow(*O, r);
        uint8_t* s = ClampedRow(*S, r);
        for (int x = 0; x < w; ++x) {
            const uint8_t av = a[x], bv = b[x];
            s[x] = (uint8_t)(av + bv);
            if (av | bv) o[x] = 255;
        }
    }
    return true;
}

// ORs only the first n - 1 masks, and at most 8 of them; n = 3 combines masks[0] and masks[1]. The
// height comes from masks[0]. O is only ever raised to 255, never cleared.
void CGhostProcessFilter::OrMasks(const ByteImage* const* masks, ByteImage* O, int n) const {
    if (n < 2 || masks == nullptr || O == nullptr || masks[0] == nullptr) return;
    const int m = std::min(n - 1, 8);
    const int w = RegionW(*masks[0]), h = RegionH(*masks[0]);
    for (int k = 0; k < m; ++k)
        if (masks[k] == nullptr || !Wide(*masks[k], w)) {
            printf("OrMasks: mask %d missing or narrower than %d\n", k, w);
            return;
        }
    if (!Wide(*O, w)) {
        printf("OrMasks: output narrower than %d\n", w);
        return;
    }
    for (int r = 0; r < h; ++r) {
        uint8_t* o = ClampedRow(*O, r);
        for (int k = 0; k < m; ++k) {
            const uint8_t* a = ClampedRow(*masks[k], r);
            for (int x = 0; x < w; ++x)
                if (a[x]) o[x] = 255;
        }
    }
}

// Marks a pixel in O, and in a zeroed scratch image kept only for the debug dump named by k, when
// every channel of both images is at most 19 and B is no more than 9 above A.
bool CGhostProcessFilter::BuildBlackMask(const CRGBYUVImage& A, const CRGBYUVImage& B, ByteImage* O, int k) const {
    const int w = RegionW(A), h = RegionH(A);
    if (O == nullptr || A.m_nDim != 3 || B.m_nDim != 3 || !Wide(A, w) || !Wide(B, w) || !Wide(*O, w) || h <= 0) {
        printf("BuildBlackMask: missing image, not three-channel or narrower than %d\n", w);
        return false;
    }
    CGrayImage tmp;
    if (!AllocNewGrayImage(&tmp, w, h)) return false;
    std::memset(tmp.m_pData, 0, (size_t)w * h);
    for (int r = 0; r < h; ++r) {
        const uint8_t* a = ClampedRow(A, r);
        const uint8_t* b = ClampedRow(B, r);
        uint8_t* o = ClampedRow(*O, r);
        for (int x = 0; x < w; ++x) {
            bool black = true;
            for (int ch = 0; ch < 3; ++ch) {
                const int av = a[3 * x + ch], bv = b[3 * x + ch];
                // For example A = 5 and B = 15 on one channel gives a difference of 10, so the
                // pixel is not black, even though both values are dark.
                black = black && av <= 19 && bv <= 19 && bv - av <= 9;
            }
            if (black) {
                o[x] = 255;
                tmp.m_pData[(int64_t)r * w + x] = 255;
            }
        }
    }
    if (bDumpDebug) ghostutil::DumpGray(tmp, "GhostDump/black%d.bmp", k);
    return true;
}

bool CGhostProcessFilter::MaxImage(const ByteImage& X, const ByteImage& Y, ByteImage* Z) const {
    const int w = RegionW(X), h = RegionH(X);
    if (Z == nullptr || !Wide(X, w) || !Wide(Y, w) || w <= 0 || h <= 0) {
        printf("MaxImage: missing image or second image narrower than %d\n", w);
        return false;
    }
    // Z is reallocated only when its region size differs from X or it has no data. Otherwise it is
    // written in place.
    if ((RegionW(*Z) != w || RegionH(*Z) != h || Z->m_pData == nullptr) && !ReallocGrayImage(Z, w, h)) return false;
    // Rows are independent, so each row's maximum is handed to MaxImageRow in parallel chunks.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t r_, int) {
        const int r = (int)r_;
        const uint8_t* x = ClampedRow(X, r);
        const uint8_t* y = ClampedRow(Y, r);
        MaxImageRow(x, y, ClampedRow(*Z, r), w);
    });
    return true;
}

// Builds normalised cumulative histograms of the pixels where the mask is nonzero. total counts
// every masked pixel of every image, so each curve ends at 1/n: two images and 100 masked pixels
// give total 200 and H[i][255] = 0.5. An empty mask yields all zeros. On bad input H is left
// unwritten.
void CGhostProcessFilter::BuildMaskHist_YUV(const ByteImage* const* images, float H[][256], int n,
                                            const ByteImage& mask) const {
    if (images == nullptr || n < 1 || n > 8 || images[0] == nullptr) {
        printf("BuildMaskHist_YUV: image count %d out of range 1..8\n", n);
        return;
    }
    const int w = RegionW(*images[0]), h = RegionH(*images[0]);
    for (int i = 0; i < n; ++i)
        if (images[i] == nullptr || !Wide(*images[i], w)) {
            printf("BuildMaskHist_YUV: image %d missing or narrower than image 0\n", i);
            return;
        }
    if (!Wide(mask, w)) {
        printf("BuildMaskHist_YUV: mask missing or narrower than the images\n");
        return;
    }
    // Exact 64-bit counts for up to 8 images, zeroed on the stack.
    int64_t counts[8][256] = {};
    int64_t total = 0;
    for (int r = 0; r < h; ++r) {
        const uint8_t* m = ClampedRow(mask, r);
        for (int i = 0; i < n; ++i) {
            const uint8_t* p = ClampedRow(*images[i], r);
            for (int x = 0; x < w; ++x)
                if (m[x]) {
                    ++counts[i][p[x]];
                    ++total;
                }
        }
    }
    for (int i = 0; i < n; ++i) {
        float run = 0.0f;
        for (int v = 0; v < 256; ++v) {
            run += (float)counts[i][v];
            H[i][v] = total > 0 ? run / (float)total : 0.0f;
        }
    }
}

// H holds the histogram of image i, channel ch at offset (i*3 + ch)*256. The curves of pair p and
// channel ch go to the same offset pattern with p in place of i. The forward curve matches i
// against j, the backward curve j against i, and both are cleared before matching and then made
// non-decreasing. n outside 2..8 writes nothing.
void CGhostProcessFilter::FindMappingCurve_AllPairs(const float* H, int32_t* forward, int32_t* backward, int n) const {
    if (n < 2 || n > 8) return;
    ForAllPairs(n, [&](int p, int i, int j) {
        for (int ch = 0; ch < 3; ++ch) {
            int32_t* f = forward + ((size_t)p * 3 + ch) * 256;
            int32_t* b = backward + ((size_t)p * 3 + ch) * 256;
            std::fill_n(f, 256, 0);
            std::fill_n(b, 256, 0);
            MatchHistogramCurve(H + ((size_t)i * 3 + ch) * 256, H + ((size_t)j * 3 + ch) * 256, f);
            MatchHistogramCurve(H + ((size_t)j * 3 + ch) * 256, H + ((size_t)i * 3 + ch) * 256, b);
            MakeNonDecreasing(f);
            MakeNonDecreasing(b);
        }
    });
}

// Single-channel form: one forward and one backward curve per pair p, indexed as in ForAllPairs.
void CGhostProcessFilter::FindMappingCurveY_AllPairs(const float H[][256], int32_t fwd[][256], int32_t bwd[][256],
                                                     int n) const {
    if (n < 2 || n > 8) return;
    ForAllPairs(n, [&](int p, int i, int j) {
        std::fill_n(fwd[p], 256, 0);
        std::fill_n(bwd[p], 256, 0);
        MatchHistogramCurve(H[i], H[j], fwd[p]);
        MatchHistogramCurve(H[j], H[i], bwd[p]);
        MakeNonDecreasing(fwd[p]);
        MakeNonDecreasing(bwd[p]);
    });
}

// Turns the per-exposure count histograms into cumulative ones and builds the chained curves from
// them. The unnamed int is ignored.
bool CGhostProcessFilter::HistogramMapY_Chain(const int32_t hist[][256], int n, int, int32_t up[][256],
                                              int32_t down[][256]) {
    if (n < 1 || n > 8) {
        printf("HistogramMapY_Chain: exposure count %d out of range 1..8\n", n);
        return false;
    }
    float cdf[8][256];
    for (int i = 0; i < n; ++i) CumulativeHistogram(hist[i], cdf[i]);
    BuildMappingCurveChain(cdf, up, down, n);
    return true;
}

// Histograms the images under masks[index] and builds chained curves from them. If
// BuildMaskHist_YUV rejects the images, H stays all zero and the chain is still built from those
// zeros, and the method still returns true.
bool CGhostProcessFilter::FindMappingCurveMaskY(const ByteImage* const* images, const ByteImage* const* masks, int n,
                                                int index, int32_t up[][256], int32_t down[][256]) {
    if (n < 1 || n > 8 || masks == nullptr || index < 0 || index > 7 || masks[index] == nullptr) {
        printf("FindMappingCurveMaskY: exposure count %d or mask index %d out of range\n", n, index);
        return false;
    }
    float H[8][256] = {};
    BuildMaskHist_YUV(images, H, n, *masks[index]);
    BuildMappingCurveChain(H, up, down, n);
    return true;
}

// Masked all-pairs curves. The unnamed int is ignored. With n = 1 the histogram is built but no
// pairs exist, so no curve is written and true is still returned.
bool CGhostProcessFilter::FindMappingCurveMaskY_AllPairs(const ByteImage* const* images, const ByteImage& mask, int n,
                                                         int, int32_t fwd[][256], int32_t bwd[][256]) const {
    if (n < 1 || n > 8) {
        printf("FindMappingCurveMaskY_AllPairs: exposure count %d out of range 1..8\n", n);
        return false;
    }
    float H[8][256] = {};
    BuildMaskHist_YUV(images, H, n, mask);
    FindMappingCurveY_AllPairs(H, fwd, bwd, n);
    return true;
}
