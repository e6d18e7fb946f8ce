// Holds back one step of the motion library that hands work to a worker pool, alone: armed, the
// pool's step hook at that step (run on the thread of the step just before its first job reaches
// the pool) bounds every wait of the pool by 1 ms and hands the pool one gated job per worker
// thread. With the caller taking no part in the pool's work, the step's jobs stay queued behind
// the gated ones and its wait runs out, while the steps before it ran as they always do. The hook
// lets the workers go when a later step on the same thread begins, so that no other step is held
// back; letGo() does the same after the call, and gives the pool its 3 s bound back.
#ifndef TESTS_MOTION_POOL_STEP_STALL_H
#define TESTS_MOTION_POOL_STEP_STALL_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "motion/common/ComWorkerPool.h"
#include "motion/common/ComWorkerPoolTesting.h"
#include "tests/motion/GatedJob.h"

struct PoolStepStall {
    const char* step;
    ComWorkerPool* pool;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> armed{0}, open{0};
    std::vector<uint32_t> held;
    int stalls = 0;
    // Installs the hook for `step` of `pool` on the calling thread; the destructor removes it.
    PoolStepStall(const char* s, ComWorkerPool* p) : step(s), pool(p) { ComWorkerPool_setStepHookForTest(hook, this); }
    ~PoolStepStall() {
        ComWorkerPool_setStepHookForTest(nullptr, nullptr);
        if (!held.empty()) letGo();
    }
    static void hook(void* context, ComWorkerPool* pool, const char* step) {
        PoolStepStall* s = static_cast<PoolStepStall*>(context);
        if (pool != s->pool || std::this_thread::get_id() != s->caller) return;
        if (!s->held.empty()) {
            s->letGo();
            return;
        }
        if (std::strcmp(step, s->step) != 0 || !s->armed.exchange(0)) return;
        ++s->stalls;
        pool->active.timeoutMs = 1;
        for (int32_t i = 0; i < pool->threadCount; ++i) {
            uint32_t id = 0;
            EXPECT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &s->open, 0, nullptr, &id), 0u);
            s->held.push_back(id);
        }
    }
    void letGo() {
        open = 1;
        pool->active.timeoutMs = 3000;
        for (uint32_t id : held) {
            while (ComWorkerPool_wait(pool, 1, &id) == 0x80000080u) {
            }
            EXPECT_EQ(ComWorkerPool_release(pool, id), 0u);
        }
        held.clear();
        open = 0;
    }
};

// A row of a table over the steps: the test's name for it and the step as the library names it.
struct StalledStep {
    const char* name;
    const char* step;
};
inline void PrintTo(const StalledStep& s, std::ostream* os) { *os << s.step; }
inline std::string stalledStepName(const ::testing::TestParamInfo<StalledStep>& info) { return info.param.name; }

#endif
