// Small helpers for the parameter tables: storing the defaults of the int32
// arrays that vector keys are bound to.
#ifndef XLQ_FUSE_FRAMEWORK_PARAMDEFAULTS_H
#define XLQ_FUSE_FRAMEWORK_PARAMDEFAULTS_H

#include <stddef.h>
#include <stdint.h>

template <size_t N>
inline void SetParamValues(int32_t (&dst)[N], const int32_t (&src)[N]) {
    for (size_t i = 0; i < N; ++i) dst[i] = src[i];
}

template <size_t N>
inline void FillParamValues(int32_t (&dst)[N], int32_t value) {
    for (size_t i = 0; i < N; ++i) dst[i] = value;
}

#endif
