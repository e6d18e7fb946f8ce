// 8-bit Y, U, V NLM kernels that add their filtered values into a 16-bit remainder image: the
// 7x7 and 5x5 single-frame filters and the 5x5 filter that also exports its weights up-sampled
// to the next finer level.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMFrame8.h"
#include "fuse/denoise/NLMKernelUtil.h"

using namespace nlmkernel;

namespace {

// Checks shared by the 8-bit Y, U, V single-frame kernels; false with a log line.
bool CheckYuv8(const CRGBYUVImage& src, const CGrayImage& dirMap, const CMultiChannelImage& out,
               const CGrayImage* noiseMap, int shift, int minW, int minH, const char* name) {
    // Width and height come from the source region, and every other image is checked against them.
    // The minimum is 4 x 7 for the 7x7 kernels and 3 x 5 for the 5x5 ones. Any refusal returns
    // before a single output sample is touched.
    const int w = RegionW(src), h = RegionH(src);
    if (!Covers(src, 3, w, h) || w < minW || h < minH) {
        XlqLogError("%s: source %d x %d x %d refused (3 channels, at least %d x %d)", name, w, h, src.m_nDim, minW,
                    minH);
        return false;
    }
    if (!CheckPositionShift(shift, w, h, name)) return false;
    if (!Covers(out, 3, w, h)) {
        XlqLogError("%s: output smaller than the %d x %d x 3 region", name, w, h);
        return false;
    }
    if (!CheckDirMap(dirMap, w, name)) return false;
    // The noise map is checked only when one is passed; the plain 7x7 and both 5x5 paths pass
    // null.
    if (noiseMap != nullptr && !CheckNoiseMap(*noiseMap, w, name)) return false;
    return true;
}

// Adds three results into a pixel's three 16-bit samples with wrap-around.
inline void AddWrap3(int16_t* o, const int32_t* r) {
    // Each sum is taken modulo 2^16 and read back as signed, so it wraps rather than saturates.
    // For example, 32767 + 1 gives -32768, and 5 + (-1) gives 4.
    for (int c = 0; c < 3; ++c) o[c] = (int16_t)(uint16_t)((uint32_t)(uint16_t)o[c] + (uint32_t)r[c]);
}

}  // namespace

namespace {

// One output row of the 7x7 filter: per pixel the window cache, the weights (after fusion when a
// noise-coefficient row is given) and the accumulation added into the remainder row.
void Yuv8Row7x7(CNLMDNSFilter7x7& f, const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                const uint8_t* noiseRow, int16_t* out, int width, int shift, int rowCoord) {
    // The one weight buffer is refilled by the weight call for every pixel before the accumulation
    // reads it.
    int32_t weights[49];
    for (int x = 0; x < width; ++x) {
        // The window cache must be advanced to column x first, because the centre luma (channel 0
        // of window cell [3][3]) is read from it.
        AdvanceWindow<3, 3>(f.m_nWindow7x7, rows, x, width);
        // Distances are pixel-major, with 49 per pixel, so pixel x starts at x * 49.
        const uint16_t* d = dist + (size_t)x * 49;
        const int32_t luma = f.m_nWindow7x7[3][3][0];
        int32_t dir = 0, strength = 0;
        // A noise row takes precedence over the radius gain. The radius form is used only when
        // m_bRadiusGainEnable is exactly 1. Both position-aware forms get x << shift and the
        // caller's row coordinate.
        if (noiseRow != nullptr) {
            f.NLMWeights7x7Fusion(d, dirRow + x, luma, noiseRow[x], &dir, &strength, weights, x << shift, rowCoord);
        } else if (f.m_bRadiusGainEnable == 1) {
            f.NLMWeights7x7Radius(d, dirRow + x, luma, &dir, &strength, weights, x << shift, rowCoord);
        } else {
            f.NLMWeights7x7(d, dirRow + x, luma, &dir, &strength, weights);
        }
        int32_t res[3];
        f.AccumulateYUV7x7(weights, dir, strength, res, shift);
        AddWrap3(out + (size_t)x * 3, res);
        // The direction byte is read as weight input above and only then overwritten. It holds
        // strength ORed with direction shifted left by 6, truncated to 8 bits; strength 5 with
        // direction 2 gives 133.
        dirRow[x] = (uint8_t)(strength | (dir << 6));
    }
}

}  // namespace

// Without a noise row this always takes the radius or plain weight form.
void CNLMDNSFilter7x7::DNSYUV8Image2DRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                          int16_t* out, int width, int shift, int rowCoord) {
    Yuv8Row7x7(*this, rows, dist, dirRow, nullptr, out, width, shift, rowCoord);
}

// Passing the noise row selects the fusion weight form for every pixel of the row.
void CNLMDNSFilter7x7::DNSYUV8Image2D_LRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                            const uint8_t* noiseRow, int16_t* out, int width, int shift,
                                            int rowCoord) {
    Yuv8Row7x7(*this, rows, dist, dirRow, noiseRow, out, width, shift, rowCoord);
}

// 7x7 filter of both slots: the row frame hands every output row to the slot's row operation.
static bool RunYuv8Kernel7x7(CNLMDNSFilter7x7& f, const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                             const CGrayImage* noiseMap, int shift, const char* name) {
    const int w = RegionW(src), h = RegionH(src);
    // The frame has window radius 3 and 3 bytes per source pixel (interleaved Y, U, V). Init
    // failing ends the kernel before any row is filtered.
    Frame8<3> frame;
    if (!frame.Init(w, 3, name)) return false;
    // Rows run in order on the single filter object, so its window cache carries from pixel to
    // pixel. The row coordinate handed down is y << shift.
    frame.Run(h, [&](int r) { return src.GetRow(r); },
              [&](int y, const uint8_t* const* rows, const uint16_t* dist) {
                  if (noiseMap != nullptr)
                      f.DNSYUV8Image2D_LRows(rows, dist, MapRow(dirMap, y), MapRow(*noiseMap, y), out.GetRow(y), w,
                                             shift, y << shift);
                  else
                      f.DNSYUV8Image2DRows(rows, dist, MapRow(dirMap, y), out.GetRow(y), w, shift, y << shift);
              });
    return true;
}

bool CNLMDNSFilter7x7::DNSYUV8Image2D(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                      int shift) {
    // The 7x7 form needs a region of at least 4 x 7.
    if (!CheckYuv8(src, dirMap, out, nullptr, shift, 4, 7, "DNSYUV8Image2D")) return false;
    return RunYuv8Kernel7x7(*this, src, dirMap, out, nullptr, shift, "DNSYUV8Image2D");
}

bool CNLMDNSFilter7x7::DNSYUV8Image2D_L(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                        const CGrayImage& noiseMap, int shift) {
    printf("DNSYUV8Image2D_L\n");
    if (!CheckYuv8(src, dirMap, out, &noiseMap, shift, 4, 7, "DNSYUV8Image2D_L")) return false;
    return RunYuv8Kernel7x7(*this, src, dirMap, out, &noiseMap, shift, "DNSYUV8Image2D_L");
}

// ---- 5x5 window ----------------------------------------------------------------------------------

void CNLMDNSFilter7x7::DNSYUV8Image2D_5x5Rows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                              int16_t* out, int width, int shift, int rowCoord) {
    // The plain 5x5 row shares the up-weight loop and passes null, so no weights are exported.
    DNSYUV8Image2D_5x5UpWeightsRows(rows, dist, dirRow, out, nullptr, width, shift, rowCoord);
}

void CNLMDNSFilter7x7::DNSYUV8Image2D_5x5UpWeightsRows(const uint8_t* const* rows, const uint16_t* dist,
                                                       uint8_t* dirRow, int16_t* out, int16_t** weightRows, int width,
                                                       int shift, int rowCoord) {
    int32_t weights[25];
    for (int x = 0; x < width; ++x) {
        // The 5x5 cache has radius 2 with three channels; the centre luma is cell [2][2], channel
        // 0.
        AdvanceWindow<2, 3>(m_nWindow5x5, rows, x, width);
        const uint16_t* d = dist + (size_t)x * 25;
        const int32_t luma = m_nWindow5x5[2][2][0];
        int32_t dir = 0, strength = 0;
        // The 5x5 path has no fusion form: only the radius form or the plain form is used.
        if (m_bRadiusGainEnable == 1)
            NLMWeights5x5Radius(d, dirRow + x, luma, &dir, &strength, weights, x << shift, rowCoord);
        else
            NLMWeights5x5(d, dirRow + x, luma, &dir, &strength, weights);
        // Weights are exported before accumulation, so the finer level receives exactly the
        // weights used here. Each export moves both row pointers 50 samples on.
        if (weightRows != nullptr) UpsampleWeights5x5Quad(weights, weightRows);
        int32_t res[3];
        AccumulateYUV5x5(weights, dir, strength, res, shift);
        AddWrap3(out + (size_t)x * 3, res);
        dirRow[x] = (uint8_t)(strength | (dir << 6));
    }
}

// Up-samples the 5x5 grid by two, bilinearly. Each cell between corners p, r, s, t gets corner
// weights 9, 3, 3, 1 over 16, with +8 for rounding. For example, p = 16 and the rest 0 gives (144
// + 8) >> 4 = 9.
void CNLMDNSFilter7x7::UpsampleWeights5x5To8x8(const int32_t* A, int16_t* G) {
    // Each value is formed as a 16-bit sum before the arithmetic shift.
    auto q = [](int32_t s) { return (int16_t)((int16_t)(uint16_t)(uint32_t)s >> 4); };
    // The 4 x 4 cells each give a 2 x 2 block, filling all 64 outputs. Row and column 4 of A are
    // read only as neighbours.
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
            const int32_t p = A[a * 5 + b], r = A[a * 5 + b + 1], s = A[(a + 1) * 5 + b], t = A[(a + 1) * 5 + b + 1];
            G[(2 * a) * 8 + 2 * b] = q(9 * p + 3 * r + 3 * s + t + 8);
            G[(2 * a) * 8 + 2 * b + 1] = q(3 * p + 9 * r + s + 3 * t + 8);
            G[(2 * a + 1) * 8 + 2 * b] = q(3 * p + r + 9 * s + 3 * t + 8);
            G[(2 * a + 1) * 8 + 2 * b + 1] = q(p + 3 * r + 3 * s + 9 * t + 8);
        }
}

// pair[0] and pair[1] are finer rows 2y and 2y + 1. Each receives two 5x5 blocks (50 values) per
// source pixel, matching 25 channels at twice the width.
void CNLMDNSFilter7x7::UpsampleWeights5x5Quad(const int32_t* A, int16_t** pair) {
    int16_t G[64];
    UpsampleWeights5x5To8x8(A, G);
    for (int i = 0; i < 2; ++i) {
        // Finer row 2y + i: windows G[1 + i .. 5 + i][1..5] then G[1 + i .. 5 + i][2..6].
        CopyBlock16(G, pair[i], 8, 5, 1 + i, 1);
        CopyBlock16(G, pair[i] + 25, 8, 5, 1 + i, 2);
        // This advances the caller's pointers in place, so the next pixel's blocks follow
        // directly.
        pair[i] += 50;
    }
}

// Copies an n x n block starting at firstRow, firstCol of a row-major grid with the given row
// step. The block is packed row-major into dst.
void CNLMDNSFilter7x7::CopyBlock16(const int16_t* src, int16_t* dst, int step, int n, int firstRow, int firstCol) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) dst[n * i + j] = src[(int64_t)(firstRow + i) * step + firstCol + j];
}

namespace {

// Sizes the 25-channel up-sampled weight image to 2w x 2h; its pool buffer is counted in the
// image-memory usage. False (logged) when the buffer cannot be had.
bool PrepareWeightImage(CMultiChannelImage& img, int w, int h) {
    // These value-range fields are set even if the buffer request then fails.
    img.m_nBitDepth = 8;
    img.m_nMaxValue = 255;
    img.m_nMinValue = 0;
    // Bytes needed are 2 per sample x 25 channels x 2w x 2h, plus 128, computed in 64 bits. For w
    // = 100 and h = 50 that is 1,000,128.
    const uint64_t need = 2ull * 25 * (uint64_t)(2 * (int64_t)w) * (uint64_t)(2 * (int64_t)h) + 128;
    if (!EnsurePoolBuffer(img, need)) {
        XlqLogError("DNSYUV8Image2D_5x5UpWeights: no memory for a %d x %d x 25 weight image", 2 * w, 2 * h);
        return false;
    }
    // Geometry is written only after the buffer exists, so a failed request leaves the old
    // dimensions.
    img.m_nWidth = img.m_nStride = 2 * w;
    img.m_nHeight = img.m_nAllocHeight = 2 * h;
    img.m_nDim = 25;
    img.m_nLeft = img.m_nTop = 0;
    img.m_nRight = 2 * w;
    img.m_nBottom = 2 * h;
    return true;
}

}  // namespace

static bool RunYuv8Kernel5x5(CNLMDNSFilter7x7& f, const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                             CMultiChannelImage* upWeights, int shift, const char* name) {
    const int w = RegionW(src), h = RegionH(src);
    // Radius 2 with 3 bytes per source pixel.
    Frame8<2> frame;
    if (!frame.Init(w, 3, name)) return false;
    frame.Run(h, [&](int r) { return src.GetRow(r); },
              [&](int y, const uint8_t* const* rows, const uint16_t* dist) {
                  if (upWeights != nullptr) {
                      // Each source row y fills finer rows 2y and 2y + 1 of the weight image.
                      int16_t* pair[2] = {upWeights->GetRow(2 * y), upWeights->GetRow(2 * y + 1)};
                      f.DNSYUV8Image2D_5x5UpWeightsRows(rows, dist, MapRow(dirMap, y), out.GetRow(y), pair, w, shift,
                                                        y << shift);
                  } else {
                      f.DNSYUV8Image2D_5x5Rows(rows, dist, MapRow(dirMap, y), out.GetRow(y), w, shift, y << shift);
                  }
              });
    return true;
}

bool CNLMDNSFilter7x7::DNSYUV8Image2D_5x5(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                          int shift) {
    // The 5x5 forms need a region of at least 3 x 5.
    if (!CheckYuv8(src, dirMap, out, nullptr, shift, 3, 5, "DNSYUV8Image2D_5x5")) return false;
    return RunYuv8Kernel5x5(*this, src, dirMap, out, nullptr, shift, "DNSYUV8Image2D_5x5");
}

bool CNLMDNSFilter7x7::DNSYUV8Image2D_5x5UpWeights(const CRGBYUVImage& src, CGrayImage& dirMap,
                                                   CMultiChannelImage& out, CMultiChannelImage& upWeights, int shift) {
    if (!CheckYuv8(src, dirMap, out, nullptr, shift, 3, 5, "DNSYUV8Image2D_5x5UpWeights")) return false;
    // The weight image is sized only after every input check has passed.
    if (!PrepareWeightImage(upWeights, RegionW(src), RegionH(src))) return false;
    return RunYuv8Kernel5x5(*this, src, dirMap, out, &upWeights, shift, "DNSYUV8Image2D_5x5UpWeights");
}
