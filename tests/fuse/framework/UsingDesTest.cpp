// The container cipher against vectors of an independent model
// (tests/tools/des_model.py), against plain DES, and its own properties.
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <string.h>

#include <random>
#include <vector>

#include "fuse/framework/DesKey.h"
#include "fuse/framework/UsingDes.h"

namespace {

struct DesPlainVector {
    uint8_t key[8];
    uint8_t plain[8];
    uint8_t cipher[8];
};

struct DesContainerVector {
    int32_t keyLen;
    uint8_t key[24];
    int32_t len;
    uint8_t plain[64];
    uint8_t cipher[64];
};

#include "tests/tools/des_vectors.inc"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Single DES in ECB mode through OpenSSL; the unchecked key setup does not test key parity, and
// the deprecation warnings for this API are turned off around it.
void PlainDesEncrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
    DES_cblock k;
    memcpy(k, key, 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_cblock i;
    DES_cblock o;
    memcpy(i, in, 8);
    DES_ecb_encrypt(&i, &o, &ks, DES_ENCRYPT);
    memcpy(out, o, 8);
}
#pragma GCC diagnostic pop

// Mirrors the bit order, moving bit i to bit 7 - i: 0x01 gives 0x80, 0x06 gives 0x60.
uint8_t Reverse8(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = (uint8_t)(r | (((v >> i) & 1) << (7 - i)));
    return r;
}

bool Des(std::vector<uint8_t>& out, std::vector<uint8_t>& in, const char* key, int32_t keyLen,
         bool decrypt) {
    // The length passed is in.size(), so out must be at least as large as in.
    return Using_DES((char*)out.data(), (char*)in.data(), (long)in.size(), keyLen, key, decrypt);
}

}  // namespace

// The model's plain form agrees with another plain DES: its tables are right.
TEST(UsingDesModel, PlainVectorsAgreeWithReferenceDes) {
    // Compares the model's plain-DES vectors with OpenSSL's result for the same key and block.
    for (const DesPlainVector& v : kDesPlainVectors) {
        uint8_t out[8];
        PlainDesEncrypt(v.key, v.plain, out);
        EXPECT_EQ(0, memcmp(out, v.cipher, 8));
    }
}

TEST(UsingDes, MatchesModelVectorsBothWays) {
    for (const DesContainerVector& v : kDesContainerVectors) {
        SCOPED_TRACE(v.len);
        std::vector<uint8_t> in(v.plain, v.plain + v.len);
        std::vector<uint8_t> out(v.len, 0xAA);
        ASSERT_TRUE(Des(out, in, (const char*)v.key, v.keyLen, false));
        // Only whole 8-byte blocks are compared: for len 13, whole is 8 and bytes 8 to 12 must
        // keep their 0xAA fill.
        const int32_t whole = v.len / 8 * 8;
        EXPECT_EQ(0, memcmp(out.data(), v.cipher, whole));
        for (int32_t i = whole; i < v.len; ++i) EXPECT_EQ(0xAA, out[i]) << "tail byte " << i;

        std::vector<uint8_t> back(v.len, 0x55);
        std::vector<uint8_t> ct(v.cipher, v.cipher + v.len);
        // Decrypting the model's ciphertext must give back the plaintext of every whole block.
        ASSERT_TRUE(Des(back, ct, (const char*)v.key, v.keyLen, true));
        EXPECT_EQ(0, memcmp(back.data(), v.plain, whole));
    }
}

TEST(UsingDes, EveryDifferenceFromPlainDesMatters) {
    uint8_t block[8];
    memcpy(block, "parametr", 8);
    uint8_t out[8];
    ASSERT_TRUE(Using_DES((char*)out, (char*)block, 8, 8, "QWV_MOLT", false));
    // The container cipher's output differs from each of the three entries of kDesOneOffVectors.
    for (int i = 0; i < 3; ++i) EXPECT_NE(0, memcmp(out, kDesOneOffVectors[i], 8)) << i;

    // Plain DES fed the bit-reversed bytes of key and block does not give the
    // bit-reversed output.
    uint8_t rk[8];
    uint8_t rb[8];
    for (int i = 0; i < 8; ++i) {
        rk[i] = Reverse8((uint8_t)"QWV_MOLT"[i]);
        rb[i] = Reverse8(block[i]);
    }
    uint8_t plain[8];
    PlainDesEncrypt(rk, rb, plain);
    for (int i = 0; i < 8; ++i) plain[i] = Reverse8(plain[i]);
    // It also differs both from plain DES run on bit-reversed key and block and from plain DES run
    // directly.
    EXPECT_NE(0, memcmp(out, plain, 8));
    uint8_t direct[8];
    PlainDesEncrypt((const uint8_t*)"QWV_MOLT", block, direct);
    EXPECT_NE(0, memcmp(out, direct, 8));
}

TEST(UsingDes, RoundTripsRandomBuffersInPlace) {
    // The fixed seed makes every run use the same 200 lengths, from 8 to 307 bytes, and the same
    // data.
    std::mt19937 rng(77);
    const char* key = XLQ_PARAM_DES_KEY;
    for (int iter = 0; iter < 200; ++iter) {
        const size_t n = 8 + rng() % 300;
        std::vector<uint8_t> data(n);
        for (uint8_t& b : data) b = (uint8_t)rng();
        std::vector<uint8_t> work = data;
        ASSERT_TRUE(Using_DES((char*)work.data(), (char*)work.data(), (long)n, 13, key, false));
        const size_t whole = n / 8 * 8;
        // The change from the plaintext is asserted only when there are at least two whole blocks.
        if (whole >= 16) {
            EXPECT_NE(0, memcmp(work.data(), data.data(), whole));
        }
        // Bytes past the last whole block are left as they were, even in place.
        for (size_t i = whole; i < n; ++i) ASSERT_EQ(data[i], work[i]);
        ASSERT_TRUE(Using_DES((char*)work.data(), (char*)work.data(), (long)n, 13, key, true));
        ASSERT_EQ(data, work) << "length " << n;
    }
}

TEST(UsingDes, ElectronicCodebookBlocksAreIndependent) {
    std::vector<uint8_t> two(16);
    for (int i = 0; i < 8; ++i) two[i] = two[i + 8] = (uint8_t)(i * 37 + 1);
    std::vector<uint8_t> out(16);
    ASSERT_TRUE(Des(out, two, "QWV_MOLT", 8, false));
    // Two equal 8-byte halves encrypt to equal halves, because each block is encrypted on its own
    // with no chaining.
    EXPECT_EQ(0, memcmp(out.data(), out.data() + 8, 8));
}

TEST(UsingDes, LengthRules) {
    std::vector<uint8_t> in(20, 0x11);
    std::vector<uint8_t> out(20, 0xEE);
    ASSERT_TRUE(Des(out, in, "QWV_MOLT_6403", 13, false));
    // For 20 bytes only 16 are processed, and bytes 16 to 19 keep 0xEE.
    for (int i = 16; i < 20; ++i) EXPECT_EQ(0xEE, out[i]);

    std::vector<uint8_t> seven(7, 0x11);
    std::vector<uint8_t> out7(7, 0xEE);
    // Fewer than 8 bytes are refused, and the output is left untouched.
    EXPECT_FALSE(Des(out7, seven, "QWV_MOLT_6403", 13, false));
    EXPECT_EQ(std::vector<uint8_t>(7, 0xEE), out7);

    // The length is taken modulo 2^32: 2^32 + 8 processes one block.
    std::vector<uint8_t> out8(8, 0);
    std::vector<uint8_t> in8(8, 0x42);
    const long big = (long)((1ull << 32) + 8);
    ASSERT_TRUE(Using_DES((char*)out8.data(), (char*)in8.data(), big, 8, "QWV_MOLT", false));
    std::vector<uint8_t> ref(8, 0);
    ASSERT_TRUE(Des(ref, in8, "QWV_MOLT", 8, false));
    EXPECT_EQ(ref, out8);
    // 2^32 taken modulo 2^32 is 0, less than one block, so it is refused.
    EXPECT_FALSE(Using_DES((char*)out8.data(), (char*)in8.data(), (long)(1ull << 32), 8, "QWV_MOLT", false));
    // A negative length is refused rather than read as a huge one.
    EXPECT_FALSE(Using_DES((char*)out8.data(), (char*)in8.data(), -8, 8, "QWV_MOLT", false));
    // Neither refused call wrote to out8.
    EXPECT_EQ(ref, out8);
}

TEST(UsingDes, KeyRules) {
    std::vector<uint8_t> in(24);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (uint8_t)(i * 11);
    std::vector<uint8_t> a(24), b(24), c(24), d(24);
    ASSERT_TRUE(Des(a, in, "QWV_MOLT_6403", 13, false));
    ASSERT_TRUE(Des(b, in, "QWV_MOLT", 8, false));
    // Only the first 8 key bytes count: the 13-byte key gives the same result as its first 8
    // bytes.
    EXPECT_EQ(a, b);
    const char padded[8] = {'s', 'h', 'o', 'r', 't', 0, 0, 0};
    ASSERT_TRUE(Des(c, in, "short", 5, false));
    ASSERT_TRUE(Des(d, in, padded, 8, false));
    // A 5-byte key acts like the same key padded with zero bytes to 8.
    EXPECT_EQ(c, d);
    EXPECT_NE(a, c);
}

TEST(UsingDes, RejectsNullPointersAndNegativeKeyLength) {
    char buf[16] = {0};
    char out[16] = {0};
    // A null output, input or key is refused, and so is a negative key length.
    EXPECT_FALSE(Using_DES(nullptr, buf, 16, 8, "QWV_MOLT", false));
    EXPECT_FALSE(Using_DES(out, nullptr, 16, 8, "QWV_MOLT", false));
    EXPECT_FALSE(Using_DES(out, buf, 16, 8, nullptr, true));
    EXPECT_FALSE(Using_DES(out, buf, 16, -1, "QWV_MOLT", true));
}

TEST(CheckSum, ComparesTheByteAfterTheSummedRange) {
    uint8_t d[10] = {200, 100, 1, 2, 3, 4, 0, 9, 9, 9};
    // The byte at n - 4 must equal the low 8 bits of the sum of the bytes before it: 200 + 100 + 1
    // + 2 + 3 + 4 = 310, and 310 & 0xFF = 54 goes into d[6].
    d[6] = (uint8_t)((200 + 100 + 1 + 2 + 3 + 4) & 0xFF);
    EXPECT_TRUE(CheckSum(d, 10));
    d[9] = 0;  // the last three bytes take no part
    EXPECT_TRUE(CheckSum(d, 10));
    d[0] ^= 1;
    EXPECT_FALSE(CheckSum(d, 10));

    uint8_t four[4] = {0, 7, 7, 7};
    // With n = 4 nothing is summed, so four[0] must be 0; a length of 3 is refused, and so is a
    // null pointer.
    EXPECT_TRUE(CheckSum(four, 4));
    four[0] = 1;
    EXPECT_FALSE(CheckSum(four, 4));
    EXPECT_FALSE(CheckSum(four, 3));
    EXPECT_FALSE(CheckSum(nullptr, 8));
}
