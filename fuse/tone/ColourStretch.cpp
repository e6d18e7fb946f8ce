/*
 * Two colour stages on one pyramid level, each in a 16-bit form (luma in 8-bit levels times 64,
 * chroma neutral 8192) and an 8-bit form. The brightness shift adds one offset to the fused
 * low-frequency luma. To find it, it builds the reference luma histogram, takes its median and a
 * narrow band around it through FindShiftBand, compares that median with the mean fused luma over
 * pixels in the band, limits the difference and may swap in a face-driven value. The chroma
 * stretch runs per exposure: StretchUV or StretchUVByte calls StretchStage, which brings the skin
 * mask and fused luma to level L, builds the weight tables, fills a StretchUVJob and hands it to a
 * row kernel that checks the job again before writing. The dump kernels turn fused luma and
 * stretched chroma into three-channel images for inspection.
 */
#include "fuse/tone/ColourStretch.h"

#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuse/core/DebugLog.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/HalfSize.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/tone/ToneDumps.h"
#include "fuse/tone/ToneInternal.h"

namespace {

// True when img has data, at least dim channels per pixel and a region of at least w x h. Images
// are checked with it before their rows are read.
template <typename T>
bool Covers(const CBasicImageArray<T>& img, int32_t w, int32_t h, int32_t dim) {
    return img.m_pData != nullptr && img.m_nDim >= dim && RegionW(img) >= w && RegionH(img) >= h;
}

}  // namespace

// Median of the reference histogram over [lo, hi) and the band around it (exclusive bounds).
void FindShiftBand(const int64_t hist[256], int32_t lo, int32_t hi, int32_t* m, int32_t* bandLow, int32_t* bandHigh) {
    // The band bounds are exclusive: m = 100 gives 95 and 105, so levels 96..104 pass in
    // YShiftScaled. An m above 250 gives 255 as the upper bound, and an m below 5 gives 0 as the
    // lower.
    bool found = false;
    // The range is clipped to 0..256; a range left empty by clipping goes straight to the
    // fallback.
    if (lo < 0) lo = 0;
    if (hi > 256) hi = 256;
    if (lo < hi) {
        int64_t inRange = 0, below = 0;
        for (int32_t k = lo; k < hi; ++k) inRange += hist[k];
        for (int32_t k = 0; k < lo; ++k) below += hist[k];
        // T starts at half the in-range count plus the count below lo, but the walk from lo
        // subtracts only in-range bins. The stop is therefore the first level where the running
        // in-range count reaches that total; with lo = 0 this is the median. A range with no
        // counts and nothing below it stops at lo, since T starts at 0.
        int64_t T = inRange / 2 + below;
        for (int32_t k = lo; k < hi; ++k) {
            T -= hist[k];
            if (T < 1) {
                *m = k;
                found = true;
                break;
            }
        }
    }
    // Besides an empty range, the fallback is taken when T never drops below 1, which happens when
    // the count below lo exceeds inRange minus inRange / 2.
    if (!found) {
        *m = 128;
        *bandLow = 123;
        *bandHigh = 133;
        return;
    }
    *bandLow = *m - 5 < 0 ? 0 : *m - 5;
    *bandHigh = *m > 250 ? 255 : *m + 5;
}

namespace {

// The shift of both paths; scale is 64 (8-bit levels times 64) or 1.
bool YShiftScaled(const YShiftParams& p, CMultiChannelImage& fused, const CGrayImage* halfSizeY, int32_t refIndex,
                  uint8_t bFace, const int32_t best[2], const int32_t fus[2], int32_t scale) {
    // With both limits at 0, any global shift clamps to 0 and the face shift only replaces a
    // larger one, so the image cannot change; returning here skips the histogram and sums.
    if (p.nYShiftThres[0] == 0 && p.nYShiftThres[1] == 0) return true;
    // Unusable inputs are logged and the function still returns true, leaving the image as it is.
    if (fused.m_pData == nullptr || halfSizeY == nullptr || refIndex < 0 || refIndex > 7) {
        printf("YShift: no fused luma or reference index %d outside 0..7, image kept\n", refIndex);
        return true;
    }
    const int32_t W = RegionW(fused), H = RegionH(fused), dim = fused.m_nDim;
    const CGrayImage& ref = halfSizeY[refIndex];
    if (W <= 0 || H <= 0 || !Covers(ref, W, H, 1)) {
        printf("YShift: reference luma does not cover %d x %d, image kept\n", W, H);
        return true;
    }
    const int32_t refDim = ref.m_nDim;

    Tic();
    int64_t hist[256] = {0};
    std::mutex merge;
    // Each team counts reference levels into its own histogram and adds it to hist under the
    // mutex, so the merge order does not change the counts.
    xlqpar::ParallelRegion(4, [&](int, int team) {
        int64_t local[256] = {0};
        xlqpar::TeamLoopDynamic(0, H, xlqpar::BalancedChunk(H, team), [&](int64_t y) {
            const unsigned char* r = ref.GetRow((int32_t)y);
            for (int32_t x = 0; x < W; ++x) ++local[r[(size_t)x * refDim]];
        });
        std::lock_guard<std::mutex> lock(merge);
        for (int k = 0; k < 256; ++k) hist[k] += local[k];
    });
    Toc("---histYEV0---");
    if (p.bDebugDumpEnable) {
        printf("Hist Ref Y:");
        for (int k = 0; k < 256; ++k) printf("%i ", (int)hist[k]);
        printf("\n");
    }

    int32_t m = 128, bandLow = 123, bandHigh = 133;
    // m and the band start at the fallback values, which FindShiftBand overwrites.
    FindShiftBand(hist, p.nAnchorIntensityRange[0], p.nAnchorIntensityRange[1], &m, &bandLow, &bandHigh);

    // Integer sums: the result does not depend on how rows are shared.
    Tic();
    int64_t S = 0, N = 0;
    xlqpar::ParallelRegion(4, [&](int, int) {
        int64_t partS = 0, partN = 0;
        xlqpar::TeamLoopDynamic(0, H, 8, [&](int64_t y_) {
            const int32_t y = (int32_t)y_;
            const unsigned char* r = ref.GetRow(y);
            const short* f = fused.GetRow(y);
            for (int32_t x = 0; x < W; ++x) {
                const int32_t v = r[(size_t)x * refDim];
                if (v > bandLow && v < bandHigh) {
                    // Each fused sample is divided by scale before summing, truncating toward zero
                    // per pixel, so S is in 8-bit levels on both paths.
                    partS += f[(size_t)x * dim] / scale;
                    ++partN;
                }
            }
        });
        std::lock_guard<std::mutex> lock(merge);
        S += partS;
        N += partN;
    });
    Toc("---RefYLine---");

    int32_t d = 0;
    // With no pixel in the band, the global shift stays 0 and the limits are not applied.
    if (N != 0) {
        // d is the median minus the truncated mean fused level in the band, then clamped to
        // nYShiftThres. Example: m = 120 and a mean of 112 give 8, which the default limits
        // -100..100 keep.
        d = (int32_t)(m - S / N);
        if (p.bDebugDumpEnable) printf("Shift %i ", d);
        if (d < p.nYShiftThres[0]) d = p.nYShiftThres[0];
        if (d > p.nYShiftThres[1]) d = p.nYShiftThres[1];
        if (p.bDebugDumpEnable) printf("Shift Limited %i \n", d);
    }
    if (bFace && best != nullptr && fus != nullptr) {
        // s / 2 is the difference of the two face midpoints (the sum of the best ends minus the
        // sum of the fused ends, halved), scaled by nYShiftWeight percent. Example: best [80, 160]
        // and fused [70, 130] give s = 40, h = 20 and, at weight 100, u = 20.
        const int32_t s = best[0] - fus[0] - fus[1] + best[1];
        const int32_t h = s / 2;
        const int32_t u = (h * p.nYShiftWeight) / 100;
        if (p.bDebugDumpEnable)
            printf("Best Face [%i,%i] Fus Face [%i,%i] Shift Weight %i Target Face Intensity %i Target Weight %i "
                   "Shift Face %i \n",
                   best[0], best[1], fus[0], fus[1], p.nYShiftWeight, p.nYShiftFaceTarget, p.nYShiftFaceTargetWeight,
                   u);
        // The face shift wins only when smaller in magnitude, so with d = 0 (for instance no band
        // pixels) no shift happens at all.
        if (abs(u) < abs(d)) d = u;
    }
    if (d != 0) {
        Tic();
        // The shift is in 8-bit levels and scale lifts it to stored units: d = 3 adds 192 on the
        // 16-bit path and 3 on the byte path.
        const int32_t add = d * scale;
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
            const int32_t y = (int32_t)y_;
            short* f = fused.GetRow(y);
            // The fused luma may sit anywhere in the int16 range (a saturated sum of a bright
            // level and its detail): the shifted value saturates rather than wraps.
            for (int32_t x = 0; x < W; ++x)
                f[(size_t)x * dim] = xlqfilt::SaturateShort((int32_t)f[(size_t)x * dim] + add);
        });
        Toc("---FusedYImageLF---");
    }
    return true;
}

// Per-path constants of the stretch kernel.
template <typename T>
struct StretchTraits;
// 16-bit path: chroma is stored around 8192 and kept in 0..16383, and luma is in 8-bit levels
// times 64.
template <>
struct StretchTraits<short> {
    using Image = CMultiChannelImage;
    static constexpr int32_t kNeutral = 8192;
    static constexpr int32_t kMax = 16383;
    static constexpr int32_t kLumaDiv = 64;
};
// Byte path: chroma is stored around 128 and kept in 0..255, and luma already holds 8-bit levels.
template <>
struct StretchTraits<unsigned char> {
    using Image = CGrayImage;
    static constexpr int32_t kNeutral = 128;
    static constexpr int32_t kMax = 255;
    static constexpr int32_t kLumaDiv = 1;
};

template <typename T>
void StretchRowsT(const StretchUVJob& job) {
    using Tr = StretchTraits<T>;
    using Image = typename Tr::Image;
    const UVStretchParams& p = *job.flow;
    const int32_t n = job.expNum, W = job.nWidth, ref = job.refIndex;
    // HFLevel selects row HFLevel of the flat 16 x 8 array; entries 0..expNum-1 of that row are
    // rewritten in place.
    Image* uv = static_cast<Image*>(job.uvPyramid) + (size_t)job.HFLevel * 8;
    const int16_t* E = job.weightLUT;
    const int16_t* Sk = job.skinWeightLUT;
    const int32_t offset = job.stretchOffset;

    // Rows run in dynamic chunks of 8; each task touches only row i of every image, so rows do not
    // interact.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, job.nHeight, 8, [&](int64_t i_, int) {
        const int32_t i = (int32_t)i_;
        const unsigned char* yRow[8];
        T* uvRow[8];
        // yRow, uvRow and the dim arrays hold 8 slots; the job check keeps expNum within 1..8 and
        // refIndex below it.
        for (int32_t e = 0; e < n; ++e) {
            yRow[e] = job.yImages[e].GetRow(i);
            uvRow[e] = reinterpret_cast<T*>(uv[e].GetRow(i));
        }
        const unsigned char* skin = job.skinMask->GetRow(i);
        const unsigned char* ghost = job.ghostMask->GetRow(i);
        const short* fy = job.fusedY->GetRow(i);
        const int32_t skinDim = job.skinMask->m_nDim, ghostDim = job.ghostMask->m_nDim, fyDim = job.fusedY->m_nDim;
        int32_t yDim[8], uvDim[8];
        for (int32_t e = 0; e < n; ++e) {
            yDim[e] = job.yImages[e].m_nDim;
            uvDim[e] = uv[e].m_nDim;
        }
        for (int32_t x = 0; x < W; ++x) {
            // Pixels with a non-zero ghost label keep the chroma of every exposure.
            if (ghost[(size_t)x * ghostDim] != 0) continue;
            // Fused luma is brought to 8-bit levels, the range the gain tables are indexed by.
            const int32_t Yf = fy[(size_t)x * fyDim] / Tr::kLumaDiv;
            const int32_t Yr = yRow[ref][(size_t)x * yDim[ref]];
            const int32_t s = skin[(size_t)x * skinDim];
            int32_t g[8];
            // Each exposure's gain is computed once per pixel and applied to both chroma channels.
            for (int32_t e = 0; e < n; ++e) g[e] = UVStretchGain(p, E, Sk, yRow[e][(size_t)x * yDim[e]], Yr, Yf, s);
            for (int32_t c = 0; c < 2; ++c)
                for (int32_t e = 0; e < n; ++e) {
                    T* q = uvRow[e] + (size_t)x * uvDim[e] + c;
                    const int32_t S = *q;
                    // Neutral samples are skipped, so the rounding offset cannot move them.
                    if (S == Tr::kNeutral) continue;
                    // offset carries the neutral back in; with nUVStretchRoundingShift 8 it is
                    // exactly 256 times the neutral. Example, byte path: S = 160 and g = 384 give
                    // (32 * 384 + 32768) / 256 = 176. On the 16-bit path, S = 9216 and g = 384
                    // give 9728. The result is clamped to 0..kMax.
                    const int32_t v = ((S - Tr::kNeutral) * g[e] + offset) / 256;
                    *q = (T)(v < 0 ? 0 : (v > Tr::kMax ? Tr::kMax : v));
                }
        }
    });
}

}  // namespace

bool HalveGrayTimes(const CBasicImageArray<unsigned char>& src, int32_t times, CGrayImage& out) {
    CGrayImage a, b;
    const CBasicImageArray<unsigned char>* cur = &src;
    for (int32_t t = 0; t < times; ++t) {
        // Outputs alternate between a and b, so a halving never writes the image it reads; the
        // last result lives in a local and is copied out.
        CGrayImage& dst = (t & 1) ? b : a;
        HalfSizeGray(cur, &dst, 1);
        // A null result from HalfSizeGray stops the chain with false.
        if (dst.m_pData == nullptr) return false;
        cur = &dst;
    }
    // out gets a compact copy of W bytes per row; with times 0 the copy is taken from src itself.
    if (!ReallocGrayImage(&out, RegionW(*cur), RegionH(*cur))) return false;
    for (int32_t y = 0; y < RegionH(*cur); ++y)
        memcpy(out.GetRow(y), cur->GetRow(y), (size_t)RegionW(*cur));
    return true;
}

namespace {

// The same alternation as HalveGrayTimes for 16-bit images; times below 1 just copies src.
bool HalveShortTimes(const CMultiChannelImage& src, int32_t times, CMultiChannelImage& out) {
    if (times < 1) return out.CopyFrom(src);
    CMultiChannelImage a, b;
    const CMultiChannelImage* cur = &src;
    for (int32_t t = 0; t < times; ++t) {
        CMultiChannelImage& dst = (t & 1) ? b : a;
        HalfSizeShort(cur, &dst, 1);
        if (dst.m_pData == nullptr) return false;
        cur = &dst;
    }
    return out.CopyFrom(*cur);
}

// A zero-filled W x H image stands for "no skin" or "no ghost", so the kernel reads the masks
// without a null test.
bool ZeroGray(CGrayImage& img, int32_t W, int32_t H) {
    if (!ReallocGrayImage(&img, W, H)) return false;
    for (int32_t y = 0; y < H; ++y) memset(img.GetRow(y), 0, (size_t)W);
    return true;
}

template <typename T>
bool StretchStage(const UVStretchParams& p, const CMultiChannelImage& fusedYLF, const CGrayImage* ghostLevelY,
                  typename StretchTraits<T>::Image* uvLF, int32_t count, int32_t refIndex, int32_t L, uint8_t bFace,
                  const CBasicImageArray<unsigned char>& skinMask, uint8_t bGhost,
                  const CBasicImageArray<unsigned char>& ghostLabel) {
    // inputsOk only guards the debug dump on the neutral path, which never reaches the full check
    // below.
    const bool inputsOk = ghostLevelY != nullptr && uvLF != nullptr && count >= 1 && count <= 8 && L >= 0 && L <= 15;
    // With all gain limits at 256, every gain clamps to 256, so the kernel is skipped and only the
    // optional dump runs.
    if (UVStretchRatesNeutral(p)) {
        if (p.bDebugDumpEnable && inputsOk) {
            CMultiChannelImage yDump;
            printf("HFLevel = %d \n", L);
            if (HalveShortTimes(fusedYLF, L, yDump))
                DumpStretchColour(yDump, ghostLevelY, uvLF, L, count, p.bUVOrder);
        }
        return true;
    }
    // Refused inputs are logged and true is returned, leaving the chroma as it is.
    if (ghostLevelY == nullptr || uvLF == nullptr || count < 1 || count > 8 || refIndex < 0 || refIndex >= count ||
        L < 0 || L > 15) {
        printf("StretchUV: %d exposures, reference %d, level %d refused, chroma kept\n", count, refIndex, L);
        return true;
    }
    // The level size comes from the first exposure's luma; the kernels' check later requires every
    // other image to cover it.
    const int32_t W = RegionW(ghostLevelY[0]), H = RegionH(ghostLevelY[0]);

    CGrayImage skin, ghost, skinLevel;
    CMultiChannelImage yL;
    const CBasicImageArray<unsigned char>* skinUse = &skin;
    const CBasicImageArray<unsigned char>* ghostUse = &ghost;
    bool ok = true;
    // The skin mask is brought to level L by L halvings, or used directly at level 0. Without a
    // face, a zero mask makes every pixel take the non-skin gain and limits.
    if (bFace) {
        if (L < 1) {
            skinUse = &skinMask;
        } else {
            ok = HalveGrayTimes(skinMask, L, skinLevel);
            skinUse = &skinLevel;
        }
    } else {
        ok = ZeroGray(skin, W, H);
    }
    // A given ghost label is used as it stands at every level, so it must already cover the
    // level's size; without ghosts, a zero mask skips no pixel.
    if (ok && bGhost)
        ghostUse = &ghostLabel;
    else if (ok)
        ok = ZeroGray(ghost, W, H);
    Tic();
    printf("HFLevel = %d \n", L);
    // The fused luma is halved L times to match the chroma level being stretched.
    if (ok) ok = HalveShortTimes(fusedYLF, L, yL);
    Toc("---AvgDownScale---");
    if (!ok) {
        printf("StretchUV: working images not available, chroma kept\n");
        return true;
    }
    if (p.bDebugDumpEnable)
        DumpStretchBefore(yL, StretchTraits<T>::kLumaDiv, ghostLevelY, uvLF + (size_t)L * 8, count);

    int16_t E[256], S[256];
    BuildUVStretchTables(p, E, S);

    StretchUVJob job;
    job.yImages = ghostLevelY;
    job.uvPyramid = uvLF;
    job.flow = &p;
    job.skinMask = skinUse;
    job.ghostMask = ghostUse;
    job.fusedY = &yL;
    job.weightLUT = E;
    job.skinWeightLUT = S;
    job.expNum = count;
    job.refIndex = refIndex;
    job.HFLevel = L;
    job.nHeight = H;
    job.nWidth = W;
    // 256 times the neutral puts the neutral back after the Q8 multiply. Each step of
    // nUVStretchRoundingShift above 8 adds 32, an eighth of a level before truncation. Example:
    // 16-bit path, shift 8 gives 2097152.
    job.stretchOffset = 256 * StretchTraits<T>::kNeutral + 32 * (p.nUVStretchRoundingShift - 8);
    Tic();
    printf("nWidth = %d, nHeight = %d \n", W, H);
    // The size of T picks the kernel; each kernel rechecks the job and writes nothing when the
    // check fails.
    if (sizeof(T) == 2)
        StretchUVRows(&job);
    else
        StretchUVByteRows(&job);
    Toc("---pStretchedUV Main---");
    if (p.bDebugDumpEnable) {
        // DumpStretchAfter runs only on the 16-bit path.
        if constexpr (sizeof(T) == 2) DumpStretchAfter(uvLF + (size_t)L * 8, count);
        CMultiChannelImage yDump;
        printf("HFLevel = %d \n", L);
        if (HalveShortTimes(fusedYLF, L, yDump)) DumpStretchColour(yDump, ghostLevelY, uvLF, L, count, p.bUVOrder);
    }
    return true;
}

}  // namespace

bool YShift(const YShiftParams& params, CMultiChannelImage& fusedYLF, const CGrayImage* halfSizeY, int32_t refIndex,
            uint8_t bFace, const int32_t bestFaceIntensity[2], const int32_t fusedFaceIntensity[2]) {
    if (params.bDebugDumpEnable) DumpYShiftBefore(fusedYLF, 64);
    // Scale 64 because the stored luma is 8-bit levels times 64; the result of YShiftScaled is not
    // used and true is returned in every case.
    YShiftScaled(params, fusedYLF, halfSizeY, refIndex, bFace, bestFaceIntensity, fusedFaceIntensity, 64);
    if (params.bDebugDumpEnable) DumpYShiftAfter(fusedYLF, 64);
    return true;
}

bool YShiftByte(const YShiftParams& params, CMultiChannelImage& fusedYLF, const CGrayImage* halfSizeY,
                int32_t refIndex, uint8_t bFace, const int32_t bestFaceIntensity[2],
                const int32_t fusedFaceIntensity[2]) {
    if (params.bDebugDumpEnable) DumpYShiftBefore(fusedYLF, 1);
    // Scale 1 because the stored luma holds 8-bit levels directly.
    YShiftScaled(params, fusedYLF, halfSizeY, refIndex, bFace, bestFaceIntensity, fusedFaceIntensity, 1);
    if (params.bDebugDumpEnable) DumpYShiftAfter(fusedYLF, 1);
    return true;
}

void BuildUVStretchTables(const UVStretchParams& p, int16_t E[256], int16_t S[256]) {
    BuildUVStretchWeightLUT(p.nUVStretchEV0YWeight, E);
    // S is built from the skin nodes; only E is printed.
    BuildUVStretchWeightLUT(p.nUVStretchSkinWeight, S);
    if (p.bDebugDumpEnable) {
        printf("UVStretchWeightLUT: ");
        for (int k = 0; k < 256; ++k) printf("%i ", E[k]);
        printf("\n");
    }
}

void BuildUVStretchWeightLUT(const int32_t nodes[17], int16_t lut[256]) {
    for (int32_t i = 0; i < 256; ++i) {
        // k = i / 16 is 0..15, so k + 1 reaches node 16 of the 17, and f weights the upper node in
        // sixteenths. Example: i = 40 gives k = 2 and f = 8, the mean of nodes 2 and 3.
        const int32_t k = i >> 4, f = i & 15;
        lut[i] = (int16_t)((nodes[k] * (16 - f) + nodes[k + 1] * f) >> 4);
    }
}

bool CheckStretchUVJob(const StretchUVJob& job, bool bByte) {
    const int32_t W = job.nWidth, H = job.nHeight;
    bool ok = job.yImages != nullptr && job.uvPyramid != nullptr && job.flow != nullptr && job.skinMask != nullptr &&
              job.ghostMask != nullptr && job.fusedY != nullptr && job.weightLUT != nullptr &&
              job.skinWeightLUT != nullptr && job.expNum >= 1 && job.expNum <= 8 && job.refIndex >= 0 &&
              job.refIndex < job.expNum && job.HFLevel >= 0 && job.HFLevel <= 15 && W >= 0 && H >= 0;
    // With a zero width or height, the image coverage checks are skipped.
    if (ok && W > 0 && H > 0) {
        ok = Covers(*job.skinMask, W, H, 1) && Covers(*job.ghostMask, W, H, 1) && Covers(*job.fusedY, W, H, 1);
        for (int32_t e = 0; ok && e < job.expNum; ++e) {
            ok = Covers(job.yImages[e], W, H, 1);
            // Each exposure's chroma is element HFLevel * 8 + e of the flat array. It is read as a
            // two-channel CGrayImage on the byte path and as a CMultiChannelImage otherwise.
            const size_t idx = (size_t)job.HFLevel * 8 + e;
            if (ok && bByte)
                ok = Covers(static_cast<const CGrayImage*>(job.uvPyramid)[idx], W, H, 2);
            else if (ok)
                ok = Covers(static_cast<const CMultiChannelImage*>(job.uvPyramid)[idx], W, H, 2);
        }
    }
    if (!ok) printf("StretchUV: job refused (counts, reference or image sizes), chroma kept\n");
    return ok;
}

void StretchUVRows(const StretchUVJob* job) {
    if (job == nullptr || !CheckStretchUVJob(*job, false)) return;
    StretchRowsT<short>(*job);
}

void StretchUVByteRows(const StretchUVJob* job) {
    if (job == nullptr || !CheckStretchUVJob(*job, true)) return;
    StretchRowsT<unsigned char>(*job);
}

namespace {

template <typename T>
struct DumpTraits;
template <>
struct DumpTraits<short> {
    using Image = CMultiChannelImage;
    // 16320 is 255 * 64, the largest value whose shift by 6 still fits a byte.
    static unsigned char Y(int32_t f) { return (unsigned char)(f < 0 ? 0 : (f <= 16320 ? f >> 6 : 255)); }
    static unsigned char C(int32_t s) { return (unsigned char)((s - 8192) / 64 + 128); }  // modulo 256
};
template <>
struct DumpTraits<unsigned char> {
    using Image = CGrayImage;
    static unsigned char Y(int32_t f) { return (unsigned char)(f < 0 ? 0 : (f < 256 ? f : 255)); }
    static unsigned char C(int32_t s) { return (unsigned char)s; }
};

template <typename T>
void StretchDumpRowsT(const StretchUVDumpJob* job) {
    using Image = typename DumpTraits<T>::Image;
    const int32_t W = job ? job->nWidth : 0, H = job ? job->nHeight : 0;
    bool ok = job != nullptr && job->uvPyramid != nullptr && job->fusedY != nullptr && job->dumpImages != nullptr &&
              job->expNum >= 1 && job->expNum <= 8 && job->HFLevel >= 0 && job->HFLevel <= 15 && W >= 0 && H >= 0;
    // uv is set only for an accepted job, so a refused job never indexes the pyramid.
    const Image* uv = ok ? static_cast<const Image*>(job->uvPyramid) + (size_t)job->HFLevel * 8 : nullptr;
    if (ok && W > 0 && H > 0) {
        ok = Covers(*job->fusedY, W, H, 1);
        for (int32_t e = 0; ok && e < job->expNum; ++e)
            ok = Covers(uv[e], W, H, 2) && Covers(job->dumpImages[e], W, H, 3);
    }
    if (!ok) {
        printf("StretchUV dump: job refused (counts, level or image sizes), nothing written\n");
        return;
    }
    // Rows are split statically; each task writes only row y of each dump image.
    xlqpar::ParallelForStatic(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        const short* f = job->fusedY->GetRow(y);
        const int32_t fd = job->fusedY->m_nDim;
        for (int32_t e = 0; e < job->expNum; ++e) {
            const T* c = uv[e].GetRow(y);
            const int32_t cd = uv[e].m_nDim;
            unsigned char* o = job->dumpImages[e].GetRow(y);
            for (int32_t x = 0; x < W; ++x) {
                o[3 * x] = DumpTraits<T>::Y(f[(size_t)x * fd]);
                o[3 * x + 1] = DumpTraits<T>::C(c[(size_t)x * cd]);
                o[3 * x + 2] = DumpTraits<T>::C(c[(size_t)x * cd + 1]);
            }
        }
    });
}

}  // namespace

void StretchUVDumpRows(const StretchUVDumpJob* job) { StretchDumpRowsT<short>(job); }

void StretchUVByteDumpRows(const StretchUVDumpJob* job) { StretchDumpRowsT<unsigned char>(job); }

// The HF pyramid and spareIndex are not read; this wrapper and StretchUVByte forward to
// StretchStage with their own sample type.
bool StretchUV(const UVStretchParams& params, const CMultiChannelImage& fusedYLF, const CGrayImage* ghostLevelY,
               CMultiChannelImage* uvLFPyramid, CMultiChannelImage* /*uvHFPyramid*/, int32_t count, int32_t refIndex,
               int32_t L, int32_t /*spareIndex*/, uint8_t bFace, const CBasicImageArray<unsigned char>& skinMask,
               uint8_t bGhost, const CBasicImageArray<unsigned char>& ghostLabel) {
    return StretchStage<short>(params, fusedYLF, ghostLevelY, uvLFPyramid, count, refIndex, L, bFace, skinMask, bGhost,
                               ghostLabel);
}

bool StretchUVByte(const UVStretchParams& params, const CMultiChannelImage& fusedYLF, const CGrayImage* ghostLevelY,
                   CGrayImage* uvLFPyramid, CGrayImage* /*uvHFPyramid*/, int32_t count, int32_t refIndex, int32_t L,
                   int32_t /*spareIndex*/, uint8_t bFace, const CBasicImageArray<unsigned char>& skinMask,
                   uint8_t bGhost, const CBasicImageArray<unsigned char>& ghostLabel) {
    return StretchStage<unsigned char>(params, fusedYLF, ghostLevelY, uvLFPyramid, count, refIndex, L, bFace,
                                       skinMask, bGhost, ghostLabel);
}
