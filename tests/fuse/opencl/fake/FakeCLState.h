// Script and record of the test-only OpenCL driver (tests/fuse/opencl/fake): the test sets
// the platforms and the step to fail, the driver records what the engine asked for.
#pragma once

#include <cstddef>
#include <cstdint>

enum FakeCLFail {
    kFakeFailNone = 0,
    kFakeFailPlatformCount,   // clGetPlatformIDs(0, NULL, &n) fails
    kFakeFailPlatformIds,     // the second clGetPlatformIDs fails
    kFakeFailDeviceIds,       // clGetDeviceIDs fails
    kFakeFailContext,         // clCreateContext returns NULL
    kFakeFailQueue,           // clCreateCommandQueue returns NULL
    kFakeFailProgramSource,   // clCreateProgramWithSource returns NULL
    kFakeFailCreateKernels,   // clCreateKernelsInProgram with kernels fails
};

struct FakeCLState {
    // Script.
    int platformCount;
    char vendors[4][200];
    uint64_t deviceTypes[4];
    int fail;
    int failArgIndex;  // clSetKernelArg fails for this index (-1: never)
    // Record.
    int infoCount;
    uint32_t infoIds[128];
    size_t infoSizes[128];
    char releaseLog[1024];
    int setArgCount;
    int enqueueCount;
    uint32_t lastWorkDim;
    size_t lastGlobal[3];
    uint64_t lastDeviceType;
    int lastPlatformIndex;
    int liveObjects;  // contexts, queues, programs and kernels not yet released
};

extern "C" FakeCLState* FakeCL_State();
extern "C" void FakeCL_Reset();
