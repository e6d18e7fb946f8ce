// Test-only OpenCL driver: exports the 31 host functions the engine resolves (one variant
// leaves out clBuildProgram), scripted and recorded through FakeCLState. Kernels are the
// "__kernel void NAME" declarations of the sources; a program binary is "FAKEBIN\n" followed
// by the program's source.
#define CL_TARGET_OPENCL_VERSION 120
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeCLState.h"

// Gives each entry point C linkage and default visibility, so dlsym in the engine and in the test
// finds it by its plain, unmangled name.
#define FAKE_API extern "C" __attribute__((visibility("default")))

// Platform and device handles carry only their index into the script arrays (vendors,
// deviceTypes). The handles live in static arrays and no release function exists for them.
struct _cl_platform_id { int index; };
struct _cl_device_id { int index; };
// Context and queue carry no data. They exist so that each create and each release moves
// liveObjects by one.
struct _cl_context { int unused; };
struct _cl_command_queue { int unused; };
// A program keeps three things: its joined source, which clBuildProgram scans and clGetProgramInfo
// serialises back as a binary; the kernel names found at creation; and the build log that a failed
// build fills.
struct _cl_program {
    std::string source;
    std::vector<std::string> names;
    std::string log;
};
// A kernel holds its own copy of the name, so it stays readable after its program is deleted. The
// release-order test frees the program before the kernels.
struct _cl_kernel { std::string name; };

namespace {

// The one shared script and record. As a global it starts zeroed, but failArgIndex is only -1
// after FakeCL_Reset; before that, argument index 0 fails, so a test resets first.
FakeCLState gState;
// Four handles match the four vendor and device-type slots. clGetPlatformIDs hands out the first
// platformCount of them, so platformCount has to stay at most 4.
_cl_platform_id gPlatforms[4] = {{0}, {1}, {2}, {3}};
_cl_device_id gDevices[4] = {{0}, {1}, {2}, {3}};
// sizeof counts the terminating NUL, so users subtract 1 to get the 8 prefix bytes.
const char kBinaryMagic[] = "FAKEBIN\n";

// Appends the entry and a ';' at the current end, e.g. "queue;" then "kernel:a;". snprintf bounds
// each write by the space left in the 1024 bytes. The log only empties through FakeCL_Reset or
// when the test writes 0 into its first byte.
void Log(const std::string& s) {
    const size_t used = strlen(gState.releaseLog);
    snprintf(gState.releaseLog + used, sizeof(gState.releaseLog) - used, "%s;", s.c_str());
}

// Takes each run of letters, digits and underscores after "__kernel void " as a name, in source
// order and keeping duplicates. Two "dup" declarations and one "other" give {"dup","dup","other"};
// other spacing or qualifiers are not seen.
std::vector<std::string> KernelNames(const std::string& src) {
    std::vector<std::string> names;
    const std::string key = "__kernel void ";
    size_t pos = 0;
    while ((pos = src.find(key, pos)) != std::string::npos) {
        pos += key.size();
        size_t end = pos;
        while (end < src.size() && (isalnum((unsigned char)src[end]) || src[end] == '_')) ++end;
        // If a non-identifier character follows the key directly, an empty name is pushed.
        names.push_back(src.substr(pos, end - pos));
        // The search resumes after the name, so one match cannot overlap the next.
        pos = end;
    }
    return names;
}

// Shared by the source and binary paths, so both count one live object and parse kernel names the
// same way.
cl_program MakeProgram(const std::string& src) {
    cl_program p = new _cl_program();
    p->source = src;
    p->names = KernelNames(src);
    ++gState.liveObjects;
    return p;
}

}  // namespace

FAKE_API FakeCLState* FakeCL_State() { return &gState; }

// memset clears the script and the record, vendors and log included. failArgIndex is then set to
// -1, because 0 is a real argument index.
FAKE_API void FakeCL_Reset() {
    memset(&gState, 0, sizeof(gState));
    gState.failArgIndex = -1;
}

// Serves the usual two calls: a count query with ids NULL, then a fill. Each call can be failed on
// its own. The fill copies at most min(num, platformCount) handles.
FAKE_API cl_int clGetPlatformIDs(cl_uint num, cl_platform_id* ids, cl_uint* count) {
    if (ids == nullptr && gState.fail == kFakeFailPlatformCount) return CL_OUT_OF_HOST_MEMORY;
    if (ids != nullptr && gState.fail == kFakeFailPlatformIds) return CL_INVALID_VALUE;
    if (count != nullptr) *count = (cl_uint)gState.platformCount;
    for (cl_uint i = 0; ids != nullptr && i < num && (int)i < gState.platformCount; ++i) ids[i] = &gPlatforms[i];
    return CL_SUCCESS;
}

// Only the vendor is answered. The reported size includes the NUL, so a 150-character vendor needs
// 151 bytes and any smaller buffer gets CL_INVALID_VALUE.
FAKE_API cl_int clGetPlatformInfo(cl_platform_id p, cl_platform_info what, size_t size, void* value, size_t* ret) {
    if (p == nullptr || what != CL_PLATFORM_VENDOR) return CL_INVALID_VALUE;
    const char* v = gState.vendors[p->index];
    const size_t need = strlen(v) + 1;
    if (ret != nullptr) *ret = need;
    if (value != nullptr) {
        if (size < need) return CL_INVALID_VALUE;
        memcpy(value, v, need);
    }
    return CL_SUCCESS;
}

// The type and platform index are recorded before any check, so a test reads what was asked for
// even when the call fails. DEFAULT always matches; any other type needs a bit in common with the
// scripted mask. Each platform has exactly one device.
FAKE_API cl_int clGetDeviceIDs(cl_platform_id p, cl_device_type type, cl_uint num, cl_device_id* devs, cl_uint* n) {
    gState.lastDeviceType = type;
    gState.lastPlatformIndex = p != nullptr ? p->index : -1;
    if (gState.fail == kFakeFailDeviceIds || p == nullptr) return CL_DEVICE_NOT_FOUND;
    if (type != CL_DEVICE_TYPE_DEFAULT && (gState.deviceTypes[p->index] & type) == 0) return CL_DEVICE_NOT_FOUND;
    if (num > 0 && devs != nullptr) devs[0] = &gDevices[p->index];
    if (n != nullptr) *n = 1;
    return CL_SUCCESS;
}

// Properties, devices and callback are ignored; only the fail script decides. Each success is one
// live object, balanced by clReleaseContext.
FAKE_API cl_context clCreateContext(const cl_context_properties*, cl_uint, const cl_device_id*,
                                    void(CL_CALLBACK*)(const char*, const void*, size_t, void*), void*, cl_int* err) {
    if (gState.fail == kFakeFailContext) {
        if (err != nullptr) *err = CL_OUT_OF_RESOURCES;
        return nullptr;
    }
    ++gState.liveObjects;
    return new _cl_context();
}

FAKE_API cl_command_queue clCreateCommandQueue(cl_context, cl_device_id, cl_command_queue_properties, cl_int* err) {
    if (gState.fail == kFakeFailQueue) {
        if (err != nullptr) *err = CL_OUT_OF_RESOURCES;
        return nullptr;
    }
    ++gState.liveObjects;
    return new _cl_command_queue();
}

// Records id and requested size for the first 128 queries and keeps answering after that. Numeric
// answers are zero-filled with 7 in the low four bytes, so on a little-endian host a size_t reads
// 7 and a three-element size array reads 7, 0, 0.
FAKE_API cl_int clGetDeviceInfo(cl_device_id, cl_device_info id, size_t size, void* value, size_t* ret) {
    if (gState.infoCount < 128) {
        gState.infoIds[gState.infoCount] = id;
        gState.infoSizes[gState.infoCount] = size;
        ++gState.infoCount;
    }
    if (id == CL_DEVICE_NAME) {
        const char name[] = "FakeDevice";
        // The buffer must hold "FakeDevice" plus its NUL, 11 bytes.
        if (size < sizeof(name)) return CL_INVALID_VALUE;
        memcpy(value, name, sizeof(name));
    } else if (id == CL_DEVICE_IMAGE_SUPPORT) {
        if (size < 4) return CL_INVALID_VALUE;
        const cl_bool yes = CL_TRUE;
        memcpy(value, &yes, 4);
    } else if (value != nullptr) {
        memset(value, 0, size);
        if (size >= 4) {
            const uint32_t seven = 7;
            memcpy(value, &seven, 4);
        }
    }
    // Reports the size the caller asked for, not the length written.
    if (ret != nullptr) *ret = size;
    return CL_SUCCESS;
}

// Always reports 2 formats, whatever num is; only the copy is limited by num.
FAKE_API cl_int clGetSupportedImageFormats(cl_context, cl_mem_flags, cl_mem_object_type, cl_uint num,
                                           cl_image_format* formats, cl_uint* n) {
    const cl_image_format all[2] = {{CL_RGBA, CL_UNORM_INT8}, {CL_R, CL_FLOAT}};
    if (n != nullptr) *n = 2;
    for (cl_uint i = 0; formats != nullptr && i < num && i < 2; ++i) formats[i] = all[i];
    return CL_SUCCESS;
}

// Each release logs its kind, deletes and decrements liveObjects, without reference counting. The
// log therefore shows the engine's release order, and liveObjects reaches 0 only when every
// created object has been released once.
FAKE_API cl_int clReleaseKernel(cl_kernel k) {
    Log("kernel:" + k->name);
    delete k;
    --gState.liveObjects;
    return CL_SUCCESS;
}

FAKE_API cl_int clReleaseCommandQueue(cl_command_queue q) {
    Log("queue");
    delete q;
    --gState.liveObjects;
    return CL_SUCCESS;
}

FAKE_API cl_int clReleaseProgram(cl_program p) {
    Log("program");
    delete p;
    --gState.liveObjects;
    return CL_SUCCESS;
}

FAKE_API cl_int clReleaseContext(cl_context c) {
    Log("context");
    delete c;
    --gState.liveObjects;
    return CL_SUCCESS;
}

FAKE_API cl_int clGetKernelInfo(cl_kernel k, cl_kernel_info what, size_t size, void* value, size_t* ret) {
    if (k == nullptr || what != CL_KERNEL_FUNCTION_NAME) return CL_INVALID_VALUE;
    const size_t need = k->name.size() + 1;
    if (ret != nullptr) *ret = need;
    if (value != nullptr) {
        if (size < need) return CL_INVALID_VALUE;
        memcpy(value, k->name.c_str(), need);
    }
    return CL_SUCCESS;
}

// Takes exactly one binary that starts with the 8-byte prefix; the rest becomes the program
// source. An empty file (length 0 < 8) is refused, while a binary holding "#error" passes here and
// fails later in clBuildProgram.
FAKE_API cl_program clCreateProgramWithBinary(cl_context, cl_uint n, const cl_device_id*, const size_t* lengths,
                                              const unsigned char** binaries, cl_int* status, cl_int* err) {
    const size_t m = sizeof(kBinaryMagic) - 1;
    if (n != 1 || lengths[0] < m || memcmp(binaries[0], kBinaryMagic, m) != 0) {
        if (err != nullptr) *err = CL_INVALID_BINARY;
        if (status != nullptr) *status = CL_INVALID_BINARY;
        return nullptr;
    }
    if (status != nullptr) *status = CL_SUCCESS;
    // Built from the given length, so the binary needs no terminating NUL.
    return MakeProgram(std::string((const char*)binaries[0] + m, lengths[0] - m));
}

// A count query (kernels NULL) is never failed. The scripted failure hits the fill call before any
// kernel is made, so none are left live.
FAKE_API cl_int clCreateKernelsInProgram(cl_program p, cl_uint num, cl_kernel* kernels, cl_uint* n) {
    if (kernels != nullptr && gState.fail == kFakeFailCreateKernels) return CL_OUT_OF_RESOURCES;
    if (n != nullptr) *n = (cl_uint)p->names.size();
    // Each kernel is a new object, duplicate names included, bounded by num and by the number of
    // names.
    for (cl_uint i = 0; kernels != nullptr && i < num && i < p->names.size(); ++i) {
        kernels[i] = new _cl_kernel{p->names[i]};
        ++gState.liveObjects;
    }
    return CL_SUCCESS;
}

// The lengths argument is ignored, so each text must be NUL-terminated; the texts are joined in
// order.
FAKE_API cl_program clCreateProgramWithSource(cl_context, cl_uint n, const char** texts, const size_t*, cl_int* err) {
    if (gState.fail == kFakeFailProgramSource) {
        if (err != nullptr) *err = CL_OUT_OF_RESOURCES;
        return nullptr;
    }
    std::string src;
    for (cl_uint i = 0; i < n; ++i) src += texts[i];
    return MakeProgram(src);
}

#ifndef FAKE_OMIT_BUILD
// Built only without FAKE_OMIT_BUILD, which gives the variant without this symbol. Any "#error" in
// the source fails the build with a fixed log; the program stays valid and is released normally.
FAKE_API cl_int clBuildProgram(cl_program p, cl_uint, const cl_device_id*, const char*,
                               void(CL_CALLBACK*)(cl_program, void*), void*) {
    if (p->source.find("#error") != std::string::npos) {
        p->log = "fake.cl:1: error: the source asks for an error";
        return CL_BUILD_PROGRAM_FAILURE;
    }
    return CL_SUCCESS;
}
#endif

// The binary is rebuilt from the prefix and current source on every call, so the reported size and
// the copied bytes always agree. One size_t is written because there is one device.
FAKE_API cl_int clGetProgramInfo(cl_program p, cl_program_info what, size_t size, void* value, size_t* ret) {
    const std::string bin = std::string(kBinaryMagic) + p->source;
    if (what == CL_PROGRAM_BINARY_SIZES) {
        if (size < sizeof(size_t)) return CL_INVALID_VALUE;
        const size_t s = bin.size();
        memcpy(value, &s, sizeof(s));
        if (ret != nullptr) *ret = sizeof(size_t);
        return CL_SUCCESS;
    }
    if (what == CL_PROGRAM_BINARIES) {
        if (size < sizeof(unsigned char*)) return CL_INVALID_VALUE;
        // For CL_PROGRAM_BINARIES, value points to the caller's buffer pointer. That buffer must
        // be sized from CL_PROGRAM_BINARY_SIZES; a NULL buffer pointer is skipped.
        unsigned char* dst = *(unsigned char**)value;
        if (dst != nullptr) memcpy(dst, bin.data(), bin.size());
        return CL_SUCCESS;
    }
    return CL_INVALID_VALUE;
}

FAKE_API cl_int clGetProgramBuildInfo(cl_program p, cl_device_id, cl_program_build_info what, size_t size,
                                      void* value, size_t* ret) {
    if (what != CL_PROGRAM_BUILD_LOG) return CL_INVALID_VALUE;
    // The log is returned without a NUL and sized by its length, so an empty log reports 0.
    if (ret != nullptr) *ret = p->log.size();
    if (value != nullptr) {
        if (size < p->log.size()) return CL_INVALID_VALUE;
        memcpy(value, p->log.data(), p->log.size());
    }
    return CL_SUCCESS;
}

// Every call on a kernel is counted, the failing one included. With failArgIndex 1 and three
// arguments, calls 0 and 1 are counted and the engine stops at 1.
FAKE_API cl_int clSetKernelArg(cl_kernel k, cl_uint index, size_t, const void*) {
    if (k == nullptr) return CL_INVALID_KERNEL;
    ++gState.setArgCount;
    if ((int)index == gState.failArgIndex) return CL_INVALID_ARG_SIZE;
    return CL_SUCCESS;
}

// Only calls with a kernel count. The record holds the dimension and at most three global sizes.
FAKE_API cl_int clEnqueueNDRangeKernel(cl_command_queue, cl_kernel k, cl_uint dim, const size_t*, const size_t* global,
                                       const size_t*, cl_uint, const cl_event*, cl_event*) {
    if (k == nullptr) return CL_INVALID_KERNEL;
    ++gState.enqueueCount;
    gState.lastWorkDim = dim;
    for (cl_uint i = 0; i < 3 && i < dim; ++i) gState.lastGlobal[i] = global[i];
    return CL_SUCCESS;
}

// Resolved but never called by the engine.
FAKE_API cl_mem clCreateImage(cl_context, cl_mem_flags, const cl_image_format*, const cl_image_desc*, void*, cl_int*) {
    return nullptr;
}
FAKE_API cl_mem clCreateBuffer(cl_context, cl_mem_flags, size_t, void*, cl_int*) { return nullptr; }
FAKE_API cl_int clReleaseMemObject(cl_mem) { return CL_INVALID_MEM_OBJECT; }
FAKE_API cl_int clEnqueueReadImage(cl_command_queue, cl_mem, cl_bool, const size_t*, const size_t*, size_t, size_t,
                                   void*, cl_uint, const cl_event*, cl_event*) {
    return CL_INVALID_OPERATION;
}
FAKE_API cl_int clEnqueueWriteImage(cl_command_queue, cl_mem, cl_bool, const size_t*, const size_t*, size_t, size_t,
                                    const void*, cl_uint, const cl_event*, cl_event*) {
    return CL_INVALID_OPERATION;
}
FAKE_API cl_int clEnqueueWriteBuffer(cl_command_queue, cl_mem, cl_bool, size_t, size_t, const void*, cl_uint,
                                     const cl_event*, cl_event*) {
    return CL_INVALID_OPERATION;
}
FAKE_API void* clEnqueueMapImage(cl_command_queue, cl_mem, cl_bool, cl_map_flags, const size_t*, const size_t*,
                                 size_t*, size_t*, cl_uint, const cl_event*, cl_event*, cl_int*) {
    return nullptr;
}
FAKE_API cl_int clEnqueueUnmapMemObject(cl_command_queue, cl_mem, void*, cl_uint, const cl_event*, cl_event*) {
    return CL_INVALID_OPERATION;
}
// There is no real work to wait for, so finishing, flushing and waiting succeed at once.
FAKE_API cl_int clFinish(cl_command_queue) { return CL_SUCCESS; }
FAKE_API cl_int clFlush(cl_command_queue) { return CL_SUCCESS; }
FAKE_API cl_int clWaitForEvents(cl_uint, const cl_event*) { return CL_SUCCESS; }
