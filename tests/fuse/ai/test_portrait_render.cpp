// Whole renders of the committed demo bracket with the embedded models loaded by init: the
// detector runs on the reference when the host gives no face, and the portrait-mask thread
// segments and refines the mask beside the render when it gives one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../api/ApiTestUtil.h"
#include "tests/DemoBracket.h"
#include "fuse/tfutils/AIModels.h"

namespace {

using xlqtest::kDemoHeight;
using xlqtest::kDemoWidth;

int32_t gEV[3] = {-2, 0, 2}, gExpo[3] = {100, 100, 100}, gISO[3] = {100, 100, 100};
float gGain[3] = {1.0f, 1.0f, 1.0f};

// Init with the demo parameters (portrait mask and its refinement on) and both cache texts, the
// three frames added, one render; what it printed goes to *printed.
int32_t PortraitRender(const apitest::ScratchDir& dir, int32_t faces, std::vector<uint8_t>* y, std::string* printed) {
    std::string text = apitest::ReadText(std::string(XLQ_DEMO_BRACKET_DIR) + "/params.txt");
    for (const auto& kv : std::vector<std::pair<const char*, int>>{
             {"bPortraitModeCFGControl", 0}, {"nFaceHeightWidthThres", 10}, {"bPortraitMask", 1},
             {"bRefinePortraitMask", 1}, {"nFFnetScoreThreshold", 50}, {"nFFnetNMSThreshold", 30}})
        text = apitest::WithValue(text, kv.first, kv.second);
    const std::string cfg = dir.File("params.txt"), seg = dir.File("seg.bin"), face = dir.File("face.bin");
    apitest::WriteText(cfg, text);
    XlqHdrInitParam ip = apitest::InitRecord(cfg);
    ip.AISegstr = seg.c_str();
    ip.AIFacestr = face.c_str();
    testing::internal::CaptureStdout();
    const int32_t init = xlqHdrInit(&ip);
    testing::internal::GetCapturedStdout();
    if (init != 0) return -100;
    const char* names[3] = {"ev-2", "ev0", "ev+2"};
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 3; ++k) {
        frames.push_back(xlqtest::LoadDemoNV21(names[k]));
        if (frames.back().empty()) return -101;
        XlqHdrImage img;
        std::memset(&img, 0, sizeof(img));
        img.nWidth = kDemoWidth;
        img.nHeight = kDemoHeight;
        img.pY = frames.back().data;
        img.pUV = frames.back().data + kDemoWidth * kDemoHeight;
        img.nYStride = img.nUVStride = kDemoWidth;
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
    rr.stFaceRect[0] = {100, 100, 200, 220};
    y->assign(size_t(kDemoWidth) * kDemoHeight, 0x3C);
    std::vector<uint8_t> uv(size_t(kDemoWidth) * kDemoHeight / 2, 0x3C);
    XlqHdrImage out;
    std::memset(&out, 0, sizeof(out));
    out.nWidth = kDemoWidth;
    out.nHeight = kDemoHeight;
    out.pY = y->data();
    out.pUV = uv.data();
    out.nYStride = out.nUVStride = kDemoWidth;
    testing::internal::CaptureStdout();
    const int32_t rc = xlqHdrRender(&rr, &out);
    *printed = testing::internal::GetCapturedStdout();
    return rc;
}

}  // namespace

TEST(PortraitRender, ModelsLoadedByInitServeTheRender) {
    // Without the models built in (XLQ_AI_MODELS=OFF) the renders go on without face and mask.
    const bool models = FaceModelSize > 0 && SegModelSize > 0;
    apitest::ScratchDir dir;
    const struct {
        int32_t faces;
        const char* ran;  // a line only the model run prints
    } cases[] = {{0, "AI Face GPU Invoke Done"}, {1, "--RefineMaskImage--"}};
    for (const auto& c : cases) {
        std::vector<uint8_t> y;
        std::string printed;
        ASSERT_EQ(0, PortraitRender(dir, c.faces, &y, &printed)) << c.faces;
        ASSERT_NE(nullptr, gXLQAlgoPool);
        EXPECT_EQ(models, gXLQAlgoPool->m_AIClass.m_TFLiteModel[kAISegModel].HasInterpreter());
        EXPECT_EQ(models, gXLQAlgoPool->m_AIClass.m_TFLiteModel[kAIFaceModel].HasInterpreter());
        EXPECT_EQ(models, printed.find(c.ran) != std::string::npos) << c.faces;
        if (c.faces == 1) {
            EXPECT_EQ(models, printed.find("--Invoke--") != std::string::npos);
            EXPECT_NE(std::string::npos, printed.find("--Wait Maskthread--"));
        }
        EXPECT_FALSE(gXLQAlgoPool->Maskthread.joinable());
        EXPECT_FALSE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 0x3C; }));
        EXPECT_EQ(0, xlqHdrUninit());
    }
}
