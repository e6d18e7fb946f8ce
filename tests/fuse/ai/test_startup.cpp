// Load-time objects, AIClass teardown order, model loading.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "../api/ApiTestUtil.h"
#include "AiTestModels.h"
#include "fuse/ai/AIClass.h"
#include "fuse/ai/AIModelLoad.h"
#include "fuse/api/HdrApiState.h"
#include "fuse/api/LibraryStartup.h"
#include "fuse/tfutils/AIModels.h"
#include "tensorflow/lite/standin_testing.h"

namespace {
// Names of the interpreters, in the order the destroy hook reports them going; cleared just before
// the AIClass under test leaves its scope.
std::vector<std::string> gDestroyed;
// A null description is stored as an empty string, so the entry still counts in the comparison.
void Record(const char* d) { gDestroyed.push_back(d ? d : ""); }

// A model buffer built from the blue segmentation model with its description replaced by text, so
// the destroy hook can tell the three models apart.
std::vector<uint8_t> Described(const char* text) {
    auto m = modeladapt::ReadModel(aitest::BlueSegModel(8), nullptr);
    m->description = text;
    return modeladapt::WriteModel(*m);
}
}  // namespace

// Expects the flag to start at 0, so it relies on nothing earlier in the process having set it.
TEST(LibraryStartup, SharedFlagAndUnloadCallback) {
    EXPECT_EQ(GetSharedFlag(), 0);
    SetSharedFlag();
    EXPECT_EQ(GetSharedFlag(), 1);
    ClearSharedFlag();
    EXPECT_EQ(GetSharedFlag(), 0);
    RunUnloadCallback(nullptr);  // nothing happens
    // Static, so the lambda can reach it without a capture; the callback runs before
    // RunUnloadCallback returns, hence the count of 1 right after.
    static int called = 0;
    RunUnloadCallback([] { ++called; });
    EXPECT_EQ(called, 1);
}

TEST(LibraryStartup, AlignedBuffer) {
    // Init(0, 0, 0) still allocates: the aligned start lies on a 128-byte boundary, strictly after
    // the raw start and at most 128 bytes past it.
    AlignedBuffer b;
    ASSERT_TRUE(b.Init(0, 0, 0));
    const uintptr_t raw = reinterpret_cast<uintptr_t>(b.m_pRaw), al = reinterpret_cast<uintptr_t>(b.m_pAligned);
    EXPECT_EQ(al % 128, 0u);
    EXPECT_GT(al, raw);
    EXPECT_LE(al - raw, 128u);
    ASSERT_TRUE(b.Init(0, 0, 5000));  // the first block is given back (leak check under ASan)
    // For n = 5000 the last usable index is 5000 + 895 = 5895; a write one past it would be a
    // sanitizer report.
    b.m_pAligned[5000 + 895] = 1;     // n + 896 bytes usable from the aligned start
    // A negative length shortens the block: -100 gives 924 bytes, 796 of them from the aligned
    // start on (the sanitizer build checks the last one); -895 leaves one byte there.
    for (int n : {-1, -100, -895}) {
        // The last usable index is n + 895: 894 for -1, 795 for -100, 0 for -895.
        ASSERT_TRUE(b.Init(0, 0, n)) << n;
        ASSERT_NE(b.m_pAligned, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.m_pAligned) % 128, 0u);
        b.m_pAligned[n + 895] = 1;
    }
    // From -896 on the block (128 bytes or less) may end before the aligned start.
    for (int n : {-896, -1024, -5000, INT32_MIN}) {
        // A refused Init leaves both pointers null, not the block of the previous call.
        EXPECT_FALSE(b.Init(0, 0, n)) << n;
        EXPECT_EQ(b.m_pRaw, nullptr);
        EXPECT_EQ(b.m_pAligned, nullptr);
    }
}

TEST(LibraryStartup, GlobalAIObjectsHoldNoModel) {
    // Indices 0 and 1 hold global objects; index 2 is out of range and gives null.
    for (int i = 0; i < 2; ++i) {
        AIClass* ai = GetGlobalAIClass(i);
        ASSERT_NE(ai, nullptr);
        EXPECT_STREQ(ai->m_szFilterName, "CAIFlow");
        for (const TFLiteModel& m : ai->m_TFLiteModel) EXPECT_FALSE(m.HasInterpreter());
        EXPECT_EQ(ai->m_Matrix1[2][2], 1.0);
    }
    EXPECT_EQ(GetGlobalAIClass(2), nullptr);
}

TEST(AIClassTeardown, ModelsFromLastToFirstThenDelegates) {
    // Models in slots 0, 2 and 5; only slot 2 asks for the GPU delegate, so one more delegate is
    // live while the object exists.
    const auto a = Described("model0"), b = Described("model2"), c = Described("model5");
    const int live = tflite::standin::LiveGpuDelegates();
    {
        AIClass ai;
        ASSERT_TRUE(ai.m_TFLiteModel[0].Init(reinterpret_cast<const char*>(a.data()), a.size(), 2, false));
        ASSERT_TRUE(ai.m_TFLiteModel[2].Init(reinterpret_cast<const char*>(b.data()), b.size(), 2, true));
        ASSERT_TRUE(ai.m_TFLiteModel[5].Init(reinterpret_cast<const char*>(c.data()), c.size(), 2, false));
        EXPECT_EQ(tflite::standin::LiveGpuDelegates(), live + 1);
        gDestroyed.clear();
        // The hook is set last, so only the interpreters destroyed by the AIClass destructor are
        // recorded: slot 5 first, then 2, then 0.
        tflite::standin::SetInterpreterDestroyHook(&Record);
    }
    // Removed so interpreters of later tests do not append to gDestroyed.
    tflite::standin::SetInterpreterDestroyHook(nullptr);
    EXPECT_EQ(gDestroyed, (std::vector<std::string>{"model5", "model2", "model0"}));
    EXPECT_EQ(tflite::standin::LiveGpuDelegates(), live);
}

TEST(AIModelLoad, Cases) {
    // A 264-character path skips that model; the other still loads.
    AIClass ai;
    // Too long for the segmentation cache path, so that model is skipped while the face model
    // loads when it is embedded.
    const std::string longPath(264, 'p');
    testing::internal::CaptureStdout();
    LoadAIModels(ai, longPath.c_str(), "");
    // The output is taken only to keep the log quiet; nothing is checked in it.
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ai.m_TFLiteModel[kAISegModel].HasInterpreter());
    EXPECT_EQ(ai.m_TFLiteModel[kAIFaceModel].HasInterpreter(), FaceModelSize > 0);
    // A missing cache file: the segmentation model still loads, on the CPU-run delegate.
    AIClass b;
    testing::internal::CaptureStdout();
    LoadAIModels(b, (testing::TempDir() + "no_cache_here.bin").c_str(), "face");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.m_TFLiteModel[kAISegModel].HasInterpreter(), SegModelSize > 0);
    // The face path is kept as given, even though no file of that name exists.
    EXPECT_EQ(std::string(b.m_TFLiteModel[kAIFaceModel].pOpenCLBinFile), "face");
    // Missing texts: nothing loads.
    AIClass c;
    // A null segmentation path stops both models, not only the segmentation one.
    LoadAIModels(c, nullptr, "face");
    EXPECT_FALSE(c.m_TFLiteModel[kAISegModel].HasInterpreter());
    EXPECT_FALSE(c.m_TFLiteModel[kAIFaceModel].HasInterpreter());
}

// Init loads the embedded models into the context only with bPortraitMask set and both texts
// given; uninit releases them with the context.
TEST(AIModelLoad, InitLoadsTheModelsOnlyWhenAsked) {
    apitest::ScratchDir dir;
    const std::string cache = dir.File("seg_cache.bin");  // missing: the programs are built anew
    const std::string face = dir.File("face_cache.bin");
    struct Case {
        int mask;
        const char* seg;
        const char* face;
        bool loads;
    } cases[] = {
        {0, cache.c_str(), face.c_str(), false},
        {1, nullptr, face.c_str(), false},
        {1, cache.c_str(), nullptr, false},
        {1, cache.c_str(), face.c_str(), true},
    };
    for (const Case& c : cases) {
        const std::string path = dir.File("params.txt");
        apitest::WriteText(path, apitest::WithValue(apitest::DefaultParamText(), "bPortraitMask", c.mask));
        XlqHdrInitParam p = apitest::InitRecord(path);
        p.AISegstr = c.seg;
        p.AIFacestr = c.face;
        testing::internal::CaptureStdout();
        const int32_t r = xlqHdrInit(&p);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(0, r);
        ASSERT_NE(nullptr, gXLQAlgoPool);
        const AIClass& ai = gXLQAlgoPool->m_AIClass;
        // Loading also needs both models built in; with zero sizes nothing loads even in the
        // loading case.
        const bool withModels = c.loads && FaceModelSize > 0 && SegModelSize > 0;
        EXPECT_EQ(withModels, ai.m_TFLiteModel[kAISegModel].HasInterpreter()) << c.mask;
        EXPECT_EQ(withModels, ai.m_TFLiteModel[kAIFaceModel].HasInterpreter()) << c.mask;
        // Init prints the path lines only in the case where it goes on to load the models.
        EXPECT_EQ(c.loads, printed.find("AISegstr " + cache + " \n") != std::string::npos);
        EXPECT_EQ(c.loads, printed.find("AIFacestr " + face + " \n") != std::string::npos);
        if (c.loads) {
            EXPECT_STREQ(cache.c_str(), ai.m_TFLiteModel[kAISegModel].pOpenCLBinFile);
        }
        // Uninit clears gXLQAlgoPool, so each case starts from a fresh init.
        EXPECT_EQ(0, xlqHdrUninit());
        EXPECT_EQ(nullptr, gXLQAlgoPool);
    }
}

#ifdef XLQ_FUSE_LIBRARY
TEST(LibraryStartup, LoadAndUnloadWithoutApiCalls) {
    // RTLD_NOW resolves every symbol at load, so the library's load-time objects are built and
    // torn down here without any API call.
    void* h = dlopen(XLQ_FUSE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "xlqHdrGetVersion"), nullptr);
    EXPECT_EQ(dlclose(h), 0);
}
#endif
