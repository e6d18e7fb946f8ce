// The alignment stage of a render on synthetic bursts: accuracy, reference positions, refused
// input, dropped frames, pair names, determinism over runs and team sizes.
#include <gtest/gtest.h>

#include <string>

#include "BurstUtil.h"
#include "fuse/api/RenderStages.h"
#include "fuse/core/DebugLog.h"
#include "tests/CaptureGuard.h"

using namespace bursttest;

namespace {

const int kW = 512, kH = 384;

// OpenCV (the test oracle) runs sequentially: its thread pool is not instrumented for
// ThreadSanitizer, and only the alignment's own threads are under test here.
const bool kOpenCvSequential = [] {
    cv::setNumThreads(0);
    return true;
}();

std::vector<cv::Matx33d> ThreeMaps() {
    return {Affine(0.3, 1.003, 12, -7, kW, kH), Affine(0, 1, 0, 0, kW, kH), Affine(-0.2, 0.998, -9, 5, kW, kH, 1e-6, 0)};
}

// Tolerances: max and RMS reprojection error (px) and mean |Y - reference| in the common area.
struct Tol {
    double maxErr, rms, meanAbs;
};
// The single pair fits of the middle reference; chained and other scenes get a looser bound
// (a pair fit from ~60 integer matches reaches up to ~1.7 px at the frame corners).
const Tol kStrict{1.0, 0.5, 2.0}, kLoose{2.0, 1.0, 4.0};

void CheckAccuracy(CMultiExposureHDRProcessFlowOpt& ctx, const Burst& b, const Tol& tol) {
    const cv::Mat area = CommonArea(b);
    ASSERT_GT(cv::countNonZero(area), kW * kH / 2);
    for (int i = 0; i < b.count; ++i) {
        double mx = 0, rms = 0;
        Reprojection(FromCMatrix(ctx.m_AlignFilter.m_HomographyMatrix[i]), b.Expected(i), b.w, b.h, &mx, &rms);
        EXPECT_LE(mx, tol.maxErr) << "frame " << i;
        EXPECT_LE(rms, tol.rms) << "frame " << i;
        if (i == b.ref) continue;
        const double aligned = MeanAbsIn(b.Y(i), b.refY, area), before = MeanAbsIn(b.origY[i], b.refY, area);
        EXPECT_LE(aligned, tol.meanAbs) << "frame " << i;
        EXPECT_GE(before, 5 * aligned) << "frame " << i;
    }
}

}  // namespace

TEST(AlignImages, ThreeFramesReferenceInTheMiddle) {
    CMultiExposureHDRProcessFlowOpt ctx;
    TestParams(ctx);
    Burst b;
    b.Make(kW, kH, 3, 1, ThreeMaps(), 17);
    b.Prepare(ctx, 2);
    ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, 1, 3, 2, b.up, b.down, b.ta, b.fb));
    CheckAccuracy(ctx, b, kStrict);
    EXPECT_FALSE(ctx.m_ThreadAlignImage.joinable());
}

TEST(AlignImages, ReferenceFirstOrLastAndSingleFrame) {
    for (int ref : {0, 2}) {
        CMultiExposureHDRProcessFlowOpt ctx;
        TestParams(ctx);
        Burst b;
        std::vector<cv::Matx33d> m = ThreeMaps();
        std::swap(m[1], m[ref]);  // the reference keeps the identity
        b.Make(kW, kH, 3, ref, m, 23);
        b.Prepare(ctx, 2);
        ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, ref, 3, 2, b.up, b.down, b.ta, b.fb));
        CheckAccuracy(ctx, b, kLoose);
    }
    CMultiExposureHDRProcessFlowOpt ctx;
    TestParams(ctx);
    Burst b;
    b.Make(128, 96, 1, 0, {Affine(0, 1, 0, 0, 128, 96)}, 3);
    b.Prepare(ctx, 2);
    ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, 0, 1, 2, b.up, b.down, b.ta, b.fb));
    EXPECT_EQ(ctx.m_AlignFilter.m_HomographyMatrix[0][0][0], 1.0);
    EXPECT_EQ(cv::norm(b.Y(0), b.origY[0], cv::NORM_INF), 0.0);
    EXPECT_TRUE(b.frames[0].m_pData != nullptr);
}

TEST(AlignImages, RefusedInputWritesNothing) {
    CMultiExposureHDRProcessFlowOpt ctx;
    TestParams(ctx);
    Burst b;
    b.Make(128, 96, 3, 1, {Affine(0, 1, 3, 0, 128, 96), Affine(0, 1, 0, 0, 128, 96), Affine(0, 1, -3, 0, 128, 96)}, 5);
    b.Prepare(ctx, 2);
    ctx.m_AlignFilter.m_HomographyMatrix[0][0][2] = 42.0;
    struct Case {
        int ref, count;
    } cases[] = {{0, 0}, {0, 9}, {3, 3}, {-1, 3}};
    for (const Case& c : cases) EXPECT_FALSE(ctx.AlignImages(b.frames, b.pyr, c.ref, c.count, 2, b.up, b.down, b.ta, b.fb));
    // A frame of another size.
    b.frames[2].m_nRight -= 2;
    EXPECT_FALSE(ctx.AlignImages(b.frames, b.pyr, 1, 3, 2, b.up, b.down, b.ta, b.fb));
    b.frames[2].m_nRight += 2;
    EXPECT_EQ(ctx.m_AlignFilter.m_HomographyMatrix[0][0][2], 42.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(b.Y(i), b.origY[i], cv::NORM_INF), 0.0);
    // A level beyond the pyramid is clamped, not indexed past it: detection then fails on the
    // empty level and the frames stay as they are.
    SetTimingEnable(1);
    const int depth = GetTimingDepth();
    EXPECT_FALSE(ctx.AlignImages(b.frames, b.pyr, 1, 3, 16, b.up, b.down, b.ta, b.fb));
    EXPECT_EQ(GetTimingDepth(), depth);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(b.Y(i), b.origY[i], cv::NORM_INF), 0.0);
}

TEST(AlignImages, DroppedFrameBecomesItsNeighbour) {
    CMultiExposureHDRProcessFlowOpt ctx;
    TestParams(ctx);
    ctx.m_AlignFilter.bDropAlignFail = 1;
    Burst b;
    b.Make(kW, kH, 3, 1, ThreeMaps(), 29);
    cv::Mat noise(kH, kW, CV_8UC1);
    cv::RNG rng(1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    b.SetFrame(2, noise);
    b.Prepare(ctx, 2);
    const cv::Mat y1 = b.Y(1).clone();
    int32_t refA1[256];
    memcpy(refA1, b.ta[1], sizeof refA1);
    ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, 1, 3, 2, b.up, b.down, b.ta, b.fb));
    EXPECT_EQ(cv::norm(b.Y(2), y1, cv::NORM_INF), 0.0);  // the reference's content, warped by the identity
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(ctx.m_AlignFilter.m_HomographyMatrix[2][r][c], r == c ? 1.0 : 0.0);
    for (int k = 0; k < 256; ++k) {
        ASSERT_EQ(b.up[1][k], k);
        ASSERT_EQ(b.down[1][k], k);
        ASSERT_EQ(b.ta[2][k], refA1[k]);
    }
    // Frame 0 still aligned.
    double mx = 0, rms = 0;
    Reprojection(FromCMatrix(ctx.m_AlignFilter.m_HomographyMatrix[0]), b.Expected(0), kW, kH, &mx, &rms);
    EXPECT_LE(mx, kLoose.maxErr);
}

TEST(AlignImages, FiveFramePairNamesAndDefaultsFallBackToTranslation) {
    CMultiExposureHDRProcessFlowOpt ctx;
    ctx.m_AlignFilter.bDumpDebug = 0;
    ctx.nDownScaleLevel_Align = 2;
    Burst b;
    std::vector<cv::Matx33d> m;
    for (int i = 0; i < 5; ++i) m.push_back(Affine(0, 1, (i - 2) * 3, (2 - i) * 2, 256, 192));
    b.Make(256, 192, 5, 2, m, 31);
    b.Prepare(ctx, 2);
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, 2, 5, 2, b.up, b.down, b.ta, b.fb));
    const std::string out = capture1.Take();
    // Declared defaults: matching on level 3, never built, so every pair is a translation.
    EXPECT_NE(out.find("is not built"), std::string::npos);
    size_t pos = 0;
    for (const char* name : {"EV0_Ref1", "EV1_Ref2", "EV3_Ref2", "EV4_Ref3"}) {
        const size_t p = out.find(std::string("FindInitMatchPair ") + name, pos);
        ASSERT_NE(p, std::string::npos) << name;
        pos = p;
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ctx.m_AlignFilter.m_HomographyMatrix[i][0][2], -(i - 2) * 3.0) << i;
        EXPECT_EQ(ctx.m_AlignFilter.m_HomographyMatrix[i][1][2], -(2 - i) * 2.0) << i;
    }
}

// The driver's pyramid of a 256 x 192 burst with 8 levels: 128 x 96, 64 x 48, 32 x 24, 16 x 12,
// 8 x 6, 4 x 3, 2 x 1 and, halving 2 x 1, an empty 1 x 0 level 8. The detector's default path
// refuses the empty detection region: the stage gives up and leaves the frames as they were. The
// FAST path finds no point there; the pair fits fall back to the translation search, which starts
// on the empty level and still finds the shifts (frame 0 shows the scene moved by (4, -2), frame
// 2 by (-3, 3): homography translations (-4, 2) and (3, -3)).
TEST(AlignImages, EmptyDeepestLevel) {
    for (int simple : {0, 1}) {
        SCOPED_TRACE(simple ? "FAST path" : "default path");
        CMultiExposureHDRProcessFlowOpt ctx;
        TestParams(ctx);
        ctx.m_AlignFilter.bDumpDebug = 0;
        ctx.m_AlignFilter.m_FeaturePointDetection.bSimpleFastFeature = simple;
        Burst b;
        b.Make(256, 192, 3, 1, {Affine(0, 1, 4, -2, 256, 192), Affine(0, 1, 0, 0, 256, 192), Affine(0, 1, -3, 3, 256, 192)},
               23);
        int32_t hist[8][256];
        for (int i = 0; i < 3; ++i) {
            CGrayImage yv;
            yv.SetExternal(b.frames[i].m_pY, 256, 192, 1, 256);
            ASSERT_TRUE(yv.CalcHistogram(hist[i]));
        }
        ASSERT_TRUE(HistogramMapY_Ref(&ctx.m_GhostFilter, hist, 3, 1, b.up, b.down, b.ta, b.fb));
        ASSERT_TRUE(BuildAlignPyramid(&ctx, b.frames, b.pyr, 8, 3, 1, b.ta));
        const int ws[9] = {256, 128, 64, 32, 16, 8, 4, 2, 1}, hs[9] = {192, 96, 48, 24, 12, 6, 3, 1, 0};
        for (int l = 0; l <= 8; ++l)
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(ws[l], b.pyr[l * 8 + j].m_nWidth) << l;
                EXPECT_EQ(hs[l], b.pyr[l * 8 + j].m_nHeight) << l;
            }
        const cv::Mat before = b.Y(0).clone();
        const bool aligned = ctx.AlignImages(b.frames, b.pyr, 1, 3, 8, b.up, b.down, b.ta, b.fb);
        if (!simple) {
            EXPECT_FALSE(aligned);
            EXPECT_EQ(cv::norm(b.Y(0), before, cv::NORM_INF), 0.0);
            continue;
        }
        ASSERT_TRUE(aligned);
        const double want[3][2] = {{-4, 2}, {0, 0}, {3, -3}};
        for (int i = 0; i < 3; ++i) {
            const CMatrix& H = ctx.m_AlignFilter.m_HomographyMatrix[i];
            EXPECT_EQ(H[0][2], want[i][0]) << i;
            EXPECT_EQ(H[1][2], want[i][1]) << i;
            EXPECT_EQ(H[0][0], 1.0) << i;
            EXPECT_EQ(H[1][1], 1.0) << i;
        }
    }
}

TEST(AlignImages, RepeatRunsAndTeamSizesGiveIdenticalResults) {
    std::vector<uint8_t> ref;
    CMatrix refH[3];
    for (int run = 0; run < 3; ++run) {
        aligntest::TeamScope t(run == 1 ? 1 : 4);
        CMultiExposureHDRProcessFlowOpt ctx;
        TestParams(ctx);
        Burst b;
        b.Make(kW, kH, 3, 1, ThreeMaps(), 41);
        b.Prepare(ctx, 2);
        ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, 1, 3, 2, b.up, b.down, b.ta, b.fb));
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 3; ++i) bytes.insert(bytes.end(), b.frames[i].m_pData, b.frames[i].m_pData + kW * kH * 3 / 2);
        if (run == 0) {
            ref = bytes;
            for (int i = 0; i < 3; ++i) refH[i] = ctx.m_AlignFilter.m_HomographyMatrix[i];
            continue;
        }
        EXPECT_TRUE(bytes == ref) << "run " << run;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 9; ++k)
                EXPECT_EQ(ctx.m_AlignFilter.m_HomographyMatrix[i].GetData()[k], refH[i].GetData()[k]);
    }
}

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

TEST(AlignImages, DumpsOnlyWithTheFlowSwitchToo) {
    const aligntest::ScratchFolder scratch(true);
    ASSERT_TRUE(scratch.Ok(true));
    auto exists = [](const char* p) {
        struct stat st;
        return stat(p, &st) == 0;
    };
    // The driver's feature dumps (InitFeature.txt) follow the flow's switch alone; the filter's
    // own dumps (warped frames, masks, per-level features) need both switches.
    const struct {
        int filter, flow;
    } cases[] = {{1, 0}, {0, 1}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bDumpDebug " << c.filter << " bDebugDumpEnable " << c.flow);
        std::filesystem::remove_all("FeatureMatchDump");
        std::filesystem::remove_all("AlignDump");
        mkdir("FeatureMatchDump", 0755);
        mkdir("AlignDump", 0755);
        CMultiExposureHDRProcessFlowOpt ctx;
        TestParams(ctx);
        ctx.m_AlignFilter.bDumpDebug = c.filter;
        ctx.bDebugDumpEnable = c.flow;
        Burst b;
        b.Make(256, 192, 3, 1, {Affine(0, 1, 4, -2, 256, 192), Affine(0, 1, 0, 0, 256, 192), Affine(0, 1, -3, 3, 256, 192)},
               13);
        b.Prepare(ctx, 2);
        ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, 1, 3, 2, b.up, b.down, b.ta, b.fb));
        const bool both = c.filter == 1 && c.flow == 1;
        EXPECT_EQ(exists("FeatureMatchDump/InitFeature.txt"), c.flow == 1);
        EXPECT_EQ(exists("FeatureMatchDump/InitFeature_0_opt.bmp"), c.flow == 1);
        EXPECT_EQ(exists("AlignDump/Algined_1_opt.bmp"), both);
        EXPECT_EQ(exists("AlignDump/AlginedMask_0_opt.bmp"), both);
        EXPECT_EQ(exists("FeatureMatchDump/InitFeature_Lv2_Image0.txt"), both);
    }
    std::ifstream f("FeatureMatchDump/InitFeature.txt");
    std::string first, second;
    std::getline(f, first);
    std::getline(f, second);
    EXPECT_EQ(first, "InitFeature_0");
    EXPECT_EQ(second.rfind("0 [", 0), 0u);
}
