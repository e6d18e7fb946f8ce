// Loads the built libxlqfuse as a host that opens it for each camera session: init, the version
// record, uninit, and unload. A program of its own: a thread that has called the library holds
// it loaded while the thread lives (its stage-timer stack is per thread), so no other case of
// this process may call it from the main thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "XlqTestPaths.h"
#include "fuse/api/XlqHdrApi.h"
#include "tests/LibrarySessions.h"

namespace {

using namespace sessiontest;

// One camera session: load; on a thread of the session, init from the demo's parameter text,
// the version record read (configuration version "0.0.0.0", as a plain text gives), uninit and
// the record read again (no configuration version); unload once that thread has ended. False
// when a step did not go as a host expects.
bool Session() {
    void* lib = dlopen(XLQFUSE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        ADD_FAILURE() << dlerror();
        return false;
    }
    auto init = Entry<decltype(&xlqHdrInit)>(lib, "xlqHdrInit");
    auto getVersion = Entry<decltype(&xlqHdrGetVersion)>(lib, "xlqHdrGetVersion");
    auto uninit = Entry<decltype(&xlqHdrUninit)>(lib, "xlqHdrUninit");
    bool ok = init != nullptr && getVersion != nullptr && uninit != nullptr;
    if (ok) {
        std::thread session([&] {
            const std::string params = std::string(XLQ_DEMO_DIR) + "/params.txt";
            XlqHdrInitParam ip;
            memset(&ip, 0, sizeof(ip));
            ip.pCfgFilePath = params.c_str();
            ok = init(&ip) == 0;
            const char* cfg = getVersion()->pCfgVersion;
            ok = ok && cfg != nullptr && strcmp(cfg, "0.0.0.0") == 0;
            ok = uninit() == 0 && ok;
            ok = ok && getVersion()->pCfgVersion == nullptr;
        });
        session.join();
    }
    ok = dlclose(lib) == 0 && ok;
    return ok;
}

// What a session takes from the allocator it gives back when the library is unloaded, the
// configuration version text the version record showed included (the sanitizer build's leak
// checker reports any block the unloaded library still held).
TEST(XlqFuseSessions, EachSessionGivesItsMemoryBack) {
    // The OpenMP runtime's own start-up keeps a small block each time it is loaded; the host
    // holds it loaded for good, so that what the sessions give back is the engine's own.
    ASSERT_NE(nullptr, dlopen("libgomp.so.1", RTLD_NOW | RTLD_LOCAL)) << dlerror();
    ASSERT_TRUE(Session());  // the loader's and C library's one-time allocations
    // The library really goes away on dlclose.
    EXPECT_FALSE(IsLoaded(XLQFUSE_PATH));
    const size_t before = LiveBytes();
    const int sessions = 20;
    for (int i = 0; i < sessions; ++i) ASSERT_TRUE(Session()) << i;
    const size_t after = LiveBytes();
    EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes over " << sessions << " sessions";
}

}  // namespace
