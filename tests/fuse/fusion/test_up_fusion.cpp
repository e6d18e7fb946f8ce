// Full-scale detail worker, up-fusion to full resolution and the reference noise level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <thread>
#include <vector>

#include "fuse/denoise/RefNoiseLevel.h"
#include "fuse/fusion/FullScaleHF.h"
#include "fuse/fusion/UpFusion.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "fusion_test_util.h"

namespace {

// ---- reference noise level ----

TEST(RefNoiseLevel, InterpolatedNoiseTimesGain) {
    // Empty iso and noise lists leave the flow's own table untouched; otherwise nodes entries are
    // copied in.
    struct Case {
        int nodes;
        std::vector<int> iso, noise;
        int key;
        float gain;
        int expect;
    };
    // Gain 1024 scales by one: 1200 between nodes 800 and 1600 gives 512 + 400*512/800 = 768. Keys
    // outside the nodes take the end value (799 gives 512, 99999 gives 1024), and a single node
    // gives its value for any key. Results saturate at INT32_MAX, and a NaN or infinite gain gives
    // 0.
    const Case cases[] = {
        {8, {}, {}, 5000, 3.7f, 3},           // declared defaults: the gain truncated
        {8, {}, {}, 100, 0.5f, 0},
        {8, {}, {}, 99999, -2.9f, -2},         // toward zero
        {2, {800, 1600}, {512, 1024}, 1200, 1024.f, 768},
        {2, {800, 1600}, {512, 1024}, 799, 1024.f, 512},
        {2, {800, 1600}, {512, 1024}, 1600, 1024.f, 1024},
        {2, {800, 1600}, {512, 1024}, 99999, 1024.f, 1024},
        {2, {800, 1600}, {2, 12}, 900, 2048.f, 6},  // 2 + 1000 / 800 = 3, truncated before scaling
        {1, {800}, {77}, 50, 1024.f, 77},
        {1, {800}, {77}, 5000, 1024.f, 77},
        {2, {800, 1600}, {2000000000, 2100000000}, 1200, 1e9f, 2147483647},  // saturated
        {2, {1, 2147483647}, {1, 2147483647}, 2147483646, 1024.f, 2147483647},  // 64-bit product
        {8, {}, {}, 3000, std::numeric_limits<float>::quiet_NaN(), 0},
        {8, {}, {}, 3000, std::numeric_limits<float>::infinity(), 0},
    };
    for (const Case& c : cases) {
        CYUVDNSSharpenProcessFlow flow;
        if (!c.iso.empty()) {
            flow.nISONum = c.nodes;
            for (int i = 0; i < c.nodes; ++i) {
                flow.nISOList[i] = c.iso[i];
                flow.nYNoiseList[i] = c.noise[i];
            }
        }
        // The sentinel shows whether GetRefNoiseLevel wrote the level.
        int32_t level = -12345;
        GetRefNoiseLevel(&flow, c.key, &level, c.gain);
        EXPECT_EQ(level, c.expect) << c.key << " " << c.gain;
    }
}

TEST(RefNoiseLevel, BurstNoiseMapGuardsAZeroReference) {
    CYUVDNSSharpenProcessFlow flow;
    const int32_t iso[3] = {100, 800, 3200}, expo[3] = {0, 0, 0}, ls[3] = {16, 16, 16}, cs[3] = {16, 16, 16};
    CByteImage w, out;
    // Column 0 has zero weight on all three channels; other columns use 10, 20 and 30 per channel.
    FillByte(&w, 4, 2, 3, [](int x, int, int c) { return x == 0 ? 0 : 10 * (c + 1); });
    // Filled with 200 so the zeros written by both calls show up.
    FillByte(&out, 4, 2, 1, [](int, int, int) { return 200; });
    uint8_t flag = 1;
    const float zero[3] = {0.f, 0.f, 0.f};
    GetYUVNoise(&flow, iso, expo, zero, 3, 1, &flag, ls, cs, w, &out);  // reference noise 0: weights 0
    EXPECT_EQ(flag, 0);  // ISO 100 lies below the first node
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Sample(out, x, 0, 0), 0);
    const float gains[3] = {1024.f, 1024.f, 2048.f};
    GetYUVNoise(&flow, iso, expo, gains, 3, 1, &flag, ls, cs, w, &out);
    // Y = 1024, 1024, 2048: weights 32, 32, 128; pixel (10, 20, 30): P = 4 (32*100 + 32*400 + 128*900),
    // S^2 = 3600, (P + 1800) / 3600 = 145 -> 128.
    EXPECT_EQ(Sample(out, 0, 0, 0), 0);
    EXPECT_EQ(Sample(out, 1, 1, 0), 128);
}

// ---- full-scale detail ----

struct DetailInputs {
    // n random detail images with values -100..99, plus level-0 weights. The weight rows can be
    // wider than m_nWidth, which makes the stride exceed the width.
    CMultiChannelImage hf[8];
    CByteImage w0;
    CGaussianPyramid2 k;
    int W, H, n;
    DetailInputs(int W_, int H_, int n_, int w0pad) : W(W_), H(H_), n(n_) {
        std::mt19937 rng(17 + n);
        for (int e = 0; e < n; ++e) FillShort(&hf[e], W, H, 1, [&](int, int, int) { return (int)(rng() % 200) - 100; });
        // Level-0 weights of (W + 1) / 2 x (H + 1) / 2, rows padded by w0pad pixels.
        const int lw = (W + 1) / 2, lh = (H + 1) / 2;
        w0.Allocate(lw + w0pad, lh, n);
        w0.m_nWidth = lw;
        w0.m_nRight = lw;
        for (int y = 0; y < lh; ++y)
            for (int x = 0; x < (lw + w0pad) * n; ++x) w0.GetRow(y)[x] = (uint8_t)(x % 5 == 1 ? 0 : rng() % 100);
    }
    // The job points into this object, so the DetailInputs must outlive any thread that runs it.
    FusedHFJob Job(CMultiChannelImage* out, bool* valid, int team = 4) {
        FusedHFJob j;
        j.kernels = &k;
        j.weight0 = &w0;
        j.FullScaleHFY = hf;
        j.out = out;
        j.pValid = valid;
        j.nTeam = team;
        return j;
    }
};

// Naive result: bilinear-doubled weights (the kernel the worker uses, on a compact copy) and the
// (S + W / 2) / W rule per pixel.
std::vector<int> NaiveDetail(DetailInputs& d) {
    const int w0 = d.w0.m_nWidth, h0 = d.w0.m_nHeight;
    std::vector<uint8_t> compact((size_t)w0 * h0 * d.n), full((size_t)4 * w0 * h0 * d.n);
    // Drops each row's padding before doubling, so the reference never reads padded bytes.
    for (int y = 0; y < h0; ++y) memcpy(&compact[(size_t)y * w0 * d.n], d.w0.GetRow(y), (size_t)w0 * d.n);
    d.k.UpScaleByteImageBilinear_opt(compact.data(), full.data(), w0, h0, d.n, false);
    std::vector<int> r;
    for (int y = 0; y < d.H; ++y)
        for (int x = 0; x < d.W; ++x) {
            int xs[8], ws[8], W = 0;
            for (int e = 0; e < d.n; ++e) {
                xs[e] = Sample(d.hf[e], x, y, 0);
                // The doubled weights are 2*w0 wide. At 38x21, w0 is 19 and h0 is 11, so 22
                // doubled rows exist and only 21 are read.
                ws[e] = full[((size_t)y * 2 * w0 + x) * d.n + e];
                W += ws[e];
            }
            // A pixel with zero total weight fuses to 0, and rounding adds half the total weight.
            r.push_back(W ? NaiveFuse(xs, ws, d.n, 1, W / 2) : 0);
        }
    return r;
}

TEST(FullScaleHF, WorkerEqualsTheNaiveRuleForEveryCountAndPaddedWeights) {
    for (int n = 1; n <= 8; ++n) {
        // Odd counts use rows padded by 3 pixels; even counts use none.
        DetailInputs d(38, 21, n, n % 2 ? 3 : 0);
        CMultiChannelImage out;
        bool valid = false;
        std::thread t;
        ASSERT_TRUE(StartThreadFusioWeight(&t, d.Job(&out, &valid)));
        t.join();
        ASSERT_TRUE(valid) << n;
        EXPECT_EQ(out.m_nWidth, 38);
        EXPECT_EQ(out.m_nHeight, 21);
        EXPECT_TRUE(Level(out) == NaiveDetail(d)) << n;
    }
}

TEST(FullScaleHF, ThreadedEqualsSerialAndBuffersAreReused) {
    DetailInputs d(64, 40, 3, 0);
    CMultiChannelImage serial, threaded;
    bool v1 = false, v2 = false;
    // Team 1 runs directly on this thread; team 4 runs on a started thread. Both must agree.
    ThreadFusioWeight(d.Job(&serial, &v1, 1));
    std::thread t;
    StartThreadFusioWeight(&t, d.Job(&threaded, &v2, 4));
    t.join();
    ASSERT_TRUE(v1 && v2);
    EXPECT_TRUE(Level(serial) == Level(threaded));
    short* const buf = threaded.m_pData;
    // A second run of the same size into threaded must keep its buffer pointer.
    StartThreadFusioWeight(&t, d.Job(&threaded, &v2, 4));
    t.join();
    EXPECT_EQ(threaded.m_pData, buf);
}

// A render that fails after starting the worker: the guard joins, the next start joins a leftover
// thread, and a failed run leaves the detail invalid so that no stale detail is added.
TEST(FullScaleHF, FailedRendersNeitherTerminateNorLeaveStaleDetail) {
    DetailInputs d(32, 18, 2, 0);
    CMultiChannelImage fused;
    bool valid = false;
    std::thread t;
    {
        // The guard's scope end joins the thread; valid being true afterward shows the worker ran
        // to the end.
        ThreadJoinGuard guard(&t);
        ASSERT_TRUE(StartThreadFusioWeight(&t, d.Job(&fused, &valid, 1)));
        // ... the render fails here and returns: the guard joins.
    }
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(valid);
    // This leaves t joinable, so the next start on t meets a running or finished thread.
    ASSERT_TRUE(StartThreadFusioWeight(&t, d.Job(&fused, &valid, 1)));
    // Started again while joinable: joined first, no termination.
    DetailInputs bad(32, 18, 2, 0);
    // With the weights released, the worker must clear valid, and the guard's explicit Join lets
    // the test read it.
    bad.w0.Release();  // this render's weights are missing
    StartThreadFusioWeight(&t, bad.Job(&fused, &valid, 1));
    ThreadJoinGuard guard(&t);
    guard.Join();
    EXPECT_FALSE(valid);
}

// ---- up-fusion ----

struct UpInputs {
    // halfY is fullY downscaled; ref is all zero; hf is fullY minus the mode-0 doubling of halfY.
    // Adding hf back at full strength therefore restores fullY exactly. W and H are taken as even.
    CByteImage halfY, halfUV, fullY;
    CMultiChannelImage hf, ref;
    CGaussianPyramid2 k;
    int W, H;
    UpInputs(int W_, int H_) : W(W_), H(H_) {
        FillByte(&fullY, W, H, 1, [](int x, int y, int) { return (x * 5 + y * 3 + (x * y) % 17) & 255; });
        EXPECT_TRUE(DownScaleImage2x(&k, fullY, &halfY, false, true));
        FillByte(&halfUV, W / 2, H / 2, 2, [](int x, int y, int c) { return (x + 3 * y + 50 * c) & 255; });
        FillShort(&ref, W, H, 1, [](int, int, int) { return 0; });
        // Detail = Y - doubled(half Y) with the mode-0 kernel.
        std::vector<uint8_t> up((size_t)W * H);
        k.UpScaleByteImage2_opt(halfY.m_pData, up.data(), W / 2, H / 2, 1, false);
        FillShort(&hf, W, H, 1, [&](int x, int y, int) { return Sample(fullY, x, y, 0) - up[(size_t)y * W + x]; });
    }
};

// Reads W x H through m_nYStride, dropping any padding.
std::vector<int> Luma(const CYUV420Image& o) {
    std::vector<int> r;
    for (int y = 0; y < o.m_nHeight; ++y)
        for (int x = 0; x < o.m_nWidth; ++x) r.push_back(o.m_pY[(size_t)y * o.m_nYStride + x]);
    return r;
}

TEST(UpFusion, RoundTripRestoresTheLumaAndTheOutputIsAView) {
    UpInputs in(94, 62);
    const std::vector<int> uvBefore = Samples(in.halfUV);
    CByteImage full;
    CYUV420Image out;
    // out already owns a buffer, which UpFusion must give up so that out only points at other
    // images.
    out.AllocateSemiPlanar(8, 8);  // an owned buffer is given back
    UpFusionParams p;
    ASSERT_TRUE(UpFusion(&in.k, p, &full, in.halfY, in.halfUV, in.hf, true, in.ref, &out, 3200, 10, 700.9f));
    EXPECT_EQ(Luma(out), Samples(in.fullY));
    EXPECT_EQ(out.m_pData, nullptr);
    EXPECT_TRUE(out.m_bExternal);
    EXPECT_EQ(out.m_nBufferSize, 0u);
    EXPECT_EQ(out.m_pY, full.m_pData);
    EXPECT_EQ(out.m_pUV, in.halfUV.m_pData);
    EXPECT_EQ(out.m_pV, nullptr);
    EXPECT_EQ(out.m_nYStride, 94);
    EXPECT_EQ(out.m_nUVStride, 94);
    // At width 94, UV holds 47 pairs (stride 94), and the V stride is half that.
    EXPECT_EQ(out.m_nVStride, 47);
    EXPECT_EQ(out.m_nWidth, 94);
    EXPECT_EQ(out.m_nHeight, 62);
    EXPECT_EQ(out.m_nChromaLayout, 1);
    EXPECT_EQ(Samples(in.halfUV), uvBefore);
    // bUVOrder changes only the layout code; a second render of the size reuses the luma buffer.
    uint8_t* const buf = full.m_pData;
    p.bUVOrder = 1;
    ASSERT_TRUE(UpFusion(&in.k, p, &full, in.halfY, in.halfUV, in.hf, true, in.ref, &out, 3200, 10, 700.9f));
    EXPECT_EQ(out.m_nChromaLayout, 0);
    EXPECT_EQ(full.m_pData, buf);
    EXPECT_EQ(Samples(in.halfUV), uvBefore);
    EXPECT_EQ(Luma(out), Samples(in.fullY));
}

TEST(UpFusion, RateChoiceReplicationModesAndMissingDetail) {
    UpInputs in(40, 24);
    UpFusionParams p;
    // Rates 16, 32, ..., 128, so index 3 gives 64.
    for (int i = 0; i < 8; ++i) p.nHighFreqRate[i] = 16 * (i + 1);
    // Default thresholds: any level >= 0 gives index 7, a negative level index 0.
    EXPECT_EQ(HighFreqRateIndex(p, 0), 7);
    EXPECT_EQ(HighFreqRateIndex(p, -1), 0);
    const int thr[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    for (int i = 0; i < 8; ++i) p.nNoiseLevel[i] = thr[i];
    // 9 is below the first threshold of 10, and 35 lies between 30 and 40.
    EXPECT_EQ(HighFreqRateIndex(p, 9), 0);
    EXPECT_EQ(HighFreqRateIndex(p, 35), 3);
    EXPECT_EQ(HighFreqRateIndex(p, 65), 6);  // below entry 6, the last one compared
    EXPECT_EQ(HighFreqRateIndex(p, 70), 7);
    EXPECT_EQ(HighFreqRateIndex(p, 75), 7);  // entry 7 is never compared

    // Gain 35.5 with the default noise table: level 35, index 3, rate 64.
    CByteImage full1, full2, full0;
    CYUV420Image o1, o2, o0;
    p.nHighFreqAddBackMode = 1;
    ASSERT_TRUE(UpFusion(&in.k, p, &full1, in.halfY, in.halfUV, in.hf, true, in.ref, &o1, 800, 0, 35.5f));
    p.nHighFreqAddBackMode = 2;
    ASSERT_TRUE(UpFusion(&in.k, p, &full2, in.halfY, in.halfUV, in.hf, true, in.ref, &o2, 800, 0, 35.5f));
    EXPECT_EQ(Luma(o1), Luma(o2));
    // With the detail marked invalid, each pixel copies its halfY source (x/2, y/2) unchanged.
    ASSERT_TRUE(UpFusion(&in.k, p, &full0, in.halfY, in.halfUV, in.hf, false, in.ref, &o0, 800, 0, 35.5f));
    for (int y = 0; y < in.H; ++y)
        for (int x = 0; x < in.W; ++x) {
            const int rep = Sample(in.halfY, x / 2, y / 2, 0);
            ASSERT_EQ(o0.m_pY[(size_t)y * in.W + x], rep);  // no detail without a valid image
            // Mode 1 adds (hf*64) >> 7 on that replicated base. The shift floors, so hf -1 gives
            // -1 and hf 10 gives 5.
            int v = rep + ((Sample(in.hf, x, y, 0) * 64) >> 7);
            v = std::max(0, std::min(255, v));
            ASSERT_EQ(o1.m_pY[(size_t)y * in.W + x], v);
        }
}

TEST(UpFusion, AddBackRowClipsAndEqualsThePerPixelRule) {
    uint8_t y[2] = {250, 10};
    const int16_t hf[2] = {200, -200};
    // Rate 256 doubles the detail: 250 + 400 clips to 255, and 10 - 400 clips to 0.
    AddHighFreqRow(y, hf, 2, 256, 1);
    EXPECT_EQ(y[0], 255);
    EXPECT_EQ(y[1], 0);
    std::mt19937 rng(2);
    for (int rate : {0, 1, 100, 128, 333, 512}) {
        std::vector<uint8_t> a(1003), b;
        std::vector<int16_t> h(1003 * 2);
        for (auto& v : a) v = (uint8_t)(rng() % 256);
        for (auto& v : h) v = (int16_t)((int)(rng() % 65536) - 32768);
        b = a;
        AddHighFreqRow(a.data(), h.data(), 1003, rate, 1);
        for (int x = 0; x < 1003; ++x) {
            // The reference floors h*rate/128 in 64 bits before clipping. For example, rate 333
            // and h -5 give floor(-13.01) = -14. Rate 0 leaves the row as it was.
            const int64_t v = (int64_t)b[x] + (int64_t)std::floor((double)h[x] * rate / 128.0);
            ASSERT_EQ(a[x], (uint8_t)std::max<int64_t>(0, std::min<int64_t>(255, v))) << rate << " " << x;
        }
    }
}

TEST(UpFusion, RefusesBadInputWithoutWriting) {
    UpInputs in(40, 24);
    CMultiChannelImage odd, smallHf;
    FillShort(&odd, 41, 24, 1, [](int, int, int) { return 0; });
    CByteImage full, narrowY, padUV;
    FillByte(&narrowY, 19, 12, 1, [](int, int, int) { return 1; });
    FillByte(&padUV, 21, 12, 2, [](int, int, int) { return 1; });
    CYUV420Image out;
    UpFusionParams p;
    // A 41-wide ref, a 19-wide halfY for a 40-wide output, and 21-wide chroma are each refused,
    // and nothing is allocated or pointed at.
    EXPECT_FALSE(UpFusion(&in.k, p, &full, in.halfY, in.halfUV, in.hf, true, odd, &out, 0, 0, 1.f));
    EXPECT_FALSE(UpFusion(&in.k, p, &full, narrowY, in.halfUV, in.hf, true, in.ref, &out, 0, 0, 1.f));
    EXPECT_FALSE(UpFusion(&in.k, p, &full, in.halfY, padUV, in.hf, true, in.ref, &out, 0, 0, 1.f));
    EXPECT_EQ(full.m_pData, nullptr);
    EXPECT_EQ(out.m_pY, nullptr);
    // A detail image smaller than the output is not added.
    FillShort(&smallHf, 40, 23, 1, [](int, int, int) { return 100; });
    // The detail image is one row short, so the output is the plain mode-0 doubling of halfY.
    ASSERT_TRUE(UpFusion(&in.k, p, &full, in.halfY, in.halfUV, smallHf, true, in.ref, &out, 0, 0, 1.f));
    std::vector<uint8_t> up((size_t)40 * 24);
    in.k.UpScaleByteImage2_opt(in.halfY.m_pData, up.data(), 20, 12, 1, false);
    for (size_t i = 0; i < up.size(); ++i) ASSERT_EQ(full.m_pData[i], up[i]);
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(FusionDumps, WrittenOnlyWithTheDebugSwitch) {
    DetailInputs d(32, 18, 3, 0);
    CMultiChannelImage fused;
    bool valid = false;
    FusedHFJob job = d.Job(&fused, &valid, 1);
    // With the switch off, nothing is dumped. With it on, the list must match exactly, in order:
    // one image per frame, then the fused one.
    EXPECT_TRUE(FilesWrittenBy([&] { ThreadFusioWeight(job); }).empty());
    job.bDebugDumpEnable = 1;
    const std::vector<std::string> expect = {"Dump/FullScale_HF_Y_EV0_opt.bmp", "Dump/FullScale_HF_Y_EV1_opt.bmp",
                                             "Dump/FullScale_HF_Y_EV2_opt.bmp", "Dump/FusionFullScale_HF_Y_opt.bmp"};
    EXPECT_EQ(FilesWrittenBy([&] { ThreadFusioWeight(job); }), expect);

    UpInputs in(40, 24);
    CByteImage full;
    CYUV420Image out;
    UpFusionParams p;
    // UpFusion dumps only the full-scale low-frequency luma, and only when bDebugDumpEnable is
    // set.
    EXPECT_TRUE(FilesWrittenBy([&] {
                    UpFusion(&in.k, p, &full, in.halfY, in.halfUV, in.hf, true, in.ref, &out, 0, 0, 1.f);
                }).empty());
    p.bDebugDumpEnable = 1;
    EXPECT_EQ(FilesWrittenBy([&] {
                  UpFusion(&in.k, p, &full, in.halfY, in.halfUV, in.hf, true, in.ref, &out, 0, 0, 1.f);
              }),
              std::vector<std::string>{"Dump/FusionFullScale_LF_Y_opt.bmp"});
}

}  // namespace
