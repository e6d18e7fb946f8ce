/*
 * Arithmetic on binary64 bit patterns using only integer operations: values are split into sign,
 * exponent field and significand with the hidden bit, worked on and repacked by make. sig always
 * adds the hidden bit, so an exponent field of 0 is read as a normal number. Mixed-sign add and
 * sub hand off to each other; mul and div round significands to 32 bits and repack through
 * packProduct and packQuotient, where underflow gives +0 and overflow the signed
 * COM_SOFTDOUBLE_ERROR pattern. exp steps whole units with a constant for e and sums a series, log
 * refines with Newton's method over exp, sqrt uses Newton's method, and cos reduces by multiples
 * of 2 PI and folds quadrants; sin goes through cos.
 */
#include "motion/common/ComSoftDouble.h"

namespace {

const uint64_t SIGN = 0x8000000000000000ull;
const uint64_t MANT = 0x000fffffffffffffull;
const uint64_t HIDDEN = 0x0010000000000000ull;
const uint64_t ONE = 0x3ff0000000000000ull;
const uint64_t TWO = 0x4000000000000000ull;
const uint64_t INF = 0x7ff0000000000000ull;

inline uint32_t expo(uint64_t x) { return static_cast<uint32_t>((x >> 52) & 0x7ff); }
inline uint64_t sig(uint64_t x) { return (x & MANT) | HIDDEN; }
inline uint64_t sgn(uint64_t x) { return x & SIGN; }
inline bool isZero(uint64_t x) { return (x & ~SIGN) == 0; }
inline bool isInf(uint64_t x) { return (x & ~SIGN) == INF; }
inline bool isNan(uint64_t x) { return expo(x) == 0x7ff && (x & MANT) != 0; }
// The mantissa is masked, so callers may pass a significand with its hidden bit, or a whole word
// as sqrt does.
inline uint64_t make(uint64_t s, uint64_t e, uint64_t m) { return s | (e << 52) | (m & MANT); }
// Shifts of 64 or more give 0 instead of the undefined native shift.
inline uint64_t shr(uint64_t v, uint32_t n) { return n >= 64 ? 0 : v >> n; }
inline uint64_t shl(uint64_t v, uint32_t n) { return n >= 64 ? 0 : v << n; }
// __builtin_clzll is undefined for 0; the callers here test for zero first.
inline int hibit(uint64_t v) { return 63 - __builtin_clzll(v); }

uint64_t fromMagnitude(uint64_t mag, bool neg) {
    if (mag == 0) return 0;
    int p = hibit(mag);
    // Exact up to 2^53; larger magnitudes lose their low bits to the right shift. mag = 5 gives p
    // = 2, field 1025 and 5.0.
    uint64_t m = p < 52 ? (mag << (52 - p)) : (mag >> (p - 52));
    return make(neg ? SIGN : 0, static_cast<uint64_t>(p + 1023), m);
}

// Magnitude truncated toward zero, as the significand shifted by the exponent.
uint64_t magnitudeOf(uint64_t x) {
    uint32_t e = expo(x);
    uint64_t M = sig(x);
    if (e < 1075) {
        uint32_t sh = 1075 - e;
        // Caps keep the shift below 64, and a zero input, field 0, shifts its hidden bit out to 0.
        if (sh > 63) sh = 63;
        return M >> sh;
    }
    uint32_t sh = e - 1075;
    if (sh > 63) sh = 63;
    return M << sh;
}

// e = 2.718281828... as the 32-bit significand used in place of the rounded second significand.
const uint64_t E_SIG32 = 0xadf85459ull;
// Only the exponent field of this pattern is used, as the exponent for the 32-bit significand.
const uint64_t E_DOUBLE = 0x4005bf0a8b145769ull;

// A double of sign s from the product P of two 32-bit significands whose exponents sum to E;
// underflow gives 0, overflow the error value.
uint64_t packProduct(uint64_t s, int64_t E, uint64_t P) {
    int64_t E2;
    uint64_t m;
    // Two significands rounded to 32 bits multiply to P in [2^62, 2^64). 1.0 x 1.0 gives P = 2^62,
    // the lower branch, field 2046 - 1023 = 1023 and mantissa 2^52, which masks to 1.0.
    if (P == 0) {
        E2 = E - 1021;
        m = 0;
    } else if (P >= (1ull << 63)) {
        E2 = E - 1022;
        m = (P + 1024) >> 11;
    } else {
        E2 = E - 1023;
        m = (P + 512) >> 10;
    }
    if (E2 < 1) return 0;
    if (E2 >= 2047) return s | COM_SOFTDOUBLE_ERROR;
    return make(s, static_cast<uint64_t>(E2), m);
}

// A double of sign s from the quotient Q of a significand by a 32-bit one, the exponents
// differing by D; underflow gives 0, overflow the error value.
uint64_t packQuotient(uint64_t s, int64_t D, uint64_t Q) {
    int64_t E2;
    uint64_t m;
    // Q = (sig << 11) / b32 lies between about 2^31 and 2^33: 1.0 / 1.0 gives 2^63 / 2^31 = 2^32,
    // the upper branch, field 1023 and mantissa 0.
    if (Q > 0xffffffffull) {
        E2 = 1023 + D;
        m = Q << 20;
    } else {
        E2 = 1022 + D;
        m = Q << 21;
    }
    if (E2 < 0) return 0;
    if (E2 > 2046) return s | COM_SOFTDOUBLE_ERROR;
    return make(s, static_cast<uint64_t>(E2), m);
}

// Multiplies a by a constant given as a 32-bit significand and an exponent field; divBySig32
// divides. Zero comes back as +0.
uint64_t mulBySig32(uint64_t a, uint64_t bSig32, uint32_t eb) {
    uint64_t s = sgn(a);
    if (isInf(a)) return s | INF;
    if (isNan(a)) return s | COM_SOFTDOUBLE_ERROR;
    if (isZero(a)) return 0;
    int64_t E = static_cast<int64_t>(expo(a)) + eb;
    uint64_t P = ((sig(a) + (1ull << 20)) >> 21) * bSig32;
    return packProduct(s, E, P);
}

uint64_t divBySig32(uint64_t a, uint64_t bSig32, uint32_t eb) {
    uint64_t s = sgn(a);
    if (isInf(a)) return s | INF;
    if (isNan(a)) return s | COM_SOFTDOUBLE_ERROR;
    if (isZero(a)) return 0;
    uint64_t Q = (sig(a) << 11) / bSig32;
    return packQuotient(s, static_cast<int64_t>(expo(a)) - eb, Q);
}

}  // namespace

ComSoftDouble ComSoftDouble_fromInt32(int32_t v) {
    bool neg = v < 0;
    // Widening before negation keeps INT32_MIN, whose magnitude 2^31 has no int32 form.
    uint64_t mag = neg ? static_cast<uint64_t>(-static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
    return fromMagnitude(mag, neg);
}
ComSoftDouble ComSoftDouble_fromUInt32(uint32_t v) { return fromMagnitude(v, false); }
ComSoftDouble ComSoftDouble_fromInt64(int64_t v) {
    bool neg = v < 0;
    // Two's complement in unsigned gives INT64_MIN the magnitude 2^63.
    uint64_t mag = neg ? (~static_cast<uint64_t>(v) + 1u) : static_cast<uint64_t>(v);
    return fromMagnitude(mag, neg);
}
ComSoftDouble ComSoftDouble_fromUInt64(uint64_t v) { return fromMagnitude(v, false); }

int32_t ComSoftDouble_toInt32(ComSoftDouble x) {
    uint32_t e = expo(x);
    // Truncates toward zero; above field 1075 no left shift is done, so only the significand's low
    // 32 bits remain. -2.5 has field 1024 and shift 51, giving 2 and then -2.
    uint32_t sh = e <= 1075 ? 1075 - e : 0;
    if (sh > 63) sh = 63;
    uint32_t v = static_cast<uint32_t>(sig(x) >> sh);
    if (sgn(x)) v = 0u - v;
    return static_cast<int32_t>(v);
}
uint32_t ComSoftDouble_toUInt32(ComSoftDouble x) {
    uint32_t e = expo(x);
    uint32_t sh = e <= 1075 ? 1075 - e : 0;
    if (sh > 63) sh = 63;
    return static_cast<uint32_t>(sig(x) >> sh);
}
int64_t ComSoftDouble_toInt64(ComSoftDouble x) {
    uint64_t v = magnitudeOf(x);
    if (sgn(x)) v = 0ull - v;
    return static_cast<int64_t>(v);
}
uint64_t ComSoftDouble_toUInt64(ComSoftDouble x) { return magnitudeOf(x); }

ComSoftDouble ComSoftDouble_fromQ15(int32_t v) {
    uint64_t d = ComSoftDouble_fromInt32(v);
    if (d == 0) return 0;
    // Dividing by 32768 is done by lowering the field by 15: 16384 gives 0.5, and results below
    // field 1 give 0.
    int32_t e = static_cast<int32_t>(expo(d)) - 15;
    if (e < 1) return 0;
    return (d & ~(0x7ffull << 52)) | (static_cast<uint64_t>(e) << 52);
}

int32_t ComSoftDouble_toQ15(ComSoftDouble x) {
    uint32_t e = expo(x);
    // The field is raised by 15 before truncation, so 0.5 gives shift 38 and 16384; from field
    // 2032 up a fixed significand replaces x's.
    uint32_t e2 = e + 15 > 2047 ? 2047 : e + 15;
    uint64_t M = e >= 2032 ? HIDDEN + 1 : sig(x);
    uint32_t sh = e2 <= 1075 ? 1075 - e2 : 0;
    if (sh > 63) sh = 63;
    uint32_t v = static_cast<uint32_t>(M >> sh);
    if (sgn(x)) v = 0u - v;
    return static_cast<int32_t>(v);
}

ComSoftDouble ComSoftDouble_add(ComSoftDouble a, ComSoftDouble b) {
    // Mixed signs are handed to sub with b negated, which arrives with equal signs, so the two
    // never bounce back and forth.
    if (sgn(a) != sgn(b)) return ComSoftDouble_sub(a, b ^ SIGN);
    uint64_t s = sgn(a);
    // Infinity is tested before NaN, so infinity plus NaN is infinity.
    if (isInf(a) || isInf(b)) return s | INF;
    if (isNan(a) || isNan(b)) return s | COM_SOFTDOUBLE_ERROR;
    if (isZero(a)) return b;
    if (isZero(b)) return a;
    uint32_t ea = expo(a), eb = expo(b);
    uint64_t Ma = sig(a), Mb = sig(b);
    bool aLarger = ea > eb || (ea == eb && Ma >= Mb);
    uint32_t eL = aLarger ? ea : eb, eS = aLarger ? eb : ea;
    uint64_t ML = aLarger ? Ma : Mb, MS = aLarger ? Mb : Ma;
    uint32_t d = eL - eS;
    // The smaller magnitude is shifted right by the exponent gap, dropping its low bits.
    uint64_t sum = ML + shr(MS, d > 63 ? 63 : d);
    // A carry into bit 53 halves the sum with rounding and raises the field: 1.5 + 1.5 sums to 3 x
    // 2^52, giving field 1024 and 3.0; a sum already at field 2046 gives the error.
    if (sum < (1ull << 53)) return make(s, eL, sum);
    if (eL <= 2045) return make(s, eL + 1, (sum + 1) >> 1);
    return s | COM_SOFTDOUBLE_ERROR;
}

ComSoftDouble ComSoftDouble_sub(ComSoftDouble a, ComSoftDouble b) {
    if (sgn(a) != sgn(b)) return ComSoftDouble_add(a, b ^ SIGN);
    if (isInf(a) || isInf(b)) return sgn(a) | INF;
    if (isNan(a) || isNan(b)) return sgn(a) | COM_SOFTDOUBLE_ERROR;
    // 0 - b is b with its sign flipped.
    if (isZero(a)) return b ^ SIGN;
    if (isZero(b)) return a;
    uint32_t ea = expo(a), eb = expo(b);
    uint64_t Ma = sig(a), Mb = sig(b);
    uint32_t eB, eS;
    uint64_t MB, MS, rs;
    // B is the larger magnitude; when b is larger the result takes the opposite of b's sign.
    if (ea > eb || (ea == eb && Ma >= Mb)) {
        eB = ea; eS = eb; MB = Ma; MS = Mb; rs = sgn(a);
    } else {
        eB = eb; eS = ea; MB = Mb; MS = Ma; rs = sgn(b) ^ SIGN;
    }
    int32_t d = static_cast<int32_t>(eB) - static_cast<int32_t>(eS) - 11;
    // MB gets 11 guard bits and MS is aligned to it, shifted left by 11 minus the exponent gap
    // when the gap is at most 11, right otherwise.
    uint64_t sub = d < 1 ? shl(MS, static_cast<uint32_t>(-d)) : shr(MS, d > 63 ? 63u : static_cast<uint32_t>(d));
    uint64_t D = (MB << 11) - sub;
    if (D == 0) return 0;
    int p = hibit(D);
    // The top bit of D sets the exponent: 3.0 - 1.0 gives D = 2^63, p = 63, field 1024 and 2.0.
    int32_t E = static_cast<int32_t>(eB) + p - 63;
    if (E < 0) return 0;
    uint64_t m = p < 52 ? (D << (52 - p)) : (D >> (p - 52));
    return make(rs, static_cast<uint64_t>(E), m);
}

ComSoftDouble ComSoftDouble_mul(ComSoftDouble a, ComSoftDouble b) {
    uint64_t s = sgn(a) ^ sgn(b);
    if (isInf(a) || isInf(b)) return s | INF;
    if (isNan(a) || isNan(b)) return s | COM_SOFTDOUBLE_ERROR;
    // Any zero product is +0 whatever the signs.
    if (isZero(a) || isZero(b)) return 0;
    int64_t E = static_cast<int64_t>(expo(a)) + expo(b);
    // Each significand is rounded to its top 32 bits before the 64-bit multiply.
    uint64_t P = ((sig(a) + (1ull << 20)) >> 21) * ((sig(b) + (1ull << 20)) >> 21);
    return packProduct(s, E, P);
}

ComSoftDouble ComSoftDouble_div(ComSoftDouble a, ComSoftDouble b) {
    uint64_t s = sgn(a) ^ sgn(b);
    if (isInf(a) || isInf(b)) return s | INF;
    if (isNan(a) || isNan(b)) return s | COM_SOFTDOUBLE_ERROR;
    // Division by zero, 0/0 included, gives infinity with the combined sign.
    if (isZero(b)) return s | INF;
    if (isZero(a)) return 0;
    uint64_t Q = (sig(a) << 11) / ((sig(b) + (1ull << 20)) >> 21);
    return packQuotient(s, static_cast<int64_t>(expo(a)) - expo(b), Q);
}

// Returns 1 when a orders below b, by sign, then exponent field, then significand, and 0
// otherwise, equal values included; signs come first, so -0 is below +0.
int32_t ComSoftDouble_compare(ComSoftDouble a, ComSoftDouble b) {
    bool na = sgn(a) != 0, nb = sgn(b) != 0;
    if (!na && nb) return 0;
    if (na && !nb) return 1;
    uint32_t ea = expo(a), eb = expo(b);
    uint64_t Ma = sig(a), Mb = sig(b);
    if (!na) {
        if (ea < eb) return 1;
        if (ea > eb) return 0;
        return Ma < Mb ? 1 : 0;
    }
    if (ea > eb) return 1;
    if (ea < eb) return 0;
    return Ma > Mb ? 1 : 0;
}

ComSoftDouble ComSoftDouble_ldexp(ComSoftDouble x, int32_t n) {
    int64_t E = static_cast<int64_t>(expo(x)) + n;
    // The exponent field alone moves; below field 1 the result is 0, and from 2047 up the signed
    // error pattern.
    if (E < 1) return 0;
    if (E >= 2047) return sgn(x) | COM_SOFTDOUBLE_ERROR;
    return (x & ~(0x7ffull << 52)) | (static_cast<uint64_t>(E) << 52);
}

ComSoftDouble ComSoftDouble_sqrt(ComSoftDouble x) {
    // Any set sign bit, -0 included, gives the -infinity pattern.
    if (sgn(x)) return 0xfff0000000000000ull;
    if (isZero(x)) return 0;
    uint32_t e = expo(x);
    // The start halves the exponent and keeps x's mantissa: x = 4 has field 1025 and starts at
    // field 1024, exactly 2.0.
    uint64_t y = make(0, ((e + 1) >> 1) + 511, x);
    uint64_t y2 = y;
    for (int i = 0; i < 16; ++i) {
        uint32_t ey = expo(y);
        // y/2 by lowering the field, or 0 at the bottom of the range; the step is y/2 + x/(2y), at
        // most 16 times, stopping when y stops changing.
        uint64_t h = ey > 1 ? make(sgn(y), ey - 1, y) : 0;
        y2 = ComSoftDouble_add(h, ComSoftDouble_div(x, ComSoftDouble_mul(TWO, y)));
        if (y2 == y) break;
        y = y2;
    }
    return y2;
}

ComSoftDouble ComSoftDouble_exp(ComSoftDouble x) {
    // x > 710 -> error pattern; x < -708 -> +0.
    const uint64_t K710 = 0x4086300000000000ull, K708 = 0xc086200000000000ull;
    if (isNan(x)) return COM_SOFTDOUBLE_ERROR;
    // compare(K710, x) is 710 < x; the next line tests x < -708.
    if (!sgn(x) && ComSoftDouble_compare(K710, x)) return COM_SOFTDOUBLE_ERROR;
    if (sgn(x) && ComSoftDouble_compare(x, K708)) return 0;
    uint64_t r = ONE;
    if (!sgn(x)) {
        // Each whole unit above 1 multiplies r by e: 2.5 gives r = e^2 and x = 0.5. Negatives
        // divide by e until x is no longer negative.
        while (ComSoftDouble_compare(ONE, x)) {
            r = mulBySig32(r, E_SIG32, expo(E_DOUBLE));
            x = ComSoftDouble_sub(x, ONE);
        }
    } else {
        do {
            r = divBySig32(r, E_SIG32, expo(E_DOUBLE));
            x = ComSoftDouble_add(x, ONE);
        } while (sgn(x));
    }
    uint64_t S = ONE, pw = ONE, fact = ONE;
    // Taylor terms up to x^7/7! for the remaining fraction, then scaled by r.
    for (int k = 1; k <= 7; ++k) {
        pw = ComSoftDouble_mul(pw, x);
        fact = ComSoftDouble_mul(fact, ComSoftDouble_fromInt32(k));
        S = ComSoftDouble_add(S, ComSoftDouble_div(pw, fact));
    }
    return ComSoftDouble_mul(r, S);
}

ComSoftDouble ComSoftDouble_log(ComSoftDouble x) {
    // Zero, negative and non-finite arguments have no logarithm here: the error pattern.
    if (isZero(x) || sgn(x) || expo(x) == 0x7ff) return COM_SOFTDOUBLE_ERROR;
    uint64_t x0 = x;
    uint64_t y = ONE;
    // Dividing by e while e < x, and below multiplying while x < 1, counts whole units into y: x0
    // = 10 gives y = 3. Eight Newton steps y - 1 + x0 e^-y then solve e^y = x0.
    while (ComSoftDouble_compare(E_DOUBLE, x)) {
        y = ComSoftDouble_add(y, ONE);
        x = divBySig32(x, E_SIG32, expo(E_DOUBLE));
    }
    if (ComSoftDouble_compare(x, ONE)) {
        do {
            y = ComSoftDouble_sub(y, ONE);
            x = mulBySig32(x, E_SIG32, expo(E_DOUBLE));
        } while (ComSoftDouble_compare(x, ONE));
    }
    for (int i = 0; i < 8; ++i)
        y = ComSoftDouble_add(ComSoftDouble_sub(y, ONE), ComSoftDouble_div(x0, ComSoftDouble_exp(y)));
    return y;
}

ComSoftDouble ComSoftDouble_pow(ComSoftDouble x, ComSoftDouble y) {
    // Only the +0 pattern returns 0; -0, negatives and non-finite values get the error pattern,
    // and the rest use e^(y ln x).
    if (x == 0) return 0;
    if (isZero(x) || sgn(x) || expo(x) == 0x7ff) return COM_SOFTDOUBLE_ERROR;
    return ComSoftDouble_exp(ComSoftDouble_mul(y, ComSoftDouble_log(x)));
}

ComSoftDouble ComSoftDouble_cos(ComSoftDouble x) {
    const uint64_t PI_ = 0x400921fb54442d18ull, TWO_PI_ = 0x401921fb54442d18ull, HALF_PI_ = 0x3ff921fb54442d18ull;
    uint64_t ax = x & ~SIGN;
    if (isNan(x) || isInf(x)) return COM_SOFTDOUBLE_ERROR;
    // Magnitudes above 2 PI x 2^41 are replaced by 0, so cos returns 1 for them.
    if (ComSoftDouble_compare(ComSoftDouble_ldexp(TWO_PI_, 41), ax)) x = 0;
    // The steps shrink by 2^10 at a time, so after the first stage no stage needs more than about
    // 2^10 subtractions.
    static const int kSteps[5] = {39, 29, 19, 9, 0};
    for (int i = 0; i < 5; ++i) {
        uint64_t step = kSteps[i] ? ComSoftDouble_ldexp(TWO_PI_, kSteps[i]) : TWO_PI_;
        if (!sgn(x)) {
            while (!ComSoftDouble_compare(x, step)) x = ComSoftDouble_sub(x, step);
        } else {
            // Negative: add the step as often as the sum stays at or below zero.
            for (;;) {
                uint64_t y = ComSoftDouble_add(x, step);
                // Adding stops once the sum would turn positive and nonzero.
                if (!sgn(y) && !isZero(y)) break;
                x = y;
            }
        }
    }
    // Negative remainders lie in (-2 PI, 0], so one more 2 PI lands in [0, 2 PI).
    if (sgn(x)) x = ComSoftDouble_add(x, TWO_PI_);  // into [0, 2*PI)
    if (isZero(x)) x = 0;
    // series(u) = 1 - u^2/2! + u^4/4! - ... + u^12/12!
    auto series = [](uint64_t u) {
        uint64_t u2 = ComSoftDouble_mul(u, u);
        uint64_t sum = ONE, pw = ONE, fact = ONE;
        for (int k = 1; k <= 6; ++k) {
            pw = ComSoftDouble_mul(pw, u2);
            // fact gathers (2k - 1)(2k) per term, so it holds (2k)!, and odd k subtracts, giving
            // cos's alternating series.
            fact = ComSoftDouble_mul(fact, ComSoftDouble_fromInt32((2 * k - 1) * (2 * k)));
            uint64_t term = ComSoftDouble_div(pw, fact);
            sum = (k & 1) ? ComSoftDouble_sub(sum, term) : ComSoftDouble_add(sum, term);
        }
        return sum;
    };
    uint64_t t = x;
    uint64_t threeHalfPi = ComSoftDouble_add(PI_, HALF_PI_);
    // Quadrant folding: below PI/2 it is cos t, below PI -cos(PI - t), below 3PI/2 -cos(t - PI),
    // else cos(2PI - t); the XOR with SIGN negates.
    if (ComSoftDouble_compare(t, HALF_PI_)) return series(t);
    if (ComSoftDouble_compare(t, PI_)) return series(ComSoftDouble_sub(PI_, t)) ^ SIGN;
    if (ComSoftDouble_compare(t, threeHalfPi)) return series(ComSoftDouble_sub(t, PI_)) ^ SIGN;
    return series(ComSoftDouble_sub(TWO_PI_, t));
}

ComSoftDouble ComSoftDouble_sin(ComSoftDouble x) {
    // sin x = cos(x - PI/2), with the pattern of HALF_PI_ in cos.
    return ComSoftDouble_cos(ComSoftDouble_sub(x, 0x3ff921fb54442d18ull));
}
