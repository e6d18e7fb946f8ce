// Runs the jobs of a task entry on a started worker pool, or in index order on the calling thread
// when there is none (an unstarted pool counts as none).
#ifndef MOTION_ENGINE_MOTIONJOBS_H
#define MOTION_ENGINE_MOTIONJOBS_H

#include <stdint.h>

#include "motion/common/ComWorkerPool.h"

inline bool MotionJobs_poolRunning(const ComWorkerPool* pool) { return pool && (pool->flags & 1u); }

inline uint32_t MotionJobs_run(ComWorkerPool* pool, const ComTaskEntry* entry, ComTaskBodyIndex body, void* arg,
                               int32_t count) {
    if (count <= 0) return 0;
    if (MotionJobs_poolRunning(pool)) return ComParallelFor(pool, entry, arg, count);
    uint32_t all = 0;
    for (int32_t j = 0; j < count; ++j) all |= body(arg, j, nullptr);
    return all;
}

// As MotionJobs_run, but a batch whose work (in the caller's units) is below `inlineBelow` runs on
// the calling thread: waking the pool's threads costs more than such a batch. The jobs write
// disjoint results, so where they run does not change them.
inline uint32_t MotionJobs_runSized(ComWorkerPool* pool, const ComTaskEntry* entry, ComTaskBodyIndex body, void* arg,
                                    int32_t count, int64_t work, int64_t inlineBelow) {
    return MotionJobs_run(work < inlineBelow ? nullptr : pool, entry, body, arg, count);
}

#endif
