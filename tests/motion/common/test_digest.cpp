/*
 * Checks ComDigest for eight hash types, numbered 0 to 7 in the order of the OpenSSL list below:
 * MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512, SHA-512/224 and SHA-512/256. The tests run known
 * digests, a million-byte message fed in 1000-byte updates, truncated and reset outputs, and
 * random messages split into chunks and compared with OpenSSL's EVP_Digest. A context is
 * constructed with an optional heap and then initialised with either a caller buffer or, when the
 * buffer is null, state taken from that heap. After that, update and final are called through the
 * context's function pointers.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "motion/common/ComDigest.h"

namespace {

// Lower-case hex, high nibble first, two characters per byte.
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Digest length in bytes for each type index; the OpenSSL test checks each entry against the
// length OpenSSL reports.
const int kOutBytes[8] = {16, 20, 28, 32, 48, 64, 28, 32};

std::string digestOf(uint32_t type, const std::string& msg) {
    uint8_t out[64];
    // The temporary 704-byte vector is the state buffer, the size stateSize gives for type 7 and
    // the largest checked. It lives until the end of this statement, which covers the whole
    // computation.
    ComDigest_compute(nullptr, std::vector<uint8_t>(704).data(), type, out, kOutBytes[type],
                      reinterpret_cast<const uint8_t*>(msg.data()), static_cast<uint32_t>(msg.size()));
    return hex(out, kOutBytes[type]);
}

TEST(Digest, PublishedVectors) {
    struct V { uint32_t type; std::string msg, want; } vs[] = {
        {0, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {0, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {0, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {0, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {2, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {3, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {3, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {3, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {4, "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {5, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {5, "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
        {6, "abc", "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
        {7, "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    };
    for (const V& v : vs) EXPECT_EQ(digestOf(v.type, v.msg), v.want) << v.type << " '" << v.msg << "'";
    // One million 'a' through repeated updates.
    ComDigest ctx;
    ComDigest_construct(&ctx, nullptr);
    std::vector<uint8_t> st(704);
    ASSERT_EQ(ComDigest_init(&ctx, st.data(), COM_DIGEST_SHA1), 0u);
    std::string chunk(1000, 'a');
    // One million 'a' bytes in 1000 updates of 1000 bytes, so the state must carry partial blocks
    // across many calls.
    for (int i = 0; i < 1000; ++i) ctx.update(&ctx, reinterpret_cast<const uint8_t*>(chunk.data()), 1000);
    uint8_t out[20];
    ctx.final(&ctx, out, 20, nullptr, 0);
    EXPECT_EQ(hex(out, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    ComDigest_destroy(&ctx);
}

TEST(Digest, ShortcutsAndOutputLength) {
    uint8_t md5[16], sha1[20];
    ComDigest_md5(md5, reinterpret_cast<const uint8_t*>("abc"), 3);
    ComDigest_sha1(sha1, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(hex(md5, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(sha1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // State sizes differ by type, and an index past 7 returns -1.
    EXPECT_EQ(ComDigest_stateSize(0), 80);
    EXPECT_EQ(ComDigest_stateSize(1), 340);
    EXPECT_EQ(ComDigest_stateSize(3), 288);
    EXPECT_EQ(ComDigest_stateSize(7), 704);
    EXPECT_EQ(ComDigest_stateSize(8), -1);

    std::vector<uint8_t> buf(8192);
    ComHeap heap{};
    ASSERT_EQ(ComHeap_init(&heap, buf.data(), 8192), 0u);
    ComDigest ctx;
    ComDigest_construct(&ctx, &heap);
    // Type 8 is rejected with 0x80000010. With a null buffer, a valid type takes its state from
    // the heap, so the heap's used bytes rise.
    EXPECT_EQ(ComDigest_init(&ctx, nullptr, 8), 0x80000010u);
    ASSERT_EQ(ComDigest_init(&ctx, nullptr, COM_DIGEST_SHA256), 0u);
    EXPECT_GT(ComHeap_getUsedBytes(&heap), 0u);
    uint8_t out[10];
    // final hashes its extra data before finishing, and a 10-byte output receives the first 10
    // bytes of the SHA-256 of abc.
    ctx.final(&ctx, out, 10, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(hex(out, 10), "ba7816bf8f01cfea4141");
    // A null output still consumes and resets: the next digest is of its own data alone.
    ctx.update(&ctx, reinterpret_cast<const uint8_t*>("zzz"), 3);
    ctx.final(&ctx, nullptr, 32, nullptr, 0);
    uint8_t full[32];
    ctx.final(&ctx, full, 32, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(hex(full, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // destroy gives the state back to the heap, so finalize then finds the heap empty.
    EXPECT_EQ(ComDigest_destroy(&ctx), 0u);
    EXPECT_EQ(ComHeap_finalize(&heap), 0u);
}

// Random messages split into random chunks, against OpenSSL, across the padding boundaries.
TEST(Digest, AgreesWithOpenSslOnChunkedInput) {
    const EVP_MD* mds[8] = {EVP_md5(), EVP_sha1(), EVP_sha224(), EVP_sha256(),
                            EVP_sha384(), EVP_sha512(), EVP_sha512_224(), EVP_sha512_256()};
    std::mt19937 rng(42);
    // 55/56 and 111/112 are where padding for the 64-byte and 128-byte block hashes spills into
    // one more block; 63 to 65 and 127 to 129 straddle a whole block.
    std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 111, 112, 113, 127, 128, 129, 300, 1000};
    for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 3000);
    // 705 bytes, so that state + 1 is off 8-byte alignment and still has the 704 bytes the largest
    // state needs.
    alignas(8) uint8_t state[705];
    for (uint32_t type = 0; type < 8; ++type) {
        for (size_t len : lengths) {
            std::vector<uint8_t> msg(len);
            for (auto& b : msg) b = static_cast<uint8_t>(rng());
            ComDigest ctx;
            ComDigest_construct(&ctx, nullptr);
            ASSERT_EQ(ComDigest_init(&ctx, state + 1, type), 0u);  // a misaligned caller buffer
            size_t pos = 0;
            while (pos < len) {
                // rng() % 200 can be 0, so zero-length updates are covered as well.
                size_t n = std::min<size_t>(len - pos, rng() % 200);
                ctx.update(&ctx, msg.data() + pos, static_cast<uint32_t>(n));
                pos += n;
            }
            uint8_t ours[64];
            // Every type gets 64 bytes of output room, and only the type's own length is compared.
            ctx.final(&ctx, ours, 64, nullptr, 0);
            uint8_t ref[64];
            unsigned refLen = 0;
            ASSERT_EQ(EVP_Digest(msg.data(), len, ref, &refLen, mds[type], nullptr), 1);
            ASSERT_EQ(refLen, static_cast<unsigned>(kOutBytes[type]));
            ASSERT_EQ(hex(ours, refLen), hex(ref, refLen)) << "type " << type << " len " << len;
        }
    }
}

}  // namespace
