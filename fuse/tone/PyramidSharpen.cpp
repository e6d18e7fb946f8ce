// Multi-level sharpening: full-resolution luma detail plus seven band-pass levels of a half-size
// interleaved Y, U, V image, each with its own strength and dead zone; the sharpening entry that
// ends every render; and the small detail operations of the family.
#include <stdio.h>
#include <string.h>

#include "fuse/core/MemPool.h"
#include "fuse/tone/ToneInternal.h"
#include "fuse/tone/YUV420USMFilter.h"

namespace {

// Level 0 is the full-size luma detail; levels 1 to 7 are band-pass details of the three-channel
// images G[0] to G[6], and G[7] is the low-pass remainder the rebuild starts from.
constexpr int32_t kLevels = 8;

// Adds gain/128 times the part of v beyond the dead zone [-t[1], t[0]] and leaves values inside it
// unchanged; e.g. v = 50, t[0] = 10, g[0] = 64 gives 50 + 40 * 64 / 128 = 70.
inline short Boosted(int32_t v, const int32_t g[2], const int32_t t[2]) {
    if (v > t[0]) return (short)(v + (v - t[0]) * g[0] / 128);
    if (v < -t[1]) return (short)(v + (v + t[1]) * g[1] / 128);
    return (short)v;
}

// Returns only the amount Boosted would add, and 0 inside the dead zone; the same v = 50, t[0] =
// 10, g[0] = 64 gives 20.
inline short BoostOnly(int32_t v, const int32_t g[2], const int32_t t[2]) {
    if (v > t[0]) return (short)((v - t[0]) * g[0] / 128);
    if (v < -t[1]) return (short)((v + t[1]) * g[1] / 128);
    return 0;
}


}  // namespace

// Scales each table value by a member with rounding, (a * b + 64) >> 7, so a member of 128 keeps
// the table value: 64 stays 64. Level 0 has no saturation entry, so nSaturationLevel[k - 1] serves
// level k.
void CYUV420USMFilter::LevelValues(int32_t k, int32_t g[2], int32_t t[2], int32_t* s) const {
    g[0] = (nSharpenLevel[k][0] * m_nSharpenP + 64) >> 7;
    g[1] = (nSharpenLevel[k][1] * m_nSharpenN + 64) >> 7;
    t[0] = (nDetailLevel[k][0] * m_nDetailP + 64) >> 7;
    t[1] = (nDetailLevel[k][1] * m_nDetailN + 64) >> 7;
    *s = k > 0 ? nSaturationLevel[k - 1] : 0;
}

// Boosts channel 0 of each pixel in place; on three-channel detail a positive saturation also
// multiplies both chroma details by 1 + saturation / 128, so 64 raises them by half.
void CYUV420USMFilter::SharpenDetailLevel(CMultiChannelImage& detail, const int32_t gain[2],
                                          const int32_t threshold[2], int32_t saturation) const {
    const int32_t w = RegionW(detail), h = RegionH(detail), dim = detail.m_nDim;
    if (detail.m_pData == nullptr) return;
    for (int32_t y = 0; y < h; ++y) {
        short* p = detail.GetRow(y);
        for (int32_t x = 0; x < w; ++x, p += dim) {
            p[0] = Boosted(p[0], gain, threshold);
            if (dim == 3 && saturation > 0) {
                p[1] = (short)(p[1] + p[1] * saturation / 128);
                p[2] = (short)(p[2] + p[2] * saturation / 128);
            }
        }
    }
}

// Steps one short per pixel, boosting the first w elements of each row as luma, which suits
// single-channel detail.
void CYUV420USMFilter::SharpenDetailPlane(CMultiChannelImage& detail, const int32_t gain[2],
                                          const int32_t threshold[2]) const {
    if (detail.m_pData == nullptr) return;
    const int32_t w = RegionW(detail), h = RegionH(detail);
    for (int32_t y = 0; y < h; ++y) {
        short* p = detail.GetRow(y);
        for (int32_t x = 0; x < w; ++x) p[x] = Boosted(p[x], gain, threshold);
    }
}

// Replaces each luma detail by its boost alone; chroma becomes chroma * saturation / 128 only when
// saturation is positive, and otherwise is left as it was rather than cleared.
void CYUV420USMFilter::ComputeDetailBoost(CMultiChannelImage& detail, const int32_t gain[2],
                                          const int32_t threshold[2], int32_t saturation) const {
    if (detail.m_pData == nullptr) return;
    const int32_t w = RegionW(detail), h = RegionH(detail), dim = detail.m_nDim;
    for (int32_t y = 0; y < h; ++y) {
        short* p = detail.GetRow(y);
        for (int32_t x = 0; x < w; ++x, p += dim) {
            p[0] = BoostOnly(p[0], gain, threshold);
            if (dim == 3 && saturation > 0) {
                p[1] = (short)(p[1] * saturation / 128);
                p[2] = (short)(p[2] * saturation / 128);
            }
        }
    }
}

double CYUV420USMFilter::MeanShortImage(const CBasicImageArray<short>& image) const {
    const int64_t n = (int64_t)RegionW(image) * RegionH(image);
    if (image.m_pData == nullptr || n <= 0) return 0.0;  // empty region: mean 0
    const short* p = image.GetRow(0);
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += p[i];
    return sum / (double)n;
}

// Builds an eight-level Laplacian pyramid, boosts each band, rebuilds, and rewrites the image as a
// compact semi-planar W x H buffer; gain is not used.
bool CYUV420USMFilter::PyramidSharpen(CYUV420Image& image, int32_t /*gain*/) {
    const int32_t W = RegionW(image), H = RegionH(image);
    // Odd sizes would come back padded and without the level-0 detail: refuse them untouched.
    if (image.m_pY == nullptr || image.m_pUV == nullptr || W <= 0 || H <= 0 || (W & 1) != 0 || (H & 1) != 0 ||
        image.m_nChromaLayout == 2) {
        printf("PyramidSharpen: needs an even-sized semi-planar image, left unchanged\n");
        return false;
    }
    // G[0] holds luma at chroma resolution, so each luma sample shares a pixel with one UV pair;
    // e.g. 4000 x 3000 gives 2000 x 1500.
    const int32_t w0 = W / 2, h0 = H / 2;
    const uint8_t* yOrg = image.m_pY + image.m_nLeft + (int64_t)image.m_nTop * image.m_nYStride;
    // Compact copy of the luma region when its rows are not contiguous.
    CGrayImage yCompact;
    const uint8_t* yIn = yOrg;
    // The scaling and subtraction calls take no stride, so luma with padded rows is packed first.
    if (image.m_nYStride != W) {
        if (!yCompact.Allocate(W, H, 1)) return false;
        for (int32_t y = 0; y < H; ++y) memcpy(yCompact.GetRow(y), yOrg + (int64_t)y * image.m_nYStride, (size_t)W);
        yIn = yCompact.m_pData;
    }
    // G0: half luma with the chroma pairs.
    CRGBYUVImage G[kLevels];
    CMultiChannelImage D[kLevels];
    {
        CGrayImage half;
        if (!half.Allocate(w0, h0, 1) || !G[0].Allocate(w0, h0, 3)) return false;
        if (!DownScaleByteImage6Tap(yIn, half.m_pData, W, H, 1, false)) return false;
        for (int32_t y = 0; y < h0; ++y) {
            const uint8_t* hy = half.GetRow(y);
            // The UV row is m_nTop / 2 rows down, and the byte offset m_nLeft equals m_nLeft / 2
            // pairs of two bytes.
            const uint8_t* uv = image.m_pUV + image.m_nLeft + (int64_t)image.m_nUVStride * (image.m_nTop / 2 + y);
            uint8_t* g = G[0].GetRow(y);
            for (int32_t x = 0; x < w0; ++x) {
                g[3 * x] = hy[x];
                g[3 * x + 1] = uv[2 * x];
                g[3 * x + 2] = uv[2 * x + 1];
            }
        }
        // D0 = Y - up(half luma).
        CGrayImage up;
        if (!up.Allocate(W, H, 1)) return false;
        if (!UpScaleByteImageBilinear_opt(half.m_pData, up.m_pData, w0, h0, 1, false)) return false;
        if (!D[0].Allocate(W, H, 1)) return false;
        SubtractByteEdge(yIn, up.m_pData, D[0].m_pData, W, H, W, H, 1);
    }
    D[0].m_nMaxValue = 255;
    D[0].m_nMinValue = 0;
    D[0].m_nBitDepth = 8;
    int32_t g[2], t[2], s;
    LevelValues(0, g, t, &s);
    printf("Level0 Sharpen=[%d,%d] Detail=[%d,%d]\n", g[0], g[1], t[0], t[1]);
    // Level 0 is luma-only and is skipped when both gains are zero, since Boosted then changes
    // nothing.
    if (g[0] != 0 || g[1] != 0) SharpenDetailLevel(D[0], g, t, 0);
    // Levels 1..7.
    CRGBYUVImage up, ext;
    for (int32_t k = 1; k < kLevels; ++k) {
        CRGBYUVImage& P = G[k - 1];
        // Odd sizes are padded to even before halving; for 4000 x 3000 the G levels run 2000x1500,
        // 1000x750, 500x375, 250x188 (375 padded to 376), 125x94, 63x47, 32x24, 16x12.
        const int32_t w = RegionW(P), h = RegionH(P), we = (w + 1) & ~1, he = (h + 1) & ~1;
        const uint8_t* src = P.m_pData;
        if (we != w || he != h) {
            if (!ext.Allocate(we, he, 3)) return false;
            ExtendByteImage(P.m_pData, ext.m_pData, w, h, we, he, 3);
            src = ext.m_pData;
        }
        if (!G[k].Allocate(we / 2, he / 2, 3) || !up.Allocate(we, he, 3) || !D[k].Allocate(w, h, 3)) return false;
        if (!DownScaleByteImage6Tap(src, G[k].m_pData, we, he, 3, false)) return false;
        if (!UpScaleByteImageBilinear_opt(G[k].m_pData, up.m_pData, we / 2, he / 2, 3, false)) return false;
        SubtractByteEdge(P.m_pData, up.m_pData, D[k].m_pData, w, h, we, he, 3);
        D[k].m_nMaxValue = 255;
        D[k].m_nMinValue = 0;
        D[k].m_nBitDepth = 8;
        LevelValues(k, g, t, &s);
        printf("Level%d Sharpen=[%d,%d] Detail=[%d,%d] Saturate=%d\n", k, g[0], g[1], t[0], t[1], s);
        // Levels 1 to 7 also run for saturation alone, which with zero gains changes only the two
        // chroma channels.
        if (g[0] != 0 || g[1] != 0 || s != 0) SharpenDetailLevel(D[k], g, t, s);
    }
    // Rebuild from the low-pass remainder.
    for (int32_t k = kLevels - 2; k >= 0; --k) {
        // Each pass adds D[k + 1] onto G[k + 1] brought up to 2 * wn x 2 * hn and writes the
        // rebuilt level into G[k]; G[0] ends as the sharpened half-size image.
        const int32_t wn = RegionW(G[k + 1]), hn = RegionH(G[k + 1]);
        if (!up.Allocate(2 * wn, 2 * hn, 3)) return false;
        if (!UpScaleByteImageBilinear_opt(G[k + 1].m_pData, up.m_pData, wn, hn, 3, false)) return false;
        const int32_t w = RegionW(D[k + 1]), h = RegionH(D[k + 1]);
        if (2 * wn < w || 2 * hn < h) return false;
        AddBackByteEdge(up.m_pData, D[k + 1].m_pData, G[k].m_pData, 2 * wn, 2 * hn, w, h, 3);
    }
    // Output: a compact semi-planar image of W x H. A new buffer is taken before the old one is
    // given back, so a pool failure leaves the image as it was.
    CGrayImage luma;
    if (!luma.Allocate(w0, h0, 1)) return false;
    // Luma W * H bytes plus interleaved UV W * H / 2 bytes, e.g. 18,000,000 for 4000 x 3000.
    const uint64_t need = (uint64_t)W * H * 3 / 2;
    uint8_t* buf = image.m_pData;
    // The existing buffer is reused in place when large enough; this works because every input
    // sample now lives in G[0] and D[0] and the old planes are not read again.
    if (image.m_nBufferSize < need || buf == nullptr) {
        buf = static_cast<uint8_t*>(MemPool::Alloc((size_t)need));
        if (buf == nullptr) {
            printf("PyramidSharpen: out of memory for the output, left unchanged\n");
            return false;
        }
        MemUsageAdd((size_t)need);
        // Only a pool buffer owned by the image is freed; an external one is left to its owner.
        if (!image.m_bExternal && image.m_pData != nullptr) {
            MemPool::Free(image.m_pData);
            MemUsageSub((size_t)image.m_nBufferSize);
        }
        image.m_pData = buf;
        image.m_nBufferSize = need;
        image.m_bExternal = false;
    }
    image.m_nWidth = W;
    image.m_nHeight = H;
    image.m_nStride = W;
    image.m_nAllocHeight = H;
    image.m_pY = buf;
    image.m_pUV = buf + (int64_t)W * H;
    image.m_nYStride = image.m_nUVStride = W;
    image.m_nLeft = image.m_nTop = 0;
    image.m_nRight = W;
    image.m_nBottom = H;
    image.m_nChromaLayout = 1;
    // G[0] is split back: luma into the half-size plane, and its U, V pairs straight into the UV
    // plane, whose w0 pairs fill a W-byte row.
    for (int32_t y = 0; y < h0; ++y) {
        const uint8_t* gr = G[0].GetRow(y);
        uint8_t* l = luma.GetRow(y);
        uint8_t* uv = image.m_pUV + (int64_t)y * W;
        for (int32_t x = 0; x < w0; ++x) {
            l[x] = gr[3 * x];
            uv[2 * x] = gr[3 * x + 1];
            uv[2 * x + 1] = gr[3 * x + 2];
        }
    }
    if (!UpScaleByteImageBilinear_opt(luma.m_pData, image.m_pY, w0, h0, 1, false)) return false;
    // Full-size luma is the up-sampled rebuilt half luma plus the level-0 detail, added in place
    // in m_pY.
    AddBackByteEdge(image.m_pY, D[0].m_pData, image.m_pY, W, H, W, H, 1);
    return true;
}

// Copies m_nWidth x m_nHeight from the region origin; nothing is saved when the luma pointer or
// size is empty.
void CYUV420USMFilter::DumpLuma(const CYUV420Image& image, const char* name) const {
    const int32_t w = image.m_nWidth, h = image.m_nHeight;
    if (image.m_pY == nullptr || w <= 0 || h <= 0) return;
    CGrayImage g;
    if (!g.Allocate(w, h, 1)) return;  // no buffer: this dump is skipped
    const uint8_t* org = image.m_pY + image.m_nLeft + (int64_t)image.m_nTop * image.m_nYStride;
    // Row by row through the stride: the same bytes as one block for a compact image.
    for (int32_t y = 0; y < h; ++y) memcpy(g.GetRow(y), org + (int64_t)y * image.m_nYStride, (size_t)w);
    g.SaveGrayBMP(name);
}

// Option 0 runs only the unsharp mask, 1 only the pyramid after refreshing the gain settings, any
// other value both in turn; true is returned in every case, and PyramidSharpen's result is not
// passed on.
bool CYUV420USMFilter::SharpYImage(CYUV420Image& image, int32_t gain) {
    const int32_t layout = image.m_nChromaLayout;
    if (bDebugDumpFile) DumpLuma(image, "SharpenDump/InY.bmp");
    if (nSharpenOption == 0) {
        UnsharpMaskCore(image, gain);
    } else if (nSharpenOption == 1) {
        InterpolateGainSettings(gain);
        int32_t taps[XLQ_USM_MAX_TAPS];
        BuildBlurKernel(taps);
        PyramidSharpen(image, gain);
    } else {
        UnsharpMaskCore(image, gain);
        PyramidSharpen(image, gain);
    }
    // PyramidSharpen sets layout 1 on its output; the caller's value is put back here.
    image.m_nChromaLayout = layout;
    if (bDebugDumpFile) DumpLuma(image, "SharpenDump/OutY.bmp");
    return true;
}
