// Per-pixel perspective warps: the row-parallel 8-bit bilinear warp with its 8-pixel block path,
// its serial twin, and the cubic and bilinear warps with a border rule per tap for 8-, 16- and
// 32-bit samples.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "fuse/align/HomographMappingFilter.h"
#include "fuse/align/HomographMappingInternal.h"
#include "fuse/core/ParallelFor.h"

namespace homog {

bool IsValidHomography(const CMatrix& H) {
    if (H.GetRows() != 3 || H.GetCols() != 3 || H.GetData() == nullptr) return false;
    const double* d = H.GetData();
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(d[i])) return false;
    }
    return true;
}

bool MatrixToFloat(const CMatrix& H, float h[9]) {
    if (!IsValidHomography(H)) return false;
    const double* d = H.GetData();
    for (int i = 0; i < 9; ++i) h[i] = (float)d[i];
    return true;
}

namespace {

// Bilinear sample with the edge rule and truncating sixteenth arithmetic.
inline void SampleEdgeBilinear(const uint8_t* src, int sw, int sh, ptrdiff_t pitch, int ch, float sx, float sy,
                               uint8_t* out) {
    // mx and my are the last valid sample coordinates, so the clamps below keep sx in [0, sw-1]
    // and sy in [0, sh-1] for any input, including values far outside the image.
    const float mx = (float)(sw - 1);
    const float my = (float)(sh - 1);
    sx = sx > 0.0f ? sx : 0.0f;  // also NaN -> 0
    sy = sy > 0.0f ? sy : 0.0f;
    if (sx > mx) sx = mx;
    if (sy > my) sy = my;
    int cx = (int)sx;
    int cy = (int)sy;
    // The cell is capped at sw-2 and sh-2 so that cx+1 and cy+1 are still inside; at the right
    // edge the fraction becomes 1 instead, e.g. sw=5, sx=4.0 gives cx=3 and fx=1.0, which puts
    // full weight on column 4.
    if (cx > sw - 2) cx = sw - 2;
    if (cy > sh - 2) cy = sh - 2;
    const float fx = sx - (float)cx;
    const float fy = sy - (float)cy;
    const uint8_t* r0 = src + (ptrdiff_t)cy * pitch + (ptrdiff_t)cx * ch;
    const uint8_t* r1 = r0 + pitch;
    for (int c = 0; c < ch; ++c) {
        // Each horizontal pass is scaled by 16 and truncated, keeping one sixteenth of precision:
        // samples 10 and 11 at fx=0.5 give 16*10.5=168; with fy=0 the vertical pass gives
        // 168*0.0625=10.5, truncated to 10.
        const int top = (int)(16.0f * fmaf(1.0f - fx, (float)r0[c], fx * (float)r0[c + ch]));
        const int bot = (int)(16.0f * fmaf(1.0f - fx, (float)r1[c], fx * (float)r1[c + ch]));
        int v = (int)(fmaf(1.0f - fy, (float)top, fy * (float)bot) * 0.0625f);
        // The clamp keeps the stored value in the byte range.
        if (v < 0) v = 0;
        if (v > 255) v = 255;
        out[c] = (uint8_t)v;
    }
}

// Lane set-up of the 8-pixel block path: source cell and weights in sixteenths.
struct LaneCell {
    // cx and cy are the top-left sample of the 2x2 cell; ax and ay are the weights of its right
    // column and bottom row, in sixteenths from 0 to 16.
    int cx, cy, ax, ay;
};

// Divides the homogeneous coordinate and applies the same clamps and cell caps as
// SampleEdgeBilinear, but rounds each fraction to the nearest sixteenth, e.g. fx=0.47 gives
// 0.5+7.52, truncated to 8.
inline LaneCell BlockLaneCell(float Xk, float Yk, float Wk, float mx, float my, int sw, int sh) {
    float sx = ClampCoord(Xk / Wk);
    float sy = ClampCoord(Yk / Wk);
    // The comparison form sends NaN to 0 here too, because a NaN comparison is false.
    sx = sx > 0.0f ? sx : 0.0f;
    sy = sy > 0.0f ? sy : 0.0f;
    sx = sx < mx ? sx : mx;
    sy = sy < my ? sy : my;
    LaneCell l;
    l.cx = (int)sx;
    l.cy = (int)sy;
    l.cx = l.cx < sw - 2 ? l.cx : sw - 2;
    l.cy = l.cy < sh - 2 ? l.cy : sh - 2;
    const float fx = sx - (float)l.cx;
    const float fy = sy - (float)l.cy;
    l.ax = (int)(0.5f + 16.0f * fx);
    l.ay = (int)(0.5f + 16.0f * fy);
    l.ax = l.ax < 16 ? l.ax : 16;
    l.ay = l.ay < 16 ? l.ay : 16;
    return l;
}

// The four weights always sum to 16*16=256, so the weighted sum is at most 255*256 and the shift
// by 8 lands in 0..255 without a clamp; ax=4, ay=0 with samples 100 and 200 gives
// (100*192+200*64)>>8 = 125.
inline void BlockLaneStore(const uint8_t* src, ptrdiff_t pitch, int ch, const LaneCell& l, uint8_t* out) {
    const uint8_t* r0 = src + (ptrdiff_t)l.cy * pitch + (ptrdiff_t)l.cx * ch;
    const uint8_t* r1 = r0 + pitch;
    const unsigned w00 = (unsigned)((16 - l.ax) * (16 - l.ay));
    const unsigned w10 = (unsigned)(l.ax * (16 - l.ay));
    const unsigned w01 = (unsigned)((16 - l.ax) * l.ay);
    const unsigned w11 = (unsigned)(l.ax * l.ay);
    for (int c = 0; c < ch; ++c) {
        out[c] = (uint8_t)((r0[c] * w00 + r0[c + ch] * w10 + r1[c] * w01 + r1[c + ch] * w11) >> 8);
    }
}

// Rows [y0, y1) of a job. bVector: the 8-pixel blocks of one or two channels go to the vector
// form where the instruction set allows; otherwise (and always for the reference) lane by lane.
// Both give the same bytes.
void WarpJobRows(const WarpPerspectiveJob* job, int y0, int y1, bool bVector) {
    // h is the 3x3 matrix in row-major order: X = h0*x + h1*y + h2, Y uses h3..h5, W uses h6..h8.
    const float* h = job->pH;
    const int sw = job->nSrcWidth, sh = job->nSrcHeight;
    const int dw = job->nDstWidth, ch = job->nChannels;
    const ptrdiff_t pitch = job->nSrcPitch;
    const int rowLen = job->nDstRowLength;
    // A destination pitch of zero or less falls back to tightly packed rows of rowLen pixels.
    const ptrdiff_t dpitch = job->nDstPitch > 0 ? (ptrdiff_t)job->nDstPitch : (ptrdiff_t)rowLen * ch;
    const float mx = (float)(sw - 1), my = (float)(sh - 1);
    float kx[8], ky[8], kw[8];
    // kx, ky and kw hold lane k's offset from the block's start point, so each of the eight lanes
    // is computed from the block start rather than by repeated additions.
    for (int k = 0; k < 8; ++k) {
        if (k == 2) {
            kx[k] = h[0] + h[0];
            ky[k] = h[3] + h[3];
            kw[k] = h[6] + h[6];
        } else {
            kx[k] = (float)k * h[0];
            ky[k] = (float)k * h[3];
            kw[k] = (float)k * h[6];
        }
    }
    // Only 1 to 3 channels use the 8-pixel blocks; nBlock is the largest multiple of 8 not above
    // dw, e.g. dw=21 gives 16, and the remaining 5 pixels go through SampleEdgeBilinear.
    const bool blocks = ch >= 1 && ch <= 3;
    const int nBlock = blocks ? (dw / 8) * 8 : 0;
    // The vector form addresses samples by 32-bit byte offsets.
    const int64_t limit = (int64_t)(sh - 1) * pitch + (int64_t)sw * ch;
    // The vector form is offered only for 1 or 2 channels and a positive pitch, and only when the
    // source span plus one pitch stays below 2^31 bytes.
    const bool useSimd = (ch == 1 || ch == 2) && pitch > 0 && limit + pitch < ((int64_t)1 << 31);
    for (int y = y0; y < y1; ++y) {
        uint8_t* drow = job->pDst + (ptrdiff_t)y * dpitch;
        const float fy = (float)y;
        // Each row's start point at x=0 is evaluated with fma from the row index, so rows do not
        // depend on one another.
        float X = fmaf(h[1], fy, h[2]);
        float Y = fmaf(h[4], fy, h[5]);
        float W = fmaf(h[7], fy, h[8]);
        int x = 0;
        // When the call reports success, x jumps past the blocks; X, Y and W are passed by
        // address, so the tail loop continues from whatever values the call leaves in them.
        if (bVector && useSimd && nBlock > 0) {
            RowBlockArgs ra{job->pSrc, (int32_t)pitch, sw, sh, ch, limit, kx, ky, kw, h, nBlock, drow};
            if (WarpRowBlocksSimd(&ra, &X, &Y, &W)) x = nBlock;
        }
        for (; x < nBlock; x += 8) {
            for (int k = 0; k < 8; ++k) {
                const LaneCell l = BlockLaneCell(X + kx[k], Y + ky[k], W + kw[k], mx, my, sw, sh);
                BlockLaneStore(job->pSrc, pitch, ch, l, drow + (ptrdiff_t)(x + k) * ch);
            }
            // Each block's start advances by eight steps in one fma rather than by eight
            // additions.
            X = fmaf(8.0f, h[0], X);
            Y = fmaf(8.0f, h[3], Y);
            W = fmaf(8.0f, h[6], W);
        }
        // Tail columns, or every column when there are no blocks, use the edge rule with running
        // sums.
        for (; x < dw; ++x) {
            SampleEdgeBilinear(job->pSrc, sw, sh, pitch, ch, ClampCoord(X / W), ClampCoord(Y / W),
                               drow + (ptrdiff_t)x * ch);
            X += h[0];
            Y += h[3];
            W += h[6];
        }
        // Columns from dw up to rowLen repeat the last written pixel; the x > 0 test stops this
        // when dw is 0, since no pixel exists to copy.
        for (; x < rowLen && x > 0; ++x) {
            memcpy(drow + (ptrdiff_t)x * ch, drow + (ptrdiff_t)(x - 1) * ch, (size_t)ch);
        }
    }
}

}  // namespace

// Serial full-image warp using the edge rule: the row start comes from an fma, then X, Y and W
// advance by running sums along x, the same way the tail loop of WarpJobRows does.
void WarpByteSchemeA(const uint8_t* src, int sw, int sh, ptrdiff_t srcPitch, uint8_t* dst, int dw, int dh,
                     ptrdiff_t dstPitch, int ch, const float h[9]) {
    for (int y = 0; y < dh; ++y) {
        uint8_t* drow = dst + (ptrdiff_t)y * dstPitch;
        const float fy = (float)y;
        float X = fmaf(h[1], fy, h[2]);
        float Y = fmaf(h[4], fy, h[5]);
        float W = fmaf(h[7], fy, h[8]);
        for (int x = 0; x < dw; ++x) {
            SampleEdgeBilinear(src, sw, sh, srcPitch, ch, ClampCoord(X / W), ClampCoord(Y / W),
                               drow + (ptrdiff_t)x * ch);
            X += h[0];
            Y += h[3];
            W += h[6];
        }
    }
}

// Fills only columns [x0, x1) and rows [y0, y1) of a destination addressed from its origin; each
// pixel's coordinate comes directly from its own x by fma, so a pixel's value does not depend on
// where the rectangle starts.
void FillRectBilinearA(const uint8_t* src, int sw, int sh, ptrdiff_t srcPitch, uint8_t* dst, ptrdiff_t dstPitch,
                       int ch, const float h[9], int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
        uint8_t* drow = dst + (ptrdiff_t)y * dstPitch;
        const float fy = (float)y;
        const float X0 = fmaf(h[1], fy, h[2]);
        const float Y0 = fmaf(h[4], fy, h[5]);
        const float W0 = fmaf(h[7], fy, h[8]);
        for (int x = x0; x < x1; ++x) {
            const float fx = (float)x;
            const float X = fmaf(h[0], fx, X0), Y = fmaf(h[3], fx, Y0), W = fmaf(h[6], fx, W0);
            SampleEdgeBilinear(src, sw, sh, srcPitch, ch, ClampCoord(X / W), ClampCoord(Y / W),
                               drow + (ptrdiff_t)x * ch);
        }
    }
}

void RunWarpRows(const WarpPerspectiveJob& job) {
    // The work size is width*height*channels; the lambda ignores both of its arguments, and each
    // member enters WarpPerspectiveRows, whose loop hands out the rows.
    xlqpar::ParallelRegionSized(xlqpar::DefaultTeamSize(), int64_t(job.nDstWidth) * job.nDstHeight * job.nChannels,
                                [&](int, int) { CHomographMappingFilter::WarpPerspectiveRows(&job); });
}

// ---- Scheme B: floor split, border rule per tap -------------------------------------------

namespace {

// With n=5 and reflect on: k=-2 maps to 2, k=-5 (below -4) to 0, k=6 to 2, and k=9 (above 8) to 4;
// without reflect, k is only clamped to 0..n-1.
inline int MapTap(int k, int n, bool reflect) {
    // Reflection about the edge sample; a tap that one reflection does not bring back inside
    // reads the edge sample on its own side.
    if (reflect) {
        if (k < 0) {
            k = k < -(n - 1) ? 0 : -k;
        } else if (k >= n) {
            k = k > 2 * (n - 1) ? n - 1 : 2 * (n - 1) - k;
        }
    }
    if (k < 0) k = 0;
    if (k > n - 1) k = n - 1;
    return k;
}

// The int cast truncates toward zero, so negative inputs are corrected to a floor: q=-1.25 first
// gives ti=-1, fr=-0.25, then ti=-2, fr=0.75.
inline void FloorSplit(float q, int* t, float* f) {
    q = ClampCoord(q);
    int ti = (int)q;
    float fr = q - (float)ti;
    if (fr < 0.0f) {
        ti -= 1;
        fr += 1.0f;
    }
    *t = ti;
    *f = fr;
}

// Truncation toward zero of a double into int64 without overflow.
inline int64_t TruncI64(double v) {
    // v == v is false only for NaN, which maps to 0; the ±9e18 bounds lie inside the int64 range,
    // so the final cast cannot overflow.
    if (!(v == v)) return 0;
    if (v > 9.0e18) return (int64_t)9000000000000000000LL;
    if (v < -9.0e18) return -(int64_t)9000000000000000000LL;
    return (int64_t)v;
}

// The cubic through p0..p3 at -1, 0, 1, 2, evaluated at f in the fixed order.
inline float LagrangeCubic(double p0, double p1, double p2, double p3, float f) {
    // These coefficients make the cubic pass through the points: at f=0 the result is p1, and at
    // f=1 c1+c2+c3 sums to p2-p1, so the result is p2.
    const float c1 = (float)((-2.0 * p0 - 3.0 * p1 + 6.0 * p2 - p3) / 6.0);
    const float c2 = (float)((p0 - 2.0 * p1 + p2) * 0.5);
    const float c3 = (float)((-p0 + 3.0 * p1 - 3.0 * p2 + p3) / 6.0);
    const float f2 = f * f;
    const float f3 = f2 * f;
    // The terms are summed in a fixed fma order; reordering them can change the low bits of the
    // result.
    float r = c2 * f2;
    r = fmaf(c3, f3, r);
    r = fmaf(f, c1, r);
    return r + (float)p1;
}

// The two products are rounded in float and then summed in double before the final rounding back
// to float.
inline float WeightedPair(float s0, float s1, float f) {
    const float a = (1.0f - f) * s0;
    const float b = f * s1;
    return (float)((double)a + (double)b);
}

// Saturates a truncated int64 result to the range of the sample type.
template <typename T>
inline T StoreSample(int64_t v);
template <>
inline uint8_t StoreSample<uint8_t>(int64_t v) {
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}
template <>
inline unsigned short StoreSample<unsigned short>(int64_t v) {
    return (unsigned short)(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}
// Signed forms are not clamped to a value range; only values beyond the sample type saturate.
template <>
inline short StoreSample<short>(int64_t v) {
    return (short)(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
template <>
inline int StoreSample<int>(int64_t v) {
    // The int form saturates at the limits of int.
    const int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    return (int)(v < lo ? lo : (v > hi ? hi : v));
}

// srcPitch counts elements of T, not bytes, since it offsets a T pointer; every tap index passes
// through MapTap, so reads stay inside the image for any coordinate.
template <typename T>
inline void SampleSchemeB(const T* src, int sw, int sh, ptrdiff_t srcPitch, int ch, float sx, float sy, bool cubic,
                          bool reflect, T* out) {
    int tx, ty;
    float fx, fy;
    FloorSplit(sx, &tx, &fx);
    FloorSplit(sy, &ty, &fy);
    if (cubic) {
        int cols[4], rows[4];
        for (int i = 0; i < 4; ++i) {
            // The cubic uses the taps tx-1 to tx+2 around the floor; column indices are
            // pre-multiplied by ch to give element offsets.
            cols[i] = MapTap(tx - 1 + i, sw, reflect) * ch;
            rows[i] = MapTap(ty - 1 + i, sh, reflect);
        }
        for (int c = 0; c < ch; ++c) {
            int64_t hk[4];
            for (int i = 0; i < 4; ++i) {
                const T* r = src + (ptrdiff_t)rows[i] * srcPitch + c;
                const float v = LagrangeCubic((double)r[cols[0]], (double)r[cols[1]], (double)r[cols[2]],
                                              (double)r[cols[3]], fx);
                // Each horizontal result is kept in sixteenths as an integer before the vertical
                // pass runs over the four rows.
                hk[i] = TruncI64(16.0 * (double)v);
            }
            const float v = LagrangeCubic((double)hk[0], (double)hk[1], (double)hk[2], (double)hk[3], fy);
            // The result is truncated toward zero, so negative sums round up for signed types: -24
            // sixteenths gives -1.5, stored as -1.
            out[c] = StoreSample<T>(TruncI64(0.0625 * (double)v));
        }
    } else {
        // Unlike the edge rule there is no sw-2 cap: at tx=sw-1, the tap tx+1 maps to sw-2 with
        // reflect or to sw-1 with the clamp.
        const int c0 = MapTap(tx, sw, reflect) * ch, c1 = MapTap(tx + 1, sw, reflect) * ch;
        const T* r0 = src + (ptrdiff_t)MapTap(ty, sh, reflect) * srcPitch;
        const T* r1 = src + (ptrdiff_t)MapTap(ty + 1, sh, reflect) * srcPitch;
        for (int c = 0; c < ch; ++c) {
            const int64_t h0 = TruncI64(16.0 * (double)WeightedPair((float)r0[c0 + c], (float)r0[c1 + c], fx));
            const int64_t h1 = TruncI64(16.0 * (double)WeightedPair((float)r1[c0 + c], (float)r1[c1 + c], fx));
            const float v = WeightedPair((float)h0, (float)h1, fy);
            out[c] = StoreSample<T>(TruncI64(0.0625 * (double)v));
        }
    }
}

}  // namespace

template <typename T>
void WarpSchemeB(const T* src, int sw, int sh, ptrdiff_t srcPitch, T* dst, int dw, int dh, ptrdiff_t dstPitch,
                 int ch, const CMatrix& H, bool bCubic, bool bReflect) {
    const double* m = H.GetData();
    // The steps are read as doubles from H; each addition happens in double and is rounded back
    // into the float accumulators, and the row starts advance by the y column of H.
    float rsX = (float)m[2], rsY = (float)m[5], rsW = (float)m[8];
    for (int y = 0; y < dh; ++y) {
        T* drow = dst + (ptrdiff_t)y * dstPitch;
        float X = rsX, Y = rsY, W = rsW;
        for (int x = 0; x < dw; ++x) {
            // X/W goes unclamped here; FloorSplit applies ClampCoord before taking the floor.
            SampleSchemeB(src, sw, sh, srcPitch, ch, X / W, Y / W, bCubic, bReflect, drow + (ptrdiff_t)x * ch);
            X = (float)((double)X + m[0]);
            Y = (float)((double)Y + m[3]);
            W = (float)((double)W + m[6]);
        }
        rsX = (float)((double)rsX + m[1]);
        rsY = (float)((double)rsY + m[4]);
        rsW = (float)((double)rsW + m[7]);
    }
}

// Each pixel's coordinate is computed in double directly from x and y; sampling is always bilinear
// with reflection.
template <typename T>
void FillRectSchemeB(const T* src, int sw, int sh, ptrdiff_t srcPitch, T* dst, ptrdiff_t dstPitch, int ch,
                     const CMatrix& H, int x0, int x1, int y0, int y1) {
    const double* m = H.GetData();
    for (int y = y0; y < y1; ++y) {
        T* drow = dst + (ptrdiff_t)y * dstPitch;
        for (int x = x0; x < x1; ++x) {
            const double X = m[0] * x + m[1] * y + m[2];
            const double Y = m[3] * x + m[4] * y + m[5];
            const double W = m[6] * x + m[7] * y + m[8];
            SampleSchemeB(src, sw, sh, srcPitch, ch, (float)(X / W), (float)(Y / W), false, true,
                          drow + (ptrdiff_t)x * ch);
        }
    }
}

// Explicit instantiations for the four sample types that the member functions below use.
#define HOMOG_INSTANTIATE(T)                                                                                 \
    template void WarpSchemeB<T>(const T*, int, int, ptrdiff_t, T*, int, int, ptrdiff_t, int, const CMatrix&, \
                                 bool, bool);                                                                \
    template void FillRectSchemeB<T>(const T*, int, int, ptrdiff_t, T*, ptrdiff_t, int, const CMatrix&, int, int, \
                                     int, int);
HOMOG_INSTANTIATE(uint8_t)
HOMOG_INSTANTIATE(short)
HOMOG_INSTANTIATE(unsigned short)
HOMOG_INSTANTIATE(int)
#undef HOMOG_INSTANTIATE

}  // namespace homog

// ---- Members -------------------------------------------------------------------------------

void CHomographMappingFilter::WarpPerspectiveRows(const WarpPerspectiveJob* pJob) {
    // Rows are independent, so how they are handed out does not change a byte; chunks handed out
    // on demand keep the team busy when one of its members is slowed down.
    const int n = pJob->nDstHeight;
    // Each index covers four rows; (n+3)/4 indices cover all rows, e.g. n=10 gives rows 0-3, 4-7
    // and 8-9, with std::min clipping the last chunk.
    xlqpar::TeamLoopDynamic(0, ((int64_t)n + 3) / 4, 16, [&](int64_t k) {
        const int y = (int)(4 * k);
        homog::WarpJobRows(pJob, y, std::min(y + 4, n), true);
    });
}

void CHomographMappingFilter::WarpPerspectiveRowsReference(const WarpPerspectiveJob* pJob) {
    // One call covers every row with the vector form switched off.
    homog::WarpJobRows(pJob, 0, pJob->nDstHeight, false);
}

namespace {

// The source must be at least 2x2 because bilinear cells read cx and cx+1; a zero-sized
// destination passes. Failure prints the caller's name and sizes and returns false.
bool CheckRawArgs(const char* who, const void* src, int sw, int sh, const void* dst, int dw, int dh, int ch,
                  int maxCh, const CMatrix& H) {
    if (src == nullptr || dst == nullptr || sw < 2 || sh < 2 || dw < 0 || dh < 0 || ch < 1 || ch > maxCh ||
        !homog::IsValidHomography(H)) {
        printf("CHomographMappingFilter::%s: invalid arguments (source %dx%d, destination %dx%d, %d channels)\n",
               who, sw, sh, dw, dh, ch);
        return false;
    }
    return true;
}

}  // namespace

void CHomographMappingFilter::WarpPerspectiveByte_opt(const uint8_t* pSrc, int sw, int sh, uint8_t* pDst, int dw,
                                                      int dh, int ch, const CMatrix& H) const {
    if (!CheckRawArgs("WarpPerspectiveByte_opt", pSrc, sw, sh, pDst, dw, dh, ch, 1 << 16, H)) return;
    float h[9];
    homog::MatrixToFloat(H, h);
    // The source pitch is packed at sw*ch bytes, rowLen equals dw so no padding is copied, and a
    // destination pitch of 0 selects packed rows; h is local and outlives RunWarpRows, which
    // returns only after the rows are done.
    WarpPerspectiveJob job{pSrc, pDst, h, sw, sh, dw, dh, ch, sw * ch, dw, 0};
    homog::RunWarpRows(job);
}

bool CHomographMappingFilter::WarpPerspective_opt(const CBasicImageArray<unsigned char>* pSrc,
                                                  CBasicImageArray<unsigned char>* pDst, const CMatrix& H) const {
    // Images must have m_nDim equal to 3; pixels are then addressed as three bytes each.
    if (pSrc == nullptr || pDst == nullptr || pSrc->m_pData == nullptr || pDst->m_pData == nullptr ||
        pSrc->m_nDim != 3 || pDst->m_nDim != 3 || !homog::IsValidHomography(H)) {
        printf("CHomographMappingFilter::WarpPerspective_opt: invalid images\n");
        return false;
    }
    const int sw = pSrc->m_nRight - pSrc->m_nLeft, sh = pSrc->m_nBottom - pSrc->m_nTop;
    const int dw = pDst->m_nRight - pDst->m_nLeft, dh = pDst->m_nBottom - pDst->m_nTop;
    // The regions are given by left, top, right and bottom edges; their right and bottom edges
    // must lie within the stride and the allocated height.
    if (sw < 2 || sh < 2 || dw < 0 || dh < 0 || pSrc->m_nRight > pSrc->m_nStride ||
        pDst->m_nRight > pDst->m_nStride || pSrc->m_nBottom > pSrc->m_nAllocHeight ||
        pDst->m_nBottom > pDst->m_nAllocHeight) {
        printf("CHomographMappingFilter::WarpPerspective_opt: invalid regions\n");
        return false;
    }
    float h[9];
    homog::MatrixToFloat(H, h);
    // Strides count pixels, so offsets and pitches are multiplied by 3 to give bytes; s and d
    // point at the top-left pixel of each region.
    const uint8_t* s = pSrc->m_pData + 3 * ((ptrdiff_t)pSrc->m_nTop * pSrc->m_nStride + pSrc->m_nLeft);
    uint8_t* d = pDst->m_pData + 3 * ((ptrdiff_t)pDst->m_nTop * pDst->m_nStride + pDst->m_nLeft);
    WarpPerspectiveJob job{s, d, h, sw, sh, dw, dh, 3, pSrc->m_nStride * 3, dw, pDst->m_nStride * 3};
    homog::RunWarpRows(job);
    return true;
}

void CHomographMappingFilter::WarpPerspectiveByte(const uint8_t* pSrc, int sw, int sh, uint8_t* pDst, int dw,
                                                  int dh, int ch, const CMatrix& H) const {
    if (!CheckRawArgs("WarpPerspectiveByte", pSrc, sw, sh, pDst, dw, dh, ch, 1 << 16, H)) return;
    float h[9];
    homog::MatrixToFloat(H, h);
    // Serial warp with packed source and destination rows.
    homog::WarpByteSchemeA(pSrc, sw, sh, (ptrdiff_t)sw * ch, pDst, dw, dh, (ptrdiff_t)dw * ch, ch, h);
}

void CHomographMappingFilter::WarpPerspectiveByteBicubic(const uint8_t* pSrc, int sw, int sh, uint8_t* pDst,
                                                         int dw, int dh, int ch, const CMatrix& H) const {
    if (!CheckRawArgs("WarpPerspectiveByteBicubic", pSrc, sw, sh, pDst, dw, dh, ch, 3, H)) return;
    // Reflection is used only when nBoundaryOption equals 1; any other value clamps taps to the
    // edge.
    homog::WarpSchemeB<uint8_t>(pSrc, sw, sh, (ptrdiff_t)sw * ch, pDst, dw, dh, (ptrdiff_t)dw * ch, ch, H, true,
                                nBoundaryOption == 1);
}

// Defines the six 16- and 32-bit members, each allowing up to 8 channels and passing through to
// WarpSchemeB with packed pitches.
#define HOMOG_DEFINE_WARP(NAME, T, CUBIC)                                                                     \
    void CHomographMappingFilter::NAME(const T* pSrc, int sw, int sh, T* pDst, int dw, int dh, int ch,        \
                                       const CMatrix& H) const {                                              \
        if (!CheckRawArgs(#NAME, pSrc, sw, sh, pDst, dw, dh, ch, 8, H)) return;                              \
        homog::WarpSchemeB<T>(pSrc, sw, sh, (ptrdiff_t)sw * ch, pDst, dw, dh, (ptrdiff_t)dw * ch, ch, H, CUBIC, \
                              nBoundaryOption == 1);                                                          \
    }
HOMOG_DEFINE_WARP(WarpPerspectiveShortBicubic, short, true)
HOMOG_DEFINE_WARP(WarpPerspectiveShortBilinear, short, false)
HOMOG_DEFINE_WARP(WarpPerspectiveUShortBicubic, unsigned short, true)
HOMOG_DEFINE_WARP(WarpPerspectiveUShortBilinear, unsigned short, false)
HOMOG_DEFINE_WARP(WarpPerspectiveIntBicubic, int, true)
HOMOG_DEFINE_WARP(WarpPerspectiveIntBilinear, int, false)
#undef HOMOG_DEFINE_WARP
