// Ghost stages end to end on rendered brackets: decomposition, ghost map, post-processing,
// regions, paste, low-frequency completion and the weight pyramid, with the ghost keys and the
// ghost level of the shipped quality parameter text (and, on one scene, the library defaults).
// The moving-object brackets are checked against their ground-truth footprint; the static
// brackets must find no ghost and leave the weights exactly as without the ghost stages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "fuse/fusion/BuildWeight.h"
#include "fuse/fusion/Decomposition.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/ghost/GhostRenderStages.h"
#include "tests/fuse/fusion/decomposition_arrays.h"
#include "tests/CaptureGuard.h"

namespace {

// The shipped parameter text as section -> key -> value ("key=value;" lines under a class line).
struct ShippedKeys {
    std::map<std::string, std::map<std::string, int32_t>> sections;
    bool Load(const std::string& path) {
        std::ifstream f(path);
        std::string line, section;
        while (std::getline(f, line)) {
            const size_t eq = line.find('='), semi = line.find(';');
            if (eq == std::string::npos || semi == std::string::npos || semi < eq) {
                if (!line.empty() && line[0] == 'C') section = line.substr(0, line.find_first_of(" \t\r"));
                continue;
            }
            sections[section][line.substr(0, eq)] = (int32_t)std::stol(line.substr(eq + 1, semi - eq - 1));
        }
        return sections.count("CMultiExposureHDRProcessFlow") != 0 && sections.count("CGhostProcessFilter") != 0;
    }
    int32_t Flow(const std::string& key) const { return sections.at("CMultiExposureHDRProcessFlow").at(key); }
    void Vec(const std::string& key, int32_t* out, int n) const {
        for (int i = 0; i < n; ++i) out[i] = Flow(key + "_" + std::to_string(i));
    }
    // The ghost filter's own keys, set by name as the filter's loader does.
    bool ApplyTo(CGhostProcessFilter* g) const {
        for (const auto& kv : sections.at("CGhostProcessFilter"))
            if (!g->m_ParamList.SetItemValue(kv.first.c_str(), kv.second)) return false;
        return true;
    }
    // The region, paste and weight keys that the render driver copies from its flow keys, each
    // field named as its key.
#define KEY(field) p->field = Flow(#field)
#define KEYS(field, n) Vec(#field, p->field, n)
    void Fill(GhostRegionParams* p) const {
        KEY(nMinConnectAreaPer);
        KEY(nGhostLimitPerTh);
        KEY(nMaxGhostRegionNum);
        KEY(bGhostRefineFillHole);
        KEY(nOverExposureThres);
        KEY(nUnderExposureThres);
        KEY(bSimpleGhostEmbeddingWeight);
        KEYS(nSimpleGhostEmbeddingOPRateThres, 3);
        KEYS(nSimpleGhostEmbeddingUDRateThres, 3);
        KEYS(nSimpleGhostEmbeddingTotalRateThres, 3);
        KEYS(nSimpleGhostEmbeddingOPWeight, 3);
        KEYS(nSimpleGhostEmbeddingUDWeight, 3);
        KEY(nSimpleGhostEmbeddingWeightIgnoreThres);
        KEY(nOverExposureNumDropThres);
        KEY(nUnderExposureNumDropThres);
        KEY(bDropGhostUD);
        KEY(bDropGhostOP);
    }
    void Fill(BuildWeightParams* p) const {
        KEY(nGhostRefBoostRate);
        KEY(nGhostRefBoostSaturated);
        KEY(nGhostRefBoostDark);
        KEY(bSatRegRefSet);
        KEY(nGhostPasteImage);
        KEYS(nGhostHistogramMapTransit, 2);
        KEY(nGhostBoxFilterSmoothSize);
    }
    void Fill(GhostPasteParams* p) const {
        KEYS(nGhostHistogramMapAverageRange, 2);
        KEYS(nGhostHistogramMapStepThres, 2);
        KEYS(nGhostHistogramMapTransit, 2);
    }
#undef KEY
#undef KEYS
};

const ShippedKeys& Keys() {
    static ShippedKeys keys;
    static const bool loaded = keys.Load(XLQ_QUALITY_PARAMS);
    EXPECT_TRUE(loaded) << "cannot read the shipped parameter text " << XLQ_QUALITY_PARAMS;
    return keys;
}

int GhostLevel(bool shipped) { return shipped ? Keys().Flow("nDownScaleLevel_Ghost") : 1; }

// One bracket scene with the keys it runs under.
struct Case {
    const char* scene;
    bool shipped;
};

struct Bracket {
    int W = 0, H = 0, w = 0, h = 0;
    std::vector<uint8_t> raw[3];
    bool Load(const std::string& dir) {
        struct stat st;
        if (stat((dir + "bracket.txt").c_str(), &st) != 0) return false;
        std::ifstream bt(dir + "bracket.txt");
        std::string line;
        while (std::getline(bt, line))
            if (line.rfind("size:", 0) == 0) std::istringstream(line.substr(5)) >> W >> H;
        if (W <= 0 || H <= 0) return false;
        w = W / 8 * 8, h = H / 8 * 8;
        const char* names[3] = {"ev-2", "ev0", "ev+2"};
        for (int i = 0; i < 3; ++i) {
            std::ifstream f(dir + names[i] + ".nv21.yuv", std::ios::binary);
            raw[i].resize((size_t)W * H * 3 / 2);
            f.read((char*)raw[i].data(), (std::streamsize)raw[i].size());
            if ((size_t)f.gcount() != raw[i].size()) return false;
        }
        return true;
    }
    // The frames view the top-left w x h of each file (rows W bytes apart, V/U chroma).
    void View(DecompositionStore* s) {
        for (int e = 0; e < 3; ++e)
            s->UsePlanes(e, raw[e].data(), W, raw[e].data() + (size_t)W * H, W, w, h, 0);
    }
};

// Everything one render keeps from the ghost stages to the weight pyramid.
struct Render {
    DecompositionStore A;
    CGaussianPyramid2 k;
    CGhostProcessFilter ghost;
    CRegionLabeler labels;
    CGrayImage map, GhostLabel, IgnoreEVMMask, YLFTop[8];
    int32_t d2b[8 * 768] = {}, b2d[8 * 768] = {};
    int32_t hist[8][256] = {}, lut[8][256] = {};
    std::vector<int32_t> refs;
    bool deghost = false;
    CBasicImageArray<unsigned char> WP[16];
    cv::Mat detected;
    cv::Mat marks;  // exposures with a non-zero label weight per pixel, right after the paste

    // shipped: the keys and ghost level of the shipped text; otherwise the library defaults at
    // ghost level 1.
    void Run(Bracket& b, bool ghostStages, bool shipped) {
        const ShippedKeys& keys = Keys();
        const int level = GhostLevel(shipped);
        DecompositionParams p;
        b.View(&A);
        ASSERT_TRUE(DownScaleImageHFByte(&k, p, A.View8(), level, 3));
        ASSERT_TRUE(DownScaleImageHFLastByte(&k, p, A.View8(), level, 3));
        ExposureWeightParams wp;
        ASSERT_TRUE(BuildWeightLUT(wp, 3, 1, lut));
        const int gw = A.GhostLevelRGB[0].m_nWidth, gh = A.GhostLevelRGB[0].m_nHeight;
        deghost = ghostStages;
        if (ghostStages) {
            if (shipped) {
                ASSERT_TRUE(keys.ApplyTo(&ghost));
            }
            xlqtest::StdoutCapture capture1;
            ASSERT_TRUE(ghost.DetectGhostCorrelation(A.GhostLevelRGB, d2b, b2d, 3, &map));
            ghost.GhostMapPostProcess(&map);
            detected = cv::Mat(gh, gw, CV_8U, map.m_pData).clone();
            GhostRegionParams rp;
            if (shipped) keys.Fill(&rp);
            const int32_t ev[3] = {-2, 0, 2};
            ASSERT_TRUE(GhostFindRefAndDropImage(rp, &labels, A.GhostLevelRGB, &map, &GhostLabel, &IgnoreEVMMask,
                                                 ev, 3, 1, hist, lut, &deghost, &refs));
            if (deghost) {
                GhostPasteParams pp;
                if (shipped) keys.Fill(&pp);
                ASSERT_TRUE(GhostPasteImage(pp, A.GhostLevelRGB, A.LabelWeight, GhostLabel, IgnoreEVMMask, d2b,
                                            b2d, 3));
                marks = cv::Mat::zeros(gh, gw, CV_8U);
                for (int e = 0; e < 3; ++e)
                    for (int i = 0; i < gw * gh; ++i) marks.data[i] += A.LabelWeight[e].m_pData[i] != 0;
            }
            capture1.Take();
        }
        if (GhostLabel.m_pData == nullptr) {
            ASSERT_TRUE(GhostLabel.Allocate(gw, gh, 1));
            memset(GhostLabel.m_pData, 0, (size_t)gw * gh);
        }
        int top = -1;
        ASSERT_TRUE(DownScaleImageLFYByte(&k, p, YLFTop, A.GhostLevelY, A.YHFPyramid, A.UVLFPyramid,
                                          A.GhostLevelRGB, level, 3, deghost ? 1 : 0, &top));
        BuildWeightParams bp;
        if (shipped) keys.Fill(&bp);
        BuildWeightInputs in;
        in.WeightLevelY = A.WeightLevelY;
        in.GhostLevelY = A.GhostLevelY;
        in.ExposureWeightLUT = lut;
        in.GhostLabel = &GhostLabel;
        in.LabelWeight = A.LabelWeight;
        int dom = -1, levels = -1;
        ASSERT_TRUE(BuildWeight(&k, bp, in, WP, 3, 3, 1, &dom, 0, deghost, level, false, 1, &levels));
    }
};

// Ground-truth footprint at the ghost level: a block is moving when any of its pixels is.
cv::Mat TruthAtGhostLevel(const std::string& dir, int w, int h, int gw, int gh, int level) {
    cv::Mat m = cv::imread(dir + "ghost_mask.png", cv::IMREAD_GRAYSCALE);
    if (m.empty()) return m;
    m = m(cv::Rect(0, 0, w, h)) > 0;
    const int block = 1 << (level + 1);
    cv::Mat out = cv::Mat::zeros(gh, gw, CV_8U);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (m.at<uint8_t>(y, x)) out.at<uint8_t>(std::min(y / block, gh - 1), std::min(x / block, gw - 1)) = 255;
    return out;
}

}  // namespace

class GhostEndToEnd : public testing::TestWithParam<Case> {};

TEST_P(GhostEndToEnd, MovingObjectIsOneRegionTakenFromOneExposure) {
    const Case c = GetParam();
    const std::string dir = std::string(XLQ_BRACKETS_DIR) + "/" + c.scene + "-motion/";
    Bracket b;
    ASSERT_TRUE(b.Load(dir)) << "bracket folder missing or incomplete: " << dir << " (scripts/install-deps.sh renders it)";
    Render r;
    r.Run(b, true, c.shipped);
    const int gw = r.detected.cols, gh = r.detected.rows;
    const cv::Mat truth = TruthAtGhostLevel(dir, b.w, b.h, gw, gh, GhostLevel(c.shipped));
    ASSERT_FALSE(truth.empty());
    const int area = cv::countNonZero(truth);
    ASSERT_GT(area, 0);
    const int covered = cv::countNonZero(r.detected & truth);
    cv::Mat near;
    cv::dilate(truth, near, cv::getStructuringElement(cv::MORPH_RECT, {5, 5}));
    const int background = gw * gh - cv::countNonZero(near);
    const int falseMarks = cv::countNonZero(r.detected & ~near);
    EXPECT_GE(covered * 10, area * 9) << covered << " of " << area;
    printf("%s: ghost coverage %d of %d, background marks %d of %d\n", c.scene, covered, area, falseMarks,
           background);
    EXPECT_LT(falseMarks * 100, background) << falseMarks << " of " << background;

    // Each moving component lies in one region of the (hole-filled) map, with one label > 0.
    ASSERT_TRUE(r.deghost);
    const cv::Mat filled(gh, gw, CV_8U, r.map.m_pData);
    cv::Mat regions, parts;
    cv::connectedComponents(filled, regions, 8, CV_32S);
    const int nParts = cv::connectedComponents(truth, parts, 8, CV_32S);
    const cv::Mat label(gh, gw, CV_8U, r.GhostLabel.m_pData);
    for (int part = 1; part < nParts; ++part) {
        int region = -1, value = -1;
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x) {
                if (parts.at<int>(y, x) != part || !filled.at<uint8_t>(y, x)) continue;
                const int reg = regions.at<int>(y, x), v = label.at<uint8_t>(y, x);
                if (region < 0) region = reg, value = v;
                EXPECT_EQ(reg, region) << "component " << part << " at " << x << "," << y;
                EXPECT_EQ(v, value) << "component " << part << " at " << x << "," << y;
            }
        EXPECT_GT(value, 0) << "component " << part;
        // With the shipped keys the region keeps the reference exposure (label 2): the moving
        // object stays where the reference frame shows it.
        if (c.shipped) {
            EXPECT_EQ(value, 2) << "component " << part;
        }
    }
    // The label weights mark exactly one exposure on every labelled pixel and none elsewhere.
    ASSERT_FALSE(r.marks.empty());
    for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x) ASSERT_EQ(r.marks.at<uint8_t>(y, x), label.at<uint8_t>(y, x) ? 1 : 0);
}

TEST_P(GhostEndToEnd, StaticBracketFindsNoGhostAndKeepsTheWeights) {
    const Case c = GetParam();
    const std::string dir = std::string(XLQ_BRACKETS_DIR) + "/" + c.scene + "-static/";
    Bracket b;
    ASSERT_TRUE(b.Load(dir)) << "bracket folder missing or incomplete: " << dir << " (scripts/install-deps.sh renders it)";
    Render with, without;
    with.Run(b, true, c.shipped);
    without.Run(b, false, c.shipped);
    EXPECT_FALSE(with.deghost);
    for (int l = 0; l < 16; ++l) {
        const auto& a = with.WP[l];
        const auto& o = without.WP[l];
        ASSERT_EQ(a.m_pData == nullptr, o.m_pData == nullptr) << l;
        if (a.m_pData == nullptr) continue;
        ASSERT_EQ(a.m_nWidth, o.m_nWidth);
        ASSERT_EQ(a.m_nHeight, o.m_nHeight);
        for (int y = 0; y < a.m_nHeight; ++y)
            ASSERT_EQ(memcmp(a.GetRow(y), o.GetRow(y), (size_t)a.m_nWidth * a.m_nDim), 0) << "level " << l;
    }
}

// Both scenes with the shipped keys; StillLife also with the library defaults (on Desk the
// defaults mark clipped window glass and the book edge, which the shipped opening and least
// region size remove).
INSTANTIATE_TEST_SUITE_P(Scenes, GhostEndToEnd,
                         testing::Values(Case{"Desk", true}, Case{"StillLife", true}, Case{"StillLife", false}),
                         [](const testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.scene) + (i.param.shipped ? "Shipped" : "Defaults");
                         });
