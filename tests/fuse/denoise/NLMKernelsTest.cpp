// Whole-image NLM kernels, row drivers and distance maps against the naive per-pixel reference,
// plus identities (constant images, add-back 16, block rebuild), output set-up and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "MultiFrameDNSTestUtil.h"
#include "NLMReference.h"
#include "tests/CaptureGuard.h"

namespace {

using F = CNLMDNSFilter7x7;
using nlmref::Plane;

// Smooth ramp plus noise, so that many window positions fall within the thresholds.
Plane SmoothPlane(std::mt19937& rng, int w, int h, int dim, int lo, int hi, int noise) {
    Plane p(w, h, dim);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int t = 0; t < dim; ++t) {
                // Each sample follows a pattern step k = (7x + 3y + 11t) mod 29 and base = lo +
                // (hi - lo) * k / 29, so base runs from lo up to 28/29 of the range and never
                // reaches hi before noise is added. Example: lo 0, hi 510, x 1, y 0, t 0 gives k 7
                // and base 3570 / 29 = 123. The 11t term gives each channel its own phase.
                const int base = lo + (hi - lo) * ((x * 7 + y * 3 + t * 11) % 29) / 29;
                // Noise is uniform over -noise .. noise (2 * noise + 1 values from the generator
                // modulo), and the sum is clamped back to [lo, hi]. A plane therefore never leaves
                // the range the caller gives as the filter's maxY. Example: noise 6 gives the 13
                // offsets -6 .. 6.
                p.at(x, y, t) = std::min(hi, std::max(lo, base + (int)(rng() % (2 * noise + 1)) - noise));
            }
    return p;
}

// Copies a reference plane into a 16-bit interleaved image of the same size and channel count,
// with channel t of pixel x at row offset x * dim + t. ASSERT_TRUE in a void helper leaves only
// this helper on failure, so the calling test runs on to its own checks.
void ToImage(const Plane& p, CBasicImageArray<short>& img) {
    ASSERT_TRUE(img.Allocate(p.w, p.h, p.dim));
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            for (int t = 0; t < p.dim; ++t) img.GetRow(y)[(size_t)x * p.dim + t] = (short)p.at(x, y, t);
}

// The inverse of ToImage. Width and height come from the region bounds and the channel count from
// m_nDim, so it reads back what an in-place kernel left in that region.
Plane FromImage(CBasicImageArray<short>& img) {
    Plane p(img.m_nRight - img.m_nLeft, img.m_nBottom - img.m_nTop, img.m_nDim);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            for (int t = 0; t < p.dim; ++t) p.at(x, y, t) = img.GetRow(y)[(size_t)x * p.dim + t];
    return p;
}

// Lays a reference distance image out as the 49-channel map the kernels take. Pixel (x, y) keeps
// its 49 offsets together at x * 49 + k, in the reference's own offset order, and d is indexed
// row-major by y * w + x.
void ToMap(const nlmref::DistImage& d, int w, int h, CBasicImageArray<unsigned short>& map) {
    ASSERT_TRUE(map.Allocate(w, h, 49));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 49; ++k) map.GetRow(y)[(size_t)x * 49 + k] = d[(size_t)y * w + x][k];
}

// Fills a one-channel direction image with random bytes and returns the same bytes. A test can
// then compare the image after a kernel call either with this copy, when the kernel must leave it
// alone, or with a reference's rewrite. EXPECT_TRUE is used here because an ASSERT cannot sit in a
// helper that returns a value.
std::vector<uint8_t> RandomDirMap(std::mt19937& rng, int w, int h, CGrayImage& img) {
    EXPECT_TRUE(img.Allocate(w, h, 1));
    std::vector<uint8_t> v((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.GetRow(y)[x] = v[(size_t)y * w + x] = (uint8_t)rng();
    return v;
}

// Flattens a gray image's region row by row, taking width and height from the region bounds. It is
// used for direction maps, noise maps and gray kernel outputs alike.
std::vector<uint8_t> GrayBytes(CGrayImage& img) {
    std::vector<uint8_t> v;
    for (int y = 0; y < img.m_nBottom - img.m_nTop; ++y)
        for (int x = 0; x < img.m_nRight - img.m_nLeft; ++x) v.push_back(img.GetRow(y)[x]);
    return v;
}

// Randomises the tuning fields that both the kernels and the reference read. The noise table lands
// in 64 .. 263, alpha in 0 .. 128, most coefficients in 0 .. 16 and the direction coefficients in
// 0 .. 32. maxY is stored unchanged so that it matches the sample range of the planes the test
// builds, and noiseScale bounds m_nMaxYNoise to 0 .. noiseScale - 1.
void RandomFilter(std::mt19937& rng, F& f, int maxY, int noiseScale) {
    for (auto& v : f.m_nLumaNoiseTable) v = 64 + (int)(rng() % 200);
    f.m_nMaxYNoise = (int)(rng() % (uint32_t)noiseScale);
    f.m_nAlpha = (int)(rng() % 129);
    f.m_nDirThreCoef = (int)(rng() % 17);
    f.m_bDirSmoothEnable = rng() & 1;
    for (auto& c : f.m_nDirCoef) c = (int)(rng() % 33);
    f.m_nUVWCoef = (int)(rng() % 17);
    // A noise level of 1 .. 40 becomes its reciprocal in units of 32768, by integer division:
    // level 1 gives 32768 and level 40 gives 819.
    f.m_nUVNoiseRecip[0] = 32768 / (1 + (int)(rng() % 40));
    f.m_nUVNoiseRecip[1] = 32768 / (1 + (int)(rng() % 40));
    f.m_nAddBackYCoef = (int)(rng() % 17);
    f.m_nAddBackUVCoef = (int)(rng() % 17);
    f.m_nAddBackHCoef = (int)(rng() % 17);
    f.m_bAddBackLocalGainEnable = rng() & 1;
    f.m_nMaxY = maxY;
    f.m_bRadiusGainEnable = (int)(rng() % 3);
    f.m_nCenterX = (int)(rng() % 40);
    f.m_nCenterY = (int)(rng() % 40);
    f.m_nRadiusT[0] = (int)(rng() % 300);
    // The upper radius threshold is never below the lower one, because it adds 0 .. 599 to it.
    f.m_nRadiusT[1] = f.m_nRadiusT[0] + (int)(rng() % 600);
    for (auto& s : f.m_nRadiusGainSlope) s = (int)(rng() % 200);
    f.m_nR2Shift = (int)(rng() % 3);
}

struct Size {
    int w, h;
};
// 4x4 is the smallest region the map kernels accept, since the refusals test rejects anything
// below 4x4. 5x7 is odd in both directions. 37x23 is wide enough that one test requires the output
// to differ from the input.
const Size kSizes[] = {{4, 4}, {5, 7}, {37, 23}};

// Runs the in-place map kernel against the reference for every size, 1 .. 3 channels and shifts 0
// .. 2. The sample range scales with the shift: shift 2 gives samples of -160 .. 1020 with noise
// of ±24, and m_nMaxY 1020. Distances use a radius-3 window over the first channel only, with
// squares shifted by the same shift and the ring border rule.
TEST(NLMKernels, YUV16MapEqualsReference) {
    std::mt19937 rng(31);
    for (const Size& s : kSizes)
        for (int dim = 1; dim <= 3; ++dim)
            for (int shift = 0; shift <= 2; ++shift) {
                F f;
                RandomFilter(rng, f, 255 << shift, 4000);
                const Plane p = SmoothPlane(rng, s.w, s.h, dim, -(40 << shift), 255 << shift, 6 << shift);
                const nlmref::DistImage dist = nlmref::AllDistances(p, 3, 1, shift, nlmref::Border::Ring);
                CBasicImageArray<short> img;
                ToImage(p, img);
                CBasicImageArray<unsigned short> map;
                ToMap(dist, s.w, s.h, map);
                CGrayImage dirImg;
                std::vector<uint8_t> dir = RandomDirMap(rng, s.w, s.h, dirImg);
                // The reference runs on a copy taken before the kernel call, so both start from
                // the same settings whatever either one writes into its filter object.
                F ref = f;
                const Plane expect = nlmref::RefYUV16Map(ref, p, dist, dir, shift);
                ASSERT_TRUE(f.DNSYUV16Image2D_Map(img, map, dirImg, shift));
                const Plane got = FromImage(img);
                ASSERT_EQ(got.v, expect.v) << s.w << "x" << s.h << " dim " << dim << " shift " << shift;
                // The 2-D map kernel must leave the direction codes exactly as they were.
                ASSERT_EQ(GrayBytes(dirImg), dir);
                // Only the 37x23 case checks for a change. The smaller regions with random
                // thresholds are not required to differ from their input.
                if (s.w == 37) {
                    EXPECT_NE(got.v, p.v);  // the kernel does filter
                }
            }
}

// Checks the kernels that rebuild a low band plus a three-channel H plane into an output twice the
// size: a Y plane of 2w x 2h, and a UV plane of h rows of 2w bytes. Trial 1 uses a one-channel
// main plane and the other two trials use three channels.
TEST(NLMKernels, BlockKernelsEqualReference) {
    std::mt19937 rng(32);
    for (const Size& s : kSizes)
        for (int trial = 0; trial < 3; ++trial) {
            const int dim = trial == 1 ? 1 : 3;
            F f;
            RandomFilter(rng, f, 510, 3000);
            const Plane main = SmoothPlane(rng, s.w, s.h, dim, 0, 510, 8);
            // The H plane always has three channels in -40 .. 40, whatever the main plane's
            // channel count.
            Plane hp = SmoothPlane(rng, s.w, s.h, 3, -40, 40, 6);
            CBasicImageArray<short> mainImg, hImg;
            ToImage(main, mainImg);
            ToImage(hp, hImg);
            CGrayImage dirImg;
            const std::vector<uint8_t> dir = RandomDirMap(rng, s.w, s.h, dirImg);
            // 7x7 map kernels, Y, U, V with H.
            const nlmref::DistImage dist = nlmref::AllDistances(main, 3, 1, 1, nlmref::Border::Ring);
            CBasicImageArray<unsigned short> map;
            ToMap(dist, s.w, s.h, map);
            {
                F ref = f;
                const nlmref::BlockOut e = nlmref::RefBlockKernel(ref, main, hp, dist, dir, 3, false, false, nullptr);
                CYUV420Image out;
                ASSERT_TRUE(f.DNSYUVH16Image2D_Map(mainImg, hImg, map, dirImg, out));
                for (int y = 0; y < 2 * s.h; ++y)
                    for (int x = 0; x < 2 * s.w; ++x)
                        ASSERT_EQ(out.m_pY[(size_t)y * out.m_nYStride + x], e.y[(size_t)y * 2 * s.w + x]) << x << "," << y;
                for (int y = 0; y < s.h; ++y)
                    for (int x = 0; x < 2 * s.w; ++x)
                        ASSERT_EQ(out.m_pUV[(size_t)y * out.m_nUVStride + x], dim == 3 ? e.uv[(size_t)y * 2 * s.w + x] : 128);
                ASSERT_EQ(GrayBytes(dirImg), dir);
            }
            // 7x7 Y and H map kernel into a gray image.
            if (dim == 1) {
                F ref = f;
                // The gray output has the same 2w x 2h bytes as the Y plane of the YUV kernel, so
                // the same reference Y plane applies to it.
                const nlmref::BlockOut e = nlmref::RefBlockKernel(ref, main, hp, dist, dir, 3, false, false, nullptr);
                CGrayImage out;
                ASSERT_TRUE(f.DNSYH16Image2D_Map(mainImg, hImg, map, dirImg, out));
                ASSERT_EQ(GrayBytes(out), e.y);
            }
            // 5x5 Y, U, V with H kernel computing its own distances.
            if (dim == 3)
                for (int hc : {0, 8, 16, 40}) {
                    CMultiChannelImage m3;
                    ToImage(main, m3);
                    // m_nMaxValue is kept equal to m_nMaxY, so the kernel and the reference see
                    // one range whichever of the two fields the kernel reads.
                    m3.m_nMaxValue = f.m_nMaxY;
                    F ref = f;
                    const nlmref::DistImage d5 = nlmref::DistancesYH(main, hp, hc, 2);
                    const nlmref::BlockOut e = nlmref::RefBlockKernel(ref, main, hp, d5, dir, 2, true, false, nullptr);
                    CYUV420Image out;
                    ASSERT_TRUE(f.DNSYUVH16Image2D_5x5(m3, hImg, dirImg, out, hc));
                    for (int y = 0; y < 2 * s.h; ++y)
                        for (int x = 0; x < 2 * s.w; ++x)
                            ASSERT_EQ(out.m_pY[(size_t)y * out.m_nYStride + x], e.y[(size_t)y * 2 * s.w + x])
                                << s.w << "x" << s.h << " hc " << hc << " at " << x << "," << y;
                    for (int y = 0; y < s.h; ++y)
                        for (int x = 0; x < 2 * s.w; ++x)
                            ASSERT_EQ(out.m_pUV[(size_t)y * out.m_nUVStride + x], e.uv[(size_t)y * 2 * s.w + x]);
                }
        }
}

// Drives the 5x5 Y+H row function one source row at a time. Each call gets five mirrored main
// rows, five mirrored H rows of three samples per pixel, that row's distances laid end to end
// pixel by pixel, the direction row, and two output rows 2y and 2y + 1 of 2w bytes each. The last
// argument is the first output row index.
TEST(NLMKernels, YH5x5RowDriverEqualsReference) {
    std::mt19937 rng(33);
    for (Size s : {Size{3, 3}, Size{37, 23}})
        for (int radius : {0, 1}) {
            F f;
            RandomFilter(rng, f, 510, 3000);
            // The radial gain is off and then on. When it is on, the reference rewrites refDir and
            // the row function must rewrite dir in the same way.
            f.m_bRadiusGainEnable = radius;
            const Plane main = SmoothPlane(rng, s.w, s.h, 1, 0, 510, 8);
            const Plane hp = SmoothPlane(rng, s.w, s.h, 3, -40, 40, 6);
            const nlmref::DistImage dist = nlmref::AllDistances(main, 2, 1, 1, nlmref::Border::Ring);
            std::vector<uint8_t> dir((size_t)s.w * s.h);
            for (auto& v : dir) v = (uint8_t)rng();
            std::vector<uint8_t> refDir = dir;
            F ref = f;
            const nlmref::BlockOut e = nlmref::RefBlockKernel(ref, main, hp, dist, dir, 2, false, true, &refDir);
            std::vector<int16_t> m16(main.v.begin(), main.v.end()), h16(hp.v.begin(), hp.v.end());
            std::vector<uint8_t> outY((size_t)4 * s.w * s.h);
            for (int y = 0; y < s.h; ++y) {
                const int16_t* rows[5];
                const int16_t* hrows[5];
                for (int d = -2; d <= 2; ++d) {
                    // Mirror maps rows above the top and below the bottom back inside 0 .. h - 1.
                    // Main rows are w samples apart and H rows are 3w samples apart.
                    rows[d + 2] = m16.data() + (size_t)nlmref::Mirror(y + d, s.h) * s.w;
                    hrows[d + 2] = h16.data() + (size_t)nlmref::Mirror(y + d, s.h) * s.w * 3;
                }
                std::vector<uint16_t> drow;
                // drow holds every pixel's reference distances in turn, which is the per-row
                // layout the row function reads.
                for (int x = 0; x < s.w; ++x) drow.insert(drow.end(), dist[(size_t)y * s.w + x].begin(), dist[(size_t)y * s.w + x].end());
                uint8_t* oy[2] = {outY.data() + (size_t)(2 * y) * 2 * s.w, outY.data() + (size_t)(2 * y + 1) * 2 * s.w};
                // dir is passed row by row as a writable pointer, so any code rewrite lands in the
                // shared vector that is compared with refDir afterwards.
                f.DNSYH16Image2D_5x5Rows(rows, hrows, drow.data(), dir.data() + (size_t)y * s.w, oy, s.w, 2 * y);
            }
            ASSERT_EQ(outY, e.y);
            ASSERT_EQ(dir, refDir);
        }
}

// Tests the 8-bit luma kernel on a semi-planar Y plane. The first pass goes through the wrapper,
// which builds its own map with the map border rule; the second pass calls the kernel directly
// with a map built by the ring rule.
TEST(NLMKernels, LumaMapKernelEqualsReference) {
    std::mt19937 rng(34);
    for (const Size& s : kSizes) {
        F f;
        RandomFilter(rng, f, 255, 400);
        const Plane p = SmoothPlane(rng, s.w, s.h, 1, 0, 255, 6);
        CYUV420Image img;
        ASSERT_TRUE(img.AllocateSemiPlanar(s.w, s.h));
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) img.m_pY[(size_t)y * img.m_nYStride + x] = (uint8_t)p.at(x, y, 0);
        CGrayImage dirImg;
        const std::vector<uint8_t> dir = RandomDirMap(rng, s.w, s.h, dirImg);
        auto yBytes = [&] {
            std::vector<uint8_t> v;
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) v.push_back(img.m_pY[(size_t)y * img.m_nYStride + x]);
            return v;
        };
        // Through the wrapper: the map it builds uses the map border rule.
        {
            F ref = f;
            // The reference settings mirror the wrapper's arguments (3, 120, 70, 5) and a maxY of
            // 255, which the wrapper prints and the test checks afterwards.
            ref.m_nMinYNoise = 3;
            ref.m_nMaxYNoise = 120;
            ref.m_nAlpha = 70;
            ref.m_nAddBackYCoef = 5;
            ref.m_nMaxY = 255;
            const std::vector<uint8_t> e =
                nlmref::RefYMap(ref, p, nlmref::AllDistances(p, 3, 1, 0, nlmref::Border::Map), dir);
            // Captures stdout, because the wrapper prints one settings line whose exact text is
            // checked.
            xlqtest::StdoutCapture capture1;
            ASSERT_TRUE(f.RunDNSYImage2D_Map(img, dirImg, 3, 120, 70, 5));
            EXPECT_EQ(capture1.Take(), "MinYNoise=3 MaxYNoise=120 Alpha=70 AddBackYCoef=5\n");
            ASSERT_EQ(yBytes(), e);
            EXPECT_EQ(f.m_nMaxY, 255);
        }
        // Directly with a map built by the ring rule.
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) img.m_pY[(size_t)y * img.m_nYStride + x] = (uint8_t)p.at(x, y, 0);
        const nlmref::DistImage dist = nlmref::AllDistances(p, 3, 1, 0, nlmref::Border::Ring);
        CBasicImageArray<unsigned short> map;
        ToMap(dist, s.w, s.h, map);
        F ref = f;
        // The direct call uses whatever map it is given, so a ring-rule map must give the
        // ring-rule reference result.
        const std::vector<uint8_t> e = nlmref::RefYMap(ref, p, dist, dir);
        ASSERT_TRUE(f.DNSYImage2D_Map(img, map, dirImg));
        ASSERT_EQ(yBytes(), e);
    }
}


// Fusion tuning: the noise threshold falls in -10 .. 139, overlapping the noise map's 0 .. 139, so
// pixels land on both sides of it. The ghost add-backs fall in 0 .. 16.
void FusionParams(std::mt19937& rng, F& f) {
    f.m_nFusionMaxYNoise = (int)(rng() % 3000);
    f.m_nNoiseCoefThre = (int)(rng() % 150) - 10;
    for (auto& g : f.m_nGhostAddBack) g = (int)(rng() % 17);
}

// The noise map holds values 0 .. 139, and the returned copy lets the test check that the kernels
// leave it untouched.
std::vector<uint8_t> RandomNoiseMap(std::mt19937& rng, int w, int h, CGrayImage& img) {
    EXPECT_TRUE(img.Allocate(w, h, 1));
    std::vector<uint8_t> v((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.GetRow(y)[x] = v[(size_t)y * w + x] = (uint8_t)(rng() % 140);
    return v;
}

// Reads the Y plane of a w2 x h2 output, skipping any stride padding beyond w2.
std::vector<uint8_t> YPlaneBytes(const CYUV420Image& out, int w2, int h2) {
    std::vector<uint8_t> v;
    for (int y = 0; y < h2; ++y)
        for (int x = 0; x < w2; ++x) v.push_back(out.m_pY[(size_t)y * out.m_nYStride + x]);
    return v;
}
// Reads h rows of w2 bytes from the interleaved UV plane. For a 2w x 2h output that is h rows of w
// chroma pairs.
std::vector<uint8_t> UVPlaneBytes(const CYUV420Image& out, int w2, int h) {
    std::vector<uint8_t> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w2; ++x) v.push_back(out.m_pUV[(size_t)y * out.m_nUVStride + x]);
    return v;
}

// The in-place YUV16 kernel takes no map, so it computes its own distances. It must equal the map
// reference fed with ring-border distances.
TEST(NLMRingKernels, InPlaceYUV16EqualsReference) {
    std::mt19937 rng(41);
    // 300 x 6: rows longer than the pixel runs of the row-wide form. outside: settings beyond its
    // range (negative direction coefficient, chroma mix above 16), which the per-pixel form runs.
    for (bool outside : {false, true})
        for (Size s : {Size{4, 5}, Size{5, 7}, Size{37, 23}, Size{300, 6}})
            for (int dim = 1; dim <= 3; ++dim)
                for (int shift = 0; shift <= 2; ++shift) {
                    F f;
                    RandomFilter(rng, f, 255 << shift, 4000);
                    if (outside) {
                        // A direction coefficient of -3 and a chroma mix of 17 lie outside
                        // RandomFilter's 0 .. 32 and 0 .. 16 ranges.
                        f.m_nDirCoef[2] = -3;
                        f.m_nUVWCoef = 17;
                    }
                    const Plane p = SmoothPlane(rng, s.w, s.h, dim, -(40 << shift), 255 << shift, 6 << shift);
                    CBasicImageArray<short> img;
                    ToImage(p, img);
                    CGrayImage dirImg;
                    std::vector<uint8_t> dir = RandomDirMap(rng, s.w, s.h, dirImg);
                    F ref = f;
                    const Plane expect = nlmref::RefYUV16Map(
                        ref, p, nlmref::AllDistances(p, 3, 1, shift, nlmref::Border::Ring), dir, shift);
                    ASSERT_TRUE(f.DNSYUV16Image2D(img, dirImg, shift));
                    ASSERT_EQ(FromImage(img).v, expect.v) << s.w << "x" << s.h << " dim " << dim << " shift " << shift;
                    ASSERT_EQ(GrayBytes(dirImg), dir);
                }
}

// The YH kernels without a map must match the reference fed DistancesYH with the same hc, at
// radius 3 for the 7x7 forms and radius 2 for the 5x5 form.
TEST(NLMRingKernels, YHKernelsEqualReference) {
    std::mt19937 rng(42);
    for (Size s : {Size{4, 5}, Size{5, 6}, Size{37, 23}})
        for (int dim : {1, 3})
            for (int hc : {0, 16, 40}) {
                F f;
                RandomFilter(rng, f, 510, 3000);
                const Plane main = SmoothPlane(rng, s.w, s.h, dim, 0, 510, 8);
                const Plane hp = SmoothPlane(rng, s.w, s.h, 3, -40, 40, 6);
                CBasicImageArray<short> mi, hi;
                ToImage(main, mi);
                ToImage(hp, hi);
                CGrayImage dirImg;
                const std::vector<uint8_t> dir = RandomDirMap(rng, s.w, s.h, dirImg);
                const nlmref::DistImage d7 = nlmref::DistancesYH(main, hp, hc, 3);
                {
                    F ref = f;
                    const nlmref::BlockOut e = nlmref::RefBlockKernel(ref, main, hp, d7, dir, 3, false, false, nullptr);
                    CYUV420Image out;
                    ASSERT_TRUE(f.DNSYUVH16Image2D(mi, hi, dirImg, out, hc));
                    ASSERT_EQ(YPlaneBytes(out, 2 * s.w, 2 * s.h), e.y) << s.w << " dim " << dim << " hc " << hc;
                    const std::vector<uint8_t> uv = UVPlaneBytes(out, 2 * s.w, s.h);
                    // A one-channel main plane must leave 128 in every UV byte.
                    ASSERT_EQ(uv, dim == 3 ? e.uv : std::vector<uint8_t>(uv.size(), 128));
                }
                if (dim == 1) {
                    F ref = f;
                    const nlmref::BlockOut e = nlmref::RefBlockKernel(ref, main, hp, d7, dir, 3, false, false, nullptr);
                    CGrayImage out;
                    ASSERT_TRUE(f.DNSYH16Image2D(mi, hi, dirImg, out, hc));
                    ASSERT_EQ(GrayBytes(out), e.y);
                    // 5x5: the direction map takes the new codes when the radial gain is on.
                    F ref5 = f;
                    std::vector<uint8_t> refDir = dir;
                    const nlmref::BlockOut e5 = nlmref::RefBlockKernel(ref5, main, hp, nlmref::DistancesYH(main, hp, hc, 2),
                                                                       dir, 2, false, true, &refDir);
                    CGrayImage out5;
                    ASSERT_TRUE(f.DNSYH16Image2D_5x5(mi, hi, dirImg, out5, hc));
                    ASSERT_EQ(GrayBytes(out5), e5.y);
                    ASSERT_EQ(GrayBytes(dirImg), refDir);
                    // After the 5x5 call has rewritten the direction codes, the original codes are
                    // copied back into the direction image row by row.
                    for (int y = 0; y < s.h; ++y) memcpy(dirImg.GetRow(y), dir.data() + (size_t)y * s.w, (size_t)s.w);
                }
            }
}

// The after-fusion kernels also read a noise map, and the reference gets the same noise bytes. The
// map form, fed d7 as its map, must reproduce the Y plane of the form that computes its own
// distances.
TEST(NLMRingKernels, AfterFusionKernelsEqualReference) {
    std::mt19937 rng(43);
    // outside: settings beyond the range of the row-wide form (negative direction coefficient,
    // chroma mix above 16), which the per-pixel form runs.
    for (bool outside : {false, true})
        for (Size s : {Size{4, 5}, Size{37, 23}, Size{300, 6}})
            for (int dim : {1, 3})
                for (int hc : {0, 24}) {
                    F f;
                    RandomFilter(rng, f, 510, 3000);
                    FusionParams(rng, f);
                    if (outside) {
                        f.m_nDirCoef[1] = -7;
                        f.m_nUVWCoef = 20;
                    }
                    const Plane main = SmoothPlane(rng, s.w, s.h, dim, 0, 510, 8);
                    const Plane hp = SmoothPlane(rng, s.w, s.h, 3, -40, 40, 6);
                    CBasicImageArray<short> mi, hi;
                    ToImage(main, mi);
                    ToImage(hp, hi);
                    CGrayImage dirImg, noiseImg;
                    const std::vector<uint8_t> dir = RandomDirMap(rng, s.w, s.h, dirImg);
                    const std::vector<uint8_t> noise = RandomNoiseMap(rng, s.w, s.h, noiseImg);
                    const nlmref::DistImage d7 = nlmref::DistancesYH(main, hp, hc, 3);
                    F ref = f;
                    const nlmref::BlockOut e =
                        nlmref::RefBlockKernel(ref, main, hp, d7, dir, 3, true, false, nullptr, &noise);
                    CYUV420Image out;
                    ASSERT_TRUE(f.DNSYUVH16Image3D(mi, hi, dirImg, noiseImg, out, hc));
                    ASSERT_EQ(YPlaneBytes(out, 2 * s.w, 2 * s.h), e.y) << s.w << " dim " << dim << " hc " << hc;
                    if (dim == 3) {
                        ASSERT_EQ(UVPlaneBytes(out, 2 * s.w, s.h), e.uv);
                    }
                    // Unlike the 5x5 rows, the 3-D 7x7 kernel leaves the direction codes as they
                    // were.
                    ASSERT_EQ(GrayBytes(dirImg), dir);
                    CBasicImageArray<unsigned short> map;
                    ToMap(d7, s.w, s.h, map);
                    CYUV420Image outMap;
                    ASSERT_TRUE(f.DNSYUVH16Image3D_Map(mi, hi, map, dirImg, noiseImg, outMap));
                    // Only the Y plane of the map form is compared.
                    ASSERT_EQ(YPlaneBytes(outMap, 2 * s.w, 2 * s.h), e.y);
                }
}

// The 5x5 rows after fusion rewrite the direction codes themselves.
TEST(NLMRingKernels, AfterFusion5x5RowsEqualReference) {
    // Row-by-row driving of the 5x5 after-fusion functions, for one-channel and three-channel main
    // planes, with the noise row passed next to the direction row.
    std::mt19937 rng(44);
    for (Size s : {Size{3, 3}, Size{37, 23}})
        for (int dim : {1, 3}) {
            F f;
            RandomFilter(rng, f, 510, 3000);
            FusionParams(rng, f);
            const Plane main = SmoothPlane(rng, s.w, s.h, dim, 0, 510, 8);
            const Plane hp = SmoothPlane(rng, s.w, s.h, 3, -40, 40, 6);
            const nlmref::DistImage dist = nlmref::DistancesYH(main, hp, 0, 2);
            std::vector<uint8_t> dir((size_t)s.w * s.h), noise((size_t)s.w * s.h);
            for (auto& v : dir) v = (uint8_t)rng();
            for (auto& v : noise) v = (uint8_t)(rng() % 140);
            std::vector<uint8_t> refDir = dir;
            F ref = f;
            const nlmref::BlockOut e = nlmref::RefBlockKernel(ref, main, hp, dist, dir, 2, true, true, &refDir, &noise);
            std::vector<int16_t> m16(main.v.begin(), main.v.end()), h16(hp.v.begin(), hp.v.end());
            std::vector<uint8_t> outY((size_t)4 * s.w * s.h), outUV((size_t)2 * s.w * s.h);
            for (int y = 0; y < s.h; ++y) {
                const int16_t* rows[5];
                const int16_t* hrows[5];
                for (int d = -2; d <= 2; ++d) {
                    // Main rows are w * dim samples apart and H rows are w * 3 apart, because H
                    // always interleaves three channels.
                    rows[d + 2] = m16.data() + (size_t)nlmref::Mirror(y + d, s.h) * s.w * dim;
                    hrows[d + 2] = h16.data() + (size_t)nlmref::Mirror(y + d, s.h) * s.w * 3;
                }
                std::vector<uint16_t> drow;
                for (int x = 0; x < s.w; ++x)
                    drow.insert(drow.end(), dist[(size_t)y * s.w + x].begin(), dist[(size_t)y * s.w + x].end());
                uint8_t* oy[2] = {outY.data() + (size_t)(2 * y) * 2 * s.w, outY.data() + (size_t)(2 * y + 1) * 2 * s.w};
                uint8_t* dr = dir.data() + (size_t)y * s.w;
                const uint8_t* nr = noise.data() + (size_t)y * s.w;
                if (dim == 3)
                    f.DNSYUVH16Image3D_5x5Rows(rows, hrows, drow.data(), dr, nr, oy, outUV.data() + (size_t)y * 2 * s.w, s.w, 2 * y);
                else
                    f.DNSYH16Image3D_5x5Rows(rows, hrows, drow.data(), dr, nr, oy, outUV.data() + (size_t)y * 2 * s.w, 1, s.w, 2 * y);
            }
            ASSERT_EQ(outY, e.y);
            if (dim == 3) {
                ASSERT_EQ(outUV, e.uv);
            }
            ASSERT_EQ(dir, refDir);
        }
}


// Four in-place forms: mode 0 is the plain 3-D kernel, mode 1 the luma add-back form, mode 2 the
// distance-map form, and mode 3 separate Y and UV images (three channels only).
TEST(NLMRingKernels, InPlaceAfterFusionEqualReference) {
    std::mt19937 rng(45);
    // One to six interleaved channels: the fusion stage denoises its six-channel level 0 (low band and
    // detail side by side) in place.
    for (Size s : {Size{4, 5}, Size{37, 23}})
        for (int dim = 1; dim <= 6; ++dim)
            for (int mode = 0; mode < 4; ++mode) {
                if (mode == 3 && dim != 3) continue;
                if (mode == 2 && dim > 3) continue;  // the distance-map form takes 1 to 3 channels
                // The shift varies with the combination. For example, dim 4 mode 0 gives 1, dim 4
                // mode 1 gives 2, and dim 5 mode 1 gives 0.
                const int shift = (dim + mode) % 3;
                F f;
                RandomFilter(rng, f, 255 << shift, 4000);
                FusionParams(rng, f);
                const Plane p = SmoothPlane(rng, s.w, s.h, dim, -(40 << shift), 255 << shift, 6 << shift);
                CBasicImageArray<short> img;
                ToImage(p, img);
                CGrayImage dirImg, noiseImg;
                std::vector<uint8_t> dir = RandomDirMap(rng, s.w, s.h, dirImg);
                const std::vector<uint8_t> noise = RandomNoiseMap(rng, s.w, s.h, noiseImg);
                const nlmref::DistImage dist = nlmref::AllDistances(p, 3, 1, shift, nlmref::Border::Ring);
                F ref = f;
                // The last flag turns on the reference's luma add-back path, only for mode 1.
                const Plane expect = nlmref::RefYUV16Map(ref, p, dist, dir, shift, &noise, mode == 1);
                if (mode == 0) {
                    ASSERT_TRUE(f.DNSYUV16Image3D(img, dirImg, noiseImg, shift));
                } else if (mode == 1) {
                    ASSERT_TRUE(f.DNSYUV16Image3D_LumaAddBack(img, dirImg, noiseImg, shift));
                } else if (mode == 2) {
                    CBasicImageArray<unsigned short> map;
                    ToMap(dist, s.w, s.h, map);
                    ASSERT_TRUE(f.DNSYUV16Image3D_Map(img, map, dirImg, noiseImg, shift));
                } else {
                    if (dim != 3) continue;
                    // Separate Y and UV images.
                    Plane yp(s.w, s.h, 1), uvp(s.w, s.h, 2);
                    for (int i = 0; i < s.w * s.h; ++i) {
                        yp.v[i] = p.v[(size_t)i * 3];
                        uvp.v[(size_t)i * 2] = p.v[(size_t)i * 3 + 1];
                        uvp.v[(size_t)i * 2 + 1] = p.v[(size_t)i * 3 + 2];
                    }
                    CBasicImageArray<short> yi, uvi;
                    ToImage(yp, yi);
                    ToImage(uvp, uvi);
                    ASSERT_TRUE(f.DNSYUV16Image3D_L(yi, uvi, dirImg, noiseImg, shift));
                    const Plane gy = FromImage(yi), guv = FromImage(uvi);
                    // Each split output is checked against the matching channel of the interleaved
                    // expectation.
                    for (int i = 0; i < s.w * s.h; ++i) {
                        ASSERT_EQ(gy.v[i], expect.v[(size_t)i * 3]);
                        ASSERT_EQ(guv.v[(size_t)i * 2], expect.v[(size_t)i * 3 + 1]);
                        ASSERT_EQ(guv.v[(size_t)i * 2 + 1], expect.v[(size_t)i * 3 + 2]);
                    }
                    ASSERT_EQ(GrayBytes(dirImg), dir);
                    // Skips the interleaved check below, because in this mode img itself was never
                    // passed to a kernel.
                    continue;
                }
                ASSERT_EQ(FromImage(img).v, expect.v) << s.w << " dim " << dim << " mode " << mode;
                ASSERT_EQ(GrayBytes(dirImg), dir);
            }
}

// The luma after-fusion wrapper builds its maps with the map border rule and scales its noise
// limits by a factor given in sixteenths.
TEST(NLMRingKernels, LumaAfterFusionThroughMaps) {
    std::mt19937 rng(46);
    for (Size s : {Size{4, 4}, Size{37, 23}}) {
        F f;
        RandomFilter(rng, f, 255, 400);
        FusionParams(rng, f);
        f.m_nGhostAddBack[0] = 9;
        const Plane p = SmoothPlane(rng, s.w, s.h, 1, 0, 255, 6);
        CYUV420Image img;
        ASSERT_TRUE(img.AllocateSemiPlanar(s.w, s.h));
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) img.m_pY[(size_t)y * img.m_nYStride + x] = (uint8_t)p.at(x, y, 0);
        CGrayImage dirImg, noiseImg;
        const std::vector<uint8_t> dir = RandomDirMap(rng, s.w, s.h, dirImg);
        const std::vector<uint8_t> noise = RandomNoiseMap(rng, s.w, s.h, noiseImg);
        F ref = f;
        ref.m_nMaxY = 255;
        ref.m_nMinYNoise = 4;
        ref.m_nMaxYNoise = 90;
        // The factor 24 scales both noise limits by 24/16 with rounding: (4 * 24 + 8) >> 4 = 6,
        // and (90 * 24 + 8) >> 4 = 2168 / 16 truncated = 135.
        ref.m_nFusionMinYNoise = (4 * 24 + 8) >> 4;
        ref.m_nFusionMaxYNoise = (90 * 24 + 8) >> 4;
        ref.m_nAlpha = 50;
        ref.m_nAddBackYCoef = 6;
        const std::vector<uint8_t> e =
            nlmref::RefYMap(ref, p, nlmref::AllDistances(p, 3, 1, 0, nlmref::Border::Map), dir, &noise);
        xlqtest::StdoutCapture capture2;
        ASSERT_TRUE(f.RunDNSYImage3D_Map(img, dirImg, noiseImg, 4, 90, 24, 50, 6));
        EXPECT_EQ(capture2.Take(),
                  "MinYNoise=4 MaxYNoise=90 Alpha=50 AddBackYCoef=6 GhostAddBack=6\n");
        std::vector<uint8_t> got;
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) got.push_back(img.m_pY[(size_t)y * img.m_nYStride + x]);
        ASSERT_EQ(got, e);
        ASSERT_EQ(GrayBytes(dirImg), dir);
        // After the call the filter keeps the scaled fusion maximum, 135.
        EXPECT_EQ(f.m_nFusionMaxYNoise, (90 * 24 + 8) >> 4);
    }
}

// Identities that hold for any settings, or for the particular settings chosen here.
TEST(NLMKernels, Identities) {
    std::mt19937 rng(35);
    // Constant image: unchanged whatever the parameters.
    {
        F f;
        RandomFilter(rng, f, 1020, 4000);
        Plane p(9, 6, 3);
        // Channel 0 is 700 and the other channels are -30. Shift 2 allows samples up to 1020.
        for (size_t i = 0; i < p.v.size(); ++i) p.v[i] = (i % 3) == 0 ? 700 : -30;
        CBasicImageArray<short> img;
        ToImage(p, img);
        CBasicImageArray<unsigned short> map;
        // A constant plane gives zero for every patch distance.
        ToMap(nlmref::AllDistances(p, 3, 1, 2, nlmref::Border::Ring), 9, 6, map);
        CGrayImage dirImg;
        RandomDirMap(rng, 9, 6, dirImg);
        ASSERT_TRUE(f.DNSYUV16Image2D_Map(img, map, dirImg, 2));
        EXPECT_EQ(FromImage(img).v, p.v);
    }
    // Add-back 16 returns the input; zero noise on patches that all differ by more than 8 too.
    for (int mode = 0; mode < 2; ++mode) {
        F f;
        if (mode == 0) {
            RandomFilter(rng, f, 255, 4000);
            f.m_nAddBackYCoef = 16;
            f.m_bAddBackLocalGainEnable = false;
        } else {
            f.m_nAddBackYCoef = 0;
        }
        CYUV420Image img;
        ASSERT_TRUE(img.AllocateSemiPlanar(11, 8));
        std::vector<uint8_t> in;
        // Input bytes are multiples of 20 in 0 .. 220.
        for (int i = 0; i < 88; ++i) in.push_back((uint8_t)(20 * (rng() % 12)));
        for (int y = 0; y < 8; ++y) memcpy(img.m_pY + (size_t)y * img.m_nYStride, in.data() + y * 11, 11);
        // Make every patch distance of a non-centre offset exceed 8: strictly alternating rows.
        if (mode == 1)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 11; ++x) img.m_pY[(size_t)y * img.m_nYStride + x] = in[y * 11 + x] = (uint8_t)((x * 37 + y * 101) % 251);
        CGrayImage dirImg;
        RandomDirMap(rng, 11, 8, dirImg);
        xlqtest::StdoutCapture capture3;
        // The wrapper is called with the filter's own values, plus a minimum noise of 0.
        ASSERT_TRUE(f.RunDNSYImage2D_Map(img, dirImg, 0, f.m_nMaxYNoise, f.m_nAlpha, f.m_nAddBackYCoef));
        // The printed settings line is discarded here.
        capture3.Take();
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 11; ++x) ASSERT_EQ(img.m_pY[(size_t)y * img.m_nYStride + x], in[y * 11 + x]) << mode;
    }
    // Y and H with add-backs 16 (and ghost add-backs irrelevant) rebuild blocks exactly; the
    // block L 201, H 10, -4, 2 gives 105, 107 over 93, 99.
    {
        const int w = 6, h = 5;
        // full is the expected 2w x 2h output. The L and H planes are derived from it block by
        // block.
        std::vector<uint8_t> full((size_t)4 * w * h);
        for (auto& v : full) v = (uint8_t)rng();
        Plane L(w, h, 1), H(w, h, 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* a = &full[(size_t)(2 * y) * 2 * w + 2 * x];
                uint8_t* c = &full[(size_t)(2 * y + 1) * 2 * w + 2 * x];
                // Flipping the low bit of D makes A + B + C + D even. A + B - C - D, A - B + C - D
                // and A - B - C + D differ from that sum by twice a sum of two samples, so all
                // four are even and every /2 is exact.
                if ((a[0] + a[1] + c[0] + c[1]) & 1) c[1] ^= 1;
                const int A = a[0], B = a[1], C = c[0], D = c[1];
                L.at(x, y, 0) = (A + B + C + D) / 2;
                H.at(x, y, 0) = (A + B - C - D) / 2;
                H.at(x, y, 1) = (A - B + C - D) / 2;
                H.at(x, y, 2) = (A - B - C + D) / 2;
            }
        // Block (0, 0) gets an odd L. The expected bytes are consistent with half-sums rounded up:
        // (201 + 10 - 4 + 2) / 2 = 104.5 gives 105, (201 + 10 + 4 - 2) / 2 = 106.5 gives 107, (201
        // - 10 - 4 - 2) / 2 = 92.5 gives 93, and (201 - 10 + 4 + 2) / 2 = 98.5 gives 99.
        L.at(0, 0, 0) = 201;
        H.at(0, 0, 0) = 10;
        H.at(0, 0, 1) = -4;
        H.at(0, 0, 2) = 2;
        full[0] = 105;
        full[1] = 107;
        full[2 * w] = 93;
        full[2 * w + 1] = 99;
        F f;
        RandomFilter(rng, f, 510, 3000);
        // Both add-backs are 16 and the local gain is off, so filtering must not change the
        // rebuilt blocks.
        f.m_nAddBackYCoef = f.m_nAddBackHCoef = 16;
        f.m_bAddBackLocalGainEnable = false;
        CBasicImageArray<short> li, hi;
        ToImage(L, li);
        ToImage(H, hi);
        CBasicImageArray<unsigned short> map;
        // Distances are taken from L with shift 1, which matches the 510 maxY.
        ToMap(nlmref::AllDistances(L, 3, 1, 1, nlmref::Border::Ring), w, h, map);
        CGrayImage dirImg;
        RandomDirMap(rng, w, h, dirImg);
        CGrayImage out;
        ASSERT_TRUE(f.DNSYH16Image2D_Map(li, hi, map, dirImg, out));
        EXPECT_EQ(GrayBytes(out), full);
        CYUV420Image yuv;
        ASSERT_TRUE(f.DNSYUVH16Image2D_Map(li, hi, map, dirImg, yuv));
        for (int y = 0; y < 2 * h; ++y)
            for (int x = 0; x < 2 * w; ++x) ASSERT_EQ(yuv.m_pY[(size_t)y * yuv.m_nYStride + x], full[(size_t)y * 2 * w + x]);
    }
}

// Distance map of the w x h region at (left, top) of a one-channel image of imageW x imageH
// samples, squares shifted right by `shift`, computed directly from the builders' rules: window
// row y + dy of the region reflected about the region's edge rows (once, without repeating them),
// limited to the image's rows 0 .. imageH - 1 and read at top + that row, kept inside the image;
// columns reflected inside the region; the 3x3 patch mean with patch rows and columns clamped to
// the region.
std::vector<uint16_t> RegionMapReference(const std::vector<int>& img, int imageW, int imageH, int left, int top, int w,
                                         int h, int shift) {
    // Mirrors across an edge without repeating the edge sample. For n 5: -1 gives 1, -3 gives 3, 5
    // gives 3 and 7 gives 1. The result is in range only for overshoots up to n - 1.
    auto reflect = [](int j, int n) { return j < 0 ? -j : (j > n - 1 ? 2 * (n - 1) - j : j); };
    auto clampI = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
    // A window row is reflected within the region height, clamped to the image's rows, offset by
    // top and clamped again. In the 4x4 image with region rows 0 .. 2 (h 3), r = -3 reflects to 3,
    // which the image has, so image row 3 is read.
    auto row = [&](int r) { return clampI(top + clampI(reflect(r, h), 0, imageH - 1), 0, imageH - 1); };
    // Columns are only reflected, not clamped. For w >= 4, every q from -3 to w + 2 reflects into
    // 0 .. w - 1.
    auto col = [&](int q) { return left + reflect(q, w); };
    auto at = [&](int x, int y) { return img[(size_t)y * imageW + x]; };
    std::vector<uint16_t> m((size_t)w * h * 49);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx) {
                    int64_t sum = 0;
                    for (int a = -1; a <= 1; ++a)
                        for (int b = -1; b <= 1; ++b) {
                            // Patch rows and columns repeat the region's edge samples by clamping,
                            // whereas window offsets reflect.
                            const int py = clampI(y + a, 0, h - 1), px = clampI(x + b, 0, w - 1);
                            const int64_t d = at(col(px + dx), row(py + dy)) - at(left + px, top + py);
                            // Each squared difference is shifted and then saturated at 65535
                            // before summing. int64 holds 16-bit differences such as 19320, whose
                            // square is about 3.7e8.
                            sum += std::min<int64_t>((d * d) >> shift, 65535);
                        }
                    // The mean of nine is truncated. k = (dy + 3) * 7 + dx + 3, so k 24 is the
                    // zero offset and k 0 .. 6 are the dy = -3 row.
                    m[((size_t)y * w + x) * 49 + (dy + 3) * 7 + dx + 3] = (uint16_t)(sum / 9);
                }
    return m;
}

// Map builders against the direct reference: the Y-plane builder and the gray builder on 8-bit
// data, then the 16-bit builder with several channel counts.
TEST(NLMDistanceMaps, EqualDirectPatchDistances) {
    std::mt19937 rng(36);
    for (Size s : {Size{4, 2}, Size{4, 3}, Size{4, 4}, Size{6, 5}, Size{37, 23}}) {
        const Plane p = SmoothPlane(rng, s.w, s.h, 1, 0, 255, 40);
        // The map-border reference, computed from the region's own samples only.
        const nlmref::DistImage e = nlmref::AllDistances(p, 3, 1, 0, nlmref::Border::Map);
        // The Y plane of an odd height has a row below the region, which the Y-plane builder reads
        // for the window rows reflected past the region's last row: its map is checked against the
        // region rule with that row filled.
        const int fw = s.w + (s.w & 1), fh = s.h + (s.h & 1);
        CYUV420Image yuv;
        ASSERT_TRUE(yuv.AllocateSemiPlanar(fw, fh));
        yuv.m_nRight = s.w;
        yuv.m_nBottom = s.h;
        std::vector<int> frame((size_t)fw * fh);
        for (int y = 0; y < fh; ++y)
            for (int x = 0; x < fw; ++x) {
                // Samples outside the region are random, so any read of the spare row shows in the
                // map.
                const int v = (x < s.w && y < s.h) ? p.at(x, y, 0) : (int)(rng() % 256);
                frame[(size_t)y * fw + x] = v;
                yuv.m_pY[(size_t)y * yuv.m_nYStride + x] = (uint8_t)v;
            }
        const std::vector<uint16_t> e1 = RegionMapReference(frame, fw, fh, 0, 0, s.w, s.h, 0);
        CGrayImage gray;
        ASSERT_TRUE(gray.Allocate(s.w, s.h, 1));
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) gray.GetRow(y)[x] = (uint8_t)p.at(x, y, 0);
        CBasicImageArray<unsigned short> m1, m2;
        ASSERT_TRUE(F::BuildDistanceMaps7x7(yuv, m1));
        ASSERT_TRUE(F::BuildDistanceMaps7x7Gray(gray, m2));
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x)
                for (int k = 0; k < 49; ++k) {
                    const uint16_t want1 = e1[((size_t)y * s.w + x) * 49 + k];
                    ASSERT_EQ(m1.GetRow(y)[(size_t)x * 49 + k], want1) << s.w << "x" << s.h;
                    // With an even height the region fills the frame, so the region rule and the
                    // map-border rule give the same map.
                    if (s.h % 2 == 0) {
                        ASSERT_EQ(want1, e[(size_t)y * s.w + x][k]);  // no row below the region
                    }
                    // The gray source has no row below the region, so its map always equals the
                    // map-border reference.
                    ASSERT_EQ(m2.GetRow(y)[(size_t)x * 49 + k], e[(size_t)y * s.w + x][k]);
                }
        // The builder allocated these maps, and they are released through MemPool with their
        // pointers cleared.
        MemPool::Free(m1.m_pData);
        m1.m_pData = nullptr;
        MemPool::Free(m2.m_pData);
        m2.m_pData = nullptr;
        // 16-bit source, three channels: n 0 -> 1 channel, 2, 9 -> all three; shift 1.
        const Plane q = SmoothPlane(rng, s.w, s.h, 3, -3000, 16320, 500);
        CBasicImageArray<short> qi;
        ToImage(q, qi);
        for (int n : {0, 2, 9}) {
            // The channel count is clamped to 1 .. 3 for a three-channel source: n 0 uses 1
            // channel, n 2 uses 2, and n 9 uses 3.
            const int nn = n < 1 ? 1 : (n > 3 ? 3 : n);
            const nlmref::DistImage eq = nlmref::AllDistances(q, 3, nn, 1, nlmref::Border::Map);
            CBasicImageArray<unsigned short> m3;
            ASSERT_TRUE(F::BuildDistanceMaps7x7Multi16(qi, m3, 1, n));
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x)
                    for (int k = 0; k < 49; ++k) ASSERT_EQ(m3.GetRow(y)[(size_t)x * 49 + k], eq[(size_t)y * s.w + x][k]);
            MemPool::Free(m3.m_pData);
            m3.m_pData = nullptr;
        }
        // Eight channels (more than any kernel interleaves): n 7 averages the first seven, n 12 all
        // eight.
        const Plane q8 = SmoothPlane(rng, s.w, s.h, 8, -3000, 16320, 500);
        CBasicImageArray<short> q8i;
        ToImage(q8, q8i);
        for (int n : {7, 12}) {
            // The count is clamped to the eight channels present, so n 12 averages 8.
            const nlmref::DistImage eq = nlmref::AllDistances(q8, 3, n > 8 ? 8 : n, 2, nlmref::Border::Map);
            CBasicImageArray<unsigned short> m8;
            ASSERT_TRUE(F::BuildDistanceMaps7x7Multi16(q8i, m8, 2, n)) << n;
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x)
                    for (int k = 0; k < 49; ++k)
                        ASSERT_EQ(m8.GetRow(y)[(size_t)x * 49 + k], eq[(size_t)y * s.w + x][k]) << n;
            MemPool::Free(m8.m_pData);
            m8.m_pData = nullptr;
        }
    }
}

// A source region inside a taller image: window row y + dy of the region is reflected about the
// region's edge rows (once, without repeating them), limited to the image's rows 0 .. H - 1 and
// read at top + that row, which is kept inside the image; columns reflect inside the region. The
// expected maps are computed directly from those rules. Where the region ends at the image's last
// row the source is placed in a pool hole in front of a canary guard, so a row read past the image
// would bring canary bytes into the map.
TEST(NLMDistanceMaps, RegionInsideATallerImage) {
    // One source region per case. imageW x imageH is the whole buffer and (left, top, w, h) is the
    // region the builder sees.
    struct Case {
        int imageW, imageH, left, top, w, h;
        bool rowThree60;  // rows 0 .. 2 hold 0 and row 3 holds 60; otherwise samples 0 .. 100
        bool inHole;
    };
    const Case cases[] = {
        {4, 4, 0, 0, 4, 3, true, false},      // rows 0 .. 2 of 4: row 3 stands for row -3
        {200, 4, 0, 2, 200, 2, false, true},  // rows 2 .. 3 of 4, the last rows of the buffer
        {9, 12, 2, 3, 6, 5, false, false},    // an inner region
        {8, 6, 1, 4, 7, 2, false, true},      // two rows at the bottom, from column 1
    };
    std::mt19937 rng(3605);
    for (const Case& c : cases) {
        std::vector<int> img((size_t)c.imageW * c.imageH);
        for (int y = 0; y < c.imageH; ++y)
            for (int x = 0; x < c.imageW; ++x)
                img[(size_t)y * c.imageW + x] = c.rowThree60 ? (y == 3 ? 60 : 0) : (int)(rng() % 101);
        auto at = [&](int x, int y) { return img[(size_t)y * c.imageW + x]; };
        for (int kind = 0; kind < 3; ++kind) {
            // Labels any failure with the builder kind and the region's rows.
            SCOPED_TRACE(std::string(kind == 0 ? "Y plane " : (kind == 1 ? "gray " : "16-bit ")) +
                         std::to_string(c.imageW) + "x" + std::to_string(c.imageH) + " rows " +
                         std::to_string(c.top) + "+" + std::to_string(c.h));
            // The 16-bit builder runs with shift 2 and the 8-bit builders with no shift.
            const int shift = kind == 2 ? 2 : 0;
            CBasicImageArray<unsigned short> map;
            ASSERT_TRUE(map.Allocate(c.w, c.h, 49));  // large enough: the builder keeps it
            bool ok = false;
            // The build sits in a lambda so that it can run inside the guard check as well as on
            // its own.
            auto build = [&]() {
                CYUV420Image yuv;
                CGrayImage gray;
                CBasicImageArray<short> s16;
                if (kind == 0) {
                    ASSERT_TRUE(yuv.AllocateSemiPlanar(c.imageW, c.imageH));
                    for (int y = 0; y < c.imageH; ++y)
                        for (int x = 0; x < c.imageW; ++x) yuv.m_pY[(size_t)y * yuv.m_nYStride + x] = (uint8_t)at(x, y);
                    // The region is set only through the bounds, while the buffer keeps the whole
                    // image.
                    yuv.m_nLeft = c.left, yuv.m_nTop = c.top, yuv.m_nRight = c.left + c.w, yuv.m_nBottom = c.top + c.h;
                    ok = F::BuildDistanceMaps7x7(yuv, map);
                } else if (kind == 1) {
                    ASSERT_TRUE(gray.Allocate(c.imageW, c.imageH, 1));
                    for (int i = 0; i < c.imageW * c.imageH; ++i) gray.m_pData[i] = (uint8_t)img[(size_t)i];
                    gray.m_nLeft = c.left, gray.m_nTop = c.top, gray.m_nRight = c.left + c.w;
                    gray.m_nBottom = c.top + c.h;
                    // The spare bytes after the image hold the canary too.
                    memset(gray.m_pData + c.imageW * c.imageH, 0xA5, (size_t)gray.m_nBufferSize - c.imageW * c.imageH);
                    ok = F::BuildDistanceMaps7x7Gray(gray, map);
                } else {
                    ASSERT_TRUE(s16.Allocate(c.imageW, c.imageH, 1));
                    for (int i = 0; i < c.imageW * c.imageH; ++i) s16.m_pData[i] = (short)img[(size_t)i];
                    s16.m_nLeft = c.left, s16.m_nTop = c.top, s16.m_nRight = c.left + c.w, s16.m_nBottom = c.top + c.h;
                    // For 16-bit samples the spare bytes are the buffer size minus 2 bytes per
                    // sample.
                    memset(s16.m_pData + c.imageW * c.imageH, 0xA5,
                           (size_t)s16.m_nBufferSize - 2 * (size_t)c.imageW * c.imageH);
                    ok = F::BuildDistanceMaps7x7Multi16(s16, map, shift, 1);
                }
            };
            if (c.inHole) {
                // The source block alone fills the hole: Y plane w*h*3/2 bytes, the others
                // w*h*sample bytes + 128, rounded up to the pool's 64.
                const size_t pixels = (size_t)c.imageW * c.imageH;
                // Examples: a 200x4 Y plane is 1200 bytes and becomes 1216; an 8x6 gray image is
                // 176 bytes and becomes 192; an 8x6 16-bit image is 224 bytes and becomes 256.
                const size_t bytes = kind == 0 ? pixels * 3 / 2 : pixels * (kind == 1 ? 1 : 2) + 128;
                // No guard byte may change while the builder runs.
                EXPECT_EQ(mfdns_test::GuardBytesChangedBy((bytes + 63) / 64 * 64, 4096, build), 0u);
            } else {
                build();
            }
            ASSERT_TRUE(ok);
            // The map measures the region, not the whole image.
            EXPECT_EQ(map.m_nWidth, c.w);
            EXPECT_EQ(map.m_nHeight, c.h);
            const std::vector<uint16_t> want =
                RegionMapReference(img, c.imageW, c.imageH, c.left, c.top, c.w, c.h, shift);
            // The first w * h * 49 values are compared in one go.
            ASSERT_EQ(std::vector<uint16_t>(map.m_pData, map.m_pData + want.size()), want);
            if (c.rowThree60) {
                // Region row 0 at dy = -3 compares row 3 (60) with row 0 (0); rows 1 and 2 compare
                // rows 2 and 1 (0): the box mean over rows 0, 0, 1 is (3600 + 3600 + 0) / 3 = 2400.
                for (int x = 0; x < c.w; ++x)
                    for (int dx = 0; dx < 7; ++dx) ASSERT_EQ(map.m_pData[(size_t)x * 49 + dx], 2400 >> shift);
            }
        }
    }
}

// Checks the 3x3 box mean on a map, then the map builder's buffer reuse and growth, then
// MaxWithScaledImageU16.
TEST(NLMDistanceMaps, BoxMeanAndBuffers) {
    CBasicImageArray<unsigned short> m;
    ASSERT_TRUE(m.Allocate(2, 2, 1));
    const uint16_t in[4] = {0, 9, 18, 27};
    for (int i = 0; i < 4; ++i) m.GetRow(i / 2)[i % 2] = in[i];
    // The mean clamps at the edges. At (0, 0) it averages rows 0, 0, 1 and columns 0, 0, 1: 0 + 0
    // + 9 + 0 + 0 + 9 + 18 + 18 + 27 = 81, and 81 / 9 = 9. At (1, 0) it averages 108 / 9 = 12.
    ASSERT_TRUE(F::BoxMeanDistanceMap3x3(m));
    const uint16_t expect[4] = {9, 12, 15, 18};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.GetRow(i / 2)[i % 2], expect[i]);
    // Constant source: zeros; a large enough buffer is kept, a larger map gets a new one of
    // w * h * 98 + 128 bytes.
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(8, 6, 1));
    for (int y = 0; y < 6; ++y) memset(g.GetRow(y), 77, 8);
    CBasicImageArray<unsigned short> map;
    ASSERT_TRUE(F::BuildDistanceMaps7x7Gray(g, map));
    // 98 bytes per pixel are the 49 two-byte distances, so 8x6 gives 4704 + 128 = 4832 bytes.
    EXPECT_EQ(map.m_nBufferSize, 8u * 6u * 98u + 128u);
    for (int i = 0; i < 8 * 6 * 49; ++i) ASSERT_EQ(map.m_pData[i], 0);
    unsigned short* buf = map.m_pData;
    CGrayImage small;
    ASSERT_TRUE(small.Allocate(4, 4, 1));
    for (int y = 0; y < 4; ++y) memset(small.GetRow(y), 5, 4);
    // A 4x4 map fits in the existing buffer, so the pointer stays the same while the width and
    // stride follow the new size.
    ASSERT_TRUE(F::BuildDistanceMaps7x7Gray(small, map));
    EXPECT_EQ(map.m_pData, buf);
    EXPECT_EQ(map.m_nWidth, 4);
    EXPECT_EQ(map.m_nStride, 4);
    CGrayImage big;
    ASSERT_TRUE(big.Allocate(12, 9, 1));
    for (int y = 0; y < 9; ++y) memset(big.GetRow(y), 5, 12);
    ASSERT_TRUE(F::BuildDistanceMaps7x7Gray(big, map));
    // The 12x9 map needs more space, so it gets 10584 + 128 = 10712 bytes.
    EXPECT_EQ(map.m_nBufferSize, 12u * 9u * 98u + 128u);
    MemPool::Free(map.m_pData);
    map.m_pData = nullptr;
    // MaxWithScaledImageU16 through the regions.
    CBasicImageArray<unsigned short> a, b;
    ASSERT_TRUE(a.Allocate(2, 1, 2));
    ASSERT_TRUE(b.Allocate(2, 1, 2));
    const uint16_t av[4] = {50, 200, 3, 0}, bv[4] = {100, 100, 65535, 1};
    memcpy(a.m_pData, av, sizeof av);
    memcpy(b.m_pData, bv, sizeof bv);
    // With a factor of 16 the results here equal the plain element-wise maximum: 100, 200, 65535
    // and 1.
    F::MaxWithScaledImageU16(a, b, 16);
    EXPECT_EQ(a.m_pData[0], 100);
    EXPECT_EQ(a.m_pData[1], 200);
    EXPECT_EQ(a.m_pData[2], 65535);
    EXPECT_EQ(a.m_pData[3], 1);
}

// The 5x5 wrapper's printed settings and derived fields, and how each kernel sizes its output
// buffer.
TEST(NLMKernels, OutputSetUpAndWrapper) {
    std::mt19937 rng(37);
    const int w = 5, h = 4;
    const Plane main = SmoothPlane(rng, w, h, 3, 0, 510, 8);
    const Plane hp = SmoothPlane(rng, w, h, 3, -40, 40, 6);
    CMultiChannelImage mi;
    ToImage(main, mi);
    mi.m_nMaxValue = 510;
    CBasicImageArray<short> hi;
    ToImage(hp, hi);
    CGrayImage dirImg;
    RandomDirMap(rng, w, h, dirImg);
    F f;
    // An output that already measures 2w x 2h keeps its (larger) buffer.
    CYUV420Image out;
    ASSERT_TRUE(out.AllocateSemiPlanar(40, 40));
    // The output is shrunk to 2w x 2h after a 40x40 allocation. keep records the buffer it then
    // holds.
    ASSERT_TRUE(out.AllocateSemiPlanar(2 * w, 2 * h));
    unsigned char* keep = out.m_pData;
    const int uv[2] = {0, 40};
    xlqtest::StdoutCapture capture4;
    // The arguments are minimum noise 2, maximum noise 50, UV noise {0, 40}, alpha 64, add-backs
    // 4, 5 and 6, and hc 8.
    ASSERT_TRUE(f.RunDNSYUVH16Image2D_5x5(mi, hi, dirImg, out, 2, 50, uv, 64, 4, 5, 6, 8));
    EXPECT_EQ(capture4.Take(),
              "MinYNoise=2 MaxYNoise=50 UVNoise=[0,40] Alpha=64 AddBackY=4 AddBackUV=5 AddBackH=6\n");
    // A UV noise of 0 leaves a reciprocal of 0, and 40 gives 32768 / 40 = 819.
    EXPECT_EQ(f.m_nUVNoiseRecip[0], 0);
    EXPECT_EQ(f.m_nUVNoiseRecip[1], 819);
    // The filter was default-constructed, so m_nMaxY must have come from mi's m_nMaxValue of 510.
    EXPECT_EQ(f.m_nMaxY, 510);
    EXPECT_EQ(out.m_pData, keep);
    // A smaller output gets a new buffer of exactly 6wh bytes; a gray output one of 4wh + 128.
    CYUV420Image small;
    ASSERT_TRUE(small.AllocateSemiPlanar(2, 2));
    ASSERT_TRUE(f.DNSYUVH16Image2D_5x5(mi, hi, dirImg, small, 0));
    // 6wh is the 2w x 2h Y plane plus h rows of 2w UV bytes, which is 120 bytes for 5x4.
    EXPECT_EQ(small.m_nBufferSize, (uint64_t)6 * w * h);
    CBasicImageArray<short> l1;
    Plane one(w, h, 1);
    for (int i = 0; i < w * h; ++i) one.v[i] = main.v[(size_t)i * 3];
    ToImage(one, l1);
    CBasicImageArray<unsigned short> map;
    ToMap(nlmref::AllDistances(one, 3, 1, 1, nlmref::Border::Ring), w, h, map);
    CGrayImage gray;
    ASSERT_TRUE(f.DNSYH16Image2D_Map(l1, hi, map, dirImg, gray));
    // The gray output of 2w x 2h gets 4wh + 128 = 208 bytes.
    EXPECT_EQ(gray.m_nBufferSize, (uint64_t)4 * w * h + 128);
    EXPECT_EQ(gray.m_nWidth, 2 * w);
}

// Every public kernel refuses out-of-range input with false and a log line, writing nothing.
TEST(NLMKernels, Refusals) {
    std::mt19937 rng(38);
    auto img16 = [&](CBasicImageArray<short>& img, int w, int h, int dim) { ToImage(SmoothPlane(rng, w, h, dim, 0, 400, 5), img); };
    CBasicImageArray<short> m3, m1, m4, h3, h3small, tiny3, tiny1, m3x3;
    img16(m3, 6, 5, 3);
    img16(m1, 6, 5, 1);
    img16(m4, 6, 5, 4);
    img16(h3, 6, 5, 3);
    img16(h3small, 5, 5, 3);
    img16(tiny3, 3, 3, 3);
    img16(tiny1, 3, 5, 1);
    CMultiChannelImage mm3, mm1, mmTiny;
    ToImage(SmoothPlane(rng, 6, 5, 3, 0, 400, 5), mm3);
    ToImage(SmoothPlane(rng, 6, 5, 1, 0, 400, 5), mm1);
    ToImage(SmoothPlane(rng, 2, 5, 3, 0, 400, 5), mmTiny);
    CBasicImageArray<unsigned short> map, mapSmall, map9;
    ASSERT_TRUE(map.Allocate(6, 5, 49));
    ASSERT_TRUE(mapSmall.Allocate(6, 4, 49));
    ASSERT_TRUE(map9.Allocate(6, 5, 9));
    // The map is zeroed so that its contents can be compared after the refused calls.
    memset(map.m_pData, 0, 6 * 5 * 98);
    CGrayImage dir, dirSmall, noise;
    RandomDirMap(rng, 6, 5, dir);
    RandomDirMap(rng, 5, 5, dirSmall);
    RandomNoiseMap(rng, 6, 5, noise);
    CYUV420Image yTiny;
    ASSERT_TRUE(yTiny.AllocateSemiPlanar(4, 2));
    CYUV420Image y8;
    ASSERT_TRUE(y8.AllocateSemiPlanar(6, 6));
    // The Y plane is allocated as 6x6 but its region is cut to 6x5, which does not match the 6x4
    // map.
    y8.m_nBottom = 5;
    F f;
    struct Case {
        const char* what;
        std::function<bool()> run;
    };
    CYUV420Image yuvOut;
    CGrayImage grayOut;
    const Case cases[] = {
        {"5x5 main not 3 channels", [&] { return f.DNSYUVH16Image2D_5x5(mm1, h3, dir, yuvOut, 8); }},
        {"5x5 wrapper without UVNoise",
         [&] { return f.RunDNSYUVH16Image2D_5x5(mm3, h3, dir, yuvOut, 1, 2, nullptr, 3, 4, 5, 6, 8); }},
        {"5x5 region below 3x4", [&] { return f.DNSYUVH16Image2D_5x5(mmTiny, h3, dir, yuvOut, 8); }},
        {"5x5 H smaller", [&] { return f.DNSYUVH16Image2D_5x5(mm3, h3small, dir, yuvOut, 8); }},
        {"5x5 dir map smaller", [&] { return f.DNSYUVH16Image2D_5x5(mm3, h3, dirSmall, yuvOut, 8); }},
        {"YUV16 map 4 channels", [&] { return f.DNSYUV16Image2D_Map(m4, map, dir, 0); }},
        {"YUV16 map after fusion 4 channels", [&] { return f.DNSYUV16Image3D_Map(m4, map, dir, noise, 2); }},
        {"YUV16 map below 4x4", [&] { return f.DNSYUV16Image2D_Map(tiny3, map, dir, 0); }},
        {"YUV16 map small map", [&] { return f.DNSYUV16Image2D_Map(m3, mapSmall, dir, 0); }},
        {"YUV16 map 9 channels", [&] { return f.DNSYUV16Image2D_Map(m3, map9, dir, 0); }},
        {"YUVH map H smaller", [&] { return f.DNSYUVH16Image2D_Map(m3, h3small, map, dir, yuvOut); }},
        {"YUVH map dir smaller", [&] { return f.DNSYUVH16Image2D_Map(m3, h3, map, dirSmall, yuvOut); }},
        {"YUVH map below 4x4", [&] { return f.DNSYUVH16Image2D_Map(tiny1, h3, map, dir, yuvOut); }},
        {"YH map 3 channels", [&] { return f.DNSYH16Image2D_Map(m3, h3, map, dir, grayOut); }},
        {"YH map small map", [&] { return f.DNSYH16Image2D_Map(m1, h3, mapSmall, dir, grayOut); }},
        {"Y map below 4x4", [&] { return f.DNSYImage2D_Map(yTiny, map, dir); }},
        {"Y map small map", [&] { return f.DNSYImage2D_Map(y8, mapSmall, dir); }},
        {"map builder below 4x2", [&] {
             CBasicImageArray<unsigned short> m;
             return F::BuildDistanceMaps7x7Multi16(tiny3, m, 0, 1);
         }},
        {"box mean of a 1-row map", [&] {
             CBasicImageArray<unsigned short> m;
             m.Allocate(3, 1, 1);
             return F::BoxMeanDistanceMap3x3(m);
         }},
    };
    // Snapshots of every input a refused call could have written.
    const std::vector<uint8_t> dirBefore = GrayBytes(dir), noiseBefore = GrayBytes(noise);
    const std::vector<uint16_t> mapBefore(map.m_pData, map.m_pData + 6 * 5 * 49);
    const Plane m3Before = FromImage(m3), m4Before = FromImage(m4);
    for (const Case& c : cases) {
        // gtest's internal capture collects each case's stderr on its own, so every case must log
        // something itself.
        testing::internal::CaptureStderr();
        const bool ok = c.run();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.what;
        EXPECT_FALSE(log.empty()) << c.what;
    }
    EXPECT_EQ(GrayBytes(dir), dirBefore);
    EXPECT_EQ(GrayBytes(noise), noiseBefore);
    EXPECT_EQ(std::vector<uint16_t>(map.m_pData, map.m_pData + 6 * 5 * 49), mapBefore);
    EXPECT_EQ(FromImage(m3).v, m3Before.v);
    EXPECT_EQ(FromImage(m4).v, m4Before.v);
    // The refused calls must not have allocated either output.
    EXPECT_EQ(yuvOut.m_pData, nullptr);
    EXPECT_EQ(grayOut.m_pData, nullptr);
}

}  // namespace
