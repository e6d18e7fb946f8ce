/*
 * Resolves the OpenCL driver's host functions at run time into the global function table.
 * LoadOpenCLLibrary opens one library with dlopen and fills each slot by looking up the name of
 * the same index in kEntryNames; UnloadOpenCLLibrary closes the handle and zeroes the slots.
 * Slots() treats the table's fields after the handle as one array, so the name order and the field
 * order must stay in step. The candidate list is built on first use from "libOpenCL.so" plus the
 * build setting, and callers may replace it.
 */
#include "fuse/opencl/OpenCLLoader.h"

#include <dlfcn.h>

#include <cstring>

// Zero-initialised, so the handle and every slot are null until a load.
OpenCLFunctionTable gOpenCLFunctions = {};

namespace {

// Entry i names the function for slot i; the order must match the fields of OpenCLFunctionTable
// after hLibrary.
const char* const kEntryNames[kOpenCLEntryCount] = {
    "clGetDeviceInfo",         "clGetPlatformIDs",        "clGetPlatformInfo",
    "clGetDeviceIDs",          "clCreateContext",         "clCreateCommandQueue",
    "clGetSupportedImageFormats", "clReleaseKernel",      "clReleaseCommandQueue",
    "clReleaseProgram",        "clReleaseContext",        "clGetKernelInfo",
    "clCreateProgramWithBinary", "clCreateKernelsInProgram", "clCreateProgramWithSource",
    "clBuildProgram",          "clGetProgramInfo",        "clGetProgramBuildInfo",
    "clSetKernelArg",          "clEnqueueNDRangeKernel",  "clCreateImage",
    "clCreateBuffer",          "clReleaseMemObject",      "clEnqueueReadImage",
    "clEnqueueWriteImage",     "clEnqueueWriteBuffer",    "clEnqueueMapImage",
    "clEnqueueUnmapMemObject", "clFinish",                "clFlush",
    "clWaitForEvents",
};

// The slots as an array of addresses, in declaration order after the handle.
void** Slots() { return reinterpret_cast<void**>(&gOpenCLFunctions.clGetDeviceInfo); }

// Guards the array view of Slots(): adding, removing or padding a field changes the size and stops
// the build.
static_assert(sizeof(OpenCLFunctionTable) == sizeof(void*) * (kOpenCLEntryCount + 1),
              "the table is the handle followed by the entry points");

#ifndef XLQ_OPENCL_VENDOR_PATHS
// Empty by default, so only "libOpenCL.so" is tried.
#define XLQ_OPENCL_VENDOR_PATHS ""
#endif

// Trace: "/a/x.so::/b/y.so" gives "/a/x.so", an empty item that is skipped, then "/b/y.so". An
// empty setting yields one empty item, so the list holds only "libOpenCL.so".
std::vector<std::string> BuiltInCandidates() {
    std::vector<std::string> list{"libOpenCL.so"};
    // The build setting is a ':'-separated list of library paths.
    const std::string paths = XLQ_OPENCL_VENDOR_PATHS;
    size_t start = 0;
    while (start <= paths.size()) {
        const size_t end = paths.find(':', start);
        const std::string item = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty()) list.push_back(item);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return list;
}

// Function-local static: the build setting is parsed once, and later replacements last for the
// process.
std::vector<std::string>& Candidates() {
    static std::vector<std::string> list = BuiltInCandidates();
    return list;
}

}  // namespace

// Out-of-range slots give "" instead of reading past the array.
const char* OpenCLEntryName(int slot) {
    return slot >= 0 && slot < kOpenCLEntryCount ? kEntryNames[slot] : "";
}

void* OpenCLEntry(int slot) { return slot >= 0 && slot < kOpenCLEntryCount ? Slots()[slot] : nullptr; }

bool LoadOpenCLLibrary(const char* path) {
    // A null path or a failed dlopen returns false before the held handle or any slot is touched.
    void* h = path != nullptr ? dlopen(path, RTLD_LAZY) : nullptr;
    if (h == nullptr) return false;
    // A second load while loaded keeps one reference only: the table holds one handle.
    if (gOpenCLFunctions.hLibrary != nullptr) dlclose(gOpenCLFunctions.hLibrary);
    gOpenCLFunctions.hLibrary = h;
    // Clears any stale dlerror message; names the driver lacks leave null slots.
    dlerror();
    for (int i = 0; i < kOpenCLEntryCount; ++i) Slots()[i] = dlsym(h, kEntryNames[i]);
    return true;
}

bool UnloadOpenCLLibrary() {
    if (gOpenCLFunctions.hLibrary != nullptr) {
        dlclose(gOpenCLFunctions.hLibrary);
        gOpenCLFunctions.hLibrary = nullptr;
    }
    // Slots are cleared even when no library was held, so no pointer outlives its handle.
    for (int i = 0; i < kOpenCLEntryCount; ++i) Slots()[i] = nullptr;
    return true;
}

const std::vector<std::string>& OpenCLLibraryCandidates() { return Candidates(); }

void SetOpenCLLibraryCandidates(const std::vector<std::string>& paths) {
    // Assigns into the existing vector, so references from OpenCLLibraryCandidates stay valid and
    // see the new list.
    Candidates() = paths.empty() ? BuiltInCandidates() : paths;
}
