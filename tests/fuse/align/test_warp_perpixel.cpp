// Per-pixel warps: exact cases, the block path against its lane-by-lane reference, OpenCV as an
// independent bilinear reference, and a double-precision Lagrange reference for the cubic forms.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "WarpTestUtil.h"
#include "fuse/core/SimdDispatch.h"
#include "hwy/detect_targets.h"

using namespace warptest;

namespace {

// Every per-pixel form on random data of w x h with ch channels; checks out == expected(x, y, c).
template <typename T>
std::vector<T> RandomSamples(size_t n, int lo, int hi, uint32_t seed) {
    // The fixed seed makes every sample set reproducible, so a failing case can be rerun. The
    // distribution includes both lo and hi, and callers choose ranges that fit T; for example,
    // ±16320 fits in short.
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = (T)d(g);
    return v;
}

// Runs WarpPerspectiveRows over the current team.
void RunRows(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, int ch, const CMatrix& H) {
    // A fresh, default-constructed filter is used on each call, so options that tests set on their
    // own filter objects (nBoundaryOption, bBicubicEnable) never reach this path.
    CHomographMappingFilter f;
    f.WarpPerspectiveByte_opt(src, sw, sh, dst, dw, dh, ch, H);
}

// The job takes single-precision coefficients, so the double matrix is narrowed to float first.
// The source row stride is sw * ch, which assumes tightly packed interleaved rows. The job keeps a
// pointer to the local array h, which stays valid because the reference runs to completion inside
// this call.
void RunRowsReference(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, int ch, const CMatrix& H) {
    float h[9];
    for (int i = 0; i < 9; ++i) h[i] = (float)H.GetData()[i];
    WarpPerspectiveJob job{src, dst, h, sw, sh, dw, dh, ch, sw * ch, dw, 0};
    CHomographMappingFilter::WarpPerspectiveRowsReference(&job);
}

// Double-precision Lagrange interpolation with the border rule, no intermediate rounding.
double LagrangeWeight(int i, double f) {
    // These are the four Lagrange basis polynomials on the nodes -1, 0, 1 and 2, evaluated at the
    // fraction f; they always sum to 1. At f = 0 only weight 1 is non-zero, so whole-pixel
    // positions return the centre sample exactly. At f = 0.5 the weights are -1/16, 9/16, 9/16 and
    // -1/16, the numbers used in the border test below.
    switch (i) {
        case 0: return -f * (f - 1) * (f - 2) / 6.0;
        case 1: return (f + 1) * (f - 1) * (f - 2) / 2.0;
        case 2: return -(f + 1) * f * (f - 2) / 2.0;
        default: return (f + 1) * f * (f - 1) / 6.0;
    }
}
int Tap(int k, int n, bool reflect) {
    // Reflection mirrors about the first and last samples without repeating them: for n = 8, k =
    // -1 gives 1, k = -2 gives 2, and k = 8 gives 6. The clamp then holds anything still outside,
    // including taps more than one reflection away. With reflect off, k = -2 clamps to 0.
    if (reflect) k = k < 0 ? -k : (k >= n ? 2 * (n - 1) - k : k);
    return std::max(0, std::min(k, n - 1));
}
template <typename T>
double CubicReference(const T* src, int sw, int sh, int ch, int c, double sx, double sy, bool reflect) {
    // floor, not truncation, keeps the fraction in [0, 1) for negative positions. For example, sx
    // = -0.5 gives tx = -1 and fx = 0.5, and the four taps are columns tx - 1 through tx + 2.
    const int tx = (int)floor(sx), ty = (int)floor(sy);
    const double fx = sx - tx, fy = sy - ty;
    double v = 0;
    for (int j = 0; j < 4; ++j) {
        double row = 0;
        for (int i = 0; i < 4; ++i)
            row += LagrangeWeight(i, fx) * src[((size_t)Tap(ty - 1 + j, sh, reflect) * sw + Tap(tx - 1 + i, sw, reflect)) * ch + c];
        v += LagrangeWeight(j, fy) * row;
    }
    // The value is returned unrounded and unclamped; each caller clamps it to its sample type's
    // range.
    return v;
}

}  // namespace

// Every form must return the source byte for byte under the identity. The sizes 5, 13 and 64 give
// frames of 5x5, 13x9 and 64x35, and each channel count gets its own seed.
TEST(WarpPerPixel, IdentityReproducesTheSourceInEveryForm) {
    CHomographMappingFilter f;
    const CMatrix I = Identity();
    for (int size : {5, 13, 64}) {
        const int w = size, h = size / 2 + 3;
        for (int ch = 1; ch <= 4; ++ch) {
            auto src = RandomSamples<uint8_t>((size_t)w * h * ch, 0, 255, 3 + ch);
            std::vector<uint8_t> a(src.size()), b(src.size());
            RunRows(src.data(), w, h, a.data(), w, h, ch, I);
            f.WarpPerspectiveByte(src.data(), w, h, b.data(), w, h, ch, I);
            EXPECT_EQ(src, a) << w << " " << ch;
            EXPECT_EQ(src, b) << w << " " << ch;
            // Byte bicubic is run only for 1 to 3 channels, under both boundary rules. At a zero
            // fraction the outer taps have weight 0, so the rule must not change the output.
            if (ch <= 3) {
                for (int rule = 0; rule <= 1; ++rule) {
                    f.nBoundaryOption = rule;
                    f.WarpPerspectiveByteBicubic(src.data(), w, h, b.data(), w, h, ch, I);
                    EXPECT_EQ(src, b) << w << " " << ch;
                }
            }
        }
        // The wider sample types run at 1, 3 and 8 channels. The short range ±16320 matches the
        // top value used in the overshoot test.
        for (int ch : {1, 3, 8}) {
            auto s16 = RandomSamples<short>((size_t)w * h * ch, -16320, 16320, 9);
            auto u16 = RandomSamples<unsigned short>((size_t)w * h * ch, 0, 65535, 10);
            auto s32 = RandomSamples<int>((size_t)w * h * ch, -100000, 100000, 11);
            std::vector<short> o16(s16.size());
            std::vector<unsigned short> ou(u16.size());
            std::vector<int> o32(s32.size());
            f.WarpPerspectiveShortBicubic(s16.data(), w, h, o16.data(), w, h, ch, I);
            EXPECT_EQ(s16, o16);
            f.WarpPerspectiveShortBilinear(s16.data(), w, h, o16.data(), w, h, ch, I);
            EXPECT_EQ(s16, o16);
            f.WarpPerspectiveUShortBicubic(u16.data(), w, h, ou.data(), w, h, ch, I);
            EXPECT_EQ(u16, ou);
            f.WarpPerspectiveUShortBilinear(u16.data(), w, h, ou.data(), w, h, ch, I);
            EXPECT_EQ(u16, ou);
            f.WarpPerspectiveIntBicubic(s32.data(), w, h, o32.data(), w, h, ch, I);
            EXPECT_EQ(s32, o32);
            f.WarpPerspectiveIntBilinear(s32.data(), w, h, o32.data(), w, h, ch, I);
            EXPECT_EQ(s32, o32);
        }
    }
}

TEST(WarpPerPixel, IdentityExactOnVeryWideFrames) {
    CHomographMappingFilter f;
    CYUV420Image src, dst;
    // The YUV frame is 8000 wide and 6 tall, so a single row holds many blocks.
    MakeYuv(src, 8000, 6, 2);
    dst.AllocateSemiPlanar(8000, 6);
    ASSERT_TRUE(f.ProcessImage(&src, &dst, Identity()));
    EXPECT_TRUE(SamePlanes(src, dst));
    CGrayImage g, gd;
    // Going by the Allocate(w, h, ch) order used elsewhere in this file, this gray image is 3
    // columns by 8000 rows, covering the opposite shape as well.
    g.Allocate(3, 8000, 1);
    gd.Allocate(3, 8000, 1);
    FillRandom(g.m_pData, 3 * 8000, 4);
    // bBicubicEnable picks the bilinear or the cubic form inside ProcessImage. The whole buffer is
    // compared as 3 * 8000 packed bytes.
    for (int cubic = 0; cubic <= 1; ++cubic) {
        f.bBicubicEnable = cubic;
        ASSERT_TRUE(f.ProcessImage(&g, &gd, Identity()));
        EXPECT_EQ(0, memcmp(g.m_pData, gd.m_pData, 3 * 8000));
    }
}

// Destination (x, y) must equal source (x + 3, y - 2). With an integer shift the fraction is 0, so
// only the centre tap counts and the border rules cannot affect interior pixels.
TEST(WarpPerPixel, IntegerTranslationsAreExactAwayFromTheBorders) {
    CHomographMappingFilter f;
    const int w = 48, h = 40, tx = 3, ty = -2;
    const CMatrix H = Translation(tx, ty);
    auto src = RandomSamples<uint8_t>((size_t)w * h * 2, 0, 255, 21);
    auto s16 = RandomSamples<short>((size_t)w * h * 2, -9000, 9000, 22);
    std::vector<uint8_t> a(src.size()), b(src.size()), c(src.size());
    std::vector<short> d(s16.size()), e(s16.size());
    RunRows(src.data(), w, h, a.data(), w, h, 2, H);
    f.WarpPerspectiveByte(src.data(), w, h, b.data(), w, h, 2, H);
    f.WarpPerspectiveByteBicubic(src.data(), w, h, c.data(), w, h, 2, H);
    f.WarpPerspectiveShortBicubic(s16.data(), w, h, d.data(), w, h, 2, H);
    f.WarpPerspectiveShortBilinear(s16.data(), w, h, e.data(), w, h, 2, H);
    // The loops start at y = 2 so that y + ty >= 0, and they stop where x + tx reaches w, so only
    // reads that fall inside the source are checked.
    for (int y = 2; y < h; ++y)
        for (int x = 0; x + tx < w; ++x)
            for (int k = 0; k < 2; ++k) {
                // Worked example: x = 0, y = 2, k = 1 gives o = (2 * 48 + 0) * 2 + 1 = 193 and i =
                // (0 * 48 + 3) * 2 + 1 = 7.
                const size_t o = ((size_t)y * w + x) * 2 + k, i = ((size_t)(y + ty) * w + x + tx) * 2 + k;
                ASSERT_EQ(src[i], a[o]);
                ASSERT_EQ(src[i], b[o]);
                ASSERT_EQ(src[i], c[o]);
                ASSERT_EQ(s16[i], d[o]);
                ASSERT_EQ(s16[i], e[o]);
            }
}

TEST(WarpPerPixel, EdgeRuleAndHalfPixelShiftOfTheBilinearForms) {
    CHomographMappingFilter f;
    // Both the row warp and the bilinear ProcessImage path are held to the same expected bytes.
    f.bBicubicEnable = 0;
    const int w = 21, h = 4;
    CGrayImage src, dst;
    src.Allocate(w, h, 1);
    dst.Allocate(w, h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src.m_pData[y * w + x] = (uint8_t)(x * 11 + (x % 3) * 5);
    std::vector<uint8_t> rows(w * h);
    // Moving the image right by 3.3 pixels: columns 0 to 3 read source column 0.
    for (double shift : {-3.3, 0.5}) {
        const CMatrix H = Translation(shift, 0);
        RunRows(src.m_pData, w, h, rows.data(), w, h, 1, H);
        ASSERT_TRUE(f.ProcessImage(&src, &dst, H));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* s = src.m_pData + y * w;
                int expect;
                // With shift -3.3, column x reads x - 3.3, and x = 3 reads -0.3. Every column from
                // 0 through 3 is left of the first sample and must clamp to s[0]; columns from 4
                // on are not checked here.
                if (shift < 0) {
                    if (x > 3) continue;
                    expect = s[0];
                } else {
                    // With shift 0.5, each column averages s[x] and s[x + 1], and integer division
                    // truncates. The last column reads 20.5, past the final sample, and takes s[w
                    // - 1].
                    expect = x == w - 1 ? s[w - 1] : (s[x] + s[x + 1]) / 2;
                }
                EXPECT_EQ(expect, rows[y * w + x]) << shift << " x=" << x;
                EXPECT_EQ(expect, dst.m_pData[y * w + x]) << shift << " x=" << x;
            }
    }
}

// Columns covered by whole blocks of 8 take weights rounded to sixteenths and a truncating
// shift; the rest of the row takes the two truncations of the scalar form.
TEST(WarpPerPixel, BlockPathAndScalarTailOfTheRowWarp) {
    // Columns alternate 0 and 255, and row 1 is read. A shift of 0.2 becomes 3.2 sixteenths,
    // rounded to 3, so the block gives (13 * 0 + 3 * 255) / 16 = 47 and 13 * 255 / 16 = 207. In
    // exact arithmetic the tail gives 51 and 204, and the test also accepts one less.
    const int w = 13, h = 3;
    std::vector<uint8_t> src(w * h), dst(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[y * w + x] = (x % 2) ? 255 : 0;
    RunRows(src.data(), w, h, dst.data(), w, h, 1, Translation(0.2, 0));
    // Only columns 0 through 7 form a whole block of 8 when w = 13. Columns 8 to 11 are the scalar
    // tail, and column 12 is excluded because it reads past the last sample.
    for (int x = 0; x < w - 1; ++x) {
        const int v = dst[w + x];
        if (x < 8) {
            EXPECT_EQ(x % 2 ? 207 : 47, v) << x;  // (13 s0 + 3 s1) / 16 truncated
        } else {
            EXPECT_TRUE(x % 2 ? (v == 203 || v == 204) : (v == 50 || v == 51)) << x << " " << v;
        }
    }
    // A destination narrower than 8 takes every pixel from the scalar form; so do 4 channels.
    CHomographMappingFilter f;
    std::vector<uint8_t> a(5 * 3), b(5 * 3);
    // Requiring equality with WarpPerspectiveByte holds these cases to the scalar per-pixel form.
    RunRows(src.data(), w, h, a.data(), 5, 3, 1, Translation(0.2, 0));
    f.WarpPerspectiveByte(src.data(), w, h, b.data(), 5, 3, 1, Translation(0.2, 0));
    EXPECT_EQ(a, b);
    auto s4 = RandomSamples<uint8_t>(40 * 30 * 4, 0, 255, 5);
    std::vector<uint8_t> c4(s4.size()), d4(s4.size());
    const CMatrix H = Perspective(4, 1.05, 20, 15, 1e-3, -1e-3);
    RunRows(s4.data(), 40, 30, c4.data(), 40, 30, 4, H);
    f.WarpPerspectiveByte(s4.data(), 40, 30, d4.data(), 40, 30, 4, H);
    EXPECT_EQ(c4, d4);
}

TEST(WarpPerPixel, VectorisedRowsEqualTheLaneReference) {
    // The maps include strong and mild perspectives, a large sub-pixel translation, a general
    // matrix, the identity, and a matrix whose bottom row is all zero, so W = 0 at every pixel.
    const CMatrix Hs[] = {Perspective(3, 1.02, 50, 40, 1e-4, -2e-4), Perspective(-7, 0.7, 10, 90, 0, 3e-3),
                          Translation(-20.7, 33.1), Mat3(2, 0.3, -5, 0.1, 1.7, -9, 2e-3, 1e-3, 0.9),
                          Identity(), Mat3(1, 0, 0, 0, 1, 0, 0, 0, 0)};
    // Every instruction set the dispatch can pick on this machine, then the default choice.
    for (int64_t targets : {(int64_t)HWY_AVX2, (int64_t)HWY_SSE4, (int64_t)HWY_SSSE3, (int64_t)HWY_NEON, (int64_t)0})
    for (int ch = 1; ch <= 3; ++ch)
        for (int dw : {5, 13, 64, 101}) {
            // The source is 97x83 and the destination is dw x 50. Widths 5, 13, 64 and 101 cover a
            // pure tail, a block plus a tail, whole blocks only, and a destination wider than the
            // source.
            auto src = RandomSamples<uint8_t>(97 * 83 * ch, 0, 255, ch * 100 + dw);
            for (const CMatrix& H : Hs) {
                std::vector<uint8_t> a((size_t)dw * 50 * ch), b(a.size());
                // The target set applies only to the RunRows call. It is reset to 0, the default,
                // before the reference runs, and stays at 0 for the next iteration and for later
                // tests.
                xlqsimd::SetTargetsForTest(targets);
                RunRows(src.data(), 97, 83, a.data(), dw, 50, ch, H);
                xlqsimd::SetTargetsForTest(0);
                RunRowsReference(src.data(), 97, 83, b.data(), dw, 50, ch, H);
                ASSERT_EQ(a, b) << ch << " " << dw << " targets " << targets;
            }
        }
}

// Near-identity maps read consecutive cells of one source row in most blocks (contiguous spans
// instead of gathers); random maps, maps that run off the source on every side and non-finite
// positions mix both kinds of blocks. Every instruction set gives the lane reference's bytes.
TEST(WarpPerPixel, ContiguousSpanBlocksEqualTheLaneReference) {
    // The odd width of 301 leaves a partial block at the end of each full-width row.
    const int sw = 301, sh = 97;
    // These cover sub-pixel and whole-pixel translations, near-identity perspectives, and maps
    // that run off the right (290.5), the top-left and the bottom. In the last map, the 1e30
    // perspective term makes W enormous in every column except column 0.
    std::vector<CMatrix> Hs = {Translation(0.37, -0.61), Translation(-2.25, 1.5), Translation(5.0, 3.0),
                               Perspective(0.4, 1.004, 150, 48, 0, 0), Perspective(-0.25, 0.997, 20, 60, 1e-6, -2e-6),
                               Translation(290.5, 0.2), Translation(-40.3, -30.2), Translation(0.5, 90.7),
                               Mat3(1, 0, 0, 0, 1, 0, 1e30f, 0, 1)};
    // The fixed seed gives twelve reproducible near-identity maps, with shifts of up to ±8 pixels
    // and small skew and perspective terms.
    std::mt19937 g(2718);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int k = 0; k < 12; ++k)
        Hs.push_back(Mat3(1 + 0.01 * u(g), 0.01 * u(g), 8 * u(g), 0.01 * u(g), 1 + 0.01 * u(g), 8 * u(g),
                          1e-5 * u(g), 1e-5 * u(g), 1));
    for (int64_t targets : {(int64_t)HWY_AVX2, (int64_t)HWY_SSE4, (int64_t)HWY_NEON, (int64_t)0})
        for (int ch = 1; ch <= 2; ++ch)
            for (int dw : {64, 301}) {
                auto src = RandomSamples<uint8_t>((size_t)sw * sh * ch, 0, 255, ch * 10 + dw);
                for (size_t i = 0; i < Hs.size(); ++i) {
                    std::vector<uint8_t> a((size_t)dw * sh * ch), b(a.size());
                    xlqsimd::SetTargetsForTest(targets);
                    RunRows(src.data(), sw, sh, a.data(), dw, sh, ch, Hs[i]);
                    xlqsimd::SetTargetsForTest(0);
                    RunRowsReference(src.data(), sw, sh, b.data(), dw, sh, ch, Hs[i]);
                    ASSERT_EQ(a, b) << "map " << i << " ch " << ch << " dw " << dw << " targets " << targets;
                }
            }
}

// Every instruction set the dispatch can pick on this machine (the targets without native fused
// multiply-adds decline the vector blocks and run the scalar ones), then the default choice.
TEST(WarpPerPixel, VectorisedMeshEqualsTheScalarMesh) {
    CHomographMappingFilter f;
    // Every run of ProcessImage here uses nHomoGraphyOption = 1.
    f.nHomoGraphyOption = 1;
    for (int64_t targets : {(int64_t)HWY_AVX2, (int64_t)HWY_SSE4, (int64_t)HWY_SSSE3, (int64_t)HWY_NEON, (int64_t)0})
        for (int w : {37, 130, 258}) {
            CYUV420Image src, a, b;
            // Widths 37, 130 and 258 vary how a row divides into blocks, and the perspective is
            // centred on each width.
            MakeYuv(src, w, 90, w);
            a.AllocateSemiPlanar(w, 90);
            b.AllocateSemiPlanar(w, 90);
            const CMatrix H = Perspective(9, 1.2, w / 2.0, 45, 1e-3, -1e-3);
            // Target 1 produces the baseline; each listed target must then match it plane for
            // plane before the target set is reset to 0.
            xlqsimd::SetTargetsForTest(1);  // no vector target: the scalar form
            ASSERT_TRUE(f.ProcessImage(&src, &a, H));
            xlqsimd::SetTargetsForTest(targets);
            ASSERT_TRUE(f.ProcessImage(&src, &b, H));
            xlqsimd::SetTargetsForTest(0);
            EXPECT_TRUE(SamePlanes(a, b)) << w << " targets " << targets;
        }
}

TEST(WarpPerPixel, TeamsOfOneTwoAndFourGiveIdenticalBytes) {
    CHomographMappingFilter f;
    CYUV420Image src;
    // The odd size of 333x251 means teams of 2 and 4 cannot split the rows evenly.
    MakeYuv(src, 333, 251, 4);
    const CMatrix H = Perspective(2.5, 1.03, 160, 120, 2e-5, -1e-5);
    CYUV420Image out[3];
    int teams[3] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
        // Each TeamScope lasts one loop pass, so each output is produced entirely under its own
        // team size.
        TeamScope t(teams[i]);
        out[i].AllocateSemiPlanar(333, 251);
        ASSERT_TRUE(f.ProcessImage(&src, &out[i], H));
    }
    EXPECT_TRUE(SamePlanes(out[0], out[1]));
    EXPECT_TRUE(SamePlanes(out[0], out[2]));
}

// The bilinear warp against OpenCV (INTER_LINEAR, inverse map, replicated border): OpenCV rounds
// positions to 1/32 and rounds the result, the warp here truncates, so each pixel may differ by
// 1 + ceil(3/64 (Gx + Gy)) and the mean difference leans negative.
TEST(WarpPerPixel, LumaAndChromaAgreeWithOpenCv) {
    CHomographMappingFilter f;
    const int w = 640, h = 480;
    CYUV420Image src, dst;
    MakeYuv(src, w, h, 3);
    dst.AllocateSemiPlanar(w, h);
    // The maps include sub-pixel translations, a pure rotation, a zoom, and perspective terms in
    // one or both axes.
    const CMatrix Hs[] = {Translation(0.25, 0.75), Translation(-0.5, 0.5), Perspective(3, 1.0, 320, 240, 0, 0),
                          Perspective(0, 1.02, 320, 240, 0, 0), Perspective(1, 1.0, 320, 240, 1e-4, 0),
                          Perspective(-2, 0.98, 300, 200, 2e-5, 5e-5)};
    for (const CMatrix& H : Hs) {
        ASSERT_TRUE(f.ProcessImage(&src, &dst, H));
        cv::Mat refY, refUV;
        cv::warpPerspective(YView(src), refY, ToCv(H), cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
        // Chroma: the homography conjugated by the halving, S H S^-1 with S = diag(1/2, 1/2, 1).
        cv::Mat S = cv::Mat::eye(3, 3, CV_64F);
        // S halves coordinates and S^-1 doubles them, so a chroma position is doubled, mapped by H
        // and halved again. For example, Translation(0.25, 0.75) becomes (0.125, 0.375) on the
        // chroma plane.
        S.at<double>(0, 0) = S.at<double>(1, 1) = 0.5;
        const cv::Mat Hc = S * ToCv(H) * S.inv();
        cv::warpPerspective(UVView(src), refUV, Hc, cv::Size(w / 2, h / 2), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
        // The three rows are read straight from Hc.data as doubles. This relies on Hc being a
        // continuous CV_64F matrix, which the product with the CV_64F matrix S yields.
        CMatrix HcM(3, 3, (const double*)Hc.data);
        for (int plane = 0; plane < 2; ++plane) {
            // The last two arguments match the 1 + 3/64 (Gx + Gy) bound in the comment above. The
            // mean must lie between -0.8 and 0.1, and at least 98% of pixels must be within 1.
            const CompareStats s = plane == 0 ? CompareAgainst(YView(dst), refY, YView(src), H, 1, 3.0 / 64)
                                              : CompareAgainst(UVView(dst), refUV, UVView(src), HcM, 1, 3.0 / 64);
            ASSERT_GT(s.n, 10000);
            EXPECT_EQ(0, s.overBound) << "plane " << plane << " worst " << s.worst;
            EXPECT_GE(s.sumSigned / s.n, -0.8) << plane;
            EXPECT_LE(s.sumSigned / s.n, 0.1) << plane;
            EXPECT_GE((double)s.within1 / s.n, 0.98) << plane;
        }
    }
}

TEST(WarpPerPixel, ThreeChannelWarpAgreesWithOpenCv) {
    CHomographMappingFilter f;
    CBasicImageArray<unsigned char> src, dst;
    src.Allocate(300, 200, 3);
    // The destination, 280x190, is smaller than the 300x200 source. FillSmooth keeps gradients
    // low, which keeps the per-pixel bound tight.
    dst.Allocate(280, 190, 3);
    FillSmooth(src.m_pData, 300, 200, 3, 900, 1);
    const CMatrix H = Perspective(4, 1.05, 150, 100, 1e-4, -5e-5);
    ASSERT_TRUE(f.WarpPerspective_opt(&src, &dst, H));
    cv::Mat ref;
    cv::warpPerspective(GrayView(src), ref, ToCv(H), cv::Size(280, 190), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REPLICATE);
    const CompareStats s = CompareAgainst(GrayView(dst), ref, GrayView(src), H, 1, 3.0 / 64);
    ASSERT_GT(s.n, 10000);
    EXPECT_EQ(0, s.overBound);
    // Only the upper limit on the mean is checked here; truncation pushes the signed mean below
    // zero.
    EXPECT_LE(s.sumSigned / s.n, 0.1);
}

TEST(WarpPerPixel, CubicFormsFollowTheDoubleLagrangeReference) {
    CHomographMappingFilter f;
    const int w = 90, h = 70;
    const CMatrix H = Perspective(6, 1.1, 45, 35, 1e-3, -2e-3);
    const double* m = H.GetData();
    std::vector<uint8_t> s8((size_t)w * h), d8(s8.size());
    // Smooth 8-bit content is widened into two 16-bit channels per pixel.
    FillSmooth(s8.data(), w, h, 1, w, 2);
    std::vector<unsigned short> su((size_t)w * h * 2), du(su.size());
    // Index i / 2 gives both channels of a pixel the same byte sample, and the + 17 on odd
    // channels keeps them apart. The largest value, 255 * 200 + 17 = 51017, fits in unsigned
    // short.
    for (size_t i = 0; i < su.size(); ++i) su[i] = (unsigned short)(s8[i / 2] * 200 + (i % 2) * 17);
    for (int rule = 0; rule <= 1; ++rule) {
        f.nBoundaryOption = rule;
        f.WarpPerspectiveByteBicubic(s8.data(), w, h, d8.data(), w, h, 1, H);
        f.WarpPerspectiveUShortBicubic(su.data(), w, h, du.data(), w, h, 2, H);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The reference position is computed in double, with the projective division by W
                // done for each pixel.
                const double W = m[6] * x + m[7] * y + m[8];
                const double sx = (m[0] * x + m[1] * y + m[2]) / W, sy = (m[3] * x + m[4] * y + m[5]) / W;
                const double r8 = std::max(0.0, std::min(255.0, CubicReference(s8.data(), w, h, 1, 0, sx, sy, rule)));
                // The check is centred on r - 0.5 with a tolerance of 1, so it accepts anything
                // from r - 1.5 to r + 0.5, which covers truncation of the output. The 16-bit check
                // allows 2.
                EXPECT_NEAR(r8 - 0.5, d8[y * w + x], 1.0) << x << "," << y;
                for (int c = 0; c < 2; ++c) {
                    const double r = std::max(0.0, std::min(65535.0, CubicReference(su.data(), w, h, 2, c, sx, sy, rule)));
                    EXPECT_NEAR(r - 0.5, du[(y * w + x) * 2 + c], 2.0) << x << "," << y;
                }
            }
    }
}

TEST(WarpPerPixel, CubicReproducesCubicPolynomials) {
    CHomographMappingFilter f;
    const int w = 40, h = 36;
    auto poly = [](double x, double y) {
        // This is cubic in x and in y with no cross term, so the tensor-product cubic reproduces
        // it exactly from exact samples.
        return 0.05 * (x - 20) * (x - 20) * (x - 5) - 2.0 * (y - 18) * (y - 18) + 0.01 * (y - 3) * (y - 3) * (y - 30) + 40 * x;
    };
    std::vector<short> src((size_t)w * h), dst(src.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[y * w + x] = (short)lround(poly(x, y));
    // Integer samples of the polynomial; compare with the interpolant of the rounded samples is
    // avoided by using positions whose taps all lie inside, where the cubic is exact to rounding.
    const CMatrix H = Mat3(0.9, 0.05, 1.3, -0.04, 0.85, 2.1, 0, 0, 1);
    f.WarpPerspectiveShortBicubic(src.data(), w, h, dst.data(), w, h, 1, H);
    const double* m = H.GetData();
    int checked = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double sx = m[0] * x + m[1] * y + m[2], sy = m[3] * x + m[4] * y + m[5];
            // If sx is in [1, w - 3], then tx is in [1, w - 3] and the taps tx - 1 through tx + 2
            // stay within 0 to w - 1. The tolerance of 2 covers the sample rounding of 0.5, scaled
            // by a weight magnitude sum of at most 1.25 squared, or about 0.78, plus the output
            // truncation.
            if (sx < 1 || sy < 1 || sx > w - 3 || sy > h - 3) continue;
            ++checked;
            EXPECT_NEAR(poly(sx, sy), dst[y * w + x], 2.0) << x << "," << y;
        }
    EXPECT_GT(checked, 500);
}

TEST(WarpPerPixel, CubicBorderTapsReflectOrClamp) {
    CHomographMappingFilter f;
    const int w = 8, h = 3;
    const uint8_t row[w] = {10, 50, 200, 90, 30, 30, 30, 30};
    std::vector<uint8_t> src(w * h), dst(w * h);
    // All three rows are identical, so vertical taps cannot change the result, and dst[w] is row
    // 1, column 0.
    for (int y = 0; y < h; ++y) memcpy(&src[y * w], row, w);
    // Position -0.5: taps -2, -1, 0, 1 read columns 2, 1, 0, 1 (reflect) or 0, 0, 0, 1 (clamp).
    f.nBoundaryOption = 1;
    f.WarpPerspectiveByteBicubic(src.data(), w, h, dst.data(), w, h, 1, Translation(-0.5, 0));
    // From the expected values, option 1 reflects and option 0 clamps. Here the reflect case gives
    // 290 / 16 = 18.125, truncated to 18.
    EXPECT_EQ(18, dst[w]);  // (-200 + 9*50 + 9*10 - 50) / 16
    f.nBoundaryOption = 0;
    f.WarpPerspectiveByteBicubic(src.data(), w, h, dst.data(), w, h, 1, Translation(-0.5, 0));
    // The clamp case gives 120 / 16 = 7.5, truncated to 7.
    EXPECT_EQ(7, dst[w]);  // (-10 + 9*10 + 9*10 - 50) / 16
}

TEST(WarpPerPixel, CubicOvershootClampedPerSampleType) {
    CHomographMappingFilter f;
    const int w = 20, h = 4;
    std::vector<unsigned short> u(w * h), du(w * h);
    std::vector<short> s(w * h), ds(w * h);
    std::vector<uint8_t> b(w * h), db(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // This makes a step from 0 up to the type's top value at column 10; a shift of 0.5
            // puts the weights -1/16, 9/16, 9/16 and -1/16 on it.
            u[y * w + x] = x >= 10 ? 65535 : 0;
            s[y * w + x] = x >= 10 ? 16320 : 0;
            b[y * w + x] = x >= 10 ? 255 : 0;
        }
    const CMatrix H = Translation(0.5, 0);
    f.WarpPerspectiveUShortBicubic(u.data(), w, h, du.data(), w, h, 1, H);
    f.WarpPerspectiveShortBicubic(s.data(), w, h, ds.data(), w, h, 1, H);
    f.WarpPerspectiveByteBicubic(b.data(), w, h, db.data(), w, h, 1, H);
    // Pixel 8 reads 0, 0, 0, top (undershoot); pixel 10 reads 0, top, top, top (overshoot).
    EXPECT_EQ(0, du[w + 8]);
    EXPECT_EQ(65535, du[w + 10]);
    EXPECT_EQ(0, db[w + 8]);
    EXPECT_EQ(255, db[w + 10]);
    // Short is not clamped to 16320: -16320 / 16 = -1020 and 16320 * 17 / 16 = 17340 pass through,
    // while unsigned short and byte are held to their ranges.
    EXPECT_LT(ds[w + 8], -1000);
    EXPECT_GT(ds[w + 10], 17000);
}

TEST(WarpPerPixel, SignedBilinearTruncatesTowardZero) {
    CHomographMappingFilter f;
    std::vector<short> s = {-3, -4, -4, -4, -3, -4, -4, -4}, d(8);
    // Position 0.5 averages -3 and -4 to give -3.5. Truncation toward zero yields -3, where floor
    // would yield -4. The int form must do the same.
    f.WarpPerspectiveShortBilinear(s.data(), 4, 2, d.data(), 4, 2, 1, Translation(0.5, 0));
    EXPECT_EQ(-3, d[0]);  // -3.5 truncated
    std::vector<int> i32 = {-3, -4, -4, -4, -3, -4, -4, -4}, d32(8);
    f.WarpPerspectiveIntBilinear(i32.data(), 4, 2, d32.data(), 4, 2, 1, Translation(0.5, 0));
    EXPECT_EQ(-3, d32[0]);
}

TEST(WarpPerPixel, FarOutsidePositionsReadTheNearestCorner) {
    CHomographMappingFilter f;
    const int w = 16, h = 12;
    auto src = RandomSamples<uint8_t>(w * h, 0, 255, 77);
    // Translation(-1000, 5000) places every position far to the left and far below, so the
    // expected value is the bottom-left sample.
    const uint8_t corner = src[(h - 1) * w];
    std::vector<uint8_t> dst(w * h);
    // Far beyond one reflection: every form reads inside the image, here its bottom-left corner.
    const CMatrix H = Translation(-1000, 5000);
    for (int rule = 0; rule <= 1; ++rule) {
        f.nBoundaryOption = rule;
        f.WarpPerspectiveByteBicubic(src.data(), w, h, dst.data(), w, h, 1, H);
        for (uint8_t v : dst) ASSERT_EQ(corner, v);
    }
    RunRows(src.data(), w, h, dst.data(), w, h, 1, H);
    for (uint8_t v : dst) ASSERT_EQ(corner, v);
    f.WarpPerspectiveByte(src.data(), w, h, dst.data(), w, h, 1, H);
    for (uint8_t v : dst) ASSERT_EQ(corner, v);
    // Degenerate matrices (W = 0 somewhere, all zeros) give finite reads: the origin sample.
    f.WarpPerspectiveByte(src.data(), w, h, dst.data(), w, h, 1, Mat3(0, 0, 0, 0, 0, 0, 0, 0, 0));
    for (uint8_t v : dst) ASSERT_EQ(src[0], v);
    // Here W = x + y - 5, which is zero along the diagonal x + y = 5 and changes sign across it.
    RunRows(src.data(), w, h, dst.data(), w, h, 1, Mat3(1, 0, 0, 0, 1, 0, 1, 1, -5));
}
