// Per-pixel kernels of the pyramid ghost detectors: edge and brightness features of two
// exposures' band-pass and 8-bit levels, the ghost score from smoothed features, and the rows of
// the pixel-wise maximum.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/ghost/GhostSimd.h"

using ghostutil::RowsInBuffer;

namespace {

// Band-pass sample of pixel x: luma-weighted mean of three channels, truncated toward zero.
inline int BandSample(const int16_t* row, int x, int dim) {
    if (dim == 3) {
        const int16_t* p = row + 3 * x;
        return (2 * p[0] + 9 * p[1] + 5 * p[2]) / 16;
    }
    return row[(int64_t)x * dim];
}

inline int SoftThreshold(int v, int T) {
    const int m = std::max(std::abs(v) - T, 0);
    return v < 0 ? -m : m;
}

// Features f0 .. f3 of one pixel from band-pass samples a, b and brightness values p, q.
inline void Features(int a, int b, int p, int q, int T, int E, int D, int16_t* f) {
    const int ta = SoftThreshold(a, T), tb = SoftThreshold(b, T);
    const int dt = ta - tb;
    f[0] = (int16_t)std::min(32767, (dt * dt + 1) >> 1);
    f[1] = (int16_t)std::min(32767, E + ((std::abs(a) * std::abs(b)) >> 1));
    const int d = std::abs(p - q);
    if (d < D) {
        f[2] = 0;
    } else {
        const int m = std::min(std::abs(p - 128), std::abs(q - 128));
        f[2] = (int16_t)std::min(32767, (((128 - m) * (d - D)) >> 7) << 2);
    }
    f[3] = 1;
}

inline int Quot(int n, int d) { return d == 0 ? 0 : n / d; }

// Score of one pixel from its (smoothed) features and the lumas of the two 8-bit levels.
inline uint8_t Score(const int16_t* f, int t1, int t2, int lumaU, int lumaL, int lim0, int lim1) {
    if (lumaL < lim0 || lumaU > lim1) return 0;
    const int r1 = Quot(128 * f[0], f[1]) - t1;
    const int r2 = Quot(f[2], f[3]) - t2;
    return (uint8_t)std::min(255, std::max(0, std::max(r1, r2)));
}

// Every image has a buffer and a region w wide, and the rows 0 .. h - 1 that GetRow gives lie in its
// buffer; F has four channels. The answer is the same on every thread of a team, so all of them
// skip the loop together.
template <typename PImg>
bool KernelInputsOk(const char* name, const CMultiChannelImage& A, const CMultiChannelImage* B, const PImg& P,
                    const PImg& Q, const CBasicImageArray<short>* F, const CBasicImageArray<unsigned char>* S, int w,
                    int h, int dim) {
    bool ok = w >= 0 && h >= 0 && ghostutil::Wide(A, w) && ghostutil::Wide(P, w) && ghostutil::Wide(Q, w) &&
              A.m_nDim >= (dim == 3 ? 3 : 1);
    if (B) ok = ok && ghostutil::Wide(*B, w) && B->m_nDim == A.m_nDim;
    if (F) ok = ok && ghostutil::Wide(*F, w) && F->m_nDim == 4;
    if (S) ok = ok && ghostutil::Wide(*S, w) && S->m_nDim == 1;
    if (!ok) {
        printf("%s: missing image, wrong channel count or image narrower than %d\n", name, w);
        return false;
    }
    ok = RowsInBuffer(A, h) && RowsInBuffer(P, h) && RowsInBuffer(Q, h) && (!B || RowsInBuffer(*B, h)) &&
         (!F || RowsInBuffer(*F, h)) && (!S || RowsInBuffer(*S, h));
    if (!ok) printf("%s: rows 0 .. %d of an image's region lie outside its buffer\n", name, h - 1);
    return ok;
}

inline int Luma3(const uint8_t* p) { return (2 * p[0] + 9 * p[1] + 5 * p[2]) >> 4; }
inline int Max3(const uint8_t* p) { return std::max(p[0], std::max(p[1], p[2])); }

}  // namespace

namespace {

// Feature rows shared by both kernels; `bright(row, x)` is the brightness value of pixel x.
// A team body: the rows are split over the members of an enclosing parallel region.
template <typename Bright>
void FeatureRows(const CMultiChannelImage& A, const CMultiChannelImage& B, const CBasicImageArray<unsigned char>& P,
                 const CBasicImageArray<unsigned char>& Q, CMultiChannelImage* F, int T, int E, int D, int w, int h,
                 int dim, Bright bright) {
    xlqpar::TeamLoopChunked(0, h, [&](int i) {
        const int16_t* a = A.GetRow(i);
        const int16_t* b = B.GetRow(i);
        const uint8_t* p = P.GetRow(i);
        const uint8_t* q = Q.GetRow(i);
        int16_t* f = F->GetRow(i);
        for (int x = 0; x < w; ++x)
            Features(BandSample(a, x, dim), BandSample(b, x, dim), bright(p, x), bright(q, x), T, E, D, f + 4 * x);
    });
}

}  // namespace

bool CGhostProcessFilter::GhostEdgeFeaturesRGB(const CMultiChannelImage& A, const CMultiChannelImage& B,
                                               const CRGBYUVImage& P, const CRGBYUVImage& Q, CMultiChannelImage* F,
                                               int T, int E, int D, int w, int h, int dim) const {
    if (F == nullptr || !KernelInputsOk("GhostEdgeFeaturesRGB", A, &B, P, Q, F, nullptr, w, h, dim) ||
        P.m_nDim != 3 || Q.m_nDim != 3)
        return false;
    FeatureRows(A, B, P, Q, F, T, E, D, w, h, dim, [](const uint8_t* r, int x) { return Max3(r + 3 * x); });
    return true;
}

bool CGhostProcessFilter::GhostEdgeFeaturesGray(const CMultiChannelImage& A, const CMultiChannelImage& B,
                                                const ByteImage& P, const ByteImage& Q, CMultiChannelImage* F, int T,
                                                int E, int D, int w, int h, int dim) const {
    if (F == nullptr || !KernelInputsOk("GhostEdgeFeaturesGray", A, &B, P, Q, F, nullptr, w, h, dim)) return false;
    FeatureRows(A, B, P, Q, F, T, E, D, w, h, dim, [](const uint8_t* r, int x) { return (int)r[x]; });
    return true;
}

namespace {

// Score rows shared by both kernels; `luma(row, x)` is the luma of pixel x of a level.
template <typename Luma>
void ScoreRows(const CMultiChannelImage& F, const CBasicImageArray<unsigned char>& U,
               const CBasicImageArray<unsigned char>& L, CBasicImageArray<unsigned char>* score, int t1, int t2, int w,
               int h, int lim0, int lim1, Luma luma) {
    xlqpar::TeamLoopChunked(0, h, [&](int i) {
        const int16_t* f = F.GetRow(i);
        const uint8_t* u = U.GetRow(i);
        const uint8_t* l = L.GetRow(i);
        uint8_t* s = score->GetRow(i);
        for (int x = 0; x < w; ++x) s[x] = Score(f + 4 * x, t1, t2, luma(u, x), luma(l, x), lim0, lim1);
    });
}

}  // namespace

bool CGhostProcessFilter::GhostScoreRGB(const CMultiChannelImage& F, const CRGBYUVImage& U, const CRGBYUVImage& L,
                                        ByteImage* score, int t1, int t2, int w, int h, int dim) const {
    if (score == nullptr || !KernelInputsOk("GhostScoreRGB", F, nullptr, U, L, &F, score, w, h, 1) ||
        U.m_nDim != 3 || L.m_nDim != 3)
        return false;
    ScoreRows(F, U, L, score, t1, t2, w, h, nGhostIntensityLimit[0], nGhostIntensityLimit[1],
              [dim](const uint8_t* r, int x) { return dim == 3 ? Luma3(r + 3 * x) : (int)r[3 * x]; });
    return true;
}

bool CGhostProcessFilter::GhostScoreGray(const CMultiChannelImage& F, const ByteImage& U, const ByteImage& L,
                                         ByteImage* score, int t1, int t2, int w, int h, int) const {
    if (score == nullptr || !KernelInputsOk("GhostScoreGray", F, nullptr, U, L, &F, score, w, h, 1)) return false;
    ScoreRows(F, U, L, score, t1, t2, w, h, nGhostIntensityLimit[0], nGhostIntensityLimit[1],
              [](const uint8_t* r, int x) { return (int)r[x]; });
    return true;
}

void CGhostProcessFilter::MaxImageRow(const uint8_t* x, const uint8_t* y, uint8_t* z, int w) {
    xlqghost::MaxBytes(x, y, z, w);
}
