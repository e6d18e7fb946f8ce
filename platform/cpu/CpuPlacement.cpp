#include "platform/cpu/CpuPlacement.h"

#include <android/log.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace xlqplat {

namespace {

const char kTag[] = "xlqplat";

// The kernel's id of the calling thread, read at each call (the calls that take 0 for the
// calling thread are given 0): in a child made by fork the thread has an id of its own, and
// an id kept from before the fork would name the parent's thread.
pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

#if defined(__linux__) && defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
#define XLQPLAT_HAVE_SCHED_ATTR 1
#else
#define XLQPLAT_HAVE_SCHED_ATTR 0
#endif

// Bits of the scheduling calls, spelled out: not every C library declares them.
constexpr int kPolicyResetOnFork = 0x40000000;  // SCHED_RESET_ON_FORK, or-ed into a policy
constexpr uint64_t kFlagResetOnFork = 0x01;     // SCHED_FLAG_RESET_ON_FORK
// The flags a record of this size carries back into sched_setattr: reset-on-fork and the
// deadline policy's reclaim and overrun flags (the utilisation clamps need a longer record).
constexpr uint64_t kRecordFlags = 0x07;
constexpr uint32_t kSchedDeadline = 6;  // SCHED_DEADLINE

}  // namespace

bool ReadSchedAttr(SchedAttr* a) {
  memset(a, 0, sizeof(*a));
#if XLQPLAT_HAVE_SCHED_ATTR
  if (syscall(SYS_sched_getattr, 0L, a, static_cast<unsigned>(sizeof(*a)), 0u) == 0) return true;
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "sched_getattr failed: %s", strerror(errno));
#endif
  return false;
}

namespace {

bool WriteSchedAttr(const SchedAttr& a) {
#if XLQPLAT_HAVE_SCHED_ATTR
  if (syscall(SYS_sched_setattr, 0L, &a, 0u) == 0) return true;
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "sched_setattr failed: %s", strerror(errno));
#else
  (void)a;
#endif
  return false;
}

bool SameSchedAttr(const SchedAttr& x, const SchedAttr& y) {
  return x.policy == y.policy && x.flags == y.flags && x.nice == y.nice && x.priority == y.priority &&
         x.runtime == y.runtime && x.deadline == y.deadline && x.period == y.period;
}

// Gives the calling thread back the scheduling record `want` read from it earlier; a
// record that has not changed needs no call.
void RestoreSchedAttr(const SchedAttr& want) {
  SchedAttr now;
  if (!ReadSchedAttr(&now) || SameSchedAttr(now, want)) return;
  SchedAttr a = want;
  a.size = sizeof(a);
  a.flags &= kRecordFlags;
  if (want.policy != SCHED_FIFO && want.policy != SCHED_RR && want.policy != kSchedDeadline) {
    // The kernel reports the slice of a thread of the time-sharing policies whether the
    // thread asked for it or has the default one. The default is asked for first, so that a
    // thread that had it keeps following the system's setting; the recorded slice only when
    // the default is another.
    a.runtime = 0;
    if (WriteSchedAttr(a) && ReadSchedAttr(&now) && SameSchedAttr(now, want)) return;
    a.runtime = want.runtime;
  }
  if (!WriteSchedAttr(a))
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "restoring the scheduling attributes (policy %u, nice %d) failed",
                        want.policy, want.nice);
}

// The placement bound between BeginPlacement and EndPlacement.
std::mutex gBoundMutex;
bool gHaveBound = false;
cpu_set_t gBound;
unsigned long gBoundSerial = 0;  // which BeginPlacement set the bound

// What BeginPlacement on this thread found and left, for EndPlacement to undo.
thread_local bool tlsPlaced = false;
thread_local cpu_set_t tlsPlacedSet;
thread_local bool tlsHaveSetBefore = false;
thread_local cpu_set_t tlsSetBefore;
thread_local bool tlsHaveNiceBefore = false;
thread_local int tlsNiceBefore = 0;
thread_local bool tlsHaveAttrBefore = false;
thread_local SchedAttr tlsAttrBefore;
thread_local unsigned long tlsBoundSerial = 0;

bool CurrentCpus(cpu_set_t* set) {
  CPU_ZERO(set);
  if (sched_getaffinity(0, sizeof(*set), set) != 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "sched_getaffinity failed: %s", strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool SetThreadAffinityMask(unsigned mask) {
  cpu_set_t bound;
  bool haveBound = false;
  {
    std::lock_guard<std::mutex> lock(gBoundMutex);
    if (gHaveBound) {
      bound = gBound;
      haveBound = true;
    }
  }
  if (!haveBound) haveBound = CurrentCpus(&bound);
  cpu_set_t set;
  CPU_ZERO(&set);
  long ncpu = sysconf(_SC_NPROCESSORS_CONF);
  if (ncpu <= 0) ncpu = 1;
  int added = 0;
  for (int cpu = 0; cpu < 32 && cpu < ncpu; ++cpu) {
    if (mask & (1u << cpu)) {
      CPU_SET(cpu, &set);
      ++added;
    }
  }
  if (added == 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "affinity mask 0x%x names no CPU of this machine", mask);
    return false;
  }
  bool inBound = true;
  if (haveBound) {
    cpu_set_t both;
    CPU_AND(&both, &set, &bound);
    if (CPU_COUNT(&both) == 0) {
      __android_log_print(ANDROID_LOG_DEBUG, kTag, "affinity mask 0x%x names no CPU this thread may use; placed on all of them",
                          mask);
      both = bound;
      inBound = false;
    }
    set = both;
  }
  if (sched_setaffinity(0, sizeof(set), &set) != 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "sched_setaffinity(0x%x) failed: %s", mask, strerror(errno));
    return false;
  }
  return inBound;
}

bool BeginPlacement(unsigned mask) {
  cpu_set_t now;
  tlsHaveSetBefore = CurrentCpus(&now);
  if (tlsHaveSetBefore) {
    std::lock_guard<std::mutex> lock(gBoundMutex);
    gBound = now;
    gHaveBound = true;
    tlsBoundSerial = ++gBoundSerial;
    tlsSetBefore = now;
  }
  tlsHaveNiceBefore = GetThreadNice(&tlsNiceBefore);
  tlsHaveAttrBefore = ReadSchedAttr(&tlsAttrBefore);
  const bool ok = SetThreadAffinityMask(mask);
  tlsPlaced = CurrentCpus(&tlsPlacedSet);
  return ok;
}

void EndPlacement() {
  {
    std::lock_guard<std::mutex> lock(gBoundMutex);
    // A placement begun since on another thread keeps its bound.
    if (tlsBoundSerial == gBoundSerial) gHaveBound = false;
    tlsBoundSerial = 0;
  }
  // The thread goes back to the CPUs and the scheduling attributes it had (policy, flags
  // such as reset-on-fork, nice value, time slice): threads it starts later (and the rest of
  // its own work) are not confined to one cluster, raised in priority or given a short
  // slice by a render that has ended. A thread its owner moved meanwhile stays where it is.
  cpu_set_t now;
  if (tlsPlaced && tlsHaveSetBefore && CurrentCpus(&now) && CPU_EQUAL(&now, &tlsPlacedSet) &&
      sched_setaffinity(0, sizeof(tlsSetBefore), &tlsSetBefore) != 0)
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "restoring the CPU set failed: %s", strerror(errno));
  if (tlsHaveAttrBefore) RestoreSchedAttr(tlsAttrBefore);
  // The nice value on its own: the kernel's record leaves it out for the real-time policies,
  // and a kernel without the record has only this.
  int nice = 0;
  if (tlsHaveNiceBefore && GetThreadNice(&nice) && nice != tlsNiceBefore &&
      setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()), tlsNiceBefore) != 0)
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "restoring nice %d failed: %s", tlsNiceBefore, strerror(errno));
  tlsPlaced = false;
  tlsHaveSetBefore = false;
  tlsHaveNiceBefore = false;
  tlsHaveAttrBefore = false;
}

bool GetThreadNice(int* nice) {
  errno = 0;
  const int v = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()));
  if (v == -1 && errno != 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "getpriority failed: %s", strerror(errno));
    return false;
  }
  *nice = v;
  return true;
}

namespace {
// A raised thread asks for a short time slice: a thread that sleeps and wakes often (a
// parallel loop's members) may then take its CPU from a busy thread of ordinary priority
// as soon as it wakes, instead of waiting for that thread's slice to run out. Kernels
// without per-thread slices ignore the request; a refusal is only logged.
void SetThreadSlice(int nice) {
  // Only for the ordinary policy: the record would also set the policy, and a thread the
  // host runs under another one keeps it. The thread keeps its reset-on-fork flag.
  SchedAttr now;
  if (!ReadSchedAttr(&now) || now.policy != SCHED_OTHER) return;
  SchedAttr a;
  memset(&a, 0, sizeof(a));
  a.size = sizeof(a);
  a.policy = SCHED_OTHER;
  a.flags = now.flags & kFlagResetOnFork;
  a.nice = nice;
  a.runtime = nice < 0 ? 100000u : 0u;  // ns; 0 = the kernel's default slice
  WriteSchedAttr(a);
}
}  // namespace

bool SetThreadNice(int nice) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()), nice) != 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "setpriority(%d) failed: %s", nice, strerror(errno));
    return false;
  }
  SetThreadSlice(nice);
  return true;
}

long ReadCpuMaxFreqKHz(int cpu) {
  char path[96];
  const int n = snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_max_freq", cpu);
  if (n < 0 || n >= static_cast<int>(sizeof(path))) return -1;
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "cannot read %s", path);
    return -1;
  }
  long khz = -1;
  if (fscanf(f, "%ld", &khz) != 1) khz = -1;
  fclose(f);
  return khz;
}

bool GetThreadPolicy(int* policy, int* priority) {
  const int p = sched_getscheduler(0);
  if (p < 0) return false;
  sched_param param;
  memset(&param, 0, sizeof(param));
  if (sched_getparam(0, &param) != 0) return false;
  // The kernel or-s the reset-on-fork flag into the policy it reports; the flag does not
  // change the policy the thread runs under.
  if (policy != nullptr) *policy = p & ~kPolicyResetOnFork;
  if (priority != nullptr) *priority = param.sched_priority;
  return true;
}

}  // namespace xlqplat
