// Last-step reconstructions of level-1 block coefficient images with a soft-thresholded second
// picture, and the codec between the interleaved UV plane of a 4:2:0 frame and two-channel block
// coefficient images.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "fuse/resample/WaveletPyramid.h"
#include "fuse/core/ParallelFor.h"

namespace {

// Layout of a block coefficient image. Each block row holds W/8 blocks covering 8 image rows, and
// each block holds nc consecutive planes of 64 values, with sample (y, x) at y * 8 + x. RowElems,
// W * nc * 8, is the span of one block row.
struct BlockGeom {
    int16_t* base = nullptr;
    int W = 0, H = 0, nc = 0;
    size_t RowElems() const { return (size_t)(W / 8) * nc * 64; }
    int16_t* BlockRow(int j) const { return base + RowElems() * j; }
};

// Fills the geometry from the image rectangle, which must be non-empty and a multiple of 8 in both
// directions; needChannels 0 accepts any channel count. base points at the rectangle's top-left
// sample.
bool Geom(CMultiChannelImage* b, BlockGeom* g, int needChannels, const char* who) {
    if (b == nullptr || b->m_pData == nullptr) {
        printf("%s: missing block image\n", who);
        return false;
    }
    g->W = b->m_nRight - b->m_nLeft;
    g->H = b->m_nBottom - b->m_nTop;
    g->nc = b->m_nDim;
    if (g->W <= 0 || g->H <= 0 || g->W % 8 || g->H % 8 || (needChannels > 0 && g->nc != needChannels)) {
        printf("%s: block image of %d x %d x %d is not a valid block coefficient image here\n", who, g->W, g->H,
               g->nc);
        return false;
    }
    g->base = b->m_pData + (int64_t)b->m_nDim * ((int64_t)b->m_nTop * b->m_nStride + b->m_nLeft);
    return true;
}

// Output checked against the block image: present, nc channels, not larger.
bool OutputOk(const CMultiChannelImage* o, const BlockGeom& g, const char* who) {
    if (o == nullptr || o->m_pData == nullptr || o->m_nDim != g.nc || o->m_nWidth > g.W || o->m_nHeight > g.H) {
        printf("%s: output missing, larger than %d x %d or without %d channels\n", who, g.W, g.H, g.nc);
        return false;
    }
    return true;
}

// Sample (y mod 8, x mod 8) of plane ch of block column x / 8 inside a block row laid out like
// the block image (nc planes of 64 per block).
template <typename T>
inline T BlockPixel(const T* row, int nc, int y8, int x, int ch) {
    return row[((size_t)(x / 8) * nc + ch) * 64 + y8 * 8 + x % 8];
}

// Inverse of PackUVRowToBlocks: a byte p is stored as 2p - 256, and (2p - 256 + 257) >> 1 gives p
// back, e.g. 200 -> 144 -> 200. Results clamp to 0..255.
inline uint8_t Conv(int v) { return (uint8_t)std::min(std::max((v + 257) >> 1, 0), 255); }

// Chroma row r of a frame: UV plane row top/2 + clamp(2r, 0, height - 1)/2, column pair left + 2x.
inline uint8_t* ChromaRow(const CYUV420Image* f, int r) {
    // The row clamp maps past the end: with a frame height of 5, chroma rows 2 and 3 both map to
    // UV row 2.
    return f->m_pUV + (int64_t)(f->m_nTop / 2 + std::min(std::max(2 * r, 0), f->m_nHeight - 1) / 2) * f->m_nUVStride +
           f->m_nLeft;
}

bool FrameOk(const CYUV420Image* f, const char* who) {
    if (f == nullptr || f->m_pUV == nullptr || f->m_nChromaLayout == 2) {
        printf("%s: missing frame or chroma not interleaved\n", who);
        return false;
    }
    return true;
}

// Error-diffused bytes of one plane of doubled results: Y clamps to 0..255, U and V to
// -128..127 stored + 128.
void DiffusePlane(const int16_t* v, uint8_t* out, bool chroma) {
    // The quantisation remainder of each sample carries into the next, so two values of 10 give 2,
    // then 3, with no remainder left. Division truncates toward zero, so negative sums leave
    // negative remainders.
    int e = 0;
    for (int i = 0; i < 64; ++i) {
        const int s = e + v[i];
        int q = s / 4;
        if (chroma) {
            q = std::min(std::max(q, -128), 127);
            out[i] = (uint8_t)(q + 128);
        } else {
            q = std::min(std::max(q, 0), 255);
            out[i] = (uint8_t)q;
        }
        e = s - 4 * q;
    }
}

}  // namespace

// Plane p of the row belongs to channel p mod nc, whose threshold in T applies. The shrink result
// goes to scratch at the same offset, and this runs before the plane is handed alone to the
// in-place inverse step.
void InverseBlockRowShrink(int16_t* row, int16_t* scratch, int blocksPerRow, int nc, const int32_t* T) {
    const int64_t planes = (int64_t)blocksPerRow * nc;
    for (int64_t p = 0; p < planes; ++p) {
        ShrinkInverseLevel1Block(row + 64 * p, scratch + 64 * p, T[p % nc]);
        InverseLevel1BlockShort(row + 64 * p);
    }
}

// Each block has three channels: channel 0 is diffused as Y, and channels 1 and 2 as chroma. The
// byte results land in scratch in the block layout, one byte per coefficient.
void InverseBlockRowShrinkToYUV8(int16_t* row, uint8_t* scratch, int blocksPerRow, const int32_t* T) {
    for (int b = 0; b < blocksPerRow; ++b)
        for (int ch = 0; ch < 3; ++ch) {
            int16_t* plane = row + ((size_t)b * 3 + ch) * 64;
            int16_t doubled[64];
            ShrinkInverseLevel1Block(plane, doubled, T[ch]);
            DiffusePlane(doubled, scratch + ((size_t)b * 3 + ch) * 64, ch != 0);
            InverseLevel1BlockShort(plane);
        }
}

// Writes the plain inverse into P and the shrink result into D, one block row at a time, with a
// single scratch row. Only P's width and height are written, and rows past D's height land on D's
// last row. The block image is changed in place.
bool InverseBlockLevel1Shrink(CMultiChannelImage* blocks, CMultiChannelImage* P, CMultiChannelImage* D,
                              const int32_t* T) {
    BlockGeom g;
    if (!Geom(blocks, &g, 0, "InverseBlockLevel1Shrink") || !OutputOk(P, g, "InverseBlockLevel1Shrink")) return false;
    if (T == nullptr || D == nullptr || D->m_pData == nullptr || D->m_nDim != g.nc || D->m_nWidth < P->m_nWidth ||
        D->m_nHeight < 1) {
        printf("InverseBlockLevel1Shrink: thresholds or denoised output missing or smaller than the plain one\n");
        return false;
    }
    // Scratch holds one block row in the same layout and is reused for every row.
    std::unique_ptr<int16_t[]> scratch(new (std::nothrow) int16_t[g.RowElems()]);
    if (!scratch) {
        printf("InverseBlockLevel1Shrink: no scratch row\n");
        return false;
    }
    const int nc = g.nc;
    for (int j = 0; j < g.H / 8; ++j) {
        int16_t* row = g.BlockRow(j);
        InverseBlockRowShrink(row, scratch.get(), g.W / 8, nc, T);
        for (int y = 8 * j; y < std::min(8 * j + 8, P->m_nHeight); ++y) {
            int16_t* p = P->m_pData + (size_t)y * P->m_nStride * nc;
            int16_t* d = D->m_pData + (size_t)std::min(y, D->m_nHeight - 1) * D->m_nStride * nc;
            for (int x = 0; x < P->m_nWidth; ++x)
                for (int ch = 0; ch < nc; ++ch) {
                    p[(size_t)x * nc + ch] = BlockPixel(row, nc, y % 8, x, ch);
                    d[(size_t)x * nc + ch] = BlockPixel(scratch.get(), nc, y % 8, x, ch);
                }
        }
    }
    return true;
}

// Like InverseBlockLevel1Shrink for three channels, but the second picture is diffused to bytes in
// Q, which is allocated to the size of P's rectangle and marked YUV. Block rows run in parallel:
// each touches only its own block row and output rows 8j..8j+7, and each team member has its own
// scratch slice.
bool InverseBlockLevel1ShrinkToYUV8(CMultiChannelImage* blocks, CMultiChannelImage* P, CRGBYUVImage* Q,
                                    const int32_t* T) {
    BlockGeom g;
    if (!Geom(blocks, &g, 3, "InverseBlockLevel1ShrinkToYUV8") || !OutputOk(P, g, "InverseBlockLevel1ShrinkToYUV8"))
        return false;
    if (T == nullptr || Q == nullptr) {
        printf("InverseBlockLevel1ShrinkToYUV8: missing thresholds or output\n");
        return false;
    }
    const int pw = P->m_nRight - P->m_nLeft, ph = P->m_nBottom - P->m_nTop;
    if (!Q->Allocate(pw, ph, 3)) return false;
    Q->m_bYUV = true;
    const int team = xlqpar::DefaultTeamSize();
    const size_t slice = g.RowElems();
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[slice * team]);
    if (!scratch) {
        printf("InverseBlockLevel1ShrinkToYUV8: no scratch for %d threads\n", team);
        return false;
    }
    const int rows = g.H / 8, bpr = g.W / 8, outW = std::min(pw, P->m_nWidth);
    xlqpar::ParallelForDynamic(team, 0, rows, 1, [&](int64_t j_, int member) {
        const int j = (int)j_;
        uint8_t* mine = scratch.get() + slice * member;
        int16_t* row = g.BlockRow(j);
        InverseBlockRowShrinkToYUV8(row, mine, bpr, T);
        for (int y = 8 * j; y < std::min(8 * j + 8, P->m_nHeight); ++y) {
            int16_t* p = P->m_pData + (size_t)y * P->m_nStride * 3;
            uint8_t* q = Q->m_pData + (size_t)std::min(y, Q->m_nHeight - 1) * Q->m_nStride * 3;
            for (int x = 0; x < outW; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    p[(size_t)x * 3 + ch] = BlockPixel(row, 3, y % 8, x, ch);
                    q[(size_t)x * 3 + ch] = BlockPixel(mine, 3, y % 8, x, ch);
                }
        }
    });
    return true;
}

void PackUVRowToBlocks(const uint8_t* uv, int16_t* dst, int n) {
    if (n <= 0) return;
    // Pads to a multiple of 8 by repeating the last pair, so n = 10 fills 16 columns with columns
    // 10..15 copying column 9. U goes to the block's first plane and V 64 values later; each block
    // spans 128 values.
    const int padded = (n + 7) / 8 * 8;
    for (int x = 0; x < padded; ++x) {
        const uint8_t* p = uv + 2 * std::min(x, n - 1);
        int16_t* b = dst + (size_t)(x / 8) * 128 + x % 8;
        // Maps bytes 0..255 to -256..254.
        b[0] = (int16_t)(2 * p[0] - 256);
        b[64] = (int16_t)(2 * p[1] - 256);
    }
}

void UnpackBlocksToUVRow(const int16_t* src, uint8_t* uv, int n) {
    for (int x = 0; x < n; ++x) {
        const int16_t* b = src + (size_t)(x / 8) * 128 + x % 8;
        uv[2 * x] = Conv(b[0]);
        uv[2 * x + 1] = Conv(b[64]);
    }
}

// Same walk as UnpackBlocksToUVRow, but keeps the 16-bit values.
void UnpackBlocksToShortUVRow(const int16_t* src, int16_t* out, int n) {
    for (int x = 0; x < n; ++x) {
        const int16_t* b = src + (size_t)(x / 8) * 128 + x % 8;
        out[2 * x] = b[0];
        out[2 * x + 1] = b[64];
    }
}

bool ForwardBlockTransformUV420(const CYUV420Image* src, CMultiChannelImage* out) {
    if (!FrameOk(src, "ForwardBlockTransformUV420") || out == nullptr) return false;
    // Chroma is half the frame rectangle, floored, and block counts round up: a chroma width of 20
    // gives 3 blocks and a block image 24 wide.
    const int cw = (src->m_nRight - src->m_nLeft) / 2, chh = (src->m_nBottom - src->m_nTop) / 2;
    if (cw < 1 || chh < 1) {
        printf("ForwardBlockTransformUV420: frame of %d x %d has no chroma\n", 2 * cw, 2 * chh);
        return false;
    }
    const int bx = (cw + 7) / 8, by = (chh + 7) / 8;
    out->m_nBitDepth = 8;
    out->m_nMaxValue = 255;
    out->m_nMinValue = 0;
    if (!out->Allocate(8 * bx, 8 * by, 2)) return false;
    const size_t rowElems = (size_t)bx * 2 * 64;
    for (int j = 0; j < by; ++j) {
        int16_t* row = out->m_pData + rowElems * j;
        // Each block row packs 8 chroma rows, repeating the last one past the bottom, then
        // transforms its 2 * bx planes.
        for (int i = 0; i < 8; ++i) PackUVRowToBlocks(ChromaRow(src, std::min(8 * j + i, chh - 1)), row + 8 * i, cw);
        ForwardTransformBlocksShort(row, 1, 2 * bx);
    }
    return true;
}

// Inverts each block row in place and writes only the chroma rows and columns inside the frame's
// halved rectangle, which must fit within the block image.
bool InverseBlockLevel1ToUV420(CMultiChannelImage* blocks, CYUV420Image* frame) {
    BlockGeom g;
    if (!Geom(blocks, &g, 2, "InverseBlockLevel1ToUV420") || !FrameOk(frame, "InverseBlockLevel1ToUV420")) return false;
    const int cw = (frame->m_nRight - frame->m_nLeft) / 2, chh = (frame->m_nBottom - frame->m_nTop) / 2;
    if (cw > g.W || chh > g.H) {
        printf("InverseBlockLevel1ToUV420: chroma of %d x %d larger than the block image\n", cw, chh);
        return false;
    }
    for (int j = 0; j < g.H / 8; ++j) {
        int16_t* row = g.BlockRow(j);
        InverseLevel1BlocksShort(row, 1, (g.W / 8) * 2);
        for (int y = 8 * j; y < std::min(8 * j + 8, chh); ++y) UnpackBlocksToUVRow(row + 8 * (y % 8), ChromaRow(frame, y), cw);
    }
    return true;
}

// Inverts in place and copies the first w x h positions into out as interleaved int16 pairs, with
// rows packed w * 2 apart. out takes its value range from the block image after allocation.
bool InverseBlockLevel1ToShortUV(CMultiChannelImage* blocks, CMultiChannelImage* out, int w, int h) {
    BlockGeom g;
    if (!Geom(blocks, &g, 2, "InverseBlockLevel1ToShortUV") || out == nullptr) return false;
    if (w < 0 || h < 0 || w > g.W || h > g.H) {
        printf("InverseBlockLevel1ToShortUV: %d x %d outside the block image\n", w, h);
        return false;
    }
    out->m_nBitDepth = 8;
    out->m_nMaxValue = 255;
    out->m_nMinValue = 0;
    if (!out->Allocate(w, h, 2)) return false;
    out->m_nMaxValue = blocks->m_nMaxValue;
    out->m_nMinValue = blocks->m_nMinValue;
    for (int j = 0; j < g.H / 8; ++j) {
        int16_t* row = g.BlockRow(j);
        InverseLevel1BlocksShort(row, 1, (g.W / 8) * 2);
        for (int y = 8 * j; y < std::min(8 * j + 8, h); ++y)
            UnpackBlocksToShortUVRow(row + 8 * (y % 8), out->m_pData + (size_t)y * w * 2, w);
    }
    return true;
}
