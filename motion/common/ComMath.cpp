// Every operation below is one separately rounded binary64 operation (the build disables
// contraction into fused multiply-add); polynomials are evaluated by Horner's rule from the
// highest coefficient down.
#include "motion/common/ComMath.h"

#include <string.h>

namespace {

inline uint64_t bitsOf(double x) {
    uint64_t b;
    // memcpy moves the 8 bytes without breaking the aliasing rules that a pointer cast would.
    memcpy(&b, &x, 8);
    return b;
}
inline double fromBits(uint64_t b) {
    double x;
    memcpy(&x, &b, 8);
    return x;
}

// The coefficient tables are kept as raw bit patterns, highest degree first as horner expects;
// expCore uses kP, logCore kQ, cosCore kC and atan kA.
const uint64_t kP[11] = {  // p10 .. p0
    0x3e457d3d6ee0b939ull, 0x3e7952f0d2491fd0ull, 0x3eb65836e59dc8c3ull, 0x3eeff80ef1580f90ull,
    0x3f2430b9e07c80a2ull, 0x3f55d87e23a1a46dull, 0x3f83b2ab7bece61dull, 0x3fac6b08d6a26a5dull,
    0x3fcebfbdff845acbull, 0x3fe62e42fefa3763ull, 0x3ff0000000000001ull};
const uint64_t kQ[8] = {  // q7 .. q0
    0x3fcb59cb1e904d7aull, 0x3fcc46d100b89fbbull, 0x3fd0ca165a637d94ull, 0x3fd484afb5f5cfacull,
    0x3fda61762d6dade0ull, 0x3fe2776c50ee3710ull, 0x3feec709dc3a047eull, 0x40071547652b82feull};
const uint64_t kC[10] = {  // c9 .. c0
    0xbca5ca4196cd48a4ull, 0x3d2ae433112b35b4ull, 0xbda93969cb0958cfull, 0x3e21eed8dcf14417ull,
    0xbe927e4fb74f59b4ull, 0x3efa01a01a013316ull, 0xbf56c16c16c16b71ull, 0x3fa5555555555554ull,
    0xbfe0000000000000ull, 0x3ff0000000000000ull};
const uint64_t kA[20] = {  // a19 .. a0
    0xbeedfb29fb46008dull, 0x3f258a715e48989aull, 0xbf4d66eeb6a46757ull, 0x3f697fa0f89f9128ull,
    0xbf7fce007a23c412ull, 0x3f8ebcb56a16c4c3ull, 0xbf985858dfc8f308ull, 0x3fa09aac4cdd8da5ull,
    0xbfa46fb296dd7b26ull, 0x3fa7ae92904a640eull, 0xbfaabb71d27bca39ull, 0x3fae10b0db6a2b16ull,
    0xbfb10fcb0852bde8ull, 0x3fb3b10c00f37a47ull, 0xbfb745cc6eaff589ull, 0x3fbc71c6bb1a104full,
    0xbfc249248fd130f0ull, 0x3fc999999985ed36ull, 0xbfd5555555552bbeull, 0x3fefffffffffffddull};

const double LOG2_E = 1.4426950408889634;
const double LN_2 = 0.6931471805599453;
const double TWO_LOG2_E = 2.8853900817779268;
const double PI = 3.141592653589793;
const double TWO_PI = 6.283185307179586;
const double HALF_PI = 1.5707963267948966;
const double QUARTER_PI = 0.7853981633974483;

// For c = {a, b, d} and n = 3 the result is ((a x) + b) x + d, each multiply and add rounded on
// its own.
double horner(const uint64_t* c, int n, double x) {
    double r = fromBits(c[0]);
    for (int i = 1; i < n; ++i) {
        r = r * x;
        r = r + fromBits(c[i]);
    }
    return r;
}

// Conversion toward zero to int32 that saturates; NaN gives 0.
int32_t toInt32Sat(double t) {
    // Only NaN compares unequal to itself.
    if (t != t) return 0;
    if (t >= 2147483647.0) return 2147483647;
    if (t <= -2147483648.0) return static_cast<int32_t>(-2147483647 - 1);
    return static_cast<int32_t>(t);
}

double fabsBits(double x) { return fromBits(bitsOf(x) & 0x7fffffffffffffffull); }
bool signBit(double x) { return (bitsOf(x) >> 63) != 0; }

// Infinity and NaN give a quiet NaN. |x| is brought into [0, PI] by subtracting ceil((a - PI) /
// 2PI) multiples of 2PI and taking the magnitude again; a = 7 gives q = 0.614, n = 1 and a =
// 0.7168.
double cosCore(double x) {
    uint64_t b = bitsOf(x);
    if (((b >> 52) & 0x7ff) == 0x7ff) return fromBits(0x7ff8000000000000ull);
    double a = fabsBits(x);
    while (a > PI) {
        double q = (a + (-PI)) / TWO_PI;
        double n = ComMath_ceil(q);
        double prod = n * (-TWO_PI);
        a = fabsBits(a + prod);
    }
    double t, sign;
    // cos(PI - a) = -cos(a) folds [PI/2, PI] onto [0, PI/2], so the polynomial in t^2 sees only
    // small arguments.
    if (a > HALF_PI) {
        t = PI - a;
        sign = -1.0;
    } else {
        t = a;
        sign = 1.0;
    }
    double z = t * t;
    return sign * horner(kC, 10, z);
}

}  // namespace

double ComMath_expCore(double t) {
    // Results from t <= -1075 are 0, between -1075 and -1074 the smallest subnormal, and from 1024
    // up +infinity.
    if (t <= -1074.0 || t >= 1024.0) {
        if (t <= -1075.0) return 0.0;
        if (t < 0) return fromBits(1);
        return fromBits(0x7ff0000000000000ull);
    }
    int32_t n = toInt32Sat(t);
    // Truncation plus this step gives the floor: t = -2.5 truncates to -2, which exceeds t, so n =
    // -3.
    if (static_cast<double>(n) > t) n = n - 1;
    double s;
    // 2^n is built directly in the bits: an exponent field for n >= -1022, a single subnormal bit
    // otherwise, so n = -1074 gives bit 0.
    if (n + 1023 >= 1) {
        s = fromBits(static_cast<uint64_t>(n + 1023) << 52);
    } else {
        s = fromBits(1ull << (n + 1074));
    }
    // An integer t returns the exact power with no polynomial.
    if (static_cast<double>(n) == t) return s;
    double f = t - static_cast<double>(n);
    // f lies in [0, 1); the polynomial gives 2^f and scaling by s gives 2^t.
    return horner(kP, 11, f) * s;
}

double ComMath_logCore(double x) {
    uint64_t b = bitsOf(x);
    uint32_t e = static_cast<uint32_t>((b >> 52) & 0x7ff);
    // Positive infinity and positive NaN return x; negative ones come back with the quiet bit set.
    if (e == 0x7ff) {
        if (!(b >> 63)) return x;
        return fromBits(b | 0x0008000000000000ull);
    }
    // Zero of either sign gives -infinity and any other negative gives NaN.
    if ((b & 0x7fffffffffffffffull) == 0) return fromBits(0xfff0000000000000ull);
    if (b >> 63) return fromBits(0xfff8000000000000ull);
    int32_t k;
    uint64_t mant;
    if (e != 0) {
        k = static_cast<int32_t>(e) - 1023;
        mant = b & 0x000fffffffffffffull;
    } else {
        uint64_t m = b & 0x000fffffffffffffull;
        // Subnormals are normalised: the lone bit of the smallest subnormal has hb = 0, so k =
        // -1074 and mant = 0, which is exactly 2^-1074.
        int hb = 63 - __builtin_clzll(m);
        k = hb - 1074;
        mant = (m << (52 - hb)) & 0x000fffffffffffffull;
    }
    uint64_t mb = mant | (1023ull << 52);
    uint32_t hi = static_cast<uint32_t>(mb >> 32);
    uint32_t lo = static_cast<uint32_t>(mb);
    // Mantissas at or above this bit pattern are halved, exponent 1022 instead of 1023, and k is
    // raised by one, keeping m near 1 so that s stays small.
    if (hi > 0x3ff6a09eu || (hi == 0x3ff6a09eu && lo >= 0x667f3bcdu)) {
        k = k + 1;
        mb = mant | (1022ull << 52);
    }
    double m = fromBits(mb);
    // The polynomial in z = s^2, multiplied by s, gives log2 of m; adding k gives log2 x.
    double s = (m - 1.0) / (m + 1.0);
    double z = s * s;
    return s * horner(kQ, 8, z) + static_cast<double>(k);
}

double ComMath_ceil(double x) {
    uint64_t b = bitsOf(x);
    int32_t k = static_cast<int32_t>((b >> 52) & 0x7ff) - 1023;
    // k > 51 covers values with no fractional bits and also infinity and NaN, which return
    // unchanged.
    if (k > 51) return x;
    bool neg = (b >> 63) != 0;
    if (k < 0) {
        // |x| < 1: a positive nonzero value rounds up to 1, anything else to a zero of its own
        // sign, so -0.3 gives -0.0.
        if (!neg && (b & 0x7fffffffffffffffull) != 0) return 1.0;
        return fromBits(b & 0x8000000000000000ull);
    }
    uint64_t M = 0x000fffffffffffffull >> k;
    if ((b & M) == 0) return x;
    // M masks the fractional bits; adding it carries into the integer part. 2.5 has k = 1, and its
    // bits plus M, masked, give 3.0.
    if (!neg) b += M;
    return fromBits(b & ~M);
}

double ComMath_floor(double x) {
    uint64_t b = bitsOf(x);
    int32_t k = static_cast<int32_t>((b >> 52) & 0x7ff) - 1023;
    if (k > 51) return x;
    bool neg = (b >> 63) != 0;
    if (k < 0) {
        // Mirror of ceil: -0.3 gives -1 and 0.3 gives +0.
        if (neg && (b & 0x7fffffffffffffffull) != 0) return -1.0;
        return fromBits(b & 0x8000000000000000ull);
    }
    uint64_t M = 0x000fffffffffffffull >> k;
    if ((b & M) == 0) return x;
    if (neg) b += M;
    return fromBits(b & ~M);
}

double ComMath_round(double x) {
    // Halves round away from zero: 2.5 gives floor(3.0) = 3 and -2.5 gives ceil(-3.0) = -3.
    if (x < 0) return ComMath_ceil(x + (-0.5));
    return ComMath_floor(x + 0.5);
}

double ComMath_exp2(double x) { return ComMath_expCore(x); }
double ComMath_log2(double x) { return ComMath_logCore(x); }
// Each of pow, exp, log and sqrt is composed from the two base-2 cores: e^x = 2^(x log2 e), ln x =
// log2 x times ln 2 and sqrt x = 2^(log2 x / 2).
double ComMath_pow(double x, double y) { return ComMath_expCore(ComMath_logCore(x) * y); }
double ComMath_exp(double x) { return ComMath_expCore(x * LOG2_E); }
double ComMath_log(double x) { return ComMath_logCore(x) * LN_2; }
double ComMath_sqrt(double x) { return ComMath_expCore(ComMath_logCore(x) * 0.5); }

double ComMath_cbrt(double x) {
    // logCore gives NaN for negatives, so a negative root is taken on -x and its sign restored.
    if (x < 0) return -(ComMath_expCore(ComMath_logCore(-x) / 3.0));
    return ComMath_expCore(ComMath_logCore(x) / 3.0);
}

double ComMath_hypot(double x, double y) {
    const double inf = fromBits(0x7ff0000000000000ull);
    // Infinity in either argument wins, even against NaN.
    if (fabsBits(x) == inf || fabsBits(y) == inf) return inf;
    if (x == 0 && y == 0) return 0.0;
    double ax = fabsBits(x), ay = fabsBits(y);
    // The smaller magnitude is divided by the larger, keeping r^2 + 1 small; x = 3, y = 4 gives r
    // = 0.75 and 4 x sqrt(1.5625) = 5.
    if (ax < ay) {
        double r = x / y;
        return ay * ComMath_sqrt(r * r + 1.0);
    }
    double r = y / x;
    return ax * ComMath_sqrt(r * r + 1.0);
}

double ComMath_ulp(double x) {
    uint64_t b = bitsOf(x);
    uint32_t e = static_cast<uint32_t>((b >> 52) & 0x7ff);
    if (e == 0x7ff) return fabsBits(x);
    // The spacing of doubles at x: for normals an exponent field of e - 52, so 1.0 gives 2^-52;
    // smaller fields give a subnormal bit, and field 0 the smallest subnormal.
    if (e > 52) return fromBits(static_cast<uint64_t>(e - 52) << 52);
    if (e >= 1) return fromBits(1ull << (e - 1));
    return fromBits(1);
}

double ComMath_cos(double x) { return cosCore(x); }
// sin x = cos(x - PI/2), and tan is the ratio of the two.
double ComMath_sin(double x) { return cosCore(x + (-HALF_PI)); }
double ComMath_tan(double x) { return cosCore(x + (-HALF_PI)) / cosCore(x); }

double ComMath_atan(double x) {
    double ax = fabsBits(x);
    // For |x| > 1, atan x = ±PI/2 + atan(-1/x), which keeps the polynomial argument in [-1, 1].
    double t = ax > 1.0 ? -1.0 / x : x;
    double z = t * t;
    double r = t * horner(kA, 20, z);
    if (ax > 1.0) r = signBit(x) ? r + (-HALF_PI) : r + HALF_PI;
    return r;
}

double ComMath_atan2(double y, double x) {
    double r;
    if (y == 0 && x == 0) {
        // Both zero: the angle is 0 or PI from the sign of x, then negated for a negative y, so
        // atan2(-0, -0) = -PI.
        r = signBit(x) ? PI - 0 : 0.0;
        return signBit(y) ? -r : r;
    }
    double ax = fabsBits(x), ay = fabsBits(y);
    // The first-quadrant angle comes from the magnitudes, always dividing the smaller by the
    // larger; the signs then reflect it into its quadrant.
    if (ax == ay)
        r = QUARTER_PI;
    else if (ax < ay)
        r = HALF_PI - ComMath_atan(ax / ay);
    else
        r = ComMath_atan(ay / ax);
    if (signBit(x)) r = PI - r;
    if (signBit(y)) r = -r;
    return r;
}

// Half-angle form: asin x = 2 atan2(x, 1 + sqrt(1 - x^2)), and acos is PI/2 minus that.
double ComMath_asin(double x) { return 2 * ComMath_atan2(x, ComMath_sqrt(1 - x * x) + 1); }
double ComMath_acos(double x) { return HALF_PI - 2 * ComMath_atan2(x, ComMath_sqrt(1 - x * x) + 1); }

double ComMath_sinh(double x) {
    double t = x * LOG2_E;
    // Subtracting 1 from the exponent halves each power, so the results are e^x/2 and e^-x/2.
    double A = ComMath_expCore(t + (-1.0));
    double B = ComMath_expCore(-1.0 - t);
    return A - B;
}

double ComMath_cosh(double x) {
    double t = x * LOG2_E;
    double A = ComMath_expCore(t + (-1.0));
    double B = ComMath_expCore(-1.0 - t);
    return A + B;
}

double ComMath_tanh(double x) {
    double t = x * TWO_LOG2_E;
    // Where 2^t overflows the quotient would be inf/inf: the function has reached +1 there.
    if (t >= 1024.0) return 1.0;
    // w = e^(2x), and tanh = (w - 1) / (w + 1).
    double w = ComMath_expCore(t);
    return (w + (-1.0)) / (w + 1.0);
}

int32_t ComMath_isqrt(int32_t n) {
    if (n <= 0) return 0;  // negative arguments have no integer square root: 0
    int32_t g = 1;
    if (n >= 2) {
        int32_t m = n;
        // Doubling g while halving m gives a start at or above the root, so Newton's steps fall
        // toward it; n = 10 starts at 4.
        while (g < m) {
            g = g * 2;
            m = m >> 1;
        }
    }
    int32_t x;
    do {
        x = g;
        g = (n / x + x) >> 1;
    } while (g < x);
    return x;
}
