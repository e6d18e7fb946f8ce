// Edge-preserving smoothing of masks: each pixel becomes a weighted mean over a window whose
// weights are powers of two falling with the difference to the centre in a guide (colour, and
// where present a 16-bit disparity and the mask itself). Sums are 64-bit.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuse/resample/PyramidUpScaleFilter.h"

namespace {

inline int RW(const CBasicImageArray<unsigned char>& m) { return m.m_nRight - m.m_nLeft; }
inline int RH(const CBasicImageArray<unsigned char>& m) { return m.m_nBottom - m.m_nTop; }
// Pointer to region row y in pixels scaled by m_nDim; the non-const overload is used for writing
// outputs.
template <typename T>
inline const T* Row(const CBasicImageArray<T>& m, int y) {
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)(m.m_nTop + y) * m.m_nStride + m.m_nLeft);
}
template <typename T>
inline T* Row(CBasicImageArray<T>& m, int y) {
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)(m.m_nTop + y) * m.m_nStride + m.m_nLeft);
}

// Mask and guide present, guide at least the mask's size, output not the mask.
bool InputsOk(const CRGBYUVImage& G, const CGrayImage& M, const void* out, const char* who) {
    // The guide may be larger than the mask, since every filter reads it at the mask's
    // region-relative coordinates and never beyond the mask's w x h. The output must be another
    // object than the mask because it is allocated before the mask is read.
    if (out == nullptr || out == (const void*)&M || M.m_pData == nullptr || G.m_pData == nullptr ||
        M.m_nDim != 1 || G.m_nDim != 3 || RW(M) <= 0 || RH(M) <= 0 || RW(M) > G.m_nRight - G.m_nLeft ||
        RH(M) > G.m_nBottom - G.m_nTop) {
        printf("%s: mask larger than the guide, missing image or output is the mask\n", who);
        return false;
    }
    return true;
}

bool ShortOk(const CMultiChannelImage& D, int w, int h, const char* who) {
    // The 16-bit image must match the mask's region size exactly, because it is read at mask
    // coordinates without bounds checks of its own.
    if (D.m_pData == nullptr || D.m_nDim != 1 || D.m_nRight - D.m_nLeft != w || D.m_nBottom - D.m_nTop != h) {
        printf("%s: 16-bit image is not one channel of the mask's %d x %d\n", who, w, h);
        return false;
    }
    return true;
}

// Output at w x h: into its region when it already has that size (allowed), else resized.
bool PrepareOut(CGrayImage* out, int w, int h, bool intoRegion) {
    // Reuse keeps out's buffer and stride; otherwise Allocate gives a packed w x h image.
    if (intoRegion && out->m_pData != nullptr && out->m_nDim == 1 && RW(*out) == w && RH(*out) == h) return true;
    return out->Allocate(w, h, 1);
}

// Per guide channel the squared difference is divided by that channel's threshold and truncated; a
// zero threshold drops the channel. With d = 10 and T = 25 the term is 100 / 25 = 4, which callers
// subtract from a power-of-two exponent, so each unit halves the weight.
inline int RangeTerm(const uint8_t* gq, const uint8_t* gp, const int32_t T[3]) {
    int s = 0;
    for (int k = 0; k < 3; ++k) {
        const int d = gq[k] - gp[k];
        if (T[k] != 0) s += (d * d) / T[k];
    }
    return s;
}

// Squared 3x3 patch distance per channel between the patches at (x0, y0) and (x1, y1), columns
// and rows clamped into w x h. Channel 3 is the 16-bit image when given.
void PatchDistance(const CRGBYUVImage& G, const CMultiChannelImage* D, int w, int h, int x0, int y0, int x1, int y1,
                   int64_t P[4]) {
    P[0] = P[1] = P[2] = P[3] = 0;
    for (int j = -1; j <= 1; ++j) {
        // Clamping uses the mask's w and h, so patch pixels past the mask's extent repeat its edge
        // even where the guide is larger.
        const int ya = std::min(std::max(y0 + j, 0), h - 1), yb = std::min(std::max(y1 + j, 0), h - 1);
        const uint8_t* ra = Row(G, ya);
        const uint8_t* rb = Row(G, yb);
        for (int i = -1; i <= 1; ++i) {
            const int xa = std::min(std::max(x0 + i, 0), w - 1), xb = std::min(std::max(x1 + i, 0), w - 1);
            for (int k = 0; k < 3; ++k) {
                const int d = ra[3 * xa + k] - rb[3 * xb + k];
                // P[k] sums nine squared differences, each at most 65025 for 8-bit channels.
                P[k] += d * d;
            }
            if (D != nullptr) {
                // The 16-bit values are widened before squaring because a difference can reach
                // 65535, whose square exceeds int range.
                const int64_t d = (int64_t)Row(*D, ya)[xa] - Row(*D, yb)[xb];
                P[3] += d * d;
            }
        }
    }
}

// Both patch filters: channel 3 takes part only when D is given.
bool PatchSmooth(const CRGBYUVImage& G, const CMultiChannelImage* D, const CGrayImage& M, CGrayImage* out, int R,
                 int mix, int scale, const int32_t* floors, int keep) {
    // Per pixel, thresholds come first from the patch distances to its in-bounds 8-neighbours;
    // then every other in-bounds window pixel is weighted against those thresholds. The centre is
    // left out of both loops.
    const int w = RW(M), h = RH(M);
    const int nk = D != nullptr ? 4 : 3;
    if (!out->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* m = Row(M, y);
        uint8_t* o = Row(*out, y);
        for (int x = 0; x < w; ++x) {
            // Adaptive thresholds from the eight neighbours.
            int64_t mn[4] = {65536, 65536, 65536, (int64_t)1 << 30}, sum[4] = {0, 0, 0, 0}, T[4];
            int n = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    if ((i == 0 && j == 0) || x + i < 0 || x + i >= w || y + j < 0 || y + j >= h) continue;
                    int64_t P[4];
                    PatchDistance(G, D, w, h, x, y, x + i, y + j, P);
                    for (int k = 0; k < nk; ++k) {
                        // Distances are scaled by scale / 144 in integers, so scale = 144 leaves P
                        // unchanged.
                        const int64_t s = (P[k] * scale) / 144;
                        mn[k] = std::min(mn[k], s);
                        sum[k] += s;
                    }
                    ++n;
                }
            for (int k = 0; k < nk; ++k) {
                const int64_t mean = n ? sum[k] / n : 0;
                // mix / 128 blends mean and minimum: mix = 0 gives the mean, 128 the minimum and
                // 64 their average, and floors[k] bounds the result from below. With no neighbour,
                // as in a 1 x 1 mask, n = 0 and only the minimum term remains.
                T[k] = std::max<int64_t>(floors[k], (mean * (128 - mix) + mix * mn[k]) >> 7);
            }
            uint64_t S = 0, N = 0;
            for (int j = -R; j <= R; ++j)
                for (int i = -R; i <= R; ++i) {
                    if ((i == 0 && j == 0) || x + i < 0 || x + i >= w || y + j < 0 || y + j >= h) continue;
                    int64_t P[4];
                    PatchDistance(G, D, w, h, x, y, x + i, y + j, P);
                    // The weight is 2^e, where e is 8 less (P / 9) / T per colour channel, P / 9
                    // being the mean squared difference per patch pixel. For P[0] = 900 and T[0] =
                    // 25 this removes 4, so e = 4 if the other channels add nothing.
                    int64_t e = 8;
                    for (int k = 0; k < 3; ++k)
                        if (T[k] != 0) e -= (P[k] / 9) / T[k];
                    if (e < 0) continue;
                    // The 16-bit channel has its own budget of 8, and either budget below zero
                    // skips the pixel, so e reaches at most 16.
                    if (nk == 4) {
                        const int64_t e3 = 8 - (T[3] != 0 ? (P[3] / 9) / T[3] : 0);
                        if (e3 < 0) continue;
                        e += e3;
                    }
                    S += (uint64_t)Row(M, y + j)[x + i] << e;
                    N += (uint64_t)1 << e;
                }
            // Rounded mean. With no accepted pixel N = 0 and r = 0, so the output is keep * m /
            // 128 alone.
            const uint64_t r = N ? (S + N / 2) / N : 0;
            // r is capped at 128 and blended with the centre value by keep / 128: keep = 64, m =
            // 100 and r = 40 give (6400 + 2560) >> 7 = 70.
            o[x] = (uint8_t)((keep * m[x] + (128 - keep) * (int)std::min<uint64_t>(r, 128)) >> 7);
        }
    }
    return true;
}

}  // namespace

bool CPyramidUpScaleFilter::SmoothMaskLevel(const CRGBYUVImage& G, const CMultiChannelImage& Dp, const CGrayImage& M,
                                            CGrayImage* out, int R, int a, int b, int t, int cf) const {
    // Cross-bilateral smoothing of one mask level by colour, disparity Dp and the mask itself,
    // blended into the input by cf / 16. It needs cf in 1 to 16 and Dp of the mask's size.
    if (!InputsOk(G, M, out, "SmoothMaskLevel")) return false;
    const int w = RW(M), h = RH(M);
    if (!ShortOk(Dp, w, h, "SmoothMaskLevel")) return false;
    if (cf < 1 || cf > 16) {
        printf("SmoothMaskLevel: coefficient %d outside 1..16\n", cf);
        return false;
    }
    if (!out->Allocate(w, h, 1)) return false;
    // Disparity tolerance: a for d <= 0, else a + d * b / 1024; a = 4, b = 512 and d = 10 give 4 +
    // 5 = 9.
    auto Dt = [a, b](int d) -> int64_t { return d >= 1 ? a + (((int64_t)d * b) >> 10) : a; };
    for (int y = 0; y < h; ++y) {
        const uint8_t* m = Row(M, y);
        const int16_t* dp = Row(Dp, y);
        uint8_t* o = Row(*out, y);
        for (int x = 0; x < w; ++x) {
            const uint8_t* gp = Row(G, y) + 3 * x;
            int32_t T[3];
            // T comes from the centre guide pixel; for windows wider than 1 it is further passed
            // through ApplyVarianceFloor.
            RangeThresholds(gp, T);
            const int64_t dt = Dt(dp[x]);
            int64_t Dc = dt * dt;
            // For R > 1, Dc rises to the mean squared disparity difference to the in-bounds
            // 8-neighbours. A larger Dc enlarges H below and so keeps more neighbours in the
            // window.
            if (R > 1) {
                ApplyVarianceFloor(G, w, h, x, y, T);
                int64_t s = 0;
                int n = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) {
                        if ((i == 0 && j == 0) || x + i < 0 || x + i >= w || y + j < 0 || y + j >= h) continue;
                        const int64_t d = (int64_t)Row(Dp, y + j)[x + i] - dp[x];
                        s += d * d;
                        ++n;
                    }
                Dc = std::max(Dc, n ? s / n : 0);
            }
            int64_t S = 0, N = 0;
            for (int j = -R; j <= R; ++j) {
                if (y + j < 0 || y + j >= h) continue;
                const uint8_t* mq = Row(M, y + j);
                const int16_t* dq = Row(Dp, y + j);
                const uint8_t* gq = Row(G, y + j);
                for (int i = -R; i <= R; ++i) {
                    const int xq = x + i;
                    if (xq < 0 || xq >= w) continue;
                    // E1 is 16 - dd^2 / H, with H the mean of the centre's and the neighbour's
                    // squared tolerances, or a flat 8 when a < 1. E2 is 8 - dm^2 / t, or 0 when t
                    // < 1. Weights therefore reach up to 2^24.
                    int64_t E1 = 8, E2 = 0;
                    if (a >= 1) {
                        const int64_t Dq = Dt(dq[xq]);
                        const int64_t H = (Dc + Dq * Dq) >> 1;
                        const int64_t dd = (int64_t)dq[xq] - dp[x];
                        E1 = 16 - (H != 0 ? (dd * dd) / H : 0);
                    }
                    if (t >= 1) {
                        const int dm = mq[xq] - m[x];
                        E2 = 8 - (dm * dm) / t;
                    }
                    const int64_t e = E1 + E2 - RangeTerm(gq + 3 * xq, gp, T);
                    // The centre has dd = 0, dm = 0 and a range term of 0, so its e is at least 8
                    // and N is always positive.
                    if (e < 0) continue;
                    S += (int64_t)mq[xq] << e;
                    N += (int64_t)1 << e;
                }
            }
            int64_t r = 0;
            if (S < 0 || N <= 0)
                printf("Error: nWinW=%d x=%d y=%d\n", R, x, y);
            else
                r = (S + N / 2) / N;
            // r is capped at 255 and blended as (cf * r + (16 - cf) * m + 8) / 16: cf = 16 takes r
            // alone, and cf = 4, r = 200, m = 40 give (800 + 480 + 8) / 16 = 80.
            const int64_t f = r < 0 ? 0 : (r <= 255 ? cf * r : cf * 255);
            o[x] = (uint8_t)((f + m[x] * (16 - cf) + 8) / 16);
        }
    }
    return true;
}

bool CPyramidUpScaleFilter::GuidedMaskFilter(const CRGBYUVImage& G, const CGrayImage& M, CGrayImage* out, int R,
                                             int mm) const {
    // Smooths the mask by colour and, when mm >= 1, by mask similarity, into out's region when it
    // already has the mask's size. The result replaces the input rather than being blended with
    // it.
    if (!InputsOk(G, M, out, "GuidedMaskFilter")) return false;
    const int w = RW(M), h = RH(M);
    if (!PrepareOut(out, w, h, true)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* m = Row(M, y);
        uint8_t* o = Row(*out, y);
        for (int x = 0; x < w; ++x) {
            const uint8_t* gp = Row(G, y) + 3 * x;
            int32_t T[3];
            RangeThresholds(gp, T);
            ApplyVarianceFloor(G, w, h, x, y, T);
            int64_t S = 0, N = 0;
            for (int j = -R; j <= R; ++j) {
                if (y + j < 0 || y + j >= h) continue;
                const uint8_t* mq = Row(M, y + j);
                const uint8_t* gq = Row(G, y + j);
                for (int i = -R; i <= R; ++i) {
                    const int xq = x + i;
                    if (xq < 0 || xq >= w) continue;
                    int e = 8;
                    // dm = 20 and mm = 50 give e = 16 - 400 / 50 = 8 before the range term;
                    // without mm the start is a flat 8.
                    if (mm >= 1) {
                        const int dm = mq[xq] - m[x];
                        e = 16 - (dm * dm) / mm;
                    }
                    e -= RangeTerm(gq + 3 * xq, gp, T);
                    if (e < 0) continue;
                    S += (int64_t)mq[xq] << e;
                    N += (int64_t)1 << e;
                }
            }
            // Truncating mean; the centre always enters with e >= 8, so N is positive. The clamp
            // to 0 to 128 keeps no value above 128.
            const int64_t r = N ? S / N : 0;
            o[x] = (uint8_t)std::min<int64_t>(std::max<int64_t>(r, 0), 128);
        }
    }
    return true;
}

bool CPyramidUpScaleFilter::PatchSmoothMask(const CRGBYUVImage& G, const CGrayImage& M, CGrayImage* out, int R,
                                            int mix, int scale, const int32_t floors[3], int keep) {
    // Only the three colour channels take part, so floors needs three entries.
    if (!InputsOk(G, M, out, "PatchSmoothMask") || floors == nullptr || mix < 0 || mix > 128 || keep < 0 ||
        keep > 128) {
        printf("PatchSmoothMask: refused (missing floors, or mix %d / keep %d outside 0..128)\n", mix, keep);
        return false;
    }
    return PatchSmooth(G, nullptr, M, out, R, mix, scale, floors, keep);
}

bool CPyramidUpScaleFilter::PatchSmoothMaskDisp(const CRGBYUVImage& G, const CMultiChannelImage& Dp,
                                                const CGrayImage& M, CGrayImage* out, int R, int mix, int scale,
                                                const int32_t floors[4], int keep, bool useDisp) {
    // Dp is checked against the mask size even when useDisp is false and it is not read; floors[3]
    // is read only when it is.
    if (!InputsOk(G, M, out, "PatchSmoothMaskDisp") || floors == nullptr ||
        !ShortOk(Dp, RW(M), RH(M), "PatchSmoothMaskDisp"))
        return false;
    if (mix < 0 || mix > 128 || keep < 0 || keep > 128) {
        printf("PatchSmoothMaskDisp: mix %d or keep %d outside 0..128\n", mix, keep);
        return false;
    }
    return PatchSmooth(G, useDisp ? &Dp : nullptr, M, out, R, mix, scale, floors, keep);
}

bool CPyramidUpScaleFilter::SmoothImageByMask(const CRGBYUVImage& I, const CGrayImage& Gm, CRGBYUVImage* out, int R,
                                              int t, int b) {
    // Window pixels are weighted by 2^(8 - |dg| / t), where dg is the guide difference. t = 4 and
    // dg = 10 give 2^6, a pixel with |dg| >= 9t is skipped, and t = 0 weights every window pixel
    // by 2^8.
    const int w = I.m_nRight - I.m_nLeft, h = I.m_nBottom - I.m_nTop;
    if (out == nullptr || out == &I || I.m_pData == nullptr || Gm.m_pData == nullptr || I.m_nDim != 3 ||
        Gm.m_nDim != 1 || RW(Gm) != w || RH(Gm) != h || b < 0 || b > 128) {
        printf("SmoothImageByMask: image and guide differ in size, missing image, output is the image or keep %d "
               "outside 0..128\n", b);
        return false;
    }
    if (!out->Allocate(w, h, 3)) return false;
    // The output is marked as not YUV whatever the input's flag.
    out->m_bYUV = false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* g = Row(Gm, y);
        const uint8_t* ip = Row(I, y);
        uint8_t* o = Row(*out, y);
        for (int x = 0; x < w; ++x) {
            int64_t S[3] = {0, 0, 0}, N = 0;
            for (int j = -R; j <= R; ++j) {
                if (y + j < 0 || y + j >= h) continue;
                const uint8_t* gq = Row(Gm, y + j);
                const uint8_t* iq = Row(I, y + j);
                for (int i = -R; i <= R; ++i) {
                    const int xq = x + i;
                    if (xq < 0 || xq >= w) continue;
                    const int e = 8 - (t != 0 ? std::abs(gq[xq] - g[x]) / t : 0);
                    if (e < 0) continue;
                    for (int k = 0; k < 3; ++k) S[k] += (int64_t)iq[3 * xq + k] << e;
                    N += (int64_t)1 << e;
                }
            }
            for (int k = 0; k < 3; ++k) {
                // The centre always enters with weight 2^8, so N is positive and the mean is
                // rounded.
                const int64_t mean = N ? (S[k] + N / 2) / N : 0;
                // b / 128 keeps the original: b = 0 gives the smoothed value alone and b = 128 the
                // input unchanged.
                o[3 * x + k] = (uint8_t)(((128 - b) * mean + b * ip[3 * x + k]) >> 7);
            }
        }
    }
    return true;
}
