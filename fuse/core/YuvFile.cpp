// Headerless YUV files and the 4:4:4 <-> packed 4:2:2 conversions.
#include "fuse/core/YuvFile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/ImageSize.h"
#include "fuse/core/DumpFile.h"
#include "platform/file/RegularFile.h"

namespace {

// Reads up to `want` bytes from the start of the file into dst; *pGot is the count read (less
// than want for a short file). False when the file cannot be opened.
bool ReadFileStart(const char* path, uint8_t* dst, size_t want, size_t* pGot) {
    // A null from the platform opener is the only failure reported. A short read still returns
    // true.
    FILE* fp = xlqplat::OpenRegularFile(path);
    if (fp == nullptr) return false;
    *pGot = want > 0 ? fread(dst, 1, want, fp) : 0;
    fclose(fp);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- 4:4:4 files

bool CRGBYUVImage::LoadYUV444File(const char* path, int width, int height) {
    // The flag is cleared before any check, so even a failed load leaves it false.
    m_bYUV = false;
    if (path == nullptr) return false;
    if (width < 0 || height < 0) {
        printf("LoadYUV444File: %s: invalid size %d x %d\n", path, width, height);
        return false;
    }
    // The buffer is allocated before reading. A size of 0 gives want 0, and the load succeeds once
    // the file opens.
    if (!Allocate(width, height, 3)) return false;
    const size_t want = (size_t)width * height * 3;
    size_t got = 0;
    if (!ReadFileStart(path, m_pData, want, &got)) {
        printf("Can not load YUV444 image from %s!!! err=%d\n", path, 0);
        return false;
    }
    // A short file fails the load, but the bytes already read stay in the buffer.
    if (got < want) {
        printf("%s file size is smaller than %dX%dX3\n", path, width, height);
        return false;
    }
    return true;
}

bool CRGBYUVImage::SaveYUV444File(const char* path) const {
    if (path == nullptr) return false;
    // An empty image gives want 0, which opens and closes an empty file.
    const size_t want = (m_nWidth > 0 && m_nHeight > 0) ? (size_t)m_nWidth * m_nHeight * 3 : 0;
    // Pixels are required only when there is something to write. The first want bytes of m_pData
    // are written as they stand.
    if (want > 0 && (m_pData == nullptr || m_nDim != 3)) {
        printf("SaveYUV444File: %s needs a 3-channel image with pixels\n", path);
        return false;
    }
    FILE* fp = xlqcore::OpenDumpFile(path, "wb");
    if (fp == nullptr) {
        printf("Can not Save YUV444 image to %s!!! err=%d\n", path, 0);
        return false;
    }
    const size_t put = want > 0 ? fwrite(m_pData, 1, want, fp) : 0;
    // The close result is checked too, since buffered data is flushed there and can still fail.
    const bool closed = fclose(fp) == 0;
    if (put < want || !closed) {
        printf("%s file save fail due to not enough space!!!\n", path);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- 4:4:4 <-> 4:2:2

bool YUV444ToYUV422(CBasicImageArray<unsigned char>* pDst, const CBasicImageArray<unsigned char>* pSrc) {
    if (pDst == nullptr || pSrc == nullptr || pSrc->m_pData == nullptr || pSrc->m_nDim != 3) {
        printf("YUV444ToYUV422: source must be a 3-channel image with a buffer\n");
        return false;
    }
    const int w = pSrc->m_nWidth;
    const int h = pSrc->m_nHeight;
    // An odd width fails silently and leaves pDst untouched.
    if (w & 1) return false;
    if (!pDst->Allocate(w, h, 2)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = pSrc->GetRow(y);
        uint8_t* out = pDst->GetRow(y);
        // Each pixel pair becomes Y0, U, Y1, V, with chroma averaged and truncated. For example, U
        // values 10 and 13 give 11.
        for (int x = 0; x < w; x += 2) {
            const uint8_t* a = in + 3 * x;
            out[2 * x] = a[0];
            out[2 * x + 1] = (uint8_t)((a[1] + a[4]) >> 1);
            out[2 * x + 2] = a[3];
            out[2 * x + 3] = (uint8_t)((a[2] + a[5]) >> 1);
        }
    }
    return true;
}

// Each 4-byte pair Y0 U Y1 V becomes two pixels. The left pixel's chroma leans 1:3 toward the
// previous pair and the right pixel's toward the next pair.
template <>
bool CBasicImageArray<unsigned char>::YUV422ToYUV444(CRGBYUVImage* pDst) const {
    if (pDst == nullptr || m_pData == nullptr || m_nDim != 2) {
        printf("YUV422ToYUV444: source must be a 2-channel image with a buffer\n");
        return false;
    }
    const int w = m_nWidth;
    const int h = m_nHeight;
    if (w & 1) {
        printf("YUV422ToYUV444: width %d is odd\n", w);
        return false;
    }
    pDst->m_bYUV = false;
    if (!pDst->Allocate(w, h, 3)) return false;
    const int n = w / 2;
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = GetRow(y);
        uint8_t* out = pDst->GetRow(y);
        for (int k = 0; k < n; ++k) {
            const uint8_t* p = in + 4 * k;
            // At the row ends, the neighbour pair is clamped to the pair itself, so edge pixels
            // keep their own chroma.
            const uint8_t* l = in + 4 * (k > 0 ? k - 1 : k);
            const uint8_t* r = in + 4 * (k + 1 < n ? k + 1 : k);
            uint8_t* o = out + 6 * k;
            o[0] = p[0];
            // For example, own U 100 and left U 60 give (300 + 60) >> 2 = 90.
            o[1] = (uint8_t)((3 * p[1] + l[1]) >> 2);
            o[2] = (uint8_t)((3 * p[3] + l[3]) >> 2);
            o[3] = p[2];
            o[4] = (uint8_t)((3 * p[1] + r[1]) >> 2);
            o[5] = (uint8_t)((3 * p[3] + r[3]) >> 2);
        }
    }
    return true;
}

// ---------------------------------------------------------------- 4:2:2 files

template <>
bool CBasicImageArray<unsigned char>::SaveYUV422File(const char* path, int type) const {
    if (path == nullptr) return false;
    const int w = m_nWidth;
    const int h = m_nHeight;
    // Format checks apply only to a non-empty image. An empty one writes an empty file.
    if ((int64_t)w * h > 0 && (m_pData == nullptr || m_nDim != 2 || (w & 1))) {
        printf("SaveYUV422File: %s needs a 2-channel image of even width\n", path);
        return false;
    }
    const size_t rowBytes = w > 0 ? (size_t)w * 2 : 0;
    // A buffer of at least 1 byte is requested even for an empty image.
    uint8_t* buf = new (std::nothrow) uint8_t[rowBytes > 0 ? rowBytes : 1];
    if (buf == nullptr) {
        printf("SaveYUV422File: out of memory\n");
        return false;
    }
    FILE* fp = xlqcore::OpenDumpFile(path, "wb");
    if (fp == nullptr) {
        printf("Save to YUV422 file %s fail!!!\n", path);
        delete[] buf;
        return false;
    }
    bool ok = true;
    // The loop stops at the first short write and is skipped entirely when rowBytes is 0.
    for (int y = 0; y < h && ok && rowBytes > 0; ++y) {
        const uint8_t* in = GetRow(y);
        const uint8_t* rowOut = in;
        // Type 0 writes the stored Y0 U Y1 V order directly. Other types reorder each group into
        // buf.
        if (type != 0) {
            for (size_t i = 0; i < rowBytes; i += 4) {
                const uint8_t y0 = in[i], u = in[i + 1], y1 = in[i + 2], v = in[i + 3];
                uint8_t* o = buf + i;
                // Type 1 writes Y0 V Y1 U and type 2 writes U Y0 V Y1. Any other non-zero type
                // writes V Y0 U Y1.
                if (type == 1) {
                    o[0] = y0; o[1] = v; o[2] = y1; o[3] = u;
                } else if (type == 2) {
                    o[0] = u; o[1] = y0; o[2] = v; o[3] = y1;
                } else {
                    o[0] = v; o[1] = y0; o[2] = u; o[3] = y1;
                }
            }
            rowOut = buf;
        }
        ok = fwrite(rowOut, 1, rowBytes, fp) == rowBytes;
    }
    // A failed close also fails the save, and buf is freed on every path after the open.
    if (fclose(fp) != 0) ok = false;
    delete[] buf;
    if (!ok) printf("Save to YUV422 file %s fail!!!\n", path);
    return ok;
}

template <>
bool CBasicImageArray<unsigned char>::LoadYUV422File(const char* path, int width, int height, int type) {
    if (path == nullptr) return false;
    if (width < 0 || height < 0) {
        printf("LoadYUV422File: %s: invalid size %d x %d\n", path, width, height);
        return false;
    }
    // The width is rounded down to even. For example, 641 becomes 640, and the file is read with
    // that width.
    width &= ~1;
    if (!Allocate(width, height, 2)) return false;
    const size_t want = (size_t)width * height * 2;
    size_t got = 0;
    if (!ReadFileStart(path, m_pData, want, &got)) {
        printf("Load YUV422 file %s fail!!!\n", path);
        return false;
    }
    if (got < want) {
        printf("%s file size is smaller than %dX%dX2!!!\n", path, width, height);
        return false;
    }
    // Each 4-byte group is reordered in place to Y0 U Y1 V. Type 0 and any unlisted value leave
    // the bytes as read.
    for (size_t i = 0; i < want; i += 4) {
        uint8_t* p = m_pData + i;
        // All four bytes are saved first, because the permutations overwrite positions they still
        // need to read.
        const uint8_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
        if (type == 1) {  // Y0 V Y1 U
            p[1] = b3;
            p[3] = b1;
        } else if (type == 2) {  // V Y0 U Y1
            p[0] = b1; p[1] = b2; p[2] = b3; p[3] = b0;
        } else if (type == 3) {  // U Y0 V Y1
            p[0] = b1; p[1] = b0; p[2] = b3; p[3] = b2;
        }
    }
    return true;
}

// ---------------------------------------------------------------- 4:2:0 files

bool CYUV420Image::LoadYUV420File(const char* path, int width, int height, int bSwapUV) {
    if (path == nullptr) return false;
    if (!AllocateSemiPlanar(width, height)) return false;
    // The luma plane plus the interleaved chroma. For example, 640 x 480 gives 307200 + 320 * 240
    // * 2 = 460800 bytes.
    const size_t want = (size_t)width * height + (size_t)(width / 2) * (height / 2) * 2;
    size_t got = 0;
    // The whole request lands in m_pData as one block. The swap below then addresses the chroma
    // through m_pUV, with a row length of width.
    if (!ReadFileStart(path, m_pData, want, &got)) {
        printf("Load YUV422 file %s fail!!! err=%d\n", path, 0);
        return false;
    }
    if (got < want) {
        printf("%s file size %d is smaller than %dX%d+%dX%dX2!!!\n", path, (int)got, width, height, width / 2,
               height / 2);
        return false;
    }
    // Only the value 1 swaps the two bytes of each chroma pair. Any other value keeps the file
    // order.
    if (bSwapUV == 1) {
        for (int r = 0; r < height / 2; ++r) {
            uint8_t* row = m_pUV + (ptrdiff_t)r * width;
            for (int k = 0; k < width / 2; ++k) {
                const uint8_t t = row[2 * k];
                row[2 * k] = row[2 * k + 1];
                row[2 * k + 1] = t;
            }
        }
    }
    return true;
}
