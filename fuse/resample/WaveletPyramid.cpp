// Band images of block coefficient images, detail shrinkage and the inverse steps.
#include "fuse/resample/WaveletPyramid.h"
#include "fuse/core/ParallelFor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace {

// Geometry of a block coefficient image read from its region.
template <typename T>
struct Blocks {
    // base is the region's first coefficient, W and H are the region size in samples, and nc is
    // the number of planes per block.
    T* base = nullptr;
    int W = 0, H = 0, nc = 0;
    // Blocks are packed from base with no row stride: block row by, block bx and plane ch lie at
    // ((by x W/8 + bx) x nc + ch) x 64. Example: W = 16 and nc = 3 put Plane(1, 0, 2) at base +
    // 512.
    T* Plane(int by, int bx, int ch) const {
        return base + (((size_t)by * (W / 8) + bx) * nc + ch) * 64;
    }
};

// Fails with a message on a null image or null data, and on a region whose sides are not positive
// multiples of 8. base is offset by m_nDim samples per pixel from the stored origin.
template <typename T>
bool GetBlocks(const CBasicImageArray<T>* img, Blocks<T>* g, const char* who) {
    if (img == nullptr || img->m_pData == nullptr) {
        printf("%s: missing block image\n", who);
        return false;
    }
    g->W = img->m_nRight - img->m_nLeft;
    g->H = img->m_nBottom - img->m_nTop;
    g->nc = img->m_nDim;
    if (g->W <= 0 || g->H <= 0 || g->W % 8 != 0 || g->H % 8 != 0 || g->nc < 1) {
        printf("%s: block image of %d x %d x %d is not made of 8x8 blocks\n", who, g->W, g->H, g->nc);
        return false;
    }
    g->base = img->m_pData + (int64_t)img->m_nDim * ((int64_t)img->m_nTop * img->m_nStride + img->m_nLeft);
    return true;
}

bool ChannelOk(int ch, int nc, const char* who) {
    if (ch < 0 || ch >= nc) {
        printf("%s: block channel %d outside 0..%d\n", who, ch, nc - 1);
        return false;
    }
    return true;
}

// Band image read for insertion: at least w columns, exactly nb channels, rows clamped.
template <typename T>
bool BandOk(const CBasicImageArray<T>* b, int w, int nb, const char* who) {
    // Stride counts pixels, because insertion multiplies it by nb samples per pixel. A band
    // shorter than the block image passes, because Insert repeats its last row.
    if (b == nullptr || b->m_pData == nullptr || b->m_nHeight < 1 || b->m_nDim != nb || b->m_nWidth < w ||
        b->m_nStride < w) {
        printf("%s: band image missing, narrower than %d or without %d channels\n", who, w, nb);
        return false;
    }
    return true;
}

// In-block offset of band channel c: the low band (nb channels, plane c) or H1, H2, H3 of one plane.
struct BandLayout {
    bool detail;
    int ch;  // plane of the detail bands
    int s;
    int Plane(int c) const { return detail ? ch : c; }
    int Offset(int c, int i, int j) const {
        // The low band is the top-left s x s corner of plane c. Detail channel 0 is the top-right
        // corner, 1 the bottom-left and 2 the bottom-right, all of plane ch. Example: s = 2, c =
        // 1, i = 1 and j = 0 give offset (2 + 1) x 8 = 24.
        if (!detail) return i * 8 + j;
        return c == 0 ? i * 8 + s + j : (c == 1 ? (s + i) * 8 + j : (s + i) * 8 + s + j);
    }
};

// Visits band rows y0..y1-1: op(coefficient, band row y, column x, band channel c).
template <typename T, class Op>
void WalkRows(const Blocks<T>& g, const BandLayout& L, int nb, int y0, int y1, Op op) {
    // Band row y lies in block row y / s at in-block row y % s, and band column x is bx x s + j,
    // so the band is (W/8) x s = W >> k wide.
    const int nbx = g.W / 8, s = L.s;
    for (int y = y0; y < y1; ++y) {
        const int by = y / s, i = y % s;
        for (int c = 0; c < nb; ++c) {
            // Offset of element (i, 0) of band channel c inside a block plane.
            const int off = L.Offset(c, i, 0);
            T* plane = g.Plane(by, 0, L.Plane(c)) + off;
            // Moving to the next block of the row skips all nc planes of the current one.
            const size_t blockStep = (size_t)g.nc * 64;
            for (int bx = 0; bx < nbx; ++bx, plane += blockStep)
                for (int j = 0; j < s; ++j) op(plane + j, y, bx * s + j, c);
        }
    }
}

// Extract calls this with fromBlocks false before Allocate and with true after it, so the final
// range is the block image's range shifted left by k. The shift goes through uint32, so a negative
// minimum is shifted bitwise.
void SetScale(CMultiChannelImage* o, const CMultiChannelImage* b, int k, bool fromBlocks) {
    o->m_nBitDepth = 8;
    o->m_nMaxValue = fromBlocks ? (int32_t)((uint32_t)b->m_nMaxValue << k) : 255;
    o->m_nMinValue = fromBlocks ? (int32_t)((uint32_t)b->m_nMinValue << k) : 0;
}
void SetScale(CMultiChannelHDRImage* o, const CMultiChannelHDRImage* b, int k, bool fromBlocks) {
    o->m_nMaxValue = fromBlocks ? (int32_t)((uint32_t)b->m_nMaxValue << k) : 0;
    o->m_nMinValue = fromBlocks ? (int32_t)((uint32_t)b->m_nMinValue << k) : 0;
}

template <typename Img>
bool Extract(const Img* blocks, Img* out, int k, bool detail, int ch, bool parallel, const char* who) {
    // T follows the element type of the image, so one template serves the 16-bit and the HDR block
    // images.
    typedef typename std::remove_reference<decltype(*out->m_pData)>::type T;
    Blocks<T> g;
    if (out == nullptr || !GetBlocks<T>(blocks, &g, who)) return false;
    if (detail && !ChannelOk(ch, g.nc, who)) return false;
    // Detail extraction gives three channels, the three detail bands of plane ch; the low band
    // keeps one channel per plane.
    const int nb = detail ? 3 : g.nc;
    const int w = g.W >> k, h = g.H >> k;
    SetScale(out, blocks, k, false);
    if (!out->Allocate(w, h, nb)) return false;
    SetScale(out, blocks, k, true);
    const BandLayout L{detail, ch, 8 >> k};
    T* o = out->m_pData;
    // The output is indexed densely with w as the row pitch, and each call writes its own element,
    // so rows can run on separate workers.
    auto copy = [o, w, nb](const T* coef, int y, int x, int c) { o[((size_t)y * w + x) * nb + c] = *coef; };
    if (parallel) {
        // One band row per task, handed out dynamically in chunks of 64; the tasks write disjoint
        // output rows.
        xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 64, [&](int64_t y_, int) {
            const int y = (int)y_;
            WalkRows(g, L, nb, y, y + 1, copy);
        });
    } else {
        WalkRows(g, L, nb, 0, h, copy);
    }
    return true;
}

template <typename Img>
bool Insert(Img* blocks, const Img* band, int k, bool detail, int ch, bool parallel, const char* who) {
    typedef typename std::remove_reference<decltype(*blocks->m_pData)>::type T;
    Blocks<T> g;
    if (!GetBlocks<T>(blocks, &g, who)) return false;
    if (detail && !ChannelOk(ch, g.nc, who)) return false;
    const int nb = detail ? 3 : g.nc;
    const int w = g.W >> k, h = g.H >> k;
    if (!BandOk(band, w, nb, who)) return false;
    const BandLayout L{detail, ch, 8 >> k};
    const T* b = band->m_pData;
    const int stride = band->m_nStride, last = band->m_nHeight - 1;
    // Band rows past the band's height repeat its last row. Columns stay below w, which BandOk has
    // checked against width and stride.
    auto copy = [b, stride, last, nb](T* coef, int y, int x, int c) {
        *coef = b[((size_t)std::min(y, last) * stride + x) * nb + c];
    };
    if (parallel) {
        xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 64, [&](int64_t y_, int) {
            const int y = (int)y_;
            WalkRows(g, L, nb, y, y + 1, copy);
        });
    } else {
        WalkRows(g, L, nb, 0, h, copy);
    }
    return true;
}

bool ExtractGray(const CMultiChannelImage* blocks, CGrayImage* out, int k, unsigned shift, const char* who) {
    Blocks<int16_t> g;
    if (out == nullptr || !GetBlocks<int16_t>(blocks, &g, who)) return false;
    const int w = g.W >> k, h = g.H >> k;
    if (!out->Allocate(w, h, 1)) return false;
    // Masking with 31 keeps the shift count below the width of int.
    const unsigned sh = shift & 31u;
    uint8_t* o = out->m_pData;
    WalkRows(g, BandLayout{false, 0, 8 >> k}, 1, 0, h, [&](const int16_t* coef, int y, int x, int) {
        const int v = (int)*coef >> sh;
        // At level 3 only the low 8 bits are kept, so values above 255 wrap; the other levels
        // clamp to 0..255. Example: coefficient 1000 with shift 2 gives 250 at any level.
        o[(size_t)y * w + x] = k == 3 ? (uint8_t)(v & 255) : (uint8_t)std::min(std::max(v, 0), 255);
    });
    return true;
}

bool InsertGray(CMultiChannelImage* blocks, const CGrayImage* band, int k, unsigned shift, const char* who) {
    Blocks<int16_t> g;
    if (!GetBlocks<int16_t>(blocks, &g, who)) return false;
    const int w = g.W >> k, h = g.H >> k;
    if (!BandOk(band, w, 1, who)) return false;
    const unsigned sh = shift & 31u;
    WalkRows(g, BandLayout{false, 0, 8 >> k}, 1, 0, h, [&](int16_t* coef, int y, int x, int) {
        // Each pixel is shifted left and the low 16 bits are stored; for example, 200 with shift 2
        // becomes 800. Rows past the band's height repeat its last row.
        const uint8_t p = band->m_pData[(size_t)std::min(y, band->m_nHeight - 1) * band->m_nStride + x];
        *coef = (int16_t)(uint16_t)((uint32_t)p << sh);
    });
    return true;
}

// Maps are read from column m_nLeft and row m_nTop, so the width check counts from m_nLeft. Rows
// are clamped when read, so any height of at least 1 passes.
bool MapOk(const CGrayImage* m, int w, const char* who) {
    if (m == nullptr || m->m_pData == nullptr || m->m_nDim != 1 || m->m_nHeight < 1 ||
        m->m_nWidth - m->m_nLeft < w) {
        printf("%s: map missing, not one channel or narrower than %d\n", who, w);
        return false;
    }
    return true;
}

inline int16_t ShrinkOne(int v, int64_t Sp, int64_t I, int a) {
    const int64_t r = (Sp * v) / I + ((int64_t)a * v) / 16;
    return std::llabs(r) > std::abs(v) ? (int16_t)v : (int16_t)r;
}

bool Shrink(CMultiChannelImage* blocks, int ch, const CGrayImage* N, const CGrayImage* S, int k, int a, int d,
            int level, const char* who) {
    Blocks<int16_t> g;
    if (!GetBlocks<int16_t>(blocks, &g, who) || !ChannelOk(ch, g.nc, who)) return false;
    const int w = g.W >> level, h = g.H >> level, s = 8 >> level;
    if (!MapOk(N, w, who) || !MapOk(S, w, who)) return false;
    if (k < 0 || a < 0 || d < 0) {
        printf("%s: negative coefficient (k %d, a %d, d %d)\n", who, k, a, d);
        return false;
    }
    // m = k d / 32 is truncated once before use, so levels 1 and 2 can differ from level 3.
    // Example: k = 10, d = 5 and n = 100 give 1 x 100 / 128 = 0 there, but 100 x 50 / 4096 = 1 at
    // level 3.
    const int64_t m = ((int64_t)k * d) / 32;
    auto mapAt = [](const CGrayImage* M, int y, int x) {
        // Map rows outside 0..height-1 are clamped to the nearest row; columns are not clamped.
        const int r = std::min(std::max(M->m_nTop + y, 0), M->m_nHeight - 1);
        return (int)M->m_pData[(size_t)r * M->m_nStride + M->m_nLeft + x];
    };
    const BandLayout L{true, ch, s};
    auto rows = [&](int by0, int by1) {
        // Block row by covers band rows by x s to by x s + s - 1. Since h = (H/8) x s, the min
        // matters only for a range that ends past the last block row.
        for (int y = by0 * s; y < std::min(by1 * s, h); ++y)
            for (int x = 0; x < w; ++x) {
                const int n = mapAt(N, y, x);
                const int sv = mapAt(S, y, x);
                const int64_t Sp = sv == 0 ? 1 : sv;
                const int64_t I = level == 3 ? Sp + ((int64_t)n * k * d) / 4096 : Sp + (m * n) / 128;
                int16_t* plane = g.Plane(y / s, x / s, ch);
                // The three detail coefficients at the same band position share one noise value
                // and one signal value.
                for (int c = 0; c < 3; ++c) {
                    int16_t* v = plane + L.Offset(c, y % s, x % s);
                    *v = ShrinkOne(*v, Sp, I, a);
                }
            }
    };
    const int nbr = g.H / 8;
    // Level 3 runs serially. The other levels split the work by block row, and no two tasks touch
    // the same blocks.
    if (level == 3) {
        rows(0, nbr);
        return true;
    }
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, nbr, [&](int64_t by, int) { rows((int)by, (int)by + 1); });
    return true;
}

}  // namespace

// Low-band extraction and insertion at level 3 on 16-bit images are the only calls that pass true
// as the parallel flag of Extract and Insert.
bool ExtractLowBandLevel3(const CMultiChannelImage* b, CMultiChannelImage* o) {
    return Extract(b, o, 3, false, 0, true, "ExtractLowBandLevel3");
}
bool ExtractLowBandLevel2(const CMultiChannelImage* b, CMultiChannelImage* o) {
    return Extract(b, o, 2, false, 0, false, "ExtractLowBandLevel2");
}
bool ExtractLowBandLevel1(const CMultiChannelImage* b, CMultiChannelImage* o) {
    return Extract(b, o, 1, false, 0, false, "ExtractLowBandLevel1");
}
bool InsertLowBandLevel3(CMultiChannelImage* b, const CMultiChannelImage* band) {
    return Insert(b, band, 3, false, 0, true, "InsertLowBandLevel3");
}
bool InsertLowBandLevel2(CMultiChannelImage* b, const CMultiChannelImage* band) {
    return Insert(b, band, 2, false, 0, false, "InsertLowBandLevel2");
}
bool InsertLowBandLevel1(CMultiChannelImage* b, const CMultiChannelImage* band) {
    return Insert(b, band, 1, false, 0, false, "InsertLowBandLevel1");
}
bool ExtractLowBandLevel3ToGray(const CMultiChannelImage* b, CGrayImage* o, unsigned sh) {
    return ExtractGray(b, o, 3, sh, "ExtractLowBandLevel3ToGray");
}
bool ExtractLowBandLevel2ToGray(const CMultiChannelImage* b, CGrayImage* o, unsigned sh) {
    return ExtractGray(b, o, 2, sh, "ExtractLowBandLevel2ToGray");
}
bool ExtractLowBandLevel1ToGray(const CMultiChannelImage* b, CGrayImage* o, unsigned sh) {
    return ExtractGray(b, o, 1, sh, "ExtractLowBandLevel1ToGray");
}
bool InsertLowBandLevel3FromGray(CMultiChannelImage* b, const CGrayImage* g, unsigned sh) {
    return InsertGray(b, g, 3, sh, "InsertLowBandLevel3FromGray");
}
bool InsertLowBandLevel2FromGray(CMultiChannelImage* b, const CGrayImage* g, unsigned sh) {
    return InsertGray(b, g, 2, sh, "InsertLowBandLevel2FromGray");
}
bool InsertLowBandLevel1FromGray(CMultiChannelImage* b, const CGrayImage* g, unsigned sh) {
    return InsertGray(b, g, 1, sh, "InsertLowBandLevel1FromGray");
}
bool ExtractDetailBandsLevel3(const CMultiChannelImage* b, CMultiChannelImage* o, int ch) {
    return Extract(b, o, 3, true, ch, false, "ExtractDetailBandsLevel3");
}
bool ExtractDetailBandsLevel2(const CMultiChannelImage* b, CMultiChannelImage* o, int ch) {
    return Extract(b, o, 2, true, ch, false, "ExtractDetailBandsLevel2");
}
bool ExtractDetailBandsLevel1(const CMultiChannelImage* b, CMultiChannelImage* o, int ch) {
    return Extract(b, o, 1, true, ch, false, "ExtractDetailBandsLevel1");
}
bool InsertDetailBandsLevel3(CMultiChannelImage* b, const CMultiChannelImage* band, int ch) {
    return Insert(b, band, 3, true, ch, false, "InsertDetailBandsLevel3");
}
bool InsertDetailBandsLevel2(CMultiChannelImage* b, const CMultiChannelImage* band, int ch) {
    return Insert(b, band, 2, true, ch, false, "InsertDetailBandsLevel2");
}
bool InsertDetailBandsLevel1(CMultiChannelImage* b, const CMultiChannelImage* band, int ch) {
    return Insert(b, band, 1, true, ch, false, "InsertDetailBandsLevel1");
}
bool ShrinkDetailBandsLevel3(CMultiChannelImage* b, int ch, const CGrayImage* N, const CGrayImage* S, int k, int a,
                             int d) {
    return Shrink(b, ch, N, S, k, a, d, 3, "ShrinkDetailBandsLevel3");
}
bool ShrinkDetailBandsLevel2(CMultiChannelImage* b, int ch, const CGrayImage* N, const CGrayImage* S, int k, int a,
                             int d) {
    return Shrink(b, ch, N, S, k, a, d, 2, "ShrinkDetailBandsLevel2");
}
bool ShrinkDetailBandsLevel1(CMultiChannelImage* b, int ch, const CGrayImage* N, const CGrayImage* S, int k, int a,
                             int d) {
    return Shrink(b, ch, N, S, k, a, d, 1, "ShrinkDetailBandsLevel1");
}

bool InverseBlockLevel3(CMultiChannelImage* blocks) {
    Blocks<int16_t> g;
    if (!GetBlocks<int16_t>(blocks, &g, "InverseBlockLevel3")) return false;
    // Each task calls InverseLevel3BlocksShort with its block row's first plane, a count of 1 and
    // perRow, the same argument shape that InverseBlockLevel2 uses for the whole image. Block rows
    // are handed out in chunks of 64.
    const int rows = g.H / 8, perRow = (g.W / 8) * g.nc;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, rows, 64, [&](int64_t by_, int) {
        const int by = (int)by_;
        InverseLevel3BlocksShort(g.Plane(by, 0, 0), 1, perRow);
    });
    return true;
}

bool InverseBlockLevel2(CMultiChannelImage* blocks) {
    Blocks<int16_t> g;
    if (!GetBlocks<int16_t>(blocks, &g, "InverseBlockLevel2")) return false;
    // The whole block image goes to InverseLevel2BlocksShort in one serial call, with H/8 and
    // perRow as the counts.
    InverseLevel2BlocksShort(g.base, g.H / 8, (g.W / 8) * g.nc);
    return true;
}

bool InverseBlockLevel1(CMultiChannelImage* blocks, CMultiChannelImage* out) {
    Blocks<int16_t> g;
    if (!GetBlocks<int16_t>(blocks, &g, "InverseBlockLevel1")) return false;
    // The output must have the same channel count and fit inside the block region. It may be
    // smaller, and the copy is cropped to its size.
    if (out == nullptr || out->m_pData == nullptr || out->m_nDim != g.nc || out->m_nWidth > g.W ||
        out->m_nHeight > g.H) {
        printf("InverseBlockLevel1: output missing, larger than %d x %d or without %d channels\n", g.W, g.H, g.nc);
        return false;
    }
    // The range is set to 0..511 whatever the block image's own range is.
    out->m_nMaxValue = 511;
    out->m_nMinValue = 0;
    const int rows = g.H / 8, perRow = (g.W / 8) * g.nc, ow = out->m_nWidth, oh = out->m_nHeight;
    const int nc = g.nc, stride = out->m_nStride;
    int16_t* o = out->m_pData;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, rows, 64, [&](int64_t by_, int) {
        const int by = (int)by_;
        // Each block row is inverted in place and copied in the same task, so the copy reads only
        // coefficients that this task has just written.
        InverseLevel1BlocksShort(g.Plane(by, 0, 0), 1, perRow);
        // Output row y takes in-block row y % 8 of block row by, and rows past the output height
        // are skipped.
        for (int y = 8 * by; y < std::min(8 * by + 8, oh); ++y) {
            int16_t* orow = o + (size_t)y * stride * nc;
            for (int bx = 0; bx * 8 < ow; ++bx) {
                // The last block of a row may be cropped: an output width of 20 gives n = 4 for bx
                // = 2.
                const int n = std::min(8, ow - 8 * bx);
                for (int ch = 0; ch < nc; ++ch) {
                    const int16_t* src = g.Plane(by, bx, ch) + (y % 8) * 8;
                    int16_t* dst = orow + (size_t)8 * bx * nc + ch;
                    // Samples are interleaved: channel ch of pixel x sits at x x nc + ch, and the
                    // row stride counts pixels.
                    for (int x = 0; x < n; ++x) dst[(size_t)x * nc] = src[x];
                }
            }
        }
    });
    return true;
}

bool ExtractLowBandLevel3Int(const CMultiChannelHDRImage* b, CMultiChannelHDRImage* o) {
    return Extract(b, o, 3, false, 0, false, "ExtractLowBandLevel3Int");
}
bool ExtractLowBandLevel2Int(const CMultiChannelHDRImage* b, CMultiChannelHDRImage* o) {
    return Extract(b, o, 2, false, 0, false, "ExtractLowBandLevel2Int");
}
bool ExtractLowBandLevel1Int(const CMultiChannelHDRImage* b, CMultiChannelHDRImage* o) {
    return Extract(b, o, 1, false, 0, false, "ExtractLowBandLevel1Int");
}
// The int argument selects the plane whose three detail bands are extracted.
bool ExtractDetailBandsLevel3Int(const CMultiChannelHDRImage* b, CMultiChannelHDRImage* o, int a) {
    return Extract(b, o, 3, true, a, false, "ExtractDetailBandsLevel3Int");
}
bool ExtractDetailBandsLevel2Int(const CMultiChannelHDRImage* b, CMultiChannelHDRImage* o, int a) {
    return Extract(b, o, 2, true, a, false, "ExtractDetailBandsLevel2Int");
}
bool ExtractDetailBandsLevel1Int(const CMultiChannelHDRImage* b, CMultiChannelHDRImage* o, int a) {
    return Extract(b, o, 1, true, a, false, "ExtractDetailBandsLevel1Int");
}
bool InsertLowBandLevel3Int(CMultiChannelHDRImage* b, const CMultiChannelHDRImage* band) {
    return Insert(b, band, 3, false, 0, false, "InsertLowBandLevel3Int");
}
bool InsertLowBandLevel2Int(CMultiChannelHDRImage* b, const CMultiChannelHDRImage* band) {
    return Insert(b, band, 2, false, 0, false, "InsertLowBandLevel2Int");
}
bool InsertLowBandLevel1Int(CMultiChannelHDRImage* b, const CMultiChannelHDRImage* band) {
    return Insert(b, band, 1, false, 0, false, "InsertLowBandLevel1Int");
}
bool InsertDetailBandsLevel3Int(CMultiChannelHDRImage* b, const CMultiChannelHDRImage* band, int a) {
    return Insert(b, band, 3, true, a, false, "InsertDetailBandsLevel3Int");
}
bool InsertDetailBandsLevel2Int(CMultiChannelHDRImage* b, const CMultiChannelHDRImage* band, int a) {
    return Insert(b, band, 2, true, a, false, "InsertDetailBandsLevel2Int");
}
bool InsertDetailBandsLevel1Int(CMultiChannelHDRImage* b, const CMultiChannelHDRImage* band, int a) {
    return Insert(b, band, 1, true, a, false, "InsertDetailBandsLevel1Int");
}
