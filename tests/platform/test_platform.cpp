// The host stand-ins behave as the libraries expect of the phone's interfaces.
#include <android/log.h>
#include <sys/system_properties.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu/CpuPlacement.h"
#include "platform/testing/PlatformTestHooks.h"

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
  char path[] = "/tmp/xlqpropsXXXXXX";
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
    // CPU 0 exists everywhere.
    EXPECT_TRUE(xlqplat::SetThreadAffinityMask(0x1u));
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

}  // namespace
