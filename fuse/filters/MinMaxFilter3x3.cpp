/*
 * Runs 3x3 min or max filters as two separable passes. RowStep combines horizontal neighbours into
 * one slot of a pixel-interleaved three-row buffer, and ThreeRows combines the three slots of each
 * pixel into an output row. Driver checks the images, reshapes a destination that differs from the
 * source, and slides a three-row window down the region so each source row is filtered
 * horizontally once. Lo and Hi choose the operation; the Gray and RGB entry points differ in
 * channel count and in how they address rows below the region.
 */
#include "fuse/filters/MinMaxFilter3x3.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/filters/FilterImageUtil.h"

using namespace xlqfilt;

namespace {

typedef CBasicImageArray<unsigned char> ByteImage;

struct Lo {
    static inline uint8_t f(uint8_t a, uint8_t b) { return a < b ? a : b; }
};
struct Hi {
    static inline uint8_t f(uint8_t a, uint8_t b) { return a > b ? a : b; }
};

template <class Op>
void RowStep(const uint8_t* src, uint8_t* slot, int width, int n) {
    for (int x = 0; x < width; ++x) {
        const int xl = x > 0 ? x - 1 : 0, xr = x + 1 < width ? x + 1 : width - 1;
        for (int ch = 0; ch < n; ++ch)
            slot[(ptrdiff_t)3 * n * x + ch] =
                Op::f(Op::f(src[(ptrdiff_t)xl * n + ch], src[(ptrdiff_t)x * n + ch]), src[(ptrdiff_t)xr * n + ch]);
    }
}

template <class Op>
void ThreeRows(const uint8_t* const* slots, uint8_t* dst, int width, int n) {
    for (int x = 0; x < width; ++x)
        for (int ch = 0; ch < n; ++ch) {
            const ptrdiff_t i = (ptrdiff_t)3 * n * x + ch;
            dst[(ptrdiff_t)x * n + ch] = Op::f(Op::f(slots[0][i], slots[1][i]), slots[2][i]);
        }
}

// Region row j >= 0 -> source row; rows are read once each, in order, before the output row
// that precedes them is written (so the destination may be the source).
template <class Op, class SrcRow>
bool Driver(const ByteImage* src, ByteImage* dst, int wantChannels, bool countUsage, SrcRow srcRow,
            const char* who) {
    if (src == nullptr || dst == nullptr) {
        printf("%s: missing image\n", who);
        return false;
    }
    // A region of width or height 0 passes without a buffer. A separate destination is still
    // reshaped to that empty size before returning true.
    const int w = RegionW(src), h = RegionH(src), n = src->m_nDim;
    if (w < 0 || h < 0 || (w > 0 && h > 0 && src->m_pData == nullptr)) {
        printf("%s: invalid source\n", who);
        return false;
    }
    if (n != wantChannels) {
        printf("%s: %d channels, %d expected\n", who, n, wantChannels);
        return false;
    }
    if (dst != src && !ReshapeImage(dst, w, h, n, countUsage)) return false;
    if (w <= 0 || h <= 0) return true;
    // A single buffer of 3 * w * n bytes holds the three filtered rows interleaved per pixel.
    uint8_t* buf = new (std::nothrow) uint8_t[(size_t)w * 3 * n];
    if (buf == nullptr) {
        printf("%s: out of memory for the row buffer\n", who);
        return false;
    }
    // Slot k of the interleaved buffer starts at buf + k * n.
    int slotOf[3];  // slot of rows k - 1, k, k + 1
    RowStep<Op>(srcRow(0), buf, w, n);
    RowStep<Op>(srcRow(1), buf + n, w, n);
    // For k = 0 the slots are 0, 0, 1, so row 0 also serves as the row above.
    slotOf[0] = 0;
    slotOf[1] = 0;
    slotOf[2] = 1;
    int freeSlot = 2;
    for (int k = 0; k < h; ++k) {
        if (k > 0) {
            // From k = 1 on, row k + 1 is filtered into the free slot and the window shifts. Slots
            // 0, 1, 2 sum to 3, so 3 minus the two kept slots names the third. At k = 1 the slots
            // become 0, 1, 2 with slot 0 free; at k = 2 they become 1, 2, 0 with slot 1 free.
            RowStep<Op>(srcRow(k + 1), buf + (size_t)freeSlot * n, w, n);
            slotOf[0] = slotOf[1];
            slotOf[1] = slotOf[2];
            slotOf[2] = freeSlot;
            // The next row goes into the slot that the next window no longer needs.
            freeSlot = 3 - slotOf[1] - slotOf[2];
        }
        const uint8_t* slots[3] = {buf + (size_t)slotOf[0] * n, buf + (size_t)slotOf[1] * n,
                                   buf + (size_t)slotOf[2] * n};
        // Output row k is written only after source row k + 1 is buffered, which is what lets dst
        // be src.
        ThreeRows<Op>(slots, AbsRow(dst, dst->m_nTop + k), w, n);
    }
    delete[] buf;
    return true;
}

}  // namespace

void MinFilterRow3(const uint8_t* src, uint8_t* slot, int width, int channels) {
    RowStep<Lo>(src, slot, width, channels);
}
void MaxFilterRow3(const uint8_t* src, uint8_t* slot, int width, int channels) {
    RowStep<Hi>(src, slot, width, channels);
}
void MinOfThreeRows(const uint8_t* const* slots, uint8_t* dst, int width, int channels) {
    ThreeRows<Lo>(slots, dst, width, channels);
}
void MaxOfThreeRows(const uint8_t* const* slots, uint8_t* dst, int width, int channels) {
    ThreeRows<Hi>(slots, dst, width, channels);
}

bool MinFilter3x3Gray(const ByteImage* src, ByteImage* dst) {
    // Rows are addressed from the region top without clamping, so the last output row also reads
    // the row just below the region.
    return Driver<Lo>(src, dst, 1, false, [src](int j) { return AbsRow(src, src->m_nTop + j); }, "MinFilter3x3Gray");
}
bool MaxFilter3x3Gray(const ByteImage* src, ByteImage* dst) {
    return Driver<Hi>(src, dst, 1, false, [src](int j) { return AbsRow(src, src->m_nTop + j); }, "MaxFilter3x3Gray");
}
bool MinFilter3x3RGB(const ByteImage* src, CRGBYUVImage* dst) {
    // j is clamped into 0 .. m_nHeight - 1 before the region top is added.
    const bool ok = Driver<Lo>(
        src, dst, 3, false, [src](int j) { return AbsRow(src, src->m_nTop + Clamp(j, 0, src->m_nHeight - 1)); },
        "MinFilter3x3RGB");
    // Only a separate destination has m_bYUV cleared; filtering in place leaves the flag as it
    // was.
    if (ok && static_cast<const ByteImage*>(dst) != src) dst->m_bYUV = false;
    return ok;
}
bool MaxFilter3x3RGB(const ByteImage* src, CRGBYUVImage* dst) {
    const bool ok = Driver<Hi>(
        src, dst, 3, false, [src](int j) { return AbsRow(src, src->m_nTop + Clamp(j, 0, src->m_nHeight - 1)); },
        "MaxFilter3x3RGB");
    if (ok && static_cast<const ByteImage*>(dst) != src) dst->m_bYUV = false;
    return ok;
}
