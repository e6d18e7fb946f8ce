// Raw sample files of a CFA image: RAW16 and R08 with their optional trailers, headerless
// 16-bit and 8-bit files and the three packed 10-bit camera layouts.
//
// Files are outside input: sizes and bit depths are checked, and the file length is compared
// with the samples it must hold before any buffer is sized from it.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/rawio/RawFileIO.h"
#include "platform/file/RegularFile.h"

namespace rawio {

// Saves the current position, seeks to the end to read the length with ftell, then seeks back. Any
// failed ftell or fseek gives -1, so callers must treat a negative length as unreadable.
int64_t FileLength(FILE* fp) {
    const long pos = ftell(fp);
    if (pos < 0 || fseek(fp, 0, SEEK_END) != 0) return -1;
    const long len = ftell(fp);
    if (fseek(fp, pos, SEEK_SET) != 0) return -1;
    return len;
}

// An allocation failure thrown by resize is caught here. Swapping with a fresh vector releases
// whatever capacity the buffer held, so on false the buffer is empty and holds no memory.
bool TryResize(std::vector<uint8_t>& v, uint64_t n) {
    try {
        v.resize((size_t)n);
        return true;
    } catch (...) {
        std::vector<uint8_t>().swap(v);
        printf("out of memory for %llu bytes\n", (unsigned long long)n);
        return false;
    }
}

// Flushes before closing so that buffered bytes which fail to reach the file turn the result
// false. A false ok from earlier writes stays false, and the file is closed in every case.
bool CloseWritten(FILE* fp, bool ok) {
    if (fflush(fp) != 0) ok = false;
    if (fclose(fp) != 0) ok = false;
    return ok;
}

}  // namespace rawio

using namespace rawio;

namespace {

// Sizes of the trailers appended after the samples. The RAW16 trailer holds width, height, MAXS,
// BLC, pattern, bit depth, two flags, an XOR check word and a four-byte tag. The R08 trailer holds
// width, height, pattern, 8-bit MAXS and BLC, an XOR byte and its tag.
constexpr int kRaw16TrailerSize = 18;
constexpr int kRaw8TrailerSize = 12;

FILE* OpenOrReport(const char* path, const char* mode) {
    // Files are read only when they are regular files (a FIFO would block the open).
    FILE* fp = path == nullptr ? nullptr : mode[0] == 'r' ? xlqplat::OpenRegularFile(path) : fopen(path, mode);
    // Read modes go through the regular-file opener and other modes through fopen. A null path
    // yields null with the same message.
    if (fp == nullptr) printf("Open file %s fail!!! errcode=%d\n", path != nullptr ? path : "(null)", 0);
    return fp;
}

bool SizesOk(int width, int height, const char* what) {
    // Rejects non-positive sizes and sample counts above INT32_MAX. For example, 65536 x 32768 =
    // 2^31 fails, while 46340 x 46340 passes.
    if (width <= 0 || height <= 0 || (int64_t)width * height > INT32_MAX) {
        printf("%s: invalid size %d x %d\n", what, width, height);
        return false;
    }
    return true;
}

bool ImageReadable(const CBasicImageArray<unsigned short>& img) {
    // Savers need pixel data and a positive size before they walk the rows.
    return img.m_pData != nullptr && img.m_nWidth > 0 && img.m_nHeight > 0;
}

// The four samples of one 5-byte group of a packed 10-bit file.
void UnpackGroup(const uint8_t* b, int format, unsigned short s[4]) {
    // Format 3 reads the five bytes as one little-endian 40-bit stream, 10 bits per sample, low
    // bits first. For example, b[0]=0xFF and b[1]=0x03 give s[0]=1023, and s[1] starts at bit 2 of
    // b[1].
    if (format == 3) {
        s[0] = (unsigned short)(b[0] | ((b[1] & 3) << 8));
        s[1] = (unsigned short)((b[1] >> 2) | ((b[2] & 15) << 6));
        s[2] = (unsigned short)((b[2] >> 4) | ((b[3] & 63) << 4));
        s[3] = (unsigned short)((b[3] >> 6) | (b[4] << 2));
    } else {
        // In the other formats, bytes 0..3 give the high 8 bits of each sample and byte 4 carries
        // the two low bits of each, with s[0] in its top two bits. For example, b[0]=0x80 and
        // b[4]=0xC0 give s[0]=512|3=515.
        s[0] = (unsigned short)((b[0] << 2) | (b[4] >> 6));
        s[1] = (unsigned short)((b[1] << 2) | ((b[4] >> 4) & 3));
        s[2] = (unsigned short)((b[2] << 2) | ((b[4] >> 2) & 3));
        s[3] = (unsigned short)((b[3] << 2) | (b[4] & 3));
    }
}

}  // namespace

// Writes rows as 16-bit samples in the requested byte order, optionally shifted to the top bits,
// then the optional trailer. The XOR word is taken over the unshifted values, so LoadRaw16 can
// compare it after shifting back. Returns 1 only when every write and the close succeed.
int CCFAImage::SaveRaw16(const char* path, bool bMSBAligned, bool bLittleEndian, bool bWriteTrailer) const {
    if (!ImageReadable(*this) || !BitDepthOk(m_nBitDepth)) {
        printf("SaveRaw16: no image or bit depth %d out of range\n", m_nBitDepth);
        return 0;
    }
    FILE* fp = OpenOrReport(path, "wb");
    if (fp == nullptr) return 0;
    std::vector<uint8_t> row((size_t)m_nWidth * 2);
    unsigned xorMask = 0;
    bool ok = true;
    for (int y = 0; y < m_nHeight && ok; ++y) {
        const unsigned short* in = GetRow(y);
        for (int x = 0; x < m_nWidth; ++x) {
            const unsigned v = in[x];
            xorMask ^= v;
            // MSB alignment shifts by 16 minus the depth: a 10-bit 1023 becomes 0xFFC0. The mask
            // keeps the result within 16 bits.
            PutSample16(&row[2 * x], bMSBAligned ? (v << (16 - m_nBitDepth)) & 0xffffu : v, bLittleEndian);
        }
        ok = fwrite(row.data(), 1, row.size(), fp) == row.size();
    }
    if (ok && bWriteTrailer) {
        uint8_t t[kRaw16TrailerSize] = {};
        PutU16(t + 0, (uint32_t)m_nWidth);
        PutU16(t + 2, (uint32_t)m_nHeight);
        PutU16(t + 4, (uint32_t)m_nMAXS);
        PutU16(t + 6, (uint32_t)m_nBLC);
        t[8] = (uint8_t)m_nCFAPattern;
        t[9] = (uint8_t)m_nBitDepth;
        t[10] = bMSBAligned ? 1 : 0;
        t[11] = bLittleEndian ? 1 : 0;
        PutU16(t + 12, xorMask);
        // Copies the three letters and the terminating zero, filling bytes 14..17; LoadRaw16
        // requires that zero in byte 17.
        memcpy(t + 14, "R16", 4);
        ok = fwrite(t, 1, sizeof(t), fp) == sizeof(t);
    }
    if (!CloseWritten(fp, ok)) {
        printf("SaveRaw16: writing %s failed\n", path);
        return 0;
    }
    return 1;
}

// Reads a RAW16 file whose trailer, when present and consistent, overrides every size and format
// argument; pHasTrailer reports which case applied. The samples are read whole before the image is
// reallocated.
int CCFAImage::LoadRaw16(const char* path, int width, int height, int bitDepth, int pattern, bool bMSBAligned,
                         bool bLittleEndian, bool* pHasTrailer) {
    FILE* fp = OpenOrReport(path, "rb");
    if (fp == nullptr) return 0;
    const int64_t len = FileLength(fp);
    bool hasTrailer = false;
    uint8_t t[kRaw16TrailerSize] = {};
    if (len >= kRaw16TrailerSize && fseek(fp, (long)(len - kRaw16TrailerSize), SEEK_SET) == 0 &&
        fread(t, 1, sizeof(t), fp) == sizeof(t)) {
        const int64_t P = len - kRaw16TrailerSize;
        const uint64_t n = (uint64_t)GetU16(t) * (uint64_t)GetU16(t + 2);
        // The trailer counts only when its tag matches and width x height equals the number of
        // 16-bit samples before it. For example, a 4 x 2 image needs a file of 16 + 18 = 34 bytes.
        hasTrailer = t[17] == 0 && memcmp(t + 14, "R16", 4) == 0 && n == (uint64_t)(P / 2);
    }
    int maxs = 0, blc = 0;
    if (hasTrailer) {
        printf("RAW file %s contain file info\n", path);
        width = GetU16(t);
        height = GetU16(t + 2);
        bitDepth = t[9];
        pattern = t[8];
        bMSBAligned = t[10] == 1;
        bLittleEndian = t[11] == 1;
        maxs = GetU16(t + 4);
        blc = GetU16(t + 6);
    }
    if (pHasTrailer != nullptr) *pHasTrailer = hasTrailer;
    if (!BitDepthOk(bitDepth)) {
        printf("LoadRaw16: bit depth %d out of range 1..16\n", bitDepth);
        fclose(fp);
        return 0;
    }
    // Sizes round down to even, so a width of 101 gives an image 100 wide. The image then takes
    // the first w x h samples in file order.
    const int w = width & ~1;
    const int h = height & ~1;
    if (!SizesOk(w, h, "LoadRaw16")) {
        fclose(fp);
        return 0;
    }
    const uint64_t n = (uint64_t)w * (uint64_t)h;
    // The length check comes before TryResize, so a size taken from the trailer or arguments never
    // sizes a buffer larger than the file.
    if (len < 0 || (uint64_t)len < 2 * n) {
        printf("Read RAW16 File from %s Error!!!\n", path);
        fclose(fp);
        return 0;
    }
    // Read the samples before touching the image, so that a failed read leaves it as it was.
    std::vector<uint8_t> bytes;
    if (!TryResize(bytes, 2 * n) || fseek(fp, 0, SEEK_SET) != 0 ||
        fread(bytes.data(), 1, bytes.size(), fp) != bytes.size()) {
        printf("Read RAW16 File from %s Error!!!\n", path);
        fclose(fp);
        return 0;
    }
    fclose(fp);
    m_nBitDepth = bitDepth;
    // Defaults are derived from the bit depth: 12 bits gives MAXS 4095 and BLC 0. Trailer values
    // replace them after allocation.
    m_nMAXS = (1 << bitDepth) - 1;
    m_nBLC = 0;
    if (!Allocate(w, h, 1)) return 0;
    // Only the two low bits of the pattern are kept.
    SetCFAPattern((uint16_t)(pattern & 3));
    if (hasTrailer) {
        m_nMAXS = maxs;
        m_nBLC = blc;
    }
    unsigned xorMask = 0;
    const int shift = bMSBAligned ? 16 - bitDepth : 0;
    for (uint64_t i = 0; i < n; ++i) {
        const unsigned v = GetSample16(&bytes[2 * i], bLittleEndian) >> shift;
        m_pData[i] = (unsigned short)v;
        xorMask ^= v;
    }
    // On a mismatched XOR word this returns 0 with the image already filled from the file.
    if (hasTrailer && xorMask != GetU16(t + 12)) {
        printf("XOR Mask is wrong %04X vs. %04X\n", GetU16(t + 12), xorMask);
        return 0;
    }
    return 1;
}

// Writes one byte per sample. Depths of 8 and above drop their low depth-8 bits and clamp at 255,
// so 10-bit 1023 >> 2 = 255. The trailer stores MAXS and BLC shifted the same way, plus an XOR of
// the bytes written.
int CCFAImage::SaveRaw8(const char* path, bool bWriteTrailer) const {
    if (!ImageReadable(*this) || m_nBitDepth < 0 || m_nBitDepth > 16) {
        printf("SaveRaw8: no image or bit depth %d out of range\n", m_nBitDepth);
        return 0;
    }
    const int s = m_nBitDepth >= 8 ? m_nBitDepth - 8 : 0;
    FILE* fp = OpenOrReport(path, "wb");
    if (fp == nullptr) return 0;
    std::vector<uint8_t> row((size_t)m_nWidth);
    unsigned xorMask = 0;
    bool ok = true;
    for (int y = 0; y < m_nHeight && ok; ++y) {
        const unsigned short* in = GetRow(y);
        for (int x = 0; x < m_nWidth; ++x) {
            const unsigned v = (unsigned)in[x] >> s;
            row[x] = (uint8_t)(v < 255 ? v : 255);
            xorMask ^= row[x];
        }
        ok = fwrite(row.data(), 1, row.size(), fp) == row.size();
    }
    if (ok && bWriteTrailer) {
        uint8_t t[kRaw8TrailerSize] = {};
        PutU16(t + 0, (uint32_t)m_nWidth);
        PutU16(t + 2, (uint32_t)m_nHeight);
        t[4] = (uint8_t)m_nCFAPattern;
        t[5] = (uint8_t)((unsigned)m_nMAXS >> s);
        t[6] = (uint8_t)((unsigned)m_nBLC >> s);
        t[7] = (uint8_t)xorMask;
        memcpy(t + 8, "R08", 4);
        ok = fwrite(t, 1, sizeof(t), fp) == sizeof(t);
    }
    if (!CloseWritten(fp, ok)) {
        printf("SaveRaw8: writing %s failed\n", path);
        return 0;
    }
    return 1;
}

// Reads an R08 file into samples of the given depth: each byte b becomes (b << s) | fill, so at
// depth 10 byte 255 gives 1023 and byte 16 gives 67. A valid trailer overrides width, height,
// pattern, MAXS and BLC, but not the depth.
int CCFAImage::LoadRaw8(const char* path, int width, int height, int bitDepth, int pattern, bool* pHasTrailer) {
    if (!BitDepthOk(bitDepth)) {
        printf("LoadRaw8: bit depth %d out of range 1..16\n", bitDepth);
        return 0;
    }
    const int s = bitDepth >= 8 ? bitDepth - 8 : 0;
    const unsigned fill = (1u << s) - 1u;
    int maxs = (1 << bitDepth) - 1;
    int blc = 0;
    FILE* fp = OpenOrReport(path, "rb");
    if (fp == nullptr) return 0;
    const int64_t len = FileLength(fp);
    bool hasTrailer = false;
    uint8_t t[kRaw8TrailerSize] = {};
    if (len >= kRaw8TrailerSize && fseek(fp, (long)(len - kRaw8TrailerSize), SEEK_SET) == 0 &&
        fread(t, 1, sizeof(t), fp) == sizeof(t)) {
        const uint64_t n = (uint64_t)GetU16(t) * (uint64_t)GetU16(t + 2);
        // The trailer counts when its tag matches and width x height equals the number of bytes
        // before it.
        hasTrailer = t[11] == 0 && memcmp(t + 8, "R08", 4) == 0 && n == (uint64_t)(len - kRaw8TrailerSize);
    }
    if (hasTrailer) {
        printf("RAW file %s contain file info\n", path);
        width = GetU16(t);
        height = GetU16(t + 2);
        pattern = t[4];
        maxs = (int)(((unsigned)t[5] << s) | fill);
        blc = (int)(((unsigned)t[6] << s) | fill);
    }
    if (pHasTrailer != nullptr) *pHasTrailer = hasTrailer;
    const int w = width & ~1;
    const int h = height & ~1;
    // A width or height of 1 rounds to 0 and fails SizesOk.
    if (width <= 0 || height <= 0 || !SizesOk(w, h, "LoadRaw8")) {
        fclose(fp);
        return 0;
    }
    // The file holds width x height bytes (sizes before rounding); the image takes the first
    // w x h of them, row after row.
    const uint64_t nFile = (uint64_t)width * (uint64_t)height;
    if (len < 0 || (uint64_t)len < nFile) {
        printf("Read RAW8 File from %s Error!!!\n", path);
        fclose(fp);
        return 0;
    }
    std::vector<uint8_t> bytes;
    if (!TryResize(bytes, nFile) || fseek(fp, 0, SEEK_SET) != 0 ||
        fread(bytes.data(), 1, bytes.size(), fp) != bytes.size()) {
        printf("Read RAW8 File from %s Error!!!\n", path);
        fclose(fp);
        return 0;
    }
    fclose(fp);
    m_nBitDepth = bitDepth;
    if (!Allocate(w, h, 1)) return 0;
    SetCFAPattern((uint16_t)(pattern & 3));
    m_nMAXS = maxs;
    m_nBLC = blc;
    const uint64_t n = (uint64_t)w * (uint64_t)h;
    unsigned xorMask = 0;
    for (uint64_t i = 0; i < n; ++i) {
        m_pData[i] = (unsigned short)(((unsigned)bytes[i] << s) | fill);
        xorMask ^= bytes[i];
    }
    if (hasTrailer && (uint8_t)xorMask != t[7]) {
        printf("XOR Mask is wrong: %04X vs. %04X\n", t[7], xorMask & 0xffu);
        return 0;
    }
    return 1;
}

// Loads a headerless file. Format 0 holds 16-bit samples, and formats 1 to 3 hold packed 10-bit
// groups of five bytes. Format 1 is one stream ending in a partial group, format 2 pads each row
// to its own stride, and format 3 is one stream of whole groups in the other bit order.
int CCFAImage::LoadFrom16BitRAWFile(const char* path, int width, int height, int bitDepth, bool bMSBAligned,
                                    bool bLittleEndian, int format) {
    if (format < 0 || format > 3) {
        printf("Unknonw MIPI Format=%d!!!\n", format);
        return 0;
    }
    if (format == 0 && !BitDepthOk(bitDepth)) {
        printf("LoadFrom16BitRAWFile: bit depth %d out of range 1..16\n", bitDepth);
        return 0;
    }
    if (!SizesOk(width, height, "LoadFrom16BitRAWFile")) return 0;
    FILE* fp = path != nullptr ? fopen(path, "rb") : nullptr;
    if (fp == nullptr) return 0;
    const int64_t len = FileLength(fp);
    const uint64_t n = (uint64_t)width * (uint64_t)height;
    // The format 2 row stride is 5/4 of the width, floored, raised to the next multiple of 8 above
    // it. Width 100 gives 125 -> 128, and width 96 gives 120 -> 128.
    const uint64_t stride2 = (uint64_t)(((5 * (int64_t)width >> 2) + 8) & ~(int64_t)7);
    uint64_t need = 0;
    switch (format) {
        case 0: need = 2 * n; break;
        // Format 1 rounds the group count up (n = 10 needs 3 groups, 15 bytes); format 3 rounds it
        // down (n = 10 needs 10 bytes).
        case 1: need = 5 * ((n + 3) / 4); break;
        case 2: need = stride2 * (uint64_t)height; break;
        default: need = 5 * (n / 4); break;
    }
    if (format == 2) printf("Width=%d Stride=%d\n", width, (int)stride2);
    if (len < 0 || (uint64_t)len < need) {
        // Format 2 reports a short row without a message.
        if (format != 2) printf("Read RAW16 File from %s Error!!!\n", path);
        fclose(fp);
        return 0;
    }
    std::vector<uint8_t> bytes;
    // The read starts at the file's beginning, since FileLength restored the position of the
    // freshly opened file.
    if (!TryResize(bytes, need) || (need > 0 && fread(bytes.data(), 1, need, fp) != need)) {
        if (format != 2) printf("Read RAW16 File from %s Error!!!\n", path);
        fclose(fp);
        return 0;
    }
    fclose(fp);

    if (format == 0) {
        m_nBitDepth = bitDepth;
        m_nMAXS = (1 << bitDepth) - 1;
        // Format 0 sets BLC to 1/64 of the range, so 10 bits gives 16. Packed formats are fixed at
        // 10 bits, MAXS 1023 and BLC 16.
        m_nBLC = (1 << bitDepth) >> 6;
    } else {
        m_nBitDepth = 10;
        m_nMAXS = 1023;
        m_nBLC = 16;
    }
    if (!Allocate(width, height, 1)) return 0;

    if (format == 0) {
        const int shift = bMSBAligned ? 16 - bitDepth : 0;
        const unsigned maxs = (unsigned)m_nMAXS;
        for (int y = 0; y < height; ++y) {
            const uint8_t* in = bytes.data() + 2 * (uint64_t)y * width;
            unsigned short* out = m_pData + (uint64_t)y * width;
            for (int x = 0; x < width; ++x) {
                const unsigned v = GetSample16(&in[2 * x], bLittleEndian) >> shift;
                // Samples above MAXS are reported per pixel and masked to the depth, so 0x500 at
                // 10 bits keeps 0x100.
                if (v > maxs) printf("Pos [%d,%d] Pixel %d>%d\n", x, y, (int)v, (int)maxs);
                out[x] = (unsigned short)(v & maxs);
            }
        }
        return 1;
    }
    unsigned short s[4];
    if (format == 2) {
        // Each row decodes width/4 groups into its own image row; columns beyond the last
        // whole group are 0.
        const int groups = width / 4;
        for (int y = 0; y < height; ++y) {
            const uint8_t* in = bytes.data() + stride2 * (uint64_t)y;
            unsigned short* out = m_pData + (uint64_t)y * width;
            for (int g = 0; g < groups; ++g) {
                UnpackGroup(in + 5 * g, 2, s);
                memcpy(out + 4 * g, s, sizeof(s));
            }
            for (int x = 4 * groups; x < width; ++x) out[x] = 0;
        }
        return 1;
    }
    // Formats 1 and 3: one stream of groups over all rows; exactly n samples are stored
    // (format 3 leaves the n mod 4 samples without a whole group at 0).
    const uint64_t groups = format == 1 ? (n + 3) / 4 : n / 4;
    // Zeroing runs first. The loop below stores only indices below n, so a partial last group in
    // format 1 writes just its first n mod 4 samples.
    for (uint64_t i = 4 * groups; i < n; ++i) m_pData[i] = 0;
    for (uint64_t g = 0; g < groups; ++g) {
        UnpackGroup(bytes.data() + 5 * g, format, s);
        for (int k = 0; k < 4 && 4 * g + k < n; ++k) m_pData[4 * g + k] = s[k];
    }
    return 1;
}

// Converts from the image depth before writing. MSB alignment shifts left by 16 minus the image
// depth; otherwise d = image depth - bitDepth shifts right when positive and left when negative.
// For example, 12 to 10 bits maps 4095 to 1023, and 12 to 14 bits maps it to 16380.
int CCFAImage::SaveTo16BitRAWFile(const char* path, int bitDepth, bool bMSBAligned, bool bLittleEndian) const {
    if (!ImageReadable(*this) || !BitDepthOk(m_nBitDepth) || (!bMSBAligned && !BitDepthOk(bitDepth))) {
        printf("SaveTo16BitRAWFile: no image or bit depth out of range (%d, %d)\n", m_nBitDepth, bitDepth);
        return 0;
    }
    const int d = bMSBAligned ? 16 - m_nBitDepth : m_nBitDepth - bitDepth;
    FILE* fp = path != nullptr ? fopen(path, "wb") : nullptr;
    if (fp == nullptr) return 0;
    std::vector<uint8_t> row((size_t)m_nWidth * 2);
    bool ok = true;
    for (int y = 0; y < m_nHeight && ok; ++y) {
        const unsigned short* in = GetRow(y);
        for (int x = 0; x < m_nWidth; ++x) {
            const unsigned v = in[x];
            unsigned w;
            if (bMSBAligned || d < 0)
                w = (v << (bMSBAligned ? d : -d)) & 0xffffu;
            else
                w = v >> d;
            PutSample16(&row[2 * x], w, bLittleEndian);
        }
        ok = fwrite(row.data(), 1, row.size(), fp) == row.size();
    }
    return CloseWritten(fp, ok) ? 1 : 0;
}

int CCFAImage::SaveTo8BitRAWFile(const char* path) const {
    if (!ImageReadable(*this) || m_nBitDepth < 0 || m_nBitDepth > 16) return 0;
    // Only depths above 8 shift down; lower depths are written as they are, and the cast keeps the
    // low byte.
    const int s = m_nBitDepth >= 9 ? m_nBitDepth - 8 : 0;
    FILE* fp = path != nullptr ? fopen(path, "wb") : nullptr;
    if (fp == nullptr) return 0;
    std::vector<uint8_t> row((size_t)m_nWidth);
    bool ok = true;
    for (int y = 0; y < m_nHeight && ok; ++y) {
        const unsigned short* in = GetRow(y);
        for (int x = 0; x < m_nWidth; ++x) row[x] = (uint8_t)((unsigned)in[x] >> s);
        ok = fwrite(row.data(), 1, row.size(), fp) == row.size();
    }
    return CloseWritten(fp, ok) ? 1 : 0;
}

// Loads a headerless 8-bit file as a 12-bit image: byte b becomes (b << 4) | 15, so 0 gives 15 and
// 255 gives 4095, with MAXS 4095 and BLC 64.
int CCFAImage::LoadFrom8BitRAWFile(const char* path, int width, int height) {
    if (!SizesOk(width, height, "LoadFrom8BitRAWFile")) return 0;
    FILE* fp = path != nullptr ? fopen(path, "rb") : nullptr;
    if (fp == nullptr) return 0;
    const int64_t len = FileLength(fp);
    const uint64_t n = (uint64_t)width * (uint64_t)height;
    std::vector<uint8_t> bytes;
    if (len >= 0 && (uint64_t)len >= n && TryResize(bytes, n)) {
        // A short read empties the buffer, so the size check below treats it like a short file.
        if (fread(bytes.data(), 1, n, fp) != n) bytes.clear();
    }
    fclose(fp);
    if (bytes.size() != n) {
        printf("Read RAW8 File from %s Error!!!\n", path);
        return 0;
    }
    m_nBitDepth = 12;
    m_nMAXS = 4095;
    m_nBLC = 64;
    if (!Allocate(width, height, 1)) return 0;
    for (uint64_t i = 0; i < n; ++i) m_pData[i] = (unsigned short)(((unsigned)bytes[i] << 4) | 15u);
    return 1;
}
