// Global-motion estimator: records, configuration, buffer sizing and start.
#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/models/Gme.h"
#include "motion/models/ModelsLog.h"

namespace {

const double kPi = 3.141592653589793;

// Heap block of a request: payload plus the 8-byte tag, rounded up to 16 bytes.
uint32_t blk(uint64_t n) { return static_cast<uint32_t>((n + 23u) & ~static_cast<uint64_t>(15)); }

// The pool the frames run their jobs on: the given one while it has a worker and runs, else none
// (every job then runs on the calling thread).
ComWorkerPool* framePool(ComWorkerPool* pool) {
    return pool && ComWorkerPool_getWorkerCount(pool) >= 1 && (pool->flags & 1u) ? pool : nullptr;
}

// Frees p and sets it to null only when the heap reports success, so a later release finds nothing
// to free twice. On failure p is kept for a retry, and the first failure is recorded in *st
// without overwriting an earlier one. A null p does nothing.
template <typename T>
void freePtr(ComHeap* heap, T*& p, uint32_t* st) {
    if (!p) return;
    const uint32_t s = ComHeap_free(heap, p);
    if (s == 0) p = nullptr;
    else if (*st == 0) *st = s;
}

}  // namespace

// Stores the value and always reports success. p must point to writable storage.
uint32_t ComStoreU32(uint32_t* p, uint32_t value) {
    *p = value;
    return 0;
}

// ---- feature lists ----

uint32_t GmeFeatureList_init(GmeFeatureList* list, int32_t capacity, ComHeap* heap) {
    // A capacity of 0 is accepted and leaves data null; any append to such a list is then refused,
    // because count is already at capacity.
    if (!list || capacity < 0) return COM_E_INVALID_ARG;
    list->heap = heap;
    list->count = 0;
    list->capacity = capacity;
    list->data = nullptr;
    if (capacity >= 1) {
        const uint64_t bytes = static_cast<uint64_t>(capacity) * sizeof(GmeFeature);
        // ComHeap_alloc takes a 32-bit size, so a request above 32 bits is treated as a failed
        // allocation instead of being truncated.
        list->data = bytes <= 0xFFFFFFFFull ? static_cast<GmeFeature*>(ComHeap_alloc(heap, static_cast<uint32_t>(bytes)))
                                            : nullptr;
        if (!list->data) {
            // Resetting capacity with data null keeps the record consistent: appends are refused
            // and release has nothing to free.
            list->capacity = 0;
            return COM_E_NO_MEMORY;
        }
        memset(list->data, 0, static_cast<size_t>(bytes));
    }
    return 0;
}

uint32_t GmeFeatureList_release(GmeFeatureList* list) {
    if (!list) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    freePtr(list->heap, list->data, &st);
    // Count and capacity are cleared only if the buffer was actually freed. After a failed free
    // the list stays usable and a later release can try again.
    if (!list->data) {
        list->count = 0;
        list->capacity = 0;
    }
    return st;
}

uint32_t GmeFeatureList_clear(GmeFeatureList* list) {
    if (!list) return COM_E_INVALID_ARG;
    // Data and capacity are kept, so the list can be refilled without allocating.
    list->count = 0;
    return 0;
}

uint32_t GmeFeatureList_append(GmeFeatureList* list, const GmeFeature* entry) {
    if (!list || !entry) return COM_E_INVALID_ARG;
    // A full list is refused with COM_E_INVALID_STATE; it is never grown.
    if (list->count >= list->capacity) return COM_E_INVALID_STATE;
    list->data[list->count++] = *entry;
    // Unlike the other calls, success here returns the new count (1 after the first append), not
    // 0.
    return static_cast<uint32_t>(list->count);
}

uint32_t GmeFeatureList_copy(GmeFeatureList* dst, const GmeFeatureList* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // The destination must have room; a smaller one is refused instead of overrun.
    if (src->count > dst->capacity) return COM_E_INVALID_STATE;
    // memmove tolerates overlapping buffers, including a list copied onto itself.
    if (src->count > 0) memmove(dst->data, src->data, sizeof(GmeFeature) * static_cast<size_t>(src->count));
    dst->count = src->count;
    return 0;
}

// ---- per-level templates and the tracking scratch ----

uint32_t GmeLevelTemplates_construct(GmeLevelTemplates* t, ComHeap* heap) {
    if (!t) return COM_E_INVALID_ARG;
    // Zeroing leaves templates null and count 0, so a release before setup does nothing.
    memset(t, 0, sizeof *t);
    t->heap = heap;
    return 0;
}

uint32_t GmeLevelTemplates_release(GmeLevelTemplates* t) {
    if (!t) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    if (t->templates) {
        // Each template's pixel and gradient buffers are freed before the array that holds their
        // pointers.
        for (int32_t i = 0; i < t->count; ++i) {
            GmeTemplate* p = &t->templates[i];
            freePtr(t->heap, p->pixels, &st);
            freePtr(t->heap, p->gx, &st);
            freePtr(t->heap, p->gy, &st);
        }
        freePtr(t->heap, t->templates, &st);
    }
    // Count is cleared only if the array itself was freed, so a failed free can be retried over
    // the same templates.
    if (!t->templates) t->count = 0;
    return st;
}

uint32_t GmeLevelTemplates_setup(GmeLevelTemplates* t, const GmeConfig* config) {
    if (!t || !config) return COM_E_INVALID_ARG;
    // Releasing first lets setup run again on a restart without leaking the previous templates.
    uint32_t st = GmeLevelTemplates_release(t);
    if (st) return st;
    t->config = config;
    const int32_t n = static_cast<int32_t>(config->featureCount);
    // featureCount is unsigned, so a value above INT32_MAX turns negative in the cast and is
    // refused here.
    if (n < 0) return COM_E_INVALID_ARG;
    // Zero features leaves the array null and count 0, which release and the checkpoint both
    // handle as empty.
    if (n == 0) return 0;
    const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(GmeTemplate);
    t->templates = bytes <= 0xFFFFFFFFull ? static_cast<GmeTemplate*>(ComHeap_alloc(t->heap, static_cast<uint32_t>(bytes)))
                                          : nullptr;
    if (!t->templates) return COM_E_NO_MEMORY;
    memset(t->templates, 0, static_cast<size_t>(bytes));
    // Count is set before the buffers are allocated, so release also covers a template whose
    // allocations failed part-way.
    t->count = n;
    // Sizes for the pixel buffer and the two int16 gradient buffers. For radius 3, side is 7, so
    // the pixels take 49+15=64 bytes and each gradient takes 128 bytes; radius 2 gives 40 and 80.
    const int32_t side = 2 * config->templateRadius + 1, cells = side * side + 15;
    for (int32_t i = 0; i < n; ++i) {
        GmeTemplate* p = &t->templates[i];
        p->heap = t->heap;
        p->config = config;
        p->radius = config->templateRadius;
        p->pixels = static_cast<uint8_t*>(ComHeap_alloc(t->heap, static_cast<uint32_t>(cells)));
        p->gx = static_cast<int16_t*>(ComHeap_alloc(t->heap, static_cast<uint32_t>(2 * cells)));
        p->gy = static_cast<int16_t*>(ComHeap_alloc(t->heap, static_cast<uint32_t>(2 * cells)));
        // A failed template is marked and the loop goes on. freePtr skips null pointers, so a
        // later release frees whatever did get allocated.
        if (!p->pixels || !p->gx || !p->gy) {
            st |= COM_E_NO_MEMORY;
            continue;
        }
        memset(p->pixels, 0, static_cast<size_t>(cells));
        memset(p->gx, 0, static_cast<size_t>(2 * cells));
        memset(p->gy, 0, static_cast<size_t>(2 * cells));
    }
    return st;
}

uint32_t GmeTrackScratch_construct(GmeTrackScratch* s, ComHeap* heap) {
    if (!s) return COM_E_INVALID_ARG;
    memset(s, 0, sizeof *s);
    s->heap = heap;
    return 0;
}

uint32_t GmeTrackScratch_release(GmeTrackScratch* s) {
    if (!s) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    freePtr(s->heap, s->region, &st);
    freePtr(s->heap, s->integral, &st);
    freePtr(s->heap, s->meanTable, &st);
    return st;
}

uint32_t GmeTrackScratch_setup(GmeTrackScratch* s, const GmeConfig* config) {
    if (!s || !config) return COM_E_INVALID_ARG;
    // Releasing first makes setup repeatable on a restart.
    uint32_t st = GmeTrackScratch_release(s);
    if (st) return st;
    s->config = config;
    // R is the half-side of the region the search scans: the search radius plus the template
    // radius. With both at 3, R is 6, the region takes 13*13+15=184 bytes and the uint16 integral,
    // one row and column larger, takes 2*14*14+30=422 bytes.
    const int32_t sr = config->searchRadius, t = config->templateRadius, R = sr + t;
    s->searchRadius = sr;
    s->templateRadius = t;
    const int32_t regionBytes = (2 * R + 1) * (2 * R + 1) + 15;
    const int32_t integralBytes = 2 * (2 * R + 2) * (2 * R + 2) + 30;
    // The OR with 15 sets the low four bits of the table's element count before it is doubled to
    // bytes.
    const int32_t tableBytes = 2 * ((GmeTrack_meanTableStride(sr) * (2 * sr + 1)) | 15);
    s->region = static_cast<uint8_t*>(ComHeap_alloc(s->heap, static_cast<uint32_t>(regionBytes)));
    s->integral = static_cast<uint16_t*>(ComHeap_alloc(s->heap, static_cast<uint32_t>(integralBytes)));
    s->meanTable = static_cast<int16_t*>(ComHeap_alloc(s->heap, static_cast<uint32_t>(tableBytes)));
    // On failure, the buffers already allocated stay in the record; the next release or setup
    // frees them.
    if (!s->region || !s->integral || !s->meanTable) return COM_E_NO_MEMORY;
    memset(s->region, 0, static_cast<size_t>(regionBytes));
    memset(s->integral, 0, static_cast<size_t>(integralBytes));
    memset(s->meanTable, 0, static_cast<size_t>(tableBytes));
    // The kernels are picked by template radius: radius 3 takes the 7-wide ones and radius 2 the
    // 5-wide ones. Any other radius is refused, after the buffers were already allocated.
    if (t == 3) {
        s->sad = GmeTrack_sad7;
        s->meanTableKernel = GmeTrack_meanTable7;
        s->refine = GmeTrack_refine7;
    } else if (t == 2) {
        s->sad = GmeTrack_sad5;
        s->meanTableKernel = GmeTrack_meanTable5;
        s->refine = GmeTrack_refine5;
    } else {
        return COM_E_UNSUPPORTED;
    }
    return 0;
}

// ---- frames ----

uint32_t GmeFrame_construct(GmeFrame* frame, ComHeap* heap) {
    if (!frame) return COM_E_INVALID_ARG;
    memset(frame, 0, sizeof *frame);
    frame->heap = heap;
    frame->coarseRadiusFraction = 8192;
    frame->coarseFailThreshold = 1 << 30;
    // Both constructor statuses are ORed, so a failure in either shows as nonzero.
    uint32_t st = GmeTrackScratch_construct(&frame->scratch, heap);
    st |= ImagePyramid_construct(&frame->pyramid, heap);
    return st;
}

uint32_t GmeLevels_create(ComHeap* heap, const GmeConfig* config, int32_t width, int32_t height, ComImage** out) {
    // A scale of 0 is refused because the level sizes divide by it.
    if (!heap || !config || !out || config->scale == 0) return COM_E_INVALID_ARG;
    const int32_t L = config->levelCount;
    *out = nullptr;
    if (L < 1) return COM_E_INVALID_ARG;
    ComImage* levels = static_cast<ComImage*>(ComHeap_alloc(heap, static_cast<uint32_t>(sizeof(ComImage) * L)));
    if (!levels) return COM_E_NO_MEMORY;
    memset(levels, 0, sizeof(ComImage) * L);
    *out = levels;
    // Level 0 is the frame divided by scale; each further level is (size-2)>>1. For 640x480 at
    // scale 1, that gives 640x480, 319x239, 158x118 and 78x58. Sizes that drop below 0 are created
    // as 0.
    int32_t w = width / config->scale, h = height / config->scale;
    for (int32_t l = 0; l < L; ++l) {
        uint32_t st = ComImage_construct(&levels[l], heap);
        if (!st) st = ComImage_create(&levels[l], w > 0 ? w : 0, h > 0 ? h : 0, nullptr, COM_FMT_UINT8);
        if (st) return st;
        w = (w - 2) >> 1;
        h = (h - 2) >> 1;
    }
    return 0;
}

uint32_t GmeLevels_destroy(ComHeap* heap, int32_t levelCount, ComImage** levels) {
    if (!levels) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    // An array that was never created is nothing to destroy.
    if (!*levels) return 0;
    // levelCount must match the number of images GmeLevels_create made for this array.
    for (int32_t l = 0; l < levelCount; ++l) {
        const uint32_t s = ComImage_destroy(&(*levels)[l]);
        if (s && !st) st = s;
    }
    freePtr(heap, *levels, &st);
    return st;
}

uint32_t GmeFrame_release(GmeFrame* frame) {
    if (!frame) return COM_E_INVALID_ARG;
    // This relies on levelCount still holding the count the images and lists were made with; it is
    // zeroed only at the end.
    uint32_t st = GmeLevels_destroy(frame->heap, frame->levelCount, &frame->levels);
    if (frame->lists) {
        for (int32_t l = 0; l < frame->levelCount; ++l) {
            const uint32_t s = GmeFeatureList_release(&frame->lists[l]);
            if (s && !st) st = s;
        }
        freePtr(frame->heap, frame->lists, &st);
    }
    const uint32_t s = GmeTrackScratch_release(&frame->scratch);
    if (s && !st) st = s;
    frame->levelCount = 0;
    return st;
}

uint32_t GmeFrame_destroy(GmeFrame* frame) {
    if (!frame) return COM_E_INVALID_ARG;
    const uint32_t st = GmeFrame_release(frame);
    // Release keeps the pyramid so setup can recreate it; destroy also tears the pyramid down.
    return st | ImagePyramid_destroy(&frame->pyramid);
}

uint32_t GmeFrame_setup(GmeFrame* frame, int32_t width, int32_t height, const GmeConfig* config) {
    if (!frame || !config) return COM_E_INVALID_ARG;
    // The frame keeps a pointer to the configuration, not a copy, so later changes to it are seen
    // by this frame.
    frame->config = config;
    uint32_t st = GmeFrame_release(frame);
    if (st) return st;
    frame->width = width;
    frame->height = height;
    const int32_t L = config->levelCount;
    st = GmeTrackScratch_setup(&frame->scratch, config);
    if (st) return st;
    // The pool must be set before the pyramid is created.
    ImagePyramid_setPool(&frame->pyramid, frame->pool);
    ImagePyramid_setChained(&frame->pyramid, 0);
    st = ImagePyramid_create(&frame->pyramid, width, height, config->scale);
    if (st) return st;
    frame->lists =
        static_cast<GmeFeatureList*>(ComHeap_alloc(frame->heap, static_cast<uint32_t>(sizeof(GmeFeatureList) * L)));
    if (!frame->lists) return COM_E_NO_MEMORY;
    memset(frame->lists, 0, sizeof(GmeFeatureList) * L);
    // levelCount is set as soon as the lists exist, so a failure below is still cleaned up by
    // GmeFrame_release.
    frame->levelCount = L;
    st = GmeLevels_create(frame->heap, config, width, height, &frame->levels);
    // Lists are initialised only while every step so far has succeeded; each holds up to
    // featureCount features.
    for (int32_t l = 0; l < L && !st; ++l)
        st = GmeFeatureList_init(&frame->lists[l], static_cast<int32_t>(config->featureCount), frame->heap);
    if (st) return st;
    frame->status = 0;
    return 0;
}

// ---- estimator record ----

uint32_t Gme_construct(GmeContext* gme, ComHeap* heap) {
    if (!gme || !heap) return COM_E_INVALID_ARG;
    // Zeroing leaves every pointer null and every count 0, so Gme_release on an unstarted context
    // frees nothing.
    memset(gme, 0, sizeof *gme);
    gme->heap = heap;
    GmeConfig& c = gme->config;
    c.modelCode = 8;
    c.scale = 1;
    // A level count below 1 means Gme_start counts the levels itself from the frame size and
    // minLevelArea.
    c.levelCount = -1;
    c.searchRadius = 3;
    c.templateRadius = 3;
    c.responseWindow = 4;
    c.fixedReference = 1;
    // This matches the spread setter, which truncates v*32768: 0.6*32768=19660.8 gives 19660.
    c.spreadThreshold = 19660;
    // This is the inlier setter's square for a distance of 3: (3*32768)^2 = 9*2^30.
    c.inlierDistance2 = 9ull << 30;
    c.minLevelArea = 600;
    c.featureCount = 256;
    c.advanceInterval = 1;
    c.coarseSearch = 1;
    c.tileSplitting = 0;
    c.subpixelRefine = 1;
    c.plainSad = 0;
    c.boxDownscale = 0;
    c.focalMode = 0;
    // The field of view is held in radians; π/3 is what the field-of-view setter gives for 60
    // degrees.
    c.fieldOfView = kPi / 3;
    gme->outlierRatio = 32768;
    return 0;
}

uint32_t Gme_release(GmeContext* gme) {
    if (!gme) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    // Started is cleared first, so the context no longer counts as started even if a later step
    // fails.
    gme->started = 0;
    // Each step returns on its first failure. Freed pointers are nulled by freePtr, so calling
    // again resumes with what is left.
    if ((st = Gme_releaseCheckpoint(gme)) != 0) return st;
    // The spare level images are counted by modelCount, which is the number of levels.
    if ((st = GmeLevels_destroy(gme->heap, gme->modelCount, &gme->spareLevels)) != 0) return st;
    if (gme->frames) {
        for (int32_t k = 0; k < gme->frameCount; ++k)
            if ((st = GmeFrame_destroy(&gme->frames[k])) != 0) return st;
        freePtr(gme->heap, gme->frames, &st);
        if (st) return st;
    }
    if (gme->models) {
        for (int32_t l = 0; l < gme->modelCount; ++l)
            if ((st = MotionModel_destroy(&gme->models[l])) != 0) return st;
        freePtr(gme->heap, gme->models, &st);
        if (st) return st;
    }
    if (gme->templates) {
        for (int32_t l = 0; l < gme->modelCount; ++l)
            if ((st = GmeLevelTemplates_release(&gme->templates[l])) != 0) return st;
        freePtr(gme->heap, gme->templates, &st);
        if (st) return st;
    }
    freePtr(gme->heap, gme->frameTransforms, &st);
    if (st) return st;
    if (gme->levelTransforms) {
        // Each level's transform array is freed before the array of pointers to them.
        for (int32_t l = 0; l < gme->modelCount; ++l) {
            freePtr(gme->heap, gme->levelTransforms[l], &st);
            if (st) return st;
        }
        freePtr(gme->heap, gme->levelTransforms, &st);
    }
    return st;
}

uint32_t Gme_destroy(GmeContext* gme) {
    if (!gme) return COM_E_INVALID_ARG;
    const uint32_t st = Gme_release(gme);
    if (st) return st;
    // The saved list is freed only here; Gme_release keeps it, and Gme_start re-creates it.
    return GmeFeatureList_release(&gme->saved);
}

#define GME_SETTER(name, type, field, cond, value) \
    uint32_t name(GmeContext* gme, type v) {       \
        if (!gme || !(cond)) return COM_E_INVALID_ARG; \
        gme->config.field = (value);               \
        return 0;                                  \
    }

// Besides the refusals of the configuration table, a setter refuses only what would fault later: a
// scale of 0 (the level sizes divide by it), a negative search radius (negative buffer sizes) and
// an inlier distance whose squared Q15 value is not a number or does not fit 64 bits.
GME_SETTER(Gme_setModelCode, uint32_t, modelCode, true, v)
GME_SETTER(Gme_setScale, int32_t, scale, v != 0, v)
GME_SETTER(Gme_setSearchRadius, int32_t, searchRadius, v >= 0 && v <= 8, v)
GME_SETTER(Gme_setTemplateRadius, int32_t, templateRadius, v == 2 || v == 3, v)
GME_SETTER(Gme_setResponseWindow, int32_t, responseWindow, v == 3 || v == 4, v)
GME_SETTER(Gme_setFixedReference, int32_t, fixedReference, true, v != 0)
GME_SETTER(Gme_setSpreadThreshold, double, spreadThreshold, true, MotionTransform_truncToI32(v * 32768))
GME_SETTER(Gme_setMinLevelArea, int32_t, minLevelArea, v >= 256, v)
GME_SETTER(Gme_setSampleCount, uint32_t, featureCount, true, v)
GME_SETTER(Gme_setAdvanceInterval, int32_t, advanceInterval, true, v)
GME_SETTER(Gme_setCoarseSearch, int32_t, coarseSearch, true, v != 0)
GME_SETTER(Gme_setTileSplitting, int32_t, tileSplitting, true, v != 0)
GME_SETTER(Gme_setSubpixelRefine, int32_t, subpixelRefine, true, v != 0)
GME_SETTER(Gme_setPlainSad, int32_t, plainSad, true, v != 0)
GME_SETTER(Gme_setBoxDownscale, int32_t, boxDownscale, true, v != 0)

uint32_t Gme_setInlierDistance(GmeContext* gme, double d) {
    if (!gme) return COM_E_INVALID_ARG;
    // The distance is squared in Q15. For d=3, q is 98304 and q2 is 9*2^30, the default. A
    // negative d gives the same square as its magnitude.
    const double q = d * 32768, q2 = q * q;
    // The bound is 2^64; the comparison is false for NaN and infinity, so both are refused.
    if (!(q2 < 18446744073709551616.0)) return COM_E_INVALID_ARG;  // NaN, infinite or beyond 64 bits
    gme->config.inlierDistance2 = static_cast<uint64_t>(q2);
    return 0;
}

uint32_t Gme_setFieldOfView(GmeContext* gme, uint32_t focalMode, double degrees) {
    if (!gme) return COM_E_INVALID_ARG;
    gme->config.focalMode = focalMode;
    // Converts degrees to radians; 60 degrees gives π/3, the default.
    gme->config.fieldOfView = degrees * kPi / 180.0;
    return 0;
}

uint32_t Gme_setImageHook(GmeContext* gme, void* context, GmeImageHook hook) {
    // The hook must be given; its context may be null.
    if (!gme || !hook) return COM_E_INVALID_ARG;
    gme->config.hookContext = context;
    gme->config.hook = hook;
    return 0;
}

uint32_t Gme_setDistortion(GmeContext* gme, void* c1, MotionTransformUndistortFn f1, void* c2,
                           MotionTransformDistortFn f2) {
    // Any of these may be null. Gme_start gives both pairs to the transforms only when either
    // function is set, and always gives the first pair to each level model.
    if (!gme) return COM_E_INVALID_ARG;
    gme->config.distortContext1 = c1;
    gme->config.distortFn1 = f1;
    gme->config.distortContext2 = c2;
    gme->config.distortFn2 = f2;
    return 0;
}

uint32_t Gme_setWorkerPool(GmeContext* gme, ComWorkerPool* pool) {
    if (!gme) return COM_E_INVALID_ARG;
    // The stored pool is the one the next start hands to the frames.
    gme->pool = pool;
    // After a start the frames and their level-0 pyramids hold the pool the start handed them:
    // they take the new one now, so the next estimate runs on it (or, without one, on the calling
    // thread) and nothing keeps the old pool, which the host may then destroy. No job of the
    // estimator is left on a pool between calls.
    if (gme->frames) {
        // The pool test is done once and the same result goes to every frame.
        ComWorkerPool* p = framePool(pool);
        for (int32_t k = 0; k < gme->frameCount; ++k) {
            gme->frames[k].pool = p;
            ImagePyramid_setPool(&gme->frames[k].pyramid, p);
        }
    }
    return 0;
}

uint32_t Gme_countLevels(int32_t width, int32_t height, int32_t scale, int32_t minArea, int32_t* count) {
    // A scale below 1 is counted as 1 here.
    if (scale < 1) scale = 1;
    // The sizes are 64-bit so the area product cannot overflow.
    int64_t w = width / scale, h = height / scale;
    int32_t n = 0;
    // Levels shrink as in GmeLevels_create, but stop at 0 instead of going negative. For 640x480
    // with a minimum area of 600: 640x480, 319x239, 158x118, 78x58 and 38x28 all qualify, and
    // 18x13 (234) does not, so the count is 5.
    while (w * h >= minArea) {
        w = w >= 2 ? (w - 2) / 2 : 0;
        h = h >= 2 ? (h - 2) / 2 : 0;
        // The cap also ends the loop when minArea is 0 or less, since an area of 0 would otherwise
        // always qualify.
        if (++n >= 100) return COM_E_INVALID_ARG;
    }
    *count = n;
    return 0;
}

uint32_t GmeLevelTemplates_bufferSize(int32_t t, int32_t n) {
    const uint32_t cells = static_cast<uint32_t>((2 * t + 1) * (2 * t + 1) + 15);
    // For radius 3, cells is 64, blk(64) is 80 and blk(128) is 144, so each template's buffers
    // take 80+2*144=368 bytes plus its record's share.
    const uint32_t one = blk(sizeof(GmeTemplate)) - 16 + blk(cells) + 2 * blk(2 * cells);
    return 128 + one * static_cast<uint32_t>(n);
}

// Bytes one template takes from the heap: its record and its pixel and two gradient buffers.
uint32_t GmeTemplate_bufferSize(int32_t t) {
    const uint32_t side = static_cast<uint32_t>(2 * t + 1);
    // For radius 3, side is 7, giving 245+203=448 bytes.
    return 5u * side * side + 203u;
}

uint32_t GmeTrackScratch_bufferSize(int32_t s, int32_t t) {
    const int32_t R = s + t;
    const uint32_t table = static_cast<uint32_t>(30 | ((2 * s + 1) * GmeTrack_meanTableStride(s) * 2));
    return table + static_cast<uint32_t>((2 * R + 1) * (2 * R + 1) + 2 * (2 * R + 2) * (2 * R + 2)) + 173;
}

uint32_t Gme_getBufferSize(int32_t width, int32_t height, int32_t F, int32_t S, int32_t N) {
    // A scale below 1 counts as 1, and a feature count below 1 counts as 256, the constructor's
    // default.
    const uint32_t S1 = S >= 1 ? static_cast<uint32_t>(S) : 1u;
    const uint32_t N1 = N >= 1 ? static_cast<uint32_t>(N) : 256u;
    const int32_t w0 = static_cast<int32_t>(static_cast<uint32_t>(width) / S1);
    const int32_t h0 = static_cast<int32_t>(static_cast<uint32_t>(height) / S1);
    int32_t L = 0;
    // 256 is the smallest area the minimum-area setter accepts, so this gives the largest level
    // count any configuration can reach.
    if (Gme_countLevels(w0, h0, 1, 256, &L)) return 0xFFFFFFFFu;
    const uint32_t Lu = static_cast<uint32_t>(L), Fu = static_cast<uint32_t>(F);
    // Per frame: the frame record, the largest tracking scratch with its block tags, and per level an
    // image record, a list record, the list entries and the pixels.
    uint32_t P = blk(sizeof(GmeFrame)) + GmeTrackScratch_bufferSize(8, 3) + 128 +
                 Lu * (44u * N1 + blk(sizeof(ComImage)) + blk(sizeof(GmeFeatureList)) + 48u);
    uint32_t pixels = 0;  // one frame's level images
    int32_t w = w0, h = h0;
    for (int32_t l = 0; l < L; ++l) {
        // pixels sums one frame's level images; the same sum also sizes the spare set below.
        pixels += ComImage_pixelOffset(w, h, COM_FMT_UINT8, 0) + 32u;
        w = (w - 2) >> 1;
        h = (h - 2) >> 1;
    }
    P += pixels;
    // Per level: F level transforms, the model record and the level's templates.
    const uint32_t Q = (Fu * sizeof(MotionTransform) + 176u + blk(sizeof(MotionModel))) +
                       (44u * N1 + GmeLevelTemplates_bufferSize(3, static_cast<int32_t>(N1)));
    // Models: the largest state with its arrays plus the largest solve workspace.
    static const uint32_t kCodes[7] = {2, 3, 6, 8, 14, 18, 24};
    int32_t mb = 0, ms = 0;
    for (uint32_t c : kCodes) {
        // The largest size over the listed codes is taken, so the estimate holds whichever of them
        // is configured.
        const int32_t b = static_cast<int32_t>(Gme_modelBufferSize(c, F));
        const int32_t s = static_cast<int32_t>(Gme_modelScratchSize(c, F));
        if (b > mb) mb = b;
        if (s > ms) ms = s;
    }
    const uint32_t M = static_cast<uint32_t>(mb) + static_cast<uint32_t>(ms);
    const uint32_t D = Gme_detectBufferSize(w0, h0, static_cast<int32_t>(N1));
    // The spare level images and the checkpoint of an estimate (its level models' states at most
    // the largest kind's).
    const uint32_t spare = blk(sizeof(ComImage) * Lu) + pixels;
    uint32_t stateBytes = 0;
    for (uint32_t c : kCodes) {
        const uint32_t b = Gme_modelStateBytes(c, F);
        // A state size of 0xFFFFFFFF marks a code with no usable state (Gme_createCheckpoint
        // refuses it), so it is left out of the maximum.
        if (b != 0xFFFFFFFFu && b > stateBytes) stateBytes = b;
    }
    // Radius 3 is the larger template radius the setter allows, so the checkpoint estimate is an
    // upper bound.
    const uint64_t C = Gme_checkpointBytes(F, L, static_cast<int32_t>(N1), 3, stateBytes);
    // This leaves room for blk to add its 23 bytes within 32 bits.
    if (C > 0xFFFFFFFFu - 23u) return 0xFFFFFFFFu;
    return 16384u + Lu * Q + Fu * P + M + D + spare + blk(C);
}

uint32_t Gme_start(GmeContext* gme, int32_t width, int32_t height, int32_t F) {
    if (!gme) return COM_E_INVALID_ARG;
    if (F > GME_MAX_FRAMES) return COM_E_UNSUPPORTED;
    if (F < 2 || width < 1 || height < 1) {
        MODELS_LOGE("Gme_start: unusable size %dx%d or frame count %d", width, height, F);
        return COM_E_INVALID_ARG;
    }
    // Any earlier start is released first, so start can be called again with new sizes.
    uint32_t st = Gme_release(gme);
    if (st) return st;
    GmeConfig& c = gme->config;
    gme->width = width;
    gme->height = height;
    gme->frameCount = F;
    gme->startedCode = c.modelCode;
    gme->startedScale = c.scale;
    if (c.levelCount < 1) {
        int32_t n = 0;
        st = Gme_countLevels(width, height, c.scale, c.minLevelArea, &n);
        if (st) return st;
        // With coarse search all n levels are used; without it n-1, but at least 1. For n=5 that
        // is 5 or 4.
        c.levelCount = c.coarseSearch ? n : (n - 1 > 1 ? n - 1 : 1);
        // Without any level, coarse search sets the count to 0, which the check below refuses.
        if (n < 1 && c.coarseSearch) c.levelCount = 0;
    }
    const int32_t L = c.levelCount;
    // Tracking needs one level, and the coarse search a further one of its own.
    if (L < 1 || (c.coarseSearch && L < 2)) {
        MODELS_LOGE("Gme_start: %dx%d gives %d levels, too few to track", width, height, L);
        // A count below 1 is put back to -1 so the next start counts levels again.
        if (c.levelCount < 1) c.levelCount = -1;
        return COM_E_UNSUPPORTED;
    }
    ComWorkerPool* pool = framePool(gme->pool);
    gme->frames = static_cast<GmeFrame*>(ComHeap_alloc(gme->heap, static_cast<uint32_t>(sizeof(GmeFrame) * F)));
    if (!gme->frames) return COM_E_NO_MEMORY;
    memset(gme->frames, 0, sizeof(GmeFrame) * F);
    for (int32_t k = 0; k < F; ++k) {
        GmeFrame* fr = &gme->frames[k];
        if ((st = GmeFrame_construct(fr, gme->heap)) != 0) return st;
        fr->pool = pool;
        // The frames are given the context's configuration by address, so setters called after the
        // start change what they read.
        if ((st = GmeFrame_setup(fr, width, height, &c)) != 0) return st;
    }
    gme->models = static_cast<MotionModel*>(ComHeap_alloc(gme->heap, static_cast<uint32_t>(sizeof(MotionModel) * L)));
    if (!gme->models) return COM_E_NO_MEMORY;
    memset(gme->models, 0, sizeof(MotionModel) * L);
    // modelCount is set right after allocation, so Gme_release covers models left half-created by
    // a failure in the loop below.
    gme->modelCount = L;
    // The focal length is the chosen size over 2·tan(fov/2): the width for mode 0, the height for
    // 1, the diagonal for 2. For 640 wide at π/3, that is 640/(2·0.57735), about 554.3. Modes
    // above 2 keep the plain width.
    double f = static_cast<double>(width / c.scale);
    if (c.focalMode == 1) f = static_cast<double>(height / c.scale);
    if (c.focalMode == 2) f = ComMath_hypot(static_cast<double>(width / c.scale), static_cast<double>(height / c.scale));
    if (c.focalMode <= 2) f = f / (2 * ComMath_tan(c.fieldOfView / 2));
    for (int32_t l = 0; l < L; ++l) {
        MotionModel* m = &gme->models[l];
        if ((st = MotionModel_create(m, gme->heap, c.modelCode)) != 0) return st;
        // Each level has half the previous one's size, so the focal length halves too: level 2
        // gets f/4.
        if (m->setFocalLength && (st = m->setFocalLength(m->state, f / static_cast<double>(1u << l))) != 0) return st;
        // Each level's size is taken from frame 0's images, which every frame shares since all
        // were set up alike.
        const ComImage& im = gme->frames[0].levels[l];
        if ((st = MotionModel_setLevelSize(m, im.width, im.height, F)) != 0) return st;
        if ((st = MotionModel_setPointMapper(m, c.distortContext1, c.distortFn1)) != 0) return st;
    }
    gme->templates =
        static_cast<GmeLevelTemplates*>(ComHeap_alloc(gme->heap, static_cast<uint32_t>(sizeof(GmeLevelTemplates) * L)));
    if (!gme->templates) return COM_E_NO_MEMORY;
    memset(gme->templates, 0, sizeof(GmeLevelTemplates) * L);
    for (int32_t l = 0; l < L; ++l) {
        // Construct zeroes the record so setup's own release finds nothing to free.
        GmeLevelTemplates_construct(&gme->templates[l], gme->heap);
        if ((st = GmeLevelTemplates_setup(&gme->templates[l], &c)) != 0) return st;
    }
    MotionTransform proto;
    if ((st = MotionTransform_init(&proto, c.modelCode)) != 0) return st;
    if (c.distortFn1 || c.distortFn2)
        if ((st = MotionTransform_setDistortion(&proto, c.distortContext1, c.distortFn1, c.distortContext2,
                                                c.distortFn2)) != 0)
            return st;
    // The identity prototype seeds the current, accumulated and per-frame transforms below.
    if ((st = proto.setIdentity(&proto.params)) != 0) return st;
    gme->current = proto;
    gme->frameTransforms =
        static_cast<MotionTransform*>(ComHeap_alloc(gme->heap, static_cast<uint32_t>(sizeof(MotionTransform) * F)));
    gme->levelTransforms =
        static_cast<MotionTransform**>(ComHeap_alloc(gme->heap, static_cast<uint32_t>(sizeof(MotionTransform*) * L)));
    if (!gme->frameTransforms || !gme->levelTransforms) return COM_E_NO_MEMORY;
    memset(gme->levelTransforms, 0, sizeof(MotionTransform*) * L);
    for (int32_t k = 0; k < F; ++k) gme->frameTransforms[k] = proto;
    for (int32_t l = 0; l < L; ++l) {
        gme->levelTransforms[l] =
            static_cast<MotionTransform*>(ComHeap_alloc(gme->heap, static_cast<uint32_t>(sizeof(MotionTransform) * F)));
        if (!gme->levelTransforms[l]) return COM_E_NO_MEMORY;
        for (int32_t k = 0; k < F; ++k) {
            MotionTransform* t = &gme->levelTransforms[l][k];
            *t = proto;
            // Each copy is set to identity again through its own params.
            if ((st = t->setIdentity(&t->params)) != 0) return st;
        }
    }
    gme->prevAccumulated = proto;
    gme->accumulated = proto;
    // Without a fixed reference the interval is forced to 1, so the countdown restarts at 1.
    if (!c.fixedReference) c.advanceInterval = 1;
    gme->estimateCount = 0;
    gme->advanceCountdown = c.advanceInterval;
    gme->newestIndex = F - 1;
    gme->topLevel = -1;
    // The status of this release is ignored. The list is re-created with room for featureCount
    // features so it matches the frames' lists.
    GmeFeatureList_release(&gme->saved);
    if ((st = GmeFeatureList_init(&gme->saved, static_cast<int32_t>(c.featureCount), gme->heap)) != 0) return st;
    gme->outlierRatio = 32768;
    if ((st = GmeLevels_create(gme->heap, &c, width, height, &gme->spareLevels)) != 0) return st;
    // The checkpoint comes last because its layout is sized from frameCount, modelCount and the
    // configuration set above. Started is set only once it succeeds.
    if ((st = Gme_createCheckpoint(gme)) != 0) return st;
    gme->started = 1;
    return 0;
}
