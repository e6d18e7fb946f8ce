// Parameter wrappers of the NLM filter (stored block, printed line, kernel run) and the filling
// of the tuning fields from the denoise flow's parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace {

using F = CNLMDNSFilter7x7;

// Fills each row with w * dim interleaved samples drawn uniformly from lo..hi inclusive; for
// example, lo = -100 and hi = 900 gives 1001 possible values per sample.
void RandomImage(std::mt19937& rng, CBasicImageArray<short>& img, int w, int h, int dim, int lo, int hi) {
    // ASSERT_TRUE in a void helper returns only from the helper on failure, so the calling test
    // goes on and fails later at the comparisons.
    ASSERT_TRUE(img.Allocate(w, h, dim));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * dim; ++x) img.GetRow(y)[x] = (short)(lo + (int)(rng() % (uint32_t)(hi - lo + 1)));
}

// Bytes fall in 0..mod-1: mod 256 spans every byte, and mod 140 keeps the noise maps below 140.
void RandomGray(std::mt19937& rng, CGrayImage& img, int w, int h, int mod) {
    ASSERT_TRUE(img.Allocate(w, h, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.GetRow(y)[x] = (uint8_t)(rng() % (uint32_t)mod);
}

// Flattens the image row by row through GetRow, taking width * m_nDim samples per row from its
// extents, so two images compare as plain vectors with the channel interleave included.
std::vector<short> Samples(CBasicImageArray<short>& img) {
    std::vector<short> v;
    for (int y = 0; y < img.m_nBottom - img.m_nTop; ++y)
        for (int x = 0; x < (img.m_nRight - img.m_nLeft) * img.m_nDim; ++x) v.push_back(img.GetRow(y)[x]);
    return v;
}

// Single-channel counterpart of Samples, used to compare direction and gray maps before and after
// a run.
std::vector<uint8_t> Bytes(CGrayImage& img) {
    std::vector<uint8_t> v;
    for (int y = 0; y < img.m_nBottom - img.m_nTop; ++y)
        for (int x = 0; x < img.m_nRight - img.m_nLeft; ++x) v.push_back(img.GetRow(y)[x]);
    return v;
}

// Reads the w2 x h2 luma plane and then h2 / 2 rows of w2 interleaved chroma bytes, stepping by
// each plane's stride so only the visible bytes are compared.
std::vector<uint8_t> YuvBytes(const CYUV420Image& out, int w2, int h2) {
    std::vector<uint8_t> v;
    for (int y = 0; y < h2; ++y)
        for (int x = 0; x < w2; ++x) v.push_back(out.m_pY[(size_t)y * out.m_nYStride + x]);
    for (int y = 0; y < h2 / 2; ++y)
        for (int x = 0; x < w2; ++x) v.push_back(out.m_pUV[(size_t)y * out.m_nUVStride + x]);
    return v;
}

// Gives dst the same size and dim as src and copies it row by row; the const_cast lets GetRow be
// called on the source in the same way as on dst.
template <typename T>
void Clone(const CBasicImageArray<T>& src, CBasicImageArray<T>& dst) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    ASSERT_TRUE(dst.Allocate(w, h, src.m_nDim));
    auto& s = const_cast<CBasicImageArray<T>&>(src);
    for (int y = 0; y < h; ++y) std::memcpy(dst.GetRow(y), s.GetRow(y), sizeof(T) * (size_t)w * src.m_nDim);
}
// Also carries m_nMaxValue, which the wrappers store as m_nMaxY (the first Block entry); without
// it the two filters' blocks would differ at the first field.
void Clone(const CMultiChannelImage& src, CMultiChannelImage& dst) {
    Clone<short>(src, dst);
    dst.m_nMaxValue = src.m_nMaxValue;
}

// Tuning fields a level driver or the flow would set, so that the kernels do real work.
void Tune(std::mt19937& rng, F& f) {
    // Luma noise table values fall in 64..263, direction coefficients in 0..32, the other
    // coefficients and ghost add-backs in 0..16, and the noise threshold in 0..119.
    for (auto& v : f.m_nLumaNoiseTable) v = 64 + (int)(rng() % 200);
    for (auto& c : f.m_nDirCoef) c = (int)(rng() % 33);
    f.m_nDirThreCoef = (int)(rng() % 17);
    f.m_nUVWCoef = (int)(rng() % 17);
    f.m_nNoiseCoefThre = (int)(rng() % 120);
    for (auto& g : f.m_nGhostAddBack) g = (int)(rng() % 17);
}

// The parameter block and the ghost add-backs, as one comparable record.
std::vector<int32_t> Block(const F& f) {
    // Sixteen entries in the order that Step::block lists them, so one EXPECT_EQ compares the
    // whole stored state a wrapper can touch.
    return {f.m_nMaxY,           f.m_nMinYNoise,        f.m_nMaxYNoise,         f.m_nAlpha,
            f.m_nUVNoiseRecip[0], f.m_nUVNoiseRecip[1], f.m_nUVNoise[0],        f.m_nUVNoise[1],
            f.m_nAddBackYCoef,    f.m_nAddBackUVCoef,   f.m_nAddBackHCoef,      f.m_nFusionMinYNoise,
            f.m_nFusionMaxYNoise, f.m_nGhostAddBack[0], f.m_nGhostAddBack[1],   f.m_nGhostAddBack[2]};
}

}  // namespace

// Worked cases: each step runs one wrapper on the filter left by the previous steps and checks
// the printed line byte for byte and the stored block.
TEST(NLMWrappers, StoredBlockAndPrintedLines) {
    // A fixed seed keeps the random images the same on every run; the expected lines and blocks
    // depend only on the arguments and on m_nMaxValue.
    std::mt19937 rng(3201);
    const int w = 6, h = 5;
    CMultiChannelImage yuv, y1, uv, yh;
    RandomImage(rng, yuv, w, h, 3, -100, 900);
    RandomImage(rng, y1, w, h, 1, 0, 900);
    RandomImage(rng, uv, w, h, 2, -100, 100);
    RandomImage(rng, yh, w, h, 3, -30, 30);
    // The two maxima come back as m_nMaxY: 1023 for the steps run on yuv and 1000 for those run on
    // y1.
    yuv.m_nMaxValue = 1023;
    y1.m_nMaxValue = 1000;
    CGrayImage dir, noise, gray;
    RandomGray(rng, dir, w, h, 256);
    RandomGray(rng, noise, w, h, 140);
    CYUV420Image out;
    // 8-bit level sources (5 and 7 rows) with their remainders and maps.
    CRGBYUVImage src8, src87;
    // The 8-bit sources are filled through m_pData as w * rows * 3 raw bytes.
    ASSERT_TRUE(src8.Allocate(w, h, 3));
    ASSERT_TRUE(src87.Allocate(w, 7, 3));
    for (int i = 0; i < w * h * 3; ++i) src8.m_pData[i] = (uint8_t)rng();
    for (int i = 0; i < w * 7 * 3; ++i) src87.m_pData[i] = (uint8_t)rng();
    CMultiChannelImage y7, uv7, upw;
    RandomImage(rng, y7, w, 7, 1, 0, 900);
    RandomImage(rng, uv7, w, 7, 2, -100, 100);
    // The maximum of 900 shows up as m_nMaxY in the step that runs on y7.
    y7.m_nMaxValue = 900;
    CGrayImage dir7, noise7;
    RandomGray(rng, dir7, w, 7, 256);
    RandomGray(rng, noise7, w, 7, 140);

    // Ghost add-backs start at {6, 6, 0}; the 2D wrappers leave them alone, as the first blocks
    // show.
    F f;
    f.m_nGhostAddBack[0] = 6;
    f.m_nGhostAddBack[1] = 6;
    f.m_nGhostAddBack[2] = 0;
    // Reciprocals are 32768 / noise, truncated toward zero: uv1 gives 1638 and -6553, uv2 gives
    // 4681 and 10, and uv0 gives 0 for both.
    const int uv0[2] = {0, 0}, uv1[2] = {20, -5}, uv2[2] = {7, 3000};
    // One worked case: the wrapper call, its exact stdout line, and the 16-entry block expected
    // afterwards.
    struct Step {
        std::function<bool()> run;
        std::string line;
        std::vector<int32_t> block;  // maxY, min, max, alpha, recip[2], uv[2], addY, addUV, addH, fmin, fmax, ghost[3]
    };
    const Step steps[] = {
        // UVNoise {0, 0}: reciprocals 0; the printed pair is [0,0].
        {[&] { return f.RunDNSYUV16Image2D(yuv, dir, 3, 40, uv0, 64, 2, 5, 2); },
         "MinYNoise=3 MaxYNoise=40 UVNoise=[0,0] Alpha=64 AddBackY=2 AddBackUV=5 Shift=2\n",
         {1023, 3, 40, 64, 0, 0, 0, 0, 2, 5, 0, 0, 0, 6, 6, 0}},
        // Luma only: UV fields and AddBackUV keep the earlier values.
        {[&] { return f.RunDNSY16Image2D(y1, dir, 4, 41, 65, 3, 1); },
         "MinYNoise=4 MaxYNoise=41 Alpha=65 AddBackY=3 Shift=1\n",
         {1000, 4, 41, 65, 0, 0, 0, 0, 3, 5, 0, 0, 0, 6, 6, 0}},
        // Fusion noise (12 * 16 + 8) >> 4 = 12 and (12 * 40 + 8) >> 4 = 30; ghost {6, 6} lowered to {6, 4}.
        {[&] { return f.RunDNSYUV16Image3D(yuv, dir, noise, 16, 40, 12, 70, uv1, 8, 4, 0); },
         "MinYNoise=16 MaxYNoise=40 UVNoise=[20,-5] Alpha=70 AddBackYUV=[8,4] Shift=0 GhostAddBack=[6,4]\n",
         {1023, 16, 40, 70, 1638, -6553, 20, -5, 8, 4, 0, 12, 30, 6, 4, 0}},
        // A larger add-back leaves the lowered values.
        {[&] { return f.RunDNSYUV16Image3D_L(y1, uv, dir, noise, 16, 40, 16, 71, uv2, 10, 9, 3); },
         "MinYNoise=16 MaxYNoise=40 UVNoise=[7,3000] Alpha=71 AddBackYUV=[10,9] Shift=3 GhostAddBack=[6,4]\n",
         {1000, 16, 40, 71, 4681, 10, 7, 3000, 10, 9, 0, 16, 40, 6, 4, 0}},
        {[&] { return f.RunDNSYUVH16Image2D(yuv, yh, dir, out, 5, 50, uv2, 72, 1, 2, 3, 16); },
         "MinYNoise=5 MaxYNoise=50 UVNoise=[7,3000] Alpha=72 AddBackY=1 AddBackUV=2 AddBackH=3\n",
         {1023, 5, 50, 72, 4681, 10, 7, 3000, 1, 2, 3, 16, 40, 6, 4, 0}},
        // H lowered too; the ghost values printed are the lowered ones.
        {[&] {
             // Ghost {6, 4, 9} lowered by the add-backs [5, 7, 2] gives {5, 4, 2}; fusion
             // coefficient 20 gives (20 * 6 + 8) >> 4 = 8 and (20 * 60 + 8) >> 4 = 75.
             f.m_nGhostAddBack[2] = 9;
             return f.RunDNSYUVH16Image3D(yuv, yh, dir, noise, out, 6, 60, 20, uv1, 73, 5, 7, 2, 0);
         },
         "MinYNoise=6 MaxYNoise=60 UVNoise=[20,-5] Alpha=73 AddBackYUVH=[5,7,2] GhostAddBack=[5,4,2]\n",
         {1023, 6, 60, 73, 1638, -6553, 20, -5, 5, 7, 2, 8, 75, 5, 4, 2}},
        {[&] { return f.RunDNSYH16Image2D(y1, yh, dir, gray, 7, 70, 74, 11, 12, 0); },
         "MinYNoise=7 MaxYNoise=70 Alpha=74 AddBackY=11 AddBackH=12\n",
         {1000, 7, 70, 74, 1638, -6553, 20, -5, 11, 7, 12, 8, 75, 5, 4, 2}},
        {[&] { return f.RunDNSYH16Image2D_5x5(y1, yh, dir, gray, -8, 80, 75, 13, 14, 16); },
         "MinYNoise=-8 MaxYNoise=80 Alpha=75 AddBackY=13 AddBackH=14\n",
         {1000, -8, 80, 75, 1638, -6553, 20, -5, 13, 7, 14, 8, 75, 5, 4, 2}},
        // 16-bit 5x5 wrappers: ghost line, Y and UV lowered, H and fusion noise kept.
        {[&] { return f.RunDNSYUV16Image2D_5x5(yuv, dir, 3, 40, 64, uv0, 2, 5, 2); },
         "MinYNoise=3 MaxYNoise=40 UVNoise=[0,0] Alpha=64 AddBackYUV=[2,5] Shift=2 GhostAddBack=[2,4]\n",
         {1023, 3, 40, 64, 0, 0, 0, 0, 2, 5, 14, 8, 75, 2, 4, 2}},
        {[&] {
             // Resets ghost to {6, 6, 9}; this 5x5 wrapper lowers only the first two values, to
             // {6, 1}, and leaves 9 in place.
             f.m_nGhostAddBack[0] = f.m_nGhostAddBack[1] = 6;
             f.m_nGhostAddBack[2] = 9;
             return f.RunDNSYUV16Image3D_5x5(y1, uv, dir, noise, 16, 40, 12, 70, uv1, 8, 1, 3);
         },
         "MinYNoise=16 MaxYNoise=40 UVNoise=[20,-5] Alpha=70 AddBackYUV=[8,1] Shift=3 GhostAddBack=[6,1]\n",
         {1000, 16, 40, 70, 1638, -6553, 20, -5, 8, 1, 14, 12, 30, 6, 1, 9}},
        // 8-bit wrappers: noise >> Shift with a floor of 1; the printed values are the arguments.
        {[&] { return f.RunDNSYUV8Image2D_5x5(src8, yuv, dir, 10, 40, 33, uv1, 8, 4, 4); },
         "MinYNoise=10 MaxYNoise=40 UVNoise=[20,-5] Alpha=33 AddBackYUV=[8,4] Shift=4 GhostAddBack=[6,1]\n",
         {1023, 1, 2, 33, 32768, 32768, 1, 1, 8, 4, 14, 12, 30, 6, 1, 9}},
        {[&] { return f.RunDNSYUV8Image2D_5x5UpWeights(src8, yuv, dir, upw, 64, 160, 34, uv2, 3, 2, 2); },
         "MinYNoise=64 MaxYNoise=160 UVNoise=[7,3000] Alpha=34 AddBackYUV=[3,2] Shift=2 GhostAddBack=[3,1]\n",
         {1023, 16, 40, 34, 32768, 43, 1, 750, 3, 2, 14, 12, 30, 3, 1, 9}},
        {[&] {
             // With ghost {6, 6} and add-backs [5, 7] the result is {5, 6}; Shift 2 turns noise 64
             // and 160 into 16 and 40, and UV [20, -5] into 5 and -2, which the floor raises to 1,
             // so the reciprocals are 6553 and 32768.
             f.m_nGhostAddBack[0] = f.m_nGhostAddBack[1] = 6;
             return f.RunDNSYUV8Image3D_L(src87, y7, uv7, dir7, noise7, 64, 160, 12, 35, uv1, 5, 7, 2);
         },
         "MinYNoise=64 MaxYNoise=160 UVNoise=[20,-5] Alpha=35 AddBackYUV=[5,7] Shift=2 GhostAddBack=[5,6]\n",
         {900, 16, 40, 35, 6553, 32768, 5, 1, 5, 7, 14, 12, 30, 5, 6, 9}},
        {[&] { return f.RunDNSYUV8Image3D_5x5(src8, y1, uv, dir, noise, 10, 40, 16, 36, uv0, 9, 3, 1); },
         "MinYNoise=10 MaxYNoise=40 UVNoise=[0,0] Alpha=36 AddBackYUV=[9,3] Shift=1 GhostAddBack=[5,3]\n",
         {1000, 5, 20, 36, 32768, 32768, 1, 1, 9, 3, 14, 5, 20, 5, 3, 9}},
        // Full-resolution multi-frame wrappers: three ghost values lowered and printed.
        {[&] { return f.RunDNSYUVH16Image3D_7x7(y1, uv, yh, dir, noise, out, 6, 60, 20, uv2, 73, 4, 2, 8, 0); },
         "MinYNoise=6 MaxYNoise=60 UVNoise=[7,3000] Alpha=73 AddBackYUVH=[4,2,8] GhostAddBack=[4,2,8]\n",
         {1000, 6, 60, 73, 4681, 10, 7, 3000, 4, 2, 8, 8, 75, 4, 2, 8}},
        {[&] { return f.RunDNSYUVH16Image3D_5x5(y1, uv, yh, dir, noise, out, 6, 60, 20, uv2, 73, 5, 1, 9, 16); },
         "MinYNoise=6 MaxYNoise=60 UVNoise=[7,3000] Alpha=73 AddBackYUVH=[5,1,9] GhostAddBack=[4,1,8]\n",
         {1000, 6, 60, 73, 4681, 10, 7, 3000, 5, 1, 9, 8, 75, 4, 1, 8}},
        {[&] { return f.RunDNSYH16Image3D_5x5(yuv, yh, dir, noise, out, 1, 2, 16, uv0, 7, 0, 0, 0, 0); },
         "MinYNoise=1 MaxYNoise=2 UVNoise=[0,0] Alpha=7 AddBackYUVH=[0,0,0] GhostAddBack=[0,0,0]\n",
         {1023, 1, 2, 7, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0}},
    };
    // Steps run in order on the same f, so every block entry that a wrapper does not set carries
    // over from the step before.
    int i = 0;
    for (const Step& s : steps) {
        // Stdout is captured around each call only, so each step's printed line is compared alone
        // and byte for byte.
        testing::internal::CaptureStdout();
        const bool ok = s.run();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.line) << "step " << i;
        EXPECT_TRUE(ok) << "step " << i;
        EXPECT_EQ(Block(f), s.block) << "step " << i;
        ++i;
    }
}

// Each wrapper's result equals its kernel run on a filter whose block was set by hand.
TEST(NLMWrappers, RunTheirKernels) {
    // A fixed seed; each size draws its own tuning, noise arguments and images from the same
    // stream.
    std::mt19937 rng(3202);
    // Widths 4 and 9 with heights 5 and 8: four image sizes, each running all eight wrappers.
    for (int w : {4, 9})
        for (int h : {5, 8}) {
            F f;
            Tune(rng, f);
            // uvn[0] can be 0, which takes the zero-reciprocal branch; uvn[1] is at least 1.
            const int uvn[2] = {(int)(rng() % 40), 1 + (int)(rng() % 40)};
            const int minN = (int)(rng() % 20), maxN = 200 + (int)(rng() % 2000), alpha = (int)(rng() % 129);
            // Fusion coefficient in 0..31; cases 4 to 7 also pass it as their last argument.
            const int aY = (int)(rng() % 17), aUV = (int)(rng() % 17), aH = (int)(rng() % 17), coef = (int)(rng() % 32);
            CMultiChannelImage yuv, y1, yh;
            RandomImage(rng, yuv, w, h, 3, -200, 1000);
            RandomImage(rng, y1, w, h, 1, 0, 1000);
            RandomImage(rng, yh, w, h, 3, -40, 40);
            yuv.m_nMaxValue = y1.m_nMaxValue = 1000;
            CGrayImage dir, noise;
            RandomGray(rng, dir, w, h, 256);
            RandomGray(rng, noise, w, h, 140);
            // Writes by hand what each wrapper stores. which >= 4 marks the cases that take an H
            // add-back, uvTaken is false for the luma-only wrappers, fusion marks the 3D ones, and
            // ghost counts how many ghost values are lowered.
            auto setBlock = [&](F& g, int which, const CMultiChannelImage& img, bool uvTaken, bool fusion, int ghost) {
                g.m_nMaxY = img.m_nMaxValue;
                g.m_nMinYNoise = minN;
                g.m_nMaxYNoise = maxN;
                if (uvTaken) {
                    for (int k = 0; k < 2; ++k) {
                        g.m_nUVNoise[k] = uvn[k];
                        // Matches the stored reciprocals: 32768 / uvn, or 0 when the noise is 0;
                        // for example, uvn = 7 gives 4681.
                        g.m_nUVNoiseRecip[k] = uvn[k] ? 32768 / uvn[k] : 0;
                    }
                    g.m_nAddBackUVCoef = aUV;
                }
                g.m_nAlpha = alpha;
                g.m_nAddBackYCoef = aY;
                if (which >= 4) g.m_nAddBackHCoef = aH;
                if (fusion) {
                    // Rounded Q4 scaling: coef 16 with minN 10 gives (160 + 8) >> 4 = 10.
                    g.m_nFusionMinYNoise = (coef * minN + 8) >> 4;
                    g.m_nFusionMaxYNoise = (coef * maxN + 8) >> 4;
                }
                // Ghost values can only drop, through min with the add-back, never rise.
                if (ghost >= 2) {
                    g.m_nGhostAddBack[0] = std::min(g.m_nGhostAddBack[0], aY);
                    g.m_nGhostAddBack[1] = std::min(g.m_nGhostAddBack[1], aUV);
                }
                if (ghost >= 3) g.m_nGhostAddBack[2] = std::min(g.m_nGhostAddBack[2], aH);
            };
            for (int which = 0; which < 8; ++which) {
                // Both filters copy the tuned f, so they differ only in how their blocks were
                // filled.
                F a = f, b = f;
                CMultiChannelImage ia, ib;
                // Case 1 runs on the single-channel y1; every other case runs on yuv. ib is cloned
                // from ia so both runs see the same samples.
                Clone(which == 1 ? y1 : yuv, ia);
                Clone(ia, ib);
                CMultiChannelImage uva, uvb;
                CGrayImage da, db, ga, gb;
                Clone<unsigned char>(dir, da);
                Clone<unsigned char>(dir, db);
                CYUV420Image oa, ob;
                bool ra = false, rb = false;
                testing::internal::CaptureStdout();
                switch (which) {
                    case 0:
                        ra = a.RunDNSYUV16Image2D(ia, da, minN, maxN, uvn, alpha, aY, aUV, 2);
                        setBlock(b, which, ib, true, false, 0);
                        rb = b.DNSYUV16Image2D(ib, db, 2);
                        break;
                    case 1:
                        ra = a.RunDNSY16Image2D(ia, da, minN, maxN, alpha, aY, 1);
                        setBlock(b, which, ib, false, false, 0);
                        // The luma-only wrapper is checked against DNSYUV16Image2D run on the
                        // 1-channel image, with the block set without UV fields.
                        rb = b.DNSYUV16Image2D(ib, db, 1);
                        break;
                    case 2:
                        ra = a.RunDNSYUV16Image3D(ia, da, noise, minN, maxN, coef, alpha, uvn, aY, aUV, 0);
                        setBlock(b, which, ib, true, true, 2);
                        rb = b.DNSYUV16Image3D(ib, db, noise, 0);
                        break;
                    case 3: {
                        // The UV plane is drawn here, from the shared rng, so it is new for each
                        // size.
                        RandomImage(rng, uva, w, h, 2, -100, 100);
                        Clone(uva, uvb);
                        CMultiChannelImage ya, yb;
                        Clone(y1, ya);
                        Clone(y1, yb);
                        ra = a.RunDNSYUV16Image3D_L(ya, uva, da, noise, minN, maxN, coef, alpha, uvn, aY, aUV, 1);
                        setBlock(b, which, yb, true, true, 2);
                        rb = b.DNSYUV16Image3D_L(yb, uvb, db, noise, 1);
                        EXPECT_EQ(Samples(ya), Samples(yb));
                        EXPECT_EQ(Samples(uva), Samples(uvb));
                        break;
                    }
                    case 4:
                        ra = a.RunDNSYUVH16Image2D(ia, yh, da, oa, minN, maxN, uvn, alpha, aY, aUV, aH, coef);
                        setBlock(b, which, ib, true, false, 0);
                        rb = b.DNSYUVH16Image2D(ib, yh, db, ob, coef);
                        // The outputs are twice the input size in each direction, compared through
                        // YuvBytes.
                        EXPECT_EQ(YuvBytes(oa, 2 * w, 2 * h), YuvBytes(ob, 2 * w, 2 * h));
                        break;
                    case 5:
                        ra = a.RunDNSYUVH16Image3D(ia, yh, da, noise, oa, minN, maxN, coef, uvn, alpha, aY, aUV, aH,
                                                   coef);
                        setBlock(b, which, ib, true, true, 3);
                        rb = b.DNSYUVH16Image3D(ib, yh, db, noise, ob, coef);
                        EXPECT_EQ(YuvBytes(oa, 2 * w, 2 * h), YuvBytes(ob, 2 * w, 2 * h));
                        break;
                    case 6:
                    case 7: {
                        CMultiChannelImage ya, yb;
                        Clone(y1, ya);
                        Clone(y1, yb);
                        if (which == 6) {
                            ra = a.RunDNSYH16Image2D(ya, yh, da, ga, minN, maxN, alpha, aY, aH, coef);
                        } else {
                            ra = a.RunDNSYH16Image2D_5x5(ya, yh, da, ga, minN, maxN, alpha, aY, aH, coef);
                        }
                        setBlock(b, which, yb, false, false, 0);
                        rb = which == 6 ? b.DNSYH16Image2D(yb, yh, db, gb, coef)
                                        : b.DNSYH16Image2D_5x5(yb, yh, db, gb, coef);
                        EXPECT_EQ(Bytes(ga), Bytes(gb));
                        break;
                    }
                }
                testing::internal::GetCapturedStdout();
                // Every wrapper must succeed on these inputs; a refusal would make the comparisons
                // that follow meaningless.
                EXPECT_TRUE(ra) << which;
                EXPECT_EQ(ra, rb) << which;
                // For cases 3, 6 and 7, ia and ib are not passed to the runs, so this checks that
                // they stay equal.
                EXPECT_EQ(Samples(ia), Samples(ib)) << which;
                EXPECT_EQ(Bytes(da), Bytes(db)) << which;
                // The size goes into the message because each wrapper runs once per size.
                EXPECT_EQ(Block(a), Block(b)) << which << " " << w << "x" << h;
            }
        }
}

// A Shift outside 0..15 or a missing UVNoise pair: false, nothing stored, nothing printed,
// the image untouched.
TEST(NLMWrappers, Refusals) {
    std::mt19937 rng(3203);
    CMultiChannelImage img;
    RandomImage(rng, img, 6, 6, 3, 0, 500);
    img.m_nMaxValue = 500;
    CGrayImage dir, noise;
    RandomGray(rng, dir, 6, 6, 256);
    RandomGray(rng, noise, 6, 6, 140);
    const int uvn[2] = {3, 4};
    F f;
    // Ghost 9 is above every add-back passed below, so any lowering would show up in Block.
    f.m_nGhostAddBack[0] = f.m_nGhostAddBack[1] = 9;
    // Snapshots of the block, the samples and the direction bytes, compared after every refused
    // call.
    const std::vector<int32_t> before = Block(f);
    const std::vector<short> samples = Samples(img);
    const std::vector<uint8_t> dirBytes = Bytes(dir);
    // Shifts 16, -1, 31 and 20 fall outside 0..15; the nullptr cases drop the UVNoise pair.
    const std::function<bool()> cases[] = {
        [&] { return f.RunDNSYUV16Image2D(img, dir, 1, 2, uvn, 3, 4, 5, 16); },
        [&] { return f.RunDNSYUV16Image2D(img, dir, 1, 2, uvn, 3, 4, 5, -1); },
        [&] { return f.RunDNSYUV16Image2D(img, dir, 1, 2, nullptr, 3, 4, 5, 2); },
        [&] { return f.RunDNSY16Image2D(img, dir, 1, 2, 3, 4, 31); },
        [&] { return f.RunDNSYUV16Image3D(img, dir, noise, 1, 2, 3, 4, uvn, 5, 6, 20); },
        [&] { return f.RunDNSYUV16Image3D(img, dir, noise, 1, 2, 3, 4, nullptr, 5, 6, 2); },
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        // A refusal must print nothing to stdout but must write a message to stderr.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(Block(f), before);
        EXPECT_EQ(Samples(img), samples);
        EXPECT_EQ(Bytes(dir), dirBytes);
    }
}

TEST(NLMWrappers, TuningFromFlow) {
    // A fresh filter: every tuning field 0.
    F fresh;
    // A default-built filter has zero tuning, so any nonzero value later must come from
    // SetTuningFromFlow.
    for (int v : fresh.m_nLumaNoiseTable) EXPECT_EQ(v, 0);
    for (int v : fresh.m_nDirCoef) EXPECT_EQ(v, 0);
    EXPECT_FALSE(fresh.m_bAddBackLocalGainEnable);
    EXPECT_EQ(fresh.m_bRadiusGainEnable, 0);
    EXPECT_EQ(fresh.m_nCenterX, 0);
    EXPECT_EQ(fresh.m_nCenterY, 0);
    EXPECT_EQ(fresh.m_bDirWeightEnable, 0);
    EXPECT_EQ(fresh.m_nNoiseCoefThre, 0);

    // Defaults of the flow.
    CMultiFrameYUVDNSFilter flow;
    F f;
    // Image 4000 x 3001 gives centre (2000, 1500): 3001 / 2 truncates to 1500.
    ASSERT_TRUE(f.SetTuningFromFlow(flow, 1, 4000, 3001));
    // The luma noise table filled from the flow's defaults, nine entries from 255 down to 1.
    const int table[9] = {255, 255, 255, 192, 128, 128, 64, 8, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f.m_nLumaNoiseTable[i], table[i]);
    EXPECT_EQ(f.m_nDirCoef[0], 16);
    EXPECT_EQ(f.m_nDirCoef[1], 4);
    EXPECT_EQ(f.m_nDirCoef[2], 0);
    EXPECT_EQ(f.m_nCenterX, 2000);
    EXPECT_EQ(f.m_nCenterY, 1500);

    // Every declared key reaches its field; the level picks its direction flag.
    flow.bAddBackLocalGainEnable = 1;
    flow.bRadiusGainEnable = 1;
    flow.nRadiusT[0] = 100;
    flow.nRadiusT[1] = 900;
    flow.nRadiusGainSlope[0] = 3;
    flow.nRadiusGainSlope[1] = 5;
    flow.nRadiusGainSlope[2] = 7;
    flow.nR2Shift = 2;
    flow.nNoiseCoefTH = 96;
    const int dirNLM[4] = {0, 1, 0, 1};
    for (int l = 0; l < 4; ++l) flow.nDirNLM[l] = dirNLM[l];
    // Each of levels 0..3 takes its own nDirNLM entry as m_bDirWeightEnable.
    for (int l = 0; l < 4; ++l) {
        ASSERT_TRUE(f.SetTuningFromFlow(flow, l, 640, 480));
        EXPECT_EQ(f.m_bDirWeightEnable, dirNLM[l]);
    }
    EXPECT_TRUE(f.m_bAddBackLocalGainEnable);
    EXPECT_EQ(f.m_bRadiusGainEnable, 1);
    EXPECT_EQ(f.m_nRadiusT[0], 100);
    EXPECT_EQ(f.m_nRadiusT[1], 900);
    EXPECT_EQ(f.m_nRadiusGainSlope[0], 3);
    EXPECT_EQ(f.m_nRadiusGainSlope[1], 5);
    EXPECT_EQ(f.m_nRadiusGainSlope[2], 7);
    EXPECT_EQ(f.m_nR2Shift, 2);
    EXPECT_EQ(f.m_nNoiseCoefThre, 96);
    // The centre comes from the last call's size: 640 / 2 and 480 / 2.
    EXPECT_EQ(f.m_nCenterX, 320);
    EXPECT_EQ(f.m_nCenterY, 240);
    // Fields without a declared key stay as they were.
    EXPECT_EQ(f.m_nTemporalNoiseBias, 0);
    EXPECT_FALSE(f.m_bNoiseCoefAddBackEnable);
    EXPECT_FALSE(f.m_bFrameWeightEnable);

    // Refused: nothing stored.
    F g;
    testing::internal::CaptureStderr();
    // Levels 4 and -1 and a width of 0 are refused; the untouched table and threshold show that
    // nothing was stored.
    EXPECT_FALSE(g.SetTuningFromFlow(flow, 4, 640, 480));
    EXPECT_FALSE(g.SetTuningFromFlow(flow, -1, 640, 480));
    EXPECT_FALSE(g.SetTuningFromFlow(flow, 0, 0, 480));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g.m_nLumaNoiseTable[0], 0);
    EXPECT_EQ(g.m_nNoiseCoefThre, 0);
}
