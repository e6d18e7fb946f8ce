// Synthetic bursts for the alignment stage: frames made from one textured reference by known
// maps, the driver's mapping curves and alignment pyramid, and the accuracy measures.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "tests/fuse/align/AlignTestUtil.h"

namespace bursttest {

inline cv::Matx33d Affine(double deg, double scale, double tx, double ty, double w, double h, double g = 0,
                          double hh = 0) {
    const double a = deg * M_PI / 180.0, c = std::cos(a) * scale, s = std::sin(a) * scale;
    const double cx = w / 2, cy = h / 2;
    return cv::Matx33d(c, -s, cx - c * cx + s * cy + tx, s, c, cy - s * cx - c * cy + ty, g, hh, 1.0);
}

// A burst: frame i pixel p shows reference pixel maps[i] * p (maps[ref] = identity).
struct Burst {
    int w = 0, h = 0, count = 0, ref = 0;
    CYUV420Image frames[8];
    CGrayImage pyr[16 * 8];
    cv::Mat refY, origY[8];
    cv::Matx33d maps[8];
    double gains[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    int32_t up[8][256] = {}, down[8][256] = {}, ta[8][256] = {}, fb[8][256] = {};

    ~Burst() {
        for (CYUV420Image& f : frames) f.Release();
        for (CGrayImage& g : pyr) g.Release();
    }

    // Frame i from the reference scene through maps[i] and gains[i]; Y plane and a chroma gradient.
    void SetFrame(int i, const cv::Mat& y) {
        ASSERT_TRUE(frames[i].AllocateSemiPlanar(w, h));
        for (int r = 0; r < h; ++r) memcpy(frames[i].m_pY + (size_t)r * w, y.ptr(r), (size_t)w);
        cv::Mat cg(h / 2, w / 2, CV_8UC2);
        for (int r = 0; r < h / 2; ++r)
            for (int x = 0; x < w / 2; ++x) cg.at<cv::Vec2b>(r, x) = cv::Vec2b((uint8_t)(96 + x * 64 / w), (uint8_t)(160 - r * 64 / h));
        for (int r = 0; r < h / 2; ++r) memcpy(frames[i].m_pUV + (size_t)r * w, cg.ptr(r), (size_t)(w / 2) * 2);
        origY[i] = y.clone();
    }

    void Make(int W, int H, int n, int r, const std::vector<cv::Matx33d>& m, uint32_t seed) {
        w = W;
        h = H;
        count = n;
        ref = r;
        refY = aligntest::TexturedScene(w, h, seed, w * h / 1000);
        for (int i = 0; i < n; ++i) {
            maps[i] = m[i];
            cv::Mat y;
            cv::warpPerspective(refY, y, cv::Mat(maps[i]), cv::Size(w, h), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                                cv::BORDER_REFLECT);
            if (gains[i] != 1.0) y.convertTo(y, CV_8U, gains[i]);
            SetFrame(i, y);
        }
    }

    // The driver's preparation: histograms, mapping curves, level 0 through the reference curves
    // (the reference a view of its own Y), levels 1..L halved.
    void Prepare(CMultiExposureHDRProcessFlowOpt& ctx, int L) {
        int32_t hist[8][256];
        for (int i = 0; i < count; ++i) {
            CGrayImage yv;
            yv.SetExternal(frames[i].m_pY, w, h, 1, frames[i].m_nYStride);
            ASSERT_TRUE(yv.CalcHistogram(hist[i]));
        }
        ASSERT_TRUE(HistogramMapY_Ref(&ctx.m_GhostFilter, hist, count, ref, up, down, ta, fb));
        for (int i = 0; i < count; ++i) {
            CGrayImage yv;
            yv.SetExternal(frames[i].m_pY, w, h, 1, frames[i].m_nYStride);
            if (i == ref) {
                pyr[i].SetExternal(frames[i].m_pY, w, h, 1, frames[i].m_nYStride);
            } else {
                ASSERT_TRUE(pyr[i].Allocate(w, h, 1));
                ASSERT_TRUE(yv.ApplyLUT(ta[i], pyr[i]));
            }
            aligntest::BuildLevels(pyr, i, L);
        }
    }

    // Expected m_HomographyMatrix[i]: reference centred -> frame centred = C M^-1 C^-1.
    cv::Matx33d Expected(int i) const {
        const cv::Matx33d C(1, 0, -w / 2.0, 0, 1, -h / 2.0, 0, 0, 1);
        return C * maps[i].inv() * C.inv();
    }

    cv::Mat Y(int i) const {
        const CYUV420Image& f = frames[i];
        const int fw = f.m_nRight - f.m_nLeft, fh = f.m_nBottom - f.m_nTop;
        cv::Mat m(fh, fw, CV_8UC1);
        for (int r = 0; r < fh; ++r)
            memcpy(m.ptr(r), f.m_pY + (ptrdiff_t)(f.m_nTop + r) * f.m_nYStride + f.m_nLeft, (size_t)fw);
        return m;
    }
};

inline cv::Matx33d FromCMatrix(const CMatrix& M) {
    cv::Matx33d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = M[r][c];
    return m;
}

// Max and RMS distance between two maps on a 9 x 9 grid over the centred frame.
inline void Reprojection(const cv::Matx33d& a, const cv::Matx33d& b, int w, int h, double* maxErr, double* rms) {
    double mx = 0, s = 0;
    for (int j = 0; j < 9; ++j)
        for (int i = 0; i < 9; ++i) {
            const cv::Vec3d p(-w / 2.0 + i * (w - 1) / 8.0, -h / 2.0 + j * (h - 1) / 8.0, 1);
            const cv::Vec3d pa = a * p, pb = b * p;
            const double d = std::hypot(pa[0] / pa[2] - pb[0] / pb[2], pa[1] / pa[2] - pb[1] / pb[2]);
            mx = std::max(mx, d);
            s += d * d;
        }
    *maxErr = mx;
    *rms = std::sqrt(s / 81);
}

// Reference pixels that every frame covers (from the true maps), eroded by 8 px.
inline cv::Mat CommonArea(const Burst& b) {
    cv::Mat area(b.h, b.w, CV_8UC1, cv::Scalar(255));
    for (int i = 0; i < b.count; ++i) {
        cv::Mat ones(b.h, b.w, CV_8UC1, cv::Scalar(255)), cov;
        cv::warpPerspective(ones, cov, cv::Mat(b.maps[i]), cv::Size(b.w, b.h), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        area &= cov;
    }
    cv::erode(area, area, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(17, 17)));
    return area;
}

inline double MeanAbsIn(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    return cv::mean(d, mask)[0];
}

inline void TestParams(CMultiExposureHDRProcessFlowOpt& ctx) {
    aligntest::TestParams(ctx.m_AlignFilter);
    ctx.nDownScaleLevel_Align = 2;
}

}  // namespace bursttest
