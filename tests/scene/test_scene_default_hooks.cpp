// Default operations of the scene detector's filter classes, run on classes that override
// only what they must: the parameter hooks of CFilter and of the decision flow, and the
// empty per-line, start and end hooks of the raw-pipeline filter frames.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SceneTestUtil.h"
#include "scene/CfaImage.h"
#include "scene/HdrMode.h"
#include "scene/SceneFilter.h"

using namespace xlqscene;

namespace {

// Overrides only the filter name: the parameter hooks are CFilter's own.
class BareHookFilter : public CFilter {
public:
    void CreateFilter() override { SetFilterName("BareHookFilter"); }
};

// Declares two items but keeps CFilter's UpdateInternalParameter.
class DeclaringHookFilter : public CFilter {
public:
    void CreateFilter() override { SetFilterName("DeclaringHookFilter"); }
    bool InitParamList() override {
        bool ok = m_ParamList.Add("nLow", &low, -5, 5);
        low = 1;
        ok = m_ParamList.Add("nHigh", &high, 0, 1000) && ok;
        high = 500;
        return ok;
    }
    int32_t low = 0, high = 0;
};

// A flow with a bare child, keeping CFilter's InitParamList for itself.
class BareHookFlow : public CMultiFilterProcessFlow {
public:
    void CreateFilter() override { SetFilterName("BareHookFlow"); }
    bool CreateFilterList() override {
        if (!child.Initialize()) return false;
        AddFilter(&child, nullptr);
        return true;
    }
    BareHookFilter child;
};

// Every item of a filter and of its children, as name and value.
std::vector<std::pair<std::string, int>> ItemValues(const CFilter& f) {
    std::vector<std::pair<std::string, int>> out;
    for (const CFilterParameterItem* it = f.m_ParamList.head; it; it = it->next)
        out.emplace_back(it->szName, *it->pValue);
    return out;
}

}  // namespace

// CFilter's InitParamList declares nothing and succeeds; its UpdateInternalParameter hands
// back the object and changes no parameter, after a file load as when called alone.
TEST(SceneDefaultHooks, FilterParameterHooks) {
    BareHookFilter bare;
    ASSERT_TRUE(bare.Initialize());
    EXPECT_STREQ(bare.GetFilterName(), "BareHookFilter");
    EXPECT_EQ(bare.m_ParamList.count, 0);
    EXPECT_EQ(bare.m_ParamList.head, nullptr);
    EXPECT_EQ(bare.UpdateInternalParameter(), &bare);
    // An empty section saves as the name alone and loads back.
    EXPECT_EQ(scenetest::SavedParamText(bare), "\nBareHookFilter\n");
    scenetest::TempDir dir;
    const std::string path = dir.file("bare.txt");
    scenetest::WriteText(path, "BareHookFilter\n");
    testing::internal::CaptureStdout();
    const bool loaded = bare.LoadParameterFile(path.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(loaded) << printed;
    int consumed = -1;
    EXPECT_TRUE(bare.LoadParameterFromString("BareHookFilter\n", &consumed));
    EXPECT_EQ(consumed, 14);  // the name; nothing after it is read

    // The hook runs after each file load and leaves the loaded values as they are.
    DeclaringHookFilter dec;
    ASSERT_TRUE(dec.Initialize());
    struct Case {
        const char* text;
        int low, high;
    } cases[] = {
        {"DeclaringHookFilter\nnLow=-5;\nnHigh=0;\n", -5, 0},
        {"DeclaringHookFilter\nnLow=5;\nnHigh=HFF;\n", 5, 255},
        {"DeclaringHookFilter\nnHigh=1000;\nnLow=0;\n", 0, 1000},
    };
    for (const Case& c : cases) {
        scenetest::WriteText(path, c.text);
        testing::internal::CaptureStdout();
        const bool ok = dec.LoadParameterFile(path.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << c.text << out;
        EXPECT_EQ(dec.low, c.low) << c.text;
        EXPECT_EQ(dec.high, c.high) << c.text;
        const auto before = ItemValues(dec);
        EXPECT_EQ(dec.UpdateInternalParameter(), &dec);
        EXPECT_EQ(ItemValues(dec), before) << c.text;
    }

    // A flow that declares nothing of its own saves and loads its child's section.
    BareHookFlow flow;
    ASSERT_TRUE(flow.Initialize());
    EXPECT_EQ(flow.m_ParamList.count, 0);
    EXPECT_EQ(flow.m_FilterList.count, 1);
    EXPECT_EQ(scenetest::SavedParamText(flow), "\nBareHookFlow\n\nBareHookFilter\n");
    EXPECT_EQ(flow.UpdateInternalParameter(), &flow);
}

// The decision flow's UpdateInternalParameter hands back the object and changes nothing:
// every parameter of the flow and of its child keeps the value its text gave it.
TEST(SceneDefaultHooks, DecisionFlowUpdateKeepsTheLoadedParameters) {
    const scenetest::Overrides overrides[] = {
        {},
        {{"hdrnum", 7}, {"hdropin", 3}, {"hdrdynamicEV", 1}},
        {{"hdrnum", 20}, {"nNoiseLevel_0", 1024}},
    };
    for (const auto& o : overrides) {
        Chdrmode m;
        ASSERT_TRUE(scenetest::LoadText(m, scenetest::ConfigText(o)));
        for (const auto& kv : o) {
            CFilterParameterItem* it = m.m_ParamList.FindItem(kv.first.c_str());
            if (!it) it = m.m_hdrmodeday.m_ParamList.FindItem(kv.first.c_str());
            ASSERT_NE(it, nullptr) << kv.first;
            EXPECT_EQ(*it->pValue, kv.second) << kv.first;
        }
        const auto flowBefore = ItemValues(m);
        const auto childBefore = ItemValues(m.m_hdrmodeday);
        ASSERT_EQ(flowBefore.size(), 7u);
        CFilter* asFilter = &m;
        EXPECT_EQ(asFilter->UpdateInternalParameter(), asFilter);
        EXPECT_EQ(ItemValues(m), flowBefore);
        EXPECT_EQ(ItemValues(m.m_hdrmodeday), childBefore);
        EXPECT_EQ(m.m_nFrameCount, 0);
    }
}

namespace {

// Overrides only the filter name: every per-line, start and end hook is the frame's own.
class PlainCfaFrame : public CCFAProcessFilter {
public:
    void CreateFilter() override { SetFilterName("PlainCfaFrame"); }
};

class PlainPostFrame : public CPostProcessFilter {
public:
    void CreateFilter() override { SetFilterName("PlainPostFrame"); }
};

class PlainRenderFrame : public CRenderFilter {
public:
    void CreateFilter() override { SetFilterName("PlainRenderFrame"); }
};

// Raw image of w x h samples, sample i = (i * 37 + 5) masked to the bit depth.
void PatternRaw(CCFAImage& img, int w, int h, int bits) {
    ASSERT_TRUE(img.Create(w, h));
    ASSERT_TRUE(img.SetBitDepth(bits));
    for (int i = 0; i < w * h; ++i) img.data[i] = static_cast<uint16_t>((i * 37 + 5) & ((1 << bits) - 1));
}

}  // namespace

// The empty hooks of the raw line-window frame: called directly they succeed and write
// nothing; run by the drivers (one-line and window forms, in place and into a second
// image) they leave the input as it was and the new output zeroed, with the input's depth.
TEST(SceneDefaultHooks, LineWindowHooksDoNothing) {
    PlainCfaFrame f;
    ASSERT_TRUE(f.Initialize());
    uint16_t rows[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    uint16_t out[4] = {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
    uint16_t* window[3] = {rows[0], rows[1], rows[2]};
    const std::vector<uint16_t> rowsBefore(&rows[0][0], &rows[0][0] + 12);
    const std::vector<uint16_t> outBefore(out, out + 4);
    EXPECT_TRUE(f.ProcessLine2D(window + 1, out, 4, 0));
    EXPECT_TRUE(f.ProcessLine1D(rows[1], 4, 1));
    EXPECT_TRUE(f.ProcessLine1D(rows[2], out, 4, 2));
    EXPECT_TRUE(f.StartFrame(nullptr));
    EXPECT_TRUE(f.EndFrame());
    EXPECT_EQ(std::vector<uint16_t>(&rows[0][0], &rows[0][0] + 12), rowsBefore);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 4), outBefore);
    EXPECT_EQ(window[0], rows[0]);
    EXPECT_EQ(window[2], rows[2]);

    struct Case {
        int lines, centre, bits;
        bool intoSecond;
    } cases[] = {
        {1, 0, 10, false},  // one-line hook, in place
        {1, 0, 12, true},   // one-line hook, input and output rows
        {5, 2, 10, false},  // window hook, in place
        {3, 1, 14, true},   // window hook into a second image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lines) + " lines, " + std::to_string(c.bits) + " bits" +
                     (c.intoSecond ? ", second image" : ", in place"));
        CCFAImage in;
        PatternRaw(in, 6, 9, c.bits);
        const std::vector<uint16_t> before(in.data, in.data + 54);
        PlainCfaFrame g;
        ASSERT_TRUE(g.Initialize());
        g.windowLines = c.lines;
        g.centre = c.centre;
        if (c.intoSecond) {
            CCFAImage out2;
            ASSERT_TRUE(g.ProcessImage(&in, &out2, nullptr));
            EXPECT_EQ(out2.width, 6);
            EXPECT_EQ(out2.height, 9);
            EXPECT_EQ(out2.bitDepth, c.bits);
            EXPECT_EQ(out2.m_nMAXS, (1 << c.bits) - 1);
            EXPECT_EQ(out2.m_nBLC, (1 << c.bits) / 64);
            EXPECT_EQ(std::vector<uint16_t>(out2.data, out2.data + 54), std::vector<uint16_t>(54, 0));
        } else {
            ASSERT_TRUE(g.ProcessImage(&in, nullptr));
        }
        EXPECT_EQ(g.maxValue, (1 << c.bits) - 1);
        EXPECT_EQ(std::vector<uint16_t>(in.data, in.data + 54), before);
    }
}

// The post-processing frame's own end hook succeeds, so the in-place driver (which answers
// with it) succeeds; the render frame's own start hook succeeds and leaves the output alone.
TEST(SceneDefaultHooks, PostAndRenderFrameHooks) {
    PlainPostFrame post;
    ASSERT_TRUE(post.Initialize());
    EXPECT_TRUE(post.EndFrame());
    EXPECT_TRUE(post.StartFrame(nullptr));
    CMultiChannelImage img;
    ASSERT_TRUE(img.Create(5, 4, 3));
    for (int i = 0; i < 60; ++i) img.data[i] = static_cast<uint16_t>(i * 1000 + 7);
    const std::vector<uint16_t> before(img.data, img.data + 60);
    EXPECT_TRUE(post.ProcessImage(&img, nullptr));
    EXPECT_EQ(std::vector<uint16_t>(img.data, img.data + 60), before);
    CMultiChannelImage copy;
    EXPECT_TRUE(post.ProcessImage(&img, &copy, nullptr));
    EXPECT_EQ(copy.width, 5);
    EXPECT_EQ(copy.height, 4);
    EXPECT_EQ(copy.channels, 3);
    EXPECT_EQ(std::vector<uint16_t>(copy.data, copy.data + 60), std::vector<uint16_t>(60, 0));

    PlainRenderFrame render;
    ASSERT_TRUE(render.Initialize());
    CBGRImage out;
    ASSERT_TRUE(out.Create(5, 4, 3));
    for (int i = 0; i < 60; ++i) out.data[i] = 0x5A;
    uint8_t* const outData = out.data;
    EXPECT_TRUE(render.StartFrame(nullptr, &out));
    EXPECT_EQ(out.data, outData);
    EXPECT_EQ(out.width, 5);
    EXPECT_EQ(out.height, 4);
    EXPECT_EQ(out.channels, 3);
    EXPECT_TRUE(render.ProcessImage(&img, &out, nullptr));
    EXPECT_EQ(out.data, outData);
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + 60), std::vector<uint8_t>(60, 0x5A));
    EXPECT_TRUE(render.EndFrame());
}
