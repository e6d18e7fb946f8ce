// 2x and 4x block-averaging reductions and the gray pyramid builders.
#include "fuse/resample/DownSample.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/core/MemPool.h"
#include "fuse/resample/SmallSmooth.h"

namespace {

// Region width, right minus left; it is negative when the bounds are inverted, so the reductions
// clamp it with std::max before sizing outputs.
template <typename T>
inline int RegW(const CBasicImageArray<T>& m) { return m.m_nRight - m.m_nLeft; }
template <typename T>
inline int RegH(const CBasicImageArray<T>& m) { return m.m_nBottom - m.m_nTop; }
// Points at pixel 0 of region row y. m_nDim scales both the row offset and m_nLeft, so m_nStride
// counts pixels, not samples: with m_nDim 3, stride 100, top 2 and left 4, row 0 starts at sample
// 3 * (2 * 100 + 4) = 612. The 64-bit products keep large planes from overflowing int.
template <typename T>
inline const T* RegRow(const CBasicImageArray<T>& m, int y) {
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)(m.m_nTop + y) * m.m_nStride + m.m_nLeft);
}

// Each reduction allocates its output before reading the source, so an output that is the source
// object is refused. An empty region without data passes and yields an empty output.
template <typename T>
bool SourceOk(const char* name, const CBasicImageArray<T>* src, const void* dst) {
    if (src == nullptr || dst == nullptr || (const void*)src == dst) {
        printf("%s: missing image or output equal to the source\n", name);
        return false;
    }
    if (src->m_pData == nullptr && RegW(*src) > 0 && RegH(*src) > 0) {
        printf("%s: source without samples\n", name);
        return false;
    }
    return true;
}

// In-region mean of f x f blocks per channel, toward zero (8-bit sums are never negative).
template <typename T>
void BlockMean(const CBasicImageArray<T>& src, T* out, int W, int H, int f, int dim) {
    // Edge blocks are cut at the region's end and cnt shrinks with them: for w = 5 and f = 2,
    // block column X = 2 covers only x = 4, so cnt = 1 * 2 and the mean is over two samples.
    const int w = RegW(src), h = RegH(src);
    for (int Y = 0; Y < H; ++Y) {
        const int y0 = f * Y, y1 = std::min(y0 + f, h);
        T* o = out + (size_t)Y * W * dim;
        for (int X = 0; X < W; ++X) {
            const int x0 = f * X, x1 = std::min(x0 + f, w);
            const int cnt = (x1 - x0) * (y1 - y0);
            for (int c = 0; c < dim; ++c) {
                int32_t s = 0;
                for (int y = y0; y < y1; ++y) {
                    const T* r = RegRow(src, y);
                    // Pixels are src.m_nDim samples apart and channel c of each is read, so dim
                    // may be below the source's channel count; only the first dim channels are
                    // then averaged.
                    for (int x = x0; x < x1; ++x) s += r[(size_t)x * src.m_nDim + c];
                }
                // Integer division truncates toward zero, also for negative 16-bit sums.
                o[(size_t)X * dim + c] = (T)(s / cnt);
            }
        }
    }
}

// 2x mean of one-channel 8-bit rows: full pairs of columns in a branch-free loop.
void DownRow2xGray(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict o, int w) {
    // b is null for the last output row of an odd-height region, and then only row a is averaged.
    // For odd w the last output pixel averages the single remaining column, a[4] with b[4] when w
    // = 5.
    const int full = w / 2;
    if (b != nullptr) {
        for (int X = 0; X < full; ++X) o[X] = (uint8_t)((a[2 * X] + a[2 * X + 1] + b[2 * X] + b[2 * X + 1]) >> 2);
        if (w & 1) o[full] = (uint8_t)((a[w - 1] + b[w - 1]) >> 1);
    } else {
        for (int X = 0; X < full; ++X) o[X] = (uint8_t)((a[2 * X] + a[2 * X + 1]) >> 1);
        if (w & 1) o[full] = a[w - 1];
    }
}

// Allocates lvl as a packed w x h image and copies w bytes per row, so the source must have one
// channel. Rows are read at src.m_nStride from column x0 of buffer row y0 + y.
bool CopyRegionToLevel(const CGrayImage& src, CGrayImage* lvl, int x0, int y0, int w, int h) {
    if (!lvl->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y)
        std::memcpy(lvl->m_pData + (size_t)y * w, src.m_pData + (int64_t)(y0 + y) * src.m_nStride + x0, (size_t)w);
    return true;
}

// levels must hold N + 1 images. Level k is built from level k - 1 in order, so a failure leaves
// the levels above it unwritten; N <= 0 builds nothing and returns true.
bool BuildLevels(CGrayImage* levels, int N, bool smooth) {
    for (int k = 1; k <= N; ++k) {
        if (!DownSample2xGray(&levels[k - 1], &levels[k])) return false;
        if (smooth && !Smooth161Gray(&levels[k])) return false;
    }
    return true;
}

}  // namespace

bool DownSample2xGray(const CGrayImage* src, CGrayImage* dst) {
    if (!SourceOk("DownSample2xGray", src, dst)) return false;
    const int w = std::max(RegW(*src), 0), h = std::max(RegH(*src), 0);
    const int W = (w + 1) / 2, H = (h + 1) / 2;
    if (!dst->Allocate(W, H, 1)) return false;
    // Multi-channel sources take the general path, which averages only channel 0 of each pixel.
    // The row path below needs one-byte pixels placed next to each other.
    if (src->m_nDim != 1) {
        BlockMean(*src, dst->m_pData, W, H, 2, 1);
        return true;
    }
    // The second row is null when 2Y + 1 runs past h, the last row of an odd-height region.
    for (int Y = 0; Y < H; ++Y)
        DownRow2xGray(RegRow(*src, 2 * Y), 2 * Y + 1 < h ? RegRow(*src, 2 * Y + 1) : nullptr,
                      dst->m_pData + (size_t)Y * W, w);
    return true;
}

bool DownSample2xRawToGray(const uint8_t* src, CGrayImage* dst, int w, int h) {
    if (dst == nullptr || (src == nullptr && w > 0 && h > 0)) {
        printf("DownSample2xRawToGray: missing plane or output\n");
        return false;
    }
    // Odd trailing rows and columns are dropped, unlike in DownSample2xGray: w = 5 and h = 3 give
    // 2 x 1.
    const int W = std::max(w, 0) / 2, H = std::max(h, 0) / 2;
    if (!dst->Allocate(W, H, 1)) return false;
    for (int Y = 0; Y < H; ++Y) {
        // The plane is packed, so row 2Y starts at 2Y * w and its partner row follows directly.
        const uint8_t* __restrict a = src + (size_t)2 * Y * w;
        const uint8_t* __restrict b = a + w;
        uint8_t* __restrict o = dst->m_pData + (size_t)Y * W;
        for (int X = 0; X < W; ++X) o[X] = (uint8_t)((a[2 * X] + a[2 * X + 1] + b[2 * X] + b[2 * X + 1]) >> 2);
    }
    return true;
}

bool DownSample2xShort(const CMultiChannelImage* src, CMultiChannelImage* dst) {
    if (!SourceOk("DownSample2xShort", src, dst)) return false;
    if (src->m_nDim < 1 || src->m_nDim > 8) {
        printf("DownSample2xShort: %d channels, 1 to 8 supported\n", src->m_nDim);
        return false;
    }
    const int w = std::max(RegW(*src), 0), h = std::max(RegH(*src), 0);
    const int W = (w + 1) / 2, H = (h + 1) / 2;
    dst->m_nBitDepth = 8;
    if (!dst->Allocate(W, H, src->m_nDim)) return false;
    dst->m_nMaxValue = src->m_nMaxValue;
    dst->m_nMinValue = src->m_nMinValue;
    BlockMean(*src, dst->m_pData, W, H, 2, src->m_nDim);
    return true;
}

bool DownSample2xHorizontalGray(const CGrayImage* src, CGrayImage* dst) {
    if (!SourceOk("DownSample2xHorizontalGray", src, dst)) return false;
    const int w = std::max(RegW(*src), 0), h = std::max(RegH(*src), 0);
    const int W = w / 2;
    if (!dst->Allocate(W, 1, 1)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* __restrict a = RegRow(*src, y);
        uint8_t* __restrict o = dst->m_pData;
        // The odd last column is not read: w = 5 gives W = 2 from columns 0 to 3.
        for (int X = 0; X < W; ++X) o[X] = (uint8_t)((a[2 * X] + a[2 * X + 1]) >> 1);
    }
    return true;
}

bool DownSample4xGray(const CGrayImage* src, CGrayImage* dst) {
    if (!SourceOk("DownSample4xGray", src, dst)) return false;
    const int w = std::max(RegW(*src), 0), h = std::max(RegH(*src), 0);
    // A remainder of 3 columns becomes a partial block, while a remainder of 1 or 2 is dropped: w
    // = 7 gives W = 2 with the last block over columns 4 to 6, and w = 6 gives W = 1.
    const int W = (w + 1) / 4, H = (h + 1) / 4;
    if (!dst->Allocate(W, H, 1)) return false;
    // Columns and rows beyond the last block are not read: the block means stop at 4W and 4H.
    for (int Y = 0; Y < H; ++Y) {
        const int y1 = std::min(4 * Y + 4, h);
        for (int X = 0; X < W; ++X) {
            const int x1 = std::min(4 * X + 4, w);
            int32_t s = 0;
            for (int y = 4 * Y; y < y1; ++y) {
                const uint8_t* r = RegRow(*src, y);
                // Reads channel 0 of each pixel, stepping by m_nDim.
                for (int x = 4 * X; x < x1; ++x) s += r[(size_t)x * src->m_nDim];
            }
            // Divides by the sample count of the block actually read, 3 * 4 = 12 for the last
            // block of the w = 7 case.
            dst->m_pData[(size_t)Y * W + X] = (uint8_t)(s / ((x1 - 4 * X) * (y1 - 4 * Y)));
        }
    }
    return true;
}

bool DownSample4xYToGray(const CYUV420Image* src, CGrayImage* dst) {
    // A zero-width region without a Y plane passes and gives an empty output.
    if (src == nullptr || dst == nullptr || (src->m_pY == nullptr && src->m_nRight > src->m_nLeft)) {
        printf("DownSample4xYToGray: missing frame or output\n");
        return false;
    }
    const int w = std::max(src->m_nRight - src->m_nLeft, 0), h = std::max(src->m_nBottom - src->m_nTop, 0);
    const int W = (w + 3) / 4, H = (h + 3) / 4;
    if (!(dst->m_pData != nullptr && RegW(*dst) == W && RegH(*dst) == H && dst->m_nDim == 1)) {
        // Created anew, with a fresh buffer even when the old one was large enough.
        dst->Release();
        if (!dst->Allocate(W, H, 1)) return false;
    }
    for (int Y = 0; Y < H; ++Y) {
        const int y0 = 4 * Y, y1 = std::min(y0 + 4, h);
        const int q = y1 - y0;
        // Rows are addressed through dst's region and stride, since a reused dst may be a region
        // of a larger buffer.
        uint8_t* o = dst->m_pData + (int64_t)(dst->m_nTop + Y) * dst->m_nStride + dst->m_nLeft;
        for (int X = 0; X < W; ++X) {
            const int x0 = 4 * X, x1 = std::min(x0 + 4, w);
            const int n = (x1 - x0) * q;
            int32_t s = 0;
            for (int y = y0; y < y1; ++y) {
                const uint8_t* r = src->m_pY + (int64_t)(src->m_nTop + y) * src->m_nYStride + src->m_nLeft;
                for (int x = x0; x < x1; ++x) s += r[x];
            }
            // Rounds to nearest: a 2 x 4 edge block summing 13 gives (13 + 4) / 8 = 2, where
            // truncation would give 1.
            o[X] = (uint8_t)((s + n / 2) / n);
        }
    }
    return true;
}

bool BuildGrayPyramidRegion(const CGrayImage* src, CGrayImage* levels, int N, bool smooth) {
    if (src == nullptr || levels == nullptr) {
        printf("BuildGrayPyramidRegion: missing source or levels\n");
        return false;
    }
    // When src is level 0 itself it is kept as is, region included, and the reductions read only
    // that region.
    if (src != &levels[0]) {
        if (src->m_nDim != 1 || src->m_pData == nullptr) {
            printf("BuildGrayPyramidRegion: source is not a one-channel image\n");
            return false;
        }
        // Copies the source's region, at its buffer offset, into a packed level 0 of the region's
        // size.
        if (!CopyRegionToLevel(*src, &levels[0], src->m_nLeft, src->m_nTop, std::max(RegW(*src), 0),
                               std::max(RegH(*src), 0))) {
            printf("BuildGrayPyramidRegion: level 0 cannot be allocated\n");
            return false;
        }
    }
    return BuildLevels(levels, N, smooth);
}

bool BuildGrayPyramidWhole(const CGrayImage* src, CGrayImage* levels, int N, bool smooth) {
    if (src == nullptr || levels == nullptr || src->m_nDim != 1 || src->m_pData == nullptr) {
        printf("BuildGrayPyramidWhole: missing source or levels\n");
        return false;
    }
    // When the source is level 0, the whole image is first copied into a temporary, so levels[0]
    // is allocated again only while its samples are held by another object. The second copy brings
    // them back.
    if (src == &levels[0]) {
        CGrayImage copy;
        // Uses m_nWidth x m_nHeight from buffer origin 0, so the source's region is ignored here.
        if (!CopyRegionToLevel(*src, &copy, 0, 0, src->m_nWidth, src->m_nHeight)) return false;
        if (!CopyRegionToLevel(copy, &levels[0], 0, 0, src->m_nWidth, src->m_nHeight)) return false;
    } else if (!CopyRegionToLevel(*src, &levels[0], 0, 0, src->m_nWidth, src->m_nHeight)) {
        return false;
    }
    return BuildLevels(levels, N, smooth);
}
