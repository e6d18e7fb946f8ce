// NLM kernels with a 7x7 window of Y4UV cells and a 3x3 patch: the single-frame and multi-frame
// forms, their wrappers, row routines and cell filters. The frame (distance rows, rotating sum
// slots, gathered window rows, sliding window) is that of the 5x5 kernels.
#include <cstdint>
#include <cstdio>

#include "fuse/core/DebugLog.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/denoise/NLMY4UVCells.h"

using nlmkernel::MapRow;

namespace {

// Cells in the 7x7 window; each cell's run of patch distances in dist is kK entries long, so cell
// x starts at kK * x.
constexpr int kK = 49;

// Position class of window cell (j = row, i = column) for direction dir: 0 on its line, 1 next to
// it, 2 away from it.
inline int LineClass(int dir, int j, int i) {
    // d is the column or row offset of cell (j, i) from the direction's line through the centre
    // (3, 3). dir 0 is the diagonal i = j, 1 the centre column, 2 the anti-diagonal i + j = 6, and
    // any other value the centre row. Example: dir 0, cell (1, 5) gives d = 4, so class 2.
    int d;
    switch (dir) {
        case 0: d = i - j; break;
        case 1: d = i - 3; break;
        case 2: d = i + j - 6; break;
        default: d = j - 3; break;
    }
    if (d < 0) d = -d;
    return d > 2 ? 2 : d;
}

void FilterCell7x7(const CNLMDNSFilter7x7& f, const int32_t* w, int32_t dir, int32_t s, int32_t* out, int dim,
                   int32_t aY, int32_t aUV) {
    // Index 24 is window cell [3][3], the centre. Shaping runs only for a positive strength, and
    // chroma takes the unshaped weights.
    y4uv::FilterCell<kK>(
        f, &f.m_nWindowY4UV7x7[0][0], 24, w, s > 0,
        [&](int k, int32_t wk) {
            // Target weight t is wk scaled by the line class's coefficient /16 and capped at 256.
            int64_t t = (int64_t)wk * f.m_nDirCoef[LineClass(dir, k / 7, k % 7)] / 16;
            if (t > 256) t = 256;
            // Blends wk toward t by s/32: s = 0 keeps wk and s = 32 gives t. Example: wk = 100,
            // coefficient 8 gives t = 50, and s = 16 gives (3200 - 800) >> 5 = 75.
            return (int32_t)((32 * (int64_t)wk + (t - wk) * s) >> 5);
        },
        false, out, dim, aY, aUV);
}

bool Check7x7(const CY4UVImage& in, const char* name, const CGrayImage& dirMap, const CGrayImage* noiseMap) {
    // Needs at least 4 x 7 cells in the region. Both maps are checked against the region's cell
    // width.
    if (!y4uv::CheckCells(in, 4, 7, name)) return false;
    const int w = nlmkernel::RegionW(in);
    if (!nlmkernel::CheckMap(dirMap, w, name, "direction")) return false;
    if (noiseMap != nullptr && !nlmkernel::CheckMap(*noiseMap, w, name, "noise-coefficient")) return false;
    return true;
}

}  // namespace

void CNLMDNSFilter7x7::Y4UVCellDistance7x7(const uint8_t* const* rows, uint16_t* dist, int step, int w) {
    // R = 3 gives all 49 offsets, each a squared luma difference.
    y4uv::CellDistances<3, false>(rows, dist, step, w);
}

void CNLMDNSFilter7x7::NLMFilterCell7x7(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                        int dim) const {
    FilterCell7x7(*this, weights, dir, strength, out, dim, m_nAddBackYCoef, m_nAddBackUVCoef);
}

void CNLMDNSFilter7x7::NLMFilterCell7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                             int32_t noiseCoef, int dim) const {
    // The Y and UV add-backs both move from the plain to the ghost value along GhostLine as the
    // cell's noise coefficient goes from the threshold to 128.
    FilterCell7x7(*this, weights, dir, strength, out, dim,
                  y4uv::GhostLine(m_nAddBackYCoef, m_nGhostAddBack[0], noiseCoef, m_nNoiseCoefThre),
                  y4uv::GhostLine(m_nAddBackUVCoef, m_nGhostAddBack[1], noiseCoef, m_nNoiseCoefThre));
}

void CNLMDNSFilter7x7::DNSY4UVRow2D_7x7(const uint8_t* const* rows7, const uint16_t* dist, const uint8_t* dirRow,
                                        uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int dim, int w, int y2) {
    y4uv::SlideRow<3>(m_nWindowY4UV7x7, rows7, dim, w, [&](int x) {
        // res starts at zero for every cell, so a dim-4 image leaves U and V at 0, and WriteCell
        // never writes them.
        int32_t res[6] = {0, 0, 0, 0, 0, 0}, wts[kK], dir = 0, s = 0;
        const int32_t luma = y4uv::CellLuma(m_nWindowY4UV7x7[3][3]);
        if (m_bRadiusGainEnable == 1)
            NLMWeights7x7Radius(dist + (int64_t)kK * x, dirRow + x, luma, &dir, &s, wts, 2 * x, y2);
        else
            NLMWeights7x7(dist + (int64_t)kK * x, dirRow + x, luma, &dir, &s, wts);
        NLMFilterCell7x7(wts, dir, s, res, dim);
        y4uv::WriteCell(res, yRow0, yRow1, uvRow, x, dim);
    });
}

void CNLMDNSFilter7x7::DNSY4UVRow3D_7x7(const uint8_t* const* rows7, const uint16_t* dist, uint8_t* dirRow,
                                        const uint8_t* noiseRow, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow,
                                        int dim, int w, int y2) {
    y4uv::SlideRow<3>(m_nWindowY4UV7x7, rows7, dim, w, [&](int x) {
        int32_t res[6] = {0, 0, 0, 0, 0, 0}, wts[kK], dir = 0, s = 0;
        const int32_t luma = y4uv::CellLuma(m_nWindowY4UV7x7[3][3]);
        // The cell's noise coefficient drives both the fusion weights and the ghost add-backs
        // below.
        NLMWeights7x7Fusion(dist + (int64_t)kK * x, dirRow + x, luma, noiseRow[x], &dir, &s, wts, 2 * x, y2);
        NLMFilterCell7x7Ghost(wts, dir, s, res, noiseRow[x], dim);
        y4uv::WriteCell(res, yRow0, yRow1, uvRow, x, dim);
    });
}

bool CNLMDNSFilter7x7::DNSY4UVImage2D_7x7(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out) {
    const char* name = "DNSY4UVImage2D_7x7";
    if (!Check7x7(in, name, dirMap, nullptr)) return false;
    // Rows are spread over the team, and each member calls the row routine on its own copy g of
    // this object.
    return y4uv::RunCells<3>(*this, in, out, name, &CNLMDNSFilter7x7::Y4UVCellDistance7x7,
                             [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows7, const uint16_t* dist,
                                 uint8_t* y0, uint8_t* y1, uint8_t* uv) {
                                 g.DNSY4UVRow2D_7x7(rows7, dist, MapRow(dirMap, y), y0, y1, uv, in.m_nDim,
                                                    nlmkernel::RegionW(in), 2 * y);
                             });
}

bool CNLMDNSFilter7x7::DNSY4UVImage3D_7x7(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                          CYUV420Image& out) {
    const char* name = "DNSY4UVImage3D_7x7";
    if (!Check7x7(in, name, dirMap, &noiseMap)) return false;
    return y4uv::RunCells<3>(*this, in, out, name, &CNLMDNSFilter7x7::Y4UVCellDistance7x7,
                             [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows7, const uint16_t* dist,
                                 uint8_t* y0, uint8_t* y1, uint8_t* uv) {
                                 g.DNSY4UVRow3D_7x7(rows7, dist, MapRow(dirMap, y), MapRow(noiseMap, y), y0, y1, uv,
                                                    in.m_nDim, nlmkernel::RegionW(in), 2 * y);
                             });
}

bool CNLMDNSFilter7x7::RunDNSY4UVImage2D_7x7(const CY4UVImage& in, const CGrayImage& dirMap, CYUV420Image& out,
                                             int minYNoise, int maxYNoise, const int* uvNoise, int alpha, int addBackY,
                                             int addBackUV) {
    // With no fusion coefficient, StoreParams leaves the fusion noise and ghost add-backs
    // untouched.
    if (!y4uv::StoreParams(*this, "RunDNSY4UVImage2D_7x7", minYNoise, maxYNoise, nullptr, uvNoise, alpha, addBackY,
                           addBackUV))
        return false;
    // Echoes the parameters to standard output before filtering.
    y4uv::PrintParams(*this, false, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage2D_7x7(in, dirMap, out);
}

bool CNLMDNSFilter7x7::RunDNSY4UVImage3D_7x7(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                             CYUV420Image& out, int minYNoise, int maxYNoise, int fusionCoef,
                                             const int* uvNoise, int alpha, int addBackY, int addBackUV) {
    // This wrapper lowers the ghost add-backs but does not raise a negative one to 0.
    const int32_t ghost[2] = {m_nGhostAddBack[0], m_nGhostAddBack[1]};
    if (!y4uv::StoreParams(*this, "RunDNSY4UVImage3D_7x7", minYNoise, maxYNoise, &fusionCoef, uvNoise, alpha, addBackY,
                           addBackUV))
        return false;
    m_nGhostAddBack[0] = addBackY < ghost[0] ? addBackY : ghost[0];
    m_nGhostAddBack[1] = addBackUV < ghost[1] ? addBackUV : ghost[1];
    // The ghost values printed are those set just above.
    y4uv::PrintParams(*this, true, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage3D_7x7(in, dirMap, noiseMap, out);
}
