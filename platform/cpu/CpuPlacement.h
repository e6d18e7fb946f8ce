// CPU placement and priority of the calling thread. Every failure is tolerated: the
// functions report it by their result and a debug log line, and never abort.
#pragma once

#include <stdint.h>

namespace xlqplat {

// The scheduling attributes record of the sched_setattr / sched_getattr system calls
// (no libc wrapper on every target).
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // ns: the time slice asked for by a thread of the ordinary policy
  uint64_t deadline;
  uint64_t period;
};

// Pins the calling thread to the CPUs whose bits are set in `mask` (bit i = CPU i).
// CPUs the machine does not have are dropped from the mask first, and so are CPUs
// outside the placement bound (see BeginPlacement; without one, the thread's own
// current CPU set): a mask never moves a thread onto a CPU its caller may not use.
// When no CPU of the mask is left, the thread is placed on the whole bound and the
// result is false.
bool SetThreadAffinityMask(unsigned mask);

// Starts the placement of one piece of work (a render and the threads it starts):
// the CPU set the calling thread may use becomes the bound of every
// SetThreadAffinityMask until EndPlacement, and the calling thread is then pinned to
// `mask` within it. Its CPU set, nice value and whole scheduling record (policy, flags,
// nice value, time slice; sched_getattr where the kernel has it) are recorded for
// EndPlacement. The bound is one for the whole process: a placement begun on another
// thread replaces it, so callers run one placement at a time (the HDR render begins and
// ends its placement while it holds its API lock).
bool BeginPlacement(unsigned mask);

// Ends the placement the calling thread started with BeginPlacement: the bound is
// dropped unless another thread has begun a placement since, and the calling thread
// gets back the scheduling record and nice value and, unless it was moved meanwhile, the
// CPU set it had before, so neither the thread nor the threads it starts afterwards keep
// the placement of work that has ended. An unchanged record is left alone.
void EndPlacement();

// The nice value of the calling thread; false when it cannot be read.
bool GetThreadNice(int* nice);

// Sets the nice value of the calling thread (e.g. -19 for the pipeline's workers). A thread
// of the ordinary policy raised above nice 0 also asks for a short time slice (0.1 ms) where
// the kernel has per-thread slices, so that when it wakes beside a busy thread it gets the
// CPU at once; back at nice 0 or above it returns to the default slice. The thread keeps its
// policy and its reset-on-fork flag.
bool SetThreadNice(int nice);

// The whole scheduling record of the calling thread as the kernel reports it (sched_getattr);
// false, with a debug line, where the kernel or the build has no such call.
bool ReadSchedAttr(SchedAttr* attr);

// Returns the maximum clock rate (kHz) of `cpu` from its CPU-frequency file, or -1
// when the file cannot be read.
long ReadCpuMaxFreqKHz(int cpu);

// The scheduling policy of the calling thread (SCHED_OTHER, SCHED_FIFO, ...; without the
// reset-on-fork bit) and its static priority; false when they cannot be read.
bool GetThreadPolicy(int* policy, int* priority);

}  // namespace xlqplat
