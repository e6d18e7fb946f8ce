// Stage timer lines, the timing switches and the logging switch read from the
// system property.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "platform/testing/PlatformTestHooks.h"

namespace {

struct LogLine {
    int prio;
    std::string tag;
    std::string msg;
};

void CaptureLog(int prio, const char* tag, const char* msg, void* user) {
    static_cast<std::vector<LogLine>*>(user)->push_back({prio, tag, msg});
}

// Checks one timer line "%-56s %6.3f ms" (plus the newline when given) and
// returns the milliseconds it shows.
double ParseTimerLine(const std::string& line, const std::string& label, bool withNewline) {
    std::string body = line;
    if (withNewline) {
        EXPECT_FALSE(body.empty());
        EXPECT_EQ(body.back(), '\n');
        body.pop_back();
    }
    // The label field is at least 56 columns wide and grows to fit a longer label instead of
    // cutting it, as "%-56s" does: "--AlignImages--" (15 characters) gets 56 columns, and a
    // 70-character label gets 70.
    const size_t labelCols = label.size() < 56 ? 56 : label.size();
    // The shortest valid line is the label columns, one space, six number columns and " ms": 56 +
    // 1 + 6 + 3 = 66 for a short label.
    EXPECT_GE(body.size(), labelCols + 1 + 6 + 3);
    std::string padded = label;
    padded.resize(labelCols, ' ');
    EXPECT_EQ(body.substr(0, labelCols), padded);
    EXPECT_EQ(body[labelCols], ' ');
    EXPECT_EQ(body.substr(body.size() - 3), " ms");
    // The number runs from just after the separating space to just before " ms". For "  0.000 ms"
    // after a 56-column label, the body is 66 long, so this is substr(57, 6) = " 0.000", with its
    // left padding.
    const std::string num = body.substr(labelCols + 1, body.size() - labelCols - 4);
    EXPECT_GE(num.size(), 6u);
    const size_t dot = num.find('.');
    EXPECT_NE(dot, std::string::npos);
    EXPECT_EQ(num.size() - dot - 1, 3u) << "three decimals";
    // strtod skips the leading padding spaces, so " 0.000" parses as zero.
    return std::strtod(num.c_str(), nullptr);
}

class TimerTest : public ::testing::Test {
protected:
    // The override is cleared before ResetTimingEnable, because with the override set the reset
    // leaves timing off. Any Tic left open by an earlier test is then drained: each Toc pops one
    // level, and its printed line is captured and dropped.
    void SetUp() override {
        SetTimingOverride(0);
        ResetTimingEnable();
        while (GetTimingDepth() > 0) {
            testing::internal::CaptureStdout();
            Toc("drain");
            testing::internal::GetCapturedStdout();
        }
        // The logging switch is saved and forced off, so timer lines go only to stdout unless a
        // test turns the switch on.
        m_savedLogcat = gLogcatEnable;
        gLogcatEnable = 0;
    }
    void TearDown() override {
        // The hook points at a vector local to the test, so it is removed before that vector goes
        // out of scope.
        PlatformLogSetHook(nullptr, nullptr);
        PlatformPropertyClearAll();
        SetTimingOverride(0);
        ResetTimingEnable();
        gLogcatEnable = m_savedLogcat;
    }
    uint8_t m_savedLogcat = 0;
};

TEST_F(TimerTest, TocAfterTicPrintsThePaddedLabelAndMilliseconds) {
    testing::internal::CaptureStdout();
    Tic();
    EXPECT_EQ(GetTimingDepth(), 1);
    Toc("--AlignImages--");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetTimingDepth(), 0);
    const double ms = ParseTimerLine(out, "--AlignImages--", true);
    EXPECT_GE(ms, 0.0);
    EXPECT_EQ(out.size(), 56u + 1 + 6 + 3 + 1) << "elapsed under 100 ms keeps six columns";
}

// With no matching Tic, Toc prints an elapsed time of 0.000 padded to six columns ("  0.000" after
// the separating space) and leaves the depth at 0.
TEST_F(TimerTest, TocOnAnEmptyStackPrintsZeroAndPopsNothing) {
    testing::internal::CaptureStdout();
    Toc("--MemPool::Release--");
    const std::string out = testing::internal::GetCapturedStdout();
    std::string expect = "--MemPool::Release--";
    expect.resize(56, ' ');
    expect += "  0.000 ms\n";
    EXPECT_EQ(out, expect);
    EXPECT_EQ(GetTimingDepth(), 0);
}

TEST_F(TimerTest, LabelsLongerThan56ColumnsAreNotCut) {
    const std::string label(70, 'x');
    testing::internal::CaptureStdout();
    Toc(label.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), label + "  0.000 ms\n");
}

// Tic and Toc nest last-in first-out, so the first Toc ends the second Tic. outer cannot exceed t2
// - t0 because its Tic came after t0 and its Toc before t2; the extra 0.001 allows for rounding to
// three decimals.
TEST_F(TimerTest, ElapsedTimeIsMeasuredFromTheMatchingTic) {
    testing::internal::CaptureStdout();
    const double t0 = NowMs();
    Tic();
    Tic();
    const double t1 = NowMs();
    // The loop spins on NowMs for at least 3 ms, so the inner stage shows at least 2.9 ms even
    // after rounding.
    while (NowMs() - t1 < 3.0) {
    }
    Toc("inner");
    Toc("outer");
    const double t2 = NowMs();
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const double inner = ParseTimerLine(out.substr(0, nl + 1), "inner", true);
    const double outer = ParseTimerLine(out.substr(nl + 1), "outer", true);
    EXPECT_GE(inner, 2.9);
    EXPECT_GE(outer, inner);
    EXPECT_LE(outer, t2 - t0 + 0.001);
    EXPECT_EQ(GetTimingDepth(), 0);
}

// With timing off, Tic pushes nothing and Toc prints nothing. So if "silent" had printed, the
// whole-output parse would fail on its label, because the PrintElapsed line would not come first.
TEST_F(TimerTest, SwitchedOffTicAndTocDoNothingButPrintElapsedStillPrints) {
    SetTimingEnable(0);
    testing::internal::CaptureStdout();
    Tic();
    EXPECT_EQ(GetTimingDepth(), 0);
    Toc("silent");
    PrintElapsed("--worker--", NowMs());
    const std::string out = testing::internal::GetCapturedStdout();
    ParseTimerLine(out, "--worker--", true);
}

// The outer Tic is pushed while timing is on. The inner pair runs while timing is off and neither
// pushes nor prints. After timing is switched back on, the last Toc pops the outer entry and
// prints the only line.
TEST_F(TimerTest, StageBracketingShowsOnlyTheOuterLine) {
    testing::internal::CaptureStdout();
    Tic();
    SetTimingEnable(0);
    Tic();
    Toc("inner stage pair");
    SetTimingEnable(1);
    Toc("--Stage--");
    const std::string out = testing::internal::GetCapturedStdout();
    ParseTimerLine(out, "--Stage--", true);
    EXPECT_EQ(GetTimingDepth(), 0);
}

// With override 0, the flag follows SetTimingEnable and a reset turns timing back on. With
// override 1, timing stays 0 whatever is set or reset.
TEST_F(TimerTest, OverrideKeepsTimingOff) {
    const struct {
        uint8_t override_;
        uint8_t setFlag;
        uint8_t afterSet;
        uint8_t afterReset;
    } cases[] = {{0, 1, 1, 1}, {0, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "override " << int(c.override_) << " flag " << int(c.setFlag));
        SetTimingOverride(c.override_);
        EXPECT_EQ(GetTimingOverride(), c.override_);
        SetTimingEnable(c.setFlag);
        EXPECT_EQ(GetTimingEnable(), c.afterSet);
        ResetTimingEnable();
        EXPECT_EQ(GetTimingEnable(), c.afterReset);
    }
}

// The main thread's two open Tics are not visible to the worker, so the worker's first Toc behaves
// as a Toc on an empty stack. Only that first line is compared exactly, because the second shows a
// measured time. The last two Tocs pop the main thread's entries.
TEST_F(TimerTest, EachThreadHasItsOwnStack) {
    Tic();
    Tic();
    std::string workerOut;
    int workerDepthAfterTic = -1;
    int workerDepthAfterTocs = -1;
    testing::internal::CaptureStdout();
    std::thread worker([&]() {
        Toc("worker empty");  // this thread has pushed nothing
        Tic();
        workerDepthAfterTic = GetTimingDepth();
        Toc("worker pair");
        workerDepthAfterTocs = GetTimingDepth();
    });
    worker.join();
    workerOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(workerDepthAfterTic, 1);
    EXPECT_EQ(workerDepthAfterTocs, 0);
    EXPECT_EQ(GetTimingDepth(), 2);
    std::string expect = "worker empty";
    expect.resize(56, ' ');
    expect += "  0.000 ms\n";
    EXPECT_EQ(workerOut.substr(0, expect.size()), expect);
    testing::internal::CaptureStdout();
    Toc("a");
    Toc("b");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetTimingDepth(), 0);
}

// NowMs has three forms: a return value, a reference out-parameter and a pointer out-parameter,
// and the pointer form accepts null. Each call comes after the previous one, so the values never
// decrease. A value above 1e12 ms (about 31.7 years) shows a time counted from the epoch.
TEST_F(TimerTest, NowMsFormsAgree) {
    double a = 0.0;
    double b = 0.0;
    const double before = NowMs();
    NowMs(a);
    NowMs(&b);
    NowMs(static_cast<double*>(nullptr));
    const double after = NowMs();
    EXPECT_LE(before, a);
    EXPECT_LE(a, b);
    EXPECT_LE(b, after);
    EXPECT_GT(before, 1.0e12) << "milliseconds since the epoch";
}

TEST_F(TimerTest, LogSwitchFollowsThePropertysFirstCharacter) {
    const struct {
        const char* value;  // NULL = property missing
        uint8_t expect;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"10", 1}, {"1abc", 1}, {"01", 0}, {"true", 0}, {" 1", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(missing)");
        // The switch is set to the opposite of the expected result, so a read that leaves it
        // unchanged fails the check.
        gLogcatEnable = c.expect ? 0 : 1;  // the read must overwrite either way
        PlatformPropertySet("debug.xlqalg.log.enable", c.value);
        ReadLogEnableProperty();
        EXPECT_EQ(gLogcatEnable, c.expect);
    }
}

// Stdout is captured and dropped here; only the hooked log is checked. Log messages carry no
// trailing newline, so they are parsed with withNewline false.
TEST_F(TimerTest, TimerLinesReachTheAndroidLogOnlyWhenTheSwitchIsOn) {
    std::vector<LogLine> log;
    PlatformLogSetHook(CaptureLog, &log);

    PlatformPropertySet("debug.xlqalg.log.enable", "0");
    ReadLogEnableProperty();
    testing::internal::CaptureStdout();
    Tic();
    Toc("--Off--");
    PrintElapsed("--OffElapsed--", NowMs());
    XlqLogInfo("info %d", 1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.empty());

    PlatformPropertySet("debug.xlqalg.log.enable", "1");
    ReadLogEnableProperty();
    testing::internal::CaptureStdout();
    Tic();
    Toc("--On--");
    PrintElapsed("--OnElapsed--", NowMs());
    XlqLogInfo("info %d", 2);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(log.size(), 3u);
    for (const LogLine& l : log) {
        // Timer lines and info lines share priority 4 and the tag, unlike error lines, which use
        // 6.
        EXPECT_EQ(l.prio, 4);
        EXPECT_EQ(l.tag, "QuorvaneHDR");
    }
    ParseTimerLine(log[0].msg, "--On--", false);
    ParseTimerLine(log[1].msg, "--OnElapsed--", false);
    EXPECT_EQ(log[2].msg, "info 2");
}

// A scoped stage timer prints its line once: at Stop, or when it leaves scope on any return.
// Made not to start, it pushes and prints nothing.
TEST_F(TimerTest, StageTimerStopsOnEveryReturn) {
    // Constructing the StageTimer pushes one level. An early return leaves the scope without Stop,
    // and after Stop the destructor must not print again; the one-newline check covers all four
    // combinations.
    auto stage = [](bool early, bool stop) {
        StageTimer t("--Stage--");
        EXPECT_EQ(GetTimingDepth(), 1);
        if (early) return false;
        if (stop) t.Stop();
        EXPECT_EQ(GetTimingDepth(), stop ? 0 : 1);
        return true;
    };
    for (int early = 0; early < 2; ++early)
        for (int stop = 0; stop < 2; ++stop) {
            testing::internal::CaptureStdout();
            stage(early != 0, stop != 0);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(GetTimingDepth(), 0);
            ParseTimerLine(out, "--Stage--", true);
            EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
        }
    testing::internal::CaptureStdout();
    {
        // Constructed with false, the timer never starts, so neither Stop nor the destructor
        // pushes or prints anything.
        StageTimer off("--Off--", false);
        EXPECT_EQ(GetTimingDepth(), 0);
        off.Stop();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(GetTimingDepth(), 0);
}

// Error lines reach the log hook even with the switch at 0, at priority 6.
TEST_F(TimerTest, ErrorLinesDoNotDependOnTheLogSwitch) {
    std::vector<LogLine> log;
    PlatformLogSetHook(CaptureLog, &log);
    gLogcatEnable = 0;
    XlqLogError("failed %s", "here");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].prio, 6);
    EXPECT_EQ(log[0].tag, "QuorvaneHDR");
    EXPECT_EQ(log[0].msg, "failed here");
}

}  // namespace
