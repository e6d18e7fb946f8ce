#ifndef XLQ_FUSE_FRAMEWORK_USINGDES_H
#define XLQ_FUSE_FRAMEWORK_USINGDES_H

#include <stdint.h>

// Single-key DES in electronic-codebook mode over the whole 8-byte blocks of
// `in`, written to `out` (which may be the same buffer). The bit order follows
// the parameter containers this engine reads: bits are taken least-significant
// first within each byte, every S-box output is written least-significant bit
// first, and the final permutation is applied to the halves without the last
// exchange. Only the first 8 bytes of the key take part (a shorter key is
// padded with zero bytes). The length is taken modulo 2^32. Returns false for
// null pointers, a negative key length or length, or fewer than 8 bytes; the
// bytes after the last whole block are neither read nor written. Re-entrant: all working state lives on the stack.
bool Using_DES(char* out, char* in, long len, int32_t keylen, const char* key, bool decrypt);

// Additive byte checksum: true when data[n-4] equals the sum of
// data[0] .. data[n-5] modulo 256. False for a null pointer or n below 4.
bool CheckSum(const uint8_t* data, int32_t n);

#endif
