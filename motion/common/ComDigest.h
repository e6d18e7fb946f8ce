// Message digests (MD5, SHA-1, SHA-224/256, SHA-384/512, SHA-512/224, SHA-512/256) behind one
// context record with installed operations.
#ifndef MOTION_COMMON_COMDIGEST_H
#define MOTION_COMMON_COMDIGEST_H

#include <stdint.h>

#include "motion/common/ComHeap.h"

enum {
    COM_DIGEST_MD5 = 0,
    COM_DIGEST_SHA1 = 1,
    COM_DIGEST_SHA224 = 2,
    COM_DIGEST_SHA256 = 3,
    COM_DIGEST_SHA384 = 4,
    COM_DIGEST_SHA512 = 5,
    COM_DIGEST_SHA512_224 = 6,
    COM_DIGEST_SHA512_256 = 7
};

struct ComDigest;
typedef void (*ComDigestResetOp)(ComDigest* ctx);
typedef void (*ComDigestUpdateOp)(ComDigest* ctx, const uint8_t* data, uint32_t length);
typedef uint32_t (*ComDigestFinalOp)(ComDigest* ctx, uint8_t* out, int32_t outLength, const uint8_t* data,
                                     uint32_t length);

struct ComDigest {
    ComHeap* heap;
    uint8_t* state;                // block buffer followed by the chaining values
    const uint8_t* initialValues;  // the algorithm's initial chaining values
    ComDigestResetOp reset;
    ComDigestUpdateOp update;
    ComDigestFinalOp final;
    uint64_t byteCount;            // message bytes so far (64-bit, so long messages pad correctly)
    uint32_t buffered;             // bytes waiting in the block buffer
    uint32_t externalState;        // 1 when the caller supplied the state buffer
    uint32_t type;
};

int32_t ComDigest_stateSize(uint32_t type);
uint32_t ComDigest_construct(ComDigest* ctx, ComHeap* heap);
uint32_t ComDigest_init(ComDigest* ctx, void* stateBuffer, uint32_t type);
uint32_t ComDigest_release(ComDigest* ctx);
uint32_t ComDigest_destroy(ComDigest* ctx);
uint32_t ComDigest_compute(ComHeap* heap, void* stateBuffer, uint32_t type, uint8_t* out, int32_t outLength,
                           const uint8_t* data, uint32_t length);
uint32_t ComDigest_md5(uint8_t* out16, const uint8_t* data, uint32_t length);
uint32_t ComDigest_sha1(uint8_t* out20, const uint8_t* data, uint32_t length);

#endif
