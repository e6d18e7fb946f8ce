// Frame slots, the frame scaler and the engine's own reduction kernels.
#include "motion/engine/MotionFrameSlot.h"

#include <string.h>

#include "motion/common/ComStatus.h"

namespace {

// Every reduction is split into eight bands whether it runs on the pool or in order on this
// thread, so the band rectangles never depend on the pool's size.
enum { kBands = 8 };

const ComTaskEntry kPrepareEntry = {MotionCore_prepareJobs, COM_TASK_BODY(MotionCore_prepareBand), 1};

inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Accepts COM_FMT_UINT8 and every format constant from COM_FMT_YUV422_PLANAR through
// COM_FMT_YVU420_SEMIPLANAR, so it depends on the order of those constants.
bool byteLumaFormat(int32_t f) {
    return f == COM_FMT_UINT8 || (f >= COM_FMT_YUV422_PLANAR && f <= COM_FMT_YVU420_SEMIPLANAR);
}

// The rectangle lies inside the source, the destination holds its outputs, and both planes hold
// one byte a pixel.
uint32_t checkReduce(const ComImage* dst, const ComImage* src, int32_t f, const int32_t* r) {
    // The rectangle is {left, top, right, bottom}, with right and bottom exclusive; an empty one
    // passes. For {0, 0, 640, 480} and f 2 the destination needs at least 320 x 240.
    if (!dst || !src || !r) return COM_E_INVALID_ARG;
    if (r[0] < 0 || r[1] < 0 || r[0] > r[2] || r[1] > r[3] || r[2] > src->width || r[3] > src->height)
        return COM_E_INVALID_ARG;
    if (!byteLumaFormat(src->format) || dst->format != COM_FMT_UINT8 || !src->plane0 || !dst->plane0 ||
        dst->width < r[2] / f || dst->height < r[3] / f)
        return COM_E_INVALID_ARG;
    return COM_OK;
}

// Runs the own kernel of factor 2 or 3 in eight bands: on the pool, or in order on this thread.
uint32_t runOwnKernel(ComImage* dst, const ComImage* src, int32_t f, const int32_t* rect, ComWorkerPool* pool) {
    uint32_t st = checkReduce(dst, src, f, rect);
    if (st) return st;
    MotionReduceJob job;
    job.dst = dst;
    job.src = src;
    memcpy(job.rect, rect, sizeof job.rect);
    job.factor = f;
    // Only factors 2 and 3 reach here, so any factor other than 3 takes the 4 x 4 kernel.
    job.kernel = f == 3 ? MotionCore_reduce3 : MotionCore_reduce2;
    // Bit 0 of the pool's flags decides whether the pool is used; otherwise the same eight bands
    // run in index order and their statuses are ORed.
    if (pool && (pool->flags & 1u)) return ComParallelFor(pool, &kPrepareEntry, &job, kBands);
    uint32_t all = 0;
    for (int32_t j = 0; j < kBands; ++j) all |= MotionCore_prepareBand(&job, j, nullptr);
    return all;
}

// One reduction step of method 2 and of the level pyramid.
uint32_t reduceStep(ComImage* dst, const ComImage* src, int32_t f, const int32_t* rect, ComWorkerPool* pool) {
    // Factor 1 is a plain conversion over the rectangle; any other factor goes to the pyramid's
    // down-scaler with the same pool.
    if (f == 2 || f == 3) return runOwnKernel(dst, src, f, rect, pool);
    if (f == 1) return ComImage_convert(dst, src, rect, 1);
    return ImagePyramid_downscale(dst, src, f, rect, pool);
}

// Keeps the first failing status in *first; the array pointer is cleared only when the heap frees
// it, and the level count is left unchanged.
void destroyLevels(MotionFrameSlot* s, uint32_t* first) {
    if (!s->levelImages) return;
    for (int32_t l = 0; l < s->levels; ++l) {
        uint32_t st = ComImage_destroy(&s->levelImages[l]);
        if (st && !*first) *first = st;
    }
    if (ComHeap_free(s->heap, s->levelImages) == 0) s->levelImages = nullptr;
}

}  // namespace

// Output (x, y) weighs source rows 2y-1 to 2y+2 and columns 2x-1 to 2x+2, clamped at the edges.
// Outer rows weigh 6, 14, 14, 6 and inner rows 14, 30, 30, 14, so the weights total 2 x 40 + 2 x
// 88 = 256, and (sum + 128) >> 8 is a rounded mean that never exceeds 255.
uint32_t MotionCore_reduce2(ComImage* dst, const ComImage* src, const int32_t* r) {
    static const int32_t wRow[4] = {6, 14, 14, 6};
    static const int32_t wMid[4] = {14, 30, 30, 14};
    const int32_t H = src->height, W = src->width;
    const int32_t xFirst = r[0] / 2, xEnd = r[2] / 2, yFirst = r[1] / 2, yEnd = r[3] / 2;
    // Columns stop at 2 * dst width - 1, or at the last source column if that is smaller.
    int32_t colMax = 2 * dst->width - 1;
    if (colMax > W - 1) colMax = W - 1;
    for (int32_t y = yFirst; y < yEnd; ++y) {
        const uint8_t* rows[4];
        for (int t = 0; t < 4; ++t)
            rows[t] = src->plane0 + static_cast<int64_t>(clampI(2 * y - 1 + t, 0, H - 1)) * src->stride0;
        uint8_t* out = dst->plane0 + static_cast<int64_t>(y) * dst->stride0;
        for (int32_t x = xFirst; x < xEnd; ++x) {
            int32_t cols[4];
            for (int t = 0; t < 4; ++t) cols[t] = clampI(2 * x - 1 + t, 0, colMax);
            // At the band's first column the left tap moves from 2x-1 to 2x: for xFirst 5 the
            // columns are 10, 10, 11, 12, not 9, 10, 11, 12.
            if (x == xFirst) cols[0] = clampI(2 * x, 0, colMax);
            int32_t sum = 0;
            for (int t = 0; t < 4; ++t) {
                const int32_t* w = (t == 0 || t == 3) ? wRow : wMid;
                for (int u = 0; u < 4; ++u) sum += w[u] * rows[t][cols[u]];
            }
            out[x] = static_cast<uint8_t>((sum + 128) >> 8);
        }
    }
    return 0;
}

// The weights' row sums are 15, 32, 52, 58, 52, 32, 15, totalling 256. The window is centred on
// 3y+1, the middle of source rows 3y to 3y+2. Because r / 3 truncates, a right edge of 640 yields
// 213 columns.
uint32_t MotionCore_reduce3(ComImage* dst, const ComImage* src, const int32_t* r) {
    static const int32_t w[7][7] = {{1, 2, 3, 3, 3, 2, 1},     {2, 4, 6, 8, 6, 4, 2},     {3, 6, 11, 12, 11, 6, 3},
                                    {3, 8, 12, 12, 12, 8, 3},  {3, 6, 11, 12, 11, 6, 3},  {2, 4, 6, 8, 6, 4, 2},
                                    {1, 2, 3, 3, 3, 2, 1}};
    const int32_t H = src->height, W = src->width;
    const int32_t xFirst = r[0] / 3, xEnd = r[2] / 3, yFirst = r[1] / 3, yEnd = r[3] / 3;
    for (int32_t y = yFirst; y < yEnd; ++y) {
        const uint8_t* rows[7];
        for (int t = 0; t < 7; ++t)
            rows[t] = src->plane0 + static_cast<int64_t>(clampI(3 * y - 2 + t, 0, H - 1)) * src->stride0;
        uint8_t* out = dst->plane0 + static_cast<int64_t>(y) * dst->stride0;
        for (int32_t x = xFirst; x < xEnd; ++x) {
            // The first output column takes the window shifted right by two; the last columns take
            // taps beyond the source from its last column.
            int32_t left = x == xFirst ? 3 * x : 3 * x - 2;
            int32_t sum = 0;
            for (int t = 0; t < 7; ++t)
                for (int u = 0; u < 7; ++u) sum += w[t][u] * rows[t][clampI(left + u, 0, W - 1)];
            out[x] = static_cast<uint8_t>((sum + 128) >> 8);
        }
    }
    return 0;
}

// Indices outside 0 to 7 are ignored with status 0; each valid index gets its band from the shared
// job rectangle and factor, which it only reads.
uint32_t MotionCore_prepareBand(void* arg, int32_t index, const ComJobContext* ctx) {
    (void)ctx;
    const MotionReduceJob* job = static_cast<const MotionReduceJob*>(arg);
    if (index < 0 || index >= kBands) return 0;
    int32_t band[4];
    ImagePyramid_bandRect(job->rect, job->factor, index, kBands, band);
    return job->kernel(job->dst, job->src, band);
}

uint32_t MotionCore_prepareJobs(const ComJobContext* ctx, void* job, int32_t* counter, int32_t end, uint32_t cpuMask,
                                uint32_t* bound) {
    return ComTask_runIndices(ctx, job, counter, end, cpuMask, bound, MotionCore_prepareBand);
}

uint32_t MotionCore_downscaleLevel(ComImage* dst, const ComImage* src, int32_t factor, const int32_t* rect,
                                   ComWorkerPool* pool) {
    // Without a pool the level is reduced by the down-scaler's own rule (for factor 2 the 2 x 2
    // mean) on this thread; with one, factors 2 and 3 run the engine's kernels in bands, whose
    // result does not depend on the pool's size.
    if (!pool) return ImagePyramid_downscaleBands(dst, src, factor, rect, nullptr);
    return reduceStep(dst, src, factor, rect, pool);
}

uint32_t MotionFrameScaler_getBufferSize(int32_t W, int32_t H, int32_t scale) {
    return ImagePyramid_getBufferSize(W, H, scale);
}

uint32_t MotionFrameScaler_levelCount(int32_t* out, int32_t n) { return ImagePyramid_roundScale(out, n); }

uint32_t MotionFrameScaler_construct(MotionFrameScaler* s, ComHeap* heap) {
    if (!s || !heap) return COM_E_INVALID_ARG;
    // Zeroing leaves method 0, scale 0 and no pool until they are set; scale 0 makes
    // MotionFrameSlot_checkInput refuse input before create.
    memset(s, 0, sizeof *s);
    s->heap = heap;
    return ImagePyramid_construct(&s->pyramid, heap);
}

uint32_t MotionFrameScaler_destroy(MotionFrameScaler* s) {
    if (!s) return COM_E_INVALID_ARG;
    return ImagePyramid_destroy(&s->pyramid);
}

uint32_t MotionFrameScaler_setPool(MotionFrameScaler* s, ComWorkerPool* pool) {
    if (!s) return COM_E_INVALID_ARG;
    s->pool = pool;
    return ImagePyramid_setPool(&s->pyramid, pool);
}

uint32_t MotionFrameScaler_setMethod(MotionFrameScaler* s, int32_t method) {
    if (!s) return COM_E_INVALID_ARG;
    s->method = method;
    return 0;
}

uint32_t MotionFrameScaler_create(MotionFrameScaler* s, int32_t W, int32_t H, int32_t scale) {
    if (!s || scale < 1) return COM_E_INVALID_ARG;
    // The crop is the largest multiple of 2 * scale not above the frame: W 1006 and scale 4 give
    // 251, cleared to 250, then 1000, so cropWidth / scale is always even.
    s->cropWidth = ((W / scale) & ~1) * scale;
    s->cropHeight = ((H / scale) & ~1) * scale;
    s->scale = scale;
    ImagePyramid_setChained(&s->pyramid, 1);
    return ImagePyramid_create(&s->pyramid, s->cropWidth, s->cropHeight, scale);
}

namespace {

// The reduction covers an even number of working columns and rows; a working size one larger
// (an odd frame width or height divided by the scale) leaves the last column or row to fill. It
// takes the last reduced column or row, as the reduction kernels replicate their edges.
void replicateUncropped(ComImage* dst, const MotionFrameScaler* s) {
    if (s->scale < 1 || dst->format != COM_FMT_UINT8 || !dst->plane0) return;
    const int32_t cw = s->cropWidth / s->scale, ch = s->cropHeight / s->scale;
    if (cw < 1 || ch < 1 || cw > dst->width || ch > dst->height) return;
    // Columns are filled before rows, so the rows copied below carry their filled right edge. A
    // destination 251 wide with cw 250 gets column 249 copied into column 250.
    for (int32_t y = 0; y < ch && cw < dst->width; ++y) {
        uint8_t* row = dst->plane0 + static_cast<size_t>(y) * static_cast<size_t>(dst->stride0);
        memset(row + cw, row[cw - 1], static_cast<size_t>(dst->width - cw));
    }
    const uint8_t* last = dst->plane0 + static_cast<size_t>(ch - 1) * static_cast<size_t>(dst->stride0);
    for (int32_t y = ch; y < dst->height; ++y)
        memcpy(dst->plane0 + static_cast<size_t>(y) * static_cast<size_t>(dst->stride0), last,
               static_cast<size_t>(dst->width));
}

// Method 1 builds the pyramid straight into dst, method 2 chains the pyramid's stages through
// reduceStep, and any other method reduces the crop by the whole scale in one step.
uint32_t reduceToWork(MotionFrameScaler* s, ComImage* dst, const ComImage* src) {
    int32_t rect[4] = {0, 0, s->cropWidth, s->cropHeight};
    if (s->method == 1) return ImagePyramid_build(&s->pyramid, dst, src);
    if (s->method != 2) return ImagePyramid_downscale(dst, src, s->scale, rect, s->pool);
    const ImagePyramid* p = &s->pyramid;
    if (p->stageCount < 1) return COM_E_INVALID_STATE;
    const ComImage* cur = src;
    // Stages run from the last down to 1, each into its own pyramid slot, written through the
    // const view p. The rectangle shrinks by each factor, so {0, 0, 1200, 720} after factor 2 is
    // {0, 0, 600, 360}. Stage 0 writes dst.
    for (int32_t i = p->stageCount - 1; i >= 1; --i) {
        ComImage* next = const_cast<ComImage*>(&p->slots[i]);
        uint32_t st = reduceStep(next, cur, p->factors[i], rect, s->pool);
        if (st) return st;
        for (int k = 0; k < 4; ++k) rect[k] /= p->factors[i];
        cur = next;
    }
    return reduceStep(dst, cur, p->factors[0], rect, s->pool);
}

}  // namespace

uint32_t MotionCore_prepareFrame(MotionFrameScaler* s, ComImage* dst, const ComImage* src) {
    if (!s || !dst || !src) return COM_E_INVALID_ARG;
    const uint32_t st = reduceToWork(s, dst, src);
    if (!st) replicateUncropped(dst, s);
    return st;
}

uint32_t MotionFrameSlot_getBufferSize(int32_t W, int32_t H, int32_t scale, int32_t w, int32_t h, int32_t levels) {
    // Sums in 64 bits: the work image, one ComImage header per level, 2048 bytes of slack, each
    // level, then the pyramid.
    uint64_t total = ComImage_layoutInfo(w, h, COM_FMT_UINT8, 0) + static_cast<uint64_t>(levels > 0 ? levels : 0) * sizeof(ComImage) + 2048u;
    int32_t lw = w, lh = h;
    for (int32_t l = 0; l < levels; ++l) {
        total += ComImage_layoutInfo(lw, lh, COM_FMT_UINT8, 0);
        // Same as the halving in MotionFrameSlot_create: (lw >> 2) * 2 equals (lw >> 1) & ~1, so
        // 642 gives 320, then 160.
        lw = (lw >> 2) * 2;
        lh = (lh >> 2) * 2;
    }
    uint32_t py = ImagePyramid_getBufferSize(W, H, scale);
    // 0xFFFFFFFF is the failure value: a failed pyramid size passes through, and any total above
    // 0xFFFFFFFE saturates to it.
    if (py == 0xFFFFFFFFu) return 0xFFFFFFFFu;
    total += py;
    return total > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

uint32_t MotionFrameSlot_construct(MotionFrameSlot* slot, ComHeap* heap) {
    if (!slot || !heap) return COM_E_INVALID_ARG;
    memset(slot, 0, sizeof *slot);
    slot->heap = heap;
    uint32_t st = ComImage_construct(&slot->work, heap);
    // The scaler is built only if the work image was; levelImages stays null, so destroying the
    // slot frees no levels.
    if (!st) st = MotionFrameScaler_construct(&slot->scaler, heap);
    return st;
}

uint32_t MotionFrameSlot_destroy(MotionFrameSlot* slot) {
    if (!slot) return COM_E_INVALID_ARG;
    uint32_t first = 0;
    destroyLevels(slot, &first);
    uint32_t st = ComImage_destroy(&slot->work);
    if (st && !first) first = st;
    st = MotionFrameScaler_destroy(&slot->scaler);
    if (st && !first) first = st;
    return first;
}

uint32_t MotionFrameSlot_setPool(MotionFrameSlot* slot, ComWorkerPool* pool) {
    if (!slot) return COM_E_INVALID_ARG;
    slot->pool = pool;
    return MotionFrameScaler_setPool(&slot->scaler, pool);
}

uint32_t MotionFrameSlot_setDownscaleMethod(MotionFrameSlot* slot, int32_t method) {
    if (!slot) return COM_E_INVALID_ARG;
    slot->downscaleMethod = method;
    return MotionFrameScaler_setMethod(&slot->scaler, method);
}

uint32_t MotionFrameSlot_create(MotionFrameSlot* slot, int32_t W, int32_t H, int32_t scale, int32_t w, int32_t h,
                                int32_t levels) {
    if (!slot || levels < 0 || w < 0 || h < 0) return COM_E_INVALID_ARG;
    uint32_t first = 0;
    destroyLevels(slot, &first);
    if (first) return first;
    slot->width = w;
    slot->height = h;
    // levels counts only constructed images and rises before ComImage_create, so destroyLevels
    // reaches every constructed entry, including one whose create failed, and never an
    // unconstructed one.
    slot->levels = 0;
    slot->levelImages = static_cast<ComImage*>(ComHeap_alloc(slot->heap, static_cast<uint32_t>(levels) * sizeof(ComImage)));
    if (!slot->levelImages) return COM_E_NO_MEMORY;
    int32_t lw = w, lh = h;
    for (int32_t l = 0; l < levels; ++l) {
        uint32_t st = ComImage_construct(&slot->levelImages[l], slot->heap);
        slot->levels = l + 1;
        if (!st) st = ComImage_create(&slot->levelImages[l], lw, lh, nullptr, COM_FMT_UINT8);
        if (st) return st;
        // Each level halves the previous one and rounds down to even: 642 x 481 gives 320 x 240,
        // then 160 x 120.
        lw = (lw >> 1) & ~1;
        lh = (lh >> 1) & ~1;
    }
    uint32_t st = ComImage_destroy(&slot->work);
    if (!st) st = ComImage_construct(&slot->work, slot->heap);
    if (!st) st = ComImage_create(&slot->work, w, h, nullptr, COM_FMT_UINT8);
    if (st) return st;
    return MotionFrameScaler_create(&slot->scaler, W, H, scale);
}

uint32_t MotionFrameSlot_checkInput(const MotionFrameSlot* slot, const ComImage* input) {
    if (!slot || !input) return COM_E_INVALID_ARG;
    const MotionFrameScaler* s = &slot->scaler;
    if (s->scale < 1) return COM_E_INVALID_ARG;
    // Scale 1 is a conversion, which decides for itself which formats it reads. Any larger scale
    // makes the first reduction step of every method one by 2 or more (the whole scale, or a prime
    // factor of it), which reads plane 0 of the input directly.
    if (s->scale == 1) return COM_OK;
    if (!byteLumaFormat(input->format) || !input->plane0 || s->cropWidth > input->width ||
        s->cropHeight > input->height)
        return COM_E_INVALID_ARG;
    return COM_OK;
}

uint32_t MotionFrameSlot_loadInput(MotionFrameSlot* slot, const ComImage* input) {
    if (!slot) return COM_E_INVALID_ARG;
    // A null input keeps the current work image; either way level 0 is refreshed from work, which
    // needs at least one level.
    if (input) {
        uint32_t st = MotionFrameSlot_checkInput(slot, input);
        if (!st) st = MotionCore_prepareFrame(&slot->scaler, &slot->work, input);
        if (st) return st;
    }
    if (slot->levels < 1) return COM_E_INVALID_STATE;
    return ComImage_copy(&slot->levelImages[0], &slot->work);
}

uint32_t MotionFrameSlot_copyFrom(MotionFrameSlot* slot, const ComImage* work) {
    if (!slot) return COM_E_INVALID_ARG;
    if (work) {
        uint32_t st = ComImage_copy(&slot->work, work);
        if (st) return st;
    }
    if (slot->levels < 1) return COM_E_INVALID_STATE;
    return ComImage_copy(&slot->levelImages[0], &slot->work);
}

uint32_t MotionCore_buildLevelImages(MotionFrameSlot* slot) {
    if (!slot) return COM_E_INVALID_ARG;
    // Level 0 must be loaded first: each later level is reduced by 2 from the one above over twice
    // its own size, so 160 x 120 reads 320 x 240. Methods below 2 use the pyramid's down-scaler;
    // the others use MotionCore_downscaleLevel.
    for (int32_t l = 1; l < slot->levels; ++l) {
        ComImage* dst = &slot->levelImages[l];
        const ComImage* src = &slot->levelImages[l - 1];
        int32_t rect[4] = {0, 0, 2 * dst->width, 2 * dst->height};
        uint32_t st = slot->downscaleMethod < 2 ? ImagePyramid_downscale(dst, src, 2, rect, slot->pool)
                                                : MotionCore_downscaleLevel(dst, src, 2, rect, slot->pool);
        if (st) return st;
    }
    return 0;
}

uint32_t MotionFrameSlot_resizeLike(MotionFrameSlot* slot, const MotionFrameSlot* other) {
    if (!slot || !other) return COM_E_INVALID_ARG;
    if (!slot->heap) return COM_E_INVALID_STATE;
    // The slot is recreated only when size or level count differs. Passing the other's crop as the
    // frame size yields the same crop, because it is already a multiple of 2 * scale; a scale
    // below 1 becomes 1.
    if (slot->width != other->width || slot->height != other->height || slot->levels != other->levels) {
        uint32_t st = MotionFrameSlot_create(slot, other->scaler.cropWidth, other->scaler.cropHeight,
                                             other->scaler.scale > 0 ? other->scaler.scale : 1, other->width,
                                             other->height, other->levels);
        if (st) return st;
    }
    for (int32_t l = 0; l < slot->levels; ++l) {
        uint32_t st = ComImage_copy(&slot->levelImages[l], &other->levelImages[l]);
        if (st) return st;
    }
    return 0;
}

uint32_t MotionFrameSlot_swapLevels(MotionFrameSlot* a, MotionFrameSlot* b) {
    if (!a || !b) return COM_E_INVALID_ARG;
    // Only the level arrays change hands; width, height, levels, work and scaler stay with each
    // slot, so the counts fit the swapped arrays only when both slots match.
    ComImage* t = a->levelImages;
    a->levelImages = b->levelImages;
    b->levelImages = t;
    return 0;
}
