/*
 * Colour-pass kernels that histogram 8-bit grey and scaled 16-bit luma levels, pack luma and
 * chroma into YUV triples, convert YCbCr to BGR in place with a value plane and optional
 * histograms, tone-map through HSV with a saturation gain and an optional masked portrait curve,
 * blend a portrait image over the tone image, and add high frequencies back into 8-bit Y and UV
 * planes. Each public function checks its images, allocates its outputs, then runs a row kernel
 * over all rows through xlqpar parallel loops, mostly in chunks of 8 rows. Histogram passes give
 * every team member its own bins and add them into the caller's array under a mutex. Scales of 64
 * and 1 and the packed layouts are sent to fixed-constant row bodies; every other case takes the
 * general body.
 */
#include <omp.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "fuse/fusion/Hsv.h"
#include "fuse/tone/ColourPass.h"
#include "fuse/tone/ToneInternal.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ParallelFor.h"

namespace {
// v / s truncated toward zero (0 for s = 0); the two scales of the passes take a division by a
// constant (a multiply and shifts) in place of the integer divider.
inline int32_t DivS(int32_t v, int32_t s) { return s == 64 ? v / 64 : (s == 1 ? v : (s == 0 ? 0 : v / s)); }
inline uint8_t Clamp255(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }
template <typename T>
bool Covers(const CBasicImageArray<T>& img, int32_t w, int32_t h, int32_t dim) {
    // Accepts a larger image: only data, at least dim channels and a region of at least w by h are
    // required.
    return img.m_pData != nullptr && img.m_nDim >= dim && RegionW(img) >= w && RegionH(img) >= h;
}
}  // namespace

// Counts channel 0 of every pixel (samples dim apart) into 256 bins; the bins are zeroed even when
// the image has no data.
void CountGrayHist256(const CBasicImageArray<unsigned char>& img, int32_t hist[256]) {
    memset(hist, 0, 256 * sizeof(int32_t));
    if (img.m_pData == nullptr) return;
    const int32_t W = RegionW(img), H = RegionH(img), dim = img.m_nDim;
    std::mutex merge;
    // Four members, each with its own 256 local bins; rows are handed out dynamically in chunks
    // sized by BalancedChunk.
    xlqpar::ParallelRegion(4, [&](int, int team) {
        int32_t local[256] = {0};
        xlqpar::TeamLoopDynamic(0, H, xlqpar::BalancedChunk(H, team), [&](int64_t y) {
            const unsigned char* r = img.GetRow((int32_t)y);
            for (int32_t x = 0; x < W; ++x) ++local[r[(size_t)x * dim]];
        });
        // Integer counts: the order the members add in does not matter.
        std::lock_guard<std::mutex> lock(merge);
        for (int k = 0; k < 256; ++k) hist[k] += local[k];
    });
}

// Bins luma levels (sample / s, truncated toward zero) into n = max - min + 1 bins, clamped at
// both ends.
void CountLevelHist(const CMultiChannelImage& fusedYLF, int32_t s, int32_t nMinLowLevel, int32_t nMaxHighLevel,
                    int32_t* hist) {
    const int32_t n = nMaxHighLevel - nMinLowLevel + 1;
    // With n < 1 or no array, hist is left untouched, not zeroed.
    if (n < 1 || hist == nullptr) return;
    memset(hist, 0, (size_t)n * sizeof(int32_t));
    if (fusedYLF.m_pData == nullptr) return;
    const int32_t W = RegionW(fusedYLF), H = RegionH(fusedYLF), dim = fusedYLF.m_nDim;
    std::mutex merge;
    xlqpar::ParallelRegion(4, [&](int, int) {
        std::vector<int32_t> local((size_t)n, 0);
        xlqpar::TeamLoopDynamic(0, H, 8, [&](int64_t y_) {
            const int32_t y = (int32_t)y_;
            const short* r = fusedYLF.GetRow(y);
            for (int32_t x = 0; x < W; ++x) {
                const int32_t level = DivS(r[(size_t)x * dim], s);
                // Example min 16, max 235, s 64: sample 3000 gives level 46, bin 30; sample -100
                // gives level -1, bin 0; level 300 gives bin 219, the last.
                const int32_t bin = level < nMinLowLevel ? 0 : (level < nMaxHighLevel ? level : nMaxHighLevel) - nMinLowLevel;
                ++local[bin];
            }
        });
        std::lock_guard<std::mutex> lock(merge);
        for (int32_t k = 0; k < n; ++k) hist[k] += local[k];
    });
}

namespace {
// One row of PackYUV16: luma samples yDim apart, chroma pairs cDim apart, into (Y, C1, C2) triples.
inline void PackRowBody(const short* __restrict py, int32_t yDim, const short* __restrict pc, int32_t cDim, int32_t W,
                        short* __restrict o) {
    for (int32_t x = 0; x < W; ++x) {
        o[3 * x] = py[(size_t)x * yDim];
        o[3 * x + 1] = pc[(size_t)x * cDim];
        o[3 * x + 2] = pc[(size_t)x * cDim + 1];
    }
}
// The planar luma and interleaved chroma of the pyramid, with the layout known when compiling.
XLQ_TONE_AVX2_CLONE void PackRowPlanes(const short* py, const short* pc, int32_t W, short* o) {
    PackRowBody(py, 1, pc, 2, W, o);
}
}  // namespace

bool PackYUV16(const CMultiChannelImage& fusedYLF, const CMultiChannelImage& fusedUVLF, CMultiChannelImage& out) {
    const int32_t W = RegionW(fusedYLF), H = RegionH(fusedYLF);
    // Output size follows the luma region; chroma must cover it and hold at least two channels.
    if (fusedYLF.m_pData == nullptr || !Covers(fusedUVLF, W, H, 2)) {
        printf("PackYUV16: chroma missing or smaller than the luma\n");
        return false;
    }
    if (!out.Allocate(W, H, 3)) return false;
    const int32_t yDim = fusedYLF.m_nDim, cDim = fusedUVLF.m_nDim;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        // Planar luma with interleaved chroma pairs goes through the fixed-stride clone; other
        // strides give the same triples through the general body.
        if (yDim == 1 && cDim == 2)
            PackRowPlanes(fusedYLF.GetRow(y), fusedUVLF.GetRow(y), W, out.GetRow(y));
        else
            PackRowBody(fusedYLF.GetRow(y), yDim, fusedUVLF.GetRow(y), cDim, W, out.GetRow(y));
    });
    return true;
}

namespace {
// Q11 full-range conversion of one pixel (the one formula of the pixel and the row forms). The
// results saturate to the int16 range: fused luma overshoots the 8-bit range and a saturated
// chroma adds to it, and a plain 16-bit store would wrap a bright blue into a dark one.
inline void YccToBgr(int32_t Y, int32_t Cb, int32_t Cr, int32_t s, int16_t* b, int16_t* g, int16_t* r) {
    // 128 * s is neutral chroma at sample scale s; 2048 is 1.0 in Q11. Example s 1, Y 100, Cb Cr
    // 128: u and t are 0, so b, g and r are all 100. The right shifts of negative sums round
    // toward minus infinity.
    const int32_t u = Cr - 128 * s, t = Cb - 128 * s;
    const int32_t A = 2048 * Y + 3629 * t;
    *b = xlqfilt::SaturateShort(A >> 11);
    *g = xlqfilt::SaturateShort((A - 1463 * u - 4334 * t) >> 11);
    *r = xlqfilt::SaturateShort((2048 * Y + 2871 * u) >> 11);
}
}  // namespace

void YCbCrToBGRPixel(const int16_t ycc[3], int32_t bUVOrder, int32_t s, int16_t bgr[3]) {
    // A nonzero bUVOrder reads Cb from ycc[2] and Cr from ycc[1].
    YccToBgr(ycc[0], bUVOrder ? ycc[2] : ycc[1], bUVOrder ? ycc[1] : ycc[2], s, &bgr[0], &bgr[1], &bgr[2]);
}

namespace {
// One row of the conversion in place and its value plane; kS is the sample scale when it is known
// when compiling (the quotient then has a lane form), 0 for any scale s.
template <int32_t kS>
inline void YccRowBody(short* __restrict p, int32_t dim, int32_t W, int32_t bUVOrder, int32_t s,
                       short* __restrict pv) {
    const int32_t cbAt = bUVOrder ? 2 : 1, crAt = bUVOrder ? 1 : 2;
    for (int32_t x = 0; x < W; ++x) {
        // The pixel's three channels are overwritten with b, g, r; YccToBgr reads all three into
        // locals first, so no input is lost.
        short* px = p + (size_t)x * dim;
        int16_t b, g, r;
        YccToBgr(px[0], px[cbAt], px[crAt], s, &b, &g, &r);
        px[0] = b;
        px[1] = g;
        px[2] = r;
        // The value plane holds max(b, g, r) at unit scale, truncated toward zero: with s 64, a
        // max of 6400 stores 100.
        int32_t m = b > g ? b : g;
        m = m > r ? m : r;
        pv[x] = (int16_t)(kS != 0 ? m / kS : DivS(m, s));
    }
}
XLQ_TONE_AVX2_CLONE void YccRow64(short* p, int32_t dim, int32_t W, int32_t bUVOrder, short* pv) {
    // Both branches compute the same; the dim == 3 branch lets the stride be a constant.
    if (dim == 3)
        YccRowBody<64>(p, 3, W, bUVOrder, 64, pv);
    else
        YccRowBody<64>(p, dim, W, bUVOrder, 64, pv);
}
XLQ_TONE_AVX2_CLONE void YccRow1(short* p, int32_t dim, int32_t W, int32_t bUVOrder, short* pv) {
    if (dim == 3)
        YccRowBody<1>(p, 3, W, bUVOrder, 1, pv);
    else
        YccRowBody<1>(p, dim, W, bUVOrder, 1, pv);
}

// Clamps the bin into 0..n - 1: with n 220, level -5 goes to bin 0 and level 400 to bin 219.
inline void AddToHist(int32_t* hist, int32_t n, int32_t level) {
    int32_t b = level;
    b = b < 0 ? 0 : (b > n - 1 ? n - 1 : b);
    ++hist[b];
}

bool ConvertRows(CMultiChannelImage& c, CMultiChannelImage& v, int32_t bUVOrder, int32_t s, int32_t* histY,
                 int32_t* histV, int32_t minLow, int32_t n) {
    if (c.m_pData == nullptr || c.m_nDim < 3) {
        printf("YCbCrToBGRValue: colour image missing or not three channels\n");
        return false;
    }
    const int32_t W = RegionW(c), H = RegionH(c), dim = c.m_nDim;
    if (!v.Allocate(W, H, 1)) return false;
    // Histograms are kept only with both arrays and n >= 1; otherwise the call only converts.
    const bool hist = histY != nullptr && histV != nullptr && n >= 1;
    if (hist) {
        memset(histY, 0, (size_t)n * sizeof(int32_t));
        memset(histV, 0, (size_t)n * sizeof(int32_t));
    }
    // With histograms the team is four members, each holding two n-bin locals; without, one member
    // per processor reported by OpenMP.
    const int32_t team = hist ? 4 : omp_get_num_procs();
    std::mutex merge;
    xlqpar::ParallelRegion(team, [&](int, int) {
        // Empty locals when no histogram is kept, so the no-histogram path allocates no bins.
        std::vector<int32_t> ly(hist ? (size_t)n : 0, 0), lv(hist ? (size_t)n : 0, 0);
        xlqpar::TeamLoopDynamic(0, H, 8, [&](int64_t y_) {
            const int32_t y = (int32_t)y_;
            short* p = c.GetRow(y);
            short* pv = v.GetRow(y);
            // The luma histogram reads the row before the conversion overwrites it.
            if (hist)
                for (int32_t x = 0; x < W; ++x) AddToHist(ly.data(), n, DivS(p[(size_t)x * dim], s) - minLow);
            if (s == 64)
                YccRow64(p, dim, W, bUVOrder, pv);
            else if (s == 1)
                YccRow1(p, dim, W, bUVOrder, pv);
            else
                YccRowBody<0>(p, dim, W, bUVOrder, s, pv);
            // The value plane is already divided by s, so only minLow is subtracted here.
            if (hist)
                for (int32_t x = 0; x < W; ++x) AddToHist(lv.data(), n, pv[x] - minLow);
        });
        if (hist) {
            std::lock_guard<std::mutex> lock(merge);
            for (int32_t k = 0; k < n; ++k) {
                histY[k] += ly[k];
                histV[k] += lv[k];
            }
        }
    });
    return true;
}
}  // namespace

bool YCbCrToBGRValue(CMultiChannelImage& lfColour16, CMultiChannelImage& lfValue16, int32_t bUVOrder, int32_t s) {
    // Conversion and value plane only, no histograms.
    return ConvertRows(lfColour16, lfValue16, bUVOrder, s, nullptr, nullptr, 0, 0);
}

bool YCbCrToBGRValueHist(const ColourPassParams& params, CMultiChannelImage& lfColour16,
                         CMultiChannelImage& lfValue16, int32_t bUVOrder, int32_t* histY, int32_t* histV, int32_t s) {
    // If nMaxHighLevel < nMinLowLevel then n < 1, and ConvertRows still converts but fills no
    // histogram.
    const int32_t n = params.nMaxHighLevel - params.nMinLowLevel + 1;
    return ConvertRows(lfColour16, lfValue16, bUVOrder, s, histY, histV, params.nMinLowLevel, n);
}

void ToneHSVRowScalar(const short* bgr, int32_t dim, const unsigned char* z, int32_t zDim, const int16_t* lut,
                      int32_t start, int32_t end, int32_t s, const int16_t sat[256], int32_t W, uint8_t* out) {
    // The table bounds in sample units: with s 64 and start 16, levels below 1024 take the first
    // entry.
    const int32_t lo = s * start, hi = s * end;
    for (int32_t x = 0; x < W; ++x) {
        int32_t hs[2];
        int16_t V;
        // The gain comes from sat indexed by the reference luma byte of the same pixel; three
        // output bytes per pixel.
        ToneHSVPixel(bgr + (size_t)x * dim, lut, start, end, lo, hi, s, sat[z[(size_t)x * zDim]], hs, &V,
                     out + 3 * (size_t)x);
    }
}

namespace {

// Pixels per block of the lane form of the HSV tone step.
constexpr int32_t kHsvBlock = 64;

inline int32_t Max3i(int32_t a, int32_t b, int32_t c) {
    const int32_t m = a > b ? a : b;
    return m > c ? m : c;
}
inline int32_t Min3i(int32_t a, int32_t b, int32_t c) {
    const int32_t m = a < b ? a : b;
    return m < c ? m : c;
}
// Keeps the low 16 bits sign-extended, as a 16-bit store would: 40000 becomes -25536.
inline int32_t Low16i(int32_t v) { return (int16_t)(uint16_t)(uint32_t)v; }
inline int32_t Clamp255i(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
// Quotient truncated toward zero of two 32-bit integers (b != 0): exact in double precision, and
// the double division has a lane form where the integer one has none.
inline int32_t TruncDiv(int32_t a, int32_t b) { return (int32_t)((double)a / (double)b); }

// Hue, saturation and 16-bit value of n channel triples, the dark handling of RGBToHSVShort
// written with selects so that every pixel takes the same steps.
XLQ_TONE_AVX2_CLONE void HsvLanes(const int32_t* __restrict B, const int32_t* __restrict G,
                                  const int32_t* __restrict R, int32_t n, int32_t limit, int32_t* __restrict Hue,
                                  int32_t* __restrict Sat, int32_t* __restrict Val) {
    // limit is the caller's s * start, so neg holds when start is negative.
    const bool neg = limit < 0;
    const int32_t L = -limit;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t c0 = B[i], c1 = G[i], c2 = R[i];
        // limit >= 0: negative channels count as 0.
        const int32_t p0 = c0 < 0 ? 0 : c0, p1 = c1 < 0 ? 0 : c1, p2 = c2 < 0 ? 0 : c2;
        // limit < 0: raise a pixel below the limit, then lift the dark channels halfway.
        const int32_t V0 = Max3i(c0, c1, c2);
        // A pixel whose max is under the limit is shifted by d, so its max becomes exactly limit.
        const bool raise = V0 < limit;
        const int32_t d = limit - V0;
        int32_t n0 = raise ? Low16i(c0 + d) : c0, n1 = raise ? Low16i(c1 + d) : c1, n2 = raise ? Low16i(c2 + d) : c2;
        // The lift test uses the raised channels; each channel under L then moves half its
        // distance to L.
        const bool lift = Min3i(n0, n1, n2) < L;
        // The bool & evaluates both sides with no short-circuit branch, so every lane takes the
        // same steps.
        n0 = (lift & (n0 < L)) ? Low16i(n0 + ((L - n0) >> 1)) : n0;
        n1 = (lift & (n1 < L)) ? Low16i(n1 + ((L - n1) >> 1)) : n1;
        n2 = (lift & (n2 < L)) ? Low16i(n2 + ((L - n2) >> 1)) : n2;
        const int32_t e0 = neg ? n0 : p0, e1 = neg ? n1 : p1, e2 = neg ? n2 : p2;
        // Value is taken before the lift: limit for a raised pixel, else V0 (which may be
        // negative); with limit >= 0 it is the max of the channels clipped at 0.
        const int32_t value = neg ? (raise ? limit : V0) : Max3i(p0, p1, p2);
        Val[i] = Low16i(value);
        const int32_t V = Max3i(e0, e1, e2), m = Min3i(e0, e1, e2), dv = V - m;
        int32_t S = TruncDiv(dv * 1020, V == 0 ? 1 : V);
        // With negative channels m can be below 0, so dv can exceed V and the quotient 1020; the
        // cap keeps S in 0..1020.
        S = S > 1020 ? 1020 : S;
        S = V == 0 ? 0 : S;
        // Ties pick red, then green, then blue. Example B 100, G 200, R 50: V is green, num 50, dv
        // 150, h 80 + 480 = 560, S 150 * 1020 / 200 = 765.
        const int32_t num = V == e2 ? e1 - e0 : (V == e1 ? e0 - e2 : e2 - e1);
        const int32_t off = V == e2 ? 0 : (V == e1 ? 480 : 960);
        int32_t h = TruncDiv(num * 240, dv == 0 ? 1 : dv) + off;
        // Six sectors of 240 units make a circle of 1440; a negative hue from the red sector wraps
        // into 1200..1439.
        h = h < 0 ? h + 1440 : h;
        Hue[i] = S == 0 ? 0 : h;
        Sat[i] = S;
    }
}

// Saturation gain and QuarterToRGB of n pixels: hue, saturation, tone value T and gain in, the
// blue, green, red bytes out.
XLQ_TONE_AVX2_CLONE void RgbLanes(const int32_t* __restrict Hue, const int32_t* __restrict Sat,
                                  const int32_t* __restrict T, const int32_t* __restrict Gain, int32_t n,
                                  uint8_t* __restrict outB, uint8_t* __restrict outG, uint8_t* __restrict outR) {
    for (int32_t i = 0; i < n; ++i) {
        // Gain is Q8 with rounding, clamped to 0..1019: Sat 765 with gain 384 gives 1148, clamped
        // to 1019.
        int32_t S = (Sat[i] * Gain[i] + 128) >> 8;
        S = S < 0 ? 0 : (S > 1019 ? 1019 : S);
        const int32_t V = T[i], H = Hue[i], Vc = Clamp255i(V);
        // k is the sector, f the position within it on a 0..1195 scale of 1200; q falls and t
        // rises with f.
        const int32_t k = H / 240;
        const int32_t f = 5 * (H - 240 * k);
        const int32_t p = Clamp255i((V * (1020 - S)) >> 10);
        const int32_t q = Clamp255i((V * (1020 - (S * f) / 1200)) >> 10);
        const int32_t t = Clamp255i((V * (1020 - (S * (1200 - f)) / 1200)) >> 10);
        // Hues outside 0..1439 (negative ones wrap to large unsigned) use sector 5.
        const int32_t sec = ((uint32_t)H >= 1440u) ? 5 : k;
        // Sector choice by bit masks built with integer arithmetic only (sec is 0..5 and S is
        // 0..1019, so x - 1 is negative exactly when x is 0), which keeps the loop free of branches.
        const int32_t m0 = (sec - 1) >> 31, m1 = ((sec ^ 1) - 1) >> 31, m2 = ((sec ^ 2) - 1) >> 31;
        const int32_t m3 = ((sec ^ 3) - 1) >> 31, m4 = ((sec ^ 4) - 1) >> 31, m5 = ((sec ^ 5) - 1) >> 31;
        const int32_t grey = (S - 1) >> 31;
        // The clamped value Vc goes to red in sectors 0 and 5, green in 1 and 2, blue in 3 and 4,
        // and to all three when grey.
        const int32_t mr = m0 | m5 | grey, mg = m1 | m2 | grey, mb = m3 | m4 | grey;
        // Example sector 0: r is Vc, g is t, b is p; for H 560 (sector 2, f 400) g is Vc, r is p
        // and b is t.
        const int32_t rq = (q & m1) | (t & m4) | (p & ~(m1 | m4));
        const int32_t gq = (t & m0) | (q & m3) | (p & ~(m0 | m3));
        const int32_t bq = (t & m2) | (q & m5) | (p & ~(m2 | m5));
        const int32_t r = (Vc & mr) | (rq & ~mr), g = (Vc & mg) | (gq & ~mg), b = (Vc & mb) | (bq & ~mb);
        // Each channel is already clamped to 0..255, so the byte store does not wrap.
        outB[i] = (uint8_t)b;
        outG[i] = (uint8_t)g;
        outR[i] = (uint8_t)r;
    }
}

// Channels 0..2 of n pixels dim samples apart into three lane arrays.
inline void SplitTriples(const short* __restrict p, int32_t dim, int32_t n, int32_t* __restrict B,
                         int32_t* __restrict G, int32_t* __restrict R) {
    for (int32_t i = 0; i < n; ++i) {
        B[i] = p[(size_t)i * dim];
        G[i] = p[(size_t)i * dim + 1];
        R[i] = p[(size_t)i * dim + 2];
    }
}

}  // namespace

namespace {
// Tone row in blocks of lanes; with a portrait row pr, the pixels under its mask also go through
// its table into pr->out (the others copy the tone pixel).
struct PortraitRow {
    // Stride fields follow: maskW is the mask's column count, maskDim its sample stride; plut is
    // indexed from pstart, and out is the portrait row.
    const unsigned char* mask;  // nullptr: no mask on this row
    int32_t maskW, maskDim;
    const int16_t* plut;
    int32_t pstart, pend;
    uint8_t* out;
};

// Works in blocks of kHsvBlock pixels: split channels, HSV, table lookup, per-pixel gain, back to
// bytes, then interleave into out.
void ToneRowLanes(const short* bgr, int32_t dim, const unsigned char* z, int32_t zDim, const int16_t* lut,
                  int32_t start, int32_t end, int32_t s, const int16_t sat[256], int32_t W, uint8_t* out,
                  const PortraitRow* pr) {
    const int32_t lo = s * start, hi = s * end;
    alignas(32) int32_t B[kHsvBlock], G[kHsvBlock], R[kHsvBlock], Hue[kHsvBlock], Sat[kHsvBlock], Val[kHsvBlock],
        T[kHsvBlock], Gain[kHsvBlock];
    alignas(32) uint8_t ob[kHsvBlock], og[kHsvBlock], orr[kHsvBlock];
    for (int32_t x0 = 0; x0 < W; x0 += kHsvBlock) {
        // The last block may be shorter: W 150 gives blocks of 64, 64 and 22.
        const int32_t n = W - x0 < kHsvBlock ? W - x0 : kHsvBlock;
        const short* p = bgr + (size_t)x0 * dim;
        if (dim == 3)
            SplitTriples(p, 3, n, B, G, R);
        else
            SplitTriples(p, dim, n, B, G, R);
        // lo serves as the dark limit of HsvLanes as well as the low table bound.
        HsvLanes(B, G, R, n, lo, Hue, Sat, Val);
        const unsigned char* zz = z + (size_t)x0 * zDim;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t v = Val[i];
            // Value outside lo..hi takes the first or last entry (lut has end - start + 1
            // entries); inside, v / s - start: s 64, start 16, v 3200 gives entry 34.
            T[i] = v < lo ? lut[0] : (v > hi ? lut[end - start] : lut[DivS(v, s) - start]);
            Gain[i] = sat[zz[(size_t)i * zDim]];
        }
        RgbLanes(Hue, Sat, T, Gain, n, ob, og, orr);
        uint8_t* o = out + 3 * (size_t)x0;
        for (int32_t i = 0; i < n; ++i) {
            o[3 * i] = ob[i];
            o[3 * i + 1] = og[i];
            o[3 * i + 2] = orr[i];
        }
        if (pr == nullptr) continue;
        uint8_t* q = pr->out + 3 * (size_t)x0;
        // The portrait row starts as a copy of the tone block, so unmasked pixels match the tone
        // image.
        memcpy(q, o, 3 * (size_t)n);
        // No mask on the row, or a block wholly right of the mask, keeps the copy.
        if (pr->mask == nullptr || x0 >= pr->maskW) continue;
        // The portrait step takes the tone step's held saturation: a unit gain (256 in Q8) keeps
        // it unchanged in RgbLanes.
        const int32_t plo = s * pr->pstart, phi = s * pr->pend;
        for (int32_t i = 0; i < n; ++i) {
            // Sat and Gain are changed in place only after the tone bytes of this block were
            // written.
            const int32_t S2 = (Sat[i] * Gain[i] + 128) >> 8;
            Sat[i] = S2 < 0 ? 0 : (S2 > 1019 ? 1019 : S2);
            Gain[i] = 256;
            const int32_t v = Val[i];
            T[i] = v < plo ? pr->plut[0]
                           : (v > phi ? pr->plut[pr->pend - pr->pstart] : pr->plut[DivS(v, s) - pr->pstart]);
        }
        RgbLanes(Hue, Sat, T, Gain, n, ob, og, orr);
        // Only columns inside the mask width are tested.
        const int32_t cols = pr->maskW - x0 < n ? pr->maskW - x0 : n;
        const unsigned char* mk = pr->mask + (size_t)x0 * pr->maskDim;
        // Any nonzero mask byte takes the portrait pixel whole; there is no blend here.
        for (int32_t i = 0; i < cols; ++i)
            if (mk[(size_t)i * pr->maskDim] != 0) {
                q[3 * i] = ob[i];
                q[3 * i + 1] = og[i];
                q[3 * i + 2] = orr[i];
            }
    }
}
}  // namespace

void ToneHSVRowBlock(const short* bgr, int32_t dim, const unsigned char* z, int32_t zDim, const int16_t* lut,
                     int32_t start, int32_t end, int32_t s, const int16_t sat[256], int32_t W, uint8_t* out) {
    // Tone output only, no portrait row.
    ToneRowLanes(bgr, dim, z, zDim, lut, start, end, s, sat, W, out, nullptr);
}

void ToneHSVPortraitRowBlock(const short* bgr, int32_t dim, const unsigned char* z, int32_t zDim, const int16_t* lut,
                             int32_t start, int32_t end, int32_t s, const int16_t sat[256], int32_t W, uint8_t* out,
                             const unsigned char* mask, int32_t maskW, int32_t maskDim, const int16_t* plut,
                             int32_t pstart, int32_t pend, uint8_t* portraitOut) {
    const PortraitRow pr = {mask, maskW, maskDim, plut, pstart, pend, portraitOut};
    ToneRowLanes(bgr, dim, z, zDim, lut, start, end, s, sat, W, out, &pr);
}

bool ToneCurveHSV(const CMultiChannelImage& lfColour16, const CBasicImageArray<unsigned char>& refY,
                  const int16_t* lut, int32_t start, int32_t end, const int16_t sat[256], int32_t s,
                  CRGBYUVImage& toneBGR8) {
    const int32_t W = RegionW(lfColour16), H = RegionH(lfColour16);
    // lut must hold end - start + 1 entries and s must be positive, since the lookup divides by
    // it.
    if (lfColour16.m_pData == nullptr || lfColour16.m_nDim < 3 || !Covers(refY, W, H, 1) || lut == nullptr ||
        sat == nullptr || end < start || s <= 0) {
        printf("ToneCurveHSV: inputs missing or not matching, tone image not written\n");
        return false;
    }
    if (!toneBGR8.Allocate(W, H, 3)) return false;
    // Marks the tone image as BGR rather than YUV.
    toneBGR8.m_bYUV = false;
    const int32_t dim = lfColour16.m_nDim, yDim = refY.m_nDim;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        ToneHSVRowBlock(lfColour16.GetRow(y), dim, refY.GetRow(y), yDim, lut, start, end, s, sat, W,
                        toneBGR8.GetRow(y));
    });
    return true;
}

// Blends portrait over tone by the mask byte: 0 keeps the tone pixel, 128 or more replaces it,
// between mixes in 128ths with rounding.
bool PastePortrait(const CBasicImageArray<unsigned char>& portraitMask, const CRGBYUVImage& portraitBGR8,
                   CRGBYUVImage& toneBGR8) {
    const int32_t W = RegionW(toneBGR8), H = RegionH(toneBGR8);
    if (toneBGR8.m_pData == nullptr || !Covers(portraitBGR8, W, H, 3) || portraitMask.m_pData == nullptr) {
        printf("PastePortrait: images missing or not matching, tone image kept\n");
        return false;
    }
    const int32_t mW = RegionW(portraitMask), mH = RegionH(portraitMask), mDim = portraitMask.m_nDim;
    const int32_t tDim = toneBGR8.m_nDim, pDim = portraitBGR8.m_nDim;
    // Only columns inside both the tone region and the mask are touched.
    const int32_t cols = W < mW ? W : mW;
    if (mH <= 0) return true;  // no mask row: every tone pixel kept
    // Rows below the mask read its last row; columns beyond it keep the tone pixel.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        const unsigned char* mk = RegionRowClamped(portraitMask, y);
        const unsigned char* pp = portraitBGR8.GetRow(y);
        unsigned char* t = toneBGR8.GetRow(y);
        for (int32_t x = 0; x < cols; ++x) {
            const int32_t m = mk[(size_t)x * mDim];
            if (m == 0) continue;
            for (int c = 0; c < 3; ++c) {
                unsigned char& T = t[(size_t)x * tDim + c];
                const int32_t P = pp[(size_t)x * pDim + c];
                // Example m 64, P 200, T 100: (12800 + 6400 + 64) / 128 = 150.
                T = m >= 128 ? (unsigned char)P : (unsigned char)((m * P + (128 - m) * T + 64) / 128);
            }
        }
    });
    return true;
}

// Adds each scaled high-frequency sample (truncated toward zero) to the 8-bit channel and clamps:
// 120 plus -640 / 64 gives 110.
void AddBackHFRowScalar(const uint8_t* ycc, const int16_t* yhf, int32_t yhfDim, const int16_t* uvhf, int32_t uvhfDim,
                        int32_t s, int32_t W, uint8_t* outY, uint8_t* outUV) {
    for (int32_t x = 0; x < W; ++x) {
        outY[x] = Clamp255(ycc[3 * x] + DivS(yhf[(size_t)x * yhfDim], s));
        outUV[2 * x] = Clamp255(ycc[3 * x + 1] + DivS(uvhf[(size_t)x * uvhfDim], s));
        outUV[2 * x + 1] = Clamp255(ycc[3 * x + 2] + DivS(uvhf[(size_t)x * uvhfDim + 1], s));
    }
}

namespace {
// One AddBackHF row with the sample scale kS and the packed high-frequency layouts (one luma and
// two chroma samples per pixel) known when compiling, so that the quotients have a lane form.
template <int32_t kS>
inline void AddBackHFPackedBody(const uint8_t* __restrict ycc, const int16_t* __restrict yhf,
                                const int16_t* __restrict uvhf, int32_t W, uint8_t* __restrict outY,
                                uint8_t* __restrict outUV) {
    for (int32_t x = 0; x < W; ++x) {
        // Integer division truncates toward zero as DivS does, so these rows match the scalar
        // form.
        outY[x] = Clamp255(ycc[3 * x] + yhf[x] / kS);
        outUV[2 * x] = Clamp255(ycc[3 * x + 1] + uvhf[2 * x] / kS);
        outUV[2 * x + 1] = Clamp255(ycc[3 * x + 2] + uvhf[2 * x + 1] / kS);
    }
}
XLQ_TONE_AVX2_CLONE void AddBackHFPacked64(const uint8_t* ycc, const int16_t* yhf, const int16_t* uvhf, int32_t W,
                                           uint8_t* outY, uint8_t* outUV) {
    AddBackHFPackedBody<64>(ycc, yhf, uvhf, W, outY, outUV);
}
XLQ_TONE_AVX2_CLONE void AddBackHFPacked1(const uint8_t* ycc, const int16_t* yhf, const int16_t* uvhf, int32_t W,
                                          uint8_t* outY, uint8_t* outUV) {
    AddBackHFPackedBody<1>(ycc, yhf, uvhf, W, outY, outUV);
}
}  // namespace

void AddBackHFRowVector(const uint8_t* ycc, const int16_t* yhf, int32_t yhfDim, const int16_t* uvhf, int32_t uvhfDim,
                        int32_t s, int32_t W, uint8_t* outY, uint8_t* outUV) {
    // The fixed path needs packed layouts (stride 1 luma, stride 2 chroma) and scale 64 or 1;
    // everything else goes scalar.
    if (yhfDim == 1 && uvhfDim == 2 && (s == 64 || s == 1)) {
        if (s == 64)
            AddBackHFPacked64(ycc, yhf, uvhf, W, outY, outUV);
        else
            AddBackHFPacked1(ycc, yhf, uvhf, W, outY, outUV);
        return;
    }
    AddBackHFRowScalar(ycc, yhf, yhfDim, uvhf, uvhfDim, s, W, outY, outUV);
}

bool AddBackHF(const CRGBYUVImage& toneYCC8, const CMultiChannelImage& fusedYHF0,
               const CMultiChannelImage& fusedUVHF0, int32_t s, CGrayImage& pastedY, CGrayImage& pastedUV) {
    const int32_t W = RegionW(toneYCC8), H = RegionH(toneYCC8);
    // Luma high frequencies need one channel and chroma two, each covering the tone image's
    // region.
    if (toneYCC8.m_pData == nullptr || toneYCC8.m_nDim < 3 || !Covers(fusedYHF0, W, H, 1) ||
        !Covers(fusedUVHF0, W, H, 2)) {
        printf("AddBackHF: high frequencies missing or smaller than the image\n");
        return false;
    }
    // Y gets one channel and UV two interleaved; an allocation failure returns false.
    if (!pastedY.Allocate(W, H, 1) || !pastedUV.Allocate(W, H, 2)) return false;
    const int32_t yDim = fusedYHF0.m_nDim, cDim = fusedUVHF0.m_nDim;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        AddBackHFRowVector(toneYCC8.GetRow(y), fusedYHF0.GetRow(y), yDim, fusedUVHF0.GetRow(y), cDim, s, W,
                           pastedY.GetRow(y), pastedUV.GetRow(y));
    });
    return true;
}
