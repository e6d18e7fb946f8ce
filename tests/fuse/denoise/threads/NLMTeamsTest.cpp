// The row-band kernels give the same bytes for teams of 1 and 4 (and the per-pixel reference).
#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "../NLMReference.h"

namespace {

using F = CNLMDNSFilter7x7;

// Allocates a w x h image with dim channels and fills it with a repeating ramp, (i * 7 % 97)
// scaled into lo..hi, plus jitter of -4..4 from rng. Each sample takes one rng draw, so the order
// of calls on a shared generator decides every later value. With lo 0 and hi 1020 the ramp peaks
// at 96 * 1020 / 97 = 1009, so samples fall between -4 and 1013. A failed allocation returns early
// through ASSERT_TRUE.
void Fill(CBasicImageArray<short>& img, int w, int h, int dim, std::mt19937& rng, int lo, int hi) {
    ASSERT_TRUE(img.Allocate(w, h, dim));
    for (int64_t i = 0; i < (int64_t)w * h * dim; ++i)
        img.m_pData[i] = (short)(lo + (int)((i * 7 % 97) * (hi - lo) / 97) + (int)(rng() % 9) - 4);
}

// Fixed settings given to every kernel run, so the two teams and the reference differ only in
// thread count. The luma noise table rises from 90 to 250 in steps of 20, and each chroma noise
// reciprocal is 32768 / 20 = 1638.
F Params() {
    F f;
    for (int i = 0; i < 9; ++i) f.m_nLumaNoiseTable[i] = 90 + 20 * i;
    f.m_nMaxY = 1020;
    f.m_nMaxYNoise = 900;
    f.m_nFusionMaxYNoise = 500;
    f.m_nAlpha = 64;
    f.m_nDirThreCoef = 4;
    f.m_nDirCoef[0] = 16;
    f.m_nDirCoef[1] = 8;
    f.m_nDirCoef[2] = 4;
    f.m_nUVWCoef = 8;
    f.m_nUVNoiseRecip[0] = f.m_nUVNoiseRecip[1] = 32768 / 20;
    f.m_nAddBackYCoef = 3;
    f.m_nAddBackUVCoef = 2;
    f.m_nAddBackHCoef = 4;
    f.m_nGhostAddBack[0] = f.m_nGhostAddBack[1] = 1;
    f.m_nNoiseCoefThre = 40;
    return f;
}

// Runs the body with a team of 1 and then a team of 4, so anything the body appends sits at index
// 0 for one thread and index 1 for four. It ends by setting one thread, so the code that follows
// runs single-threaded.
template <typename Run>
void ForTeams(Run run) {
    for (int team : {1, 4}) {
        omp_set_num_threads(team);
        run(team);
    }
    omp_set_num_threads(1);
}

TEST(NLMTeams, InPlaceKernelsEqualForTeamsAndReference) {
    const int w = 21, h = 70;
    std::vector<std::vector<int16_t>> out;
    std::vector<std::vector<uint8_t>> dirs;
    // Re-seeding inside the body gives both teams the same image, direction map and noise map.
    ForTeams([&](int) {
        std::mt19937 rng(7);
        CBasicImageArray<short> img;
        Fill(img, w, h, 3, rng, 0, 1020);
        CGrayImage dir, noise;
        ASSERT_TRUE(dir.Allocate(w, h, 1));
        ASSERT_TRUE(noise.Allocate(w, h, 1));
        for (int i = 0; i < w * h; ++i) {
            dir.m_pData[i] = (uint8_t)rng();
            noise.m_pData[i] = (uint8_t)(rng() % 130);
        }
        F f = Params();
        ASSERT_TRUE(f.DNSYUV16Image2D(img, dir, 2));
        ASSERT_TRUE(f.DNSYUV16Image3D(img, dir, noise, 2));
        // Both passes write into img and dir in place, so the final contents after the 2D and 3D
        // pass are what the teams must share.
        out.emplace_back(img.m_pData, img.m_pData + w * h * 3);
        dirs.emplace_back(dir.m_pData, dir.m_pData + w * h);
    });
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(dirs[0], dirs[1]);
    // The first pass against the reference.
    std::mt19937 rng(7);
    CBasicImageArray<short> img;
    Fill(img, w, h, 3, rng, 0, 1020);
    nlmref::Plane p(w, h, 3);
    for (int i = 0; i < w * h * 3; ++i) p.v[i] = img.m_pData[i];
    std::vector<uint8_t> dir(w * h);
    for (int i = 0; i < w * h; ++i) {
        dir[i] = (uint8_t)rng();
        // Throws away the draw that filled the noise map in the team runs, so the direction values
        // match the ones used there.
        rng();
    }
    F ref = Params();
    // The per-pixel reference is built from the same parameters and direction values, with the
    // same final argument 2 as the kernel call below.
    const nlmref::Plane e = nlmref::RefYUV16Map(ref, p, nlmref::AllDistances(p, 3, 1, 2, nlmref::Border::Ring), dir, 2);
    // Four threads check the banded 2D kernel against the reference with bands meeting inside the
    // image.
    omp_set_num_threads(4);
    CGrayImage dImg;
    ASSERT_TRUE(dImg.Allocate(w, h, 1));
    std::mt19937 rng2(7);
    CBasicImageArray<short> img2;
    Fill(img2, w, h, 3, rng2, 0, 1020);
    for (int i = 0; i < w * h; ++i) {
        dImg.m_pData[i] = (uint8_t)rng2();
        rng2();
    }
    F f = Params();
    ASSERT_TRUE(f.DNSYUV16Image2D(img2, dImg, 2));
    omp_set_num_threads(1);
    // The kernel's shorts are widened to int32 so they can be compared directly with the reference
    // plane's values.
    EXPECT_EQ(std::vector<int32_t>(img2.m_pData, img2.m_pData + w * h * 3), e.v);
}

TEST(NLMTeams, FusionAndLevelZeroKernelEqualForTeams) {
    const int w = 19, h = 66, n = 3;
    std::vector<std::vector<int16_t>> fused, hfused;
    std::vector<std::vector<uint8_t>> yout, noiseOut;
    ForTeams([&](int) {
        std::mt19937 rng(9);
        std::vector<CMultiChannelImage> fr(n), hs(n), ds(n), hds(n);
        for (int k = 0; k < n; ++k) {
            Fill(fr[k], w, h, 1, rng, 0, 500);
            // Matches the m_nMaxY of 510 set below, the ceiling for the ramp of 0..500 plus
            // jitter.
            fr[k].m_nMaxValue = 510;
            Fill(hs[k], w, h, 3, rng, -30, 30);
            Fill(ds[k], w, h, 1, rng, -5, 5);
            Fill(hds[k], w, h, 3, rng, -5, 5);
        }
        F f = Params();
        f.m_nMaxY = 510;
        CBasicImageArray<unsigned char> wts;
        CGrayImage noise;
        // Fills the weights and noise map that the pre-2D fusion call and the level-0 kernel below
        // read, so this call has to come first.
        ASSERT_TRUE(f.TemporalFusionLevel0(fr.data(), hs.data(), wts, noise, 2000, 0, n, 0));
        // An all-zero mask of nine entries.
        const int32_t mask[9] = {};
        ASSERT_TRUE(f.TemporalFusionLevel0Pre2D(fr.data(), hs.data(), ds.data(), hds.data(), wts, noise, 3, mask, 2000, 8,
                                                n, 24));
        fused.emplace_back(fr[0].m_pData, fr[0].m_pData + w * h);
        hfused.emplace_back(hs[0].m_pData, hs[0].m_pData + w * h * 3);
        noiseOut.emplace_back(noise.m_pData, noise.m_pData + w * h);
        CGrayImage dir;
        ASSERT_TRUE(dir.Allocate(w, h, 1));
        for (int i = 0; i < w * h; ++i) dir.m_pData[i] = 0;
        CYUV420Image out;
        ASSERT_TRUE(f.DNSYUVH16Image3D(fr[0], hs[0], dir, noise, out, 16));
        // Reads 4 * w * h luma bytes, which is a frame twice the input's width and height.
        yout.emplace_back(out.m_pY, out.m_pY + 4 * w * h);
    });
    EXPECT_EQ(fused[0], fused[1]);
    EXPECT_EQ(hfused[0], hfused[1]);
    EXPECT_EQ(noiseOut[0], noiseOut[1]);
    EXPECT_EQ(yout[0], yout[1]);
}

// The banded kernels of the multi-frame full-resolution pass, the 8-bit multi-frame kernels and
// the 16-bit 5x5 kernels give the same bytes for teams of 1 and 4 (bands meet inside the image).
TEST(NLMTeams, BandedKernelsEqualForTeams) {
    // Odd sizes keep the 71 rows from dividing evenly among four threads.
    const int w = 23, h = 71;
    std::vector<std::vector<uint8_t>> frames, dirs;
    std::vector<std::vector<int16_t>> rems;
    ForTeams([&](int) {
        std::mt19937 rng(11);
        CMultiChannelImage y, uv, hb, yuv;
        Fill(y, w, h, 1, rng, 0, 500);
        Fill(uv, w, h, 2, rng, -200, 200);
        Fill(hb, w, h, 3, rng, -30, 30);
        Fill(yuv, w, h, 3, rng, 0, 500);
        CGrayImage dir, noise;
        ASSERT_TRUE(dir.Allocate(w, h, 1));
        ASSERT_TRUE(noise.Allocate(w, h, 1));
        for (int i = 0; i < w * h; ++i) {
            dir.m_pData[i] = (uint8_t)rng();
            noise.m_pData[i] = (uint8_t)(rng() % 140);
        }
        F f = Params();
        f.m_nMaxY = 510;
        CYUV420Image o7, o5, oi;
        ASSERT_TRUE(f.DNSYUVH16Image3D_7x7(y, uv, hb, dir, noise, o7, 16));
        ASSERT_TRUE(f.DNSYUVH16Image3D_5x5(y, uv, hb, dir, noise, o5, 16));
        ASSERT_TRUE(f.DNSYH16Image3D_5x5(yuv, hb, dir, noise, oi, 0));
        std::vector<uint8_t> bytes;
        // Takes 6 * w * h bytes from each luma pointer onward: 4 w h luma plus half as much chroma
        // for a frame twice the size in each dimension.
        for (CYUV420Image* o : {&o7, &o5, &oi}) bytes.insert(bytes.end(), o->m_pY, o->m_pY + 6 * w * h);
        // 8-bit multi-frame kernels adding into remainders.
        CRGBYUVImage src8;
        ASSERT_TRUE(src8.Allocate(w, h, 3));
        CBasicImageArray<unsigned char> luma8;
        ASSERT_TRUE(luma8.Allocate(w, h, 1));
        for (int i = 0; i < w * h * 3; ++i) src8.m_pData[i] = (uint8_t)(60 + (i * 7 % 31) + rng() % 5);
        for (int i = 0; i < w * h; ++i) luma8.m_pData[i] = (uint8_t)(80 + (i * 5 % 29) + rng() % 5);
        CMultiChannelImage ry, ruv;
        Fill(ry, w, h, 1, rng, -8, 8);
        Fill(ruv, w, h, 2, rng, -8, 8);
        f.m_nMaxYNoise = 40;
        f.m_nFusionMaxYNoise = 20;
        // The four 8-bit calls all add into ry and ruv (ruv only in the first two), so what is
        // compared is the sum of the calls in this order.
        ASSERT_TRUE(f.DNSYUV8Image3D_L(src8, dir, noise, ry, ruv, 3));
        ASSERT_TRUE(f.DNSYUV8Image3D_5x5(src8, dir, noise, ry, ruv, 3));
        ASSERT_TRUE(f.DNSY8Image3D(luma8, dir, noise, ry, 2));
        ASSERT_TRUE(f.DNSY8Image3D_5x5(luma8, dir, noise, ry, 2));
        // 16-bit 5x5 in place.
        f.m_nMaxYNoise = 900;
        ASSERT_TRUE(f.DNSYUV16Image2D_5x5(yuv, dir, 1));
        ASSERT_TRUE(f.DNSYUV16Image3D_5x5(y, uv, dir, noise, 1));
        // Gathers the remainders and the planes changed in place by the 16-bit 5x5 kernels into
        // one vector for the team comparison.
        std::vector<int16_t> r(ry.m_pData, ry.m_pData + w * h);
        r.insert(r.end(), ruv.m_pData, ruv.m_pData + 2 * w * h);
        r.insert(r.end(), yuv.m_pData, yuv.m_pData + 3 * w * h);
        r.insert(r.end(), y.m_pData, y.m_pData + w * h);
        r.insert(r.end(), uv.m_pData, uv.m_pData + 2 * w * h);
        frames.push_back(bytes);
        rems.push_back(r);
        dirs.emplace_back(dir.m_pData, dir.m_pData + w * h);
    });
    EXPECT_EQ(frames[0], frames[1]);
    EXPECT_EQ(rems[0], rems[1]);
    EXPECT_EQ(dirs[0], dirs[1]);
}

}  // namespace
