// Staged integer down-scaler. Each output is the mean of four samples of its f x f block; for
// factors 2, 3 and 4 a row is produced in groups of eight truncated outputs followed by a rounded
// tail, so the rounding of a pixel depends on its place in the row.
#include "motion/models/ImagePyramid.h"

#include <string.h>

#include "motion/common/ComSys.h"
#include "motion/models/ModelsLog.h"

namespace {

const int32_t kRoundedScales[] = {2, 3, 4, 6, 8, 9, 12, 16, 18, 24, 27, 32};

// Validates a decimation: factor 1..35, the rectangle inside the source, the destination large
// enough for the outputs (factors above 1 write plane 0 of 8-bit images directly).
uint32_t checkDecimation(const ComImage* dst, const ComImage* src, int32_t f, const int32_t* r) {
    if (!dst || !src || !r) return COM_E_INVALID_ARG;
    if (f < 1 || f > IMAGE_PYRAMID_MAX_SCALE) {
        MODELS_LOGE("ImagePyramid: scale %d outside 1..35", f);
        return COM_E_INVALID_ARG;
    }
    if (r[0] < 0 || r[1] < 0 || r[0] > r[2] || r[1] > r[3] || r[2] > src->width || r[3] > src->height) {
        MODELS_LOGE("ImagePyramid: rectangle {%d, %d, %d, %d} outside the %dx%d source", r[0], r[1], r[2], r[3],
                    src->width, src->height);
        return COM_E_INVALID_ARG;
    }
    if (f == 1) return COM_OK;
    // Plane 0 of the source must hold one byte a pixel: 8-bit images or the luma of planar and
    // semi-planar YUV.
    bool byteLuma = src->format == COM_FMT_UINT8 || (src->format >= COM_FMT_YUV422_PLANAR && src->format <= COM_FMT_YVU420_SEMIPLANAR);
    if (!byteLuma || dst->format != COM_FMT_UINT8 || !src->plane0 || !dst->plane0 ||
        dst->width < r[2] / f || dst->height < r[3] / f) {
        MODELS_LOGE("ImagePyramid: images do not fit a decimation by %d", f);
        return COM_E_INVALID_ARG;
    }
    return COM_OK;
}

// Decimation with sample offsets a and b inside each f x f block; grouped: groups of eight
// truncated outputs and a rounded tail, else every output rounded.
template <int F, int A, int B, bool Grouped>
void decimateFixed(const ImagePyramidStage* s) {
    const int32_t X0 = s->rect[0] / F, X1 = s->rect[2] / F;
    const int32_t Y0 = s->rect[1] / F, Y1 = s->rect[3] / F;
    const int64_t ss = s->src->stride0, ds = s->dst->stride0;
    for (int32_t Y = Y0; Y < Y1; ++Y) {
        const uint8_t* ra = s->src->plane0 + (static_cast<int64_t>(F) * Y + A) * ss;
        const uint8_t* rb = s->src->plane0 + (static_cast<int64_t>(F) * Y + B) * ss;
        uint8_t* out = s->dst->plane0 + Y * ds;
        int32_t X = X0;
        if (Grouped) {
            for (; X <= X1 - 8; X += 8) {
                const uint8_t* pa = ra + static_cast<int64_t>(F) * X;
                const uint8_t* pb = rb + static_cast<int64_t>(F) * X;
                uint8_t* o = out + X;
                for (int i = 0; i < 8; ++i)
                    o[i] = static_cast<uint8_t>((pa[F * i + A] + pa[F * i + B] + pb[F * i + A] + pb[F * i + B]) >> 2);
            }
        }
        for (; X < X1; ++X) {
            int64_t c = static_cast<int64_t>(F) * X;
            out[X] = static_cast<uint8_t>((ra[c + A] + ra[c + B] + rb[c + A] + rb[c + B] + 2) >> 2);
        }
    }
}

// The grouped run of a row as one flat loop over n = 8 k outputs, each truncated like the group
// path: the same bytes as decimateFixed<F, A, B, true>, in a form the compiler vectorises with
// strided loads of the two source rows, 16-bit sums and a narrowing store.
template <int F, int A, int B>
void groupRun(const uint8_t* __restrict ra, const uint8_t* __restrict rb, uint8_t* __restrict out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t c = F * i;
        out[i] = static_cast<uint8_t>(static_cast<uint16_t>(ra[c + A] + ra[c + B] + rb[c + A] + rb[c + B]) >> 2);
    }
}

template <int F, int A, int B>
void decimateVector(const ImagePyramidStage* s) {
    const int32_t X0 = s->rect[0] / F, X1 = s->rect[2] / F;
    const int32_t Y0 = s->rect[1] / F, Y1 = s->rect[3] / F;
    const int64_t ss = s->src->stride0, ds = s->dst->stride0;
    const int32_t grouped = X1 - X0 >= 8 ? ((X1 - X0) / 8) * 8 : 0;
    for (int32_t Y = Y0; Y < Y1; ++Y) {
        const uint8_t* ra = s->src->plane0 + (static_cast<int64_t>(F) * Y + A) * ss;
        const uint8_t* rb = s->src->plane0 + (static_cast<int64_t>(F) * Y + B) * ss;
        uint8_t* out = s->dst->plane0 + Y * ds;
        groupRun<F, A, B>(ra + static_cast<int64_t>(F) * X0, rb + static_cast<int64_t>(F) * X0, out + X0, grouped);
        for (int32_t X = X0 + grouped; X < X1; ++X) {
            const int64_t c = static_cast<int64_t>(F) * X;
            out[X] = static_cast<uint8_t>((ra[c + A] + ra[c + B] + rb[c + A] + rb[c + B] + 2) >> 2);
        }
    }
}

uint32_t runStage(void* arg) { return ImagePyramid_decimationFor(static_cast<ImagePyramidStage*>(arg)->factor)(static_cast<ImagePyramidStage*>(arg)); }

}  // namespace

void ImagePyramid_bandRect(const int32_t* rect, int32_t f, int32_t j, int32_t n, int32_t* out) {
    int64_t H = rect[3] - rect[1];
    int64_t s = (H * j) / n / f * f;
    int64_t e = (j == n - 1) ? H : (H * (j + 1)) / n / f * f;
    out[0] = rect[0];
    out[1] = rect[1] + static_cast<int32_t>(s);
    out[2] = rect[2];
    out[3] = rect[1] + static_cast<int32_t>(e);
}

namespace {

bool poolRuns(const ComWorkerPool* pool) { return pool && (pool->flags & 1u); }

const ComTaskEntry kBandEntry = {ImagePyramid_bandJobs, COM_TASK_BODY(ImagePyramid_band), 1};

}  // namespace

// Factors 2 and 3 read most of the source bytes; their group loop of eight, which the compiler
// already vectorises, measured faster than the flat loop. Factor 4 reads half the columns of half
// the rows, where the flat loop is about twice as fast.
uint32_t ImagePyramid_down2(const ImagePyramidStage* s) {
    decimateFixed<2, 0, 1, true>(s);
    return 0;
}

uint32_t ImagePyramid_down3(const ImagePyramidStage* s) {
    decimateFixed<3, 0, 2, true>(s);
    return 0;
}

uint32_t ImagePyramid_down4(const ImagePyramidStage* s) {
    decimateVector<4, 1, 3>(s);
    return 0;
}

uint32_t ImagePyramid_decimateScalar(const ImagePyramidStage* s) {
    switch (s->factor) {
        case 2: decimateFixed<2, 0, 1, true>(s); return 0;
        case 3: decimateFixed<3, 0, 2, true>(s); return 0;
        case 4: decimateFixed<4, 1, 3, true>(s); return 0;
        default: return ImagePyramid_downN(s);
    }
}

uint32_t ImagePyramid_downN(const ImagePyramidStage* s) {
    const int32_t f = s->factor;
    const int32_t a = f / 4, b = a + f / 2;
    const int32_t X0 = s->rect[0] / f, X1 = s->rect[2] / f;
    const int32_t Y0 = s->rect[1] / f, Y1 = s->rect[3] / f;
    const int64_t ss = s->src->stride0, ds = s->dst->stride0;
    for (int32_t Y = Y0; Y < Y1; ++Y) {
        const uint8_t* ra = s->src->plane0 + (static_cast<int64_t>(f) * Y + a) * ss;
        const uint8_t* rb = s->src->plane0 + (static_cast<int64_t>(f) * Y + b) * ss;
        uint8_t* out = s->dst->plane0 + Y * ds;
        for (int32_t X = X0; X < X1; ++X) {
            int64_t c = static_cast<int64_t>(f) * X;
            out[X] = static_cast<uint8_t>((ra[c + a] + ra[c + b] + rb[c + a] + rb[c + b] + 2) >> 2);
        }
    }
    return 0;
}

ImagePyramidDecimateFn ImagePyramid_decimationFor(int32_t factor) {
    if (factor == 2) return ImagePyramid_down2;
    if (factor == 3) return ImagePyramid_down3;
    if (factor == 4) return ImagePyramid_down4;
    return ImagePyramid_downN;
}

uint32_t ImagePyramid_getBufferSize(int32_t width, int32_t height, int32_t scale) {
    if (scale < 1 || scale > IMAGE_PYRAMID_MAX_SCALE) return 0xFFFFFFFFu;
    int32_t factors[IMAGE_PYRAMID_SLOTS];
    int32_t n = 0, v = scale;
    for (int32_t p = 2; p <= v; ++p)
        while (v % p == 0) {
            factors[n++] = p;
            v /= p;
        }
    if (n == 0) factors[n++] = 1;
    uint64_t total = 128;
    int32_t w = width, h = height;
    for (int32_t i = n - 1; i >= 1; --i) {
        w /= factors[i];
        h /= factors[i];
        total += ComImage_pixelOffset(w, h, COM_FMT_UINT8, 0);
    }
    return total > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

uint32_t ImagePyramid_roundScale(int32_t* out, int32_t scale) {
    if (!out) return COM_E_INVALID_ARG;
    if (scale < 2) {
        *out = scale;
        return 0;
    }
    if (scale > IMAGE_PYRAMID_MAX_SCALE) return COM_E_INVALID_ARG;
    int32_t best = 2;
    for (int32_t v : kRoundedScales)
        if (v <= scale) best = v;
    *out = best;
    return 0;
}

uint32_t ImagePyramid_construct(ImagePyramid* p, ComHeap* heap) {
    if (!p) return COM_E_INVALID_ARG;
    memset(p, 0, sizeof *p);
    p->heap = heap;
    p->chained = 1;
    uint32_t first = 0;
    for (int i = 0; i < IMAGE_PYRAMID_SLOTS; ++i) {
        uint32_t st = ComImage_construct(&p->slots[i], heap);
        if (st && !first) first = st;
    }
    return first;
}

uint32_t ImagePyramid_destroy(ImagePyramid* p) {
    if (!p) return COM_E_INVALID_ARG;
    for (int i = 0; i < IMAGE_PYRAMID_SLOTS; ++i) {
        uint32_t st = ComImage_destroy(&p->slots[i]);
        if (st) return st;
    }
    return 0;
}

uint32_t ImagePyramid_setPool(ImagePyramid* p, ComWorkerPool* pool) {
    if (!p) return COM_E_INVALID_ARG;
    p->pool = pool;
    return 0;
}

uint32_t ImagePyramid_setChained(ImagePyramid* p, int32_t flag) {
    if (!p) return COM_E_INVALID_ARG;
    p->chained = flag;
    return 0;
}

uint32_t ImagePyramid_create(ImagePyramid* p, int32_t width, int32_t height, int32_t scale) {
    if (!p) return COM_E_INVALID_ARG;
    p->width = width;
    p->height = height;
    p->scale = scale;
    if (!p->chained) return 0;
    if (scale < 1 || scale > IMAGE_PYRAMID_MAX_SCALE || width < 0 || height < 0) {
        MODELS_LOGE("ImagePyramid: cannot stage scale %d for %dx%d", scale, width, height);
        return COM_E_INVALID_ARG;
    }
    int32_t n = 0, v = scale;
    for (int32_t q = 2; q <= v; ++q)
        while (v % q == 0) {
            p->factors[n++] = q;
            v /= q;
        }
    if (n == 0) p->factors[n++] = 1;
    for (int32_t i = n; i < IMAGE_PYRAMID_SLOTS; ++i) p->factors[i] = 0;
    p->stageCount = n;
    int32_t w = width, h = height;
    for (int32_t i = n - 1; i >= 1; --i) {
        w /= p->factors[i];
        h /= p->factors[i];
        ComImage* slot = &p->slots[i];
        uint32_t st = ComImage_destroy(slot);
        if (!st) st = ComImage_construct(slot, p->heap);
        if (!st) st = ComImage_create(slot, w, h, nullptr, COM_FMT_UINT8);
        if (st) return st;
    }
    return 0;
}

uint32_t ImagePyramid_getOutputSize(const ImagePyramid* p, int32_t* outWidth, int32_t* outHeight) {
    if (!p || !outWidth || !outHeight) return COM_E_INVALID_ARG;
    *outWidth = p->scale ? p->width / p->scale : 0;
    *outHeight = p->scale ? p->height / p->scale : 0;
    return 0;
}

uint32_t ImagePyramid_band(void* arg, int32_t index, const ComJobContext* ctx) {
    const ImagePyramidStageJob* job = static_cast<const ImagePyramidStageJob*>(arg);
    int32_t n = job->jobCount > 0 ? job->jobCount : (ctx && ctx->count > 0 ? ctx->count : 1);
    ImagePyramidStage s;
    s.dst = job->dst;
    s.src = job->src;
    s.factor = job->factor;
    ImagePyramid_bandRect(job->rect, job->factor, index, n, s.rect);
    return job->decimate(&s);
}

uint32_t ImagePyramid_bandJobs(const ComJobContext* ctx, void* job, int32_t* counter, int32_t end, uint32_t cpuMask,
                               uint32_t* bound) {
    return ComTask_runIndices(ctx, job, counter, end, cpuMask, bound, ImagePyramid_band);
}

uint32_t ImagePyramid_downscaleBands(ComImage* dst, const ComImage* src, int32_t factor, const int32_t* rect,
                                     ComTaskGroup* group) {
    uint32_t st = checkDecimation(dst, src, factor, rect);
    if (st) return st;
    if (factor == 1) return ComImage_convert(dst, src, rect, 1);
    int32_t n = 1;
    if (group) {
        n = ComTaskGroup_getWorkerCount(group);
        if (n > 4) n = 4;
        if (n < 1) n = 1;
    }
    if (!group) {
        ImagePyramidStage s;
        s.dst = dst;
        s.src = src;
        s.factor = factor;
        memcpy(s.rect, rect, sizeof s.rect);
        return ImagePyramid_decimationFor(factor)(&s);
    }
    uint32_t startFailure = 0;
    for (int32_t j = 0; j < n; ++j) {
        ImagePyramidStage s;
        s.dst = dst;
        s.src = src;
        s.factor = factor;
        ImagePyramid_bandRect(rect, factor, j, n, s.rect);
        st = ComTaskGroup_run(group, runStage, &s, sizeof s);
        if (st) {
            // Bands already started still read the images: wait for them before returning.
            startFailure = st;
            break;
        }
    }
    uint32_t waited = ComTaskGroup_wait(group);
    // A wait that ran out (a group on a pool with a stalled worker) leaves bands queued or running on
    // the images: they are taken back or waited for before the caller gets its images back.
    if (waited) ComTaskGroup_settle(group);
    return startFailure ? startFailure : waited;
}

uint32_t ImagePyramid_downscale(ComImage* dst, const ComImage* src, int32_t factor, const int32_t* rect,
                                ComWorkerPool* pool) {
    if (!poolRuns(pool)) return ImagePyramid_downscaleBands(dst, src, factor, rect, nullptr);
    uint32_t st = checkDecimation(dst, src, factor, rect);
    if (st) return st;
    if (factor == 1) return ComImage_convert(dst, src, rect, 1);
    ImagePyramidStageJob job;
    job.dst = dst;
    job.src = src;
    job.rect = rect;
    job.factor = factor;
    job.decimate = ImagePyramid_decimationFor(factor);
    job.jobCount = IMAGE_PYRAMID_POOL_JOBS;
    return ComParallelFor(pool, &kBandEntry, &job, IMAGE_PYRAMID_POOL_JOBS);
}

uint32_t ImagePyramid_build(ImagePyramid* p, ComImage* dst, const ComImage* src) {
    if (!p || !dst || !src) return COM_E_INVALID_ARG;
    int32_t rect[4] = {0, 0, p->width, p->height};
    if (!p->chained) return ImagePyramid_downscale(dst, src, p->scale, rect, p->pool);
    if (p->stageCount < 1) return COM_E_INVALID_STATE;
    const ComImage* cur = src;
    for (int32_t i = p->stageCount - 1; i >= 1; --i) {
        uint32_t st = ImagePyramid_downscale(&p->slots[i], cur, p->factors[i], rect, p->pool);
        if (st) return st;
        for (int k = 0; k < 4; ++k) rect[k] /= p->factors[i];
        cur = &p->slots[i];
    }
    return ImagePyramid_downscale(dst, cur, p->factors[0], rect, p->pool);
}
