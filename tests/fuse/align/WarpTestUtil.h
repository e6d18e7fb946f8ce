// Helpers of the warp tests: images filled with smooth or random content, team-size control,
// homographies and OpenCV views of the planes.
#pragma once

#include <math.h>
#include <omp.h>
#include <stdint.h>
#include <string.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/align/HomographMappingFilter.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/numerics/Matrix.h"

namespace warptest {

class TeamScope {
public:
    explicit TeamScope(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~TeamScope() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

inline CMatrix Mat3(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    const double v[9] = {a, b, c, d, e, f, g, h, i};
    return CMatrix(3, 3, v);
}
inline CMatrix Identity() { return Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1); }
inline CMatrix Translation(double tx, double ty) { return Mat3(1, 0, tx, 0, 1, ty, 0, 0, 1); }

// Rotation by deg about (cx, cy) with scale s, plus perspective terms g, h (destination to source).
inline CMatrix Perspective(double deg, double s, double cx, double cy, double g, double h) {
    const double a = deg * M_PI / 180.0, c = cos(a) * s, sn = sin(a) * s;
    return Mat3(c, -sn, cx - c * cx + sn * cy, sn, c, cy - sn * cx - c * cy, g, h, 1.0);
}

inline cv::Mat ToCv(const CMatrix& H) {
    cv::Mat m(3, 3, CV_64F);
    for (int i = 0; i < 9; ++i) m.at<double>(i / 3, i % 3) = H.GetData()[i];
    return m;
}

// Smooth content: sum of three sinusoids, amplitude <= 100 around 128, periods >= 40 px.
inline uint8_t SmoothValue(int x, int y, int phase) {
    const double v = 128 + 40 * sin(x * 2 * M_PI / 53.0 + phase) + 35 * cos(y * 2 * M_PI / 61.0 + 0.3 * phase) +
                     25 * sin((x + y) * 2 * M_PI / 97.0);
    return (uint8_t)lround(v);
}

inline void FillSmooth(uint8_t* p, int w, int h, int ch, ptrdiff_t pitch, int phase) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) p[y * pitch + x * ch + c] = SmoothValue(x, y, phase + 7 * c);
}

inline void FillRandom(uint8_t* p, size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)(g() & 255);
}

inline void MakeGray(CGrayImage& img, int w, int h) {
    img.Allocate(w, h, 1);
}

// A semi-planar frame with smooth luma and chroma.
inline void MakeYuv(CYUV420Image& img, int w, int h, int phase) {
    img.AllocateSemiPlanar(w, h);
    FillSmooth(img.m_pY, w, h, 1, img.m_nYStride, phase);
    FillSmooth(img.m_pUV, w / 2, h / 2, 2, img.m_nUVStride, phase + 3);
}

// Luma and chroma samples of the two frames' regions are equal.
inline bool SamePlanes(const CYUV420Image& a, const CYUV420Image& b) {
    const int w = a.m_nWidth, h = a.m_nHeight;
    for (int y = 0; y < h; ++y)
        if (memcmp(a.m_pY + (ptrdiff_t)y * a.m_nYStride, b.m_pY + (ptrdiff_t)y * b.m_nYStride, w) != 0) return false;
    for (int y = 0; y < h / 2; ++y)
        if (memcmp(a.m_pUV + (ptrdiff_t)y * a.m_nUVStride, b.m_pUV + (ptrdiff_t)y * b.m_nUVStride, 2 * (w / 2)) != 0)
            return false;
    return true;
}

inline cv::Mat YView(const CYUV420Image& img) {
    return cv::Mat(img.m_nHeight, img.m_nWidth, CV_8UC1, img.m_pY, img.m_nYStride);
}
inline cv::Mat UVView(const CYUV420Image& img) {
    return cv::Mat(img.m_nHeight / 2, img.m_nWidth / 2, CV_8UC2, img.m_pUV, img.m_nUVStride);
}
inline cv::Mat GrayView(const CBasicImageArray<unsigned char>& img) {
    return cv::Mat(img.m_nHeight, img.m_nWidth, CV_8UC(img.m_nDim), img.m_pData, (size_t)img.m_nStride * img.m_nDim);
}

// Largest horizontal and vertical neighbour differences of the 2x2 cell at (x, y), channel c.
inline int CellGradient(const cv::Mat& src, double sx, double sy, int c) {
    const int cn = src.channels();
    int x = (int)floor(sx), y = (int)floor(sy);
    x = std::max(0, std::min(x, src.cols - 2));
    y = std::max(0, std::min(y, src.rows - 2));
    auto at = [&](int yy, int xx) { return (int)src.ptr<uint8_t>(yy)[xx * cn + c]; };
    const int gx = std::max(abs(at(y, x + 1) - at(y, x)), abs(at(y + 1, x + 1) - at(y + 1, x)));
    const int gy = std::max(abs(at(y + 1, x) - at(y, x)), abs(at(y + 1, x + 1) - at(y, x + 1)));
    return gx + gy;
}

struct CompareStats {
    long n = 0;
    long overBound = 0;
    long within1 = 0;
    double sumSigned = 0;
    int worst = 0;
};

// Compares ours with ref over pixels whose mapped source lies in [1, w-3] x [1, h-3]; the bound
// per pixel is base + ceil(k (Gx + Gy)).
inline CompareStats CompareAgainst(const cv::Mat& ours, const cv::Mat& ref, const cv::Mat& src, const CMatrix& H,
                                   double base, double k, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
    CompareStats s;
    const double* m = H.GetData();
    const int cn = ours.channels();
    if (x1 < 0) x1 = ours.cols;
    if (y1 < 0) y1 = ours.rows;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const double W = m[6] * x + m[7] * y + m[8];
            const double sx = (m[0] * x + m[1] * y + m[2]) / W, sy = (m[3] * x + m[4] * y + m[5]) / W;
            if (sx < 1 || sy < 1 || sx > src.cols - 3 || sy > src.rows - 3) continue;
            for (int c = 0; c < cn; ++c) {
                const int a = ours.ptr<uint8_t>(y)[x * cn + c], b = ref.ptr<uint8_t>(y)[x * cn + c];
                const int bound = (int)(base + ceil(k * CellGradient(src, sx, sy, c)));
                ++s.n;
                s.sumSigned += a - b;
                if (abs(a - b) <= 1) ++s.within1;
                if (abs(a - b) > bound) ++s.overBound;
                s.worst = std::max(s.worst, abs(a - b));
            }
        }
    }
    return s;
}

}  // namespace warptest
