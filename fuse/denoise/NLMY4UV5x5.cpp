// NLM kernels with a 5x5 window of Y4UV cells and a 3x3 patch: the filter's virtual Y4UV
// operation and its wrapper, the multi-frame and single-frame forms, the absolute-difference
// forms, their row routines and cell filters.
//
// One frame serves all of them: each distance row (-1 .. h, rows reflected about the image ends)
// gives 25 cell distances a cell, summed horizontally (end cells counted twice) into one of three
// rotating slots; the vertical sum of the slots of rows y-1, y, y+1 divided by 9 is the patch
// distance of row y. The five input rows of the window are gathered cell by cell so that the
// window slides by one column of five cells per cell.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/denoise/NLMY4UVCells.h"

using nlmkernel::Reflect;

namespace {

// Entries per cell, one per offset of the 5x5 window. Entry 12 is the cell against itself.
constexpr int kK = 25;

// Cell filter over the 5x5 window with the add-backs aY, aUV (before the gain scaling).
void FilterCell5x5(const CNLMDNSFilter7x7& f, const int32_t* w, int32_t dir, int32_t s, int32_t* out, int dim,
                   int32_t aY, int32_t aUV) {
    const int32_t farF = 32 - s, nearF = 32 - ((3 * s) >> 2);
    y4uv::FilterCell<kK>(
        f, &f.m_nWindowY4UV5x5[0][0], 12, w, f.m_bDirWeightEnable != 0 && s != 0,
        [&](int k, int32_t wk) {
            return (int32_t)(((int64_t)wk * y4uv::ShapeFactor(dir, k / 5, k % 5, 2, nearF, farF)) >> 5);
        },
        false, out, dim, aY, aUV);
}

// Checks of one 5x5 call: the cell image (at least 3 x 5) and the maps given.
bool CheckCall5x5(const CY4UVImage& in, const char* name, const CGrayImage* dirMap, const CGrayImage* noiseMap,
                  const CGrayImage* flatMap) {
    if (!y4uv::CheckCells(in, 3, 5, name)) return false;
    const int w = nlmkernel::RegionW(in);
    if (dirMap != nullptr && !nlmkernel::CheckMap(*dirMap, w, name, "direction")) return false;
    if (noiseMap != nullptr && !nlmkernel::CheckMap(*noiseMap, w, name, "noise-coefficient")) return false;
    if (flatMap != nullptr && !nlmkernel::CheckMap(*flatMap, w, name, "flat")) return false;
    return true;
}

using nlmkernel::MapRow;

}  // namespace

// ---- cell distances ------------------------------------------------------------------------------

void CNLMDNSFilter7x7::Y4UVCellDistance5x5(const uint8_t* const* rows, uint16_t* dist, int step, int w) {
    // Radius 2 gives the 25 offsets of each cell. The next form differs only by true, which
    // selects absolute differences.
    y4uv::CellDistances<2, false>(rows, dist, step, w);
}

void CNLMDNSFilter7x7::Y4UVCellAbsDiff5x5(const uint8_t* const* rows, uint16_t* dist, int step, int w) {
    y4uv::CellDistances<2, true>(rows, dist, step, w);
}

// ---- cell filters --------------------------------------------------------------------------------

void CNLMDNSFilter7x7::NLMFilterCell5x5(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                        int dim) const {
    FilterCell5x5(*this, weights, dir, strength, out, dim, m_nAddBackYCoef, m_nAddBackUVCoef);
}

// The add-backs come from GhostRamp here, not from the GhostLine used by the 3x3 ghost filter.
void CNLMDNSFilter7x7::NLMFilterCell5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                             int32_t noiseCoef, int dim) const {
    const int32_t aY = y4uv::GhostRamp(m_nAddBackYCoef, m_nGhostAddBack[0], noiseCoef, m_nNoiseCoefThre);
    const int32_t aUV = y4uv::GhostRamp(m_nAddBackUVCoef, m_nGhostAddBack[1], noiseCoef, m_nNoiseCoefThre);
    FilterCell5x5(*this, weights, dir, strength, out, dim, aY, aUV);
}

// Add-back of d by A/16 rounding half away from zero.
static inline int32_t AddBackRounded(int32_t mean, int32_t d, int32_t A) {
    return d >= 0 ? mean + (int32_t)(((int64_t)d * A + 8) >> 4) : mean - (int32_t)(((int64_t)-d * A + 8) >> 4);
}

// out starts as a copy of the centre cell (at most six components), so any step skipped below
// leaves that part unfiltered. Luma is skipped when A is 16 or the weights sum to zero. Chroma is
// skipped when dim is 4 or less, when its weights sum to zero, or when A is 16 and B exceeds 15.
void CNLMDNSFilter7x7::NLMFilterCell5x5Alpha(const int32_t* weights, int32_t* out, int dim) const {
    const int32_t A = y4uv::GainScaledAddBack(*this, m_nAddBackYCoef);
    const int32_t B = m_nAddBackUVCoef;
    const auto& win = m_nWindowY4UV5x5;
    const int n = dim < 6 ? dim : 6;
    for (int i = 0; i < n; ++i) out[i] = win[2][2][i];
    // Chroma weights from the chroma difference alone; the centre adds 256.
    auto chroma = [&](bool fullPass) {
        const int64_t q = (m_nUVNoiseRecip[0] + m_nUVNoiseRecip[1]) >> 1;
        const int32_t u0 = win[2][2][4], v0 = win[2][2][5];
        int64_t Wc = 0, Su = 0, Sv = 0;
        for (int k = 0; k < kK; ++k) {
            const int32_t* c = win[k / 5][k % 5];
            const int64_t dU = c[4] - u0, dV = c[5] - v0;
            const int64_t e = 8 - (((dU * dU + dV * dV) * q) >> 15);
            const int64_t cw = y4uv::ChromaPower(e);
            Wc += cw;
            Su += cw * c[4];
            Sv += cw * c[5];
        }
        if (Wc == 0) return;
        const int32_t mean[2] = {(int32_t)((Su + (Wc >> 1)) / Wc), (int32_t)((Sv + (Wc >> 1)) / Wc)};
        const int32_t centre[2] = {u0, v0};
        for (int i = 0; i < 2; ++i) {
            const int32_t d = centre[i] - mean[i];
            // The full pass rounds ties away from zero, while the other form shifts the signed
            // product. With an arithmetic shift, d = -3 and B = 8 give (-24+8)>>4 = -1 here, but
            // -2 from AddBackRounded.
            const int32_t v = fullPass ? AddBackRounded(mean[i], d, B) : mean[i] + (int32_t)(((int64_t)d * B + 8) >> 4);
            out[4 + i] = y4uv::Byte(v);
        }
    };
    // With A = 16 the luma add-back would return the centre, which out already holds. Only the
    // shift form of the chroma pass may then run, and only when B is at most 15.
    if (A == 16) {
        if (dim > 4 && B <= 15) chroma(false);
        return;
    }
    int64_t Wy = 0, S[4] = {0, 0, 0, 0};
    for (int k = 0; k < kK; ++k) {
        const int32_t* c = win[k / 5][k % 5];
        Wy += weights[k];
        for (int i = 0; i < 4; ++i) S[i] += (int64_t)weights[k] * c[i];
    }
    if (Wy != 0) {
        // Fixed-point reciprocal of the weight sum. For example, Wy = 1024 gives r = 4096, and S =
        // 122880 (every weight on value 120) gives 122880*4096 >> 22 = 120.
        const int64_t r = 4194304 / Wy;
        for (int i = 0; i < 4; ++i) {
            const int32_t mean = (int32_t)((S[i] * r) >> 22);
            // Each of the four luma samples is pulled back toward its own centre value by A/16.
            out[i] = y4uv::Byte(AddBackRounded(mean, win[2][2][i] - mean, A));
        }
    }
    // Whenever U and V are present, the full chroma pass runs whatever B is.
    if (dim > 4) chroma(true);
}

// ---- row routines --------------------------------------------------------------------------------

void CNLMDNSFilter7x7::DNSY4UVRow2D_L_5x5(const uint8_t* const* rows5, const uint16_t* dist, uint8_t* dirRow,
                                          const uint8_t* noiseRow, const uint8_t* flatRow, uint8_t* yRow0,
                                          uint8_t* yRow1, uint8_t* uvRow, int dim, int w, int y2) {
    // The flat map is optional (the 3D routine passes none), but the noise row is not: every
    // non-flat cell reads noiseRow[x] for both the fusion weights and the ghost add-backs. dirRow
    // + x goes to NLMWeights5x5Fusion as a writable pointer.
    y4uv::SlideRow<2>(m_nWindowY4UV5x5, rows5, dim, w, [&](int x) {
        int32_t res[6] = {0, 0, 0, 0, 0, 0};
        if (flatRow != nullptr && (int32_t)flatRow[x] < m_nFlatThreshold) {
            for (int i = 0; i < 6; ++i) res[i] = m_nWindowY4UV5x5[2][2][i];
        } else {
            int32_t wts[kK], dir = 0, s = 0;
            NLMWeights5x5Fusion(dist + (int64_t)kK * x, dirRow + x, y4uv::CellLuma(m_nWindowY4UV5x5[2][2]), noiseRow[x],
                                &dir, &s, wts, 2 * x, y2);
            NLMFilterCell5x5Ghost(wts, dir, s, res, noiseRow[x], dim);
        }
        y4uv::WriteCell(res, yRow0, yRow1, uvRow, x, dim);
    });
}

void CNLMDNSFilter7x7::DNSY4UVRow3D_5x5(const uint8_t* const* rows5, const uint16_t* dist, uint8_t* dirRow,
                                        const uint8_t* noiseRow, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow,
                                        int dim, int w, int y2) {
    // With no flat map, every cell is filtered.
    DNSY4UVRow2D_L_5x5(rows5, dist, dirRow, noiseRow, nullptr, yRow0, yRow1, uvRow, dim, w, y2);
}

void CNLMDNSFilter7x7::DNSY4UVRow2D_5x5Dir(const uint8_t* const* rows5, const uint16_t* dist, const uint8_t* dirRow,
                                           const uint8_t* flatRow, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow,
                                           int dim, int w, int y2) {
    y4uv::SlideRow<2>(m_nWindowY4UV5x5, rows5, dim, w, [&](int x) {
        int32_t res[6] = {0, 0, 0, 0, 0, 0};
        if (flatRow != nullptr && (int32_t)flatRow[x] < m_nFlatThreshold) {
            // A flat cell is copied whole, chroma included.
            for (int i = 0; i < 6; ++i) res[i] = m_nWindowY4UV5x5[2][2][i];
        } else {
            int32_t wts[kK], dir = 0, s = 0;
            // Only m_bRadiusGainEnable equal to 1 picks the radius weights, which also take the
            // cell's luma position. Any other value uses NLMWeights5x5 without that position.
            if (m_bRadiusGainEnable == 1)
                NLMWeights5x5Radius(dist + (int64_t)kK * x, dirRow + x, y4uv::CellLuma(m_nWindowY4UV5x5[2][2]), &dir,
                                    &s, wts, 2 * x, y2);
            else
                NLMWeights5x5(dist + (int64_t)kK * x, dirRow + x, y4uv::CellLuma(m_nWindowY4UV5x5[2][2]), &dir, &s,
                              wts);
            NLMFilterCell5x5(wts, dir, s, res, dim);
        }
        y4uv::WriteCell(res, yRow0, yRow1, uvRow, x, dim);
    });
}

void CNLMDNSFilter7x7::DNSY4UVRow2D_5x5NoDir(const uint8_t* const* rows5, const uint16_t* dist, const uint8_t* dirRow,
                                             uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int dim, int w, int y2) {
    // The same as the Dir routine with no flat map. The direction row is still passed and used.
    DNSY4UVRow2D_5x5Dir(rows5, dist, dirRow, nullptr, yRow0, yRow1, uvRow, dim, w, y2);
}

void CNLMDNSFilter7x7::DNSY4UVRow2D_5x5AbsDiffDir(const uint8_t* const* rows5, const uint16_t* dist,
                                                  const uint8_t* dirRow, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow,
                                                  int dim, int w, int y2) {
    y4uv::SlideRow<2>(m_nWindowY4UV5x5, rows5, dim, w, [&](int x) {
        // There is no flat test here: every cell gets absolute-difference weights and the fixed
        // add-backs.
        int32_t res[6] = {0, 0, 0, 0, 0, 0}, wts[kK], dir = 0, s = 0;
        NLMWeights5x5AbsDiff(dist + (int64_t)kK * x, dirRow + x, y4uv::CellLuma(m_nWindowY4UV5x5[2][2]), &dir, &s, wts,
                             2 * x, y2);
        NLMFilterCell5x5(wts, dir, s, res, dim);
        y4uv::WriteCell(res, yRow0, yRow1, uvRow, x, dim);
    });
}

void CNLMDNSFilter7x7::DNSY4UVRow2D_5x5AbsDiffAlpha(const uint8_t* const* rows5, const uint16_t* dist, uint8_t* yRow0,
                                                    uint8_t* yRow1, uint8_t* uvRow, int dim, int w, int y2) {
    y4uv::SlideRow<2>(m_nWindowY4UV5x5, rows5, dim, w, [&](int x) {
        int32_t res[6] = {0, 0, 0, 0, 0, 0}, wts[kK];
        // No map is read. The weights depend only on the distances, the centre luma and the
        // position, and the alpha filter applies them.
        NLMWeights5x5AbsDiffAlpha(dist + (int64_t)kK * x, y4uv::CellLuma(m_nWindowY4UV5x5[2][2]), wts, 2 * x, y2);
        NLMFilterCell5x5Alpha(wts, res, dim);
        y4uv::WriteCell(res, yRow0, yRow1, uvRow, x, dim);
    });
}

// ---- kernels and wrappers ------------------------------------------------------------------------

bool CNLMDNSFilter7x7::DNSY4UVImage2D_L_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                            const CGrayImage& flatMap, CYUV420Image& out) {
    const char* name = "DNSY4UVImage2D_L_5x5";
    // All three maps are checked. This kernel and DNSY4UVImage3D_5x5 are the only ones that also
    // give RunCells the direction map through MapRowsShared.
    if (!CheckCall5x5(in, name, &dirMap, &noiseMap, &flatMap)) return false;
    // The lines of the first two rows, printed in row order before the bands start.
    for (int y = 0; y < 2 && y < nlmkernel::RegionH(in); ++y) printf("DNSY4UVImage2D_L_5x5 y: %d\n", y);
    return y4uv::RunCells<2>(*this, in, out, name, &CNLMDNSFilter7x7::Y4UVCellDistance5x5,
                             [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows5, const uint16_t* dist,
                                 uint8_t* y0, uint8_t* y1, uint8_t* uv) {
                                 g.DNSY4UVRow2D_L_5x5(rows5, dist, MapRow(dirMap, y), MapRow(noiseMap, y),
                                                      MapRow(flatMap, y), y0, y1, uv, in.m_nDim, nlmkernel::RegionW(in),
                                                      2 * y);
                             },
                             nlmkernel::MapRowsShared(dirMap, nlmkernel::RegionH(in)));
}

bool CNLMDNSFilter7x7::DNSY4UVImage2D_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                          const CGrayImage& flatMap, CYUV420Image& out, int minYNoise, int maxYNoise,
                                          int fusionCoef, const int* uvNoise, int alpha, int addBackY, int addBackUV) {
    // Prints on entry, then stores the parameters with the fusion coefficient and the true print
    // flag before running the L kernel.
    printf("entered DNSY4UVImage2D_5x5\n");
    if (!y4uv::StoreParams(*this, "DNSY4UVImage2D_5x5", minYNoise, maxYNoise, &fusionCoef, uvNoise, alpha, addBackY,
                           addBackUV))
        return false;
    y4uv::PrintParams(*this, true, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage2D_L_5x5(in, dirMap, noiseMap, flatMap, out);
}

bool CNLMDNSFilter7x7::DNSY4UVImage3D_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                          CYUV420Image& out) {
    const char* name = "DNSY4UVImage3D_5x5";
    // Without a flat map, every cell of every row is filtered with fusion weights.
    if (!CheckCall5x5(in, name, &dirMap, &noiseMap, nullptr)) return false;
    return y4uv::RunCells<2>(*this, in, out, name, &CNLMDNSFilter7x7::Y4UVCellDistance5x5,
                             [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows5, const uint16_t* dist,
                                 uint8_t* y0, uint8_t* y1, uint8_t* uv) {
                                 g.DNSY4UVRow3D_5x5(rows5, dist, MapRow(dirMap, y), MapRow(noiseMap, y), y0, y1, uv,
                                                    in.m_nDim, nlmkernel::RegionW(in), 2 * y);
                             },
                             nlmkernel::MapRowsShared(dirMap, nlmkernel::RegionH(in)));
}

bool CNLMDNSFilter7x7::RunDNSY4UVImage3D_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                             CYUV420Image& out, int minYNoise, int maxYNoise, int fusionCoef,
                                             const int* uvNoise, int alpha, int addBackY, int addBackUV) {
    // A false return from StoreParams stops the run before anything is printed. The fusion
    // coefficient is handed over by address.
    if (!y4uv::StoreParams(*this, "RunDNSY4UVImage3D_5x5", minYNoise, maxYNoise, &fusionCoef, uvNoise, alpha, addBackY,
                           addBackUV))
        return false;
    y4uv::PrintParams(*this, true, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage3D_5x5(in, dirMap, noiseMap, out);
}

bool CNLMDNSFilter7x7::DNSY4UVImage2D_5x5Dir(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& flatMap,
                                             CYUV420Image& out) {
    const char* name = "DNSY4UVImage2D_5x5Dir";
    // The flat map is the only way a cell here skips filtering.
    if (!CheckCall5x5(in, name, &dirMap, nullptr, &flatMap)) return false;
    return y4uv::RunCells<2>(*this, in, out, name, &CNLMDNSFilter7x7::Y4UVCellDistance5x5,
                             [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows5, const uint16_t* dist,
                                 uint8_t* y0, uint8_t* y1, uint8_t* uv) {
                                 g.DNSY4UVRow2D_5x5Dir(rows5, dist, MapRow(dirMap, y), MapRow(flatMap, y), y0, y1, uv,
                                                       in.m_nDim, nlmkernel::RegionW(in), 2 * y);
                             });
}

bool CNLMDNSFilter7x7::DNSY4UVImage2D_5x5NoDir(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out) {
    const char* name = "DNSY4UVImage2D_5x5NoDir";
    // Only the direction map is checked, the one map its row routine reads.
    if (!CheckCall5x5(in, name, &dirMap, nullptr, nullptr)) return false;
    return y4uv::RunCells<2>(*this, in, out, name, &CNLMDNSFilter7x7::Y4UVCellDistance5x5,
                             [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows5, const uint16_t* dist,
                                 uint8_t* y0, uint8_t* y1, uint8_t* uv) {
                                 g.DNSY4UVRow2D_5x5NoDir(rows5, dist, MapRow(dirMap, y), y0, y1, uv, in.m_nDim,
                                                         nlmkernel::RegionW(in), 2 * y);
                             });
}

bool CNLMDNSFilter7x7::RunDNSY4UVImage2D_5x5NoDir(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out,
                                                  int minYNoise, int maxYNoise, const int* uvNoise, int alpha,
                                                  int addBackY, int addBackUV) {
    // Like the other Run…2D wrappers here, it passes nullptr for the fusion coefficient and false
    // to PrintParams.
    if (!y4uv::StoreParams(*this, "RunDNSY4UVImage2D_5x5NoDir", minYNoise, maxYNoise, nullptr, uvNoise, alpha, addBackY,
                           addBackUV))
        return false;
    y4uv::PrintParams(*this, false, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage2D_5x5NoDir(in, dirMap, out);
}

bool CNLMDNSFilter7x7::RunDNSY4UVImage2D_5x5Dir(const CY4UVImage& in, const CGrayImage& dirMap,
                                                const CGrayImage& flatMap, CYUV420Image& out, int minYNoise,
                                                int maxYNoise, const int* uvNoise, int alpha, int addBackY,
                                                int addBackUV) {
    if (!y4uv::StoreParams(*this, "RunDNSY4UVImage2D_5x5Dir", minYNoise, maxYNoise, nullptr, uvNoise, alpha, addBackY,
                           addBackUV))
        return false;
    y4uv::PrintParams(*this, false, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage2D_5x5Dir(in, dirMap, flatMap, out);
}

bool CNLMDNSFilter7x7::DNSY4UVImage2D_5x5AbsDiffDir(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out) {
    const char* name = "DNSY4UVImage2D_5x5AbsDiffDir";
    if (!CheckCall5x5(in, name, &dirMap, nullptr, nullptr)) return false;
    // The cell distances come from Y4UVCellAbsDiff5x5, not the Y4UVCellDistance5x5 the kernels
    // above use.
    return y4uv::RunCells<2>(*this, in, out, name, &CNLMDNSFilter7x7::Y4UVCellAbsDiff5x5,
                             [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows5, const uint16_t* dist,
                                 uint8_t* y0, uint8_t* y1, uint8_t* uv) {
                                 g.DNSY4UVRow2D_5x5AbsDiffDir(rows5, dist, MapRow(dirMap, y), y0, y1, uv, in.m_nDim,
                                                              nlmkernel::RegionW(in), 2 * y);
                             });
}

bool CNLMDNSFilter7x7::RunDNSY4UVImage2D_5x5AbsDiffDir(const CY4UVImage& in, const CGrayImage& dirMap,
                                                       CYUV420Image& out, int minYNoise, int maxYNoise,
                                                       const int* uvNoise, int alpha, int addBackY, int addBackUV) {
    if (!y4uv::StoreParams(*this, "RunDNSY4UVImage2D_5x5AbsDiffDir", minYNoise, maxYNoise, nullptr, uvNoise, alpha,
                           addBackY, addBackUV))
        return false;
    y4uv::PrintParams(*this, false, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage2D_5x5AbsDiffDir(in, dirMap, out);
}

bool CNLMDNSFilter7x7::DNSY4UVImage2D_5x5AbsDiffAlpha(const CY4UVImage& in, CYUV420Image& out) {
    const char* name = "DNSY4UVImage2D_5x5AbsDiffAlpha";
    // No map is checked or read; only the cell image is validated.
    if (!CheckCall5x5(in, name, nullptr, nullptr, nullptr)) return false;
    return y4uv::RunCells<2>(*this, in, out, name, &CNLMDNSFilter7x7::Y4UVCellAbsDiff5x5,
                             [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows5, const uint16_t* dist,
                                 uint8_t* y0, uint8_t* y1, uint8_t* uv) {
                                 g.DNSY4UVRow2D_5x5AbsDiffAlpha(rows5, dist, y0, y1, uv, in.m_nDim,
                                                                nlmkernel::RegionW(in), 2 * y);
                             });
}

bool CNLMDNSFilter7x7::RunDNSY4UVImage2D_5x5AbsDiffAlpha(const CY4UVImage& in, CYUV420Image& out, int minYNoise,
                                                         int maxYNoise, const int* uvNoise, int alpha, int addBackY,
                                                         int addBackUV) {
    // Stops at a false return from StoreParams before printing or filtering.
    if (!y4uv::StoreParams(*this, "RunDNSY4UVImage2D_5x5AbsDiffAlpha", minYNoise, maxYNoise, nullptr, uvNoise, alpha,
                           addBackY, addBackUV))
        return false;
    y4uv::PrintParams(*this, false, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage2D_5x5AbsDiffAlpha(in, out);
}
