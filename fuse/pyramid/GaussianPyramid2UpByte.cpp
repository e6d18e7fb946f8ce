// Thread bodies of the two 8-bit doublings: the binomial EXPAND ([1 6 1]/8 on
// a sample, [4 4]/8 between samples, vertical direction first at twice the
// pixel scale) and the centred bilinear doubling (9/3/3/1 sixteenths).
#include <string.h>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"
#include "fuse/pyramid/PyramidInternal.h"

using namespace xlqpyr;

namespace xlqpyrup {

namespace {

inline uint8_t Min255(uint32_t v) { return uint8_t(v > 255u ? 255u : v); }

// Undithered horizontal pass from pixel x0 on: the same formula on every
// pixel, so the grouped part and the rest of the row need no separate
// treatment. Sums wrap in 16 bits, as in the vector form. D > 0 fixes the
// channel count at compile time.
inline void PlainPixel(const uint16_t* m, const uint16_t* l, const uint16_t* r, uint8_t* e, uint8_t* o) {
    const uint16_t se = uint16_t(6 * *m + *l + *r);
    const uint16_t so = uint16_t(*m + *r);
    *e = uint8_t((se >> 4) > 255 ? 255 : (se >> 4));
    *o = uint8_t((so >> 2) > 255 ? 255 : (so >> 2));
}

template <int D>
void RowToBytePlain(const uint16_t* V, uint8_t* out, int64_t x0, int w, int dimArg) {
    const int64_t dim = D > 0 ? D : dimArg;
    for (int64_t x = x0; x < w; ++x) {
        for (int64_t c = 0; c < dim; ++c) {
            const uint16_t* m = V + x * dim + c;
            PlainPixel(m, m - dim, m + dim, out + 2 * x * dim + c, out + (2 * x + 1) * dim + c);
        }
    }
}

// One dithered pixel x of channel c with carry k (updated).
inline void DitherPixel(const uint16_t* V, uint8_t* out, int64_t x, int64_t dim, int64_t c, uint16_t* k) {
    const uint32_t m = V[x * dim + c], l = V[(x - 1) * dim + c], r = V[(x + 1) * dim + c];
    uint32_t t = *k + ((6 * m + l + r) >> 2);
    out[2 * x * dim + c] = Min255(t >> 2);
    uint32_t u = (t & 3u) + m + r;
    out[(2 * x + 1) * dim + c] = Min255(u >> 2);
    *k = uint16_t(u & 3u);
}

}  // namespace

void UpScaleUShortRowToByte(const uint16_t* row, uint8_t* out, int width, int channels, UpScaleCarryRecord* carry,
                            bool dither) {
    if (width <= 0 || channels <= 0) return;
    if (row == nullptr || out == nullptr) {
        PyrLogError("UpScaleUShortRowToByte: null row");
        return;
    }
    if (!dither) {
        // Vector form for 1 to 3 channels, then the scalar form for the rest.
        const int64_t x0 = channels <= 3 ? ExpandRowBytesSimd(row, out, width, channels) : 0;
        switch (channels) {
            case 1: RowToBytePlain<1>(row, out, x0, width, 1); break;
            case 2: RowToBytePlain<2>(row, out, x0, width, 2); break;
            case 3: RowToBytePlain<3>(row, out, x0, width, 3); break;
            case 4: RowToBytePlain<4>(row, out, x0, width, 4); break;
            case 5: RowToBytePlain<5>(row, out, x0, width, 5); break;
            case 6: RowToBytePlain<6>(row, out, x0, width, 6); break;
            case 7: RowToBytePlain<7>(row, out, x0, width, 7); break;
            case 8: RowToBytePlain<8>(row, out, x0, width, 8); break;
            default: RowToBytePlain<0>(row, out, x0, width, channels); break;
        }
        return;
    }
    if (carry == nullptr || channels > kPyramidMaxDitherChannels) {
        PyrLogError("UpScaleUShortRowToByte: dither needs a carry record and at most %d channels (%d)",
                    kPyramidMaxDitherChannels, channels);
        return;
    }
    const int64_t dim = channels;
    int64_t e = 0;
    if (channels <= 3 && width >= 8) e = int64_t(width / 8) * 8;
    // Grouped part: one chain per (lane = x mod 8, channel).
    for (int64_t x = 0; x < e; ++x)
        for (int64_t c = 0; c < dim; ++c) DitherPixel(row, out, x, dim, c, &carry->carry[(x & 7) * dim + c]);
    // Rest of the row: one chain per channel.
    for (int64_t x = e; x < width; ++x)
        for (int64_t c = 0; c < dim; ++c) DitherPixel(row, out, x, dim, c, &carry->carry[kPyramidCarryTailBase + c]);
}

// ---------------------------------------------------------------------------

namespace {

// Pixels 0 and 2w - 1, then the pairs 2i + 1, 2i + 2 from pair i0 on.
template <int D>
void RowBilinearScalar(const uint8_t* s, uint16_t* H, int w, int dimArg, int64_t i0) {
    const int64_t dim = D > 0 ? D : dimArg;
    for (int64_t c = 0; c < dim; ++c) {
        H[c] = uint16_t(4 * s[c]);
        H[(2 * int64_t(w) - 1) * dim + c] = uint16_t(4 * s[(int64_t(w) - 1) * dim + c]);
    }
    uint16_t* H1 = H + dim;
    for (int64_t x = i0; x + 1 < w; ++x) {
        for (int64_t c = 0; c < dim; ++c) {
            const uint16_t a = s[x * dim + c], b = s[(x + 1) * dim + c];
            H1[2 * x * dim + c] = uint16_t(3 * a + b);
            H1[(2 * x + 1) * dim + c] = uint16_t(a + 3 * b);
        }
    }
}

// Edge output row: H >> 2.
void EdgeRowToBytes(const uint16_t* H, uint8_t* out, int64_t n) {
    for (int64_t j = 0; j < n; ++j) out[j] = uint8_t(H[j] >> 2);
}

}  // namespace

void UpScaleByteRowBilinear(const uint8_t* src, uint16_t* out, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || out == nullptr) {
        PyrLogError("UpScaleByteRowBilinear: null row");
        return;
    }
    const int64_t i0 = channels <= 4 ? ByteRowBilinearPairsSimd(src, out, width, channels) : 0;
    switch (channels) {
        case 1: RowBilinearScalar<1>(src, out, width, 1, i0); break;
        case 2: RowBilinearScalar<2>(src, out, width, 2, i0); break;
        case 3: RowBilinearScalar<3>(src, out, width, 3, i0); break;
        case 4: RowBilinearScalar<4>(src, out, width, 4, i0); break;
        default: RowBilinearScalar<0>(src, out, width, channels, i0); break;
    }
}

void BilinearRowPair::BlendToBytes(uint8_t* out, int n) const {
    if (n <= 0) return;
    const uint16_t* u = upper;
    const uint16_t* l = lower;
    uint8_t* out2 = out + n;
    // Sums in 16 bits, as in the vector form (they never wrap for 8-bit images).
    for (int64_t j = BlendRowsToBytesSimd(u, l, out, n); j < n; ++j) {
        out[j] = uint8_t(uint16_t(3 * u[j] + l[j]) >> 4);
        out2[j] = uint8_t(uint16_t(u[j] + 3 * l[j]) >> 4);
    }
}

}  // namespace xlqpyrup

using namespace xlqpyrup;

// ---------------------------------------------------------------------------
// Binomial doubling body: every thread of the team runs it once; the source
// rows are shared out in chunks of 8. Each thread uses its own scratch line
// and, with dither, its own carry record, which each chunk sets to the
// remainders the rows above the chunk leave (RunDoublingChunks).

void CGaussianPyramid2::UpScaleByteImage2Rows(const UpScaleByteImage2Task* task) {
    const int w = task->width, h = task->height, dim = task->channels;
    if (w <= 0 || h <= 0 || dim <= 0) return;
    // The driver starts a team of nThreads members, so every member
    // number has its scratch line and carry record (every thread must reach
    // the shared row loop below, so none may leave early).
    const int t = xlqpar::CurrentMember();
    const int64_t n = int64_t(w) * dim;
    uint16_t* line = task->scratch + int64_t(t) * (int64_t(w) + 4) * dim;
    uint16_t* V = line + dim;  // pixel 0
    // One carry record per team thread: no two threads share a dither chain.
    UpScaleCarryRecord* carry = (task->dither && task->carry != nullptr) ? task->carry + t : nullptr;
    const uint8_t* src = task->source;
    uint8_t* dst = task->destination;
    const bool dither = task->dither;
    RunDoublingChunks(h, dither, carry, task->chunkCarry, task->chunkPass, [&](int r) {
        const uint8_t* up = src + int64_t(r > 0 ? r - 1 : 0) * n;
        const uint8_t* cur = src + int64_t(r) * n;
        const uint8_t* dn = src + int64_t(r < h - 1 ? r + 1 : r) * n;
        // Even row: (6 I[r] + I[r-1] + I[r+1]) >> 2.
        for (int64_t k = 0; k < n; ++k) V[k] = uint16_t((6 * cur[k] + up[k] + dn[k]) >> 2);
        for (int c = 0; c < dim; ++c) {
            V[c - dim] = V[c];
            V[n + c] = V[n - dim + c];
        }
        UpScaleUShortRowToByte(V, dst + int64_t(2 * r) * 2 * n, w, dim, carry, dither);
        // Odd row: I[r] + I[r+1].
        for (int64_t k = 0; k < n; ++k) V[k] = uint16_t(cur[k] + dn[k]);
        for (int c = 0; c < dim; ++c) {
            V[c - dim] = V[c];
            V[n + c] = V[n - dim + c];
        }
        UpScaleUShortRowToByte(V, dst + int64_t(2 * r + 1) * 2 * n, w, dim, carry, dither);
    });
}

// ---------------------------------------------------------------------------
// Bilinear doubling body: the height - 1 row pairs go to the members in runs
// of consecutive pairs as they ask; a run enlarges the upper row of its first
// pair itself and then reuses every lower row as the next upper row. With
// upperReady, each member's upper row is already in its scratch line for the
// first pair of its static block, and the members take those blocks.

namespace {

void ByteBilinearBody(const UpScaleBilinearTask* task) {
    const int w = task->width, h = task->height, dim = task->channels;
    if (w <= 0 || h <= 0 || dim <= 0) return;
    const int T = xlqpar::CurrentTeam();
    const int t = xlqpar::CurrentMember();
    if (t >= task->nThreads) return;  // no scratch for it
    const int64_t m = int64_t(2) * w * dim;
    const int64_t n = int64_t(w) * dim;
    BilinearRowPair pair;
    pair.upper = task->scratch + 2 * m * t;
    pair.lower = pair.upper + m;
    const uint8_t* src = task->source;
    uint8_t* dst = task->destination;
    if (h == 1) {
        if (t == 0) {
            UpScaleByteRowBilinear(src, pair.upper, w, dim);
            EdgeRowToBytes(pair.upper, dst, m);
            EdgeRowToBytes(pair.upper, dst + m, m);
        }
        return;
    }
    auto pairs = [&](int first, int count, bool primed) {
        if (!primed) UpScaleByteRowBilinear(src + int64_t(first) * n, pair.upper, w, dim);
        if (first == 0) EdgeRowToBytes(pair.upper, dst, m);
        for (int i = first; i < first + count; ++i) {
            UpScaleByteRowBilinear(src + int64_t(i + 1) * n, pair.lower, w, dim);
            pair.BlendToBytes(dst + int64_t(2 * i + 1) * m, int(m));
            uint16_t* tmp = pair.upper;
            pair.upper = pair.lower;
            pair.lower = tmp;
            if (i == h - 2) EdgeRowToBytes(pair.upper, dst + int64_t(2 * h - 1) * m, m);
        }
    };
    if (task->upperReady) {
        int first = 0, count = 0;
        StaticBlock(h - 1, T, t, &first, &count);
        if (count > 0) pairs(first, count, true);
        return;
    }
    ForPairRuns(h - 1, [&](int first, int count) { pairs(first, count, false); });
}

}  // namespace

void CGaussianPyramid2::UpScaleByteImageBilinearRows(const UpScaleBilinearTask* task) { ByteBilinearBody(task); }

void CGaussianPyramid2::UpScaleByteImageBilinearRows2(const UpScaleBilinearTask* task) { ByteBilinearBody(task); }
