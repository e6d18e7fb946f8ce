// Half-size packing and unpacking of camera mosaics, level estimate and 2 x 2 split.
#include "fuse/core/MosaicHalf.h"
#include "fuse/core/ParallelFor.h"

#include <cstdio>
#include <cstring>

namespace {

// Gives img the geometry w x h x dim unless its ROI already has that size and channel count.
template <typename T>
bool Reshape(CBasicImageArray<T>& img, int w, int h, int dim, bool* pReshaped) {
    *pReshaped = false;
    // Reuses the buffer when it already has this geometry; otherwise *pReshaped is set and
    // Allocate decides the result, so the caller can tell a fresh buffer from a kept one.
    if (img.m_pData != nullptr && img.m_nWidth == w && img.m_nHeight == h && img.m_nDim == dim) return true;
    *pReshaped = true;
    return img.Allocate(w, h, dim);
}

template <typename T>
bool NeedsReshape(const CBasicImageArray<T>& img, int w, int h, int dim) {
    return !(img.m_pData != nullptr && img.m_nWidth == w && img.m_nHeight == h && img.m_nDim == dim);
}

// Applies the white level first, then the floor at 0, then 65535, so the result always fits a
// uint16 even when maxs is above 65535. Example: v = 70000, maxs = 16384 gives 16384.
inline int32_t ClampToMosaic(int64_t v, int32_t maxs) {
    if (v > maxs) v = maxs;
    if (v < 0) v = 0;
    if (v > 65535) v = 65535;
    return (int32_t)v;
}

// Unpacking shared by the 32-bit and 16-bit sources.
template <typename T>
bool UnpackToMosaic(const CBasicImageArray<T>& src, CCFAImage& dst, int32_t maxs, int32_t blc, const char* name) {
    // Only the first four channels are read; m_nDim is used as the pixel stride, so extra channels
    // are skipped.
    if (src.m_pData == nullptr || src.m_nDim < 4) {
        printf("%s: needs a four-channel source with a buffer (dim %d)\n", name, src.m_nDim);
        return false;
    }
    const int w = src.m_nWidth;
    const int h = src.m_nHeight;
    const int W = 2 * w;
    const int H = 2 * h;
    // The defaults are set only ahead of a new allocation; the lines after the reshape overwrite
    // the black level, white level and pattern on every call.
    if (NeedsReshape(dst, W, H, 1)) {
        dst.m_nCFAPattern = 16;
        dst.m_nWhiteLevel = 65535;
        dst.m_nBlackLevel = 1024;
        if (!dst.Allocate(W, H, 1)) return false;
    }
    dst.m_nBlackLevel = blc;
    dst.m_nWhiteLevel = maxs;
    dst.m_nCFAPattern = 16;
    const int dim = src.m_nDim;
    // Each packed pixel becomes one 2 x 2 block of the 2w x 2h mosaic: channel 0 top-left, 1
    // top-right, 2 bottom-left, 3 bottom-right.
    for (int y = 0; y < h; ++y) {
        const T* s = src.GetRow(y);
        uint16_t* d0 = dst.GetRow(2 * y);
        uint16_t* d1 = dst.GetRow(2 * y + 1);
        for (int x = 0; x < w; ++x) {
            const T* p = s + (ptrdiff_t)x * dim;
            d0[2 * x] = (uint16_t)ClampToMosaic(p[0], maxs);
            d0[2 * x + 1] = (uint16_t)ClampToMosaic(p[1], maxs);
            d1[2 * x] = (uint16_t)ClampToMosaic(p[2], maxs);
            d1[2 * x + 1] = (uint16_t)ClampToMosaic(p[3], maxs);
        }
    }
    return true;
}

bool MosaicSourceOk(const CCFAImage& src, const char* name) {
    if (src.m_pData == nullptr || src.m_nDim != 1) {
        printf("%s: needs a one-channel mosaic with a buffer (dim %d)\n", name, src.m_nDim);
        return false;
    }
    return true;
}

}  // namespace

// m_nMAXS and m_nBLC keep these values until EstimateMosaicLevels picks a level bucket.
CMosaicHalfSize::CMosaicHalfSize() : m_nMAXS(65535), m_nBLC(0), m_fMeanLevel(0.0f) {}

bool CMosaicHalfSize::MosaicToHalfSizeInt(const CCFAImage& src, CMultiChannelHDRImage& dst) const {
    if (!MosaicSourceOk(src, "MosaicToHalfSizeInt")) return false;
    // Integer halving drops the last column or row of an odd-sized mosaic.
    const int w = src.m_nWidth / 2;
    const int h = src.m_nHeight / 2;
    bool reshaped;
    if (!Reshape(dst, w, h, 4, &reshaped)) return false;
    dst.m_nMaxValue = m_nMAXS;
    dst.m_nMinValue = m_nBLC;
    const int32_t maxv = dst.m_nMaxValue;
    for (int y = 0; y < h; ++y) {
        const uint16_t* s0 = src.GetRow(2 * y);
        const uint16_t* s1 = src.GetRow(2 * y + 1);
        int32_t* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int32_t v[4] = {s0[2 * x], s0[2 * x + 1], s1[2 * x], s1[2 * x + 1]};
            // Channels keep the order top-left, top-right, bottom-left, bottom-right that
            // UnpackToMosaic expects, and are clipped only from above, at m_nMAXS.
            for (int c = 0; c < 4; ++c) d[4 * x + c] = v[c] < maxv ? v[c] : maxv;
        }
    }
    return true;
}

bool CMosaicHalfSize::MosaicToHalfSizeShort(const CCFAImage& src, CMultiChannelImage& dst) {
    if (!MosaicSourceOk(src, "MosaicToHalfSizeShort")) return false;
    const int w = src.m_nWidth / 2;
    const int h = src.m_nHeight / 2;
    if (NeedsReshape(dst, w, h, 4)) {
        dst.m_nBitDepth = 8;
        dst.m_nMaxValue = 255;
        dst.m_nMinValue = 0;
        if (!dst.Allocate(w, h, 4)) return false;
    }
    // Unlike the 32-bit path, the clip level comes from the source's white level, not from
    // m_nMAXS.
    dst.m_nMaxValue = src.m_nWhiteLevel;
    dst.m_nMinValue = src.m_nBlackLevel;
    // A 16-bit signed sample holds at most 32767.
    const int32_t maxv = dst.m_nMaxValue < 32767 ? dst.m_nMaxValue : 32767;
    const CCFAImage* pSrc = &src;
    CMultiChannelImage* pDst = &dst;
    // Rows are handed out in blocks of 32; each iteration writes only its own destination row, so
    // the bodies share no output.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 32, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint16_t* s0 = pSrc->GetRow(2 * y);
        const uint16_t* s1 = pSrc->GetRow(2 * y + 1);
        int16_t* d = pDst->GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int32_t v[4] = {s0[2 * x], s0[2 * x + 1], s1[2 * x], s1[2 * x + 1]};
            for (int c = 0; c < 4; ++c) d[4 * x + c] = (int16_t)(v[c] < maxv ? v[c] : maxv);
        }
    });
    return true;
}

bool CMosaicHalfSize::HalfSizeIntToMosaic(const CMultiChannelHDRImage& src, CCFAImage& dst) const {
    return UnpackToMosaic(src, dst, m_nMAXS, m_nBLC, "HalfSizeIntToMosaic");
}

bool CMosaicHalfSize::HalfSizeShortToMosaic(const CMultiChannelImage& src, CCFAImage& dst) const {
    return UnpackToMosaic(src, dst, m_nMAXS, m_nBLC, "HalfSizeShortToMosaic");
}

bool CMosaicHalfSize::EstimateMosaicLevels(const CMultiChannelHDRImage& src, CMultiChannelHDRImage& crop) {
    // The crop is refused when it is the source itself, because Allocate would replace the buffer
    // before the centre is copied.
    if (src.m_pData == nullptr || src.m_nDim < 4 || &src == &crop) {
        printf("EstimateMosaicLevels: needs a packed image of four or more channels and a separate crop (dim %d)\n",
               src.m_nDim);
        return false;
    }
    const int W = src.m_nWidth;
    const int H = src.m_nHeight;
    // A margin of a quarter of the width is cut from every side. Example: 4000 x 3000 gives m =
    // 1000 and a 2000 x 1000 centre; 4000 x 2000 gives no centre, because H must exceed 2m.
    const int m = W >> 2;
    const int dim = src.m_nDim;
    bool ok = true;
    bool haveCrop = false;
    if (H > 2 * m && W > 2 * m) {
        const int cw = W - 2 * m;
        const int ch = H - 2 * m;
        if (crop.Allocate(cw, ch, dim)) {
            for (int y = 0; y < ch; ++y)
                memcpy(crop.GetRow(y), src.GetRow(y + m) + (ptrdiff_t)m * dim, (size_t)cw * dim * sizeof(int32_t));
            haveCrop = true;
        } else {
            ok = false;
        }
    }
    int64_t sum = 0;
    long long count = 0;
    int32_t maxv = 0;
    int32_t minv = 0;
    if (haveCrop) {
        for (int y = 0; y < crop.m_nHeight; ++y) {
            const int32_t* r = crop.GetRow(y);
            for (int x = 0; x < crop.m_nWidth; ++x) {
                const int32_t* p = r + (ptrdiff_t)x * dim;
                // The level of a packed pixel is the mean of its first four channels, truncated
                // toward zero in 64 bits.
                const int32_t v = (int32_t)(((int64_t)p[0] + p[1] + p[2] + p[3]) / 4);
                // The minimum starts from the first value; the maximum starts at 0, so it never
                // goes below 0.
                if (count == 0) minv = v;
                sum += v;
                ++count;
                if (v > maxv) maxv = v;
                if (v < minv) minv = v;
            }
        }
    }
    // Reached both when the image is too small for a centre and when the crop allocation failed;
    // in the second case ok is already false.
    if (count == 0) {
        // No centre: the crop is left without a buffer and every figure is 0.
        crop.Release();
        crop.m_nWidth = crop.m_nHeight = 0;
        crop.m_nLeft = crop.m_nTop = crop.m_nRight = crop.m_nBottom = 0;
        crop.m_nStride = crop.m_nAllocHeight = 0;
        m_fMeanLevel = 0.0f;
        printf("nWidth = %d, nHeight = %d, nDim=%d \n", 0, 0, 0);
        printf("mean = %d, pixels=%lld,max=%d,min=%d \n", 0, 0LL, 0, 0);
        maxv = 0;
    } else {
        const int64_t mean = sum / count;
        // The mean is expressed in units of 128 and capped at 3.5. Example: a mean of 300 gives
        // about 2.34, and a mean of 600 gives 3.5.
        float level = (float)mean / 128.0f;
        if (level > 3.5f) level = 3.5f;
        m_fMeanLevel = level;
        printf("nWidth = %d, nHeight = %d, nDim=%d \n", crop.m_nWidth, crop.m_nHeight, crop.m_nDim);
        printf("mean = %d, pixels=%lld,max=%d,min=%d \n", (int)mean, count, maxv, minv);
    }
    // The largest centre level picks the white level and black level; with no centre maxv is 0,
    // which falls into the 2047 / 32 bucket.
    if (maxv <= 2047) {
        m_nMAXS = 2047;
        m_nBLC = 32;
    } else if (maxv <= 4095) {
        m_nMAXS = 4095;
        m_nBLC = 64;
    } else if (maxv <= 8191) {
        m_nMAXS = 8191;
        m_nBLC = 128;
    } else {
        m_nMAXS = 16384;
        m_nBLC = 256;
    }
    printf("m_nMAXS = %d, m_nBLC = %d\n", m_nMAXS, m_nBLC);
    return ok;
}

bool CMosaicHalfSize::SplitHaar2x2(const CBasicImageArray<unsigned char>& src, CMultiChannelImage& sums,
                                   CMultiChannelImage& diffs) {
    // The two outputs must differ, because they are reshaped to one and three channels.
    if (src.m_pData == nullptr || src.m_nDim != 1 || &sums == &diffs) {
        printf("SplitHaar2x2: needs a one-channel image with a buffer and two separate outputs (dim %d)\n", src.m_nDim);
        return false;
    }
    const int w = src.m_nWidth >> 1;
    const int h = src.m_nHeight >> 1;
    // The metadata is set before Reshape, and Reshape leaves these fields as they are.
    sums.m_nBitDepth = diffs.m_nBitDepth = 8;
    sums.m_nMaxValue = diffs.m_nMaxValue = 255;
    sums.m_nMinValue = diffs.m_nMinValue = 0;
    bool reshaped;
    if (!Reshape(sums, w, h, 1, &reshaped)) return false;
    if (!Reshape(diffs, w, h, 3, &reshaped)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s0 = src.GetRow(2 * y);
        const uint8_t* s1 = src.GetRow(2 * y + 1);
        int16_t* ds = sums.GetRow(y);
        int16_t* dd = diffs.GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int tl = s0[2 * x], tr = s0[2 * x + 1], bl = s1[2 * x], br = s1[2 * x + 1];
            // Half the block sum, from 0 to 510 for 8-bit input, so it fits int16.
            ds[x] = (int16_t)((tl + tr + bl + br) >> 1);
            // Difference channels: top minus bottom, left minus right, then the diagonal pair,
            // each halved with truncation toward zero. Example: tl 10, tr 20, bl 30, br 41 gives a
            // sum of 50 and differences -20, -10 and 0.
            dd[3 * x + 0] = (int16_t)((tl + tr - bl - br) / 2);
            dd[3 * x + 1] = (int16_t)((tl + bl - tr - br) / 2);
            dd[3 * x + 2] = (int16_t)((tl + br - tr - bl) / 2);
        }
    }
    return true;
}
