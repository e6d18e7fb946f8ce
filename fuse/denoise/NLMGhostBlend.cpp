// Ghost-aware temporal blend of frame groups: each further group image is weighted per pixel by
// its 9x9 temporal patch distance to the reference against a noise threshold that grows with the
// reference's noise coefficient; the weights of the previous call (kept in the weight map) are
// blended into the fresh ones, and the reference and its noise coefficient are updated in place.
#include <cstdint>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMFast.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/denoise/NLMPoolImage.h"

using nlmkernel::Reflect;
using nlmkernel::RegionH;
using nlmkernel::RegionW;

namespace {

// A dense-enough image of the reference's geometry with dim channels.
bool SameGeometry(const CMultiChannelImage& img, int dim, int W, int H) {
    return nlmkernel::Covers(img, dim, W, H) && RegionW(img) == W && RegionH(img) == H && img.m_nLeft >= 0 &&
           img.m_nTop >= 0;
}

bool CheckBlendInputs(const CMultiChannelImage& R, const CMultiChannelImage* G, const CMultiChannelImage* Q0,
                      const CMultiChannelImage* Q, const CGrayImage& N, int groups, int maxGroups, const char* name) {
    const int W = RegionW(R), H = RegionH(R);
    if (R.m_nDim != 1 || !SameGeometry(R, 1, W, H)) {
        XlqLogError("%s: the reference must be a one-channel image", name);
        return false;
    }
    if (W < 5 || H < 8) {
        XlqLogError("%s: %d x %d refused (at least 5 x 8)", name, W, H);
        return false;
    }
    if (groups < 1 || groups > maxGroups) {
        XlqLogError("%s: %d groups refused (1 to %d)", name, groups, maxGroups);
        return false;
    }
    if (groups > 1 && G == nullptr) {
        XlqLogError("%s: no group images", name);
        return false;
    }
    for (int k = 0; k < groups - 1; ++k)
        if (!SameGeometry(G[k], 1, W, H)) {
            XlqLogError("%s: group image %d differs from the reference", name, k + 1);
            return false;
        }
    if (Q0 != nullptr) {
        if (!SameGeometry(*Q0, 3, W, H) || (groups > 1 && Q == nullptr)) {
            XlqLogError("%s: companion images missing or not 3 channels of the reference's size", name);
            return false;
        }
        for (int k = 0; k < groups - 1; ++k)
            if (!SameGeometry(Q[k], 3, W, H)) {
                XlqLogError("%s: companion image %d differs from the reference", name, k + 1);
                return false;
            }
    }
    // Rows below a shorter noise-coefficient map repeat its last row (rewritten row after row).
    return nlmkernel::CheckNoiseMap(N, W, name);
}

// Keeps the weight map when it covers W x H with n channels; otherwise resets it to zeros (a
// buffer of W * H * n + 128 bytes from the pool, the usage counters following the buffer) and
// returns *reset = true. False when the pool fails (the map is then left empty).
bool PrepareWeightMap(CBasicImageArray<unsigned char>& M, int W, int H, int n, bool* reset, const char* name) {
    *reset = false;
    if (M.m_pData != nullptr && M.m_nDim == n && RegionW(M) >= W && RegionH(M) >= H && M.m_nLeft >= 0 &&
        M.m_nTop >= 0 && M.m_nStride >= M.m_nRight && M.m_nTop + RegionH(M) <= M.m_nHeight)
        return true;
    *reset = true;
    if (!nlmkernel::SizePoolImage8(M, W, H, n, name)) return false;
    const uint64_t L = (uint64_t)W * (uint64_t)H * (uint64_t)n;
    memset(M.m_pData, 0, (size_t)L);
    return true;
}

// The shared blend: rows of squared differences, 9-tap horizontal filter into a ring of nine
// slots (actual row r in slot r % 9), 9-row vertical filter into the patch distances, then the
// row blend. Q0/Q non-null: the level-0 form with companions and shift 1.
bool RunGhostBlend(CNLMDNSFilter7x7& f, CMultiChannelImage& R, CMultiChannelImage* G, CMultiChannelImage* Q0,
                   CMultiChannelImage* Q, CBasicImageArray<unsigned char>& M, CGrayImage& N, int combineT, int prevCoef,
                   int groups, int shift, const char* name) {
    const int W = RegionW(R), H = RegionH(R), n = groups - 1;
    const int m = n > 0 ? n : 1;
    uint16_t* diff = new (std::nothrow) uint16_t[(size_t)W * m];
    uint32_t* ring = new (std::nothrow) uint32_t[(size_t)W * 9 * m];
    const int16_t** rows = new (std::nothrow) const int16_t*[(size_t)groups + 1];
    const int16_t** crows = new (std::nothrow) const int16_t*[(size_t)groups + 1];
    auto release = [&]() {
        delete[] diff;
        delete[] ring;
        delete[] rows;
        delete[] crows;
    };
    if (diff == nullptr || ring == nullptr || rows == nullptr || crows == nullptr) {
        XlqLogError("%s: no memory for the distance rows of width %d", name, W);
        release();
        return false;
    }
    bool reset = false;
    if (!PrepareWeightMap(M, W, H, n, &reset, name)) {
        release();
        return false;
    }
    if (reset) prevCoef = 0;
    auto setRows = [&](int r) {
        rows[0] = R.GetRow(r);
        for (int k = 0; k < n; ++k) rows[k + 1] = G[k].GetRow(r);
    };
    auto filterRow = [&](int r) {
        if (n == 0) return;
        setRows(r);
        CNLMDNSFilter7x7::TemporalSquaredDiffRows(rows, diff, 1, W, groups, shift);
        CNLMDNSFilter7x7::TemporalDistanceRowSum9(diff, ring + (int64_t)(r % 9) * m, n, W);
    };
    for (int r = 0; r < 4 && r < H; ++r) filterRow(r);
    for (int y = 0; y < H; ++y) {
        // Rows are differenced four rows ahead of their blend, so before the blend changes them.
        if (y + 4 <= H - 1) filterRow(y + 4);
        if (n > 0) {
            const uint32_t* slots[9];
            for (int t = 0; t < 9; ++t) slots[t] = ring + (int64_t)(Reflect(y - 4 + t, H) % 9) * m;
            CNLMDNSFilter7x7::TemporalDistanceColumnSum9(slots, diff, n, W);
        }
        setRows(y);
        uint8_t* wRow = M.GetRow(y);
        uint8_t* nRow = nlmkernel::MapRow(N, y);
        if (Q0 == nullptr) {
            f.GhostBlendRow(rows, diff, wRow, nRow, R.GetRow(y), W, groups, combineT, prevCoef, shift,
                            (int)((uint32_t)y << (shift & 31)));
        } else {
            crows[0] = Q0->GetRow(y);
            for (int k = 0; k < n; ++k) crows[k + 1] = Q[k].GetRow(y);
            f.GhostBlendRowLevel0(rows, crows, diff, wRow, nRow, R.GetRow(y), Q0->GetRow(y), W, groups, combineT,
                                  prevCoef, y << 1);
        }
    }
    release();
    return true;
}

}  // namespace

void CNLMDNSFilter7x7::GhostBlendRowAny(const int16_t* const* rows, const int16_t* const* companionRows,
                                        const uint16_t* dist, uint8_t* weightRow, uint8_t* noiseRow, int16_t* outRow,
                                        int16_t* outCompanionRow, int W, int groups, int combineT, int prevCoef,
                                        int shift, int yPos) {
    const int n = groups - 1;
    const int s = shift & 31;
    for (int x = 0; x < W; ++x) {
        const int32_t r = rows[0][x];
        const int32_t fc = noiseRow[x];
        int32_t L = r >> s;
        L = L < 0 ? 0 : (L > 255 ? 255 : L);
        // The strength reaches the int64 range with a saturated radial gain: the product is formed
        // in 128 bits, and the threshold is held at the int32 range.
        const __int128 u = (__int128)FusionNoiseStrength(L, combineT, (int32_t)((uint32_t)x << s), yPos) *
                           ((int64_t)fc + m_nTemporalNoiseBias);
        if (n <= 0) continue;
        uint8_t* w = weightRow + (int64_t)x * n;
        const __int128 thr = u >> 6;
        if (thr > 0)
            TrimmedSum(dist + (int64_t)x * n, w, n, nlmfast::SatS32(thr), prevCoef);
        else
            memset(w, 0, (size_t)n);
        int64_t A = 128 * (int64_t)r, V = 16384 * (int64_t)fc, S = 128;
        int64_t C[3] = {0, 0, 0};
        if (companionRows != nullptr)
            for (int j = 0; j < 3; ++j) C[j] = 128 * (int64_t)companionRows[0][3 * x + j];
        for (int k = 0; k < n; ++k) {
            int64_t wk = w[k];
            if (m_bFrameWeightEnable) wk = ((int64_t)m_nGroupFrameWeight[k] * wk + 64) >> 7;
            A += wk * rows[k + 1][x];
            V += wk * wk * m_nTemporalNoiseBias;
            S += wk;
            if (companionRows != nullptr)
                for (int j = 0; j < 3; ++j) C[j] += wk * companionRows[k + 1][3 * x + j];
        }
        if (S == 0) continue;  // negative frame weights cancelling the reference: keep the pixel
        outRow[x] = (int16_t)(A / S);
        noiseRow[x] = (uint8_t)(V / (S * S));
        if (outCompanionRow != nullptr)
            for (int j = 0; j < 3; ++j) outCompanionRow[3 * x + j] = (int16_t)(C[j] / S);
    }
}

void CNLMDNSFilter7x7::GhostBlendRow(const int16_t* const* rows, const uint16_t* dist, uint8_t* weightRow,
                                     uint8_t* noiseRow, int16_t* outRow, int W, int groups, int combineT, int prevCoef,
                                     int shift, int yPos) {
    GhostBlendRowAny(rows, nullptr, dist, weightRow, noiseRow, outRow, nullptr, W, groups, combineT, prevCoef, shift,
                     yPos);
}

void CNLMDNSFilter7x7::GhostBlendRowLevel0(const int16_t* const* rows, const int16_t* const* companionRows,
                                           const uint16_t* dist, uint8_t* weightRow, uint8_t* noiseRow, int16_t* outRow,
                                           int16_t* outCompanionRow, int W, int groups, int combineT, int prevCoef,
                                           int yPos) {
    GhostBlendRowAny(rows, companionRows, dist, weightRow, noiseRow, outRow, outCompanionRow, W, groups, combineT,
                     prevCoef, 1, yPos);
}

bool CNLMDNSFilter7x7::GhostTemporalBlendYUV(CMultiChannelImage& ref, CMultiChannelImage* groups,
                                             CBasicImageArray<unsigned char>& weightMap, CGrayImage& noiseMap,
                                             int combineT, int prevCoef, int groupCount, int shift) {
    const char* name = "GhostTemporalBlendYUV";
    // The reference's maximum is taken first, whatever the checks decide.
    m_nMaxY = ref.m_nMaxValue;
    if (!CheckBlendInputs(ref, groups, nullptr, nullptr, noiseMap, groupCount, 16, name)) return false;
    // Samples are shifted right by Shift, positions left by it into 32 bits.
    if (!nlmkernel::CheckPositionShift(shift, RegionW(ref), RegionH(ref), name)) return false;
    return RunGhostBlend(*this, ref, groups, nullptr, nullptr, weightMap, noiseMap, combineT, prevCoef, groupCount,
                         shift, name);
}

bool CNLMDNSFilter7x7::GhostTemporalBlendYUV_Level0(CMultiChannelImage& ref, CMultiChannelImage& refCompanion,
                                                    CMultiChannelImage* groups, CMultiChannelImage* companions,
                                                    CBasicImageArray<unsigned char>& weightMap, CGrayImage& noiseMap,
                                                    int combineT, int prevCoef, int groupCount) {
    const char* name = "GhostTemporalBlendYUV_Level0";
    m_nMaxY = ref.m_nMaxValue;
    if (!CheckBlendInputs(ref, groups, &refCompanion, companions, noiseMap, groupCount, 4, name)) return false;
    return RunGhostBlend(*this, ref, groups, &refCompanion, companions, weightMap, noiseMap, combineT, prevCoef,
                         groupCount, 1, name);
}
