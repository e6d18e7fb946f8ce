// Further members of the NLM filter: the luma wrappers of the 16-bit and 8-bit multi-frame kernels, the
// strided chunk copy, and the builders of the radius-gain and luma-noise maps.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/denoise/NLMPoolImage.h"

using nlmkernel::SizePoolImage8;

namespace {

// Parameter stores shared by the luma multi-frame wrappers: noise bounds (as the kernel sees them),
// fusion noise from the after-fusion coefficient, add-back, Alpha, and the ghost add-back lowered
// to AddBackY. Prints the caller's values (printMin/printMax) and the ghost add-back kept.
void StoreLumaMultiFrameBlock(CNLMDNSFilter7x7& f, int maxY, int minNoise, int maxNoise, int aftFusionYNoiseCoef,
                              int alpha, int addBackY, int shift, int printMin, int printMax) {
    f.m_nMaxY = maxY;
    f.m_nMinYNoise = minNoise;
    f.m_nMaxYNoise = maxNoise;
    f.m_nAddBackYCoef = addBackY;
    f.m_nAlpha = alpha;
    f.m_nFusionMinYNoise = (int32_t)(((int64_t)minNoise * aftFusionYNoiseCoef + 8) >> 4);
    f.m_nFusionMaxYNoise = (int32_t)(((int64_t)maxNoise * aftFusionYNoiseCoef + 8) >> 4);
    if (addBackY < f.m_nGhostAddBack[0]) f.m_nGhostAddBack[0] = addBackY;
    printf("MinYNoise=%d MaxYNoise=%d Alpha=%d AddBackY=%d Shift=%d GhostAddBack=%d\n", printMin, printMax, alpha,
           addBackY, shift, f.m_nGhostAddBack[0]);
}

}  // namespace

bool CNLMDNSFilter7x7::RunDNSY16Image3D(CMultiChannelImage& img, CGrayImage& dirMap, const CGrayImage& ghostMap,
                                        int minYNoise, int maxYNoise, int aftFusionYNoiseCoef, int alpha, int addBackY,
                                        int shift) {
    // Samples are shifted right by Shift and positions left by it into 32 bits; refuse here so that a
    // refused call stores nothing.
    if (!nlmkernel::CheckPositionShift(shift, nlmkernel::RegionW(img), nlmkernel::RegionH(img), "RunDNSY16Image3D"))
        return false;
    StoreLumaMultiFrameBlock(*this, img.m_nMaxValue, minYNoise, maxYNoise, aftFusionYNoiseCoef, alpha, addBackY, shift,
                             minYNoise, maxYNoise);
    return DNSYUV16Image3D(img, dirMap, ghostMap, shift);
}

bool CNLMDNSFilter7x7::RunDNSY8Image3D(const CGrayImage& luma, CMultiChannelImage& result, CGrayImage& dirMap,
                                       const CGrayImage& ghostMap, int minYNoise, int maxYNoise,
                                       int aftFusionYNoiseCoef, int alpha, int addBackY, int shift) {
    // The kernel takes Shift 0..9; refuse here so that a refused call stores nothing.
    if (shift < 0 || shift > 9) {
        XlqLogError("RunDNSY8Image3D: Shift %d outside 0..9", shift);
        return false;
    }
    // The 8-bit luma is the 16-bit signal shifted down: so are its noise bounds (at least 1).
    const int minN = std::max(minYNoise >> shift, 1), maxN = std::max(maxYNoise >> shift, 1);
    StoreLumaMultiFrameBlock(*this, result.m_nMaxValue, minN, maxN, aftFusionYNoiseCoef, alpha, addBackY, shift,
                             minYNoise, maxYNoise);
    return DNSY8Image3D(luma, dirMap, ghostMap, result, shift);
}

void CNLMDNSFilter7x7::CopyStridedChunks(const uint8_t* src, uint8_t* dst, int count, int len, int step) {
    if (count <= 0 || len <= 0) return;
    for (int64_t i = 0; i < count; ++i) memcpy(dst + i * step, src + i * len, (size_t)len);
}

bool CNLMDNSFilter7x7::BuildRadiusGainMap(CGrayImage& map, int width, int height, int stepShift) const {
    if (width <= 0 || height <= 0) {
        XlqLogError("BuildRadiusGainMap: %d x %d refused", width, height);
        return false;
    }
    // The positions j << stepShift and i << stepShift are 32-bit.
    if (!nlmkernel::CheckPositionShift(stepShift, width, height, "BuildRadiusGainMap")) return false;
    if (!SizePoolImage8(map, width, height, 1, "BuildRadiusGainMap")) return false;
    for (int i = 0; i < height; ++i) {
        uint8_t* row = map.GetRow(i);
        for (int j = 0; j < width; ++j) {
            // The weight routines' gain is 128-based; this map's unit is 64. The gain is held at the
            // int32 range, so it is moved in 64 bits (a held gain stays beyond the clamp either way).
            const int64_t g = (int64_t)RadialGain(j << stepShift, i << stepShift) - 64;
            row[j] = (uint8_t)(g < 64 ? 64 : (g > 255 ? 255 : g));
        }
    }
    return true;
}

bool CNLMDNSFilter7x7::BuildYNoiseMap(const CMultiChannelImage& plane, CGrayImage& map, int shift) const {
    const int w = nlmkernel::RegionW(plane), h = nlmkernel::RegionH(plane);
    if (plane.m_pData == nullptr || plane.m_nDim < 1 || w <= 0 || h <= 0 ||
        !nlmkernel::Covers(plane, plane.m_nDim, w, h) || shift < 0 || shift > 31) {
        XlqLogError("BuildYNoiseMap: plane or shift %d refused", shift);
        return false;
    }
    if (!SizePoolImage8(map, w, h, 1, "BuildYNoiseMap")) return false;
    const int32_t* L = m_nLumaNoiseTable;
    for (int i = 0; i < h; ++i) {
        const short* src = plane.GetRow(i);
        uint8_t* row = map.GetRow(i);
        for (int j = 0; j < w; ++j) {
            const int32_t r = src[(int64_t)j * plane.m_nDim] >> shift;
            int seg, f;
            if (r > 255) {
                seg = 7;
                f = 31;
            } else if (r < 0) {
                seg = 0;
                f = 0;
            } else {
                seg = r >> 5;
                f = r & 31;
            }
            const int64_t t = L[seg] + ((int64_t)(L[seg + 1] - L[seg]) * f) / 32;
            row[j] = (uint8_t)(t > 255 ? 255 : (t < 0 ? 0 : t));
        }
    }
    return true;
}
