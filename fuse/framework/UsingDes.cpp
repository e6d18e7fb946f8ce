/*
 * Encrypts or decrypts a buffer with the Data Encryption Standard, 8 bytes at a time, with each
 * block handled on its own under the same sixteen subkeys, and checks a one-byte additive
 * checksum. Bits are unpacked one per byte, least significant bit of each byte first, moved
 * through the tables by Permute, and packed back afterwards. Using_DES first derives the sixteen
 * subkeys from the key. Each block then goes through the initial permutation, sixteen rounds of
 * RoundFunction and the final permutation.
 */
#include "UsingDes.h"

#include <string.h>

// Self-contained on purpose: this unit is also compiled into the scene
// detector library, so it includes nothing else of the project.

namespace {

// Permutation and selection tables of the Data Encryption Standard. Positions
// count from 1 and refer to a bit string numbered least-significant bit first
// within each byte.
const uint8_t kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

const uint8_t kFP[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

const uint8_t kE[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,
    8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
    24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

const uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const uint8_t kPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const uint8_t kPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

const uint8_t kSBox[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Bits are held one per byte (0 or 1) in the working arrays below.
void BytesToBits(const uint8_t* bytes, int nBytes, uint8_t* bits) {
    // Bit i is bit (i & 7) of byte i >> 3; for example the byte 0x05 unpacks to 1,0,1,0,0,0,0,0.
    for (int i = 0; i < nBytes * 8; ++i) bits[i] = (uint8_t)((bytes[i >> 3] >> (i & 7)) & 1);
}

void BitsToBytes(const uint8_t* bits, int nBytes, uint8_t* bytes) {
    for (int b = 0; b < nBytes; ++b) {
        uint8_t v = 0;
        // Inverse of BytesToBits: bits[b*8 + k] becomes bit k of byte b.
        for (int k = 0; k < 8; ++k) v = (uint8_t)(v | (bits[b * 8 + k] << k));
        bytes[b] = v;
    }
}

void Permute(const uint8_t* in, const uint8_t* table, int n, uint8_t* out) {
    // Table entries count from 1, so entry 1 selects in[0]; n is the length of the table and of
    // out.
    for (int i = 0; i < n; ++i) out[i] = in[table[i] - 1];
}

void RotateLeft28(uint8_t* half, int count) {
    uint8_t tmp[28];
    // Rotates by count positions toward index 0; with count 2, tmp[0] = half[2] and tmp[26] =
    // half[0].
    for (int i = 0; i < 28; ++i) tmp[i] = half[(i + count) % 28];
    memcpy(half, tmp, sizeof(tmp));
}

// The round function: expansion, key mixing, S-boxes (each output written
// least-significant bit first) and the permutation P.
void RoundFunction(const uint8_t* r, const uint8_t* subkey, uint8_t* out) {
    uint8_t x[48];
    Permute(r, kE, 48, x);
    for (int i = 0; i < 48; ++i) x[i] ^= subkey[i];
    uint8_t s[32];
    for (int j = 0; j < 8; ++j) {
        const uint8_t* g = x + 6 * j;
        // Example: the group 1,0,1,1,0,1 gives row 2*1+1 = 3 and column 4+2 = 6; row lies in 0..3
        // and column in 0..15.
        const int row = 2 * g[0] + g[5];
        const int col = 8 * g[1] + 4 * g[2] + 2 * g[3] + g[4];
        const uint8_t v = kSBox[j][row][col];
        // Each S-box value is in 0..15, so its four bits fill s[4j .. 4j+3], low bit first.
        for (int k = 0; k < 4; ++k) s[4 * j + k] = (uint8_t)((v >> k) & 1);
    }
    Permute(s, kP, 32, out);
}

}  // namespace

bool Using_DES(char* out, char* in, long len, int32_t keylen, const char* key, bool decrypt) {
    if (out == NULL || in == NULL || key == NULL || keylen < 0 || len < 0) return false;

    // Only whole blocks are processed: len is cut to its low 32 bits and rounded down to a
    // multiple of 8. With len 20, m is 16, two blocks are written and the last 4 bytes of out are
    // left as they were; any len below 8 returns false.
    const uint32_t m = (uint32_t)((unsigned long)len & 0xFFFFFFFFul) & ~7u;
    if (m == 0) return false;

    uint8_t keyBuf[24];
    memset(keyBuf, 0, sizeof(keyBuf));
    // At most 24 key bytes are copied and the rest stays zero; the subkeys are derived only from
    // the first 8 bytes of this buffer.
    memcpy(keyBuf, key, (size_t)(keylen < 24 ? keylen : 24));

    uint8_t keyBits[64];
    BytesToBits(keyBuf, 8, keyBits);
    uint8_t cd[56];
    Permute(keyBits, kPC1, 56, cd);
    uint8_t subkeys[16][48];
    // The rotations accumulate, so subkey i comes from both 28-bit halves rotated by the sum of
    // the first i+1 shift counts.
    for (int i = 0; i < 16; ++i) {
        RotateLeft28(cd, kShifts[i]);
        RotateLeft28(cd + 28, kShifts[i]);
        Permute(cd, kPC2, 48, subkeys[i]);
    }

    const uint8_t* src = (const uint8_t*)in;
    uint8_t* dst = (uint8_t*)out;
    for (uint32_t off = 0; off < m; off += 8) {
        uint8_t block[8];
        // The block is copied in before anything is written, so out may be the same buffer as in.
        memcpy(block, src + off, 8);
        uint8_t bits[64];
        BytesToBits(block, 8, bits);
        uint8_t lr[64];
        Permute(bits, kIP, 64, lr);
        uint8_t* l = lr;
        uint8_t* r = lr + 32;
        uint8_t f[32];
        if (!decrypt) {
            for (int i = 0; i < 16; ++i) {
                // Each round replaces (L, R) with (R, L xor f(R)), using subkey i.
                RoundFunction(r, subkeys[i], f);
                for (int k = 0; k < 32; ++k) {
                    const uint8_t nr = (uint8_t)(l[k] ^ f[k]);
                    l[k] = r[k];
                    r[k] = nr;
                }
            }
        } else {
            // Undoes the encryption rounds in reverse subkey order: from (L', R') it rebuilds R =
            // L' and L = R' xor f(L').
            for (int i = 15; i >= 0; --i) {
                RoundFunction(l, subkeys[i], f);
                for (int k = 0; k < 32; ++k) {
                    const uint8_t nl = (uint8_t)(r[k] ^ f[k]);
                    r[k] = l[k];
                    l[k] = nl;
                }
            }
        }
        // The halves go into the final permutation in the order L, R.
        Permute(lr, kFP, 64, bits);
        BitsToBytes(bits, 8, block);
        memcpy(dst + off, block, 8);
    }
    return true;
}

bool CheckSum(const uint8_t* data, int32_t n) {
    if (data == NULL || n < 4) return false;
    uint32_t s = 0;
    // Example: with n 8 the bytes data[0..3] are summed and the low byte of the sum is compared
    // with data[4]; the last three bytes are not checked. With n 4 the sum is 0, so data[0] must
    // be 0.
    for (int32_t i = 0; i + 4 < n; ++i) s += data[i];
    return data[n - 4] == (uint8_t)(s & 0xFFu);
}
