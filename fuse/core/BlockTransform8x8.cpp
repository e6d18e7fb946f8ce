/*
 * Runs a three-level two-dimensional Haar transform in place on 64-element blocks stored row-major
 * with row stride 8, and moves pixels between interleaved image rows and the block-coefficient
 * layout. The forward drivers shape the output to the source region rounded up to multiples of 8.
 * For each block row they gather eight pixel rows into that layout, repeating the last row and
 * column at the edges, then transform each block, optionally spreading block rows over the thread
 * team. Inverse levels must run 3, then 2, then 1; the image form of level 1 also copies pixels
 * back to interleaved rows, clipped to the output region.
 */
#include "fuse/core/BlockTransform8x8.h"

#include <cstdio>

#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ParallelFor.h"

using namespace xlqfilt;

namespace {

// Forward butterfly in the arithmetic of the sample type: 16-bit sums wrap (levels 1 and 2) and
// level 3 of the 16-bit transform adds its two pair sums in 32 bits.
template <typename T, bool kWideTotal>
inline void Butterfly(T x00, T x01, T x10, T x11, T* l, T* h1, T* h2, T* h3) {
    // In the 16-bit form the pair sums and differences are cast back to int16_t, so they wrap.
    // Example: 1, 3, 5, 7 gives p = 4, q = 12, dp = dq = -2, hence l = 8, h1 = -2, h2 = -4, h3 =
    // 0.
    const T p = (T)(x00 + x01), q = (T)(x10 + x11), dp = (T)(x00 - x01), dq = (T)(x10 - x11);
    // The widened branch is chosen only for the last 16-bit level (ForwardTransformBlockShort). It
    // adds the pair sums in 32 bits before halving and truncates only when storing.
    if (kWideTotal) {
        *l = (T)(((int32_t)p + (int32_t)q) / 2);
        *h1 = (T)(((int32_t)dp + (int32_t)dq) / 2);
        *h2 = (T)(((int32_t)p - (int32_t)q) / 2);
        *h3 = (T)(((int32_t)dp - (int32_t)dq) / 2);
    } else {
        *l = (T)((T)(p + q) / 2);
        *h1 = (T)((T)(dp + dq) / 2);
        *h2 = (T)((T)(p - q) / 2);
        *h3 = (T)((T)(dp - dq) / 2);
    }
}

// One forward level on the top-left square of side s (all inputs read before any output).
template <typename T, bool kWideTotal>
void ForwardLevel(T* b, int s) {
    // Each output quadrant has side h. Group (i, j) reads rows 2i and 2i+1 at columns 2j and 2j+1:
    // 16 * i is row 2i at stride 8, and +8 is the next row.
    const int h = s / 2;
    // Outputs go to tmp first because a quadrant of the result overlaps inputs that other groups
    // have not yet read.
    T tmp[64];
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < h; ++j) {
            const T* r0 = b + 16 * i + 2 * j;
            const T* r1 = r0 + 8;
            Butterfly<T, kWideTotal>(r0[0], r0[1], r1[0], r1[1], &tmp[8 * i + j], &tmp[8 * i + h + j],
                                     &tmp[8 * (h + i) + j], &tmp[8 * (h + i) + h + j]);
        }
    // Only the s x s corner is copied back, so detail bands written by earlier, larger levels
    // outside it stay intact.
    for (int i = 0; i < s; ++i)
        for (int j = 0; j < s; ++j) b[8 * i + j] = tmp[8 * i + j];
}

// One inverse level: sums widened to 32 bits, results stored in the sample type.
template <typename T>
void InverseLevel(T* b, int s) {
    const int h = s / 2;
    T tmp[64];
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < h; ++j) {
            // Reads the four bands of one coefficient group as 32-bit values, from the same
            // quadrant positions where ForwardLevel left them.
            const int32_t L = b[8 * i + j], H1 = b[8 * i + h + j], H2 = b[8 * (h + i) + j],
                          H3 = b[8 * (h + i) + h + j];
            T* o0 = tmp + 16 * i + 2 * j;
            T* o1 = o0 + 8;
            // The sums are done in uint32_t so that wrapping is defined, then reinterpreted as
            // signed and halved toward zero after +1. Example: L = 8, H1 = -2, H2 = -4, H3 = 0
            // gives (3)/2 = 1, (7)/2 = 3, (11)/2 = 5, (15)/2 = 7, which restores the forward
            // example.
            o0[0] = (T)((int32_t)((uint32_t)L + (uint32_t)H1 + (uint32_t)H2 + (uint32_t)H3 + 1u) / 2);
            o0[1] = (T)((int32_t)((uint32_t)L - (uint32_t)H1 + (uint32_t)H2 - (uint32_t)H3 + 1u) / 2);
            o1[0] = (T)((int32_t)((uint32_t)L + (uint32_t)H1 - (uint32_t)H2 - (uint32_t)H3 + 1u) / 2);
            o1[1] = (T)((int32_t)((uint32_t)L - (uint32_t)H1 - (uint32_t)H2 + (uint32_t)H3 + 1u) / 2);
        }
    for (int i = 0; i < s; ++i)
        for (int j = 0; j < s; ++j) b[8 * i + j] = tmp[8 * i + j];
}

template <typename T, class F>
void Run(T* blocks, int rows, int perRow, F f) {
    if (rows <= 0 || perRow <= 0) return;
    // The block count is taken in 64 bits so that rows * perRow cannot overflow int.
    const int64_t n = (int64_t)rows * perRow;
    for (int64_t k = 0; k < n; ++k) f(blocks + 64 * k);
}

template <typename T>
void Gather(const T* src, T* pos, int w, int stride, int n) {
    // Returns before the padding loop, which would otherwise read pixel w - 1 = -1.
    if (w <= 0) return;
    // Pixel x goes to block column x / 8 and to column x % 8 of in-block row i. Within a block
    // column the n channel blocks follow each other, 64 elements apart.
    for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < n; ++ch)
            pos[(ptrdiff_t)(x / 8) * n * 64 + ch * 64 + (x % 8)] = src[(ptrdiff_t)x * stride + ch];
    // Example: w = 10 gives wr = 16, so columns 10..15 repeat pixel 9.
    const int wr = (w + 7) / 8 * 8;
    for (int x = w; x < wr; ++x)
        for (int ch = 0; ch < n; ++ch)
            pos[(ptrdiff_t)(x / 8) * n * 64 + ch * 64 + (x % 8)] = src[(ptrdiff_t)(w - 1) * stride + ch];
}

template <typename T>
void Scatter(const T* pos, T* dst, int w, int n, int stride) {
    for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < n; ++ch)
            dst[(ptrdiff_t)x * stride + ch] = pos[(ptrdiff_t)(x / 8) * n * 64 + ch * 64 + (x % 8)];
}

// Output of the forward drivers: W x H with n channels; false (emptied) when refused.
template <typename T>
bool PrepareBlockImage(CBasicImageArray<T>* dst, int w, int h, int n) {
    // On failure dst is released, so callers never see a half-shaped image.
    if (!ReshapeImage(dst, w, h, n, false)) {
        ReleaseImage(dst);
        return false;
    }
    return true;
}

// Copies the eight image rows of block row `by` into the output and transforms its blocks.
template <typename T, class Transform>
void BlockRow(const CBasicImageArray<T>* src, T* out, int by, int w, int h, int W, int n, Transform transform) {
    // One block row holds W / 8 block columns times n channels times 64 elements, which equals 8 *
    // W * n. That value is also the span of eight image rows.
    T* rowBase = out + (size_t)by * 8 * (size_t)W * n;
    for (int i = 0; i < 8; ++i) {
        // Rows past the region's bottom repeat row h - 1, matching the column padding done in
        // Gather.
        const int y = by * 8 + i < h ? by * 8 + i : h - 1;
        // The source's full channel count is used as the pixel stride, so only its first n
        // channels are read.
        Gather(AbsRow(src, src->m_nTop + y), rowBase + 8 * i, w, src->m_nDim, n);
    }
    const int blocks = (W / 8) * n;
    for (int k = 0; k < blocks; ++k) transform(rowBase + 64 * (size_t)k);
}

template <typename T, class Transform>
bool ForwardDriver(const CBasicImageArray<T>* src, CBasicImageArray<T>* dst, int n, bool parallel,
                   Transform transform, const char* who) {
    if (src == nullptr || dst == nullptr) {
        printf("%s: missing image\n", who);
        return false;
    }
    const int w = RegionW(src), h = RegionH(src), D = src->m_nDim;
    if (w < 0 || h < 0 || (w > 0 && h > 0 && src->m_pData == nullptr)) {
        printf("%s: invalid source\n", who);
        return false;
    }
    // An out-of-range channel request falls back to every source channel.
    if (n <= 0 || n > D) n = D;
    // Example: a 10 x 5 region gives W = 16, H = 8: one block row of two block columns.
    const int W = (w + 7) / 8 * 8, H = (h + 7) / 8 * 8;
    if (!PrepareBlockImage(dst, W, H, n)) return false;
    // An empty region returns after shaping. This also avoids using h - 1 or w - 1 as row or
    // column indices.
    if (w == 0 || h == 0) return true;
    const int rows = H / 8;
    T* out = dst->m_pData;
    if (parallel) {
        // Each block row writes its own disjoint slice of out and only reads src, so block rows
        // can be processed in any order or at the same time.
        xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, rows, 8, [&](int64_t by_, int) {
            const int by = (int)by_;
            BlockRow(src, out, by, w, h, W, n, transform);
        });
    } else {
        for (int by = 0; by < rows; ++by) BlockRow(src, out, by, w, h, W, n, transform);
    }
    return true;
}

template <typename T, class F>
void EachBlock(CBasicImageArray<T>* img, F f) {
    if (img == nullptr || img->m_pData == nullptr) return;
    // Counts only whole blocks inside the region; partial blocks at the right or bottom are
    // ignored.
    const int bx = RegionW(img) / 8, by = RegionH(img) / 8;
    if (bx <= 0 || by <= 0) return;
    // Blocks are taken as contiguous from the element at the region's top-left pixel, in the order
    // the forward drivers write them.
    T* base = img->m_pData + (ptrdiff_t)img->m_nDim * ((ptrdiff_t)img->m_nTop * img->m_nStride + img->m_nLeft);
    const int64_t count = (int64_t)bx * by * img->m_nDim;
    for (int64_t k = 0; k < count; ++k) f(base + 64 * k);
}

}  // namespace

void ForwardTransformBlockShort(int16_t* b) {
    // The levels shrink the corner from 8 to 4 to 2. Each new level works on the previous low
    // band.
    ForwardLevel<int16_t, false>(b, 8);
    ForwardLevel<int16_t, false>(b, 4);
    ForwardLevel<int16_t, true>(b, 2);
}
// The 32-bit form never widens, so all three levels use plain int32_t arithmetic.
void ForwardTransformBlockInt(int32_t* b) {
    ForwardLevel<int32_t, false>(b, 8);
    ForwardLevel<int32_t, false>(b, 4);
    ForwardLevel<int32_t, false>(b, 2);
}
// These undo one level each, and must be called in the order 3, 2, 1, the reverse of the forward
// levels.
void InverseLevel3BlockShort(int16_t* b) { InverseLevel(b, 2); }
void InverseLevel2BlockShort(int16_t* b) { InverseLevel(b, 4); }
void InverseLevel1BlockShort(int16_t* b) { InverseLevel(b, 8); }
void InverseLevel3BlockInt(int32_t* b) { InverseLevel(b, 2); }
void InverseLevel2BlockInt(int32_t* b) { InverseLevel(b, 4); }
void InverseLevel1BlockInt(int32_t* b) { InverseLevel(b, 8); }

void ShrinkInverseLevel1Block(const int16_t* src, int16_t* out, int t) {
    // Soft threshold. Example with t = 3: 5 becomes 2, -5 becomes -2, and anything in [-3, 3]
    // becomes 0.
    auto shrink = [t](int32_t x) { return x > t ? x - t : (x < -t ? x + t : 0); };
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // The low band is used unchanged; only the three detail bands are shrunk.
            const int32_t L = src[8 * i + j];
            const int32_t h1 = shrink(src[8 * i + 4 + j]), h2 = shrink(src[8 * (4 + i) + j]),
                          h3 = shrink(src[8 * (4 + i) + 4 + j]);
            // Each group writes rows 2i and 2i+1 of out while later groups still read src, so out
            // and src must be different buffers.
            int16_t* o0 = out + 16 * i + 2 * j;
            int16_t* o1 = o0 + 8;
            // No +1 and no halving, unlike InverseLevel, so results are twice the pixel scale.
            o0[0] = (int16_t)(L + h1 + h2 + h3);
            o0[1] = (int16_t)(L - h1 + h2 - h3);
            o1[0] = (int16_t)(L + h1 - h2 - h3);
            o1[1] = (int16_t)(L - h1 - h2 + h3);
        }
}

void ForwardTransformBlocksShort(int16_t* b, int rows, int perRow) { Run(b, rows, perRow, ForwardTransformBlockShort); }
void ForwardTransformBlocksInt(int32_t* b, int rows, int perRow) { Run(b, rows, perRow, ForwardTransformBlockInt); }
void InverseLevel3BlocksShort(int16_t* b, int rows, int perRow) { Run(b, rows, perRow, InverseLevel3BlockShort); }
void InverseLevel2BlocksShort(int16_t* b, int rows, int perRow) { Run(b, rows, perRow, InverseLevel2BlockShort); }
void InverseLevel1BlocksShort(int16_t* b, int rows, int perRow) { Run(b, rows, perRow, InverseLevel1BlockShort); }
void InverseLevel3BlocksInt(int32_t* b, int rows, int perRow) { Run(b, rows, perRow, InverseLevel3BlockInt); }
void InverseLevel2BlocksInt(int32_t* b, int rows, int perRow) { Run(b, rows, perRow, InverseLevel2BlockInt); }
void InverseLevel1BlocksInt(int32_t* b, int rows, int perRow) { Run(b, rows, perRow, InverseLevel1BlockInt); }

void GatherRowToBlocksShort(const int16_t* src, int16_t* pos, int w, int stride, int n) { Gather(src, pos, w, stride, n); }
void GatherRowToBlocksInt(const int32_t* src, int32_t* pos, int w, int stride, int n) { Gather(src, pos, w, stride, n); }
void ScatterBlocksToRowShort(const int16_t* pos, int16_t* dst, int w, int n, int stride) { Scatter(pos, dst, w, n, stride); }
// The destination pixel stride is n, so the output row is packed with exactly n channels a pixel.
void ScatterBlocksToRowInt(const int32_t* pos, int32_t* dst, int w, int n) { Scatter(pos, dst, w, n, n); }
void ScatterBlocksToRowByte(const uint8_t* pos, uint8_t* dst, int w, int n, int stride) { Scatter(pos, dst, w, n, stride); }

bool ForwardBlockTransform8x8(const CMultiChannelImage* src, CMultiChannelImage* dst, int n) {
    if (!ForwardDriver<short>(src, dst, n, true, [](int16_t* b) { ForwardTransformBlockShort(b); },
                              "ForwardBlockTransform8x8"))
        return false;
    // Only the 16-bit form sets the bit depth; both forms copy the source range.
    dst->m_nBitDepth = 8;
    dst->m_nMaxValue = src->m_nMaxValue;
    dst->m_nMinValue = src->m_nMinValue;
    return true;
}

bool ForwardBlockTransform8x8Int(const CMultiChannelHDRImage* src, CMultiChannelHDRImage* dst, int n) {
    if (!ForwardDriver<int>(src, dst, n, false, [](int32_t* b) { ForwardTransformBlockInt(b); },
                            "ForwardBlockTransform8x8Int"))
        return false;
    dst->m_nMaxValue = src->m_nMaxValue;
    dst->m_nMinValue = src->m_nMinValue;
    return true;
}

void InverseBlockLevel3Int(CMultiChannelHDRImage* blocks) { EachBlock(blocks, InverseLevel3BlockInt); }
void InverseBlockLevel2Int(CMultiChannelHDRImage* blocks) { EachBlock(blocks, InverseLevel2BlockInt); }

// The 32-bit inverse of level 1: it first inverts level 1 in place, so blocks holds pixels
// afterwards, then copies them out.
bool InverseBlockLevel1Int(CMultiChannelHDRImage* blocks, CMultiChannelHDRImage* out) {
    if (blocks == nullptr || out == nullptr || blocks->m_pData == nullptr) return false;
    const int n = blocks->m_nDim;
    // The block image and the output must have the same channel count.
    if (out->m_nDim != n || out->m_pData == nullptr) {
        printf("InverseBlockLevel1Int: output with %d channels for %d\n", out->m_nDim, n);
        return false;
    }
    EachBlock(blocks, InverseLevel1BlockInt);
    const int nbx = RegionW(blocks) / 8, nby = RegionH(blocks) / 8;
    const int ow = RegionW(out), oh = RegionH(out);
    const int32_t* base =
        blocks->m_pData + (ptrdiff_t)n * ((ptrdiff_t)blocks->m_nTop * blocks->m_nStride + blocks->m_nLeft);
    for (int by = 0; by < nby; ++by)
        for (int i = 0; i < 8; ++i) {
            const int y = 8 * by + i;
            // Padding rows past the output height are dropped; the rest of that block row is
            // skipped.
            if (y >= oh) break;
            int32_t* row = AbsRow(out, out->m_nTop + y);
            for (int bx = 0; bx < nbx; ++bx)
                for (int ch = 0; ch < n; ++ch) {
                    // Example: nbx = 2, n = 3, by = 0, bx = 1, ch = 2 gives ((0 * 2 + 1) * 3 + 2)
                    // * 64 = 320.
                    const int32_t* blk = base + (((ptrdiff_t)by * nbx + bx) * n + ch) * 64;
                    for (int j = 0; j < 8; ++j) {
                        const int x = 8 * bx + j;
                        // Padding columns past the output width are dropped.
                        if (x < ow) row[(ptrdiff_t)x * n + ch] = blk[8 * i + j];
                    }
                }
        }
    return true;
}
