// The calibrated raw file (samples with levels, gains, matrix and exposure data) and the
// saturation level re-estimated from the brightest samples.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/rawio/RawFileIO.h"
#include "platform/file/RegularFile.h"

using namespace rawio;

namespace {

// Byte 0 of every calibrated file. CheckSaturationLevel reads this one byte before anything else
// and returns 0 without a message when it differs, so files of other kinds are turned away
// quietly.
constexpr uint8_t kCalibratedMarker = 0x0A;
// Header layout, shared by the writer and the reader: marker, bit depth, then width, height, CFA
// code and colour count as 16-bit fields from offset 2, black level at 10, saturation level at 14,
// three gains from 18 and nine matrix entries from 30, ending at 30 + 36 = 66.
constexpr int kHeaderSize = 66;
// Footer offsets: ISO at 0, shutter at 4, make in 64 bytes at 8, model in 64 bytes at 72, aperture
// at 136, focal length at 140, ending at 144.
constexpr int kFooterSize = 144;  // ISO, shutter, make, model, aperture, focal length

// Floats are stored as their 32-bit patterns through PutU32/GetU32, copied with memcpy so no type
// punning is needed.
uint32_t FloatBits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float BitsFloat(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

unsigned AbsDiff(unsigned a, unsigned b) { return a > b ? a - b : b - a; }

}  // namespace

// Writes the header, then width x height 16-bit samples row by row, then the footer; returns 1
// only when every write and the close succeed. Width and height must fit the 16-bit header fields,
// hence the 0xffff limit.
int CCFAImage::SaveCalibratedRaw(const char* path) const {
    if (m_pData == nullptr || m_nWidth <= 0 || m_nHeight <= 0 || m_nWidth > 0xffff || m_nHeight > 0xffff) {
        printf("SaveCalibratedRaw: no image to write\n");
        return 0;
    }
    FILE* fp = path != nullptr ? fopen(path, "wb") : nullptr;
    if (fp == nullptr) return 0;
    uint8_t h[kHeaderSize] = {};
    h[0] = kCalibratedMarker;
    h[1] = (uint8_t)m_nBitDepth;
    PutU16(h + 2, (uint32_t)m_nWidth);
    PutU16(h + 4, (uint32_t)m_nHeight);
    PutU16(h + 6, m_nCFAPattern);
    PutU16(h + 8, m_nColors);
    PutU32(h + 10, (uint32_t)m_nBLC);
    PutU32(h + 14, (uint32_t)m_nMAXS);
    for (int i = 0; i < 3; ++i) PutU32(h + 18 + 4 * i, (uint32_t)m_nAWBGain[i]);
    for (int i = 0; i < 9; ++i) PutU32(h + 30 + 4 * i, (uint32_t)m_nCCM[i]);
    // From here on each write runs only while ok holds, so the first failed write stops the rest
    // and CloseWritten gets ok = false.
    bool ok = fwrite(h, 1, sizeof(h), fp) == sizeof(h);
    // Rows of the region of interest, little-endian.
    std::vector<uint8_t> row((size_t)m_nWidth * 2);
    for (int y = 0; y < m_nHeight && ok; ++y) {
        const unsigned short* in = GetRow(y);
        for (int x = 0; x < m_nWidth; ++x) PutU16(&row[2 * x], in[x]);
        ok = fwrite(row.data(), 1, row.size(), fp) == row.size();
    }
    // The footer is filled in either way but written only when the header and all rows went out.
    uint8_t f[kFooterSize] = {};
    PutU32(f + 0, FloatBits(m_fISO));
    PutU32(f + 4, FloatBits(m_fShutter));
    memcpy(f + 8, m_szMake, 64);
    memcpy(f + 72, m_szModel, 64);
    PutU32(f + 136, FloatBits(m_fAperture));
    PutU32(f + 140, FloatBits(m_fFocalLength));
    if (ok) ok = fwrite(f, 1, sizeof(f), fp) == sizeof(f);
    return CloseWritten(fp, ok) ? 1 : 0;
}

// Loads a file written by SaveCalibratedRaw into this image, then lowers m_nMAXS when the
// brightest samples sit just below it. Returns 0 for a foreign, short, wrongly sized or unreadable
// file, and 1 once the image is loaded, whether or not the level changed.
int CCFAImage::CheckSaturationLevel(const char* path) {
    FILE* fp = xlqplat::OpenRegularFile(path);
    if (fp == nullptr) return 0;
    const int64_t len = FileLength(fp);
    uint8_t h[kHeaderSize];
    if (fread(h, 1, 1, fp) != 1 || h[0] != kCalibratedMarker) {
        fclose(fp);
        return 0;
    }
    if (fread(h + 1, 1, kHeaderSize - 1, fp) != (size_t)(kHeaderSize - 1)) {
        printf("CheckSaturationLevel: %s is too short\n", path);
        fclose(fp);
        return 0;
    }
    const int bitDepth = h[1];
    const int w = GetU16(h + 2);
    const int ht = GetU16(h + 4);
    const uint64_t n = (uint64_t)w * (uint64_t)ht;
    if (!BitDepthOk(bitDepth) || w <= 0 || ht <= 0) {
        printf("CheckSaturationLevel: %s has bit depth %d and size %d x %d\n", path, bitDepth, w, ht);
        fclose(fp);
        return 0;
    }
    // The length must match exactly: a 4000 x 3000 image needs 66 + 144 + 2 * 12,000,000 =
    // 24,000,210 bytes.
    if (len != (int64_t)(kHeaderSize + kFooterSize + 2 * n)) {
        printf("CheckSaturationLevel: %s is %lld bytes, expected %llu\n", path, (long long)len,
               (unsigned long long)(kHeaderSize + kFooterSize + 2 * n));
        fclose(fp);
        return 0;
    }
    std::vector<uint8_t> body;
    const bool readOk = TryResize(body, 2 * n + kFooterSize) && fread(body.data(), 1, body.size(), fp) == body.size();
    fclose(fp);
    if (!readOk) {
        printf("CheckSaturationLevel: reading %s failed\n", path);
        return 0;
    }
    // Levels that follow from the bit depth are set before Allocate; the header's own black and
    // saturation levels replace them just after it.
    m_nBitDepth = bitDepth;
    m_nMAXS = (1 << bitDepth) - 1;
    m_nBLC = (1 << bitDepth) >> 6;
    if (!Allocate(w, ht, 1)) return 0;
    SetCFAPattern(GetU16(h + 6));
    m_nColors = GetU16(h + 8);
    m_nBLC = (int32_t)GetU32(h + 10);
    m_nMAXS = (int32_t)GetU32(h + 14);
    for (int i = 0; i < 3; ++i) m_nAWBGain[i] = (int32_t)GetU32(h + 18 + 4 * i);
    for (int i = 0; i < 9; ++i) m_nCCM[i] = (int32_t)GetU32(h + 30 + 4 * i);
    for (uint64_t i = 0; i < n; ++i) m_pData[i] = GetU16(&body[2 * i]);
    const uint8_t* f = body.data() + 2 * n;
    m_fISO = BitsFloat(GetU32(f));
    m_fShutter = BitsFloat(GetU32(f + 4));
    memcpy(m_szMake, f + 8, 64);
    memcpy(m_szModel, f + 72, 64);
    // The stored 64 bytes need not end in a zero, so the last byte is forced to one.
    m_szMake[63] = 0;
    m_szModel[63] = 0;
    m_fAperture = BitsFloat(GetU32(f + 136));
    m_fFocalLength = BitsFloat(GetU32(f + 140));

    // v becomes the largest sample, with each sample clamped to S first.
    const int S = m_nMAXS;
    int v = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const int m = m_pData[i] < S ? m_pData[i] : S;
        if (m > v) v = m;
    }
    // When some sample reaches the stored level, that level stays as it is.
    if (v >= S) return 1;
    // c[d] counts the samples exactly d below v, for d = 0..3.
    unsigned c[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < n; ++i) {
        const int m = m_pData[i] < S ? m_pData[i] : S;
        const int d = v - m;
        if (d >= 0 && d < 4) ++c[d];
    }
    printf("Check Saturate Level: max=%d, nMaxS=%d\n", v, S);
    printf("Pixel Number: %u\t%u\t%u\t%u\n", c[3], c[2], c[1], c[0]);
    // Example with S = 4095 and v = 4000. With c = {1000, 10, 20, 30}: 1010 > 256, and 10 + |10 -
    // 20| = 20 < 1000, so the level becomes 4000. With c = {100, 300, ...} the third test keeps S.
    // If neither of the first two applies but c0 + c1 > c2 + |c3 - c2|, the level becomes v - 1;
    // otherwise S stays.
    int level = S;
    // If no more than 256 samples lie at the top two values, they are too few to move the level.
    if (c[0] + c[1] <= 256) {
        level = S;
    } else if (c[1] + AbsDiff(c[1], c[2]) < c[0]) {
        level = v;
    } else if (c[1] > c[0]) {
        level = S;
    } else if (c[0] + c[1] > c[2] + AbsDiff(c[3], c[2])) {
        level = v - 1;
    }
    if (level != S) {
        printf("Adjust Saturation Level=%d\n", level);
        m_nMAXS = level;
    }
    return 1;
}
