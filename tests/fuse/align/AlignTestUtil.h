// Helpers of the alignment tests: textured synthetic scenes, gray images and pyramids, and a
// test parameter set under which feature matching can succeed.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "WarpTestUtil.h"
#include "tests/ScratchDir.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/pyramid/GaussianPyramid2.h"

namespace aligntest {

// Random rectangles and discs of grey 30..220 on mid grey, blurred by [1 2 1]^2, with +-2 noise.
inline cv::Mat TexturedScene(int w, int h, uint32_t seed, int shapes = 300) {
    std::mt19937 rng(seed);
    cv::Mat m(h, w, CV_8UC1, cv::Scalar(128));
    std::uniform_int_distribution<int> gx(0, w - 1), gy(0, h - 1), gv(30, 220), gs(4, std::max(8, w / 16));
    for (int i = 0; i < shapes; ++i) {
        const int x = gx(rng), y = gy(rng), s = gs(rng), v = gv(rng);
        if (i % 2 == 0)
            cv::rectangle(m, cv::Rect(x, y, s, s * 2 / 3 + 2), cv::Scalar(v), cv::FILLED);
        else
            cv::circle(m, cv::Point(x, y), s / 2 + 1, cv::Scalar(v), cv::FILLED);
    }
    cv::Mat k = (cv::Mat_<float>(3, 3) << 1, 2, 1, 2, 4, 2, 1, 2, 1) / 16.0f;
    cv::Mat b;
    cv::filter2D(m, b, -1, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    std::uniform_int_distribution<int> gn(-2, 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(b.at<uint8_t>(y, x) + gn(rng));
    return b;
}

// A compact gray image holding a copy of m.
inline void ToGray(const cv::Mat& m, CGrayImage* g) {
    ASSERT_TRUE(g->Allocate(m.cols, m.rows, 1));
    for (int y = 0; y < m.rows; ++y) memcpy(g->m_pData + (size_t)y * g->m_nStride, m.ptr(y), (size_t)m.cols);
}

inline cv::Mat ToMat(const CBasicImageArray<unsigned char>& g) {
    const int w = g.m_nRight - g.m_nLeft, h = g.m_nBottom - g.m_nTop;
    cv::Mat m(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        memcpy(m.ptr(y), g.m_pData + (ptrdiff_t)(g.m_nTop + y) * g.m_nStride + g.m_nLeft, (size_t)w);
    return m;
}

// Levels 1..L of frame f by the 6-tap halving (level 0 must be set).
inline void BuildLevels(CGrayImage* pyr, int f, int L) {
    for (int l = 1; l <= L; ++l) {
        const CGrayImage& s = pyr[(l - 1) * 8 + f];
        CGrayImage& d = pyr[l * 8 + f];
        const int w = s.m_nRight - s.m_nLeft, h = s.m_nBottom - s.m_nTop;
        ASSERT_TRUE(d.Allocate(w / 2, h / 2, 1));
        CGaussianPyramid2 gp;
        ASSERT_TRUE(gp.DownScaleByteImage6Tap(s.m_pData, d.m_pData, w, h, 1, false));
    }
}

// Levels 1..L of a one-frame pyramid held in consecutive images.
inline void BuildLevelsConsecutive(CGrayImage* lv, int L) {
    for (int l = 1; l <= L; ++l) {
        const int w = lv[l - 1].m_nRight / 2 * 2, h = lv[l - 1].m_nBottom / 2 * 2;
        ASSERT_TRUE(lv[l].Allocate(w / 2, h / 2, 1));
        CGaussianPyramid2 gp;
        ASSERT_TRUE(gp.DownScaleByteImage6Tap(lv[l - 1].m_pData, lv[l].m_pData, w, h, 1, false));
    }
}

// Parameters under which matching can succeed: levels 2, no retain cap, 32 matches, no dumps.
inline void TestParams(CMultipleImagesAlignFilter& af) {
    af.nFeatureMatchLevel = 2;
    af.nMatchLevel = 2;
    af.nMinFeatureNum = 32;
    af.bDumpDebug = 0;
    af.m_FeaturePointDetection.nRetainBestNum = 0;
}

// A scratch folder made with mkdtemp under $TMPDIR (else /tmp) and removed with everything in it
// when the object goes. With `enter` it is the working directory meanwhile (the alignment dumps
// are written relative to it); the previous one comes back first.
class ScratchFolder {
public:
    explicit ScratchFolder(bool enter = false) {
        if (enter && !dir_.Path().empty()) cwd_ = std::make_unique<xlqtest::WorkingDir>(dir_.Path());
    }
    // The folder exists (and, when asked, is the working directory).
    bool Ok(bool entered = false) const { return !dir_.Path().empty() && (!entered || (cwd_ && cwd_->ok())); }
    const std::string& Path() const { return dir_.Path(); }
    std::string File(const std::string& name) const { return dir_.File(name); }

private:
    xlqtest::ScratchDir dir_;
    std::unique_ptr<xlqtest::WorkingDir> cwd_;  // left first: the working folder is restored before removal
};

// Team-size control shared with the warp tests.
using warptest::TeamScope;

}  // namespace aligntest
