// Serial Harris corner response and keypoint selection: one position at a time with the pixel
// and response windows held in the detector, and a keypoint list bounded to the strongest points.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fuse/align/FeaturePointDetection.h"

namespace {

// Appends while there is room; otherwise replaces the first weakest entry when strictly weaker.
void AddBounded(FeaturePoint* pts, int32_t* count, int32_t capacity, int x, int y, float score) {
    const FeaturePoint p{x, y, score, -1};
    if (*count < capacity) {
        pts[(*count)++] = p;
        return;
    }
    if (capacity <= 0) return;
    // A full list is scanned for its first lowest score; a new point replaces it only when
    // strictly higher, so scores {5, 2, 2} and a new 3 replace index 1, while a new 2 is dropped.
    int32_t weakest = 0;
    for (int32_t k = 1; k < capacity; ++k)
        if (pts[k].score < pts[weakest].score) weakest = k;
    if (score > pts[weakest].score) pts[weakest] = p;
}

}  // namespace

// The int window is narrowed to bytes and the test gets a pointer to its centre, offset 24 = 3 * 7
// + 3, with a row step of 7.
bool CFeaturePointDetection::CornerRingTest() const {
    uint8_t win[49];
    for (int k = 0; k < 49; ++k) win[k] = (uint8_t)m_nHarrisWindow[k / 7][k % 7];
    return QuadrantPretest(win + 24, 7);
}

// Same byte window and centre pointer as CornerRingTest, scored with m_fHarrisK.
float CFeaturePointDetection::HarrisWindowResponse() const {
    uint8_t win[49];
    for (int k = 0; k < 49; ++k) win[k] = (uint8_t)m_nHarrisWindow[k / 7][k % 7];
    return HarrisResponse(win + 24, 7, m_fHarrisK);
}

// Scatters n bytes to dst at intervals of step; returns n, or start unchanged when n is not
// positive.
int CopyStridedBytes(int start, const uint8_t* src, uint8_t* dst, int n, int step) {
    if (n <= 0) return start;
    for (int i = 0; i < n; ++i) dst[(ptrdiff_t)i * step] = src[i];
    return n;
}

int CopyStridedInts(int start, const int32_t* src, int32_t* dst, int n, int step) {
    if (n <= 0) return start;
    for (int i = 0; i < n; ++i) dst[(ptrdiff_t)i * step] = src[i];
    return n;
}

// Whole-row form: one response for every column 0..w-1.
void CFeaturePointDetection::HarrisResponseRow(const uint8_t* const rows[7], float* out, int w, int step) {
    HarrisResponseRowRange(rows, out, w, 0, w, step);
}

// Slides the 7x7 window held in m_nHarrisWindow along the row, so calls sharing one detector
// object must not overlap. The scan always starts at column 0 to fill the window, but values are
// written only for x in [xs, xe), packed from out[0].
void CFeaturePointDetection::HarrisResponseRowRange(const uint8_t* const rows[7], float* out, int w, int xs, int xe,
                                                    int step) {
    if (w <= 0) return;
    const float thre = (float)nHarrisThre;
    // Window column c holds pixel x + c - 3 of each row, clamped to 0 .. w-1.
    auto px = [&](int r, int x) { return (int32_t)rows[r][(ptrdiff_t)std::min(x, w - 1) * step]; };
    for (int r = 0; r < 7; ++r) {
        // At x = 0 window columns 0-3 hold pixels -3..0, all replicating pixel 0; columns 4 and 5
        // hold pixels 1 and 2, clamped for rows shorter than 3.
        for (int c = 0; c < 4; ++c) m_nHarrisWindow[r][c] = px(r, 0);
        m_nHarrisWindow[r][4] = px(r, 1);
        m_nHarrisWindow[r][5] = px(r, 2);
    }
    float* o = out;
    for (int x = 0; x < w && x < xe; ++x) {
        // Column 6 takes pixel x + 3, clamped to the last pixel: for w = 5 at x = 3 it reads pixel
        // 4.
        for (int r = 0; r < 7; ++r) m_nHarrisWindow[r][6] = px(r, x + 3);
        if (x >= xs) {
            float v = 0.0f;
            // Windows failing the ring test and responses below nHarrisThre both give 0, which the
            // suppression step skips.
            if (CornerRingTest()) {
                v = HarrisWindowResponse();
                if (v < thre) v = 0.0f;
            }
            *o++ = v;
        }
        // Shifting left drops column 0, so the next pass only loads the new column 6.
        for (int r = 0; r < 7; ++r) memmove(&m_nHarrisWindow[r][0], &m_nHarrisWindow[r][1], 6 * sizeof(int32_t));
    }
}

bool CFeaturePointDetection::HarrisResponseImage(const CBasicImageArray<unsigned char>* pImage,
                                                 CBasicImageArray<float>* pResponse) {
    if (pImage == nullptr) return false;
    return HarrisResponseRect(pImage, pResponse, 0, 0, pImage->m_nRight - pImage->m_nLeft,
                              pImage->m_nBottom - pImage->m_nTop);
}

bool CFeaturePointDetection::HarrisResponseRect(const CBasicImageArray<unsigned char>* pImage,
                                                CBasicImageArray<float>* pResponse, int x0, int y0, int x1, int y1) {
    // x1 and y1 are clamped to the image; an empty result, a negative start or an image without
    // rows returns false before anything is allocated.
    if (pImage == nullptr || pResponse == nullptr || pImage->m_pData == nullptr) return false;
    const int w = pImage->m_nRight - pImage->m_nLeft, h = pImage->m_nBottom - pImage->m_nTop;
    x1 = std::min(x1, w);
    y1 = std::min(y1, h);
    if (x0 >= x1 || y0 >= y1 || x0 < 0 || y0 < 0) return false;
    if (!pResponse->Allocate(x1 - x0, y1 - y0, 1)) return false;
    // Seven row slots interleaved by column: byte 7x + s is column x of slot s. Region row a
    // (clamped into the region) lives in slot a mod 7, so each new row replaces the one that left.
    uint8_t* buf = new (std::nothrow) uint8_t[(size_t)7 * (size_t)w];
    // The response allocated just above is released so no half-filled map is left behind.
    if (buf == nullptr) {
        printf("HarrisResponseRect: no row buffer for a width of %d\n", w);
        pResponse->Release();
        return false;
    }
    const uint8_t* base = pImage->m_pData + (ptrdiff_t)pImage->m_nTop * pImage->m_nStride + pImage->m_nLeft;
    // Rows outside the image are clamped to its first or last row; the double modulo keeps the
    // slot non-negative, so a = -3 goes to slot 4.
    auto load = [&](int a) {
        const int row = std::min(std::max(a, 0), h - 1);
        CopyStridedBytes(0, base + (ptrdiff_t)row * pImage->m_nStride, buf + ((a % 7) + 7) % 7, w, 7);
    };
    // Six rows y0 - 3 .. y0 + 2 are preloaded; each step then loads y + 3 into the slot freed by y
    // - 4.
    for (int a = y0 - 3; a <= y0 + 2; ++a) load(a);
    for (int y = y0; y < y1; ++y) {
        load(y + 3);
        const uint8_t* rows[7];
        // rows[r] is image row y - 3 + r, read with step 7 across the interleaved slots.
        for (int r = 0; r < 7; ++r) rows[r] = buf + (((y - 3 + r) % 7) + 7) % 7;
        // Rows span the full image width, so windows near x0 and x1 see real pixels beyond the
        // rectangle; output row y - y0 gets x1 - x0 values.
        HarrisResponseRowRange(rows, pResponse->m_pData + (ptrdiff_t)(y - y0) * pResponse->m_nStride, w, x0, x1, 7);
    }
    delete[] buf;
    return true;
}

// The maximum starts at 0, so an all-zero window is rejected. A centre tied with any other cell is
// rejected too, so a flat plateau yields no point. No sub-pixel offset is computed: dx and dy are
// always 0.
bool CFeaturePointDetection::IsWindowMaximum(float* dx, float* dy, float* maximum) const {
    float m = 0.0f;
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c)
            if (m_fResponseWindow[r][c] > m) m = m_fResponseWindow[r][c];
    int equal = 0;
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c) equal += m_fResponseWindow[r][c] == m ? 1 : 0;
    if (m_fResponseWindow[3][3] < m || m == 0.0f || equal >= 2) return false;
    *dx = 0.0f;
    *dy = 0.0f;
    *maximum = m;
    return true;
}

void CFeaturePointDetection::SuppressRow(const float* const rows[7], int y, int w, int step, FeaturePoint* pPoints,
                                         int32_t* pCount, int32_t capacity) {
    // The first and last 3 columns have no full window and are never candidates; only positive
    // centres are examined.
    for (int x = 3; x <= w - 4; ++x) {
        if (!(rows[3][(ptrdiff_t)x * step] > 0.0f)) continue;
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 7; ++c) m_fResponseWindow[r][c] = rows[r][(ptrdiff_t)(x + c - 3) * step];
        float dx, dy, m;
        if (IsWindowMaximum(&dx, &dy, &m)) AddBounded(pPoints, pCount, capacity, x, y, m);
    }
}

bool CFeaturePointDetection::SuppressResponseImage(const CBasicImageArray<float>* pResponse, FeaturePoint* pPoints,
                                                   int32_t* pCount, int32_t capacity) {
    *pCount = 0;
    if (pResponse == nullptr || pResponse->m_pData == nullptr) return true;
    const int w = pResponse->m_nRight - pResponse->m_nLeft, h = pResponse->m_nBottom - pResponse->m_nTop;
    const ptrdiff_t st = pResponse->m_nStride;
    const float* base = pResponse->m_pData + (ptrdiff_t)pResponse->m_nTop * st + pResponse->m_nLeft;
    // The rows are read in place (the map is already in memory as rows; no copy is needed).
    for (int y = 3; y <= h - 4; ++y) {
        const float* rows[7];
        for (int r = 0; r < 7; ++r) rows[r] = base + (ptrdiff_t)(y + r - 3) * st;
        SuppressRow(rows, y, w, 1, pPoints, pCount, capacity);
    }
    return true;
}

bool CFeaturePointDetection::DetectHarrisFeatures(const CBasicImageArray<unsigned char>* pImage,
                                                  FeaturePoint* pPoints, int32_t* pCount, int32_t capacity) {
    CBasicImageArray<float> map;
    if (!HarrisResponseImage(pImage, &map)) return false;
    return SuppressResponseImage(&map, pPoints, pCount, capacity);
}

// Points are found in map coordinates and shifted by the clamped x0 and y0 into image coordinates;
// since the map's 3-pixel border is skipped, no point lies within 3 of the rectangle's edges.
bool CFeaturePointDetection::DetectHarrisFeaturesRect(const CBasicImageArray<unsigned char>* pImage,
                                                      FeaturePoint* pPoints, int32_t* pCount, int32_t capacity,
                                                      int x0, int y0, int x1, int y1) {
    if (pImage == nullptr) return false;
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    CBasicImageArray<float> map;
    if (!HarrisResponseRect(pImage, &map, x0, y0, x1, y1)) return false;
    SuppressResponseImage(&map, pPoints, pCount, capacity);
    for (int32_t k = 0; k < *pCount; ++k) {
        pPoints[k].x += x0;
        pPoints[k].y += y0;
    }
    return true;
}

// Each candidate is appended without a bound, so the caller must provide room for one per pixel.
// Candidates come out by row, then by column.
void CFeaturePointDetection::HarrisCandidatesRow(const uint8_t* const rows[7], int y, int x0, int x1,
                                                 FeaturePoint* pCandidates, int32_t* pCandidateCount) {
    for (int x = x0; x < x1; ++x) {
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 7; ++c) m_nHarrisWindow[r][c] = rows[r][x + c - 3];
        if (!CornerRingTest()) continue;
        const float v = HarrisWindowResponse();
        if (v >= (float)nHarrisThre) {
            FeaturePoint& c = pCandidates[(*pCandidateCount)++];
            c.x = x;
            c.y = y;
            c.score = v;
        }
    }
}

bool CFeaturePointDetection::HarrisCandidatesRect(const CBasicImageArray<unsigned char>* pImage,
                                                  FeaturePoint* pCandidates, int32_t* pCandidateCount, int x0, int y0,
                                                  int x1, int y1) {
    if (pImage == nullptr || pImage->m_pData == nullptr) return false;
    const int w = pImage->m_nRight - pImage->m_nLeft, h = pImage->m_nBottom - pImage->m_nTop;
    x1 = std::min(x1, w);
    y1 = std::min(y1, h);
    // Rows above the region read as row 0. A negative x0 stays refused: its windows would read
    // before the 3 border pixels of the row buffers.
    if (x0 >= x1 || y0 >= y1 || x0 < 0) return false;
    // A region without a row has no row 0 to read for the rows above it.
    if (h <= 0) {
        printf("HarrisCandidatesRect: the image has no row (%d x %d)\n", w, h);
        return false;
    }
    // Seven rows of the region width with 3 replicated border pixels on each side; region row a
    // (clamped) lives in buffer a mod 7.
    const size_t rowLen = (size_t)w + 6;
    uint8_t* buf = new (std::nothrow) uint8_t[7 * rowLen];
    if (buf == nullptr) {
        printf("HarrisCandidatesRect: no row buffers for a width of %d\n", w);
        return false;
    }
    const uint8_t* base = pImage->m_pData + (ptrdiff_t)pImage->m_nTop * pImage->m_nStride + pImage->m_nLeft;
    // Row a is clamped to the image, copied 3 bytes in and padded with 3 copies of its first and
    // last pixel; 64-bit arithmetic keeps y0 - 3 and y + 3 from overflowing.
    auto load = [&](int64_t a) {
        const int row = (int)std::min<int64_t>(std::max<int64_t>(a, 0), h - 1);
        uint8_t* d = buf + (size_t)(((a % 7) + 7) % 7) * rowLen;
        const uint8_t* s = base + (ptrdiff_t)row * pImage->m_nStride;
        memcpy(d + 3, s, (size_t)w);
        memset(d, s[0], 3);
        memset(d + 3 + w, s[w - 1], 3);
    };
    for (int64_t a = (int64_t)y0 - 3; a <= (int64_t)y0 + 2; ++a) load(a);
    for (int y = y0; y < y1; ++y) {
        load((int64_t)y + 3);
        const uint8_t* rows[7];
        // Pointers start past the left padding, so column x - 3 stays inside the buffer for x >= 0
        // and column x + 3 for x < w.
        for (int r = 0; r < 7; ++r) rows[r] = buf + (size_t)(((((int64_t)y - 3 + r) % 7) + 7) % 7) * rowLen + 3;
        HarrisCandidatesRow(rows, y, x0, x1, pCandidates, pCandidateCount);
    }
    delete[] buf;
    return true;
}

// Relies on candidates ordered by row then column. A candidate is dropped when another within 3
// rows and 3 columns scores at least as high, so equal neighbours drop each other. Survivors must
// lie 3 inside the region's start and 3 inside the image's right and bottom edges.
void CFeaturePointDetection::SuppressCandidates(const FeaturePoint* c, int32_t n, FeaturePoint* pPoints,
                                                int32_t* pCount, int32_t capacity, int x0, int y0, int W, int H) {
    for (int32_t i = 0; i < n; ++i) {
        bool dropped = false;
        // The forward scan stops once rows are more than 3 below, the backward scan once they are
        // more than 3 above.
        for (int32_t j = i + 1; j < n && c[j].y <= c[i].y + 3 && !dropped; ++j)
            dropped = std::abs(c[j].x - c[i].x) <= 3 && c[j].score >= c[i].score;
        for (int32_t j = i - 1; j >= 0 && c[j].y >= c[i].y - 3 && !dropped; --j)
            dropped = std::abs(c[j].x - c[i].x) <= 3 && c[j].score >= c[i].score;
        if (dropped) continue;
        if (c[i].x >= x0 + 3 && c[i].x <= W - 4 && c[i].y >= y0 + 3 && c[i].y <= H - 4)
            AddBounded(pPoints, pCount, capacity, c[i].x, c[i].y, c[i].score);
    }
}

bool CFeaturePointDetection::DetectHarrisCandidatesRect(const CBasicImageArray<unsigned char>* pImage,
                                                        FeaturePoint* pPoints, int32_t* pCount, int32_t capacity,
                                                        int x0, int y0, int x1, int y1) {
    if (pImage == nullptr || pImage->m_pData == nullptr) return false;
    const int W = pImage->m_nRight - pImage->m_nLeft, H = pImage->m_nBottom - pImage->m_nTop;
    x1 = std::min(x1, W);
    y1 = std::min(y1, H);
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    if (x0 >= x1 || y0 >= y1) return false;
    // One slot per region pixel, and at least 8192, bounds the candidates, since each pixel gives
    // at most one.
    const size_t size = std::max<size_t>(8192, (size_t)(x1 - x0) * (size_t)(y1 - y0));
    FeaturePoint* cand = new (std::nothrow) FeaturePoint[size]();
    if (cand == nullptr) {
        printf("DetectHarrisCandidatesRect: out of memory\n");
        return false;
    }
    int32_t n = 0;
    const bool ok = HarrisCandidatesRect(pImage, cand, &n, x0, y0, x1, y1);
    // *pCount is not reset here, so surviving points are added after any already in pPoints.
    if (ok) SuppressCandidates(cand, n, pPoints, pCount, capacity, x0, y0, W, H);
    delete[] cand;
    return ok;
}

bool CFeaturePointDetection::RefineHarrisFeatures(const CBasicImageArray<unsigned char>* pLevel, FeaturePoint* pPoints,
                                                  int32_t count) {
    UpScaleFeatures_opt(pLevel, pPoints, count);
    return true;
}

// Detection runs once at the coarsest level L; the points are then refined level by level down to
// 0, and the first failure stops the walk.
bool CFeaturePointDetection::DetectHarrisFeaturesPyramid(const CBasicImageArray<unsigned char>* levels, int L,
                                                         FeaturePoint* pPoints, int32_t* pCount, int32_t capacity) {
    if (levels == nullptr || L < 0) return false;
    if (!DetectHarrisFeatures(&levels[L], pPoints, pCount, capacity)) return false;
    for (int l = L - 1; l >= 0; --l)
        if (!RefineHarrisFeatures(&levels[l], pPoints, *pCount)) return false;
    return true;
}
