// Level passes of the multi-frame denoise filter: which parameter values reach the NLM filter at
// each kernel call (per driver, level and option), the direction-map hand-over, refusals, thread
// teams, pool usage and gated dumps; the shrinkage drivers against the bare inverse step.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/WaveletPyramid.h"
#include "tests/CaptureGuard.h"

namespace {

using Filter = CMultiFrameYUVDNSFilter;

// Every per-index value distinct, so a value read at the wrong index shows.
void DistinctKeys(Filter& f) {
    for (int k = 0; k < 5; ++k) {
        f.m_nMinYNoise[k] = 200 + 24 * k;
        f.nAlpha[k] = 40 + 8 * k;
        f.nPre2DAddBackYCoef[k] = 1 + k;
        f.nAddBackYLevelCoef[k] = 10 + k;
        f.nDirThreCoef[k] = 8 + k;
        f.nGhostAddBackYCoef[k] = 1 + k;
        f.nAftFusionYNoiseCoef[k] = 20 + k;
    }
    for (int n = 0; n < 4; ++n) {
        f.m_nYUVNoiseLevel[n][0] = 1000 + 160 * n;
        f.m_nYUVNoiseLevel[n][1] = 640 + 96 * n;
        f.m_nYUVNoiseLevel[n][2] = 320 + 112 * n;
        f.nAddBackUVLevelCoef[n] = 5 + n;
        f.nUVWCoef[n] = 2 + n;
        f.nGhostAddBackUVCoef[n] = 1 + n;
        // nDirNLM alternates 0, 1, 0, 1 by level, so ExpectTuning catches a pass that reads
        // another level's entry.
        f.nDirNLM[n] = n & 1;
    }
    // The full-resolution noise level and min noise index 0 get their own values for the
    // full-resolution luma pass.
    f.m_nYNoiseLevelFull = 1777;
    f.m_nMinYNoise[0] = 150;
    // ExpectTuning compares entry 8 of this list with the NLM luma noise table.
    for (int i = 0; i < 9; ++i) f.nCurveGainList[i] = 300 + i;
}

// Fills w x h pixels of dim interleaved channels row by row through GetRow. The first channel of
// each pixel gets 0..510; the others get -100..100.
void RandomWavelet(CMultiChannelImage& W, int w, int h, int dim, unsigned seed) {
    ASSERT_TRUE(W.Allocate(w, h, dim));
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * dim; ++x) {
            const bool luma = x % dim == 0;
            W.GetRow(y)[x] = (short)(luma ? (int)(rng() % 511) : (int)(rng() % 201) - 100);
        }
    W.m_nMaxValue = 510;
    W.m_nMinValue = 0;
    W.m_nBitDepth = 8;
}

// Reads through GetRow over width * dim samples per row, so any padding at the end of a row is
// left out of comparisons.
std::vector<short> Samples(const CMultiChannelImage& img) {
    std::vector<short> v;
    for (int y = 0; y < img.m_nHeight; ++y)
        for (int x = 0; x < img.m_nWidth * img.m_nDim; ++x) v.push_back(img.GetRow(y)[x]);
    return v;
}

// The value of "Key=<int>" in the last line of out that has it; -9999 when none.
int LastValue(const std::string& out, const std::string& key) {
    // The key is searched with "=" appended, and parsing starts right after the "=".
    const size_t p = out.rfind(key + "=");
    if (p == std::string::npos) return -9999;
    return atoi(out.c_str() + p + key.size() + 1);
}

// The NLM values a luma pass should leave. shift is the number printed after "Shift=".
struct Expected {
    int minY, maxY, alpha, addBackY, dirThre, shift;
};

// The parameter sets of the luma passes, written from the option table.
Expected LumaExpected(const Filter& f, int N, int fast) {
    // set(k, shift) reads index k of the five-entry tables and row k - 1 of the noise levels.
    auto set = [&](int k, int shift) {
        return Expected{f.m_nMinYNoise[k], f.m_nYUVNoiseLevel[k - 1][0], f.nAlpha[k], f.nPre2DAddBackYCoef[k],
                        f.nDirThreCoef[k], shift};
    };
    // Level 3 uses set 4. Fast 1 halves max noise, alpha and the direction coefficient; fast 2
    // halves min noise and quarters those three. For example, min 296, max 1480, alpha 72, dir 12
    // become 148, 370, 18, 3.
    if (N == 3) {
        Expected e = set(4, 4);
        if (fast == 1) e = {e.minY, e.maxY / 2, e.alpha / 2, e.addBackY, e.dirThre / 2, 4};
        if (fast == 2) e = {e.minY / 2, e.maxY / 4, e.alpha / 4, e.addBackY, e.dirThre / 4, 4};
        return e;
    }
    // At level 2, fast 1 borrows level 3's set with shift 3, and fast 2 halves it. Any other fast
    // value, including 3 and 4, uses level 2's own set 3.
    if (N == 2) {
        if (fast == 1) return set(4, 3);
        if (fast == 2) {
            const Expected s = set(4, 3);
            return {s.minY / 2, s.maxY / 2, s.alpha / 2, s.addBackY, s.dirThre / 2, 3};
        }
        return set(3, 3);
    }
    // At level 1, fast 2 takes the direction coefficient from index 4 and shift 3, instead of the
    // shift 2 the other level-1 cases use.
    if (fast == 1) return set(3, 2);
    if (fast == 2) {
        const Expected s = set(3, 2);
        return {s.minY / 2, s.maxY / 2, s.alpha / 2, s.addBackY, f.nDirThreCoef[4], 3};
    }
    return set(2, 2);
}

// The centre is half the frame, and the frame is twice the level-0 size. The direction weighting
// must be the nDirNLM entry of the level being run.
void ExpectTuning(const Filter& f, int level, int frameW, int frameH) {
    EXPECT_EQ(f.m_NLMFilter.m_nCenterX, frameW / 2);
    EXPECT_EQ(f.m_NLMFilter.m_nCenterY, frameH / 2);
    EXPECT_EQ(f.m_NLMFilter.m_bDirWeightEnable, f.nDirNLM[level]);
    EXPECT_EQ(f.m_NLMFilter.m_nLumaNoiseTable[8], f.nCurveGainList[8]);
}

// Which direction maps hold a buffer, as a string of 0/1 for indices 0..4.
std::string MapState(const Filter& f) {
    std::string s;
    for (int k = 0; k < 5; ++k) s += f.m_DirMap[k].m_pData != nullptr ? '1' : '0';
    return s;
}

// For each fast value, levels 3, 2 and 1 run in turn on one filter and one W. Each level consumes
// the previous level's map and leaves only its own.
TEST(MultiFrameDNSLevels, LumaPassesHandEachLevelItsParameterSetAndMap) {
    for (int fast = 0; fast <= 4; ++fast) {
        SCOPED_TRACE("bFastPre2DEnable " + std::to_string(fast));
        Filter f;
        DistinctKeys(f);
        f.bFastPre2DEnable = fast;
        CMultiChannelImage W;
        RandomWavelet(W, 64, 48, 1, 7u + fast);
        // Level N leaves only map N + 1, whose width is 64 >> N. Entry 0 is not used.
        const char* const maps[4] = {"", "00100", "00010", "00001"};
        for (int N = 3; N >= 1; --N) {
            SCOPED_TRACE("level " + std::to_string(N));
            testing::internal::CaptureStdout();
            const bool ok = N == 3 ? f.YLevel3(W) : N == 2 ? f.YLevel2(W) : f.YLevel1(W);
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << out;
            const Expected e = LumaExpected(f, N, fast);
            const CNLMDNSFilter7x7& n = f.m_NLMFilter;
            EXPECT_EQ(n.m_nMinYNoise, e.minY);
            EXPECT_EQ(n.m_nMaxYNoise, e.maxY);
            EXPECT_EQ(n.m_nAlpha, e.alpha);
            EXPECT_EQ(n.m_nAddBackYCoef, e.addBackY);
            EXPECT_EQ(n.m_nDirThreCoef, e.dirThre);
            EXPECT_EQ(LastValue(out, "Shift"), e.shift);
            EXPECT_NE(out.find("YLevel" + std::to_string(N) + ":"), std::string::npos);
            // The 64 x 48 wavelet gives a 128 x 96 frame.
            ExpectTuning(f, N, 128, 96);
            EXPECT_EQ(MapState(f), maps[N]);
            EXPECT_EQ(f.m_DirMap[N + 1].m_nWidth, 64 >> N);
        }
        // Level 0 from its luma and detail bands into a luma image of twice the size.
        CMultiChannelImage luma, details;
        RandomWavelet(luma, 64, 48, 1, 3u);
        RandomWavelet(details, 64, 48, 3, 4u);
        CGrayImage out8;
        testing::internal::CaptureStdout();
        const bool ok = f.YLevel0(luma, details, out8);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        // Level 0 uses set 2 for fast 1 and 2, and set 1 otherwise. AddBackH is a fixed 8 for fast
        // 1 and 2, else nPre2DAddBackYCoef[0].
        const int s = fast == 1 || fast == 2 ? 2 : 1;
        Expected e{f.m_nMinYNoise[s], f.m_nYUVNoiseLevel[s - 1][0], f.nAlpha[s], f.nPre2DAddBackYCoef[s],
                   f.nDirThreCoef[s], 0};
        int addBackH = fast == 1 || fast == 2 ? 8 : f.nPre2DAddBackYCoef[0];
        // Fast 2 also halves max noise and alpha, and takes the direction coefficient from index
        // 3.
        if (fast == 2) e = {e.minY, e.maxY / 2, e.alpha / 2, e.addBackY, f.nDirThreCoef[3], 0};
        EXPECT_EQ(f.m_NLMFilter.m_nMinYNoise, e.minY);
        EXPECT_EQ(f.m_NLMFilter.m_nMaxYNoise, e.maxY);
        EXPECT_EQ(f.m_NLMFilter.m_nAlpha, e.alpha);
        EXPECT_EQ(f.m_NLMFilter.m_nAddBackYCoef, e.addBackY);
        EXPECT_EQ(f.m_NLMFilter.m_nAddBackHCoef, addBackH);
        EXPECT_EQ(f.m_NLMFilter.m_nDirThreCoef, e.dirThre);
        EXPECT_EQ(LastValue(out, "AddBackH"), addBackH);
        ExpectTuning(f, 0, 128, 96);
        EXPECT_EQ(out8.m_nWidth, 128);
        EXPECT_EQ(out8.m_nHeight, 96);
        // Level 0 consumes level 1's map, and the output is twice the band size.
        EXPECT_EQ(MapState(f), "00000");
    }
}

// The three YUV levels run first so level 1 leaves map 2, which the slow level-0 pass then
// consumes. The pass itself reads index 1 of the luma tables and index 0 of the UV tables.
TEST(MultiFrameDNSLevels, FullResolutionLumaAndSlowLevel0UseTheirOwnIndices) {
    Filter f;
    DistinctKeys(f);
    CMultiChannelImage W;
    RandomWavelet(W, 64, 48, 3, 11u);
    ASSERT_TRUE(f.YUVLevel3(W));
    ASSERT_TRUE(f.YUVLevel2(W));
    ASSERT_TRUE(f.YUVLevel1(W));
    CMultiChannelImage img;
    RandomWavelet(img, 64, 48, 3, 12u);
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.YUVLevel0_Slow(img));
    std::string out = capture1.Take();
    const CNLMDNSFilter7x7& n = f.m_NLMFilter;
    EXPECT_EQ(n.m_nMinYNoise, f.m_nMinYNoise[1]);
    EXPECT_EQ(n.m_nMaxYNoise, f.m_nYUVNoiseLevel[0][0]);
    EXPECT_EQ(n.m_nUVNoise[0], f.m_nYUVNoiseLevel[0][1]);
    EXPECT_EQ(n.m_nUVNoise[1], f.m_nYUVNoiseLevel[0][2]);
    EXPECT_EQ(n.m_nAlpha, f.nAlpha[1]);
    EXPECT_EQ(n.m_nAddBackYCoef, f.nAddBackYLevelCoef[1]);
    EXPECT_EQ(n.m_nAddBackUVCoef, f.nAddBackUVLevelCoef[0]);
    EXPECT_EQ(n.m_nDirThreCoef, f.nDirThreCoef[1]);
    EXPECT_EQ(n.m_nUVWCoef, f.nUVWCoef[0]);
    // The slow level-0 pass prints shift 1.
    EXPECT_EQ(LastValue(out, "Shift"), 1);
    ExpectTuning(f, 0, 128, 96);
    // The slow pass keeps a level-0 map at index 1 for the full-resolution luma pass.
    EXPECT_EQ(MapState(f), "01000");

    CYUV420Image frame;
    ASSERT_TRUE(frame.AllocateSemiPlanar(128, 96));
    // Writes 90 into 128 * 96 * 3 / 2 = 18432 bytes starting at the Y plane.
    memset(frame.m_pY, 90, (size_t)128 * 96 * 3 / 2);
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(f.YLevel(frame));
    out = capture2.Take();
    // The full-resolution pass reads index 0 and m_nYNoiseLevelFull, and it consumes the index-1
    // map.
    EXPECT_EQ(n.m_nMinYNoise, f.m_nMinYNoise[0]);
    EXPECT_EQ(n.m_nMaxYNoise, f.m_nYNoiseLevelFull);
    EXPECT_EQ(n.m_nAlpha, f.nAlpha[0]);
    EXPECT_EQ(n.m_nAddBackYCoef, f.nAddBackYLevelCoef[0]);
    EXPECT_EQ(n.m_nDirThreCoef, f.nDirThreCoef[0]);
    EXPECT_EQ(LastValue(out, "AddBackYCoef"), f.nAddBackYLevelCoef[0]);
    ExpectTuning(f, 0, 128, 96);
    EXPECT_EQ(MapState(f), "00000");
}

// Runs one YUV member at level N: 0 plain, 1 after fusion, 2 with shrinkage, 3 after fusion
// without write-back stepping.
bool RunYUV(Filter& f, CMultiChannelImage& W, int N, int variant, const CGrayImage& noise, const CGrayImage& signal) {
    // Keep factors used only by the shrinking level-3 member. The per-choice test below passes
    // variants 0 and 1 only.
    static const int32_t strength[3] = {64, 32, 32};
    if (N == 3) return variant == 0 ? f.YUVLevel3(W) : variant == 1 ? f.YUVLevel3_AftFusion(W, noise)
                                                                     : f.YUVLevel3_Shrink(W, noise, signal, strength);
    if (N == 2) return variant == 0 ? f.YUVLevel2(W) : variant == 1 ? f.YUVLevel2_AftFusion(W, noise)
                                                                     : f.YUVLevel2_AftFusionReplace(W, noise);
    // At level 1, any variant other than 0 runs the after-fusion member.
    return variant == 0 ? f.YUVLevel1(W) : f.YUVLevel1_AftFusion(W, noise);
}

// For each kernel choice, plain and fused members run levels 3, 2 and 1 on one filter and one 64 x
// 64 W.
TEST(MultiFrameDNSLevels, YUVPassesHandEachLevelItsValuesPerKernelChoice) {
    for (int choice = 0; choice <= 3; ++choice) {
        for (int fused = 0; fused <= 1; ++fused) {
            SCOPED_TRACE("choice " + std::to_string(choice) + " fused " + std::to_string(fused));
            Filter f;
            DistinctKeys(f);
            for (int n = 0; n < 4; ++n) f.bAftFusionFast2DEnable[n] = choice;
            // Ghost values seen before any pass, to tell "not set" from "set".
            f.m_NLMFilter.m_nGhostAddBack[0] = 15;
            f.m_NLMFilter.m_nGhostAddBack[1] = 14;
            f.m_NLMFilter.m_nGhostAddBack[2] = 13;
            CMultiChannelImage W;
            RandomWavelet(W, 64, 64, 3, 21u + choice + fused);
            for (int N = 3; N >= 1; --N) {
                SCOPED_TRACE("level " + std::to_string(N));
                CGrayImage noise, signal;
                // The noise map matches the level size, 64 >> N; every byte is 64.
                ASSERT_TRUE(noise.Allocate(64 >> N, 64 >> N, 1));
                memset(noise.m_pData, 64, (size_t)noise.m_nBufferSize);
                // Ghost values are taken before the pass, so a level that sets none must leave
                // them as they were.
                const int ghost0[3] = {f.m_NLMFilter.m_nGhostAddBack[0], f.m_NLMFilter.m_nGhostAddBack[1],
                                       f.m_NLMFilter.m_nGhostAddBack[2]};
                testing::internal::CaptureStdout();
                const bool ok = RunYUV(f, W, N, fused, noise, signal);
                const std::string out = testing::internal::GetCapturedStdout();
                ASSERT_TRUE(ok) << out;
                // k indexes the five-entry tables, and the printed shift equals N + 1.
                const int k = N + 1, shift = N + 1;
                const CNLMDNSFilter7x7& n = f.m_NLMFilter;
                // Choices 2 and 3 store noise values shifted right by the level's shift, but at
                // least 1. For example, level 3 min noise 296 >> 4 = 18, and level 1 min noise 248
                // >> 2 = 62.
                auto stored = [&](int v) { return choice >= 2 ? std::max(v >> shift, 1) : v; };
                EXPECT_EQ(n.m_nMinYNoise, stored(f.m_nMinYNoise[k]));
                EXPECT_EQ(n.m_nMaxYNoise, stored(f.m_nYUVNoiseLevel[N][0]));
                EXPECT_EQ(n.m_nUVNoise[0], stored(f.m_nYUVNoiseLevel[N][1]));
                EXPECT_EQ(n.m_nUVNoise[1], stored(f.m_nYUVNoiseLevel[N][2]));
                EXPECT_EQ(n.m_nAlpha, f.nAlpha[k]);
                EXPECT_EQ(n.m_nAddBackYCoef, f.nAddBackYLevelCoef[k]);
                EXPECT_EQ(n.m_nAddBackUVCoef, f.nAddBackUVLevelCoef[N]);
                EXPECT_EQ(n.m_nDirThreCoef, f.nDirThreCoef[k]);
                EXPECT_EQ(n.m_nUVWCoef, f.nUVWCoef[N]);
                EXPECT_EQ(LastValue(out, "Shift"), shift);
                // Only the fused member with choice 2 prints nAftFusionYNoiseCoef.
                if (choice == 2 && fused) {
                    EXPECT_EQ(LastValue(out, "nAftFusionYNoiseCoef"), f.nAftFusionYNoiseCoef[k]);
                } else {
                    EXPECT_EQ(out.find("nAftFusionYNoiseCoef"), std::string::npos);
                }
                // Ghost add-back: set by the fused members of levels 3 and 2 only (the ghost keys
                // are below every add-back value, so the 8-bit wrappers do not lower them).
                int ghost[3] = {ghost0[0], ghost0[1], ghost0[2]};
                // The fused level 3 sets ghost index 2 to 0.
                if (fused && N == 3) {
                    ghost[0] = f.nGhostAddBackYCoef[4];
                    ghost[1] = f.nGhostAddBackUVCoef[3];
                    ghost[2] = 0;
                }
                if (fused && N == 2) {
                    ghost[0] = f.nGhostAddBackYCoef[3];
                    ghost[1] = f.nGhostAddBackUVCoef[2];
                    ghost[2] = f.nGhostAddBackYCoef[2];
                }
                // Every wrapper but the 16-bit 7x7 one lowers the Y and UV values to the add-backs.
                if (choice != 0 && ghost[0] > f.nAddBackYLevelCoef[k]) ghost[0] = f.nAddBackYLevelCoef[k];
                if (choice != 0 && ghost[1] > f.nAddBackUVLevelCoef[N]) ghost[1] = f.nAddBackUVLevelCoef[N];
                EXPECT_EQ(n.m_nGhostAddBack[0], ghost[0]);
                EXPECT_EQ(n.m_nGhostAddBack[1], ghost[1]);
                EXPECT_EQ(n.m_nGhostAddBack[2], ghost[2]);
                ExpectTuning(f, N, 128, 128);
                // Level N leaves only map N + 1, whose width is 64 >> N.
                std::string maps = "00000";
                maps[k] = '1';
                EXPECT_EQ(MapState(f), maps);
                EXPECT_EQ(f.m_DirMap[k].m_nWidth, 64 >> N);
                if (N == 3) {
                    // Level 3 prints its UVW line, which is compared with fixed text.
                    EXPECT_NE(out.find("level 3: UVW coef: 2 3 4\n"), std::string::npos);
                }
                if (N == 1) {
                    // Level 1 prints 5x5 for odd choices and 7x7 for even ones.
                    EXPECT_NE(out.find(choice & 1 ? "level 1: 5x5\n" : "level 1: 7x7\n"), std::string::npos);
                }
            }
        }
    }
}

// Two-channel luma is refused only after the map step. The index-2 map is consumed, a level-0 map
// at index 1 is left, and the output stays unallocated.
TEST(MultiFrameDNSLevels, LumaLevel0RefusesMultiChannelLumaAfterTheMapStep) {
    Filter f;
    DistinctKeys(f);
    ASSERT_TRUE(f.m_DirMap[2].Allocate(32, 24, 1));
    memset(f.m_DirMap[2].m_pData, 0, (size_t)f.m_DirMap[2].m_nBufferSize);
    CMultiChannelImage luma, details;
    RandomWavelet(luma, 64, 48, 2, 1u);
    RandomWavelet(details, 64, 48, 3, 2u);
    CGrayImage out;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.YLevel0(luma, details, out));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(MapState(f), "01000");
    EXPECT_EQ(out.m_pData, nullptr);
}

// An allocator that always fails, so the pool cannot add a chunk.
void* RefuseMalloc(size_t) { return nullptr; }

// With the pool capped (no new chunk, every free segment taken) the next pass fails before it
// writes: the direction maps stay as the last pass left them and W is untouched.
TEST(MultiFrameDNSLevels, PoolCapFailureLeavesTheMapsAndTheImage) {
    Filter f;
    DistinctKeys(f);
    CMultiChannelImage W;
    RandomWavelet(W, 64, 64, 3, 51u);
    xlqtest::StdoutCapture capture3;
    ASSERT_TRUE(f.YUVLevel3(W));
    capture3.Take();
    const std::vector<short> before = Samples(W);
    // The pool may not grow from here on; the loop below then takes every free segment, largest
    // size first.
    MemPool::SetAllocator(&RefuseMalloc, &DefaultFree);
    std::vector<void*> held;
    // Each size is allocated until Alloc returns null, so smaller free segments are taken too.
    for (size_t size : {size_t(1) << 20, size_t(1) << 14, size_t(1) << 8, size_t(64)})
        for (void* p = MemPool::Alloc(size); p != nullptr; p = MemPool::Alloc(size)) held.push_back(p);
    testing::internal::CaptureStdout();
    const bool ok2 = f.YUVLevel2(W);
    const bool okY = f.YLevel2(W);
    testing::internal::GetCapturedStdout();
    // All held blocks go back and the default allocator is restored before the checks, so a failed
    // EXPECT leaves the pool usable.
    for (void* p : held) MemPool::Free(p);
    MemPool::SetAllocator(nullptr, nullptr);
    EXPECT_FALSE(ok2);
    EXPECT_FALSE(okY);
    // Both refused passes leave level 3's map at index 4 and leave W unchanged.
    EXPECT_EQ(MapState(f), "00001");
    EXPECT_EQ(Samples(W), before);
    // With the pool back the pass runs.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.YUVLevel2(W));
    testing::internal::GetCapturedStdout();
    // With the pool restored, level 2 consumes map 4 and leaves map 3.
    EXPECT_EQ(MapState(f), "00010");
}

// The whole YUV chain with the 8-bit and 16-bit kernels on teams of 1 and 4.
std::vector<short> YUVChain(int team, int choice) {
    omp_set_num_threads(team);
    Filter f;
    DistinctKeys(f);
    for (int n = 0; n < 4; ++n) f.bAftFusionFast2DEnable[n] = choice;
    CMultiChannelImage W;
    RandomWavelet(W, 96, 64, 3, 99u);
    CGrayImage noise;
    EXPECT_TRUE(noise.Allocate(48, 32, 1));
    memset(noise.m_pData, 80, (size_t)noise.m_nBufferSize);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.YUVLevel3(W));
    EXPECT_TRUE(f.YUVLevel2(W));
    EXPECT_TRUE(f.YUVLevel1_AftFusion(W, noise));
    testing::internal::GetCapturedStdout();
    return Samples(W);
}

// The chain must give equal samples on one and four threads for every kernel choice. The team size
// is restored afterwards.
TEST(MultiFrameDNSLevels, ResultsDoNotDependOnTheTeamSize) {
    const int saved = omp_get_max_threads();
    for (int choice = 0; choice <= 3; ++choice)
        EXPECT_EQ(YUVChain(1, choice), YUVChain(4, choice)) << "choice " << choice;
    omp_set_num_threads(saved);
}

// After levels 3 and 2, only the level-2 map at index 3 stays held, counted at its size rounded up
// to 64 bytes. Once level 1 runs and every map is released, usage returns to its starting value.
TEST(MultiFrameDNSLevels, PoolUsageReturnsToItsStartOnceTheMapsAreReleased) {
    MemPoolStats s0, s1;
    Filter f;
    DistinctKeys(f);
    // Kernel choice 2 is set only for level 2's entry; the other levels keep choice 0.
    f.bAftFusionFast2DEnable[2] = 2;
    CMultiChannelImage W;
    RandomWavelet(W, 64, 64, 3, 8u);
    MemPool::GetStats(&s0);
    xlqtest::StdoutCapture capture4;
    ASSERT_TRUE(f.YUVLevel3(W));
    ASSERT_TRUE(f.YUVLevel2(W));
    MemPool::GetStats(&s1);
    EXPECT_EQ(s1.nUsedSize - s0.nUsedSize, (int32_t)((f.m_DirMap[3].m_nBufferSize + 63) / 64 * 64));
    ASSERT_TRUE(f.YUVLevel1(W));
    capture4.Take();
    for (auto& m : f.m_DirMap) m.Release();
    MemPool::GetStats(&s1);
    EXPECT_EQ(s1.nUsedSize, s0.nUsedSize);
}

// Shrinkage with a zero noise map and keep factors 0 leaves the details: level 2 then equals the
// bare inverse step, level 1 leaves W as it was.
TEST(MultiFrameDNSLevels, ShrinkageWithoutNoiseIsTheInverseStepAlone) {
    // With noise 0, level 2 must equal InverseBlockLevel2 on an untouched copy. That holds here
    // with a Wiener coefficient of 100 and keep factors of 500.
    Filter f;
    CMultiChannelImage W, ref;
    RandomWavelet(W, 64, 64, 3, 31u);
    ASSERT_TRUE(ref.CopyFrom(W));
    CGrayImage noise, signal;
    ASSERT_TRUE(noise.Allocate(16, 16, 1));
    ASSERT_TRUE(signal.Allocate(16, 16, 1));
    memset(noise.m_pData, 0, (size_t)noise.m_nBufferSize);
    memset(signal.m_pData, 9, (size_t)signal.m_nBufferSize);
    f.nWienerCoef[2] = 100;
    const int32_t strength[3] = {500, 500, 500};
    f.ShrinkWaveletLevel2(W, noise, signal, strength);
    ASSERT_TRUE(InverseBlockLevel2(&ref));
    EXPECT_EQ(Samples(W), Samples(ref));

    // With noise the details shrink toward 0 and never grow.
    CGrayImage noise1, signal1;
    // The 32 x 32 maps are the level-1 size for a 64 x 64 wavelet. Noise is 200 and signal is 4 in
    // every byte.
    ASSERT_TRUE(noise1.Allocate(32, 32, 1));
    ASSERT_TRUE(signal1.Allocate(32, 32, 1));
    memset(noise1.m_pData, 200, (size_t)noise1.m_nBufferSize);
    memset(signal1.m_pData, 4, (size_t)signal1.m_nBufferSize);
    f.nWienerCoef[1] = 512;
    CMultiChannelImage before;
    ASSERT_TRUE(before.CopyFrom(W));
    f.ShrinkWaveletLevel1(W, noise1, signal1, strength);
    CMultiChannelImage d0, d1;
    // For each channel, every detail coefficient keeps or lowers its magnitude, and at least one
    // changes.
    for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(ExtractDetailBandsLevel1(&before, &d0, c));
        ASSERT_TRUE(ExtractDetailBandsLevel1(&W, &d1, c));
        const std::vector<short> a = Samples(d0), b = Samples(d1);
        bool changed = false;
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_LE(std::abs(b[i]), std::abs(a[i]));
            changed |= a[i] != b[i];
        }
        EXPECT_TRUE(changed);
    }
    CMultiChannelImage la, lb;
    ASSERT_TRUE(ExtractLowBandLevel1(&before, &la));
    ASSERT_TRUE(ExtractLowBandLevel1(&W, &lb));
    // The level-1 low band must stay exactly as it was.
    EXPECT_EQ(Samples(la), Samples(lb));
}

// The shrinking level-3 member with a zero noise map equals the after-fusion member (the details
// keep their values); the replacing level-2 member followed by the inverse step equals the
// after-fusion member, which steps itself.
TEST(MultiFrameDNSLevels, ShrinkAndReplaceMembersAgreeWithTheirPlainForms) {
    // Two filters with identical settings and identical W (seed 61) run the two member pairs side
    // by side, for choices 0 and 2.
    for (int choice : {0, 2}) {
        Filter a, b;
        DistinctKeys(a);
        DistinctKeys(b);
        for (int n = 0; n < 4; ++n) a.bAftFusionFast2DEnable[n] = b.bAftFusionFast2DEnable[n] = choice;
        CMultiChannelImage Wa, Wb;
        RandomWavelet(Wa, 64, 64, 3, 61u);
        RandomWavelet(Wb, 64, 64, 3, 61u);
        CGrayImage zero, signal, noise2;
        // The 8 x 8 maps are the level-3 size and the 16 x 16 map is the level-2 size for 64 x 64.
        ASSERT_TRUE(zero.Allocate(8, 8, 1));
        ASSERT_TRUE(signal.Allocate(8, 8, 1));
        memset(zero.m_pData, 0, (size_t)zero.m_nBufferSize);
        memset(signal.m_pData, 50, (size_t)signal.m_nBufferSize);
        ASSERT_TRUE(noise2.Allocate(16, 16, 1));
        memset(noise2.m_pData, 70, (size_t)noise2.m_nBufferSize);
        const int32_t strength[3] = {300, 300, 300};
        xlqtest::StdoutCapture capture5;
        ASSERT_TRUE(a.YUVLevel3_Shrink(Wa, zero, signal, strength));
        ASSERT_TRUE(b.YUVLevel3_AftFusion(Wb, zero));
        EXPECT_EQ(Samples(Wa), Samples(Wb)) << "choice " << choice;
        ASSERT_TRUE(a.YUVLevel2_AftFusionReplace(Wa, noise2));
        ASSERT_TRUE(b.YUVLevel2_AftFusion(Wb, noise2));
        capture5.Take();
        // The replacing member does not step itself. Running InverseBlockLevel2 on its result must
        // give the after-fusion member's samples.
        ASSERT_TRUE(InverseBlockLevel2(&Wa));
        EXPECT_EQ(Samples(Wa), Samples(Wb)) << "choice " << choice;
        // Filter a ends holding only the level-2 map.
        EXPECT_EQ(MapState(a), "00010");
    }
}

bool Exists(const char* p) {
    struct stat st;
    return stat(p, &st) == 0;
}

// Steps: 0 has the switch off; 1 has the switch on and no folder; 2 has both. Only step 2 writes
// the file. The test also checks that the names carry "_opt" and that the name without it is
// absent.
TEST(MultiFrameDNSLevels, DumpsNeedBothSwitchesAndAnExistingFolder) {
    char tmpl[] = "/tmp/mfdnsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    const char* name = "DNSDump/YUV2D_Level3_Y_In_opt.bmp";
    for (int step = 0; step < 3; ++step) {
        Filter f;
        DistinctKeys(f);
        f.m_bFlowDumpEnable = step >= 1;
        if (step == 2) mkdir("DNSDump", 0755);
        CMultiChannelImage W;
        RandomWavelet(W, 64, 64, 3, 41u);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(f.YUVLevel3(W)) << step;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Exists(name), step == 2) << step;
        if (step == 2) {
            EXPECT_TRUE(Exists("DNSDump/YUV2D_Level3_V_Out_opt.bmp"));
            EXPECT_FALSE(Exists("DNSDump/YUV2D_Level3_Y_In.bmp"));
        }
    }
    ASSERT_EQ(chdir(cwd), 0);
    // Removes the temporary tree after the working folder is restored.
    std::string cmd = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
