// 8-bit Y, U, V NLM kernels that add their filtered values into a 16-bit remainder image.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMKernelUtil.h"

using namespace nlmkernel;

namespace {

constexpr int kR = 3, kS = 7, kK = 49;

// Checks shared by the 8-bit 7x7 kernels; false with a log line.
bool CheckYuv8(const CRGBYUVImage& src, const CGrayImage& dirMap, const CMultiChannelImage& out,
               const CGrayImage* noiseMap, int shift, const char* name) {
    const int w = RegionW(src), h = RegionH(src);
    if (!Covers(src, 3, w, h) || w < 4 || h < 7) {
        XlqLogError("%s: source %d x %d x %d refused (3 channels, at least 4 x 7)", name, w, h, src.m_nDim);
        return false;
    }
    if (shift < 0 || shift > 9) {
        XlqLogError("%s: Shift %d outside 0..9", name, shift);
        return false;
    }
    if (!Covers(out, 3, w, h)) {
        XlqLogError("%s: output smaller than the %d x %d x 3 region", name, w, h);
        return false;
    }
    if (!CheckDirMap(dirMap, w, h, name)) return false;
    if (noiseMap != nullptr && !Covers(*noiseMap, 1, w, h)) {
        XlqLogError("%s: noise-coefficient map smaller than the %d x %d region", name, w, h);
        return false;
    }
    return true;
}

}  // namespace

// One frame for both slots: rows of squared differences (luma) pushed into three rotating slots of
// horizontal sums, box sums into the row's patch distances, then per pixel the window cache, the
// weights and the accumulation added into the remainder.
static bool RunYuv8Kernel7x7(CNLMDNSFilter7x7& f, const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                             const CGrayImage* noiseMap, int shift) {
    const int w = RegionW(src), h = RegionH(src);
    uint32_t* slots = new (std::nothrow) uint32_t[(size_t)w * 3 * kK];
    uint16_t* dist = new (std::nothrow) uint16_t[(size_t)w * kK];
    if (slots == nullptr || dist == nullptr) {
        delete[] slots;
        delete[] dist;
        XlqLogError("DNSYUV8Image2D: no memory for the distance rows of width %d", w);
        return false;
    }
    auto srcRow = [&](int r) { return src.GetRow(Reflect(r, h)); };
    int order[3] = {0, 1, 2};
    auto push = [&](int r) {
        const int s = order[0];
        order[0] = order[1];
        order[1] = order[2];
        order[2] = s;
        const uint8_t* t[kS];
        for (int d = -kR; d <= kR; ++d) t[d + kR] = srcRow(r + d);
        CNLMDNSFilter7x7::SquaredDiffRowYUV8_7x7(t + kR, dist, w);
        CNLMDNSFilter7x7::BoxSum3x3RowsU16(dist, slots + (size_t)s * kK, kK, w);
    };
    push(-1);
    push(0);
    int32_t weights[kK];
    for (int y = 0; y < h; ++y) {
        push(y + 1);
        PatchSumSlots ps{{slots + (size_t)order[0] * kK, slots + (size_t)order[1] * kK, slots + (size_t)order[2] * kK}};
        CNLMDNSFilter7x7::BoxSumDistances7x7(&ps, dist, w);
        const uint8_t* rows[kS];
        for (int d = -kR; d <= kR; ++d) rows[d + kR] = srcRow(y + d);
        uint8_t* dirRow = dirMap.GetRow(y);
        const uint8_t* noiseRow = noiseMap != nullptr ? noiseMap->GetRow(y) : nullptr;
        int16_t* outRow = out.GetRow(y);
        for (int x = 0; x < w; ++x) {
            for (int j = 0; j < kS; ++j)
                for (int k = 0; k < kS; ++k) {
                    const uint8_t* px = rows[j] + (size_t)Reflect(x + k - kR, w) * 3;
                    for (int c = 0; c < 3; ++c) f.m_nWindow7x7[j][k][c] = px[c];
                }
            const uint16_t* d = dist + (size_t)x * kK;
            const int32_t luma = f.m_nWindow7x7[kR][kR][0];
            int32_t dir = 0, strength = 0;
            if (noiseMap != nullptr) {
                f.NLMWeights7x7Fusion(d, dirRow + x, luma, noiseRow[x], &dir, &strength, weights, x << shift,
                                      y << shift);
            } else if (f.m_bRadiusGainEnable == 1) {
                f.NLMWeights7x7Radius(d, dirRow + x, luma, &dir, &strength, weights, x << shift, y << shift);
            } else {
                f.NLMWeights7x7(d, dirRow + x, luma, &dir, &strength, weights);
            }
            int32_t res[3];
            f.AccumulateYUV7x7(weights, dir, strength, res, shift);
            for (int c = 0; c < 3; ++c) outRow[(size_t)x * 3 + c] = (int16_t)(uint16_t)(outRow[(size_t)x * 3 + c] + res[c]);
            dirRow[x] = (uint8_t)(strength | (dir << 6));
        }
    }
    delete[] slots;
    delete[] dist;
    return true;
}

bool CNLMDNSFilter7x7::DNSYUV8Image2D(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                      int shift) {
    if (!CheckYuv8(src, dirMap, out, nullptr, shift, "DNSYUV8Image2D")) return false;
    return RunYuv8Kernel7x7(*this, src, dirMap, out, nullptr, shift);
}

bool CNLMDNSFilter7x7::DNSYUV8Image2D_L(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                        const CGrayImage& noiseMap, int shift) {
    printf("DNSYUV8Image2D_L\n");
    if (!CheckYuv8(src, dirMap, out, &noiseMap, shift, "DNSYUV8Image2D_L")) return false;
    return RunYuv8Kernel7x7(*this, src, dirMap, out, &noiseMap, shift);
}
