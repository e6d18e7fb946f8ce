// Scheduling records in tests: putting the calling thread under a given record, reading a thread's
// CPU set, nice value and record, and comparing two records field by field.
#pragma once

#include <gtest/gtest.h>
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/cpu/CpuPlacement.h"

namespace schedtest {

constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

// Puts the calling thread under the ordinary policy at `nice` with `flags` and the time slice
// `runtime` (ns; 0 = the kernel's default); false when the kernel refuses (a nice value below
// the thread's needs the right to raise priority).
inline bool SetCallingThread(int nice, uint64_t flags, uint64_t runtime = 0) {
#if defined(SYS_sched_setattr)
    xlqplat::SchedAttr a{};
    a.size = sizeof(a);
    a.policy = SCHED_OTHER;
    a.flags = flags;
    a.nice = nice;
    a.runtime = runtime;
    return syscall(SYS_sched_setattr, 0L, &a, 0u) == 0;
#else
    (void)nice, (void)flags, (void)runtime;
    return false;
#endif
}

// Every field of `got` equals that of `want`.
inline void ExpectSameRecord(const xlqplat::SchedAttr& want, const xlqplat::SchedAttr& got, const std::string& what) {
    EXPECT_EQ(want.size, got.size) << what;
    EXPECT_EQ(want.policy, got.policy) << what;
    EXPECT_EQ(want.flags, got.flags) << what;
    EXPECT_EQ(want.nice, got.nice) << what;
    EXPECT_EQ(want.priority, got.priority) << what;
    EXPECT_EQ(want.runtime, got.runtime) << what;
    EXPECT_EQ(want.deadline, got.deadline) << what;
    EXPECT_EQ(want.period, got.period) << what;
}

// The kernel's id of the calling thread.
inline pid_t Tid() { return (pid_t)syscall(SYS_gettid); }

// A thread's CPU set, nice value and scheduling record.
struct SchedOf {
    cpu_set_t cpus;
    int nice = 0;
    xlqplat::SchedAttr attr;
};

// Thread `tid` (0: the calling thread) as the kernel reports it; false when a read fails.
inline bool ReadSchedOf(pid_t tid, SchedOf* s) {
    memset(&s->attr, 0, sizeof(s->attr));
    CPU_ZERO(&s->cpus);
    if (sched_getaffinity(tid, sizeof(s->cpus), &s->cpus) != 0) return false;
    errno = 0;
    s->nice = getpriority(PRIO_PROCESS, (id_t)(tid != 0 ? tid : Tid()));
    if (s->nice == -1 && errno != 0) return false;
    return syscall(SYS_sched_getattr, (long)tid, &s->attr, (unsigned)sizeof(s->attr), 0u) == 0;
}

inline void ExpectSameSched(const SchedOf& want, const SchedOf& got, const std::string& what) {
    EXPECT_TRUE(CPU_EQUAL(&want.cpus, &got.cpus)) << what << ": CPU set";
    EXPECT_EQ(want.nice, got.nice) << what << ": nice";
    ExpectSameRecord(want.attr, got.attr, what);
}

}  // namespace schedtest
