// Test access to the worker pool: a hook that runs on a pool thread after the last worker has
// left a job and before it completes the job, so that a test can hold the thread in that step; a
// hook that runs on the thread starting a pool after its last look at the registration count
// and before it blocks, so that a test can let every pool thread register in between; and a
// hook that runs when a step of the library is about to hand its jobs to a pool, so that a test
// can hold back that step alone. Not part of any library's exported interface.
#ifndef MOTION_COMMON_COM_WORKER_POOL_TESTING_H
#define MOTION_COMMON_COM_WORKER_POOL_TESTING_H

#include <stdint.h>

// Sets (or, with NULL, clears) the hook for every pool of the process; `id` is the job's id.
void ComWorkerPool_setCompletionHookForTest(void (*hook)(void* arg, uint32_t id), void* arg);

struct ComWorkerPool;

// Sets (or, with NULL, clears) the hook for every pool of the process; `pool` is the pool being
// started. The hook runs with the pool's slot mutex held, just before the starter's wait on the
// done condition.
void ComWorkerPool_setRegistrationHookForTest(void (*hook)(void* arg, const ComWorkerPool* pool), void* arg);

// Sets (or, with NULL, clears) the hook for every step of the process: it runs on the thread of
// the step, before the step's first job reaches `pool` (ComWorkerPool_enterStep names the steps).
void ComWorkerPool_setStepHookForTest(void (*hook)(void* arg, ComWorkerPool* pool, const char* step), void* arg);

#endif
