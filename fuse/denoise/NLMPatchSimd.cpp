// Vector twins of the pixel-major squared-difference rows of the banded NLM kernels. The compared
// samples of the 2R + 1 rows are first gathered into contiguous rows padded with the reflected
// columns, so every pixel reads the same pattern: per window row one unaligned load of eight
// samples, the difference to the centre sample, its square, and one store of eight values. The
// stores overlap (a window row has 5 or 7 values): each one's spill is rewritten by the next row
// or the next pixel, so the last pixel of a row takes the scalar form.
#include <cstdint>
#include <new>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fuse/denoise/NLMPatchSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "fuse/denoise/NLMPatchSimd.h"

HWY_BEFORE_NAMESPACE();
namespace nlmfast {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Pixels [0, width - 1) of a row from the padded rows pad[i] (pad[i][x] is the sample of column
// x - R of window row i); returns how many pixels it wrote.
int SquaredDiffRow8Lanes(const uint8_t* const* pad, const uint8_t* centre, uint16_t* out, int R, int width) {
    int x = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::FixedTag<uint8_t, 8> d8;
    const hn::FixedTag<int16_t, 8> d16;
    const hn::FixedTag<uint16_t, 8> du16;
    const int S = 2 * R + 1, K = S * S;
    for (; x + 1 < width; ++x) {
        const auto c = hn::Set(d16, (int16_t)centre[x]);
        uint16_t* o = out + (int64_t)x * K;
        for (int i = 0; i < S; ++i) {
            const auto diff = hn::Sub(hn::PromoteTo(d16, hn::LoadU(d8, pad[i] + x)), c);
            // |diff| <= 255: the low 16 bits of the product are the square.
            hn::StoreU(hn::BitCast(du16, hn::Mul(diff, diff)), du16, o + i * S);
        }
    }
#else
    (void)pad, (void)centre, (void)out, (void)R, (void)width;
#endif
    return x;
}

int SquaredDiffRow16OneLanes(const int16_t* const* pad, const int16_t* centre, uint16_t* out, int R, int width,
                             int shift) {
    int x = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::FixedTag<int16_t, 4> d16;
    const hn::FixedTag<int32_t, 4> d32;
    const hn::FixedTag<uint32_t, 4> du32;
    const hn::FixedTag<uint16_t, 4> du16;
    const int S = 2 * R + 1, K = S * S, sh = shift & 31;
    const auto cap = hn::Set(du32, 65535u);
    for (; x + 1 < width; ++x) {
        const auto c = hn::Set(d32, (int32_t)centre[x]);
        uint16_t* o = out + (int64_t)x * K;
        for (int i = 0; i < S; ++i) {
            for (int h = 0; h < 8; h += 4) {
                const auto diff = hn::Sub(hn::PromoteTo(d32, hn::LoadU(d16, pad[i] + x + h)), c);
                // |diff| <= 65535: the square is exact as an unsigned 32-bit value.
                const auto sq = hn::BitCast(du32, hn::Mul(diff, diff));
                const auto q = hn::Min(hn::ShiftRightSame(sq, sh), cap);
                hn::StoreU(hn::DemoteTo(du16, hn::BitCast(d32, q)), du16, o + i * S + h);
            }
        }
    }
#else
    (void)pad, (void)centre, (void)out, (void)R, (void)width, (void)shift;
#endif
    return x;
}

}  // namespace HWY_NAMESPACE
}  // namespace nlmfast
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace nlmfast {

namespace {

template <typename T, typename SquareFn>
void ScalarRow(const T* const* rows, uint16_t* out, int R, int step, int width, int x0, SquareFn square) {
    const int S = 2 * R + 1, K = S * S;
    for (int x = x0; x < width; ++x) {
        const int32_t a = rows[0][(int64_t)x * step];
        uint16_t* o = out + (int64_t)x * K;
        for (int i = 0; i < S; ++i) {
            const T* b = rows[i - R];
            for (int dx = -R; dx <= R; ++dx)
                o[i * S + dx + R] = square((int32_t)b[(int64_t)nlmkernel::Reflect(x + dx, width) * step] - a);
        }
    }
}

inline uint16_t Square8(int32_t d) { return (uint16_t)(d * d); }

struct Square16 {
    int sh;
    uint16_t operator()(int32_t d) const {
        const int64_t q = ((int64_t)d * d) >> sh;
        return (uint16_t)(q > 65535 ? 65535 : q);
    }
};

}  // namespace

void SquaredDiffRow8Scalar(const uint8_t* const* rows, uint16_t* out, int R, int step, int width) {
    ScalarRow(rows, out, R, step, width, 0, Square8);
}

void SquaredDiffRow16OneScalar(const int16_t* const* rows, uint16_t* out, int R, int step, int width, int shift) {
    ScalarRow(rows, out, R, step, width, 0, Square16{shift & 31});
}

void SquaredDiffRow8(const uint8_t* const* rows, uint16_t* out, int R, int step, int width) {
    PaddedRows<uint8_t> p;
    int x = 0;
    if (p.Fill(rows, R, step, width))
        x = XLQ_SIMD_DISPATCH(SquaredDiffRow8Lanes)(p.pad, p.centre, out, R, width);
    ScalarRow(rows, out, R, step, width, x, Square8);
}

void SquaredDiffRow16One(const int16_t* const* rows, uint16_t* out, int R, int step, int width, int shift) {
    PaddedRows<int16_t> p;
    int x = 0;
    if (p.Fill(rows, R, step, width))
        x = XLQ_SIMD_DISPATCH(SquaredDiffRow16OneLanes)(p.pad, p.centre, out, R, width, shift);
    ScalarRow(rows, out, R, step, width, x, Square16{shift & 31});
}

}  // namespace nlmfast
#endif
