// Match dumps of the pair homography: with both dump switches on, the initial and the refined
// matches are written as two marked pictures and a text list per stage. The files are read back
// and checked against the scene's known shift and the drawing rule (plus marks of arm 4, colour
// step 8: pair k gets (8k, 16k, 255 - 24k) modulo 256).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "AlignTestUtil.h"

namespace matchdumptest {

struct Pair {
    int ax, ay, bx, by;
};

// Lines "%d [%d %d] [%d %d]"; false on any line of another shape or an index out of order.
bool ReadMatchList(const std::string& path, std::vector<Pair>* out) {
    std::ifstream f(path);
    if (!f) return false;
    std::string line;
    int expect = 0;
    while (std::getline(f, line)) {
        int k;
        Pair p;
        char tail;
        if (sscanf(line.c_str(), "%d [%d %d] [%d %d]%c", &k, &p.ax, &p.ay, &p.bx, &p.by, &tail) != 5) return false;
        if (k != expect++) return false;
        out->push_back(p);
    }
    return true;
}

int CountAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

using namespace aligntest;

TEST(PairMatchDump, InitialAndRefinedMatchesAreWrittenAsPicturesAndLists) {
    const int w = 320, h = 240, dx = 6, dy = -3, L = 2;
    const cv::Mat scene = TexturedScene(w + 80, h + 80, 33, 500);
    std::vector<CGrayImage> pyr((L + 1) * kAlignMaxFrames);
    ToGray(scene(cv::Rect(40, 40, w, h)).clone(), &pyr[0]);
    ToGray(scene(cv::Rect(40 - dx, 40 - dy, w, h)).clone(), &pyr[1]);
    BuildLevels(pyr.data(), 0, L);
    BuildLevels(pyr.data(), 1, L);

    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    af.nMinFeatureNum = 16;
    af.bRefineMatchEnable = 1;
    std::vector<FeaturePoint> fa(8192), fb(8192);
    int32_t na = 0, nb = 0;
    ASSERT_TRUE(af.DetectPyramidFeatures(pyr.data(), 0, L, 0, 0, w >> L, h >> L, fa.data(), &na, 8192));
    ASSERT_TRUE(af.DetectPyramidFeatures(pyr.data(), 1, L, 0, 0, w >> L, h >> L, fb.data(), &nb, 8192));
    ASSERT_GT(na, 16);
    ASSERT_GT(nb, 16);

    // Dumps go to "FeatureMatchDump/" under the working directory: run in a scratch folder.
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xlqmatchdumpXXXXXX";
    std::vector<char> dirBuf(tmpl.begin(), tmpl.end());
    dirBuf.push_back('\0');
    ASSERT_NE(mkdtemp(dirBuf.data()), nullptr);
    const std::string dir = dirBuf.data();
    ASSERT_EQ(mkdir((dir + "/FeatureMatchDump").c_str(), 0700), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);

    snprintf(af.m_szPairName, sizeof af.m_szPairName, "%s", "P0_1");
    af.bDumpDebug = 1;
    af.m_bFlowDumpEnable = 1;
    CMatrix H(3, 3);
    testing::internal::CaptureStdout();
    const bool ok = af.FeatureMatchHomography(pyr.data(), 0, 1, fa.data(), na, fb.data(), nb, H);
    const std::string printed = testing::internal::GetCapturedStdout();
    const bool back = chdir(cwd) == 0;

    // Read every file before asserting, then remove them.
    const std::string fm = dir + "/FeatureMatchDump/";
    std::vector<Pair> init, fin;
    const bool initOk = ReadMatchList(fm + "InitMatch_P0_1.txt", &init);
    const bool finOk = ReadMatchList(fm + "FinalMatch_P0_1.txt", &fin);
    const cv::Mat init1 = cv::imread(fm + "InitMatch_P0_1_1_opt.bmp", cv::IMREAD_UNCHANGED);
    const cv::Mat init2 = cv::imread(fm + "InitMatch_P0_1_2_opt.bmp", cv::IMREAD_UNCHANGED);
    const cv::Mat fin1 = cv::imread(fm + "FinalMatch_P0_1_1_opt.bmp", cv::IMREAD_UNCHANGED);
    const cv::Mat fin2 = cv::imread(fm + "FinalMatch_P0_1_2_opt.bmp", cv::IMREAD_UNCHANGED);
    for (const char* f : {"InitMatch_P0_1.txt", "FinalMatch_P0_1.txt", "InitMatch_P0_1_1_opt.bmp",
                          "InitMatch_P0_1_2_opt.bmp", "FinalMatch_P0_1_1_opt.bmp", "FinalMatch_P0_1_2_opt.bmp"})
        remove((fm + f).c_str());
    rmdir(fm.c_str());
    rmdir(dir.c_str());
    ASSERT_TRUE(back);
    ASSERT_TRUE(ok) << printed;

    // The lists hold as many pairs as the matcher reported, in order.
    const int nInit = CountAfter(printed, "FindInitMatchPair P0_1: ");
    const int nFinal = CountAfter(printed, "Final Match Pair=");
    ASSERT_TRUE(initOk);
    ASSERT_TRUE(finOk);
    ASSERT_GE(nInit, 16);
    EXPECT_EQ((int)init.size(), nInit);
    EXPECT_EQ((int)fin.size(), nFinal);
    ASSERT_FALSE(fin.empty());
    // Each pair joins a point of frame 0 to one of frame 1 about the scene's shift away; after the
    // refinement every pair agrees with it to a pixel.
    int close = 0;
    for (const Pair& p : init) close += std::abs(p.bx - p.ax - dx) <= 4 && std::abs(p.by - p.ay - dy) <= 4;
    EXPECT_GE(close * 10, (int)init.size() * 8) << close << " of " << init.size();
    for (const Pair& p : fin) {
        EXPECT_LE(std::abs(p.bx - p.ax - dx), 1) << p.ax << "," << p.ay << " -> " << p.bx << "," << p.by;
        EXPECT_LE(std::abs(p.by - p.ay - dy), 1);
    }

    // Pictures: level-0 size, the frame's gray in all three channels away from the marks, and the
    // last pair's colour at its own point (drawn last, nothing covers it).
    struct Pic {
        const cv::Mat* m;
        const std::vector<Pair>* list;
        int frame;
    };
    const Pic pics[] = {{&init1, &init, 0}, {&init2, &init, 1}, {&fin1, &fin, 0}, {&fin2, &fin, 1}};
    for (const Pic& p : pics) {
        ASSERT_FALSE(p.m->empty());
        ASSERT_EQ(p.m->cols, w);
        ASSERT_EQ(p.m->rows, h);
        ASSERT_EQ(p.m->type(), CV_8UC3);
        const cv::Mat gray = ToMat(pyr[p.frame]);
        std::vector<cv::Point> pts;
        for (const Pair& q : *p.list) pts.push_back(p.frame == 0 ? cv::Point(q.ax, q.ay) : cv::Point(q.bx, q.by));
        cv::Mat marked(h, w, CV_8UC1, cv::Scalar(0));
        for (const cv::Point& q : pts)
            for (int t = -4; t <= 4; ++t) {
                const int mx = std::min(std::max(q.x + t, 0), w - 1), my = std::min(std::max(q.y + t, 0), h - 1);
                const int qx = std::min(std::max(q.x, 0), w - 1), qy = std::min(std::max(q.y, 0), h - 1);
                marked.at<uint8_t>(qy, mx) = 1;
                marked.at<uint8_t>(my, qx) = 1;
            }
        int unmarked = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (marked.at<uint8_t>(y, x)) continue;
                const cv::Vec3b v = p.m->at<cv::Vec3b>(y, x);
                const uint8_t g = gray.at<uint8_t>(y, x);
                ASSERT_TRUE(v[0] == g && v[1] == g && v[2] == g) << "frame " << p.frame << " (" << x << ", " << y << ")";
                ++unmarked;
            }
        EXPECT_GT(unmarked, w * h / 2);
        const int k = (int)pts.size() - 1;
        const int c0 = (k * 8) & 255, c1 = (2 * c0) & 255, c2 = (255 - 3 * k * 8) & 255;
        const cv::Point last(std::min(std::max(pts[k].x, 0), w - 1), std::min(std::max(pts[k].y, 0), h - 1));
        const cv::Vec3b v = p.m->at<cv::Vec3b>(last);
        EXPECT_EQ(v[0], c0) << "frame " << p.frame;
        EXPECT_EQ(v[1], c1);
        EXPECT_EQ(v[2], c2);
    }
}

TEST(PairMatchDump, NothingIsWrittenUnlessBothSwitchesAreOn) {
    const int w = 320, h = 240, L = 2;
    const cv::Mat scene = TexturedScene(w + 80, h + 80, 33, 500);
    std::vector<CGrayImage> pyr((L + 1) * kAlignMaxFrames);
    ToGray(scene(cv::Rect(40, 40, w, h)).clone(), &pyr[0]);
    ToGray(scene(cv::Rect(37, 41, w, h)).clone(), &pyr[1]);
    BuildLevels(pyr.data(), 0, L);
    BuildLevels(pyr.data(), 1, L);
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    af.nMinFeatureNum = 16;
    std::vector<FeaturePoint> fa(8192), fb(8192);
    int32_t na = 0, nb = 0;
    ASSERT_TRUE(af.DetectPyramidFeatures(pyr.data(), 0, L, 0, 0, w >> L, h >> L, fa.data(), &na, 8192));
    ASSERT_TRUE(af.DetectPyramidFeatures(pyr.data(), 1, L, 0, 0, w >> L, h >> L, fb.data(), &nb, 8192));

    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xlqmatchdumpXXXXXX";
    std::vector<char> dirBuf(tmpl.begin(), tmpl.end());
    dirBuf.push_back('\0');
    ASSERT_NE(mkdtemp(dirBuf.data()), nullptr);
    const std::string dir = dirBuf.data();
    ASSERT_EQ(mkdir((dir + "/FeatureMatchDump").c_str(), 0700), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    snprintf(af.m_szPairName, sizeof af.m_szPairName, "%s", "Q");
    af.bDumpDebug = 1;  // the filter's own switch alone
    af.m_bFlowDumpEnable = 0;
    CMatrix H(3, 3);
    testing::internal::CaptureStdout();
    const bool ok = af.FeatureMatchHomography(pyr.data(), 0, 1, fa.data(), na, fb.data(), nb, H);
    const std::string printed = testing::internal::GetCapturedStdout();
    const bool back = chdir(cwd) == 0;
    const bool anyFile = access((dir + "/FeatureMatchDump/InitMatch_Q.txt").c_str(), F_OK) == 0 ||
                         access((dir + "/FeatureMatchDump/InitMatch_Q_1_opt.bmp").c_str(), F_OK) == 0;
    rmdir((dir + "/FeatureMatchDump").c_str());
    rmdir(dir.c_str());
    ASSERT_TRUE(back);
    ASSERT_TRUE(ok) << printed;  // the matches were found, so only the switch kept them unwritten
    EXPECT_FALSE(anyFile);
}

}  // namespace matchdumptest
