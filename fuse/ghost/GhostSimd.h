// Vector forms of the byte loops of the ghost kernels, chosen at run time for the CPU. Each gives
// exactly the results of the scalar form written beside it in GhostSimd.cpp.
#pragma once

#include <cstdint>

namespace xlqghost {

// z[i] = max(x[i], y[i]) for i in [0, n); z may be x.
void MaxBytes(const uint8_t* x, const uint8_t* y, uint8_t* z, int n);
// d[i] = min(|s[i]|, 255) (|-32768| counts as 32768).
void AbsToBytes(const int16_t* s, uint8_t* d, int n);
// m[i] = 0 where m[i] < low, else unchanged (in place).
void CutBelow(uint8_t* m, int n, int low);
// s[i] = 255 where m[i] >= high, else 0.
void SeedAtOrAbove(const uint8_t* m, uint8_t* s, int n, int high);

// The scalar reference forms.
void MaxBytesScalar(const uint8_t* x, const uint8_t* y, uint8_t* z, int n);
void AbsToBytesScalar(const int16_t* s, uint8_t* d, int n);
void CutBelowScalar(uint8_t* m, int n, int low);
void SeedAtOrAboveScalar(const uint8_t* m, uint8_t* s, int n, int high);

}  // namespace xlqghost
