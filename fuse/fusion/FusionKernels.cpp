// Weighted exposure fusion kernels of the pyramid fusion (luma levels and chroma levels).
#include "fuse/fusion/FusionKernels.h"

#include <cstdio>
#include <type_traits>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ParallelFor.h"

using fusionutil::RegionH;
using fusionutil::RegionW;

namespace {

// The largest number of exposures fused. It sizes the per-row source pointer arrays, and every
// entry point rejects more weight channels than this.
constexpr int kMaxFuse = 8;

// The rounding and scale rules applied to the weighted sum S of a channel and the weight sum W
// (W > 0).
struct RuleTrunc {
    template <typename A>
    A operator()(A s, A) const {
        // The plain weighted mean, S / W truncated toward zero by integer division: S 330 and W
        // 128 give 2.
        return s;
    }
};
struct RuleHalf {  // S + W / 2
    template <typename A>
    A operator()(A s, A w) const {
        // Rounds a non-negative S to nearest: (330 + 64) / 128 = 3.
        return s + w / 2;
    }
};
struct RuleHalfPlusOne {  // S + W / 2 + 1
    template <typename A>
    A operator()(A s, A w) const {
        // One more than RuleHalf: S 319 and W 128 give (319 + 64 + 1) / 128 = 3, where RuleHalf
        // gives 2.
        return s + w / 2 + 1;
    }
};
struct RuleScaled {  // S * scale, in 64 bits
    int scale;
    template <typename A>
    int64_t operator()(A s, A) const {
        // The product is widened to 64 bits and divided by W afterwards, so the result is scale
        // times the truncated mean. Scale 4, S 330 and W 128 give 1320 / 128 = 10.
        return (int64_t)s * scale;
    }
};

// One output row: src[k] points at exposure k's row, `ps` samples per pixel, `nc` channels fused;
// weights of type WT (wd per pixel), sums held in Acc.
template <int N, typename S, typename Rule, typename WT = uint8_t, typename Acc = int32_t>
void FuseRow(const S* const* src, int ps, int nc, const WT* wr, int wd, int16_t* o, int w, int n, Rule rule) {
    // N > 0 fixes the exposure count at compile time so the inner loops have a constant bound; N 0
    // uses the runtime n.
    const int cnt = N > 0 ? N : n;
    for (int x = 0; x < w; ++x) {
        const WT* wp = wr + (size_t)x * wd;
        Acc W = 0;
        // The weights are the first cnt of the pixel's wd weight samples, one per exposure.
        for (int k = 0; k < cnt; ++k) W += wp[k];
        int16_t* op = o + (size_t)x * nc;
        // A pixel without weight gets 0 in every channel rather than a division by zero.
        if (W == 0) {
            for (int c = 0; c < nc; ++c) op[c] = 0;
            continue;
        }
        const size_t base = (size_t)x * ps;
        for (int c = 0; c < nc; ++c) {
            Acc s = 0;
            // Channel c of exposure k sits at base + c with ps samples per pixel, so only the
            // first nc channels of each pixel are fused. With 8-bit weights and 16-bit samples the
            // int32 sum stays below 8 * 255 * 32768, about 66.8M.
            for (int k = 0; k < cnt; ++k) s += (Acc)wp[k] * (Acc)src[k][base + c];
            // The quotient is narrowed to int16_t without clamping.
            op[c] = (int16_t)(rule(s, W) / W);
        }
    }
}

// Dispatches a row to the loop written for exactly n exposures.
template <typename S, typename Rule>
void FuseRowN(const S* const* src, int ps, int nc, const uint8_t* wr, int wd, int16_t* o, int w, int n, Rule rule) {
    // Counts 1 to 5 get their own instantiation; 6 to 8, and any other n, take the runtime loop.
    switch (n) {
        case 1: FuseRow<1>(src, ps, nc, wr, wd, o, w, n, rule); break;
        case 2: FuseRow<2>(src, ps, nc, wr, wd, o, w, n, rule); break;
        case 3: FuseRow<3>(src, ps, nc, wr, wd, o, w, n, rule); break;
        case 4: FuseRow<4>(src, ps, nc, wr, wd, o, w, n, rule); break;
        case 5: FuseRow<5>(src, ps, nc, wr, wd, o, w, n, rule); break;
        default: FuseRow<0>(src, ps, nc, wr, wd, o, w, n, rule); break;
    }
}

// Output of w x h x nc: bit depth 8, range 255 / 0, compact, buffer reused when large enough.
bool PrepareOutput(const char* who, CMultiChannelImage* out, int w, int h, int nc) {
    // Kernels that keep the source range overwrite these values after the allocation.
    out->m_nBitDepth = 8;
    out->m_nMaxValue = 255;
    out->m_nMinValue = 0;
    if (!out->Allocate(w, h, nc)) {
        printf("%s: the output buffer (%d x %d x %d) cannot be allocated\n", who, w, h, nc);
        return false;
    }
    return true;
}

void RangeOf(const CMultiChannelImage& a, int32_t* maxV, int32_t* minV) {
    *maxV = a.m_nMaxValue;
    *minV = a.m_nMinValue;
}
// Gray images carry no range of their own, so 0..255 is reported.
void RangeOf(const CGrayImage&, int32_t* maxV, int32_t* minV) {
    *maxV = 255;
    *minV = 0;
}

// Fuses the exposure set row by row (rows clamped per image) with the given row function.
template <typename Img, typename RowFn>
void FuseSetRows(const Img* ex, int n, const CByteImage& weights, CMultiChannelImage* out, bool dynamicRows,
                 RowFn row) {
    const int w = out->m_nWidth, h = out->m_nHeight;
    (void)w;
    // Dynamic scheduling hands out 8 rows at a time. Each iteration writes only its own output
    // row, so the rows are independent.
    if (dynamicRows) {
        xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
            const int y = (int)y_;
            // The pointer element type follows the image's m_pData, so one body serves byte and
            // 16-bit exposures.
            const typename std::remove_pointer<decltype(ex[0].m_pData)>::type* src[kMaxFuse];
            for (int k = 0; k < n; ++k) src[k] = ex[k].GetRow(y);
            row(src, weights.GetRow(y), out->GetRow(y));
        });
    } else {
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
            const int y = (int)y_;
            const typename std::remove_pointer<decltype(ex[0].m_pData)>::type* src[kMaxFuse];
            for (int k = 0; k < n; ++k) src[k] = ex[k].GetRow(y);
            row(src, weights.GetRow(y), out->GetRow(y));
        });
    }
}

// The common body of the exposure-set kernels: check, allocate, fuse.
template <typename Img, typename Rule>
bool FuseSet(const char* who, const Img* ex, const CByteImage& weights, CMultiChannelImage* out, int nGiven,
             int nc, bool copyRange, bool dynamicRows, bool scaled, int scale, Rule rule) {
    if (ex == nullptr || out == nullptr) {
        printf("%s: missing exposures or output\n", who);
        return false;
    }
    if (ex[0].m_pData == nullptr) {
        printf("%s: exposure 0 has no buffer\n", who);
        return false;
    }
    const int w = RegionW(ex[0]), h = RegionH(ex[0]);
    const int dim = ex[0].m_nDim;
    // nc 0 means every channel of exposure 0.
    if (nc == 0) nc = dim;
    if (nc < 1 || nc > dim) {
        printf("%s: %d channels fused of %d are not supported\n", who, nc, dim);
        return false;
    }
    if (w <= 0 || h <= 0) {
        printf("%s: empty exposure region %d x %d\n", who, w, h);
        return false;
    }
    // Passing dim requires every fused exposure to have exposure 0's channel count, which the row
    // stride ps = dim relies on.
    if (!CheckExposureSet(who, ex, nGiven, weights, w, dim)) return false;
    // The exposure count comes from the weight channels; nGiven only bounds it by the number of
    // images the caller holds.
    const int n = weights.m_nDim;
    int32_t srcMax = 255, srcMin = 0;
    // The source range is read first and written after PrepareOutput, which resets it to 255 / 0.
    if (copyRange) RangeOf(ex[0], &srcMax, &srcMin);
    if (!PrepareOutput(who, out, w, h, nc)) return false;
    if (copyRange) {
        out->m_nMaxValue = srcMax;
        out->m_nMinValue = srcMin;
    }
    const int wd = weights.m_nDim;
    typedef typename std::remove_pointer<decltype(ex[0].m_pData)>::type S;
    // The scaled path ignores the passed rule and uses RuleScaled.
    if (scaled) {
        const RuleScaled scaledRule{scale};
        FuseSetRows(ex, n, weights, out, dynamicRows, [&](const S* const* src, const uint8_t* wr, int16_t* o) {
            FuseRowN(src, dim, nc, wr, wd, o, w, n, scaledRule);
        });
    } else {
        FuseSetRows(ex, n, weights, out, dynamicRows, [&](const S* const* src, const uint8_t* wr, int16_t* o) {
            FuseRowN(src, dim, nc, wr, wd, o, w, n, rule);
        });
    }
    return true;
}

}  // namespace

template <typename Img>
bool CheckExposureSet(const char* who, const Img* exposures, int nGiven, const CByteImage& weights, int w,
                      int channels) {
    // n comes from the weights. Every exposure 0..n-1 must have a buffer and a region at least w
    // wide, and, when channels is not 0, exactly that many channels.
    const int n = weights.m_nDim;
    if (weights.m_pData == nullptr) {
        printf("%s: the weight image has no buffer\n", who);
        return false;
    }
    if (n < 1 || n > kMaxFuse || n > nGiven) {
        // The message shows the smaller of nGiven and kMaxFuse as the upper bound.
        printf("%s: exposure count %d outside 1..%d\n", who, n, nGiven < kMaxFuse ? nGiven : kMaxFuse);
        return false;
    }
    if (RegionW(weights) < w || weights.m_nHeight < 1) {
        printf("%s: the weight image (%d wide) is narrower than the output (%d)\n", who, RegionW(weights), w);
        return false;
    }
    for (int k = 0; k < n; ++k) {
        const Img& e = exposures[k];
        if (e.m_pData == nullptr || e.m_nHeight < 1) {
            printf("%s: exposure %d has no buffer\n", who, k);
            return false;
        }
        if (RegionW(e) < w) {
            printf("%s: exposure %d (%d wide) is narrower than the output (%d)\n", who, k, RegionW(e), w);
            return false;
        }
        if (channels != 0 && e.m_nDim != channels) {
            printf("%s: exposure %d has %d channels, expected %d\n", who, k, e.m_nDim, channels);
            return false;
        }
    }
    return true;
}

// Explicit instantiations for the two exposure image types fused here.
template bool CheckExposureSet<CMultiChannelImage>(const char*, const CMultiChannelImage*, int, const CByteImage&,
                                                   int, int);
template bool CheckExposureSet<CGrayImage>(const char*, const CGrayImage*, int, const CByteImage&, int, int);

bool FuseWeightedLevel(const CMultiChannelImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                       int nGiven) {
    // All channels are fused, the source range is kept, and the mean is truncated.
    return FuseSet("FuseWeightedLevel", exposures, weights, out, nGiven, 0, true, false, false, 0, RuleTrunc());
}

bool FusionImageYpyramid(const CMultiChannelImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                         int nGiven) {
    // Only channel 0 of each exposure is fused, truncated; the output keeps the 0..255 range.
    return FuseSet("FusionImageYpyramid", exposures, weights, out, nGiven, 1, false, false, false, 0, RuleTrunc());
}

bool FusionImageYpyramidByte(const CGrayImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                             int nGiven) {
    return FuseSet("FusionImageYpyramidByte", exposures, weights, out, nGiven, 1, false, false, false, 0, RuleTrunc());
}

bool FusionImageFrame(const CMultiChannelImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                      int scale, int nGiven) {
    // All channels are fused with the source range kept and rows handed out dynamically; each
    // sample is scale times the truncated mean.
    return FuseSet("FusionImageFrame", exposures, weights, out, nGiven, 0, true, true, true, scale, RuleTrunc());
}

bool FusionImageFrameShortUV(const CMultiChannelImage* exposures, const CByteImage& weights,
                             CMultiChannelImage* out, int nGiven) {
    // Channels 0 and 1 are fused with the rounding S + W / 2 + 1.
    return FuseSet("FusionImageFrameShortUV", exposures, weights, out, nGiven, 2, false, false, false, 0,
                   RuleHalfPlusOne());
}

bool FusionImageFrameShortUVByte(const CGrayImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                                 int scale, int nGiven) {
    // Two channels of the gray exposures are fused; each sample is scale times the truncated mean.
    return FuseSet("FusionImageFrameShortUVByte", exposures, weights, out, nGiven, 2, false, false, true, scale,
                   RuleTrunc());
}

bool FusionImageFrameUVByte(const CGrayImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                            int nGiven) {
    // Two channels are fused, rounded to nearest.
    return FuseSet("FusionImageFrameUVByte", exposures, weights, out, nGiven, 2, false, false, false, 0, RuleHalf());
}

bool FusionImageThreeFrame(const CGrayImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                           int nGiven) {
    // More than three weight channels is an error, and the exposure count passed on is also capped
    // at three.
    if (weights.m_nDim > 3) {
        printf("FusionImageThreeFrame: %d exposures, at most 3 are fused\n", weights.m_nDim);
        return false;
    }
    return FuseSet("FusionImageThreeFrame", exposures, weights, out, nGiven < 3 ? nGiven : 3, 0, false, false, false,
                   0, RuleHalf());
}

bool FuseInterleavedExposures(const CByteImage& source, const CByteImage& weights, CMultiChannelImage* out) {
    const char* who = "FuseInterleavedExposures";
    if (out == nullptr || source.m_pData == nullptr || weights.m_pData == nullptr) {
        printf("%s: missing source, weights or output\n", who);
        return false;
    }
    const int n = weights.m_nDim;
    // source holds n groups of m channels per pixel, with exposure k at channels k * m to k * m +
    // m - 1. Example: 6 channels and 3 weights give m 2, so exposure 1 sits at channels 2 and 3.
    const int m = n > 0 ? source.m_nDim / n : 0;
    // Printed before the counts are checked, so bad input also prints it.
    printf("nDim = %d nExposureNum =%d \n", m, n);
    const int w = RegionW(source), h = RegionH(source);
    // m * n must use every channel, so 7 channels with 3 weights fail.
    if (n < 1 || n > kMaxFuse || m < 1 || m * n != source.m_nDim) {
        printf("%s: %d channels cannot hold %d exposures\n", who, source.m_nDim, n);
        return false;
    }
    if (w <= 0 || h <= 0 || RegionW(weights) < w) {
        printf("%s: empty source or weight image narrower than the source\n", who);
        return false;
    }
    if (!PrepareOutput(who, out, w, h, m)) return false;
    const int ps = source.m_nDim;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t* row = source.GetRow(y);
        const uint8_t* src[kMaxFuse];
        for (int k = 0; k < n; ++k) src[k] = row + k * m;
        // The whole pixel of ps = n * m samples is the source stride, and the weights' pixel
        // stride is n.
        FuseRowN(src, ps, m, weights.GetRow(y), n, out->GetRow(y), w, n, RuleTrunc());
    });
    return true;
}

bool FusionImageFrameUVFromYUV420(const CYUV420Image* frames, const CByteImage& weights, CMultiChannelImage* out,
                                  int nGiven) {
    const char* who = "FusionImageFrameUVFromYUV420";
    if (frames == nullptr || out == nullptr || weights.m_pData == nullptr) {
        printf("%s: missing frames, weights or output\n", who);
        return false;
    }
    const int n = weights.m_nDim;
    if (n < 1 || n > kMaxFuse || n > nGiven) {
        printf("%s: exposure count %d outside 1..%d\n", who, n, nGiven);
        return false;
    }
    // The output takes the weights' region, and each weight pixel fuses one interleaved chroma
    // pair.
    const int w = RegionW(weights), h = RegionH(weights);
    if (w <= 0 || h <= 0) {
        printf("%s: empty weight region\n", who);
        return false;
    }
    for (int k = 0; k < n; ++k) {
        const CYUV420Image& f = frames[k];
        // Frames with chroma layout 2 are rejected. Each chroma row must hold w pairs from m_nLeft
        // within its stride.
        if (f.m_pUV == nullptr || f.m_nChromaLayout == 2 || f.m_nHeight < 1 ||
            (int64_t)f.m_nLeft + 2 * (int64_t)w > (int64_t)f.m_nUVStride) {
            printf("%s: frame %d has no interleaved chroma plane covering %d pairs\n", who, k, w);
            return false;
        }
    }
    if (!PrepareOutput(who, out, w, h, 2)) return false;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t* src[kMaxFuse];
        for (int k = 0; k < n; ++k) {
            const CYUV420Image& f = frames[k];
            // Output row y reads chroma row m_nTop / 2 + min(2y, height - 1) / 2, so rows past the
            // frame repeat its last chroma row. Example: height 5 and y 3 give min(6, 4) = 4,
            // which is chroma row m_nTop / 2 + 2.
            const int yy = 2 * y < f.m_nHeight - 1 ? 2 * y : f.m_nHeight - 1;
            src[k] = f.m_pUV + (size_t)(f.m_nTop / 2 + yy / 2) * f.m_nUVStride + f.m_nLeft;
        }
        // Two bytes per pixel, the chroma pair interleaved, rounded to nearest.
        FuseRowN(src, 2, 2, weights.GetRow(y), n, out->GetRow(y), w, n, RuleHalf());
    });
    return true;
}

bool FuseFullScaleHF(const CMultiChannelImage* FullScaleHFY, const CByteImage& weights, CMultiChannelImage* out) {
    const char* who = "FuseFullScaleHF";
    // out is not allocated here: it must already have a buffer at least W x H with one channel.
    if (FullScaleHFY == nullptr || out == nullptr || FullScaleHFY[0].m_pData == nullptr || out->m_pData == nullptr) {
        printf("%s: missing high frequency or output\n", who);
        return false;
    }
    const int W = RegionW(FullScaleHFY[0]), H = RegionH(FullScaleHFY[0]);
    if (W <= 0 || H <= 0 || FullScaleHFY[0].m_nDim != 1) {
        printf("%s: the high frequency must be a non-empty one-channel image\n", who);
        return false;
    }
    if (RegionW(*out) < W || RegionH(*out) < H || out->m_nDim != 1) {
        printf("%s: the output is not sized %d x %d\n", who, W, H);
        return false;
    }
    // Every weight channel needs its own high-frequency image, up to kMaxFuse of them.
    if (!CheckExposureSet(who, FullScaleHFY, kMaxFuse, weights, W, 1)) return false;
    const int n = weights.m_nDim;
    // Rows are handed out dynamically, 8 at a time; each output sample is the rounded weighted
    // mean of the exposures' detail.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        const int16_t* src[kMaxFuse];
        for (int k = 0; k < n; ++k) src[k] = FullScaleHFY[k].GetRow(y);
        FuseRowN(src, 1, 1, weights.GetRow(y), n, out->GetRow(y), W, n, RuleHalf());
    });
    return true;
}

bool FuseWeightedLevelSerial(const CMultiChannelImage* exposures, const CMultiChannelImage& weights,
                             CMultiChannelImage* out, int nGiven) {
    const char* who = "FuseWeightedLevelSerial";
    if (exposures == nullptr || out == nullptr || exposures[0].m_pData == nullptr || weights.m_pData == nullptr) {
        printf("%s: missing exposures, weights or output\n", who);
        return false;
    }
    // The weights are a 16-bit image here, and the sums are held in 64 bits.
    const int w = RegionW(exposures[0]), h = RegionH(exposures[0]), nc = exposures[0].m_nDim, n = weights.m_nDim;
    if (w <= 0 || h <= 0 || nc < 1) {
        printf("%s: exposure 0 is empty or has %d channels\n", who, nc);
        return false;
    }
    if (n < 1 || n > kMaxFuse || n > nGiven || RegionW(weights) < w) {
        printf("%s: %d weight channels (%d given) or weights narrower than %d\n", who, n, nGiven, w);
        return false;
    }
    for (int k = 0; k < n; ++k) {
        if (exposures[k].m_pData == nullptr || RegionW(exposures[k]) < w || exposures[k].m_nDim != nc) {
            printf("%s: exposure %d is missing, narrower or of another channel count\n", who, k);
            return false;
        }
    }
    int32_t maxV = 255, minV = 0;
    RangeOf(exposures[0], &maxV, &minV);
    if (!PrepareOutput(who, out, w, h, nc)) return false;
    out->m_nMaxValue = maxV;
    out->m_nMinValue = minV;
    // Runs on one thread, row by row, with the truncated mean; a zero weight sum gives 0.
    for (int y = 0; y < h; ++y) {
        const int16_t* src[kMaxFuse];
        for (int k = 0; k < n; ++k) src[k] = exposures[k].GetRow(y);
        FuseRow<0, int16_t, RuleTrunc, int16_t, int64_t>(src, nc, nc, weights.GetRow(y), n, out->GetRow(y), w, n,
                                                        RuleTrunc());
    }
    return true;
}

bool FusionImage1(const CMultiChannelImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                  int nGiven) {
    // Prints exposure 0's channel count before any check; FuseSet then reports a null exposure
    // array.
    printf("FusionImage1 nDim = %d nExposureNum = %d\n", exposures != nullptr ? exposures[0].m_nDim : 0,
           weights.m_nDim);
    // All channels are fused with the source range kept, rows handed out dynamically and each
    // sample rounded to nearest.
    return FuseSet("FusionImage1", exposures, weights, out, nGiven, 0, true, true, false, 0, RuleHalf());
}

namespace {

// A stacked level (n groups of k channels) fused per group with weights of type WT, S / W in 64 bits.
template <typename WImg>
bool FuseStackedGroups(const char* who, const CMultiChannelImage& level, const WImg& weights, CMultiChannelImage* out) {
    const int n = weights.m_nDim;
    const int w = RegionW(level), h = RegionH(level);
    // out must not be the level, since the level is still read after out is reallocated.
    // level.m_nDim must also be a multiple of n.
    if (out == nullptr || (const void*)out == (const void*)&level || level.m_pData == nullptr ||
        weights.m_pData == nullptr || n < 1 || n > kMaxFuse || level.m_nDim % n != 0 || level.m_nDim < n ||
        w <= 0 || h <= 0 || RegionW(weights) < w) {
        printf("%s: a level of %d channels does not hold %d exposures, or the weights do not cover it\n", who,
               level.m_nDim, n);
        return false;
    }
    // k channels per exposure: 6 channels and 3 weights give k 2, so exposure e sits at channels
    // 2e and 2e + 1.
    const int k = level.m_nDim / n;
    // The range is read before PrepareOutput resets out's range.
    const int32_t maxV = level.m_nMaxValue, minV = level.m_nMinValue;
    if (!PrepareOutput(who, out, w, h, k)) return false;
    out->m_nMaxValue = maxV;
    out->m_nMinValue = minV;
    // WT follows the weight image's element type: 16-bit for a CMultiChannelImage, 8-bit for a
    // CByteImage.
    typedef typename std::remove_const<typename std::remove_pointer<decltype(weights.m_pData)>::type>::type WT;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const int16_t* row = level.GetRow(y);
        const int16_t* src[kMaxFuse];
        for (int e = 0; e < n; ++e) src[e] = row + e * k;
        // The level's whole pixel of m_nDim samples is the stride, and the sums are held in 64
        // bits.
        FuseRow<0, int16_t, RuleTrunc, WT, int64_t>(src, level.m_nDim, k, weights.GetRow(y), n, out->GetRow(y), w, n,
                                                   RuleTrunc());
    });
    return true;
}

}  // namespace

bool FuseStackedLevelLegacy(const CMultiChannelImage& level, const CMultiChannelImage& weights,
                            CMultiChannelImage* out) {
    // Weights given as a 16-bit image, one channel per exposure.
    return FuseStackedGroups("FuseStackedLevelLegacy", level, weights, out);
}

bool FuseStackedLevel(const CMultiChannelImage& level, const CByteImage& weights, CMultiChannelImage* out) {
    // Weights given as a byte image, one channel per exposure.
    return FuseStackedGroups("FuseStackedLevel", level, weights, out);
}
