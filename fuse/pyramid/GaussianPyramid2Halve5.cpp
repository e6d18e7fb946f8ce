// Five-tap [1 4 6 4 1] halving of Byte and Short planes on the library's thread team:
// a column pass over five source rows into a line of column sums, then a row
// pass that filters and decimates the line.
#include <string.h>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/PyramidInternal.h"
#include "fuse/core/ParallelFor.h"

using namespace xlqpyr;

namespace {

// Slack after the used pixels of a line: the grouped loads may read it.
const int kLineSlackPixels = 16;

// Gives a filled line two replicated pixels on each side, so the row pass can read offsets -2 to
// +2 around every centre without bounds checks. The caller must leave at least 2 * dim elements
// before line0 and 2 * dim after pixel w - 1.
template <typename T>
void FillLineMargins(T* line0, int w, int dim) {
    // line0 points at pixel 0; pixels -2, -1 repeat pixel 0, pixels w, w + 1 repeat pixel w - 1.
    for (int ch = 0; ch < dim; ++ch) {
        // Both ends are read before any margin is written; with w of 1 the first and last pixel
        // are the same.
        T first = line0[ch];
        T last = line0[int64_t(w - 1) * dim + ch];
        line0[-2 * dim + ch] = first;
        line0[-dim + ch] = first;
        line0[int64_t(w) * dim + ch] = last;
        line0[int64_t(w + 1) * dim + ch] = last;
    }
}

// Byte row pass with the dither flag clear. The grouped part (dim 1..3, the
// first 8 * floor(w / 16) outputs) forms its sums in 16-bit lanes; the rest in
// 32 bits. The carry state is left as it is.
template <int D>
XLQPYR_HOT void ByteRow5NoDither(const uint16_t* L, uint8_t* out, int w, int dimRt) {
    const int dim = D > 0 ? D : dimRt;
    const int nOut = (w + 1) / 2;
    // Example: w = 40 gives nOut 20 and nGroup 16, so outputs 16 to 19 go through the 32-bit loop.
    // Dim 4 and the runtime-dim instance (D = 0) have no grouped part at all.
    const int nGroup = (D >= 1 && D <= 3) ? 8 * (w / 16) : 0;
    const int64_t eGroup = int64_t(nGroup) * dim;
    const int64_t eAll = int64_t(nOut) * dim;
    // Element e of output pixel x, channel ch: centre element 2 * x * dim + ch = 2e - ch.
    for (int64_t x = 0; x < nGroup; ++x) {
        for (int ch = 0; ch < dim; ++ch) {
            const uint16_t* c = L + 2 * x * dim + ch;
            // Line values are column sums of at most 1020 (16 * 255 >> 2), so the weighted sum
            // peaks at 16320 and fits the 16-bit lane.
            uint16_t s = uint16_t(c[-2 * dim] + 4 * c[-dim] + 6 * c[0] + 4 * c[dim] + c[2 * dim]);
            // Adding 32 before the shift by 6 rounds to nearest. Together with the column pass's
            // shift by 2, the total divisor is 256, the sum of the 5 x 5 weights. A flat plane of
            // 100 gives column sums of 400, a row sum of 6400 and an output of 100.
            uint16_t v = uint16_t(uint16_t(s + 32) >> 6);
            out[x * dim + ch] = uint8_t(v > 255 ? 255 : v);
        }
    }
    for (int64_t e = eGroup; e < eAll; ++e) {
        // The flat index e is split back into pixel x and channel ch, so the tail can start
        // partway through a pixel at eGroup.
        int64_t x = e / dim;
        int ch = int(e - x * dim);
        const uint16_t* c = L + 2 * x * dim + ch;
        int32_t s = int32_t(c[-2 * dim]) + 4 * int32_t(c[-dim]) + 6 * int32_t(c[0]) + 4 * int32_t(c[dim]) +
                    int32_t(c[2 * dim]);
        int32_t v = (s + 32) >> 6;
        out[e] = uint8_t(v > 255 ? 255 : v);
    }
}

// Byte row pass with the dither flag set. Instead of adding a rounding constant, it keeps the
// 6-bit remainder of each output and adds it to the sum of the next output on the same lane.
// Expects dim of at most kPyramidMaxDitherChannels.
void ByteRow5Dither(const uint16_t* L, uint8_t* out, int w, int dim, uint16_t* carry) {
    const int nOut = (w + 1) / 2;
    const int nGroup = (dim >= 1 && dim <= 3) ? 8 * (w / 16) : 0;
    for (int x = 0; x < nGroup; ++x) {
        for (int ch = 0; ch < dim; ++ch) {
            const uint16_t* c = L + int64_t(2) * x * dim + ch;
            uint16_t s = uint16_t(c[-2 * dim] + 4 * c[-dim] + 6 * c[0] + 4 * c[dim] + c[2 * dim]);
            // Grouped outputs keep eight remainders per channel, one for each value of x mod 8, so
            // output x takes the remainder left by output x - 8. The tail instead uses one slot
            // per channel starting at kPyramidCarryTailBase.
            uint16_t& e = carry[(x % 8) * dim + ch];
            uint16_t t = uint16_t(s + e);
            uint16_t v = uint16_t(t >> 6);
            out[int64_t(x) * dim + ch] = uint8_t(v > 255 ? 255 : v);
            // Example: a run of sums of 100 with a zero carry gives outputs 1, 2, 1 with
            // remainders 36, 8, 44, averaging close to 100 / 64.
            e = uint16_t(t & 63);
        }
    }
    for (int x = nGroup; x < nOut; ++x) {
        for (int ch = 0; ch < dim; ++ch) {
            const uint16_t* c = L + int64_t(2) * x * dim + ch;
            int32_t s = int32_t(c[-2 * dim]) + 4 * int32_t(c[-dim]) + 6 * int32_t(c[0]) +
                        4 * int32_t(c[dim]) + int32_t(c[2 * dim]);
            uint16_t& e = carry[kPyramidCarryTailBase + ch];
            int32_t t = s + e;
            int32_t v = t >> 6;
            out[int64_t(x) * dim + ch] = uint8_t(v > 255 ? 255 : v);
            e = uint16_t(t & 63);
        }
    }
}

// Short row pass for the non-dither case: fixed instances for dim 1 to 3 and a runtime-dim
// instance (D = 0) for every larger dim.
template <int D>
XLQPYR_HOT void ShortRow5NoDitherFixed(const int32_t* L, int16_t* out, int w, int dimRt) {
    // dim 1 truncates, dim 2 and 3 floor, dim >= 4 truncates.
    const int dim = D > 0 ? D : dimRt;
    const int nOut = (w + 1) / 2;
    const bool floorDiv = (dim == 2 || dim == 3);
    for (int64_t x = 0; x < nOut; ++x) {
        for (int ch = 0; ch < dim; ++ch) {
            const int32_t* c = L + 2 * x * dim + ch;
            int32_t s = c[-2 * dim] + 4 * c[-dim] + 6 * c[0] + 4 * c[dim] + c[2 * dim];
            // The two modes differ only for negative sums. For s = -40, flooring gives (-40 + 32)
            // >> 6 = -1, while truncating gives -8 / 64 = 0.
            int32_t v = floorDiv ? ((s + 32) >> 6) : ((s + 32) / 64);
            out[x * dim + ch] = int16_t(v);
        }
    }
}

}  // namespace

// Vertical 1-4-6-4-1 pass. Each element of out is the weighted sum of the same element in the five
// rows, divided by 4, so the line holds sums at a quarter of their full weight of 16. Each row
// must hold w * dim elements, and out receives w * dim elements from pixel 0. Bad arguments return
// with nothing written and nothing logged.
XLQPYR_HOT void CGaussianPyramid2::FilterByteColumns5Tap(const uint8_t* const rows[5], uint16_t* out, int w, int dim) {
    if (rows == nullptr || out == nullptr || w < 1 || dim < 1) return;
    const uint8_t* r0 = rows[0];
    const uint8_t* r1 = rows[1];
    const uint8_t* r2 = rows[2];
    const uint8_t* r3 = rows[3];
    const uint8_t* r4 = rows[4];
    const int64_t n = int64_t(w) * dim;
    for (int64_t i = 0; i < n; ++i) {
        // The sum is at most 16 * 255 = 4080, so the 16-bit value cannot wrap.
        uint16_t s = uint16_t(r0[i] + 4 * r1[i] + 6 * r2[i] + 4 * r3[i] + r4[i]);
        out[i] = uint16_t(s >> 2);
    }
}

XLQPYR_HOT void CGaussianPyramid2::FilterShortColumns5Tap(const int16_t* const rows[5], int32_t* out, int w, int dim) {
    if (rows == nullptr || out == nullptr || w < 1 || dim < 1) return;
    const int16_t* r0 = rows[0];
    const int16_t* r1 = rows[1];
    const int16_t* r2 = rows[2];
    const int16_t* r3 = rows[3];
    const int16_t* r4 = rows[4];
    const int64_t n = int64_t(w) * dim;
    // Clearing the low two bits splits off the remainder. For n = 10, elements 0 to 7 floor and
    // elements 8 and 9 truncate, so a sum of -6 gives -2 in the first part and -1 in the tail.
    const int64_t nGroup = n & ~int64_t(3);
    // Groups of four floor (arithmetic shift); the last n mod 4 elements truncate.
    for (int64_t i = 0; i < nGroup; ++i) {
        int32_t s = int32_t(r0[i]) + 4 * int32_t(r1[i]) + 6 * int32_t(r2[i]) + 4 * int32_t(r3[i]) + int32_t(r4[i]);
        out[i] = s >> 2;
    }
    for (int64_t i = nGroup; i < n; ++i) {
        int32_t s = int32_t(r0[i]) + 4 * int32_t(r1[i]) + 6 * int32_t(r2[i]) + 4 * int32_t(r3[i]) + int32_t(r4[i]);
        out[i] = s / 4;
    }
}

// Checks the arguments and routes to the dither or fixed-dim row pass; a rejected argument is
// logged and out is left untouched. in must point at pixel 0 of a line with two margin pixels on
// each side, as FillLineMargins makes.
void CGaussianPyramid2::DownScaleByteRow5Tap(const uint16_t* in, uint8_t* out, int w, int dim, uint16_t* carry,
                                             bool dither) {
    if (in == nullptr || out == nullptr || w < 1 || dim < 1) {
        PyrLogError("DownScaleByteRow5Tap: bad arguments (w %d, dim %d)", w, dim);
        return;
    }
    if (dither) {
        if (carry == nullptr || dim > kPyramidMaxDitherChannels) {
            PyrLogError("DownScaleByteRow5Tap: dither needs a carry state and at most %d channels (dim %d)",
                        kPyramidMaxDitherChannels, dim);
            return;
        }
        ByteRow5Dither(in, out, w, dim, carry);
        return;
    }
    // Dims 1 to 4 get compile-time instances; any larger dim goes to the runtime instance.
    switch (dim) {
        case 1: ByteRow5NoDither<1>(in, out, w, 1); break;
        case 2: ByteRow5NoDither<2>(in, out, w, 2); break;
        case 3: ByteRow5NoDither<3>(in, out, w, 3); break;
        case 4: ByteRow5NoDither<4>(in, out, w, 4); break;
        default: ByteRow5NoDither<0>(in, out, w, dim); break;
    }
}

void CGaussianPyramid2::DownScaleShortRow5Tap(const int32_t* in, int16_t* out, int w, int dim, int32_t* carry,
                                              bool dither) {
    if (in == nullptr || out == nullptr || w < 1 || dim < 1) {
        PyrLogError("DownScaleShortRow5Tap: bad arguments (w %d, dim %d)", w, dim);
        return;
    }
    // With dither set, only dim of 4 or more uses the carry. Smaller dims fall through to the
    // fixed passes and carry is not touched.
    if (dither && dim >= 4) {
        if (carry == nullptr || dim > kPyramidMaxDitherChannels) {
            PyrLogError("DownScaleShortRow5Tap: dither needs a carry state and at most %d channels (dim %d)",
                        kPyramidMaxDitherChannels, dim);
            return;
        }
        const int nOut = (w + 1) / 2;
        for (int64_t x = 0; x < nOut; ++x) {
            for (int ch = 0; ch < dim; ++ch) {
                const int32_t* c = in + 2 * x * dim + ch;
                int32_t s = c[-2 * dim] + 4 * c[-dim] + 6 * c[0] + 4 * c[dim] + c[2 * dim];
                // One carry slot per channel serves the whole row, so each output takes the
                // remainder left by the previous pixel in that channel.
                int32_t t = s + carry[kPyramidCarryTailBase + ch];
                out[x * dim + ch] = int16_t(t >> 6);
                carry[kPyramidCarryTailBase + ch] = t & 63;
            }
        }
        return;
    }
    switch (dim) {
        case 1: ShortRow5NoDitherFixed<1>(in, out, w, 1); break;
        case 2: ShortRow5NoDitherFixed<2>(in, out, w, 2); break;
        case 3: ShortRow5NoDitherFixed<3>(in, out, w, 3); break;
        default: ShortRow5NoDitherFixed<0>(in, out, w, dim); break;
    }
}

namespace {

// Source rows of output row j of the five-tap halving (h even).
inline void FiveTapRows(int j, int h, int rowsOut[5]) {
    // Output row j is centred on source row 2j, and rows above the top are clamped to row 0.
    // Example with h = 4: j = 0 reads rows 0, 0, 0, 1, 2 and j = 1 reads rows 0, 1, 2, 2, 2.
    const int g = 2 * j;
    rowsOut[0] = g >= 2 ? g - 2 : 0;
    rowsOut[1] = g >= 1 ? g - 1 : 0;
    rowsOut[2] = g;
    if (g >= h - 2) {
        // The last source row does not contribute.
        rowsOut[3] = g;
        rowsOut[4] = g;
    } else {
        rowsOut[3] = g + 1;
        rowsOut[4] = g + 2;
    }
}

// Halves a w x h plane of dim interleaved channels into a (w / 2) x (h / 2) plane. For each output
// row it picks the five source rows, runs the column pass into a per-member line, fills the line
// margins and runs the row pass into dst. Returns false with nothing written if the plane check,
// the even-size rule or the scratch allocation fails.
template <typename TS, typename TL, typename TC, typename ColFn, typename RowFn>
bool RunHalve5(const char* op, const TS* src, TS* dst, int w, int h, int dim, ColFn colPass, RowFn rowPass) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return false;
    if (w < 2 || h < 2 || (w & 1) || (h & 1)) {
        PyrLogError("%s: width and height must be even and at least 2 (%d x %d)", op, w, h);
        return false;
    }
    const int T = TeamSize();
    // Each member's line holds two left margin pixels, w pixels, two right margin pixels and the
    // slack that the grouped loads may read.
    const int64_t lineLen = int64_t(dim) * (w + 4 + kLineSlackPixels);
    TL* lines = NewArray<TL>(size_t(lineLen * T));
    TC* carries = NewArray<TC>(size_t(kPyramidCarryEntries) * T);
    if (lines == nullptr || carries == nullptr) {
        delete[] lines;
        delete[] carries;
        PyrLogError("%s: out of memory for the scratch lines", op);
        return false;
    }
    // Carry states start at zero, and each member has its own kPyramidCarryEntries slots.
    memset(carries, 0, sizeof(TC) * kPyramidCarryEntries * T);
    const int nOut = h / 2;
    const int64_t pitchIn = int64_t(w) * dim;
    // w is even here, so (w + 1) / 2 in the row pass equals w / 2 and the row pass fills exactly
    // one output row.
    const int64_t pitchOut = int64_t(w / 2) * dim;
    // Output rows are independent (no dither carry crosses rows): they are handed out in
    // chunks as the members ask, each member filtering into its own line.
    xlqpar::ParallelRegionSized(T, int64_t(nOut) * pitchIn, [&](int t, int tTeam) {
        // Skipping 2 * dim elements leaves room for the left margin pixels written by
        // FillLineMargins.
        TL* line0 = lines + lineLen * t + 2 * dim;
        TC* carry = carries + int64_t(kPyramidCarryEntries) * t;
        xlqpar::TeamLoopDynamic(0, nOut, xlqpar::BalancedChunk(nOut, tTeam), [&](int64_t j_) {
            const int j = (int)j_;
            int r[5];
            FiveTapRows(j, h, r);
            const TS* rows[5];
            for (int k = 0; k < 5; ++k) rows[k] = src + r[k] * pitchIn;
            colPass(rows, line0, w, dim);
            FillLineMargins(line0, w, dim);
            // Passing false means no output row depends on the order in which the rows are
            // processed.
            rowPass(line0, dst + j * pitchOut, w, dim, carry, false);
        });
    });
    delete[] lines;
    delete[] carries;
    return true;
}

}  // namespace

// Byte entry point: halves an 8-bit plane with the byte column and row passes, and reports failure
// only through the log.
void CGaussianPyramid2::DownScaleByteImage2_opt(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                                bool /*dither*/) {
    RunHalve5<uint8_t, uint16_t, uint16_t>("DownScaleByteImage2_opt", src, dst, w, h, dim,
                                           &CGaussianPyramid2::FilterByteColumns5Tap,
                                           &CGaussianPyramid2::DownScaleByteRow5Tap);
}

// Short entry point: halves a signed 16-bit plane and returns false when RunHalve5 rejects the
// plane or cannot allocate its scratch lines.
bool CGaussianPyramid2::DownScaleShortImage2_opt(const int16_t* src, int16_t* dst, int w, int h, int dim) {
    return RunHalve5<int16_t, int32_t, int32_t>("DownScaleShortImage2_opt", src, dst, w, h, dim,
                                                &CGaussianPyramid2::FilterShortColumns5Tap,
                                                &CGaussianPyramid2::DownScaleShortRow5Tap);
}
