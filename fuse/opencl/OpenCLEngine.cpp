// OpenCL engine: driver loading, platform and device selection, the device-information table,
// and the module entry points around the global engine.
#include "fuse/opencl/OpenCLEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// CLF is shorthand for the table of driver entry points loaded at run time.
#define CLF gOpenCLFunctions

// Names, ids and types are filled once by OpenCLStartupObjects. Init then fills the values for the
// chosen device.
OpenCLDeviceInfoEntry gOpenCLDeviceInfo[kOpenCLDeviceInfoRows];
OpenCLEngine* gOpenCLEngine = nullptr;
// This copy of the engine's queue is published by OpenCLEngineInit and cleared by
// OpenCLEngineUninit.
cl_command_queue gOpenCLQueue = nullptr;
// The flag is true only after both Init and LoadBinary have succeeded.
bool gbOpenCLReady = false;

namespace {

// type picks the request size through OpenCLDeviceInfoRequestSize and the print format in
// PrintDeviceInfo.
struct DeviceInfoRow {
    const char* name;
    cl_device_info id;
    int32_t type;
};

// Rows 25..27 (image sizes) are size_t values and are requested as such.
const DeviceInfoRow kDeviceInfoRows[kOpenCLDeviceInfoRows] = {
    {"CL_DEVICE_PROFILE", 0x102e, 5},
    {"CL_DEVICE_VERSION", 0x102f, 5},
    {"CL_DEVICE_NAME", 0x102b, 5},
    {"CL_DEVICE_VENDOR", 0x102c, 5},
    {"CL_DRIVER_VERSION", 0x102d, 5},
    {"CL_DEVICE_PLATFORM", 0x1031, 3},
    {"CL_DEVICE_TYPE", 0x1000, 3},
    {"CL_DEVICE_OPENCL_C_VERSION", 0x103d, 5},
    {"CL_DEVICE_VENDOR_ID", 0x1001, 0},
    {"CL_DEVICE_MAX_COMPUTE_UNITS", 0x1002, 0},
    {"CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS", 0x1003, 0},
    {"CL_DEVICE_MAX_WORK_GROUP_SIZE", 0x1004, 1},
    {"CL_DEVICE_MAX_WORK_ITEM_SIZES", 0x1005, 2},
    {"CL_DEVICE_PREFERRED_VECTOR_WIDTH_HALF", 0x1034, 0},
    {"CL_DEVICE_PREFERRED_VECTOR_WIDTH_CHAR", 0x1006, 0},
    {"CL_DEVICE_PREFERRED_VECTOR_WIDTH_SHORT", 0x1007, 0},
    {"CL_DEVICE_PREFERRED_VECTOR_WIDTH_INT", 0x1008, 0},
    {"CL_DEVICE_PREFERRED_VECTOR_WIDTH_LONG", 0x1009, 0},
    {"CL_DEVICE_PREFERRED_VECTOR_WIDTH_FLOAT", 0x100a, 0},
    {"CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE", 0x100b, 0},
    {"CL_DEVICE_MAX_CLOCK_FREQUENCY", 0x100c, 0},
    {"CL_DEVICE_ADDRESS_BITS", 0x100d, 0},
    {"CL_DEVICE_MAX_READ_IMAGE_ARGS", 0x100e, 0},
    {"CL_DEVICE_MAX_WRITE_IMAGE_ARGS", 0x100f, 0},
    {"CL_DEVICE_MAX_MEM_ALLOC_SIZE", 0x1010, 3},
    {"CL_DEVICE_IMAGE2D_MAX_WIDTH", 0x1011, 1},
    {"CL_DEVICE_IMAGE2D_MAX_HEIGHT", 0x1012, 1},
    {"CL_DEVICE_IMAGE3D_MAX_DEPTH", 0x1015, 1},
    {"CL_DEVICE_IMAGE_SUPPORT", 0x1016, 4},
    {"CL_DEVICE_MAX_PARAMETER_SIZE", 0x1017, 1},
    {"CL_DEVICE_MAX_SAMPLERS", 0x1018, 0},
    {"CL_DEVICE_MEM_BASE_ADDR_ALIGN", 0x1019, 0},
    {"CL_DEVICE_MIN_DATA_TYPE_ALIGN_SIZE", 0x101a, 0},
    {"CL_DEVICE_SINGLE_FP_CONFIG", 0x101b, 3},
    {"CL_DEVICE_GLOBAL_MEM_CACHE_TYPE", 0x101c, 3},
    {"CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE", 0x101d, 0},
    {"CL_DEVICE_GLOBAL_MEM_CACHE_SIZE", 0x101e, 3},
    {"CL_DEVICE_GLOBAL_MEM_SIZE", 0x101f, 3},
    {"CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE", 0x1020, 3},
    {"CL_DEVICE_MAX_CONSTANT_ARGS", 0x1021, 0},
    {"CL_DEVICE_LOCAL_MEM_TYPE", 0x1022, 3},
    {"CL_DEVICE_LOCAL_MEM_SIZE", 0x1023, 3},
    {"CL_DEVICE_ERROR_CORRECTION_SUPPORT", 0x1024, 4},
    {"CL_DEVICE_PROFILING_TIMER_RESOLUTION", 0x1025, 1},
    {"CL_DEVICE_ENDIAN_LITTLE", 0x1026, 4},
    {"CL_DEVICE_AVAILABLE", 0x1027, 4},
    {"CL_DEVICE_COMPILER_AVAILABLE", 0x1028, 4},
    {"CL_DEVICE_EXECUTION_CAPABILITIES", 0x1029, 3},
    {"CL_DEVICE_QUEUE_PROPERTIES", 0x102a, 3},
    {"CL_DEVICE_HOST_UNIFIED_MEMORY", 0x1035, 4},
    {"CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR", 0x1036, 0},
    {"CL_DEVICE_NATIVE_VECTOR_WIDTH_SHORT", 0x1037, 0},
    {"CL_DEVICE_NATIVE_VECTOR_WIDTH_INT", 0x1038, 0},
    {"CL_DEVICE_NATIVE_VECTOR_WIDTH_LONG", 0x1039, 0},
    {"CL_DEVICE_NATIVE_VECTOR_WIDTH_FLOAT", 0x103a, 0},
    {"CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE", 0x103b, 0},
    {"CL_DEVICE_NATIVE_VECTOR_WIDTH_HALF", 0x103c, 0},
    {"CL_DEVICE_EXTENSIONS", 0x1030, 5},
};

// Indexed by channel order minus 0x10B0 and by data type minus 0x10D0 in PrintDeviceInfo. Values
// outside these tables print as UNKNOWN.
const char* const kChannelOrderNames[15] = {
    "CL_R",    "CL_A",         "CL_RG",   "CL_RA",        "CL_RGB",  "CL_RGBA", "CL_BGRA",         "CL_ARGB",
    "CL_INTENSITY", "CL_LUMINANCE", "CL_Rx", "CL_RGx", "CL_RGBx", "CL_DEPTH", "CL_DEPTH_STENCIL"};
const char* const kChannelTypeNames[16] = {
    "CL_SNORM_INT8",     "CL_SNORM_INT16",     "CL_UNORM_INT8",     "CL_UNORM_INT16",
    "CL_UNORM_SHORT_565", "CL_UNORM_SHORT_555", "CL_UNORM_INT_101010", "CL_SIGNED_INT8",
    "CL_SIGNED_INT16",   "CL_SIGNED_INT32",    "CL_UNSIGNED_INT8",  "CL_UNSIGNED_INT16",
    "CL_UNSIGNED_INT32", "CL_HALF_FLOAT",      "CL_FLOAT",          "CL_UNORM_INT24"};

struct Selector {
    const char* word;
    cl_device_type type;
};

// Selectors 1 to 7 each give a vendor word and a device type. Any other value falls to the default
// entry with CL_DEVICE_TYPE_DEFAULT.
Selector SelectorOf(int selector) {
    switch (selector) {
        case 1: return {"NVIDIA", CL_DEVICE_TYPE_GPU};
        case 2: return {"AMD", CL_DEVICE_TYPE_GPU};
        case 3: return {"MALI", CL_DEVICE_TYPE_GPU};
        case 4: return {"AMD", CL_DEVICE_TYPE_CPU};
        case 5: return {"INTEL", CL_DEVICE_TYPE_CPU};
        case 6: return {"INTEL", CL_DEVICE_TYPE_GPU};
        case 7: return {"QUALCOMM", CL_DEVICE_TYPE_GPU};
        default: return {"", CL_DEVICE_TYPE_DEFAULT};
    }
}

// The engine is constructed in this static buffer with placement new, so it is never deleted. Its
// destructor is run explicitly at exit instead.
alignas(OpenCLEngine) unsigned char gEngineStorage[sizeof(OpenCLEngine)];

void DestroyEngineAtUnload() {
    if (gOpenCLEngine != nullptr) {
        // The pointer is cleared so that a later OpenCLEngineUninit does nothing.
        gOpenCLEngine->~OpenCLEngine();
        gOpenCLEngine = nullptr;
    }
}

}  // namespace

// Returns the byte count passed to clGetDeviceInfo for each row type. An unknown type requests 0
// bytes.
size_t OpenCLDeviceInfoRequestSize(int32_t type) {
    switch (type) {
        case 0: return 4;
        case 1: return 8;
        case 2: return 24;
        case 3: return 8;
        case 4: return 4;
        case 5: return 512;
        default: return 0;
    }
}

void OpenCLStartupObjects() {
    // Only the first call builds the table and the engine. This also keeps atexit from being
    // registered more than once.
    if (gOpenCLEngine != nullptr) return;
    for (int i = 0; i < kOpenCLDeviceInfoRows; ++i) {
        OpenCLDeviceInfoEntry& e = gOpenCLDeviceInfo[i];
        memset(&e, 0, sizeof(e));
        e.id = kDeviceInfoRows[i].id;
        // snprintf truncates a name that does not fit the entry and always terminates it.
        snprintf(e.name, sizeof(e.name), "%s", kDeviceInfoRows[i].name);
        e.type = kDeviceInfoRows[i].type;
    }
    gOpenCLEngine = new (gEngineStorage) OpenCLEngine();
    atexit(DestroyEngineAtUnload);
}

OpenCLEngine::OpenCLEngine()
    : m_bInitialized(false),
      m_nDeviceSelector(0),
      m_Platform(nullptr),
      m_CommandQueue(nullptr),
      m_Device(nullptr),
      m_Context(nullptr),
      m_Program(nullptr) {}

OpenCLEngine::~OpenCLEngine() { Release(); }

bool OpenCLEngine::Init(int selector) {
    // A second Init gives back what the first one created.
    if (m_bInitialized || m_CommandQueue != nullptr || m_Context != nullptr || m_Program != nullptr ||
        !m_Kernels.empty() || gOpenCLFunctions.hLibrary != nullptr)
        Release();
    m_bInitialized = false;
    bool loaded = false;
    // Candidates are tried in order, and the first library that loads is used.
    for (const std::string& path : OpenCLLibraryCandidates()) {
        if (LoadOpenCLLibrary(path.c_str())) {
            loaded = true;
            break;
        }
    }
    if (!loaded) {
        m_strLastError = "OpenCL driver not found!!!";
        return false;
    }
    // A missing required entry point unloads the library again, so no half-loaded table remains.
    for (int i = 0; i < kOpenCLRequiredEntries; ++i) {
        if (OpenCLEntry(i) == nullptr) {
            m_strLastError = std::string("OpenCL entry point ") + OpenCLEntryName(i) + " not found!";
            UnloadOpenCLLibrary();
            return false;
        }
    }
    m_nDeviceSelector = selector;

    // The first call only counts the platforms. The second fills a vector of that size.
    cl_uint count = 0;
    if (CLF.clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) {
        m_strLastError = "No available platforms found!";
        return false;
    }
    std::vector<cl_platform_id> ids(count);
    if (CLF.clGetPlatformIDs(count, ids.data(), &count) != CL_SUCCESS || count == 0) {
        m_strLastError = "Get platformID error!";
        return false;
    }
    if (count > ids.size()) count = (cl_uint)ids.size();
    const Selector sel = SelectorOf(selector);
    bool found = false;
    for (cl_uint i = 0; i < count && !found; ++i) {
        char vendor[100];
        memset(vendor, 0, sizeof(vendor));
        if (CLF.clGetPlatformInfo(ids[i], CL_PLATFORM_VENDOR, sizeof(vendor), vendor, nullptr) != CL_SUCCESS) {
            m_strLastError = "Get platformInfo error!";
            return false;
        }
        vendor[sizeof(vendor) - 1] = 0;
        std::string upper(vendor);
        // Clearing bit 0x20 upper-cases ASCII letters. Bytes that are not letters but have that
        // bit set change too.
        for (char& ch : upper) ch = (char)((unsigned char)ch & ~0x20u);
        // The first platform whose vendor contains the selector word is taken, and the loop stops
        // there.
        if (upper.find(sel.word) != std::string::npos) {
            m_Platform = ids[i];
            found = true;
        }
    }
    if (!found) {
        m_strLastError = "Can not detect OpenCL platform!";
        return false;
    }
    // Only the first device of the selected type on that platform is used.
    if (CLF.clGetDeviceIDs(m_Platform, sel.type, 1, &m_Device, nullptr) != CL_SUCCESS) {
        m_strLastError = "Get deviceIds error!";
        return false;
    }
    cl_context_properties props[3] = {CL_CONTEXT_PLATFORM, (cl_context_properties)m_Platform, 0};
    cl_int err = CL_SUCCESS;
    m_Context = CLF.clCreateContext(props, 1, &m_Device, nullptr, nullptr, &err);
    if (m_Context == nullptr) {
        m_strLastError = "Create Context error";
        return false;
    }
    // Properties 0 give an in-order queue without profiling.
    m_CommandQueue = CLF.clCreateCommandQueue(m_Context, m_Device, 0, &err);
    if (m_CommandQueue == nullptr) {
        m_strLastError = "Create Command Queue error";
        return false;
    }
    for (int i = 0; i < kOpenCLDeviceInfoRows; ++i) {
        OpenCLDeviceInfoEntry& e = gOpenCLDeviceInfo[i];
        // Failures here are not checked. An entry that the driver does not fill keeps its earlier
        // bytes.
        CLF.clGetDeviceInfo(m_Device, e.id, OpenCLDeviceInfoRequestSize(e.type), e.value, nullptr);
    }
    // The engine counts as initialized only after every step above has succeeded.
    m_bInitialized = true;
    return true;
}

void OpenCLEngine::PrintDeviceInfo() {
    if (!m_bInitialized) return;
    for (int i = 0; i < kOpenCLDeviceInfoRows; ++i) {
        const OpenCLDeviceInfoEntry& e = gOpenCLDeviceInfo[i];
        // The first 24 bytes of the value are viewed as six 32-bit words. For three-element rows,
        // words 0, 2 and 4 are printed, one from each 8-byte element.
        int32_t w[6];
        memcpy(w, e.value, sizeof(w));
        switch (e.type) {
            case 0:
            case 1:
            case 4: printf("%s: %d\n", e.name, w[0]); break;
            case 2: printf("%s: %d, %d, %d\n", e.name, w[0], w[2], w[4]); break;
            case 3: {
                unsigned long long v;
                memcpy(&v, e.value, sizeof(v));
                printf("%s: %llu\n", e.name, v);
                break;
            }
            // Rows of other types are printed as text, with a terminator forced after the full
            // buffer.
            default: {
                char text[sizeof(e.value) + 1];
                memcpy(text, e.value, sizeof(e.value));
                text[sizeof(e.value)] = 0;
                printf("%s: %s\n", e.name, text);
                break;
            }
        }
    }
    cl_bool support = 0;
    CLF.clGetDeviceInfo(m_Device, CL_DEVICE_IMAGE_SUPPORT, sizeof(support), &support, nullptr);
    if (support != 1) {
        printf("CL Image not supported\n");
        return;
    }
    cl_uint count = 0;
    // The first call only counts the 2D read-write formats. The second call fetches them.
    CLF.clGetSupportedImageFormats(m_Context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &count);
    printf("CL Image supported: %d\n", (int)count);
    if (count == 0) return;
    std::vector<cl_image_format> formats(count);
    if (CLF.clGetSupportedImageFormats(m_Context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, count, formats.data(),
                                       nullptr) != CL_SUCCESS)
        return;
    for (const cl_image_format& f : formats) {
        const unsigned o = f.image_channel_order - 0x10B0u;
        const unsigned t = f.image_channel_data_type - 0x10D0u;
        printf("(%s, %s)\n", o < 15 ? kChannelOrderNames[o] : "UNKNOWN", t < 16 ? kChannelTypeNames[t] : "UNKNOWN");
    }
}

// Handles are released in the order queue, kernels, program, context, and then the library is
// unloaded. Each handle is nulled, and each release is skipped when its entry point is not loaded.
// A repeated call therefore releases nothing twice.
bool OpenCLEngine::Release() {
    if (m_CommandQueue != nullptr) {
        if (CLF.clReleaseCommandQueue != nullptr) CLF.clReleaseCommandQueue(m_CommandQueue);
        m_CommandQueue = nullptr;
    }
    ReleaseKernels();
    if (m_Program != nullptr) {
        if (CLF.clReleaseProgram != nullptr) CLF.clReleaseProgram(m_Program);
        m_Program = nullptr;
    }
    if (m_Context != nullptr) {
        if (CLF.clReleaseContext != nullptr) CLF.clReleaseContext(m_Context);
        m_Context = nullptr;
    }
    UnloadOpenCLLibrary();
    m_bInitialized = false;
    return true;
}

void OpenCLEngine::ReleaseKernels() {
    for (cl_kernel k : m_Kernels)
        if (k != nullptr && CLF.clReleaseKernel != nullptr) CLF.clReleaseKernel(k);
    m_Kernels.clear();
}

// Creates the global engine on first use. If LoadBinary fails, the queue is already published and
// the engine stays initialized, but the ready flag remains false.
bool OpenCLEngineInit(const std::string& binaryPath, int selector) {
    OpenCLStartupObjects();
    OpenCLEngine& e = *gOpenCLEngine;
    gbOpenCLReady = false;
    if (!e.Init(selector)) {
        printf("Error: %s\n", e.m_strLastError.c_str());
        return false;
    }
    gOpenCLQueue = e.m_CommandQueue;
    if (!e.LoadBinary(binaryPath)) {
        printf("Error: %s\n", e.m_strLastError.c_str());
        return false;
    }
    gbOpenCLReady = true;
    return true;
}

// The engine object stays constructed, so a later OpenCLEngineInit reuses it.
bool OpenCLEngineUninit() {
    if (gOpenCLEngine != nullptr) gOpenCLEngine->Release();
    gbOpenCLReady = false;
    gOpenCLQueue = nullptr;
    return true;
}

// Both calls return true without doing anything.
bool OpenCLEngineStart() { return true; }
bool OpenCLEngineStop() { return true; }
