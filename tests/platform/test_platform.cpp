// The host stand-ins behave as the libraries expect of the phone's interfaces.
#include <android/log.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/system_properties.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu/CpuPlacement.h"
#include "platform/testing/PlatformTestHooks.h"
#include "tests/SchedRecord.h"

namespace {

struct Captured {
  std::vector<std::string> lines;
};

void Capture(int prio, const char* tag, const char* msg, void* user) {
  auto* c = static_cast<Captured*>(user);
  c->lines.push_back(std::to_string(prio) + "|" + tag + "|" + msg);
}

TEST(PlatformLog, EveryCallReachesTheHookWithPriorityTagAndFormattedText) {
  Captured c;
  PlatformLogSetHook(Capture, &c);
  __android_log_print(ANDROID_LOG_INFO, "TagA", "value=%d %s", 42, "x");
  __android_log_write(ANDROID_LOG_ERROR, "TagB", "plain");
  PlatformLogSetHook(nullptr, nullptr);
  __android_log_print(ANDROID_LOG_INFO, "TagA", "not captured");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], "4|TagA|value=42 x");
  EXPECT_EQ(c.lines[1], "6|TagB|plain");
}

TEST(PlatformLog, LongMessagesAreTruncatedNotOverflowed) {
  Captured c;
  PlatformLogSetHook(Capture, &c);
  std::string big(10000, 'a');
  __android_log_print(ANDROID_LOG_DEBUG, "T", "%s", big.c_str());
  PlatformLogSetHook(nullptr, nullptr);
  ASSERT_EQ(c.lines.size(), 1u);
  // A line keeps 4095 bytes of text (4096 with its NUL), no more and no less.
  EXPECT_EQ(c.lines[0], "3|T|" + std::string(4095, 'a'));
}

// A hook that logs itself: the stand-in must not hold its lock while calling
// the hook, or the nested call deadlocks.
struct Reentrant {
  std::vector<std::string> lines;
  bool nested = false;
};

void LogAgain(int, const char*, const char* msg, void* user) {
  auto* r = static_cast<Reentrant*>(user);
  r->lines.push_back(msg);
  if (!r->nested) {
    r->nested = true;
    __android_log_write(ANDROID_LOG_WARN, "Hook", "from the hook");
  }
}

TEST(PlatformLog, HookMayLog) {
  Reentrant r;
  PlatformLogSetHook(LogAgain, &r);
  __android_log_write(ANDROID_LOG_INFO, "T", "outer");
  PlatformLogSetHook(nullptr, nullptr);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "outer");
  EXPECT_EQ(r.lines[1], "from the hook");
}

class PlatformProperty : public ::testing::Test {
 protected:
  void TearDown() override {
    PlatformPropertyClearAll();
    unsetenv("XLQ_PROPERTY_FILE");
  }
};

TEST_F(PlatformProperty, OverrideThenFileThenEmpty) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/xlqpropsXXXXXX";
  std::vector<char> pathBuf(tmpl.begin(), tmpl.end());
  pathBuf.push_back('\0');
  char* path = pathBuf.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fputs("# comment\ndebug.a=1\ndebug.b=from file\ndebug.a=2\n", f);
  fclose(f);
  setenv("XLQ_PROPERTY_FILE", path, 1);

  char v[PROP_VALUE_MAX];
  EXPECT_EQ(__system_property_get("debug.a", v), 1);
  EXPECT_STREQ(v, "2");  // the last definition wins
  EXPECT_EQ(__system_property_get("debug.b", v), 9);
  EXPECT_STREQ(v, "from file");

  PlatformPropertySet("debug.b", "override");
  EXPECT_EQ(__system_property_get("debug.b", v), 8);
  EXPECT_STREQ(v, "override");
  PlatformPropertySet("debug.b", nullptr);
  __system_property_get("debug.b", v);
  EXPECT_STREQ(v, "from file");

  EXPECT_EQ(__system_property_get("debug.none", v), 0);
  EXPECT_STREQ(v, "");
  EXPECT_EQ(__system_property_get("debug", v), 0);  // a prefix is not a match
  remove(path);
}

TEST_F(PlatformProperty, ValuesAreCutToTheSystemLimit) {
  PlatformPropertySet("debug.long", std::string(200, 'z').c_str());
  char v[PROP_VALUE_MAX];
  EXPECT_EQ(__system_property_get("debug.long", v), PROP_VALUE_MAX - 1);
  EXPECT_EQ(std::string(v), std::string(PROP_VALUE_MAX - 1, 'z'));
}

TEST(CpuPlacement, FailuresAreReportedNotFatal) {
  std::thread t([] {
    // Mask naming only CPUs far beyond any machine: refused without harm.
    EXPECT_FALSE(xlqplat::SetThreadAffinityMask(0u));
    // A CPU of this thread's own set is accepted (containers and CPU sets often leave
    // CPU 0 out, so the CPU is taken from the set the thread may use).
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
    int first = -1;
    for (int c = 0; c < 32 && first < 0; ++c)
      if (CPU_ISSET(c, &own)) first = c;
    ASSERT_GE(first, 0) << "no CPU below 32 in this thread's set";
    EXPECT_TRUE(xlqplat::SetThreadAffinityMask(1u << first));
    // Raising priority needs privileges that a test may lack; either answer is fine,
    // but lowering it (a higher nice value) is always allowed.
    (void)xlqplat::SetThreadNice(-19);
    EXPECT_TRUE(xlqplat::SetThreadNice(5));
    int policy = -1, prio = -1;
    EXPECT_TRUE(xlqplat::GetThreadPolicy(&policy, &prio));
    EXPECT_GE(policy, 0);
  });
  t.join();
  EXPECT_EQ(xlqplat::ReadCpuMaxFreqKHz(100000), -1);
}

// CPU set of the calling thread.
cpu_set_t CpusOfThisThread() {
  cpu_set_t s;
  CPU_ZERO(&s);
  EXPECT_EQ(sched_getaffinity(0, sizeof(s), &s), 0);
  return s;
}

cpu_set_t CpuSetOf(std::initializer_list<int> cpus) {
  cpu_set_t s;
  CPU_ZERO(&s);
  for (int c : cpus) CPU_SET(c, &s);
  return s;
}

// A cluster mask never moves a thread onto a CPU it may not use: outside a placement the
// bound is the thread's own CPU set; inside one it is the set the placing thread had, so
// a thread started by it (inheriting its narrower set) may still go to the other CPUs of
// that set, and a mask naming none of them places the thread on the whole set. A second
// placement on the same thread starts from the set it had before the first, unless the
// thread was moved in between.
TEST(CpuPlacement, MasksStayWithinTheCallersCpus) {
  std::thread t([] {
    const cpu_set_t all = CpusOfThisThread();
    std::vector<int> cpus;
    for (int c = 0; c < 32; ++c)
      if (CPU_ISSET(c, &all)) cpus.push_back(c);
    ASSERT_FALSE(cpus.empty());
    const int a = cpus[0];
    // Confined to one CPU, a mask naming it and others keeps the thread on it, and a mask
    // naming only others leaves it there.
    cpu_set_t one = CpuSetOf({a});
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_TRUE(xlqplat::SetThreadAffinityMask(~0u));
    cpu_set_t now = CpusOfThisThread();
    EXPECT_TRUE(CPU_EQUAL(&now, &one));
    if (a + 1 < 32) {
      EXPECT_FALSE(xlqplat::SetThreadAffinityMask(~0u << (a + 1)));
      now = CpusOfThisThread();
      EXPECT_TRUE(CPU_EQUAL(&now, &one));
    }
    ASSERT_GE(cpus.size(), 2u) << "the rest of this case needs two CPUs the process may use (CI machines have two)";
    const int b = cpus[1];
    const cpu_set_t both = CpuSetOf({a, b}), onlyA = CpuSetOf({a}), onlyB = CpuSetOf({b});
    ASSERT_EQ(sched_setaffinity(0, sizeof(both), &both), 0);
    for (int round = 0; round < 2; ++round) {
      // The placing thread goes to b; a thread it starts reaches a, and a mask outside
      // {a, b} gives it both.
      EXPECT_TRUE(xlqplat::BeginPlacement(1u << b));
      now = CpusOfThisThread();
      EXPECT_TRUE(CPU_EQUAL(&now, &onlyB)) << "round " << round;
      std::thread worker([&] {
        EXPECT_TRUE(xlqplat::SetThreadAffinityMask((1u << a) | ~((1u << a) | (1u << b))));
        cpu_set_t w = CpusOfThisThread();
        EXPECT_TRUE(CPU_EQUAL(&w, &onlyA)) << "round " << round;
        const unsigned outside = ~((1u << a) | (1u << b));
        xlqplat::SetThreadAffinityMask(outside);
        w = CpusOfThisThread();
        cpu_set_t inBoth;
        CPU_AND(&inBoth, &w, &both);
        EXPECT_TRUE(CPU_EQUAL(&inBoth, &w)) << "round " << round;
        if (cpus.size() > 2) {
          EXPECT_TRUE(CPU_EQUAL(&w, &both)) << "round " << round;
        }
      });
      worker.join();
      xlqplat::EndPlacement();
      // The placing thread is back on the CPUs it had.
      now = CpusOfThisThread();
      EXPECT_TRUE(CPU_EQUAL(&now, &both)) << "round " << round;
    }
    // Moved by its owner in between, the thread's new set is the bound.
    ASSERT_EQ(sched_setaffinity(0, sizeof(onlyA), &onlyA), 0);
    EXPECT_FALSE(xlqplat::BeginPlacement(1u << b));
    now = CpusOfThisThread();
    EXPECT_TRUE(CPU_EQUAL(&now, &onlyA));
    xlqplat::EndPlacement();
    // Moved by its owner during a placement, the thread stays where it was put.
    ASSERT_EQ(sched_setaffinity(0, sizeof(both), &both), 0);
    EXPECT_TRUE(xlqplat::BeginPlacement(1u << b));
    ASSERT_EQ(sched_setaffinity(0, sizeof(onlyA), &onlyA), 0);
    xlqplat::EndPlacement();
    now = CpusOfThisThread();
    EXPECT_TRUE(CPU_EQUAL(&now, &onlyA));
  });
  t.join();
}

// A placement hands the thread back with the nice value it had, so that a raised
// priority taken for the work (which threads started afterwards would inherit) ends with
// it. Raising the priority needs a privilege; going back down never does.
TEST(CpuPlacement, EndRestoresTheNiceValue) {
  std::thread t([] {
    int before = 0;
    ASSERT_TRUE(xlqplat::GetThreadNice(&before));
    xlqplat::BeginPlacement(~0u);
    const bool raised = xlqplat::SetThreadNice(before > -19 ? before - 1 : before);
    xlqplat::EndPlacement();
    int after = 0;
    ASSERT_TRUE(xlqplat::GetThreadNice(&after));
    EXPECT_EQ(after, before) << (raised ? "raised priority kept" : "nice value changed");
    // A lowered priority comes back up when the thread may raise it (as it could above).
    xlqplat::BeginPlacement(~0u);
    ASSERT_TRUE(xlqplat::SetThreadNice(before < 19 ? before + 1 : before));
    xlqplat::EndPlacement();
    ASSERT_TRUE(xlqplat::GetThreadNice(&after));
    if (raised) {
      EXPECT_EQ(after, before);
    }
  });
  t.join();
}

// The nice value of the calling thread, read by its own id at each call.
int OwnNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// In a child made by fork, the thread that forked acts on itself, not on the thread of the
// parent it was copied from, even when that thread had used the helpers before the fork.
TEST(CpuPlacement, ForkedChildActsOnItsOwnThread) {
  std::thread t([] {
    int before = 0;
    ASSERT_TRUE(xlqplat::GetThreadNice(&before));  // the helpers have met this thread
    (void)xlqplat::SetThreadAffinityMask(~0u);
    ASSERT_EQ(OwnNice(), before);
    ASSERT_LT(before, 19) << "this case needs a nice value below 19";
    // Lowering the priority needs no privilege.
    const int target = before < 3 ? 3 : before + 1;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
      // The child's exit code carries its own nice value (shifted to 0..39), 255 on failure.
      const bool ok = xlqplat::SetThreadNice(target);
      const int own = OwnNice();
      _exit(ok ? own + 20 : 255);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), target + 20) << "the child's thread did not get the nice value it set";
    EXPECT_EQ(OwnNice(), before) << "the child set the parent's thread";
  });
  t.join();
}

#if defined(SYS_sched_getattr)
using xlqplat::ReadSchedAttr;

// A raised thread asks for the short slice where the kernel keeps per-thread slices (it
// then reports 0.1 ms; older kernels report no slice for ordinary threads), and leaves it
// when it goes back down. The nice value is the one asked for, and a thread under another
// policy keeps its policy.
TEST(CpuPlacement, RaisedThreadsAskForAShortSlice) {
  std::thread t([] {
    int before = 0;
    ASSERT_TRUE(xlqplat::GetThreadNice(&before));
    xlqplat::SchedAttr a;
    if (before > -19 && xlqplat::SetThreadNice(before - 1)) {
      ASSERT_TRUE(ReadSchedAttr(&a));
      EXPECT_EQ(a.nice, before - 1);
      EXPECT_EQ(a.policy, static_cast<uint32_t>(SCHED_OTHER));
      if (before - 1 < 0) {
        EXPECT_TRUE(a.runtime == 0u || a.runtime == 100000u) << a.runtime;
      }
      ASSERT_TRUE(xlqplat::SetThreadNice(before < 0 ? 0 : before));
      ASSERT_TRUE(ReadSchedAttr(&a));
      EXPECT_NE(a.runtime, 100000u);
    }
    // Batch policy: the nice value changes, the policy stays.
    sched_param p{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH, &p), 0);
    int now = 0;
    ASSERT_TRUE(xlqplat::GetThreadNice(&now));
    ASSERT_TRUE(xlqplat::SetThreadNice(now < 19 ? now + 1 : now));
    EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
  });
  t.join();
  // A thread at nice 0 raised to -5 keeps its reset-on-fork flag (the short slice is asked for
  // with the flags the thread has), and its policy reads as the ordinary one (0) with or
  // without the flag, which the kernel reports or-ed into the policy. Raising priority needs
  // the right the test machines give (the tests run as root).
  struct FlagRow {
    const char* what;
    uint64_t flags;
  };
  const FlagRow flagRows[] = {
      {"nice 0 with reset-on-fork", schedtest::kResetOnFork},
      {"nice 0", 0},
  };
  for (const FlagRow& row : flagRows) {
    std::thread r([&] {
      ASSERT_TRUE(schedtest::SetCallingThread(0, row.flags)) << row.what << ": " << strerror(errno);
      ASSERT_TRUE(xlqplat::SetThreadNice(-5)) << row.what;
      xlqplat::SchedAttr a;
      ASSERT_TRUE(ReadSchedAttr(&a)) << row.what;
      EXPECT_EQ(a.flags & schedtest::kResetOnFork, row.flags) << row.what;
      EXPECT_EQ(a.nice, -5) << row.what;
      EXPECT_EQ(a.policy, static_cast<uint32_t>(SCHED_OTHER)) << row.what;
      int policy = -1, priority = -1;
      ASSERT_TRUE(xlqplat::GetThreadPolicy(&policy, &priority)) << row.what;
      EXPECT_EQ(policy, 0) << row.what;
      EXPECT_EQ(priority, 0) << row.what;
    });
    r.join();
  }
}

// A placement hands the thread back with the whole scheduling record it had: policy, flags
// (reset-on-fork among them), nice value and time slice, whatever the work asked for
// meanwhile (the render raises its thread to nice -19, which also asks for the 0.1 ms
// slice). Each row sets the thread up, begins a placement, raises the thread as the render
// does, ends the placement and compares the record field by field with the one read before.
TEST(CpuPlacement, EndRestoresTheWholeSchedulingRecord) {
  // Setting a nice value below 0 needs the right to raise priority (root, CAP_SYS_NICE or
  // RLIMIT_NICE), as a camera host has and the test machines give (the tests run as root).
  struct Row {
    const char* what;
    int nice;
    uint64_t flags;
    uint64_t runtime;  // ns; 0 = the kernel's default slice
  };
  const Row rows[] = {
      {"nice -8 with reset-on-fork", -8, schedtest::kResetOnFork, 0},
      {"nice -8", -8, 0, 0},
      {"nice -19 with the default slice", -19, 0, 0},
      {"nice 0 with reset-on-fork and a 3 ms slice", 0, schedtest::kResetOnFork, 3000000},
  };
  for (const Row& row : rows) {
    std::thread t([&] {
      ASSERT_TRUE(schedtest::SetCallingThread(row.nice, row.flags, row.runtime)) << row.what << ": " << strerror(errno);
      xlqplat::SchedAttr before, after;
      ASSERT_TRUE(ReadSchedAttr(&before)) << row.what;
      ASSERT_EQ(before.nice, row.nice) << row.what;
      ASSERT_EQ(before.flags & schedtest::kResetOnFork, row.flags) << row.what;
      xlqplat::BeginPlacement(~0u);
      EXPECT_TRUE(xlqplat::SetThreadNice(-19)) << row.what;
      xlqplat::EndPlacement();
      ASSERT_TRUE(ReadSchedAttr(&after)) << row.what;
      schedtest::ExpectSameRecord(before, after, row.what);
    });
    t.join();
  }
}
#endif

}  // namespace
