// 24-bit uncompressed BMP writers and readers of the 8-bit images.
#include "fuse/core/BmpFile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/ImageSize.h"
#include "fuse/core/DumpFile.h"
#include "platform/file/RegularFile.h"

namespace {

const int kFileHeaderSize = 14;
const int kInfoHeaderSize = 40;
// The pixels start right after the two headers: 14 + 40 = 54.
const uint32_t kPixelOffset = 54;

// BMP fields are little-endian; Put and Get write and read the low byte first.
inline void Put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
inline uint32_t Get16(const uint8_t* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Bytes of one stored row: three bytes a pixel, padded to a multiple of four.
inline uint64_t BmpRowSize(int64_t width) { return (uint64_t)((width * 24 + 31) / 32) * 4; }

}  // namespace

bool BuildBmpOutputName(const char* pPath, char* pOut, size_t nCapacity) {
    // The output is cleared first, so every failure leaves an empty string.
    if (pOut != nullptr && nCapacity > 0) pOut[0] = '\0';
    if (pPath == nullptr || pOut == nullptr || nCapacity == 0) return false;
    const size_t len = strlen(pPath);
    // The path is refused whenever it does not itself fit, even if the shortened name would.
    if (len >= nCapacity) return false;
    // Example: "img.raw" (7 characters) keeps 3, giving "img_opt.bmp". "ab" keeps all of it,
    // giving "ab_opt.bmp".
    const size_t keep = len >= 4 ? len - 4 : len;
    const int n = snprintf(pOut, nCapacity, "%.*s_opt.bmp", (int)keep, pPath);
    if (n < 0 || (size_t)n >= nCapacity) {
        pOut[0] = '\0';
        return false;
    }
    return true;
}

template <>
bool CBasicImageArray<unsigned char>::SaveBMP(const char* path) const {
    char name[kBmpNameCapacity];
    if (!BuildBmpOutputName(path, name, sizeof(name))) {
        printf("SaveBMP: file name for %s does not fit, nothing written\n", path != nullptr ? path : "(null)");
        return false;
    }
    const int w = m_nWidth;
    const int h = m_nHeight;
    // Negative sizes are refused. Any image with pixels must have data and exactly three channels,
    // because each row is copied as w * 3 bytes.
    if (w < 0 || h < 0 || ((int64_t)w * h > 0 && (m_pData == nullptr || m_nDim != 3))) {
        printf("SaveBMP: %s needs a 3-channel image with pixels\n", path);
        return false;
    }
    // Example: w = 5 gives (120 + 31) / 32 * 4 = 16 bytes: 15 pixel bytes plus 1 pad byte.
    const uint64_t rowSize = BmpRowSize(w);
    const uint64_t fileSize = kPixelOffset + rowSize * (uint64_t)h;
    // The BMP size field is 32 bits, so larger files cannot be described.
    if (fileSize > 0xffffffffull) {
        printf("SaveBMP: image %d x %d too large for a BMP file\n", w, h);
        return false;
    }
    // The buffer is zero-initialised, and pad bytes are never overwritten by the row copies. At
    // least one byte is allocated, so zero width still gives a buffer.
    uint8_t* rowBuf = new (std::nothrow) uint8_t[rowSize > 0 ? rowSize : 1]();  // pad bytes stay 0
    if (rowBuf == nullptr) {
        printf("SaveBMP: out of memory for %s\n", path);
        return false;
    }
    // Regular files only: a FIFO at the name would block the open.
    FILE* fp = xlqcore::OpenDumpFile(name, "wb");
    if (fp == nullptr) {
        printf("Open file %s fail!!! errcode=%d\n", path, 0);
        delete[] rowBuf;
        return false;
    }
    uint8_t hdr[kFileHeaderSize + kInfoHeaderSize];
    memset(hdr, 0, sizeof(hdr));
    hdr[0] = 'B';
    hdr[1] = 'M';
    // Offsets follow the BMP headers: 2 is the file size, 10 the pixel offset, 14 the info size,
    // 18 and 22 the width and height, 26 the planes, 28 the bits per pixel, and 38 and 42 the
    // horizontal and vertical resolution.
    Put32(hdr + 2, (uint32_t)fileSize);
    Put32(hdr + 10, kPixelOffset);
    Put32(hdr + 14, kInfoHeaderSize);
    Put32(hdr + 18, (uint32_t)w);
    // A positive height marks a bottom-up file, which is why the loop below writes the last image
    // row first.
    Put32(hdr + 22, (uint32_t)h);
    Put16(hdr + 26, 1);
    Put16(hdr + 28, 24);
    Put32(hdr + 38, 75);
    Put32(hdr + 42, 75);
    bool ok = fwrite(hdr, 1, kFileHeaderSize, fp) == (size_t)kFileHeaderSize &&
              fwrite(hdr + kFileHeaderSize, 1, kInfoHeaderSize, fp) == (size_t)kInfoHeaderSize;
    for (int i = 0; ok && i < h; ++i) {
        if (w > 0) memcpy(rowBuf, GetRow(h - 1 - i), (size_t)w * 3);
        ok = fwrite(rowBuf, 1, (size_t)rowSize, fp) == (size_t)rowSize;
    }
    // A failed close also counts as failure, since buffered data may not have reached the file.
    if (fclose(fp) != 0) ok = false;
    delete[] rowBuf;
    return ok;
}

template <>
bool CBasicImageArray<unsigned char>::SaveGrayBMP(const char* path) const {
    // An empty image writes the two headers alone; pixels need a buffer to come from.
    if ((int64_t)m_nWidth * m_nHeight > 0 && (m_pData == nullptr || m_nDim < 1)) {
        printf("SaveGrayBMP: %s: image has no pixels\n", path != nullptr ? path : "(null)");
        return false;
    }
    CRGBYUVImage tmp;
    if (!tmp.Allocate(m_nWidth, m_nHeight, 3)) return false;
    for (int y = 0; y < m_nHeight; ++y) {
        const uint8_t* in = GetRow(y);
        uint8_t* out = tmp.GetRow(y);
        // Byte x of each row is copied into all three colour slots.
        for (int x = 0; x < m_nWidth; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
    }
    const bool ok = tmp.SaveBMP(path);
    tmp.Release();
    return ok;
}

bool CRGBYUVImage::LoadBMP(const char* path) {
    if (path == nullptr) return false;
    FILE* fp = xlqplat::OpenRegularFile(path);
    if (fp == nullptr) {
        printf("Open file %s fail!!! errcode=%d\n", path, 0);
        return false;
    }
    uint8_t fh[kFileHeaderSize];
    uint8_t ih[kInfoHeaderSize];
    // Files without the 'B' 'M' signature are refused.
    if (fread(fh, 1, sizeof(fh), fp) != sizeof(fh) || fh[0] != 'B' || fh[1] != 'M') {
        fclose(fp);
        return false;
    }
    // Only 24-bit files with a 40-byte info header are read.
    if (fread(ih, 1, sizeof(ih), fp) != sizeof(ih) || Get16(ih + 14) != 24 || Get32(ih) != (uint32_t)kInfoHeaderSize) {
        fclose(fp);
        return false;
    }
    const int32_t w = (int32_t)Get32(ih + 4);
    const int32_t h = (int32_t)Get32(ih + 8);
    const uint32_t offset = Get32(fh + 10);
    // A negative height (a top-down file) is refused along with zero sizes.
    if (w <= 0 || h <= 0) {
        printf("LoadBMP: %s: unsupported size %d x %d\n", path, w, h);
        fclose(fp);
        return false;
    }
    uint64_t bytes = 0;
    if (!ImageBufferBytes(w, h, 3, 1, 128, &bytes)) {
        printf("LoadBMP: %s: size %d x %d too large\n", path, w, h);
        fclose(fp);
        return false;
    }
    const uint64_t rowSize = BmpRowSize(w);
    // The image is sized from the header: a file that does not hold every row it declares is
    // refused before anything is allocated, so a few bytes cannot ask for gigabytes.
    const long fileLength = fseek(fp, 0, SEEK_END) == 0 ? ftell(fp) : -1;
    // Example: w = 5, h = 4 needs 54 + 16 * 4 = 118 bytes from a file with a pixel offset of 54.
    if (fileLength < 0 || (uint64_t)offset + rowSize * (uint64_t)h > (uint64_t)fileLength) {
        const uint64_t held =
            fileLength > (long)offset ? ((uint64_t)fileLength - offset) / rowSize : 0;
        printf("LoadBMP: %s is truncated (%llu of %d rows)\n", path, (unsigned long long)held, h);
        fclose(fp);
        return false;
    }
    uint8_t* rowBuf = new (std::nothrow) uint8_t[rowSize];
    if (rowBuf == nullptr) {
        printf("LoadBMP: %s: out of memory\n", path);
        fclose(fp);
        return false;
    }
    m_bYUV = false;
    if (!Allocate(w, h, 3)) {
        delete[] rowBuf;
        fclose(fp);
        return false;
    }
    // Seeks to the header's pixel offset, so any bytes between the headers and the pixels are
    // skipped.
    bool ok = fseek(fp, (long)offset, SEEK_SET) == 0;
    for (int i = 0; ok && i < h; ++i) {
        if (fread(rowBuf, 1, (size_t)rowSize, fp) != (size_t)rowSize) {
            printf("LoadBMP: %s is truncated (%d of %d rows)\n", path, i, h);
            ok = false;
            break;
        }
        // File row i is image row h - 1 - i; pad bytes are left in rowBuf.
        memcpy(GetRow(h - 1 - i), rowBuf, (size_t)w * 3);
    }
    delete[] rowBuf;
    fclose(fp);
    return ok;
}

template <>
bool CBasicImageArray<unsigned char>::LoadGrayBMP(const char* path) {
    CRGBYUVImage tmp;
    if (!tmp.LoadBMP(path)) return false;
    if (!Allocate(tmp.m_nWidth, tmp.m_nHeight, 1)) return false;
    for (int y = 0; y < tmp.m_nHeight; ++y) {
        const uint8_t* in = tmp.GetRow(y);
        uint8_t* out = GetRow(y);
        // The mean of the three bytes, truncated. Example: 10, 20, 31 gives 61 / 3 = 20.
        for (int x = 0; x < tmp.m_nWidth; ++x) out[x] = (uint8_t)((in[3 * x] + in[3 * x + 1] + in[3 * x + 2]) / 3);
    }
    tmp.Release();
    return true;
}

// Swap value 0 is the normal chroma order.
bool CYUV420Image::SaveBMP(const char* path) const { return SaveBMP(path, 0); }

bool CYUV420Image::SaveBMP(const char* path, int nSwapUV) const {
    CRGBYUVImage tmp;
    // Chroma is expanded to full resolution in tmp first, then converted to RGB in place before
    // writing.
    if (!ToYUV444(&tmp)) return false;
    // Vectorised kernel for the normal order, the scalar one for swapped chroma.
    if (!YUVToRGB(&tmp, nullptr, false, nSwapUV)) return false;
    const bool ok = tmp.SaveBMP(path);
    tmp.Release();
    return ok;
}
