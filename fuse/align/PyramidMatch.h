// Translation search, mutual patch matching and homography estimation between two gray frames
// over their Gaussian pyramids. The class holds no data and no virtual operations: it is a plain
// base of filters that need these operations.
#ifndef XLQ_FUSE_ALIGN_PYRAMIDMATCH_H
#define XLQ_FUSE_ALIGN_PYRAMIDMATCH_H

#include <cstdint>

#include "fuse/align/FeaturePointDetection.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/numerics/Matrix.h"

// One matched pair: the point in frame A, then its partner in frame B (level-0 pixels).
struct MatchedPointPair {
    float xA;
    float yA;
    float xB;
    float yB;
};
static_assert(sizeof(MatchedPointPair) == 16, "MatchedPointPair is a 16-byte record");

// Pairs accepted by EstimateHomographyRansac.
constexpr int32_t kPyramidMatchMaxPairs = 4096;

class CPyramidMatch {
public:
    // ---- Translation search. Offsets (dx, dy): A(x, y) corresponds to B(x + dx, y + dy).
    // Images are read over their regions of interest; a pyramid is an array of consecutive
    // levels, level 0 the finest.

    // Mean squared difference over the overlap (every pixel); W x H x 65025 without overlap.
    double MatchCost(const CGrayImage* A, const CGrayImage* B, int dx, int dy) const;
    // The same over every 4th row and column of the overlap.
    double MatchCostSparse(const CGrayImage* A, const CGrayImage* B, int dx, int dy) const;
    // Moves the offset to the cheapest of the 3 x 3 cells around it (strictly lower wins).
    void LocalSearchStep(const CGrayImage* A, const CGrayImage* B, int32_t offset[2]) const;
    // One step, and when it moved, a second step around the new cell over the cells not yet seen.
    void LocalSearch(const CGrayImage* A, const CGrayImage* B, int32_t offset[2]) const;
    // Every move in -(R+1) .. R+1 in scan order (dy outer); the first minimum wins. A move on the
    // outer ring prints "Offset Out Of Range!!!" and is taken.
    bool FullSearch(const CGrayImage* A, const CGrayImage* B, int32_t offset[2], int R) const;
    bool FullSearchSparse(const CGrayImage* A, const CGrayImage* B, int32_t offset[2], int R) const;
    // Exhaustive search on every level from L down to 0. False (with a line) for L outside 0..30.
    bool PyramidOffset(const CGrayImage* pyrA, const CGrayImage* pyrB, int L, int32_t offset[2], int topRange,
                       int range) const;
    // Levels T down to Bt (range 1 uses LocalSearch); the result is in level-0 pixels.
    bool PyramidOffsetRange(const CGrayImage* pyrA, const CGrayImage* pyrB, int T, int Bt, int32_t offset[2],
                            int topRange, int range) const;
    // Exhaustive search on levels L .. S, the sparse cost below S.
    bool PyramidOffsetSparse(const CGrayImage* pyrA, const CGrayImage* pyrB, int L, int S, int32_t offset[2],
                             int topRange, int range) const;
    // Refines a level-0 offset through n levels; level 0 gets a single LocalSearchStep.
    bool UpdateOffset(const CGrayImage* pyrA, const CGrayImage* pyrB, int n, int32_t offset[2], int range) const;

    // ---- Keypoint pairing. Level images are addressed at (column, row) clamped to the image.

    // Mutual-best pairing of 7 x 7 patches around keypoints predicted by the offset (dx, dy);
    // tags become the partner's index (-1 unmatched). pairs needs room for min(nA, nB) records.
    void MatchFeaturesMutual(const CGrayImage* A, const CGrayImage* B, FeaturePoint* ptsA, int32_t nA,
                             FeaturePoint* ptsB, int32_t nB, MatchedPointPair* pairs, int32_t* count, float dx,
                             float dy, int b, int q) const;
    // Re-locates both ends of every pair coarse to fine from level L; drops pairs moving more than
    // t, keeps the order of the others. False (list unchanged) for L outside 0..30.
    bool RefineMatches(const CGrayImage* pyrA, const CGrayImage* pyrB, int L, MatchedPointPair* pairs,
                       int32_t* count, float t) const;
    // Debug picture of one end of every pair (side 0: the A end) as coloured crosses.
    bool DumpMatches(const char* path, const CGrayImage* image, const MatchedPointPair* pairs, int32_t count, int r,
                     int s, int side) const;

    // ---- Homography of the A ends onto the B ends (centred on (cx, cy)): a fit of all pairs
    // first, then random four-pair samples. gates[0] for a sample's consensus, gates[1] for the
    // refits. Returns the best inlier count, or -1 (fewer than 4 or more than 4096 pairs, a
    // degenerate set, a failed fit). The draws come from a generator private to the calling
    // thread that continues across calls.
    int EstimateHomographyRansac(const MatchedPointPair* pairs, int32_t n, CMatrix& H, int iterations,
                                 const float gates[2], float cx, float cy) const;
};

#endif
