/*
 * Detects corner points in one-channel images for frame alignment and carries them through an
 * image pyramid. DetectFastFeatures has two paths. One runs a plain 16-pixel FAST segment test
 * over the region of interest. The other builds a Harris response map over a rectangle, gated per
 * pixel by a ring pre-test and a response threshold, and keeps its strict 7x7 maxima. Both paths
 * then go through ApplyCommonTail, which keeps the best scores and caps the points per grid cell.
 * m_fHarrisK is derived state that UpdateRatio must refresh after nHarris_K changes, and each
 * parallel task writes only its own row, block or point.
 */
#include "fuse/align/FeaturePointDetection.h"

#include "fuse/framework/ParamDefaults.h"

CFeaturePointDetection::CFeaturePointDetection() {
    SetInstanceName("CFeaturePointDetection");
    // The qualified call runs this class's InitParamList, so the parameters and their defaults are
    // in place before any derived constructor body runs.
    CFeaturePointDetection::InitParamList();
}

void CFeaturePointDetection::CreateFilter() { SetClassName("CFeaturePointDetection"); }

void CFeaturePointDetection::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    // Each parameter is registered by name with its address and two numbers as its declared range;
    // the defaults are assigned only after all registrations.
    l.Add("nPtThre1", &nPtThre1, 2, 3);
    l.Add("nPtThre2", &nPtThre2, 6, 15);
    l.Add("nThre", &nThre, 0, 255);
    l.Add("nRatio", &nRatio, 0, 255);
    l.Add("nHarris_K", &nHarris_K, 1, 10);
    l.Add("nHarrisThre", &nHarrisThre, 1, 65536);
    l.Add("bFindFeatureBlock", &bFindFeatureBlock, 0, 1);
    l.Add("nFindFeatureWidthBlockNum", &nFindFeatureWidthBlockNum, 0, 10);
    l.Add("nFindFeatureHeightBlockNum", &nFindFeatureHeightBlockNum, 0, 10);
    l.Add("nFindFeaturePerBlockThres", &nFindFeaturePerBlockThres, 0, 4095);
    l.Add("bSimpleFastFeature", &bSimpleFastFeature, 0, 1);
    l.Add("nFastThre", &nFastThre, 0, 255);
    l.Add("nRetainBestNum", &nRetainBestNum, 0, 4095);

    // With these defaults a pixel of value 127 gets the pre-test margin max(4, (128 * 8 + 64) >>
    // 7) = 8, and the Harris factor becomes 0.05.
    nPtThre1 = 2;
    nPtThre2 = 10;
    nThre = 4;
    nRatio = 8;
    nHarris_K = 5;
    nHarrisThre = 10000;
    bFindFeatureBlock = 1;
    nFindFeatureWidthBlockNum = 4;
    nFindFeatureHeightBlockNum = 3;
    nFindFeaturePerBlockThres = 20;
    bSimpleFastFeature = 0;
    nFastThre = 20;
    nRetainBestNum = 128;
    // Qualified, so m_fHarrisK matches the default nHarris_K here even when a derived class
    // overrides UpdateRatio.
    CFeaturePointDetection::UpdateRatio();
}

bool CFeaturePointDetection::UpdateInternalParameter() {
    // Runs after parameters are loaded; every Harris call reads m_fHarrisK, which would otherwise
    // keep the factor of the previous nHarris_K.
    UpdateRatio();
    return true;
}

// The division is done in double and then rounded to float, e.g. nHarris_K = 5 gives 0.05f.
void CFeaturePointDetection::UpdateRatio() { m_fHarrisK = (float)((double)nHarris_K / 100.0); }

// ---------------------------------------------------------------------------------------------
// Corner detection.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/ParallelFor.h"

namespace {

// The 16-pixel ring of radius 3, clockwise from the top (y grows downward).
const int kRingDx[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
const int kRingDy[16] = {-3, -3, -2, -1, 0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3};
// The 12- and 8-point rings, clockwise from the top.
const int kRing12Dx[12] = {0, 1, 2, 2, 2, 1, 0, -1, -2, -2, -2, -1};
const int kRing12Dy[12] = {-2, -2, -1, 0, 1, 2, 2, 2, 1, 0, -1, -2};
const int kRing8Dx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
const int kRing8Dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
// One axis of the Harris window weights (outer product sums to 256).
const int kHarris1D[5] = {1, 4, 6, 4, 1};

// The quadrant pre-test of n <= kPretestRun consecutive centres c[0 .. n-1] (3 readable pixels
// around each at the given stride), with the loops over the centres innermost so that they
// compile to vector operations. Same rule as CFeaturePointDetection::QuadrantPretest, evaluated
// in 16-bit lanes: exact while (255 - v) * ratio + 64 fits in 16 bits and the thresholds fit in
// a lane (the caller checks).
constexpr int kPretestRun = 64;
// Works in passes: first a margin and the bounds lo/hi per centre, then counts of darker and
// brighter ring pixels per group k & 3 (positions q, q+4, q+8, q+12, a quarter turn apart), then
// the group and total tests. n must not exceed kPretestRun, the size of the local arrays.
void QuadrantPretestRun(const uint8_t* c, ptrdiff_t stride, int n, int thre, int ratio, int pt1, int pt2,
                        uint8_t* flags) {
    int16_t lo[kPretestRun], hi[kPretestRun];
    const uint16_t r16 = (uint16_t)ratio;
    const int16_t t0 = (int16_t)thre;
    for (int i = 0; i < n; ++i) {
        const uint16_t v = c[i];
        // The margin is (255 - v) * ratio / 128, rounded. For v = 0 and ratio = 255 the product
        // plus 64 is 65089, still below 2^16, so the 16-bit form equals the int form in
        // QuadrantPretest.
        const int16_t tr = (int16_t)((uint16_t)((uint16_t)(255 - v) * r16 + 64) >> 7);
        const int16_t t = tr > t0 ? tr : t0;
        lo[i] = (int16_t)((int16_t)v - t);
        hi[i] = (int16_t)((int16_t)v + t);
    }
    // Zeroed because the counts accumulate; a group counts at most 4 and a total at most 16, so
    // the 8-bit lanes do not wrap.
    uint8_t d[4][kPretestRun] = {}, b[4][kPretestRun] = {};
    for (int k = 0; k < 16; ++k) {
        const uint8_t* r = c + kRingDy[k] * stride + kRingDx[k];
        uint8_t* dq = d[k & 3];
        uint8_t* bq = b[k & 3];
        for (int i = 0; i < n; ++i) {
            const int16_t p = r[i];
            dq[i] = (uint8_t)(dq[i] + (p < lo[i]));
            bq[i] = (uint8_t)(bq[i] + (p > hi[i]));
        }
    }
    // Counts never exceed 16, so clamping to 255 fails exactly where the unclamped threshold
    // fails. Clamping to 0 passes just as a negative threshold does in the scalar form.
    const uint8_t p1 = (uint8_t)std::min(std::max(pt1, 0), 255), p2 = (uint8_t)std::min(std::max(pt2, 0), 255);
    for (int i = 0; i < n; ++i) {
        uint8_t ok = 1;
        // Every group needs at least p1 darker or at least p1 brighter pixels; the bitwise & and |
        // keep the loop free of branches.
        for (int q = 0; q < 4; ++q) ok = (uint8_t)(ok & ((d[q][i] >= p1) | (b[q][i] >= p1)));
        const uint8_t ds = (uint8_t)(d[0][i] + d[1][i] + d[2][i] + d[3][i]);
        const uint8_t bs = (uint8_t)(b[0][i] + b[1][i] + b[2][i] + b[3][i]);
        flags[i] = (uint8_t)(ok & ((ds >= p2) | (bs >= p2)));
    }
}

inline int ClampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Copies the (2r+1) x (2r+1) window centred on (x, y) of the region of interest, every
// coordinate clamped into the image, into dst (row length 2r+1).
void CopyClampedWindow(const CBasicImageArray<unsigned char>* img, int x, int y, int r, uint8_t* dst) {
    // All coordinates, x and y included, are region-relative. Each is clamped on its own, so
    // pixels outside the region repeat the nearest edge pixel; the region must be at least 1 x 1.
    const int W = img->m_nRight - img->m_nLeft, H = img->m_nBottom - img->m_nTop;
    const int n = 2 * r + 1;
    for (int j = 0; j < n; ++j) {
        const int yy = ClampInt(y - r + j, 0, H - 1);
        const uint8_t* row = img->m_pData + (ptrdiff_t)(img->m_nTop + yy) * img->m_nStride + img->m_nLeft;
        for (int i = 0; i < n; ++i) dst[j * n + i] = row[ClampInt(x - r + i, 0, W - 1)];
    }
}

}  // namespace

// For each start s the arc covers ringSize / 2 + 1 positions, wrapping through the modulo. dark
// and bright become the smallest margin by which every arc pixel is darker or brighter. The score
// is the best margin minus 1 because the segment test is strict. E.g. an arc whose pixels all lie
// at least 10 below v scores 9; a flat ring gives best 0 and so -1.
int FastRingScore(int v, const uint8_t* ring, int ringSize) {
    const int arc = ringSize / 2 + 1;
    int best = 0;
    for (int s = 0; s < ringSize; ++s) {
        int dark = 255 * 2, bright = 255 * 2;
        for (int k = 0; k < arc; ++k) {
            const int p = ring[(s + k) % ringSize];
            dark = std::min(dark, v - p);
            bright = std::min(bright, p - v);
        }
        best = std::max(best, std::max(dark, bright));
    }
    return best - 1;
}

int FastCornerScore(int v, const uint8_t ring[16]) { return FastRingScore(v, ring, 16); }

// The caller's array needs ringSize * 3 / 2 + 1 entries: 25 for 16, 19 for 12, 13 for 8. The
// repeated tail lets an arc starting anywhere be read without a modulo.
bool MakeRingOffsets(int* offsets, int pitch, int ringSize) {
    const int* dx;
    const int* dy;
    switch (ringSize) {
        case 16: dx = kRingDx; dy = kRingDy; break;
        case 12: dx = kRing12Dx; dy = kRing12Dy; break;
        case 8: dx = kRing8Dx; dy = kRing8Dy; break;
        default: return false;
    }
    for (int k = 0; k < ringSize; ++k) offsets[k] = dx[k] + dy[k] * pitch;
    for (int k = 0; k < ringSize / 2 + 1; ++k) offsets[ringSize + k] = offsets[k];
    return true;
}

// NaN or non-positive centres fail the negated comparison, and any tie with a neighbour rejects
// the centre as well; dx and dy are written only on success.
bool FindLocalMaximum7x7(const float* const rows[7], int x, int* dx, int* dy) {
    const float v = rows[3][x];
    if (!(v > 0.0f)) return false;
    for (int j = 0; j < 7; ++j)
        for (int i = -3; i <= 3; ++i)
            if ((j != 3 || i != 0) && !(v > rows[j][x + i])) return false;
    *dx = 0;
    *dy = 0;
    return true;
}

// Sums weighted products of central differences over 25 positions, each reading one pixel beyond
// the 5x5 window, hence 3 readable pixels. A difference is at most 255, so each sum stays below
// 256 * 65025 = 16,646,400 and fits int32. Dividing by 256 turns the sums into weighted means. The
// result is det - k * trace^2: 0 on a flat patch, negative on a straight edge, positive at
// corners.
float CFeaturePointDetection::HarrisResponse(const uint8_t* p, ptrdiff_t stride, float k) {
    int32_t sxx = 0, syy = 0, sxy = 0;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const uint8_t* q = p + dy * stride + dx;
            const int32_t ix = (int32_t)q[1] - (int32_t)q[-1];
            const int32_t iy = (int32_t)q[stride] - (int32_t)q[-stride];
            const int32_t w = kHarris1D[dx + 2] * kHarris1D[dy + 2];
            sxx += w * ix * ix;
            syy += w * iy * iy;
            sxy += w * ix * iy;
        }
    }
    const float fxx = (float)((double)sxx / 256.0);
    const float fyy = (float)((double)syy / 256.0);
    const float fxy = (float)((double)sxy / 256.0);
    // fma rounds the product fxy * fxy and the subtraction only once, which matters where the two
    // products are nearly equal.
    const float det = std::fma(-fxy, fxy, fxx * fyy);
    const float tr = fxx + fyy;
    return std::fma(-k, tr * tr, det);
}

// Ring position k falls into group k mod 4, so group q samples positions q, q+4, q+8 and q+12,
// spread around the ring. With the defaults and v = 127 the margin is 8: a ring pixel below 119
// counts as darker and one above 135 as brighter. Each group needs 2 darker or 2 brighter pixels,
// and the whole ring needs 10 darker or 10 brighter.
bool CFeaturePointDetection::QuadrantPretest(const uint8_t* p, ptrdiff_t stride) const {
    const int v = p[0];
    const int t = std::max(nThre, ((255 - v) * nRatio + 64) >> 7);
    int dsum = 0, bsum = 0;
    bool quadOk = true;
    for (int q = 0; q < 4; ++q) {
        int d = 0, b = 0;
        for (int m = 0; m < 4; ++m) {
            const int k = q + 4 * m;
            const int px = p[kRingDy[k] * stride + kRingDx[k]];
            d += px < v - t;
            b += px > v + t;
        }
        if (d < nPtThre1 && b < nPtThre1) quadOk = false;
        dsum += d;
        bsum += b;
    }
    return quadOk && (dsum >= nPtThre2 || bsum >= nPtThre2);
}

// Writes one float per pixel of the clamped rectangle, at out[x - x0] of row y - y0. The value is
// 0 where the pre-test fails or the response is below nHarrisThre, and the response otherwise. x0
// and y0 are not clamped; positions outside the image read clamped windows.
bool CFeaturePointDetection::ComputeCornerResponse(const CBasicImageArray<unsigned char>* pImage,
                                                   CBasicImageArray<float>* pResponse, int x0, int y0, int x1, int y1) {
    if (pImage == nullptr || pResponse == nullptr || pImage->m_pData == nullptr) return false;
    const int W = pImage->m_nRight - pImage->m_nLeft, H = pImage->m_nBottom - pImage->m_nTop;
    x1 = std::min(x1, W);
    y1 = std::min(y1, H);
    // A region starting left of or above the image is fine: its windows read clamped pixels.
    if (x0 >= x1 || y0 >= y1 || (int64_t)x1 - x0 > INT32_MAX || (int64_t)y1 - y0 > INT32_MAX) return false;
    const int rw = x1 - x0, rh = y1 - y0;
    // The response image is sized to the clamped rectangle; if Allocate fails, the call returns
    // false before any row is written.
    if (!pResponse->Allocate(rw, rh, 1)) return false;
    const float k = m_fHarrisK;
    const float thre = (float)nHarrisThre;
    // The run form is exact for the declared parameter ranges; other values take the scalar form.
    const bool pretestRuns = nRatio >= 0 && nRatio <= 255 && nThre >= 0 && nThre <= 255 && nPtThre1 >= 0 &&
                             nPtThre1 <= 255 && nPtThre2 >= 0 && nPtThre2 <= 255;
    // Each row task writes only its own output row, so rows run in parallel without sharing.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), y0, y1, [&](int64_t y_, int) {
        const int y = (int)y_;
        uint8_t win[49];
        float* out = pResponse->m_pData + (ptrdiff_t)(y - y0) * pResponse->m_nStride;
        // Rows 3 .. H-4 have the 3 rows above and below that the ring and the Harris window read
        // directly; other rows use the clamped copy only.
        const bool rowInside = y >= 3 && y <= H - 4;
        // For outside rows, row points at image row 0 but is never read, since both the run range
        // and the direct branch below need rowInside.
        const uint8_t* row = pImage->m_pData + (ptrdiff_t)(pImage->m_nTop + (rowInside ? y : 0)) * pImage->m_nStride +
                             pImage->m_nLeft;
        // Interior pixels of interior rows: the pre-test in runs, Harris where it passes.
        int xb = x1, xe = x1;
        // The run range is the rectangle's columns within 3 .. W-4. When runs are off, xb = xe =
        // x1 and the scalar loop covers every column. E.g. W = 100 over the full width gives runs
        // over 3 .. 96 and scalar work on 0 .. 2 and 97 .. 99.
        if (rowInside && pretestRuns) {
            xb = std::max(x0, 3);
            xe = std::max(xb, std::min(x1, W - 3));
        }
        for (int x = xb; x < xe; x += kPretestRun) {
            const int n = std::min(kPretestRun, xe - x);
            uint8_t flags[kPretestRun];
            QuadrantPretestRun(row + x, pImage->m_nStride, n, nThre, nRatio, nPtThre1, nPtThre2, flags);
            for (int i = 0; i < n; ++i) {
                float r = 0.0f;
                if (flags[i]) {
                    r = HarrisResponse(row + x + i, pImage->m_nStride, k);
                    if (r < thre) r = 0.0f;
                }
                out[x + i - x0] = r;
            }
        }
        for (int x = x0; x < x1; ++x) {
            // Skips the columns the runs already wrote; the loop's ++x then lands on xe.
            if (x == xb && xe > xb) {
                x = xe - 1;
                continue;
            }
            const uint8_t* c;
            ptrdiff_t s;
            if (rowInside && x >= 3 && x <= W - 4) {
                c = row + x;
                s = pImage->m_nStride;
            } else {
                // A border pixel gets a 7x7 copy with repeated edges, its centre at index 3 * 7 +
                // 3 = 24 and stride 7, so the same pre-test and Harris code can read it.
                CopyClampedWindow(pImage, x, y, 3, win);
                c = win + 24;
                s = 7;
            }
            float r = 0.0f;
            if (QuadrantPretest(c, s)) {
                r = HarrisResponse(c, s, k);
                if (r < thre) r = 0.0f;
            }
            out[x - x0] = r;
        }
    });
    return true;
}

bool CFeaturePointDetection::ComputeCornerResponseFull(const CBasicImageArray<unsigned char>* pImage,
                                                       CBasicImageArray<float>* pResponse) {
    if (pImage == nullptr) return false;
    return ComputeCornerResponse(pImage, pResponse, 0, 0, pImage->m_nRight - pImage->m_nLeft,
                                 pImage->m_nBottom - pImage->m_nTop);
}

// Coordinates come back relative to the response map, with tag -1. *pCount is 0 from the start, so
// every early return leaves an empty list. Only positions 3 .. w-4 by 3 .. h-4 are tested, where
// the whole 7x7 window lies inside the map.
bool CFeaturePointDetection::SelectCornerMaxima(const CBasicImageArray<float>* pResponse, FeaturePoint* pPoints,
                                                int32_t* pCount, int32_t capacity) {
    struct Rec {
        int64_t index;
        int32_t x, y;
        float score;
    };
    *pCount = 0;
    const int w = pResponse->m_nRight - pResponse->m_nLeft, h = pResponse->m_nBottom - pResponse->m_nTop;
    if (w < 7 || h < 7 || capacity <= 0 || pResponse->m_pData == nullptr) return true;
    const int rows = h - 6;  // rows 3 .. h-4
    // The rows are scanned in blocks of a fixed size handed out on demand; each block keeps its
    // maxima in raster order (at most `capacity`), and the blocks are joined in row order, so the
    // gathered set is the first `capacity` maxima in raster order whoever scanned which block.
    constexpr int kBlockRows = 8;
    // E.g. h = 20 gives rows = 14 and two blocks: rows 3 .. 10 and rows 11 .. 16.
    const int blocks = (rows + kBlockRows - 1) / kBlockRows;
    std::vector<std::vector<Rec>> found((size_t)blocks);
    const ptrdiff_t st = pResponse->m_nStride;
    const float* base = pResponse->m_pData + (ptrdiff_t)pResponse->m_nTop * st + pResponse->m_nLeft;
    const bool gathered = xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, blocks, [&](int64_t b_, int) {
        const int begin = 3 + (int)b_ * kBlockRows;
        const int end = std::min(begin + kBlockRows, 3 + rows);
        std::vector<Rec>& mine = found[(size_t)b_];
        // A block that holds capacity records already fills the whole joined result, so scanning
        // further in it cannot change the outcome.
        for (int y = begin; y < end && (int32_t)mine.size() < capacity; ++y) {
            const float* r = base + y * st;
            for (int x = 3; x <= w - 4; ++x) {
                const float v = r[x];
                if (!(v > 0.0f)) continue;
                bool isMax = true;
                for (int dy = -3; dy <= 3 && isMax; ++dy) {
                    const float* rr = r + dy * st;
                    for (int dx = -3; dx <= 3; ++dx) {
                        // Any neighbour equal to or above v, or a NaN, rejects the position.
                        if ((dx != 0 || dy != 0) && !(v > rr[x + dx])) {
                            isMax = false;
                            break;
                        }
                    }
                }
                if (!isMax) continue;
                // index = y * w + x is the raster position, used below to order equal scores.
                mine.push_back(Rec{(int64_t)y * w + x, x, y, v});
                if ((int32_t)mine.size() >= capacity) break;
            }
        }
    });
    if (!gathered) {
        printf("SelectCornerMaxima: the maxima could not be gathered (out of memory)\n");
        return false;
    }
    // Joining in block order and stopping at capacity keeps the first maxima in raster order.
    std::vector<Rec> all;
    for (const std::vector<Rec>& v : found) {
        for (const Rec& r : v) {
            if ((int32_t)all.size() >= capacity) break;
            all.push_back(r);
        }
    }
    // Sorts ascending by score, breaking ties by raster position, so the weakest point comes first
    // and the order does not depend on thread scheduling.
    std::sort(all.begin(), all.end(), [](const Rec& a, const Rec& b) {
        if (a.score != b.score) return a.score < b.score;
        return a.index < b.index;
    });
    // pPoints must hold capacity records; all.size() never exceeds capacity.
    for (size_t i = 0; i < all.size(); ++i) pPoints[i] = FeaturePoint{all[i].x, all[i].y, all[i].score, -1};
    *pCount = (int32_t)all.size();
    return true;
}

// Moves the n highest scores to the front and updates the count; the kept part is not sorted. E.g.
// scores 9, 7, 7, 7, 3 with n = 2 give s = 7 and keep 4 records.
void CFeaturePointDetection::RetainBest(int32_t* pCount, FeaturePoint* pPoints, int32_t n) {
    const int32_t count = *pCount;
    if (n <= 0 || n >= count) return;
    std::nth_element(pPoints, pPoints + (n - 1), pPoints + count,
                     [](const FeaturePoint& a, const FeaturePoint& b) { return a.score > b.score; });
    // Everything before n-1 scores at least s, everything behind it at most s: gather the
    // records tied with s behind the boundary so that they are kept as well.
    const float s = pPoints[n - 1].score;
    int32_t kept = n;
    for (int32_t i = n; i < count; ++i) {
        // After nth_element nothing behind the boundary exceeds s, so this gathers exactly the
        // ties with s.
        if (pPoints[i].score >= s) std::swap(pPoints[kept++], pPoints[i]);
    }
    *pCount = kept;
}

// W and H are the full region size; cells are ceil(W / nx) by ceil(H / ny) pixels. At 640 x 480
// with the default 4 x 3 grid each cell is 160 x 160, and a point at (500, 200) falls into cell
// (3, 1).
void CFeaturePointDetection::ApplyCommonTail(FeaturePoint* pPoints, int32_t* pCount, int W, int H) {
    printf("nRetainBestNum %i \n", nRetainBestNum);
    if (nRetainBestNum >= 1) RetainBest(pCount, pPoints, nRetainBestNum);
    if (!bFindFeatureBlock) return;
    // A cell count of 0 gives no grid: the whole image is then one cell in that direction.
    const int nx = std::max(1, nFindFeatureWidthBlockNum), ny = std::max(1, nFindFeatureHeightBlockNum);
    const int cw = std::max(1, (W + nx - 1) / nx), ch = std::max(1, (H + ny - 1) / ny);
    std::vector<int32_t> cells((size_t)nx * ny + (size_t)nx, 0);
    int32_t kept = 0;
    for (int32_t i = 0; i < *pCount; ++i) {
        // Negative coordinates count into the first cell, and coordinates past the grid count into
        // the last.
        const int cx = std::min(std::max(pPoints[i].x, 0) / cw, nx - 1);
        const int cy = std::min(std::max(pPoints[i].y, 0) / ch, ny - 1);
        // A point is kept while its cell's running count, itself included, stays below
        // nFindFeaturePerBlockThres. Each cell therefore keeps its first nFindFeaturePerBlockThres
        // - 1 points in list order, compacted in place.
        if (++cells[(size_t)cx + (size_t)cy * nx] < nFindFeaturePerBlockThres) pPoints[kept++] = pPoints[i];
    }
    *pCount = kept;
}

// Scores every interior pixel in parallel into a zeroed byte map, then keeps strict 3x3 maxima
// serially in raster order. Coordinates are relative to image, and the tag field is not written.
// Images smaller than 7 x 7, or a capacity of 0, give a count of 0 and true.
bool CFeaturePointDetection::DetectFastRing(const uint8_t* image, int rows, int cols, int pitch, int32_t* pCount,
                                            FeaturePoint* pPoints, int ringSize, int threshold, int32_t capacity) {
    // 25 entries: the 16-ring plus its 9 repeated offsets, the most that MakeRingOffsets writes.
    int offs[25];
    if (image == nullptr || pCount == nullptr || !MakeRingOffsets(offs, pitch, ringSize)) return false;
    // The threshold is kept in the pixel range; a score is at most 254, so it fits the byte map.
    const int t = ClampInt(threshold, 0, 255);
    const int W = cols, H = rows;
    int32_t n = 0;
    if (W >= 7 && H >= 7 && capacity > 0) {
        const size_t bytes = (size_t)W * (size_t)H;
        uint8_t* score = new (std::nothrow) uint8_t[bytes];
        if (score == nullptr) return false;
        memset(score, 0, bytes);
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 3, H - 3, [&](int64_t y_, int) {
            const int y = (int)y_;
            const uint8_t* row = image + (ptrdiff_t)y * pitch;
            uint8_t ring[16];
            for (int x = 3; x <= W - 4; ++x) {
                const uint8_t* c = row + x;
                const int v = c[0];
                // Quick rejection: an arc of more than half the ring covers two of the four
                // quarter positions.
                int cnt = 0;
                // Samples positions 0, ringSize/4, ringSize/2 and 3*ringSize/4. Darker and
                // brighter pixels count together, so passing is only a necessary condition.
                for (int k = 0; k < ringSize; k += ringSize / 4) {
                    const int p = c[offs[k]];
                    cnt += (p < v - t) || (p > v + t);
                }
                if (cnt < 2) continue;
                for (int k = 0; k < ringSize; ++k) ring[k] = c[offs[k]];
                const int s = FastRingScore(v, ring, ringSize);
                // Each row task writes only its own row of score.
                if (s >= t) score[(size_t)y * W + x] = (uint8_t)s;
            }
        });
        // Score rows hold 0 for non-corners; a corner keeps its score when it is strictly above
        // its 8 neighbours. Corners are taken in raster order up to the capacity.
        for (int y = 3; y <= H - 4 && n < capacity; ++y) {
            const uint8_t* r = score + (size_t)y * W;
            // Rows y-1 and y+1 lie inside the buffer because y starts at 3. Border rows and
            // columns hold 0 and are never corners.
            const uint8_t* up = r - W;
            const uint8_t* dn = r + W;
            for (int x = 3; x <= W - 4 && n < capacity; ++x) {
                const int s = r[x];
                if (s == 0) continue;
                if (s > up[x - 1] && s > up[x] && s > up[x + 1] && s > r[x - 1] && s > r[x + 1] && s > dn[x - 1] &&
                    s > dn[x] && s > dn[x + 1]) {
                    pPoints[n].x = x;
                    pPoints[n].y = y;
                    pPoints[n].score = (float)s;
                    ++n;
                }
            }
        }
        delete[] score;
    }
    // The log line is written for small or skipped images too, with n = 0.
    if (gLogcatEnable)
        XlqLogInfo("XLQ_time:fast:image rows = %d, cols = %d, max key =%d, keycnt = %d\n", H, W, H * W / 16, n);
    *pCount = n;
    return true;
}

bool CFeaturePointDetection::DetectSimpleFast(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pPoints,
                                              int32_t* pCount, int32_t capacity) {
    const int W = pImage->m_nRight - pImage->m_nLeft, H = pImage->m_nBottom - pImage->m_nTop;
    const uint8_t* base = pImage->m_pData + (ptrdiff_t)pImage->m_nTop * pImage->m_nStride + pImage->m_nLeft;
    // The base pointer is the region's top-left pixel, so points come back region-relative; the
    // whole region is scanned with the 16-ring and nFastThre.
    return DetectFastRing(base, H, W, pImage->m_nStride, pCount, pPoints, 16, nFastThre, capacity);
}

bool CFeaturePointDetection::DetectCornersFull(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pPoints,
                                               int32_t* pCount, int32_t capacity) {
    CBasicImageArray<float> response;
    // No best-N or per-cell reduction is applied here, and the response map is local to this call.
    if (!ComputeCornerResponseFull(pImage, &response)) return false;
    return SelectCornerMaxima(&response, pPoints, pCount, capacity);
}

bool CFeaturePointDetection::UpScaleFeaturesLevels(const CBasicImageArray<unsigned char>* levels, int n,
                                                   FeaturePoint* pPoints, int32_t count) {
    // Each step doubles the coordinates onto levels[l], so points start on the level below
    // levels[n-1] and end on levels[0]. With n = 2, a point at (10, 5) ends near (40, 20). A
    // failure stops at that level and leaves the points partly carried.
    for (int l = n - 1; l >= 0; --l)
        if (!UpScaleFeatures_opt(&levels[l], pPoints, count)) return false;
    return true;
}

// Applies the rule of QuadrantPretest to the centres x .. x+7 of rows[3], reading ring pixels
// through the row pointers instead of a stride.
void CFeaturePointDetection::QuadrantPretest8(const uint8_t* const rows[7], int x, uint8_t flags[8]) const {
    // 16-bit lanes: the threshold product (255 - v) * nRatio stays below 2^16 for nRatio <= 255.
    for (int i = 0; i < 8; ++i) {
        const int16_t v = rows[3][x + i];
        const int16_t tr = (int16_t)(((uint16_t)((255 - v) * nRatio) + 64u) >> 7);
        const int16_t t = std::max((int16_t)nThre, tr);
        int16_t d[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
        for (int k = 0; k < 16; ++k) {
            const int16_t p = rows[3 + kRingDy[k]][x + i + kRingDx[k]];
            d[k & 3] += p < v - t;
            b[k & 3] += p > v + t;
        }
        bool ok = true;
        for (int q = 0; q < 4; ++q) ok = ok && (d[q] >= nPtThre1 || b[q] >= nPtThre1);
        flags[i] = (uint8_t)(ok && (d[0] + d[1] + d[2] + d[3] >= nPtThre2 || b[0] + b[1] + b[2] + b[3] >= nPtThre2));
    }
}

bool CFeaturePointDetection::DetectFastFeatures(const CBasicImageArray<unsigned char>* pImage, FeaturePoint* pPoints,
                                                int32_t* pCount, int32_t capacity, int x0, int y0, int x1, int y1) {
    if (pImage == nullptr || pPoints == nullptr || pCount == nullptr || pImage->m_pData == nullptr) return false;
    const int W = pImage->m_nRight - pImage->m_nLeft, H = pImage->m_nBottom - pImage->m_nTop;
    // The simple FAST path ignores the rectangle and scans the whole region.
    if (bSimpleFastFeature) {
        if (!DetectSimpleFast(pImage, pPoints, pCount, capacity)) return false;
    } else {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, W);
        y1 = std::min(y1, H);
        // After clamping, an empty rectangle returns false with *pCount unchanged.
        if (x0 >= x1 || y0 >= y1) return false;
        CBasicImageArray<float> response;
        if (!ComputeCornerResponse(pImage, &response, x0, y0, x1, y1)) return false;
        // On failure this has already set *pCount to 0, so the loop and the tail below see no
        // points. Kept maxima lie at least 3 pixels inside the rectangle.
        SelectCornerMaxima(&response, pPoints, pCount, capacity);
        // The map's origin is (x0, y0), so shifting makes the points region-relative.
        for (int32_t i = 0; i < *pCount; ++i) {
            pPoints[i].x += x0;
            pPoints[i].y += y0;
        }
    }
    // The grid spans the whole region even when only a rectangle was searched.
    ApplyCommonTail(pPoints, pCount, W, H);
    return true;
}

// Each point is handled by its own task. Its coordinates are doubled, and an 11 x 11 clamped patch
// around them gives each of the 5 x 5 candidate positions 3 readable pixels. The point moves to
// the positive maximum of their Harris responses, which becomes its score. With no positive
// response it stays at the doubled position with score 0.
bool CFeaturePointDetection::UpScaleFeatures_opt(const CBasicImageArray<unsigned char>* pLevel, FeaturePoint* pPoints,
                                                 int32_t count) {
    if (count <= 0) return true;
    if (pLevel == nullptr || pLevel->m_pData == nullptr || pPoints == nullptr) return false;
    const float k = m_fHarrisK;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, count, [&](int64_t i_, int) {
        const int i = (int)i_;
        uint8_t patch[121];
        const int x = 2 * pPoints[i].x, y = 2 * pPoints[i].y;
        CopyClampedWindow(pLevel, x, y, 5, patch);
        float m = 0.0f;
        float resp[25];
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const float r = HarrisResponse(patch + (5 + dy) * 11 + 5 + dx, 11, k);
                resp[(dy + 2) * 5 + dx + 2] = r;
                if (r > m) m = r;
            }
        int nx = x, ny = y;
        if (m > 0.0f) {
            int sx = 0, sy = 0, n = 0;
            for (int j = 0; j < 25; ++j) {
                // Positions tied at the maximum are averaged with truncating division: ties at dx
                // = -1 and dx = 0 around x = 40 give (39 + 40) / 2 = 39.
                if (resp[j] == m) {
                    sx += x + j % 5 - 2;
                    sy += y + j / 5 - 2;
                    ++n;
                }
            }
            nx = sx / n;
            ny = sy / n;
        }
        pPoints[i].x = nx;
        pPoints[i].y = ny;
        pPoints[i].score = m;
    });
    return true;
}

bool CFeaturePointDetection::DumpFeatures(const char* path, const CBasicImageArray<unsigned char>* pImage,
                                          const FeaturePoint* pPoints, int32_t count, int arm, int step) {
    if (pImage == nullptr) return false;
    return DumpFeaturesInRect(path, pImage, pPoints, count, arm, 0, 0, pImage->m_nRight - pImage->m_nLeft,
                              pImage->m_nBottom - pImage->m_nTop, step);
}

// Paints a grey copy of the rectangle into three channels, then draws for each point a cross
// reaching arm pixels each way. Cross pixels are clamped into the rectangle, so points outside it
// mark its edge.
bool CFeaturePointDetection::DumpFeaturesInRect(const char* path, const CBasicImageArray<unsigned char>* pImage,
                                                const FeaturePoint* pPoints, int32_t count, int arm, int x0, int y0,
                                                int x1, int y1, int step) {
    if (path == nullptr || pImage == nullptr || pImage->m_pData == nullptr) return false;
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, pImage->m_nRight - pImage->m_nLeft);
    y1 = std::min(y1, pImage->m_nBottom - pImage->m_nTop);
    const int W = x1 - x0, H = y1 - y0;
    CRGBYUVImage pic;
    if (W <= 0 || H <= 0 || !pic.Allocate(W, H, 3)) return false;
    for (int y = 0; y < H; ++y) {
        const uint8_t* s =
            pImage->m_pData + (ptrdiff_t)(pImage->m_nTop + y0 + y) * pImage->m_nStride + pImage->m_nLeft + x0;
        // Rows lie m_nStride pixels of 3 bytes apart, matching the cross drawing below.
        uint8_t* d = pic.m_pData + (ptrdiff_t)y * pic.m_nStride * 3;
        for (int x = 0; x < W; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
    }
    for (int32_t k = 0; k < count; ++k) {
        // The colour comes from the point index: k = 1 with step 40 gives (40, 80, 135).
        const int c0 = (k * step) & 255;
        const int c1 = (2 * c0) & 255;
        const int c2 = (255 - 3 * k * step) & 255;
        const int px0 = pPoints[k].x - x0, py0 = pPoints[k].y - y0;
        for (int d = -arm; d <= arm; ++d) {
            const int px[2] = {ClampInt(px0 + d, 0, W - 1), ClampInt(px0, 0, W - 1)};
            const int py[2] = {ClampInt(py0, 0, H - 1), ClampInt(py0 + d, 0, H - 1)};
            for (int e = 0; e < 2; ++e) {
                uint8_t* q = pic.m_pData + ((ptrdiff_t)py[e] * pic.m_nStride + px[e]) * 3;
                q[0] = (uint8_t)c0;
                q[1] = (uint8_t)c1;
                q[2] = (uint8_t)c2;
            }
        }
    }
    // The picture is released whether or not the save succeeded.
    const bool ok = pic.SaveBMP(path);
    pic.Release();
    return ok;
}
