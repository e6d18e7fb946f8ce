// Feature matching between two frames: mutual-best 9x9 patch matches on one pyramid level,
// then a coarse-to-fine refinement with a forward and a backward check.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/ParallelFor.h"

namespace {

// The largest possible 9x9 SSD is 81 * 255^2 = 5267025, which is below this value, so any real
// patch beats it.
constexpr int32_t kNoSsd = 16777216;  // above any 9x9 SSD

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline int Width(const CGrayImage* im) { return im->m_nRight - im->m_nLeft; }
inline int Height(const CGrayImage* im) { return im->m_nBottom - im->m_nTop; }

struct Patch {
    const uint8_t* p;
    ptrdiff_t stride;
};

// The 9x9 patch centred on (cx, cy): a view into the image when it lies inside, else a clamped
// copy in buf.
inline Patch GetPatch9(const CGrayImage* im, int cx, int cy, uint8_t* buf) {
    const int W = Width(im), H = Height(im);
    // A patch wholly inside the image is read in place. A patch touching the border is copied with
    // clamped coordinates into the 81-byte buf, which must outlive the returned view.
    if (cx - 4 >= 0 && cx + 4 < W && cy - 4 >= 0 && cy + 4 < H)
        return Patch{im->m_pData + (ptrdiff_t)(im->m_nTop + cy - 4) * im->m_nStride + im->m_nLeft + cx - 4,
                     im->m_nStride};
    CMultipleImagesAlignFilter::CopyPatch(im, cx - 4, cx + 4, cy - 4, cy + 4, buf);
    return Patch{buf, 9};
}

inline int32_t RowSsd9(const uint8_t* a, const uint8_t* b) {
    int32_t s = 0;
    for (int i = 0; i < 9; ++i) {
        const int32_t d = (int32_t)a[i] - (int32_t)b[i];
        s += d * d;
    }
    return s;
}

// SSD of two 9x9 patches; stops early (returning a value >= best) once the partial sum after
// 3 or 6 rows cannot beat best.
inline int32_t Ssd9(const Patch& a, const Patch& b, int32_t best) {
    int32_t s = 0;
    for (int r = 0; r < 9; ++r) {
        s += RowSsd9(a.p + r * a.stride, b.p + r * b.stride);
        // The check runs only after rows 3 and 6. A returned partial sum is already >= best, so
        // callers that compare with < reject it.
        if ((r == 2 || r == 5) && s >= best) return s;
    }
    return s;
}

// Smallest-SSD position of the 9x9 patches of `im` over the window [x0, x1] x [y0, y1] against
// P, starting from (bx, by) with SSD best; only strictly smaller SSDs move it.
void PixelSearch(const CGrayImage* im, const Patch& P, int x0, int x1, int y0, int y1, int* bx, int* by,
                 int32_t best) {
    uint8_t buf[81];
    // Positions are scanned row by row, left to right, so among equal SSDs the earliest one found,
    // or the start position, is kept.
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const int32_t s = Ssd9(P, GetPatch9(im, x, y, buf), best);
            if (s < best) {
                best = s;
                *bx = x;
                *by = y;
            }
        }
}

struct Pt {
    int x, y;
};

// One refinement pass: the patch of I around `fixed` (level 0, brought to each level by
// fixedDiv: true = truncating division, false = arithmetic shift) searched in J from `start`
// brought to level L-1, doubling per level. Returns the level-0 position.
Pt RefineTrack(const CGrayImage* pyrI, const CGrayImage* pyrJ, int stepI, int stepJ, int L, Pt fixed, bool fixedDiv,
               Pt start) {
    Pt r{0, 0};
    if (L <= 0) return r;
    // The start is brought to the coarsest level by division; start.x = 100 with L = 3 gives 25.
    Pt e{start.x / (1 << (L - 1)), start.y / (1 << (L - 1))};
    uint8_t pbuf[81], area[169];
    for (int l = L - 1; l >= 0; --l) {
        const CGrayImage* I = pyrI + (ptrdiff_t)l * stepI;
        const CGrayImage* J = pyrJ + (ptrdiff_t)l * stepJ;
        // The two roundings differ only for negative coordinates: -5 / 2 = -2, but -5 >> 1 = -3.
        const int fx = fixedDiv ? fixed.x / (1 << l) : (fixed.x >> l);
        const int fy = fixedDiv ? fixed.y / (1 << l) : (fixed.y >> l);
        const Patch P = GetPatch9(I, fx, fy, pbuf);
        // The 13x13 area around e holds all 25 candidate 9x9 patches at offsets -2..2, since 9 + 4
        // = 13. Clamped copying handles the border.
        CMultipleImagesAlignFilter::CopyPatch(J, e.x - 6, e.x + 6, e.y - 6, e.y + 6, area);
        int32_t best = kNoSsd;
        int bdx = 0, bdy = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                // The area starts at e - 6, so this view starts at e - 4 + d and is centred on e +
                // d.
                const Patch C{area + (2 + dy) * 13 + (2 + dx), 13};
                const int32_t s = Ssd9(P, C, best);
                if (s < best) {
                    best = s;
                    bdx = dx;
                    bdy = dy;
                }
            }
        r = Pt{e.x + bdx, e.y + bdy};
        // The result is doubled to seed the next finer level, where the search again covers ±2
        // around it.
        if (l > 0) e = Pt{2 * r.x, 2 * r.y};
    }
    return r;
}

}  // namespace

// Copies the window [x0, x1] x [y0, y1] as packed rows n bytes wide. Rows outside the image repeat
// its first or last row. Columns are clamped only when the window crosses a side edge; for x0 = -2
// the first two bytes repeat column 0.
void CMultipleImagesAlignFilter::CopyPatch(const CGrayImage* image, int x0, int x1, int y0, int y1, uint8_t* dst) {
    const int W = Width(image), H = Height(image);
    const int n = x1 - x0 + 1;
    for (int y = y0; y <= y1; ++y, dst += n) {
        const uint8_t* row =
            image->m_pData + (ptrdiff_t)(image->m_nTop + Clamp(y, 0, H - 1)) * image->m_nStride + image->m_nLeft;
        if (x0 >= 0 && x1 < W) {
            memcpy(dst, row + x0, (size_t)n);
        } else {
            for (int x = x0; x <= x1; ++x) dst[x - x0] = row[Clamp(x, 0, W - 1)];
        }
    }
}

// Writes k + 1 at each feature's level position, clamped into the image, and 0 where there is no
// feature. When two features share a pixel, the later index wins. An empty image leaves a
// released, zero-sized map and returns true.
bool CMultipleImagesAlignFilter::BuildFeatureIndexMap(const CGrayImage* image, CBasicImageArray<unsigned short>* map,
                                                      const FeaturePoint* features, int32_t n, int scale) {
    const int w = Width(image), h = Height(image);
    if (w <= 0 || h <= 0) {
        map->Release();
        map->m_nLeft = map->m_nTop = map->m_nRight = map->m_nBottom = 0;
        map->m_nWidth = map->m_nHeight = 0;
        return true;
    }
    if (!map->Allocate(w, h, 1)) return false;
    memset(map->m_pData, 0, (size_t)map->m_nStride * (size_t)h * sizeof(unsigned short));
    for (int32_t k = 0; k < n; ++k) {
        const int x = std::min(std::max(features[k].x / scale, 0), w - 1);
        const int y = std::min(std::max(features[k].y / scale, 0), h - 1);
        map->m_pData[(size_t)y * map->m_nStride + x] = (unsigned short)(k + 1);
    }
    return true;
}

// For each feature of A, it finds the best-SSD feature of B within ±nMaxSearchX/Y of the offset
// position. It keeps the match only if no other feature of A fits that B patch strictly better,
// and only if the pixel-level best positions of both patches stay within the init thresholds. Each
// worker writes only featuresA[k].tag. The matches are then packed into list in A's order. The
// call returns whether at least nMinFeatureNum matches were found.
bool CMultipleImagesAlignFilter::FindInitMatchPair(const CGrayImage* imageA, const CGrayImage* imageB,
                                                   FeaturePoint* featuresA, int32_t nA, FeaturePoint* featuresB,
                                                   int32_t nB, MatchList* list, int32_t* count, int offsetX,
                                                   int offsetY, int level) {
    *count = 0;
    for (int32_t k = 0; k < nA; ++k) featuresA[k].tag = -1;
    for (int32_t k = 0; k < nB; ++k) featuresB[k].tag = -1;
    // 65535 is the largest count whose k + 1 still fits the unsigned short index maps.
    nA = std::min(nA, (int32_t)65535);
    nB = std::min(nB, (int32_t)65535);
    const int wA = Width(imageA), hA = Height(imageA), wB = Width(imageB), hB = Height(imageB);
    if (wA <= 0 || hA <= 0 || wB <= 0 || hB <= 0 || imageA->m_pData == nullptr || imageB->m_pData == nullptr) {
        printf("FindInitMatchPair %s: level %d not built\n", m_szPairName, level);
        return false;
    }
    const int scale = 1 << level;
    CBasicImageArray<unsigned short> mapA, mapB;
    if (!BuildFeatureIndexMap(imageA, &mapA, featuresA, nA, scale) ||
        !BuildFeatureIndexMap(imageB, &mapB, featuresB, nB, scale)) {
        printf("FindInitMatchPair %s: no memory for the index maps\n", m_szPairName);
        mapA.Release();
        mapB.Release();
        return false;
    }
    const int MX = nMaxSearchX, MY = nMaxSearchY, TX = nInitMatchThreX, TY = nInitMatchThreY;
    const int ox = offsetX, oy = offsetY;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, nA, [&](int64_t k_, int) {
        const int k = (int)k_;
        uint8_t bufA[81], bufB[81], bufC[81];
        const int cx = featuresA[k].x / scale, cy = featuresA[k].y / scale;
        const Patch PA = GetPatch9(imageA, cx, cy, bufA);
        // Forward search over the features of B in the window.
        int32_t s = kNoSsd;
        int j = -1;
        for (int y = std::max(0, cy + oy - MY); y <= std::min(hB - 1, cy + oy + MY); ++y) {
            const unsigned short* mrow = mapB.m_pData + (size_t)y * mapB.m_nStride;
            for (int x = std::max(0, cx + ox - MX); x <= std::min(wB - 1, cx + ox + MX); ++x) {
                if (mrow[x] == 0) continue;
                const int32_t d = Ssd9(PA, GetPatch9(imageB, x, y, bufC), s);
                if (d < s) {
                    s = d;
                    j = mrow[x] - 1;
                }
            }
        }
        // No feature of B lies in the window, so this feature of A stays unmatched.
        if (j < 0) return;
        const int bx = featuresB[j].x / scale, by = featuresB[j].y / scale;
        const Patch PB = GetPatch9(imageB, bx, by, bufB);
        // Reverse test: no other feature of A fits PB strictly better.
        bool mutual = true;
        for (int y = std::max(0, by - oy - MY); y <= std::min(hA - 1, by - oy + MY) && mutual; ++y) {
            const unsigned short* mrow = mapA.m_pData + (size_t)y * mapA.m_nStride;
            for (int x = std::max(0, bx - ox - MX); x <= std::min(wA - 1, bx - ox + MX); ++x) {
                // The forward best SSD s is the bound here, so an A feature that merely ties s
                // does not break mutuality.
                if (mrow[x] == 0 || mrow[x] - 1 == k) continue;
                if (Ssd9(PB, GetPatch9(imageA, x, y, bufC), s) < s) {
                    mutual = false;
                    break;
                }
            }
        }
        if (!mutual) return;
        // Pixel tests: the best position of each patch in the other image stays near the match.
        int ax = cx, ay = cy;
        // Both searches start from the matched positions with SSD s, so they move only to a
        // strictly better pixel, and their distance from the match is what the thresholds test.
        PixelSearch(imageA, PB, bx - ox - MX, bx - ox + MX, by - oy - MY, by - oy + MY, &ax, &ay, s);
        int qx = bx, qy = by;
        PixelSearch(imageB, PA, cx + ox - MX, cx + ox + MX, cy + oy - MY, cy + oy + MY, &qx, &qy, s);
        if (abs(cx - ax) <= TX && abs(cy - ay) <= TY && abs(bx - qx) <= TX && abs(by - qy) <= TY)
            featuresA[k].tag = j;
    });
    int32_t c = 0;
    // Matches past kMatchListCapacity are dropped, and the earlier indices of A take precedence.
    for (int32_t k = 0; k < nA && c < kMatchListCapacity; ++k) {
        if (featuresA[k].tag == -1) continue;
        const FeaturePoint& a = featuresA[k];
        const FeaturePoint& b = featuresB[a.tag];
        list->pA[c].x = a.x;
        list->pA[c].y = a.y;
        list->pA[c].score = a.score;
        list->pB[c].x = b.x;
        list->pB[c].y = b.y;
        list->pB[c].score = b.score;
        ++c;
    }
    *count = c;
    mapA.Release();
    mapB.Release();
    return c >= nMinFeatureNum;
}

// step is the index distance between levels: kAlignMaxFrames for interleaved pyramids, 1 for
// contiguous ones. If any of the L levels is not built, the count becomes 0 and the result is 0 >=
// minNum. Each match tracks its lower-score side from coarse to fine against the other side, which
// is the anchor, then tracks back. Only matches that pass both checks are kept, in their original
// order.
static bool RefineList(const CGrayImage* pyrA, const CGrayImage* pyrB, int step, int L, int TX, int TY,
                       MatchList* list, int32_t* count, int32_t minNum) {
    const int32_t n = *count;
    for (int l = 0; l < L; ++l) {
        const CGrayImage* ia = pyrA + (ptrdiff_t)l * step;
        const CGrayImage* ib = pyrB + (ptrdiff_t)l * step;
        if (Width(ia) <= 0 || Height(ia) <= 0 || Width(ib) <= 0 || Height(ib) <= 0 || ia->m_pData == nullptr ||
            ib->m_pData == nullptr) {
            printf("RefineMatchPair: level %d not built\n", l);
            *count = 0;
            return 0 >= minNum;
        }
    }
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, n, [&](int64_t k_, int) {
        const int k = (int)k_;
        FeaturePoint& a = list->pA[k];
        FeaturePoint& b = list->pB[k];
        a.tag = -1;
        // On equal scores, b is the anchor.
        const bool anchorIsA = a.score > b.score;
        FeaturePoint& anchor = anchorIsA ? a : b;
        FeaturePoint& moved = anchorIsA ? b : a;
        const CGrayImage* pyrI = anchorIsA ? pyrA : pyrB;
        const CGrayImage* pyrJ = anchorIsA ? pyrB : pyrA;
        const Pt r = RefineTrack(pyrI, pyrJ, step, step, L, Pt{anchor.x, anchor.y}, true, Pt{moved.x, moved.y});
        if (!(abs(r.x - moved.x) <= TX && abs(r.y - moved.y) < TY)) return;
        // The backward pass starts from the refined point, and brings it to each level with a
        // shift instead of a division.
        const Pt rb = RefineTrack(pyrJ, pyrI, step, step, L, r, false, Pt{anchor.x, anchor.y});
        if (!(abs(rb.x - anchor.x) <= TX && abs(rb.y - anchor.y) <= TY)) return;
        // The tag on pA is the keep flag that the compaction below reads; it was reset to -1
        // above.
        a.tag = 0;
        moved.x = r.x;
        moved.y = r.y;
    });
    int32_t kept = 0;
    for (int32_t k = 0; k < n; ++k) {
        if (list->pA[k].tag != 0) continue;
        list->pA[kept] = list->pA[k];
        list->pB[kept] = list->pB[k];
        ++kept;
    }
    *count = kept;
    return kept >= minNum;
}

bool CMultipleImagesAlignFilter::RefineMatchPair(const CGrayImage* pyramid, int frameA, int frameB, MatchList* list,
                                                 int32_t* count) {
    // Matching is capped at kAlignPyramidLevels levels. pyramid + frameA is that frame's level 0
    // in the interleaved layout.
    const int L = std::min(nMatchLevel, kAlignPyramidLevels);
    return RefineList(pyramid + frameA, pyramid + frameB, kAlignMaxFrames, L, nRefineMatchThreX, nRefineMatchThreY,
                      list, count, nMinFeatureNum);
}

bool CMultipleImagesAlignFilter::RefineMatchPairPyramids(const CGrayImage* pyramidA, const CGrayImage* pyramidB,
                                                         int levels, MatchList* list, int32_t* count) {
    int L = nMatchLevel;
    // When nMatchLevel is deeper than the levels held, refinement starts from the deepest level
    // held instead.
    if (L > levels) {
        printf("RefineMatchPairPyramids: nMatchLevel %d deeper than the %d levels held, starting at the top\n", L,
               levels);
        XlqLogInfo("RefineMatchPairPyramids: nMatchLevel %d deeper than the %d levels held", L, levels);
        L = levels;
    }
    return RefineList(pyramidA, pyramidB, 1, L, nRefineMatchThreX, nRefineMatchThreY, list, count, nMinFeatureNum);
}
