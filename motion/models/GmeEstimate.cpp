// Global-motion estimation per frame: window advance, coarse alignment, per-level tracking, robust
// weighting and the model fits, and the result getters.
#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/models/Gme.h"
#include "motion/models/ModelsLog.h"

namespace {

uint32_t mtInvert(MotionTransform* dst, const MotionTransform* src) {
    MotionTransform t = *src;
    const uint32_t st = src->invert(&t.params, &src->params);
    *dst = t;
    return st;
}

// dst = a . b (maps by b first, then a).
uint32_t mtMultiply(MotionTransform* dst, const MotionTransform* a, const MotionTransform* b) {
    MotionTransform t = *a;
    const uint32_t st = a->multiply(&t.params, &a->params, &b->params);
    *dst = t;
    return st;
}

uint32_t mtIdentity(MotionTransform* t) { return t->setIdentity(&t->params); }

bool validTrack(const GmeFeature& f) { return f.trackedX >= 0 && f.trackedY >= 0; }

struct PrepareArgs {
    GmeContext* gme;
    const ComImage* image;
};
struct CoarseArgs {
    GmeContext* gme;
    const ComImage* coarsest;
    int32_t* tops;
};
struct TrackArgs {
    GmeContext* gme;
    int32_t level;
};

uint32_t prepareFrameBody(void* arg, int32_t i, const ComJobContext*) {
    PrepareArgs* a = static_cast<PrepareArgs*>(arg);
    return Gme_prepareLevelImages(&a->gme->frames[i], a->image);
}
uint32_t coarseAlignBody(void* arg, int32_t i, const ComJobContext*) {
    CoarseArgs* a = static_cast<CoarseArgs*>(arg);
    return Gme_coarseAlign(&a->gme->frames[i], a->coarsest, &a->gme->frameTransforms[i], &a->tops[i]);
}
uint32_t trackBody(void* arg, int32_t i, const ComJobContext*) {
    TrackArgs* a = static_cast<TrackArgs*>(arg);
    GmeContext* g = a->gme;
    const GmeFeatureList* newest = &g->frames[g->frameCount - 1].lists[a->level];
    uint32_t st = 0;
    if (newest->count > 0 && (st = GmeFeatureList_copy(&g->frames[i].lists[a->level], newest)) != 0) return st;
    return Gme_trackLevel(&g->frames[i], g->templates, &g->frameTransforms[i], a->level);
}

template <ComTaskBodyIndex F>
uint32_t indexWrapper(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t mask,
                      uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, mask, bound, F);
}

const ComTaskEntry kPrepareFramesEntry = {indexWrapper<prepareFrameBody>, COM_TASK_BODY(prepareFrameBody), 1};
const ComTaskEntry kCoarseAlignEntry = {indexWrapper<coarseAlignBody>, COM_TASK_BODY(coarseAlignBody), 1};
const ComTaskEntry kTrackEntry = {indexWrapper<trackBody>, COM_TASK_BODY(trackBody), 1};

// The window advance falls in two parts. The first moves the level images and the frame
// transforms down by one slot (the images of the slot that leaves go to the newest slot, and from
// there to the spare set: takeSpareLevels); the estimate's waits on the worker pool (the analysis
// of the new frame and the coarse alignment) come after it and read what it moved. The second
// removes the leaving frame from the level models and moves and re-anchors the level frame
// transforms, which nothing reads before the end of those waits.
void startAdvance(GmeContext* g, int32_t d) {
    const int32_t F = g->frameCount;
    ComImage* images = g->frames[d].levels;
    for (int32_t s = d; s + 1 < F; ++s) g->frames[s].levels = g->frames[s + 1].levels;
    g->frames[F - 1].levels = images;
    for (int32_t k = d; k + 1 < F; ++k) g->frameTransforms[k] = g->frameTransforms[k + 1];
}

// The new frame's images go into the spare set, and the newest slot's images (those of the frame
// that left the window, or of the frame the new one replaces) become the spare set. So an estimate
// overwrites no image of the window (but at a first estimate, which fills the whole window, whose
// images nothing reads before then), and putting the estimator back needs only the images' places.
void takeSpareLevels(GmeContext* g) {
    GmeFrame* newest = &g->frames[g->frameCount - 1];
    ComImage* images = newest->levels;
    newest->levels = g->spareLevels;
    g->spareLevels = images;
}

uint32_t completeAdvance(GmeContext* g, int32_t d) {
    const int32_t F = g->frameCount, L = g->modelCount;
    uint32_t st = 0;
    for (int32_t l = 0; l <= g->topLevel && l < L; ++l) {
        MotionModel* m = &g->models[l];
        if ((st = m->removeFrame(m->state, d)) != 0) return st;
    }
    for (int32_t l = 0; l < L; ++l) {
        MotionTransform* t = g->levelTransforms[l];
        const MotionTransform leaving = t[d];
        for (int32_t k = d; k + 1 < F; ++k) t[k] = t[k + 1];
        t[F - 1] = leaving;
        if (d == 0) {
            MotionTransform tmp;
            if ((st = mtInvert(&tmp, &t[0])) != 0) return st;
            if ((st = mtIdentity(&t[0])) != 0) return st;
            for (int32_t k = 1; k < F; ++k)
                if ((st = mtMultiply(&t[k], &tmp, &t[k])) != 0) return st;
        }
    }
    return 0;
}

// Adds the matches of feature i of the level (older frames with a valid, weighted track).
uint32_t addMatches(GmeContext* g, MotionModel* m, int32_t level, int32_t i, int32_t w, int32_t h) {
    const int32_t F = g->frameCount;
    const GmeFeature& nf = g->frames[F - 1].lists[level].data[i];
    uint32_t st = 0;
    for (int32_t k = 0; k + 1 < F; ++k) {
        const GmeFrame& fr = g->frames[k];
        if (fr.status != 0 || i >= fr.lists[level].count) continue;
        const GmeFeature& f = fr.lists[level].data[i];
        if (!validTrack(f) || f.weight <= 0) continue;
        const int32_t W = f.weight * 32768;
        if (!m->pointMapper) {
            st |= m->addMatch(m->state, k, f.trackedX, f.trackedY, F - 1, nf.x, nf.y, W);
        } else {
            int32_t ax = 0, ay = 0, aw = 32768, bx = 0, by = 0, bw = 32768;
            st |= m->pointMapper(m->pointMapperContext, &ax, &ay, &aw, f.trackedX, f.trackedY, w, h);
            st |= m->pointMapper(m->pointMapperContext, &bx, &by, &bw, nf.x, nf.y, w, h);
            st |= m->addMatchScaled(m->state, k, ax, ay, aw, F - 1, bx, by, bw, W);
        }
    }
    return st;
}

void setWeightAll(GmeContext* g, int32_t level, int32_t i, int32_t weight) {
    for (int32_t k = 0; k + 1 < g->frameCount; ++k)
        if (i < g->frames[k].lists[level].count) g->frames[k].lists[level].data[i].weight = weight;
}

// Spread of the tracks of feature i mapped into frame 0 (Q15 level pixels, 2^7 units).
int32_t spreadOf(GmeContext* g, int32_t level, int32_t i, int32_t w, int32_t h, uint32_t* st) {
    const int32_t F = g->frameCount;
    const GmeTrackScratch& sc = g->frames[F - 1].scratch;  // the border of the tracking (Gme_trackLevel)
    const int32_t b = sc.searchRadius + sc.templateRadius;
    const GmeFeature& nf = g->frames[F - 1].lists[level].data[i];
    int64_t sx = 0, sy = 0, sxx = 0, syy = 0, n = 0;
    const int64_t first64 = static_cast<int64_t>(F - 1) - static_cast<int64_t>(g->estimateCount);
    for (int32_t k = first64 > 0 ? static_cast<int32_t>(first64) : 0; k <= F - 2; ++k) {
        const GmeFrame& fr = g->frames[k];
        if (fr.status != 0 || i >= fr.lists[level].count) continue;
        const GmeFeature& f = fr.lists[level].data[i];
        if (!validTrack(f)) continue;
        const MotionTransform& ft = g->frameTransforms[k];
        int32_t px = 0, py = 0;
        *st |= ft.mapPointQ15(&ft, &px, &py, nf.x, nf.y, w, h);
        const int32_t qx = px >> 15, qy = py >> 15;
        if (qx < b || qx >= w - b || qy < b || qy >= h - b) continue;
        const MotionTransform& lt = g->levelTransforms[level][k];
        int32_t X = 0, Y = 0;
        *st |= lt.mapPointQ15(&lt, &X, &Y, f.trackedX, f.trackedY, w, h);
        sx += X;
        sy += Y;
        sxx += static_cast<int64_t>(X) * X;
        syy += static_cast<int64_t>(Y) * Y;
        ++n;
    }
    if (n < 2) return 0;
    const int64_t mx = sx / n, my = sy / n, ex = sxx / n, ey = syy / n;
    const int64_t vx = ex - mx * mx, vy = ey - my * my;
    const int64_t V = (((vy > 0 ? vy : 0) + (vx > 0 ? vx : 0)) * n) / (n - 1);
    const int32_t v = V <= (static_cast<int64_t>(1) << 47) - 1 ? static_cast<int32_t>(V >> 16) : 0x7FFFFFFF;
    int64_t spread = static_cast<int64_t>(ComMath_isqrt(v)) << 7;
    if (spread < 0) spread = 0;
    if (spread > 0x800000) spread = 0x800000;
    return static_cast<int32_t>(spread);
}

uint32_t processLevel(GmeContext* g, int32_t level, int32_t remembered, int32_t* meanWeight) {
    const int32_t F = g->frameCount;
    const GmeConfig& c = g->config;
    GmeFrame* newest = &g->frames[F - 1];
    const int32_t w = newest->levels[level].width, h = newest->levels[level].height;
    ComWorkerPool* pool = newest->pool;
    uint32_t st = 0;
    // 1. tracking
    if (newest->lists[0].count > 64 && pool) {
        TrackArgs a = {g, level};
        ComWorkerPool_enterStep(pool, "tracking");
        if ((st = ComParallelFor(pool, &kTrackEntry, &a, F - 1)) != 0) return st;
    } else {
        TrackArgs a = {g, level};
        for (int32_t k = 0; k + 1 < F; ++k)
            if ((st = trackBody(&a, k, nullptr)) != 0) return st;
    }
    for (int32_t k = 0; k + 1 < F; ++k) g->status |= g->frames[k].status;
    // 2. initial transforms
    MotionModel* m = &g->models[level];
    MotionTransform tmp;
    if ((st = mtInvert(&tmp, &g->frameTransforms[0])) != 0) return st;
    for (int32_t k = 1; k < F; ++k) {
        if ((st = mtMultiply(&g->current, &g->frameTransforms[k], &tmp)) != 0) return st;
        if ((st = m->setInitialTransform(m->state, &g->current, k)) != 0) return st;
    }
    // 3. nothing to fit without features
    GmeFeatureList* list = &newest->lists[level];
    if (list->count == 0) return 0;
    if ((st = m->resetFrame(m->state, F - 1)) != 0) return st;
    // 4.-6. weights from the spread, the previous outliers, the matches
    const int32_t T = c.spreadThreshold;
    const int32_t scale = 1 << level;
    const bool prevTest = remembered < 31130 && F > 2 && g->saved.count > 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if (F > 2) {
            uint32_t ms = 0;
            const int32_t spread = spreadOf(g, level, i, w, h, &ms);
            if (ms) return ms;
            // In 64 bits from the difference on: a threshold near the low end of the 32-bit range
            // less the spread does not fit 32 bits.
            int32_t wgt = T == 0 ? 0 : 128 + static_cast<int32_t>(((static_cast<int64_t>(T) - spread) * 128) / T);
            wgt = wgt < 0 ? 0 : wgt > 255 ? 255 : wgt;
            setWeightAll(g, level, i, wgt);
        }
        if (prevTest && i < g->frames[F - 2].lists[level].count) {
            const GmeFeature& tf = g->frames[F - 2].lists[level].data[i];
            const int64_t px = static_cast<int64_t>(tf.trackedX) * scale + static_cast<int64_t>(scale - 1) * 32768;
            const int64_t py = static_cast<int64_t>(tf.trackedY) * scale + static_cast<int64_t>(scale - 1) * 32768;
            int64_t best = static_cast<int64_t>(1) << 30;
            int32_t bi = -1;
            for (int32_t j = 0; j < g->saved.count; ++j) {
                const GmeFeature& s = g->saved.data[j];
                const int64_t dx = px - s.x, dy = py - s.y;
                const int64_t dist = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
                if (dist < best) {
                    best = dist;
                    bi = j;
                }
            }
            if (bi >= 0 && g->saved.data[bi].weight <= 0) {
                for (int32_t k = 0; k + 1 < F; ++k)
                    if (i < g->frames[k].lists[level].count) {
                        int32_t& wt = g->frames[k].lists[level].data[i].weight;
                        wt = wt * 3 / 4;
                    }
                continue;
            }
        }
        if ((st = addMatches(g, m, level, i, w, h)) != 0) return st;
    }
    // 7.-8. first solve, transforms
    uint32_t ms = 0;
    if ((st = m->solve(m->state)) != 0) return st;
    m->getStatus(m->state, &ms);
    g->status |= ms;
    for (int32_t k = 1; k < F; ++k) {
        if ((st = m->getTransform(m->state, &g->current, k)) != 0) return st;
        if ((st = m->setInitialTransform(m->state, &g->current, k)) != 0) return st;
    }
    MotionTransform inv, tk;
    auto frameTransforms = [&](int32_t upTo) -> uint32_t {
        uint32_t s = m->getTransform(m->state, &inv, F - 1);
        if (!s) s = mtInvert(&inv, &inv);
        for (int32_t k = 0; k < upTo && !s; ++k) {
            s = m->getTransform(m->state, &tk, k);
            if (!s) s = mtMultiply(&g->frameTransforms[k], &tk, &inv);
        }
        return s;
    };
    inv = g->current;
    tk = g->current;
    if ((st = frameTransforms(F)) != 0) return st;
    // 9. inlier test and the second pass of matches
    if ((st = m->resetFrame(m->state, F - 1)) != 0) return st;
    int64_t tested = 0, outliers = 0, weightSum = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        const GmeFeature& nf = list->data[i];
        for (int32_t k = 0; k + 1 < F; ++k) {
            GmeFrame& fr = g->frames[k];
            if (fr.status != 0 || i >= fr.lists[level].count) continue;
            ++tested;
            GmeFeature& f = fr.lists[level].data[i];
            const MotionTransform& ft = g->frameTransforms[k];
            int32_t px = 0, py = 0;
            if ((st = ft.mapPointQ15(&ft, &px, &py, nf.x, nf.y, w, h)) != 0) return st;
            bool inlier = false;
            if (validTrack(f) && f.weight > 0) {
                const int64_t dx = static_cast<int64_t>(px) - f.trackedX, dy = static_cast<int64_t>(py) - f.trackedY;
                inlier = static_cast<uint64_t>(dx * dx + dy * dy) <= c.inlierDistance2;
            }
            if (!inlier) {
                f.weight = 0;
                ++outliers;
                continue;
            }
            weightSum += f.weight;
            const int32_t W = f.weight * 32768;
            if (!m->pointMapper) {
                st = m->addMatch(m->state, k, f.trackedX, f.trackedY, F - 1, nf.x, nf.y, W);
            } else {
                int32_t ax = 0, ay = 0, aw = 32768, bx = 0, by = 0, bw = 32768;
                st = m->pointMapper(m->pointMapperContext, &ax, &ay, &aw, f.trackedX, f.trackedY, w, h);
                st |= m->pointMapper(m->pointMapperContext, &bx, &by, &bw, nf.x, nf.y, w, h);
                st |= m->addMatchScaled(m->state, k, ax, ay, aw, F - 1, bx, by, bw, W);
            }
            if (st) return st;
        }
    }
    // 10. outlier ratio, mean weight, second solve
    g->outlierRatio = static_cast<int32_t>((outliers * 32768) / (tested > 0 ? tested : 1));
    const int64_t denom = static_cast<int64_t>(c.featureCount) * (F - 1);
    *meanWeight = denom == 0 ? 0 : static_cast<int32_t>(weightSum / denom);
    if ((st = m->solve(m->state)) != 0) return st;
    m->getStatus(m->state, &ms);
    g->status |= ms;
    if ((st = frameTransforms(F - 1)) != 0) return st;
    // 11. level frame transforms
    for (int32_t k = 1; k < F; ++k) {
        if ((st = m->getTransform(m->state, &tk, k)) != 0) return st;
        if ((st = mtInvert(&g->levelTransforms[level][k], &tk)) != 0) return st;
    }
    return 0;
}

bool knownCode(uint32_t code) {
    return code == 2 || code == 3 || code == 6 || code == 8 || code == 14 || code == 18 || code == 24;
}

// A parameter block handed in or out is of the kind the start set the transforms up with. While
// the configured model code names another kind (a setter stored it after the start), the caller's
// block is laid out for that other kind, so the call reads and writes none of it.
bool blockOfStartedKind(const GmeContext* g, const char* op) {
    if (g->config.modelCode == g->startedCode) return true;
    MODELS_LOGE("%s: model code %u was set after the start with code %u; its parameter block is not the estimator's",
                op, g->config.modelCode, g->startedCode);
    return false;
}

// Steps shared by the transform getters: to full scale (by the scale of the start, which the level
// sizes were divided by), then out as a 3x3 matrix by family.
uint32_t toOutput(GmeContext* g, MotionTransform* current, Mat33* out) {
    uint32_t st = MotionTransform_toFullScale(current, current, g->startedScale, 0, 0);
    if (st) return st;
    // By the code the transform was set up with at the start: its parameter block is that kind's,
    // whatever code a setter stored since.
    const uint32_t code = current->code;
    if (code == 8 || code == 18) return MotionTransform_getParams(current, out);
    if (code == 3) {
        double q[4];
        if ((st = MotionTransform_getParams(current, q)) != 0) return st;
        double x = q[0], y = q[1], z = q[2], w = q[3];
        const double n = ComMath_sqrt(x * x + y * y + z * z + w * w);
        if (n > 1e-8) {
            x /= n; y /= n; z /= n; w /= n;
        } else {
            x = 0; y = 0; z = 0; w = 1;
        }
        double* m = out->m;
        m[0] = 1 - 2 * (y * y + z * z); m[1] = 2 * (x * y - z * w);     m[2] = 2 * (x * z + y * w);
        m[3] = 2 * (x * y + z * w);     m[4] = 1 - 2 * (x * x + z * z); m[5] = 2 * (y * z - x * w);
        m[6] = 2 * (x * z - y * w);     m[7] = 2 * (y * z + x * w);     m[8] = 1 - 2 * (x * x + y * y);
        return 0;
    }
    AffineQ15 a;
    if ((st = MotionTransform_getParams(current, &a)) != 0) return st;
    return AffineQ15_toMat33(out, &a);
}

uint32_t pairTransform(GmeContext* g, MotionTransform* cur, int32_t k) {
    const int32_t F = g->frameCount;
    if (k < 0 || k > F - 2) return COM_E_INVALID_ARG;
    MotionTransform inv;
    uint32_t st = mtInvert(&inv, &g->frameTransforms[F - 2 - k]);
    if (!st) st = mtMultiply(cur, &g->frameTransforms[F - 1 - k], &inv);
    return st;
}

uint32_t accumulatedTransform(GmeContext* g, MotionTransform* cur) {
    *cur = g->current;
    MotionModel* m = &g->models[0];
    uint32_t st = m->getTransform(m->state, cur, g->frameCount - 1);
    if (!st && !g->config.fixedReference) st = mtMultiply(cur, cur, &g->prevAccumulated);
    return st;
}

// The external motion M: loaded into a copy of the current transform, to working scale, inverted.
uint32_t externalMotion(GmeContext* g, const void* block, const Mat33* matrix, MotionTransform* M) {
    *M = g->current;
    uint32_t st = 0;
    if (block) st = MotionTransform_setParams(M, block);
    else if (matrix) st = MotionTransform_setFromMatrix(M, matrix);
    else st = mtIdentity(M);
    if (!st) st = MotionTransform_toWorkingScale(M, M, g->startedScale, 0, 0);
    if (!st) st = mtInvert(M, M);
    return st;
}

uint32_t setReference(GmeContext* g, const void* block, const Mat33* matrix) {
    if (!g || !g->started) return COM_E_INVALID_ARG;
    if (!g->config.fixedReference) return COM_E_INVALID_STATE;
    g->checkpoint.held = 0;
    MotionTransform M, cur;
    uint32_t st = externalMotion(g, block, matrix, &M);
    if (!st) st = mtInvert(&cur, &g->frameTransforms[0]);
    if (!st) st = mtMultiply(&cur, &cur, &M);
    if (st) return st;
    g->frameTransforms[0] = M;
    for (int32_t k = 1; k < g->frameCount && !st; ++k)
        st = mtMultiply(&g->frameTransforms[k], &g->frameTransforms[k], &cur);
    return st;
}

uint32_t applyMotion(GmeContext* g, const void* block, const Mat33* matrix) {
    if (!g || !g->started) return COM_E_INVALID_ARG;
    g->checkpoint.held = 0;
    MotionTransform M;
    uint32_t st = externalMotion(g, block, matrix, &M);
    for (int32_t k = 0; k < g->frameCount && !st; ++k)
        st = mtMultiply(&g->frameTransforms[k], &g->frameTransforms[k], &M);
    return st;
}

}  // namespace

uint32_t Gme_sadAtOffset(const ComImage* a, const ComImage* b, int32_t dx, int32_t dy, int32_t* bestDx,
                         int32_t* bestDy, uint64_t* bestSum, uint64_t* bestArea) {
    if (!a || !b || !bestDx || !bestDy || !bestSum || !bestArea) return COM_E_INVALID_ARG;
    const int32_t xa = dx < 0 ? -dx : 0, ya = dy < 0 ? -dy : 0;
    const int32_t xb = a->width < b->width - dx ? a->width : b->width - dx;
    const int32_t yb = a->height < b->height - dy ? a->height : b->height - dy;
    if (xb <= xa || yb <= ya) return 0;
    const uint64_t area = static_cast<uint64_t>(xb - xa) * static_cast<uint64_t>(yb - ya);
    uint64_t sum = 0;
    for (int32_t y = ya; y < yb; ++y) {
        const uint8_t* ra = a->plane0 + static_cast<int64_t>(y) * a->stride0;
        const uint8_t* rb = b->plane0 + static_cast<int64_t>(y + dy) * b->stride0 + dx;
        uint32_t rs = 0;
        for (int32_t x = xa; x < xb; ++x) rs += static_cast<uint32_t>(ra[x] > rb[x] ? ra[x] - rb[x] : rb[x] - ra[x]);
        sum += rs;
        if (sum * *bestArea >= *bestSum * area) return 0;
    }
    if (sum * *bestArea < *bestSum * area) {
        *bestDx = dx;
        *bestDy = dy;
        *bestSum = sum;
        *bestArea = area;
    }
    return 0;
}

uint32_t Gme_coarseAlign(GmeFrame* frame, const ComImage* A, MotionTransform* t, int32_t* out) {
    if (!frame || !A || !t || !out) return COM_E_INVALID_ARG;
    const int32_t L = frame->levelCount;
    frame->status = 0;
    uint32_t st = MotionTransform_toCoarserLevels(t, t, L - 1);
    if (st) return st;
    if (!frame->config->coarseSearch) {
        *out = L - 1;
        return 0;
    }
    const int32_t w = A->width, h = A->height;
    int32_t X = 0, Y = 0;
    if ((st = t->mapPoint(t, &X, &Y, w / 2, h / 2, w, h)) != 0) return st;
    *out = L - 2;
    if (X < 0 || X >= w || Y < 0 || Y >= h) return 0;
    const int32_t cdx = X - w / 2, cdy = Y - h / 2;
    const int32_t radius = ((w < h ? w : h) * frame->coarseRadiusFraction) >> 15;
    int32_t bdx = 0, bdy = 0;
    uint64_t bestArea = static_cast<uint64_t>(w) * static_cast<uint64_t>(h), bestSum = bestArea * 256u;
    const ComImage* B = &frame->levels[L - 1];
    const int32_t count = (2 * radius + 1) * (2 * radius + 1);
    for (int32_t i = 0; i < count; ++i) {
        int32_t dx = 0, dy = 0;
        Gme_spiralOffset(i, &dx, &dy);
        Gme_sadAtOffset(A, B, cdx + dx, cdy + dy, &bdx, &bdy, &bestSum, &bestArea);
    }
    // Mean absolute difference in Q15: sum * 32768 / area, without overflow.
    const uint64_t q = bestArea ? (bestSum / bestArea) * 32768u + ((bestSum % bestArea) * 32768u) / bestArea : 0;
    if (q >= (static_cast<uint64_t>(1) << 30)) {
        frame->status = 1;
        return 0;
    }
    return MotionTransform_translate(t, t, static_cast<int32_t>(static_cast<uint32_t>(bdx - cdx) << 15),
                                     static_cast<int32_t>(static_cast<uint32_t>(bdy - cdy) << 15));
}

namespace {

// The estimate proper; Gme_estimate puts the estimator back when it fails.
uint32_t estimateFrame(GmeContext* g, const ComImage* image) {
    const int32_t F = g->frameCount, L = g->modelCount;
    const GmeConfig& c = g->config;
    const int32_t d = c.fixedReference ? 1 : 0;
    ComWorkerPool* pool = g->frames[0].pool;
    g->status = 0;
    g->meanWeight = 256;
    const int32_t remembered = g->outlierRatio;
    uint32_t st = 0;
    bool advancing = false;
    if (g->estimateCount == 0) {
        PrepareArgs a = {g, image};
        if (pool) {
            st = ComParallelFor(pool, &kPrepareFramesEntry, &a, F - 1);
        } else {
            for (int32_t i = 0; i + 1 < F && !st; ++i) st = prepareFrameBody(&a, i, nullptr);
        }
        if (st) return st;
    } else {
        // Any interval is accepted: the countdown stops at the lowest value instead of wrapping.
        if (g->advanceCountdown > INT32_MIN) --g->advanceCountdown;
        if (g->advanceCountdown <= 0) {
            startAdvance(g, d);
            advancing = true;
            g->advanceCountdown = c.advanceInterval;
            if ((st = mtIdentity(&g->frameTransforms[F - 1])) != 0) return st;
        }
    }
    takeSpareLevels(g);
    if (F >= 3 && (st = GmeFeatureList_copy(&g->saved, &g->frames[F - 2].lists[0])) != 0) return st;
    GmeFrame* newest = &g->frames[F - 1];
    if ((st = Gme_prepareBaseLevel(newest, image)) != 0) return st;
    if ((st = Gme_analyseNewFrame(newest, g->templates)) != 0) return st;
    int32_t tops[GME_MAX_FRAMES] = {0};
    CoarseArgs ca = {g, &newest->levels[L - 1], tops};
    if (c.coarseSearch && pool) {
        ComWorkerPool_enterStep(pool, "coarse alignment");
        st = ComParallelFor(pool, &kCoarseAlignEntry, &ca, F - 1);
    } else {
        for (int32_t k = 0; k + 1 < F && !st; ++k) st = coarseAlignBody(&ca, k, nullptr);
    }
    if (st) return st;
    // Past the waits: the leaving frame goes from the models (over the levels of the last
    // estimate) and the level frame transforms move.
    if (advancing && (st = completeAdvance(g, d)) != 0) return st;
    g->topLevel = tops[0];
    for (int32_t level = g->topLevel; level >= 0; --level) {
        int32_t mw = g->meanWeight;
        if ((st = processLevel(g, level, remembered, &mw)) != 0) return st;
        g->meanWeight = mw;
    }
    if (g->meanWeight < 5) g->status |= 2;
    if (g->status & ~2u) {
        for (int32_t k = 0; k < F; ++k) mtIdentity(&g->frameTransforms[k]);
        for (int32_t l = 0; l < L; ++l)
            for (int32_t k = 0; k < F; ++k) mtIdentity(&g->levelTransforms[l][k]);
        mtIdentity(&g->accumulated);
        mtIdentity(&g->prevAccumulated);
    }
    if (!c.fixedReference) {
        g->prevAccumulated = g->accumulated;
        MotionModel* m = &g->models[0];
        MotionTransform t = g->current;
        if ((st = m->getTransform(m->state, &t, 1)) != 0) return st;
        if ((st = mtMultiply(&g->accumulated, &t, &g->prevAccumulated)) != 0) return st;
    }
    ++g->estimateCount;
    return 0;
}

}  // namespace

uint32_t Gme_estimate(GmeContext* g, const ComImage* image) {
    if (!g) return COM_E_INVALID_ARG;
    if (!g->started) {
        MODELS_LOGE("Gme_estimate: the estimator has not been started");
        return COM_E_INVALID_STATE;
    }
    if (!image) return COM_E_INVALID_ARG;
    // An estimate that fails, at any step (a wait on the pool that runs out on a stalled worker,
    // whose jobs were taken back or waited for, or any other failure), leaves the estimator as it
    // found it, as if the frame had not been offered: the window is where it was, so the frame
    // never becomes the reference of the next one, and the models, transforms, feature lists,
    // templates, countdown and result fields are those of before. The same holds for an estimate
    // that is taken back after it succeeded (Gme_undoEstimate), as the engine does when a later
    // step of the same frame runs out.
    uint32_t st = Gme_saveCheckpoint(g);
    if (st) return st;
    st = estimateFrame(g, image);
    if (st) return st | Gme_restoreCheckpoint(g);
    g->checkpoint.held = 1;
    return 0;
}

uint32_t Gme_undoEstimate(GmeContext* g) {
    if (!g || !g->started) return COM_E_INVALID_ARG;
    if (!g->checkpoint.held) return COM_E_INVALID_STATE;
    return Gme_restoreCheckpoint(g);
}

uint32_t Gme_getTransform(GmeContext* g, Mat33* out) {
    if (!g || !out || !knownCode(g->config.modelCode)) return COM_E_INVALID_ARG;
    if (!g->started) return COM_E_INVALID_STATE;
    MotionTransform cur;
    const uint32_t st = mtInvert(&cur, &g->frameTransforms[g->frameCount - 2]);
    return st ? st : toOutput(g, &cur, out);
}

uint32_t Gme_getTransformParams(GmeContext* g, void* out) {
    if (!g || !out) return COM_E_INVALID_ARG;
    if (!g->started) return COM_E_INVALID_STATE;
    if (!blockOfStartedKind(g, "Gme_getTransformParams")) return COM_E_INVALID_ARG;
    MotionTransform cur;
    uint32_t st = mtInvert(&cur, &g->frameTransforms[g->frameCount - 2]);
    if (!st) st = MotionTransform_toFullScale(&cur, &cur, g->startedScale, 0, 0);
    return st ? st : MotionTransform_getParams(&cur, out);
}

uint32_t Gme_getStatus(const GmeContext* g, uint32_t* out) {
    if (!g || !out) return COM_E_INVALID_ARG;
    *out = g->status;
    return 0;
}

uint32_t Gme_getMeanWeight(const GmeContext* g, uint32_t* out) {
    if (!g || !out) return COM_E_INVALID_ARG;
    *out = static_cast<uint32_t>(g->meanWeight);
    return 0;
}

uint32_t Gme_getPairTransform(GmeContext* g, Mat33* out, int32_t k) {
    if (!g || !out || !knownCode(g->config.modelCode)) return COM_E_INVALID_ARG;
    if (!g->started) return COM_E_INVALID_STATE;
    MotionTransform cur;
    const uint32_t st = pairTransform(g, &cur, k);
    return st ? st : toOutput(g, &cur, out);
}

uint32_t Gme_getPairParams(GmeContext* g, void* out, int32_t k) {
    if (!g || !out) return COM_E_INVALID_ARG;
    if (!g->started) return COM_E_INVALID_STATE;
    if (!blockOfStartedKind(g, "Gme_getPairParams")) return COM_E_INVALID_ARG;
    MotionTransform cur;
    uint32_t st = pairTransform(g, &cur, k);
    if (!st) st = MotionTransform_toFullScale(&cur, &cur, g->startedScale, 0, 0);
    return st ? st : MotionTransform_getParams(&cur, out);
}

uint32_t Gme_getAccumulatedTransform(GmeContext* g, Mat33* out) {
    if (!g || !out || !knownCode(g->config.modelCode)) return COM_E_INVALID_ARG;
    if (!g->started) return COM_E_INVALID_STATE;
    MotionTransform cur;
    const uint32_t st = accumulatedTransform(g, &cur);
    return st ? st : toOutput(g, &cur, out);
}

uint32_t Gme_getAccumulatedParams(GmeContext* g, void* out) {
    if (!g || !out) return COM_E_INVALID_ARG;
    if (!g->started) return COM_E_INVALID_STATE;
    if (!blockOfStartedKind(g, "Gme_getAccumulatedParams")) return COM_E_INVALID_ARG;
    MotionTransform cur;
    uint32_t st = accumulatedTransform(g, &cur);
    if (!st) st = MotionTransform_toFullScale(&cur, &cur, g->startedScale, 0, 0);
    return st ? st : MotionTransform_getParams(&cur, out);
}

uint32_t Gme_getFrameLevels(GmeContext* g, ComImage** out, int32_t k) {
    if (!g || !out) return COM_E_INVALID_ARG;
    if (!g->started || k < 0 || k >= g->frameCount) return COM_E_INVALID_ARG;
    *out = g->frames[g->frameCount - 1 - k].levels;
    return 0;
}

uint32_t Gme_setReferenceParams(GmeContext* g, const void* block) {
    if (g && g->started && !blockOfStartedKind(g, "Gme_setReferenceParams")) return COM_E_INVALID_ARG;
    return setReference(g, block, nullptr);
}
uint32_t Gme_setReferenceMatrix(GmeContext* g, const Mat33* matrix) { return setReference(g, nullptr, matrix); }
uint32_t Gme_applyParams(GmeContext* g, const void* block) {
    if (g && g->started && !blockOfStartedKind(g, "Gme_applyParams")) return COM_E_INVALID_ARG;
    return applyMotion(g, block, nullptr);
}
uint32_t Gme_applyMatrix(GmeContext* g, const Mat33* matrix) { return applyMotion(g, nullptr, matrix); }
