// Ghost paste: inside every ghost region all exposures take the content of the region's
// reference exposure, carried through the chains of per-channel tone curves between neighbouring
// exposures; the label weights tell the weight stage which exposure is each region's source.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostRenderStages.h"

using ghostutil::Covers;
using ghostutil::DumpGray;
using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Row;

void ConditionPasteCurves(const GhostPasteParams& p, int32_t* table, int pairs) {
    if (table == nullptr) return;
    const int A0 = p.nGhostHistogramMapAverageRange[0], A1 = p.nGhostHistogramMapAverageRange[1];
    const int S0 = p.nGhostHistogramMapStepThres[0], S1 = p.nGhostHistogramMapStepThres[1];
    for (int k = 0; k < pairs; ++k) {
        int32_t* t[3] = {table + (size_t)(3 * k) * 256, table + (size_t)(3 * k + 1) * 256,
                         table + (size_t)(3 * k + 2) * 256};
        // Dark end: channel mean, never above the next entry; the last entry has no right
        // neighbour and takes the mean alone.
        for (int v = std::min(A0, 255); v >= 0; --v) {
            const int32_t m = (t[0][v] + t[1][v] + t[2][v]) / 3;
            for (int c = 0; c < 3; ++c) t[c][v] = v == 255 ? m : std::min(m, t[c][v + 1]);
        }
        // Bright end: channel mean, never below the previous entry; entry 0 takes the mean alone.
        if (A1 < 256)
            for (int v = std::max(A1, 0); v <= 255; ++v) {
                const int32_t m = (t[0][v] + t[1][v] + t[2][v]) / 3;
                for (int c = 0; c < 3; ++c) t[c][v] = v == 0 ? m : std::max(m, t[c][v - 1]);
            }
        for (int c = 0; c < 3; ++c) {
            int32_t* u = t[c];
            for (int v = 127; v <= 254; ++v)
                if (u[v + 1] - u[v] > S1) u[v + 1] = u[v] + S1;
            for (int v = 127; v >= 0; --v)
                if (u[v + 1] - u[v] > S0) u[v] = u[v + 1] - S0;
        }
    }
}

int GhostLabelWeight(const GhostPasteParams& p, int m) {
    const int A0 = p.nGhostHistogramMapAverageRange[0], A1 = p.nGhostHistogramMapAverageRange[1];
    if (m >= A1) {
        const int T1 = p.nGhostHistogramMapTransit[1], d = m - A1;
        if (T1 == 0 || d == 0) return 128;
        if (d < T1) return std::min(128 + (d * 128) / T1, 254);
        return 254;
    }
    if (m > A0) return 128;
    const int T0 = p.nGhostHistogramMapTransit[0], d = A0 - m;
    if (T0 == 0 || d == 0) return 128;
    if (d < T0) return std::max(((T0 - d) * 128) / T0, 1);
    return 1;
}

bool GhostPasteImage(const GhostPasteParams& p, CRGBYUVImage* GhostLevelRGB, CGrayImage* LabelWeight,
                     const CGrayImage& GhostLabel, const CGrayImage& IgnoreEVMMask, int32_t* DarkToBrightMap,
                     int32_t* BrightToDarkMap, int n) {
    if (GhostLevelRGB == nullptr || LabelWeight == nullptr || DarkToBrightMap == nullptr ||
        BrightToDarkMap == nullptr || n < 2 || n > 8) {
        printf("GhostPasteImage: exposure count %d outside 2..8 or missing argument\n", n);
        return false;
    }
    const int W = RegionW(GhostLabel), H = RegionH(GhostLabel);
    if (GhostLabel.m_pData == nullptr || W <= 0 || H <= 0 || GhostLabel.m_nDim != 1 ||
        !Covers(IgnoreEVMMask, W, H)) {
        printf("GhostPasteImage: missing ghost label or ignore mask smaller than the label map\n");
        return false;
    }
    for (int k = 0; k < n; ++k)
        if (GhostLevelRGB[k].m_nDim != 3 || !Covers(GhostLevelRGB[k], W, H)) {
            printf("GhostPasteImage: exposure %d is not a three-channel image of at least %d x %d\n", k, W, H);
            return false;
        }
    for (int y = 0; y < H; ++y) {
        const uint8_t* g = Row(GhostLabel, y);
        uint8_t top = 0;  // the row's largest label, a reduction that vectorises
        for (int x = 0; x < W; ++x) top = g[x] > top ? g[x] : top;
        if (top > n) {
            printf("GhostPasteImage: ghost label %d above the exposure count %d\n", top, n);
            return false;
        }
    }

    ConditionPasteCurves(p, DarkToBrightMap, n - 1);
    ConditionPasteCurves(p, BrightToDarkMap, n - 1);

    for (int k = 0; k < n; ++k) {
        if (!ReallocGrayImage(&LabelWeight[k], W, H)) {
            printf("GhostPasteImage: out of memory for the label weights\n");
            for (int j = 0; j < n; ++j) LabelWeight[j].Release();
            return false;
        }
        memset(LabelWeight[k].m_pData, 0, (size_t)W * H);
    }
    // Label weights: only the region's reference exposure k = label - 1 gets one, always within
    // 1..254, so k is also the paste source of the pixel (the exposure whose weight is farthest
    // from both 0 and 255); pixels outside the regions are neither weighted nor pasted.
    for (int y = 0; y < H; ++y) {
        const uint8_t* g = Row(GhostLabel, y);
        for (int x = 0; x < W; ++x) {
            if (g[x] == 0) continue;
            const int k = g[x] - 1;
            const uint8_t* px = Row(GhostLevelRGB[k], y) + 3 * x;
            const int m = std::min(px[0], std::min(px[1], px[2]));
            Row(LabelWeight[k], y)[x] = (uint8_t)GhostLabelWeight(p, m);
        }
    }
    if (p.bDebugDumpEnable)
        for (int k = 0; k < n; ++k) DumpGray(LabelWeight[k], "GhostDump/EV_%i_LabelWeight.bmp", k);

    for (int y = 0; y < H; ++y) {
        const uint8_t* g = Row(GhostLabel, y);
        const uint8_t* ig = Row(IgnoreEVMMask, y);
        uint8_t* rows[8];
        for (int k = 0; k < n; ++k) rows[k] = Row(GhostLevelRGB[k], y);
        for (int x = 0; x < W; ++x) {
            if (g[x] == 0) continue;
            const int j = g[x] - 1;
            const int lowest = ig[x] != 0 ? 1 : 0;
            for (int i = j - 1; i >= lowest; --i) {
                const int32_t* curve = BrightToDarkMap + (size_t)i * 768;
                uint8_t* d = rows[i] + 3 * x;
                const uint8_t* s = rows[i + 1] + 3 * x;
                for (int c = 0; c < 3; ++c) d[c] = (uint8_t)std::min(std::max(curve[c * 256 + s[c]], 0), 255);
            }
            for (int i = j + 1; i < n; ++i) {
                const int32_t* curve = DarkToBrightMap + (size_t)(i - 1) * 768;
                uint8_t* d = rows[i] + 3 * x;
                const uint8_t* s = rows[i - 1] + 3 * x;
                for (int c = 0; c < 3; ++c) d[c] = (uint8_t)std::min(std::max(curve[c * 256 + s[c]], 0), 255);
            }
        }
    }
    return true;
}
