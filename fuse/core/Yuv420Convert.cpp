// YUV 4:2:0 expansions, the 4:4:4 to 4:2:0 reduction, plane extraction and hand-over helpers.
#include "fuse/core/Yuv420Convert.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/ImageSize.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"

namespace xlqfuse {
// Vector row kernels (ChromaExpandSimd.cpp).
void ExpandRow420Interleaved(const uint8_t* pY, const uint8_t* pUV, int bVFirst, uint8_t* pOut, int width);
// ExpandRow420Vector below picks one of these two kernels from how the U and V pointers of a row
// sit relative to each other, and falls back to the scalar loop for any other arrangement.
void ExpandRow420Planar(const uint8_t* pY, const uint8_t* pU, const uint8_t* pV, uint8_t* pOut, int width);
}  // namespace xlqfuse

namespace {

// Chroma row pointers of frame row y (ROI coordinates): U at *pU + k*step, V at *pV + k*step for
// column pair k. False for a layout the conversions do not write.
bool ChromaRow(const CYUV420Image* f, int y, const uint8_t** pU, const uint8_t** pV, int* pStep) {
    // Luma rows 2j and 2j+1 share chroma row j, offset by half the ROI top. For example, m_nTop 4
    // and y 5 give chroma row 2 + 2 = 4.
    const int crow = f->m_nTop / 2 + y / 2;
    // Layout 0 is an interleaved plane with V first, layout 1 is interleaved with U first, and
    // layout 2 keeps U in m_pUV and V in m_pV as separate planes.
    switch (f->m_nChromaLayout) {
        case 0: {
            // An interleaved row holds one (V, U) byte pair per two pixels. That makes it as many
            // bytes wide as the luma row, so the ROI's left edge is the same byte offset as in the
            // Y plane.
            const uint8_t* r = f->m_pUV + f->m_nLeft + (ptrdiff_t)f->m_nUVStride * crow;
            *pV = r;
            *pU = r + 1;
            *pStep = 2;
            return true;
        }
        case 1: {
            const uint8_t* r = f->m_pUV + f->m_nLeft + (ptrdiff_t)f->m_nUVStride * crow;
            *pU = r;
            *pV = r + 1;
            *pStep = 2;
            return true;
        }
        // Planar chroma has one byte per pixel pair, so the left offset is halved. V is addressed
        // with its own stride.
        case 2:
            *pU = f->m_pUV + f->m_nLeft / 2 + (ptrdiff_t)f->m_nUVStride * crow;
            *pV = f->m_pV + f->m_nLeft / 2 + (ptrdiff_t)f->m_nVStride * crow;
            *pStep = 1;
            return true;
        // The callers treat false as "leave this row unwritten".
        default:
            return false;
    }
}

// The row start honours the ROI: the top and left offsets are added before the stride step.
inline const uint8_t* FrameYRow(const CYUV420Image* f, int y) {
    return f->m_pY + f->m_nLeft + (ptrdiff_t)f->m_nYStride * (f->m_nTop + y);
}

// An even-sized frame whose planes are there: the Y plane, the chroma plane and, when `planarV`
// and the layout is planar, the V plane. A view needs no buffer of its own; an empty frame needs
// no plane (it expands to an empty image).
bool CheckEvenFrame(const CYUV420Image* f, const char* what, bool planarV) {
    // A negative or odd size is refused because each chroma sample covers a 2 x 2 pixel block.
    if (f->m_nWidth < 0 || f->m_nHeight < 0 || (f->m_nWidth & 1) || (f->m_nHeight & 1)) {
        printf("%s: frame size %d x %d is not even\n", what, f->m_nWidth, f->m_nHeight);
        return false;
    }
    // The empty case returns before the plane checks, so a 0-sized frame with null planes still
    // passes.
    if (f->m_nWidth == 0 || f->m_nHeight == 0) return true;
    // planarV is false only for the bilinear form with forced VU order, which reads m_pUV alone.
    if (f->m_pY == nullptr || f->m_pUV == nullptr || (planarV && f->m_nChromaLayout == 2 && f->m_pV == nullptr)) {
        printf("%s: frame has no planes\n", what);
        return false;
    }
    return true;
}

// Columns w..w2-1 of every row repeat pixel w-1; rows h..h2-1 copy row h-1.
void PadAligned(CRGBYUVImage* pDst, int w, int h, int w2, int h2, bool bColumns) {
    // With no pixel there is nothing to replicate from, and the padding is left as Allocate gave
    // it.
    if (w == 0 || h == 0) return;
    // bColumns is true in every call shown here.
    if (bColumns && w2 > w) {
        for (int y = 0; y < h; ++y) {
            uint8_t* row = pDst->GetRow(y);
            for (int x = w; x < w2; ++x) memcpy(row + 3 * x, row + 3 * (w - 1), 3);
        }
    }
    // Rows are padded after columns and copy all w2 * 3 bytes, so each padded row also carries the
    // already padded columns.
    for (int y = h; y < h2; ++y) memcpy(pDst->GetRow(y), pDst->GetRow(h - 1), (size_t)w2 * 3);
}

// Worked example: v 10 with log2 3 gives m 7 and v & m 2, so the result is 10 + 6 = 16. A log2 of
// 0 or less returns v unchanged.
int RoundUpPow2(int v, int log2) {
    if (log2 <= 0) return v;
    const int m = (1 << log2) - 1;
    return (v & m) == 0 ? v : v + ((1 << log2) - (v & m));
}

}  // namespace

void ExpandRow420Scalar(const uint8_t* pY, const uint8_t* pU, const uint8_t* pV, int step, uint8_t* pOut,
                        int width) {
    // The x + 1 < width guard writes pixels only in pairs, so with an odd width the last pixel is
    // not written.
    for (int x = 0; x + 1 < width; x += 2) {
        // Both pixels of pair k take the same chroma sample. Only the luma differs between the two
        // output triples.
        const int k = x / 2;
        const uint8_t u = pU[k * step];
        const uint8_t v = pV[k * step];
        pOut[3 * x] = pY[x];
        pOut[3 * x + 1] = u;
        pOut[3 * x + 2] = v;
        pOut[3 * x + 3] = pY[x + 1];
        pOut[3 * x + 4] = u;
        pOut[3 * x + 5] = v;
    }
}

void ExpandRow420Vector(const uint8_t* pY, const uint8_t* pU, const uint8_t* pV, int step, uint8_t* pOut,
                        int width) {
    // With step 2, V directly after U means U-first interleaving (flag 0), and U directly after V
    // means V-first interleaving (flag 1), the layout-0 case. Step 1 means separate planes.
    if (step == 2 && pV == pU + 1)
        xlqfuse::ExpandRow420Interleaved(pY, pU, 0, pOut, width);
    else if (step == 2 && pU == pV + 1)
        xlqfuse::ExpandRow420Interleaved(pY, pV, 1, pOut, width);
    else if (step == 1)
        xlqfuse::ExpandRow420Planar(pY, pU, pV, pOut, width);
    else
        ExpandRow420Scalar(pY, pU, pV, step, pOut, width);
}

// ---------------------------------------------------------------- expansions to 4:4:4

bool CYUV420Image::ToYUV444(CRGBYUVImage* pDst) const { return ToYUV444Aligned(pDst, true, 0); }

// Each row reads only its own luma and chroma rows and writes only its own destination row, so the
// rows are split across the team without any shared state.
void CYUV420Image::ExpandRows(CRGBYUVImage* pDst, int nRows) const {
    const int w = m_nWidth;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, nRows, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t *pU, *pV;
        int step;
        if (!ChromaRow(this, y, &pU, &pV, &step)) return;  // unknown layout: row not written
        ExpandRow420Vector(FrameYRow(this, y), pU, pV, step, pDst->GetRow(y), w);
    });
}

bool CYUV420Image::ToYUV444Aligned(CRGBYUVImage* pDst, bool bParallel, int nAlignLog2) const {
    if (pDst == nullptr) return false;
    // Limiting the exponent to 0..16 keeps 1 << log2 well inside int for RoundUpPow2.
    if (nAlignLog2 < 0 || nAlignLog2 > 16) {
        printf("ToYUV444Aligned: alignment exponent %d out of range\n", nAlignLog2);
        return false;
    }
    if (!CheckEvenFrame(this, "ToYUV444", true)) return false;
    const int w = m_nWidth;
    const int h = m_nHeight;
    // w2 and h2 are the padded destination sizes. For example, w 100 with exponent 4 gives 112.
    const int w2 = RoundUpPow2(w, nAlignLog2);
    const int h2 = RoundUpPow2(h, nAlignLog2);
    // The flag is cleared before allocation, so it is cleared even when a later step fails.
    pDst->m_bYUV = false;
    if (!pDst->Allocate(w2, h2, 3)) return false;
    // The serial path interpolates chroma bilinearly, while the parallel path repeats each sample
    // over its 2 x 2 block, so the two paths give different chroma. ToYUV444 takes the parallel
    // path.
    if (!bParallel) {
        if (!BilinearExpand(pDst, false)) return false;
        PadAligned(pDst, w, h, w2, h2, true);
        return true;
    }
    ExpandRows(pDst, h);
    PadAligned(pDst, w, h, w2, h2, true);
    return true;
}

// bForceVU true makes BilinearExpand read m_pUV as interleaved pairs with V first, whatever
// m_nChromaLayout says.
bool CYUV420Image::ToYUV444Bilinear(CRGBYUVImage* pDst) const {
    if (pDst == nullptr) return false;
    // The bilinear form reads the interleaved plane whatever the layout.
    if (!CheckEvenFrame(this, "ToYUV444Bilinear", false)) return false;
    pDst->m_bYUV = false;
    if (!pDst->Allocate(m_nWidth, m_nHeight, 3)) return false;
    return BilinearExpand(pDst, true);
}

// Output entries 2p and 2p+1 are U and V of pixel p, scaled by 4. Sample j of the row is the pair
// at 2j.
void UpsampleChromaRow(const uint8_t* pRow, uint16_t* pOut, int width, int bUFirst) {
    const int iu = bUFirst ? 0 : 1;
    const int iv = bUFirst ? 1 : 0;
    if (width <= 0) return;
    // Widths 1 and 2 have a single chroma sample, which every output pixel repeats.
    if (width < 3) {
        for (int p = 0; p < width; ++p) {
            pOut[2 * p] = (uint16_t)(4 * pRow[iu]);
            pOut[2 * p + 1] = (uint16_t)(4 * pRow[iv]);
        }
        return;
    }
    pOut[0] = (uint16_t)(4 * pRow[iu]);
    pOut[1] = (uint16_t)(4 * pRow[iv]);
    // Pixels 2k+1 and 2k+2 lie between samples k and k+1 and are weighted 3:1 and 1:3. For width
    // 6, kEnd is 1: samples 0 and 1 fill pixels 1 and 2, samples 1 and 2 fill pixels 3 and 4, and
    // pixel 5 repeats sample 2.
    const int kEnd = (width - 3) / 2;
    for (int k = 0; k <= kEnd; ++k) {
        const int u0 = pRow[2 * k + iu], u1 = pRow[2 * k + 2 + iu];
        const int v0 = pRow[2 * k + iv], v1 = pRow[2 * k + 2 + iv];
        pOut[2 * (2 * k + 1)] = (uint16_t)(3 * u0 + u1);
        pOut[2 * (2 * k + 1) + 1] = (uint16_t)(3 * v0 + v1);
        pOut[2 * (2 * k + 2)] = (uint16_t)(u0 + 3 * u1);
        pOut[2 * (2 * k + 2) + 1] = (uint16_t)(v0 + 3 * v1);
    }
    // The last pixel repeats the last sample used.
    const int last = kEnd + 1;
    pOut[2 * (width - 1)] = (uint16_t)(4 * pRow[2 * last + iu]);
    pOut[2 * (width - 1) + 1] = (uint16_t)(4 * pRow[2 * last + iv]);
}

// This works like UpsampleChromaRow, but U and V come from separate arrays with a step of one byte
// per sample.
void UpsampleChromaRowPlanar(const uint8_t* pU, const uint8_t* pV, uint16_t* pOut, int width) {
    if (width <= 0) return;
    if (width < 3) {
        for (int p = 0; p < width; ++p) {
            pOut[2 * p] = (uint16_t)(4 * pU[0]);
            pOut[2 * p + 1] = (uint16_t)(4 * pV[0]);
        }
        return;
    }
    pOut[0] = (uint16_t)(4 * pU[0]);
    pOut[1] = (uint16_t)(4 * pV[0]);
    const int kEnd = (width - 3) / 2;
    for (int k = 0; k <= kEnd; ++k) {
        pOut[2 * (2 * k + 1)] = (uint16_t)(3 * pU[k] + pU[k + 1]);
        pOut[2 * (2 * k + 1) + 1] = (uint16_t)(3 * pV[k] + pV[k + 1]);
        pOut[2 * (2 * k + 2)] = (uint16_t)(pU[k] + 3 * pU[k + 1]);
        pOut[2 * (2 * k + 2) + 1] = (uint16_t)(pV[k] + 3 * pV[k + 1]);
    }
    pOut[2 * (width - 1)] = (uint16_t)(4 * pU[kEnd + 1]);
    pOut[2 * (width - 1) + 1] = (uint16_t)(4 * pV[kEnd + 1]);
}

// Luma is copied directly. Each chroma row is first up-sampled horizontally into a 16-bit line
// (scaled by 4), then output rows are blended vertically between neighbouring lines. Only two
// lines are kept at a time.
bool CYUV420Image::BilinearExpand(CRGBYUVImage* pDst, bool bForceVU) const {
    const int w = m_nWidth;
    const int h = m_nHeight;
    if (w == 0 || h == 0) return true;
    // Any layout above 1 goes to the planar branch of buildLine, so a missing V plane is refused
    // first. The forced VU form reads m_pUV only.
    if (!bForceVU && m_nChromaLayout >= 2 && m_pV == nullptr) {
        printf("ToYUV444Aligned: frame has no V plane\n");
        return false;
    }
    // The allocation is two lines of 2 * w entries each, one (U, V) pair per pixel. prev and next
    // split it in half.
    uint16_t* lines = new (std::nothrow) uint16_t[(size_t)4 * w];
    if (lines == nullptr) {
        printf("ToYUV444Aligned: out of memory for the line buffers\n");
        return false;
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = FrameYRow(this, y);
        uint8_t* out = pDst->GetRow(y);
        for (int x = 0; x < w; ++x) out[3 * x] = in[x];
    }
    auto buildLine = [&](int crow, uint16_t* line) {
        if (bForceVU || m_nChromaLayout == 0 || m_nChromaLayout == 1) {
            const uint8_t* r = m_pUV + m_nLeft + (ptrdiff_t)m_nUVStride * (m_nTop / 2 + crow);
            UpsampleChromaRow(r, line, w, (!bForceVU && m_nChromaLayout == 1) ? 1 : 0);
        } else {
            const uint8_t* u = m_pUV + m_nLeft / 2 + (ptrdiff_t)m_nUVStride * (m_nTop / 2 + crow);
            const uint8_t* v = m_pV + m_nLeft / 2 + (ptrdiff_t)m_nVStride * (m_nTop / 2 + crow);
            UpsampleChromaRowPlanar(u, v, line, w);
        }
    };
    auto putLine = [&](int y, const uint16_t* line) {
        uint8_t* out = pDst->GetRow(y);
        for (int x = 0; x < w; ++x) {
            // The shift by 2 undoes the horizontal scale of 4.
            out[3 * x + 1] = (uint8_t)(line[2 * x] >> 2);
            out[3 * x + 2] = (uint8_t)(line[2 * x + 1] >> 2);
        }
    };
    uint16_t* prev = lines;
    uint16_t* next = lines + (size_t)2 * w;
    buildLine(0, prev);
    putLine(0, prev);
    for (int i = 1; i < h - 1; i += 2) {
        buildLine((i + 1) / 2, next);
        uint8_t* r0 = pDst->GetRow(i);
        uint8_t* r1 = pDst->GetRow(i + 1);
        // x walks the interleaved line: even x is U (channel 1) and odd x is V (channel 2) of
        // pixel x / 2.
        for (int x = 0; x < 2 * w; ++x) {
            const int c = 1 + (x & 1);
            const int px = x >> 1;
            // The horizontal weight of 4 times the vertical weights 3 + 1 gives 16, hence the
            // shift by 4. The largest sum, 16 * 255 = 4080, fits easily.
            r0[3 * px + c] = (uint8_t)((3 * prev[x] + next[x]) >> 4);
            r1[3 * px + c] = (uint8_t)((prev[x] + 3 * next[x]) >> 4);
        }
        // After the swap, the line just built becomes the upper line of the next pair of rows.
        uint16_t* t = prev;
        prev = next;
        next = t;
    }
    // The last row repeats the final line: 0 after no pair, otherwise the last line built.
    putLine(h - 1, prev);
    // The line buffer is freed only on this path. The earlier returns happen before it is
    // allocated.
    delete[] lines;
    return true;
}

// ---------------------------------------------------------------- 4:4:4 to 4:2:0

bool YUV444ToYUV420(CYUV420Image* pDst, const CBasicImageArray<unsigned char>* pSrc, bool bKeepLayout) {
    // pDst is checked together with the source, so no destination field is touched before the
    // source is accepted.
    if (pDst == nullptr || pSrc == nullptr || pSrc->m_pData == nullptr || pSrc->m_nDim != 3) {
        printf("YUV444ToYUV420: source must be a 3-channel image with a buffer\n");
        return false;
    }
    const int w = pSrc->m_nWidth;
    const int h = pSrc->m_nHeight;
    if ((w & 1) || (h & 1)) {
        printf("YUV444ToYUV420: size %d x %d is not even\n", w, h);
        return false;
    }
    // When bKeepLayout is false, pDst is reallocated semi-planar at the source size. When it is
    // true, the existing planes and layout are written and must cover at least w x h.
    if (!bKeepLayout) {
        if (!pDst->AllocateSemiPlanar(w, h)) return false;
    } else if (pDst->m_pY == nullptr || pDst->m_pUV == nullptr || pDst->m_nWidth < w || pDst->m_nHeight < h ||
               (pDst->m_nChromaLayout == 2 && pDst->m_pV == nullptr)) {
        printf("YUV444ToYUV420: destination planes missing or smaller than the source\n");
        return false;
    }
    // The lambda reaches the destination through this local alias.
    CYUV420Image* d = pDst;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t* in = pSrc->GetRow(y);
        // Luma rows are written at the destination ROI, using its stride.
        uint8_t* out = d->m_pY + d->m_nLeft + (ptrdiff_t)d->m_nYStride * (d->m_nTop + y);
        for (int x = 0; x < w; ++x) out[x] = in[3 * x];
    });
    const int layout = d->m_nChromaLayout;
    if (layout < 0 || layout > 2) return true;  // chroma left unwritten for an unknown layout
    // h is even here, so this equals h / 2: one chroma row per pair of source rows.
    const int pairsRows = (h + 1) / 2;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, pairsRows, [&](int64_t r_, int) {
        const int r = (int)r_;
        const uint8_t* a = pSrc->GetRow(2 * r);
        const uint8_t* b = pSrc->GetRow(2 * r + 1);  // clamped to the last row
        const int crow = d->m_nTop / 2 + r;
        uint8_t* c0 = nullptr;
        uint8_t* c1 = nullptr;
        // In the planar layout, c0 is the U plane and c1 the V plane, each one byte per pair with
        // the left offset halved.
        if (layout == 2) {
            c0 = d->m_pUV + d->m_nLeft / 2 + (ptrdiff_t)d->m_nUVStride * crow;
            c1 = d->m_pV + d->m_nLeft / 2 + (ptrdiff_t)d->m_nVStride * crow;
        } else {
            c0 = d->m_pUV + d->m_nLeft + (ptrdiff_t)d->m_nUVStride * crow;
        }
        for (int k = 0; k < w / 2; ++k) {
            const int x = 2 * k;
            // Each value is a rounded 2 x 2 mean. For example, 10, 11, 12 and 13 give (46 + 2) >>
            // 2 = 12.
            const int u = (a[3 * x + 1] + a[3 * x + 4] + b[3 * x + 1] + b[3 * x + 4] + 2) >> 2;
            const int v = (a[3 * x + 2] + a[3 * x + 5] + b[3 * x + 2] + b[3 * x + 5] + 2) >> 2;
            // In the interleaved layouts, byte x = 2k of the chroma row starts pair k. Layout 0
            // stores V first and layout 1 stores U first.
            if (layout == 0) {
                c0[x] = (uint8_t)v;
                c0[x + 1] = (uint8_t)u;
            } else if (layout == 1) {
                c0[x] = (uint8_t)u;
                c0[x + 1] = (uint8_t)v;
            } else {
                c0[k] = (uint8_t)u;
                c1[k] = (uint8_t)v;
            }
        }
    });
    return true;
}

// ---------------------------------------------------------------- planes

static bool ExtractChroma(const CYUV420Image* f, CBasicImageArray<unsigned char>* pDst, int which) {
    if (pDst == nullptr) return false;
    if (f->m_nWidth < 0 || f->m_nHeight < 0) {
        printf("GetUImage/GetVImage: frame size %d x %d\n", f->m_nWidth, f->m_nHeight);
        return false;
    }
    // The output is the half-size plane rounded down. For example, a 7 x 5 frame gives 3 x 2.
    const int w2 = f->m_nWidth / 2;
    const int h2 = f->m_nHeight / 2;
    // A frame narrower or lower than 2 has no chroma sample: an empty destination, and true.
    if (w2 > 0 && h2 > 0 && f->m_pUV == nullptr) {
        printf("GetUImage/GetVImage: frame has no chroma plane\n");
        return false;
    }
    // The destination is allocated before the zero-width return, so an empty frame still leaves a
    // correctly sized empty image.
    if (!pDst->Allocate(w2, h2, 1)) return false;
    if (w2 == 0) return true;
    for (int r = 0; r < h2; ++r) {
        uint8_t* out = pDst->GetRow(r);
        // In the separate-plane layout, rows are taken from the start of each plane with that
        // plane's stride.
        if (f->m_nChromaLayout == 2) {
            // Separate planes: each read with its own stride.
            const uint8_t* p = which == 0 ? f->m_pUV + (ptrdiff_t)r * f->m_nUVStride
                                          : (f->m_pV != nullptr ? f->m_pV + (ptrdiff_t)r * f->m_nVStride : nullptr);
            if (p == nullptr) {
                printf("GetVImage: frame has no V plane\n");
                return false;
            }
            memcpy(out, p, (size_t)w2);
        } else {
            // Interleaved plane read as U, V pairs with a row length of the width.
            const uint8_t* p = f->m_pUV + (ptrdiff_t)r * f->m_nWidth + which;
            // which 0 takes the first byte of each pair and which 1 takes the second. GetUImage
            // and GetVImage pass these values whatever the interleaved order.
            for (int k = 0; k < w2; ++k) out[k] = p[2 * k];
        }
    }
    return true;
}

// GetUImage passes 0 and GetVImage passes 1. In the planar layout, 1 selects m_pV.
bool CYUV420Image::GetUImage(CBasicImageArray<unsigned char>* pDst) const { return ExtractChroma(this, pDst, 0); }

bool CYUV420Image::GetVImage(CBasicImageArray<unsigned char>* pDst) const { return ExtractChroma(this, pDst, 1); }

bool CYUV420Image::FromGrayImage(const CBasicImageArray<unsigned char>* pGray) {
    if (pGray == nullptr || pGray->m_pData == nullptr || pGray->m_nDim != 1) {
        printf("CYUV420Image::FromGrayImage: source must be a 1-channel image with a buffer\n");
        return false;
    }
    const int w = pGray->m_nWidth;
    const int h = pGray->m_nHeight;
    if ((w & 1) || (h & 1)) {
        printf("CYUV420Image::FromGrayImage: size %d x %d is not even\n", w, h);
        return false;
    }
    // A frame of the same size keeps its planes (a view of another frame's planes included); one
    // without a Y plane is given a buffer like one of another size.
    if (m_pY == nullptr || m_nWidth != w || m_nHeight != h) {
        if (!AllocateSemiPlanar(w, h)) return false;
        // New chroma is filled with 128, the neutral mid value, over the w * (h/2) bytes of the
        // interleaved plane. A kept frame keeps its existing chroma.
        memset(m_pUV, 128, (size_t)w * (h / 2));
    }
    // The source is read as packed rows of w bytes. The destination rows follow the frame's ROI
    // and stride.
    for (int y = 0; y < h; ++y)
        memcpy(m_pY + m_nLeft + (ptrdiff_t)m_nYStride * (m_nTop + y), pGray->m_pData + (ptrdiff_t)y * w, (size_t)w);
    return true;
}

bool CY4UVImage::ToYUV420Image(CYUV420Image* pDst) const {
    // Four channels carry luma only. Six channels add one chroma pair per cell.
    if (pDst == nullptr || m_pData == nullptr || m_nDim < 4) {
        printf("CY4UVImage::ToYUV420Image: source must have 4 or 6 channels and a buffer\n");
        return false;
    }
    // The cells of the region of interest, which may sit inside a larger buffer.
    const int w = m_nRight - m_nLeft;
    const int h = m_nBottom - m_nTop;
    // The destination is reallocated when its buffer is missing or its ROI is not twice the cell
    // grid in each direction.
    if (pDst->m_pData == nullptr || pDst->m_nRight - pDst->m_nLeft != 2 * w || pDst->m_nBottom - pDst->m_nTop != 2 * h) {
        if (!pDst->AllocateSemiPlanar(2 * w, 2 * h)) return false;
    }
    // Each cell is a 2 x 2 luma block: c[0] and c[1] are the top pair, c[2] and c[3] the bottom
    // pair. With six channels, c[4] and c[5] go into the chroma row of that block. With four
    // channels, the chroma is left as it was.
    const int d = m_nDim;
    for (int i = 0; i < h; ++i) {
        const uint8_t* cell = GetRow(i);
        uint8_t* y0 = pDst->GetYRow(2 * i);
        uint8_t* y1 = pDst->GetYRow(2 * i + 1);
        uint8_t* uv = pDst->GetUVRow(2 * i);
        for (int k = 0; k < w; ++k) {
            const uint8_t* c = cell + (ptrdiff_t)k * d;
            y0[2 * k] = c[0];
            y0[2 * k + 1] = c[1];
            y1[2 * k] = c[2];
            y1[2 * k + 1] = c[3];
            if (d == 6) {
                uv[2 * k] = c[4];
                uv[2 * k + 1] = c[5];
            }
        }
    }
    return true;
}

uint32_t ComputeYUVStatistics(const CBasicImageArray<unsigned char>* pImage) {
    if (pImage == nullptr || pImage->m_pData == nullptr) return 0;
    // The count is taken in 64 bits, so large frames do not overflow int. Channels and stride are
    // not considered.
    const int64_t n = (int64_t)pImage->m_nWidth * pImage->m_nHeight;
    if (n <= 0) return 0;
    const uint8_t* p = pImage->m_pData;
    uint64_t sum = 0;
#pragma omp simd reduction(+ : sum)
    // The sum is kept in 64 bits, so even a very large frame of 255s cannot wrap.
    for (int64_t i = 0; i < n; ++i) sum += p[i];
    // The division truncates. For example, a sum of 1000 over 3 bytes gives 333.
    return (uint32_t)(sum / (uint64_t)n);
}
