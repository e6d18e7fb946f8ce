/*
 * Implements CMorphologyFilter's thresholds and logic, its 3x3 square and cross erosion and
 * dilation, the larger windows built from them, and row primitives, treating each region row as w
 * one-byte samples. Each operation is an Op type (min, max, and, or) plugged into a kernel that
 * walks the region with a three-row window; rows and columns outside the region are left out or
 * filled with the Op's neutral value, which has the same effect. Front ends check the source and
 * then prepare the destination by one of three rules: keep or reshape, always reshape, or require
 * that it already holds the region. The 5x5, 7x7 and 9x9 forms chain square and cross passes, all
 * but the first in place on the destination.
 */
#include "fuse/filters/MorphologyFilter.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/filters/FilterImageUtil.h"
#include "fuse/core/ParallelFor.h"

using namespace xlqfilt;

namespace {

typedef CBasicImageArray<unsigned char> Image;

struct OpMin {
    static inline uint8_t f(uint8_t a, uint8_t b) { return a < b ? a : b; }
    // kNeutral leaves f unchanged (min(255, v) = v, max(0, v) = v), so padding with it is the same
    // as leaving a position out.
    static constexpr uint8_t kNeutral = 255;
};
struct OpMax {
    static inline uint8_t f(uint8_t a, uint8_t b) { return a > b ? a : b; }
    static constexpr uint8_t kNeutral = 0;
};
struct OpAnd {
    // On 0/255 images this equals OpMin, but on other values it is bitwise: 0xF0 & 0x0F = 0, where
    // min gives 0x0F.
    static inline uint8_t f(uint8_t a, uint8_t b) { return (uint8_t)(a & b); }
    static constexpr uint8_t kNeutral = 255;
};
struct OpOr {
    static inline uint8_t f(uint8_t a, uint8_t b) { return (uint8_t)(a | b); }
    static constexpr uint8_t kNeutral = 0;
};

// Source checks shared by every operation: a region with samples needs a buffer.
bool SourceUsable(const Image* pSrc, const char* who) {
    if (pSrc == nullptr) {
        printf("%s: no source image\n", who);
        return false;
    }
    // A negative region size is rejected. A zero-size region needs no buffer.
    const int w = RegionW(pSrc), h = RegionH(pSrc);
    if (w < 0 || h < 0) {
        printf("%s: invalid source region\n", who);
        return false;
    }
    if (w > 0 && h > 0 && pSrc->m_pData == nullptr) {
        printf("%s: source without buffer\n", who);
        return false;
    }
    return true;
}

// Destination preparation of the class: kept when its region already measures W x H, else
// reshaped (new buffer counted in the usage counters).
bool PrepareDst(Image* pDst, int w, int h) {
    if (pDst == nullptr) return false;
    // A destination equal to the source has a matching region and a buffer, so it is kept; this is
    // what makes the in-place chains work.
    if (RegionIs(pDst, w, h) && (pDst->m_pData != nullptr || w == 0 || h == 0)) return true;
    return ReshapeImage(pDst, w, h, 1, true);
}

// h[x] = op over s[x-1], s[x], s[x+1], positions outside the row left out.
template <class Op>
inline void HorizontalStep(const uint8_t* s, uint8_t* h, int w) {
    // The window is clipped at the row ends: x = 0 combines s[0] and s[1], and a one-sample row is
    // copied.
    if (w <= 0) return;
    if (w == 1) {
        h[0] = s[0];
        return;
    }
    h[0] = Op::f(s[0], s[1]);
    for (int x = 1; x < w - 1; ++x) h[x] = Op::f(Op::f(s[x - 1], s[x]), s[x + 1]);
    h[w - 1] = Op::f(s[w - 2], s[w - 1]);
}

template <class Op>
inline void VerticalStep(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* d, int w) {
    for (int x = 0; x < w; ++x) d[x] = Op::f(Op::f(a[x], b[x]), c[x]);
}

template <class Op>
inline void CrossStep(const uint8_t* a, const uint8_t* c, const uint8_t* b, uint8_t* d, int w) {
    // The cross uses above and below only at column x, and the centre row at x - 1, x and x + 1;
    // neighbours beyond the row ends are left out.
    if (w <= 0) return;
    if (w == 1) {
        d[0] = Op::f(Op::f(a[0], c[0]), b[0]);
        return;
    }
    d[0] = Op::f(Op::f(Op::f(a[0], c[0]), c[1]), b[0]);
    for (int x = 1; x < w - 1; ++x)
        d[x] = Op::f(Op::f(Op::f(Op::f(a[x], c[x - 1]), c[x]), c[x + 1]), b[x]);
    d[w - 1] = Op::f(Op::f(Op::f(a[w - 1], c[w - 2]), c[w - 1]), b[w - 1]);
}

// 3x3 square over the source region into destination rows. Source row y + 1 is taken into the
// ring before destination row y is written, so source and destination may be one image.
template <class Op>
bool SquareKernel(const Image* pSrc, Image* pDst, int w, int h) {
    // The ring holds horizontally combined rows: r0 above, r1 current, r2 below. Neutral rows
    // stand in above row 0 and below row h - 1, so the edge outputs combine only rows inside the
    // region.
    if (w <= 0 || h <= 0) return true;
    uint8_t* buf = new (std::nothrow) uint8_t[3 * (size_t)w];
    if (buf == nullptr) {
        printf("CMorphologyFilter: out of memory for a %d-pixel ring\n", w);
        return false;
    }
    uint8_t* r0 = buf;
    uint8_t* r1 = buf + w;
    uint8_t* r2 = buf + 2 * (size_t)w;
    memset(r0, Op::kNeutral, (size_t)w);
    HorizontalStep<Op>(ImgRelRow(pSrc, 0), r1, w);
    for (int y = 0; y < h; ++y) {
        if (y + 1 < h)
            HorizontalStep<Op>(ImgRelRow(pSrc, y + 1), r2, w);
        else
            memset(r2, Op::kNeutral, (size_t)w);
        // Rotating the pointers turns the slot of the row no longer needed into the next r2, so no
        // row is recomputed.
        VerticalStep<Op>(r0, r1, r2, ImgRelRow(pDst, y), w);
        uint8_t* t = r0;
        r0 = r1;
        r1 = r2;
        r2 = t;
    }
    delete[] buf;
    return true;
}

// Cross over the source region with copied rows (in place allowed).
template <class Op>
bool CrossKernel(const Image* pSrc, Image* pDst, int w, int h) {
    // Raw rows are copied because in place, writing destination row y overwrites source row y,
    // which the next output still needs as its row above.
    if (w <= 0 || h <= 0) return true;
    uint8_t* buf = new (std::nothrow) uint8_t[3 * (size_t)w];
    if (buf == nullptr) {
        printf("CMorphologyFilter: out of memory for a %d-pixel ring\n", w);
        return false;
    }
    uint8_t* above = buf;
    uint8_t* centre = buf + w;
    uint8_t* below = buf + 2 * (size_t)w;
    memset(above, Op::kNeutral, (size_t)w);
    memcpy(centre, ImgRelRow(pSrc, 0), (size_t)w);
    for (int y = 0; y < h; ++y) {
        if (y + 1 < h)
            memcpy(below, ImgRelRow(pSrc, y + 1), (size_t)w);
        else
            memset(below, Op::kNeutral, (size_t)w);
        CrossStep<Op>(above, centre, below, ImgRelRow(pDst, y), w);
        uint8_t* t = above;
        above = centre;
        centre = below;
        below = t;
    }
    delete[] buf;
    return true;
}

// Cross with rows read in place from a separate source, rows shared over the team.
template <class Op>
bool CrossKernelParallel(const Image* pSrc, Image* pDst, int w, int h) {
    // Reads every row straight from pSrc, so each output row depends only on unwritten source rows
    // and rows may be done in any order. Its only caller passes a destination different from the
    // source.
    if (w <= 0 || h <= 0) return true;
    uint8_t* neutral = new (std::nothrow) uint8_t[(size_t)w];
    if (neutral == nullptr) {
        printf("CMorphologyFilter: out of memory for a %d-pixel row\n", w);
        return false;
    }
    memset(neutral, Op::kNeutral, (size_t)w);
    xlqpar::ParallelForChunked(TeamSize(), 0, h, [&](int64_t i_, int) {
        const int i = (int)i_;
        // With h == 1 both outer rows are the neutral row.
        const uint8_t* a = i == 0 ? neutral : ImgRelRow(pSrc, i - 1);
        const uint8_t* b = i == h - 1 ? neutral : ImgRelRow(pSrc, i + 1);
        CrossStep<Op>(a, ImgRelRow(pSrc, i), b, ImgRelRow(pDst, i), w);
    });
    delete[] neutral;
    return true;
}

template <class Op>
bool SquareOp(const Image* pSrc, Image* pDst, const char* who) {
    if (!SourceUsable(pSrc, who) || pDst == nullptr) return false;
    const int w = RegionW(pSrc), h = RegionH(pSrc);
    if (!PrepareDst(pDst, w, h)) return false;
    return SquareKernel<Op>(pSrc, pDst, w, h);
}

template <class Op>
bool CrossOp(const Image* pSrc, Image* pDst, const char* who) {
    if (!SourceUsable(pSrc, who) || pDst == nullptr) return false;
    const int w = RegionW(pSrc), h = RegionH(pSrc);
    if (!PrepareDst(pDst, w, h)) return false;
    return CrossKernel<Op>(pSrc, pDst, w, h);
}

template <class Op>
bool CrossOptOp(Image* pSrc, Image* pDst, const char* who) {
    if (!SourceUsable(pSrc, who)) return false;
    const int w = RegionW(pSrc), h = RegionH(pSrc);
    if (pDst == nullptr || pDst == pSrc) return CrossKernel<Op>(pSrc, pSrc, w, h);
    if (!ReshapeImage(pDst, w, h, 1, true)) return false;
    if (TeamSize() > 1) return CrossKernelParallel<Op>(pSrc, pDst, w, h);
    return CrossKernel<Op>(pSrc, pDst, w, h);
}

// Forms that write into an existing destination: it must hold W x H from its region origin.
bool BufferDstHolds(const Image* pDst, int w, int h, const char* who) {
    // Nothing is reshaped here. The region must fit the buffer from the current m_nLeft and
    // m_nTop, checked in 64 bits against m_nStride and m_nHeight. With m_nLeft 10, stride 100 and
    // w 91, the check fails because 101 > 100.
    if (pDst == nullptr || (w > 0 && h > 0 && pDst->m_pData == nullptr) || pDst->m_nLeft < 0 ||
        pDst->m_nTop < 0 || (int64_t)pDst->m_nLeft + w > pDst->m_nStride ||
        (int64_t)pDst->m_nTop + h > pDst->m_nHeight) {
        printf("%s: destination does not hold a %d x %d region\n", who, w, h);
        return false;
    }
    return true;
}

template <class Op>
bool BufferOpSquare(const Image* pSrc, Image* pDst, const char* who) {
    if (!SourceUsable(pSrc, who)) return false;
    const int w = RegionW(pSrc), h = RegionH(pSrc);
    if (!BufferDstHolds(pDst, w, h, who)) return false;
    return SquareKernel<Op>(pSrc, pDst, w, h);
}

template <class Op>
bool BufferOpCross(const Image* pSrc, Image* pDst, const char* who) {
    if (!SourceUsable(pSrc, who)) return false;
    const int w = RegionW(pSrc), h = RegionH(pSrc);
    if (!BufferDstHolds(pDst, w, h, who)) return false;
    return CrossKernel<Op>(pSrc, pDst, w, h);
}

// Per-sample operations of one or two sources.
template <class F>
bool PointOp(const Image* pSrc, Image* pDst, const char* who, F f) {
    // Each sample is read before its own output is written, so the destination may be the source.
    if (!SourceUsable(pSrc, who) || pDst == nullptr) return false;
    const int w = RegionW(pSrc), h = RegionH(pSrc);
    if (!PrepareDst(pDst, w, h)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = ImgRelRow(pSrc, y);
        uint8_t* d = ImgRelRow(pDst, y);
        for (int x = 0; x < w; ++x) d[x] = f(s[x]);
    }
    return true;
}

template <class F>
bool PairOp(const Image* pA, const Image* pB, Image* pDst, const char* who, F f) {
    if (!SourceUsable(pA, who) || !SourceUsable(pB, who) || pDst == nullptr) return false;
    const int w = RegionW(pA), h = RegionH(pA);
    // Unequal sizes of the two sources return false without a message.
    if (RegionW(pB) != w || RegionH(pB) != h) return false;
    if (!PrepareDst(pDst, w, h)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* a = ImgRelRow(pA, y);
        const uint8_t* b = ImgRelRow(pB, y);
        uint8_t* d = ImgRelRow(pDst, y);
        for (int x = 0; x < w; ++x) d[x] = f(a[x], b[x]);
    }
    return true;
}

template <class Op>
void NeighboursStrided(const uint8_t* s, uint8_t* d, int w) {
    if (w <= 0) return;
    if (w == 1) {
        d[0] = s[0];
        return;
    }
    d[0] = Op::f(s[0], s[1]);
    for (int x = 1; x < w - 1; ++x) d[3 * x] = Op::f(Op::f(s[x - 1], s[x]), s[x + 1]);
    d[3 * (w - 1)] = Op::f(s[w - 2], s[w - 1]);
}

template <class Op>
void Triples(const uint8_t* r, uint8_t* d, int w) {
    // Combines bytes 3x .. 3x + 2, the three slots of pixel x in such a ring.
    for (int x = 0; x < w; ++x) d[x] = Op::f(Op::f(r[3 * x], r[3 * x + 1]), r[3 * x + 2]);
}

template <class Op>
void CrossRowInterleaved(const CrossRowSource* p, uint8_t* d, int w) {
    if (w <= 0) return;
    for (int x = 0; x < w; ++x) {
        uint8_t v = Op::f(Op::f(p->above[3 * x], p->centre[3 * x]), p->below[3 * x]);
        if (x > 0) v = Op::f(v, p->centre[3 * (x - 1)]);
        if (x + 1 < w) v = Op::f(v, p->centre[3 * (x + 1)]);
        d[x] = v;
    }
}

}  // namespace

bool CMorphologyFilter::Threshold(const Image* pSrc, Image* pDst, int t) {
    // With t = 128, samples 128 .. 255 become 255.
    return PointOp(pSrc, pDst, "Threshold", [t](uint8_t s) { return (uint8_t)((int)s >= t ? 255 : 0); });
}
bool CMorphologyFilter::ThresholdInverse(const Image* pSrc, Image* pDst, int t) {
    // Samples s <= t become 255, so with the same t a sample equal to t is 255 here and in
    // Threshold.
    return PointOp(pSrc, pDst, "ThresholdInverse", [t](uint8_t s) { return (uint8_t)((int)s <= t ? 255 : 0); });
}
bool CMorphologyFilter::ThresholdRange(const Image* pSrc, Image* pDst, int lo, int hi) {
    // Both bounds are inclusive, and lo > hi gives an all-zero image.
    return PointOp(pSrc, pDst, "ThresholdRange",
                   [lo, hi](uint8_t s) { return (uint8_t)((int)s >= lo && (int)s <= hi ? 255 : 0); });
}
bool CMorphologyFilter::Not(const Image* pSrc, Image* pDst) {
    // 0 and 255 swap; any other value is bit-inverted.
    return PointOp(pSrc, pDst, "Not", [](uint8_t s) { return (uint8_t)~s; });
}
bool CMorphologyFilter::And(const Image* pA, const Image* pB, Image* pDst) {
    return PairOp(pA, pB, pDst, "And", [](uint8_t a, uint8_t b) { return (uint8_t)(a & b); });
}
bool CMorphologyFilter::Or(const Image* pA, const Image* pB, Image* pDst) {
    return PairOp(pA, pB, pDst, "Or", [](uint8_t a, uint8_t b) { return (uint8_t)(a | b); });
}
bool CMorphologyFilter::Xor(const Image* pA, const Image* pB, Image* pDst) {
    return PairOp(pA, pB, pDst, "Xor", [](uint8_t a, uint8_t b) { return (uint8_t)(a ^ b); });
}

bool CMorphologyFilter::BinaryErode3x3(const Image* pSrc, Image* pDst) {
    // On a 0/255 image an output is 255 only when all positions of the clipped window are 255.
    return SquareOp<OpAnd>(pSrc, pDst, "BinaryErode3x3");
}
bool CMorphologyFilter::BinaryErode3x3Buffer(const Image* pSrc, Image* pDst) {
    // The destination must already hold the region at its current origin; it is not reshaped.
    return BufferOpSquare<OpAnd>(pSrc, pDst, "BinaryErode3x3Buffer");
}
bool CMorphologyFilter::BinaryDilate3x3(const Image* pSrc, Image* pDst) {
    return SquareOp<OpOr>(pSrc, pDst, "BinaryDilate3x3");
}
bool CMorphologyFilter::Erode3x3(const Image* pSrc, Image* pDst) { return SquareOp<OpMin>(pSrc, pDst, "Erode3x3"); }
// Runs the same square kernel as Erode3x3.
bool CMorphologyFilter::Erode3x3Ring(const Image* pSrc, Image* pDst) {
    return SquareOp<OpMin>(pSrc, pDst, "Erode3x3Ring");
}
bool CMorphologyFilter::Dilate3x3(const Image* pSrc, Image* pDst) { return SquareOp<OpMax>(pSrc, pDst, "Dilate3x3"); }
bool CMorphologyFilter::Dilate3x3Ring(const Image* pSrc, Image* pDst) {
    return SquareOp<OpMax>(pSrc, pDst, "Dilate3x3Ring");
}
bool CMorphologyFilter::BinaryErodeCross(const Image* pSrc, Image* pDst) {
    return CrossOp<OpAnd>(pSrc, pDst, "BinaryErodeCross");
}
bool CMorphologyFilter::BinaryErodeCrossBuffer(const Image* pSrc, Image* pDst) {
    return BufferOpCross<OpAnd>(pSrc, pDst, "BinaryErodeCrossBuffer");
}
bool CMorphologyFilter::BinaryDilateCross(const Image* pSrc, Image* pDst) {
    return CrossOp<OpOr>(pSrc, pDst, "BinaryDilateCross");
}
bool CMorphologyFilter::ErodeCross(const Image* pSrc, Image* pDst) { return CrossOp<OpMin>(pSrc, pDst, "ErodeCross"); }
bool CMorphologyFilter::ErodeCross_opt(Image* pSrc, Image* pDst) {
    // The non-const source allows a null destination to mean filtering pSrc itself.
    return CrossOptOp<OpMin>(pSrc, pDst, "ErodeCross_opt");
}
bool CMorphologyFilter::DilateCross(const Image* pSrc, Image* pDst) {
    return CrossOp<OpMax>(pSrc, pDst, "DilateCross");
}
bool CMorphologyFilter::DilateCross_opt(Image* pSrc, Image* pDst) {
    return CrossOptOp<OpMax>(pSrc, pDst, "DilateCross_opt");
}

bool CMorphologyFilter::BinaryErode5x5(const Image* pSrc, Image* pDst) {
    // The cross runs in place on the destination, and only if the square step succeeded. Away from
    // the border the combined window is the 5x5 square without its four corners, 21 positions.
    return BinaryErode3x3(pSrc, pDst) && BinaryErodeCross(pDst, pDst);
}
bool CMorphologyFilter::BinaryErode7x7(const Image* pSrc, Image* pDst) {
    // A second cross widens the window to 7x7, which lacks three positions at each corner.
    return BinaryErode3x3(pSrc, pDst) && BinaryErodeCross(pDst, pDst) && BinaryErodeCross(pDst, pDst);
}
bool CMorphologyFilter::BinaryErode9x9(const Image* pSrc, Image* pDst) {
    // Two squares and two crosses reach 9x9. Every step writes into pDst without reshaping it, so
    // pDst must already hold the source region.
    return BinaryErode3x3Buffer(pSrc, pDst) && BinaryErode3x3Buffer(pDst, pDst) &&
           BinaryErodeCrossBuffer(pDst, pDst) && BinaryErodeCrossBuffer(pDst, pDst);
}
bool CMorphologyFilter::Erode5x5(const Image* pSrc, Image* pDst) {
    // The first step may reshape pDst. The cross step then has the same source and destination and
    // takes the copying in-place kernel.
    return Erode3x3Ring(pSrc, pDst) && ErodeCross_opt(pDst, pDst);
}
bool CMorphologyFilter::Erode7x7(const Image* pSrc, Image* pDst) {
    return Erode3x3(pSrc, pDst) && ErodeCross(pDst, pDst) && ErodeCross(pDst, pDst);
}
bool CMorphologyFilter::Erode9x9(const Image* pSrc, Image* pDst) {
    return Erode3x3(pSrc, pDst) && Erode3x3(pDst, pDst) && ErodeCross(pDst, pDst) && ErodeCross(pDst, pDst);
}
bool CMorphologyFilter::BinaryDilate5x5(const Image* pSrc, Image* pDst) {
    return BinaryDilate3x3(pSrc, pDst) && BinaryDilateCross(pDst, pDst);
}
bool CMorphologyFilter::BinaryDilate7x7(const Image* pSrc, Image* pDst) {
    return BinaryDilate3x3(pSrc, pDst) && BinaryDilateCross(pDst, pDst) && BinaryDilateCross(pDst, pDst);
}
bool CMorphologyFilter::Dilate5x5(const Image* pSrc, Image* pDst) {
    // The cross step passes pDst as both images, so it runs in place rather than on the parallel
    // kernel.
    return Dilate3x3Ring(pSrc, pDst) && DilateCross_opt(pDst, pDst);
}
bool CMorphologyFilter::BinaryDilate9x9(const Image* pSrc, Image* pDst) {
    return BinaryDilate3x3(pSrc, pDst) && BinaryDilate3x3(pDst, pDst) && BinaryDilateCross(pDst, pDst) &&
           BinaryDilateCross(pDst, pDst);
}
bool CMorphologyFilter::Dilate7x7(const Image* pSrc, Image* pDst) {
    return Dilate3x3Ring(pSrc, pDst) && DilateCross_opt(pDst, pDst) && DilateCross_opt(pDst, pDst);
}
bool CMorphologyFilter::Dilate9x9(const Image* pSrc, Image* pDst) {
    return Dilate3x3(pSrc, pDst) && Dilate3x3(pDst, pDst) && DilateCross(pDst, pDst) && DilateCross(pDst, pDst);
}

// Row primitives.
void CMorphologyFilter::CopyRowStrided(const uint8_t* pSrc, uint8_t* pDst, int n, int step) {
    // The source is contiguous and the destination is written every step bytes; step 3 fills one
    // slot of a pixel-interleaved ring.
    for (int i = 0; i < n; ++i) pDst[(ptrdiff_t)i * step] = pSrc[i];
}
void CMorphologyFilter::FillRowStrided(uint8_t* pDst, uint8_t v, int n, int step) {
    for (int i = 0; i < n; ++i) pDst[(ptrdiff_t)i * step] = v;
}
void CMorphologyFilter::AndRowNeighbours(const uint8_t* pSrc, uint8_t* pDst, int w) {
    // Results land in every third byte of pDst.
    NeighboursStrided<OpAnd>(pSrc, pDst, w);
}
void CMorphologyFilter::OrRowNeighbours(const uint8_t* pSrc, uint8_t* pDst, int w) {
    NeighboursStrided<OpOr>(pSrc, pDst, w);
}
void CMorphologyFilter::MinRowNeighbours(const uint8_t* pSrc, uint8_t* pDst, int w) {
    NeighboursStrided<OpMin>(pSrc, pDst, w);
}
void CMorphologyFilter::MaxRowNeighbours(const uint8_t* pSrc, uint8_t* pDst, int w) {
    NeighboursStrided<OpMax>(pSrc, pDst, w);
}
// pRing is read as three interleaved slots per pixel, and pDst is contiguous.
void CMorphologyFilter::AndRowTriples(const uint8_t* pRing, uint8_t* pDst, int w) { Triples<OpAnd>(pRing, pDst, w); }
void CMorphologyFilter::OrRowTriples(const uint8_t* pRing, uint8_t* pDst, int w) { Triples<OpOr>(pRing, pDst, w); }
void CMorphologyFilter::MinRowTriples(const uint8_t* pRing, uint8_t* pDst, int w) { Triples<OpMin>(pRing, pDst, w); }
void CMorphologyFilter::MaxRowTriples(const uint8_t* pRing, uint8_t* pDst, int w) { Triples<OpMax>(pRing, pDst, w); }
void CMorphologyFilter::BinaryErodeCrossRow(const CrossRowSource* pRows, uint8_t* pDst, int w) {
    // Reads rows interleaved with stride 3; outputs are contiguous.
    CrossRowInterleaved<OpAnd>(pRows, pDst, w);
}
void CMorphologyFilter::BinaryDilateCrossRow(const CrossRowSource* pRows, uint8_t* pDst, int w) {
    CrossRowInterleaved<OpOr>(pRows, pDst, w);
}
void CMorphologyFilter::ErodeCrossRow(const CrossRowSource* pRows, uint8_t* pDst, int w) {
    CrossRowInterleaved<OpMin>(pRows, pDst, w);
}
void CMorphologyFilter::DilateCrossRow(const CrossRowSource* pRows, uint8_t* pDst, int w) {
    CrossRowInterleaved<OpMax>(pRows, pDst, w);
}
void CMorphologyFilter::ErodeCrossRowPlanar(const CrossRowSource* pRows, uint8_t* pDst, int w) {
    // Reads contiguous rows; cross neighbours beyond the row ends are left out.
    CrossStep<OpMin>(pRows->above, pRows->centre, pRows->below, pDst, w);
}
void CMorphologyFilter::DilateCrossRowPlanar(const CrossRowSource* pRows, uint8_t* pDst, int w) {
    CrossStep<OpMax>(pRows->above, pRows->centre, pRows->below, pDst, w);
}
void CMorphologyFilter::AndThreeRows(const CrossRowSource* pRows, uint8_t* pDst, int w) {
    // Combines the three rows at each column only, with no horizontal neighbours.
    VerticalStep<OpAnd>(pRows->above, pRows->centre, pRows->below, pDst, w);
}
void CMorphologyFilter::AndRowNeighboursGuarded(const uint8_t* pSrc, uint8_t* pDst, int w) {
    // There is no edge handling: pSrc[-1] and pSrc[w] are read, so a readable sample must lie on
    // each side of the row.
    for (int x = 0; x < w; ++x) pDst[x] = (uint8_t)(pSrc[x - 1] & pSrc[x] & pSrc[x + 1]);
}
void CMorphologyFilter::AndCrossRowGuarded(const CrossRowSource* pRows, uint8_t* pDst, int w) {
    // Likewise reads c[-1] and c[w] of the centre row, so that row needs a readable sample on each
    // side.
    const uint8_t* c = pRows->centre;
    for (int x = 0; x < w; ++x)
        pDst[x] = (uint8_t)(pRows->above[x] & c[x - 1] & c[x] & c[x + 1] & pRows->below[x]);
}
