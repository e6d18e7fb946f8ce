// Three-tap binomial smoothing in place on image regions, and its row kernels. The loops run over
// contiguous samples without branches so that the compiler vectorises them; the arithmetic is the
// same in every lane as in the scalar rule.
#include "fuse/resample/SmallSmooth.h"

#include <cstdio>
#include <memory>
#include <new>

namespace {

// Taps (a, c, b) of a three-tap filter: result = (a + C*c + b + round) / D, D = 8 or 4.
// 8-bit sums are never negative, so the division is the shift; 16-bit sums divide toward zero.
template <int C, int D, int Round, typename T>
inline T Tap3(int32_t a, int32_t c, int32_t b) {
    return (T)((a + C * c + b + Round) / D);
}

// Horizontal pass of one row of w pixels of `dim` interleaved samples (neighbours dim apart).
template <int C, int D, typename T>
void HorizRow(const T* __restrict s, T* __restrict d, int w, int dim) {
    const int n = w * dim;
    for (int k = 0; k < dim; ++k) d[k] = Tap3<C, D, 0, T>(s[k], s[k], s[k + dim]);
    for (int i = dim; i < n - dim; ++i) d[i] = Tap3<C, D, 0, T>(s[i - dim], s[i], s[i + dim]);
    for (int k = n - dim; k < n; ++k) d[k] = Tap3<C, D, 0, T>(s[k - dim], s[k], s[k]);
}

// One output row of the rounded vertical pass.
template <int C, int D, typename T>
void CombineRow(const T* __restrict a, const T* __restrict c, const T* __restrict b, T* __restrict d, int n) {
    for (int i = 0; i < n; ++i) d[i] = Tap3<C, D, D / 2, T>(a[i], c[i], b[i]);
}

// Vertical pass without rounding, destination rows `dstPitch` apart.
template <int C, int D, typename T>
void VerticalNoRound(const T* src, T* dst, int w, int n, size_t dstPitch) {
    for (int y = 0; y < n; ++y) {
        const T* c = src + (size_t)y * w;
        const T* a = y > 0 ? c - w : c;
        const T* b = y < n - 1 ? c + w : c;
        T* d = dst + dstPitch * y;
        for (int i = 0; i < w; ++i) d[i] = Tap3<C, D, 0, T>(a[i], c[i], b[i]);
    }
}

template <int C, int D, typename T, typename RowSet>
void CombineRows(const RowSet& rows, T* dst, int w, int n) {
    const T* a = rows.first;
    const T* c = rows.middle;
    const T* b = rows.last;
    for (int y = 0; y < n; ++y) {
        CombineRow<C, D, T>(a, c, b, dst + (size_t)y * w, w);
        a += 3 * (size_t)w;
        c += 3 * (size_t)w;
        b += 3 * (size_t)w;
    }
}

// In-place two-dimensional filter over the region with three rotating scratch rows.
template <int C, int D, typename T>
bool SmoothInPlace(CBasicImageArray<T>* img, int dim, const char* name) {
    if (img == nullptr || img->m_pData == nullptr) return true;
    const int w = img->m_nRight - img->m_nLeft, h = img->m_nBottom - img->m_nTop;
    if (w < 2 || h < 2) return true;
    const size_t n = (size_t)w * dim;
    std::unique_ptr<T[]> scratch(new (std::nothrow) T[3 * n]);
    if (!scratch) {
        printf("%s: no scratch for a row of %d x %d\n", name, w, dim);
        return false;
    }
    auto row = [&](int y) {
        return img->m_pData + (int64_t)img->m_nDim * ((int64_t)(img->m_nTop + y) * img->m_nStride + img->m_nLeft);
    };
    T* slot[3] = {scratch.get(), scratch.get() + n, scratch.get() + 2 * n};
    HorizRow<C, D, T>(row(0), slot[0], w, dim);
    HorizRow<C, D, T>(row(1), slot[1], w, dim);
    CombineRow<C, D, T>(slot[0], slot[0], slot[1], row(0), (int)n);
    int prev = 0, cur = 1, nxt = 2;
    for (int y = 1; y <= h - 2; ++y) {
        HorizRow<C, D, T>(row(y + 1), slot[nxt], w, dim);
        CombineRow<C, D, T>(slot[prev], slot[cur], slot[nxt], row(y), (int)n);
        const int freed = prev;
        prev = cur;
        cur = nxt;
        nxt = freed;
    }
    CombineRow<C, D, T>(slot[prev], slot[cur], slot[cur], row(h - 1), (int)n);
    return true;
}

}  // namespace

bool Smooth161Gray(CGrayImage* img) { return SmoothInPlace<6, 8, uint8_t>(img, 1, "Smooth161Gray"); }
bool Smooth121Gray(CGrayImage* img) { return SmoothInPlace<2, 4, uint8_t>(img, 1, "Smooth121Gray"); }
bool Smooth161Short(CMultiChannelImage* img) {
    if (img == nullptr) return true;
    return SmoothInPlace<6, 8, int16_t>(img, img->m_nDim, "Smooth161Short");
}

void Smooth161RowByte(const uint8_t* src, uint8_t* dst, int w) {
    if (w >= 2) HorizRow<6, 8, uint8_t>(src, dst, w, 1);
}
void Smooth161CombineRowsByte(const SmoothRowSet8& rows, uint8_t* dst, int w) {
    CombineRow<6, 8, uint8_t>(rows.first, rows.middle, rows.last, dst, w);
}
void Smooth121VerticalByte(const uint8_t* src, uint8_t* dst, int w, int n) {
    if (n >= 2) VerticalNoRound<2, 4, uint8_t>(src, dst, w, n, 3 * (size_t)w);
}
void Smooth161VerticalShort(const int16_t* src, int16_t* dst, int w, int n) {
    if (n >= 2) VerticalNoRound<6, 8, int16_t>(src, dst, w, n, 3 * (size_t)w);
}
void Combine121RowsByte(const SmoothRowSet8& rows, uint8_t* dst, int w, int n) {
    CombineRows<2, 4, uint8_t>(rows, dst, w, n);
}
void Combine161RowsByte(const SmoothRowSet8& rows, uint8_t* dst, int w, int n) {
    CombineRows<6, 8, uint8_t>(rows, dst, w, n);
}
void Combine161RowsShort(const SmoothRowSet16& rows, int16_t* dst, int w, int n) {
    CombineRows<6, 8, int16_t>(rows, dst, w, n);
}
