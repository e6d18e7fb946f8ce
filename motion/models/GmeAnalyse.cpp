// New-frame analysis of the global-motion estimator: pyramid levels, corner response, feature
// selection per tile and the tracking templates, as a graph of dependent jobs on the worker pool.
#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/common/ComSys.h"
#include "motion/models/Gme.h"
#include "motion/models/ModelsLog.h"

namespace {

// Band kernels fill destination rows rect[1] up to rect[3] and columns rect[0] up to rect[2]. The
// pool splits only the rows, so each job writes its own rows of the same image.
typedef uint32_t (*BandKernel)(ComImage* dst, const ComImage* src, const int32_t* rect);

// Argument of the downscale job for one level. rect covers the whole destination and downscaleBody
// cuts it into row bands; kernel is the smooth or box variant chosen from the configuration.
struct DownscaleContext {
    ComImage* dst;
    const ComImage* src;
    int32_t rect[4];
    BandKernel kernel;
};

// Argument of the template job of one level; level indexes frame->lists, frame->levels and the
// templates array alike.
struct TemplateContext {
    GmeFrame* frame;
    GmeLevelTemplates* templates;
    int32_t level;
};

uint32_t downscaleBody(void* arg, int32_t j, const ComJobContext* ctx) {
    DownscaleContext* c = static_cast<DownscaleContext*>(arg);
    // Band j of n: the bounds are computed in 64 bits so (y1 - y0) * j cannot overflow, and band j
    // ends where band j + 1 begins, so the bands cover the rows with no gap. Example: rows 0..100
    // in 3 bands give 0..33, 33..66 and 66..100. A missing context or a count of 0 falls back to
    // one band.
    const int32_t n = ctx && ctx->count > 0 ? ctx->count : 1;
    const int64_t y0 = c->rect[1], y1 = c->rect[3];
    int32_t r[4] = {c->rect[0], static_cast<int32_t>(y0 + (y1 - y0) * j / n), c->rect[2],
                    static_cast<int32_t>(y0 + (y1 - y0) * (j + 1) / n)};
    return c->kernel(c->dst, c->src, r);
}

uint32_t prepareResponseBody(void* arg, const ComJobContext*) {
    // Adapters from the pool's body signatures to the detection steps. responseBody passes its
    // band index and count, so Gme_responseBand splits the rows the same way downscaleBody does.
    return Gme_prepareResponse(static_cast<GmeDetectJob*>(arg));
}
uint32_t responseBody(void* arg, int32_t j, const ComJobContext* ctx) {
    return Gme_responseBand(static_cast<GmeDetectJob*>(arg), j, ctx && ctx->count > 0 ? ctx->count : 1);
}
uint32_t selectBody(void* arg, const ComJobContext*) { return Gme_selectFeatures(static_cast<GmeDetectJob*>(arg)); }

uint32_t prepareTemplatesBody(void* arg, const ComJobContext*) {
    TemplateContext* c = static_cast<TemplateContext*>(arg);
    // Runs after the level's selection job and rewrites that list in place. Coordinates are
    // shifted left by 15 bits through uint32_t, so the shift is defined for any bit pattern (x 10
    // becomes 327680), and weight takes the score. Running it twice on the same list would shift
    // twice.
    GmeFeatureList* list = &c->frame->lists[c->level];
    for (int32_t i = 0; i < list->count; ++i) {
        GmeFeature* f = &list->data[i];
        f->x = static_cast<int32_t>(static_cast<uint32_t>(f->x) << 15);
        f->y = static_cast<int32_t>(static_cast<uint32_t>(f->y) << 15);
        f->weight = f->score;
    }
    return GmeLevelTemplates_build(&c->templates[c->level], &c->frame->levels[c->level], list);
}

template <ComTaskBodyIndex F>
uint32_t indexWrapper(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t mask,
                      uint32_t* bound) {
    // Hands the claiming loop to ComTask_runIndices with F as the indexed body; counter, end, mask
    // and bound pass through unchanged.
    return ComTask_runIndices(ctx, arg, counter, end, mask, bound, F);
}

template <ComTaskBodyOnce F>
uint32_t onceWrapper(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t mask,
                     uint32_t* bound) {
    uint32_t st = 0;
    // Each worker claims counter values atomically until end is reached and runs F once per value
    // it claims; statuses are ORed, so any failure bit survives. A claim with bound unset tries to
    // bind the thread to mask (mask 0 skips binding). Only success sets bound, so a failed bind is
    // retried on the next claim.
    while (__atomic_fetch_add(counter, 1, __ATOMIC_RELAXED) < end) {
        if (bound && *bound == 0 && (mask == 0 || ComSys_bindCpu(nullptr, mask) == COM_OK)) *bound = 1;
        st |= F(arg, ctx);
    }
    return st;
}

// Indexed bodies (downscale, response bands) go with indexWrapper and carry 1 in the last field;
// single bodies (response set-up, selection, templates) go with onceWrapper and carry 0.
const ComTaskEntry kDownscaleEntry = {indexWrapper<downscaleBody>, COM_TASK_BODY(downscaleBody), 1};
const ComTaskEntry kPrepareResponseEntry = {onceWrapper<prepareResponseBody>, COM_TASK_BODY(prepareResponseBody), 0};
const ComTaskEntry kResponseEntry = {indexWrapper<responseBody>, COM_TASK_BODY(responseBody), 1};
const ComTaskEntry kSelectEntry = {onceWrapper<selectBody>, COM_TASK_BODY(selectBody), 0};
const ComTaskEntry kTemplatesEntry = {onceWrapper<prepareTemplatesBody>, COM_TASK_BODY(prepareTemplatesBody), 0};

// Row offsets are formed in 64 bits so y * stride cannot overflow for large images. respRow reads
// the same bytes as the int32_t cells of an INT32 response image.
inline const uint8_t* rowOf(const ComImage* im, int32_t y) { return im->plane0 + static_cast<int64_t>(y) * im->stride0; }
inline uint8_t* rowOf(ComImage* im, int32_t y) { return im->plane0 + static_cast<int64_t>(y) * im->stride0; }
inline int32_t* respRow(const ComImage* im, int32_t v) {
    return reinterpret_cast<int32_t*>(im->plane0 + static_cast<int64_t>(v) * im->stride0);
}

// Strength and score of a response maximum.
int32_t strengthOf(int32_t maximum, int32_t gain) {
    // Two nested ComMath_isqrt calls on the tile maximum, scaled by gain; Gme_analyseNewFrame
    // gives its jobs a gain of 16384.
    return ComMath_isqrt(ComMath_isqrt(maximum)) * gain;
}
// The score is strength >> 15, saturated at 255 because 0x7F8000 is 255 << 15. Strength 262144
// gives 8, and anything from 8355840 up gives 255.
int32_t scoreOf(int32_t strength) { return strength >= 0x7F8000 ? 255 : strength >> 15; }

// Maximum of the response pixels of a tile (the later pixel wins ties); false when the range is empty.
bool tileMaximum(const ComImage* resp, const int32_t* rect, int32_t step, int32_t* best, int32_t* bu, int32_t* bv) {
    // Tile bounds in image pixels become response cells by dividing by step: rect {0, 0, 10, 10}
    // with step 2 scans cells 0..4 in both axes. The loops also stop at the response size for
    // clipped edge tiles. best starts at -1, so a tile of all-zero cells still reports 0, which
    // callers reject themselves.
    const int32_t u0 = rect[0] / step, u1 = rect[2] / step, v0 = rect[1] / step, v1 = rect[3] / step;
    if (u1 <= u0 || v1 <= v0) return false;
    *best = -1;
    for (int32_t v = v0; v < v1 && v < resp->height; ++v) {
        const int32_t* r = respRow(resp, v);
        for (int32_t u = u0; u < u1 && u < resp->width; ++u)
            if (r[u] >= *best) {
                *best = r[u];
                *bu = u;
                *bv = v;
            }
    }
    // False only when no cell was scanned, since response cells are either zeroed at set-up or
    // clamped to 0 and above by responseAt.
    return *best >= 0;
}

// Corner response at image pixel (x, y): structure tensor of the central differences over the
// window x - 1 .. x + lo, y - 1 .. y + lo (lo 2 for the 4x4 window, 1 for 3x3), clamped to 0 .. 2^31 - 1.
int32_t responseAt(const ComImage* im, int32_t x, int32_t y, int32_t lo) {
    // Reads rows y - 2 to y + lo + 1 and columns x - 2 to x + lo + 1, so callers must keep that
    // border inside the image. Each sum stays well within int32: at most 16 products of 255 * 255.
    int32_t sxx = 0, syy = 0, sxy = 0;
    for (int32_t yy = y - 1; yy <= y + lo; ++yy) {
        const uint8_t* r = rowOf(im, yy);
        const uint8_t* ru = rowOf(im, yy - 1);
        const uint8_t* rd = rowOf(im, yy + 1);
        for (int32_t xx = x - 1; xx <= x + lo; ++xx) {
            const int32_t gx = r[xx + 1] - r[xx - 1], gy = rd[xx] - ru[xx];
            sxx += gx * gx;
            syy += gy * gy;
            sxy += gx * gy;
        }
    }
    sxx >>= 2;
    syy >>= 2;
    sxy >>= 2;
    const int64_t tr = static_cast<int64_t>(sxx) + syy;
    // det - trace^2 / 16 after scaling the sums by 1/4, computed in 64 bits. A flat patch gives 0.
    // A pure vertical edge (only gx nonzero) gives -(sxx^2)/16, which is clamped to 0, so only
    // patches with gradient in both directions score.
    int64_t resp = static_cast<int64_t>(sxx) * syy - static_cast<int64_t>(sxy) * sxy - ((tr * tr) >> 4);
    if (resp < 0) resp = 0;
    if (resp > 0x7FFFFFFF) resp = 0x7FFFFFFF;
    return static_cast<int32_t>(resp);
}

// Repeated tile-splitting passes until the list holds `count` features or a pass adds none.
uint32_t splitTilesUntil(GmeFeatureList* list, const ComImage* response, int32_t step, int32_t gain, int32_t count) {
    uint32_t st = 0;
    // Each pass splits only the k0 features present when it starts. GmeFeatureList_splitTile moves
    // the list's last entry into the split slot, so a child placed there is not split in the same
    // pass. Its failures (tiles under two steps, weak quadrants) are ignored.
    while (list->count < count) {
        const int32_t k0 = list->count;
        for (int32_t i = 0; i < k0 && list->count < count; ++i) GmeFeatureList_splitTile(list, i, response, step, gain);
        st |= GmeFeatureList_sortByScore(list, count);
        // A pass that leaves the size unchanged ends the loop; this also happens when every split
        // tile yields exactly one child, which replaces its parent.
        if (list->count == k0) break;
    }
    return st;
}

// Keeps the tile rectangle for later splitting and turns the cell back into image pixels: cell u 3
// with step 4 gives x 12. All other fields are zeroed.
GmeFeature featureAt(const int32_t* rect, int32_t u, int32_t v, int32_t step, int32_t score) {
    GmeFeature f;
    memset(&f, 0, sizeof f);
    f.x0 = rect[0]; f.y0 = rect[1]; f.x1 = rect[2]; f.y1 = rect[3];
    f.x = u * step;
    f.y = v * step;
    f.score = score;
    return f;
}

}  // namespace

// q is ComMath_isqrt of the image area per feature, clamped to int32 first. It becomes the tile
// side, and step samples the response inside the tile. Examples: q 4 gives tile 4 and step 2; q 7
// gives step 2; q 20 gives step 5; q 32 and q 40 give step 8. Step never exceeds 8, and for q from
// 9 to 35 a tile spans about four steps.
uint32_t Gme_tileRule(int32_t w, int32_t h, int32_t n, int32_t* tile, int32_t* step) {
    if (n < 1 || w < 1 || h < 1) return COM_E_INVALID_ARG;
    const int64_t area = static_cast<int64_t>(w) * h / n;
    const int32_t q = ComMath_isqrt(static_cast<int32_t>(area > 0x7FFFFFFF ? 0x7FFFFFFF : area));
    if (q < 5) {
        *tile = 4;
        *step = 2;
    } else {
        *tile = q;
        *step = q < 9 ? 2 : q < 36 ? q >> 2 : 8;
    }
    return 0;
}

uint32_t Gme_responseBufferSize(int32_t w, int32_t h, int32_t n) {
    int32_t tile = 0, step = 1;
    if (Gme_tileRule(w, h, n, &tile, &step)) return 0;
    // One INT32 cell per step in each axis, rounding up: width 640 with step 8 gives 639 / 8 + 1 =
    // 80 cells. Invalid arguments yield 0.
    return ComImage_pixelOffset((w - 1) / step + 1, (h - 1) / step + 1, COM_FMT_INT32, 0);
}

uint32_t Gme_detectBufferSize(int32_t w, int32_t h, int32_t n) {
    return Gme_responseBufferSize(w, h, n) + 44u * static_cast<uint32_t>(n) + 1152u;
}

// ---- downscale kernels ----

uint32_t Gme_downscaleBandSmooth(ComImage* dst, const ComImage* src, const int32_t* rect) {
    if (!dst || !src || !rect) return COM_E_INVALID_ARG;
    // Each output pixel comes from the 4x4 source block at (2X, 2Y). Even and odd columns, counted
    // from rect[0], use mirrored six-tap patterns whose weights sum to 8, so >> 3 gives their
    // weighted mean. Bands here always start at column 0. The source must be at least 2 * width +
    // 2 wide and 2 * height + 2 high, which Gme_downscaleImage's sizes ensure.
    for (int32_t Y = rect[1]; Y < rect[3]; ++Y) {
        const uint8_t* r0 = rowOf(src, 2 * Y);
        const uint8_t* r1 = rowOf(src, 2 * Y + 1);
        const uint8_t* r2 = rowOf(src, 2 * Y + 2);
        const uint8_t* r3 = rowOf(src, 2 * Y + 3);
        uint8_t* out = rowOf(dst, Y);
        for (int32_t X = rect[0]; X < rect[2]; ++X) {
            if (((X - rect[0]) & 1) == 0) {
                const int32_t x = 2 * X;
                out[X] = static_cast<uint8_t>(
                    (r0[x + 2] + 2 * r1[x + 1] + r1[x + 3] + r2[x] + 2 * r2[x + 2] + r3[x + 1]) >> 3);
            } else {
                const int32_t x = 2 * (X - 1);  // the pair's even pixel
                out[X] = static_cast<uint8_t>(
                    (r0[x + 3] + r1[x + 2] + 2 * r1[x + 4] + 2 * r2[x + 3] + r2[x + 5] + r3[x + 4]) >> 3);
            }
        }
    }
    return 0;
}

uint32_t Gme_downscaleBandBox(ComImage* dst, const ComImage* src, const int32_t* rect) {
    if (!dst || !src || !rect) return COM_E_INVALID_ARG;
    for (int32_t Y = rect[1]; Y < rect[3]; ++Y) {
        const uint8_t* r1 = rowOf(src, 2 * Y + 1);
        const uint8_t* r2 = rowOf(src, 2 * Y + 2);
        uint8_t* out = rowOf(dst, Y);
        for (int32_t X = rect[0]; X < rect[2]; ++X) {
            const int32_t x = 2 * X;
            // Rounded mean of the 2x2 block at (2X + 1, 2Y + 1): values 10, 11, 12 and 13 give (46
            // + 2) >> 2 = 12.
            out[X] = static_cast<uint8_t>((r1[x + 1] + r1[x + 2] + r2[x + 1] + r2[x + 2] + 2) >> 2);
        }
    }
    return 0;
}

uint32_t Gme_downscaleImage(ComImage* dst, const ComImage* src) {
    if (!dst || !src || src->format != COM_FMT_UINT8) return COM_E_INVALID_ARG;
    // Two source pixels are held back for the smooth kernel's reach: a 640 x 480 level gives 319 x
    // 239, and a source narrower than 4 pixels gives width 0. This path always uses the smooth
    // kernel, whatever the configuration's box choice.
    const int32_t w = (src->width - 2) >> 1, h = (src->height - 2) >> 1;
    uint32_t st = ComImage_create(dst, w > 0 ? w : 0, h > 0 ? h : 0, nullptr, COM_FMT_UINT8);
    if (st) return st;
    const int32_t rect[4] = {0, 0, dst->width, dst->height};
    return Gme_downscaleBandSmooth(dst, src, rect);
}

uint32_t Gme_removeLocalMean(ComImage* dst, const ComImage* src) {
    if (!dst || !src || src->format != COM_FMT_UINT8) return COM_E_INVALID_ARG;
    const int32_t w = src->width, h = src->height;
    ComImage tmp;
    const ComImage* in = src;
    uint32_t st = 0;
    // Working in place, output rows would overwrite pixels that later windows still read, so the
    // source is copied first. A failed copy is freed and its status returned.
    if (dst == src) {
        ComImage_construct(&tmp, src->heap);
        st = ComImage_create(&tmp, w, h, nullptr, COM_FMT_UINT8);
        if (!st) st = ComImage_copy(&tmp, src);
        if (st) {
            ComImage_destroy(&tmp);
            return st;
        }
        in = &tmp;
    } else if ((st = ComImage_create(dst, w, h, nullptr, COM_FMT_UINT8)) != 0) {
        return st;
    }
    for (int32_t y = 0; y < h; ++y) {
        // The 5x5 window is clipped at the borders, so a corner pixel averages 3x3 = 9 pixels by
        // plain division; only full 25-pixel windows take the fixed-point path. The result is
        // centred on 128 and clamped: pixel 100 over mean 90 gives 138.
        const int32_t ya = y - 2 > 0 ? y - 2 : 0, yb = y + 3 < h ? y + 3 : h;
        uint8_t* out = rowOf(dst, y);
        for (int32_t x = 0; x < w; ++x) {
            const int32_t xa = x - 2 > 0 ? x - 2 : 0, xb = x + 3 < w ? x + 3 : w;
            int32_t S = 0;
            for (int32_t yy = ya; yy < yb; ++yy) {
                const uint8_t* r = rowOf(in, yy);
                for (int32_t xx = xa; xx < xb; ++xx) S += r[xx];
            }
            const int32_t n = (yb - ya) * (xb - xa);
            // (S * 2621) >> 16 for full windows keeps the fixed-point division of the 5x5 mean.
            const int32_t mean = n == 25 ? (S * 2621) >> 16 : S / n;
            const int32_t v = rowOf(in, y)[x] - mean + 128;
            out[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    if (in == &tmp) ComImage_destroy(&tmp);
    return 0;
}

// ---- level images ----

uint32_t Gme_prepareBaseLevel(GmeFrame* frame, const ComImage* source) {
    // levels[0] is built from the source by ImagePyramid_build. The optional configuration hook
    // then gets the whole levels array, and its status is returned.
    if (!frame || !source || frame->levelCount < 1) return COM_E_INVALID_ARG;
    uint32_t st = ImagePyramid_build(&frame->pyramid, &frame->levels[0], source);
    if (st) return st;
    const GmeConfig* c = frame->config;
    if (c->hook) st = c->hook(c->hookContext, frame->levels);
    return st;
}

uint32_t Gme_prepareLevelImages(GmeFrame* frame, const ComImage* source) {
    // Levels are made in order because each one is downscaled from the previous one. With
    // coarseSearch, the coarsest level is then replaced in place by its mean-removed version.
    // Gme_analyseNewFrame builds the same levels as pool jobs interleaved with detection.
    uint32_t st = Gme_prepareBaseLevel(frame, source);
    if (st) return st;
    const int32_t L = frame->levelCount;
    for (int32_t l = 0; l + 1 < L; ++l)
        if ((st = Gme_downscaleImage(&frame->levels[l + 1], &frame->levels[l])) != 0) return st;
    if (frame->config->coarseSearch) st = Gme_removeLocalMean(&frame->levels[L - 1], &frame->levels[L - 1]);
    return st;
}

// ---- corner response and selection ----

uint32_t Gme_prepareResponse(GmeDetectJob* job) {
    if (!job) return COM_E_INVALID_ARG;
    // A response window other than 3 or 4 is accepted without making a response image. The band
    // jobs and the selection then find no plane, and the list stays empty.
    if (job->responseWindow != 3 && job->responseWindow != 4) return 0;
    const ComImage* im = job->image;
    if (!im || im->format != COM_FMT_UINT8 || job->borderWindow < 7 || job->step < 1) return COM_E_INVALID_ARG;
    const int32_t w = im->width, h = im->height, step = job->step;
    uint32_t st = ComImage_create(&job->response, (w - 1) / step + 1, (h - 1) / step + 1, nullptr, COM_FMT_INT32);
    if (st) return st;
    // Cells outside the scanned rectangle stay 0, which tile maxima ignore.
    for (int32_t v = 0; v < job->response.height; ++v)
        memset(respRow(&job->response, v), 0, sizeof(int32_t) * static_cast<size_t>(job->response.width));
    const int32_t k = job->borderWindow / 2;
    // The scanned cells keep the response window inside the image. With k = borderWindow / 2 of at
    // least 3, the first cell's pixel is at least k and reads from k - 2; the last cell's pixel is
    // below w - k and reads to at most w - k + 2. Example: borderWindow 7, step 2 and width 100
    // scan cells 2 to 47, which are pixels 4 to 94.
    job->rect[0] = job->rect[1] = (k - 1) / step + 1;
    job->rect[2] = (w - k) / step;
    job->rect[3] = (h - k) / step;
    return 0;
}

uint32_t Gme_responseBand(GmeDetectJob* job, int32_t j, int32_t n) {
    if (!job || n < 1) return COM_E_INVALID_ARG;
    // Returns success without work when set-up made no response, matching Gme_prepareResponse's
    // skip for unsupported windows.
    if (!job->response.plane0 || job->response.format != COM_FMT_INT32) return 0;
    const ComImage* im = job->image;
    const int32_t step = job->step, lo = job->responseWindow == 4 ? 2 : 1;
    const int64_t y0 = job->rect[1], y1 = job->rect[3];
    // The same 64-bit band split as in downscaleBody, over the response rows rect[1] to rect[3];
    // each band writes only its own rows.
    const int32_t va = static_cast<int32_t>(y0 + (y1 - y0) * j / n), vb = static_cast<int32_t>(y0 + (y1 - y0) * (j + 1) / n);
    for (int32_t v = va; v < vb; ++v) {
        int32_t* out = respRow(&job->response, v);
        // lo 2 gives the 4x4 window and lo 1 the 3x3 one.
        for (int32_t u = job->rect[0]; u < job->rect[2]; ++u) out[u] = responseAt(im, u * step, v * step, lo);
    }
    return 0;
}

uint32_t GmeFeatureList_addTileMaximum(GmeFeatureList* list, const int32_t* rect, const ComImage* response,
                                       int32_t step, int32_t strict, int32_t gain) {
    // Tiles narrower or shorter than one cell are rejected as invalid. A tile whose maximum is 0
    // is reported as invalid state, which callers treat as nothing added.
    if (!list || !rect || !response || response->format != COM_FMT_INT32 || step < 1) return COM_E_INVALID_ARG;
    if (rect[2] / step <= rect[0] / step || rect[3] / step <= rect[1] / step) return COM_E_INVALID_ARG;
    int32_t best = 0, bu = 0, bv = 0;
    if (!tileMaximum(response, rect, step, &best, &bu, &bv) || best == 0) return COM_E_INVALID_STATE;
    const int32_t strength = strengthOf(best, gain);
    // Strict mode also drops weak maxima: 0x30000 is 6 << 15, so a kept feature scores at least 6.
    if (strict && strength < 0x30000) return COM_E_INVALID_STATE;
    const GmeFeature f = featureAt(rect, bu, bv, step, scoreOf(strength));
    return GmeFeatureList_append(list, &f);
}

uint32_t GmeFeatureList_sortByScore(GmeFeatureList* list, int32_t limit) {
    // Stable counting sort on 256 bins, best score first: bin 255 - score puts score 255 in bin 0.
    // Scores 5, 9, 5 come out as 9, then the two 5s in their old order. The list is then cut to
    // limit.
    if (!list || limit < 1) return COM_E_INVALID_ARG;
    if (list->count == 0) return 0;
    const int32_t n = list->count;
    GmeFeature* copy = static_cast<GmeFeature*>(ComHeap_alloc(list->heap, static_cast<uint32_t>(sizeof(GmeFeature) * n)));
    int32_t* hist = static_cast<int32_t*>(ComHeap_alloc(list->heap, 256 * sizeof(int32_t)));
    // On allocation failure the list is left as it was.
    if (!copy || !hist) {
        if (copy) ComHeap_free(list->heap, copy);
        if (hist) ComHeap_free(list->heap, hist);
        return COM_E_NO_MEMORY;
    }
    memcpy(copy, list->data, sizeof(GmeFeature) * n);
    memset(hist, 0, 256 * sizeof(int32_t));
    auto bin = [](int32_t score) { return 255 - (score < 0 ? 0 : score > 255 ? 255 : score); };
    for (int32_t i = 0; i < n; ++i) ++hist[bin(copy[i].score)];
    // Turns the counts into each bin's first output slot (exclusive prefix sum).
    for (int32_t b = 0, acc = 0; b < 256; ++b) {
        const int32_t c = hist[b];
        hist[b] = acc;
        acc += c;
    }
    for (int32_t i = 0; i < n; ++i) list->data[hist[bin(copy[i].score)]++] = copy[i];
    if (list->count > limit) list->count = limit;
    ComHeap_free(list->heap, hist);
    ComHeap_free(list->heap, copy);
    return 0;
}

uint32_t GmeFeatureList_splitTile(GmeFeatureList* list, int32_t i, const ComImage* response, int32_t step,
                                  int32_t gain) {
    if (!list || !response || response->format != COM_FMT_INT32 || step < 1 || i < 0 || i >= list->count)
        return COM_E_INVALID_ARG;
    const GmeFeature f = list->data[i];
    // A tile is split only when both sides span at least two steps, such as 8x8 with step 4. Each
    // half is then at least one step long, so every quadrant holds at least one cell.
    if (f.x1 - f.x0 < 2 * step || f.y1 - f.y0 < 2 * step) return COM_E_INVALID_STATE;
    const int32_t mx = (f.x0 + f.x1) >> 1, my = (f.y0 + f.y1) >> 1;
    // The copy f keeps the parent's rectangle after its slot is overwritten below.
    const int32_t quads[4][4] = {{f.x0, f.y0, mx, my}, {mx, f.y0, f.x1, my}, {f.x0, my, mx, f.y1}, {mx, my, f.x1, f.y1}};
    // Quadrants use strict mode and their statuses are ignored, so weak quadrants or a full list
    // simply add nothing.
    for (const auto& q : quads) GmeFeatureList_addTileMaximum(list, q, response, step, 1, gain);
    // The parent is removed by moving the last entry into its slot. This breaks the score order,
    // so callers sort again afterwards.
    list->data[i] = list->data[list->count - 1];
    --list->count;
    return 0;
}

uint32_t Gme_selectFeatures(GmeDetectJob* job) {
    if (!job) return COM_E_INVALID_ARG;
    GmeFeatureList* list = job->list;
    uint32_t st = 0;
    // Skipped when there is no response image (unsupported window or failed set-up), which leaves
    // the cleared list empty.
    if (list && job->step >= 1 && job->response.format == COM_FMT_INT32 && job->response.plane0) {
        const int32_t w = job->image->width, h = job->image->height, tile = job->tile, step = job->step;
        // Tiles start at the origin, and the right and bottom ones are clipped to the image.
        // Selection here is not strict, so any tile with a nonzero maximum is kept.
        for (int32_t y = 0; y < h; y += tile)
            for (int32_t x = 0; x < w; x += tile) {
                const int32_t rect[4] = {x, y, x + tile < w ? x + tile : w, y + tile < h ? y + tile : h};
                int32_t best = 0, bu = 0, bv = 0;
                if (!tileMaximum(&job->response, rect, step, &best, &bu, &bv) || best == 0) continue;
                const GmeFeature f = featureAt(rect, bu, bv, step, scoreOf(strengthOf(best, job->gain)));
                GmeFeatureList_append(list, &f);  // a full list drops the feature
            }
        st |= GmeFeatureList_sortByScore(list, job->featureCount);
        if (job->tileSplitting) st |= splitTilesUntil(list, &job->response, step, job->gain, job->featureCount);
    }
    // The response is destroyed whether or not selection ran, since this is the last job of the
    // chain that reads it.
    st |= ComImage_destroy(&job->response);
    return st;
}

uint32_t Gme_detectFeatures(GmeDetectJob* job, ComWorkerPool* pool, int32_t hasDep, uint32_t dep, uint32_t* outId,
                            uint32_t* pair) {
    if (!job || !outId || !pair) return COM_E_INVALID_ARG;
    // Clearing first means every early return leaves an empty list.
    GmeFeatureList_clear(job->list);
    const ComImage* im = job->image;
    // Small images, or a request for no features, submit nothing, so outId and pair keep their
    // values. Gme_analyseNewFrame relies on such ids staying 0.
    if (im->width < 24 || im->height < 24 || job->featureCount == 0) return 0;
    uint32_t st = Gme_tileRule(im->width, im->height, job->featureCount, &job->tile, &job->step);
    if (st) return st;
    // The response image is constructed before the set-up job, so selection can destroy it even
    // when set-up made none.
    ComImage_construct(&job->response, job->list->heap);
    const int64_t area = static_cast<int64_t>(im->width) * im->height;
    // One response band per 51850 pixels of area, and at least one: 640 x 480 = 307200 gives 5
    // bands.
    const int32_t bands = area >= 51850 ? static_cast<int32_t>(area / 51850) : 1;
    // Set-up waits on dep when one is given, the bands wait on pair[0], selection waits on
    // pair[1], and outId names the selection job. A failed submission returns with the earlier ids
    // already set, so they can still be waited for.
    st = ComWorkerPool_submitDependent(pool, &kPrepareResponseEntry, job, hasDep ? 1 : 0, hasDep ? &dep : nullptr,
                                       &pair[0]);
    if (st) return st;
    st = ComWorkerPool_submit(pool, &kResponseEntry, job, bands, 1, &pair[0], &pair[1]);
    if (st) return st;
    return ComWorkerPool_submitDependent(pool, &kSelectEntry, job, 1, &pair[1], outId);
}

uint32_t Gme_analyseNewFrame(GmeFrame* frame, GmeLevelTemplates* templates) {
    if (!frame || !templates || frame->levelCount < 1) return COM_E_INVALID_ARG;
    const GmeConfig* c = frame->config;
    const int32_t L = frame->levelCount;
    ComWorkerPool* pool = frame->pool;
    if (pool) ComWorkerPool_enterStep(pool, "analysis");
    // Level jobs use the box or smooth kernel as configured, unlike Gme_downscaleImage.
    const BandKernel kernel = c->boxDownscale ? Gme_downscaleBandBox : Gme_downscaleBandSmooth;
    // One zeroed block holds the per-level records and 5 ids per level. It is freed only after
    // every submitted job has been waited for or settled.
    const uint32_t bytes = static_cast<uint32_t>(5 * L * sizeof(uint32_t) + L * sizeof(DownscaleContext) +
                                                 L * sizeof(TemplateContext) + L * sizeof(GmeDetectJob) + 64);
    uint8_t* block = static_cast<uint8_t*>(ComHeap_alloc(frame->heap, bytes));
    if (!block) return COM_E_NO_MEMORY;
    memset(block, 0, bytes);
    // Records first (their alignment), then the task ids; unset ids stay 0, which no job waits for.
    GmeDetectJob* jobs = reinterpret_cast<GmeDetectJob*>(block);
    DownscaleContext* down = reinterpret_cast<DownscaleContext*>(jobs + L);
    TemplateContext* tctx = reinterpret_cast<TemplateContext*>(down + L);
    uint32_t* ids3 = reinterpret_cast<uint32_t*>(tctx + L);  // per level: selection, downscale, template
    uint32_t* ids2 = ids3 + 3 * L;                            // per level: response set-up, bands
    uint32_t st = 0;
    auto detect = [&](int32_t l, int32_t hasDep, uint32_t dep) -> uint32_t {
        GmeDetectJob* j = &jobs[l];
        j->list = &frame->lists[l];
        j->image = &frame->levels[l];
        j->featureCount = static_cast<int32_t>(c->featureCount);
        // Gme_prepareResponse rejects border windows below 7, so a template radius under 2 makes
        // the set-up job fail.
        j->borderWindow = 2 * frame->scratch.templateRadius + 3;  // the templates' radius, as set up
        j->tileSplitting = c->tileSplitting;
        j->gain = 16384;
        j->responseWindow = c->responseWindow;
        return Gme_detectFeatures(j, pool, hasDep, dep, &ids3[3 * l], &ids2[2 * l]);
    };
    auto templ = [&](int32_t l) -> uint32_t {
        tctx[l].frame = frame;
        tctx[l].templates = templates;
        tctx[l].level = l;
        const uint32_t dep = ids3[3 * l];
        return ComWorkerPool_submitDependent(pool, &kTemplatesEntry, &tctx[l], dep ? 1 : 0, dep ? &dep : nullptr,
                                             &ids3[3 * l + 2]);
    };
    // Level l is detected once the downscale that writes it has finished. Level 0 has no
    // dependency, so it must hold the image on entry. Downscales chain one after another, and each
    // level's templates wait on that level's selection. The last level is only a downscale target
    // in this loop.
    for (int32_t l = 0; l + 1 < L && !st; ++l) {
        st = detect(l, l >= 1, l >= 1 ? ids3[3 * (l - 1) + 1] : 0);
        if (st) break;
        DownscaleContext* d = &down[l];
        // The destination's size is read now, at submission, and the kernel writes into it without
        // creating it, so each level image must already be allocated at its size.
        d->src = &frame->levels[l];
        d->dst = &frame->levels[l + 1];
        d->rect[0] = 0;
        d->rect[1] = 0;
        d->rect[2] = d->dst->width;
        d->rect[3] = d->dst->height;
        d->kernel = kernel;
        if (l == 0) {
            // Level 0 is downscaled in one band per 103700 pixels, and at least one: 1280 x 720 =
            // 921600 gives 8 bands. Later levels use a single band each.
            const int64_t a = static_cast<int64_t>(frame->levels[0].width) * frame->levels[0].height / 103700;
            st = ComWorkerPool_submit(pool, &kDownscaleEntry, d, a > 1 ? static_cast<int32_t>(a) : 1, 0, nullptr,
                                      &ids3[1]);
        } else {
            st = ComWorkerPool_submit(pool, &kDownscaleEntry, d, 1, 1, &ids3[3 * (l - 1) + 1], &ids3[3 * l + 1]);
        }
        if (!st) st = templ(l);
    }
    // With coarseSearch the coarsest level gets no features. Its mean is removed below instead,
    // after the wait, because the downscale job writes that level.
    if (!st && !c->coarseSearch) {
        // With a single level there is no downscale to wait for, so detection starts at once.
        const uint32_t dep = L >= 2 ? ids3[3 * (L - 2) + 1] : 0;
        st = detect(L - 1, dep != 0, dep);
        if (!st) st = templ(L - 1);
    }
    // Wait for every job that was submitted, whatever happened, before the records are freed.
    uint32_t waited = 0;
    // Waits on each submitted selection, downscale and template id, and stops at the first
    // non-zero result; set-up and band ids come earlier in these chains.
    for (int32_t i = 0; i < 5 * L && !waited; ++i)
        if (ids3[i]) waited = ComWorkerPool_wait(pool, 1, &ids3[i]);
    if (waited) {
        // The wait ran out (a stalled worker): the jobs may still be queued or running on the
        // records of the block. Each is taken back from the queue or waited for before the block
        // goes, in the order of submission, so that a job taken back finishes its dependents
        // unrun before they are settled in turn.
        for (int32_t l = 0; l < L; ++l) {
            // Ids in submission order within a level: set-up, bands, selection, downscale,
            // template.
            const uint32_t order[5] = {ids2[2 * l], ids2[2 * l + 1], ids3[3 * l], ids3[3 * l + 1], ids3[3 * l + 2]};
            for (uint32_t id : order)
                if (id) ComWorkerPool_settle(pool, id);
        }
        if (!st) st = waited;
    }
    if (!st && c->coarseSearch) st = Gme_removeLocalMean(&frame->levels[L - 1], &frame->levels[L - 1]);
    for (int32_t i = 0; i < 5 * L; ++i)
        if (ids3[i]) ComWorkerPool_release(pool, ids3[i]);
    // A failed submission can leave a response image behind.
    for (int32_t l = 0; l < L; ++l)
        if (jobs[l].response.plane0) ComImage_destroy(&jobs[l].response);
    // Freed only now, after every job that reads its records has finished.
    ComHeap_free(frame->heap, block);
    if (st) return st;
    // The frame is marked ready only when level 0 holds an image.
    if (!frame->levels[0].plane0) return COM_E_INVALID_STATE;
    frame->status = 0;
    return 0;
}

// ---- whole-image variants (block motion estimator) ----

uint32_t Gme_cornerResponseImage(ComImage* dst, const ComImage* src, int32_t step, int32_t borderWindow,
                                 int32_t responseWindow) {
    // Only the 4x4 window is supported here. Border windows from 2 up are accepted because the
    // scan bounds are tightened below.
    if (!dst || !src || src->format != COM_FMT_UINT8 || !src->plane0 || responseWindow != 4 || borderWindow < 2 ||
        step < 1)
        return COM_E_INVALID_ARG;
    const int32_t w = src->width, h = src->height, k = borderWindow >> 1;
    uint32_t st = ComImage_create(dst, (w - 1) / step + 1, (h - 1) / step + 1, nullptr, COM_FMT_INT32);
    if (st) return st;
    for (int32_t v = 0; v < dst->height; ++v)
        memset(respRow(dst, v), 0, sizeof(int32_t) * static_cast<size_t>(dst->width));
    // The window reaches one pixel before and two beyond its centre; with a border window below 7 the
    // first and last rows would read outside the image, so they are kept inside it.
    int32_t lo = (k - 1) / step + 1;
    while (lo * step < 2) ++lo;
    // Example with borderWindow 2 and step 1: k is 1, lo rises from 1 to 2 so the first read is
    // column 0, and hiX drops from w - 1 to w - 3, so the last pixel, w - 4, reads up to w - 1.
    int32_t hiX = (w - k) / step, hiY = (h - k) / step;
    while (hiX > lo && (hiX - 1) * step + 3 > w - 1) --hiX;
    while (hiY > lo && (hiY - 1) * step + 3 > h - 1) --hiY;
    for (int32_t v = lo; v < hiY; ++v) {
        int32_t* out = respRow(dst, v);
        for (int32_t u = lo; u < hiX; ++u) out[u] = responseAt(src, u * step, v * step, 2);
    }
    return 0;
}

uint32_t Gme_selectImageFeatures(GmeFeatureList* list, const ComImage* image, int32_t count, int32_t borderWindow,
                                 int32_t strict, int32_t gain, int32_t responseWindow) {
    // Whole-image counterpart of the job chain. strict both drops weak tile maxima and turns on
    // repeated tile splitting.
    if (!list || !image) return COM_E_INVALID_ARG;
    GmeFeatureList_clear(list);
    if (count <= 0 || image->width < 24 || image->height < 24) return 0;
    int32_t tile = 0, step = 1;
    uint32_t st = Gme_tileRule(image->width, image->height, count, &tile, &step);
    if (st) return st;
    ComImage resp;
    // The response uses the list's heap, or the image's heap when the list has none.
    ComImage_construct(&resp, list->heap ? list->heap : image->heap);
    st = Gme_cornerResponseImage(&resp, image, step, borderWindow, responseWindow);
    if (st) {
        ComImage_destroy(&resp);
        return st;
    }
    const int32_t w = image->width, h = image->height;
    for (int32_t y = 0; y < h; y += tile)
        for (int32_t x = 0; x < w; x += tile) {
            const int32_t rect[4] = {x, y, x + tile < w ? x + tile : w, y + tile < h ? y + tile : h};
            GmeFeatureList_addTileMaximum(list, rect, &resp, step, strict, gain);  // weak or empty tiles add nothing
        }
    st |= GmeFeatureList_sortByScore(list, count);
    if (strict) st |= splitTilesUntil(list, &resp, step, gain, count);
    st |= ComImage_destroy(&resp);
    return st;
}

uint32_t Gme_normaliseContrast(ComImage* dst, const ComImage* src) {
    // Maps pixels through a 256-entry table so the mean goes to 128 and one standard deviation to
    // about 64 grey levels.
    if (!dst || !src || src->format != COM_FMT_UINT8 || !src->plane0 || src->width < 1 || src->height < 1)
        return COM_E_INVALID_ARG;
    const int32_t w = src->width, h = src->height;
    int32_t* table = static_cast<int32_t*>(ComHeap_alloc(src->heap ? src->heap : dst->heap, 256 * sizeof(int32_t)));
    if (!table) return COM_E_NO_MEMORY;
    // Mean of the per-row means, each truncated, rather than of all pixels at once; the variance
    // below is averaged the same way.
    int64_t acc = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* r = rowOf(src, y);
        int64_t rs = 0;
        for (int32_t x = 0; x < w; ++x) rs += r[x];
        acc += rs / w;
    }
    const int32_t mean = static_cast<int32_t>(acc / h);
    acc = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* r = rowOf(src, y);
        int64_t rs = 0;
        for (int32_t x = 0; x < w; ++x) rs += static_cast<int64_t>(r[x] - mean) * (r[x] - mean);
        acc += rs / w;
    }
    const int64_t var = acc / h;
    const int32_t d = ComMath_isqrt(static_cast<int32_t>(var > 0x7FFFFFFF ? 0x7FFFFFFF : var));
    const int32_t d2 = d > 1 ? 2 * d : 2;
    // A d of 0 or 1 is treated as 1, so the division stays defined. Example: d 16 gives g = 1024 *
    // 128 = 131072, and a value 16 above the mean maps to 128 + 64 = 192.
    const int32_t g = (32768 / d2) * 128;
    for (int32_t i = 0; i < 256; ++i) {
        const int32_t v = 128 + ((g * (i - mean)) >> 15);
        table[i] = v < 0 ? 0 : v > 255 ? 255 : v;
    }
    uint32_t st = 0;
    // In place, the table lookup reads each pixel before overwriting it, so no copy is needed.
    if (dst != src) st = ComImage_create(dst, w, h, nullptr, COM_FMT_UINT8);
    if (!st)
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* in = rowOf(src, y);
            uint8_t* out = rowOf(dst, y);
            for (int32_t x = 0; x < w; ++x) out[x] = static_cast<uint8_t>(table[in[x]]);
        }
    ComHeap_free(src->heap ? src->heap : dst->heap, table);
    return st;
}

namespace {
// Seeds round(2^(15 + (16 - k) / 2)) for bit length k = 1..31, entry 0 equal to entry 1.
const int32_t kRsqrtSeed[32] = {5931642, 5931642, 4194304, 2965821, 2097152, 1482910, 1048576, 741455, 524288,
                                370728,  262144,  185364,  131072,  92682,   65536,   46341,   32768,  23170,
                                16384,   11585,   8192,    5793,    4096,    2896,    2048,    1448,   1024,
                                724,     512,     362,     256,     181};
}  // namespace

// Q15 reciprocal square root. The seed comes from the bit length of x; the two refinement steps run
// on a normalised mantissa m = x * 2^15 / 4^j in [2^29, 2^31) with the iterate in Q30, so every
// input range keeps about 30 significant bits, and the result is y * 2^-j rounded back to Q15.
int32_t GmeQ15_reciprocalSqrt(int32_t x) {
    // Non-positive input saturates to the largest value. Example: x 32768 (1.0 in Q15) has bit
    // length 16, m 2^30 and j 0; the seed 32768 shifted by 15 is 2^30, both errors are 0, and the
    // result rounds back to 32768. Likewise x 131072 (4.0) gives j 1 and the result 16384 (0.5).
    if (x <= 0) return 0x7FFFFFFF;
    int32_t k = 0;
    while (k < 31 && (static_cast<uint32_t>(x) >> k) != 0) ++k;
    int64_t m = static_cast<int64_t>(x) << 15;  // x / 2^15 = m / 2^30
    int32_t j = 0;                               // m = mantissa * 4^j
    while (m >= (int64_t(1) << 31)) {
        m >>= 2;  // drops at most two low bits of a value with at least 31 significant bits
        ++j;
    }
    while (m < (int64_t(1) << 29)) {
        m <<= 2;
        --j;
    }
    // The seed in the normalised domain: y0 (Q15, for x) times 2^15 * 2^j is Q30 for m.
    const int32_t sh = 15 + j;  // 8 .. 23
    int64_t y = static_cast<int64_t>(kRsqrtSeed[k]) << sh;
    if (y > (int64_t(3) << 30)) y = int64_t(3) << 30;  // keeps m * y^2 inside 64 bits
    const int64_t one = int64_t(1) << 30;
    auto err = [&](int64_t yy) {  // 1 - m y^2 in Q30
        const int64_t t = (m * yy) >> 30;
        return one - ((t * yy) >> 30);
    };
    auto mulq = [](int64_t a, int64_t b) { return (a * b) >> 30; };
    int64_t e = err(y);
    // y1 = y0 (1 + e/2 + 3e^2/8)
    int64_t c = one + mulq(e, (one >> 1) + mulq(e, (3 * one) >> 3));
    y = mulq(y, c);
    e = err(y);
    // y (1 + e/2 + 3e^2/8 + 5e^3/16 + 35e^4/128 + 63e^5/256), Horner form
    c = (63 * one) >> 8;
    c = ((35 * one) >> 7) + mulq(e, c);
    c = ((5 * one) >> 4) + mulq(e, c);
    c = ((3 * one) >> 3) + mulq(e, c);
    c = (one >> 1) + mulq(e, c);
    c = one + mulq(e, c);
    y = mulq(y, c);
    // Rounds to nearest when leaving the normalised Q30 domain.
    const int64_t r = (y + (int64_t(1) << (sh - 1))) >> sh;
    return r > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(r);
}
