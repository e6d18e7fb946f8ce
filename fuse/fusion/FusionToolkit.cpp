// Re-linearisation of colour exposures and the box mean of an 8-bit image.
#include "fuse/fusion/FusionToolkit.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/fusion/FusionDump.h"

namespace {

// Interpolates ys over xs (34 ascending nodes) at v, clamped to the nodes; past the last segment
// (only for nodes that are not ascending) the last value.
int32_t InterpolateCurve(const int32_t* xs, const int32_t* ys, int32_t v) {
    // v is first clamped to [xs[0], xs[33]], so inside the loop some segment normally holds it.
    // The 64-bit difference and product keep large nodes from overflowing. For example, with xs
    // 100..200, ys 10..30 and v = 150, the result is 10 + 20 * 50 / 100 = 20.
    v = std::max(xs[0], std::min(xs[33], v));
    for (int i = 0; i < 33; ++i) {
        if (xs[i] <= v && v <= xs[i + 1]) {
            const int64_t dx = (int64_t)xs[i + 1] - xs[i];
            // A flat segment (two equal nodes) returns its left value instead of dividing by zero.
            if (dx == 0) return ys[i];
            return (int32_t)(ys[i] + ((int64_t)ys[i + 1] - ys[i]) * ((int64_t)v - xs[i]) / dx);
        }
    }
    return ys[33];
}

// Saves exposure k to fmt formatted with k, and skips the file when snprintf fails or the path
// would be cut off at 256 bytes.
void DumpExposures(const CRGBYUVImage* ex, int n, const char* fmt) {
    for (int k = 0; k < n; ++k) {
        char path[256];
        const int len = snprintf(path, sizeof(path), fmt, k);
        if (len > 0 && (size_t)len < sizeof(path)) ex[k].SaveBMP(path);
    }
}

// Reflects an index about 0 and about n - 1 without repeating the edge (|overhang| < n).
inline int Mirror(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); }

}  // namespace

int32_t LinearizeLuma(const int32_t curveX[34], const int32_t curveY[34], int32_t v) {
    return InterpolateCurve(curveX, curveY, v);
}

int32_t InverseLumaCurve(const int32_t curveX[34], const int32_t curveY[34], int32_t y) {
    // The axes are swapped, so the linear value y is looked up among the curveY nodes. It is
    // limited to 1023 before the usual clamp to the nodes.
    return InterpolateCurve(curveY, curveX, std::min(y, 1023));
}

bool ReLinearizeExposures(const CMultiChannelImage& weights, CRGBYUVImage* exposures, const int32_t* ratios, int n,
                          const int32_t curveX[34], const int32_t curveY255[34], int32_t bDebugDumpEnable) {
    const char* who = "ReLinearizeExposures";
    if (exposures == nullptr || ratios == nullptr || curveX == nullptr || curveY255 == nullptr ||
        weights.m_pData == nullptr || n < 1 || n > 3 || weights.m_nDim < n) {
        printf("%s: %d exposures or the weights (%d channels) out of range\n", who, n, weights.m_nDim);
        return false;
    }
    const int w = weights.m_nRight - weights.m_nLeft, h = weights.m_nBottom - weights.m_nTop;
    for (int k = 0; k < n; ++k) {
        const CRGBYUVImage& e = exposures[k];
        if (e.m_pData == nullptr || e.m_nDim != 3 || e.m_nRight - e.m_nLeft < w || e.m_nHeight < 1) {
            printf("%s: exposure %d is missing, not three-channel or narrower than %d\n", who, k, w);
            return false;
        }
    }
    if (bDebugDumpEnable) DumpExposures(exposures, n, "ReLinearizeDump/Image_%d.bmp");
    int64_t R[3];
    // The gains are in Q4 and the last exposure has unit gain 16. With ratios[1] = 32 and
    // ratios[0] = 24: R[1] = (16 * 32 + 8) / 16 = 32 and R[0] = (32 * 24 + 8) / 16 = 48.
    R[n - 1] = 16;
    for (int k = n - 2; k >= 0; --k) {
        const int64_t v = (R[k + 1] * ratios[k] + 8) / 16;
        R[k] = std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v));
    }
    // The pixels are rewritten in place. For each channel, acc reads all n exposures before any of
    // them is written, and channel c is the only byte changed, so the other channels still read
    // their original values.
    for (int y = 0; y < h; ++y) {
        const int16_t* wr = weights.GetRow(y);
        uint8_t* rows[3];
        for (int k = 0; k < n; ++k) rows[k] = exposures[k].GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int16_t* wp = wr + (size_t)x * weights.m_nDim;
            int64_t W = 0;
            for (int j = 0; j < n; ++j) W += wp[j];
            if (W <= 0) continue;
            for (int c = 0; c < 3; ++c) {
                int64_t acc = 0;
                for (int j = 0; j < n; ++j) acc += R[j] * LinearizeLuma(curveX, curveY255, rows[j][x * 3 + c]) * wp[j];
                // The weighted linear mean in gain units. The division truncates toward zero.
                acc /= W;
                for (int k = 0; k < n; ++k) {
                    // A zero gain maps to linear 0 instead of dividing by zero. The quotient is
                    // clamped to int32 before the inverse curve.
                    const int64_t lin = R[k] == 0 ? 0 : acc / R[k];
                    const int32_t q = (int32_t)std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, lin));
                    rows[k][x * 3 + c] = (uint8_t)std::max(0, std::min(255, InverseLumaCurve(curveX, curveY255, q)));
                }
            }
        }
    }
    if (bDebugDumpEnable) DumpExposures(exposures, n, "ReLinearizeDump/Image_%d_ReLinear.bmp");
    return true;
}

bool BoxMeanByte(const CBasicImageArray<unsigned char>& source, CBasicImageArray<unsigned char>* out, int r) {
    const char* who = "BoxMeanByte";
    const int w = source.m_nRight - source.m_nLeft, h = source.m_nBottom - source.m_nTop;
    // The output must differ from the source because it is reallocated and written while source
    // rows are still being read.
    if (out == nullptr || out == &source || source.m_pData == nullptr || source.m_nDim != 1 || w <= 0 || h <= 0) {
        printf("%s: missing or multi-channel source\n", who);
        return false;
    }
    // Keeping r below both sides keeps every overhang under the side length, which is what Mirror
    // needs. For example, r = 2 on a 3 x 3 image is the largest radius allowed.
    if (r < 0 || r >= std::min(w, h)) {
        printf("%s: radius %d outside 0..%d for %d x %d\n", who, r, std::min(w, h) - 1, w, h);
        return false;
    }
    if (!PrepareImageBuffer(out, w, h, 1, (uint64_t)w * h + 128, true)) {
        printf("%s: no memory for the %d x %d output\n", who, w, h);
        return false;
    }
    const int T = xlqpar::DefaultTeamSize();
    // One row of column sums for each team member, so bands on different threads never share sums.
    int32_t* scratch = new (std::nothrow) int32_t[(size_t)T * w];
    if (scratch == nullptr) {
        printf("%s: no memory for the column sums\n", who);
        return false;
    }
    // The bands are equal slices of h / bands rows, and the last band also takes the remainder.
    // With h = 100 there are 32 bands of 3 rows, and the last one covers rows 93..99.
    const int bands = std::min(32, h), step = h / bands;
    // The divisor is the window area, for example 25 for r = 2. Mirrored pixels count as real
    // ones, so the divisor never changes near the edges.
    const int A = (2 * r + 1) * (2 * r + 1);
    xlqpar::ParallelForDynamic(T, 0, bands, 1, [&](int64_t band_, int member) {
        const int band = (int)band_;
        int32_t* S = scratch + (size_t)member * w;
        const int b = band * step, e = band == bands - 1 ? h : b + step;
        // Each band rebuilds its column sums from mirrored rows b - r .. b + r. A band therefore
        // never depends on another band, and the result does not depend on the team size.
        for (int x = 0; x < w; ++x) S[x] = 0;
        for (int dy = -r; dy <= r; ++dy) {
            const uint8_t* row = source.GetRow(Mirror(b + dy, h));
            for (int x = 0; x < w; ++x) S[x] += row[x];
        }
        for (int y = b; y < e; ++y) {
            uint8_t* o = out->GetRow(y);
            int32_t sum = 0;
            // The window sum of column 0 starts over mirrored columns -r .. r.
            for (int dx = -r; dx <= r; ++dx) sum += S[Mirror(dx, w)];
            for (int x = 0; x < w; ++x) {
                o[x] = (uint8_t)(sum / A);
                // Slides the window one column right: it adds column x + 1 + r and drops column x
                // - r, both mirrored.
                if (x + 1 < w) sum += S[Mirror(x + 1 + r, w)] - S[Mirror(x - r, w)];
            }
            // Moves the column sums down one row for the next row of the band. This is skipped
            // after the band's last row.
            if (y + 1 < e) {
                const uint8_t* add = source.GetRow(Mirror(y + r + 1, h));
                const uint8_t* sub = source.GetRow(Mirror(y - r, h));
                for (int x = 0; x < w; ++x) S[x] += (int32_t)add[x] - (int32_t)sub[x];
            }
        }
    });
    delete[] scratch;
    return true;
}
