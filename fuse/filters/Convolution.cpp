/*
 * Implements the separable convolutions declared in the header. The nine-tap image drivers check
 * their arguments, size the destination and hand NineTapBody a row pass. NineTapBody keeps a ring
 * of 2r + 1 row-pass results, computes one new source row per output row, and sums the window with
 * the column kernel under one of three normalisations. The five-tap drivers split the rows into
 * bands over the thread team. Each band fills its own five-row ring in a shared scratch block with
 * ConvolveRow5TapByte and empties it through ConvolveColumn5TapByte. Both rings must be primed
 * with the rows above the first output row before the per-row loop starts.
 */
#include "fuse/filters/Convolution.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/filters/FilterImageUtil.h"
#include "fuse/core/ParallelFor.h"

using namespace xlqfilt;

namespace {

typedef CBasicImageArray<unsigned char> ByteImage;

// Number of taps for a radius: 1, 3, 5, 7, or 9 for any other doubled radius.
inline int TapCount(int radius) {
    // Only doubled radii 0, 2, 4 and 6 map to fewer taps; radius 4 gives d = 8 and so 9 taps, as
    // does any negative radius.
    const int d = 2 * radius;
    return d == 0 ? 1 : d == 2 ? 3 : d == 4 ? 5 : d == 6 ? 7 : 9;
}

// Sums are accumulated in uint32_t so that overflow wraps modulo 2^32 with defined behaviour; this
// reads the bits back as signed, so 0xFFFFFFFF becomes -1.
inline int32_t Wrap(uint32_t v) { return (int32_t)v; }

// Weighted sum of 2r + 1 samples around x along a row, edge samples repeated; 32-bit wrap.
template <typename T>
inline int32_t RowSum(const T* src, int width, int x, int ch, int channels, const int32_t* w, int taps, int r) {
    uint32_t s = 0;
    for (int j = 0; j < taps; ++j) {
        // Repeating edge samples: for x = 0 and r = 2, offsets -2 and -1 both clamp to column 0,
        // so sample 0 is weighted by w[0] + w[1] + w[2].
        const int xx = Clamp(x - r + j, 0, width - 1);
        // Casting through int32_t sign-extends signed samples before the unsigned multiply, so
        // negative int16 values still contribute correctly modulo 2^32.
        s += (uint32_t)w[j] * (uint32_t)(int32_t)src[(ptrdiff_t)xx * channels + ch];
    }
    return Wrap(s);
}

inline int32_t ClampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline int32_t DivTrunc(int32_t s, int divisor) {
    if (divisor == 0) return 0;
    // INT32_MIN / -1 overflows in signed division, so the negation is done unsigned; INT32_MIN
    // wraps back to itself instead.
    if (divisor == -1) return Wrap(0u - (uint32_t)s);
    return s / divisor;
}

// Selects how NineTapBody normalises each column sum: shift with remainder carried, rounded shift,
// or truncated division.
enum class ColumnForm { kCarry, kRound, kDivide };

// Destination of the nine-tap drivers: W x H with n channels, buffer replaced when too small.
template <typename T>
bool PrepareNineTapDst(const CBasicImageArray<T>* src, CBasicImageArray<T>* dst, int w, int h, int n,
                       bool countUsage) {
    // In place, the source buffer is the output, so it must not be reshaped.
    if (dst == src) return true;
    return ReshapeImage(dst, w, h, n, countUsage);
}

// Shared body of the nine-tap drivers: a ring of 2r + 1 row-pass results, one column pass per
// output row. Source row of region row j >= 0: image row m_nTop + j, clamped into the image.
template <typename TIn, typename TMid, class RowPass>
bool NineTapBody(const CBasicImageArray<TIn>* src, CBasicImageArray<TIn>* dst, int w, int h, int n, int r,
                 const ConvKernel9* colKernel, ColumnForm form, int colParam, RowPass rowPass) {
    // An empty region leaves the destination untouched and counts as success.
    if (w <= 0 || h <= 0) return true;
    const int slots = 2 * r + 1;
    const size_t rowLen = (size_t)w * (size_t)n;
    TMid* ring = new (std::nothrow) TMid[rowLen * (size_t)slots];
    if (ring == nullptr) {
        printf("ConvolveSeparable: out of memory for the row ring\n");
        return false;
    }
    // Region row j lives in buffer j mod (2r + 1): the rows a window needs are at most 2r + 1
    // consecutive ones. Rows above the region are its first row.
    auto buf = [&](int j) { return ring + rowLen * (size_t)(j % slots); };
    // Primes the ring with region rows 0 .. r - 1, so the first loop pass only needs row r.
    for (int j = 0; j < r; ++j) rowPass(AbsRow(src, src->m_nTop + j), buf(j));
    // One carry per channel persists across every pixel and row of the image, so each division's
    // remainder is added to the next sample of the same channel in row order; n is at most 3, so
    // eight entries suffice.
    int32_t carry[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int taps = slots;
    const TMid* slot[9];
    for (int y = 0; y < h; ++y) {
        // Row y + r lands in the slot that held row y - r - 1, which the window for output row y
        // no longer needs.
        rowPass(AbsRow(src, src->m_nTop + y + r), buf(y + r));
        // Negative row indices would make j % slots negative and point before the ring, so rows
        // above the region are read from slot 0. For r = 2 and y = 0, the window is buf(0),
        // buf(0), buf(0), buf(1), buf(2).
        for (int k = 0; k < slots; ++k) slot[k] = buf(y - r + k < 0 ? 0 : y - r + k);
        TIn* out = AbsRow(dst, dst->m_nTop + y);
        for (size_t i = 0; i < rowLen; ++i) {
            const int ch = (int)(i % (size_t)n);
            uint32_t s = 0;
            // Kernel weight t applies to ring row y - r + t, matching the row-offset convention of
            // ConvKernel9.
            for (int t = 0; t < taps; ++t) s += (uint32_t)colKernel->w[t] * (uint32_t)(int32_t)slot[t][i];
            const int32_t S = Wrap(s);
            if (form == ColumnForm::kCarry) {
                // Carried shift with colParam = 4: S = 37, 37, 37, 37 yields q = 2 (carry 5), 2
                // (carry 10), 2 (carry 15), 3 (carry 4), so the remainders are not lost.
                const int32_t d = Wrap((uint32_t)S + (uint32_t)carry[ch]);
                const int32_t q = d >> colParam;
                carry[ch] = Wrap((uint32_t)d - ((uint32_t)q << colParam));
                out[i] = (TIn)ClampI(q, 0, 255);
            } else if (form == ColumnForm::kRound) {
                // Half of the divisor rounds to nearest: with colParam 4 the term is 8, so S = 37
                // gives 45 >> 4 = 2 and S = 40 gives 48 >> 4 = 3.
                const int32_t add = colParam > 0 ? (1 << (colParam - 1)) : 0;
                out[i] = (TIn)ClampI(Wrap((uint32_t)S + (uint32_t)add) >> colParam, 0, 255);
            } else {
                // The divide form is used only by the 16-bit driver; its results stop at -32767,
                // so -32768 never appears.
                out[i] = (TIn)ClampI(DivTrunc(S, colParam), -32767, 32767);
            }
        }
    }
    delete[] ring;
    return true;
}

bool ShiftUsable(int s, const char* who) {
    // Shifting a 32-bit value by 32 or more is undefined, so such shifts are refused before any
    // work.
    if (s < 0 || s > 31) {
        printf("%s: shift %d outside 0..31\n", who, s);
        return false;
    }
    return true;
}

template <typename T>
bool SourceUsable(const CBasicImageArray<T>* src, const void* dst, const void* k1, const void* k2, const char* who) {
    if (src == nullptr || dst == nullptr || k1 == nullptr || k2 == nullptr) {
        printf("%s: missing argument\n", who);
        return false;
    }
    // A region with zero width or height may have no data; only negative sizes, or a non-empty
    // region without a buffer, are refused.
    if (RegionW(src) < 0 || RegionH(src) < 0 ||
        (RegionW(src) > 0 && RegionH(src) > 0 && src->m_pData == nullptr)) {
        printf("%s: invalid source\n", who);
        return false;
    }
    return true;
}

bool ByteDriver(const ByteImage* src, ByteImage* dst, const ConvKernel9* rk, int rowShift, const ConvKernel9* ck,
                int colShift, int radius, int wantChannels, ColumnForm form, bool countUsage, const char* who) {
    if (!SourceUsable(src, dst, rk, ck, who) || !ShiftUsable(rowShift, who) || !ShiftUsable(colShift, who))
        return false;
    const int n = src->m_nDim;
    // wantChannels 0 accepts any count from 1 to 3; a positive value demands exactly that count.
    if ((wantChannels > 0 && n != wantChannels) || n < 1 || n > 3) {
        printf("%s: %d channels not handled\n", who, n);
        return false;
    }
    // Radius is clamped to 0..4 because the ring's slot array and the kernels hold at most nine
    // taps.
    const int w = RegionW(src), h = RegionH(src), r = Clamp(radius, 0, 4);
    if (!PrepareNineTapDst(src, dst, w, h, n, countUsage)) return false;
    return NineTapBody<uint8_t, uint16_t>(src, dst, w, h, n, r, ck, form, colShift,
                                          [&](const uint8_t* row, uint16_t* out) {
                                              // dstStep equals n, so the uint16_t ring rows keep
                                              // the source's interleaved channel layout.
                                              ConvolveRowToUShort(row, out, w, n, rk, (unsigned)rowShift, r, n);
                                          });
}

// Destination of the five-tap drivers: kept when its region already measures w x h.
bool PrepareFiveTapDst(const ByteImage* src, ByteImage* dst, int w, int h) {
    if (dst == src) return true;
    // A destination already measuring w x h keeps its buffer, layout and channel count; otherwise
    // it is rebuilt as one channel.
    if (RegionIs(dst, w, h) && (dst->m_pData != nullptr || w == 0 || h == 0)) return true;
    return ReshapeImage(dst, w, h, 1, false);
}

template <class SrcRow>
bool FiveTapDriver(const ByteImage* src, ByteImage* dst, const ConvKernel5* rk, const ConvKernel5* ck,
                   SrcRow srcRow, const char* who) {
    if (!SourceUsable(src, dst, rk, ck, who)) return false;
    const int w = RegionW(src), h = RegionH(src);
    if (!PrepareFiveTapDst(src, dst, w, h)) return false;
    if (w <= 0 || h <= 0) return true;
    // In place, a single thread and a single ring are used, so scratch holds just five rows.
    const int team = dst == src ? 1 : TeamSize();
    // Each of the team's threads gets five int16_t rows of width w at offset 5 * w * t.
    int16_t* scratch = new (std::nothrow) int16_t[(size_t)5 * w * team];
    if (scratch == nullptr) {
        printf("%s: out of memory for the row rings\n", who);
        return false;
    }
    // Bands handed out on demand, each with at least 8 rows (a band starts its ring with 4 rows);
    // in place one band, which reads every source row before it overwrites it.
    const int64_t bands = dst == src ? 1 : xlqpar::RowBandCount(h, team, 8);
    // Each call works on rows [b0, b1) with the five scratch rows of slot t, so concurrent bands
    // never share a ring; t must stay below team for scratch to cover it.
    xlqpar::ParallelForRowBands(team, h, bands, [&](int64_t, int64_t b0, int64_t b1, int t) {
        const int start = (int)b0, count = (int)(b1 - b0);
        {
            int16_t* ring[5];
            for (int k = 0; k < 5; ++k) ring[k] = scratch + (size_t)w * (5 * (size_t)t + k);
            // Rows start - 2 .. start + 1 fill ring[0..3]; each output row then adds row y + 2 in
            // ring[4].
            for (int k = 0; k < 4; ++k) ConvolveRow5TapByte(srcRow(start - 2 + k), ring[k], w, rk);
            for (int y = start; y < start + count; ++y) {
                ConvolveRow5TapByte(srcRow(y + 2), ring[4], w, rk);
                // With no carry, the column pass rounds each pixel on its own, so bands give the
                // same results however rows are split.
                ConvolveColumn5TapByte(ring, AbsRow(dst, dst->m_nTop + y), nullptr, w, ck, 1, false);
                // Rotating the pointers moves no data: the oldest row's buffer becomes ring[4] and
                // is overwritten by the next row pass.
                int16_t* old = ring[0];
                ring[0] = ring[1];
                ring[1] = ring[2];
                ring[2] = ring[3];
                ring[3] = ring[4];
                ring[4] = old;
            }
        }
    });
    delete[] scratch;
    return true;
}

}  // namespace

void ConvolveRowToUShort(const uint8_t* src, uint16_t* dst, int width, int dstStep, const ConvKernel9* kernel,
                         unsigned int shift, int radius, int channels) {
    if (width <= 0) return;
    const int taps = TapCount(radius);
    // Masking keeps the shift defined: a shift of 33 acts as 1.
    const unsigned sh = shift & 31u;
    for (int x = 0; x < width; ++x)
        for (int ch = 0; ch < channels; ++ch) {
            const int32_t v = RowSum(src, width, x, ch, channels, kernel->w, taps, radius) >> sh;
            // Negative sums clamp to 0, and sums above 65535 clamp to 65535.
            dst[(ptrdiff_t)x * dstStep + ch] = (uint16_t)ClampI(v, 0, 65535);
        }
}

void ConvolveColumnsToByte(const uint16_t* const* rows, uint8_t* dst, int count, int rowStep,
                           const ConvKernel9* kernel, unsigned int shift, int radius, int length, int32_t* carry) {
    const int taps = TapCount(radius);
    const uint16_t* r[9];
    for (int t = 0; t < taps; ++t) r[t] = rows[t];
    const unsigned sh = shift & 31u;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < length; ++j) {
            uint32_t s = 0;
            for (int t = 0; t < taps; ++t) s += (uint32_t)kernel->w[t] * (uint32_t)r[t][(ptrdiff_t)i * rowStep + j];
            const int32_t d = Wrap(s + (uint32_t)carry[j]);
            const int32_t m = d >> sh;
            carry[j] = Wrap((uint32_t)d - ((uint32_t)m << sh));
            dst[(ptrdiff_t)i * length + j] = (uint8_t)ClampI(m, 0, 255);
        }
}

// Negative values keep the remainder in 0 .. 2^shift - 1 because the shift is arithmetic. For
// value -5, carry 0 and shift 2, d = -5, the result is -2 and the carry becomes -5 - (-8) = 3.
int ShiftWithRemainder(int value, int32_t* carry, unsigned int shift) {
    const unsigned sh = shift & 31u;
    const int32_t d = Wrap((uint32_t)value + (uint32_t)*carry);
    const int32_t r = d >> sh;
    *carry = Wrap((uint32_t)d - ((uint32_t)r << sh));
    return r;
}

void ConvolveRowShort(const int16_t* src, int16_t* dst, int width, int dstStep, const ConvKernel9* kernel,
                      int divisor, int radius, int channels) {
    if (width <= 0) return;
    // Unlike ConvolveRowToUShort, the radius is clamped here, so the offsets and the tap count
    // always agree.
    const int r = Clamp(radius, 0, 4);
    const int taps = 2 * r + 1;
    for (int x = 0; x < width; ++x)
        for (int ch = 0; ch < channels; ++ch)
            dst[(ptrdiff_t)x * dstStep + ch] =
                (int16_t)ClampI(DivTrunc(RowSum(src, width, x, ch, channels, kernel->w, taps, r), divisor), -32767,
                                32767);
}

void ConvolveColumnsToByteRound(const uint16_t* const* rows, uint8_t* out, int count, int rowPitch,
                                const ConvKernel9* kernel, int shift, int radius, int len) {
    // A shift outside 0..31 returns without writing out.
    if (shift < 0 || shift > 31) return;
    if (radius < 0) {
        // No tap: every sum is 0, and (0 + 2^(shift-1)) >> shift is 0.
        for (int i = 0; i < count; ++i)
            for (int j = 0; j < len; ++j) out[(ptrdiff_t)i * len + j] = 0;
        return;
    }
    // A radius above 4 is treated as 4.
    const int taps = 2 * (radius > 4 ? 4 : radius) + 1;
    const uint16_t* r[9];
    // Local copies are advanced by rowPitch after each output row, so the caller's rows array
    // stays unchanged.
    for (int t = 0; t < taps; ++t) r[t] = rows[t];
    const int32_t add = shift > 0 ? (1 << (shift - 1)) : 0;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < len; ++j) {
            uint32_t s = 0;
            for (int t = 0; t < taps; ++t) s += (uint32_t)kernel->w[t] * (uint32_t)r[t][j];
            out[j] = (uint8_t)ClampI(Wrap(s + (uint32_t)add) >> shift, 0, 255);
        }
        for (int t = 0; t < taps; ++t) r[t] += rowPitch;
        out += len;
    }
}

void ConvolveColumnsToShort(const int16_t* const* rows, int16_t* out, int count, int rowPitch,
                            const ConvKernel9* kernel, int divisor, int radius, int len) {
    if (radius < 0) {
        for (int i = 0; i < count; ++i)
            for (int j = 0; j < len; ++j) out[(ptrdiff_t)i * len + j] = 0;
        return;
    }
    const int taps = 2 * (radius > 4 ? 4 : radius) + 1;
    const int16_t* r[9];
    for (int t = 0; t < taps; ++t) r[t] = rows[t];
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < len; ++j) {
            uint32_t s = 0;
            for (int t = 0; t < taps; ++t) s += (uint32_t)kernel->w[t] * (uint32_t)(int32_t)r[t][j];
            // A divisor of 0 makes every output 0, through DivTrunc.
            out[j] = (int16_t)ClampI(DivTrunc(Wrap(s), divisor), -32767, 32767);
        }
        for (int t = 0; t < taps; ++t) r[t] += rowPitch;
        out += len;
    }
}

bool ConvolveSeparableByte(const ByteImage* src, ByteImage* dst, const ConvKernel9* rowKernel, int rowShift,
                           const ConvKernel9* colKernel, int colShift, int radius) {
    return ByteDriver(src, dst, rowKernel, rowShift, colKernel, colShift, radius, 1, ColumnForm::kCarry, true,
                      "ConvolveSeparableByte");
}

bool ConvolveSeparableRGB(const ByteImage* src, CRGBYUVImage* dst, const ConvKernel9* rowKernel, int rowShift,
                          const ConvKernel9* colKernel, int colShift, int radius) {
    const bool ok = ByteDriver(src, dst, rowKernel, rowShift, colKernel, colShift, radius, 3, ColumnForm::kCarry,
                               false, "ConvolveSeparableRGB");
    if (ok && dst != nullptr && static_cast<const ByteImage*>(dst) != src) dst->m_bYUV = false;
    return ok;
}

bool ConvolveSeparableByteRound(const ByteImage* src, ByteImage* dst, const ConvKernel9* rowKernel, int rowShift,
                                const ConvKernel9* colKernel, int colShift, int radius) {
    return ByteDriver(src, dst, rowKernel, rowShift, colKernel, colShift, radius, 0, ColumnForm::kRound, false,
                      "ConvolveSeparableByteRound");
}

bool ConvolveSeparableShort(const ByteImage* src, ByteImage* dst, const ConvKernel9* rowKernel, int rowShift,
                            const ConvKernel9* colKernel, int colShift, int radius) {
    return ConvolveSeparableByteRound(src, dst, rowKernel, rowShift, colKernel, colShift, radius);
}

bool ConvolveSeparableDivShort(const CBasicImageArray<short>* src, CBasicImageArray<short>* dst,
                               const ConvKernel9* rowKernel, int rowDivisor, const ConvKernel9* colKernel,
                               int colDivisor, int radius) {
    const char* who = "ConvolveSeparableDivShort";
    if (!SourceUsable(src, dst, rowKernel, colKernel, who)) return false;
    const int n = src->m_nDim;
    if (n < 1 || n > 3) {
        printf("%s: %d channels not handled\n", who, n);
        return false;
    }
    const int w = RegionW(src), h = RegionH(src), r = Clamp(radius, 0, 4);
    if (!PrepareNineTapDst(src, dst, w, h, n, false)) return false;
    // No shift check applies here; normalisation is by rowDivisor and colDivisor, and a divisor of
    // 0 zeroes its pass.
    return NineTapBody<short, int16_t>(src, dst, w, h, n, r, colKernel, ColumnForm::kDivide, colDivisor,
                                       [&](const short* row, int16_t* out) {
                                           ConvolveRowShort(row, out, w, n, rowKernel, rowDivisor, r, n);
                                       });
}

void ConvolveRow5TapByte(const uint8_t* src, int16_t* dst, int width, const ConvKernel5* kernel) {
    ConvolveRow5TapByteChannels(src, dst, width, kernel, 1);
}

void ConvolveRow5TapByteChannels(const uint8_t* src, int16_t* dst, int width, const ConvKernel5* kernel,
                                 int channels) {
    if (width <= 0 || channels <= 0) return;
    const uint32_t k0 = (uint32_t)kernel->k[0], k1 = (uint32_t)kernel->k[1], k2 = (uint32_t)kernel->k[2];
    const int n = channels;
    auto at = [&](int x, int ch) { return (uint32_t)src[(ptrdiff_t)Clamp(x, 0, width - 1) * n + ch]; };
    auto edge = [&](int x) {
        for (int ch = 0; ch < n; ++ch)
            dst[(ptrdiff_t)x * n + ch] = (int16_t)(uint16_t)(k0 * (at(x - 2, ch) + at(x + 2, ch)) +
                                                            k1 * (at(x - 1, ch) + at(x + 1, ch)) + k2 * at(x, ch));
    };
    // Pixels 0, 1, width - 2 and width - 1 take clamped reads, and the rest read directly. For
    // width 3, lo = 2 and hi = 2, so all three pixels are edge pixels. For width 1, lo = hi = 1,
    // so only pixel 0 is computed.
    const int lo = width < 2 ? width : 2;
    const int hi = width - 2 > lo ? width - 2 : lo;
    for (int x = 0; x < lo; ++x) edge(x);
    // The interior loop walks interleaved samples, so the neighbours of sample i lie n and 2n
    // samples away.
    const ptrdiff_t i0 = (ptrdiff_t)lo * n, i1 = (ptrdiff_t)hi * n, n2 = 2 * (ptrdiff_t)n;
    for (ptrdiff_t i = i0; i < i1; ++i)
        dst[i] = (int16_t)(uint16_t)(k0 * ((uint32_t)src[i - n2] + (uint32_t)src[i + n2]) +
                                     k1 * ((uint32_t)src[i - n] + (uint32_t)src[i + n]) + k2 * (uint32_t)src[i]);
    for (int x = hi; x < width; ++x) edge(x);
}

void ConvolveColumn5TapByte(const int16_t* const* rows, uint8_t* dst, int32_t* carry, int width,
                            const ConvKernel5* kernel, int channels, bool carryRemainder) {
    const uint32_t c0 = (uint32_t)kernel->k[0], c1 = (uint32_t)kernel->k[1], c2 = (uint32_t)kernel->k[2];
    const ptrdiff_t n = (ptrdiff_t)width * channels;
    const int16_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4];
    if (!carryRemainder) {
        for (ptrdiff_t i = 0; i < n; ++i) {
            // Row results from 32768 to 65535 were stored as negative int16_t; reading them as
            // uint16_t recovers their value.
            const int32_t s = Wrap(c0 * ((uint32_t)(uint16_t)r0[i] + (uint32_t)(uint16_t)r4[i]) +
                                   c1 * ((uint32_t)(uint16_t)r1[i] + (uint32_t)(uint16_t)r3[i]) +
                                   c2 * (uint32_t)(uint16_t)r2[i]);
            // Dividing by 256 with rounding: S = 300 gives (300 + 128) >> 8 = 1.
            dst[i] = (uint8_t)ClampI(Wrap((uint32_t)s + 128u) >> 8, 0, 255);
        }
        return;
    }
    for (ptrdiff_t i = 0; i < n; ++i) {
        const int ch = (int)(i % channels);
        const int32_t s = Wrap(c0 * ((uint32_t)(uint16_t)r0[i] + (uint32_t)(uint16_t)r4[i]) +
                               c1 * ((uint32_t)(uint16_t)r1[i] + (uint32_t)(uint16_t)r3[i]) +
                               c2 * (uint32_t)(uint16_t)r2[i]);
        const int32_t d = Wrap((uint32_t)s + (uint32_t)carry[ch]);
        // carry must hold channels entries. With S = 300 twice and carry 0, the outputs are 1
        // (carry 44), then 344 >> 8 = 1 (carry 88).
        carry[ch] = d & 255;
        dst[i] = (uint8_t)ClampI(d >> 8, 0, 255);
    }
}

bool ConvolveSeparable5TapByte_opt(const ByteImage* src, ByteImage* dst, const ConvKernel5* rowKernel, int,
                                   const ConvKernel5* colKernel, int, int) {
    // Rows above the region map to region row 0, so for a band starting at 0 the rows j = -2 and
    // -1 both read the region's first row.
    return FiveTapDriver(src, dst, rowKernel, colKernel,
                         [src](int j) { return AbsRow(src, src->m_nTop + (j < 0 ? 0 : j)); },
                         "ConvolveSeparable5TapByte_opt");
}

bool ConvolveSeparable5TapGray_opt(const ByteImage* src, ByteImage* dst, const ConvKernel5* rowKernel, int,
                                   const ConvKernel5* colKernel, int, int) {
    return FiveTapDriver(src, dst, rowKernel, colKernel, [src](int j) { return AbsRow(src, src->m_nTop + j); },
                         "ConvolveSeparable5TapGray_opt");
}
