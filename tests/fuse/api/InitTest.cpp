// xlqHdrInit, xlqHdrUninit and xlqHdrGetVersion end to end: plain texts,
// containers written by the tool and by the tests, every refused container,
// and the state the library is left in after each result.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "ApiTestUtil.h"
#include "fuse/api/ParamSetChoice.h"

namespace {

using namespace apitest;

class HdrInit : public ::testing::Test {
protected:
    void TearDown() override {
        xlqHdrUninit();
        ExpectPoolReleased();
        EXPECT_EQ(nullptr, gXLQAlgoPool);
        EXPECT_EQ(nullptr, m_pMainParamText);
        EXPECT_EQ(nullptr, m_pHighIsoParamText);
        m_DumpPath[0] = '\0';
    }

    // The paths live as long as the test: init records point at them.
    const std::string& PlainFile(const std::string& text) {
        paths_.push_back(dir_.File("plain" + std::to_string(paths_.size()) + ".txt"));
        WriteText(paths_.back(), text);
        return paths_.back();
    }

    const std::string& Container(const std::vector<uint8_t>& file) {
        paths_.push_back(dir_.File("params" + std::to_string(paths_.size()) + ".bin"));
        WriteBytes(paths_.back(), file.data(), file.size());
        return paths_.back();
    }

    ScratchDir dir_;
    std::deque<std::string> paths_;
};

TEST_F(HdrInit, PlainTextLoads) {
    const std::string path = PlainFile(WithValue(DefaultParamText(), "nRetainBestNum", 77));
    XlqHdrInitParam p = InitRecord(path);
    ASSERT_EQ(0, xlqHdrInit(&p));
    ASSERT_NE(nullptr, gXLQAlgoPool);
    EXPECT_EQ(77, gXLQAlgoPool->m_AlignFilter.m_FeaturePointDetection.nRetainBestNum);
    EXPECT_EQ(0, gXLQAlgoPool->m_nAddFrameCount);
    EXPECT_EQ(nullptr, gXLQAlgoPool->m_pUserCfgText);
    const XlqHdrVersion* v = xlqHdrGetVersion();
    ASSERT_NE(nullptr, v->pCfgVersion);
    EXPECT_STREQ("0.0.0.0", v->pCfgVersion);
    // Every curve of the local-curve filter starts as the identity 4, 8, ..., 252.
    const auto& curves = gXLQAlgoPool->m_LocalCurveFilter.m_nCornerCurve;
    for (int gy = 0; gy < XLQ_CURVE_GRID; ++gy)
        for (int gx = 0; gx < XLQ_CURVE_GRID; ++gx)
            for (int k = 0; k < XLQ_CURVE_NODES; ++k) ASSERT_EQ(4 * (k + 1), curves[gy][gx][k]);
    MemPoolStats st;
    MemPool::GetStats(&st);
    EXPECT_EQ(1, st.nRefCount);
    EXPECT_GE(st.nChunkBytes, (uint64_t)XLQ_HDR_POOL_FIRST_CHUNK);
}

TEST(HdrVersion, RecordWithoutContext) {
    xlqHdrUninit();
    const XlqHdrVersion* v = xlqHdrGetVersion();
    EXPECT_EQ(2, v->nMajor);
    EXPECT_EQ(0, v->nMinor);
    EXPECT_EQ(1, v->nPatch);
    EXPECT_EQ(24, v->nBuild);
    EXPECT_STREQ("2.0.1.24a", v->pVersion);
    EXPECT_EQ(std::string(__DATE__).size() + 1 + std::string(__TIME__).size(), strlen(v->pBuildTime));
    EXPECT_EQ(nullptr, v->pCfgVersion);
    EXPECT_EQ(0, xlqHdrAdvancedFeature());
}

// A host keeps the record it was handed and reads it later without asking again: once the
// context is gone (uninit, or a failed init that tears it down), its configuration version
// is NULL, never a pointer into the freed context.
TEST_F(HdrInit, KeptVersionRecordLetsGoOfTheContext) {
    const XlqHdrVersion* v = xlqHdrGetVersion();
    const std::vector<uint8_t> file = ContainerFile("cfg 2.7", ContainerBody({{DefaultParamText(), "x"}}, 6));
    XlqHdrInitParam p = InitRecord(Container(file));
    ASSERT_EQ(0, xlqHdrInit(&p));
    ASSERT_NE(nullptr, v->pCfgVersion);
    EXPECT_STREQ("cfg 2.7", v->pCfgVersion);
    EXPECT_EQ(0, xlqHdrUninit());
    EXPECT_EQ(nullptr, v->pCfgVersion);
    // A second init whose file is missing releases the first context and fails.
    ASSERT_EQ(0, xlqHdrInit(&p));
    ASSERT_NE(nullptr, v->pCfgVersion);
    const std::string absent = dir_.File("absent.txt");
    XlqHdrInitParam missing = InitRecord(absent);
    EXPECT_EQ(-1, xlqHdrInit(&missing));
    EXPECT_EQ(nullptr, gXLQAlgoPool);
    EXPECT_EQ(nullptr, v->pCfgVersion);
    EXPECT_EQ(v, xlqHdrGetVersion());
    EXPECT_EQ(nullptr, v->pCfgVersion);
    // A later text that is the start of one shown before is a version of its own: "cfg 2" after
    // "cfg 2.7" reads "cfg 2".
    const std::vector<uint8_t> shorter = ContainerFile("cfg 2", ContainerBody({{DefaultParamText(), "x"}}, 6));
    ASSERT_EQ(0, xlqHdrInit(&p));
    ASSERT_NE(nullptr, v->pCfgVersion);
    EXPECT_STREQ("cfg 2.7", v->pCfgVersion);
    EXPECT_EQ(0, xlqHdrUninit());
    XlqHdrInitParam q = InitRecord(Container(shorter));
    ASSERT_EQ(0, xlqHdrInit(&q));
    ASSERT_NE(nullptr, v->pCfgVersion);
    EXPECT_STREQ("cfg 2", v->pCfgVersion);
}

TEST_F(HdrInit, RefusedRecordsBuildNothing) {
    const std::string path = PlainFile(DefaultParamText());
    XlqHdrInitParam p = InitRecord(path);
    p.nReserved = 1;
    EXPECT_EQ(-1, xlqHdrInit(&p));
    EXPECT_EQ(nullptr, gXLQAlgoPool);
    EXPECT_EQ(-1, xlqHdrInit(nullptr));
    XlqHdrInitParam q = InitRecord(path);
    q.pCfgFilePath = nullptr;
    EXPECT_EQ(-1, xlqHdrInit(&q));
    EXPECT_EQ(nullptr, gXLQAlgoPool);
    ExpectPoolReleased();
}

TEST_F(HdrInit, MissingFileTearsDown) {
    LogCapture log;
    const std::string path = dir_.File("absent.txt");
    XlqHdrInitParam p = InitRecord(path);
    EXPECT_EQ(-1, xlqHdrInit(&p));
    EXPECT_EQ(nullptr, gXLQAlgoPool);
    ExpectPoolReleased();
}

// A plain text that does not load leaves the context for the host to release.
TEST_F(HdrInit, BrokenPlainTextKeepsContext) {
    // No context before: the record shows no configuration version.
    ASSERT_EQ(0, xlqHdrUninit());
    ASSERT_EQ(nullptr, xlqHdrGetVersion()->pCfgVersion);
    std::string text = DefaultParamText();
    text.replace(text.find("nParaISOThre="), 13, "nParaISOThreX=");
    XlqHdrInitParam p = InitRecord(PlainFile(text));
    EXPECT_EQ(-1, xlqHdrInit(&p));
    EXPECT_NE(nullptr, gXLQAlgoPool);
    // The kept context's configuration version is published: a plain text carries none, so the
    // record reads the default "0.0.0.0" (not NULL, as it does with no context).
    const char* cfg = xlqHdrGetVersion()->pCfgVersion;
    ASSERT_NE(nullptr, cfg);
    EXPECT_STREQ("0.0.0.0", cfg);
}

// 04 05 06 08 is no container: the file is read as (unparsable) text.
TEST_F(HdrInit, NearMagicIsPlainText) {
    std::vector<uint8_t> file = ContainerFile("9.9.9.9", ContainerBody({{DefaultParamText(), DefaultParamText()}}, 6));
    file[3] = 8;
    XlqHdrInitParam p = InitRecord(Container(file));
    EXPECT_EQ(-1, xlqHdrInit(&p));
    ASSERT_NE(nullptr, gXLQAlgoPool);
    EXPECT_STREQ("0.0.0.0", gXLQAlgoPool->m_CfgVersion);
}

TEST_F(HdrInit, ContainerOfTheTestsLoads) {
    const std::string base = DefaultParamText();
    const std::string main1 = WithValue(base, "nParaISOThre", 1234) + "DumpPath=/data/hdr;";
    const std::string high1 = WithValue(base, "nParaISOThre", 4321);
    const std::vector<uint8_t> file =
        ContainerFile("cfg 3.1.4", ContainerBody({{base, base}, {main1, high1}}, 8));
    XlqHdrInitParam p = InitRecord(Container(file), 1);
    ASSERT_EQ(0, xlqHdrInit(&p));
    EXPECT_EQ(1234, gXLQAlgoPool->nParaISOThre);
    EXPECT_STREQ("/data/hdr", m_DumpPath);
    ASSERT_NE(nullptr, m_pHighIsoParamText);
    EXPECT_EQ(high1, std::string(m_pHighIsoParamText));
    EXPECT_STREQ("cfg 3.1.4", xlqHdrGetVersion()->pCfgVersion);
}

// Every malformed container gives -5 and keeps the context; the fixture's
// uninit then leaves nothing behind (the sanitizer build checks for leaks).
TEST_F(HdrInit, MalformedContainers) {
    const std::string base = DefaultParamText();
    const std::vector<uint8_t> good = ContainerFile("v", ContainerBody({{base, base}, {base, base}}, 8));
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int32_t sensorid;
    };
    std::vector<Case> cases;
    cases.push_back({"magic only", {4, 5, 6, 7}, 0});
    cases.push_back({"header without body", std::vector<uint8_t>(good.begin(), good.begin() + 68), 0});
    cases.push_back({"body of 3 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 71), 0});
    std::vector<uint8_t> few = good;
    PutLE32(&few, 68, 5);
    cases.push_back({"too few blocks", few, 0});
    cases.push_back({"sensor id out of range", good, 2});
    cases.push_back({"negative sensor id", good, -1});
    std::vector<uint8_t> outside = good;
    PutLE32(&outside, 68 + 28 + 16, (int32_t)good.size());
    cases.push_back({"directory points outside", outside, 1});
    std::vector<uint8_t> cut(good.begin(), good.end() - 8);
    cases.push_back({"file cut short", cut, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XlqHdrInitParam p = InitRecord(Container(c.file), c.sensorid);
        EXPECT_EQ(-5, xlqHdrInit(&p));
        EXPECT_NE(nullptr, gXLQAlgoPool);
        EXPECT_EQ(0, xlqHdrUninit());
        ExpectPoolReleased();
        EXPECT_EQ(nullptr, m_pMainParamText);
    }
}

// Three frames of 160 x 120 (EV -2, 0, +2; smooth ramps, brighter with the EV) rendered with
// reference 1 at ISO 100. Returns the render's result.
int32_t RenderThreeFrames() {
    const int w = 160, h = 120;
    BracketRequest req;
    std::vector<uint8_t> y[3], uv[3];
    for (int k = 0; k < 3; ++k) {
        y[k].resize((size_t)w * h);
        uv[k].assign((size_t)w * h / 2, 128);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) y[k][(size_t)r * w + x] = (uint8_t)std::min(255, x / 2 + r / 2 + 60 * k);
        const XlqHdrImage img = PlaneRecord(w, h, y[k].data(), uv[k].data(), req.ev[k]);
        if (xlqHdrAddFrame(k, &img) != 0) return -100;
    }
    std::vector<uint8_t> oy((size_t)w * h), ouv((size_t)w * h / 2);
    XlqHdrImage out = PlaneRecord(w, h, oy.data(), ouv.data());
    return xlqHdrRender(&req.rr, &out);
}

// An init that fails but keeps the context (a container with too few blocks: -5; a plain text
// with an unknown key: -1) leaves the parameters at their defaults, every one of them from the
// default text; a render that follows restores the user knobs' targets to those values, not to 0.
TEST_F(HdrInit, RenderAfterAFailedInitKeepsTheDefaults) {
    const std::string base = DefaultParamText();
    std::vector<uint8_t> fiveBlocks = ContainerFile("v", ContainerBody({{base, base}, {base, base}}, 8));
    PutLE32(&fiveBlocks, 68, 5);
    std::string broken = base;
    broken.replace(broken.find("nParaISOThre="), 13, "nParaISOThreX=");
    const struct {
        const char* what;
        std::string path;
        int32_t result;
    } cases[] = {{"container of 5 blocks", Container(fiveBlocks), -5}, {"plain text", PlainFile(broken), -1}};
    std::unique_ptr<CMultiExposureHDRProcessFlowOpt> fresh(new CMultiExposureHDRProcessFlowOpt);
    int32_t* want[XLQ_KNOB_TARGET_COUNT];
    GetKnobTargets(fresh.get(), want);
    int nonZero = 0;
    for (int32_t* v : want) nonZero += *v != 0;
    ASSERT_GT(nonZero, 20);  // a restore that wrote 0 would show
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XlqHdrInitParam p = InitRecord(c.path);
        ASSERT_EQ(c.result, xlqHdrInit(&p));
        ASSERT_NE(nullptr, gXLQAlgoPool);
        EXPECT_EQ(0, RenderThreeFrames());
        int32_t* got[XLQ_KNOB_TARGET_COUNT];
        GetKnobTargets(gXLQAlgoPool, got);
        for (int i = 0; i < XLQ_KNOB_TARGET_COUNT; ++i) EXPECT_EQ(*want[i], *got[i]) << "knob target " << i;
        EXPECT_EQ(0, xlqHdrUninit());
    }
}

// A main text that does not load: -7 and the context is gone.
TEST_F(HdrInit, UnloadableMainTextTearsDown) {
    const std::vector<uint8_t> file = ContainerFile("v", ContainerBody({{"not a parameter text", "x"}}, 6));
    XlqHdrInitParam p = InitRecord(Container(file));
    EXPECT_EQ(-7, xlqHdrInit(&p));
    EXPECT_EQ(nullptr, gXLQAlgoPool);
    EXPECT_EQ(nullptr, m_pMainParamText);
    ExpectPoolReleased();
}

TEST_F(HdrInit, InitUninitInitAgain) {
    const std::string path = PlainFile(DefaultParamText());
    XlqHdrInitParam p = InitRecord(path);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(0, xlqHdrInit(&p));
        gXLQAlgoPool->m_nAddFrameCount = 5;
        gXLQAlgoPool->nParaISOThre = 1;
        EXPECT_EQ(0, xlqHdrUninit());
        ExpectPoolReleased();
    }
    ASSERT_EQ(0, xlqHdrInit(&p));
    EXPECT_EQ(0, gXLQAlgoPool->m_nAddFrameCount);
    EXPECT_EQ(500, gXLQAlgoPool->nParaISOThre);
    EXPECT_EQ(0, xlqHdrUninit());
    EXPECT_EQ(0, xlqHdrUninit());
    ExpectPoolReleased();
}

// A second init without uninit releases the first context and its pool reference.
TEST_F(HdrInit, SecondInitReplacesTheContext) {
    const std::string path = PlainFile(DefaultParamText());
    XlqHdrInitParam p = InitRecord(path);
    ASSERT_EQ(0, xlqHdrInit(&p));
    ASSERT_EQ(0, xlqHdrInit(&p));
    MemPoolStats st;
    MemPool::GetStats(&st);
    EXPECT_EQ(1, st.nRefCount);
}

TEST_F(HdrInit, UserConfigurationIsRead) {
    const std::string user = dir_.File("user.cfg");
    WriteText(user, "ISO100\nbDenoise=1\n");
    XlqHdrInitParam p = InitRecord(PlainFile(DefaultParamText()), 0, user);
    ASSERT_EQ(0, xlqHdrInit(&p));
    ASSERT_NE(nullptr, gXLQAlgoPool->m_pUserCfgText);
    EXPECT_STREQ("ISO100\nbDenoise=1\n", gXLQAlgoPool->m_pUserCfgText);
}

TEST_F(HdrInit, UnusableUserConfigurationIsIgnored) {
    const std::string cfg = PlainFile(DefaultParamText());
    XlqHdrInitParam missing = InitRecord(cfg, 0, dir_.File("absent.cfg"));
    ASSERT_EQ(0, xlqHdrInit(&missing));
    EXPECT_EQ(nullptr, gXLQAlgoPool->m_pUserCfgText);
    // A path that fills the whole field without its NUL is not read past the field.
    XlqHdrInitParam unterminated = InitRecord(cfg);
    memset(unterminated.szUserCfgPath, 'a', sizeof(unterminated.szUserCfgPath));
    ASSERT_EQ(0, xlqHdrInit(&unterminated));
    EXPECT_EQ(nullptr, gXLQAlgoPool->m_pUserCfgText);
}

// Files above the 16 MiB limit are refused before anything is allocated for
// them (the files are sparse: only their length matters).
TEST_F(HdrInit, OversizedFilesAreRefused) {
    LogCapture log;
    std::vector<uint8_t> head = ContainerFile("1.0", ContainerBody({{"a", "b"}}, 2));
    const std::string& big = Container(head);
    ASSERT_EQ(0, truncate(big.c_str(), (off_t)XLQ_HDR_MAX_PARAM_FILE_BYTES + 1));
    XlqHdrInitParam p = InitRecord(big);
    EXPECT_EQ(-5, xlqHdrInit(&p));
    EXPECT_TRUE(log.ContainsError("above the limit of 16777216 bytes"));
    xlqHdrUninit();

    const std::string user = dir_.File("big_user.cfg");
    WriteText(user, "ISO100\nbDenoise=1\n");
    ASSERT_EQ(0, truncate(user.c_str(), (off_t)XLQ_HDR_MAX_PARAM_FILE_BYTES + 1));
    XlqHdrInitParam q = InitRecord(PlainFile(DefaultParamText()), 0, user);
    EXPECT_EQ(-1, xlqHdrInit(&q));
    EXPECT_EQ(nullptr, gXLQAlgoPool);
    EXPECT_TRUE(log.ContainsError("User cfg file " + user + " is 16777217 bytes"));
    // A user configuration of exactly the limit is read.
    ASSERT_EQ(0, truncate(user.c_str(), (off_t)XLQ_HDR_MAX_PARAM_FILE_BYTES));
    ASSERT_EQ(0, xlqHdrInit(&q));
    ASSERT_NE(nullptr, gXLQAlgoPool->m_pUserCfgText);
    EXPECT_EQ(0, strncmp("ISO100\nbDenoise=1\n", gXLQAlgoPool->m_pUserCfgText, 18));
}

#ifdef XLQ_TOOL_PATH
// A container made by the tool: three sensor ids, the high-ISO texts and the
// dump folder reach the library.
TEST_F(HdrInit, ContainerMadeByTheTool) {
    const std::string base = DefaultParamText();
    std::vector<std::string> args;
    for (int s = 0; s < 3; ++s) {
        const std::string m = dir_.File("main" + std::to_string(s) + ".txt");
        const std::string h = dir_.File("high" + std::to_string(s) + ".txt");
        WriteText(m, WithValue(base, "nParaISOThre", 100 * (s + 1)) + "\nDumpPath=" + dir_.Path() + "/dump" +
                         std::to_string(s) + ";\n");
        WriteText(h, WithValue(base, "nParaISOThre", 9000 + s));
        args.push_back(m);
        args.push_back(h);
    }
    const std::string out = dir_.File("tool.bin");
    std::string cmd = std::string(XLQ_TOOL_PATH) + " container " + out + " tool-cfg-7";
    for (const std::string& a : args) cmd += " " + a;
    cmd += " > /dev/null";
    ASSERT_EQ(0, system(cmd.c_str()));
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        XlqHdrInitParam p = InitRecord(out, s);
        ASSERT_EQ(0, xlqHdrInit(&p));
        EXPECT_EQ(100 * (s + 1), gXLQAlgoPool->nParaISOThre);
        EXPECT_EQ(dir_.Path() + "/dump" + std::to_string(s), std::string(m_DumpPath));
        EXPECT_EQ(ReadText(args[2 * s + 1]), std::string(m_pHighIsoParamText));
        EXPECT_STREQ("tool-cfg-7", xlqHdrGetVersion()->pCfgVersion);
        EXPECT_EQ(0, xlqHdrUninit());
    }
    XlqHdrInitParam beyond = InitRecord(out, 3);
    EXPECT_EQ(-5, xlqHdrInit(&beyond));
}

// The tool's file byte by byte: magic, NUL-padded version, block count,
// directory entries in sensor order and whole enciphered groups that hold
// each text with its NUL.
TEST(XlqToolContainer, FileLayout) {
    ScratchDir dir;
    const std::string texts[4] = {"main 0", "high 0 text", "", "high 1"};
    std::string cmd = std::string(XLQ_TOOL_PATH) + " container " + dir.File("c.bin") + " ver-2";
    for (int i = 0; i < 4; ++i) {
        WriteText(dir.File("t" + std::to_string(i)), texts[i]);
        cmd += " " + dir.File("t" + std::to_string(i));
    }
    ASSERT_EQ(0, system((cmd + " > /dev/null").c_str()));
    const std::string file = ReadText(dir.File("c.bin"));
    ASSERT_GE(file.size(), 68u + 28 + 32);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(file.data());
    auto le32 = [b](size_t at) {
        return (int32_t)((uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 |
                         (uint32_t)b[at + 3] << 24);
    };
    EXPECT_EQ(0, memcmp(b, "\x04\x05\x06\x07ver-2", 9));
    for (size_t i = 9; i < 68; ++i) ASSERT_EQ(0, b[i]) << i;
    EXPECT_EQ(8, le32(68));  // admits sensor ids 0 and 1
    const std::string key = XLQ_PARAM_DES_KEY;
    for (int i = 0; i < 4; ++i) {
        const int32_t off = le32(68 + 28 + 8 * i);
        const int32_t size = le32(68 + 28 + 8 * i + 4);
        EXPECT_GE(off, 28 + 32);
        EXPECT_EQ(0, size % 8);
        EXPECT_EQ((int32_t)((texts[i].size() + 8) / 8 * 8), size);
        ASSERT_LE((size_t)(68 + off + size), file.size());
        std::vector<char> block(file.begin() + 68 + off, file.begin() + 68 + off + size);
        ASSERT_TRUE(Using_DES(block.data(), block.data(), size, (int32_t)key.size(), key.c_str(), true));
        EXPECT_EQ(texts[i], std::string(block.data()));
        for (int32_t k = (int32_t)texts[i].size(); k < size; ++k) EXPECT_EQ(0, block[k]);
    }
}

TEST(XlqToolContainer, RefusesBadArguments) {
    ScratchDir dir;
    const std::string t = dir.File("t.txt");
    WriteText(t, "x");
    const std::string tool = XLQ_TOOL_PATH;
    const std::string quiet = " > /dev/null 2>&1";
    EXPECT_NE(0, system((tool + " container " + dir.File("o.bin") + " v " + t + quiet).c_str()));
    EXPECT_NE(0, system((tool + " container " + dir.File("o.bin") + " " + std::string(65, 'v') + " " + t + " " + t +
                         quiet).c_str()));
    EXPECT_NE(0, system((tool + " container " + dir.File("o.bin") + " v " + t + " " + dir.File("absent") + quiet)
                            .c_str()));
    EXPECT_EQ(0, system((tool + " container " + dir.File("o.bin") + " v " + t + " " + t + quiet).c_str()));
}
#endif

}  // namespace
