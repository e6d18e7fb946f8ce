// Whole-image distance maps: the 49 patch distances of every pixel's 7x7 window as a 49-channel
// 16-bit image, and the in-place 3x3 box mean that turns squared differences into them.
#include <cstdint>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace {

inline int Reflect(int j, int n) {
    if (j < 0) return -j;
    if (j > n - 1) return 2 * (n - 1) - j;
    return j;
}

// Sizes the map to w x h x 49 (packed rows) and zeroes it; an owned buffer too small is given
// back and a new one of w*h*98 + 128 bytes taken from the pool.
bool PrepareMap(CBasicImageArray<unsigned short>& map, int w, int h) {
    const uint64_t need = (uint64_t)w * (uint64_t)h * 98u;
    if (map.m_nBufferSize < need + 128 || map.m_pData == nullptr) {
        if (map.m_pData != nullptr && !map.m_bExternal) MemPool::Free(map.m_pData);
        map.m_pData = nullptr;
        map.m_nBufferSize = 0;
        map.m_nWidth = map.m_nHeight = map.m_nDim = 0;
        map.m_nLeft = map.m_nTop = map.m_nRight = map.m_nBottom = 0;
        map.m_bExternal = false;
        void* p = MemPool::Alloc((size_t)(need + 128));
        if (p == nullptr) {
            XlqLogError("BuildDistanceMaps7x7: no memory for a %d x %d distance map", w, h);
            return false;
        }
        map.m_pData = static_cast<unsigned short*>(p);
        map.m_nBufferSize = need + 128;
        map.m_bExternal = false;
    }
    map.m_nStride = w;
    map.m_nAllocHeight = h;
    map.m_nLeft = 0;
    map.m_nTop = 0;
    map.m_nRight = w;
    map.m_nBottom = h;
    map.m_nWidth = w;
    map.m_nHeight = h;
    map.m_nDim = 49;
    memset(map.m_pData, 0, (size_t)need);
    return true;
}

// Image row read for region row r of a region of h rows that starts at image row top, in an
// image of imageH rows: r reflected about the region's edge rows (without repeating them), limited
// to 0 .. imageH - 1, then placed at top + r and kept inside the image.
inline int SourceRow(int r, int h, int top, int imageH) {
    const int last = imageH > 0 ? imageH - 1 : 0;
    r = Reflect(r, h);
    r = r < 0 ? 0 : (r > last ? last : r);
    const int64_t row = (int64_t)top + r;
    return (int)(row < 0 ? 0 : (row > last ? last : row));
}

bool CheckSource(int w, int h, const void* data, const char* name) {
    if (data == nullptr || w < 4 || h < 2) {
        XlqLogError("%s: source region %d x %d refused (at least 4 x 2 with a buffer)", name, w, h);
        return false;
    }
    return true;
}

// Squared differences of every 7x7 offset of a one-byte-per-pixel source.
// row(r) is the source row of region row r, r any integer (see SourceRow).
template <typename RowFn>
void SquaredDiffs8(CBasicImageArray<unsigned short>& map, int w, int h, RowFn row) {
    for (int y = 0; y < h; ++y) {
        const uint8_t* c = row(y);
        uint16_t* o = map.m_pData + (int64_t)y * w * 49;
        for (int dy = -3; dy <= 3; ++dy) {
            const uint8_t* b = row(y + dy);
            for (int x = 0; x < w; ++x)
                for (int dx = -3; dx <= 3; ++dx) {
                    const int32_t d = (int32_t)b[Reflect(x + dx, w)] - c[x];
                    o[(int64_t)x * 49 + (dy + 3) * 7 + dx + 3] = (uint16_t)(d * d);
                }
        }
    }
}

}  // namespace

bool CNLMDNSFilter7x7::BuildDistanceMaps7x7(const CYUV420Image& src, CBasicImageArray<unsigned short>& map) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    if (!CheckSource(w, h, src.m_pY, "BuildDistanceMaps7x7")) return false;
    if (!PrepareMap(map, w, h)) return false;
    SquaredDiffs8(map, w, h, [&](int r) {
        const int row = SourceRow(r, h, src.m_nTop, src.m_nHeight);
        return (const uint8_t*)src.m_pY + src.m_nLeft + (int64_t)src.m_nYStride * row;
    });
    return BoxMeanDistanceMap3x3(map);
}

bool CNLMDNSFilter7x7::BuildDistanceMaps7x7Gray(const CBasicImageArray<unsigned char>& src,
                                                CBasicImageArray<unsigned short>& map) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    if (!CheckSource(w, h, src.m_pData, "BuildDistanceMaps7x7Gray")) return false;
    if (src.m_nDim != 1) {
        XlqLogError("BuildDistanceMaps7x7Gray: %d channels refused (one-channel source)", src.m_nDim);
        return false;
    }
    if (!PrepareMap(map, w, h)) return false;
    SquaredDiffs8(map, w, h, [&](int r) {
        const int row = SourceRow(r, h, src.m_nTop, src.m_nHeight);
        return (const uint8_t*)src.m_pData + (int64_t)src.m_nDim * ((int64_t)row * src.m_nStride + src.m_nLeft);
    });
    return BoxMeanDistanceMap3x3(map);
}

bool CNLMDNSFilter7x7::BuildDistanceMaps7x7Multi16(const CBasicImageArray<short>& src,
                                                   CBasicImageArray<unsigned short>& map, int shift, int n) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    if (!CheckSource(w, h, src.m_pData, "BuildDistanceMaps7x7Multi16")) return false;
    // Any channel count: the first min(channels, max(n, 1)) channels are averaged. A source without
    // a channel has nothing to average (the mean would divide by 0).
    if (src.m_nDim < 1) {
        XlqLogError("BuildDistanceMaps7x7Multi16: %d channels refused (at least 1)", src.m_nDim);
        return false;
    }
    if (!PrepareMap(map, w, h)) return false;
    const int dim = src.m_nDim;
    const int nn = (n < 1 ? 1 : n) < dim ? (n < 1 ? 1 : n) : dim;
    auto row = [&](int r) {
        const int a = SourceRow(r, h, src.m_nTop, src.m_nHeight);
        return (const int16_t*)src.m_pData + (int64_t)dim * ((int64_t)a * src.m_nStride + src.m_nLeft);
    };
    for (int y = 0; y < h; ++y) {
        const int16_t* c = row(y);
        uint16_t* o = map.m_pData + (int64_t)y * w * 49;
        for (int dy = -3; dy <= 3; ++dy) {
            const int16_t* b = row(y + dy);
            for (int dx = -3; dx <= 3; ++dx)
                SquaredDiffOffset16(c, b + 0, o + (dy + 3) * 7 + dx + 3, dx, nn, dim, w, 49, shift);
        }
    }
    return BoxMeanDistanceMap3x3(map);
}

bool CNLMDNSFilter7x7::BoxMeanDistanceMap3x3(CBasicImageArray<unsigned short>& map) {
    const int w = map.m_nRight - map.m_nLeft, h = map.m_nBottom - map.m_nTop, ch = map.m_nDim;
    if (map.m_pData == nullptr || w < 2 || h < 2 || ch < 1 || map.m_nStride != w) {
        XlqLogError("BoxMeanDistanceMap3x3: map %d x %d x %d (stride %d) refused", w, h, ch, map.m_nStride);
        return false;
    }
    const int64_t rowLen = (int64_t)w * ch;
    uint32_t* tmp = new (std::nothrow) uint32_t[(size_t)(3 * rowLen)];
    if (tmp == nullptr) {
        XlqLogError("BoxMeanDistanceMap3x3: no memory for the row sums");
        return false;
    }
    uint16_t* base = map.GetRow(0);
    auto hsum = [&](int r) {
        const uint16_t* in = base + r * rowLen;
        uint32_t* o = tmp + (r % 3) * rowLen;
        for (int x = 0; x < w; ++x) {
            const uint16_t* a = in + (int64_t)(x > 0 ? x - 1 : 0) * ch;
            const uint16_t* b = in + (int64_t)x * ch;
            const uint16_t* c = in + (int64_t)(x + 1 < w ? x + 1 : w - 1) * ch;
            uint32_t* d = o + (int64_t)x * ch;
            for (int t = 0; t < ch; ++t) d[t] = (uint32_t)a[t] + b[t] + c[t];
        }
    };
    hsum(0);
    hsum(1);
    for (int y = 0; y < h; ++y) {
        if (y + 1 < h && y >= 1) hsum(y + 1);
        const uint32_t* p0 = tmp + ((y > 0 ? y - 1 : 0) % 3) * rowLen;
        const uint32_t* p1 = tmp + (y % 3) * rowLen;
        const uint32_t* p2 = tmp + ((y + 1 < h ? y + 1 : h - 1) % 3) * rowLen;
        uint16_t* o = base + y * rowLen;
        for (int64_t i = 0; i < rowLen; ++i) o[i] = (uint16_t)((p0[i] + p1[i] + p2[i]) / 9u);
    }
    delete[] tmp;
    return true;
}

void CNLMDNSFilter7x7::MaxWithScaledImageU16(CBasicImageArray<unsigned short>& inout,
                                             const CBasicImageArray<unsigned short>& src, int factor) {
    const int w = inout.m_nRight - inout.m_nLeft, h = inout.m_nBottom - inout.m_nTop, ch = inout.m_nDim;
    if (inout.m_pData == nullptr || src.m_pData == nullptr || src.m_nRight - src.m_nLeft < w ||
        src.m_nBottom - src.m_nTop < h || src.m_nDim < ch) {
        XlqLogError("MaxWithScaledImageU16: source smaller than the image; nothing changed");
        return;
    }
    for (int y = 0; y < h; ++y) {
        uint16_t* d = inout.GetRow(y);
        const uint16_t* s = src.GetRow(y);
        for (int x = 0; x < w; ++x)
            for (int t = 0; t < ch; ++t) {
                const int64_t v = ((int64_t)factor * s[(int64_t)x * src.m_nDim + t] + 8) >> 4;
                uint16_t& o = d[(int64_t)x * ch + t];
                if (v > 65535)
                    o = 65535;
                else if (v >= o)
                    o = (uint16_t)v;
            }
    }
}
