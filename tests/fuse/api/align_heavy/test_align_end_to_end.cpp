// End-to-end alignment: larger synthetic bursts (5 frames; x0.5 / x2 exposures) and the rendered
// real-scene brackets with camera shake, against their true maps.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "XlqTestPaths.h"
#include "tests/fuse/api/align/BurstUtil.h"

using namespace bursttest;

namespace {

// Reprojection targets on every frame: at most 1 px anywhere on a 9 x 9 grid, 0.5 px RMS; on the
// real brackets, a pixel error within 1.2x that of cv::warpAffine with the true map.
constexpr double kMaxErr = 1.0, kRms = 0.5, kPixelRatio = 1.2;

void Report(const char* what, int i, double mx, double rms, double aligned, double base) {
    printf("[align-e2e] %s frame %d: reprojection max %.3f px rms %.3f px; mean|dY| %.3f (baseline %.3f)\n", what, i,
           mx, rms, aligned, base);
}

// Every frame of a synthetic burst against the reference scene at the frame's own exposure.
void CheckSynthetic(CMultiExposureHDRProcessFlowOpt& ctx, const Burst& b, const char* label) {
    const cv::Mat area = CommonArea(b);
    for (int i = 0; i < b.count; ++i) {
        double mx = 0, rms = 0;
        Reprojection(FromCMatrix(ctx.m_AlignFilter.m_HomographyMatrix[i]), b.Expected(i), b.w, b.h, &mx, &rms);
        cv::Mat target;
        b.refY.convertTo(target, CV_8U, b.gains[i]);
        const double aligned = MeanAbsIn(b.Y(i), target, area), before = MeanAbsIn(b.origY[i], target, area);
        Report(label, i, mx, rms, aligned, before);
        EXPECT_LE(mx, kMaxErr) << i;
        EXPECT_LE(rms, kRms) << i;
        if (i == b.ref) continue;
        EXPECT_LE(aligned, 2.0) << i;
        EXPECT_GE(before, 5 * aligned) << i;
    }
}

// The map of centred frame-i coordinates to the reference's that a chained flow applies,
// composed from its pair homographies (frame i + 1 to frame i) in the test.
cv::Matx33d ChainedToReference(const CMultipleImagesAlignFilter& af, int i, int ref) {
    cv::Matx33d m = cv::Matx33d::eye();
    for (int k = i; k < ref; ++k) m = FromCMatrix(af.m_HomographyMatrix[k]).inv() * m;
    for (int k = ref; k < i; ++k) m = m * FromCMatrix(af.m_HomographyMatrix[k]);
    return m;
}

// Runs one of the global flows (chained or reference-anchored) on a burst and checks every
// frame's map: anchored, m_HomographyMatrix[i] against C M^-1 C^-1; chained, the composed pair
// maps against C M C^-1. Returns the mean |dY| of each frame inside the common area and, in
// pixelMaps (when given), the map of frame pixels to reference pixels that the flow applied.
std::vector<double> CheckGlobalFlow(Burst& b, bool anchored, const char* label, cv::Matx33d* pixelMaps = nullptr) {
    CMultiExposureHDRProcessFlowOpt ctx;
    TestParams(ctx);
    CMultipleImagesAlignFilter& af = ctx.m_AlignFilter;
    // Matches sit on whole level-0 pixels and true ones land within about 1.5 px of the true map
    // after refinement, while the brackets' false matches (repeated structure) lie 2 to 5 px off.
    // The 4 px gate lets those into the least-squares refit, which bends the fit by tenths of a
    // pixel over the frame (Desk EV +2, chained: 0.26 px mean over the common area, 1.19x pixel
    // error under OpenCV's warp with that map); a 2 px gate leaves them out.
    af.nRANSACThre[0] = af.nRANSACThre[1] = 2;
    // The flows map every level of a frame's pyramid through the table toward its partner, and
    // the levels above 0 were halved before that. Near clipped highlights the table from a bright
    // frame down is steep (Desk EV +2 to EV 0: about 6 grey levels per level from 240 to 254),
    // so the halved highlight edges come out unlike the partner's: matched to the reference, that
    // frame keeps 35 initial and 31 refined matches (50 and 44 when level 0 is mapped first and
    // then halved). These brackets are small (644 x 872), so the floor is 24 matches, three times
    // the eight unknowns of the fit, instead of the shared 32.
    af.nMinFeatureNum = 24;
    CGrayImage masks[8];
    int32_t range[2] = {0, b.count};
    const bool ok = anchored ? af.GlobalAlignYUV420ToRef(b.frames, b.count, b.ref, masks, range)
                             : af.GlobalAlignYUV420(b.frames, b.count, b.ref, masks, range);
    EXPECT_TRUE(ok) << label;
    EXPECT_EQ(range[0], 0) << label;
    EXPECT_EQ(range[1], b.count) << label;
    const cv::Matx33d C(1, 0, -b.w / 2.0, 0, 1, -b.h / 2.0, 0, 0, 1);
    const cv::Mat area = CommonArea(b);
    std::vector<double> err(b.count, 0.0);
    for (int i = 0; i < b.count; ++i) {
        if (i == b.ref) continue;
        double mx = 0, rms = 0;
        if (anchored)
            Reprojection(FromCMatrix(af.m_HomographyMatrix[i]), b.Expected(i), b.w, b.h, &mx, &rms);
        else
            Reprojection(ChainedToReference(af, i, b.ref), C * b.maps[i] * C.inv(), b.w, b.h, &mx, &rms);
        if (!b.refY.empty()) err[i] = MeanAbsIn(b.Y(i), b.refY, area);
        if (pixelMaps != nullptr)
            pixelMaps[i] = C.inv() *
                           (anchored ? FromCMatrix(af.m_HomographyMatrix[i]).inv() : ChainedToReference(af, i, b.ref)) * C;
        printf("[align-e2e] %s %s frame %d: reprojection max %.3f px rms %.3f px\n", label,
               anchored ? "anchored" : "chained", i, mx, rms);
        EXPECT_LE(mx, kMaxErr) << label << " anchored " << anchored << " frame " << i;
        EXPECT_LE(rms, kRms) << label << " anchored " << anchored << " frame " << i;
    }
    for (int j = 0; j < b.count; ++j) {
        EXPECT_EQ(masks[j].m_nWidth, (b.w + 1) / 2);
        EXPECT_EQ(masks[j].m_nHeight, (b.h + 1) / 2);
    }
    return err;
}

}  // namespace

TEST(AlignEndToEnd, GlobalFlowsOnSyntheticBursts) {
    const int w = 1280, h = 960;
    for (bool anchored : {false, true}) {
        Burst b;
        b.Make(w, h, 5, 2,
               {Affine(0.4, 1.004, 30, -22, w, h), Affine(-0.2, 0.998, 14, 9, w, h, 1e-6, 0), Affine(0, 1, 0, 0, w, h),
                Affine(0.3, 1.002, -18, 12, w, h), Affine(-0.5, 0.996, -36, -25, w, h, 0, -1.5e-6)},
               71);
        const std::vector<double> err = CheckGlobalFlow(b, anchored, "synthetic-5");
        const cv::Mat area = CommonArea(b);
        for (int i = 0; i < b.count; ++i) {
            if (i == b.ref) continue;
            EXPECT_LE(err[i], 2.0) << anchored << " " << i;
            EXPECT_GE(MeanAbsIn(b.origY[i], b.refY, area), 5 * err[i]) << anchored << " " << i;
        }
    }
    // Exposures x0.5 and x2: the flows match the pyramids' histograms themselves.
    for (bool anchored : {false, true}) {
        Burst b;
        b.gains[0] = 0.5;
        b.gains[2] = 2.0;
        b.Make(w, h, 3, 1,
               {Affine(0.3, 1.003, 24, -14, w, h), Affine(0, 1, 0, 0, w, h), Affine(-0.25, 0.997, -18, 10, w, h)}, 73);
        CheckGlobalFlow(b, anchored, "synthetic-gain");
    }
}

TEST(AlignEndToEnd, SyntheticFiveFrames) {
    const int w = 1280, h = 960;
    CMultiExposureHDRProcessFlowOpt ctx;
    TestParams(ctx);
    Burst b;
    b.Make(w, h, 5, 2,
           {Affine(0.4, 1.004, 30, -22, w, h), Affine(-0.2, 0.998, 14, 9, w, h, 1e-6, 0), Affine(0, 1, 0, 0, w, h),
            Affine(0.3, 1.002, -18, 12, w, h), Affine(-0.5, 0.996, -36, -25, w, h, 0, -1.5e-6)},
           71);
    b.Prepare(ctx, 2);
    ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, 2, 5, 2, b.up, b.down, b.ta, b.fb));
    CheckSynthetic(ctx, b, "synthetic-5");
}

TEST(AlignEndToEnd, SyntheticExposuresHalfAndDouble) {
    const int w = 1280, h = 960;
    CMultiExposureHDRProcessFlowOpt ctx;
    TestParams(ctx);
    Burst b;
    b.gains[0] = 0.5;
    b.gains[2] = 2.0;
    b.Make(w, h, 3, 1, {Affine(0.3, 1.003, 24, -14, w, h), Affine(0, 1, 0, 0, w, h), Affine(-0.25, 0.997, -18, 10, w, h)},
           73);
    b.Prepare(ctx, 2);
    ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, 1, 3, 2, b.up, b.down, b.ta, b.fb));
    CheckSynthetic(ctx, b, "synthetic-gain");
}

// The brackets rendered by the quality kit (scripts/install-deps.sh renders them into the build
// folder); without the kit the configuration leaves these cases out.
#ifdef XLQ_BRACKETS_DIR
namespace {

bool ReadNv21(const std::string& path, int w, int h, std::vector<uint8_t>* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->resize((size_t)w * h * 3 / 2);
    f.read((char*)out->data(), (std::streamsize)out->size());
    return (size_t)f.gcount() == out->size();
}

// Loads a bracket's three frames (cut to multiples of 4 from (0, 0)), its true maps and the
// aligned reference frames' luma.
void LoadBracket(const std::string& scene, Burst& b, cv::Mat refY[3], cv::Mat cvAligned[3]) {
    const std::string dir = std::string(XLQ_BRACKETS_DIR) + "/" + scene + "-shift/";
    struct stat st;
    ASSERT_EQ(stat((dir + "gt.txt").c_str(), &st), 0)
        << dir << "gt.txt is missing: scripts/install-deps.sh (run by make test) renders the brackets";
    int W = 0, H = 0;
    {
        std::ifstream bt(dir + "bracket.txt");
        std::string line;
        while (std::getline(bt, line))
            if (line.rfind("size:", 0) == 0) std::istringstream(line.substr(5)) >> W >> H;
    }
    ASSERT_GT(W, 0);
    const char* names[3] = {"ev-2", "ev0", "ev+2"};
    cv::Matx33d maps[3];
    {
        std::ifstream gt(dir + "gt.txt");
        std::string line;
        int k = 0;
        while (std::getline(gt, line) && k < 3) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream is(line);
            std::string name;
            double a[6];
            is >> name >> a[0] >> a[1] >> a[2] >> a[3] >> a[4] >> a[5];
            maps[k++] = cv::Matx33d(a[0], a[1], a[2], a[3], a[4], a[5], 0, 0, 1);
        }
        ASSERT_EQ(k, 3);
    }
    // The pyramid needs sizes divisible by 4: the frames are viewed through a region from (0, 0).
    const int w = W / 4 * 4, h = H / 4 * 4;
    b.w = w;
    b.h = h;
    b.count = 3;
    b.ref = 1;
    std::vector<uint8_t> raw[3], refRaw[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ReadNv21(dir + names[i] + ".nv21.yuv", W, H, &raw[i]));
        ASSERT_TRUE(ReadNv21(dir + "ref/" + names[i] + ".nv21.yuv", W, H, &refRaw[i]));
        ASSERT_TRUE(b.frames[i].AllocateSemiPlanar(w, h));
        b.frames[i].m_nChromaLayout = 0;
        for (int r = 0; r < h; ++r) memcpy(b.frames[i].m_pY + (size_t)r * w, raw[i].data() + (size_t)r * W, (size_t)w);
        for (int r = 0; r < h / 2; ++r)
            memcpy(b.frames[i].m_pUV + (size_t)r * w, raw[i].data() + (size_t)W * H + (size_t)r * W, (size_t)w);
        b.origY[i] = cv::Mat(h, w, CV_8UC1, raw[i].data(), (size_t)W).clone();
        b.maps[i] = maps[i];
        refY[i] = cv::Mat(h, w, CV_8UC1, refRaw[i].data(), (size_t)W).clone();
        cv::Mat full;
        cv::warpAffine(cv::Mat(H, W, CV_8UC1, raw[i].data()), full, cv::Mat(maps[i])(cv::Rect(0, 0, 3, 2)),
                       cv::Size(W, H));
        cvAligned[i] = full(cv::Rect(0, 0, w, h)).clone();
    }
}

void RunBracket(const std::string& scene) {
    Burst b;
    cv::Mat refY[3], cvAligned[3];
    LoadBracket(scene, b, refY, cvAligned);
    if (::testing::Test::HasFatalFailure()) return;
    const int w = b.w, h = b.h;
    CMultiExposureHDRProcessFlowOpt ctx;
    TestParams(ctx);
    b.Prepare(ctx, 2);
    ASSERT_TRUE(ctx.AlignImages(b.frames, b.pyr, 1, 3, 2, b.up, b.down, b.ta, b.fb));
    const cv::Mat area = CommonArea(b);
    for (int i = 0; i < 3; ++i) {
        double mx = 0, rms = 0;
        Reprojection(FromCMatrix(ctx.m_AlignFilter.m_HomographyMatrix[i]), b.Expected(i), w, h, &mx, &rms);
        const double ours = MeanAbsIn(b.Y(i), refY[i], area), theirs = MeanAbsIn(cvAligned[i], refY[i], area);
        Report(scene.c_str(), i, mx, rms, ours, theirs);
        EXPECT_LE(mx, kMaxErr) << scene << " " << i;
        EXPECT_LE(rms, kRms) << scene << " " << i;
        // Against OpenCV's warp with the true map (bilinear, same frame): within 1.2x.
        EXPECT_LE(ours, kPixelRatio * theirs + 1e-9) << scene << " " << i;
    }
}

}  // namespace

// The global flows (their own pyramids and histogram matching) on the same brackets.
void RunBracketGlobalFlows(const std::string& scene) {
    for (bool anchored : {false, true}) {
        Burst b;
        cv::Mat refY[3], cvAligned[3];
        LoadBracket(scene, b, refY, cvAligned);
        if (::testing::Test::HasFatalFailure()) return;
        cv::Matx33d applied[8];
        CheckGlobalFlow(b, anchored, scene.c_str(), applied);
        const cv::Mat area = CommonArea(b);
        for (int i = 0; i < 3; ++i) {
            if (i == b.ref) continue;
            const double ours = MeanAbsIn(b.Y(i), refY[i], area), theirs = MeanAbsIn(cvAligned[i], refY[i], area);
            // The flow's own map through OpenCV's bilinear warp: what the map alone costs, so the
            // flow's YUV420 warp must add next to nothing to it.
            cv::Mat viaCv;
            cv::warpPerspective(b.origY[i], viaCv, cv::Mat(applied[i]), cv::Size(b.w, b.h));
            const double mapOnly = MeanAbsIn(viaCv, refY[i], area);
            printf("[align-e2e] %s global flow (anchored %d) frame %d: mean|dY| %.3f (warpAffine %.3f; the flow's map "
                   "through warpPerspective %.3f)\n",
                   scene.c_str(), anchored, i, ours, theirs, mapOnly);
            EXPECT_LE(ours, kPixelRatio * theirs + 1e-9) << scene << " anchored " << anchored << " frame " << i;
            EXPECT_LE(ours, 1.05 * mapOnly) << scene << " anchored " << anchored << " frame " << i;
        }
    }
}

TEST(AlignEndToEnd, DeskShiftBracket) { RunBracket("Desk"); }
TEST(AlignEndToEnd, StillLifeShiftBracket) { RunBracket("StillLife"); }
TEST(AlignEndToEnd, DeskShiftBracketGlobalFlows) { RunBracketGlobalFlows("Desk"); }
TEST(AlignEndToEnd, StillLifeShiftBracketGlobalFlows) { RunBracketGlobalFlows("StillLife"); }
#endif  // XLQ_BRACKETS_DIR
