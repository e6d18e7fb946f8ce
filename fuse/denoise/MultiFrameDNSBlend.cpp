// Weighted blending of a burst of aligned semi-planar YUV420 frames, one weight per frame and
// 2x2 block: frame 0 is the reference with weight 128, frame k brings channel k - 1 of the
// weight map (scaled by a per-frame factor in the scaled forms). The boosted forms brighten the
// blend by a gain and damp dark chroma with the colour-kill table.
#include <cstdio>
#include <memory>
#include <new>

#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

// Where one block row of every frame and of the output lives. The per-frame arrays hold n
// entries each (scratch of the member that runs the row); w receives the frame weights.
struct BlockRow {
    const uint8_t** y0;
    const uint8_t** y1;
    const uint8_t** uv;
    int32_t* w;
    const uint8_t* wt;  // weight-map row (n - 1 channels per block)
    uint8_t* o0;
    uint8_t* o1;
    uint8_t* ouv;
};

struct BlendSetup {
    int n;
    int wmapDim;
    bool scaled;
    bool boosted;
    bool kill;
    int64_t gain;
    const int32_t* factor;  // n - 1 per-frame factors (scaled forms)
    int32_t killLut[256];
};

const uint8_t* LumaRow(const CYUV420Image& f, int r) { return const_cast<CYUV420Image&>(f).GetYRow(r); }
// Chroma row of block row by (luma rows 2 by and 2 by + 1).
const uint8_t* ChromaRow(const CYUV420Image& f, int by) { return const_cast<CYUV420Image&>(f).GetUVRow(2 * by); }

inline int Clamp8(int64_t v) { return (int)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Frame weights of block bx: the map's weight, or factor x weight / 128 rounded.
inline int FrameWeights(const BlendSetup& s, const BlockRow& row, int bx, int32_t* w) {
    int S = 128;
    for (int k = 1; k < s.n; ++k) {
        const int m = row.wt[(int64_t)bx * s.wmapDim + k - 1];
        w[k] = s.scaled ? (s.factor[k - 1] * m + 64) >> 7 : m;
        S += w[k];
    }
    return S;
}

// Writes the four luma and two chroma results of the block at luma column x0.
inline void StoreBlock(const BlockRow& row, int x0, const int* yo, const int* co) {
    row.o0[x0] = (uint8_t)yo[0];
    row.o0[x0 + 1] = (uint8_t)yo[1];
    row.o1[x0] = (uint8_t)yo[2];
    row.o1[x0 + 1] = (uint8_t)yo[3];
    row.ouv[x0] = (uint8_t)co[0];
    row.ouv[x0 + 1] = (uint8_t)co[1];
}

// The exact integer rules for block bx of the row.
void BlendBlock(const BlendSetup& s, const BlockRow& row, int bx) {
    int32_t* w = row.w;
    w[0] = 128;
    const int S = FrameWeights(s, row, bx, w);
    int64_t ysum[4] = {0, 0, 0, 0}, csum[2] = {0, 0};
    const int x0 = 2 * bx;
    for (int k = 0; k < s.n; ++k) {
        ysum[0] += (int64_t)w[k] * row.y0[k][x0];
        ysum[1] += (int64_t)w[k] * row.y0[k][x0 + 1];
        ysum[2] += (int64_t)w[k] * row.y1[k][x0];
        ysum[3] += (int64_t)w[k] * row.y1[k][x0 + 1];
        csum[0] += (int64_t)w[k] * (row.uv[k][x0] - 128);
        csum[1] += (int64_t)w[k] * (row.uv[k][x0 + 1] - 128);
    }
    int yo[4], co[2];
    if (!s.boosted) {
        const int64_t R = S >> 1;
        for (int i = 0; i < 4; ++i) yo[i] = Clamp8((ysum[i] + R) / S);
        for (int c = 0; c < 2; ++c)
            co[c] = csum[c] >= 0 ? Clamp8((csum[c] + R) / S + 128) : Clamp8((csum[c] - R) / S + 128);
    } else {
        const int64_t G = s.gain, H = 128 * (int64_t)S, R = H >> 1;
        for (int i = 0; i < 4; ++i) yo[i] = Clamp8((G * ysum[i] + R) / H);
        int k = 256;
        if (s.kill) {
            int64_t idx = (R + ((ysum[0] + ysum[1] + ysum[2] + ysum[3]) >> 2) * 128) / H;
            idx = idx < 0 ? 0 : (idx > 255 ? 255 : idx);
            k = s.killLut[idx];
        }
        for (int c = 0; c < 2; ++c) {
            const int64_t C = csum[c];
            if (k != 256) {
                if (C >= 0) {
                    const int64_t t = (G * C + 128) / 256;
                    co[c] = Clamp8((k * t + R) / H + 128);
                } else {
                    const int64_t t = (G * C - 128) / 256;
                    co[c] = Clamp8((k * t - R) / H + 128);
                }
            } else {
                co[c] = C >= 0 ? Clamp8((G * C + R) / H + 128) : Clamp8((G * C - R) / H + 128);
            }
        }
    }
    StoreBlock(row, x0, yo, co);
}

// Quotient of num / den truncated toward zero, from a single-precision reciprocal corrected to
// the exact integer result (|num| < 2^24, 0 < den).
inline int32_t DivTrunc(int32_t num, int32_t den, float inv) {
    const int32_t a = num < 0 ? -num : num;
    int32_t q = (int32_t)((float)a * inv);
    if (q * den > a) --q;
    if ((q + 1) * den <= a) ++q;
    return num < 0 ? -q : q;
}

// Eight blocks of a row of the plain scaled form at a time for n = 2..5, with the division done
// through a reciprocal and corrected, which gives exactly the integer rules of BlendBlock.
template <int N>
void BlendScaledRun8(const BlendSetup& s, const BlockRow& row, int bx0) {
    int32_t S[8], Y[4][8], C[2][8];
    for (int j = 0; j < 8; ++j) {
        S[j] = 128;
        for (int i = 0; i < 4; ++i) Y[i][j] = 0;
        C[0][j] = C[1][j] = 0;
    }
    for (int k = 0; k < N; ++k) {
        for (int j = 0; j < 8; ++j) {
            const int bx = bx0 + j, x0 = 2 * bx;
            int32_t wk = 128;
            if (k > 0) {
                wk = (s.factor[k - 1] * row.wt[(int64_t)bx * s.wmapDim + k - 1] + 64) >> 7;
                S[j] += wk;
            }
            Y[0][j] += wk * row.y0[k][x0];
            Y[1][j] += wk * row.y0[k][x0 + 1];
            Y[2][j] += wk * row.y1[k][x0];
            Y[3][j] += wk * row.y1[k][x0 + 1];
            C[0][j] += wk * (row.uv[k][x0] - 128);
            C[1][j] += wk * (row.uv[k][x0 + 1] - 128);
        }
    }
    for (int j = 0; j < 8; ++j) {
        const int x0 = 2 * (bx0 + j);
        const int32_t R = S[j] >> 1;
        const float inv = 1.0f / (float)S[j];
        int yo[4];
        for (int i = 0; i < 4; ++i) yo[i] = Clamp8(DivTrunc(Y[i][j] + R, S[j], inv));
        int co[2];
        for (int c = 0; c < 2; ++c) {
            const int32_t v = C[c][j];
            co[c] = Clamp8(DivTrunc(v >= 0 ? v + R : v - R, S[j], inv) + 128);
        }
        StoreBlock(row, x0, yo, co);
    }
}

// Checks the frames, the weight map and (scaled forms) the factors; on success *Wb x *Hb is the
// block grid.
bool CheckBlendInputs(const char* who, const CYUV420Image* frames, const CBasicImageArray<unsigned char>* wmap, int n,
                      bool scaled, const int32_t* factors, int* Wb, int* Hb) {
    if (frames == nullptr || wmap == nullptr || n < 1) {
        printf("%s: frame count %d below 1 or missing inputs\n", who, n);
        return false;
    }
    if (wmap->m_pData == nullptr || (n > 1 && wmap->m_nDim != n - 1)) {
        printf("%s: the weight map needs %d channels\n", who, n - 1);
        return false;
    }
    *Wb = wmap->m_nRight - wmap->m_nLeft;
    *Hb = wmap->m_nBottom - wmap->m_nTop;
    const int w0 = frames[0].m_nRight - frames[0].m_nLeft, h0 = frames[0].m_nBottom - frames[0].m_nTop;
    for (int k = 0; k < n; ++k) {
        const CYUV420Image& f = frames[k];
        if (f.m_pY == nullptr || f.m_pUV == nullptr || f.m_nChromaLayout == 2 || f.m_nRight - f.m_nLeft != w0 ||
            f.m_nBottom - f.m_nTop != h0) {
            printf("%s: frame %d is not a semi-planar frame of the reference's size\n", who, k);
            return false;
        }
    }
    if (*Wb < 0 || *Hb < 0 || 2 * (int64_t)*Wb > w0 || 2 * (int64_t)*Hb > h0) {
        printf("%s: a block grid of %d x %d does not fit frames of %d x %d\n", who, *Wb, *Hb, w0, h0);
        return false;
    }
    if (scaled && n > 1 && factors == nullptr) {
        printf("%s: missing frame factors\n", who);
        return false;
    }
    if (scaled)
        for (int k = 0; k + 1 < n; ++k)
            if (factors[k] < 0 || factors[k] > 255) {
                printf("%s: frame factor %d outside 0..255\n", who, factors[k]);
                return false;
            }
    return true;
}

// Points the row's per-frame arrays (allocated by the caller) at block row by of every frame.
void FillRow(const BlendSetup& s, const CYUV420Image* frames, const CBasicImageArray<unsigned char>* wmap, int by,
             uint8_t* o0, uint8_t* o1, uint8_t* ouv, BlockRow* row) {
    for (int k = 0; k < s.n; ++k) {
        row->y0[k] = LumaRow(frames[k], 2 * by);
        row->y1[k] = LumaRow(frames[k], 2 * by + 1);
        row->uv[k] = ChromaRow(frames[k], by);
    }
    row->wt = wmap->m_pData + (int64_t)wmap->m_nDim * ((int64_t)(wmap->m_nTop + by) * wmap->m_nStride + wmap->m_nLeft);
    row->o0 = o0;
    row->o1 = o1;
    row->ouv = ouv;
}

// Blends every block row; the in-place forms write into frame 0, the others into pOut.
bool RunBlend(const char* who, const CYUV420Image* frames, CYUV420Image* pOut,
              const CBasicImageArray<unsigned char>* wmap, int n, BlendSetup& s, bool parallel) {
    int Wb = 0, Hb = 0;
    if (!CheckBlendInputs(who, frames, wmap, n, s.scaled, s.factor, &Wb, &Hb)) return false;
    s.n = n;
    s.wmapDim = wmap->m_nDim;
    // Row pointers and weights of n frames for every member of the team.
    const int team = parallel ? xlqpar::DefaultTeamSize() : 1;
    std::unique_ptr<const uint8_t*[]> ptrs(new (std::nothrow) const uint8_t*[(size_t)team * 3 * n]);
    std::unique_ptr<int32_t[]> weights(new (std::nothrow) int32_t[(size_t)team * n]);
    if (ptrs == nullptr || weights == nullptr) {
        printf("%s: no scratch for %d frames\n", who, n);
        return false;
    }
    CYUV420Image* out = pOut;
    if (out != nullptr) {
        if (out == &frames[0]) {
            printf("%s: the output may not be the reference frame\n", who);
            return false;
        }
        if (out->m_pData == nullptr || out->m_nRight - out->m_nLeft != 2 * Wb ||
            out->m_nBottom - out->m_nTop != 2 * Hb || out->m_nChromaLayout != 1) {
            if (!out->AllocateSemiPlanar(2 * Wb, 2 * Hb)) return false;
        }
    }
    auto blendRow = [&](int64_t by, int member) {
        BlockRow row;
        const uint8_t** p = ptrs.get() + (size_t)member * 3 * n;
        row.y0 = p;
        row.y1 = p + n;
        row.uv = p + 2 * (size_t)n;
        row.w = weights.get() + (size_t)member * n;
        uint8_t *o0, *o1, *ouv;
        if (out == nullptr) {
            CYUV420Image& f = const_cast<CYUV420Image&>(frames[0]);
            o0 = const_cast<uint8_t*>(LumaRow(f, 2 * (int)by));
            o1 = const_cast<uint8_t*>(LumaRow(f, 2 * (int)by + 1));
            ouv = const_cast<uint8_t*>(ChromaRow(f, (int)by));
        } else {
            o0 = out->m_pY + (2 * by) * out->m_nYStride;
            o1 = o0 + out->m_nYStride;
            ouv = out->m_pUV + by * out->m_nUVStride;
        }
        FillRow(s, frames, wmap, (int)by, o0, o1, ouv, &row);
        int bx = 0;
        if (parallel && !s.boosted && s.scaled && n >= 2 && n <= 5) {
            for (; bx + 8 <= Wb; bx += 8) {
                switch (n) {
                    case 2: BlendScaledRun8<2>(s, row, bx); break;
                    case 3: BlendScaledRun8<3>(s, row, bx); break;
                    case 4: BlendScaledRun8<4>(s, row, bx); break;
                    default: BlendScaledRun8<5>(s, row, bx); break;
                }
            }
        }
        for (; bx < Wb; ++bx) BlendBlock(s, row, bx);
    };
    if (parallel)
        xlqpar::ParallelForDynamic(team, 0, Hb, 64, [&](int64_t by, int member) { blendRow(by, member); });
    else
        for (int by = 0; by < Hb; ++by) blendRow(by, 0);
    return true;
}

}  // namespace

bool CMultiFrameYUVDNSFilter::BlendFramesBoosted(CYUV420Image* pFrames, const CBasicImageArray<unsigned char>* pWeight,
                                                 int n, int nGain) {
    BlendSetup s{};
    s.boosted = true;
    s.gain = nGain;
    BuildColorKillLUT(s.killLut);
    s.kill = bColorKillEnable != 0;
    return RunBlend("BlendFramesBoosted", pFrames, nullptr, pWeight, n, s, false);
}

bool CMultiFrameYUVDNSFilter::BlendFrames(CYUV420Image* pFrames, const CBasicImageArray<unsigned char>* pWeight,
                                          int n) {
    BlendSetup s{};
    return RunBlend("BlendFrames", pFrames, nullptr, pWeight, n, s, false);
}

bool CMultiFrameYUVDNSFilter::BlendFramesScaledBoosted(const CYUV420Image* pFrames, CYUV420Image* pOut,
                                                       const CBasicImageArray<unsigned char>* pWeight, int n,
                                                       int nGain, const int32_t* pFactors) {
    BlendSetup s{};
    s.boosted = true;
    s.scaled = true;
    s.gain = nGain;
    BuildColorKillLUT(s.killLut);
    s.kill = bColorKillEnable != 0;
    if (pOut == nullptr) {
        printf("BlendFramesScaledBoosted: missing output\n");
        return false;
    }
    s.factor = pFactors;
    return RunBlend("BlendFramesScaledBoosted", pFrames, pOut, pWeight, n, s, false);
}

bool CMultiFrameYUVDNSFilter::BlendFramesScaled(const CYUV420Image* pFrames, CYUV420Image* pOut,
                                                const CBasicImageArray<unsigned char>* pWeight, int n,
                                                const int32_t* pFactors) {
    BlendSetup s{};
    s.scaled = true;
    if (pOut == nullptr) {
        printf("BlendFramesScaled: missing output\n");
        return false;
    }
    s.factor = pFactors;
    return RunBlend("BlendFramesScaled", pFrames, pOut, pWeight, n, s, true);
}
