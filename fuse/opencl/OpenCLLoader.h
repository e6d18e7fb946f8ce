// Run-time loading of the OpenCL driver: the library is opened by name and its host
// functions are reached only through this table (libxlqfuse never links an OpenCL library).
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#ifndef CL_USE_DEPRECATED_OPENCL_1_2_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#endif
#include <CL/cl.h>

#include <string>
#include <vector>

constexpr int kOpenCLEntryCount = 31;
// Slots 0..19 are called by the engine; 20..30 are resolved with them and never called.
constexpr int kOpenCLRequiredEntries = 20;

struct OpenCLFunctionTable {
    void* hLibrary;
    decltype(&::clGetDeviceInfo) clGetDeviceInfo;
    decltype(&::clGetPlatformIDs) clGetPlatformIDs;
    decltype(&::clGetPlatformInfo) clGetPlatformInfo;
    decltype(&::clGetDeviceIDs) clGetDeviceIDs;
    decltype(&::clCreateContext) clCreateContext;
    decltype(&::clCreateCommandQueue) clCreateCommandQueue;
    decltype(&::clGetSupportedImageFormats) clGetSupportedImageFormats;
    decltype(&::clReleaseKernel) clReleaseKernel;
    decltype(&::clReleaseCommandQueue) clReleaseCommandQueue;
    decltype(&::clReleaseProgram) clReleaseProgram;
    decltype(&::clReleaseContext) clReleaseContext;
    decltype(&::clGetKernelInfo) clGetKernelInfo;
    decltype(&::clCreateProgramWithBinary) clCreateProgramWithBinary;
    decltype(&::clCreateKernelsInProgram) clCreateKernelsInProgram;
    decltype(&::clCreateProgramWithSource) clCreateProgramWithSource;
    decltype(&::clBuildProgram) clBuildProgram;
    decltype(&::clGetProgramInfo) clGetProgramInfo;
    decltype(&::clGetProgramBuildInfo) clGetProgramBuildInfo;
    decltype(&::clSetKernelArg) clSetKernelArg;
    decltype(&::clEnqueueNDRangeKernel) clEnqueueNDRangeKernel;
    decltype(&::clCreateImage) clCreateImage;
    decltype(&::clCreateBuffer) clCreateBuffer;
    decltype(&::clReleaseMemObject) clReleaseMemObject;
    decltype(&::clEnqueueReadImage) clEnqueueReadImage;
    decltype(&::clEnqueueWriteImage) clEnqueueWriteImage;
    decltype(&::clEnqueueWriteBuffer) clEnqueueWriteBuffer;
    decltype(&::clEnqueueMapImage) clEnqueueMapImage;
    decltype(&::clEnqueueUnmapMemObject) clEnqueueUnmapMemObject;
    decltype(&::clFinish) clFinish;
    decltype(&::clFlush) clFlush;
    decltype(&::clWaitForEvents) clWaitForEvents;
};

// The module's table: zero at load, filled by LoadOpenCLLibrary, cleared by UnloadOpenCLLibrary.
extern OpenCLFunctionTable gOpenCLFunctions;

// Entry-point name of a slot (0..30), in slot order.
const char* OpenCLEntryName(int slot);
// Address held in a slot (null while unresolved).
void* OpenCLEntry(int slot);

// Opens the library (dlopen, RTLD_LAZY) and resolves the 31 names in slot order; false when the
// library cannot be opened (the table is then left as it was).
bool LoadOpenCLLibrary(const char* path);
// Closes a held library and clears every slot; true.
bool UnloadOpenCLLibrary();

// Libraries the engine tries in order, the first that opens winning: "libOpenCL.so" (the
// dynamic loader's search rules), then the vendor library paths of the build setting.
const std::vector<std::string>& OpenCLLibraryCandidates();
// Replaces the candidate list (tests point it at their own driver libraries); an empty list
// restores the built-in one.
void SetOpenCLLibraryCandidates(const std::vector<std::string>& paths);
