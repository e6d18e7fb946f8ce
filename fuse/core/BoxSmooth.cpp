// Box smoothing of 8-bit one-channel images with running sums.
#include "fuse/core/BoxSmooth.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "fuse/core/MemPool.h"

namespace {
// Replicates borders: out-of-range indices map to 0 or n - 1.
inline int Clamp(int64_t i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : (int)i); }
}  // namespace

bool SmoothImage(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>& dst, int rx, int ry,
                 int gainShift) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    if (src.m_pData == nullptr || src.m_nDim != 1 || rx < 0 || ry < 0 || w < 0 || h < 0 || gainShift < 0 ||
        gainShift > 15 || &src == &dst) {
        printf("SmoothImage: refused (dim %d, radii %d, %d, shift %d)\n", src.m_nDim, rx, ry, gainShift);
        return false;
    }
    const size_t n = (size_t)w * (size_t)h;
    // A holds the region as 12.4 fixed point, compact, w samples a row.
    uint16_t* A = static_cast<uint16_t*>(MemPool::Alloc(n * 2 + 128));
    if (A == nullptr) {
        printf("SmoothImage: out of memory for %d x %d\n", w, h);
        return false;
    }
    if (!dst.Allocate(w, h, 1)) {
        MemPool::Free(A);
        return false;
    }
    // An empty region still leaves dst allocated and counts as success.
    if (n == 0) {
        MemPool::Free(A);
        return true;
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.GetRow(y);
        uint16_t* a = A + (size_t)y * w;
        for (int x = 0; x < w; ++x) a[x] = (uint16_t)(s[x] << 4);
    }
    // Example: rx = ry = 1 and gainShift 0 give 1 / 9.
    const float scale = (float)(1 << gainShift) / (float)((2 * (int64_t)rx + 1) * (2 * (int64_t)ry + 1));
    // Sums in 64 bits: identical to 32-bit sums wherever those do not wrap, and exact for any radius.
    std::vector<uint64_t> K((size_t)w, 0);
    // First window: ry copies of row 0, rows 0..min(ry, h - 1), then the last row for the rest.
    {
        const uint16_t* first = A;
        const uint16_t* last = A + (size_t)(h - 1) * w;
        // Window rows past the bottom count as copies of the last row. Example: h = 3, ry = 4
        // gives past = 2, so K = 4 * row0 + rows 0..2 + 2 * row2, which is 9 = 2 ry + 1 rows.
        const uint64_t past = (uint64_t)ry > (uint64_t)(h - 1) ? (uint64_t)ry - (uint64_t)(h - 1) : 0;
        for (int x = 0; x < w; ++x) K[x] = (uint64_t)ry * first[x] + past * last[x];
        const int jEnd = ry < h - 1 ? ry : h - 1;
        for (int j = 0; j <= jEnd; ++j) {
            const uint16_t* a = A + (size_t)j * w;
            for (int x = 0; x < w; ++x) K[x] += a[x];
        }
    }
    const uint64_t pastX = (uint64_t)rx > (uint64_t)(w - 1) ? (uint64_t)rx - (uint64_t)(w - 1) : 0;
    const int iEnd = rx < w - 1 ? rx : w - 1;
    for (int y = 0; y < h; ++y) {
        if (y > 0) {
            // Slides the vertical window down one row: the row leaving and the row entering are
            // both clamped.
            const uint16_t* sub = A + (size_t)Clamp((int64_t)y - ry - 1, h) * w;
            const uint16_t* add = A + (size_t)Clamp((int64_t)y + ry, h) * w;
            for (int x = 0; x < w; ++x) K[x] = K[x] - sub[x] + add[x];
        }
        // The horizontal window is seeded the same way as the vertical one, using column sums.
        uint64_t S = (uint64_t)rx * K[0] + pastX * K[w - 1];
        for (int j = 0; j <= iEnd; ++j) S += K[j];
        uint8_t* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) {
            if (x > 0) S = S - K[Clamp((int64_t)x - rx - 1, w)] + K[Clamp((int64_t)x + rx, w)];
            // Example: all samples 100 (1600 in 12.4) with a 3 x 3 box: S = 14400, times 1 / 9 is
            // 1600, and (1600 + 8) >> 4 = 100.
            const uint16_t B = (uint16_t)(uint32_t)((float)S * scale);
            const uint32_t v = ((uint32_t)B + 8) >> 4;
            d[x] = (uint8_t)(v > 255 ? 255 : v);
        }
    }
    MemPool::Free(A);
    return true;
}
