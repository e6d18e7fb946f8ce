// Conversions of 16-bit and 32-bit working images to 8 bits, 32-bit copies and dumps.
#include "fuse/core/DepthConvert.h"

#include <cstdio>
#include <cstring>

#include "fuse/core/ImageSize.h"
#include "fuse/core/MemPool.h"

namespace {

// A channel index out of range is moved to the nearest valid channel rather than refused; dim must
// be positive.
inline int ClampIndex(int c, int dim) {
    if (c < 0) return 0;
    if (c > dim - 1) return dim - 1;
    return c;
}

inline uint8_t ClampByte(int64_t t) {
    if (t < 0) return 0;
    if (t > 255) return 255;
    return (uint8_t)t;
}

// Truncating division with a zero quotient for a zero divisor.
inline int64_t DivOrZero(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }

// Small private generator for the dump noise (xorshift32, 31-bit outputs like the C library's).
struct DumpNoise {
    // The seed is fixed, so every SaveRGBBMP call restarts the same sequence, and two dumps of the
    // same image come out byte-identical.
    uint32_t s = 0x2545F491u;
    int32_t Next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // Dropping the low bit leaves a value in [0, 2^31), so the modulo in SaveRGBBMP gives a
        // remainder in [0, M).
        return (int32_t)(s >> 1);
    }
};

}  // namespace

bool CMultiChannelImage::ToGrayImage(CGrayImage& dst, int channel, int range, int offset) const {
    if (m_pData == nullptr || channel < 0 || channel >= m_nDim) {
        printf("ToGrayImage: no buffer or channel %d outside [0, %d)\n", channel, m_nDim);
        return false;
    }
    const int w = m_nWidth;
    const int h = m_nHeight;
    uint64_t request = 0;
    if (!ImageBufferBytes(w, h, 1, 1, 128, &request)) {
        printf("ToGrayImage: invalid size %d x %d\n", w, h);
        return false;
    }
    // This is compared before Allocate, so the usage counter grows only when dst's old buffer is
    // too small for the request.
    const bool grows = request > dst.m_nBufferSize;
    dst.m_nStride = w;
    dst.m_nAllocHeight = h;
    if (!dst.Allocate(w, h, 1)) return false;
    if (grows) MemUsageAdd((size_t)request);
    // The step is an integer. Range 1020 gives step 4, so a sample of 400 with offset 0 becomes
    // 100. Any range below 255 gives step 0, and every pixel is then the clamped offset.
    const int step = range / 255;
    const int dim = m_nDim;
    for (int y = 0; y < h; ++y) {
        const int16_t* s = GetRow(y) + channel;
        uint8_t* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) {
            // Channels are interleaved, so pixel x of the chosen channel lies x * dim samples past
            // that channel's first sample.
            const int64_t v = s[(ptrdiff_t)x * dim];
            d[x] = ClampByte((int64_t)offset + DivOrZero(v, step));
        }
    }
    return true;
}

bool CMultiChannelImage::ToRGBImage(CRGBYUVImage& dst, int channel0, int channel1, int channel2, int offsetChannel,
                                    int range, int offset) const {
    if (m_pData == nullptr || m_nDim <= 0) {
        printf("ToRGBImage: source without buffer\n");
        return false;
    }
    const int dim = m_nDim;
    const int c[3] = {ClampIndex(channel0, dim), ClampIndex(channel1, dim), ClampIndex(channel2, dim)};
    const bool useOffset = offsetChannel >= 0 && offsetChannel < dim;
    const int w = m_nWidth;
    const int h = m_nHeight;
    dst.m_bYUV = false;
    if (!dst.Allocate(w, h, 3)) return false;
    for (int y = 0; y < h; ++y) {
        const int16_t* s = GetRow(y);
        uint8_t* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int16_t* p = s + (ptrdiff_t)x * dim;
            const int64_t t = useOffset ? p[offsetChannel] : 0;
            // Each output is offset + (channel sample + offset sample) * 255 / range, truncated
            // and then clamped. Example: range 4095 and a sample of 2048 give 127.
            for (int k = 0; k < 3; ++k)
                d[3 * x + k] = ClampByte((int64_t)offset + DivOrZero((p[c[k]] + t) * 255, range));
        }
    }
    return true;
}

bool CMultiChannelImage::ToRGBImageDithered(CRGBYUVImage& dst) const {
    // The maximum must be exactly 2^depth - 1 (for example depth 10 with max 1023), so that
    // shifting by depth - 8 maps the top value to 255.
    if (m_pData == nullptr || m_nDim <= 2 || m_nBitDepth < 0 || m_nBitDepth > 30 ||
        (1 << m_nBitDepth) != (int64_t)m_nMaxValue + 1) {
        printf("ToRGBImageDithered: needs 3 or more channels and a maximum of 2^depth - 1 (dim %d, depth %d, max %d)\n",
               m_nDim, m_nBitDepth, m_nMaxValue);
        return false;
    }
    int shift = 0;
    int32_t mask = 0;
    // Below 8 bits, shift and mask stay 0. Values then pass through unshifted, and the carry is
    // cleared after every sample.
    if (m_nBitDepth >= 8) {
        shift = m_nBitDepth - 8;
        mask = (int32_t)((1u << shift) - 1u);
    }
    const int w = m_nWidth;
    const int h = m_nHeight;
    const int dim = m_nDim;
    const int32_t maxv = m_nMaxValue;
    dst.m_bYUV = false;
    if (!dst.Allocate(w, h, 3)) return false;
    // There is one carry per color, and it is not reset at row ends, so the low bits dropped by
    // the shift spread along raster order. Example at depth 10 (shift 2, mask 3): value 5 gives a
    // = 5, output 1 and carry 1. A following 6 gives a = 7, output 1 and carry 3.
    int32_t a[3] = {0, 0, 0};
    for (int y = 0; y < h; ++y) {
        const int16_t* s = GetRow(y);
        uint8_t* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int16_t* p = s + (ptrdiff_t)x * dim;
            // When a fourth channel exists, it is added to each of the first three as a shared
            // offset before clamping to [0, max].
            const int32_t t = dim > 3 ? p[3] : 0;
            for (int k = 0; k < 3; ++k) {
                int32_t v = p[k] + t;
                if (v < 0) v = 0;
                if (v > maxv) v = maxv;
                a[k] += v;
                const int32_t q = a[k] >> shift;
                d[3 * x + k] = (uint8_t)(q > 255 ? 255 : q);
                a[k] &= mask;
            }
        }
    }
    return true;
}

bool CMultiChannelHDRImage::CopyFrom(const CMultiChannelHDRImage& src) {
    if (this == &src) return true;
    // The single memcpy below needs rows packed back to back from the image origin, which is why
    // the ROI origin and stride are checked.
    if (src.m_pData == nullptr || src.m_nLeft != 0 || src.m_nTop != 0 || src.m_nStride != src.m_nWidth) {
        printf("CMultiChannelHDRImage::CopyFrom: needs a compact whole source (ROI at %d,%d, stride %d, width %d)\n",
               src.m_nLeft, src.m_nTop, src.m_nStride, src.m_nWidth);
        return false;
    }
    const int w = src.m_nRight - src.m_nLeft;
    const int h = src.m_nBottom - src.m_nTop;
    const int n = src.m_nDim;
    if (!Allocate(w, h, n)) return false;
    memcpy(m_pData, src.m_pData, (size_t)w * (size_t)h * (size_t)n * sizeof(int32_t));
    m_nMaxValue = src.m_nMaxValue;
    m_nMinValue = src.m_nMinValue;
    return true;
}

bool CMultiChannelHDRImage::ToRGBImage(CRGBYUVImage& dst) const {
    // Channel 3 is read as an offset for every pixel, so four channels are needed. The maximum is
    // the divisor below, so it must be positive.
    if (m_pData == nullptr || m_nDim < 4 || m_nMaxValue <= 0) {
        printf("CMultiChannelHDRImage::ToRGBImage: needs 4 or more channels and a positive maximum (dim %d, max %d)\n",
               m_nDim, m_nMaxValue);
        return false;
    }
    const int64_t M = m_nMaxValue;
    const int w = m_nRight - m_nLeft;
    const int h = m_nBottom - m_nTop;
    const int dim = m_nDim;
    dst.m_bYUV = false;
    if (!dst.Allocate(w, h, 3)) return false;
    // This is error diffusion with an exact remainder: each a keeps 255 * v minus M times what was
    // output. Example with M = 1000 and v = 2 twice: a = 510 gives 0 with 510 kept, then a = 1020
    // gives 1 with 20 kept.
    int64_t a[3] = {0, 0, 0};
    for (int y = 0; y < h; ++y) {
        const int32_t* s = GetRow(y);
        uint8_t* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int32_t* p = s + (ptrdiff_t)x * dim;
            const int64_t t = p[3];
            for (int k = 0; k < 3; ++k) {
                int64_t v = p[k] + t;
                if (v < 0) v = 0;
                if (v > M) v = M;
                a[k] += 255 * v;
                const uint8_t out = ClampByte(a[k] / M);
                d[3 * x + k] = out;
                a[k] -= M * out;
            }
        }
    }
    return true;
}

bool CMultiChannelHDRImage::SaveRGBBMP(const char* path, int channel0, int channel1, int channel2,
                                       int offsetChannel) const {
    if (m_pData == nullptr || m_nDim <= 0 || m_nMaxValue <= 0 || path == nullptr) {
        printf("SaveRGBBMP: needs a buffer, a path and a positive maximum (max %d)\n", m_nMaxValue);
        return false;
    }
    const int dim = m_nDim;
    const int c[3] = {ClampIndex(channel0, dim), ClampIndex(channel1, dim), ClampIndex(channel2, dim)};
    const bool useOffset = offsetChannel >= 0 && offsetChannel < dim;
    const int64_t M = m_nMaxValue;
    const int w = m_nRight - m_nLeft;
    const int h = m_nBottom - m_nTop;
    CRGBYUVImage tmp;
    if (!tmp.Allocate(w, h, 3)) return false;
    // Unlike ToRGBImage, the rounding term is fresh pseudo-random noise in [0, M) for each sample
    // rather than a carried error, which gives random dithering.
    DumpNoise noise;
    int64_t r[3] = {0, 0, 0};
    for (int y = 0; y < h; ++y) {
        const int32_t* s = GetRow(y);
        uint8_t* d = tmp.GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int32_t* p = s + (ptrdiff_t)x * dim;
            const int64_t t = useOffset ? p[offsetChannel] : 0;
            for (int k = 0; k < 3; ++k) {
                int64_t v = p[c[k]] + t;
                if (v < 0) v = 0;
                if (v > M) v = M;
                const int64_t q = (r[k] + 255 * v) / M;
                d[3 * x + k] = (uint8_t)(q > 255 ? 255 : q);
                // The first sample of each color uses r = 0; every later sample uses the noise
                // drawn after the previous one.
                r[k] = noise.Next() % M;
            }
        }
    }
    return tmp.SaveBMP(path);
}

bool CMultiChannelHDRImage::SaveChannelGrayBMP(const char* path, int channel, int divisor, int multiplier,
                                               int offset) const {
    if (m_pData == nullptr || m_nDim <= 0 || path == nullptr) {
        printf("SaveChannelGrayBMP: needs a buffer and a path\n");
        return false;
    }
    const int ch = ClampIndex(channel, m_nDim);
    const int dim = m_nDim;
    const int w = m_nRight - m_nLeft;
    const int h = m_nBottom - m_nTop;
    CGrayImage tmp;
    if (!tmp.Allocate(w, h, 1)) return false;
    MemUsageAdd((size_t)tmp.m_nBufferSize);
    // The remainder of multiplier * sample / divisor carries over the whole image, rows included,
    // so truncation error does not pile up. Example with divisor 4, multiplier 1 and samples 3, 3:
    // outputs are offset + 0 (carry 3), then offset + 1 (carry 2). For a negative sum the
    // remainder keeps the sign of a.
    int64_t a = 0;
    for (int y = 0; y < h; ++y) {
        const int32_t* s = GetRow(y);
        uint8_t* d = tmp.GetRow(y);
        for (int x = 0; x < w; ++x) {
            if (divisor == 0) {
                // The quotient is 0 whatever the sum, which is therefore not kept.
                d[x] = ClampByte(offset);
                continue;
            }
            a += (int64_t)multiplier * s[(ptrdiff_t)x * dim + ch];
            d[x] = ClampByte((int64_t)offset + a / divisor);
            a %= divisor;
        }
    }
    return tmp.SaveGrayBMP(path);
}

// Steps are counted in samples, not bytes, and may exceed width, as when copying a block out of a
// wider image.
void CopyShortBlock(const int16_t* src, int16_t* dst, int width, int height, int srcStep, int dstStep) {
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return;
    for (int y = 0; y < height; ++y) {
        memcpy(dst, src, (size_t)width * sizeof(int16_t));
        src += srcStep;
        dst += dstStep;
    }
}
