// Bit-exact elementary functions on binary64: fixed polynomial cores evaluated in a fixed order,
// so that every processor and compiler produces the same bits.
#ifndef MOTION_COMMON_COMMATH_H
#define MOTION_COMMON_COMMATH_H

#include <stdint.h>

double ComMath_ceil(double x);
double ComMath_floor(double x);
double ComMath_round(double x);
double ComMath_exp2(double x);
double ComMath_log2(double x);
double ComMath_pow(double x, double y);
double ComMath_exp(double x);
double ComMath_log(double x);
double ComMath_sqrt(double x);
double ComMath_cbrt(double x);
double ComMath_hypot(double x, double y);
double ComMath_ulp(double x);
double ComMath_sin(double x);
double ComMath_cos(double x);
double ComMath_tan(double x);
double ComMath_asin(double x);
double ComMath_acos(double x);
double ComMath_atan(double x);
double ComMath_atan2(double y, double x);
double ComMath_sinh(double x);
double ComMath_cosh(double x);
double ComMath_tanh(double x);
int32_t ComMath_isqrt(int32_t n);

// The cores, exposed for tests of the composed functions.
double ComMath_expCore(double t);  // 2^t
double ComMath_logCore(double x);  // log2 x

#endif
