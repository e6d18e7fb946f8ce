// Raw sample files: RAW16 / R08 with trailers, headerless 16 and 8-bit files, packed 10-bit
// layouts against a packer written from the layout table, the calibrated raw file and the
// saturation decision.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "tests/fuse/core/image_test_util.h"

using imgtest::ReadFileBytes;
using imgtest::TempDir;

namespace {

// Writes the bytes as the whole file, so it can replace one. An empty vector leaves an empty file.
// A failed ASSERT here returns only from this helper, not from the calling test.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    if (!b.empty()) {
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), fp), b.size());
    }
    fclose(fp);
}

// Gives a one-channel w x h image with the levels derived from the depth. For example, depth 10
// gives MAXS 1023 and BLC 64. The fixed seed makes every run see the same samples.
void FillRandom(CCFAImage& img, int w, int h, int bitDepth, uint32_t seed) {
    ASSERT_TRUE(img.Allocate(w, h, 1));
    img.m_nBitDepth = bitDepth;
    img.m_nMAXS = (1 << bitDepth) - 1;
    img.m_nBLC = 1 << (bitDepth - 4);
    img.SetCFAPattern(2);
    std::mt19937 rng(seed);
    // MAXS is all ones below the depth, so masking keeps every sample in 0..MAXS.
    for (int i = 0; i < w * h; ++i) img.m_pData[i] = (unsigned short)(rng() & (uint32_t)img.m_nMAXS);
}

// Reads through GetRow row by row, so two images compare by the rows the class lays out, not by
// the raw buffer.
std::vector<unsigned short> Samples(const CCFAImage& img) {
    std::vector<unsigned short> v;
    for (int y = 0; y < img.m_nHeight; ++y)
        for (int x = 0; x < img.m_nWidth; ++x) v.push_back(img.GetRow(y)[x]);
    return v;
}

// Packs 10-bit samples into 5-byte groups, written directly from the layout table.
std::vector<uint8_t> PackGroups(const std::vector<unsigned>& s, int format) {
    std::vector<uint8_t> out;
    // The samples go in groups of four. A short last group is padded with zero samples, so the
    // output is always a whole number of 5-byte groups: 9 samples give 15 bytes.
    for (size_t g = 0; g < s.size(); g += 4) {
        unsigned v[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < 4 && g + k < s.size(); ++k) v[k] = s[g + k];
        uint8_t b[5];
        // Layout 3 is one little-endian 40-bit word with sample k in bits 10k..10k+9. For example,
        // v0 = 1023 fills byte 0 and the low two bits of byte 1.
        if (format == 3) {
            const uint64_t bits = (uint64_t)v[0] | ((uint64_t)v[1] << 10) | ((uint64_t)v[2] << 20) | ((uint64_t)v[3] << 30);
            for (int i = 0; i < 5; ++i) b[i] = (uint8_t)(bits >> (8 * i));
        } else {
            // Layouts 1 and 2 store the top 8 bits of each sample in bytes 0..3. Byte 4 collects
            // the low two bits, with sample 0 in bits 7..6 and sample 3 in bits 1..0.
            for (int i = 0; i < 4; ++i) b[i] = (uint8_t)(v[i] >> 2);
            b[4] = (uint8_t)(((v[0] & 3) << 6) | ((v[1] & 3) << 4) | ((v[2] & 3) << 2) | (v[3] & 3));
        }
        out.insert(out.end(), b, b + 5);
    }
    return out;
}

}  // namespace

TEST(Raw16File, RoundTripOverFlagsAndDepths) {
    TempDir dir;
    for (int depth : {8, 10, 12, 14, 16}) {
        for (int flags = 0; flags < 8; ++flags) {
            // The three flag bits cover every combination of MSB alignment, little-endian order
            // and trailer.
            const bool msb = flags & 1, le = flags & 2, trailer = flags & 4;
            CCFAImage src;
            FillRandom(src, 6, 4, depth, 17 + depth + flags);
            const std::string path = dir.File("a.raw16");
            ASSERT_EQ(src.SaveRaw16(path.c_str(), msb, le, trailer), 1);
            const std::vector<uint8_t> bytes = ReadFileBytes(path);
            // 6 x 4 samples at 2 bytes each make 48 bytes, and the trailer adds 18.
            ASSERT_EQ(bytes.size(), 48u + (trailer ? 18u : 0u));
            // First sample as stored.
            unsigned w0 = msb ? ((unsigned)src.m_pData[0] << (16 - depth)) & 0xffff : src.m_pData[0];
            unsigned got = le ? (bytes[0] | (bytes[1] << 8)) : ((bytes[0] << 8) | bytes[1]);
            EXPECT_EQ(got, w0);
            CCFAImage dst;
            // Starts at the opposite of the expected value, so the check below proves LoadRaw16
            // writes it.
            bool hasTrailer = !trailer;
            // Without a trailer the caller's arguments describe the file.
            ASSERT_EQ(dst.LoadRaw16(path.c_str(), 6, 4, depth, 2, msb, le, &hasTrailer), 1) << depth << " " << flags;
            EXPECT_EQ(hasTrailer, trailer);
            EXPECT_EQ(Samples(dst), Samples(src));
            EXPECT_EQ(dst.m_nBitDepth, depth);
            EXPECT_EQ(dst.m_nCFAPattern, 2);
            EXPECT_EQ(dst.m_nCFAChannel[1][0], 0);  // descriptor rebuilt for the loaded code
            if (trailer) {
                EXPECT_EQ(dst.m_nMAXS, src.m_nMAXS);
                EXPECT_EQ(dst.m_nBLC, src.m_nBLC);
                unsigned x = 0;
                for (unsigned short v : Samples(src)) x ^= v;
                // Trailer bytes 12..13 hold the XOR of the unshifted samples, low byte first,
                // whatever the stored alignment.
                EXPECT_EQ(bytes[48 + 12] | (bytes[48 + 13] << 8), (int)x);
                // The trailer ends with the NUL-terminated "R16" at bytes 14..17.
                EXPECT_EQ(std::string((const char*)&bytes[48 + 14]), "R16");
            } else {
                // With no trailer, nothing in the file carries a black level, so it loads as 0.
                EXPECT_EQ(dst.m_nBLC, 0);
            }
        }
    }
}

TEST(Raw16File, FlippedByteFailsXorButKeepsSamples) {
    TempDir dir;
    CCFAImage src;
    FillRandom(src, 4, 2, 10, 5);
    const std::string path = dir.File("x.raw16");
    ASSERT_EQ(src.SaveRaw16(path.c_str(), true, true, true), 1);
    std::vector<uint8_t> b = ReadFileBytes(path);
    b[2] ^= 0x40;  // bit 6 of the low byte of sample 1: bit 0 after the MSB shift
    WriteBytes(path, b);
    CCFAImage dst;
    bool t = false;
    testing::internal::CaptureStdout();
    // Zero sizes make the trailer describe the file. The XOR mismatch gives 0, but the samples are
    // still loaded, flipped bit included.
    EXPECT_EQ(dst.LoadRaw16(path.c_str(), 0, 0, 0, 0, false, false, &t), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("XOR Mask is wrong "), std::string::npos);
    EXPECT_TRUE(t);
    ASSERT_EQ(dst.m_nWidth, 4);
    EXPECT_EQ(dst.m_pData[1], src.m_pData[1] ^ 1);
    EXPECT_EQ(dst.m_pData[0], src.m_pData[0]);
}

TEST(Raw16File, TrailerAcceptanceAndOddSizes) {
    TempDir dir;
    // "R16" present but the trailer's size does not match the data: read with the arguments.
    std::vector<uint8_t> b(2 * 8, 0);
    // Sample i is i + 1, stored little-endian.
    for (int i = 0; i < 8; ++i) b[2 * i] = (uint8_t)(i + 1);
    std::vector<uint8_t> t(18, 0);
    t[0] = 3;  // 3 x 3 = 9, not 8
    t[2] = 3;
    t[9] = 10;
    t[11] = 1;  // little-endian samples
    memcpy(&t[14], "R16", 4);
    std::vector<uint8_t> f = b;
    f.insert(f.end(), t.begin(), t.end());
    const std::string path = dir.File("m.raw16");
    WriteBytes(path, f);
    CCFAImage img;
    bool has = true;
    // The file is 34 bytes: as a headerless 6 x 4 file it is too short and must be refused.
    EXPECT_EQ(img.LoadRaw16(path.c_str(), 6, 4, 10, 0, false, true, &has), 0);
    EXPECT_FALSE(has);
    // Read as 4 x 2 with the caller's arguments (the trailer bytes are trailing data).
    ASSERT_EQ(img.LoadRaw16(path.c_str(), 4, 2, 10, 1, false, true, &has), 1);
    EXPECT_FALSE(has);
    // Sample 7 comes from bytes 14..15, which hold 8 and 0.
    EXPECT_EQ(img.m_pData[7], 8);
    EXPECT_EQ(img.m_nCFAPattern, 1);

    // A trailer with odd sizes 3 x 3 over 9 samples: the image is 2 x 2 filled from the start.
    std::vector<uint8_t> d(18, 0);
    for (int i = 0; i < 9; ++i) d[2 * i] = (uint8_t)(10 + i);
    unsigned x = 0;
    // Only the four samples that fill the 2 x 2 image enter the XOR. Here 10^11^12^13 is 0.
    for (int i = 0; i < 4; ++i) x ^= 10 + i;
    t[12] = (uint8_t)x;
    d.insert(d.end(), t.begin(), t.end());
    WriteBytes(path, d);
    // The trailer now matches 9 stored samples, so it is used even though all the arguments are
    // zero.
    ASSERT_EQ(img.LoadRaw16(path.c_str(), 0, 0, 0, 0, false, false, &has), 1);
    EXPECT_TRUE(has);
    EXPECT_EQ(img.m_nWidth, 2);
    EXPECT_EQ(img.m_nHeight, 2);
    // The image takes the first four samples in order, not the top-left 2 x 2 of a 3 x 3 grid.
    EXPECT_EQ(Samples(img), (std::vector<unsigned short>{10, 11, 12, 13}));
}

TEST(Raw16File, RefusesBadInput) {
    TempDir dir;
    const std::string path = dir.File("s.raw16");
    // 30 bytes of 0x01 serve as the file for every refusal below.
    WriteBytes(path, std::vector<uint8_t>(30, 1));
    CCFAImage img;
    bool has;
    // 4 x 4 x 2 = 32 bytes are needed.
    EXPECT_EQ(img.LoadRaw16(path.c_str(), 4, 4, 10, 0, false, true, &has), 0);  // truncated
    EXPECT_EQ(img.LoadRaw16(path.c_str(), 2, 2, 0, 0, false, true, &has), 0);   // depth 0
    EXPECT_EQ(img.LoadRaw16(path.c_str(), 2, 2, 17, 0, false, true, &has), 0);  // depth 17
    EXPECT_EQ(img.LoadRaw16(path.c_str(), -2, 2, 10, 0, false, true, &has), 0);
    EXPECT_EQ(img.LoadRaw16(path.c_str(), 40000, 40000, 10, 0, false, true, &has), 0);  // oversized
    EXPECT_EQ(img.m_pData, nullptr);  // nothing was allocated
    testing::internal::CaptureStdout();
    // A file that cannot be opened gives 0 and the printed failure line.
    EXPECT_EQ(img.LoadRaw16(dir.File("missing").c_str(), 2, 2, 10, 0, false, true, &has), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fail!!! errcode=0"), std::string::npos);
    // 8 x 8 = 64 bytes are needed but only 30 exist.
    EXPECT_EQ(img.LoadRaw8(path.c_str(), 8, 8, 8, 0, &has), 0);
    EXPECT_EQ(img.LoadRaw8(path.c_str(), 2, 2, 17, 0, &has), 0);
    EXPECT_EQ(img.LoadFrom8BitRAWFile(path.c_str(), 8, 8), 0);
    EXPECT_EQ(img.LoadFrom16BitRAWFile(path.c_str(), 4, 4, 10, false, true, 0), 0);
    EXPECT_EQ(img.LoadFrom16BitRAWFile(path.c_str(), 2, 2, 0, false, true, 0), 0);
    // Packing 1 needs 5 bytes per 4 samples, so 64 samples need 80 bytes.
    EXPECT_EQ(img.LoadFrom16BitRAWFile(path.c_str(), 64, 1, 10, false, true, 1), 0);
}

TEST(Raw8File, TwelveBitRoundTripWithTrailer) {
    TempDir dir;
    CCFAImage src;
    FillRandom(src, 6, 4, 12, 3);
    // The largest 12-bit value checks the top of the 8-bit range: 4095 >> 4 = 255.
    src.m_pData[0] = 4095;
    src.m_nBLC = 256;
    const std::string path = dir.File("a.r08");
    ASSERT_EQ(src.SaveRaw8(path.c_str(), true), 1);
    const std::vector<uint8_t> b = ReadFileBytes(path);
    // One byte per sample plus a 12-byte trailer.
    ASSERT_EQ(b.size(), 24u + 12u);
    EXPECT_EQ(b[0], 255);
    unsigned x = 0;
    for (int i = 0; i < 24; ++i) {
        // 12-bit samples drop their low 4 bits and are limited to 255.
        EXPECT_EQ(b[i], std::min(src.m_pData[i] >> 4, 255));
        x ^= b[i];
    }
    // Trailer byte 5 holds MAXS >> 4, byte 6 holds BLC >> 4, byte 7 holds the XOR of the stored
    // bytes, and "R08" starts at byte 8.
    EXPECT_EQ(b[24 + 5], 4095 >> 4);
    EXPECT_EQ(b[24 + 6], 256 >> 4);
    EXPECT_EQ(b[24 + 7], x);
    EXPECT_EQ(std::string((const char*)&b[24 + 8]), "R08");
    CCFAImage dst;
    bool has = false;
    ASSERT_EQ(dst.LoadRaw8(path.c_str(), 0, 0, 12, 0, &has), 1);
    EXPECT_TRUE(has);
    // Reading widens each byte as (b << 4) | 15. So 255 gives 4095 and a stored BLC of 16 gives
    // 271.
    EXPECT_EQ(dst.m_nMAXS, (255 << 4) | 15);
    EXPECT_EQ(dst.m_nBLC, (16 << 4) | 15);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(dst.m_pData[i], (b[i] << 4) | 15);

    std::vector<uint8_t> bad = b;
    // A changed data byte no longer matches the XOR in byte 7.
    bad[3] ^= 1;
    WriteBytes(path, bad);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dst.LoadRaw8(path.c_str(), 0, 0, 12, 0, &has), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("XOR Mask is wrong: "), std::string::npos);
}

TEST(Raw8File, OddSizesWithoutTrailerUseTheFirstBytes) {
    TempDir dir;
    std::vector<uint8_t> b(15);
    for (int i = 0; i < 15; ++i) b[i] = (uint8_t)i;
    const std::string path = dir.File("o.r08");
    WriteBytes(path, b);
    CCFAImage img;
    bool has = true;
    // 5 x 3 is cut to the even 4 x 2, and without a trailer the first 8 bytes fill it in order.
    ASSERT_EQ(img.LoadRaw8(path.c_str(), 5, 3, 8, 3, &has), 1);
    EXPECT_FALSE(has);
    ASSERT_EQ(img.m_nWidth, 4);
    ASSERT_EQ(img.m_nHeight, 2);
    EXPECT_EQ(Samples(img), (std::vector<unsigned short>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(img.m_nMAXS, 255);
    EXPECT_EQ(img.m_nCFAPattern, 3);
}

TEST(Headerless16, RescalingMaskingAndLevels) {
    TempDir dir;
    CCFAImage src;
    FillRandom(src, 4, 2, 12, 9);
    const std::string path = dir.File("h.raw");
    struct Case { int depth; bool msb, le; };
    // The cases rescale the 12-bit source down to 10 bits, keep it, raise it to 14 bits, and store
    // it MSB-aligned.
    for (const Case c : {Case{12, false, true}, Case{10, false, false}, Case{14, false, true}, Case{12, true, false}}) {
        ASSERT_EQ(src.SaveTo16BitRAWFile(path.c_str(), c.depth, c.msb, c.le), 1);
        CCFAImage dst;
        // An MSB-aligned file is read back at the 12-bit depth of the source, which undoes the
        // alignment.
        const int loadDepth = c.msb ? 12 : c.depth;
        ASSERT_EQ(dst.LoadFrom16BitRAWFile(path.c_str(), 4, 2, loadDepth, c.msb, c.le, 0), 1);
        EXPECT_EQ(dst.m_nMAXS, (1 << loadDepth) - 1);
        // The loaded BLC comes from the depth alone: 4096 >> 6 = 64 at 12 bits and 1024 >> 6 = 16
        // at 10 bits.
        EXPECT_EQ(dst.m_nBLC, (1 << loadDepth) >> 6);
        for (int i = 0; i < 8; ++i) {
            const int d = 12 - c.depth;
            // A stored sample is the source shifted by 12 - depth. For example, 4095 becomes 1023
            // at depth 10 and 16380 at depth 14.
            const unsigned want = c.msb ? src.m_pData[i] : (d >= 0 ? src.m_pData[i] >> d : src.m_pData[i] << -d);
            EXPECT_EQ(dst.m_pData[i], want) << c.depth;
        }
    }
    // An over-range sample keeps its low bits and its position is printed.
    std::vector<uint8_t> b = {0x05, 0x04, 0x01, 0x00};  // 0x0405 > 1023, 1
    WriteBytes(path, b);
    CCFAImage dst;
    xlqtest::StdoutCapture capture1;
    ASSERT_EQ(dst.LoadFrom16BitRAWFile(path.c_str(), 2, 1, 10, false, true, 0), 1);
    EXPECT_NE(capture1.Take().find("Pos [0,0] Pixel 1029>1023"), std::string::npos);
    // 1029 & 1023 = 5.
    EXPECT_EQ(dst.m_pData[0], 0x0405 & 1023);
    EXPECT_EQ(dst.m_pData[1], 1);
}

TEST(Headerless8, WriteWrapsAndReadWidens) {
    TempDir dir;
    CCFAImage src;
    FillRandom(src, 4, 2, 10, 1);
    src.m_pData[0] = 1023;
    const std::string path = dir.File("e.raw");
    ASSERT_EQ(src.SaveTo8BitRAWFile(path.c_str()), 1);
    const std::vector<uint8_t> b = ReadFileBytes(path);
    ASSERT_EQ(b.size(), 8u);
    // 10-bit samples drop their low 2 bits. For example, 1023 gives 255.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], (uint8_t)(src.m_pData[i] >> 2));
    CCFAImage dst;
    ASSERT_EQ(dst.LoadFrom8BitRAWFile(path.c_str(), 4, 2), 1);
    // The 8-bit file is read as 12-bit data, with BLC 64 = 4096 >> 6.
    EXPECT_EQ(dst.m_nBitDepth, 12);
    EXPECT_EQ(dst.m_nBLC, 64);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.m_pData[i], (b[i] << 4) | 15);
}

TEST(Packed10, ThreePackingsAgainstTablePacker) {
    TempDir dir;
    const std::string path = dir.File("p.raw");
    std::mt19937 rng(42);
    for (int format : {1, 3}) {
        for (int n = 1; n <= 9; ++n) {
            std::vector<unsigned> s(n);
            for (auto& v : s) v = rng() & 1023;
            std::vector<uint8_t> bytes = PackGroups(s, format);
            // A packing-3 file keeps only whole groups. For example, 7 samples give 5 bytes, and
            // fewer than 4 samples give an empty file.
            if (format == 3) bytes.resize(5 * (n / 4));
            WriteBytes(path, bytes);
            CCFAImage img;
            // n samples as one row (the packed stream ignores rows).
            if (format == 3 && n < 4) {
                // The empty file still loads, so there is nothing to compare.
                ASSERT_EQ(img.LoadFrom16BitRAWFile(path.c_str(), n, 1, 0, false, false, format), 1);
                continue;
            }
            ASSERT_EQ(img.LoadFrom16BitRAWFile(path.c_str(), n, 1, 0, false, false, format), 1) << n;
            EXPECT_EQ(img.m_nBitDepth, 10);
            EXPECT_EQ(img.m_nMAXS, 1023);
            // Packed files load as 10-bit data whatever depth is passed, with BLC 1024 >> 6 = 16.
            EXPECT_EQ(img.m_nBLC, 16);
            // Packing 1 keeps the padded last group, so all n samples decode, while packing 3
            // gives only the whole groups.
            const int decoded = format == 1 ? n : 4 * (n / 4);
            for (int i = 0; i < decoded; ++i) EXPECT_EQ(img.m_pData[i], s[i]) << format << " n=" << n << " i=" << i;
            if (format == 1 && n % 4 != 0) {
                // The partial last group must not write past the n samples.
                EXPECT_EQ(n, img.m_nWidth);
            }
            // A file one byte short is refused.
            if (!bytes.empty()) {
                bytes.pop_back();
                WriteBytes(path, bytes);
                testing::internal::CaptureStdout();
                // Every load below reuses img, so a refusal is checked on an image that already
                // holds data.
                EXPECT_EQ(img.LoadFrom16BitRAWFile(path.c_str(), n, 1, 0, false, false, format), 0);
                EXPECT_NE(testing::internal::GetCapturedStdout().find("Read RAW16 File from"), std::string::npos);
            }
        }
    }
    // Packing 2: rows padded to the stride.
    for (int width : {10, 64}) {
        // The stride is 5w/4 plus 8, rounded down to a multiple of 8. Width 10 gives 12 + 8 = 20,
        // then 16, and width 64 gives 80 + 8 = 88, so a full 8 bytes are added even when 5w/4 is
        // already a multiple of 8.
        const int stride = ((5 * width >> 2) + 8) & ~7;
        EXPECT_EQ(stride, width == 10 ? 16 : 88);
        const int h = 3;
        std::vector<std::vector<unsigned>> rows(h, std::vector<unsigned>(width));
        std::vector<uint8_t> file;
        for (auto& r : rows) {
            for (auto& v : r) v = rng() & 1023;
            // Only whole groups of a row are packed. At width 10, 8 samples fill 10 bytes, and the
            // rest of the 16-byte stride is 0xEE filler.
            std::vector<unsigned> whole(r.begin(), r.begin() + 4 * (width / 4));
            std::vector<uint8_t> pr = PackGroups(whole, 2);
            pr.resize(stride, 0xEE);
            file.insert(file.end(), pr.begin(), pr.end());
        }
        WriteBytes(path, file);
        CCFAImage img;
        xlqtest::StdoutCapture capture2;
        ASSERT_EQ(img.LoadFrom16BitRAWFile(path.c_str(), width, h, 0, false, false, 2), 1);
        EXPECT_NE(capture2.Take().find("Width=" + std::to_string(width) + " Stride=" +
                                                             std::to_string(stride)),
                  std::string::npos);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 4 * (width / 4); ++x) EXPECT_EQ(img.GetRow(y)[x], rows[y][x]);
        // Dropping the last padding byte is enough to make the file too short.
        file.pop_back();
        WriteBytes(path, file);
        EXPECT_EQ(img.LoadFrom16BitRAWFile(path.c_str(), width, h, 0, false, false, 2), 0);
    }
    CCFAImage img;
    testing::internal::CaptureStdout();
    // Packings 1 to 3 are the ones read here. 4 is refused with a message.
    EXPECT_EQ(img.LoadFrom16BitRAWFile(path.c_str(), 4, 1, 10, false, false, 4), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Unknonw MIPI Format=4!!!"), std::string::npos);
}

TEST(CalibratedRaw, FieldsLengthAndRoundTrip) {
    TempDir dir;
    CCFAImage src;
    FillRandom(src, 6, 4, 12, 11);
    // 4095 is kept in the file, so the read-back below has a level to check.
    src.m_nMAXS = 4095;
    src.SetCFAPattern(3);
    src.m_nAWBGain[0] = 400;
    src.m_nAWBGain[2] = -7;
    for (int i = 0; i < 9; ++i) src.m_nCCM[i] = i * 100 - 300;
    src.m_fISO = 400.0f;
    src.m_fShutter = 0.01f;
    src.m_fAperture = 1.8f;
    src.m_fFocalLength = 4.5f;
    strcpy(src.m_szMake, "Maker");
    strcpy(src.m_szModel, "Model X");
    const std::string path = dir.File("c.raw");
    ASSERT_EQ(src.SaveCalibratedRaw(path.c_str()), 1);
    const std::vector<uint8_t> b = ReadFileBytes(path);
    // 210 bytes of fields plus 2 bytes for each of the 24 samples.
    ASSERT_EQ(b.size(), 210u + 2u * 24u);
    EXPECT_EQ(b[0], 0x0A);
    EXPECT_EQ(b[1], 12);
    EXPECT_EQ(b[2], 6);
    EXPECT_EQ(b[4], 4);
    EXPECT_EQ(b[6], 3);
    EXPECT_EQ(b[8], 3);
    EXPECT_EQ(b[14] | (b[15] << 8), 4095);
    EXPECT_EQ(b[18] | (b[19] << 8), 400);
    // -7 in two's complement has the low byte 0xF9.
    EXPECT_EQ(b[26], 0xF9);  // -7
    // The samples start at byte 66. The make and model strings come after them, which is why their
    // offsets add the 48 sample bytes.
    EXPECT_EQ(b[66] | (b[67] << 8), src.m_pData[0]);
    EXPECT_EQ(std::string((const char*)&b[74 + 48]), "Maker");
    EXPECT_EQ(std::string((const char*)&b[138 + 48]), "Model X");
    CCFAImage dst;
    // CheckSaturationLevel reads the calibrated file into dst and returns 1 on success.
    ASSERT_EQ(dst.CheckSaturationLevel(path.c_str()), 1);
    EXPECT_EQ(Samples(dst), Samples(src));
    EXPECT_EQ(dst.m_nAWBGain[2], -7);
    // CCM[8] = 8 * 100 - 300 = 500.
    EXPECT_EQ(dst.m_nCCM[8], 500);
    EXPECT_EQ(dst.m_fShutter, 0.01f);
    EXPECT_EQ(dst.m_fFocalLength, 4.5f);
    EXPECT_STREQ(dst.m_szModel, "Model X");
    EXPECT_EQ(dst.m_nCFAPattern, 3);

    // Truncated, extended and unmarked files are refused; the image stays as it was.
    for (int cut : {-1, 1}) {
        std::vector<uint8_t> c = b;
        if (cut < 0) c.pop_back(); else c.push_back(0);
        WriteBytes(path, c);
        EXPECT_EQ(dst.CheckSaturationLevel(path.c_str()), 0);
    }
    std::vector<uint8_t> c = b;
    c[0] = 0x0B;
    WriteBytes(path, c);
    EXPECT_EQ(dst.CheckSaturationLevel(path.c_str()), 0);
    // The refused loads left the earlier samples in place.
    EXPECT_EQ(Samples(dst), Samples(src));
    c = b;
    // A depth above 16 in byte 1 is refused.
    c[1] = 17;
    WriteBytes(path, c);
    EXPECT_EQ(dst.CheckSaturationLevel(path.c_str()), 0);
}

TEST(CalibratedRaw, SaturationDecision) {
    TempDir dir;
    struct Case { std::vector<int> counts; int want; bool prints; };  // counts at v, v-1, v-2, v-3
    const int v = 4000;
    const Case cases[] = {
        {{300, 10, 2, 1}, v, true},      // level becomes v
        {{150, 150, 5, 5}, v - 1, true},  // level becomes v - 1
        {{100, 100, 0, 0}, 4095, true},   // too few: level stands
        {{0, 0, 0, 0}, 4095, false},      // largest sample at the level
    };
    for (const Case& c : cases) {
        CCFAImage src;
        int total = 0;
        for (int k : c.counts) total += k;
        // The 20 extra samples fill the rest of the single row.
        const int n = total + 20;
        ASSERT_TRUE(src.Allocate(n, 1, 1));
        src.m_nBitDepth = 12;
        src.m_nMAXS = 4095;
        int i = 0;
        for (int d = 0; d < 4; ++d)
            for (int k = 0; k < c.counts[d]; ++k) src.m_pData[i++] = (unsigned short)(v - d);
        while (i < n) src.m_pData[i++] = c.prints ? 100 : 4095;
        const std::string path = dir.File("s.raw");
        ASSERT_EQ(src.SaveCalibratedRaw(path.c_str()), 1);
        CCFAImage dst;
        xlqtest::StdoutCapture capture3;
        ASSERT_EQ(dst.CheckSaturationLevel(path.c_str()), 1);
        const std::string out = capture3.Take();
        EXPECT_EQ(dst.m_nMAXS, c.want);
        EXPECT_EQ(out.find("Check Saturate Level: max=") != std::string::npos, c.prints) << out;
        if (c.prints) {
            char line[96];
            // The printed counts run from v - 3 up to v.
            snprintf(line, sizeof(line), "Pixel Number: %d\t%d\t%d\t%d\n", c.counts[3], c.counts[2], c.counts[1],
                     c.counts[0]);
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
        // The adjust message appears only when the level moves off 4095.
        EXPECT_EQ(out.find("Adjust Saturation Level=") != std::string::npos, c.want != 4095);
    }
}
