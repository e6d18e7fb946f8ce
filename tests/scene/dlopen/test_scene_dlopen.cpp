// Loads the built libxlqscene as a host that opens it for each camera session: handle 0 opened
// from a configuration container (which gives the version record its configuration version),
// the version read, handle 0 closed, and unload.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/scene/SceneTestUtil.h"
#include "XlqTestPaths.h"
#include "tests/LibrarySessions.h"

using namespace scenetest;
using namespace sessiontest;

namespace {

const char kCfgVersion[] = "SESSION-CFG-7";

// One camera session on the container at `cfg`; false when a step did not go as a host expects.
bool session(const std::string& cfg) {
    void* lib = dlopen(XLQSCENE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        ADD_FAILURE() << dlerror();
        return false;
    }
    auto init = Entry<decltype(&xlqHdrDetectInit)>(lib, "xlqHdrDetectInit");
    auto uninit = Entry<decltype(&xlqHdrDetectUninit)>(lib, "xlqHdrDetectUninit");
    auto version = Entry<decltype(&xlqHdrDetectVersion)>(lib, "xlqHdrDetectVersion");
    bool ok = init && uninit && version;
    if (ok) {
        XLQHDRDetectInitParam p;
        memset(&p, 0, sizeof(p));
        p.path = cfg.c_str();
        p.processType = XLQ_HDR_DETECT_INPUT_MEMORY;
        int handle = -1;
        testing::internal::CaptureStdout();
        ok = init(&p, &handle) == 0 && handle == 0;
        // Handle 0 shows its configuration version: the library made a record for it.
        const XLQHDRDetectVersion* v = version();
        const bool shown =
            v != nullptr && v->cfgVersion != nullptr && strcmp(v->cfgVersion, kCfgVersion) == 0;
        EXPECT_TRUE(shown);
        ok = ok && shown;
        if (handle == 0) ok = uninit(0) == 0 && ok;
        testing::internal::GetCapturedStdout();
        v = version();
        ok = ok && v != nullptr && v->cfgVersion == nullptr;
    }
    ok = dlclose(lib) == 0 && ok;
    return ok;
}

// What a session takes from the allocator it gives back when the library is unloaded: the
// version record made for handle 0's configuration included. Under the leak checker a record
// left behind is also reported at exit, since nothing points at it once the library is gone.
TEST(SceneDetectorLibrary, EachSessionGivesItsMemoryBack) {
    TempDir dir;
    Container c;
    c.version = kCfgVersion;
    c.AddText(PadToBlocks(ConfigText()));
    c.Layout();
    const std::string cfg = dir.file("session.cfg");
    WriteBytes(cfg, c.Bytes());

    const std::vector<void*> pins = PinDependencies(XLQSCENE_PATH);
    // The loader's and C library's one-time allocations, and the allocator's caches of freed
    // blocks (which the C library's count takes as used) filled.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(session(cfg)) << "warm-up " << i;
    // The library really goes away on dlclose.
    EXPECT_FALSE(IsLoaded(XLQSCENE_PATH));
    const size_t before = LiveBytes();
    const int sessions = 20;
    for (int i = 0; i < sessions; ++i) ASSERT_TRUE(session(cfg)) << i;
    const size_t after = LiveBytes();
    // A record holds at least the version record and the 64-byte text of the container's
    // header; less than half of that per session may stay (the allocator's own noise).
    const size_t record = sizeof(XLQHDRDetectVersion) + 64;
    EXPECT_LT(after, before + sessions * record / 2)
        << "grew by " << (after - before) << " bytes over " << sessions << " sessions";
    for (void* pin : pins) dlclose(pin);
}

}  // namespace
