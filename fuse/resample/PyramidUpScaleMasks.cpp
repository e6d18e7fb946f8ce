// Per-pixel kernels of the mask up-scale filter: doubling, band add-back, blending, the
// colour-guided window matching inside an edge band, box filtering and soft binarisation.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "fuse/resample/PyramidUpScaleFilter.h"

namespace {

// These give the region's width and height; every kernel here works on the region, not on the
// whole allocation.
inline int RW(const CBasicImageArray<unsigned char>& m) { return m.m_nRight - m.m_nLeft; }
inline int RH(const CBasicImageArray<unsigned char>& m) { return m.m_nBottom - m.m_nTop; }
template <typename T>
inline T* RowOf(CBasicImageArray<T>& m, int y) {
    // The row index is relative to the region's top and is clamped into the allocated rows, so
    // rows out of range repeat the first or last row. The pointer lands on the region's left
    // column, scaled by the channel count.
    y = std::min(std::max(m.m_nTop + y, 0), m.m_nHeight - 1);
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)y * m.m_nStride + m.m_nLeft);
}
template <typename T>
inline const T* RowOf(const CBasicImageArray<T>& m, int y) {
    y = std::min(std::max(m.m_nTop + y, 0), m.m_nHeight - 1);
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)y * m.m_nStride + m.m_nLeft);
}
// Packed copy of the region rows (w bytes per row, d channels).
std::vector<uint8_t> PackRegion(const CBasicImageArray<unsigned char>& m, int w, int h) {
    std::vector<uint8_t> v((size_t)w * h * m.m_nDim);
    for (int y = 0; y < h; ++y) std::memcpy(&v[(size_t)y * w * m.m_nDim], RowOf(m, y), (size_t)w * m.m_nDim);
    return v;
}
inline bool SameSize(const CBasicImageArray<unsigned char>& m, int w, int h) { return RW(m) == w && RH(m) == h; }

}  // namespace

bool CPyramidUpScaleFilter::UpScaleMask2x(CGaussianPyramid2& P, const CGrayImage& src, CGrayImage* dst, bool flag,
                                          bool selector) {
    const int w = RW(src), h = RH(src);
    if (dst == nullptr || src.m_pData == nullptr || w <= 0 || h <= 0 || src.m_nDim != 1) {
        printf("UpScaleMask2x: missing or empty mask\n");
        return false;
    }
    // The doubling kernels take packed rows of exactly w bytes, so the region is copied out first.
    const std::vector<uint8_t> in = PackRegion(src, w, h);
    const bool intoRegion = SameSize(*dst, 2 * w, 2 * h) && dst->m_pData != nullptr && dst->m_nDim == 1;
    std::vector<uint8_t> out;
    uint8_t* target = nullptr;
    // The kernel writes straight into dst only when its region starts at column 0 and its rows are
    // exactly 2w apart, so that the packed output lines up with the image. Any other layout goes
    // through a scratch buffer and is copied row by row.
    if (intoRegion && dst->m_nLeft == 0 && dst->m_nStride == 2 * w) {
        target = RowOf(*dst, 0);
    } else if (intoRegion) {
        out.resize((size_t)4 * w * h);
        target = out.data();
    } else {
        if (!dst->Allocate(2 * w, 2 * h, 1)) return false;
        target = dst->m_pData;
    }
    const bool ok = selector ? P.UpScaleByteImage2_opt(in.data(), target, w, h, 1, flag)
                             : P.UpScaleByteImageBilinear_opt(in.data(), target, w, h, 1, flag);
    if (ok && !out.empty())
        for (int y = 0; y < 2 * h; ++y) std::memcpy(RowOf(*dst, y), &out[(size_t)y * 2 * w], (size_t)2 * w);
    return ok;
}

bool CPyramidUpScaleFilter::AddMaskBand(CGaussianPyramid2& P, CGrayImage* mask, const CMultiChannelImage& band,
                                        CGrayImage* out) {
    if (mask == nullptr || out == nullptr || mask->m_pData == nullptr || band.m_pData == nullptr) {
        printf("AddMaskBand: missing image\n");
        return false;
    }
    const int bw = band.m_nRight - band.m_nLeft, bh = band.m_nBottom - band.m_nTop;
    if (band.m_nDim != 1 || RW(*mask) < bw || RH(*mask) < bh || bw <= 0 || bh <= 0) {
        printf("AddMaskBand: band of %d channels or mask smaller than the band\n", band.m_nDim);
        return false;
    }
    // The band holds 16-bit samples, so each pixel takes two bytes when the band is packed.
    std::vector<int16_t> b((size_t)bw * bh);
    for (int y = 0; y < bh; ++y) std::memcpy(&b[(size_t)y * bw], RowOf(band, y), (size_t)bw * 2);
    const uint8_t* m0 = RowOf(*mask, 0);
    // The mask is read from its first region row, using its own stride as the row pitch, while the
    // band and the result are packed bw wide.
    const int ew = mask->m_nStride;
    if (out != mask) {
        if (!out->Allocate(bw, bh, 1)) return false;
        P.AddBackByteEdge(m0, b.data(), out->m_pData, ew, bh, bw, bh, 1);
        return true;
    }
    // When out is the mask, the result goes to scratch first because the kernel is still reading
    // the mask. The mask is reallocated only when its region differs from the band's size, and is
    // then overwritten row by row.
    std::vector<uint8_t> r((size_t)bw * bh);
    P.AddBackByteEdge(m0, b.data(), r.data(), ew, bh, bw, bh, 1);
    if (!SameSize(*mask, bw, bh) && !mask->Allocate(bw, bh, 1)) return false;
    for (int y = 0; y < bh; ++y) std::memcpy(RowOf(*mask, y), &r[(size_t)y * bw], (size_t)bw);
    return true;
}

bool CPyramidUpScaleFilter::BlendMask(const CGrayImage& A, const CGrayImage& B, CGrayImage* out, int w) {
    const int W = RW(A), H = RH(A);
    if (out == nullptr || A.m_pData == nullptr || B.m_pData == nullptr || RW(B) < W || RH(B) < H || w < 0 ||
        w > 128) {
        printf("BlendMask: missing image, second image smaller than the first or weight %d outside 0..128\n", w);
        return false;
    }
    if (!SameSize(*out, W, H) && !out->Allocate(W, H, 1)) return false;
    for (int y = 0; y < H; ++y) {
        const uint8_t* a = RowOf(A, y);
        const uint8_t* b = RowOf(B, y);
        uint8_t* o = RowOf(*out, y);
        // w is A's share in 128ths: w = 128 gives A, w = 0 gives B, and w = 64 with a = 200 and b
        // = 100 gives 19200 >> 7 = 150.
        for (int x = 0; x < W; ++x) o[x] = (uint8_t)(((128 - w) * b[x] + w * a[x]) >> 7);
    }
    return true;
}

void CPyramidUpScaleFilter::ApplyVarianceFloor(const CRGBYUVImage& G, int w, int h, int x, int y, int32_t T[3]) {
    const uint8_t* gp = RowOf(G, y) + 3 * x;
    int n = 0;
    int64_t S[3] = {0, 0, 0};
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            // Only in-bounds neighbours count, so a corner pixel averages over 3 neighbours and an
            // interior pixel over 8.
            if ((i == 0 && j == 0) || x + i < 0 || x + i >= w || y + j < 0 || y + j >= h) continue;
            const uint8_t* gq = RowOf(G, y + j) + 3 * (x + i);
            ++n;
            for (int k = 0; k < 3; ++k) S[k] += (gq[k] - gp[k]) * (gq[k] - gp[k]);
        }
    // Each channel's threshold is raised to the mean squared difference from the centre. For
    // example, one interior neighbour off by 12 with the rest equal gives 144 / 8 = 18.
    for (int k = 0; k < 3; ++k) T[k] = std::max<int32_t>(T[k], n ? (int32_t)(S[k] / n) : 0);
}

void CPyramidUpScaleFilter::RangeThresholds(const uint8_t* g, int32_t T[3]) const {
    // When the YUV option is set, all three thresholds follow the first channel's value.
    const int s[3] = {g[0], bYUVPyramidEnable == 1 ? g[0] : g[1], bYUVPyramidEnable == 1 ? g[0] : g[2]};
    for (int k = 0; k < 3; ++k) T[k] = std::min(nYUVThre[k], nYUVThreOffset[k] + (s[k] * nYUVThreSlope[k]) / 128);
}

bool CPyramidUpScaleFilter::RefineUpScaledMask(const CRGBYUVImage& G, const CGrayImage& Ed, const CGrayImage& A,
                                               CGrayImage* out, bool v) const {
    printf("%d", G.m_nRight - G.m_nLeft);
    printf("%d", RW(A));
    const int w = RW(A), h = RH(A);
    if (out == nullptr || out == &A || A.m_pData == nullptr || G.m_pData == nullptr || Ed.m_pData == nullptr ||
        G.m_nDim != 3 || h > G.m_nBottom - G.m_nTop || w > G.m_nRight - G.m_nLeft || RW(Ed) < w || RH(Ed) < h) {
        printf("RefineUpScaledMask: mask larger than the guide or the edge band, or output is the mask\n");
        return false;
    }
    if (!SameSize(*out, w, h) && !out->Allocate(w, h, 1)) return false;
    const int R = std::max(nUpScaleWinW, 0);
    for (int y = 0; y < h; ++y) {
        const uint8_t* ed = RowOf(Ed, y);
        const uint8_t* a = RowOf(A, y);
        uint8_t* o = RowOf(*out, y);
        for (int x = 0; x < w; ++x) {
            // Outside the edge band, the up-scaled value passes through unchanged.
            if (ed[x] == 0) {
                o[x] = a[x];
                continue;
            }
            const uint8_t* gp = RowOf(G, y) + 3 * x;
            int32_t T[3];
            RangeThresholds(gp, T);
            if (v) ApplyVarianceFloor(G, w, h, x, y, T);
            uint64_t sum = 0, norm = 0;
            for (int j = -R; j <= R; ++j) {
                if (y + j < 0 || y + j >= h) continue;
                const uint8_t* gr = RowOf(G, y + j);
                const uint8_t* er = RowOf(Ed, y + j);
                const uint8_t* ar = RowOf(A, y + j);
                for (int i = -R; i <= R; ++i) {
                    const int xq = x + i;
                    if (xq < 0 || xq >= w) continue;
                    const uint8_t* gq = gr + 3 * xq;
                    // Each neighbour starts with a shift of 8 (weight 256) and loses d * d / T per
                    // channel, and it is dropped once the shift turns negative. For example, T =
                    // 48 and a difference of 12 cost 3, which leaves weight 32. A zero threshold
                    // skips that channel.
                    int e = 8;
                    for (int k = 0; k < 3; ++k) {
                        const int d = gq[k] - gp[k];
                        if (T[k] != 0) e -= (d * d) / T[k];
                    }
                    if (e < 0) continue;
                    // Band values below 128 scale the neighbour by 128 minus the value, so weaker
                    // band pixels count more; values of 128 or more give weight 1.
                    const uint64_t f = er[xq] < 128 ? (uint64_t)(128 - er[xq]) : 1u;
                    sum += (f * ar[xq]) << e;
                    norm += f << e;
                }
            }
            // This is a rounded weighted mean, capped at 128. The centre pixel always contributes
            // with shift 8, so norm is never zero here.
            o[x] = (uint8_t)std::min<uint64_t>(128, norm ? (sum + (norm >> 1)) / norm : 0);
        }
    }
    return true;
}

bool CPyramidUpScaleFilter::BoxFilterMask(const CGrayImage& in, CGrayImage* out, int rx, int ry, int s) {
    const int w = RW(in), h = RH(in);
    if (out == nullptr || out == &in || in.m_pData == nullptr || in.m_nDim != 1 || w <= 0 || h <= 0 || rx < 0 ||
        ry < 0 || s < 0 || s > 15 || 2 * (int64_t)rx + 1 > w) {
        printf("BoxFilterMask: region %d x %d does not hold a window of %d columns (or bad arguments)\n", w, h,
               2 * rx + 1);
        return false;
    }
    // V holds the input at 16 times scale and r holds the filtered result; both are indexed as
    // packed w-wide rows.
    CBasicImageArray<unsigned short> V, r;
    if (!V.Allocate(w, h, 1) || !r.Allocate(w, h, 1)) return false;
    uint32_t* col = new (std::nothrow) uint32_t[(size_t)w + 1];
    if (col == nullptr) {
        printf("BoxFilterMask: out of memory\n");
        return false;
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = RowOf(in, y);
        for (int x = 0; x < w; ++x) V.m_pData[(int64_t)y * w + x] = (uint16_t)(p[x] * 16);
    }
    // One factor both divides by the window area and applies the 2^s gain; for example, rx = ry =
    // 1 and s = 0 give 1/9.
    const float F = static_cast<float>(1 << s) / static_cast<float>((2 * rx + 1) * (2 * ry + 1));
    auto vrow = [&](int yy) { return V.m_pData + (int64_t)std::min(std::max(yy, 0), h - 1) * w; };
    for (int y = 0; y < h; ++y) {
        // col[x] is the vertical window sum for column x. The first row sums it directly with edge
        // rows repeated. Later rows add the entering row y + ry and drop the leaving row y - ry -
        // 1, both clamped the same way.
        if (y == 0) {
            for (int x = 0; x < w; ++x) {
                uint32_t c = 0;
                for (int j = -ry; j <= ry; ++j) c += vrow(j)[x];
                col[x] = c;
            }
        } else {
            const uint16_t* add = vrow(y + ry);
            const uint16_t* sub = vrow(y - ry - 1);
            for (int x = 0; x < w; ++x) col[x] += (uint32_t)add[x] - (uint32_t)sub[x];
        }
        uint32_t acc = 0;
        // The horizontal sum starts from the clamped window at x = 0, then slides one column per
        // step with the same edge replication.
        for (int i = -rx; i <= rx; ++i) acc += col[std::min(std::max(i, 0), w - 1)];
        uint16_t* rr = r.m_pData + (int64_t)y * w;
        for (int x = 0; x < w; ++x) {
            if (x > 0) acc += col[std::min(x + rx, w - 1)] - col[std::max(x - rx - 1, 0)];
            rr[x] = (uint16_t)(uint32_t)(static_cast<float>(acc) * F);
        }
    }
    delete[] col;
    if (!out->Allocate(w, h, 1)) return false;
    for (int64_t k = 0; k < (int64_t)w * h; ++k) {
        const uint16_t v = r.m_pData[k];
        // A flat input of 100 becomes 1600 in V, stays 1600 after a mean with no gain, and returns
        // as (1608) >> 4 = 100. Values from 4088 upward would round to 256, so they saturate at
        // 255.
        out->m_pData[k] = v < 4088 ? (uint8_t)((v + 8) >> 4) : 255;
    }
    return true;
}

bool CPyramidUpScaleFilter::BinarizeMask(CGrayImage* M, CGrayImage* out) const {
    if (M == nullptr || out == nullptr || M == out || M->m_pData == nullptr) {
        printf("BinarizeMask: missing mask or output is the mask\n");
        return false;
    }
    const int w = RW(*M), h = RH(*M);
    const int thr = nMaskThreshold;
    // The lower threshold is kept as int and clamped below thr.
    int lo = (((thr * 256) / 100) * nBinaryRate) >> 8;
    lo = std::min(std::max(lo, 0), std::max(thr - 1, 0));
    // d is at least 1 whenever nMaskThreshold is positive; with a zero threshold, d is 0 and every
    // output is 0.
    const int d = thr - lo;
    if (!out->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) {
        uint8_t* m = RowOf(*M, y);
        uint8_t* o = RowOf(*out, y);
        for (int x = 0; x < w; ++x) {
            const int v = std::min<int>(m[x], thr);
            // The mask itself is clipped to the threshold in place before the ramp is taken.
            m[x] = (uint8_t)v;
            // This is a linear ramp from lo to thr in 256ths, scaled to 0..255, and results below
            // lo clamp to 0. For example, with lo = 31 and thr = 70, v = 50 gives q = 124 and an
            // output of 123.
            const int q = d != 0 ? ((v - lo) * 256) / d : 0;
            const int16_t oo = (int16_t)((q * 255) >> 8);
            o[x] = oo < 0 ? 0 : (uint8_t)oo;
        }
    }
    return true;
}
