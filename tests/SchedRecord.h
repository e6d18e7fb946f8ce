// Scheduling records of the calling thread in tests: putting a thread under a given record, and
// comparing two records field by field.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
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

}  // namespace schedtest
