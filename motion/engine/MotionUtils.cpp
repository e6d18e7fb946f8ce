// Internal utilities: property readers, format names, random facade, sorts, frame files.
#include "motion/engine/MotionUtils.h"

#include <dlfcn.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComRandom.h"
#include "motion/common/ComStatus.h"

#ifndef TALVIK_PROPERTY_LIBRARY
// Names the library searched for the property getter; a build may define a different one.
#define TALVIK_PROPERTY_LIBRARY "libc.so"
#endif

namespace {

typedef int (*PropertyGetter)(const char* name, char* value);

// Resolves the getter from the property library already in the process, calls it and closes
// the handle. RTLD_NOLOAD needs a binding mode beside it on glibc.
uint32_t readProperty(const char* name, char* value) {
    // With RTLD_NOLOAD, dlopen returns a handle only if the library is already loaded, so nothing
    // new is loaded here. Each dlclose releases the reference that this dlopen added.
    void* lib = dlopen(TALVIK_PROPERTY_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return COM_E_NOT_FOUND;
    PropertyGetter get = reinterpret_cast<PropertyGetter>(dlsym(lib, "__system_property_get"));
    if (get == nullptr) {
        dlclose(lib);
        return COM_E_NOT_FOUND;
    }
    get(name, value);
    dlclose(lib);
    return COM_OK;
}

uint32_t readNumeric(const char* name, char* value256) {
    // Zeroing the buffer first means that if the getter writes nothing, it reads as an empty
    // string, which atoi, atoll and atof turn into 0.
    memset(value256, 0, 256);
    return readProperty(name, value256);
}

}  // namespace

uint32_t MotionUtils_getPropertyInt(const char* name, int32_t* out) {
    if (name == nullptr || out == nullptr) return COM_E_INVALID_ARG;
    char v[256];
    uint32_t st = readNumeric(name, v);
    // The result is COM_OK whenever the getter was found, even when the text has no leading
    // number. A stored 0 therefore cannot be told apart from an empty value.
    if (st == COM_OK) *out = atoi(v);
    return st;
}

uint32_t MotionUtils_getPropertyInt64(const char* name, int64_t* out) {
    if (name == nullptr || out == nullptr) return COM_E_INVALID_ARG;
    char v[256];
    uint32_t st = readNumeric(name, v);
    if (st == COM_OK) *out = atoll(v);
    return st;
}

uint32_t MotionUtils_getPropertyFloat(const char* name, float* out) {
    if (name == nullptr || out == nullptr) return COM_E_INVALID_ARG;
    char v[256];
    uint32_t st = readNumeric(name, v);
    if (st == COM_OK) *out = static_cast<float>(atof(v));
    return st;
}

uint32_t MotionUtils_getPropertyDouble(const char* name, double* out) {
    if (name == nullptr || out == nullptr) return COM_E_INVALID_ARG;
    char v[256];
    uint32_t st = readNumeric(name, v);
    if (st == COM_OK) *out = atof(v);
    return st;
}

uint32_t MotionUtils_getPropertyString(const char* name, char* out) {
    if (name == nullptr || out == nullptr) return COM_E_INVALID_ARG;
    // Unlike the numeric readers, out is not cleared first, and the caller is responsible for
    // making it large enough.
    return readProperty(name, out);
}

namespace {
// Indexed by format code. Entry 0 is also the answer for any code outside 1 to 89.
const char* const kFormatNames[90] = {
    "NONE", "UINT8", "INT16", "UINT16", "INT32", "FLOAT", "UINT88", "UINT1616", "RGB565",
    "RGB888", "BGR888", "RGBA8888", "RBGA8888", "GRBA8888", "GBRA8888", "BRGA8888", "BGRA8888",
    "ARGB8888", "ARBG8888", "AGRB8888", "AGBR8888", "ABRG8888", "ABGR8888",
    "RGB10B_PACKED_LE_XBGR", "RGB161616", "RGBA32F", "BGRA32F", "ARGB32F", "ABGR32F",
    "YUV444_YUV", "YUV444_YVU", "YUV444_UYV", "YUV444_VYU", "YUV444_UVY", "YUV444_VUY",
    "YUV444_PLANAR", "YUV422_YUYV", "YUV422_YVYU", "YUV422_UYVY", "YUV422_VYUY", "YUV422_YYUV",
    "YUV422_YYVU", "YUV422_UVYY", "YUV422_VUYY", "YUV422_PLANAR", "YUV422_SEMIPLANAR",
    "YVU422_SEMIPLANAR", "YUV420_PLANAR", "YUV420_SEMIPLANAR", "YVU420_SEMIPLANAR",
    "YUV10B422_PLANAR", "YUV10B420_PLANAR", "YUV10B420_SEMIPLANAR", "YVU10B420_SEMIPLANAR",
    "YUV10B_PACKED_LE_422_YUYV", "YUV10B_PACKED_LE_422_YVYU", "YUV10B_PACKED_LE_422_UYVY",
    "YUV10B_PACKED_LE_422_VYUY", "YUV10B_PACKED_LE_422_YYUV", "YUV10B_PACKED_LE_422_YYVU",
    "YUV10B_PACKED_LE_422_UVYY", "YUV10B_PACKED_LE_422_VUYY", "YUV10B_PACKED_LE_420S",
    "YUV16B444_PLANAR", "YUV16B422_PLANAR", "YUV16B420_SEMIPLANAR", "YVU16B420_SEMIPLANAR",
    "YUV32F422_PLANAR", "BAYER8_RGGB", "BAYER8_GRBG", "BAYER8_GBRG", "BAYER8_BGGR",
    "BAYER10_UNPACKED_RGGB", "BAYER10_UNPACKED_GRBG", "BAYER10_UNPACKED_GBRG",
    "BAYER10_UNPACKED_BGGR", "BAYER10_M8L2PACKED_RGGB", "BAYER10_M8L2PACKED_GRBG",
    "BAYER10_M8L2PACKED_GBRG", "BAYER10_M8L2PACKED_BGGR", "BAYER12_UNPACKED_RGGB",
    "BAYER12_UNPACKED_GRBG", "BAYER12_UNPACKED_GBRG", "BAYER12_UNPACKED_BGGR", "BAYER16_RGGB",
    "BAYER16_GRBG", "BAYER16_GBRG", "BAYER16_BGGR", "HSV", "LAB"};
}  // namespace

const char* MotionUtils_getFormatName(int32_t code) {
    if (code < 1 || code > 89) return kFormatNames[0];
    return kFormatNames[code];
}

const char* MotionUtils_getVersion(void) { return "Talvik Internal Utils Ver.1.2.3 2021/02/01"; }

// ---------------------------------------------------------------------------------------------
// Random facade: one process-wide generator on a private heap, serialised by a lock.

namespace {

// Size of the malloc block that hosts the ComHeap the generator is built on.
const uint32_t kRandomBlockBytes = 131072;

struct RandomFacade {
    pthread_mutex_t lock;
    uint8_t* block;
    ComHeap heap;
    ComRandom rng;
    int32_t haveCached;
    double cached;
};

// Static initialisation means the lock exists before any thread calls in. Everything else is set
// up lazily by randomReady.
RandomFacade g_random = {PTHREAD_MUTEX_INITIALIZER, nullptr, {}, {}, 0, 0.0};

// Sets the facade up on first use; 0 when the block or the generator could not be made (the
// next call tries again). Called with the lock held.
int randomReady() {
    if (g_random.block != nullptr) return 1;
    uint8_t* block = static_cast<uint8_t*>(malloc(kRandomBlockBytes));
    if (block == nullptr) return 0;
    uint32_t st = ComHeap_init(&g_random.heap, block, kRandomBlockBytes);
    if (st == COM_OK) st = ComRandom_construct(&g_random.rng, &g_random.heap);
    if (st == COM_OK) {
        // Unless MotionRandom_seed is called, the starting seed depends on the block's address, so
        // sequences can differ from run to run.
        uint32_t seed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)) ^ 0x75BCD15u;
        st = ComRandom_init(&g_random.rng, seed);
    }
    // The block is freed and g_random.block stays null, so the next call retries the whole setup.
    if (st != COM_OK) {
        free(block);
        return 0;
    }
    g_random.block = block;
    return 1;
}

struct RandomLock {
    // Every public call holds the lock for its whole body. The two draws that make up one double
    // are therefore never interleaved with another thread's draws.
    RandomLock() { pthread_mutex_lock(&g_random.lock); }
    ~RandomLock() { pthread_mutex_unlock(&g_random.lock); }
};

uint32_t nextLocked() { return ComRandom_nextU32(&g_random.rng); }

double nextDoubleLocked() {
    uint32_t a = nextLocked();
    uint32_t b = nextLocked();
    // 27 bits from a and 26 bits from b form a 53-bit integer in [0, 2^53). Dividing by 2^53 gives
    // a double in [0, 1) in which every step is exactly representable.
    return (static_cast<double>(a >> 5) * 67108864.0 + static_cast<double>(b >> 6)) *
           (1.0 / 9007199254740992.0);
}

}  // namespace

uint32_t MotionRandom_seed(uint32_t seed) {
    RandomLock l;
    if (!randomReady()) return COM_E_NO_MEMORY;
    // Only the generator starts again: a cached second normal sample is still returned next.
    return ComRandom_init(&g_random.rng, seed);
}

uint32_t MotionRandom_seedFrom(const uint32_t* seed) {
    if (seed == nullptr) return COM_E_INVALID_ARG;
    return MotionRandom_seed(*seed);
}

uint32_t MotionRandom_nextU32(void) {
    RandomLock l;
    if (!randomReady()) return 0;
    return nextLocked();
}

float MotionRandom_nextFloat(void) {
    RandomLock l;
    if (!randomReady()) return 0.0f;
    // The top 24 bits divided by 2^24 give a value in [0, 1).
    return static_cast<float>(nextLocked() >> 8) * (1.0f / 16777216.0f);
}

float MotionRandom_nextFloatClosed(void) {
    RandomLock l;
    if (!randomReady()) return 0.0f;
    // Dividing by 2^24 - 1 instead of 2^24 lets the result reach 1.0.
    return static_cast<float>(static_cast<double>(nextLocked() >> 8) / 16777215.0);
}

double MotionRandom_nextDouble(void) {
    RandomLock l;
    if (!randomReady()) return 0.0;
    return nextDoubleLocked();
}

double MotionRandom_nextDoubleClosed(void) {
    RandomLock l;
    if (!randomReady()) return 0.0;
    uint32_t a = nextLocked();
    uint32_t b = nextLocked();
    // The same 53-bit integer divided by 2^53 - 1, so 1.0 comes out when both draws are all ones:
    // (2^27-1)*2^26 + 2^26-1 = 2^53-1.
    return (static_cast<double>(a >> 5) * 67108864.0 + static_cast<double>(b >> 6)) /
           9007199254740991.0;
}

long double MotionRandom_nextLongDouble(void) {
    RandomLock l;
    if (!randomReady()) return 0.0L;
    uint32_t a = nextLocked();
    uint32_t b = nextLocked();
    // Two full draws are joined into one 64-bit integer and scaled by 2^-64. How many of those
    // bits survive depends on the width of long double.
    long double v = static_cast<long double>(a) * 4294967296.0L + static_cast<long double>(b);
    return v * (1.0L / 18446744073709551616.0L);
}

long double MotionRandom_nextLongDoubleClosed(void) {
    RandomLock l;
    if (!randomReady()) return 0.0L;
    uint32_t a = nextLocked();
    uint32_t b = nextLocked();
    long double v = static_cast<long double>(a) * 4294967296.0L + static_cast<long double>(b);
    return v / 18446744073709551615.0L;
}

int32_t MotionRandom_uniformInt(int32_t lo, int32_t hi) {
    // The result lies in [lo, hi), so hi itself is never returned. An empty or reversed range
    // gives lo.
    if (hi <= lo) return lo;
    RandomLock l;
    if (!randomReady()) return lo;
    // Unsigned subtraction gives the true width even for extreme bounds. For example, lo =
    // INT32_MIN and hi = INT32_MAX give span 4294967295.
    const uint32_t span = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo);
    if (span > 0x80000000u) {
        // Ranges wider than 31 bits cannot pass the 31-bit rejection test; draw 32 bits.
        uint32_t z;
        do {
            z = nextLocked();
        } while (z >= span);
        return static_cast<int32_t>(static_cast<uint32_t>(lo) + z);
    }
    for (;;) {
        uint32_t r = nextLocked() >> 1;
        uint32_t v = r % span;
        // Rejects r when it falls in the last, incomplete block of span values below 2^31, so
        // every remainder is equally likely. For span 3, r = 2147483646 and r = 2147483647 are
        // redrawn, leaving 2147483646 values, which is a multiple of 3.
        if (static_cast<uint64_t>(r) - v + (span - 1) <= 0x7FFFFFFFu)
            return static_cast<int32_t>(static_cast<uint32_t>(lo) + v);
    }
}

int32_t MotionRandom_uniformIntFast(int32_t lo, int32_t hi) {
    if (hi <= lo) return lo;
    RandomLock l;
    if (!randomReady()) return lo;
    const uint32_t span = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo);
    // Takes one draw and reduces it modulo span, with no retry. Unless span divides 2^32, the
    // lower remainders come up slightly more often.
    return static_cast<int32_t>(static_cast<uint32_t>(lo) + nextLocked() % span);
}

double MotionRandom_gaussian(double mean, double sigma) {
    RandomLock l;
    if (!randomReady()) return mean;
    // Returns the second value of the previous pair. It was stored unscaled, so it takes this
    // call's mean and sigma.
    if (g_random.haveCached) {
        g_random.haveCached = 0;
        return g_random.cached * sigma + mean;
    }
    double u, v, s;
    do {
        u = 2.0 * nextDoubleLocked() - 1.0;
        v = 2.0 * nextDoubleLocked() - 1.0;
        s = u * u + v * v;
    } while (!(s > 0.0 && s < 1.0));
    // f turns the accepted pair into two independent standard normal values, u*f and v*f. The
    // first is cached and the second is returned now.
    double f = sqrt(-2.0 * log(s) / s);
    g_random.cached = u * f;
    g_random.haveCached = 1;
    return v * f * sigma + mean;
}
