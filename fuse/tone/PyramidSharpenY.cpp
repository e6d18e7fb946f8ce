// Luma-only multi-level sharpening on box-average halvings smoothed with [1 6 1]/8.
#include <stdio.h>
#include <string.h>

#include "fuse/resample/DownSample.h"
#include "fuse/resample/SmallSmooth.h"
#include "fuse/tone/ToneInternal.h"
#include "fuse/tone/YUV420USMFilter.h"

namespace {

// N counts detail levels D[0] to D[N - 1]; L needs one more slot for the coarsest low-pass L[N].
constexpr int32_t kMaxLevels = 7;

bool MakeDetail(CMultiChannelImage& d, int32_t w, int32_t h) {
    if (!d.Allocate(w, h, 1)) return false;
    d.m_nMaxValue = 255;
    d.m_nMinValue = 0;
    d.m_nBitDepth = 8;
    return true;
}

}  // namespace

// Sharpens only the top-left W x H luma of the region and writes it back through the stride;
// chroma is not read.
bool CYUV420USMFilter::PyramidSharpenY(CYUV420Image& image, int32_t W, int32_t H, int32_t N) {
    if (N < 2 || N > kMaxLevels) {
        printf("PyramidSharpenY: %d levels, 2 to %d supported; image unchanged\n", N, kMaxLevels);
        return false;
    }
    // W and H may be smaller than the region but must be even, so L[1] is exactly W / 2 x H / 2
    // for the up-sampling.
    if (image.m_pY == nullptr || W <= 0 || H <= 0 || (W & 1) != 0 || (H & 1) != 0 ||
        W > image.m_nRight - image.m_nLeft || H > image.m_nBottom - image.m_nTop) {
        printf("PyramidSharpenY: luma of %d x %d is odd, empty or outside the image; image unchanged\n", W, H);
        return false;
    }
    uint8_t* yOrg = image.m_pY + image.m_nLeft + (int64_t)image.m_nTop * image.m_nYStride;
    CGrayImage luma;  // compact copy of the W x H luma rows
    if (!luma.Allocate(W, H, 1)) return false;
    for (int32_t y = 0; y < H; ++y) memcpy(luma.GetRow(y), yOrg + (int64_t)y * image.m_nYStride, (size_t)W);

    CGrayImage L[kMaxLevels + 1], up;
    CMultiChannelImage D[kMaxLevels];
    if (!DownSample2xRawToGray(luma.m_pData, &L[1], W, H) || !Smooth161Gray(&L[1])) return false;
    if (!up.Allocate(W, H, 1) || !UpScaleByteImageBilinear_opt(L[1].m_pData, up.m_pData, W / 2, H / 2, 1, false))
        return false;
    if (!MakeDetail(D[0], W, H)) return false;
    // D[0] is the luma minus L[1] up-sampled to W x H.
    SubtractByteEdge(luma.m_pData, up.m_pData, D[0].m_pData, W, H, W, H, 1);
    int32_t g[2], t[2], s;
    LevelValues(0, g, t, &s);
    printf("Level0 Sharpen=[%d,%d] Detail=[%d,%d]\n", g[0], g[1], t[0], t[1]);
    if (g[0] != 0 || g[1] != 0) SharpenDetailLevel(D[0], g, t, 0);

    // Each pass halves L[k] into L[k + 1] and stores L[k] minus its up-sampled half in D[k]; after
    // the last pass up holds L[N] at 2 * wn x 2 * hn.
    for (int32_t k = 1; k < N; ++k) {
        const int32_t w = RegionW(L[k]), h = RegionH(L[k]);
        if (!DownSample2xGray(&L[k], &L[k + 1]) || !Smooth161Gray(&L[k + 1])) return false;
        const int32_t wn = RegionW(L[k + 1]), hn = RegionH(L[k + 1]);
        if (!up.Allocate(2 * wn, 2 * hn, 1) ||
            !UpScaleByteImageBilinear_opt(L[k + 1].m_pData, up.m_pData, wn, hn, 1, false) || !MakeDetail(D[k], w, h))
            return false;
        SubtractByteEdge(L[k].m_pData, up.m_pData, D[k].m_pData, w, h, 2 * wn, 2 * hn, 1);
        LevelValues(k, g, t, &s);
        printf("Level%d Sharpen=[%d,%d] Detail=[%d,%d] Saturate=%d\n", k, g[0], g[1], t[0], t[1], s);
        if (g[0] != 0 || g[1] != 0 || s != 0) SharpenDetailLevel(D[k], g, t, s);
    }
    // Rebuild: up holds the up-sampled coarsest level.
    for (int32_t k = N - 1; k >= 1; --k) {
        // Each pass rebuilds L[k] as up plus D[k], then up-samples it to 2w x 2h for the next
        // finer level; after k = 1 up is W x H, since L[1] is W / 2 x H / 2.
        const int32_t w = RegionW(D[k]), h = RegionH(D[k]);
        AddBackByteEdge(up.m_pData, D[k].m_pData, L[k].m_pData, RegionW(up), RegionH(up), w, h, 1);
        if (!up.Allocate(2 * w, 2 * h, 1) || !UpScaleByteImageBilinear_opt(L[k].m_pData, up.m_pData, w, h, 1, false))
            return false;
    }
    // up is the rebuilt first level at W x H: write the luma through the stride.
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* u = up.GetRow(y);
        const short* d = D[0].GetRow(y);
        uint8_t* o = yOrg + (int64_t)y * image.m_nYStride;
        for (int32_t x = 0; x < W; ++x) {
            // Rebuilt level plus signed detail, clamped to 0..255, e.g. 250 + 12 gives 255.
            const int32_t v = u[x] + d[x];
            o[x] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    return true;
}
