// The library's one OpenCL context: driver loading, platform and device choice, the
// device-information table, programs built from sources or loaded from a binary cache, and
// kernel launches by name. Used from one thread at a time; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuse/opencl/OpenCLLoader.h"

struct OpenCLDeviceInfoEntry {
    cl_device_info id;
    char name[128];
    int32_t type;  // 0 uint, 1 size_t, 2 three size_t, 3 64-bit, 4 bool, 5 string
    unsigned char value[512];
};

constexpr int kOpenCLDeviceInfoRows = 58;
extern OpenCLDeviceInfoEntry gOpenCLDeviceInfo[kOpenCLDeviceInfoRows];
// Bytes requested from the driver for a value type.
size_t OpenCLDeviceInfoRequestSize(int32_t type);

struct OpenCLKernelArg {
    size_t size;
    const void* value;
};

class OpenCLEngine {
public:
    OpenCLEngine();
    ~OpenCLEngine();
    OpenCLEngine(const OpenCLEngine&) = delete;
    OpenCLEngine& operator=(const OpenCLEngine&) = delete;

    bool Init(int selector);
    void PrintDeviceInfo();
    bool Release();

    bool BuildFromSources(const std::vector<std::string>& sourcePaths, const std::string& binaryPath);
    bool BuildFromDirectory(const std::string& folder, const std::string& binaryPath);
    bool LoadBinary(const std::string& binaryPath);
    cl_kernel FindKernel(const std::string& name);
    void ReleaseKernels();

    bool m_bInitialized;
    std::string m_strLastError;
    int32_t m_nDeviceSelector;
    cl_platform_id m_Platform;
    cl_command_queue m_CommandQueue;
    cl_device_id m_Device;
    cl_context m_Context;
    cl_program m_Program;
    std::vector<cl_kernel> m_Kernels;
};

// The global engine and its module state. gOpenCLEngine is constructed by the library's
// start-up (OpenCLStartupObjects) and destroyed at unload.
extern OpenCLEngine* gOpenCLEngine;
extern cl_command_queue gOpenCLQueue;
extern bool gbOpenCLReady;

// Start-up row of the OpenCL objects: fills the device-information table's names, ids and types
// (values zero), then constructs the global engine and registers its destruction for unload.
// Runs once; later calls do nothing.
void OpenCLStartupObjects();

bool OpenCLEngineInit(const std::string& binaryPath, int selector);
bool OpenCLEngineUninit();
cl_int OpenCLEngineRunKernel(const std::string& name, const std::vector<OpenCLKernelArg>& args,
                             const size_t* globalSize, const size_t* localSize, const size_t* globalOffset,
                             cl_uint numEvents, const cl_event* waitList, cl_event* event);
// Two entry points without a role: they do nothing and return true.
bool OpenCLEngineStart();
bool OpenCLEngineStop();

// Folder of the running executable with a trailing '/', "" when it cannot be read.
std::string GetExecutableDir();

// Folder under which program binary caches may be written (a setting; empty: no cache is
// written anywhere). Paths are compared after resolving the folder part.
void SetOpenCLCacheFolder(const std::string& folder);
const std::string& GetOpenCLCacheFolder();
