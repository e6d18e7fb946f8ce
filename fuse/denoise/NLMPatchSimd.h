// Vector twins of the per-row squared-difference steps of the banded NLM kernels (pixel-major
// output: the K = (2R + 1)^2 values of pixel x at out[x * K], offset (dy, dx) at
// (dy + R) * (2R + 1) + dx + R; columns beyond the row ends reflected without repeating the end
// pixel, as nlmkernel::Reflect). Each twin is equal to its `...Scalar` form for every input.
#pragma once

#include <cstdint>
#include <new>

#include "fuse/denoise/NLMKernelUtil.h"

namespace nlmfast {

// 8-bit rows: rows[-R .. R] hold the first sample of each pixel every `step` bytes;
// out = (b - c)^2 of those samples. R is 2 or 3; width >= R + 1.
void SquaredDiffRow8(const uint8_t* const* rows, uint16_t* out, int R, int step, int width);
void SquaredDiffRow8Scalar(const uint8_t* const* rows, uint16_t* out, int R, int step, int width);

// 16-bit rows, one compared sample every `step` values:
// out = min(((b - c)^2) >> (shift & 31), 65535) with the square exact. R is 2 or 3; width >= R + 1.
void SquaredDiffRow16One(const int16_t* const* rows, uint16_t* out, int R, int step, int width, int shift);
void SquaredDiffRow16OneScalar(const int16_t* const* rows, uint16_t* out, int R, int step, int width, int shift);

// Samples of the 2R + 1 window rows and of the centre row, contiguous, the rows padded with R
// reflected columns on the left and R + 8 on the right (the last 8 only read by spilling loads).
template <typename T>
struct PaddedRows {
    T* buf = nullptr;
    T* pad[7] = {};
    T* centre = nullptr;
    PaddedRows() = default;
    PaddedRows(const PaddedRows&) = delete;
    PaddedRows& operator=(const PaddedRows&) = delete;
    ~PaddedRows() { delete[] buf; }
    // rows[-R .. R]: the window rows around the centre row; once per object.
    bool Fill(const T* const* rows, int R, int step, int width) {
        if (buf != nullptr) return false;
        const int S = 2 * R + 1;
        const int64_t len = (int64_t)width + 2 * R + 8;
        buf = new (std::nothrow) T[(size_t)(len * S + width)];
        if (buf == nullptr) return false;
        for (int i = 0; i < S; ++i) {
            T* p = pad[i] = buf + i * len;
            const T* b = rows[i - R];
            for (int j = -R; j < width + R; ++j) p[j + R] = b[(int64_t)nlmkernel::Reflect(j, width) * step];
            for (int64_t j = width + 2 * R; j < len; ++j) p[j] = 0;
        }
        centre = buf + len * S;
        for (int x = 0; x < width; ++x) centre[x] = rows[0][(int64_t)x * step];
        return true;
    }
};

}  // namespace nlmfast
