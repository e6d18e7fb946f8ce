// Multi-frame NLM of the fused full-resolution low band with its H bands into a YUV 4:2:0 frame:
// against the naive reference, the interleaved form against the split-plane form, the rebuild
// identity, output reuse, refusals and the wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "NLMReference.h"
#include "NLMTestData.h"

namespace {

using F = CNLMDNSFilter7x7;
using nlmref::Plane;
using nlmtest::ChannelsToImage;
using nlmtest::GrayBytes;
using nlmtest::ToGray;

// Copies the w2 x h2 luma region that starts at (m_nLeft, m_nTop) row by row through the stride,
// so a packed output and a region inside a larger frame compare as the same flat byte list.
std::vector<uint8_t> YBytes(const CYUV420Image& o, int w2, int h2) {
    std::vector<uint8_t> v;
    for (int y = 0; y < h2; ++y)
        for (int x = 0; x < w2; ++x) v.push_back(o.m_pY[o.m_nLeft + (size_t)(o.m_nTop + y) * o.m_nYStride + x]);
    return v;
}

// Chroma rows are half as many in 4:2:0, so the first row is m_nTop / 2; each row holds w2 bytes
// of interleaved U,V pairs covering the full luma width.
std::vector<uint8_t> UVBytes(const CYUV420Image& o, int w2, int h) {
    std::vector<uint8_t> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w2; ++x) v.push_back(o.m_pUV[o.m_nLeft + (size_t)(o.m_nTop / 2 + y) * o.m_nUVStride + x]);
    return v;
}

// Holds one random input in every form the kernels take: split Y and UV, interleaved YUV, the
// three H channels, and the direction and noise maps both as bytes and as gray images.
struct Scene {
    Plane low, hp;
    CMultiChannelImage y, uv, yuv;
    CBasicImageArray<short> h;
    std::vector<uint8_t> dir, noise;
    CGrayImage dirImg, noiseImg;
};

void MakeScene(std::mt19937& rng, int w, int h, Scene& s) {
    s.low = nlmtest::SmoothPlane(rng, w, h, 3, 0, 510, 10);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int t = 1; t < 3; ++t) s.low.at(x, y, t) -= 255;
    s.hp = nlmtest::SmoothPlane(rng, w, h, 3, -60, 60, 8);
    // The y image takes channel 0 alone, uv takes channels 1 and 2, yuv takes all three; h takes
    // the three H channels.
    ChannelsToImage(s.low, 0, 1, s.y);
    ChannelsToImage(s.low, 1, 2, s.uv);
    ChannelsToImage(s.low, 0, 3, s.yuv);
    ChannelsToImage(s.hp, 0, 3, s.h);
    s.dir.resize((size_t)w * h);
    s.noise.resize((size_t)w * h);
    for (auto& v : s.dir) v = (uint8_t)rng();
    // Noise values stay below 150.
    for (auto& v : s.noise) v = (uint8_t)(rng() % 150);
    ToGray(s.dir, w, h, s.dirImg);
    ToGray(s.noise, w, h, s.noiseImg);
}

enum Kind { k7x7, k5x5, kInterleaved };

// The interleaved kernel reads s.yuv and ignores the split s.y and s.uv images.
bool RunKind(F& f, Kind k, Scene& s, CYUV420Image& out, int hc) {
    if (k == k7x7) return f.DNSYUVH16Image3D_7x7(s.y, s.uv, s.h, s.dirImg, s.noiseImg, out, hc);
    if (k == k5x5) return f.DNSYUVH16Image3D_5x5(s.y, s.uv, s.h, s.dirImg, s.noiseImg, out, hc);
    return f.DNSYH16Image3D_5x5(s.yuv, s.h, s.dirImg, s.noiseImg, out, hc);
}

}  // namespace

// Every form equals the per-pixel reference at the minimum and odd sizes, with and without the
// H distances; the 5x5 forms rewrite the direction map, the 7x7 form leaves it.
TEST(NLMYUVH3D, KernelsEqualReference) {
    std::mt19937 rng(3201);
    for (Kind k : {k7x7, k5x5, kInterleaved})
        for (int sz = 0; sz < 3; ++sz)
            for (int hc : {0, 24}) {
                // R is the window radius: 3 for the 7x7 form, 2 for both 5x5 forms.
                const int R = k == k7x7 ? 3 : 2;
                // sz 0 is the smallest accepted size, width R + 1 and height R + 2 (4x5 for 7x7,
                // 3x4 for 5x5); the Refusals cases one column or one row smaller are rejected.
                const int w = sz == 0 ? R + 1 : (sz == 1 ? 7 : 15), h = sz == 0 ? R + 2 : (sz == 1 ? 6 : 11);
                Scene s;
                MakeScene(rng, w, h, s);
                F f;
                nlmtest::RandomTuning(rng, f, 3000, 510);
                // The reference runs on its own copy so both start from identical tuning.
                F ref = f;
                // The reference writes refDir, and asks for the rewrite only when R == 2; s.dir
                // stays as the original map for the 7x7 check.
                std::vector<uint8_t> dir = s.dir, refDir = s.dir;
                const nlmref::BlockOut e = nlmref::RefBlockKernel(ref, s.low, s.hp, nlmref::DistancesYH(s.low, s.hp, hc, R),
                                                                  dir, R, true, R == 2, &refDir, &s.noise);
                CYUV420Image out;
                ASSERT_TRUE(RunKind(f, k, s, out, hc));
                // Each low-band pixel becomes a 2x2 block, so the frame is 2w x 2h with h chroma
                // rows.
                ASSERT_EQ(out.m_nRight - out.m_nLeft, 2 * w);
                ASSERT_EQ(out.m_nBottom - out.m_nTop, 2 * h);
                ASSERT_EQ(YBytes(out, 2 * w, 2 * h), e.y) << "kind " << k << " " << w << "x" << h << " hc " << hc;
                ASSERT_EQ(UVBytes(out, 2 * w, h), e.uv);
                ASSERT_EQ(GrayBytes(s.dirImg), R == 2 ? refDir : s.dir);
            }
}

// The 7x7 form on whole rows (a row longer than one vector run; 70 rows: two row bands, the second
// starting inside the image) and with settings outside the range of the row-wide form (chroma mix
// above 16, a direction coefficient above 2^20, an H coefficient above 65535), which take the
// per-pixel rows: each equals the reference.
TEST(NLMYUVH3D, WideRowsAndOutsideFastRangeEqualReference) {
    struct Case {
        int w, h, hc, uvw, dirCoef;
    };
    // A value of -1 keeps the random tuning; 20 exceeds the chroma mix limit of 16, (1 << 20) + 1
    // exceeds the direction limit, and hc 70000 exceeds 65535.
    const Case cases[] = {{300, 6, 24, -1, -1}, {37, 9, 0, -1, -1}, {23, 70, 24, -1, -1}, {9, 7, 24, 20, -1},
                          {8, 6, 24, -1, (1 << 20) + 1}, {8, 6, 70000, -1, -1}};
    std::mt19937 rng(3207);
    for (const Case& c : cases) {
        Scene s;
        MakeScene(rng, c.w, c.h, s);
        F f;
        nlmtest::RandomTuning(rng, f, 3000, 510);
        if (c.uvw >= 0) f.m_nUVWCoef = c.uvw;
        if (c.dirCoef >= 0) f.m_nDirCoef[1] = c.dirCoef;
        F ref = f;
        std::vector<uint8_t> dir = s.dir, refDir = s.dir;
        const nlmref::BlockOut e = nlmref::RefBlockKernel(ref, s.low, s.hp, nlmref::DistancesYH(s.low, s.hp, c.hc, 3),
                                                          dir, 3, true, false, &refDir, &s.noise);
        CYUV420Image out;
        ASSERT_TRUE(RunKind(f, k7x7, s, out, c.hc));
        EXPECT_EQ(YBytes(out, 2 * c.w, 2 * c.h), e.y) << c.w << "x" << c.h << " hc " << c.hc << " uvw " << c.uvw;
        EXPECT_EQ(UVBytes(out, 2 * c.w, c.h), e.uv) << c.w << "x" << c.h;
        // The 7x7 form never rewrites the direction map, so it must still match the original
        // bytes.
        EXPECT_EQ(GrayBytes(s.dirImg), s.dir);
    }
}

// The interleaved form and the split-plane form write the same frame and direction map.
TEST(NLMYUVH3D, InterleavedEqualsSplitPlanes) {
    std::mt19937 rng(3202);
    for (int hc : {0, 40}) {
        Scene a;
        MakeScene(rng, 19, 13, a);
        F f;
        nlmtest::RandomTuning(rng, f, 3000, 510);
        // The second filter and the separate direction map dir2 let both kernels start from the
        // same state, since the 5x5 forms rewrite the map they are given.
        F g = f;
        CGrayImage dir2;
        ToGray(a.dir, 19, 13, dir2);
        CYUV420Image o1, o2;
        ASSERT_TRUE(f.DNSYUVH16Image3D_5x5(a.y, a.uv, a.h, a.dirImg, a.noiseImg, o1, hc));
        ASSERT_TRUE(g.DNSYH16Image3D_5x5(a.yuv, a.h, dir2, a.noiseImg, o2, hc));
        EXPECT_EQ(YBytes(o1, 38, 26), YBytes(o2, 38, 26));
        EXPECT_EQ(UVBytes(o1, 38, 13), UVBytes(o2, 38, 13));
        EXPECT_EQ(GrayBytes(a.dirImg), GrayBytes(dir2));
    }
}

// Add-backs and ghost add-backs of 16 with MaxY 510 rebuild the 2x2 blocks of the input exactly:
// luma (Y +- H0 +- H1 +- H2 + 1) >> 1, chroma (U + 257) >> 1.
TEST(NLMYUVH3D, AddBack16RebuildsInput) {
    std::mt19937 rng(3203);
    for (Kind k : {k7x7, k5x5, kInterleaved}) {
        const int w = 9, h = 8;
        Scene s;
        MakeScene(rng, w, h, s);
        F f;
        nlmtest::RandomTuning(rng, f, 3000, 510);
        // With every add-back and ghost add-back at 16, local gain off and MaxY 510, the output
        // must be the input rebuilt, with no denoising left in it.
        f.m_nAddBackYCoef = f.m_nAddBackUVCoef = f.m_nAddBackHCoef = 16;
        for (auto& g : f.m_nGhostAddBack) g = 16;
        f.m_bAddBackLocalGainEnable = false;
        f.m_nMaxY = 510;
        CYUV420Image out;
        ASSERT_TRUE(RunKind(f, k, s, out, 16));
        const std::vector<uint8_t> yb = YBytes(out, 2 * w, 2 * h), uvb = UVBytes(out, 2 * w, h);
        // Halves with rounding, maps negatives to 0 and caps at 255: 3 gives 2, 509 gives 255.
        auto clip = [](int v) { return v < 0 ? 0 : std::min((v + 1) >> 1, 255); };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int L = s.low.at(x, y, 0), a = s.hp.at(x, y, 0), b = s.hp.at(x, y, 1), c = s.hp.at(x, y, 2);
                // The H sign patterns per block position: q 0 is top-left, 1 top-right, 2
                // bottom-left, 3 bottom-right, matching the row q / 2 and the column q % 2 used
                // below.
                const int blk[4] = {L + a + b + c, L + a - b - c, L - a + b - c, L - a - b + c};
                for (int q = 0; q < 4; ++q)
                    ASSERT_EQ(yb[(size_t)(2 * y + q / 2) * 2 * w + 2 * x + q % 2], clip(blk[q])) << k << " " << x << "," << y;
                for (int t = 0; t < 2; ++t) {
                    const int v = s.low.at(x, y, 1 + t);
                    // U sits at even and V at odd bytes; with v in -255..255, -255 gives 1, 0
                    // gives 128 and 255 gives 256, capped to 255.
                    ASSERT_EQ(uvb[(size_t)y * 2 * w + 2 * x + t], v < -256 ? 0 : std::min((v + 257) >> 1, 255));
                }
            }
    }
}

// An output region already 2w x 2h inside a larger semi-planar frame is written in place and
// nothing outside it changes; a different size gets its own packed planes.
TEST(NLMYUVH3D, OutputReuse) {
    std::mt19937 rng(3204);
    const int w = 6, h = 5;
    Scene s;
    MakeScene(rng, w, h, s);
    F f;
    nlmtest::RandomTuning(rng, f, 3000, 510);
    F g = f;
    CYUV420Image fresh;
    ASSERT_TRUE(f.DNSYUVH16Image3D_7x7(s.y, s.uv, s.h, s.dirImg, s.noiseImg, fresh, 8));
    CYUV420Image big;
    // A 20x16 frame filled with 7, whose region at (4, 2) is set to exactly 2w x 2h (12x10) so the
    // kernel must accept it as it is.
    ASSERT_TRUE(big.AllocateSemiPlanar(20, 16));
    memset(big.m_pY, 7, (size_t)20 * 16 * 3 / 2);
    big.m_nLeft = 4;
    big.m_nTop = 2;
    big.m_nRight = 4 + 2 * w;
    big.m_nBottom = 2 + 2 * h;
    // Kept to show the kernel wrote into the existing planes and did not reallocate.
    const uint8_t* const y0 = big.m_pY;
    ASSERT_TRUE(g.DNSYUVH16Image3D_7x7(s.y, s.uv, s.h, s.dirImg, s.noiseImg, big, 8));
    EXPECT_EQ(big.m_pY, y0);
    EXPECT_EQ(big.m_nYStride, 20);
    EXPECT_EQ(YBytes(big, 2 * w, 2 * h), YBytes(fresh, 2 * w, 2 * h));
    EXPECT_EQ(UVBytes(big, 2 * w, h), UVBytes(fresh, 2 * w, h));
    // Counts luma bytes outside the region that no longer hold 7; any such byte means a write
    // beyond the region.
    int outside = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x)
            if ((y < 2 || y >= 2 + 2 * h || x < 4 || x >= 4 + 2 * w) && big.m_pY[(size_t)y * 20 + x] != 7) ++outside;
    EXPECT_EQ(outside, 0);
}

// Refusals: false, a log line, output and maps untouched.
TEST(NLMYUVH3D, Refusals) {
    std::mt19937 rng(3205);
    struct Case {
        Kind k;
        int w, h;
        const char* what;
    };
    // Each case makes one input invalid: too narrow or too low for the window, a wrong channel
    // count on one image, a direction map one column narrower, or a noise map with no rows.
    const Case cases[] = {{k7x7, 3, 5, "narrow"},   {k7x7, 4, 4, "low"},        {k5x5, 2, 4, "narrow"},
                          {k5x5, 3, 3, "low"},      {kInterleaved, 3, 3, "low"}, {k7x7, 6, 6, "uv dim"},
                          {k5x5, 6, 6, "h dim"},    {k7x7, 6, 6, "y dim"},      {kInterleaved, 6, 6, "low dim"},
                          {k5x5, 6, 6, "narrow dir"}, {k7x7, 6, 6, "noise without a row"}};
    for (const Case& c : cases) {
        Scene s;
        MakeScene(rng, c.w, c.h, s);
        const std::string what = c.what;
        if (what == "uv dim") ChannelsToImage(s.low, 1, 1, s.uv);
        if (what == "h dim") ChannelsToImage(s.hp, 0, 2, s.h);
        if (what == "y dim") ChannelsToImage(s.low, 0, 3, s.y);
        if (what == "low dim") ChannelsToImage(s.low, 0, 1, s.yuv);
        if (what == "narrow dir") ToGray(std::vector<uint8_t>((size_t)c.w * c.h, 9), c.w - 1, c.h, s.dirImg);
        // Height zero leaves the noise map's pixels in place but gives it no rows.
        if (what == "noise without a row") s.noiseImg.m_nHeight = 0;
        const std::vector<uint8_t> dirBefore = GrayBytes(s.dirImg);
        CYUV420Image out;
        // The output is preallocated at the correct size and filled with 3, so any partial write
        // before the refusal shows.
        ASSERT_TRUE(out.AllocateSemiPlanar(2 * c.w, 2 * c.h));
        memset(out.m_pY, 3, (size_t)4 * c.w * c.h * 3 / 2);
        F f;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(RunKind(f, c.k, s, out, 8)) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(GrayBytes(s.dirImg), dirBefore) << c.what;
        for (size_t i = 0; i < (size_t)4 * c.w * c.h * 3 / 2; ++i) ASSERT_EQ(out.m_pY[i], 3) << c.what;
    }
}

// The wrappers store the block, lower the three ghost add-backs, print the line and run the kernel.
TEST(NLMYUVH3D, Wrappers) {
    std::mt19937 rng(3206);
    Scene s;
    MakeScene(rng, 7, 6, s);
    // The wrappers must copy this maximum into m_nMaxY, checked below as 700.
    s.y.m_nMaxValue = 700;
    s.yuv.m_nMaxValue = 700;
    const int uvNoise[2] = {0, 20};
    for (Kind k : {k7x7, k5x5, kInterleaved}) {
        F f;
        nlmtest::RandomTuning(rng, f, 3000, 510);
        // Each ghost add-back is lowered to the matching add-back: min(6, 8) = 6, min(6, 4) = 4,
        // min(6, 3) = 3, as the printed line shows.
        f.m_nGhostAddBack[0] = f.m_nGhostAddBack[1] = f.m_nGhostAddBack[2] = 6;
        CYUV420Image out;
        testing::internal::CaptureStdout();
        bool ok;
        if (k == k7x7)
            ok = f.RunDNSYUVH16Image3D_7x7(s.y, s.uv, s.h, s.dirImg, s.noiseImg, out, 64, 160, 12, uvNoise, 40, 8, 4, 3, 8);
        else if (k == k5x5)
            ok = f.RunDNSYUVH16Image3D_5x5(s.y, s.uv, s.h, s.dirImg, s.noiseImg, out, 64, 160, 12, uvNoise, 40, 8, 4, 3, 8);
        else
            ok = f.RunDNSYH16Image3D_5x5(s.yuv, s.h, s.dirImg, s.noiseImg, out, 64, 160, 12, uvNoise, 40, 8, 4, 3, 8);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "MinYNoise=64 MaxYNoise=160 UVNoise=[0,20] Alpha=40 AddBackYUVH=[8,4,3] GhostAddBack=[6,4,3]\n");
        EXPECT_TRUE(ok);
        EXPECT_EQ(f.m_nMaxY, 700);
        EXPECT_EQ(f.m_nMinYNoise, 64);
        // The fusion noise bounds are the given ones scaled by 3/4: 64 gives 48, 160 gives 120.
        EXPECT_EQ(f.m_nFusionMinYNoise, 48);
        EXPECT_EQ(f.m_nFusionMaxYNoise, 120);
        // Zero chroma noise yields a reciprocal of 0; 20 yields 1638, which is 32768 / 20
        // truncated.
        EXPECT_EQ(f.m_nUVNoiseRecip[0], 0);
        EXPECT_EQ(f.m_nUVNoiseRecip[1], 1638);
        EXPECT_EQ(f.m_nAddBackHCoef, 3);
    }
    F f;
    CYUV420Image out;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A refused call prints no settings line, logs to stderr and stores nothing, so m_nMaxY keeps
    // its initial 0.
    EXPECT_FALSE(f.RunDNSYUVH16Image3D_7x7(s.y, s.uv, s.h, s.dirImg, s.noiseImg, out, 1, 2, 16, nullptr, 3, 4, 5, 6, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(f.m_nMaxY, 0);
}
