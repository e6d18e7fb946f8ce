// Objects of libxlqfuse that live from library load to unload, and the one place that
// fixes their start-up order (LibraryStartup.cpp).
#ifndef XLQ_FUSE_API_LIBRARYSTARTUP_H
#define XLQ_FUSE_API_LIBRARYSTARTUP_H

#include <cstdint>
#include <mutex>

class AIClass;

// A malloc'ed scratch block with a 128-byte aligned start (nothing in the library uses it).
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    // Obtains length + 1024 bytes; m_pAligned = (m_pRaw + 128) rounded down to 128. An
    // earlier block is freed first; a length of -896 or less, whose block would not reach past
    // the aligned start, is refused (false, no block).
    bool Init(int32_t unused0, int32_t unused1, int32_t length);

    int32_t m_nWords[7] = {0, 0, 0, 0, 0, 0, 0};
    void* m_pRaw = nullptr;
    uint8_t* m_pAligned = nullptr;
};

extern std::mutex gSpareMutex;
extern std::mutex gSharedFlagMutex;
extern uint8_t gbSharedFlag;
extern AlignedBuffer gAlignedBuffer;
extern std::mutex gSpareApiMutex;

void ClearSharedFlag();
void SetSharedFlag();
uint8_t GetSharedFlag();

// Registers RunUnloadCallback with fn for the library's unload; 0 on success.
int RegisterUnloadCallback(void (*fn)());
void RunUnloadCallback(void (*fn)());

// The two global AI objects (constructed at load by StaticInitAIGlobals, destroyed at
// unload, second first).
AIClass* GetGlobalAIClass(int index);
void StaticInitAIGlobals();

// Test hook: called with the index of each global AI object as it is destroyed.
extern void (*gAIGlobalDestroyHook)(int index);

#endif
