// Vector forms of the hot row loops of the 5x5 smoothing, chosen at run time for the CPU. Each
// gives exactly the results of the scalar form written beside it in FilterSimd.cpp.
#pragma once

#include <cstdint>

namespace xlqfilt {

// dst[i] = s[i-2] + 4 s[i-1] + 6 s[i] + 4 s[i+1] + s[i+2] for i in [0, n); src[-2] and src[n+1]
// must be readable.
void BinomialRowInterior(const uint8_t* src, int16_t* dst, int n);
// out[i] = low 8 bits of (((r0 + 4 r1 + 6 r2 + 4 r3 + r4) mod 65536 + 128) mod 65536) >> 8 with
// the rows read as unsigned 16-bit values, for i in [0, n).
void BinomialCombineLanes(const int16_t* const* rows, uint8_t* out, int n);

// The scalar reference forms.
void BinomialRowInteriorScalar(const uint8_t* src, int16_t* dst, int n);
void BinomialCombineLanesScalar(const int16_t* const* rows, uint8_t* out, int n);

}  // namespace xlqfilt
