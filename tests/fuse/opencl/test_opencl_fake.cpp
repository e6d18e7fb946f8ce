// OpenCL engine against the test-only driver: loading and search order, platform and device
// choice, every last-error text, the device table, programs, kernels and launches.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "fake/FakeCLState.h"
#include "fuse/opencl/OpenCLEngine.h"
#include "tests/CaptureGuard.h"

namespace {

// One directory per driver copy: "a" gives FAKECL_DIR/fakecl_a/libOpenCL.so. Separate copies have
// separate state, so scripting "a" has no effect on "b" or "missing".
std::string FakePath(const char* v) { return std::string(FAKECL_DIR) + "/fakecl_" + v + "/libOpenCL.so"; }

// Each instance makes a new directory and removes it with everything in it on destruction, so
// every fixture and nested folder starts empty.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp rewrites the XXXXXX in place, which is why tmpl is a writable array.
        char tmpl[] = "/tmp/xlq_opencl_test_XXXXXX";
        const char* p = mkdtemp(tmpl);
        m_path = p != nullptr ? p : "/tmp";
    }
    ~TempFolder() {
        const std::string cmd = "rm -rf '" + m_path + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_path.c_str());
    }
    // Joins without any check: a name holding "../" can lead outside the folder.
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }
    // The ASSERT_NE in this void helper returns only from Write, not from the calling test. Binary
    // mode writes the text byte for byte, and an empty string gives an empty file.
    void Write(const std::string& name, const std::string& text) const {
        FILE* fp = fopen(File(name).c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(text.data(), 1, text.size(), fp);
        fclose(fp);
    }

private:
    std::string m_path;
};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Reads in 4096-byte chunks. A missing file yields an empty string, the same as an empty file.
std::string ReadText(const std::string& path) {
    std::string s;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) s.append(buf, n);
    fclose(fp);
    return s;
}

class FakeDriver : public testing::Test {
protected:
    // Brings the engine down before each test, then opens driver "a" itself and resets its record.
    // dlopen of the same path returns the already-loaded copy, so s is the record the engine's
    // calls will write. Reset must precede the script because it zeroes everything.
    void SetUp() override {
        OpenCLStartupObjects();
        OpenCLEngineUninit();
        // Keep driver A loaded by the test too, to reach its script.
        m_handle = dlopen(FakePath("a").c_str(), RTLD_NOW);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        // Found by plain name because FAKE_API exports these with C linkage.
        auto getState = reinterpret_cast<FakeCLState* (*)()>(dlsym(m_handle, "FakeCL_State"));
        auto reset = reinterpret_cast<void (*)()>(dlsym(m_handle, "FakeCL_Reset"));
        ASSERT_NE(getState, nullptr);
        reset();
        s = getState();
        // Default script: one platform, vendor "Example Vendor", whose device answers both GPU and
        // DEFAULT requests.
        s->platformCount = 1;
        snprintf(s->vendors[0], sizeof(s->vendors[0]), "%s", "Example Vendor");
        s->deviceTypes[0] = CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT;
        SetOpenCLLibraryCandidates({FakePath("a")});
        SetOpenCLCacheFolder(m_dir.Path());
    }
    // Uninit comes first so the engine releases its objects before liveObjects is checked. The
    // library is closed last, because s points into its memory.
    void TearDown() override {
        OpenCLEngineUninit();
        if (s != nullptr) {
            EXPECT_EQ(s->liveObjects, 0);  // every driver object was released
        }
        SetOpenCLLibraryCandidates({});
        SetOpenCLCacheFolder("");
        if (m_handle != nullptr) dlclose(m_handle);
    }
    // Every call goes through the global engine, so state left by one call is seen by the next
    // until Release or Uninit.
    OpenCLEngine& E() { return *gOpenCLEngine; }
    // Initialises and builds the given kernel sources (one file each).
    void InitAndBuild(const std::vector<std::string>& sources) {
        // Sources are written as k0.cl, k1.cl… in order, then built as one program. A failed
        // ASSERT ends only this helper.
        ASSERT_TRUE(E().Init(0)) << E().m_strLastError;
        std::vector<std::string> paths;
        for (size_t i = 0; i < sources.size(); ++i) {
            const std::string name = "k" + std::to_string(i) + ".cl";
            m_dir.Write(name, sources[i]);
            paths.push_back(m_dir.File(name));
        }
        ASSERT_TRUE(E().BuildFromSources(paths, "")) << E().m_strLastError;
    }

    void* m_handle = nullptr;
    FakeCLState* s = nullptr;
    TempFolder m_dir;
};

}  // namespace

TEST_F(FakeDriver, LastErrorTextOfEveryInitStep) {
    struct Case { int fail; const char* text; };
    const Case cases[] = {
        {kFakeFailPlatformCount, "No available platforms found!"},
        {kFakeFailPlatformIds, "Get platformID error!"},
        {kFakeFailDeviceIds, "Get deviceIds error!"},
        {kFakeFailContext, "Create Context error"},
        {kFakeFailQueue, "Create Command Queue error"},
    };
    // Each case fails a single step and expects its message with m_bInitialized still false.
    // Release between cases returns whatever the earlier steps made, so TearDown finds no live
    // objects.
    for (const Case& c : cases) {
        s->fail = c.fail;
        EXPECT_FALSE(E().Init(0));
        EXPECT_EQ(E().m_strLastError, c.text);
        EXPECT_FALSE(E().m_bInitialized);
        E().Release();
    }
    s->fail = kFakeFailNone;
    s->platformCount = 0;
    // Zero platforms succeeds in the driver but gives the same text as a failed count query.
    EXPECT_FALSE(E().Init(0));
    EXPECT_EQ(E().m_strLastError, "No available platforms found!");
    s->platformCount = 1;
    // 150 characters fit the 200-byte slot. The engine's vendor query fails on it, giving the
    // platform-info text.
    snprintf(s->vendors[0], sizeof(s->vendors[0]), "%s", std::string(150, 'V').c_str());
    EXPECT_FALSE(E().Init(0));
    EXPECT_EQ(E().m_strLastError, "Get platformInfo error!");
    snprintf(s->vendors[0], sizeof(s->vendors[0]), "%s", "Example");
    // With vendor "Example", selector 3 matches no platform.
    EXPECT_FALSE(E().Init(3));
    EXPECT_EQ(E().m_strLastError, "Can not detect OpenCL platform!");
    // A failed step prints through OpenCLEngineInit.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(OpenCLEngineInit("x.bin", 3));
    // The text printed is "Error: ", then the last error, then a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Can not detect OpenCL platform!\n");
}

TEST_F(FakeDriver, VendorMatching) {
    // wantPlatform -1 means Init must fail. From the table, selectors 0, 8 and -1 on unknown
    // vendors all take platform 0 with the default type. With three vendors and selector 1, the
    // second platform wins over the third.
    struct Case { std::vector<const char*> vendors; int selector; int wantPlatform; cl_device_type type; };
    const Case cases[] = {
        {{"Qualcomm"}, 7, 0, CL_DEVICE_TYPE_GPU},
        {{"Advanced Micro Devices, Inc."}, 2, -1, 0},
        {{"Other", "ACME nvidia one", "NVIDIA two"}, 1, 1, CL_DEVICE_TYPE_GPU},
        {{"Anything", "Else"}, 0, 0, CL_DEVICE_TYPE_DEFAULT},
        {{"Anything", "Else"}, 8, 0, CL_DEVICE_TYPE_DEFAULT},
        {{"Anything", "Else"}, -1, 0, CL_DEVICE_TYPE_DEFAULT},
        {{"intel(R) Corporation"}, 5, 0, CL_DEVICE_TYPE_CPU},
    };
    for (const Case& c : cases) {
        s->platformCount = (int)c.vendors.size();
        for (size_t i = 0; i < c.vendors.size(); ++i) {
            snprintf(s->vendors[i], sizeof(s->vendors[i]), "%s", c.vendors[i]);
            // Every platform offers CL_DEVICE_TYPE_ALL, so each case tests which type the engine
            // asks for, not what is available.
            s->deviceTypes[i] = CL_DEVICE_TYPE_ALL;
        }
        const bool ok = E().Init(c.selector);
        EXPECT_EQ(ok, c.wantPlatform >= 0) << c.vendors[0] << " " << E().m_strLastError;
        if (ok) {
            EXPECT_EQ(s->lastPlatformIndex, c.wantPlatform);
            EXPECT_EQ(s->lastDeviceType, c.type);
            // The selector is kept as given, even 8 and -1.
            EXPECT_EQ(E().m_nDeviceSelector, c.selector);
        } else {
            EXPECT_EQ(E().m_strLastError, "Can not detect OpenCL platform!");
        }
        E().Release();
    }
}

TEST_F(FakeDriver, DeviceTableRequestSizesAndPrint) {
    ASSERT_TRUE(E().Init(0));
    // One query per table row: any extra or missing query changes infoCount. The driver records at
    // most 128 queries.
    ASSERT_EQ(s->infoCount, kOpenCLDeviceInfoRows);
    for (int i = 0; i < kOpenCLDeviceInfoRows; ++i) {
        EXPECT_EQ(s->infoIds[i], gOpenCLDeviceInfo[i].id);
        EXPECT_EQ(s->infoSizes[i], OpenCLDeviceInfoRequestSize(gOpenCLDeviceInfo[i].type)) << gOpenCLDeviceInfo[i].name;
    }
    // Image sizes are size_t values: 8 bytes.
    EXPECT_EQ(s->infoSizes[25], 8u);
    EXPECT_EQ(s->infoSizes[27], 8u);
    EXPECT_EQ(s->infoSizes[34], 8u);
    EXPECT_STREQ(gOpenCLDeviceInfo[2].name, "CL_DEVICE_NAME");
    // The driver answers 7 for numeric values, so counts, memory sizes and the first work-item
    // size print as 7. The format lines list the two formats the driver reports.
    testing::internal::CaptureStdout();
    E().PrintDeviceInfo();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CL_DEVICE_NAME: FakeDevice\n"), std::string::npos);
    EXPECT_NE(out.find("CL_DEVICE_MAX_COMPUTE_UNITS: 7\n"), std::string::npos);
    EXPECT_NE(out.find("CL_DEVICE_MAX_WORK_ITEM_SIZES: 7, 0, 0\n"), std::string::npos);
    EXPECT_NE(out.find("CL_DEVICE_GLOBAL_MEM_SIZE: 7\n"), std::string::npos);
    EXPECT_NE(out.find("CL Image supported: 2\n(CL_RGBA, CL_UNORM_INT8)\n(CL_R, CL_FLOAT)\n"), std::string::npos);
}

TEST_F(FakeDriver, MissingEntryPointFailsInit) {
    // This copy lacks clBuildProgram. Init names that entry point and leaves no library loaded.
    SetOpenCLLibraryCandidates({FakePath("missing")});
    EXPECT_FALSE(E().Init(0));
    EXPECT_EQ(E().m_strLastError, "OpenCL entry point clBuildProgram not found!");
    EXPECT_EQ(gOpenCLFunctions.hLibrary, nullptr);
}

TEST_F(FakeDriver, SearchOrderAndUnload) {
    // Candidates are tried in order: the missing path fails, "a" loads and "b" is never tried.
    SetOpenCLLibraryCandidates({"/nonexistent/libOpenCL.so", FakePath("a"), FakePath("b")});
    ASSERT_TRUE(E().Init(0));
    // RTLD_NOLOAD returns a handle only for a library already loaded, without loading it. Each
    // handle it returns adds a reference, which is closed again below.
    void* a = dlopen(FakePath("a").c_str(), RTLD_NOW | RTLD_NOLOAD);
    void* b = dlopen(FakePath("b").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(gOpenCLFunctions.hLibrary, a);
    EXPECT_EQ(b, nullptr);  // B was never opened
    if (a != nullptr) dlclose(a);
    if (b != nullptr) dlclose(b);
    E().Release();
    EXPECT_EQ(gOpenCLFunctions.hLibrary, nullptr);
    EXPECT_EQ(gOpenCLFunctions.clGetPlatformIDs, nullptr);
    // Unloading with nothing loaded still reports success.
    EXPECT_TRUE(UnloadOpenCLLibrary());  // unloading twice
    EXPECT_EQ(gOpenCLFunctions.hLibrary, nullptr);

    SetOpenCLLibraryCandidates({"/nonexistent/libOpenCL.so"});
    EXPECT_FALSE(E().Init(0));
    // The not-found text appears only when no candidate can be opened.
    EXPECT_EQ(E().m_strLastError, "OpenCL driver not found!!!");
    EXPECT_FALSE(LoadOpenCLLibrary("/nonexistent/libOpenCL.so"));
    EXPECT_EQ(gOpenCLFunctions.hLibrary, nullptr);
    // The built-in list starts with the plain library name.
    SetOpenCLLibraryCandidates({});
    ASSERT_FALSE(OpenCLLibraryCandidates().empty());
    EXPECT_EQ(OpenCLLibraryCandidates()[0], "libOpenCL.so");
}

TEST_F(FakeDriver, ReleaseOrderAndSecondInit) {
    // One program with kernels a and b, plus the context and queue made by Init.
    InitAndBuild({"__kernel void a(int x) {}\n__kernel void b(int y) {}\n"});
    ASSERT_EQ(E().m_Kernels.size(), 2u);
    // A second Init gives back what the first one made.
    ASSERT_TRUE(E().Init(0));
    // The old queue, then the kernels in creation order, then the program and finally the context
    // are released before new ones are made.
    EXPECT_STREQ(s->releaseLog, "queue;kernel:a;kernel:b;program;context;");
    EXPECT_EQ(s->liveObjects, 2);  // the new context and queue
    // Log appends at strlen, so a 0 in the first byte empties it.
    s->releaseLog[0] = 0;
    E().Release();
    EXPECT_STREQ(s->releaseLog, "queue;context;");
    EXPECT_FALSE(E().m_bInitialized);
    EXPECT_FALSE(E().BuildFromSources({"x.cl"}, ""));
    EXPECT_EQ(E().m_strLastError, "OpenCLEngine not initialized!");
    EXPECT_FALSE(E().LoadBinary("x.bin"));
    EXPECT_EQ(E().m_strLastError, "OpenCLEngine not initialized!");
}

TEST_F(FakeDriver, BuildErrorsAndProgramReplacement) {
    InitAndBuild({"__kernel void first(int x) {}\n"});
    s->releaseLog[0] = 0;
    // A rebuild gives back the old program; kernels are replaced.
    m_dir.Write("second.cl", "__kernel void second(int x) {}\n");
    ASSERT_TRUE(E().BuildFromSources({m_dir.File("second.cl")}, ""));
    // The old program is released before its kernel, and "second" replaces "first".
    EXPECT_STREQ(s->releaseLog, "program;kernel:first;");
    ASSERT_EQ(E().m_Kernels.size(), 1u);
    EXPECT_NE(E().FindKernel("second"), nullptr);
    // A program without kernels keeps the previous ones.
    m_dir.Write("none.cl", "int helper(int x) { return x; }\n");
    // The build succeeds, but with no kernel found, the kernels of "second" stay.
    ASSERT_TRUE(E().BuildFromSources({m_dir.File("none.cl")}, ""));
    EXPECT_NE(E().FindKernel("second"), nullptr);

    EXPECT_FALSE(E().BuildFromSources({}, ""));
    EXPECT_EQ(E().m_strLastError, "No OpenCL source file!");
    // The first file exists; the missing second one fails the whole build.
    EXPECT_FALSE(E().BuildFromSources({m_dir.File("second.cl"), m_dir.File("gone.cl")}, ""));
    EXPECT_EQ(E().m_strLastError, "Open file " + m_dir.File("gone.cl") + "error!");
    m_dir.Write("bad.cl", "#error broken\n");
    EXPECT_FALSE(E().BuildFromSources({m_dir.File("bad.cl")}, ""));
    EXPECT_EQ(E().m_strLastError, "Build Programe Error!\nfake.cl:1: error: the source asks for an error");
    // The fail script stays set for the rest of this test; the next SetUp resets it.
    s->fail = kFakeFailProgramSource;
    EXPECT_FALSE(E().BuildFromSources({m_dir.File("second.cl")}, ""));
    EXPECT_EQ(E().m_strLastError, "Create Programe With Source error!");
}

TEST_F(FakeDriver, BinaryCacheOnlyInsideTheCacheFolder) {
    // The cache file must lie in the folder given in SetUp.
    ASSERT_TRUE(E().Init(0));
    m_dir.Write("k.cl", "__kernel void add_one(int x) {}\n");
    const std::string cache = m_dir.File("k.bin");
    ASSERT_TRUE(E().BuildFromSources({m_dir.File("k.cl")}, cache)) << E().m_strLastError;
    EXPECT_EQ(ReadText(cache), "FAKEBIN\n__kernel void add_one(int x) {}\n");  // raw binary, no header

    TempFolder outside;
    const std::string elsewhere = outside.File("k.bin");
    EXPECT_FALSE(E().BuildFromSources({m_dir.File("k.cl")}, elsewhere));
    EXPECT_EQ(E().m_strLastError, "Save bin to " + elsewhere + " error!");
    EXPECT_FALSE(Exists(elsewhere));
    // substr(5) drops "/tmp/", so "../" leads from m_dir into the sibling folder outside. Such a
    // path is refused too, and no file appears.
    const std::string escape = m_dir.Path() + "/../" + outside.Path().substr(5) + "/e.bin";
    EXPECT_FALSE(E().BuildFromSources({m_dir.File("k.cl")}, escape));
    EXPECT_FALSE(Exists(outside.File("e.bin")));

    // Load the cache back; an empty file is refused by the driver.
    ASSERT_TRUE(E().LoadBinary(cache));
    EXPECT_NE(E().FindKernel("add_one"), nullptr);
    // Zero bytes are shorter than the 8-byte prefix, so the driver rejects the binary.
    m_dir.Write("empty.bin", "");
    EXPECT_FALSE(E().LoadBinary(m_dir.File("empty.bin")));
    EXPECT_EQ(E().m_strLastError, "Create Programe With Binary error!");
    EXPECT_FALSE(E().LoadBinary(m_dir.File("missing.bin")));
    EXPECT_EQ(E().m_strLastError, "Open file " + m_dir.File("missing.bin") + " error!");
    // A binary the driver takes but cannot build: no build log in this text.
    m_dir.Write("bad.bin", "FAKEBIN\n#error\n__kernel void x(int a) {}\n");
    EXPECT_FALSE(E().LoadBinary(m_dir.File("bad.bin")));
    EXPECT_EQ(E().m_strLastError, "Build Programe Error!");
    // Kernel creation fails after the program was made; the kernels loaded from the cache earlier
    // are gone too.
    s->fail = kFakeFailCreateKernels;
    EXPECT_FALSE(E().LoadBinary(cache));
    EXPECT_EQ(E().m_strLastError, "Create Kernels Error!");
    EXPECT_TRUE(E().m_Kernels.empty());
}

TEST_F(FakeDriver, FolderFilteringAndDuplicateNames) {
    ASSERT_TRUE(E().Init(0));
    TempFolder src;
    // a.cl yields two kernels named "dup" and one named "other".
    src.Write("a.cl", "__kernel void dup(int x) {}\n__kernel void dup(int y) {}\n__kernel void other(int z) {}\n");
    src.Write("b.CL", "__kernel void upper(int x) {}\n");
    src.Write(".cl", "__kernel void hidden(int x) {}\n");
    src.Write("notes.txt", "__kernel void notes(int x) {}\n");
    xlqtest::StdoutCapture capture1;
    // Only a.cl is built: b.CL, .cl (no name before the extension) and notes.txt are passed over,
    // as the printed "a.cl" shows.
    ASSERT_TRUE(E().BuildFromDirectory(src.Path(), ""));
    EXPECT_EQ(capture1.Take(), "a.cl\nStart Compiling OpenCL kernels:\n");
    ASSERT_EQ(E().m_Kernels.size(), 3u);
    // With duplicate names, the first kernel in the list is returned.
    EXPECT_EQ(E().FindKernel("dup"), E().m_Kernels[0]);
    EXPECT_EQ(E().FindKernel("upper"), nullptr);
    EXPECT_EQ(E().FindKernel("hidden"), nullptr);
    EXPECT_EQ(E().FindKernel("du"), nullptr);
    EXPECT_EQ(E().FindKernel(""), nullptr);
    // Names are compared whole in both directions: a kernel name that begins the asked name, or
    // the asked name with a terminator inside, finds nothing.
    EXPECT_EQ(E().FindKernel("dupe"), nullptr);
    EXPECT_EQ(E().FindKernel("otherwise"), nullptr);
    // Five characters with a NUL inside: a C-string comparison would stop at "dup", but the lookup
    // must find nothing.
    EXPECT_EQ(E().FindKernel(std::string("dup\0x", 5)), nullptr);
    EXPECT_NE(E().FindKernel("other"), nullptr);
    EXPECT_NE(E().FindKernel("other"), E().FindKernel("dup"));
    // A missing folder gives the same text as an empty source list.
    EXPECT_FALSE(E().BuildFromDirectory(src.File("nope"), ""));
    EXPECT_EQ(E().m_strLastError, "No OpenCL source file!");
}

TEST_F(FakeDriver, RunKernelArgumentsAndLaunch) {
    const size_t global[3] = {4, 5, 6};
    int x = 1;
    const std::vector<OpenCLKernelArg> args = {{sizeof(int), &x}, {sizeof(int), &x}, {sizeof(int), &x}};
    // Not ready: an error status, the driver is not called.
    EXPECT_EQ(OpenCLEngineRunKernel("k", args, global, nullptr, nullptr, 0, nullptr, nullptr), CL_INVALID_OPERATION);
    m_dir.Write("k.cl", "__kernel void k(int a, int b, int c) {}\n");
    // The cache file does not exist yet, so Init fails. The engine still accepts the build that
    // writes the cache below.
    ASSERT_TRUE(OpenCLEngineInit(m_dir.File("k.bin"), 0) == false);  // no cache yet
    ASSERT_TRUE(E().BuildFromSources({m_dir.File("k.cl")}, m_dir.File("k.bin")));
    OpenCLEngineUninit();
    // This time Init loads the cache just written and marks the engine ready.
    ASSERT_TRUE(OpenCLEngineInit(m_dir.File("k.bin"), 0));
    EXPECT_TRUE(gbOpenCLReady);
    EXPECT_EQ(OpenCLEngineRunKernel("k", args, global, nullptr, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(s->setArgCount, 3);
    EXPECT_EQ(s->enqueueCount, 1);
    EXPECT_EQ(s->lastWorkDim, 3u);
    EXPECT_EQ(s->lastGlobal[2], 6u);
    s->failArgIndex = 1;
    EXPECT_EQ(OpenCLEngineRunKernel("k", args, global, nullptr, nullptr, 0, nullptr, nullptr), CL_INVALID_ARG_SIZE);
    // Three calls from the good run, plus indices 0 and 1 of this one; the launch is skipped.
    EXPECT_EQ(s->setArgCount, 5);  // indices 0 and 1, nothing after the failure
    EXPECT_EQ(s->enqueueCount, 1);
    EXPECT_EQ(OpenCLEngineRunKernel("unknown", args, global, nullptr, nullptr, 0, nullptr, nullptr), CL_INVALID_KERNEL);
    EXPECT_EQ(OpenCLEngineRunKernel("unknown", {}, global, nullptr, nullptr, 0, nullptr, nullptr), CL_INVALID_KERNEL);
    // A null global size is refused for a known kernel.
    EXPECT_EQ(OpenCLEngineRunKernel("k", {}, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              CL_INVALID_GLOBAL_WORK_SIZE);
    EXPECT_TRUE(OpenCLEngineUninit());
    EXPECT_FALSE(gbOpenCLReady);
    EXPECT_EQ(OpenCLEngineRunKernel("k", args, global, nullptr, nullptr, 0, nullptr, nullptr), CL_INVALID_OPERATION);
}

TEST(OpenCLModule, ExecutableDirAndStartStopWithoutInit) {
    const std::string dir = GetExecutableDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    char buf[4096];
    // readlink writes no NUL, hence one byte kept back and buf[n] set by hand.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    buf[n] = 0;
    // The directory is the leading part of the executable's path, ending in '/'.
    EXPECT_EQ(std::string(buf).substr(0, dir.size()), dir);
    EXPECT_TRUE(OpenCLEngineStart());
    EXPECT_TRUE(OpenCLEngineStop());
}

// Only where the configuration links libxlqfuse (not where the target has no LibRaw).
#ifdef XLQFUSE_PATH
TEST(OpenCLModule, LibraryLoadsAndUnloadsWithoutInit) {
    const std::string lib = XLQFUSE_PATH;
    // The OpenMP runtime the library brings keeps allocations of its own start-up; it stays
    // loaded here, so that its unloading is not reported as a leak of the library.
    void* omp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NODELETE);
    // Loading and unloading the library constructs and destroys the engine without a driver.
    for (int i = 0; i < 2; ++i) {
        // Two rounds check that the engine is built and torn down again at each load and unload
        // without a driver. dlclose returns 0 on success.
        void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        EXPECT_EQ(dlclose(h), 0);
    }
    if (omp != nullptr) dlclose(omp);
}
#endif  // XLQFUSE_PATH
