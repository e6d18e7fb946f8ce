/*
 * Turns a picture's luma statistics into the local tone curves that the apply step uses.
 * SetupTileGrid sets the tile sizes. GetHistogram only adds to the counts, so
 * MixTileHistograms(false) clears them first; MixTileHistograms(true) then blends each tile with
 * the global histogram. UpdateCurve or UpdateCurveFaceProtect builds one clipped-equalization
 * curve per tile, averages the tile curves onto the grid corners, smooths them, and moves
 * m_nCornerCurve a step toward that result. Because m_nCornerCurve persists between runs, repeated
 * calls converge on the target over several frames.
 */
#include "fuse/tone/LocalAutoCurveFilter.h"

#include <string.h>

#include "fuse/framework/ParamDefaults.h"
#include "fuse/core/ParallelFor.h"

CLocalAutoCurveFilter::CLocalAutoCurveFilter() {
    SetInstanceName("CLocalAutoCurveFilter");
    CLocalAutoCurveFilter::InitParamList();
}

void CLocalAutoCurveFilter::CreateFilter() { SetClassName("CLocalAutoCurveFilter"); }

void CLocalAutoCurveFilter::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    l.Add("bDumpDebugFile", &bDumpDebugFile, 0, 1);
    l.Add("nWinXNum", &nWinXNum, 1, 16);
    l.Add("nWinYNum", &nWinYNum, 1, 16);
    l.Add("nLocalWeight", &nLocalWeight, 0, 16);
    l.Add("nCurveStep", &nCurveStep, 0, 16);
    l.Add("nSmoothMaskSize", &nSmoothMaskSize, 0, 10);
    l.Add("nMinBin", &nMinBin, 1, 8);
    l.Add("nMaxBin", &nMaxBin, 8, 32);
    l.Add("nContrastLevel", &nContrastLevel, 0, 32);
    l.Add("nWYUV", &nWYUV, 0, 16);
    l.Add("nSaturateBoost", &nSaturateBoost, -256, 256);
    l.Add("bContrastFaceProtect", &bContrastFaceProtect, 0, 1);
    l.Add("nContrastFaceTransitRange", &nContrastFaceTransitRange, 0, 256);

    bDumpDebugFile = 1;
    nWinXNum = 8;
    nWinYNum = 8;
    nLocalWeight = 8;
    nCurveStep = 16;
    nSmoothMaskSize = 4;
    nMinBin = 4;
    nMaxBin = 16;
    nContrastLevel = 16;
    nWYUV = 16;
    nSaturateBoost = 0;
    bContrastFaceProtect = 0;
    nContrastFaceTransitRange = 0;

    // With 8-bit levels, BuildTileCurve's identity node (k + 1) << (depth - 6) is 4(k + 1), the
    // same value the loop below stores.
    m_nCurveBitDepth = 8;
    m_nCurveMaxValue = 255;
    // Identity curves: node k holds 4 * (k + 1).
    for (int32_t y = 0; y < XLQ_CURVE_GRID; ++y)
        for (int32_t x = 0; x < XLQ_CURVE_GRID; ++x)
            for (int32_t k = 0; k < XLQ_CURVE_NODES; ++k) m_nCornerCurve[y][x][k] = 4 * (k + 1);
}

// Reciprocal of a tile size: the largest shift s <= 24 whose floor(2^s / t) stays below 128.
static void TileReciprocal(int32_t t, int32_t* pRecip, int32_t* pShift) {
    // Example: t = 100 stops at s = 13 with r = 81, because 2^14 / 100 = 163 is still 128 or more.
    // A tile of 1 ends at s = 6, r = 64.
    int32_t s = 24;
    int64_t r = ((int64_t)1 << s) / t;
    while (r >= 128 && s > 0) {
        --s;
        r = ((int64_t)1 << s) / t;
    }
    *pRecip = (int32_t)r;
    *pShift = s;
}

bool CLocalAutoCurveFilter::SetupTileGrid(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || nWinXNum < 1 || nWinXNum > XLQ_TILE_GRID || nWinYNum < 1 ||
        nWinYNum > XLQ_TILE_GRID) {
        printf("SetupTileGrid: refused %d x %d picture with a %d x %d grid\n", width, height, nWinXNum, nWinYNum);
        return false;
    }
    m_nImageWidth = width;
    m_nImageHeight = height;
    // Ceiling division lets nWinXNum tiles cover the whole width, so the last tile may be partial.
    // For example, 1000 / 8 gives 125.
    m_nTileWidth = (width + nWinXNum - 1) / nWinXNum;
    m_nTileHeight = (height + nWinYNum - 1) / nWinYNum;
    TileReciprocal(m_nTileWidth, &m_nTileWidthRecip, &m_nTileWidthShift);
    TileReciprocal(m_nTileHeight, &m_nTileHeightRecip, &m_nTileHeightShift);
    // Raise the reciprocals until the blend weights of a tile reach 4096 (at most one step each).
    const int64_t p = (int64_t)m_nTileWidth * m_nTileWidthRecip * m_nTileHeight;
    const int32_t s = m_nTileWidthShift + m_nTileHeightShift - 12;
    auto product = [&](int64_t pp) { return s >= 0 ? (pp * m_nTileHeightRecip) >> s : (pp * m_nTileHeightRecip) << -s; };
    // The product is tw * rX * th * rY scaled to 2^12; flooring the reciprocals leaves it just
    // below 4096. Example: 100 x 100 tiles give 81 and 81 at shift 13, a product of 4004. Raising
    // rY to 82 gives 4054, so rX becomes 82 as well. The result is not checked again after that.
    if (product(p) <= 4095) {
        ++m_nTileHeightRecip;
        if (product(p) <= 4095) ++m_nTileWidthRecip;
    }
    return true;
}

void CLocalAutoCurveFilter::GetHistogram(const CBasicImageArray<unsigned char>& picture, int32_t width,
                                         int32_t height) {
    const int32_t th = m_nTileHeight, tw = m_nTileWidth;
    if (th <= 0 || tw <= 0) return;
    // Only whole tile rows are counted; pixel rows below (height / th) tiles add nothing.
    const int32_t tileRows = height / th;
    // Each task writes only the histograms of its own tile row, so no counter is shared between
    // threads.
    xlqpar::ParallelForDynamic(4, 0, tileRows, 4, [&](int64_t ty_, int) {
        const int32_t ty = (int32_t)ty_;
        for (int32_t y = ty * th; y < (ty + 1) * th && y < height; ++y) {
            const unsigned char* p = picture.GetRow(y);
            int32_t tx = 0, left = tw;
            int32_t* hist = m_nTileHist[ty][0];
            for (int32_t x = 0; x < width; ++x, p += 3) {
                // The weights 2, 9 and 5 on B, G and R sum to 16. A full-scale pixel gives 4080,
                // and 4080 >> 6 is 63, the last bin.
                hist[(9 * p[1] + 2 * p[0] + 5 * p[2]) >> 6]++;
                if (--left == 0) {
                    left = tw;
                    ++tx;
                    // Columns beyond the sixteenth tile are counted into the last tile.
                    hist = m_nTileHist[ty][tx < XLQ_TILE_GRID ? tx : XLQ_TILE_GRID - 1];
                }
            }
        }
    });
}

void CLocalAutoCurveFilter::MixTileHistograms(int32_t width, int32_t height, bool bFinish) {
    const int32_t nx = nWinXNum, ny = nWinYNum;
    if (!bFinish) {
        for (int32_t ty = 0; ty < ny; ++ty)
            for (int32_t tx = 0; tx < nx; ++tx) memset(m_nTileHist[ty][tx], 0, sizeof(m_nTileHist[ty][tx]));
        memset(m_nGlobalHist, 0, sizeof(m_nGlobalHist));
        return;
    }
    int64_t total = 0;
    for (int32_t b = 0; b < XLQ_TILE_BINS; ++b) {
        int32_t sum = 0;
        for (int32_t ty = 0; ty < ny; ++ty)
            for (int32_t tx = 0; tx < nx; ++tx) sum += m_nTileHist[ty][tx][b];
        m_nGlobalHist[b] = sum;
        total += sum;
    }
    for (int32_t ty = 0; ty < ny; ++ty) {
        for (int32_t tx = 0; tx < nx; ++tx) {
            int32_t* h = m_nTileHist[ty][tx];
            int64_t n = 0;
            for (int32_t b = 0; b < XLQ_TILE_BINS; ++b) n += h[b];
            if (n == 0) {
                // An empty tile takes its share of the picture's pixels, spread evenly as n / 64
                // per bin.
                n = (int64_t)width * height / (nx * ny);
                for (int32_t b = 0; b < XLQ_TILE_BINS; ++b) h[b] = (int32_t)(n / 64);
            }
            // f, in Q8, scales the tile's count to the global total, so both histograms have equal
            // mass before the blend below. nLocalWeight 16 keeps only the tile; 0 keeps only the
            // global histogram.
            const int64_t f = n != 0 ? (total << 8) / n : 0;
            for (int32_t b = 0; b < XLQ_TILE_BINS; ++b)
                h[b] = (int32_t)((nLocalWeight * ((h[b] * f) >> 8) + (int64_t)(16 - nLocalWeight) * m_nGlobalHist[b]) >> 4);
        }
    }
}

void CLocalAutoCurveFilter::BuildTileCurve(const int32_t hist[XLQ_TILE_BINS], int32_t curve[XLQ_CURVE_NODES]) const {
    int64_t total = 0;
    for (int32_t b = 0; b < XLQ_TILE_BINS; ++b) total += hist[b];
    int32_t n[XLQ_TILE_BINS];
    // Counts are normalised to a sum of 2^14, so the average bin holds 256.
    for (int32_t b = 0; b < XLQ_TILE_BINS; ++b) n[b] = total != 0 ? (int32_t)(((int64_t)hist[b] << 14) / total) : 0;
    // The clip limits are in the same units. The defaults of 4 and 16 give 64 and 512, a quarter
    // of and twice the average bin.
    const int32_t lo = nMinBin * 16, hi = nMaxBin * 16 + 256;
    // Clipping and renormalising repeat until the bins stop changing, or for at most 64 passes.
    for (int32_t pass = 0; pass < 64; ++pass) {
        int32_t v[XLQ_TILE_BINS];
        int32_t s = 0;
        for (int32_t b = 0; b < XLQ_TILE_BINS; ++b) {
            v[b] = n[b] < lo ? lo : (n[b] > hi ? hi : n[b]);
            s += v[b];
        }
        if (s <= 0) break;  // only with a lower clip of 0 and an empty histogram
        bool same = true;
        for (int32_t b = 0; b < XLQ_TILE_BINS; ++b) {
            const int32_t m = (s / 2 + v[b] * 16384) / s;
            if (m != n[b]) same = false;
            n[b] = m;
        }
        if (same) break;
    }
    int32_t cdf[XLQ_TILE_BINS];
    int32_t acc = 0;
    for (int32_t b = 0; b < XLQ_TILE_BINS; ++b) cdf[b] = (acc += n[b]);
    const int32_t tot = cdf[XLQ_TILE_BINS - 1];
    const int32_t depth = m_nCurveBitDepth;
    for (int32_t k = 0; k < XLQ_CURVE_NODES; ++k) {
        // Node k stands for input level 4(k + 1), the top of bin k, which is why it uses cdf[k].
        // nContrastLevel / 32 moves the node from the identity toward full equalisation. Example:
        // id 128 and eq 192 at level 16 give 128 + (1024 + 16) / 32 = 160.
        const int32_t id = (k + 1) << (depth - 6);
        const int32_t eq = tot > 0 ? (cdf[k] << depth) / tot : id;
        curve[k] = id + ((eq - id) * nContrastLevel + 16) / 32;
    }
}

void CLocalAutoCurveFilter::SmoothTileCurves(int32_t corner[XLQ_CURVE_GRID][XLQ_CURVE_GRID][XLQ_CURVE_NODES]) const {
    const int32_t ny = nWinYNum, nx = nWinXNum;
    // Copy of the values before the pass, only the used corners.
    int32_t copy[XLQ_CURVE_GRID][XLQ_CURVE_GRID][XLQ_CURVE_NODES];
    // Every corner reads values from before the pass, so the order of the loops does not affect
    // the result.
    for (int32_t r = 0; r <= ny; ++r) memcpy(copy[r], corner[r], sizeof(copy[r][0]) * (nx + 1));
    // The 1-2-1 kernel's weights multiply to a total of 16, which the shift by 4 removes. Clamping
    // the indices repeats the edge corners.
    static const int32_t w[3] = {1, 2, 1};
    for (int32_t r = 0; r <= ny; ++r) {
        for (int32_t q = 0; q <= nx; ++q) {
            for (int32_t k = 0; k < XLQ_CURVE_NODES; ++k) {
                int32_t sum = 0;
                for (int32_t dr = -1; dr <= 1; ++dr) {
                    const int32_t rr = r + dr < 0 ? 0 : (r + dr > ny ? ny : r + dr);
                    for (int32_t dq = -1; dq <= 1; ++dq) {
                        const int32_t qq = q + dq < 0 ? 0 : (q + dq > nx ? nx : q + dq);
                        sum += w[dr + 1] * w[dq + 1] * copy[rr][qq][k];
                    }
                }
                corner[r][q][k] = sum >> 4;
            }
        }
    }
}

void CLocalAutoCurveFilter::BuildTileCurveFaceProtect(const int32_t hist[XLQ_TILE_BINS], int32_t curve[XLQ_CURVE_NODES],
                                                      const int32_t faceLevels[2]) const {
    BuildTileCurve(hist, curve);
    if (bContrastFaceProtect == 0) return;
    const int32_t R = nContrastFaceTransitRange;
    const int32_t low = faceLevels[0], high = faceLevels[1];
    // q maps a level to the 1-based node whose input level 4j is the first at or above it. I(j) is
    // that node's identity value.
    auto q = [](int32_t x) { return (x + 3) / 4; };
    auto I = [&](int32_t j) { return j << (m_nCurveBitDepth - 6); };
    auto inRange = [](int32_t j) { return j >= 1 && j <= XLQ_CURVE_NODES; };
    const int32_t n = q(R);
    const int32_t d = q(low - R);
    if (n > 0) {  // a transition of no width has nothing to blend
        for (int32_t j = d + 1; j <= q(low) - 1; ++j) {
            if (!inRange(j)) continue;
            const int32_t t = j - d;
            // Across the n nodes below the face range, the curve ramps linearly toward the
            // identity. Example: R = 8 and low = 40 give n = 2 and d = 8, so node 9 becomes the
            // average of the tile value and 36.
            curve[j - 1] = ((n - t) * curve[j - 1] + t * I(j)) / n;
        }
        const int32_t top = q(high + R);
        for (int32_t j = top - 1; j >= q(high) + 1; --j) {
            if (!inRange(j)) continue;
            const int32_t e = top - j;
            curve[j - 1] = (curve[j - 1] * (n - e) + I(j) * e) / n;
        }
    }
    // Inside the face range the curve is exactly the identity.
    for (int32_t j = q(low); j <= q(high); ++j)
        if (inRange(j)) curve[j - 1] = I(j);
    // The blends can make a node fall below the one before it; this pass keeps the curve
    // non-decreasing from the start of the lower transition.
    for (int32_t k = d + 1 < 1 ? 1 : d + 1; k < XLQ_CURVE_NODES; ++k)
        if (curve[k] < curve[k - 1]) curve[k] = curve[k - 1];
}

// Corner curves from the tile curves, smoothing, and the merge into m_nCornerCurve.
static bool MergeCornerCurves(const CLocalAutoCurveFilter& f, int32_t tiles[XLQ_TILE_GRID][XLQ_TILE_GRID][XLQ_CURVE_NODES],
                              int32_t corner[XLQ_CURVE_GRID][XLQ_CURVE_GRID][XLQ_CURVE_NODES], int32_t step,
                              int32_t out[XLQ_CURVE_GRID][XLQ_CURVE_GRID][XLQ_CURVE_NODES]) {
    const int32_t ny = f.nWinYNum, nx = f.nWinXNum;
    for (int32_t r = 0; r <= ny; ++r) {
        for (int32_t q = 0; q <= nx; ++q) {
            const int32_t* src[4];
            int32_t c = 0;
            for (int32_t dr = -1; dr <= 0; ++dr)
                for (int32_t dq = -1; dq <= 0; ++dq)
                    if (r + dr >= 0 && r + dr < ny && q + dq >= 0 && q + dq < nx) src[c++] = tiles[r + dr][q + dq];
            // c can only be 1, 2 or 4 (corner, edge, interior), so the shift divides exactly.
            const int32_t shift = c == 4 ? 2 : (c == 2 ? 1 : 0);
            for (int32_t k = 0; k < XLQ_CURVE_NODES; ++k) {
                int32_t sum = 0;
                for (int32_t i = 0; i < c; ++i) sum += src[i][k];
                corner[r][q][k] = sum >> shift;
            }
        }
    }
    for (int32_t i = 0; i < f.nSmoothMaskSize; ++i) f.SmoothTileCurves(corner);
    bool unchanged = true;
    for (int32_t r = 0; r <= ny; ++r)
        for (int32_t q = 0; q <= nx; ++q)
            for (int32_t k = 0; k < XLQ_CURVE_NODES; ++k) {
                // The step is in sixteenths of the gap. Division truncates toward zero, so a gap
                // of 10 at step 4 moves the node 2, and a gap under 16 / step leaves it where it
                // is.
                const int32_t d = ((corner[r][q][k] - out[r][q][k]) * step) / 16;
                if (d != 0) unchanged = false;
                out[r][q][k] += d;
            }
    return unchanged;
}

bool CLocalAutoCurveFilter::UpdateCurve(int32_t step) {
    // With a grid outside 1..16 per side, the curves are left untouched and reported as unchanged.
    if (nWinXNum < 1 || nWinXNum > XLQ_TILE_GRID || nWinYNum < 1 || nWinYNum > XLQ_TILE_GRID) return true;
    int32_t tiles[XLQ_TILE_GRID][XLQ_TILE_GRID][XLQ_CURVE_NODES];
    int32_t corner[XLQ_CURVE_GRID][XLQ_CURVE_GRID][XLQ_CURVE_NODES];
    // This reads m_nTileHist as it stands, so MixTileHistograms(true) must already have run.
    for (int32_t ty = 0; ty < nWinYNum; ++ty)
        for (int32_t tx = 0; tx < nWinXNum; ++tx) BuildTileCurve(m_nTileHist[ty][tx], tiles[ty][tx]);
    return MergeCornerCurves(*this, tiles, corner, step, m_nCornerCurve);
}

bool CLocalAutoCurveFilter::UpdateCurveFaceProtect(int32_t step, const int32_t faceLevels[2]) {
    if (nWinXNum < 1 || nWinXNum > XLQ_TILE_GRID || nWinYNum < 1 || nWinYNum > XLQ_TILE_GRID) return true;
    int32_t tiles[XLQ_TILE_GRID][XLQ_TILE_GRID][XLQ_CURVE_NODES];
    int32_t corner[XLQ_CURVE_GRID][XLQ_CURVE_GRID][XLQ_CURVE_NODES];
    for (int32_t ty = 0; ty < nWinYNum; ++ty)
        for (int32_t tx = 0; tx < nWinXNum; ++tx)
            BuildTileCurveFaceProtect(m_nTileHist[ty][tx], tiles[ty][tx], faceLevels);
    return MergeCornerCurves(*this, tiles, corner, step, m_nCornerCurve);
}
