/*
 * Smooths 8-bit and 16-bit interleaved images with a separable 5x5 kernel. A row pass with taps [1
 * 4 6 4 1], or [1 2 2 2 1] for the flat variant, writes each input row into a wider ring type.
 * Five consecutive filtered rows are then combined vertically and divided by the kernel total: 256
 * (shift 8) or 64 (shift 6). The division either rounds or dithers, carrying each remainder into
 * the next sample. Three drivers feed the ring: RunRingParallel splits rows into bands per thread,
 * SmoothViaTemp wraps it with an optional temporary image, and SmoothSerial keeps one
 * pixel-interleaved ring for the whole image.
 */
#include "fuse/filters/SmoothFilter5x5.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <omp.h>

#include "fuse/filters/FilterImageUtil.h"
#include "fuse/filters/FilterSimd.h"
#include "fuse/core/ParallelFor.h"

using namespace xlqfilt;

namespace {

typedef CBasicImageArray<unsigned char> ByteImage;

// Row pass over interleaved samples; output pixel x, channel j at dst[x * step + j].
// Taps [1 4 6 4 1] (kFlat false) or [1 2 2 2 1]; the ends repeat the edge pixel, for any w >= 1.
template <bool kFlat, typename TIn, typename TOut>
void RowPass(const TIn* src, TOut* dst, int w, int step, int d) {
    if (w <= 0 || d <= 0) return;
    const int c1 = kFlat ? 2 : 4, c2 = kFlat ? 2 : 6;
    auto edge = [&](int x, int j) {
        // Each tap index is clamped into 0 .. w - 1, so at x = 0 the taps at -2 and -1 read pixel
        // 0.
        auto p = [&](int i) { return (int32_t)src[(ptrdiff_t)Clamp(i, 0, w - 1) * d + j]; };
        // With 8-bit input the largest sum is 16 * 255 = 4080, which fits the 16-bit ring type.
        dst[(ptrdiff_t)x * step + j] =
            (TOut)(p(x - 2) + c1 * p(x - 1) + c2 * p(x) + c1 * p(x + 1) + p(x + 2));
    };
    // lo and hi bound the interior, where all five taps lie inside the row. For w = 3, lo = hi =
    // 2, so pixels 0, 1 and 2 all take the clamped edge path and the interior is empty; w = 1
    // gives lo = hi = 1.
    const int lo = w < 2 ? w : 2;
    const int hi = w - 2 > lo ? w - 2 : lo;
    for (int x = 0; x < lo; ++x)
        for (int j = 0; j < d; ++j) edge(x, j);
    // step equals d when the output rows are packed; the serial drivers pass step 5d to interleave
    // ring positions.
    if (step == d) {
        // Contiguous output: one loop along the interleaved sample index.
        const ptrdiff_t i0 = (ptrdiff_t)lo * d, i1 = (ptrdiff_t)hi * d, d2 = 2 * (ptrdiff_t)d;
        for (ptrdiff_t i = i0; i < i1; ++i)
            dst[i] = (TOut)((int32_t)src[i - d2] + c1 * (int32_t)src[i - d] + c2 * (int32_t)src[i] +
                            c1 * (int32_t)src[i + d] + (int32_t)src[i + d2]);
    } else {
        for (int x = lo; x < hi; ++x)
            for (int j = 0; j < d; ++j) {
                const TIn* s = src + (ptrdiff_t)x * d + j;
                dst[(ptrdiff_t)x * step + j] =
                    (TOut)((int32_t)s[-2 * d] + c1 * (int32_t)s[-d] + c2 * (int32_t)s[0] + c1 * (int32_t)s[d] +
                           (int32_t)s[2 * d]);
            }
    }
    for (int x = hi; x < w; ++x)
        for (int j = 0; j < d; ++j) edge(x, j);
}

// Weighted sum of the five ring samples at index i.
template <bool kFlat, typename TRing>
inline int32_t ColumnSum(const TRing* const* r, ptrdiff_t i) {
    // Flat weights 1 2 2 2 1 sum to 8, giving a flat 5x5 total of 64; binomial weights sum to 16,
    // giving a total of 256.
    if (kFlat) return (int32_t)r[0][i] + 2 * ((int32_t)r[1][i] + (int32_t)r[2][i] + (int32_t)r[3][i]) + (int32_t)r[4][i];
    return (int32_t)r[0][i] + 4 * (int32_t)r[1][i] + 6 * (int32_t)r[2][i] + 4 * (int32_t)r[3][i] + (int32_t)r[4][i];
}

// 8-bit combine of a leading block sample: 16-bit lanes, low 8 bits of the rounded quotient.
template <bool kFlat>
inline uint8_t LaneRound(const uint16_t* const* r, ptrdiff_t i) {
    const int shift = kFlat ? 6 : 8, half = 1 << (shift - 1);
    // The ring is read as unsigned 16-bit and the sum is truncated to 16 bits, as in 16-bit lanes.
    // Example with shift 8: s = 25700 gives (25700 + 128) >> 8 = 100.
    const uint32_t s = (uint32_t)ColumnSum<kFlat>(r, i) & 0xFFFFu;
    return (uint8_t)((((s + (uint32_t)half) & 0xFFFFu) >> shift) & 0xFFu);
}

// 8-bit combine of a tail sample: 32-bit arithmetic, result saturated at 255.
template <bool kFlat>
inline uint8_t TailByte(const uint16_t* const* r, ptrdiff_t i, int32_t* carry, bool dither) {
    const int shift = kFlat ? 6 : 8, half = 1 << (shift - 1);
    const int32_t s = ColumnSum<kFlat>(r, i);
    int32_t q;
    if (dither) {
        // Dithering carries the remainder forward. Example with shift 8 and carry 0: s = 300 gives
        // q = 1 and carry 44; the next s = 300 gives t = 344, q = 1 and carry 88, so remainders
        // build up until they add a unit.
        const int32_t t = s + *carry;
        q = t >> shift;
        *carry = t - (int32_t)((uint32_t)q << shift);
    } else {
        q = (s + half) >> shift;
    }
    // Only the upper end is limited; the 32-bit sum is not truncated to 16 bits here.
    return (uint8_t)(q > 255 ? 255 : q);
}

// 16-bit output sample: 32-bit arithmetic, low 16 bits stored.
inline int16_t ShortSample(int32_t s, int32_t* carry, bool dither) {
    int32_t q;
    if (dither) {
        const int32_t t = s + *carry;
        // Same carry scheme as TailByte with shift 8, but the quotient keeps only its low 16 bits
        // instead of saturating.
        q = t >> 8;
        *carry = t - (int32_t)((uint32_t)q << 8);
    } else {
        q = (s + 128) >> 8;
    }
    return (int16_t)(uint16_t)(uint32_t)q;
}

// Rounded 8-bit combine for packed rows: the leading whole blocks of 8 samples go through
// LaneRound and the rest through TailByte.
template <bool kFlat>
void CombineByteRounded(const int16_t* const* rows, uint8_t* dst, int32_t* carries, int w, int d, bool dither) {
    const uint16_t* r[5];
    for (int k = 0; k < 5; ++k) r[k] = reinterpret_cast<const uint16_t*>(rows[k]);
    const ptrdiff_t n = (ptrdiff_t)w * d;
    // Blocks run along the interleaved sample index, so a block can split a pixel's channels;
    // fewer than 8 samples all go to the tail.
    const ptrdiff_t nb = n >= 8 ? (n / 8) * 8 : 0;
    for (ptrdiff_t i = 0; i < nb; ++i) dst[i] = LaneRound<kFlat>(r, i);
    // Tail samples of every channel share carries[0].
    for (ptrdiff_t i = nb; i < n; ++i) dst[i] = TailByte<kFlat>(r, i, &carries[0], dither);
}

// Parallel driver body: each band of output rows keeps a ring of five filtered rows. Without
// dithering the bands (at least 8 rows, about four per member; one band for a team of one, which
// also serves filtering in place) go to the members as they ask. With dithering the carries run
// from row to row: the rows are then split statically over the team, each thread keeping its own
// carries, which start at 0 at its first row.
template <typename TIn, typename TRing, typename TOut, class InRow, class OutRow, class RowFn, class CombFn>
bool RunRingParallel(int w, int h, int d, int nThreads, int nCarries, bool dither, InRow inRow, OutRow outRow,
                     RowFn rowFn, CombFn combFn) {
    // Empty images succeed without allocating anything or touching the output.
    if (w <= 0 || h <= 0 || d <= 0) return true;
    const size_t rowLen = (size_t)w * (size_t)d;
    // Each thread slot gets its own five scratch rows and nCarries carries, indexed by the member
    // number t.
    TRing* scratch = new (std::nothrow) TRing[rowLen * 5 * (size_t)nThreads];
    int32_t* carries = new (std::nothrow) int32_t[(size_t)nCarries * (size_t)nThreads];
    if (scratch == nullptr || carries == nullptr) {
        delete[] scratch;
        delete[] carries;
        printf("CSmoothFilter5x5: out of memory for the row rings\n");
        return false;
    }
    // A band needs input rows start - 2 through start + count + 1, so inRow must accept indices
    // outside 0 .. h - 1.
    auto band = [&](int start, int count, int t) {
        if (count > 0) {
            TRing* ring[5];
            for (int k = 0; k < 5; ++k) ring[k] = scratch + rowLen * (5 * (size_t)t + k);
            int32_t* c = carries + (size_t)nCarries * t;
            // Carries restart at 0 for every band, so dithered output depends on where the bands
            // begin.
            for (int k = 0; k < nCarries; ++k) c[k] = 0;
            // Priming fills ring positions 0 .. 3 with rows start - 2 .. start + 1; each output
            // row then adds row r + 2 at position 4.
            for (int k = 0; k < 4; ++k) rowFn(inRow(start - 2 + k), ring[k]);
            for (int r = start; r < start + count; ++r) {
                rowFn(inRow(r + 2), ring[4]);
                combFn((const TRing* const*)ring, outRow(r), c);
                // Rotating the pointers drops the oldest row, and its buffer receives the next row
                // r + 3.
                TRing* old = ring[0];
                ring[0] = ring[1];
                ring[1] = ring[2];
                ring[2] = ring[3];
                ring[3] = ring[4];
                ring[4] = old;
            }
        }
    };
    if (dither) {
        xlqpar::ParallelRegion(nThreads, [&](int tMember, int tTeam) {
            int start = 0, count = 0;
            // The static split gives each member one contiguous range, so its carries flow through
            // that range in row order.
            SplitRows(h, tTeam, tMember, &start, &count);
            band(start, count, tMember);
        });
    } else {
        // With one thread the whole image is one band, giving a single ring pass from top to
        // bottom.
        const int64_t bands = nThreads <= 1 ? 1 : xlqpar::RowBandCount(h, nThreads, 8);
        xlqpar::ParallelForRowBands(nThreads, h, bands, [&](int64_t, int64_t b0, int64_t b1, int t) {
            band((int)b0, (int)(b1 - b0), t);
        });
    }
    delete[] scratch;
    delete[] carries;
    return true;
}

// Output preparation of the drivers that keep a matching output.
template <typename T>
bool PrepareOutput(CBasicImageArray<T>* pOut, int w, int h, int d, bool* pReshaped) {
    *pReshaped = false;
    // An output that already has the right region, channel count and buffer is reused and written
    // within its region; *pReshaped tells the caller whether a new buffer was made.
    if (RegionIs(pOut, w, h) && pOut->m_nDim == d && (pOut->m_pData != nullptr || w == 0 || h == 0)) return true;
    *pReshaped = true;
    return ReshapeImage(pOut, w, h, d, false);
}

template <typename T>
bool InputUsable(const CBasicImageArray<T>* pIn, const void* pOut, const char* who) {
    // pOut is only checked for null here.
    if (pIn == nullptr || pOut == nullptr) {
        printf("%s: missing image\n", who);
        return false;
    }
    // The channel count must be at least 1, and a non-empty region needs data.
    if (RegionW(pIn) < 0 || RegionH(pIn) < 0 || pIn->m_nDim < 1 ||
        (RegionW(pIn) > 0 && RegionH(pIn) > 0 && pIn->m_pData == nullptr)) {
        printf("%s: invalid input image\n", who);
        return false;
    }
    return true;
}

// Copies a temporary into the output region, rows shared over the team.
template <typename T>
void CopyRowsParallel(const CBasicImageArray<T>* pTmp, CBasicImageArray<T>* pOut, int w, int h, int d) {
    // Rows are split into chunks over the team; each row copies w * d samples.
    xlqpar::ParallelForChunked(TeamSize(), 0, h, [&](int64_t r, int) {
        memcpy(ImgRelRow(pOut, (int)r), ImgRelRow(pTmp, (int)r), (size_t)w * (size_t)d * sizeof(T));
    });
}

// Input rows of the drivers that clamp the region row into the image height and then add the
// region's top; the result is clamped into the image as well.
template <typename T>
inline const T* TopPlusClampedRow(const CBasicImageArray<T>* img, int y) {
    // Example: y = -2 with top 10 reads image row 10, while y = h + 1 is clamped to m_nHeight - 1
    // before the top is added.
    return AbsRow(img, img->m_nTop + Clamp(y, 0, img->m_nHeight - 1));
}

bool SmoothImageCommon(const ByteImage* pIn, ByteImage* pOut, bool dither) {
    if (!InputUsable(pIn, pOut, "SmoothImage_opt")) return false;
    const int w = RegionW(pIn), h = RegionH(pIn), d = pIn->m_nDim;
    printf("SmoothFilter1 nDim = %d  %d nWidth = %d %d\n", d, 5, w, h);
    // The output is reshaped before filtering, and members write output rows while others still
    // read input rows, so filtering in place is refused.
    if (pIn == pOut) {
        printf("SmoothImage_opt: input and output must be different images\n");
        return false;
    }
    if (!ReshapeImage(pOut, w, h, d, false)) return false;
    // One carry per channel and thread.
    return RunRingParallel<uint8_t, int16_t, uint8_t>(
        w, h, d, TeamSize(), d, dither, [pIn](int y) { return RoiRelRow(pIn, y); },
        [pOut](int r) { return ImgRelRow(pOut, r); },
        [w, d](const uint8_t* s, int16_t* o) { FilterInterleavedRowByte(s, o, w, d); },
        [w, d, dither](const int16_t* const* ring, uint8_t* o, int32_t* c) {
            CombineInterleavedRowsToByte(ring, o, c, w, d, dither);
        });
}

bool SmoothGrayCommon(const ByteImage* pIn, ByteImage* pOut, bool dither) {
    if (!InputUsable(pIn, pOut, "SmoothGrayImage_opt")) return false;
    const int w = RegionW(pIn), h = RegionH(pIn);
    // In place works with one thread: the single band reads input row r + 2 into the ring before
    // output row r is written, and later reads only go further down.
    const bool inPlace = pIn == pOut;
    // A separate output of another size is reshaped; one of the right size keeps its buffer, which
    // must exist when the region is non-empty.
    if (!inPlace && !RegionIs(pOut, w, h)) {
        if (!ReshapeImage(pOut, w, h, 1, true)) return false;
    } else if (!inPlace && w > 0 && h > 0 && pOut->m_pData == nullptr) {
        printf("SmoothGrayImage_opt: output without buffer\n");
        return false;
    }
    // nb counts the pixels handled in blocks of 8; for example, w = 21 gives 16 block pixels and 5
    // tail pixels.
    const int nb = (w / 8) * 8;
    // One thread in place; otherwise a team of one thread per processor, whatever the caller's
    // team: with dithering each thread's carries start at its first row, so the tail columns
    // follow this split.
    return RunRingParallel<uint8_t, int16_t, uint8_t>(
        w, h, 1, inPlace ? 1 : omp_get_num_procs(), 1, dither, [pIn](int y) { return ImgRelRow(pIn, y); },
        [pOut](int r) { return ImgRelRow(pOut, r); },
        [w](const uint8_t* s, int16_t* o) { FilterGrayRowByte(s, o, w); },
        [w, nb, dither](const int16_t* const* ring, uint8_t* o, int32_t* c) {
            // These unsigned views of the ring serve TailByte; the block part takes the signed
            // rows directly.
            const uint16_t* r[5];
            for (int k = 0; k < 5; ++k) r[k] = reinterpret_cast<const uint16_t*>(ring[k]);
            // Leading blocks of 8 in 16-bit lanes: the sum and the rounding wrap at 65536.
            BinomialCombineLanes(ring, o, nb);
            // Tail pixels use 32-bit sums with saturation and the band's single carry.
            for (int x = nb; x < w; ++x) o[x] = TailByte<false>(r, x, c, dither);
        });
}

// Drivers with an optional temporary: smooth into the temporary (always, or only in place),
// then copy it into the output.
template <typename T, typename TRing, class RowFn, class CombFn>
bool SmoothViaTemp(const CBasicImageArray<T>* pIn, CBasicImageArray<T>* pOut, bool alwaysTemp, bool dither,
                   RowFn rowFn, CombFn combFn, bool* pReshaped) {
    // The input region fixes the size. The run goes through RunRingParallel with one carry per
    // thread, shared by all channels.
    const int w = RegionW(pIn), h = RegionH(pIn), d = pIn->m_nDim;
    const bool inPlace = pIn == pOut;
    if (!inPlace && !PrepareOutput(pOut, w, h, d, pReshaped)) return false;
    CBasicImageArray<T> tmp;
    CBasicImageArray<T>* pTarget = pOut;
    // In place, the output cannot be written while its rows are still being read, so the result
    // goes into tmp first; alwaysTemp forces this on every call.
    if (alwaysTemp || inPlace) {
        // Nothing is written to the output when the temporary cannot be made.
        if (!ReshapeImage(&tmp, w, h, d, false)) {
            printf("CSmoothFilter5x5: no buffer for the temporary image\n");
            return false;
        }
        pTarget = &tmp;
    }
    const bool ok = RunRingParallel<T, TRing, T>(
        w, h, d, TeamSize(), 1, dither, [pIn](int y) { return TopPlusClampedRow(pIn, y); },
        [pTarget](int r) { return ImgRelRow(pTarget, r); }, rowFn, combFn);
    // The copy runs only after a successful filter; tmp is released on every path, even when it
    // was never used.
    if (ok && pTarget == &tmp) CopyRowsParallel(&tmp, pOut, w, h, d);
    ReleaseImage(&tmp);
    return ok;
}

// Serial drivers: one ring of five rows interleaved pixel by pixel (ring position k of pixel x at
// (5x + k) d), carries from 0 through the whole image.
template <typename T, typename TRing, class RowFn, class CombFn>
bool SmoothSerial(const CBasicImageArray<T>* pIn, CBasicImageArray<T>* pOut, int w, int h, int d, RowFn rowFn,
                  CombFn combFn) {
    if (w <= 0 || h <= 0) return true;
    // Ring layout: position k of pixel x, channel j is at (5x + k) d + j, so the row filter writes
    // with step 5d and position k starts at ring + k d.
    TRing* ring = new (std::nothrow) TRing[5 * (size_t)w * (size_t)d];
    int32_t* carries = new (std::nothrow) int32_t[(size_t)d];
    if (ring == nullptr || carries == nullptr) {
        delete[] ring;
        delete[] carries;
        printf("CSmoothFilter5x5: out of memory for the row ring\n");
        return false;
    }
    for (int j = 0; j < d; ++j) carries[j] = 0;
    // pos[k]: ring position of the filtered input row r - 2 + k.
    int pos[5];
    int rowAt[5] = {-1, -1, -1, -1, -1};  // input row held by each ring position
    // fetch returns the position already holding the clamped row, or loads the row into the first
    // position not listed in pos.
    auto fetch = [&](int y) {
        y = Clamp(y, 0, h - 1);
        for (int k = 0; k < 5; ++k)
            if (rowAt[k] == y) return k;
        int free = 0;
        for (int k = 0; k < 5; ++k) {
            bool used = false;
            for (int m = 0; m < 5; ++m)
                if (pos[m] == k) used = true;
            if (!used) {
                free = k;
                break;
            }
        }
        rowFn(RoiRelRow(pIn, y), ring + (size_t)free * d);
        rowAt[free] = y;
        return free;
    };
    for (int r = 0; r < h; ++r) {
        // Positions are first matched to rows already held, so the loads below cannot evict a row
        // this output row still needs.
        for (int k = 0; k < 5; ++k) pos[k] = -1;
        for (int k = 0; k < 5; ++k) {
            // Positions still needed by this output row are protected from reuse.
            const int y = Clamp(r - 2 + k, 0, h - 1);
            int found = -1;
            for (int m = 0; m < 5; ++m)
                if (rowAt[m] == y) found = m;
            pos[k] = found;
        }
        // Example r = 0: rows -2, -1 and 0 clamp to 0 and share one position, and rows 1 and 2
        // take two more. Later rows usually load one new row each.
        for (int k = 0; k < 5; ++k)
            if (pos[k] < 0) pos[k] = fetch(r - 2 + k);
        const TRing* rows[5];
        for (int k = 0; k < 5; ++k) rows[k] = ring + (size_t)pos[k] * d;
        // Carries continue across all rows and columns, one per channel.
        combFn(rows, ImgRelRow(pOut, r), carries);
    }
    delete[] ring;
    delete[] carries;
    return true;
}

}  // namespace

void FilterGrayRowByte(const uint8_t* src, int16_t* dst, int w) {
    // Below 5 pixels the fixed end formulas would overlap, so the general clamped pass is used.
    if (w < 5) {
        RowPass<false>(src, dst, w, 1, 1);
        return;
    }
    // Interior in 16-bit arithmetic (sums at most 4080), ends with the edge pixels repeated.
    dst[0] = (int16_t)(11 * (int)src[0] + 4 * (int)src[1] + (int)src[2]);
    dst[1] = (int16_t)(5 * (int)src[0] + 6 * (int)src[1] + 4 * (int)src[2] + (int)src[3]);
    BinomialRowInterior(src + 2, dst + 2, w - 4);
    // The right end mirrors the left: the last pixel p1 is counted 11 times in the last sum and 5
    // times in the one before.
    const int p1 = src[w - 1], p2 = src[w - 2], p3 = src[w - 3], p4 = src[w - 4];
    dst[w - 2] = (int16_t)(p4 + 4 * p3 + 6 * p2 + 5 * p1);
    dst[w - 1] = (int16_t)(p3 + 4 * p2 + 11 * p1);
}
void FilterInterleavedRowByte(const uint8_t* src, int16_t* dst, int w, int d) { RowPass<false>(src, dst, w, d, d); }

void CombineInterleavedRowsToByte(const int16_t* const* rows, uint8_t* dst, int32_t* carries, int w, int d,
                                  bool dither) {
    const uint16_t* r[5];
    for (int k = 0; k < 5; ++k) r[k] = reinterpret_cast<const uint16_t*>(rows[k]);
    // Lane blocks apply only to 1 or 3 channels and at least 8 pixels. Otherwise every sample is
    // tail, with one carry per channel.
    const int nbPix = ((d == 1 || d == 3) && w >= 8) ? (w / 8) * 8 : 0;
    const ptrdiff_t nb = (ptrdiff_t)nbPix * d;
    for (ptrdiff_t i = 0; i < nb; ++i) dst[i] = LaneRound<false>(r, i);
    for (int x = nbPix; x < w; ++x)
        for (int j = 0; j < d; ++j) {
            const ptrdiff_t i = (ptrdiff_t)x * d + j;
            dst[i] = TailByte<false>(r, i, &carries[j], dither);
        }
}

void CSmoothFilter5x5::FilterRowByte(const uint8_t* src, int16_t* dst, int w, int dstPixelStep, int d) {
    RowPass<false>(src, dst, w, dstPixelStep, d);
}

void CSmoothFilter5x5::CombineRowsToByte(const int16_t* const* rows, uint8_t* dst, int32_t* carries, int w,
                                         int srcPixelStep, int d, bool dither) {
    // srcPixelStep locates each pixel in the interleaved ring rows; the output is packed with step
    // d.
    for (int x = 0; x < w; ++x)
        for (int j = 0; j < d; ++j) {
            const ptrdiff_t i = (ptrdiff_t)x * srcPixelStep + j;
            uint32_t s = 0;
            for (int k = 0; k < 5; ++k) {
                static const uint32_t kw[5] = {1, 4, 6, 4, 1};
                s += kw[k] * (uint16_t)rows[k][i];
            }
            // The sum is cut to 16 bits, and the dithered remainder is kept as its low 8 bits.
            // Example: s = 300 with carry 0 gives q = 1 and carry 44.
            s &= 0xFFFFu;
            uint32_t q;
            if (dither) {
                const uint32_t t = (s + (uint32_t)carries[j]) & 0xFFFFu;
                q = t >> 8;
                carries[j] = (int32_t)(t & 255u);
            } else {
                // Without dithering, (s + 128) >> 8 rounds; for example, s = 25700 gives 100.
                q = ((s + 128u) & 0xFFFFu) >> 8;
            }
            dst[(ptrdiff_t)x * d + j] = (uint8_t)q;
        }
}

void CSmoothFilter5x5::FilterRowShort(const int16_t* src, int32_t* dst, int w, int dstPixelStep, int d) {
    RowPass<false>(src, dst, w, dstPixelStep, d);
}

void CSmoothFilter5x5::CombineRowsToShort(const int32_t* const* rows, int16_t* dst, int32_t* carries, int w,
                                          int srcPixelStep, int d, bool dither) {
    for (int x = 0; x < w; ++x)
        for (int j = 0; j < d; ++j) {
            const ptrdiff_t i = (ptrdiff_t)x * srcPixelStep + j;
            // Unsigned arithmetic lets the 32-bit sum wrap instead of overflowing before
            // ShortSample divides by 256.
            const int32_t s = (int32_t)((uint32_t)rows[0][i] + 4u * (uint32_t)rows[1][i] + 6u * (uint32_t)rows[2][i] +
                                        4u * (uint32_t)rows[3][i] + (uint32_t)rows[4][i]);
            dst[(ptrdiff_t)x * d + j] = ShortSample(s, &carries[j], dither);
        }
}

void CSmoothFilter5x5::FilterRowByte_NEON(const uint8_t* src, int16_t* dst, int w, int d) {
    RowPass<false>(src, dst, w, d, d);
}
void CSmoothFilter5x5::CombineRowsToByteRounded(const int16_t* const* rows, uint8_t* dst, int32_t* carries, int w,
                                                int d, bool dither) {
    CombineByteRounded<false>(rows, dst, carries, w, d, dither);
}
void CSmoothFilter5x5::FilterRowByteFlat_NEON(const uint8_t* src, int16_t* dst, int w, int d) {
    RowPass<true>(src, dst, w, d, d);
}
void CSmoothFilter5x5::CombineRowsFlatToByteRounded(const int16_t* const* rows, uint8_t* dst, int32_t* carries,
                                                    int w, int d, bool dither) {
    CombineByteRounded<true>(rows, dst, carries, w, d, dither);
}
void CSmoothFilter5x5::FilterRowShort_NEON(const int16_t* src, int32_t* dst, int w, int d) {
    RowPass<false>(src, dst, w, d, d);
}
void CSmoothFilter5x5::CombineRowsToShortRounded(const int32_t* const* rows, int16_t* dst, int32_t* carries, int w,
                                                 int d, bool dither) {
    const ptrdiff_t n = (ptrdiff_t)w * d;
    // Samples before the last multiple of 4 are rounded, and the rest are dithered through
    // carries[0]. For n = 10, samples 0 .. 7 are rounded and 8 and 9 are dithered.
    const ptrdiff_t nb = n >= 4 ? (n / 4) * 4 : 0;
    for (ptrdiff_t i = 0; i < n; ++i) {
        const int32_t s = (int32_t)((uint32_t)rows[0][i] + 4u * (uint32_t)rows[1][i] + 6u * (uint32_t)rows[2][i] +
                                    4u * (uint32_t)rows[3][i] + (uint32_t)rows[4][i]);
        dst[i] = ShortSample(s, &carries[0], i < nb ? false : dither);
    }
}

bool CSmoothFilter5x5::SmoothImage_opt(const ByteImage* pIn, ByteImage* pOut, bool dither) {
    return SmoothImageCommon(pIn, pOut, dither);
}
bool Smooth5x5Image_opt(const CBasicImageArray<unsigned char>* pIn, CBasicImageArray<unsigned char>* pOut,
                        bool dither) {
    return SmoothImageCommon(pIn, pOut, dither);
}
bool CSmoothFilter5x5::SmoothGrayImage_opt(const ByteImage* pIn, ByteImage* pOut, bool dither) {
    return SmoothGrayCommon(pIn, pOut, dither);
}
bool Smooth5x5GrayImage_opt(const CBasicImageArray<unsigned char>* pIn, CBasicImageArray<unsigned char>* pOut,
                            bool dither) {
    return SmoothGrayCommon(pIn, pOut, dither);
}

bool CSmoothFilter5x5::SmoothByteImage(const ByteImage* pIn, ByteImage* pOut, bool dither) {
    if (!InputUsable(pIn, pOut, "SmoothByteImage")) return false;
    const int w = RegionW(pIn), h = RegionH(pIn), d = pIn->m_nDim;
    // The serial driver handles at most 3 channels; more are refused before the output is touched.
    if (d > 3) {
        printf("SmoothByteImage: %d channels, at most 3 are handled\n", d);
        return false;
    }
    bool reshaped = false;
    // The input's region sets the size, and the output either keeps a matching buffer or is
    // reshaped.
    if (pIn != pOut && !PrepareOutput(pOut, w, h, d, &reshaped)) return false;
    return SmoothSerial<uint8_t, int16_t>(
        pIn, pOut, w, h, d,
        [this, w, d](const uint8_t* s, int16_t* o) { FilterRowByte(s, o, w, 5 * d, d); },
        [this, w, d, dither](const int16_t* const* rows, uint8_t* o, int32_t* c) {
            CombineRowsToByte(rows, o, c, w, 5 * d, d, dither);
        });
}

bool CSmoothFilter5x5::SmoothByteImage_opt(const ByteImage* pIn, ByteImage* pOut, bool dither) {
    if (!InputUsable(pIn, pOut, "SmoothByteImage_opt")) return false;
    const int w = RegionW(pIn), d = pIn->m_nDim;
    bool reshaped = false;
    // Always goes through a temporary, so output rows are written only after every row has been
    // filtered.
    return SmoothViaTemp<uint8_t, int16_t>(
        pIn, pOut, true, dither, [this, w, d](const uint8_t* s, int16_t* o) { FilterRowByte_NEON(s, o, w, d); },
        [this, w, d, dither](const int16_t* const* ring, uint8_t* o, int32_t* c) {
            CombineRowsToByteRounded(ring, o, c, w, d, dither);
        },
        &reshaped);
}

bool CSmoothFilter5x5::SmoothGrayImageFlat_opt(const ByteImage* pIn, ByteImage* pOut, bool dither) {
    if (!InputUsable(pIn, pOut, "SmoothGrayImageFlat_opt")) return false;
    const int w = RegionW(pIn), d = pIn->m_nDim;
    bool reshaped = false;
    // Flat kernel; a temporary is used only when filtering in place.
    return SmoothViaTemp<uint8_t, int16_t>(
        pIn, pOut, false, dither, [this, w, d](const uint8_t* s, int16_t* o) { FilterRowByteFlat_NEON(s, o, w, d); },
        [this, w, d, dither](const int16_t* const* ring, uint8_t* o, int32_t* c) {
            CombineRowsFlatToByteRounded(ring, o, c, w, d, dither);
        },
        &reshaped);
}

bool CSmoothFilter5x5::SmoothShortImage(const CMultiChannelImage* pIn, CMultiChannelImage* pOut, bool dither) {
    if (!InputUsable(pIn, pOut, "SmoothShortImage")) return false;
    const int w = RegionW(pIn), h = RegionH(pIn), d = pIn->m_nDim;
    if (d > 3) {
        printf("SmoothShortImage: %d channels, at most 3 are handled\n", d);
        return false;
    }
    bool reshaped = false;
    if (pIn != pOut) {
        if (!PrepareOutput(pOut, w, h, d, &reshaped)) return false;
        // A newly shaped 16-bit output is marked as an 8-bit range of 0 .. 255; a reused output
        // keeps its range fields.
        if (reshaped) {
            pOut->m_nMaxValue = 255;
            pOut->m_nMinValue = 0;
            pOut->m_nBitDepth = 8;
        }
    }
    return SmoothSerial<int16_t, int32_t>(
        pIn, pOut, w, h, d,
        [this, w, d](const int16_t* s, int32_t* o) { FilterRowShort(s, o, w, 5 * d, d); },
        [this, w, d, dither](const int32_t* const* rows, int16_t* o, int32_t* c) {
            CombineRowsToShort(rows, o, c, w, 5 * d, d, dither);
        });
}

bool CSmoothFilter5x5::SmoothMultiChannelImage_opt(const CMultiChannelImage* pIn, CMultiChannelImage* pOut,
                                                   bool dither) {
    if (!InputUsable(pIn, pOut, "SmoothMultiChannelImage_opt")) return false;
    const int w = RegionW(pIn), d = pIn->m_nDim;
    bool reshaped = false;
    // Rounded 16-bit combine; one carry per thread covers all channels.
    return SmoothViaTemp<int16_t, int32_t>(
        pIn, pOut, false, dither, [this, w, d](const int16_t* s, int32_t* o) { FilterRowShort_NEON(s, o, w, d); },
        [this, w, d, dither](const int32_t* const* ring, int16_t* o, int32_t* c) {
            CombineRowsToShortRounded(ring, o, c, w, d, dither);
        },
        &reshaped);
}
