// What the memory checkers know of the buffers our own allocators carve into blocks.
//
// AddressSanitizer and valgrind's memcheck watch what malloc hands out; a block cut out of a
// larger buffer (the motion heap, its block pool, the HDR memory pool, the buddy arenas) looks
// to them like any byte of that buffer. These calls tell them the allocator's view instead:
//   HandOut  a block given to a caller: addressable, its content undefined;
//   Retire   bytes no live block owns (tags, headers, free space, freed blocks): unaddressable;
//   Open     bookkeeping the allocator itself is about to read or write: addressable, defined;
//   Close    the same bookkeeping done with: unaddressable again;
//   GiveBack a buffer returned to its owner: addressable and defined, as the owner left it.
// AddressSanitizer tracks 8-byte granules: a region that ends inside a granule leaves the
// granule's first bytes addressable, one that starts inside it cannot poison its first bytes.
// Allocators therefore Open and Close whole granules and start blocks on granule boundaries.
//
// Without AddressSanitizer and without the valgrind header (XLQ_HAVE_VALGRIND) every call is
// empty and compiles to nothing. With the header, each call first looks at a flag set once per
// process from memcheck's own question whether it runs the program: outside valgrind that is a
// load and a branch, and no client request is made.
#ifndef PLATFORM_MEMORY_MEMSHADOW_H
#define PLATFORM_MEMORY_MEMSHADOW_H

#include <stddef.h>
#include <stdint.h>

#if defined(__SANITIZE_ADDRESS__)
#define XLQ_MEMSHADOW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XLQ_MEMSHADOW_ASAN 1
#endif
#endif

#if defined(XLQ_MEMSHADOW_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if defined(XLQ_HAVE_VALGRIND)
#include <valgrind/memcheck.h>
#endif

namespace memshadow {

// Size of the granule within which AddressSanitizer can tell addressable bytes apart.
constexpr size_t kGranule = 8;

// Whether the program runs under valgrind now (false in builds without the header). Asked once:
// a constant-initialised local needs no guard, so this serves code built without the C++ runtime
// too; threads racing on the first call store the same answer.
inline bool UnderValgrind() {
#if defined(XLQ_HAVE_VALGRIND)
    static int state = 0;  // 0 not asked yet, 1 no, 2 yes
    int s = __atomic_load_n(&state, __ATOMIC_RELAXED);
    if (s == 0) {
        s = RUNNING_ON_VALGRIND != 0 ? 2 : 1;
        __atomic_store_n(&state, s, __ATOMIC_RELAXED);
    }
    return s == 2;
#else
    return false;
#endif
}

inline void HandOut(const void* p, size_t n) {
#if defined(XLQ_MEMSHADOW_ASAN)
    __asan_unpoison_memory_region(p, n);
#endif
#if defined(XLQ_HAVE_VALGRIND)
    if (UnderValgrind()) (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#endif
    (void)p;
    (void)n;
}

inline void Retire(const void* p, size_t n) {
#if defined(XLQ_MEMSHADOW_ASAN)
    __asan_poison_memory_region(p, n);
#endif
#if defined(XLQ_HAVE_VALGRIND)
    if (UnderValgrind()) (void)VALGRIND_MAKE_MEM_NOACCESS(p, n);
#endif
    (void)p;
    (void)n;
}

inline void Open(const void* p, size_t n) {
#if defined(XLQ_MEMSHADOW_ASAN)
    __asan_unpoison_memory_region(p, n);
#endif
#if defined(XLQ_HAVE_VALGRIND)
    if (UnderValgrind()) (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
    (void)p;
    (void)n;
}

inline void Close(const void* p, size_t n) { Retire(p, n); }

inline void GiveBack(const void* p, size_t n) { Open(p, n); }

// Whether the checkers can see inside our allocators in this build (tests of the poisoning
// skip where neither can).
constexpr bool AsanActive() {
#if defined(XLQ_MEMSHADOW_ASAN)
    return true;
#else
    return false;
#endif
}

// The granule-aligned span [begin, end) that covers the n bytes at p.
inline uintptr_t GranuleFloor(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)(kGranule - 1); }

// Opens and closes the granules that hold the n bytes at p: for a word of bookkeeping that
// shares no granule with a block's bytes.
class Scoped {
public:
    Scoped(const void* p, size_t n)
        : begin_(reinterpret_cast<const void*>(GranuleFloor(p))),
          size_(((reinterpret_cast<uintptr_t>(p) + n + kGranule - 1) & ~(uintptr_t)(kGranule - 1)) - GranuleFloor(p)) {
        Open(begin_, size_);
    }
    ~Scoped() { Close(begin_, size_); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    const void* begin_;
    size_t size_;
};

}  // namespace memshadow

#endif  // PLATFORM_MEMORY_MEMSHADOW_H
