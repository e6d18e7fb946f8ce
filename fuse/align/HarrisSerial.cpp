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
    int32_t weakest = 0;
    for (int32_t k = 1; k < capacity; ++k)
        if (pts[k].score < pts[weakest].score) weakest = k;
    if (score > pts[weakest].score) pts[weakest] = p;
}

}  // namespace

bool CFeaturePointDetection::CornerRingTest() const {
    uint8_t win[49];
    for (int k = 0; k < 49; ++k) win[k] = (uint8_t)m_nHarrisWindow[k / 7][k % 7];
    return QuadrantPretest(win + 24, 7);
}

float CFeaturePointDetection::HarrisWindowResponse() const {
    uint8_t win[49];
    for (int k = 0; k < 49; ++k) win[k] = (uint8_t)m_nHarrisWindow[k / 7][k % 7];
    return HarrisResponse(win + 24, 7, m_fHarrisK);
}

bool CFeaturePointDetection::HarrisResponseImage(const CBasicImageArray<unsigned char>* pImage,
                                                 CBasicImageArray<float>* pResponse) {
    if (pImage == nullptr) return false;
    return HarrisResponseRect(pImage, pResponse, 0, 0, pImage->m_nRight - pImage->m_nLeft,
                              pImage->m_nBottom - pImage->m_nTop);
}

bool CFeaturePointDetection::HarrisResponseRect(const CBasicImageArray<unsigned char>* pImage,
                                                CBasicImageArray<float>* pResponse, int x0, int y0, int x1, int y1) {
    if (pImage == nullptr || pResponse == nullptr || pImage->m_pData == nullptr) return false;
    x1 = std::min(x1, pImage->m_nRight - pImage->m_nLeft);
    y1 = std::min(y1, pImage->m_nBottom - pImage->m_nTop);
    if (x0 >= x1 || y0 >= y1 || x0 < 0 || y0 < 0) return false;
    if (!pResponse->Allocate(x1 - x0, y1 - y0, 1)) return false;
    const float thre = (float)nHarrisThre;
    uint8_t win[49];
    for (int y = y0; y < y1; ++y) {
        float* out = pResponse->m_pData + (ptrdiff_t)(y - y0) * pResponse->m_nStride;
        for (int x = x0; x < x1; ++x) {
            LoadClampedWindow(pImage, x, y, 3, win);
            for (int k = 0; k < 49; ++k) m_nHarrisWindow[k / 7][k % 7] = win[k];
            float r = 0.0f;
            if (CornerRingTest()) {
                r = HarrisWindowResponse();
                if (r < thre) r = 0.0f;
            }
            out[x - x0] = r;
        }
    }
    return true;
}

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

bool CFeaturePointDetection::SuppressResponseImage(const CBasicImageArray<float>* pResponse, FeaturePoint* pPoints,
                                                   int32_t* pCount, int32_t capacity) {
    *pCount = 0;
    if (pResponse == nullptr || pResponse->m_pData == nullptr) return true;
    const int w = pResponse->m_nRight - pResponse->m_nLeft, h = pResponse->m_nBottom - pResponse->m_nTop;
    const ptrdiff_t st = pResponse->m_nStride;
    const float* base = pResponse->m_pData + (ptrdiff_t)pResponse->m_nTop * st + pResponse->m_nLeft;
    for (int y = 3; y <= h - 4; ++y)
        for (int x = 3; x <= w - 4; ++x) {
            if (!(base[y * st + x] > 0.0f)) continue;
            for (int r = 0; r < 7; ++r)
                for (int c = 0; c < 7; ++c) m_fResponseWindow[r][c] = base[(y + r - 3) * st + x + c - 3];
            float dx, dy, m;
            if (IsWindowMaximum(&dx, &dy, &m)) AddBounded(pPoints, pCount, capacity, x, y, m);
        }
    return true;
}

bool CFeaturePointDetection::DetectHarrisFeatures(const CBasicImageArray<unsigned char>* pImage,
                                                  FeaturePoint* pPoints, int32_t* pCount, int32_t capacity) {
    CBasicImageArray<float> map;
    if (!HarrisResponseImage(pImage, &map)) return false;
    return SuppressResponseImage(&map, pPoints, pCount, capacity);
}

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

bool CFeaturePointDetection::HarrisCandidatesRect(const CBasicImageArray<unsigned char>* pImage,
                                                  FeaturePoint* pCandidates, int32_t* pCandidateCount, int x0, int y0,
                                                  int x1, int y1) {
    if (pImage == nullptr || pImage->m_pData == nullptr) return false;
    x1 = std::min(x1, pImage->m_nRight - pImage->m_nLeft);
    y1 = std::min(y1, pImage->m_nBottom - pImage->m_nTop);
    if (x0 >= x1 || y0 >= y1) return false;
    uint8_t win[49];
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            LoadClampedWindow(pImage, x, y, 3, win);
            for (int k = 0; k < 49; ++k) m_nHarrisWindow[k / 7][k % 7] = win[k];
            if (!CornerRingTest()) continue;
            const float r = HarrisWindowResponse();
            if (r >= (float)nHarrisThre) {
                FeaturePoint& c = pCandidates[(*pCandidateCount)++];
                c.x = x;
                c.y = y;
                c.score = r;
            }
        }
    return true;
}

void CFeaturePointDetection::SuppressCandidates(const FeaturePoint* c, int32_t n, FeaturePoint* pPoints,
                                                int32_t* pCount, int32_t capacity, int x0, int y0, int W, int H) {
    for (int32_t i = 0; i < n; ++i) {
        bool dropped = false;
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
    const size_t size = std::max<size_t>(8192, (size_t)(x1 - x0) * (size_t)(y1 - y0));
    FeaturePoint* cand = new (std::nothrow) FeaturePoint[size]();
    if (cand == nullptr) {
        printf("DetectHarrisCandidatesRect: out of memory\n");
        return false;
    }
    int32_t n = 0;
    const bool ok = HarrisCandidatesRect(pImage, cand, &n, x0, y0, x1, y1);
    if (ok) SuppressCandidates(cand, n, pPoints, pCount, capacity, x0, y0, W, H);
    delete[] cand;
    return ok;
}

bool CFeaturePointDetection::RefineHarrisFeatures(const CBasicImageArray<unsigned char>* pLevel, FeaturePoint* pPoints,
                                                  int32_t count) {
    UpScaleFeatures_opt(pLevel, pPoints, count);
    return true;
}

bool CFeaturePointDetection::DetectHarrisFeaturesPyramid(const CBasicImageArray<unsigned char>* levels, int L,
                                                         FeaturePoint* pPoints, int32_t* pCount, int32_t capacity) {
    if (levels == nullptr || L < 0) return false;
    if (!DetectHarrisFeatures(&levels[L], pPoints, pCount, capacity)) return false;
    for (int l = L - 1; l >= 0; --l)
        if (!RefineHarrisFeatures(&levels[l], pPoints, *pCount)) return false;
    return true;
}
