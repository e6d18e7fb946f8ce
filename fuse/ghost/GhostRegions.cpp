// Ghost regions of the render: labelling of the ghost map, per-region statistics of every
// exposure, the choice of each region's reference exposure, its moves away from over- and
// under-exposed exposures, exposure drops with their redirects, and the output label maps.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostRenderStages.h"

using ghostutil::Covers;
using ghostutil::DumpGray;
using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Row;

namespace {

// Label maps of at least this many pixels are painted by the thread team.
constexpr int64_t kParallelPaintPixels = int64_t(1) << 20;

// First column at or after x whose label is not 0 (W when none): blocks of 16 labels are tested
// at once, so that the mostly empty rows of a ghost map cost a vector OR per block.
inline int NextLabelled(const uint32_t* lab, int x, int W) {
    constexpr int kBlock = 16;
    while (x + kBlock <= W) {
        uint32_t any = 0;
        for (int j = 0; j < kBlock; ++j) any |= lab[x + j];
        if (any != 0) break;
        x += kBlock;
    }
    while (x < W && lab[x] == 0) ++x;
    return x;
}

// Maps an EV's sign to 0 (negative), 1 (zero) or 2 (positive), the index into the per-class
// threshold arrays.
int EvClass(int32_t ev) { return ev < 0 ? 0 : (ev == 0 ? 1 : 2); }

// A W x H image of label x 50 (modulo 256).
void DumpLabels50(const CLabelImage32& lab, int W, int H, const char* path) {
    CGrayImage g;
    if (!ReallocGrayImage(&g, W, H)) return;
    for (int y = 0; y < H; ++y) {
        const uint32_t* l = Row(lab, y);
        uint8_t* o = Row(g, y);
        // Labels wrap modulo 256, so label 6 becomes 300 - 256 = 44.
        for (int x = 0; x < W; ++x) o[x] = (uint8_t)(l[x] * 50u);
    }
    DumpGray(g, path, 0);
}

// One table row: the head (formatted with k when it takes one), then value(r) for every region.
template <class F>
void PrintRow(const char* head, int k, int N, F value) {
    // head is the printf format; extra k arguments are ignored when the format has no specifier.
    printf(head, k);
    for (int r = 0; r < N; ++r) printf("%d \t", (int)value(r));
    printf("\n");
}

// Rate limits of a candidate exposure (per cent of the area) and its weighted ghost score.
bool WithinRates(int64_t o, int64_t u, int64_t area, int32_t opRate, int32_t udRate, int32_t totalRate) {
    // Per-cent limits are tested by cross-multiplying, with no division. With area 1000 and opRate
    // 10, o may be at most 100.
    return o * 100 <= area * opRate && u * 100 <= area * udRate && (o + u) * 100 <= area * totalRate;
}
int64_t GhostScore(int64_t o, int64_t u, int32_t opWeight, int32_t udWeight) {
    // Each weighted term is truncated separately by the division by 100.
    return o * opWeight / 100 + u * udWeight / 100;
}

// Per-region tables, exposure-major: t[k * N + r].
struct RegionStats {
    // N is the region count. The five per-exposure tables hold n × N counts, and BorderNum and
    // area hold one entry per region.
    int N = 0;
    std::vector<int64_t> OPGhost, UDGhost, WeightSum, OENum, UENum;
    std::vector<int64_t> BorderNum, area;
    void Init(int n, int regions) {
        N = regions;
        const size_t sz = (size_t)n * regions;
        OPGhost.assign(sz, 0);
        UDGhost.assign(sz, 0);
        WeightSum.assign(sz, 0);
        OENum.assign(sz, 0);
        UENum.assign(sz, 0);
        BorderNum.assign(regions, 0);
        area.assign(regions, 0);
    }
    int64_t& OP(int k, int r) { return OPGhost[(size_t)k * N + r]; }
    int64_t& UD(int k, int r) { return UDGhost[(size_t)k * N + r]; }
    int64_t& WS(int k, int r) { return WeightSum[(size_t)k * N + r]; }
    int64_t& OE(int k, int r) { return OENum[(size_t)k * N + r]; }
    int64_t& UE(int k, int r) { return UENum[(size_t)k * N + r]; }
};

}  // namespace

bool GhostFindRefAndDropImage(const GhostRegionParams& p, CRegionLabeler* pLabelStat, const CRGBYUVImage* GhostLevelRGB,
                              CGrayImage* pGhostMap, CGrayImage* pGhostLabel, CGrayImage* pIgnoreEVMMask,
                              const int32_t* EV, int n, int ref, int32_t (*ExposureHistogram)[256],
                              int32_t (*ExposureWeightLUT)[256], bool* pbDeghost, std::vector<int32_t>* pRegionRef) {
    // Outputs are reset first, so every early return leaves "no deghost" and an empty reference
    // list.
    if (pbDeghost != nullptr) *pbDeghost = false;
    if (pRegionRef != nullptr) pRegionRef->clear();
    if (pLabelStat == nullptr || GhostLevelRGB == nullptr || pGhostMap == nullptr || pGhostLabel == nullptr ||
        pIgnoreEVMMask == nullptr || EV == nullptr || ExposureHistogram == nullptr || ExposureWeightLUT == nullptr ||
        pbDeghost == nullptr || pGhostMap->m_pData == nullptr) {
        printf("GhostFindRefAndDropImage: missing argument\n");
        return false;
    }
    // At most 8 exposures fit the fixed rows[8], drop[8] and redirect[8] arrays.
    if (n < 2 || n > 8 || ref < 0 || ref >= n) {
        printf("GhostFindRefAndDropImage: exposure count %d outside 2..8 or reference %d outside 0..n-1\n", n, ref);
        return false;
    }
    const int W = RegionW(*pGhostMap), H = RegionH(*pGhostMap);
    if (W <= 0 || H <= 0 || pGhostMap->m_nDim != 1) {
        printf("GhostFindRefAndDropImage: empty ghost map\n");
        return false;
    }
    for (int k = 0; k < n; ++k)
        if (GhostLevelRGB[k].m_nDim != 3 || !Covers(GhostLevelRGB[k], W, H)) {
            printf("GhostFindRefAndDropImage: exposure %d is not a three-channel image of at least %d x %d\n", k, W,
                   H);
            return false;
        }
    const bool dump = p.bDebugDumpEnable != 0;

    printf("Ghost W %i H %i \n", W, H);
    const int64_t pixels = (int64_t)W * H;
    // Area limits are fractions of 16384. nMinConnectAreaPer = 16 on 1 000 000 pixels gives 976.
    const int64_t minArea = (pixels * p.nMinConnectAreaPer) >> 14;
    Tic();
    int32_t ghostArea = 0;
    for (int y = 0; y < H; ++y) {
        const uint8_t* m = Row(*pGhostMap, y);
        int32_t c = 0;  // a local count, so that the row loop vectorises
        // Only pixels equal to 255 count as ghost area.
        for (int x = 0; x < W; ++x) c += m[x] == 255;
        ghostArea += c;
    }
    if (dump) DumpGray(*pGhostMap, "GhostDump/Binarized.bmp", 0);
    if (p.bGhostRefineFillHole) {
        Tic();
        // Hole filling may update ghostArea. A failure ends the stage with true, meaning no ghost
        // rather than an error.
        if (!pLabelStat->FillHoles(pGhostMap, &ghostArea)) {
            printf("GhostFindRefAndDropImage: hole filling failed, No Ghost\n");
            Toc("---FillHoles---");
            // Both open Tic timers are closed before the early return.
            Toc("---Labeling---");
            return true;
        }
        if (dump) DumpGray(*pGhostMap, "GhostDump/FillHoled.bmp", 0);
        Toc("---FillHoles---");
    }
    CLabelImage32 label, edge;
    if (!pLabelStat->Labeling(pGhostMap, &label, &edge, &ghostArea)) {
        // The labelling state may be an earlier one: nothing of it is used.
        printf("GhostFindRefAndDropImage: labelling failed, No Ghost\n");
        Toc("---Labeling---");
        return true;
    }
    Toc("---Labeling---");
    const int totalRegions = pLabelStat->m_nTotalRegionNum;
    if (dump) DumpLabels50(label, W, H, "GhostDump/SegmentInit_50Times.bmp");

    const int64_t th = (pixels * p.nGhostLimitPerTh) >> 14;
    printf("GhostArea=%d pixels, Th=%d, MinArea = %d\n", ghostArea, (int)th, (int)minArea);
    // A ghost area above the limit skips deghosting and still reports success.
    if (th < ghostArea) {
        printf("Too Big Ghost\n");
        return true;
    }
    if (totalRegions == 0) {
        printf("No Ghost\n");
        return true;
    }
    printf("m_nTotalRegionNum=%d \n", totalRegions);
    // Region r corresponds to label r + 1 for r in 0 .. N - 1. Every pass below skips label 0 and
    // any label above N.
    const int N = totalRegions - 1;
    if (N <= 0 || pLabelStat->m_pRegionArea == nullptr) {
        printf("No Ghost\n");
        return true;
    }
    int big = 0;
    for (int r = 0; r < N; ++r)
        if ((uint32_t)pLabelStat->m_pRegionArea[r] > (uint64_t)minArea) ++big;
    if (big > p.nMaxGhostRegionNum) {
        printf("Too many ghost regions\n");
        return true;
    }

    RegionStats st;
    st.Init(n, N);
    for (int r = 0; r < N; ++r) st.area[r] = (uint32_t)pLabelStat->m_pRegionArea[r];
    Tic();
    const int op = p.nHistOPIntensity, ud = p.nHistUDIntensity;
    for (int y = 0; y < H; ++y) {
        const uint32_t* lab = Row(label, y);
        const uint8_t* rows[8];
        for (int k = 0; k < n; ++k) rows[k] = Row(GhostLevelRGB[k], y);
        // The border band is the 5 pixels next to each image edge. BorderNum counts a region's
        // pixels inside it.
        const bool borderRow = y < 5 || y >= H - 5;
        for (int x = NextLabelled(lab, 0, W); x < W; x = NextLabelled(lab, x + 1, W)) {
            const uint32_t L = lab[x];
            if ((int64_t)L > N) continue;
            const int r = (int)L - 1;
            const uint8_t* p0 = rows[0] + 3 * x;
            const uint8_t* pl = rows[n - 1] + 3 * x;
            // a0 is the number of channels of exposure 0 above op, and bl the number of channels
            // of the last exposure below ud. Exposure k scores OP only with more bright channels
            // than exposure 0, and UD only with more dark channels than exposure n - 1, so
            // exposure 0 never scores OP and n - 1 never scores UD.
            const int a0 = (p0[0] > op) + (p0[1] > op) + (p0[2] > op);
            const int bl = (pl[0] < ud) + (pl[1] < ud) + (pl[2] < ud);
            for (int k = 0; k < n; ++k) {
                const uint8_t* pk = rows[k] + 3 * x;
                if ((pk[0] > op) + (pk[1] > op) + (pk[2] > op) > a0) ++st.OP(k, r);
                if ((pk[0] < ud) + (pk[1] < ud) + (pk[2] < ud) > bl) ++st.UD(k, r);
                // Luma weights 2, 9 and 5 sum to 16, so Y stays within 0..255; (255, 255, 255)
                // gives 4080 >> 4 = 255.
                const int Y = (2 * pk[0] + 9 * pk[1] + 5 * pk[2]) >> 4;
                st.WS(k, r) += ExposureWeightLUT[k][Y];
                if (Y > p.nOverExposureThres) ++st.OE(k, r);
                if (Y < p.nUnderExposureThres) ++st.UE(k, r);
            }
            if (borderRow || x < 5 || x >= W - 5) ++st.BorderNum[r];
        }
    }
    Toc("----Labeling 1----");

    if (dump) {
        PrintRow("Size\t", 0, N, [&](int r) { return st.area[r]; });
        // Regions of zero area print 0 instead of dividing by zero.
        auto pct = [&](int64_t v, int r) { return st.area[r] ? v * 100 / st.area[r] : 0; };
        for (int k = 0; k < n; ++k) PrintRow("OP EV %i\t", k, N, [&](int r) { return pct(st.OP(k, r), r); });
        for (int k = 0; k < n; ++k) PrintRow("UD EV %i\t", k, N, [&](int r) { return pct(st.UD(k, r), r); });
        for (int k = 0; k < n; ++k)
            PrintRow("Total %i\t", k, N, [&](int r) { return pct(st.OP(k, r) + st.UD(k, r), r); });
        for (int k = 0; k < n; ++k) PrintRow("Weight%i\t", k, N, [&](int r) { return st.WS(k, r); });
    }

    // Reference choice per region.
    std::vector<int32_t> regionRef(N, 0);
    for (int r = 0; r < N; ++r) {
        const int64_t area = st.area[r];
        // Regions below minArea, or with over 80 % of their pixels in the border band, keep
        // reference 0. With area 1000, 801 border pixels skips the region.
        if (area < minArea || st.BorderNum[r] * 100 > area * 80) continue;
        int choice = -1;
        // Weight mode keeps the largest WS above 0; score mode keeps the smallest score below 2 ×
        // area. choice stays -1 when no exposure passes the rate limits.
        int64_t best = p.bSimpleGhostEmbeddingWeight ? 0 : 2 * area;
        for (int k = 0; k < n; ++k) {
            const int q = EvClass(EV[k]);
            const int64_t o = st.OP(k, r), u = st.UD(k, r);
            if (!WithinRates(o, u, area, p.nSimpleGhostEmbeddingOPRateThres[q], p.nSimpleGhostEmbeddingUDRateThres[q],
                             p.nSimpleGhostEmbeddingTotalRateThres[q]))
                continue;
            if (p.bSimpleGhostEmbeddingWeight) {
                if (st.WS(k, r) > best) {
                    best = st.WS(k, r);
                    choice = k;
                }
            } else {
                const int64_t score =
                    GhostScore(o, u, p.nSimpleGhostEmbeddingOPWeight[q], p.nSimpleGhostEmbeddingUDWeight[q]);
                if (score < best) {
                    best = score;
                    choice = k;
                }
            }
        }
        // s is a 1-based exposure number, with 0 meaning no reference; choice -1 gives 0.
        int s = choice + 1;
        // If exposure 0 won but exposures 0 and 1 have no OP or UD pixels at all, exposure 1 (s =
        // 2) is taken instead; n ≥ 2 makes index 1 valid.
        if (s == 1 && st.OP(0, r) + st.UD(0, r) + st.OP(1, r) + st.UD(1, r) == 0) s = 2;
        int64_t tw = 0;
        for (int k = 0; k < n; ++k) tw += st.WS(k, r);
        // Any exposure holding more than the ignore percentage of the region's total weight clears
        // the reference. With tw = 1000 and threshold 90, a WS above 900 does. A zero tw never
        // clears it.
        for (int k = 0; k < n; ++k)
            if (st.WS(k, r) * 100 > tw * p.nSimpleGhostEmbeddingWeightIgnoreThres) s = 0;
        regionRef[r] = s;
    }
    if (dump) {
        printf("Label \t");
        for (int r = 0; r < N; ++r) printf("%i \t", regionRef[r]);
        printf("\n");
    }

    // Moves of a region's reference and exposure drops.
    bool drop[8] = {};
    for (int r = 0; r < N; ++r) {
        int s = regionRef[r];
        if (s <= 0) continue;
        const int64_t area = st.area[r];
        // wsb sums the weights of exposures before ref and wsa those after. skip is their
        // per-cent-scaled sum, excluding ref itself.
        int64_t tw = 0, wsb = 0, wsa = 0;
        for (int k = 0; k < n; ++k) {
            tw += st.WS(k, r);
            if (k < ref) wsb += st.WS(k, r);
            if (k > ref) wsa += st.WS(k, r);
        }
        const int64_t skip = (wsb + wsa) * 100;
        if (dump)
            printf("Area %i UD Ghost %i OP Ghost %i Skip Ghost %i OE_MapFail Num %i UD_MapFail Num %i\n", (int)area,
                   tw ? (int)(wsb * 100 / tw) : 0, tw ? (int)(wsa * 100 / tw) : 0,
                   tw ? (int)((wsb + wsa) * 100 / tw) : 0, (int)st.OE(s - 1, r), (int)st.UE(s - 1, r));
        // With too many over-exposed pixels in the chosen exposure, the darker neighbour (index s
        // - 2) is tried when ref is not past s - 1. It is accepted only if its OP and UD stay
        // within that neighbour's rate limits.
        if (st.OE(s - 1, r) > p.nOverExposureNumDropThres) {
            if (ref <= s - 1 && s >= 2) {
                const int q = EvClass(EV[s - 2]);
                printf("OE_MapFail,Prev OE Num=%d, OE thres=%d\n", (int)st.OP(s - 2, r),
                       (int)(p.nSimpleGhostEmbeddingOPRateThres[q] * area));
                printf("OE_MapFail,UE Num=%d, UE thres=%d\n", (int)st.UD(s - 2, r),
                       (int)(p.nSimpleGhostEmbeddingUDRateThres[q] * area));
                if (st.OP(s - 2, r) * 100 <= area * p.nSimpleGhostEmbeddingOPRateThres[q] &&
                    st.UD(s - 2, r) * 100 <= area * p.nSimpleGhostEmbeddingUDRateThres[q]) {
                    printf("OE_MapFail, Ref Change %i -> %i\n", s, s - 1);
                    s = s - 1;
                }
            }
            // The over-exposure count is re-read for the possibly moved s. If it is still too
            // high, every exposure before index s - 1 is dropped.
            if (p.bDropGhostUD && st.OE(s - 1, r) > p.nOverExposureNumDropThres)
                for (int i = 0; i <= s - 2; ++i) {
                    printf("OE_MapFail, Drop Exp %i\n", i);
                    drop[i] = true;
                }
        } else if (st.UE(s - 1, r) > p.nUnderExposureNumDropThres && ref >= s - 1 && s < n) {
            const int q = EvClass(EV[s]);
            printf("UD_MapFail,Prev OE Num=%d, OE thres=%d\n", (int)st.OP(s, r),
                   (int)(p.nSimpleGhostEmbeddingOPRateThres[q] * area));
            printf("UD_MapFail,UE Num=%d, UE thres=%d\n", (int)st.UD(s, r),
                   (int)(p.nSimpleGhostEmbeddingUDRateThres[q] * area));
            if (st.OP(s, r) * 100 > area * p.nSimpleGhostEmbeddingOPRateThres[q] &&
                st.UD(s, r) * 100 > area * p.nSimpleGhostEmbeddingUDRateThres[q]) {
                printf("UD_MapFail, Ref Change %i -> %i\n", s, s + 1);
                s = s + 1;
            }
        }
        regionRef[r] = s;
        // Weight shares, compared in 64 bits.
        if (tw * p.nDropGhostWeightSumThres >= skip) continue;
        // A dark share strictly between the two Dark percentages drops exposures 0 .. s - 2 and
        // skips the bright test.
        if (p.bDropGhostUD && tw * p.nDropGhostWeightRefThresDark[0] < wsb * 100 &&
            wsb * 100 < tw * p.nDropGhostWeightRefThresDark[1]) {
            for (int i = 0; i <= s - 2; ++i) {
                printf("WeightSumUD, Drop Exp %i\n", i);
                drop[i] = true;
            }
            continue;
        }
        // A bright share strictly between the two Bright percentages drops every exposure from
        // index s to n - 1.
        if (p.bDropGhostOP && tw * p.nDropGhostWeightRefThresBright[0] < wsa * 100 &&
            wsa * 100 < tw * p.nDropGhostWeightRefThresBright[1] && s < n)
            for (int i = s; i < n; ++i) {
                printf("WeightSumOP, Drop Exp %i\n", i);
                drop[i] = true;
            }
    }
    // The global reference is never dropped, which also guarantees that the redirect walks below
    // stop.
    drop[ref] = false;
    bool anyDrop = false;
    for (int k = 0; k < n; ++k) anyDrop = anyDrop || drop[k];
    if (anyDrop) {
        int redirect[8];
        for (int k = 0; k < 8; ++k) redirect[k] = k;
        for (int k = 0; k < n; ++k) {
            if (!drop[k]) continue;
            // Each dropped exposure walks towards ref until it finds a kept one or reaches ref.
            // With ref = 2 and drops {0, 1}, exposure 0 passes 1 and lands on 2.
            int j = k;
            const int step = k > ref ? -1 : 1;
            while (j != ref && drop[j]) j += step;
            redirect[k] = j;
        }
        for (int r = 0; r < N; ++r) {
            const int s = regionRef[r];
            // Regions whose reference was dropped take that exposure's redirect target.
            if (s > 0 && drop[s - 1]) regionRef[r] = redirect[s - 1] + 1;
        }
        for (int k = 0; k < n; ++k)
            if (drop[k]) {
                // A dropped exposure borrows its target's histogram, and its weight LUT is zeroed.
                memcpy(ExposureHistogram[k], ExposureHistogram[redirect[k]], sizeof(int32_t) * 256);
                memset(ExposureWeightLUT[k], 0, sizeof(int32_t) * 256);
            }
    }

    // Special score: the EV0 over-exposure count E has no source and stays 0, so no region is
    // flagged unless that count is given one.
    std::vector<uint8_t> ignore(N, 0);
    if (p.nGhostSpecialScoreThres <= 999) {
        if (dump) printf("Ghost Special Score: \n");
        const int64_t E = 0;
        for (int r = 0; r < N; ++r) {
            if (regionRef[r] <= 0) continue;
            // u0 is exposure 0's UD count. The special-score rates are per mille of the area, and
            // all three conditions must hold.
            const int64_t area = st.area[r], u0 = st.UD(0, r);
            if (dump)
                printf("Label\t%i \tArea\t%i \tSpecial\t%i \tEVMUDR\t%i \tSpecScr \t%i \t", regionRef[r], (int)area,
                       (int)E, area ? (int)(u0 * 1000 / area) : 0, area ? (int)((u0 + E) * 1000 / area) : 0);
            if (u0 * 1000 > area * p.nGhostSpecialEVMUDRateThres && E * 1000 > area * p.nGhostSpecialEV0OPRateThres &&
                (u0 + E) * 1000 > area * p.nGhostSpecialScoreThres) {
                ignore[r] = 1;
                if (dump) printf("Ignore EVM!");
            }
            if (dump) printf("\n");
        }
    }

    // Allocation failure reports no ghost but still returns true, with pbDeghost left false.
    if (!ReallocGrayImage(pGhostLabel, W, H) || !ReallocGrayImage(pIgnoreEVMMask, W, H)) {
        printf("GhostFindRefAndDropImage: out of memory for the label maps, No Ghost\n");
        return true;
    }
    // The maps are cleared as W × H bytes from m_pData.
    memset(pGhostLabel->m_pData, 0, (size_t)pixels);
    memset(pIgnoreEVMMask->m_pData, 0, (size_t)pixels);
    // Both map values per label, labels above N giving 0; the rows paint their labelled pixels
    // from the tables (the maps are already 0 elsewhere).
    std::vector<uint8_t> labelValue((size_t)N + 2, 0), ignoreValue((size_t)N + 2, 0);
    for (int r = 0; r < N; ++r) {
        labelValue[(size_t)r + 1] = (uint8_t)regionRef[r];
        // Only regions that kept a positive reference can be marked in the ignore mask.
        ignoreValue[(size_t)r + 1] = regionRef[r] > 0 && ignore[r] ? 255 : 0;
    }
    const uint32_t outside = (uint32_t)N + 1;
    const uint8_t* labelOf = labelValue.data();  // locals: the byte stores cannot alias them
    const uint8_t* ignoreOf = ignoreValue.data();
    Tic();
    // Rows are split among the team only where the map is large enough to repay waking it: at
    // the usual ghost-level sizes the table lookups take less time than starting the threads.
    const int team = pixels >= kParallelPaintPixels ? xlqpar::DefaultTeamSize() : 1;
    // Each iteration writes only row y of both maps, so rows share no output bytes.
    xlqpar::ParallelForChunked(team, 0, H, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint32_t* lab = Row(label, y);
        uint8_t* g = Row(*pGhostLabel, y);
        uint8_t* im = Row(*pIgnoreEVMMask, y);
        for (int x = NextLabelled(lab, 0, W); x < W; x = NextLabelled(lab, x + 1, W)) {
            // Labels above N are clamped to the shared outside entry, keeping the table index in
            // range.
            const uint32_t L = lab[x] < outside ? lab[x] : outside;
            g[x] = labelOf[L];
            im[x] = ignoreOf[L];
        }
    });
    Toc("---IgnoreEVM---");
    if (dump) {
        CGrayImage g;
        if (ReallocGrayImage(&g, W, H)) {
            // Reference numbers are scaled by 50 for visibility and wrap modulo 256.
            for (int64_t i = 0; i < pixels; ++i) g.m_pData[i] = (uint8_t)(pGhostLabel->m_pData[i] * 50);
            DumpGray(g, "Dump/GhostLabel_50Times.bmp", 0);
        }
    }
    bool any = false;
    // Deghosting is on when at least one region kept a positive reference.
    for (int r = 0; r < N; ++r) any = any || regionRef[r] > 0;
    *pbDeghost = any;
    if (pRegionRef != nullptr) *pRegionRef = regionRef;
    return true;
}

bool GhostFindRefImageY(const GhostRefImageYParams& p, CRegionLabeler* pLabelStat, const CGrayImage& ghostMap,
                        const CGrayImage* luma, int n, CGrayImage* refMap, const int32_t (*levels)[2]) {
    const int W = RegionW(ghostMap), H = RegionH(ghostMap);
    if (pLabelStat == nullptr || luma == nullptr || refMap == nullptr || levels == nullptr || n < 1 || n > 8 ||
        ghostMap.m_pData == nullptr || W <= 0 || H <= 0) {
        printf("GhostFindRefImageY: exposure count %d outside 1..8 or missing argument\n", n);
        return false;
    }
    bool sizes = Covers(*refMap, W, H);
    for (int k = 0; k < n; ++k) sizes = sizes && Covers(luma[k], W, H);
    if (!sizes) {
        printf("GhostFindRefImageY: luma or reference map smaller than the %d x %d ghost map\n", W, H);
        return false;
    }
    const bool dump = p.bDebugDumpEnable != 0;
    printf("Ghost W %i H %i \n", W, H);
    CLabelImage32 label, edge;
    // A labelling failure returns true with refMap untouched.
    if (!pLabelStat->LabelingWithStats(&ghostMap, &label, &edge, p.nGhostBinaryThresh)) {
        printf("GhostFindRefImageY: labelling failed\n");
        return true;
    }
    // The label dumps are debug output like every other dump of the stage.
    if (dump && label.m_pData != nullptr) {
        CGrayImage g;
        if (ReallocGrayImage(&g, W, H)) {
            for (int y = 0; y < H; ++y) {
                const uint32_t* l = Row(label, y);
                uint8_t* o = Row(g, y);
                // Values wrap: label 0 gives 256, stored as 0, and label 1 gives 255.
                for (int x = 0; x < W; ++x) o[x] = (uint8_t)(256u - l[x]);
            }
            DumpGray(g, "Dump/LabelImage.bmp", 0);
        }
        DumpLabels50(label, W, H, "Dump/SegmentInit_50Times.bmp");
    }
    const int64_t pixels = (int64_t)W * H;
    const int64_t th = (pixels * p.nGhostLimitPerTh) >> 14;
    printf("GhostArea=%d pixels, Th=%d\n", pLabelStat->m_nTotalArea, (int)th);
    // Too much ghost area, or no regions, returns true without writing refMap.
    if (th < pLabelStat->m_nTotalArea || pLabelStat->m_nTotalRegionNum == 0) return true;
    const int N = pLabelStat->m_nTotalRegionNum - 1;
    if (N <= 0 || pLabelStat->m_pRegionArea == nullptr) return true;
    const int64_t minArea = (pixels * p.nMinConnectAreaPer) >> 14;
    int big = 0;
    for (int r = 0; r < N; ++r)
        if ((uint32_t)pLabelStat->m_pRegionArea[r] > (uint64_t)minArea) ++big;
    if (big > p.nMaxGhostRegionNum) {
        printf("Too many ghost regions\n");
        return true;
    }
    RegionStats st;
    st.Init(n, N);
    for (int r = 0; r < N; ++r) st.area[r] = (uint32_t)pLabelStat->m_pRegionArea[r];
    if (dump)
        for (int k = 0; k < n; ++k) DumpGray(luma[k], "Dump/Y_%i.bmp", k);
    for (int y = 0; y < H; ++y) {
        const uint32_t* lab = Row(label, y);
        for (int x = 0; x < W; ++x) {
            const uint32_t L = lab[x];
            if (L == 0 || (int64_t)L > N) continue;
            for (int k = 0; k < n; ++k) {
                const int v = Row(luma[k], y)[x];
                // A pixel counts OP at or above the exposure's upper level, otherwise UD at or
                // below its lower level, so it never counts as both.
                if (v >= levels[k][1])
                    ++st.OP(k, (int)L - 1);
                else if (v <= levels[k][0])
                    ++st.UD(k, (int)L - 1);
            }
        }
    }
    // These tables always print raw counts, not the percentages of the dump above.
    PrintRow("Size\t", 0, N, [&](int r) { return st.area[r]; });
    for (int k = 0; k < n; ++k) PrintRow("OP EV %i\t", k, N, [&](int r) { return st.OP(k, r); });
    for (int k = 0; k < n; ++k) PrintRow("UD EV %i\t", k, N, [&](int r) { return st.UD(k, r); });
    std::vector<int32_t> choice(N, 0);
    for (int r = 0; r < N; ++r) {
        const int64_t area = st.area[r];
        if (area < minArea) continue;
        // choice stays 0 when no candidate passes the rate limits or scores below 2 × area.
        int64_t best = 2 * area;
        // Only the first three exposures are candidates, and k indexes the threshold arrays
        // directly rather than through EvClass.
        for (int k = 0; k < 3 && k < n; ++k) {
            const int64_t o = st.OP(k, r), u = st.UD(k, r);
            if (!WithinRates(o, u, area, p.nSimpleGhostEmbeddingOPRateThres[k], p.nSimpleGhostEmbeddingUDRateThres[k],
                             p.nSimpleGhostEmbeddingTotalRateThres[k]))
                continue;
            const int64_t score =
                GhostScore(o, u, p.nSimpleGhostEmbeddingOPWeight[k], p.nSimpleGhostEmbeddingUDWeight[k]);
            if (score < best) {
                best = score;
                choice[r] = k + 1;
            }
        }
        // This is the same promotion from exposure 0 to exposure 1 as above, guarded here because
        // n may be 1.
        if (n >= 2 && choice[r] == 1 && st.OP(0, r) + st.UD(0, r) + st.OP(1, r) + st.UD(1, r) == 0) choice[r] = 2;
    }
    printf("Label \t");
    for (int r = 0; r < N; ++r) printf("%i \t", choice[r]);
    printf("\n");
    for (int y = 0; y < H; ++y) {
        const uint32_t* lab = Row(label, y);
        uint8_t* o = Row(*refMap, y);
        for (int x = 0; x < W; ++x)
            if (lab[x] != 0 && (int64_t)lab[x] <= N) o[x] = (uint8_t)choice[lab[x] - 1];
    }
    return true;
}
