/*
 * Computes MD5, SHA-1 and SHA-2 digests through a context record whose reset, update and final
 * operations are installed by ComDigest_init. Each context has one state buffer, either supplied
 * by the caller or taken from its ComHeap. The block buffer sits at the front of that buffer and
 * the chaining words sit at chainOffset(type). opUpdate fills the block buffer and hands each full
 * block to compress, which dispatches on type to a routine that loads, mixes and stores the
 * chaining words. opFinal pads the tail, runs the last one or two blocks, serializes the chain and
 * resets the context, so calls go construct, init, any number of update/final rounds, then release
 * or destroy.
 */
#include "motion/common/ComDigest.h"

#include <string.h>

namespace {

// Bytes of state buffer per type 0..7. Each entry equals chainOffset(type) plus chainBytes(type),
// e.g. type 1 gives 320 + 20 = 340, so ComDigest_init's memset and ComDigest_stateSize cover the
// stored chain.
const int32_t kStateSize[8] = {80, 340, 288, 288, 704, 704, 704, 704};

// Chaining values are kept as native words after the block buffer: 32-bit families at offset
// 64 + (schedule), 64-bit families at offset 128 + (schedule). Only the first block bytes and
// the chaining words are used; the remaining bytes are the message schedule scratch.
inline uint32_t blockSize(uint32_t type) { return type >= 4 ? 128u : 64u; }
// The block buffer occupies [0, blockSize) and never overlaps the chain. Types 4..7 share one
// offset because they share the 64-bit layout.
inline uint32_t chainOffset(uint32_t type) {
    switch (type) {
        case 0: return 64;        // 64 block + 16 chain = 80
        case 1: return 64 + 256;  // block + 80-word schedule... uses 320 + 20 = 340
        case 2:
        case 3: return 64 + 192;  // block + 48 extra schedule words + 32 = 288
        default: return 128 + 512;  // block + 64 extra 64-bit schedule words + 64 = 704
    }
}

uint32_t chainBytes(uint32_t type) {
    switch (type) {
        case 0: return 16;
        case 1: return 20;
        case 2:
        case 3: return 32;
        default: return 64;
    }
}

// Callers pass n only from 1 to 30 (rotations of 1, 5 and 30, and the kMd5R amounts of 4 to 23),
// so neither shift reaches 32.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t ror64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
// Big-endian loads serve SHA-1 and SHA-2. le32 serves MD5, whose message words are read low byte
// first.
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Joins two big-endian halves, high word first, for the 64-bit types.
inline uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// ---- initial values (as native words, stored in byte arrays to keep the record generic) ----
const uint32_t kMd5Init[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
const uint32_t kSha1Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
const uint32_t kSha224Init[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                 0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
const uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
const uint64_t kSha384Init[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                                 0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                                 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
const uint64_t kSha512Init[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                 0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
const uint64_t kSha512_224Init[8] = {0x8c3d37c819544da2ull, 0x73e1996689dcd4d6ull, 0x1dfab7ae32ff9c82ull,
                                     0x679dd514582f9fcfull, 0x0f6d2b697bd44da8ull, 0x77e36f7304c48942ull,
                                     0x3f9d85a86a1d36c8ull, 0x1112e6ad91d692a1ull};
const uint64_t kSha512_256Init[8] = {0x22312194fc2bf72cull, 0x9f555fa3c84c64c2ull, 0x2393b86b6f53b151ull,
                                     0x963877195940eabdull, 0x96283ee2a88effe3ull, 0xbe5e1e2553863992ull,
                                     0x2b0199fc2c85b8aaull, 0x0eb72ddc81c52ca2ull};

// Round constants for types 2 and 3, read one per round 0..63 by compressSha2.
const uint32_t kK256[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

// The 80 round constants used by types 4..7, one per round.
const uint64_t kK512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

// Added in MD5 round i together with the left-rotation amount kMd5R[i].
const uint32_t kMd5K[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u};
// Four rotation amounts repeat within each 16-round quarter.
const int kMd5R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                       14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                       4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The state buffer may come from the caller with any alignment: chaining words go through memcpy.
struct Chain32 {
    ComDigest* c;
    uint32_t h[8];
    // Zeroes all eight words first, because MD5 and SHA-1 copy in only 16 or 20 bytes. This keeps
    // the unused words defined.
    explicit Chain32(ComDigest* cc) : c(cc) {
        memset(h, 0, sizeof h);
        memcpy(h, c->state + chainOffset(c->type), chainBytes32());
    }
    void store() { memcpy(c->state + chainOffset(c->type), h, chainBytes32()); }
    // Repeats chainBytes for types 0..3. Chain32 is used only for those types, so type must be
    // below 4 here.
    uint32_t chainBytes32() const { return c->type == 0 ? 16u : (c->type == 1 ? 20u : 32u); }
};
struct Chain64 {
    ComDigest* c;
    uint64_t h[8];
    // Always moves 64 bytes, the full eight-word chain that every type 4..7 keeps.
    explicit Chain64(ComDigest* cc) : c(cc) { memcpy(h, c->state + chainOffset(c->type), sizeof h); }
    void store() { memcpy(c->state + chainOffset(c->type), h, sizeof h); }
};

// Runs 64 rounds over one 64-byte block and adds the result into the four-word chain. The chain is
// reloaded from the state buffer and stored back on every call.
void compressMd5(ComDigest* c, const uint8_t* blk) {
    Chain32 ch(c);
    uint32_t* h = ch.h;
    uint32_t M[16];
    for (int i = 0; i < 16; ++i) M[i] = le32(blk + 4 * i);
    uint32_t a = h[0], b = h[1], cc = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // The message word index per quarter is i, 5i+1, 3i+5 and 7i, each mod 16. For example, i
        // = 16 gives g = 81 & 15 = 1.
        if (i < 16) { f = (b & cc) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & cc); g = (5 * i + 1) & 15; }
        else if (i < 48) { f = b ^ cc ^ d; g = (3 * i + 5) & 15; }
        else { f = cc ^ (b | ~d); g = (7 * i) & 15; }
        // Rotates the four registers by one position: the old d becomes the new a, and only b
        // receives the newly mixed value.
        uint32_t t = d;
        d = cc;
        cc = b;
        b = b + rol(a + f + kMd5K[i] + M[g], kMd5R[i]);
        a = t;
    }
    h[0] += a; h[1] += b; h[2] += cc; h[3] += d;
    ch.store();
}

// Expands the 16 big-endian words to 80 by xor and rotate-by-one. It then runs 80 rounds in four
// groups of 20, each group with its own function and constant.
void compressSha1(ComDigest* c, const uint8_t* blk) {
    Chain32 chn(c);
    uint32_t* h = chn.h;
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = be32(blk + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], cc = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) { f = (b & cc) | (~b & d); k = 0x5a827999u; }
        else if (i < 40) { f = b ^ cc ^ d; k = 0x6ed9eba1u; }
        else if (i < 60) { f = (b & cc) | (b & d) | (cc & d); k = 0x8f1bbcdcu; }
        else { f = b ^ cc ^ d; k = 0xca62c1d6u; }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d; d = cc; cc = rol(b, 30); b = a; a = t;
    }
    h[0] += a; h[1] += b; h[2] += cc; h[3] += d; h[4] += e;
    chn.store();
}

// The two SHA-2 compressions differ only in word size, round count, constants and rotations.
struct Sha256Rules {
    typedef uint32_t Word;
    typedef Chain32 Chain;
    static constexpr int kRounds = 64;
    // The third entry of each sigma is a plain right shift, not a rotation, as the schedule loop
    // applies it.
    static constexpr int kSigma0[3] = {7, 18, 3}, kSigma1[3] = {17, 19, 10};  // message schedule
    static constexpr int kSum0[3] = {2, 13, 22}, kSum1[3] = {6, 11, 25};      // rounds
    static const Word* K() { return kK256; }
    static Word Load(const uint8_t* p) { return be32(p); }
    static Word Rot(Word x, int n) { return ror(x, n); }
};
struct Sha512Rules {
    typedef uint64_t Word;
    typedef Chain64 Chain;
    static constexpr int kRounds = 80;
    static constexpr int kSigma0[3] = {1, 8, 7}, kSigma1[3] = {19, 61, 6};
    static constexpr int kSum0[3] = {28, 34, 39}, kSum1[3] = {14, 18, 41};
    static const Word* K() { return kK512; }
    static Word Load(const uint8_t* p) { return be64(p); }
    static Word Rot(Word x, int n) { return ror64(x, n); }
};

// One routine serves both SHA-2 widths. R supplies the word type, chain accessor, round count,
// constants and rotation amounts, so W holds 64 or 80 words.
template <class R>
void compressSha2(ComDigest* c, const uint8_t* blk) {
    typedef typename R::Word Word;
    typename R::Chain chn(c);
    Word* h = chn.h;
    Word W[R::kRounds];
    for (int i = 0; i < 16; ++i) W[i] = R::Load(blk + sizeof(Word) * i);
    for (int i = 16; i < R::kRounds; ++i) {
        const Word x15 = W[i - 15], x2 = W[i - 2];
        Word s0 = R::Rot(x15, R::kSigma0[0]) ^ R::Rot(x15, R::kSigma0[1]) ^ (x15 >> R::kSigma0[2]);
        Word s1 = R::Rot(x2, R::kSigma1[0]) ^ R::Rot(x2, R::kSigma1[1]) ^ (x2 >> R::kSigma1[2]);
        W[i] = W[i - 16] + s0 + W[i - 7] + s1;
    }
    const Word* K = R::K();
    Word a = h[0], b = h[1], cc = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < R::kRounds; ++i) {
        Word S1 = R::Rot(e, R::kSum1[0]) ^ R::Rot(e, R::kSum1[1]) ^ R::Rot(e, R::kSum1[2]);
        Word ch = (e & f) ^ (~e & g);
        Word t1 = hh + S1 + ch + K[i] + W[i];
        Word S0 = R::Rot(a, R::kSum0[0]) ^ R::Rot(a, R::kSum0[1]) ^ R::Rot(a, R::kSum0[2]);
        Word mj = (a & b) ^ (a & cc) ^ (b & cc);
        Word t2 = S0 + mj;
        // Only e and a take fresh values; the other six registers shift down by one.
        hh = g; g = f; f = e; e = d + t1; d = cc; cc = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += cc; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    chn.store();
}

void compressSha256(ComDigest* c, const uint8_t* blk) { compressSha2<Sha256Rules>(c, blk); }
void compressSha512(ComDigest* c, const uint8_t* blk) { compressSha2<Sha512Rules>(c, blk); }

// Types 2 and 3 share the 32-bit compression and types 4..7 share the 64-bit one; they differ only
// in the initial values opReset loads. Any type above 7 falls to the 64-bit path, so type must be
// checked first, as ComDigest_init does.
void compress(ComDigest* c, const uint8_t* blk) {
    switch (c->type) {
        case 0: compressMd5(c, blk); break;
        case 1: compressSha1(c, blk); break;
        case 2:
        case 3: compressSha256(c, blk); break;
        default: compressSha512(c, blk); break;
    }
}


// Clears both counters and reloads the chain from initialValues. Old bytes in the block buffer are
// left in place; with buffered at 0 they are never read.
void opReset(ComDigest* c) {
    c->byteCount = 0;
    c->buffered = 0;
    memcpy(c->state + chainOffset(c->type), c->initialValues, chainBytes(c->type));
}

// Null data or a zero length changes nothing. Otherwise it fills the block buffer up to bs and
// compresses each full block. For example, with bs 64, buffered 60 and length 10, 4 bytes complete
// a block and 6 remain buffered.
void opUpdate(ComDigest* c, const uint8_t* data, uint32_t length) {
    if (!data || length == 0) return;
    uint32_t bs = blockSize(c->type);
    // Counted once up front; opFinal turns this count into the bit length.
    c->byteCount += length;
    while (length > 0) {
        uint32_t take = bs - c->buffered;
        if (take > length) take = length;
        memcpy(c->state + c->buffered, data, take);
        c->buffered += take;
        data += take;
        length -= take;
        if (c->buffered == bs) {
            // compress reads the block through its own pointer, the same way opFinal passes in its
            // padded stack block.
            uint8_t blk[128];
            memcpy(blk, c->state, bs);
            compress(c, blk);
            c->buffered = 0;
        }
    }
}

// Feeds the last data, then appends a 0x80 byte, zeros, and the bit length in the final 8 bytes of
// a 64-byte block or the final 16 of a 128-byte block. It serializes the chain, copies out up to
// outLength bytes and resets the context.
uint32_t opFinal(ComDigest* c, uint8_t* out, int32_t outLength, const uint8_t* data, uint32_t length) {
    opUpdate(c, data, length);
    uint32_t bs = blockSize(c->type);
    uint32_t lenBytes = c->type >= 4 ? 16 : 8;
    // The bit length comes from the 64-bit byte count; for example, 3 bytes give 24.
    uint64_t bits = c->byteCount * 8u;
    uint8_t blk[256];
    uint32_t n = c->buffered;
    memcpy(blk, c->state, n);
    blk[n++] = 0x80;
    // Uses one block if the marker and the length still fit, otherwise two. With bs 64, 55
    // buffered bytes give n = 56 and a total of 64, while 56 buffered bytes give n = 57 and a
    // total of 128. With bs 128 the length field is 16 bytes, so n = 112 is the last value that
    // fits one block.
    uint32_t total = (n + lenBytes <= bs) ? bs : 2 * bs;
    memset(blk + n, 0, total - n);
    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t byte = static_cast<uint8_t>(bits >> (8 * i));
        if (c->type == 0)
            blk[total - 8 + i] = byte;  // little-endian length
        else
            blk[total - 1 - i] = byte;  // big-endian length (high half of the 128-bit field stays 0)
    }
    compress(c, blk);
    // The second block follows the first inside blk, which has 256 bytes to hold two 128-byte
    // blocks.
    if (total == 2 * bs) compress(c, blk + bs);
    uint32_t cb = chainBytes(c->type);
    uint8_t digest[64];
    // MD5 words are emitted low byte first. Types 1..3 emit cb / 4 words (5 or 8) high byte first,
    // and types 4..7 emit all eight 64-bit words high byte first.
    if (c->type == 0) {
        Chain32 chn(c);
        const uint32_t* h = chn.h;
        for (uint32_t i = 0; i < 4; ++i)
            for (uint32_t k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(h[i] >> (8 * k));
    } else if (c->type < 4) {
        Chain32 chn(c);
        const uint32_t* h = chn.h;
        for (uint32_t i = 0; i < cb / 4; ++i)
            for (uint32_t k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(h[i] >> (24 - 8 * k));
    } else {
        Chain64 chn(c);
        const uint64_t* h = chn.h;
        for (uint32_t i = 0; i < 8; ++i)
            for (uint32_t k = 0; k < 8; ++k) digest[8 * i + k] = static_cast<uint8_t>(h[i] >> (56 - 8 * k));
    }
    // Copies the smaller of outLength and cb. Type 2 keeps all 32 chain bytes, so an outLength of
    // 28 is what yields a 28-byte result. A null out or a non-positive length writes nothing.
    if (out && outLength > 0) memcpy(out, digest, static_cast<uint32_t>(outLength) < cb ? outLength : cb);
    // Resetting here lets the same context hash a new message without another init.
    opReset(c);
    return COM_OK;
}

// Returns the tables' words as native-endian bytes, which matches how Chain32 and Chain64 read the
// chain through memcpy.
const uint8_t* initialValuesOf(uint32_t type) {
    switch (type) {
        case 0: return reinterpret_cast<const uint8_t*>(kMd5Init);
        case 1: return reinterpret_cast<const uint8_t*>(kSha1Init);
        case 2: return reinterpret_cast<const uint8_t*>(kSha224Init);
        case 3: return reinterpret_cast<const uint8_t*>(kSha256Init);
        case 4: return reinterpret_cast<const uint8_t*>(kSha384Init);
        case 5: return reinterpret_cast<const uint8_t*>(kSha512Init);
        case 6: return reinterpret_cast<const uint8_t*>(kSha512_224Init);
        default: return reinterpret_cast<const uint8_t*>(kSha512_256Init);
    }
}

}  // namespace

// Lets callers size a buffer to pass as stateBuffer; -1 marks a type above 7.
int32_t ComDigest_stateSize(uint32_t type) { return type > 7 ? -1 : kStateSize[type]; }

// Zeroes the record so a later init's release finds no state to free. Only heap is kept, for later
// allocation.
uint32_t ComDigest_construct(ComDigest* ctx, ComHeap* heap) {
    if (!ctx) return COM_E_INVALID_ARG;
    memset(ctx, 0, sizeof *ctx);
    ctx->heap = heap;
    return COM_OK;
}

// Releases any earlier state first, and a failing release stops init with the heap's status. A
// caller-supplied buffer must hold kStateSize[type] bytes and stays the caller's; otherwise the
// buffer comes from ctx->heap.
uint32_t ComDigest_init(ComDigest* ctx, void* stateBuffer, uint32_t type) {
    if (!ctx) return COM_E_INVALID_ARG;
    uint32_t s = ComDigest_release(ctx);
    if (s) return s;
    if (type > 7) return COM_E_UNSUPPORTED;
    uint32_t size = static_cast<uint32_t>(kStateSize[type]);
    if (stateBuffer) {
        ctx->state = static_cast<uint8_t*>(stateBuffer);
        ctx->externalState = 1;
    } else {
        ctx->state = static_cast<uint8_t*>(ComHeap_alloc(ctx->heap, size));
        if (!ctx->state) return COM_E_NO_MEMORY;
        ctx->externalState = 0;
    }
    // The whole buffer is zeroed before opReset writes the chain, so no earlier bytes remain in
    // it.
    memset(ctx->state, 0, size);
    ctx->type = type;
    ctx->initialValues = initialValuesOf(type);
    // The operations are installed only after state and type are set, because opReset reads both.
    ctx->reset = opReset;
    ctx->update = opUpdate;
    ctx->final = opFinal;
    opReset(ctx);
    return COM_OK;
}

// Frees the buffer only when the heap supplied it. If that free fails, the record is left
// unchanged and the status is returned. On success every field but heap is zeroed, so init can run
// again.
uint32_t ComDigest_release(ComDigest* ctx) {
    if (!ctx) return COM_E_INVALID_ARG;
    if (ctx->state && !ctx->externalState) {
        uint32_t s = ComHeap_free(ctx->heap, ctx->state);
        if (s) return s;
    }
    ComHeap* h = ctx->heap;
    memset(ctx, 0, sizeof *ctx);
    ctx->heap = h;
    return COM_OK;
}

// Unlike release, this also clears heap, so the record must be constructed again before it is
// used.
uint32_t ComDigest_destroy(ComDigest* ctx) {
    uint32_t s = ComDigest_release(ctx);
    if (s) return s;
    memset(ctx, 0, sizeof *ctx);
    return COM_OK;
}

// Hashes a whole message once on a stack context: construct, init, one final, then release. out is
// written only when init succeeds.
uint32_t ComDigest_compute(ComHeap* heap, void* stateBuffer, uint32_t type, uint8_t* out, int32_t outLength,
                           const uint8_t* data, uint32_t length) {
    ComDigest ctx;
    ComDigest_construct(&ctx, heap);
    if (ComDigest_init(&ctx, stateBuffer, type) == COM_OK) ctx.final(&ctx, out, outLength, data, length);
    ComDigest_release(&ctx);
    return COM_OK;
}

// Passes a stack buffer of exactly kStateSize[0] bytes as the state, so no heap is needed and null
// is given.
uint32_t ComDigest_md5(uint8_t* out16, const uint8_t* data, uint32_t length) {
    alignas(16) uint8_t st[80];
    return ComDigest_compute(nullptr, st, COM_DIGEST_MD5, out16, 16, data, length);
}

// The 340 bytes match kStateSize[1]; the digest written is 20 bytes.
uint32_t ComDigest_sha1(uint8_t* out20, const uint8_t* data, uint32_t length) {
    alignas(16) uint8_t st[340];
    return ComDigest_compute(nullptr, st, COM_DIGEST_SHA1, out20, 20, data, length);
}
