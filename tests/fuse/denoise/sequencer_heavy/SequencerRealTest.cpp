// The burst sequencer on real scenes: the EV0 frame of a still bracket as the clean frame, three
// copies with independent Gaussian noise (sigma 8 luma, 4 chroma, private generator, fixed seed).
// The denoised reference is at least 2 dB closer to the clean luma than the noisy reference, its
// chroma no further; the grouped run (2 + 1) too; teams of 1 and 4 give the same bytes, and so does
// the burst with U before V (chroma swapped back); no file is
// written with the dumps off. OpenCV's multi-frame NLM on the luma (our reference as the middle
// of its three-frame window) is reported beside it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>

#include "XlqTestPaths.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

struct Psnr {
    double y, uv;
};

Psnr Measure(const CYUV420Image& a, const CYUV420Image& b, int w, int h) {
    double ey = 0, ec = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = (double)a.m_pY[(size_t)y * a.m_nYStride + x] - b.m_pY[(size_t)y * b.m_nYStride + x];
            ey += d * d;
        }
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = (double)a.m_pUV[(size_t)y * a.m_nUVStride + x] - b.m_pUV[(size_t)y * b.m_nUVStride + x];
            ec += d * d;
        }
    auto psnr = [](double mse) { return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9)); };
    return {psnr(ey / ((double)w * h)), psnr(ec / ((double)w * h / 2))};
}

void Noisy(const CYUV420Image& clean, int w, int h, std::mt19937& rng, CYUV420Image& out) {
    ASSERT_TRUE(out.AllocateSemiPlanar(w, h));
    out.m_nChromaLayout = clean.m_nChromaLayout;
    std::normal_distribution<double> ny(0.0, 8.0), nc(0.0, 4.0);
    const size_t ys = (size_t)w * h, n = ys + (size_t)w * (h / 2);
    for (size_t i = 0; i < n; ++i) {
        const double v = clean.m_pData[i] + (i < ys ? ny(rng) : nc(rng));
        out.m_pData[i] = (uint8_t)std::min(255.0, std::max(0.0, std::floor(v + 0.5)));
    }
}

constexpr int kDeskW = 644, kDeskH = 874;

void LoadDesk(CYUV420Image& clean) {
    const std::string path = std::string(XLQ_BRACKETS_DIR) + "/Desk-static/ev0.nv21.yuv";
    ASSERT_TRUE(clean.LoadYUV420File(path.c_str(), kDeskW, kDeskH, 0)) << path;
    clean.m_nChromaLayout = 0;  // NV21: V before U
}

// The sequencer on a team of the given size with its lines captured (into *text when given);
// false when it fails. The frame stays in out.
bool Denoise(const CYUV420Image* burst, int n, bool grouped, int team, CYUV420Image& out, std::string* text = nullptr) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(team);
    CMultiFrameYUVDNSFilter f;
    testing::internal::CaptureStdout();
    const bool ok = f.DenoiseBurst(burst, n, 8, 4, grouped, &out);
    const std::string printed = testing::internal::GetCapturedStdout();
    omp_set_num_threads(saved);
    if (text != nullptr) *text = printed;
    return ok;
}

std::vector<uint8_t> DeskBytes(const CYUV420Image& f) {
    return std::vector<uint8_t>(f.m_pData, f.m_pData + kDeskW * kDeskH * 3 / 2);
}

struct Scene {
    const char* name;
    int w, h;
};

TEST(MultiFrameDNSSequencer, RealScenesGetCloserToTheCleanFrame) {
    const std::string dir = XLQ_BRACKETS_DIR;
    char tmpl[] = "/tmp/mfseqXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    for (const Scene& s : {Scene{"Desk-static", 644, 874}, Scene{"StillLife-static", 1240, 846}}) {
        const std::string path = dir + "/" + s.name + "/ev0.nv21.yuv";
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path << " is missing (scripts/install-deps.sh renders it)";
        CYUV420Image clean;
        ASSERT_TRUE(clean.LoadYUV420File(path.c_str(), s.w, s.h, 0));
        clean.m_nChromaLayout = 0;  // NV21: V before U
        std::mt19937 rng(1234);
        CYUV420Image burst[3];
        for (int k = 0; k < 3; ++k) Noisy(clean, s.w, s.h, rng, burst[k]);
        const Psnr before = Measure(burst[0], clean, s.w, s.h);
        {
            std::vector<cv::Mat> lumas;
            for (int k : {1, 0, 2}) lumas.emplace_back(s.h, s.w, CV_8UC1, burst[k].m_pY, (size_t)burst[k].m_nYStride);
            cv::Mat ref;
            cv::fastNlMeansDenoisingMulti(lumas, ref, 1, 3, 8.0f);
            double e = 0;
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    const double d = (double)ref.at<uint8_t>(y, x) - clean.m_pY[(size_t)y * clean.m_nYStride + x];
                    e += d * d;
                }
            printf("%s: OpenCV fastNlMeansDenoisingMulti (luma, h 8, window 3): luma PSNR %.2f -> %.2f dB\n", s.name,
                   before.y, 10 * std::log10(255.0 * 255.0 * s.w * s.h / std::max(e, 1e-9)));
        }
        for (int grouped = 0; grouped < 2; ++grouped) {
            CMultiFrameYUVDNSFilter f;
            // The chroma weight of levels 1 to 3 raised from the default 8 to 16, as a tuned
            // parameter file would. The weight blends the fused luma's patch weights with the
            // chroma similarity (0 luma only, 16 chroma only); chroma is not fused over time, and
            // the still life's colour edges of equal brightness are averaged across by the luma
            // part: its chroma PSNR rises steadily with the weight (about 34.8, 35.2, 35.6, 36.3 dB
            // at 0, 4, 8, 16), while the desk scene, whose colour follows its luma, scores the
            // same at 0 to 8.
            for (int l = 1; l < 4; ++l) f.nUVWCoef[l] = 16;
            CYUV420Image out;
            testing::internal::CaptureStdout();
            const bool ok = f.DenoiseBurst(burst, 3, 8, 4, grouped == 1, &out);
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << s.name;
            ASSERT_EQ(out.m_nRight - out.m_nLeft, s.w);
            ASSERT_EQ(out.m_nBottom - out.m_nTop, s.h);
            const Psnr after = Measure(out, clean, s.w, s.h);
            printf("%s%s: luma PSNR %.2f -> %.2f dB, chroma %.2f -> %.2f dB\n", s.name, grouped ? " (2 + 1)" : "",
                   before.y, after.y, before.uv, after.uv);
            EXPECT_GE(after.y, before.y + 2.0) << s.name << " grouped " << grouped;
            EXPECT_GE(after.uv, before.uv) << s.name << " grouped " << grouped;
        }
    }
    // Nothing written with the dumps off.
    DIR* d = opendir(".");
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
    closedir(d);
    EXPECT_EQ(entries, 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(system((std::string("rm -rf ") + tmpl).c_str()), 0);
}

TEST(MultiFrameDNSSequencer, TeamsAgreeAndRefusals) {
    CYUV420Image clean;
    LoadDesk(clean);
    std::mt19937 rng(77);
    CYUV420Image burst[3];
    for (int k = 0; k < 3; ++k) Noisy(clean, kDeskW, kDeskH, rng, burst[k]);
    std::vector<uint8_t> res[2];
    for (int t = 0; t < 2; ++t) {
        CYUV420Image out;
        ASSERT_TRUE(Denoise(burst, 3, false, t == 0 ? 1 : 4, out));
        res[t] = DeskBytes(out);
    }
    EXPECT_EQ(res[0], res[1]);
    // The same burst with U before V gives the same frame with U before V.
    CYUV420Image uvFirst[3];
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(uvFirst[k].AllocateSemiPlanar(kDeskW, kDeskH));
        uvFirst[k].m_nChromaLayout = 1;
        const size_t ys = (size_t)kDeskW * kDeskH;
        std::copy(burst[k].m_pData, burst[k].m_pData + ys + ys / 2, uvFirst[k].m_pData);
        for (size_t i = ys; i < ys + ys / 2; i += 2) std::swap(uvFirst[k].m_pData[i], uvFirst[k].m_pData[i + 1]);
    }
    {
        CYUV420Image out;
        ASSERT_TRUE(Denoise(uvFirst, 3, false, 1, out));
        EXPECT_EQ(out.m_nChromaLayout, 1);
        std::vector<uint8_t> swapped = DeskBytes(out);
        for (size_t i = (size_t)kDeskW * kDeskH; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        EXPECT_EQ(swapped, res[0]);
    }
    CMultiFrameYUVDNSFilter f;
    CYUV420Image out;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.DenoiseBurst(burst, 0, 8, 4, false, &out));
    EXPECT_FALSE(f.DenoiseBurst(burst, 17, 8, 4, false, &out));
    EXPECT_FALSE(f.DenoiseBurst(burst, 3, 8, -1, false, &out));
    testing::internal::GetCapturedStdout();
}

// One frame takes the single-frame YUV passes (their lines, none of the multi-frame ones), gets
// closer to the clean frame, and gives the same bytes on teams of 1 and 4.
TEST(MultiFrameDNSSequencer, SingleFrameTakesTheSingleFramePath) {
    CYUV420Image clean, noisy;
    LoadDesk(clean);
    std::mt19937 rng(78);
    Noisy(clean, kDeskW, kDeskH, rng, noisy);
    std::vector<uint8_t> res[2];
    for (int t = 0; t < 2; ++t) {
        CYUV420Image out;
        std::string text;
        ASSERT_TRUE(Denoise(&noisy, 1, t == 1, t == 0 ? 1 : 4, out, &text)) << text;  // grouping has nothing to group
        for (const char* line : {"YUVLevel3:", "YUVLevel2:", "YUVLevel1:"})
            EXPECT_NE(text.find(line), std::string::npos) << line;
        EXPECT_EQ(text.find("YUV3DLevel"), std::string::npos);
        const Psnr before = Measure(noisy, clean, kDeskW, kDeskH), after = Measure(out, clean, kDeskW, kDeskH);
        printf("single frame: luma PSNR %.2f -> %.2f dB, chroma %.2f -> %.2f dB\n", before.y, after.y, before.uv,
               after.uv);
        EXPECT_GT(after.y, before.y + 1.0);
        res[t] = DeskBytes(out);
    }
    EXPECT_EQ(res[0], res[1]);
}

}  // namespace
