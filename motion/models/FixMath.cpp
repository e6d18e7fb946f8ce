// Q15 fixed-point elementary functions on lookup tables.
#include "motion/models/FixMath.h"

#include "motion/common/ComMath.h"

#include "motion/models/FixMathTables.inc"

namespace {

constexpr int32_t kHalfPiQ15 = 51472;
constexpr int32_t kPiQ15 = 102944;
constexpr int32_t kQuarterPiQ15 = 25736;

// 2*pi, pi and pi/2 in Q25.
constexpr int32_t kFullQ25 = 210828714;
constexpr int32_t kHalfQ25 = 105414357;
constexpr int32_t kQuarterQ25 = 52707179;

double q15ToDouble(int32_t x) { return static_cast<double>(x) / 32768.0; }

// tan of r in [0, 51472] (no period reduction).
int32_t tanReduced(int32_t r) {
    // The table holds tan at steps of 1/256 radian, so r >> 7 is the step index and the low 7 bits
    // weight the next entry; at r = 44917, i = 350 and i + 1 = 351 is the table's last entry, and
    // larger r goes through double tan.
    if (r <= 44917) {
        const int32_t i = r >> 7;
        const int32_t f = r & 127;
        return (FixMathTanTable[i] * (128 - f) + FixMathTanTable[i + 1] * f) >> 7;
    }
    return FixMath_roundToI32(ComMath_tan(q15ToDouble(r)) * 32768.0);
}

}  // namespace

int32_t FixMath_roundToI32(double v) {
    // Only NaN compares unequal to itself.
    if (!(v == v)) return INT32_MIN;
    const double r = v >= 0.0 ? v + 0.5 : v - 0.5;
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

int32_t FixMath_negSat(int32_t x) { return x == INT32_MIN ? INT32_MAX : -x; }

int32_t MfEstMode5_sinQ15(int32_t x) {
    // x * 1024 wraps in 32 bits, then reduces into [0, 2*pi) in Q25.
    int32_t v = static_cast<int32_t>(static_cast<uint32_t>(x) << 10);
    v %= kFullQ25;
    if (v < 0) v += kFullQ25;
    // Folding by sin(2pi - v) = -sin v and then sin(pi - u) = sin u leaves u in [0, pi/2]; the
    // sign is put back from v at the end.
    int32_t u = v > kHalfQ25 ? kFullQ25 - v : v;
    if (u > kQuarterQ25) u = kHalfQ25 - u;
    const int32_t lo = MfEstMode5SinTable[u >> 17];
    // The entry a quarter turn on is cos(u), the sine's slope, so lo + slope * frac is a
    // first-order step from the table point, with frac the Q15 remainder below it; the index peaks
    // at 804, inside the 805 entries.
    const int32_t slope = MfEstMode5SinTable[(u + kQuarterQ25) >> 17];
    const int32_t frac = (u >> 10) & 127;
    const int32_t s = lo + ((slope * frac) >> 15) + 16;
    // Adding 16 and shifting by 5 rounds Q20 to Q15, capped at 32768.
    const int32_t r = s < 0x100020 ? (s >> 5) : 32768;
    return v > kHalfQ25 ? -r : r;
}

void FixMath_sinCosQ15(int32_t* sinOut, int32_t* cosOut, int32_t x) {
    const int32_t s = MfEstMode5_sinQ15(x);
    const int32_t c = MfEstMode5_sinQ15(static_cast<int32_t>(static_cast<uint32_t>(x) + kHalfPiQ15));
    if (sinOut) *sinOut = s;
    if (cosOut) *cosOut = c;
}

int32_t FixMath_tanQ15(int32_t x) {
    if (x < 0) return FixMath_negSat(FixMath_tanQ15(FixMath_negSat(x)));
    int32_t r = x;
    if (x > kHalfPiQ15 - 1) {
        // q = floor((x + pi/2) / pi); x = 60000 gives q = 1 and r = -42944, so the result is
        // -tan(42944).
        const int64_t q = (static_cast<int64_t>(x) + kHalfPiQ15) / kPiQ15;  // x >= 0: floor
        r = static_cast<int32_t>(static_cast<int64_t>(x) - q * kPiQ15);
    }
    // r lies in [-51472, 51471]; the odd symmetry needs no further reduction.
    if (r < 0) return FixMath_negSat(tanReduced(-r));
    return tanReduced(r);
}

int32_t FixMath_tanhQ15(int32_t x) {
    if (x < 0) return FixMath_negSat(FixMath_tanhQ15(FixMath_negSat(x)));
    // Inputs of 4.0 and up use double tanh; below it, x >> 9 indexes steps of 1/64 and reaches at
    // most 255.
    if (x >= 131072) return FixMath_roundToI32(ComMath_tanh(q15ToDouble(x)) * 32768.0);
    const int32_t i = x >> 9;
    const int32_t f = x & 511;
    return (FixMathTanhTable[i] * (512 - f) + FixMathTanhTable[i + 1] * f) >> 9;
}

int32_t FixMath_asinQ15(int32_t x) {
    if (x < 0) return FixMath_negSat(FixMath_asinQ15(FixMath_negSat(x)));
    // The three tables get finer towards 1.0, where asin steepens: the fine one in steps of 8 up
    // to 32750, then one entry per value up to 32768.
    if (x < 32000) {
        const int32_t i = x >> 7;
        const int32_t f = x & 127;
        return (FixMathAsinTable[i] * (128 - f) + FixMathAsinTable[i + 1] * f) >> 7;
    }
    if (x < 32750) {
        const int32_t d = x - 32000;
        const int32_t i = d >> 3;
        const int32_t f = d & 7;
        return (FixMathAsinFineTable[i] * (8 - f) + FixMathAsinFineTable[i + 1] * f) >> 3;
    }
    if (x <= 32768) return FixMathAsinEndTable[x - 32750];
    return kHalfPiQ15;
}

int32_t FixMath_atan2Q15(int32_t y, int32_t x) {
    if (x < 0) {
        const int32_t base = y < 0 ? -kPiQ15 : kPiQ15;
        // For x < 0 the angle is pi - atan2(y, |x|) above the axis and -pi - atan2(y, |x|) below
        // it.
        return base - FixMath_atan2Q15(y, FixMath_negSat(x));
    }
    int32_t a = y < 0 ? FixMath_negSat(y) : y;
    // Halving both below 32768 keeps (x - a) * 32768 inside 32 bits.
    while (x >= 32768 || a >= 32768) {
        x >>= 1;
        a >>= 1;
    }
    if (a == 0) return 0;
    if (x == 0) return y < 0 ? -kHalfPiQ15 : kHalfPiQ15;
    // The first guess is linear in (x - a) / (x + a), exact at 0, pi/4 and pi/2.
    int64_t theta = kQuarterPiQ15 - ((((x - a) * 32768) / (x + a)) * kQuarterPiQ15 >> 15);
    for (int step = 0; step < 3; ++step) {
        const int32_t th = static_cast<int32_t>(theta);
        const int64_t c = MfEstMode5_sinQ15(static_cast<int32_t>(static_cast<uint32_t>(th) + kHalfPiQ15));
        const int64_t t = FixMath_tanQ15(th);
        const int64_t e = static_cast<int64_t>(a) * 32768 - static_cast<int64_t>(x) * t;
        // Newton steps on x tan(theta) = a: the error is divided by its derivative x /
        // cos^2(theta).
        theta += (((e * c) >> 15) * c >> 15) / x;
    }
    const int32_t res = static_cast<int32_t>(theta);
    return y < 0 ? -res : res;
}

int32_t FixMath_logQ15(int32_t x) {
    // The unsigned test holds only for 256 <= x < 163712, so the indices 2..1279 stay in the table
    // and entry 0 is never read.
    if (((static_cast<uint32_t>(x) - 256u) >> 7) < 1277u) {
        const int32_t i = x >> 7;
        const int32_t f = x & 127;
        return (FixMathLogTable[i] * (128 - f) + FixMathLogTable[i + 1] * f) >> 7;
    }
    return FixMath_roundToI32(ComMath_log(q15ToDouble(x)) * 32768.0);
}

uint32_t FixMath_isqrt(uint32_t x) {
    if (x < 2) return x;
    uint32_t g = 1;
    uint32_t h = x;
    // Doubling g and halving h until they cross gives a guess at or above the root; for x = 10 it
    // yields 4, then the Newton loop stops at 3, the floor of the root.
    while (g < h) {
        g <<= 1;
        h >>= 1;
    }
    uint32_t p;
    do {
        p = g;
        g = (x / p + p) >> 1;
    } while (g < p);
    return p;
}
