// Block motion estimator: pyramids of the incoming, reference and second frames, feature selection
// with a spread statistic, patch kernels, the per-level estimate (full translation search, two-pass
// weighted fit, or a summed cost surface) and the frame-pair measures.
#include "motion/models/BlockMotion.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/models/ModelsLog.h"

namespace {

// ---- transform operations of the two families ----

// The typed operations of a family behind the void-pointer slots.
template <typename T, T* (*Fn)(ComHeap*)>
void* allocOp(ComHeap* h) { return Fn(h); }
template <typename T, uint32_t (*Fn)(ComHeap*, T*)>
uint32_t freeOp(ComHeap* h, void* t) { return Fn(h, static_cast<T*>(t)); }
template <typename T, uint32_t (*Fn)(T*, const T*)>
uint32_t copyOp(void* d, const void* s) { return Fn(static_cast<T*>(d), static_cast<const T*>(s)); }
template <typename T, uint32_t (*Fn)(T*)>
uint32_t identityOp(void* t) { return Fn(static_cast<T*>(t)); }
template <typename T, uint32_t (*Fn)(T*, int32_t, int32_t)>
uint32_t pairOp(void* t, int32_t x, int32_t y) { return Fn(static_cast<T*>(t), x, y); }
template <typename T, uint32_t (*Fn)(const T*, int32_t*, int32_t*, int32_t, int32_t)>
uint32_t mapOp(const void* t, int32_t* ox, int32_t* oy, int32_t x, int32_t y) { return Fn(static_cast<const T*>(t), ox, oy, x, y); }

// Two slots stay null. This file calls only alloc, free, copy, setIdentity, translate, mapPoint,
// recentre and rescale through the table, and all of these are filled.
const BlockMotionTransformOps kAffineOps = {
    allocOp<AffineQ15, AffineQ15_alloc>, freeOp<AffineQ15, AffineQ15_free>, copyOp<AffineQ15, AffineQ15_copy>,
    identityOp<AffineQ15, AffineQ15_setIdentity>, nullptr, pairOp<AffineQ15, AffineQ15_translate>, nullptr,
    mapOp<AffineQ15, AffineQ15_mapPoint>, pairOp<AffineQ15, AffineQ15_recentre>, pairOp<AffineQ15, AffineQ15_rescale>};
// The same slot layout over the row-quad family. Start picks this table only when modelType is 7.
const BlockMotionTransformOps kRowQuadOps = {
    allocOp<RowQuadSoft, RowQuadSoft_alloc>, freeOp<RowQuadSoft, RowQuadSoft_free>, copyOp<RowQuadSoft, RowQuadSoft_copy>,
    identityOp<RowQuadSoft, RowQuadSoft_setIdentity>, nullptr, pairOp<RowQuadSoft, RowQuadSoft_translate>, nullptr,
    mapOp<RowQuadSoft, RowQuadSoft_mapPoint>, pairOp<RowQuadSoft, RowQuadSoft_recentre>,
    pairOp<RowQuadSoft, RowQuadSoft_rescale>};

// Slot of a model type among the side-by-side fit states; -1 outside the table.
int fitSlot(int32_t type) {
    // Maps the seven supported model types to the indices 0..6 of fitStates, and start rejects
    // every other type. For example, the constructor's default type 6 uses slot 5.
    switch (type) {
        case -3: return 0;
        case 0: return 1;
        case 2: return 2;
        case 3: return 3;
        case 4: return 4;
        case 6: return 5;
        case 7: return 6;
        default: return -1;
    }
}

// Every model type except 7 uses the AffineQ15 operations. Where this holds, workTransform can be
// read directly as an AffineQ15.
inline bool affineFamily(const BlockMotion* est) { return est->modelType != 7; }

// The row offset is formed in 64 bits, so y times stride cannot overflow int32 on large images.
inline const uint8_t* rowOf(const ComImage* im, int32_t y) {
    return im->plane0 + static_cast<int64_t>(y) * im->stride0;
}
inline uint8_t* rowOf(ComImage* im, int32_t y) { return im->plane0 + static_cast<int64_t>(y) * im->stride0; }

inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }
// The add and the multiply below are done in unsigned arithmetic, so overflow wraps modulo 2^32
// instead of being undefined signed overflow.
inline int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// Saturates a 64-bit value to the int32 range.
inline int32_t clampI32(int64_t v) {
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF - 1 ? -0x7FFFFFFF - 1 : static_cast<int32_t>(v);
}

// A per-pixel mean of a patch sum by the patch size's fixed-point reciprocal.
int32_t normalisePatchSum(int32_t sum, int32_t s) {
    // The multipliers are Q16 reciprocals of s*s (65536/25, 65536/49 and 65536/225), and s = 4
    // divides by 16 with rounding. The products truncate, so for s = 15 a sum of 22500 (mean 100)
    // gives 22500*291 >> 16 = 99. Any other size yields 0.
    switch (s) {
        case 4: return (sum + 8) >> 4;
        case 5: return static_cast<int32_t>((static_cast<int64_t>(sum) * 2621) >> 16);
        case 7: return static_cast<int32_t>((static_cast<int64_t>(sum) * 1337) >> 16);
        case 15: return static_cast<int32_t>((static_cast<int64_t>(sum) * 291) >> 16);
        default: return 0;
    }
}

// 0 selects the incoming pyramid, 1 the reference and 2 the second. Any other index gives null,
// which buildLevels reports as an invalid state.
ComImage* pyramidOf(BlockMotion* est, int32_t which) {
    return which == 0 ? est->inImages : which == 1 ? est->refImages : which == 2 ? est->secondImages : nullptr;
}

// Level 0 must already hold the frame. Contrast normalisation works in place on level 0, and each
// further level is downscaled from the one before it.
uint32_t buildLevels(BlockMotion* est, ComImage* levels) {
    if (!levels) return COM_E_INVALID_STATE;
    uint32_t st = 0;
    if (est->normalise && (st = Gme_normaliseContrast(&levels[0], &levels[0])) != 0) return st;
    for (int32_t i = 1; i < est->levelCount; ++i)
        if ((st = Gme_downscaleImage(&levels[i], &levels[i - 1])) != 0) return st;
    // Local-mean removal runs only after every downscale and only on levels with no features, the
    // full-search levels. This way each coarser level is built from an image whose mean has not
    // been removed.
    for (int32_t i = 0; i < est->levelCount; ++i)
        if (est->features[i] == 0 && (st = Gme_removeLocalMean(&levels[i], &levels[i])) != 0) return st;
    return 0;
}

// Spread of the level-0 reference features: score-weighted mean squared pair distance, relative to
// the level area, in wrapping 32-bit arithmetic.
int32_t spreadOf(const GmeFeatureList* list, const ComImage* level0) {
    // Returns 0 for fewer than two features. The sum is divided by the pair count n(n-1)/2, which
    // is nonzero once n is at least 2.
    const int32_t n = list->count;
    if (n < 2) return 0;
    const int64_t area = static_cast<int64_t>(level0->width) * level0->height;
    // q is 2^25 over the level area. For 160x120 that is 1747, so a pair 100 pixels apart gives t
    // = 10000*1747 >> 10 = 17060. An area above 2^25, or an empty level, makes q 0 and hence the
    // spread 0.
    const int32_t q = area >= 1 ? static_cast<int32_t>(0x2000000 / area) : 0;
    int32_t sum = 0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            const GmeFeature& a = list->data[i];
            const GmeFeature& b = list->data[j];
            const int32_t dx = a.x - b.x, dy = a.y - b.y;
            const int32_t d2 = wrapAdd(wrapMul(dx, dx), wrapMul(dy, dy));
            const int32_t t = wrapMul(d2, q) >> 10;
            sum = wrapAdd(sum, wrapMul(wrapMul(a.score, b.score), t) >> 15);
        }
    const int32_t pairs = static_cast<int32_t>(static_cast<int64_t>(n) * (n - 1) / 2);
    return sum / pairs;
}

// Frees the five pointer arrays themselves, not their elements. A pointer is cleared only when
// ComHeap_free returns 0, so a failed free leaves it set.
void freeArrays(BlockMotion* est) {
    ComHeap* h = est->heap;
    void** arrays[5] = {reinterpret_cast<void**>(&est->refImages), reinterpret_cast<void**>(&est->refLists),
                        reinterpret_cast<void**>(&est->secondImages), reinterpret_cast<void**>(&est->secondLists),
                        reinterpret_cast<void**>(&est->inImages)};
    for (void** a : arrays)
        if (*a && ComHeap_free(h, *a) == 0) *a = nullptr;
}

// Releases everything the start built: transforms, level images, lists and the arrays.
uint32_t releaseAll(BlockMotion* est) {
    // ops.free stays null from the constructor's memset until start chooses a family. Transforms
    // are therefore freed only once a family's table is in place.
    if (est->ops.free) {
        if (est->finalTransform && est->ops.free(est->heap, est->finalTransform) == 0) est->finalTransform = nullptr;
        if (est->workTransform && est->ops.free(est->heap, est->workTransform) == 0) est->workTransform = nullptr;
    }
    // Each array is checked on its own because any allocation may have failed. Start sets
    // levelCount to 0 before stopping on such a failure, so elements that were never constructed
    // are not destroyed.
    for (int32_t i = 0; i < est->levelCount; ++i) {
        if (est->refImages) ComImage_destroy(&est->refImages[i]);
        if (est->secondImages) ComImage_destroy(&est->secondImages[i]);
        if (est->inImages) ComImage_destroy(&est->inImages[i]);
        if (est->refLists) GmeFeatureList_release(&est->refLists[i]);
        if (est->secondLists) GmeFeatureList_release(&est->secondLists[i]);
    }
    freeArrays(est);
    return 0;
}

// Cost-surface estimate of a level: patch SADs of every usable feature summed per displacement.
uint32_t costSurface(BlockMotion* est, int32_t level, const ComImage* A, const ComImage* B) {
    // The cost table has side = 2r+1 cells per row, indexed (dy+r)*side + (dx+r). A radius of 2,
    // for instance, gives 25 cells.
    const int32_t r = est->radius[level], s = est->patchSize, half = s / 2, side = 2 * r + 1;
    if (r < 0) return COM_E_INVALID_ARG;
    // The size is computed in 64 bits. A table too large for the 32-bit allocator is reported as
    // out of memory.
    const uint64_t bytes = static_cast<uint64_t>(side) * side * sizeof(uint32_t);
    if (bytes > 0xFFFFFFFFull) return COM_E_NO_MEMORY;
    uint32_t* cost = static_cast<uint32_t*>(ComHeap_alloc(est->heap, static_cast<uint32_t>(bytes)));
    if (!cost) return COM_E_NO_MEMORY;
    memset(cost, 0, static_cast<size_t>(bytes));
    GmeFeatureList* list = &est->refLists[level];
    for (int32_t i = 0; i < list->count; ++i) {
        GmeFeature* f = &list->data[i];
        // Each feature's predicted position under the working transform is stored in trackedX/Y.
        // Its weight is score/4 capped at 32: score 100 gives 25, while anything above 127 gives
        // 32.
        est->ops.mapPoint(est->workTransform, &f->trackedX, &f->trackedY, f->x, f->y);
        f->weight = f->score > 127 ? 32 : f->score / 4;
        const int32_t tx = f->trackedX, ty = f->trackedY;
        // A feature whose whole search window would take its patch outside the level gets weight 0
        // and adds no cost. A's size also bounds B, since estimateLevel requires equal sizes.
        if (tx - r < half || tx + r >= A->width - half || ty - r < half || ty + r >= A->height - half) {
            f->weight = 0;
            continue;
        }
        for (int32_t dy = -r; dy <= r; ++dy)
            for (int32_t dx = -r; dx <= r; ++dx) {
                // The bound 0x40000000 never triggers patchSad's early exit, so every cell
                // receives the full SAD. The accumulation is in uint32.
                uint32_t* c = &cost[(dy + r) * side + dx + r];
                *c += static_cast<uint32_t>(
                    BlockMotion_patchSad(A, f->x, f->y, f->templateSum, B, tx + dx, ty + dy, 0x40000000, s));
            }
    }
    // Scans for the minimum cost. On ties, the displacement with the smaller |dx|+|dy| wins, so
    // zero motion wins any tie it takes part in. The first flag makes the first cell count even
    // when every cost is 0xFFFFFFFF.
    int32_t bx = 0, by = 0;
    uint32_t best = 0xFFFFFFFFu;
    bool first = true;
    for (int32_t dy = -r; dy <= r; ++dy)
        for (int32_t dx = -r; dx <= r; ++dx) {
            const uint32_t c = cost[(dy + r) * side + dx + r];
            if (first || c < best || (c == best && iabs(dx) + iabs(dy) < iabs(bx) + iabs(by))) {
                best = c;
                bx = dx;
                by = dy;
                first = false;
            }
        }
    // Only the winning displacement is added to the working transform. Feature weights keep the
    // values set above.
    est->ops.translate(est->workTransform, bx, by);
    ComHeap_free(est->heap, cost);
    return 0;
}

// Exhaustive translation search of a full-search level around the working translation.
void fullSearch(BlockMotion* est, int32_t level, const ComImage* A, const ComImage* B) {
    // In the affine family the start translation is the Q15 translation column shifted down to
    // pixels, which floors, so -0.5 becomes -1. The row-quad family instead takes where the origin
    // maps.
    const AffineQ15* w = static_cast<const AffineQ15*>(est->workTransform);
    int32_t tx = 0, ty = 0;
    if (affineFamily(est)) {
        tx = w->m02 >> 15;
        ty = w->m12 >> 15;
    } else {
        est->ops.mapPoint(est->workTransform, &tx, &ty, 0, 0);
    }
    const int32_t r = est->radius[level];
    const int64_t areaA = static_cast<int64_t>(A->width) * A->height;
    int32_t k = 0;
    while (areaA > (int64_t(2896) << k)) ++k;
    // The starting best is a mean SAD of 256 per pixel, above any real mean. A displacement with
    // no overlap has area 0 and sad 0 and can never pass the strict test.
    int64_t bestArea = areaA, bestSad = 256 * areaA;
    int32_t bx = 0, by = 0;
    for (int32_t dy = ty - r; dy <= ty + r; ++dy)
        for (int32_t dx = tx - r; dx <= tx + r; ++dx) {
            // The overlap is the set of A columns x whose B column x+dx lies inside B: from max(0,
            // -dx) up to min(A->width, B->width - dx). The rows work the same way.
            const int32_t xa = dx < 0 ? -dx : 0, xb = B->width - dx < A->width ? B->width - dx : A->width;
            const int32_t ya = dy < 0 ? -dy : 0, yb = B->height - dy < A->height ? B->height - dy : A->height;
            int64_t sad = 0, area = 0;
            if (xb > xa && yb > ya) {
                area = static_cast<int64_t>(xb - xa) * (yb - ya);
                for (int32_t y = ya; y < yb; ++y) {
                    const uint8_t* ra = rowOf(A, y);
                    const uint8_t* rb = rowOf(B, y + dy) + dx;
                    for (int32_t x = xa; x < xb; ++x) sad += iabs(rb[x] - ra[x]);
                }
            }
            // Compares the mean SADs sad/area and bestSad/bestArea by cross-multiplication. The
            // test is strict, so on ties the earlier displacement in scan order is kept.
            if ((sad >> k) * (bestArea >> k) < (area >> k) * (bestSad >> k)) {
                bestSad = sad;
                bestArea = area;
                bx = dx;
                by = dy;
            }
        }
    // The working transform becomes a pure translation, and any earlier linear part is dropped.
    est->ops.setIdentity(est->workTransform);
    est->ops.translate(est->workTransform, bx, by);
}

// Refines one feature's match and returns its pass-1 weight (before the fit's scaling).
int32_t matchWeight(BlockMotion* est, GmeFeature* f, const ComImage* A, const ComImage* B, int32_t r) {
    // refineMatch moves trackedX/Y to the best match and reports its per-pixel cost q. The weight
    // is 4*score/(q+4), capped at 32: score 40 with q 4 gives 20, and q 0 gives 40, capped to 32.
    // A rejected window leaves q at 0x40000000, which makes the weight 0.
    int32_t q = 0;
    BlockMotion_refineMatch(&f->trackedX, &f->trackedY, &q, A, B, f->x, f->y, f->templateSum, r, est->patchSize);
    const int64_t w = 4 * static_cast<int64_t>(f->score) / (static_cast<int64_t>(q) + 4);
    return static_cast<int32_t>(w < 32 ? w : 32);
}

// Residual weight of the second pass: a residual of 2 pixels or more drops the sample.
int32_t reweight(int32_t weight, int32_t px, int32_t py, int32_t tx, int32_t ty) {
    // Scales the weight by (256 - 64*d^2)/256. A residual of d^2 = 1 keeps three quarters, so
    // weight 20 becomes 15. Products below 256 are dropped as well, so weight 1 at d^2 = 1
    // (product 192) becomes 0.
    const int64_t dx = static_cast<int64_t>(px) - tx, dy = static_cast<int64_t>(py) - ty;
    const int64_t p = (256 - 64 * (dx * dx + dy * dy)) * weight;
    return p < 256 ? 0 : static_cast<int32_t>(p >> 8);
}

// T backs up the working transform. If the second pass ends with too few samples, T is restored.
uint32_t featureFit(BlockMotion* est, int32_t level, const ComImage* A, const ComImage* B, const void* P) {
    const SoftFitSet& fs = est->fitSet;
    // Clears the fit accumulator before the first pass.
    fs.reset(est->fit);
    void* T = est->ops.alloc(est->heap);
    if (!T) return COM_E_NO_MEMORY;
    est->ops.copy(T, est->workTransform);
    const int32_t r = est->radius[level];
    GmeFeatureList* refs = &est->refLists[level];
    // Second-frame features take part only when a predictor P is given. P maps them into reference
    // coordinates.
    GmeFeatureList* seconds = P ? &est->secondLists[level] : nullptr;
    const ComImage* S = P ? &est->secondImages[level] : nullptr;
    int32_t samples = 0;
    // One pass over a feature set: second features are taken into reference coordinates through P.
    // The first pass refines the matches and weighs them; the second re-weighs them by the residual
    // of the first fit.
    auto pass = [&](GmeFeatureList* list, const ComImage* from, bool second, bool first) {
        for (int32_t i = 0; i < list->count; ++i) {
            GmeFeature* f = &list->data[i];
            int32_t a = f->x, b = f->y;
            if (second) est->ops.mapPoint(P, &a, &b, f->x, f->y);
            if (first) {
                est->ops.mapPoint(est->workTransform, &f->trackedX, &f->trackedY, a, b);
                const int32_t w = matchWeight(est, f, from, B, r);
                // Reference weights are halved and second-frame weights doubled, so per unit of
                // match weight a second-frame sample counts four times as much.
                f->weight = second ? w * 2 : w >> 1;
            } else {
                int32_t px = 0, py = 0;
                est->ops.mapPoint(est->workTransform, &px, &py, a, b);
                // The second pass does not match again. It compares the first fit's prediction
                // with the positions refined in the first pass.
                f->weight = reweight(f->weight, px, py, f->trackedX, f->trackedY);
            }
            // Zero-weight samples are neither added nor counted.
            if (f->weight) {
                fs.addSample(est->fit, a, b, f->weight, f->trackedX, f->trackedY);
                ++samples;
            }
        }
    };
    pass(refs, A, false, true);
    if (seconds) pass(seconds, S, true, true);
    // Solving needs more than minSamples samples, which is at least 5 by default. If this solve is
    // skipped, the second pass measures residuals against the unchanged working transform.
    if (samples > est->minSamples) fs.solve(est->fit, est->workTransform);
    fs.reset(est->fit);
    samples = 0;
    pass(refs, A, false, false);
    if (seconds) pass(seconds, S, true, false);
    // On failure the pre-fit transform T is restored. This also discards a first-pass fit that did
    // succeed.
    if (samples > est->minSamples)
        fs.solve(est->fit, est->workTransform);
    else
        est->ops.copy(est->workTransform, T);
    // Returns 0 even when neither pass solved.
    est->ops.free(est->heap, T);
    return 0;
}

// True only when both pyramids exist and their level-0 images are non-empty and the same size.
bool sameLevel0(const ComImage* a, const ComImage* b) {
    return a && b && a[0].width >= 1 && a[0].height >= 1 && a[0].width == b[0].width && a[0].height == b[0].height;
}

}  // namespace

// Zeroes the whole estimator, which leaves spreadThreshold at 0, then sets the defaults. The heap
// is only stored. A gain of 32768 is the floor that selectFeatures applies, and in
// maxBlockDifference it leaves the result unscaled.
uint32_t BlockMotion_construct(BlockMotion* est, ComHeap* heap) {
    if (!est) return COM_E_INVALID_ARG;
    memset(est, 0, sizeof *est);
    est->responseWindow = 4;
    est->patchSize = 15;
    est->modelType = 6;
    est->minSamples = 4;
    est->normalise = 1;
    est->strict = 1;
    est->gain = 32768;
    est->minDownscale = 2;
    est->spread = 65535;
    est->heap = heap;
    return 0;
}

// Returns the integer downscale n, or 0 on bad input, and sets the working size and a centred crop
// of n times that size. Example: a 1000x600 frame with working size 320 and minDownscale 2 gives n
// = 3 and working size 320x192. The crop then runs from (20, 12) to (980, 588).
int32_t BlockMotion_setFrameSize(BlockMotion* est, int32_t workingSize, int32_t width, int32_t height) {
    if (!est) return 0;
    if (workingSize < 1 || width < 1 || height < 1) {
        MODELS_LOGE("BlockMotion_setFrameSize: working size %d or frame %dx%d below 1", workingSize, width, height);
        return 0;
    }
    const int32_t m = width > height ? width : height;
    const int32_t k = m / workingSize > 1 ? m / workingSize : 1;
    const int32_t n = est->minDownscale > k ? est->minDownscale : k;
    if (n < 1) return 0;
    // Capping s at m/n keeps the working size times n inside the frame.
    const int32_t s = m / n < workingSize ? m / n : workingSize;
    est->workingWidth = static_cast<int32_t>(static_cast<int64_t>(s) * width / m);
    est->workingHeight = static_cast<int32_t>(static_cast<int64_t>(s) * height / m);
    est->cropX0 = static_cast<int32_t>((width - static_cast<int64_t>(est->workingWidth) * n) >> 1);
    est->cropY0 = static_cast<int32_t>((height - static_cast<int64_t>(est->workingHeight) * n) >> 1);
    est->cropX1 = est->cropX0 + est->workingWidth * n;
    est->cropY1 = est->cropY0 + est->workingHeight * n;
    return n;
}

// Counts the levels by repeating size = (size-2) >> 1 until the size reaches minLevelSize or the
// level limit. For example, 180 with minimum 20 goes 180, 89, 43, 20, giving 4 levels.
uint32_t BlockMotion_planLevels(BlockMotion* est, int32_t minLevelSize, int32_t features0, int32_t minFeatures,
                                int32_t radius, int32_t coarsePercent) {
    if (!est) return COM_E_INVALID_ARG;
    // A working size below 1, meaning setFrameSize has not succeeded, is reported as 0xFFFFFFFF.
    if (est->workingWidth < 1 || est->workingHeight < 1) return 0xFFFFFFFFu;
    int32_t size = est->workingWidth < est->workingHeight ? est->workingWidth : est->workingHeight;
    int32_t L = 1;
    while (size > minLevelSize && L < BLOCK_MOTION_MAX_LEVELS) {
        size = (size - 2) >> 1;
        ++L;
    }
    est->levelCount = L;
    est->features[0] = features0;
    // The feature count halves per level but never drops below minFeatures.
    for (int32_t i = 1; i < L; ++i) {
        const int32_t h = est->features[i - 1] >> 1;
        est->features[i] = h > minFeatures ? h : minFeatures;
    }
    // The coarsest level always gets 0 features, which selects the full translation search there.
    // A single-level plan therefore has level 0 fully searched.
    est->features[L - 1] = 0;
    int32_t w = est->workingWidth, h = est->workingHeight;
    for (int32_t i = 0; i + 1 < L; ++i) {
        est->radius[i] = radius;
        w = (w - 2) >> 1;
        h = (h - 2) >> 1;
    }
    // w and h end at the coarsest level's size, for example 38x20 from 320x180. Its radius is
    // coarsePercent percent of the integer square root of that area: about 27 for 760, which is 6
    // at 25 percent.
    int64_t area = w > 0 && h > 0 ? static_cast<int64_t>(w) * h : 0;
    if (area > 0x7FFFFFFF) area = 0x7FFFFFFF;
    est->radius[L - 1] =
        static_cast<int32_t>(static_cast<int64_t>(ComMath_isqrt(static_cast<int32_t>(area))) * coarsePercent / 100);
    return 0;
}

// A non-null inImages means the estimator is already started, so stop must run before starting
// again. Steps: validate, select the fit, choose the family's ops, allocate, then construct the
// per-level images and lists.
uint32_t BlockMotion_start(BlockMotion* est) {
    if (!est) return COM_E_INVALID_ARG;
    if (est->inImages || est->workingWidth < 1 || est->workingHeight < 1 || est->levelCount < 1 ||
        est->levelCount > BLOCK_MOTION_MAX_LEVELS)
        return COM_E_INVALID_STATE;
    const int slot = fitSlot(est->modelType);
    // An unsupported model type is reported as COM_E_NO_MEMORY.
    if (slot < 0 || SoftFit_select(est->modelType, &est->fitSet) != 0) {
        MODELS_LOGE("BlockMotion_start: model type %d is not supported", est->modelType);
        BlockMotion_stop(est);
        return COM_E_NO_MEMORY;
    }
    est->ops = est->modelType == 7 ? kRowQuadOps : kAffineOps;
    // Every fit state is cleared, and fit points at the selected model's slot.
    for (int i = 0; i < BLOCK_MOTION_FIT_TYPES; ++i) memset(&est->fitStates[i], 0, sizeof est->fitStates[i]);
    est->fit = &est->fitStates[slot];
    est->fit->type = est->modelType;
    const int32_t L = est->levelCount;
    est->finalTransform = est->ops.alloc(est->heap);
    est->workTransform = est->ops.alloc(est->heap);
    const uint32_t imgBytes = static_cast<uint32_t>(sizeof(ComImage) * L);
    const uint32_t listBytes = static_cast<uint32_t>(sizeof(GmeFeatureList) * L);
    est->refImages = static_cast<ComImage*>(ComHeap_alloc(est->heap, imgBytes));
    est->refLists = static_cast<GmeFeatureList*>(ComHeap_alloc(est->heap, listBytes));
    est->secondImages = static_cast<ComImage*>(ComHeap_alloc(est->heap, imgBytes));
    est->secondLists = static_cast<GmeFeatureList*>(ComHeap_alloc(est->heap, listBytes));
    est->inImages = static_cast<ComImage*>(ComHeap_alloc(est->heap, imgBytes));
    // Sets levelCount to 0 around stop so that only the transforms and arrays are freed. The array
    // elements were never constructed at this point.
    if (!est->finalTransform || !est->workTransform || !est->refImages || !est->refLists || !est->secondImages ||
        !est->secondLists || !est->inImages) {
        // Nothing inside the arrays was built yet: free the arrays only.
        est->levelCount = 0;
        BlockMotion_stop(est);
        est->levelCount = L;
        return COM_E_NO_MEMORY;
    }
    // The lists are zeroed before their init calls.
    memset(est->refLists, 0, listBytes);
    memset(est->secondLists, 0, listBytes);
    est->ops.setIdentity(est->finalTransform);
    est->ops.setIdentity(est->workTransform);
    uint32_t st = 0;
    // Status bits are ORed and the loop never stops early, so every level's images and lists are
    // initialised before any stop.
    for (int32_t i = 0; i < L; ++i) {
        st |= ComImage_construct(&est->refImages[i], est->heap);
        st |= ComImage_construct(&est->secondImages[i], est->heap);
        st |= ComImage_construct(&est->inImages[i], est->heap);
        // A list holds twice the requested feature count. Full-search levels get capacity 0.
        const int32_t cap = est->features[i] > 0 ? 2 * est->features[i] : 0;
        st |= GmeFeatureList_init(&est->refLists[i], cap, est->heap);
        st |= GmeFeatureList_init(&est->secondLists[i], cap, est->heap);
    }
    // Only the out-of-memory bit aborts the start. Any other status bits are returned with the
    // estimator started.
    if (st & COM_E_NO_MEMORY) {
        BlockMotion_stop(est);
        return COM_E_NO_MEMORY;
    }
    // The spread is reset to 65535, so until a reference is selected the feature fit is chosen for
    // any threshold up to 65535.
    AffineQ15_setIdentity(&est->result);
    est->spread = 65535;
    return st;
}

uint32_t BlockMotion_stop(BlockMotion* est) {
    if (!est) return COM_E_INVALID_ARG;
    releaseAll(est);
    return 0;
}

// which follows pyramidOf: 0 incoming, 1 reference, 2 second.
uint32_t BlockMotion_buildPyramid(BlockMotion* est, int32_t which) {
    if (!est || which < 0 || which > 2) return COM_E_INVALID_ARG;
    return buildLevels(est, pyramidOf(est, which));
}

// The coarsest level is skipped because it has no features. Only the first failing status is kept,
// but later levels are still processed.
uint32_t BlockMotion_selectFeatures(BlockMotion* est, int32_t which) {
    if (!est || (which != 1 && which != 2)) return COM_E_INVALID_ARG;
    ComImage* images = pyramidOf(est, which);
    GmeFeatureList* lists = which == 1 ? est->refLists : est->secondLists;
    if (!images || !lists) return COM_E_INVALID_STATE;
    const int32_t gain = est->gain > 32768 ? est->gain : 32768;
    uint32_t st = 0;
    for (int32_t i = 0; i + 1 < est->levelCount; ++i) {
        const uint32_t s = Gme_selectImageFeatures(&lists[i], &images[i], est->features[i], est->patchSize,
                                                   est->strict, gain, est->responseWindow);
        if (s && !st) st = s;
        for (int32_t j = 0; j < lists[i].count; ++j) {
            GmeFeature* f = &lists[i].data[j];
            // Each feature stores its patch mean. patchSad uses it as meanA to cancel brightness
            // offsets.
            f->templateSum = BlockMotion_patchMean(&images[i], f->x, f->y, est->patchSize);
        }
    }
    // Only reference selection recomputes the spread, from level 0.
    if (which == 1) est->spread = spreadOf(&lists[0], &images[0]);
    return st;
}

// The s-by-s window starts at (x - s/2, y - s/2), so s = 4 covers x-2..x+1. The caller must keep
// the window inside the image, because nothing here checks it.
int32_t BlockMotion_patchMean(const ComImage* image, int32_t x, int32_t y, int32_t s) {
    if (!image || (s != 4 && s != 5 && s != 7 && s != 15)) return 0;
    const int32_t x0 = x - (s >> 1), y0 = y - (s >> 1);
    int32_t sum = 0;
    for (int32_t j = 0; j < s; ++j) {
        const uint8_t* r = rowOf(image, y0 + j) + x0;
        for (int32_t i = 0; i < s; ++i) sum += r[i];
    }
    return normalisePatchSum(sum, s);
}

// d = meanB - meanA is added to each A-B difference, so a uniform brightness offset cancels. For
// example, if every A pixel is the B pixel plus 10, then d = -10 and the sum is 0. Only s = 15
// checks the bound after each row, returning the same 0x40000000 value used for no match.
int32_t BlockMotion_patchSad(const ComImage* a, int32_t xA, int32_t yA, int32_t meanA, const ComImage* b, int32_t xB,
                             int32_t yB, int32_t bound, int32_t s) {
    if (!a || !b || (s != 4 && s != 5 && s != 7 && s != 15)) return 0;
    const int32_t d = BlockMotion_patchMean(b, xB, yB, s) - meanA;
    const int32_t ax = xA - (s >> 1), ay = yA - (s >> 1), bx = xB - (s >> 1), by = yB - (s >> 1);
    int32_t sum = 0;
    for (int32_t j = 0; j < s; ++j) {
        const uint8_t* ra = rowOf(a, ay + j) + ax;
        const uint8_t* rb = rowOf(b, by + j) + bx;
        for (int32_t i = 0; i < s; ++i) sum += iabs(ra[i] - rb[i] + d);
        if (s == 15 && sum > bound) return 0x40000000;
    }
    return sum;
}

// Searches b within radius of the current *x,*y. If that window leaves a's interior, the position
// is left unchanged with cost 0x40000000. The far ends are clipped to b's interior.
uint32_t BlockMotion_refineMatch(int32_t* x, int32_t* y, int32_t* cost, const ComImage* a, const ComImage* b,
                                 int32_t xA, int32_t yA, int32_t meanA, int32_t radius, int32_t s) {
    if (!x || !y || !cost || !a || !b) return COM_E_INVALID_ARG;
    *cost = 0x40000000;
    const int32_t x0 = *x, y0 = *y, half = s / 2, r = radius;
    if (!(x0 - r >= half && x0 + r < a->width - half && y0 - r >= half && y0 + r < a->height - half)) return 0;
    const int32_t yEnd = y0 + r + 1 < b->height - half ? y0 + r + 1 : b->height - half;
    const int32_t xEnd = x0 + r + 1 < b->width - half ? x0 + r + 1 : b->width - half;
    int32_t best = 0x40000000, bx = x0, by = y0;
    for (int32_t yy = y0 - r; yy < yEnd; ++yy)
        for (int32_t xx = x0 - r; xx < xEnd; ++xx) {
            // Passing the current best as the bound lets 15-pixel patches stop as soon as they are
            // already worse. Ties go to the candidate nearest the start.
            const int32_t c = BlockMotion_patchSad(a, xA, yA, meanA, b, xx, yy, best, s);
            if (c < best || (c == best && iabs(xx - x0) + iabs(yy - y0) < iabs(bx - x0) + iabs(by - y0))) {
                best = c;
                bx = xx;
                by = yy;
            }
        }
    *x = bx;
    *y = by;
    *cost = normalisePatchSum(best, s);
    return 0;
}

// The caller must have filled inImages[0] at the working size. With a predictor, the second
// frame's level 0 must be filled too, and its pyramid and features are rebuilt here.
uint32_t BlockMotion_process(BlockMotion* est, const void* previousMotion, const void* predictor) {
    if (!est) return COM_E_INVALID_ARG;
    if (!est->inImages || !est->refImages || est->inImages[0].format != COM_FMT_UINT8) return COM_E_INVALID_STATE;
    // Every pyramid is built at the working size; another size would send the patch reads out of the images.
    if (est->inImages[0].width != est->workingWidth || est->inImages[0].height != est->workingHeight ||
        !est->inImages[0].plane0) {
        MODELS_LOGE("BlockMotion_process: incoming frame %dx%d, working size %dx%d", est->inImages[0].width,
                    est->inImages[0].height, est->workingWidth, est->workingHeight);
        return COM_E_INVALID_STATE;
    }
    uint32_t st = BlockMotion_buildPyramid(est, 0);
    if (predictor) {
        const ComImage* s0 = &est->secondImages[0];
        if (s0->format != COM_FMT_UINT8 || s0->width != est->workingWidth || s0->height != est->workingHeight) {
            MODELS_LOGE("BlockMotion_process: the second frame is missing or not at the working size");
            return COM_E_INVALID_STATE;
        }
        st |= BlockMotion_buildPyramid(est, 2);
        st |= BlockMotion_selectFeatures(est, 2);
    }
    if (st) return st;
    // A zero format on the reference level-0 image marks that no reference exists yet. The
    // incoming pyramid then becomes the reference and nothing is estimated.
    if (est->refImages[0].format == 0) {
        ComImage* t = est->inImages;
        est->inImages = est->refImages;
        est->refImages = t;
        st = BlockMotion_selectFeatures(est, 1);
        est->ops.setIdentity(est->finalTransform);
        AffineQ15_setIdentity(&est->result);
        return st;
    }
    // Runs from coarse to fine, carrying the working transform from level to level. previousMotion
    // seeds only the coarsest level.
    for (int32_t level = est->levelCount - 1; level >= 0; --level) {
        st = BlockMotion_estimateLevel(est, level, level == est->levelCount - 1 ? previousMotion : nullptr, predictor);
        if (st) return st;
    }
    // The buffers are not swapped here. acceptNewFrame makes the incoming frame the reference.
    BlockMotion_finish(est);
    return 0;
}

uint32_t BlockMotion_estimateLevel(BlockMotion* est, int32_t level, const void* previous, const void* predictor) {
    if (!est || level < 0 || level >= est->levelCount || !est->refImages || !est->inImages) return COM_E_INVALID_ARG;
    const ComImage* A = &est->refImages[level];
    const ComImage* B = &est->inImages[level];
    if (A->width != B->width || A->height != B->height || A->width < 1 || A->height < 1) return COM_E_INVALID_STATE;
    const int32_t cw = est->cropX1 - est->cropX0, ch = est->cropY1 - est->cropY0;
    if (cw < 1 || ch < 1) return COM_E_INVALID_STATE;
    // sx and sy are level size over crop size in Q15, and map crop coordinates to this level. For
    // example, a 320-wide level over a 960-wide crop gives 10922.
    const int32_t sx = static_cast<int32_t>((static_cast<int64_t>(A->width) << 15) / cw);
    const int32_t sy = static_cast<int32_t>((static_cast<int64_t>(A->height) << 15) / ch);
    const BlockMotionTransformOps& op = est->ops;
    // The coarsest level starts from identity. Finer levels continue from the level above.
    if (level == est->levelCount - 1) {
        op.setIdentity(est->finalTransform);
        op.setIdentity(est->workTransform);
    }
    void* P = nullptr;
    // The predictor is copied into a temporary P, moved to crop coordinates and scaled to this
    // level. The caller's predictor is never changed.
    if (predictor) {
        P = op.alloc(est->heap);
        if (!P) return COM_E_NO_MEMORY;
        op.copy(P, predictor);
        op.recentre(P, est->cropX0, est->cropY0);
        op.rescale(P, sx, sy);
    }
    if (previous) {
        // When this level will use the full search or the cost surface, only the crop centre's
        // displacement under previousMotion seeds a translation. Otherwise the whole previous
        // transform is moved into crop coordinates.
        if (est->features[level] == 0 || est->spread < est->spreadThreshold) {
            const int32_t cx = (est->cropX0 + est->cropX1) >> 1, cy = (est->cropY0 + est->cropY1) >> 1;
            int32_t mx = 0, my = 0;
            op.mapPoint(previous, &mx, &my, cx, cy);
            op.setIdentity(est->workTransform);
            op.translate(est->workTransform, mx - cx, my - cy);
        } else {
            op.copy(est->workTransform, previous);
            op.recentre(est->workTransform, est->cropX0, est->cropY0);
        }
        op.rescale(est->workTransform, sx, sy);
        // The half scale cancels the unconditional doubling that follows, leaving previousMotion
        // exactly at this level's scale.
        op.rescale(est->workTransform, 16384, 16384);
    }
    // Doubles the working transform, taking the estimate from the coarser level to this one.
    op.rescale(est->workTransform, 65536, 65536);
    uint32_t st = 0;
    // Zero features select the full search. A spread at or above the threshold selects the feature
    // fit, and a lower spread selects the cost surface. With the default threshold of 0, any
    // non-negative spread picks the feature fit.
    if (est->features[level] == 0)
        fullSearch(est, level, A, B);
    else if (est->spread >= est->spreadThreshold)
        st = featureFit(est, level, A, B, P);
    else
        st = costSurface(est, level, A, B);
    if (P) op.free(est->heap, P);
    return st;
}

// Swaps the two pyramids, so the old reference buffers receive the next incoming frame. Then
// reference features are selected for the next estimate.
uint32_t BlockMotion_acceptNewFrame(BlockMotion* est) {
    if (!est) return COM_E_INVALID_ARG;
    if (!est->inImages || est->inImages[0].format == 0) return COM_E_INVALID_STATE;
    ComImage* t = est->inImages;
    est->inImages = est->refImages;
    est->refImages = t;
    return BlockMotion_selectFeatures(est, 1);
}

// Scales a copy of the working transform from the working size back to the crop size, then shifts
// it by the crop origin into frame coordinates. For example, a 960-wide crop over a working width
// of 320 gives 98304 (3.0 in Q15). workTransform stays at level-0 scale.
uint32_t BlockMotion_finish(BlockMotion* est) {
    if (!est || !est->finalTransform || !est->workTransform) return COM_E_INVALID_ARG;
    if (est->workingWidth < 1 || est->workingHeight < 1) return COM_E_INVALID_STATE;
    est->ops.copy(est->finalTransform, est->workTransform);
    est->ops.rescale(est->finalTransform,
                     static_cast<int32_t>((static_cast<int64_t>(est->cropX1 - est->cropX0) << 15) / est->workingWidth),
                     static_cast<int32_t>((static_cast<int64_t>(est->cropY1 - est->cropY0) << 15) / est->workingHeight));
    est->ops.recentre(est->finalTransform, -est->cropX0, -est->cropY0);
    // In the row-quad family, result keeps its earlier value.
    if (affineFamily(est)) AffineQ15_copy(&est->result, static_cast<const AffineQ15*>(est->finalTransform));
    return 0;
}

// ---- measures ----

int32_t BlockMotion_getSpread(const BlockMotion* est) {
    // Returns 65535 unless both level-0 images exist at the same size.
    if (!est || !sameLevel0(est->refImages, est->inImages)) return 65535;
    return est->spread;
}

// Sums the level-0 reference weights of the last estimate. It returns 65535 when there is no
// incoming pyramid.
int32_t BlockMotion_getWeightSum(const BlockMotion* est) {
    if (!est || !est->inImages) return 65535;
    if (!est->refLists) return 0;
    int32_t sum = 0;
    for (int32_t i = 0; i < est->refLists[0].count; ++i) sum = wrapAdd(sum, est->refLists[0].data[i].weight);
    return sum;
}

// rect is x0, y0, x1, y1 with exclusive ends, sampled every 4 pixels. Each 4x4 block is split into
// four 2x2 quads, and the absolute quad-sum differences are added then shifted by 4, so the
// maximum is 4080 >> 4 = 255.
int32_t BlockMotion_maxBlockDifference(const BlockMotion* est, const int32_t* rect) {
    // The block mapping reads the working transform as an AffineQ15: other families give 0.
    if (!est || !rect || !est->refImages || !est->inImages || !affineFamily(est) || !est->workTransform) return 0;
    const ComImage* A = &est->refImages[0];
    const ComImage* B = &est->inImages[0];
    if (!A->plane0 || !B->plane0) return 0;
    const AffineQ15* m = static_cast<const AffineQ15*>(est->workTransform);
    int32_t best = 0;
    for (int32_t y = rect[1]; y < rect[3]; y += 4)
        for (int32_t x = rect[0]; x < rect[2]; x += 4) {
            // Maps with the level-0 working transform, adding 16384 (half a pixel in Q15) to
            // round.
            const int32_t X = wrapAdd(wrapAdd(wrapAdd(wrapMul(m->m00, x), wrapMul(m->m01, y)), m->m02), 16384) >> 15;
            const int32_t Y = wrapAdd(wrapAdd(wrapAdd(wrapMul(m->m10, x), wrapMul(m->m11, y)), m->m12), 16384) >> 15;
            // Skips any sample whose 4x4 block, in either frame, would come within 2 pixels of an
            // edge.
            if (x < 2 || x >= A->width - 2 || y < 2 || y >= A->height - 2 || X < 2 || X >= B->width - 2 || Y < 2 ||
                Y >= B->height - 2)
                continue;
            int32_t diff = 0;
            for (int32_t qy = 0; qy < 2; ++qy)
                for (int32_t qx = 0; qx < 2; ++qx) {
                    int32_t sa = 0, sb = 0;
                    for (int32_t j = 0; j < 2; ++j)
                        for (int32_t i = 0; i < 2; ++i) {
                            sa += rowOf(A, y - 2 + 2 * qy + j)[x - 2 + 2 * qx + i];
                            sb += rowOf(B, Y - 2 + 2 * qy + j)[X - 2 + 2 * qx + i];
                        }
                    diff += iabs(sa - sb);
                }
            diff >>= 4;
            if (diff > best) best = diff;
        }
    // Scales by gain/32768, as (gain >> 7) * best >> 8. The default gain 32768 gives 256*best >> 8
    // = best.
    return static_cast<int32_t>((static_cast<int64_t>(est->gain >> 7) * best) >> 8);
}

// Sums four second-difference responses (across rows, across columns, and on the two diagonals)
// over a grid whose step g is close to the root of area/128. The result is 256*max/(min+1).
int32_t BlockMotion_textureAnisotropy(const BlockMotion* est) {
    if (!est || !est->refImages || !est->refImages[0].plane0) return 0;
    const ComImage* A = &est->refImages[0];
    const int32_t w = A->width, h = A->height;
    // At least a 3x3 image is needed.
    if (h - 1 < 2 || w < 3) return 0;
    int64_t area = (static_cast<int64_t>(h - 1) * (w - 1)) >> 7;
    if (area > 0x7FFFFFFF) area = 0x7FFFFFFF;
    // With w and h of at least 3, area here can be 0, so g is kept at least 1.
    const int32_t r = ComMath_isqrt(static_cast<int32_t>(area));
    const int32_t g = r > 1 ? r : 1;
    int64_t sums[4] = {0, 0, 0, 0};
    for (int32_t y = 1; y < h - 1; y += g)
        for (int32_t x = 0; x + 1 < w - 1; x += g) {
            // The 3x3 window centred on (x + 1, y): rows y - 1 .. y + 1, columns x .. x + 2, inside the image.
            int32_t p[3][3];
            for (int32_t j = 0; j < 3; ++j) {
                const uint8_t* row = rowOf(A, y - 1 + j);
                for (int32_t i = 0; i < 3; ++i) p[j][i] = row[x + i];
            }
            const int32_t rowSum[3] = {p[0][0] + p[0][1] + p[0][2], p[1][0] + p[1][1] + p[1][2],
                                       p[2][0] + p[2][1] + p[2][2]};
            const int32_t colSum[3] = {p[0][0] + p[1][0] + p[2][0], p[0][1] + p[1][1] + p[2][1],
                                       p[0][2] + p[1][2] + p[2][2]};
            const int32_t all = rowSum[0] + rowSum[1] + rowSum[2];
            const int32_t mainDiag = p[0][0] + p[1][1] + p[2][2], antiDiag = p[0][2] + p[1][1] + p[2][0];
            const int32_t v[4] = {rowSum[0] + rowSum[2] - 2 * rowSum[1], colSum[0] + colSum[2] - 2 * colSum[1],
                                  (all - mainDiag) - 2 * mainDiag, (all - antiDiag) - 2 * antiDiag};
            // The +1 per sample keeps every sum nonzero. A flat image gives equal sums N, and a
            // result of 256N/(N+1), just under 256.
            for (int k = 0; k < 4; ++k) sums[k] += iabs(v[k]) + 1;
        }
    int64_t lo = sums[0], hi = sums[0];
    for (int k = 1; k < 4; ++k) {
        if (sums[k] < lo) lo = sums[k];
        if (sums[k] > hi) hi = sums[k];
    }
    return clampI32((hi << 8) / (lo + 1));
}

// out is zeroed first, so every failure leaves zeros. The map D holds, per 2x2 block of A, the sum
// of its four absolute differences from B at the mapped position, shifted by 3. That is at most
// 127, and blocks mapped outside B stay 0.
uint32_t BlockMotion_residualStats(const BlockMotion* est, BlockMotionResidual* out) {
    if (!out) return COM_E_INVALID_ARG;
    memset(out, 0, sizeof *out);
    if (!est || !sameLevel0(est->refImages, est->inImages)) return COM_E_INVALID_STATE;
    // The residual mapping reads the working transform as an AffineQ15.
    if (!affineFamily(est) || !est->workTransform) return COM_E_UNSUPPORTED;
    const ComImage* A = &est->refImages[0];
    const ComImage* B = &est->inImages[0];
    const int32_t w = A->width, h = A->height;
    const AffineQ15* m = static_cast<const AffineQ15*>(est->workTransform);
    ComImage D;
    ComImage_construct(&D, est->heap);
    uint32_t st = ComImage_create(&D, w / 2, h / 2, nullptr, COM_FMT_UINT8);
    if (st) {
        ComImage_destroy(&D);
        return st;
    }
    for (int32_t y = 0; y < D.height; ++y) memset(rowOf(&D, y), 0, static_cast<size_t>(D.width));
    for (int32_t y = 0; y < h - 1; y += 2)
        for (int32_t x = 0; x < w - 1; x += 2) {
            const int32_t sX = wrapAdd(wrapAdd(wrapAdd(wrapMul(m->m00, x), wrapMul(m->m01, y)), m->m02), 16386);
            const int32_t sY = wrapAdd(wrapAdd(wrapAdd(wrapMul(m->m10, x), wrapMul(m->m11, y)), m->m12), 16386);
            const int32_t X = sX >> 15, Y = sY >> 15;
            int32_t v = 0;
            // sX >= 0 already implies X >= 0, and both X+1 and Y+1 stay inside B.
            if (sX >= 0 && X < w - 1 && Y >= 0 && Y < h - 1) {
                for (int32_t j = 0; j < 2; ++j)
                    for (int32_t i = 0; i < 2; ++i) v += iabs(rowOf(A, y + j)[x + i] - rowOf(B, Y + j)[X + i]);
                v >>= 3;
            }
            rowOf(&D, y / 2)[x / 2] = static_cast<uint8_t>(v);
        }
    int64_t total = 0;
    for (int32_t y = 0; y < D.height; ++y)
        for (int32_t x = 0; x < D.width; ++x) total += rowOf(&D, y)[x];
    // Mean D value with 8 fractional bits. For example, a total of 40000 over 160x90 gives (250 <<
    // 8) / 90 = 711, about 2.78.
    if (D.width >= 1 && D.height >= 1) out->mean = clampI32(((total / D.width) << 8) / D.height);
    // The maximum is taken over non-overlapping 6x6 tiles, as the largest tile mean times 256. It
    // stays 0 when D is shorter than 6 rows.
    if (D.height - 5 >= 1) {
        int64_t best = 0;
        for (int32_t y = 0; y < D.height - 5; y += 6)
            for (int32_t x = 0; x < D.width - 5; x += 6) {
                int64_t s = 0;
                for (int32_t j = 0; j < 6; ++j)
                    for (int32_t i = 0; i < 6; ++i) s += rowOf(&D, y + j)[x + i];
                if (s > best) best = s;
            }
        out->max = clampI32((best << 8) / 36);
    }
    ComImage_destroy(&D);
    return 0;
}
