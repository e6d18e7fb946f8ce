// Entry points that a host may call from several threads at once: the version record, read at
// any time, and frame intake into different slots. These cases also run under ThreadSanitizer
// (label tsan), which reports any unordered access to shared state.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestUtil.h"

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
