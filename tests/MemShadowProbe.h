// What AddressSanitizer and valgrind's memcheck know of a byte, for the tests of the allocators
// that tell them which bytes belong to a live block (platform/memory/MemShadow.h).
//
// In an AddressSanitizer build a read of a byte no live block owns must be reported where it
// happens: EXPECT_ASAN_REPORTS runs the read in a death test and matches the report. Under
// memcheck a block handed out must read as undefined and a freed one as unaddressable:
// MemcheckByte asks memcheck for a byte's state without reading it (no error is raised).
#pragma once

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <ostream>
#include <vector>

#include "platform/memory/MemShadow.h"

namespace xlqtest {

// A one-byte read the compiler keeps: the access the checkers must see.
inline uint8_t ReadByte(const void* p) { return *static_cast<const volatile uint8_t*>(p); }

// A byte no live block owns, and what it is.
struct PoisonedByte {
    const char* what;
    const void* at;
};

// A read of each byte is reported by AddressSanitizer where it happens, as a use of poisoned
// memory: one death test a byte (the caller sets the death test style).
inline void ExpectReadsReported(std::initializer_list<PoisonedByte> bytes) {
    for (const PoisonedByte& b : bytes) {
        EXPECT_DEATH(ReadByte(b.at), "AddressSanitizer: use-after-poison") << b.what;
    }
}

// Whether any of the n bytes at p is poisoned (false in builds without AddressSanitizer).
inline bool AsanAnyPoisoned(const void* p, size_t n) {
#if defined(XLQ_MEMSHADOW_ASAN)
    return n > 0 && __asan_region_is_poisoned(const_cast<void*>(p), n) != nullptr;
#else
    (void)p;
    (void)n;
    return false;
#endif
}

enum class ByteState { NotChecked, NoAccess, Undefined, Defined, PartlyDefined };

inline const char* ToString(ByteState s) {
    switch (s) {
        case ByteState::NotChecked: return "not checked";
        case ByteState::NoAccess: return "unaddressable";
        case ByteState::Undefined: return "undefined";
        case ByteState::Defined: return "defined";
        case ByteState::PartlyDefined: return "partly defined";
    }
    return "?";
}
inline void PrintTo(ByteState s, std::ostream* os) { *os << ToString(s); }

// Memcheck's state of the byte at p (NotChecked when the program does not run under valgrind).
inline ByteState MemcheckByte(const void* p) {
#if defined(XLQ_HAVE_VALGRIND)
    if (!RUNNING_ON_VALGRIND) return ByteState::NotChecked;
    unsigned char bits = 0;
    const unsigned r = VALGRIND_GET_VBITS(p, &bits, 1);
    if (r != 1) return ByteState::NoAccess;
    if (bits == 0) return ByteState::Defined;
    return bits == 0xFF ? ByteState::Undefined : ByteState::PartlyDefined;
#else
    (void)p;
    return ByteState::NotChecked;
#endif
}

// A copy of the n bytes at p whatever the checkers think of them: for a test that compares an
// allocator's whole buffer (tags and free space included) before and after a call. The copy
// itself holds defined bytes.
#if defined(XLQ_MEMSHADOW_ASAN)
__attribute__((no_sanitize_address))
#endif
inline std::vector<uint8_t>
RawCopy(const uint8_t* p, size_t n) {
    std::vector<uint8_t> v(n);
    uint8_t* out = v.data();
#if defined(XLQ_HAVE_VALGRIND)
    VALGRIND_DISABLE_ERROR_REPORTING;
#endif
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<const volatile uint8_t*>(p)[i];
#if defined(XLQ_HAVE_VALGRIND)
    VALGRIND_ENABLE_ERROR_REPORTING;
    (void)VALGRIND_MAKE_MEM_DEFINED(out, n);
#endif
    return v;
}

inline bool UnderMemcheck() { return memshadow::UnderValgrind(); }

}  // namespace xlqtest

