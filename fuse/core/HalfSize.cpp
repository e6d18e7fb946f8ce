// Halving by 2 x 2 block means.
#include "fuse/core/HalfSize.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ImageSize.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"

namespace {

// Gives `out` a compact W x H x dim layout with a buffer of at least `bytes`; false (output left
// empty) when the pool has none.
template <typename T>
bool ShapeOutput(CBasicImageArray<T>* out, int W, int H, int dim, uint64_t bytes, bool count) {
    return PrepareImageBuffer(out, W, H, dim, bytes, count);
}

// Source rows by region row index, clamped to the image height.
struct LumaRows {
    const uint8_t* base;
    int64_t stride;
    int top, left, height;
    const uint8_t* Row(int y) const {
        if (y >= height) y = height - 1;
        if (y < 0) y = 0;
        return base + (int64_t)(top + y) * stride + left;
    }
};

template <typename S>
struct ImageRows {
    const CBasicImageArray<S>* img;
    const S* Row(int y) const { return img->GetRow(y); }
};

// Combines the (up to) four samples of one output sample.
struct ShiftMean {
    template <typename S>
    static int32_t Four(S p, S q, S r, S s) { return ((int32_t)p + q + r + s) >> 2; }
    template <typename S>
    static int32_t Two(S p, S q) { return ((int32_t)p + q) >> 1; }
    template <typename S>
    static int32_t One(S p) { return p; }
};
struct TruncMean {
    template <typename S>
    static int32_t Four(S p, S q, S r, S s) { return ((int32_t)p + q + r + s) / 4; }
    template <typename S>
    static int32_t Two(S p, S q) { return ((int32_t)p + q) / 2; }
    template <typename S>
    static int32_t One(S p) { return p; }
};
struct Sum4 {
    template <typename S>
    static int32_t Four(S p, S q, S r, S s) { return (int32_t)p + q + r + s; }
    template <typename S>
    static int32_t Two(S p, S q) { return 2 * ((int32_t)p + q); }
    template <typename S>
    static int32_t One(S p) { return 4 * (int32_t)p; }
};

// One output row of `dim` channels from region rows r0 and r1 (r1 null for the single last row),
// whose pixels are `srcDim` samples apart (srcDim >= dim: channels 0 .. dim - 1 are halved).
template <typename Op, typename S, typename D>
void HalveRow(const S* r0, const S* r1, D* out, int w, int dim, int srcDim) {
    const int W = (w + 1) / 2;
    const int full = w / 2;
    for (int x = 0; x < full; ++x)
        for (int k = 0; k < dim; ++k) {
            const S p = r0[(2 * x) * srcDim + k], q = r0[(2 * x + 1) * srcDim + k];
            out[x * dim + k] = (D)(r1 != nullptr
                                       ? Op::Four(p, q, r1[(2 * x) * srcDim + k], r1[(2 * x + 1) * srcDim + k])
                                       : Op::Two(p, q));
        }
    if (W > full)
        for (int k = 0; k < dim; ++k) {
            const S p = r0[(2 * full) * srcDim + k];
            out[full * dim + k] = (D)(r1 != nullptr ? Op::Two(p, r1[(2 * full) * srcDim + k]) : Op::One(p));
        }
}

template <typename Op, typename Rows, typename S, typename D>
void HalveImage(const Rows& rows, CBasicImageArray<D>* out, int w, int h, int dim, bool parallel, int srcDim) {
    const int H = (h + 1) / 2;
    if (parallel && h % 2 == 0) {
        xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t y_, int) {
            const int y = (int)y_;
            HalveRow<Op, S, D>(rows.Row(2 * y), rows.Row(2 * y + 1), out->GetRow(y), w, dim, srcDim);
        });
    } else {
        for (int y = 0; y < H; ++y) {
            const bool single = (h % 2 == 1) && y == H - 1;
            HalveRow<Op, S, D>(rows.Row(2 * y), single ? nullptr : rows.Row(2 * y + 1), out->GetRow(y), w, dim,
                               srcDim);
        }
    }
}

bool HalfShape(int w, int h, int* W, int* H) {
    if (w < 0 || h < 0) return false;
    *W = (w + 1) / 2;
    *H = (h + 1) / 2;
    return true;
}

// Whether an image of width x height pixels, with its region at (left, top), holds every sample a
// w x h reduction reads: columns left .. left + w - 1 are read unclamped, rows top + min(y, height
// - 1) for y < h. Every source is read over source 0's size, so a later source narrower (or, with
// its region below the top, shorter) than that would be read past its rows and its buffer.
bool ServesSize(int left, int top, int width, int height, int w, int h) {
    if (w == 0 || h == 0) return true;  // nothing is read
    if (left < 0 || top < 0 || width < 1 || height < 1) return false;
    const int64_t lastRow = (int64_t)top + (h < height ? h : height) - 1;
    return (int64_t)left + w <= width && lastRow <= height - 1;
}

bool RefuseSource(const char* who, int i, int left, int top, int width, int height, int w, int h) {
    if (i == 0 || ServesSize(left, top, width, height, w, h)) return false;
    printf("%s: source %d (%d x %d image, region at %d,%d) cannot serve the %d x %d region of source 0; "
           "output %d not written\n",
           who, i, width, height, left, top, w, h, i);
    return true;
}

}  // namespace

namespace {

// The luma of every frame halved into its output by rule Op; the outputs hold sizeof(D) bytes a
// sample and are counted in the usage counters when `count` is set. The outputs are stepped
// through as the caller's image type (a CMultiChannelImage is larger than its base).
template <typename Op, typename D, typename OutImage>
void HalveFrames(const char* who, const CYUV420Image* frames, OutImage* outputs, int n, bool count) {
    if (frames == nullptr || outputs == nullptr || n < 1) return;
    const int w = frames[0].m_nRight - frames[0].m_nLeft, h = frames[0].m_nBottom - frames[0].m_nTop;
    int W, H;
    if (!HalfShape(w, h, &W, &H)) return;
    for (int i = 0; i < n; ++i) {
        const CYUV420Image& f = frames[i];
        if (RefuseSource(who, i, f.m_nLeft, f.m_nTop, f.m_nWidth, f.m_nHeight, w, h)) continue;
        CBasicImageArray<D>* out = &outputs[i];
        if (!ShapeOutput(out, W, H, 1, sizeof(D) * (uint64_t)W * H + 128, count)) continue;
        if (f.m_pY == nullptr || W == 0 || H == 0) continue;
        LumaRows rows{f.m_pY, f.m_nYStride, f.m_nTop, f.m_nLeft, f.m_nHeight};
        HalveImage<Op, LumaRows, uint8_t>(rows, out, w, h, 1, true, 1);
    }
}

}  // namespace

void HalfSizeByte(const CYUV420Image* frames, CBasicImageArray<unsigned char>* outputs, int n) {
    HalveFrames<ShiftMean, unsigned char>("HalfSizeByte", frames, outputs, n, true);
}

void HalfSizeByteToShort(const CYUV420Image* frames, CMultiChannelImage* outputs, int n) {
    HalveFrames<Sum4, short>("HalfSizeByteToShort", frames, outputs, n, false);
}

void HalfSizeShort(const CMultiChannelImage* sources, CMultiChannelImage* outputs, int n) {
    if (sources == nullptr || outputs == nullptr || n < 1) return;
    const int w = sources[0].m_nRight - sources[0].m_nLeft, h = sources[0].m_nBottom - sources[0].m_nTop;
    const int D = sources[0].m_nDim;
    int W, H;
    if (!HalfShape(w, h, &W, &H) || D < 1) return;
    for (int i = 0; i < n; ++i) {
        // Every output has the first source's D channels; a source with more has its first D
        // halved, one with fewer cannot fill them and its output is left as it was.
        if (sources[i].m_nDim < D) {
            printf("HalfSizeShort: source %d has %d channels, fewer than the %d of source 0; output %d not written\n",
                   i, sources[i].m_nDim, D, i);
            continue;
        }
        const CMultiChannelImage& s = sources[i];
        if (RefuseSource("HalfSizeShort", i, s.m_nLeft, s.m_nTop, s.m_nWidth, s.m_nHeight, w, h)) continue;
        if (!ShapeOutput(&outputs[i], W, H, D, 2 * (uint64_t)D * W * H + 128, false)) continue;
        if (sources[i].m_pData == nullptr || W == 0 || H == 0) continue;
        ImageRows<short> rows{&sources[i]};
        HalveImage<TruncMean, ImageRows<short>, short>(rows, &outputs[i], w, h, D, true, sources[i].m_nDim);
    }
}

void HalfSizeGray(const CBasicImageArray<unsigned char>* sources, CBasicImageArray<unsigned char>* outputs, int n) {
    if (sources == nullptr || outputs == nullptr || n < 1) return;
    const int w = sources[0].m_nRight - sources[0].m_nLeft, h = sources[0].m_nBottom - sources[0].m_nTop;
    int W, H;
    if (!HalfShape(w, h, &W, &H)) return;
    for (int i = 0; i < n; ++i) {
        const CBasicImageArray<unsigned char>& s = sources[i];
        if (RefuseSource("HalfSizeGray", i, s.m_nLeft, s.m_nTop, s.m_nWidth, s.m_nHeight, w, h)) continue;
        if (!ShapeOutput(&outputs[i], W, H, 1, (uint64_t)W * H + 128, true)) continue;
        if (sources[i].m_pData == nullptr || W == 0 || H == 0) continue;
        ImageRows<unsigned char> rows{&sources[i]};
        HalveImage<ShiftMean, ImageRows<unsigned char>, unsigned char>(rows, &outputs[i], w, h, 1, false, 1);
    }
}
