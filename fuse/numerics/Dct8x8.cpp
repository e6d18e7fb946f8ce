// Integer 8x8 DCT and inverse DCT.
//
// The arithmetic is carried in 64 bits: for samples in 0..255 and the coefficients the forward
// transform makes of them every value fits in 32 bits and the results are exactly those of
// 32-bit arithmetic; other inputs cannot overflow.
#include "fuse/numerics/Dct8x8.h"

namespace {

// Fixed-point constants with 13 fractional bits.
const int64_t FIX_0_298631336 = 2446;
const int64_t FIX_0_390180644 = 3196;
const int64_t FIX_0_541196100 = 4433;
const int64_t FIX_0_765366865 = 6270;
const int64_t FIX_0_899976223 = 7373;
const int64_t FIX_1_175875602 = 9633;
const int64_t FIX_1_501321110 = 12299;
const int64_t FIX_1_847759065 = 15137;
const int64_t FIX_1_961570560 = 16069;
const int64_t FIX_2_053119869 = 16819;
const int64_t FIX_2_562915447 = 20995;
const int64_t FIX_3_072711026 = 25172;

const int kConstBits = 13;

// One forward pass over eight values with final shift s. firstPass selects the scaling of
// outputs 0 and 4 (times 4 in the first pass, rounded division by 4 in the second).
void ForwardPass(const int64_t d[8], int64_t out[8], int s, bool firstPass)
{
    const int64_t h = int64_t(1) << (s - 1);
    const int64_t t0 = d[0] + d[7], t7 = d[0] - d[7];
    const int64_t t1 = d[1] + d[6], t6 = d[1] - d[6];
    const int64_t t2 = d[2] + d[5], t5 = d[2] - d[5];
    const int64_t t3 = d[3] + d[4], t4 = d[3] - d[4];

    const int64_t t10 = t0 + t3, t13 = t0 - t3;
    const int64_t t11 = t1 + t2, t12 = t1 - t2;
    if (firstPass) {
        out[0] = (t10 + t11) * 4;
        out[4] = (t10 - t11) * 4;
    } else {
        out[0] = (t10 + t11 + 2) >> 2;
        out[4] = (t10 - t11 + 2) >> 2;
    }
    int64_t z1 = (t12 + t13) * FIX_0_541196100 + h;
    out[2] = (z1 + t13 * FIX_0_765366865) >> s;
    out[6] = (z1 - t12 * FIX_1_847759065) >> s;

    z1 = t4 + t7;
    int64_t z2 = t5 + t6;
    int64_t z3 = t4 + t6;
    int64_t z4 = t5 + t7;
    const int64_t z5 = (z3 + z4) * FIX_1_175875602 + h;
    z3 = z5 - z3 * FIX_1_961570560;
    z4 = z5 - z4 * FIX_0_390180644;
    z1 = -z1 * FIX_0_899976223;
    z2 = -z2 * FIX_2_562915447;
    out[7] = (t4 * FIX_0_298631336 + z1 + z3) >> s;
    out[5] = (t5 * FIX_2_053119869 + z2 + z4) >> s;
    out[3] = (t6 * FIX_3_072711026 + z2 + z3) >> s;
    out[1] = (t7 * FIX_1_501321110 + z1 + z4) >> s;
}

// One inverse pass over the coefficients x0..x7; rounding is added to the even part's t0 and
// t1. The eight results are left unshifted.
void InversePass(const int64_t x[8], int64_t r[8], int64_t rounding)
{
    int64_t z1 = (x[2] + x[6]) * FIX_0_541196100;
    const int64_t t2 = z1 - x[6] * FIX_1_847759065;
    const int64_t t3 = z1 + x[2] * FIX_0_765366865;
    const int64_t t0 = (x[0] + x[4]) * (int64_t(1) << kConstBits) + rounding;
    const int64_t t1 = (x[0] - x[4]) * (int64_t(1) << kConstBits) + rounding;
    const int64_t t10 = t0 + t3, t13 = t0 - t3;
    const int64_t t11 = t1 + t2, t12 = t1 - t2;

    int64_t o0 = x[7], o1 = x[5], o2 = x[3], o3 = x[1];
    z1 = o0 + o3;
    int64_t z2 = o1 + o2;
    int64_t z3 = o0 + o2;
    int64_t z4 = o1 + o3;
    const int64_t z5 = (z3 + z4) * FIX_1_175875602;
    z3 = z5 - z3 * FIX_1_961570560;
    z4 = z5 - z4 * FIX_0_390180644;
    z1 = -z1 * FIX_0_899976223;
    z2 = -z2 * FIX_2_562915447;
    o0 = o0 * FIX_0_298631336 + z1 + z3;
    o1 = o1 * FIX_2_053119869 + z2 + z4;
    o2 = o2 * FIX_3_072711026 + z2 + z3;
    o3 = o3 * FIX_1_501321110 + z1 + z4;

    r[0] = t10 + o3;
    r[1] = t11 + o2;
    r[2] = t12 + o1;
    r[3] = t13 + o0;
    r[4] = t13 - o0;
    r[5] = t12 - o1;
    r[6] = t11 - o2;
    r[7] = t10 - o3;
}

}  // namespace

void DCT8x8(const int32_t* input, int32_t* output)
{
    if (input == nullptr || output == nullptr) {
        return;
    }
    int64_t work[64];
    int64_t d[8], o[8];
    // Rows of the input into the workspace.
    for (int row = 0; row < 8; ++row) {
        for (int i = 0; i < 8; ++i) {
            d[i] = input[8 * row + i];
        }
        ForwardPass(d, o, kConstBits - 2, true);
        for (int i = 0; i < 8; ++i) {
            work[8 * row + i] = o[i];
        }
    }
    // Columns of the workspace into the output.
    for (int col = 0; col < 8; ++col) {
        for (int i = 0; i < 8; ++i) {
            d[i] = work[8 * i + col];
        }
        ForwardPass(d, o, kConstBits + 2, false);
        for (int i = 0; i < 8; ++i) {
            output[8 * i + col] = static_cast<int32_t>(o[i]);
        }
    }
}

void IDCT8x8(const int32_t* coefficients, int32_t* output)
{
    if (coefficients == nullptr || output == nullptr) {
        return;
    }
    int64_t work[64];
    int64_t x[8], r[8];
    // Columns of the coefficients into the workspace.
    for (int col = 0; col < 8; ++col) {
        for (int i = 0; i < 8; ++i) {
            x[i] = coefficients[8 * i + col];
        }
        if (x[1] == 0 && x[2] == 0 && x[3] == 0 && x[4] == 0 && x[5] == 0 && x[6] == 0 && x[7] == 0) {
            // Only the DC term: the column is flat.
            for (int i = 0; i < 8; ++i) {
                work[8 * i + col] = x[0] * 4;
            }
            continue;
        }
        InversePass(x, r, int64_t(1) << (kConstBits - 3));
        for (int i = 0; i < 8; ++i) {
            work[8 * i + col] = r[i] >> (kConstBits - 2);
        }
    }
    // Rows of the workspace into the output. The extra 16 on x0 adds 16 * 8192 to every result;
    // the shift of 21 divides by the forward transform's scale as well.
    for (int row = 0; row < 8; ++row) {
        for (int i = 0; i < 8; ++i) {
            x[i] = work[8 * row + i];
        }
        x[0] += 16;
        InversePass(x, r, 0);
        for (int i = 0; i < 8; ++i) {
            int64_t v = r[i];
            if (v < 0) {
                v = 0;
            } else {
                v >>= 21;
                if (v > 255) {
                    v = 255;
                }
            }
            output[8 * row + i] = static_cast<int32_t>(v);
        }
    }
}
