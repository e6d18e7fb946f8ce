// Entry points that a host may call from several threads at once: the version record, read at
// any time, and frame intake into different slots. These cases also run under ThreadSanitizer
// (label tsan), which reports any unordered access to shared state.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"
#include "fuse/core/DebugLog.h"
#include "tests/SchedRecord.h"

namespace {

using namespace apitest;

class ApiConcurrency : public InitedContextTest {};

// Two threads ask for the record 10,000 times each and read every field each time: the same
// record, the numbers 2, 0, 1, 24, the version text, the whole build time text (a date and a
// time as the compiler writes them, joined by a space: as long as this file's own) and the
// context's configuration version "0.0.0.0".
TEST_F(ApiConcurrency, VersionRecordReadFromTwoThreads) {
    const XlqHdrVersion* first = xlqHdrGetVersion();
    ASSERT_NE(nullptr, first->pBuildTime);
    const std::string buildTime = first->pBuildTime;
    ASSERT_EQ(std::string(__DATE__).size() + 1 + std::string(__TIME__).size(), buildTime.size());
    int bad[2] = {0, 0};
    auto reader = [&](int t) {
        for (int k = 0; k < 10000; ++k) {
            const XlqHdrVersion* v = xlqHdrGetVersion();
            const bool ok = v == first && v->nMajor == 2 && v->nMinor == 0 && v->nPatch == 1 && v->nBuild == 24 &&
                            v->pVersion != nullptr && strcmp(v->pVersion, "2.0.1.24a") == 0 &&
                            v->pBuildTime != nullptr && buildTime == v->pBuildTime && v->pCfgVersion != nullptr &&
                            strcmp(v->pCfgVersion, "0.0.0.0") == 0;
            if (!ok) ++bad[t];
        }
    };
    std::thread a(reader, 0), b(reader, 1);
    a.join();
    b.join();
    EXPECT_EQ(0, bad[0]);
    EXPECT_EQ(0, bad[1]);
}

// The record's configuration version as a host reads it while another thread may init or
// uninit: the field is one pointer that the library stores atomically, so it is loaded as one.
const char* CfgVersionOf(const XlqHdrVersion* v) { return __atomic_load_n(&v->pCfgVersion, __ATOMIC_ACQUIRE); }

// The calling thread's nice value and CPU set at the "xlqHdrUninit" line it logs between Start
// and Stop (the log switched on meanwhile), against the ones it had at Start.
class TeardownWatch {
public:
    void Start() {
        caller_ = schedtest::Tid();
        readBefore_ = schedtest::ReadSchedOf(0, &before_);
        logWas_ = gLogcatEnable.load();
        gLogcatEnable = 1;
        PlatformLogSetHook(&TeardownWatch::Hook, this);
    }
    void Stop() {
        PlatformLogSetHook(nullptr, nullptr);
        gLogcatEnable = logWas_;
    }
    void Expect() {
        std::lock_guard<std::mutex> l(mu_);
        ASSERT_TRUE(readBefore_);
        ASSERT_EQ(1, lines_) << "the caller's xlqHdrUninit lines";
        ASSERT_TRUE(readAtLine_);
        EXPECT_EQ(before_.nice, atLine_.nice) << "nice value at xlqHdrUninit";
        EXPECT_TRUE(CPU_EQUAL(&before_.cpus, &atLine_.cpus))
            << "CPU set at xlqHdrUninit: " << CPU_COUNT(&atLine_.cpus) << " CPUs, against " << CPU_COUNT(&before_.cpus);
    }

private:
    static void Hook(int, const char*, const char* msg, void* user) {
        TeardownWatch* self = static_cast<TeardownWatch*>(user);
        if (schedtest::Tid() != self->caller_ || strcmp(msg, "xlqHdrUninit") != 0) return;
        schedtest::SchedOf now;
        const bool read = schedtest::ReadSchedOf(0, &now);
        std::lock_guard<std::mutex> l(self->mu_);
        ++self->lines_;
        self->readAtLine_ = read;
        self->atLine_ = now;
    }
    pid_t caller_ = 0;
    uint8_t logWas_ = 0;
    std::mutex mu_;
    bool readBefore_ = false, readAtLine_ = false;
    schedtest::SchedOf before_, atLine_;
    int lines_ = 0;
};

// A reader thread asks for the record and reads its whole configuration text, over and over,
// while this thread runs 50 init/uninit cycles with a container whose version text is `kText`.
// Among them an init whose main text does not load (-7, the context torn down inside init)
// and a render whose high-ISO text does not load (-1, the context torn down inside render).
// Every text read is NULL or the whole kText; once a context is built the record shows kText;
// once it is gone, and the reader has paused (so nothing it does can still write the record),
// the record shows NULL. Under ThreadSanitizer no access may race. The failed render tears the
// context down after its own thread settings have ended: at the teardown's "xlqHdrUninit" line
// (the log switched on for that render) the calling thread has its own nice value and CPU set.
TEST_F(ApiConcurrency, VersionRecordReadWhileContextsComeAndGo) {
    const std::string kText = "cfg 2.9.44 rear wide, kept by the library while it is loaded";
    ASSERT_LE(kText.size(), (size_t)XLQ_CFG_VERSION_LEN);
    xlqHdrUninit();  // this case builds its own contexts
    const std::string base = DefaultParamText();
    const std::string good = dir_.File("good.bin"), bad = dir_.File("bad-main.bin");
    const std::string badHigh = dir_.File("bad-high.bin");
    const std::vector<uint8_t> goodFile = ContainerFile(kText, ContainerBody({{base, base}}, 6));
    const std::vector<uint8_t> badFile = ContainerFile(kText, ContainerBody({{"not a parameter text", "x"}}, 6));
    const std::vector<uint8_t> badHighFile =
        ContainerFile(kText, ContainerBody({{WithValue(base, "nParaISOThre", 800), "not a parameter text"}}, 6));
    WriteBytes(good, goodFile.data(), goodFile.size());
    WriteBytes(bad, badFile.data(), badFile.size());
    WriteBytes(badHigh, badHighFile.data(), badHighFile.size());
    const XlqHdrVersion* const record = xlqHdrGetVersion();

    // Handshake: the writer asks for a pause and waits until the reader is between two reads;
    // `reads` counts the reads finished.
    std::atomic<bool> stop{false}, pauseWanted{false}, paused{false};
    std::atomic<long> reads{0};
    long whole = 0, broken = 0, otherRecord = 0;  // the reader's own, read after join
    std::thread reader([&] {
        while (!stop.load(std::memory_order_acquire)) {
            if (pauseWanted.load(std::memory_order_acquire)) {
                paused.store(true, std::memory_order_release);
                while (pauseWanted.load(std::memory_order_acquire)) std::this_thread::yield();
                paused.store(false, std::memory_order_release);
                continue;
            }
            const XlqHdrVersion* v = xlqHdrGetVersion();
            if (v != record) ++otherRecord;
            const char* t = CfgVersionOf(v);
            if (t != nullptr) {
                const size_t n = strlen(t);
                if (n == kText.size() && memcmp(t, kText.data(), n) == 0)
                    ++whole;
                else
                    ++broken;
            }
            reads.fetch_add(1, std::memory_order_release);
        }
    });
    auto pause = [&] {
        pauseWanted.store(true, std::memory_order_release);
        while (!paused.load(std::memory_order_acquire)) std::this_thread::yield();
    };
    auto resume = [&] {
        pauseWanted.store(false, std::memory_order_release);
        while (paused.load(std::memory_order_acquire)) std::this_thread::yield();
    };
    // Waits until the reader has made one whole read that began after this call.
    auto oneMoreRead = [&] {
        const long from = reads.load(std::memory_order_acquire);
        while (reads.load(std::memory_order_acquire) < from + 2) std::this_thread::yield();
    };

    TeardownWatch teardown;
    const int kCycles = 50, kFailedInit = 17, kFailedRender = 33;
    const int w = 64, h = 48;
    std::vector<uint8_t> y((size_t)w * h, 100), uv((size_t)w * h / 2, 128);
    std::vector<uint8_t> oy((size_t)w * h), ouv((size_t)w * h / 2);
    int lateRecord = 0, wrongResult = 0;
    for (int c = 0; c < kCycles; ++c) {
        if (c == kFailedInit) {
            XlqHdrInitParam p = InitRecord(bad);
            if (xlqHdrInit(&p) != -7) ++wrongResult;
        } else {
            XlqHdrInitParam p = InitRecord(c == kFailedRender ? badHigh : good);
            if (xlqHdrInit(&p) != 0) {
                ++wrongResult;
            } else {
                const char* shown = CfgVersionOf(record);
                if (shown == nullptr || kText != shown) ++wrongResult;
                oneMoreRead();  // the reader sees this context's text at least once
                if (c == kFailedRender) {
                    // ISO 3200 is above the main set's threshold of 800: the high-ISO text is
                    // needed, does not load, and the render tears the context down.
                    BracketRequest req;
                    for (int32_t& iso : req.iso) iso = 3200;
                    for (int k = 0; k < 3; ++k) {
                        const XlqHdrImage img = PlaneRecord(w, h, y.data(), uv.data(), req.ev[k]);
                        if (xlqHdrAddFrame(k, &img) != 0) ++wrongResult;
                    }
                    XlqHdrImage out = PlaneRecord(w, h, oy.data(), ouv.data());
                    teardown.Start();
                    if (xlqHdrRender(&req.rr, &out) != -1) ++wrongResult;
                    teardown.Stop();
                } else {
                    xlqHdrUninit();
                }
            }
        }
        pause();
        if (gXLQAlgoPool != nullptr) ++wrongResult;
        if (CfgVersionOf(xlqHdrGetVersion()) != nullptr) ++lateRecord;
        resume();
    }
    stop.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(0, wrongResult);
    EXPECT_EQ(0, lateRecord) << "the record showed a text after the context was gone";
    EXPECT_EQ(0, broken) << "texts read that were neither NULL nor whole";
    EXPECT_EQ(0, otherRecord);
    EXPECT_GE(whole, kCycles - 1L);  // one read at least after each of the 49 contexts built
    teardown.Expect();
}

// Two threads add frames to slots of their own (0..3 and 4..7), 100 rounds each: every frame
// is counted, and every slot holds its frame and the histogram of it.
TEST_F(ApiConcurrency, FramesAddedFromTwoThreadsAreAllCounted) {
    const int w = 64, h = 48, rounds = 100;
    struct Frame {
        std::vector<uint8_t> y, uv;
        XlqHdrImage img;
    };
    std::vector<Frame> frames(8);
    for (int s = 0; s < 8; ++s) {
        Frame& f = frames[s];
        std::mt19937 rng(40 + s);
        f.y.resize((size_t)w * h);
        f.uv.resize((size_t)w * h / 2);
        for (uint8_t& v : f.y) v = (uint8_t)(rng() & 255);
        for (uint8_t& v : f.uv) v = (uint8_t)(rng() & 255);
        memset(&f.img, 0, sizeof(f.img));
        f.img.nFormat = 1;
        f.img.nWidth = w;
        f.img.nHeight = h;
        f.img.pY = f.y.data();
        f.img.pUV = f.uv.data();
        f.img.nYStride = w;
        f.img.nUVStride = w;
        f.img.nEV = s;
    }
    int refused[2] = {0, 0};
    auto adder = [&](int t) {
        for (int r = 0; r < rounds; ++r)
            for (int s = 4 * t; s < 4 * t + 4; ++s)
                if (xlqHdrAddFrame(s, &frames[s].img) != 0) ++refused[t];
    };
    std::thread a(adder, 0), b(adder, 1);
    a.join();
    b.join();
    EXPECT_EQ(0, refused[0]);
    EXPECT_EQ(0, refused[1]);
    EXPECT_EQ(2 * 4 * rounds, gXLQAlgoPool->m_nAddFrameCount.load());
    for (int s = 0; s < 8; ++s) {
        const CYUV420Image& slot = gXLQAlgoPool->m_InputImage[s];
        ASSERT_EQ(0, memcmp(slot.m_pY, frames[s].y.data(), frames[s].y.size())) << s;
        ASSERT_EQ(0, memcmp(slot.m_pUV, frames[s].uv.data(), frames[s].uv.size())) << s;
        int32_t hist[256] = {};
        for (uint8_t v : frames[s].y) ++hist[v];
        for (int v = 0; v < 256; ++v) ASSERT_EQ(hist[v], gXLQAlgoPool->m_nFrameHist[s][v]) << s << " bin " << v;
        EXPECT_EQ(s, gXLQAlgoPool->m_nEV[s]);
    }
}

}  // namespace
