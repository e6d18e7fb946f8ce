// Single-scale unsharp masking of the Y plane: pass settings from the gain, the blur kernel, a
// separable blur in Q4 through row rings, optional 5 x 5 local statistics that modulate the
// strengths, and the dead-zone detail rule.
#include <atomic>
#include <stdio.h>
#include <string.h>

#include <new>

#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/tone/YUV420USMFilter.h"
#include "fuse/tone/ToneInternal.h"

namespace {

// Piecewise-linear value over the three gain nodes.
int32_t OverGain(int32_t g, const int32_t G[3], const int32_t V[3]) {
    // The three nodes G must ascend. Below G[0] the value is V[0], from G[2] up it is V[2], and
    // between nodes it is interpolated with truncating integer division. For example, G = {100,
    // 200, 400}, V = {2, 4, 8} and g = 150 give 2 + 50 * 2 / 100 = 3.
    if (g < G[0]) return V[0];
    if (g < G[1]) return V[0] + (g - G[0]) * (V[1] - V[0]) / (G[1] - G[0]);
    if (g < G[2]) return V[1] + (g - G[1]) * (V[2] - V[1]) / (G[2] - G[1]);
    return V[2];
}

inline int32_t ClampByte(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Owning array from a non-throwing new: p is null when the allocation fails, and callers test it
// before use. The destructor releases the array at the end of the enclosing scope.
template <typename T>
struct HeapArray {
    T* p = nullptr;
    explicit HeapArray(size_t n) : p(new (std::nothrow) T[n]) {}
    ~HeapArray() { delete[] p; }
};

// Contiguous row bands of h rows for a filter reaching `reach` rows up and down: each band
// starts its rows afresh, which costs 2 x reach extra rows, so a band is at least reach + 1 rows.
// The bytes do not depend on the bands.
int32_t BandCount(int32_t h, int32_t reach) {
    // The team size and the minimum band height fix how many bands a height is split into.
    return (int32_t)xlqpar::RowBandCount(h, xlqpar::DefaultTeamSize(), (int64_t)reach + 1);
}

// True when the horizontal pass's Q4 rows stay below 2^15 and the taps fit 16 bits, so the
// vertical pass may use 16-bit operands: the largest row value is the positive taps' sum times 255.
bool RowsFit16(const int32_t* taps, int32_t L, int32_t filterShift) {
    // Only positive taps raise the maximum, since a negative tap can at most lower a sum of 8-bit
    // samples.
    int64_t positive = 0;
    bool tapsFit = true;
    for (int32_t i = 0; i < L; ++i) {
        positive += taps[i] > 0 ? taps[i] : 0;
        tapsFit = tapsFit && taps[i] >= -32768 && taps[i] <= 32767;
    }
    // The cap at 65535 reflects that a horizontal row keeps only the low 16 bits of its sum.
    const int64_t raw = positive * 255 < 65535 ? positive * 255 : 65535;
    // The shift by filterShift - 4 turns the row sum into Q4, as the horizontal pass does; it
    // needs filterShift above 3. For example, shift 8 with positive taps summing to 256 gives
    // 65280 >> 4 = 4080, which fits.
    return tapsFit && filterShift > 3 && (raw >> (filterShift - 4)) < 32768;
}

}  // namespace

// Gain chooses the blur radius, the positive and negative sharpening strengths and the dead-zone
// widths, each interpolated over the same gain nodes. The later kernel build and detail rule read
// these members, so this runs first.
void CYUV420USMFilter::InterpolateGainSettings(int32_t gain) {
    m_nRadius = OverGain(gain, nGainList, nRadiusGainList);
    m_nSharpenP = OverGain(gain, nGainList, nSharpenPList);
    m_nSharpenN = OverGain(gain, nGainList, nSharpenNList);
    m_nDetailP = OverGain(gain, nGainList, nDetailPList);
    m_nDetailN = OverGain(gain, nGainList, nDetailNList);
    printf("USM: Gain=%d Radius=%d Sharpen=[%d,%d] Detail=[%d,%d]\n", gain, m_nRadius, m_nSharpenP, m_nSharpenN,
           m_nDetailP, m_nDetailN);
}

// Fills taps symmetrically around the centre tap H and returns the odd length 2H + 1. It sets
// m_nFilterShift, the power of two that the taps are meant to sum to, and in the simple mode it
// snaps m_nRadius.
int32_t CYUV420USMFilter::BuildBlurKernel(int32_t taps[XLQ_USM_MAX_TAPS]) {
    int32_t half[7] = {0, 0, 0, 0, 0, 0, 0};
    int32_t H = 0;
    const bool manual = bManualFilterEnable != 0;
    if (manual) {
        // Or-ing with 1 makes the length odd, so the kernel has a centre. Manual taps are taken as
        // given, with no renormalisation and no printout.
        int32_t L = nManualFilterLen | 1;
        if (L > XLQ_USM_MAX_TAPS) L = XLQ_USM_MAX_TAPS;
        if (L < 1) L = 1;
        H = L / 2;
        for (int32_t i = 0; i <= H; ++i) half[i] = nManualFilter[i];
        m_nFilterShift = nManualFilterShift;
    } else if (bSimpleFilterEnable != 0) {
        m_nFilterShift = nSimpleFilterShift;
        const int32_t R = m_nRadius;
        const int32_t* src;
        // The radius is snapped to one of three fixed kernels: up to 6 gives 4, up to 9 gives 8,
        // and larger radii give 12, with half lengths 2, 3 and 4.
        if (R <= 6) {
            src = nSimpleFilter4, H = 2, m_nRadius = 4;
        } else if (R <= 9) {
            src = nSimpleFilter8, H = 3, m_nRadius = 8;
        } else {
            src = nSimpleFilter12, H = 4, m_nRadius = 12;
        }
        for (int32_t i = 0; i <= H; ++i) half[i] = src[i];
    } else {
        // In the default mode the taps are a blend of the two stock kernels whose radius nodes
        // enclose R, in sixteenths, with a sum of 256.
        m_nFilterShift = 8;
        const int32_t R = m_nRadius;
        const int32_t* L = nRadiusList;
        static const int32_t kIdentity[3] = {0, 0, 256};
        const int32_t* lowSrc;
        const int32_t* highSrc;
        int32_t U;
        bool padLow = true;
        // At or below the first node the blend runs from an identity (a lone centre 256) to the
        // 5-tap kernel. Above the last node the 13-tap kernel is used alone.
        if (R <= L[0]) {
            lowSrc = kIdentity, highSrc = nFilter5, H = 2, padLow = false;
            U = L[0] > 0 ? R * 16 / L[0] : 16;
        } else if (R <= L[1]) {
            // U is R's place between the two nodes in sixteenths. With nodes 8 and 16 and R = 12,
            // U = 4 * 16 / 8 = 8, an even mix of the two kernels.
            lowSrc = nFilter5, highSrc = nFilter7, H = 3, U = (R - L[0]) * 16 / (L[1] - L[0]);
        } else if (R <= L[2]) {
            lowSrc = nFilter7, highSrc = nFilter9, H = 4, U = (R - L[1]) * 16 / (L[2] - L[1]);
        } else if (R <= L[3]) {
            lowSrc = nFilter9, highSrc = nFilter11, H = 5, U = (R - L[2]) * 16 / (L[3] - L[2]);
        } else if (R <= L[4]) {
            lowSrc = nFilter11, highSrc = nFilter13, H = 6, U = (R - L[3]) * 16 / (L[4] - L[3]);
        } else {
            lowSrc = nFilter13, highSrc = nFilter13, H = 6, U = 16, padLow = false;
        }
        for (int32_t i = 0; i <= H; ++i) {
            // The shorter kernel gets a zero at its outer end.
            const int32_t low = padLow ? (i == 0 ? 0 : lowSrc[i - 1]) : lowSrc[i];
            // Entry 0 is the outer end and entry H the centre, so the shorter kernel's entries
            // shift outward by one.
            half[i] = low + (highSrc[i] - low) * U / 16;
        }
    }
    const int32_t L = 2 * H + 1;
    // Mirroring half about the centre makes the kernel symmetric.
    for (int32_t i = 0; i <= H; ++i) taps[i] = taps[2 * H - i] = half[i];
    // Rounding in the blend can leave the sum off 1 << shift. Automatic kernels are pulled back to
    // that sum, so a flat area keeps its level.
    if (!manual) {
        int32_t S = taps[H];
        for (int32_t i = 0; i < H; ++i) S += 2 * taps[i];
        const int32_t T = 1 << m_nFilterShift;
        // A shortfall goes entirely to the centre tap.
        if (S < T) {
            taps[H] += T - S;
        } else if (S > T) {
            // An excess is taken half from each outer tap, and the centre absorbs what is left,
            // odd remainders included. With S = 259 and T = 256, e = 1, the ends lose 1 each and
            // the centre loses 1.
            int32_t e = (S - T) >> 1;
            const int32_t o = taps[0];
            if (H > 0 && e <= o) {
                taps[0] -= e;
                taps[L - 1] -= e;
            } else if (H > 0) {
                taps[0] = taps[L - 1] = 0;
                e = o;
            } else {
                e = 0;
            }
            taps[H] += T - (S - 2 * e);
        }
        // The radius prints in eighths: a stored 12 shows as 1.5.
        printf("Radius = %f, FilterLen=%d\n", (double)(m_nRadius * 0.125f), L);
        for (int32_t i = 0; i < L; ++i) printf("%d\t", taps[i]);
        printf("\n");
    }
    return L;
}

namespace {

// Horizontal taps of the interior of a row (no clamping), for a fixed half length so that the
// compiler unrolls the taps and vectorises along the row.
template <int H>
void ConvolveInterior(const uint8_t* src, uint16_t* dst, int32_t from, int32_t to, const int32_t* taps, int32_t s) {
    // The output is Q4, the weighted sum scaled to 16 x the sample level. With flat input 100,
    // taps summing to 256 and s = 8, 25600 >> 4 = 1600.
    int32_t k[2 * H + 1];
    bool nonNegative = true;
    for (int32_t i = 0; i <= 2 * H; ++i) k[i] = taps[i], nonNegative = nonNegative && taps[i] >= 0;
    // This fast path must match the generic one below byte for byte. Non-negative products wrap
    // modulo 2^16 exactly like the generic cast of the 32-bit sum.
    if (nonNegative && s > 3) {
        // Taps of at most 16 bits that are not negative: the sum is never negative and its low 16
        // bits come out of 16-bit arithmetic directly.
        bool small = true;
        for (int32_t i = 0; i <= 2 * H; ++i) small = small && taps[i] < 65536;
        if (small) {
            uint16_t k16[2 * H + 1];
            for (int32_t i = 0; i <= 2 * H; ++i) k16[i] = (uint16_t)taps[i];
            const int32_t sh = s - 4;
            for (int32_t x = from; x < to; ++x) {
                uint16_t sum = 0;
                for (int32_t i = 0; i <= 2 * H; ++i) sum = (uint16_t)(sum + (uint16_t)(k16[i] * src[x - H + i]));
                dst[x] = (uint16_t)(sum >> sh);
            }
            return;
        }
    }
    // The generic path clamps negative sums to 0 and keeps the low 16 bits before shifting, as the
    // edge code in ConvolveRowQ4 does.
    if (s > 3) {
        const int32_t sh = s - 4;
        for (int32_t x = from; x < to; ++x) {
            int32_t sum = 0;
            for (int32_t i = 0; i <= 2 * H; ++i) sum += k[i] * src[x - H + i];
            dst[x] = (uint16_t)((uint16_t)(sum < 0 ? 0 : sum) >> sh);
        }
    } else {
        // When the shift is 3 or less, the sum is moved up to Q4 instead of down.
        const int32_t sh = 4 - s;
        for (int32_t x = from; x < to; ++x) {
            int32_t sum = 0;
            for (int32_t i = 0; i <= 2 * H; ++i) sum += k[i] * src[x - H + i];
            dst[x] = (uint16_t)((uint16_t)(sum < 0 ? 0 : sum) << sh);
        }
    }
}

// Vertical pass over 2H + 1 Q4 rows, ordered from top to bottom like the taps. The shift removes
// both the vertical tap scale and the Q4, and the result is clamped to a byte.
template <int H>
void CombineFixed(const uint16_t* const* rows, uint8_t* out, int32_t count, const int32_t* taps, int32_t shift) {
    int32_t k[2 * H + 1];
    const uint16_t* r[2 * H + 1];
    for (int32_t i = 0; i <= 2 * H; ++i) k[i] = taps[i], r[i] = rows[i];
    for (int32_t x = 0; x < count; ++x) {
        int32_t sum = 0;
        for (int32_t i = 0; i <= 2 * H; ++i) sum += k[i] * r[i][x];
        const int32_t b = sum >> shift;
        out[x] = (uint8_t)(b > 255 ? 255 : (b < 0 ? 0 : b));
    }
}

// The same with 16-bit operands, for rows known to stay below 2^15 and taps that fit 16 bits, so
// that the products are 16 x 16 -> 32-bit multiplications the vector units have.
template <int H>
void CombineFixed16(const uint16_t* const* rows, uint8_t* out, int32_t count, const int32_t* taps, int32_t shift) {
    int16_t k[2 * H + 1];
    const uint16_t* r[2 * H + 1];
    // Rows are below 2^15 here, so reading them as int16 leaves their values unchanged.
    for (int32_t i = 0; i <= 2 * H; ++i) k[i] = (int16_t)taps[i], r[i] = rows[i];
    for (int32_t x = 0; x < count; ++x) {
        int32_t sum = 0;
        for (int32_t i = 0; i <= 2 * H; ++i) sum += (int32_t)k[i] * (int32_t)(int16_t)r[i][x];
        const int32_t b = sum >> shift;
        out[x] = (uint8_t)(b > 255 ? 255 : (b < 0 ? 0 : b));
    }
}

// Any H above 5 takes the 13-tap instance, so H must not exceed 6.
XLQ_TONE_AVX2_CLONE void CombineRows16(const uint16_t* const* rows, uint8_t* out, int32_t count, const int32_t* taps, int32_t H,
                   int32_t shift) {
    switch (H) {
        case 0: CombineFixed16<0>(rows, out, count, taps, shift); break;
        case 1: CombineFixed16<1>(rows, out, count, taps, shift); break;
        case 2: CombineFixed16<2>(rows, out, count, taps, shift); break;
        case 3: CombineFixed16<3>(rows, out, count, taps, shift); break;
        case 4: CombineFixed16<4>(rows, out, count, taps, shift); break;
        case 5: CombineFixed16<5>(rows, out, count, taps, shift); break;
        default: CombineFixed16<6>(rows, out, count, taps, shift); break;
    }
}

}  // namespace

// One row into Q4 with replicated edges. The edge lambda handles pixels whose window leaves the
// row, and the unrolled interior handles the rest.
void CYUV420USMFilter::ConvolveRowQ4(const uint8_t* src, uint16_t* dst, int32_t count, const int32_t* taps,
                                     int32_t H) const {
    const int32_t s = m_nFilterShift;
    const int32_t last = count - 1;
    // Edge pixels read replicated samples; negative sums (only from a negative tap) read as 0 and
    // the rest keeps its low 16 bits.
    auto edge = [&](int32_t x) {
        int32_t sum = 0;
        for (int32_t k = 0; k <= 2 * H; ++k) {
            int32_t xx = x - H + k;
            xx = xx < 0 ? 0 : (xx > last ? last : xx);
            sum += taps[k] * src[xx];
        }
        const uint16_t acc = (uint16_t)(sum < 0 ? 0 : sum);
        dst[x] = s > 3 ? (uint16_t)(acc >> (s - 4)) : (uint16_t)(acc << (4 - s));
    };
    // The interior is [from, to), where the full window fits. For count 10 and H 3, from is 3 and
    // to is 7. For count 4 and H 3, the interior is empty and every pixel goes through edge.
    const int32_t from = H < count ? H : count, to = count - H > from ? count - H : from;
    for (int32_t x = 0; x < from; ++x) edge(x);
    switch (H) {
        case 0: ConvolveInterior<0>(src, dst, from, to, taps, s); break;
        case 1: ConvolveInterior<1>(src, dst, from, to, taps, s); break;
        case 2: ConvolveInterior<2>(src, dst, from, to, taps, s); break;
        case 3: ConvolveInterior<3>(src, dst, from, to, taps, s); break;
        case 4: ConvolveInterior<4>(src, dst, from, to, taps, s); break;
        case 5: ConvolveInterior<5>(src, dst, from, to, taps, s); break;
        default: ConvolveInterior<6>(src, dst, from, to, taps, s); break;
    }
    for (int32_t x = to; x < count; ++x) edge(x);
}

void CYUV420USMFilter::CombineRowsQ4(const uint16_t* const* rows, uint8_t* out, int32_t count, const int32_t* taps,
                                     int32_t H) const {
    // A negative half length gives an all-zero output row.
    if (H < 0) {
        memset(out, 0, (size_t)(count > 0 ? count : 0));
        return;
    }
    // The extra 4 removes the Q4 scale. Rows of 1600 with taps summing to 256 and shift 8 give
    // 409600 >> 12 = 100.
    const int32_t shift = m_nFilterShift + 4;
    switch (H) {
        case 0: CombineFixed<0>(rows, out, count, taps, shift); break;
        case 1: CombineFixed<1>(rows, out, count, taps, shift); break;
        case 2: CombineFixed<2>(rows, out, count, taps, shift); break;
        case 3: CombineFixed<3>(rows, out, count, taps, shift); break;
        case 4: CombineFixed<4>(rows, out, count, taps, shift); break;
        case 5: CombineFixed<5>(rows, out, count, taps, shift); break;
        default: CombineFixed<6>(rows, out, count, taps, shift); break;
    }
}

// Separable blur of a width x height region (rows srcStride apart) into dst, in contiguous row
// bands that each run their own ring of 2H + 1 horizontal rows, so the bytes do not depend on the
// team. False when a ring cannot be had (dst may then be partly written).
bool CYUV420USMFilter::BlurRegion(const uint8_t* src, int64_t srcStride, int32_t width, int32_t height,
                                  const int32_t* taps, int32_t H, uint8_t* dst, int64_t dstStride) const {
    // Each band needs its own ring because bands run concurrently and each primes its own 2H
    // neighbouring rows.
    const int32_t L = 2 * H + 1;
    const int32_t bands = BandCount(height, H);
    // The 16-bit vertical kernel is chosen once for the whole region, so every band uses the same
    // arithmetic.
    const bool rows16 = RowsFit16(taps, L, m_nFilterShift);
    std::atomic<bool> ok(true);
    xlqpar::ParallelForRowBands(xlqpar::DefaultTeamSize(), height, bands, [&](int64_t, int64_t b0, int64_t b1, int) {
        const int32_t y0 = (int32_t)b0, y1 = (int32_t)b1;
        // The ring is per band, and its allocation failure is reported through ok rather than
        // thrown.
        HeapArray<uint16_t> ring((size_t)L * width);
        if (ring.p == nullptr) {
            ok.store(false);
            return;
        }
        // Logical row v (source row v clamped) lives in slot v mod L.
        auto slot = [&](int32_t v) { return ring.p + (size_t)(((v % L) + L) % L) * width; };
        // Rows above and below the region are clamped to the first or last row, so the vertical
        // pass replicates edges like the horizontal one.
        auto fill = [&](int32_t v) {
            const int32_t sy = v < 0 ? 0 : (v >= height ? height - 1 : v);
            ConvolveRowQ4(src + sy * srcStride, slot(v), width, taps, H);
        };
        // Priming fills all 2H + 1 rows around the band's first row.
        for (int32_t v = y0 - H; v <= y0 + H; ++v) fill(v);
        const uint16_t* rows[XLQ_USM_MAX_TAPS];
        for (int32_t y = y0; y < y1; ++y) {
            // Each later row needs just one new horizontal row, y + H. It overwrites the slot of y
            // - H - 1, which is no longer used.
            if (y > y0) fill(y + H);
            // rows[i] must hold logical row y - H + i so that it meets taps[i].
            for (int32_t i = 0; i < L; ++i) rows[i] = slot(y - H + i);
            if (rows16)
                CombineRows16(rows, dst + y * dstStride, width, taps, H, m_nFilterShift + 4);
            else
                CombineRowsQ4(rows, dst + y * dstStride, width, taps, H);
        }
    });
    return ok.load();
}

// For each pixel, the row's 5-wide min, weighted mean and max go into a 15-byte cell. The caller
// offsets slot by 3 x ring index, so the five ring rows interleave per pixel.
void CYUV420USMFilter::LocalStatsRow(const uint8_t* src, uint8_t* slot, int32_t count) const {
    const int32_t last = count - 1;
    for (int32_t x = 0; x < count; ++x, slot += 15) {
        int32_t p[5];
        for (int32_t k = 0; k < 5; ++k) {
            int32_t xx = x - 2 + k;
            xx = xx < 0 ? 0 : (xx > last ? last : xx);
            p[k] = src[xx];
        }
        int32_t mn = p[0], mx = p[0];
        for (int32_t k = 1; k < 5; ++k) {
            mn = p[k] < mn ? p[k] : mn;
            mx = p[k] > mx ? p[k] : mx;
        }
        slot[0] = (uint8_t)mn;
        // The weights 1, 2, 2, 2, 1 sum to 8. For samples 10, 20, 30, 40, 50 the mean is 240 >> 3
        // = 30, with min 10 and max 50.
        slot[1] = (uint8_t)((p[0] + 2 * p[1] + 2 * p[2] + 2 * p[3] + p[4]) >> 3);
        slot[2] = (uint8_t)mx;
    }
}

// Combines five row cells vertically: min of mins, max of maxes and the same 1, 2, 2, 2, 1
// weighting of means. dst receives three bytes per pixel.
void CYUV420USMFilter::LocalStatsCombine(const uint8_t* const* slots, uint8_t* dst, int32_t count) const {
    for (int32_t x = 0; x < count; ++x, dst += 3) {
        // Each pixel's cell starts 15 bytes after the previous one, and slots[k] already carries
        // the ring row's 3-byte offset.
        const int64_t o = (int64_t)x * 15;
        int32_t mn = slots[0][o], mx = slots[0][o + 2];
        for (int32_t k = 1; k < 5; ++k) {
            mn = slots[k][o] < mn ? slots[k][o] : mn;
            mx = slots[k][o + 2] > mx ? slots[k][o + 2] : mx;
        }
        dst[0] = (uint8_t)mn;
        dst[1] = (uint8_t)((slots[0][o + 1] + 2 * slots[1][o + 1] + 2 * slots[2][o + 1] + 2 * slots[3][o + 1] +
                            slots[4][o + 1]) >>
                           3);
        dst[2] = (uint8_t)mx;
    }
}

// 5 x 5 (min, mean, max) of every region pixel into out (allocated W x H x 3), banded like the blur.
bool CYUV420USMFilter::LocalStats(const uint8_t* src, int64_t srcStride, int32_t width, int32_t height,
                                  CRGBYUVImage& out) const {
    // Out row y holds W (min, mean, max) triplets. These statistics come from the source before it
    // is sharpened.
    if (!out.Allocate(width, height, 3)) return false;
    const int32_t bands = BandCount(height, 2);
    std::atomic<bool> ok(true);
    xlqpar::ParallelForRowBands(xlqpar::DefaultTeamSize(), height, bands, [&](int64_t, int64_t b0, int64_t b1, int) {
        const int32_t y0 = (int32_t)b0, y1 = (int32_t)b1;
        HeapArray<uint8_t> ring((size_t)width * 15);
        if (ring.p == nullptr) {
            ok.store(false);
            return;
        }
        // Ring slot of logical row v: a 3-byte offset into each pixel's 15-byte cell.
        auto slot = [&](int32_t v) { return ring.p + 3 * (((v % 5) + 5) % 5); };
        auto fill = [&](int32_t v) {
            const int32_t sy = v < 0 ? 0 : (v >= height ? height - 1 : v);
            LocalStatsRow(src + sy * srcStride, slot(v), width);
        };
        // The five rows around y0 are primed, with clamping at the region edges, and each later
        // row adds y + 2.
        for (int32_t v = y0 - 2; v <= y0 + 2; ++v) fill(v);
        const uint8_t* rows[5];
        for (int32_t y = y0; y < y1; ++y) {
            if (y > y0) fill(y + 2);
            for (int32_t i = 0; i < 5; ++i) rows[i] = slot(y - 2 + i);
            LocalStatsCombine(rows, out.GetRow(y), width);
        }
    });
    return ok.load();
}

namespace {

// Strength of the curve rule: node i = key >> 8, fraction (key >> 2) & 63, 64 = 1.0.
inline int32_t CurveStrength(const int32_t Q[5], int32_t key, int32_t base) {
    // The key is at most 3 * 255 + 255 = 1020, so i is at most 3 and Q[i + 1] stays within the
    // five nodes. Key 350 gives i = 1 and f = 87 & 63 = 23.
    const int32_t i = key >> 8, f = (key >> 2) & 63;
    const int32_t v = Q[i] + (((Q[i + 1] - Q[i]) * f) >> 6);
    return (v * base) >> 6;
}

// Boost of a detail d beyond the dead zone -dn..dp with strengths sp / sn (Q7).
inline int32_t Boost(int32_t d, int32_t dp, int32_t dn, int32_t sp, int32_t sn) {
    // Only the detail beyond the dead zone is scaled. With d = 20, dp = 4 and sp = 64, the boost
    // is 16 * 64 / 128 = 8. With d = -10, dn = 4 and sn = 64, it is -6 * 64 / 128 = -3.
    if (d > dp) return ((d - dp) * sp) / 128;
    if (d < -dn) return ((d + dn) * sn) / 128;
    return 0;
}

// The dead-zone detail rule over one row against its blurred row (separate buffers).
XLQ_TONE_AVX2_CLONE void DetailRuleRow(uint8_t* __restrict p, const uint8_t* __restrict blurred, int32_t n, int32_t dp, int32_t dn,
                   int32_t sp, int32_t sn) {
    // The result is clamped to a byte. The restrict qualifiers rely on p and blurred being
    // separate buffers.
    for (int32_t x = 0; x < n; ++x) p[x] = (uint8_t)ClampByte(p[x] + Boost(p[x] - blurred[x], dp, dn, sp, sn));
}

}  // namespace

// Sharpens the Y region in place and returns true even when no work buffer can be had, after
// printing a line and leaving the image as it was. Settings and kernel are built and printed
// before the empty-image check.
bool CYUV420USMFilter::UnsharpMaskCore(CYUV420Image& image, int32_t gain) {
    InterpolateGainSettings(gain);
    int32_t taps[XLQ_USM_MAX_TAPS];
    const int32_t L = BuildBlurKernel(taps);
    const int32_t H = L / 2;
    const int32_t W = image.m_nRight - image.m_nLeft, Hg = image.m_nBottom - image.m_nTop;
    if (image.m_pY == nullptr || W <= 0 || Hg <= 0) return true;
    const int64_t stride = image.m_nYStride;
    uint8_t* y0 = image.m_pY + image.m_nLeft + (int64_t)image.m_nTop * stride;
    // The in-place path is taken only when no debug dump needs the blurred plane and no curve
    // needs statistics.
    if (bSharpYCurveEnable == 0 && !bDebugDumpFile) {
        if (!BlurAndSharpenInPlace(y0, stride, W, Hg, taps, H))
            printf("UnsharpMaskCore: no work buffer, sharpening skipped\n");
        return true;
    }
    // The blurred plane is a separate buffer with rows W apart. It is made in full from the
    // unsharpened Y before any pixel changes.
    CGrayImage blurred;
    if (!blurred.Allocate(W, Hg, 1) || !BlurRegion(y0, stride, W, Hg, taps, H, blurred.m_pData, W)) {
        printf("UnsharpMaskCore: no work buffer, sharpening skipped\n");
        return true;
    }
    if (bDebugDumpFile) blurred.SaveGrayBMP("SharpenDump/Blur.bmp");
    const int32_t dp = m_nDetailP, dn = m_nDetailN, sp = m_nSharpenP, sn = m_nSharpenN;
    // The constant-strength rule is applied row by row. Each row reads only its own blurred row,
    // so the rows are independent.
    if (bSharpYCurveEnable == 0) {
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, Hg, [&](int64_t y_, int) {
            const int32_t y = (int32_t)y_;
            uint8_t* p = y0 + y * stride;
            const uint8_t* b = blurred.m_pData + (int64_t)y * W;
            for (int32_t x = 0; x < W; ++x) p[x] = (uint8_t)ClampByte(p[x] + Boost(p[x] - b[x], dp, dn, sp, sn));
        });
        return true;
    }
    // Statistics are also computed in full from the unsharpened Y before the loop below changes
    // it.
    CRGBYUVImage stats;
    if (!LocalStats(y0, stride, W, Hg, stats)) {
        printf("UnsharpMaskCore: no work buffer, sharpening skipped\n");
        return true;
    }
    if (bDebugDumpFile) stats.SaveBMP("SharpenDump/V.bmp");
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, Hg, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        uint8_t* p = y0 + y * stride;
        const uint8_t* b = blurred.m_pData + (int64_t)y * W;
        const uint8_t* st = stats.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            const int32_t d = p[x] - b[x];
            const uint8_t* t = st + 3 * x;
            int32_t add = 0;
            // Brightening is keyed to 3 x local min + mean, and darkening to 3 x local max + mean.
            // Each curve scales the base strength, where 64 means 1.0.
            if (d > dp)
                add = ((d - dp) * CurveStrength(nSharpPYCurve, 3 * t[0] + t[1], sp)) / 128;
            else if (d < -dn)
                add = ((d + dn) * CurveStrength(nSharpNYCurve, 3 * t[2] + t[1], sn)) / 128;
            p[x] = (uint8_t)ClampByte(p[x] + add);
        }
    });
    return true;
}

bool CYUV420USMFilter::BlurAndSharpenInPlace(uint8_t* src, int64_t srcStride, int32_t width, int32_t height,
                                              const int32_t* taps, int32_t H) const {
    // Blurs and sharpens without a full blurred plane. Each band keeps the horizontal rows of its
    // neighbours' original pixels, because those neighbours are rewritten concurrently.
    const int32_t L = 2 * H + 1;
    const bool rows16 = RowsFit16(taps, L, m_nFilterShift);
    const int32_t dp = m_nDetailP, dn = m_nDetailN, sp = m_nSharpenP, sn = m_nSharpenN;
    const int32_t bands = BandCount(height, H);
    if (bands < 1) return true;  // no rows
    // Per band: the ring of 2H + 1 horizontal rows, the H rows past the band (read before any
    // band changes its rows) and one blurred row. Every band has its buffers before any row is
    // changed: all of them are had here or nothing is done.
    const size_t ringSize = (size_t)L * width, tailSize = (size_t)(H > 0 ? H : 1) * width;
    HeapArray<uint16_t> rings(ringSize * bands), tails(tailSize * bands);
    HeapArray<uint8_t> blurRows((size_t)width * bands);
    // A failure here returns before any row is touched.
    if (rings.p == nullptr || tails.p == nullptr || blurRows.p == nullptr) return false;
    // Band b's ring is at offset ringSize x b, and within it logical row v uses slot v mod L.
    auto slot = [&](int32_t b, int32_t v) { return rings.p + ringSize * b + (size_t)(((v % L) + L) % L) * width; };
    auto convolve = [&](int32_t v, uint16_t* dst) {
        const int32_t sy = v < 0 ? 0 : (v >= height ? height - 1 : v);
        ConvolveRowQ4(src + sy * srcStride, dst, width, taps, H);
    };
    // First every band reads the source rows around its edges, then (once all have) the
    // bands change their rows.
    const bool read = xlqpar::ParallelForRowBands(xlqpar::DefaultTeamSize(), height, bands,
                                                  [&](int64_t b_, int64_t b0, int64_t b1, int) {
        // First pass, read only: the H rows above the band and the band's first H + 1 rows go into
        // the ring, and the H rows below the band go into the tail. Rows past the image edge are
        // clamped.
        const int32_t b = (int32_t)b_, y0 = (int32_t)b0, y1 = (int32_t)b1;
        uint16_t* tail = tails.p + tailSize * b;
        for (int32_t v = y0 - H; v <= y0 + H; ++v) convolve(v, slot(b, v));
        // A tail row holds a row of the next band, or a clamped last row, taken before that band
        // sharpens it.
        for (int32_t i = 0; i < H; ++i) convolve(y1 + i, tail + (size_t)i * width);
    });
    // When this read pass reports false, no pixel has been changed yet.
    if (!read) return false;
    return xlqpar::ParallelForRowBands(xlqpar::DefaultTeamSize(), height, bands,
                                       [&](int64_t b_, int64_t b0, int64_t b1, int) {
        const int32_t b = (int32_t)b_, y0 = (int32_t)b0, y1 = (int32_t)b1;
        const uint16_t* tail = tails.p + tailSize * b;
        uint8_t* blurRow = blurRows.p + (size_t)width * b;
        {
            const uint16_t* rows[XLQ_USM_MAX_TAPS];
            for (int32_t y = y0; y < y1; ++y) {
                // Row y + H is still original when it is fetched, because only rows y0 .. y - 1 of
                // this band have been sharpened.
                if (y > y0) {
                    const int32_t v = y + H;
                    // Rows past the band's end come from the tail instead, since the next band may
                    // already have changed them. The index v - y1 is below H.
                    if (v < y1)
                        convolve(v, slot(b, v));
                    else
                        memcpy(slot(b, v), tail + (size_t)(v - y1) * width, (size_t)width * sizeof(uint16_t));
                }
                for (int32_t i = 0; i < L; ++i) rows[i] = slot(b, y - H + i);
                if (rows16)
                    CombineRows16(rows, blurRow, width, taps, H, m_nFilterShift + 4);
                else
                    CombineRowsQ4(rows, blurRow, width, taps, H);
                // Row y is rewritten only after its blur was taken, and its horizontal row was
                // computed earlier from the original pixels.
                DetailRuleRow(src + y * srcStride, blurRow, width, dp, dn, sp, sn);
            }
        }
    });
}

// Blurs a dense plane whose stride equals its width. The half length is length / 2, so length 5
// gives H = 2.
bool CYUV420USMFilter::BlurGrayPlane(const uint8_t* src, CGrayImage& dst, int32_t width, int32_t height,
                                     const int32_t* taps, int32_t length) {
    if (src == nullptr || taps == nullptr || width <= 0 || height <= 0 || length < 1 || length > XLQ_USM_MAX_TAPS)
        return false;
    if (!dst.Allocate(width, height, 1)) return false;
    return BlurRegion(src, width, width, height, taps, length / 2, dst.m_pData, width);
}

// Writes the Y detail after the dead-zone rule as signed shorts, without changing the image. The
// strengths come from the caller rather than from the members, while the dead zone uses the member
// settings.
bool CYUV420USMFilter::ComputeSharpenDetail(const CYUV420Image& image, const CGrayImage& blurred,
                                            CMultiChannelImage& out, const int32_t strength[2]) {
    const int32_t W = image.m_nRight - image.m_nLeft, Hg = image.m_nBottom - image.m_nTop;
    if (image.m_pY == nullptr || blurred.m_pData == nullptr || W <= 0 || Hg <= 0 ||
        blurred.m_nRight - blurred.m_nLeft < W)
        return false;
    // The metadata marks the plane as 8-bit 0..255, even though the stored details are signed.
    if (!out.Allocate(W, Hg, 1)) return false;
    out.m_nMaxValue = 255;
    out.m_nMinValue = 0;
    out.m_nBitDepth = 8;
    const int64_t stride = image.m_nYStride;
    const uint8_t* y0 = image.m_pY + image.m_nLeft + (int64_t)image.m_nTop * stride;
    CRGBYUVImage stats;
    // With the curve enabled, the statistics modulate each pixel's strengths exactly as in
    // UnsharpMaskCore's curve path.
    const bool curve = bSharpYCurveEnable != 0;
    if (curve) {
        if (!LocalStats(y0, stride, W, Hg, stats)) return false;
        if (bDebugDumpFile) stats.SaveBMP("SharpenDump/V.bmp");
    }
    const int32_t dp = m_nDetailP, dn = m_nDetailN;
    for (int32_t y = 0; y < Hg; ++y) {
        const uint8_t* p = y0 + y * stride;
        const uint8_t* b = blurred.GetRow(y);
        short* o = out.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            const int32_t d = p[x] - b[x];
            int32_t sp = strength[0], sn = strength[1];
            if (curve) {
                const uint8_t* t = stats.GetRow(y) + 3 * x;
                sp = CurveStrength(nSharpPYCurve, 3 * t[0] + t[1], sp);
                sn = CurveStrength(nSharpNYCurve, 3 * t[2] + t[1], sn);
            }
            // Stores the detail plus its boost rather than the sharpened pixel. With d = 20, dp =
            // 4 and sp = 64, the stored value is 28.
            o[x] = (short)(d + Boost(d, dp, dn, sp, sn));
        }
    }
    return true;
}
