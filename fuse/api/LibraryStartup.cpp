// Start-up order of libxlqfuse's load-time objects, in one place.
//
//  1 gSpareMutex                         this unit, constant-initialised
//  2 gSharedFlagMutex, gbSharedFlag      this unit, constant-initialised
//  3 gAlignedBuffer                      this unit
//  4 MemPool state                       fuse/core/MemPool.cpp (constant-initialised lists and mutex)
//  5 gThreadPool                         fuse/core/ThreadPool.cpp (no workers until a caller creates them)
//  6 OpenCL device table and engine      OpenCLStartupObjects(), fuse/opencl/OpenCLEngine.cpp
//  7 gTimingStack                        fuse/core/DebugLog.cpp (per thread)
//  8 gBuddyMutex                         fuse/core/BuddyAllocator.cpp (PTHREAD_MUTEX_INITIALIZER)
//  9 two global AIClass objects, API mutexes   StaticInitAIGlobals() below
// 10 the OpenMP runtime's own start-up
//
// Rows 1, 2, 4, 7 and 8 need no code at load (constant initialisation); LibraryStartup()
// runs the rows that do, in this order, from this unit's one static initialiser.
#include "fuse/api/LibraryStartup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "fuse/ai/AIClass.h"
#include "fuse/opencl/OpenCLEngine.h"

extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

std::mutex gSpareMutex;
std::mutex gSharedFlagMutex;
uint8_t gbSharedFlag = 0;
AlignedBuffer gAlignedBuffer;
std::mutex gSpareApiMutex;
void (*gAIGlobalDestroyHook)(int index) = nullptr;

void ClearSharedFlag() {
    std::lock_guard<std::mutex> lock(gSharedFlagMutex);
    gbSharedFlag = 0;
}

void SetSharedFlag() {
    std::lock_guard<std::mutex> lock(gSharedFlagMutex);
    gbSharedFlag = 1;
}

uint8_t GetSharedFlag() {
    std::lock_guard<std::mutex> lock(gSharedFlagMutex);
    return gbSharedFlag;
}

AlignedBuffer::~AlignedBuffer() {
    if (m_pRaw) std::free(m_pRaw);
}

bool AlignedBuffer::Init(int32_t, int32_t, int32_t length) {
    for (int i = 3; i < 7; ++i) m_nWords[i] = 0;
    if (m_pRaw) std::free(m_pRaw);
    m_pRaw = nullptr;
    m_pAligned = nullptr;
    // A negative length shortens the block below 1024 bytes; the block must still reach past the
    // aligned start, which lies up to 128 bytes in.
    const int64_t bytes = static_cast<int64_t>(length) + 1024;
    if (bytes <= 128) {
        printf("AlignedBuffer::Init: length %d leaves no room past the aligned start\n", static_cast<int>(length));
        return false;
    }
    m_pRaw = std::malloc(static_cast<size_t>(bytes));
    if (!m_pRaw) return false;
    const uintptr_t a = (reinterpret_cast<uintptr_t>(m_pRaw) + 128) & ~static_cast<uintptr_t>(127);
    m_pAligned = reinterpret_cast<uint8_t*>(a);
    return true;
}

void RunUnloadCallback(void (*fn)()) {
    if (fn) fn();
}

namespace {

void RunUnloadThunk(void* arg) { RunUnloadCallback(reinterpret_cast<void (*)()>(arg)); }

// Zero-filled static storage for the two global AI objects.
alignas(AIClass) unsigned char gAIStorage[2][sizeof(AIClass)];
AIClass* gAIGlobals[2] = {nullptr, nullptr};

template <int I>
void DestroyAIGlobal() {
    if (!gAIGlobals[I]) return;
    if (gAIGlobalDestroyHook) gAIGlobalDestroyHook(I);
    gAIGlobals[I]->~AIClass();
    gAIGlobals[I] = nullptr;
}

}  // namespace

int RegisterUnloadCallback(void (*fn)()) {
    return __cxa_atexit(&RunUnloadThunk, reinterpret_cast<void*>(fn), &__dso_handle);
}

AIClass* GetGlobalAIClass(int index) { return index == 0 || index == 1 ? gAIGlobals[index] : nullptr; }

void StaticInitAIGlobals() {
    // Exit-time routines run in reverse order of registration: the second object goes first.
    // A construction that fails leaves that object absent; nothing may escape a static
    // initialiser.
    try {
        gAIGlobals[0] = new (gAIStorage[0]) AIClass;
        RegisterUnloadCallback(&DestroyAIGlobal<0>);
        gAIGlobals[1] = new (gAIStorage[1]) AIClass;
        RegisterUnloadCallback(&DestroyAIGlobal<1>);
    } catch (...) {
    }
    // gApiMutex (fuse/api/HdrInit.cpp) and gSpareApiMutex are constant-initialised mutexes.
}

namespace {

void LibraryStartup() {
    // Row 3: gAlignedBuffer holds no block until Init.
    // Row 6: the OpenCL device table and engine object (no driver is loaded here).
    OpenCLStartupObjects();
    // Row 9.
    StaticInitAIGlobals();
}

struct Startup {
    Startup() { LibraryStartup(); }
} gStartup;

}  // namespace
