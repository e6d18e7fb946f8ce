// Whole portrait-mode renders through the API on a bracket: the committed demo bracket or one
// made from a photo, with the demo parameters (portrait mask and its refinement on).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "XlqTestPaths.h"
#include "../api/ApiTestUtil.h"
#include "tests/DemoBracket.h"

namespace portraittest {

using xlqtest::kDemoHeight;
using xlqtest::kDemoWidth;

inline int32_t gEV[3] = {-2, 0, 2}, gExpo[3] = {100, 100, 100}, gISO[3] = {100, 100, 100};
inline float gGain[3] = {1.0f, 1.0f, 1.0f};

// NV21 frames of one bracket, EV -2/0/+2, and where the host sees a face in it.
struct Bracket {
    std::vector<cv::Mat> frames;
    int32_t w = 0, h = 0;
    XLQHDRFaceRect face{100, 100, 200, 220};
};

inline Bracket DemoBracket() {
    Bracket b;
    b.w = kDemoWidth;
    b.h = kDemoHeight;
    for (const char* name : {"ev-2", "ev0", "ev+2"}) b.frames.push_back(xlqtest::LoadDemoNV21(name));
    return b;
}

// A bracket made from one photo: each exposure scales the photo's values by 2^EV (clipped), the
// way a longer or shorter exposure of the same scene would brighten or darken it.
inline Bracket PhotoBracket(const std::string& path, XLQHDRFaceRect face) {
    Bracket b;
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) return b;
    b.w = bgr.cols & ~1;
    b.h = bgr.rows & ~1;
    bgr = bgr(cv::Rect(0, 0, b.w, b.h)).clone();
    b.face = face;
    for (int ev : gEV) {
        cv::Mat scaled, i420;
        bgr.convertTo(scaled, CV_8UC3, std::ldexp(1.0, ev));
        cv::cvtColor(scaled, i420, cv::COLOR_BGR2YUV_I420);
        cv::Mat nv21(b.h * 3 / 2, b.w, CV_8UC1);
        std::memcpy(nv21.data, i420.data, size_t(b.w) * b.h);
        const uint8_t* u = i420.data + size_t(b.w) * b.h;
        const uint8_t* v = u + size_t(b.w) * b.h / 4;
        uint8_t* vu = nv21.data + size_t(b.w) * b.h;
        for (size_t k = 0; k < size_t(b.w) * b.h / 4; ++k) {
            vu[2 * k] = v[k];
            vu[2 * k + 1] = u[k];
        }
        b.frames.push_back(nv21);
    }
    return b;
}

// Init with the demo parameters (portrait mask and its refinement on) and both cache texts, the
// bracket's frames added, one render; what it printed goes to *printed.
inline int32_t PortraitRender(const apitest::ScratchDir& dir, const Bracket& b, int32_t faces, std::vector<uint8_t>* y,
                       std::string* printed, const std::vector<std::pair<const char*, int>>& extra = {}) {
    std::string text = apitest::ReadText(std::string(XLQ_DEMO_BRACKET_DIR) + "/params.txt");
    for (const auto& kv : std::vector<std::pair<const char*, int>>{
             {"bPortraitModeCFGControl", 0}, {"nFaceHeightWidthThres", 10}, {"bPortraitMask", 1},
             {"bRefinePortraitMask", 1}, {"nFFnetScoreThreshold", 50}, {"nFFnetNMSThreshold", 30}})
        text = apitest::WithValue(text, kv.first, kv.second);
    for (const auto& kv : extra) text = apitest::WithValue(text, kv.first, kv.second);
    const std::string cfg = dir.File("params.txt"), seg = dir.File("seg.bin"), face = dir.File("face.bin");
    apitest::WriteText(cfg, text);
    XlqHdrInitParam ip = apitest::InitRecord(cfg);
    ip.AISegstr = seg.c_str();
    ip.AIFacestr = face.c_str();
    testing::internal::CaptureStdout();
    const int32_t init = xlqHdrInit(&ip);
    testing::internal::GetCapturedStdout();
    if (init != 0) return -100;
    if (b.frames.size() != 3) return -101;
    for (int k = 0; k < 3; ++k) {
        if (b.frames[k].empty()) return -101;
        XlqHdrImage img;
        std::memset(&img, 0, sizeof(img));
        img.nWidth = b.w;
        img.nHeight = b.h;
        img.pY = b.frames[k].data;
        img.pUV = b.frames[k].data + size_t(b.w) * b.h;
        img.nYStride = img.nUVStride = b.w;
        img.nEV = gEV[k];
        if (xlqHdrAddFrame(k, &img) != 0) return -102;
    }
    XlqHdrRenderParam rr;
    std::memset(&rr, 0, sizeof(rr));
    rr.m_nExposureNum = rr.nInputFrameNum = 3;
    rr.m_nReferenceFrame = 1;
    rr.pEV = gEV;
    rr.pExpo = gExpo;
    rr.pAdrcGain = gGain;
    rr.pISO = gISO;
    rr.bFaceEnable = 1;
    rr.nFaceNum = rr.nFaceRectNum = faces;
    rr.stFaceRect[0] = b.face;
    y->assign(size_t(b.w) * b.h, 0x3C);
    std::vector<uint8_t> uv(size_t(b.w) * b.h / 2, 0x3C);
    XlqHdrImage out;
    std::memset(&out, 0, sizeof(out));
    out.nWidth = b.w;
    out.nHeight = b.h;
    out.pY = y->data();
    out.pUV = uv.data();
    out.nYStride = out.nUVStride = b.w;
    testing::internal::CaptureStdout();
    const int32_t rc = xlqHdrRender(&rr, &out);
    *printed = testing::internal::GetCapturedStdout();
    return rc;
}

}  // namespace portraittest
