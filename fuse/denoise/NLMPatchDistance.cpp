// Squared-difference rows and box sums that give the 3x3 patch distance of every window offset.
#include <cassert>
#include <cstdint>

#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMPatchSimd.h"

namespace {

// Square of a 16-bit sample difference shifted right; computed in 64 bits so that differences
// beyond 46340 do not overflow (identical to the 32-bit form wherever that one is defined).
inline int64_t ShiftedSquare(int32_t d, int shift) { return ((int64_t)d * d) >> (shift & 31); }

// Saturates to the 16-bit range at both ends.
inline uint16_t ClampU16(int64_t v) { return (uint16_t)(v > 65535 ? 65535 : (v < 0 ? 0 : v)); }

// floor(s / 9) for every unsigned 32-bit s as a multiply and shift (vectorises).
inline uint32_t Div9(uint32_t s) { return (uint32_t)(((uint64_t)s * 954437177u) >> 33); }

// Rows are indexed relative to the centre row, from rows[-R] to rows[R]. Offset (dy, dx) lands at
// index (dy + R) * S + dx + R of each pixel's K values.
template <int R>
void SquaredDiffRow16(const int16_t* const* rows, uint16_t* out, int n, int step, int width, int shift) {
    constexpr int S = 2 * R + 1, K = S * S;
    // Needs width of at least R + 1.
    assert(width >= R + 1);
    const int16_t* c = rows[0];
    // A sample count other than 1 goes through the per-offset loop, where n <= 0 writes zeros.
    if (n != 1) {
        for (int i = 0; i < S; ++i) {
            const int16_t* b = rows[i - R];
            for (int dx = -R; dx <= R; ++dx)
                CNLMDNSFilter7x7::SquaredDiffOffset16(c, b, out + i * S + dx + R, dx, n, step, width, K, shift);
        }
        return;
    }
    // One compared sample: pixel-major, so each pixel's K values are written together.
    nlmfast::SquaredDiffRow16One(rows, out, R, step, width, shift);
}

// Vertical pass: three slots added (modulo 2^32) and divided by 9.
inline void BoxSumVertical(const PatchSumSlots* slots, uint16_t* out, int K, int count, int advance) {
    const uint32_t* p0 = slots->p[0];
    const uint32_t* p1 = slots->p[1];
    const uint32_t* p2 = slots->p[2];
    for (int x = 0; x < count; ++x) {
        // advance is how far apart pixels lie within a slot: 3K for interleaved slots, K for
        // separate ones.
        const int64_t o = (int64_t)x * advance;
        uint16_t* d = out + (int64_t)x * K;
        // For example, slot sums 100, 110 and 97 give 307 / 9 = 34.
        for (int k = 0; k < K; ++k) d[k] = (uint16_t)Div9(p0[o + k] + p1[o + k] + p2[o + k]);
    }
}

inline void BoxSumHorizontal(const uint16_t* in, uint32_t* out, int K, int count, int outAdvance) {
    // At least two pixels are needed, because the edge pixels reuse themselves as a neighbour.
    assert(count >= 2);
    for (int r = 0; r < count; ++r) {
        // Edges repeat the pixel itself. With count 4, pixel 0 sums inputs 0, 0, 1 and pixel 3
        // sums 2, 3, 3.
        const uint16_t* a = in + (int64_t)(r > 0 ? r - 1 : 0) * K;
        const uint16_t* b = in + (int64_t)r * K;
        const uint16_t* c = in + (int64_t)(r + 1 < count ? r + 1 : count - 1) * K;
        uint32_t* o = out + (int64_t)r * outAdvance;
        for (int k = 0; k < K; ++k) o[k] = (uint32_t)a[k] + b[k] + c[k];
    }
}

}  // namespace

void CNLMDNSFilter7x7::SquaredDiffOffset8(const uint8_t* centre, const uint8_t* neighbour, uint16_t* out, int dx,
                                          int pixelStep, int width, int outStride) {
    // The neighbour column is reflected at the borders. An 8-bit difference squared is at most
    // 65025, so it fits 16 bits.
    for (int x = 0; x < width; ++x) {
        const int j = nlmkernel::Reflect(x + dx, width);
        const int32_t d = (int32_t)neighbour[(int64_t)j * pixelStep] - (int32_t)centre[(int64_t)x * pixelStep];
        out[(int64_t)x * outStride] = (uint16_t)(d * d);
    }
}

void CNLMDNSFilter7x7::SquaredDiffOffset16(const int16_t* centre, const int16_t* neighbour, uint16_t* out, int dx,
                                           int n, int step, int width, int outStride, int shift) {
    // Shifted squares are summed over the n samples, then integer-averaged and clamped; n <= 0
    // gives 0.
    for (int x = 0; x < width; ++x) {
        const int j = nlmkernel::Reflect(x + dx, width);
        int64_t sum = 0;
        for (int t = 0; t < n; ++t)
            sum += ShiftedSquare((int32_t)neighbour[(int64_t)j * step + t] - centre[(int64_t)x * step + t], shift);
        out[(int64_t)x * outStride] = n > 0 ? ClampU16(sum / n) : 0;
    }
}

void CNLMDNSFilter7x7::SquaredDiffOffset16Min(const int16_t* centre, const int16_t* neighbour, uint16_t* out,
                                              int dx, int n, int step, int width, int outStride, int shift) {
    // Keeps the smallest shifted square over the n samples. Starting at 65535 caps the result at
    // 65535; n <= 0 gives 0.
    for (int x = 0; x < width; ++x) {
        const int j = nlmkernel::Reflect(x + dx, width);
        int64_t m = 65535;
        for (int t = 0; t < n; ++t) {
            const int64_t v =
                ShiftedSquare((int32_t)neighbour[(int64_t)j * step + t] - centre[(int64_t)x * step + t], shift);
            if (v < m) m = v;
        }
        out[(int64_t)x * outStride] = n > 0 ? ClampU16(m) : 0;
    }
}

// The 8-bit wrappers differ only in radius (3 or 2) and in bytes per pixel (3 for Y, U, V, 1 for
// Y, or a given step).
void CNLMDNSFilter7x7::SquaredDiffRowYUV8_7x7(const uint8_t* const* rows, uint16_t* out, int width) {
    nlmfast::SquaredDiffRow8(rows, out, 3, 3, width);
}
void CNLMDNSFilter7x7::SquaredDiffRowY8_7x7(const uint8_t* const* rows, uint16_t* out, int width) {
    nlmfast::SquaredDiffRow8(rows, out, 3, 1, width);
}
void CNLMDNSFilter7x7::SquaredDiffRow8_7x7Step(const uint8_t* const* rows, uint16_t* out, int step, int width) {
    nlmfast::SquaredDiffRow8(rows, out, 3, step, width);
}
void CNLMDNSFilter7x7::SquaredDiffRow8_5x5Step(const uint8_t* const* rows, uint16_t* out, int step, int width) {
    nlmfast::SquaredDiffRow8(rows, out, 2, step, width);
}
void CNLMDNSFilter7x7::SquaredDiffRowYUV8_5x5(const uint8_t* const* rows, uint16_t* out, int width) {
    nlmfast::SquaredDiffRow8(rows, out, 2, 3, width);
}
void CNLMDNSFilter7x7::SquaredDiffRowY8_5x5(const uint8_t* const* rows, uint16_t* out, int width) {
    nlmfast::SquaredDiffRow8(rows, out, 2, 1, width);
}
// Radius 3, that is 49 offsets per pixel.
void CNLMDNSFilter7x7::SquaredDiffRow16_7x7(const int16_t* const* rows, uint16_t* out, int n, int step, int width,
                                            int shift) {
    SquaredDiffRow16<3>(rows, out, n, step, width, shift);
}
void CNLMDNSFilter7x7::SquaredDiffRow16_5x5(const int16_t* const* rows, uint16_t* out, int n, int step, int width,
                                            int shift) {
    SquaredDiffRow16<2>(rows, out, n, step, width, shift);
}

// Slots are interleaved, so pixels lie 3K apart: 147 = 3 * 49, 75 = 3 * 25, 27 = 3 * 9.
void CNLMDNSFilter7x7::BoxSumDistances7x7(const PatchSumSlots* slots, uint16_t* out, int count) {
    BoxSumVertical(slots, out, 49, count, 147);
}
void CNLMDNSFilter7x7::BoxSumDistances5x5(const PatchSumSlots* slots, uint16_t* out, int count) {
    BoxSumVertical(slots, out, 25, count, 75);
}
void CNLMDNSFilter7x7::BoxSumDistances3x3(const PatchSumSlots* slots, uint16_t* out, int count) {
    BoxSumVertical(slots, out, 9, count, 27);
}
void CNLMDNSFilter7x7::BoxSumRowsOpt(const PatchSumSlots* slots, uint16_t* out, int K, int count) {
    // K may be at most 49.
    assert(K <= 49);
    BoxSumVertical(slots, out, K, count, 3 * K);
}
void CNLMDNSFilter7x7::BoxSumRowsOptSeparate(const PatchSumSlots* slots, uint16_t* out, int K, int count) {
    BoxSumVertical(slots, out, K, count, K);
}
// Writes each pixel's K sums 3K apart, the layout the interleaved vertical pass reads.
void CNLMDNSFilter7x7::BoxSum3x3RowsU16(const uint16_t* in, uint32_t* slot, int K, int count) {
    BoxSumHorizontal(in, slot, K, count, 3 * K);
}
void CNLMDNSFilter7x7::BoxSum3x3RowsU16Contiguous(const uint16_t* in, uint32_t* out, int K, int count) {
    BoxSumHorizontal(in, out, K, count, K);
}

// Scales src by factor / 16 with rounding, saturating at 65535, and keeps the larger of it and
// inout. For example, factor 24 and src 100 give 150. Both buffers are treated as width * height
// contiguous values.
void CNLMDNSFilter7x7::MaxWithScaledU16(uint16_t* inout, const uint16_t* src, int width, int height, int factor) {
    const int64_t total = (int64_t)width * height;
    for (int64_t i = 0; i < total; ++i) {
        const int64_t v = ((int64_t)src[i] * factor + 8) >> 4;
        if (v > 65535)
            inout[i] = 65535;
        else if (v >= inout[i])
            inout[i] = (uint16_t)v;
    }
}
