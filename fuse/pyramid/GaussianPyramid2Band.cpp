// Band operations: a band is a level minus the enlargement of the next coarser
// level; a level is rebuilt by adding its band back. The enlarged operand is
// read with its own pitch ew * dim; level, band and result share w * dim.
#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/PyramidInternal.h"
#include "fuse/core/ParallelFor.h"

using namespace xlqpyr;

namespace {

// Validates the arguments every band operation shares and logs the failure under the operation's
// name; on false the caller returns without writing anything. The enlarged operand must be at
// least as wide as the level (ew >= w), and its extra columns are never read.
bool CheckBand(const char* op, const void* a, const void* b, const void* c, int w, int h, int ew, int dim) {
    if (a == nullptr || b == nullptr || c == nullptr) {
        PyrLogError("%s: null buffer", op);
        return false;
    }
    if (w < 1 || h < 1 || dim < 1 || ew < w) {
        PyrLogError("%s: bad size (w %d, h %d, ew %d, dim %d)", op, w, h, ew, dim);
        return false;
    }
    // The product is formed in 64 bits, so a large ew * dim cannot overflow int before the
    // comparison.
    if (int64_t(ew) * dim * 4 > kMaxRowElements) {
        PyrLogError("%s: row too long (%d x %d)", op, ew, dim);
        return false;
    }
    return true;
}

// Runs fn(row) for every row, on the library's thread team in dynamic chunks of 8 rows
// when parallel is set, else on the calling thread.
template <typename Fn>
void ForRows(int h, bool parallel, Fn fn) {
    if (!parallel) {
        for (int y = 0; y < h; ++y) fn(y);
        return;
    }
    // Each call writes only its own output row, so rows may finish in any order. The index arrives
    // as int64_t and is narrowed back to the row number.
    xlqpar::ParallelForDynamic(TeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        fn(y);
    });
}

// Applies op element by element over n elements, with all channels of a row interleaved as one
// run.
template <typename TA, typename TB, typename TR, typename Op>
XLQPYR_HOT void BandRow(const TA* ra, const TB* rb, TR* rr, int64_t n, Op op) {
    for (int64_t i = 0; i < n; ++i) rr[i] = op(ra[i], rb[i]);
}

// result[y][x] = op(a[y][x] read with pitch pa, b[y][x] with pitch pb).
template <typename TA, typename TB, typename TR, typename Op>
void BandLoop(const TA* a, int64_t pa, const TB* b, int64_t pb, TR* r, int64_t pr, int64_t n, int h, bool parallel,
              Op op) {
    // Pitches count elements, not bytes. Example: w 4, dim 3 and ew 5 give a level pitch of 12, an
    // enlarged pitch of 15 and n of 12, so the last 3 elements of each enlarged row are skipped.
    ForRows(h, parallel, [&](int y) {
        const TA* ra = a + int64_t(y) * pa;
        const TB* rb = b + int64_t(y) * pb;
        TR* rr = r + int64_t(y) * pr;
        BandRow(ra, rb, rr, n, op);
    });
}

}  // namespace

// Unlike the other operations, this one reads only the first channel (elements 0, dim, 2*dim, ...)
// and writes the band as a single plane of pitch w. With dim 3 and w 2 it reads elements 0 and 3
// of each row. It always runs on the calling thread.
void CGaussianPyramid2::SubtractByteImage(const uint8_t* level, const uint8_t* enlarged, int16_t* band, int w, int h,
                                          int ew, int /*eh*/, int dim) {
    if (!CheckBand("SubtractByteImage", level, enlarged, band, w, h, ew, dim)) return;
    // One channel of an interleaved image: element x * dim of each row.
    for (int y = 0; y < h; ++y) {
        const uint8_t* a = level + int64_t(y) * w * dim;
        const uint8_t* b = enlarged + int64_t(y) * ew * dim;
        int16_t* r = band + int64_t(y) * w;
        for (int64_t x = 0; x < w; ++x) r[x] = int16_t(int32_t(a[x * dim]) - int32_t(b[x * dim]));
    }
}

void CGaussianPyramid2::SubtractByteEdge(const uint8_t* level, const uint8_t* enlarged, int16_t* band, int w, int h,
                                         int ew, int /*eh*/, int dim) {
    if (!CheckBand("SubtractByteEdge", level, enlarged, band, w, h, ew, dim)) return;
    // Every channel is processed, and the difference of two bytes lies in -255..255, so int16_t
    // holds it exactly. Rows are spread over threads only when h exceeds 49.
    const int64_t n = int64_t(w) * dim;
    BandLoop(level, n, enlarged, int64_t(ew) * dim, band, n, n, h, h > 49,
             [](uint8_t a, uint8_t b) { return int16_t(int32_t(a) - int32_t(b)); });
}

void CGaussianPyramid2::AddBackByteEdge(const uint8_t* enlarged, const int16_t* band, uint8_t* result, int ew,
                                        int /*eh*/, int w, int h, int dim) {
    if (!CheckBand("AddBackByteEdge", enlarged, band, result, w, h, ew, dim)) return;
    const int64_t n = int64_t(w) * dim;
    // The sum is clamped into 0..255: 250 + 10 gives 255, and 5 + (-9) gives 0. This runs on the
    // calling thread.
    BandLoop(enlarged, int64_t(ew) * dim, band, n, result, n, n, h, false, [](uint8_t a, int16_t b) {
        int32_t v = int32_t(a) + int32_t(b);
        return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
    });
}

void CGaussianPyramid2::AddShortImage(const int16_t* a, const int16_t* b, int16_t* result, int ew, int /*eh*/, int w,
                                      int h, int dim, int /*unused*/, int n) {
    if (!CheckBand("AddShortImage", a, b, result, w, h, ew, dim)) return;
    const int64_t len = int64_t(w) * dim;
    // n picks the per-element rule. With 1, the sum keeps its low 16 bits. With 0, zeros are
    // written and no division happens. Any other n divides the sum, truncating toward zero, so -3
    // + 0 with n 2 gives -1. Operand a is read with the enlarged pitch and b with the band pitch.
    if (n == 1) {
        BandLoop(a, int64_t(ew) * dim, b, len, result, len, len, h, true,
                 [](int16_t x, int16_t y) { return Low16(int32_t(x) + int32_t(y)); });
    } else if (n == 0) {
        BandLoop(a, int64_t(ew) * dim, b, len, result, len, len, h, true, [](int16_t, int16_t) { return int16_t(0); });
    } else {
        BandLoop(a, int64_t(ew) * dim, b, len, result, len, len, h, true,
                 [n](int16_t x, int16_t y) { return Low16((int32_t(x) + int32_t(y)) / n); });
    }
}

void CGaussianPyramid2::SubtractShortEdge(const int16_t* level, const int16_t* enlarged, int16_t* band, int w, int h,
                                          int ew, int /*eh*/, int dim) {
    if (!CheckBand("SubtractShortEdge", level, enlarged, band, w, h, ew, dim)) return;
    const int64_t n = int64_t(w) * dim;
    // The int32 difference keeps its low 16 bits, so 30000 - (-10000) = 40000 is stored as -25536.
    // AddShortEdge wraps the same way: -10000 + (-25536) = -35536 becomes 30000, so the level is
    // rebuilt exactly.
    BandLoop(level, n, enlarged, int64_t(ew) * dim, band, n, n, h, true,
             [](int16_t a, int16_t b) { return Low16(int32_t(a) - int32_t(b)); });
}

void CGaussianPyramid2::AddShortEdge(const int16_t* enlarged, const int16_t* band, int16_t* result, int ew,
                                     int /*eh*/, int w, int h, int dim) {
    if (!CheckBand("AddShortEdge", enlarged, band, result, w, h, ew, dim)) return;
    const int64_t n = int64_t(w) * dim;
    BandLoop(enlarged, int64_t(ew) * dim, band, n, result, n, n, h, true,
             [](int16_t a, int16_t b) { return Low16(int32_t(a) + int32_t(b)); });
}

void CGaussianPyramid2::AddShortEdgeScaled(const int16_t* enlarged, const int16_t* band, int16_t* result, int ew,
                                           int /*eh*/, int w, int h, int dim, int n) {
    if (!CheckBand("AddShortEdgeScaled", enlarged, band, result, w, h, ew, dim)) return;
    const int64_t len = int64_t(w) * dim;
    // With n 0 the band is ignored and the enlarged level is copied. Otherwise each band value is
    // divided by n, truncating toward zero, before the add, so a band of -7 with n 2 adds -3.
    if (n == 0) {
        BandLoop(enlarged, int64_t(ew) * dim, band, len, result, len, len, h, true,
                 [](int16_t a, int16_t) { return a; });
    } else {
        BandLoop(enlarged, int64_t(ew) * dim, band, len, result, len, len, h, true,
                 [n](int16_t a, int16_t b) { return Low16(int32_t(a) + int32_t(b) / n); });
    }
}

void CGaussianPyramid2::SubtractUShortImage(const uint16_t* level, const uint16_t* enlarged, int16_t* band, int w,
                                            int h, int ew, int /*eh*/, int dim) {
    if (!CheckBand("SubtractUShortImage", level, enlarged, band, w, h, ew, dim)) return;
    const int64_t n = int64_t(w) * dim;
    // The difference of two uint16 values spans -65535..65535 and is clamped into int16 range, so
    // 60000 - 100 stores 32767. This runs on the calling thread.
    BandLoop(level, n, enlarged, int64_t(ew) * dim, band, n, n, h, false,
             [](uint16_t a, uint16_t b) { return Sat16(int32_t(a) - int32_t(b)); });
}

void CGaussianPyramid2::AddBackUShortEdge(const uint16_t* enlarged, const int16_t* band, uint16_t* result, int ew,
                                          int /*eh*/, int w, int h, int dim) {
    if (!CheckBand("AddBackUShortEdge", enlarged, band, result, w, h, ew, dim)) return;
    const int64_t n = int64_t(w) * dim;
    // The add is done in int32 and the result is clamped into 0..65535, so 100 + (-200) gives 0.
    BandLoop(enlarged, int64_t(ew) * dim, band, n, result, n, n, h, false, [](uint16_t a, int16_t b) {
        int32_t v = int32_t(a) + int32_t(b);
        return uint16_t(v < 0 ? 0 : (v > 65535 ? 65535 : v));
    });
}

void CGaussianPyramid2::SubtractIntImage(const int32_t* level, const int32_t* enlarged, int32_t* band, int w, int h,
                                         int ew, int /*eh*/, int dim) {
    if (!CheckBand("SubtractIntImage", level, enlarged, band, w, h, ew, dim)) return;
    const int64_t n = int64_t(w) * dim;
    // Subtracting as uint32_t wraps modulo 2^32 instead of overflowing a signed int.
    // AddBackIntEdge adds the same way, so the wrap cancels and the level comes back exactly.
    BandLoop(level, n, enlarged, int64_t(ew) * dim, band, n, n, h, false,
             [](int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); });
}

void CGaussianPyramid2::AddBackIntEdge(const int32_t* enlarged, const int32_t* band, int32_t* result, int ew,
                                       int /*eh*/, int w, int h, int dim) {
    if (!CheckBand("AddBackIntEdge", enlarged, band, result, w, h, ew, dim)) return;
    const int64_t n = int64_t(w) * dim;
    BandLoop(enlarged, int64_t(ew) * dim, band, n, result, n, n, h, false,
             [](int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); });
}
