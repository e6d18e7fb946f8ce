// Processor count, thread placement, byte utilities and MurmurHash3 of the motion runtime.
#ifndef MOTION_COMMON_COMSYS_H
#define MOTION_COMMON_COMSYS_H

#include <stdint.h>

#include "motion/common/ComStatus.h"

int32_t ComSys_cpuCount(const void* context);
uint32_t ComSys_bindCpu(const void* thread, uint32_t mask);
uint32_t ComSys_copyBytes(void* dst, const void* src, uint32_t count);
uint32_t ComSys_fillBytes(void* dst, int32_t value, uint32_t count);
uint32_t ComSys_swapWords(uint32_t* words);
uint32_t ComSys_byteSwap32(void* bytes);
uint32_t ComSys_byteSwap64(void* bytes);
void ComSys_murmur3_32(uint32_t* hash, const void* data, int32_t length);
void ComSys_murmur3_128(uint32_t* state4, const void* data, int32_t length);

// Small helpers kept with the module's interface.
uint64_t ComSys_identity64(uint64_t v);
uint64_t ComSys_fibonacci(int32_t n);
int32_t ComSys_isTrue(int32_t v);

#endif
