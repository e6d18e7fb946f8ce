// The render entry: refusals before anything is written, the copy into the
// host's buffers, the logo, the dumps and the early exit of the driver that
// hands out the reference frame.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "fuse/core/DebugLog.h"
#include "fuse/api/HdrRender.h"
#include "platform/cpu/CpuPlacement.h"
#include "tests/SchedRecord.h"

namespace {

using namespace apitest;
using schedtest::ExpectSameSched;
using schedtest::ReadSchedOf;
using schedtest::SchedOf;
using schedtest::Tid;

const int kW = 64, kH = 48;

// The driver's front alone: succeeds only where it hands out the reference.
bool FrontOnlyDriver(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image& output, const RenderRequest& req) {
    DriverFront st;
    return RunDriverFront(flow, output, req, st) == kFrontEarlyExit;
}

struct Host {
    std::vector<uint8_t> y, uv;
    XlqHdrImage img;
    Host(int w, int h, int ys, int uvs, uint32_t seed) : y((size_t)ys * h), uv((size_t)uvs * (h / 2)) {
        std::mt19937 rng(seed);
        for (uint8_t& b : y) b = (uint8_t)(rng() & 255);
        for (uint8_t& b : uv) b = (uint8_t)(rng() & 255);
        memset(&img, 0, sizeof(img));
        img.nFormat = 1;
        img.nWidth = w;
        img.nHeight = h;
        img.pY = y.data();
        img.pUV = uv.data();
        img.nYStride = ys;
        img.nUVStride = uvs;
    }
};

class RenderEntry : public ::testing::Test {
protected:
    void SetUp() override { Init(0); }
    void TearDown() override {
        xlqHdrUninit();
        ExpectPoolReleased();
        PlatformPropertyClearAll();
    }
    void Init(int logo) {
        path_ = dir_.File("plain.txt");
        WriteText(path_, WithValue(DefaultParamText(), "bLogoEnable", logo));
        XlqHdrInitParam p = InitRecord(path_);
        ASSERT_EQ(0, xlqHdrInit(&p));
    }
    // Adds n frames of kW x kH with the given EVs.
    void AddFrames(int n) {
        frames_.clear();
        for (int i = 0; i < n; ++i) frames_.emplace_back(kW, kH, kW, kW, 100 + i);
        for (int i = 0; i < n; ++i) ASSERT_EQ(0, xlqHdrAddFrame(i, &frames_[i].img));
    }
    XlqHdrRenderParam Record(int n, int ref) {
        XlqHdrRenderParam rr;
        memset(&rr, 0, sizeof(rr));
        rr.m_nExposureNum = 3;
        rr.nInputFrameNum = n;
        rr.m_nReferenceFrame = ref;
        rr.pEV = ev_;
        rr.pExpo = expo_;
        rr.pAdrcGain = gain_;
        rr.pISO = iso_;
        return rr;
    }
    ScratchDir dir_;
    std::string path_;
    std::vector<Host> frames_;
    int32_t ev_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t expo_[8] = {100, 100, 100, 100, 100, 100, 100, 100};
    float gain_[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    int32_t iso_[8] = {100, 100, 100, 100, 100, 100, 100, 100};
};

TEST_F(RenderEntry, EveryRefusalLeavesTheHostBuffersAlone) {
    AddFrames(3);
    struct Case {
        const char* what;
        void (*edit)(XlqHdrRenderParam*, XlqHdrImage*);
    };
    static float badGain[8] = {1, NAN, 1, 1, 1, 1, 1, 1};
    const Case cases[] = {
        {"no EV list", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->pEV = nullptr; }},
        {"no ISO list", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->pISO = nullptr; }},
        {"no exposure list", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->pExpo = nullptr; }},
        {"no gain list", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->pAdrcGain = nullptr; }},
        {"zero frames", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->nInputFrameNum = 0; }},
        {"nine frames", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->nInputFrameNum = 9; }},
        {"slot never added", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->nInputFrameNum = 4; }},
        {"no exposure", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->m_nExposureNum = 0; }},
        {"reference -1", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->m_nReferenceFrame = -1; }},
        {"reference 3", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->m_nReferenceFrame = 3; }},
        {"gain NaN", [](XlqHdrRenderParam* r, XlqHdrImage*) { r->pAdrcGain = badGain; }},
        {"no output Y", [](XlqHdrRenderParam*, XlqHdrImage* o) { o->pY = nullptr; }},
        {"no output UV", [](XlqHdrRenderParam*, XlqHdrImage* o) { o->pUV = nullptr; }},
        {"output too wide", [](XlqHdrRenderParam*, XlqHdrImage* o) { o->nWidth = kW + 2; }},
        {"output too short", [](XlqHdrRenderParam*, XlqHdrImage* o) { o->nHeight = kH - 2; }},
        {"Y stride below width", [](XlqHdrRenderParam*, XlqHdrImage* o) { o->nYStride = kW - 1; }},
        {"UV stride below width", [](XlqHdrRenderParam*, XlqHdrImage* o) { o->nUVStride = kW - 1; }},
    };
    for (const Case& c : cases) {
        Host out(kW, kH, kW + 16, kW + 16, 7);
        const std::vector<uint8_t> y0 = out.y, uv0 = out.uv;
        XlqHdrRenderParam rr = Record(3, 1);
        c.edit(&rr, &out.img);
        LogCapture log;
        EXPECT_EQ(-1, RunRender(&rr, &out.img, FrontOnlyDriver)) << c.what;
        EXPECT_TRUE(log.ContainsError("request refused")) << c.what;
        EXPECT_EQ(y0, out.y) << c.what;
        EXPECT_EQ(uv0, out.uv) << c.what;
        EXPECT_EQ(0, gXLQAlgoPool->m_nAddFrameCount);
    }
    Host out(kW, kH, kW, kW, 7);
    XlqHdrRenderParam rr = Record(3, 1);
    EXPECT_EQ(-1, RunRender(nullptr, &out.img, FrontOnlyDriver));
    EXPECT_EQ(-1, RunRender(&rr, nullptr, FrontOnlyDriver));
}

TEST_F(RenderEntry, FramesOfAnotherSizeAreRefused) {
    AddFrames(2);
    Host odd(kW + 2, kH, kW + 2, kW + 2, 9);
    ASSERT_EQ(0, xlqHdrAddFrame(2, &odd.img));
    Host out(kW, kH, kW, kW, 7);
    const std::vector<uint8_t> y0 = out.y;
    XlqHdrRenderParam rr = Record(3, 1);
    EXPECT_EQ(-1, RunRender(&rr, &out.img, FrontOnlyDriver));
    EXPECT_EQ(y0, out.y);
}

TEST_F(RenderEntry, NoContextIsRefused) {
    xlqHdrUninit();
    Host out(kW, kH, kW, kW, 7);
    XlqHdrRenderParam rr = Record(1, 0);
    EXPECT_EQ(-1, RunRender(&rr, &out.img, FrontOnlyDriver));
    EXPECT_EQ(0, xlqHdrUninit());
    EXPECT_EQ(0, xlqHdrUninit());
}

TEST_F(RenderEntry, OneExposureHandsOutTheReferenceThroughAnyStride) {
    AddFrames(3);
    for (int pad : {0, 24}) {
        // Three frames of one EV: the reference stays and is copied out unchanged.
        AddFrames(3);
        Host out(kW, kH, kW + pad, kW + pad, 55);
        const std::vector<uint8_t> y0 = out.y, uv0 = out.uv;
        XlqHdrRenderParam rr = Record(3, 2);
        ASSERT_EQ(0, RunRender(&rr, &out.img, FrontOnlyDriver));
        EXPECT_EQ(0, gXLQAlgoPool->m_nAddFrameCount);
        for (int r = 0; r < kH; ++r) {
            EXPECT_EQ(0, memcmp(&out.y[(size_t)r * (kW + pad)], &frames_[2].y[(size_t)r * kW], kW)) << r;
            for (int x = kW; x < kW + pad; ++x) EXPECT_EQ(y0[(size_t)r * (kW + pad) + x], out.y[(size_t)r * (kW + pad) + x]);
        }
        for (int r = 0; r < kH / 2; ++r) {
            EXPECT_EQ(0, memcmp(&out.uv[(size_t)r * (kW + pad)], &frames_[2].uv[(size_t)r * kW], kW)) << r;
            for (int x = kW; x < kW + pad; ++x)
                EXPECT_EQ(uv0[(size_t)r * (kW + pad) + x], out.uv[(size_t)r * (kW + pad) + x]);
        }
    }
}

TEST_F(RenderEntry, CountMismatchIsLoggedAndTheRenderGoesOn) {
    AddFrames(1);
    Host out(kW, kH, kW, kW, 5);
    XlqHdrRenderParam rr = Record(1, 0);
    AddFrames(1);
    gXLQAlgoPool->m_nAddFrameCount = 3;
    {
        LogCapture log;
        ASSERT_EQ(0, RunRender(&rr, &out.img, FrontOnlyDriver));
        EXPECT_TRUE(log.ContainsError("ERROR! Addframe num 3 is not equal to InputFrameNum 1"));
    }
    AddFrames(1);
    LogCapture log;
    ASSERT_EQ(0, RunRender(&rr, &out.img, FrontOnlyDriver));
    EXPECT_FALSE(log.ContainsError("ERROR! Addframe num"));
}

TEST_F(RenderEntry, FailedDriverLeavesTheOutputAlone) {
    AddFrames(3);
    ev_[0] = -2;
    ev_[2] = 2;
    Host out(kW, kH, kW, kW, 5);
    const std::vector<uint8_t> y0 = out.y;
    XlqHdrRenderParam rr = Record(3, 1);
    LogCapture log;
    EXPECT_EQ(-1, RunRender(&rr, &out.img, FrontOnlyDriver));
    EXPECT_EQ(y0, out.y);
}

// The render pins its thread to a cluster at a raised priority (nice -19 with a 0.1 ms
// slice) and sets the OpenMP default team size to 4 while it runs; the host's thread comes
// back with the CPUs, whole scheduling record (policy, flags, nice value, time slice) and
// team size it had, after a render and after a refusal, so threads and parallel regions the
// host starts afterwards inherit none of them. Rows: the test's thread as it runs, and host
// threads at nice -8 with and without reset-on-fork.
TEST_F(RenderEntry, HostThreadGetsItsCpusAndNiceValueBack) {
    auto renderTwice = [this](const char* host) {
        cpu_set_t before;
        CPU_ZERO(&before);
        ASSERT_EQ(0, sched_getaffinity(0, sizeof(before), &before));
        int niceBefore = 0;
        ASSERT_TRUE(xlqplat::GetThreadNice(&niceBefore));
        xlqplat::SchedAttr attrBefore;
        ASSERT_TRUE(xlqplat::ReadSchedAttr(&attrBefore)) << host;
        const int teamBefore = omp_get_max_threads();
        omp_set_num_threads(7);
        for (int refuse = 0; refuse < 2; ++refuse) {
            const std::string what = std::string(host) + (refuse ? ", refused" : ", rendered");
            AddFrames(3);
            Host out(kW, kH, kW, kW, 5);
            XlqHdrRenderParam rr = Record(3, 2);
            if (refuse) rr.pEV = nullptr;
            EXPECT_EQ(refuse ? -1 : 0, RunRender(&rr, &out.img, FrontOnlyDriver)) << what;
            EXPECT_EQ(7, omp_get_max_threads()) << what;
            // The exported entry on its refusal path.
            EXPECT_EQ(-1, xlqHdrRender(nullptr, &out.img));
            EXPECT_EQ(7, omp_get_max_threads());
            cpu_set_t after;
            CPU_ZERO(&after);
            ASSERT_EQ(0, sched_getaffinity(0, sizeof(after), &after));
            EXPECT_TRUE(CPU_EQUAL(&before, &after)) << what;
            int niceAfter = 0;
            ASSERT_TRUE(xlqplat::GetThreadNice(&niceAfter));
            EXPECT_EQ(niceBefore, niceAfter) << what;
            xlqplat::SchedAttr attrAfter;
            ASSERT_TRUE(xlqplat::ReadSchedAttr(&attrAfter)) << what;
            schedtest::ExpectSameRecord(attrBefore, attrAfter, what);
        }
        omp_set_num_threads(teamBefore);
    };
    renderTwice("test thread");
    // Host threads under records of their own. Setting nice -8 needs the right to raise
    // priority, which a camera host has and the test machines give (the tests run as root).
    struct HostRow {
        const char* what;
        int nice;
        uint64_t flags;
    };
    const HostRow hosts[] = {
        {"host thread at nice -8 with reset-on-fork", -8, schedtest::kResetOnFork},
        {"host thread at nice -8", -8, 0},
    };
    for (const HostRow& row : hosts) {
        bool placed = false;
        std::thread host([&] {
            placed = schedtest::SetCallingThread(row.nice, row.flags);
            if (placed) renderTwice(row.what);
        });
        host.join();
        EXPECT_TRUE(placed) << row.what << ": sched_setattr refused (the right to raise priority is missing)";
    }
}

cpu_set_t OneCpu(int cpu) {
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(cpu, &s);
    return s;
}

bool Within(const cpu_set_t& s, const cpu_set_t& bound) {
    cpu_set_t both;
    CPU_AND(&both, &s, &bound);
    return CPU_EQUAL(&both, &s);
}

// The ids of the process's threads.
std::set<pid_t> ThreadsOfThisProcess() {
    std::set<pid_t> tids;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return tids;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') tids.insert((pid_t)atoi(e->d_name));
    closedir(d);
    return tids;
}

// The state letter of thread `tid` (R running, S sleeping, ...); '?' when it cannot be read.
char ThreadState(pid_t tid) {
    const std::string stat = ReadText("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// What the test below compares of a thread's scheduling (its CPU set, nice value and scheduling
// record) is a SchedOf, read with ReadSchedOf (tests/SchedRecord.h).
//
// A render in progress and a second host thread calling the render entry: the second call waits
// on the API lock and changes nothing of the running render. Host thread A, confined to one CPU,
// renders three frames of 160 x 120 (EV -2, 0, +2) through the whole pipeline; the log hook
// holds A inside its render, the API lock taken, until host thread B, confined to another CPU,
// has called the render entry and sleeps on the lock. Then A's render goes on: every thread of
// the render that logs (the stage timers' lines, with the log switched on), and every thread
// started since the frames were added (read at each such line), stays on A's CPU. A, read by its
// id while it is held, runs at the render's nice -19 (A is of the ordinary policy). B's CPU set,
// nice value and scheduling record, read by its id while it waits and by itself after its call,
// are the ones it had. Rows: B's request refused (no EV list), and B's request rendered after
// A's (its render's threads then stay on B's CPU).
TEST_F(RenderEntry, ASecondCallerWaitsWithoutChangingTheRunningRender) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(all), &all));
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    ASSERT_EQ(2u, cpus.size()) << "this case needs two CPUs the process may use";
    const cpu_set_t setA = OneCpu(cpus[0]), setB = OneCpu(cpus[1]);

    const int w = 160, h = 120;
    std::vector<uint8_t> fy[3], fuv[3];
    BracketRequest reqA;
    for (int k = 0; k < 3; ++k) {
        fy[k].resize((size_t)w * h);
        fuv[k].assign((size_t)w * h / 2, 128);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) fy[k][(size_t)r * w + x] = (uint8_t)std::min(255, x / 2 + r / 2 + 60 * k);
    }

    // The log hook: the gate of A's render, B's arrival and the CPU sets of the render threads.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        pid_t main = 0, a = 0, b = 0;
        std::set<pid_t> before;  // threads that existed before A started (the pool's helpers among them)
        int phase = 0;           // 0 A not yet held, 1 A held, 2 A's render goes on, 3 A's render ended
        bool aHeld = false, release = false, bArrived = false, gateTimedOut = false;
        int linesA = 0, linesB = 0;  // lines of render threads other than the host threads
        std::map<pid_t, std::string> outside;  // the first sight of each thread off its host's CPU
        cpu_set_t setA, setB;
        static void Hook(int, const char*, const char* msg, void* user) {
            Gate* g = static_cast<Gate*>(user);
            const pid_t me = Tid();
            const std::string line = msg;
            std::unique_lock<std::mutex> l(g->mu);
            if (me == g->a && g->phase == 0 && line.find("Img WidthxHeight") == 0) {
                g->phase = 1;
                g->aHeld = true;
                g->cv.notify_all();
                if (!g->cv.wait_for(l, std::chrono::seconds(60), [g] { return g->release; })) g->gateTimedOut = true;
                g->phase = 2;
                return;
            }
            if (me == g->a && g->phase == 2 && line.find("xlqHdrRender X") == 0) {
                g->phase = 3;
                return;
            }
            if (me == g->b && line == "xlqHdrRender") {
                g->bArrived = true;
                g->cv.notify_all();
                return;
            }
            if (me == g->main || me == g->a || me == g->b) return;
            cpu_set_t mine;
            CPU_ZERO(&mine);
            if (sched_getaffinity(0, sizeof(mine), &mine) != 0) return;
            if (g->phase == 2) {
                ++g->linesA;
                if (!Within(mine, g->setA)) g->outside.emplace(me, "a thread of A's render logging: " + line);
                // Every thread started since (the render's, and the pool helpers they start).
                for (pid_t t : ThreadsOfThisProcess()) {
                    if (g->before.count(t) != 0 || t == g->b) continue;
                    cpu_set_t s;
                    CPU_ZERO(&s);
                    if (sched_getaffinity(t, sizeof(s), &s) == 0 && !Within(s, g->setA))
                        g->outside.emplace(t, "a thread started since its row began, while A renders");
                }
            } else if (g->phase == 3) {
                ++g->linesB;
                if (!Within(mine, g->setB)) g->outside.emplace(me, "a thread of B's render logging: " + line);
            }
        }
    };

    struct Row {
        const char* what;
        bool refused;
    };
    const Row rows[] = {{"B's request refused", true}, {"B's request rendered after A's", false}};
    // The log switched on for the case (the gate and the render threads' lines need it).
    struct LogOn {
        uint8_t was = gLogcatEnable.load();
        LogOn() { gLogcatEnable = 1; }
        ~LogOn() { gLogcatEnable = was; }
    } logOn;
    for (const Row& row : rows) {
        Gate g;
        g.main = Tid();
        g.setA = setA;
        g.setB = setB;
        for (int k = 0; k < 3; ++k) {
            const XlqHdrImage img = PlaneRecord(w, h, fy[k].data(), fuv[k].data(), reqA.ev[k]);
            ASSERT_EQ(0, xlqHdrAddFrame(k, &img)) << row.what;
        }
        // After the frames are added: the copy may start the pool's helpers on this thread's CPUs.
        g.before = ThreadsOfThisProcess();
        PlatformLogSetHook(&Gate::Hook, &g);
        std::vector<uint8_t> ayo((size_t)w * h), auvo((size_t)w * h / 2), byo((size_t)w * h), buvo((size_t)w * h / 2);
        XlqHdrImage outA = PlaneRecord(w, h, ayo.data(), auvo.data());
        XlqHdrImage outB = PlaneRecord(w, h, byo.data(), buvo.data());
        int32_t resultA = 1, resultB = 1;
        bool placedA = false, placedB = false;
        std::thread hostA([&] {
            {
                std::lock_guard<std::mutex> l(g.mu);
                g.a = Tid();
            }
            placedA = sched_setaffinity(0, sizeof(setA), &setA) == 0;
            if (placedA) resultA = xlqHdrRender(&reqA.rr, &outA);
        });
        pid_t tidA = 0;
        {
            std::unique_lock<std::mutex> l(g.mu);
            g.cv.wait_for(l, std::chrono::seconds(60), [&] { return g.aHeld; });
            tidA = g.a;
        }
        // A at the gate, its render holding the lock: the render has raised A (of the ordinary
        // policy) to nice -19.
        SchedOf aAtGate;
        const bool readA = g.aHeld && ReadSchedOf(tidA, &aAtGate);
        SchedOf bBefore, bAfter;
        bool readB = false;
        BracketRequest reqB;
        if (row.refused) reqB.rr.pEV = nullptr;
        std::thread hostB([&] {
            // B's own record: its CPU, the nice value of the test's threads and the ordinary policy.
            placedB = sched_setaffinity(0, sizeof(setB), &setB) == 0 && ReadSchedOf(0, &bBefore);
            {
                std::lock_guard<std::mutex> l(g.mu);
                g.b = Tid();
            }
            if (!placedB) return;
            resultB = xlqHdrRender(&reqB.rr, &outB);
            readB = ReadSchedOf(0, &bAfter);
        });
        pid_t tidB = 0;
        bool bArrived = false;
        {
            std::unique_lock<std::mutex> l(g.mu);
            bArrived = g.cv.wait_for(l, std::chrono::seconds(60), [&] { return g.bArrived; });
            tidB = g.b;
        }
        // B has logged its call and goes to the lock that A holds: it sleeps there until A's
        // render ends (a hang bound, not a timing).
        bool bSleeps = false;
        SchedOf bWaiting;
        bool readWaiting = false;
        if (bArrived) {
            const auto t0 = std::chrono::steady_clock::now();
            while (!(bSleeps = ThreadState(tidB) == 'S') &&
                   std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
                std::this_thread::yield();
            readWaiting = ReadSchedOf(tidB, &bWaiting);
        }
        {
            std::lock_guard<std::mutex> l(g.mu);
            g.release = true;
            g.cv.notify_all();
        }
        hostA.join();
        hostB.join();
        PlatformLogSetHook(nullptr, nullptr);

        ASSERT_TRUE(placedA && placedB) << row.what;
        EXPECT_TRUE(g.aHeld) << row.what;
        EXPECT_TRUE(bArrived) << row.what;
        EXPECT_TRUE(bSleeps) << row.what << ": B did not wait on the lock";
        EXPECT_FALSE(g.gateTimedOut) << row.what;
        EXPECT_EQ(0, resultA) << row.what;
        EXPECT_EQ(row.refused ? -1 : 0, resultB) << row.what;
        EXPECT_GT(g.linesA, 0) << row.what << ": no thread of A's render logged";
        if (!row.refused) {
            EXPECT_GT(g.linesB, 0) << row.what << ": no thread of B's render logged";
        }
        for (const auto& o : g.outside)
            ADD_FAILURE() << row.what << ": thread " << o.first << " off its host's CPU: " << o.second;
        ASSERT_TRUE(readA) << row.what;
        EXPECT_EQ(-19, aAtGate.nice) << row.what << ": A's nice value at the gate (the raise needs the right to "
                                     << "raise priority, which the test machines give)";
        ASSERT_TRUE(readWaiting) << row.what;
        ExpectSameSched(bBefore, bWaiting, std::string(row.what) + ", B waiting");
        ASSERT_TRUE(readB) << row.what;
        ExpectSameSched(bBefore, bAfter, std::string(row.what) + ", B after its call");
    }
}

TEST(LogoTest, BlendRectangleAndNarrowOutput) {
    const uint8_t* logo = LogoBitmap();
    for (int w : {640, 300}) {
        CYUV420Image img;
        ASSERT_TRUE(img.AllocateSemiPlanar(w, 240));
        std::mt19937 rng(3);
        std::vector<uint8_t> before((size_t)w * 240);
        for (auto& b : before) b = (uint8_t)(rng() & 255);
        memcpy(img.m_pY, before.data(), before.size());
        BlendLogo(img, 50, 50);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t b = before[(size_t)y * w + x];
                const bool in = y >= 50 && y < 190 && x >= 50 && x < 464;
                const uint8_t want = in ? (uint8_t)((b + logo[(y - 50) * XLQ_LOGO_WIDTH + (x - 50)]) / 2) : b;
                ASSERT_EQ(want, img.m_pY[(size_t)y * w + x]) << x << "," << y;
            }
    }
    // The logo is a picture, not a flat plate.
    int distinct = 0;
    std::vector<bool> seen(256, false);
    for (int k = 0; k < XLQ_LOGO_WIDTH * XLQ_LOGO_HEIGHT; ++k)
        if (!seen[logo[k]]) seen[logo[k]] = true, ++distinct;
    EXPECT_GE(distinct, 4);
}

TEST_F(RenderEntry, LogoSwitchOnAveragesTheRectangle) {
    xlqHdrUninit();
    Init(1);
    const int w = 480, h = 200;
    std::vector<Host> f;
    f.emplace_back(w, h, w, w, 1);
    ASSERT_EQ(0, xlqHdrAddFrame(0, &f[0].img));
    Host out(w, h, w, w, 8);
    XlqHdrRenderParam rr = Record(1, 0);
    ASSERT_EQ(0, RunRender(&rr, &out.img, FrontOnlyDriver));
    const uint8_t* logo = LogoBitmap();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t b = f[0].y[(size_t)y * w + x];
            const bool in = y >= 50 && y < 190 && x >= 50 && x < 464;
            ASSERT_EQ(in ? (b + logo[(y - 50) * XLQ_LOGO_WIDTH + x - 50]) / 2 : b, out.y[(size_t)y * w + x]);
        }
}

TEST_F(RenderEntry, YuvDumpsOnlyWithTheProperty) {
    AddFrames(1);
    ScratchDir dumps;
    snprintf(m_DumpPath, sizeof(m_DumpPath), "%s", dumps.Path().c_str());
    Host out(kW, kH, kW, kW, 5);
    XlqHdrRenderParam rr = Record(1, 0);
    rr.nFaceRectNum = 1;
    rr.stFaceRect[0] = {1, 2, 3, 4};
    ASSERT_EQ(0, RunRender(&rr, &out.img, FrontOnlyDriver));
    auto count = [&]() {
        int n = 0;
        DIR* d = opendir(dumps.Path().c_str());
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
        return n;
    };
    EXPECT_EQ(0, count());
    PlatformPropertySet("debug.xlqhdr.still.dumpyuv", "1");
    AddFrames(1);
    ASSERT_EQ(0, RunRender(&rr, &out.img, FrontOnlyDriver));
    EXPECT_EQ(2, count());
    DIR* d = opendir(dumps.Path().c_str());
    bool sawInput = false, sawOutput = false;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.find("_xlq_hdrgain_input_0_64x48_iso100_exp100_adrc1.000000_expNum3_refIndex0_r0_ev[0]_face0_1_2_3_4.yuv") !=
            std::string::npos) {
            sawInput = true;
            EXPECT_EQ(std::string((const char*)frames_[0].y.data(), kW * kH) +
                          std::string((const char*)frames_[0].uv.data(), kW * kH / 2),
                      ReadText(dumps.File(name)));
        }
        if (name.find("_xlq_hdrgain_output_64x48x64.yuv") != std::string::npos) sawOutput = true;
    }
    closedir(d);
    EXPECT_TRUE(sawInput);
    EXPECT_TRUE(sawOutput);
    m_DumpPath[0] = '\0';
}

}  // namespace
