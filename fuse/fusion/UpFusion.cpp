// Up-fusion of the finished half-size picture to the output size.
#include "fuse/fusion/UpFusion.h"

#include <cstdio>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/RefNoiseLevel.h"

// Scans thresholds 0..6 in order and returns the first one above the level; nNoiseLevel[7] is
// never read. Example: thresholds 10, 20, ... and level 15 give index 1.
int HighFreqRateIndex(const UpFusionParams& p, int32_t refNoiseLevel) {
    for (int i = 0; i < 7; ++i)
        if (refNoiseLevel < p.nNoiseLevel[i]) return i;
    return 7;
}

void AddHighFreqRow(uint8_t* y, const int16_t* hf, int n, int rate, int step) {
    auto add = [rate](uint8_t yv, int16_t h) {
        // Rate is in 1/128 units: 128 adds the detail unchanged. The right shift floors negatives.
        // Example: y 100, h -31, rate 64 gives -1984 >> 7 = -16, so 84.
        const int v = (int)yv + (((int)h * rate) >> 7);
        return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
    };
    if (step == 1) {
        // Unit stride: the compiler vectorises this loop without changing the rule.
        for (int x = 0; x < n; ++x) y[x] = add(y[x], hf[x]);
    } else {
        // `step` is the detail image's channel count, so only channel 0 of each pixel is read.
        for (int x = 0; x < n; ++x) y[x] = add(y[x], hf[(size_t)x * step]);
    }
}

bool UpFusion(CGaussianPyramid2* k, const UpFusionParams& p, CBasicImageArray<unsigned char>* FusedYFullImage,
              const CBasicImageArray<unsigned char>& halfY, const CBasicImageArray<unsigned char>& halfUV,
              const CMultiChannelImage& fusedHF, bool bFusedHFValid, const CMultiChannelImage& fullRef,
              CYUV420Image* out, int32_t iso, int32_t expo, float adrcGain) {
    const char* who = "UpFusion";
    (void)expo;  // the noise model reads the ISO only
    // Noise model with its declared tables.
    int32_t refNoise = 0;
    {
        CYUVDNSSharpenProcessFlow flow;
        GetRefNoiseLevel(&flow, iso, &refNoise, adrcGain);
    }
    // The rate is chosen and logged before the input checks, so the log line appears even when the
    // call then fails.
    const int rate = p.nHighFreqRate[HighFreqRateIndex(p, refNoise)];
    printf("RefNoiseLevel %i HighFreqRate%i \n", refNoise, rate);

    if (k == nullptr || FusedYFullImage == nullptr || out == nullptr) {
        printf("%s: missing kernels, luma buffer or output\n", who);
        return false;
    }
    const int W = fullRef.m_nRight - fullRef.m_nLeft, H = fullRef.m_nBottom - fullRef.m_nTop;
    const int hw = halfY.m_nRight - halfY.m_nLeft, hh = halfY.m_nBottom - halfY.m_nTop;
    // Odd sizes are refused because the half-size planes hold exactly W/2 x H/2.
    if (W <= 0 || H <= 0 || (W & 1) || (H & 1)) {
        printf("%s: output size %d x %d must be even and non-empty\n", who, W, H);
        return false;
    }
    const int w = W / 2, h = H / 2;
    if (halfY.m_pData == nullptr || halfY.m_nDim != 1 || hw < w || hh < h) {
        printf("%s: half-size luma (%d x %d) does not cover %d x %d\n", who, hw, hh, w, h);
        return false;
    }
    // The chroma must start at the buffer start with compact rows, because the output points its
    // UV plane at halfUV's buffer with a W-byte stride (W/2 pairs of two bytes).
    if (halfUV.m_pData == nullptr || halfUV.m_nDim != 2 || halfUV.m_nStride != w || halfUV.m_nLeft != 0 ||
        halfUV.m_nTop != 0 || halfUV.m_nHeight < h) {
        printf("%s: the half-size chroma is not %d compact pairs by %d rows\n", who, w, h);
        return false;
    }
    // Preparing the full-size buffer would otherwise overwrite an input that is still to be read.
    if (FusedYFullImage == &halfY || FusedYFullImage == &halfUV) {
        printf("%s: the full-size luma must not be one of the inputs\n", who);
        return false;
    }
    if (p.nHighFreqAddBackMode < 0 || p.nHighFreqAddBackMode > 2) {
        printf("%s: nHighFreqAddBackMode %d outside 0..2\n", who, p.nHighFreqAddBackMode);
        return false;
    }
    if (!PrepareImageBuffer(FusedYFullImage, W, H, 1, (uint64_t)W * H + 128, true)) {
        printf("%s: no memory for the %d x %d luma\n", who, W, H);
        return false;
    }
    StageTimer lineTimer("---YLineFull---");
    CBasicImageArray<unsigned char>& Y = *FusedYFullImage;
    // Mode 0 runs the kernel's binomial doubling, which takes a pointer to compact rows of w
    // samples.
    if (p.nHighFreqAddBackMode == 0) {
        // The binomial doubling reads compact rows of w samples.
        CBasicImageArray<unsigned char> compact;
        const uint8_t* src = halfY.GetRow(0);
        // A copy is made only when halfY's rows are not already compact from its left edge.
        if (halfY.m_nStride != w || halfY.m_nLeft != 0) {
            if (!PrepareImageBuffer(&compact, w, h, 1, (uint64_t)w * h + 128, false)) {
                printf("%s: no memory for the compact half-size luma\n", who);
                return false;
            }
            for (int r = 0; r < h; ++r) memcpy(compact.GetRow(r), halfY.GetRow(r), (size_t)w);
            src = compact.m_pData;
        }
        k->UpScaleByteImage2_opt(src, Y.m_pData, w, h, 1, false);
    } else {
        // Modes 1 and 2 replicate pixels: half row r fills rows 2r and 2r + 1, column x taking
        // sample x / 2. H is even here, so pairs = H / 2.
        const int pairs = (H + 1) / 2;
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, pairs, [&](int64_t r_, int) {
            const int r = (int)r_;
            const uint8_t* s = halfY.GetRow(r);
            uint8_t* d0 = Y.GetRow(2 * r);
            uint8_t* d1 = Y.GetRow(2 * r + 1 < H ? 2 * r + 1 : H - 1);
            for (int x = 0; x < W; ++x) d0[x] = s[x / 2];
            if (d1 != d0) memcpy(d1, d0, (size_t)W);
        });
    }

    // The output becomes a view on the luma buffer and the chroma buffer.
    if (out->m_pData != nullptr && !out->m_bExternal) {
        MemUsageSub((size_t)out->m_nBufferSize);
        MemPool::Free(out->m_pData);
    }
    out->m_pData = nullptr;
    out->m_nBufferSize = 0;
    out->m_bExternal = true;
    out->m_nWidth = W;
    out->m_nHeight = H;
    out->m_nStride = W;
    out->m_nAllocHeight = H;
    out->m_nLeft = 0;
    out->m_nTop = 0;
    out->m_nRight = W;
    out->m_nBottom = H;
    out->m_pY = Y.m_pData;
    out->m_pUV = halfUV.m_pData;
    out->m_pV = nullptr;
    out->m_nYStride = W;
    // The UV stride is W bytes: W/2 interleaved pairs. The V pointer stays null.
    out->m_nUVStride = W;
    out->m_nVStride = W / 2;
    // bUVOrder 0 selects layout 1 and any other value layout 0.
    out->m_nChromaLayout = p.bUVOrder == 0 ? 1 : 0;

    // The dump shows the doubled luma before the detail is added.
    if (p.bDebugDumpEnable != 0) {
        CGrayImage tmp;
        if (PrepareImageBuffer(&tmp, W, H, 1, (uint64_t)W * H + 128, true)) {
            memcpy(tmp.m_pData, Y.m_pData, (size_t)W * H);
            tmp.SaveGrayBMP("Dump/FusionFullScale_LF_Y.bmp");
            MemUsageSub((size_t)tmp.m_nBufferSize);
            tmp.Release();
        }
    }

    const int hfW = fusedHF.m_nRight - fusedHF.m_nLeft, hfH = fusedHF.m_nBottom - fusedHF.m_nTop;
    // Without valid covering detail the luma stays as doubled and the call still returns true.
    if (bFusedHFValid && fusedHF.m_pData != nullptr && fusedHF.m_nDim >= 1 && hfW >= W && hfH >= H) {
        const int dim = fusedHF.m_nDim;
        // Rows are handed out dynamically, 8 at a time, each row's add independent of the others.
        xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t r_, int) {
            const int r = (int)r_;
            AddHighFreqRow(Y.GetRow(r), fusedHF.GetRow(r), W, rate, dim);
        });
    } else {
        printf("%s: no full-resolution detail of %d x %d to add\n", who, W, H);
    }
    lineTimer.Stop();
    return true;
}
