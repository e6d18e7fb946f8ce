// Shared set-up of the task-group tests.
#ifndef TESTS_MOTION_COMMON_TASKGROUP_SUPPORT_H
#define TESTS_MOTION_COMMON_TASKGROUP_SUPPORT_H

#include "motion/common/ComTaskGroup.h"

// A constructed thread-mode group with unbound threads, ready for ComTaskGroup_init.
inline void taskGroupOfThreads(ComTaskGroup* g, ComHeap* heap, int32_t threads, uint32_t callerParticipates) {
    ComTaskGroup_construct(g, heap);
    g->threadCount = threads;
    g->callerParticipates = callerParticipates;
    g->bindThreads = 0;
}

#endif
