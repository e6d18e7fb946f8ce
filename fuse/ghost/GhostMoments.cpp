// Local moments of the ghost detection: separable box sums over replicated borders, local means,
// means of squares and products, the local variance and the local correlation of two lumas.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"

using ghostutil::ClearAll;
using ghostutil::Covers;
using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Row;

namespace {

// Low 16 bits of trunc(float(acc) * scale).
inline uint16_t ConvertSum(uint32_t acc, float scale) {
    // For example acc 100000 at scale 0.5 gives 50000, while acc 200000 at scale 1 gives 200000
    // mod 65536 = 3392.
    const float f = static_cast<float>(acc) * scale;
    return static_cast<uint16_t>(static_cast<int64_t>(f));
}

// Replicates the border rows; h must be at least 1.
inline int ClampRow(int r, int h) { return std::min(std::max(r, 0), h - 1); }

}  // namespace

// Writes row i of the scaled (2a+1) x (2b+1) box sum into out, with D interleaved channels. colsum
// keeps per-column sums over rows i-b..i+b with clamped indices. With first set it is rebuilt;
// otherwise it slides by adding row i+b and subtracting row i-b-1, which is only correct right
// after the call for row i-1 with the same buffers. prefix needs W + 2a + 1 entries. rowsum[c]
// receives the unscaled window sum of the last column.
void CGhostProcessFilter::BoxFilterKernel(const UShortImage& src, uint32_t* colsum, uint32_t* rowsum,
                                          uint32_t* prefix, int i, uint16_t* out, int a, int b, bool first,
                                          float scale) const {
    const int W = RegionW(src), H = RegionH(src), D = src.m_nDim;
    const int64_t n = (int64_t)W * D;
    const uint32_t* col = colsum;
    if (b > 0) {
        if (first) {
            const uint16_t* r0 = Row(src, ClampRow(i - b, H));
            for (int64_t k = 0; k < n; ++k) colsum[k] = r0[k];
            for (int r = i - b + 1; r <= i + b; ++r) {
                const uint16_t* s = Row(src, ClampRow(r, H));
                for (int64_t k = 0; k < n; ++k) colsum[k] += s[k];
            }
        } else {
            const uint16_t* add = Row(src, ClampRow(i + b, H));
            const uint16_t* sub = Row(src, ClampRow(i - b - 1, H));
            // The unsigned subtraction may wrap temporarily, but the sum stays exact modulo 2^32.
            for (int64_t k = 0; k < n; ++k) colsum[k] += (uint32_t)add[k] - (uint32_t)sub[k];
        }
    } else {
        const uint16_t* s = Row(src, ClampRow(i, H));
        for (int64_t k = 0; k < n; ++k) colsum[k] = s[k];
    }
    // Window sums along the row from a prefix sum over the replicated row: sum(x) = P[x + 2a + 1]
    // - P[x], exact modulo 2^32 like a running sum, and free of a serial dependency in the scaling.
    const int64_t ext = (int64_t)W + 2 * a;
    // Sums below 2^31 that scale below 2^30 convert through int32 exactly as through int64.
    const double bound = 65535.0 * (2.0 * a + 1) * (2.0 * b + 1);
    // For a = b = 2 and shift 6, the bound is 65535 * 25 = 1,638,375 and the scale is 64 / 25 =
    // 2.56, giving about 4.2 million, so the int32 path is taken.
    const bool narrow = bound < 2147483648.0 && bound * (double)scale < 1073741824.0;
    for (int c = 0; c < D; ++c) {
        uint32_t acc = 0;
        prefix[0] = 0;
        // The edge columns are repeated a times on each side. For W = 4, a = 1 and columns 1 2 3
        // 4, the row extends to 1 1 2 3 4 4 with prefix 0 1 2 4 7 11 15, so out[0] = P[3] - P[0] =
        // 4 and out[3] = P[6] - P[3] = 11.
        const uint32_t left = col[c], right = col[(int64_t)(W - 1) * D + c];
        for (int64_t k = 0; k < a; ++k) prefix[k + 1] = acc += left;
        for (int64_t x = 0; x < W; ++x) prefix[a + x + 1] = acc += col[x * D + c];
        for (int64_t k = a + W; k < ext; ++k) prefix[k + 1] = acc += right;
        const uint32_t* hi = prefix + 2 * a + 1;
        if (narrow && D == 1) {
            for (int x = 0; x < W; ++x)
                out[x] = (uint16_t)(int32_t)((float)(int32_t)(hi[x] - prefix[x]) * scale);
        } else if (narrow) {
            for (int x = 0; x < W; ++x)
                out[(int64_t)x * D + c] = (uint16_t)(int32_t)((float)(int32_t)(hi[x] - prefix[x]) * scale);
        } else {
            // Larger windows or scales convert through 64 bits in ConvertSum.
            for (int x = 0; x < W; ++x) out[(int64_t)x * D + c] = ConvertSum(hi[x] - prefix[x], scale);
        }
        rowsum[c] = hi[W - 1] - prefix[W - 1];
    }
}

namespace {

// Runs the kernel over the rows of `src` into `out` (sized already) in bands of rows handed to
// the members as they ask; each band starts its column sums afresh (the sums are exact integers,
// so the rows come out the same however the bands fall). The scratch is one block per member.
bool RunBoxFilter(const CGhostProcessFilter& f, const CBasicImageArray<unsigned short>& src, uint16_t* outData,
                  int64_t outStride, int a, int b, int shift, const char* op) {
    const int W = RegionW(src), H = RegionH(src), D = src.m_nDim;
    // Scale is 2^shift divided by the window area; shift 6 with a 7 x 7 window gives 64 / 49,
    // about 1.306.
    const float scale = static_cast<float>(1 << shift) / static_cast<float>((2 * a + 1) * (2 * b + 1));
    const int team = xlqpar::DefaultTeamSize();
    // One member's block holds D*W column sums, then D row sums, then W + 2a + 1 prefix entries.
    const size_t block = (size_t)D * ((size_t)W + 1) + (size_t)W + 2 * (size_t)a + 1;
    uint32_t* scratch = new (std::nothrow) uint32_t[block * (size_t)team];
    if (scratch == nullptr) {
        printf("%s: out of memory for the column sums (%d x %d)\n", op, W, team);
        return false;
    }
    // A band is at least two windows tall, so that starting its sums costs at most half its rows.
    const int64_t rows = std::max(xlqpar::BalancedChunk(H, team), 2 * (2 * (int64_t)b + 1));
    const int64_t bands = (H + rows - 1) / rows;
    // Bands are handed out one at a time. t selects that member's scratch block, and each band's
    // first row rebuilds the column sums.
    xlqpar::ParallelForDynamic(team, 0, bands, 1, [&](int64_t k, int t) {
        const int start = (int)(k * rows);
        const int end = (int)std::min<int64_t>(H, start + rows);
        uint32_t* colsum = scratch + block * (size_t)t;
        for (int i = start; i < end; ++i)
            f.BoxFilterKernel(src, colsum, colsum + (size_t)D * W, colsum + (size_t)D * (W + 1), i,
                              outData + i * outStride, a, b, i == start, scale);
    });
    delete[] scratch;
    return true;
}

// b is not bounded by H, because row indices are clamped; the width, however, must fit the 2a + 1
// window.
bool CheckWindow(int W, int H, int a, int b, int shift, const char* op) {
    if (W <= 0 || H <= 0) {
        printf("%s: empty source region\n", op);
        return false;
    }
    // 2^shift is formed in int: shifts from 31 on are undefined.
    if (a < 0 || b < 0 || shift < 0 || shift > 30 || 2 * (int64_t)a + 1 > W) {
        printf("%s: window %d x %d (shift %d) does not fit a region %d wide\n", op, 2 * a + 1, 2 * b + 1, shift, W);
        return false;
    }
    return true;
}

}  // namespace

// Allocates out as W x H x D with packed rows of W*D values and filters src into it. The same
// image cannot be both input and output, because later rows still read source rows the sliding sum
// has already passed.
bool CGhostProcessFilter::BoxFilterUShort(const UShortImage& src, UShortImage* out, int a, int b, int shift) const {
    if (out == nullptr || src.m_pData == nullptr) {
        printf("BoxFilterUShort: missing image\n");
        return false;
    }
    const int W = RegionW(src), H = RegionH(src);
    if (!CheckWindow(W, H, a, b, shift, "BoxFilterUShort")) return false;
    if (out == &src) {
        printf("BoxFilterUShort: in-place filtering is not supported\n");
        return false;
    }
    if (!out->Allocate(W, H, src.m_nDim)) return false;
    return RunBoxFilter(*this, src, out->m_pData, (int64_t)W * src.m_nDim, a, b, shift, "BoxFilterUShort");
}

// Widens the bytes to 16 bits, then filters into out's buffer, whose rows are read elsewhere as
// int16. With shift 6 the largest mean is 255 * 64 = 16320, which fits.
bool CGhostProcessFilter::BoxFilterByte(const ByteImage& src, CMultiChannelImage* out, int a, int b, int shift) const {
    if (out == nullptr || src.m_pData == nullptr || src.m_nDim != 1) {
        printf("BoxFilterByte: missing or multi-channel source\n");
        return false;
    }
    const int W = RegionW(src), H = RegionH(src);
    if (!CheckWindow(W, H, a, b, shift, "BoxFilterByte")) return false;
    UShortImage wide;
    if (!wide.Allocate(W, H, 1)) return false;
    for (int y = 0; y < H; ++y) {
        const uint8_t* s = Row(src, y);
        uint16_t* d = Row(wide, y);
        for (int x = 0; x < W; ++x) d[x] = s[x];
    }
    if (!out->Allocate(W, H, 1)) return false;
    return RunBoxFilter(*this, wide, reinterpret_cast<uint16_t*>(out->m_pData), W, a, b, shift, "BoxFilterByte");
}

// Squares stay within 16 bits: 255 * 255 = 65025.
bool CGhostProcessFilter::SquareByteImage(const ByteImage& src, UShortImage* out) const {
    const int W = RegionW(src), H = RegionH(src);
    if (out == nullptr || src.m_pData == nullptr || !Covers(*out, W, H)) {
        printf("SquareByteImage: missing image or output smaller than %d x %d\n", W, H);
        return false;
    }
    for (int y = 0; y < H; ++y) {
        const uint8_t* s = Row(src, y);
        uint16_t* d = Row(*out, y);
        for (int x = 0; x < W; ++x) d[x] = (uint16_t)(s[x] * s[x]);
    }
    return true;
}

// Products stay within 16 bits, at most 255 * 255 = 65025. x2 and out must cover the region of x1.
bool CGhostProcessFilter::MultiplyByteImages(const ByteImage& x1, const ByteImage& x2, UShortImage* out) const {
    const int W = RegionW(x1), H = RegionH(x1);
    if (out == nullptr || x1.m_pData == nullptr || !Covers(x2, W, H) || !Covers(*out, W, H)) {
        printf("MultiplyByteImages: missing image or image smaller than %d x %d\n", W, H);
        return false;
    }
    for (int y = 0; y < H; ++y) {
        const uint8_t* p = Row(x1, y);
        const uint8_t* q = Row(x2, y);
        uint16_t* d = Row(*out, y);
        for (int x = 0; x < W; ++x) d[x] = (uint16_t)(p[x] * q[x]);
    }
    return true;
}

// Computes the same local variance and discards the mean image.
bool CGhostProcessFilter::BoxFilterMeanSq(const ByteImage& luma, CMultiChannelImage* out, int a) const {
    CMultiChannelImage mean;
    return BoxFilterMeanSq(luma, out, a, &mean);
}

// Writes the local variance over a (2a+1)-square window: the mean of squares minus the square of
// the 64-times mean divided by 4096. The result is clamped to 0..32767. The 64-times mean goes to
// meanOut, so later calls can reuse it.
bool CGhostProcessFilter::BoxFilterMeanSq(const ByteImage& luma, CMultiChannelImage* out, int a,
                                          CMultiChannelImage* meanOut) const {
    if (meanOut == nullptr) {
        printf("BoxFilterMeanSq: missing mean image\n");
        return false;
    }
    CMultiChannelImage& mean = *meanOut;
    const int W = RegionW(luma), H = RegionH(luma);
    if (luma.m_pData == nullptr || H <= 0 || W <= 0) {
        printf("BoxFilterMeanSq: empty input region\n");
        return false;
    }
    if (out == nullptr || !Covers(*out, W, H)) {
        printf("BoxFilterMeanSq: output missing or smaller than %d x %d\n", W, H);
        return false;
    }
    UShortImage sq, meansq;
    if (!mean.Allocate(W, H, 1) || !sq.Allocate(W, H, 1)) return false;
    ClearAll(mean);
    ClearAll(sq);
    mean.m_nMaxValue = 255;
    mean.m_nMinValue = 0;
    mean.m_nBitDepth = 8;
    StageTimer boxTimer("----BoxFilter----");
    if (!BoxFilterByte(luma, &mean, a, a, 6) || !SquareByteImage(luma, &sq) || !BoxFilterUShort(sq, &meansq, a, a, 0))
        return false;
    boxTimer.Stop();
    StageTimer meansqTimer("----meansq----");
    for (int y = 0; y < H; ++y) {
        const int16_t* m = Row(mean, y);
        const uint16_t* s = Row(meansq, y);
        int16_t* d = Row(*out, y);
        for (int x = 0; x < W; ++x) {
            // For a flat patch of 100: the mean of squares is 10000 and the scaled mean is 6400,
            // whose square 40,960,000 shifted right by 12 is 10000, so v = 0.
            const int32_t v = (int32_t)s[x] - (((int32_t)m[x] * m[x]) >> 12);
            d[x] = (int16_t)std::min(std::max(v, 0), 32767);
        }
    }
    meansqTimer.Stop();
    return true;
}

// Reallocates mask to W x H and sets 255 where either variance exceeds T, and 0 everywhere else.
bool CGhostProcessFilter::BuildVarianceMask(const CMultiChannelImage& varA, const CMultiChannelImage& varB,
                                            ByteImage* mask, int T) const {
    const int W = RegionW(varA), H = RegionH(varA);
    if (mask == nullptr || varA.m_pData == nullptr || W <= 0 || H <= 0 || !Covers(varB, W, H)) {
        printf("BuildVarianceMask: missing variance or regions of different sizes\n");
        return false;
    }
    if (!ReallocGrayImage(mask, W, H)) return false;
    std::memset(mask->m_pData, 0, (size_t)W * H);
    for (int y = 0; y < H; ++y) {
        const int16_t* p = Row(varA, y);
        const int16_t* q = Row(varB, y);
        uint8_t* m = Row(*mask, y);
        for (int x = 0; x < W; ++x) m[x] = (p[x] > T || q[x] > T) ? 255 : 0;
    }
    return true;
}

bool CGhostProcessFilter::CalcCorrelation(const ByteImage& g1, const ByteImage& g2, ByteImage* corr,
                                          const CMultiChannelImage& varA, const CMultiChannelImage& varB,
                                          int a) const {
    return CalcCorrelation(g1, g2, corr, varA, varB, a, nullptr, nullptr);
}

// Writes a local correlation scaled to 0..255 at each pixel where either variance exceeds
// nGhostVarianceThreshold. It uses the covariance (mean product minus the product of the 64-times
// means divided by 4096) over sqrt(varA * varB). Other pixels of corr keep their previous values.
// Means that are given and cover the region are reused instead of being recomputed.
bool CGhostProcessFilter::CalcCorrelation(const ByteImage& g1, const ByteImage& g2, ByteImage* corr,
                                          const CMultiChannelImage& varA, const CMultiChannelImage& varB, int a,
                                          const CMultiChannelImage* mean1Given,
                                          const CMultiChannelImage* mean2Given) const {
    const int W = RegionW(g1), H = RegionH(g1);
    if (g1.m_pData == nullptr || g2.m_pData == nullptr || W <= 0 || H <= 0 || RegionH(g2) <= 0) {
        printf("CalcCorrelation: empty luma region\n");
        return false;
    }
    if (corr == nullptr || RegionW(g2) != W || RegionH(g2) != H || !Covers(*corr, W, H) || !Covers(varA, W, H) ||
        !Covers(varB, W, H)) {
        printf("CalcCorrelation: images of different region sizes\n");
        return false;
    }
    const int T = nGhostVarianceThreshold;
    const bool have1 = mean1Given != nullptr && mean1Given->m_pData != nullptr && Covers(*mean1Given, W, H);
    const bool have2 = mean2Given != nullptr && mean2Given->m_pData != nullptr && Covers(*mean2Given, W, H);
    CMultiChannelImage own1, own2, covar, marker;
    UShortImage prod, meanprod;
    if ((!have1 && !own1.Allocate(W, H, 1)) || (!have2 && !own2.Allocate(W, H, 1)) || !covar.Allocate(W, H, 1) ||
        !marker.Allocate(W, H, 1) || !prod.Allocate(W, H, 1))
        return false;
    // Own means that were not allocated, because a given mean was used, are skipped.
    for (CMultiChannelImage* m : {&own1, &own2, &covar, &marker}) {
        if (m->m_pData == nullptr) continue;
        ClearAll(*m);
        m->m_nMaxValue = 255;
        m->m_nMinValue = 0;
        m->m_nBitDepth = 8;
    }
    ClearAll(prod);
    if ((!have1 && !BoxFilterByte(g1, &own1, a, a, 6)) || (!have2 && !BoxFilterByte(g2, &own2, a, a, 6)) ||
        !MultiplyByteImages(g1, g2, &prod) || !BoxFilterUShort(prod, &meanprod, a, a, 0))
        return false;
    const CMultiChannelImage& mean1 = have1 ? *mean1Given : own1;
    const CMultiChannelImage& mean2 = have2 ? *mean2Given : own2;
    // Rows are independent: each pixel reads its own moments and writes its own outputs.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int y = (int)y_;
        const int16_t* m1 = Row(mean1, y);
        const int16_t* m2 = Row(mean2, y);
        const uint16_t* mp = Row(meanprod, y);
        const int16_t* va = Row(varA, y);
        const int16_t* vb = Row(varB, y);
        int16_t* cv = Row(covar, y);
        int16_t* mk = Row(marker, y);
        uint8_t* c = Row(*corr, y);
        for (int x = 0; x < W; ++x) {
            // This is the same test BuildVarianceMask applies with T, so corr is filled exactly
            // where that mask is 255.
            if (!(va[x] > T || vb[x] > T)) continue;
            const int32_t cov = (int32_t)mp[x] - (((int32_t)m1[x] * m2[x]) >> 12);
            const int16_t cov16 = (int16_t)cov;
            cv[x] = cov16;
            const float s = static_cast<float>(std::sqrt((double)va[x]) * std::sqrt((double)vb[x]));
            int out = 0;
            if (s >= 1.0f) {
                // For example cov 50 with both variances 100 gives s = 100 and q = 127. A negative
                // q records the pixel in marker and outputs 0, and when s is below 1 the output is
                // 0.
                const float qf = static_cast<float>((int32_t)cov16 * 255) / s;
                const int16_t q = (int16_t)(int32_t)qf;
                if (q < 0) {
                    mk[x] = 255;
                    out = 0;
                } else {
                    out = q > 255 ? 255 : q;
                }
            }
            c[x] = (uint8_t)out;
        }
    });
    if (bDumpDebug) {
        SaveShortImageChannelBMP(covar, "GhostDump/covar.bmp", 0, 256, 0);
        SaveShortImageChannelBMP(marker, "GhostDump/std.bmp", 0, 256, 0);
    }
    return true;
}

// Writes every pixel of ghost: 255 where varMask is exactly 255 and the correlation is below thr,
// else 0. For example, with thr = 128 a correlation of 127 is marked.
bool CGhostProcessFilter::ThresholdCorrelation(const ByteImage& corr, ByteImage* ghost, const ByteImage& varMask,
                                               int thr) const {
    const int W = RegionW(corr), H = RegionH(corr);
    if (ghost == nullptr || corr.m_pData == nullptr || !Covers(*ghost, W, H) || !Covers(varMask, W, H)) {
        printf("ThresholdCorrelation: missing image or regions of different sizes\n");
        return false;
    }
    for (int y = 0; y < H; ++y) {
        const uint8_t* c = Row(corr, y);
        const uint8_t* v = Row(varMask, y);
        uint8_t* g = Row(*ghost, y);
        for (int x = 0; x < W; ++x) g[x] = (v[x] == 255 && c[x] < thr) ? 255 : 0;
    }
    return true;
}
