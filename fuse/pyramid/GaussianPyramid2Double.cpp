// Doubling drivers: the binomial ([1 6 1]/8 and [4 4]/8 per axis) doubling of
// Short planes with its body and row pass, the drivers of the Byte binomial
// and bilinear doublings, the bilinear doubling of Short planes, the vertical
// doublings of columns and the 64-bit [1 6 1] row combine.
#include <algorithm>
#include <atomic>
#include <string.h>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"
#include "fuse/pyramid/PyramidInternal.h"

using namespace xlqpyr;

// ---------------------------------------------------------------------------
// Short binomial doubling.

namespace {

// Grouped part of the row pass without dither (dim 1 or 2): floor, saturated.
template <int D>
XLQPYR_HOT void ShortRow2GroupedPlain(const int32_t* L, int16_t* out, int64_t xEnd) {
    // L must hold one padding pixel before and after the row, because c[-D] and c[D] are read at
    // the ends. Each input pixel x yields output pixels 2x and 2x+1, with even = floor(s / 16) and
    // odd = floor(d / 4). Example: inputs 4, 8 and 12 give s 64, so even is 4, and d 20, so odd is
    // 5.
    for (int64_t x = 0; x < xEnd; ++x) {
        for (int ch = 0; ch < D; ++ch) {
            const int32_t* c = L + x * D + ch;
            int32_t s = c[-D] + 6 * c[0] + c[D];
            int32_t d = c[0] + c[D];
            out[2 * x * D + ch] = Sat16((s >> 2) >> 2);
            out[(2 * x + 1) * D + ch] = Sat16(d >> 2);
        }
    }
}

// The rest of the row without dither: half added, truncated, low 16 bits.
XLQPYR_HOT void ShortRow2RestPlain(const int32_t* L, int16_t* out, int64_t x0, int64_t w, int dim) {
    // This differs from the grouped part in rounding: it adds half and then divides, truncating
    // toward zero. So s 24 gives 2 here but 1 in the grouped part, and s -9 gives 0 here but -1
    // there.
    for (int64_t x = x0; x < w; ++x) {
        for (int ch = 0; ch < dim; ++ch) {
            const int32_t* c = L + x * dim + ch;
            int32_t s = c[-dim] + 6 * c[0] + c[dim];
            int32_t d = c[0] + c[dim];
            out[2 * x * dim + ch] = Low16((s + 8) / 16);
            out[(2 * x + 1) * dim + ch] = Low16((d + 2) / 4);
        }
    }
}

// Column values of the even output row: (u + 6g + d) / 4, floor on the
// groups of four, truncation on the last n mod 4 elements.
XLQPYR_HOT void ShortColumnsEven(const int16_t* u, const int16_t* g, const int16_t* d, int32_t* out, int64_t n) {
    // nGroup is n rounded down to a multiple of 4 (n 10 gives 8). Floor and truncation differ only
    // on negative sums not divisible by 4: -5 gives -2 in the first loop and -1 in the second.
    const int64_t nGroup = n & ~int64_t(3);
    for (int64_t i = 0; i < nGroup; ++i) out[i] = (int32_t(u[i]) + 6 * int32_t(g[i]) + int32_t(d[i])) >> 2;
    for (int64_t i = nGroup; i < n; ++i) out[i] = (int32_t(u[i]) + 6 * int32_t(g[i]) + int32_t(d[i])) / 4;
}

// The odd row's column value is the plain sum, twice the [4 4]/8 average, which matches the scale
// of the even values.
XLQPYR_HOT void ShortColumnsOdd(const int16_t* g, const int16_t* d, int32_t* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = int32_t(g[i]) + int32_t(d[i]);
}

}  // namespace

void CGaussianPyramid2::UpScaleShortRow2(const int32_t* L, int16_t* out, int w, int dim, int32_t* carry,
                                         bool dither) {
    // L is read from L[-dim] through L[w*dim + dim - 1], so the caller supplies one padding pixel
    // at each end. out receives 2 * w * dim samples.
    if (L == nullptr || out == nullptr || w < 1 || dim < 1) {
        PyrLogError("UpScaleShortRow2: bad arguments (w %d, dim %d)", w, dim);
        return;
    }
    // Dim 3 needs no carry because it ignores dither. Other channel counts that dither need a
    // carry array and at most kPyramidMaxDitherChannels channels.
    if (dither && dim != 3 && (carry == nullptr || dim > kPyramidMaxDitherChannels)) {
        PyrLogError("UpScaleShortRow2: dither needs a carry state and at most %d channels (dim %d)",
                    kPyramidMaxDitherChannels, dim);
        return;
    }
    // Both outputs floor by arithmetic shift, so s -9 gives -1 here.
    if (dim == 3) {
        // Whole row floors; the flag is not honoured.
        for (int64_t x = 0; x < w; ++x) {
            for (int ch = 0; ch < 3; ++ch) {
                const int32_t* c = L + x * 3 + ch;
                int32_t s = c[-3] + 6 * c[0] + c[3];
                int32_t d = c[0] + c[3];
                out[2 * x * 3 + ch] = Low16(s >> 4);
                out[(2 * x + 1) * 3 + ch] = Low16(d >> 2);
            }
        }
        return;
    }
    int xGroup = 0;
    // Only one and two channels have a grouped part. It covers the largest multiple of four pixels
    // (w 10 gives pixels 0..7), and the loop below takes the remaining pixels, or the whole row
    // for other channel counts.
    if (dim == 1 || dim == 2) {
        xGroup = 4 * (w / 4);
        if (!dither) {
            if (dim == 1)
                ShortRow2GroupedPlain<1>(L, out, xGroup);
            else
                ShortRow2GroupedPlain<2>(L, out, xGroup);
        } else {
            // This is the error-diffusing form. Each channel has four carry slots chosen by x mod
            // 4, so a remainder passes to the pixel four places on, and to later rows when the
            // caller reuses the array. Example with e 0, s 70 and d 10: e becomes 17, even is 4, g
            // is 11, odd is 2, and 3 is left in the slot.
            for (int64_t x = 0; x < xGroup; ++x) {
                for (int ch = 0; ch < dim; ++ch) {
                    const int32_t* c = L + x * dim + ch;
                    int32_t s = c[-dim] + 6 * c[0] + c[dim];
                    int32_t d = c[0] + c[dim];
                    int32_t& e = carry[(x % 4) * dim + ch];
                    e = e + (s >> 2);
                    out[2 * x * dim + ch] = Sat16(e >> 2);
                    // e & 3 is the non-negative remainder of e by 4 in two's complement. For
                    // example, -5 leaves 3 alongside -5 >> 2 = -2.
                    int32_t g = d + (e & 3);
                    out[(2 * x + 1) * dim + ch] = Sat16(g >> 2);
                    e = g & 3;
                }
            }
        }
    }
    if (!dither) {
        ShortRow2RestPlain(L, out, xGroup, w, dim);
        return;
    }
    // The tail shares one carry slot per channel, at kPyramidCarryTailBase + ch, across all its
    // pixels and both outputs. Example with e 0, s 30 and d 7: n is 9, even is 2, e is 1, o is 10,
    // odd is 2, and e ends at 2.
    for (int64_t x = xGroup; x < w; ++x) {
        for (int ch = 0; ch < dim; ++ch) {
            const int32_t* c = L + x * dim + ch;
            int32_t s = c[-dim] + 6 * c[0] + c[dim];
            int32_t d = c[0] + c[dim];
            int32_t& e = carry[kPyramidCarryTailBase + ch];
            int32_t n = e + (s + 8) / 4;
            e = n & 3;
            // The carry and the added half can lift a sample at the top of the range to 32768;
            // it saturates as the grouped part does rather than wrapping to -32768.
            out[2 * x * dim + ch] = Sat16(n >> 2);
            int32_t o = d + e + 2;
            e = o & 3;
            out[(2 * x + 1) * dim + ch] = Sat16(o >> 2);
        }
    }
}

namespace {
// This is the switch read by DoublingChunkAt. Readers load it relaxed, since no other data is
// published through it.
std::atomic<bool> gChunksReversed(false);
}  // namespace

void xlqpyrup::SetDoublingChunksReversedForTest(bool reversed) { gChunksReversed.store(reversed); }

int64_t xlqpyr::DoublingChunkAt(int64_t j, int64_t chunks) {
    // Gives the chunk to process at step j: j itself normally, or chunks - 1 - j when the test
    // switch is set. With 5 chunks, step 0 takes chunk 4 and step 4 takes chunk 0.
    return gChunksReversed.load(std::memory_order_relaxed) ? chunks - 1 - j : j;
}

// Each team member uses its own scratch line and carry record, selected by its member index t. For
// source row y, the column pass fills one padded int32 line and the row pass turns it into output
// row 2y. The same line is then refilled for row 2y+1, so the even row must be written before the
// odd columns overwrite it. Column values are twice the vertical [1 6 1]/8 and [4 4]/8 results,
// and the row pass's /16 and /4 divide that factor out.
void CGaussianPyramid2::UpScaleShortImage2Rows(const UpScaleShortImage2Task* task) {
    const int w = task->width, h = task->height, dim = task->channels;
    const int t = xlqpar::CurrentMember();  // below nThreads: the team is sized by it
    const int64_t n = int64_t(w) * dim;
    // Each member's line holds w + 2 pixels, and line0 skips the left padding pixel.
    int32_t* line = task->lines + int64_t(dim) * (w + 2) * t;
    int32_t* line0 = line + dim;
    int32_t* carry = task->carry[t].carry;
    int16_t* dstBase = task->destination;
    const int16_t* src = task->source;
    RunDoublingChunks(h, task->dither, &task->carry[t], task->chunkCarry, task->chunkPass, [&](int y) {
        // Rows above the first and below the last are replaced by the edge row, so y 0 reads row 0
        // as its upper neighbour.
        const int16_t* u = src + int64_t(y > 0 ? y - 1 : 0) * n;
        const int16_t* g = src + int64_t(y) * n;
        const int16_t* d = src + int64_t(y < h - 1 ? y + 1 : y) * n;
        ShortColumnsEven(u, g, d, line0, n);
        // Copying the edge pixels into the padding repeats the border, which the row pass reads
        // through c[-dim] and c[dim].
        for (int ch = 0; ch < dim; ++ch) {
            line0[-dim + ch] = line0[ch];
            line0[n + ch] = line0[n - dim + ch];
        }
        // Output rows are 2 * n samples long, so row 2y starts at 2y * 2n.
        UpScaleShortRow2(line0, dstBase + int64_t(2 * y) * 2 * n, w, dim, carry, task->dither);
        // Odd output row: g + d.
        ShortColumnsOdd(g, d, line0, n);
        for (int ch = 0; ch < dim; ++ch) {
            line0[-dim + ch] = line0[ch];
            line0[n + ch] = line0[n - dim + ch];
        }
        UpScaleShortRow2(line0, dstBase + int64_t(2 * y + 1) * 2 * n, w, dim, carry, task->dither);
    });
}

namespace {

// Driver of the binomial doublings: scratch lines of (w + pad) samples and one carry record per
// thread of the team, the rows spread over the team by the row function.
template <class Task, class Line, class Carry, class Src, class Dst>
bool UpScaleImage2Driver(const char* op, const CGaussianPyramid2* kernel, const Src* src, Dst* dst, int w, int h,
                         int dim, bool dither, bool ditherChannelsOk, int pad, void (*rows)(const Task*)) {
    // A width, height or channel count of 0 writes nothing.
    if (src != nullptr && dst != nullptr && (w == 0 || h == 0 || dim == 0) && w >= 0 && h >= 0 && dim >= 0)
        return true;
    if (!CheckPlane(op, src, dst, w, h, dim)) return false;
    if (dither && !ditherChannelsOk) {
        PyrLogError("%s: dither serves at most %d channels (dim %d)", op, kPyramidMaxDitherChannels, dim);
        return false;
    }
    // Scratch is sized for the whole team: T lines of dim * (w + pad) elements and T carry
    // records, one of each per member.
    const int T = TeamSize();
    Line* lines = NewArray<Line>(size_t(int64_t(dim) * (w + pad) * T));
    Carry* carry = NewArray<Carry>(size_t(T));
    // Either allocation may have failed. delete[] on a null pointer does nothing, so both are
    // released the same way.
    if (lines == nullptr || carry == nullptr) {
        delete[] lines;
        delete[] carry;
        PyrLogError("%s: out of memory for the scratch lines", op);
        return false;
    }
    // Zeroed carries mean every member starts dithering with no remainder.
    memset(carry, 0, sizeof(Carry) * T);
    // With dither over several chunks of rows, the carry each chunk starts from is formed first
    // (RunDoublingChunks), so the output is that of one thread whatever the schedule.
    const int64_t chunks = (int64_t(h) + kDoublingChunkRows - 1) / kDoublingChunkRows;
    Carry* chunkCarry = nullptr;
    if (dither && chunks > 1) {
        chunkCarry = NewArray<Carry>(size_t(chunks));
        if (chunkCarry == nullptr) {
            delete[] lines;
            delete[] carry;
            PyrLogError("%s: out of memory for the chunk carries", op);
            return false;
        }
        memset(chunkCarry, 0, sizeof(Carry) * size_t(chunks));
    }
    Task task = {src, dst, kernel, lines, carry, w, h, dim, dither, T, chunkCarry, 0};
    // With chunk carries, the rows run twice. A first region runs with chunkPass 0, then
    // ChainChunkCarries links the per-chunk records in chunk order, then the writing region runs
    // with chunkPass 1. Without dither, or with a single chunk, only the second region runs.
    if (chunkCarry != nullptr) {
        xlqpar::ParallelRegionSized(T, int64_t(w) * h * dim, [&](int, int) { rows(&task); });
        ChainChunkCarries(chunkCarry, chunks);
        task.chunkPass = 1;
    }
    xlqpar::ParallelRegionSized(T, int64_t(w) * h * dim, [&](int, int) { rows(&task); });
    delete[] lines;
    delete[] carry;
    delete[] chunkCarry;
    return true;
}

}  // namespace

// Dither is accepted for dim 3 whatever kPyramidMaxDitherChannels is, since its row pass ignores
// the flag. Pad 2 gives each line one padding pixel per side.
bool CGaussianPyramid2::UpScaleShortImage2_opt(const int16_t* src, int16_t* dst, int w, int h, int dim,
                                               bool dither) {
    return UpScaleImage2Driver<UpScaleShortImage2Task, int32_t, UpScaleIntCarryRecord>(
        "UpScaleShortImage2_opt", this, src, dst, w, h, dim, dither, dim == 3 || dim <= kPyramidMaxDitherChannels, 2,
        &UpScaleShortImage2Rows);
}

// ---------------------------------------------------------------------------
// Byte binomial and bilinear doubling drivers (their bodies run per thread).

bool CGaussianPyramid2::UpScaleByteImage2_opt(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                              bool dither) {
    // This uses the same driver with uint16_t lines of w + 4 pixels and UpScaleCarryRecord
    // carries. Here dither is refused above kPyramidMaxDitherChannels for every channel count, dim
    // 3 included.
    return UpScaleImage2Driver<UpScaleByteImage2Task, uint16_t, UpScaleCarryRecord>(
        "UpScaleByteImage2_opt", this, src, dst, w, h, dim, dither, dim <= kPyramidMaxDitherChannels, 4,
        &UpScaleByteImage2Rows);
}

namespace {

// A single source row: both output rows are its horizontal bilinear doubling
// divided by 4 (the edge-row rule), so no output row is left unwritten.
void ByteBilinearSingleRow(const uint8_t* src, uint8_t* dst, int w, int dim) {
    // Output pixel X takes 4 times the edge pixel at both ends. Between them it takes source
    // pixels x = (X - 1) / 2 and x + 1, weighted 3:1 for odd X and 1:3 for even X. Example with w
    // 2 and values 10 and 20: X 0 gives 10, X 1 gives 50 >> 2 = 12, X 2 gives 70 >> 2 = 17, and X
    // 3 gives 20.
    const int64_t m = int64_t(2) * w * dim;
    for (int ch = 0; ch < dim; ++ch) {
        for (int X = 0; X < 2 * w; ++X) {
            int32_t hv;
            if (X == 0) {
                hv = 4 * src[ch];
            } else if (X == 2 * w - 1) {
                hv = 4 * src[int64_t(w - 1) * dim + ch];
            } else {
                int x = (X - 1) / 2;
                int32_t a = src[int64_t(x) * dim + ch], b = src[int64_t(x + 1) * dim + ch];
                hv = (X & 1) ? 3 * a + b : a + 3 * b;
            }
            dst[int64_t(X) * dim + ch] = uint8_t(hv >> 2);
        }
    }
    // The second output row copies the first.
    memcpy(dst + m, dst, size_t(m));
}

bool RunByteBilinear(const char* op, const CGaussianPyramid2* /*self*/, const uint8_t* src, uint8_t* dst, int w,
                     int h, int dim, void (*body)(const UpScaleBilinearTask*)) {
    // The height is raised to 1 for the check only, so an empty plane passes it and then returns
    // without writing.
    if (!CheckPlane(op, src, dst, w, std::max(h, 1), dim)) return false;
    if (h < 1) return true;  // no source row: nothing to write
    if (h == 1) {
        ByteBilinearSingleRow(src, dst, w, dim);
        return true;
    }
    const int T = TeamSize();
    const int64_t m = int64_t(2) * w * dim;
    // Each member gets two rows of m = 2 * w * dim samples.
    uint16_t* scratch = NewArray<uint16_t>(size_t(2 * m * T));
    if (scratch == nullptr) {
        PyrLogError("%s: out of memory for the scratch rows", op);
        return false;
    }
    UpScaleBilinearTask task = {src, dst, scratch, w, h, dim, int32_t(m), 0, T};
    xlqpar::ParallelRegionSized(T, int64_t(h) * m, [&](int, int) { body(&task); });
    delete[] scratch;
    return true;
}

}  // namespace

bool CGaussianPyramid2::UpScaleByteImageBilinear_opt(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                                     bool /*dither*/) {
    return RunByteBilinear("UpScaleByteImageBilinear_opt", this, src, dst, w, h, dim,
                           &CGaussianPyramid2::UpScaleByteImageBilinearRows);
}

bool CGaussianPyramid2::UpScaleByteImageBilinear2_opt(const uint8_t* src, uint8_t* dst, int w, int h,
                                                      int /*dstW*/, int /*dstH*/, int dim) {
    return RunByteBilinear("UpScaleByteImageBilinear2_opt", this, src, dst, w, h, dim,
                           &CGaussianPyramid2::UpScaleByteImageBilinearRows2);
}

// ---------------------------------------------------------------------------
// 64-bit [1 6 1] combine of the Int doubling.

void CombineIntRows161(const CombineIntRowsTriple& rows, int32_t* out, int count, int n, bool dither, int32_t* rem) {
    // Null or empty input returns silently, while a missing remainder array under dither is logged
    // below.
    if (out == nullptr || rows.p == nullptr || rows.q == nullptr || rows.r == nullptr || count < 1 || n < 1) return;
    if (dither && rem == nullptr) {
        PyrLogError("CombineIntRows161: dither needs a remainder array");
        return;
    }
    // p, q and r each hold 2 * count rows of n values. k % n is the column, so each column keeps
    // one remainder through all rows.
    const int64_t total = int64_t(2) * count * n;
    for (int64_t k = 0; k < total; ++k) {
        int j = int(k % n);
        // Formed in 64 bits, so 6 * q cannot overflow.
        int64_t s = rows.p[k] + 6 * rows.q[k] + rows.r[k];
        if (!dither) {
            out[k] = Low16((s / 4) / 4);
        } else {
            // rem[j] keeps d minus 4 times its truncated quotient, which lies in -3..3 with the
            // sign of d. Example with s 30 twice in one column: first d is 7, output 1, rem 3;
            // then d is 10, output 2, rem 2.
            int64_t d = s / 4 + rem[j];
            rem[j] = int32_t(d - 4 * (d / 4));
            out[k] = Low16(d / 4);
        }
    }
}

// ---------------------------------------------------------------------------
// Bilinear doubling of Short planes.

void UpScaleShortRowBilinear(const int16_t* src, int16_t* out, int w, int dim) {
    // The output is 2 * w pixels at 4 times the source scale. Both end pixels are 4 times the edge
    // pixel, and each neighbour pair a, b fills pixels 2j-1 and 2j with 3a + b and a + 3b.
    if (src == nullptr || out == nullptr || w < 1 || dim < 1) return;
    const int64_t last = int64_t(2 * w - 1) * dim;
    for (int ch = 0; ch < dim; ++ch) {
        out[ch] = Low16(4 * int32_t(src[ch]));
        out[last + ch] = Low16(4 * int32_t(src[int64_t(w - 1) * dim + ch]));
    }
    for (int64_t j = 1; j < w; ++j) {
        for (int ch = 0; ch < dim; ++ch) {
            int32_t a = src[(j - 1) * dim + ch], b = src[j * dim + ch];
            out[(2 * j - 1) * dim + ch] = Low16(3 * a + b);
            out[2 * j * dim + ch] = Low16(a + 3 * b);
        }
    }
}

// Both rows are at 4 times scale, so 3a + b is at 16 times and /16 restores the scale. out
// receives the row nearer upper, and out + len the row nearer lower. Example with a 16 and b 32:
// 80 gives 5 and 112 gives 7. groups is len rounded down to a multiple of 8.
void CBilinearRowPair::CombineToShort(int16_t* out, int len) const {
    const int groups = len & ~7;
    int16_t* out2 = out + len;
    // The grouped part forms its sums in 16-bit lanes; the rest in 32 bits.
    for (int k = 0; k < groups; ++k) {
        int32_t a = upper[k], b = lower[k];
        out[k] = int16_t(int32_t(Low16(3 * a + b)) / 16);
        out2[k] = int16_t(int32_t(Low16(a + 3 * b)) / 16);
    }
    for (int k = groups; k < len; ++k) {
        int32_t a = upper[k], b = lower[k];
        out[k] = Low16((3 * a + b) / 16);
        out2[k] = Low16((a + 3 * b) / 16);
    }
}

// This divides by 64 instead of 16, truncating, and the uint8_t cast keeps the low 8 bits. For
// example, a 100 and b 200 give 7 and 10.
void CBilinearRowPair::CombineToByte(uint8_t* out, int len) const {
    uint8_t* out2 = out + len;
    for (int k = 0; k < len; ++k) {
        int32_t a = upper[k], b = lower[k];
        out[k] = uint8_t((3 * a + b) / 64);
        out2[k] = uint8_t((a + 3 * b) / 64);
    }
}

// Edge rows use only upper, at 4 times scale. The Short form truncates the /4, while the Byte form
// adds 8 before dividing by 16.
void CBilinearRowPair::WriteEdgeRowShort(int16_t* out, int w, int dim) const {
    const int64_t m = int64_t(2) * w * dim;
    for (int64_t k = 0; k < m; ++k) out[k] = int16_t(int32_t(upper[k]) / 4);
}

void CBilinearRowPair::WriteEdgeRowByte(uint8_t* out, int w, int dim) const {
    const int64_t m = int64_t(2) * w * dim;
    for (int64_t k = 0; k < m; ++k) out[k] = uint8_t((int32_t(upper[k]) + 8) / 16);
}

namespace {

// Each member rebuilds an upper and a lower scratch row at 4 times scale and combines them. Source
// pair i writes output rows 2i+1 and 2i+2. Output row 0 comes from source row 0 and row 2h-1 from
// row h-1, both by the edge rule. Members numbered at or above nThreads have no scratch and
// return.
template <bool kToByte>
void ShortBilinearBody(const UpScaleShortBilinearTask* task) {
    const int w = task->width, h = task->height, dim = task->channels, m = task->m;
    const int T = xlqpar::CurrentTeam();
    const int t = xlqpar::CurrentMember();
    if (t >= task->nThreads) return;
    CBilinearRowPair pair;
    pair.upper = task->scratch + int64_t(2) * m * t;
    pair.lower = pair.upper + m;
    const int64_t n = int64_t(w) * dim;
    auto outRow = [&](int64_t r) -> int64_t { return r * m; };
    // The pairs of one run (see the byte form): primed when the member's upper row is already in
    // its scratch line.
    auto pairs = [&](int first, int count, int primed) {
        for (int i = first; i < first + count; ++i) {
            // Only the first pair of a run computes its upper row; later pairs inherit it through
            // the swap below.
            if (!primed) {
                UpScaleShortRowBilinear(task->source + int64_t(i) * n, pair.upper, w, dim);
                if (i == 0) {
                    if (kToByte)
                        pair.WriteEdgeRowByte(static_cast<uint8_t*>(task->destination), w, dim);
                    else
                        pair.WriteEdgeRowShort(static_cast<int16_t*>(task->destination), w, dim);
                }
                primed = 1;
            }
            UpScaleShortRowBilinear(task->source + int64_t(i + 1) * n, pair.lower, w, dim);
            if (kToByte)
                pair.CombineToByte(static_cast<uint8_t*>(task->destination) + outRow(2 * i + 1), m);
            else
                pair.CombineToShort(static_cast<int16_t*>(task->destination) + outRow(2 * i + 1), m);
            // After the swap, upper holds source row i + 1, which is the upper row of the next
            // pair.
            int16_t* tmp = pair.upper;
            pair.upper = pair.lower;
            pair.lower = tmp;
            // The last pair, i = h - 2, leaves source row h - 1 in upper, and that row gives the
            // bottom edge row.
            if (i == h - 2) {
                if (kToByte)
                    pair.WriteEdgeRowByte(static_cast<uint8_t*>(task->destination) + outRow(2 * h - 1), w, dim);
                else
                    pair.WriteEdgeRowShort(static_cast<int16_t*>(task->destination) + outRow(2 * h - 1), w, dim);
            }
        }
    };
    // In primed mode the h - 1 pairs are split into one static block per member, and no upper row
    // is recomputed.
    if (task->primed) {
        int first = 0, count = 0;
        StaticBlock(h - 1, T, t, &first, &count);
        if (count > 0) pairs(first, count, 1);
        return;
    }
    // Otherwise ForPairRuns hands out runs of pairs, each starting unprimed.
    ForPairRuns(h - 1, [&](int first, int count) { pairs(first, count, 0); });
}

template <bool kToByte, typename TD>
bool RunShortBilinear(const char* op, const int16_t* src, TD* dst, int w, int h, int dim,
                      void (*body)(const UpScaleShortBilinearTask*)) {
    if (!CheckPlane(op, src, dst, w, std::max(h, 1), dim)) return false;
    if (h < 1) return true;  // no source row: nothing to write
    const int64_t m = int64_t(2) * w * dim;
    if (h == 1) {
        // One source row: both output rows take the edge-row rule.
        int16_t* row = NewArray<int16_t>(size_t(m));
        if (row == nullptr) {
            PyrLogError("%s: out of memory for the scratch rows", op);
            return false;
        }
        // Both pointers name the same row, since the edge writers read only upper.
        CBilinearRowPair pair = {row, row};
        UpScaleShortRowBilinear(src, row, w, dim);
        if (kToByte) {
            pair.WriteEdgeRowByte(reinterpret_cast<uint8_t*>(dst), w, dim);
            pair.WriteEdgeRowByte(reinterpret_cast<uint8_t*>(dst) + m, w, dim);
        } else {
            pair.WriteEdgeRowShort(reinterpret_cast<int16_t*>(dst), w, dim);
            pair.WriteEdgeRowShort(reinterpret_cast<int16_t*>(dst) + m, w, dim);
        }
        delete[] row;
        return true;
    }
    const int T = TeamSize();
    // Each member gets two rows of m samples, one upper and one lower.
    int16_t* scratch = NewArray<int16_t>(size_t(2 * m * T));
    if (scratch == nullptr) {
        PyrLogError("%s: out of memory for the scratch rows", op);
        return false;
    }
    UpScaleShortBilinearTask task = {src, dst, scratch, w, h, dim, int32_t(m), 0, T};
    xlqpar::ParallelRegionSized(T, int64_t(h) * m, [&](int, int) { body(&task); });
    delete[] scratch;
    return true;
}

}  // namespace

void CGaussianPyramid2::UpScaleShortImageBilinearRows(const UpScaleShortBilinearTask* task) {
    ShortBilinearBody<false>(task);
}

void CGaussianPyramid2::UpScaleShortImageBilinearToByteRows(const UpScaleShortBilinearTask* task) {
    ShortBilinearBody<true>(task);
}

bool CGaussianPyramid2::UpScaleShortImageBilinear_opt(const int16_t* src, int16_t* dst, int w, int h, int /*ow*/,
                                                      int /*oh*/, int dim) {
    return RunShortBilinear<false>("UpScaleShortImageBilinear_opt", src, dst, w, h, dim,
                                   &CGaussianPyramid2::UpScaleShortImageBilinearRows);
}

bool CGaussianPyramid2::UpScaleShortImageBilinearToByte_opt(const int16_t* src, uint8_t* dst, int w, int h,
                                                            int /*ow*/, int /*oh*/, int dim) {
    return RunShortBilinear<true>("UpScaleShortImageBilinearToByte_opt", src, dst, w, h, dim,
                                  &CGaussianPyramid2::UpScaleShortImageBilinearToByteRows);
}

// ---------------------------------------------------------------------------
// Vertical doubling of columns ([1 6 1]/8 on source rows, [4 4]/8 between).

namespace {

// Writes 2h output rows of w * dim elements. Even rows are [1 6 1]/8 of rows y-1, y and y+1, with
// row 0 standing in above the first row. Odd rows are (row y + row y+1) / 2.
template <typename T, bool kTruncate>
void UpScaleColumnsImpl(const char* op, const T* src, T* dst, int w, int h, int dim) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return;
    const int64_t n = int64_t(w) * dim;
    // kTruncate chooses division toward zero over arithmetic shift. They differ only on negative
    // values: -9 / 8 = -1, but -9 >> 3 = -2. Only the int16_t form truncates.
    auto div = [](int32_t v, int s) -> int32_t { return kTruncate ? v / (1 << s) : v >> s; };
    for (int y = 0; y < h; ++y) {
        const T* p = src + int64_t(y > 0 ? y - 1 : 0) * n;
        const T* q = src + int64_t(y) * n;
        T* even = dst + int64_t(2 * y) * n;
        T* odd = even + n;
        if (y < h - 1) {
            const T* r = q + n;
            for (int64_t i = 0; i < n; ++i) {
                even[i] = T(div(int32_t(p[i]) + 6 * int32_t(q[i]) + int32_t(r[i]), 3));
                odd[i] = T(div(int32_t(q[i]) + int32_t(r[i]), 1));
            }
        } else {
            // The last source row has no row below. Its even row uses (previous + 7 * last) / 8,
            // the same as [1 6 1] with the last row repeated, and its odd row copies it. With h 1,
            // pl is the row itself, so both outputs equal the input.
            const T* pl = src + int64_t(h >= 2 ? h - 2 : 0) * n;
            for (int64_t i = 0; i < n; ++i) {
                even[i] = T(div(int32_t(pl[i]) + 7 * int32_t(q[i]), 3));
                odd[i] = q[i];
            }
        }
    }
}

}  // namespace

void CGaussianPyramid2::UpScaleByteColumns(const uint8_t* src, uint8_t* dst, int w, int h, int dim) {
    UpScaleColumnsImpl<uint8_t, false>("UpScaleByteColumns", src, dst, w, h, dim);
}

void CGaussianPyramid2::UpScaleShortColumns(const int16_t* src, int16_t* dst, int w, int h, int dim) {
    UpScaleColumnsImpl<int16_t, true>("UpScaleShortColumns", src, dst, w, h, dim);
}

void CGaussianPyramid2::UpScaleUShortColumns(const uint16_t* src, uint16_t* dst, int w, int h, int dim) {
    UpScaleColumnsImpl<uint16_t, false>("UpScaleUShortColumns", src, dst, w, h, dim);
}

// ---------------------------------------------------------------------------
// Vertical doubling of 8-bit rows into 16-bit rows.

void CGaussianPyramid2::UpScaleByteColumnsToShort(const uint8_t* src, int16_t* dst, int rows, int len) {
    // Output rows are twice the vertical [1 6 1]/8 and [4 4]/8 results, the same scale
    // ShortColumnsEven and ShortColumnsOdd produce, with edge rows repeated. Even and odd values
    // each reach at most 510, within int16_t.
    if (src == nullptr || dst == nullptr || rows < 1 || len < 1) return;
    const int64_t n = len;
    for (int j = 0; j < rows; ++j) {
        const uint8_t* a = src + int64_t(j > 0 ? j - 1 : 0) * n;
        const uint8_t* b = src + int64_t(j) * n;
        const uint8_t* c = src + int64_t(j < rows - 1 ? j + 1 : j) * n;
        int16_t* even = dst + int64_t(2 * j) * n;
        int16_t* odd = even + n;
        for (int64_t k = 0; k < n; ++k) {
            even[k] = int16_t((a[k] + 6 * b[k] + c[k]) >> 2);
            odd[k] = int16_t(b[k] + c[k]);
        }
    }
}

// These are bilinear weights at 4 times scale: the even row is 3 * row j + row j-1, the odd row is
// 3 * row j + row j+1, and edge rows repeat. The largest value, 4 * 255 = 1020, fits int16_t.
void CGaussianPyramid2::UpScaleByteColumnsBilinearToShort(const uint8_t* src, int16_t* dst, int rows, int len) {
    if (src == nullptr || dst == nullptr || rows < 1 || len < 1) return;
    const int64_t n = len;
    for (int j = 0; j < rows; ++j) {
        const uint8_t* a = src + int64_t(j > 0 ? j - 1 : 0) * n;
        const uint8_t* b = src + int64_t(j) * n;
        const uint8_t* c = src + int64_t(j < rows - 1 ? j + 1 : j) * n;
        int16_t* even = dst + int64_t(2 * j) * n;
        int16_t* odd = even + n;
        for (int64_t k = 0; k < n; ++k) {
            even[k] = int16_t(3 * b[k] + a[k]);
            odd[k] = int16_t(3 * b[k] + c[k]);
        }
    }
}
