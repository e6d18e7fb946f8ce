/*
 * Implements the sharpness-check filter. CheckSharpnessRect sums a thresholded five-tap gradient
 * energy over a rectangle of a YUV 4:2:0 image's luma. The map methods write per-pixel gradient,
 * second-derivative, gradient-sum and blurred-gradient bytes. Every five-tap path keeps a ring of
 * five row-pass results: it fills four rows, then for each output row adds the row two below, runs
 * the column pass over the ring and rotates the ring by one. The parallel paths give each team
 * member its own five ring slots, indexed by member number, and split the rows into bands that
 * each fill their own ring.
 */
#include "fuse/filters/CheckSharpnessFilter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/filters/Convolution.h"
#include "fuse/filters/FilterImageUtil.h"
#include "fuse/filters/GradientKernels.h"
#include "fuse/core/ParallelFor.h"

using namespace xlqfilt;

CCheckSharpnessFilter::CCheckSharpnessFilter() {
    SetInstanceName("CCheckSharpnessFilter");
    CCheckSharpnessFilter::InitParamList();
}

void CCheckSharpnessFilter::CreateFilter() { SetClassName("CCheckSharpnessFilter"); }

void CCheckSharpnessFilter::InitParamList() {
    m_ParamList.Add("bDebugEnable", &bDebugEnable, 0, 1);
    bDebugEnable = 0;
}

namespace {

typedef CBasicImageArray<unsigned char> ByteImage;

// Rows of one band of the sharpness sum (a band starts its ring of gradient rows afresh).
constexpr int kSharpnessBandRows = 32;

// Accepts an empty region without data. Otherwise data must exist and the channel count must lie
// in 1..6; dst is only checked for null here.
bool MapSourceUsable(const ByteImage* src, const ByteImage* dst, const char* who) {
    if (src == nullptr || dst == nullptr) {
        printf("%s: missing image\n", who);
        return false;
    }
    const int w = RegionW(src), h = RegionH(src);
    if (w < 0 || h < 0 || (w > 0 && h > 0 && src->m_pData == nullptr) || src->m_nDim < 1 || src->m_nDim > 6) {
        printf("%s: invalid source\n", who);
        return false;
    }
    return true;
}

// The map destination: W x H, one channel, new buffers counted. A new buffer starts all 0, so
// that the two-pixel frame the operators do not reach is defined; a map written over its source
// keeps the source's buffer, and its frame keeps the bytes the buffer held.
bool PrepareMap(const ByteImage* src, ByteImage* dst, int w, int h, bool allowInPlace, const char* who) {
    if (dst == src && !allowInPlace) {
        printf("%s: the map cannot be written over its source\n", who);
        return false;
    }
    // The buffer address is noted only when writing in place, so that a reshape keeping the
    // source's buffer can be told apart from one that supplies a new buffer.
    const uint8_t* before = dst == src ? dst->m_pData : nullptr;
    if (!ReshapeImage(dst, w, h, 1, true)) return false;
    // Zeroing is skipped only when the map reuses its source's buffer, where the frame keeps
    // whatever bytes it held.
    if (w > 0 && h > 0 && (dst != src || dst->m_pData != before)) memset(dst->m_pData, 0, (size_t)w * (size_t)h);
    return true;
}

// Serial five-tap map: ring of five row-pass results, rows 2 .. H - 3 written from column 2. The
// map may be written over its source: the source's region is then read from a compact copy taken
// before the map is laid out in the buffer.
template <class RowPass, class ColPass>
bool SerialMap(const ByteImage* src, ByteImage* dst, RowPass rowPass, ColPass colPass, const char* who) {
    const int w = RegionW(src), h = RegionH(src), n = src->m_nDim;
    const size_t rowBytes = (size_t)w * (size_t)n;
    uint8_t* copy = nullptr;
    // The copy is taken only when the map overwrites its source and the region is large enough for
    // any output row to be computed.
    if (dst == src && w > 4 && h > 4) {
        copy = new (std::nothrow) uint8_t[rowBytes * (size_t)h];
        if (copy == nullptr) {
            printf("%s: out of memory for the copy of the source\n", who);
            return false;
        }
        for (int y = 0; y < h; ++y) memcpy(copy + rowBytes * (size_t)y, AbsRow(src, src->m_nTop + y), rowBytes);
    }
    const int top = src->m_nTop;
    auto srcRow = [&](int y) -> const uint8_t* {
        return copy != nullptr ? copy + rowBytes * (size_t)y : AbsRow(src, top + y);
    };
    if (!PrepareMap(src, dst, w, h, true, who)) {
        delete[] copy;
        return false;
    }
    // With a side of 4 or less no row has two neighbours on each side, so only the prepared,
    // zeroed map is returned. The copy is not freed on this path.
    if (h <= 4 || w <= 4) return true;
    // Each ring slot holds two int16 values per sample of a row.
    const size_t slot = 2 * (size_t)w * (size_t)n;
    int16_t* scratch = new (std::nothrow) int16_t[5 * slot];
    if (scratch == nullptr) {
        delete[] copy;
        printf("%s: out of memory for the row ring\n", who);
        return false;
    }
    int16_t* r[5];
    for (int k = 0; k < 5; ++k) r[k] = scratch + slot * k;
    // Rows 0..3 fill the first four slots. Each output row y then adds row y + 2, so the ring
    // always holds rows y - 2 .. y + 2.
    for (int k = 0; k < 4; ++k) rowPass(srcRow(k), r[k]);
    for (int y = 2; y <= h - 3; ++y) {
        rowPass(srcRow(y + 2), r[4]);
        const GradientRowRing ring = {r[0], r[1], r[2], r[3], r[4]};
        colPass(&ring, AbsRow(dst, dst->m_nTop + y) + 2);
        // Rotating the pointers reuses the oldest slot for the next row without copying any data.
        int16_t* old = r[0];
        r[0] = r[1];
        r[1] = r[2];
        r[2] = r[3];
        r[3] = r[4];
        r[4] = old;
    }
    delete[] scratch;
    delete[] copy;
    return true;
}

}  // namespace

bool CCheckSharpnessFilter::CheckSharpnessRect(const CYUV420Image* image, int threshold, double* sharpness,
                                               int left, int top, int rightMargin, int bottomMargin) {
    if (image == nullptr || sharpness == nullptr || image->m_pY == nullptr) {
        printf("CheckSharpnessRect: missing image\n");
        return false;
    }
    const int W = image->m_nRight - image->m_nLeft, H = image->m_nBottom - image->m_nTop;
    if (W <= 0 || H <= 0) {
        printf("CheckSharpness Rect is too small [%d,%d,%d,%d]\n", 0, 0, 0, 0);
        return false;
    }
    // The left and top edges are clamped into the image. The right and bottom are taken in 64
    // bits, so that extreme margins cannot overflow before clamping to 0..W and 0..H.
    const int L = Clamp(left, 0, W - 1), T = Clamp(top, 0, H - 1);
    const int64_t r64 = (int64_t)W - rightMargin, b64 = (int64_t)H - bottomMargin;
    const int R = r64 < 0 ? 0 : (r64 > W ? W : (int)r64);
    const int B = b64 < 0 ? 0 : (b64 > H ? H : (int)b64);
    // The rectangle must span at least 128 columns and 128 rows. This also keeps rw - 4 and rows
    // positive below.
    if (R - L <= 127 || B - T <= 127) {
        printf("CheckSharpness Rect is too small [%d,%d,%d,%d]\n", L, T, R, B);
        return false;
    }
    const int rw = R - L;
    if (bDebugEnable != 0) {
        const int mw = rw - 4, mh = B - T - 4;
        if (!RegionIs(&m_SharpnessMap, mw, mh) || m_SharpnessMap.m_pData == nullptr) {
            m_SharpnessMap.m_nMaxValue = 255;
            m_SharpnessMap.m_nMinValue = 0;
            m_SharpnessMap.m_nBitDepth = 8;
            if (!ReshapeImage(&m_SharpnessMap, mw, mh, 1, false)) {
                printf("CheckSharpnessRect: out of memory for the sharpness map\n");
                return false;
            }
        }
    }
    const int team = TeamSize();
    const int rows = B - T - 4;
    // The sum is taken over bands of a fixed number of rows, whatever the team: each band's
    // total is kept apart and the totals are added in band order, so the result does not depend
    // on the team or on which member ran which band.
    const int64_t bands = rows > 0 ? ((int64_t)rows + kSharpnessBandRows - 1) / kSharpnessBandRows : 0;
    // A ring slot covers the rw - 4 columns of the row pass, two int16 per column.
    const size_t slot = 2 * (size_t)(rw - 4);
    int16_t* scratch = new (std::nothrow) int16_t[5 * slot * (size_t)team];
    double* acc = new (std::nothrow) double[(size_t)(bands > 0 ? bands : 1)];
    if (scratch == nullptr || acc == nullptr) {
        delete[] scratch;
        delete[] acc;
        printf("CheckSharpnessRect: out of memory for the row rings\n");
        return false;
    }
    for (int64_t b = 0; b < bands; ++b) acc[b] = 0.0;
    // Rows are clamped to the image's full height, so rows the margins leave out are still read
    // near the rectangle, and the picture's edge rows repeat beyond it.
    auto srcRow = [image, L](int y) {
        const int r = Clamp(image->m_nTop + y, 0, image->m_nHeight - 1);
        return image->m_pY + (ptrdiff_t)r * image->m_nYStride + image->m_nLeft + L;
    };
    // Bands are handed out one at a time. Each call uses member t's five slots and writes only
    // acc[band], so no two calls share a slot or a total.
    xlqpar::ParallelForDynamic(team, 0, bands, 1, [&](int64_t band, int t) {
        const int start = (int)band * kSharpnessBandRows;
        const int count = std::min(kSharpnessBandRows, rows - start);
        {
            int16_t* r[5];
            for (int k = 0; k < 5; ++k) r[k] = scratch + slot * (5 * (size_t)t + k);
            // The band's first output row is T + 2 + start; rows y0 - 2 .. y0 + 1 fill the ring
            // before the first output row is summed.
            const int y0 = T + 2 + start;
            for (int k = 0; k < 4; ++k) GradientRow5Tap(srcRow(y0 - 2 + k), r[k], rw);
            for (int y = y0; y < y0 + count; ++y) {
                GradientRow5Tap(srcRow(y + 2), r[4], rw);
                const GradientRowRing ring = {r[0], r[1], r[2], r[3], r[4]};
                SharpnessEnergyColumn5Tap(&ring, rw, threshold, &acc[band]);
                int16_t* old = r[0];
                r[0] = r[1];
                r[1] = r[2];
                r[2] = r[3];
                r[3] = r[4];
                r[4] = old;
            }
        }
    });
    // Adding the totals in band order fixes the rounding of the double sum.
    double total = 0.0;
    for (int64_t b = 0; b < bands; ++b) total += acc[b];
    *sharpness = total;
    delete[] scratch;
    delete[] acc;
    return true;
}

bool CCheckSharpnessFilter::Gradient5Tap(const ByteImage* src, ByteImage* dst, const int* thresholds, int weight) {
    if (!MapSourceUsable(src, dst, "Gradient5Tap")) return false;
    const int w = RegionW(src), n = src->m_nDim;
    // The serial path permits writing the map over its source; the thresholds and weight go to the
    // column pass unchanged.
    return SerialMap(
        src, dst, [w, n](const uint8_t* row, int16_t* out) { GradientRow5TapPairs(row, out, w, n); },
        [w, n, thresholds, weight](const GradientRowRing* ring, uint8_t* out) {
            GradientColumn5Tap(ring, out, w, thresholds, weight, n);
        },
        "Gradient5Tap");
}

bool CCheckSharpnessFilter::SecondDerivative5Tap(const ByteImage* src, ByteImage* dst, const int* thresholds,
                                                 int weight) {
    if (!MapSourceUsable(src, dst, "SecondDerivative5Tap")) return false;
    // Unlike the gradient map, this map refuses a null threshold table before any buffer is
    // touched.
    if (thresholds == nullptr) {
        printf("SecondDerivative5Tap: no thresholds\n");
        return false;
    }
    const int w = RegionW(src), n = src->m_nDim;
    return SerialMap(
        src, dst, [w, n](const uint8_t* row, int16_t* out) { SecondDerivativeRow5Tap(row, out, w, n); },
        [w, n, thresholds, weight](const GradientRowRing* ring, uint8_t* out) {
            SecondDerivativeColumn5Tap(ring, out, w, thresholds, weight, n);
        },
        "SecondDerivative5Tap");
}

bool CCheckSharpnessFilter::GradientSum5Tap_opt(const ByteImage* src, ByteImage* dst, const void* context) {
    const char* who = "GradientSum5Tap_opt";
    if (!MapSourceUsable(src, dst, who)) return false;
    const int w = RegionW(src), h = RegionH(src), n = src->m_nDim;
    // Bands of rows run at the same time: a map over its own source would overwrite rows that
    // another band still reads.
    if (!PrepareMap(src, dst, w, h, false, who)) return false;
    // As in the serial path, a side of 4 or less leaves only the zeroed map.
    if (h <= 4 || w <= 4) return true;
    const int team = TeamSize();
    const size_t slot = 2 * (size_t)w * (size_t)n;
    int16_t* scratch = new (std::nothrow) int16_t[5 * slot * (size_t)team];
    if (scratch == nullptr) {
        printf("%s: out of memory for the row rings\n", who);
        return false;
    }
    // Bands handed out on demand, each with at least 8 rows (a band starts its ring with 4 rows).
    const int64_t bands = xlqpar::RowBandCount(h - 4, team, 8);
    // Each band covers map rows b0..b1 - 1 of the h - 4 inner rows and writes image rows 2 + b0 ..
    // 2 + b1 - 1, from column 2.
    xlqpar::ParallelForRowBands(team, h - 4, bands, [&](int64_t, int64_t b0, int64_t b1, int t) {
        const int start = (int)b0, count = (int)(b1 - b0);
        {
            int16_t* r[5];
            for (int k = 0; k < 5; ++k) r[k] = scratch + slot * (5 * (size_t)t + k);
            const int y0 = 2 + start;
            // A band reads two source rows above and below its own rows, overlapping its
            // neighbours' rows; this is why writing in place is refused above.
            for (int k = 0; k < 4; ++k) GradientRow5TapPlanar(AbsRow(src, src->m_nTop + y0 - 2 + k), r[k], w, n);
            for (int y = y0; y < y0 + count; ++y) {
                GradientRow5TapPlanar(AbsRow(src, src->m_nTop + y + 2), r[4], w, n);
                const GradientRowRing ring = {r[0], r[1], r[2], r[3], r[4]};
                // context is passed through untouched to the column pass.
                GradientColumn5TapPlanar(&ring, AbsRow(dst, dst->m_nTop + y) + 2, w, context, n);
                int16_t* old = r[0];
                r[0] = r[1];
                r[1] = r[2];
                r[2] = r[3];
                r[3] = r[4];
                r[4] = old;
            }
        }
    });
    delete[] scratch;
    return true;
}

bool CCheckSharpnessFilter::BlurredGradientMagnitude(const ByteImage* src, ByteImage* dst) {
    const char* who = "BlurredGradientMagnitude";
    if (!MapSourceUsable(src, dst, who)) return false;
    const int w = RegionW(src), h = RegionH(src);
    // The binomial taps sum to 16.
    static const ConvKernel5 kBinomial = {{1, 4, 6, 4, 1}};
    CGrayImage smooth;
    if (!ConvolveSeparable5TapByte_opt(src, &smooth, &kBinomial, 4, &kBinomial, 4, 2)) {
        ReleaseImage(&smooth);
        return false;
    }
    // Every output byte comes from the smoothed copy, so the map may be written over its source.
    if (!ReshapeImage(dst, w, h, 1, true)) {
        ReleaseImage(&smooth);
        return false;
    }
    const CGrayImage* s = &smooth;
    // Rows above the first and below the last are clamped to the edge rows of the smoothed copy,
    // so every row of the map is written.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 1, [&](int64_t y_, int) {
        const int y = (int)y_;
        BlurGradientRow(AbsRow(s, Clamp(y - 1, 0, h - 1)), AbsRow(s, y), AbsRow(s, Clamp(y + 1, 0, h - 1)),
                        AbsRow(dst, dst->m_nTop + y), w);
    });
    // The smoothed copy is released on every path that created it, including the refused reshape
    // above.
    ReleaseImage(&smooth);
    return true;
}
