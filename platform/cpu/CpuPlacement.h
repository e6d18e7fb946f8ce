// CPU placement and priority of the calling thread. Every failure is tolerated: the
// functions report it by their result and a debug log line, and never abort.
#pragma once

namespace xlqplat {

// Pins the calling thread to the CPUs whose bits are set in `mask` (bit i = CPU i).
// CPUs the machine does not have are dropped from the mask first.
bool SetThreadAffinityMask(unsigned mask);

// Sets the nice value of the calling thread (e.g. -19 for the pipeline's workers).
bool SetThreadNice(int nice);

// Returns the maximum clock rate (kHz) of `cpu` from its CPU-frequency file, or -1
// when the file cannot be read.
long ReadCpuMaxFreqKHz(int cpu);

// The scheduling policy of the calling thread (SCHED_OTHER, SCHED_FIFO, ...) and its
// static priority; false when they cannot be read.
bool GetThreadPolicy(int* policy, int* priority);

}  // namespace xlqplat
