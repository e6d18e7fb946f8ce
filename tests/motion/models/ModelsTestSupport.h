// Shared helpers of the global-motion model tests: a heap over a vector, 8-bit images on it,
// deterministic random fill, and optional worker pool / task group.
#ifndef TESTS_MOTION_MODELS_SUPPORT_H
#define TESTS_MOTION_MODELS_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComTaskGroup.h"
#include "motion/common/ComWorkerPool.h"
#include "tests/motion/GatedJob.h"

struct ModelsHeap {
    std::vector<uint8_t> buf;
    ComHeap heap{};
    explicit ModelsHeap(size_t bytes = 8u << 20) : buf(bytes) {
        EXPECT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
    }
};

// An 8-bit (or other-format) image with its own planes on the heap.
inline ComImage makeImage(ComHeap* heap, int32_t w, int32_t h, int32_t format = COM_FMT_UINT8) {
    ComImage im;
    ComImage_construct(&im, heap);
    EXPECT_EQ(ComImage_create(&im, w, h, nullptr, format), 0u);
    return im;
}

inline void fillRandom(ComImage* im, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->stride0; ++x) im->plane0[(size_t)y * im->stride0 + x] = static_cast<uint8_t>(rng());
}

inline std::vector<uint8_t> rowsOf(const ComImage& im, int bytesPerPixel = 1) {
    std::vector<uint8_t> out;
    for (int y = 0; y < im.height; ++y)
        out.insert(out.end(), im.plane0 + (size_t)y * im.stride0,
                   im.plane0 + (size_t)y * im.stride0 + (size_t)im.width * bytesPerPixel);
    return out;
}

struct ModelsPool {
    ComWorkerPool* pool = nullptr;
    // callerHelps false: the waiting caller runs none of the pool's jobs; timeoutMs bounds every
    // wait (0: the pool's own bound).
    ModelsPool(ComHeap* heap, int workers, bool callerHelps = true, int32_t timeoutMs = 0) {
        pool = new ComWorkerPool;
        EXPECT_EQ(ComWorkerPool_init(pool, heap), 0u);
        pool->requested.workerCount = workers;
        if (!callerHelps) pool->requested.callerParticipates = 0;
        if (timeoutMs) pool->requested.timeoutMs = timeoutMs;
        EXPECT_EQ(ComWorkerPool_start(pool), 0u);
    }
    ~ModelsPool() {
        EXPECT_EQ(ComWorkerPool_finalize(pool), 0u);
        delete pool;
    }
};

struct ModelsGroup {
    ComTaskGroup g;
    ModelsGroup(ComHeap* heap, int threads) {
        ComTaskGroup_construct(&g, heap);
        g.threadCount = threads;
        g.callerParticipates = 1;
        g.bindThreads = 0;
        EXPECT_EQ(ComTaskGroup_init(&g, threads + 1, 64), 0u);
    }
    ~ModelsGroup() { EXPECT_EQ(ComTaskGroup_destroy(&g), 0u); }
};

// A pool of two worker threads that the caller does not help, every wait bounded by 1 ms, both
// threads held by jobs of the test until letGo(): work handed to it stays queued, so every wait for
// that work runs out. `group` is a task group in pool mode on it.
struct StalledPool {
    ComWorkerPool* pool = nullptr;
    ComTaskGroup group;
    std::atomic<int> open{0};
    uint32_t held[2] = {0, 0};
    explicit StalledPool(ComHeap* heap) {
        pool = new ComWorkerPool;
        EXPECT_EQ(ComWorkerPool_init(pool, heap), 0u);
        pool->requested.workerCount = 2;
        pool->requested.callerParticipates = 0;
        pool->requested.timeoutMs = 1;
        EXPECT_EQ(ComWorkerPool_start(pool), 0u);
        for (uint32_t& id : held)
            EXPECT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &open, 0, nullptr, &id), 0u);
        ComTaskGroup_construct(&group, heap);
        group.pool = pool;
        EXPECT_EQ(ComTaskGroup_init(&group, 1, 8), 0u);
    }
    // Lets the threads go and waits, 1 ms at a time, until the pool has finished every job.
    void letGo() {
        if (open.exchange(1)) return;
        for (uint32_t id : held) {
            while (ComWorkerPool_wait(pool, 1, &id) == 0x80000080u) {
            }
            EXPECT_EQ(ComWorkerPool_release(pool, id), 0u);
        }
        while (ComWorkerPool_waitAll(pool) == 0x80000080u) {
        }
    }
    ~StalledPool() {
        letGo();
        EXPECT_EQ(ComTaskGroup_destroy(&group), 0u);
        EXPECT_EQ(ComWorkerPool_finalize(pool), 0u);
        delete pool;
    }
};

#endif
