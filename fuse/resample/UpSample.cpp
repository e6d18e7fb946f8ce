// 2x and 4x up-sampling kernels and drivers, and the Wiener shrink rule. Loops run over
// contiguous samples without per-sample branches so that the compiler vectorises them.
#include "fuse/resample/UpSample.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Normalisation of a sum by 4 (factor 2) or 8 (factor 4): u8 truncates by shifting, signed types
// divide toward zero.
template <typename T, int D>
inline T Norm(int32_t s) {
    // For u8 the sum is never negative, so dividing by 4 or 8 equals the shift; for int16 and
    // int32 a sum of -7 gives -7/4 = -1, where a shift would give -2.
    return (T)(s / D);
}

// Each source row k yields output rows 2k and 2k+1 as (3 cur + prev)/4 and (3 cur + next)/4, and
// at the first and last row the row itself stands in for the missing neighbour. Example, one
// column holding 0 and 8: the outputs are 0, 2, 6 and 8.
template <typename T>
void Rows2x(const T* __restrict src, T* __restrict dst, int len, int rows) {
    for (int k = 0; k < rows; ++k) {
        const T* c = src + (size_t)k * len;
        const T* p = k > 0 ? c - len : c;
        const T* n = k < rows - 1 ? c + len : c;
        T* o0 = dst + (size_t)2 * k * len;
        T* o1 = o0 + len;
        for (int j = 0; j < len; ++j) {
            o0[j] = Norm<T, 4>(3 * (int32_t)c[j] + p[j]);
            o1[j] = Norm<T, 4>(3 * (int32_t)c[j] + n[j]);
        }
    }
}

template <typename T>
void Combine2x(const T* __restrict p, const T* __restrict c, const T* __restrict n, T* __restrict up,
               T* __restrict lo, size_t cnt) {
    for (size_t i = 0; i < cnt; ++i) {
        up[i] = Norm<T, 4>(3 * (int32_t)c[i] + p[i]);
        lo[i] = Norm<T, 4>(3 * (int32_t)c[i] + n[i]);
    }
}

// The weights of each output sum to 8, so a flat input reproduces itself. Example: c = 8 and p = 0
// give o0 = 40 >> 3 = 5 and o1 = 56 >> 3 = 7. The u8 operands promote to int, so sums up to 2040
// fit.
void Combine4x(const uint8_t* __restrict p, const uint8_t* __restrict c, const uint8_t* __restrict n,
               uint8_t* __restrict o0, uint8_t* __restrict o1, uint8_t* __restrict o2, uint8_t* __restrict o3,
               size_t cnt) {
    for (size_t i = 0; i < cnt; ++i) {
        o0[i] = (uint8_t)((5 * c[i] + 3 * p[i]) >> 3);
        o1[i] = (uint8_t)((7 * c[i] + p[i]) >> 3);
        o2[i] = (uint8_t)((7 * c[i] + n[i]) >> 3);
        o3[i] = (uint8_t)((5 * c[i] + 3 * n[i]) >> 3);
    }
}

// Divides each sample by 2^shift toward zero, then writes it into a 2 x 2 block of a dense output
// twice as wide and twice as high. The pair of output rows for source row y starts at 4 x line x
// y, because each output row holds 2 x line samples. It has no failing case.
template <typename T>
bool Nearest(const T* src, T* dst, int width, int height, int channels, int shift) {
    const size_t line = (size_t)width * channels;
    const int32_t div = 1 << shift;
    for (int y = 0; y < height; ++y) {
        const T* s = src + line * y;
        T* o = dst + 4 * line * y;
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const T v = (T)(s[(size_t)x * channels + c] / div);
                o[(size_t)2 * x * channels + c] = v;
                o[(size_t)(2 * x + 1) * channels + c] = v;
            }
        // The lower row of the pair is a copy of the upper row just written, which needs the
        // output pitch to be exactly 2 x line.
        std::memcpy(o + 2 * line, o, 2 * line * sizeof(T));
    }
    return true;
}

// Three-line driver: each source row enlarged horizontally once, output rows top to bottom.
template <typename T, int F>
bool Bilinear(const T* src, T* dst, int channels, int width, int height) {
    // Empty or negative sizes write nothing and count as success.
    if (width <= 0 || height <= 0 || channels <= 0) return true;
    // L is the length of one horizontally enlarged line. prev, cur and next rotate through the
    // three L-sized slices of scratch, so each source row is enlarged only once.
    const size_t L = (size_t)F * width * channels;
    std::unique_ptr<T[]> scratch(new (std::nothrow) T[3 * L]);
    if (!scratch) {
        printf("UpSample%dxBilinear: no scratch for %d x %d\n", F, width, channels);
        return false;
    }
    T* prev = scratch.get();
    T* cur = prev + L;
    T* next = cur + L;
    auto enlarge = [&](int y, T* line) {
        const T* s = src + (size_t)y * width * channels;
        if constexpr (F == 2) {
            // Rows2x gets channels as its row length and width as its row count, so it
            // interpolates along the pixel index, with each pixel's channels treated as one row.
            // The 4x branch is compiled only for u8.
            Rows2x<T>(s, line, channels, width);
        } else {
            UpSample4xRows8(s, line, channels, width);
        }
    };
    auto emit = [&](int y) {
        // Source row y owns the F output rows starting at F y, each L samples long.
        T* o = dst + (size_t)F * y * L;
        if constexpr (F == 2) {
            Combine2x<T>(prev, cur, next, o, o + L, L);
        } else {
            Combine4x(prev, cur, next, o, o + L, o + 2 * L, o + 3 * L, L);
        }
    };
    // Copying the first enlarged line into prev makes the top edge use the row itself as its
    // missing upper neighbour.
    enlarge(0, cur);
    std::memcpy(prev, cur, L * sizeof(T));
    // Each pass enlarges row y, then emits row y - 1, whose lower neighbour is now ready. It then
    // rotates the pointers so the oldest slice is reused.
    for (int y = 1; y < height; ++y) {
        enlarge(y, next);
        emit(y - 1);
        T* oldPrev = prev;
        prev = cur;
        cur = next;
        next = oldPrev;
    }
    // After the loop, cur holds the last row, and copying it into next replicates the bottom edge.
    // For height 1 all three lines equal row 0, so for F = 2 each output row is (3c + c)/4 = c.
    std::memcpy(next, cur, L * sizeof(T));
    emit(height - 1);
    return true;
}

}  // namespace

bool UpSample2xNearest8(const uint8_t* src, uint8_t* dst, int width, int height, int pixelBytes) {
    return Nearest<uint8_t>(src, dst, width, height, pixelBytes, 0);
}
bool UpSample2xNearest16(const int16_t* src, int16_t* dst, int width, int height, int channels, int shift) {
    return Nearest<int16_t>(src, dst, width, height, channels, shift);
}
bool UpSample2xNearest32(const int32_t* src, int32_t* dst, int width, int height, int channels, int shift) {
    return Nearest<int32_t>(src, dst, width, height, channels, shift);
}

void UpSample2xRows8(const uint8_t* src, uint8_t* dst, int rowLength, int rows) {
    Rows2x<uint8_t>(src, dst, rowLength, rows);
}
void UpSample2xRows16(const int16_t* src, int16_t* dst, int rowLength, int rows) {
    Rows2x<int16_t>(src, dst, rowLength, rows);
}
void UpSample2xRows32(const int32_t* src, int32_t* dst, int rowLength, int rows) {
    Rows2x<int32_t>(src, dst, rowLength, rows);
}

// Four-output form of Rows2x: source row k yields output rows 4k to 4k+3 through Combine4x, and
// edge rows stand in for their missing neighbours.
void UpSample4xRows8(const uint8_t* src, uint8_t* dst, int rowLength, int rows) {
    for (int k = 0; k < rows; ++k) {
        const uint8_t* c = src + (size_t)k * rowLength;
        const uint8_t* p = k > 0 ? c - rowLength : c;
        const uint8_t* n = k < rows - 1 ? c + rowLength : c;
        uint8_t* o = dst + (size_t)4 * k * rowLength;
        Combine4x(p, c, n, o, o + rowLength, o + 2 * rowLength, o + 3 * rowLength, (size_t)rowLength);
    }
}

void UpSample2xRows8To16(const uint8_t* src, uint16_t* dst, int rows, int rowLength) {
    // A row length of 1 is the same rule on one line of `rows` samples.
    for (int k = 0; k < rows; ++k) {
        const uint8_t* c = src + (size_t)k * rowLength;
        const uint8_t* p = k > 0 ? c - rowLength : c;
        const uint8_t* n = k < rows - 1 ? c + rowLength : c;
        uint16_t* o0 = dst + (size_t)2 * k * rowLength;
        uint16_t* o1 = o0 + rowLength;
        for (int j = 0; j < rowLength; ++j) {
            // The sums stay unnormalised: at most 3 x 255 + 255 = 1020, so they fit in 16 bits and
            // keep two extra bits for the later combiner.
            o0[j] = (uint16_t)(3 * c[j] + p[j]);
            o1[j] = (uint16_t)(3 * c[j] + n[j]);
        }
    }
}

void UpSample2xCombineLines8(const UpSampleLineSet<uint8_t>* l, uint8_t* upper, uint8_t* lower, int channels,
                             int pixels) {
    Combine2x<uint8_t>(l->prev, l->cur, l->next, upper, lower, (size_t)channels * pixels);
}
void UpSample2xCombineLines16(const UpSampleLineSet<int16_t>* l, int16_t* upper, int16_t* lower, int channels,
                              int pixels) {
    Combine2x<int16_t>(l->prev, l->cur, l->next, upper, lower, (size_t)channels * pixels);
}
void UpSample2xCombineLines32(const UpSampleLineSet<int32_t>* l, int32_t* upper, int32_t* lower, int channels,
                              int pixels) {
    Combine2x<int32_t>(l->prev, l->cur, l->next, upper, lower, (size_t)channels * pixels);
}
void UpSample4xCombineLines8(const UpSampleLineSet<uint8_t>* l, uint8_t* out0, uint8_t* out1, uint8_t* out2,
                             uint8_t* out3, int channels, int pixels) {
    Combine4x(l->prev, l->cur, l->next, out0, out1, out2, out3, (size_t)channels * pixels);
}

// Weights 3 and 1 applied to two lines of four-times-scaled sums give a total scale of 16, so the
// shift by 4 returns to 8 bits. Two lines of 1020 give 4080 >> 4 = 255. Only prev and cur are
// read, and the sums are formed in 32 bits.
void UpSample2xCombineLines16To8Scalar(const UpSampleLineSet<uint16_t>* l, uint8_t* out, int firstIsCurrent,
                                       int width) {
    const int n = 2 * width;
    for (int i = 0; i < n; ++i) {
        const uint32_t a = l->prev[i], b = l->cur[i];
        out[i] = (uint8_t)((firstIsCurrent ? 3 * a + b : a + 3 * b) >> 4);
    }
}

void UpSample2xCombineLines16To8(const UpSampleLineSet<uint16_t>* l, uint8_t* out, int firstIsCurrent, int width) {
    const int n = 2 * width;
    // Weights chosen once so that the lane loop has no branch; 16-bit lanes hold at most 4080.
    const uint16_t wa = firstIsCurrent ? 3 : 1, wb = firstIsCurrent ? 1 : 3;
    const uint16_t* __restrict a = l->prev;
    const uint16_t* __restrict b = l->cur;
    // Blocks of eight lanes form the vectorisable body, and the tail loop handles the last n mod 8
    // samples. With inputs up to 1020, each 16-bit sum equals the 32-bit sum of the scalar form.
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) out[i + k] = (uint8_t)((uint16_t)(wa * a[i + k] + wb * b[i + k]) >> 4);
    for (; i < n; ++i) out[i] = (uint8_t)((uint16_t)(wa * a[i] + wb * b[i]) >> 4);
}

bool UpSample2xBilinear8(const uint8_t* src, uint8_t* dst, int channels, int width, int height) {
    return Bilinear<uint8_t, 2>(src, dst, channels, width, height);
}
bool UpSample2xBilinear16(const int16_t* src, int16_t* dst, int channels, int width, int height) {
    return Bilinear<int16_t, 2>(src, dst, channels, width, height);
}
bool UpSample2xBilinear32(const int32_t* src, int32_t* dst, int channels, int width, int height) {
    return Bilinear<int32_t, 2>(src, dst, channels, width, height);
}
bool UpSample4xBilinear8(const uint8_t* src, uint8_t* dst, int channels, int width, int height) {
    return Bilinear<uint8_t, 4>(src, dst, channels, width, height);
}

int WienerShrinkCoef(int coefficient, int noise, int keep, int signal) {
    // A divisor below 1 is outside the caller contract: the coefficient passes unchanged.
    if (noise + signal <= 0) return coefficient;
    // Example: c = 100, noise 30, signal 10 and keep 4 give 100 x 10 / 40 = 25 plus 100 x 4 / 16 =
    // 25, so y = 50.
    const int y = coefficient * signal / (noise + signal) + coefficient * keep / 16;
    // The result is never larger in magnitude than the coefficient. With keep 16 and a positive c
    // and signal, y is at least c, so c itself is returned.
    return std::abs(y) <= std::abs(coefficient) ? y : coefficient;
}
