// Helpers shared by the level passes of the multi-frame denoise filter: gated dumps, the
// direction-map doubling, the 8-bit split of a low band and the 16-bit to 8-bit conversions.
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/core/ScaledDump.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/pyramid/GaussianPyramid2.h"

using xlqfilt::RegionH;
using xlqfilt::RegionW;

namespace {

// Clamps to the byte range, e.g. -3 gives 0 and 300 gives 255.
inline int ClampByte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }


// Sample (x, y, c) of a region, rows clamped as the container does.
inline const int16_t* ShortRow(const CMultiChannelImage& img, int y) { return img.GetRow(y); }

}  // namespace

// Formats the dump path into buf. It returns true only when dumps are on, the text fits and the
// folder before the last slash exists as a directory. Callers write only on true, so each failure
// drops just that one dump. A path with no slash, or whose only slash is the first character, is
// accepted without a folder check.
bool CMultiFrameYUVDNSFilter::DumpPath(char* buf, size_t size, const char* fmt, ...) const {
    if (!DumpsOn()) return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length it wanted, so n >= size means the text was cut. A
    // 300-character path in 256 bytes gives n = 300 and is skipped rather than written under a
    // truncated name.
    if (n < 0 || (size_t)n >= size) {
        XlqLogError("denoise dump: path does not fit %zu bytes; dump skipped", size);
        return false;
    }
    // The folder of the file must exist; the dumps never create folders.
    const char* slash = strrchr(buf, '/');
    if (slash != nullptr) {
        char dir[512];
        const size_t len = (size_t)(slash - buf);
        // A folder part of 512 characters or more is refused without a log message.
        if (len >= sizeof(dir)) return false;
        memcpy(dir, buf, len);
        dir[len] = '\0';
        struct stat st;
        if (len > 0 && (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))) {
            XlqLogInfo("denoise dump: folder %s missing; %s skipped", dir, buf);
            return false;
        }
    }
    return true;
}

// Writes one BMP per plane; the format receives level, plane letter and stage in that order. Luma
// is passed the range m_nMaxValue + 1 with 256 and 0. Signed chroma is passed half that range with
// 128 and 128. An image of fewer than three channels dumps only the planes it has.
void CMultiFrameYUVDNSFilter::DumpLevelYUV(const CMultiChannelImage& L, const char* fmt, int level,
                                           const char* stage) const {
    static const char* const kPlane[3] = {"Y", "U", "V"};
    if (!DumpsOn()) return;
    for (int c = 0; c < 3 && c < L.m_nDim; ++c) {
        char path[256];
        if (!DumpPath(path, sizeof(path), fmt, level, kPlane[c], stage)) continue;
        if (c == 0)
            SaveScaledShortChannelBMP(L, path, 0, L.m_nMaxValue + 1, 256, 0);
        else
            SaveScaledShortChannelBMP(L, path, c, (L.m_nMaxValue + 1) / 2, 128, 128);
    }
}

// Dumps bands H1..H3 of each channel. Levels 3 and 2 use their own extractor; any other level uses
// the level-1 one. A failed extraction ends the dump for the remaining channels.
void CMultiFrameYUVDNSFilter::DumpDetailBands(const CMultiChannelImage& W, int level, const char* suffix) const {
    if (!DumpsOn()) return;
    CMultiChannelImage copy, bands;
    // The extractors take non-const pointers, so they run on a copy and W is left as it was.
    if (!copy.CopyFrom(W)) return;
    for (int c = 0; c < 3; ++c) {
        const bool ok = level == 3   ? ExtractDetailBandsLevel3(&copy, &bands, c)
                        : level == 2 ? ExtractDetailBandsLevel2(&copy, &bands, c)
                                     : ExtractDetailBandsLevel1(&copy, &bands, c);
        if (!ok) break;
        for (int h = 0; h < 3; ++h) {
            char path[256];
            if (DumpPath(path, sizeof(path), "DNSDump/YUV2D_Level%d_Channel_%d_H%d%s.bmp", level, c, h + 1, suffix))
                SaveScaledShortChannelBMP(bands, path, h, 256, 128, 128);
        }
    }
}

// Doubles a one-channel 8-bit map in both directions with the pyramid's bilinear byte up-scaler,
// e.g. 3 x 2 becomes 6 x 4.
bool CMultiFrameYUVDNSFilter::UpSampleImage(const CGrayImage& src, CGrayImage& dst) {
    printf("UpSampleImage CGrayImage \n");
    const int w = RegionW(&src), h = RegionH(&src);
    // Direction maps have one channel; the destination and the packed copy are one-channel buffers.
    if (src.m_pData != nullptr && w > 0 && h > 0 && src.m_nDim != 1) {
        XlqLogError("UpSampleImage: source of %d channels refused (one channel)", src.m_nDim);
        return false;
    }
    // dst is sized 2w x 2h before the empty case returns, so the caller always gets the doubled
    // size.
    if (!ReallocGrayImage(&dst, 2 * w, 2 * h)) return false;
    // An empty map has no row to enlarge: an empty destination, and true.
    if (w <= 0 || h <= 0 || src.m_pData == nullptr) return true;
    // The kernel reads a compact plane; a region inside a wider buffer is copied out first.
    const uint8_t* p = src.GetRow(0);
    CGrayImage packed;
    // A non-zero region origin or a stride other than the width means the rows are not contiguous
    // from the buffer start. The packed copy gets w x h bytes plus 128 of slack.
    if (src.m_nStride != w || src.m_nLeft != 0 || src.m_nTop != 0) {
        if (!PrepareImageBuffer(&packed, w, h, 1, (uint64_t)w * h + 128, false)) return false;
        src.CopyRegionTo(packed.m_pData, w, h);
        p = packed.m_pData;
    }
    CGaussianPyramid2 k;
    return k.UpScaleByteImageBilinear_opt(p, dst.m_pData, w, h, 1, false);
}

// Splits each 16-bit sample into an 8-bit high part in out and leaves the low s bits in img, in
// place. Luma is clamped to 0..255 << s; chroma is offset by 128 << s and clamped at both ends.
// With s = 2, luma 513 gives byte 128 and residual 1. Chroma 100 gives 612, byte 153, residual 0.
// Chroma 600 saturates to 1024, giving byte 255 and residual 4, the 1 << s case.
bool CMultiFrameYUVDNSFilter::SplitLowBandTo8(CMultiChannelImage& img, CRGBYUVImage& out, int s) {
    // Cleared before the checks, so out reports non-YUV even when the call fails.
    out.m_bYUV = 0;
    const int w = RegionW(&img), h = RegionH(&img);
    // Up to a shift of 14 the largest residual, 1 << s, still fits a 16-bit sample.
    if (s < 0 || s > 14 || img.m_nDim != 3) {
        XlqLogError("SplitLowBandTo8: shift %d or %d channels refused (0..14, 3 channels)", s, img.m_nDim);
        return false;
    }
    if (!PrepareImageBuffer<unsigned char>(&out, w, h, 3, (uint64_t)w * h * 3 + 128, false)) return false;
    const int32_t yMax = 255 << s, cOff = 128 << s;
    // Rows are handed to the team in chunks of 64. Each row reads and writes only its own row of
    // img and out, so no ordering is needed.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 64, [&](int64_t y, int) {
        int16_t* row = img.GetRow((int)y);
        uint8_t* o = out.m_pData + (size_t)y * w * 3;
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int32_t v = row[3 * x + c];
                int32_t value;
                if (c == 0)
                    value = v < 0 ? 0 : std::min(v, yMax);
                else
                    value = v < -cOff ? 0 : (v > cOff ? (256 << s) : v + cOff);
                const int32_t b = ClampByte(value >> s);
                o[3 * x + c] = (uint8_t)b;
                // After the call img holds only residuals in 0..1 << s, not the original samples.
                row[3 * x + c] = (int16_t)(value - (b << s));
            }
        }
    });
    return true;
}

// Converts three-channel 16-bit YUV to packed 8-bit by dividing by 2^shift. Luma is rounded half
// up by add-and-shift. Chroma uses integer division, which truncates toward zero, then adds 128.
// With shift 2, luma 1022 gives 256 and clamps to 255. Chroma -5 gives -1, hence 127, where a
// shift would give 126.
static bool ShortYUVToByte(const CMultiChannelImage& img, CBasicImageArray<unsigned char>& out, int shift) {
    const int w = RegionW(&img), h = RegionH(&img);
    if (img.m_nDim != 3) {
        XlqLogError("ShortYUVToByteYUV: %d channels refused (3 channels)", img.m_nDim);
        return false;
    }
    if (!PrepareImageBuffer(&out, w, h, 3, (uint64_t)w * h * 3 + 128, false)) return false;
    const int div = 1 << shift, round = div >> 1;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 1, [&](int64_t y, int) {
        const int16_t* row = ShortRow(img, (int)y);
        uint8_t* o = out.m_pData + (size_t)y * w * 3;
        for (int x = 0; x < w; ++x) {
            o[3 * x] = (uint8_t)ClampByte((row[3 * x] + round) >> shift);
            o[3 * x + 1] = (uint8_t)ClampByte(row[3 * x + 1] / div + 128);
            o[3 * x + 2] = (uint8_t)ClampByte(row[3 * x + 2] / div + 128);
        }
    });
    return true;
}

bool CMultiFrameYUVDNSFilter::ShortYUVToByteYUVDiv4(const CMultiChannelImage& img,
                                                   CBasicImageArray<unsigned char>& out) {
    return ShortYUVToByte(img, out, 2);
}

bool CMultiFrameYUVDNSFilter::ShortYUVToByteYUVDiv2(const CMultiChannelImage& img,
                                                   CBasicImageArray<unsigned char>& out) {
    return ShortYUVToByte(img, out, 1);
}

// Takes channel 0 of an interleaved image of any channel count, stepping d samples per pixel, and
// halves it with rounding. For example, 301 gives 151, -1 gives 0, and 600 clamps to 255.
bool CMultiFrameYUVDNSFilter::ShortYToGrayHalved(const CMultiChannelImage& img, CGrayImage& out) {
    const int w = RegionW(&img), h = RegionH(&img);
    if (img.m_nDim < 1) return false;
    if (!ReallocGrayImage(&out, w, h)) return false;
    const int d = img.m_nDim;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 1, [&](int64_t y, int) {
        const int16_t* row = ShortRow(img, (int)y);
        uint8_t* o = out.m_pData + (size_t)y * w;
        for (int x = 0; x < w; ++x) o[x] = (uint8_t)ClampByte((row[(size_t)d * x] + 1) >> 1);
    });
    return true;
}

// Copies channel 0 serially into a compact one-channel image, carrying over range and bit depth.
bool CMultiFrameYUVDNSFilter::ExtractFirstShortChannel(const CMultiChannelImage& img, CMultiChannelImage& out) {
    const int w = RegionW(&img), h = RegionH(&img);
    if (img.m_nDim < 1) return false;
    if (!PrepareImageBuffer<short>(&out, w, h, 1, (uint64_t)w * h * 2 + 128, false)) return false;
    out.m_nMaxValue = img.m_nMaxValue;
    out.m_nMinValue = img.m_nMinValue;
    out.m_nBitDepth = img.m_nBitDepth;
    // Rows are stepped by the source stride, so a region inside a wider image is read correctly.
    const int d = img.m_nDim;
    for (int y = 0; y < h; ++y) {
        const int16_t* row = ShortRow(img, y);
        int16_t* o = out.m_pData + (size_t)y * w;
        for (int x = 0; x < w; ++x) o[x] = row[(size_t)d * x];
    }
    return true;
}

// For each cell, computes the population variance of the 100 luma bytes (the first four of each
// six-byte cell) over a 5 x 5 neighbourhood; indices are folded by mfdns::ReflectOnce. The
// variance (100Q - S^2) / 10000 is rounded, scaled by about 4 / a in 12-bit fixed point and capped
// at 255. With a = 16, the scale is 1024, so variance 10 gives (10240 + 2048) >> 12 = 3. With a =
// 0 the scale is 0 and the map is all zero.
bool CMultiFrameYUVDNSFilter::Y4UVLumaVariance(const CBasicImageArray<unsigned char>& cells, CGrayImage& out,
                                               int a) {
    const int w = RegionW(&cells), h = RegionH(&cells);
    if (cells.m_nDim != 6) {
        XlqLogError("Y4UVLumaVariance: %d channels refused (6-byte cells)", cells.m_nDim);
        return false;
    }
    if (!ReallocGrayImage(&out, w, h)) return false;
    const auto reflect = mfdns::ReflectOnce;
    const int64_t scale = a == 0 ? 0 : 16384 / a;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int64_t S = 0, Q = 0;
            for (int dy = -2; dy <= 2; ++dy) {
                const uint8_t* row = cells.GetRow(reflect(y + dy, h));
                for (int dx = -2; dx <= 2; ++dx) {
                    const uint8_t* c = row + 6 * reflect(x + dx, w);
                    for (int k = 0; k < 4; ++k) {
                        S += c[k];
                        Q += (int64_t)c[k] * c[k];
                    }
                }
            }
            const int64_t var = (100 * Q - S * S + 5000) / 10000;
            out.m_pData[(size_t)y * w + x] = (uint8_t)std::min<int64_t>(255, (var * scale + 2048) >> 12);
        }
    }
    return true;
}
