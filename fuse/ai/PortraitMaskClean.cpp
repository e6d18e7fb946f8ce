/*
 * Cleans a portrait mask in place. It thresholds the mask above 30 into a binary image, labels
 * that image's 8-connected regions, and flags each region with a pixel inside the face rectangle
 * scaled down by 2^L. It then remaps every pixel to 0..128 and zeroes those in unflagged regions.
 * Each early exit returns true with the mask untouched.
 */
#include "fuse/ai/PortraitMaskClean.h"

#include <algorithm>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/filters/RegionLabeler.h"

bool PortraitMaskConnect(CGrayImage* pMask, const int faceRect[4], int L) {
    if (!pMask || !pMask->m_pData || !faceRect) return true;
    const int w = pMask->m_nWidth, h = pMask->m_nHeight;
    if (w < 1 || h < 1) return true;
    CGrayImage bin;
    if (!bin.Allocate(w, h, 1)) {
        XlqLogError("PortraitMaskConnect: no working image, mask left as it is");
        return true;
    }
    int32_t count = 0;
    for (int y = 0; y < h; ++y) {
        const unsigned char* s = pMask->GetRow(y);
        unsigned char* d = bin.GetRow(y);
        for (int x = 0; x < w; ++x) {
            d[x] = s[x] > 30 ? 255 : 0;
            count += s[x] > 30;
        }
    }
    CRegionLabeler labeler;
    labeler.m_nConnectivity = 8;
    CLabelImage32 label, edge;
    // An empty binary image skips the labeller. Count then stays 0, no label image is read, and
    // only the remap runs, sending every value (all at most 30) to 0.
    const bool labelled = count == 0 || labeler.Labeling(&bin, &label, &edge, &count);
    if (!labelled) {
        XlqLogError("PortraitMaskConnect: labelling failed, mask left as it is");
        return true;
    }
    // One flag per region (the table follows the region count).
    const int regions = count > 0 ? std::max(labeler.m_nTotalRegionNum - 1, 0) : 0;
    std::vector<unsigned char> keep(static_cast<size_t>(regions) + 1, 0);
    // The shift is clamped to 0..30 so it stays defined for int. With L = 2, a face rectangle
    // (400, 200, 800, 600) becomes (100, 50, 200, 150).
    const int s = std::min(std::max(L, 0), 30);
    if (count > 0) {
        const int X0 = std::max(faceRect[0] >> s, 0), Y0 = std::max(faceRect[1] >> s, 0);
        const int X1 = std::min(faceRect[2] >> s, w), Y1 = std::min(faceRect[3] >> s, h);
        for (int y = Y0; y < Y1; ++y) {
            const unsigned int* l = label.GetRow(y);
            for (int x = X0; x < X1; ++x)
                if (l[x] >= 1 && l[x] <= static_cast<unsigned int>(regions)) keep[l[x]] = 1;
        }
    }
    for (int y = 0; y < h; ++y) {
        unsigned char* m = pMask->GetRow(y);
        const unsigned int* l = count > 0 ? label.GetRow(y) : nullptr;
        for (int x = 0; x < w; ++x) {
            const int v = m[x];
            // Example: v = 50 gives (20 * 128) / 40 = 64.
            int o = v <= 30 ? 0 : v >= 70 ? 128 : ((v - 30) * 128) / 40;
            // Labels past the region table are cleared like regions off the face.
            if (l && l[x] != 0 && (l[x] > static_cast<unsigned int>(regions) || !keep[l[x]])) o = 0;
            m[x] = static_cast<unsigned char>(o);
        }
    }
    return true;
}
