// NLM kernels with a 3x3 window of Y4UV cells and a 3x3 patch (single-frame and multi-frame),
// their wrappers, row routines and cell filters, and the per-offset cell distances.
//
// Frame: distance rows -1 .. h, each the nine cell distances of its centre row against the rows
// above, at and below it (reflected; the virtual row h compares row h-2 with rows h-1, h-2, h-1),
// summed horizontally (end cells counted twice) into three rotating slots whose vertical sum / 9
// is the patch distance of row y. The window repeats cell 0 at the left edge and reflects at the
// right edge.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/denoise/NLMY4UVCells.h"

using nlmkernel::MapRow;
using nlmkernel::Reflect;

namespace {

// Entries per cell in a distance row, one per offset of the 3x3 window at (dy+1)*3 + (dx+1), so
// entry 4 is the cell against itself.
constexpr int kK = 9;

// Weights are reshaped only when direction weighting is on and s is nonzero. Each weight is
// multiplied by ShapeFactor for its window row k/3 and column k%3 at radius 1, then shifted right
// by 5, so a factor of 32 leaves it as it was. The 4 is the flattened index of the centre cell
// [1][1].
void FilterCell3x3(const CNLMDNSFilter7x7& f, const int32_t* w, int32_t dir, int32_t s, int32_t* out, int dim,
                   int32_t aY, int32_t aUV) {
    // Both factors fall as s grows, the far one faster: s = 16 gives farF = 16 and nearF = 32 - 12
    // = 20, while s = 0 gives 32 for both.
    const int32_t farF = 32 - s, nearF = 32 - ((3 * s) >> 2);
    // The shaped weights serve the chroma sums as well.
    y4uv::FilterCell<kK>(
        f, &f.m_nWindowY4UV3x3[0][0], 4, w, f.m_bDirWeightEnable != 0 && s != 0,
        [&](int k, int32_t wk) {
            return (int32_t)(((int64_t)wk * y4uv::ShapeFactor(dir, k / 3, k % 3, 1, nearF, farF)) >> 5);
        },
        true, out, dim, aY, aUV);
}

// Returns false at the first failed check: first the cell image, then each map against the region
// width. The noise map is checked only when one is given, since the 2D kernel passes none.
bool Check3x3(const CY4UVImage& in, const char* name, const CGrayImage& dirMap, const CGrayImage* noiseMap,
              const CGrayImage& flatMap) {
    if (!y4uv::CheckCells(in, 2, 3, name)) return false;
    const int w = nlmkernel::RegionW(in);
    if (!nlmkernel::CheckMap(dirMap, w, name, "direction")) return false;
    if (noiseMap != nullptr && !nlmkernel::CheckMap(*noiseMap, w, name, "noise-coefficient")) return false;
    return nlmkernel::CheckMap(flatMap, w, name, "flat");
}

// The frame of both 3x3 kernels, its rows split into bands over the team (each member on its own
// copy of the filter object; with a team of one the object itself runs).
// row(g, y, rows3, dist, yRow0, yRow1, uvRow) filters cell row y with filter g.
template <class RowFn>
bool RunCells3x3(CNLMDNSFilter7x7& f, const CY4UVImage& in, CYUV420Image& out, const char* name, RowFn row) {
    const int w = nlmkernel::RegionW(in), h = nlmkernel::RegionH(in), dim = in.m_nDim;
    const int team = y4uv::TeamForRows(h);
    // Three gathered cell rows, rounded up to 64 bytes so the sums after them start aligned: w =
    // 100 and dim = 6 give 1800, rounded to 1856.
    const size_t gatherBytes = ((size_t)w * 3 * dim + 63) & ~(size_t)63;
    // Each member's memory starts on a 64-byte boundary.
    const size_t per =
        (gatherBytes + (size_t)w * 3 * kK * sizeof(uint32_t) + (size_t)w * kK * sizeof(uint16_t) + 63) & ~(size_t)63;
    // One block holds every member's share of per bytes: the gather rows, three slots of w*kK
    // uint32 sums and one row of w*kK uint16 distances. For w = 100 and dim = 6 that is 1856 +
    // 10800 + 1800 = 14456, rounded to 14464.
    uint8_t* mem = new (std::nothrow) uint8_t[per * (size_t)team];
    if (mem == nullptr) XlqLogError("%s: no memory for the work rows of width %d", name, w);
    // A failed allocation and a failed output preparation both return false. delete[] of a null
    // pointer does nothing, so one release covers both cases.
    if (mem == nullptr || !y4uv::PrepareOutput(out, w, h, dim)) {
        delete[] mem;
        return false;
    }
    // Runs one member: m is its index among T, and StaticBlock gives it cell rows [first,
    // first+count). A member with no rows returns at once.
    auto band = [&](CNLMDNSFilter7x7& g, int m, int T) {
        int64_t first = 0, count = 0;
        xlqpar::StaticBlock(h, T, m, &first, &count);
        if (count <= 0) return;
        const int y0 = (int)first, y1 = (int)(first + count);
        uint8_t* gather = mem + per * (size_t)m;
        uint32_t* sums = reinterpret_cast<uint32_t*>(gather + gatherBytes);
        uint16_t* dist = reinterpret_cast<uint16_t*>(sums + (size_t)w * 3 * kK);
        auto row_ = [&](int r) { return y4uv::CellRow(in, r); };
        // Fills dist with the cell distances of distance row v, then sums them horizontally into
        // sum slot 'slot'. t + 1 makes the middle row index 0, so the window can read rows -1, 0
        // and 1. Row h is reached only by the last band's final push of y + 1.
        auto push = [&](int v, int slot) {
            const uint8_t* t[3];
            if (v == h) {
                t[0] = row_(h - 1);
                t[1] = row_(h - 2);
                t[2] = row_(h - 1);
            } else {
                for (int d = -1; d <= 1; ++d) t[d + 1] = row_(Reflect(v + d, h));
            }
            CNLMDNSFilter7x7::Y4UVCellDistanceWindow(t + 1, dist, dim, w, 3);
            for (int x = 0; x < w; ++x) dist[(int64_t)kK * x + 4] = 0;  // the cell itself: never read
            CNLMDNSFilter7x7::BoxSum3x3RowsU16(dist, sums + slot * kK, kK, w);
        };
        // The gather slot follows the row index, not order[]. The +6 keeps the operand
        // non-negative for v = -1, because % of a negative int is negative: -1 maps to 2, 0 to 0,
        // 1 to 1 and 2 to 2.
        auto slotOf = [](int v) { return (v + 6) % 3; };
        // Cell x of every gathered row lies in the 3*dim bytes at 3*dim*x, and the row's slot
        // picks the dim-byte part inside them. The three rows3 pointers therefore differ only by
        // slot offset.
        auto gatherRow = [&](int v) {
            const uint8_t* r = row_(Reflect(v, h));
            uint8_t* gr = gather + (int64_t)slotOf(v) * dim;
            for (int x = 0; x < w; ++x) memcpy(gr + (int64_t)3 * dim * x, r + (int64_t)dim * x, (size_t)dim);
        };
        // order[i] is the sum slot of distance row y-1+i. Each band computes its own first two
        // rows (y0-1 and y0), so no band needs another band's sums.
        int order[3] = {0, 1, 2};
        push(y0 - 1, order[0]);
        push(y0, order[1]);
        gatherRow(y0 - 1);
        gatherRow(y0);
        for (int y = y0; y < y1; ++y) {
            push(y + 1, order[2]);
            const PatchSumSlots ps{{sums + order[0] * kK, sums + order[1] * kK, sums + order[2] * kK}};
            // Sums the three slots vertically into dist, overwriting the cell distances that push
            // just left there. dist now holds the patch distances of row y for the row routine.
            // push must run first because it uses dist as scratch.
            CNLMDNSFilter7x7::BoxSumDistances3x3(&ps, dist, w);
            // slotOf(y+1) equals slotOf(y-2), so this replaces the one gathered row no longer
            // needed.
            gatherRow(y + 1);
            const uint8_t* rows3[3] = {gather + (int64_t)slotOf(y - 1) * dim, gather + (int64_t)slotOf(y) * dim,
                                       gather + (int64_t)slotOf(y + 1) * dim};
            // Cell row y writes luma rows 2y and 2y+1, and the chroma row looked up with 2y.
            row(g, y, rows3, dist, nlmkernel::YRow(out, 2 * y), nlmkernel::YRow(out, 2 * y + 1),
                nlmkernel::UVRow(out, 2 * y));
            // The slot that held row y-1 is the one the next push (row y+2) fills.
            const int o = order[0];
            order[0] = order[1];
            order[1] = order[2];
            order[2] = o;
        }
    };
    const bool ok = y4uv::RunOnTeam(f, team, band);
    delete[] mem;
    return ok;
}

}  // namespace

// The template flag is the only difference between this and the absolute-difference form below.
void CNLMDNSFilter7x7::Y4UVCellDistanceOffset(const uint8_t* centreRow, const uint8_t* otherRow, uint16_t* dist, int dx,
                                              int step, int w, int distStride) {
    y4uv::CellDistanceOffset<false>(centreRow, otherRow, dist, dx, step, w, distStride);
}

void CNLMDNSFilter7x7::Y4UVCellAbsDiffOffset(const uint8_t* centreRow, const uint8_t* otherRow, uint16_t* dist, int dx,
                                             int step, int w, int distStride) {
    y4uv::CellDistanceOffset<true>(centreRow, otherRow, dist, dx, step, w, distStride);
}

// rows points at the middle row, so rows[dy] is read with negative dy. Offset (dx, dy) goes to
// entry (dy+r)*n + (dx+r), with cells n*n entries apart. For n = 3, (-1,-1) goes to 0, (1,0) to 5
// and (1,1) to 8. (0,0) is skipped and its entry left unwritten.
void CNLMDNSFilter7x7::Y4UVCellDistanceWindow(const uint8_t* const* rows, uint16_t* dist, int step, int w, int n) {
    const int r = n >> 1;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            if (dy == 0 && dx == 0) continue;
            Y4UVCellDistanceOffset(rows[0], rows[dy], dist + (dy + r) * n + (dx + r), dx, step, w, n * n);
        }
}

// Uses the stored add-back coefficients as they are. The Ghost form below replaces them with
// GhostLine of the cell's noise coefficient.
void CNLMDNSFilter7x7::NLMFilterCell3x3(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                        int dim) const {
    FilterCell3x3(*this, weights, dir, strength, out, dim, m_nAddBackYCoef, m_nAddBackUVCoef);
}

void CNLMDNSFilter7x7::NLMFilterCell3x3Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                             int32_t noiseCoef, int dim) const {
    FilterCell3x3(*this, weights, dir, strength, out, dim,
                  y4uv::GhostLine(m_nAddBackYCoef, m_nGhostAddBack[0], noiseCoef, m_nNoiseCoefThre),
                  y4uv::GhostLine(m_nAddBackUVCoef, m_nGhostAddBack[1], noiseCoef, m_nNoiseCoefThre));
}

// A flat cell (flat value below m_nFlatThreshold) copies all six components of the window centre.
// Any other cell is weighted from its kK patch distances at dist + kK*x: with a noise row, by
// fusion weights and ghost add-backs, and without one, by radius weights and the fixed add-backs.
// 2*x and y2 give the cell's luma position.
void CNLMDNSFilter7x7::DNSY4UVRow3D_3x3(const uint8_t* const* rows3, const uint16_t* dist, const uint8_t* dirRow,
                                        const uint8_t* noiseRow, const uint8_t* flatRow, uint8_t* yRow0, uint8_t* yRow1,
                                        uint8_t* uvRow, int dim, int w, int y2) {
    y4uv::SlideRow<1>(
        m_nWindowY4UV3x3, rows3, dim, w,
        [&](int x) {
            int32_t res[6] = {0, 0, 0, 0, 0, 0};
            if ((int32_t)flatRow[x] < m_nFlatThreshold) {
                for (int i = 0; i < 6; ++i) res[i] = m_nWindowY4UV3x3[1][1][i];
            } else {
                int32_t wts[kK], dir = 0, s = 0;
                const int32_t luma = y4uv::CellLuma(m_nWindowY4UV3x3[1][1]);
                if (noiseRow != nullptr) {
                    uint8_t prior = dirRow[x];  // the map is only read
                    // NLMWeights3x3Fusion takes a writable pointer, so it gets a local copy of the
                    // map value.
                    NLMWeights3x3Fusion(dist + (int64_t)kK * x, &prior, luma, noiseRow[x], &dir, &s, wts, 2 * x, y2);
                    NLMFilterCell3x3Ghost(wts, dir, s, res, noiseRow[x], dim);
                } else {
                    NLMWeights3x3Radius(dist + (int64_t)kK * x, dirRow + x, luma, &dir, &s, wts, 2 * x, y2);
                    NLMFilterCell3x3(wts, dir, s, res, dim);
                }
            }
            y4uv::WriteCell(res, yRow0, yRow1, uvRow, x, dim);
        },
        true);
}

// The 3D routine with no noise row, so every non-flat cell takes the radius-weight branch.
void CNLMDNSFilter7x7::DNSY4UVRow2D_3x3(const uint8_t* const* rows3, const uint16_t* dist, const uint8_t* dirRow,
                                        const uint8_t* flatRow, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int dim,
                                        int w, int y2) {
    DNSY4UVRow3D_3x3(rows3, dist, dirRow, nullptr, flatRow, yRow0, yRow1, uvRow, dim, w, y2);
}

// After the checks, each cell row y reads row y of each of the three maps.
bool CNLMDNSFilter7x7::DNSY4UVImage3D_3x3(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& noiseMap,
                                          const CGrayImage& flatMap, CYUV420Image& out) {
    const char* name = "DNSY4UVImage3D_3x3";
    if (!Check3x3(in, name, dirMap, &noiseMap, flatMap)) return false;
    return RunCells3x3(*this, in, out, name,
                       [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows3, const uint16_t* dist, uint8_t* y0,
                           uint8_t* y1, uint8_t* uv) {
                           g.DNSY4UVRow3D_3x3(rows3, dist, MapRow(dirMap, y), MapRow(noiseMap, y), MapRow(flatMap, y), y0,
                                              y1, uv, in.m_nDim, nlmkernel::RegionW(in), 2 * y);
                       });
}

bool CNLMDNSFilter7x7::DNSY4UVImage2D_3x3(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& flatMap,
                                          CYUV420Image& out) {
    const char* name = "DNSY4UVImage2D_3x3";
    if (!Check3x3(in, name, dirMap, nullptr, flatMap)) return false;
    return RunCells3x3(*this, in, out, name,
                       [&](CNLMDNSFilter7x7& g, int y, const uint8_t* const* rows3, const uint16_t* dist, uint8_t* y0,
                           uint8_t* y1, uint8_t* uv) {
                           g.DNSY4UVRow2D_3x3(rows3, dist, MapRow(dirMap, y), MapRow(flatMap, y), y0, y1, uv, in.m_nDim,
                                              nlmkernel::RegionW(in), 2 * y);
                       });
}

bool CNLMDNSFilter7x7::RunDNSY4UVImage3D_3x3(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& noiseMap,
                                             const CGrayImage& flatMap, CYUV420Image& out, int minYNoise, int maxYNoise,
                                             int fusionCoef, const int* uvNoise, int alpha, int addBackY,
                                             int addBackUV) {
    // A false return from StoreParams stops the run before anything is printed. The 3D wrapper
    // hands fusionCoef over by address; the 2D wrapper below passes nullptr and false to
    // PrintParams.
    if (!y4uv::StoreParams(*this, "RunDNSY4UVImage3D_3x3", minYNoise, maxYNoise, &fusionCoef, uvNoise, alpha, addBackY,
                           addBackUV))
        return false;
    y4uv::PrintParams(*this, true, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage3D_3x3(in, dirMap, noiseMap, flatMap, out);
}

bool CNLMDNSFilter7x7::RunDNSY4UVImage2D_3x3(const CY4UVImage& in, const CGrayImage& dirMap, const CGrayImage& flatMap,
                                             CYUV420Image& out, int minYNoise, int maxYNoise, const int* uvNoise,
                                             int alpha, int addBackY, int addBackUV) {
    if (!y4uv::StoreParams(*this, "RunDNSY4UVImage2D_3x3", minYNoise, maxYNoise, nullptr, uvNoise, alpha, addBackY,
                           addBackUV))
        return false;
    y4uv::PrintParams(*this, false, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV);
    return DNSY4UVImage2D_3x3(in, dirMap, flatMap, out);
}
