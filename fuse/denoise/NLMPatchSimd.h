// Vector twins of the per-row squared-difference steps of the banded NLM kernels (pixel-major
// output: the K = (2R + 1)^2 values of pixel x at out[x * K], offset (dy, dx) at
// (dy + R) * (2R + 1) + dx + R; columns beyond the row ends reflected without repeating the end
// pixel). Each twin is equal to its `...Scalar` form for every input.
#pragma once

#include <cstdint>

namespace nlmfast {

// 8-bit rows: rows[-R .. R] hold the first sample of each pixel every `step` bytes;
// out = (b - c)^2 of those samples. R is 2 or 3; width >= R + 1.
void SquaredDiffRow8(const uint8_t* const* rows, uint16_t* out, int R, int step, int width);
void SquaredDiffRow8Scalar(const uint8_t* const* rows, uint16_t* out, int R, int step, int width);

// 16-bit rows, one compared sample every `step` values:
// out = min(((b - c)^2) >> (shift & 31), 65535) with the square exact. R is 2 or 3; width >= R + 1.
void SquaredDiffRow16One(const int16_t* const* rows, uint16_t* out, int R, int step, int width, int shift);
void SquaredDiffRow16OneScalar(const int16_t* const* rows, uint16_t* out, int R, int step, int width, int shift);

}  // namespace nlmfast
