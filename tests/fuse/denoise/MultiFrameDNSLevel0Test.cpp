// Level-0 passes into the full-resolution frame: the values each cell kernel receives per pass
// and kernel choice, the printed threshold line, the direction-map hand-over, refusals, thread
// teams and pool usage.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "tests/CaptureGuard.h"

namespace {

using Filter = CMultiFrameYUVDNSFilter;
// The level-0 input size. Each level-0 pass here returns a frame of twice each dimension, 64 x 48,
// as the assertions on the output size check.
constexpr int kW = 32, kH = 24;

// One level-0 input set. yuv holds the interleaved 3-channel samples, h holds detail samples of
// the same size, and further is a one-channel image that only the demotion pass is given.
struct Level0Input {
    CMultiChannelImage yuv, h;
    CGrayImage further;
};

// Fills the input deterministically from seed, so two calls with the same seed give equal inputs.
// The ASSERTs inside this void helper only leave the helper; the calling test goes on unless it
// checks for fatal failures.
void MakeInput(Level0Input& in, unsigned seed) {
    std::mt19937 rng(seed);
    ASSERT_TRUE(in.yuv.Allocate(kW, kH, 3));
    ASSERT_TRUE(in.h.Allocate(kW, kH, 3));
    for (int i = 0; i < kW * kH; ++i) {
        // Smooth luma on the left half, texture on the right.
        const int x = i % kW;
        // rng() % 511 gives luma in 0..510, the range that m_nMaxValue = 510 declares further
        // down.
        in.yuv.m_pData[3 * i] = (short)(x < kW / 2 ? 300 : (int)(rng() % 511));
        // Chroma is spread over -20..20, centred on 0.
        in.yuv.m_pData[3 * i + 1] = (short)((int)(rng() % 41) - 20);
        in.yuv.m_pData[3 * i + 2] = (short)((int)(rng() % 41) - 20);
        // The detail channels are zero on the smooth left half and random in -20..20 on the
        // textured right half.
        for (int c = 0; c < 3; ++c) in.h.m_pData[3 * i + c] = (short)(x < kW / 2 ? 0 : (int)(rng() % 41) - 20);
    }
    in.yuv.m_nMaxValue = 510;
    ASSERT_TRUE(in.further.Allocate(kW, kH, 1));
    // memset writes byte 100 into every byte of the buffer, whatever the sample type is.
    memset(in.further.m_pData, 100, (size_t)in.further.m_nBufferSize);
}

// Gives every per-level table distinct values, so a pass that reads the wrong index gives a
// different number. The luma-side tables have five entries (0..4) and the noise-level and UV
// tables have four (0..3).
void PrepareFilter(Filter& f, const Level0Input& in) {
    for (int k = 0; k < 5; ++k) {
        f.m_nMinYNoise[k] = 30 + 7 * k;
        f.nAlpha[k] = 40 + 8 * k;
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
    }
    // A frame count of 4 is accepted; the refusal test shows that 0, 17 and -1 are refused.
    f.m_nFrameNum = 4;
    // This is the flat threshold the pass scales. With noise level 1000 it becomes 32, as traced
    // at the threshold check.
    f.m_nAdjustedFlatThreshold = 8;
    // The half-size direction map at index 2 is zeroed. Passes that finish consume it, so MapState
    // goes from "00100" to "00000".
    ASSERT_TRUE(f.m_DirMap[2].Allocate(kW / 2, kH / 2, 1));
    memset(f.m_DirMap[2].m_pData, 0, (size_t)f.m_DirMap[2].m_nBufferSize);
    // The coarse image is built from the same input at exactly W x H. The larger-coarse test swaps
    // in a bigger one, and the refusal test releases it.
    ASSERT_TRUE(f.ShortYUVToByteYUVDiv2(in.yuv, f.m_CoarseYUVImage));
}

// Parses the integer after the last occurrence of key. It returns -9999 when the key is absent,
// and atoi gives 0 when no digits follow.
int LastValue(const std::string& out, const std::string& key) {
    const size_t p = out.rfind(key);
    if (p == std::string::npos) return -9999;
    return atoi(out.c_str() + p + key.size());
}

// One character per direction map 0..4: '1' when that map holds a buffer, '0' when it does not.
std::string MapState(const Filter& f) {
    std::string s;
    for (int k = 0; k < 5; ++k) s += f.m_DirMap[k].m_pData != nullptr ? '1' : '0';
    return s;
}

// Runs both passes against all four kernel choices. Each run gets a fresh filter, so no value
// carries over from an earlier run.
TEST(MultiFrameDNSLevel0, PassesHandTheCellKernelsTheirValues) {
    Level0Input in;
    MakeInput(in, 1);
    for (int pass = 0; pass < 2; ++pass) {
        for (int choice = 0; choice <= 3; ++choice) {
            SCOPED_TRACE(std::string(pass ? "demotion" : "fast") + " choice " + std::to_string(choice));
            Filter f;
            PrepareFilter(f, in);
            f.bAftFusionFast2DEnable[0] = choice;
            CNLMDNSFilter7x7Opt& n = f.m_NLMFilter;
            // Sentinel -5 in the NLM fields shows whether a pass left them untouched. Choice 0
            // keeps min noise and alpha at -5.
            n.m_nMinYNoise = n.m_nMaxYNoise = n.m_nAlpha = -5;
            // The ghost sentinels 15/14/13 lie below every add-back value. The fast pass leaves
            // index 2 at 13, while the demotion pass overwrites all three.
            n.m_nGhostAddBack[0] = 15, n.m_nGhostAddBack[1] = 14, n.m_nGhostAddBack[2] = 13;
            CYUV420Image out;
            // Stdout is captured because the pass prints the threshold line, the chosen kernel and
            // its name. The text is also attached to the failure message.
            testing::internal::CaptureStdout();
            const bool ok = pass ? f.YUVLevel0_Demotion(in.yuv, in.h, in.further, out) : f.YUVLevel0_Fast(in.yuv, in.h, out);
            const std::string text = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << text;
            ASSERT_EQ(out.m_nWidth, 2 * kW);
            ASSERT_EQ(out.m_nHeight, 2 * kH);
            // Threshold: n = (int)(sqrt(1000 / 4) + 0.5) = 16, so 8 becomes (16 * 8 + 2) >> 2 = 32.
            EXPECT_NE(text.find("m_nYUVNoiseLevel, nThre,  adjusted nFlatThreshold: 1000, 16, 32\n"), std::string::npos);
            // The adjusted threshold is written back both into the filter and into its NLM filter.
            EXPECT_EQ(f.m_nAdjustedFlatThreshold, 32);
            EXPECT_EQ(n.m_nFlatThreshold, 32);
            // The printed m_nAftFusionFast2DLevel[0] must equal the choice that was set in
            // bAftFusionFast2DEnable[0].
            EXPECT_EQ(LastValue(text, "m_nAftFusionFast2DLevel[0] = "), choice);
            EXPECT_NE(text.find(pass ? "YUVLevel0_Demotion:" : "YUVLevel0_Fast:"), std::string::npos);
            EXPECT_EQ(n.m_nDirThreCoef, f.nDirThreCoef[1]);
            EXPECT_EQ(n.m_nUVWCoef, f.nUVWCoef[0]);
            // The centre equals the input size, which is half the 2W x 2H output.
            EXPECT_EQ(n.m_nCenterX, kW);
            EXPECT_EQ(n.m_nCenterY, kH);
            // Choice 0 keeps the sentinels. Every other choice loads index 1 of the luma tables
            // and index 0 of the noise and UV tables.
            if (choice == 0) {
                EXPECT_EQ(n.m_nMinYNoise, -5);
                EXPECT_EQ(n.m_nAlpha, -5);
            } else {
                EXPECT_EQ(n.m_nMinYNoise, f.m_nMinYNoise[1]);
                EXPECT_EQ(n.m_nMaxYNoise, f.m_nYUVNoiseLevel[0][0]);
                EXPECT_EQ(n.m_nUVNoise[0], f.m_nYUVNoiseLevel[0][1]);
                EXPECT_EQ(n.m_nUVNoise[1], f.m_nYUVNoiseLevel[0][2]);
                EXPECT_EQ(n.m_nAlpha, f.nAlpha[1]);
                EXPECT_EQ(n.m_nAddBackYCoef, f.nAddBackYLevelCoef[1]);
                EXPECT_EQ(n.m_nAddBackUVCoef, f.nAddBackUVLevelCoef[0]);
                if (pass) {
                    // For example, (21 * 1000 + 8) >> 4 = 21008 >> 4 = 1313.
                    EXPECT_EQ(n.m_nFusionMaxYNoise, (f.nAftFusionYNoiseCoef[1] * f.m_nYUVNoiseLevel[0][0] + 8) >> 4);
                }
            }
            // Ghost add-back: the demotion pass sets (Y[1], UV[0], Y[0]); below every add-back.
            if (pass) {
                EXPECT_EQ(n.m_nGhostAddBack[0], f.nGhostAddBackYCoef[1]);
                EXPECT_EQ(n.m_nGhostAddBack[1], f.nGhostAddBackUVCoef[0]);
                EXPECT_EQ(n.m_nGhostAddBack[2], f.nGhostAddBackYCoef[0]);
            } else {
                EXPECT_EQ(n.m_nGhostAddBack[2], 13);
            }
            // Both passes consume the level-1 map and leave no map held.
            EXPECT_EQ(MapState(f), "00000");
        }
    }
}

// The no-direction pass consumes the index-2 map but keeps the index-1 map that was allocated
// here, giving "01000". The test also checks that it uses the five-by-five kernel's luma values
// from index 1.
TEST(MultiFrameDNSLevel0, NoDirectionPassKeepsItsMapAndUsesTheFiveByFiveKernel) {
    Level0Input in;
    MakeInput(in, 2);
    Filter f;
    PrepareFilter(f, in);
    f.m_nFrameNum = 0;  // not read by this pass
    ASSERT_TRUE(f.m_DirMap[1].Allocate(kW, kH, 1));
    memset(f.m_DirMap[1].m_pData, 0, (size_t)f.m_DirMap[1].m_nBufferSize);
    CYUV420Image out;
    // StdoutCapture captures for the rest of its scope, and Take returns what was printed.
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.YUVLevel0_FastNoDir(in.yuv, in.h, out));
    const std::string text = capture1.Take();
    EXPECT_NE(text.find("YUVLevel0_Fast no dir:"), std::string::npos);
    EXPECT_EQ(f.m_NLMFilter.m_nMinYNoise, f.m_nMinYNoise[1]);
    EXPECT_EQ(f.m_NLMFilter.m_nAlpha, f.nAlpha[1]);
    EXPECT_EQ(f.m_NLMFilter.m_nUVWCoef, f.nUVWCoef[0]);
    EXPECT_EQ(MapState(f), "01000");
    EXPECT_EQ(out.m_nWidth, 2 * kW);
}

// Frame counts 0, 17 and -1 are each refused by both passes. The output stays unallocated and the
// index-2 map stays held.
TEST(MultiFrameDNSLevel0, FrameCountOutsideItsRangeIsRefused) {
    Level0Input in;
    MakeInput(in, 3);
    for (int frames : {0, 17, -1}) {
        Filter f;
        PrepareFilter(f, in);
        f.m_nFrameNum = frames;
        CYUV420Image out;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(f.YUVLevel0_Fast(in.yuv, in.h, out));
        EXPECT_FALSE(f.YUVLevel0_Demotion(in.yuv, in.h, in.further, out));
        // The captured text is discarded; only the return values matter here.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.m_pData, nullptr);
        EXPECT_EQ(MapState(f), "00100");  // nothing consumed
    }
    // A coarse image smaller than level 0 is refused too.
    Filter f;
    PrepareFilter(f, in);
    // With no coarse image, the fast pass refuses.
    f.m_CoarseYUVImage.Release();
    CYUV420Image out;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.YUVLevel0_Fast(in.yuv, in.h, out));
    testing::internal::GetCapturedStdout();
    // A detail image with a buffer and no row, stage timing on: both passes are refused where the
    // cells are built, and every stage timer started on the way is stopped (depth 0 again).
    const uint8_t timing = GetTimingEnable();
    SetTimingEnable(1);
    ASSERT_EQ(GetTimingDepth(), 0);
    CMultiChannelImage noRow;
    // A detail image of width kW and height 0: it has a buffer but no row.
    ASSERT_TRUE(noRow.Allocate(kW, 0, 3));
    for (int pass = 0; pass < 2; ++pass) {
        Filter g;
        PrepareFilter(g, in);
        CYUV420Image o;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = pass ? g.YUVLevel0_Demotion(in.yuv, noRow, in.further, o) : g.YUVLevel0_Fast(in.yuv, noRow, o);
        testing::internal::GetCapturedStdout();
        // The refusal writes something to stderr. Each pass index is attached to the message.
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << pass;
        EXPECT_FALSE(ok) << pass;
        // Timing depth 0 after the refusal means every timer the pass started was stopped on the
        // failing path.
        EXPECT_EQ(GetTimingDepth(), 0) << pass;
        EXPECT_EQ(o.m_pData, nullptr);
    }
    SetTimingEnable(timing);
}

// A coarse image larger than level 0: its top-left W x H part is what the pass blends (the coarse
// chroma of cell (i, k) is read there), so the luma it up-scales must be that part too. The oracle
// is the same pass with a coarse image of exactly W x H holding those samples; the samples outside
// differ, so a pass that up-scaled them (or laid the up-scaled rows out by the larger width) would
// give other bytes.
TEST(MultiFrameDNSLevel0, CoarseImageLargerThanTheLevelBlendsItsTopLeftPart) {
    Level0Input in;
    MakeInput(in, 6);
    // Extra columns only, extra rows only, and both.
    const struct {
        int dx, dy;
    } extra[] = {{2, 0}, {0, 3}, {5, 4}};
    for (int pass = 0; pass < 2; ++pass)
        for (int choice : {0, 2})
            for (const auto& e : extra) {
                SCOPED_TRACE(std::string(pass ? "demotion" : "fast") + " choice " + std::to_string(choice) + " extra " +
                             std::to_string(e.dx) + "," + std::to_string(e.dy));
                // Runs one pass on a fresh filter. When larger is set, the coarse image comes from
                // a bigger image whose top-left W x H equals in.yuv and whose outside differs.
                auto run = [&](bool larger, CYUV420Image& out) {
                    Filter f;
                    PrepareFilter(f, in);
                    f.bAftFusionFast2DEnable[0] = choice;
                    if (larger) {
                        CMultiChannelImage big;
                        ASSERT_TRUE(big.Allocate(kW + e.dx, kH + e.dy, 3));
                        for (int y = 0; y < kH + e.dy; ++y)
                            for (int x = 0; x < kW + e.dx; ++x)
                                for (int c = 0; c < 3; ++c)
                                    big.m_pData[((size_t)y * (kW + e.dx) + x) * 3 + c] =
                                        x < kW && y < kH ? in.yuv.m_pData[((size_t)y * kW + x) * 3 + c]
                                                         : (short)(c == 0 ? 480 - 7 * (x + y) % 400 : 90);
                        ASSERT_TRUE(f.ShortYUVToByteYUVDiv2(big, f.m_CoarseYUVImage));
                    }
                    testing::internal::CaptureStdout();
                    const bool ok = pass ? f.YUVLevel0_Demotion(in.yuv, in.h, in.further, out)
                                         : f.YUVLevel0_Fast(in.yuv, in.h, out);
                    testing::internal::GetCapturedStdout();
                    // A fatal assertion here leaves only the lambda, so the ASSERT_EQ on the size
                    // below still guards the memcmp.
                    ASSERT_TRUE(ok);
                };
                CYUV420Image exact, larger;
                run(false, exact);
                run(true, larger);
                ASSERT_EQ(larger.m_nWidth, 2 * kW);
                ASSERT_EQ(larger.m_nHeight, 2 * kH);
                // kW * kH * 6 = 32 * 24 * 6 = 4608 bytes, the whole 64 x 48 semi-planar output (64
                // * 48 * 3 / 2).
                EXPECT_EQ(0, memcmp(larger.m_pData, exact.m_pData, (size_t)kW * kH * 6));
            }
}

// True when stat succeeds on the path.
bool Exists(const char* p) {
    struct stat st;
    return stat(p, &st) == 0;
}

// The "result/" files of kernel choice 2 and the "DNSDump/" files need the dump switch and the
// owner's switch; with both on, the files carry the "_opt.bmp" names.
TEST(MultiFrameDNSLevel0, DumpsIncludingTheResultFilesAreGated) {
    Level0Input in;
    MakeInput(in, 5);
    // Works in a fresh temporary folder so the relative dump paths land there. The old working
    // folder is restored afterwards.
    char tmpl[] = "/tmp/mfdns0XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    // Both folders exist from the start, so only m_bFlowDumpEnable decides whether files appear.
    mkdir("result", 0755);
    mkdir("DNSDump", 0755);
    for (int on = 0; on <= 1; ++on) {
        Filter f;
        PrepareFilter(f, in);
        f.bAftFusionFast2DEnable[0] = 2;
        // With 0 none of the four files may appear; with 1 all four must.
        f.m_bFlowDumpEnable = on;
        CYUV420Image out;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(f.YUVLevel0_Fast(in.yuv, in.h, out));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Exists("result/beforeReplacingFlat_opt.bmp"), on == 1);
        EXPECT_EQ(Exists("result/upScaledYImageFlat_opt.bmp"), on == 1);
        EXPECT_EQ(Exists("DNSDump/YUV2D_Level0_H2_In_opt.bmp"), on == 1);
        EXPECT_EQ(Exists("DNSDump/YUV2D_Level0_V_Out_opt.bmp"), on == 1);
    }
    ASSERT_EQ(chdir(cwd), 0);
    const std::string cmd = std::string("rm -rf ") + tmpl;
    // Removes the temporary tree; a non-zero status from system fails the test.
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Sets the OpenMP team size process-wide, then runs the fast pass. It returns the output bytes: a
// W x H luma plane plus half as many chroma bytes.
std::vector<uint8_t> RunFast(int team, int choice, const Level0Input& in) {
    omp_set_num_threads(team);
    Filter f;
    PrepareFilter(f, in);
    f.bAftFusionFast2DEnable[0] = choice;
    CYUV420Image out;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.YUVLevel0_Fast(in.yuv, in.h, out));
    testing::internal::GetCapturedStdout();
    return std::vector<uint8_t>(out.m_pData, out.m_pData + (size_t)out.m_nWidth * out.m_nHeight * 3 / 2);
}

// Outputs from one and four threads must match byte for byte for every kernel choice. The saved
// team size is restored afterwards.
TEST(MultiFrameDNSLevel0, TeamsOfOneAndFourAgreeAndThePoolIsGivenBack) {
    Level0Input in;
    MakeInput(in, 4);
    const int saved = omp_get_max_threads();
    for (int choice = 0; choice <= 3; ++choice)
        EXPECT_EQ(RunFast(1, choice, in), RunFast(4, choice, in)) << "choice " << choice;
    omp_set_num_threads(saved);

    Filter f;
    PrepareFilter(f, in);
    f.bAftFusionFast2DEnable[0] = 2;
    CYUV420Image out;
    // Allocating the output before the first snapshot keeps that allocation out of the measured
    // difference.
    ASSERT_TRUE(out.AllocateSemiPlanar(2 * kW, 2 * kH));
    MemPoolStats s0, s1;
    MemPool::GetStats(&s0);
    // The map size rounded up to a multiple of 64. For example, a 100-byte buffer counts as (163 /
    // 64) * 64 = 128.
    const int32_t map2 = (int32_t)((f.m_DirMap[2].m_nBufferSize + 63) / 64 * 64);
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(f.YUVLevel0_Fast(in.yuv, in.h, out));
    capture2.Take();
    MemPool::GetStats(&s1);
    // Used pool size falls by exactly that rounded size. The pass gives back everything else it
    // takes.
    EXPECT_EQ(s1.nUsedSize, s0.nUsedSize - map2);  // the level-1 map was consumed
}

}  // namespace
