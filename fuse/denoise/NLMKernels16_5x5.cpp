// 16-bit Y, U, V NLM with a 5x5 window, filtered in place: the single-frame kernel on one
// interleaved image and the kernel after temporal fusion on a luma image with a U, V image.
// Patch distances from luma alone; rows split into bands over the calling thread's team.
#include <cstdint>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/denoise/NLMAccumulateSimd.h"
#include "fuse/denoise/NLMFrame8.h"
#include "fuse/denoise/NLMInPlaceFrame.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/denoise/NLMPatchSimd.h"

using namespace nlmkernel;

namespace {

inline int32_t LumaIndex(int32_t y, int shift) {
    const int32_t v = y >> (shift & 31);
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Y, U, V of the five window rows of interleaved rows as padded contiguous rows for the window
// sums; false when they cannot be allocated.
struct PaddedYuv16 {
    nlmfast::PaddedRows<int16_t> y, u, v;
    nlmfast::Yuv16Window win;
    bool Fill(const int16_t* const* rows, int width) {
        const int16_t* ru[5];
        const int16_t* rv[5];
        for (int j = 0; j < 5; ++j) {
            ru[j] = rows[j] + 1;
            rv[j] = rows[j] + 2;
        }
        if (!y.Fill(rows + 2, 2, 3, width) || !u.Fill(ru + 2, 2, 3, width) || !v.Fill(rv + 2, 2, 3, width))
            return false;
        win.Y = y.pad;
        win.U = u.pad;
        win.V = v.pad;
        return true;
    }
};

}  // namespace

void CNLMDNSFilter7x7::DNSYUV16Image2D_5x5Rows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                              int16_t* out, int width, int shift, int rowCoord) {
    int32_t weights[25 + 8] = {};  // readable past the cells for the window sums
    PaddedYuv16 pad;
    const bool padded = pad.Fill(rows, width);
    for (int x = 0; x < width; ++x) {
        AdvanceWindow<2, 3>(m_nWindow5x5, rows, x, width);
        const uint16_t* d = dist + (size_t)x * 25;
        const int32_t luma = LumaIndex(m_nWindow5x5[2][2][0], shift);
        int32_t dir = 0, s = 0, res[3];
        if (m_bRadiusGainEnable == 1)
            NLMWeights5x5Radius(d, dirRow + x, luma, &dir, &s, weights, (int32_t)((uint32_t)x << (shift & 31)),
                                rowCoord);
        else
            NLMWeights5x5(d, dirRow + x, luma, &dir, &s, weights);
        if (padded) {
            pad.win.x = x;
            nlmfast::AccumulateYUVH5x5Rows(*this, pad.win, weights, dir, s, res, shift, false, 0);
        } else {
            AccumulateYUVH5x5(weights, dir, s, res, shift);
        }
        for (int c = 0; c < 3; ++c) out[(size_t)x * 3 + c] = (int16_t)res[c];
        dirRow[x] = (uint8_t)(s | (dir << 6));
    }
}

void CNLMDNSFilter7x7::DNSYUV16Image3D_5x5Rows(const int16_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                              const uint8_t* noiseRow, int16_t* yOut, int16_t* uvOut, int width,
                                              int shift, int rowCoord) {
    int32_t weights[25 + 8] = {};  // readable past the cells for the window sums
    PaddedYuv16 pad;
    const bool padded = pad.Fill(rows, width);
    for (int x = 0; x < width; ++x) {
        AdvanceWindow<2, 3>(m_nWindow5x5, rows, x, width);
        const int32_t luma = LumaIndex(m_nWindow5x5[2][2][0], shift);
        int32_t dir = 0, s = 0, res[3];
        NLMWeights5x5Fusion(dist + (size_t)x * 25, dirRow + x, luma, noiseRow[x], &dir, &s, weights,
                            (int32_t)((uint32_t)x << (shift & 31)), rowCoord);
        if (padded) {
            pad.win.x = x;
            nlmfast::AccumulateYUVH5x5Rows(*this, pad.win, weights, dir, s, res, shift, true, noiseRow[x]);
        } else {
            AccumulateYUVH5x5Ghost(weights, dir, s, res, noiseRow[x], shift);
        }
        yOut[x] = (int16_t)res[0];
        uvOut[2 * x] = (int16_t)res[1];
        uvOut[2 * x + 1] = (int16_t)res[2];
        dirRow[x] = (uint8_t)(s | (dir << 6));
    }
}

// Any shift is taken, as by the 7x7 kernel: every shift of a sample or a position is by the shift
// modulo 32, positions wrapping in 32 bits.
bool CNLMDNSFilter7x7::DNSYUV16Image2D_5x5(CBasicImageArray<short>& img, CGrayImage& dirMap, int shift) {
    const char* name = "DNSYUV16Image2D_5x5";
    const int w = RegionW(img), h = RegionH(img);
    if (!Covers(img, 3, w, h) || w < 3 || h < 4) {
        XlqLogError("%s: image %d x %d x %d refused (3 channels, at least 3 x 4)", name, w, h, img.m_nDim);
        return false;
    }
    if (!CheckDirMap(dirMap, w, name)) return false;
    const int64_t rowLen = (int64_t)w * 3;
    return InPlaceBands<2>(
        *this, w, h, rowLen, 3, shift,
        [&](int a, int16_t* dst) { memcpy(dst, img.GetRow(a), (size_t)rowLen * sizeof(int16_t)); },
        [&](CNLMDNSFilter7x7& t, int y, const int16_t* const* rows, const uint16_t* dist) {
            t.DNSYUV16Image2D_5x5Rows(rows, dist, MapRow(dirMap, y), img.GetRow(y), w, shift,
                                      (int)((uint32_t)y << (shift & 31)));
        },
        name, dirMap);
}

bool CNLMDNSFilter7x7::DNSYUV16Image3D_5x5(CBasicImageArray<short>& yImg, CBasicImageArray<short>& uvImg,
                                           CGrayImage& dirMap, const CGrayImage& noiseMap, int shift) {
    const char* name = "DNSYUV16Image3D_5x5";
    const int w = RegionW(yImg), h = RegionH(yImg);
    if (!Covers(yImg, 1, w, h) || w < 3 || h < 4) {
        XlqLogError("%s: luma image %d x %d x %d refused (1 channel, at least 3 x 4)", name, w, h, yImg.m_nDim);
        return false;
    }
    if (!Covers(uvImg, 2, w, h)) {
        XlqLogError("%s: U, V image not 2 channels covering the %d x %d region", name, w, h);
        return false;
    }
    if (!CheckDirMap(dirMap, w, name)) return false;
    if (!CheckNoiseMap(noiseMap, w, name)) return false;
    return InPlaceBands<2>(
        *this, w, h, (int64_t)w * 3, 3, shift,
        [&](int a, int16_t* dst) {
            InterleaveYUVRow(yImg.GetRow(a), uvImg.GetRow(a), w, dst);
        },
        [&](CNLMDNSFilter7x7& t, int y, const int16_t* const* rows, const uint16_t* dist) {
            t.DNSYUV16Image3D_5x5Rows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), yImg.GetRow(y),
                                      uvImg.GetRow(y), w, shift, (int)((uint32_t)y << (shift & 31)));
        },
        name, dirMap);
}
