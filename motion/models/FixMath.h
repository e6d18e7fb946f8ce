// Table-driven Q15 elementary functions (32768 = 1.0, angles in radians) with linear
// interpolation; outside the tables they fall back to the bit-exact double functions of ComMath.
#ifndef MOTION_MODELS_FIXMATH_H
#define MOTION_MODELS_FIXMATH_H

#include <stdint.h>

// round(sin(i/256) * 2^20), i = 0..804: the sine table of the mode-5 rotation estimator.
extern const int32_t MfEstMode5SinTable[805];
extern const int32_t FixMathTanTable[352];       // round(tan(i/256) * 32768)
extern const int32_t FixMathTanhTable[257];      // round(tanh(i/64) * 32768)
extern const int32_t FixMathAsinTable[251];      // round(asin(i/256) * 32768)
extern const int32_t FixMathAsinFineTable[95];   // round(asin((32000 + 8i)/32768) * 32768)
extern const int32_t FixMathAsinEndTable[19];    // round(asin((32750 + i)/32768) * 32768)
extern const int32_t FixMathLogTable[1280];      // round(ln(i/256) * 32768), entry 0 unused

// Sine of x/32768 radians in Q15; the cosine is MfEstMode5_sinQ15(x + 51472).
int32_t MfEstMode5_sinQ15(int32_t x);

void FixMath_sinCosQ15(int32_t* sinOut, int32_t* cosOut, int32_t x);
int32_t FixMath_tanQ15(int32_t x);
int32_t FixMath_tanhQ15(int32_t x);
int32_t FixMath_asinQ15(int32_t x);
int32_t FixMath_atan2Q15(int32_t y, int32_t x);
int32_t FixMath_logQ15(int32_t x);
uint32_t FixMath_isqrt(uint32_t x);

// Round half away from zero to i32, saturating at the ends of the range (NaN gives INT32_MIN).
int32_t FixMath_roundToI32(double v);
// -x, with -INT32_MIN saturating to INT32_MAX.
int32_t FixMath_negSat(int32_t x);

#endif
