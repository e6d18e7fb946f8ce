// Whole renders of the demo bracket (Desk, EV -2/0/+2, 320 x 436, NV21)
// through xlqHdrRender and the pipeline driver.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "../ApiTestUtil.h"
#include "fuse/api/HdrApiState.h"
#include "fuse/api/HdrRender.h"
#include "fuse/api/XlqHdrApi.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"
#include "tests/CaptureGuard.h"

namespace {

const int kW = 320, kH = 436;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The demo parameter text with some values replaced, written to a file.
std::string ParamFile(const std::vector<std::pair<std::string, int>>& values, const std::string& name) {
    std::string text = ReadFile(std::string(XLQ_DEMO_DIR) + "/params.txt");
    for (const auto& kv : values) {
        const std::string needle = "\n" + kv.first + "=";
        const size_t at = text.find(needle);
        EXPECT_NE(std::string::npos, at) << kv.first;
        if (at == std::string::npos) continue;
        const size_t start = at + needle.size();
        text = text.substr(0, start) + std::to_string(kv.second) + text.substr(text.find(';', start));
    }
    const std::string path = "/tmp/xlq_render_" + std::to_string(getpid()) + "_" + name + ".txt";
    std::ofstream(path) << text;
    return path;
}

struct Bracket {
    int w = kW, h = kH;
    std::vector<uint8_t> y[3], uv[3];  // chroma as stored (V, U pairs)
    // Three flat frames of the given size.
    Bracket(int width, int height, uint8_t luma, uint8_t chroma) : w(width), h(height) {
        for (int k = 0; k < 3; ++k) {
            y[k].assign((size_t)w * h, luma);
            uv[k].assign((size_t)w * (h / 2), chroma);
        }
    }
    Bracket() {
        const char* names[3] = {"ev-2", "ev0", "ev+2"};
        for (int k = 0; k < 3; ++k) {
            const std::string raw = ReadFile(std::string(XLQ_DEMO_DIR) + "/" + names[k] + ".nv21.yuv");
            EXPECT_EQ((size_t)kW * kH * 3 / 2, raw.size());
            y[k].assign(raw.begin(), raw.begin() + kW * kH);
            uv[k].assign(raw.begin() + kW * kH, raw.end());
        }
    }
};

const Bracket& Demo() {
    static Bracket b;
    return b;
}

struct Output {
    std::vector<uint8_t> y, uv;
    XlqHdrImage img;
    Output(int pad, uint8_t fill, int w = kW, int h = kH)
        : y((size_t)(w + pad) * h, fill), uv((size_t)(w + pad) * (h / 2), fill) {
        memset(&img, 0, sizeof(img));
        img.nFormat = 0;
        img.nWidth = w;
        img.nHeight = h;
        img.pY = y.data();
        img.pUV = uv.data();
        img.nYStride = w + pad;
        img.nUVStride = w + pad;
    }
};

int32_t ev[3] = {-2, 0, 2}, expo[3] = {100, 100, 100}, iso[3] = {100, 100, 100};
float gain[3] = {1.0f, 1.0f, 1.0f};

// The pyramid doublings hand their chunks of rows out last first for the scope of the object.
struct ReversedChunks {
    ReversedChunks() { xlqpyrup::SetDoublingChunksReversedForTest(true); }
    ~ReversedChunks() { xlqpyrup::SetDoublingChunksReversedForTest(false); }
};

// Adds the first frames of a bracket (EV -2, 0, +2) to the context.
bool AddFrames(const Bracket& b, int frames) {
    for (int k = 0; k < frames; ++k) {
        XlqHdrImage img;
        memset(&img, 0, sizeof(img));
        img.nWidth = b.w;
        img.nHeight = b.h;
        img.pY = const_cast<uint8_t*>(b.y[k].data());
        img.pUV = const_cast<uint8_t*>(b.uv[k].data());
        img.nYStride = b.w;
        img.nUVStride = b.w;
        img.nEV = ev[k];
        if (xlqHdrAddFrame(k, &img) != 0) return false;
    }
    return true;
}

// Init with the parameter file, add the demo frames and render. The stage
// timer lines printed meanwhile go to *printed when given.
int32_t Render(const std::string& params, Output* out, std::string* printed = nullptr, int frames = 3,
               XlqHdrRenderParam* custom = nullptr, const Bracket* bracket = nullptr) {
    XlqHdrInitParam ip;
    memset(&ip, 0, sizeof(ip));
    ip.pCfgFilePath = params.c_str();
    if (xlqHdrInit(&ip) != 0) return -100;
    if (!AddFrames(bracket != nullptr ? *bracket : Demo(), frames)) return -101;
    XlqHdrRenderParam rr;
    memset(&rr, 0, sizeof(rr));
    rr.m_nExposureNum = frames;
    rr.nInputFrameNum = frames;
    rr.m_nReferenceFrame = frames == 3 ? 1 : 0;
    rr.pEV = ev;
    rr.pExpo = expo;
    rr.pAdrcGain = gain;
    rr.pISO = iso;
    if (custom != nullptr) {
        custom->pEV = ev;
        custom->pExpo = expo;
        custom->pAdrcGain = gain;
        custom->pISO = iso;
        rr = *custom;
    }
    if (printed != nullptr) testing::internal::CaptureStdout();
    const int32_t rc = xlqHdrRender(&rr, &out->img);
    if (printed != nullptr) *printed = testing::internal::GetCapturedStdout();
    return rc;
}

// The driver's own timer labels, in the order printed.
std::vector<std::string> DriverLabels(const std::string& printed) {
    static const std::set<std::string> kLabels = {
        "--SortEV--", "--BuildHist--", "--SharpnessCalculation--", "--SelectFrame--", "--HistogramMapY_Ref--",
        "---HistMapping---", "---DownScaleByteImage2_opt---", "--DownScaleYImageMapped--",
        "--Wait m_ThreadPyramidY--", "--AlignImages--", "--BuildWeightLUT--", "--YCbCr2RGB--",
        "--bPortraitMode TFLITE--", "--DownScaleImageHF--", "--Wait m_ThreadDownHF--", "--FindSkinMask--",
        "--DetectGhostCorrelation--", "--GhostMapPostProcess--", "--GhostFindRefAndDropImage--",
        "--GhostPasteImage--", "--DownScaleImageLFY--", "--BuildWeight--", "--PyramidFusionY--", "--YShift--",
        "---StretchUV---", "--PyramidFusionUV--", "--GetVImage--", "--PasteUV--", "--Wait m_ThreadFusioWeight--",
        "--UpFusion--", "--Sharpen--"};
    // The pyramid's per-frame labels are the driver's only before the
    // alignment; later stages time steps of their own under the same names.
    static const std::set<std::string> kPyramidOnly = {"---HistMapping---", "---DownScaleByteImage2_opt---"};
    static const std::regex kLine("^(.*\\S) +[0-9]+\\.[0-9]+ ms$");
    std::vector<std::string> out;
    std::istringstream in(printed);
    std::string line;
    bool aligned = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, kLine)) continue;
        const std::string label = m[1];
        if (kLabels.count(label) == 0 || (aligned && kPyramidOnly.count(label) != 0)) continue;
        if (label == "--AlignImages--") aligned = true;
        out.push_back(label);
    }
    return out;
}

std::vector<std::string> ExpectedLabels(bool b16, bool ghost, bool sharpen, int alignLevels) {
    std::vector<std::string> e = {"--SortEV--", "--BuildHist--", "--SharpnessCalculation--", "--SelectFrame--",
                                  "--HistogramMapY_Ref--"};
    for (int frame = 1; frame < 3; ++frame) {
        e.push_back("---HistMapping---");
        for (int l = 0; l < alignLevels; ++l) e.push_back("---DownScaleByteImage2_opt---");
    }
    for (const char* s : {"--DownScaleYImageMapped--", "--Wait m_ThreadPyramidY--", "--AlignImages--",
                          "--BuildWeightLUT--", "--DownScaleImageHF--", "--Wait m_ThreadDownHF--"})
        e.push_back(s);
    if (ghost) {
        e.push_back("--DetectGhostCorrelation--");
        e.push_back("--GhostMapPostProcess--");
        e.push_back("--GhostFindRefAndDropImage--");
    }
    for (const char* s : {"--DownScaleImageLFY--", "--BuildWeight--", "--PyramidFusionY--", "--YShift--",
                          "---StretchUV---", "--PyramidFusionUV--"})
        e.push_back(s);
    if (!b16) e.push_back("--GetVImage--");
    e.push_back("--PasteUV--");
    e.push_back("--Wait m_ThreadFusioWeight--");
    if (!b16) e.push_back("--Wait m_ThreadFusioWeight--");
    e.push_back("--UpFusion--");
    if (sharpen) e.push_back("--Sharpen--");
    return e;
}

TEST(RenderPipeline, StageOrderOverPathsGhostAndSharpening) {
    for (int b16 = 0; b16 < 2; ++b16)
        for (int ghost = 0; ghost < 2; ++ghost)
            for (int sharpen = 0; sharpen < 2; ++sharpen) {
                const std::string p = ParamFile({{"bHighAccuracyCal", b16},
                                                 {"bGhostProcessEnable", ghost},
                                                 {"bSharpenEnable", sharpen},
                                                 {"nDownScaleLevel_Align", 2}},
                                                "order");
                Output out(0, 0);
                std::string printed;
                ASSERT_EQ(0, Render(p, &out, &printed)) << b16 << ghost << sharpen;
                std::vector<std::string> got = DriverLabels(printed);
                // The paste runs only when the region stage kept a ghost.
                const auto paste = std::find(got.begin(), got.end(), "--GhostPasteImage--");
                if (paste != got.end()) {
                    EXPECT_TRUE(ghost);
                    EXPECT_EQ("--GhostFindRefAndDropImage--", *(paste - 1));
                    got.erase(paste);
                }
                EXPECT_EQ(ExpectedLabels(b16, ghost, sharpen, 2), got) << "b16 " << b16 << " ghost " << ghost
                                                                       << " sharpen " << sharpen;
                EXPECT_EQ(0, gXLQAlgoPool->m_nAddFrameCount);
                EXPECT_FALSE(gXLQAlgoPool->m_ThreadFusioWeight.joinable());
                EXPECT_FALSE(gXLQAlgoPool->m_ThreadPyramidY.joinable());
                xlqHdrUninit();
                unlink(p.c_str());
            }
}

// Every stage timer a render starts is stopped before it returns, on the paths where a stage
// gives up early too: with a correlation window of 60 (inside its range 0..255) the box filter
// of the ghost stage refuses a window of 121 pixels on the 40-pixel-wide ghost level of the
// demo frames, so the variance of every exposure fails and the render goes on without it. The
// calling thread's timer stack is as empty afterwards as before, render after render.
TEST(RenderPipeline, CallingThreadsTimerStackIsEmptyAfterEachRender) {
    ResetTimingEnable();
    ASSERT_EQ(0, GetTimingDepth());
    struct Case {
        int b16, window;
    };
    const Case cases[] = {{1, 60}, {0, 60}, {1, 2}};
    for (const Case& c : cases) {
        const std::string p = ParamFile({{"bHighAccuracyCal", c.b16},
                                         {"bGhostProcessEnable", 1},
                                         {"nGhostCorrelationWinSize", c.window}},
                                        "timers");
        for (int round = 0; round < 2; ++round) {
            Output out(0, 0);
            std::string printed;
            EXPECT_EQ(0, Render(p, &out, &printed)) << c.b16 << " " << c.window;
            EXPECT_EQ(0, GetTimingDepth()) << "b16 " << c.b16 << " window " << c.window << " round " << round;
            xlqHdrUninit();
        }
        unlink(p.c_str());
    }
}

TEST(RenderPipeline, MergesTheBracketAndStridesDoNotMatter) {
    const std::string p = ParamFile({}, "strides");
    Output compact(0, 0), padded(40, 0xA5);
    ASSERT_EQ(0, Render(p, &compact));
    xlqHdrUninit();
    ASSERT_EQ(0, Render(p, &padded));
    xlqHdrUninit();
    for (int r = 0; r < kH; ++r) {
        ASSERT_EQ(0, memcmp(&compact.y[(size_t)r * kW], &padded.y[(size_t)r * (kW + 40)], kW)) << r;
        for (int x = kW; x < kW + 40; ++x) ASSERT_EQ(0xA5, padded.y[(size_t)r * (kW + 40) + x]);
    }
    for (int r = 0; r < kH / 2; ++r) {
        ASSERT_EQ(0, memcmp(&compact.uv[(size_t)r * kW], &padded.uv[(size_t)r * (kW + 40)], kW)) << r;
        for (int x = kW; x < kW + 40; ++x) ASSERT_EQ(0xA5, padded.uv[(size_t)r * (kW + 40) + x]);
    }
    // A merge, not a copy of one exposure: brighter shadows than EV -2, darker
    // highlights than EV +2.
    const Bracket& b = Demo();
    for (int k = 0; k < 3; ++k) EXPECT_NE(0, memcmp(compact.y.data(), b.y[k].data(), compact.y.size()));
    double mean = 0.0;
    for (uint8_t v : compact.y) mean += v;
    mean /= compact.y.size();
    EXPECT_GT(mean, 79.0);
    EXPECT_LT(mean, 156.0);
    unlink(p.c_str());
}

TEST(RenderPipeline, PoolReturnsToItsBaselineAfterEachRender) {
    const std::string p = ParamFile({}, "pool");
    XlqHdrInitParam ip;
    memset(&ip, 0, sizeof(ip));
    ip.pCfgFilePath = p.c_str();
    Output out(0, 0);
    ASSERT_EQ(0, Render(p, &out));
    MemPoolStats s1, s2;
    MemPool::GetStats(&s1);
    // A second burst into the same context.
    ASSERT_TRUE(AddFrames(Demo(), 3));
    apitest::BracketRequest req;
    Output again(0, 0);
    ASSERT_EQ(0, xlqHdrRender(&req.rr, &again.img));
    MemPool::GetStats(&s2);
    EXPECT_EQ(s1.nUsedSize, s2.nUsedSize);
    EXPECT_EQ(out.y, again.y);
    xlqHdrUninit();
    unlink(p.c_str());
}

TEST(RenderPipeline, OneExposureGivesTheReferenceUnsharpened) {
    const std::string p = ParamFile({{"bSharpenEnable", 1}}, "one");
    Output out(0, 0);
    std::string printed;
    ASSERT_EQ(0, Render(p, &out, &printed, 1));
    EXPECT_EQ(Demo().y[0], out.y);
    EXPECT_EQ(std::string::npos, printed.find("--Sharpen--"));
    EXPECT_EQ(std::string::npos, printed.find("--AlignImages--"));
    xlqHdrUninit();
    unlink(p.c_str());
}

// Render request with one host face (full-size 100..200 x 100..220) on the demo bracket.
XlqHdrRenderParam FaceRequest() {
    XlqHdrRenderParam rr;
    memset(&rr, 0, sizeof(rr));
    rr.m_nExposureNum = 3;
    rr.nInputFrameNum = 3;
    rr.m_nReferenceFrame = 1;
    rr.nFaceNum = 1;
    rr.nFaceRectNum = 1;
    rr.stFaceRect[0] = {100, 100, 200, 220};
    rr.bFaceEnable = 1;
    return rr;
}

TEST(RenderPipeline, PortraitFlags) {
    // Portrait mode on with no host face and the detector off: no face, a
    // normal render.
    {
        const std::string p = ParamFile({{"bPortraitModeCFGControl", 1}, {"bPortraitMode", 1}, {"bPortraitMask", 0}},
                                        "noface");
        Output out(0, 0);
        ASSERT_EQ(0, Render(p, &out));
        xlqHdrUninit();
        unlink(p.c_str());
    }
    // A host face is taken: the face statistics and the skin mask run, the
    // render succeeds and every worker is joined. The segmentation model is
    // not loaded, so the portrait-mask worker (bPortraitMask 1) leaves an
    // empty mask and the colour pass goes on without it.
    for (int mask = 0; mask < 2; ++mask) {
        const std::string p = ParamFile(
            {{"bPortraitModeCFGControl", 0}, {"nFaceHeightWidthThres", 10}, {"bPortraitMask", mask}}, "face");
        XlqHdrRenderParam rr = FaceRequest();
        Output out(0, 0x3C);
        std::string printed;
        EXPECT_EQ(0, Render(p, &out, &printed, 3, &rr));
        EXPECT_FALSE(std::all_of(out.y.begin(), out.y.end(), [](uint8_t v) { return v == 0x3C; }));
        EXPECT_NE(std::string::npos, printed.find("bPortraitMode = 1"));
        EXPECT_NE(std::string::npos, printed.find("m_nStaticSkinColor2UpdateLUTEnable===="));
        const std::vector<std::string> labels = DriverLabels(printed);
        EXPECT_NE(labels.end(), std::find(labels.begin(), labels.end(), "--FindSkinMask--"));
        EXPECT_EQ(mask == 1, printed.find("--Wait Maskthread--") != std::string::npos);
        EXPECT_FALSE(gXLQAlgoPool->Maskthread.joinable());
        EXPECT_FALSE(gXLQAlgoPool->m_ThreadFusioWeight.joinable());
        xlqHdrUninit();
        unlink(p.c_str());
    }
}

// A host face reaching the frame's right and bottom edges halves to one past
// the half-size image; the driver keeps the rectangle inside it and the
// face render succeeds, with the face dumps written.
TEST(RenderPipeline, FaceAtTheFrameEdgeWithDumps) {
    const std::string p = ParamFile(
        {{"bPortraitModeCFGControl", 0}, {"nFaceHeightWidthThres", 10}, {"bDebugDumpEnable", 1}}, "faceedge");
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof(saved)));
    const std::string dir = "/tmp/xlq_faceedge_" + std::to_string(getpid());
    ASSERT_EQ(0, system(("mkdir -p " + dir + "/Dump " + dir + "/SkinDump " + dir + "/FusionDump " + dir +
                         "/GhostDump " + dir + "/FeatureMatchDump " + dir + "/WeightDump " + dir + "/UVDump " + dir +
                         "/ClusterDump " + dir + "/ReLinearizeDump")
                            .c_str()));
    ASSERT_EQ(0, chdir(dir.c_str()));
    XlqHdrRenderParam rr = FaceRequest();
    rr.stFaceRect[0] = {200, 300, kW + 40, kH + 40};
    Output out(0, 0x3C);
    std::string printed;
    EXPECT_EQ(0, Render(p, &out, &printed, 3, &rr));
    EXPECT_NE(std::string::npos, printed.find("bPortraitMode = 1"));
    for (const char* f : {"Dump/FindBestFaceY_0_opt.bmp", "Dump/FaceDetectLocation_opt.bmp",
                          "Dump/FaceDetectMask_opt.bmp", "Dump/SkinMask_opt.bmp", "SkinDump/SkinMaskORG_opt.bmp"})
        EXPECT_EQ(0, access(f, F_OK)) << f;
    EXPECT_EQ(0, chdir(saved));
    xlqHdrUninit();
    EXPECT_EQ(0, system(("rm -rf " + dir).c_str()));
    unlink(p.c_str());
}

// The decomposition stages follow the flow's dump switch in a whole render:
// with it their files appear (the worker's exposure included), without it
// none, and the picture is the same either way.
TEST(RenderPipeline, DecompositionDumpsFollowTheSwitch) {
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof(saved)));
    std::vector<uint8_t> pictures[2];
    for (int dump = 0; dump < 2; ++dump) {
        const std::string tag = "decodump" + std::to_string(dump);
        const std::string p = ParamFile({{"bDebugDumpEnable", dump}, {"bHighAccuracyCal", 0}}, tag);
        const std::string dir = "/tmp/xlq_" + tag + "_" + std::to_string(getpid());
        ASSERT_EQ(0, system(("mkdir -p " + dir + "/Dump " + dir + "/SkinDump " + dir + "/FusionDump " + dir +
                             "/GhostDump " + dir + "/FeatureMatchDump " + dir + "/WeightDump " + dir + "/UVDump " +
                             dir + "/ClusterDump " + dir + "/ReLinearizeDump")
                                .c_str()));
        ASSERT_EQ(0, chdir(dir.c_str()));
        Output out(0, 0x3C);
        std::string printed;
        EXPECT_EQ(0, Render(p, &out, &printed));
        pictures[dump] = out.y;
        pictures[dump].insert(pictures[dump].end(), out.uv.begin(), out.uv.end());
        for (const char* f : {"Dump/Aligned_0_DownScaled_opt.bmp", "FusionDump/Aligned_1_DownScaled_opt.bmp",
                              "Dump/Aligned_2_DownScaled_opt.bmp", "FusionDump/Y_LF_lv0_ev2_opt.bmp",
                              "FusionDump/Y_HF_lv0_ev0_opt.bmp"})
            EXPECT_EQ(dump == 1 ? 0 : -1, access(f, F_OK)) << f << " dump " << dump;
        EXPECT_EQ(0, chdir(saved));
        xlqHdrUninit();
        EXPECT_EQ(0, system(("rm -rf " + dir).c_str()));
        unlink(p.c_str());
    }
    EXPECT_EQ(pictures[0], pictures[1]);
}

// With the 16-bit path and dumps on, the up-fused frame (a view into the flow's buffers, with no
// buffer of its own) is dumped as "Dump/FusionFullScale.bmp" at the frame size.
TEST(RenderPipeline, UpFusedFrameIsDumpedOnTheSixteenBitPath) {
    const std::string p = ParamFile({{"bDebugDumpEnable", 1}, {"bHighAccuracyCal", 1}}, "fullscaledump");
    xlqtest::ScratchDir dir;
    for (const char* sub : {"Dump", "SkinDump", "FusionDump", "GhostDump", "FeatureMatchDump", "WeightDump", "UVDump",
                            "ClusterDump", "ReLinearizeDump"})
        ASSERT_EQ(0, mkdir(dir.File(sub).c_str(), 0700)) << sub;
    {
        xlqtest::WorkingDir in(dir.Path());
        ASSERT_TRUE(in.ok());
        Output out(0, 0x3C);
        std::string printed;
        EXPECT_EQ(0, Render(p, &out, &printed));
        xlqHdrUninit();
    }
    CRGBYUVImage dumped;
    testing::internal::CaptureStdout();
    const bool loaded = dumped.LoadBMP(dir.File("Dump/FusionFullScale_opt.bmp").c_str());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dumped.m_nWidth, kW);
    EXPECT_EQ(dumped.m_nHeight, kH);
    unlink(p.c_str());
}

// A small saturated blue patch (luma 255, Cb 255, Cr 128 in all three exposures, as a boosted ISP
// output gives) on a flat dark scene, sharpened with detail weights of 64. On the 16-bit path the
// fused and sharpened luma overshoots, and blue passes the int16 range in the colour pass; it must
// saturate, not wrap into a dark value, so that the patch stays blue (Cb above the neutral 128) as
// on the 8-bit path. The wrapped blue gave Cb 1 there.
TEST(RenderPipeline, SaturatedBlueStaysBlueOnTheSixteenBitPath) {
    Bracket b = Demo();
    const int x0 = 100, x1 = 116, y0 = 100, y1 = 116;
    for (int k = 0; k < 3; ++k) {
        std::fill(b.y[k].begin(), b.y[k].end(), (uint8_t)20);
        std::fill(b.uv[k].begin(), b.uv[k].end(), (uint8_t)128);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) b.y[k][(size_t)y * kW + x] = 255;
        for (int y = y0 / 2; y < y1 / 2; ++y)
            for (int x = x0 / 2; x < x1 / 2; ++x) b.uv[k][(size_t)y * kW + 2 * x + 1] = 255;  // U (Cb)
    }
    for (int b16 = 0; b16 < 2; ++b16) {
        std::vector<std::pair<std::string, int>> values = {{"bHighAccuracyCal", b16}, {"bSharpenEnable", 1}};
        for (int i = 0; i < 8; ++i) values.push_back({"nSharpenYWList_" + std::to_string(i), 64});
        const std::string p = ParamFile(values, "blue" + std::to_string(b16));
        Output out(0, 0);
        std::string printed;
        ASSERT_EQ(0, Render(p, &out, &printed, 3, nullptr, &b)) << "b16 " << b16;
        xlqHdrUninit();
        unlink(p.c_str());
        int lowest = 255;
        for (int y = y0 / 2; y < y1 / 2; ++y)
            for (int x = x0 / 2; x < x1 / 2; ++x) lowest = std::min<int>(lowest, out.uv[(size_t)y * kW + 2 * x + 1]);
        EXPECT_GT(lowest, 128) << "b16 " << b16;
    }
}

// Point lights on a dark scene (level 20, 2 x 2 lights of 255 every 16 px), sharpened with high
// detail weights (112 of 128). The sharpening's dark halo legitimately clips some pixels beside
// the lights to 0 on both paths; on the 16-bit path the gain on the detail band must saturate,
// since a wrapped gain turns bright detail dark and blackens many more pixels beside the lights
// than the 8-bit path, whose arithmetic cannot wrap.
TEST(RenderPipeline, SharpenedPointLightsBlackenNoMoreThanTheEightBitPath) {
    Bracket b = Demo();
    for (int k = 0; k < 3; ++k) {
        std::fill(b.y[k].begin(), b.y[k].end(), (uint8_t)20);
        std::fill(b.uv[k].begin(), b.uv[k].end(), (uint8_t)128);
        for (int y = 8; y + 1 < kH; y += 16)
            for (int x = 8; x + 1 < kW; x += 16)
                for (int d = 0; d < 4; ++d) b.y[k][(size_t)(y + d / 2) * kW + x + d % 2] = 255;
    }
    int64_t black[2] = {0, 0};
    for (int b16 = 0; b16 < 2; ++b16) {
        std::vector<std::pair<std::string, int>> values = {{"bHighAccuracyCal", b16}, {"bSharpenEnable", 1}};
        for (int i = 0; i < 8; ++i) values.push_back({"nSharpenYWList_" + std::to_string(i), 112});
        const std::string p = ParamFile(values, "lights" + std::to_string(b16));
        Output out(0, 0x77);
        std::string printed;
        ASSERT_EQ(0, Render(p, &out, &printed, 3, nullptr, &b)) << "b16 " << b16;
        xlqHdrUninit();
        unlink(p.c_str());
        black[b16] = std::count(out.y.begin(), out.y.end(), (uint8_t)0);
        // The lights themselves stay at full brightness.
        for (int y = 8; y + 1 < kH; y += 16)
            for (int x = 8; x + 1 < kW; x += 16) ASSERT_EQ(255, out.y[(size_t)y * kW + x]) << x << "," << y;
    }
    EXPECT_LE(black[1], black[0]) << "black pixels: 16-bit path " << black[1] << ", 8-bit path " << black[0];
}

// Bright squares (48 x 48 px of luma 255, one every 128 px) on a dark scene (luma 20), 640 x 480,
// sharpened at the highest detail weight (128) with the shadow detail on. On the 16-bit path the
// pyramid's collapse adds each coarse level and its fused detail; where both are bright the sum
// passes the int16 range and must saturate: wrapped, it turned thousands of pixels inside the
// squares dark while the call reported success. The squares keep at least half the full luma on
// both paths (the 8-bit path's arithmetic cannot wrap).
TEST(RenderPipeline, BrightSquaresStayBrightWhenTheCollapseLeavesTheInt16Range) {
    const int w = 640, h = 480, side = 48, step = 128, at = 40;
    Bracket b(w, h, 20, 128);
    auto inSquare = [&](int x, int y) {
        return x % step >= at && x % step < at + side && y % step >= at && y % step < at + side;
    };
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (inSquare(x, y)) b.y[k][(size_t)y * w + x] = 255;
    for (int b16 = 0; b16 < 2; ++b16) {
        std::vector<std::pair<std::string, int>> values = {
            {"bHighAccuracyCal", b16}, {"bSharpenEnable", 1}, {"bShadowDetailEnhanceEnable", 1}};
        for (int i = 0; i < 8; ++i) values.push_back({"nSharpenYWList_" + std::to_string(i), 128});
        const std::string p = ParamFile(values, "squares" + std::to_string(b16));
        Output out(0, 0x77, w, h);
        std::string printed;
        ASSERT_EQ(0, Render(p, &out, &printed, 3, nullptr, &b)) << "b16 " << b16;
        xlqHdrUninit();
        unlink(p.c_str());
        int lowest = 255;
        int64_t dark = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (inSquare(x, y)) {
                    const int v = out.y[(size_t)y * w + x];
                    lowest = std::min(lowest, v);
                    dark += v < 128;
                }
        EXPECT_GE(lowest, 128) << "b16 " << b16 << ": " << dark << " pixels inside the squares below 128";
    }
}

// The demo bracket with a flat skin-coloured patch over the face: luma 90,
// 150 and 210 in the three exposures, Cb 110 and Cr 150 (NV21 stores V, U).
Bracket FaceBracket() {
    Bracket b = Demo();
    const uint8_t luma[3] = {90, 150, 210};
    for (int k = 0; k < 3; ++k) {
        for (int y = 60; y < 280; ++y)
            for (int x = 60; x < 260; ++x) b.y[k][(size_t)y * kW + x] = luma[k];
        for (int y = 30; y < 140; ++y)
            for (int x = 30; x < 130; ++x) {
                b.uv[k][(size_t)y * kW + 2 * x] = 150;
                b.uv[k][(size_t)y * kW + 2 * x + 1] = 110;
            }
    }
    return b;
}

// The face statistics follow the skin colour from render to render: the
// declared ranges admit no chroma, so the first render re-estimates them
// from the face; the second then finds the skin, chooses the middle exposure
// (luma 150 is the preferred brightness) and measures the fused face.
TEST(RenderPipeline, FaceStatisticsThroughThePublicEntry) {
    const std::string p = ParamFile({{"bPortraitModeCFGControl", 0}, {"nFaceHeightWidthThres", 10}}, "faceskin");
    const Bracket faces = FaceBracket();
    std::string first, second;
    Output out1(0, 0), out2(0, 0);
    XlqHdrRenderParam rr = FaceRequest();
    ASSERT_EQ(0, Render(p, &out1, &first, 3, &rr, &faces));
    EXPECT_EQ(std::string::npos, first.find("Face Expo Index"));
    // No face pixel passes the declared ranges, so the re-estimation opens them.
    EXPECT_EQ(0, gXLQAlgoPool->nMinCb);
    EXPECT_EQ(255, gXLQAlgoPool->nMaxCb);
    EXPECT_EQ(0, gXLQAlgoPool->nMinCr);
    EXPECT_EQ(255, gXLQAlgoPool->nMaxCr);
    // A second burst on the same context (no new init) keeps the ranges.
    ASSERT_TRUE(AddFrames(faces, 3));
    XlqHdrRenderParam rr2 = FaceRequest();
    rr2.pEV = ev;
    rr2.pExpo = expo;
    rr2.pAdrcGain = gain;
    rr2.pISO = iso;
    xlqtest::StdoutCapture capture1;
    ASSERT_EQ(0, xlqHdrRender(&rr2, &out2.img));
    second = capture1.Take();
    EXPECT_NE(std::string::npos, second.find("Face Expo Index = 1\n")) << second.substr(0, 2000);
    EXPECT_NE(std::string::npos, second.find("Best Weight Face Intensity = [150,150]"));
    EXPECT_NE(std::string::npos, second.find("Fusion Face Intensity = ["));
    EXPECT_FALSE(gXLQAlgoPool->Maskthread.joinable());
    xlqHdrUninit();
    unlink(p.c_str());
}

// With the dithered doublings on (16-bit path), the render's bytes do not depend on the order in
// which the doublings' chunks of rows go out to the render's team of four: handed out last first
// (an order a busy machine may give), they equal those handed out first first.
TEST(RenderPipeline, DitheredDoublingsDoNotDependOnTheChunkOrder) {
    const std::string p = ParamFile({{"bHighAccuracyCal", 1}, {"bUpScaleImageDither", 1}}, "dither");
    Output inOrder(0, 0), reversed(0, 0xEE);
    ASSERT_EQ(0, Render(p, &inOrder));
    xlqHdrUninit();
    {
        ReversedChunks guard;
        ASSERT_EQ(0, Render(p, &reversed));
        xlqHdrUninit();
    }
    unlink(p.c_str());
    EXPECT_TRUE(inOrder.y == reversed.y) << "luma differs";
    EXPECT_TRUE(inOrder.uv == reversed.uv) << "chroma differs";
}

#ifdef XLQ_TOOL_PATH
// Runs the tool in a child process with the given prefix command and
// environment; the bytes of the NV21 output.
std::string RenderInChild(const std::string& prefix, const std::string& env, const std::string& tag,
                          const std::string& params = std::string(XLQ_DEMO_DIR) + "/params.txt") {
    const std::string dir = XLQ_DEMO_DIR;
    const std::string out = "/tmp/xlq_child_" + std::to_string(getpid()) + "_" + tag;
    const std::string cmd = env + " " + prefix + " " + XLQ_TOOL_PATH + " render " + out + " --frames " + dir +
                            "/ev-2.nv21.yuv," + dir + "/ev0.nv21.yuv," + dir + "/ev+2.nv21.yuv --evs -2,0,2 --ref 1" +
                            " --size 320x436 --params " + params + " > /dev/null 2>&1";
    const int rc = system(cmd.c_str());
    EXPECT_EQ(0, rc) << cmd;
    const std::string bytes = ReadFile(out + ".nv21.yuv");
    unlink((out + ".nv21.yuv").c_str());
    unlink((out + ".png").c_str());
    return bytes;
}

TEST(RenderPipeline, SameBytesOnOneCpuOrAllAndAnyThreadLimit) {
    const std::string all = RenderInChild("", "OMP_WAIT_POLICY=passive", "all");
    ASSERT_EQ((size_t)kW * kH * 3 / 2, all.size());
    EXPECT_EQ(all, RenderInChild("taskset -c 0", "OMP_WAIT_POLICY=passive", "cpu0"));
    EXPECT_EQ(all, RenderInChild("", "OMP_WAIT_POLICY=passive OMP_THREAD_LIMIT=1", "limit1"));
    EXPECT_EQ(all, RenderInChild("", "OMP_WAIT_POLICY=passive OMP_THREAD_LIMIT=4", "limit4"));
}

// With the dithered doublings on (16-bit path), a render on one thread and one on four give the
// same bytes: the remainders the doublings carry from row to row no longer follow the members.
TEST(RenderPipeline, DitheredDoublingsGiveTheSameBytesOnOneOrFourThreads) {
    const std::string p = ParamFile({{"bHighAccuracyCal", 1}, {"bUpScaleImageDither", 1}}, "dither_child");
    const std::string one = RenderInChild("", "OMP_WAIT_POLICY=passive OMP_THREAD_LIMIT=1", "dither1", p);
    ASSERT_EQ((size_t)kW * kH * 3 / 2, one.size());
    for (int run = 0; run < 3; ++run) {
        const std::string four = RenderInChild("", "OMP_WAIT_POLICY=passive OMP_THREAD_LIMIT=4", "dither4", p);
        ASSERT_EQ(one.size(), four.size());
        size_t differ = 0;
        for (size_t i = 0; i < one.size(); ++i) differ += one[i] != four[i];
        EXPECT_EQ(0u, differ) << "run " << run << ": bytes that differ between one thread and four";
    }
    unlink(p.c_str());
}

TEST(RenderPipeline, ToolRefusesClearly) {
    const std::string cmd = std::string(XLQ_TOOL_PATH) + " render /tmp/xlq_never --frames a.yuv --evs 0,1 --ref 0"
                                                         " --params x.txt > /dev/null 2>&1";
    const int rc = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(2, WEXITSTATUS(rc));
}
#endif

}  // namespace
