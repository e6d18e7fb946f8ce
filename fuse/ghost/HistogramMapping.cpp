// Histogram matching between exposures: luma curves for alignment and weighting, per-channel
// colour curves for ghost detection.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/Histogram.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostProcessFilter.h"

namespace {

// A running maximum makes the curve non-decreasing, e.g. 3, 5, 4, 6 becomes 3, 5, 5, 6.
void MakeMonotone(int32_t* c) {
    for (int i = 1; i < 256; ++i) c[i] = std::max(c[i], c[i - 1]);
}

void Identity(int32_t* c) {
    for (int i = 0; i < 256; ++i) c[i] = i;
}

// The output is cleared before matching, so no entry can keep a value from the previous use of the
// same table.
void Match(const float* src, const float* dst, int32_t* out) {
    memset(out, 0, 256 * sizeof(int32_t));
    MatchHistogramCurve(src, dst, out);
}

// The first image's region sets W and H. Each image needs a buffer, three channels and a region at
// least that large. Larger images are read only over their top-left W x H.
bool CheckImages(const CRGBYUVImage* images, int N, int* W, int* H) {
    if (images == nullptr || N < 1 || N > 8) {
        printf("BuildMaskHistograms: exposure count %d out of range\n", N);
        return false;
    }
    *W = images[0].m_nRight - images[0].m_nLeft;
    *H = images[0].m_nBottom - images[0].m_nTop;
    for (int k = 0; k < N; ++k) {
        const CRGBYUVImage& im = images[k];
        if (im.m_pData == nullptr || im.m_nDim != 3 || im.m_nRight - im.m_nLeft < *W ||
            im.m_nBottom - im.m_nTop < *H) {
            printf("BuildMaskHistograms: image %d missing or smaller than the first\n", k);
            return false;
        }
    }
    return true;
}

// The stride counts pixels, so the row offset is scaled by the 3 bytes of each pixel.
inline const uint8_t* PixelRow(const CRGBYUVImage& im, int y) {
    return im.m_pData + 3 * ((ptrdiff_t)(im.m_nTop + y) * im.m_nStride + im.m_nLeft);
}

// Adds the B, G, R values of one row of W pixels to c (3 x 256 counts).
inline void CountRow(const uint8_t* p, int W, uint32_t* c) {
    for (int x = 0; x < W; ++x) {
        // c holds three blocks of 256 bins, at offsets 0, 256 and 512, for the first, second and
        // third byte of each pixel.
        ++c[p[3 * x]];
        ++c[256 + p[3 * x + 1]];
        ++c[512 + p[3 * x + 2]];
    }
}

// Cumulative step of one exposure-channel histogram, divided by the total of all exposures.
void Cumulate(float* h, float total) {
    // Each entry becomes the running sum divided by total. Because total counts the pixels of
    // every exposure, each curve ends near 1/N rather than 1. With N = 3 equal images, every
    // channel ends at about 1/3.
    float cum = 0.0f + h[0];
    h[0] = cum / total;
    for (int v = 1; v < 256; ++v) {
        cum += h[v];
        h[v] = cum / total;
    }
}

}  // namespace

void CGhostProcessFilter::BuildMappingCurveChain(const float cdf[][256], int32_t up[][256], int32_t down[][256],
                                                 int N) {
    // Pair k maps exposure k to k + 1 (up) and back (down), so both tables need N - 1 rows. All
    // matches finish before the monotone pass.
    if (N < 2) return;
    N = std::min(N, 8);
    for (int k = 0; k + 1 < N; ++k) {
        Match(cdf[k], cdf[k + 1], up[k]);
        Match(cdf[k + 1], cdf[k], down[k]);
    }
    for (int k = 0; k + 1 < N; ++k) {
        MakeMonotone(up[k]);
        MakeMonotone(down[k]);
    }
}

void CGhostProcessFilter::BuildMappingCurvesToRef(const float cdf[][256], int32_t toRef[][256],
                                                  int32_t fromRef[][256], int N, int ref) {
    if (N < 1) return;
    N = std::min(N, 8);
    for (int i = 0; i < N; ++i) {
        // The reference row gets identity curves both ways. Every other row maps exposure i onto
        // the reference and back.
        if (i == ref) {
            Identity(toRef[i]);
            Identity(fromRef[i]);
        } else {
            Match(cdf[i], cdf[ref], toRef[i]);
            Match(cdf[ref], cdf[i], fromRef[i]);
        }
    }
    for (int i = 0; i < N; ++i) {
        MakeMonotone(toRef[i]);
        MakeMonotone(fromRef[i]);
    }
}

bool CGhostProcessFilter::BuildMaskHistograms(const CRGBYUVImage* images, float* H, int N) {
    int W = 0, Hh = 0;
    if (H == nullptr || !CheckImages(images, N, &W, &Hh)) return false;
    memset(H, 0, sizeof(float) * (size_t)N * 768);
    // Each team member counts into its own block of N x 769 entries (768 bins plus a pixel count),
    // selected by its member index. Rows are therefore counted without shared writes, and the
    // blocks are summed afterwards.
    constexpr int kTeam = 4;
    const size_t perThread = (size_t)N * 769;  // 3 x 256 counts and a pixel count per exposure
    uint32_t* counts = new (std::nothrow) uint32_t[kTeam * perThread];
    if (counts == nullptr) {
        printf("BuildMaskHistograms: out of memory\n");
        return false;
    }
    memset(counts, 0, sizeof(uint32_t) * kTeam * perThread);
    xlqpar::ParallelForDynamic(kTeam, 0, Hh, 1, [&](int64_t y_, int member) {
        const int y = (int)y_;
        uint32_t* mine = counts + (size_t)member * perThread;
        for (int k = 0; k < N; ++k) {
            uint32_t* c = mine + (size_t)k * 769;
            CountRow(PixelRow(images[k], y), W, c);
            c[768] += (uint32_t)W;
        }
    });
    uint64_t total = 0;
    for (int k = 0; k < N; ++k)
        for (int i = 0; i < 768; ++i) {
            uint64_t s = 0;
            for (int t = 0; t < kTeam; ++t) s += counts[t * perThread + (size_t)k * 769 + i];
            H[(size_t)k * 768 + i] = (float)s;
        }
    for (int t = 0; t < kTeam; ++t)
        for (int k = 0; k < N; ++k) total += counts[t * perThread + (size_t)k * 769 + 768];
    delete[] counts;
    const float ftotal = (float)total;
    for (int k = 0; k < N; ++k)
        for (int ch = 0; ch < 3; ++ch) Cumulate(H + (size_t)k * 768 + ch * 256, ftotal);
    return true;
}

bool CGhostProcessFilter::BuildMaskHistogramsWithCounts(const CRGBYUVImage* images, float* H, int N, float* R) {
    int W = 0, Hh = 0;
    if (H == nullptr || R == nullptr || !CheckImages(images, N, &W, &Hh)) return false;
    // Integer counts; a float count stops growing at 2^24 (adding 1 no longer changes it), which
    // the conversion below keeps.
    uint32_t counts[8 * 768];
    // Only the first N x 768 entries are cleared, and only those are counted or read.
    memset(counts, 0, sizeof(uint32_t) * (size_t)N * 768);
    uint64_t total = 0;
    for (int y = 0; y < Hh; ++y)
        for (int k = 0; k < N; ++k) {
            CountRow(PixelRow(images[k], y), W, counts + (size_t)k * 768);
            total += (uint64_t)W;
        }
    // R receives the clamped raw counts before Cumulate turns H into cumulative fractions.
    for (size_t i = 0; i < (size_t)N * 768; ++i) H[i] = (float)std::min<uint32_t>(counts[i], 1u << 24);
    memcpy(R, H, sizeof(float) * (size_t)N * 768);
    const float ftotal = (float)total;
    for (int k = 0; k < N; ++k)
        for (int ch = 0; ch < 3; ++ch) Cumulate(H + (size_t)k * 768 + ch * 256, ftotal);
    return true;
}

// Both outputs use the layout [pair][channel][256]. Pair k maps each channel of exposure k to
// exposure k + 1 and back, giving (N - 1) x 3 curves each way.
void CGhostProcessFilter::FindMappingCurve(const float* H, int32_t* darkToBright, int32_t* brightToDark, int N) {
    if (N < 2) return;
    N = std::min(N, 8);
    for (int k = 0; k + 1 < N; ++k)
        for (int ch = 0; ch < 3; ++ch) {
            const float* a = H + (size_t)k * 768 + ch * 256;
            const float* b = H + (size_t)(k + 1) * 768 + ch * 256;
            Match(a, b, darkToBright + ((size_t)k * 3 + ch) * 256);
            Match(b, a, brightToDark + ((size_t)k * 3 + ch) * 256);
        }
    for (int c = 0; c < (N - 1) * 3; ++c) {
        MakeMonotone(darkToBright + (size_t)c * 256);
        MakeMonotone(brightToDark + (size_t)c * 256);
    }
}

bool HistogramMapY_Ref(CGhostProcessFilter* pFilter, const int32_t hist[][256], int N, int ref,
                       int32_t pairCurveUp[8][256], int32_t pairCurveDown[8][256], int32_t refCurveA[8][256],
                       int32_t refCurveB[8][256]) {
    // The range checks here cover the reference, which BuildMappingCurvesToRef does not check
    // itself. The float buffers and the curve tables hold at most 8 exposures.
    if (pFilter == nullptr || hist == nullptr || N < 1 || N > 8 || ref < 0 || ref >= N) {
        printf("HistogramMapY_Ref: exposure count %d or reference %d out of range\n", N, ref);
        return false;
    }
    float cdf[8][256];
    for (int k = 0; k < N; ++k) CumulativeHistogram(hist[k], cdf[k]);
    pFilter->BuildMappingCurveChain(cdf, pairCurveUp, pairCurveDown, N);
    pFilter->BuildMappingCurvesToRef(cdf, refCurveA, refCurveB, N, ref);
    return true;
}
