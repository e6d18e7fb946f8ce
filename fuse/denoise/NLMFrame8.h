// Row frame of the 8-bit NLM kernels: per centre row one row of luma squared differences (first
// byte of each pixel), horizontal 3-sums into three rotating slots, and the vertical pass that
// gives the patch distances of the output row; plus the window-cache loading of the row
// operations (columns mirrored about the row ends without repeating the end pixel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMKernelUtil.h"

namespace nlmkernel {

template <int R>
class Frame8 {
public:
    static constexpr int S = 2 * R + 1, K = S * S;
    Frame8() = default;
    Frame8(const Frame8&) = delete;
    Frame8& operator=(const Frame8&) = delete;
    ~Frame8() {
        delete[] m_pSlots;
        delete[] m_pDist;
    }
    // Scratch for rows of w pixels of `step` bytes. False (logged) when it cannot be had.
    bool Init(int w, int step, const char* name) {
        m_nW = w;
        m_nStep = step;
        m_pSlots = new (std::nothrow) uint32_t[(size_t)w * 3 * K];
        m_pDist = new (std::nothrow) uint16_t[(size_t)w * K];
        if (m_pSlots == nullptr || m_pDist == nullptr) {
            XlqLogError("%s: no memory for the distance rows of width %d", name, w);
            return false;
        }
        return true;
    }
    // Output rows y0 .. y1 - 1 of an image of h rows: srcRow(r) gives source row r (0 <= r < h);
    // row(y, rows, dist) gets the S source rows y - R .. y + R (mirrored) and the K patch
    // distances of every pixel of row y.
    template <typename SrcFn, typename RowFn>
    void Run(int h, SrcFn srcRow, RowFn row, int y0 = 0, int y1 = -1) {
        if (y1 < 0) y1 = h;
        int order[3] = {0, 1, 2};
        const uint8_t* t[S];
        auto push = [&](int r) {
            const int s = order[0];
            order[0] = order[1];
            order[1] = order[2];
            order[2] = s;
            for (int d = -R; d <= R; ++d) t[d + R] = srcRow(Reflect(r + d, h));
            if (R == 3)
                CNLMDNSFilter7x7::SquaredDiffRow8_7x7Step(t + R, m_pDist, m_nStep, m_nW);
            else
                CNLMDNSFilter7x7::SquaredDiffRow8_5x5Step(t + R, m_pDist, m_nStep, m_nW);
            CNLMDNSFilter7x7::BoxSum3x3RowsU16(m_pDist, m_pSlots + (size_t)s * K, K, m_nW);
        };
        push(y0 - 1);
        push(y0);
        const uint8_t* rows[S];
        for (int y = y0; y < y1; ++y) {
            push(y + 1);
            PatchSumSlots ps{{m_pSlots + (size_t)order[0] * K, m_pSlots + (size_t)order[1] * K,
                              m_pSlots + (size_t)order[2] * K}};
            if (R == 3)
                CNLMDNSFilter7x7::BoxSumDistances7x7(&ps, m_pDist, m_nW);
            else
                CNLMDNSFilter7x7::BoxSumDistances5x5(&ps, m_pDist, m_nW);
            for (int d = -R; d <= R; ++d) rows[d + R] = srcRow(Reflect(y + d, h));
            row(y, rows, m_pDist);
        }
    }

private:
    int m_nW = 0, m_nStep = 3;
    uint32_t* m_pSlots = nullptr;
    uint16_t* m_pDist = nullptr;
};

template <int S>
inline int32_t& WindowCell(int32_t (&w)[S][S][6], int j, int k, int c) {
    return w[j][k][c];
}
template <int S>
inline int32_t& WindowCell(int32_t (&w)[S][S], int j, int k, int) {
    return w[j][k];
}

// Window cache for pixel x of a row operation: C channels per cell (C samples per pixel in the
// rows), rows[j] the source row at vertical offset j - R. Pixel 0 loads every column; later
// pixels shift the cache left by one column and load the new right column.
template <int R, int C, typename Cache, typename T>
inline void AdvanceWindow(Cache& cache, const T* const* rows, int x, int w) {
    constexpr int S = 2 * R + 1;
    if (x == 0) {
        for (int j = 0; j < S; ++j)
            for (int k = 0; k < S; ++k) {
                const T* p = rows[j] + (size_t)Reflect(k - R, w) * C;
                for (int c = 0; c < C; ++c) WindowCell<S>(cache, j, k, c) = p[c];
            }
        return;
    }
    const int src = Reflect(x + R, w);
    for (int j = 0; j < S; ++j) {
        for (int k = 0; k < S - 1; ++k)
            for (int c = 0; c < C; ++c) WindowCell<S>(cache, j, k, c) = WindowCell<S>(cache, j, k + 1, c);
        const T* p = rows[j] + (size_t)src * C;
        for (int c = 0; c < C; ++c) WindowCell<S>(cache, j, S - 1, c) = p[c];
    }
}

}  // namespace nlmkernel
