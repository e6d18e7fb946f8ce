// Small frame builders shared by the multi-frame denoise brightness and blending tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"

namespace mfdns_test {

// A semi-planar frame of w x h with constant luma y and chroma (u, v).
inline void FlatFrame(CYUV420Image& f, int w, int h, int y, int u, int v) {
    ASSERT_TRUE(f.AllocateSemiPlanar(w, h));
    for (int i = 0; i < w * h; ++i) f.m_pY[i] = (uint8_t)y;
    for (int i = 0; i < w * (h / 2); i += 2) {
        f.m_pUV[i] = (uint8_t)u;
        f.m_pUV[i + 1] = (uint8_t)v;
    }
}

// A semi-planar frame of random bytes in [lo, hi].
inline void RandomFrame(CYUV420Image& f, int w, int h, std::mt19937& rng, int lo = 0, int hi = 255) {
    ASSERT_TRUE(f.AllocateSemiPlanar(w, h));
    const size_t n = (size_t)w * h + (size_t)w * (h / 2);
    for (size_t i = 0; i < n; ++i) f.m_pData[i] = (uint8_t)(lo + (int)(rng() % (uint32_t)(hi - lo + 1)));
}

inline uint8_t Y(const CYUV420Image& f, int x, int y) { return f.m_pY[(size_t)(f.m_nTop + y) * f.m_nYStride + f.m_nLeft + x]; }
inline uint8_t C(const CYUV420Image& f, int x2, int y2, int c) {
    return f.m_pUV[(size_t)(f.m_nTop / 2 + y2) * f.m_nUVStride + f.m_nLeft + 2 * x2 + c];
}

// Luma then chroma bytes of the frame's w x h region.
inline std::vector<uint8_t> FrameBytes(const CYUV420Image& f) {
    const int w = f.m_nRight - f.m_nLeft, h = f.m_nBottom - f.m_nTop;
    std::vector<uint8_t> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v.push_back(Y(f, x, y));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            v.push_back(C(f, x, y, 0));
            v.push_back(C(f, x, y, 1));
        }
    return v;
}

// Runs f while the memory pool has a single free hole of `hole` bytes (a multiple of 64) right in
// front of a taken guard block of `guard` bytes filled with a canary; every other free byte is
// taken and no chunk can be added. Returns how many guard bytes f changed, that is how far f
// wrote past the blocks it got from the hole (the pool keeps such writes from the sanitizer).
template <typename F>
size_t GuardBytesChangedBy(size_t hole, size_t guard, F&& f) {
    constexpr uint8_t kCanary = 0xA5;
    uint8_t* span = static_cast<uint8_t*>(MemPool::Alloc(hole + guard));
    EXPECT_NE(span, nullptr);
    if (span == nullptr) return SIZE_MAX;
    MemPool::SetAllocator([](size_t) -> void* { return nullptr; }, &DefaultFree);
    std::vector<void*> taken;
    for (;;) {
        std::vector<MemPoolSegment> segs(MemPool::GetSegments(nullptr, 0));
        MemPool::GetSegments(segs.data(), segs.size());
        uint64_t largest = 0;
        for (const MemPoolSegment& s : segs)
            if (s.bFree) largest = std::max<uint64_t>(largest, s.nSize);
        void* b = largest > 0 ? MemPool::Alloc((size_t)largest) : nullptr;
        if (b == nullptr) break;
        taken.push_back(b);
    }
    // The span is now the only free memory: its first `hole` bytes and then the guard.
    MemPool::Free(span);
    void* h = MemPool::Alloc(hole);
    uint8_t* g = static_cast<uint8_t*>(MemPool::Alloc(guard));
    EXPECT_EQ(h, span);
    EXPECT_EQ(g, span + hole);
    size_t changed = SIZE_MAX;
    if (h == span && g == span + hole) {
        memset(g, kCanary, guard);
        MemPool::Free(h);
        f();
        changed = (size_t)std::count_if(g, g + guard, [](uint8_t b) { return b != kCanary; });
    } else {
        MemPool::Free(h);
    }
    MemPool::Free(g);
    for (void* b : taken) MemPool::Free(b);
    MemPool::SetAllocator(nullptr, nullptr);
    return changed;
}

// Runs f(img) on an image of w x 0 pixels of dim channels (a 128-byte block, no row) that lies in
// the pool behind a 64-byte block of 0x5A bytes and in front of `room` free bytes and a canary
// guard: a read of its row -1 stays in the block in front, a read or write of its row 0 runs into
// the guard. Returns how many guard bytes f changed.
template <typename Img, typename F>
size_t WithRowlessImage(int w, int dim, size_t room, F&& f) {
    return GuardBytesChangedBy(64 + 128 + room, 4096, [&] {
        void* front = MemPool::Alloc(64);
        EXPECT_NE(front, nullptr);
        if (front == nullptr) return;
        memset(front, 0x5A, 64);
        {
            Img img;
            EXPECT_TRUE(img.Allocate(w, 0, dim));
            EXPECT_EQ((uint8_t*)img.m_pData, (uint8_t*)front + 64);
            f(img);
        }
        MemPool::Free(front);
    });
}

}  // namespace mfdns_test
