// Application of the corner curves of CLocalAutoCurveFilter: per pixel the four curves around it
// are evaluated and blended bilinearly with the fixed-point tile reciprocals; the dropped low bits
// of every step are carried along the row.
#include <new>
#include <stdio.h>
#include <string.h>

#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/tone/LocalAutoCurveFilter.h"
#include "fuse/tone/ToneInternal.h"
#include "fuse/core/DumpFile.h"

namespace {

constexpr int32_t kExt = XLQ_CURVE_NODES + 2;  // 65 entries per extended curve

inline int64_t ShiftRight(int64_t v, int32_t s) { return s >= 0 ? v >> s : v << -s; }

// ceil(2^32 / d) for d = 1..255: (a * r) >> 32 equals a / d exactly for every a below 2^16, since
// the excess a * (r - 2^32 / d) / 2^32 stays below 2^-16 < 1 / d.
struct GainReciprocals {
    uint64_t r[256];
    GainReciprocals() {
        r[0] = 0;
        for (uint64_t d = 1; d < 256; ++d) r[d] = (((uint64_t)1 << 32) + d - 1) / d;
    }
};
const GainReciprocals kGainRecip;

// (level << 8) / div for levels 0..255 and divisors 1..255.
inline int32_t GainOf(int32_t level, int32_t div) {
    return (int32_t)(((uint64_t)(uint32_t)(level << 8) * kGainRecip.r[div]) >> 32);
}

struct CurveGrid {
    const int32_t* ext;
    int32_t tw, th, rX, sX, rY, sY, maxV, wyuv, boost;

    const int32_t* Corner(int32_t r, int32_t q) const { return ext + ((int64_t)r * XLQ_CURVE_GRID + q) * kExt; }
    // Curve X at node n, quarter f, with the per-corner carry; level clipped to maxV.
    int32_t Level(const int32_t* X, int32_t n, int32_t f, int32_t& carry) const {
        int32_t s = X[n] * 16 + f * 4 * (X[n + 1] - X[n]);
        if (s < 0) s = 0;
        s += carry;
        carry = s & 15;
        const int32_t l = s >> 4;
        return l < maxV ? l : maxV;
    }
    int32_t Clip(int64_t o) const { return o < 0 ? 0 : (o > maxV ? maxV : (int32_t)o); }
    // z x gain stays below 2^24: the gain is at most level x 256 / z.
    int32_t Plain(int32_t z, int32_t gain) const { return Clip((z * gain + 128) >> 8); }
    int32_t Saturated(int32_t z, int32_t L, int32_t gain) const {
        return Clip(L + ((int64_t)gain * (z - L) * (256 + boost)) / 65536);
    }
    int32_t Mix(int32_t o, int32_t z) const { return (wyuv * o + (16 - wyuv) * z + 8) >> 4; }
    // Bilinear blend of the four corner results (TL, TR, BL, BR) in Q4: the horizontal weights
    // rX (tw - u), rX u and the vertical ones rY (th - v), rY v distribute exactly over the sums.
    struct Weights {
        int64_t left, right, top, bottom;
    };
    Weights RowWeights(int32_t v) const { return Weights{0, 0, (int64_t)(th - v) * rY, (int64_t)v * rY}; }
    void PixelWeights(Weights& w, int32_t u) const {
        w.left = (int64_t)rX * (tw - u);
        w.right = (int64_t)rX * u;
    }
    int64_t Blend(const int32_t m[4], const Weights& w) const {
        const int64_t top = ShiftRight(w.left * m[0] + w.right * m[1], sX - 4);
        const int64_t bottom = ShiftRight(w.left * m[2] + w.right * m[3], sX - 4);
        return ShiftRight(w.bottom * bottom + w.top * top, sY);
    }
    int32_t Out(int64_t w, int32_t& carry) const {
        const int64_t t = carry + w;
        carry = (int32_t)(t & 15);
        const int64_t o = t >> 4;
        return o < maxV ? (int32_t)o : maxV;
    }
};

// The four corner curves of tile (ty, tx).
inline void TileCorners(const CurveGrid& g, int32_t ty, int32_t tx, const int32_t* X[4]) {
    X[0] = g.Corner(ty, tx);
    X[1] = g.Corner(ty, tx + 1);
    X[2] = g.Corner(ty + 1, tx);
    X[3] = g.Corner(ty + 1, tx + 1);
}

// Carries of one row (or, for the serial form, of the whole call): 4 luma-curve carries, 4 x 3
// channel-curve carries (face-location form only) and 3 output carries.
struct RowCarries {
    int32_t luma[4];
    int32_t chan[4][3];
    int32_t out[3];
    void Reset() { memset(this, 0, sizeof(*this)); }
};

enum RowMode { kPlainGain, kSaturatedGain, kFaceLoc };

// One row of a B, G, R picture. The gain forms scale the channels by the curve's gain at the
// pixel's luma (plain, or saturated around the luma); the face-location form mixes that result
// with each channel put through the curve directly.
template <RowMode kMode>
void ApplyRowRGB(const CurveGrid& g, const unsigned char* src, unsigned char* dst, int32_t width, int32_t y,
                 RowCarries& cr) {
    const int32_t ty = y / g.th, v = y - ty * g.th;
    CurveGrid::Weights bw = g.RowWeights(v);
    int32_t tx = 0, u = 0;
    const int32_t* X[4];
    TileCorners(g, ty, tx, X);
    const bool lumaCurve = kMode != kFaceLoc || g.wyuv > 0;
    for (int32_t x = 0; x < width; ++x, src += 3, dst += 3) {
        const int32_t z[3] = {src[0], src[1], src[2]};
        const int32_t E = 9 * z[1] + 2 * z[0] + 5 * z[2] + 8;
        const int32_t L = E >> 4, n = E >> 6, f = L & 3, div = L > 0 ? L : 1;
        int32_t m[3][4];
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t gain = lumaCurve ? GainOf(g.Level(X[k], n, f, cr.luma[k]), div) : 0;
            for (int32_t c = 0; c < 3; ++c) {
                if (kMode == kPlainGain) {
                    m[c][k] = g.Mix(g.Plain(z[c], gain), z[c]);
                } else if (kMode == kSaturatedGain) {
                    m[c][k] = g.Mix(g.Saturated(z[c], L, gain), z[c]);
                } else {
                    const int32_t o = lumaCurve ? (g.boost != 0 ? g.Saturated(z[c], L, gain) : g.Plain(z[c], gain)) : 0;
                    const int32_t p = g.wyuv < 16 ? g.Level(X[k], z[c] >> 2, z[c] & 3, cr.chan[k][c]) : 0;
                    m[c][k] = g.Mix(o, p);
                }
            }
        }
        g.PixelWeights(bw, u);
        for (int32_t c = 0; c < 3; ++c) dst[c] = (unsigned char)g.Out(g.Blend(m[c], bw), cr.out[c]);
        if (++u == g.tw) {
            u = 0;
            ++tx;
            TileCorners(g, ty, tx, X);
        }
    }
}

// Vector twin of ApplyRowRGB<kPlainGain>: the three channels of a pixel share one lane group, so
// the gains, the blend and the output carries of B, G and R run side by side. The four luma-curve
// carries stay a scalar chain. All sums are the scalar form's: PlainVectorFits checks that they
// stay within 32 bits, which the scalar form computes in 64.
#if defined(__GNUC__)
typedef int32_t Lanes4 __attribute__((vector_size(16)));

// Lane-wise minimum and maximum through comparison masks (lanes of -1 or 0).
inline Lanes4 MinLanes(Lanes4 a, Lanes4 b) {
    const Lanes4 lt = a < b;
    return (a & lt) | (b & ~lt);
}
inline Lanes4 MaxLanes(Lanes4 a, Lanes4 b) {
    const Lanes4 gt = a > b;
    return (a & gt) | (b & ~gt);
}

bool PlainVectorFits(const CurveGrid& g) {
    if (g.sX < 4 || g.sY < 0 || g.sX > 30 || g.sY > 30 || g.rX < 0 || g.rY < 0 || g.maxV < 0) return false;
    const int64_t a = g.wyuv < 0 ? -(int64_t)g.wyuv : g.wyuv, b = 16 - (int64_t)g.wyuv < 0 ? g.wyuv - 16 : 16 - g.wyuv;
    // |Mix| of clipped levels 0..maxV and samples 0..255.
    const int64_t mix = ((a * g.maxV + b * 255 + 8) >> 4) + 1;
    const int64_t sumX = (int64_t)g.rX * g.tw * mix;  // |left m0 + right m1|
    const int64_t sumY = (int64_t)g.rY * g.th * ((sumX >> (g.sX - 4)) + 1);
    const int64_t lim = (int64_t)1 << 30;
    return sumX < lim && sumY < lim && (int64_t)g.rX * g.tw < lim && (int64_t)g.rY * g.th < lim;
}

// kFullWeight: nWYUV is 16, so the mix with the sample is the level itself ((16 o + 8) >> 4 = o).
template <bool kFullWeight>
inline __attribute__((always_inline)) void ApplyRowPlainVector(const CurveGrid& g, const unsigned char* src,
                                                               unsigned char* dst, int32_t width, int32_t y) {
    const int32_t ty = y / g.th, v = y - ty * g.th;
    const int32_t wTop = (g.th - v) * g.rY, wBottom = v * g.rY;
    const int32_t shX = g.sX - 4, shY = g.sY, maxV = g.maxV, wy = g.wyuv, wz = 16 - g.wyuv;
    int32_t luma[4] = {0, 0, 0, 0};
    Lanes4 carry = {0, 0, 0, 0};
    const Lanes4 zero = {0, 0, 0, 0}, top = {maxV, maxV, maxV, maxV};
    int32_t tx = 0, u = 0;
    const int32_t* X[4];
    TileCorners(g, ty, tx, X);
    for (int32_t x = 0; x < width; ++x, src += 3, dst += 3) {
        const Lanes4 z = {src[0], src[1], src[2], 0};
        const int32_t E = 9 * src[1] + 2 * src[0] + 5 * src[2] + 8;
        const int32_t L = E >> 4, n = E >> 6, f = L & 3, div = L > 0 ? L : 1;
        const Lanes4 zMix = wz * z + 8;
        Lanes4 m[4];
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t gain = GainOf(g.Level(X[k], n, f, luma[k]), div);
            Lanes4 o = (z * gain + 128) >> 8;
            o = MinLanes(MaxLanes(o, zero), top);
            m[k] = kFullWeight ? o : (wy * o + zMix) >> 4;
        }
        const int32_t left = g.rX * (g.tw - u), right = g.rX * u;
        const Lanes4 upper = (left * m[0] + right * m[1]) >> shX;
        const Lanes4 lower = (left * m[2] + right * m[3]) >> shX;
        const Lanes4 t = carry + ((wBottom * lower + wTop * upper) >> shY);
        carry = t & 15;
        const Lanes4 out = MinLanes(t >> 4, top);
        dst[0] = (unsigned char)out[0];
        dst[1] = (unsigned char)out[1];
        dst[2] = (unsigned char)out[2];
        if (++u == g.tw) {
            u = 0;
            ++tx;
            TileCorners(g, ty, tx, X);
        }
    }
}
#else
bool PlainVectorFits(const CurveGrid&) { return false; }
template <bool kFullWeight>
void ApplyRowPlainVector(const CurveGrid& g, const unsigned char* src, unsigned char* dst, int32_t width, int32_t y) {
    RowCarries cr;
    cr.Reset();
    ApplyRowRGB<kPlainGain>(g, src, dst, width, y, cr);
}
#endif

// One plain-gain row.
XLQ_TONE_AVX2_CLONE void PlainRow(const CurveGrid& g, const unsigned char* src, unsigned char* dst, int32_t width, int32_t y) {
    if (g.wyuv == 16)
        ApplyRowPlainVector<true>(g, src, dst, width, y);
    else
        ApplyRowPlainVector<false>(g, src, dst, width, y);
}

// Plain-gain rows on the team with the vector row kernel (carries reset at every row).
void ApplyRowsPlainVector(const CurveGrid& g, const CBasicImageArray<unsigned char>& in,
                          CBasicImageArray<unsigned char>& out, int32_t w, int32_t h) {
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 1, [&](int64_t y, int) {
        PlainRow(g, in.GetRow((int32_t)y), out.GetRow((int32_t)y), w, (int32_t)y);
    });
}

// One row of a one-channel picture: the sample is its own luma.
template <typename TIn, typename TOut>
void ApplyRowOne(const CurveGrid& g, const TIn* src, TOut* dst, int32_t width, int32_t y, int32_t step) {
    const int32_t ty = y / g.th, v = y - ty * g.th;
    CurveGrid::Weights bw = g.RowWeights(v);
    int32_t cK[4] = {0, 0, 0, 0}, cC = 0;
    int32_t tx = 0, u = 0;
    const int32_t* X[4];
    TileCorners(g, ty, tx, X);
    for (int32_t x = 0; x < width; ++x, src += step, ++dst) {
        int32_t z = src[0];
        if (z < 0) z = 0;  // negative samples have no node: they read as black
        const int32_t n = z < 256 ? z >> 2 : XLQ_CURVE_NODES, f = z & 3, div = z > 0 ? z : 1;
        int32_t m[4];
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t level = g.Level(X[k], n, f, cK[k]);
            m[k] = g.Mix(g.Plain(z, div < 256 ? GainOf(level, div) : (level << 8) / div), z);
        }
        g.PixelWeights(bw, u);
        *dst = (TOut)g.Out(g.Blend(m, bw), cC);
        if (++u == g.tw) {
            u = 0;
            ++tx;
            TileCorners(g, ty, tx, X);
        }
    }
}

// Rows of a B, G, R picture on the team, carries reset at every row.
template <RowMode kMode>
void ApplyRowsRGB(const CurveGrid& g, const CBasicImageArray<unsigned char>& in, CBasicImageArray<unsigned char>& out,
                  int32_t w, int32_t h, int32_t chunk) {
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, chunk, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        RowCarries cr;
        cr.Reset();
        ApplyRowRGB<kMode>(g, in.GetRow(y), out.GetRow(y), w, y, cr);
    });
}

struct ExtTable {
    int32_t* p = nullptr;
    ~ExtTable() { delete[] p; }
};

}  // namespace

int32_t* CLocalAutoCurveFilter::BuildExtendedCurves() const {
    int32_t* ext = new (std::nothrow) int32_t[(size_t)XLQ_CURVE_GRID * XLQ_CURVE_GRID * kExt];
    if (ext == nullptr) {
        printf("Apply Local Curves: out of memory for the curve table\n");
        return nullptr;
    }
    for (int32_t r = 0; r < XLQ_CURVE_GRID; ++r)
        for (int32_t q = 0; q < XLQ_CURVE_GRID; ++q) {
            int32_t* e = ext + ((size_t)r * XLQ_CURVE_GRID + q) * kExt;
            e[0] = 0;
            memcpy(e + 1, m_nCornerCurve[r][q], sizeof(m_nCornerCurve[r][q]));
            e[kExt - 1] = m_nCurveMaxValue + 1;
        }
    return ext;
}

void CLocalAutoCurveFilter::DumpCurves() const {
    printf("row=%d,col=%d\n", nWinXNum, nWinYNum);
    for (int32_t r = 0; r <= nWinYNum; ++r) {
        for (int32_t q = 0; q <= nWinXNum; ++q) {
            char name[256];
            const int len = snprintf(name, sizeof(name), "%s_%03d_%03d.txt", "LocalContrastDump\\Curve\\curve", r, q);
            if (len < 0 || (size_t)len >= sizeof(name)) {
                printf("curve dump name does not fit, skipped\n");
                continue;
            }
            FILE* f = xlqcore::OpenDumpFile(name, "wt");
            if (f == nullptr) {
                printf("file open fail, %s\n", name);
                continue;
            }
            for (int32_t k = 0; k < XLQ_CURVE_NODES; ++k) fprintf(f, "%03d  %03d\n", k, m_nCornerCurve[r][q][k]);
            fclose(f);
        }
    }
}

// Grid members in the form the row kernels read; false when no grid was set up.
static bool MakeGrid(const CLocalAutoCurveFilter& f, const int32_t* ext, CurveGrid* g) {
    if (f.m_nTileWidth <= 0 || f.m_nTileHeight <= 0) return false;
    *g = CurveGrid{ext,          f.m_nTileWidth,        f.m_nTileHeight,   f.m_nTileWidthRecip, f.m_nTileWidthShift,
                   f.m_nTileHeightRecip, f.m_nTileHeightShift, f.m_nCurveMaxValue, f.nWYUV, f.nSaturateBoost};
    return true;
}

// Region size of an image; false when it has no pixels, no buffer or does not fit the grid.
static bool RegionFits(const CLocalAutoCurveFilter& f, int32_t w, int32_t h, bool hasData) {
    return hasData && w > 0 && h > 0 && (int64_t)f.m_nTileWidth * f.nWinXNum >= w &&
           (int64_t)f.m_nTileHeight * f.nWinYNum >= h && f.nWinXNum >= 1 && f.nWinXNum <= XLQ_TILE_GRID &&
           f.nWinYNum >= 1 && f.nWinYNum <= XLQ_TILE_GRID;
}

// Output of the size of the input's region: whole image of dim channels. In-place use needs a
// whole input whose buffer already holds the result.
template <typename TIn, typename TOut>
static bool PrepareOutput(const CBasicImageArray<TIn>& in, CBasicImageArray<TOut>& out, int32_t dim) {
    const int32_t w = in.m_nRight - in.m_nLeft, h = in.m_nBottom - in.m_nTop;
    if ((const void*)&in == (const void*)&out) {
        const uint64_t need = (uint64_t)w * h * dim * sizeof(TOut) + 128;
        if (in.m_nLeft != 0 || in.m_nTop != 0 || in.m_nStride != w || in.m_nHeight != h || in.m_nDim != dim ||
            in.m_nBufferSize < need) {
            printf("Apply Local Curves: in-place use needs a whole image with its own buffer\n");
            return false;
        }
    }
    return out.Allocate(w, h, dim);
}

int32_t* CLocalAutoCurveFilter::BeginApply(int32_t w, int32_t h, bool bUsable) const {
    if (!bUsable || !RegionFits(*this, w, h, true)) {
        printf("Apply Local Curves: picture does not fit the tile grid\n");
        return nullptr;
    }
    if (DumpEnabled()) DumpCurves();
    return BuildExtendedCurves();
}

bool CLocalAutoCurveFilter::ApplyImage(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output) {
    printf("Apply Local Curves!\n");
    return ApplyImageRows(input, output, true);
}

bool CLocalAutoCurveFilter::ApplyImageReference(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output) {
    return ApplyImageRows(input, output, false);
}

bool CLocalAutoCurveFilter::ApplyImageRows(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output,
                                           bool bVector) {
    const int32_t w = input.m_nRight - input.m_nLeft, h = input.m_nBottom - input.m_nTop;
    ExtTable ext;
    ext.p = BeginApply(w, h, input.m_pData != nullptr && input.m_nDim >= 3);
    CurveGrid g;
    if (ext.p == nullptr || !MakeGrid(*this, ext.p, &g)) return false;
    if (!PrepareOutput(input, output, 3)) return false;
    output.m_bYUV = false;
    if (nSaturateBoost == 0 && bVector && PlainVectorFits(g))
        ApplyRowsPlainVector(g, input, output, w, h);
    else if (nSaturateBoost == 0)
        ApplyRowsRGB<kPlainGain>(g, input, output, w, h, 1);
    else
        ApplyRowsRGB<kSaturatedGain>(g, input, output, w, h, 8);
    return true;
}

bool CLocalAutoCurveFilter::ApplyImageGray(const CBasicImageArray<unsigned char>& input,
                                           CBasicImageArray<unsigned char>& output) {
    printf("Apply Local Curves!\n");
    const int32_t w = input.m_nRight - input.m_nLeft, h = input.m_nBottom - input.m_nTop;
    ExtTable ext;
    ext.p = BeginApply(w, h, input.m_pData != nullptr);
    CurveGrid g;
    if (ext.p == nullptr || !MakeGrid(*this, ext.p, &g)) return false;
    const uint64_t before = output.m_nBufferSize;
    if (!PrepareOutput(input, output, 1)) return false;
    if (output.m_nBufferSize != before) MemUsageAdd((size_t)output.m_nBufferSize);
    const int32_t step = input.m_nDim;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y, int) {
        ApplyRowOne(g, input.GetRow((int32_t)y), output.GetRow((int32_t)y), w, (int32_t)y, step);
    });
    return true;
}

bool CLocalAutoCurveFilter::ApplyImageShort(const CBasicImageArray<short>& input, CMultiChannelImage& output) {
    printf("Apply Local Curves!\n");
    const int32_t w = input.m_nRight - input.m_nLeft, h = input.m_nBottom - input.m_nTop;
    ExtTable ext;
    ext.p = BeginApply(w, h, input.m_pData != nullptr);
    CurveGrid g;
    if (ext.p == nullptr || !MakeGrid(*this, ext.p, &g)) return false;
    if (!PrepareOutput(input, output, 1)) return false;
    output.m_nMaxValue = 255;
    output.m_nMinValue = 0;
    output.m_nBitDepth = 8;
    const int32_t step = input.m_nDim;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y, int) {
        ApplyRowOne(g, input.GetRow((int32_t)y), output.GetRow((int32_t)y), w, (int32_t)y, step);
    });
    return true;
}

bool CLocalAutoCurveFilter::ApplyImageFaceLocImpl(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output,
                                                  bool bSerial) {
    printf(bSerial ? "Apply Local Curves!\n" : "Apply Local Curves FaceLoc!\n");
    const int32_t w = input.m_nRight - input.m_nLeft, h = input.m_nBottom - input.m_nTop;
    ExtTable ext;
    ext.p = BeginApply(w, h, input.m_pData != nullptr && input.m_nDim >= 3);
    CurveGrid g;
    if (ext.p == nullptr || !MakeGrid(*this, ext.p, &g)) return false;
    if (!PrepareOutput(input, output, 3)) return false;
    output.m_bYUV = false;
    if (bSerial) {
        RowCarries cr;  // runs on from row to row
        cr.Reset();
        for (int32_t y = 0; y < h; ++y) ApplyRowRGB<kFaceLoc>(g, input.GetRow(y), output.GetRow(y), w, y, cr);
    } else {
        ApplyRowsRGB<kFaceLoc>(g, input, output, w, h, 1);
    }
    return true;
}

bool CLocalAutoCurveFilter::ApplyImageFaceLoc(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output) {
    return ApplyImageFaceLocImpl(input, output, false);
}

bool CLocalAutoCurveFilter::ApplyImageSerial(const CBasicImageArray<unsigned char>& input, CRGBYUVImage& output) {
    return ApplyImageFaceLocImpl(input, output, true);
}

// ---- Face protection ----

namespace {

struct FaceArea {
    int32_t xs, xe, ys, ye, R;
};

// The face rectangle grown by its own size on every side, clipped to a W x H region; false when
// there is nothing to blend (empty area or a face of no width or height).
bool FaceTransitionArea(const ToneFaceRect& f, int32_t W, int32_t H, FaceArea* a) {
    a->xs = 2 * f.x0 - f.x1 > 0 ? 2 * f.x0 - f.x1 : 0;
    a->xe = 2 * f.x1 - f.x0 < W - 1 ? 2 * f.x1 - f.x0 : W - 1;
    a->ys = 2 * f.y0 - f.y1 > 0 ? 2 * f.y0 - f.y1 : 0;
    a->ye = 2 * f.y1 - f.y0 < H - 1 ? 2 * f.y1 - f.y0 : H - 1;
    a->R = f.y1 - f.y0 < f.x1 - f.x0 ? f.y1 - f.y0 : f.x1 - f.x0;
    return a->R > 0 && a->ye >= a->ys && a->xe >= a->xs;
}

inline int32_t Min4(int32_t a, int32_t b, int32_t c, int32_t d) {
    const int32_t m = a < b ? a : b, n = c < d ? c : d;
    return m < n ? m : n;
}

template <typename T>
void TransitionRow(const FaceArea& a, int32_t y, T* p, const T* u, int32_t dim) {
    const int32_t dy = a.ye - y < y - a.ys ? a.ye - y : y - a.ys;
    for (int32_t x = a.xs; x <= a.xe; ++x) {
        const int32_t w = Min4(a.R, dy, a.xe - x, x - a.xs);
        for (int32_t c = 0; c < dim; ++c) {
            const int64_t i = (int64_t)x * dim + c;
            p[i] = (T)(((int32_t)u[i] * w + (int32_t)p[i] * (a.R - w)) / a.R);
        }
    }
}

}  // namespace

void CLocalAutoCurveFilter::FacePostProtect(CBasicImageArray<unsigned char>& processed,
                                            const CBasicImageArray<unsigned char>& unprocessed,
                                            const ToneFaceRect& face, const CBasicImageArray<unsigned char>& mask,
                                            bool bMask) const {
    const int32_t W = processed.m_nRight - processed.m_nLeft, H = processed.m_nBottom - processed.m_nTop;
    const int32_t uW = unprocessed.m_nRight - unprocessed.m_nLeft;
    if (processed.m_pData == nullptr || unprocessed.m_pData == nullptr || W <= 0 || H <= 0 || processed.m_nDim < 3 ||
        unprocessed.m_nDim < 3)
        return;
    if (bMask && mask.m_pData != nullptr) {
        const int32_t mh = mask.m_nBottom - mask.m_nTop;
        int32_t mw = mask.m_nRight - mask.m_nLeft;
        if (mw > W) mw = W;  // never beyond the pictures' rows
        if (mw > uW) mw = uW;
        auto blendRow = [&](int32_t i) {
            const unsigned char* m = mask.GetRow(i);
            unsigned char* p = processed.GetRow(i);
            const unsigned char* u = unprocessed.GetRow(i);
            for (int32_t k = 0; k < mw; ++k) {
                int32_t a = m[(int64_t)k * mask.m_nDim];
                if (a == 0) continue;
                if (a > 128) a = 128;  // weights beyond "all unprocessed" read as all unprocessed
                for (int32_t c = 0; c < 3; ++c)
                    p[3 * k + c] = (unsigned char)((a * u[3 * k + c] + (128 - a) * p[3 * k + c] + 64) / 128);
            }
        };
        // Mask rows below the picture blend its last row again (GetRow clamps). Those rows, and the
        // one they share with, run in order on this thread, each blending what the row before it
        // wrote, so the result does not depend on the team; the rows above run in parallel.
        const int64_t lastRow = (int64_t)processed.m_nHeight - 1;
        int32_t apart = mh;
        if ((int64_t)mh - 1 > lastRow) apart = (int32_t)(lastRow > 0 ? lastRow : 0);
        xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, apart, 8,
                                   [&](int64_t i, int) { blendRow((int32_t)i); });
        for (int32_t i = apart; i < mh; ++i) blendRow(i);
    }
    FaceArea a;
    if (!FaceTransitionArea(face, W, H, &a) || a.xe >= uW) return;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), a.ys, (int64_t)a.ye + 1, 8, [&](int64_t y, int) {
        TransitionRow(a, (int32_t)y, processed.GetRow((int32_t)y), unprocessed.GetRow((int32_t)y), 3);
    });
}

void CLocalAutoCurveFilter::FacePostProtectSerial(CBasicImageArray<unsigned char>& processed,
                                                  const CBasicImageArray<unsigned char>& unprocessed,
                                                  const ToneFaceRect& face) const {
    const int32_t W = processed.m_nRight - processed.m_nLeft, H = processed.m_nBottom - processed.m_nTop;
    FaceArea a;
    if (processed.m_pData == nullptr || unprocessed.m_pData == nullptr || processed.m_nDim < 3 ||
        unprocessed.m_nDim < 3 || !FaceTransitionArea(face, W, H, &a) ||
        a.xe >= unprocessed.m_nRight - unprocessed.m_nLeft)
        return;
    for (int32_t y = a.ys; y <= a.ye; ++y) TransitionRow(a, y, processed.GetRow(y), unprocessed.GetRow(y), 3);
}

void CLocalAutoCurveFilter::FacePostProtectShort(CBasicImageArray<short>& processed,
                                                 const CBasicImageArray<short>& unprocessed,
                                                 const ToneFaceRect& face) const {
    const int32_t W = processed.m_nRight - processed.m_nLeft, H = processed.m_nBottom - processed.m_nTop;
    FaceArea a;
    if (processed.m_pData == nullptr || unprocessed.m_pData == nullptr || !FaceTransitionArea(face, W, H, &a) ||
        a.xe >= unprocessed.m_nRight - unprocessed.m_nLeft)
        return;
    for (int32_t y = a.ys; y <= a.ye; ++y) TransitionRow(a, y, processed.GetRow(y), unprocessed.GetRow(y), 1);
}
