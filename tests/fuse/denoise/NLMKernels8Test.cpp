// 8-bit Y, U, V kernels adding into a 16-bit remainder, against the naive reference.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "NLMReference.h"
#include "NLMTestData.h"
#include "tests/CaptureGuard.h"

namespace {

using F = CNLMDNSFilter7x7;
using nlmref::Plane;

struct Yuv8Case {
    CRGBYUVImage src;
    CMultiChannelImage rem;
    CGrayImage dir, noise;
    Plane srcP, remP;
    std::vector<uint8_t> dirV, noiseV;
};

// Allocates the three library images and the plain copies, then fills both from one random stream
// in the same order. The data each case gets therefore depends on how many draws the earlier cases
// made.
void MakeCase(std::mt19937& rng, int w, int h, bool smooth, Yuv8Case& c) {
    c.srcP = Plane(w, h, 3);
    c.remP = Plane(w, h, 3);
    ASSERT_TRUE(c.src.Allocate(w, h, 3));
    ASSERT_TRUE(c.rem.Allocate(w, h, 3));
    ASSERT_TRUE(c.dir.Allocate(w, h, 1));
    ASSERT_TRUE(c.noise.Allocate(w, h, 1));
    c.dirV.resize((size_t)w * h);
    c.noiseV.resize((size_t)w * h);
    // Rows are visited top to bottom and channels innermost. The plane index and the library index
    // x * 3 + t describe the same interleaved Y, U, V layout.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int t = 0; t < 3; ++t) {
                // For smooth data the base repeats every 23 steps, in levels 6 apart starting at
                // 40. The largest base is 40 + 22 * 6 = 172, and adding up to 8 keeps it at most
                // 180, so the min with 255 never clips. For example, x = 1, y = 0, t = 0 gives 5 %
                // 23 = 5, a base of 70, and a value in 70..78.
                const int base = smooth ? 40 + ((x * 5 + y * 3 + t * 17) % 23) * 6 : 0;
                const int v = smooth ? std::min(255, base + (int)(rng() % 9)) : (int)(rng() % 256);
                c.srcP.at(x, y, t) = v;
                c.src.GetRow(y)[x * 3 + t] = (uint8_t)v;
                // The starting remainder spans the whole int16 range. Whatever a kernel adds can
                // therefore wrap, which is why every expectation is compared as a 16-bit value.
                const int r = (int)(rng() % 65536) - 32768;
                c.remP.at(x, y, t) = r;
                c.rem.GetRow(y)[x * 3 + t] = (short)r;
            }
            // A chained assignment stores the same random byte in the library map and in the dense
            // vector, which has no stride and is indexed y * w + x. Noise values are kept in
            // 0..159.
            c.dir.GetRow(y)[x] = c.dirV[(size_t)y * w + x] = (uint8_t)rng();
            c.noise.GetRow(y)[x] = c.noiseV[(size_t)y * w + x] = (uint8_t)(rng() % 160);
        }
}

// Copies only the first w * 3 shorts of each row into a dense plane. Any padding past the width is
// left out, so the result can be compared element by element with a reference plane's v.
Plane Samples(CMultiChannelImage& img, int w, int h) {
    Plane p(w, h, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) p.v[(size_t)y * w * 3 + x] = img.GetRow(y)[x];
    return p;
}

}  // namespace

// 8 x 7 at shift 28: the largest position, 7 << 28, still fits 32 bits.
TEST(NLMKernels8, YUV7x7EqualReference) {
    // One generator feeds every slot, size, shift and smoothness combination in loop order.
    // Reordering the loops would change the data of every case.
    std::mt19937 rng(3301);
    struct Size {
        int w, h, shift;
    };
    std::vector<Size> sizes;
    // Shifts 0, 2 and 4 are combined with each size. Shift 21 puts the scaled positions far above
    // 16 bits.
    for (auto sz : {std::pair<int, int>{4, 7}, {5, 8}, {13, 11}})
        for (int shift : {0, 2, 4, 21}) sizes.push_back({sz.first, sz.second, shift});
    // 8 x 7 at shift 28 is the only case near the position limit. The largest row position there
    // is 6 << 28, and the largest column position 7 << 28 is still below 2^31.
    sizes.push_back({8, 7, 28});
    for (int slot = 0; slot < 2; ++slot)
        for (const Size& sz : sizes)
            for (bool smooth : {true, false}) {
                const int w = sz.w, h = sz.h, shift = sz.shift;
                Yuv8Case c;
                MakeCase(rng, w, h, smooth, c);
                F f;
                nlmtest::RandomTuning(rng, f, 400, 0);
                if (shift > 9) f.m_bRadiusGainEnable = 0;  // as in the 5x5 test below
                // The reference gets a copy of the tuning taken before the kernel runs. It also
                // gets its own direction vector, because the kernel updates c.dir in place and
                // both updated maps are compared afterwards.
                F ref = f;
                std::vector<uint8_t> dir = c.dirV;
                const Plane expect =
                    nlmref::RefYUV8Remainder(ref, c.srcP, c.remP, dir, shift, slot == 1 ? &c.noiseV : nullptr);
                testing::internal::CaptureStdout();
                const bool ok = slot == 0 ? f.DNSYUV8Image2D(c.src, c.dir, c.rem, shift)
                                          : f.DNSYUV8Image2D_L(c.src, c.dir, c.rem, c.noise, shift);
                // Slot 1 prints its own name as one line, while slot 0 must print nothing.
                EXPECT_EQ(testing::internal::GetCapturedStdout(), slot == 1 ? "DNSYUV8Image2D_L\n" : "");
                ASSERT_TRUE(ok);
                ASSERT_EQ(Samples(c.rem, w, h).v, expect.v) << "slot " << slot << " " << w << "x" << h
                                                             << " shift " << shift;
                // The direction codes the kernel wrote back must equal those the reference left in
                // its copy.
                ASSERT_EQ(nlmtest::GrayBytes(c.dir), dir);
            }
}

// The row operations of slots 0 and 1 on their own: fed row by row with the reference's patch
// distances and mirrored source rows, they give the reference's remainder and direction codes
// (rows in order, so each row reads the codes the rows above it left).
TEST(NLMKernels8, RowOperationsEqualReference) {
    std::mt19937 rng(3303);
    for (int slot = 0; slot < 2; ++slot)
        for (auto sz : {std::pair<int, int>{4, 7}, {9, 8}})
            for (int shift : {0, 3}) {
                const int w = sz.first, h = sz.second;
                Yuv8Case c;
                MakeCase(rng, w, h, true, c);
                F f;
                nlmtest::RandomTuning(rng, f, 400, 0);
                F ref = f;
                std::vector<uint8_t> refDir = c.dirV;
                const Plane expect =
                    nlmref::RefYUV8Remainder(ref, c.srcP, c.remP, refDir, shift, slot == 1 ? &c.noiseV : nullptr);
                // Patch distances for the whole source are computed once, before any row runs.
                // Each pixel's distance list is then concatenated in x order to form that row's
                // input.
                const nlmref::DistImage dist = nlmref::AllDistances(c.srcP, 3, 1, 0, nlmref::Border::Ring);
                std::vector<uint8_t> src((size_t)w * h * 3), dir = c.dirV;
                std::vector<int16_t> rem((size_t)w * h * 3);
                for (size_t i = 0; i < src.size(); ++i) {
                    src[i] = (uint8_t)c.srcP.v[i];
                    rem[i] = (int16_t)c.remP.v[i];
                }
                for (int y = 0; y < h; ++y) {
                    const uint8_t* rows[7];
                    // Seven row pointers centred on y; rows above the top or below the bottom are
                    // replaced by nlmref::Mirror's row index.
                    for (int d = -3; d <= 3; ++d) rows[d + 3] = src.data() + (size_t)nlmref::Mirror(y + d, h) * w * 3;
                    std::vector<uint16_t> drow;
                    for (int x = 0; x < w; ++x)
                        drow.insert(drow.end(), dist[(size_t)y * w + x].begin(), dist[(size_t)y * w + x].end());
                    // The map row and output row point into dense buffers with no stride, at
                    // offsets y * w and y * w * 3.
                    uint8_t* dr = dir.data() + (size_t)y * w;
                    int16_t* out = rem.data() + (size_t)y * w * 3;
                    if (slot == 0)
                        f.DNSYUV8Image2DRows(rows, drow.data(), dr, out, w, shift, y << shift);
                    else
                        f.DNSYUV8Image2D_LRows(rows, drow.data(), dr, c.noiseV.data() + (size_t)y * w, out, w, shift,
                                               y << shift);
                }
                for (size_t i = 0; i < rem.size(); ++i)
                    ASSERT_EQ(rem[i], (int16_t)expect.v[i]) << "slot " << slot << " " << w << "x" << h << " at " << i;
                ASSERT_EQ(dir, refDir) << "slot " << slot;
            }
}

// A constant image adds exactly Y << shift and (U - 128) << shift whatever the parameters;
// add-back 16 (and 17 for chroma) adds the input's own values; slots 0 and 2 at their minimum
// heights.
TEST(NLMKernels8, ConstantImageAndAddBack16) {
    std::mt19937 rng(3302);
    for (int slot : {0, 2})
        for (int mode = 0; mode < 2; ++mode) {
            // Slot 0 runs at 6 x 7 with shift 3, and slot 2 at 4 x 5 with shift 5. Both heights
            // are the smallest each slot accepts, as the refusal tests show.
            const int w = slot == 0 ? 6 : 4, h = slot == 0 ? 7 : 5, shift = slot == 0 ? 3 : 5;
            Yuv8Case c;
            MakeCase(rng, w, h, false, c);
            F f;
            nlmtest::RandomTuning(rng, f, 400, 0);
            // Direction weighting is off for both modes.
            f.m_bDirWeightEnable = 0;
            if (mode == 0) {
                // Only the library source is overwritten with constants; c.srcP keeps the random
                // values. This is harmless because the expectation below reads c.src.
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        c.src.GetRow(y)[x * 3] = (uint8_t)(slot == 0 ? 77 : 201);
                        c.src.GetRow(y)[x * 3 + 1] = (uint8_t)(slot == 0 ? 100 : 3);
                        // Slot 2's chroma values 3 and 128 give offsets of -125 and 0. At shift 5,
                        // the U channel must therefore add -4000 and the V channel nothing.
                        c.src.GetRow(y)[x * 3 + 2] = (uint8_t)(slot == 0 ? 200 : 128);
                    }
            } else {
                // In this mode the source stays random. Add-back coefficients of 16 and 17 with
                // local gain off must add the input's own values.
                f.m_nAddBackYCoef = 16;
                f.m_nAddBackUVCoef = slot == 0 ? 16 : 17;
                f.m_bAddBackLocalGainEnable = false;
            }
            ASSERT_TRUE(slot == 0 ? f.DNSYUV8Image2D(c.src, c.dir, c.rem, shift)
                                  : f.DNSYUV8Image2D_5x5(c.src, c.dir, c.rem, shift));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int t = 0; t < 3; ++t) {
                        const int s = c.src.GetRow(y)[x * 3 + t] - (t == 0 ? 0 : 128);
                        // Luma adds Y << shift, and chroma adds (value - 128) << shift. For
                        // example, Y = 77 at shift 3 adds 616. The sum goes through uint16 to
                        // int16 so that a wrapped remainder still matches.
                        EXPECT_EQ(c.rem.GetRow(y)[x * 3 + t], (int16_t)(uint16_t)(c.remP.at(x, y, t) + s * (1 << shift)))
                            << slot << " " << mode << " " << x << "," << y << "," << t;
                    }
        }
}

// Regions below 4 x 7, a shift outside 0..31 or one that moves the positions of the region past 32
// bits (7 << 29 > 2^31 - 1), a short output or map: false, nothing written.
TEST(NLMKernels8, Refusals) {
    std::mt19937 rng(3303);
    struct Case {
        int w, h, shift, outW, mapW;
    };
    // The fields of each case are width, height, shift, output width and map width. The cases in
    // order are: width 3 below 4; height 6 below 7; shift 32; shift -1; shift 29, where the last
    // column position 4 << 29 and the last row position 7 << 29 pass 2^31 - 1; an output one
    // column short; and a map one column short.
    const Case cases[] = {{3, 7, 2, 3, 3},  {4, 6, 2, 4, 4}, {5, 8, 32, 5, 5}, {5, 8, -1, 5, 5},
                          {5, 8, 29, 5, 5}, {5, 8, 2, 4, 5}, {5, 8, 2, 5, 4}};
    for (const Case& k : cases)
        for (int slot = 0; slot < 2; ++slot) {
            Yuv8Case c;
            MakeCase(rng, k.w, k.h, false, c);
            CMultiChannelImage out;
            ASSERT_TRUE(out.Allocate(k.outW, k.h, 3));
            for (int y = 0; y < k.h; ++y)
                for (int x = 0; x < k.outW * 3; ++x) out.GetRow(y)[x] = 5;
            CGrayImage dir;
            ASSERT_TRUE(dir.Allocate(k.mapW, k.h, 1));
            for (int y = 0; y < k.h; ++y)
                for (int x = 0; x < k.mapW; ++x) dir.GetRow(y)[x] = 9;
            F f;
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            const bool ok = slot == 0 ? f.DNSYUV8Image2D(c.src, dir, out, k.shift)
                                      : f.DNSYUV8Image2D_L(c.src, dir, out, c.noise, k.shift);
            // Standard output is captured only to keep it quiet. A refusal must instead leave a
            // non-empty log line on standard error.
            testing::internal::GetCapturedStdout();
            EXPECT_NE(testing::internal::GetCapturedStderr(), "");
            EXPECT_FALSE(ok);
            for (int y = 0; y < k.h; ++y) {
                for (int x = 0; x < k.outW * 3; ++x) ASSERT_EQ(out.GetRow(y)[x], 5);
                for (int x = 0; x < k.mapW; ++x) ASSERT_EQ(dir.GetRow(y)[x], 9);
            }
        }
}

namespace {

// Records which of slots 0 to 2 ran; the wrappers must reach it through the virtual table.
class SlotSpy : public CNLMDNSFilter7x7 {
public:
    bool DNSYUV8Image2D(const CRGBYUVImage&, CGrayImage&, CMultiChannelImage&, int shift) override {
        // Each override only records its slot and shift. The three return true, false and false,
        // so the tests can tell that a wrapper hands back the override's result.
        ran = "slot0:" + std::to_string(shift);
        return true;
    }
    bool DNSYUV8Image2D_L(const CRGBYUVImage&, CGrayImage&, CMultiChannelImage&, const CGrayImage&,
                          int shift) override {
        ran = "slot1:" + std::to_string(shift);
        return false;
    }
    bool DNSYUV8Image2D_5x5(const CRGBYUVImage&, CGrayImage&, CMultiChannelImage&, int shift) override {
        ran = "slot2:" + std::to_string(shift);
        return false;
    }
    std::string ran;
};

}  // namespace

// Stored noise shifted right by Shift with a floor of 1, fusion noise from the shifted values,
// ghost lowering and the printed lines; the result is the kernel's.
TEST(NLMKernels8, Wrappers) {
    std::mt19937 rng(3304);
    Yuv8Case c;
    MakeCase(rng, 6, 7, true, c);
    // The wrapper reads this maximum from the remainder image into m_nMaxY.
    c.rem.m_nMaxValue = 4095;
    {
        F f;
        f.m_nGhostAddBack[0] = 6;
        f.m_nGhostAddBack[1] = 6;
        F ref = f;
        const int uv[2] = {20, -5};
        xlqtest::StdoutCapture capture1;
        // The arguments are min noise 10, max noise 40, alpha 33, UV noise {20, -5}, add-back 8
        // and 4, and shift 4. Shifting right by 4 gives 10 to 0 and 40 to 2. Then 20 gives 1, and
        // -5 gives -1, which is raised to the floor of 1. Each reciprocal is 32768 divided by the
        // stored noise.
        ASSERT_TRUE(f.RunDNSYUV8Image2D(c.src, c.rem, c.dir, 10, 40, 33, uv, 8, 4, 4));
        EXPECT_EQ(capture1.Take(),
                  "MinYNoise=10 MaxYNoise=40 UVNoise=[20,-5] Alpha=33 AddBackYUV=[8,4] Shift=4\n");
        EXPECT_EQ(f.m_nMaxY, 4095);
        EXPECT_EQ(f.m_nMinYNoise, 1);
        EXPECT_EQ(f.m_nMaxYNoise, 2);
        EXPECT_EQ(f.m_nUVNoise[0], 1);
        EXPECT_EQ(f.m_nUVNoise[1], 1);
        EXPECT_EQ(f.m_nUVNoiseRecip[0], 32768);
        EXPECT_EQ(f.m_nUVNoiseRecip[1], 32768);
        EXPECT_EQ(f.m_nGhostAddBack[0], 6);
        // Ghost add-back is lowered to the add-back coefficient when it is above it. UV 6 with
        // add-back 4 becomes 4, while Y 6 with add-back 8 stays 6.
        EXPECT_EQ(f.m_nGhostAddBack[1], 4);
        // Same output as the slot run on the stored block.
        ref.m_nMinYNoise = 1;
        ref.m_nMaxYNoise = 2;
        ref.m_nUVNoiseRecip[0] = ref.m_nUVNoiseRecip[1] = 32768;
        ref.m_nAlpha = 33;
        ref.m_nAddBackYCoef = 8;
        ref.m_nAddBackUVCoef = 4;
        std::vector<uint8_t> dir = c.dirV;
        const Plane expect = nlmref::RefYUV8Remainder(ref, c.srcP, c.remP, dir, 4);
        EXPECT_EQ(Samples(c.rem, 6, 7).v, expect.v);
        EXPECT_EQ(nlmtest::GrayBytes(c.dir), dir);
    }
    {
        F f;
        f.m_nGhostAddBack[0] = 3;
        f.m_nGhostAddBack[1] = 9;
        const int uv[2] = {0, 9};
        xlqtest::StdoutCapture capture2;
        // The arguments are min noise 64, max noise 160, fusion coefficient 12, alpha 70, UV noise
        // {0, 9}, add-back 5 and 7, and shift 2. Shifting by 2 gives 16, 40, 0 (raised to 1) and
        // 2. The fusion noise is 16 * 12 / 16 = 12 and 40 * 12 / 16 = 30. Ghost values of 3 and 9
        // against add-back 5 and 7 become 3 and 7.
        ASSERT_TRUE(f.RunDNSYUV8Image2D_L(c.src, c.rem, c.dir, c.noise, 64, 160, 12, 70, uv, 5, 7, 2));
        EXPECT_EQ(capture2.Take(),
                  "MinYNoise=64 MaxYNoise=160 UVNoise=[0,9] Alpha=70 AddBackYUV=[5,7] Shift=2 GhostAddBack=[3,7] "
                  "nAftFusionYNoiseCoef=12 m_nAddBackYCoef=5 m_nAddBackUVCoef=7\nDNSYUV8Image2D_L\n");
        EXPECT_EQ(f.m_nMinYNoise, 16);
        EXPECT_EQ(f.m_nMaxYNoise, 40);
        EXPECT_EQ(f.m_nFusionMinYNoise, 12);
        EXPECT_EQ(f.m_nFusionMaxYNoise, 30);
        EXPECT_EQ(f.m_nUVNoise[0], 1);
        EXPECT_EQ(f.m_nUVNoise[1], 2);
        EXPECT_EQ(f.m_nUVNoiseRecip[0], 32768);
        // 32768 / 2 = 16384.
        EXPECT_EQ(f.m_nUVNoiseRecip[1], 16384);
    }
    // The slot wrappers run the override, with its result.
    {
        SlotSpy spy;
        const int uv[2] = {1, 1};
        testing::internal::CaptureStdout();
        // The Run wrappers must reach the overrides through the virtual table. The recorded shift
        // shows the argument arrived unchanged.
        EXPECT_TRUE(spy.RunDNSYUV8Image2D(c.src, c.rem, c.dir, 1, 2, 3, uv, 4, 5, 3));
        EXPECT_EQ(spy.ran, "slot0:3");
        EXPECT_FALSE(spy.RunDNSYUV8Image2D_L(c.src, c.rem, c.dir, c.noise, 1, 2, 16, 3, uv, 4, 5, 1));
        EXPECT_EQ(spy.ran, "slot1:1");
        testing::internal::GetCapturedStdout();
    }
    // Shift outside 0..9 on the 8-bit paths: false before anything is stored or printed.
    {
        F f;
        const int uv[2] = {1, 1};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Shift 10 and shift -1 are refused, and so is a null UV pair even with a valid shift of
        // 2. Nothing is printed to standard output, and max noise and alpha keep a fresh filter's
        // zero values.
        EXPECT_FALSE(f.RunDNSYUV8Image2D(c.src, c.rem, c.dir, 100, 200, 3, uv, 4, 5, 10));
        EXPECT_FALSE(f.RunDNSYUV8Image2D_L(c.src, c.rem, c.dir, c.noise, 100, 200, 16, 3, uv, 4, 5, -1));
        EXPECT_FALSE(f.RunDNSYUV8Image2D(c.src, c.rem, c.dir, 100, 200, 3, nullptr, 4, 5, 2));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(f.m_nMaxYNoise, 0);
        EXPECT_EQ(f.m_nAlpha, 0);
    }
}

// Stepped squared-difference rows: steps 3 and 1 equal the fixed rows; any step equals the
// direct formula with mirrored columns.
TEST(NLMKernels8, SteppedSquaredDiffRows) {
    std::mt19937 rng(3305);
    // R is 3 for the 7x7 window and 2 for the 5x5 window. The step is the distance between samples
    // of one channel, 3 for interleaved Y, U, V and 1 for plain luma. Each row therefore holds w *
    // step bytes.
    for (int R : {3, 2})
        for (int step : {1, 2, 3, 4})
            for (int w : {4, 9}) {
                const int S = 2 * R + 1, K = S * S;
                std::vector<std::vector<uint8_t>> rowsData(S, std::vector<uint8_t>((size_t)w * step));
                const uint8_t* rows[7];
                for (int j = 0; j < S; ++j) {
                    for (auto& b : rowsData[j]) b = (uint8_t)rng();
                    rows[j] = rowsData[j].data();
                }
                std::vector<uint16_t> got((size_t)w * K), fixed((size_t)w * K);
                // The call is given the centre row, so it reads rows -R..R. Each pixel's K results
                // are stored row by row within the window.
                if (R == 3)
                    F::SquaredDiffRow8_7x7Step(rows + R, got.data(), step, w);
                else
                    F::SquaredDiffRow8_5x5Step(rows + R, got.data(), step, w);
                for (int x = 0; x < w; ++x)
                    for (int j = 0; j < S; ++j)
                        for (int k = 0; k < S; ++k) {
                            int p = x + k - R;
                            // Columns are mirrored about both edges. With w = 4 and R = 3, x = 3
                            // with k = 6 reaches p = 6 and becomes 2 * 3 - 6 = 0, and x = 0 with k
                            // = 0 reaches -3 and becomes 3. A reach of R stays in range only while
                            // w is at least R + 1.
                            p = p < 0 ? -p : (p > w - 1 ? 2 * (w - 1) - p : p);
                            // Only the first channel of each step is compared. d * d is at most
                            // 65025, which fits the uint16 results.
                            const int d = rows[j][step * p] - rows[R][step * x];
                            ASSERT_EQ(got[(size_t)x * K + j * S + k], d * d) << R << " " << step << " " << w;
                        }
                // The fixed YUV and Y kernels must equal the stepped kernel with step 3 and step 1
                // respectively.
                if (step == 3 || step == 1) {
                    if (R == 3)
                        (step == 3 ? F::SquaredDiffRowYUV8_7x7 : F::SquaredDiffRowY8_7x7)(rows + R, fixed.data(), w);
                    else
                        (step == 3 ? F::SquaredDiffRowYUV8_5x5 : F::SquaredDiffRowY8_5x5)(rows + R, fixed.data(), w);
                    ASSERT_EQ(got, fixed);
                }
            }
}

namespace {

// Up-sampled weight window entry (r, c) of finer pixel (2x + i, 2y + j) written as the bilinear
// value at the quarter positions: grid row a = r + 1 + j, column b = c + 1 + i; node p = a / 2
// with weights 3:1 toward p when a is even, 1:3 when odd.
int16_t UpWeight(const std::vector<int32_t>& A, int r, int c, int i, int j) {
    const int a = r + 1 + j, b = c + 1 + i;
    const int p = a / 2, q = b / 2;
    const int wa[2] = {a % 2 == 0 ? 3 : 1, a % 2 == 0 ? 1 : 3};
    const int wb[2] = {b % 2 == 0 ? 3 : 1, b % 2 == 0 ? 1 : 3};
    // The four weights always sum to 16, so starting from 8 rounds the shift by 4. For example, r
    // = c = 2 with i = j = 0 gives a = b = 3 and p = q = 1. The centre entry A[12] = 256 then gets
    // weight 3 * 3 = 9, and (2304 + 8) >> 4 = 144.
    int s = 8;
    for (int u = 0; u < 2; ++u)
        for (int v = 0; v < 2; ++v) s += wa[u] * wb[v] * A[(p + u) * 5 + q + v];
    return (int16_t)(s >> 4);
}

}  // namespace

// Slot 2 and the up-sampled weight kernel against the naive 5x5 reference, at the minimum and odd
// sizes; the weight image holds the interpolated weights of every pixel's four finer pixels.
TEST(NLMKernels8, YUV5x5EqualReference) {
    std::mt19937 rng(3311);
    for (int kind = 0; kind < 2; ++kind)
        for (auto sz : {std::pair<int, int>{3, 5}, {4, 6}, {11, 9}})
            for (int shift : {0, 2, 4, 21})
                for (bool smooth : {true, false}) {
                    // The sizes are the 3 x 5 minimum, an even 4 x 6 and an odd 11 x 9.
                    const int w = sz.first, h = sz.second;
                    Yuv8Case c;
                    MakeCase(rng, w, h, smooth, c);
                    F f;
                    nlmtest::RandomTuning(rng, f, 400, 0);
                    // Shift 21: luma sums times 2^21 pass 32 bits (exact in 64); no radial gain, whose
                    // squared positions would grow past its own range.
                    if (shift > 9) f.m_bRadiusGainEnable = 0;
                    F ref = f;
                    std::vector<uint8_t> dir = c.dirV;
                    std::vector<std::vector<int32_t>> wts;
                    // The reference runs with window radius 2 and no noise map. It also returns
                    // each pixel's 25 window weights in wts, which the weight image is checked
                    // against.
                    const Plane expect = nlmref::RefYUV8RemainderR(ref, c.srcP, c.remP, dir, shift, 2, nullptr, false, &wts);
                    CMultiChannelImage up;
                    testing::internal::CaptureStdout();
                    const bool ok = kind == 0 ? f.DNSYUV8Image2D_5x5(c.src, c.dir, c.rem, shift)
                                              : f.DNSYUV8Image2D_5x5UpWeights(c.src, c.dir, c.rem, up, shift);
                    // Neither 5x5 path may print to standard output.
                    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                    ASSERT_TRUE(ok);
                    ASSERT_EQ(Samples(c.rem, w, h).v, expect.v) << kind << " " << w << "x" << h << " shift " << shift;
                    ASSERT_EQ(nlmtest::GrayBytes(c.dir), dir);
                    if (kind == 0) continue;
                    ASSERT_EQ(up.m_nWidth, 2 * w);
                    ASSERT_EQ(up.m_nHeight, 2 * h);
                    // The weight image is 2w x 2h finer pixels of 25 entries each, with the stride
                    // counted in pixels.
                    ASSERT_EQ(up.m_nStride, 2 * w);
                    ASSERT_EQ(up.m_nDim, 25);
                    ASSERT_EQ(up.m_nMaxValue, 255);
                    ASSERT_EQ(up.m_nBitDepth, 8);
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            for (int j = 0; j < 2; ++j)
                                for (int i = 0; i < 2; ++i)
                                    for (int e = 0; e < 25; ++e)
                                        ASSERT_EQ(up.GetRow(2 * y + j)[(2 * x + i) * 25 + e],
                                                  UpWeight(wts[(size_t)y * w + x], e / 5, e % 5, i, j))
                                            << x << "," << y << " " << i << j << " " << e;
                }
}

// Worked values of the interpolation: a lone centre weight 256 gives 144 at the four middle grid
// nodes and at the centre of each finer window; all weights 256 give 256 everywhere.
TEST(NLMKernels8, UpsampledWeightValues) {
    int32_t A[25] = {};
    A[12] = 256;
    int16_t G[64];
    // G is an 8 x 8 grid indexed a * 8 + b. It follows UpWeight's quarter-position rule.
    F::UpsampleWeights5x5To8x8(A, G);
    EXPECT_EQ(G[3 * 8 + 3], 144);
    EXPECT_EQ(G[3 * 8 + 4], 144);
    EXPECT_EQ(G[4 * 8 + 3], 144);
    EXPECT_EQ(G[4 * 8 + 4], 144);
    // Row 2, column 3 has a even and b odd, so the centre weight gets 1 * 3. This gives (768 + 8)
    // >> 4 = 48.
    EXPECT_EQ(G[2 * 8 + 3], 48);
    EXPECT_EQ(G[0], 0);
    std::vector<int16_t> r0(50, -1), r1(50, -1);
    int16_t* pair[2] = {r0.data(), r1.data()};
    // Each call writes two 25-entry windows into each of the two rows and moves both row pointers
    // past them, by 50 entries.
    F::UpsampleWeights5x5Quad(A, pair);
    EXPECT_EQ(pair[0], r0.data() + 50);
    EXPECT_EQ(pair[1], r1.data() + 50);
    for (int win = 0; win < 2; ++win) {
        EXPECT_EQ(r0[win * 25 + 12], 144);
        EXPECT_EQ(r1[win * 25 + 12], 144);
    }
    for (auto& a : A) a = 256;
    pair[0] = r0.data();
    pair[1] = r1.data();
    // With every weight 256, each entry is (256 * 16 + 8) >> 4 = 256.
    F::UpsampleWeights5x5Quad(A, pair);
    for (int e = 0; e < 50; ++e) {
        EXPECT_EQ(r0[e], 256);
        EXPECT_EQ(r1[e], 256);
    }
    // CopyBlock16 takes an n x n block at (first row, first column) of a row-step array.
    int16_t src[24];
    for (int i = 0; i < 24; ++i) src[i] = (int16_t)i;
    int16_t dst[4];
    // The arguments are a row step of 6, a 2 x 2 block, first row 1 and first column 3. These pick
    // src[9], src[10], src[15] and src[16].
    F::CopyBlock16(src, dst, 6, 2, 1, 3);
    EXPECT_EQ(std::vector<int16_t>(dst, dst + 4), (std::vector<int16_t>{9, 10, 15, 16}));
}

// The weight image keeps a buffer that is large enough; a new buffer is counted in the usage
// counters and the old owned one given back.
TEST(NLMKernels8, WeightImageBuffer) {
    std::mt19937 rng(3312);
    Yuv8Case c;
    MakeCase(rng, 5, 6, true, c);
    F f;
    CMultiChannelImage up;
    // The 12 x 14 x 25 buffer is larger than the 10 x 12 x 25 this 5 x 6 source needs. The kernel
    // must keep the pointer and only reset the dimensions and the right and bottom edges.
    ASSERT_TRUE(up.Allocate(12, 14, 25));
    short* const before = up.m_pData;
    ASSERT_TRUE(f.DNSYUV8Image2D_5x5UpWeights(c.src, c.dir, c.rem, up, 1));
    EXPECT_EQ(up.m_pData, before);
    EXPECT_EQ(up.m_nWidth, 10);
    EXPECT_EQ(up.m_nHeight, 12);
    EXPECT_EQ(up.m_nRight, 10);
    EXPECT_EQ(up.m_nBottom, 12);
    MemUsageEnable();
    CMultiChannelImage small;
    ASSERT_TRUE(small.Allocate(2, 2, 1));
    const uint64_t old = small.m_nBufferSize;
    ASSERT_TRUE(f.DNSYUV8Image2D_5x5UpWeights(c.src, c.dir, c.rem, small, 1));
    // The new size is 2 bytes times 25 channels times 10 x 12 pixels, plus 128: 6000 + 128 = 6128.
    const uint64_t need = 2ull * 25 * 10 * 12 + 128;
    EXPECT_EQ(small.m_nBufferSize, need);
    // The counter must read the new buffer's size less the old buffer given back.
    EXPECT_EQ(MemUsageCurrent(), (int32_t)(need - old));
    MemUsageEnable();  // back to the process default: counting on
}

// Regions below 3 x 5, a Shift outside 0..31 or moving positions past 32 bits (5 << 29), short
// outputs and maps, a 1-channel source: false, a log line, nothing written (the weight image not
// even sized).
TEST(NLMKernels8, Refusals5x5) {
    std::mt19937 rng(3314);
    struct Case {
        int w, h, shift, outW, mapW, dim;
    };
    // The fields of each case are width, height, shift, output width, map width and source
    // channels. The cases in order are: width 2 below 3; height 4 below 5; shift 32; shift -1;
    // shift 29, where the last column position 3 << 29 and the last row position 5 << 29 pass 2^31
    // - 1; an output one column short; a map one column short; and a one-channel source.
    const Case cases[] = {{2, 5, 2, 2, 2, 3}, {3, 4, 2, 3, 3, 3},  {4, 6, 32, 4, 4, 3}, {4, 6, -1, 4, 4, 3},
                          {4, 6, 29, 4, 4, 3}, {4, 6, 2, 3, 4, 3}, {4, 6, 2, 4, 3, 3}, {4, 6, 2, 4, 4, 1}};
    for (const Case& k : cases)
        for (int kind = 0; kind < 2; ++kind) {
            CRGBYUVImage src;
            ASSERT_TRUE(src.Allocate(k.w, k.h, k.dim));
            for (int y = 0; y < k.h; ++y)
                for (int x = 0; x < k.w * k.dim; ++x) src.GetRow(y)[x] = (uint8_t)rng();
            CMultiChannelImage out;
            ASSERT_TRUE(out.Allocate(k.outW, k.h, 3));
            for (int y = 0; y < k.h; ++y)
                for (int x = 0; x < k.outW * 3; ++x) out.GetRow(y)[x] = 5;
            CGrayImage dir;
            ASSERT_TRUE(dir.Allocate(k.mapW, k.h, 1));
            for (int y = 0; y < k.h; ++y)
                for (int x = 0; x < k.mapW; ++x) dir.GetRow(y)[x] = 9;
            CMultiChannelImage up;
            F f;
            testing::internal::CaptureStderr();
            const bool ok = kind == 0 ? f.DNSYUV8Image2D_5x5(src, dir, out, k.shift)
                                      : f.DNSYUV8Image2D_5x5UpWeights(src, dir, out, up, k.shift);
            EXPECT_NE(testing::internal::GetCapturedStderr(), "");
            EXPECT_FALSE(ok);
            // A null data pointer shows the weight image was never allocated on a refusal.
            EXPECT_EQ(up.m_pData, nullptr);
            for (int y = 0; y < k.h; ++y) {
                for (int x = 0; x < k.outW * 3; ++x) ASSERT_EQ(out.GetRow(y)[x], 5);
                for (int x = 0; x < k.mapW; ++x) ASSERT_EQ(dir.GetRow(y)[x], 9);
            }
        }
}

// The 5x5 wrappers: shifted noise, ghost lowering, the ghost line, the kernel's result; slot 2
// runs through the virtual table.
TEST(NLMKernels8, Wrappers5x5) {
    std::mt19937 rng(3315);
    Yuv8Case c;
    MakeCase(rng, 5, 5, true, c);
    // Both 5x5 wrappers must copy this maximum into m_nMaxY.
    c.rem.m_nMaxValue = 1023;
    const int uv[2] = {20, -5};
    for (int kind = 0; kind < 2; ++kind) {
        F f;
        f.m_nGhostAddBack[0] = 6;
        f.m_nGhostAddBack[1] = 6;
        CMultiChannelImage up;
        testing::internal::CaptureStdout();
        const bool ok = kind == 0 ? f.RunDNSYUV8Image2D_5x5(c.src, c.rem, c.dir, 10, 40, 33, uv, 8, 4, 4)
                                  : f.RunDNSYUV8Image2D_5x5UpWeights(c.src, c.rem, c.dir, up, 10, 40, 33, uv, 8, 4, 4);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "MinYNoise=10 MaxYNoise=40 UVNoise=[20,-5] Alpha=33 AddBackYUV=[8,4] Shift=4 GhostAddBack=[6,4]\n");
        EXPECT_TRUE(ok);
        EXPECT_EQ(f.m_nMaxY, 1023);
        EXPECT_EQ(f.m_nMinYNoise, 1);
        EXPECT_EQ(f.m_nMaxYNoise, 2);
        EXPECT_EQ(f.m_nUVNoiseRecip[0], 32768);
        EXPECT_EQ(f.m_nUVNoiseRecip[1], 32768);
        EXPECT_EQ(f.m_nGhostAddBack[1], 4);
    }
    SlotSpy spy;
    testing::internal::CaptureStdout();
    // Slot 2's override returns false, and the wrapper must pass that on.
    EXPECT_FALSE(spy.RunDNSYUV8Image2D_5x5(c.src, c.rem, c.dir, 1, 2, 3, uv, 4, 5, 3));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(spy.ran, "slot2:3");
    F f;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Shift 10 is refused before anything is printed or stored, so max noise stays 0.
    EXPECT_FALSE(f.RunDNSYUV8Image2D_5x5(c.src, c.rem, c.dir, 100, 200, 3, uv, 4, 5, 10));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(f.m_nMaxYNoise, 0);
}
