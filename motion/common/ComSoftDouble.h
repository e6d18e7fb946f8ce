// Double-precision arithmetic on binary64 bit patterns held in 64-bit integers, using integer
// operations only, with the runtime's own (truncating) rounding rules.
#ifndef MOTION_COMMON_COMSOFTDOUBLE_H
#define MOTION_COMMON_COMSOFTDOUBLE_H

#include <stdint.h>

typedef uint64_t ComSoftDouble;

// The error pattern (a NaN) returned for NaN operands and overflow.
enum : uint64_t { COM_SOFTDOUBLE_ERROR = 0x7ff0000000000001ull };

ComSoftDouble ComSoftDouble_fromInt32(int32_t v);
int32_t ComSoftDouble_toInt32(ComSoftDouble x);
ComSoftDouble ComSoftDouble_fromUInt32(uint32_t v);
uint32_t ComSoftDouble_toUInt32(ComSoftDouble x);
ComSoftDouble ComSoftDouble_fromInt64(int64_t v);
int64_t ComSoftDouble_toInt64(ComSoftDouble x);
ComSoftDouble ComSoftDouble_fromUInt64(uint64_t v);
uint64_t ComSoftDouble_toUInt64(ComSoftDouble x);
ComSoftDouble ComSoftDouble_fromQ15(int32_t v);
int32_t ComSoftDouble_toQ15(ComSoftDouble x);
ComSoftDouble ComSoftDouble_add(ComSoftDouble a, ComSoftDouble b);
ComSoftDouble ComSoftDouble_sub(ComSoftDouble a, ComSoftDouble b);
ComSoftDouble ComSoftDouble_mul(ComSoftDouble a, ComSoftDouble b);
ComSoftDouble ComSoftDouble_div(ComSoftDouble a, ComSoftDouble b);
int32_t ComSoftDouble_compare(ComSoftDouble a, ComSoftDouble b);
ComSoftDouble ComSoftDouble_ldexp(ComSoftDouble x, int32_t n);
ComSoftDouble ComSoftDouble_sqrt(ComSoftDouble x);
ComSoftDouble ComSoftDouble_cos(ComSoftDouble x);
ComSoftDouble ComSoftDouble_sin(ComSoftDouble x);
ComSoftDouble ComSoftDouble_exp(ComSoftDouble x);
ComSoftDouble ComSoftDouble_log(ComSoftDouble x);
ComSoftDouble ComSoftDouble_pow(ComSoftDouble x, ComSoftDouble y);

#endif
