// Frames of the small real bracket committed under data/demo/desk (NV21, 320 x 436), for tests
// that want photographic content without data fetched at install time.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <string>
#include <vector>
#include "XlqTestPaths.h"

namespace xlqtest {

constexpr int kDemoWidth = 320;
constexpr int kDemoHeight = 436;

// One frame ("ev-2", "ev0", "ev+2") as an NV21 buffer of kDemoHeight * 3 / 2 rows; empty when
// the file cannot be read whole.
inline cv::Mat LoadDemoNV21(const std::string& name) {
    const std::string path = std::string(XLQ_DEMO_BRACKET_DIR) + "/" + name + ".nv21.yuv";
    cv::Mat yuv(kDemoHeight * 3 / 2, kDemoWidth, CV_8UC1);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return cv::Mat();
    const size_t want = yuv.total();
    const size_t got = std::fread(yuv.data, 1, want, f);
    std::fclose(f);
    return got == want ? yuv : cv::Mat();
}

inline cv::Mat LoadDemoGray(const std::string& name) {
    cv::Mat yuv = LoadDemoNV21(name);
    return yuv.empty() ? yuv : yuv.rowRange(0, kDemoHeight).clone();
}

inline cv::Mat LoadDemoBGR(const std::string& name) {
    cv::Mat yuv = LoadDemoNV21(name), bgr;
    if (!yuv.empty()) cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV21);
    return bgr;
}

}  // namespace xlqtest
