// Test data of the NLM kernel tests: random tuning of the filter object, smooth planes with noise
// (so that many window positions fall within the thresholds), and conversions between the
// reference planes and images.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "NLMReference.h"

namespace nlmtest {

// Team size of the calling thread's parallel loops for one scope (the previous size restored).
struct TeamSize {
    explicit TeamSize(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~TeamSize() { omp_set_num_threads(saved); }
    TeamSize(const TeamSize&) = delete;
    TeamSize& operator=(const TeamSize&) = delete;
    int saved;
};

// Every tuning field and the parameter block that the kernels read, at random: noise levels in
// 1..noiseScale, add-backs 0..16, threshold 0..139, radius gain on (1) or off, maxY as given.
inline void RandomTuning(std::mt19937& rng, CNLMDNSFilter7x7& f, int noiseScale, int maxY) {
    for (auto& v : f.m_nLumaNoiseTable) v = 64 + (int)(rng() % 200);
    f.m_nMaxYNoise = 1 + (int)(rng() % (uint32_t)noiseScale);
    f.m_nFusionMaxYNoise = 1 + (int)(rng() % (uint32_t)noiseScale);
    f.m_nAlpha = (int)(rng() % 129);
    f.m_nDirThreCoef = (int)(rng() % 17);
    f.m_bDirSmoothEnable = rng() & 1;
    f.m_bDirWeightEnable = (int)(rng() % 2);
    for (auto& c : f.m_nDirCoef) c = (int)(rng() % 33);
    f.m_nUVWCoef = (int)(rng() % 17);
    f.m_nUVNoiseRecip[0] = 32768 / (1 + (int)(rng() % 40));
    f.m_nUVNoiseRecip[1] = 32768 / (1 + (int)(rng() % 40));
    f.m_nAddBackYCoef = (int)(rng() % 17);
    f.m_nAddBackUVCoef = (int)(rng() % 17);
    f.m_nAddBackHCoef = (int)(rng() % 17);
    for (auto& g : f.m_nGhostAddBack) g = (int)(rng() % 17);
    f.m_bAddBackLocalGainEnable = rng() & 1;
    f.m_nNoiseCoefThre = (int)(rng() % 140);
    f.m_nMaxY = maxY;
    f.m_bRadiusGainEnable = (int)(rng() % 3);
    f.m_nCenterX = (int)(rng() % 80);
    f.m_nCenterY = (int)(rng() % 80);
    f.m_nRadiusT[0] = (int)(rng() % 300);
    f.m_nRadiusT[1] = f.m_nRadiusT[0] + (int)(rng() % 600);
    for (auto& s : f.m_nRadiusGainSlope) s = (int)(rng() % 200);
    f.m_nR2Shift = (int)(rng() % 3);
}

// A ramp pattern per channel within lo..hi plus noise of +-noise.
inline nlmref::Plane SmoothPlane(std::mt19937& rng, int w, int h, int dim, int lo, int hi, int noise) {
    nlmref::Plane p(w, h, dim);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int t = 0; t < dim; ++t) {
                const int base = lo + (hi - lo) * ((x * 5 + y * 3 + t * 13) % 31) / 31;
                p.at(x, y, t) = std::min(hi, std::max(lo, base + (int)(rng() % (2 * noise + 1)) - noise));
            }
    return p;
}

// Channels c0 .. c0 + n - 1 of a plane as an image of n channels.
inline void ChannelsToImage(const nlmref::Plane& p, int c0, int n, CBasicImageArray<short>& img) {
    ASSERT_TRUE(img.Allocate(p.w, p.h, n));
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            for (int t = 0; t < n; ++t) img.GetRow(y)[(size_t)x * n + t] = (short)p.at(x, y, c0 + t);
}

inline void ToGray(const std::vector<uint8_t>& v, int w, int h, CGrayImage& img) {
    ASSERT_TRUE(img.Allocate(w, h, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.GetRow(y)[x] = v[(size_t)y * w + x];
}

// The bytes of a gray image's region, row after row.
inline std::vector<uint8_t> GrayBytes(const CGrayImage& img) {
    std::vector<uint8_t> v;
    for (int y = 0; y < img.m_nBottom - img.m_nTop; ++y)
        for (int x = 0; x < img.m_nRight - img.m_nLeft; ++x) v.push_back(img.GetRow(y)[x]);
    return v;
}

}  // namespace nlmtest
