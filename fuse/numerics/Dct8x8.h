// Integer 8x8 discrete cosine transforms (accurate integer method, 13-bit fixed-point
// constants, two extra bits of precision between the passes).
//
// DCT8x8 takes samples without a level shift and scales its output by 8 relative to the
// orthonormal transform (a flat block of value v gives 64 v at (0, 0)). IDCT8x8 undoes that
// scale and clamps its samples to 0..255. Blocks are 64 int32 values in row-major order; the
// output block may be the input block itself.
#ifndef FUSE_NUMERICS_DCT8X8_H
#define FUSE_NUMERICS_DCT8X8_H

#include <cstdint>

void DCT8x8(const int32_t* input, int32_t* output);
void IDCT8x8(const int32_t* coefficients, int32_t* output);

#endif  // FUSE_NUMERICS_DCT8X8_H
