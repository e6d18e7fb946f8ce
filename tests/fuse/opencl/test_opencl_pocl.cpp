// OpenCL engine on the machine's real CPU driver (ICD loader and PoCL): build a program into
// the binary cache, reload it through OpenCLEngineInit and run a kernel on a buffer.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuse/opencl/OpenCLEngine.h"

namespace {

std::string gPoclCacheFolder;

void RemovePoclCacheFolder() {
    if (gPoclCacheFolder.empty()) return;
    const std::string cmd = "rm -rf '" + gPoclCacheFolder + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", gPoclCacheFolder.c_str());
}

std::string TempRoot() {
    const char* t = getenv("TMPDIR");
    return (t != nullptr && t[0] != '\0') ? t : "/tmp";
}

std::string DriverCacheFolder() {
    std::string tmpl = TempRoot() + "/xlq_pocl_cache_XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return TempRoot();
    gPoclCacheFolder = tmpl;
    atexit(RemovePoclCacheFolder);
    return tmpl;
}

class PoclFixture : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = TempRoot() + "/xlq_pocl_test_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        m_dir = tmpl;
        // The driver reads its kernel cache folder once, when it starts, and keeps it for the
        // process: one folder serves every case and goes when the process ends (a folder of one
        // case would be gone, with the driver still writing there, when the next case builds).
        static const std::string driverCache = DriverCacheFolder();
        setenv("POCL_CACHE_DIR", driverCache.c_str(), 1);
        // The driver (ICD loader and the PoCL library it opens) stays loaded for the whole
        // process, as in an application, so that its own long-lived allocations are attributed
        // to its libraries (suppressed under the sanitizers) rather than to unloaded code.
        static void* driver = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_NODELETE);
        (void)driver;
        OpenCLStartupObjects();
        OpenCLEngineUninit();
        SetOpenCLLibraryCandidates({});
        SetOpenCLCacheFolder(m_dir);
    }
    void TearDown() override {
        OpenCLEngineUninit();
        SetOpenCLCacheFolder("");
        const std::string cmd = "rm -rf '" + m_dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_dir.c_str());
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        FILE* fp = fopen(path.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        if (fp != nullptr) {
            fwrite(text.data(), 1, text.size(), fp);
            fclose(fp);
        }
        return path;
    }
    std::string m_dir;
};

const char kAddOne[] =
    "__kernel void add_one(__global int* data) {\n"
    "    size_t i = get_global_id(0);\n"
    "    data[i] += 1;\n"
    "}\n";

}  // namespace

TEST_F(PoclFixture, BuildCacheReloadAndRunAddOne) {
    OpenCLEngine& e = *gOpenCLEngine;
    ASSERT_TRUE(e.Init(0)) << e.m_strLastError;
    const std::string src = Write("add_one.cl", kAddOne);
    const std::string cache = m_dir + "/add_one.bin";
    ASSERT_TRUE(e.BuildFromSources({src}, cache)) << e.m_strLastError;
    ASSERT_EQ(access(cache.c_str(), F_OK), 0);
    ASSERT_TRUE(OpenCLEngineUninit());

    ASSERT_TRUE(OpenCLEngineInit(cache, 0)) << e.m_strLastError;
    ASSERT_NE(e.FindKernel("add_one"), nullptr);

    // The buffer is the test's own, made through the same driver.
    void* h = dlopen("libOpenCL.so.1", RTLD_NOW);
    ASSERT_NE(h, nullptr);
    auto createBuffer = reinterpret_cast<decltype(&clCreateBuffer)>(dlsym(h, "clCreateBuffer"));
    auto readBuffer = reinterpret_cast<decltype(&clEnqueueReadBuffer)>(dlsym(h, "clEnqueueReadBuffer"));
    auto finish = reinterpret_cast<decltype(&clFinish)>(dlsym(h, "clFinish"));
    auto releaseMem = reinterpret_cast<decltype(&clReleaseMemObject)>(dlsym(h, "clReleaseMemObject"));
    ASSERT_TRUE(createBuffer && readBuffer && finish && releaseMem);
    std::vector<cl_int> data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (cl_int)(i * 3);
    cl_int err = 0;
    cl_mem buf = createBuffer(e.m_Context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, data.size() * sizeof(cl_int),
                              data.data(), &err);
    ASSERT_NE(buf, nullptr);
    const size_t global[3] = {data.size(), 1, 1};
    EXPECT_EQ(OpenCLEngineRunKernel("add_one", {{sizeof(cl_mem), &buf}}, global, nullptr, nullptr, 0, nullptr, nullptr),
              CL_SUCCESS);
    std::vector<cl_int> out(data.size(), -1);
    EXPECT_EQ(readBuffer(gOpenCLQueue, buf, CL_TRUE, 0, out.size() * sizeof(cl_int), out.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(finish(gOpenCLQueue), CL_SUCCESS);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], (cl_int)(i * 3 + 1));
    releaseMem(buf);
    dlclose(h);
}

TEST_F(PoclFixture, RefusedCacheBuildLogAndForeignCachePath) {
    OpenCLEngine& e = *gOpenCLEngine;
    const std::string empty = Write("empty.bin", "");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(OpenCLEngineInit(empty, 0));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error: Create Programe With Binary error!\n"),
              std::string::npos);
    EXPECT_EQ(e.m_strLastError, "Create Programe With Binary error!");
    EXPECT_FALSE(gbOpenCLReady);

    const std::string bad = Write("bad.cl", "__kernel void broken(__global int* p) { p[0] = undeclared_name; }\n");
    EXPECT_FALSE(e.BuildFromSources({bad}, ""));
    const std::string head = "Build Programe Error!\n";
    ASSERT_EQ(e.m_strLastError.compare(0, head.size(), head), 0);
    EXPECT_GT(e.m_strLastError.size(), head.size());  // the build log follows
    EXPECT_NE(e.m_strLastError.find("undeclared_name"), std::string::npos);

    const std::string src = Write("add_one.cl", kAddOne);
    std::string otherDir = TempRoot() + "/xlq_pocl_out_XXXXXX";
    const char* other = mkdtemp(&otherDir[0]);
    ASSERT_NE(other, nullptr);
    const std::string foreign = std::string(other) + "/add_one.bin";
    EXPECT_FALSE(e.BuildFromSources({src}, foreign));
    EXPECT_EQ(e.m_strLastError, "Save bin to " + foreign + " error!");
    EXPECT_NE(access(foreign.c_str(), F_OK), 0);
    rmdir(other);
}
