// A worker-pool job that holds the thread running it until the test opens its gate: the tests
// use it to keep pool threads busy (so that other work stays queued and a bounded wait runs out)
// or a job pending for as long as they need.
#ifndef TESTS_MOTION_GATED_JOB_H
#define TESTS_MOTION_GATED_JOB_H

#include <atomic>
#include <cstdint>
#include <thread>

#include "motion/common/ComWorkerPool.h"

// The job's argument is the gate: a std::atomic<int> that is 0 while closed.
inline uint32_t gatedJobOnce(void* arg, const ComJobContext*) {
    const std::atomic<int>* open = static_cast<const std::atomic<int>*>(arg);
    while (!open->load()) std::this_thread::yield();
    return 0;
}
inline uint32_t gatedJobRange(const ComJobContext* c, void* a, int32_t* k, int32_t e, uint32_t, uint32_t*) {
    uint32_t st = 0;
    while (__atomic_fetch_add(k, 1, __ATOMIC_RELAXED) < e) st |= gatedJobOnce(a, c);
    return st;
}
inline const ComTaskEntry kGatedJob = {gatedJobRange, COM_TASK_BODY(gatedJobOnce), 0};

#endif
