// Weighted accumulation of one NLM pixel over its window cache: direction shaping of the luma
// weights, chroma-similarity weights, add-back toward the unfiltered value (plain, ghost-ramped
// and local-gain scaled), clamps and the exact shortcuts. A window whose weights sum to 0 keeps
// the centre value of the channels those weights average.
#include <cstdint>

#include "fuse/denoise/NLMAccumulateSimd.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMFast.h"

namespace {

// Shifts through uint32_t, so bits pushed past bit 31 are dropped without signed overflow, and the
// count is masked to 0..31. For example, Shl(-1, 4) gives -16 and Shl(1, 33) gives 2.
inline int32_t Shl(int32_t v, int32_t s) { return (int32_t)((uint32_t)v << (s & 31)); }
// A zero divisor gives 0 instead of trapping, and the quotient is narrowed to 32 bits. Callers
// test the weight sum first wherever a zero sum must keep the centre value.
inline int32_t Div(int64_t a, int64_t b) { return b == 0 ? 0 : (int32_t)nlmfast::DivTrunc(a, b); }
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// a + A * (c - a) / 16 with the product in 64 bits.
inline int32_t AddBack(int32_t m, int32_t A, int32_t c) { return m + (int32_t)(((int64_t)A * ((int64_t)c - m)) / 16); }

// Ghost ramp: A at v = T, G at v = 128, straight line through both; A itself when T > 127.
inline int32_t GhostRamp(int32_t A, int32_t G, int32_t v, int32_t T) {
    // Returning A for T above 127 also means the division below always has a divisor 128 - T of at
    // least 1.
    if (T > 127) return A;
    // For v outside T..128 the line is extrapolated. Example A = 8, G = 16, T = 64, v = 96: (16 *
    // 32 + 8 * 32) / 64 = 12, halfway between A and G.
    return (int32_t)(((int64_t)G * (v - T) + (int64_t)A * (128 - v)) / (128 - T));
}

// Divides A by gain/128 with the gain held to 128..256, so the result lies between A/2 and A. For
// example, A = 12 with gain 192 gives 12 * 128 / 192 = 8, and any gain under 128 leaves A
// unchanged.
inline int32_t LocalGainScale(int32_t A, int32_t gain) {
    const int32_t g = Clamp(gain, 128, 256);
    return (int32_t)((int64_t)A * 128 / g);
}

// Direction-shaped luma weight of window cell (j, k) with centre index c.
inline int32_t Modulate(const int32_t* dirCoef, int32_t w, int j, int k, int c, int32_t dir, int32_t s) {
    // DirCoefClass returns 0, 1 or 2, so dirCoef needs at least three entries; class 0 covers the
    // cells on the line through the centre in direction dir.
    const int32_t coef = dirCoef[nlmfast::DirCoefClass(j, k, c, dir)];
    int32_t t = (int32_t)((int64_t)w * coef / 16);
    if (t > 256) t = 256;
    // Blends w toward the capped t by s/32: s = 0 gives w and s = 32 gives t. Example w = 100,
    // coef = 24, s = 16: t = 150 and (100 * 16 + 150 * 16) >> 5 = 125.
    return (int32_t)(((int64_t)w * (32 - s) + (int64_t)t * s) >> 5);
}

// Chroma-similarity factor 2^E, E = 8 - (qU * rU >> 15) - (qV * rV >> 15); 0 for E < 0.
inline int32_t SimilarityFactor(int64_t qU, int64_t qV, const int32_t* recip) {
    // recip acts as a 15-bit fixed-point multiplier. For example, qU = 16 with recip[0] = 8192
    // removes 4 from E, and with qV = 0 the factor is 2^4 = 16.
    const int64_t E = 8 - ((qU * recip[0]) >> 15) - ((qV * recip[1]) >> 15);
    if (E < 0) return 0;
    // Exponents above 30 stop at 2^30, so the shift stays inside 32 bits and the factor stays
    // positive as int32_t.
    return E > 30 ? (int32_t)(1u << 30) : (int32_t)(1u << E);
}

// Squared 16-bit chroma difference shifted right and limited to 65535.
inline int64_t ChromaSquare16(int32_t d, int32_t shift) {
    // The square is formed in 64 bits because a 16-bit difference squared can exceed int32_t; the
    // shift count is masked to 0..31.
    const int64_t q = ((int64_t)d * d) >> (shift & 31);
    return q > 65535 ? 65535 : q;
}

// Sets cells.floorMix in the 8-bit path: the 7x7 callers pass kChromaFloor and the 5x5 callers
// pass kChromaTrunc.
enum ChromaRule { kChromaTrunc, kChromaFloor };

}  // namespace

// ---- 8-bit interleaved YUV (outputs scaled by 2^Shift, chroma centred on 0) --------------------

namespace {

// Reads Y, U, V from slots 0..2 of each N x N cache cell and writes out[0..2]. It first works out
// the add-backs (ghost ramp, then local gain on luma only), then fills the cell descriptor.
// Yuv8CellSums gathers the weighted sums, and ScaledMeanBlend turns each sum into its shifted
// output.
template <int N>
void AccumulateYUV8(const CNLMDNSFilter7x7& f, const int32_t (*cache)[N][6], const int32_t* weights, int32_t dir,
                    int32_t s, int32_t* out, int32_t shift, bool useDirFlag, ChromaRule rule, bool ghost,
                    int32_t v, const nlmfast::Yuv8Window* win = nullptr) {
    // Centre index: 2 for a 5x5 window, 3 for a 7x7 window.
    constexpr int c = N / 2;
    const int32_t* centre = cache[c][c];
    const int32_t cY = centre[0], cU = centre[1], cV = centre[2];
    // Add-backs count in sixteenths of the way back to the centre value: 16 keeps the centre and 0
    // keeps the weighted mean.
    int32_t AY = f.m_nAddBackYCoef, AUV = f.m_nAddBackUVCoef;
    if (ghost) {
        AY = GhostRamp(AY, f.m_nGhostAddBack[0], v, f.m_nNoiseCoefThre);
        AUV = GhostRamp(AUV, f.m_nGhostAddBack[1], v, f.m_nNoiseCoefThre);
    }
    // Only luma is gain-scaled; AUV keeps its plain or ramped value.
    if (f.m_bAddBackLocalGainEnable) AY = LocalGainScale(AY, f.m_nPixelNoise);
    // Non-ghost callers pass useDirFlag true, so their shaping also needs m_bDirWeightEnable;
    // ghost callers shape whenever s > 0.
    const bool shape = s > 0 && (!useDirFlag || f.m_bDirWeightEnable != 0);

    // Luma sums unless the add-back keeps the centre; chroma sums unless it keeps the centre.
    nlmfast::Yuv8Cells cells;
    int32_t coef[N * N + 8] = {};
    cells.S = N;
    cells.cache = &cache[0][0][0];
    cells.win = win;
    cells.weights = weights;
    // An AY of exactly 16 reproduces the centre, so the luma sums are skipped; any other value,
    // including values above 16, runs them.
    cells.luma = AY != 16;
    // Chroma sums run only for AUV up to 15; 16 or more keeps the centre chroma.
    cells.chroma = AUV <= 15;
    if (cells.luma && shape) {
        // Direction coefficients are looked up once per cell here, and only when the luma weights
        // are shaped.
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < N; ++k) coef[j * N + k] = f.m_nDirCoef[nlmfast::DirCoefClass(j, k, c, dir)];
        cells.coef = coef;
        cells.s = s;
    }
    cells.cU = cU;
    cells.cV = cV;
    cells.recipU = f.m_nUVNoiseRecip[0];
    cells.recipV = f.m_nUVNoiseRecip[1];
    cells.u = f.m_nUVWCoef;
    cells.floorMix = rule == kChromaFloor;
    nlmfast::Yuv8Sums sums;
    // When neither channel is needed the sums are never read, because both outputs below take
    // their centre values.
    if (cells.luma || cells.chroma) nlmfast::Yuv8CellSums(cells, &sums);

    // Sums and shifted values in 64 bits (128 where needed), so any shift 0..31 is exact; the
    // results are the low 32 bits of the values (the remainders keep their low 16 bits).
    out[0] = Shl(cY, shift);
    if (cells.luma) out[0] = nlmfast::ScaledMeanBlend(sums.SY, sums.Sh, cY, shift, AY);
    if (!cells.chroma) {
        // Centre chroma moves from 0..255 around 128 to signed form before the shift; for example,
        // cU = 130 with shift 8 gives 2 << 8 = 512.
        out[1] = Shl(cU - 128, shift);
        out[2] = Shl(cV - 128, shift);
        return;
    }
    // Subtracting 128 per unit of weight turns the sum into one of U - 128; for example, Sw = 10
    // and SU = 1300 give 20, a mean of 2.
    out[1] = nlmfast::ScaledMeanBlend(sums.SU - 128 * sums.Sw, sums.Sw, cU - 128, shift, AUV);
    out[2] = nlmfast::ScaledMeanBlend(sums.SV - 128 * sums.Sw, sums.Sw, cV - 128, shift, AUV);
}

// ---- 16-bit planes with a channel layout -------------------------------------------------------
// Roles: 0 luma, 1 chroma, 2 H, 3 none.
inline int Role(int t, int n) {
    // Roles by channel count: n = 3 gives 0,1,1; n = 4 gives 0,2,2,2; n = 6 gives 0,1,1,2,2,2.
    // Other counts give luma at index 0, H from index 3 up, and none at indices 1 and 2.
    if (t == 0) return 0;
    if ((n == 3 || n == 6) && (t == 1 || t == 2)) return 1;
    if (n == 4) return 2;
    if (t >= 3) return 2;
    return 3;
}

// Handles n channels per cell of a 16-bit cache. The 5x5 three-channel case goes through
// Yuv16CellSums, and every other shape sums in the scalar loops below. Both paths end in
// FinishChannels, which divides, adds back and clamps.
template <int N>
void AccumulateChannels16(const CNLMDNSFilter7x7& f, const int32_t (*cache)[N][6], const int32_t* weights,
                          int32_t dir, int32_t s, int32_t* out, int32_t n, int32_t shift, bool ghost, int32_t v,
                          const nlmfast::Yuv16Window* win = nullptr) {
    constexpr int c = N / 2;
    const int32_t* centre = cache[c][c];
    // Applies the ghost ramp first and then local gain, the same order as the 8-bit path.
    const nlmfast::AddBacks a = nlmfast::ChannelAddBacks(f, ghost, v);
    bool doLuma = false, doChroma = false;
    // FinishChannels repeats this decision from the same a and n, so the sums gathered here match
    // what it reads.
    nlmfast::ChannelWork(a, n, &doLuma, &doChroma);
    nlmfast::ChannelSums sum;
    // Only this branch hands win and shift on to a helper. For n = 3 no channel has the H role, so
    // S[0] is the only luma sum needed.
    if (N == 5 && n == 3) {
        // Y, U, V: the window sums of the 5x5 cells (from padded rows when given).
        nlmfast::Yuv16Cells cells;
        int32_t coef[25 + 8] = {};
        cells.cache = &cache[0][0][0];
        cells.win = win;
        cells.weights = weights;
        cells.luma = doLuma;
        cells.chroma = doChroma;
        // Unlike the 8-bit path, shaping here does not consult m_bDirWeightEnable.
        if (doLuma && s > 0) {
            for (int j = 0; j < 5; ++j)
                for (int k = 0; k < 5; ++k) coef[j * 5 + k] = f.m_nDirCoef[nlmfast::DirCoefClass(j, k, c, dir)];
            cells.coef = coef;
            cells.s = s;
        }
        cells.cU = centre[1];
        cells.cV = centre[2];
        cells.recipU = f.m_nUVNoiseRecip[0];
        cells.recipV = f.m_nUVNoiseRecip[1];
        cells.u = f.m_nUVWCoef;
        cells.shift = shift;
        nlmfast::Yuv8Sums r;
        if (doLuma || doChroma) nlmfast::Yuv16CellSums(cells, &r);
        sum.Sh = r.Sh;
        sum.S[0] = r.SY;
        sum.Sw = r.Sw;
        sum.SU = r.SU;
        sum.SV = r.SV;
        nlmfast::FinishChannels(f, centre, n, a, sum, out);
        return;
    }
    if (doLuma) {
        // Channels averaged with the shaped luma weights (luma and H roles).
        int lumaCh[6], nl = 0;
        // Luma and H channels share the shaped weight; lumaCh holds at most six indices, so n must
        // not exceed 6.
        for (int t = 0; t < n; ++t)
            if (Role(t, n) == 0 || Role(t, n) == 2) lumaCh[nl++] = t;
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < N; ++k) {
                const int32_t w = weights[j * N + k];
                if (w == 0) continue;  // shaped weight 0 as well
                const int32_t h = s > 0 ? Modulate(f.m_nDirCoef, w, j, k, c, dir, s) : w;
                sum.Sh += h;
                const int32_t* cell = cache[j][k];
                for (int i = 0; i < nl; ++i) sum.S[lumaCh[i]] += (int64_t)h * cell[lumaCh[i]];
            }
    }
    if (doChroma) {
        // u, in sixteenths, mixes the similarity factor into the chroma weight: 0 uses the luma
        // weight unchanged and 16 uses the factor alone.
        const int32_t u = f.m_nUVWCoef;
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < N; ++k) {
                const int32_t* p = cache[j][k];
                // Zero luma weights are not skipped here, because the similarity factor can still
                // give the cell a chroma weight.
                const int32_t w = weights[j * N + k];
                const int32_t F = SimilarityFactor(ChromaSquare16(p[1] - centre[1], shift),
                                                   ChromaSquare16(p[2] - centre[2], shift), f.m_nUVNoiseRecip);
                // Example u = 8, F = 16, w = 4: (16 * 8 + 4 * 8) >> 4 = 10.
                const int32_t wc = u > 0 ? (int32_t)(((int64_t)F * u + (int64_t)w * (16 - u)) >> 4) : w;
                sum.Sw += wc;
                sum.SU += (int64_t)wc * p[1];
                sum.SV += (int64_t)wc * p[2];
            }
    }
    nlmfast::FinishChannels(f, centre, n, a, sum, out);
}

}  // namespace

int nlmfast::ChannelRole(int t, int n) { return Role(t, n); }

// The class is the distance from a line through the centre, capped at 2. dir 0 uses the main
// diagonal, 1 the centre column, 2 the anti-diagonal, and any other value the centre row. Example
// 7x7, c = 3, dir 2, cell (1, 4): L = 1 + 4 - 6 = -1, giving class 1.
int nlmfast::DirCoefClass(int j, int k, int c, int32_t dir) {
    int L;
    if (dir == 0)
        L = j - k;
    else if (dir == 1)
        L = k - c;
    else if (dir == 2)
        L = j + k - 2 * c;
    else
        L = j - c;
    if (L < 0) L = -L;
    return L == 0 ? 0 : (L == 1 ? 1 : 2);
}

// Ramps each add-back toward its own ghost value using the same v and threshold.
nlmfast::AddBacks nlmfast::GhostAddBacks(const CNLMDNSFilter7x7& f, int32_t v) {
    return AddBacks{GhostRamp(f.m_nAddBackYCoef, f.m_nGhostAddBack[0], v, f.m_nNoiseCoefThre),
                    GhostRamp(f.m_nAddBackUVCoef, f.m_nGhostAddBack[1], v, f.m_nNoiseCoefThre),
                    GhostRamp(f.m_nAddBackHCoef, f.m_nGhostAddBack[2], v, f.m_nNoiseCoefThre)};
}

// The ghost ramp comes first, so local gain scales the ramped value.
nlmfast::AddBacks nlmfast::ChannelAddBacks(const CNLMDNSFilter7x7& f, bool ghost, int32_t v) {
    AddBacks a{f.m_nAddBackYCoef, f.m_nAddBackUVCoef, f.m_nAddBackHCoef};
    if (ghost) a = GhostAddBacks(f, v);
    return LocalGainAddBacks(f, a);
}

// The chroma add-back AUV is never gain-scaled.
nlmfast::AddBacks nlmfast::LocalGainAddBacks(const CNLMDNSFilter7x7& f, AddBacks a) {
    if (f.m_bAddBackLocalGainEnable) {
        a.AY = LocalGainScale(a.AY, f.m_nPixelNoise);
        a.AH = LocalGainScale(a.AH, f.m_nPixelNoise);
    }
    return a;
}

// Luma work is skipped only when both AY and AH are 16. Chroma needs n of 3 or 6 and is skipped
// only when luma is skipped too and AUV is above 15, so while luma runs, an AUV above 15 still
// goes through the chroma sums.
void nlmfast::ChannelWork(const AddBacks& a, int32_t n, bool* luma, bool* chroma) {
    const bool hasChroma = n == 3 || n == 6;
    const bool lumaDone = a.AY == 16 && a.AH == 16;
    *luma = !lumaDone;
    *chroma = hasChroma && !(lumaDone && a.AUV > 15);
}

void nlmfast::FinishChannels(const CNLMDNSFilter7x7& f, const int32_t* centre, int32_t n, const AddBacks& a,
                             const ChannelSums& s, int32_t* out) {
    // Starting from the centre leaves role-3 channels, and every channel when no work is done, at
    // their input values.
    for (int t = 0; t < n; ++t) out[t] = centre[t];
    bool doLuma = false, doChroma = false;
    ChannelWork(a, n, &doLuma, &doChroma);
    const int32_t maxY = f.m_nMaxY;
    if (doLuma) {
        for (int t = 0; t < n; ++t) {
            const int r = Role(t, n);
            if (r != 0 && r != 2) continue;
            const int32_t m = s.Sh == 0 ? centre[t] : Div(s.S[t], s.Sh);
            const int32_t val = AddBack(m, r == 0 ? a.AY : a.AH, centre[t]);
            // Luma is clamped to 0..MaxY; H is signed and clamped to -MaxY..MaxY.
            if (r == 0) {
                // Luma: raised to 0 first, then lowered to MaxY.
                int32_t y = val < 0 ? 0 : val;
                out[t] = y > maxY ? maxY : y;
            } else {
                int32_t y = val < -maxY ? -maxY : val;
                out[t] = y > maxY ? maxY : y;
            }
        }
    }
    if (!doChroma) return;
    // Chroma is read and written at indices 1 and 2, which matches the chroma roles of n = 3 and n
    // = 6.
    const int32_t mU = s.Sw == 0 ? centre[1] : Div(s.SU, s.Sw);
    const int32_t mV = s.Sw == 0 ? centre[2] : Div(s.SV, s.Sw);
    int32_t U = AddBack(mU, a.AUV, centre[1]), V = AddBack(mV, a.AUV, centre[2]);
    U = U < -maxY ? -maxY : U;
    V = V < -maxY ? -maxY : V;
    out[1] = U > maxY ? maxY : U;
    out[2] = V > maxY ? maxY : V;
}

// Accepts direction coefficients in 0..2^20, a chroma mix in 0..16 and chroma reciprocals in
// 0..32768. Non-negative reciprocals keep the similarity exponent at most 8, and a mix of at most
// 16 keeps 16 - u non-negative.
bool nlmfast::FastParamsOk(const CNLMDNSFilter7x7& f) {
    for (int32_t c : f.m_nDirCoef)
        if (c < 0 || c > (1 << 20)) return false;
    if (f.m_nUVWCoef < 0 || f.m_nUVWCoef > 16) return false;
    for (int32_t r : f.m_nUVNoiseRecip)
        if (r < 0 || r > 32768) return false;
    return true;
}

void CNLMDNSFilter7x7::AccumulateYUV5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                        int32_t shift) const {
    // Non-ghost 8-bit wrappers pass useDirFlag true and v = 0; the 5x5 forms use kChromaTrunc and
    // the 7x7 forms use kChromaFloor.
    AccumulateYUV8<5>(*this, m_nWindow5x5, weights, dir, strength, out, shift, true, kChromaTrunc, false, 0);
}
void CNLMDNSFilter7x7::AccumulateYUV7x7(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                        int32_t shift) const {
    AccumulateYUV8<7>(*this, m_nWindow7x7, weights, dir, strength, out, shift, true, kChromaFloor, false, 0);
}
void CNLMDNSFilter7x7::AccumulateYUV5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                             int32_t v, int32_t shift) const {
    // Ghost forms pass useDirFlag false, so shaping follows strength alone.
    AccumulateYUV8<5>(*this, m_nWindow5x5, weights, dir, strength, out, shift, false, kChromaTrunc, true, v);
}
void CNLMDNSFilter7x7::AccumulateYUV7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                             int32_t v, int32_t shift) const {
    AccumulateYUV8<7>(*this, m_nWindow7x7, weights, dir, strength, out, shift, false, kChromaFloor, true, v);
}

void nlmfast::AccumulateYUV7x7GhostRows(const CNLMDNSFilter7x7& f, const Yuv8Window& win, const int32_t* weights,
                                        int32_t dir, int32_t strength, int32_t* out, int32_t v, int32_t shift) {
    // Same as AccumulateYUV7x7Ghost, but the window rows are passed through to the cell sums.
    AccumulateYUV8<7>(f, f.m_nWindow7x7, weights, dir, strength, out, shift, false, kChromaFloor, true, v, &win);
}

void nlmfast::AccumulateYUVH5x5Rows(const CNLMDNSFilter7x7& f, const Yuv16Window& win, const int32_t* weights,
                                    int32_t dir, int32_t strength, int32_t* out, int32_t shift, bool ghost,
                                    int32_t v) {
    // Fixed at three channels, which at 5x5 takes the cell-sum branch; v is zeroed when ghost is
    // off.
    AccumulateChannels16<5>(f, f.m_nWindow5x5, weights, dir, strength, out, 3, shift, ghost, ghost ? v : 0, &win);
}

void CNLMDNSFilter7x7::AccumulateYUVH5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                         int32_t shift) const {
    AccumulateChannels16<5>(*this, m_nWindow5x5, weights, dir, strength, out, 3, shift, false, 0);
}
void CNLMDNSFilter7x7::AccumulateYH5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out) const {
    // Four channels give luma plus three H channels and no chroma, so shift, which only chroma
    // uses, is 0.
    AccumulateChannels16<5>(*this, m_nWindow5x5, weights, dir, strength, out, 4, 0, false, 0);
}
void CNLMDNSFilter7x7::AccumulateYH7x7(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out) const {
    AccumulateChannels16<7>(*this, m_nWindow7x7, weights, dir, strength, out, 4, 0, false, 0);
}
void CNLMDNSFilter7x7::AccumulateYUVH5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                              int32_t v, int32_t shift) const {
    AccumulateChannels16<5>(*this, m_nWindow5x5, weights, dir, strength, out, 3, shift, true, v);
}
void CNLMDNSFilter7x7::AccumulateYUVH7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                              int32_t v, int32_t shift) const {
    AccumulateChannels16<7>(*this, m_nWindow7x7, weights, dir, strength, out, 3, shift, true, v);
}
void CNLMDNSFilter7x7::AccumulateMultiChannel5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength,
                                                      int32_t* out, int32_t v) const {
    // Six channels: luma, two chroma and three H; shift 1 halves the squared chroma differences
    // before the similarity factor.
    AccumulateChannels16<5>(*this, m_nWindow5x5, weights, dir, strength, out, 6, 1, true, v);
}
void CNLMDNSFilter7x7::AccumulateMultiChannel7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength,
                                                      int32_t* out, int32_t v) const {
    AccumulateChannels16<7>(*this, m_nWindow7x7, weights, dir, strength, out, 6, 1, true, v);
}
void CNLMDNSFilter7x7::AccumulateChannels7x7(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                             int32_t n, int32_t shift) const {
    // n and shift pass through as given; n must be at most 6 for the per-channel arrays.
    AccumulateChannels16<7>(*this, m_nWindow7x7, weights, dir, strength, out, n, shift, false, 0);
}
void CNLMDNSFilter7x7::AccumulateChannels5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                             int32_t n, int32_t shift) const {
    AccumulateChannels16<5>(*this, m_nWindow5x5, weights, dir, strength, out, n, shift, false, 0);
}
void CNLMDNSFilter7x7::AccumulateChannels7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength,
                                                  int32_t* out, int32_t v, int32_t n, int32_t shift) const {
    AccumulateChannels16<7>(*this, m_nWindow7x7, weights, dir, strength, out, n, shift, true, v);
}
void CNLMDNSFilter7x7::AccumulateChannels5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength,
                                                  int32_t* out, int32_t v, int32_t n, int32_t shift) const {
    AccumulateChannels16<5>(*this, m_nWindow5x5, weights, dir, strength, out, n, shift, true, v);
}

// Averages all n channels with the shaped luma weights and applies the ramped, gain-scaled luma
// add-back to each. There is no role split, no clamp and no shortcut when the add-back is 16.
void CNLMDNSFilter7x7::AccumulateChannels7x7LumaAddBack(const int32_t* weights, int32_t dir, int32_t strength,
                                                        int32_t* out, int32_t v, int32_t n) const {
    int32_t AY = GhostRamp(m_nAddBackYCoef, m_nGhostAddBack[0], v, m_nNoiseCoefThre);
    if (m_bAddBackLocalGainEnable) AY = LocalGainScale(AY, m_nPixelNoise);
    const int32_t* centre = m_nWindow7x7[3][3];
    int64_t Sh = 0, S[6] = {0, 0, 0, 0, 0, 0};
    for (int j = 0; j < 7; ++j)
        for (int k = 0; k < 7; ++k) {
            const int32_t w = weights[j * 7 + k];
            const int32_t h = strength > 0 ? Modulate(m_nDirCoef, w, j, k, 3, dir, strength) : w;
            Sh += h;
            // S holds six sums, so n must be at most 6.
            for (int t = 0; t < n; ++t) S[t] += (int64_t)h * m_nWindow7x7[j][k][t];
        }
    for (int t = 0; t < n; ++t) {
        const int32_t m = Sh == 0 ? centre[t] : Div(S[t], Sh);
        out[t] = AddBack(m, AY, centre[t]);
    }
}

namespace {

int32_t AccumulateLuma7x7(const CNLMDNSFilter7x7& f, const int32_t* weights, int32_t dir, int32_t s, int32_t A) {
    const int32_t c = f.m_nWindowY[3][3];
    // Any add-back above 15 returns the clamped centre without summing; a value of 16 would give
    // the same result through AddBack.
    if (A > 15) return Clamp(c, 0, 255);
    int64_t Sh = 0, SY = 0;
    for (int j = 0; j < 7; ++j)
        for (int k = 0; k < 7; ++k) {
            const int32_t w = weights[j * 7 + k];
            const int32_t h = s > 0 ? Modulate(f.m_nDirCoef, w, j, k, 3, dir, s) : w;
            Sh += h;
            SY += (int64_t)h * f.m_nWindowY[j][k];
        }
    const int32_t m = Sh == 0 ? c : Div(SY, Sh);
    // Example m = 100, c = 120, A = 4: 100 + 4 * 20 / 16 = 105, then clamped to 0..255.
    return Clamp(AddBack(m, A, c), 0, 255);
}

}  // namespace

int32_t CNLMDNSFilter7x7::AccumulateY7x7(const int32_t* weights, int32_t dir, int32_t strength) const {
    // Plain add-back with local gain and no ghost ramp.
    int32_t AY = m_nAddBackYCoef;
    if (m_bAddBackLocalGainEnable) AY = LocalGainScale(AY, m_nPixelNoise);
    return AccumulateLuma7x7(*this, weights, dir, strength, AY);
}

int32_t CNLMDNSFilter7x7::AccumulateY7x7LumaAddBack(const int32_t* weights, int32_t v, int32_t dir,
                                                    int32_t strength) const {
    // Ramps the add-back by v, then applies local gain, then passes it to the same luma
    // accumulation.
    int32_t a = GhostRamp(m_nAddBackYCoef, m_nGhostAddBack[0], v, m_nNoiseCoefThre);
    if (m_bAddBackLocalGainEnable) a = LocalGainScale(a, m_nPixelNoise);
    return AccumulateLuma7x7(*this, weights, dir, strength, a);
}
